// Interface messages across chassis boundaries: received sub-messages
// forwarded to the master or switch-control routing engine over the
// replication socket (bulk status messages re-encoded in the
// version-tolerant form during an upgrade), the decision whether a status
// message is dropped, forwarded or handled here, the statistics requests
// relayed to the line-card chassis, and the answers a line-card chassis
// builds from its residual counters.

#include "netpfe/if_pfe_stats.h"

#include "idl/idl_runtime.h"
#include "idl/idl_wire.h"
#include "idl/peer_idl.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "nettnp/rdp.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

namespace {

constexpr int kIfMajor = 3;
constexpr int kReMajor = 20;
constexpr int kReCloseSubtype = 7;
constexpr int kFrameHead = 16;
constexpr const char kFwd[] = "if_pfe_message_forward_to_master";

// Forwarding failures count on the sending peer, with its other work
// counters.
void count_error(struct pfe_peer *peer) {
  if (peer != nullptr) peer->peer_work[PFE_WORK_FWD_MASTER_FAIL]++;
}

struct ipc_hdr_view {
  uint16_t type, subtype, length;
  uint8_t flags, error;
};
ipc_hdr_view view(const struct ipc_msg_hdr *msg) {
  ipc_hdr_view v;
  memcpy(&v, msg, sizeof v);
  return v;
}

// One frame to the master: frame header, the sub-message header with
// `length` as its payload length, then the payload bytes.
int forward(struct pfe_peer *peer, struct ipc_msg_hdr *msg, const uint8_t *payload, uint16_t length) {
  if (replication_sock == nullptr) {
    kern_log(LOG_ERR, "%s : No registered socket to forward packets to SCC\n", kFwd);
    count_error(peer);
    return EINVAL;
  }
  struct mbuf *top = m_gethead(M_NOWAIT, MT_DATA);
  if (top == nullptr) {
    kern_log(LOG_ERR, "%s: Could not allocate mbuf header\n", kFwd);
    count_error(peer);
    return ENOMEM;
  }
  // The sub-message header goes back to network order in place.
  ipc_hdr_view v = view(msg);
  auto *h = reinterpret_cast<uint8_t *>(msg);
  idl_wst16(h, v.type, true);
  idl_wst16(h + 2, v.subtype, true);
  idl_wst16(h + 4, length, true);
  m_addclust(top, M_NOWAIT);
  if (!(top->m_flags & M_EXT)) {
    kern_log(LOG_ERR, "%s: Could not allocate mbuf cluster\n", kFwd);
    m_freem(top);
    count_error(peer);
    return ENOMEM;
  }
  uint8_t *d = mtod(top, uint8_t *);
  memset(d, 0, 8);
  idl_wst16(d, 1, true);
  idl_wst16(d + 4, static_cast<uint16_t>(length + kFrameHead), true);
  memcpy(d + 8, h, 8);
  top->m_len = kFrameHead;
  struct mbuf *m = top;
  size_t off = 0;
  while (off < length) {
    int room = m_trailingspace(m);
    if (room == 0) {
      struct mbuf *n = m_getclust(M_NOWAIT, MT_DATA, 0);
      if (n == nullptr) {
        kern_log(LOG_ERR, "%s: failed to get buffers\n", kFwd);
        m_freem(top);
        count_error(peer);
        return ENOENT;
      }
      n->m_len = 0;
      m->m_next = n;
      m = n;
      room = m_trailingspace(m);
    }
    const size_t take = length - off < static_cast<size_t>(room) ? length - off : static_cast<size_t>(room);
    memcpy(mtod(m, uint8_t *) + m->m_len, payload + off, take);
    m->m_len += static_cast<int>(take);
    off += take;
  }
  top->m_pkthdr.len = kFrameHead + length;
  int e = sosend(replication_sock, nullptr, nullptr, top, nullptr, MSG_DONTWAIT, curthread);
  if (e != 0) {
    count_error(peer);
    kern_log(LOG_ERR, "%s: sosend failed %d\n", kFwd, e);
  }
  return e;
}

void *idl_alloc(uint32_t len, void *) { return malloc(len, M_TEMP, M_NOWAIT | M_ZERO); }
void idl_free(void *p, void *) { free(p, M_TEMP); }

// Re-encodes an IDR payload in TLV form: the TLV length, 0 on failure.
template <typename Rec, typename Mask>
uint32_t to_tlv(const uint8_t *payload, uint32_t len, uint8_t **out,
                int32_t (*dec)(Rec *, const void *, uint32_t, idl_alloc_fn, void *),
                uint32_t (*enc)(const Rec *, const Mask *, void *, uint32_t),
                void (*rel)(Rec *, idl_release_fn, void *), const char *decode_msg, const char *oom_msg) {
  Rec rec = {};
  if (dec(&rec, payload, len, idl_alloc, nullptr) < 0) {
    kern_log(LOG_WARNING, decode_msg, "if_pfe_message_issu_forward_to_master");
    return 0;
  }
  const uint32_t need = enc(&rec, nullptr, nullptr, 0);
  uint8_t *buf = need != 0 && need <= 0xffff ? static_cast<uint8_t *>(malloc(need, M_TEMP, M_NOWAIT)) : nullptr;
  if (buf == nullptr) {
    kern_log(LOG_WARNING, oom_msg, "if_pfe_message_issu_forward_to_master");
    rel(&rec, idl_free, nullptr);
    return 0;
  }
  const uint32_t n = enc(&rec, nullptr, buf, need);
  rel(&rec, idl_free, nullptr);
  *out = buf;
  return n;
}

bool relay_product(int product) {
  return product == 7 || product == 8 || product == 10 || product == 12 || product == 21 || product == 33 ||
         product == 48;
}

// The routing-socket request this thread serves, whole in one buffer.
struct mbuf *current_request() {
  struct rtcb *rp = current_rtcb;
  if (rp == nullptr || rp->rtcb_curmsg == nullptr) return nullptr;
  struct mbuf *m = rp->rtcb_curmsg;
  return m->m_next == nullptr ? m : nullptr;
}

enum op_rule { kRewriteOp6, kRefuseOp6, kNoReplyOp6 };
struct lcc_relay {
  const char *name;
  int subtype;
  size_t id_at, three_at;
  bool three_wide;
  op_rule rule;
  bool be_word36;
};
constexpr lcc_relay kIfdRelay = {"if_msg_ifd_lcc_stats", IF_MSG_IFD_LCC_STATS, 46, 48, false, kRewriteOp6, false};
constexpr lcc_relay kAlarmRelay = {"if_msg_ifdalarm_lcc_stats", IF_MSG_IFDALARM_LCC_STATS, 44, 46, false,
                                   kRefuseOp6, false};
constexpr lcc_relay kIflRelay = {"if_msg_ifl_lcc_stats", IF_MSG_IFL_LCC_STATS, 56, 58, false, kRewriteOp6, false};
constexpr lcc_relay kMacdbRelay = {"if_msg_macdb_lcc_stats", IF_MSG_MACDB_LCC_STATS, 46, 48, true, kNoReplyOp6,
                                   true};
constexpr lcc_relay kMacstatsRelay = {"if_msg_macstats_lcc_stats", IF_MSG_MACSTATS_LCC_STATS, 348, 350, false,
                                      kNoReplyOp6, false};
constexpr int kRtsTypeByte = 5, kRtsOpByte = 6;
constexpr uint8_t kTypeIfdAlarm = 20;

// Copies the routing-socket request into one IPC to every line-card
// chassis routing engine and waits for each one's close.
int relay_to_lcc(const lcc_relay &r, ifd_t *ifd, struct rts_ifstate *object, struct pfestat_req *req,
                 bool agg_mask) {
  if (if_pfe_ifd_trace(ifd)) kern_log(LOG_DEBUG, "%s(%s #%d)\n", r.name, ifd->ifd_name, ifd->ifd_index);
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  struct mbuf *rq = current_request();
  if (rq == nullptr) return 0;
  const uint8_t *msg = mtod(rq, const uint8_t *);
  const size_t len = static_cast<size_t>(rq->m_len);
  if (len <= r.three_at + (r.three_wide ? 4 : 2) || len <= kRtsOpByte) return EINVAL;
  if (&r == &kIfdRelay && msg[kRtsTypeByte] == kTypeIfdAlarm) return if_msg_ifdalarm_lcc_stats(ifd, req);
  const uint8_t op = msg[kRtsOpByte];
  if (r.rule == kRefuseOp6 && op == 6) return EINVAL;
  uint64_t mask = 0;
  int e = agg_mask ? peer_get_multi_stats_lcc_agg_ifs_mask(kIfMajor, r.subtype, 255, 0, &mask, object)
                   : peer_get_multi_stats_ifs_mask(kIfMajor, r.subtype, 255, 0, &mask, object);
  if (e != 0) return e;
  auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(kIfMajor, r.subtype, static_cast<int>(len), 255, 0));
  if (b == nullptr) return ENOMEM;
  memcpy(b, msg, len);
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(req));
  memcpy(b + r.id_at, &id, 2);
  if (r.three_wide) {
    const uint32_t three = 3;
    memcpy(b + r.three_at, &three, 4);
  } else {
    const uint16_t three = 3;
    memcpy(b + r.three_at, &three, 2);
  }
  if (r.rule == kRewriteOp6 && op == 6) b[kRtsOpByte] = 4;
  if (r.be_word36 && len >= 40) idl_wst32(b + 36, idl_wld32(b + 36, false), true);
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  if ((e = peer_send_multi(lo, hi, b)) != 0) return e;
  if ((e = peer_flush_multi(lo, hi)) != 0) return e;
  if (r.rule == kNoReplyOp6 && op == 6) return 0;
  return pfestat_req_expect(req, kReMajor, kReCloseSubtype, 0, lo, hi);
}

// An answer to a relayed request built from the residual counters, handed
// to the tracker's relay as if an engine had sent it.
int scc_answer(int subtype, size_t len, size_t id_at, uint32_t index, const struct if_pfe_ifstats &r,
               const size_t (&at)[10], struct pfestat_req *req) {
  auto *m = static_cast<uint8_t *>(malloc(8 + len, M_TEMP, M_NOWAIT | M_ZERO));
  if (m == nullptr) return 0;
  ipc_hdr_view v = {kIfMajor, static_cast<uint16_t>(subtype), static_cast<uint16_t>(len), 0xa1, 0};
  memcpy(m, &v, 8);
  uint8_t *p = m + 8;
  idl_wst32(p, index, true);
  const uint64_t vals[10] = {r.is_ipackets, r.is_opackets, r.is_ibytes, r.is_obytes, r.is_s1,
                             r.is_s2,       r.is_s3,       r.is_s4,     r.is_imcast, r.is_omcast};
  for (int i = 0; i < 10; i++)
    if (at[i] != 0) idl_wst64(p + at[i], vals[i], true);
  idl_wst16(p + id_at, static_cast<uint16_t>(pfestat_req_id(req)), true);
  (void)pfestat_msg_relay(reinterpret_cast<uint16_t *>(p + id_at), reinterpret_cast<uint16_t *>(p + id_at + 2), 0, reinterpret_cast<struct ipc_msg_hdr *>(m));
  free(m, M_TEMP);
  return 1;
}

}  // namespace

extern "C" {

int if_pfe_is_lcc_master(void) { return qrv_cap_p->lcc_master_mc; }
int if_pfe_product_type(void) { return qrv_product_type; }

int if_pfe_message_forward_to_master(struct pfe_peer *peer, struct ipc_msg_hdr *msg) {
  const ipc_hdr_view v = view(msg);
  return forward(peer, msg, reinterpret_cast<const uint8_t *>(msg) + 8, v.length);
}

int if_pfe_message_forward_to_scc(struct pfe_peer *peer, struct ipc_msg_hdr *msg, int) {
  return if_pfe_message_forward_to_master(peer, msg);
}

int if_pfe_message_forward_ipc_data_to_scc(struct pfe_peer *peer, void *payload) {
  return if_pfe_message_forward_to_master(peer, reinterpret_cast<struct ipc_msg_hdr *>(static_cast<uint8_t *>(payload) - 8));
}

int if_pfe_message_issu_forward_to_master(struct pfe_peer *peer, struct ipc_msg_hdr *msg) {
  const ipc_hdr_view v = view(msg);
  const uint8_t *payload = reinterpret_cast<const uint8_t *>(msg) + 8;
  uint8_t *tlv = nullptr;
  uint32_t n;
  if (v.subtype == IF_MSG_IFD_BULK_MUP_DOWN)
    n = to_tlv(payload, v.length, &tlv, idr_decode_if_msg_ifd_bulk_mup_down_0, tlv_encode_if_msg_ifd_bulk_mup_down_0,
               idr_release_if_msg_ifd_bulk_mup_down_0, "%s: IF_MSG_IFD_BULK_MUP_DOWN decode failed\n",
               "%s: IF_MSG_IFD_BULK_MUP_DOWN, out of memory\n");
  else if (v.subtype == IF_MSG_IFD_BULK_ALARM_ASSERT || v.subtype == IF_MSG_IFD_BULK_ALARM_CLEAR)
    n = to_tlv(payload, v.length, &tlv, idr_decode_if_msg_ifd_bulk_alarm_cmd_0,
               tlv_encode_if_msg_ifd_bulk_alarm_cmd_0, idr_release_if_msg_ifd_bulk_alarm_cmd_0,
               "%s: IF_MSG_IFD_BULK_ALARM_CLEAR/ASSERT decode failed\n",
               "%s: IF_MSG_IFD_BULK_ALARM_CLEAR/ASSERT, out of memory\n");
  else
    return if_pfe_message_forward_to_master(peer, msg);
  if (n == 0) return EINVAL;
  int e = forward(peer, msg, tlv, static_cast<uint16_t>(n));
  free(tlv, M_TEMP);
  return e;
}

bool is_issu_propogate_okay(const struct ipc_msg_hdr *msg) {
  switch (view(msg).subtype) {
    case IF_MSG_IFD_MUP:
    case IF_MSG_IFD_MDOWN:
    case IF_MSG_IFD_ALARM_ASSERT:
    case IF_MSG_IFD_ALARM_CLEAR:
    case IF_MSG_IFD_BULK_MUP_DOWN:
    case IF_MSG_IFD_BULK_ALARM_ASSERT:
    case IF_MSG_IFD_BULK_ALARM_CLEAR:
      return true;
    default:
      return false;
  }
}

int if_pfe_ifd_status_drop_or_forward(ifd_t *ifd, struct ipc_msg_hdr *msg, uint32_t peer_type, int index) {
  struct pfe_peer *peer = pfe_listener_index_to_peer(index);
  const uint32_t peer_index = pfe_listener_index_to_peer_index(index);
  if (ifd != nullptr && peertype_is_capab(peer_type, 4) &&
      ifd_is_not_local_to_fpc(peer_type, ifd, static_cast<int>(peer_index))) {
    const struct if_pfe_msg_block_entry *e = if_pfe_msg_lookup(view(msg).subtype);
    kern_log(LOG_ERR, "Received %s for ifd %d(%s) from FPC %d\n", e != nullptr ? e->name : "", ifd->ifd_index,
             ifd->ifd_name, peer_index);
    return 1;
  }
  if (if_pfe_is_lcc_master()) {
    (void)if_pfe_message_forward_to_scc(peer, msg, index);
    return 1;
  }
  if (!pfe_engine_is_master() && pfe_in_issu_window() && peer != nullptr &&
      peer->peer_issu && is_issu_propogate_okay(msg)) {
    (void)if_pfe_message_issu_forward_to_master(peer, msg);
    return 1;
  }
  return 0;
}

int if_msg_ifd_lcc_stats(ifd_t *ifd, struct pfestat_req *req) {
  const uint8_t m = ifd->ifd_media_type;
  const bool plain = relay_product(if_pfe_product_type()) && m != 29 && m != 30;
  return relay_to_lcc(kIfdRelay, ifd, ifd->ifd_ifstate, req, !plain);
}
int if_msg_ifdalarm_lcc_stats(ifd_t *ifd, struct pfestat_req *req) {
  return relay_to_lcc(kAlarmRelay, ifd, ifd->ifd_ifstate, req, false);
}
int if_msg_ifl_lcc_stats(ifl_t *ifl, struct pfestat_req *req) {
  if (ifl->ifl_dev == nullptr) return 0;
  return relay_to_lcc(kIflRelay, ifl->ifl_dev, ifl->ifl_ifstate, req, false);
}
int if_msg_macdb_lcc_stats(ifd_t *ifd, struct pfestat_req *req) {
  return relay_to_lcc(kMacdbRelay, ifd, ifd->ifd_ifstate, req, false);
}
int if_msg_macstats_lcc_stats(ifd_t *ifd, struct pfestat_req *req) {
  return relay_to_lcc(kMacstatsRelay, ifd, ifd->ifd_ifstate, req, false);
}

int if_msg_scc_ifd_rstats(ifd_t *ifd, struct pfestat_req *req) {
  const struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  if (c == nullptr || c->stats_resid == nullptr) return 0;
  const struct if_pfe_ifstats r = *c->stats_resid;
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, "%s: ifd_name %s ifds ip %qu, op %qu, ib %quob %qu, im %qu, om %qu\n",
             "if_msg_scc_ifd_rstats", ifd->ifd_name, static_cast<unsigned long long>(r.is_ipackets),
             static_cast<unsigned long long>(r.is_opackets), static_cast<unsigned long long>(r.is_ibytes),
             static_cast<unsigned long long>(r.is_obytes), static_cast<unsigned long long>(r.is_imcast),
             static_cast<unsigned long long>(r.is_omcast));
  static constexpr size_t kAt[10] = {128, 136, 144, 152, 168, 184, 160, 176, 248, 256};
  return scc_answer(IF_MSG_IFD_STATS, IF_REPLY_IFD_STATS_LEN, 296, ifd->ifd_index, r, kAt, req);
}

int if_msg_scc_ifl_rstats(ifl_t *ifl, struct pfestat_req *req) {
  const struct if_pfe_ifl_context *c = if_pfe_ifl_context_get(ifl);
  if (c == nullptr || c->stats_resid == nullptr) return 0;
  const struct if_pfe_ifstats r = *c->stats_resid;
  if (if_pfe_ifd_trace(ifl->ifl_dev))
    kern_log(LOG_DEBUG, "%s: ifl_subunit %d ifd_name %s ifls ip %qu, op %qu, ib %quob %qu, im %qu, om %qu\n",
             "if_msg_scc_ifl_rstats", ifl->ifl_subunit, ifl->ifl_dev->ifd_name,
             static_cast<unsigned long long>(r.is_ipackets), static_cast<unsigned long long>(r.is_opackets),
             static_cast<unsigned long long>(r.is_ibytes), static_cast<unsigned long long>(r.is_obytes),
             static_cast<unsigned long long>(r.is_imcast), static_cast<unsigned long long>(r.is_omcast));
  static constexpr size_t kAt[10] = {8, 24, 16, 32, 48, 64, 40, 56, 0, 0};
  return scc_answer(IF_MSG_IFL_STATS, IF_REPLY_IFL_STATS_LEN, 96, ifl->ifl_index, r, kAt, req);
}

}  // extern "C"
