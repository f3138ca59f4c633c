#pragma once
// The decoded device, unit, family and address requests that the routing
// socket hands to the interface layer and the layer hands on to device
// kinds and families. Each points back at the whole decoded message.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifdev_msg;
struct ifl_msg;
struct iff_msg;
struct ifa_msg;
struct rts_msg_info;

// Window through which info operations read and write generic info.
struct ifd_devinfo_buf {
  void *idb_data;  // data, or in append mode the message's list
  uint16_t idb_len;
  uint8_t idb_kind;  // 1 TLVs, 3 append, 0 and 255 empty
};
#define IFINFO_TLVS 1
#define IFINFO_APPEND 3

#define IFD_CHANGE_POINT 0x1000  // ifdconfig_req change mask
#define IFL_CHANGE_POINT 0x10    // iflconfig_req request half-word
#define IFF_CHANGE_POINT 0x1     // iffconfig_req request half-word

struct ifdconfig_req {
  ifmedia_t *idr_media;
  void *idr_unused;
  struct sockaddr *idr_addr1;
  struct sockaddr *idr_addr3;
  struct ifd_devinfo_buf *idr_info;
  uint32_t idr_status;
  uint32_t idr_word_b;
  uint32_t idr_snmp_index;
  uint16_t idr_index;
  uint16_t idr_parent;
  uint16_t idr_change;
  uint32_t idr_gennum;
  uint32_t idr_word_a;
  struct ifdev_msg *idr_msg;
};

struct iflconfig_req {
  struct sockaddr *ilr_addr;
  uint8_t *ilr_settings;  // the unit's media word and the word after it
  struct ifd_devinfo_buf *ilr_info;
  uint32_t ilr_index;
  uint32_t ilr_subunit;
  uint32_t ilr_status;
  uint32_t ilr_word_h;
  uint32_t ilr_snmp_index;
  uint32_t ilr_options[2];  // low, high
  uint8_t ilr_lrid;
  uint8_t ilr_byte_d;
  uint16_t ilr_change;
  uint32_t ilr_channel;
  uint8_t ilr_services;  // the unit has services configured
  uint16_t ilr_attr_f;
  uint32_t ilr_gennum;
  uint32_t ilr_word_g;
  uint32_t ilr_flap_time[2];  // seconds, microseconds
  struct ifl_msg *ilr_msg;
  // The link a unit of a sub-device asks for: its encapsulation record
  // (NULL: the device's), the configured MTU and the speed (0: the
  // device's).
  const struct ifl_encap_rec *ilr_encap;
  uint32_t ilr_cfg_mtu;
  uint64_t ilr_speed;
};

// A unit's encapsulation as a request carries it.
struct ifl_encap_rec {
  uint32_t ier_mtu;  // 0: the device's
  uint8_t ier_link_type;
  uint8_t ier_encap;
};

struct iffconfig_req {
  struct sockaddr *ifr_addr;
  uint32_t ifr_mtu;
  uint32_t ifr_flags[2];   // low, high
  uint32_t ifr_word_d[2];  // low, high
  uint16_t ifr_rtb_id;
  uint8_t ifr_af;
  struct ifd_devinfo_buf *ifr_info;
  struct rts_msg_info **ifr_infos;
  uint8_t ifr_ninfos;
  struct iff_filter *ifr_filter;
  uint16_t ifr_change;
  uint32_t ifr_gennum;
  uint32_t ifr_word_c;
};

// An address item of an address request: length and pointer.
struct ifa_item {
  uint16_t ii_len;
  void *ii_ptr;
};
#define IFA_NITEMS 5  // destination, local, broadcast, secondary, call-control block

struct ifaconfig_req {
  uint32_t iar_ifl_index;
  uint16_t iar_ifd_index;
  uint32_t iar_subunit;
  const char *iar_name;
  uint16_t iar_namelen;  // counting the NUL
  uint8_t iar_af;
  uint16_t iar_plen;
  uint16_t iar_flags;
  uint32_t iar_gennum;
  struct ifa_item iar_items[IFA_NITEMS];
  struct rts_msg_info **iar_infos;
  uint32_t iar_ninfos;
};
