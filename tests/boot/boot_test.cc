// Boots the halvern program and reads what the kernel printed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>

#include "boot/run_kernel.h"

namespace {

TEST(Boot, RunsRecordsAndEndsInPanicWithoutInitProgram) {
  auto r = run_kernel({});
  EXPECT_EQ(r.status, 3) << r.out;
  // Init is forked and runs, but no program of the list is there.
  EXPECT_NE(r.out.find("init: not found in path /sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:"
                       "/sbin/init.bak:/stand/sysinstall\npanic: no init"),
            std::string::npos)
      << r.out;
  // The loader's symbol area holds the kernel's symbols, read without fault.
  EXPECT_EQ(r.out.find("Symbols are corrupt!"), std::string::npos) << r.out;
}

// The default root image with the build's programs: the root comes from
// md0, devfs covers /dev, and init reads /etc/motd through a pipe before
// it runs /bin/true and halts.
// A boot that mounted its root from `root` and whose init passed /etc/motd
// through a pipe before the halt; none of the usual failures nor `more`.
void expect_init_ran(const kernel_run &r, const std::string &root, std::initializer_list<const char *> more) {
  EXPECT_EQ(r.status, 0) << r.out;
  size_t tried = r.out.find("Trying to mount root from " + root + "\n");
  size_t piped = r.out.find("init: /etc/motd read, passed through a pipe and read back equal\n");
  size_t halted = r.out.find("The operating system has halted.");
  ASSERT_NE(tried, std::string::npos) << r.out;
  ASSERT_NE(piped, std::string::npos) << r.out;
  ASSERT_NE(halted, std::string::npos) << r.out;
  EXPECT_LT(tried, piped);
  EXPECT_LT(piped, halted);
  for (const char *bad : {"panic", "Root mount waiting for:", "init died"})
    EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << "\n" << r.out;
  for (const char *bad : more) EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << "\n" << r.out;
}

TEST(Boot, TheDefaultImageMountsItsRootAndInitPassesAFileThroughAPipe) {
  if (std::system("command -v xorriso >/dev/null") != 0) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  char dir[] = "/tmp/boot_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string iso = std::string(dir) + "/root.iso";
  ASSERT_EQ(std::system((std::string(HALVERN_SOURCE_DIR "/images/mkroot -o ") + iso + " -p " HALVERN_USER_ROOT +
                         " >/dev/null")
                            .c_str()),
            0);
  // The halt waits for a key; with the console's input at its end the
  // board stops (exit status 0).
  kernel_run r = run_kernel({"-r", iso, "-e", "vfs.root.mountfrom=cd9660:/dev/md0"});
  std::system((std::string("rm -rf ") + dir).c_str());
  expect_init_ran(r, "cd9660:/dev/md0", {"kern_symlink", "devfs_fixup"});
}

// The same root tree as a UFS2 image written by makefs, booted the way
// scripts/boot boots (asking for an ISO 9660 root): that mount fails, the
// memory disk's own candidate "ufs:/dev/md0" mounts, and init runs from it as
// from the ISO 9660 root.
TEST(Boot, AUfsRootImageMountsAndRunsInit) {
  if (std::system("command -v xorriso >/dev/null && command -v makefs >/dev/null") != 0)
    GTEST_SKIP() << "xorriso or makefs is not installed (scripts/setup installs them)";
  char dir[] = "/tmp/boot_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string img = std::string(dir) + "/root.img";
  ASSERT_EQ(std::system((std::string(HALVERN_SOURCE_DIR "/images/mkroot -t ufs -o ") + img + " -p " HALVERN_USER_ROOT +
                         " >/dev/null")
                            .c_str()),
            0);
  kernel_run r = run_kernel({"-r", img, "-e", "vfs.root.mountfrom=cd9660:/dev/md0"});
  std::system((std::string("rm -rf ") + dir).c_str());
  expect_init_ran(r, "ufs:/dev/md0", {"bad dir ino"});
}

// The default image run fingerprinted: a first program loads the SHA-256
// digests of /sbin/init and /bin/true (as sha256sum prints them) into
// /dev/veriexec, turns enforcement on and executes init. Unchanged programs
// run the boot as before; a /bin/true changed after its digest was taken is
// refused with EAUTH (80), which init's child reports before init fails.
class FingerprintedBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v xorriso >/dev/null") != 0)
      GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
    ASSERT_NE(mkdtemp(dir_), nullptr);
    made_ = true;
    tree_ = std::string(dir_) + "/tree";
    ASSERT_EQ(std::system(("cp -a " HALVERN_USER_ROOT " " + tree_).c_str()), 0);
    std::ofstream(tree_ + "/sbin/preinit") << "#hosted vepreinit\n";
    ASSERT_EQ(chmod((tree_ + "/sbin/preinit").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (made_) std::system((std::string("rm -rf ") + dir_).c_str());
  }
  static std::string sha256(const std::string &file) {
    FILE *f = popen(("sha256sum " + file).c_str(), "r");
    char out[200] = {};
    if (f == nullptr || fgets(out, sizeof out, f) == nullptr) ADD_FAILURE() << "sha256sum " << file;
    if (f != nullptr) pclose(f);
    return std::string(out, strcspn(out, " "));
  }
  // One load record of /dev/veriexec per program: flags, type 3 (SHA-256),
  // a 1,024-byte path and a 32-byte digest.
  void write_fingerprints(const std::vector<std::string> &paths) {
    std::string records;
    for (const std::string &path : paths) {
      std::string rec(1058, '\0');
      rec[1] = 3;
      memcpy(&rec[2], path.data(), path.size());
      std::string hex = sha256(tree_ + path);
      for (size_t i = 0; i < 32; i++) rec[1026 + i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
      records += rec;
    }
    std::ofstream(tree_ + "/etc/fingerprints", std::ios::binary) << records;
  }
  kernel_run boot() {
    std::string iso = std::string(dir_) + "/root.iso";
    EXPECT_EQ(std::system((std::string(HALVERN_SOURCE_DIR "/images/mkroot -o ") + iso + " -p " + tree_ +
                           " >/dev/null 2>&1").c_str()),
              0);
    return run_kernel({"-r", iso, "-e", "vfs.root.mountfrom=cd9660:/dev/md0"});
  }
  char dir_[32] = "/tmp/boot_test_ve.XXXXXX";
  std::string tree_;
  bool made_ = false;
};

TEST_F(FingerprintedBoot, UnchangedProgramsRunTheBoot) {
  write_fingerprints({"/sbin/init", "/bin/true"});
  kernel_run r = boot();
  EXPECT_EQ(r.status, 0) << r.out;
  size_t loaded = r.out.find("vepreinit: fingerprints loaded, enforcing\n");
  size_t piped = r.out.find("init: /etc/motd read, passed through a pipe and read back equal\n");
  size_t halted = r.out.find("The operating system has halted.");
  ASSERT_NE(loaded, std::string::npos) << r.out;
  ASSERT_NE(piped, std::string::npos) << r.out;
  ASSERT_NE(halted, std::string::npos) << r.out;
  EXPECT_LT(loaded, piped);
  EXPECT_LT(piped, halted);
  for (const char *bad : {"panic", "init died", "veriexec:", "cannot execute"})
    EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << "\n" << r.out;
}

TEST_F(FingerprintedBoot, AProgramChangedAfterLoadingIsRefused) {
  write_fingerprints({"/sbin/init", "/bin/true"});
  const std::string loaded = sha256(tree_ + "/bin/true");
  std::ofstream(tree_ + "/bin/true", std::ios::app) << "# changed\n";
  const std::string altered = sha256(tree_ + "/bin/true");
  ASSERT_NE(loaded, altered);
  kernel_run r = boot();
  size_t piped = r.out.find("init: /etc/motd read, passed through a pipe and read back equal\n");
  size_t refused = r.out.find("init: cannot execute /bin/true: error 80\n");
  size_t failed = r.out.find("init: /bin/true failed\n");
  ASSERT_NE(piped, std::string::npos) << "init itself still runs\n" << r.out;
  ASSERT_NE(refused, std::string::npos) << r.out;
  ASSERT_NE(failed, std::string::npos) << "init sees the failed exec\n" << r.out;
  EXPECT_LT(piped, refused);
  EXPECT_LT(refused, failed);
  EXPECT_NE(r.out.find("init died (signal 0, exit 4)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("The operating system has halted."), std::string::npos) << r.out;
  // The log names the digest loaded, then the file's own.
  EXPECT_NE(r.out.find("veriexec: fingerprint for file='/bin/true' "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" " + loaded + " != " + altered + "\n"), std::string::npos) << r.out;
}

// A path list naming no file: execve's ENOENT is passed over silently and
// the list is exhausted.
TEST(Boot, InitPathWithoutAProgramPanics) {
  auto r = run_kernel({"-e", "init_path=/none"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("init: not found in path /none\npanic: no init"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("exec /none: error"), std::string::npos) << r.out;
}

}  // namespace
