// The ISO header checksum, verified and generated over 60- and 254-octet
// headers in a two-buffer chain, beside a naive loop that reduces both
// sums modulo 255 after every octet.
#include <vector>

#include "bench_support.h"
#include "netiso/iso_chksum.h"
#include "sys/mbuf.h"

namespace {

// A header cut after its checksum field, as one behind a link header can be.
struct header {
  std::vector<uint8_t> bytes;
  mbuf m[2];
  // The buffers point into bytes and m[0] links to m[1] of this same object, so a copied or moved
  // header would still refer to the old one. len must be at least 9, since the second buffer gets
  // len - 9 octets: 60 splits into 9 and 51, 254 into 9 and 245.
  explicit header(int len) : bytes(len) {
    uint32_t x = 7;
    for (auto &b : bytes) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    m[0] = {};
    m[1] = {};
    m[0].m_data = bytes.data();
    m[0].m_len = 9;
    m[0].m_next = &m[1];
    m[1].m_data = bytes.data() + 9;
    m[1].m_len = len - 9;
    // The checksum goes in last, once the octets are filled and the chain is linked, because it
    // covers both buffers. The two octets at offsets 7 and 8 end the first buffer.
    iso_gen_csum(&m[0], 7, len);
  }
};

// Returns 0 when both sums come out zero modulo 255 and 1 otherwise. len runs down across buffers,
// so the sum stops at the header's end or at the end of the chain, whichever comes first.
int naive_check(const mbuf *m, int len) {
  int c0 = 0, c1 = 0;
  for (; m != nullptr && len > 0; m = m->m_next)
    for (int i = 0; i < m->m_len && len > 0; i++, len--) {
      c0 = (c0 + m->m_data[i]) % 255;
      c1 = (c1 + c0) % 255;
    }
  return c0 != 0 || c1 != 0;
}

void BM_check_kernel(benchmark::State &state) {
  header h(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(iso_check_csum(&h.m[0], static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_check_naive(benchmark::State &state) {
  header h(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(naive_check(&h.m[0], static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_gen_kernel(benchmark::State &state) {
  header h(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    iso_gen_csum(&h.m[0], 7, static_cast<int>(state.range(0)));
    // The chain shares its storage with bytes, so reading octet 7 here observes what the generator
    // stored.
    benchmark::DoNotOptimize(h.bytes[7]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_check_kernel)->Name("iso_check_60/kernel")->Arg(60)->UseRealTime();
BENCHMARK(BM_check_naive)->Name("iso_check_60/naive_mod255")->Arg(60)->UseRealTime();
BENCHMARK(BM_check_kernel)->Name("iso_check_254/kernel")->Arg(254)->UseRealTime();
BENCHMARK(BM_check_naive)->Name("iso_check_254/naive_mod255")->Arg(254)->UseRealTime();
BENCHMARK(BM_gen_kernel)->Name("iso_gen_60/kernel")->Arg(60)->UseRealTime();
// The generate rows are set against the naive verification, as their names say: one pass over the
// same octets with a reduction at each step.
BENCHMARK(BM_check_naive)->Name("iso_gen_60/naive_mod255_check")->Arg(60)->UseRealTime();
BENCHMARK(BM_gen_kernel)->Name("iso_gen_254/kernel")->Arg(254)->UseRealTime();
BENCHMARK(BM_check_naive)->Name("iso_gen_254/naive_mod255_check")->Arg(254)->UseRealTime();

HALVERN_BENCH_MAIN()
