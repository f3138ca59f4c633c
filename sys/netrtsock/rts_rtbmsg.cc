// Route-table messages: the table message that replies, reports, dumps
// and replication build from a table, the table request that hands a
// decoded table message to the table layer, and the legacy binding message
// that ties a logical unit's family to a table.

#include "netrtsock/rts_rtbmsg.h"

#include <cstddef>

#include "idl/ifopt_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netvpls/vpls_rtb.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kAfVpls = 50;
constexpr uint16_t kMsgFlagReplicated = 0x1;
constexpr uint16_t kMsgFlagTlvs = 0x2;
constexpr uint32_t kRepsetType = 2;
constexpr uint32_t kTlvLen = 12;
constexpr int kRtbType = 1;

// Permanent next hops in the order of the table's replication index set;
// -1 names the eighth permanent slot.
constexpr int kRepsetPermTypes[8] = {12, 11, 9, 0, 14, 1, -1, 16};

static_assert(sizeof(struct rttable_tlvs) == kTlvLen);
static_assert(offsetof(struct rttable_tlvs, u) == 4);
static_assert(sizeof(struct iftlv_type_id_idx_idl) == RTS_REPSET_ENTRY_LEN);

constexpr uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

void *carve(struct mbuf **mem, uint32_t len) {
  void *p = rts_ifmsg_alloc(mem, len);
  if (p != nullptr) memset(p, 0, len);
  return p;
}

// A name of up to 127 characters and its NUL; longer ones are cut.
void put_name(const char *name, size_t cap, uint8_t **out, uint32_t *len, struct mbuf **mem) {
  if (name == nullptr) return;
  size_t n = strnlen(name, cap);
  if (n > RTS_RTB_NAMELEN - 1) n = RTS_RTB_NAMELEN - 1;
  auto *p = static_cast<uint8_t *>(carve(mem, round4(static_cast<uint32_t>(n) + 1)));
  if (p == nullptr) return;
  memcpy(p, name, n);
  *out = p;
  *len = static_cast<uint32_t>(n) + 1;
}

uint32_t nh_index(const rnh_t *nh) { return nh != nullptr ? nh->rnh_index : 0; }

void put_repset(struct rtb_msg *msg, const struct rtb *rtb, struct mbuf **mem) {
  constexpr uint32_t head = offsetof(struct rts_msg_info, u) + sizeof(struct iftlv_type_id_idx_seq);
  auto *info = static_cast<struct rts_msg_info *>(carve(mem, round4(head) + RTS_RTB_REPSET_IDS * RTS_REPSET_ENTRY_LEN));
  if (info == nullptr) return;
  auto *set = reinterpret_cast<struct iftlv_type_id_idx_idl *>(reinterpret_cast<uint8_t *>(info) + round4(head));
  (void)rtb_rep_info(rtb, set);
  info->type = RTS_INFO_REPSET;
  info->u.iftlv_type_id_idx_seq = {set, RTS_RTB_REPSET_IDS};
  (void)rts_ifmsg_info_add(&msg->hdr, info, mem);
}

void put_tlvs(struct rtb_msg *msg, struct rtb *rtb, struct mbuf **mem) {
  int (*op)(int, struct rtb *, void *, int) = rtb->rtb_procs != nullptr ? rtb->rtb_procs->rp_tlv_info : nullptr;
  if (op == nullptr) return;
  int n = op(RTS_TLV_COUNT_QUERY, rtb, nullptr, 0);
  if (n < 0) return;
  auto *tlvs = static_cast<struct rttable_tlvs *>(carve(mem, static_cast<uint32_t>(n) * kTlvLen + 4));
  if (tlvs == nullptr) return;
  int got = op(RTS_TLV_COUNT_QUERY, rtb, tlvs, n);
  msg->tlvs = tlvs;
  msg->tlvs_count = got > 0 ? static_cast<uint32_t>(got) : 0;
  msg->has_tlvs = 1;
  msg->upd_flags |= kMsgFlagTlvs;
}

const struct rts_msg_info *find_info(const struct rts_hdr *hdr, uint32_t type) {
  if (hdr->info == nullptr) return nullptr;
  for (uint32_t i = 0; i < (hdr->info_count & 0xff); i++)
    if (hdr->info[i] != nullptr && hdr->info[i]->type == type) return hdr->info[i];
  return nullptr;
}

struct rt_table_req request_of(const struct rtb_msg *m) {
  struct rt_table_req r = {};
  r.rtr_id = m->table;
  r.rtr_af = m->af;
  r.rtr_keyoff = static_cast<int8_t>(m->rtb_f5);
  r.rtr_flags = m->rtb_f6;
  r.rtr_repl_mask = m->upd_flags;
  r.rtr_options = m->flags;
  r.rtr_options_mask = m->rtb_f9;
  r.rtr_table_nh_index = m->nh.idx;
  r.rtr_def_flags = m->rtb_f10;
  r.rtr_def_nh_type = m->def_nh_type;
  r.rtr_lrid = m->has_name2;
  r.rtr_repl[0] = m->rtb_f15;
  r.rtr_repl[1] = m->rtb_f16;
  r.rtr_repl[2] = m->rtb_f17;
  r.rtr_repl[3] = m->rtb_f18;
  r.rtr_repl_list = m->rtb_f19_count >= 4 ? m->rtb_f19 : nullptr;
  r.rtr_name = reinterpret_cast<const char *>(m->name);
  r.rtr_namelen = m->name_len;
  r.rtr_lrname = reinterpret_cast<const char *>(m->name2);
  r.rtr_lrnamelen = m->name2_len;
  return r;
}

}  // namespace

extern "C" {

int rtb_rep_info(const struct rtb *rtb, struct iftlv_type_id_idx_idl *info) {
  for (uint32_t id = 0; id < RTS_RTB_REPSET_IDS; id++) info[id] = {kRepsetType, id, 0};
  for (int i = 0; i < 8; i++) {
    int type = kRepsetPermTypes[i];
    info[i].idx = nh_index(type < 0 ? rtb->rtb_perm_nh[RTB_PERM_LOCAL] : rt_table_perm_nh(rtb, type));
  }
  // A token-keyed VPLS instance also gives the backup its two tokens.
  if (const struct vpls_rtb *v = vpls_rtb_of(rtb); v != nullptr && (v->vrtb_flags & VRTB_F_TOKENS)) {
    info[8].idx = v->vrtb_default_token;
    info[9].idx = v->vrtb_flood_token;
  }
  return 0;
}

int rts_rtbmput(int op, uint32_t seq, struct rtb *rtb, int backup, struct mbuf **chain) {
  struct mbuf *mem = nullptr;
  auto *msg = static_cast<struct rtb_msg *>(rtsm_mbuf_alloc(&mem, sizeof(struct rtb_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    rtsm_mbuf_free(mem);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_RTB_VERSION;
  msg->hdr.type = kRtbType;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  msg->hdr.sender = rtb->rtb_ifstate != nullptr ? rtb->rtb_ifstate->rts_ifs_ident.rtsid : 0;
  msg->hdr.reserved9 = RTS_RTB_FIXLEN;
  msg->table = rtb->rtb_id;
  msg->af = rtb->rtb_af;
  msg->rtb_f5 = static_cast<uint8_t>(rtb->rtb_keyoff);
  msg->rtb_f6 = rtb->rtb_flags;
  if (backup && (op == RTM_OP_ADD || op == RTM_OP_CHANGE)) msg->upd_flags = kMsgFlagReplicated;
  msg->flags = rtb->rtb_options;
  msg->rtb_f9 = 1;
  msg->rtb_f10 = rtb->rtb_refcnt;
  msg->rtb_f15 = rtb->rtb_repl[0];
  msg->rtb_f16 = rtb->rtb_repl[1];
  msg->rtb_f17 = rtb->rtb_repl[2];
  msg->rtb_f18 = rtb->rtb_repl[3];
  if (auto *list = static_cast<uint16_t *>(carve(&mem, sizeof rtb->rtb_repl_list))) {
    memcpy(list, rtb->rtb_repl_list, sizeof rtb->rtb_repl_list);
    msg->rtb_f19 = list;
    msg->rtb_f19_count = 4;
  }
  if (const ifl_t *local = ifl_find(&ifd_local, rtb->rtb_id)) {
    msg->ifl.idx = local->ifl_index;
    msg->rtb_f21 = static_cast<uint16_t>(local->ifl_channel);
  }
  msg->nh.idx = nh_index(rtb->rtb_table_nh);
  msg->perm_nh.idx = nh_index(rt_table_perm_nh(rtb, RNH_DISCARD));
  msg->def_nh_type = static_cast<uint8_t>(rtb_get_def_rt_nh_type(rtb));
  msg->has_name2 = rtb->rtb_lrid;
  const struct iff *bound = rtb->rtb_primary_iff;
  msg->rtb_f22 = bound != nullptr && bound->iff_ifl != nullptr ? bound->iff_ifl->ifl_index : 0;
  put_name(rtb->rtb_name, sizeof rtb->rtb_name, &msg->name, &msg->name_len, &mem);
  if (rtb->rtb_lrid != 0) put_name(rtb->rtb_lrname, RTS_RTB_NAMELEN, &msg->name2, &msg->name2_len, &mem);
  if (backup || rtb->rtb_af == kAfVpls) put_repset(msg, rtb, &mem);
  put_tlvs(msg, rtb, &mem);
  rts_ifmsg_append(chain, mem);
  return 0;
}

int rts_rtbmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *m = static_cast<struct rtb_msg *>(body);
  struct rt_table_req req = request_of(m);
  struct rt_table_req_extra extra = {};
  if (const struct rts_msg_info *set = find_info(&m->hdr, RTS_INFO_REPSET)) {
    static_assert(sizeof(struct rt_addi_obj) == RTS_REPSET_ENTRY_LEN);
    extra.rte_items = reinterpret_cast<const struct rt_addi_obj *>(set->u.iftlv_type_id_idx_seq.triples);
    // The set's own entry count: the header's info count counts the
    // message's infos, not the set's entries, and would cut the set short.
    extra.rte_nitems = set->u.iftlv_type_id_idx_seq.triples_count;
    // The request byte (rtb_f27) is not handed on: the table layer reads
    // only the set's items, and nothing below it asks for the byte.
  }
  extra.rte_local_index = m->ifl.idx & 0xffff;
  extra.rte_local_value = m->rtb_f21;
  if (m->tlvs != nullptr) {
    extra.rte_tlvs = m->tlvs;
    extra.rte_ntlvs = m->tlvs_count;
  }
  struct rtcb *saved = rtcb_enter(rp, kRtbType, m->hdr.op);
  rp->rtcb_addi_valid = static_cast<uint8_t>(m->hdr.info_count);
  struct rtb *rtb = nullptr;
  int error = rt_table_request(m->hdr.op, &req, &rtb, &extra);
  if (error == 0 && rtb != nullptr && (m->hdr.op == RTM_OP_GET || m->hdr.op == RTM_OP_GETNEXT))
    error = rts_rtbmput(m->hdr.op, m->hdr.seqno, rtb, 0, answers);
  rtcb_leave(rp, saved);
  return error;
}

int rts_ifrtbmlen(int, uint32_t, const struct rtb *) { return RTS_IFRTB_LEN; }

int rts_ifrtbmput(int op, uint32_t seq, int af, uint32_t ifl_index, const struct rtb *rtb, uint8_t *buf) {
  // The length word says what follows: the 36 bytes of this message, not
  // the length of the request a reply was written over.
  const uint32_t len = RTS_IFRTB_LEN;
  const uint16_t fixlen = RTS_RTB_FIXLEN;
  const uint16_t table = rtb != nullptr ? rtb->rtb_id : RTS_IFRTB_NO_TABLE;
  memcpy(buf + 8, &len, 4);
  buf[4] = RTS_IFRTB_VERSION;
  buf[5] = kRtbType;
  buf[6] = static_cast<uint8_t>(op);
  buf[7] = 0;
  memcpy(buf + 12, &seq, 4);
  memset(buf + 16, 0, 4);
  memcpy(buf + 20, &fixlen, 2);
  buf[22] = 0;
  memcpy(buf + 24, &ifl_index, 4);
  memcpy(buf + 28, &table, 2);
  buf[30] = static_cast<uint8_t>(af);
  buf[31] = buf[32] = buf[33] = 0;
  return RTS_IFRTB_LEN;
}

int rts_ifrtbmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  uint8_t b[32] = {};
  const int have = req->m_pkthdr.len;
  m_copydata(req, 0, have < static_cast<int>(sizeof b) ? have : static_cast<int>(sizeof b), b);
  const auto *h = reinterpret_cast<const struct rts_hdr_legacy *>(b);
  if (int e = rts_legacy_len_check(h, RTS_RTB_VERSION, RTS_RTB_FIXLEN, 0)) return e;
  const int op = h->rtm_op;
  if (op == RTM_OP_ADDGET || op == RTM_OP_CHANGEGET) return EOPNOTSUPP;
  uint32_t ifl_index;
  uint16_t table;
  memcpy(&ifl_index, b + 24, 4);
  memcpy(&table, b + 28, 2);
  const uint8_t af = b[30];
  if (af < 1 || af > RT_MAXAF) return ENOPROTOOPT;
  struct rtcb *saved = rtcb_enter(rp, h->rtm_type, h->rtm_op);
  const uint32_t seq = h->rtm_seq;
  uint32_t ifl_out = 0;
  struct rtb *rtb = nullptr;
  int error = rt_table_if_request(op, af, ifl_index, table, &ifl_out, &rtb);
  if (error == 0 && (op == RTM_OP_GET || op == RTM_OP_GETNEXT)) {
    struct mbuf *m = rts_getbuf(RTS_IFRTB_LEN, *reply, M_NOWAIT);
    if (m == nullptr) {
      error = ENOBUFS;
    } else {
      if (rts_ifrtbmput(op, seq, af, ifl_out, rtb, mtod(m, uint8_t *)) != RTS_IFRTB_LEN)
        panic("rts_rtbmproc length mismatch");
      *reply = m;
      error = -1;
    }
  }
  rtcb_leave(rp, saved);
  return error;
}

}  // extern "C"
