// The platform's VPLS hook table.

#include "netvpls/vpls_hw.h"

static_assert(sizeof(struct vpls_hw_vectors_t) == VPLS_HW_NVECTORS * sizeof(void (*)()));

struct vpls_hw_vectors_t vpls_hw_vectors;

extern "C" void vpls_hw_vectors_register(const struct vpls_hw_vectors_t *vectors) {
  vpls_hw_vectors = vectors != nullptr ? *vectors : vpls_hw_vectors_t{};
}
