// The routing socket on one booted hosted kernel: init (this binary's
// hosted program) opens routing sockets with the system calls as root and,
// after setuid, as an ordinary user, sets and reads options, sends
// statistics requests and reads the answers, printing what each step saw
// through a row of the system-call table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "boot_in_process.h"
#include "idl/rts_idl.h"
#include "idl/stats_idl.h"
#include "imgact_hosted.h"
#include "net/route.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kReport = 214, kEnd = 215, kInetTables = 216;
constexpr int kAllDone = 42;
constexpr int32_t kSocket = 97, kSetsockopt = 105, kGetsockopt = 118, kSendto = 133, kRecvfrom = 29, kSetuid = 23,
                  kClose = 6;
constexpr int32_t kDontwait = 0x80;

// ---- the kernel side: prints one result ----

int report(struct thread *td, void *argp) {
  auto *a = static_cast<uint32_t *>(argp);
  char name[64] = {};
  size_t done = 0;
  (void)copyinstr(reinterpret_cast<const void *>(static_cast<uintptr_t>(a[0])), name, sizeof name, &done);
  fprintf(stderr, "RESULT %s %d\n", name, static_cast<int32_t>(a[1]));
  td->td_retval[0] = 0;
  return 0;
}

// How many of the IPv4 family's three default tables start-up made, with
// their names, by the time init runs.
int inet_tables(struct thread *td, void *) {
  static const char *const names[] = {"default", "__quorval_private1__", "__quorval_private2__"};
  int found = 0;
  for (uint16_t id = 0; id < 3; id++) {
    struct rtb *rtb = rt_table_get(AF_INET, id);
    if (rtb != nullptr && strcmp(rtb->rtb_name, names[id]) == 0) found++;
  }
  td->td_retval[0] = found;
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

// ---- the hosted program ----

uint32_t buf;  // user scratch below the stack

void put(const char *name, int32_t v) {
  uint32_t sp = buf + 0x3000;
  uint32_t n = usys::push_string(&sp, name);
  usys::call(kReport, {static_cast<int32_t>(n), v});
}

// A legacy statistics request of op `op` at buf.
uint32_t stats_req(int op) {
  uint8_t b[432] = {};
  b[4] = 97;
  b[5] = 26;
  b[6] = static_cast<uint8_t>(op);
  uint32_t len = 432;
  memcpy(&b[8], &len, 4);
  b[20] = 32;
  b[23] = 26;
  b[24] = 400 & 0xff;
  b[25] = 400 >> 8;
  user_store(buf, b, sizeof b);
  return buf;
}

int32_t send_req(int fd, int op) {
  return usys::call(kSendto, {fd, static_cast<int32_t>(stats_req(op)), 432, 0, 0, 0});
}

int32_t recv_one(int fd) { return usys::call(kRecvfrom, {fd, static_cast<int32_t>(buf + 0x1000), 0x800, kDontwait, 0, 0}); }

// A bulk-statistics get of units 1 and 2 for the job thread, encoded at buf.
int32_t send_bulk(int fd) {
  uint32_t units[2] = {1, 2};
  bulkstats_msg m = {};
  m.hdr.version = 96;
  m.hdr.type = 92;
  m.hdr.op = 4;
  m.hdr.msglen = 60;
  m.kind = 1;
  m.ifls = units;
  m.ifls_count = 2;
  struct rts_msg r = {};
  r.type = 92;
  r.u.bulkstats_msg = &m;
  uint8_t b[512];
  const uint32_t n = idr_encode_rts_msg_0(&r, b, sizeof b);
  user_store(buf, b, n);
  return usys::call(kSendto, {fd, static_cast<int32_t>(buf), static_cast<int32_t>(n), 0, 0, 0});
}

void rtsock_init_main() {
  buf = (user_esp() - 0x4000) & ~0xfffu;
  put("inet_tables", usys::call(kInetTables, {}));
  int fd = usys::call(kSocket, {17, 5, 0});
  put("root_socket", fd);
  // The flags: bit 63 for the superuser's socket.
  user_store32(buf + 0x2000, 8);
  int32_t r = usys::call(kGetsockopt, {fd, 17, 1, static_cast<int32_t>(buf + 0x2100), static_cast<int32_t>(buf + 0x2000)});
  put("get_flags", r);
  put("flags_hi", static_cast<int32_t>(user_load32(buf + 0x2104)));
  // The version table.
  user_store32(buf + 0x2000, 95);
  r = usys::call(kGetsockopt, {fd, 17, 5, static_cast<int32_t>(buf + 0x2100), static_cast<int32_t>(buf + 0x2000)});
  put("get_versions", r);
  put("versions_len", static_cast<int32_t>(user_load32(buf + 0x2000)));
  uint8_t v[4];
  user_load(buf + 0x2100, v, 4);
  put("versions_0", v[0]);
  put("versions_type_2", v[3]);
  // Statistics: start, start again, get.
  put("start", send_req(fd, 1));
  put("start_again", send_req(fd, 1));
  put("get", send_req(fd, 4));
  put("answer_len", recv_one(fd));
  put("no_more", recv_one(fd));
  // Slave mode 14 is refused, 29 accepted.
  user_store32(buf + 0x2100, 14);
  put("slave_14", usys::call(kSetsockopt, {fd, 17, 8, static_cast<int32_t>(buf + 0x2100), 4}));
  user_store32(buf + 0x2100, 29);
  put("slave_29", usys::call(kSetsockopt, {fd, 17, 8, static_cast<int32_t>(buf + 0x2100), 4}));
  // Bulk statistics for the job thread: the acknowledgement at once, the
  // results as a report of the subscription once the thread ran.
  uint8_t kinds[8] = {0, 0, 0, 0, 0, 0x80, 0, 0};  // kind 47
  user_store(buf + 0x2100, kinds, 8);
  put("bulk_subscribe", usys::call(kSetsockopt, {fd, 17, 1, static_cast<int32_t>(buf + 0x2100), 8}));
  put("bulk_send", send_bulk(fd) > 0);
  put("bulk_ack", recv_one(fd));
  put("bulk_report", usys::call(kRecvfrom, {fd, static_cast<int32_t>(buf + 0x1000), 0x800, 0, 0, 0}));
  put("close", usys::call(kClose, {fd}));
  // An ordinary user may read but not change.
  put("setuid", usys::call(kSetuid, {1001}));
  int user = usys::call(kSocket, {17, 5, 0});
  put("user_socket", user);
  user_store32(buf + 0x2000, 8);
  (void)usys::call(kGetsockopt, {user, 17, 1, static_cast<int32_t>(buf + 0x2100), static_cast<int32_t>(buf + 0x2000)});
  put("user_flags_hi", static_cast<int32_t>(user_load32(buf + 0x2104)));
  put("user_start", send_req(user, 1));
  put("user_get", send_req(user, 4));
  usys::call(kEnd, {});
}

void install(void *) {
  // The engine starts as a backup; the chassis daemon would name it master.
  int one = 1;
  (void)kernel_sysctlbyname(nullptr, "hw.re.mastership", nullptr, nullptr, &one, sizeof one, nullptr, 0);
  hosted_program_register("rtsocktest", rtsock_init_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
  sysent[kInetTables] = {0 | SYF_MPSAFE, inet_tables, 0};
}
SYSINIT(rtsock_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

TEST(rtsockBoot, DaemonsOpenSocketsSetOptionsAndAskForStatistics) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted rtsocktest\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const testboot::run r = testboot::boot(root, {});
  testboot::remove_image(root);
  const std::string &c = r.console;
  ASSERT_EQ(r.exit_code, kAllDone) << c;
  EXPECT_EQ(r.result("inet_tables"), 3) << "start-up makes the IPv4 tables 0-2 before init\n" << c;
  EXPECT_GE(r.result("root_socket"), 0) << c;
  EXPECT_EQ(r.result("get_flags"), 0) << c;
  EXPECT_EQ(r.result("flags_hi"), static_cast<int>(0x80000000u)) << c;
  EXPECT_EQ(r.result("get_versions"), 0) << c;
  EXPECT_EQ(r.result("versions_len"), 95) << c;
  EXPECT_EQ(r.result("versions_0"), 94) << c;
  EXPECT_EQ(r.result("versions_type_2"), 101) << c;
  EXPECT_EQ(r.result("start"), 432) << c;
  EXPECT_EQ(r.result("start_again"), -EALREADY) << c;
  EXPECT_EQ(r.result("get"), 432) << c;
  EXPECT_EQ(r.result("answer_len"), 432) << c;
  EXPECT_EQ(r.result("no_more"), -EAGAIN) << c;
  EXPECT_EQ(r.result("slave_14"), -EINVAL) << c;
  EXPECT_EQ(r.result("slave_29"), 0) << c;
  EXPECT_EQ(r.result("bulk_subscribe"), 0) << c;
  EXPECT_EQ(r.result("bulk_send"), 1) << c;
  EXPECT_GT(r.result("bulk_ack"), 0) << c;
  EXPECT_GT(r.result("bulk_report"), r.result("bulk_ack")) << "the report carries the two units' results\n" << c;
  EXPECT_EQ(r.result("close"), 0) << c;
  EXPECT_EQ(r.result("setuid"), 0) << c;
  EXPECT_GE(r.result("user_socket"), 0) << c;
  EXPECT_EQ(r.result("user_flags_hi"), 0) << c;
  EXPECT_EQ(r.result("user_start"), -EPERM) << c;
  EXPECT_EQ(r.result("user_get"), -ENOENT) << c;
}

}  // namespace
