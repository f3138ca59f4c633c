// Boots the halvern program and reads what the kernel printed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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
  const std::string iso = default_root_image(dir);
  ASSERT_FALSE(iso.empty()) << "images/mkroot failed";
  // The halt waits for a key; with the console's input at its end the
  // board stops (exit status 0).
  kernel_run r = run_kernel({"-r", iso, "-e", "vfs.root.mountfrom=cd9660:/dev/md0"});
  std::system((std::string("rm -rf ") + dir).c_str());
  expect_init_ran(r, "cd9660:/dev/md0", {"kern_symlink", "devfs_fixup"});
}

// The processor time a process has used, from /proc (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  // Fields 14 and 15 (utime, stime), counted from the state after the name.
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// At the halt the kernel waits for a key on a console whose far end is
// still there: the board sleeps on it between polls rather than spinning a
// host core, and the key, when it comes, still resets the machine.
TEST(Boot, TheHaltPromptWaitsForAKeyWithoutSpinningAHostCore) {
  if (std::system("command -v xorriso >/dev/null") != 0) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  char dir[] = "/tmp/boot_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string iso = default_root_image(dir);
  ASSERT_FALSE(iso.empty()) << "images/mkroot failed";
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    execl(HALVERN_BIN, HALVERN_BIN, "-m", "32m", "-b", "clock=virtual", "-r", iso.c_str(), "-e",
          "vfs.root.mountfrom=cd9660:/dev/md0", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.find("Please press any key to reboot.") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  ASSERT_NE(text.find("Please press any key to reboot."), std::string::npos) << text;
  const double before = cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  usleep(2000 * 1000);
  const double used = cpu_seconds(pid) - before;
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(write(in[1], "\r", 1), 1);
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  close(in[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  std::system((std::string("rm -rf ") + dir).c_str());
  EXPECT_LT(used, waited / 4) << "processor seconds used while waiting " << waited << " s for a key";
  ASSERT_TRUE(WIFEXITED(st)) << text;
  EXPECT_EQ(WEXITSTATUS(st), 2) << "the key resets the machine\n" << text;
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

// A loopback TCP port that was free a moment ago.
int free_tcp_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 ||
      getsockname(s, reinterpret_cast<struct sockaddr *>(&sin), &len) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  close(s);
  return ntohs(sin.sin_port);
}

// The program's symbol `name` from nm, 0 when it has none.
unsigned long symbol_address(const std::string &name) {
  FILE *f = popen("nm " HALVERN_BIN " 2>/dev/null", "r");
  if (f == nullptr) return 0;
  char line[512];
  unsigned long found = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long a;
    char type, sym[400];
    if (sscanf(line, "%lx %c %399s", &a, &type, sym) == 3 && name == sym) found = a;
  }
  pclose(f);
  return found;
}

// The kernel as a child with its console on pipes: reads its output until
// a text appears (or the guard time runs out).
struct live_kernel {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string text;

  explicit live_kernel(std::vector<std::string> args) {
    int o[2], i[2];
    if (pipe(o) != 0 || pipe(i) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      dup2(o[1], 2);
      close(o[0]);
      close(i[1]);
      std::vector<char *> argv = {const_cast<char *>(HALVERN_BIN)};
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(HALVERN_BIN, argv.data());
      _exit(127);
    }
    close(o[1]);
    close(i[0]);
    in = i[1];
    out = o[0];
  }
  ~live_kernel() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  bool wait_for(const std::string &what, size_t from = 0, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (text.find(what, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      for (ssize_t k = 0; k < n; k++)
        if (buf[k] != '\r') text += buf[k];
    }
    return true;
  }
};

// The remote debugger at boot: the boot flags ask for the debugger and for
// gdb as its first back end, sio1 is the debug port and its UART listens on
// loopback TCP (the loader's word carries its full-record bit beside the
// flags). gdb reads the registers and a kernel variable, changes the
// variable, steps one instruction and detaches: start-up goes on to the root
// prompt, and the next entry, the panic that an empty answer brings, is the
// local debugger's, where the variable shows gdb's value.
TEST(Boot, TheRemoteDebuggerStopsTheBootAndGdbDrivesIt) {
  if (std::system("gdb --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  if (std::system("command -v nm >/dev/null") != 0) GTEST_SKIP() << "nm is not installed";
  unsigned long var = symbol_address("boothowto");
  ASSERT_NE(var, 0ul) << "no boothowto in the program's symbols";
  ASSERT_LT(var, 0x100000000ul) << "boothowto lies outside 32 bits";
  int port = free_tcp_port();
  ASSERT_GT(port, 0);
  live_kernel k({"-b", "clock=virtual", "-m", "32m", "-h", "0x8040", "-b", "uart.1=tcp:127.0.0.1:" + std::to_string(port),
                 "-e", "hint.sio.0.at=isa", "-e", "hint.sio.0.port=0x3F8", "-e", "hint.sio.0.flags=0x10", "-e",
                 "hint.sio.0.irq=4", "-e", "hint.sio.1.at=isa", "-e", "hint.sio.1.port=0x3E8", "-e",
                 "hint.sio.1.flags=0x80", "-e", "hint.sio.1.irq=5"});
  ASSERT_GT(k.pid, 0);
  ASSERT_TRUE(k.wait_for("GDB: current port: sio\n")) << k.text;
  char addr[32];
  snprintf(addr, sizeof addr, "%#lx", var);
  std::string cmd = "gdb -batch -nx -ex 'set architecture i386' -ex 'set remotetimeout 30' -ex 'target remote 127.0.0.1:" +
                    std::to_string(port) + "' -ex 'info registers eip' -ex 'x/4xw " + addr +
                    "' -ex 'set var *(unsigned int *)" + addr + " = 0x80008041' -ex 'x/1xw " + addr +
                    "' -ex 'stepi' -ex 'info registers eip' -ex 'detach' 2>&1";
  FILE *peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, peer)) > 0) out.append(buf, n);
  pclose(peer);
  // Both eip lines: the stop's, then one instruction on.
  std::vector<unsigned long> eips;
  for (size_t at = 0; (at = out.find("eip            0x", at)) != std::string::npos; at += 5)
    eips.push_back(strtoul(out.c_str() + at + 15, nullptr, 16));
  ASSERT_EQ(eips.size(), 2u) << out;
  // The boot stopped in the debugger's entry.
  unsigned long entry = symbol_address("kdb_enter");
  EXPECT_GE(eips[0], entry) << out;
  EXPECT_LT(eips[0], entry + 0x200) << out;
  EXPECT_NE(eips[0], eips[1]) << out;
  EXPECT_NE(out.find(std::string(addr) + ":\t0x80008040"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(addr) + ":\t0x80008041"), std::string::npos) << out;
  // The detach resumed the kernel: the step's trace flag went with it.
  size_t seen = k.text.size();
  ASSERT_TRUE(k.wait_for("mountroot> ", seen > 11 ? seen - 11 : 0)) << k.text << "\n" << out;
  size_t resumed = k.text.find("mountroot> ");
  EXPECT_EQ(k.text.find("db> "), std::string::npos) << k.text;
  ASSERT_EQ(write(k.in, "\n", 1), 1);
  // The next entry is the local debugger's, and the kernel holds the value.
  ASSERT_TRUE(k.wait_for("db> ", resumed)) << k.text << "\n" << out;
  EXPECT_NE(k.text.find("panic: Root mount failed", resumed), std::string::npos) << k.text;
  seen = k.text.size();
  const char typed[] = "x/x boothowto\n";
  ASSERT_EQ(write(k.in, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
  EXPECT_TRUE(k.wait_for("80008041", seen, 30)) << k.text;
}

}  // namespace
