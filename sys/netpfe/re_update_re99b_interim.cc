// interim: the shared steps of the routing-engine slots (written with the interface and route slots) and the forwarding side's filter progress contexts are not here yet; these stand in for them
// Stand-ins for the steps the class-of-service, filter and system slots
// share with the other routing-engine slots, and for the per-peer filter
// progress context of the forwarding side.

#include "netpfe/re_update_re99b_interim.h"

#include "sys/libkern.h"

#include "libkern/itable.h"
#include "net/dfw_store.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_commit.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {
constexpr int kFilterType = 7;  // the interface-state type of filter programs
}

__attribute__((weak)) int re_update_skip(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  if (peer_is_slave(peer)) rts_advance_slave_state(peer, ifs);
  return 1;
}

__attribute__((weak)) uint32_t re_update_handle(const struct rts_ifstate *ifs) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ifs));
}

__attribute__((weak)) void re_update_build_failed(const char *fmt, const char *slot, struct mbuf *m) {
  if (fmt != nullptr) kern_log(LOG_ERR, fmt, slot);
  if (m != nullptr) rtsm_mbuf_free(m);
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
