// GRE tunnels: the unit records of requests, the input of received GRE
// packets (RFC 2784, RFC 2890) and ICMP too-big reports, which lower the
// path MTU of the units on a tunnel route while path-MTU discovery is on.

#include "net/if_tunnel.h"

#include "machine/in_cksum.h"
#include "net/if_tree.h"
#include "net/if_ttp_consumers.h"
#include "netinet/in_gre.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"

int gre_path_mtu_discovery = 1;

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, gre, CTLFLAG_RW, nullptr, "GRE");
SYSCTL_INT(_net_inet_gre, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &gre_path_mtu_discovery, 0,
           "Enable GRE Path MTU Discovery");

extern "C" void gre_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  if_tunnel_ctlinput_pmtu(cmd, sa, arg, gre_path_mtu_discovery, GRE_MIN_MTU);
}

namespace {
constexpr uint8_t kGreC = 0x80, kGreR = 0x40, kGreK = 0x20, kGreS = 0x10, kGreSsr = 0x08;
uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
}  // namespace

extern "C" int gre_record_parse(const uint8_t *rec, size_t avail, int pic_resident, uint8_t other_proto, uint8_t kept,
               struct gre_lladdr *out) {
  *out = {};
  if (int e = tunnel_lladdr_parse(rec, avail, 47, other_proto, &out->gl_tun)) return e;
  const unsigned s = out->gl_tun.tl_selector_len + 4u;
  if (s != 4 && s != 8 && s != 12) return EINVAL;
  uint8_t given[8] = {};
  memcpy(given, out->gl_tun.tl_selector, out->gl_tun.tl_selector_len);
  uint8_t *h = out->gl_hdr;
  h[0] = static_cast<uint8_t>(given[0] & kept);
  if (pic_resident && (h[0] & (kGreC | kGreS))) return ENOPROTOOPT;
  // Byte 1 and the protocol go out as 0 (the protocol is set per packet);
  // the optional words follow as supplied, zero where the record ends.
  unsigned words = 0;
  out->gl_flags = static_cast<uint8_t>(h[0] & (kGreC | kGreK | kGreS));
  const uint8_t *opt = given + 4;
  const unsigned have = out->gl_tun.tl_selector_len > 4 ? out->gl_tun.tl_selector_len - 4u : 0;
  auto word = [&](unsigned i) -> uint32_t { return (i + 1) * 4 <= have ? be32(opt + i * 4) : 0; };
  if (h[0] & kGreC) words++;  // the checksum word, zero until a packet fills it
  if (h[0] & kGreK) {
    out->gl_key = word(words);
    out->gl_key_present = 1;
    const uint32_t k = out->gl_key;
    uint8_t *p = h + 4 + words * 4;
    p[0] = static_cast<uint8_t>(k >> 24), p[1] = static_cast<uint8_t>(k >> 16), p[2] = static_cast<uint8_t>(k >> 8),
    p[3] = static_cast<uint8_t>(k);
    words++;
  }
  if (h[0] & kGreS) {
    out->gl_seq = word(words);  // the first number sent; the stored word stays zero
    words++;
  }
  out->gl_hdrlen = static_cast<uint8_t>(4 + words * 4);
  return 0;
}

extern "C" int gre_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct gre_lladdr *out) {
  return gre_record_parse(rec, avail, pic_resident, 0, static_cast<uint8_t>(~(kGreR | kGreSsr)), out);
}

// ------------------------------------------------------------ input

struct gre_input_stats gre_input_stats;

extern "C" int gre_header_input(ifl_t *ifl, struct mbuf **mp, uint8_t refused_flags, uint16_t *proto) {
  struct mbuf *m = *mp;
  unsigned hlen;
  if (!if_tunnel_outer_whole(&m, &hlen)) {
    *mp = nullptr;
    if (m == nullptr && hlen == 0) gre_input_stats.gis_length++;
    return m == nullptr && hlen == 0 ? EMSGSIZE : 0;
  }
  ifd_t *ifd = ifl->ifl_dev;
  auto drop = [&](uint32_t &counter, int err) {
    counter++;
    if (ifd != nullptr) ifd->ifd_input_errors++;
    if (m != nullptr) m_freem(m);
    *mp = nullptr;
    return err;
  };
  gre_input_stats.gis_packets++;
  gre_input_stats.gis_bytes += static_cast<uint32_t>(m->m_pkthdr.len);
  const int len = m->m_pkthdr.len;
  if (len < static_cast<int>(hlen) + 4) return drop(gre_input_stats.gis_length, EMSGSIZE);
  const int want = len < static_cast<int>(hlen) + GRE_HDR_MAX ? len : static_cast<int>(hlen) + GRE_HDR_MAX;
  if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) return drop(gre_input_stats.gis_length, EMSGSIZE);
  const uint8_t *g = mtod(m, const uint8_t *) + hlen;
  if ((g[1] & 0x07) != 0 || (g[0] & refused_flags) != 0) return drop(gre_input_stats.gis_header, EOPNOTSUPP);
  unsigned glen = 4;
  if (g[0] & kGreC) {
    glen = 8;
    if (in_checksum(m, len - static_cast<int>(hlen), static_cast<int>(hlen), 0) != 0)
      return drop(gre_input_stats.gis_header, EINVAL);
  }
  if (g[0] & kGreK) glen += 4;
  if (g[0] & kGreS) glen += 4;
  if ((g[0] & (kGreC | kGreK | kGreS)) && len <= static_cast<int>(hlen + glen))
    return drop(gre_input_stats.gis_length, EMSGSIZE);
  *proto = static_cast<uint16_t>(g[2] << 8 | g[3]);
  m->m_pkthdr.rcvif = ifl->ifl_index;
  m_adj(m, static_cast<int>(hlen + glen));
  *mp = m;
  return 0;
}

extern "C" void gre_input_noproto(ifl_t *ifl, struct mbuf *m) {
  gre_input_stats.gis_noproto++;
  if (ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_input_noproto++;
  m_freem(m);
}

extern "C" int gre_l2input(ifl_t *ifl, struct mbuf *m) {
  uint16_t proto = 0;
  if (int e = gre_header_input(ifl, &m, kGreR | kGreSsr, &proto)) return e;
  if (m == nullptr) return 0;  // a fragment, held
  iff_t *iff = proto == 0x0800 ? iff_find(ifl, IF_AF_INET) : nullptr;
  if (iff == nullptr) {
    gre_input_noproto(ifl, m);
    return EAFNOSUPPORT;
  }
  ingre_input(iff, m);
  return 0;
}
