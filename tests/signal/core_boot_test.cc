// Core and trace files on a FAT volume, on one booted hosted kernel: init
// is a hosted program of this binary that mounts a volume made by mkfs.fat
// (md1) on /mnt and runs children that dump core there: a hosted program
// ended by SIGQUIT under the numbered-name rules, and an i386 ELF program
// built by gcc that a debugger stops after exec, pokes and ends with
// SIGQUIT. It also traces a child into a file there, unmounts the volume
// and has the kernel hand the volume's bytes back to the test, which reads
// the files with mtools, gzip, readelf, gdb and tools/ktrdump.py.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imgact_hosted.h"
#include "support/preloaded_disk.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/imgact_elf.h"
#include "sys/ktrace.h"
#include "sys/linker.h"
#include "sys/preload.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sysent.h"
#include "usys.h"
#include "support/host_file.h"

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kOpen = 5, kClose = 6, kUnlink = 10, kGetpid = 20, kUnmount = 22, kPtrace = 26, kKill = 37,
                  kKtrace = 45, kMmap = 197, kNmount = 378;
constexpr int32_t kReport = 210, kEnd = 211, kSetCore = 212, kSaveDisk = 213, kFixture = 214;
constexpr int32_t kWriteCreate = 0x201, kWriteTrunc = 0x401;  // O_WRONLY | O_CREAT, O_WRONLY | O_TRUNC

// What the test found in the fixture before the boot (the boot's child
// inherits it): the address of its initialised word and its entry.
uint32_t fixture_word_at, fixture_entry;

// ---- the kernel side ----

// The core-name template (user address), compression and ncores.
int set_core(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  size_t done;
  if (int error = copyinstr(reinterpret_cast<void *>(static_cast<uintptr_t>(a[0])), corefilename,
                            sizeof corefilename, &done))
    return error;
  compress_user_cores = static_cast<int>(a[1]);
  num_cores = static_cast<int>(a[2]);
  td->td_retval[0] = 0;
  return 0;
}

// Writes the memory disk preloaded from the host file named *.fat back to
// that file.
int save_disk(struct thread *td, void *) {
  if (int error = report_boot::save_preloaded_disks(".fat")) return error;
  td->td_retval[0] = 0;
  return 0;
}

int fixture(struct thread *td, void *args) {
  td->td_retval[0] = static_cast<int32_t>(static_cast<const uint32_t *>(args)[0] == 0 ? fixture_word_at : fixture_entry);
  return 0;
}

// ---- the programs (hosted user code: state only in user memory) ----

constexpr uint32_t kPage = 0x20000000;   // records and strings
constexpr uint32_t kJunk = 0x20100000;   // 64 KiB written over a core
constexpr uint32_t kJunkSize = 0x10000;
constexpr uint32_t kName = kPage + 0xa00, kStatus = kPage + 0x900, kRegs = kPage + 0xc00, kStrings = kPage + 0x400;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

// A string at kStrings + 256 * slot; its address.
uint32_t str(int slot, const char *s) {
  uint32_t at = kStrings + 256u * static_cast<uint32_t>(slot), n = 0;
  while (s[n] != '\0') n++;
  user_store(at, s, n + 1);
  return at;
}
void report(const char *name, int32_t value) {
  uint32_t n = 0;
  while (name[n] != '\0') n++;
  user_store(kName, name, n + 1);
  usys::call(kReport, {addr(kName), value});
}
int32_t wait4(int32_t pid) {
  user_store32(kStatus, 0xdead);
  usys::call(usys::kWait4, {pid, addr(kStatus), 0, 0});
  return static_cast<int32_t>(user_load32(kStatus));
}
int32_t set_core(const char *tmpl, int compress, int ncores) {
  return usys::call(kSetCore, {addr(str(0, tmpl)), compress, ncores});
}
[[noreturn]] void exec(const char *path) {
  uint32_t p = str(3, path), argv = kStrings + 0x3f0;
  user_store32(argv, p);
  user_store32(argv + 4, 0);
  usys::call(usys::kExecve, {addr(p), addr(argv), 0});
  usys::exit(99);
}
int32_t ptrace(int req, int32_t pid, uint32_t a, int32_t data) { return usys::call(kPtrace, {req, pid, addr(a), data}); }

// nmount of md1's FAT volume on /mnt, with long names.
int32_t mount_fat() {
  const char *pairs[] = {"fstype", "msdosfs", "fspath", "/mnt", "from", "/dev/md1", "win95", "", "longname", ""};
  uint32_t iov = kPage + 0x100;
  for (int i = 0; i < 10; i++) {
    uint32_t s = kStrings + 0x40u * static_cast<uint32_t>(i), n = 0;
    while (pairs[i][n] != '\0') n++;
    user_store(s, pairs[i], n + 1);
    user_store32(iov + 8u * static_cast<uint32_t>(i), s);
    user_store32(iov + 8u * static_cast<uint32_t>(i) + 4, n + 1);
  }
  return usys::call(kNmount, {addr(iov), 10, 0});
}

// "prog": ends by SIGQUIT.
void coreprog_main() {
  usys::call(kKill, {usys::call(kGetpid, {}), SIGQUIT});
  usys::exit(100);
}

// Runs /bin/prog in a child; its wait status.
int32_t run_prog() {
  int32_t pid = usys::fork();
  if (pid == 0) exec("/bin/prog");
  return wait4(pid);
}

void numbered_cores() {
  report("set_core", set_core("/mnt/%N.core.%I", 1, 5));
  for (char i = '0'; i < '5'; i++) {
    char name[] = "prog_0";
    name[5] = i;
    report(name, run_prog());
  }
  // All five names taken: the last is overwritten, here over a longer file.
  int32_t fd = usys::call(kOpen, {addr(str(1, "/mnt/prog.core.4.gz")), kWriteTrunc, 0});
  for (uint32_t i = 0; i < kJunkSize; i += 4) user_store32(kJunk + i, 0x6b6e756a);
  report("junk_written", usys::call(usys::kWrite, {fd, addr(kJunk), static_cast<int32_t>(kJunkSize)}));
  usys::call(kClose, {fd});
  report("prog_over_longer", run_prog());
  // A removed name is the first free one again.
  report("unlink_2", usys::call(kUnlink, {addr(str(1, "/mnt/prog.core.2.gz"))}));
  report("prog_reuse_2", run_prog());
  // No regular file: no core, and nothing written to the device.
  set_core("/dev/null", 0, 5);
  report("devnull", run_prog());
  set_core("/mnt/%N.core.%I", 1, 5);
}

// A traced child executes the ELF fixture and stops; the debugger pokes
// its initialised word and ends it with SIGQUIT.
void fixture_core() {
  int32_t pid = usys::fork();
  if (pid == 0) {
    ptrace(PT_TRACE_ME, 0, 0, 0);
    exec("/bin/fixture");
  }
  report("fixture_stop", wait4(pid));
  uint32_t word = static_cast<uint32_t>(usys::call(kFixture, {0}));
  report("fixture_word", ptrace(PT_READ_D, pid, word, 0));
  report("fixture_poke", ptrace(PT_WRITE_D, pid, word, 0x5eed5eed));
  report("fixture_getregs", ptrace(PT_GETREGS, pid, kRegs, 0));
  report("fixture_eip_is_entry", user_load32(kRegs + 13 * 4) == static_cast<uint32_t>(usys::call(kFixture, {1})));
  report("fixture_cont", ptrace(PT_CONTINUE, pid, 1, SIGQUIT));
  report("fixture_exit", wait4(pid));
}

// A child traces its own calls into a file of the volume.
void trace_file() {
  int32_t fd = usys::call(kOpen, {addr(str(1, "/mnt/calls.ktr")), kWriteCreate, 0644});
  usys::call(kClose, {fd});
  int32_t pid = usys::fork();
  if (pid == 0) {
    int32_t self = usys::call(kGetpid, {});
    if (usys::call(kKtrace, {addr(str(1, "/mnt/calls.ktr")), KTROP_SET, KTRFAC_SYSCALL | KTRFAC_SYSRET, self}) != 0)
      usys::exit(1);
    usys::call(kGetpid, {});
    usys::exit(0);
  }
  report("trace_child", wait4(pid));
}

void coretest_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  usys::call(kMmap, {addr(kJunk), static_cast<int32_t>(kJunkSize), 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  report("mount", mount_fat());
  numbered_cores();
  fixture_core();
  trace_file();
  report("unmount", usys::call(kUnmount, {addr(str(1, "/mnt")), 0}));
  report("save_disk", usys::call(kSaveDisk, {}));
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("coretest", coretest_main);
  hosted_program_register("coreprog", coreprog_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
  sysent[kSetCore] = {3 | SYF_MPSAFE, set_core, 0};
  sysent[kSaveDisk] = {0 | SYF_MPSAFE, save_disk, 0};
  sysent[kFixture] = {1 | SYF_MPSAFE, fixture, 0};
}
SYSINIT(core_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside ----

std::string sh(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<unsigned char> read_file(const std::string &path) {
  return hostfile::read<unsigned char>(path);
}

template <class T>
T at(const std::vector<unsigned char> &b, size_t off) {
  T v{};
  if (off + sizeof v <= b.size()) memcpy(&v, b.data() + off, sizeof v);
  return v;
}

struct note {
  std::string owner;
  uint32_t type;
};

// The notes of an ELF32 core, read from its program headers.
std::vector<note> notes_of(const std::vector<unsigned char> &elf) {
  std::vector<note> out;
  uint32_t phoff = at<uint32_t>(elf, 28);
  uint16_t phentsize = at<uint16_t>(elf, 42), phnum = at<uint16_t>(elf, 44);
  for (uint16_t i = 0; i < phnum; i++) {
    size_t ph = phoff + size_t(i) * phentsize;
    if (at<uint32_t>(elf, ph) != 4) continue;  // PT_NOTE
    size_t off = at<uint32_t>(elf, ph + 4), end = off + at<uint32_t>(elf, ph + 16);
    while (off + 12 <= end && end <= elf.size()) {
      uint32_t namesz = at<uint32_t>(elf, off), descsz = at<uint32_t>(elf, off + 4), type = at<uint32_t>(elf, off + 8);
      std::string owner(reinterpret_cast<const char *>(elf.data() + off + 12), namesz > 0 ? namesz - 1 : 0);
      out.push_back({owner, type});
      off += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
    }
  }
  return out;
}

TEST(CoreBoot, CoresAndTracesOnAFatVolume) {
  if (std::system("which xorriso mcopy gzip readelf >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xorriso, mtools, gzip or binutils is missing (scripts/setup installs them)";

  // The i386 fixture: an initialised word and an entry that spins.
  char tmp[] = "/tmp/halvern-corefix.XXXXXX";
  ASSERT_NE(mkdtemp(tmp), nullptr);
  const std::string fx = std::string(tmp) + "/fixture";
  {
    std::ofstream src(fx + ".c");
    src << "volatile int word = 0x11223344;\nvoid _start(void) { for (;;) word++; }\n";
  }
  int st = 0;
  sh("gcc -m32 -static -nostdlib -O0 -o " + fx + " " + fx + ".c 2>&1", &st);
  if (st != 0) GTEST_SKIP() << "gcc cannot build i386 programs (scripts/setup installs gcc-multilib)";
  fixture_word_at = static_cast<uint32_t>(strtoul(sh("nm " + fx + " | awk '$3 == \"word\" {print $1}'").c_str(), nullptr, 16));
  std::vector<unsigned char> fx_elf = read_file(fx);
  fixture_entry = at<uint32_t>(fx_elf, 24);
  ASSERT_NE(fixture_word_at, 0u);

  const std::string fat = std::string(tmp) + "/volume.fat";
  if (std::system(("mkfs.fat -C " + fat + " 4096 >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "mkfs.fat is missing (scripts/setup installs dosfstools)";

  // The fixture goes into the root image as /bin/fixture.
  const std::string stage = std::string(tmp) + "/root";
  ASSERT_EQ(std::system(("mkdir -p " + stage + "/dev " + stage + "/mnt " + stage + "/sbin " + stage + "/bin && printf '#hosted coretest\\n' > " +
                         stage + "/sbin/init && printf '#hosted coreprog\\n' > " + stage + "/bin/prog && cp " + fx +
                         " " + stage + "/bin/fixture && chmod 755 " + stage + "/sbin/init " + stage + "/bin/prog && xorriso -as mkisofs -quiet -R -o " +
                         std::string(tmp) + "/root.iso " + stage + " >/dev/null 2>&1")
                            .c_str()),
            0);

  const testboot::run r = testboot::boot(std::string(tmp) + "/root.iso", {}, "", {fat});
  const std::string &c = r.console;
  EXPECT_EQ(r.exit_code, kAllDone) << c;
  constexpr int kQuitCored = SIGQUIT | 0x80;  // 131
  const report_boot::want wants[] = {
      {"mount", 0},
      {"set_core", 0},
      {"prog_0", kQuitCored},
      {"prog_1", kQuitCored},
      {"prog_2", kQuitCored},
      {"prog_3", kQuitCored},
      {"prog_4", kQuitCored},
      {"junk_written", 0x10000},
      {"prog_over_longer", kQuitCored},
      {"unlink_2", 0},
      {"prog_reuse_2", kQuitCored},
      {"devnull", SIGQUIT},  // no core
      {"fixture_stop", (SIGTRAP << 8) | 0x7f},  // 1407
      {"fixture_word", 0x11223344},
      {"fixture_poke", 0},
      {"fixture_getregs", 0},
      {"fixture_eip_is_entry", 1},
      {"fixture_cont", 0},
      {"fixture_exit", kQuitCored},
      {"trace_child", 0},
      {"unmount", 0},
      {"save_disk", 0},
  };
  report_boot::expect_results(r, wants);
  EXPECT_NE(c.find("(prog), uid 0: exited on signal 3 (core dumped)\n"), std::string::npos) << c;
  EXPECT_NE(c.find("(prog), uid 0: exited on signal 3\n"), std::string::npos) << "the /dev/null case\n" << c;

  // The names on the volume: five numbered cores, no sixth.
  std::string listing = sh("mdir -b -i " + fat + " ::/ 2>&1");
  std::set<std::string> names;
  std::istringstream ls(listing);
  for (std::string line; std::getline(ls, line);) names.insert(line.substr(line.rfind('/') + 1));
  for (const char *n : {"prog.core.0.gz", "prog.core.1.gz", "prog.core.2.gz", "prog.core.3.gz", "prog.core.4.gz",
                        "fixture.core.0.gz", "calls.ktr"})
    EXPECT_EQ(names.count(n), 1u) << n << " in\n" << listing;
  EXPECT_EQ(names.count("prog.core.5.gz"), 0u) << listing;

  // Every core is a whole gzip stream, the one written over the longer
  // file too (no old tail after it).
  const std::string out = std::string(tmp) + "/out";
  ASSERT_EQ(std::system(("mkdir -p " + out + " && mcopy -n -i " + fat + " ::/prog.core.4.gz ::/prog.core.2.gz ::/fixture.core.0.gz ::/calls.ktr " +
                         out + "/ 2>&1").c_str()),
            0);
  for (const char *n : {"prog.core.4.gz", "prog.core.2.gz", "fixture.core.0.gz"}) {
    sh("gzip -t " + out + "/" + n + " 2>&1", &st);
    EXPECT_EQ(st, 0) << n << " is not a whole gzip stream";
  }
  EXPECT_LT(read_file(out + "/prog.core.4.gz").size(), 0x10000u) << "the longer file's tail is still there";

  // The fixture's core: an i386 core file of this system with its three
  // notes, whose memory holds the poked word.
  sh("gzip -dc " + out + "/fixture.core.0.gz > " + out + "/fixture.core", &st);
  ASSERT_EQ(st, 0);
  std::vector<unsigned char> core = read_file(out + "/fixture.core");
  ASSERT_GE(core.size(), 52u);
  EXPECT_EQ(at<uint16_t>(core, 16), 4) << "ET_CORE";
  EXPECT_EQ(at<uint16_t>(core, 18), 3) << "i386";
  EXPECT_EQ(core[7], 9) << "OS/ABI";
  std::vector<note> notes = notes_of(core);
  ASSERT_EQ(notes.size(), 3u);
  const uint32_t types[] = {3, 1, 2};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(notes[i].owner, "Halvern") << i;
    EXPECT_EQ(notes[i].type, types[i]) << i;
  }
  sh("readelf -h -l -n " + out + "/fixture.core >/dev/null 2>&1", &st);
  EXPECT_EQ(st, 0) << "readelf cannot read the core";
  if (std::system("which gdb >/dev/null 2>&1") == 0) {
    std::string g = sh("gdb -nx -batch -iex 'set osabi GNU/Linux' -ex 'print/x (int)word' " + fx + " " + out +
                       "/fixture.core 2>&1");
    EXPECT_NE(g.find("0x5eed5eed"), std::string::npos) << g;
  }

  // The trace file reads back as the child's calls.
  std::string dump = sh(std::string("python3 ") + KTRDUMP + " " + out + "/calls.ktr 2>&1", &st);
  EXPECT_EQ(st, 0) << dump;
  EXPECT_NE(dump.find("CALL"), std::string::npos) << dump;
  EXPECT_NE(dump.find("code 20"), std::string::npos) << "getpid's records\n" << dump;

  // Kept for a look when something failed.
  if (!::testing::Test::HasFailure()) (void)std::system(("rm -rf " + std::string(tmp)).c_str());
}

}  // namespace
