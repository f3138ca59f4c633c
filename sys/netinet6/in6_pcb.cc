// IPv6 protocol control blocks: binds, the automatic port search,
// connects, detaches, ICMPv6 error notices, the two lookups and the socket
// addresses. The blocks share the IPv4 registries, their connection hash
// (keyed by the last word of the foreign address) and their port heads;
// an IPv6 lookup takes only blocks that carry IPv6, and every lookup
// matches the block's route table.

#include "netinet6/in6_pcb.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet/tcp_timewait.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_id.h"
#include "netinet6/ip6_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

int ip6_v6only = 0;
// Exported read-write by the sysctl at the end. in6_pcbconnect goes by the block's own
// PCBF_AUTO_FLOWLABEL flag and not by this value, so writing it does not by itself change what a
// connect does with a block whose flag is already settled.
int ip6_auto_flowlabel = 1;

// Stands in for the source in in6_pcbnotify when the caller passes none; its zero address then
// matches any local address and its zero flow label turns the flow match off.
const struct sockaddr_in6 sa6_any = {sizeof(struct sockaddr_in6), AF_INET6_CODE, 0, 0, {}, 0};

// Indexed directly by the notify command, so its 22 entries must stay in step with kCmdMax (21),
// the bound tested before the access. Command 5 gives EMSGSIZE and 10 gives ECONNREFUSED; a 0
// entry still reaches the notify callback, as error 0.
const uint8_t inet6ctlerrmap[22] = {
    0, 0, 0, 0, 0, EMSGSIZE, EHOSTDOWN, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED,
    ECONNREFUSED, EMSGSIZE, EHOSTUNREACH, 0, 0, 0, 0, 0, 0, ENOPROTOOPT, 0,
};

namespace {

constexpr int kSin6Len = sizeof(struct sockaddr_in6);
constexpr int kProtoTcp = 6;
constexpr int kReservedPorts = 1024;
constexpr int kCmdMax = 21;
constexpr int kCmdMsgSize = 5, kCmdHostDead = 6, kCmdRedirectFirst = 14, kCmdRedirectLast = 17;
// One above the worst score a wildcard match can get (1 for a foreign address plus 1 for a local
// mismatch), so the first acceptable block always beats it.
constexpr int kWildScoreLimit = 3;
// Lookup modes handed to in6_src_rtlookup; check_local_address tries the first and turns to the
// second only when the first ends at a reject next hop.
constexpr int kSrcLongest = 4, kSrcIfRoute = 5;

bool is_v6(const struct inpcb *inp) { return (inp->version & PCBV_IPV6) != 0; }
bool same(const uint8_t *a, const uint8_t *b) { return __builtin_memcmp(a, b, IN6ADDR_LEN) == 0; }
// Copies the bytes out because a byte array need not be aligned for a 32-bit load. The word stays
// in network order.
uint32_t last_word(const uint8_t *a) {
  uint32_t w;
  __builtin_memcpy(&w, a + 12, 4);
  return w;
}

// Two IPv6 addresses with the same last four bytes share a chain for equal ports, and IPv4 blocks
// sit there too. Whoever walks the chain must therefore test the version and compare all 16 bytes.
// The unspecified address gives word 0, which is where unconnected blocks are looked for.
list_head<inpcb> &conn_chain(struct inpcbinfo *info, const uint8_t *faddr, uint16_t fport, uint16_t lport) {
  return in_pcb_conn_chain(info, last_word(faddr), fport, lport);
}

const struct sockaddr_in6 *as_sin6(const struct sockaddr *sa) {
  return reinterpret_cast<const struct sockaddr_in6 *>(sa);
}

// A block in time wait keeps its options in the tcptw behind proto_cb, so the socket is not
// consulted for it. With neither at hand the answer is 0, which port_checks takes as not sharing
// the port.
uint32_t socket_options(const struct inpcb *t) {
  if (t->version & PCBV_TIMEWAIT) {
    const auto *tw = static_cast<const struct tcptw *>(t->proto_cb);
    return tw != nullptr ? tw->tw_so_options : 0;
  }
  return t->socket != nullptr ? static_cast<uint32_t>(t->socket->so_options) : 0;
}

struct rtb *bind_table(const struct inpcb *inp) {
  return in_rtb_lookup(AF_INET6_CODE, inp, 0, IN_RTB_NO_ID, tcp_pcb_arrival_ifl(inp));
}

// A specified unicast address binds only where the route behind it ends
// at a local next hop or a multicast group.
int check_local_address(const struct inpcb *inp, const uint8_t *a) {
  struct rtb *rtb = bind_table(inp);
  if (rtb == nullptr) return EADDRNOTAVAIL;
  rtentry_t *rt = in6_src_rtlookup(kSrcLongest, a, 0, rtb, 0);
  // A reject route found by the first mode is not yet a refusal: the second mode may still find a
  // route for the address.
  if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_REJECT)
    rt = in6_src_rtlookup(kSrcIfRoute, a, 0, rtb, 0);
  if (rt == nullptr || rt->rt_nh == nullptr) return EADDRNOTAVAIL;
  uint8_t t = rt->rt_nh->rnh_type;
  // The range test relies on the RNH_ constants from RNH_BCAST to RNH_MDISCARD being contiguous; a
  // new type placed between them would become bindable.
  return t == RNH_LOCAL || (t >= RNH_BCAST && t <= RNH_MDISCARD) ? 0 : EADDRNOTAVAIL;
}

// A port another user holds is theirs unless both binds are to the
// unspecified address and the holder lets its port be shared.
bool other_user_holds(const struct inpcb *inp, const struct inpcb *t, bool addr_given) {
  // No holder, a holder in time wait or one without a socket has no user to compare, so it does
  // not block the bind here. The later reuse test in port_checks can still refuse it.
  if (t == nullptr || (t->version & PCBV_TIMEWAIT) || t->socket == nullptr) return false;
  const struct socket *so = inp->socket;
  // For stream sockets a connected holder does not count, only one whose foreign address is still
  // unspecified.
  if (so->so_type == SOCK_STREAM && !in6_is_unspecified(in6p_faddr(t))) return false;
  if (!addr_given && in6_is_unspecified(in6p_laddr(t)) && (t->socket->so_options & SO_REUSEPORT)) return false;
  // Reads so->so_cred without a test; port_checks calls this only after finding it non-null.
  return t->socket->so_cred != nullptr && t->socket->so_cred->cr_uid != so->so_cred->cr_uid;
}

// Returns 0 if lport, in network order, may be bound to addr, else EACCES or EADDRINUSE. Changes
// nothing in the block. The ownership tests come first and search with wildcards whatever the
// socket's options, so SO_REUSEPORT alone does not let one user share another's port.
int port_checks(struct inpcb *inp, const uint8_t *addr, bool mcast, uint16_t lport, bool wild, uint32_t reuse,
                struct ucred *cred) {
  struct socket *so = inp->socket;
  struct inpcbinfo *info = inp->registry;
  uint16_t idx = in_pcb_lookup_index(inp);
  uint8_t lr = in_pcb_lrid(inp);
  bool given = !in6_is_unspecified(addr);
  // An unspecified bind without PCBF_V6_ONLY covers IPv4 as well, so the IPv4 holders of the port
  // must be searched too.
  bool dual = !(inp->flags & PCBF_V6_ONLY) && !given;
  if (ntohs(lport) < kReservedPorts && suser_cred(cred, 1) != 0) return EACCES;
  if (so->so_cred != nullptr && so->so_cred->cr_uid != 0 && !mcast) {
    if (other_user_holds(inp, in6_pcblookup_local(info, addr, lport, idx, lr, 1), given)) return EADDRINUSE;
    if (dual && other_user_holds(inp, in_pcblookup_local(info, in_addr{0}, lport, idx, lr, 1), false))
      return EADDRINUSE;
  }
  // The holder must have one of the bits in reuse. When the binding socket did not ask for
  // sharing, reuse is 0 and whatever holder is found is a conflict.
  if (struct inpcb *t = in6_pcblookup_local(info, addr, lport, idx, lr, wild))
    if ((socket_options(t) & reuse) == 0) return EADDRINUSE;
  if (dual) {
    struct inpcb *t = in_pcblookup_local(info, in_addr{0}, lport, idx, lr, wild);
    if (t != nullptr && (socket_options(t) & reuse) == 0) {
      // An IPv4 holder on the zero address is tolerated if it differs from this block in
      // PCBV_IPV6_PROTO; one bound to a specific IPv4 address, or of the same kind, is a conflict.
      bool same_family = (t->version & PCBV_IPV6_PROTO) == (inp->version & PCBV_IPV6_PROTO);
      if (t->local_addr.ipa_v4.s_addr != 0 || same_family) return EADDRINUSE;
    }
  }
  return 0;
}

// Takes the port in network order and expects the local address to be in the block already. If
// hashing fails, both are cleared again, so the block looks unbound and in6_pcbbind accepts it for
// another try.
int store_and_hash(struct inpcb *inp, uint16_t lport) {
  inp->local_port = lport;
  if (in_pcbinshash(inp) == 0) return 0;
  __builtin_memset(in6p_laddr(inp), 0, IN6ADDR_LEN);
  inp->local_port = 0;
  return EAGAIN;
}

// Both ends are inclusive and in host order. A first above last means the range is searched
// downwards.
struct port_range {
  int first, last;
  uint16_t *cursor;
};

}  // namespace

// Binds once: a block with either a port or an address already set gets EINVAL. A null nam means
// the unspecified address and an automatic port, which is how in6_pcbconnect uses it. All checks
// run before the address is stored, so a refused address or port leaves the block as it was.
int in6_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred) {
  struct socket *so = inp->socket;
  if (inp->local_port != 0 || !in6_is_unspecified(in6p_laddr(inp))) return EINVAL;
  uint32_t reuse = so->so_options & SO_REUSEPORT;
  // Without either reuse option the conflict search is a wildcard one, so a holder on the
  // unspecified address also blocks a specific address. With an option set, only unconnected
  // holders of the very same address are found.
  bool wild = (so->so_options & (SO_REUSEADDR | SO_REUSEPORT)) == 0;
  uint8_t addr[IN6ADDR_LEN] = {};
  uint16_t lport = 0;
  if (nam != nullptr) {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
    if (sin6->sin6_len != kSin6Len) return EINVAL;
    if (sin6->sin6_family != AF_INET6_CODE) return EAFNOSUPPORT;
    // Clears the scope in the caller's own sockaddr, not in a copy.
    sin6->sin6_scope_id = 0;
    __builtin_memcpy(addr, sin6->sin6_addr.s6_addr, IN6ADDR_LEN);
    lport = sin6->sin6_port;
    bool mcast = in6_is_multicast(addr);
    if (mcast) {
      // For a multicast address SO_REUSEADDR counts as much as SO_REUSEPORT, so a holder with
      // either option can share the port.
      if (so->so_options & SO_REUSEADDR) reuse = SO_REUSEADDR | SO_REUSEPORT;
    } else if (!in6_is_unspecified(addr)) {
      if (int error = check_local_address(inp, addr)) return error;
    }
    if (lport != 0)
      if (int error = port_checks(inp, addr, mcast, lport, wild, reuse, cred)) return error;
  }
  // Must precede both ways out: store_and_hash files the block with the address it then holds, and
  // in6_pcbsetport ends there too.
  __builtin_memcpy(in6p_laddr(inp), addr, IN6ADDR_LEN);
  if (lport != 0) return store_and_hash(inp, lport);
  return in6_pcbsetport(addr, inp, cred);
}

// Picks a free port for laddr by probing from a random start, then stores and hashes it. The
// caller has put laddr in the block beforehand; if the range is exhausted it is cleared and
// EADDRNOTAVAIL returned. The low range needs privilege, tested before the search.
int in6_pcbsetport(const uint8_t laddr[16], struct inpcb *inp, struct ucred *cred) {
  struct socket *so = inp->socket;
  struct inpcbinfo *info = inp->registry;
  inp->flags |= PCBF_PORT_AUTO;
  port_range r;
  if (inp->flags & PCBF_PORT_HIGH) {
    r = {ipport_hifirstauto, ipport_hilastauto, &info->last_high};
  } else if (inp->flags & PCBF_PORT_LOW) {
    if (int error = suser_cred(cred, 1)) return error;
    r = {ipport_lowfirstauto, ipport_lowlastauto, &info->last_low};
  } else {
    r = {ipport_firstauto, ipport_lastauto, &info->last_port};
  }
  int wild = (so->so_options & (SO_REUSEADDR | SO_REUSEPORT)) == 0;
  uint16_t idx = in_pcb_lookup_index(inp);
  uint8_t lr = in_pcb_lrid(inp);
  // Each probe also moves the registry's cursor for the range, so after a success it holds the
  // port chosen. The lookup wants network order, hence the htons.
  auto taken = [&](int port) {
    *r.cursor = static_cast<uint16_t>(port);
    return in6_pcblookup_local(info, laddr, htons(static_cast<uint16_t>(port)), idx, lr, wild) != nullptr;
  };
  int found = -1;
  if (r.first < r.last) {
    // The start lies in first to last - 1. With a range of 10 to 13 and a start of 11, the order
    // is 12, 13, 11, then 11, 12, 13 again and 10 at the end, so every port is tried before giving
    // up.
    int s = r.first + static_cast<int>(arc4random() % static_cast<uint32_t>(r.last - r.first));
    for (int p = s + 1; found < 0 && p <= r.last; p++)
      if (!taken(p)) found = p;
    if (found < 0 && !taken(s)) found = s;
    for (int p = r.first + 1; found < 0 && p <= r.last; p++)
      if (!taken(p)) found = p;
    if (found < 0 && !taken(r.first)) found = r.first;
  } else if (r.first > r.last) {
    // Mirror image for a descending range: the start lies in last + 1 to first. From 13 down to 10
    // with a start of 11, the order is 10, 11, 12, 13 and 11 once more.
    int s = r.first - static_cast<int>(arc4random() % static_cast<uint32_t>(r.first - r.last));
    for (int p = s - 1; found < 0 && p >= r.last; p--)
      if (!taken(p)) found = p;
    if (found < 0 && !taken(s)) found = s;
    if (s != r.first) {
      for (int p = s + 1; found < 0 && p <= r.first; p++)
        if (!taken(p)) found = p;
      if (found < 0 && !taken(s)) found = s;
    }
  }
  if (found < 0) {
    __builtin_memset(in6p_laddr(inp), 0, IN6ADDR_LEN);
    return EADDRNOTAVAIL;
  }
  return store_and_hash(inp, htons(static_cast<uint16_t>(found)));
}

// Validates the destination, settles the cached route and chooses a source address. src is written
// only on success; the block's addresses and ports are not touched, though its route may be
// replaced.
int in6_pcbladdr(struct inpcb *inp, struct sockaddr *nam, uint8_t src[16]) {
  const struct sockaddr_in6 *sin6 = as_sin6(nam);
  if (sin6->sin6_len != kSin6Len) return EINVAL;
  if (sin6->sin6_family != AF_INET6_CODE) return EAFNOSUPPORT;
  if (sin6->sin6_port == 0) return EADDRNOTAVAIL;
  struct socket *so = inp->socket;
  const uint8_t *dst = sin6->sin6_addr.s6_addr;
  // The cached route is kept only if it is a full 128-bit host route to this very destination and
  // SO_DONTROUTE is off; otherwise it is released so that an old destination's route is not
  // reused.
  if (inp->route != nullptr && (inp->route->rt_plen != 8 * IN6ADDR_LEN ||
                                !same(reinterpret_cast<const uint8_t *>(inp->route->rt_prefix), dst) ||
                                (so->so_options & SO_DONTROUTE)))
    in_rtfree(inp, 0);
  // TCP needs a route before the source is picked, so a missing one fails the connect with
  // EHOSTUNREACH. Other protocols go straight to in6_selectsrc.
  if (inp->route == nullptr && so->so_proto != nullptr && so->so_proto->pr_protocol == kProtoTcp) {
    struct rtb *rtb = in_rtb_lookup(AF_INET6_CODE, inp, inp->bound_ifl, IN_RTB_NO_ID, tcp_pcb_arrival_ifl(inp));
    inp->route = in_rtlookup(inp, dst, rtb, nullptr);
    if (inp->route == nullptr) return EHOSTUNREACH;
  }
  int error = 0;
  const uint8_t *a = in6_selectsrc(sin6, inp, nullptr, &error, inp->table_index);
  if (a == nullptr) return error != 0 ? error : EADDRNOTAVAIL;
  __builtin_memcpy(src, a, IN6ADDR_LEN);
  return 0;
}

// Fills in the foreign side, and the local side where still unbound, then rehashes. The duplicate
// test comes before any address or port changes, so EADDRINUSE leaves those as they were.
int in6_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred) {
  uint8_t src[IN6ADDR_LEN];
  if (int error = in6_pcbladdr(inp, nam, src)) return error;
  const struct sockaddr_in6 *sin6 = as_sin6(nam);
  const bool bound = !in6_is_unspecified(in6p_laddr(inp));
  // An address bound earlier wins over the selected source, both in the duplicate test and in the
  // block.
  const uint8_t *laddr = bound ? in6p_laddr(inp) : src;
  if (in6_pcblookup_hash(inp->registry, sin6->sin6_addr.s6_addr, sin6->sin6_port, laddr, inp->local_port,
                         in_pcb_lookup_index(inp), 0) != nullptr)
    return EADDRINUSE;
  if (!bound) {
    // The automatic bind runs while the local address is still unspecified, as in6_pcbbind refuses
    // a block that has one. The chosen source is stored only afterwards.
    if (inp->local_port == 0)
      if (int error = in6_pcbbind(inp, nullptr, cred)) return error;
    __builtin_memcpy(in6p_laddr(inp), src, IN6ADDR_LEN);
  }
  __builtin_memcpy(in6p_faddr(inp), sin6->sin6_addr.s6_addr, IN6ADDR_LEN);
  inp->foreign_port = sin6->sin6_port;
  // Clears just the old label and keeps the other bits of the flow word. The block holds it in
  // network order, so the masking is done on the host-order value.
  uint32_t flow = ntohl(inp->flow) & ~IN6P_FLOWLABEL_MASK;
  if (inp->flags & PCBF_AUTO_FLOWLABEL) flow |= ip6_randomflowlabel() & IN6P_FLOWLABEL_MASK;
  inp->flow = htonl(flow);
  // The connection hash depends on the foreign address and both ports, so this has to follow the
  // stores above; in6_pcblookup_hash would otherwise search the wrong chain for the block.
  in_pcbrehash(inp);
  return 0;
}

// Returns the block to the unconnected state but keeps its local address and port. If the socket
// has no descriptor left (SS_NOFDREF), the block is detached and freed here, so the caller must
// not use inp afterwards unless it knows that was not the case.
void in6_pcbdisconnect(struct inpcb *inp) {
  in_rtfree(inp, 0);
  __builtin_memset(in6p_faddr(inp), 0, IN6ADDR_LEN);
  inp->foreign_port = 0;
  inp->flow &= ~htonl(IN6P_FLOWLABEL_MASK);
  in_pcbrehash(inp);
  if (inp->socket != nullptr && (inp->socket->so_state & SS_NOFDREF)) in6_pcbdetach(inp);
}

// Ends the life of the block: inp is invalid on return. It may be called with or without the
// registry lock, and leaves that lock as it found it, but drops it in between, so other threads
// can change the registry meanwhile.
void in6_pcbdetach(struct inpcb *inp) {
  struct inpcbinfo *info = inp->registry;
  in_pcb_unlink_socket(inp);
  // The attachments are freed without the registry lock.
  const bool held = mtx_owned(&info->mtx) != 0;
  if (held) mtx_unlock(&info->mtx);
  struct in6_pcb_part *p = in6p(inp);
  ip6_freepcbopts(p->outputopts.p);
  p->outputopts.p = nullptr;
  ip6_freemoptions(inp->in6_mships);
  inp->in6_mships = nullptr;
  in_rtfree(inp, 0);
  if (inp->ip_options != nullptr) m_freem(inp->ip_options);
  inp->ip_options = nullptr;
  // With no version bits left, is_v6 is false for this block.
  inp->version = 0;
  mtx_destroy(&inp->mtx);
  if (held) mtx_lock(&info->mtx);
  uma_zfree(info->zone, inp);
}

// The caller owns the returned buffer, allocated as M_SONAME. The allocation may sleep, so do not
// call this with a mutex held. The port is copied as given, in network order; flow and scope stay
// 0 through M_ZERO.
struct sockaddr *in6_sockaddr(uint16_t port, const uint8_t addr[16]) {
  auto *sin6 = static_cast<struct sockaddr_in6 *>(malloc(kSin6Len, M_SONAME, M_WAITOK | M_ZERO));
  sin6->sin6_len = kSin6Len;
  sin6->sin6_family = AF_INET6_CODE;
  sin6->sin6_port = port;
  __builtin_memcpy(sin6->sin6_addr.s6_addr, addr, IN6ADDR_LEN);
  return reinterpret_cast<struct sockaddr *>(sin6);
}

struct sockaddr *in6_v4mapsin6_sockaddr(uint16_t port, const struct in_addr *addr) {
  uint8_t a[IN6ADDR_LEN] = {};
  // Builds the IPv4-mapped form: ten zero bytes, two of 0xff, then the address. IPv4 bytes 10, 0,
  // 0, 1 land at offsets 12 to 15.
  a[10] = a[11] = 0xff;
  __builtin_memcpy(a + 12, addr, 4);
  return in6_sockaddr(port, a);
}

namespace {

int socket_address6(struct socket *so, struct sockaddr **nam, bool peer) {
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  if (inp == nullptr) return EINVAL;
  uint8_t a[IN6ADDR_LEN];
  uint16_t port;
  {
    // Address and port are copied under one hold of the lock so that they belong together. The
    // scope ends before in6_sockaddr, whose allocation may sleep.
    mtx_guard g(&inp->mtx);
    __builtin_memcpy(a, peer ? in6p_faddr(inp) : in6p_laddr(inp), IN6ADDR_LEN);
    port = peer ? inp->foreign_port : inp->local_port;
  }
  *nam = in6_sockaddr(port, a);
  return 0;
}

// True only for a block with IPv4 and without IPv6. A socket without a block gives false, which
// sends the callers to the IPv6 path and its EINVAL.
bool v4_only(const struct socket *so) {
  const auto *inp = static_cast<const struct inpcb *>(so->so_pcb);
  return inp != nullptr && (inp->version & (PCBV_IPV4 | PCBV_IPV6)) == PCBV_IPV4;
}

}  // namespace

int in6_setsockaddr(struct socket *so, struct sockaddr **nam) { return socket_address6(so, nam, false); }
int in6_setpeeraddr(struct socket *so, struct sockaddr **nam) { return socket_address6(so, nam, true); }

// An IPv4-only block gets its address from the IPv4 code, and the result is then converted in
// place to the mapped form; on error nam is not converted. The registry passed is tcbinfo, so this
// belongs to TCP sockets.
int in6_mapped_sockaddr(struct socket *so, struct sockaddr **nam) {
  if (!v4_only(so)) return in6_setsockaddr(so, nam);
  int error = in_setsockaddr(so, nam, &tcbinfo);
  if (error == 0) in6_sin_2_v4mapsin6_in_sock(nam);
  return error;
}

int in6_mapped_peeraddr(struct socket *so, struct sockaddr **nam) {
  if (!v4_only(so)) return in6_setpeeraddr(so, nam);
  int error = in_setpeeraddr(so, nam, &tcbinfo);
  if (error == 0) in6_sin_2_v4mapsin6_in_sock(nam);
  return error;
}

// Fills sin6 with the source of the IPv6 packet in m and returns the scope. The source is at
// offset 8 of the header, so the first 24 bytes must be contiguous in the first mbuf.
uint32_t init_sin6(struct sockaddr_in6 *sin6, struct mbuf *m) {
  __builtin_memset(sin6, 0, sizeof *sin6);
  sin6->sin6_len = kSin6Len;
  sin6->sin6_family = AF_INET6_CODE;
  const uint8_t *src = mtod(m, const uint8_t *) + 8;
  __builtin_memcpy(sin6->sin6_addr.s6_addr, src, IN6ADDR_LEN);
  // Link-scope addresses are ambiguous without an interface, so for them the receiving interface
  // becomes the scope; others get 0.
  const bool link_scope = in6_is_linklocal(src) || (src[0] == 0xff && src[1] == 0x02);
  sin6->sin6_scope_id = link_scope ? static_cast<uint32_t>(m->m_pkthdr.rcvif) : 0;
  return sin6->sin6_scope_id;
}

// Walks all blocks of the registry and calls notify on the IPv6 ones the error concerns. Ports are
// in network order; a zero port or an unspecified source matches anything. Unknown commands,
// redirects and an unspecified destination are dropped before a lock is taken.
void in6_pcbnotify(struct inpcbinfo *info, const struct sockaddr *dst, u_int fport_arg, const struct sockaddr *src,
                   u_int lport_arg, int cmd, void *arg, in_pcbnotify_fn notify) {
  if (cmd < 0 || cmd > kCmdMax || dst == nullptr || dst->sa_family != AF_INET6_CODE) return;
  const struct sockaddr_in6 *sa6 = as_sin6(dst);
  if (in6_is_unspecified(sa6->sin6_addr.s6_addr)) return;
  struct sockaddr_in6 sa6_src = src != nullptr ? *as_sin6(src) : sa6_any;
  const uint32_t flowinfo = ntohl(sa6_src.sin6_flowinfo) & IN6P_FLOWLABEL_MASK;
  if (cmd >= kCmdRedirectFirst && cmd <= kCmdRedirectLast) return;
  auto fport = static_cast<uint16_t>(fport_arg), lport = static_cast<uint16_t>(lport_arg);
  // A dead host concerns every connection to it, so ports and source are wiped and the match rests
  // on the destination.
  if (cmd == kCmdHostDead) {
    fport = lport = 0;
    __builtin_memset(&sa6_src.sin6_addr, 0, IN6ADDR_LEN);
  }
  const int error = inet6ctlerrmap[cmd];
  const uint8_t *d = sa6->sin6_addr.s6_addr, *s = sa6_src.sin6_addr.s6_addr;
  mtx_guard g(&info->mtx);
  // The safe walk is needed because notify may free the block it is given. The registry lock is
  // taken before each block's lock; keep that order.
  inpcb_list::of(*info->list_head).foreach_safe([&](struct inpcb *inp) {
    mtx_lock(&inp->mtx);
    if (!is_v6(inp)) {
      mtx_unlock(&inp->mtx);
      return;
    }
    // Done apart from the match below: a block that asked for path MTU news gets it even when
    // unconnected or when the ports differ.
    if (cmd == kCmdMsgSize && (inp->flags & PCBF_RECV_PMTU) &&
        (in6_is_unspecified(in6p_faddr(inp)) || same(in6p_faddr(inp), d)))
      ip6_notify_pmtu(inp, sa6, static_cast<const uint32_t *>(arg));
    // With no ports to go by, a non-zero flow label together with the local address identifies the
    // sender, whatever its foreign address.
    const bool by_flow = lport == 0 && fport == 0 && flowinfo != 0 &&
                         flowinfo == (ntohl(inp->flow) & IN6P_FLOWLABEL_MASK) && inp->socket != nullptr &&
                         same(in6p_laddr(inp), s);
    const bool by_addr = same(in6p_faddr(inp), d) && inp->socket != nullptr &&
                         (lport == 0 || inp->local_port == lport) &&
                         (in6_is_unspecified(s) || same(in6p_laddr(inp), s)) &&
                         (fport == 0 || inp->foreign_port == fport);
    if ((by_flow || by_addr) && notify != nullptr) {
      // notify is entered with the block locked. A non-null result is still locked and is unlocked
      // here; on null the block may be gone and must not be touched.
      if (struct inpcb *kept = notify(inp, error)) mtx_unlock(&kept->mtx);
      return;
    }
    mtx_unlock(&inp->mtx);
  });
}

// Finds a holder of a local port, given in network order, within the route table and lr. Without
// wild it accepts only unconnected blocks with exactly this address; with wild it returns the
// closest match on the port. Takes no lock of its own.
struct inpcb *in6_pcblookup_local(struct inpcbinfo *info, const uint8_t laddr[16], u_int lport_arg, uint16_t index,
                                  uint8_t lr, int wild) {
  auto lport = static_cast<uint16_t>(lport_arg);
  const bool given = !in6_is_unspecified(laddr);
  if (!wild) {
    static const uint8_t any[IN6ADDR_LEN] = {};
    for (struct inpcb *inp = conn_chain(info, any, 0, lport).lh_first; inp != nullptr; inp = inp->hash_link.le_next)
      if (is_v6(inp) && in6_is_unspecified(in6p_faddr(inp)) && same(in6p_laddr(inp), laddr) &&
          inp->local_port == lport && match_inp_rtbl_index(AF_INET6_CODE, inp, index, PCB_MATCH_LR, lr))
        return inp;
    return nullptr;
  }
  struct pcb_port_head *h = in_pcb_port_head(info, lport);
  if (h == nullptr) return nullptr;
  struct inpcb *best = nullptr;
  int best_score = kWildScoreLimit;
  for (struct inpcb *inp = h->pcbs.lh_first; inp != nullptr; inp = inp->port_link.le_next) {
    if (!is_v6(inp)) continue;
    // Lower is better. For a given address, an unconnected block bound to it scores 0 and ends the
    // search, an unconnected one on the unspecified address scores 1, and a connected one there 2.
    // On a tie the earlier block stays.
    int score = in6_is_unspecified(in6p_faddr(inp)) ? 0 : 1;
    const bool has = !in6_is_unspecified(in6p_laddr(inp));
    if (has && given && !same(in6p_laddr(inp), laddr)) continue;
    if (has != given) score++;
    if (score < best_score && match_inp_rtbl_index(AF_INET6_CODE, inp, index, PCB_MATCH_LR, lr)) {
      best = inp;
      best_score = score;
      if (score == 0) break;
    }
  }
  return best;
}

// Looks for the exact connection first. Only with wild does it fall back to unconnected blocks on
// the port, where one bound to laddr wins over one on the unspecified address.
struct inpcb *in6_pcblookup_hash(struct inpcbinfo *info, const uint8_t faddr[16], u_int fport_arg,
                                 const uint8_t laddr[16], u_int lport_arg, uint16_t index, int wild) {
  auto fport = static_cast<uint16_t>(fport_arg), lport = static_cast<uint16_t>(lport_arg);
  for (struct inpcb *inp = conn_chain(info, faddr, fport, lport).lh_first; inp != nullptr;
       inp = inp->hash_link.le_next)
    if (is_v6(inp) && same(in6p_faddr(inp), faddr) && same(in6p_laddr(inp), laddr) && inp->foreign_port == fport &&
        inp->local_port == lport && match_inp_rtbl_index(AF_INET6_CODE, inp, index, PCB_MATCH_TABLE, 0))
      return inp;
  if (!wild) return nullptr;
  static const uint8_t any[IN6ADDR_LEN] = {};
  struct inpcb *wildcard = nullptr;
  for (struct inpcb *inp = conn_chain(info, any, 0, lport).lh_first; inp != nullptr; inp = inp->hash_link.le_next) {
    if (!is_v6(inp) || !in6_is_unspecified(in6p_faddr(inp)) || inp->local_port != lport ||
        !match_inp_rtbl_index(AF_INET6_CODE, inp, index, PCB_MATCH_TABLE, 0))
      continue;
    // A specific address returns at once, while an unspecified one is only remembered, since a
    // better block may follow in the chain.
    if (same(in6p_laddr(inp), laddr)) return inp;
    if (in6_is_unspecified(in6p_laddr(inp))) wildcard = inp;
  }
  return wildcard;
}

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, v6only, CTLFLAG_RW, &ip6_v6only, 0, "New sockets carry IPv6 only");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, auto_flowlabel, CTLFLAG_RW, &ip6_auto_flowlabel, 0,
           "Connected sockets take a random flow label");
