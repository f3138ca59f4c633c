// A caught signal beside the cheapest system call: kill of the process's
// own pid with SIGUSR1 caught by a handler (the call, posting, delivery on
// the way out, the trampoline, the handler and the context's return call)
// against a getpid round trip, both from a hosted program on a booted
// kernel.
#include "boot_bench.h"
#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/signal.h"

namespace {

constexpr int32_t kGetpid = 20, kKill = 37, kMmap = 197, kSigaction = 416;
constexpr uint32_t kPage = 0x20000000;

void on_usr1(int32_t, int32_t, uint32_t) { user_store32(kPage, user_load32(kPage) + 1); }

void BM_caught_signal(benchmark::State &state) {
  int32_t pid = usys::call(kGetpid, {});
  user_store32(kPage, 0);
  for (auto _ : state) usys::call(kKill, {pid, SIGUSR1});
  if (user_load32(kPage) != static_cast<uint32_t>(state.iterations())) state.SkipWithError("a signal was not caught");
}

void BM_getpid(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(usys::call(kGetpid, {}));
}

void sigbench_main() {
  usys::call(kMmap, {static_cast<int32_t>(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  uint32_t act = kPage + 64;
  user_store32(act, user_code_address(reinterpret_cast<const void *>(on_usr1)));
  for (uint32_t i = 4; i < 24; i += 4) user_store32(act + i, 0);
  usys::call(kSigaction, {SIGUSR1, static_cast<int32_t>(act), 0});
  boot_bench::run_and_end();
}

void install(void *) {
  hosted_program_register("sigbench", sigbench_main);
  boot_bench::install_end_row();
}
SYSINIT(signal_bench_program, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

}  // namespace

BENCHMARK(BM_caught_signal)->Name("caught_signal/kernel");
BENCHMARK(BM_getpid)->Name("caught_signal/getpid");

int main(int argc, char **argv) { return boot_bench::boot(argc, argv, "sigbench") == 0 ? 0 : 1; }
