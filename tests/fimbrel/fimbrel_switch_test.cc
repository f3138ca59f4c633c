// The DX switch driven through the board's programmable logic: start-up
// on the timer's terms, the register writes of each port's set-up, a
// failing port 9, the link status it reads and the commands it takes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board_dx.h"
#include "console.h"
#include "dunsel_board.h"
#include "pmap_fixture.h"
#include "dev/fimbrel/fimbrel.h"
#include "dev/fimbrel/vorline_mgmt.h"
#include "platform/qrv_re.h"
#include "platform/qrv_gpio_board.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"

// The start-up timer's re-arms, counted instead of queued.
namespace {
int timeouts_armed;
}
extern "C" struct callout_handle __wrap_timeout(timeout_t *, void *, int) {
  timeouts_armed++;
  return {nullptr};
}

namespace {

class fimbrel_switch : public ::testing::Test {
 protected:
  void SetUp() override {
    fimbrel_reset();
    saved_re_ = this_re;
  }
  void TearDown() override {
    fimbrel_reset();
    dunsel_board::down();
    this_re = saved_re_;
    delete k_;
  }
  // A board of the family whose logic reaches the switch, its GPIO set up.
  void boot(bool enabled = true) {
    k_ = new early_kernel(dunsel_board::settings(),
                          enabled ? std::vector<std::string>{"enable_management_port=1"} : std::vector<std::string>{});
    dunsel_board::up();
    dx = board_dx_get();
    ASSERT_NE(dx, nullptr);
    dx->writes.clear();
  }
  // Whether the writes hold this one.
  bool wrote(uint32_t addr, uint32_t value) const {
    for (auto &w : dx->writes)
      if (w.first == addr && w.second == value) return true;
    return false;
  }
  size_t first_write(uint32_t addr) const {
    for (size_t i = 0; i < dx->writes.size(); i++)
      if (dx->writes[i].first == addr) return i;
    return dx->writes.size();
  }

  early_kernel *k_ = nullptr;
  board_dx *dx = nullptr;
  const re_data *saved_re_ = nullptr;
};

TEST_F(fimbrel_switch, StartUpWritesEachPortsSetUp) {
  boot();
  ASSERT_EQ(fimbrel_init(), 0);
  EXPECT_EQ(g_fimbrel_driver_inited, 1);
  EXPECT_EQ(phy_addr[2], 2);
  EXPECT_EQ(phy_addr[3], 3);
  EXPECT_EQ(phy_addr[9], 9);
  // Start-up words, in order.
  const std::pair<uint32_t, uint32_t> startup[] = {{0x58, 0x00010000}, {0x108, 0x40}, {0x0b800000, 0x8241},
                                                   {0x58, 0x00184013}, {0x04004030, 0x18800}};
  size_t at = 0;
  for (const auto &w : startup) {
    bool found = false;
    for (; at < dx->writes.size() && !found; at++) found = dx->writes[at] == w;
    EXPECT_TRUE(found) << std::hex << w.first << " = " << w.second;
  }
  // Port set-up: the first words, port 9's edge and MTU words, and the
  // MTUs and enables of all three.
  for (int port : {9, 2, 3}) {
    SCOPED_TRACE(port);
    const uint32_t p = 0x0a800000 + static_cast<uint32_t>(port) * 0x100;
    EXPECT_TRUE(wrote(p + 0x34, 0x8600));
    EXPECT_TRUE(wrote(p + 0x28, 0x601E));
    EXPECT_TRUE(wrote(p + 0x04, static_cast<uint32_t>(port) * 128 + 5));
    EXPECT_TRUE(wrote(p + 0x24, 0));
    const uint32_t mtu = port == 9 ? 9018 : 1518;
    EXPECT_EQ((dx->regs[p] >> 2) & 0x1FFF, mtu / 2);
    EXPECT_EQ(dx->regs[p] & 0x8001, 0x8001u);
  }
  EXPECT_TRUE(wrote(0x0b800328, 0x427));
  EXPECT_TRUE(wrote(0x0780001c, 0x200));
  EXPECT_EQ(dx->regs[0x0a800914] & 0xF, 0xCu);
  EXPECT_TRUE(wrote(0x0a800900 + 0x0C, 0x9134));
  EXPECT_TRUE(dx->regs[0x04804020] & 0x10);
  EXPECT_TRUE(dx->regs[0x04004020] & 0x10);
  // VLAN edges: 3 for port 2, 4 for port 3, with their member bits.
  for (int port : {2, 3}) {
    SCOPED_TRACE(port);
    const uint32_t vid = static_cast<uint32_t>(port) + 1;
    ASSERT_EQ(dx->vlans[vid].size(), 3u);
    EXPECT_EQ(dx->vlans[vid][1], 0xC00u);
    EXPECT_EQ(dx->vlans[vid][2], (1u << (2 * port + 24)) | 3);
    EXPECT_TRUE(wrote(0x0b800324, vid | 0x8000));
    EXPECT_TRUE(wrote(0x0b800328, static_cast<uint32_t>(port) << 2 | 0x403));
    const uint32_t c = 0x02000000 + static_cast<uint32_t>(port) * 0x1000;
    EXPECT_EQ(dx->regs[c] & 0xFF800000, 0x12800000u);
    EXPECT_TRUE(dx->regs[c] & 0x8000);
  }
  // The PHYs: 88E1149s reset with autonegotiation, the 88E1112 forced.
  EXPECT_EQ(dx->phys[2].regs[0x000] & 0x1000, 0x1000);
  EXPECT_EQ(dx->phys[9].regs[0x000] & 0x3140, 0x2100);
  EXPECT_EQ(dx->phys[9].regs[0x009] & 0x100, 0);
  EXPECT_EQ(dx->phys[3].regs[0x313] & 0xFF, 0x04);
}

TEST_F(fimbrel_switch, AFailingPort9LeavesTheSwitchUnstarted) {
  boot();
  dx->refuse_addr = 0x0a800934;  // the first word of port 9's set-up
  console_capture cap;
  EXPECT_NE(fimbrel_init(), 0);
  EXPECT_EQ(g_fimbrel_driver_inited, 0);
  EXPECT_NE(cap.text().find("failed to write dx register 0x0a800934\nfimbrel module - failed to initialize ICH5 port\n"),
            std::string::npos)
      << cap.text();
  EXPECT_EQ(first_write(0x0a800234), dx->writes.size());  // port 2 untouched
  EXPECT_EQ(first_write(0x0a800334), dx->writes.size());
}

TEST_F(fimbrel_switch, WithoutTheManagementPortNothingStarts) {
  boot(false);
  EXPECT_EQ(fimbrel_init(), 0);
  EXPECT_EQ(g_fimbrel_driver_inited, 0);
  EXPECT_TRUE(dx->writes.empty());
}

TEST_F(fimbrel_switch, TheTimerWaitsForTheBoardLogicAtMostTwelveCalls) {
  boot();
  g_dunsel_gpio_inited = 0;
  fimbrel_timeo_callback(nullptr);
  fimbrel_timeo_callback(nullptr);
  EXPECT_EQ(g_fimbrel_driver_inited, 0);
  g_dunsel_gpio_inited = 1;
  fimbrel_timeo_callback(nullptr);  // the third call
  EXPECT_EQ(g_fimbrel_driver_inited, 1);
  EXPECT_EQ(fimbrel_timeo_calls, 3);

  fimbrel_reset();
  g_dunsel_gpio_inited = 0;
  // Each call re-arms itself through the eleventh: at most 12 calls run.
  timeouts_armed = 0;
  for (int i = 0; i < 20; i++) fimbrel_timeo_callback(nullptr);
  EXPECT_EQ(timeouts_armed, 11);
}

TEST_F(fimbrel_switch, LinkStatusAndCommands) {
  boot();
  ASSERT_EQ(fimbrel_init(), 0);
  const struct {
    uint16_t r17;
    bool link;
    uint64_t speed;
    uint8_t duplex;
  } rows[] = {{0x0000, true, 10000000, 0},
              {0x6000, true, 100000000, 1},
              {0xA000, false, 1000000000, 1},
              {0xE000, true, 1000000000, 1}};  // speed bits 3 keep the speed
  fimbrel_link_status st = {};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.r17);
    dx->phy17[2] = r.r17;
    dx->link[2] = r.link;
    fimbrel_ich5_cmd_handler(0, FIMBREL_CMD_LINK, &st);
    EXPECT_EQ(st.link, r.link ? 1 : 0);
    EXPECT_EQ(st.speed, r.speed);
    EXPECT_EQ(st.duplex, r.duplex);
  }
  fimbrel_ich5_cmd_handler(1, FIMBREL_CMD_STOP, nullptr);
  EXPECT_EQ(dx->regs[0x0a800300] & 1, 0u);
  fimbrel_ich5_cmd_handler(1, FIMBREL_CMD_START, nullptr);
  EXPECT_EQ(dx->regs[0x0a800300] & 1, 1u);
  console_capture cap;
  fimbrel_ich5_cmd_handler(0, 7, &st);
  fimbrel_ich5_cmd_handler(0, FIMBREL_CMD_LINK, nullptr);
  EXPECT_EQ(cap.text(), "fimbrel - unknown command received for fxp0\nfimbrel - Null status structure passed\n");
}

}  // namespace
