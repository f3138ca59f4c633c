// IPv4 input. Every link layer hands its received IPv4 packets to
// ip_recv_input, which checks the header, runs the receiving family's and
// its table's input filters, looks the packet up in its table and queues
// it under the next hop it found: mismatches to the mismatch thread,
// option packets to the option thread, next hops that forward in software
// to the forwarding thread, everything else to the network software
// interrupt. A queued packet holds a reference on its next hop until its
// consumer has called the next hop's output routine.
//
// Local delivery is itself a next hop whose output routine is ip_input:
// the loopback filter, reassembly and the protocol switch.

#include "netinet/in_rtb.h"
#include "netinet/ip_recv.h"

#include "machine/in_cksum.h"
#include "net/dfw.h"
#include "net/bpf_tap.h"
#include "net/if_local.h"
#include "net/if_pred.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_dfw.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

int option_rate = 10000;
int mismatch_rate = 10;
int ip_ttl_zero_reject = 1;
uint16_t ip_recv_all[256];

namespace {

constexpr int kIcmpTimeExceeded = 11;
constexpr int kOutForwarded = 0x1;  // next-hop output: a received packet
constexpr int kInLooped = 0x2;      // ip_input: a locally originated packet
constexpr uint8_t kRnhfSoftware = 0x01, kRnhfDead = 0x02;
constexpr uint32_t kRtfResolve = RTF_RESOLVE_MEMBERS;
constexpr uint32_t kNoFamilyUnit = 0xffffffffu;
constexpr int kTapDirection = 3;
// The first of the table's replicated values is its input filter; filter
// indexes 0xFE00-0xFEFF are reserved and never run on input.
constexpr int kTableInputFilter = 0;
constexpr uint16_t kReservedFilterLo = 0xfe00, kReservedFilterHi = 0xfeff;
constexpr int kFirstFragmentBytes = 40;

// Key layout: what the route layer reads (net/route.h) and the rest of
// the packet's fields after it.
constexpr int kKeyAttr = 1, kKeyLen = RT_LOOKUP_LEN_OFF, kKeyUnit = RT_LOOKUP_IFINDEX_OFF,
              kKeyDst = RT_LOOKUP_KEY_OFF, kKeySrc = kKeyDst + 4, kKeyProto = kKeySrc + 4,
              kKeyTransport = kKeyProto + 1, kKeyTos = kKeyTransport + 4, kKeyFrag = kKeyTos + 1,
              kKeyTcpFlags = kKeyFrag + 2;
static_assert(kKeyTcpFlags < IP_KEY_LEN);
constexpr int kTcpFlagsOff = 13;  // the 14th byte after the IP header

// Option kinds and the flags the scan gives them.
struct opt_flag {
  uint8_t kind;
  uint32_t flag;
};
constexpr opt_flag kOptFlags[] = {
    {IPOPT_LSRR, IP_OPTF_LSRR}, {IPOPT_SSRR, IP_OPTF_SSRR},         {IPOPT_RR, IP_OPTF_RR},
    {IPOPT_TS, IP_OPTF_TS},     {IPOPT_RA, IP_OPTF_RA},             {IPOPT_SECURITY, IP_OPTF_SECURITY},
    {IPOPT_SATID, IP_OPTF_SATID},
};

// A ration of packets per second, refilled at the first pass after a
// whole second has gone by; it may run below zero until then.
struct ration {
  int left;
  int64_t refilled_us;
  bool primed;
};
ration option_ration, mismatch_ration;

int64_t uptime_us() {
  struct timeval tv;
  getmicrouptime(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void refill(ration &r, int rate) {
  int64_t now = uptime_us();
  if (r.primed && now - r.refilled_us < 1000000) return;
  r.left = rate;
  r.refilled_us = now;
  r.primed = true;
}

// Takes one unit: false when the ration was used up.
bool ration_take(ration &r) { return r.left-- >= 1; }


struct rtb *table_of(const iff_t *iff) { return iff != nullptr ? rt_table_get(AF_INET_CODE, iff->iff_rtb_id) : nullptr; }
struct rtb *packet_table(const struct mbuf *m) { return in_ifl_rtb(AF_INET_CODE, m->m_pkthdr.rcvif); }

uint16_t family_input_filter(const iff_t *iff) { return iff->iff_filter.iffl_u16[IFF_FILTER_INPUT]; }

// The IPv4 family of a table's loopback unit: the family of its primary
// address when that address lies on the loopback device.
iff_t *loopback_family(const struct rtb *rtb) {
  if (rtb == nullptr || !rtb->rtb_primary_loopback || rtb->rtb_primary_ifa == nullptr) return nullptr;
  return rtb->rtb_primary_ifa->ifa_iff;
}

void drop(struct mbuf *m) { m_freem(m); }

// Adds one packet of `bytes` to the 64-bit counters of a statistics
// record, as input and as output.
void count_looped(uint8_t *stats, uint32_t bytes) {
  const struct {
    int off;
    uint64_t n;
  } adds[] = {{IFSTAT_IBYTES, bytes}, {IFSTAT_OBYTES, bytes}, {IFSTAT_IPACKETS, 1}, {IFSTAT_OPACKETS, 1}};
  for (const auto &a : adds) {
    uint64_t v;
    memcpy(&v, stats + a.off, sizeof v);
    v += a.n;
    memcpy(stats + a.off, &v, sizeof v);
  }
}

void count_nh(rnh_t *nh, const struct mbuf *m) {
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
}

bool dead(const rnh_t *nh) { return (nh->rnh_flags & kRnhfDead) != 0; }

// Appends under the queue's limits; a full queue counts the drop, frees
// the packet and lets go of the next-hop reference it held.
bool enqueue(struct ifqueue *q, struct mbuf *m, rnh_t *nh) {
  if (ifq_enqueue(q, m) == 0) return true;
  q->ifq_drops++;
  drop(m);
  rnh_unhold(nh);
  return false;
}

struct mbuf *dequeue(struct ifqueue *q) { return ifq_dequeue(q); }

// The options present, as packet flags before the shift: 0 ends the list,
// 1 pads; a length below 2 or past the end ends the scan, which leaves
// errors to option processing.
uint32_t scan_options(const uint8_t *opt, int len) {
  uint32_t flags = 0;
  for (int i = 0; i < len;) {
    uint8_t kind = opt[i];
    if (kind == IPOPT_EOL) break;
    if (kind == IPOPT_NOP) {
      i++;
      continue;
    }
    if (len - i < 2) break;
    int olen = opt[i + 1];
    if (olen < 2 || olen > len - i) break;
    for (const opt_flag &f : kOptFlags)
      if (f.kind == kind) flags |= f.flag;
    i += olen;
  }
  return flags;
}

enum class filter_outcome { go_on, consumed, dropped };

// Runs one input filter: result 0 goes on, 2 has taken the packet, 3 names
// a table by name for the packet (which must exist), anything else drops.
filter_outcome run_input_filter(uint32_t index, struct mbuf *m, const iff_t *iff, struct rtb **rtb) {
  const struct dfw_routing_instance *ri = nullptr;
  uint32_t v = IN_DFW_VERDICT(in_dfw_match(index, m, reinterpret_cast<const uint8_t *>(iff), &ri, 0));
  if (v == 0) return filter_outcome::go_on;
  if (v == 2) return filter_outcome::consumed;
  if (v == 3 && ri != nullptr) {
    size_t n = strnlen(ri->dri_name, sizeof ri->dri_name);
    struct rtb *t = n < sizeof ri->dri_name
                        ? rt_table_name_find(AF_INET_CODE, static_cast<uint32_t>(n + 1), ri->dri_name)
                        : nullptr;
    if (t != nullptr) {
      *rtb = t;
      return filter_outcome::go_on;
    }
  }
  drop(m);
  return filter_outcome::dropped;
}

// The family's filter, then the table's; false when the packet is gone.
bool input_filters(struct mbuf *m, const iff_t *iff, struct rtb **rtb) {
  if (uint16_t f = family_input_filter(iff); f != 0)
    if (run_input_filter(f, m, iff, rtb) != filter_outcome::go_on) return false;
  if (*rtb == nullptr) return true;
  uint16_t f = (*rtb)->rtb_repl[kTableInputFilter];
  if (f == 0 || (f >= kReservedFilterLo && f <= kReservedFilterHi)) return true;
  return run_input_filter(f, m, iff, rtb) == filter_outcome::go_on;
}

void fill_key(uint8_t *key, const iff_t *iff, const struct mbuf *m, int hlen, int total) {
  memset(key, 0, IP_KEY_LEN);
  const uint8_t *ip = mtod(m, const uint8_t *);
  key[kKeyAttr] = iff != nullptr ? iff->iff_filter.iffl_u8 : 0;
  memcpy(key + kKeyLen, ip + 2, 2);
  uint32_t unit = iff != nullptr ? htonl(m->m_pkthdr.rcvif) : kNoFamilyUnit;
  memcpy(key + kKeyUnit, &unit, 4);
  memcpy(key + kKeyDst, ip + 16, 4);
  memcpy(key + kKeySrc, ip + 12, 4);
  key[kKeyProto] = ip[9];
  int avail = (m->m_len < total ? m->m_len : total) - hlen;
  if (avail > 0) memcpy(key + kKeyTransport, ip + hlen, static_cast<size_t>(avail < 4 ? avail : 4));
  key[kKeyTos] = ip[1];
  memcpy(key + kKeyFrag, ip + 6, 2);
  if (m->m_len - hlen >= kTcpFlagsOff + 1) key[kKeyTcpFlags] = ip[hlen + kTcpFlagsOff];
}

// The queue of one of the IPv4 threads, which runs at once with direct
// dispatch.
void to_thread(struct ifqueue *q, struct mbuf *m, rnh_t *nh, void (*handler)(void *), void *ih) {
  if (!enqueue(q, m, nh)) return;
  if (netisr_direct)
    handler(nullptr);
  else
    swi_sched(ih, 0);
}

// A packet whose next hop and reference are settled goes to its queue.
void queue_packet(struct mbuf *m, rnh_t *nh, int hlen) {
  rnh_hold(nh);
  if (hlen > IP_HDR_MIN) {
    to_thread(&option_Q, m, nh, swi_ipopt, ipopt_ih);
    return;
  }
  const uint8_t *ip = mtod(m, const uint8_t *);
  if ((nh->rnh_flags & kRnhfSoftware) && (ip_recv_all[ip[9]] == 0 || ip[8] > 1)) {
    to_thread(&splfwd_Q, m, nh, swi_ipfwd, ipfwd_ih);
    return;
  }
  // Direct dispatch only where the network interrupt would run the
  // handler at once; its own queueing fallback knows nothing of the
  // reference the packet holds.
  if (netisr_direct && (netisrs[NETISR_IP].ni_flags & NETISR_MPSAFE)) {
    netisr_dispatch(NETISR_IP, m);
    return;
  }
  // The net interrupt, or the network daemon while IPv4 input is
  // rate-limited.
  if (enqueue(&splnet_Q, m, nh)) netisr_schedule(NETISR_IP);
}

// Mismatched packets hold no next hop.
void to_mismatch_queue(struct mbuf *m) { to_thread(&mismatch_Q, m, nullptr, swi_ipmismatch, ipmismatch_ih); }

void tap_looped(struct mbuf *m, rnh_t *nh, ifl_t *lo_ifl) {
  bpf_tap_looped(m, AF_INET_CODE, nh->rnh_index, lo_ifl, lodev, kTapDirection, "ip_local_input");
}

// The loopback filter of local delivery; false when the packet is gone.
bool loopback_filter(rnh_t *nh, struct mbuf *m) {
  if (lodev == nullptr || ifl_find(lodev, 0) == nullptr) return true;
  struct rtb *rtb;
  if (m->m_pkthdr.rcvif == null_ifl_idx && nh != nullptr) {
    // The host's own packet arrived on no unit: its next hop's table.
    rtb = rt_table_get(AF_INET_CODE, nh->rnh_rtb_id);
  } else {
    iff_t *iff = in_ifl_family(IF_AF_INET, m->m_pkthdr.rcvif);
    if (iff == nullptr) {
      drop(m);
      return false;
    }
    rtb = table_of(iff);
  }
  iff_t *lo = loopback_family(rtb);
  if (lo == nullptr && rtb != nullptr) lo = loopback_family(lr_get_default_rtb(rtb->rtb_lrid, AF_INET_CODE));
  if (lo == nullptr || family_input_filter(lo) == 0) return true;
  uint32_t v = IN_DFW_VERDICT(in_dfw_match(family_input_filter(lo), m, reinterpret_cast<const uint8_t *>(lo), nullptr, 0));
  if (v == 0) return true;
  if (v != 2) drop(m);
  return false;
}

}  // namespace

extern "C" {

void ip_recv_input(struct mbuf *m) { ip_recv_input_work(m, 0, nullptr, nullptr, nullptr); }

int ip_check_packet(struct rtb *, iff_t *iff, struct mbuf **mp, uint8_t *key, int *hlenp) {
  struct mbuf *m = *mp;
  int pktlen = m->m_pkthdr.len;
  if (pktlen <= 0) {
    ipstat.ips_tooshort++;
    drop(m);
    return 1;
  }
  if (m->m_len == 0) {
    m = *mp = m_pullup(m, pktlen < kFirstFragmentBytes ? pktlen : kFirstFragmentBytes);
    if (m == nullptr) {
      ipstat.ips_toosmall++;
      return 1;
    }
  }
  uint8_t vhl = mtod(m, const uint8_t *)[0];
  int hlen, need;
  if (vhl == 0x45) {
    if (pktlen < IP_HDR_MIN) {
      ipstat.ips_tooshort++;
      drop(m);
      return 1;
    }
    hlen = IP_HDR_MIN;
    need = pktlen < kFirstFragmentBytes ? pktlen : kFirstFragmentBytes;
  } else {
    if ((vhl >> 4) != IPVERSION) {
      ipstat.ips_badvers++;
      drop(m);
      return 1;
    }
    hlen = (vhl & 0x0f) << 2;
    if (hlen < IP_HDR_MIN) {
      ipstat.ips_badhlen++;
      drop(m);
      return 1;
    }
    if (pktlen < hlen) {
      ipstat.ips_tooshort++;
      drop(m);
      return 1;
    }
    need = pktlen < hlen + 4 ? hlen : hlen + 4;
  }
  if (m->m_len < need) {
    m = *mp = m_pullup(m, need);
    if (m == nullptr) {
      ipstat.ips_toosmall++;
      return 1;
    }
  }
  if (in_checksum(m, hlen, 0, 0) != 0) {
    ipstat.ips_badsum++;
    drop(m);
    return 1;
  }
  const uint8_t *ip = mtod(m, const uint8_t *);
  int total = ip[2] << 8 | ip[3];
  if (total < need) {
    if (total < hlen) {
      ipstat.ips_badlen++;
      drop(m);
      return 1;
    }
    need = total;
  }
  if (pktlen < total) {
    ipstat.ips_tooshort++;
    drop(m);
    return 1;
  }
  if (pktlen > total) m_adj(m, total - pktlen);
  fill_key(key, iff, m, hlen, total);
  *hlenp = hlen;
  return 0;
}

void ip_recv_input_work(struct mbuf *m, int check_only, uint8_t *key_out, rnh_t **nh_out, uint32_t *optflags_out) {
  // 1-2: the receiving family and the packet's table.
  ipstat.ips_total++;
  bool deliver_locally = m_tag_locate(m, 0, IP_TAG_DELIVER_LOCALLY, nullptr) != nullptr;
  iff_t *iff = in_ifl_family(IF_AF_INET, m->m_pkthdr.rcvif);
  if (iff == nullptr) {
    ipstat.ips_noroute++;
    drop(m);
    return;
  }
  struct rtb *rtb = table_of(iff);

  // 3-5: the header, TTL 0 and the options present.
  uint8_t key[IP_KEY_LEN];
  int hlen;
  if (ip_check_packet(rtb, iff, &m, key, &hlen) != 0) return;
  if (ip_ttl_zero_reject && mtod(m, const uint8_t *)[8] == 0) {
    (void)icmp_error(m, kIcmpTimeExceeded, 0, 0, 0, nullptr, 0);
    return;
  }
  uint32_t optflags = hlen > IP_HDR_MIN ? scan_options(mtod(m, const uint8_t *) + IP_HDR_MIN, hlen - IP_HDR_MIN) : 0;
  m->m_flags |= optflags << IP_OPTF_SHIFT;

  // 6-7: the filters, which may pick another table.
  if (!input_filters(m, iff, &rtb)) return;

  // A family bound to a table that does not exist has no route at all.
  if (rtb == nullptr) {
    ipstat.ips_noroute++;
    drop(m);
    return;
  }

  // 8-10: the route and its next hop.
  rnh_t *nh;
  if (deliver_locally) {
    nh = rt_table_perm_nh(rtb, RNH_LOCAL);
    if (ifl_find(&ifd_local, rtb->rtb_id) == nullptr || nh == nullptr) {
      drop(m);
      return;
    }
  } else {
    rtentry_t *rt = nullptr;
    nh = rtb_rt_lookup(rtb, key, &rt);
    if (nh == nullptr) {
      if (rt == nullptr) panic("no route in ip_recv_input!");
      if (check_only)
        drop(m);
      else
        to_mismatch_queue(m);
      return;
    }
    if (rt->rt_flags & kRtfResolve) nh = rt_get_final_nexthop(rt, 0, nullptr, nullptr);
    if (nh == nullptr) {
      // Nothing left to resolve to: as a route without next hop.
      if (check_only)
        drop(m);
      else
        to_mismatch_queue(m);
      return;
    }
  }
  if (dead(nh)) {
    ipstat.ips_deadnh++;
    nh = hlen > IP_HDR_MIN ? rt_table_perm_nh(rtb, RNH_DISCARD) : nullptr;
    if (nh == nullptr) {
      drop(m);
      return;
    }
  }

  // 11-13: the outputs, transit packets of the engines, the index.
  if (optflags_out != nullptr) *optflags_out = optflags;
  if (nh_out != nullptr) *nh_out = nh;
  if (key_out != nullptr) memcpy(key_out, key, IP_KEY_LEN);
  if (m_tag_locate(m, 0, IP_TAG_PFE_TRANSIT, nullptr) != nullptr && !rt_pfe_transit_host && if_nh_is_pfe(nh)) {
    ipstat.ips_pfetransit++;
    drop(m);
    return;
  }
  m->m_pkthdr.nh_idx = nh->rnh_index;
  if (check_only) {
    drop(m);
    return;
  }

  // 14-15: the queue, with the packet's reference on its next hop.
  queue_packet(m, nh, hlen);
}

void ipintr(struct mbuf *m) {
  if (m == nullptr) return;
  rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
  if (nh == nullptr) {
    drop(m);
    return;
  }
  if (dead(nh)) {
    drop(m);
  } else {
    const uint8_t *ip = mtod(m, const uint8_t *);
    if (ip[8] < 2 && ip_recv_all[ip[9]] != 0) {
      struct rtb *rtb = packet_table(m);
      rnh_t *recv = rtb != nullptr ? rt_table_perm_nh(rtb, RNH_RECEIVE) : nullptr;
      if (recv != nullptr)
        (void)ip_input(recv, m, kOutForwarded);
      else
        drop(m);
    } else {
      count_nh(nh, m);
      (void)nh->rnh_output(nh, m, kOutForwarded);
    }
  }
  rnh_unhold(nh);
}

void swi_ipopt(void *) {
  refill(option_ration, option_rate);
  while (struct mbuf *m = dequeue(&option_Q)) {
    rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
    if (!ration_take(option_ration) || nh == nullptr) {
      if (nh != nullptr) ipstat.ips_optratedrop++;
      drop(m);
      rnh_unhold(nh);
      continue;
    }
    if (dead(nh)) {
      ipstat.ips_deadnh++;
      rnh_unhold(nh);
      struct rtb *rtb = packet_table(m);
      nh = rtb != nullptr ? rt_table_perm_nh(rtb, RNH_DISCARD) : nullptr;
      if (nh == nullptr) {
        drop(m);
        continue;
      }
      m->m_pkthdr.nh_idx = nh->rnh_index;
      rnh_hold(nh);
    }
    ip_dooptions(nh, m, kOutForwarded);
    rnh_unhold(nh);
  }
}

void swi_ipmismatch(void *) {
  refill(mismatch_ration, mismatch_rate);
  while (struct mbuf *m = dequeue(&mismatch_Q)) {
    if (ration_take(mismatch_ration)) if_mismatch_notify(AF_INET_CODE, m);
    drop(m);
  }
}

void swi_ipfwd(void *) {
  while (struct mbuf *m = dequeue(&splfwd_Q)) {
    rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
    if (nh == nullptr || dead(nh)) {
      if (nh != nullptr) ipstat.ips_deadnh++;
      drop(m);
    } else {
      count_nh(nh, m);
      (void)nh->rnh_output(nh, m, kOutForwarded);
    }
    rnh_unhold(nh);
  }
}

int ip_input(rnh_t *nh, struct mbuf *m, int flags) {
  if (flags & kInLooped) return ip_local_input(m, nh);
  if (m->m_len < IP_HDR_MIN && (m = m_pullup(m, IP_HDR_MIN)) == nullptr) return 1;
  if (!loopback_filter(nh, m)) return 1;
  int hlen = ip_hdrlen(mtod(m, const struct ip *));
  if (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr) return 1;
  uint16_t off = ntohs(mtod(m, const struct ip *)->ip_off);
  if (off & (IP_MF | IP_OFFMASK)) {
    if (maxnipq == 0) {
      ipstat.ips_fragments++;
      ipstat.ips_fragdropped++;
      drop(m);
      return 0;
    }
    m = ip_reass(m, hlen);
    if (m == nullptr) return 0;
    hlen = ip_hdrlen(mtod(m, const struct ip *));
  }
  ipstat.ips_delivered++;
  inetsw[ip_protox[mtod(m, const struct ip *)->ip_p]].pr_input(m, hlen);
  return 0;
}

int ip_local_input(struct mbuf *m, rnh_t *nh) {
  uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  if (lodev != nullptr) count_looped(lodev->ifd_stats, bytes);
  iff_t *lo = loopback_family(rt_table_get(AF_INET_CODE, nh->rnh_rtb_id));
  ifl_t *lo_ifl = lo != nullptr ? lo->iff_ifl : nullptr;
  if (lo_ifl != nullptr && lo_ifl->ifl_stats != nullptr) count_looped(lo_ifl->ifl_stats, bytes);
  m->m_pkthdr.nh_idx = nh->rnh_index;
  rnh_hold(nh);
  if (!enqueue(&splnet_Q, m, nh)) return ENOBUFS;
  // Shown to the taps while it waits: nothing takes it off the queue
  // before the interrupt is scheduled.
  if (lodev != nullptr) tap_looped(m, nh, lo_ifl);
  netisr_schedule(NETISR_IP);
  return 0;
}

}  // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, option_rate, CTLFLAG_RW, &option_rate, 0,
           "Maximum number of option packets processed per second");
SYSCTL_INT(_net_inet_ip, OID_AUTO, mismatch_rate, CTLFLAG_RW, &mismatch_rate, 0,
           "Maximum number of mismatched packets processed per second");
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_ttl_zero_reject, CTLFLAG_RW, &ip_ttl_zero_reject, 0,
           "Discard incoming IP packets with TTL zero, sending an ICMP error back to the source");
SYSCTL_OPAQUE(_net_inet_ip, OID_AUTO, ip_recv_all, CTLFLAG_RD, ip_recv_all, sizeof ip_recv_all, "S,ip_recv_all",
              "Protocols whose packets with TTL 0 or 1 are delivered locally");
