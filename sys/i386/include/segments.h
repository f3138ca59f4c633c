#pragma once
// i386 segment descriptors in their hardware form.

#include "sys/types.h"

// A code, data or system segment descriptor of the GDT or an LDT.
struct segment_descriptor {
  unsigned sd_lolimit : 16;  // limit bits 0-15
  unsigned sd_lobase : 24;   // base bits 0-23
  unsigned sd_type : 5;      // segment type, with the descriptor-kind bit
  unsigned sd_dpl : 2;       // privilege level
  unsigned sd_p : 1;         // present
  unsigned sd_hilimit : 4;   // limit bits 16-19
  unsigned sd_xx : 2;        // unused
  unsigned sd_def32 : 1;     // 32-bit default operand size
  unsigned sd_gran : 1;      // limit in 4-KiB pages
  unsigned sd_hibase : 8;    // base bits 24-31
} __packed;
static_assert(sizeof(struct segment_descriptor) == 8);
