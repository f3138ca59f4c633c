#pragma once
// IPv6 on loopback units (addresses, and discard routes for their
// destination prefixes) and on PIM register decapsulation units (the data
// of a Register message back into IPv6 input).

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
int in6_loop_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                        void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                        ifa_t **out);
// A Register packet (outer IPv6 header, 8-byte Register header, inner
// packet) reaching a decapsulation unit's next hop: the inner packet goes
// to IPv6 input on the unit. 0, ENOPROTOOPT, ENOBUFS or EHOSTUNREACH;
// consumed.
int pimd_nhinput_v6(rnh_t *nh, struct mbuf *m);
__END_DECLS
