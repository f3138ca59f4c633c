// Indirect next hops. Routes reference the indirect next hop; a change
// re-points it at another forwarding next hop and every route follows at
// once. The previous forwarding next hop keeps the indirect's reference
// until the change is acknowledged, so that no reader of the change queue
// meets a released next hop.

#include "net/nh_indirect.h"

#include "net/if_var.h"
#include "net/nh_indexed.h"
#include "net/nh_mcast.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kUpperFlags = 0xe0;
constexpr uint8_t kDataKindIndexList = 10;

rnhindr *as_indr(rnh_t *rnh) { return reinterpret_cast<rnhindr *>(rnh); }
bool valid_af(uint8_t af) { return af >= 1 && af <= RT_MAXAF; }
int priv_of(const rnh_t *rnh) { return rnh != nullptr && (rnh->rnh_kflags & RNHKF_PRIVATE) ? 1 : 0; }

void release_if_unheld(rnh_t *nh) {
  if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
}

int family_request(struct rnh_req *req, struct rtb *rtb, int type, uint32_t ifl, nh_idx_t index,
                   rnh_t **out) {
  struct iff *iff = rt_iff_lookup(req->rnhr_af, ifl);
  if (iff == nullptr) return ENOENT;
  if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
  return rt_iff_nhrequest(iff, rtb, type, req->rnhr_gateway, req->rnhr_flags, index, req->rnhr_tag,
                          out);
}

// The index a created forwarding next hop takes: the master's, on a backup.
nh_idx_t addi_index() { return rnh_addi_nhindex_or(0); }

// Finds or makes the forwarding next hop a request names.
int get_nhs(struct rnh_req *req, struct rtb *rtb, rnh_t **out) {
  *out = nullptr;
  int type = req->rnhr_target_type;
  int op = static_cast<int>(req->rnhr_op);
  int priv = 0;
  if (type == RNH_UNICAST)
    priv = rt_unicast_request_is_private(rtb, req->rnhr_ifl_index, req->rnhr_gateway,
                                         req->rnhr_data_kind, req->rnhr_tag);
  if (!rts_rtcb_op_ok(current_rtcb, priv, op)) return ENOENT;
  switch (type) {
    case 0: case 1: case 9: case 11: case 12: case 14: case 16: {
      nh_idx_t index = addi_index();
      if (rt_is_replicated() && (req->rnhr_flags & RNHR_F_BACKUP_DISCARD)) {
        struct iff *iff = rt_iff_lookup(req->rnhr_af, req->rnhr_ifl_index);
        if (iff == nullptr) return ENOENT;
        if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
        if (index == 0) return EINVAL;
        return rnh_alloc_dead_nexthop(rtb, index, out);
      }
      return family_request(req, rtb, type, req->rnhr_ifl_index, index, out);
    }
    case RNH_UNICAST: {
      nh_idx_t index = addi_index();
      if (req->rnhr_data_kind == kDataKindIndexList && req->rnhr_data_len != 0) {
        if (req->rnhr_data_len != sizeof(uint32_t) || req->rnhr_data == nullptr) return EINVAL;
        __builtin_memcpy(&index, req->rnhr_data, sizeof index);
      }
      int error = rt_nhfind(rtb, req->rnhr_ifl_index, req->rnhr_gateway, req->rnhr_flags, 0, index,
                            0, nullptr, out, req->rnhr_tag, req->rnhr_af, 0);
      if (error == 0 && *out == nullptr) error = ENOENT;
      if (error == 0 && rt_is_replicated() && index != 0 && (*out)->rnh_index != index) {
        (void)re_msg_replication_info(1);
        panic("%s: indirect mismatch %d %d\n", "rnhindr_get_nhs",
              static_cast<int>((*out)->rnh_index), static_cast<int>(index));
      }
      return error;
    }
    case RNH_UNILIST:
      return rnhlist_request(rtb, req->rnhr_data_kind, req->rnhr_data_len, req->rnhr_data,
                             addi_index(), req->rnhr_af, out);
    case RNH_INDEXED:
      return rnhidxd_request(rtb, req->rnhr_data_kind, req->rnhr_data_len, req->rnhr_data,
                             addi_index(), req->rnhr_af, out);
    case RNH_MULTIRT: {
      struct iff *iff = rt_iff_lookup(req->rnhr_af, req->rnhr_ifl_index);
      if (iff == nullptr) return ENOENT;
      if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
      return rt_iff_mnhrequest(iff, rtb, req->rnhr_flags, addi_index(), req->rnhr_data_kind,
                               req->rnhr_data, out);
    }
    case RNH_TABLE: return family_request(req, rtb, RNH_TABLE, 0, 0, out);
    default: return EINVAL;
  }
}

// Copies the request's opaque data; 0 without any.
int copy_opaque(struct rnh_req_ext *ext, void **out, uint16_t *len) {
  int error = rnh_get_opaque_data(ext, RNH_TLV_OPAQUE, out, len);
  return error == ENOENT ? 0 : error;  // no TLV list: no data
}

int indr_add(struct rnh_req *req, struct rtb *rtb) {
  if (!valid_af(req->rnhr_af)) return EINVAL;
  auto *ind = static_cast<rnhindr *>(malloc(sizeof(rnhindr), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  if (ind == nullptr) return ENOMEM;
  struct rnh_req_ext *ext = req->rnhr_ext;
  if (int error = copy_opaque(ext, &ind->rnhi_opaque, &ind->rnhi_opaque_len)) {
    free(ind, M_RTNEXTHOP);
    return error;
  }
  auto undo = [&](int error, rnh_t *fwd) {
    release_if_unheld(fwd);
    if (ind->rnhi_opaque != nullptr) free(ind->rnhi_opaque, M_RTNEXTHOP);
    free(ind, M_RTNEXTHOP);
    return error;
  };
  rnh_t *fwd = nullptr;
  if (int error = get_nhs(req, rtb, &fwd)) return undo(error, fwd);
  if (fwd->rnh_type == RNH_MULTIRT && fwd->rnh_refcnt != 0) {
    // At most one indirect next hop stands for a multicast next hop.
    kern_log(LOG_DEBUG, "%s: Attempt to add indirect pointing to existing multirt nh %d\n",
             "rnhindr_add", static_cast<int>(fwd->rnh_index));
    rnh_t *old = rnh_to_mnh(fwd)->mnh_indirect;
    if (old == nullptr) panic("refcnt non-zero but mnh_indirect is NULL");
    kern_log(LOG_DEBUG, "%s: Old Indirect %d\n", "rnhindr_add", static_cast<int>(old->rnh_index));
    *req->rnhr_result = old;
    return undo(EACCES, nullptr);
  }
  rnh_t *head = &ind->rnhi_head;
  bool priv = rnh_is_private(fwd);
  if (int error = rnh_index_alloc(head, req->rnhr_index,
                                  priv ? NHID_RANGE_PRIVATE : NHID_RANGE_EXTENDED))
    return undo(error, fwd);
  head->rnh_type = RNH_INDIRECT;
  head->rnh_flags = static_cast<uint8_t>((req->rnhr_flags & kUpperFlags) | RNHF_RELEASE);
  if (priv) head->rnh_kflags |= RNHKF_PRIVATE;
  if (ext != nullptr && (ext->rnhm_kflags & RNHM_KF_INDR_MNH)) head->rnh_kflags |= RNHKF_INDR_MNH;
  head->rnh_output = rnhindr_output;
  head->rnh_minmtu = rnhindr_get_minmtu_rnh;
  head->rnh_free_func = rnhindr_free;
  head->rnh_iff = rt_iff_lookup(req->rnhr_af, 0);
  head->rnh_req_info = ext != nullptr ? ext->rnhm_req_info : 0;
  (void)rnhindr_set_fwdnh(head, fwd);
  rnh_hold(head);
  rnh_attach(head);
  *req->rnhr_result = head;
  if (req->rnhr_target_type == RNH_MULTIRT || req->rnhr_target_type == RNH_MDISCARD) {
    int error = fixup_nh_af_iflidx_and_pfe_idl(head, ext != nullptr ? ext->rnhx_tlvs : nullptr,
                                               ext != nullptr ? ext->rnhx_ntlvs : 0, RNH_TLV_AF,
                                               RNH_TLV_IFL, 1);
    if (error != 0) {
      *req->rnhr_result = nullptr;
      rnh_unhold(head);
      return error;
    }
  }
  return 0;
}

int indr_change(struct rnh_req *req, rnh_t *rnh, struct rtb *rtb) {
  if (!valid_af(req->rnhr_af)) return EINVAL;
  if (rnh->rnh_kflags & RNHKF_DELETING) return ENOENT;
  rnhindr *ind = as_indr(rnh);
  bool changed = false;
  uint8_t upper = req->rnhr_flags & kUpperFlags;
  uint8_t old_flags = rnh->rnh_flags;
  if ((rnh->rnh_flags & kUpperFlags) != upper) {
    rnh->rnh_flags = static_cast<uint8_t>((rnh->rnh_flags & ~kUpperFlags) | upper);
    changed = true;
  }
  bool copied = false;
  if (ind->rnhi_opaque == nullptr) {
    if (int error = copy_opaque(req->rnhr_ext, &ind->rnhi_opaque, &ind->rnhi_opaque_len)) {
      rnh->rnh_flags = old_flags;
      return error;
    }
    copied = ind->rnhi_opaque != nullptr;
    changed = changed || copied;
  }
  auto undo = [&](int error, rnh_t *fresh) {
    release_if_unheld(fresh);
    if (copied) {
      free(ind->rnhi_opaque, M_RTNEXTHOP);
      ind->rnhi_opaque = nullptr;
      ind->rnhi_opaque_len = 0;
    }
    rnh->rnh_flags = old_flags;
    return error;
  };
  rnh_t *fwd = nullptr;
  if (int error = get_nhs(req, rtb, &fwd)) return undo(error, fwd);
  rnh_t *prev = nullptr;
  if (fwd != ind->rnhi_fwd_nh) {
    if (rnh_is_private(fwd) != rnh_is_private(rnh)) return undo(EPERM, fwd);
    struct rnh_traverse_arg loop = {rnh->rnh_af, ind->rnhi_ifl_index, rnh->rnh_pfe, rnh};
    if (int error = rnh_traverse(fwd, &loop, rnhindr_dup_check)) return undo(error, fwd);
    prev = rnhindr_set_fwdnh(rnh, fwd);
    struct rnh_traverse_arg down = {rnh->rnh_af, ind->rnhi_ifl_index, rnh->rnh_pfe, nullptr};
    int error = rnh_traverse(fwd, &down, rnh_set_af_flags_and_pfe);
    changed = true;
    if (error != 0) {
      rnh_change(rnh);
      rnh_delay_unref(rnh, prev);
      return EINVAL;
    }
  }
  if (!changed) return 0;
  rnh_change(rnh);
  if (prev != nullptr) {
    if (rt_is_replicated() && prev->rnh_type == RNH_MULTIRT)
      rnh_unhold(prev);
    else
      rnh_delay_unref(rnh, prev);
  }
  return 0;
}

int indr_delete(rnh_t *rnh) {
  if (rnh == nullptr || !rts_rtcb_op_ok(current_rtcb, priv_of(rnh), 3)) return ENOENT;
  bool backup = rt_is_replicated();
  if (!backup && (rnh->rnh_kflags & RNHKF_INDR_MNH)) return EPERM;
  if (rnh->rnh_kflags & RNHKF_DELETING) {
    if (!backup) return ENOENT;
    release_if_unheld(rnh);
    return 0;
  }
  rnh->rnh_kflags |= RNHKF_DELETING;
  rnh_unhold(rnh);
  return 0;
}

}  // namespace

int rnhindr_request(struct rnh_req *req, rnh_t *rnh) {
  struct rtb *rtb = rt_table_get(req->rnhr_af, req->rnhr_rtb_id);
  switch (req->rnhr_op) {
    case 1: return indr_add(req, rtb);
    case 2: return indr_change(req, rnh, rtb);
    case 3: return indr_delete(rnh);
    default: return EOPNOTSUPP;
  }
}

rnh_t *rnhindr_set_fwdnh(rnh_t *indr, rnh_t *fwd) {
  rnhindr *ind = as_indr(indr);
  rnh_t *prev = ind->rnhi_fwd_nh;
  rnh_hold(fwd);
  ind->rnhi_fwd_nh = fwd;
  if (fwd != nullptr && fwd->rnh_type == RNH_MULTIRT) mnh_set_active(rnh_to_mnh(fwd), indr);
  return prev;
}

void rnhindr_free(rnh_t *indr) {
  rnhindr *ind = as_indr(indr);
  if (ind->rnhi_opaque != nullptr) free(ind->rnhi_opaque, M_RTNEXTHOP);
  rnh_delete(indr);
  rnh_t *fwd = ind->rnhi_fwd_nh;
  if (fwd != nullptr && fwd->rnh_type == RNH_MULTIRT && rnh_to_mnh(fwd)->mnh_indirect == indr)
    rnh_to_mnh(fwd)->mnh_indirect = nullptr;
  free(ind, M_RTNEXTHOP);
  rnh_unhold(fwd);
}

int rnhindr_output(rnh_t *indr, struct mbuf *m, int arg) {
  rnh_t *fwd = as_indr(indr)->rnhi_fwd_nh;
  if (fwd == nullptr || fwd->rnh_output == nullptr) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  fwd->rnh_opackets++;
  fwd->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  return fwd->rnh_output(fwd, m, arg);
}

// A chain of indirect next hops is followed four levels deep; the argument
// is passed on to the forwarding next hop's own routine untouched.
rnh_t *rnhindr_get_minmtu_rnh(rnh_t *rnh, void *arg) {
  for (int depth = 1; rnh != nullptr && rnh->rnh_type == RNH_INDIRECT; depth++) {
    if (depth > RNHINDR_MAX_MTU_DEPTH) return rnh;
    rnh_t *fwd = as_indr(rnh)->rnhi_fwd_nh;
    if (fwd == nullptr) return rnh;
    if (fwd->rnh_type != RNH_INDIRECT)
      return fwd->rnh_minmtu != nullptr ? fwd->rnh_minmtu(fwd, arg) : fwd;
    rnh = fwd;
  }
  return rnh;
}

int rnhindr_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn) {
  if (rnh == nullptr || arg == nullptr || rnh->rnh_type != RNH_INDIRECT) return EINVAL;
  rnhindr *ind = as_indr(rnh);
  if (arg->rta_ifl_index != 0) {
    if (rt_ifl_exists(arg->rta_ifl_index))
      ind->rnhi_ifl_index = arg->rta_ifl_index;
    else
      kern_log(LOG_ERR, "%s: indirect NH id %d ifl index %d is not valid\n", "rnhindr_traverse",
               static_cast<int>(rnh->rnh_index), static_cast<int>(arg->rta_ifl_index));
  }
  return rnh_traverse(ind->rnhi_fwd_nh, arg, fn) != 0 ? EINVAL : 0;
}

int rnhindr_dup_check(rnh_t *rnh, struct rnh_traverse_arg *arg) {
  return rnh == nullptr || rnh == arg->rta_rnh ? EINVAL : 0;
}

bool rnh_is_indr_multirt(const rnh_t *rnh) {
  return rnh != nullptr && rnh->rnh_type == RNH_INDIRECT &&
         as_indr(const_cast<rnh_t *>(rnh))->rnhi_fwd_nh != nullptr &&
         as_indr(const_cast<rnh_t *>(rnh))->rnhi_fwd_nh->rnh_type == RNH_MULTIRT;
}

rnh_t *rnhindr_get_fwd_nh(rnh_t *rnh) {
  return rnh != nullptr && rnh->rnh_type == RNH_INDIRECT ? as_indr(rnh)->rnhi_fwd_nh : nullptr;
}

rnh_t *rnhindr_target(rnh_t *indr) { return rnhindr_get_fwd_nh(indr); }
