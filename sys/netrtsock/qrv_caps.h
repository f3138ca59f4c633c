#pragma once
// What the routing socket reads of the router-model platform's system-state
// record: whether this routing engine is a backup receiving replicated
// state, and which of the chassis roles it plays.

#include "platform/qrv_syscaps.h"
#include "sys/cdefs.h"

// A backup engine that receives the master's replicated state.
static inline bool qrv_backup_replicated() { return qrv_cap_p->replica != 0; }
