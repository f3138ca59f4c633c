// interim: the forwarding side's filter programming, which owns the per-peer filter progress context, is not written; this stands in for it
// Stand-in for the per-peer progress context of filter programs sent in
// pieces: one record per peer, kept in the peer's update context.

#include "netpfe/dfwpc_re99b_interim.h"

#include "libkern/itable.h"
#include "net/dfw_store.h"

namespace {
constexpr int kFilterType = 7;  // the interface-state type of filter programs
}

__attribute__((weak)) struct dfwpc *dfwpc_get(struct pfe_peer *peer) {
  return peer != nullptr ? static_cast<struct dfwpc *>(peer_get_update_context(peer, kFilterType, sizeof(dfwpc)))
                         : nullptr;
}

__attribute__((weak)) int dfwpc_match(const struct dfwpc *ctx, uint8_t kind, uint32_t index, uint32_t generation) {
  if (ctx == nullptr || !ctx->valid || ctx->kind != kind || ctx->index != index || ctx->generation != generation)
    return 0;
  uint32_t key = index;
  auto *now = dfw_tables != nullptr ? static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &key)) : nullptr;
  return now != nullptr && now->dfw_gen == generation;
}

__attribute__((weak)) void dfwpc_write(struct dfwpc *ctx, uint8_t kind, uint32_t index, uint32_t generation,
                                       int32_t remaining, uint32_t offset) {
  *ctx = {1, kind, index, generation, remaining, offset};
}

__attribute__((weak)) void dfwpc_invalidate(struct dfwpc *ctx) {
  if (ctx != nullptr) ctx->valid = 0;
}
