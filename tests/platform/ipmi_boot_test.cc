// The IPMI driver on a booted blade: the board's BMC found through SMBIOS on
// the ISA bus, its worker and start-up requests, and /dev/ipmi0 as a
// management program uses it (init is a hosted program of this binary).
// The faults of the board's BMC model show the attach and interface
// failures on the console.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "board_bmc.h"
#include "dev/watchdog/watchdog.h"
#include "platform/qrv_watchdog.h"
#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/eventhandler.h"
#include "sys/ipmi.h"
#include "sys/kernel.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 44;
constexpr int32_t kOpen = 5, kClose = 6, kIoctl = 54, kSysctl = 202, kMmap = 197, kPoll = 209;
constexpr int32_t kReport = 210, kEnd = 211, kWdEvent = 212, kNmi = 213;
constexpr int32_t kRdwr = 2, kPollIn = 1;

constexpr uint32_t kPage = 0x20000000;
constexpr uint32_t kName = kPage, kOld = kPage + 0x100, kOldLen = kPage + 0x200, kText = kPage + 0x300,
                   kNew = kPage + 0x380, kLabel = kPage + 0x400, kPath = kPage + 0x480, kArg = kPage + 0x500,
                   kAddr = kPage + 0x600, kData = kPage + 0x700, kPollFd = kPage + 0x800;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void say(const char *label, int32_t v) {
  user_store(kLabel, label, strlen(label) + 1);
  usys::call(kReport, {addr(kLabel), v});
}

// Writes an integer node by name; 0 or -errno.
int32_t write_int(const char *text, int32_t v) {
  uint32_t n = static_cast<uint32_t>(strlen(text));
  user_store(kText, text, n);
  user_store32(kName, 0), user_store32(kName + 4, 3);
  user_store32(kOldLen, 24 * 4);
  int32_t r = usys::call(kSysctl, {addr(kName), 2, addr(kOld), addr(kOldLen), addr(kText), static_cast<int32_t>(n)});
  if (r != 0) return r;
  uint32_t words = user_load32(kOldLen) / 4;
  for (uint32_t i = 0; i < words; i++) user_store32(kName + 4 * i, user_load32(kOld + 4 * i));
  user_store32(kNew, static_cast<uint32_t>(v));
  return usys::call(kSysctl, {addr(kName), static_cast<int32_t>(words), 0, 0, addr(kNew), 4});
}

int32_t open_ipmi() {
  user_store(kPath, "/dev/ipmi0", 11);
  return usys::call(kOpen, {addr(kPath), kRdwr});
}

int32_t send(int32_t fd, int32_t msgid, uint8_t cmd, const uint8_t *data = nullptr, uint16_t len = 0) {
  if (len != 0) user_store(kData, data, len);
  ipmi_req r = {kAddr, IPMI_MAX_ADDR_SIZE, msgid, {0x06, cmd, len, kData}};
  user_store(kArg, &r, sizeof r);
  return usys::call(kIoctl, {fd, static_cast<int32_t>(IPMICTL_SEND_COMMAND), addr(kArg)});
}

// Waits (at most 5 s) until a reply is ready; the poll's events.
int32_t wait_reply(int32_t fd) {
  user_store32(kPollFd, static_cast<uint32_t>(fd));
  user_store32(kPollFd + 4, kPollIn);
  int32_t r = usys::call(kPoll, {addr(kPollFd), 1, 5000});
  return r < 0 ? r : static_cast<int32_t>(user_load32(kPollFd + 4) >> 16);
}

// A receive into a buffer of len bytes: the result, and the record back.
int32_t receive(int32_t fd, uint32_t cmd, uint16_t len, ipmi_recv *out) {
  ipmi_recv r = {0, kAddr, IPMI_MAX_ADDR_SIZE, 0, {0, 0, len, kData}};
  user_store(kArg, &r, sizeof r);
  int32_t res = usys::call(kIoctl, {fd, static_cast<int32_t>(cmd), addr(kArg)});
  user_load(kArg, out, sizeof *out);
  return res;
}

uint8_t data_byte(int i) {
  uint8_t b;
  user_load(kData + static_cast<uint32_t>(i), &b, 1);
  return b;
}

void ipmi_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  int32_t fd = open_ipmi();
  say("open", fd >= 0 ? 1 : fd);
  if (fd < 0) {
    usys::call(kEnd, {});
    return;
  }
  say("second_open", open_ipmi());

  // A reply that does not fit stays queued for a truncating receive.
  say("send", send(fd, 7, 0x01));
  say("readable", wait_reply(fd));
  ipmi_recv r;
  say("recv_small", receive(fd, IPMICTL_RECEIVE_MSG, 2, &r));
  say("recv_trunc", receive(fd, IPMICTL_RECEIVE_MSG_TRUNC, 2, &r));
  say("trunc_len", r.msg.data_len);
  say("trunc_msgid", r.msgid);
  say("trunc_netfn", r.msg.netfn);
  say("trunc_type", r.recv_type);
  say("trunc_cc", data_byte(0));
  say("trunc_id", data_byte(1));
  say("recv_empty", receive(fd, IPMICTL_RECEIVE_MSG, 64, &r));

  // A send drops the replies nobody read.
  (void)send(fd, 1, 0x01);
  (void)wait_reply(fd);
  (void)send(fd, 2, 0x31);
  (void)wait_reply(fd);
  say("after_discard", receive(fd, IPMICTL_RECEIVE_MSG, 64, &r));
  say("after_discard_msgid", r.msgid);
  say("after_discard_len", r.msg.data_len);
  say("after_discard_empty", receive(fd, IPMICTL_RECEIVE_MSG, 64, &r));

  // machdep.watchdog arms the BMC's timer; Get Watchdog Timer shows how.
  say("watchdog", write_int("machdep.watchdog", 60));
  (void)send(fd, 3, 0x25);
  (void)wait_reply(fd);
  say("get_wdog", receive(fd, IPMICTL_RECEIVE_MSG, 64, &r));
  for (int i = 0; i < 6; i++) {
    char label[8] = "wdog_0";
    label[5] = static_cast<char>('0' + i);
    say(label, data_byte(1 + i));
  }

  // The watchdog framework: 2^34 ns is 9 s; 2^30 ns rounds to 0 s, which
  // disables and still succeeds; 0 disables and leaves the error alone.
  // 2^50 ns (625499 s) and 2^62 ns are past the BMC's 16-bit count of
  // 100 ms: both arm its longest count.
  const struct {
    const char *label;
    uint32_t cmd;
  } events[] = {{"wd34", 34}, {"wd30", 30}, {"wd0", 0}, {"wd50", 50}, {"wd62", 62}};
  for (const auto &e : events) {
    say(e.label, usys::call(kWdEvent, {static_cast<int32_t>(e.cmd)}));
    (void)send(fd, 5, 0x25);
    (void)wait_reply(fd);
    (void)receive(fd, IPMICTL_RECEIVE_MSG, 64, &r);
    int32_t packed = 0;  // use byte, then the low count byte
    packed = data_byte(1) << 8 | data_byte(5);
    std::string label = std::string(e.label) + "_set";
    say(label.c_str(), packed);
  }

  // The watchdog device hands a program's pat to the same handler.
  user_store(kPath, "/dev/fido", 10);
  int32_t wd = usys::call(kOpen, {addr(kPath), kRdwr});
  say("fido_open", wd >= 0 ? 1 : wd);
  user_store32(kArg, WDC_ACTIVE | 34);
  say("fido_pat", usys::call(kIoctl, {wd, static_cast<int32_t>(WD_IOC_PAT), addr(kArg)}));
  (void)send(fd, 6, 0x25);
  (void)wait_reply(fd);
  (void)receive(fd, IPMICTL_RECEIVE_MSG, 64, &r);
  say("fido_set", data_byte(1) << 8 | data_byte(5));
  user_store32(kArg, WDC_ACTIVE | WDC_PASSIVE | 5);
  say("fido_both", usys::call(kIoctl, {wd, static_cast<int32_t>(WD_IOC_PAT), addr(kArg)}));
  say("fido_other", usys::call(kIoctl, {wd, static_cast<int32_t>(0x20005700), addr(kArg)}));
  (void)usys::call(kClose, {wd});

  user_store32(kArg, 7);
  say("set_lun", usys::call(kIoctl, {fd, static_cast<int32_t>(IPMICTL_SET_MY_LUN_CMD), addr(kArg)}));
  say("get_lun", usys::call(kIoctl, {fd, static_cast<int32_t>(IPMICTL_GET_MY_LUN_CMD), addr(kArg)}));
  say("lun", static_cast<int32_t>(user_load32(kArg)));
  say("get_address", usys::call(kIoctl, {fd, static_cast<int32_t>(IPMICTL_GET_MY_ADDRESS_CMD), addr(kArg)}));
  say("address", static_cast<int32_t>(user_load32(kArg)));
  user_store32(kArg, 0);
  say("register", usys::call(kIoctl, {fd, static_cast<int32_t>(IPMICTL_REGISTER_FOR_CMD), addr(kArg)}));

  // Closing with a request in flight waits for it.
  (void)send(fd, 4, 0x01);
  say("close", usys::call(kClose, {fd}));
  fd = open_ipmi();
  say("reopen", fd >= 0 ? 1 : fd);
  if (fd >= 0) say("reopen_empty", receive(fd, IPMICTL_RECEIVE_MSG, 64, &r));
  if (fd >= 0) (void)usys::call(kClose, {fd});

  say("off", write_int("hw.ipmi.on", 0));
  say("open_off", open_ipmi());
  usys::call(kEnd, {});
}

// The watchdog framework's call, as the kernel makes it: the handlers of
// "watchdog_list" with a command and an error they may clear.
int wd_event_row(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  int error = EOPNOTSUPP;
  EVENTHANDLER_INVOKE(watchdog_list, static_cast<unsigned int>(a[0]), &error);
  td->td_retval[0] = error;
  return 0;
}

// An NMI as the trap handler sees it, with the BMC's pre-timeout flag as
// the argument says: the board's check of whether its watchdog fired.
int nmi_row(struct thread *td, void *args) {
  board_bmc_set_pretimeout(static_cast<const uint32_t *>(args)[0] != 0);
  td->td_retval[0] = panic_on_watchdog_timeout();
  return 0;
}

void nmi_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  say("quiet_nmi", usys::call(kNmi, {0}));
  say("watchdog_nmi", usys::call(kNmi, {1}));  // does not return
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("nmitest", nmi_main);
  sysent[kNmi] = {1 | SYF_MPSAFE, nmi_row, 0};
  sysent[kWdEvent] = {1 | SYF_MPSAFE, wd_event_row, 0};
  hosted_program_register("ipmitest", ipmi_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
SYSINIT(ipmi_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

using settings_t = std::vector<std::pair<std::string, std::string>>;

report_boot::run boot_blade(const settings_t &extra) {
  const std::string root = report_boot::root_image("ipmitest");
  if (root.empty()) return {};
  settings_t s = {{"re.profile", "19"}};
  s.insert(s.end(), extra.begin(), extra.end());
  report_boot::run r = testboot::boot(root, {}, "", {}, 32u << 20, s);
  testboot::remove_image(root);
  return r;
}

bool has(const std::string &console, const std::string &text) { return console.find(text) != std::string::npos; }

class IpmiBoot : public ::testing::TestWithParam<const char *> {};

// The same program over either interface.
TEST_P(IpmiBoot, AManagementProgramTalksToTheBmc) {
  if (report_boot::root_image("ipmitest").empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const std::string mode = GetParam();
  const report_boot::run r = boot_blade({{"bmc", mode}});
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  const std::string found = mode == "kcs" ? "ipmi0: KCS mode found at io 0xca2 alignment 0x1 on isa0\n"
                                          : "ipmi0: SMIC mode found at io 0xca9 alignment 0x1 on isa0\n";
  EXPECT_TRUE(has(r.console, found)) << r.console;
  EXPECT_TRUE(has(r.console, "ipmi0: IPMI device rev. 3, firmware rev. 1.16, version 2.0\n")) << r.console;
  EXPECT_TRUE(has(r.console, "ipmi0: Number of channels 1\n")) << r.console;
  EXPECT_TRUE(has(r.console, "ipmi0: Attached watchdog\n")) << r.console;
  constexpr report_boot::want wants[] = {
      {"open", 1},
      {"second_open", -16},  // EBUSY
      {"send", 0},
      {"readable", kPollIn},
      {"recv_small", -40},  // EMSGSIZE: 16 bytes do not fit in 2
      {"recv_trunc", 0},
      {"trunc_len", 2},
      {"trunc_msgid", 7},
      {"trunc_netfn", 7},
      {"trunc_type", 1},
      {"trunc_cc", 0},
      {"trunc_id", 0x20},
      {"recv_empty", -35},  // EAGAIN
      {"after_discard", 0},
      {"after_discard_msgid", 2},
      {"after_discard_len", 2},  // completion code and the flags byte
      {"after_discard_empty", -35},
      {"watchdog", 0},
      {"get_wdog", 0},
      // Timer use OS without stopping it, pre-timeout NMI with hard reset,
      // 4 s pre-timeout, 600 counts of 100 ms.
      {"wdog_0", 0x44},
      {"wdog_1", 0x21},
      {"wdog_2", 0x04},
      {"wdog_3", 0x00},
      {"wdog_4", 600 & 0xff},
      {"wdog_5", 600 >> 8},
      {"wd34", 0},
      {"wd34_set", 0x44 << 8 | 90},
      {"wd30", 0},
      {"wd30_set", 0x04 << 8 | 0},
      {"wd0", 45},  // EOPNOTSUPP: untouched
      {"wd0_set", 0x04 << 8 | 0},
      {"wd50", 0},
      {"wd50_set", 0x44 << 8 | 0xff},
      {"wd62", 0},
      {"wd62_set", 0x44 << 8 | 0xff},
      {"fido_open", 1},
      {"fido_pat", 0},
      {"fido_set", 0x44 << 8 | 90},
      {"fido_both", -22},   // EINVAL
      {"fido_other", -25},  // ENOTTY: the device file system's answer
      {"set_lun", 0},
      {"get_lun", 0},
      {"lun", 3},
      {"get_address", 0},
      {"address", 0x20},
      {"register", -45},  // EOPNOTSUPP
      {"close", 0},
      {"reopen", 1},
      {"reopen_empty", -35},
      {"off", 0},
      {"open_off", -2},  // ENOENT
  };
  report_boot::expect_results(r, wants);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, IpmiBoot, ::testing::Values("kcs", "smic"));

// The blade's NMI check asks the BMC for its message flags: only the
// pre-timeout flag makes the NMI a watchdog timeout.
TEST(IpmiBootNmi, ThePreTimeoutFlagMakesAWatchdogPanic) {
  const std::string root = report_boot::root_image("nmitest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = testboot::boot(root, {}, "", {}, 32u << 20, {{"re.profile", "19"}});
  testboot::remove_image(root);
  EXPECT_EQ(r.result("quiet_nmi"), 0) << r.console;
  EXPECT_EQ(r.result("watchdog_nmi"), -12345) << "the second NMI returned\n" << r.console;
  EXPECT_TRUE(has(r.console, "panic: Hardware watchdog timeout NMI")) << r.console;
  EXPECT_EQ(r.exit_code, BOARD_EXIT_PANIC) << r.console;
}

// Faults of the BMC and its firmware record: what the console shows and
// whether the device exists.
struct fault_case {
  const char *name;
  settings_t settings;
  std::vector<std::string> console;  // in this order
  int open;                          // what the program's open returned
};

TEST(IpmiBootFaults, TheConsoleSaysWhatWentWrong) {
  if (report_boot::root_image("ipmitest").empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const fault_case cases[] = {
      {"no BMC answers", {{"bmc.status", "0xff"}}, {"ipmi0: couldn't find it\n"}, -2},
      {"spacing bits 3", {{"bmc.spacing", "3"}}, {"SMBIOS: Invalid register spacing\n"}, -2},
      // The interface never leaves the error state: the attach's recovery
      // gives up, then each of three tries of the first request.
      {"stuck in error",
       {{"bmc.stuck", "1"}},
       {"ipmi0: KCS Error retry exhausted\n", "ipmi0: KCS: Failed to start write\n",
        "ipmi0: KCS Error retry exhausted\n", "ipmi0: KCS: Failed to start write\n",
        "ipmi0: KCS Error retry exhausted\n", "ipmi0: KCS: Failed to start write\n",
        "ipmi0: KCS Error retry exhausted\n", "ipmi0: Failed GET_DEVICE_ID: 5\n"},
       -2},
      // Three bytes more than Get Device ID's 15: counted, not stored.
      {"long replies",
       {{"bmc.long", "3"}},
       {"ipmi0: KCS: Read short: 15 buffer, 18 actual\n",
        "ipmi0: IPMI device rev. 3, firmware rev. 1.16, version 2.0\n"},
       1},
      // The interfaces are polled: the line the firmware names goes unused.
      {"an interrupt line", {{"bmc.irq", "5"}}, {"ipmi0: IPMI device rev. "}, 1},
      {"busy clear flags", {{"bmc.cc.0x30", "0xc0"}}, {"ipmi0: Clear flags is busy\n"}, 1},
      {"no watchdog", {{"bmc.cc.0x25", "0xc1"}}, {"ipmi0: Number of channels 1\n"}, 1},
      {"bad device id", {{"bmc.cc.0x01", "0xc3"}}, {"ipmi0: Bad completion code for GET_DEVICE_ID: 195\n"}, -2},
  };
  for (const fault_case &c : cases) {
    const report_boot::run r = boot_blade(c.settings);
    EXPECT_EQ(r.exit_code, kAllDone) << c.name << "\n" << r.console;
    size_t at = 0;
    for (const std::string &line : c.console) {
      size_t found = r.console.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << line << "\n" << r.console;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(r.result("open"), c.open) << c.name << "\n" << r.console;
    if (std::string(c.name) == "no watchdog") EXPECT_FALSE(has(r.console, "Attached watchdog")) << r.console;
  }
}

}  // namespace
