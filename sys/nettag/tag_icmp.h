#pragma once
// How an ICMP error about a labelled packet leaves: along a route or a
// label-switched path that the packet's label stack names.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtentry;
struct in_addr;

__BEGIN_DECLS
// For an error to dst (match type as in ip_rtmatch) about a packet that
// arrived on rcv_ifl with the label stack `stack`: a route with the unit it
// leaves by, or a label-switched route; each output none when not found.
void tag_icmp_route(int type, struct in_addr dst, uint32_t rcv_ifl, const uint8_t *stack, int len,
                    uint32_t *out_ifl, struct rtentry **out_rt, struct rtentry **out_lsp);
// Sends the error (its IP checksum filled) along the label-switched route;
// the packet is consumed.
int tag_icmp_send(struct mbuf *m, struct rtentry *lsp, const uint8_t *stack, int len);
__END_DECLS
