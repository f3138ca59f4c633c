#pragma once
// Device registers behind memory windows. On the hosted board every access
// is a call into the board, which routes it to the device model that owns
// the physical address; on the machine it is a load or store.

#include "sys/cdefs.h"
#include "sys/types.h"

#if defined(HALVERN_HOSTED)
__BEGIN_DECLS
uint32_t board_mmio_read32(uint64_t pa);
void board_mmio_write32(uint64_t pa, uint32_t value);
// Byte and word accesses (width 1 or 2) of a device window.
uint32_t board_mmio_read(uint64_t pa, int width);
void board_mmio_write(uint64_t pa, int width, uint32_t value);
__END_DECLS
#endif
