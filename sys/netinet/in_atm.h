#pragma once
// IPv4 over ATM units: the link procedures of the routed encapsulations
// and of Ethernet over ATM, the ATM next hop with its circuit header, the
// virtual-circuit routes of multipoint units and the address requests.

#include "net/if_unnumbered.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "sys/cdefs.h"

#include <cstddef>

struct rtb;
struct rtentry;
struct mbuf;
struct arpnh;

// Encapsulation codes of ATM units (ifl_encap).
#define IN_ATM_ENCAP_SNAP 2      // LLC/SNAP routed
#define IN_ATM_ENCAP_NLPID 3     // LLC NLPID routed
#define IN_ATM_ENCAP_VCMUX 4     // VC-multiplexed routed
#define IN_ATM_ENCAP_PPP_VCMUX 6 // VC-multiplexed PPP
#define IN_ATM_ENCAP_PPP_LLC 7   // LLC-encapsulated PPP
#define IN_ATM_ENCAP_UI_NLPID 26 // UI and NLPID
#define IN_ATM_ENCAP_EOA 41      // Ethernet over ATM
#define IN_ATM_ENCAP_MLPPP 55    // PPP over ATM for links of a multilink bundle
#define IN_ATM_ENCAP_ZERO32 61   // 32 zero bytes

#define IN_ATM_RW_MAX 40    // header bytes of a template or next hop; the length byte follows
#define IN_ATM_SDL_MAX 176  // a neighbour's link socket address as a next hop stores it
#define IN_ATM_SEL_LEN 8    // the selector the master appends

// Unit flags read here (ifl_status).
#define IN_ATM_IFL_P2P 0x10
#define IN_ATM_IFL_NOBCAST 0x40

// The IPv4 family of an ATM unit. An Ethernet-over-ATM family is served
// by ARP, which keeps its host-length count and donor state in the
// unnumbered part right after the generic record (iff_unnum_of).
struct in_atm_iff {
  iff_t iai_iff;
  struct iff_unnum iai_unnum;
  uint8_t iai_rw[IN_ATM_RW_MAX + 1];  // the unit's header template and its length
  uint8_t iai_cookie[4];              // the unit's VC cookie as its header carries it
};
static_assert(offsetof(struct in_atm_iff, iai_unnum) == sizeof(iff_t), "iff_unnum_of reads right after the family");

// A next hop that carries the complete ATM header of one circuit.
struct atmnh {
  rnh_t anh_rnh;
  struct sockaddr_in anh_dst;          // the neighbour, the next hop's link data
  uint8_t anh_sdl[IN_ATM_SDL_MAX];     // the neighbour's link socket address, zero when none
  uint16_t anh_lldlen;                 // link-data length: 0 on the family's shared next hop
  uint8_t anh_state;                   // bit 0: in use
  struct atmnh *anh_next;              // in_atmnh_list
  uint8_t anh_rw[IN_ATM_RW_MAX + 1];   // the header and its length
  uint8_t anh_cookie[4];               // the circuit's header word
  ifl_t *anh_ifl;
};

__BEGIN_DECLS
extern const struct iff_procs in_atm_procs;
extern const struct iff_procs in_atm_eoa_linkprocs;
// Headroom kept free in front of every header for the device.
extern int atm_max_linkhdr_len;
// Every ATM next hop of the kernel.
extern struct atmnh *in_atmnh_list;
extern int in_atminit_done;

void in_atm_setrewrite(ifl_t *ifl, uint8_t *place);
int in_atm_getrewrite_len(ifl_t *ifl);
int in_atm_output(rnh_t *nh, struct mbuf *m, int flags);
int in_atm_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
rnh_t *in_atm_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index);
int in_atm_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                     uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                     rnh_t **out);
void in_atm_nhfree(rnh_t *nh);
int in_atm_getrewrite(rnh_t *nh, int op, void **out);
int in_atm_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
[[nodiscard]] int in_atm_nhchange(rnh_t *nh, int type);
int in_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter);
void in_atm_ifinit(void);

int in_atm_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                     uint8_t nh_type, uint8_t nh_flags, const void *lladdr, struct rtentry **out);
int in_atm_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                      uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
void in_atm_rtdelete(ifl_t *ifl, struct rtentry *rt);
int in_atm_rtchange(ifa_t *ifa, struct rtentry *rt);
// On a backup engine, hands a replicated circuit whose selector (of a
// static neighbour's link address) carries a nonzero flag word to the
// device's replicated-circuit operation, with the selector's VC identifier.
void in_atm_vc_replicated(ifl_t *ifl, const uint8_t *selector, struct ifvc *vc);

// Ethernet over ATM.
int in_atm_eoa_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in_atm_eoa_arpoutput(iff_t *iff, struct mbuf *m, int hdrlen, const void *dst);
int in_atm_eoa_setrewrite(iff_t *iff, rnh_t *nh, const void *lladdr, ifd_t *ifd);
void in_atm_eoa_setlocal(rnh_t *nh, const void *lladdr);
int in_atm_eoa_getrewrite(rnh_t *nh, int op, void **out);
int in_atm_eoa_arpoffset(iff_t *iff);
int in_atm_eoa_driver_nh(int op, rnh_t *nh);
const uint8_t *in_atm_eoa_getenaddr(iff_t *iff);
int in_atm_eoa_getl2len(iff_t *iff);
int in_atm_eoa_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
void in_atm_eoa_iffnhrewriteupdate(iff_t *iff);
int in_atm_eoa_nhrewriteupdate(iff_t *iff, struct rtentry *rt);
// The bridged header's layout: the LLC and Ethernet length, and where the
// destination and source MACs start.
int get_eoa_llc_hdr_len(ifl_t *ifl);
int get_dest_addr_offset(ifl_t *ifl);
int get_src_addr_offset(ifl_t *ifl);
// The length of the VC header in front of the unit's frames (at most the
// 4 bytes of the unit's header word).
int in_atm_vc_hdr_len(ifl_t *ifl);
// The VC cookie of a unit's family, as its counters take it.
uint32_t in_atm_iff_cookie(iff_t *iff);
// Frames a packet behind hdr (fragmenting to the family MTU, keeping the
// device's headroom) and hands it to the device; the unit's and the
// circuit's counters take what left.
int in_atm_send(iff_t *iff, struct mbuf *m, int fragflags, const uint8_t *hdr, int hdrlen, uint32_t cookie);
__END_DECLS
