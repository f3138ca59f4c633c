#pragma once
// Ethernet framing as the link layers use it: the 14-byte header, 802.1Q
// tags, the receive hand-off by Ethertype and the family configuration
// of Ethernet units.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct mbuf;
struct ifl;
struct iff;
struct iff_filter;
struct iffconfig_req;

#define ETHER_ADDR_LEN 6
#define ETHER_HDR_LEN 14
#define ETHER_VLAN_ENCAP_LEN 4
#define ETHER_VLAN_HDR_LEN (ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN)
#define ETHERTYPE_VLAN 0x8100

struct ether_header {
  uint8_t ether_dhost[ETHER_ADDR_LEN];
  uint8_t ether_shost[ETHER_ADDR_LEN];
  uint16_t ether_type;  // big-endian
} __attribute__((packed));
static_assert(sizeof(struct ether_header) == ETHER_HDR_LEN);

#define ETHERTYPE_IP 0x0800
#define ETHERTYPE_ARP 0x0806

// The VLAN tagging of a logical unit, in host order: tag protocol
// identifier, number of tags (at most 2) and the (outer) VLAN identifier,
// then the second TPID and VLAN identifier of a doubly tagged unit.
struct ether_vlan_rec {
  uint16_t evr_tpid;
  uint16_t evr_ntags;
  uint16_t evr_vid;
  uint16_t evr_tpid2;
  uint16_t evr_vid2;
};

__BEGIN_DECLS
// A frame received on an Ethernet device, its Ethernet header in front;
// the packet header names the receiving unit, or none (0) to let the
// device's units tell. Consumes it; 0, or ENETDOWN.
struct ifd;
int ether_input(struct ifd *ifd, struct mbuf *m);
// Family requests of Ethernet units.
[[nodiscard]] int ether_iffconfig(struct ifl *ifl, struct iff *iff, int op, struct iffconfig_req *req,
                                  struct iff **out, struct iff_filter *filter);
// The family information of Ethernet units for a message of op: its
// length with no window; the families that report index objects fill
// their entries of objs.
struct ifd_devinfo_buf;
struct if_idx_obj;
int ether_iffinfo(int op, struct iff *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
// Inserts an 802.1Q tag (tci) after the addresses; NULL when it was freed.
struct mbuf *ether_header_to_ether_vlan_header(uint16_t tci, struct mbuf *m);
// Removes the 802.1Q tag after the addresses and returns it in *tci; NULL
// when the frame was freed (not tagged, or too short).
struct mbuf *ether_vlan_header_to_ether_header(struct mbuf *m, uint16_t *tci);
// The unit's VLAN record, or NULL when it has none.
const struct ether_vlan_rec *ether_ifl_vlan(const struct ifl *ifl);
// What the layer keeps of a unit: the underlying unit of a demultiplexing
// unit (NULL when it has none), the unit's own MTU (0xffffffff when it has
// none) and its own hardware address (NULL when it uses the device's).
struct ifl *ether_demux_underlying(const struct ifl *ifl);
uint32_t ether_ifl_mtu(const struct ifl *ifl);
const uint8_t *ether_ifl_enaddr(const struct ifl *ifl);

// Integrated routing and bridging: the Ethernet header length of an IRB
// unit (14, 18 or 22 for 0, 1 or 2 bridge tags) and the layer-2 unit a
// packet's IRB tag records, or NULL.
int irb_get_ether_hdr_len(const struct ifl *irb);
struct ifl *irb_get_l2ifl_from_mbuf(const struct mbuf *m);
__END_DECLS
