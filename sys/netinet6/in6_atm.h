#pragma once
// IPv6 over ATM units: the header of every routed encapsulation behind the
// unit's VC header, the family MTU, the ATM next hop that carries one
// circuit's header (the family's own on a point-to-point unit and those of
// the static neighbours of a multipoint unit), the outputs, the rewrites
// and the addresses.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;
struct rtentry;
struct iffconfig_req;

#define IN6_ATM_RW_MAX 40    // header bytes; the length byte follows
#define IN6_ATM_SDL_MAX 176  // a neighbour's link socket address as stored (12 + 156 + 8)
#define IN6_ATM_SEL_LEN 8

struct in6_atm_iff {
  iff_t a6i_iff;
  uint8_t a6i_rw[IN6_ATM_RW_MAX + 1];  // the unit's header and its length
  uint8_t a6i_cookie[4];               // the unit's VC cookie
};

struct in6_atmnh {
  rnh_t a6nh_rnh;
  struct sockaddr_in6 a6nh_dst;
  uint8_t a6nh_sdl[IN6_ATM_SDL_MAX];  // a static neighbour's link socket address, zero-filled
  struct in6_atmnh *a6nh_next;        // in6_atmnh_list
  uint8_t a6nh_rw[IN6_ATM_RW_MAX + 1];
  uint8_t a6nh_cookie[4];
};

__BEGIN_DECLS
extern const struct iff_procs in6_atm_procs;
extern struct in6_atmnh *in6_atmnh_list;
extern int in6_atminit_done;

[[nodiscard]] int in6_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
void in6_atm_setrewrite(ifl_t *ifl, uint8_t *place);
int in6_atm_getrewrite_len(ifl_t *ifl);
int in6_atm_output(rnh_t *nh, struct mbuf *m, int flags);
int in6_atm_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in6_atm_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                      uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                      rnh_t **out);
int in6_atm_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                      uint8_t nh_type, uint8_t nh_flags, const void *lladdr, struct rtentry **out);
int in6_atm_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                       void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                       ifa_t **out);
void in6_atm_nhfree(rnh_t *nh);
int in6_atm_getrewrite(rnh_t *nh, int op, void **out);
int in6_atm_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
[[nodiscard]] int in6_atm_nhchange(rnh_t *nh, int type);
void in6_atm_rtdelete(ifl_t *ifl, struct rtentry *rt);
void in6_atm_rtchange(ifa_t *ifa, struct rtentry *rt);
void in6_atm_ifinit(void);
__END_DECLS
