// The USB stack's DMA memory beside bus DMA's own allocation, per call: a
// 64-byte fragment and an 8 KiB block taken and given back, against
// bus_dmamem_alloc and bus_dmamem_free of a tag of the same size (the
// allocation the stack's free lists save after the first time).
#include "bench_support.h"

#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdivar.h"
#include "machine/bus_dma.h"

extern "C" void init_bounce_pages(void *);

namespace {

constexpr int kCalls = 256;

void BM_usb_allocmem(benchmark::State &st) {
  struct usbd_bus_rec bus = {};
  auto size = static_cast<uint32_t>(st.range(0));
  for (auto _ : st) {
    for (int i = 0; i < kCalls; i++) {
      struct usbd_dma_buf b;
      if (usb_allocmem(&bus, size, 0, &b) != 0) st.SkipWithError("usb_allocmem failed");
      benchmark::DoNotOptimize(b.block);
      usb_freemem(&bus, &b);
    }
  }
  st.SetItemsProcessed(st.iterations() * kCalls);
}

void BM_bus_dmamem(benchmark::State &st) {
  auto size = static_cast<bus_size_t>(st.range(0));
  bus_dma_tag_t tag;
  if (bus_dma_tag_create(nullptr, size <= 64 ? 64 : 1, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr,
                         nullptr, size, 1, size, DMA_ALLOCATE_NOW, nullptr, nullptr, &tag) != 0) {
    st.SkipWithError("bus_dma_tag_create failed");
    return;
  }
  for (auto _ : st) {
    for (int i = 0; i < kCalls; i++) {
      void *va;
      bus_dmamap_t map;
      if (bus_dmamem_alloc(tag, &va, DMA_NOWAIT, &map) != 0) st.SkipWithError("bus_dmamem_alloc failed");
      benchmark::DoNotOptimize(va);
      bus_dmamem_free(tag, va, map);
    }
  }
  st.SetItemsProcessed(st.iterations() * kCalls);
  (void)bus_dma_tag_destroy(tag);
}

BENCHMARK(BM_usb_allocmem)->Name("fragment_64/kernel")->Arg(64)->UseRealTime();
BENCHMARK(BM_bus_dmamem)->Name("fragment_64/bus_dmamem")->Arg(64)->UseRealTime();
BENCHMARK(BM_usb_allocmem)->Name("block_8192/kernel")->Arg(8192)->UseRealTime();
BENCHMARK(BM_bus_dmamem)->Name("block_8192/bus_dmamem")->Arg(8192)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  init_bounce_pages(nullptr);
  return bench::run(argc, argv);
}
