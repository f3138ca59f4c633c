// User contexts on one booted hosted kernel: init is a hosted program of
// this binary that forks one child per case; each child saves and resumes
// contexts of its own and exits with the number of the first check that
// failed (0 when all held). Init reports each child's exit code through a
// report row; the test reads the reports from the console.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kGetpid = 20, kKill = 37, kMmap = 197, kSigprocmask = 340, kSigaction = 416, kGetcontext = 421,
                  kSetcontext = 422, kSwapcontext = 423;
constexpr int32_t kReport = 210, kEnd = 211;

// ---- the programs (hosted user code: state only in user memory) ----

constexpr uint32_t kPage = 0x20000000;
constexpr uint32_t kCtx = kPage + 0x400, kOld = kPage + 0x800;  // 704-byte records
constexpr uint32_t kName = kPage + 0xc00, kStatus = kPage + 0xc80, kMask = kPage + 0xd00, kAct = kPage + 0xd80;
constexpr uint32_t kUnmapped = 0x30000000;
// Offsets in a context record.
constexpr uint32_t kMaskAt = 0, kLenAt = 16 + 80;
// Words of the page: 0 passes through a resumed point, 1 the handler's
// count, 2 the count the resumed point saw.

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }
uint32_t word(int i) { return user_load32(kPage + 4u * static_cast<uint32_t>(i)); }
void set_word(int i, uint32_t v) { user_store32(kPage + 4u * static_cast<uint32_t>(i), v); }
uint32_t bit(int sig) { return 1u << (sig - 1); }
int32_t getcontext(uint32_t at) { return usys::call(kGetcontext, {addr(at)}); }
int32_t setcontext(uint32_t at) { return usys::call(kSetcontext, {addr(at)}); }
int32_t swapcontext(uint32_t old, uint32_t now) { return usys::call(kSwapcontext, {addr(old), addr(now)}); }
// Word 0 of the mask now.
uint32_t mask() {
  usys::call(kSigprocmask, {1, 0, addr(kMask)});
  return user_load32(kMask);
}
void set_mask(int how, uint32_t word0) {
  user_store32(kMask + 16, word0);
  for (uint32_t i = 20; i < 32; i += 4) user_store32(kMask + i, 0);
  usys::call(kSigprocmask, {how, addr(kMask + 16), 0});
}
void set_record_mask(uint32_t record, uint32_t fill) {
  for (uint32_t i = 0; i < 16; i += 4) user_store32(record + kMaskAt + i, fill);
}

#define CHECK_OR_EXIT(cond, code) \
  do {                            \
    if (!(cond)) usys::exit(code); \
  } while (0)

// getcontext, then setcontext of the same record: back after getcontext,
// with 0, under the record's mask less SIGKILL and SIGSTOP.
void resume_after_getcontext() {
  set_word(0, 0);
  int32_t r = getcontext(kCtx);
  set_word(0, word(0) + 1);
  if (word(0) == 1) {
    CHECK_OR_EXIT(r == 0, 1);
    set_record_mask(kCtx, 0xffffffff);
    int32_t s = setcontext(kCtx);
    usys::exit(10 - s);  // setcontext came back
  }
  CHECK_OR_EXIT(word(0) == 2, 2);
  CHECK_OR_EXIT(r == 0, 3);
  CHECK_OR_EXIT(mask() == (0xffffffffu & ~(bit(SIGKILL) | bit(SIGSTOP))), 4);
  usys::exit(0);
}

// swapcontext into a saved context, and setcontext of the one it wrote:
// each comes back where its context was taken.
void swap_there_and_back() {
  set_word(0, 0);
  getcontext(kCtx);
  set_word(0, word(0) + 1);
  if (word(0) == 1) {
    int32_t r = swapcontext(kOld, kCtx);
    // Back from the old context.
    CHECK_OR_EXIT(word(0) == 2, 5);
    CHECK_OR_EXIT(r == 0, 6);
    usys::exit(0);
  }
  CHECK_OR_EXIT(word(0) == 2, 7);
  setcontext(kOld);
  usys::exit(8);
}

// The refusals: null addresses, copy faults, a record set_mcontext refuses.
void refusals() {
  CHECK_OR_EXIT(getcontext(0) == -EINVAL, 1);
  CHECK_OR_EXIT(setcontext(0) == -EINVAL, 2);
  CHECK_OR_EXIT(swapcontext(0, kCtx) == -EINVAL, 3);
  CHECK_OR_EXIT(swapcontext(kOld, 0) == -EINVAL, 4);
  CHECK_OR_EXIT(getcontext(kUnmapped) == -EFAULT, 5);
  CHECK_OR_EXIT(setcontext(kUnmapped) == -EFAULT, 6);
  // A good old and a bad new record: the old one is written.
  user_store32(kOld + kLenAt, 0);
  CHECK_OR_EXIT(swapcontext(kOld, kUnmapped) == -EFAULT, 7);
  CHECK_OR_EXIT(user_load32(kOld + kLenAt) == 640, 8);
  // A record of the wrong length: nothing of it is taken.
  getcontext(kCtx);
  set_record_mask(kCtx, 0xffffffff);
  user_store32(kCtx + kLenAt, 641);
  CHECK_OR_EXIT(setcontext(kCtx) == -EINVAL, 9);
  CHECK_OR_EXIT(mask() == 0, 10);
  CHECK_OR_EXIT(swapcontext(kOld, kCtx) == -EINVAL, 11);
  CHECK_OR_EXIT(mask() == 0, 12);
  usys::exit(0);
}

void on_usr1(int32_t, int32_t, uint32_t) { set_word(1, word(1) + 1); }
// A pending signal that the new mask unblocks is taken before the context
// runs on.
void unblocked_on_the_way_out() {
  user_store32(kAct, user_code_address(reinterpret_cast<const void *>(on_usr1)));
  for (uint32_t i = 4; i < 24; i += 4) user_store32(kAct + i, 0);
  usys::call(kSigaction, {SIGUSR1, addr(kAct), 0});
  set_mask(1, bit(SIGUSR1));
  usys::call(kKill, {usys::call(kGetpid, {}), SIGUSR1});
  CHECK_OR_EXIT(word(1) == 0, 1);
  set_word(0, 0);
  getcontext(kCtx);
  set_word(2, word(1));
  set_word(0, word(0) + 1);
  if (word(0) == 1) {
    set_record_mask(kCtx, 0);
    setcontext(kCtx);
    usys::exit(2);
  }
  CHECK_OR_EXIT(word(2) == 1, 3);
  CHECK_OR_EXIT(mask() == 0, 4);
  usys::exit(0);
}

int32_t run_case(void (*body)()) {
  int32_t pid = usys::fork();
  if (pid == 0) body();
  user_store32(kStatus, 0xdead);
  usys::call(usys::kWait4, {pid, addr(kStatus), 0, 0});
  return static_cast<int32_t>(user_load32(kStatus));
}
void report(const char *name, int32_t value) {
  uint32_t n = 0;
  while (name[n] != '\0') n++;
  user_store(kName, name, n + 1);
  usys::call(kReport, {addr(kName), value});
}

void ctx_init_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  report("resume_after_getcontext", run_case(resume_after_getcontext));
  report("swap_there_and_back", run_case(swap_there_and_back));
  report("refusals", run_case(refusals));
  report("unblocked_on_the_way_out", run_case(unblocked_on_the_way_out));
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("ctxtest", ctx_init_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
SYSINIT(context_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside ----

TEST(ContextBoot, HostedProgramsSaveAndResumeContexts) {
  const std::string root = report_boot::root_image("ctxtest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  const std::string &c = r.console;
  EXPECT_EQ(r.exit_code, kAllDone) << c;
  // Wait statuses: 0 when every check of the case held, else the number of
  // the first that failed in bits 8-15.
  for (const char *name : {"resume_after_getcontext", "swap_there_and_back", "refusals", "unblocked_on_the_way_out"})
    EXPECT_EQ(r.result(name), 0) << name << " failed check " << (r.result(name) >> 8) << "\n" << c;
}

}  // namespace
