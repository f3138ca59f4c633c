// The label space. A label table's routes are keyed by the receiving
// logical unit and the label; a unit's own label table is searched first
// and the platform-wide space (unit 0) answers for labels the unit has no
// route of its own for. A found route queues the packet to its next hop,
// or, for a VRF-receive label, hands the inner packet to the local input
// of the routing instance as if it had arrived on its loopback unit.

#include "nettag/tag_var.h"

#include "libkern/itable.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_red.h"
#include "net/rt_request.h"
#include "netinet/ip_recv.h"
#include "netinet6/ip6_recv.h"
#include "netinet6/ip6_var.h"
#include "netiso/clnp_recv.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kKeyBits = 56;  // unit, label, EXP and S; never the TTL
constexpr uint16_t kLabelPlen = 52;
constexpr uint16_t kRtfStats = 0x08;
constexpr uint16_t kRtfVrfReceive = 0x40;
constexpr int kAfInet = 2, kAfIso = 7, kAfInet6 = 28;

void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void debug(const char *fmt, const void *arg = nullptr) {
  if (tag_debug) kern_log(LOG_DEBUG, fmt, arg);
}

// Drops a packet, counting it under `counter`, with the debug line.
void drop(struct mbuf *m, uint32_t *counter, const char *why) {
  if (tag_debug) kern_log(LOG_DEBUG, "%s", why);
  (*counter)++;
  m_freem(m);
}

// The label table a unit's label family names, or none.
struct rtb *unit_table(uint32_t unit) {
  if (iftable[AF_TAG_CODE] == nullptr) return nullptr;
  auto *iff = static_cast<iff_t *>(itable32_lookup(iftable[AF_TAG_CODE], &unit));
  if (iff == nullptr) return nullptr;
  return static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[AF_TAG_CODE], iff->iff_rtb_id));
}

// The logical unit a VRF packet of `af` is homed on: the table's own
// local family when it has one, else its unit on the local device.
ifl_t *instance_unit(struct rtb *rtb, int af) {
  if (rtb->rtb_loopback_iff != nullptr && rtb->rtb_loopback_iff->iff_ifl != nullptr)
    return rtb->rtb_loopback_iff->iff_ifl;
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  iff_t *iff = ifl != nullptr ? iff_find(ifl, static_cast<unsigned>(af)) : nullptr;
  if (iff == nullptr) {
    if (tag_debug) kern_log(LOG_DEBUG, "no localhost family for af %u\n", af);
    return nullptr;
  }
  if (iff->iff_ifl == nullptr && tag_debug) kern_log(LOG_DEBUG, "no localhost ifl for af %u\n", af);
  return iff->iff_ifl;
}

}  // namespace

void tag_encodekey(uint8_t key[8], uint32_t unit, uint32_t label) {
  put32(key, unit);
  put32(key + 4, label * 4096);
}

void tag_encodekey_fromtag(uint8_t key[8], uint32_t unit, const uint8_t entry[4]) {
  put32(key, unit);
  memcpy(key + 4, entry, 4);
}

struct rtentry *tag_lookup_table(const uint8_t key[8], struct rtb *rtb) {
  if (rtb == nullptr || rtb->rtb_ops == nullptr) return nullptr;
  rtentry_t *rt = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, kKeyBits, key, 0);
  if (rt == nullptr) debug("tag_rtlookup not foundx");
  return rt;
}

struct rtentry *tag_lookup(uint8_t key[8], uint32_t unit) {
  rtentry_t *first = tag_lookup_table(key, unit_table(unit));
  if (first == nullptr || first->rt_plen >= kLabelPlen) return first;
  memset(key, 0, 4);
  rtentry_t *platform = tag_lookup_table(key, unit_table(0));
  return platform != nullptr && platform->rt_plen >= kLabelPlen ? platform : first;
}

void tag_rtlookup(uint8_t key[8], struct mbuf *m) {
  rtentry_t *rt = tag_lookup(key, m->m_pkthdr.rcvif);
  if (rt == nullptr || !(rt->rt_type & 1)) return drop(m, &tagstat.tgs_discard, "dropped\n");
  if (tag_debug) kern_log(LOG_DEBUG, "tag_rtlookup found %p", static_cast<void *>(rt));
  if (rt->rt_flags & kRtfStats) rt_count_packet(rt, static_cast<uint32_t>(m->m_pkthdr.len));
  if (rt->rt_flags & kRtfVrfReceive) {
    debug("VRF-receive processing\n");
    return process_vrf_packet(rt, m);
  }
  m->m_pkthdr.nh_idx = rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : null_nh_idx;
  debug("queueing \n");
  tag_NQ(m, &tagintrQ);
}

void process_vrf_packet(struct rtentry *rt, struct mbuf *m) {
  if (!(rt->rt_flags & kRtfVrfReceive)) return drop(m, &tagstat.tgs_discard, "Not a vrf-receive route");
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr || nh->rnh_type != RNH_RECEIVE)
    return drop(m, &tagstat.tgs_discard, "VRF, but non-receive NH");
  if (m->m_len < 4 && (m = m_pullup(m, 4)) == nullptr) return (void)tagstat.tgs_short++;
  if (!(m->m_data[2] & 0x01)) {
    if (tag_debug) kern_log(LOG_DEBUG, "Multiple labels on lo0.%u bound packet", nh->rnh_rtb_id);
    tagstat.tgs_bad_stack++;
    m_freem(m);
    return;
  }
  m_adj(m, 4);
  int af = 0;
  if (m->m_pkthdr.len < 1 || get_l3_proto(&m, 0, 1, &af) != 0) {
    if (m == nullptr) return (void)tagstat.tgs_dropped++;
    return drop(m, &tagstat.tgs_dropped, "Error in deriving Layer-3 protocol");
  }
  if (af == 0) return drop(m, &tagstat.tgs_dropped, "Layer-3 protocol not one of IP/IPv6/CLNS");
  switch (af) {
    case kAfInet:
      if ((m = m_pullup(m, 20)) == nullptr) {
        debug("No mbuf after m_pullup");
        return (void)tagstat.tgs_short++;
      }
      break;
    case kAfIso:
      if ((m = m_pullup(m, 9)) == nullptr) {
        debug("No mbuf after m_pullup on an ISO packet");
        return (void)tagstat.tgs_short++;
      }
      break;
    case kAfInet6:
      if (ip6_exthdr_check(&m, 0, 40) != 0) {
        if (m != nullptr) m_freem(m);
        debug("Unable to get IPv6 headers into a single contiguous region of memory");
        return (void)tagstat.tgs_short++;
      }
      break;
    default: return drop(m, &tagstat.tgs_discard, "Unexpected address family in packet");
  }
  auto *rtb = static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[af], nh->rnh_rtb_id));
  if (rtb == nullptr) return drop(m, &tagstat.tgs_discard, "no route table");
  ifl_t *unit = instance_unit(rtb, af);
  if (unit == nullptr) {
    tagstat.tgs_discard++;
    m_freem(m);
    return;
  }
  m->m_pkthdr.rcvif = unit->ifl_index;
  switch (af) {
    case kAfInet: ip_recv_input(m); return;
    case kAfIso: clnp_recv_input(m); return;
    default: ip6_recv_input(m); return;
  }
}
