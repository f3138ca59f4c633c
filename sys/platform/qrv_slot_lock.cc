// The FPC slot-reset hooks of the board GPIO code.

#include "platform/qrv_slot_lock.h"

void (*gpio_slot_lock)(int slot, int *keep_locked);
void (*gpio_slot_unlock)(int slot);
