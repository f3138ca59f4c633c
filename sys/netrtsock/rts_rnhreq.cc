// Next-hop requests from daemons. The handler checks the detail a request
// carries against the kind of next hop it names, hands decoded detail
// entries over in the layout the next-hop layers walk, builds the
// interface list of a multicast-form request, and answers get-type
// requests with the next hop found.

#include "idl/label_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/rtopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_pointchange.h"
#include "net/if_var.h"
#include "net/nh_flood.h"
#include "net/nh_indexed.h"
#include "net/nh_mcast.h"
#include "net/nh_request.h"
#include "net/nh_sample.h"
#include "net/nh_unilist.h"
#include "net/rt_iflist.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_ackmem.h"
#include "netrtsock/rts_nhcmsg.h"
#include "netrtsock/rts_rnhdetail.h"
#include "netrtsock/rts_rnhinfo.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

namespace {

constexpr uint8_t kOpAdd = 1, kOpChange = 2, kOpDelete = 3, kOpGet = 4, kOpGetNext = 5;
constexpr uint8_t kAckRequested = 0x02;
constexpr uint8_t kRouteRequest = 2;  // next-hop requests present themselves as route requests
constexpr uint32_t kKindNone = 0, kKindIflist = 1, kKindUnilist = 3, kKindIndexed = 4, kKindService = 5,
                   kKindFlood = 6, kKindIdxList = 10, kKindSample = 11;
constexpr unsigned kListKindInet = 0, kListKindInet6 = 2;
constexpr uint32_t kReplicatedListId = 2, kReplicatedListFlags = 3;
constexpr uint32_t kListFlagL2 = 0x40;

bool answered(uint8_t op) { return op == kOpGet || op == kOpGetNext || op == 8 || op == 9; }

// The detail as decoded: its array or bytes and how many bytes they hold.
struct detail {
  uint32_t kind;
  const void *data;
  uint32_t count;  // entries of an array kind
  uint32_t bytes;  // what the decoded detail holds, in the layer's sizes
};

detail detail_of(const struct rnh_msg *msg) {
  const struct rnh_info &i = msg->info;
  detail d = {i.type, nullptr, 0, 0};
  switch (i.type) {
    case kKindIflist:
      d = {i.type, i.u.rnh_info_iflist.ifls, i.u.rnh_info_iflist.ifls_count, 4 * i.u.rnh_info_iflist.ifls_count};
      break;
    case 2: d = {i.type, &i.u.rtr_parameters, 0, sizeof(struct rtr_parameters)}; break;
    case kKindUnilist:
      d = {i.type, i.u.rnh_info_unilist.members, i.u.rnh_info_unilist.members_count,
           RNHL_ENTRY_LEN * i.u.rnh_info_unilist.members_count};
      break;
    case kKindIndexed:
      d = {i.type, i.u.rnh_info_idxd.members, i.u.rnh_info_idxd.members_count,
           RNHI_ENTRY_LEN * i.u.rnh_info_idxd.members_count};
      break;
    case kKindFlood:
      d = {i.type, i.u.rnh_info_flood.members, i.u.rnh_info_flood.members_count,
           RNHF_ENTRY_LEN * i.u.rnh_info_flood.members_count};
      break;
    case kKindSample:
      d = {i.type, i.u.rnh_info_sample.members, i.u.rnh_info_sample.members_count,
           RNHS_ENTRY_LEN * i.u.rnh_info_sample.members_count};
      break;
    case kKindIdxList: {
      const struct nh_idx_list_info *l = i.u.nh_idx_list_info;
      d = {i.type, l != nullptr ? l->nhs : nullptr, l != nullptr ? l->nhs_count : 0,
           l != nullptr ? 4 * l->nhs_count : 0};
      break;
    }
    case 12:
      // Two lists with no flat form: only gets accept the kind, and they
      // read no detail.
      d = {i.type, nullptr, 0, 4 * (i.u.rnh_info_comp_mrt.first_count + i.u.rnh_info_comp_mrt.second_count)};
      break;
    default:
      d = {i.type, i.u.rnh_info_generic.data, 0, i.u.rnh_info_generic.data_len};
      break;
  }
  return d;
}

bool multicast_form(const struct rnh_msg *msg) {
  return (msg->type == RNH_INDIRECT && msg->res_type == RNH_MULTIRT) ||
         (msg->type == RNH_MULTIRT && rt_is_replicated());
}

// The first element of a sequence of index objects, found by id.
bool replicated_index(const struct rnh_msg *msg, uint32_t id, uint32_t *out) {
  for (uint32_t i = 0; msg->hdr.info != nullptr && i < msg->hdr.info_count; i++) {
    const struct rts_msg_info *info = msg->hdr.info[i];
    if (info == nullptr || info->type != RTS_REP_INFO_TYPE) continue;
    const struct iftlv_type_id_idx_seq &s = info->u.iftlv_type_id_idx_seq;
    for (uint32_t j = 0; j < s.triples_count && s.triples != nullptr; j++)
      if (s.triples[j].id == id && (s.triples[j].type | s.triples[j].id | s.triples[j].idx) != 0) {
        *out = s.triples[j].idx;
        return true;
      }
  }
  return false;
}

// The info a next-hop layer reads: its value and length.
struct rnh_tlv tlv_of(const struct rts_msg_info *info) {
  struct rnh_tlv t = {info->type, 0, nullptr};
  switch (info->type) {
    case RNHTLV_OPAQUE: case RNHTLV_OPAQUE2:
      t.tlv_value = info->u.opaque_data.data;
      t.tlv_len = info->u.opaque_data.data_len;
      break;
    case RTS_REP_INFO_TYPE:
      t.tlv_value = info->u.iftlv_type_id_idx_seq.triples;
      t.tlv_len = 12 * info->u.iftlv_type_id_idx_seq.triples_count;
      break;
    case RNHTLV_ADDERS: t.tlv_value = &info->u.rnhtlv_adders.adders; t.tlv_len = 8; break;
    case RNHTLV_AF_FIXUP: t.tlv_value = &info->u.af_fixup.af; t.tlv_len = 1; break;
    case RNHTLV_IFL_IDX: t.tlv_value = &info->u.ifl_idx.idx; t.tlv_len = 4; break;
    case RNHTLV_CONT_CNH_INDICES:
      t.tlv_value = info->u.rnhtlv_cont_cnh_indices.nhs;
      t.tlv_len = 4 * info->u.rnhtlv_cont_cnh_indices.nhs_count;
      break;
    case RNHTLV_CONT_CIFL_INDICES:
      t.tlv_value = info->u.rnhtlv_cont_cifl_indices.ifls;
      t.tlv_len = 4 * info->u.rnhtlv_cont_cifl_indices.ifls_count;
      break;
    default: t.tlv_value = &info->u; break;
  }
  return t;
}

// Whether the detail may go with the request: 0 or the errno of the
// check table.
int check_detail(const struct rnh_msg *msg, uint8_t op, uint16_t len) {
  switch (msg->info.type) {
    case kKindNone: return len == 0 ? 0 : EINVAL;
    case kKindIflist:
      if (multicast_form(msg)) {
        if (op != kOpAdd && op != kOpChange) return 0;
        if (len == 0 || len % 4 != 0 || (msg->af != IF_AF_INET && msg->af != IF_AF_INET6)) return EINVAL;
        return 0;
      }
      if (op == kOpGet || op == kOpGetNext || (op == kOpDelete && rt_is_replicated())) {
        if (len == 0 && op == kOpGet && msg->nh.idx == 0) return EINVAL;
        if (len == 0 && op == kOpDelete) return EINVAL;
        return 0;
      }
      return EOPNOTSUPP;
    case kKindUnilist: case kKindIndexed: case kKindIdxList: case kKindSample:
      if (len == 0) return EINVAL;
      if (msg->type == RNH_INDIRECT && (op < kOpAdd || op > kOpGetNext)) return EINVAL;
      if (msg->type == RNH_SAMPLE && op != kOpAdd && op != kOpDelete && op != kOpGet && op != kOpGetNext)
        return EINVAL;
      return 0;
    case kKindService:
      if (len == 0 || msg->type != RNH_SERVICE) return EINVAL;
      if (op == kOpChange) return rt_is_replicated() && rt_is_master() ? -1 : EINVAL;
      return op == kOpAdd || op == kOpDelete || op == kOpGet || op == kOpGetNext ? 0 : EINVAL;
    case kKindFlood:
      return msg->type == RNH_FLOOD && msg->flood_val < RNH_FLOOD_KINDS && op >= kOpAdd && op <= kOpGetNext ? 0
                                                                                                         : EINVAL;
    default: return op == kOpGet || op == kOpGetNext ? 0 : EINVAL;
  }
}

}  // namespace

int rts_rnhmproc_iflist_idl(unsigned list_kind, struct mnh_req *out, const struct rnh_msg *msg) {
  uint32_t list_id = 0, flags = 0;
  if (rt_is_replicated()) {
    (void)replicated_index(msg, kReplicatedListId, &list_id);
    uint32_t v = 0;
    if (replicated_index(msg, kReplicatedListFlags, &v) && (v & kListFlagL2)) flags = MNH_REQ_L2;
  }
  if (msg->rnh_f34 & 0x01) flags |= MNH_REQ_L2;
  out->mnhr_flags = flags;
  const uint32_t *ifls = msg->info.u.rnh_info_iflist.ifls;
  unsigned count = (msg->info_len & 0xffff) / 4;
  return iflt_find_idl(ifls, count, list_kind, &out->mnhr_list, static_cast<uint16_t>(list_id));
}

int rts_rnhmproc_iflist(struct iff *, unsigned count, struct mbuf *indexes, unsigned list_kind, struct mnh_req *out,
                        struct ifd_devinfo_buf *info) {
  uint32_t list_id = 0, flags = 0;
  if (rt_is_replicated() && info != nullptr) {
    struct if_idx_obj id = {0, kReplicatedListId, 0}, fl = {0, kReplicatedListFlags, 0};
    int error = if_process_obj_index(info, if_fill_single_obj_entry, &id, sizeof id);
    if (error == 0) error = if_process_obj_index(info, if_fill_single_obj_entry, &fl, sizeof fl);
    if (error != 0) {
      kern_log(LOG_ERR, "%s: Error %d parsing info!\n", "rts_rnhmproc_iflist", error);
      return error;
    }
    list_id = id.io_value;
    if (fl.io_value & kListFlagL2) flags = MNH_REQ_L2;
  }
  out->mnhr_flags = flags;
  return iflt_find(indexes, static_cast<int>(4 * count), 0, list_kind, &out->mnhr_list, static_cast<uint16_t>(list_id));
}

int rts_rnhmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct rnh_msg *>(body);
  uint8_t sent = msg->hdr.op;
  uint8_t op = sent == 8 ? kOpAdd : sent == 9 ? kOpChange : sent;
  uint16_t len = static_cast<uint16_t>(msg->info_len);
  detail d = detail_of(msg);
  // A length beyond what was decoded would have the layer read past the
  // detail's end.
  if (len > d.bytes) return EINVAL;
  int check = check_detail(msg, op, len);
  if (check < 0) return 0;  // a change of a service the master replays: nothing to do
  if (check != 0) return check;

  // The detail in the layer's form.
  struct mnh_req list_req = {};
  unsigned list_kind = msg->af == IF_AF_INET6 ? kListKindInet6 : kListKindInet;
  const void *data = d.data;
  uint8_t *packed = nullptr;
  if (d.kind == kKindIflist && multicast_form(msg) && (op == kOpAdd || op == kOpChange)) {
    if (int e = rts_rnhmproc_iflist_idl(list_kind, &list_req, msg)) return e;
    data = &list_req;
  } else if (d.kind == kKindIflist && multicast_form(msg)) {
    data = nullptr;  // other operations leave the list alone
    len = 0;
  } else if (rts_rnh_detail_fixed(d.kind, nullptr) && len != 0) {
    uint16_t plen = 0;
    if (int e = rts_rnh_detail_pack(d.kind, d.data, d.count, len, &packed, &plen)) return e;
    data = packed;
    len = plen;
  }
  if (data == nullptr) len = 0;

  struct rnh_tlv tlvs[RTSM_MAX_INFO];
  const struct rnh_tlv *tlvp[RTSM_MAX_INFO];
  uint32_t n = msg->hdr.info != nullptr ? msg->hdr.info_count : 0;
  if (n > RTSM_MAX_INFO) n = RTSM_MAX_INFO;
  for (uint32_t i = 0; i < n; i++) {
    tlvs[i] = msg->hdr.info[i] != nullptr ? tlv_of(msg->hdr.info[i]) : rnh_tlv{0, 0, nullptr};
    tlvp[i] = &tlvs[i];
  }
  struct rnh_req_ext ext = {};
  ext.rnhm_req_info = msg->rnh_f15;
  ext.rnhm_kflags = msg->nh_flags;
  if (n != 0) {
    ext.rnhx_tlvs = tlvp;
    ext.rnhx_ntlvs = static_cast<uint8_t>(n);
  }

  rnh_t *result = nullptr;
  struct rnh_req req = {};
  req.rnhr_op = op;
  req.rnhr_index = msg->nh.idx;
  req.rnhr_ifl_index = msg->ifl.idx;
  req.rnhr_af = msg->af;
  req.rnhr_type = msg->type;
  req.rnhr_subtype = msg->flood_val;
  req.rnhr_flags = msg->flags;
  req.rnhr_xflags2 = msg->rnh_f34;
  req.rnhr_gateway = msg->addr_count != 0 && msg->addr != nullptr ? msg->addr->addr : nullptr;
  req.rnhr_key_len = static_cast<uint8_t>((msg->sample_len + 3) / 4);
  req.rnhr_key = msg->sample;
  req.rnhr_rtb_id = msg->rnh_f23;
  req.rnhr_data = data;
  req.rnhr_data_kind = static_cast<uint8_t>(d.kind);
  req.rnhr_data_len = len;
  req.rnhr_target_type = msg->res_type;
  uint8_t tag[RNH_TAG_LEN];
  if (msg->tag_count != 0 && msg->tag != nullptr && msg->tag->tag.op >= 1 && msg->tag->tag.op <= 9) {
    rts_tagp_bytes(msg->tag, tag);
    req.rnhr_tag = tag;
  }
  req.rnhr_msg_word = msg->rnh_f26;
  req.rnhr_agg_parent = msg->rnh_f29;
  req.rnhr_agg_child = msg->rnh_f32;
  req.rnhr_cont_arg = msg->rnh_f33;
  req.rnhr_adder = rp->rtcb_rtsid;
  req.rnhr_result = &result;
  req.rnhr_ext = &ext;
  req.rnh_req_allow_composites = (msg->nh_flags & RNHM_KF_COMPOSITES) != 0;
  req.rnhr_pfe = (msg->nh_flags & RNHM_KF_PFE) != 0;
  req.rnhr_af_override = 0;
  req.rnhr_token = msg->rnh_f37;

  struct rtcb *saved = rtcb_enter(rp, kRouteRequest, sent);
  rp->rtcb_addi_valid = msg->rnh_f13;
  rp->rtcb_ackreq = 0;
  int error = 0;
  if (msg->hdr.flags & kAckRequested) {
    struct thread *td = curthread;
    struct proc *p = td != nullptr ? td->td_proc : nullptr;
    if (p == nullptr || !proc_needs_ack(p) || kuackmem_ackentry_alloc_check(p) != 0) {
      error = ENOENT;
    } else {
      rp->rtcb_ackreq = 1;
      rp->rtcb_acktype = msg->type;
    }
  }
  if (error == 0) {
    error = rnh_request(&req, msg);
    if ((error == 0 || (error == EACCES && result != nullptr)) && answered(sent) && result != nullptr) {
      int rop = sent == 8 || sent == 9 ? kOpGet : sent;
      if (result->rnh_type == RNH_COMPOSITE)
        error = rts_nhc_mput(rop, msg->hdr.seqno, rp->rtcb_rtsid, result, answers);
      else
        error = rts_rnhmputgeneric(rop, msg->hdr.seqno, result, 0, answers);
    }
  }
  rtcb_leave(rp, saved);
  if (list_req.mnhr_list != nullptr) iflt_free(list_req.mnhr_list, list_kind);
  if (packed != nullptr) free(packed, M_TEMP);
  return error;
}
