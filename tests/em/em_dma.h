#pragma once
// Bus DMA of the PRO/1000 tests over the host heap (em_dma.cc).

#include <cstddef>

namespace em_dma {

// Points the board's controller models at the test's bus addresses.
void use();
// Buffers loaded and not yet unloaded.
size_t mapped();
// The nth load from now on fails with ENOMEM (0: none).
void fail_load(int nth);

}  // namespace em_dma
