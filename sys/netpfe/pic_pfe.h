#pragma once
// PIC records of the forwarding side: the type id at a position.

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
// The PIC type id of the PIC at (FPC slot, PIC number), 0 when there is none.
uint16_t pic_pfe_get_id(uint32_t fpc_slot, uint32_t pic_slot);
__END_DECLS
