// Fragmentation of IPv4 packets that are longer than a link's MTU, and the
// first-hop option work of locally originated packets.
//
// A packet is cut in place: it becomes the first fragment, and each later
// fragment is a fresh header buffer holding the link header and a copy of
// the IP header, followed by its share of the original data chain. The data
// is split without copying where storage can be shared, and with the
// smaller copy where it cannot.

#include "netinet/ip_fragment.h"

#include "machine/in_cksum.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in_dfw.h"
#include "netinet/in_nhlocal.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int fragoptlen;

namespace {

constexpr uint32_t kPktBcast = 0x100;  // sent to or received on a link broadcast or multicast address
constexpr int kIcmpUnreach = 3, kUnreachNeedFrag = 4;
constexpr uint32_t kClassD = 0xe0000000u;

struct ip *ip_at(struct mbuf *m, int off) { return reinterpret_cast<struct ip *>(m->m_data + off); }

// The data bytes a fragment of header length hlen carries under mtu.
int frag_data(int mtu, int hlen) { return (mtu - hlen) & ~7; }

// Step 3: the header buffer of the second fragment, holding the link
// header and the IP header that every later fragment carries.
struct mbuf *second_header(struct mbuf *m, const struct ip *ip, int hlen, uint8_t lhlen, const uint8_t *lhdr) {
  struct mbuf *h = m_gethead(M_NOWAIT, m->m_type);
  if (h == nullptr) return nullptr;
  h->m_flags |= m->m_flags & M_COPYFLAGS;
  h->m_pkthdr.rcvif = m->m_pkthdr.rcvif;
  h->m_pkthdr.nh_idx = m->m_pkthdr.nh_idx;
  if (lhlen != 0) bcopy(lhdr, h->m_data, lhlen);
  struct ip *jp = ip_at(h, lhlen);
  int jhlen = hlen;
  if (hlen == IP_HDR_MIN || (ntohs(ip->ip_off) & IP_OFFMASK) != 0) {
    bcopy(ip, jp, static_cast<size_t>(hlen));
  } else {
    bcopy(ip, jp, IP_HDR_MIN);
    jhlen = IP_HDR_MIN + ip_optcopy(ip, jp);
    jp->ip_vhl = static_cast<uint8_t>(IPVERSION << 4 | jhlen >> 2);
  }
  h->m_len = lhlen + jhlen;
  return h;
}

// Step 7: the next header buffer, a copy of the previous one's headers.
struct mbuf *next_header(const struct mbuf *prev, int hdrlen) {
  struct mbuf *h = m_gethead(M_NOWAIT, prev->m_type);
  if (h == nullptr) return nullptr;
  h->m_flags |= prev->m_flags & M_COPYFLAGS;
  h->m_pkthdr.rcvif = prev->m_pkthdr.rcvif;
  h->m_pkthdr.nh_idx = prev->m_pkthdr.nh_idx;
  bcopy(prev->m_data, h->m_data, static_cast<size_t>(hdrlen));
  h->m_len = hdrlen;
  return h;
}

// Step 6: cuts the chain `c` after `at` bytes; what lies beyond goes behind
// the header buffer h. False, with both unchanged, when a buffer is short.
bool split_behind(struct mbuf *c, int at, struct mbuf *h) {
  struct mbuf *prev = nullptr, *n = c;
  while (at > n->m_len) {
    at -= n->m_len;
    prev = n;
    n = n->m_next;
  }
  if (at == n->m_len) {
    h->m_next = n->m_next;
    n->m_next = nullptr;
    return true;
  }
  int beyond = n->m_len - at;
  if (beyond <= m_trailingspace(h)) {
    bcopy(n->m_data + at, h->m_data + h->m_len, static_cast<size_t>(beyond));
    h->m_len += beyond;
    h->m_next = n->m_next;
  } else if (n->m_flags & M_EXT) {
    struct mbuf *x = m_copym(n, at, beyond, M_NOWAIT);  // shares the cluster
    if (x == nullptr) return false;
    x->m_next = n->m_next;
    h->m_next = x;
  } else if (prev == nullptr || beyond <= at) {
    // The first buffer holds the headers, so its front stays in place.
    struct mbuf *x = m_getone(M_NOWAIT, n->m_type);
    if (x == nullptr) return false;
    bcopy(n->m_data + at, x->m_data, static_cast<size_t>(beyond));
    x->m_len = beyond;
    x->m_next = n->m_next;
    h->m_next = x;
  } else {
    struct mbuf *x = m_getone(M_NOWAIT, n->m_type);
    if (x == nullptr) return false;
    bcopy(n->m_data, x->m_data, static_cast<size_t>(at));
    x->m_len = at;
    prev->m_next = x;
    n->m_data += at;
    n->m_len = beyond;
    h->m_next = n;
    return true;
  }
  n->m_len = at;
  n->m_next = nullptr;
  return true;
}

// A fragment's flags and offset; an offset that runs past the field (a
// bogus fragment cut again) wraps within it rather than into the flags.
uint16_t offset_field(uint16_t keep, uint16_t base, int placed) {
  return static_cast<uint16_t>(keep | ((base + placed / 8) & IP_OFFMASK));
}

// Steps 4 and 6: a fragment's length, offset and checksum. `ipoff` is the
// IP header's place in the first buffer.
void finish(struct mbuf *f, int ipoff, int hlen, int len, uint16_t off, bool more) {
  struct ip *ip = ip_at(f, ipoff);
  ip->ip_len = htons(static_cast<uint16_t>(hlen + len));
  ip->ip_off = htons(static_cast<uint16_t>(more ? off | IP_MF : off));
  ip->ip_sum = 0;
  ip->ip_sum = in_checksum(f, hlen, ipoff, 0);
  f->m_pkthdr.len = ipoff + hlen + len;
}

// Step 8: the link header in front of the first fragment; the fragment
// that now leads the list, or none when no buffer could be had.
struct mbuf *lead_with_link_header(struct mbuf *m, uint8_t lhlen, const uint8_t *lhdr) {
  if (lhlen == 0) return m;
  if (m_leadingspace(m) >= lhlen) {
    m->m_data -= lhlen;
    m->m_len += lhlen;
  } else {
    struct mbuf *rest = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    m = m_prepend(m, lhlen, M_NOWAIT);
    if (m == nullptr) {
      m_freem_list(rest);
      return nullptr;
    }
    m->m_nextpkt = rest;
  }
  bcopy(lhdr, m->m_data, lhlen);
  m->m_pkthdr.len += lhlen;
  return m;
}

bool local_address(struct rtb *rtb, const uint8_t *a) { return rtb != nullptr && in_nhlocal_lookup(rtb, a) != nullptr; }

struct rtb *table_of(const rtentry_t *rt) { return rt_table_get(AF_INET_CODE, rt->rt_table_id); }

bool local_route(const rtentry_t *rt) { return rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL; }

// A source route through the host's own addresses: the entries from the
// pointer on are consumed while their routes end in the host.
int first_hop_source_route(rtentry_t **rtp, struct ip *ip, uint8_t *cp, int optlen) {
  if (*rtp == nullptr) return EHOSTUNREACH;
  if (ntohl(ip->ip_dst.s_addr) >= kClassD) return EADDRNOTAVAIL;
  rtentry_t *rt = *rtp;
  int match = cp[IPOPT_OPTVAL] == IPOPT_LSRR ? IP_RTM_USABLE : IP_RTM_IFROUTE;
  while (local_route(rt) && cp[IPOPT_OFFSET] >= IPOPT_MINOFF && cp[IPOPT_OFFSET] - 1 + INADDR_LEN <= optlen) {
    uint8_t *entry = cp + cp[IPOPT_OFFSET] - 1;
    struct in_addr hop;
    bcopy(entry, &hop, INADDR_LEN);
    rtentry_t *next = ip_rtmatch(match, hop, 0, table_of(rt));
    if (next == nullptr) return EHOSTUNREACH;
    bcopy(&ip->ip_dst, entry, INADDR_LEN);
    ip->ip_dst = hop;
    cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + INADDR_LEN);
    rt = next;
  }
  *rtp = rt;
  return 0;
}

// Prespecified timestamps: each slot from the pointer on whose address is
// one of the table's own gets the time, up to the first foreign one.
int first_hop_timestamps(rtentry_t *rt, uint8_t *cp, int optlen) {
  if (optlen <= IPOPT_TS_FLAGS || (cp[IPOPT_TS_FLAGS] & 0x0f) != IPOPT_TS_PRESPEC) return 0;
  if (rt == nullptr) return EHOSTUNREACH;
  struct rtb *rtb = table_of(rt);
  while (cp[IPOPT_OFFSET] >= IPOPT_TS_MINOFF && cp[IPOPT_OFFSET] - 1 + 2 * INADDR_LEN <= optlen) {
    uint8_t *slot = cp + cp[IPOPT_OFFSET] - 1;
    if (!local_address(rtb, slot)) break;
    uint32_t now = iptime();
    bcopy(&now, slot + INADDR_LEN, sizeof now);
    cp[IPOPT_OFFSET] = static_cast<uint8_t>(cp[IPOPT_OFFSET] + 2 * INADDR_LEN);
  }
  return 0;
}

}  // namespace

int ip_optcopy(const struct ip *ip, struct ip *jp) {
  const auto *cp = reinterpret_cast<const uint8_t *>(ip + 1);
  auto *dp = reinterpret_cast<uint8_t *>(jp + 1);
  int cnt = ip_hdrlen(ip) - IP_HDR_MIN, written = 0;
  for (int optlen; cnt > 0; cp += optlen, cnt -= optlen) {
    uint8_t kind = cp[IPOPT_OPTVAL];
    if (kind == IPOPT_EOL) break;
    if (kind == IPOPT_NOP) {
      dp[written++] = IPOPT_NOP;
      optlen = 1;
      continue;
    }
    // A length byte that is missing or below 2 leaves nothing to step over.
    if (cnt < 2 || cp[IPOPT_OLEN] < 2) break;
    optlen = imin(cp[IPOPT_OLEN], cnt);
    if (IPOPT_COPIED(kind)) {
      bcopy(cp, dp + written, static_cast<size_t>(optlen));
      written += optlen;
    }
  }
  int padded = fragoptlen != 0 ? ip_hdrlen(ip) - IP_HDR_MIN : (written + 3) & ~3;
  bzero(dp + written, static_cast<size_t>(padded - written));
  return padded;
}

int ip_fragment(struct mbuf *m, int flags, int mtu, uint8_t lhlen, const uint8_t *lhdr, struct mbuf **out) {
  *out = nullptr;
  int hlen = ip_hdrlen(mtod(m, struct ip *));
  // The first fragment's header is rewritten, so it must lie in writable
  // storage of the first buffer.
  if (m->m_len < hlen || !m_writable(m)) {
    m = m_pullup(m, hlen);
    if (m == nullptr) {
      ipstat.ips_odropped++;
      return ENOBUFS;
    }
  }
  struct ip *ip = mtod(m, struct ip *);
  uint16_t ipoff = ntohs(ip->ip_off);
  if (ipoff & IP_DF) {
    if ((flags & IP_FRAG_FORWARDING) && !(m->m_flags & kPktBcast))
      (void)icmp_error(m, kIcmpUnreach, kUnreachNeedFrag, static_cast<uint32_t>(mtu), 0, nullptr, 0);
    else
      m_freem(m);
    ipstat.ips_cantfrag++;
    return EMSGSIZE;
  }
  if (mtu <= hlen || frag_data(mtu, hlen) < 8) {
    ipstat.ips_cantfrag++;
    m_freem(m);
    return EMSGSIZE;
  }

  const int datalen = m->m_pkthdr.len - hlen;
  const bool last_more = (ipoff & IP_MF) != 0;  // the packet's own flag stays on its last fragment
  const uint16_t keep = ipoff & ~(IP_MF | IP_OFFMASK);
  const uint16_t base = ipoff & IP_OFFMASK;
  int len = imin(frag_data(mtu, hlen), datalen);
  int placed = 0, nfrags = 1;

  // cur is the fragment being cut: its IP header lies `ipat` bytes into its
  // first buffer and is `curhlen` long.
  struct mbuf *cur = m, *h = nullptr;
  int ipat = 0, curhlen = hlen, jhlen = hlen;
  while (placed + len < datalen) {
    h = h == nullptr ? second_header(m, ip, hlen, lhlen, lhdr) : next_header(h, lhlen + jhlen);
    if (h == nullptr) goto nobufs;
    jhlen = h->m_len - lhlen;
    if (!split_behind(cur, ipat + curhlen + len, h)) goto nobufs;
    finish(cur, ipat, curhlen, len, offset_field(keep, base, placed), true);
    cur->m_nextpkt = h;
    cur = h;
    placed += len;
    ipat = lhlen;
    curhlen = jhlen;
    len = imin(frag_data(mtu, jhlen), datalen - placed);
    nfrags++;
  }
  h = nullptr;
  finish(cur, ipat, curhlen, len, offset_field(keep, base, placed), last_more);

  m = lead_with_link_header(m, lhlen, lhdr);
  if (m == nullptr) {
    ipstat.ips_odropped++;
    return ENOBUFS;
  }
  *out = m;
  if (ip_fragment_platform_dependent_pfe_tag_handler != nullptr) {
    int l2len = lhlen;  // the hook reads where each fragment's IP header starts
    (void)ip_fragment_platform_dependent_pfe_tag_handler(m, &l2len);
  }
  if (nfrags > 1) ipstat.ips_fragmented++;
  return 0;

nobufs:
  ipstat.ips_odropped++;
  m_freem(h);
  m_freem_list(m);
  return ENOBUFS;
}

int ip_outoptions(rtentry_t **rtp, struct mbuf *m) {
  struct ip *ip = mtod(m, struct ip *);
  auto *cp = reinterpret_cast<uint8_t *>(ip + 1);
  for (int cnt = ip_hdrlen(ip) - IP_HDR_MIN, optlen; cnt > 0; cp += optlen, cnt -= optlen) {
    uint8_t kind = cp[IPOPT_OPTVAL];
    if (kind == IPOPT_EOL) break;
    if (kind == IPOPT_NOP) {
      optlen = 1;
      continue;
    }
    // A zero length ends the walk; one that overruns the header is not
    // followed past it.
    if (cnt < 2 || cp[IPOPT_OLEN] == 0) break;
    optlen = cp[IPOPT_OLEN];
    if (optlen < 2 || optlen > cnt) break;
    int error = 0;
    if (kind == IPOPT_LSRR || kind == IPOPT_SSRR)
      error = first_hop_source_route(rtp, ip, cp, optlen);
    else if (kind == IPOPT_TS)
      error = first_hop_timestamps(*rtp, cp, optlen);
    if (error != 0) return error;
  }
  return 0;
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, fragment_option_length, CTLFLAG_RW, &fragoptlen, 0,
           "Pad the options of later fragments to the length of the first fragment's options");
