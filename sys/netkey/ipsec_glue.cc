// Where the IP output paths apply a socket's SA: the layout AH and ESP
// output expect (the first buffer holds exactly the IP header), the outer
// header of tunnel mode, the length fields afterwards, and the overhead an
// SA adds to a transport's packets.

#include "i386/include/in_cksum.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6.h"
#include "netkey/ipsec.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_xform.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Applies a security association to an outgoing packet in place. The split helpers shape the mbuf
// chain so that the first buffer ends where the IP header ends. In tunnel mode the encapsulation
// helpers then turn that buffer into the outer header and put the original header behind it. The
// output functions run these steps in that order, hand the chain to AH or ESP by the SA's
// protocol, and for IPv6 rewrite the payload length last. They take the packet out of the caller's
// pointer first and put it back only on success. The size functions report the overhead without
// touching the packet.
constexpr int kIp4 = 20;
constexpr int kIp6 = 40;
constexpr uint8_t kAfInet = 2;
constexpr uint8_t kAfInet6 = 28;
// Byte offsets of the address inside the SA's socket addresses; byte 1 of the same images is the
// address family, which the code tests against the two constants above.
constexpr int kSinAddr = 4;
constexpr int kSin6Addr = 8;

// Stores big-endian one byte at a time, so p needs no alignment; bits above 16 are dropped, which
// is why callers check the range first. 1300 (0x0514) is stored as 05 14.
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The first buffer made to hold exactly `hlen` header bytes.
struct mbuf *splithdr(struct mbuf *m, int hlen) {
  // With 100 bytes in the buffer and hlen 20, the new head gets 20 bytes and the old buffer keeps
  // 80, its data pointer moved past the header. The packet's total length is unchanged.
  if (m->m_len > hlen) {
    struct mbuf *h = m_gethead(M_NOWAIT, MT_HEADER);
    if (h == nullptr) {
      m_freem(m);
      return nullptr;
    }
    m_move_pkthdr(h, m);
    // The header at the end of the data area, leaving room in front.
    h->m_data = h->m_pktdat + MHDRLEN - hlen;
    memcpy(mtod(h, uint8_t *), mtod(m, uint8_t *), static_cast<size_t>(hlen));
    m_wipe_carry1(h, m);
    h->m_len = hlen;
    m->m_data += hlen;
    m->m_len -= hlen;
    h->m_next = m;
    return h;
  }
  // A failed m_pullup frees the chain, as the failed allocation above does, so on nullptr a caller
  // must not touch the packet again.
  if (m->m_len < hlen) return m_pullup(m, hlen);
  return m;
}

}  // namespace

extern "C" {

// Makes len bytes directly after the first buffer, in the leading space of the next buffer if that
// is writable, otherwise in a new buffer linked in between. The bytes are uninitialised and the
// packet header's length is not adjusted; both are left to the caller. On nullptr the chain is
// unchanged and still the caller's to free.
uint8_t *ipsec_room_behind_first(struct mbuf *m, int len) {
  struct mbuf *n = m->m_next;
  if (n != nullptr && m_writable(n) && m_leadingspace(n) >= len) {
    n->m_data -= len;
    n->m_len += len;
    return mtod(n, uint8_t *);
  }
  if (len > MLEN) return nullptr;
  struct mbuf *fresh = m_getone(M_NOWAIT, MT_DATA);
  if (fresh == nullptr) return nullptr;
  fresh->m_len = len;
  fresh->m_next = n;
  m->m_next = fresh;
  return mtod(fresh, uint8_t *);
}

// The header length comes from the packet, so options stay with the header: a low nibble of 6
// gives 24 bytes.
struct mbuf *ipsec4_splithdr(struct mbuf *m) {
  if (m->m_len < kIp4) panic("ipsec4_splithdr: first mbuf too short");
  return splithdr(m, (mtod(m, const struct ip *)->ip_vhl & 0x0f) * 4);
}

// Only the fixed header is split off; extension headers begin in the second buffer.
struct mbuf *ipsec6_splithdr(struct mbuf *m) {
  if (m->m_len < kIp6) panic("ipsec6_splithdr: first mbuf too short");
  return splithdr(m, kIp6);
}

// Needs a chain from ipsec4_splithdr, and frees the packet on every error it returns.
int ipsec4_encapsulate(struct mbuf *m, struct ipsec_sa *sa) {
  if (sa->sa_local[1] != kAfInet || sa->sa_remote[1] != kAfInet) {
    m_freem(m);
    return EINVAL;
  }
  struct ip *ip = mtod(m, struct ip *);
  const int hlen = (ip->ip_vhl & 0x0f) * 4;
  if (m->m_len != hlen) panic("ipsec4_encapsulate: assumption failed (first mbuf length)");
  // The checksum is completed before the copy, because the inner header travels on exactly as it
  // stands here.
  ip->ip_sum = 0;
  ip->ip_sum = in_checksum(m, hlen, 0, 0);
  uint8_t *inner = ipsec_room_behind_first(m, hlen);
  if (inner == nullptr) {
    m_freem(m);
    return ENOBUFS;
  }
  memcpy(inner, ip, static_cast<size_t>(hlen));
  // The packet grows by 20 whatever the options: with a 24-byte header, 24 bytes are added behind
  // while the first buffer shrinks from 24 to 20. Options survive only in the inner header.
  m->m_pkthdr.len += kIp4;
  // The first buffer keeps 20 bytes and becomes the outer header.
  m->m_len = kIp4;
  const int inner_len = ntohs(ip->ip_len);
  ip->ip_vhl = 0x45;
  if (inner_len + kIp4 <= IP_MAXPACKET - 1) {
    ip->ip_len = htons(static_cast<uint16_t>(inner_len + kIp4));
  } else {
    ipseclog(LOG_ERR, "IPv4 ipsec: size exceeds limit: leave ip_len as is (invalid packet)\n");
  }
  ip->ip_id = htons(ip_id);
  ip_id++;
  // Fragment offset and more-fragments belong to the inner packet, so the outer header drops them.
  // The don't-fragment bit is cleared for setting 0, set for 1 and otherwise copied from the inner
  // header.
  uint16_t off = ntohs(ip->ip_off) & (IP_RF | IP_DF);
  if (ip4_ipsec_dfbit == 0)
    off &= ~IP_DF;
  else if (ip4_ipsec_dfbit == 1)
    off |= IP_DF;
  ip->ip_off = htons(off);
  ip->ip_p = 4;
  ip->ip_ttl = 64;
  memcpy(&ip->ip_src, sa->sa_local + kSinAddr, 4);
  memcpy(&ip->ip_dst, sa->sa_remote + kSinAddr, 4);
  return 0;
}

int ipsec6_encapsulate(struct mbuf *m, struct ipsec_sa *sa) {
  if (sa->sa_src6[1] != kAfInet6 || sa->sa_dst6[1] != kAfInet6) {
    m_freem(m);
    return EINVAL;
  }
  if (m->m_len != kIp6) panic("ipsec6_encapsulate: assumption failed (first mbuf length)");
  uint8_t *outer = mtod(m, uint8_t *);
  uint8_t *inner = ipsec_room_behind_first(m, kIp6);
  if (inner == nullptr) {
    m_freem(m);
    return ENOBUFS;
  }
  memcpy(inner, outer, kIp6);
  // The inner addresses leave the box: no embedded scope in them.
  uint8_t *addrs[2] = {inner + 8, inner + 24};
  for (uint8_t *a : addrs) {
    // Matches fe80::/10, and below it multicast of link scope with any flag bits. Only the inner
    // copy is changed.
    bool linklocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    bool mcast_link = a[0] == 0xff && (a[1] & 0x0f) == 2;
    if (linklocal || mcast_link) a[2] = a[3] = 0;
  }
  // Read before the length grows, since the whole original packet is the outer payload: a
  // 1000-byte packet gives payload length 1000 and total 1040.
  const int inner_len = m->m_pkthdr.len;
  m->m_pkthdr.len += kIp6;
  if (inner_len <= 65535 - kIp6 - 1) put16(outer + 4, static_cast<uint32_t>(inner_len));
  outer[6] = 41;
  outer[7] = 64;
  // The first four bytes of the outer header, with version, traffic class and flow label, remain
  // those of the inner packet.
  memcpy(outer + 8, sa->sa_src6 + kSin6Addr, 16);
  memcpy(outer + 24, sa->sa_dst6 + kSin6Addr, 16);
  return 0;
}

int ipsec4_output(struct mbuf **mp, struct rtentry *, struct ipsec_sa *sa) {
  if (mp == nullptr || *mp == nullptr) panic("null mbuf passed to ipsec4_output");
  struct mbuf *m = *mp;
  *mp = nullptr;
  if (sa == nullptr) {
    ipsecstat.out_nosa++;
    m_freem(m);
    return EINVAL;
  }
  // The split must come first, because ipsec4_encapsulate panics unless the first buffer holds
  // exactly the header. It also frees the packet when it fails, so its error is returned directly.
  if (sa->sa_mode == SADB_MODE_TUNNEL) {
    if (sa->sa_local[1] != kAfInet) {
      ipseclog(LOG_ERR, "Ipsec4 Output: family mismatched between inner and outer spi=%u\n", ntohl(sa->sa_spi));
      m_freem(m);
      return EAFNOSUPPORT;
    }
    if ((m = ipsec4_splithdr(m)) == nullptr) return ENOMEM;
    if (int error = ipsec4_encapsulate(m, sa); error != 0) return error;
  }
  // Does the split for transport mode; after encapsulation the first buffer already holds just the
  // 20-byte outer header and passes through unchanged.
  if ((m = ipsec4_splithdr(m)) == nullptr) return ENOMEM;
  int error;
  switch (sa->sa_proto) {
    case SADB_PROTO_ESP: error = esp4_output(m, sa); break;
    case SADB_PROTO_AH: error = ah4_output(m, sa); break;
    default:
      ipseclog(LOG_ERR, "Ipsec4 Output: unknown ipsec protocol %d\n", sa->sa_proto);
      m_freem(m);
      return EINVAL;
  }
  if (error != 0) return error;
  *mp = m;
  return 0;
}

bool ipsec6_sa_is_tunnel(const struct ipsec_sa *sa) { return sa != nullptr && sa->sa_mode == SADB_MODE_TUNNEL; }

// Unlike the tunnel variant this does no splitting: the caller must already have arranged the
// chain so that the part to protect starts at mprev->m_next.
int ipsec6_output_trans(struct mbuf **mp, uint8_t *nexthdrp, struct mbuf *mprev, struct ipsec_sa *sa, int) {
  if (mp == nullptr) panic("Ipsec6 Output: state == NULL");
  if (*mp == nullptr) panic("Ipsec6 Output: state->m == NULL");
  if (nexthdrp == nullptr) panic("Ipsec6 Output: nexthdrp == NULL");
  if (mprev == nullptr) panic("Ipsec6 Output: mprev == NULL");
  if (sa == nullptr) panic("Ipsec6 Output: sa == NULL");
  struct mbuf *m = *mp;
  *mp = nullptr;
  int error;
  switch (sa->sa_proto) {
    case SADB_PROTO_ESP: error = esp6_output(m, nexthdrp, mprev->m_next, sa); break;
    case SADB_PROTO_AH: error = ah6_output(m, nexthdrp, mprev->m_next, sa); break;
    default:
      ipseclog(LOG_ERR, "Ipsec6 Output: unknown ipsec protocol %d\n", sa->sa_proto);
      ipsec6stat.out_inval++;
      m_freem(m);
      return EINVAL;
  }
  if (error != 0) return error;
  // The payload length field has 16 bits and excludes the fixed header, so the check can only be
  // made once the transform has added its bytes.
  if (m->m_pkthdr.len - kIp6 > 65535) {
    ipseclog(LOG_ERR, "Ipsec6 Output: IPsec with IPv6 jumbogram is not supported\n");
    ipsec6stat.out_inval++;
    m_freem(m);
    return EINVAL;
  }
  put16(mtod(m, uint8_t *) + 4, static_cast<uint32_t>(m->m_pkthdr.len - kIp6));
  *mp = m;
  return 0;
}

// Also accepts an SA that is not in tunnel mode; then no outer header is added and state->dst
// stays as it was.
int ipsec6_output_tunnel(struct ipsec6_output_state *state, struct ipsec_sa *sa, int) {
  if (state == nullptr) panic("Ipsec6 Output: state == NULL");
  if (state->m == nullptr) panic("Ipsec6 Output: state->m == NULL");
  if (sa == nullptr) panic("Ipsec6 Output: sa == NULL");
  struct mbuf *m = state->m;
  state->m = nullptr;
  if (sa->sa_mode == SADB_MODE_TUNNEL) {
    if (sa->sa_src6[1] != kAfInet6) {
      ipseclog(LOG_ERR, "Ipsec6 Output: family mismatched between inner and outer, spi=%u\n", ntohl(sa->sa_spi));
      ipsec6stat.out_inval++;
      m_freem(m);
      return EAFNOSUPPORT;
    }
    if ((m = ipsec6_splithdr(m)) == nullptr) {
      ipsec6stat.out_nomem++;
      return ENOMEM;
    }
    if (int error = ipsec6_encapsulate(m, sa); error != 0) return error;
    // Points into the SA rather than at a copy, so state->dst is usable only as long as the SA
    // exists.
    state->dst = sa->sa_dst6;
  }
  if ((m = ipsec6_splithdr(m)) == nullptr) {
    ipsec6stat.out_nomem++;
    return ENOMEM;
  }
  int error;
  // Byte 6 is the next-header field of the header now in front, the outer one in tunnel mode, and
  // after the split m->m_next starts right behind that header.
  uint8_t *nxt = mtod(m, uint8_t *) + 6;
  switch (sa->sa_proto) {
    case SADB_PROTO_ESP: error = esp6_output(m, nxt, m->m_next, sa); break;
    case SADB_PROTO_AH: error = ah6_output(m, nxt, m->m_next, sa); break;
    default:
      ipseclog(LOG_ERR, "Ipsec6 Output: unknown ipsec protocol %d\n", sa->sa_proto);
      ipsec6stat.out_inval++;
      m_freem(m);
      return EINVAL;
  }
  if (error != 0) return error;
  if (m->m_pkthdr.len - kIp6 > 65535) {
    ipseclog(LOG_ERR, "Ipsec6 Output: IPsec with IPv6 jumbogram is not supported\n");
    ipsec6stat.out_inval++;
    m_freem(m);
    return EINVAL;
  }
  put16(mtod(m, uint8_t *) + 4, static_cast<uint32_t>(m->m_pkthdr.len - kIp6));
  state->m = m;
  return 0;
}

// Dereferences sa unchecked, so callers test for null. If the protocol's part were 36 bytes, an
// IPv4 tunnel would give 56 and an IPv6 one 76; an unknown protocol contributes 0.
size_t ipsec_hdrsiz(const struct ipsec_sa *sa) {
  size_t siz;
  switch (sa->sa_proto) {
    case SADB_PROTO_ESP: siz = esp_hdrsiz(sa); break;
    case SADB_PROTO_AH: siz = ah_hdrsiz(sa); break;
    default: siz = 0; break;
  }
  if (sa->sa_mode == SADB_MODE_TUNNEL) {
    if (sa->sa_remote[1] == kAfInet)
      siz += kIp4;
    else if (sa->sa_dst6[1] == kAfInet6)
      siz += kIp6;
    else
      ipseclog(LOG_ERR, "ipsec_hdrsiz: unknown AF %d in IPsec tunnel SA\n", sa->sa_remote[1]);
  }
  return siz;
}

}  // extern "C"

// The SA is looked up in the table the packet is sent with: the sending
// unit's, else the socket's. The packet's one index names its unit here,
// so it is not also read as a next hop's.
extern "C" int ipsec4_hdrsiz(struct mbuf *m, int, struct inpcb *inp) {
  // Without a packet, PCB or socket no SA can be looked up, and the overhead counts as 0, the same
  // as when no SA matches.
  if (m == nullptr || inp == nullptr || inp->socket == nullptr) return 0;
  const struct ip *ip = mtod(m, const struct ip *);
  struct rtb *rtb = in_rtb_lookup(AF_INET_CODE, inp, m->m_pkthdr.nh_idx, IN_RTB_NO_ID, 0);
  // The lookup requires this output, but its verdict is ignored here: only the size is wanted.
  int may_send = 1;
  struct ipsec_sa *sa = ipsec_find_sa_in_so(inp->socket, ip->ip_src, ip->ip_dst, m->m_pkthdr.nh_idx,
                                            rtb != nullptr ? rtb->rtb_id : 0xFFFF, &may_send);
  return sa != nullptr ? static_cast<int>(ipsec_hdrsiz(sa)) : 0;
}

extern "C" int ipsec6_hdrsiz(struct mbuf *m, int, struct inpcb *inp) {
  if (m == nullptr || inp == nullptr || inp->socket == nullptr) return 0;
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  struct rtb *rtb = in_rtb_lookup(AF_INET6_CODE, inp, m->m_pkthdr.nh_idx, IN_RTB_NO_ID, 0);
  int may_send = 1;
  // Offsets 8 and 24 are the source and destination addresses, so the IPv6 header must be
  // contiguous in the first buffer.
  struct ipsec_sa *sa = ipsec6_find_sa_in_so(inp->socket, ip6 + 8, ip6 + 24, m->m_pkthdr.nh_idx,
                                             rtb != nullptr ? rtb->rtb_id : 0xFFFF, &may_send);
  return sa != nullptr ? static_cast<int>(ipsec_hdrsiz(sa)) : 0;
}
