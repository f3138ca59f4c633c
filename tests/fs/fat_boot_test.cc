// One boot per kind of FAT volume made by mkfs.fat (md1), whose init is
// "proccheck": procfs read on /proc of the ISO 9660 root, then the volume
// mounted on /mnt with long names, written directly and through a null
// layer of /mnt/a on /mnt/b, and unmounted before the program halts the
// machine. A second boot's init ("fatkeep", a program of this test) writes
// a file and reboots with the volume still mounted, leaving its writing to
// the reboot. At the very end of each boot the kernel copies the volume's
// bytes back to its host file, where fsck.fat and mtools read what it wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "fat_image.h"
#include "imgact_hosted.h"
#include "support/boot_in_process.h"
#include "support/preloaded_disk.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "usys.h"
#include "support/host_file.h"

namespace {

// After the system's last unmounts and before the halt: the volume's bytes
// back to its host file.
void save_volume(void *, int) { fprintf(stderr, "RESULT saved %d\n", report_boot::save_preloaded_disks(".fat")); }
void install(void *) { EVENTHANDLER_REGISTER(shutdown_final, save_volume, nullptr, EVENTHANDLER_PRI_FIRST); }
SYSINIT(fat_boot_save, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// "fatkeep": mounts md1's FAT volume on /mnt, writes KEPT.TXT and reboots;
// it exits with the number of the step that failed.
constexpr char kKept[] = "left to the reboot\n";
void fatkeep_main() {
  constexpr int32_t kWrite = 4, kOpen = 5, kClose = 6, kNmount = 378, kWriteCreate = 0x201;
  uint32_t sp = user_esp() - 64;
  const char *pairs[] = {"fstype", "msdosfs", "fspath", "/mnt", "from", "/dev/md1", "win95", "", "longname", ""};
  uint32_t at[10];
  for (int i = 0; i < 10; i++) at[i] = usys::push_string(&sp, pairs[i]);
  const uint32_t path = usys::push_string(&sp, "/mnt/KEPT.TXT"), text = usys::push_string(&sp, kKept);
  sp = (sp & ~3u) - 80;
  for (uint32_t i = 0; i < 10; i++) {
    user_store32(sp + 8 * i, at[i]);
    user_store32(sp + 8 * i + 4, static_cast<uint32_t>(strlen(pairs[i]) + 1));
  }
  user_set_esp(sp - 32);  // the calls' arguments go below
  if (usys::call(kNmount, {static_cast<int32_t>(sp), 10, 0}) != 0) usys::exit(1);
  int32_t fd = usys::call(kOpen, {static_cast<int32_t>(path), kWriteCreate, 0644});
  if (fd < 0) usys::exit(2);
  const int32_t len = static_cast<int32_t>(sizeof kKept - 1);
  if (usys::call(kWrite, {fd, static_cast<int32_t>(text), len}) != len) usys::exit(3);
  usys::call(kClose, {fd});
  usys::call(usys::kReboot, {0});
  usys::exit(4);
}
void register_fatkeep(void *) { hosted_program_register("fatkeep", fatkeep_main); }
SYSINIT(fat_boot_fatkeep, SI_SUB_EXEC, SI_ORDER_ANY, register_fatkeep, nullptr);

std::string sh(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The clean bit (of FAT entry 1; 0: the kind has none) set in every copy of
// the FAT, and no complaint from fsck.fat.
void expect_clean(const std::string &fat, uint32_t clean) {
  int st = 0;
  std::string fsck = sh("fsck.fat -n " + fat, &st);
  EXPECT_EQ(st, 0) << fsck;
  for (const char *complaint : {"irty", "rror", "nused", "ree cluster", "ismatch", "iffer", "Wrong", "Correct"})
    EXPECT_EQ(fsck.find(complaint), std::string::npos) << complaint << " in\n" << fsck;
  if (clean == 0) return;
  std::vector<uint8_t> img = hostfile::read(fat);
  ASSERT_GE(img.size(), 512u);
  const uint32_t sector = fattest::le16(&img[11]), reserved = fattest::le16(&img[14]), fats = img[16];
  const uint32_t fat16size = fattest::le16(&img[22]);
  const uint32_t fatsize = (fat16size != 0 ? fat16size : fattest::le32(&img[36])) * sector;
  for (uint32_t i = 0; i < fats; i++) {
    const uint8_t *fat1 = &img[reserved * sector + i * fatsize + (clean == 0x8000 ? 2 : 4)];
    const uint32_t entry = clean == 0x8000 ? fattest::le16(fat1) : fattest::le32(fat1);
    EXPECT_NE(entry & clean, 0u) << "FAT copy " << i << " entry 1 is " << std::hex << entry;
  }
}

struct Volume {
  const char *name;
  const char *mkfs;  // mkfs.fat's options
  int kib;
  uint32_t memsize;  // of the board, which holds the volume
  uint32_t clean;    // the clean bit of FAT entry 1 (none on FAT12)
};

void PrintTo(const Volume &v, std::ostream *os) { *os << v.name; }

class FatBoot : public ::testing::TestWithParam<Volume> {};

TEST_P(FatBoot, ProcfsThenFatAndNullLayerWrittenAndReadOnTheHost) {
  if (std::system("which xorriso mkfs.fat fsck.fat mdir mtype >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xorriso, dosfstools or mtools is missing (scripts/setup installs them)";
  const Volume &v = GetParam();
  std::string root = testboot::root_image({{"sbin/init", "#hosted proccheck\\n"}, {"proc/", ""}, {"mnt/", ""}});
  ASSERT_FALSE(root.empty());
  const std::string dir = root.substr(0, root.rfind('/')), fat = dir + "/volume.fat";
  int st = 0;
  std::string made = sh("mkfs.fat -C " + std::string(v.mkfs) + " " + fat + " " + std::to_string(v.kib), &st);
  ASSERT_EQ(st, 0) << made;
  {  // FSInfo kept by the kernel, so its free count is right afterwards
    std::vector<uint8_t> img = hostfile::read(fat);
    fattest::fit_fat32(img);
    std::ofstream(fat, std::ios::binary).write(reinterpret_cast<const char *>(img.data()), std::streamsize(img.size()));
  }

  // The key the halt waits for.
  const testboot::run r = testboot::boot(root, {}, "\n", {fat}, v.memsize);
  const std::string &c = r.console;
  // A failing step ends init with its code, and the kernel panics.
  EXPECT_EQ(c.find("init died"), std::string::npos) << c;
  ASSERT_NE(c.find("The operating system has halted."), std::string::npos) << c;
  ASSERT_EQ(r.result("saved"), 0) << c;

  // The unmount marked the volume clean in every copy of the FAT.
  expect_clean(fat, v.clean);

  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  std::string top = sh(m + "mdir -b -i " + fat + " ::/", &st);
  EXPECT_EQ(st, 0) << top;
  for (const char *name : {"::/KERNEL.TXT\n", "::/a/\n", "::/b/\n"})
    EXPECT_NE(top.find(name), std::string::npos) << name << " in\n" << top;
  std::string a = sh(m + "mdir -b -i " + fat + " ::/a", &st);
  for (const char *name : {"::/a/Through the null layer.txt\n", "::/a/Below the layer.txt\n"})
    EXPECT_NE(a.find(name), std::string::npos) << name << " in\n" << a;
  EXPECT_EQ(sh(m + "mdir -b -i " + fat + " ::/b", &st), "") << "the null layer left its files below";

  std::string pattern;
  for (int i = 0; i < 4000; i++) pattern += char('a' + i % 16);
  struct Text {
    const char *path, *want;
  } texts[] = {
      {"::/KERNEL.TXT", "written by the kernel\n"},
      {"::/a/Through the null layer.txt", pattern.c_str()},
      {"::/a/Below the layer.txt", "written below the null layer\n"},
  };
  for (const Text &t : texts) {
    std::string got = sh(m + "mtype -i " + fat + " '" + t.path + "'", &st);
    EXPECT_EQ(st, 0) << t.path << ": " << got;
    EXPECT_TRUE(got == t.want) << t.path << " holds " << got.size() << " bytes:\n" << got.substr(0, 200);
  }

  // Kept for a look when something failed.
  if (!::testing::Test::HasFailure()) testboot::remove_image(root);
}

// A reboot with the volume mounted writes what is still only in the buffer
// cache (so the wait for dirty buffers ends) and unmounts the volume, which
// marks it clean.
TEST(FatReboot, SyncsAndUnmountsAMountedVolume) {
  if (std::system("which xorriso mkfs.fat fsck.fat mtype >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xorriso, dosfstools or mtools is missing (scripts/setup installs them)";
  std::string root = testboot::root_image({{"sbin/init", "#hosted fatkeep\\n"}, {"mnt/", ""}});
  ASSERT_FALSE(root.empty());
  const std::string fat = root.substr(0, root.rfind('/')) + "/volume.fat";
  int st = 0;
  std::string made = sh("mkfs.fat -C -F 16 -s 1 " + fat + " 8192", &st);
  ASSERT_EQ(st, 0) << made;

  const testboot::run r = testboot::boot(root, {}, "", {fat}, 48u << 20);
  const std::string &c = r.console;
  EXPECT_EQ(c.find("init died"), std::string::npos) << c;
  ASSERT_NE(c.find("Rebooting..."), std::string::npos) << c;
  ASSERT_EQ(r.result("saved"), 0) << c;
  EXPECT_EQ(c.find("Giving up on"), std::string::npos) << c;
  EXPECT_TRUE(c.find("All buffers synced.") != std::string::npos || c.find("Final sync complete") != std::string::npos)
      << c;
  EXPECT_EQ(c.find("unmount of"), std::string::npos) << c;

  expect_clean(fat, 0x8000);
  std::string got = sh("MTOOLS_SKIP_CHECK=1 mtype -i " + fat + " ::/KEPT.TXT", &st);
  EXPECT_EQ(st, 0) << got;
  EXPECT_EQ(got, kKept);
  if (!::testing::Test::HasFailure()) testboot::remove_image(root);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatBoot,
                         // mtools takes a volume for FAT32 only from 65525 clusters
                         // on, so the FAT32 one has that many.
                         ::testing::Values(Volume{"fat12_floppy", "-F 12", 1440, 48u << 20, 0},
                                           Volume{"fat16", "-F 16 -s 1", 8192, 48u << 20, 0x8000},
                                           Volume{"fat32", "-F 32 -s 1", 34000, 96u << 20, 0x08000000}),
                         [](const ::testing::TestParamInfo<Volume> &i) { return std::string(i.param.name); });

}  // namespace
