#pragma once
// interim: IPv6 sockets are not built; the IPv4 transports call these of
// the IPv6 layer for PCBs that carry IPv6, and none exist yet.

#include "sys/cdefs.h"

struct inpcb;
struct mbuf;
struct socket;
struct sockopt;

__BEGIN_DECLS
// The IPv6 receive records of a datagram, in one new buffer (none when
// nothing is asked).
void ip6_savecontrol(struct inpcb *inp, struct mbuf *m, struct mbuf **mp);
int ip6_ctloutput(struct socket *so, struct sockopt *sopt);
__END_DECLS
