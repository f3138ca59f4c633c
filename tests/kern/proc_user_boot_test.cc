// Processes from user space on one booted hosted kernel: init is a hosted
// program of this binary that runs children which execute files of the
// ISO 9660 root: interpreter scripts (the interpreter with its one optional
// argument and the script's path in front of the caller's arguments), a
// script whose interpreter is a script, a "#!" line of blanks, a long file
// name, argument lists at the saved-argument limit and an i386 image whose
// segment is cut short after the old address space went. The program the
// scripts run prints what it was started with, as the new image sees it.
// Init reads kern.proc.all. Then a session leader with a pseudo-terminal as its controlling terminal
// exits: its foreground group hears SIGHUP and the terminal is revoked
// under the descriptors its other children still hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "imgact_hosted.h"
#include "support/boot_in_process.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kinfo_proc.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"
#include "support/host_file.h"

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kOpen = 5, kRead = 3, kWrite = 4, kClose = 6, kKill = 37, kGetppid = 39, kIoctl = 54, kMmap = 197,
                  kSigaction = 416;
constexpr int32_t kReport = 210, kEnd = 211, kShow = 212, kNap = 213;
constexpr uint32_t kTiocsctty = 0x20007461;
constexpr int32_t kReadWrite = 2, kSighup = 1, kSigIgn = 1;

// ---- the kernel side ----

std::string user_string(uint32_t va) {
  std::string s;
  for (int c; (c = fubyte(reinterpret_cast<void *>(static_cast<uintptr_t>(va)))) > 0; va++) s += static_cast<char>(c);
  return s;
}

// Prints the caller's command name, its arguments as the process-strings
// record on its stack gives them, and its saved argument record, each
// string ended by '|'.
int show_row(struct thread *td, void *) {
  struct proc *p = td->td_proc;
  uint32_t ps = p->p_sysent->sv_psstrings;
  auto word = [](uint32_t va) {
    return static_cast<uint32_t>(fuword32(reinterpret_cast<void *>(static_cast<uintptr_t>(va))));
  };
  uint32_t argv = word(ps), argc = word(ps + 4);
  std::string line = "SHOW comm=" + std::string(p->p_comm) + " argv=";
  for (uint32_t i = 0; i < argc; i++) line += user_string(word(argv + 4 * i)) + "|";
  line += " saved=";
  PROC_LOCK(p);
  if (p->p_args == nullptr) {
    line += "none";
  } else {
    for (uint32_t i = 0; i < p->p_args->ar_length; i++) {
      char c = static_cast<char>(p->p_args->ar_args[i]);
      line += c == '\0' ? '|' : c;
    }
  }
  PROC_UNLOCK(p);
  fprintf(stderr, "%s\n", line.c_str());
  td->td_retval[0] = 0;
  return 0;
}

int napper;
int nap(struct thread *td, void *args) {
  (void)tsleep(&napper, PZERO, "nap", static_cast<int>(*static_cast<const uint32_t *>(args)));
  td->td_retval[0] = 0;
  return 0;
}

// ---- the programs (hosted user code: state only in user memory) ----

constexpr uint32_t kPage = 0x20000000;  // strings and vectors
constexpr uint32_t kName = kPage, kStatus = kPage + 0x40, kArgv = kPage + 0x80, kStrings = kPage + 0x100,
                   kAction = kPage + 0x800, kBuf = kPage + 0x900, kPath = kPage + 0xa00;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void report(const char *name, int32_t value) {
  uint32_t n = 0;
  while (name[n] != '\0') n++;
  user_store(kName, name, n + 1);
  usys::call(kReport, {addr(kName), value});
}

int32_t wait4(int32_t pid, int32_t options = 0) {
  user_store32(kStatus, 0xdead);
  usys::call(usys::kWait4, {pid, addr(kStatus), options, 0});
  return static_cast<int32_t>(user_load32(kStatus));
}

// A child executes path with the arguments; init reports the child's
// wait status as `name`. A refused exec ends the child with 100 + errno.
void run(const char *name, const char *path, std::initializer_list<const char *> argv) {
  int32_t pid = usys::fork();
  if (pid == 0) {
    uint32_t at = kStrings, slot = 0;
    auto put = [&at](const char *s) {
      uint32_t n = 0;
      while (s[n] != '\0') n++;
      user_store(at, s, n + 1);
      at += n + 1;
      return at - n - 1;
    };
    uint32_t p = put(path);
    for (const char *a : argv) user_store32(kArgv + 4 * slot++, put(a));
    user_store32(kArgv + 4 * slot, 0);
    int32_t error = usys::call(usys::kExecve, {addr(p), addr(kArgv), 0});
    usys::exit(100 - error);
  }
  report(name, wait4(pid));
}

int32_t open_path(const char *path) {
  uint32_t n = 0;
  while (path[n] != '\0') n++;
  user_store(kPath, path, n + 1);
  return usys::call(kOpen, {addr(kPath), kReadWrite, 0});
}

// A session leader takes the slave of a pseudo-terminal as its controlling
// terminal, starts a member of its foreground group that reads from it and
// a child that ignores SIGHUP, and exits. The reader ends by SIGHUP; the
// other child, once init has it, finds its descriptor of the revoked
// terminal refusing writes: the device is gone from under it (it exits 0
// for ENXIO, else 100 + the errno, or 99 for a write that went through).
void leader_exit() {
  int32_t master = open_path("/dev/ptyp3");
  report("leader_master", master >= 0 ? 0 : master);
  int32_t leader = usys::fork();
  if (leader == 0) {
    if (usys::call(usys::kSetsid, {}) < 0) usys::exit(1);
    int32_t tty = open_path("/dev/ttyp3");
    if (tty < 0) usys::exit(2);
    if (usys::call(kIoctl, {tty, static_cast<int32_t>(kTiocsctty), 0}) != 0) usys::exit(3);
    if (usys::fork() == 0) {
      for (;;) usys::call(kRead, {tty, addr(kBuf), 64});
    }
    if (usys::fork() == 0) {
      user_store32(kAction, static_cast<uint32_t>(kSigIgn));
      for (uint32_t i = 4; i < 24; i += 4) user_store32(kAction + i, 0);
      if (usys::call(kSigaction, {kSighup, addr(kAction), 0}) != 0) usys::exit(4);
      while (usys::call(kGetppid, {}) != 1) usys::call(kNap, {1});
      int32_t w = usys::call(kWrite, {tty, addr(kBuf), 1});
      usys::exit(w == -ENXIO ? 0 : w >= 0 ? 99 : 100 - w);
    }
    usys::call(kNap, {10});  // both children are under way
    usys::exit(0);
  }
  report("leader", wait4(leader));
  // The children have had their time; one still running is killed, so that
  // a failure shows in the rows rather than as a boot that never ends.
  usys::call(kNap, {50});
  constexpr int32_t kNoHang = 1, kSigkill = 9;
  int32_t a = wait4(-1, kNoHang), b = wait4(-1, kNoHang);
  report("leader_child_low", a < b ? a : b);
  report("leader_child_high", a < b ? b : a);
  usys::call(kKill, {-leader, kSigkill});
  wait4(-1);
  wait4(-1);
  usys::call(kClose, {master});
}

// kern.proc.all read from user space: the swapper, init and the kernel
// processes, each named in its record, the kernel processes marked as
// kernel and system processes.
constexpr uint32_t kList = 0x20100000, kListSize = 0x10000, kRecord = 768;
constexpr int32_t kSysctl = 202, kProcKernel = 0x4, kProcSystem = 0x200;

bool named(uint32_t rec, const char *name) {
  for (uint32_t i = 0;; i++) {
    char c;
    user_load(rec + 367 + i, &c, 1);  // ki_comm
    if (c != name[i]) return false;
    if (c == '\0') return true;
  }
}

void process_list() {
  usys::call(kMmap, {addr(kList), static_cast<int32_t>(kListSize), 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  const int32_t mib[3] = {1, 14, 0};  // kern.proc.all
  user_store(kBuf, mib, sizeof mib);
  user_store32(kBuf + 16, kListSize);
  report("all_sysctl", usys::call(kSysctl, {addr(kBuf), 3, addr(kList), addr(kBuf + 16), 0, 0}));
  uint32_t n = user_load32(kBuf + 16) / kRecord;
  int32_t swapper = -1, init = -1, idle = -1, syncer = -1, kprocs = 0, unmarked = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t rec = kList + i * kRecord;
    if (user_load32(rec) != kRecord) usys::exit(5);  // ki_structsize
    int32_t pid = static_cast<int32_t>(user_load32(rec + 40));
    int32_t flag = static_cast<int32_t>(user_load32(rec + 296)) & (kProcKernel | kProcSystem);
    if (named(rec, "swapper")) swapper = pid;
    if (named(rec, "init")) init = pid;
    if (named(rec, "idle")) idle = flag;
    if (named(rec, "syncer")) syncer = flag;
    if (flag & kProcKernel) kprocs++;
    if (flag == kProcKernel) unmarked++;
  }
  report("all_swapper", swapper);
  report("all_init", init);
  report("all_idle", idle);
  report("all_syncer", syncer);
  report("all_kprocs_some", kprocs >= 5);
  report("all_kprocs_not_system", unmarked);
}

void execargs_main() {
  usys::call(kShow, {});
  usys::exit(0);
}

void exectest_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  run("script", "/bin/script", {"script", "extra"});
  run("script_no_args", "/bin/script", {});
  run("script_of_script", "/bin/double", {"double"});
  run("blank_line", "/bin/blanks", {"blanks"});
  run("long_name", "/bin/abcdefghijklmnopqrstuvwxyz", {"alphabet"});
  // 10 bytes of "/bin/args" and 234 of the second string: 244 bytes, the
  // most the saved record keeps; one more and nothing is kept.
  const std::string fits(233, 'f'), over(234, 'o');
  run("saved_fits", "/bin/args", {"/bin/args", fits.c_str()});
  run("saved_over", "/bin/args", {"/bin/args", over.c_str()});
  run("truncated_elf", "/bin/truncated", {"truncated"});
  process_list();
  leader_exit();
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("exectest", exectest_main);
  hosted_program_register("execargs", execargs_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
  sysent[kShow] = {0 | SYF_MPSAFE, show_row, 0};
  sysent[kNap] = {1 | SYF_MPSAFE, nap, 0};
}
SYSINIT(exec_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside ----

std::vector<char> read_file(const std::string &path) {
  return hostfile::read<char>(path);
}

uint32_t u32(const std::vector<char> &b, size_t off) {
  uint32_t v = 0;
  if (off + 4 <= b.size()) memcpy(&v, b.data() + off, 4);
  return v;
}

// The i386 fixture with its first segment's file part one byte longer
// than its memory part.
std::vector<char> truncated_image() {
  std::vector<char> f = read_file(EXEC_FIXTURE);
  if (f.size() < 52) return {};
  uint32_t ph = u32(f, 28);  // e_phoff
  uint32_t memsz = u32(f, ph + 20) + 1;
  memcpy(f.data() + ph + 16, &memsz, 4);  // p_filesz
  return f;
}

struct staged_file {
  const char *path;
  std::string bytes;
};

std::string make_root(const std::vector<staged_file> &files) {
  char tmp[] = "/tmp/halvern-execroot.XXXXXX";
  if (mkdtemp(tmp) == nullptr) return {};
  const std::string d = tmp;
  if (std::system(("mkdir -p " + d + "/t/dev " + d + "/t/sbin " + d + "/t/bin").c_str()) != 0) return {};
  for (const staged_file &f : files) {
    std::ofstream(d + "/t/" + f.path, std::ios::binary) << f.bytes;
    if (std::system(("chmod 755 " + d + "/t/" + f.path).c_str()) != 0) return {};
  }
  const std::string iso = d + "/root.iso";
  if (std::system(("xorriso -as mkisofs -quiet -R -o " + iso + " " + d + "/t >/dev/null 2>&1").c_str()) != 0) return {};
  return iso;
}

void remove_root(const std::string &iso) {
  std::string dir = iso.substr(0, iso.rfind('/'));
  if (dir.rfind("/tmp/halvern-execroot.", 0) == 0) (void)std::system(("rm -rf " + dir).c_str());
}

constexpr int exited(int code) { return code << 8; }

TEST(ProcUserBoot, ScriptsNamesSavedArgumentsLateFailuresAndALeavingLeader) {
  if (std::system("which xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  std::vector<char> truncated = truncated_image();
  ASSERT_FALSE(truncated.empty()) << "no i386 fixture at " << EXEC_FIXTURE;
  const std::string root = make_root({
      {"sbin/init", "#hosted exectest\n"},
      {"bin/args", "#hosted execargs\n"},
      {"bin/abcdefghijklmnopqrstuvwxyz", "#hosted execargs\n"},
      // Blanks before the interpreter go; inner blanks of the argument
      // stay, trailing ones go.
      {"bin/script", "#! \t/bin/args   one  two \t\nnot read\n"},
      {"bin/double", "#!/bin/script\n"},
      {"bin/blanks", "#!  \t \n"},
      {"bin/truncated", std::string(truncated.begin(), truncated.end())},
  });
  ASSERT_FALSE(root.empty());
  const testboot::run r = testboot::boot(root, {});
  remove_root(root);
  const std::string &c = r.console;
  ASSERT_EQ(r.exit_code, kAllDone) << c;

  const report_boot::want wants[] = {
      {"script", exited(0)},
      {"script_no_args", exited(0)},
      {"script_of_script", exited(100 + ENOEXEC)},
      {"blank_line", exited(100 + ENOEXEC)},
      {"long_name", exited(0)},
      {"saved_fits", exited(0)},
      {"saved_over", exited(0)},
      // The image was refused after the old address space had gone: the
      // process ends as if by SIGABRT, without a core.
      {"truncated_elf", SIGABRT},
      {"all_sysctl", 0},
      {"all_swapper", 0},
      {"all_init", 1},
      {"all_idle", 0x204},
      {"all_syncer", 0x204},
      {"all_kprocs_some", 1},
      {"all_kprocs_not_system", 0},
      {"leader_master", 0},
      {"leader", exited(0)},
      {"leader_child_low", exited(0)},  // the write of the other child found the device gone
      {"leader_child_high", kSighup},   // the reader of the foreground group
  };
  report_boot::expect_results(r, wants);

  const std::string fits(233, 'f'), over(234, 'o');
  const std::string shows[] = {
      // The interpreter runs under its own name, with the script's path in
      // place of the caller's argument 0.
      "SHOW comm=args argv=/bin/args|one  two|/bin/script|extra| saved=/bin/args|one  two|/bin/script|extra|\n",
      // Without arguments the interpreter stands in for argument 0.
      "SHOW comm=args argv=/bin/args|one  two|/bin/script| saved=/bin/args|one  two|/bin/script|\n",
      "SHOW comm=abcdefghijklmnopqrs argv=alphabet| saved=alphabet|\n",
      "SHOW comm=args argv=/bin/args|" + fits + "| saved=/bin/args|" + fits + "|\n",
      "SHOW comm=args argv=/bin/args|" + over + "| saved=none\n",
  };
  for (const std::string &s : shows) EXPECT_NE(c.find(s), std::string::npos) << s << "\n" << c;
  // The script of a script and the blank line never started a program.
  size_t lines = 0;
  for (size_t at = 0; (at = c.find("SHOW ", at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines, std::size(shows)) << c;
}

// An init that exits takes the system down with it.
TEST(ProcUserBoot, InitThatExitsPanics) {
  if (std::system("which xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const std::string root = make_root({{"sbin/init", "#hosted execargs\n"}});
  ASSERT_FALSE(root.empty());
  const testboot::run r = testboot::boot(root, {});
  remove_root(root);
  EXPECT_NE(r.console.find("SHOW comm=init argv=/sbin/init|--| saved=/sbin/init|--|\n"), std::string::npos)
      << r.console;
  EXPECT_NE(r.console.find("init died (signal 0, exit 0)\npanic: Going nowhere without my init!"), std::string::npos)
      << r.console;
}

}  // namespace
