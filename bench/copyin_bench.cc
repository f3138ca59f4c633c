// A user copy beside its plain form: 4 KiB copyin through the software page
// walk of a user address space against memcpy of the same span.
#include <cstring>

#include "bench_support.h"
#include "user_space.h"

extern "C" int copyin(const void *udaddr, void *kaddr, size_t len);

namespace {

constexpr uint32_t kBuf = 0x08100000;

user_space &space() {
  static user_space *us = [] {
    auto *u = new user_space();
    u->map(kBuf);
    u->map(kBuf + PAGE_SIZE);
    return u;
  }();
  return *us;
}

void BM_copyin_4k(benchmark::State &state) {
  space();
  static char k[PAGE_SIZE];
  for (auto _ : state) {
    int e = copyin(user_space::ua(kBuf + 0x800), k, sizeof k);  // spans two pages
    benchmark::DoNotOptimize(e);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAGE_SIZE);
}

void BM_memcpy_4k(benchmark::State &state) {
  static char src[2 * PAGE_SIZE], dst[PAGE_SIZE];
  char *s = src, *d = dst;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(d);
    std::memcpy(d, s + 0x800, PAGE_SIZE);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAGE_SIZE);
}

}  // namespace

BENCHMARK(BM_copyin_4k)->Name("copyin_4k/kernel");
BENCHMARK(BM_memcpy_4k)->Name("copyin_4k/memcpy");

int main(int argc, char **argv) { return bench::run(argc, argv); }
