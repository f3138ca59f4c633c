// Static nodes found by dotted name, read and written on kernel buffers.
#include <gtest/gtest.h>

#include "sys/errno.h"
#include "sys/sysctl.h"

namespace {
int32_t test_knob = 7;
char test_text[8] = "abc";
}  // namespace

SYSCTL_NODE(_debug, OID_AUTO, sysctltest, CTLFLAG_RW, nullptr, "test node");
SYSCTL_INT(_debug_sysctltest, OID_AUTO, knob, CTLFLAG_RW, &test_knob, 0, "a knob");
SYSCTL_INT(_debug_sysctltest, OID_AUTO, fixed, CTLFLAG_RD, nullptr, 42, "a constant");
SYSCTL_STRING(_debug_sysctltest, OID_AUTO, text, CTLFLAG_RW, test_text, sizeof test_text, "a text");

TEST(Sysctl, ReadsWritesAndRefuses) {
  int32_t v = 0, nv = 9;
  size_t len = sizeof v, got = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "debug.sysctltest.knob", &v, &len, &nv, sizeof nv, &got, 0), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(test_knob, 9);
  EXPECT_EQ(got, sizeof v);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "debug.sysctltest.fixed", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.sysctltest.fixed", &v, &len, &nv, sizeof nv, nullptr, 0), EPERM);
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "sysctltest.knob", &v, &len, nullptr, 0, nullptr, 0), ENOENT);
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.sysctltest", &v, &len, nullptr, 0, nullptr, 0), EISDIR);

  char buf[2];
  size_t blen = sizeof buf;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.sysctltest.text", buf, &blen, nullptr, 0, &got, 0), ENOMEM);
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.sysctltest.text", nullptr, nullptr, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.sysctltest.text", nullptr, nullptr, "longer!!", 8, nullptr, 0), EINVAL);
  EXPECT_STREQ(test_text, "abc");
}
