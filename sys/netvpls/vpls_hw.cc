// The platform's VPLS hook table.

#include "netvpls/vpls_hw.h"

#include "net/if_var.h"
#include "sys/errno.h"
#include "sys/socket.h"

static_assert(sizeof(struct vpls_hw_vectors_t) == VPLS_HW_NVECTORS * sizeof(void (*)()));

struct vpls_hw_vectors_t vpls_hw_vectors;

extern "C" void vpls_hw_vectors_register(const struct vpls_hw_vectors_t *vectors) {
  vpls_hw_vectors = vectors != nullptr ? *vectors : vpls_hw_vectors_t{};
}

extern "C" int vpls_iff_generic_stats(struct iff *iff, int op, void *reply) {
  if (iff == nullptr) return ENOENT;
  if (iff->iff_af != AF_VPLS) return EINVAL;
  if (vpls_hw_vectors.vhw_iff_stats == nullptr) return EOPNOTSUPP;
  return vpls_hw_vectors.vhw_iff_stats(iff, op, reply);
}
