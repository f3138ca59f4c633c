// The transit checks of a received IPv6 packet about to leave through a
// link output: what must not be forwarded is dropped, the hop limit goes
// down, and the errors of forwarding (time exceeded, unreachable, too big,
// redirect) are produced from a bounded copy taken before the packet can
// change.

#include "netinet6/ip6_var.h"

#include "net/if_var.h"
#include "net/route.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_subr.h"
#include "net/nh_index.h"
#include "net/route_table.h"
#include "netinet/in_rtb.h"
#include "netinet6/ip6_output.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sainfo.h"
#include "netkey/ipsec_xform.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kIcmp6Unreach = 1, kIcmp6TooBig = 2, kIcmp6TimeExceeded = 3;
constexpr uint32_t kMinMtu = 1280;
constexpr int kErrorCopy = 1280 - 40 - 8;  // the most an ICMPv6 error quotes
constexpr int kHlimOff = 7, kNxtOff = 6, kSrcOff = 8, kDstOff = 24;
constexpr uint8_t kRouteFlagLoopWarn = 0x01;

// Next headers that never earn a redirect: the sender's choice of path
// matters for them, or the packet is not the datagram itself.
constexpr bool never_redirected(int nxt) {
  return nxt == 0 || nxt == 41 || nxt == 43 || nxt == 44 || nxt == 50 || nxt == 51 || nxt == 58 || nxt == 60;
}

uint8_t *hdr(struct mbuf *m) { return reinterpret_cast<uint8_t *>(m->m_data); }

// Step 10: the error goes out with the destination the packet arrived with.
int send_error(struct mbuf *e, int type, uint32_t value, const uint8_t *odst) {
  if (odst != nullptr) m_copyback(e, kDstOff, 16, odst);
  icmp6_error(e, type, 0, value);
  return 0;
}

// The destination lies inside the route's prefix (prefix bytes as they
// are stored in the route).
bool covers(const struct rtentry *rt, const uint8_t *dst) {
  const auto *prefix = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  int plen = rt->rt_plen > 128 ? 128 : rt->rt_plen;
  for (int bit = 0; bit < plen; bit += 8) {
    int n = plen - bit >= 8 ? 8 : plen - bit;
    uint8_t mask = static_cast<uint8_t>(0xff00 >> n);
    if ((dst[bit / 8] & mask) != (prefix[bit / 8] & mask)) return false;
  }
  return true;
}

bool is_loopback_family(const iff_t *iff) {
  return lodev != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev == lodev;
}

const char *dev_name(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }
unsigned dev_unit(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_subunit : 0; }

// Step 9 for a packet that fits: the redirect and the loopback warning.
void fits(rnh_t *nh, struct mbuf *m, struct mbuf *copy) {
  iff_t *iff = nh->rnh_iff;
  const uint8_t *ip6 = hdr(m);
  struct rtentry *rt = nh->rnh_rt;
  const auto *gw = static_cast<const uint8_t *>(nh->rnh_addr);
  bool same_unit = iff->iff_ifl != nullptr && iff->iff_ifl->ifl_index == m->m_pkthdr.rcvif;
  if (copy != nullptr && same_unit && !never_redirected(ip6[kNxtOff]) && gw != nullptr && gw[1] == AF_INET6_CODE &&
      rt->rt_plen != 0 && covers(rt, ip6 + kDstOff)) {
    icmp6_redirect_output(copy, rt, iff);
    copy = nullptr;
  }
  if (is_loopback_family(iff) && (rt->rt_flags & kRouteFlagLoopWarn)) {
    const ifl_t *in = ifl_lookup_index(m->m_pkthdr.rcvif);
    kern_log(LOG_WARNING, "%s: outgoing interface is loopback. src %s, dst %s, nxt %d, rcvif %s.%d, outif %s.%d\n",
             "ip6_forward_check", ip6_sprintf(ip6 + kSrcOff), ip6_sprintf(ip6 + kDstOff), ip6[kNxtOff], dev_name(in),
             dev_unit(in), dev_name(iff->iff_ifl), dev_unit(iff->iff_ifl));
  }
  if (copy != nullptr) m_freem(copy);
}

constexpr uint16_t kNoTableId = 0xffff;

// The table the socket's bindings are keyed with: that of the family of
// the next hop the packet names, when the receiving family has a table.
uint16_t transit_table_id(const struct mbuf *m) {
  iff_t *rcv = in_ifl_family(AF_INET6_CODE, m->m_pkthdr.rcvif);
  if (rcv == nullptr || rt_table_get(AF_INET6_CODE, rcv->iff_rtb_id) == nullptr) return kNoTableId;
  rnh_t *named = nhid_lookup_idx(m->m_pkthdr.nh_idx);
  return named != nullptr && named->rnh_iff != nullptr ? named->rnh_iff->iff_rtb_id : kNoTableId;
}

// Errors of the association's output that are the packet's own fate, not
// worth a word on the console.
constexpr bool quiet_ipsec_error(int error) {
  return error == ENOENT || error == ENOMEM || error == EMSGSIZE || error == ENETUNREACH || error == ENOBUFS ||
         error == EHOSTUNREACH;
}

// Step 6 with an association: a tunnel sends the encapsulated packet on
// itself; false when the packet is gone (sent or dropped), true when it
// goes on transformed in *mp.
bool protect(rnh_t *nh, struct mbuf **mp, struct ipsec_sa *sav) {
  struct ipsec6_output_state st = {*mp, nh->rnh_rt, nullptr};
  *mp = nullptr;
  if (int error = ipsec6_output_tunnel(&st, sav, 0); error != 0) {
    if (!quiet_ipsec_error(error)) printf("ip6_output (ipsec): error code %d\n", error);
    if (st.m != nullptr) m_freem(st.m);
    return false;
  }
  if (st.dst != nullptr) {
    iff_t *iff = nh->rnh_iff;
    struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET6_CODE, iff->iff_rtb_id) : nullptr;
    (void)ip6_output(st.m, nullptr, rtb, nullptr, IP6_FORWARDING, nullptr);
    return false;
  }
  *mp = st.m;
  return true;
}

}  // namespace

extern "C" int ip6_forward_check(rnh_t *nh, struct mbuf *m, int flags, const uint8_t *odst) {
  uint8_t *ip6 = hdr(m);
  if (in6_is_unspecified(ip6 + kSrcOff)) {
    ip6stat.ip6s_cantforward++;
    m_freem(m);
    return 0;
  }
  if (ip6[kHlimOff] <= 1) return send_error(m, kIcmp6TimeExceeded, 0, odst);
  const bool has_socket = ipsec_peek_so_in_mbuf(m) != nullptr;
  uint16_t table_id = kNoTableId;
  if (has_socket) {
    table_id = transit_table_id(m);
    if (!ipsec6_is_inbound_pkt_valid(m, ipsec_peek_so_in_mbuf(m), ip6 + kSrcOff, ip6 + kDstOff, m->m_pkthdr.rcvif,
                                     table_id)) {
      m_freem(m);
      return 0;
    }
  }
  if (flags == 1) ip6[kHlimOff]--;
  int total = m->m_pkthdr.len;
  struct mbuf *copy = m_copym(m, 0, total < kErrorCopy ? total : kErrorCopy, M_NOWAIT);
  struct ipsec_sa *sav = nullptr;
  if (has_socket) {
    struct socket *so = ipsec_get_so_from_mbuf(m);
    int may_send = 1;
    sav = ipsec6_find_sa_in_so(so, ip6 + kSrcOff, ip6 + kDstOff, m->m_pkthdr.rcvif, table_id, &may_send);
    if (!may_send) {
      m_freem(m);
      if (copy != nullptr) m_freem(copy);
      return 0;
    }
    if (sav != nullptr) {
      if (!protect(nh, &m, sav)) {
        if (copy != nullptr) m_freem(copy);
        return 0;
      }
      ip6 = hdr(m);
      total = m->m_pkthdr.len;
    }
  }
  iff_t *iff = nh->rnh_iff;
  if (nh->rnh_rt == nullptr || iff == nullptr) {
    ip6stat.ip6s_noroute++;
    m_freem(m);
    return copy != nullptr ? send_error(copy, kIcmp6Unreach, 0, odst) : 0;
  }
  if (static_cast<uint32_t>(total) > iff->iff_mtu) {
    uint32_t mtu = iff->iff_mtu;
    // The sender's packets grow by what the association adds. The
    // overhead comes from the association itself: asked without a PCB,
    // as the transit path is, ipsec6_hdrsiz knows none.
    if (sav != nullptr && ipsec_hdrsiz(sav) < mtu) mtu -= static_cast<uint32_t>(ipsec_hdrsiz(sav));
    if (mtu < kMinMtu) mtu = kMinMtu;
    m_freem(m);
    return copy != nullptr ? send_error(copy, kIcmp6TooBig, mtu, odst) : 0;
  }
  fits(nh, m, copy);
  return 1;
}
