// The leak check of a process that runs kernel code without booting the
// board: host memory that only kernel memory points at is held, and host
// memory nothing points at is a leak. Each case exits a child process, whose
// exit runs the check.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "kernel_names.h"
#include "support/leak_check.h"
#include "sys/malloc.h"
#include "sys/param.h"

namespace {

bool exited_clean(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
bool exited_failing(int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }

// A host block whose one pointer is written into kernel memory the kernel
// holds; every other copy of the pointer is wiped.
__attribute__((noinline)) void keep_only_in_kernel_memory(void **slot) {
  auto *block = new int[64];
  block[0] = 1;
  *static_cast<void *volatile *>(slot) = block;
}

__attribute__((noinline)) void drop_a_block() {
  auto *block = new int[64];
  *static_cast<int volatile *>(block) = 1;
}

TEST(KernelMemoryLeakCheck, HostMemoryThatOnlyKernelMemoryHoldsIsNoLeak) {
#if !defined(HALVERN_LEAK_CHECKS)
  GTEST_SKIP() << "no leak checker in this build";
#endif
  EXPECT_EXIT(
      {
        auto **kernel_slots = static_cast<void **>(kern_malloc(PAGE_SIZE, M_TEMP, M_WAITOK | M_ZERO));
        keep_only_in_kernel_memory(&kernel_slots[17]);
        exit(0);
      },
      exited_clean, "");
}

TEST(KernelMemoryLeakCheck, HostMemoryNothingHoldsIsReported) {
#if !defined(HALVERN_LEAK_CHECKS)
  GTEST_SKIP() << "no leak checker in this build";
#endif
  EXPECT_EXIT(
      {
        void *kernel_memory = kern_malloc(PAGE_SIZE, M_TEMP, M_WAITOK | M_ZERO);
        (void)kernel_memory;
        drop_a_block();
        exit(0);
      },
      exited_failing, "detected memory leaks");
}

}  // namespace
