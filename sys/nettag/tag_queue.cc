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

uint32_t entry_at(const struct mbuf *m, int off) {
  const uint8_t *p = m->m_data + off;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t label_of(uint32_t e) { return e >> 12; }
bool bottom(uint32_t e) { return (e & 0x100) != 0; }

void drop(struct mbuf *m, uint32_t *counter) {
  if (counter != nullptr) (*counter)++;
  tagstat.tgs_dropped++;
  m_freem(m);
}

struct mbuf *dequeue(struct ifqueue *q) {
  mtx_guard g(&q->ifq_mtx);
  struct mbuf *m = q->ifq_head;
  if (m == nullptr) return nullptr;
  q->ifq_head = m->m_nextpkt;
  if (q->ifq_head == nullptr) q->ifq_tail = nullptr;
  m->m_nextpkt = nullptr;
  q->ifq_len -= m->m_pkthdr.len;
  if (q->ifq_len < 0) printf("ifq_len? %d", q->ifq_len);
  q->ifq_npkts--;
  return m;
}

void forward(struct mbuf *m, int flags) {
  rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
  if (nh == nullptr || (nh->rnh_flags & RNHF_DETACHED)) {
    debug("dropped ");
    drop(m, nullptr);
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
  for (struct mbuf *m; (m = dequeue(q)) != nullptr;) {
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

void tag_NQ(struct mbuf *m, struct ifqueue *q) {
  debug("tag_NQ");
  if (static_cast<uint32_t>(q->ifq_len) >= q->ifq_maxlen || q->ifq_npkts >= q->ifq_maxpkts) {
    q->ifq_drops++;
    m_freem(m);
    return;
  }
  {
    mtx_guard g(&q->ifq_mtx);
    m->m_nextpkt = nullptr;
    if (q->ifq_tail != nullptr)
      q->ifq_tail->m_nextpkt = m;
    else
      q->ifq_head = m;
    q->ifq_tail = m;
    q->ifq_len += m->m_pkthdr.len;
    q->ifq_npkts++;
  }
  netisr_schedule(NETISR_TAG);
}

void tagintr(struct mbuf *) {
  (void)drain(&tagintrQ, " tagintrQ ", [](struct mbuf *m) { forward(m, kFromQueue); });
  (void)drain(&tagfragQ, " tagfragQ ", [](struct mbuf *m) { forward(m, kFromQueue | kFragment); });
  (void)drain(&tagttlQ, " tagttlQ ", tag_icmp_error);
}

void tag_recv_0(struct mbuf *m) {
  if (!bottom(entry_at(m, 0))) return drop(m, &tagstat.tgs_bad_stack);
  uint8_t ttl = m->m_data[3];
  m_adj(m, 4);
  if ((m = m_pullup(m, 20)) == nullptr) return (void)(tagstat.tgs_short++, tagstat.tgs_dropped++);
  int hlen = (m->m_data[0] & 0x0f) * 4;
  if (hlen < 20 || hlen > m->m_pkthdr.len || (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr) ||
      in_checksum(m, hlen, 0, 0) != 0) {
    debug("badsum ");
    if (m != nullptr) drop(m, &tagstat.tgs_badsum);
    return;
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
  if (!bottom(entry_at(m, 0))) return drop(m, &tagstat.tgs_bad_stack);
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
  switch (label_of(entry_at(m, 0))) {
    case 0: tag_recv_0(m); return 0;
    case 2: tag_recv_2(m); return 0;
    case kLabelRouterAlert: {
      int off = 0;
      for (;;) {
        if (m->m_pkthdr.len < off + 4 || (m->m_len < off + 4 && (m = m_pullup(m, off + 4)) == nullptr)) {
          if (m != nullptr) drop(m, &tagstat.tgs_bad_stack);
          return 0;
        }
        uint32_t e = entry_at(m, off);
        if (label_of(e) == kLabelRouterAlert && !bottom(e)) {
          off += 4;
          continue;
        }
        if (label_of(e) == kLabelRouterAlert || label_of(e) == 0 || (off > 0 && bottom(entry_at(m, off - 4)))) {
          drop(m, &tagstat.tgs_bad_stack);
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
      drop(m, nullptr);
      return 0;
  }
}
