// An address-check report from kernel code on a booted board: a system
// call of init (a hosted program of this binary) overruns a heap block on
// its thread's kernel stack. The report reaches the console whole, its
// frames named with their lines, and it ends the board's process with the
// checker's status.
#include <gtest/gtest.h>

#include <string>

#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 44;
constexpr int32_t kOverrun = 214, kEnd = 211;

char *volatile block;

__attribute__((noinline)) int overrun_row(struct thread *td, void *) {
  block = new char[16];
  block[16] = 1;  // one past the end
  delete[] block;
  td->td_retval[0] = 0;
  return 0;
}

void overrun_main() {
  usys::call(kOverrun, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("overrun", overrun_main);
  sysent[kOverrun] = {0 | SYF_MPSAFE, overrun_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
SYSINIT(overrun_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

TEST(SanitizerReportBoot, AnOverrunOnAKernelStackIsReportedWithItsFramesAndEndsTheBoard) {
#if !defined(HALVERN_ADDRESS_CHECKS)
  GTEST_SKIP() << "the build has no address checks";
#else
  const std::string root = report_boot::root_image("overrun");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  testboot::remove_image(root);
  EXPECT_NE(r.console.find("ERROR: AddressSanitizer: heap-buffer-overflow"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("WRITE of size 1"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("overrun_row"), std::string::npos) << r.console;
  // The kernel's frames below it, with their files and lines.
  EXPECT_NE(r.console.find(" in halvern_syscall /"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("trap.cc:"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("0 bytes to the right of 16-byte region"), std::string::npos) << r.console;
  EXPECT_NE(r.exit_code, 0) << r.console;
  EXPECT_NE(r.exit_code, kAllDone) << r.console;
#endif
}

}  // namespace
