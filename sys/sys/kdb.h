#pragma once
// The kernel debugger's state as the rest of the kernel sees it.

#include "sys/cdefs.h"

__BEGIN_DECLS
extern int kdb_active;  // the debugger is running
__END_DECLS
