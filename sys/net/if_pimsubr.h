#pragma once
// What the PIM register encapsulation and decapsulation units share.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;

#define PIM_REGISTER_HDRLEN 8
#define PIM_IFF_MCASTONLY 0x10  // family flag: only multicast data is taken in

struct pim_input_stats {
  uint32_t pis_packets;
  uint32_t pis_noproto;  // no IPv4 family, or nothing behind the headers
  uint32_t pis_unicast;  // unicast data on a multicast-only family
  uint32_t pis_lost;     // no buffer to make the headers contiguous
};

__BEGIN_DECLS
extern struct pim_input_stats pim_input_stats;
// A received Register packet (outer IPv4 header first) on a unit:
// reassembled, then its data to the unit's IPv4 family. 0 (also while a
// fragment is held), ENOPROTOOPT, EHOSTUNREACH or ENOBUFS; consumed.
int pim_register_input(ifl_t *ifl, struct mbuf *m);
// The same for the unit of a decapsulation next hop (ENOPROTOOPT without).
int pim_register_nhinput(rnh_t *nh, struct mbuf *m);
// The unit a decapsulation next hop belongs to.
ifl_t *if_tunnel_nh_owner(const rnh_t *nh);
__END_DECLS
