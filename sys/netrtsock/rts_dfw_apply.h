#pragma once
// Reading the lists of firewall filters applied to devices and units.

#include "sys/cdefs.h"
#include "sys/types.h"

#define DFW_APPLY_ENTRY_LEN 8  // one applied filter, as messages carry it

__BEGIN_DECLS
// The number of entries of an applied-filter list (0 for none), with
// *entries pointing at the first.
uint32_t dfw_apply_info_entries(const void *list, const uint8_t **entries);
__END_DECLS
