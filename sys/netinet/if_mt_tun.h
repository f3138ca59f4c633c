#pragma once
// Multicast tunnels: GRE towards a multicast group, carrying IPv4 only.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct mbuf;
struct rnh;
struct gre_lladdr;

#define MT_IFF_ANYDST 0x10  // family flag: unicast inner destinations are taken in too

__BEGIN_DECLS
// A unit's record: GRE towards a group (or zero), both tables the logical
// router's default IPv4 table, no R, K or s, DF on an engine PIC.
[[nodiscard]] int mt_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct gre_lladdr *out);
// A received GRE packet (outer IPv4 header first) on a unit: R, K and s
// are header errors, only IPv4 payloads go on. Consumed; 0 or the errno.
int mt_l2input(ifl_t *ifl, struct mbuf *m);
int mt_nhinput(struct rnh *nh, struct mbuf *m);
// The IPv4 payload to the family: unicast destinations only with flag
// MT_IFF_ANYDST (else a header error of the device, EHOSTUNREACH).
int inmt_input(iff_t *iff, struct mbuf *m);
__END_DECLS
