// IPv6 local delivery and the extension-header chain. Packets that start
// with an extension header pass ip6_dooptions on the option thread: the
// hop-by-hop options (router alert, jumbo payload) always, and every
// further header for packets to the router, whose next hops then change
// after a routing header. Packets for the router reach ip6_input, the
// output routine of the local and receive next hops, which skips the
// headers handled already and calls the upper layer through the protocol
// switch. Packets the router sends itself are looped back onto the input
// queues by ip6_local_input.

#include "net/bpf_tap.h"
#include "net/if_local.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_red.h"
#include "net/rt_request.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int ip6_hdrnestlimit = 50;
uint16_t ip6_recv_hopopts[256];

namespace {

constexpr int kIcmp6ParamProb = 4;
constexpr int kParamHeader = 0, kParamNextHeader = 1, kParamOption = 2;
constexpr uint32_t kClearOnInput = 0x1000 | 0x8000;
constexpr int kSentByRouter = 2;
constexpr int kOptPad1 = 0, kOptPadN = 1, kOptRtAlert = 5, kOptJumbo = 0xc2;
constexpr uint32_t kNoAlert = 0xffffffffu;
constexpr int kTapDirection = 3;
constexpr uint32_t kTapFamily = 6;

bool is_exthdr(int nxt) { return nxt == 0 || nxt == 43 || nxt == 44 || nxt == 50 || nxt == 51 || nxt == 60; }

// The length of the extension header at off of type nxt, whose first two
// bytes are b.
int exthdr_len(int nxt, const uint8_t *b) {
  if (nxt == 44) return 8;
  if (nxt == 51) return (b[1] + 2) * 4;
  return (b[1] + 1) * 8;
}

bool multicast_dst(const struct mbuf *m) { return mtod(m, const uint8_t *)[24] == 0xff; }

struct rtb *family_table(const iff_t *iff) { return iff != nullptr ? rt_table_get(AF_INET6_CODE, iff->iff_rtb_id) : nullptr; }

// The IPv6 family of a table's unit on the local device.
iff_t *table_local_family(struct rtb *rtb) { return rtb != nullptr ? rt_table_local_iff(rtb, AF_INET6_CODE) : nullptr; }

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

// The loopback family's input filter of local delivery; false when the
// packet is gone.
bool loopback_filter(struct mbuf *m) {
  if (lodev == nullptr || ifl_find(lodev, 0) == nullptr) return true;
  iff_t *iff = in_ifl_family(IF_AF_INET6, m->m_pkthdr.rcvif);
  if (iff == nullptr) {
    m_freem(m);
    return false;
  }
  struct rtb *rtb = family_table(iff);
  iff_t *lo = table_local_family(rtb);
  if (lo == nullptr && rtb != nullptr) lo = table_local_family(lr_get_default_rtb(rtb->rtb_lrid, AF_INET6_CODE));
  uint16_t f = lo != nullptr ? lo->iff_filter.iffl_u16[IFF_FILTER_INPUT] : 0;
  if (f == 0) return true;
  int r = in6_dfw_match(f, m, iff, nullptr, 0);
  if (r == 0) return true;
  if (r != 2) m_freem(m);
  return false;
}

// A parameter problem about the packet, counted as bad options unless
// told otherwise: a known option of the wrong length is answered uncounted.
int param_problem(struct mbuf *m, int code, uint32_t pointer, bool counted = true) {
  if (counted) ip6stat.ip6s_badoptions++;
  icmp6_error(m, kIcmp6ParamProb, code, pointer);
  return -1;
}

bool nh_is_for_router(const rnh_t *nh) {
  switch (nh->rnh_type) {
    case RNH_LOCAL:
    case RNH_RECEIVE:
    case RNH_MULTIRT:
    case RNH_MCAST_LINK:
    case RNH_MGROUP:
      return true;
    case RNH_INDIRECT: {
      const rnh_t *t = rnhindr_target(const_cast<rnh_t *>(nh));
      return t != nullptr && t->rnh_type == RNH_MULTIRT;
    }
    default:
      return false;
  }
}

void tap_looped(struct mbuf *m, rnh_t *nh, ifl_t *unit) {
  bpf_tap_looped(m, kTapFamily, nh->rnh_index, unit, lodev, kTapDirection, "ip6_local_input");
}

}  // namespace

extern "C" {

int ip6_exthdr_check(struct mbuf **mp, int off, int len) {
  struct mbuf *m = *mp;
  if (m->m_next != nullptr) {
    if ((m->m_flags & IP6_M_LOOPED) && m->m_len < off + len) {
      m = *mp = m_pullup(m, off + len);
      if (m == nullptr) {
        ip6stat.ip6s_exthdrtoolong++;
        return -1;
      }
    }
    if (m->m_len < off + len) {
      ip6stat.ip6s_exthdrtoolong++;
      m_freem(m);
      *mp = nullptr;
      return -1;
    }
    return 0;
  }
  if (m->m_len < off + len) {
    ip6stat.ip6s_tooshort++;
    m_freem(m);
    *mp = nullptr;
    return -1;
  }
  return 0;
}

int ip6_unknown_opt(const uint8_t *opt, struct mbuf *m, int off) {
  switch (opt[0] & 0xc0) {
    case 0x00:
      return opt[1];
    case 0x40:
      m_freem(m);
      return -1;
    case 0x80:
      return param_problem(m, kParamOption, static_cast<uint32_t>(off));
    default:
      if (multicast_dst(m) || (m->m_flags & IP6_M_MCAST)) {
        m_freem(m);
        return -1;
      }
      return param_problem(m, kParamOption, static_cast<uint32_t>(off));
  }
}

int ip6_process_hopopts(struct mbuf **mp, int optoff, int optlen, uint32_t *rtalertp, uint32_t *plenp) {
  struct mbuf *m = *mp;
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  auto truncated = [&]() {
    ip6stat.ip6s_toosmall++;
    m_freem(m);
    *mp = nullptr;
    return -1;
  };
  for (int i = 0; i < optlen;) {
    int at = optoff + i;
    const uint8_t *opt = ip6 + at;
    int left = optlen - i;
    if (opt[0] == kOptPad1) {
      i++;
      continue;
    }
    if (left < 2) return truncated();
    switch (opt[0]) {
      case kOptPadN:
        break;
      case kOptRtAlert:
        if (left < 4) return truncated();
        if (opt[1] != 2) {
          *mp = nullptr;
          return param_problem(m, kParamHeader, static_cast<uint32_t>(at + 1), false);
        }
        *rtalertp = static_cast<uint32_t>(opt[2]) << 8 | opt[3];
        break;
      case kOptJumbo: {
        if (left < 6) return truncated();
        *mp = nullptr;
        if (opt[1] != 4) return param_problem(m, kParamHeader, static_cast<uint32_t>(at + 1), false);
        if (ip6[4] != 0 || ip6[5] != 0) return param_problem(m, kParamHeader, static_cast<uint32_t>(at));
        if (*plenp != 0) return param_problem(m, kParamHeader, static_cast<uint32_t>(at + 2));
        uint32_t v = static_cast<uint32_t>(opt[2]) << 24 | static_cast<uint32_t>(opt[3]) << 16 |
                     static_cast<uint32_t>(opt[4]) << 8 | opt[5];
        if (v <= 0xffff) return param_problem(m, kParamHeader, static_cast<uint32_t>(at + 2));
        *mp = m;
        *plenp = v;
        break;
      }
      default:
        if (ip6_unknown_opt(opt, m, at) < 0) {
          *mp = nullptr;
          return -1;
        }
        break;
    }
    if (opt[1] + 2 > left) return truncated();
    i += opt[1] + 2;
  }
  return 0;
}

int ip6_hopopts_input(uint32_t *plenp, uint32_t *rtalertp, struct mbuf **mp, int *offp) {
  int off = *offp;
  if (ip6_exthdr_check(mp, off, 2) != 0) return -1;
  int hlen = (mtod(*mp, const uint8_t *)[off + 1] + 1) * 8;
  if (ip6_exthdr_check(mp, off, hlen) != 0) return -1;
  if (ip6_process_hopopts(mp, off + 2, hlen - 2, rtalertp, plenp) != 0) return -1;
  *offp = off + hlen;
  return 0;
}

int adjust_pkt_for_hdrs(struct mbuf *m, int *offp, int *lastoffp, int *nxtp, int *lastextp) {
  int off = *offp, nxt = *nxtp, skipped = 0, last = IP6_HDR_PREV;
  if (m->m_pkthdr.len < off) return -1;
  while (is_exthdr(nxt)) {
    uint8_t b[2];
    if (off + 2 > m->m_pkthdr.len) return -1;
    m_copydata(m, off, 2, b);
    if (lastoffp != nullptr) *lastoffp = off;
    off += exthdr_len(nxt, b);
    last = nxt;
    nxt = b[0];
    skipped++;
  }
  *offp = off;
  if (skipped > 0) {
    *nxtp = nxt;
    if (lastextp != nullptr) *lastextp = last;
  }
  return skipped;
}

int process_ipv6_headers(rnh_t **nhp, struct mbuf **mp, int nxt, int *offp, int mode, int prev, int prevoff) {
  int count = 0;
  rnh_t *const entry = *nhp;
  for (;;) {
    struct mbuf *m = *mp;
    if (nxt == IP6_PROTO_DONE) return count;
    if (nxt == 59) {
      if (prev == IP6_HDR_PREV && mode == 0) {
        m_freem(m);
        *mp = nullptr;
      }
      return count;
    }
    if (mode == 1 && !is_exthdr(nxt)) return count;
    count++;
    if (ip6_hdrnestlimit != 0 && count > ip6_hdrnestlimit) {
      ip6stat.ip6s_toomanyhdr++;
      m_freem(m);
      *mp = nullptr;
      return -1;
    }
    if (m->m_pkthdr.len < *offp) {
      ip6stat.ip6s_tooshort++;
      m_freem(m);
      *mp = nullptr;
      return -1;
    }
    if (!nh_is_for_router(*nhp) && nxt != 0) return count;
    ip6_input_fn *input = ip6_row_input[ip6_protox[nxt]];
    if (input == nullptr || (nxt == 0 && prev != IP6_HDR_PREV)) {
      *mp = nullptr;
      param_problem(m, kParamNextHeader, static_cast<uint32_t>(prev == IP6_HDR_PREV ? prevoff + 6 : prevoff));
      return -1;
    }
    prev = nxt;
    prevoff = *offp;
    int r = input(mp, offp, nxt);
    if (r == IP6_PROTO_FAILED || r == IP6_PROTO_HELD || *mp == nullptr) {
      *mp = nullptr;
      return -1;
    }
    if (prev == 43) {
      // A routing header may have given the packet a new destination.
      m = *mp;
      iff_t *iff = in_ifl_family(IF_AF_INET6, m->m_pkthdr.rcvif);
      if (iff == nullptr) {
        ip6stat.ip6s_noroute++;
        m_freem(m);
        *mp = nullptr;
        return -1;
      }
      rnh_t *nh;
      if (ip6_choose_nh(m, iff, &nh) != 0) {
        *mp = nullptr;
        return -1;
      }
      m->m_pkthdr.nh_idx = nh->rnh_index;
      if (nh != *nhp) {
        // Only one replacement is held at a time: the caller releases the
        // last one, and the one it passed in keeps the input's reference.
        if (*nhp != entry) ip6_nh_unref(*nhp);
        if (nh != entry) ip6_nh_ref(nh);
        *nhp = nh;
      }
    }
    nxt = r;
  }
}

void ip6_dooptions(rnh_t *nh, struct mbuf *m, int flags) {
  if (ip6_exthdr_check(&m, 0, IP6_HDR_LEN) != 0) return;
  uint32_t rtalert = kNoAlert;
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  uint32_t plen = static_cast<uint32_t>(ip6[4]) << 8 | ip6[5];
  int off = IP6_HDR_LEN, nxt = ip6[6];
  if (nxt == 0) {
    uint32_t jumbo = 0;
    if (ip6_hopopts_input(&jumbo, &rtalert, &m, &off) != 0) return;
    if (plen == 0 && jumbo == 0) {
      param_problem(m, kParamHeader, 4);
      return;
    }
    nxt = mtod(m, const uint8_t *)[IP6_HDR_LEN];
  }
  rnh_t *held = nh;
  int r = process_ipv6_headers(&nh, &m, nxt, &off, 1, mtod(m, const uint8_t *)[6], IP6_HDR_LEN);
  // A next hop taken after a routing header holds a reference of its own.
  auto release_new = [&]() {
    if (nh != held) ip6_nh_unref(nh);
  };
  if (r < 0 || m == nullptr) {
    release_new();
    return;
  }
  int upper = mtod(m, const uint8_t *)[6];
  int uoff = IP6_HDR_LEN;
  int skipped = adjust_pkt_for_hdrs(m, &uoff, nullptr, &upper, nullptr);
  if (skipped < 0) {
    m_freem(m);
    release_new();
    return;
  }
  local_traffic_output_features(m, nh);
  if (rtalert != kNoAlert && skipped > 0 && ip6_recv_hopopts[upper] != 0) {
    iff_t *iff = in_ifl_family(IF_AF_INET6, m->m_pkthdr.rcvif);
    struct rtb *rtb = family_table(iff);
    rnh_t *recv = rtb != nullptr ? rt_table_perm_nh(rtb, RNH_RECEIVE) : nullptr;
    if (recv != nullptr) {
      m->m_pkthdr.nh_idx = recv->rnh_index;
      (void)ip6_input(recv, m, flags);
      release_new();
      return;
    }
  }
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  (void)nh->rnh_output(nh, m, flags);
  release_new();
}

int ip6_input(rnh_t *nh, struct mbuf *m, int flags) {
  m->m_flags &= ~kClearOnInput;
  if (nh != nullptr && nh->rnh_ifa != nullptr &&
      (reinterpret_cast<const struct in6_ifaddr *>(nh->rnh_ifa)->ia6_state & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED))) {
    m_freem(m);
    return EADDRNOTAVAIL;
  }
  if (flags & kSentByRouter) {
    ip6stat.ip6s_total++;
    return ip6_local_input(m, nh);
  }
  if (!loopback_filter(m)) return 1;
  if (ip6_exthdr_check(&m, 0, IP6_HDR_LEN) != 0) return 0;
  int off = IP6_HDR_LEN, nxt = mtod(m, const uint8_t *)[6], lastext = IP6_HDR_PREV, lastoff = 0;
  if (adjust_pkt_for_hdrs(m, &off, &lastoff, &nxt, &lastext) < 0) {
    m_freem(m);
    return EMSGSIZE;
  }
  rnh_t *held = nh;
  int r = process_ipv6_headers(&nh, &m, nxt, &off, 0, lastext, lastoff);
  if (nh != held) ip6_nh_unref(nh);
  if (r == 0) {
    ip6stat.ip6s_notaken++;
    if (m != nullptr) m_freem(m);
  } else {
    ip6stat.ip6s_delivered++;
  }
  return 0;
}

int ip6_local_input(struct mbuf *m, rnh_t *nh) {
  uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  if (lodev != nullptr) count_looped(lodev->ifd_stats, bytes);
  iff_t *lo = table_local_family(rt_table_get(AF_INET6_CODE, nh->rnh_rtb_id));
  ifl_t *unit = lo != nullptr ? lo->iff_ifl : nullptr;
  if (unit != nullptr && unit->ifl_stats != nullptr) count_looped(unit->ifl_stats, bytes);
  m->m_pkthdr.nh_idx = nh->rnh_index;
  m->m_flags |= IP6_M_LOOPED;
  ip6_nh_ref(nh);
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  struct ifqueue *q = m->m_len > 6 && is_exthdr(ip6[6]) ? &ip6_optionsQ : &ip6intr_Q;
  // Shown to the taps before it is queued: a direct drain may take it at once.
  tap_looped(m, nh, unit);
  if (!ip6_input_enqueue(q, m)) {
    q->ifq_drops++;
    m_freem(m);
    ip6_nh_unref(nh);
    return ENOBUFS;
  }
  return 0;
}

uint8_t *ip6_get_prevhdr(struct mbuf *m, int off) {
  uint8_t *ip6 = mtod(m, uint8_t *);
  if (off == IP6_HDR_LEN) return ip6 + 6;
  if (off < IP6_HDR_LEN) return nullptr;
  int nxt = ip6[6], at = IP6_HDR_LEN;
  uint8_t *last = nullptr;
  while (at < off && at + 2 <= m->m_len) {
    last = ip6 + at;
    int len = exthdr_len(nxt, last);
    nxt = last[0];
    at += len;
  }
  return last;
}

int ip6_nexthdr(struct mbuf *m, int off, int proto, int *nxtp) {
  if (m == nullptr) panic("ip6_nexthdr: m == NULL");
  if (!(m->m_flags & M_PKTHDR) || m->m_pkthdr.len < off) return -1;
  uint8_t b[8];
  switch (proto) {
    case IP6_HDR_PREV:
      if (m->m_pkthdr.len < off + IP6_HDR_LEN) return -1;
      m_copydata(m, off + 6, 1, b);
      if (nxtp != nullptr) *nxtp = b[0];
      return off + IP6_HDR_LEN;
    case 44:
      if (m->m_pkthdr.len < off + 8) return -1;
      m_copydata(m, off, 8, b);
      if (((b[2] << 8 | b[3]) & 0xfff8) != 0) return -1;
      if (nxtp != nullptr) *nxtp = b[0];
      return off + 8;
    case 51:
      if (m->m_pkthdr.len < off + 2) return -1;
      m_copydata(m, off, 2, b);
      if (nxtp != nullptr) *nxtp = b[0];
      return off + (b[1] + 2) * 4;
    case 0:
    case 43:
    case 60:
      if (m->m_pkthdr.len < off + 2) return -1;
      m_copydata(m, off, 2, b);
      if (nxtp != nullptr) *nxtp = b[0];
      return off + (b[1] + 1) * 8;
    default:
      return -1;
  }
}

int ip6_lasthdr(struct mbuf *m, int off, int proto, int *nxtp) {
  int nxt = proto;
  for (;;) {
    int next = ip6_nexthdr(m, off, proto, &nxt);
    if (next < 0) return off;
    if (next < off) return -1;
    if (next == off) return off;
    off = next;
    proto = nxt;
    if (nxtp != nullptr) *nxtp = nxt;
  }
}

void *ip6_findaux(struct mbuf *m) {
  struct m_tag *t = m_tag_locate(m, 0, IP6_TAG_AUX, nullptr);
  return t != nullptr ? static_cast<void *>(t + 1) : nullptr;
}

void *ip6_addaux(struct mbuf *m) {
  if (void *a = ip6_findaux(m)) return a;
  struct m_tag *t = m_tag_alloc(0, IP6_TAG_AUX, IP6_AUX_LEN, M_NOWAIT);
  if (t == nullptr) return nullptr;
  memset(t + 1, 0, IP6_AUX_LEN);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return t + 1;
}

void ip6_delaux(struct mbuf *m) {
  if (struct m_tag *t = m_tag_locate(m, 0, IP6_TAG_AUX, nullptr)) m_tag_delete(m, t);
}

}  // extern "C"

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, hdrnestlimit, CTLFLAG_RW, &ip6_hdrnestlimit, 0,
           "Most extension headers processed per packet (0: no limit)");
