#pragma once
// Logical tunnel (lt) units: two units of one lt device joined back to back,
// each with an Ethernet or frame-relay encapsulation of its own. The kernel
// pairs the units, crosses their cookies, mirrors their down states, gives
// Ethernet units MACs from the device's block and builds the 4-byte header
// the engine reads in front of the layer-2 header of every packet sent on a
// unit. Also the families of the units: link tables, MTUs after the unit's
// layer-2 header and hard-down states that follow the peer unit.

#include "net/if_tunnel.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define LT_PREFIX_LEN 4
#define LT_LINK_TYPE 35
#define LT_IFD_LINK_TYPE 44
#define LT_MEDIA 24
#define LT_MAC_REC_LEN 20
#define LT_MAC_NONE 0xffffu
#define LT_MAX_MACS 64
#define LT_INFO_PEER 114  // information element: the peer unit number
#define LT_FR_REWRITE_MAX (8 + 4)

// Unit flags of lt units.
#define LTF_HARDDOWN 0x1u
#define LTF_DOWN 0x2u
#define LTF_ADMINDOWN 0x4u
#define LTF_LINKDOWN 0x8u
#define LTF_P2P 0x10u
#define LTF_CCCDOWN 0x1000u
#define LTF_MASTER 0x4000u

// What a VPLS caller of the header routine asks: flag 0x10 marks the
// microcode code of a routed or plain Ethernet peer.
struct lt_vpls_ctx {
  uint32_t lvc_flags;
};

// A logical tunnel unit: the common unit and its tunnel part first, as every
// tunnel unit is laid out, then what only lt units keep.
struct lt_ifl {
  struct tunnel_ifl lt_tu;
  // The MAC record: a copy of the device's base record whose first byte is
  // non-zero once a MAC is allocated, the MAC at bytes 12-17.
  uint8_t lt_mac_rec[LT_MAC_REC_LEN];
  uint16_t lt_mac_off;      // LT_MAC_NONE: none
  uint16_t lt_rep_mac_off;  // what a backup engine was replicated
  void *lt_smac_route;      // a VPLS unit's static MAC route for its peer's MAC
  uint32_t lt_cfg_mtu;
  uint32_t lt_peer_unit;
  uint8_t lt_peer_encap;
  uint8_t lt_paired;
  // Frame-relay kinds: the address word (first byte in the low byte) and
  // its length; Ethernet kinds: the VLAN address.
  uint32_t lt_fr_addr;
  uint8_t lt_fr_alen;
  uint8_t lt_has_vlan;
  uint16_t lt_vlan_id, lt_vlan_inner, lt_vlan_ntags, lt_vlan_tpid;
};

__BEGIN_DECLS
// ---- units ----
// Makes ifd a logical tunnel device with `macs` MAC offsets per allocation
// instance (at most 64) and installs the operations below; the device's
// first address record is the base of its MACs. Undone by lt_ifd_detach.
[[nodiscard]] int lt_ifd_attach(ifd_t *ifd, unsigned macs);
void lt_ifd_detach(ifd_t *ifd);
bool lt_ifd_is_lt(const ifd_t *ifd);

[[nodiscard]] int lt_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int lt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                               uint32_t extra);
// A received frame for the unit named as receiving unit: to fr_input or
// ether_input by the unit's encapsulation; consumed. ENETDOWN without a
// unit, EOPNOTSUPP for another encapsulation.
int lt_input(ifd_t *ifd, struct mbuf *m);
void lt_input_op(ifd_t *ifd, struct mbuf *m);
int lt_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *win);
int lt_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);

struct lt_ifl *lt_of(const ifl_t *ifl);  // NULL for a unit that is not lt
ifl_t *lt_peer(const ifl_t *ifl);
// lt_peer as the forwarding side asks it.
struct ifl *lt_peer_ifl(struct ifl *ifl);
// The unit's MAC, NULL while it has none.
const uint8_t *lt_ifl_mac(const ifl_t *ifl);

// Writes the tunnel header (the unit's encapsulation cookie big-endian,
// 0x80, the peer's microcode code) and then the hdrlen bytes of hdr (none
// when NULL) into out; the total length.
int lt_ifl_l2hdr_compute(ifl_t *ifl, const struct lt_vpls_ctx *ctx, const uint8_t *hdr, int hdrlen, uint8_t *out);
// Writes the Ethernet header of a unit towards mac (zeros when NULL): 18
// bytes with a VLAN address, else 14; the last two (the type) are zero.
int lt_ether_hdr_build(uint8_t *buf, ifl_t *ifl, const uint8_t *mac);
// The forwarding engine's code of an lt unit's encapsulation.
uint8_t lt_ifl_encaps_to_ucode_encaps(uint8_t encaps);
const uint8_t *lt_vpls_get_peer_mac_addr(const ifl_t *ifl);
int lt_ifl_ccc_status_change(ifl_t *ifl, uint32_t down);
// 8 when the unit MTU changed (the families follow), else 0.
int lt_set_mtu(ifl_t *ifl, uint32_t mtu);
[[nodiscard]] int lt_ifl_alloc_mac_addr(ifl_t *ifl, ifl_t *peer, int type);
void lt_ifl_free_mac_addr(ifl_t *ifl, ifl_t *peer);
void lt_ifl_update_flags(ifl_t *ifl, ifl_t *peer, uint32_t *ifl_change, uint32_t *peer_change);
void lt_ifl_peer_update(ifl_t *ifl, int op);

// ---- families ----
[[nodiscard]] int lt_iff_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                   struct iff_filter *filter);
int lt_iff_fr_getrewrite(struct rnh *nh, int type, void **out);
int lt_iff_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
int lt_iff_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t cfg_mtu, uint32_t l2len);
int lt_iff_l2hdr_len(const ifl_t *ifl, unsigned af, uint64_t flags);
void lt_iff_proto_down_flag_update(iff_t *iff, int op);
void lt_iff_peer_update(iff_t *iff, int op);
void lt_iff_nh_change(iff_t *iff);
void lt_iff_vpls_routes_update(iff_t *iff, int op);
__END_DECLS
