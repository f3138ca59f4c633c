#pragma once
// The values of devices, units and families that only travel to the
// forwarding engines: the interface layer keeps them with each record and
// the engine messages copy them to their places.

#include "sys/types.h"

// Levels of a unit's storm control, in percent.
struct ifl_storm_ctl {
  uint8_t sc_bcast_level;
  uint8_t sc_unk_uni_level;
  uint8_t sc_flags;
};

struct ifd_pfe_attrs {
  uint16_t ipa_nqueues;  // queues of the device
  uint16_t ipa_attr_d;
  uint8_t ipa_attr_q;    // bit 0: storm control off on the device
  uint8_t ipa_ctlr_flags;
  uint16_t ipa_ctlr_attr1;
  uint16_t ipa_ctlr_attr2;
  uint8_t ipa_ctlr_attr3;
  uint32_t ipa_ctlr_attr4;
  uint8_t ipa_ctlr_attr6;
  uint8_t ipa_ctlr_attr7;
};

struct ifl_pfe_attrs {
  uint16_t ipl_attr_g;
  uint16_t ipl_attr_h;
  uint8_t ipl_attr_i;
  uint16_t ipl_attr_j;
  uint8_t ipl_type;   // 1 and 2 point-to-multipoint kinds, 63 a channel's
  uint8_t ipl_demux;  // bits 0x03 IPv4 and 0x0c IPv6 demultiplexing, 0x80 source by address
  struct ifl_storm_ctl *ipl_storm;      // NULL: default levels
  struct ifl_storm_ctl *ipl_agg_storm;  // an aggregate member's
  uint8_t ipl_has_filters;  // the unit has filter bindings
};

struct iff_pfe_attrs {
  uint32_t ipf_attr_k;
  uint16_t ipf_attr_l;
  uint32_t ipf_attr_p;
  uint16_t ipf_hw[5];   // half-words 1 to 5
  uint16_t ipf_n[22];   // attribute array N
  uint32_t ipf_data_len;  // bytes of the family's attached data (iff_data)
};
