// The kernel's jump buffer: setjmp returns 0, longjmp comes back to it with
// 1 and the callee-saved registers and stack as they were; the debugger's
// fault recovery goes through it.
#include <gtest/gtest.h>

#include "machine/setjmp.h"
#include "sys/kdb.h"

namespace {

struct _jmp_buf jb;
int depth_reached;

[[gnu::noinline]] void dive(int n) {
  volatile char pad[256];
  pad[0] = static_cast<char>(n);
  depth_reached = n + pad[0] - n;
  if (n == 8) longjmp(&jb);
  dive(n + 1);
}

TEST(SetJmp, LongjmpReturnsOneToTheSavedContext) {
  volatile int locals = 41;  // lives in the frame longjmp restores
  volatile int passes = 0;
  depth_reached = 0;
  int r = setjmp(&jb);
  passes = passes + 1;
  if (r == 0) {
    EXPECT_EQ(passes, 1);
    locals = locals + 1;
    dive(0);
    FAIL() << "longjmp returned to its caller";
  }
  EXPECT_EQ(r, 1);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(locals, 42);
  EXPECT_EQ(depth_reached, 8);
}

// A frame of its own: get_current_fp must return it.
[[gnu::noinline, gnu::optimize("no-omit-frame-pointer")]] bool fp_is_mine() {
  return get_current_fp() == reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

TEST(SetJmp, CurrentFramePointerIsTheCallers) { EXPECT_TRUE(fp_is_mine()); }

TEST(SetJmp, DebuggerFaultRecoveryJumpsBackOnlyInsideTheDebugger) {
  struct kdb_jmpbuf buf;
  struct kdb_jmpbuf *old = kdb_jmpbuf(&buf);
  kdb_reenter();  // outside the debugger: returns
  volatile int faults = 0;
  kdb_active = 1;
  if (setjmp(&buf.buf) == 0) {
    kdb_reenter();
    ADD_FAILURE() << "kdb_reenter returned inside the debugger";
  } else {
    faults = faults + 1;
  }
  kdb_active = 0;
  EXPECT_EQ(faults, 1);
  EXPECT_EQ(kdb_jmpbuf(old), &buf);
}

}  // namespace
