#pragma once
// The parameters of a VPLS OAM frame as a sender gives them in its control
// data; the VPLS layer builds the frame's link header from them.

#include <cstddef>

#include "sys/types.h"

struct __attribute__((packed)) vpls_oam_params {
  uint32_t vop_word;
  uint8_t vop_byte4;
  uint8_t vop_pad5;
  uint16_t vop_rtb_index;  // the bridge domain's route-table index
  uint8_t vop_byte8;
  uint8_t vop_pad9[3];
  uint32_t vop_src;  // network order; 0: the sender's own
  uint8_t vop_mac[6];
  uint8_t vop_pad22[2];
};
static_assert(sizeof(struct vpls_oam_params) == 24);
static_assert(offsetof(struct vpls_oam_params, vop_src) == 12);
