#pragma once
// interim: the steps every routing-engine slot shares and the per-peer
// filter progress context are written with the interface and route slots
// and with the forwarding-side filter programming; until then the
// class-of-service, filter and system slots call them through these
// declarations, and re_update_re99b_interim.cc stands in for them.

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

// A peer's progress through one filter program sent in several pieces.
struct dfwpc {
  uint8_t valid;
  uint8_t kind;
  uint32_t index;
  uint32_t generation;
  int32_t remaining;
  uint32_t offset;
};
// The peer's context, NULL when it cannot be had.
struct dfwpc *dfwpc_get(struct pfe_peer *peer);
// Whether the context is valid for this program instance, which is still
// installed with that generation.
int dfwpc_match(const struct dfwpc *ctx, uint8_t kind, uint32_t index, uint32_t generation);
void dfwpc_write(struct dfwpc *ctx, uint8_t kind, uint32_t index, uint32_t generation, int32_t remaining,
                 uint32_t offset);
void dfwpc_invalidate(struct dfwpc *ctx);
__END_DECLS
