// ICMP errors reaching TCP: a smaller path MTU lowers the host route's
// MTU and the connections' segment size; unreachables abort connections
// still opening; other errors become soft errors of the connection whose
// segment the error quotes, or of every connection to the address.

#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_rmx.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_output.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr int kRtHostClone = 13;  // the host route the error's address has
constexpr int kRtQualifier = 11;
constexpr int kMinMtu = 296;      // below it the MTU is only locked
constexpr int kRnhLocal = 8;
constexpr size_t kQuotedTcpBytes = 8;

uint32_t uptime_seconds() {
  struct timeval tv;
  getmicrouptime(&tv);
  return static_cast<uint32_t>(tv.tv_sec);
}

// The host route's MTU lowered to the reported one (or the plateau below
// the route's when none is reported); too small a value only locks it.
void lower_route_mtu(struct in_addr faddr, const struct icmp_ctlparam *param) {
  struct rtentry *rt = ip_rtfind(&faddr, kRtHostClone, 0, kRtQualifier, 0, param != nullptr ? param->icp_rtb : nullptr);
  if (rt == nullptr) return;
  struct rmx *r = rt_rmx(rt);
  if (r == nullptr || r->rmx_locks != 0 || rt->rt_nh == nullptr || rt->rt_nh->rnh_type == kRnhLocal) return;
  int mtu = param != nullptr ? param->icp_mtu : 0;
  if (mtu == 0) mtu = ip_next_mtu(static_cast<int>(r->rmx_mtu), 1);
  if (mtu < kMinMtu) {
    r->rmx_locks |= RMX_LOCK_MTU;
    return;
  }
  if (static_cast<uint32_t>(mtu) >= r->rmx_mtu) return;
  r->rmx_mtu = static_cast<uint32_t>(mtu);
  r->rmx_mtu_changed = uptime_seconds();
  const auto *a = reinterpret_cast<const uint8_t *>(&faddr);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  kern_log(LOG_NOTICE, "MTU for %s reduced to %d\n", text, mtu);
}

// The connection whose segment the error quotes, told when the quoted
// sequence number lies in its send window; without one the SYN cache is
// told. A smaller path MTU (lower_mtu) is believed only for a segment in
// flight: an error quoting anything else, as a blind one would, leaves the
// route alone.
void notify_quoted(struct in_addr faddr, const struct ip *ip, const struct icmp_ctlparam *param, int error,
                   in_pcbnotify_fn notify, bool lower_mtu) {
  const auto *th = reinterpret_cast<const struct tcphdr *>(reinterpret_cast<const uint8_t *>(ip) + ip_hdrlen(ip));
  const uint16_t table = param->icp_rtb != nullptr ? param->icp_rtb->rtb_id : 0;
  mtx_guard registry(&tcbinfo.mtx);
  struct inpcb *inp = in_pcblookup_hash(&tcbinfo, faddr, th->th_dport, ip->ip_src, th->th_sport, table, 0);
  if (inp == nullptr) {
    struct tcp_connkey key = {};
    key.fport = th->th_dport;
    key.lport = th->th_sport;
    memcpy(key.faddr + 12, &faddr, 4);
    memcpy(key.laddr + 12, &ip->ip_src, 4);
    key.rtb_id = param->icp_rtb != nullptr ? param->icp_rtb->rtb_id : TCP_CONNKEY_ANY_TABLE;
    // An error quotes only the first eight bytes of the header.
    struct tcphdr quoted = {};
    memcpy(&quoted, th, kQuotedTcpBytes);
    syncache_unreach(&key, &quoted);
    tcpstat.ctlinput_no_match++;
    return;
  }
  if (inp->socket == nullptr || (inp->version & PCBV_TIMEWAIT)) return;
  mtx_lock(&inp->mtx);
  struct tcpcb *tp = intotcpcb(inp);
  const uint32_t seq = ntohl(th->th_seq);
  if (tp != nullptr && SEQ_GEQ(seq, tp->snd_una) && SEQ_LT(seq, tp->snd_max)) {
    if (lower_mtu) lower_route_mtu(faddr, param);
    inp = notify(inp, error);
  }
  if (inp != nullptr) mtx_unlock(&inp->mtx);
}

}  // namespace

extern "C" void tcp_ctlinput(int cmd, struct sockaddr *sa, void *vip) {
  auto *sin = reinterpret_cast<struct sockaddr_in *>(sa);
  if (sa == nullptr || sa->sa_family != AF_INET || sin->sin_addr.s_addr == 0) return;
  if (cmd < 0 || cmd >= PRC_NCMDS) return;
  const auto *param = static_cast<const struct icmp_ctlparam *>(vip);
  const struct ip *ip = param != nullptr ? param->icp_ip : nullptr;
  in_pcbnotify_fn notify = tcp_notify;
  if (cmd == PRC_MSGSIZE) {
    if (ip == nullptr) lower_route_mtu(sin->sin_addr, param);
    notify = tcp_mtudisc;
  } else if (icmp_may_rst && ip != nullptr &&
             (cmd == PRC_UNREACH_ADMIN_PROHIB || cmd == PRC_UNREACH_PORT || cmd == PRC_TIMXCEED_INTRANS)) {
    notify = tcp_drop_syn_sent;
  } else {
    if ((cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) || cmd == PRC_QUENCH || inetctlerrmap[cmd] == 0)
      return;
    if (cmd == PRC_HOSTDEAD) ip = nullptr;
  }
  const int error = inetctlerrmap[cmd];
  if (ip != nullptr)
    notify_quoted(sin->sin_addr, ip, param, error, notify, cmd == PRC_MSGSIZE);
  else
    in_pcbnotifyall(&tcbinfo, sin->sin_addr, error, notify);
}

// ICMPv6 errors: a smaller path MTU lowers the host route's (when the
// error quotes a segment, only for one in flight); the errors of the map
// reach the connection whose segment the error quotes, when the quoted
// sequence number lies in its send window, or every connection to the
// address.
extern "C" void tcp6_ctlinput(int cmd, struct sockaddr *sa, void *d) {
  if (sa == nullptr || sa->sa_len != sizeof(struct sockaddr_in6) || sa->sa_family != AF_INET6_CODE) return;
  if (cmd < 0 || cmd >= PRC_NCMDS) return;
  const auto *dst = reinterpret_cast<const struct sockaddr_in6 *>(sa);
  auto *ip6cp = static_cast<struct ip6ctlparam *>(d);
  in_pcbnotify_fn notify = tcp_notify;
  auto lower_route_mtu = [&] {
    uint32_t mtu = ip6cp->ip6c_mtu;
    struct rtentry *rt = ip6_rtfind(&dst->sin6_addr, kRtHostClone, 0, kRtQualifier, 0, ip6cp->ip6c_rtb);
    if (rt != nullptr && in6_adjust_mtu(rt, &mtu))
      kern_log(LOG_NOTICE, "MTU for %s reduced to %u\n", ip6_sprintf(dst->sin6_addr.s6_addr), mtu);
  };
  if (cmd == PRC_MSGSIZE) {
    if (ip6cp == nullptr || ip6cp->ip6c_mtu == 0 || (!ip6_pmtu_discovery && !path_mtu_discovery)) return;
    // With a quoted segment the route is lowered only once that segment
    // is found in flight, as for IPv4: a blind error lowers nothing.
    if (ip6cp->ip6c_m == nullptr) lower_route_mtu();
    notify = tcp_mtudisc;
  } else if (cmd >= PRC_NCMDS || cmd == PRC_QUENCH ||
             (inet6ctlerrmap[cmd] == 0 && !(cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST))) {
    return;
  }
  if (ip6cp == nullptr || ip6cp->ip6c_m == nullptr) {
    in6_pcbnotify(&tcbinfo, sa, 0, reinterpret_cast<const struct sockaddr *>(&sa6_any), 0, cmd,
                  ip6cp != nullptr ? &ip6cp->ip6c_mtu : nullptr, notify);
    return;
  }
  struct mbuf *m = ip6cp->ip6c_m;
  const int off = ip6cp->ip6c_off;
  if (m->m_pkthdr.len < off + static_cast<int>(kQuotedTcpBytes)) return;
  struct tcphdr th = {};
  m_copydata(m, off, kQuotedTcpBytes, &th);
  const auto *src = reinterpret_cast<const struct sockaddr_in6 *>(ip6cp->ip6c_src);
  const uint16_t table = ip6cp->ip6c_rtb != nullptr ? ip6cp->ip6c_rtb->rtb_id : 0;
  struct inpcb *inp = in6_pcblookup_hash(&tcbinfo, dst->sin6_addr.s6_addr, th.th_dport, src->sin6_addr.s6_addr,
                                         th.th_sport, table, 0);
  struct tcpcb *tp = inp != nullptr && !(inp->version & PCBV_TIMEWAIT) ? intotcpcb(inp) : nullptr;
  const uint32_t seq = ntohl(th.th_seq);
  if (tp == nullptr || SEQ_LT(seq, tp->snd_una) || SEQ_GEQ(seq, tp->snd_nxt)) {
    tcpstat.ctlinput_no_match++;
    return;
  }
  if (cmd == PRC_MSGSIZE) lower_route_mtu();
  in6_pcbnotify(&tcbinfo, sa, th.th_dport, reinterpret_cast<const struct sockaddr *>(src), th.th_sport, cmd,
                &ip6cp->ip6c_mtu, notify);
  struct tcp_connkey key = {};
  key.isipv6 = 1;
  key.fport = th.th_dport;
  key.lport = th.th_sport;
  memcpy(key.faddr, dst->sin6_addr.s6_addr, 16);
  memcpy(key.laddr, src->sin6_addr.s6_addr, 16);
  key.rtb_id = ip6cp->ip6c_rtb != nullptr ? ip6cp->ip6c_rtb->rtb_id : TCP_CONNKEY_ANY_TABLE;
  mtx_guard registry(&tcbinfo.mtx);
  syncache_unreach(&key, &th);
}
