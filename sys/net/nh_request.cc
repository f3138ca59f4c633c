// Next-hop requests: one entry for every add, change, delete, get and
// get-next of a next hop. The request is checked against the asking
// socket's rights, its replication side channel (the additional
// information) is set up on the control block, and it is handed to the
// handler of its type. On a backup routing engine the same path replays the
// master's requests, with the master's indexes.

#include "net/nh_request.h"

#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netpfe/rt_pfe_nh.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

constexpr int kOpAdd = 1, kOpChange = 2, kOpDelete = 3, kOpGet = 4, kOpGetNext = 5;
constexpr uint8_t kMsgTypeNexthop = 10, kMsgTypeComposite = 83;

bool is_shared_type(int type) { return type == RNH_UNICAST || type == RNH_UNILIST || type == RNH_INDEXED; }
bool is_unicast_class(int type) {
  return type == RNH_DISCARD || type == RNH_REJECT || type == RNH_UNICAST || type == RNH_HOLD;
}
int priv_of(const rnh_t *rnh) { return rnh != nullptr && (rnh->rnh_kflags & RNHKF_PRIVATE) ? 1 : 0; }

// The types whose requests may carry TLVs beyond the additional information.
bool extra_tlvs_allowed(int type) {
  switch (type) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 11: case 21: case 24: return true;
    default: return false;
  }
}

// The request's view of the control block, for the next-hop and route
// layers below it, and the additional information it carries.
struct request_scope {
  struct rt_addi_obj addi[RNH_ADDI_SLOTS] = {};
  struct rt_request_view view = {};
  struct rt_request_view *saved = nullptr;
  struct rtcb *rtcb = nullptr;
  bool installed = false;

  ~request_scope() {
    if (installed) {
      rtcb->rtcb_addi = nullptr;
      rt_request_in_progress = saved;
    }
  }
  void install(struct rtcb *rp, int op) {
    rtcb = rp;
    if (rtcb->rtcb_addi != nullptr) panic("Assertion %s failed!", "current_rtcb->rtcb_addi == NULL");
    rtcb->rtcb_addi = addi;
    if (rtcb->rtcb_addi_valid == 0) rtcb->rtcb_addi_valid = 1;
    view = {rtcb->rtcb_type, op, rtcb->rtcb_addi_valid, addi, RNH_ADDI_SLOTS};
    saved = rt_request_in_progress;
    rt_request_in_progress = &view;
    installed = true;
  }
};

// Every triple of the type-104 TLVs, at the position its slot names.
void fill_addi(struct rt_addi_obj *addi, const struct rnh_tlv *t) {
  if (t->tlv_value == nullptr) return;
  const auto *p = static_cast<const uint8_t *>(t->tlv_value);
  for (uint32_t off = 0; off + sizeof(rt_addi_obj) <= t->tlv_len; off += sizeof(rt_addi_obj)) {
    rt_addi_obj o;
    __builtin_memcpy(&o, p + off, sizeof o);
    if (o.kind == 0 && o.slot == 0 && o.value == 0) continue;
    if (o.slot >= RNH_ADDI_SLOTS) break;
    addi[o.slot] = o;
  }
}

bool ext_flag(const struct rnh_req_ext *ext, uint16_t bit) {
  return ext != nullptr && (ext->rnhm_kflags & bit) != 0;
}

struct rnh_unicast_req unicast_of(const struct rnh_req *req, rnh_t *rnh) {
  struct rnh_unicast_req ur = {};
  ur.ur_op = req->rnhr_op;
  ur.ur_rtb_id = req->rnhr_rtb_id;
  ur.ur_af = req->rnhr_af;
  ur.ur_index = req->rnhr_index;
  ur.ur_ifl_index = req->rnhr_ifl_index;
  ur.ur_data = req->rnhr_data;
  ur.ur_count = req->rnhr_data_kind;
  ur.ur_flags = req->rnhr_flags;
  ur.ur_xflags2 = static_cast<uint8_t>(req->rnhr_xflags2);
  ur.ur_gateway = req->rnhr_gateway;
  ur.ur_tag = req->rnhr_tag;
  ur.ur_agg_parent = req->rnhr_agg_parent;
  ur.ur_agg_child = req->rnhr_agg_child;
  ur.ur_cont_arg = req->rnhr_cont_arg;
  ur.ur_req_info = req->rnhr_ext != nullptr ? req->rnhr_ext->rnhm_req_info : 0;
  ur.ur_adder = req->rnhr_adder;
  ur.ur_rnh = rnh;
  ur.ur_result = req->rnhr_result;
  ur.ur_ext = req->rnhr_ext;
  return ur;
}

int unicast(struct rnh_req *req, int op, rnh_t *rnh) {
  struct rnh_unicast_req ur = unicast_of(req, rnh);
  ur.ur_op = static_cast<uint32_t>(op);
  return rnh_unicast_request(&ur);
}

// The handlers shared by add and change (and, for most, delete).
int by_type(struct rnh_req *req, int op, int type, rnh_t *rnh) {
  struct rnh_req_ext *ext = req->rnhr_ext;
  uint8_t info = ext != nullptr ? ext->rnhm_req_info : 0;
  switch (type) {
    case RNH_DISCARD:
      return rnh_discard_request(op, req->rnhr_rtb_id, req->rnhr_af, req->rnhr_adder,
                                 req->rnhr_index, req->rnhr_flags, rnh, req->rnhr_result, ext);
    case RNH_UNICAST: return unicast(req, op, rnh);
    case RNH_UNILIST:
      return rnh_unilist_request(op, req->rnhr_rtb_id, req->rnhr_af, req->rnhr_index,
                                 req->rnhr_data, req->rnhr_data_kind, req->rnhr_data_len, info,
                                 req->rnhr_adder, rnh, req->rnhr_result, ext);
    case RNH_INDEXED: return rnh_idxd_handle_request(req, rnh);
    case RNH_INDIRECT: return rnhindr_request(req, rnh);
    case RNH_FLOOD:
      if (req->rnhr_subtype >= 4) {
        *req->rnhr_result = nullptr;
        return EINVAL;
      }
      return rnh_flood_request(req, rnh);
    default: return EOPNOTSUPP;
  }
}

int do_add(struct rnh_req *req, rnh_t *found, bool aggregate, bool container) {
  struct rnh_req_ext *ext = req->rnhr_ext;
  if (found != nullptr) {
    if (!rt_is_replicated()) return EEXIST;
    int result;
    uint64_t pattern;
    if (!priv_of(found) && get_nh_adders(&pattern, ext)) {
      found->rnh_kflags |= RNHKF_ADDERS;
      update_nh_adders(found, pattern, 1);
      result = 0;
    } else {
      result = (found->rnh_kflags & RNHKF_IFNH) && !aggregate ? 0 : EEXIST;
    }
    if (container)
      result = rnh_cont_request(1, req->rnhr_ifl_index, req->rnhr_index, ext, req->rnhr_cont_arg);
    *req->rnhr_result = found;
    return result;
  }
  struct rtb *rtb;
  switch (req->rnhr_type) {
    case RNH_MULTIRT:
      if (!rt_is_replicated()) return EOPNOTSUPP;
      if ((rtb = rt_table_get(req->rnhr_af, req->rnhr_rtb_id)) == nullptr) {
        *req->rnhr_result = nullptr;
        return ENOENT;
      }
      return rnh_mcast_request(req, rtb);
    case RNH_SAMPLE:
      return rnh_sample_request(req, nullptr, rt_table_get(req->rnhr_af, req->rnhr_rtb_id));
    case RNH_SERVICE:
      if ((rtb = rt_table_get(req->rnhr_af, req->rnhr_rtb_id)) == nullptr) {
        *req->rnhr_result = nullptr;
        return ENOENT;
      }
      return rnh_service_request(req, nullptr, rtb);
    case RNH_COMPOSITE: return rnh_comp_request(req);
    default: return by_type(req, kOpAdd, req->rnhr_type, nullptr);
  }
}

// EAGAIN asks the caller to restart the request as an add.
int do_change(struct rnh_req *req, rnh_t *found, bool replay, bool container) {
  struct rnh_req_ext *ext = req->rnhr_ext;
  struct rtcb *rp = current_rtcb;
  if (found == nullptr) {
    if (container) {
      int error = unicast(req, kOpChange, nullptr);
      if (error == 0) error = rnh_cont_request(2, req->rnhr_ifl_index, req->rnhr_index, ext,
                                               req->rnhr_cont_arg);
      return error;
    }
    return rt_is_replicated() && replay ? EAGAIN : ENOENT;
  }
  if (found->rnh_type != req->rnhr_type &&
      !(is_unicast_class(found->rnh_type) && is_unicast_class(req->rnhr_type)))
    return EINVAL;
  if (!rts_filter_sync(rp, found, kMsgTypeNexthop)) return ENOENT;
  *req->rnhr_result = found;
  switch (req->rnhr_type) {
    case RNH_BCAST:
      if (hw_token_procs == nullptr || hw_token_procs->htp_nh_op == nullptr) return EOPNOTSUPP;
      return hw_token_procs->htp_nh_op(found, ext);
    case RNH_COMPOSITE:
      if (!rts_filter_sync(rp, found, kMsgTypeComposite)) return ENOENT;
      return rnh_comp_request(req);
    default: return by_type(req, kOpChange, req->rnhr_type, found);
  }
}

int release_by_adder(struct rnh_req *req, rnh_t *rnh, bool tolerant) {
  if (rt_is_replicated() && !priv_of(rnh)) {
    if (rnh->rnh_kflags & RNHKF_ADDERS) {
      update_nh_adders(rnh, 0, 1);
      return 0;
    }
    if ((rnh->rnh_flags & RNHF_RELEASE) && rnh->rnh_refcnt == 0) {
      rnh_noref(rnh);
      return 0;
    }
    return tolerant ? 0 : EOPNOTSUPP;
  }
  if (!(rnh->rnh_kflags & RNHKF_ADDERS)) return EOPNOTSUPP;
  return rnh_dc_delete_processing(req->rnhr_adder, rnh);
}

int do_delete(struct rnh_req *req, rnh_t *found, bool replay, bool aggregate, bool container,
              bool tolerant) {
  if (found == nullptr) {
    if (!rt_is_replicated() || !(replay || aggregate || container)) return ENOENT;
    if (!container) return 0;
    int error = unicast(req, kOpDelete, nullptr);
    return error == 0 ? rnh_cont_request(3, 0, req->rnhr_index, nullptr, 0) : error;
  }
  if (!rt_is_replicated()) {
    if (!rts_filter_sync(current_rtcb, found, kMsgTypeNexthop)) return ENOENT;
  } else {
    found->rnh_kflags |= RNHKF_MASTER_DELETED;
  }
  *req->rnhr_result = found;
  switch (found->rnh_type) {
    case RNH_DISCARD: case RNH_UNICAST: case RNH_UNILIST: case RNH_INDEXED: case RNH_INDIRECT:
    case RNH_FLOOD:
      return by_type(req, kOpDelete, found->rnh_type, found);
    case RNH_SERVICE: return rnh_service_request(req, found, nullptr);
    case RNH_COMPOSITE: return rnh_comp_request(req);
    case RNH_SAMPLE: {
      if (req->rnhr_af != 2 && req->rnhr_af != 28 && req->rnhr_af != 37) return EINVAL;
      struct iff *iff = rt_iff_lookup(req->rnhr_af, req->rnhr_ifl_index);
      if (iff == nullptr) return ENOENT;
      if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
      (void)rt_iff_nhfree(iff, found);
      return 0;
    }
    default: return release_by_adder(req, found, tolerant);
  }
}

int do_get(struct rnh_req *req, rnh_t *found) {
  if (found != nullptr) {
    *req->rnhr_result = found;
    return 0;
  }
  rnh_t *rnh = nullptr;
  rnh_t **saved = req->rnhr_result;
  req->rnhr_result = &rnh;
  int error = ENOENT;
  if (req->rnhr_type == RNH_SAMPLE)
    error = rnh_sample_request(req, nullptr, rt_table_get(req->rnhr_af, req->rnhr_rtb_id));
  else if (req->rnhr_type == RNH_SERVICE)
    error = rnh_service_request(req, nullptr, rt_table_get(req->rnhr_af, req->rnhr_rtb_id));
  req->rnhr_result = saved;
  if (error != 0 || rnh == nullptr || !rts_filter_sync(current_rtcb, rnh, kMsgTypeNexthop))
    return ENOENT;
  *req->rnhr_result = rnh;
  return 0;
}

int get_next(struct rnh_req *req) {
  rnh_t *rnh = rnh_rtcb_getnext_rnh(req->rnhr_index);
  switch (req->rnh_req_allow_composites) {
    case 0:
      while (rnh != nullptr && rnh->rnh_type == RNH_COMPOSITE) rnh = rnh_rtcb_getnext_rnh(rnh->rnh_index);
      break;
    case 1: break;
    case 2:
      while (rnh != nullptr && rnh->rnh_type != RNH_COMPOSITE) rnh = rnh_rtcb_getnext_rnh(rnh->rnh_index);
      break;
    default:
      panic("Unknown value of rnh_req_allow_composites %u\n",
            static_cast<unsigned>(req->rnh_req_allow_composites));
  }
  *req->rnhr_result = rnh;
  return rnh != nullptr ? 0 : ENOENT;
}

}  // namespace

const struct rnh_tlv *rnh_find_tlv(const struct rnh_req_ext *ext, uint32_t type) {
  if (ext == nullptr || ext->rnhx_tlvs == nullptr) return nullptr;
  for (unsigned i = 0; i < ext->rnhx_ntlvs; i++)
    if (ext->rnhx_tlvs[i] != nullptr && ext->rnhx_tlvs[i]->tlv_type == type) return ext->rnhx_tlvs[i];
  return nullptr;
}

bool decoupled_rtnh_supported(int type) { return is_shared_type(type); }

bool rnh_mod_request_supported(int op, int type, int subtype, rnh_t *rnh, int replicating) {
  if (op < kOpAdd || op > kOpDelete) return true;
  switch (type) {
    case RNH_INDIRECT: case RNH_SAMPLE: case RNH_SERVICE: case RNH_COMPOSITE: return true;
    case RNH_FLOOD: return subtype < 4;
    case RNH_BCAST: return hw_token_procs != nullptr && !replicating;
    case RNH_MULTIRT:
      if (rt_is_replicated() && !replicating) return true;
      if (op == kOpDelete || rnh == nullptr) return false;
      return (rnh->rnh_kflags & RNHKF_NO_PROPAGATE) == 0;
    case RNH_UNICAST: {
      if (op == kOpDelete || rnh == nullptr || rnh->rnh_subnh_index == 0) return false;
      rnh_t *sub = nhid_lookup_idx(rnh->rnh_subnh_index);
      return sub != nullptr && sub->rnh_af == 55;
    }
    default: return false;
  }
}

rnh_t *rnh_rtcb_getnext_rnh(nh_idx_t start) {
  struct rtcb *rp = current_rtcb;
  int range = rts_rtcb_read_mode(rp) ? NHID_RANGE_PRIVATE : NHID_RANGE_ANY;
  nh_idx_t idx = start;
  for (;;) {
    rnh_t *rnh = nhid_getnext_idx(&idx, &idx, range);
    if (rnh == nullptr) return nullptr;
    if (rts_rtcb_sync_op_ok(rp, priv_of(rnh), kOpGetNext, rnh, kMsgTypeNexthop)) return rnh;
  }
}

int rnh_request(struct rnh_req *req, const void *) {
  rnh_t *sink = nullptr;
  if (req->rnhr_result == nullptr) req->rnhr_result = &sink;
  *req->rnhr_result = nullptr;
  if (req->rnhr_af > RT_MAXAF) return EINVAL;
  int op = static_cast<int>(req->rnhr_op);
  if (op == kOpGetNext) return get_next(req);

  struct rnh_req_ext *ext = req->rnhr_ext;
  rnh_t *found = req->rnhr_index != 0 ? nhid_lookup_idx(req->rnhr_index) : nullptr;
  bool backup = rt_is_replicated();
  bool replay = backup && ext_flag(ext, RNHM_KF_REPLAY);
  bool container = backup && ext_flag(ext, RNHM_KF_CONTAINER);
  bool aggregate = (op == kOpAdd || op == kOpDelete) && req->rnhr_agg_child != 0;
  bool tolerant = op == kOpDelete && (req->rnhr_flags & RNHR_F_TOLERANT);

  // A flood kind outside 0..3 is a bad argument, whatever else holds.
  if (req->rnhr_type == RNH_FLOOD && req->rnhr_subtype >= 4 && (op >= kOpAdd && op <= kOpDelete))
    return EINVAL;
  if (!is_shared_type(req->rnhr_type) &&
      !rnh_mod_request_supported(op, req->rnhr_type, req->rnhr_subtype, found, 0) &&
      !(backup && (replay || aggregate || tolerant)))
    return EOPNOTSUPP;

  struct rtcb *rp = current_rtcb;
  if (op == kOpGet) {
    if (!rts_rtcb_op_ok(rp, priv_of(found), kOpGet)) return ENOENT;
  } else {
    if (req->rnhr_type != RNH_UNICAST && req->rnhr_type != RNH_INDIRECT &&
        !rts_rtcb_op_ok(rp, 0, op))
      return ENOENT;
    if (found != nullptr && !rts_rtcb_op_ok(rp, priv_of(found), op)) return ENOENT;
  }

  request_scope scope;
  if (ext != nullptr) {
    bool has_addi = false;
    for (unsigned i = 0; ext->rnhx_tlvs != nullptr && i < ext->rnhx_ntlvs; i++) {
      const struct rnh_tlv *t = ext->rnhx_tlvs[i];
      if (t == nullptr || t->tlv_type != RNH_TLV_ADDI) continue;
      fill_addi(scope.addi, t);
      has_addi = true;
    }
    bool extra = !(ext->rnhx_ntlvs == 0 || (ext->rnhx_ntlvs == 1 && has_addi));
    if (!backup && extra && !extra_tlvs_allowed(req->rnhr_type)) return EOPNOTSUPP;
  }
  if (rp != nullptr) {
    scope.install(rp, op);
    if (rp->rtcb_type == 2) {
      if (req->rnhr_msg_word != 0)
        scope.addi[RNH_ADDI_SLOT_MSG_WORD] = {2, RNH_ADDI_SLOT_MSG_WORD, req->rnhr_msg_word};
      if (req->rnhr_token != 0)
        scope.addi[RNH_ADDI_SLOT_TOKEN] = {2, RNH_ADDI_SLOT_TOKEN, req->rnhr_token};
    }
  }

  int error;
  switch (op) {
    case kOpAdd: error = do_add(req, found, aggregate, container); break;
    case kOpChange:
      error = do_change(req, found, replay, container);
      if (error == EAGAIN) {
        op = kOpAdd;
        req->rnhr_op = kOpAdd;
        scope.view.op = kOpAdd;
        error = do_add(req, found, aggregate, container);
      }
      break;
    case kOpDelete: error = do_delete(req, found, replay, aggregate, container, tolerant); break;
    case kOpGet: error = do_get(req, found); break;
    default: error = EINVAL; break;
  }

  rnh_t *rnh = *req->rnhr_result;
  if (error == 0 && backup && (op == kOpAdd || op == kOpChange) && rnh != nullptr &&
      req->rnhr_pfe != rnh->rnh_pfe)
    error = fixup_nh_af_iflidx_and_pfe_idl(rnh, ext != nullptr ? ext->rnhx_tlvs : nullptr,
                                           ext != nullptr ? ext->rnhx_ntlvs : 0, RNH_TLV_AF,
                                           RNH_TLV_IFL, req->rnhr_pfe);
  // A deleted next hop may be gone: the caller gets none back.
  if (op == kOpDelete) *req->rnhr_result = nullptr;
  if (req->rnhr_result == &sink) req->rnhr_result = nullptr;
  return error;
}

// ------------------------------------------------------------ fix-up

int rnh_set_af_flags_and_pfe(rnh_t *rnh, struct rnh_traverse_arg *arg) {
  if (rnh == nullptr || arg == nullptr) return EINVAL;
  bool changed = false;
  if (arg->rta_af != 0 && arg->rta_af != rnh->rnh_af && !(rnh->rnh_xflags2 & RNH_XFLAGS2_AF_FIXED)) {
    rnh->rnh_af = arg->rta_af;
    changed = true;
  }
  if (arg->rta_ifl_index != 0 && arg->rta_ifl_index != rnh->rnh_ifl_index) {
    rnh->rnh_ifl_index = arg->rta_ifl_index;
    changed = true;
  }
  uint16_t pfe_flags = rt_pfe_get_nh_flags(rnh, rnh->rnh_ifl_index, rnh->rnh_af);
  if (pfe_flags != rnh->rnh_pfe_flags) {
    rnh->rnh_pfe_flags = pfe_flags;
    changed = true;
  }
  if (changed) rnh_change(rnh);
  if (arg->rta_pfe != 0) return rnh_set_pfe(rnh, arg);
  return 0;
}

int fixup_nh_af_iflidx_and_pfe_idl(rnh_t *rnh, const struct rnh_tlv *const *tlvs, unsigned count,
                                   uint32_t af_tlv, uint32_t ifl_tlv, uint8_t pfe) {
  uint8_t af = 0;
  uint32_t ifl = 0;
  bool have_af = false;
  for (unsigned i = 0; tlvs != nullptr && i < count; i++) {
    const struct rnh_tlv *t = tlvs[i];
    if (t == nullptr || t->tlv_value == nullptr) continue;
    if (t->tlv_type == af_tlv && t->tlv_len >= 1) {
      af = *static_cast<const uint8_t *>(t->tlv_value);
      have_af = true;
    } else if (t->tlv_type == ifl_tlv && t->tlv_len >= 4) {
      __builtin_memcpy(&ifl, t->tlv_value, sizeof ifl);
    }
  }
  if (have_af) {
    rnh->rnh_kflags |= RNHKF_FIXED_UP;
    if ((rnh->rnh_xflags2 & RNH_XFLAGS2_AF_FIXED) && rnh->rnh_af != af) {
      rnh->rnh_af = af;
      rnh_change(rnh);
    }
  }
  if (af == 0 && ifl == 0 && pfe == 0) return 0;
  struct rnh_traverse_arg arg = {af, ifl, pfe, nullptr};
  return rnh_traverse(rnh, &arg, rnh_set_af_flags_and_pfe) != 0 ? EINVAL : 0;
}
