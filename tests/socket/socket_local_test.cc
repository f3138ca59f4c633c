// Local-domain sockets through the socket calls: socket pairs, binding and
// connecting by path through a test file system, the connection errors,
// flow control between a stream pair's buffers, credentials and the
// connect-wait option, pseudo inode numbers, and the control-block lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "socket_local_support.h"
#include "sys/errno.h"
#include "sys/filio.h"
#include "sys/socket_user.h"
#include "sys/domain.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"

extern "C" {
int sys_fstat(struct thread *, const uint32_t *);
int kernel_sysctlbyname(struct thread *td, const char *name, void *old, size_t *oldlenp, const void *new_, size_t newlen,
                        size_t *retval, int flags);
}

namespace {

using unptest::LocalSock;

// Fields of the i386 stat record.
constexpr uint32_t kDev = 0, kIno = 4, kMode = 8, kBlksize = 64;

// The helpers share fixed places in user memory: data is written from 0x4000 and read into 0x8000,
// a name's length lies at 0x110 and the name at 0x120, with its path two bytes further on. A case
// therefore has to look at a result before it makes the next call that uses the same place.
class socket_local : public LocalSock {
 protected:
  // A connected stream: client, and the server side accepted from a
  // listener on path (closed again).
  void connected(const std::string &path, int *client, int *server) {
    // No second thread is needed: connect succeeds as soon as the connection is queued on the
    // listener, and accept then finds it waiting. Closing the listener afterwards does not touch
    // the accepted pair.
    int l = listen_on(path);
    *client = local(SOCK_STREAM);
    ASSERT_EQ(connect_path(*client, path), 0);
    *server = sc(sys_accept, {u(l), 0, 0});
    ASSERT_GE(*server, 0);
    ASSERT_EQ(sc(sys_close, {u(l)}), 0);
  }
  // The name getsockname or getpeername reports: its length and path.
  std::pair<uint32_t, std::string> name_of(int fd, bool peer) {
    // The length is room on the way in and the result on the way out, so it is set again for each
    // request. An unbound socket reports 16 and an empty path.
    put_val<uint32_t>(0x110, 255);
    memset(mem(0x120), 0, 256);
    int r = sc(peer ? sys_getpeername : sys_getsockname, {u(fd), ua(0x120), ua(0x110)});
    EXPECT_EQ(r, 0);
    return {get<uint32_t>(0x110), std::string(reinterpret_cast<const char *>(mem(0x122)))};
  }
  std::vector<uint8_t> sysctl(const char *name, size_t *size_only = nullptr) {
    // The first request passes no buffer and learns how much to allocate, which may be more than
    // is needed. The second one fills the buffer and reports the bytes really written, and the
    // vector is cut to that length.
    size_t len = 0, got = 0;
    EXPECT_EQ(kernel_sysctlbyname(td(), name, nullptr, nullptr, nullptr, 0, &len, 0), 0);
    if (size_only != nullptr) *size_only = len;
    std::vector<uint8_t> out(len);
    EXPECT_EQ(kernel_sysctlbyname(td(), name, out.data(), &len, nullptr, 0, &got, 0), 0);
    out.resize(got);
    return out;
  }
  int write_bytes(int fd, uint32_t n) { return sc(sys_write, {u(fd), ua(0x4000), n}); }
  int read_bytes(int fd, uint32_t n) { return sc(sys_read, {u(fd), ua(0x8000), n}); }
  int nbio(int fd, int on) {
    put_val<int32_t>(0xe00, on);
    return sc(sys_ioctl, {u(fd), FIONBIO, ua(0xe00)});
  }
};

// A failing call gives its error number negated, hence the negative results in the table. Stream
// and datagram sockets take their buffer marks from separate defaults, so the sizes also show that
// the right protocol entry was chosen.
TEST_F(socket_local, SocketTypesOfTheDomain) {
  struct row {
    int type;
    int result;  // 0: a socket
  } rows[] = {{SOCK_STREAM, 0}, {SOCK_DGRAM, 0}, {SOCK_RAW, -EPROTONOSUPPORT}, {SOCK_SEQPACKET, -EPROTONOSUPPORT}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.type);
    int fd = sc(sys_socket, {AF_LOCAL, u(r.type), 0});
    if (r.result != 0) {
      EXPECT_EQ(fd, r.result);
      continue;
    }
    ASSERT_GE(fd, 0);
    struct socket *so = so_of(fd);
    EXPECT_EQ(so->so_proto->pr_domain->dom_family, AF_LOCAL);
    const u_long want = r.type == SOCK_STREAM ? unpst_sendspace : unpdg_sendspace;
    EXPECT_EQ(so->so_snd.sb_hiwat, want);
    EXPECT_EQ(so->so_rcv.sb_hiwat, r.type == SOCK_STREAM ? unpst_recvspace : unpdg_recvspace);
    EXPECT_EQ(sc(sys_close, {u(fd)}), 0);
  }
}

// The block size is the socket's send mark plus what its peer has not read yet. The 100 unread
// bytes lower the writer's mark to 8092 and are added back, so the figure stays at 8192 while data
// is under way.
TEST_F(socket_local, StatGivesModeBlockSizeAndInodesThatSkipZero) {
  int fds[2];
  pair(SOCK_STREAM, fds);
  ASSERT_EQ(write_bytes(fds[0], 100), 100);
  ASSERT_EQ(sc(sys_fstat, {u(fds[1]), ua(0x2000)}), 0);
  EXPECT_EQ(get<uint16_t>(0x2000 + kMode), 0140666u);
  EXPECT_EQ(get<uint32_t>(0x2000 + kDev), 0xffffffffu) << "no device";
  EXPECT_EQ(get<uint32_t>(0x2000 + kBlksize), 8192u) << "the send mark, nothing unread at the peer";
  ASSERT_EQ(sc(sys_fstat, {u(fds[0]), ua(0x2000)}), 0);
  EXPECT_EQ(get<uint32_t>(0x2000 + kBlksize), 8092u + 100u) << "the shrunken mark plus the peer's unread bytes";

  // Numbers are handed out on first use, never 0, and stay.
  unp_ino = 0xfffffffeu;
  int a = local(SOCK_DGRAM), b = local(SOCK_DGRAM);
  uint32_t inos[3];
  for (int i = 0; i < 3; i++) {
    // The order is a, b, a. The first call takes the counter from 0xfffffffe to 0xffffffff, the
    // second would reach 0 and goes on to 1, and the third finds the number that a already has and
    // leaves the counter alone.
    ASSERT_EQ(sc(sys_fstat, {u(i == 1 ? b : a), ua(0x2000)}), 0);
    inos[i] = get<uint32_t>(0x2000 + kIno);
  }
  EXPECT_EQ(inos[0], 0xffffffffu);
  EXPECT_EQ(inos[1], 1u) << "0 is skipped when the counter wraps";
  EXPECT_EQ(inos[2], inos[0]);
}

TEST_F(socket_local, StreamPairCarriesDataBothWaysAndEndsWithEndOfFile) {
  int fds[2];
  pair(SOCK_STREAM, fds);
  for (int from : {0, 1}) {
    SCOPED_TRACE(from);
    // Twelve bytes are copied in either direction, the whole of the first text and the front of
    // the second, so that one length serves both.
    memcpy(mem(0x4000), from == 0 ? "hello, there" : "general kenobi", 12);
    ASSERT_EQ(write_bytes(fds[from], 12), 12);
    ASSERT_EQ(read_bytes(fds[1 - from], 100), 12);
    EXPECT_EQ(memcmp(mem(0x8000), mem(0x4000), 12), 0);
  }
  EXPECT_EQ(name_of(fds[0], true).first, 16u) << "an unbound peer is the empty name";
  // Shutting one side for writing shows up at the other as a read of 0 bytes, with no data lost
  // since both directions were drained before.
  ASSERT_EQ(sc(sys_shutdown, {u(fds[0]), SHUT_WR}), 0);
  EXPECT_EQ(read_bytes(fds[1], 100), 0) << "end of file after the peer's shutdown";
  ASSERT_EQ(sc(sys_close, {u(fds[1])}), 0);
  EXPECT_EQ(write_bytes(fds[0], 1), -EPIPE);
}

// What the reader has not taken is subtracted from the sender's own mark, so the sender stops when
// the peer's buffer is full. The mark goes from 8192 to 0, to 3000 after the first read, and back
// to 8192 once the remaining 5192 bytes are read.
TEST_F(socket_local, UnreadBytesLowerTheSendersMarkAndReadingRestoresIt) {
  int fds[2];
  pair(SOCK_STREAM, fds);
  struct socket *tx = so_of(fds[0]);
  // The sender must not block: the reader is this same thread, and a write into the full buffer
  // would wait for ever.
  ASSERT_EQ(nbio(fds[0], 1), 0);
  // Noted before the first write, because the limit on mbuf storage shrinks along with the byte
  // mark and has to return to exactly this value.
  const u_int mbmax0 = tx->so_snd.sb_mbmax;
  ASSERT_EQ(write_bytes(fds[0], 8192), 8192);
  EXPECT_EQ(tx->so_snd.sb_hiwat, 0u);
  EXPECT_LT(tx->so_snd.sb_mbmax, mbmax0);
  EXPECT_LE(tx->so_snd.sb_lowat, 0) << "the low-water mark follows the shrunken buffer";
  EXPECT_EQ(write_bytes(fds[0], 1), -EWOULDBLOCK) << "no room until the reader drains";

  ASSERT_EQ(read_bytes(fds[1], 3000), 3000);
  EXPECT_EQ(tx->so_snd.sb_hiwat, 3000u);
  ASSERT_EQ(read_bytes(fds[1], 8192), 8192 - 3000);
  EXPECT_EQ(tx->so_snd.sb_hiwat, 8192u);
  EXPECT_EQ(tx->so_snd.sb_mbmax, mbmax0);
  EXPECT_EQ(write_bytes(fds[0], 10), 10);
}

TEST_F(socket_local, BindAndConnectByPath) {
  int l = listen_on("srv");
  // Node 1 is the root directory made in SetUp, and its children map names to node numbers.
  // Binding must have created a socket node there, with its mode cut by the process's creation
  // mask.
  EXPECT_EQ(fs->nodes[fs->nodes[1].children.at("srv")].type, VSOCK);
  EXPECT_EQ(fs->nodes[fs->nodes[1].children.at("srv")].mode, 0777 & ~fdp()->fd_umask);

  int client = local(SOCK_STREAM);
  ASSERT_EQ(connect_path(client, "srv"), 0);
  // The client counts as connected before anybody accepts; until then the server side sits in the
  // listener's queue.
  EXPECT_EQ(so_of(l)->so_qlen, 1);
  put_val<uint32_t>(0x110, 255);
  int server = sc(sys_accept, {u(l), ua(0x120), ua(0x110)});
  ASSERT_GE(server, 0);
  EXPECT_EQ(get<uint32_t>(0x110), 16u) << "accept names the unbound client";
  EXPECT_EQ(name_of(client, true).second, "srv") << "the client's peer is the listener's name";
  EXPECT_EQ(name_of(server, false).second, "srv") << "the new socket takes the listener's name";
  EXPECT_EQ(name_of(server, true).first, 16u) << "the unbound client";
  EXPECT_EQ(so_of(client)->so_state & SS_ISCONNECTED, SS_ISCONNECTED);

  memcpy(mem(0x4000), "ping", 4);
  ASSERT_EQ(write_bytes(client, 4), 4);
  ASSERT_EQ(read_bytes(server, 10), 4);
  // The client has a peer already, so a second connect is refused even though the path is the one
  // it is connected to.
  EXPECT_EQ(connect_path(client, "srv"), -EISCONN);
}

TEST_F(socket_local, ConnectionRefusals) {
  int l = listen_on("stream");
  int d = local(SOCK_DGRAM);
  ASSERT_EQ(bind_path(d, "dgram"), 0);
  int bound = local(SOCK_STREAM);
  ASSERT_EQ(bind_path(bound, "quiet"), 0);  // bound, not listening
  int gone = local(SOCK_STREAM);
  // Closing a bound socket does not remove its node. The lookup of "gone" therefore succeeds and
  // the connect fails for want of a socket behind the node, with ECONNREFUSED, where an unknown
  // name gives ENOENT.
  ASSERT_EQ(bind_path(gone, "gone"), 0);
  ASSERT_EQ(sc(sys_close, {u(gone)}), 0);  // its node stays behind
  testfs_mknode(fs, 1, "file", VREG);
  (void)l;

  struct row {
    const char *what;
    int type;
    std::string path;
    int error;
  } rows[] = {
      {"datagram to a stream socket", SOCK_DGRAM, "stream", EPROTOTYPE},
      {"stream to a datagram socket", SOCK_STREAM, "dgram", EPROTOTYPE},
      {"a socket that went", SOCK_STREAM, "gone", ECONNREFUSED},
      {"a socket that went, datagram", SOCK_DGRAM, "gone", ECONNREFUSED},
      {"a stream socket not listening", SOCK_STREAM, "quiet", ECONNREFUSED},
      {"no such name", SOCK_STREAM, "none", ENOENT},
      {"not a socket", SOCK_STREAM, "file", ENOTSOCK},
      {"an empty path", SOCK_STREAM, "", EINVAL},
  };
  // Every row starts with a fresh socket of its own type, so no refusal can be the result of an
  // earlier one. After the failure neither state bit may be left, or the socket would look
  // connected or still on its way.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    int fd = local(r.type);
    EXPECT_EQ(connect_path(fd, r.path), -r.error);
    EXPECT_EQ(so_of(fd)->so_state & (SS_ISCONNECTED | SS_ISCONNECTING), 0);
    EXPECT_EQ(sc(sys_close, {u(fd)}), 0);
  }
}

TEST_F(socket_local, BindingRules) {
  int a = local(SOCK_STREAM), b = local(SOCK_DGRAM);
  // This has to come before the bind, since it is the missing name that makes listening fail.
  EXPECT_EQ(sc(sys_listen, {u(a), 5}), -EINVAL) << "listening needs a name";
  ASSERT_EQ(bind_path(a, "taken"), 0);
  EXPECT_EQ(bind_path(a, "other"), -EINVAL) << "bound already";
  EXPECT_EQ(bind_path(b, "taken"), -EADDRINUSE);
  ASSERT_NE(sotounpcb(so_of(b)), nullptr);
  // A failed bind must leave no trace in the control block: a vnode kept here would make the
  // socket count as bound, and the bind to "free" below would be refused like the second one of a.
  EXPECT_EQ(sotounpcb(so_of(b))->up_vnode, nullptr) << "left unbound";
  EXPECT_EQ(name_of(b, false).first, 16u);
  EXPECT_EQ(bind_path(b, ""), -EINVAL);
  EXPECT_EQ(bind_path(b, "free"), 0) << "and free to bind elsewhere";

  // The caller's creation mask applies to the node.
  fdp()->fd_umask = 022;
  int c = local(SOCK_STREAM);
  ASSERT_EQ(bind_path(c, "masked"), 0);
  // The mask 022 takes write access from group and others: 0777 & ~022 = 0755.
  EXPECT_EQ(fs->nodes[fs->nodes[1].children.at("masked")].mode, 0755);
  fdp()->fd_umask = 0;
  // A connect needs write access to the node.
  int l = listen_on("locked");
  // Mode 0555 leaves the node readable but takes write permission from owner, group and others.
  // The path is still found, so the refusal comes from the access check and not from the lookup.
  fs->nodes[fs->nodes[1].children.at("locked")].mode = 0555;
  fs->nodes[fs->nodes[1].children.at("locked")].uid = 0;
  int d = local(SOCK_STREAM);
  EXPECT_EQ(connect_path(d, "locked"), -EACCES);
  (void)l;
}

// A bound address may be as long as getsockaddr admits (255 bytes); every
// name request hands out a block that holds all of it.
TEST_F(socket_local, LongBoundNamesAreReportedWhole) {
  const std::string longpath(200, 'p');
  int l = listen_on(longpath);
  int client = local(SOCK_STREAM);
  ASSERT_EQ(connect_path(client, longpath), 0);
  int server = sc(sys_accept, {u(l), 0, 0});
  ASSERT_GE(server, 0);
  // The same address is asked for in three ways: as the listener's own name, as the client's peer
  // and as the name the accepted socket took over. Each answer must have 2 + 200 = 202 bytes, with
  // the path uncut.
  for (auto [fd, peer] : {std::pair{l, false}, std::pair{client, true}, std::pair{server, false}}) {
    auto [len, path] = name_of(fd, peer);
    EXPECT_EQ(len, 202u);
    EXPECT_EQ(path, longpath);
  }
}

TEST_F(socket_local, DatagramsCarryTheSendersNameAndRefuseMisuse) {
  int rx = local(SOCK_DGRAM), tx = local(SOCK_DGRAM);
  ASSERT_EQ(bind_path(rx, "rx"), 0);
  ASSERT_EQ(bind_path(tx, "tx"), 0);
  memcpy(mem(0x4000), "datagram", 8);
  // This address is kept at 0x200 because bind_path and connect_path write theirs at 0x100. It can
  // therefore be used again after the connect below.
  uint8_t len = put_path(0x200, "rx");
  ASSERT_EQ(sc(sys_sendto, {u(tx), ua(0x4000), 8, 0, ua(0x200), len}), 8);
  EXPECT_EQ(so_of(tx)->so_state & SS_ISCONNECTED, 0) << "connected for the one send only";
  put_val<uint32_t>(0x110, 255);
  ASSERT_EQ(sc(sys_recvfrom, {u(rx), ua(0x8000), 100, 0, ua(0x120), ua(0x110)}), 8);
  // Two bytes of header and the two of "tx".
  EXPECT_EQ(get<uint32_t>(0x110), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(mem(0x122)), 2), "tx");

  // The socket layer asks for an address before the protocol would find
  // the socket unconnected.
  EXPECT_EQ(sc(sys_sendto, {u(tx), ua(0x4000), 8, 0, 0, 0}), -EDESTADDRREQ);
  ASSERT_EQ(connect_path(tx, "rx"), 0);
  // A connected datagram socket refuses an explicit address, even that of its own peer; the same
  // send without one goes through.
  EXPECT_EQ(sc(sys_sendto, {u(tx), ua(0x4000), 8, 0, ua(0x200), len}), -EISCONN);
  EXPECT_EQ(sc(sys_sendto, {u(tx), ua(0x4000), 8, 0, 0, 0}), 8);

  // A full receiver refuses; the receiver going resets those connected.
  int sent = 1;
  while (sc(sys_sendto, {u(tx), ua(0x4000), 1000, 0, 0, 0}) == 1000) sent++;
  // The loop ended at the first send that did not return 1000. Nothing has been read since, so the
  // same send fails again and its error can be checked. A datagram to a full receiver is refused
  // at once and does not wait for room.
  EXPECT_EQ(sc(sys_sendto, {u(tx), ua(0x4000), 1000, 0, 0, 0}), -ENOBUFS);
  EXPECT_GT(sent, 2);
  ASSERT_EQ(sc(sys_close, {u(rx)}), 0);
  EXPECT_EQ(so_of(tx)->so_error, ECONNRESET);
  EXPECT_EQ(so_of(tx)->so_state & SS_ISCONNECTED, 0);
}

// A receive that cannot copy a datagram out (its buffer, or one of its
// buffers, unwritable) fails with EFAULT. Once the sender's name has been
// taken the datagram is gone whole; the next one comes with its name and
// data, and the buffer holds nothing more. A peek takes nothing.
TEST_F(socket_local, DatagramsThatCannotBeCopiedOutAreDroppedWhole) {
  // The first address after the user arena, where a copy out must fail.
  const uint32_t unwritable = scall::kUser + scall::kUserSize;
  struct row {
    const char *what;
    uint32_t flags;
    bool first_iov_good;  // 3 bytes into the arena before the bad buffer
    bool dropped;
  } rows[] = {
      {"one bad buffer", 0, false, true},
      {"a good buffer, then a bad one", 0, true, true},
      {"a peek into a bad buffer", MSG_PEEK, false, false},
  };
  int rx = local(SOCK_DGRAM), tx = local(SOCK_DGRAM);
  ASSERT_EQ(bind_path(rx, "rx"), 0);
  ASSERT_EQ(bind_path(tx, "tx"), 0);
  // An empty queue has to answer with EWOULDBLOCK at the end of each round; a blocking receive
  // would hang the test there.
  ASSERT_EQ(nbio(rx, 1), 0);
  const uint8_t to = put_path(0x200, "rx");
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    memcpy(mem(0x4000), "first", 5);
    ASSERT_EQ(sc(sys_sendto, {u(tx), ua(0x4000), 5, 0, ua(0x200), to}), 5);
    memcpy(mem(0x4000), "second", 6);
    ASSERT_EQ(sc(sys_sendto, {u(tx), ua(0x4000), 6, 0, ua(0x200), to}), 6);

    int n = 0;
    // The entries are 8 bytes apart and n counts those written. With a good buffer first, the bad
    // one lands at 0x448 and n ends as 2; without it the bad one is at 0x440 and n is 1.
    if (r.first_iov_good) put_val<struct uiovec>(0x440 + 8 * n++, {ua(0x8000), 3});
    put_val<struct uiovec>(0x440 + 8 * n++, {unwritable, 100});
    put_val<struct msghdr>(0x400, {ua(0x120), 255, ua(0x440), n, 0, 0, 0});
    EXPECT_EQ(sc(sys_recvmsg, {u(rx), ua(0x400), r.flags}), -EFAULT);

    // A dropped datagram makes "second" the next one, while after the peek "first" is still in
    // front.
    const std::string next = r.dropped ? "second" : "first";
    // In the row with a good first buffer three bytes of "first" were already copied to this
    // place. Clearing it, and the name, makes sure that the comparison sees what the next receive
    // writes.
    memset(mem(0x8000), 0, 16);
    memset(mem(0x120), 0, 16);
    put_val<struct uiovec>(0x440, {ua(0x8000), 100});
    // The header is built anew because recvmsg writes its results into it, and the failed call had
    // other buffers.
    put_val<struct msghdr>(0x400, {ua(0x120), 255, ua(0x440), 1, 0, 0, 0});
    ASSERT_EQ(sc(sys_recvmsg, {u(rx), ua(0x400), 0}), static_cast<int>(next.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mem(0x8000)), next.size()), next);
    EXPECT_EQ(received().msg_namelen, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mem(0x122)), 2), "tx");
    // After the peek both datagrams were still queued, so the 6 bytes of "second" have to be taken
    // here before the queue can be empty.
    if (!r.dropped) ASSERT_EQ(sc(sys_recvmsg, {u(rx), ua(0x400), 0}), 6);
    EXPECT_EQ(sc(sys_recvmsg, {u(rx), ua(0x400), 0}), -EWOULDBLOCK);
    // The chain and the byte count must both be empty. A piece of the dropped datagram left behind
    // could hide from one of the two checks.
    EXPECT_EQ(so_of(rx)->so_rcv.sb_mb, nullptr);
    EXPECT_EQ(so_of(rx)->so_rcv.sb_cc, 0u);
  }
}

TEST_F(socket_local, PeerCredentialsAndTheCredentialOption) {
  int client, server;
  connected("creds", &client, &server);
  put_val<uint32_t>(0x110, 80);
  ASSERT_EQ(sc(sys_getsockopt, {u(client), 0, LOCAL_PEERCRED, ua(0x900), ua(0x110)}), 0);
  auto xu = get<struct xucred>(0x900);
  EXPECT_EQ(xu.cr_uid, scall::sock_cred()->cr_uid) << "the listener's credentials, cached at listen";
  EXPECT_EQ(xu.cr_ngroups, 1);
  EXPECT_EQ(xu.cr_groups[0], 20u);
  ASSERT_EQ(sc(sys_getsockopt, {u(server), 0, LOCAL_PEERCRED, ua(0x900), ua(0x110)}), 0);
  EXPECT_EQ(get<struct xucred>(0x900).cr_uid, scall::sock_cred()->cr_uid) << "the connecting thread's";

  int lone = local(SOCK_STREAM), dg = local(SOCK_DGRAM);
  // The set rows all pass this value. The last row is the one that really switches the credentials
  // option on, for the server socket that the rounds below read from.
  put_val<int32_t>(0x900, 1);
  struct row {
    const char *what;
    int fd, name;
    bool set;
    uint32_t size;
    int result;
  } rows[] = {
      {"peer credentials unconnected", lone, LOCAL_PEERCRED, false, 80, -ENOTCONN},
      {"datagram sockets have no options of their own", dg, LOCAL_PEERCRED, false, 80, -ENOPROTOOPT},
      {"peer credentials set", client, LOCAL_PEERCRED, true, 4, -ENOPROTOOPT},
      {"credentials, short value", server, LOCAL_CREDS, true, 2, -EINVAL},
      {"connect wait, long value", lone, LOCAL_CONNWAIT, true, 8, -EINVAL},
      {"unknown get", client, 3, false, 4, -EOPNOTSUPP},
      {"unknown set", client, 3, true, 4, -ENOPROTOOPT},
      {"credentials set", server, LOCAL_CREDS, true, 4, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    put_val<uint32_t>(0x110, r.size);
    // The table's size is used in two ways: a set passes it as an argument, a get finds it at
    // 0x110 as the room for its answer.
    int result = r.set ? sc(sys_setsockopt, {u(r.fd), 0, u(r.name), ua(0x900), r.size})
                       : sc(sys_getsockopt, {u(r.fd), 0, u(r.name), ua(0x900), ua(0x110)});
    EXPECT_EQ(result, r.result);
  }
  put_val<uint32_t>(0x110, 4);
  // Read back to a different place, since the 1 at 0x900 is the value that was passed in and would
  // prove nothing.
  ASSERT_EQ(sc(sys_getsockopt, {u(server), 0, LOCAL_CREDS, ua(0x980), ua(0x110)}), 0);
  EXPECT_EQ(get<int32_t>(0x980), 1);

  // Credentials go with the first data only.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(write_bytes(client, 5), 5);
    // Wiped in both rounds, so that the record of the first cannot be taken for one of the second.
    memset(mem(0x700), 0, 128);
    ASSERT_EQ(recv_control(server, 128), 5);
    // The option is used up by the first write after it is set. That write brings one control
    // message with the sender's credentials, and the next one brings data alone and a control
    // length of 0.
    if (round == 0) {
      ASSERT_EQ(received().msg_controllen, CMSG_SPACE(SOCKCREDSIZE(1)));
      auto cm = get<struct cmsghdr>(0x700);
      EXPECT_EQ(cm.cmsg_type, SCM_CREDS);
      EXPECT_EQ(cm.cmsg_len, CMSG_LEN(SOCKCREDSIZE(1)));
      // The credentials follow the 12-byte message header at 0x700. The uid checked here is the
      // second word of the record, the group count lies at offset 16 and the first group at 20.
      EXPECT_EQ(get<uint32_t>(0x70c + 4), scall::sock_cred()->cr_uid) << "effective uid";
      EXPECT_EQ(get<int32_t>(0x70c + 16), 1) << "groups";
      EXPECT_EQ(get<uint32_t>(0x70c + 20), 20u);
    } else {
      EXPECT_EQ(received().msg_controllen, 0u);
    }
  }
}

// Rights sent with no data leave an empty data mbuf behind their control
// message once a receive with no room takes the rights. A peek that may not
// wait passes over it, finds nothing and says so, rather than looking again
// for ever; data sent later is peeked and read as usual.
TEST_F(socket_local, NonBlockingPeekPastAnEmptyRemnantWouldBlock) {
  int fds[2];
  pair(SOCK_STREAM, fds);
  int passed = local(SOCK_DGRAM);
  ASSERT_EQ(send_control(fds[0], 0, put_rights({passed})), 0);
  // The buffer has no room for data but the control area has 128 bytes, so this receive takes the
  // rights and never gets to the empty data mbuf. recv_control cannot be used, as it offers 4096
  // bytes.
  put_val<struct uiovec>(0x440, {ua(0x8000), 0});
  put_val<struct msghdr>(0x400, {0, 0, ua(0x440), 1, ua(0x700), 128, 0});
  ASSERT_EQ(sc(sys_recvmsg, {u(fds[1]), ua(0x400), 0}), 0);
  ASSERT_EQ(received().msg_controllen, CMSG_SPACE(4)) << "the rights are taken";
  ASSERT_NE(so_of(fds[1])->so_rcv.sb_mb, nullptr) << "and an empty mbuf stays";
  // This is the state the case is about: the chain is not empty although the count is 0. Code that
  // takes a chain for a sign of data would find something here again and again without getting any
  // further.
  ASSERT_EQ(so_of(fds[1])->so_rcv.sb_cc, 0u);

  put_val<struct uiovec>(0x440, {ua(0x8000), 4096});
  put_val<struct msghdr>(0x400, {0, 0, ua(0x440), 1, 0, 0, 0});
  EXPECT_EQ(sc(sys_recvmsg, {u(fds[1]), ua(0x400), MSG_PEEK | MSG_DONTWAIT}), -EWOULDBLOCK);
  // The same refusal is now asked for through the descriptor's mode and not through the call's
  // flag. It is switched off again below, so the calls after that depend on their own flags.
  ASSERT_EQ(nbio(fds[1], 1), 0);
  EXPECT_EQ(sc(sys_recvmsg, {u(fds[1]), ua(0x400), MSG_PEEK}), -EWOULDBLOCK);
  ASSERT_EQ(nbio(fds[1], 0), 0);

  memcpy(mem(0x4000), "abc", 3);
  ASSERT_EQ(write_bytes(fds[0], 3), 3);
  EXPECT_EQ(sc(sys_recvmsg, {u(fds[1]), ua(0x400), MSG_PEEK | MSG_DONTWAIT}), 3);
  // The peek has already put "abc" here. It is cleared so that the read must deliver the bytes
  // itself, which also shows that the peek left them in the queue.
  memset(mem(0x8000), 0, 3);
  EXPECT_EQ(read_bytes(fds[1], 100), 3);
  EXPECT_EQ(memcmp(mem(0x8000), "abc", 3), 0);
  // With the data gone the socket must be back to refusing, whatever became of the empty mbuf.
  EXPECT_EQ(sc(sys_recvmsg, {u(fds[1]), ua(0x400), MSG_PEEK | MSG_DONTWAIT}), -EWOULDBLOCK);
}

TEST_F(socket_local, ConnectWaitLeavesTheConnectorConnecting) {
  int l = listen_on("wait");
  // Set on the listener it changes nothing for incoming connections.
  put_val<int32_t>(0x900, 1);
  ASSERT_EQ(sc(sys_setsockopt, {u(l), 0, LOCAL_CONNWAIT, ua(0x900), 4}), 0);
  int plain = local(SOCK_STREAM);
  ASSERT_EQ(connect_path(plain, "wait"), 0);
  EXPECT_NE(so_of(plain)->so_state & SS_ISCONNECTED, 0);

  int waiter = local(SOCK_STREAM);
  ASSERT_EQ(sc(sys_setsockopt, {u(waiter), 0, LOCAL_CONNWAIT, ua(0x900), 4}), 0);
  // A blocking connect would sleep until somebody accepts, and the accept is made by this same
  // thread further down.
  ASSERT_EQ(nbio(waiter, 1), 0);
  EXPECT_EQ(connect_path(waiter, "wait"), -EINPROGRESS);
  // The mask holds both bits, so the check requires the connecting state and at the same time
  // rules out the connected one.
  EXPECT_EQ(so_of(waiter)->so_state & (SS_ISCONNECTING | SS_ISCONNECTED), SS_ISCONNECTING);
  EXPECT_EQ(connect_path(waiter, "wait"), -EALREADY);
  // The two are the plain connection and the waiting one. The option holds back the connector's
  // side alone; the queued sockets are complete, as the accepts below confirm.
  EXPECT_EQ(so_of(l)->so_qlen, 2) << "the server side is connected and queued";
  for (int i = 0; i < 2; i++) {
    int s = sc(sys_accept, {u(l), 0, 0});
    ASSERT_GE(s, 0);
    EXPECT_NE(so_of(s)->so_state & SS_ISCONNECTED, 0);
  }
}

// The records themselves are read by a hosted program on a booted kernel,
// where every address they hold is a kernel one.
TEST_F(socket_local, ControlBlockListsReportTheirSizeAndRefuseNewData) {
  // With 16 blocks the size request answers with room for two records more than exist, 48 + 18 *
  // 776 = 14016, while the walk returns 48 + 16 * 776 = 12464. The 48 bytes are two generation
  // records of 24, one in front and one behind.
  std::vector<int> fds;
  while (unp_count < 16) fds.push_back(local(SOCK_DGRAM));
  size_t size = 0;
  std::vector<uint8_t> out = sysctl("net.local.dgram.pcblist", &size);
  EXPECT_EQ(size, 14016u) << "48 + (16 + 2) * 776";
  ASSERT_EQ(out.size(), 48u + 16 * 776) << "both generation records and one record per block";
  uint32_t count;
  memcpy(&count, out.data() + 4, 4);
  EXPECT_EQ(count, 16u);
  // The record behind the list repeats the one in front as long as no block came or went while the
  // list was written. A reader compares the two to learn whether the list is consistent.
  EXPECT_EQ(memcmp(out.data(), out.data() + out.size() - 24, 24), 0) << "nothing changed during the walk";

  // New data is refused.
  uint32_t v = 0;
  size_t len = 0;
  // No old data is asked for, so the error can come only from the attempt to write.
  EXPECT_EQ(kernel_sysctlbyname(td(), "net.local.stream.pcblist", nullptr, &len, &v, sizeof v, nullptr, 0), EPERM);
}

TEST_F(socket_local, ControlBlockImageLayout) {
  int fds[2];
  pair(SOCK_STREAM, fds);
  struct unpcb *a = sotounpcb(so_of(fds[0]));
  // The flag and the count are set by hand to give their places in the image recognizable
  // contents. They are put back at the end because these sockets are still to be closed, and the
  // close should find the values it left off with.
  a->up_flags |= UPF_CONNWAIT;
  a->up_cc = 0x1234;
  uint8_t img[UNPCB_IMAGE_LEN];
  unp_image(a, img);
  // The image is a plain byte array without a guaranteed alignment, so words are copied out and
  // not read through a cast pointer.
  auto at32 = [&](int off) {
    uint32_t v;
    memcpy(&v, img + off, 4);
    return v;
  };
  // Pointers are stored as 32-bit handles, not as addresses of the host, so the expected value
  // goes through the same conversion.
  EXPECT_EQ(at32(8), so_kaddr_handle(so_of(fds[0])));
  EXPECT_EQ(at32(12), 0u) << "no vnode";
  EXPECT_EQ(at32(20), so_kaddr_handle(sotounpcb(so_of(fds[1])))) << "the peer";
  EXPECT_EQ(at32(40), 0x1234u);
  uint64_t gen;
  memcpy(&gen, img + 48, 8);
  // The generation takes 8 bytes, from 48 to 55, which puts the flags at 56.
  EXPECT_EQ(gen, a->up_gencnt);
  EXPECT_EQ(at32(56), static_cast<uint32_t>(a->up_flags));
  a->up_flags &= ~UPF_CONNWAIT;
  a->up_cc = 0;
}

TEST_F(socket_local, ClosingAListenerAbortsWhatWaitsForAccept) {
  int l = listen_on("busy");
  int c[2];
  for (int &fd : c) {
    fd = local(SOCK_STREAM);
    ASSERT_EQ(connect_path(fd, "busy"), 0);
  }
  EXPECT_EQ(so_of(l)->so_qlen, 2);
  // Counted once both clients are queued, so it includes the listener, two clients and two server
  // sides. Closing the listener takes three of these away and leaves the clients' own blocks.
  const u_int blocks = unp_count;
  ASSERT_EQ(sc(sys_close, {u(l)}), 0);
  EXPECT_EQ(unp_count, blocks - 3) << "the listener and both server sides";
  for (int fd : c) {
    EXPECT_EQ(so_of(fd)->so_state & SS_ISCONNECTED, 0);
    // Nobody ever accepted these connections, yet to the client the abort looks like an ordinary
    // end: a read gives 0 bytes, and a write fails with EPIPE.
    EXPECT_EQ(read_bytes(fd, 10), 0) << "the client sees the end";
    EXPECT_EQ(write_bytes(fd, 1), -EPIPE);
  }
  // The descriptor of this last socket is not kept; TearDown closes it with the others that are
  // still open.
  EXPECT_EQ(connect_path(local(SOCK_STREAM), "busy"), -ECONNREFUSED) << "the name stays, nobody listens";
}

}  // namespace
