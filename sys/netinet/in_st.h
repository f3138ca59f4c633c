#pragma once
// IPv4 over st units, whose device adds all encapsulation: the family
// prepends nothing. A point-to-point unit has one shared next hop; on a
// multipoint unit each neighbour is reached through a virtual circuit of
// its own, named by a 4-byte identifier, made with its host route.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;
struct rtentry;

#define ST_REPL_TYPE 0xc5  // type byte of the circuit's replication record
#define ST_VC_ROUTED 0x2   // ifvc_flags: the circuit belongs to a route

__BEGIN_DECLS
extern const struct iff_procs in_st_procs;

[[nodiscard]] int in_st_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                  struct iff_filter *filter);
int in_st_output(rnh_t *nh, struct mbuf *m, int flags);
int in_st_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in_st_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                    uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                    rnh_t **out);
int in_st_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                    uint8_t nh_type, uint8_t nh_flags, const void *lladdr, struct rtentry **out);
int in_st_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                     uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
void in_st_nhfree(rnh_t *nh);
int in_st_getrewrite(rnh_t *nh, int op, void **out);
int in_st_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
rnh_t *in_st_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa);
void in_st_rtdelete(ifl_t *ifl, struct rtentry *rt);
// The circuit of an identifier (4 bytes, network order); EEXIST when the
// unit has one, ENOMEM when memory runs out.
[[nodiscard]] int st_ifvc_add(ifl_t *ifl, struct ifvc **out, uint32_t id);
void st_ifvc_delete(ifl_t *ifl, uint32_t id);
// The circuit identifier a next hop carries (network order).
uint32_t in_st_nh_id(const rnh_t *nh);
__END_DECLS
