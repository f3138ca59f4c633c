// The board's bus devices on a booted type-3 board: the PIIX4 SMBus host
// attaches and makes /dev/smb, the ID-EEPROM driver makes /dev/tekiic, and
// a user program reads the assembly id out of EEPROM 6 through it (init is
// a hosted program of this binary).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "dev/iicbus/iic.h"
#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/kernel.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

// Exit status that the run must end with. The program makes its kEnd call only after its last
// check, so 45 shows that no step was cut short.
constexpr int kAllDone = 45;
constexpr int32_t kRead = 3, kOpen = 5, kIoctl = 54, kMmap = 197;
constexpr int32_t kReport = 210, kEnd = 211;
constexpr int32_t kRdwr = 2;

constexpr uint32_t kPage = 0x20000000;
// Fixed places in the one mapped page, 256 bytes for each of the first three. A label or path with
// its final zero must fit in that, or it runs into the next area.
constexpr uint32_t kLabel = kPage, kPath = kPage + 0x100, kArg = kPage + 0x200, kData = kPage + 0x300;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void say(const char *label, int32_t v) {
  user_store(kLabel, label, strlen(label) + 1);
  usys::call(kReport, {addr(kLabel), v});
}

int32_t open_dev(const char *path) {
  user_store(kPath, path, strlen(path) + 1);
  return usys::call(kOpen, {addr(kPath), kRdwr});
}

// T has to match the size that the command encodes, because the kernel copies in as many bytes as
// the command number says; hence the explicit uint8_t and int32_t at the calls.
template <typename T>
int32_t ioctl(int32_t fd, u_long cmd, T v) {
  user_store(kArg, &v, sizeof v);
  return usys::call(kIoctl, {fd, static_cast<int32_t>(cmd), addr(kArg)});
}

void bus_main() {
  // Maps kPage at that fixed address as private anonymous memory, readable and writable. It has to
  // come first, since the helpers store their labels, paths and arguments there.
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  int32_t smb = open_dev("/dev/smb");
  say("smb_open", smb >= 0 ? 1 : smb);
  if (smb >= 0) {
    say("smb_stats", ioctl(smb, IIC_GET_STATS, uint32_t{kData}));
    uint32_t openers = 0;
    // The opener count follows eight 32-bit counters, hence byte 32.
    user_load(kData + 32, &openers, 4);
    say("smb_openers", static_cast<int32_t>(openers));
  }
  int32_t fd = open_dev("/dev/tekiic");
  say("tekiic_open", fd >= 0 ? 1 : fd);
  if (fd >= 0) {
    say("set_dev", ioctl(fd, IIC_SET_ADDR, uint8_t{6}));
    say("set_off", ioctl(fd, IIC_SET_OFFSET, int32_t{4}));
    // Makes the read take the address set above and not the file offset. The id is stored high
    // byte first: 0x01, 0x50 gives 0x150.
    say("use_off", ioctl(fd, IIC_SET_NOOFFSET, int32_t{1}));
    say("read", usys::call(kRead, {fd, addr(kData), 2}));
    uint8_t id[2] = {};
    user_load(kData, id, 2);
    say("assembly", id[0] << 8 | id[1]);
    say("bad_off", ioctl(fd, IIC_SET_OFFSET, int32_t{4097}));
  }
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("bustest", bus_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
// Runs during boot so that the program and both report calls exist before init needs them.
SYSINIT(bus_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

TEST(BusBoot, TheForceBoardReadsItsIdEepromFromUserSpace) {
  const std::string root = report_boot::root_image("bustest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r =
      testboot::boot(root, {}, "", {}, 32u << 20,
                     {{"re.profile", "3"},
                      {"smb.host", "piix"},
                      // The south bridge's ISA function 0 makes slot 7 multi-function.
                      {"pci.dev.0", "0:7.0 8086:7110 060100 cfg=0x0e:0x80"},
                      {"pci.dev.1", "0:7.3 8086:7113 0c0500 cfg=0x90:0x01 cfg=0x91:0x10"},
                      {"eeprom.assembly", "0x150"}});
  // Removed before the assertion, which on failure would leave the function with the image still
  // there.
  testboot::remove_image(root);
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  constexpr report_boot::want wants[] = {
      {"smb_open", 1}, {"smb_stats", 0}, {"smb_openers", 1}, {"tekiic_open", 1}, {"set_dev", 0},        {"set_off", 0},
      {"use_off", 0},  {"read", 2},        {"assembly", 0x150}, {"bad_off", -22},
  };
  report_boot::expect_results(r, wants);
  EXPECT_NE(r.console.find("tekiic: ID EEPROM address 4097 out of range (0..4096)"), std::string::npos)
      << r.console;
}

}  // namespace
