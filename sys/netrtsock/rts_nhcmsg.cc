// Composite next-hop messages. The composite layer lays out the record and
// its parameter items; this module frames them as a routing-socket message
// and turns a daemon's request into a next-hop request whose parameters
// are the message's items.

#include "netrtsock/rts_nhcmsg.h"

#include "idl/nexthop_idl.h"
#include "idl/rtopt_idl.h"
#include "idl/rts_idl.h"
#include "net/nh_composite.h"
#include "net/nh_request.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kOpAdd = 1, kOpChange = 2, kOpDelete = 3, kOpGet = 4, kOpGetNext = 5;
constexpr uint8_t kCompositesOnly = 2;

bool answered(uint8_t op) { return op == kOpGet || op == kOpGetNext || op == 8 || op == 9; }

// The value a parameter item hands the composite layer: the item's record.
uint32_t item_len(uint32_t type) {
  switch (type) {
    case RNH_COMP_TLV_FUNC: return sizeof(struct nh_comp_func);
    case RNH_COMP_TLV_PARAM2: return sizeof(struct nh_comp_filter_idx);
    case RNH_COMP_TLV_NHS: case RNH_COMP_TLV_DERIVED: return sizeof(struct nh_comp_nh_list_idl);
    case RNH_COMP_TLV_OPAQUE: return sizeof(struct nh_comp_opaque_data_idl);
    default: return 0;
  }
}

static_assert(sizeof(struct nh_comp_nh_list_idl) == sizeof(struct rnh_comp_tlv_list));
static_assert(sizeof(struct nh_comp_opaque_data_idl) == sizeof(struct rnh_comp_tlv_opaque));

}  // namespace

int rts_nhc_mput(int op, uint32_t seq, uint32_t sender, struct rnh *rnh, struct mbuf **answers) {
  if (rnh == nullptr || rnh->rnh_type != RNH_COMPOSITE) return EINVAL;
  struct mbuf *m = nullptr;
  if (rnh_comp_prep_rtsock(op, rnh, &m) != 0 || m == nullptr) {
    // The composite layer lays the record out in fresh message memory; the
    // only way it fails is that memory running out.
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  auto *msg = mtod(m, struct rnhc_msg *);
  msg->hdr.version = RTS_COMP_NH_VERSION;
  msg->hdr.type = RTM_COMP_NH;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.flags = rnh_is_private(rnh) ? 1 : 0;
  msg->hdr.msglen = 0;
  msg->hdr.seqno = seq;
  msg->hdr.sender = sender;
  rts_msg_append(answers, m);
  return 0;
}

int rts_nh_composite_mproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct rnhc_msg *>(body);
  uint8_t sent = msg->hdr.op;
  uint8_t op = sent == 8 ? kOpAdd : sent == 9 ? kOpChange : sent;
  struct rnh_req_ext ext = {};
  switch (op) {
    case kOpAdd: break;
    case kOpChange: case kOpDelete: case kOpGet:
      if (msg->nh.idx == 0) return EINVAL;
      break;
    case kOpGetNext: break;
    default: return EOPNOTSUPP;
  }
  // The parameter items reach the composite layer as the request's TLVs.
  uint32_t n = msg->hdr.info != nullptr ? msg->hdr.info_count : 0;
  if (n > RTSM_MAX_INFO) n = RTSM_MAX_INFO;
  struct rnh_tlv tlvs[RTSM_MAX_INFO];
  const struct rnh_tlv *tlvp[RTSM_MAX_INFO];
  if (op == kOpAdd || op == kOpChange) {
    for (uint32_t i = 0; i < n; i++) {
      struct rts_msg_info *info = msg->hdr.info[i];
      tlvs[i] = {info != nullptr ? info->type : 0, info != nullptr ? item_len(info->type) : 0,
                 info != nullptr ? static_cast<const void *>(&info->u) : nullptr};
      tlvp[i] = &tlvs[i];
    }
    ext.rnhx_tlvs = tlvp;
    ext.rnhx_ntlvs = static_cast<uint8_t>(n);
    ext.rnhx_comp_tlvs = tlvp;
    ext.rnhx_ncomp_tlvs = static_cast<uint8_t>(n);
  }

  struct rtcb *saved = rtcb_enter(rp, RTM_COMP_NH, op);
  rp->rtcb_addi_valid = 0;
  rnh_t *result = nullptr;
  struct rnh_req req = {};
  req.rnhr_op = op;
  req.rnhr_index = msg->nh.idx;
  req.rnhr_af = msg->af;
  req.rnhr_type = RNH_COMPOSITE;
  req.rnhr_subtype = RNH_COMPOSITE;
  req.rnhr_flags = msg->flags;
  req.rnhr_xflags2 = msg->rnhc_f9;
  req.rnhr_rtb_id = msg->rnhc_f8;
  req.rnhr_adder = msg->hdr.sender;
  req.rnhr_result = &result;
  req.rnhr_ext = &ext;
  req.rnh_req_allow_composites = kCompositesOnly;
  req.rnhr_af_override = msg->rnhc_f10;
  req.rnhr_token = msg->rnhc_f11;
  int error = rnh_request(&req, msg);
  if (error == 0 && answered(sent)) {
    if (result == nullptr || result->rnh_type != RNH_COMPOSITE) {
      error = EINVAL;
    } else if (int e = rts_nhc_mput(sent, msg->hdr.seqno, msg->hdr.sender, result, answers); e != 0) {
      panic("Err %u from rts_nhc_mput\n", static_cast<unsigned>(e));
    }
  }
  rtcb_leave(rp, saved);
  return error;
}
