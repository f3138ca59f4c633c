// The system-call path and user copies beside their plain forms: a getpid
// round trip through syscall against a direct call of its handler, and a
// 4 KiB copyin through the software page walk against memcpy.
#include <cstring>

#include "bench_support.h"
#include "kernel_names.h"
#include "user_space.h"

// Times kernel entry points against plain baselines. The getpid and copyin cases share one lazily
// built user address space, while the memcpy case uses only static arrays.
extern "C" int copyin(const void *udaddr, void *kaddr, size_t len);

namespace {

constexpr uint32_t kStack = 0xbfbfe000, kBuf = 0x08100000;

// Built on the first call and never deleted, so its mappings outlast every benchmark. The two
// adjacent buffer pages are both needed by the copy that crosses between them.
user_space &space() {
  static user_space *us = [] {
    auto *u = new user_space();
    u->map(kStack);
    u->map(kBuf);
    u->map(kBuf + PAGE_SIZE);
    return u;
  }();
  return *us;
}

void BM_getpid_syscall(benchmark::State &state) {
  space();
  struct trapframe tf = {};
  for (auto _ : state) {
    // The frame is refilled on each pass because the call leaves its result in tf_eax, where the
    // next pass needs the call number again.
    tf.tf_eax = 20;
    tf.tf_esp = static_cast<int32_t>(kStack);
    tf.tf_err = 2;
    tf.tf_cs = UCSEL;
    kern_syscall(&tf);
    benchmark::DoNotOptimize(tf.tf_eax);
  }
}

void BM_getpid_direct(benchmark::State &state) {
  user_space &us = space();
  int32_t args[8];
  for (auto _ : state) {
    kern_getpid(&us.td, args);
    benchmark::DoNotOptimize(us.td.td_retval[0]);
  }
}

void BM_copyin_4k(benchmark::State &state) {
  space();
  static char k[PAGE_SIZE];
  for (auto _ : state) {
    // With 4,096-byte pages, starting at 0x800 takes 2,048 bytes from each page, so one copy needs
    // two translations.
    int e = copyin(user_space::ua(kBuf + 0x800), k, sizeof k);  // spans two pages
    benchmark::DoNotOptimize(e);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAGE_SIZE);
}

void BM_memcpy_4k(benchmark::State &state) {
  static char src[2 * PAGE_SIZE], dst[PAGE_SIZE];
  // Passing the pointers through DoNotOptimize keeps the compiler from specialising the copy for
  // known arrays.
  char *s = src, *d = dst;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(d);
    // The same 0x800 offset as the copyin source; the copy ends at 0x1800, inside the two-page
    // array.
    std::memcpy(d, s + 0x800, PAGE_SIZE);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAGE_SIZE);
}

}  // namespace

BENCHMARK(BM_getpid_syscall)->Name("syscall_getpid/kernel");
BENCHMARK(BM_getpid_direct)->Name("syscall_getpid/direct_handler");
BENCHMARK(BM_copyin_4k)->Name("copyin_4k/kernel");
BENCHMARK(BM_memcpy_4k)->Name("copyin_4k/memcpy");

int main(int argc, char **argv) { return bench::run(argc, argv); }
