#pragma once
// interim: IPv6 sockets are not built; the IPv4 transports call this of
// the IPv6 layer for PCBs that carry IPv6, and none exist yet.

#include "sys/cdefs.h"

struct inpcb;
struct mbuf;
struct socket;
struct sockopt;

__BEGIN_DECLS
int ip6_ctloutput(struct socket *so, struct sockopt *sopt);
__END_DECLS
