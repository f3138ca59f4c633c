#pragma once
// Route-table selection for IPv4 (and IPv6) sockets and packets, and the
// lookup that follows table next hops to the route that leaves the router.

#include "sys/cdefs.h"
#include "sys/types.h"

struct inpcb;
struct rtb;
struct rtentry;
struct rnh;
struct in_addr;

#define IN_RTB_NO_ID (-1)   // no table id given
#define IN_RTB_MAX_HOPS 16  // table next hops one lookup follows

__BEGIN_DECLS
// The table for a family (2 or 28): the first of the output unit's table,
// the table of the unit the PCB is bound to, the given id, the PCB's id,
// the receiving unit's table, the default table of the socket's logical
// router and that of the default logical router. Unit indexes of 0 and an
// id of IN_RTB_NO_ID are not given.
struct rtb *in_rtb_lookup(int af, const struct inpcb *inp, uint32_t out_ifl, int rtb_id,
                          uint32_t rcv_ifl);
// A unit's family of the code (1 to 61), or none.
struct iff *in_ifl_family(int af, uint32_t ifl_index);
// The table a unit's family of the code is bound to, or none.
struct rtb *in_ifl_rtb(int af, uint32_t ifl_index);
// ip_rtmatch in the table and on through the table next hops; with `flag`,
// a route that leads back into a unit of another table gives way to the
// route found in the first table.
struct rtentry *in_src_rtlookup(int type, struct in_addr dst, uint32_t arg, struct rtb *rtb,
                                int flag);

// Of the multicast-group routes: a group whose next hop leads nowhere.
int in_dud_mgroup(const struct rnh *nh);
__END_DECLS
