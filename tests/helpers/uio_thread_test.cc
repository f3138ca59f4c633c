// The thread side of user copies: uiomove marks the current thread for the
// whole copy and restores the mark it found.
#include <gtest/gtest.h>

#include <vector>

#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "user_memory.h"

namespace {
std::vector<int> flags_seen;  // the thread's flag word at each copyout
}

extern "C" int __real_copyout(const void *kaddr, void *udaddr, size_t len);
extern "C" int __wrap_copyout(const void *kaddr, void *udaddr, size_t len) {
  flags_seen.push_back(curthread != nullptr ? curthread->td_pflags : -1);
  return __real_copyout(kaddr, udaddr, len);
}

namespace {

TEST(UioThread, DeadlockTreatmentHeldDuringTheCopyOnly) {
  // One page at user address 0, the thread of its process current.
  user_memory mem(4096);
  struct thread &td = *mem.thread();
  struct {
    int before;  // the thread's flags on entry
  } cases[] = {{0}, {TDP_DEADLKTREAT}, {0x1}};
  for (auto &c : cases) {
    td.td_pflags = c.before;
    flags_seen.clear();
    char k[4] = "abc";
    struct iovec iov[2] = {{reinterpret_cast<void *>(uintptr_t{0}), 2}, {reinterpret_cast<void *>(uintptr_t{8}), 2}};
    struct uio uio = {iov, 2, 0, 4, SEG_USER, DIR_READ, &td};
    ASSERT_EQ(uiomove(k, 4, &uio), 0);
    ASSERT_EQ(flags_seen.size(), 2u);
    for (int f : flags_seen) EXPECT_NE(f & TDP_DEADLKTREAT, 0) << c.before;
    EXPECT_EQ(td.td_pflags, c.before);
  }
  // A failing copy restores it too.
  td.td_pflags = 0;
  struct iovec bad = {mem.ua(4094), 4};
  struct uio uio = {&bad, 1, 0, 4, SEG_USER, DIR_READ, &td};
  char k[4] = "abc";
  EXPECT_NE(uiomove(k, 4, &uio), 0);
  EXPECT_EQ(td.td_pflags, 0);
}

}  // namespace
