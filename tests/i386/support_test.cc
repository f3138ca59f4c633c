// User-memory access: every access outside user memory fails with EFAULT
// and copies nothing past the fault.
#include <gtest/gtest.h>

#include "machine/user_window.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

class UserCopy : public ::testing::Test {
 protected:
  unsigned char user[64];
  void SetUp() override {
    memset(user, 0, sizeof user);
    user_window_set(user, sizeof user);
  }
  void TearDown() override { user_window_set(nullptr, 0); }
  static void *ua(uintptr_t a) { return reinterpret_cast<void *>(a); }
};

TEST_F(UserCopy, BoundsGiveEfault) {
  char k[8] = "kernel";
  EXPECT_EQ(copyout(k, ua(56), 8), 0);
  EXPECT_EQ(copyout(k, ua(57), 8), EFAULT);
  EXPECT_EQ(copyin(ua(60), k, 8), EFAULT);
  EXPECT_EQ(copyin(ua(UINT32_MAX), k, 2), EFAULT);
  EXPECT_EQ(subyte(ua(63), 'x'), 0);
  EXPECT_EQ(subyte(ua(64), 'x'), -1);
  EXPECT_EQ(fubyte(ua(63)), 'x');
  EXPECT_EQ(suword(ua(4), 0x11223344), 0);
  EXPECT_EQ(fuword(ua(4)), 0x11223344);
  EXPECT_EQ(user[4], 0x44);  // little-endian words
}

TEST_F(UserCopy, StringsReportLengthAndErrors) {
  memcpy(user, "init\0", 5);
  char k[16];
  size_t done = 0;
  EXPECT_EQ(copyinstr(ua(0), k, sizeof k, &done), 0);
  EXPECT_STREQ(k, "init");
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(copyinstr(ua(0), k, 3, &done), ENAMETOOLONG);
  EXPECT_EQ(done, 3u);
  memset(user + 60, 'a', 4);
  EXPECT_EQ(copyinstr(ua(60), k, sizeof k, &done), EFAULT);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(copyoutstr("halvern", ua(40), 16, &done), 0);
  EXPECT_EQ(done, 8u);
  EXPECT_STREQ(reinterpret_cast<char *>(user + 40), "halvern");
}

}  // namespace
