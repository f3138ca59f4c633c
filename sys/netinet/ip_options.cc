// The router's share of IPv4 options and the forwarding step.
//
// Received packets with options reach ip_dooptions from the option thread:
// record route, timestamps, loose and strict source routes and router
// alerts are carried out on the packet in place, and the packet then goes
// on through its next hop or up to the host. ip_forward is the step every
// link output takes for a received packet before it frames it: the switch,
// TTL expiry, host redirects and the TTL decrement. ip_invertoptions turns a
// received source route round for a reply.

#include "machine/in_cksum.h"
#include "net/if_pred.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "net/rt_red.h"
#include "idl/sysconf_idl.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_rtb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netrtsock/rtsock_sysconf.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

int ipforwarding = 1;
int ipsendredirects = 1;
int ip_doopts = 1;
int ip_dosourceroute;
int ip_acceptsourceroute;
ip_recv_ra_fn ip_recv_ra_pkt[256];

namespace {

constexpr int kIcmpUnreach = 3, kUnreachSrcFail = 5, kUnreachAdminProhib = 13;
constexpr int kIcmpRedirect = 5, kRedirectHost = 1;
constexpr int kIcmpTimxceed = 11, kTimxceedInTransit = 0;
constexpr int kIcmpParamProb = 12;
constexpr int kIcmpKeepPacket = 0x2;  // icmp_error leaves the packet to us

// What the walk saw, kept in the packet flags shifted by kOptFlagShift.
constexpr uint32_t kOptLsrr = 0x1, kOptSsrr = 0x2, kOptRr = 0x4, kOptTs = 0x8, kOptLocal = 0x10;
constexpr int kOptFlagShift = 11;

constexpr uint64_t kIffNoRedirects = 0x2;
constexpr uint32_t kClassDMask = 0xf0000000u, kClassD = 0xe0000000u;

bool is_multicast(struct in_addr a) { return (ntohl(a.s_addr) & kClassDMask) == kClassD; }

// Types 8-14: local, receive and the broadcast and multicast kinds.
bool local_type(const rnh_t *nh) {
  return (nh->rnh_type >= RNH_LOCAL && nh->rnh_type <= RNH_MDISCARD) || rnh_is_indr_multirt(nh);
}

// The route table of a next hop's family.
struct rtb *nh_table(const rnh_t *nh) {
  if (nh->rnh_iff != nullptr) return rt_table_get(AF_INET_CODE, nh->rnh_iff->iff_rtb_id);
  return rt_table_get(AF_INET_CODE, nh->rnh_rtb_id);
}

void store_addr(uint8_t *at, struct in_addr a) { bcopy(&a, at, INADDR_LEN); }

// One packet's walk over its options.
struct optwalk {
  struct mbuf *m;
  struct ip *ip;
  rnh_t *nh;         // where the packet goes next
  struct rtb *rtb;   // the table of the next hop the packet came with
  uint32_t seen = 0;
  bool changed = false;
  // The answer to an error: ICMP type, code and parameter-problem pointer.
  int type = 0, code = 0;
  uint32_t pointer = 0;
};

bool param_problem(optwalk &w, int at) {
  w.type = kIcmpParamProb;
  w.code = 0;
  w.pointer = static_cast<uint32_t>(at);
  return false;
}

bool srcroute_failed(optwalk &w) {
  w.type = kIcmpUnreach;
  w.code = kUnreachSrcFail;
  return false;
}

struct in_addr primary_of(optwalk &w) {
  struct in_addr a{};
  (void)in_primary(&a, w.rtb, w.nh, 0, 0, 0);
  return a;
}

// Record route: the next free slot gets the router's address.
bool record_route(optwalk &w, uint8_t *cp, int optlen, int off) {
  if (w.seen & kOptRr) return param_problem(w, off);
  w.seen |= kOptRr;
  int ptr = cp[IPOPT_OFFSET];
  if (optlen < 3 || ptr < IPOPT_MINOFF) return param_problem(w, off + IPOPT_OFFSET);
  if (ptr - 1 >= optlen) return true;  // full: passed on as it is
  if (optlen < ptr + 3) return param_problem(w, off + IPOPT_OFFSET);
  store_addr(cp + ptr - 1, primary_of(w));
  cp[IPOPT_OFFSET] = static_cast<uint8_t>(ptr + INADDR_LEN);
  w.changed = true;
  ipstat.ips_rr++;
  return true;
}

// A full timestamp option counts the routers that could not write in its
// overflow nibble; the nibble itself overflowing is an error.
bool ts_overflow(optwalk &w, uint8_t *cp, int off) {
  if ((cp[IPOPT_TS_FLAGS] >> 4) == 15) return param_problem(w, off + IPOPT_TS_FLAGS);
  cp[IPOPT_TS_FLAGS] = static_cast<uint8_t>(cp[IPOPT_TS_FLAGS] + 0x10);
  w.changed = true;
  return true;
}

bool timestamp(optwalk &w, uint8_t *cp, int optlen, int off) {
  if (w.seen & kOptTs) return param_problem(w, off);
  w.seen |= kOptTs;
  // The flag byte must lie inside the option before it can be read.
  if (optlen <= IPOPT_TS_FLAGS) return param_problem(w, off + IPOPT_OLEN);
  int ptr = cp[IPOPT_OFFSET];
  if (ptr < IPOPT_TS_MINOFF) return param_problem(w, off + IPOPT_OFFSET);
  int flag = cp[IPOPT_TS_FLAGS] & 0x0f;
  switch (flag) {
    case 0:
    case 1: {
      int slot = flag == 0 ? 4 : 8;
      if (ptr - 1 >= optlen) return ts_overflow(w, cp, off);
      if (optlen < ptr - 1 + slot) return param_problem(w, off + IPOPT_OFFSET);
      uint8_t *at = cp + ptr - 1;
      if (flag == 1) {
        store_addr(at, primary_of(w));
        at += INADDR_LEN;
      }
      uint32_t now = iptime();
      bcopy(&now, at, sizeof now);
      cp[IPOPT_OFFSET] = static_cast<uint8_t>(ptr + slot);
      w.changed = true;
      if (flag == 0)
        ipstat.ips_ts++;
      else
        ipstat.ips_tsaddr++;
      return true;
    }
    case IPOPT_TS_PRESPEC:
      for (; ptr - 1 < optlen; ptr += 2 * INADDR_LEN) {
        if (optlen < ptr - 1 + 2 * INADDR_LEN) return param_problem(w, off + IPOPT_OFFSET);
        uint8_t *at = cp + ptr - 1;
        if (w.rtb == nullptr || in_nhlocal_lookup(w.rtb, at) == nullptr) break;
        uint32_t now = iptime();
        bcopy(&now, at + INADDR_LEN, sizeof now);
        cp[IPOPT_OFFSET] = static_cast<uint8_t>(ptr + 2 * INADDR_LEN);
        w.changed = true;
      }
      ipstat.ips_tsprespec++;
      return true;
    default: return param_problem(w, off + IPOPT_TS_FLAGS);
  }
}

// What a source route slot records for the hop the packet leaves by: the
// address of its outgoing family, or the destination it had here.
struct in_addr outgoing_address(const rnh_t *nh, struct in_addr dst) {
  struct in_addr a;
  if (nh->rnh_ifa != nullptr && in_ifa_local(nh->rnh_ifa, &a)) return a;
  return dst;
}

// Consumes the route's entries from its pointer while they end in this
// host; each slot taken records where the packet was.
bool follow_source_route(optwalk &w, uint8_t *cp, int optlen, bool strict) {
  int ptr = cp[IPOPT_OFFSET];
  while (ptr - 1 + INADDR_LEN <= optlen) {
    uint8_t *slot = cp + ptr - 1;
    struct in_addr hop;
    bcopy(slot, &hop, INADDR_LEN);
    if (!strict && is_multicast(hop)) return srcroute_failed(w);
    rtentry_t *rt = ip_rtmatch(strict ? IP_RTM_IFROUTE : IP_RTM_USABLE, hop, 0, w.rtb);
    if (rt == nullptr || rt->rt_nh == nullptr) return srcroute_failed(w);
    rnh_t *next = rt->rt_nh;
    if (local_type(next)) {
      if (next->rnh_type != RNH_LOCAL) return srcroute_failed(w);
      store_addr(slot, w.ip->ip_dst);
    } else {
      store_addr(slot, outgoing_address(next, w.ip->ip_dst));
    }
    w.ip->ip_dst = hop;
    ptr += INADDR_LEN;
    cp[IPOPT_OFFSET] = static_cast<uint8_t>(ptr);
    w.changed = true;
    w.nh = next;
    if (next->rnh_type != RNH_LOCAL) break;
  }
  if (local_type(w.nh) && !ip_acceptsourceroute) return srcroute_failed(w);
  return true;
}

bool loose_source_route(optwalk &w, uint8_t *cp, int optlen, int off) {
  bool seen = (w.seen & (kOptLsrr | kOptSsrr)) != 0;
  if (!local_type(w.nh) && !seen && !is_multicast(w.ip->ip_dst)) {
    w.seen |= kOptLsrr;  // a transit hop: the route is not ours to follow
    return true;
  }
  if (seen) return param_problem(w, off);
  w.seen |= kOptLsrr;
  if (!ip_dosourceroute || w.nh->rnh_type != RNH_LOCAL) return srcroute_failed(w);
  if (optlen < 3 || cp[IPOPT_OFFSET] < IPOPT_MINOFF) return param_problem(w, off + IPOPT_OFFSET);
  if (!follow_source_route(w, cp, optlen, false)) return false;
  ipstat.ips_lsrr++;
  return true;
}

bool strict_source_route(optwalk &w, uint8_t *cp, int optlen, int off) {
  if (w.nh->rnh_type != RNH_LOCAL || !ip_dosourceroute) return srcroute_failed(w);
  if (w.seen & (kOptLsrr | kOptSsrr)) return param_problem(w, off);
  w.seen |= kOptSsrr;
  if (optlen < 3 || cp[IPOPT_OFFSET] < IPOPT_MINOFF) return param_problem(w, off + IPOPT_OFFSET);
  if (!follow_source_route(w, cp, optlen, true)) return false;
  ipstat.ips_ssrr++;
  return true;
}

// Router alert: the protocol's switch or handler may take the packet up to
// the host. False with w.m cleared when a handler consumed it.
bool router_alert(optwalk &w, uint8_t *cp, int optlen, int off) {
  ipstat.ips_ra++;
  if (optlen != 4) return param_problem(w, off + IPOPT_OLEN);
  if (cp[2] != 0 || cp[3] != 0) return true;
  uint8_t proto = w.ip->ip_p;
  if (ip_recv_all[proto] != 0) {
    w.seen |= kOptLocal;
  } else if (ip_recv_ra_pkt[proto] != nullptr) {
    int hlen = ip_hdrlen(w.ip);
    int local = ip_recv_ra_pkt[proto](&w.m, hlen);
    if (w.m == nullptr) return false;
    w.ip = mtod(w.m, struct ip *);
    if (local != 0) w.seen |= kOptLocal;
  }
  return true;
}

// Steps 2-8: false when an error answers the packet (w.type set) or a
// router-alert handler consumed it (w.m cleared).
bool walk_options(optwalk &w) {
  int hlen = ip_hdrlen(w.ip);
  for (int off = IP_HDR_MIN, optlen; off < hlen; off += optlen) {
    uint8_t *cp = reinterpret_cast<uint8_t *>(w.ip) + off;
    uint8_t kind = cp[IPOPT_OPTVAL];
    if (kind == IPOPT_EOL) break;
    if (kind == IPOPT_NOP) {
      optlen = 1;
      continue;
    }
    int left = hlen - off;
    if (left < 2) return param_problem(w, off + IPOPT_OLEN);
    optlen = cp[IPOPT_OLEN];
    if (optlen < 2 || optlen > left) return param_problem(w, off + IPOPT_OLEN);
    bool ok = true;
    switch (kind) {
      case IPOPT_RR: ok = record_route(w, cp, optlen, off); break;
      case IPOPT_TS: ok = timestamp(w, cp, optlen, off); break;
      case IPOPT_LSRR: ok = loose_source_route(w, cp, optlen, off); break;
      case IPOPT_SSRR: ok = strict_source_route(w, cp, optlen, off); break;
      case IPOPT_RA: ok = router_alert(w, cp, optlen, off); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

void seal(struct mbuf *m, struct ip *ip) {
  ip->ip_sum = 0;
  ip->ip_sum = in_checksum(m, ip_hdrlen(ip), 0, 0);
}

int send_on(rnh_t *nh, struct mbuf *m, int flags) {
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  return nh->rnh_output(nh, m, flags);
}

// Step 10, delivering: the packet's table's receive next hop takes it up.
void deliver_locally(struct mbuf *m, int flags) {
  struct rtb *rtb = in_ifl_rtb(AF_INET_CODE, m->m_pkthdr.rcvif);
  rnh_t *recv = rtb != nullptr ? rt_table_perm_nh(rtb, RNH_RECEIVE) : nullptr;
  if (recv == nullptr) {
    m_freem(m);
    return;
  }
  m->m_pkthdr.nh_idx = recv->rnh_index;
  (void)ip_input(recv, m, flags);
}

// The source that is on the next hop's own subnet is told of a better
// first hop.
bool redirect_applies(const rnh_t *nh, struct mbuf *m, const struct ip *ip) {
  const iff_t *iff = nh->rnh_iff;
  if (iff == nullptr || iff->iff_ifl == nullptr || m->m_pkthdr.rcvif != iff->iff_ifl->ifl_index) return false;
  if (!ipsendredirects || (iff->iff_flags & kIffNoRedirects) != 0 || ip->ip_vhl != 0x45) return false;
  const auto *gw = static_cast<const struct sockaddr_in *>(nh->rnh_addr);
  if (gw == nullptr || gw->sin_family != AF_INET_CODE || nh->rnh_ifa == nullptr) return false;
  struct in_addr net;
  if (!in_ifa_local(nh->rnh_ifa, &net)) return false;
  int plen = nh->rnh_ifa->ifa_plen;
  uint32_t mask = plen == 0 ? 0 : plen >= 32 ? ~0u : ~0u << (32 - plen);
  return (ntohl(ip->ip_src.s_addr) & mask) == (ntohl(net.s_addr) & mask);
}

// RFC 1141: the TTL is the high byte of its checksum word, so taking one
// off adds 0x0100 to the checksum, with the carry wrapped round.
void decrement_ttl(struct ip *ip) {
  ip->ip_ttl--;
  uint32_t sum = ntohs(ip->ip_sum) + 0x0100u;
  ip->ip_sum = htons(static_cast<uint16_t>(sum + (sum >> 16)));
}

// The redirect switch is part of the replicated system configuration: a
// change is announced.
void set_sendredirects(int value) {
  if (value == ipsendredirects) return;
  ipsendredirects = value;
  rts_sysconf_ifstate_change(SYSCONF_IP_REDIRECTS);
}

int sysctl_sendredirects(SYSCTL_HANDLER_ARGS) {
  int value = ipsendredirects;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  set_sendredirects(value);
  return 0;
}

}  // namespace

extern "C" {

void ip_dooptions(rnh_t *nh, struct mbuf *m, int flags) {
  if (ip_doopts == 0) {
    (void)send_on(nh, m, flags);
    return;
  }
  if (ip_doopts == 2) {
    ipstat.ips_badoptions++;
    (void)icmp_error(m, kIcmpUnreach, kUnreachAdminProhib, 0, 0, nullptr, 0);
    return;
  }
  optwalk w{m, mtod(m, struct ip *), nh, nh_table(nh)};
  if (!walk_options(w)) {
    if (w.m == nullptr) return;
    if (w.changed) seal(w.m, w.ip);
    (void)icmp_error(w.m, w.type, w.code, w.pointer, 0, nullptr, 0);
    ipstat.ips_badoptions++;
    return;
  }
  ipstat.ips_optproc++;
  if (w.changed) seal(w.m, w.ip);
  w.m->m_flags |= w.seen << kOptFlagShift;
  local_traffic_output_features(w.m, w.nh);
  if (w.seen & kOptLocal)
    deliver_locally(w.m, flags);
  else
    (void)send_on(w.nh, w.m, flags);
}

int ip_forward(rnh_t *nh, struct mbuf *m) {
  if (!ipforwarding) {
    m_freem(m);
    return 0;
  }
  struct ip *ip = mtod(m, struct ip *);
  if (ip->ip_ttl <= 1) {
    (void)icmp_error(m, kIcmpTimxceed, kTimxceedInTransit, 0, 0, nullptr, 0);
    return 0;
  }
  if (redirect_applies(nh, m, ip)) {
    const auto *gw = static_cast<const struct sockaddr_in *>(nh->rnh_addr);
    (void)icmp_error(m, kIcmpRedirect, kRedirectHost, gw->sin_addr.s_addr, kIcmpKeepPacket, nullptr, 0);
    ipstat.ips_redirectsent++;
  }
  decrement_ttl(ip);
  ipstat.ips_forward++;
  return 1;
}

int ip_invertoptions(struct ip_optrec *rec, uint8_t *opts) {
  uint8_t *base = opts != nullptr ? opts : reinterpret_cast<uint8_t *>(rec + 1);
  rec->ior_first = 0;
  for (int off = 0, optlen; off < rec->ior_len; off += optlen) {
    uint8_t *cp = base + off;
    uint8_t kind = cp[IPOPT_OPTVAL];
    if (kind == IPOPT_EOL) break;
    if (kind == IPOPT_NOP) {
      optlen = 1;
      continue;
    }
    if (rec->ior_len - off < 2) break;
    optlen = cp[IPOPT_OLEN];
    if (optlen < 2 || optlen > rec->ior_len - off) break;
    // A route too short to hold its pointer has nothing to reverse.
    if ((kind != IPOPT_LSRR && kind != IPOPT_SSRR) || optlen <= IPOPT_OFFSET) continue;
    // Slots end at the option's end; a length not of the form 3 + 4n
    // moves the first one on.
    int first = IPOPT_MINOFF + (optlen - 3) % INADDR_LEN;
    cp[IPOPT_OFFSET] = static_cast<uint8_t>(first);
    int nslots = (optlen - first + 1) / INADDR_LEN;
    if (nslots < 1) continue;
    // The last recorded address is the reply's first hop; the others are
    // visited in the opposite order.
    uint8_t *slots = cp + first - 1;
    rec->ior_first = static_cast<uint16_t>(off + first - 1 + (nslots - 1) * INADDR_LEN);
    for (int i = 0, j = nslots - 2; i < j; i++, j--) {
      uint8_t t[INADDR_LEN];
      bcopy(slots + i * INADDR_LEN, t, INADDR_LEN);
      bcopy(slots + j * INADDR_LEN, slots + i * INADDR_LEN, INADDR_LEN);
      bcopy(t, slots + j * INADDR_LEN, INADDR_LEN);
    }
  }
  return 0;
}

void in_sysconf_redirect_control_get(struct rts_sysconf_msg *msg) {
  msg->ip_redirects = static_cast<uint32_t>(ipsendredirects);
}

void in_sysconf_redirect_control_set(struct rts_sysconf_msg *msg) {
  set_sendredirects(static_cast<int>(msg->ip_redirects));
}

}  // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, forwarding, CTLFLAG_RW, &ipforwarding, 0,
           "Enable IP forwarding between interfaces");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, redirect, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_sendredirects, "I",
            "Enable sending IP redirects");
SYSCTL_INT(_net_inet_ip, OID_AUTO, process_options, CTLFLAG_RW, &ip_doopts, 0,
           "Enable IP options processing ([LS]SRR, RR, TS)");
SYSCTL_INT(_net_inet_ip, OID_AUTO, sourceroute, CTLFLAG_RW, &ip_dosourceroute, 0,
           "Enable forwarding source routed IP packets");
SYSCTL_INT(_net_inet_ip, OID_AUTO, accept_sourceroute, CTLFLAG_RW, &ip_acceptsourceroute, 0,
           "Enable accepting source routed IP packets");
