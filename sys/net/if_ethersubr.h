#pragma once
// The Ethernet device kind: attach, the input road of every received
// frame, family dispatch, hardware tokens, point changes, 802.1p
// priorities and the 802.1Q tag routines.

#include "net/if_ether.h"
#include "net/if_link_tlv_calls.h"
#include "net/if_var.h"
#include "sys/cdefs.h"

#include <cstdint>

struct ifdconfig_req;
struct iflconfig_req;
struct iffconfig_req;
struct iff_filter;

// Ethernet types the input dispatches on.
#define ETHERTYPE_SNA 0x80D5
#define ETHERTYPE_IPV6 0x86DD
#define ETHERTYPE_SLOW 0x8809
#define ETHERTYPE_MPLS 0x8847
#define ETHERTYPE_MPLS_MCAST 0x8848
#define ETHERTYPE_TNP_FRAME 0x8850
#define ETHERTYPE_PPPOE_DISC 0x8863
#define ETHERTYPE_JUMBO_LLC 0x8870
#define ETHERTYPE_QINQ 0x88A8
#define ETHERTYPE_CFM 0x8902
#define ETHER_MAX_8023_LEN 1500  // types up to this are 802.3 lengths
#define ETHER_VLAN2_HDR_LEN (ETHER_VLAN_HDR_LEN + ETHER_VLAN_ENCAP_LEN)

#define ETHER_LINK_KIND 1      // ifd_link of an Ethernet device
#define ETHER_LINK_LSI 20      // label-switched device
#define ETHER_LINK_VPLS 31     // handled like the label-switched device
#define ETHER_LINK_LT 44       // logical-tunnel device
#define ETHER_PORT_LACP_TAGGED 24  // port type: LACP with tagged slow frames
#define ETHER_SLOW_OAM 3       // slow-protocol subtype of OAM
#define ETHER_LACP_VLAN 4094   // VLAN of tagged slow frames on such a port
#define ETHER_CONTROL_IFL 32767

// Packet flag: the destination is a group address.
#define M_MCAST M_PROTO5
// Packet flag: sent by the routing engine itself.
#define M_LOCAL_TRAFFIC 0x200

// Mbuf tags of the Ethernet input (cookie 0).
#define MTAG_IRB_L2IFL 32     // the layer-2 unit an IRB frame arrived on
#define MTAG_BD_INDEX 51      // bridge domain of a VPLS frame
#define MTAG_AUTOCONF 52
#define MTAG_AUTOCONF_DEMUX 53
#define MTAG_SRC_MAC 54       // source MAC of an IGMP or MLD frame from no address
#define MTAG_IRB_L2IFL_LEN 8

// Unit encapsulation codes the input diverts.
#define ETHER_ENCAP_CCC 27
#define ETHER_ENCAP_CCC_PORT 39
#define ETHER_ENCAP_CCC_VLAN 42
#define ETHER_ENCAP_CCC_72 72
#define ETHER_ENCAP_TCC_PORT 45
#define ETHER_ENCAP_TCC_VLAN 46
#define ETHER_ENCAP_TCC_47 47
#define ETHER_ENCAP_VPLS_PORT 49
#define ETHER_ENCAP_VPLS_VLAN 50
#define ETHER_ENCAP_VPLS_51 51
#define ETHER_ENCAP_LT_57 57
#define ETHER_ENCAP_DEFAULT 14

// Link-level address records of an Ethernet device, as attach fills them.
#define ETHER_SDL_LEN 18
#define ETHER_SDL_FAMILY 18
#define ETHER_SDL_TYPE 6
#define ETHER_MEDIA_CLASS 3
#define ETHER_IFTYPE 6
#define ETHER_IFTYPE_AE 161  // aggregated Ethernet
#define ETHER_MTU_DEFAULT 1514
#define ETHER_ATTRIB 3

// An Ethernet device: the generic record, the device's 802 filter list
// right after it (where the interface layer looks for it), and the two
// link-level address records. A driver embeds this first in its own
// record and stores the MAC address at bytes 12-17 of ed_hwaddr before
// it attaches.
struct ether_ifd {
  ifd_t ed_ifd;
  void *ed_802_filters;
  uint8_t ed_hwaddr[ETHER_SDL_LEN];
  uint8_t ed_curaddr[ETHER_SDL_LEN];
  uint32_t ed_flags;  // device flags of point changes beyond ifd_flags' word
  uint8_t ed_iftype;
  uint32_t ed_attrib;
  uint64_t ed_speed;
};

// Family codes of Ethernet units beyond the socket families.
#define IF_AF_CCC 40
#define IF_AF_AE 45
#define IF_AF_TCC 47
#define IF_AF_MSVC 54

// Unit flag: the cross-connect is down.
#define IFF_CCCDOWN 0x1000
// Device flags set by point changes.
#define ETHER_IFDF_PLAIN1 0x8
#define ETHER_IFDF_PLAIN2 0x2000000
#define ETHER_IFDF_OAM 0x4000000

__BEGIN_DECLS
extern uint8_t dscp_to_802_1_map[64];
// Strips a received frame's link header: in place when the first buffer
// holds more than it, else with m_adj.
void ether_strip_header(struct mbuf *m, int hlen);
// Whether clusters run so short that input drops what is not control traffic.
bool ether_cluster_shortage(void);
extern const uint8_t slow_proto_macaddr[ETHER_ADDR_LEN];

// Device: defaults, operations, address records and filter list, then
// ifd_attach; its result.
[[nodiscard]] int ether_ifattach(ifd_t *ifd);
void ether_ifdetach(ifd_t *ifd);
// The device's input operation. Consumes m; 0, or ENETDOWN.
int ether_input(ifd_t *ifd, struct mbuf *m);
int is_packet_stp_bpdu(const struct ether_header *eh, uint16_t type);
int is_packet_l2pt_bpdu(const struct ether_header *eh, uint16_t type);
int check_packet_is_bpdu(const struct ether_header *eh, uint16_t type);
int ether_vpls_pkt_extract_etype_hlen(struct mbuf *m, uint16_t *type, int *hlen);
int ether_irb_ifl_swap(ifl_t *l2ifl, struct mbuf **m, uint16_t type, int hlen, ifl_t **l3ifl);
void ether_tag_src_mac_addr(struct mbuf *m);
bool ether_vt_lsi_absorb_packet(ifl_t *ifl, struct mbuf *m);

// Families and their hardware token.
[[nodiscard]] int msvc_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                       struct iff_filter *filter);
int iff_get_l3iff_count(ifl_t *ifl);
int ether_iff_hw_token_proc(ifl_t *ifl, int op, int new_count, int old_count);
// ether_ifl_is_ccc_tcc_vpls and ether_ifl_ccc_status_change (non-zero
// `down`: the circuit is down; always 0) are declared with the other link
// layers' circuit routines in net/if_link_tlv_calls.h.
bool ether_is_port_based_ccc_tcc_vpls(const ifl_t *ifl);

// Point changes.
[[nodiscard]] int ether_ifdpointchange_flag(ifd_t *ifd, struct ifdconfig_req *msg, uint32_t flag, int set,
                                            void *arg);
[[nodiscard]] int ether_enableoam(ifd_t *ifd, int on);
[[nodiscard]] int ether_add_da_mac_filter(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl, int add);
// One address of `bits` bits in the filter list of a device (or of its
// unit, for device kinds that keep one per unit): the add enters it and,
// when the hardware must change, hands the new entry to the device's
// multicast-filter operation; one that the operation refuses leaves the
// list as it was and sets *refused. The removal tells the operation when
// the list reported a change and the entry had a slot (TELL_BOTH), or
// when either holds (TELL_EITHER). 0 or an errno; EINVAL without a list.
enum { ETHER_MF_TELL_BOTH = 0, ETHER_MF_TELL_EITHER = 1 };
[[nodiscard]] int ether_mac_filter_add(ifd_t *ifd, ifl_t *ifl, uint16_t bits, const uint8_t *mac, bool *refused);
[[nodiscard]] int ether_mac_filter_remove(ifd_t *ifd, ifl_t *ifl, uint16_t bits, const uint8_t *mac, int tell);
int ether_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *msg);
int ether_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *msg);

// The 802.1p priority of a tagged frame towards the engines: the packet
// (perhaps a new head), or NULL when the pull-up failed.
struct mbuf *ether_set_vlan_user_prior(ifl_t *ifl, struct mbuf *m);
// "%x:%x:%x:%x:%x:%x" into a static buffer, or NULL.
uint8_t *ether_aton(const char *text) __kname(ether_aton);
__END_DECLS
