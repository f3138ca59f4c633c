// IPv6 socket options and packet options. A socket keeps one sticky
// packet-options block, filled option by option or from an options buffer
// in control-message form; every send with ancillary data builds a block
// of its own from the sticky one and the messages. The block owns copies
// of the extension headers and the next-hop address it carries.

#include <initializer_list>
#include <new>

#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

constexpr int kLevel = 41;
constexpr int kProtoTcp = 6, kProtoIcmp6 = 58;
constexpr int kCmsgHdr = 12;
constexpr u_int kMaxOptLen = 2048;
constexpr int kPktInfoLen = 20;
constexpr int kSdlFamily = 18, kSdlMinLen = 8, kSdlIndexOff = 4;
constexpr int kHostRouteTypes = 7;
constexpr uint32_t kAddrNotUsable = 0x02 | 0x04;  // tentative, duplicated

// PCB flag bits of the options.
constexpr uint32_t kFlagMcastLoop = 0x400, kFlagPktInfo = 0x20000, kFlagHopLimit = 0x40000,
                   kFlagHopOpts = PCBF_RECV_HOPOPTS, kFlagDstOpts = 0x100000, kFlagRtHdr = 0x200000,
                   kFlagRtHdrDstOpts = 0x400000, kFlagTclass = 0x800000, kFlagRfc2292 = 0x2000000,
                   kFlagRecvRtable = 0x8000000, kFlagRecvNxt = 0x80000000u;

size_t exthdr_len(const uint8_t *h) { return (static_cast<size_t>(h[1]) + 1) * 8; }

uint8_t *dup_bytes(const void *p, size_t len) {
  auto *c = static_cast<uint8_t *>(malloc(len, M_IP6OPT, M_NOWAIT));
  if (c != nullptr) __builtin_memcpy(c, p, len);
  return c;
}

void free_bytes(const uint8_t *&p) {
  if (p != nullptr) free(const_cast<uint8_t *>(p), M_IP6OPT);
  p = nullptr;
}

int get_int(const void *data, int len, int *out) {
  if (len != 4) return EINVAL;
  __builtin_memcpy(out, data, 4);
  return 0;
}

// Whether an address is one of the router's, usable as a source: its host
// route ends at a local next hop whose address is neither tentative nor
// duplicated.
bool usable_local(const uint8_t *a, struct inpcb *inp, uint32_t oif, int rtable_seen, uint16_t rtable) {
  struct rtb *rtb = in_rtb_lookup(AF_INET6_CODE, inp, oif, rtable_seen ? rtable : 0, 0);
  if (rtb == nullptr) return false;
  rtentry_t *rt = ip6_rtfind(a, kHostRouteTypes, 0, 0, 0, rtb);
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_LOCAL) return false;
  const auto *ia = reinterpret_cast<const struct in6_ifaddr *>(rt->rt_nh->rnh_ifa);
  return ia == nullptr || (ia->ia6_state & kAddrNotUsable) == 0;
}

int set_exthdr(const uint8_t *&slot, const void *data, int len) {
  if (len == 0) {
    free_bytes(slot);
    return 0;
  }
  const auto *h = static_cast<const uint8_t *>(data);
  if (len < 2 || static_cast<size_t>(len) != exthdr_len(h)) return EINVAL;
  uint8_t *c = dup_bytes(h, static_cast<size_t>(len));
  if (c == nullptr) return ENOBUFS;
  free_bytes(slot);
  slot = c;
  return 0;
}

}  // namespace

void ip6_initpktopts(struct ip6_pktopts *opts) { new (opts) ip6_pktopts(); }

void ip6_clearpktopts(struct ip6_pktopts *opts, int name) {
  if (opts == nullptr) return;
  const bool all = name == -1;
  if (all || name == IPV6_PKTINFO || name == IP6_OPT_OUTIF) {
    opts->ip6po_has_pktinfo = 0;
    opts->ip6po_ifindex = 0;
    __builtin_memset(opts->ip6po_pktinfo_addr, 0, sizeof opts->ip6po_pktinfo_addr);
  }
  if (all || name == IPV6_HOPLIMIT) opts->ip6po_hlim = -1;
  if (all || name == IPV6_TCLASS) opts->ip6po_tclass = -1;
  if (all || name == IPV6_NEXTHOP) {
    if (opts->ip6po_nexthop != nullptr) free(opts->ip6po_nexthop, M_IP6OPT);
    opts->ip6po_nexthop = nullptr;
  }
  if (all || name == IPV6_HOPOPTS) free_bytes(opts->ip6po_hbh);
  if (all || name == IPV6_RTHDRDSTOPTS) free_bytes(opts->ip6po_dest1);
  if (all || name == IPV6_DSTOPTS) free_bytes(opts->ip6po_dest2);
  if (all || name == IPV6_RTHDR) free_bytes(opts->ip6po_rthdr);
  if (all) {
    opts->ip6po_minmtu = -1;
    opts->ip6po_prefer_tempaddr = -1;
    opts->ip6po_flags = 0;
  }
}

void ip6_freepcbopts(struct ip6_pktopts *opts) {
  if (opts == nullptr) return;
  ip6_clearpktopts(opts, -1);
  opts->~ip6_pktopts();
  free(opts, M_IP6OPT);
}

int copypktopts(struct ip6_pktopts *dst, const struct ip6_pktopts *src, int wait) {
  if (dst == nullptr || src == nullptr) {
    printf("ip6_clearpktopts: invalid argument\n");
    return EINVAL;
  }
  (void)wait;
  dst->ip6po_hlim = src->ip6po_hlim;
  dst->ip6po_tclass = src->ip6po_tclass;
  dst->ip6po_flags = src->ip6po_flags;
  dst->ip6po_has_pktinfo = src->ip6po_has_pktinfo;
  dst->ip6po_ifindex = src->ip6po_ifindex;
  __builtin_memcpy(dst->ip6po_pktinfo_addr, src->ip6po_pktinfo_addr, sizeof dst->ip6po_pktinfo_addr);
  bool failed = false;
  if (src->ip6po_nexthop != nullptr) {
    dst->ip6po_nexthop = reinterpret_cast<struct sockaddr_in6 *>(dup_bytes(src->ip6po_nexthop, src->ip6po_nexthop->sin6_len));
    failed |= dst->ip6po_nexthop == nullptr;
  }
  auto copy = [&](const uint8_t *&to, const uint8_t *from) {
    if (from == nullptr) return;
    to = dup_bytes(from, exthdr_len(from));
    failed |= to == nullptr;
  };
  copy(dst->ip6po_hbh, src->ip6po_hbh);
  copy(dst->ip6po_dest1, src->ip6po_dest1);
  copy(dst->ip6po_dest2, src->ip6po_dest2);
  copy(dst->ip6po_rthdr, src->ip6po_rthdr);
  if (!failed) return 0;
  ip6_clearpktopts(dst, -1);
  return ENOBUFS;
}

struct ip6_pktopts *ip6_copypktopts(const struct ip6_pktopts *src, int wait) {
  auto *opts = static_cast<struct ip6_pktopts *>(malloc(sizeof(struct ip6_pktopts), M_IP6OPT, wait));
  if (opts == nullptr) return nullptr;
  ip6_initpktopts(opts);
  if (copypktopts(opts, src, wait) != 0) {
    ip6_freepcbopts(opts);
    return nullptr;
  }
  return opts;
}

int ip6_setpktopt(int name, const uint8_t *data, int len, struct ip6_pktopts *opts, int priv, int sticky, int cmsg,
                  int proto, struct ip6_sendopts *out, struct inpcb *inp) {
  (void)cmsg;
  if (sticky && name >= IPV6_2292PKTINFO && name <= IPV6_2292PKTOPTIONS) return ENOPROTOOPT;
  switch (name) {
    case IPV6_2292PKTINFO:
    case IPV6_PKTINFO: {
      if (len != kPktInfoLen) return EINVAL;
      uint32_t ifindex;
      __builtin_memcpy(&ifindex, data + 16, 4);
      const bool unspec = in6_is_unspecified(data);
      if (name == IPV6_PKTINFO && opts->ip6po_has_pktinfo && ifindex == 0 && unspec) {
        ip6_clearpktopts(opts, IPV6_PKTINFO);
        return 0;
      }
      if (proto == kProtoTcp && sticky && !unspec) return EINVAL;
      if (ifindex != 0 && ifl_lookup_index(ifindex) == nullptr) return ENXIO;
      if (out != nullptr) {
        out->oif = ifindex;
        out->oif_given = 1;
      }
      opts->ip6po_has_pktinfo = 1;
      opts->ip6po_ifindex = ifindex;
      __builtin_memcpy(opts->ip6po_pktinfo_addr, data, 16);
      if (!unspec && out != nullptr && out->want_src) {
        if (in6_is_multicast(data)) return EADDRNOTAVAIL;
        // A source that is not the router's is not used; the send goes on.
        if (usable_local(data, inp, ifindex, out->rtable_seen, out->rtable)) {
          __builtin_memcpy(out->src, data, 16);
          out->src_given = 1;
        }
      }
      return 0;
    }
    case IPV6_2292HOPLIMIT:
    case IPV6_HOPLIMIT: {
      if (len != 4) return EINVAL;
      if (name == IPV6_HOPLIMIT && sticky) return ENOPROTOOPT;
      int v;
      __builtin_memcpy(&v, data, 4);
      if (v < -1 || v > 255) return EINVAL;
      opts->ip6po_hlim = v;
      return 0;
    }
    case IPV6_TCLASS: {
      int v;
      if (get_int(data, len, &v) != 0 || v < -1 || v > 255) return EINVAL;
      opts->ip6po_tclass = v;
      return 0;
    }
    case IPV6_2292NEXTHOP:
    case IPV6_NEXTHOP: {
      if (!priv) return EPERM;
      if (len == 0) {
        ip6_clearpktopts(opts, IPV6_NEXTHOP);
        return 0;
      }
      if (len < 16 || len < data[0]) return EINVAL;
      if (data[1] != AF_INET6_CODE) return EAFNOSUPPORT;
      if (data[0] != sizeof(struct sockaddr_in6)) return EINVAL;
      const uint8_t *a = data + 8;
      if (in6_is_unspecified(a) || in6_is_multicast(a)) return EINVAL;
      auto *c = reinterpret_cast<struct sockaddr_in6 *>(dup_bytes(data, data[0]));
      if (c == nullptr) return ENOBUFS;
      ip6_clearpktopts(opts, IPV6_NEXTHOP);
      opts->ip6po_nexthop = c;
      return 0;
    }
    case IPV6_2292HOPOPTS:
    case IPV6_HOPOPTS:
      if (!priv) return EPERM;
      return set_exthdr(opts->ip6po_hbh, data, len);
    case IPV6_2292DSTOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_DSTOPTS: {
      if (!priv) return EPERM;
      const bool before = name == IPV6_RTHDRDSTOPTS || (name == IPV6_2292DSTOPTS && opts->ip6po_rthdr == nullptr);
      return set_exthdr(before ? opts->ip6po_dest1 : opts->ip6po_dest2, data, len);
    }
    case IPV6_2292RTHDR:
    case IPV6_RTHDR: {
      if (len == 0) {
        free_bytes(opts->ip6po_rthdr);
        return 0;
      }
      if (len < 4 || static_cast<size_t>(len) != exthdr_len(data)) return EINVAL;
      // A full type 0 header: an even, non-zero length and every segment left.
      if (data[2] != 0 || data[1] == 0 || (data[1] & 1) != 0 || data[3] != data[1] / 2) return EINVAL;
      return set_exthdr(opts->ip6po_rthdr, data, len);
    }
    case IPV6_USE_MIN_MTU:
    case IPV6_PREFER_TEMPADDR: {
      int v;
      if (get_int(data, len, &v) != 0 || v < -1 || v > 1) return EINVAL;
      (name == IPV6_USE_MIN_MTU ? opts->ip6po_minmtu : opts->ip6po_prefer_tempaddr) = v;
      return 0;
    }
    case IPV6_DONTFRAG: {
      int v;
      if (get_int(data, len, &v) != 0) return EINVAL;
      if (v != 0 && proto != kProtoTcp)
        opts->ip6po_flags |= IP6PO_DONTFRAG;
      else
        opts->ip6po_flags &= ~IP6PO_DONTFRAG;
      return 0;
    }
    case IP6_OPT_OUTIF:
    case IP6_OPT_RCVIF: {
      if (len < kSdlMinLen || data[1] != kSdlFamily || data[0] < kSdlMinLen) return EINVAL;
      if (data[0] > len) return EMSGSIZE;
      uint32_t index;
      __builtin_memcpy(&index, data + kSdlIndexOff, 4);
      if (name == IP6_OPT_RCVIF) {
        if (out != nullptr) out->rcvif = index;
        return 0;
      }
      if (out != nullptr) {
        out->oif = index;
        out->oif_given = 1;
      }
      if (!opts->ip6po_has_pktinfo) {
        opts->ip6po_has_pktinfo = 1;
        __builtin_memset(opts->ip6po_pktinfo_addr, 0, 16);
      }
      opts->ip6po_ifindex = index;
      return 0;
    }
    case IP6_OPT_SRCADDR: {
      if (len < 16) return EMSGSIZE;
      if (in6_is_unspecified(data)) {
        if (out != nullptr) {
          __builtin_memset(out->src, 0, 16);
          out->src_given = 1;
        }
        return 0;
      }
      if (inp == nullptr) return EINVAL;
      const struct socket *so = inp->socket;
      if (so == nullptr || so->so_cred == nullptr || so->so_cred->cr_uid != 0) return EPERM;
      if (out == nullptr) return 0;
      if (!out->trust_src && !usable_local(data, inp, out->oif, out->rtable_seen, out->rtable)) return 0;
      __builtin_memcpy(out->src, data, 16);
      out->src_given = 1;
      return 0;
    }
    case IPV6_RTABLE_INDEX: {
      if (len < 4) return EMSGSIZE;
      int v;
      __builtin_memcpy(&v, data, 4);
      if (v < 0) return EINVAL;
      if (out != nullptr) {
        out->rtable = static_cast<uint16_t>(v);
        out->rtable_seen++;
      }
      return 0;
    }
    default:
      return ENOPROTOOPT;
  }
}

int ip6_setpktopts(struct mbuf *control, struct ip6_pktopts *opts, const struct ip6_pktopts *stickyopts, int priv,
                   int proto, struct ip6_sendopts *out, struct inpcb *inp) {
  if (control == nullptr || opts == nullptr) return EINVAL;
  ip6_initpktopts(opts);
  if (stickyopts != nullptr)
    if (int error = copypktopts(opts, stickyopts, M_NOWAIT)) return error;
  if (out != nullptr) {
    out->oif_given = 0;
    out->src_given = 0;
    out->rtable_seen = 0;
  }
  if (control->m_next != nullptr) return EINVAL;
  const uint8_t *p = mtod(control, const uint8_t *);
  int left = control->m_len;
  while (left > 0) {
    if (left < kCmsgHdr) return EINVAL;
    uint32_t clen;
    int level, type;
    __builtin_memcpy(&clen, p, 4);
    __builtin_memcpy(&level, p + 4, 4);
    __builtin_memcpy(&type, p + 8, 4);
    if (clen < kCmsgHdr || clen > static_cast<uint32_t>(left)) return EINVAL;
    if (level == kLevel)
      if (int error = ip6_setpktopt(type, p + kCmsgHdr, static_cast<int>(clen) - kCmsgHdr, opts, priv, 0, 1, proto,
                                    out, inp))
        return error;
    const int step = static_cast<int>((clen + 3) & ~3u);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return 0;
}

int ip6_pcbopt(int name, const uint8_t *buf, int len, struct ip6_pktopts **sticky, int priv, int proto) {
  if (*sticky == nullptr) {
    *sticky = static_cast<struct ip6_pktopts *>(malloc(sizeof(struct ip6_pktopts), M_IP6OPT, M_WAITOK));
    if (*sticky == nullptr) return ENOBUFS;
    ip6_initpktopts(*sticky);
  }
  return ip6_setpktopt(name, buf, len, *sticky, priv, 1, 0, proto, nullptr, nullptr);
}

int ip6_getpcbopt(const struct ip6_pktopts *opts, int name, struct sockopt *sopt) {
  int v;
  switch (name) {
    case IPV6_RTHDRDSTOPTS:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR: {
      const uint8_t *h = nullptr;
      if (opts != nullptr)
        h = name == IPV6_RTHDRDSTOPTS ? opts->ip6po_dest1
            : name == IPV6_HOPOPTS    ? opts->ip6po_hbh
            : name == IPV6_DSTOPTS    ? opts->ip6po_dest2
                                      : opts->ip6po_rthdr;
      if (h == nullptr) {
        sopt->sopt_valsize = 0;
        return 0;
      }
      return sooptcopyout(sopt, h, exthdr_len(h));
    }
    case IPV6_USE_MIN_MTU:
      v = opts != nullptr ? opts->ip6po_minmtu : -1;
      break;
    case IPV6_PREFER_TEMPADDR:
      v = opts != nullptr ? opts->ip6po_prefer_tempaddr : -1;
      break;
    case IPV6_PKTINFO: {
      uint8_t pi[kPktInfoLen] = {};
      if (opts != nullptr && opts->ip6po_has_pktinfo) {
        __builtin_memcpy(pi, opts->ip6po_pktinfo_addr, 16);
        __builtin_memcpy(pi + 16, &opts->ip6po_ifindex, 4);
      }
      return sooptcopyout(sopt, pi, sizeof pi);
    }
    case IPV6_NEXTHOP: {
      const struct sockaddr_in6 *nh = opts != nullptr ? opts->ip6po_nexthop : nullptr;
      if (nh == nullptr) {
        sopt->sopt_valsize = 0;
        return 0;
      }
      return sooptcopyout(sopt, nh, nh->sin6_len);
    }
    case IPV6_TCLASS:
      v = opts != nullptr && opts->ip6po_tclass >= 0 ? opts->ip6po_tclass : 0;
      break;
    case IPV6_DONTFRAG:
      v = opts != nullptr && (opts->ip6po_flags & IP6PO_DONTFRAG) ? 1 : 0;
      break;
    default:
      return ENOPROTOOPT;
  }
  return sooptcopyout(sopt, &v, sizeof v);
}

int ip6_pcbopts(struct ip6_pktopts **pktopt, struct mbuf *m, struct socket *so, struct sockopt *sopt) {
  struct ip6_pktopts *opts = *pktopt;
  if (opts != nullptr) {
    ip6_clearpktopts(opts, -1);
  } else {
    opts = static_cast<struct ip6_pktopts *>(malloc(sizeof(struct ip6_pktopts), M_IP6OPT, M_WAITOK));
    if (opts == nullptr) return ENOBUFS;
    ip6_initpktopts(opts);
  }
  *pktopt = nullptr;
  if (m == nullptr || m->m_len == 0) {
    ip6_freepcbopts(opts);
    return 0;
  }
  const int priv = sopt != nullptr && sopt->sopt_td != nullptr && suser(sopt->sopt_td) == 0;
  const int proto = so != nullptr && so->so_proto != nullptr && so->so_proto->pr_protocol != 0 ? 1 : 0;
  if (int error = ip6_setpktopts(m, opts, nullptr, priv, proto, nullptr, nullptr)) {
    ip6_freepcbopts(opts);
    return error;
  }
  *pktopt = opts;
  return 0;
}

namespace {

// The counter moves only when the socket's flag changes, so that setting
// the option twice, or clearing it unset, cannot skew it; both forms of
// the option (22 and 39) count, as detach counts every flagged socket down.
void count_hopopts(struct inpcb *inp, int proto, bool on) {
  const bool was = (inp->flags & kFlagHopOpts) != 0;
  if (on == was) return;
  auto p = static_cast<uint8_t>(proto);
  if (on) {
    inp->flags |= kFlagHopOpts;
    if (ip6_recv_hopopts[p] != UINT16_MAX) ip6_recv_hopopts[p]++;
  } else {
    inp->flags &= ~kFlagHopOpts;
    if (ip6_recv_hopopts[p] != 0) ip6_recv_hopopts[p]--;
  }
}

void set_flag(struct inpcb *inp, uint32_t bits, int v) {
  if (v != 0)
    inp->flags |= bits;
  else
    inp->flags &= ~bits;
}

// The receive flag an option sets, and its rules: privileged only, and
// refused once the RFC 2292 options were used.
struct flag_option {
  int name;
  uint32_t bits;
  bool privileged;
  bool new_api;
};
constexpr flag_option kFlagOptions[] = {
    {IPV6_RECVPKTINFO, kFlagPktInfo, false, true},      {IPV6_RECVHOPLIMIT, kFlagHopLimit, false, true},
    {IPV6_RECVRTHDR, kFlagRtHdr, false, true},           {IPV6_RECVDSTOPTS, kFlagDstOpts, true, true},
    {IPV6_RECVRTHDRDSTOPTS, kFlagRtHdrDstOpts, true, true}, {IPV6_RECVTCLASS, kFlagTclass, false, true},
    {IPV6_AUTOFLOWLABEL, PCBF_AUTO_FLOWLABEL, false, false}, {IPV6_RECVRTABLE, kFlagRecvRtable, false, false},
    {IPV6_IIF_RESTRICT, PCBF_IFL_RESTRICT, false, false},  {IPV6_RECVNXT, kFlagRecvNxt, false, false},
    {IPV6_2292PKTINFO, kFlagPktInfo, false, false},      {IPV6_2292HOPLIMIT, kFlagHopLimit, false, false},
    {IPV6_2292RTHDR, kFlagRtHdr, false, false},          {IPV6_RECVPATHMTU, PCBF_RECV_PMTU, false, false},
};

const flag_option *flag_option_of(int name) {
  for (const flag_option &f : kFlagOptions)
    if (f.name == name) return &f;
  return nullptr;
}

bool is_int_option(int name) {
  switch (name) {
    case IPV6_UNICAST_HOPS:
    case IPV6_2292HOPOPTS:
    case IPV6_2292DSTOPTS:
    case IPV6_V6ONLY:
    case IPV6_RECVHOPOPTS:
    case IPV6_USE_MIN_MTU:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
    case IPV6_PREFER_TEMPADDR:
    case IPV6_HOPLIMIT:
    case IPV6_BOUND_IFL:
    case IPV6_RTABLE_INDEX:
    case IPV6_FLOWLABEL_VALUE:
    case IPV6_TCLASS_VALUE:
    case IPV6_RECVLLADDR:
      return true;
    default:
      return flag_option_of(name) != nullptr;
  }
}

int sticky_opt(struct in6_pcb_part *p6, int name, const uint8_t *buf, int len, int priv, int proto) {
  struct ip6_pktopts *sticky = p6->outputopts.p;
  int error = ip6_pcbopt(name, buf, len, &sticky, priv, proto);
  p6->outputopts.p = sticky;
  return error;
}

int ctl_set(struct socket *so, struct inpcb *inp, struct sockopt *sopt, int priv, int proto) {
  const int name = sopt->sopt_name;
  const bool rfc2292 = (inp->flags & kFlagRfc2292) != 0;
  struct in6_pcb_part *p6 = in6p(inp);
  if (name >= IPV6_MULTICAST_IF && name <= IPV6_LEAVE_GROUP) return ip6_setmoptions(sopt, inp, &inp->in6_mships);
  if (name == IPV6_PORTRANGE) {
    int v;
    if (int error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) return error;
    if (v < 0 || v > 2) return EINVAL;
    inp->flags &= ~(PCBF_PORT_HIGH | PCBF_PORT_LOW);
    if (v == 1) inp->flags |= PCBF_PORT_HIGH;
    if (v == 2) inp->flags |= PCBF_PORT_LOW;
    return 0;
  }
  if (name == IPV6_2292PKTOPTIONS) {
    struct mbuf *m = nullptr;
    if (sopt->sopt_valsize > 0) {
      if (int error = soopt_getm(sopt, &m)) return error;
      if (int error = soopt_mcopyin(sopt, m)) return error;  // frees m on failure
    }
    struct ip6_pktopts *sticky = p6->outputopts.p;
    int error = ip6_pcbopts(&sticky, m, so, sopt);
    p6->outputopts.p = sticky;
    m_freem(m);
    return error;
  }
  switch (name) {
    case IPV6_RTHDRDSTOPTS:
    case IPV6_PKTINFO:
    case IPV6_NEXTHOP:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR: {
      if (rfc2292) return EINVAL;
      if (sopt->sopt_valsize > kMaxOptLen) return EINVAL;
      uint8_t buf[kMaxOptLen];
      const u_int len = sopt->sopt_valsize;
      if (int error = sooptcopyin(sopt, buf, len, len)) return error;
      return sticky_opt(p6, name, buf, static_cast<int>(len), priv, proto);
    }
    default:
      break;
  }
  if (!is_int_option(name)) return ENOPROTOOPT;
  if (sopt->sopt_valsize != 4) return EINVAL;
  int v;
  if (int error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) return error;
  if (const flag_option *f = flag_option_of(name)) {
    if (f->privileged && !priv) return EPERM;
    if (f->new_api && rfc2292) return EINVAL;
    if (name >= IPV6_2292PKTINFO && name <= IPV6_2292RTHDR) inp->flags |= kFlagRfc2292;
    if (name == IPV6_RECVPATHMTU && proto == kProtoTcp) return 0;
    set_flag(inp, f->bits, v);
    return 0;
  }
  switch (name) {
    case IPV6_UNICAST_HOPS:
      if (v < -1 || v > 255) return EINVAL;
      p6->hlim = static_cast<int16_t>(v);
      // A dual-stack block sends its IPv4 packets with the same limit.
      if (inp->version & PCBV_IPV4) inp->ttl = static_cast<uint8_t>(v == -1 ? ip_defttl : v);
      return 0;
    case IPV6_2292HOPOPTS:
      if (!priv) return EPERM;
      inp->flags |= kFlagRfc2292;
      count_hopopts(inp, proto, v != 0);
      return 0;
    case IPV6_RECVHOPOPTS:
      if (!priv) return EPERM;
      if (rfc2292) return EINVAL;
      count_hopopts(inp, proto, v != 0);
      return 0;
    case IPV6_2292DSTOPTS:
      if (!priv) return EPERM;
      inp->flags |= kFlagRfc2292;
      set_flag(inp, kFlagDstOpts | kFlagRtHdrDstOpts, v);
      return 0;
    case IPV6_V6ONLY:
      if (inp->local_port != 0 || !in6_is_unspecified(in6p_laddr(inp))) return EINVAL;
      set_flag(inp, PCBF_V6_ONLY, v);
      if (v != 0)
        inp->version &= ~PCBV_IPV4;
      else
        inp->version |= PCBV_IPV4;
      return 0;
    case IPV6_HOPLIMIT:
      if (rfc2292) return EINVAL;
      [[fallthrough]];
    case IPV6_USE_MIN_MTU:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
    case IPV6_PREFER_TEMPADDR:
      return sticky_opt(p6, name, reinterpret_cast<const uint8_t *>(&v), sizeof v, priv, proto);
    case IPV6_BOUND_IFL:
      if (v < 0) return EINVAL;
      inp->bound_ifl = static_cast<uint32_t>(v);
      return 0;
    case IPV6_RTABLE_INDEX:
      if (v < 0) return EINVAL;
      inp->table_index = static_cast<uint16_t>(v);
      return 0;
    case IPV6_FLOWLABEL_VALUE:
      if (v < 0 || v > 0xfffff) return EINVAL;
      inp->flow = htonl((ntohl(inp->flow) & ~IN6P_FLOWLABEL_MASK) | static_cast<uint32_t>(v));
      return 0;
    case IPV6_TCLASS_VALUE:
      if (v < 0 || v > 255) return EINVAL;
      inp->flow = htonl((ntohl(inp->flow) & ~0x0ff00000u) | (static_cast<uint32_t>(v) << 20));
      return 0;
    case IPV6_RECVLLADDR:
      if (v != 0)
        inp->flags2 |= PCBF2_RECV_SRC_LINK;
      else
        inp->flags2 &= ~PCBF2_RECV_SRC_LINK;
      return 0;
    default:
      return ENOPROTOOPT;
  }
}

int ctl_get(struct inpcb *inp, struct sockopt *sopt) {
  const int name = sopt->sopt_name;
  const struct in6_pcb_part *p6 = in6p(inp);
  int v;
  if (const flag_option *f = flag_option_of(name)) {
    v = (inp->flags & f->bits) != 0;
    return sooptcopyout(sopt, &v, sizeof v);
  }
  switch (name) {
    case IPV6_UNICAST_HOPS:
      v = p6->hlim;
      break;
    case IPV6_MULTICAST_IF:
      v = static_cast<int>(inp->bound_ifl);
      break;
    case IPV6_MULTICAST_HOPS:
      v = p6->mcast_hlim_set ? p6->mcast_hlim : ip6_defmcasthlim;
      break;
    case IPV6_MULTICAST_LOOP:
      v = (inp->flags & kFlagMcastLoop) != 0;
      break;
    case IPV6_JOIN_GROUP:
    case IPV6_LEAVE_GROUP:
      return EOPNOTSUPP;
    case IPV6_PORTRANGE:
      v = (inp->flags & PCBF_PORT_HIGH) ? 1 : (inp->flags & PCBF_PORT_LOW) ? 2 : 0;
      break;
    case IPV6_2292HOPOPTS:
    case IPV6_RECVHOPOPTS:
      v = (inp->flags & kFlagHopOpts) != 0;
      break;
    case IPV6_2292DSTOPTS:
      v = (inp->flags & (kFlagDstOpts | kFlagRtHdrDstOpts)) != 0;
      break;
    case IPV6_RECVDSTOPTS:
      v = (inp->flags & kFlagDstOpts) != 0;
      break;
    case IPV6_RECVRTHDRDSTOPTS:
      v = (inp->flags & kFlagRtHdrDstOpts) != 0;
      break;
    case IPV6_2292PKTOPTIONS:
      sopt->sopt_valsize = 0;
      return 0;
    case IPV6_V6ONLY:
      v = (inp->flags & PCBF_V6_ONLY) != 0;
      break;
    case IPV6_RTHDRDSTOPTS:
    case IPV6_PKTINFO:
    case IPV6_NEXTHOP:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR:
    case IPV6_USE_MIN_MTU:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
    case IPV6_PREFER_TEMPADDR:
      return ip6_getpcbopt(p6->outputopts.p, name, sopt);
    case IPV6_BOUND_IFL:
    case IPV6_RTABLE_INDEX: {
      auto s = static_cast<uint16_t>(name == IPV6_BOUND_IFL ? inp->bound_ifl : inp->table_index);
      return sooptcopyout(sopt, &s, sizeof s);
    }
    case IPV6_FLOWLABEL_VALUE:
      v = static_cast<int>(ntohl(inp->flow) & IN6P_FLOWLABEL_MASK);
      break;
    case IPV6_TCLASS_VALUE:
      v = static_cast<int>((ntohl(inp->flow) >> 20) & 0xff);
      break;
    case IPV6_RECVLLADDR:
      v = (inp->flags2 & PCBF2_RECV_SRC_LINK) != 0;
      break;
    default:
      return ENOPROTOOPT;
  }
  return sooptcopyout(sopt, &v, sizeof v);
}

}  // namespace

int ip6_ctloutput(struct socket *so, struct sockopt *sopt) {
  if (sopt == nullptr) {
    kern_log(LOG_ERR, "%s: arg soopt is NULL", "ip6_ctloutput");
    return EINVAL;
  }
  if (sopt->sopt_level != kLevel) return EINVAL;
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  if (inp == nullptr) return EINVAL;
  const int priv = sopt->sopt_td != nullptr && suser(sopt->sopt_td) == 0;
  const int proto = so->so_proto != nullptr ? so->so_proto->pr_protocol : 0;
  if (sopt->sopt_dir == SOPT_SET) return ctl_set(so, inp, sopt, priv, proto);
  if (sopt->sopt_dir == SOPT_GET) return ctl_get(inp, sopt);
  return 0;
}

int ip6_raw_ctloutput(struct socket *so, struct sockopt *sopt) {
  if (sopt == nullptr) panic("ip6_raw_ctloutput: arg soopt is NULL");
  if (sopt->sopt_level != kLevel) return EINVAL;
  if (sopt->sopt_name != IPV6_CHECKSUM) return ENOPROTOOPT;
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  if (inp == nullptr) return EINVAL;
  const bool icmp6 = so->so_proto != nullptr && so->so_proto->pr_protocol == kProtoIcmp6;
  if (sopt->sopt_dir == SOPT_GET) {
    int v = icmp6 ? 2 : in6p(inp)->cksum;
    return sooptcopyout(sopt, &v, sizeof v);
  }
  if (sopt->sopt_dir != SOPT_SET) return EINVAL;
  if (sopt->sopt_valsize != 4) return EINVAL;
  int v;
  if (int error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) return error;
  if ((v & 1) != 0) return EINVAL;
  if (icmp6) return v == 2 ? 0 : EINVAL;
  in6p(inp)->cksum = v;
  return 0;
}
