// Counter replies of the forwarding engines to the kernel's statistics
// requests: per-prefix counters (major 9, subtype 5) and bulk next-hop
// counters (major 6, subtype 30). Each reply is checked against its
// payload before it is read, relayed to the master chassis where one asks,
// and added into its request's sums.

#include "netpfe/rt_pfe_stats.h"

#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "sys/endian.h"
#include "sys/errno.h"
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

uint8_t *body_of(struct ipc_msg_hdr *msg) { return reinterpret_cast<uint8_t *>(msg + 1); }

uint64_t get64(const uint8_t *p) {
  return static_cast<uint64_t>(ntohl(unaligned::rd32(p))) << 32 | ntohl(unaligned::rd32(p + 4));
}
uint16_t get16(const uint8_t *p) { return ntohs(unaligned::rd16(p)); }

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
  const uint16_t peer = get16(b + 34);
  struct pfestat_req *r = nullptr;
  const int e = pfestat_req_get(id, &r);
  if (e == ETIMEDOUT) r = pfestat_req_lookup(id);  // finished: counted, adds nothing
  if (r == nullptr) {
    kern_log(LOG_INFO, "RT_PFE: RT stat reply not found id=%d error=%d\n", id, e);
    return ENOENT;
  }
  // Only a prefix request that awaits this engine's reply is one.
  if (e == 0 && pfestat_req_awaits(r, kRoutes, kPrefixStats, 0, peer)) {
    auto *q = reinterpret_cast<struct rt_pfe_prefix_req *>(r);
    q->rpq_first[0] += b0;
    q->rpq_first[1] += b1;
    q->rpq_second[0] += a0;
    q->rpq_second[1] += a1;
  }
  (void)pfestat_req_receive(r, 0, msg, peer);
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
  const uint16_t peer = get16(b + 10);
  struct pfestat_req *r = nullptr;
  if (pfestat_req_get(id, &r) != 0) return ENOENT;
  // Only a next-hop request that awaits this message of the engine is one.
  if (!pfestat_req_awaits(r, kNhdb, kBulkStats, seq, peer)) return 0;
  auto *q = reinterpret_cast<struct rt_pfe_nh_req *>(r);
  if (pfestat_req_id(r) == id && seq != 0 && seq <= q->rnq_last_seq) {
    q->rnq_totals[0] += get64(b + 16);
    q->rnq_totals[1] += get64(b + 24);
    (void)pfestat_req_receive(r, seq, msg, peer);
  }
  return 0;
}

}  // extern "C"
