#pragma once
// Route-class listeners: kernel layers that follow the name-table entries
// route-class accounting names classes by.

#include "netrtsock/rts_listeners.h"
#include "sys/cdefs.h"
#include "sys/types.h"

// Listeners hear (argument, op, name table, entry).
using rts_rtclass_registry_t = rts_listener_registry<int, int, void *>;
typedef rts_rtclass_registry_t::reporter_t rts_rtclass_listener_t;

__BEGIN_DECLS
extern rts_rtclass_registry_t rts_rtclass_reporters;
// Adds (flag 0) or removes a listener: 1 done, 0 table full or not found.
int rts_rtclass_register(int flag, rts_rtclass_listener_t fn, void *arg);
void rts_rtclass_report(int op, int table, void *entry);
// The routing socket's reporter (kind 21): the entry as a type-28 message.
int rts_rtclass_reporter(void *list, int op, int table, void *entry);
__END_DECLS

#define rts_rtclass_listeners (rts_rtclass_reporters.count)
