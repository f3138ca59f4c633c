#pragma once
// The hooks the board GPIO code calls around an FPC slot reset; null
// unless the PIC-processor device installs them.

#include "sys/cdefs.h"

__BEGIN_DECLS
// Takes the slot; *keep_locked is 1 when the caller already held it.
extern void (*gpio_slot_lock)(int slot, int *keep_locked);
extern void (*gpio_slot_unlock)(int slot);
__END_DECLS
