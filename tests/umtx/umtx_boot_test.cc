// User-space mutexes on one booted hosted kernel: init is a hosted program
// of this binary that locks, unlocks, waits on and wakes words in its own
// memory, with children of its own as the other waiters (over a page
// inherited "share", or a private copy of one). What it sees goes to the
// console through a report row; the test reads the reports back.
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
#include "sys/umtx.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kGetpid = 20, kKill = 37, kMmap = 197, kMprotect = 74, kNanosleep = 240, kMinherit = 250,
                  kSigaction = 416, kThrSelf = 432, kUmtxLock = 434, kUmtxUnlock = 435, kUmtxOp = 454;
constexpr int32_t kReport = 210, kEnd = 211;

// ---- the programs (hosted user code: state only in user memory) ----

constexpr uint32_t kPrivate = 0x20000000;  // copied at fork
constexpr uint32_t kShared = 0x20100000;   // inherited "share"
constexpr uint32_t kReadOnly = 0x20200000;
constexpr uint32_t kUnmapped = 0x30000000;
constexpr uint32_t kName = kPrivate + 0xa00, kStatus = kPrivate + 0x900, kRecord = kPrivate + 0x800,
                   kTimeout = kPrivate + 0x880;
// Words of the private page: 0 the id a child locks with, 1 its word's
// address, 2 the handler's count.
// Words of the shared page: 0 and 1 lock words, 2 the word a child saw on
// taking the lock, 3 how many children took it, 4 a condition word.

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }
uint32_t at(uint32_t page, int i) { return page + 4u * static_cast<uint32_t>(i); }
uint32_t load(uint32_t page, int i) { return user_load32(at(page, i)); }
void store(uint32_t page, int i, uint32_t v) { user_store32(at(page, i), v); }

int32_t map_page(uint32_t a) { return usys::call(kMmap, {addr(a), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0}); }

// The timeout record, {sec, nsec}; its address.
uint32_t timeout(int32_t sec, int32_t nsec) {
  user_store32(kTimeout, static_cast<uint32_t>(sec));
  user_store32(kTimeout + 4, static_cast<uint32_t>(nsec));
  return kTimeout;
}
int32_t op(uint32_t word, int o, uint32_t value, uint32_t ts = 0) {
  return usys::call(kUmtxOp, {addr(word), o, static_cast<int32_t>(value), 0, addr(ts)});
}
void nap_ms(int ms) {
  user_store32(kRecord + 64, 0);
  user_store32(kRecord + 68, static_cast<uint32_t>(ms) * 1000000u);
  usys::call(kNanosleep, {addr(kRecord + 64), 0});
}
int32_t tid() {
  usys::call(kThrSelf, {addr(kRecord + 72)});
  return static_cast<int32_t>(user_load32(kRecord + 72));
}
int32_t wait4(int32_t pid) {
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
int32_t spawn(void (*body)()) {
  int32_t pid = usys::fork();
  if (pid == 0) body();
  return pid;
}

void on_signal(int32_t, int32_t, uint32_t) { store(kPrivate, 2, load(kPrivate, 2) + 1); }
void catch_usr1_restarting() {
  user_store32(kRecord, user_code_address(reinterpret_cast<const void *>(on_signal)));
  user_store32(kRecord + 4, SA_RESTART);
  for (uint32_t i = 8; i < 24; i += 4) user_store32(kRecord + i, 0);
  usys::call(kSigaction, {SIGUSR1, addr(kRecord), 0});
}

// Locks the shared word 0 with the id in private word 0, notes what it saw
// and waits to be killed.
[[noreturn]] void locker() {
  int32_t r = op(at(kShared, 0), UMTX_OP_LOCK, load(kPrivate, 0));
  if (r != 0) usys::exit(-r);
  store(kShared, 2, load(kShared, 0));
  store(kShared, 3, load(kShared, 3) + 1);
  for (;;) nap_ms(1000);
}
// Waits (one second at most) on the word named in private word 1; exits
// with the error (0: woken).
[[noreturn]] void waiter() { usys::exit(-op(load(kPrivate, 1), UMTX_OP_WAIT, 0, timeout(1, 0))); }
// A lock interrupted by a caught signal (restarting): exits with the error.
[[noreturn]] void interrupted_locker() {
  catch_usr1_restarting();
  usys::exit(-op(at(kShared, 0), UMTX_OP_LOCK, 2));
}
// _umtx_lock on shared word 1 through a restarting signal; exits with
// the handler's count * 10 + (1 if the word then holds its tid).
[[noreturn]] void tid_locker() {
  catch_usr1_restarting();
  int32_t r = usys::call(kUmtxLock, {addr(at(kShared, 1))});
  if (r != 0) usys::exit(100 - r);
  uint32_t w = load(kShared, 1) & ~UMTX_CONTESTED;
  usys::exit(static_cast<int>(load(kPrivate, 2)) * 10 + (w == static_cast<uint32_t>(tid()) ? 1 : 0));
}

void calls_on_one_word() {
  uint32_t w = at(kShared, 0);
  store(kShared, 0, 0);
  report("lock_unowned", op(w, UMTX_OP_LOCK, 0x123));
  report("lock_unowned_word", static_cast<int32_t>(load(kShared, 0)));
  store(kShared, 0, UMTX_CONTESTED);
  report("lock_contested_free", op(w, UMTX_OP_LOCK, 0x55));
  report("lock_contested_free_word", static_cast<int32_t>(load(kShared, 0)));
  store(kShared, 0, 0x123);
  report("unlock_uncontested", op(w, UMTX_OP_UNLOCK, 0x123));
  report("unlock_other_id", op(w, UMTX_OP_UNLOCK, 0x124));
  report("unlock_left_word", static_cast<int32_t>(load(kShared, 0)));
  store(kShared, 0, 0x80000123);
  report("unlock_no_waiters", op(w, UMTX_OP_UNLOCK, 0x123));
  report("unlock_no_waiters_word", static_cast<int32_t>(load(kShared, 0)));

  store(kShared, 0, 5);
  report("wait_mismatch", op(w, UMTX_OP_WAIT, 6));
  report("wait_ns_1e9", op(w, UMTX_OP_WAIT, 5, timeout(0, 1000000000)));
  report("lock_ns_1e9", op(w, UMTX_OP_LOCK, 9, timeout(0, 1000000000)));
  report("wait_ns_neg", op(w, UMTX_OP_WAIT, 5, timeout(0, -1)));
  report("wait_expires", op(w, UMTX_OP_WAIT, 5, timeout(0, 20000000)));
  store(kShared, 0, 0x77);
  report("lock_expires", op(w, UMTX_OP_LOCK, 0x88, timeout(0, 20000000)));
  report("lock_expires_word", static_cast<int32_t>(load(kShared, 0)));
  report("bad_timeout_address", op(w, UMTX_OP_WAIT, 0x77, 0x10));
  report("op_4", op(w, 4, 0));
  report("op_minus_1", op(w, -1, 0));
  report("wake_none", op(w, UMTX_OP_WAKE, 5));

  for (int o : {UMTX_OP_LOCK, UMTX_OP_UNLOCK, UMTX_OP_WAIT, UMTX_OP_WAKE}) {
    char name[] = "unmapped_0";
    name[9] = static_cast<char>('0' + o);
    report(name, op(kUnmapped, o, 0));
    char ro[] = "read_only_0";
    ro[10] = static_cast<char>('0' + o);
    report(ro, op(kReadOnly, o, 7));
  }

  // The call pair that uses the thread id as owner id.
  w = at(kShared, 1);
  store(kShared, 1, 0);
  report("tid_lock", usys::call(kUmtxLock, {addr(w)}));
  report("tid_lock_word_is_tid", load(kShared, 1) == static_cast<uint32_t>(tid()));
  report("tid_unlock_uncontested", usys::call(kUmtxUnlock, {addr(w)}));
  store(kShared, 1, static_cast<uint32_t>(tid()) | UMTX_CONTESTED);
  report("tid_unlock", usys::call(kUmtxUnlock, {addr(w)}));
  report("tid_unlock_word", static_cast<int32_t>(load(kShared, 1)));
}

// Lockers that queue behind a held word, one or two of them.
void waiters_of_a_lock() {
  for (int n : {1, 2}) {
    store(kShared, 0, 0x1);
    store(kShared, 3, 0);
    int32_t pids[2];
    for (int i = 0; i < n; i++) {
      store(kPrivate, 0, 0x2 + static_cast<uint32_t>(i));
      pids[i] = spawn(locker);
    }
    nap_ms(10);
    const char *held = n == 1 ? "one_waiter_marked" : "two_waiters_marked";
    report(held, static_cast<int32_t>(load(kShared, 0)));
    report(n == 1 ? "one_waiter_unlock" : "two_waiters_unlock", op(at(kShared, 0), UMTX_OP_UNLOCK, 0x1));
    nap_ms(10);
    report(n == 1 ? "one_waiter_taken" : "two_waiters_taken", static_cast<int32_t>(load(kShared, 3)));
    report(n == 1 ? "one_waiter_word" : "two_waiters_word", static_cast<int32_t>(load(kShared, 2)));
    for (int i = 0; i < n; i++) {
      usys::call(kKill, {pids[i], SIGKILL});
      wait4(pids[i]);
    }
  }
}

// A wake reaches a waiter in another process through a shared word, not
// through a private copy at the same address.
void shared_and_private_words() {
  for (uint32_t page : {kShared, kPrivate}) {
    store(page, 4, 0);
    store(kPrivate, 1, at(page, 4));
    int32_t pid = spawn(waiter);
    nap_ms(10);
    report(page == kShared ? "wake_shared" : "wake_private", op(at(page, 4), UMTX_OP_WAKE, 1));
    report(page == kShared ? "woken_shared" : "woken_private", wait4(pid) >> 8);
  }
}

void interrupted_locks() {
  store(kShared, 0, 0x1);
  int32_t pid = spawn(interrupted_locker);
  nap_ms(10);
  usys::call(kKill, {pid, SIGUSR1});
  report("interrupted_lock", wait4(pid) >> 8);

  store(kShared, 1, 0);
  usys::call(kUmtxLock, {addr(at(kShared, 1))});
  store(kPrivate, 2, 0);
  pid = spawn(tid_locker);
  nap_ms(10);
  usys::call(kKill, {pid, SIGUSR1});
  nap_ms(10);
  report("restarted_tid_unlock", usys::call(kUmtxUnlock, {addr(at(kShared, 1))}));
  report("restarted_tid_lock", wait4(pid) >> 8);
}

void umtx_init_main() {
  map_page(kPrivate);
  map_page(kShared);
  usys::call(kMinherit, {addr(kShared), 4096, 0});
  map_page(kReadOnly);
  user_store32(kReadOnly, 0x80000007);
  usys::call(kMprotect, {addr(kReadOnly), 4096, 1});
  calls_on_one_word();
  waiters_of_a_lock();
  shared_and_private_words();
  interrupted_locks();
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("umtxtest", umtx_init_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
SYSINIT(umtx_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside ----

// Chains worked out by hand from ((first + second) * 0x9E370001) >> 25.
TEST(UmtxKeys, ChainOfAKeyIsTheMultiplicativeHash) {
  struct {
    uintptr_t first;
    uint32_t second;
    unsigned chain;
  } cases[] = {
      {0x20000000, 2, 46},           // 0x20000002 * 0x9E370001 = 0x5C6E0002 (mod 2^32)
      {0x20000000, 3, 125},          // 0xFAA50003
      {0x20001000, 2, 102},          // the next page of the same process
      {0xdeadbeef, 0x12345678, 14},  // the sum 0xF0E21567
      {0, 0, 0},
      {0xffffffff, 1, 0},            // the sum wraps to 0
  };
  for (const auto &c : cases) {
    struct umtx_key k = {UMTX_KEY_PRIVATE, c.first, c.second};
    EXPECT_EQ(umtx_key_chain(&k), c.chain) << std::hex << c.first << " " << c.second;
  }
  struct umtx_key a = {UMTX_KEY_PRIVATE, 0x20000000, 2}, b = a;
  EXPECT_TRUE(umtx_key_match(&a, &b));
  b.type = UMTX_KEY_SHARED;
  EXPECT_FALSE(umtx_key_match(&a, &b)) << "the same words, but one private and one shared";
  b = a;
  b.second = 3;
  EXPECT_FALSE(umtx_key_match(&a, &b)) << "another process";
}

TEST(UmtxBoot, HostedProgramsLockWaitAndWake) {
  const std::string root = report_boot::root_image("umtxtest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  const std::string &c = r.console;
  EXPECT_EQ(r.exit_code, kAllDone) << c;
  const report_boot::want wants[] = {
      {"lock_unowned", 0},
      {"lock_unowned_word", 0x123},
      {"lock_contested_free", 0},
      {"lock_contested_free_word", static_cast<int>(0x80000055)},
      {"unlock_uncontested", -EINVAL},
      {"unlock_other_id", -EPERM},
      {"unlock_left_word", 0x123},
      {"unlock_no_waiters", 0},
      {"unlock_no_waiters_word", 0},
      {"wait_mismatch", 0},
      {"wait_ns_1e9", -EINVAL},
      {"lock_ns_1e9", -EINVAL},
      {"wait_ns_neg", -EINVAL},
      {"wait_expires", -ETIMEDOUT},
      {"lock_expires", -ETIMEDOUT},
      {"lock_expires_word", static_cast<int>(0x80000077)},  // marked contested before the sleep
      {"bad_timeout_address", -EFAULT},
      {"op_4", -EINVAL},
      {"op_minus_1", -EINVAL},
      {"wake_none", 0},
      {"unmapped_0", -EFAULT},
      {"unmapped_1", -EFAULT},
      {"unmapped_2", -EFAULT},
      {"unmapped_3", -EFAULT},
      {"read_only_0", -EFAULT},
      {"read_only_1", -EFAULT},  // its owner's, contested: only the write is refused
      {"read_only_2", -EFAULT},
      {"read_only_3", -EFAULT},
      {"tid_lock", 0},
      {"tid_lock_word_is_tid", 1},
      {"tid_unlock_uncontested", -EINVAL},
      {"tid_unlock", 0},
      {"tid_unlock_word", 0},
      // One waiter: the unlock leaves 0, the waiter takes it plainly.
      {"one_waiter_marked", static_cast<int>(0x80000001)},
      {"one_waiter_unlock", 0},
      {"one_waiter_taken", 1},
      {"one_waiter_word", 0x2},
      // Two: the unlock leaves 0x80000000 and wakes one, who keeps the bit.
      {"two_waiters_marked", static_cast<int>(0x80000001)},
      {"two_waiters_unlock", 0},
      {"two_waiters_taken", 1},
      {"wake_shared", 0},
      {"woken_shared", 0},
      {"wake_private", 0},
      {"woken_private", ETIMEDOUT},
      {"interrupted_lock", EINTR},  // never restarted, even with SA_RESTART
      {"restarted_tid_unlock", 0},
      {"restarted_tid_lock", 11},  // the handler ran, the call restarted and took the word
  };
  report_boot::expect_results(r, wants);
  int word = r.result("two_waiters_word");
  EXPECT_TRUE(word == static_cast<int>(0x80000002) || word == static_cast<int>(0x80000003)) << std::hex << word;
}

}  // namespace
