// Boot devices: the boot settings by name on the boards' CMOS, the device
// this boot came from and the root it names, and what a failed disk does
// to the boot list, mastership and the next return to user space.
#include <gtest/gtest.h>

#include <cstring>

#include "board_fixture.h"
#include "board_dev.h"
#include "sys/sysctl.h"

namespace {

int set_string(const char *name, const char *v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, v, strlen(v) + 1, nullptr, 0);
}

std::string get_string(const char *name) {
  char buf[256] = {};
  size_t len = sizeof buf;
  if (kernel_sysctlbyname(nullptr, name, buf, &len, nullptr, 0, nullptr, 0) != 0) return "<error>";
  return std::string(buf, strnlen(buf, len));
}

// A type-11 board keeps its mask in CMOS 0x6f bits 0-4, the next boot in
// bits 5-7.
TEST_F(Board, BootDevicesByName) {
  struct name_case {
    const char *write;
    uint8_t mask;
  };
  const name_case kNames[] = {
      {"usb,lan ", 0x09},
      {"usb,zip,disk", 0x0a},
      {"zip,floppy", 0x1f},  // nothing known: the board's default mask
      {"compact-flash  ", 0x04},
  };
  for (const name_case &c : kNames) {
    identify({{"re.profile", "11"}, {"cmos.0x6f", "0x60"}});
    ASSERT_EQ(qrv_re_type, 12);
    ASSERT_EQ(set_string("machdep.bootdevs", c.write), 0) << c.write;
    EXPECT_EQ(board_cmos_byte(0x6f), 0x60 | c.mask) << c.write;
    EXPECT_EQ(get_string("machdep.bootdevs"), pavrin_bootmask_to_str(c.mask)) << c.write;
    TearDown();
  }
  identify({{"re.profile", "11"}});
  EXPECT_EQ(get_string("machdep.bootdevs"), "") << "a zero mask reads as nothing";
  EXPECT_STREQ(pavrin_bootmask_to_str(0x0f), "usb,compact-flash,disk,lan");
}

TEST_F(Board, NextBootByName) {
  identify({{"re.profile", "11"}});
  ASSERT_EQ(set_string("machdep.nextbootdev", "usb  "), 0);
  EXPECT_EQ(board_cmos_byte(0x6f) >> 5, 3);
  EXPECT_EQ(get_string("machdep.nextbootdev"), "usb");
  ASSERT_EQ(set_string("machdep.nextbootdev", "zip"), 0);
  EXPECT_EQ(board_cmos_byte(0x6f) >> 5, 2) << "an unknown name boots compact flash";
  EXPECT_EQ(get_string("machdep.nextbootdev"), "compact-flash");
  // A table without compact flash falls back to number 2.
  pavrin_bootdevs = pavrin_re_type4_legacy_chassis_bootdevs + 2;
  ASSERT_EQ(set_string("machdep.nextbootdev", "zip"), 0);
  EXPECT_EQ(board_cmos_byte(0x6f) >> 5, 2);
  // A board without next boot: nothing to read.
  identify();
  EXPECT_EQ(get_string("machdep.nextbootdev"), "");
}

TEST_F(Board, BootSuccessIsRecordedOnce) {
  identify({{"re.profile", "11"}});
  int v = 1, out = -1;
  size_t len = sizeof out;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "machdep.bootsuccess", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(qrv_re_bootsuccess, 1);
  EXPECT_EQ(board_cmos_byte(0x6f) >> 5, 3);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "machdep.bootsuccess", &out, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(out, 1) << "the board's answer";
}

// The standard table on a type-2 board: mask in 0x64 bits 3-6, next boot
// in 0x5d bits 5-6.
TEST_F(Board, CurrentBootDeviceSearchesBackFromTheNextOne) {
  struct curr_case {
    uint8_t mask, next;
    const char *want;
    int num;
  };
  const curr_case kCurr[] = {
      {0x0c, 2, "pcmcia-flash", 0},  // the one before compact flash
      {0x06, 2, "disk", 2},          // round past lan
      {0x04, 2, "compact-flash", 1}, // nothing else: the one asked for
      {0x01, 0, "lan", 3},           // round the table back to the one asked for
      {0x0f, 3, "lan", 3},           // before the first is the last
  };
  for (const curr_case &c : kCurr) {
    char m[8], n[8];
    snprintf(m, sizeof m, "%d", c.mask << 3);
    snprintf(n, sizeof n, "%d", c.next << 5);
    identify({{"re.profile", "2"}, {"cmos.0x64", m}, {"cmos.0x5d", n}});
    pavrin_determine_currbootdev(0);
    EXPECT_EQ(get_string("machdep.currbootdev"), c.want) << int(c.mask) << "/" << int(c.next);
    EXPECT_EQ(currbootdev_num, c.num) << int(c.mask) << "/" << int(c.next);
    TearDown();
  }
  // A number no entry has.
  identify({{"re.profile", "2"}, {"cmos.0x64", "0"}, {"cmos.0x5d", "0"}});
  pavrin_bootdevs = pavrin_kelmar_bootdevs;
  pavrin_determine_currbootdev(0);
  EXPECT_STREQ(currbootdev, "invalid-dev-0");
  // A board that cannot tell.
  identify();
  pavrin_determine_currbootdev(0);
  EXPECT_STREQ(currbootdev, "unknown");
  EXPECT_EQ(currbootdev_num, -1);
}

TEST_F(Board, RootFollowsTheBootDevice) {
  // Type 7 (vorline table): compact flash is on ad0.
  identify({{"re.profile", "7"}, {"cmos.0x6f", std::to_string(3 << 5 | 0x08)}});
  char root[32] = {};
  EXPECT_EQ(pavrin_set_rootdev_to_bootdev(root, sizeof root), 0) << "before the boot device is known";
  pavrin_determine_currbootdev(0);
  ASSERT_STREQ(currbootdev, "compact-flash");
  EXPECT_EQ(pavrin_set_rootdev_to_bootdev(root, sizeof root), 1);
  EXPECT_STREQ(root, "ufs:/dev/ad0s1a");
  EXPECT_NE(msgbuf_text().find("Trying to create bootdev, rootpartition ad0s1a\n"), std::string::npos);
  // A reset makes it the next boot device on this board.
  re_cmos_out(0x6f, 0xe0, 0);
  pavrin_nextboot_current();
  EXPECT_EQ(board_cmos_byte(0x6f) >> 5, 3);
  // Lan names no disk.
  identify({{"re.profile", "7"}, {"cmos.0x6f", std::to_string(0 << 5 | 0x01)}});
  pavrin_determine_currbootdev(0);
  ASSERT_STREQ(currbootdev, "lan");
  EXPECT_EQ(pavrin_set_rootdev_to_bootdev(root, sizeof root), 0);
}

// A type-11 board: disk is boot device 10 (bit 1) on unit 2, compact flash
// device 6 (bit 2).
TEST_F(Board, FailedDiskLeavesTheBootList) {
  identify({{"re.profile", "11"}, {"cmos.0x6f", "0x0f"}});
  hard_disk_only_config = 0;
  pavrin_remove_from_bootmask(10);
  EXPECT_EQ(board_cmos_byte(0x6f), 0x0d);
  EXPECT_NE(msgbuf_text().find("ad2 removed from the boot list\n"), std::string::npos);
  EXPECT_EQ(qrv_re_bdevstatus & (1 << 10), 1 << 10);
  std::string before = msgbuf_text();
  re_cmos_out(0x6f, 0x0f, 0x0f);
  pavrin_remove_from_bootmask(10);
  EXPECT_EQ(msgbuf_text(), before) << "a second failure prints nothing";
  EXPECT_EQ(board_cmos_byte(0x6f), 0x0f) << "and changes nothing";

  // Without another boot device, or in the hard-disk-only set-up, it stays.
  identify({{"re.profile", "11"}, {"cmos.0x6f", "0x03"}});
  hard_disk_only_config = 0;
  pavrin_remove_from_bootmask(10);
  EXPECT_EQ(board_cmos_byte(0x6f), 0x03);
  EXPECT_NE(msgbuf_text().find("ad2 not removed from the boot list as there will be no boot device for the next boot\n"),
            std::string::npos);
  identify({{"re.profile", "11"}, {"cmos.0x6f", "0x0f"}});
  pavrin_remove_from_bootmask(10);
  EXPECT_EQ(board_cmos_byte(0x6f), 0x0f);
}

TEST_F(Board, FailedDiskAsksForHaltOrSwitchover) {
  identify({{"re.profile", "11"}, {"cmos.0x6f", "0x0f"}});
  reboot_on_diskfail = 2;
  pavrin_remove_from_bootmask(10);
  EXPECT_EQ(qrv_reboot_on_disk_failure, 2) << "the next return to user space halts";
  EXPECT_NE(msgbuf_text().find("Halt requested due to disk failure\n"), std::string::npos);
  EXPECT_EQ(qrv_timo_master_relinquish, 0);

  // A master with failover: mastership goes first, the reboot waits.
  identify({{"re.profile", "11"}, {"cmos.0x6f", "0x0f"}});
  reboot_on_diskfail = 0;
  failover_on_diskfail = 1;
  qrv_cap_p->re_master = 1;
  pavrin_remove_from_bootmask(10);
  EXPECT_EQ(qrv_timo_master_relinquish, 1);
  EXPECT_EQ(qrv_switchover_on_failure, 1);
  EXPECT_NE(msgbuf_text().find("Switchover requested due to disk failure\n"), std::string::npos);
  EXPECT_STREQ(rlnq_str(2), "RE component failure");
  reboot_on_diskfail = failover_on_diskfail = 0;
  qrv_cap_p->re_master = 0;
}

TEST_F(Board, BootMaskMembership) {
  identify({{"re.profile", "11"}, {"cmos.0x6f", "0x04"}});
  EXPECT_EQ(pavrin_is_in_bootmask(6), 1);
  EXPECT_EQ(pavrin_is_in_bootmask(10), 0);
  EXPECT_EQ(qrv_re_bdevstatus, (1 << 10) << 8) << "a disk missing from the list is marked";
  identify({{"re.profile", "11"}});
  EXPECT_EQ(pavrin_is_in_bootmask(10), 1) << "a board that reports no mask";
}

}  // namespace
