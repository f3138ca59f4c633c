// The kernel's memory routines (a word at a time between byte-wise heads and
// tails) beside a byte-at-a-time loop and the host C library's routines, on
// the sizes the kernel moves most: a small header, a frame, and the zeroing
// of a large zeroed allocation.
#include <vector>

#include "bench_support.h"
#include "kernel_names.h"
#include "sys/systm.h"

namespace {

// The byte loops stay loops: the compiler must not turn them into calls.
#if defined(__GNUC__) && !defined(__clang__)
#define BYTE_LOOP __attribute__((noinline, optimize("no-tree-loop-distribute-patterns")))
#else
#define BYTE_LOOP __attribute__((noinline))
#endif

BYTE_LOOP void byte_move(unsigned char *d, const unsigned char *s, size_t n) {
#pragma clang loop vectorize(disable) unroll(disable)
  while (n--) *d++ = *s++;
}

BYTE_LOOP void byte_fill(unsigned char *d, unsigned char c, size_t n) {
#pragma clang loop vectorize(disable) unroll(disable)
  while (n--) *d++ = c;
}

struct Buffers {
  std::vector<unsigned char> src, dst;
  Buffers() : src(256 * 1024 + 16, 1), dst(256 * 1024 + 16) {}
  static Buffers &get() {
    static Buffers b;
    return b;
  }
};

// The source one byte off the destination's alignment, as a payload behind an
// odd-length header is.
template <class F>
void move(benchmark::State &state, F fn) {
  Buffers &b = Buffers::get();
  auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    fn(b.dst.data(), b.src.data() + 1, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <class F>
void fill(benchmark::State &state, F fn) {
  Buffers &b = Buffers::get();
  auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    fn(b.dst.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Move_kernel(benchmark::State &s) {
  move(s, [](unsigned char *d, const unsigned char *src, size_t n) { memmove(d, src, n); });
}
void Move_bytes(benchmark::State &s) { move(s, byte_move); }
void Move_libc(benchmark::State &s) {
  move(s, [](unsigned char *d, const unsigned char *src, size_t n) { __builtin_memmove(d, src, n); });
}
void Fill_kernel(benchmark::State &s) {
  fill(s, [](unsigned char *d, size_t n) { memset(d, 0, n); });
}
void Fill_bytes(benchmark::State &s) {
  fill(s, [](unsigned char *d, size_t n) { byte_fill(d, 0, n); });
}
void Fill_libc(benchmark::State &s) {
  fill(s, [](unsigned char *d, size_t n) { __builtin_memset(d, 0, n); });
}

// One group per size, so that each size's ratio stands alone.
#define SIZE(n)                                                                 \
  BENCHMARK(Move_kernel)->Name("Memmove" #n "/kernel")->Arg(n)->UseRealTime();  \
  BENCHMARK(Move_bytes)->Name("Memmove" #n "/byte_loop")->Arg(n)->UseRealTime(); \
  BENCHMARK(Move_libc)->Name("Memmove" #n "/host_libc")->Arg(n)->UseRealTime(); \
  BENCHMARK(Fill_kernel)->Name("Memset" #n "/kernel")->Arg(n)->UseRealTime();   \
  BENCHMARK(Fill_bytes)->Name("Memset" #n "/byte_loop")->Arg(n)->UseRealTime(); \
  BENCHMARK(Fill_libc)->Name("Memset" #n "/host_libc")->Arg(n)->UseRealTime()
SIZE(64);
SIZE(1500);
SIZE(150400);

}  // namespace

HALVERN_BENCH_MAIN()
