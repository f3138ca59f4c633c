// The receive side of UDP over IPv4. A datagram is looked up in the route
// table it arrived in and reaches the one PCB the lookup gives: there is no
// fan-out of broadcast or group datagrams. Router-alert datagrams of the
// LSP-ping and BFD ports are taken up to the host, and LSP pings carry the
// label stack they arrived with to the reader as a control message. ICMP
// errors reach the sockets of the quoted connection.

#include "netinet/udp_var.h"

#include <initializer_list>

#include "sys/libkern.h"

#include "machine/in_cksum.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_rtb.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netkey/ipsec_output.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Takes IPv4 UDP datagrams in, finds the socket each belongs to and queues the payload there. Data
// runs from udp_input through udp_input_labels, which checks lengths and checksum and looks up the
// PCB, to udp_append, which builds the control data, and ip_sock_append, which fills the receive
// buffer and wakes readers. Each step consumes the mbuf chain and the label chain it is given, on
// success and failure alike. The registry lock is taken before a PCB's lock, and both stay held
// while a datagram is appended. Errors take a separate path, from udp_ctlinput to udp_notify.
struct udpstat udpstat;
int udp_log_in_vain = 0;
int udp_blackhole = 0;
int ip_iif_restrict = 0;

namespace {

constexpr int kProtoUdp = 17;
constexpr uint16_t kPortLspPing = 3503, kPortBfd = 3784;
constexpr uint32_t kPktLinkBcast = 0x100;  // received as link broadcast or multicast
constexpr uint16_t kWakeMask = 0x1BC;      // waiters, selectors, async and upcall flags
constexpr uint32_t kSoExtraRecv = 0x2000;  // a socket option that asks for receive records
constexpr uint32_t kV6ControlOff = 0x80000 | 0x100000 | 0x200000 | 0x800000 | 0x1000000;
constexpr int kTagLabelData = 44;
// Three 32-bit words, length, level and type, in the layout put_cmsg writes.
constexpr int kCmsgHdr = 12;
constexpr int kCmsgLevelIp = 0;
constexpr int kIcmpUnreach = 3, kUnreachPort = 3;
constexpr int kIcmpOnlyOwn = 1;
constexpr int kPrcHostDead = PRC_HOSTDEAD, kPrcNcmds = PRC_NCMDS;

// Rounds up to a multiple of 4: 13 gives 16, while 16 stays 16.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// The longest address takes 15 characters and the terminator, hence 16 bytes. The caller supplies
// the buffer so that one log call can hold two addresses at once.
const char *dotted(struct in_addr a, char (&buf)[16]) {
  const auto *b = reinterpret_cast<const uint8_t *>(&a.s_addr);
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// The IPv4-mapped IPv6 socket address an IPv6 socket reads a sender as.
struct sockaddr_in6_mapped {
  uint8_t sin6_len;
  uint8_t sin6_family;
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6_mapped) == 28);

// Bytes 10 and 11 become ff and the IPv4 address fills bytes 12 to 15; the cleared rest gives zero
// flow info and scope. The port is copied as it is, already in network order.
void map_v4(const struct sockaddr_in *sin, struct sockaddr_in6_mapped *out) {
  *out = {};
  out->sin6_len = sizeof *out;
  out->sin6_family = AF_INET6;
  out->sin6_port = sin->sin_port;
  out->sin6_addr[10] = out->sin6_addr[11] = 0xff;
  memcpy(&out->sin6_addr[12], &sin->sin_addr, 4);
}

// The IPv4 socket address of a datagram's sender.
struct sockaddr_in source_of(const struct ip *ip, const struct udphdr *uh) {
  struct sockaddr_in sin{};
  sin.sin_len = sizeof sin;
  sin.sin_family = AF_INET;
  sin.sin_port = uh->uh_sport;
  sin.sin_addr = ip->ip_src;
  return sin;
}

}  // namespace

// The table index of a lookup: 0xFFFF when the receiving unit has no IPv4
// family (any table); else the table of the family of the next hop the
// packet was routed by, or the receiving table.
uint16_t ip_datagram_table_index(const struct mbuf *m, struct rtb **rcv_table) {
  iff_t *iff = in_ifl_family(AF_INET_CODE, m->m_pkthdr.rcvif);
  *rcv_table = iff != nullptr ? rt_table_get(AF_INET_CODE, iff->iff_rtb_id) : nullptr;
  // rcv_table is null here, which also switches off the source interface check in
  // udp_input_labels.
  if (iff == nullptr) return PCB_ANY_TABLE;
  rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
  // Only the returned index follows the next hop. rcv_table stays the receiving unit's table, so
  // the two can differ.
  if (nh != nullptr && nh->rnh_iff != nullptr) {
    struct rtb *t = rt_table_get(AF_INET_CODE, nh->rnh_iff->iff_rtb_id);
    if (t != nullptr) return t->rtb_id;
  }
  return iff->iff_rtb_id;
}

// Takes over m and control: they end up in the buffer or are freed here. False means the buffer
// did not take the datagram, which udp_append counts as a full socket.
bool ip_sock_append(struct socket *so, const struct sockaddr *from, struct mbuf *m, struct mbuf *control) {
  struct sockbuf *sb = &so->so_rcv;
  SOCKBUF_LOCK(sb);
  if (sbappendaddr_locked(sb, from, m, control) == 0) {
    m_freem(m);
    if (control != nullptr) m_freem(control);
    SOCKBUF_UNLOCK(sb);
    return false;
  }
  // The buffer is still locked at this point. The wakeup branch has no unlock of its own because
  // sowakeup is entered with the lock held and drops it.
  if (sb->sb_flags & kWakeMask)
    sowakeup(so, sb);
  else
    SOCKBUF_UNLOCK(sb);
  return true;
}

namespace {

// The checksum over the pseudo-header and the UDP bytes; 0 when it holds.
uint16_t datagram_sum(struct mbuf *m, int hlen, const struct ip *ip, uint16_t ulen) {
  // The address halves are summed as they lie in memory, so the protocol and length go through
  // htons to match. Six 16-bit terms cannot overflow 32 bits; the carries gather in the upper
  // half.
  uint32_t pseudo = (ip->ip_src.s_addr >> 16) + (ip->ip_src.s_addr & 0xffff) + (ip->ip_dst.s_addr >> 16) +
                    (ip->ip_dst.s_addr & 0xffff) + htons(kProtoUdp) + htons(ulen);
  return in_checksum(m, ulen, hlen, pseudo);
}

// A control message placed after what the buffer holds; false when it
// does not fit.
bool put_cmsg(struct mbuf *c, int type, const void *data, uint32_t len) {
  // With 13 bytes held and 8 bytes of data, the message starts at 16, is 20 long and leaves m_len
  // at 36. The 3 bytes between are zeroed so that no stale memory reaches the reader. When the
  // message does not fit, the buffer is left unchanged.
  uint32_t at = round4(static_cast<uint32_t>(c->m_len));
  uint32_t total = kCmsgHdr + len;
  if (at + total > static_cast<uint32_t>(m_trailingspace(c) + c->m_len)) return false;
  uint8_t *p = mtod(c, uint8_t *) + at;
  memset(mtod(c, uint8_t *) + c->m_len, 0, at - static_cast<uint32_t>(c->m_len));
  uint32_t head[3] = {total, kCmsgLevelIp, static_cast<uint32_t>(type)};
  memcpy(p, head, sizeof head);
  memcpy(p + kCmsgHdr, data, len);
  c->m_len = static_cast<int32_t>(at + total);
  return true;
}

// Spares datagrams the work of building control data when neither the PCB flags nor the socket
// options ask for it.
bool wants_control(const struct inpcb *inp) {
  const struct socket *so = inp->socket;
  return (inp->flags & PCBF_RECV_MASK) != 0 || (so->so_options & (SO_TIMESTAMP | kSoExtraRecv)) != 0;
}

void release_labels(struct mbuf *labels) {
  if (labels != nullptr) m_freem(labels);
}

void drop(struct mbuf *m, struct mbuf *labels) {
  m_freem(m);
  release_labels(labels);
}

}  // namespace

void udp_init(void) {
  in_pcbinfo_init(&udbinfo, "udp", "udpcb", &udb, 16, 16);
  // Registers the hook by protocol number, so that router-alert datagrams of protocol 17 are put
  // to udp_recv_ra_pkt.
  ip_recv_ra_pkt[kProtoUdp] = udp_recv_ra_pkt;
}

int udp_recv_ra_pkt(struct mbuf **mp, int hlen) {
  int want = hlen + static_cast<int>(sizeof(struct udphdr));
  // The ports must be contiguous with the IP header before they are read. m_pullup may replace the
  // head mbuf, hence the double pointer; on failure it has freed the chain and *mp is null, which
  // the caller must expect along with the 0.
  if ((*mp)->m_len < want && (*mp = m_pullup(*mp, want)) == nullptr) {
    udpstat.udps_hdrops++;
    return 0;
  }
  const auto *uh = reinterpret_cast<const struct udphdr *>(mtod(*mp, uint8_t *) + hlen);
  uint16_t port = ntohs(uh->uh_dport);
  return port == kPortLspPing || port == kPortBfd ? 1 : 0;
}

void udp_input(struct mbuf *m, int hlen) { udp_input_labels(m, hlen, nullptr); }

void udp_input_labels(struct mbuf *m, int hlen, struct mbuf *labels) {
  udpstat.udps_ipackets++;
  int want = hlen + static_cast<int>(sizeof(struct udphdr));
  if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
    udpstat.udps_hdrops++;
    release_labels(labels);
    return;
  }
  auto *ip = mtod(m, struct ip *);
  auto *uh = reinterpret_cast<struct udphdr *>(mtod(m, uint8_t *) + hlen);
  if (uh->uh_dport == 0) return drop(m, labels);
  struct sockaddr_in from = source_of(ip, uh);

  uint16_t ulen = ntohs(uh->uh_ulen);
  // The length field counts the 8-byte UDP header itself, so a smaller value cannot be valid.
  if (ulen < sizeof(struct udphdr)) return drop(m, labels);
  int payload = ntohs(ip->ip_len) - hlen;
  if (payload != ulen) {
    if (payload < ulen) {
      udpstat.udps_badlen++;
      return drop(m, labels);
    }
    // A negative count trims from the tail. With an IP length of 48, a 20-byte header and a UDP
    // length of 20, the payload is 28 and m_adj(-8) removes the padding. The header pointers stay
    // valid.
    m_adj(m, ulen - payload);
  }
  // A zero checksum field means the sender computed none, so there is nothing to verify.
  if (uh->uh_sum != 0 && datagram_sum(m, hlen, ip, ulen) != 0) {
    udpstat.udps_badsum++;
    return drop(m, labels);
  }

  struct rtb *rcv_table;
  uint16_t index = ip_datagram_table_index(m, &rcv_table);
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = in_pcblookup_hash(&udbinfo, ip->ip_src, uh->uh_sport, ip->ip_dst, uh->uh_dport, index, 1);
  if (inp == nullptr) {
    if (udp_log_in_vain) {
      char dst[16], src[16];
      kern_log(6, "Connection attempt to UDP %s:%d from %s:%d\n", dotted(ip->ip_dst, dst), ntohs(uh->uh_dport),
               dotted(ip->ip_src, src), ntohs(uh->uh_sport));
    }
    udpstat.udps_noport++;
    // A link broadcast reaches many hosts, and a port unreachable from each would flood the
    // sender; such datagrams are only counted.
    if (m->m_flags & kPktLinkBcast) {
      udpstat.udps_noportbcast++;
      return drop(m, labels);
    }
    if (udp_blackhole) return drop(m, labels);
    (void)icmp_error(m, kIcmpUnreach, kUnreachPort, 0, kIcmpOnlyOwn, nullptr, 0);
    // icmp_error has taken m, so only the labels are left to free.
    release_labels(labels);
    return;
  }

  mtx_guard pcb(&inp->mtx);
  struct socket *so = inp->socket;
  if (!ipsec_is_inbound_pkt_valid(m, so, ip->ip_src, ip->ip_dst, m->m_pkthdr.rcvif, index)) return drop(m, labels);
  if (ip_iif_restrict && rcv_table != nullptr && (inp->flags & PCBF_IFL_RESTRICT) &&
      ip_rtmatch(IP_RTM_IFROUTE, ip->ip_src, m->m_pkthdr.rcvif, rcv_table) == nullptr) {
    ipstat.ips_badrcvif++;
    return drop(m, labels);
  }
  // A min_ttl of 254 admits TTLs 254 and 255 only; 0 admits every datagram.
  if (inp->min_ttl > ip->ip_ttl) return drop(m, labels);
  udp_append(inp, ip, m, hlen, reinterpret_cast<struct sockaddr *>(&from), labels);
}

void udp_append(struct inpcb *inp, struct ip *ip, struct mbuf *m, int hlen, struct sockaddr *from,
                struct mbuf *labels) {
  struct socket *so = inp->socket;
  struct mbuf *control = nullptr;
  if (wants_control(inp)) {
    if (inp->version & PCBV_IPV6) {
      // An IPv6 socket may have asked for records that an IPv4 datagram cannot supply. Those flags
      // are masked for this one call and then restored, which relies on the PCB lock the caller
      // holds.
      uint32_t saved = inp->flags;
      inp->flags &= ~kV6ControlOff;
      ip6_savecontrol(inp, m, &control);
      inp->flags = saved;
    } else {
      ip_savecontrol(inp, &control, ip, m);
    }
  }
  udp_parse_opt_data(labels, &control);
  parse_mtag_to_cmsg(&control, m);
  release_labels(labels);
  // Must follow the control data steps, which still read the IP header. With PCBF_UDP_HEADERS set,
  // the reader gets the IP and UDP headers in front of the payload.
  if (!(inp->flags & PCBF_UDP_HEADERS)) m_adj(m, hlen + static_cast<int>(sizeof(struct udphdr)));

  struct sockaddr_in6_mapped mapped;
  if (inp->version & PCBV_IPV6) {
    map_v4(reinterpret_cast<struct sockaddr_in *>(from), &mapped);
    from = reinterpret_cast<struct sockaddr *>(&mapped);
  }
  if (!ip_sock_append(so, from, m, control)) udpstat.udps_fullsock++;
}

// Adds to the control chain, or starts one if there is none. The labels remain the caller's to
// free. If no mbuf can be had, the datagram is still delivered, just without its labels.
void udp_parse_opt_data(struct mbuf *labels, struct mbuf **control) {
  if (labels == nullptr) return;
  struct mbuf *c = *control;
  if (c == nullptr) {
    c = mb_zalloc(zone_mbuf, M_NOWAIT, 0, MT_CONTROL);
    if (c == nullptr) return;
    c->m_len = 0;
  }
  // The entries up to and including the bottom of the stack.
  uint8_t n = 0;
  int len = labels->m_len;
  const uint8_t *e = mtod(labels, const uint8_t *);
  // The lowest bit of an entry's third byte marks the bottom of the stack. The limit of 255 keeps
  // the count within its byte and the copy within rec; a trailing partial entry is ignored.
  while (n < 255 && (n + 1) * 4 <= len) {
    n++;
    if (e[(n - 1) * 4 + 2] & 0x1) break;
  }
  // The second byte holds the count. Two entries make a 12-byte record and, with its header, a
  // 24-byte control message.
  uint8_t rec[4 + 255 * 4] = {0, n, 0, 0};
  memcpy(rec + 4, e, static_cast<size_t>(n) * 4);
  bool placed = put_cmsg(c, UDP_CMSG_LABELS, rec, 4 + 4u * n);
  struct m_tag *t = m_tag_locate(labels, 0, kTagLabelData, nullptr);
  if (placed && t != nullptr) (void)put_cmsg(c, UDP_CMSG_TAGDATA, t + 1, t->mt_len);
  // Frees only an mbuf allocated here that stayed empty; a chain passed in is kept.
  if (c->m_len == 0 && *control == nullptr) {
    m_freem(c);
    return;
  }
  *control = c;
}

struct inpcb *udp_notify(struct inpcb *inp, int error) {
  struct socket *so = inp->socket;
  so->so_error = static_cast<uint16_t>(error);
  // Both buffers are woken so that blocked readers and writers alike see the error.
  for (struct sockbuf *sb : {&so->so_rcv, &so->so_snd}) {
    SOCKBUF_LOCK(sb);
    if (sb->sb_flags & kWakeMask)
      sowakeup(so, sb);
    else
      SOCKBUF_UNLOCK(sb);
  }
  return inp;
}

// ICMP hands over the quoted header (the offending datagram's IP header
// and its first 8 bytes) with the table the error arrived in.
void udp_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  auto *sin = reinterpret_cast<struct sockaddr_in *>(sa);
  if (sa == nullptr || sa->sa_family != AF_INET || sin->sin_addr.s_addr == 0) return;
  // The range check must precede the table access. A zero entry marks a command that is no error
  // for sockets.
  if (cmd < 0 || cmd >= kPrcNcmds || inetctlerrmap[cmd] == 0) return;
  const auto *param = static_cast<const struct icmp_ctlparam *>(arg);
  const struct ip *ip = cmd == kPrcHostDead || param == nullptr ? nullptr : param->icp_ip;
  int error = inetctlerrmap[cmd];
  if (ip == nullptr) {
    in_pcbnotifyall(&udbinfo, sin->sin_addr, error, udp_notify);
    return;
  }
  // The quoted IP header may carry options, so its own length locates the ports, which lie within
  // the 8 quoted bytes.
  const auto *uh = reinterpret_cast<const struct udphdr *>(reinterpret_cast<const uint8_t *>(ip) + ip_hdrlen(ip));
  mtx_guard registry(&udbinfo.mtx);
  // The quoted datagram was sent from here, so its source is the local end and its destination
  // port the remote one, the reverse of the lookup for received datagrams.
  struct inpcb *inp = in_pcblookup_hash(&udbinfo, sin->sin_addr, uh->uh_dport, ip->ip_src, uh->uh_sport, 0, 0);
  if (inp != nullptr && inp->socket != nullptr) {
    mtx_guard pcb(&inp->mtx);
    (void)udp_notify(inp, error);
  }
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 17, udp, CTLFLAG_RW, nullptr, "UDP");
SYSCTL_INT(_net_inet_udp, OID_AUTO, log_in_vain, CTLFLAG_RW, &udp_log_in_vain, 0, "Log all incoming UDP packets");
SYSCTL_INT(_net_inet_udp, OID_AUTO, blackhole, CTLFLAG_RW, &udp_blackhole, 0,
           "Do not send port unreachables for refused connects");
SYSCTL_STRUCT(_net_inet_udp, OID_AUTO, stats, CTLFLAG_RD, &udpstat, udpstat,
              "UDP statistics (struct udpstat, netinet/udp_var)");
SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_iif_restrict, CTLFLAG_RW, &ip_iif_restrict, 0,
           "Require source address and interface of incoming packets to match");
