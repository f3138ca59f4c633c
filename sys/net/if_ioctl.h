#pragma once
// Interface ioctls (group 'i') that arrive on a socket, reference-counted
// promiscuous mode, and the small output helpers of devices and next hops.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifqueue;
struct mbuf;
struct rnh;
struct socket;
struct thread;

__BEGIN_DECLS
[[nodiscard]] int ifioctl(struct socket *so, u_long cmd, void *data, struct thread *td);
// Frees every packet of the queue, counting each as a drop.
void ifqflush(struct ifqueue *ifq);
// The output routine of next hops that must drop: frees the packet and
// answers EHOSTUNREACH.
int ifoutput_discard(struct rnh *rnh, struct mbuf *m, int flags);
__END_DECLS
