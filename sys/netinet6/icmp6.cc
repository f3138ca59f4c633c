// ICMPv6 for a router: every received message is checked and counted,
// echo requests are answered, errors reach the transports and path-MTU
// discovery, neighbour-discovery messages go to their handlers, redirects
// are dropped, and what is left goes to the raw ICMPv6 sockets. Errors the
// stack reports are built here and reflected to the offending packet's
// source, and one token bucket bounds everything generated.

#include "netinet6/icmp6.h"
#include "netinet6/ip6_output.h"

#include "net/if_var.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6.h"
#include "netinet6/nd6.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

struct icmp6stat icmp6stat;
// Tokens added for a whole second. With the size below, the bucket holds at most 1000 * 5 = 5000
// tokens.
int icmp6tokenrate = 1000;
int icmp6bucketsize = 5;
// Tokens left. The count and the timestamp both start at zero, so with the clock set the first
// icmp6_overrate sees a very long gap and fills the bucket.
int icmp6_tokens;
int ip6_forwarding = 1;  // a router: redirects and the router flag of advertisements
struct timeval icmp6_timestamp;

namespace {

constexpr int kDefaultRate = 1000;
constexpr int kDefaultSize = 5;
// Byte offsets in the fixed IPv6 header. Source and destination are adjacent, which lets
// icmp6_error copy both with one 32-byte memcpy.
constexpr int kFlowOff = 0, kPlenOff = 4, kNxtOff = 6, kHlimOff = 7, kSrcOff = 8, kDstOff = 24;
constexpr int kProtoTcp = 6;

const uint8_t kAny[16] = {};

bool is_mcast(const uint8_t *a) { return a[0] == 0xff; }
bool is_any(const uint8_t *a) { return memcmp(a, kAny, 16) == 0; }

void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

int proc_id(const struct thread *td) { return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0; }
const char *proc_name(const struct thread *td) {
  return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_comm : "";
}

// A zero rate or size would make the bucket's cap zero and silence everything it meters, so
// icmp6_overrate puts the default back before it computes, whatever wrote the zero.
void repair_zero(int *v, int dflt, const char *name) {
  if (*v != 0) return;
  *v = dflt;
  kern_log(LOG_EMERG, "icmp6.%s: proc %d tried to use zero value, set default\n", name, proc_id(curthread));
}

int bucket_setting(struct sysctl_oid *oidp, struct sysctl_req *req, int *v, int dflt, const char *name) {
  int error = sysctl_handle_int(oidp, v, 0, req);
  // Only a successful write is examined; newptr is null on a plain read, which neither changes nor
  // logs anything.
  if (error == 0 && req->newptr != nullptr && *v == 0) {
    *v = dflt;
    kern_log(LOG_EMERG, "icmp6.%s: proc %d (%s) tried to set to zero, using default\n", name, proc_id(req->td),
             proc_name(req->td));
  }
  return 0;
}

// The payload length field made to agree with the packet.
void set_plen(struct mbuf *m) {
  // The fixed header does not count: a packet of 104 bytes stores 64. m_pkthdr.len must be final
  // before this runs.
  int plen = m->m_pkthdr.len - IP6_HDR_LEN;
  uint8_t *ip6 = mtod(m, uint8_t *);
  ip6[kPlenOff] = uint8_t(plen >> 8);
  ip6[kPlenOff + 1] = uint8_t(plen);
}

// The checksum also covers both addresses and the message length through the pseudo-header, so
// this is the last step after addresses, data and packet length are settled. The field itself must
// be zero while the sum is taken.
void set_cksum(struct mbuf *m, int off) {
  uint8_t *icmp6 = mtod(m, uint8_t *) + off;
  icmp6[2] = icmp6[3] = 0;
  uint16_t sum = in6_cksum(m, 58, uint32_t(off), uint32_t(m->m_pkthdr.len - off));
  memcpy(icmp6 + 2, &sum, 2);
}

iff_t *rcv_family(const struct mbuf *m) { return in_ifl_family(IF_AF_INET6, m->m_pkthdr.rcvif); }

// Null when the interface has no IPv6 family; the callers that look up routes test for that first.
struct rtb *family_table(const iff_t *iff) {
  return iff != nullptr ? rt_table_get(IF_AF_INET6, iff->iff_rtb_id) : nullptr;
}

// Whether an address of a table is one the router may answer from: a
// local address of the table that no family holds tentative or duplicated.
bool usable_local(struct rtb *rtb, iff_t *iff, const uint8_t addr[16]) {
  if (rtb == nullptr || in6_nhlocal_lookup(rtb, addr) == nullptr) return false;
  // With no family, or no such address on it, there is no state to consult and the local next hop
  // found above decides alone.
  ifa_t *ifa = iff != nullptr ? in6_ifaget(iff, nullptr, 0, addr, 128) : nullptr;
  if (ifa == nullptr) return true;
  auto *ia = reinterpret_cast<struct in6_ifaddr *>(ifa);
  return (ia->ia6_state & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED)) == 0;
}

// Whether an error is never sent about a packet: multicast-addressed (but
// for the two cases the peer needs) or from a source no one can answer.
bool error_forbidden(struct mbuf *m, int type, int code) {
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  bool allowed_mcast = type == ICMP6_PACKET_TOO_BIG || (type == ICMP6_PARAM_PROB && code == 2);
  if (((m->m_flags & IP6_M_MCAST) != 0 || is_mcast(ip6 + kDstOff)) && !allowed_mcast) return true;
  if (is_any(ip6 + kSrcOff) || is_mcast(ip6 + kSrcOff)) return true;
  uint8_t src[16];
  memcpy(src, ip6 + kSrcOff, 16);
  return ip6_in6_is_subnet_router_anycast(m, src);
}

// Whether the offending packet is itself an ICMPv6 error or redirect (the
// packet may move; false with *mp NULL when it is gone).
bool about_an_error(struct mbuf **mp) {
  int nxt = 0;
  int off = ip6_lasthdr(*mp, 0, IP6_HDR_PREV, &nxt);
  if (off < 0 || nxt != 58) return false;
  if ((*mp)->m_pkthdr.len < off + ICMP6_HDR_LEN) return false;
  if (!m_contiguous(mp, off + ICMP6_HDR_LEN)) return false;
  // Types below 128 are the ICMPv6 errors. Answering an error with an error could keep two nodes
  // replying to each other. A packet that ends before its ICMPv6 header is complete was passed
  // above as not being an error.
  uint8_t type = mtod(*mp, const uint8_t *)[off];
  return type < 128 || type == ND_REDIRECT;
}

// The control-input routine of a protocol's row of the switch, or none.
void notify_transport(int nxt, int code, const uint8_t dst[16], struct ip6ctlparam *cp) {
  const struct protosw *pr = &inet6sw[ip6_protox[nxt]];
  if (pr->pr_ctlinput == nullptr) return;
  // A sockaddr_in6 laid out by hand. The two 28s mean different things, first the length and then
  // the family, as icmp6_redirect_output sets them by name; the address starts at byte 8.
  uint8_t sa[28] = {};
  sa[0] = 28;
  sa[1] = 28;
  memcpy(sa + 8, dst, 16);
  pr->pr_ctlinput(code, reinterpret_cast<struct sockaddr *>(sa), cp);
}

}  // namespace

extern "C" {

// A pair with its own counter returns from inside the switch, so reaching the end means the type
// or its code has none: destination unreachable with code 5 breaks out and lands in unknown.
void icmp6_errcount(struct icmp6errstat *stat, int type, int code) {
  switch (type) {
    case ICMP6_DST_UNREACH:
      switch (code) {
        case 0: stat->dst_unreach_noroute++; return;
        case 1: stat->dst_unreach_admin++; return;
        case 2: stat->dst_unreach_beyondscope++; return;
        case 3: stat->dst_unreach_addr++; return;
        case 4: stat->dst_unreach_noport++; return;
        default: break;
      }
      break;
    case ICMP6_PACKET_TOO_BIG: stat->packet_too_big++; return;
    case ICMP6_TIME_EXCEEDED:
      if (code == 0) { stat->time_exceed_transit++; return; }
      if (code == 1) { stat->time_exceed_reassembly++; return; }
      break;
    case ICMP6_PARAM_PROB:
      if (code == 0) { stat->paramprob_header++; return; }
      if (code == 1) { stat->paramprob_nextheader++; return; }
      if (code == 2) { stat->paramprob_option++; return; }
      break;
    case ND_REDIRECT: stat->redirect++; return;
    default: break;
  }
  stat->unknown++;
}

// Spends a token and returns 0 when the caller may send, 1 when it may not. Refill is computed
// here from the elapsed time, so no timer is needed.
int icmp6_overrate(void) {
  repair_zero(&icmp6tokenrate, kDefaultRate, "tokenrate");
  repair_zero(&icmp6bucketsize, kDefaultSize, "bucketsize");
  struct timeval now;
  getmicrotime(&now);
  int64_t secs = now.tv_sec - icmp6_timestamp.tv_sec;
  // Whole seconds only: from 10.9 s to 12.1 s the difference of 2 drops to 1. A clock set back
  // gives a negative result, which the next line turns into no refill.
  if (now.tv_usec < icmp6_timestamp.tv_usec) secs--;
  if (secs < 0) secs = 0;
  // Computed in 64 bits, because rate times a long idle time would overflow an int before the cap
  // could cut it down.
  int64_t cap = int64_t(icmp6tokenrate) * icmp6bucketsize;
  int64_t tokens = int64_t(icmp6_tokens) + int64_t(icmp6tokenrate) * secs;
  icmp6_tokens = int32_t(tokens < cap ? tokens : cap);
  // The timestamp stays put until a full second has been credited. Moving it on each call would
  // keep secs at 0 under steady traffic, and the bucket would never refill.
  if (secs >= 1) icmp6_timestamp = now;
  if (icmp6_tokens > 0) {
    icmp6_tokens--;
    return 0;
  }
  return 1;
}

int sctl_icmp6_tokenrate(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  return bucket_setting(oidp, req, &icmp6tokenrate, kDefaultRate, "tokenrate");
}

int sctl_icmp6_bucketsize(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  return bucket_setting(oidp, req, &icmp6bucketsize, kDefaultSize, "bucketsize");
}

// Looks the address up among the interface routes of the table and unit the packet came in on; a
// receive next hop marks it as this kind of address. Without a family or table the answer is
// false.
bool ip6_in6_is_subnet_router_anycast(struct mbuf *m, const uint8_t addr[16]) {
  iff_t *iff = rcv_family(m);
  struct rtb *rtb = family_table(iff);
  if (rtb == nullptr) return false;
  struct rtentry *rt = ip6_rtmatch(IP6_RTM_IFROUTE, addr, m->m_pkthdr.rcvif, rtb);
  return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_RECEIVE;
}

// Takes ownership of m on every path. The offending packet becomes the quoted body: it is checked,
// trimmed, given room for two headers in front, and passed to icmp6_reflect, which turns the
// addresses round. The error counters rise before the checks, so they also include errors that are
// then suppressed.
void icmp6_error(struct mbuf *m, int type, int code, uint32_t param) {
  icmp6stat.icp6s_error++;
  icmp6_errcount(&icmp6stat.icp6s_outerrhist, type, code);
  if (!m_contiguous(&m, IP6_HDR_LEN)) {
    if (m != nullptr) {
      ip6stat.ip6s_tooshort++;
      m_freem(m);
    } else {
      ip6stat.ip6s_exthdrtoolong++;
    }
    return;
  }
  if (error_forbidden(m, type, code)) {
    m_freem(m);
    return;
  }
  if (about_an_error(&m)) {
    icmp6stat.icp6s_canterror++;
    m_freem(m);
    return;
  }
  // about_an_error returns false with the packet gone when it could not be made contiguous, so
  // this test must come before m is used again.
  if (m == nullptr) return;
  // This token is in addition to the one icmp6_reflect takes, so an error sent from here spends
  // two and an echo reply one.
  if (icmp6_overrate()) {
    icmp6stat.icp6s_toofreq++;
    m_freem(m);
    return;
  }
  // A negative count makes m_adj cut from the tail, keeping the start of the packet, where the
  // receiver finds the headers that identify the flow.
  if (m->m_pkthdr.len > ICMP6_ERROR_QUOTE) m_adj(m, ICMP6_ERROR_QUOTE - m->m_pkthdr.len);
  uint8_t oip6[IP6_HDR_LEN];
  memcpy(oip6, mtod(m, uint8_t *), IP6_HDR_LEN);
  m = m_prepend_room(m, IP6_HDR_LEN + ICMP6_HDR_LEN, M_NOWAIT);
  if (m == nullptr || !m_contiguous(&m, IP6_HDR_LEN + ICMP6_HDR_LEN)) {
    if (nd6_debug) kern_log(LOG_DEBUG, "ENOBUFS in icmp6_error %d\n", 364);
    if (m != nullptr) m_freem(m);
    return;
  }
  uint8_t *ip6 = mtod(m, uint8_t *);
  memset(ip6, 0, IP6_HDR_LEN + ICMP6_HDR_LEN);
  // The addresses go in as the offending packet had them, source first. icmp6_reflect swaps them
  // and fills in version, payload length, hop limit and checksum, which stay zero until then.
  memcpy(ip6 + kSrcOff, oip6 + kSrcOff, 32);
  ip6[kNxtOff] = 58;
  uint8_t *icmp6 = ip6 + IP6_HDR_LEN;
  icmp6[0] = uint8_t(type);
  icmp6[1] = uint8_t(code);
  put32(icmp6 + 4, param);
  icmp6stat.icp6s_outhist[type & 0xff]++;
  icmp6_reflect(m, IP6_HDR_LEN);
}

// Sends the message at off back to the source in the IPv6 header at the start of m. The caller has
// set type, code and body. m is consumed on every path; a dropped message returns 0, and otherwise
// the result is that of ip6_output.
int icmp6_reflect(struct mbuf *m, int off) {
  if (icmp6_overrate()) {
    icmp6stat.icp6s_toofreq++;
    m_freem(m);
    return 0;
  }
  if (off < IP6_HDR_LEN) {
    if (nd6_debug)
      kern_log(LOG_DEBUG, "sanity fail: off=%lx, sizeof(ip6)=%lx in %s:%d\n", long(off), 40L, "icmp6.cc", 2059);
    m_freem(m);
    return 0;
  }
  if (off > IP6_HDR_LEN) {
    // Extension headers between the IPv6 header and the message must not be sent back. The header
    // is saved first, since m_adj cuts it off along with them, and then goes back directly in
    // front of the message.
    uint8_t hdr[IP6_HDR_LEN];
    m_copydata(m, 0, IP6_HDR_LEN, hdr);
    m_adj(m, off);
    m = m_prepend_room(m, IP6_HDR_LEN, M_NOWAIT);
    if (m == nullptr || !m_contiguous(&m, IP6_HDR_LEN)) {
      if (m != nullptr) m_freem(m);
      return 0;
    }
    memcpy(mtod(m, uint8_t *), hdr, IP6_HDR_LEN);
  }
  if (!m_contiguous(&m, IP6_HDR_LEN + ICMP6_HDR_LEN)) {
    if (m != nullptr) m_freem(m);
    return 0;
  }
  uint8_t *ip6 = mtod(m, uint8_t *);
  ip6[kNxtOff] = 58;
  uint8_t odst[16];
  // The old destination is kept aside: its field is overwritten next, and it is the preferred
  // source of the reply.
  memcpy(odst, ip6 + kDstOff, 16);
  memcpy(ip6 + kDstOff, ip6 + kSrcOff, 16);

  // Family and table come from the arrival interface, so they are fetched before rcvif is changed
  // to the table's local unit below.
  iff_t *iff = rcv_family(m);
  struct rtb *rtb = family_table(iff);
  ifl_t *local = rtb != nullptr ? ifl_find(&ifd_local, rtb->rtb_id) : nullptr;
  if (rtb == nullptr || local == nullptr) {
    m_freem(m);
    return 0;
  }
  m->m_pkthdr.rcvif = local->ifl_index;
  // A link-local sender is reached only on the unit the message came in
  // on: the output's interface-route lookup is scoped to it.
  const uint8_t *to = ip6 + kDstOff;
  // The mask tests for fe80::/10: second bytes 0x80 to 0xbf match, while 0xc0 does not.
  if (iff != nullptr && iff->iff_ifl != nullptr && to[0] == 0xfe && (to[1] & 0xc0) == 0x80)
    m->m_pkthdr.nh_idx = iff->iff_ifl->ifl_index;
  const uint8_t *src = nullptr;
  // The peer expects the answer from the address it wrote to, so that one is used if the router
  // owns it in this table or in the one a table route leads into. For a group address or a
  // forwarded packet's destination, in6_getsrc chooses instead.
  if (usable_local(rtb, iff, odst)) {
    src = odst;
  } else if (rtentry_t *rt = ip6_rtmatch(IP6_RTM_LONGEST4, odst, 0, rtb);
             rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_TABLE) {
    // Sent to an address of the table the route leads into.
    struct rtb *into = reinterpret_cast<struct rnh_table *>(rt->rt_nh)->rnht_rtb;
    if (into != nullptr && into != rtb && usable_local(into, iff, odst)) src = odst;
  }
  if (src == nullptr) src = in6_getsrc(iff, odst);
  if (src == nullptr) {
    if (nd6_debug) kern_log(LOG_DEBUG, "icmp6_reflect: source can't be determined: dst=%s\n", ip6_sprintf(odst));
    m_freem(m);
    return 0;
  }
  memcpy(ip6 + kSrcOff, src, 16);
  // Version 6 with traffic class and flow label zero; nothing of the received packet's first word
  // carries over.
  put32(ip6 + kFlowOff, 0x60000000u);
  ip6[kHlimOff] = uint8_t(in6_selecthlim(nullptr, iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0));
  set_plen(m);
  set_cksum(m, IP6_HDR_LEN);
  // The flag describes how the request arrived. The reply goes to a single node, so it must not
  // keep the mark.
  m->m_flags &= ~IP6_M_MCAST;
  return ip6_output(m, nullptr, rtb, nullptr, 0, nullptr);
}

// Needs ip6c_mtu, ip6c_rtb and ip6c_finaldst filled in. Nothing changes unless validated is
// nonzero, which icmp6_notify_error passes for quoted protocols other than TCP.
void icmp6_mtudisc_update(struct ip6ctlparam *cp, int validated) {
  uint32_t mtu = cp->ip6c_mtu;
  if (!ip6_pmtu_discovery || mtu <= 55 || !validated || cp->ip6c_rtb == nullptr) return;
  struct rtentry *rt = ip6_rtmatch(IP6_RTM_LONGEST, cp->ip6c_finaldst, 0, cp->ip6c_rtb);
  // Only a host route is adjusted. Lowering the MTU on a shorter prefix, say a /64, would shrink
  // packets to destinations the message said nothing about.
  if (rt == nullptr || rt->rt_plen != 128) return;
  if (in6_adjust_mtu(rt, &mtu))
    kern_log(LOG_NOTICE, "MTU for %s reduced to %u\n", ip6_sprintf(cp->ip6c_finaldst), mtu);
}

// Walks the quoted packet to its upper-layer protocol and tells that transport. Returns 0 with *mp
// still valid, though perhaps moved, for the raw sockets; returns 1 with *mp null when the message
// is gone.
int icmp6_notify_error(struct mbuf **mp, int off, int icmp6len, int code) {
  if (icmp6len < ICMP6_HDR_LEN + IP6_HDR_LEN) {
    icmp6stat.icp6s_tooshort++;
    m_freem(*mp);
    *mp = nullptr;
    return 1;
  }
  if (ip6_exthdr_check(mp, off, ICMP6_HDR_LEN + IP6_HDR_LEN) != 0) {
    *mp = nullptr;
    return 1;
  }
  struct mbuf *m = *mp;
  int inner = off + ICMP6_HDR_LEN;
  // Copied out because the checks in the walk may move the packet, which would leave a pointer to
  // the inner header dangling.
  uint8_t iip6[IP6_HDR_LEN];
  m_copydata(m, inner, IP6_HDR_LEN, iip6);
  uint8_t finaldst[16];
  memcpy(finaldst, iip6 + kDstOff, 16);
  int nxt = iip6[kNxtOff];
  int eoff = inner + IP6_HDR_LEN;
  for (bool walking = true; walking;) {
    switch (nxt) {
      case 0:
      case 51:
      case 60:
      case 43: {
        if (ip6_exthdr_check(mp, eoff, 8) != 0) {
          *mp = nullptr;
          return 1;
        }
        m = *mp;
        uint8_t h[8];
        m_copydata(m, eoff, 8, h);
        // The authentication header (51) counts 4-byte words less two, the others 8-byte units
        // less one: a length byte of 4 means 24 bytes for the former and 40 for the latter.
        int hlen = nxt == 51 ? (h[1] + 2) * 4 : (h[1] + 1) * 8;
        // With segments left in a type 0 routing header, the IPv6 destination is just the next
        // stop and the last listed address is the real one. Addresses take two units each, hence
        // the even length: h[1] = 4 gives 40 bytes, with the last address at byte 24.
        if (nxt == 43 && h[3] != 0 && ip6_rthdr0_allowed && h[2] == 0 && h[1] != 0 && (h[1] & 1) == 0 &&
            m->m_pkthdr.len >= eoff + hlen) {
          m_copydata(m, eoff + hlen - 16, 16, finaldst);
        }
        nxt = h[0];
        eoff += hlen;
        if (eoff > m->m_pkthdr.len) walking = false;
        break;
      }
      case 44: {
        if (ip6_exthdr_check(mp, eoff, 8) != 0) {
          *mp = nullptr;
          return 1;
        }
        m = *mp;
        uint8_t h[8];
        m_copydata(m, eoff, 8, h);
        // The mask drops the low three bits, which are not part of the offset: 0x0001 is a first
        // fragment and the walk goes on, 0x05a9 gives offset 1448 and stops it. nxt then stays 44.
        if (((h[2] << 8 | h[3]) & 0xfff8) != 0) {
          walking = false;  // a later fragment: the upper header is not there
          break;
        }
        nxt = h[0];
        eoff += 8;
        break;
      }
      default:
        walking = false;
        break;
    }
  }
  struct ip6ctlparam cp = {};
  // Pointers into the packet are taken only now, after the last check that could move it.
  cp.ip6c_m = m;
  cp.ip6c_icmp6 = mtod(m, uint8_t *) + off;
  cp.ip6c_ip6 = mtod(m, uint8_t *) + inner;
  cp.ip6c_off = eoff;
  cp.ip6c_rtb = family_table(rcv_family(m));
  cp.ip6c_src[0] = 28;
  cp.ip6c_src[1] = 28;
  // The first header word lands in the flow information of the socket address; the mask removes
  // the version and leaves traffic class and flow label.
  memcpy(cp.ip6c_src + 4, iip6 + kFlowOff, 4);
  cp.ip6c_src[4] &= 0x0f;
  memcpy(cp.ip6c_src + 8, iip6 + kSrcOff, 16);
  memcpy(cp.ip6c_finaldst, finaldst, 16);
  cp.ip6c_nxt = nxt;
  if (code == PRC6_MSGSIZE) {
    cp.ip6c_mtu = get32(cp.ip6c_icmp6 + 4);
    // A quoted TCP segment is believed only when it is in flight: TCP's
    // control input lowers the route then, so that a blind error does not
    // shrink later connections to the destination.
    icmp6_mtudisc_update(&cp, nxt != kProtoTcp);
  }
  notify_transport(nxt, code, finaldst, &cp);
  return 0;
}

void icmp6_init(void) { mld6_init(); }

// Consumes the message and leaves *mp null on every path. Types handled in the switch mostly work
// on copies, errors are passed to the transports next, and the raw sockets get the original last.
int icmp6_input(struct mbuf **mp, int *offp, int) {
  int off = *offp;
  if (ip6_exthdr_check(mp, off, ICMP6_HDR_LEN) != 0) {
    *mp = nullptr;
    return IP6_PROTO_FAILED;
  }
  struct mbuf *m = *mp;
  int len = m->m_pkthdr.len - off;
  if (len < ICMP6_HDR_LEN) {
    icmp6stat.icp6s_tooshort++;
    m_freem(m);
    *mp = nullptr;
    return IP6_PROTO_DONE;
  }
  uint8_t *ip6 = mtod(m, uint8_t *);
  uint8_t *icmp6 = ip6 + off;
  // A sum taken over a message with its checksum in place comes out as 0 when nothing was damaged.
  if (in6_cksum(m, 58, uint32_t(off), uint32_t(len)) != 0) {
    if (nd6_debug)
      kern_log(LOG_ERR, "ICMP6 checksum error(%d|%x) %s\n", icmp6[0], in6_cksum(m, 58, uint32_t(off), uint32_t(len)),
               ip6_sprintf(ip6 + kSrcOff));
    icmp6stat.icp6s_checksum++;
    m_freem(m);
    *mp = nullptr;
    return IP6_PROTO_DONE;
  }
  int type = icmp6[0], code = icmp6[1];
  icmp6stat.icp6s_inhist[type]++;
  iff_t *iff = rcv_family(m);
  int notify = 0;
  // The neighbour-discovery and MLD routines take a copy; without one they
  // take the message itself and nothing is left for the raw sockets.
  // Secure mode may take a message from the raw sockets too.
  auto hand_copy = [&](int (*fn)(struct mbuf *, int, int, iff_t *)) {
    struct mbuf *n = m_copypacket(m, M_NOWAIT);
    if (n == nullptr) {
      (void)fn(m, off, len, iff);
      return true;
    }
    // A return of 0 leaves the original for the raw sockets. Any other value withholds it, so it
    // is freed here and the caller records it as gone.
    if (fn(n, off, len, iff) == 0) return false;
    m_freem(m);
    return true;
  };
  bool gone = false;
  switch (type) {
    case ICMP6_DST_UNREACH: {
      // Indexed by the ICMPv6 code, so the order matters and the bound of 5 must follow the
      // table's length.
      static const int kUnreach[5] = {PRC6_UNREACH_NET, PRC6_UNREACH_PROTOCOL, PRC6_PARAMPROB, PRC6_UNREACH_ADDR,
                                      PRC6_UNREACH_PORT};
      if (code < 5)
        notify = kUnreach[code];
      else
        icmp6stat.icp6s_badcode++;
      break;
    }
    case ICMP6_PACKET_TOO_BIG: notify = PRC6_MSGSIZE; break;
    case ICMP6_TIME_EXCEEDED:
      if (code <= 1)
        notify = code == 0 ? PRC6_TIMXCEED_INTRANS : PRC6_TIMXCEED_REASS;
      else
        icmp6stat.icp6s_badcode++;
      break;
    case ICMP6_PARAM_PROB:
      if (code == 0 || code == 2)
        notify = PRC6_PARAMPROB;
      else if (code == 1)
        notify = PRC6_UNREACH_PROTOCOL;
      else
        icmp6stat.icp6s_badcode++;
      break;
    case ICMP6_ECHO_REQUEST: {
      if (code != 0) {
        icmp6stat.icp6s_badcode++;
        break;
      }
      struct mbuf *n = m_copypacket(m, M_NOWAIT);
      // Without memory for a copy the request goes unanswered, but the original still reaches the
      // raw sockets.
      if (n == nullptr) break;
      int roff = off;
      // External storage may be shared with the original, so writing the reply type into it would
      // also change what the raw sockets read. The second test covers headers that are not in the
      // first buffer.
      if ((n->m_flags & M_EXT) != 0 || n->m_len < off + ICMP6_HDR_LEN) {
        // A header buffer of its own holding the two headers, the rest of
        // the copy chained after it.
        struct mbuf *h = m_gethead(M_NOWAIT, MT_HEADER);
        if (h == nullptr) {
          m_freem(n);
          break;
        }
        m_move_pkthdr(h, n);
        m_copydata(n, 0, IP6_HDR_LEN, mtod(h, uint8_t *));
        m_copydata(n, off, ICMP6_HDR_LEN, mtod(h, uint8_t *) + IP6_HDR_LEN);
        h->m_len = IP6_HDR_LEN + ICMP6_HDR_LEN;
        // The packet header has moved to h, and this cuts the copied headers off the old buffer so
        // that only the echo data follows them.
        m_adj(n, off + ICMP6_HDR_LEN);
        h->m_next = n;
        // For an echo message of 64 bytes this is 48 + 56 = 104, whatever extension headers the
        // request had, since they were not copied.
        h->m_pkthdr.len = h->m_len + (len - ICMP6_HDR_LEN);
        n = h;
        // The message now directly follows the IPv6 header, so icmp6_reflect has nothing to cut
        // out. When the copy is edited in place, roff keeps the original offset and the cutting
        // happens there.
        roff = IP6_HDR_LEN;
      }
      uint8_t *ni = mtod(n, uint8_t *) + roff;
      ni[0] = ICMP6_ECHO_REPLY;
      ni[1] = 0;
      icmp6stat.icp6s_reflect++;
      icmp6stat.icp6s_outhist[ICMP6_ECHO_REPLY]++;
      icmp6_reflect(n, roff);
      break;
    }
    case ICMP6_ECHO_REPLY:
    case 140:
      if (code != 0) icmp6stat.icp6s_badcode++;
      break;
    case MLD_LISTENER_QUERY:
    case MLD_LISTENER_REPORT:
    case 143:
    case 206:
      if (len < MLD_MINLEN) {
        icmp6stat.icp6s_badlen++;
      } else if (struct mbuf *n = m_copypacket(m, M_NOWAIT)) {
        mld6_input(n, off);
      } else {
        mld6_input(m, off);
        // mld6_input was given the original, so m must not be touched again; gone keeps it from
        // the raw sockets.
        gone = true;
      }
      break;
    case MLD_LISTENER_DONE:
      if (len < MLD_MINLEN) icmp6stat.icp6s_badlen++;
      break;
    case ND_ROUTER_SOLICIT:
      // A message with a bad code or length is counted and kept from the handler, but still goes
      // to the raw sockets. The same holds for the three types that follow.
      if (code != 0) icmp6stat.icp6s_badcode++;
      else if (len < 8) icmp6stat.icp6s_badlen++;
      else gone = hand_copy(nd6_rs_input);
      break;
    case ND_ROUTER_ADVERT:
      if (code != 0) icmp6stat.icp6s_badcode++;
      else if (len < 16) icmp6stat.icp6s_badlen++;
      else gone = hand_copy(nd6_ra_input);
      break;
    case ND_NEIGHBOR_SOLICIT:
      if (code != 0) icmp6stat.icp6s_badcode++;
      else if (len < 24) icmp6stat.icp6s_badlen++;
      else gone = hand_copy(nd6_ns_input);
      break;
    case ND_NEIGHBOR_ADVERT:
      if (code != 0) {
        icmp6stat.icp6s_badcode++;
      } else if (len < 24) {
        icmp6stat.icp6s_badlen++;
      } else if (iff == nullptr) {
        kern_log(LOG_ERR, "%s: pkt received on ifl %u with no INET6 family", "icmp6_input", m->m_pkthdr.rcvif);
        m_freem(m);
        *mp = nullptr;
        return IP6_PROTO_DONE;
      } else {
        gone = hand_copy(nd6_na_input);
      }
      break;
    case ND_REDIRECT:
      m_freem(m);
      *mp = nullptr;
      return IP6_PROTO_DONE;
    case 138:
      if (code > 1) icmp6stat.icp6s_badcode++;
      if (len < 16) icmp6stat.icp6s_badlen++;
      break;
    case 139:
    case 148:
    case 149:
    case 200:
    case 201:
      break;
    default:
      if (nd6_debug)
        kern_log(LOG_DEBUG, "icmp6_input: unknown type %d(src=%s, dst=%s, ifid=%d)\n", type, ip6_sprintf(ip6 + kSrcOff),
                 ip6_sprintf(ip6 + kDstOff), int(m->m_pkthdr.rcvif));
      // An unknown type in the error range is still reported to the transport it quotes; an
      // unknown informational type quotes no packet and goes only to the raw sockets.
      if (type < 128) notify = PRC6_UNKNOWN;
      break;
  }
  // This comes before the raw sockets because they take the message away. m is read again
  // afterwards, since the walk may have moved the packet. No type sets both notify and gone.
  if (notify != 0) {
    if (icmp6_notify_error(mp, off, len, notify) != 0) return IP6_PROTO_DONE;
    m = *mp;
  }
  *mp = nullptr;
  if (gone) return IP6_PROTO_DONE;
  icmp6_rip6_input(m, off);
  return IP6_PROTO_DONE;
}

// Tells the sender of m0 that its destination can be reached directly on the link. m0 is consumed
// on every path, and the error histogram counts the call even when a check below stops the
// redirect.
void icmp6_redirect_output(struct mbuf *m0, struct rtentry *, iff_t *iff) {
  icmp6_errcount(&icmp6stat.icp6s_outerrhist, ND_REDIRECT, 0);
  if (!ip6_forwarding || iff == nullptr || !m_contiguous(&m0, IP6_HDR_LEN)) {
    if (m0 != nullptr) m_freem(m0);
    return;
  }
  const uint8_t *sip6 = mtod(m0, const uint8_t *);
  struct sockaddr_in6 src = {};
  src.sin6_len = 28;
  src.sin6_family = 28;
  memcpy(&src.sin6_addr, sip6 + kSrcOff, 16);
  // A redirect is useful only to a host on this link, and only about a unicast destination.
  if (!nd6_is_addr_neighbor(&src, iff) || is_mcast(sip6 + kDstOff)) {
    m_freem(m0);
    return;
  }
  if (icmp6_overrate()) {
    icmp6stat.icp6s_toofreq++;
    m_freem(m0);
    return;
  }
  // Hosts accept a redirect only from a link-local source, so an interface without such an address
  // sends none; m then stays null and the packet is dropped.
  const uint8_t *ll = in6_get_linklocal(iff);
  struct mbuf *m = ll != nullptr ? m_getclust(M_NOWAIT, MT_HEADER, M_PKTHDR) : nullptr;
  if (m == nullptr) {
    m_freem(m0);
    return;
  }
  int room = m_trailingspace(m);
  // Bounds the whole redirect to the IPv6 minimum link MTU, so it fits any link without
  // fragmentation.
  if (room > 1280) room = 1280;
  constexpr int kFixed = IP6_HDR_LEN + 40;  // IPv6 header and redirect message
  uint8_t *ip6 = mtod(m, uint8_t *);
  memset(ip6, 0, kFixed);
  put32(ip6, 0x60000000u);
  ip6[kNxtOff] = 58;
  // Neighbour discovery requires hop limit 255 on receipt, which proves that no router forwarded
  // the message.
  ip6[kHlimOff] = 255;
  memcpy(ip6 + kSrcOff, ll, 16);
  memcpy(ip6 + kDstOff, sip6 + kSrcOff, 16);
  uint8_t *rd = ip6 + IP6_HDR_LEN;
  rd[0] = ND_REDIRECT;
  // A target equal to the destination says that the destination itself is the neighbour, rather
  // than naming a better router.
  memcpy(rd + 8, sip6 + kDstOff, 16);   // target
  memcpy(rd + 24, sip6 + kDstOff, 16);  // destination
  m->m_len = kFixed;
  m->m_pkthdr.len = kFixed;
  m->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
  if (m_writable(m0) && room >= kFixed) {
    // The redirected-header option: as much of the packet's first buffer
    // as fits, cut to the room, else padded with zeros to a whole unit.
    int optroom = ((room - kFixed) / 8) * 8;
    int qlen = m0->m_len;
    // Eight bytes of the room go to the option's own header. With room 1280, optroom is 1200 and
    // at most 1192 bytes are quoted. With no room left qlen turns negative and the test below
    // omits the option.
    if (qlen > optroom - 8) qlen = optroom - 8;
    int padded = (qlen + 7) & ~7;
    if (qlen > 0) {
      uint8_t *opt = ip6 + kFixed;
      memset(opt, 0, size_t(8 + padded));
      opt[0] = 4;
      // The option length is in 8-byte units, header included: a quote of 100 bytes is padded to
      // 104, which makes 112 bytes and a length of 14.
      opt[1] = uint8_t((padded + 8) / 8);
      m_copydata(m0, 0, qlen, opt + 8);
      m->m_len += 8 + padded;
      m->m_pkthdr.len += 8 + padded;
    }
  }
  // Freed only here because sip6 points into m0 and the quote was copied from it.
  m_freem(m0);
  // The option has changed the packet length, so payload length and checksum come after it. This
  // message goes straight to ip6_output, without icmp6_reflect to fill them in.
  set_plen(m);
  set_cksum(m, IP6_HDR_LEN);
  (void)ip6_output(m, nullptr, nullptr, nullptr, 0, nullptr);
  icmp6stat.icp6s_outhist[ND_REDIRECT]++;
}

}  // extern "C"

SYSCTL_DECL(_net_inet6_icmp6);
SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_STRUCT(_net_inet6_icmp6, OID_AUTO, stats, CTLFLAG_RD, &icmp6stat, icmp6stat, "ICMPv6 statistics");
// Both bucket settings go through a handler rather than a plain integer entry, so that a written
// zero is replaced at once.
SYSCTL_PROC(_net_inet6_icmp6, OID_AUTO, tokenrate, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sctl_icmp6_tokenrate, "I",
            "");
SYSCTL_PROC(_net_inet6_icmp6, OID_AUTO, bucketsize, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sctl_icmp6_bucketsize, "I",
            "");
