// Protocol control blocks of the IPv4 transports. Every socket lives in a
// route table: a PCB is pinned to a table index, to a logical unit, or only
// to its socket's logical router, and every lookup carries the table of the
// packet or request and takes a PCB only when that binding matches. The
// connection hash keeps exact lookups to one chain; unconnected PCBs sit
// in the chain of their local port so that the wildcard fallback is a
// second single-chain walk, and the port hash groups the PCBs of a port for
// binds and the ephemeral-port search.

#include "netinet/in_pcb.h"

#include "net/if_ioctl.h"

#include <initializer_list>

#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet/in_var.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_moptions.h"
#include "netinet/tcp_timewait.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/proc.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Manages the life of PCBs in three registries. in_pcballoc puts a PCB on its registry's list; its
// first bind or connect enters it in the hashes, in_pcbrehash moves it when its foreign side
// changes, and in_pcbdetach removes and frees it. The two setup functions check a request and
// compute addresses and ports, which their callers then store. Ports and addresses are kept in
// network order, and a local port of 0 means the PCB is in neither hash. Generation numbers,
// raised on creation and removal, let the sysctl export tell which PCBs belong to its snapshot.
struct inpcbinfo tcbinfo, udbinfo, ripcbinfo;
list_head<inpcb> tcb, udb, ripcb;

int ip_defttl = 64;
int ip_defmttl = 1;
int ip_deftos = 0;

// A first value above the last makes choose_port count downwards, so by default the low range runs
// from 1023 to 600.
int ipport_lowfirstauto = 1023;
int ipport_lowlastauto = 600;
int ipport_firstauto = 49160;
int ipport_lastauto = 65535;
int ipport_hifirstauto = 49160;
int ipport_hilastauto = 65535;
// Both ends are inclusive: binding a port from reservedlow to reservedhigh needs the privilege
// checked in in_pcbbind_setup.
int ipport_reservedhigh = 1023;
int ipport_reservedlow = 0;
int ipport_randomized = 1;
int ipport_randomcps = 10;
int ipport_randomtime = 45;
// The running count of port choices outside UDP, that count at the last tick, and the number of
// ticks for which random choice stays off.
int ipport_tcpallocs, ipport_tcplastcount, ipport_stoprandom;

extern struct callout ipport_tick_callout;
extern "C" int ip6_v6only, ip6_auto_flowlabel;

namespace {

constexpr int kSockaddrInLen = 16;
constexpr uint8_t kNoLr = LOGICAL_ROUTER_ID_UNSPEC;
// Bounds the walk from table to table, so tables whose routes point at each other cannot loop
// forever.
constexpr int kChainSteps = 17;
// Must exceed the worst possible cost in in_pcblookup_local, which is 3 + 1 + 1 = 5, or a poor
// match would be missed altogether.
constexpr int kWildCostStart = 6;
// Larger than the two address penalties together, so any IPv4-only PCB beats one that also speaks
// IPv6.
constexpr int kWildCostIpv6 = 3;
constexpr int kProtoTcp = 6;
constexpr int kZoneFlags = 0x20;

uint32_t v4(const in_pcb_addr &a) { return a.ipa_v4.s_addr; }

bool is_multicast(uint32_t net_addr) { return (ntohl(net_addr) & 0xf0000000u) == 0xe0000000u; }

// A socket without protocol or domain counts as IPv4.
int socket_family(const struct socket *so) {
  return so != nullptr && so->so_proto != nullptr && so->so_proto->pr_domain != nullptr
             ? so->so_proto->pr_domain->dom_family
             : AF_INET;
}

bool socket_ipv6(const struct inpcb *inp) { return (inp->version & PCBV_IPV6_PROTO) != 0; }

// Folds the upper half of the address into the lower before masking, so the bucket count must be a
// power of two. With address word 0x0100000a, foreign port 0x5000, local port 0x00c0 and mask
// 0x1ff, the bucket is 0x010051ca & 0x1ff = 0x1ca.
list_head<inpcb> &conn_bucket(struct inpcbinfo *info, uint32_t faddr, uint16_t fport, uint16_t lport) {
  return info->hash_base[(faddr ^ (faddr >> 16) ^ fport ^ lport) & info->hash_mask];
}

// Unconnected PCBs have foreign address and port 0, so the same hash leaves just their local port.
list_head<inpcb> &wild_bucket(struct inpcbinfo *info, uint16_t lport) { return conn_bucket(info, 0, 0, lport); }

struct pcb_port_head *port_head_of(struct inpcbinfo *info, uint16_t lport) {
  list_head<pcb_port_head> &b = info->port_hash_base[lport & info->port_hash_mask];
  // Several ports can share a bucket, so the port itself has to be compared.
  for (pcb_port_head *h = b.lh_first; h != nullptr; h = h->link.le_next)
    if (h->port == lport) return h;
  return nullptr;
}

using port_chain = list<pcb_port_head, &pcb_port_head::link>;

// Whether a PCB's table binding accepts the lookup of a hash search: the
// index itself, or a chain of table next hops from the PCB's table to it.
bool hash_table_match(const struct inpcb *inp, struct in_addr laddr, uint16_t index) {
  // The index test comes first because it is cheap; the route walk runs only when it fails.
  return match_inp_rtbl_index(AF_INET, inp, index, PCB_MATCH_TABLE, kNoLr) ||
         rnh_lookup_inp_rtb_chain(inp, laddr, index);
}

bool is_v4(const struct inpcb *inp) { return (inp->version & PCBV_IPV4) != 0; }

// The route table of a PCB as connect and bind see it.
struct rtb *pcb_table(const struct inpcb *inp) {
  // Can be null when no table is found, which the callers must handle.
  return in_rtb_lookup(AF_INET, inp, 0, IN_RTB_NO_ID, tcp_pcb_arrival_ifl(inp));
}

// A bind to a non-zero unicast address needs a local, broadcast or
// multicast next hop for it.
int check_local_address(const struct inpcb *inp, struct in_addr a) {
  struct rtb *rtb = pcb_table(inp);
  if (rtb == nullptr) return EADDRNOTAVAIL;
  rtentry_t *rt = in_src_rtlookup(IP_RTM_LONGEST4, a, 0, rtb, 0);
  // A reject route may cover an address that an interface still owns, so the lookup is repeated
  // among the interface routes before the bind is refused.
  if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_REJECT)
    rt = in_src_rtlookup(IP_RTM_IFROUTE_NH, a, 0, rtb, 0);
  if (rt == nullptr || rt->rt_nh == nullptr) return EADDRNOTAVAIL;
  uint8_t t = rt->rt_nh->rnh_type;
  // The range test depends on the numeric order of the RNH constants: everything numbered from
  // RNH_BCAST to RNH_MDISCARD is accepted.
  return t == RNH_LOCAL || (t >= RNH_BCAST && t <= RNH_MDISCARD) ? 0 : EADDRNOTAVAIL;
}

// prison_ip can rewrite the address it is given, for example replacing the wildcard with the
// jail's own. Callers that want only the verdict therefore pass a copy.
bool jail_refuses(struct ucred *cred, uint32_t *addr) { return cred != nullptr && prison_ip(cred, 0, addr) != 0; }

// The rule for owners other than root: a port another user holds on the
// address is theirs, unless both binds are to the wildcard address and the
// holder allows its port to be shared.
int other_user_conflict(struct inpcb *inp, struct in_addr a, uint16_t lport, struct ucred *cred) {
  struct socket *so = inp->socket;
  struct inpcb *t = in_pcblookup_local(inp->registry, a, lport, in_pcb_lookup_index(inp), in_pcb_lrid(inp),
                                       !jailed(cred));
  // A holder in time-wait or without a socket is passed over here; reuse_conflict, which runs
  // next, judges it.
  if (t == nullptr || (t->version & PCBV_TIMEWAIT) || t->socket == nullptr) return 0;
  // For a stream socket, a holder that is already connected does not count as owning the port.
  if (so->so_type == SOCK_STREAM && v4(t->foreign_addr) != 0) return 0;
  if (t->socket->so_cred == nullptr || t->socket->so_cred->cr_uid == so->so_cred->cr_uid) return 0;
  if (a.s_addr == 0 && v4(t->local_addr) == 0 && (t->socket->so_options & SO_REUSEPORT)) return 0;
  return EADDRINUSE;
}

// The reuse rule: the holder of the address and port must share a reuse
// option with the new bind.
int reuse_conflict(struct inpcb *inp, struct in_addr a, uint16_t lport, bool wild, uint32_t reuse_mask,
                   struct ucred *cred) {
  // The search includes wildcard holders only if the new socket set no reuse option and is not
  // jailed; otherwise just an exact, unconnected holder can conflict.
  struct inpcb *t = in_pcblookup_local(inp->registry, a, lport, in_pcb_lookup_index(inp), in_pcb_lrid(inp),
                                       wild && !jailed(cred));
  if (t == nullptr) return 0;
  // The options are read from the time-wait record instead of a socket. Without a record the port
  // counts as taken.
  if (t->version & PCBV_TIMEWAIT) {
    auto *tw = static_cast<struct tcptw *>(t->proto_cb);
    return tw == nullptr || (tw->tw_so_options & reuse_mask) == 0 ? EADDRINUSE : 0;
  }
  uint32_t options = t->socket != nullptr ? t->socket->so_options : 0;
  if (options & reuse_mask) return 0;
  // Without a shared option, the one pair allowed to coexist is two wildcard binds where one
  // socket is IPv6 and the other is not.
  if (a.s_addr != 0 || v4(t->local_addr) != 0 || socket_ipv6(t) == socket_ipv6(inp)) return EADDRINUSE;
  return 0;
}

// The range and cursor an ephemeral choice walks.
struct port_range {
  int first, last;
  uint16_t *cursor;
};

// The high flag wins over the low one, and only the low range demands a privilege. The cursor
// belongs to the registry, so all its PCBs advance the same one.
int pick_range(struct inpcb *inp, struct ucred *cred, port_range *r) {
  struct inpcbinfo *info = inp->registry;
  if (inp->flags & PCBF_PORT_HIGH) {
    *r = {ipport_hifirstauto, ipport_hilastauto, &info->last_high};
  } else if (inp->flags & PCBF_PORT_LOW) {
    if (int error = priv_check_cred(cred, PRIV_NETINET_RESERVEDPORT, SUSER_ALLOWJAIL)) return error;
    *r = {ipport_lowfirstauto, ipport_lowlastauto, &info->last_low};
  } else {
    *r = {ipport_firstauto, ipport_lastauto, &info->last_port};
  }
  return 0;
}

int choose_port(struct inpcb *inp, bool wild, struct ucred *cred, uint16_t *lportp) {
  struct inpcbinfo *info = inp->registry;
  port_range r;
  if (int error = pick_range(inp, cred, &r)) return error;
  // A burst of choices suspends random ports for every registry but UDP, whose choices are not
  // counted towards the burst either.
  bool randomize = ipport_randomized != 0 && (ipport_stoprandom == 0 || info == &udbinfo);
  if (info != &udbinfo) ipport_tcpallocs++;
  // A range of a single port is refused. Its span of 0 would also make the random modulo below
  // divide by zero.
  if (r.first == r.last) {
    inp->local_addr.ipa_v4.s_addr = 0;
    return EADDRNOTAVAIL;
  }
  bool down = r.first > r.last;
  int span = down ? r.first - r.last : r.last - r.first;
  int low = down ? r.last : r.first, high = down ? r.first : r.last;
  // For 49160 to 65535 the span is 16375, so the cursor starts between 49160 and 65534. The loop
  // moves it one step before the first test.
  if (randomize)
    *r.cursor = static_cast<uint16_t>(down ? r.first - static_cast<int>(arc4random() % span)
                                           : r.first + static_cast<int>(arc4random() % span));
  uint16_t idx = in_pcb_lookup_index(inp);
  uint8_t lr = in_pcb_lrid(inp);
  int count = span;
  uint16_t port;
  do {
    // Allows span + 1 attempts, one for each port of the range: 600 to 1023 has a span of 423 and
    // gets 424 tries before the search gives up.
    if (count-- < 0) return EADDRNOTAVAIL;
    *r.cursor = static_cast<uint16_t>(*r.cursor + (down ? -1 : 1));
    // Leaving the range at either end restarts at first. A step past 65535 wraps the 16-bit cursor
    // to 0, which the lower bound catches.
    if (*r.cursor > high || *r.cursor < low) *r.cursor = static_cast<uint16_t>(r.first);
    port = htons(*r.cursor);
  } while (in_pcblookup_local(info, inp->local_addr.ipa_v4, port, idx, lr, wild) != nullptr);
  *lportp = port;
  return 0;
}

// Requires a PCB that is in both hashes. The port head is freed with its last PCB, so an existing
// head always has at least one.
void unlink_hashes(struct inpcb *inp) {
  inpcb_hash_chain::remove(inp);
  inpcb_port_list::remove(inp);
  struct pcb_port_head *h = inp->port_head;
  inp->port_head = nullptr;
  if (h != nullptr && h->pcbs.lh_first == nullptr) {
    port_chain::remove(h);
    free(h, M_PCB);
  }
}

// The source of a connect without a local address.
int choose_source(struct inpcb *inp, struct in_addr faddr, struct in_addr *src) {
  struct socket *so = inp->socket;
  bool bmcast = is_multicast(faddr.s_addr) || faddr.s_addr == INADDR_BROADCAST;
  struct rtb *rtb = pcb_table(inp);
  struct rtb *def = rtb != nullptr ? rtb : lr_get_default_rtb(0, AF_INET);
  struct iff *fam = def != nullptr ? *rtb_primary_iff(def) : nullptr;
  bool dontroute = (so->so_options & SO_DONTROUTE) != 0;
  rtentry_t *rt = nullptr;
  if (!bmcast) {
    // The option takes the table's own address or fails; there is no fallback to a route-based
    // choice.
    if (so->so_options & SO_TABLE_SRCADDR) {
      const auto *sin = rtb != nullptr ? reinterpret_cast<const sockaddr_in *>(rtb->rtb_addr) : nullptr;
      src->s_addr = sin != nullptr ? sin->sin_addr.s_addr : 0;
      if (src->s_addr != 0) return 0;
      in_rtfree(inp, 0);
      return EADDRNOTAVAIL;
    }
    // The route cached on the PCB is preferred, and a lookup is made only when there is none.
    // Broadcast and multicast destinations use no route at all.
    rt = inp->route;
    if (rt == nullptr && rtb != nullptr)
      rt = in_src_rtlookup(dontroute ? IP_RTM_IFROUTE_NH : IP_RTM_USABLE, faddr, 0, rtb, 1);
  } else if (inp->bound_ifl == 0 && fam != nullptr) {
    // An unbound PCB that connects to a broadcast or multicast address becomes bound to the
    // primary unit, and it stays bound after this call.
    inp->bound_ifl = fam->iff_ifl->ifl_index;
  }
  struct in_addr chosen{};
  rnh_t *nh = rt != nullptr ? rt_get_final_nexthop(rt, 0, nullptr, rtb) : nullptr;
  if (rtb == nullptr || in_primary(&chosen, rtb, nh, inp->bound_ifl, 0, dontroute) == nullptr ||
      chosen.s_addr == 0) {
    // A failed choice also drops the cached route, so a later attempt looks it up afresh.
    in_rtfree(inp, 0);
    return EADDRNOTAVAIL;
  }
  *src = chosen;
  return 0;
}

int sysctl_net_ipport_check(SYSCTL_HANDLER_ARGS);

}  // namespace

list_head<inpcb> &in_pcb_conn_chain(struct inpcbinfo *info, uint32_t faddr_word, uint16_t fport, uint16_t lport) {
  return conn_bucket(info, faddr_word, fport, lport);
}

struct pcb_port_head *in_pcb_port_head(struct inpcbinfo *info, uint16_t lport) { return port_head_of(info, lport); }

// Both bucket counts must be powers of two, because the masks are count - 1. The zeroed arrays
// already form empty chains, so the buckets need no further setup.
void in_pcbinfo_init(struct inpcbinfo *info, const char *name, const char *zone_name, list_head<inpcb> *head,
                     int hash_buckets, int port_buckets) {
  head->lh_first = nullptr;
  info->list_head = head;
  info->hash_base = static_cast<list_head<inpcb> *>(
      malloc(sizeof(list_head<inpcb>) * static_cast<size_t>(hash_buckets), M_PCB, M_ZERO));
  info->hash_mask = static_cast<u_long>(hash_buckets - 1);
  info->port_hash_base = static_cast<list_head<pcb_port_head> *>(
      malloc(sizeof(list_head<pcb_port_head>) * static_cast<size_t>(port_buckets), M_PCB, M_ZERO));
  info->port_hash_mask = static_cast<u_long>(port_buckets - 1);
  info->zone = uma_zcreate(zone_name, sizeof(struct inpcb), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                           kZoneFlags);
  // The zone cannot hold more PCBs than there may be sockets; beyond that in_pcballoc returns
  // ENOBUFS.
  uma_zone_set_max(info->zone, maxsockets);
  mtx_init(&info->mtx, name, nullptr, MTX_DEF | MTX_RECURSE);
}

// Only the low byte of the socket's id counts. A PCB without a socket has no logical router.
uint8_t in_pcb_lrid(const struct inpcb *inp) {
  const struct socket *so = inp != nullptr ? inp->socket : nullptr;
  return so != nullptr ? static_cast<uint8_t>(so->so_lrid & 0xff) : kNoLr;
}

// Index 0 is passed on as it is when the socket has a logical router. Without one, 0 becomes
// PCB_ANY_TABLE, which matches every PCB.
uint16_t in_pcb_lookup_index(const struct inpcb *inp) {
  if (in_pcb_lrid(inp) != kNoLr) return inp->table_index;
  return inp->table_index != 0 ? inp->table_index : PCB_ANY_TABLE;
}

// The new PCB is on the registry's list but in neither hash, as it has no port yet. The function
// takes no lock itself, so the caller has to serialise changes to the list, the count and the
// generation.
int in_pcballoc(struct socket *so, struct inpcbinfo *info, const char *lock_type) {
  auto *inp = static_cast<struct inpcb *>(uma_zalloc(info->zone, M_NOWAIT | M_ZERO));
  if (inp == nullptr) return ENOBUFS;
  inp->gen = ++info->gen_count;
  inp->registry = info;
  inp->socket = so;
  inp->ttl = static_cast<uint8_t>(ip_defttl);
  inp->mcast_ttl = static_cast<uint8_t>(ip_defmttl);
  inp->tos = static_cast<uint8_t>(ip_deftos);
  if (socket_family(so) == AF_INET6) {
    // Marks the family of the socket, not the versions the PCB speaks; socket_ipv6 reads this bit.
    inp->version |= PCBV_IPV6_PROTO;
    if (ip6_v6only) inp->flags |= PCBF_V6_ONLY;
  }
  inpcb_list::of(*info->list_head).insert_head(inp);
  info->count++;
  so->so_pcb = inp;
  mtx_init(&inp->mtx, "inp", lock_type, MTX_DEF | MTX_RECURSE | MTX_DUPOK);
  if (ip6_auto_flowlabel) inp->flags |= PCBF_AUTO_FLOWLABEL;
  return 0;
}

namespace {
// Takes the local address and port and enters the PCB in the hashes; a
// PCB the hashes cannot take is left unbound (EAGAIN).
int set_local_and_hash(struct inpcb *inp, struct in_addr laddr, uint16_t lport) {
  inp->local_addr.ipa_v4 = laddr;
  inp->local_port = lport;
  if (in_pcbinshash(inp) == 0) return 0;
  // The port goes back to 0 because in_pcbremlists takes a non-zero port to mean that the PCB is
  // in the hashes.
  inp->local_addr.ipa_v4.s_addr = 0;
  inp->local_port = 0;
  return EAGAIN;
}
}  // namespace

int in_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred) {
  // A PCB can be bound only once: either a port or an address already set refuses the call.
  if (inp->local_port != 0 || v4(inp->local_addr) != 0) return EINVAL;
  const auto *sin = reinterpret_cast<const sockaddr_in *>(nam);
  // Decided from the request, since after the setup the port is non-zero in either case.
  bool auto_port = sin == nullptr || sin->sin_port == 0;
  struct in_addr laddr = inp->local_addr.ipa_v4;
  uint16_t lport = inp->local_port;
  if (int error = in_pcbbind_setup(inp, nam, &laddr, &lport, cred)) return error;
  if (int error = set_local_and_hash(inp, laddr, lport)) return error;
  if (auto_port) inp->flags |= PCBF_PORT_AUTO;
  return 0;
}

// Reads the current address and port through laddrp and lportp and writes them only on success. A
// null nam asks just for an ephemeral port, which is how in_pcbconnect_setup uses it.
int in_pcbbind_setup(struct inpcb *inp, struct sockaddr *nam, struct in_addr *laddrp, uint16_t *lportp,
                     struct ucred *cred) {
  struct socket *so = inp->socket;
  struct in_addr laddr = *laddrp;
  uint16_t lport = 0;
  // Setting either reuse option narrows the conflict search to exact matches. Only SO_REUSEPORT
  // goes into the mask of options that excuse such a match, except for multicast.
  bool wild = (so->so_options & (SO_REUSEADDR | SO_REUSEPORT)) == 0;
  uint32_t reuse_mask = so->so_options & SO_REUSEPORT;
  if (nam != nullptr && laddrp->s_addr != 0) return EINVAL;
  if (nam != nullptr) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(nam);
    if (sin->sin_len != kSockaddrInLen) return EINVAL;
    struct in_addr a = sin->sin_addr;
    // A copy, since the jail check may change the address it is handed; laddr must keep what the
    // caller asked for until the end.
    uint32_t probe = a.s_addr;
    if (a.s_addr != 0 && jail_refuses(cred, &probe)) return EINVAL;
    if (sin->sin_port != *lportp) {
      if (*lportp != 0) return EINVAL;
      lport = sin->sin_port;
    }
    bool mcast = is_multicast(a.s_addr);
    if (mcast) {
      // For a multicast address SO_REUSEADDR works like SO_REUSEPORT, so several sockets can
      // listen to one group and port if the holder has either option set.
      if (so->so_options & SO_REUSEADDR) reuse_mask = SO_REUSEADDR | SO_REUSEPORT;
    } else if (a.s_addr != 0) {
      if (int error = check_local_address(inp, a)) return error;
    }
    laddr = a;
    if (lport != 0) {
      int p = ntohs(lport);
      // The range is compared in host order. With the defaults, port 80 needs the privilege and
      // port 1024 does not.
      if (p >= ipport_reservedlow && p <= ipport_reservedhigh &&
          priv_check_cred(cred, PRIV_NETINET_RESERVEDPORT, SUSER_ALLOWJAIL) != 0)
        return EACCES;
      // Root is exempt from the ownership rule, and so are multicast binds, which different users
      // may share.
      if (so->so_cred != nullptr && so->so_cred->cr_uid != 0 && !mcast)
        if (int error = other_user_conflict(inp, a, lport, cred)) return error;
      probe = a.s_addr;
      if (jail_refuses(cred, &probe)) return EADDRNOTAVAIL;
      if (int error = reuse_conflict(inp, a, lport, wild, reuse_mask, cred)) return error;
    }
  }
  // A port the caller already holds takes precedence, so the ephemeral search below is skipped.
  if (*lportp != 0) lport = *lportp;
  if (lport == 0) {
    uint32_t probe = laddr.s_addr;
    if (laddr.s_addr != 0 && jail_refuses(cred, &probe)) return EINVAL;
    if (int error = choose_port(inp, wild, cred, &lport)) return error;
  }
  // This time the real address is passed, so whatever the jail check puts there becomes the
  // result.
  if (jail_refuses(cred, &laddr.s_addr)) return EINVAL;
  *laddrp = laddr;
  *lportp = lport;
  return 0;
}

// Nothing is stored in the address and port fields before the setup has succeeded. The conflicting
// PCB it may report is ignored here; only the error goes back.
int in_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred) {
  struct in_addr laddr = inp->local_addr.ipa_v4, faddr;
  uint16_t lport = inp->local_port, fport;
  struct inpcb *conflict;
  if (int error = in_pcbconnect_setup(inp, nam, &laddr, &lport, &faddr, &fport, &conflict, cred)) return error;
  bool had_port = inp->local_port != 0;
  // A PCB without a port is not in the hashes yet. It is entered with its foreign side still 0,
  // and the rehash below then moves it to its connected chain.
  if (v4(inp->local_addr) == 0 && !had_port) {
    if (int error = set_local_and_hash(inp, laddr, lport)) return error;
  }
  inp->local_port = lport;
  inp->local_addr.ipa_v4 = laddr;
  inp->foreign_addr.ipa_v4 = faddr;
  inp->foreign_port = fport;
  // The new bucket is computed from the PCB's fields, so the rehash has to follow all four
  // assignments.
  in_pcbrehash(inp);
  if (!had_port) inp->flags |= PCBF_PORT_AUTO;
  return 0;
}

// Computes both ends of the connection without storing them in the PCB, though it may change the
// cached route and the bound unit. On a duplicate connection it returns EADDRINUSE with the
// existing PCB in *oinpp; the other results are written only on success.
int in_pcbconnect_setup(struct inpcb *inp, struct sockaddr *nam, struct in_addr *laddrp, uint16_t *lportp,
                        struct in_addr *faddrp, uint16_t *fportp, struct inpcb **oinpp, struct ucred *cred) {
  *oinpp = nullptr;
  const auto *sin = reinterpret_cast<const sockaddr_in *>(nam);
  if (sin->sin_len != kSockaddrInLen) return EINVAL;
  if (sin->sin_family != AF_INET) return EAFNOSUPPORT;
  if (sin->sin_port == 0) return EADDRNOTAVAIL;
  struct socket *so = inp->socket;
  struct in_addr laddr = *laddrp, faddr = sin->sin_addr;
  uint16_t lport = *lportp, fport = sin->sin_port;
  // A jailed socket without an address gets the jail's own. The request carries port 0, so the
  // same call also picks an ephemeral port.
  if (laddr.s_addr == 0 && so->so_cred != nullptr && jailed(so->so_cred)) {
    struct sockaddr_in jail{};
    jail.sin_len = kSockaddrInLen;
    jail.sin_family = AF_INET;
    jail.sin_addr.s_addr = htonl(prison_getip(so->so_cred));
    if (int error = in_pcbbind_setup(inp, reinterpret_cast<sockaddr *>(&jail), &laddr, &lport, cred))
      return error;
  }
  // The cached route is kept only if its prefix word equals the new destination, and never with
  // SO_DONTROUTE.
  if (inp->route != nullptr && (inp->route->rt_prefix[0] != faddr.s_addr || (so->so_options & SO_DONTROUTE)))
    in_rtfree(inp, 0);
  // TCP needs a route before anything else is chosen, so an unreachable destination fails here,
  // ahead of the source and port choice.
  if (so->so_proto != nullptr && so->so_proto->pr_protocol == kProtoTcp && inp->route == nullptr) {
    inp->route = in_rtlookup(inp, &faddr, pcb_table(inp), nullptr);
    if (inp->route == nullptr) return EHOSTUNREACH;
  }
  if (laddr.s_addr == 0)
    if (int error = choose_source(inp, faddr, &laddr)) return error;
  // Runs after the source choice because the duplicate test needs both addresses. Wildcard
  // matching is off: a listener on the port is no obstacle, only the same connection is.
  if (struct inpcb *t =
          in_pcblookup_hash(inp->registry, faddr, fport, laddr, lport, in_pcb_lookup_index(inp), 0)) {
    *oinpp = t;
    return EADDRINUSE;
  }
  if (lport == 0)
    if (int error = in_pcbbind_setup(inp, nullptr, &laddr, &lport, cred)) return error;
  *laddrp = laddr;
  *lportp = lport;
  *faddrp = faddr;
  *fportp = fport;
  return 0;
}

void in_pcbdisconnect(struct inpcb *inp) {
  in_rtfree(inp, 0);
  inp->foreign_addr.ipa_v4.s_addr = 0;
  inp->foreign_port = 0;
  // With the foreign side at 0 the PCB returns to the chain of its local port, where wildcard
  // lookups can find it again.
  in_pcbrehash(inp);
  // If no descriptor refers to the socket any more, the PCB is freed here, so callers must not
  // touch it after this call.
  if (inp->socket != nullptr && (inp->socket->so_state & SS_NOFDREF)) in_pcbdetach(inp);
}

void in_pcb_unlink_socket(struct inpcb *inp) {
  struct inpcbinfo *info = inp->registry;
  inp->gen = ++info->gen_count;
  in_pcbremlists(inp);
  // The accept lock is taken before the socket lock. sofree is entered with both held and releases
  // them itself, which is why only the other branch unlocks.
  if (struct socket *so = inp->socket) {
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    so->so_pcb = nullptr;
    if (so->so_count == 0) {
      sofree(so);
    } else {
      SOCK_UNLOCK(so);
      ACCEPT_UNLOCK();
    }
  }
}

void in_pcbdetach(struct inpcb *inp) {
  // Saved first, because the registry's zone is needed after the socket has been unlinked and the
  // PCB is about to go.
  struct inpcbinfo *info = inp->registry;
  in_pcb_unlink_socket(inp);
  if (inp->ip_options != nullptr) m_freem(inp->ip_options);
  in_rtfree(inp, 0);
  ip_freemoptions(inp->mcast_options);
  // With no version bits set, the PCB fails the is_v4 test that the lookups apply.
  inp->version = 0;
  mtx_destroy(&inp->mtx);
  uma_zfree(info->zone, inp);
}

// The local port must be set before the call. The port head is created with the first PCB of a
// port, and if that allocation fails the PCB is linked nowhere.
int in_pcbinshash(struct inpcb *inp) {
  struct inpcbinfo *info = inp->registry;
  struct pcb_port_head *h = port_head_of(info, inp->local_port);
  if (h == nullptr) {
    h = static_cast<struct pcb_port_head *>(malloc(sizeof *h, M_PCB, M_NOWAIT | M_ZERO));
    if (h == nullptr) return ENOBUFS;
    h->port = inp->local_port;
    port_chain::of(info->port_hash_base[inp->local_port & info->port_hash_mask]).insert_head(h);
  }
  inpcb_port_list::of(h->pcbs).insert_head(inp);
  inp->port_head = h;
  inpcb_hash_chain::of(conn_bucket(info, v4(inp->foreign_addr), inp->foreign_port, inp->local_port))
      .insert_head(inp);
  return 0;
}

// Only the connection chain changes. The PCB keeps its port head, so its local port must still be
// the one it was entered under.
void in_pcbrehash(struct inpcb *inp) {
  inpcb_hash_chain::remove(inp);
  inpcb_hash_chain::of(conn_bucket(inp->registry, v4(inp->foreign_addr), inp->foreign_port, inp->local_port))
      .insert_head(inp);
}

void in_pcbremlists(struct inpcb *inp) {
  struct inpcbinfo *info = inp->registry;
  // The higher number makes a running export, which accepts only generations up to its snapshot,
  // leave this PCB out.
  inp->gen = ++info->gen_count;
  if (inp->local_port != 0) unlink_hashes(inp);
  inpcb_list::remove(inp);
  info->count--;
}

// The bindings are tried from specific to general: a fixed table, then the table of a bound unit,
// then the socket's logical router. PCBF_LR_TABLES skips straight to the last. A PCB with table
// index 5 thus accepts index 5 and PCB_ANY_TABLE, whatever unit it is bound to.
bool match_inp_rtbl_index(int af, const struct inpcb *inp, uint16_t index, int match_type, uint8_t lr) {
  if (inp == nullptr || index == PCB_ANY_TABLE) return true;
  const struct socket *so = inp->socket;
  uint8_t slr = in_pcb_lrid(inp);
  if (inp->flags & PCBF_LR_TABLES) return so == nullptr || slr == kNoLr || match_lr_index(slr, af, index, match_type, lr);
  if (inp->table_index != 0) return index == inp->table_index;
  if (inp->bound_ifl != 0) {
    // The table is looked up on every call, so it reflects the unit's current one. A unit without
    // a table matches no index.
    struct rtb *rtb = in_ifl_rtb(af, inp->bound_ifl);
    return rtb != nullptr && rtb->rtb_id == index;
  }
  return so == nullptr || slr == kNoLr || match_lr_index(slr, af, index, match_type, lr);
}

// Follows the route for laddr from the PCB's table to the next. If table 0 routes laddr to table
// 5, a PCB of table 0 accepts a packet of table 5; a route whose next hop is not a table ends the
// walk. Equal tables are not tested up front, since match_inp_rtbl_index covers them.
bool rnh_lookup_inp_rtb_chain(const struct inpcb *inp, struct in_addr laddr, uint16_t index) {
  struct rtb *a = rt_table_get(AF_INET, inp->table_index), *b = rt_table_get(AF_INET, index);
  if (a == nullptr || b == nullptr) return false;
  for (int step = 0; step < kChainSteps; step++) {
    rtentry_t *rt = ip_rtmatch(IP_RTM_USABLE, laddr, 0, a);
    if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_TABLE) return false;
    a = reinterpret_cast<struct rnh_table *>(rt->rt_nh)->rnht_rtb;
    if (a == b) return true;
  }
  return false;
}

struct inpcb *in_pcblookup_local(struct inpcbinfo *info, struct in_addr laddr, u_int lport_arg, uint16_t index,
                                 uint8_t lr, int wild) {
  auto lport = static_cast<uint16_t>(lport_arg);
  // The exact search sees only unconnected PCBs bound to precisely this address, so connected PCBs
  // on the same port never conflict here.
  if (!wild) {
    for (struct inpcb *inp = wild_bucket(info, lport).lh_first; inp != nullptr; inp = inp->hash_link.le_next)
      if (is_v4(inp) && v4(inp->foreign_addr) == 0 && v4(inp->local_addr) == laddr.s_addr &&
          inp->local_port == lport && match_inp_rtbl_index(AF_INET, inp, index, PCB_MATCH_LR, lr))
        return inp;
    return nullptr;
  }
restart:
  struct pcb_port_head *h = port_head_of(info, lport);
  if (h == nullptr) return nullptr;
  struct inpcb *best = nullptr;
  int best_cost = kWildCostStart;
  for (struct inpcb *inp = h->pcbs.lh_first; inp != nullptr; inp = inp->port_link.le_next) {
    if (!is_v4(inp)) continue;
    int cost = (inp->version & PCBV_IPV6) ? kWildCostIpv6 : 0;
    if (inp->version & PCBV_TIMEWAIT) {
      auto *tw = static_cast<struct tcptw *>(inp->proto_cb);
      if (tw != nullptr && tcp_twrecycleable(tw)) {
        mtx_lock(&inp->mtx);
        (void)tcp_twclose(tw, 0);
        // Closing a time-wait PCB can unlink it and free the port head, so neither the list
        // position nor the head may be used again and the search starts over.
        goto restart;
      }
    }
    if (v4(inp->foreign_addr) != 0) cost++;
    if (v4(inp->local_addr) != 0) {
      if (laddr.s_addr == 0)
        cost++;
      else if (v4(inp->local_addr) != laddr.s_addr)
        continue;
    } else if (laddr.s_addr != 0) {
      cost++;
    }
    // The strict comparison keeps the first of equally good PCBs. The table test comes second
    // because it can be the costlier one.
    if (cost < best_cost && match_inp_rtbl_index(AF_INET, inp, index, PCB_MATCH_LR, lr)) {
      best = inp;
      best_cost = cost;
      if (cost == 0) break;
    }
  }
  return best;
}

// An exact match on both ends wins outright. If wildcard is set, the order after that is a
// listener on the packet's own address, an IPv4 wildcard listener, and last an IPv6 socket that
// also accepts IPv4.
struct inpcb *in_pcblookup_hash(struct inpcbinfo *info, struct in_addr faddr, u_int fport_arg,
                                struct in_addr laddr, u_int lport_arg, uint16_t index, int wildcard) {
  auto fport = static_cast<uint16_t>(fport_arg), lport = static_cast<uint16_t>(lport_arg);
  for (struct inpcb *inp = conn_bucket(info, faddr.s_addr, fport, lport).lh_first; inp != nullptr;
       inp = inp->hash_link.le_next)
    if (is_v4(inp) && v4(inp->foreign_addr) == faddr.s_addr && v4(inp->local_addr) == laddr.s_addr &&
        inp->foreign_port == fport && inp->local_port == lport && hash_table_match(inp, laddr, index))
      return inp;
  if (!wildcard) return nullptr;
  struct inpcb *any4 = nullptr, *any6 = nullptr;
  for (struct inpcb *inp = wild_bucket(info, lport).lh_first; inp != nullptr; inp = inp->hash_link.le_next) {
    if (!is_v4(inp) || v4(inp->foreign_addr) != 0 || inp->local_port != lport ||
        !hash_table_match(inp, laddr, index))
      continue;
    if (v4(inp->local_addr) == laddr.s_addr) return inp;
    // Remembered, not returned, because a PCB bound to the exact address may still follow in the
    // chain.
    if (v4(inp->local_addr) == 0) (socket_ipv6(inp) ? any6 : any4) = inp;
  }
  return any4 != nullptr ? any4 : any6;
}

// The registry lock is taken before each PCB's lock.
void in_pcbnotifyall(struct inpcbinfo *info, struct in_addr faddr, int error, in_pcbnotify_fn notify) {
  mtx_guard g(&info->mtx);
  // The walk has to tolerate removal, since notify may detach the PCB it is given.
  inpcb_list::of(*info->list_head).foreach_safe([&](struct inpcb *inp) {
    mtx_lock(&inp->mtx);
    if (is_v4(inp) && inp->socket != nullptr && v4(inp->foreign_addr) == faddr.s_addr) {
      // notify returns the PCB if its lock is still to be released, and null if there is nothing
      // left to unlock.
      if (struct inpcb *kept = notify(inp, error)) mtx_unlock(&kept->mtx);
      return;
    }
    mtx_unlock(&inp->mtx);
  });
}

// The socket, addresses, ports and hash links are not copied; the child gets those on its own.
void in_pcbinherit(const struct inpcb *parent, struct inpcb *child) {
  child->mcast_if_addr = parent->mcast_if_addr;
  __builtin_memcpy(child->in6_part + PCB_IN6_INHERIT_OFF, parent->in6_part + PCB_IN6_INHERIT_OFF,
                   PCB_IN6_INHERIT_LEN);
  child->bound_ifl = parent->bound_ifl;
  child->ttl = parent->ttl;
  child->mcast_ttl = parent->mcast_ttl;
  child->tos = parent->tos;
  child->protocol = parent->protocol;
  child->table_index = parent->table_index;
  // Masks the child's own flags down to the low 16 bits; no flag is taken from the parent.
  child->flags &= 0xffffu;
  // The flow word is in network order: its first byte carries the version.
  if (parent->version & PCBV_IPV6) child->flow = parent->flow & htonl(0x0fffffffu);
}

// May sleep for memory, so it must not be called with a mutex held. The caller owns the result.
struct sockaddr *in_sockaddr(uint16_t port, struct in_addr *addr) {
  auto *sin = static_cast<sockaddr_in *>(malloc(sizeof(sockaddr_in), M_SONAME, M_WAITOK | M_ZERO));
  sin->sin_len = kSockaddrInLen;
  sin->sin_family = AF_INET;
  sin->sin_port = port;
  sin->sin_addr = *addr;
  return reinterpret_cast<struct sockaddr *>(sin);
}

namespace {

int socket_address(struct socket *so, struct sockaddr **nam, struct inpcbinfo *info, bool peer) {
  uint16_t port;
  struct in_addr addr;
  {
    // Port and address are copied under both locks, and the block ends before in_sockaddr, whose
    // allocation may sleep.
    mtx_guard g(&info->mtx);
    auto *inp = static_cast<struct inpcb *>(so->so_pcb);
    // A socket that has already lost its PCB reports a reset connection.
    if (inp == nullptr) return ECONNRESET;
    mtx_guard p(&inp->mtx);
    port = peer ? inp->foreign_port : inp->local_port;
    addr = peer ? inp->foreign_addr.ipa_v4 : inp->local_addr.ipa_v4;
  }
  *nam = in_sockaddr(port, &addr);
  return 0;
}

}  // namespace

int in_setsockaddr(struct socket *so, struct sockaddr **nam, struct inpcbinfo *info) {
  return socket_address(so, nam, info, false);
}

int in_setpeeraddr(struct socket *so, struct sockaddr **nam, struct inpcbinfo *info) {
  return socket_address(so, nam, info, true);
}

void in_pcbsosetlabel(struct socket *) {}

void ipport_tick(void *) {
  // With a limit of 10 and a previous count of 100, a count of 111 turns random choice off for
  // ipport_randomtime ticks, while 110 does not. Each quieter tick then takes one off, and a new
  // burst restores the full time.
  if (ipport_tcpallocs > ipport_tcplastcount + ipport_randomcps)
    ipport_stoprandom = ipport_randomtime;
  else if (ipport_stoprandom > 0)
    ipport_stoprandom--;
  ipport_tcplastcount = ipport_tcpallocs;
  // Re-arms itself after hz ticks, so the counts above are per second.
  callout_reset(&ipport_tick_callout, hz, ipport_tick, nullptr);
}

namespace {

// A kernel address as the 32-bit handle the i386 image carries.
uint32_t kaddr32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Builds the i386 image field by field at its fixed offsets.
struct image_writer {
  uint8_t *out;
  void u8(int off, uint8_t v) { out[off] = v; }
  // memcpy makes the writes independent of alignment; the values keep the host's byte order.
  void u16(int off, uint16_t v) { __builtin_memcpy(out + off, &v, 2); }
  void u32(int off, uint32_t v) { __builtin_memcpy(out + off, &v, 4); }
  void u64(int off, uint64_t v) { __builtin_memcpy(out + off, &v, 8); }
  void ptr(int off, const void *p) { u32(off, kaddr32(p)); }
  void link(int off, const void *next, const void *prev) {
    ptr(off, next);
    ptr(off + 4, prev);
  }
  void bytes(int off, const void *p, int n) { __builtin_memcpy(out + off, p, static_cast<size_t>(n)); }
};

// The PCB mutex in its i386 form: name, type, flags, the checker's three
// words, the lock word and the recursion count.
void mutex_image(image_writer &w, int off, const struct mtx *m) {
  w.ptr(off, m->mtx_object.lo_name);
  w.ptr(off + 4, m->mtx_object.lo_type);
  w.u32(off + 8, m->mtx_object.lo_flags);
  // Bytes 12 to 23 are not written and keep the zeros the image was cleared to.
  w.u32(off + 24, static_cast<uint32_t>(m->mtx_lock));
  w.u32(off + 28, m->mtx_recurse);
}

int write_header(struct sysctl_req *req, uint32_t count, uint64_t gen, uint64_t sogen) {
  struct pcblist_gen h{PCBLIST_GEN_LEN, count, gen, sogen};
  return SYSCTL_OUT(req, &h, sizeof h);
}

bool socket_visible(struct sysctl_req *req, struct socket *so) {
  struct ucred *cred = req->td != nullptr ? req->td->td_ucred : nullptr;
  // A missing socket or missing credentials count as visible; otherwise cr_canseesocket returns 0
  // for permission.
  return so == nullptr || cred == nullptr || cr_canseesocket(cred, so) == 0;
}

uint64_t socket_gen() {
  mtx_guard g(&so_global_mtx);
  return so_gencnt;
}

constexpr int kXinpcbPcbOff = 4;
constexpr int kXinpcbSocketOff = kXinpcbPcbOff + XINPCB_PCB_LEN;
static_assert(kXinpcbSocketOff + XSOCKET_LEN <= XINPCB_LEN);

int write_record(struct sysctl_req *req, struct inpcb *inp) {
  // Cleared first, so the socket part reads as zeros for a PCB without a socket, and gaps carry no
  // stack contents to the reader.
  uint8_t rec[XINPCB_LEN] = {};
  uint32_t len = XINPCB_LEN;
  __builtin_memcpy(rec, &len, 4);
  in_pcb_image(inp, rec + kXinpcbPcbOff);
  if (inp->socket != nullptr) {
    struct xsocket xso;
    sotoxsocket(inp->socket, &xso);
    __builtin_memcpy(rec + kXinpcbSocketOff, &xso, XSOCKET_LEN);
  }
  return SYSCTL_OUT(req, rec, sizeof rec);
}

}  // namespace

void in_pcb_image(const struct inpcb *inp, uint8_t out[XINPCB_PCB_LEN]) {
  // The fields leave gaps, such as bytes 29 to 31 after conn_flags, and these must read as zero.
  // The offsets are a fixed layout and do not follow changes to struct inpcb.
  __builtin_memset(out, 0, XINPCB_PCB_LEN);
  image_writer w{out};
  w.link(0, inp->hash_link.le_next, inp->hash_link.le_prev);
  w.link(8, inp->list_link.le_next, inp->list_link.le_prev);
  w.link(16, inp->clone_link.tqe_next, inp->clone_link.tqe_prev);
  w.u32(24, inp->flow);
  w.u8(28, inp->conn_flags);
  w.u16(32, inp->foreign_port);
  w.u16(34, inp->local_port);
  w.bytes(36, &inp->foreign_addr, 16);
  w.bytes(52, &inp->local_addr, 16);
  w.ptr(68, inp->route);
  w.u16(72, inp->table_index);
  w.ptr(76, inp->proto_cb);
  w.ptr(80, inp->registry);
  w.ptr(84, inp->socket);
  w.ptr(88, inp->label);
  w.u32(92, inp->flags);
  w.u8(96, inp->version);
  w.u8(97, inp->ttl);
  w.u8(98, inp->mcast_ttl);
  w.u8(99, inp->protocol);
  w.u8(100, inp->min_ttl);
  w.u8(104, inp->tos);
  w.ptr(108, inp->ip_options);
  w.ptr(112, inp->mcast_options);
  w.u32(116, inp->mcast_if_addr.s_addr);
  w.bytes(120, inp->in6_part, PCB_IN6_PART_LEN);
  w.link(164, inp->port_link.le_next, inp->port_link.le_prev);
  w.ptr(172, inp->port_head);
  w.u64(176, inp->gen);
  // The mutex form fills 32 bytes, from 184 up to the bound unit at 216.
  mutex_image(w, 184, &inp->mtx);
  w.u32(216, inp->bound_ifl);
  w.u32(220, inp->flags2);
}

// Writes a header, the records and a closing header. Pointers are collected under the registry
// lock, and the records are copied out afterwards with only the PCB's own lock held.
int in_pcblist_export_ops(struct inpcbinfo *info, struct sysctl_req *req, const struct pcblist_ops *ops) {
  if (req->oldptr == nullptr) {
    // A size query gets an eighth on top for PCBs created before the real read: 80 PCBs are
    // reported as 90 records plus two headers.
    uint32_t n = info->count;
    return SYSCTL_OUT(req, nullptr, (n + n / 8) * ops->reclen + 2 * PCBLIST_GEN_LEN);
  }
  if (req->newptr != nullptr) return EPERM;
  uint64_t gen;
  uint32_t n;
  {
    mtx_guard g(&info->mtx);
    gen = info->gen_count;
    n = info->count;
  }
  if (int error = write_header(req, n, gen, socket_gen())) return error;
  // Allocated outside the registry lock because it may sleep. At least one slot is requested so
  // that an empty registry does not ask for zero bytes.
  auto **kept = static_cast<struct inpcb **>(malloc(sizeof(struct inpcb *) * (n != 0 ? n : 1), M_TEMP, M_WAITOK));
  if (kept == nullptr) return ENOMEM;
  uint32_t nkept = 0;
  {
    mtx_guard g(&info->mtx);
    // The list may have grown since n was read, so the bound on nkept protects the array.
    for (struct inpcb *inp = info->list_head->lh_first; inp != nullptr && nkept < n; inp = inp->list_link.le_next) {
      mtx_guard p(&inp->mtx);
      if (inp->gen <= gen && ops->visible(req, inp))
        kept[nkept++] = inp;
    }
  }
  int error = 0;
  for (uint32_t i = 0; i < nkept && error == 0; i++) {
    mtx_guard p(&kept[i]->mtx);
    // Checked again, because a PCB that was removed in between has a generation above the snapshot
    // and must be left out.
    if (kept[i]->gen <= gen) error = ops->write(req, kept[i]);
  }
  if (error == 0) {
    {
      mtx_guard g(&info->mtx);
      gen = info->gen_count;
      n = info->count;
    }
    // A generation that differs from the first header tells the reader that the list changed while
    // it was being copied.
    error = write_header(req, n, gen, socket_gen());
  }
  free(kept, M_TEMP);
  return error;
}

bool in_pcb_socket_visible(struct sysctl_req *req, struct inpcb *inp) { return socket_visible(req, inp->socket); }

int in_pcblist_export(struct inpcbinfo *info, struct sysctl_req *req) {
  static constexpr struct pcblist_ops ops = {XINPCB_LEN, in_pcb_socket_visible, write_record};
  return in_pcblist_export_ops(info, req, &ops);
}

namespace {

int clamp(int v, int low, int high) { return v < low ? low : (v > high ? high : v); }

int sysctl_net_ipport_check(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_handle_int(oidp, arg1, arg2, req);
  // The handler has already stored the new value, so a write clamps all six limits again,
  // whichever one was set. Writing 80 to first yields 1024, and 70000 yields 65535. Plain reads
  // change nothing.
  if (error == 0 && req->newptr != nullptr) {
    ipport_lowfirstauto = clamp(ipport_lowfirstauto, 1, 1023);
    ipport_lowlastauto = clamp(ipport_lowlastauto, 1, 1023);
    for (int *v : {&ipport_firstauto, &ipport_lastauto, &ipport_hifirstauto, &ipport_hilastauto})
      *v = clamp(*v, 1024, 65535);
  }
  return error;
}

}  // namespace

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, ttl, CTLFLAG_RW, &ip_defttl, 0, "Maximum TTL on IP packets");
SYSCTL_INT(_net_inet_ip, OID_AUTO, mcast_ttl, CTLFLAG_RW, &ip_defmttl, 0, "Maximum multicast TTL on IP packets");
SYSCTL_INT(_net_inet_ip, OID_AUTO, tos, CTLFLAG_RW, &ip_deftos, 0, "Default TOS value on IP packets");

SYSCTL_NODE(_net_inet_ip, OID_AUTO, portrange, CTLFLAG_RW, nullptr, "IP Ports");
// Gives each range limit the clamping handler; a plain integer sysctl would let a limit leave its
// bounds.
#define PORTRANGE(name, var)                                                                       \
  SYSCTL_PROC(_net_inet_ip_portrange, OID_AUTO, name, CTLTYPE_INT | CTLFLAG_RW, &var, 0,            \
              sysctl_net_ipport_check, "I", "")
PORTRANGE(lowfirst, ipport_lowfirstauto);
PORTRANGE(lowlast, ipport_lowlastauto);
PORTRANGE(first, ipport_firstauto);
PORTRANGE(last, ipport_lastauto);
PORTRANGE(hifirst, ipport_hifirstauto);
PORTRANGE(hilast, ipport_hilastauto);
#undef PORTRANGE
// These two are not clamped, and CTLFLAG_SECURE blocks writes to them at a raised securelevel.
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, reservedhigh, CTLFLAG_RW | CTLFLAG_SECURE, &ipport_reservedhigh, 0,
           "");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, reservedlow, CTLFLAG_RW | CTLFLAG_SECURE, &ipport_reservedlow, 0, "");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomized, CTLFLAG_RW, &ipport_randomized, 0,
           "Enable random port allocation");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomcps, CTLFLAG_RW, &ipport_randomcps, 0,
           "Maximum number of random port allocations before switching to a sequental one");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomtime, CTLFLAG_RW, &ipport_randomtime, 0,
           "Minimum time to keep sequental port allocation before switching to a random one");

// Leaves *rtb_id untouched when it returns false. The table comes from pcb_table and not from
// table_index, which is 0 for a PCB tied only to a unit or a logical router.
bool so_pcb_rtb_id(struct socket *so, uint16_t *rtb_id) {
  if (so->so_pcb == nullptr || socket_family(so) != AF_INET) return false;
  const auto *inp = static_cast<const struct inpcb *>(so->so_pcb);
  struct rtb *rtb = pcb_table(inp);
  if (rtb == nullptr) return false;
  *rtb_id = rtb->rtb_id;
  return true;
}
