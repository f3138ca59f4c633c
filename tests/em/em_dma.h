#pragma once
// Bus DMA of the Ethernet driver tests over the host heap (em_dma.cc).

#include <cstddef>

namespace em_dma {

// Points the board's controller models (PRO/1000 and 8255x) at the test's
// bus addresses.
void use();
// Buffers loaded and not yet unloaded.
size_t mapped();
// The nth load from now on fails with ENOMEM (0: none).
void fail_load(int nth);

}  // namespace em_dma
