// The segments TCP sends outside its output path: control segments for
// input and the keepalive timer, the resets the packet filters order, and
// the ACKs of connections in TIME-WAIT; and the time-wait record itself,
// which a connection takes in place of its control block once it is closed.

#include "netinet/tcp_timewait.h"

#include "i386/include/in_cksum.h"
#include "net/route.h"
#include "netinet/in_rtb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "netinet/tcpip.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netkey/ipsec_output.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "vm/uma.h"

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr int kIpLen = sizeof(struct ip);
constexpr int kTcpLen = sizeof(struct tcphdr);
constexpr int kIp6Len = sizeof(struct tcpip_ip6hdr);
constexpr uint32_t kPktBcast = 0x100;  // arrived as a link broadcast or multicast
constexpr int kTimestampOptLen = 12;
constexpr uint8_t kOptNop = 1, kOptTimestamp = 8, kOptTimestampLen = 10;

bool in_multicast(struct in_addr a) { return (ntohl(a.s_addr) & 0xf0000000u) == 0xe0000000u; }

// The pseudo-header sum of a segment: addresses, protocol and length.
uint32_t pseudo_sum(const struct ip *ip, int tcplen) {
  return (ip->ip_src.s_addr >> 16) + (ip->ip_src.s_addr & 0xffff) + (ip->ip_dst.s_addr >> 16) +
         (ip->ip_dst.s_addr & 0xffff) + htons(kProtoTcp) + htons(static_cast<uint16_t>(tcplen));
}

// Free room of a receive buffer, 0 when either of its limits is reached.
int receive_space(const struct socket *so) {
  if (so == nullptr) return 0;
  const struct sockbuf *sb = &so->so_rcv;
  long bytes = static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc);
  long mbufs = static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt);
  if (bytes <= 0 || mbufs <= 0) return 0;
  return static_cast<int>(bytes < mbufs ? bytes : mbufs);
}

// The saved IP options of a PCB: the record and its bytes, or none.
const struct ip_optrec *pcb_options(const struct inpcb *inp) {
  if (inp == nullptr || inp->ip_options == nullptr) return nullptr;
  const auto *rec = mtod(inp->ip_options, const struct ip_optrec *);
  return rec->ior_len != 0 ? rec : nullptr;
}
const uint8_t *option_bytes(const struct ip_optrec *rec) { return reinterpret_cast<const uint8_t *>(rec + 1); }

// The SA a response is signed with, and whether this call took it.
struct response_sa {
  struct secasvar *sa = nullptr;
  bool own = false;
  ~response_sa() {
    if (own && sa != nullptr) key_freesav(sa);
  }
};

// The SA for an answer to the given headers when the connection has none:
// looked up under the destination port, and without a connection again
// under the source port.
struct secasvar *response_lookup(struct rtb *rtb, const void *ipgen, const struct tcphdr *th, bool connected) {
  const char *name = rtb != nullptr ? rtb->rtb_name : "default";
  const void *src, *dst;
  const bool v6 = (*static_cast<const uint8_t *>(ipgen) >> 4) == 6;
  if (v6) {
    const auto *ip6 = static_cast<const struct tcpip_ip6hdr *>(ipgen);
    src = ip6->ip6_dst;
    dst = ip6->ip6_src;
  } else {
    const auto *ip = static_cast<const struct ip *>(ipgen);
    src = &ip->ip_dst;
    dst = &ip->ip_src;
  }
  struct secasvar *sa = tcp_getkey_subr(v6, name, src, dst, th->th_dport, th->th_sport, 0);
  if (sa == nullptr && !connected) sa = tcp_getkey_subr(v6, name, src, dst, th->th_dport, th->th_sport, 1);
  return sa;
}

int twrespond4(struct mbuf *m, struct inpcb *inp, struct ip *ip, struct tcphdr *th, int tcplen, uint32_t pseudo,
               int dontroute);

void swap_addresses6(struct tcpip_ip6hdr *ip6) {
  uint8_t a[16];
  memcpy(a, ip6->ip6_src, 16);
  memcpy(ip6->ip6_src, ip6->ip6_dst, 16);
  memcpy(ip6->ip6_dst, a, 16);
}

// Room for the signature option behind the TCP header that ends the first
// buffer: in that buffer when it is writable and has room, else in a new
// buffer chained behind it. The option's bytes, or none.
uint8_t *signature_room(struct mbuf *m, int len) {
  if (m_writable(m) && m_trailingspace(m) >= len) {
    uint8_t *p = m->m_data + m->m_len;
    m->m_len += len;
    return p;
  }
  struct mbuf *n = m_getone(M_NOWAIT, MT_DATA);
  if (n == nullptr) return nullptr;
  n->m_len = len;
  m->m_next = n;
  return mtod(n, uint8_t *);
}

// A rejected segment whose first buffer may not be written in place gets
// its headers copied into a buffer of its own.
struct mbuf *writable_headers(struct mbuf *m, int len) {
  if (m_writable(m)) return m;
  struct mbuf *n = m_gethead(M_NOWAIT, MT_HEADER);
  if (n == nullptr) {
    m_freem(m);
    return nullptr;
  }
  m_move_pkthdr(n, m);
  m_copydata(m, 0, len, mtod(n, uint8_t *));
  n->m_len = len;
  m_freem(m);
  return n;
}

// A response's TCP header after its ports, for either family, counted as
// sent.
void fill_response(struct tcphdr *nth, const struct tcpcb *tp, uint32_t seq, uint32_t ack, int flags, int siglen,
                   int win) {
  nth->th_seq = htonl(seq);
  nth->th_ack = htonl(ack);
  nth->th_off = static_cast<uint8_t>((kTcpLen + siglen) / 4 << 4);
  nth->th_flags = static_cast<uint8_t>(flags);
  nth->th_win = htons(static_cast<uint16_t>(tp != nullptr ? win >> tp->rcv_scale : win));
  nth->th_urp = 0;
  nth->th_sum = 0;
  if (flags & (TH_SYN | TH_FIN | TH_RST)) tcpstat.control_sent++;
  if (flags & TH_RST) tcpstat.resets_sent++;
}

// Steps 3 to 10 of an answer over IPv6: the fixed 40-byte header (a
// received segment's extension headers are not kept), flow 0, and IPv6
// output with no options.
void respond6(struct tcpcb *tp, void *ipgen, struct tcphdr *th, struct mbuf *m, uint32_t ack, uint32_t seq, int flags,
              struct rtb *rtb, struct rtentry *rt, struct secasvar *sa, struct keychain_elem *elem, int siglen,
              int win) {
  struct inpcb *inp = tp != nullptr ? tp->inpcb : nullptr;
  struct tcpip_ip6hdr *ip6;
  struct tcphdr *nth;
  if (m == nullptr) {
    m = m_gethead(M_NOWAIT, MT_HEADER);
    if (m == nullptr) return;
    m->m_data = m->m_pktdat + ((MHDRLEN - kIp6Len - kTcpLen - siglen) & ~3);
    ip6 = mtod(m, struct tcpip_ip6hdr *);
    memcpy(ip6, ipgen, kIp6Len);
    nth = reinterpret_cast<struct tcphdr *>(ip6 + 1);
    memcpy(nth, th, kTcpLen);
    flags = TH_ACK;
  } else {
    m_freem(m->m_next);
    m->m_next = nullptr;
    m->m_data = static_cast<uint8_t *>(ipgen);
    ip6 = mtod(m, struct tcpip_ip6hdr *);
    swap_addresses6(ip6);
    nth = reinterpret_cast<struct tcphdr *>(ip6 + 1);
    if (th != nth) {
      nth->th_sport = th->th_sport;
      nth->th_dport = th->th_dport;
    }
    uint16_t port = nth->th_sport;
    nth->th_sport = nth->th_dport;
    nth->th_dport = port;
  }
  ip6->ip6_flow = htonl(0x60000000u);
  ip6->ip6_nxt = kProtoTcp;
  m->m_len = kIp6Len + kTcpLen;
  m->m_pkthdr.len = m->m_len + siglen;
  m->m_pkthdr.rcvif = 0;
  m->m_pkthdr.nh_idx = 0;

  fill_response(nth, tp, seq, ack, flags, siglen, win);

  const int tcplen = kTcpLen + siglen;
  if (siglen != 0) {
    uint8_t *opt = signature_room(m, siglen);
    if (opt == nullptr) {
      m_freem(m);
      return;
    }
    tcp_signature_put(opt, sa, elem, m, ip6, nth, tcplen, kIp6Len + tcplen);
  }
  ip6->ip6_plen = htons(static_cast<uint16_t>(tcplen));
  nth->th_sum = in6_cksum(m, kProtoTcp, kIp6Len, static_cast<uint32_t>(tcplen));

  struct socket *so = inp != nullptr ? inp->socket : nullptr;
  if (ipsec_set_so_in_mbuf(m, so) != 0) {
    m_freem(m);
    return;
  }
  // The hop limit of the unit the cached route leaves by, when there is
  // one: a limit learnt there from router advertisements holds.
  const rnh_t *nh = rt != nullptr ? rt_get_final_nexthop(rt, 1, nullptr, rtb) : nullptr;
  ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(inp, nh != nullptr ? nh->rnh_ifl_index : 0));
  (void)ip6_output(m, nullptr, rtb, rt, 0, inp);
}

// The tail of a filter's reset, for either family: the TCP header's length
// checked, the segment put in host order with `len` (the IP header's length
// word) its data's length, then the reset: RST answering an ACK, else
// RST|ACK of what the segment carried.
template <class Ip>
void reset_from(struct mbuf *m, Ip *ip, struct tcphdr *th, int tcplen, int iplen, uint16_t Ip::*len) {
  const int off = tcp_hdrlen(th);
  if (off < kTcpLen || off > tcplen) {
    tcpstat.bad_offset++;
    m_freem(m);
    return;
  }
  const int datalen = tcplen - off;
  if (off > kTcpLen) {
    if ((m = m_pullup(m, iplen + off)) == nullptr) {
      tcpstat.short_segments++;
      return;
    }
    ip = mtod(m, Ip *);
    th = reinterpret_cast<struct tcphdr *>(ip + 1);
  }
  ip->*len = static_cast<uint16_t>(datalen);
  const uint32_t seq = ntohl(th->th_seq), ackno = ntohl(th->th_ack);
  th->th_seq = seq;
  th->th_ack = ackno;
  th->th_win = ntohs(th->th_win);
  th->th_urp = ntohs(th->th_urp);
  m->m_data += iplen + off;
  m->m_len -= iplen + off;
  if (th->th_flags & TH_ACK) {
    tcp_respond(nullptr, ip, th, m, 0, ackno, TH_RST);
  } else {
    const uint32_t seqlen = static_cast<uint32_t>(datalen) + ((th->th_flags & TH_SYN) ? 1 : 0);
    tcp_respond(nullptr, ip, th, m, seq + seqlen, 0, TH_RST | TH_ACK);
  }
}

// An IPv6 address no reset goes to or answers: multicast, unspecified,
// IPv4-compatible (but :: and ::1), or IPv4-mapped multicast.
bool no_reset6(const uint8_t a[16], bool dst) {
  if (in6_is_multicast(a) || in6_is_unspecified(a)) return true;
  static const uint8_t zero[12] = {};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(a, zero, 12) == 0) {
    if (dst && a[12] == 0xff && a[13] == 0xff && a[14] == 0xff && a[15] == 0xff) return true;
    return !in6_is_loopback(a);
  }
  return memcmp(a, mapped, 12) == 0 && (a[12] & 0xf0) == 0xe0;
}

// The reset the IPv6 filter orders: extension headers go, no checksum test.
void sendreset6(struct mbuf *m, int hlen) {
  auto *ip6 = mtod(m, struct tcpip_ip6hdr *);
  const int tcplen = ntohs(ip6->ip6_plen) - (hlen - kIp6Len);
  if (tcplen < kTcpLen || hlen + tcplen > m->m_pkthdr.len) {
    tcpstat.short_segments++;
    m_freem(m);
    return;
  }
  if ((m = writable_headers(m, hlen + kTcpLen)) == nullptr) return;
  if (hlen > kIp6Len) {
    memmove(mtod(m, uint8_t *) + hlen - kIp6Len, mtod(m, uint8_t *), kIp6Len);
    m_adj(m, hlen - kIp6Len);
  }
  ip6 = mtod(m, struct tcpip_ip6hdr *);
  ip6->ip6_nxt = kProtoTcp;
  auto *th = reinterpret_cast<struct tcphdr *>(ip6 + 1);
  if ((m->m_flags & kPktBcast) || no_reset6(ip6->ip6_src, false) || no_reset6(ip6->ip6_dst, true) ||
      (th->th_flags & TH_RST)) {
    m_freem(m);
    return;
  }
  reset_from(m, ip6, th, tcplen, kIp6Len, &tcpip_ip6hdr::ip6_plen);
}

}  // namespace

void tcp_respond(struct tcpcb *tp, void *ipgen, struct tcphdr *th, struct mbuf *m, uint32_t ack, uint32_t seq,
                 int flags) {
  struct inpcb *inp = tp != nullptr ? tp->inpcb : nullptr;
  // The header given decides the family: the template of an IPv6
  // connection, or the segment answered.
  const bool v6 = (*static_cast<const uint8_t *>(ipgen) >> 4) == 6;
  const int family = v6 ? AF_INET6_CODE : AF_INET;

  // Step 1: the window, the cached route and the connection's SA.
  int win = 0;
  struct rtentry *rt = nullptr;
  response_sa sa;
  if (tp != nullptr) {
    if (!(flags & TH_RST)) {
      win = receive_space(inp->socket);
      long most = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
      if (win > most) win = static_cast<int>(most);
    }
    rt = inp->route;
    sa.sa = static_cast<struct secasvar *>(tp->sig_sa);
  }

  // Step 2: the table, and an SA looked up for the segment's addresses.
  struct rtb *rtb = tp != nullptr ? tcp_rtb(tp) : in_ifl_rtb(family, m != nullptr ? m->m_pkthdr.rcvif : 0);
  if (sa.sa == nullptr) {
    sa.sa = response_lookup(rtb, ipgen, th, tp != nullptr);
    sa.own = sa.sa != nullptr;
  }
  struct keychain_elem *elem = nullptr;
  int siglen = 0;
  if (sa.sa != nullptr) {
    siglen = tcp_signature_len(sa.sa, &elem);
    if (siglen < 0) {
      tcpstat.auth_no_key++;
      m_freem(m);
      return;
    }
  }

  if (v6) return respond6(tp, ipgen, th, m, ack, seq, flags, rtb, rt, sa.sa, elem, siglen, win);

  // Step 3: the headers, in a new buffer or in the one given.
  struct ip *ip;
  struct tcphdr *nth;
  const struct ip_optrec *opts = nullptr;
  int optlen = 0;
  if (m == nullptr) {
    m = m_gethead(M_NOWAIT, MT_HEADER);
    if (m == nullptr) return;
    opts = pcb_options(inp);
    optlen = opts != nullptr ? opts->ior_len : 0;
    int hdrs = kIpLen + optlen + kTcpLen;
    m->m_data = m->m_pktdat + ((MHDRLEN - hdrs - siglen) & ~3);
    ip = mtod(m, struct ip *);
    memcpy(ip, ipgen, kIpLen);
    if (optlen != 0) memcpy(reinterpret_cast<uint8_t *>(ip + 1), option_bytes(opts), optlen);
    nth = reinterpret_cast<struct tcphdr *>(reinterpret_cast<uint8_t *>(ip + 1) + optlen);
    memcpy(nth, th, kTcpLen);
    flags = TH_ACK;
  } else {
    m_freem(m->m_next);
    m->m_next = nullptr;
    m->m_data = static_cast<uint8_t *>(ipgen);
    ip = mtod(m, struct ip *);
    struct in_addr a = ip->ip_src;
    ip->ip_src = ip->ip_dst;
    ip->ip_dst = a;
    nth = reinterpret_cast<struct tcphdr *>(ip + 1);
    if (th != nth) {
      nth->th_sport = th->th_sport;
      nth->th_dport = th->th_dport;
    }
    uint16_t port = nth->th_sport;
    nth->th_sport = nth->th_dport;
    nth->th_dport = port;
  }

  // Step 4: lengths and the interface indexes of a fresh packet.
  m->m_len = kIpLen + optlen + kTcpLen;
  m->m_pkthdr.len = m->m_len + siglen;
  m->m_pkthdr.rcvif = 0;
  m->m_pkthdr.nh_idx = 0;

  // Step 5: a source route sends the answer to its first hop.
  if (opts != nullptr && opts->ior_first != 0 && opts->ior_first + 4 <= opts->ior_len) {
    uint8_t *hop = reinterpret_cast<uint8_t *>(ip + 1) + opts->ior_first;
    uint32_t first;
    memcpy(&first, hop, 4);
    memcpy(hop, &ip->ip_dst.s_addr, 4);
    ip->ip_dst.s_addr = first;
    rt = nullptr;
  }

  // Step 6: the TCP header.
  fill_response(nth, tp, seq, ack, flags, siglen, win);

  // Step 7: the IP header.
  ip->ip_vhl = static_cast<uint8_t>(IPVERSION << 4 | (kIpLen + optlen) >> 2);
  ip->ip_tos = inp != nullptr ? inp->tos : 0;
  ip->ip_ttl = static_cast<uint8_t>(inp != nullptr ? inp->ttl : ip_defttl);
  ip->ip_p = kProtoTcp;
  ip->ip_off = path_mtu_discovery ? htons(IP_DF) : 0;

  // Step 8: the signature.
  const int tcplen = kTcpLen + siglen;
  if (siglen != 0) {
    uint8_t *opt = signature_room(m, siglen);
    if (opt == nullptr) {
      m_freem(m);
      return;
    }
    tcp_signature_put(opt, sa.sa, elem, m, ip, nth, tcplen, kIpLen + optlen + tcplen);
  }

  // Step 9: lengths and the checksum.
  const int iphlen = kIpLen + optlen;
  ip->ip_len = htons(static_cast<uint16_t>(m->m_pkthdr.len));
  nth->th_sum = in_checksum(m, tcplen, iphlen, pseudo_sum(ip, tcplen));

  // Step 10: out, through the don't-route table when the socket asks.
  struct socket *so = inp != nullptr ? inp->socket : nullptr;
  if (ipsec_set_so_in_mbuf(m, so) != 0) {
    m_freem(m);
    return;
  }
  int out_flags = 0;
  if (so != nullptr && (so->so_options & SO_DONTROUTE)) {
    rtb = in_rtb_lookup(AF_INET, inp, inp->bound_ifl, IN_RTB_NO_ID, 0);
    out_flags = IP_ROUTETOIF;
  }
  (void)ip_output(m, rtb, rt, out_flags, inp);
}

void tcp_sendreset(struct mbuf *m, int hlen) {
  // Step 1: the IP and TCP headers in the first buffer, writable.
  if (m->m_len < hlen + kTcpLen && (m = m_pullup(m, hlen + kTcpLen)) == nullptr) {
    tcpstat.short_segments++;
    return;
  }
  auto *ip = mtod(m, struct ip *);
  if ((ip->ip_vhl >> 4) == 6) return sendreset6(m, hlen);
  const int iplen = ntohs(ip->ip_len);
  const int tcplen = iplen - hlen;
  if (tcplen < kTcpLen || iplen > m->m_pkthdr.len) {
    tcpstat.short_segments++;
    m_freem(m);
    return;
  }

  // Step 2: the checksum; the options go.
  if (in_checksum(m, tcplen, hlen, pseudo_sum(ip, tcplen)) != 0) {
    tcpstat.bad_checksum++;
    m_freem(m);
    return;
  }
  if ((m = writable_headers(m, hlen + kTcpLen)) == nullptr) return;
  ip = mtod(m, struct ip *);
  if (hlen > kIpLen) {
    memmove(mtod(m, uint8_t *) + hlen - kIpLen, ip, kIpLen);
    m_adj(m, hlen - kIpLen);
    ip = mtod(m, struct ip *);
    ip->ip_vhl = IPVERSION << 4 | kIpLen >> 2;
  }
  auto *th = reinterpret_cast<struct tcphdr *>(ip + 1);

  // Step 3: no answer to broadcasts, multicasts or resets.
  if ((m->m_flags & kPktBcast) || in_multicast(ip->ip_src) || in_multicast(ip->ip_dst) ||
      ip->ip_dst.s_addr == INADDR_BROADCAST || (th->th_flags & TH_RST)) {
    m_freem(m);
    return;
  }

  // Steps 4 and 5: the header's length, host order, the reset.
  reset_from(m, ip, th, tcplen, kIpLen, &ip::ip_len);
}

void tcp_twstart(struct tcpcb *tp) {
  struct inpcb *inp = tp->inpcb;

  // Step 1: a record, the oldest one when the zone is spent.
  auto *tw = static_cast<struct tcptw *>(uma_zalloc(tcptw_zone, M_NOWAIT));
  if (tw == nullptr) tw = tcp_timer_2msl_tw(1);
  if (tw == nullptr) {
    (void)tcp_close(tp);
    return;
  }

  // Step 2: what the record keeps of the connection.
  *tw = {};
  tw->tw_inpcb = inp;
  tw->tw_snd_nxt = tp->snd_nxt;
  tw->tw_rcv_nxt = tp->rcv_nxt;
  tw->tw_iss = tp->iss;
  tw->tw_irs = tp->irs;
  uint32_t win = SEQ_GT(tp->rcv_adv, tp->rcv_nxt) ? (tp->rcv_adv - tp->rcv_nxt) >> tp->rcv_scale : 0;
  tw->tw_last_win = static_cast<uint16_t>(win > TCP_MAXWIN ? TCP_MAXWIN : win);
  const uint32_t ts_flags = TCB_REQ_TSTMP | TCB_RCVD_TSTMP | TCB_NOOPT;
  tw->tw_recent = (tp->flags & ts_flags) == (TCB_REQ_TSTMP | TCB_RCVD_TSTMP) ? tp->ts_recent : 0;
  tw->tw_starttime = tp->starttime;
  tw->tw_flags = tp->flags;
  if (tp->sig_sa != nullptr) tw->tw_sig_sa = key_dupsav(static_cast<struct secasvar *>(tp->sig_sa));

  // Step 3: the control block goes.
  const bool acknow = (tp->flags & TCB_ACKNOW) != 0;
  const int timeout = 2 * tcp_msl;
  tcp_discardcb(tp);

  // Step 4: so does the socket, unless someone still holds it.
  if (struct socket *so = inp->socket) {
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    so->so_pcb = nullptr;
    tw->tw_cred = crhold(so->so_cred);
    tw->tw_so_options = static_cast<uint16_t>(so->so_options);
    inp->socket = nullptr;
    if (so->so_count == 0) {
      sofree(so);
    } else {
      SOCK_UNLOCK(so);
      ACCEPT_UNLOCK();
    }
  }

  // Steps 5 and 6.
  if (acknow) (void)tcp_twrespond(tw, TH_ACK);
  inp->proto_cb = tw;
  inp->version |= PCBV_TIMEWAIT;
  tcp_timer_2msl_reset(tw, timeout);
  mtx_unlock(&inp->mtx);
}

int tcp_twrespond(struct tcptw *tw, int flags) {
  struct inpcb *inp = tw->tw_inpcb;
  const bool v6 = (inp->version & PCBV_IPV6) != 0;
  const int iphlen = v6 ? kIp6Len : kIpLen;

  // Step 1: the headers from the PCB.
  struct mbuf *m = m_gethead(M_NOWAIT, MT_HEADER);
  if (m == nullptr) return ENOBUFS;
  m->m_data += max_linkhdr;
  auto *ip = mtod(m, struct ip *);
  auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + iphlen);
  tcpip_fillheaders(inp, ip, th);
  const uint32_t pseudo = v6 ? 0 : ip->ip_sum;
  if (!v6) ip->ip_sum = 0;

  // Steps 2 and 3: timestamps on a plain ACK, and the signature.
  auto *opt = reinterpret_cast<uint8_t *>(th + 1);
  int optlen = 0;
  if (tw->tw_recent != 0 && flags == TH_ACK) {
    const uint8_t head[4] = {kOptNop, kOptNop, kOptTimestamp, kOptTimestampLen};
    const uint32_t now = htonl(static_cast<uint32_t>(ticks)), echo = htonl(tw->tw_recent);
    memcpy(opt, head, 4);
    memcpy(opt + 4, &now, 4);
    memcpy(opt + 8, &echo, 4);
    optlen = kTimestampOptLen;
  }
  struct keychain_elem *elem = nullptr;
  int siglen = 0;
  if (tw->tw_sig_sa != nullptr) {
    siglen = tcp_signature_len(tw->tw_sig_sa, &elem);
    if (siglen < 0) {
      tcpstat.auth_no_key++;
      m_freem(m);
      return ENOENT;
    }
  }
  const int tcplen = kTcpLen + optlen + siglen;
  m->m_len = m->m_pkthdr.len = iphlen + tcplen;

  // Step 4: the TCP header.
  th->th_seq = htonl(tw->tw_snd_nxt);
  th->th_ack = htonl(tw->tw_rcv_nxt);
  th->th_off = static_cast<uint8_t>(tcplen / 4 << 4);
  th->th_flags = static_cast<uint8_t>(flags);
  th->th_win = htons(tw->tw_last_win);
  if (siglen != 0) tcp_signature_put(opt + optlen, tw->tw_sig_sa, elem, m, ip, th, tcplen, iphlen + tcplen);

  int error;
  const int dontroute = tw->tw_so_options & SO_DONTROUTE;
  if (v6) {
    // Step 5: IPv6 through the bound unit's IPv6 table.
    auto *ip6 = mtod(m, struct tcpip_ip6hdr *);
    ip6->ip6_plen = htons(static_cast<uint16_t>(tcplen));
    th->th_sum = in6_cksum(m, kProtoTcp, kIp6Len, static_cast<uint32_t>(tcplen));
    ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(inp, 0));
    struct rtb *rtb = in_ifl_rtb(AF_INET6_CODE, inp->bound_ifl);
    error = ip6_output(m, in6p(inp)->outputopts.p, rtb, inp->route, dontroute ? IP6_DONTROUTE : 0, inp);
  } else {
    error = twrespond4(m, inp, ip, th, tcplen, pseudo, dontroute);
  }

  // Step 7.
  if (flags & TH_ACK)
    tcpstat.acks_sent++;
  else
    tcpstat.control_sent++;
  tcpstat.segs_sent++;
  return error;
}

namespace {

// Step 6 of a time-wait answer over IPv4: out through the bound unit's table.
int twrespond4(struct mbuf *m, struct inpcb *inp, struct ip *ip, struct tcphdr *th, int tcplen, uint32_t pseudo,
               int dontroute) {
  th->th_sum = in_checksum(m, tcplen, kIpLen, pseudo + htons(static_cast<uint16_t>(tcplen)));
  ip->ip_off = path_mtu_discovery ? htons(IP_DF) : 0;
  ip->ip_len = htons(static_cast<uint16_t>(m->m_pkthdr.len));
  m->m_pkthdr.nh_idx = inp->bound_ifl;
  struct rtb *rtb = in_ifl_rtb(AF_INET, inp->bound_ifl);
  return ip_output(m, rtb, dontroute ? nullptr : inp->route, dontroute ? IP_ROUTETOIF : 0, inp);
}

}  // namespace

struct tcptw *tcp_twclose(struct tcptw *tw, int reuse) {
  struct inpcb *inp = tw->tw_inpcb;
  tw->tw_inpcb = nullptr;
  tcp_timer_2msl_stop(tw);
  inp->proto_cb = nullptr;
  if (inp->version & PCBV_IPV6_PROTO)
    in6_pcbdetach(inp);
  else
    in_pcbdetach(inp);
  tcpstat.conn_closed++;
  if (tw->tw_cred != nullptr) crfree(tw->tw_cred);
  tw->tw_cred = nullptr;
  if (tw->tw_sig_sa != nullptr) key_freesav(tw->tw_sig_sa);
  tw->tw_sig_sa = nullptr;
  if (reuse) return tw;
  uma_zfree(tcptw_zone, tw);
  return nullptr;
}

int tcp_twrecycleable(struct tcptw *tw) {
  const uint32_t elapsed = static_cast<uint32_t>(ticks) - tw->tw_starttime;
  const uint32_t iss = tw->tw_iss + elapsed * (1048576u / static_cast<uint32_t>(hz));
  const uint32_t irs = tw->tw_irs + elapsed * (250000u / static_cast<uint32_t>(hz));
  return SEQ_GT(iss, tw->tw_snd_nxt) && SEQ_GT(irs, tw->tw_rcv_nxt);
}
