// IPv6 receive path. Every link input hands its received IPv6 packets to
// ip6_recv_input, which checks the header, runs the receiving family's and
// its table's input filters, looks the destination up once and queues the
// packet with the index of the next hop it found and one reference on it:
// packets that start with an extension header to the option thread,
// packets whose route is bound to another unit to the mismatch thread
// (without a reference), everything else to the IPv6 network interrupt.
// The drains call the stored next hop's output routine as for a received
// packet and then let the reference go.

#include "netinet6/ip6_recv.h"

#include "net/if_pred.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_dfw.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/ip6_var.h"
#include "sys/endian.h"
#include "sys/interrupt.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern void *ip6opt_ih, *ip6mismatch_ih;

int ip6_max_intr_pkts = 500;
int ipv6_option_rate = 10000;
int ipv6_mismatch_rate = 10;
int ip6_hlim_zero_reject = 1;

namespace {

constexpr int kIcmp6TimeExceeded = 3;
constexpr int kOutReceived = 1;
constexpr int kNxtIcmp6 = 58;
constexpr int kContiguous = 60;  // bytes made contiguous when the first buffer is short

// A ration of packets per second, refilled at the start of a run once a
// whole second has gone by since the last refill.
struct ration {
  int left;
  time_t refilled;
  bool primed;
};
ration option_ration, mismatch_ration;

void refill(ration &r, int rate) {
  struct timeval tv;
  getmicrouptime(&tv);
  if (r.primed && tv.tv_sec - r.refilled < 1) return;
  r.refilled = tv.tv_sec;
  r.left = rate;
  r.primed = true;
}

bool take(ration &r) { return r.left-- > 0; }

bool detached(const rnh_t *nh) { return (nh->rnh_flags & RNHF_DETACHED) != 0; }

bool is_exthdr(int nxt) { return nxt == 0 || nxt == 43 || nxt == 44 || nxt == 50 || nxt == 51 || nxt == 60; }

struct rtb *table_of(const iff_t *iff) { return iff != nullptr ? rt_table_get(AF_INET6_CODE, iff->iff_rtb_id) : nullptr; }

enum class verdict { go_on, consumed };

// One input filter: 0 goes on, 2 took the packet, 3 goes on when it names
// an existing routing instance, everything else drops.
verdict run_filter(uint16_t filter, struct mbuf *m, iff_t *iff) {
  uint8_t record[8] = {};
  int r = in6_dfw_match(filter, m, iff, record, 0);
  if (r == 0) return verdict::go_on;
  if (r == 2) return verdict::consumed;
  if (r == 3 && record[0] == 1) {
    char name[sizeof record] = {};
    memcpy(name, record + 1, sizeof record - 1);
    size_t n = strlen(name);
    if (n > 0 && rt_table_name_find(AF_INET6_CODE, static_cast<uint32_t>(n + 1), name) != nullptr)
      return verdict::go_on;
  }
  m_freem(m);
  return verdict::consumed;
}

// Address checks of step 8; false when the packet was dropped.
bool addresses_ok(struct mbuf *m, iff_t *iff) {
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  const uint8_t *src = ip6 + 8, *dst = ip6 + 24;
  auto unspec = [](const uint8_t *a) {
    for (int i = 0; i < 16; i++)
      if (a[i] != 0) return false;
    return true;
  };
  auto loopback = [](const uint8_t *a) {
    for (int i = 0; i < 15; i++)
      if (a[i] != 0) return false;
    return a[15] == 1;
  };
  auto v4mapped = [](const uint8_t *a) {
    for (int i = 0; i < 10; i++)
      if (a[i] != 0) return false;
    return a[10] == 0xff && a[11] == 0xff;
  };
  if ((src[0] == 0xff && ip6[6] != kNxtIcmp6) || unspec(dst) || loopback(src) || loopback(dst) || v4mapped(src) ||
      v4mapped(dst)) {
    ip6stat.ip6s_badscope++;
    m_freem(m);
    return false;
  }
  if (dst[0] == 0xfe && (dst[1] & 0xc0) == 0x80 && !in6_addr_scope_check(dst, iff)) {
    ip6stat.ip6s_noroute++;
    m_freem(m);
    return false;
  }
  return true;
}

// The queue the packet waits on by its first next header.
struct ifqueue *queue_for(const struct mbuf *m) {
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  return (ip6[0] >> 4) == 6 && is_exthdr(ip6[6]) ? &ip6_optionsQ : &ip6intr_Q;
}

}  // namespace

extern "C" {

void ip6_nh_ref(rnh_t *nh) {
  if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_firstref(nh);
  nh->rnh_refcnt++;
}

void ip6_nh_unref(rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_refcnt != 0) nh->rnh_refcnt--;
  if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
}

bool ip6_input_enqueue(struct ifqueue *q, struct mbuf *m) {
  if (ifq_enqueue(q, m) != 0) return false;
  if (q == &ip6_optionsQ || q == &ip6mismatch_Q) {
    void (*drain)(void *) = q == &ip6_optionsQ ? swi_ip6opt : swi_ip6mismatch;
    if (netisr_direct)
      drain(nullptr);
    else
      swi_sched(q == &ip6_optionsQ ? ip6opt_ih : ip6mismatch_ih, 0);
    return true;
  }
  // The drain takes the packet from the queue itself: direct dispatch only
  // where the handler runs at once.
  if (netisr_direct && (netisrs[NETISR_IPV6].ni_flags & NETISR_MPSAFE))
    ip6intr(nullptr);
  else
    netisr_schedule(NETISR_IPV6);
  return true;
}

int ip6_choose_nh(struct mbuf *m, iff_t *iff, rnh_t **nhp) {
  struct rtb *rtb = table_of(iff);
  rnh_t *nh;
  if (m_tag_locate(m, 0, IP6_TAG_DELIVER_LOCALLY, nullptr) != nullptr) {
    // A packet for the router itself from the engines: the table's local
    // next hop. A family whose table is gone has no route at all.
    nh = rtb != nullptr ? rt_table_perm_nh(rtb, RNH_LOCAL) : nullptr;
    if (nh == nullptr) {
      ip6stat.ip6s_noroute++;
      m_freem(m);
      return -1;
    }
  } else {
    // The filters' key serves the route layer too: it reads the length,
    // the unit and the addresses at their fixed offsets (net/route.h).
    uint8_t key[IN6_DFW_BASELEN];
    in6_dfw_base_key(m, iff, 0, key);
    rtentry_t *rt = nullptr;
    nh = rt_lookup(iff, key, &rt);
    if (nh == nullptr) {
      if (rt == nullptr) {
        ip6stat.ip6s_noroute++;
        m_freem(m);
      } else if (!ip6_input_enqueue(&ip6mismatch_Q, m)) {
        ip6mismatch_Q.ifq_drops++;
        m_freem(m);
      }
      return -1;
    }
  }
  if (detached(nh)) {
    ip6stat.ip6s_deadnh++;
    m_freem(m);
    return -1;
  }
  *nhp = nh;
  return 0;
}

void ip6_recv_input(struct mbuf *m) {
  ip6stat.ip6s_total++;
  iff_t *iff = in_ifl_family(IF_AF_INET6, m->m_pkthdr.rcvif);
  if (iff == nullptr) {
    ip6stat.ip6s_noroute++;
    m_freem(m);
    return;
  }
  // An empty packet has no header to pull up or read.
  if (m->m_pkthdr.len <= 0) {
    ip6stat.ip6s_tooshort++;
    m_freem(m);
    return;
  }
  if (m->m_len < kContiguous) {
    int want = m->m_pkthdr.len < kContiguous ? m->m_pkthdr.len : kContiguous;
    if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
      ip6stat.ip6s_toosmall++;
      return;
    }
  }
  uint8_t *ip6 = mtod(m, uint8_t *);
  if ((ip6[0] >> 4) != 6) {
    ip6stat.ip6s_badvers++;
    m_freem(m);
    return;
  }
  // Shorter than its own header: nothing below may read it.
  if (m->m_pkthdr.len < IP6_HDR_LEN) {
    ip6stat.ip6s_tooshort++;
    m_freem(m);
    return;
  }
  uint32_t plen = static_cast<uint32_t>(ip6[4]) << 8 | ip6[5];
  uint32_t total = static_cast<uint32_t>(m->m_pkthdr.len);
  if (total - IP6_HDR_LEN < plen) {
    ip6stat.ip6s_tooshort++;
    m_freem(m);
    return;
  }
  if (plen + IP6_HDR_LEN < total) {
    int want = static_cast<int>(plen + IP6_HDR_LEN);
    if (m->m_next == nullptr && m->m_len == m->m_pkthdr.len) {
      m->m_len = want;
      m->m_pkthdr.len = want;
    } else {
      m_adj(m, want - m->m_pkthdr.len);
    }
  }
  if (ip6_hlim_zero_reject && ip6[7] == 0) {
    icmp6_error(m, kIcmp6TimeExceeded, 0, 0);
    return;
  }
  ip6stat.ip6s_nxthist[ip6[6]]++;
  if (!addresses_ok(m, iff)) return;

  if (uint16_t f = iff->iff_filter.iffl_u16[IFF_FILTER_INPUT]; f != 0)
    if (run_filter(f, m, iff) == verdict::consumed) return;
  struct rtb *rtb = table_of(iff);
  if (rtb != nullptr && rtb->rtb_repl[0] != 0)
    if (run_filter(rtb->rtb_repl[0], m, iff) == verdict::consumed) return;

  rnh_t *nh;
  if (ip6_choose_nh(m, iff, &nh) != 0) return;
  m->m_pkthdr.nh_idx = nh->rnh_index;
  struct ifqueue *q = queue_for(m);
  // The reference comes before the packet is visible to a drain, which
  // may run at once.
  ip6_nh_ref(nh);
  if (!ip6_input_enqueue(q, m)) {
    q->ifq_drops++;
    m_freem(m);
    ip6_nh_unref(nh);
  }
}

void ip6intr(struct mbuf *) {
  for (int count = 0;;) {
    struct mbuf *m = ifq_dequeue(&ip6intr_Q);
    if (m == nullptr) return;
    rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
    if (nh == nullptr || detached(nh)) {
      ip6stat.ip6s_deadnh++;
      m_freem(m);
    } else {
      nh->rnh_opackets++;
      nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
      (void)nh->rnh_output(nh, m, kOutReceived);
    }
    ip6_nh_unref(nh);
    if (++count > ip6_max_intr_pkts) break;
  }
  netisr_rate_exceeded(NETISR_IPV6);
}

void swi_ip6opt(void *) {
  refill(option_ration, ipv6_option_rate);
  while (struct mbuf *m = ifq_dequeue(&ip6_optionsQ)) {
    rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
    if (nh == nullptr || detached(nh)) {
      ip6stat.ip6s_deadnh++;
      m_freem(m);
    } else if (take(option_ration)) {
      ip6_dooptions(nh, m, kOutReceived);
    } else {
      ip6stat.ip6s_optratedrop++;
      m_freem(m);
    }
    ip6_nh_unref(nh);
  }
}

void swi_ip6mismatch(void *) {
  refill(mismatch_ration, ipv6_mismatch_rate);
  while (struct mbuf *m = ifq_dequeue(&ip6mismatch_Q)) {
    if (take(mismatch_ration)) if_mismatch_notify(AF_INET6_CODE, m);
    m_freem(m);
  }
}

}  // extern "C"

SYSCTL_NODE(_net, OID_AUTO, inet6, CTLFLAG_RW, nullptr, "Internet6 Family");
SYSCTL_NODE(_net_inet6, OID_AUTO, ip6, CTLFLAG_RW, nullptr, "IP6");
SYSCTL_STRUCT(_net_inet6_ip6, OID_AUTO, stats, CTLFLAG_RD, &ip6stat, ip6stat, "IPv6 statistics");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, ip6_hlim_zero_reject, CTLFLAG_RW, &ip6_hlim_zero_reject, 0,
           "Discard incoming IPv6 packets with Hop Limit zero, sending an ICMPv6 error back to the source");
