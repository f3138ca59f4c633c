// A booted node outlives its watchdog's period: the node's keeper pets the
// software watchdog as the router's daemon would, so a test longer than the
// period does not end in "Loss of soft watchdog".

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "inet_node.h"

namespace {

TEST(inet_node_watchdog, ANodeOutlivesThreeTimesTheWatchdogsPeriod) {
  inetnode::node node;
  ASSERT_EQ(node.boot({}), "");
  ASSERT_EQ(node.cmd("dog 3")["err"], "0") << node.console();
  EXPECT_EQ(node.cmd("dog 0")["err"], "22") << "a period of none is refused";
  sleep(9);
  inetnode::answer a = node.cmd("ticks");
  EXPECT_EQ(a["err"], "0") << node.console();
  EXPECT_EQ(node.console().find("Loss of soft watchdog"), std::string::npos) << node.console();
}

}  // namespace
