// The internal network's send and receive path against a plain copy in the
// same run: a 9,000-byte control message to this engine's own address,
// whose entry has a 1,500-byte MTU, is cut into pieces, queued on the local
// queue, taken off by the software interrupt and reassembled; beside it,
// memcpy of the same bytes.

#include <cstring>
#include <vector>

#include "bench_support.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "nettnp/tnp.h"
#include "sys/mbuf.h"

// The "net" software interrupt is asked for, never run: the benchmark runs
// the TNP handler itself.
extern "C" void __wrap_swi_sched(void *, int) {}

namespace {

constexpr int kBytes = 9000;
constexpr uint32_t kSelf = 4;

ifd_t dev;
ifl_t unit;

void start() {
  static bool done;
  if (done) return;
  done = true;
  mbuf_zones_start();
  tnp_init();
  tnp_local_addr = kSelf;
  unit.ifl_dev = &dev;
  unit.ifl_index = 1;
  const struct tnp_hello_entry self = {1500, 1, kSelf};
  const uint8_t mac[6] = {};
  (void)tnp_neighbor_add(&self, 3, mac, 0, &unit, 1);
}

void BM_FragmentReassembleKernel(benchmark::State &st) {
  start();
  std::vector<uint8_t> payload(kBytes, 0x5a);
  payload[3] = 3;  // a control type nobody answers: dropped once whole
  uint64_t flushes = tnpstat.tnps[TNPSTAT_IN][TNPS_REASS_FLUSH];
  for (auto _ : st) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    (void)m_append(m, kBytes, payload.data());
    (void)tnp_output_internal(m, kSelf, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0);
    tnpintr(nullptr);
  }
  if (tnpstat.tnps[TNPSTAT_IN][TNPS_REASS_FLUSH] != flushes) st.SkipWithError("pieces were flushed");
  st.SetBytesProcessed(st.iterations() * kBytes);
}
BENCHMARK(BM_FragmentReassembleKernel)->Name("fragment_reassemble_9000/kernel")->UseRealTime();

void BM_FragmentReassembleMemcpy(benchmark::State &st) {
  std::vector<uint8_t> from(kBytes, 0x5a), to(kBytes);
  for (auto _ : st) {
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * kBytes);
}
BENCHMARK(BM_FragmentReassembleMemcpy)->Name("fragment_reassemble_9000/memcpy")->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  start();
  return bench::run(argc, argv);
}
