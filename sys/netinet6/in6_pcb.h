#pragma once
// The IPv6 operations on the shared protocol control blocks: binds with
// their reuse rules and the automatic port search, connects, notices of
// ICMPv6 errors, the two lookups, the source-address and hop-limit choices
// and the socket-address helpers. Every lookup matches the block's route
// table, so a port can be bound once per table.

#include <cstddef>

#include "netinet/in_pcb.h"
#include "netinet6/in6.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ip6_pktopts;
struct ucred;
struct rtb;

// The IPv6 fields of a block, laid out in its in6_part bytes. Pointers sit
// in eight-byte slots so that the layout, and the inherited block at
// PCB_IN6_INHERIT_OFF, are the same on every machine; the block holds them
// at an eight-byte boundary.
struct __attribute__((packed, aligned(4))) in6_pcb_part {
  union {
    struct ip6_pktopts *p;  // sticky packet options, or none
    uint64_t pad;
  } outputopts;
  union {
    uint8_t *p;  // raw ICMPv6 sockets: 256 bits, one per type (set: pass)
    uint64_t pad;
  } icmp6filt;
  // Inherited by an accepted connection:
  int32_t cksum;      // raw checksum offset, -1 none
  int16_t hlim;       // unicast hop limit, -1 the default
  int16_t mcast_hlim;  // multicast hop limit while mcast_hlim_set
  uint8_t mcast_hlim_set;
  uint8_t inherit_spare[7];
  uint8_t spare[12];
};
static_assert(sizeof(struct in6_pcb_part) == PCB_IN6_PART_LEN);
static_assert(offsetof(struct in6_pcb_part, cksum) == PCB_IN6_INHERIT_OFF);
static_assert(offsetof(struct in6_pcb_part, spare) == PCB_IN6_INHERIT_OFF + PCB_IN6_INHERIT_LEN);
static_assert(offsetof(struct inpcb, in6_part) % alignof(void *) == 0);

inline struct in6_pcb_part *in6p(struct inpcb *inp) { return reinterpret_cast<struct in6_pcb_part *>(inp->in6_part); }
inline const struct in6_pcb_part *in6p(const struct inpcb *inp) {
  return reinterpret_cast<const struct in6_pcb_part *>(inp->in6_part);
}
inline uint8_t *in6p_laddr(struct inpcb *inp) { return reinterpret_cast<uint8_t *>(&inp->local_addr); }
inline uint8_t *in6p_faddr(struct inpcb *inp) { return reinterpret_cast<uint8_t *>(&inp->foreign_addr); }
inline const uint8_t *in6p_laddr(const struct inpcb *inp) {
  return reinterpret_cast<const uint8_t *>(&inp->local_addr);
}
inline const uint8_t *in6p_faddr(const struct inpcb *inp) {
  return reinterpret_cast<const uint8_t *>(&inp->foreign_addr);
}

#define IN6P_FLOWLABEL_MASK 0x000fffffu  // of the flow word in host order
#define PCBF_RECV_PMTU 0x4000000          // wants path-MTU notices while unconnected
#define PCBF_RECV_HOPOPTS 0x80000         // counted in ip6_recv_hopopts
#define PCB_CONN_V6 0x1                    // of conn_flags: the connection was opened over IPv6

__BEGIN_DECLS
// Settings a new block of the IPv6 domain takes: IPv6 only, and a random
// flow label on connect.
extern int ip6_v6only, ip6_auto_flowlabel;
extern int ip6_defhlim;
extern const struct sockaddr_in6 sa6_any;
extern const uint8_t inet6ctlerrmap[22];

[[nodiscard]] int in6_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
[[nodiscard]] int in6_pcbsetport(const uint8_t laddr[16], struct inpcb *inp, struct ucred *cred);
[[nodiscard]] int in6_pcbladdr(struct inpcb *inp, struct sockaddr *nam, uint8_t src[16]);
[[nodiscard]] int in6_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
void in6_pcbdisconnect(struct inpcb *inp);
// Entered with the registry lock held; returns with it held.
void in6_pcbdetach(struct inpcb *inp);

struct sockaddr *in6_sockaddr(uint16_t port, const uint8_t addr[16]);
struct sockaddr *in6_v4mapsin6_sockaddr(uint16_t port, const struct in_addr *addr);
[[nodiscard]] int in6_setsockaddr(struct socket *so, struct sockaddr **nam);
[[nodiscard]] int in6_setpeeraddr(struct socket *so, struct sockaddr **nam);
[[nodiscard]] int in6_mapped_sockaddr(struct socket *so, struct sockaddr **nam);
[[nodiscard]] int in6_mapped_peeraddr(struct socket *so, struct sockaddr **nam);
// The sender of a packet as a socket address; a link-scope sender carries
// the receiving unit as its scope, which is returned.
uint32_t init_sin6(struct sockaddr_in6 *sin6, struct mbuf *m);

void in6_pcbnotify(struct inpcbinfo *info, const struct sockaddr *dst, u_int fport, const struct sockaddr *src,
                   u_int lport, int cmd, void *arg, in_pcbnotify_fn notify);
struct inpcb *in6_pcblookup_local(struct inpcbinfo *info, const uint8_t laddr[16], u_int lport, uint16_t index,
                                  uint8_t lr, int wild);
struct inpcb *in6_pcblookup_hash(struct inpcbinfo *info, const uint8_t faddr[16], u_int fport,
                                 const uint8_t laddr[16], u_int lport, uint16_t index, int wild);

// The source address for a destination: the bound one, the options'
// packet-info address or unit, the unit of a link-scope destination, or
// the address of the route's forwarding next hop. None with *errorp set.
const uint8_t *in6_selectsrc(const struct sockaddr_in6 *dst, struct inpcb *inp, struct ip6_pktopts *opts,
                             int *errorp, uint16_t table_index);
int in6_selecthlim(const struct inpcb *inp, uint32_t ifl_index);

// The sticky options of a block go with it.
void ip6_freepcbopts(struct ip6_pktopts *opts);
__END_DECLS
