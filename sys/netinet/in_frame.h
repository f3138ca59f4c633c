#pragma once
// IPv4 over frame-relay units: the family and its Q.922 rewrite, the
// shared next hop of point-to-point units, the DLCI-bound neighbour routes
// of multipoint units, the address requests, output behind the rewrite,
// the rewrite queries of the forwarding engines, and the member-link
// families of multilink frame-relay bundles.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;
struct rtentry;
struct iffconfig_req;
struct iff_filter;

#define INFRAME_RW_LEN 16
#define INFRAME_RW_HDRLEN 14  // rewrite byte: header length
#define INFRAME_RW_VALID 15   // rewrite byte: 1 when valid
#define INFRAME_ENCAP_PPP 12  // PPP over frame relay
#define INFRAME_ENCAP_ETHERTYPE 70
#define INFRAME_REPL_LEN 76
#define INFRAME_IFL_NOBCAST 0x40  // unit flag: no broadcast or multicast
#define INFRAME_TLV_TYPE 108      // type byte of a member link's address record

// A frame-relay next hop: its own socket address (none on the family's
// shared next hop), its rewrite and the DLCI it names, on the list of all.
struct inframe_nh {
  rnh_t fn_nh;
  struct sockaddr_in *fn_sin;
  uint8_t fn_sinbuf[16];
  uint8_t fn_rw[INFRAME_RW_LEN];
  uint32_t fn_dlci;
  struct inframe_nh *fn_next, *fn_prev;
  bool fn_listed;
};

// The family: its rewrite and how many next hops have a 6-byte one.
struct inframe_iff {
  iff_t fi_iff;
  uint8_t fi_rw[INFRAME_RW_LEN];
  uint32_t fi_dlci;
  uint32_t fi_six;
};

__BEGIN_DECLS
extern const struct iff_procs in_frame_procs;
extern const struct iff_procs in_lt_fr_procs;
extern const struct iff_procs ml_fr_procs;

// Q.922 address words: the length their EA bits give, and equality with
// the C/R, FECN, BECN and DE bits cleared.
int inframe_dlci_len(uint32_t dlci);
bool inframe_dlci_same(uint32_t a, uint32_t b);

[[nodiscard]] int in_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                  struct iff_filter *filter);
int in_fr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
int inframe_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                      uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                      rnh_t **out);
int inframe_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                      uint8_t nh_type, uint8_t nh_flags, const void *lladdr, struct rtentry **out);
int inframe_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                       uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
int inframe_output(rnh_t *nh, struct mbuf *m, int flags);
int inframe_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
void inframe_nhfree(rnh_t *nh);
int inframe_getrewrite(rnh_t *nh, int op, void **out);
rnh_t *inframe_nhalloc(int type, iff_t *iff, const void *addr, uint32_t index);
// Writes the rewrite of the DLCI for the unit; its length.
int inframe_setrewrite(ifl_t *ifl, uint8_t *rw, uint32_t dlci);
void inframe_rtdelete(ifl_t *ifl, struct rtentry *rt);
void inframe_rtchange(ifa_t *ifa, struct rtentry *rt);
void inframe_ifinit(void);
// The number of frame-relay next hops alive.
unsigned inframe_nh_count(void);

[[nodiscard]] int ml_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                  struct iff_filter *filter);
[[nodiscard]] int ml_frppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     struct iff_filter *filter);
__END_DECLS
