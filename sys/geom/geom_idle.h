#pragma once
// Waiting for the storage layer to go idle.

#include "sys/cdefs.h"

__BEGIN_DECLS
// Sleeps in steps until the storage layer's event queue is empty.
void g_waitidle(void);
__END_DECLS
