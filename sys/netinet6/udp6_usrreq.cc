// UDP over IPv6: input from the extension-header chain, ICMPv6 errors,
// output, and the requests of IPv6 UDP sockets. The blocks, the registry
// and the statistics are IPv4 UDP's; a dual-stack socket hands its IPv4
// work to the IPv4 requests.

#include "netinet6/udp6_var.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet/udp_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sainfo.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

// Carries UDP datagrams between IPv6 and sockets. Input verifies length and checksum, then finds
// one block by hash, or walks the whole list for a multicast destination, and deliver queues the
// data. Sending goes through udp6_send, which passes IPv4-mapped traffic to udp_usrreqs and the
// rest to udp6_output, where the headers are built and given to ip6_output. The version bits of a
// block, set by attach, bind and connect, steer later sends and disconnects. Where both locks are
// taken, udbinfo.mtx comes before the block's own mutex.
constexpr int kHdr = IP6_HDR_LEN;
constexpr int kUdpProto = 17;
constexpr int kPktBmcast = 0x100;
constexpr int kPktNetControl = 0x200;
constexpr int kCmdMsgSize = 5;

struct inpcb *sotoinpcb(struct socket *so) { return static_cast<struct inpcb *>(so->so_pcb); }

const uint8_t *hdr_src(const uint8_t *ip6) { return ip6 + 8; }
const uint8_t *hdr_dst(const uint8_t *ip6) { return ip6 + 24; }

// Also serves as the state test of a block: an unspecified foreign address means not connected, an
// unspecified local one means not bound to an address.
bool unspecified(const uint8_t a[16]) {
  for (int i = 0; i < 16; i++)
    if (a[i] != 0) return false;
  return true;
}

bool v4mapped(const uint8_t a[16]) {
  for (int i = 0; i < 10; i++)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

bool multicast(const uint8_t a[16]) { return a[0] == 0xff; }

// Frees whatever the caller still owns, either of which may be null, and hands the error back so
// that it can be returned directly.
int refuse(struct mbuf *m, struct mbuf *control, int error) {
  if (m != nullptr) m_freem(m);
  if (control != nullptr) m_freem(control);
  return error;
}

// The table index of a received packet: that of the receiving unit's
// IPv6 family.
uint16_t rcv_table_index(const struct mbuf *m) {
  iff_t *iff = in_ifl_family(AF_INET6_CODE, m->m_pkthdr.rcvif);
  // Without an IPv6 family on the receiving unit the lookup is not tied to one table.
  return iff != nullptr ? iff->iff_rtb_id : PCB_ANY_TABLE;
}

// The incoming-interface restriction of a block: its sender must be
// reachable through the receiving unit.
bool iif_allowed(const struct inpcb *inp, const struct mbuf *m, const uint8_t src[16]) {
  // The check runs only when both the global switch and the block's own flag are set.
  if (!ip_iif_restrict || !(inp->flags & PCBF_IFL_RESTRICT)) return true;
  iff_t *iff = in_ifl_family(AF_INET6_CODE, m->m_pkthdr.rcvif);
  struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET6_CODE, iff->iff_rtb_id) : nullptr;
  if (ip6_rtmatch(3, src, m->m_pkthdr.rcvif, rtb) != nullptr) return true;
  ip6stat.ip6s_badrcvif++;
  return false;
}

// Whether the socket's IPsec binding lets the datagram in.
bool ipsec_allows(const struct inpcb *inp, struct mbuf *m, const uint8_t *src, const uint8_t *dst, uint16_t index) {
  return ipsec6_is_inbound_pkt_valid(m, inp->socket, src, dst, m->m_pkthdr.rcvif, index);
}

// Queues a datagram on a block's socket; false when the buffer was full
// (data and control are freed).
bool deliver(struct inpcb *inp, struct mbuf *m, int off, const struct sockaddr_in6 *from) {
  struct socket *so = inp->socket;
  struct mbuf *control = nullptr;
  // Control data must be gathered here, while the IPv6 and extension headers are still in front of
  // the payload; both branches below remove headers.
  if ((inp->flags & PCBF_RECV_MASK) || (so->so_options & SO_TIMESTAMP)) ip6_savecontrol(inp, m, &control);
  if (inp->flags & PCBF_UDP_HEADERS) {
    // The socket wants the headers: it gets the IPv6 header, the UDP header and the data, without
    // extension headers. The copy is needed because stripping may discard the original.
    uint8_t saved[kHdr];
    m_copydata(m, 0, kHdr, saved);
    udp6_strip_ext_hdrs(&m, saved, off);
    if (m == nullptr) {
      if (control != nullptr) m_freem(control);
      return false;
    }
  } else {
    // Leaves only the payload: with no extension headers off is 40, so 48 bytes go.
    m_adj(m, off + int(sizeof(struct udphdr)));
  }
  if (!ip_sock_append(so, reinterpret_cast<const struct sockaddr *>(from), m, control)) {
    udpstat.udps_fullsock++;
    return false;
  }
  return true;
}

int drop(struct mbuf *m) {
  if (m != nullptr) m_freem(m);
  return IP6_PROTO_FAILED;
}

// Delivers to every match while making one copy fewer than there are listeners. A match is only
// remembered in last, and is served when the next one turns up: with listeners A, B and C, finding
// B sends a copy to A, finding C sends a copy to B, and C gets the original after the loop.
int multicast_input(struct mbuf *m, int off, const uint8_t *ip6, const struct udphdr *uh, uint16_t index) {
  struct sockaddr_in6 from;
  (void)init_sin6(&from, m);
  from.sin6_port = uh->uh_sport;
  const uint8_t *src = hdr_src(ip6), *dst = hdr_dst(ip6);
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *last = nullptr;
  for (struct inpcb *ip = udbinfo.list_head->lh_first; ip != nullptr; ip = ip->list_link.le_next) {
    struct inpcb &inp = *ip;
    if (!(inp.version & PCBV_IPV6) || inp.socket == nullptr) continue;
    if (inp.local_port != uh->uh_dport) continue;
    if (!iif_allowed(&inp, m, src)) return drop(m);
    if (!unspecified(in6p_laddr(&inp)) && memcmp(in6p_laddr(&inp), dst, 16) != 0) continue;
    // A connected block hears only its peer, so both the address and the port must agree.
    if (!unspecified(in6p_faddr(&inp)) &&
        (memcmp(in6p_faddr(&inp), src, 16) != 0 || inp.foreign_port != uh->uh_sport))
      continue;
    if (!match_inp_rtbl_index(AF_INET6_CODE, &inp, index, 1, 0)) continue;
    // Each listener's IPsec binding is asked, not only the last one's.
    if (last != nullptr && ipsec_allows(last, m, src, dst, index)) {
      struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
      // If the copy fails, this listener misses the datagram and the walk goes on.
      if (n != nullptr) (void)deliver(last, n, off, &from);
    }
    last = &inp;
    // A socket that does not share its port ends the walk; later blocks are not looked at.
    if (!(inp.socket->so_options & (SO_REUSEPORT | SO_REUSEADDR))) break;
  }
  if (last == nullptr) {
    udpstat.udps_noport++;
    udpstat.udps_noportmcast6++;
    return drop(m);
  }
  if (!ipsec_allows(last, m, src, dst, index)) return drop(m);
  (void)deliver(last, m, off, &from);
  return IP6_PROTO_DONE;
}

}  // namespace

extern "C" {

// Closes the gap between the IPv6 and UDP headers. With off = 56 there are 16 extension bytes: if
// the first mbuf holds all 56, the 40-byte header slides forward by 16 and the data start follows
// it. Otherwise all 56 bytes are trimmed and 40 are prepended, which can fail and leave *mp null.
void udp6_strip_ext_hdrs(struct mbuf **mp, const uint8_t *saved, int off) {
  int ext = off - kHdr;
  KASSERT(ext >= 0, ("off >= 0"));
  if (ext <= 0) return;
  struct mbuf *m = *mp;
  if (m->m_len >= off) {
    memmove(mtod(m, uint8_t *) + ext, mtod(m, uint8_t *), kHdr);
    m->m_data += ext;
    m->m_len -= ext;
    // m_data was moved by hand, so the packet length must be corrected by hand too.
    if (m->m_flags & M_PKTHDR) m->m_pkthdr.len -= ext;
  } else {
    m_adj(m, off);
    m = m_prepend_room(m, kHdr, M_NOWAIT);
    *mp = m;
    if (m == nullptr) return;
  }
  uint8_t *ip6 = mtod(m, uint8_t *);
  memcpy(ip6, saved, kHdr);
  // The saved header still names the first extension header as next, and that one is gone.
  ip6[6] = kUdpProto;
}

int udp6_input(struct mbuf **mp, int *offp, int) {
  int off = *offp;
  if (ip6_exthdr_check(mp, off, int(sizeof(struct udphdr))) != 0) return IP6_PROTO_FAILED;
  // Read after the check, which may replace the packet. From here this function owns it, and each
  // path must free it or pass it on.
  struct mbuf *m = *mp;
  *mp = nullptr;
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  struct udphdr uh;
  memcpy(&uh, ip6 + off, sizeof uh);
  udpstat.udps_ipackets++;
  // The payload length also counts the extension headers. With payload length 116 and off 56, 16
  // bytes are taken away and the UDP length must be exactly 100.
  int plen = (ip6[4] << 8 | ip6[5]) - (off - kHdr);
  int ulen = ntohs(uh.uh_ulen);
  if (plen != ulen || ulen < int(sizeof uh)) {
    udpstat.udps_badlen++;
    return drop(m);
  }
  // UDP over IPv6 requires a checksum, so zero is refused rather than taken as absent.
  if (uh.uh_sum == 0) {
    udpstat.udps_nosum++;
    return drop(m);
  }
  if (in6_cksum(m, kUdpProto, static_cast<uint32_t>(off), static_cast<uint32_t>(ulen)) != 0) {
    udpstat.udps_badsum++;
    return drop(m);
  }
  uint16_t index = rcv_table_index(m);
  if (multicast(hdr_dst(ip6))) return multicast_input(m, off, ip6, &uh, index);

  const uint8_t *src = hdr_src(ip6), *dst = hdr_dst(ip6);
  // Held until return, so the block found stays registered while the datagram is queued.
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = in6_pcblookup_hash(&udbinfo, src, uh.uh_sport, dst, uh.uh_dport, index, 1);
  if (inp == nullptr || inp->socket == nullptr) {
    if (udp_log_in_vain) {
      char d[48], s[48];
      strlcpy(d, ip6_sprintf(dst), sizeof d);
      strlcpy(s, ip6_sprintf(src), sizeof s);
      kern_log(6, "Connection attempt to UDP [%s]:%d from [%s]:%d\n", d, ntohs(uh.uh_dport), s,
               ntohs(uh.uh_sport));
    }
    udpstat.udps_noport++;
    // A link-level broadcast or multicast must not draw an ICMPv6 error.
    if (m->m_flags & kPktBmcast) {
      printf("UDP6: M_BMCAST is set in a unicast packet.\n");
      udpstat.udps_noportmcast6++;
      return drop(m);
    }
    // Type 1, code 4 is port unreachable. icmp6_error takes the packet over, so it is not freed
    // here.
    icmp6_error(m, 1, 4, 0);
    return IP6_PROTO_FAILED;
  }
  if (!ipsec_allows(inp, m, src, dst, index)) return drop(m);
  if (!iif_allowed(inp, m, src)) return drop(m);
  struct sockaddr_in6 from;
  (void)init_sin6(&from, m);
  from.sin6_port = uh.uh_sport;
  return deliver(inp, m, off, &from) ? IP6_PROTO_DONE : IP6_PROTO_FAILED;
}

void udp6_ctlinput(int cmd, struct sockaddr *sa, void *d) {
  if (sa == nullptr || sa->sa_len != sizeof(struct sockaddr_in6) || sa->sa_family != AF_INET6_CODE) return;
  // Bounds cmd before it indexes inet6ctlerrmap below.
  if (cmd < 0 || cmd > 21) return;
  auto *ip6cp = static_cast<struct ip6ctlparam *>(d);
  // A reported MTU is applied to the route first; the sockets are notified further down in any
  // case.
  if (cmd == kCmdMsgSize && ip6cp != nullptr) {
    uint32_t mtu = ip6cp->ip6c_mtu;
    if (ip6_pmtu_discovery && mtu != 0) {
      const auto *dst = reinterpret_cast<const struct sockaddr_in6 *>(sa);
      struct rtentry *rt = ip6_rtfind(&dst->sin6_addr, 13, 0, 11, 0, ip6cp->ip6c_rtb);
      if (rt != nullptr && in6_adjust_mtu(rt, &mtu))
        kern_log(5, "MTU for %s reduced to %u\n", ip6_sprintf(dst->sin6_addr.s6_addr), mtu);
    }
  }
  // These commands concern the whole destination, so the quoted packet is ignored and the
  // notification goes out with zero ports. Other commands without an error mapping end here.
  if (cmd == 6 || (cmd >= 14 && cmd <= 17)) {
    ip6cp = nullptr;
  } else if (inet6ctlerrmap[cmd] == 0) {
    return;
  }
  if (ip6cp != nullptr) {
    uint16_t ports[2];
    struct mbuf *m = ip6cp->ip6c_m;
    // The quoted packet must reach far enough to hold both port numbers.
    if (m == nullptr || m->m_pkthdr.len < ip6cp->ip6c_off + int(sizeof ports)) return;
    m_copydata(m, ip6cp->ip6c_off, sizeof ports, ports);
    // The quoted packet was sent from here, so its destination port is the foreign port and its
    // source port the local one.
    in6_pcbnotify(&udbinfo, sa, ports[1], reinterpret_cast<const struct sockaddr *>(ip6cp->ip6c_src), ports[0],
                  cmd, &ip6cp->ip6c_mtu, udp_notify);
  } else {
    auto *p = static_cast<struct ip6ctlparam *>(d);
    in6_pcbnotify(&udbinfo, sa, 0, reinterpret_cast<const struct sockaddr *>(&sa6_any), 0, cmd,
                  p != nullptr ? &p->ip6c_mtu : nullptr, udp_notify);
  }
}

// Consumes m and control on success and failure alike. The destination is addr6 or, when that is
// null, the connected peer.
int udp6_output(struct inpcb *inp, struct mbuf *m, struct sockaddr *addr6, struct mbuf *control,
                struct thread *td) {
  int priv = td != nullptr && suser(td) == 0;
  struct ip6_pktopts opt, *optp = in6p(inp)->outputopts.p;
  struct ip6_sendopts so{};
  so.rtable = 0;
  // Stays -1 unless the control data names a table, since 0 is a valid index.
  int rtable_index = -1;
  bool own_opts = false;
  auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(addr6);
  if (control != nullptr) {
    so.trust_src = sin6 != nullptr && multicast(sin6->sin6_addr.s6_addr);
    if (int error = ip6_setpktopts(control, &opt, optp, priv, kUdpProto, &so, inp))
      return refuse(m, control, error);
    optp = &opt;
    own_opts = true;
    if (so.rtable_seen) rtable_index = so.rtable;
  }
  // The single exit once the options are parsed. It captures m and control by reference, so it
  // frees whatever they hold at the time of the call, and on success it still releases the options
  // and the control data.
  auto finish = [&](int error) {
    if (own_opts) ip6_clearpktopts(&opt, -1);
    return refuse(m, control, error);
  };

  const uint8_t *faddr, *laddr = nullptr;
  uint16_t fport;
  int error = 0;
  if (sin6 != nullptr) {
    if (sin6->sin6_port == 0) return finish(EADDRNOTAVAIL);
    if (!unspecified(in6p_faddr(inp))) return finish(EISCONN);
    faddr = sin6->sin6_addr.s6_addr;
    fport = sin6->sin6_port;
    // udp6_send diverts mapped destinations unless the socket is IPv6-only, so from there only the
    // EINVAL case is reached.
    if (v4mapped(faddr)) {
      if ((inp->flags & PCBF_V6_ONLY) ||
          (!unspecified(in6p_laddr(inp)) && !v4mapped(in6p_laddr(inp))))
        return finish(EINVAL);
      // IPv4 work goes through the IPv4 requests, not here.
      return finish(EAFNOSUPPORT);
    }
    if (so.src_given)
      laddr = so.src;
    else
      laddr = in6_selectsrc(sin6, inp, optp, &error, static_cast<uint16_t>(rtable_index > 0 ? rtable_index : 0));
    if (laddr == nullptr) return finish(error != 0 ? error : EADDRNOTAVAIL);
    // A first send from an unbound socket picks its local port here, before the UDP header is
    // filled in.
    if (inp->local_port == 0) {
      if (int e = in6_pcbsetport(laddr, inp, td != nullptr ? td->td_ucred : inp->socket->so_cred))
        return finish(e);
    }
  } else {
    if (unspecified(in6p_faddr(inp))) return finish(ENOTCONN);
    if (v4mapped(in6p_faddr(inp))) {
      if (inp->flags & PCBF_V6_ONLY) {
        kern_log(6, "udp6_output: IPV6_V6ONLY option was set for a connected socket\n");
        return finish(EINVAL);
      }
      return finish(EAFNOSUPPORT);
    }
    faddr = in6p_faddr(inp);
    laddr = in6p_laddr(inp);
    fport = inp->foreign_port;
  }

  // Taken before the headers are prepended, because that enlarges the packet length.
  int plen = m->m_pkthdr.len;
  int hlen = kHdr + int(sizeof(struct udphdr));
  m = m_prepend_room(m, hlen, M_NOWAIT);
  if (m == nullptr) return finish(ENOBUFS);
  uint8_t *ip6 = mtod(m, uint8_t *);
  struct udphdr uh;
  uh.uh_sport = inp->local_port;
  uh.uh_dport = fport;
  // A length that does not fit 16 bits is written as 0: 65527 data bytes give 65535, one more
  // gives 0.
  uh.uh_ulen = plen + 8 > 0xffff ? 0 : htons(static_cast<uint16_t>(plen + 8));
  uh.uh_sum = 0;
  if (ipsec_set_so_in_mbuf(m, inp->socket) != 0) return finish(ENOMEM);

  // Keeps the traffic class and flow label in the low 28 bits and puts version 6 above them.
  uint32_t flow = (ntohl(inp->flow) & 0x0fffffffu) | 0x60000000u;
  flow = htonl(flow);
  memcpy(ip6, &flow, 4);
  uint16_t pl = plen + 8 > 0xffff ? 0 : htons(static_cast<uint16_t>(plen + 8));
  memcpy(ip6 + 4, &pl, 2);
  ip6[6] = kUdpProto;
  memcpy(ip6 + 8, laddr, 16);
  memcpy(ip6 + 24, faddr, 16);
  uint32_t oif = so.oif;
  // The interface is settled first because the hop limit is selected for it.
  if (!so.oif_given) {
    struct in6_dstif_pcb dp = {inp->bound_ifl, 0};
    oif = in6_get_dstif(nullptr, optp, faddr, &dp);
  }
  ip6[7] = static_cast<uint8_t>(in6_selecthlim(inp, oif));
  memcpy(ip6 + kHdr, &uh, sizeof uh);
  // Both addresses and the UDP header, with a zero checksum field, must be in place before this
  // sum.
  uint16_t sum = in6_cksum(m, kUdpProto, kHdr, static_cast<uint32_t>(plen + 8));
  // Zero would mean no checksum, which udp6_input drops; 0xffff is the same value in ones'
  // complement.
  if (sum == 0) sum = 0xffff;
  memcpy(ip6 + kHdr + 6, &sum, 2);
  udpstat.udps_opackets++;
  // The cast cuts off the version: 0x6c000000 shifted by 20 is 0x6c0, which leaves 0xc0, or 192,
  // and so sets the flag.
  uint8_t tclass = static_cast<uint8_t>(ntohl(flow) >> 20);
  if (tclass >= 192) m->m_flags |= kPktNetControl;
  m->m_pkthdr.rcvif = so.rcvif;
  m->m_pkthdr.nh_idx = oif;

  struct rtb *rtb;
  if (rtable_index >= 0)
    rtb = rt_table_get(AF_INET6_CODE, static_cast<uint16_t>(rtable_index));
  else
    rtb = in_rtb_lookup(AF_INET6_CODE, inp, oif, IN_RTB_NO_ID, 0);
  struct mbuf *out = m;
  // ip6_output now owns the packet; clearing m keeps finish from freeing it again.
  m = nullptr;
  error = ip6_output(out, optp, rtb, nullptr,
                     static_cast<int>(inp->socket->so_options & (SO_DONTROUTE | SO_BROADCAST)), inp);
  return finish(error);
}

}  // extern "C"

// ---- requests ----

namespace {

int udp6_abort(struct socket *so) {
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  // Locked without a guard because in6_pcbdetach takes over the locked block; nothing here may
  // touch it afterwards.
  mtx_lock(&inp->mtx);
  soisdisconnected(so);
  in6_pcbdetach(inp);
  return 0;
}

int udp6_attach(struct socket *so, int proto, struct thread *) {
  mtx_guard registry(&udbinfo.mtx);
  if (sotoinpcb(so) != nullptr) return EINVAL;
  if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
    if (int error = soreserve(so, static_cast<u_long>(udp_sendspace), static_cast<u_long>(udp_recvspace)))
      return error;
  }
  if (int error = in_pcballoc(so, &udbinfo, "udp6inp")) return error;
  struct inpcb *inp = sotoinpcb(so);
  mtx_guard pcb(&inp->mtx);
  inp->version |= PCBV_IPV6;
  // A new socket is dual-stack unless it is marked IPv6-only.
  if (!(inp->flags & PCBF_V6_ONLY)) inp->version |= PCBV_IPV4;
  in6p(inp)->hlim = -1;
  in6p(inp)->cksum = -1;
  inp->protocol = static_cast<uint8_t>(proto);
  inp->ttl = static_cast<uint8_t>(ip_defttl);
  return 0;
}

// Recomputes which protocols the block serves. The wildcard address on a socket that is not
// IPv6-only gives both, a mapped address gives IPv4 alone through in_pcbbind, and anything else
// gives IPv6 alone.
int udp6_bind(struct socket *so, struct sockaddr *nam, struct thread *td) {
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  mtx_guard pcb(&inp->mtx);
  struct ucred *cred = td != nullptr ? td->td_ucred : so->so_cred;
  inp->version &= static_cast<uint8_t>(~PCBV_IPV4);
  inp->version |= PCBV_IPV6;
  auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
  if (!(inp->flags & PCBF_V6_ONLY) && nam != nullptr && nam->sa_len >= sizeof(struct sockaddr_in6)) {
    if (unspecified(sin6->sin6_addr.s6_addr)) {
      inp->version |= PCBV_IPV4;
    } else if (v4mapped(sin6->sin6_addr.s6_addr)) {
      struct sockaddr_in sin;
      in6_sin6_2_sin(&sin, sin6);
      inp->version |= PCBV_IPV4;
      inp->version &= static_cast<uint8_t>(~PCBV_IPV6);
      return in_pcbbind(inp, reinterpret_cast<struct sockaddr *>(&sin), cred);
    }
  }
  return in6_pcbbind(inp, nam, cred);
}

int udp6_connect(struct socket *so, struct sockaddr *nam, struct thread *td) {
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  mtx_guard pcb(&inp->mtx);
  struct ucred *cred = td != nullptr ? td->td_ucred : so->so_cred;
  auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
  if (!(inp->flags & PCBF_V6_ONLY) && nam != nullptr && nam->sa_len >= sizeof(struct sockaddr_in6) &&
      v4mapped(sin6->sin6_addr.s6_addr)) {
    if (inp->foreign_addr.ipa_v4.s_addr != 0) return EISCONN;
    struct sockaddr_in sin;
    in6_sin6_2_sin(&sin, sin6);
    int error = in_pcbconnect(inp, reinterpret_cast<struct sockaddr *>(&sin), cred);
    if (error == 0) {
      // The bits change only once the connect has succeeded. From then on a send without an
      // address takes the IPv4 path.
      inp->version |= PCBV_IPV4;
      inp->version &= static_cast<uint8_t>(~PCBV_IPV6);
      soisconnected(so);
    }
    return error;
  }
  if (!unspecified(in6p_faddr(inp))) return EISCONN;
  int error = in6_pcbconnect(inp, nam, cred);
  if (error == 0) {
    if (!(inp->flags & PCBF_V6_ONLY)) {
      inp->version &= static_cast<uint8_t>(~PCBV_IPV4);
      inp->version |= PCBV_IPV6;
    }
    soisconnected(so);
  }
  return error;
}

int udp6_detach(struct socket *so) {
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  mtx_lock(&inp->mtx);
  if (inp->flags & PCBF_RECV_HOPOPTS) {
    if (ip6_recv_hopopts[inp->protocol] > 0) ip6_recv_hopopts[inp->protocol]--;
    // Clearing the flag together with the count keeps this socket from being subtracted twice.
    inp->flags &= ~uint32_t{PCBF_RECV_HOPOPTS};
  }
  in6_pcbdetach(inp);
  return 0;
}

int udp6_disconnect(struct socket *so) {
  struct inpcb *inp;
  {
    mtx_guard registry(&udbinfo.mtx);
    inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
  }
  // The registry lock has been released by now, so the IPv4 request is not entered with it held.
  // Its result is ignored.
  if (inp->version & PCBV_IPV4) {
    (void)udp_usrreqs.pru_disconnect(so);
    return 0;
  }
  {
    mtx_guard registry(&udbinfo.mtx);
    mtx_lock(&inp->mtx);
    if (unspecified(in6p_faddr(inp))) {
      mtx_unlock(&inp->mtx);
      return 0;
    }
    in6_pcbdisconnect(inp);
    // The disconnect may have detached the block, so it is touched and unlocked only if the socket
    // still points to it.
    if (so->so_pcb == inp) {
      memset(in6p_laddr(inp), 0, 16);
      mtx_unlock(&inp->mtx);
    }
  }
  SOCK_LOCK(so);
  so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
  SOCK_UNLOCK(so);
  return 0;
}

int udp6_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
              struct thread *td) {
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return refuse(m, control, EINVAL);
  if (addr != nullptr) {
    if (addr->sa_len != sizeof(struct sockaddr_in6)) return refuse(m, control, EINVAL);
    if (addr->sa_family != AF_INET6_CODE) return refuse(m, control, EAFNOSUPPORT);
  }
  if (!(inp->flags & PCBF_V6_ONLY)) {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
    // An explicit destination decides; without one the block's version bits do, as left by attach,
    // bind or connect.
    bool as_v4 = sin6 != nullptr ? v4mapped(sin6->sin6_addr.s6_addr) : (inp->version & PCBV_IPV4) != 0;
    if (as_v4) {
      if (!unspecified(in6p_laddr(inp)) && !v4mapped(in6p_laddr(inp))) return refuse(m, control, EINVAL);
      // Rewrites the caller's address in place into its IPv4 form, so it is no longer a
      // sockaddr_in6 afterwards.
      if (addr != nullptr) in6_sin6_2_sin_in_sock(addr);
      return udp_usrreqs.pru_send(so, flags, m, addr, control, td);
    }
  }
  return udp6_output(inp, m, addr, control, td);
}

// Shutdown is IPv4 UDP's.
int udp6_shutdown(struct socket *so) { return udp_usrreqs.pru_shutdown(so); }

}  // namespace

// The address requests use the mapped variants because a block here may hold IPv4 addresses.
struct pr_usrreqs udp6_usrreqs = {
    .pru_abort = udp6_abort,
    .pru_accept = nullptr,
    .pru_attach = udp6_attach,
    .pru_bind = udp6_bind,
    .pru_connect = udp6_connect,
    .pru_connect2 = nullptr,
    .pru_control = nullptr,
    .pru_detach = udp6_detach,
    .pru_disconnect = udp6_disconnect,
    .pru_listen = nullptr,
    .pru_peeraddr = in6_mapped_peeraddr,
    .pru_rcvd = nullptr,
    .pru_rcvoob = nullptr,
    .pru_send = udp6_send,
    .pru_sense = nullptr,
    .pru_shutdown = udp6_shutdown,
    .pru_sockaddr = in6_mapped_sockaddr,
    .pru_sosend = nullptr,
    .pru_soreceive = nullptr,
    .pru_sopoll = nullptr,
    .pru_sosetlabel = in_pcbsosetlabel,
};
