// A system call beside its plain form: a getpid round trip from a hosted
// user program (int 0x80, the stub, syscall, the return to user mode)
// against the host's own getpid system call.
#include <sys/syscall.h>

#include "bench_support.h"
#include "kernel_names.h"
#include "user_harness.h"

// The C library's syscall(2), by its link name: the kernel headers give the
// name syscall to the kernel's own entry.
extern "C" long host_syscall(long number, ...) __asm__("syscall");

namespace {

constexpr uint32_t kStackTop = 0xbfbfe000;
constexpr int32_t kGetpid = 20;

user_space &space() {
  static user_space *us = [] {
    auto *u = new user_space();
    for (uint32_t va = kStackTop - 4 * PAGE_SIZE; va < kStackTop; va += PAGE_SIZE) u->map(va);
    user_harness::set_up(*u);
    return u;
  }();
  return *us;
}

// The benchmark's loop runs inside the program; its state is the
// harness's, not the program's, so a host global carries it in.
benchmark::State *running;
void getpid_program() {
  for (auto _ : *running) {
    user_result r = user_syscall(kGetpid, 0, nullptr);
    benchmark::DoNotOptimize(r.eax);
  }
}

void BM_getpid_user_mode(benchmark::State &state) {
  user_space &us = space();
  running = &state;
  user_harness::run(&us.td, getpid_program, kStackTop - 16);
  if (user_harness::end_how != USER_END_RETURNED) state.SkipWithError("the program did not return");
}

// The host kernel's getpid, entered through its system-call instruction
// (syscall(2) skips any library cache of the process id).
void BM_getpid_host(benchmark::State &state) {
  for (auto _ : state) {
    long pid = host_syscall(SYS_getpid);
    benchmark::DoNotOptimize(pid);
  }
}

}  // namespace

BENCHMARK(BM_getpid_user_mode)->Name("getpid/kernel");
BENCHMARK(BM_getpid_host)->Name("getpid/host_syscall");

int main(int argc, char **argv) { return bench::run(argc, argv); }
