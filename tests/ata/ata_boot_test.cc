// Disks on the board's PCI IDE function in a booted kernel: the PIIX4
// attaches in legacy mode with its bus-master block, two disks on host
// files attach as ad0 and ad1 and run UDMA33, and bytes a program writes
// through /dev/ad0 land in ad0's file at their place, the rest of it
// untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "imgact_hosted.h"
#include "support/host_file.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/kernel.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 43;
constexpr int32_t kWrite = 4, kOpen = 5, kClose = 6, kMmap = 197, kReport = 210, kEnd = 211;
constexpr int32_t kRdwr = 2;
constexpr uint32_t kPage = 0x20000000, kLabel = kPage, kPath = kPage + 0x100, kData = kPage + 0x1000;
constexpr uint32_t kBytes = 8192;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void say(const char *label, int32_t v) {
  user_store(kLabel, label, strlen(label) + 1);
  usys::call(kReport, {addr(kLabel), v});
}

int32_t open_dev(const char *path) {
  user_store(kPath, path, strlen(path) + 1);
  return usys::call(kOpen, {addr(kPath), kRdwr});
}

uint8_t pattern(uint32_t i) { return static_cast<uint8_t>((i * 13 + i / 512) & 0xff); }

void disk_main() {
  usys::call(kMmap, {addr(kPage), 0x4000, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  std::vector<uint8_t> block(kBytes);
  for (uint32_t i = 0; i < kBytes; i++) block[i] = pattern(i);
  user_store(kData, block.data(), block.size());
  int32_t fd = open_dev("/dev/ad0");
  say("open_ad0", fd >= 0 ? 0 : fd);
  if (fd >= 0) {
    say("write_ad0", usys::call(kWrite, {fd, addr(kData), static_cast<int32_t>(kBytes)}));
    say("close_ad0", usys::call(kClose, {fd}));
  }
  int32_t fd1 = open_dev("/dev/ad1");
  say("open_ad1", fd1 >= 0 ? 0 : fd1);
  usys::call(kEnd, {});
}

constexpr int32_t kRead = 3;

// Reads the first sector of the disks a board's controller may have found.
void find_main() {
  usys::call(kMmap, {addr(kPage), 0x4000, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  for (const char *name : {"ad0", "ad1", "ad4", "ad6", "ad8"}) {
    std::string path = std::string("/dev/") + name;
    int32_t fd = open_dev(path.c_str());
    int32_t got = fd < 0 ? fd : usys::call(kRead, {fd, addr(kData), 512});
    if (fd >= 0) usys::call(kClose, {fd});
    say(name, got);
  }
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("atadisktest", disk_main);
  hosted_program_register("atafindtest", find_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
SYSINIT(ata_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

std::string disk_file(size_t bytes, uint8_t fill) {
  char path[] = "/tmp/halvern-ata-disk.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::vector<uint8_t> bytes_of(bytes, fill);
  bool ok = write(fd, bytes_of.data(), bytes) == static_cast<ssize_t>(bytes);
  close(fd);
  return ok ? path : std::string();
}

TEST(ata_boot, DisksOnThePciIdeFunctionAttachAndKeepWhatIsWritten) {
  const std::string root = report_boot::root_image("atadisktest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const std::string d0 = disk_file(8u << 20, 0x5a), d1 = disk_file(16u << 20, 0);
  ASSERT_FALSE(d0.empty());
  ASSERT_FALSE(d1.empty());
  const report_boot::run r = testboot::boot(root, {}, "", {}, 32u << 20,
                                            {{"pci.dev.0", "0:7.0 8086:7110 068000 cfg=0x0e:0x80"},
                                             {"pci.dev.1", "0:7.1 8086:7111 01018a io=0x20:0xc000:16 cmd=5"},
                                             {"ata.0.0", d0},
                                             {"ata.0.0.model", "HALVERN HD8"},
                                             {"ata.0.1", d1}});
  testboot::remove_image(root);
  const std::string after = hostfile::read_text(d0.c_str());
  unlink(d0.c_str());
  unlink(d1.c_str());
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  for (const char *want : {"atapci0: <Intel PIIX4 UDMA33 controller>", "ad0: 8MB <HALVERN HD8 1.00> at ata0-master UDMA33\n",
                           "ad1: 16MB <HALVERN HD1000 1.00> at ata0-slave UDMA33\n"})
    EXPECT_NE(r.console.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << r.console;
  constexpr report_boot::want rows[] = {
      {"open_ad0", 0}, {"write_ad0", kBytes}, {"close_ad0", 0}, {"open_ad1", 0}};
  report_boot::expect_results(r, rows);
  ASSERT_EQ(after.size(), 8u << 20);
  for (uint32_t i = 0; i < kBytes; i++) ASSERT_EQ(static_cast<uint8_t>(after[i]), pattern(i)) << "byte " << i;
  for (size_t i = kBytes; i < after.size(); i++) ASSERT_EQ(static_cast<uint8_t>(after[i]), 0x5a) << "byte " << i;
}

// Other controllers of the board's PCI IDE function: the disks each finds
// and the first sector read through them.
TEST(ata_boot, EachBoardControllerFindsItsDisks) {
  const std::string root = report_boot::root_image("atafindtest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const std::string d0 = disk_file(8u << 20, 0x11), d1 = disk_file(16u << 20, 0x22);
  ASSERT_FALSE(d0.empty());
  ASSERT_FALSE(d1.empty());
  struct {
    const char *name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<const char *> console;
    std::vector<report_boot::want> rows;
  } cases[] = {
      {"ICH5 in native mode: its channels at their base registers, its pin as interrupt",
       {{"pci.dev.0", "0:7.0 8086:24db 01018f pin=A io=0x10:0xd000:8 io=0x14:0xd010:4 io=0x18:0xd020:8 "
                      "io=0x1c:0xd030:4 io=0x20:0xc000:16 cfg=0x54:0x50 cmd=5"},
        {"ata.0.0", d0},
        {"ata.0.0.model", "HALVERN HD8"},
        {"ata.1.0", d1}},
       {"atapci0: <Intel ICH5 UDMA100 controller>", "ad4: 8MB <HALVERN HD8 1.00> at ata2-master UDMA100\n",
        "ad6: 16MB <HALVERN HD1000 1.00> at ata3-master UDMA100\n"},
       {{"ad0", -2}, {"ad1", -2}, {"ad4", 512}, {"ad6", 512}}},
      {"ICH5 SATA in legacy mode without the combined map: one port a channel",
       {{"pci.dev.0", "0:7.0 8086:24d1 01018a io=0x20:0xc000:16 cfg=0x92:0x10 cmd=5"},
        {"ata.0.0", d0},
        {"ata.0.0.model", "HALVERN HD8"},
        {"ata.0.1", d1}},
       {"atapci0: <Intel ICH5 SATA150 controller>", "ad0: 8MB <HALVERN HD8 1.00> at ata0-master UDMA100\n"},
       {{"ad0", 512}, {"ad1", -2}, {"ad4", -2}, {"ad6", -2}}},
      {"ICH6 in AHCI mode: its ports from the capabilities, a disk by its signature",
       {{"pci.dev.0", "0:7.0 8086:2652 010601 pin=A mem=0x24:mem:0x400 cfg=0x90:0x40 cmd=6"},
        {"ata.0.0", d0},
        {"ata.0.0.model", "HALVERN HD8"},
        {"ata.1.0", d1}},
       {"atapci0: <Intel ICH6 SATA150 controller>", "ad4: 8MB <HALVERN HD8 1.00> at ata2-master SATA150\n",
        "ad8: 16MB <HALVERN HD1000 1.00> at ata4-master SATA150\n"},
       {{"ad0", -2}, {"ad4", 512}, {"ad6", -2}, {"ad8", 512}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    const report_boot::run r = testboot::boot(root, {}, "", {}, 32u << 20, c.settings);
    ASSERT_EQ(r.exit_code, kAllDone) << r.console;
    for (const char *want : c.console)
      EXPECT_NE(r.console.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << r.console;
    for (const report_boot::want &w : c.rows) EXPECT_EQ(r.result(w.name), w.value) << w.name << "\n" << r.console;
  }
  testboot::remove_image(root);
  unlink(d0.c_str());
  unlink(d1.c_str());
}

}  // namespace
