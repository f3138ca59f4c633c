#pragma once
// Raw IPv6 sockets: the statistics and the entry points of the raw and
// ICMPv6 rows of the IPv6 protocol switch.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct pr_usrreqs;
struct socket;
struct sockaddr_in6;
struct sockopt;

// net.inet6.ip6.rip6stats, counted by position.
struct rip6stat {
  uint64_t rip6s_ipackets;   // received
  uint64_t rip6s_isum;       // received with a checksum to verify
  uint64_t rip6s_badsum;     // of those, wrong
  uint64_t rip6s_nosock;     // no socket
  uint64_t rip6s_nosockmcast;  // of those, to a group
  uint64_t rip6s_fullsock;   // the receive buffer was full
  uint64_t rip6s_opackets;   // sent
};
static_assert(sizeof(struct rip6stat) == 56);

__BEGIN_DECLS
extern struct rip6stat rip6stat;
extern struct pr_usrreqs rip6_usrreqs;
// Input of the raw rows: every protocol without a handler of its own.
int rip6_input(struct mbuf **mp, int *offp, int proto);
[[nodiscard]] int rip6_output(struct mbuf *m, struct socket *so, struct sockaddr_in6 *dst, struct mbuf *control);
int rip6_ctloutput(struct socket *so, struct sockopt *sopt);
// The ICMPv6 socket options: the type filter (option 18, 32 bytes).
int icmp6_ctloutput(struct socket *so, struct sockopt *sopt);
__END_DECLS
