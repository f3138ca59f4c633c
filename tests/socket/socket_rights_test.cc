// Descriptors passed over local sockets: the open file that arrives, the
// refusals of the sender's control data with nothing taken, a receiver
// without room, rights left unread when a socket goes, credentials and
// time stamps, and the collector that closes files only messages reach.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "socket_local_support.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/taskqueue.h"

namespace {

using unptest::LocalSock;

class socket_rights : public LocalSock {
 protected:
  void TearDown() override {
    LocalSock::TearDown();
    main_.p.p_pid = own_pid_;
    if (tq_ != nullptr) {
      taskqueue_thread = saved_tq_;
      taskqueue_free(tq_);
    }
  }
  struct file *file_of(int fd) { return fdp()->fd_ofiles[fd]; }
  // A thread task queue that runs when the test says so.
  void own_task_queue() {
    saved_tq_ = taskqueue_thread;
    tq_ = taskqueue_create("thread", M_WAITOK, [](void *) {}, nullptr, nullptr);
    taskqueue_thread = tq_;
  }
  void run_tasks() { taskqueue_run(tq_); }
  // The descriptor numbers of the first rights message received at 0x700.
  std::vector<int> received_fds() {
    auto cm = get<struct cmsghdr>(0x700);
    std::vector<int> out;
    if (cm.cmsg_type != SCM_RIGHTS) return out;
    for (uint32_t i = 0; i < (cm.cmsg_len - 12) / 4; i++) out.push_back(get<int32_t>(0x70c + 4 * i));
    return out;
  }

  testobj obj_[3];
  struct taskqueue *tq_ = nullptr, *saved_tq_ = nullptr;
  pid_t own_pid_ = main_.p.p_pid;  // process 0's, back at the end
};

TEST_F(socket_rights, PassedDescriptorArrivesAsTheSameOpenFile) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    int fds[2];
    pair(type, fds);
    int o = open_obj(&obj_[0]);
    struct file *fp = file_of(o);
    ASSERT_EQ(send_control(fds[0], 1, put_rights({o})), 1);
    EXPECT_EQ(fp->f_inflight, 1);
    EXPECT_EQ(fp->f_refs, 2);
    EXPECT_EQ(unp_rights, rights0 + 1);
    ASSERT_EQ(sc(sys_close, {u(o)}), 0);
    EXPECT_EQ(obj_[0].closes, 0) << "the message keeps the file open";

    ASSERT_EQ(recv_control(fds[1], 64), 1);
    EXPECT_EQ(received().msg_controllen, CMSG_LEN(4));
    std::vector<int> got = received_fds();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(file_of(got[0]), fp);
    EXPECT_EQ(fp->f_inflight, 0);
    EXPECT_EQ(fp->f_refs, 1);
    EXPECT_EQ(unp_rights, rights0);
    EXPECT_EQ(sc(sys_write, {u(got[0]), ua(0x4000), 3}), 3);
    EXPECT_EQ(obj_[0].writes, 1);
    for (int fd : {got[0], fds[0], fds[1]}) ASSERT_EQ(sc(sys_close, {u(fd)}), 0);
    EXPECT_EQ(obj_[0].closes, 1);
    obj_[0].closes = obj_[0].writes = 0;
  }
}

TEST_F(socket_rights, RefusedControlDataTakesNothing) {
  int fds[2];
  pair(SOCK_DGRAM, fds);
  int probe = open_obj(&obj_[0]);
  int kq = sc(sys_kqueue, {});
  ASSERT_GE(kq, 0);
  int hole = open_obj(&obj_[1]);
  ASSERT_EQ(sc(sys_close, {u(hole)}), 0);
  const int tablesize = fdp()->fd_tablesize;

  struct row {
    const char *what;
    std::vector<uint32_t> words;  // the control data, 32-bit words
    int error;
  } rows[] = {
      {"a number equal to the table size", {16, SOL_SOCKET, SCM_RIGHTS, u(tablesize)}, EBADF},
      {"a negative number", {16, SOL_SOCKET, SCM_RIGHTS, 0xffffffffu}, EBADF},
      {"a free slot", {20, SOL_SOCKET, SCM_RIGHTS, u(probe), u(hole)}, EBADF},
      {"a kind that is not passable", {20, SOL_SOCKET, SCM_RIGHTS, u(probe), u(kq)}, EOPNOTSUPP},
      {"another level", {16, 6, SCM_RIGHTS, u(probe)}, EINVAL},
      {"an unknown type", {16, SOL_SOCKET, 9, u(probe)}, EINVAL},
      {"a length past the data", {20, SOL_SOCKET, SCM_RIGHTS, u(probe)}, EINVAL},
      {"a length below the header", {8, SOL_SOCKET, SCM_RIGHTS, u(probe)}, EINVAL},
      {"good rights, then a bad message", {16, SOL_SOCKET, SCM_RIGHTS, u(probe), 16, SOL_SOCKET, 9, 0}, EINVAL},
      {"good rights, then a bad number", {16, SOL_SOCKET, SCM_RIGHTS, u(probe), 16, SOL_SOCKET, SCM_RIGHTS, 99},
       EBADF},
  };
  struct file *fp = file_of(probe);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    for (size_t i = 0; i < r.words.size(); i++) put_val<uint32_t>(0x600 + 4 * static_cast<uint32_t>(i), r.words[i]);
    EXPECT_EQ(send_control(fds[0], 4, static_cast<uint32_t>(4 * r.words.size())), -r.error);
    EXPECT_EQ(fp->f_refs, 1);
    EXPECT_EQ(fp->f_inflight, 0);
    EXPECT_EQ(unp_rights, rights0);
    EXPECT_EQ(so_of(fds[1])->so_rcv.sb_cc, 0u) << "nothing was sent";
  }
}

// The receive form holds a pointer per descriptor, and one message must fit
// a cluster.
TEST_F(socket_rights, AMessageCarriesAsManyReferencesAsFitACluster) {
  int fds[2];
  pair(SOCK_DGRAM, fds);
  int probe = open_obj(&obj_[0]);
  const int most = static_cast<int>((MCLSIZE - sizeof(struct cmsghdr)) / sizeof(struct file *));
  for (int n : {most + 1, most}) {
    SCOPED_TRACE(n);
    put_val<struct cmsghdr>(0x600, {u(12 + 4 * n), SOL_SOCKET, SCM_RIGHTS});
    for (int i = 0; i < n; i++) put_val<int32_t>(0x60c + 4 * u(i), probe);
    int r = send_control(fds[0], 1, u(12 + 4 * n));
    if (n > most) {
      EXPECT_EQ(r, -E2BIG);
      EXPECT_EQ(file_of(probe)->f_refs, 1);
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(file_of(probe)->f_inflight, n);
      EXPECT_EQ(unp_rights, rights0 + n);
    }
  }
  ASSERT_EQ(recv_control(fds[1], 4096), 1);
  std::vector<int> got = received_fds();
  EXPECT_EQ(got.size(), static_cast<size_t>(most));
  for (int fd : got) EXPECT_EQ(file_of(fd), file_of(probe));
  EXPECT_EQ(unp_rights, rights0);
}

TEST_F(socket_rights, AReceiverWithoutRoomGetsTheDataAndTheFilesAreClosed) {
  int fds[2];
  pair(SOCK_STREAM, fds);
  int o[3];
  for (int i = 0; i < 3; i++) o[i] = open_obj(&obj_[i]);
  ASSERT_EQ(send_control(fds[0], 2, put_rights({o[0], o[1], o[2]})), 2);
  for (int fd : o) ASSERT_EQ(sc(sys_close, {u(fd)}), 0);
  EXPECT_EQ(unp_rights, rights0 + 3);
  const int open_before = openfiles;

  // Two more descriptors fit, not three.
  set_nofile(fdp()->fd_highest + 3);
  for (int i = fdp()->fd_highest + 1; i < fdp()->fd_tablesize; i++) ASSERT_EQ(fdp()->fd_ofiles[i], nullptr);
  int r = recv_control(fds[1], 64);
  EXPECT_EQ(r, -EMSGSIZE);
  EXPECT_EQ(unp_rights, rights0);
  EXPECT_EQ(openfiles, open_before - 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(obj_[i].closes, 1) << i;
  set_nofile(0);
}

TEST_F(socket_rights, RightsLeftUnreadAreReleasedWithTheirSocket) {
  int fds[2];
  pair(SOCK_DGRAM, fds);
  int o = open_obj(&obj_[0]);
  ASSERT_EQ(send_control(fds[0], 1, put_rights({o, o})), 1);
  ASSERT_EQ(sc(sys_close, {u(o)}), 0);
  EXPECT_EQ(unp_rights, rights0 + 2);
  ASSERT_EQ(sc(sys_close, {u(fds[1])}), 0);
  EXPECT_EQ(unp_rights, rights0);
  EXPECT_EQ(obj_[0].closes, 1);

  // And a receive that wants no control data discards them too.
  int p[2];
  pair(SOCK_STREAM, p);
  o = open_obj(&obj_[1]);
  ASSERT_EQ(send_control(p[0], 1, put_rights({o})), 1);
  ASSERT_EQ(sc(sys_close, {u(o)}), 0);
  ASSERT_EQ(sc(sys_read, {u(p[1]), ua(0x8000), 10}), 1);
  EXPECT_EQ(unp_rights, rights0);
  EXPECT_EQ(obj_[1].closes, 1);
}

TEST_F(socket_rights, CredentialsAndTimeStamps) {
  int fds[2];
  pair(SOCK_DGRAM, fds);
  td()->td_proc->p_pid = 77;
  // Both carry data the kernel ignores and replaces.
  put_val<struct cmsghdr>(0x600, {16, SOL_SOCKET, SCM_CREDS});
  put_val<uint32_t>(0x60c, 0xdeadbeef);
  put_val<struct cmsghdr>(0x610, {12, SOL_SOCKET, SCM_TIMESTAMP});
  ASSERT_EQ(send_control(fds[0], 1, 28), 1);
  ASSERT_EQ(recv_control(fds[1], 256), 1);
  const uint32_t creds_space = CMSG_SPACE(sizeof(struct cmsgcred));
  ASSERT_EQ(received().msg_controllen, creds_space + CMSG_LEN(8));
  auto cm = get<struct cmsghdr>(0x700);
  EXPECT_EQ(cm.cmsg_type, SCM_CREDS);
  EXPECT_EQ(cm.cmsg_len, CMSG_LEN(sizeof(struct cmsgcred)));
  auto cc = get<struct cmsgcred>(0x70c);
  struct ucred *cr = scall::sock_cred();
  EXPECT_EQ(cc.cmcred_pid, 77);
  EXPECT_EQ(cc.cmcred_uid, cr->cr_ruid);
  EXPECT_EQ(cc.cmcred_euid, cr->cr_uid);
  EXPECT_EQ(cc.cmcred_gid, cr->cr_rgid);
  EXPECT_EQ(cc.cmcred_ngroups, 1);
  EXPECT_EQ(cc.cmcred_groups[0], 20u);
  auto ts = get<struct cmsghdr>(0x700 + creds_space);
  EXPECT_EQ(ts.cmsg_type, SCM_TIMESTAMP);
  EXPECT_EQ(ts.cmsg_len, CMSG_LEN(8));
}

TEST_F(socket_rights, TheCollectorClosesASocketThatHoldsItselfAndNothingReachable) {
  own_task_queue();
  // Reachable: a file in flight to a socket that is still open.
  int keep[2];
  pair(SOCK_STREAM, keep);
  int o = open_obj(&obj_[0]);
  ASSERT_EQ(send_control(keep[0], 1, put_rights({o})), 1);
  ASSERT_EQ(sc(sys_close, {u(o)}), 0);

  // Unreachable: a socket whose only reference waits in its own buffer.
  int fds[2];
  pair(SOCK_STREAM, fds);
  ASSERT_EQ(send_control(fds[0], 1, put_rights({fds[1]})), 1);
  ASSERT_EQ(sc(sys_close, {u(fds[1])}), 0);
  EXPECT_EQ(unp_rights, rights0 + 2);
  const int recycled = unp_recycled, runs = unp_taskcount, sockets = numopensockets;
  ASSERT_EQ(sc(sys_close, {u(fds[0])}), 0);  // a local socket goes while rights are in flight
  run_tasks();
  // The collected socket goes while rights are still in flight, which
  // queues one more run; it finds nothing.
  EXPECT_EQ(unp_taskcount, runs + 2);
  EXPECT_EQ(unp_recycled, recycled + 1);
  EXPECT_EQ(numopensockets, sockets - 2);
  EXPECT_EQ(unp_rights, rights0 + 1) << "the reachable file stays in flight";
  EXPECT_EQ(obj_[0].closes, 0);

  ASSERT_EQ(recv_control(keep[1], 64), 1);
  ASSERT_EQ(received_fds().size(), 1u);
  EXPECT_EQ(unp_rights, rights0);
}

// The receive form of rights is larger than the sender's, so a stream send
// that fit the sender's room can find the receiver without it: the send
// fails whole, nothing is appended and every reference comes back.
TEST_F(socket_rights, AStreamSendWhoseRightsOutgrowTheReceiverFailsWhole) {
  int fds[2];
  pair(SOCK_STREAM, fds);
  ASSERT_EQ(sc(sys_write, {u(fds[0]), ua(0x4000), 7192}), 7192);  // 1000 bytes of room left
  const u_int before = so_of(fds[1])->so_rcv.sb_cc;
  int probe = open_obj(&obj_[0]);
  const int n = 200;  // 812 bytes to send, 1612 to receive
  put_val<struct cmsghdr>(0x600, {u(12 + 4 * n), SOL_SOCKET, SCM_RIGHTS});
  for (int i = 0; i < n; i++) put_val<int32_t>(0x60c + 4 * u(i), probe);
  EXPECT_EQ(send_control(fds[0], 1, u(12 + 4 * n)), -ENOBUFS);
  EXPECT_EQ(so_of(fds[1])->so_rcv.sb_cc, before);
  EXPECT_EQ(file_of(probe)->f_refs, 1);
  EXPECT_EQ(unp_rights, rights0);
}

// A send that fails before its rights reach a receive buffer gives every
// reference back. Its control data is disposed of by what it holds when the
// send fails: before conversion the sender's descriptor numbers, which name
// no file and are dropped as they are; after it, references to open files.
// Rows the socket calls refuse before the protocol sees them are made as
// the protocol's own send request.
TEST_F(socket_rights, ASendThatFailsEarlyGivesEveryReferenceBack) {
  enum setup { kPair, kLone, kShut, kFullDgram, kFullStream };
  struct row {
    const char *what;
    int type;
    setup how;
    bool request;    // the protocol's send request itself, not sendmsg
    uint32_t flags;  // sendmsg's, or the request's
    uint32_t len;    // data bytes (sendmsg)
    int error;
  } rows[] = {
      {"out-of-band data on a stream", SOCK_STREAM, kPair, false, MSG_OOB, 1, EOPNOTSUPP},
      {"out-of-band data on datagrams", SOCK_DGRAM, kPair, false, MSG_OOB, 1, EOPNOTSUPP},
      {"an out-of-band request", SOCK_STREAM, kPair, true, PRUS_OOB, 0, EOPNOTSUPP},
      {"rights alone on an unconnected stream", SOCK_STREAM, kLone, false, 0, 0, ENOTCONN},
      {"an unconnected datagram socket", SOCK_DGRAM, kLone, true, 0, 0, ENOTCONN},
      {"a stream shut for sending", SOCK_STREAM, kShut, true, 0, 0, EPIPE},
      {"a datagram receiver without room", SOCK_DGRAM, kFullDgram, false, 0, 1000, ENOBUFS},
      {"a stream receiver without room", SOCK_STREAM, kFullStream, true, 0, 0, ENOBUFS},
  };
  const int probe[2] = {open_obj(&obj_[0]), open_obj(&obj_[1])};
  auto used = [&] {
    int n = 0;
    for (int fd = 0; fd <= fdp()->fd_highest; fd++) n += fdp()->fd_ofiles[fd] != nullptr;
    return n;
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const scall::counts before = now();
    const int descriptors = used();
    int fds[2] = {-1, -1};
    if (r.how == kLone)
      fds[0] = local(r.type);
    else
      pair(r.type, fds);
    if (r.how == kShut) ASSERT_EQ(sc(sys_shutdown, {u(fds[0]), SHUT_WR}), 0);
    if (r.how == kFullDgram)
      while (send_control(fds[0], 1000, 0) == 1000) {
      }
    if (r.how == kFullStream) ASSERT_EQ(sc(sys_write, {u(fds[0]), ua(0x4000), 8192}), 8192);
    const u_int queued = fds[1] >= 0 ? so_of(fds[1])->so_rcv.sb_cc : 0;

    const uint32_t clen = put_rights({probe[0], probe[1]});
    int result;
    if (r.request) {
      struct mbuf *control = m_getone(M_WAITOK, MT_CONTROL);
      memcpy(mtod(control, void *), mem(0x600), clen);
      control->m_len = static_cast<int32_t>(clen);
      struct socket *so = so_of(fds[0]);
      result = -so->so_proto->pr_usrreqs->pru_send(so, static_cast<int>(r.flags), nullptr, nullptr, control, td());
    } else {
      result = send_control(fds[0], r.len, clen, r.flags);
    }
    EXPECT_EQ(result, -r.error);
    for (int fd : probe) {
      EXPECT_EQ(file_of(fd)->f_refs, 1) << fd;
      EXPECT_EQ(file_of(fd)->f_inflight, 0) << fd;
    }
    EXPECT_EQ(unp_rights, rights0);
    if (fds[1] >= 0) EXPECT_EQ(so_of(fds[1])->so_rcv.sb_cc, queued) << "nothing was appended";
    for (int fd : fds)
      if (fd >= 0) ASSERT_EQ(sc(sys_close, {u(fd)}), 0);
    EXPECT_EQ(used(), descriptors);
    EXPECT_EQ(scall::describe(now()), scall::describe(before));
  }
  for (const testobj &o : obj_) EXPECT_EQ(o.closes, 0);
}

}  // namespace
