#pragma once
// interim: the steps every routing-engine slot shares are written with the
// interface and route slots; until then the class-of-service, filter and
// system slots call them through these declarations, and
// re_update_re99b_interim.cc stands in for them.

#include "netpfe/dfwpc_re99b_interim.h"
#include "netpfe/pfe_peer.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rts_ifstate;

#define RE_LEGACY_HANDLE_OFFSET 24  // where a legacy message carries its replication handle

__BEGIN_DECLS
// A record the slot does not send: the backup's acknowledgement chain
// moves past it. Always 1 (consumed).
int re_update_skip(struct pfe_peer *peer, struct rts_ifstate *ifs);
// The 32-bit handle naming the master's record to the backup engine.
uint32_t re_update_handle(const struct rts_ifstate *ifs);
// Logs a build failure of a slot and releases what was built.
void re_update_build_failed(const char *fmt, const char *slot, struct mbuf *m);

__END_DECLS
