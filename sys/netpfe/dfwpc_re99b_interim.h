#pragma once
// interim: the per-peer progress context of filter programs belongs to the
// forwarding side's filter programming, which is not written yet;
// dfwpc_re99b_interim.cc stands in for it.

#include "netpfe/pfe_peer.h"
#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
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
