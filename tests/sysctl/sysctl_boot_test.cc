// System-control requests a user program can send, on one booted hosted
// kernel: init is a hosted program of this binary that sends each
// malformed request through the system call and reports every result
// through a report call installed in a free row of the system-call table;
// the test reads the reports from the console. The kernel must answer
// each with an errno and keep running; profiling buffers released by the
// superuser then read as empty to an ordinary user. A second boot gives
// tunables loader values and reads them back by name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "support/report_rows.h"
#include "board.h"
#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "sys/errno.h"
#include "sys/gmon.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kSysctl = 202, kMmap = 197, kSetuid = 23;
constexpr int32_t kReport = 210, kEnd = 211;

// ---- the kernel side: the rows the program reports through ----

// ---- the program ----

constexpr uint32_t kPage = 0x20000000;  // the program's page of words
constexpr uint32_t kName = kPage, kOld = kPage + 0x100, kOldLen = kPage + 0x200, kNew = kPage + 0x300,
                   kText = kPage + 0x400, kLabel = kPage + 0x800;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void say(const char *label, int32_t v) {
  uint32_t n = 0;
  while (label[n] != '\0') n++;
  user_store(kLabel, label, n + 1);
  usys::call(kReport, {addr(kLabel), v});
}

// __sysctl with the name words at kName; the result (or -errno).
int32_t sysctl(std::initializer_list<int32_t> name, uint32_t namelen, uint32_t oldlen, uint32_t newp = 0,
               uint32_t newlen = 0) {
  uint32_t at = kName;
  for (int32_t w : name) user_store32(at, static_cast<uint32_t>(w)), at += 4;
  user_store32(kOldLen, oldlen);
  // A write asks for no old value.
  bool old = newp == 0 || oldlen != 0;
  return usys::call(kSysctl, {addr(kName), static_cast<int32_t>(namelen), old ? addr(kOld) : 0,
                              old ? addr(kOldLen) : 0, static_cast<int32_t>(newp), static_cast<int32_t>(newlen)});
}

// The numbers of a node through name2oid, left at kName; their count.
int32_t oid_of(const char *text) {
  uint32_t n = 0;
  while (text[n] != '\0') n++;
  user_store(kText, text, n);
  if (sysctl({0, 3}, 2, 24 * 4, kText, n) != 0) return -1;
  uint32_t got = user_load32(kOldLen) / 4;
  for (uint32_t i = 0; i < got; i++) user_store32(kName + 4 * i, user_load32(kOld + 4 * i));
  return static_cast<int32_t>(got);
}

// A kern.prof request: the node's numbers, then `what`.
int32_t prof(int32_t what, uint32_t oldlen, uint32_t newp = 0, uint32_t newlen = 0) {
  int32_t n = oid_of("kern.prof");
  if (n <= 0) return -1000;
  user_store32(kName + 4 * static_cast<uint32_t>(n), static_cast<uint32_t>(what));
  return sysctl({}, static_cast<uint32_t>(n) + 1, oldlen, newp, newlen);
}

void sysctl_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  // The format and description nodes asked about no name.
  say("oidfmt_no_name", sysctl({0, 4}, 2, 64));
  say("oiddescr_no_name", sysctl({0, 5}, 2, 64));
  // Names too short or too long for the call.
  say("namelen_0", sysctl({}, 0, 64));
  say("namelen_1", sysctl({1}, 1, 64));
  say("namelen_25", sysctl({1, 1}, 25, 64));
  // A path through a leaf, and numbers no node has.
  say("through_leaf", sysctl({1, 1, 5}, 3, 64));
  say("no_node", sysctl({0x7fffffff, -1}, 2, 64));
  // The clock kept in local time, then an offset larger than the time.
  int32_t n = oid_of("machdep.wall_cmos_clock");
  user_store32(kNew, 1);
  say("wall_cmos_clock", n > 0 ? sysctl({}, static_cast<uint32_t>(n), 0, kNew, 4) : -1000);
  n = oid_of("machdep.adjkerntz");
  user_store32(kNew, 0x7fffffff);
  say("adjkerntz", n > 0 ? sysctl({}, static_cast<uint32_t>(n), 0, kNew, 4) : -1000);
  // Still running: an ordinary read answers.
  n = oid_of("kern.ostype");
  say("ostype_after", n > 0 ? sysctl({}, static_cast<uint32_t>(n), 64) : -1000);
  // The superuser takes the profiling buffers and gives them back; then an
  // ordinary user reads the histogram, which is gone.
  user_store32(kNew, GMON_PROF_OFF);
  say("prof_off", prof(GPROF_STATE, 0, kNew, 4));
  user_store32(kNew, GMON_PROF_OFF_NOBUFS);
  say("prof_released", prof(GPROF_STATE, 0, kNew, 4));
  say("setuid", usys::call(kSetuid, {1000}));
  say("prof_histogram", prof(GPROF_COUNT, 64));
  say("prof_histogram_len", static_cast<int32_t>(user_load32(kOldLen)));
  say("prof_arcs", prof(GPROF_TOS, 64));
  say("prof_arcs_len", static_cast<int32_t>(user_load32(kOldLen)));
  usys::call(kEnd, {});
}

// ---- tunables: the loader's values, read back by name ----

// The nodes whose variables the loader's environment of the tunables case
// sets; the program reports each value under the node's name.
constexpr const char *kTunableNodes[] = {
    "hw.ata.ata_dma",          "hw.ata.atapi_dma",        "hw.ata.wc",
    "kern.cam.cam_srch_hi",    "kern.cam.da.retry_count", "kern.cam.da.default_timeout",
    "kern.geom.debugflags",    "hw.intr_storm_threshold", "kern.always_console_output",
    "net.isr.direct",          "net.inet.tcp.sack.enable", "vm.old_contigmalloc",
    "debug.mpsafevm",
};

void tunables_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  for (const char *name : kTunableNodes) {
    int32_t n = oid_of(name);
    int32_t r = n > 0 ? sysctl({}, static_cast<uint32_t>(n), 4) : -1000;
    say(name, r == 0 ? static_cast<int32_t>(user_load32(kOld)) : -1000 + r);
  }
  int32_t n = oid_of("kern.module_path");
  say("kern.module_path", n > 0 && sysctl({}, static_cast<uint32_t>(n), 64) == 0
                              ? static_cast<int32_t>(user_load32(kOldLen))
                              : -1000);
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("sysctltest", sysctl_main);
  hosted_program_register("tunablestest", tunables_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
SYSINIT(sysctl_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside: one boot ----

TEST(SysctlBoot, BadRequestsFromAUserProgramGetAnErrnoAndTheKernelRuns) {
  const std::string root = report_boot::root_image("sysctltest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  testboot::remove_image(root);
  const std::string &console = r.console;
  ASSERT_EQ(r.exit_code, kAllDone) << console;
  auto result = [&](const char *k) { return r.result(k); };
  struct {
    const char *key;
    int want;
  } cases[] = {
      {"oidfmt_no_name", -ENOENT}, {"oiddescr_no_name", -ENOENT}, {"namelen_0", -EINVAL},
      {"namelen_1", -EINVAL},      {"namelen_25", -EINVAL},       {"through_leaf", -ENOTDIR},
      {"no_node", -ENOENT},        {"wall_cmos_clock", 0},        {"adjkerntz", 0},
      {"ostype_after", 0},         {"prof_off", 0},               {"prof_released", 0},
      {"setuid", 0},               {"prof_histogram", 0},         {"prof_histogram_len", 0},
      {"prof_arcs", 0},            {"prof_arcs_len", 0},
  };
  for (auto &c : cases) EXPECT_EQ(result(c.key), c.want) << c.key << "\n" << console;
}

}  // namespace

namespace {

// Loader values reach the variables their tunables name before anything
// reads them.
TEST(SysctlBoot, TunablesTakeTheLoadersValues) {
  const std::string root = report_boot::root_image("tunablestest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = testboot::boot(
      root, {"hw.ata.ata_dma=0", "hw.ata.atapi_dma=0", "hw.ata.wc=0", "kern.cam.cam_srch_hi=1",
             "kern.cam.da.retry_count=7", "kern.cam.da.default_timeout=33", "kern.geom.debugflags=16",
             "hw.intr_storm_threshold=1234", "kern.always_console_output=1", "net.isr.direct=1",
             "net.inet.tcp.sack.enable=0", "vm.old_contigmalloc=1", "debug.mpsafevm=0", "module_path=/m1;/m2"});
  testboot::remove_image(root);
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  const struct {
    const char *node;
    int want;
  } cases[] = {
      {"hw.ata.ata_dma", 0},          {"hw.ata.atapi_dma", 0},        {"hw.ata.wc", 0},
      {"kern.cam.cam_srch_hi", 1},    {"kern.cam.da.retry_count", 7}, {"kern.cam.da.default_timeout", 33},
      {"kern.geom.debugflags", 16},   {"hw.intr_storm_threshold", 1234}, {"kern.always_console_output", 1},
      {"net.isr.direct", 1},          {"net.inet.tcp.sack.enable", 0}, {"vm.old_contigmalloc", 1},
      {"debug.mpsafevm", 0},          {"kern.module_path", 8},  // "/m1;/m2" and its NUL
  };
  for (const auto &c : cases) EXPECT_EQ(r.result(c.node), c.want) << c.node << "\n" << r.console;
}

}  // namespace
