#pragma once
// PIC and port attributes: the two key spaces of the attribute store that
// describe a kind of PIC and a kind of port on it, and the readers of the
// attributes the kernel uses, each with its fallback for an absent blob.
// The store and delete routines are for per-PIC support code outside the
// kernel; the kernel only reads.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

// PIC attributes (kind 2, keyed by the PIC type id).
#define ATTRIB_PIC_GENERIC 0   // flags
#define ATTRIB_PIC_FR 1        // DLCI/VLAN flags and range
#define ATTRIB_PIC_ETHER 7     // Ethernet capabilities
#define ATTRIB_PIC_PPPOE 8     // PPPoE flags
#define ATTRIB_PIC_CHANNEL 9   // channel count, channels per group
#define ATTRIB_PIC_MSG_MODE 10 // which peers hear of the PIC
#define ATTRIB_PIC_PPP 11      // PPP information flags
#define ATTRIB_PIC_OTN 12      // OTN flags

// Port attributes (kind 3, keyed by PIC type id << 16 | port type).
#define ATTRIB_PORT_GENERIC 0      // generic flags, media set
#define ATTRIB_PORT_MAXIFD 5       // ifds of the port type on a PIC
#define ATTRIB_PORT_MODEM 7        // modem device naming
#define ATTRIB_PORT_RANGE_SEL 8    // presence: the range is port attribute 13
#define ATTRIB_PORT_CHANNEL 10     // channels of a port
#define ATTRIB_PORT_CHANNEL_PUS 11 // channels of a port under per-unit schedulers
#define ATTRIB_PORT_SCHED 12       // byte 0 bit 0: schedulers legal
#define ATTRIB_PORT_RANGE 13       // largest DLCI/VLAN value

// Bits of the generic PIC flags (PIC attribute 0).
#define PIC_GFLAG_QUEUED_CMDS 0x1   // queued-unit DLCI/VLAN commands
#define PIC_GFLAG_SCHED 0x2         // per-unit schedulers legal on every port
#define PIC_GFLAG_SHARED_SCHED 0x4
#define PIC_GFLAG_HIER_SCHED 0x8
#define PIC_GFLAG_CTX_FLAG1 0x10    // PIC context created with flag 0x1
#define PIC_GFLAG_NO_GROUPS 0x20    // one channel group

// Bits of the DLCI/VLAN flags (PIC attribute 1).
#define PIC_FRFLAG_RANGE63 0x2
#define PIC_FRFLAG_COOKIE 0x4

// Fallbacks of the limits.
#define PIC_DEFAULT_CHANNELS 1
#define PIC_DEFAULT_CHANNEL_GROUPS 48
#define PIC_DEFAULT_CHAN_PER_GROUP 1
#define PORT_DEFAULT_CHANNELS 1023
#define PIC_DEFAULT_DLCI_VLAN_RANGE 1024
#define PORT_DEFAULT_DLCI_VLAN_RANGE 4096

// Port attribute 7 of a port type whose ports become modem devices. The
// strings are the storer's own and outlive the record; a shorter blob, or
// one without a prefix, is no record.
struct port_attr_modem {
  uint16_t pam_max_devices;  // ports of the type that may be attached
  uint32_t pam_speed;        // line speed, bits per second
  const char *pam_prefix;    // device names are the prefix and the port
  const char *pam_descr;
};

struct pic;

__BEGIN_DECLS
// 0 with the length and the store's own copy of the value, or 2 (absent).
int attrib_pic_get(uint32_t pic_type_id, uint32_t attr, uint16_t *len, void **value);
int attrib_pic_store(uint32_t pic_type_id, uint32_t attr, uint16_t len, const void *value);
int attrib_pic_delete(uint32_t pic_type_id, uint32_t attr);
int attrib_port_get(uint32_t pic_type_id, uint32_t port_type, uint32_t attr, uint16_t *len, void **value);
int attrib_port_store(uint32_t pic_type_id, uint32_t port_type, uint32_t attr, uint16_t len, const void *value);
int attrib_port_delete(uint32_t pic_type_id, uint32_t port_type, uint32_t attr);

// Flag readers; 0 when the attribute is absent. A blob shorter than the
// bytes a reader takes from it counts as absent.
uint32_t attrib_pic_get_generic_flags(uint32_t fpc_slot, uint32_t pic_slot);
uint32_t attrib_pic_get_fr_flags(uint32_t fpc_slot, uint32_t pic_slot);
int attrib_pic_get_pppoe_flags(uint32_t fpc_slot, uint32_t pic_slot, uint32_t *flags);
int attrib_pic_get_otn_flags(uint32_t fpc_slot, uint32_t pic_slot, uint32_t *flags);
int is_pic_inserts_src_mac(const ifd_t *ifd);
bool attrib_pic_needs_ppp_info(uint16_t pic_type);
uint32_t attrib_port_get_generic_flags(uint32_t pic_type_id, uint32_t port_type);
uint32_t attrib_port_get_medias(uint32_t pic_type_id, uint32_t port_type);
// The Ethernet capabilities of PIC attribute 7 that the unit
// configuration reads.
bool attrib_pic_accept_src_mac_configurable(uint16_t pic_type);
bool attrib_pic_two_vlan_tags(uint16_t pic_type);
bool attrib_pic_native_vlan(uint16_t pic_type);
// 1 with the flags and the largest DLCI/VLAN value of PIC attribute 1, or
// 0 (absent).
int attrib_pic_get_fr_range(uint32_t pic_type_id, uint32_t *flags, uint32_t *range);
// 1 when port attribute 8 puts the DLCI/VLAN range on the port, with that
// range (port attribute 13, 4096 without it); 0 when PIC attribute 1 gives
// the range.
int attrib_port_get_dlci_vlan_range(uint32_t pic_type_id, uint32_t port_type, uint32_t *range);

// Limits. PIC attributes by the ifd's PIC type id, port attributes by that
// id and the ifd's port type.
int if_pfe_max_channels(const struct pic *pic);
int if_pfe_channel_per_group(const ifd_t *ifd);
int if_pfe_max_channel_groups(const ifd_t *ifd);
int if_pfe_max_chan(const ifd_t *ifd);
int if_pfe_maxifd(const ifd_t *ifd);
__END_DECLS
