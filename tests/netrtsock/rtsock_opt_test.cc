// Routing-socket options and permission modes, and the routing-socket
// statistics request.
#include "support/re_roles.h"
#include "rts_fixture.h"

#include "netrtsock/rtsock_async.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

namespace rtst {
namespace {

using rtsockOptions = Rts;

// Option names are accepted per direction, and setopt and getopt here return the negated errno, so
// every refusal is compared with a negative value.
TEST_F(rtsockOptions, UnknownOptionsLevelsAndDirections) {
  int fd = rts();
  uint8_t buf[256] = {};
  // Name 5 is the version table that a later test reads, so its refusal here shows that it can't
  // be set.
  for (int name : {0, 5, 12, 40}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(setopt(fd, name, buf, 8), -ENOPROTOOPT);
  }
  // The set side knows 2, 8, 10 and 11: 8 and 11 are set in PermissionModes, 10 gets as far as its
  // size check below, and 2 reaches a family check in ValuesRoundTrip. ENOPROTOOPT here is
  // therefore about the direction, not about an unknown name.
  for (int name : {0, 2, 8, 10, 11}) {
    SCOPED_TRACE(name);
    uint32_t len = 8;
    EXPECT_EQ(getopt(fd, name, buf, &len), -ENOPROTOOPT);
  }
  put(kOptBuf, buf, 8);
  // Passes if either level is refused. The || short-circuits, so the second system call is made
  // only when the first returns something other than -EINVAL.
  EXPECT_EQ(sc(sys_setsockopt, {static_cast<uint32_t>(fd), 0xffff, 1, ua(kOptBuf), 8}) == -EINVAL ||
                sc(sys_setsockopt, {static_cast<uint32_t>(fd), 18, 1, ua(kOptBuf), 8}) == -EINVAL,
            true);
  // Calls the handler directly, without the system call around it, so the error comes back as a
  // positive errno.
  struct sockopt so = {};
  so.sopt_dir = SOPT_SET;
  so.sopt_level = 18;
  EXPECT_EQ(rts_ctloutput(so_of(fd), &so), EINVAL);
  // Fixed sizes are exact: a short value is refused.
  EXPECT_EQ(setopt(fd, 1, buf, 4), -EINVAL);
  EXPECT_EQ(setopt(fd, 10, buf, 219), -EINVAL);
}

TEST_F(rtsockOptions, ValuesRoundTrip) {
  int fd = rts();
  ASSERT_EQ(setopt_v<uint8_t>(fd, 4, 77), 0);
  // The top bit and a low bit are both set, so a value cut to 32 bits on the way in or out would
  // not compare equal.
  ASSERT_EQ(setopt_v<uint64_t>(fd, 6, 0x8000000000000004ull), 0);
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, RTCB_F_SEEOWN | 1), 0);
  uint8_t rtsid = 0;
  uint64_t loop = 0, flags = 0;
  // async starts at 9 so that the 0 expected further down has to come from getopt. len goes in by
  // pointer and is set again to the size of the value before each call.
  uint32_t async = 9, len = 1;
  ASSERT_EQ(getopt(fd, 4, &rtsid, &len), 0);
  EXPECT_EQ(rtsid, 77);
  len = 8;
  ASSERT_EQ(getopt(fd, 6, &loop, &len), 0);
  EXPECT_EQ(loop, 0x8000000000000004ull);
  len = 8;
  ASSERT_EQ(getopt(fd, 1, &flags, &len), 0);
  // RTCB_F_PRIV was not in the value set above, yet it is read back: the socket keeps that bit
  // itself and a set doesn't clear it.
  EXPECT_EQ(flags, RTCB_F_PRIV | RTCB_F_SEEOWN | 1);
  len = 4;
  ASSERT_EQ(getopt(fd, 7, &async, &len), 0);
  EXPECT_EQ(async, 0u);
  // Interface multicast needs a socket of a family.
  EXPECT_EQ(setopt_v<uint64_t>(fd, 2, 0), -EPROTOTYPE);
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, 0), 0);
}

TEST_F(rtsockOptions, TheVersionTableIsExported) {
  // An ordinary socket is enough to read the table.
  int fd = rts(false);
  uint8_t v[95] = {};
  uint32_t len = sizeof v;
  ASSERT_EQ(getopt(fd, 5, v, &len), 0);
  ASSERT_EQ(len, 95u);
  // By type, as the protocol lists them.
  const std::pair<int, int> spot[] = {{0, 96},  {2, 101}, {4, 99},  {6, 103}, {9, 0},   {10, 104}, {14, 98},
                                      {27, 110}, {43, 99}, {56, 100}, {69, 98}, {72, 101}, {86, 101}, {90, 97},
                                      {93, 96}};
  // Byte 0 holds 94 and the versions follow it, so type t sits at v[t + 1]. Type 93, the last, is
  // v[94], the final byte of the 95.
  EXPECT_EQ(v[0], 94);
  for (auto [t, ver] : spot) EXPECT_EQ(v[t + 1], ver) << "type " << t;
  EXPECT_EQ(memcmp(v, rts_versions, 95), 0);
}

TEST_F(rtsockOptions, PermissionModes) {
  int fd = rts();
  // Option 8 sets the slave permissions and 11 the master ones, with different legal values.
  // Option 8 takes 29, which is 13 plus 16, but refuses 45, which is 13 plus 32. Option 11 refuses
  // 28 and 31, which are 12 and 15 plus 16, and also 13, which option 8 takes.
  struct {
    int name;
    uint32_t value;
    int error;
  } cases[] = {
      {8, 13, 0}, {8, 29, 0}, {8, 31, 0}, {8, 12, 0}, {8, 15, 0},
      {8, 14, EINVAL}, {8, 32, EINVAL}, {8, 45, EINVAL}, {8, 1, EINVAL},
      {11, 12, 0}, {11, 15, 0}, {11, 28, EINVAL}, {11, 13, EINVAL}, {11, 31, EINVAL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.name) + ":" + std::to_string(c.value));
    // All rows run on one socket, so a refused value must leave what the last accepted row stored:
    // after {8, 15} the refused 14 has to leave 15 in place. Both fields are read before the call
    // for that comparison.
    uint8_t before_s = rtcb_of(fd)->rtcb_slave_perms, before_m = rtcb_of(fd)->rtcb_master_perms;
    EXPECT_EQ(setopt_v<uint32_t>(fd, c.name, c.value), -c.error);
    uint8_t now = c.name == 8 ? rtcb_of(fd)->rtcb_slave_perms : rtcb_of(fd)->rtcb_master_perms;
    EXPECT_EQ(now, c.error ? (c.name == 8 ? before_s : before_m) : c.value);
  }
}

TEST_F(rtsockOptions, RightsFollowTheEnginesRole) {
  // Each row gives the engine's role, the two permission masks, whether a slave check has failed
  // before, the op, and whether it is allowed. The two rows with failed set differ only in the
  // slave mask: 29 is 13 plus 16, and with that extra bit the earlier failure also blocks a
  // master's add.
  struct {
    const char *name;
    int root_master, root_not_master, backup;
    uint8_t slave, master, failed;
    int op;
    int ok;
  } cases[] = {
      {"master, defaults, add", 1, 0, 0, 13, 15, 0, 1, 1},
      {"master, read-only master mode, add", 1, 0, 0, 13, 12, 0, 1, 0},
      {"master, read-only master mode, get", 1, 0, 0, 13, 12, 0, 4, 0},
      {"controlling backup engine, defaults, add", 0, 1, 0, 13, 15, 0, 2, 1},
      {"master after a failed slave check, slave rule on", 1, 0, 0, 29, 15, 1, 1, 0},
      {"master after a failed slave check, slave rule off", 1, 0, 0, 13, 15, 1, 1, 1},
      {"backup, defaults, add", 1, 0, 1, 13, 15, 0, 1, 0},
      {"backup, defaults, get", 1, 0, 1, 13, 15, 0, 4, 1},
      {"backup, write slave mode, delete", 1, 0, 1, 15, 15, 0, 3, 1},
      {"not a controlling engine, defaults, add", 0, 0, 0, 13, 15, 0, 1, 0},
  };
  int fd = rts();
  struct rtcb *rp = rtcb_of(fd);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The role and the replica flag are global, not part of the socket, so every row sets them
    // again before asking.
    set_re_roles(c.root_master, c.root_not_master);
    qrv_cap_p->replica = c.backup;
    rp->rtcb_slave_perms = c.slave;
    rp->rtcb_master_perms = c.master;
    // A refused slave check sets this field, as the end of the test shows, so each row writes it
    // rather than inherit the result of the row before.
    rp->rtcb_slave_failed = c.failed;
    EXPECT_EQ(rts_rtcb_op_ok(rp, 0, c.op), c.ok);
    EXPECT_EQ(rts_rtcb_op_ok(rp, 1, c.op), 1) << "private objects";
  }
  // The last row left an engine with no controlling role, where the same op was refused for rp.
  // Passing no control block is allowed even then.
  EXPECT_EQ(rts_rtcb_op_ok(nullptr, 0, 1), 1);
  // A refused slave check is remembered and logged when asked.
  set_re_roles(0, 0);
  qrv_cap_p->replica = 1;
  rp->rtcb_slave_perms = 13;
  rp->rtcb_slave_failed = 0;
  rts_rtcb_filter_fail_log = 1;
  // Op 6 needs mask 0x3, and 13 is 0xd, which has bit 0 but not bit 1, so the check fails and both
  // the flag and the log line follow.
  EXPECT_EQ(rts_rtcb_op_ok(rp, 0, 6), 0);
  EXPECT_EQ(rp->rtcb_slave_failed, 1);
  EXPECT_TRUE(logged("rts_rtcb_op_ok:Filter fail for tcb=0x"));
  EXPECT_TRUE(logged(", private=0, op=6, slave_perms=0xd, required=0x3\n"));
  EXPECT_EQ(rts_rtcb_read_mode(rp), 0);
  // 12 differs from 13 only in bit 0, and that alone switches the read mode from 0 to 1.
  rp->rtcb_slave_perms = 12;
  EXPECT_EQ(rts_rtcb_read_mode(rp), 1);
  // EXPECT_DEATH runs the call in a child process, so the failed assertion on op doesn't end the
  // test program.
  EXPECT_DEATH(rts_rtcb_op_ok(rp, 0, 10), "op < RTM_N_OPS");
}

TEST_F(rtsockOptions, AsynchronousModeFlagsNeedTheModeBit) {
  int fd = rts();
  // Value 2 lacks RTS_ASYNC_IFSTATE, and the whole set is refused: rtcb_async is still 0 at the
  // end.
  EXPECT_EQ(setopt_v<uint32_t>(fd, 7, 2), -EINVAL);
  EXPECT_TRUE(logged("setsockopt(ROUTE_ASYNC_MODE) failed (" ));
  EXPECT_TRUE(logged("): RTS_ASYNC_IFSTATE must be set in order for other flags to be set, flags = 0x2\n"));
  EXPECT_EQ(setopt_v<uint32_t>(fd, 7, 0), 0) << "unchanged";
  EXPECT_EQ(rtcb_of(fd)->rtcb_async, 0u);
}

// The mode option opens the socket's own change-queue client, the flags
// option then sets that client's interests, and leaving the mode or
// closing the socket closes it.
TEST_F(rtsockOptions, AsynchronousModeOpensAndClosesAChangeQueueClient) {
  // The change queue as start-up leaves it: its types and client types,
  // routing sockets among them.
  // Start-up registers them once; an earlier case may have done so.
  if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  // The registration table outlives a single test, so it is filled only where it is still empty.
  if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
  ASSERT_EQ(client_methods[IFSTATE_CLIENT_USER_DAEMON], &rtsock_client_methods);
  int fd = rts();
  // The interests are set before the mode, so the client opened by the next call has to pick them
  // up from the socket. The later set with two bits checks the other order, where the client
  // already exists and must be updated.
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, 1ull << 0), 0);  // devices
  ASSERT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
  struct rtcb *rp = rtcb_of(fd);
  EXPECT_EQ(rp->rtcb_async, static_cast<uint32_t>(RTS_ASYNC_IFSTATE));
  ASSERT_NE(rp->rtcb_client, nullptr);
  EXPECT_EQ(rp->rtcb_client->rts_ifcl_interests, 1ull << 0);
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, (1ull << 0) | (1ull << 1)), 0);  // devices and units
  EXPECT_EQ(rp->rtcb_client->rts_ifcl_interests, (1ull << 0) | (1ull << 1));
  ASSERT_EQ(setopt_v<uint32_t>(fd, 7, 0), 0);
  EXPECT_EQ(rp->rtcb_client, nullptr);
  ASSERT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
  EXPECT_NE(rtcb_of(fd)->rtcb_client, nullptr);
  // After the close the socket can't be asked about its client, so the bits set in the global mask
  // of reserved clients are counted before and after. The count is taken with the client open and
  // must drop by exactly one.
  const int open = __builtin_popcountll(rts_clients_reserved);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
  EXPECT_EQ(__builtin_popcountll(rts_clients_reserved), open - 1) << "closing the socket closed its client";
}

// ---- the statistics request ---------------------------------------------------------

// A statistics request: op, pid, outcome and message type.
bytes stats_req(int op, uint32_t pid = 0, int outcome = 0, int type = 30, int version = 97, uint16_t fixlen = 32,
                uint32_t len = 432, uint16_t area = 400) {
  // The buffer starts with at least 32 bytes so that every fixed field, the last at offset 28, can
  // be written even for a shorter request. The length asked for is then stored at offset 8 and the
  // buffer cut or grown to it. By default that is 32 fixed bytes plus an area of 400, which makes
  // 432.
  bytes b = legacy(26, op, len < 32 ? 32 : len, version, 0x55);
  memcpy(&b[8], &len, 4);
  memcpy(&b[20], &fixlen, 2);
  b[22] = static_cast<uint8_t>(outcome);
  b[23] = static_cast<uint8_t>(type);
  memcpy(&b[24], &area, 2);
  memcpy(&b[28], &pid, 4);
  b.resize(len);
  return b;
}

// Shared by the statistics tests: get_row sends a get (op 4), checks the header of the answer and
// returns its records, indexed by op.
class rtsockStats : public Rts {
 protected:
  // The answer's ten records, or empty.
  std::vector<rts_stat_rec> get_row(int fd, uint32_t pid, int outcome, int type, int *error) {
    *error = -put_msg(fd, stats_req(4, pid, outcome, type));
    // A refused get leaves no record, which gives the empty row. Otherwise exactly one is
    // expected, so starts, stops and clears sent earlier must not have queued an answer of their
    // own.
    auto r = records(fd);
    if (r.empty()) return {};
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 432u);
    auto h = hdr_of(r[0]);
    EXPECT_EQ(h.rtm_version, 97);
    EXPECT_EQ(h.rtm_type, 26);
    EXPECT_EQ(h.rtm_op, 4);
    EXPECT_EQ(h.rtm_len, 432u);
    EXPECT_EQ(h.rtm_seq, 0x55u);
    EXPECT_EQ(h.rtm_fixlen, 32);
    EXPECT_EQ(r[0][22], outcome);
    EXPECT_EQ(r[0][23], type);
    EXPECT_EQ(r[0][24] | (r[0][25] << 8), 400);
    // The ten records fill the 400 bytes after the 32-byte fixed part, 40 bytes each.
    std::vector<rts_stat_rec> row(10);
    memcpy(row.data(), r[0].data() + 32, 400);
    return row;
  }
};

TEST_F(rtsockStats, StartStopGetClearOnTheCallingSocket) {
  int fd = rts();
  int error;
  // Without a statistics array, stop, clear and get are all refused with ENOENT.
  EXPECT_EQ(put_msg(fd, stats_req(3)), -ENOENT);
  EXPECT_EQ(put_msg(fd, stats_req(6)), -ENOENT);
  EXPECT_TRUE(get_row(fd, 0, 0, 30, &error).empty());
  EXPECT_EQ(error, ENOENT);
  ASSERT_EQ(put_msg(fd, stats_req(1)), 0);
  EXPECT_EQ(put_msg(fd, stats_req(1)), -EALREADY);
  // A type nothing was sent of: an all-zero row.
  auto row = get_row(fd, 0, 0, 30, &error);
  ASSERT_EQ(row.size(), 10u);
  for (auto &r : row) EXPECT_EQ(r.rs_reqs_rcvd + r.rs_msgs_sent + r.rs_max_rcvd, 0u);
  // The gets themselves are counted in type 26's row.
  row = get_row(fd, 0, 0, 26, &error);
  ASSERT_EQ(row.size(), 10u);
  // A get is counted as received before its row is copied, but its answer as sent only afterwards.
  // The type 30 get and this one make two received, while only the first has an answer counted.
  EXPECT_EQ(row[4].rs_reqs_rcvd, 2u);
  EXPECT_EQ(row[4].rs_msgs_sent, 1u) << "the earlier get's answer";
  EXPECT_EQ(row[4].rs_max_rcvd, 432u);
  EXPECT_EQ(row[1].rs_reqs_rcvd, 1u) << "the second start; the first came before the array";
  ASSERT_EQ(put_msg(fd, stats_req(6)), 0);
  row = get_row(fd, 0, 0, 26, &error);
  EXPECT_EQ(row[1].rs_reqs_rcvd, 0u);
  // The clear wiped the earlier counts, so the 1 is the very get that reads the row.
  EXPECT_EQ(row[4].rs_reqs_rcvd, 1u);
  ASSERT_EQ(put_msg(fd, stats_req(3)), 0);
  EXPECT_EQ(rtcb_of(fd)->rtcb_stats, nullptr);
  ASSERT_EQ(put_msg(fd, stats_req(1)), 0);
  row = get_row(fd, 0, 0, 26, &error);
  EXPECT_EQ(row[4].rs_reqs_rcvd, 1u) << "restarted cleared";
}

TEST_F(rtsockStats, RequestChecksComeFirst) {
  int fd = rts(), user = rts(false);
  // Statistics are running on fd, so a refusal below can't come from a missing array.
  ASSERT_EQ(put_msg(fd, stats_req(1)), 0);
  struct {
    const char *name;
    int sock;
    bytes msg;
    int error;
  } cases[] = {
      {"version 97, length 28", fd, stats_req(4, 0, 0, 30, 97, 24, 28, 0), EMSGSIZE},
      {"length below fixlen", fd, stats_req(4, 0, 0, 30, 96, 40, 32, 0), EMSGSIZE},
      {"version 97, fixlen 24", fd, stats_req(4, 0, 0, 30, 97, 24, 432), EINVAL},
      {"fixlen 20", fd, stats_req(4, 0, 0, 30, 96, 20, 432), EINVAL},
      {"version 96, fixlen 24 short of the area", fd, stats_req(4, 0, 0, 30, 96, 24, 400), EMSGSIZE},
      {"another process's sockets, ordinary user", user, stats_req(4, 1, 9, 99), EPERM},
      {"outcome 4", fd, stats_req(4, 0, 4), EINVAL},
      {"type 94", fd, stats_req(4, 0, 0, 94), EINVAL},
      {"op 2", fd, stats_req(2), EOPNOTSUPP},
      {"op 2 for a process", fd, stats_req(2, 77), EOPNOTSUPP},
      {"outcome 4 for a process", fd, stats_req(4, 77, 4), EINVAL},
  };
  // Some rows break more than one rule to pin the order. The ordinary user's row also has outcome
  // 9 and type 99, yet must give EPERM. For version 96 with fixlen 24, 24 + 400 = 424 exceeds the
  // length of 400. No socket here belongs to process 77, so its rows show that op and outcome are
  // checked before any lookup.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The requests are the superuser's unless the socket is the user's.
    scall::sock_cred()->cr_uid = c.sock == user ? 1001 : 0;
    EXPECT_EQ(put_msg(c.sock, c.msg), -c.error);
  }
  scall::sock_cred()->cr_uid = 1001;
  EXPECT_TRUE(records(fd).empty());
  EXPECT_TRUE(records(user).empty());
  EXPECT_EQ(rtcb_of(user)->rtcb_stats, nullptr);
}

TEST_F(rtsockStats, AProcessesSocketsAreSummed) {
  const pid_t daemon = 555;
  int a = rts(true, daemon), b = rts(true, daemon), c = rts(true, daemon), ctl = rts();
  scall::sock_cred()->cr_uid = 0;  // the requests below are the superuser's
  td()->td_ucred = scall::sock_cred();
  int error;
  EXPECT_EQ(put_msg(ctl, stats_req(4, daemon)), -ENOENT) << "none has statistics";
  EXPECT_TRUE(records(ctl).empty());
  ASSERT_EQ(put_msg(ctl, stats_req(1, daemon)), 0);
  EXPECT_EQ(put_msg(ctl, stats_req(1, daemon)), -EALREADY);
  // With c's array gone, the sums below come from a and b alone.
  ASSERT_EQ(put_msg(c, stats_req(3)), 0) << "c stops its own";
  // Different traffic on a and b in type 30's row.
  auto fill = [&](int fd, int op, uint64_t n, uint32_t max) {
    // Indexed by outcome, type and op, matching the get for outcome 1 and type 30 below. The array
    // must exist, so fill may only be used on a socket with statistics started.
    auto &r = (*rtcb_of(fd)->rtcb_stats)[1][30][op];
    r.rs_reqs_rcvd = n;
    r.rs_msgs_sent = n * 2;
    r.rs_bytes_rcvd = n * 100;
    r.rs_bytes_sent = n * 7;
    r.rs_max_rcvd = max;
    r.rs_max_sent = max + 1;
  };
  fill(a, 1, 3, 500);
  fill(b, 1, 4, 300);
  fill(a, 9, 1, 10);
  fill(b, 0, 2, 99);
  // Counts are added up and maxima take the larger value: for op 1, 3 + 4 = 7 requests and 7 * 100
  // = 700 bytes, but a maximum of 500 from a, not 800. Ops 9 and 0 have traffic on one socket each
  // and pass through unchanged.
  auto row = get_row(ctl, daemon, 1, 30, &error);
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(row[1].rs_reqs_rcvd, 7u);
  EXPECT_EQ(row[1].rs_msgs_sent, 14u);
  EXPECT_EQ(row[1].rs_bytes_rcvd, 700u);
  EXPECT_EQ(row[1].rs_bytes_sent, 49u);
  EXPECT_EQ(row[1].rs_max_rcvd, 500u);
  EXPECT_EQ(row[1].rs_max_sent, 501u);
  EXPECT_EQ(row[9].rs_reqs_rcvd, 1u);
  EXPECT_EQ(row[0].rs_max_rcvd, 99u);
  ASSERT_EQ(put_msg(ctl, stats_req(6, daemon)), 0);
  row = get_row(ctl, daemon, 1, 30, &error);
  EXPECT_EQ(row[1].rs_reqs_rcvd, 0u);
  // A start for a process fails with EALREADY only when all its sockets have arrays, as above.
  // Here a and b still have theirs, and creating c's is enough for success.
  ASSERT_EQ(put_msg(ctl, stats_req(1, daemon)), 0) << "c had none: one created";
  EXPECT_NE(rtcb_of(c)->rtcb_stats, nullptr);
  ASSERT_EQ(put_msg(ctl, stats_req(3, daemon)), 0);
  for (int fd : {a, b, c}) EXPECT_EQ(rtcb_of(fd)->rtcb_stats, nullptr);
  EXPECT_EQ(put_msg(ctl, stats_req(3, daemon)), -ENOENT);
  EXPECT_EQ(put_msg(ctl, stats_req(6, daemon)), -ENOENT);
  // Every array has been freed, including the one c stopped itself; ctl never had one.
  EXPECT_EQ(kmem::blocks(M_IFSTAT), 0);
}

}  // namespace
}  // namespace rtst
