// The management-port switch read from the kernel environment, and the
// address hook behind hw.re.vorline_fxp_macaddr: its checks, its one
// registration and the board types it forwards on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "pmap_fixture.h"
#include "dev/fimbrel/vorline_mgmt.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace {

// Reads the management-port switch by function and by sysctl, and sends address records through
// the sysctl to a registered routine. That routine is record, which keeps what it gets in calls
// and returns answer, so a test can see both whether a write was forwarded and whether its result
// came back. The registration and qrv_re_type are global, so the fixture clears the one around
// each test and restores the other.
std::vector<vorline_fxp_mac> calls;
int answer;
int record(vorline_fxp_mac rec) {
  calls.push_back(rec);
  return answer;
}
// Returns something record does not return here, so a replaced registration would show in the
// result of a write.
int other(vorline_fxp_mac) { return EIO; }

class fimbrel_vorline : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_type_ = qrv_re_type;
    calls.clear();
    answer = 0;
    vorline_set_fxp_mac_reset();
  }
  void TearDown() override {
    qrv_re_type = saved_type_;
    vorline_set_fxp_mac_reset();
    delete k_;
  }
  // May be called several times in one test; the old kernel goes before the next is made.
  void boot(const std::vector<std::string> &env = {}) {
    delete k_;
    k_ = new early_kernel({}, env);
  }
  // The mac needs at least six bytes, because six are copied whatever its size.
  static int write_mac(uint16_t index, std::vector<uint8_t> mac) {
    vorline_fxp_mac rec = {index, {}};
    memcpy(rec.mac, mac.data(), 6);
    return kernel_sysctlbyname(nullptr, "hw.re.vorline_fxp_macaddr", nullptr, nullptr, &rec, sizeof rec, nullptr, 0);
  }

  early_kernel *k_ = nullptr;

 private:
  int saved_type_ = 0;
};

// Hex and leading zeros are accepted, but "1x" is refused for the text after its digit.
TEST_F(fimbrel_vorline, OnlyAWholeNumberEqualToOneEnables) {
  const struct {
    const char *value;  // null: unset
    int enabled;
  } rows[] = {{"1", 1}, {"0x1", 1}, {"01", 1}, {"1x", 0}, {"2", 0}, {"", 0}, {"0", 0}, {nullptr, 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.value == nullptr ? "(unset)" : r.value);
    boot(r.value == nullptr ? std::vector<std::string>{} : std::vector<std::string>{std::string("enable_management_port=") + r.value});
    EXPECT_EQ(vorline_mgmt_port_driver_enabled(), r.enabled);
    // Starts at neither 0 nor 1, so a read that stores nothing fails the comparison.
    int node = -1;
    size_t len = sizeof node;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.vorline_mgmt_port_enabled", &node, &len, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(node, r.enabled);
  }
}

TEST_F(fimbrel_vorline, TheFirstRegistrationStays) {
  boot();
  vorline_register_set_fxp_mac_driver_fn(record);
  console_capture cap;
  vorline_register_set_fxp_mac_driver_fn(other);
  EXPECT_EQ(cap.text(),
            "vorline_register_set_fxp_mac_driver_fn: The set fxp port mac function is already                "
            "registered\n");
  // One of the forwarding types in the table of the next test; on another board type the write
  // would return 0 without a call.
  qrv_re_type = 17;
  answer = 0;
  EXPECT_EQ(write_mac(1, {0x02, 0, 0, 0, 0, 9}), 0);
  ASSERT_EQ(calls.size(), 1u);
}

TEST_F(fimbrel_vorline, WritesAreCheckedAndForwardedOnlyOnHookedBoards) {
  boot();
  // Six zero bytes are refused, with or without a routine.
  EXPECT_EQ(write_mac(1, {0, 0, 0, 0, 0, 0}), EINVAL);
  vorline_register_set_fxp_mac_driver_fn(record);
  EXPECT_EQ(write_mac(1, {0, 0, 0, 0, 0, 0}), EINVAL);
  const struct {
    int type;
    bool forwarded;
  } rows[] = {{0, false}, {12, false}, {13, true}, {14, true}, {15, false}, {17, true},
              {18, true}, {19, false}, {20, true}, {23, true}, {24, false}};
  // A non-zero answer tells the two outcomes apart: a forwarded write returns EBUSY from the
  // routine, and one on another board returns 0 with no call made.
  answer = EBUSY;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.type);
    qrv_re_type = r.type;
    calls.clear();
    EXPECT_EQ(write_mac(2, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}), r.forwarded ? EBUSY : 0);
    ASSERT_EQ(calls.size(), r.forwarded ? 1u : 0u);
    if (!r.forwarded) continue;
    EXPECT_EQ(calls[0].ifd_index, 2);
    EXPECT_EQ(calls[0].mac[5], 0x55);
  }
}

}  // namespace
