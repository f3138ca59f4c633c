// Route requests of daemons. A decoded route message is checked before
// the route layer reads any of it: its family and table, its gateway and
// label, and its next-hop detail, whose length must lie within what the
// sender gave. The detail arrays travel to the list layers in the form
// they walk (fixed entries, gateway records behind them); the request's
// infos travel as the route layer's TLVs. Route-match requests, the
// reverse-path list of a request and the accessors of a request's infos
// are here too.

#include "netrtsock/rts_rtreq.h"

#include <cstddef>

#include "idl/ifopt_idl.h"
#include "idl/route_idl.h"
#include "idl/rtopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/nh_indexed.h"
#include "net/nh_request.h"
#include "net/nh_service.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "net/rt_request.h"
#include "net/rt_resolve.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_ackmem.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rts_rnhdetail.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

constexpr int kRtmType = 2;
constexpr uint32_t kRepsetSize = RTS_RT_REPSET_IDS * RTS_REPSET_ENTRY_LEN;
constexpr int kRepIdIflList = 4;
constexpr uint32_t kOpaque16Len = 16;

bool valid_af(unsigned af) { return af >= 1 && af <= RT_MAXAF; }

// The request's infos as the route layer reads them.
struct info_tlvs {
  struct rnh_tlv tlv[RTSM_MAX_INFO];
  const struct rnh_tlv *ptr[RTSM_MAX_INFO];
  unsigned n = 0;
};

void view_infos(const struct rts_hdr &h, info_tlvs *v) {
  unsigned count = h.info != nullptr ? (h.info_count & 0xffu) : 0;
  if (count > RTSM_MAX_INFO) count = RTSM_MAX_INFO;
  for (unsigned i = 0; i < count; i++) {
    const struct rts_msg_info *in = h.info[i];
    if (in == nullptr) continue;
    struct rnh_tlv t = {in->type, 0, nullptr};
    switch (in->type) {
      case RTS_INFO_AF_FIXUP: t.tlv_value = &in->u.af_fixup.af, t.tlv_len = 1; break;
      case RTS_INFO_IFL_IDX: t.tlv_value = &in->u.ifl_idx.idx, t.tlv_len = 4; break;
      case RTS_INFO_IFADDR: t.tlv_value = in->u.rt_tlv_ifaddr.addr, t.tlv_len = in->u.rt_tlv_ifaddr.addr_len; break;
      case RTS_INFO_ARP_VRRP: t.tlv_value = &in->u.rt_tlv_arpnh_vrrp_info, t.tlv_len = 2; break;
      case RTS_INFO_REPSET:
        t.tlv_value = in->u.iftlv_type_id_idx_seq.triples;
        t.tlv_len = in->u.iftlv_type_id_idx_seq.triples_count * RTS_REPSET_ENTRY_LEN;
        break;
      default: continue;
    }
    v->tlv[v->n] = t;
    v->ptr[v->n] = &v->tlv[v->n];
    v->n++;
  }
}

const struct rts_msg_info *find_info(const struct rts_hdr *h, uint32_t type) {
  if (h == nullptr || h->info == nullptr) return nullptr;
  for (uint32_t i = 0; i < (h->info_count & 0xffu); i++)
    if (h->info[i] != nullptr && h->info[i]->type == type) return h->info[i];
  return nullptr;
}

// What the detail check leaves for the route layer.
struct detail_view {
  const void *data = nullptr;
  uint8_t *owned = nullptr;  // a packed copy freed after the request
  uint16_t owned_len = 0;
  ~detail_view() {
    if (owned != nullptr) free(owned, M_TEMP);
  }
};

bool borrowed_family(unsigned af, uint32_t ifl_index) {
  const struct iff *iff = rt_iff_lookup(static_cast<int>(af), ifl_index);
  return in_ether_iff_borrows_address(iff);
}

const uint8_t *gateway_sa(const struct rt_msg *m) {
  if (m->gw == nullptr || m->gw_count == 0) return nullptr;
  return reinterpret_cast<const uint8_t *>(m->gw[0].addr);
}

// The next-hop detail: its kind, its length L and the data the route
// layer will walk. Every length is checked against what was decoded.
int check_detail(const struct rt_msg *m, detail_view *d) {
  const uint32_t len = m->info_len & 0xffffu;
  switch (m->info.type) {
    case RTS_NHINFO_NONE: return len == 0 ? 0 : EINVAL;
    case RTS_NHINFO_RESOLVE:
      if (len != RTS_RTR_INFO_LEN || m->nh_type != RNH_RESOLVE) return EINVAL;
      d->data = &m->info.u.rtr_parameters;
      return 0;
    case RTS_NHINFO_UNILIST: {
      const auto &l = m->info.u.rnh_info_unilist;
      if (len == 0 || m->nh_type != RNH_UNILIST) return EINVAL;
      if (int e = rts_decoded_len_check(l.members, l.members_count * RTS_RNHLIST_INFO_LEN, len)) return e;
      if (int e = rts_rnh_detail_pack(RTS_DETAIL_UNILIST, l.members, l.members_count, len, &d->owned,
                                      &d->owned_len))
        return e;
      d->data = d->owned;
      return 0;
    }
    case RTS_NHINFO_INDEXED: {
      const auto &x = m->info.u.rnh_info_idxd;
      if (len == 0 || m->nh_type != RNH_INDEXED) return EINVAL;
      if (int e = rts_decoded_len_check(x.members, x.members_count * RTS_RNHIDXD_INFO_LEN, len)) return e;
      if (int e = rts_rnh_detail_pack(RTS_DETAIL_INDEXED, x.members, x.members_count, len, &d->owned,
                                      &d->owned_len))
        return e;
      d->data = d->owned;
      return 0;
    }
    case RTS_NHINFO_IFL:
      if (len != 0 || m->nh_type != RNH_UNICAST) return EINVAL;
      if (m->out.idx == 0 && gateway_sa(m) == nullptr) return EINVAL;
      if (m->out.idx != 0 && !borrowed_family(m->af, m->out.idx)) return EINVAL;
      return 0;
    case RTS_NHINFO_OPAQUE16:
      // The 16 bytes of the union itself: its two index lists.
      if (len != kOpaque16Len) return EINVAL;
      d->data = &m->info.u.rnh_info_comp_mrt;
      return 0;
    default: return EINVAL;
  }
}

// The label a request hands the route layer: a whole 76-byte area whose
// operation byte is 1..9.
int check_tag(const struct rt_msg *m, const uint8_t **tag) {
  *tag = nullptr;
  if (m->tag == nullptr || m->tag_len == 0 || m->tag[0] < 1 || m->tag[0] > 9) return 0;
  if (int e = rts_decoded_len_check(m->tag, m->tag_len, RNH_TAG_LEN)) return e;
  *tag = m->tag;
  return 0;
}

int reply_op(int op) { return op == RTM_OP_ADDGET || op == RTM_OP_CHANGEGET ? RTM_OP_GET : op; }

bool in_interrupt() { return curthread != nullptr && curthread->td_intr_nesting_level != 0; }

}  // namespace

extern "C" {

int rts_rtmproc_rtlist_idl(struct rtb *rtb, const uint32_t *idx, unsigned count, int, const struct rt_msg *m,
                           struct iflist **list, rnh_t **nh) {
  *list = nullptr;
  *nh = nullptr;
  const bool with_indexes = idx != nullptr && count != 0;
  if (!with_indexes && m->iflist_nh.idx == 0) return 0;
  struct rtcb *rp = rts_current_rtcb();
  if (!rts_rtcb_op_ok(rp, 0, RTM_OP_ADD)) return ENOENT;
  struct iftlv_type_id_idx_idl repset[RTS_RT_REPSET_IDS] = {};
  if (with_indexes) {
    uint16_t list_id = 0;
    bool have_set = false;
    if (qrv_backup_replicated()) {
      for (uint32_t i = 0; m->hdr.info != nullptr && i < (m->hdr.info_count & 0xffu); i++)
        if (m->hdr.info[i] != nullptr && m->hdr.info[i]->type == RTS_INFO_REPSET) {
          if_fill_obj_array_idl(repset, kRepsetSize, m->hdr.info[i]);
          have_set = true;
        }
      if (have_set && rp != nullptr) rp->rtcb_addi = repset;
    }
    if (!in_interrupt() && have_set) {
      if (rp == nullptr || rp->rtcb_addi == nullptr || rp->rtcb_type != kRtmType)
        panic("Assertion %s failed!", "addi && current_rtcb->rtcb_type == 2");
      list_id = static_cast<uint16_t>(repset[kRepIdIflList].idx);
    }
    int error = iflt_find_idl(idx, count, IFLT_RPF, list, list_id);
    if (error != 0) {
      if (rp != nullptr) rp->rtcb_addi = nullptr;
      return error;
    }
  } else if (qrv_backup_replicated()) {
    rnh_t *found = nhid_lookup_idx(m->iflist_nh.idx);
    if (found != nullptr && found->rnh_type == RNH_INDIRECT) return 0;
  }
  ifl_t *local = ifl_find(&ifd_local, rtb->rtb_id);
  iff_t *iff = local != nullptr ? iff_find(local, rtb->rtb_af) : nullptr;
  if (iff == nullptr) {
    if (rp != nullptr) rp->rtcb_addi = nullptr;
    return ENOENT;
  }
  int error = rt_iff_nhrequest_detail(iff, rtb, RNH_IFLIST, m->iflist_nh.idx, 0, with_indexes ? 1 : 0, *list, nh);
  if (rp != nullptr) rp->rtcb_addi = nullptr;
  return error;
}

int rts_rtmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *m = static_cast<struct rt_msg *>(body);
  const int sent_op = m->hdr.op;
  int op = sent_op == RTM_OP_ADDGET ? RTM_OP_ADD : sent_op == RTM_OP_CHANGEGET ? RTM_OP_CHANGE : sent_op;
  const bool changes = op == RTM_OP_ADD || op == RTM_OP_CHANGE;
  if (m->rt_f33 != 0 && op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
  const uint32_t seq = m->hdr.seqno;
  info_tlvs infos;
  if (m->has_info == 1) view_infos(m->hdr, &infos);
  if (!valid_af(m->af)) return ENOPROTOOPT;
  struct rtb *rtb = rt_table_get(m->af, m->table);
  if (rtb == nullptr) return ENOPROTOOPT;
  if (int e = rts_prefix_check(&m->dest)) return e;
  if (const uint8_t *sa = gateway_sa(m); sa != nullptr && sa[0] == 0) return EDESTADDRREQ;
  const uint8_t *tag = nullptr;
  if (int e = check_tag(m, &tag)) return e;
  const bool resolve_route = m->nh_type == RNH_RESOLVE && changes;
  if (resolve_route) {
    if (m->info.type != RTS_NHINFO_RESOLVE) return EINVAL;
    if (!qrv_backup_replicated() && m->af != rp->rtcb_proto) return EPROTOTYPE;
  }
  detail_view detail;
  if (int e = check_detail(m, &detail)) return e;

  struct rtcb *saved = rtcb_enter(rp, m->hdr.type, static_cast<uint8_t>(op));
  if (find_info(&m->hdr, RTS_INFO_REPSET) != nullptr) rp->rtcb_addi_valid = 1;
  rp->rtcb_ackreq = 0;
  struct iflist *list = nullptr;
  rnh_t *iflnh = nullptr;
  rtentry_t *rt = nullptr;
  int error = 0;
  if (m->hdr.flags & RTM_F_ACKREQ) {
    struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
    if (p == nullptr || kuackmem_ackentry_alloc_check(p))
      error = ENOENT;
    else
      rp->rtcb_ackreq = 1;
  }
  if (error == 0 && changes) error = rts_rtmproc_rtlist_idl(rtb, m->ifls, m->ifls_count, 0, m, &list, &iflnh);
  if (error == 0) {
    // A packed detail is longer than the array the daemon counted: the
    // route layer takes the detail's length from the request.
    struct rt_msg packed;
    const struct rt_msg *req = m;
    if (detail.owned != nullptr) {
      packed = *m;
      packed.info_len = (m->info_len & ~0xffffu) | detail.owned_len;
      req = &packed;
    }
    error = rt_request(rtb, op, req, iflnh, &rt, tag, detail.data, infos.ptr, infos.n);
  }
  if (error == 0 && resolve_route && rt != nullptr) {
    error = rtcb_add_route(rp, rt, rtb);
    if (error != 0)
      rtr_delete(rtb, rt);
    else if (rt->rt_nh != nullptr)
      rt->rt_nh->rnh_rt = rt;
  }
  if (error == 0 && rt != nullptr &&
      (sent_op == RTM_OP_GET || sent_op == RTM_OP_GETNEXT || sent_op == RTM_OP_ADDGET ||
       sent_op == RTM_OP_CHANGEGET)) {
    (void)rts_rtmputgeneric(reply_op(sent_op), seq, rtb->rtb_af, rtb->rtb_id, rt, nullptr, 0, answers);
    error = -1;
  }
  if (list != nullptr) iflt_free(list, IFLT_RPF);
  rtcb_leave(rp, saved);
  return error;
}

int rts_rtmmproc(void *body, struct mbuf **answers, struct rtcb *) {
  auto *m = static_cast<struct rtm_msg *>(body);
  if (!valid_af(m->af)) return ENOPROTOOPT;
  struct rtb *rtb = rt_table_get(m->af, m->table);
  if (rtb == nullptr) return ENOPROTOOPT;
  if (m->hdr.op != RTM_OP_GET || m->mode >= RTS_MATCH_KINDS) return EOPNOTSUPP;
  if (int e = rts_prefix_check(&m->dest)) return e;
  static const uint8_t kNoPrefix[4] = {};
  const uint8_t *key = m->dest.addr != nullptr ? m->dest.addr : kNoPrefix;
  rtentry_t *rt = rtb->rtb_ops->rn_match(rtb, m->mode, m->dest.plen, key, m->rtm_f5);
  if (rt == nullptr) return ENOENT;
  (void)rts_rtmputgeneric(RTM_OP_GET, m->hdr.seqno, rtb->rtb_af, rtb->rtb_id, rt, nullptr, 0, answers);
  return -1;
}

// The route layer's count of a control block's routes: the control block
// keeps none.
void rts_rtcb_routes_adjust(void *, int) {}

int rt_get_ifaddr_tlv_from_rtcb(const struct rt_tlv_ifaddr **out) {
  struct rtcb *rp = rts_current_rtcb();
  if (rp == nullptr || rp->rtcb_idlhdr == nullptr) return 0;
  const auto *m = reinterpret_cast<const struct rt_msg *>(rp->rtcb_idlhdr);
  if (m->hdr.type != kRtmType || m->has_info != 1) return 0;
  const struct rts_msg_info *in = find_info(&m->hdr, RTS_INFO_IFADDR);
  if (in == nullptr) return 0;
  *out = &in->u.rt_tlv_ifaddr;
  return 1;
}

int rt_set_arp_vrrp_from_tlv(rnh_t *nh) {
  struct rtcb *rp = rts_current_rtcb();
  if (rp == nullptr || rp->rtcb_idlhdr == nullptr) return 0;
  const auto *m = reinterpret_cast<const struct rt_msg *>(rp->rtcb_idlhdr);
  if (m->hdr.type != kRtmType || m->has_info != 1) return 0;
  const struct rts_msg_info *in = find_info(&m->hdr, RTS_INFO_ARP_VRRP);
  uint8_t *pair = in != nullptr ? arp_rnh_vrrp(nh) : nullptr;
  if (pair == nullptr) return 0;
  pair[0] = in->u.rt_tlv_arpnh_vrrp_info.vrrp1;
  pair[1] = in->u.rt_tlv_arpnh_vrrp_info.vrrp2;
  return 1;
}

}  // extern "C"
