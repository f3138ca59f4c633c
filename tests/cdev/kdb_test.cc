// The debugger interface: back-end selection and its nodes, traps, the
// console break sequence and stack-trace records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "sys/kdb.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/errno.h"

// The test's back-ends "ddb" and "gdb" (test_backends_*.cc, linked in
// that order after the kernel's own "null").
extern int ddb_traps, gdb_traps;

namespace {

std::string get_string(const char *name, int *error) {
  char buf[64] = {};
  size_t len = sizeof buf;
  *error = kernel_sysctlbyname(nullptr, name, buf, &len, nullptr, 0, nullptr, 0);
  return buf;
}

int set_string(const char *name, const char *v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, v, strlen(v) + 1, nullptr, 0);
}

TEST(Kdb, EqualPrioritiesPickTheFirstBackend) {
  std::string out;
  {
    console_capture con;
    kdb_init();
    out = con.text();
  }
  EXPECT_EQ(out, "KDB: debugger backends: ddb gdb\nKDB: current backend: ddb\n");
  int error;
  EXPECT_EQ(get_string("debug.kdb.available", &error), "ddb gdb ");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(get_string("debug.kdb.current", &error), "ddb");

  struct {
    const char *name;
    int error;
    const char *current;
  } cases[] = {{"null", EINVAL, "ddb"}, {"xyz", EINVAL, "ddb"}, {"gdb", 0, "gdb"}, {"ddb", 0, "ddb"}};
  for (const auto &c : cases) {
    EXPECT_EQ(set_string("debug.kdb.current", c.name), c.error) << c.name;
    EXPECT_EQ(get_string("debug.kdb.current", &error), c.current) << c.name;
  }
}

TEST(Kdb, TrapsReachTheCurrentBackendOnce) {
  {
    console_capture con;
    kdb_init();
  }
  ddb_traps = gdb_traps = 0;
  static int callbacks[2];
  callbacks[0] = callbacks[1] = 0;
  plev_kdb_callback = [](int entering) { callbacks[entering]++; };
  just_left_kernel_debugger = 0;
  EXPECT_EQ(kdb_trap(3, 0, nullptr), 3);  // inside, kdb_active was 1
  EXPECT_EQ(kdb_active, 0);
  EXPECT_EQ(ddb_traps, 1);
  EXPECT_EQ(callbacks[1], 1);
  EXPECT_EQ(callbacks[0], 1);
  EXPECT_EQ(just_left_kernel_debugger, 1);

  // Nested entries are refused.
  kdb_active = 1;
  EXPECT_EQ(kdb_trap(3, 0, nullptr), 0);
  int v = 1;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.kdb.enter", nullptr, nullptr, &v, sizeof v, nullptr, 0), EBUSY);
  EXPECT_EQ(set_string("debug.kdb.current", "gdb"), EBUSY);
  kdb_active = 0;
  EXPECT_EQ(ddb_traps, 1);

  std::string out;
  {
    console_capture con;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.kdb.enter", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
    kdb_backtrace();
    out = con.text();
  }
  EXPECT_EQ(ddb_traps, 2);
  EXPECT_EQ(out, "KDB: enter: sysctl debug.kdb.enter\nKDB: stack backtrace:\n(trace)\n");
  plev_kdb_callback = nullptr;
}

TEST(Kdb, BreakSequence) {
  struct {
    std::vector<int> keys;
    int completes_at;  // index of the key that completes, -1 for none
  } cases[] = {
      {{13, 126, 2}, 2},
      {{13, 126, 126, 2}, -1},
      {{'a', 13, 126, 2}, 3},
      {{13, 'x', 126, 2}, -1},
      {{13, 126, 2, 2}, 2},
  };
  for (const auto &c : cases) {
    int state = 0, at = -1;
    for (size_t i = 0; i < c.keys.size(); i++)
      if (kdb_alt_break(c.keys[i], &state) && at == -1) at = static_cast<int>(i);
    EXPECT_EQ(at, c.completes_at);
  }
}

TEST(Kdb, StackRecordsHoldEighteenAddresses) {
  struct stack *st = stack_create();
  for (int i = 0; i < 18; i++) EXPECT_EQ(stack_put(st, 0x1000 + i), 0);
  EXPECT_EQ(stack_put(st, 0x2000), -1);
  EXPECT_EQ(st->depth, 18);
  EXPECT_EQ(st->pcs[17], 0x1011u);

  struct stack *copy = stack_create();
  stack_copy(st, copy);
  EXPECT_EQ(copy->depth, 18);
  stack_zero(copy);
  EXPECT_EQ(copy->depth, 0);
  stack_put(copy, 0x1234);
  stack_put(copy, 0x5678);

  std::string out;
  {
    console_capture con;
    stack_print(copy);
    out = con.text();
  }
  EXPECT_EQ(out, "#0 0x1234 at Unknown func+0\n#1 0x5678 at Unknown func+0\n");
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 128, SB_AUTOEXTEND);
  stack_sbuf_print(sb, copy);
  sbuf_finish(sb);
  EXPECT_STREQ(sbuf_data(sb), "#0 0x1234 at Unknown func+0\n#1 0x5678 at Unknown func+0\n");
  sbuf_delete(sb);
  stack_destroy(copy);
  stack_destroy(st);
}

TEST(Kdb, ThreadSelection) { EXPECT_EQ(kdb_thr_select(nullptr), EINVAL); }

}  // namespace
