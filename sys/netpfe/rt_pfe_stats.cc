// The kernel's counter requests to the forwarding engines for the
// routing socket: a prefix's counters (major 9: asked with subtype 4,
// answered with subtype 5) and the bulk counters of a list of next hops
// (major 6, subtype 30, as many messages as the list needs). Each request
// starts from the kernel's own counts, adds what every engine answers and,
// once all have answered, answers the asking socket. Each reply is checked
// against its payload before it is read, relayed to the master chassis
// where one asks, and added into its request's sums.

#include "netpfe/rt_pfe_stats.h"

#include "net/nh_index.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "net/rt_request.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netpfe/re_relay.h"
#include "netpfe/rt_pfe_msg.h"
#include "netpfe/rt_pfe_proto.h"
#include "netrtsock/rts_nhstats.h"
#include "netrtsock/rts_rtstatsreq.h"
#include "netrtsock/rtsock.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

namespace {

constexpr uint16_t kRoutes = 9;
constexpr uint16_t kPrefixStats = 5;
constexpr uint16_t kNhdb = 6;
constexpr uint16_t kBulkStats = 30;
constexpr uint32_t kPrefixReplyLen = 40;
constexpr uint32_t kBulkFixed = 32;
constexpr uint32_t kBulkEntry = 24;
constexpr uint32_t kBulkRequestFixed = 12;
constexpr uint32_t kBulkRequestOverhead = 33;  // what a message costs besides its entries
constexpr uint16_t kRelayStats = 38;          // the next hops' requests relayed to other engines
constexpr int kEnginesOnly = 1;               // class mask: forwarding engines

uint8_t *body_of(struct ipc_msg_hdr *msg) { return reinterpret_cast<uint8_t *>(msg + 1); }

uint64_t get64(const uint8_t *p) {
  return static_cast<uint64_t>(ntohl(unaligned::rd32(p))) << 32 | ntohl(unaligned::rd32(p + 4));
}
uint16_t get16(const uint8_t *p) { return ntohs(unaligned::rd16(p)); }
void put32(uint8_t *p, uint32_t v) { unaligned::wr32(p, htonl(v)); }
void put16(uint8_t *p, uint16_t v) { unaligned::wr16(p, htons(v)); }

uint32_t lo(uint64_t m) { return static_cast<uint32_t>(m); }
uint32_t hi(uint64_t m) { return static_cast<uint32_t>(m >> 32); }

bool aborted(const struct pfestat_req *req) {
  return (req->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_ABORTED;
}

struct rt_pfe_prefix_req *prefix_req(struct pfestat_req *req) {
  return reinterpret_cast<struct rt_pfe_prefix_req *>(req);
}
struct rt_pfe_nh_req *nh_req(struct pfestat_req *req) { return reinterpret_cast<struct rt_pfe_nh_req *>(req); }

// The creation parameters of the routing-socket request being served.
int current_info(struct pfestat_info *info) {
  if (current_rtcb == nullptr || pfestat_info_current(info) != 0) return EINVAL;
  return 0;
}

// After the queries went out: a request that runs on answers later and
// goes by itself; one that was waited for is done with here.
int finish(struct pfestat_req *req) {
  const int e = pfestat_req_wait(req);
  if (e == EAGAIN) return 0;
  pfestat_req_destroy(req);
  return e;
}

const char *route_subtype_name(uint16_t subtype) {
  switch (subtype) {
    case 1: return "ADD PREFIX";
    case 2: return "CHANGE PREFIX";
    case 3: return "DELETE PREFIX";
    case kPrefixStats: return "PREFIX STATS";
    default: return "UNKNOWN";
  }
}

}  // namespace

extern "C" {

int rt_pfe_prefix_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "RT_PFE: RT msg op %u (%s) failed, err %u (%s)\n", msg->subtype,
             route_subtype_name(msg->subtype), msg->error, pfe_ipc_get_error_string(msg->error));
    return 0;
  }
  if (msg->type != kRoutes) return 0;
  if (msg->subtype != kPrefixStats) return EOPNOTSUPP;
  if (msg->length < kPrefixReplyLen) return EINVAL;
  uint8_t *b = body_of(msg);
  (void)pfestat_msg_relay(reinterpret_cast<uint16_t *>(b + 32), reinterpret_cast<uint16_t *>(b + 34),
                          static_cast<uint32_t>(index), msg);
  const uint64_t a0 = get64(b), a1 = get64(b + 8), b0 = get64(b + 16), b1 = get64(b + 24);
  const uint16_t id = get16(b + 32);
  struct pfestat_req *r = nullptr;
  const int e = pfestat_req_get(id, &r);
  if (e == ETIMEDOUT) r = pfestat_req_lookup(id);  // finished: counted, adds nothing
  // An id of another kind of request names none of ours.
  if (r != nullptr && r->cb.postprocess != rt_pfestat_postprocess) r = nullptr;
  if (r == nullptr) {
    kern_log(LOG_INFO, "RT_PFE: RT stat reply not found id=%d error=%d\n", id, e);
    return ENOENT;
  }
  if (e == 0) {
    struct rt_pfestat_req &sums = prefix_req(r)->rpq_answer;
    sums.rpr_bytes[0] += b0;
    sums.rpr_bytes[1] += b1;
    sums.rpr_packets[0] += a0;
    sums.rpr_packets[1] += a1;
  }
  // The body's peer field names the engine only for a relay; the reply is
  // owed by the peer it came from.
  (void)pfestat_req_receive(r, 0, msg, static_cast<uint32_t>(index));
  return 0;
}

int rt_pfe_nh_stats_reply(struct ipc_msg_hdr *msg, int index) {
  if (msg->length < kBulkFixed) return EINVAL;
  uint8_t *b = body_of(msg);
  const uint16_t m = get16(b);
  if (msg->length < kBulkFixed + kBulkEntry * m) return EINVAL;
  (void)pfestat_msg_relay(reinterpret_cast<uint16_t *>(b + 8), reinterpret_cast<uint16_t *>(b + 10),
                          static_cast<uint32_t>(index), msg);
  const uint32_t seq = ntohl(unaligned::rd32(b + 4));
  const uint16_t id = get16(b + 8);
  struct pfestat_req *r = nullptr;
  if (pfestat_req_get(id, &r) != 0 || r->cb.postprocess != rnh_pfestat_postprocess) return ENOENT;
  struct rt_pfe_nh_req *q = nh_req(r);
  if (pfestat_req_id(r) == id && seq != 0 && seq <= q->rnq_last_seq) {
    q->rnq_totals[0] += get64(b + 16);
    q->rnq_totals[1] += get64(b + 24);
    (void)pfestat_req_receive(r, seq, msg, static_cast<uint32_t>(index));
  }
  return 0;
}

// ---- a prefix's counters ----

int rt_pfestats_req_alloc(struct rt_pfe_prefix_req **out) {
  *out = nullptr;
  struct pfestat_info info;
  if (current_info(&info) != 0) return EINVAL;
  struct rtcb *rp = current_rtcb;
  // The answer is built from the request itself: a request not in the
  // legacy form has none to copy.
  if (rp->rtcb_curmsg == nullptr) return EINVAL;
  const struct pfestat_callbacks cb = {nullptr, rt_pfestat_postprocess, nullptr, rt_pfestat_destroy};
  auto *q = prefix_req(pfestat_req_create(sizeof(struct rt_pfe_prefix_req), &info, &cb));
  if (q == nullptr) return ENOMEM;
  q->rpq_msgid = rp->rtcb_seq;
  q->rpq_answer.rpr_so = rp->rtcb_socket;
  // Closing the socket aborts the request, which then answers nothing.
  pfestat_req_track_socket(&q->rpq_head, rp->rtcb_socket);
  q->rpq_answer.rpr_req = m_copym(rp->rtcb_curmsg, 0, M_COPYALL, M_NOWAIT);
  if (q->rpq_answer.rpr_req == nullptr) {
    pfestat_req_destroy(&q->rpq_head);
    return ENOMEM;
  }
  *out = q;
  return 0;
}

void rt_pfestat_postprocess(struct pfestat_req *req, void *) {
  if (aborted(req)) return;
  struct rt_pfe_prefix_req *q = prefix_req(req);
  struct rtb *rtb = rt_table_get(q->rpq_af, q->rpq_table_id);
  rtentry_t *rt = rtb != nullptr && rtb->rtb_ops != nullptr
                      ? rtb->rtb_ops->rn_find(rtb, q->rpq_plen, q->rpq_prefix, q->rpq_type, q->rpq_ifindex,
                                              q->rpq_key1, q->rpq_key2)
                      : nullptr;
  if (rt == nullptr) {
    kern_log(LOG_INFO, "RT msg op RTB_FIND returned NULL\n");
    if (q->rpq_answer.rpr_req != nullptr) m_freem(q->rpq_answer.rpr_req);
    q->rpq_answer.rpr_req = nullptr;
    return;
  }
  rt_pfe_rts_reply(rt, &q->rpq_answer);
}

void rt_pfestat_destroy(struct pfestat_req *req, void *) {
  struct rt_pfe_prefix_req *q = prefix_req(req);
  if (q->rpq_answer.rpr_req != nullptr) m_freem(q->rpq_answer.rpr_req);
  q->rpq_answer.rpr_req = nullptr;
}

int rt_pfe_prefix_get_stats(struct rtb *rtb, rtentry_t *rt, void *stats) {
  if (rtb == nullptr || rt == nullptr || stats == nullptr) return EINVAL;
  const uint32_t n = (rt->rt_plen + 7u) / 8u;
  if (n > RT_PFE_STATS_PREFIX_MAX) return EINVAL;
  struct rt_pfe_prefix_req *q;
  if (int e = rt_pfestats_req_alloc(&q); e != 0) return e;
  const auto *kernel = static_cast<const struct rt_stats_rec *>(stats);
  struct rt_pfestat_req &a = q->rpq_answer;
  a.rpr_bytes[0] = a.rpr_bytes[1] = kernel->rts_bytes;
  a.rpr_packets[0] = a.rpr_packets[1] = kernel->rts_packets;
  a.rpr_flags = kernel->rts_valid;
  q->rpq_af = rtb->rtb_af;
  q->rpq_table_id = rtb->rtb_id;
  q->rpq_plen = rt->rt_plen;
  memcpy(q->rpq_prefix, rt->rt_prefix, n);
  q->rpq_type = rt->rt_type;
  q->rpq_ifindex = rt->rt_ifindex;
  q->rpq_key1 = rt->rt_data != nullptr ? rt->rt_data->rtd_kind : 0;
  q->rpq_key2 = rt->rt_data != nullptr ? rt->rt_data->rtd_subkey : 0;
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(&q->rpq_head));
  int e = rt_msg_prefix_stats(rt_pfe_af_to_proto(rtb->rtb_af), q->rpq_plen, q->rpq_prefix, id, rtb->rtb_id, rtb,
                              &q->rpq_head);
  if (e == 0) e = rt_re_prefix_get_stats(&q->rpq_head, rt->rt_ifstate);
  if (e != 0) {
    pfestat_req_destroy(&q->rpq_head);
    return e;
  }
  return finish(&q->rpq_head);
}

// ---- the counters of a list of next hops ----

uint32_t rt_pfe_nh_stats_per_msg(void) {
  const int room = pfe_ipc_unfrag_max_size() - static_cast<int>(kBulkRequestOverhead);
  return room > 0 ? static_cast<uint32_t>(room) / kBulkEntry : 0;
}

int nh_pfestats_req_alloc(struct rt_pfe_nh_req **out) {
  *out = nullptr;
  struct pfestat_info info;
  if (current_info(&info) != 0) return EINVAL;
  const struct pfestat_callbacks cb = {nullptr, rnh_pfestat_postprocess, nullptr, rnh_pfestat_destroy};
  auto *q = nh_req(pfestat_req_create(sizeof(struct rt_pfe_nh_req), &info, &cb));
  if (q == nullptr) return ENOMEM;
  q->rnq_rtcb = current_rtcb;
  *out = q;
  return 0;
}

void rnh_pfestat_postprocess(struct pfestat_req *req, void *) {
  if (aborted(req)) return;
  struct rt_pfe_nh_req *q = nh_req(req);
  rnh_t *nh = nhid_lookup_idx(q->rnq_index);
  if (nh == nullptr || (nh->rnh_flags & RNHF_DETACHED)) return;
  rts_rnhsm_reply(q->rnq_rtcb != nullptr ? q->rnq_rtcb->rtcb_socket : nullptr, nh, q->rnq_totals[0],
                  q->rnq_totals[1], q->rnq_value);
}

void rnh_pfestat_destroy(struct pfestat_req *req, void *) {
  if (aborted(req)) return;
  rnh_t *nh = nhid_lookup_idx(nh_req(req)->rnq_index);
  if (nh != nullptr && nh->rnh_pfestat_id == req->id) nh->rnh_pfestat_id = 0;
}

int rt_pfe_nh_get_stats(struct socket *so, uint32_t seq, uint32_t count, struct rnh *first, const uint32_t *indexes,
                        uint64_t packets, uint64_t bytes) {
  if (first == nullptr) return ENOENT;
  if (first->rnh_type != RNH_UNICAST) return EINVAL;
  if (count != 0 && indexes == nullptr) return EINVAL;
  const uint32_t per_msg = rt_pfe_nh_stats_per_msg();
  // A request's messages are numbered in 16 bits.
  if (per_msg == 0 || count > uint64_t{per_msg} * UINT16_MAX) return EINVAL;
  struct rt_pfe_nh_req *q;
  if (int e = nh_pfestats_req_alloc(&q); e != 0) return e;
  struct pfestat_req *req = &q->rnq_head;
  pfestat_req_track_socket(req, so);
  if (so != nullptr && so->so_pcb != nullptr) q->rnq_rtcb = static_cast<struct rtcb *>(so->so_pcb);
  q->rnq_index = first->rnh_index;
  q->rnq_value = seq;
  q->rnq_totals[0] = packets;
  q->rnq_totals[1] = bytes;
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(req));
  first->rnh_pfestat_id = id;

  int e = 0;
  uint64_t first_mask = 0, sent = 0, relayed = 0;
  uint32_t seqno = 1;
  for (uint32_t done = 0; done < count && e == 0;) {
    const uint32_t k = count - done < per_msg ? count - done : per_msg;
    uint64_t mask = 0;
    if ((e = peer_get_multi_stats_ifs_mask(kNhdb, kBulkStats, 255, kEnginesOnly, &mask, nullptr)) != 0) break;
    auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(
        kNhdb, kBulkStats, static_cast<int>(kBulkRequestFixed + 4 * k), 255, static_cast<int>(mask)));
    if (b == nullptr) {
      e = ENOMEM;
      break;
    }
    if (done == 0) first_mask = mask;
    // Every next hop of a message must be known to the same engines, and
    // to the same other routing engines as the message's first.
    uint64_t first_relay = 0;
    for (uint32_t i = 0; i < k && e == 0; i++) {
      rnh_t *nh = nhid_lookup_idx(indexes[done + i]);
      if (nh == nullptr) {
        e = ENOENT;
        break;
      }
      uint64_t m30 = 0, m38 = 0;
      e = peer_get_multi_stats_ifs_mask(kNhdb, kBulkStats, 255, kEnginesOnly, &m30, nh->rnh_ifstate);
      if (e == 0) e = peer_get_multi_stats_ifs_mask(kNhdb, kRelayStats, 255, 0, &m38, nh->rnh_ifstate);
      if (e != 0) break;
      if (i == 0) first_relay = m38;
      if (m30 != first_mask || m38 != first_relay) {
        e = ENOMEM;
        break;
      }
      put32(b + kBulkRequestFixed + 4 * i, indexes[done + i]);
    }
    if (e != 0) {
      peer_free_ipc(b);
      break;
    }
    put16(b, static_cast<uint16_t>(k));
    put16(b + 2, 1);
    put32(b + 4, seqno);
    put16(b + 8, id);
    put16(b + 10, 0);
    if ((e = peer_send_multi(lo(mask), hi(mask), b)) != 0) break;
    if ((e = pfestat_req_expect(req, kNhdb, kBulkStats, seqno, lo(mask), hi(mask))) != 0) break;
    q->rnq_last_seq = static_cast<uint16_t>(seqno++);
    sent |= mask;
    relayed |= first_relay;
    done += k;
  }
  if (e == 0) e = peer_flush_multi(lo(sent), hi(sent));
  if (e == 0) e = rt_re_nh_get_stats(req, lo(relayed), hi(relayed));
  if (e != 0) {
    pfestat_req_destroy(req);
    return e;
  }
  (void)finish(req);
  return 0;
}

}  // extern "C"
