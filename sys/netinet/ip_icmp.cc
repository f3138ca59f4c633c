// ICMP for IPv4. Errors are routed in the table of the unit the offending
// packet arrived on (following table next hops), may carry a reversed
// source route and a label stack, and take their source from the address
// layer; received errors reach the transports with the table and the
// next-hop MTU; echo, timestamp and address-mask requests are answered in
// place. Errors and replies draw on one token bucket.

#include "netinet/ip_icmp.h"

#include "machine/in_cksum.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_indirect.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_request.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_proto.h"
#include "netinet/in_rtb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "nettag/tag_icmp.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Settings of the forwarding step and of output that ICMP reads.
extern "C" int ipforwarding, ip_defttl;

struct icmpstat icmpstat;
int icmpmaskrepl = 0;
int drop_redirect = 0;
int log_redirect = 0;
int icmpbmcastecho = 1;
int icmptokenrate = 1000;
int icmpbucketsize = 5;
uint32_t icmp_tokens;
struct timeval icmp_timestamp;

namespace {

constexpr int kDefaultTokenRate = 1000;
constexpr int kDefaultBucketSize = 5;
constexpr uint32_t kPktBcast = 0x100;  // sent to or received on a link broadcast or multicast address
constexpr int kSendOnlyLocal = 0x1;    // icmp_error flags
constexpr int kKeepPacket = 0x2;
constexpr int kExtQuoteLen = 128;      // the quote in front of an extension

constexpr int mtutab[] = {65535, 32000, 17914, 8166, 4352, 2002, 1492, 1280, 1006, 508, 296, 68, 0};

// Types an error may be about: the queries and their answers.
constexpr bool informational(uint8_t type) {
  switch (type) {
    case ICMP_ECHOREPLY:
    case ICMP_ECHO:
    case ICMP_ROUTERADVERT:
    case ICMP_ROUTERSOLICIT:
    case ICMP_TSTAMP:
    case ICMP_TSTAMPREPLY:
    case ICMP_IREQ:
    case ICMP_IREQREPLY:
    case ICMP_MASKREQ:
    case ICMP_MASKREPLY:
      return true;
    default:
      return false;
  }
}

bool multicast(uint32_t a) { return (ntohl(a) & 0xf0000000u) == 0xe0000000u; }

// ---- tables and addresses ----

// The table of the unit a packet arrived on.
struct rtb *packet_table(const struct mbuf *m) { return in_ifl_rtb(AF_INET_CODE, m->m_pkthdr.rcvif); }

struct rtb *table_of(const struct rtentry *rt) { return rt_table_get(AF_INET_CODE, rt->rt_table_id); }

bool table_has_primary(const struct rtb *rtb) {
  return rtb->rtb_addr != nullptr &&
         reinterpret_cast<const struct sockaddr_in *>(rtb->rtb_addr)->sin_addr.s_addr != INADDR_ANY;
}

bool local_in(struct rtb *rtb, uint32_t a) { return rtb != nullptr && in_nhlocal_lookup(rtb, &a) != nullptr; }

// One of the table's own addresses, or of the table the route to `via` is
// found in (after its table next hops).
bool local_address(struct rtb *rtb, uint32_t a, uint32_t via, uint32_t rcvif) {
  if (local_in(rtb, a)) return true;
  struct rtentry *rt = in_src_rtlookup(IP_RTM_LONGEST4, in_addr{via}, rcvif, rtb, 0);
  if (rt == nullptr) return false;
  struct rtb *home = table_of(rt);
  return home != rtb && local_in(home, a);
}

bool route_type_is_interface(const struct rtentry *rt) { return rt->rt_type >= 7 && rt->rt_type <= 12; }

// ---- the error ----

// Errors never go about broadcasts, multicasts, later fragments,
// or from a table without a primary address.
bool error_allowed(const struct mbuf *m, const struct ip *oip, const struct rtb *rtb) {
  if (m->m_flags & kPktBcast) return false;
  if (multicast(oip->ip_src.s_addr) || multicast(oip->ip_dst.s_addr)) return false;
  if (oip->ip_src.s_addr == INADDR_BROADCAST) return false;
  if (ntohs(oip->ip_off) & (IP_OFFMASK | IP_RF)) return false;
  return table_has_primary(rtb);
}

// No error about an error, nor about a message whose type cannot
// be read.
bool about_an_error(const struct mbuf *m, const struct ip *oip) {
  if (oip->ip_p != 1) return false;
  int hlen = ip_hdrlen(oip);
  return m->m_len <= hlen || !informational(mtod(m, const uint8_t *)[hlen]);
}

// The way out of an error: the route (or a label-switched route), the
// table it lies in and the output hint.
struct error_route {
  struct rtentry *rt = nullptr;
  struct rtentry *lsp = nullptr;
  struct rtb *rtb = nullptr;
  uint32_t hint = 0;
};

bool route_error(int mt, uint32_t dst, const struct mbuf *m, struct rtb *rtb, const uint8_t *ext, int extlen,
                 error_route *out) {
  uint32_t rcvif = m->m_pkthdr.rcvif;
  out->rt = in_src_rtlookup(mt, in_addr{dst}, rcvif, rtb, 1);
  out->rtb = out->rt != nullptr ? table_of(out->rt) : rtb;
  if (out->rtb == nullptr) out->rtb = rtb;
  if (ext != nullptr && extlen > 0) {
    uint32_t ifl = 0;
    struct rtentry *trt = nullptr, *lsp = nullptr;
    tag_icmp_route(mt, in_addr{dst}, rcvif, ext, extlen, &ifl, &trt, &lsp);
    if (lsp != nullptr) {
      out->lsp = lsp;
      return true;
    }
    if (trt != nullptr) {
      out->rt = trt;
      out->rtb = table_of(trt) != nullptr ? table_of(trt) : rtb;
      out->hint = ifl;
      return true;
    }
  }
  if (out->rt == nullptr) return false;
  if (!route_type_is_interface(out->rt)) {
    rnh_t *nh = out->rt->rt_nh;
    if (nh == nullptr || nh->rnh_type < RNH_UNICAST || nh->rnh_type > RNH_RESOLVE) return false;
    if (rnh_is_indr_multirt(nh)) return false;
  }
  out->hint = rcvif;
  return true;
}

// The bytes of the offending packet that are quoted: its header
// and 8 more, no more than it holds.
int quote_length(const struct mbuf *m, const struct ip *oip) {
  return imin(imin(ip_hdrlen(oip) + 8, ntohs(oip->ip_len)), m->m_pkthdr.len);
}

// The error header's last word.
void set_error_word(struct icmp *icp, int type, int code, uint32_t arg) {
  icp->icmp_hun.ih_void = 0;
  if (type == ICMP_REDIRECT)
    icp->icmp_hun.ih_gwaddr = arg;
  else if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG)
    icp->icmp_hun.ih_pmtu.ipm_nextmtu = htons(static_cast<uint16_t>(arg));
  else if (type == ICMP_PARAMPROB)
    icp->icmp_hun.ih_pptr = static_cast<uint8_t>(arg);
}

// The error packet, or none: headers, quote and extension.
struct mbuf *build_error(struct mbuf *m, const struct ip *oip, int type, int code, uint32_t arg, const uint8_t *ext,
                         int extlen, int optlen, const uint8_t *opt, uint32_t dst) {
  bool with_ext = ext != nullptr && extlen > 0;
  int copied = quote_length(m, oip);
  if (copied <= 19) return nullptr;
  int quote = with_ext ? kExtQuoteLen : copied;
  int iphlen = IP_HDR_MIN + optlen;
  int icmplen = ICMP_MINLEN + quote + (with_ext ? extlen : 0);
  int total = iphlen + icmplen;
  if (total > MCLSIZE) return nullptr;
  struct mbuf *n = m_getclust(M_NOWAIT, MT_HEADER, M_PKTHDR);
  if (n == nullptr) return nullptr;
  uintptr_t end = reinterpret_cast<uintptr_t>(n->m_ext.ext_buf) + MCLSIZE;
  n->m_data = reinterpret_cast<uint8_t *>((end - static_cast<uintptr_t>(total)) & ~uintptr_t{3});
  n->m_len = n->m_pkthdr.len = total;

  uint8_t *p = mtod(n, uint8_t *);
  memset(p, 0, static_cast<size_t>(total));
  auto *icp = reinterpret_cast<struct icmp *>(p + iphlen);
  m_copydata(m, 0, copied, p + iphlen + ICMP_MINLEN);
  if (with_ext) memcpy(p + iphlen + ICMP_MINLEN + quote, ext, static_cast<size_t>(extlen));
  icp->icmp_type = static_cast<uint8_t>(type);
  icp->icmp_code = static_cast<uint8_t>(code);
  set_error_word(icp, type, code, arg);
  if (type > ICMP_MAXTYPE) panic("icmp_error");
  icmpstat.icps_outhist[type]++;
  icp->icmp_cksum = in_checksum(n, icmplen, iphlen, 0);

  auto *nip = reinterpret_cast<struct ip *>(p);
  nip->ip_tos = oip->ip_tos;
  nip->ip_len = htons(static_cast<uint16_t>(total));
  nip->ip_id = 0;
  nip->ip_off = htons(IP_DF);
  nip->ip_ttl = type == ICMP_REDIRECT ? 1 : 255;
  nip->ip_p = 1;
  nip->ip_dst.s_addr = dst;
  if (optlen > 0)
    icmp_error_optcopy(oip, nip, optlen, opt);
  else
    nip->ip_vhl = 0x45;
  return n;
}

// ---- the token bucket ----

const char *proc_name(const struct thread *td) {
  return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_comm : "";
}
int proc_id(const struct thread *td) { return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0; }

// A setting found at 0 gets its default back.
void repair_zero(int *v, int dflt, const char *name) {
  if (*v != 0) return;
  *v = dflt;
  kern_log(LOG_EMERG, "icmp.%s: proc %d tried to use zero value, set default\n", name, proc_id(curthread));
}

int sysctl_bucket_setting(struct sysctl_oid *oidp, struct sysctl_req *req, int *v, int dflt, const char *name) {
  int error = sysctl_handle_int(oidp, v, 0, req);
  if (error == 0 && req->newptr != nullptr && *v == 0) {
    *v = dflt;
    kern_log(LOG_EMERG, "icmp.%s: proc %d (%s) tried to set to zero, using default\n", name, proc_id(req->td),
             proc_name(req->td));
  }
  return error;
}

// ---- input ----

// The control command of an error type and code; 0 for a bad code.
int error_command(int type, int code) {
  switch (type) {
    case ICMP_UNREACH:
      switch (code) {
        case 0: case 1: case 5: case 6: case 7: case 8: case 11: case 12: case 14: case 15:
          return code + PRC_UNREACH_NET;
        case 2: case 3:
          return PRC_UNREACH_PORT;
        case ICMP_UNREACH_NEEDFRAG:
          return PRC_MSGSIZE;
        case 9: case 10: case 13:
          return PRC_UNREACH_ADMIN_PROHIB;
        default:
          return 0;
      }
    case ICMP_SOURCEQUENCH:
      return code == 0 ? PRC_QUENCH : 0;
    case ICMP_TIMXCEED:
      return code <= 1 ? code + PRC_TIMXCEED_INTRANS : 0;
    case ICMP_PARAMPROB:
      return code <= 1 ? PRC_PARAMPROB : 0;
    default:
      return 0;
  }
}

// A quoted header an error or a redirect must carry: 8 bytes of it follow
// it in the message, and all of it is made contiguous in the first buffer
// (a quoted header with options lies beyond the 36 bytes pulled up before).
// False when the packet was freed.
bool pull_quote(struct mbuf **mp, int hlen, int icmplen) {
  // Only with its 36 bytes present is the quoted header's length there to
  // read.
  int qhl = icmplen >= ICMP_ADVLENMIN ? (mtod(*mp, const uint8_t *)[hlen + ICMP_MINLEN] & 0x0f) << 2 : 0;
  if (icmplen < ICMP_ADVLENMIN || icmplen < qhl + 16 || qhl < IP_HDR_MIN) {
    icmpstat.icps_badlen++;
    m_freem(*mp);
    return false;
  }
  int want = hlen + ICMP_MINLEN + qhl + 8;
  if ((*mp)->m_len < want && (*mp = m_pullup(*mp, want)) == nullptr) {
    icmpstat.icps_badlen++;
    return false;
  }
  return true;
}

// The error reaches the control input of the quoted protocol's row.
void notify(struct mbuf *m, int hlen, int cmd, struct rtb *rtb) {
  auto *icp = reinterpret_cast<struct icmp *>(mtod(m, uint8_t *) + hlen);
  auto *qip = reinterpret_cast<struct ip *>(mtod(m, uint8_t *) + hlen + ICMP_MINLEN);
  uint32_t qdst = qip->ip_dst.s_addr;
  if (multicast(qdst) || qdst == INADDR_BROADCAST) return;
  void (*ctlinput)(int, struct sockaddr *, void *) = inetsw[ip_protox[qip->ip_p]].pr_ctlinput;
  if (ctlinput == nullptr) return;
  struct sockaddr_in sin;
  in_sockaddr_set(&sin, &qdst);
  sin.sin_len = 8;
  struct icmp_ctlparam param = {qip, rtb, ntohs(icp->icmp_hun.ih_pmtu.ipm_nextmtu)};
  ctlinput(cmd, reinterpret_cast<struct sockaddr *>(&sin), &param);
}

// Applies a redirect as a host redirect; false when the packet was freed.
bool redirect(struct mbuf **mp, int hlen, int icmplen, struct rtb *rtb) {
  struct mbuf *m = *mp;
  const struct ip *ip = mtod(m, const struct ip *);
  auto *icp = reinterpret_cast<const struct icmp *>(mtod(m, uint8_t *) + hlen);
  if (log_redirect && icmplen >= ICMP_MINLEN + IP_HDR_MIN) {
    auto *src = reinterpret_cast<const uint8_t *>(&ip->ip_src.s_addr);
    auto *qdst = mtod(m, const uint8_t *) + hlen + ICMP_MINLEN + 16;
    auto *gw = reinterpret_cast<const uint8_t *>(&icp->icmp_hun.ih_gwaddr);
    printf("icmp redirect from %d.%d.%d.%d: %d.%d.%d.%d => %d.%d.%d.%d\n", src[0], src[1], src[2], src[3],
           qdst[0], qdst[1], qdst[2], qdst[3], gw[0], gw[1], gw[2], gw[3]);
  }
  if (drop_redirect || ipforwarding) return true;
  if (icp->icmp_code > 3) {
    icmpstat.icps_badcode++;
    return true;
  }
  if (!pull_quote(mp, hlen, icmplen)) return false;
  m = *mp;
  ip = mtod(m, const struct ip *);
  icp = reinterpret_cast<const struct icmp *>(mtod(m, uint8_t *) + hlen);
  auto *qip = reinterpret_cast<const struct ip *>(mtod(m, uint8_t *) + hlen + ICMP_MINLEN);
  if (rtb != nullptr) {
    uint32_t dst = qip->ip_dst.s_addr, gw = icp->icmp_hun.ih_gwaddr, src = ip->ip_src.s_addr;
    rt_redirect(rtb, IN_HOST_BITS, reinterpret_cast<const uint8_t *>(&dst), reinterpret_cast<const uint8_t *>(&gw),
                m->m_pkthdr.rcvif, reinterpret_cast<const uint8_t *>(&src));
  }
  return true;
}

// A request to a link broadcast or a multicast address, refused while
// bmcastecho is off.
bool refused_bmcast(const struct mbuf *m) {
  return !icmpbmcastecho && ((m->m_flags & kPktBcast) || multicast(mtod(m, const struct ip *)->ip_dst.s_addr));
}

void reply_counted(int type) {
  icmpstat.icps_reflect++;
  icmpstat.icps_outhist[type]++;
}

void recompute_cksum(struct mbuf *m, int hlen, int icmplen) {
  auto *icp = reinterpret_cast<struct icmp *>(mtod(m, uint8_t *) + hlen);
  icp->icmp_cksum = 0;
  icp->icmp_cksum = in_checksum(m, icmplen, hlen, 0);
}

// Echo: the type word drops by 0x0800, so its checksum grows by as much.
void echo_reply(struct icmp *icp) {
  icp->icmp_type = ICMP_ECHOREPLY;
  uint32_t sum = ntohs(icp->icmp_cksum) + 0x0800u;
  sum = (sum & 0xffff) + (sum >> 16);
  icp->icmp_cksum = htons(static_cast<uint16_t>(sum));
}

// An address-mask request: the route back to the sender and the prefix
// length of the address it leaves from, 0 when there is none.
int mask_route(const struct mbuf *m, struct rtb *rtb, struct rtentry **out) {
  *out = nullptr;
  if (rtb == nullptr) return 0;
  struct rtentry *rt =
      in_src_rtlookup(IP_RTM_IFROUTE, mtod(m, const struct ip *)->ip_src, m->m_pkthdr.rcvif, rtb, 0);
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_ifa == nullptr) return 0;
  *out = rt;
  return rt->rt_nh->rnh_ifa->ifa_plen;
}

// ---- reflection ----

// The reply's source when the request's destination is not one of
// ours; the route the reply leaves by; false when there is none.
bool choose_source(struct ip *ip, struct rtb **rtbp, struct rtentry *rt, uint32_t hint, struct rtentry **out) {
  *out = rt;
  if (local_address(*rtbp, ip->ip_src.s_addr, ip->ip_src.s_addr, 0)) return true;
  if (rt == nullptr) {
    rt = in_src_rtlookup(IP_RTM_USABLE, ip->ip_dst, 0, *rtbp, 0);
    if (rt == nullptr) return false;
    if (struct rtb *home = table_of(rt); home != nullptr && home != *rtbp) *rtbp = home;
    *out = rt;
  }
  struct in_addr src;
  in_primary(&src, *rtbp, rt_get_final_nexthop(rt, 0, nullptr, *rtbp), 0, hint, 1);
  ip->ip_src = src;
  return true;
}

// A reversed source route sends the reply to its first hop.
void reverse_options(struct ip *ip) {
  int hlen = ip_hdrlen(ip);
  if (hlen <= IP_HDR_MIN) return;
  uint8_t *opts = reinterpret_cast<uint8_t *>(ip) + IP_HDR_MIN;
  struct ip_optrec rec = {static_cast<uint16_t>(hlen - IP_HDR_MIN), 0};
  (void)ip_invertoptions(&rec, opts);
  if (rec.ior_first == 0 || rec.ior_first + INADDR_LEN > rec.ior_len) return;
  uint32_t hop;
  memcpy(&hop, opts + rec.ior_first, INADDR_LEN);
  memcpy(opts + rec.ior_first, &ip->ip_dst.s_addr, INADDR_LEN);
  ip->ip_dst.s_addr = hop;
}

}  // namespace

// ---- sysctls ----

extern "C" int sctl_tokenrate(SYSCTL_HANDLER_ARGS) {
  return sysctl_bucket_setting(oidp, req, &icmptokenrate, kDefaultTokenRate, "tokenrate");
}

extern "C" int sctl_bucketsize(SYSCTL_HANDLER_ARGS) {
  return sysctl_bucket_setting(oidp, req, &icmpbucketsize, kDefaultBucketSize, "bucketsize");
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 1, icmp, CTLFLAG_RW, nullptr, "ICMP");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, maskrepl, CTLFLAG_RW, &icmpmaskrepl, 0,
           "Reply to ICMP Address Mask Request packets.");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, drop_redirect, CTLFLAG_RW, &drop_redirect, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, log_redirect, CTLFLAG_RW, &log_redirect, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, bmcastecho, CTLFLAG_RW, &icmpbmcastecho, 0, "");
SYSCTL_PROC(_net_inet_icmp, OID_AUTO, tokenrate, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sctl_tokenrate, "I", "");
SYSCTL_PROC(_net_inet_icmp, OID_AUTO, bucketsize, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sctl_bucketsize, "I", "");
SYSCTL_STRUCT(_net_inet_icmp, OID_AUTO, stats, CTLFLAG_RD, &icmpstat, icmpstat, "");

// ---- the token bucket ----

int icmp_overrate(void) {
  struct timeval now;
  getmicrouptime(&now);
  int64_t secs = now.tv_sec - icmp_timestamp.tv_sec;
  if (now.tv_usec < icmp_timestamp.tv_usec) secs--;
  repair_zero(&icmptokenrate, kDefaultTokenRate, "tokenrate");
  repair_zero(&icmpbucketsize, kDefaultBucketSize, "bucketsize");
  // The bucket never holds more than its depth, also right after the
  // depth was lowered.
  uint64_t cap = static_cast<uint64_t>(static_cast<uint32_t>(icmptokenrate)) * static_cast<uint32_t>(icmpbucketsize);
  uint64_t tokens = icmp_tokens + static_cast<uint64_t>(secs > 0 ? secs : 0) * static_cast<uint32_t>(icmptokenrate);
  icmp_tokens = static_cast<uint32_t>(tokens < cap ? tokens : cap);
  if (secs > 0) icmp_timestamp = now;
  if (icmp_tokens == 0) return 1;
  icmp_tokens--;
  return 0;
}

// ---- errors ----

int icmp_error(struct mbuf *m, int type, int code, uint32_t arg, int flags, const uint8_t *ext, int extlen) {
  int error = 0;
  const struct ip *oip = mtod(m, const struct ip *);
  struct rtb *rtb = m->m_len >= IP_HDR_MIN ? packet_table(m) : nullptr;
  uint32_t src = 0;
  bool local = false;
  if (rtb == nullptr || !error_allowed(m, oip, rtb)) goto done;
  if (about_an_error(m, oip)) {
    icmpstat.icps_oldicmp++;
    goto done;
  }
  src = oip->ip_src.s_addr;
  local = local_address(rtb, src, oip->ip_dst.s_addr, m->m_pkthdr.rcvif);
  if ((flags & kSendOnlyLocal) && !local) goto done;
  if (icmp_overrate()) {
    icmpstat.icps_ratelimit++;
    goto done;
  }
  icmpstat.icps_error++;
  {
    // Where the error goes, and the route back it carries.
    struct in_addr dst = oip->ip_src;
    const uint8_t *opt = nullptr;
    int optlen = 0, mt = type == ICMP_REDIRECT ? IP_RTM_IFROUTE : IP_RTM_USABLE;
    // Options are read only where the first buffer holds them.
    if (ip_hdrlen(oip) > IP_HDR_MIN && ip_hdrlen(oip) <= m->m_len && type != ICMP_REDIRECT) {
      optlen = icmp_error_optlen(oip, &dst, &opt, rtb);
      if (dst.s_addr == INADDR_ANY) goto done;
      if (opt != nullptr && opt[IPOPT_OPTVAL] == IPOPT_SSRR) mt = IP_RTM_IFROUTE;
    }
    error_route way;
    if (!route_error(mt, dst.s_addr, m, rtb, ext, extlen, &way)) goto done;
    struct mbuf *n = build_error(m, oip, type, code, arg, ext, extlen, optlen, opt, dst.s_addr);
    if (n == nullptr) goto done;
    n->m_pkthdr.rcvif = null_ifl_idx;
    n->m_pkthdr.nh_idx = way.hint;
    auto *nip = mtod(n, struct ip *);
    if (local) {
      nip->ip_src = oip->ip_dst;
    } else {
      rnh_t *nh = way.rt != nullptr && route_type_is_interface(way.rt) && type != ICMP_TIMXCEED ? way.rt->rt_nh
                                                                                               : nullptr;
      struct in_addr a;
      in_primary(&a, way.rtb, nh, 0, m->m_pkthdr.rcvif, 1);
      nip->ip_src = a;
    }
    if (way.lsp != nullptr) {
      nip->ip_sum = 0;
      nip->ip_sum = in_checksum(n, ip_hdrlen(nip), 0, 0);
      error = tag_icmp_send(n, way.lsp, ext, extlen);
    } else {
      error = ip_output(n, way.rtb, way.rt, 0, nullptr);
    }
  }
done:
  if (!(flags & kKeepPacket)) m_freem(m);
  return error;
}

int icmp_error_optlen(const struct ip *ip, struct in_addr *dst, const uint8_t **opt, struct rtb *rtb) {
  *dst = ip->ip_src;
  *opt = nullptr;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(ip);
  int hlen = ip_hdrlen(ip);
  for (int cp = IP_HDR_MIN, len; cp < hlen; cp += len) {
    uint8_t kind = b[cp + IPOPT_OPTVAL];
    if (kind == IPOPT_EOL) break;
    if (kind == IPOPT_NOP) {
      len = 1;
      continue;
    }
    if (cp + IPOPT_OLEN >= hlen || (len = b[cp + IPOPT_OLEN]) == 0) break;
    if ((kind != IPOPT_LSRR && kind != IPOPT_SSRR) || len < 7 || len > hlen - cp) continue;
    int ptr = b[cp + IPOPT_OFFSET];
    if (ptr > len + 1) ptr = (len + 1) & ~3;
    if (ptr % 4 != 0 || ptr < 8) continue;
    // The last recorded hop sits 5 bytes before the pointer's position.
    for (int off = ptr - 5; off >= IPOPT_OFFSET + 1; off -= INADDR_LEN) {
      uint32_t hop;
      memcpy(&hop, b + cp + off, INADDR_LEN);
      if (local_in(rtb, hop)) continue;
      dst->s_addr = hop;
      *opt = b + cp;
      return off + 5;
    }
  }
  return 0;
}

void icmp_error_optcopy(const struct ip *oip, struct ip *nip, int len, const uint8_t *opt) {
  uint8_t *w = reinterpret_cast<uint8_t *>(nip) + IP_HDR_MIN;
  w[0] = IPOPT_NOP;
  w[1] = opt[IPOPT_OPTVAL];
  w[2] = static_cast<uint8_t>(len - 1);
  w[3] = IPOPT_MINOFF;
  // The hops before the chosen one, last first, then the sender.
  int chosen = len - 5;
  uint8_t *at = w + 4;
  for (int off = chosen - INADDR_LEN; off >= IPOPT_OFFSET + 1; off -= INADDR_LEN, at += INADDR_LEN)
    memcpy(at, opt + off, INADDR_LEN);
  memcpy(at, &oip->ip_src.s_addr, INADDR_LEN);
  nip->ip_vhl = static_cast<uint8_t>(0x40 | (5 + len / 4));
}

// ---- input ----

void icmp_input(struct mbuf *m, int hlen) {
  const struct ip *ip = mtod(m, const struct ip *);
  int total = ntohs(ip->ip_len);
  int icmplen = total - hlen;
  int want = imin(hlen + ICMP_ADVLENMIN, total);
  if (m->m_pkthdr.len < total || icmplen < ICMP_MINLEN) {
    icmpstat.icps_tooshort++;
    m_freem(m);
    return;
  }
  if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
    icmpstat.icps_tooshort++;
    return;
  }
  ip = mtod(m, const struct ip *);
  if (ip->ip_src.s_addr == INADDR_ANY || ip->ip_src.s_addr == INADDR_BROADCAST) {
    icmpstat.icps_badaddr++;
    m_freem(m);
    return;
  }
  if (in_checksum(m, icmplen, hlen, 0) != 0) {
    icmpstat.icps_checksum++;
    m_freem(m);
    return;
  }
  struct rtb *rtb = packet_table(m);
  auto *icp = reinterpret_cast<struct icmp *>(mtod(m, uint8_t *) + hlen);
  int type = icp->icmp_type, code = icp->icmp_code;
  if (type <= ICMP_MAXTYPE) {
    icmpstat.icps_inhist[type]++;
    switch (type) {
      case ICMP_UNREACH:
      case ICMP_SOURCEQUENCH:
      case ICMP_TIMXCEED:
      case ICMP_PARAMPROB: {
        int cmd = error_command(type, code);
        if (cmd == 0) {
          icmpstat.icps_badcode++;
          break;
        }
        if (!pull_quote(&m, hlen, icmplen)) return;
        notify(m, hlen, cmd, rtb);
        break;
      }
      case ICMP_REDIRECT:
        if (!redirect(&m, hlen, icmplen, rtb)) return;
        break;
      case ICMP_ECHO:
        if (refused_bmcast(m)) {
          icmpstat.icps_bmcastecho++;
          break;
        }
        echo_reply(icp);
        reply_counted(ICMP_ECHOREPLY);
        icmp_reflect(m, nullptr);
        return;
      case ICMP_TSTAMP:
        if (refused_bmcast(m)) {
          icmpstat.icps_bmcasttstamp++;
          break;
        }
        if (icmplen < ICMP_TSLEN) {
          icmpstat.icps_badlen++;
          m_freem(m);
          return;
        }
        {
          icp->icmp_type = ICMP_TSTAMPREPLY;
          uint32_t now = iptime();
          memcpy(reinterpret_cast<uint8_t *>(icp) + 12, &now, sizeof now);  // received
          memcpy(reinterpret_cast<uint8_t *>(icp) + 16, &now, sizeof now);  // transmitted
          recompute_cksum(m, hlen, icmplen);
          reply_counted(ICMP_TSTAMPREPLY);
          icmp_reflect(m, nullptr);
        }
        return;
      case ICMP_MASKREQ: {
        if (!icmpmaskrepl || icmplen < ICMP_MASKLEN) break;
        struct rtentry *rt;
        int plen = mask_route(m, rtb, &rt);
        if (plen == 0) break;
        icp->icmp_type = ICMP_MASKREPLY;
        memcpy(reinterpret_cast<uint8_t *>(icp) + ICMP_MINLEN, &in_netmask[imin(plen, IN_HOST_BITS)],
               INADDR_LEN);
        recompute_cksum(m, hlen, icmplen);
        reply_counted(ICMP_MASKREPLY);
        icmp_reflect(m, rt);
        return;
      }
      default:
        break;
    }
  }
  rip_input(m, hlen);
}

// ---- replies ----

void icmp_reflect(struct mbuf *m, struct rtentry *rt) {
  if (icmp_overrate()) {
    icmpstat.icps_ratelimit++;
    m_freem(m);
    return;
  }
  struct rtb *rtb = packet_table(m);
  ifl_t *local = rtb != nullptr ? ifl_find(&ifd_local, rtb->rtb_id) : nullptr;
  if (local == nullptr) {
    icmpstat.icps_nolocalifl++;
    m_freem(m);
    return;
  }
  uint32_t hint = m->m_pkthdr.rcvif;
  m->m_pkthdr.nh_idx = hint;
  m->m_pkthdr.rcvif = local->ifl_index;
  m->m_flags &= ~kPktBcast;

  auto *ip = mtod(m, struct ip *);
  struct in_addr old_dst = ip->ip_dst;
  ip->ip_dst.s_addr = rt == nullptr ? ip->ip_src.s_addr : INADDR_BROADCAST;
  ip->ip_src = old_dst;
  struct rtentry *out = nullptr;
  if (!choose_source(ip, &rtb, rt, hint, &out)) {
    icmpstat.icps_noroute++;
    m_freem(m);
    return;
  }
  ip->ip_ttl = static_cast<uint8_t>(rt == nullptr ? ip_defttl : 1);
  reverse_options(ip);
  (void)ip_output(m, rtb, out, rt != nullptr ? IP_ROUTETOIF : 0, nullptr);
}

// ---- clocks and plateaus ----

uint32_t iptime(void) {
  struct timeval tv;
  getmicrotime(&tv);
  auto ms = static_cast<uint32_t>((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000);
  return htonl(ms);
}

int ip_next_mtu(int mtu, int dir) {
  int i = 0;
  while (i < 12 && mtu < mtutab[i]) i++;  // the first plateau at or below the MTU
  if (dir < 0) {
    if (i == 0) return mtu == mtutab[0] ? mtu : 0;
    return mtutab[i - 1];
  }
  if (mtutab[i] == 0) return 0;
  if (mtu == mtutab[i]) return mtutab[i + 1];
  return mtutab[i];
}
