// The label family's packet queues and software interrupt 9: looked-up
// packets wait on tagintrQ with their next-hop index, fragments made on
// output on tagfragQ and packets whose label TTL expired on tagttlQ; one
// run of tagintr drains each in turn within its share of packets. Also the
// output of every label table's receive next hop, which takes explicit
// null and router-alert labels.

#include "nettag/tag_var.h"

#include "machine/in_cksum.h"
#include "net/netisr.h"
#include "net/nh_index.h"
#include "netinet/ip_recv.h"
#include "netinet6/ip6_recv.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kFromQueue = 0x1;
constexpr int kFragment = 0x8;
constexpr uint32_t kLabelRouterAlert = 1;

void debug(const char *s) {
  if (tag_debug) kern_log(LOG_DEBUG, "%s", s);
}

void forward(struct mbuf *m, int flags) {
  rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
  if (nh == nullptr || (nh->rnh_flags & RNHF_DETACHED)) {
    debug("dropped ");
    tag_drop(m, nullptr);
    return;
  }
  debug("calling output ");
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  (void)nh->rnh_output(nh, m, flags);
}

// One phase of tagintr: false when its share ran out.
bool drain(struct ifqueue *q, const char *name, void (*step)(struct mbuf *)) {
  int count = 0;
  for (struct mbuf *m; (m = ifq_dequeue(q)) != nullptr;) {
    debug(name);
    step(m);
    if (++count > tag_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_TAG);
      return false;
    }
  }
  return true;
}

}  // namespace

void tag_drop(struct mbuf *m, uint32_t *counter) {
  if (counter != nullptr) (*counter)++;
  tagstat.tgs_dropped++;
  m_freem(m);
}

void tag_NQ(struct mbuf *m, struct ifqueue *q) {
  debug("tag_NQ");
  if (ifq_full(q)) {
    q->ifq_drops++;
    m_freem(m);
    return;
  }
  if (ifq_enqueue(q, m) != 0) {  // filled up meanwhile
    q->ifq_drops++;
    m_freem(m);
    return;
  }
  netisr_schedule(NETISR_TAG);
}

void tagintr(struct mbuf *) {
  (void)drain(&tagintrQ, " tagintrQ ", [](struct mbuf *m) { forward(m, kFromQueue); });
  (void)drain(&tagfragQ, " tagfragQ ", [](struct mbuf *m) { forward(m, kFromQueue | kFragment); });
  (void)drain(&tagttlQ, " tagttlQ ", tag_icmp_error);
}

void tag_recv_0(struct mbuf *m) {
  if (!tag_entry_bottom(tag_entry_at(m, 0))) return tag_drop(m, &tagstat.tgs_bad_stack);
  uint8_t ttl = m->m_data[3];
  m_adj(m, 4);
  if ((m = m_pullup(m, 20)) == nullptr) return (void)(tagstat.tgs_short++, tagstat.tgs_dropped++);
  int hlen = (m->m_data[0] & 0x0f) * 4;
  if (hlen > 20 && hlen <= m->m_pkthdr.len && m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr)
    return (void)(tagstat.tgs_short++, tagstat.tgs_dropped++);
  if (hlen < 20 || hlen > m->m_pkthdr.len || in_checksum(m, hlen, 0, 0) != 0) {
    debug("badsum ");
    return tag_drop(m, &tagstat.tgs_badsum);
  }
  tagstat.tgs_pop0++;
  m->m_data[8] = ttl;
  m->m_data[10] = m->m_data[11] = 0;
  u_short sum = in_checksum(m, hlen, 0, 0);
  __builtin_memcpy(m->m_data + 10, &sum, 2);
  debug("sent to IP ");
  ip_recv_input(m);
}

void tag_recv_2(struct mbuf *m) {
  if (!tag_entry_bottom(tag_entry_at(m, 0))) return tag_drop(m, &tagstat.tgs_bad_stack);
  m_adj(m, 4);
  tagstat.tgs_pop2++;
  debug("sent to IPv6 ");
  ip6_recv_input(m);
}

int tag_recv_output(rnh_t *, struct mbuf *m, int flags) {
  debug("tag_recv_output");
  if (!(flags & kFromQueue)) {
    m_freem(m);
    return EADDRNOTAVAIL;
  }
  if (m->m_len < 4 && (m = m_pullup(m, 4)) == nullptr) return (void)tagstat.tgs_short++, 0;
  switch (tag_entry_label(tag_entry_at(m, 0))) {
    case 0: tag_recv_0(m); return 0;
    case 2: tag_recv_2(m); return 0;
    case kLabelRouterAlert: {
      int off = 0;
      for (;;) {
        if (m->m_pkthdr.len < off + 4 || (m->m_len < off + 4 && (m = m_pullup(m, off + 4)) == nullptr)) {
          if (m != nullptr) tag_drop(m, &tagstat.tgs_bad_stack);
          return 0;
        }
        uint32_t e = tag_entry_at(m, off);
        if (tag_entry_label(e) == kLabelRouterAlert && !tag_entry_bottom(e)) {
          off += 4;
          continue;
        }
        // A bottom router alert leaves no label to look up; no explicit
        // null may stand under one.
        if (tag_entry_label(e) == kLabelRouterAlert || tag_entry_label(e) == 0) {
          tag_drop(m, &tagstat.tgs_bad_stack);
          return 0;
        }
        tagstat.tgs_router_alert++;
        uint8_t key[8];
        tag_encodekey_fromtag(key, m->m_pkthdr.rcvif, m->m_data + off);
        tag_rtlookup(key, m);
        return 0;
      }
    }
    default:
      debug("why am I here?");
      tag_drop(m, nullptr);
      return 0;
  }
}
