// Raw IPv6 sockets: the sending side, the socket options (with the ICMPv6
// type filter) and the requests of raw IPv6 and ICMPv6 sockets. The blocks
// and buffer sizes are IPv4 raw sockets'.

#include "netinet6/raw_ip6.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "netinet/raw_ip.h"
#include "netinet/udp_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sainfo.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

MALLOC_DECLARE(M_PCB);

struct rip6stat rip6stat;

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_STRUCT(_net_inet6_ip6, OID_AUTO, rip6stats, CTLFLAG_RD, &rip6stat, rip6stat, "Raw IPv6 statistics");

namespace {

constexpr int kHdr = IP6_HDR_LEN;
constexpr int kIcmp6 = 58;
constexpr int kPktNetControl = 0x200;
constexpr int kFilterLen = 32;
constexpr int kIcmp6Filter = 18;

struct inpcb *sotoinpcb(struct socket *so) { return static_cast<struct inpcb *>(so->so_pcb); }

bool multicast(const uint8_t a[16]) { return a[0] == 0xff; }

int refuse(struct mbuf *m, struct mbuf *control, int error) {
  if (m != nullptr) m_freem(m);
  if (control != nullptr) m_freem(control);
  return error;
}

bool unspecified(const uint8_t a[16]) {
  for (int i = 0; i < 16; i++)
    if (a[i] != 0) return false;
  return true;
}

// Queues the payload behind off with its sender on a block's socket; the
// caller holds the block's lock.
void rip6_append(struct inpcb *inp, struct mbuf *m, int off, const struct sockaddr_in6 *from) {
  mtx_assert(&inp->mtx, MA_OWNED);
  struct socket *so = inp->socket;
  struct mbuf *control = nullptr;
  if ((inp->flags & PCBF_RECV_MASK) || (inp->flags2 & PCBF2_RECV_SRC_LINK) || (so->so_options & SO_TIMESTAMP))
    ip6_savecontrol(inp, m, &control);
  m_adj(m, off);
  if (!ip_sock_append(so, reinterpret_cast<const struct sockaddr *>(from), m, control)) rip6stat.rip6s_fullsock++;
}

}  // namespace

extern "C" {

void icmp6_rip6_input(struct mbuf *m, int off) {
  uint8_t src[16], dst[16], type = 0;
  m_copydata(m, 8, 16, src);
  m_copydata(m, 24, 16, dst);
  if (m->m_pkthdr.len > off) m_copydata(m, off, 1, &type);
  struct sockaddr_in6 from;
  (void)init_sin6(&from, m);
  from.sin6_port = 0;
  // A single external buffer that is small is copied into an ordinary one.
  auto copy = [](struct mbuf *n) {
    if ((n->m_flags & M_EXT) && n->m_next == nullptr && n->m_len <= 204) {
      struct mbuf *c = m_gethead(M_NOWAIT, MT_DATA);
      if (c == nullptr) return static_cast<struct mbuf *>(nullptr);
      if (!m_dup_pkthdr(c, n, M_NOWAIT)) {
        m_freem(c);
        return static_cast<struct mbuf *>(nullptr);
      }
      memcpy(mtod(c, uint8_t *), mtod(n, const uint8_t *), static_cast<size_t>(n->m_len));
      c->m_len = n->m_len;
      return c;
    }
    return m_copym(n, 0, M_COPYALL, M_NOWAIT);
  };
  auto candidate = [&](struct inpcb *inp) {
    mtx_guard pcb(&inp->mtx);
    if (!(inp->version & PCBV_IPV6) || inp->socket == nullptr || inp->protocol != kIcmp6) return false;
    if (!unspecified(in6p_laddr(inp)) && memcmp(in6p_laddr(inp), dst, 16) != 0) return false;
    if (!unspecified(in6p_faddr(inp)) && memcmp(in6p_faddr(inp), src, 16) != 0) return false;
    const uint8_t *filt = in6p(inp)->icmp6filt.p;
    return filt == nullptr || (filt[type >> 3] & (1u << (type & 7))) != 0;
  };
  struct inpcb *last = nullptr;
  mtx_guard registry(&ripcbinfo.mtx);
  for (struct inpcb *inp = ripcbinfo.list_head->lh_first; inp != nullptr; inp = inp->list_link.le_next) {
    if (!candidate(inp)) continue;
    if (last != nullptr) {
      mtx_guard pcb(&last->mtx);
      struct mbuf *n = copy(m);
      if (n != nullptr) rip6_append(last, n, off, &from);
    }
    last = inp;
  }
  if (last == nullptr) {
    m_freem(m);
    ip6stat.ip6s_delivered--;
    return;
  }
  struct mbuf *n = m;
  if ((m->m_flags & M_EXT) && m->m_next == nullptr && m->m_len <= 204) {
    n = copy(m);
    m_freem(m);
    if (n == nullptr) return;
  }
  mtx_guard pcb(&last->mtx);
  rip6_append(last, n, off, &from);
}

int rip6_input(struct mbuf **mp, int *offp, int proto) {
  struct mbuf *m = *mp;
  *mp = nullptr;
  const int off = *offp;
  rip6stat.rip6s_ipackets++;
  iff_t *iff = in_ifl_family(AF_INET6_CODE, m->m_pkthdr.rcvif);
  const uint16_t index = iff != nullptr ? iff->iff_rtb_id : PCB_ANY_TABLE;
  struct sockaddr_in6 from;
  (void)init_sin6(&from, m);
  uint8_t src[16], dst[16];
  m_copydata(m, 8, 16, src);
  m_copydata(m, 24, 16, dst);
  auto candidate = [&](struct inpcb *inp) {
    mtx_guard pcb(&inp->mtx);
    if (!(inp->version & PCBV_IPV6) || inp->socket == nullptr) return false;
    if (inp->protocol != 0 && inp->protocol != proto) return false;
    if (!unspecified(in6p_laddr(inp)) && memcmp(in6p_laddr(inp), dst, 16) != 0) return false;
    if (!unspecified(in6p_faddr(inp)) && memcmp(in6p_faddr(inp), src, 16) != 0) return false;
    if (!match_inp_rtbl_index(AF_INET6_CODE, inp, index, 1, 0)) return false;
    if (in6p(inp)->cksum == -1) return true;
    rip6stat.rip6s_isum++;
    if (in6_cksum(m, static_cast<uint8_t>(proto), static_cast<uint32_t>(off),
                  static_cast<uint32_t>(m->m_pkthdr.len - off)) == 0)
      return true;
    rip6stat.rip6s_badsum++;
    return false;
  };
  struct inpcb *last = nullptr;
  {
    mtx_guard registry(&ripcbinfo.mtx);
    for (struct inpcb *inp = ripcbinfo.list_head->lh_first; inp != nullptr; inp = inp->list_link.le_next) {
      if (!candidate(inp)) continue;
      if (last != nullptr) {
        mtx_guard pcb(&last->mtx);
        if (ipsec6_is_inbound_pkt_valid(m, last->socket, src, dst, m->m_pkthdr.rcvif, index)) {
          struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
          if (n != nullptr) rip6_append(last, n, off, &from);
        }
      }
      last = inp;
    }
    if (last != nullptr) {
      mtx_guard pcb(&last->mtx);
      if (!ipsec6_is_inbound_pkt_valid(m, last->socket, src, dst, m->m_pkthdr.rcvif, index)) {
        m_freem(m);
        return IP6_PROTO_FAILED;
      }
      rip6_append(last, m, off, &from);
      return IP6_PROTO_DONE;
    }
  }
  rip6stat.rip6s_nosock++;
  if (m->m_flags & IP6_M_MCAST) rip6stat.rip6s_nosockmcast++;
  if (proto == 59 || proto == 0) {
    m_freem(m);
  } else {
    const uint8_t *prev = ip6_get_prevhdr(m, off);
    uint32_t at = prev != nullptr ? static_cast<uint32_t>(prev - mtod(m, const uint8_t *)) : 6;
    icmp6_error(m, 4, 1, at);
  }
  ip6stat.ip6s_delivered--;
  return IP6_PROTO_DONE;
}

int rip6_output(struct mbuf *m, struct socket *so, struct sockaddr_in6 *dst, struct mbuf *control) {
  struct inpcb *inp = sotoinpcb(so);
  int flags = static_cast<int>(so->so_options & 0x4010);
  int priv = so->so_cred != nullptr && so->so_cred->cr_uid == 0;
  mtx_guard pcb(&inp->mtx);
  struct ip6_pktopts opt, *optp = in6p(inp)->outputopts.p;
  struct ip6_sendopts sendo{};
  int rtable_index = -1;
  bool own_opts = false;
  if (control != nullptr) {
    sendo.trust_src = multicast(dst->sin6_addr.s6_addr);
    if (int error = ip6_setpktopts(control, &opt, optp, priv, inp->protocol, &sendo, inp))
      return refuse(m, control, error);
    optp = &opt;
    own_opts = true;
    if (sendo.rtable_seen) rtable_index = sendo.rtable;
  }
  auto finish = [&](int error) {
    if (own_opts) ip6_clearpktopts(&opt, -1);
    return refuse(m, control, error);
  };
  int type = -1;
  if (inp->protocol == kIcmp6) {
    if (m->m_len < 8 && (m = m_pullup(m, 8)) == nullptr) return finish(ENOBUFS);
    type = mtod(m, const uint8_t *)[0];
  }
  int plen = m->m_pkthdr.len;
  m = m_prepend_room(m, kHdr, M_NOWAIT);
  if (m == nullptr) return finish(ENOBUFS);
  int error = 0;
  const uint8_t *src = sendo.src_given ? sendo.src
                                       : in6_selectsrc(dst, inp, optp, &error,
                                                       static_cast<uint16_t>(rtable_index > 0 ? rtable_index : 0));
  if (src == nullptr) return finish(error != 0 ? error : EADDRNOTAVAIL);
  uint8_t *ip6 = mtod(m, uint8_t *);
  uint32_t flow = htonl((ntohl(inp->flow) & 0x0fffffffu) | 0x60000000u);
  memcpy(ip6, &flow, 4);
  uint16_t pl = htons(static_cast<uint16_t>(plen > 0xffff ? 0 : plen));
  memcpy(ip6 + 4, &pl, 2);
  ip6[6] = inp->protocol;
  memcpy(ip6 + 8, src, 16);
  memcpy(ip6 + 24, dst->sin6_addr.s6_addr, 16);
  uint32_t oif = sendo.oif;
  if (!sendo.oif_given) {
    struct in6_dstif_pcb dp = {inp->bound_ifl, 0};
    oif = in6_get_dstif(nullptr, optp, dst->sin6_addr.s6_addr, &dp);
  }
  ip6[7] = static_cast<uint8_t>(in6_selecthlim(inp, oif));
  if (ipsec_set_so_in_mbuf(m, so) != 0) return finish(ENOMEM);

  int off = inp->protocol == kIcmp6 ? 2 : in6p(inp)->cksum;
  if (off != -1) {
    if (off < 0 || plen < off + 2) return finish(EINVAL);
    uint8_t zero[2] = {};
    m_copyback(m, kHdr + off, 2, zero);
    uint16_t sum = in6_cksum(m, inp->protocol, kHdr, static_cast<uint32_t>(plen));
    m_copyback(m, kHdr + off, 2, &sum);
  }
  flags |= 0x08;
  ip6stat.ip6s_rawout++;
  if ((ntohl(flow) >> 20 & 0xff) >= 192) m->m_flags |= kPktNetControl;
  m->m_pkthdr.nh_idx = oif;
  m->m_pkthdr.rcvif = sendo.rcvif;

  struct rtb *rtb;
  if (rtable_index >= 0) {
    rtb = rt_table_get(AF_INET6_CODE, static_cast<uint16_t>(rtable_index));
  } else if (sendo.rcvif != 0) {
    iff_t *iff = in_ifl_family(AF_INET6_CODE, sendo.rcvif);
    rtb = iff != nullptr ? rt_table_get(AF_INET6_CODE, iff->iff_rtb_id) : nullptr;
  } else {
    rtb = in_rtb_lookup(AF_INET6_CODE, inp, oif, IN_RTB_NO_ID, 0);
  }
  struct mbuf *out = m;
  m = nullptr;
  error = ip6_output(out, optp, rtb, nullptr, flags, inp);
  if (type >= 0)
    icmp6stat.icp6s_outhist[type]++;
  else
    rip6stat.rip6s_opackets++;
  return finish(error);
}

int icmp6_ctloutput(struct socket *so, struct sockopt *sopt) {
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  if (sopt->sopt_name != kIcmp6Filter) return ENOPROTOOPT;
  uint8_t *filt = in6p(inp)->icmp6filt.p;
  if (sopt->sopt_dir == SOPT_SET) {
    if (sopt->sopt_valsize != kFilterLen) return EMSGSIZE;
    if (filt == nullptr) return EINVAL;
    uint8_t v[kFilterLen];
    if (int error = sooptcopyin(sopt, v, sizeof v, sizeof v)) return error;
    mtx_guard pcb(&inp->mtx);
    memcpy(filt, v, sizeof v);
    return 0;
  }
  if (sopt->sopt_dir != SOPT_GET) return 0;
  if (filt == nullptr) return EINVAL;
  uint8_t v[kFilterLen];
  {
    mtx_guard pcb(&inp->mtx);
    memcpy(v, filt, sizeof v);
  }
  return sooptcopyout(sopt, v, sizeof v);
}

int rip6_ctloutput(struct socket *so, struct sockopt *sopt) {
  if (sopt->sopt_level == kIcmp6) return icmp6_ctloutput(so, sopt);
  if (sopt->sopt_level != 41) return EINVAL;
  if (sopt->sopt_dir != SOPT_GET && sopt->sopt_dir != SOPT_SET) return 0;
  if (sopt->sopt_name == IPV6_CHECKSUM) return ip6_raw_ctloutput(so, sopt);
  return ip6_ctloutput(so, sopt);
}

}  // extern "C"

// ---- requests ----

namespace {

int rip6_detach(struct socket *so) {
  mtx_guard registry(&ripcbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) panic("rip6_detach");
  mtx_lock(&inp->mtx);
  if (inp->flags & PCBF_RECV_HOPOPTS) {
    if (ip6_recv_hopopts[inp->protocol] > 0) ip6_recv_hopopts[inp->protocol]--;
    inp->flags &= ~uint32_t{PCBF_RECV_HOPOPTS};
  }
  if (in6p(inp)->icmp6filt.p != nullptr) {
    free(in6p(inp)->icmp6filt.p, M_PCB);
    in6p(inp)->icmp6filt.p = nullptr;
  }
  in6_pcbdetach(inp);
  return 0;
}

int rip6_attach(struct socket *so, int proto, struct thread *td) {
  mtx_guard registry(&ripcbinfo.mtx);
  if (sotoinpcb(so) != nullptr) panic("rip6_attach");
  if (td != nullptr) {
    if (int error = suser(td)) return error;
  }
  if (int error = soreserve(so, static_cast<u_long>(rip_sendspace), static_cast<u_long>(rip_recvspace)))
    return error;
  auto *filt = static_cast<uint8_t *>(malloc(kFilterLen, M_PCB, M_NOWAIT));
  if (filt == nullptr) return ENOMEM;
  if (int error = in_pcballoc(so, &ripcbinfo, "raw6inp")) {
    free(filt, M_PCB);
    return error;
  }
  struct inpcb *inp = sotoinpcb(so);
  mtx_guard pcb(&inp->mtx);
  inp->version = PCBV_IPV6;
  in6p(inp)->hlim = -1;
  in6p(inp)->cksum = -1;
  inp->protocol = static_cast<uint8_t>(proto);
  memset(filt, 0xff, kFilterLen);
  in6p(inp)->icmp6filt.p = filt;
  return 0;
}

int rip6_abort(struct socket *so) {
  soisdisconnected(so);
  return rip6_detach(so);
}

int rip6_disconnect(struct socket *so) {
  if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
  struct inpcb *inp = sotoinpcb(so);
  memset(in6p_faddr(inp), 0, 16);
  return rip6_abort(so);
}

int rip6_bind(struct socket *so, struct sockaddr *nam, struct thread *) {
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  if (nam->sa_len != sizeof(struct sockaddr_in6)) return EINVAL;
  if (nam->sa_family != AF_INET6_CODE) return EADDRNOTAVAIL;
  mtx_guard registry(&ripcbinfo.mtx);
  mtx_guard pcb(&inp->mtx);
  memcpy(in6p_laddr(inp), reinterpret_cast<struct sockaddr_in6 *>(nam)->sin6_addr.s6_addr, 16);
  return 0;
}

int rip6_connect(struct socket *so, struct sockaddr *nam, struct thread *) {
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  if (nam->sa_len != sizeof(struct sockaddr_in6)) return EINVAL;
  if (nam->sa_family != AF_INET6_CODE) return EAFNOSUPPORT;
  auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
  mtx_guard registry(&ripcbinfo.mtx);
  mtx_guard pcb(&inp->mtx);
  int error = 0;
  const uint8_t *src = in6_selectsrc(sin6, inp, nullptr, &error, inp->table_index);
  if (src == nullptr) return error != 0 ? error : EADDRNOTAVAIL;
  memcpy(in6p_faddr(inp), sin6->sin6_addr.s6_addr, 16);
  memcpy(in6p_laddr(inp), src, 16);
  soisconnected(so);
  return 0;
}

int rip6_shutdown(struct socket *so) {
  socantsendmore(so);
  return 0;
}

int rip6_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
              struct thread *) {
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return refuse(m, control, EINVAL);
  struct sockaddr_in6 tmp;
  struct sockaddr_in6 *dst;
  if (so->so_state & SS_ISCONNECTED) {
    if (nam != nullptr) return refuse(m, control, EISCONN);
    memset(&tmp, 0, sizeof tmp);
    tmp.sin6_len = sizeof tmp;
    tmp.sin6_family = AF_INET6_CODE;
    memcpy(tmp.sin6_addr.s6_addr, in6p_faddr(inp), 16);
    dst = &tmp;
  } else {
    if (nam == nullptr) return refuse(m, control, ENOTCONN);
    if (nam->sa_len != sizeof(struct sockaddr_in6)) return refuse(m, control, EINVAL);
    tmp = *reinterpret_cast<struct sockaddr_in6 *>(nam);
    dst = &tmp;
    if (dst->sin6_family == 0) {
      kern_log(6, "rip6 SEND: address family is unspec. Assume AF_INET6\n");
      dst->sin6_family = AF_INET6_CODE;
    } else if (dst->sin6_family != AF_INET6_CODE) {
      return refuse(m, control, EAFNOSUPPORT);
    }
  }
  return rip6_output(m, so, dst, control);
}

}  // namespace

struct pr_usrreqs rip6_usrreqs = {
    .pru_abort = rip6_abort,
    .pru_accept = nullptr,
    .pru_attach = rip6_attach,
    .pru_bind = rip6_bind,
    .pru_connect = rip6_connect,
    .pru_connect2 = nullptr,
    .pru_control = nullptr,
    .pru_detach = rip6_detach,
    .pru_disconnect = rip6_disconnect,
    .pru_listen = nullptr,
    .pru_peeraddr = in6_setpeeraddr,
    .pru_rcvd = nullptr,
    .pru_rcvoob = nullptr,
    .pru_send = rip6_send,
    .pru_sense = nullptr,
    .pru_shutdown = rip6_shutdown,
    .pru_sockaddr = in6_setsockaddr,
    .pru_sosend = nullptr,
    .pru_soreceive = nullptr,
    .pru_sopoll = nullptr,
    .pru_sosetlabel = nullptr,
};
