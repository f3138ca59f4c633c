// The socket system calls made with i386 argument words and user buffers:
// descriptors and their stat mode, addresses in both forms and their
// length limit, accepting and connecting without waiting, messages with
// control data and old access rights, SIGPIPE, ioctls and partial
// transfers.
#include "socket_call_support.h"

#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "sys/filio.h"
#include "sys/ktrace.h"
#include "sys/uio.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/socket_user.h"
#include "sys/sockio.h"

// SIGIO owners as soo_ioctl hands them over (the binary wraps fsetown and
// fgetown: process groups are not the point here).
namespace {
pid_t owner_set;
}
extern "C" int __wrap_fsetown(pid_t pgid, struct sigio **) {
  owner_set = pgid;
  return 0;
}
extern "C" pid_t __wrap_fgetown(struct sigio **) { return owner_set; }

// Generic-I/O trace records as the calls hand them to the tracer (the
// binary wraps ktrgenio_done; the trace's writer is not the point here).
extern "C" void kern_free(void *addr, struct malloc_type *type) __asm__("halvern_free");
namespace {
struct genio_record {
  int fd, rw, error;
  std::string data;
};
std::vector<genio_record> genio_records;
}  // namespace
extern "C" void __wrap_ktrgenio_done(int fd, int rw, struct uio *copy, int32_t done, int error) {
  if (copy == nullptr) return;
  std::string data(static_cast<size_t>(done), '\0');
  copy->offset = 0;
  copy->rw = DIR_WRITE;
  if (uiomove(data.data(), done, copy) != 0) data = "(unreadable)";
  kern_free(copy, M_IOV);
  genio_records.push_back({fd, rw, error, data});
}

namespace {

using namespace scall;

uint32_t u(int v) { return static_cast<uint32_t>(v); }

bool sigpipe_pending(struct thread *td) {
  bool pending = SIGISMEMBER(td->td_proc->p_siglist, SIGPIPE) || SIGISMEMBER(td->td_siglist, SIGPIPE);
  SIGDELSET(td->td_proc->p_siglist, SIGPIPE);
  SIGDELSET(td->td_siglist, SIGPIPE);
  return pending;
}

class socket_call : public SockCall {
 protected:
  uint16_t stat_mode(int fd) {
    EXPECT_EQ(sc(sys_fstat, {u(fd), ua(0x800)}), 0);
    return get<uint16_t>(0x800 + 8);
  }
  // Sends `n` bytes of buffer 0x4000 on fd: the count or -errno.
  int send(int fd, uint32_t n, int flags = 0) { return sc(sys_sendto, {u(fd), ua(0x4000), n, u(flags), 0, 0}); }
  int recv(int fd, uint32_t n, int flags = 0) { return sc(sys_recvfrom, {u(fd), ua(0x8000), n, u(flags), 0, 0}); }
  void set_int_opt(int fd, int name, int v) {
    put_val<int32_t>(0x900, v);
    ASSERT_EQ(sc(sys_setsockopt, {u(fd), SOL_SOCKET, u(name), ua(0x900), 4}), 0);
  }
  int ioctl_int(int fd, u_long cmd, int *v) {
    put_val<int32_t>(0x900, *v);
    int r = sc(sys_ioctl, {u(fd), static_cast<uint32_t>(cmd), ua(0x900)});
    *v = get<int32_t>(0x900);
    return r;
  }
};

TEST_F(socket_call, SocketsAreReadWriteSocketFilesUntilShutDown) {
  int fd = make(SOCK_STREAM);
  EXPECT_EQ(fdp()->fd_ofiles[fd]->f_kind, FTYPE_SOCKET);
  EXPECT_EQ(fdp()->fd_ofiles[fd]->f_fops, &socketops);
  EXPECT_EQ(stat_mode(fd), 0140666);
  EXPECT_EQ(get<uint32_t>(0x800 + 12), 1001u);  // uid of the socket's credential
  EXPECT_EQ(get<uint32_t>(0x800 + 16), 20u);

  int a, b;
  ASSERT_EQ(sc(sys_socketpair, {kFamily, SOCK_STREAM, 0, ua(0x200)}), 0);
  a = get<int32_t>(0x200), b = get<int32_t>(0x204);
  ASSERT_EQ(send(a, 10), 10);
  (void)stat_mode(b);
  EXPECT_EQ(get<int64_t>(0x800 + 48), 10) << "size: unread bytes";
  ASSERT_EQ(sc(sys_shutdown, {u(a), SHUT_WR}), 0);
  EXPECT_EQ(stat_mode(a), 0140444) << "cannot send";
  EXPECT_EQ(stat_mode(b), 0140666) << "cannot receive more but 10 bytes wait";
  ASSERT_EQ(recv(b, 100), 10);
  EXPECT_EQ(stat_mode(b), 0140222);
  EXPECT_EQ(recv(b, 100), 0) << "end of file";

  // A refused socket leaves no descriptor behind.
  const int files = openfiles;
  EXPECT_EQ(sc(sys_socket, {kFamily, SOCK_RAW, 0}), -EPROTONOSUPPORT);
  EXPECT_EQ(openfiles, files);
}

// The socket zone holds maxsockets items (64 here, rounded up to whole
// pages): the call past them answers ENOBUFS and leaves no descriptor behind, and a socket closed
// makes room for the next one.
TEST_F(socket_call, SocketsPastTheZonesCapAreRefusedWithoutWaiting) {
  std::vector<int> fds;
  int r = 0;
  while (fds.size() < 200 && (r = sc(sys_socket, {kFamily, SOCK_DGRAM, 0})) >= 0) fds.push_back(r);
  EXPECT_EQ(r, -ENOBUFS);
  EXPECT_GE(fds.size(), static_cast<size_t>(maxsockets) - 4);
  const int files = openfiles;
  EXPECT_EQ(sc(sys_socket, {kFamily, SOCK_STREAM, 0}), -ENOBUFS);
  EXPECT_EQ(openfiles, files);
  ASSERT_FALSE(fds.empty());
  ASSERT_EQ(sc(sys_close, {u(fds.back())}), 0);
  fds.back() = sc(sys_socket, {kFamily, SOCK_DGRAM, 0});
  EXPECT_GE(fds.back(), 0);
  for (int fd : fds)
    if (fd >= 0) EXPECT_EQ(sc(sys_close, {u(fd)}), 0);
}

TEST_F(socket_call, ATracedProcessRecordsWhatItsCallsSentAndReceived) {
  ASSERT_EQ(sc(sys_socketpair, {kFamily, SOCK_STREAM, 0, ua(0x200)}), 0);
  int a = get<int32_t>(0x200), b = get<int32_t>(0x204);
  genio_records.clear();
  ASSERT_EQ(send(a, 4), 4) << "untraced: nothing recorded";
  ASSERT_EQ(recv(b, 100), 4);
  EXPECT_TRUE(genio_records.empty());

  td()->td_proc->p_traceflag |= KTRFAC_GENIO;
  put(0x4000, "hello, trace", 12);
  ASSERT_EQ(send(a, 12), 12);
  ASSERT_EQ(recv(b, 100), 12);
  ASSERT_EQ(sc(sys_shutdown, {u(a), SHUT_WR}), 0);
  ASSERT_EQ(recv(b, 100), 0);
  // While the thread writes a record of its own, its calls record nothing.
  td()->td_pflags |= TDP_INKTRACE;
  ASSERT_EQ(sc(sys_sendto, {u(b), ua(0x4000), 3, 0, 0, 0}), 3);
  td()->td_pflags &= ~TDP_INKTRACE;
  td()->td_proc->p_traceflag &= ~KTRFAC_GENIO;

  ASSERT_EQ(genio_records.size(), 3u);
  EXPECT_EQ(genio_records[0].fd, a);
  EXPECT_EQ(genio_records[0].rw, DIR_WRITE);
  EXPECT_EQ(genio_records[0].data, "hello, trace");
  EXPECT_EQ(genio_records[1].fd, b);
  EXPECT_EQ(genio_records[1].rw, DIR_READ);
  EXPECT_EQ(genio_records[1].data, "hello, trace") << "the bytes received, not the buffer's size";
  EXPECT_EQ(genio_records[2].data, "") << "end of file";
  for (const genio_record &r : genio_records) EXPECT_EQ(r.error, 0);
  ASSERT_EQ(recv(a, 100), 3);
}

TEST_F(socket_call, DescriptorsThatAreNotSocketsAreRefusedByEveryCall) {
  testobj obj;
  const int pipefd = open_obj(&obj);
  struct row {
    const char *name;
    int (*fn)(struct thread *, const uint32_t *);
  };
  const row calls[] = {{"bind", sys_bind},         {"listen", sys_listen},       {"connect", sys_connect},
                       {"accept", sys_accept},     {"getsockname", sys_getsockname}, {"getpeername", sys_getpeername},
                       {"shutdown", sys_shutdown}, {"sendto", sys_sendto},       {"recvfrom", sys_recvfrom},
                       {"sendmsg", sys_sendmsg},   {"recvmsg", sys_recvmsg},     {"setsockopt", sys_setsockopt},
                       {"getsockopt", sys_getsockopt}};
  put_addr(0x100, 1);
  put_val<uint32_t>(0x110, 16);
  put_val<struct msghdr>(0x300, {0, 0, ua(0x340), 1, 0, 0, 0});
  put_val<struct uiovec>(0x340, {ua(0x4000), 4});
  put_val<int32_t>(0x900, 1);
  for (const row &r : calls) {
    SCOPED_TRACE(r.name);
    const bool msg = r.fn == sys_sendmsg || r.fn == sys_recvmsg;
    const bool sockname = r.fn == sys_getsockname || r.fn == sys_getpeername || r.fn == sys_accept;
    auto args = [&](int fd) -> std::vector<uint32_t> {
      if (msg) return {u(fd), ua(0x300), 0};
      if (sockname) return {u(fd), ua(0x120), ua(0x110)};
      if (r.fn == sys_setsockopt || r.fn == sys_getsockopt) return {u(fd), SOL_SOCKET, SO_DEBUG, ua(0x900), ua(0x110)};
      if (r.fn == sys_sendto || r.fn == sys_recvfrom) return {u(fd), ua(0x4000), 4, 0, 0, 0};
      return {u(fd), ua(0x100), 4};
    };
    for (auto [fd, error] : {std::pair{pipefd, ENOTSOCK}, std::pair{40, EBADF}}) {
      std::vector<uint32_t> a = args(fd);
      a.resize(8);
      EXPECT_EQ(r.fn(td(), a.data()), error) << "descriptor " << fd;
    }
  }
}

TEST_F(socket_call, AddressesUpTo255BytesComeBackWhole) {
  int fd = make(SOCK_DGRAM);
  // 256 bytes are refused before anything is copied.
  EXPECT_EQ(sc(sys_bind, {u(fd), put_addr(0x100, 1, 255), 256}), -ENAMETOOLONG);
  EXPECT_EQ(bind_to(fd, 1, 255), 0);
  ASSERT_EQ(ds().last_bind.size(), 255u);

  // The whole name, or as much as the caller has room for.
  for (uint32_t room : {255u, 300u, 16u, 0u}) {
    SCOPED_TRACE(room);
    memset(mem(0x1000), 0, 0x200);
    put_val<uint32_t>(0x110, room);
    ASSERT_EQ(sc(sys_getsockname, {u(fd), ua(0x1000), ua(0x110)}), 0);
    const uint32_t want = room < 255 ? room : 255;
    EXPECT_EQ(get<uint32_t>(0x110), want);
    EXPECT_EQ(std::vector<uint8_t>(mem(0x1000), mem(0x1000) + want),
              std::vector<uint8_t>(ds().last_bind.begin(), ds().last_bind.begin() + want));
    EXPECT_EQ(mem(0x1000)[want], 0) << "nothing past the length";
  }
  // The old form: a 16-bit family where the length was.
  put_val<uint32_t>(0x110, 16);
  ASSERT_EQ(sc(sys_ogetsockname, {u(fd), ua(0x1000), ua(0x110)}), 0);
  EXPECT_EQ(get<uint16_t>(0x1000), kFamily);
  EXPECT_EQ(mem(0x1002)[0], 1) << "the data follows unchanged";
  // Not connected: no peer name.
  EXPECT_EQ(sc(sys_getpeername, {u(fd), ua(0x1000), ua(0x110)}), -ENOTCONN);
  // A bound socket keeps its name: binding it again takes nothing.
  EXPECT_EQ(bind_to(fd, 2), -EINVAL);
  EXPECT_EQ(ds().bound[2], nullptr);
}

// A name shorter than its own length and family bytes is refused by the
// domain, and the socket stays without a name.
TEST_F(socket_call, ANameShorterThanItsHeaderIsRefused) {
  for (uint32_t len : {0u, 1u}) {
    SCOPED_TRACE(len);
    int fd = make(SOCK_DGRAM);
    EXPECT_EQ(sc(sys_bind, {u(fd), put_addr(0x100, 1), len}), -EINVAL);
    put_val<uint32_t>(0x110, 16);
    ASSERT_EQ(sc(sys_getsockname, {u(fd), ua(0x1000), ua(0x110)}), 0);
    EXPECT_EQ(get<uint32_t>(0x110), 0u) << "no name";
    EXPECT_EQ(sc(sys_close, {u(fd)}), 0);
  }
}

TEST_F(socket_call, OldFormAddressesAreReadWithTheirFamily) {
  struct row {
    uint8_t b0, b1;  // the first two bytes the caller passes
    uint8_t len, family;
  };
  const row rows[] = {
      {2, 0, 16, 2},          // old form: family 2 in a 16-bit word
      {kFamily, 0, 16, kFamily},
      {16, kFamily, 16, kFamily},  // new form: the length byte is replaced by the real length
      {70, 0, 16, 0},              // a length byte of 62 or more is not a family
  };
  int i = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(i);
    int fd = make(SOCK_DGRAM);
    memset(mem(0x100), 0, 16);
    mem(0x100)[0] = r.b0, mem(0x100)[1] = r.b1, mem(0x102)[0] = static_cast<uint8_t>(i++);
    ASSERT_EQ(sc(sys_bind, {u(fd), ua(0x100), 16}), 0);
    EXPECT_EQ(ds().last_bind[0], r.len);
    EXPECT_EQ(ds().last_bind[1], r.family);
    EXPECT_EQ(sc(sys_close, {u(fd)}), 0);
  }
}

TEST_F(socket_call, AcceptTakesTheFirstCompleteConnectionOrSaysWhyNot) {
  int l = listener(3);
  // Not listening.
  int plain = make(SOCK_STREAM);
  EXPECT_EQ(sc(sys_accept, {u(plain), 0, 0}), -EINVAL);
  // Nothing queued on a non-blocking listener; the new descriptor goes again.
  int on = 1;
  ASSERT_EQ(ioctl_int(l, FIONBIO, &on), 0);
  const int files = openfiles;
  EXPECT_EQ(sc(sys_accept, {u(l), 0, 0}), -EWOULDBLOCK);
  EXPECT_EQ(openfiles, files);

  // A client bound with a long name: accept gives it back, shortened to the room.
  int c = make(SOCK_STREAM);
  ASSERT_EQ(bind_to(c, 5, 120), 0);
  ASSERT_EQ(sc(sys_connect, {u(c), put_addr(0x100, 3), 4}), 0);
  EXPECT_EQ(so_of(l)->so_qlen, 1);
  put_val<uint32_t>(0x110, 200);
  int s = sc(sys_accept, {u(l), ua(0x1000), ua(0x110)});
  ASSERT_GE(s, 0);
  EXPECT_EQ(get<uint32_t>(0x110), 120u);
  EXPECT_EQ(mem(0x1000)[2], 5);
  EXPECT_EQ(so_of(l)->so_qlen, 0);
  EXPECT_NE(so_of(s)->so_state & SS_NBIO, 0) << "the listener's non-blocking mode";
  EXPECT_EQ(so_of(s)->so_head, nullptr);
  EXPECT_EQ(so_of(s)->so_qstate & SQ_COMP, 0u);
  EXPECT_EQ(fdp()->fd_ofiles[s]->f_fops, &socketops);

  // Old form through oaccept.
  int c2 = make(SOCK_STREAM);
  ASSERT_EQ(bind_to(c2, 6, 16), 0);
  ASSERT_EQ(sc(sys_connect, {u(c2), put_addr(0x100, 3), 4}), 0);
  put_val<uint32_t>(0x110, 16);
  ASSERT_GE(sc(sys_oaccept, {u(l), ua(0x1000), ua(0x110)}), 0);
  EXPECT_EQ(get<uint16_t>(0x1000), kFamily);
  EXPECT_EQ(get<uint32_t>(0x110), 16u);

  // A connection without a name gives length 0.
  int c3 = make(SOCK_STREAM);
  ASSERT_EQ(sc(sys_connect, {u(c3), put_addr(0x100, 3), 4}), 0);
  put_val<uint32_t>(0x110, 16);
  ASSERT_GE(sc(sys_accept, {u(l), ua(0x1000), ua(0x110)}), 0);
  EXPECT_EQ(get<uint32_t>(0x110), 0u);

  // A listener that can receive no more is told so once, without waiting.
  on = 0;
  ASSERT_EQ(ioctl_int(l, FIONBIO, &on), 0);
  socantrcvmore(so_of(l));
  EXPECT_EQ(sc(sys_accept, {u(l), 0, 0}), -ECONNABORTED);
  EXPECT_EQ(so_of(l)->so_error, 0);
  EXPECT_EQ(openfiles, files + 6);
}

TEST_F(socket_call, ANonBlockingConnectIsInProgressThenAlready) {
  ds().hold_connect = true;
  int fd = make(SOCK_STREAM);
  int on = 1;
  ASSERT_EQ(ioctl_int(fd, FIONBIO, &on), 0);
  EXPECT_EQ(sc(sys_connect, {u(fd), put_addr(0x100, 2), 4}), -EINPROGRESS);
  EXPECT_NE(so_of(fd)->so_state & SS_ISCONNECTING, 0);
  EXPECT_EQ(sc(sys_connect, {u(fd), put_addr(0x100, 2), 4}), -EALREADY);
  EXPECT_EQ(kmem::blocks(M_SONAME), start_.names) << "both addresses freed";

  // A refused connect clears the connecting state.
  ds().hold_connect = false;
  int fd2 = make(SOCK_STREAM);
  EXPECT_EQ(sc(sys_connect, {u(fd2), put_addr(0x100, 7), 4}), -ECONNREFUSED);
  EXPECT_EQ(so_of(fd2)->so_state & SS_ISCONNECTING, 0);
}

TEST_F(socket_call, MessagesCarryNamesControlAndOldAccessRights) {
  int rx = make(SOCK_DGRAM), tx = make(SOCK_DGRAM);
  ASSERT_EQ(bind_to(rx, 1), 0);
  ASSERT_EQ(bind_to(tx, 2, 8), 0);
  for (uint32_t i = 0; i < 64; i++) mem(0x4000)[i] = static_cast<uint8_t>(i);
  // 20 bytes of control: a header and 8 data bytes.
  put_addr(0x200, 1);
  put_val<struct cmsghdr>(0x600, {20, SOL_SOCKET, 0x7});
  put(0x60c, "ABCDEFGH", 8);
  put_val<struct uiovec>(0x340, {ua(0x4000), 30});
  put_val<struct msghdr>(0x300, {ua(0x200), 4, ua(0x340), 1, ua(0x600), 20, 0});
  ASSERT_EQ(sc(sys_sendmsg, {u(tx), ua(0x300), 0}), 30);

  // Received with room for 16 control bytes: truncated and flagged.
  put_val<struct uiovec>(0x440, {ua(0x8000), 100});
  put_val<struct msghdr>(0x400, {ua(0x1000), 64, ua(0x440), 1, ua(0x700), 16, 0});
  ASSERT_EQ(sc(sys_recvmsg, {u(rx), ua(0x400), 0}), 30);
  auto m = get<struct msghdr>(0x400);
  EXPECT_EQ(m.msg_namelen, 8u) << "the sender's name";
  EXPECT_EQ(mem(0x1000)[2], 2);
  EXPECT_EQ(m.msg_controllen, 16u);
  EXPECT_NE(m.msg_flags & MSG_CTRUNC, 0);
  EXPECT_EQ(m.msg_iov, ua(0x440)) << "the caller's vector pointer is kept";
  EXPECT_EQ(get<uint32_t>(0x700), 20u);
  EXPECT_EQ(memcmp(mem(0x8000), mem(0x4000), 30), 0);

  // Old access rights go out as one rights message and come back without
  // its header.
  put(0x600, "\x01\x02\x03\x04", 4);
  put_val<struct omsghdr>(0x300, {ua(0x200), 4, ua(0x340), 1, ua(0x600), 4});
  ASSERT_EQ(sc(sys_osendmsg, {u(tx), ua(0x300), 0}), 30);
  struct mbuf *rec = so_of(rx)->so_rcv.sb_mb;
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(rec->m_next, nullptr);
  const auto *cm = mtod(rec->m_next, const struct cmsghdr *);
  EXPECT_EQ(cm->cmsg_len, 16u);
  EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
  EXPECT_EQ(cm->cmsg_type, SCM_RIGHTS);
  put_val<struct omsghdr>(0x400, {ua(0x1000), 16, ua(0x440), 1, ua(0x700), 64});
  memset(mem(0x700), 0, 16);
  ASSERT_EQ(sc(sys_orecvmsg, {u(rx), ua(0x400), 0}), 30);
  auto om = get<struct omsghdr>(0x400);
  EXPECT_EQ(om.msg_accrightslen, 4);
  EXPECT_EQ(memcmp(mem(0x700), "\x01\x02\x03\x04", 4), 0);
  EXPECT_EQ(om.msg_namelen, 8);
  EXPECT_EQ(get<uint16_t>(0x1000), kFamily) << "old-form name";

  // Control of another kind is not passed to an old receiver.
  put_val<struct cmsghdr>(0x600, {16, SOL_SOCKET, 0x7});
  put_val<struct msghdr>(0x300, {ua(0x200), 4, ua(0x340), 1, ua(0x600), 16, 0});
  ASSERT_EQ(sc(sys_sendmsg, {u(tx), ua(0x300), 0}), 30);
  put_val<struct omsghdr>(0x400, {0, 0, ua(0x440), 1, ua(0x700), 64});
  ASSERT_EQ(sc(sys_orecvmsg, {u(rx), ua(0x400), 0}), 30);
  EXPECT_EQ(get<struct omsghdr>(0x400).msg_accrightslen, 64) << "left as it was: nothing passed";
}

TEST_F(socket_call, ShortControlAndBadDescriptorsLeakNothing) {
  int tx = make(SOCK_DGRAM);
  put_val<struct uiovec>(0x340, {ua(0x4000), 10});
  put_addr(0x200, 1);
  put_val<struct msghdr>(0x300, {ua(0x200), 4, ua(0x340), 1, ua(0x600), 8, 0});
  EXPECT_EQ(sc(sys_sendmsg, {u(tx), ua(0x300), 0}), -EINVAL);
  put_val<struct msghdr>(0x300, {ua(0x200), 4, ua(0x340), 1, ua(0x600), 12, 0});
  EXPECT_EQ(sc(sys_sendmsg, {33, ua(0x300), 0}), -EBADF);
  // Too many vectors.
  put_val<struct msghdr>(0x300, {0, 0, ua(0x340), 1025, 0, 0, 0});
  EXPECT_EQ(sc(sys_sendmsg, {u(tx), ua(0x300), 0}), -EMSGSIZE);
  // Vector lengths that overflow.
  put_val<struct uiovec>(0x340, {ua(0x4000), 0x7fffffff});
  put_val<struct uiovec>(0x348, {ua(0x4000), 0x7fffffff});
  put_val<struct msghdr>(0x300, {0, 0, ua(0x340), 2, 0, 0, 0});
  EXPECT_EQ(sc(sys_sendmsg, {u(tx), ua(0x300), 0}), -EINVAL);
  // Control longer than a cluster.
  put_val<struct msghdr>(0x300, {ua(0x200), 4, ua(0x340), 1, ua(0x600), 2049, 0});
  EXPECT_EQ(sc(sys_sendmsg, {u(tx), ua(0x300), 0}), -EINVAL);
}

TEST_F(socket_call, SendingOnAClosedSideRaisesSigpipeUnlessAsked) {
  struct row {
    const char *how;
    bool nosigpipe;
    int flags;
    bool write_call;
    bool signal;
  };
  const row rows[] = {
      {"write", false, 0, true, true},
      {"sendto", false, 0, false, true},
      // The generic write path raises it for every kind of file.
      {"write with SO_NOSIGPIPE", true, 0, true, true},
      {"sendto with SO_NOSIGPIPE", true, 0, false, false},
      {"sendto with MSG_NOSIGNAL", false, MSG_NOSIGNAL, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.how);
    int a, b;
    ASSERT_EQ(sc(sys_socketpair, {kFamily, SOCK_STREAM, 0, ua(0x200)}), 0);
    a = get<int32_t>(0x200), b = get<int32_t>(0x204);
    if (r.nosigpipe) set_int_opt(a, SO_NOSIGPIPE, 1);
    ASSERT_EQ(sc(sys_shutdown, {u(a), SHUT_WR}), 0);
    (void)sigpipe_pending(td());
    int got = r.write_call ? sc(sys_write, {u(a), ua(0x4000), 10}) : send(a, 10, r.flags);
    EXPECT_EQ(got, -EPIPE);
    EXPECT_EQ(sigpipe_pending(td()), r.signal);
    EXPECT_EQ(sc(sys_close, {u(a)}), 0);
    EXPECT_EQ(sc(sys_close, {u(b)}), 0);
  }
}

TEST_F(socket_call, IoctlsSetModesOwnersAndRefuseRouteCommands) {
  int fd = make(SOCK_STREAM);
  struct socket *so = so_of(fd);
  int v = 1;
  ASSERT_EQ(ioctl_int(fd, FIOASYNC, &v), 0);
  EXPECT_NE(so->so_state & SS_ASYNC, 0);
  EXPECT_NE(so->so_rcv.sb_flags & SB_ASYNC, 0);
  EXPECT_NE(so->so_snd.sb_flags & SB_ASYNC, 0);
  v = 0;
  ASSERT_EQ(ioctl_int(fd, FIOASYNC, &v), 0);
  EXPECT_EQ(so->so_state & SS_ASYNC, 0);
  EXPECT_EQ(so->so_snd.sb_flags & SB_ASYNC, 0);

  v = 5;
  ASSERT_EQ(ioctl_int(fd, SIOCSPGRP, &v), 0);
  EXPECT_EQ(owner_set, -5);
  v = 0;
  ASSERT_EQ(ioctl_int(fd, SIOCGPGRP, &v), 0);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(ioctl_int(fd, FIOGETOWN, &v), 0);
  EXPECT_EQ(v, -5);
  v = 77;
  ASSERT_EQ(ioctl_int(fd, FIOSETOWN, &v), 0);
  EXPECT_EQ(owner_set, 77);
  v = INT32_MIN;  // no group's id negates to it: handed over as it is, for fsetown to refuse
  ASSERT_EQ(ioctl_int(fd, SIOCSPGRP, &v), 0);
  EXPECT_EQ(owner_set, INT32_MIN);

  v = -1;
  ASSERT_EQ(ioctl_int(fd, SIOCATMARK, &v), 0);
  EXPECT_EQ(v, 0);
  so->so_rcv.sb_state |= SS_RCVATMARK;
  ASSERT_EQ(ioctl_int(fd, SIOCATMARK, &v), 0);
  EXPECT_EQ(v, 1);
  so->so_rcv.sb_state &= ~SS_RCVATMARK;

  v = 0;
  EXPECT_EQ(ioctl_int(fd, _IOW('r', 10, int), &v), -EINVAL);
  EXPECT_EQ(ioctl_int(fd, _IOW('i', 12, int), &v), -ENXIO) << "no interfaces";
  EXPECT_EQ(ioctl_int(fd, _IOW('x', 1, int), &v), -EOPNOTSUPP) << "the protocol's answer";
}

TEST_F(socket_call, TransfersThatStopPartWayReturnTheirCount) {
  ds().reserve = 1000;
  int a, b;
  ASSERT_EQ(sc(sys_socketpair, {kFamily, SOCK_STREAM, 0, ua(0x200)}), 0);
  a = get<int32_t>(0x200), b = get<int32_t>(0x204);
  int on = 1;
  ASSERT_EQ(ioctl_int(a, FIONBIO, &on), 0);
  const int sent = send(a, 3000);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 3000);
  EXPECT_EQ(send(a, 3000), -EWOULDBLOCK) << "nothing moved: the error stands";
  int n = -1;
  ASSERT_EQ(ioctl_int(b, FIONREAD, &n), 0);
  EXPECT_EQ(n, sent);
  ASSERT_EQ(ioctl_int(b, FIONBIO, &on), 0);
  EXPECT_EQ(recv(b, 5000), sent);
  EXPECT_EQ(recv(b, 5000), -EWOULDBLOCK);
  // orecv and osend move the same bytes.
  EXPECT_EQ(sc(sys_osend, {u(a), ua(0x4000), 7, 0}), 7);
  EXPECT_EQ(sc(sys_orecv, {u(b), ua(0x8000), 100, 0}), 7);
}

TEST_F(socket_call, SocketpairConnectsDatagramsBothWays) {
  ASSERT_EQ(sc(sys_socketpair, {kFamily, SOCK_DGRAM, 0, ua(0x200)}), 0);
  int a = get<int32_t>(0x200), b = get<int32_t>(0x204);
  EXPECT_EQ(send(a, 5), 5);
  EXPECT_EQ(send(b, 6), 6);
  EXPECT_EQ(recv(b, 100), 5);
  EXPECT_EQ(recv(a, 100), 6);
  // An unwritable result array: the call fails, both descriptors stay open.
  const int files = openfiles;
  EXPECT_EQ(sc(sys_socketpair, {kFamily, SOCK_DGRAM, 0, kUser + kUserSize}), -EFAULT);
  EXPECT_EQ(openfiles, files + 2);
  // A failure before that leaves nothing.
  EXPECT_EQ(sc(sys_socketpair, {kFamily, SOCK_RAW, 0, ua(0x200)}), -EPROTONOSUPPORT);
  EXPECT_EQ(openfiles, files + 2);
}

}  // namespace
