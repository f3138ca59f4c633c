// A traced system call beside the untraced one: getpid from a hosted
// program on a booted kernel, with system-call entry and return traced
// into a file on a FAT volume (each record queued, then written by the
// trace writer), against the same call with tracing off.
#include "boot_bench.h"
#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/ktrace.h"

namespace {

constexpr int32_t kOpen = 5, kClose = 6, kGetpid = 20, kKtrace = 45, kMmap = 197, kNmount = 378;
constexpr uint32_t kPage = 0x20000000;

uint32_t put_string(uint32_t at, const char *s) {
  uint32_t n = 0;
  while (s[n] != '\0') n++;
  user_store(at, s, n + 1);
  return at;
}

// nmount of md1's FAT volume on /mnt.
int32_t mount_fat() {
  const char *pairs[] = {"fstype", "msdosfs", "fspath", "/mnt", "from", "/dev/md1"};
  uint32_t iov = kPage, strings = kPage + 256;
  for (uint32_t i = 0; i < 6; i++) {
    uint32_t s = put_string(strings, pairs[i]);
    uint32_t len = 0;
    while (pairs[i][len] != '\0') len++;
    user_store32(iov + 8 * i, s);
    user_store32(iov + 8 * i + 4, len + 1);
    strings += len + 1;
  }
  return usys::call(kNmount, {static_cast<int32_t>(iov), 6, 0});
}

int32_t trace(int ops, int facs) {
  return usys::call(kKtrace, {static_cast<int32_t>(kPage + 512), ops, facs, usys::call(kGetpid, {})});
}

void BM_traced(benchmark::State &state) {
  if (trace(KTROP_SET, KTRFAC_SYSCALL | KTRFAC_SYSRET) != 0) {
    state.SkipWithError("ktrace failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(usys::call(kGetpid, {}));
  trace(KTROP_CLEAR, KTRFAC_SYSCALL | KTRFAC_SYSRET);
}

void BM_untraced(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(usys::call(kGetpid, {}));
}

void ktrbench_main() {
  usys::call(kMmap, {static_cast<int32_t>(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  if (mount_fat() != 0) usys::exit(2);
  int32_t fd = usys::call(kOpen, {static_cast<int32_t>(put_string(kPage + 512, "/mnt/bench.ktr")), 0x201, 0644});
  if (fd < 0) usys::exit(3);
  usys::call(kClose, {fd});
  boot_bench::run_and_end();
}

void install(void *) {
  hosted_program_register("ktrbench", ktrbench_main);
  boot_bench::install_end_row();
}
SYSINIT(ktrace_bench_program, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

}  // namespace

BENCHMARK(BM_traced)->Name("getpid/kernel_traced");
BENCHMARK(BM_untraced)->Name("getpid/untraced");

int main(int argc, char **argv) { return boot_bench::boot(argc, argv, "ktrbench", 16) == 0 ? 0 : 1; }
