#pragma once
// Route-class listeners: kernel layers that follow the name-table entries
// route-class accounting names classes by.

#include "sys/cdefs.h"
#include "sys/types.h"

typedef void (*rts_rtclass_listener_t)(void *arg, int op, int table, void *entry);

__BEGIN_DECLS
extern int rts_rtclass_listeners;
// Adds (flag 0) or removes a listener: 1 done, 0 table full or not found.
int rts_rtclass_register(int flag, rts_rtclass_listener_t fn, void *arg);
void rts_rtclass_report(int op, int table, void *entry);
__END_DECLS
