#pragma once
// IPv4 over GRE tunnel units: the family's procedures and MTU, output
// behind the tunnel header with GRE recursion control, the input of
// decapsulated packets, broadcast and receive next hops, and the
// forwarding engine's encapsulation and decapsulation rewrites.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;
struct iffconfig_req;
struct iff_filter;

// Unit and next-hop bits the rewrites read.
#define INGRE_IFL_CARD_GRE 0x40000       // the card builds the GRE header
#define INGRE_IFL_DECAPS_REWRITE 0x10000000
#define INGRE_NH_DECAPS 0x8              // next-hop state: decapsulation rewrite
#define INGRE_NH_CARD_COOKIE 0x10        // next-hop state: card cookie follows
#define INGRE_DEV_TYPE_KEYED 12

__BEGIN_DECLS
extern const struct iff_procs ingre_iffprocs;

[[nodiscard]] int ingre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                  struct iff_filter *filter);
bool ingre_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu);
int ingre_output(rnh_t *nh, struct mbuf *m, int flags);
int ingre_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
void ingre_input(iff_t *iff, struct mbuf *m);
rnh_t *ingre_nhalloc(int type, iff_t *iff, const void *addr, uint32_t index);
int ingre_get_decaps_rewrite(rnh_t *nh, int op, void **out);
int ingre_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                    uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out);
int ingre_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                     uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
void ingre_nhfree(rnh_t *nh);
int ingre_getrewrite(rnh_t *nh, int op, void **out);
int ingre_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
__END_DECLS
