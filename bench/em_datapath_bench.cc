// A PRO/1000 port's data path through its rings and the board's controller
// model beside memcpy of the same bytes: 64- and 1500-byte frames sent
// (output, mapping, the model taking the descriptors, reclaim) and
// received (the model filling descriptors, the interrupt handler, fresh
// clusters, delivery). The baseline copies each frame's bytes once.

#include <cstring>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "em_rig.h"

namespace {

em_rig::Rig &rig() {
  static em_rig::Rig *r = [] {
    mbuf_zones_start();
    auto *rig = new em_rig::Rig({0x100E});
    rig->ifd()->ifd_ops.input = [](ifd_t *, struct mbuf *m) { m_freem(m); };
    return rig;
  }();
  return *r;
}

size_t frames() { return bench::scaled(20000); }

void Transmit_kernel(benchmark::State &s, size_t len) {
  em_rig::Rig &r = rig();
  const em_rig::bytes f = em_rig::frame(len, r.mac);
  for (auto _ : s) {
    for (size_t i = 0; i < frames(); i++) {
      (void)r.send(em_rig::packet(f));
      if (i % 64 == 63) em_intr(r.a.get());
    }
    em_intr(r.a.get());
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * frames()));
}

void Receive_kernel(benchmark::State &s, size_t len) {
  em_rig::Rig &r = rig();
  const em_rig::bytes f = em_rig::frame(len, r.mac);
  for (auto _ : s) {
    for (size_t i = 0; i < frames(); i++) {
      (void)board_em_receive(r.port.model, f.data(), f.size());
      if (i % 64 == 63) em_intr(r.a.get());
    }
    em_intr(r.a.get());
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * frames()));
}

void Copy_memcpy(benchmark::State &s, size_t len) {
  const em_rig::bytes f = em_rig::frame(len, rig().mac);
  std::vector<uint8_t> to(len);
  for (auto _ : s) {
    for (size_t i = 0; i < frames(); i++) {
      memcpy(to.data(), f.data(), len);
      benchmark::ClobberMemory();
    }
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * frames()));
}

BENCHMARK_CAPTURE(Transmit_kernel, 64, 64)->Name("EmTransmit64/kernel")->UseRealTime();
BENCHMARK_CAPTURE(Copy_memcpy, 64, 64)->Name("EmTransmit64/memcpy")->UseRealTime();
BENCHMARK_CAPTURE(Transmit_kernel, 1500, 1500)->Name("EmTransmit1500/kernel")->UseRealTime();
BENCHMARK_CAPTURE(Copy_memcpy, 1500, 1500)->Name("EmTransmit1500/memcpy")->UseRealTime();
BENCHMARK_CAPTURE(Receive_kernel, 64, 64)->Name("EmReceive64/kernel")->UseRealTime();
BENCHMARK_CAPTURE(Copy_memcpy, 64r, 64)->Name("EmReceive64/memcpy")->UseRealTime();
BENCHMARK_CAPTURE(Receive_kernel, 1500, 1500)->Name("EmReceive1500/kernel")->UseRealTime();
BENCHMARK_CAPTURE(Copy_memcpy, 1500r, 1500)->Name("EmReceive1500/memcpy")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
