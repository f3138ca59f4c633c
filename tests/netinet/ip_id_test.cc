// Random IPv4 identifiers: never 0, no repeat within the window, the
// window's sysctl with its bounds and restart, the counters, and a
// generator without memory.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "kernel_locks.h"
#include "kmem_hooks.h"
#include "netinet/ip_id.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace {

int read_int(const char *name, int *v) {
  size_t len = sizeof *v;
  return kernel_sysctlbyname(nullptr, name, v, &len, nullptr, 0, nullptr, 0);
}
int write_int(const char *name, int v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}
int value(const char *name) {
  int v = -1;
  EXPECT_EQ(read_int(name, &v), 0) << name;
  return v;
}

class inet_randomid : public ::testing::Test {
 protected:
  // The generator's mutex and arc4's.
  void SetUp() override { static_locks_start(); }
  // The window and the switch as start-up leaves them, for the next case.
  void TearDown() override {
    EXPECT_EQ(write_int("net.inet.ip.random_id_period", IP_ID_PERIOD_DEFAULT), 0);
    ip_do_randomid = 0;
  }
};

TEST_F(inet_randomid, NeverZeroAndNoRepeatWithinTheWindow) {
  EXPECT_EQ(value("net.inet.ip.random_id"), 0) << "off by default";
  EXPECT_EQ(value("net.inet.ip.random_id_period"), IP_ID_PERIOD_DEFAULT);
  for (int window : {512, 2000}) {
    ASSERT_EQ(write_int("net.inet.ip.random_id_period", window), 0);
    EXPECT_EQ(value("net.inet.ip.random_id_period"), window);
    EXPECT_EQ(value("net.inet.ip.random_id_total"), 0) << "a new window restarts the counters";
    EXPECT_EQ(value("net.inet.ip.random_id_collisions"), 0);
    std::map<uint16_t, int> last;  // value -> draw that gave it
    const int draws = 40 * window;
    for (int i = 0; i < draws; i++) {
      uint16_t v = ip_randomid();
      ASSERT_NE(v, 0);
      auto it = last.find(v);
      if (it != last.end()) ASSERT_GE(i - it->second, window) << "value " << v << " repeated";
      last[v] = i;
    }
    EXPECT_EQ(value("net.inet.ip.random_id_total"), draws);
    EXPECT_GT(value("net.inet.ip.random_id_collisions"), 0) << "draws inside the window are redrawn";
    EXPECT_GT(last.size(), 10000u) << "values spread over the 16 bits";
  }
}

TEST_F(inet_randomid, TheWindowSysctlKeepsItsBounds) {
  ASSERT_EQ(write_int("net.inet.ip.random_id_period", 600), 0);
  for (int i = 0; i < 10; i++) (void)ip_randomid();
  for (int bad : {511, 32769, 0, -1}) {
    EXPECT_EQ(write_int("net.inet.ip.random_id_period", bad), EINVAL) << bad;
    EXPECT_EQ(value("net.inet.ip.random_id_period"), 600) << "the old window stays";
    EXPECT_EQ(value("net.inet.ip.random_id_total"), 10) << "and its counters";
  }
  EXPECT_EQ(write_int("net.inet.ip.random_id_period", 32768), 0);
  EXPECT_EQ(write_int("net.inet.ip.random_id_period", 512), 0);
  EXPECT_EQ(value("net.inet.ip.random_id_total"), 0);
  EXPECT_NE(write_int("net.inet.ip.random_id_total", 5), 0) << "the counters are read-only";
  EXPECT_EQ(write_int("net.inet.ip.random_id", 1), 0);
  EXPECT_EQ(ip_do_randomid, 1);
  ip_do_randomid = 0;
}

// Without memory for the ring the generator gives 1 and tries again on
// every draw; it recovers once memory returns.
TEST_F(inet_randomid, WithoutMemoryEveryDrawGivesOne) {
  kmem::fail_nowait(true);
  EXPECT_EQ(ip_id_set_period(1024), 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ip_randomid(), 1);
  kmem::fail_once(2);  // the ring is had, the map is not
  EXPECT_EQ(ip_randomid(), 1);
  EXPECT_EQ(kmem::blocks(M_IPID), 0) << "a half-built generator is taken back";
  kmem::fail_nowait(false);
  EXPECT_NE(ip_randomid(), 0);
  EXPECT_EQ(random_id_total, 1);
  EXPECT_EQ(kmem::blocks(M_IPID), 2);
}

}  // namespace
