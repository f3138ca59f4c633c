// Raw IPv4 sockets. Routing daemons use them for the protocols the kernel
// carries no transport for: every matching socket gets its own copy of a
// datagram, in the route table the datagram arrived in, and a sender may
// build the IP header itself. Sends take the same control data as UDP.

#include "netinet/raw_ip.h"

#include "sys/libkern.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_rtb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_id.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netinet/udp_var.h"
#include "netkey/ipsec_output.h"
#include "netvpls/vpls_oam.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

int rip_sendspace = 8192;
int rip_recvspace = 8192;

namespace {

constexpr int kSinLen = 16;
constexpr int kSinMinLen = 8;
constexpr int kOutputOptMask = 0x4010;  // don't-route and the table-default-source option
constexpr int kOutBroadcast = 0x20;

// The sender of each datagram appended, its address overwritten per datagram.
struct sockaddr_in ripsrc = {kSinLen, AF_INET, 0, {0}, {}};

struct inpcb *sotoinpcb(struct socket *so) { return static_cast<struct inpcb *>(so->so_pcb); }
uint32_t v4(const in_pcb_addr &a) { return a.ipa_v4.s_addr; }
bool dontroute(const struct ip_sendctl *c) { return (c->so_options & SO_DONTROUTE) != 0; }

int refuse(struct mbuf *m, struct mbuf *control, int error) {
  if (m != nullptr) m_freem(m);
  if (control != nullptr) m_freem(control);
  return error;
}

// Step 2 of input: whether a PCB takes a datagram.
bool matches(struct inpcb *inp, const struct ip *ip, uint16_t index) {
  if (inp->protocol != 0 && inp->protocol != ip->ip_p) return false;
  if (!(inp->version & PCBV_IPV4)) return false;
  if (v4(inp->local_addr) != 0 && v4(inp->local_addr) != ip->ip_dst.s_addr) return false;
  if (v4(inp->foreign_addr) != 0 && v4(inp->foreign_addr) != ip->ip_src.s_addr) return false;
  if (!match_inp_rtbl_index(AF_INET, inp, index, PCB_MATCH_TABLE, in_pcb_lrid(inp))) return false;
  struct ucred *cred = inp->socket != nullptr ? inp->socket->so_cred : nullptr;
  return cred == nullptr || !jailed(cred) || htonl(prison_getip(cred)) == ip->ip_dst.s_addr;
}

struct mbuf *receive_control(struct inpcb *inp, struct ip *ip, struct mbuf *m) {
  struct mbuf *control = nullptr;
  if ((inp->flags & PCBF_RECV_MASK) || (inp->flags2 & PCBF2_RECV_SRC_LINK) ||
      (inp->socket->so_options & SO_TIMESTAMP))
    ip_savecontrol(inp, &control, ip, m);
  return control;
}

// Appends a datagram (consumed) to the socket of a matching PCB.
void deliver(struct inpcb *inp, struct ip *ip, struct mbuf *m, struct mbuf *control) {
  parse_mtag_to_cmsg(&control, m);
  (void)ip_sock_append(inp->socket, reinterpret_cast<struct sockaddr *>(&ripsrc), m, control);
}

bool policy_accepts(struct inpcb *inp, struct mbuf *m, const struct ip *ip, uint16_t index) {
  return ipsec_is_inbound_pkt_valid(m, inp->socket, ip->ip_src, ip->ip_dst, m->m_pkthdr.rcvif, index);
}

}  // namespace

void rip_init(void) { in_pcbinfo_init(&ripcbinfo, "rip", "ripcb", &ripcb, 1, 1); }

void rip_input(struct mbuf *m, int) {
  auto *ip = mtod(m, struct ip *);
  struct rtb *rcv_table;
  uint16_t index = ip_datagram_table_index(m, &rcv_table);
  mtx_guard registry(&ripcbinfo.mtx);
  ripsrc.sin_addr = ip->ip_src;
  struct inpcb *last = nullptr;
  for (struct inpcb *inp = ripcbinfo.list_head->lh_first; inp != nullptr; inp = inp->list_link.le_next) {
    mtx_lock(&inp->mtx);
    if (inp->socket == nullptr || !matches(inp, ip, index)) {
      mtx_unlock(&inp->mtx);
      continue;
    }
    if (last != nullptr && policy_accepts(last, m, ip, index)) {
      if (struct mbuf *copy = m_copypacket(m, M_NOWAIT))
        deliver(last, mtod(copy, struct ip *), copy, receive_control(last, mtod(copy, struct ip *), copy));
    }
    if (last != nullptr) mtx_unlock(&last->mtx);
    last = inp;
  }
  if (last == nullptr) {
    m_freem(m);
    ipstat.ips_noproto++;
    ipstat.ips_delivered--;
    return;
  }
  if (last->protocol == 0) ipstat.ips_noproto++;
  struct mbuf *control = receive_control(last, ip, m);
  if (!policy_accepts(last, m, ip, index)) {
    m_freem(m);
    if (control != nullptr) m_freem(control);
  } else {
    deliver(last, ip, m, control);
  }
  mtx_unlock(&last->mtx);
}

namespace {

// Step 3 of output: the route table of the send.
int send_table(const struct inpcb *inp, const struct ip_sendctl *c, struct rtb **rtb, struct bridge_domain **bd) {
  *bd = nullptr;
  if (c->rtb_index >= 0 && c->vpls_oam) return ip_send_bridge(c, bd, rtb);
  if (c->rtb_index >= 0)
    *rtb = rt_table_get(AF_INET_CODE, static_cast<uint16_t>(c->rtb_index));
  else if (c->out_ifl != 0)
    *rtb = in_ifl_rtb(AF_INET_CODE, c->out_ifl);
  else
    *rtb = in_rtb_lookup(AF_INET_CODE, inp, c->ifl, IN_RTB_NO_ID, 0);
  return 0;
}

// Step 4: the header the kernel builds, in front of the data.
int build_header(struct inpcb *inp, const struct ip_sendctl *c, struct mbuf **mp, uint32_t dst, bool bcast) {
  int optlen = c->opts != nullptr ? c->opts->ior_len : 0;
  int hlen = IP_HDR_MIN + optlen;
  if (hlen + (*mp)->m_pkthdr.len > IP_MAXPACKET) return EMSGSIZE;
  *mp = m_prepend_room(*mp, hlen, M_NOWAIT);
  if (*mp == nullptr) return ENOBUFS;
  auto *ip = mtod(*mp, struct ip *);
  memset(ip, 0, IP_HDR_MIN);
  ip->ip_vhl = static_cast<uint8_t>(IPVERSION << 4 | hlen >> 2);
  ip->ip_tos = inp->tos;
  ip->ip_len = htons(static_cast<uint16_t>((*mp)->m_pkthdr.len));
  ip->ip_off = htons((inp->flags & PCBF_DONT_FRAG) ? IP_DF : 0);
  ip->ip_p = inp->protocol;
  ip->ip_ttl = c->ttl != 0 ? c->ttl : (bcast ? inp->mcast_ttl : inp->ttl);
  ip->ip_dst.s_addr = dst;
  return 0;
}

// Step 5: the caller's header, checked and completed. A header shorter
// than 20 bytes, or whose length field says so, is refused before its
// fields are read.
int check_header(const struct ip_sendctl *c, struct mbuf **mp, uint32_t dst, struct rtb *rtb, rtentry_t **rt) {
  int len = (*mp)->m_pkthdr.len;
  if (len > IP_MAXPACKET) return EMSGSIZE;
  if (len < IP_HDR_MIN) return EINVAL;
  if ((*mp)->m_len < IP_HDR_MIN && (*mp = m_pullup(*mp, IP_HDR_MIN)) == nullptr) return ENOBUFS;
  auto *ip = mtod(*mp, struct ip *);
  int hlen = ip_hdrlen(ip);
  if (hlen < IP_HDR_MIN) return EINVAL;
  if (ntohs(ip->ip_len) != len && ip->ip_len == len) {
    ip->ip_len = htons(ip->ip_len);
    ip->ip_off = htons(ip->ip_off);
  }
  if (ntohs(ip->ip_len) > len || ntohs(ip->ip_len) < hlen) return EINVAL;
  if ((*mp)->m_len < hlen) {
    if ((*mp = m_pullup(*mp, hlen)) == nullptr) return ENOBUFS;
    ip = mtod(*mp, struct ip *);
  }
  if (ip->ip_id == 0 && c->out_ifl == 0) {
    ip->ip_id = ip_do_randomid ? ip_randomid() : htons(ip_id);
    if (!ip_do_randomid) ip_id++;
  }
  ipstat.ips_rawout++;
  if (dst != 0 && dst != ip->ip_dst.s_addr) {
    int type = dontroute(c) ? IP_RTM_IFROUTE_NH : IP_RTM_USABLE;
    *rt = rtb != nullptr ? ip_rtmatch(type, in_addr{dst}, c->ifl, rtb) : nullptr;
    if (*rt == nullptr) return EHOSTUNREACH;
    if ((*rt)->rt_nh != nullptr && (*rt)->rt_nh->rnh_type == RNH_RESOLVE) ip->ip_dst.s_addr = dst;
  }
  return 0;
}

// Step 6: the source, unless the caller's header named one.
int choose_source(const struct inpcb *inp, struct ip_sendctl *c, struct rtb *rtb, struct ip *ip, bool bcast,
                  rtentry_t **rt, rnh_t **nh) {
  struct in_addr src{};
  int error = 0;
  if (v4(inp->local_addr) != 0) {
    src = inp->local_addr.ipa_v4;
  } else if (c->src_given) {
    src = c->src;
  } else if (bcast) {
    error = ip_send_bcast_source(inp, c, rtb, &src);
  } else if (dontroute(c) && (c->ifl != 0 || c->gw_given)) {
    error = ip_send_dontroute_source(c, rtb, false, rt, nh, &src);
  } else {
    rtentry_t *route = nullptr;
    bool group = false;
    error = ip_send_route_source(c, rtb, ip->ip_dst, &route, nh, &src, &group);
    if (*rt == nullptr) *rt = route;
  }
  if (error != 0) return error;
  if (src.s_addr == 0) return EADDRNOTAVAIL;
  ip->ip_src = src;
  return 0;
}

}  // namespace

int rip_output(struct mbuf *m, struct socket *so, uint32_t dst, struct mbuf *control) {
  struct inpcb *inp = sotoinpcb(so);
  mtx_guard pcb(&inp->mtx);
  int flags = static_cast<int>(so->so_options & kOutputOptMask) | kOutBroadcast;
  struct ip_sendctl c;
  ip_sendctl_init(&c, inp);
  bool bcast = ip_send_is_bcast(in_addr{dst});
  if (control != nullptr) {
    if (int error = parse_cmsg_to_mtag(control, m, nullptr, 0)) return refuse(m, control, error);
    if (int error = ip_sendctl_parse(&c, control, inp)) return refuse(m, control, error);
  }
  struct rtb *rtb = nullptr;
  struct bridge_domain *bd = nullptr;
  if (int error = send_table(inp, &c, &rtb, &bd)) return refuse(m, control, error);

  rtentry_t *rt = nullptr;
  rnh_t *nh = nullptr;
  bool source_routed = false;
  bool own_source = false;
  if (!(inp->flags & PCBF_HDR_INCLUDED)) {
    if (int error = build_header(inp, &c, &m, dst, bcast)) return refuse(m, control, error);
    source_routed = ip_send_copy_options(mtod(m, struct ip *), c.opts);
  } else {
    if (int error = check_header(&c, &m, dst, rtb, &rt)) return refuse(m, control, error);
    flags |= IP_RAWOUTPUT;
    own_source = mtod(m, struct ip *)->ip_src.s_addr != 0;
  }
  auto *ip = mtod(m, struct ip *);
  if (!own_source) {
    if (int error = choose_source(inp, &c, rtb, ip, bcast, &rt, &nh)) return refuse(m, control, error);
  }
  if (int error = ip_send_mark(m, inp, &c, ip->ip_tos)) return refuse(m, control, error);

  int error;
  if (c.labels != nullptr) {
    if (nh == nullptr && rt != nullptr) nh = rt_get_final_nexthop(rt, 0, nullptr, rtb);
    error = ip_send_labels(&c, rtb, nh, ip->ip_dst, m, ip);
  } else if (c.vpls_oam) {
    m = m_prepend_room(m, ip_send_linkhdr_len(bd), M_NOWAIT);
    if (m == nullptr) return refuse(nullptr, control, ENOBUFS);
    ifl_t *egress = nullptr;
    if ((error = ip_send_vpls_header(&c, m, bd, &egress)) != 0) return refuse(m, control, error);
    (void)ip_check(flags, ip);
    error = vpls_oam_xmit(static_cast<uint16_t>(c.rtb_index), egress, m);
  } else {
    error = ip_output(m, rtb, source_routed ? nullptr : rt, flags, inp);
  }
  return refuse(nullptr, control, error);
}

int rip_ctloutput(struct socket *so, struct sockopt *sopt) {
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr || sopt->sopt_level != 0) return EINVAL;
  uint32_t flag = sopt->sopt_name == RIP_OPT_HDRINCL ? PCBF_HDR_INCLUDED
                  : sopt->sopt_name == RIP_OPT_RECVALL ? PCBF_RECV_ALL
                                                       : 0;
  if (flag == 0) return ip_ctloutput(so, sopt);
  if (sopt->sopt_dir == SOPT_GET) {
    int32_t v = static_cast<int32_t>(inp->flags & flag);
    return sooptcopyout(sopt, &v, sizeof v);
  }
  int32_t v;
  if (int error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) return error;
  mtx_guard pcb(&inp->mtx);
  bool had = (inp->flags & flag) != 0;
  if (v != 0)
    inp->flags |= flag;
  else
    inp->flags &= ~flag;
  if (flag == PCBF_RECV_ALL && had != (v != 0)) ip_recv_all[inp->protocol] += v != 0 ? 1 : -1;
  return 0;
}

void rip_pcbdetach(struct socket *so, struct inpcb *inp) {
  if (so->so_pcb == nullptr) panic("rip_detach");
  if (inp->flags & PCBF_RECV_ALL) {
    ip_recv_all[inp->protocol]--;
    inp->flags &= ~PCBF_RECV_ALL;
  }
  in_pcbdetach(inp);
}

namespace {

int rip_attach(struct socket *so, int proto, struct thread *td) {
  mtx_guard registry(&ripcbinfo.mtx);
  if (sotoinpcb(so) != nullptr) return EINVAL;
  struct ucred *cred = td != nullptr ? td->td_ucred : so->so_cred;
  if (cred != nullptr && jailed(cred) && !jail_allow_raw_sockets) return EPERM;
  if (int error = td != nullptr ? priv_check(td, PRIV_NETINET_RAW) : priv_check_cred(cred, PRIV_NETINET_RAW, 0))
    return error;
  if (proto < 0 || proto >= 256) return EPROTONOSUPPORT;
  if (int error = soreserve(so, static_cast<u_long>(rip_sendspace), static_cast<u_long>(rip_recvspace)))
    return error;
  if (int error = in_pcballoc(so, &ripcbinfo, "rawinp")) return error;
  struct inpcb *inp = sotoinpcb(so);
  mtx_guard pcb(&inp->mtx);
  inp->version |= PCBV_IPV4;
  inp->protocol = static_cast<uint8_t>(proto);
  inp->ttl = static_cast<uint8_t>(ip_defttl);
  return 0;
}

int rip_detach(struct socket *so) {
  mtx_guard registry(&ripcbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  mtx_lock(&inp->mtx);
  rip_pcbdetach(so, inp);
  return 0;
}

int abort_locked(struct socket *so, struct inpcb *inp) {
  mtx_lock(&inp->mtx);
  soisdisconnected(so);
  if (so->so_state & SS_NOFDREF)
    rip_pcbdetach(so, inp);
  else
    mtx_unlock(&inp->mtx);
  return 0;
}

int rip_abort(struct socket *so) {
  mtx_guard registry(&ripcbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  return abort_locked(so, inp);
}

int rip_disconnect(struct socket *so) {
  mtx_guard registry(&ripcbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
  return abort_locked(so, inp);
}

int check_address(const struct sockaddr *nam) {
  if (nam == nullptr || nam->sa_len != kSinLen) return EINVAL;
  return nam->sa_family == AF_INET ? 0 : EAFNOSUPPORT;
}

int rip_bind(struct socket *so, struct sockaddr *nam, struct thread *) {
  mtx_guard registry(&ripcbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  if (int error = check_address(nam)) return error;
  mtx_guard pcb(&inp->mtx);
  inp->local_addr.ipa_v4 = reinterpret_cast<struct sockaddr_in *>(nam)->sin_addr;
  return 0;
}

int rip_connect(struct socket *so, struct sockaddr *nam, struct thread *) {
  mtx_guard registry(&ripcbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  if (int error = check_address(nam)) return error;
  mtx_guard pcb(&inp->mtx);
  inp->foreign_addr.ipa_v4 = reinterpret_cast<struct sockaddr_in *>(nam)->sin_addr;
  soisconnected(so);
  return 0;
}

int rip_shutdown(struct socket *so) {
  mtx_guard registry(&ripcbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  mtx_guard pcb(&inp->mtx);
  socantsendmore(so);
  return 0;
}

int rip_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control, struct thread *) {
  mtx_guard registry(&ripcbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return refuse(m, control, EINVAL);
  if ((so->so_state & SS_ISCONNECTED) && nam != nullptr) return refuse(m, control, EISCONN);
  if (!(so->so_state & SS_ISCONNECTED) && nam == nullptr) return refuse(m, control, ENOTCONN);
  if (nam != nullptr && nam->sa_len < kSinMinLen) return refuse(m, control, EINVAL);
  uint32_t dst = nam != nullptr ? reinterpret_cast<struct sockaddr_in *>(nam)->sin_addr.s_addr : v4(inp->foreign_addr);
  return rip_output(m, so, dst, control);
}

int rip_sockaddr(struct socket *so, struct sockaddr **nam) { return in_setsockaddr(so, nam, &ripcbinfo); }
int rip_peeraddr(struct socket *so, struct sockaddr **nam) { return in_setpeeraddr(so, nam, &ripcbinfo); }

int rip_pcblist(SYSCTL_HANDLER_ARGS) { return in_pcblist_export(&ripcbinfo, req); }

}  // namespace

struct pr_usrreqs rip_usrreqs = {
    .pru_abort = rip_abort,
    .pru_accept = nullptr,
    .pru_attach = rip_attach,
    .pru_bind = rip_bind,
    .pru_connect = rip_connect,
    .pru_connect2 = nullptr,
    .pru_control = in_control,
    .pru_detach = rip_detach,
    .pru_disconnect = rip_disconnect,
    .pru_listen = nullptr,
    .pru_peeraddr = rip_peeraddr,
    .pru_rcvd = nullptr,
    .pru_rcvoob = nullptr,
    .pru_send = rip_send,
    .pru_sense = nullptr,
    .pru_shutdown = rip_shutdown,
    .pru_sockaddr = rip_sockaddr,
    .pru_sosend = nullptr,
    .pru_soreceive = nullptr,
    .pru_sopoll = nullptr,
    .pru_sosetlabel = in_pcbsosetlabel,
};

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 255, raw, CTLFLAG_RW, nullptr, "RAW");
SYSCTL_INT(_net_inet_raw, OID_AUTO, sendspace, CTLFLAG_RW, &rip_sendspace, 0, "Maximum outgoing raw IP datagram size");
SYSCTL_INT(_net_inet_raw, OID_AUTO, recvspace, CTLFLAG_RW, &rip_recvspace, 0,
           "Maximum space for incoming raw IP datagrams");
SYSCTL_PROC(_net_inet_raw, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, rip_pcblist, "S,xinpcb",
            "List of active raw IP sockets");
