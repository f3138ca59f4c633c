// SAs through routing sockets on one booted hosted kernel: init (this
// binary's hosted program) adds, gets, dumps and deletes SAs with type-41
// messages as a key daemon does, while a second socket reads the change
// queue as an interface-state client; the deleted SA's index stays held
// until that client has read the delete.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "boot_in_process.h"
#include "imgact_hosted.h"
#include "netrtsock/rtsock_async.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

// Two system call numbers that install() fills in sysent, so that the hosted program can hand its
// results out of the booted kernel.
constexpr int32_t kReport = 217, kEnd = 218;
// The exit status end_run() uses. The test asserts it first, so a boot that ends any other way
// fails before its results are looked at.
constexpr int kAllDone = 43;
constexpr int32_t kSocket = 97, kSetsockopt = 105, kSendto = 133, kRecvfrom = 29, kClose = 6;
constexpr int32_t kDontwait = 0x80;

// Handler of kReport: a[0] is the user address of a name and a[1] a signed value. It prints the
// pair as a RESULT line on stderr, which the test later looks up by that name. The name has to fit
// 64 bytes with its terminator.
int report(struct thread *td, void *argp) {
  auto *a = static_cast<uint32_t *>(argp);
  char name[64] = {};
  size_t done = 0;
  (void)copyinstr(reinterpret_cast<const void *>(static_cast<uintptr_t>(a[0])), name, sizeof name, &done);
  fprintf(stderr, "RESULT %s %d\n", name, static_cast<int32_t>(a[1]));
  td->td_retval[0] = 0;
  return 0;
}

// Ends the process from inside the system call, so the call does not return to the program. _exit
// skips the stdio cleanup, hence the flush before it.
int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

// User address of the scratch area, set at the start of sadb_init_main() before anything uses it.
// Outgoing messages lie at +0, received ones at +0x1000, option values at +0x2100, and names are
// pushed downwards from +0x3000.
uint32_t buf;

// Reports one named result. Each call pushes its name at the same place again, which works because
// report() has copied the string by the time the call returns.
void put(const char *name, int32_t v) {
  uint32_t sp = buf + 0x3000;
  uint32_t n = usys::push_string(&sp, name);
  usys::call(kReport, {static_cast<int32_t>(n), v});
}

void set16(uint8_t *b, size_t at, uint16_t v) { memcpy(b + at, &v, 2); }
void set32(uint8_t *b, size_t at, uint32_t v) { memcpy(b + at, &v, 4); }

// An SA message of op `op`: a manual inbound ESP SA in transport mode
// with a 20-byte authentication key, a 24-byte encryption key and its
// addresses; its length.
uint32_t sa_msg(uint8_t *b, int op, uint16_t index, const char *name, uint32_t spi) {
  // The unset fields stay zero. With "tun-a" the name takes 6 bytes padded to 8, so the parts
  // start at 88 (name), 96 (authentication key), 120 (encryption key), 148 and 156 (addresses),
  // and the message is 164 bytes long.
  memset(b, 0, 256);
  uint32_t off = 88;
  const uint32_t nl = static_cast<uint32_t>(strlen(name)) + 1;
  memcpy(b + off, name, nl);
  off += (nl + 3) & ~3u;
  // A key record is an algorithm number, the key's length in bits and then the key: 160 bits are
  // 20 bytes, 24 with the record's head.
  set16(b, off, 2), set16(b, off + 2, 160), memset(b + off + 4, 0xa1, 20), off += 24;
  set16(b, off, 3), set16(b, off + 2, 192), memset(b + off + 4, 0xe1, 24), off += 28;
  const uint8_t src[8] = {8, 2, 0, 0, 10, 0, 0, 1}, dst[8] = {8, 2, 0, 0, 10, 0, 0, 2};
  memcpy(b + off, src, 8), off += 8;
  memcpy(b + off, dst, 8), off += 8;
  b[4] = 97;
  b[5] = 41;
  b[6] = static_cast<uint8_t>(op);
  // The total is known only after the variable parts are laid out, so the header is filled in
  // last.
  set32(b, 8, off);
  set32(b, 12, 9);
  set16(b, 20, 88);
  set16(b, 28, index);
  b[44] = 2;
  set16(b, 48, 1);
  set16(b, 50, 1);
  set16(b, 52, 1);
  set32(b, 56, spi);
  b[68] = 50;
  // The lengths from here on describe the parts written above: the name with its terminator, the
  // two key records and the two addresses. They have to change together with those parts.
  b[69] = static_cast<uint8_t>(nl);
  set16(b, 70, 24);
  set16(b, 74, 28);
  b[76] = 8;
  b[77] = 8;
  return off;
}

// Returns what sendto returns: a positive count when the request was carried out, or -errno from
// the request itself. Callers therefore report "> 0" for success and the raw value where they
// expect an error.
int32_t send_sa(int fd, int op, uint16_t index, const char *name, uint32_t spi) {
  uint8_t b[256];
  const uint32_t n = sa_msg(b, op, index, name, spi);
  user_store(buf, b, n);
  return usys::call(kSendto, {fd, static_cast<int32_t>(buf), static_cast<int32_t>(n), 0, 0, 0});
}

// One waiting record: its length, or -errno; its type and op, and the
// index field of an SA message.
struct rec {
  int32_t len;
  uint8_t type, op;
  uint16_t index;
};
// Reads without waiting, so an empty socket gives a negative length, which ends the draining
// loops. A record too short to reach the index at bytes 28 and 29 leaves type, op and index at 0.
rec recv_one(int fd) {
  rec r = {usys::call(kRecvfrom, {fd, static_cast<int32_t>(buf + 0x1000), 0x800, kDontwait, 0, 0}), 0, 0, 0};
  if (r.len >= 30) {
    uint8_t h[30];
    user_load(buf + 0x1000, h, sizeof h);
    r.type = h[5], r.op = h[6];
    memcpy(&r.index, h + 28, 2);
  }
  return r;
}

void sadb_init_main() {
  // Page-aligned and low enough that the top of the names, buf + 0x3000, is still at least 0x1000
  // bytes below the stack pointer.
  buf = (user_esp() - 0x4000) & ~0xfffu;
  int fd = usys::call(kSocket, {17, 5, 0});
  put("daemon_socket", fd);
  // The change queue's reader: SA records, read by the client's own pace.
  int queue = usys::call(kSocket, {17, 5, 0});
  user_store32(buf + 0x2100, RTS_ASYNC_IFSTATE);
  put("queue_async", usys::call(kSetsockopt, {queue, 17, 7, static_cast<int32_t>(buf + 0x2100), 4}));
  // A 64-bit mask in little-endian order: bit 2 of byte 3 is bit 3 * 8 + 2 = 26.
  uint8_t kinds[8] = {0, 0, 0, 0x04, 0, 0, 0, 0};  // kind 26
  user_store(buf + 0x2100, kinds, 8);
  put("queue_subscribe", usys::call(kSetsockopt, {queue, 17, 1, static_cast<int32_t>(buf + 0x2100), 8}));

  put("add_5", send_sa(fd, 1, 5, "tun-a", 0x1001) > 0);
  put("add_6", send_sa(fd, 1, 6, "tun-b", 0x1002) > 0);
  put("add_again", send_sa(fd, 1, 5, "tun-a", 0x1001));
  put("get_5", send_sa(fd, 4, 5, "tun-a", 0x1001) > 0);
  rec g = recv_one(fd);
  put("get_reply_len", g.len);
  put("get_reply_index", g.index);
  // A dump: get-next from index 0 until ENOENT.
  int dumped = 0;
  // Each reply's index is where the next request starts: 0 gives 5, 5 gives 6, and 6 fails,
  // leaving the count at 2. The limit of 10 ends the loop should get-next stop advancing.
  for (uint16_t at = 0; dumped < 10; dumped++) {
    if (send_sa(fd, 5, at, "", 0) < 0) break;
    rec n = recv_one(fd);
    if (n.len <= 0) break;
    at = n.index;
  }
  put("dumped", dumped);
  put("getnext_end", send_sa(fd, 5, 6, "", 0));
  int adds = 0;
  // Empties the queue and counts just the SA adds, so that the next record read from it below is
  // the delete.
  for (rec r = recv_one(queue); r.len > 0; r = recv_one(queue)) adds += r.type == 41 && r.op == 1;
  put("queue_adds", adds);

  put("delete_5", send_sa(fd, 3, 5, "tun-a", 0x1001) > 0);
  put("get_deleted", send_sa(fd, 4, 5, "tun-a", 0x1001));
  // Another name and SPI, so only the index can stand in the way. This has to run before the queue
  // is read, as reading the delete releases index 5.
  put("add_held", send_sa(fd, 1, 5, "tun-c", 0x1003));
  rec d = recv_one(queue);
  put("queue_delete_op", d.op);
  put("queue_delete_index", d.index);
  while (recv_one(queue).len > 0) {
  }
  put("add_after_read", send_sa(fd, 1, 5, "tun-c", 0x1003) > 0);
  put("close", usys::call(kClose, {fd}) == 0 && usys::call(kClose, {queue}) == 0);
  usys::call(kEnd, {});
}

// Runs during the kernel's startup, since the program name and both system calls must exist before
// init is started and uses them.
void install(void *) {
  int one = 1;
  (void)kernel_sysctlbyname(nullptr, "hw.re.mastership", nullptr, nullptr, &one, sizeof one, nullptr, 0);
  hosted_program_register("sadbtest", sadb_init_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(sadb_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// The checks run after the boot has ended, on the RESULT lines of its console. Each string here
// must match a name given to put().
TEST(sadbBoot, DaemonAddsGetsDumpsAndDeletesWhileTheQueueHoldsTheIndex) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted sadbtest\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const testboot::run r = testboot::boot(root, {});
  testboot::remove_image(root);
  const std::string &c = r.console;
  ASSERT_EQ(r.exit_code, kAllDone) << c;
  EXPECT_GE(r.result("daemon_socket"), 0) << c;
  EXPECT_EQ(r.result("queue_async"), 0) << c;
  EXPECT_EQ(r.result("queue_subscribe"), 0) << c;
  EXPECT_EQ(r.result("add_5"), 1) << c;
  EXPECT_EQ(r.result("add_6"), 1) << c;
  EXPECT_EQ(r.result("add_again"), -EEXIST) << c;
  EXPECT_EQ(r.result("get_5"), 1) << c;
  EXPECT_GT(r.result("get_reply_len"), 88) << c;
  EXPECT_EQ(r.result("get_reply_index"), 5) << c;
  EXPECT_EQ(r.result("dumped"), 2) << "indexes 5 and 6\n" << c;
  EXPECT_EQ(r.result("getnext_end"), -ENOENT) << c;
  EXPECT_EQ(r.result("queue_adds"), 2) << c;
  EXPECT_EQ(r.result("delete_5"), 1) << c;
  EXPECT_EQ(r.result("get_deleted"), -ENOENT) << c;
  EXPECT_EQ(r.result("add_held"), -ENOMEM) << "the index waits for the queue's reader\n" << c;
  EXPECT_EQ(r.result("queue_delete_op"), 3) << c;
  EXPECT_EQ(r.result("queue_delete_index"), 5) << c;
  EXPECT_EQ(r.result("add_after_read"), 1) << c;
  EXPECT_EQ(r.result("close"), 1) << c;
}

}  // namespace
