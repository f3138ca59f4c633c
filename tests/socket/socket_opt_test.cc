// Socket options through setsockopt and getsockopt from user memory, one
// table over every socket-level name; readiness through poll and the
// kqueue filters; accept filters from a test module holding connections
// back until it completes them.
#include <cstring>

#include "kmem_hooks.h"
#include "socket_call_support.h"
#include "kern/uipc_syscalls.h"
#include "sys/event.h"
#include "sys/module.h"
#include "sys/poll.h"
#include "sys/protosw.h"
#include "sys/socket_user.h"
#include "sys/time.h"

extern "C" {
// The module event routine consults this before honouring MOD_UNLOAD: at 0 it answers EOPNOTSUPP.
// The unload test raises it to 1 for one call and puts it back to 0, since the value outlives the
// test.
extern int unloadable;
}

// The routing socket's answer: whether replication records wait.
namespace {
// Stays 0 except in the asynchronous routing socket test, which raises it before adding its note
// and lowers it after one collection of events.
int records_waiting;
}
// Defined here with C linkage so that the socket layer's call lands in the test. The socket
// argument is ignored, so one variable answers for every socket.
extern "C" int rts_ifstate_ready(struct socket *) { return records_waiting; }

namespace {

using namespace scall;

// Turns an int into the unsigned word the system call arguments use. Negative values wrap modulo
// 2^32, so -1 becomes 0xffffffff.
uint32_t u(int v) { return static_cast<uint32_t>(v); }

// The helpers share fixed offsets in user memory: descriptors from socketpair at 0x200, option
// values going in at 0x900, the size word at 0x9f0, values coming out at 0xa00 and the poll record
// at 0xb00. A result has to be read before the next helper call reuses its place.
class socket_opt : public SockCall {
 protected:
  // setsockopt of `len` bytes at 0x900: 0 or -errno.
  int set(int fd, int name, const void *v, uint32_t len, int level = SOL_SOCKET) {
    // A 256-byte accept filter argument fills 0x900 to 0x9ff and so runs over the size word at
    // 0x9f0. That does no harm because get_raw writes the size afresh before each use.
    put(0x900, v, len);
    return sc(sys_setsockopt, {u(fd), u(level), u(name), ua(0x900), len});
  }
  int set_int(int fd, int name, int32_t v) { return set(fd, name, &v, 4); }
  // getsockopt into 0x a00 with `room` bytes: the size or -errno.
  int get_raw(int fd, int name, uint32_t room = 4, int level = SOL_SOCKET) {
    // The 0xee fill shows which bytes the kernel left alone; the short-room linger check depends
    // on it. 300 bytes from 0xa00 reach into the poll record at 0xb00, which poll() rebuilds on
    // each call.
    memset(mem(0xa00), 0xee, 300);
    put_val<uint32_t>(0x9f0, room);
    // The word at 0x9f0 works both ways: it carries the room in and the size of the value out. It
    // is read back only when the call succeeds.
    int r = sc(sys_getsockopt, {u(fd), u(level), u(name), ua(0xa00), ua(0x9f0)});
    return r < 0 ? r : static_cast<int>(get<uint32_t>(0x9f0));
  }
  // An integer option's value, or -errno - 1000000 on failure.
  int64_t get_int(int fd, int name) {
    // Failures are moved far below zero so that they cannot be mistaken for a small negative
    // option value. With ENOPROTOOPT at 42, a refused read gives -42 - 1000000 = -1000042, which
    // is kErr - ENOPROTOOPT.
    int r = get_raw(fd, name);
    if (r < 0) return r - 1000000;
    EXPECT_EQ(r, 4);
    return get<int32_t>(0xa00);
  }
  void pair(int *a, int *b, int type = SOCK_STREAM) {
    // ASSERT_EQ needs a void function, which is why the descriptors come back through pointers. If
    // the call fails, *a and *b are left unset.
    ASSERT_EQ(sc(sys_socketpair, {kFamily, u(type), 0, ua(0x200)}), 0);
    *a = get<int32_t>(0x200), *b = get<int32_t>(0x204);
  }
  // No destination is given, so the socket must already be connected. The tests look at the count,
  // not at the bytes lying at 0x4000. Returns the bytes taken or -errno.
  int send(int fd, uint32_t n) { return sc(sys_sendto, {u(fd), ua(0x4000), n, 0, 0, 0}); }
  // poll of one descriptor without waiting: its revents.
  int poll(int fd, int events) {
    // Builds the 8-byte pollfd by hand: descriptor at +0, requested events at +4, returned events
    // at +6. Clearing the last field keeps an earlier answer from passing as a new one.
    put_val<int32_t>(0xb00, fd);
    put_val<int16_t>(0xb04, static_cast<int16_t>(events));
    put_val<int16_t>(0xb06, 0);
    EXPECT_GE(sc(sys_poll, {ua(0xb00), 1, 0}), 0);
    return get<int16_t>(0xb06);
  }
};

// Has to equal the offset get_int subtracts, or the expected failures in the tables no longer
// match.
constexpr int64_t kErr = -1000000;

// Each of these options is one bit of so_options whose mask is the option's own name, so the name
// serves both to set the option and to check it.
TEST_F(socket_opt, FlagOptionsSetTheirBitAndReadBackTheBit) {
  const int flags[] = {SO_DEBUG,     SO_REUSEADDR, SO_KEEPALIVE, SO_DONTROUTE, SO_BROADCAST, SO_USELOOPBACK,
                       SO_OOBINLINE, SO_REUSEPORT, SO_TIMESTAMP, SO_NOSIGPIPE, SO_BINTIME,   SO_TABLE_SRCADDR};
  int fd = make(SOCK_STREAM);
  struct socket *so = so_of(fd);
  for (int name : flags) {
    SCOPED_TRACE(name);
    // 7 shows that any non-zero value turns the bit on and that the number itself is not stored:
    // the read gives the mask.
    ASSERT_EQ(set_int(fd, name, 7), 0);
    EXPECT_EQ(so->so_options & u(name), u(name));
    EXPECT_EQ(get_int(fd, name), name) << "the bit, not 1";
    ASSERT_EQ(set_int(fd, name, 0), 0);
    EXPECT_EQ(so->so_options & u(name), 0u);
    EXPECT_EQ(get_int(fd, name), 0);
    // An int option needs four bytes. The refused call must also leave the bit clear, which the
    // check after the loop confirms.
    EXPECT_EQ(set(fd, name, "\1\0\0", 3), -EINVAL) << "three bytes";
  }
  EXPECT_EQ(so->so_options, 0u) << "no other bit was touched";
}

TEST_F(socket_opt, EveryOtherNameSetsAndGetsAsItsRowSays) {
  struct row {
    const char *what;
    int name;
    int32_t set_value;
    int set_error;     // of setting set_value
    // Read after the set attempt, so a refused set shows the value a fresh socket has. A send
    // buffer of 0 is refused and 4096 is read back.
    int64_t get;       // afterwards: the value, or kErr - errno
  };
  // Some accepted values come back changed: a send mark of 1000000 is cut to the buffer's 4096,
  // and a loss priority of 9 reads as the flag bit 512.
  const row rows[] = {
      {"listening is read-only", SO_ACCEPTCONN, 1, ENOPROTOOPT, 0},
      {"async mode is the routing socket's", SO_RTS_ASYNC, 1, ENOPROTOOPT, kErr - ENOPROTOOPT},
      {"close on disconnect cannot be read", SO_CLOSE_ON_DISCONNECT, 1, 0, kErr - ENOPROTOOPT},
      {"logical router above 254", SO_LRID, 255, EINVAL, 255},
      {"logical router", SO_LRID, 7, 0, 7},
      {"send buffer", SO_SNDBUF, 2000, 0, 2000},
      {"send buffer of 0", SO_SNDBUF, 0, EINVAL, 4096},
      {"receive buffer", SO_RCVBUF, 3000, 0, 3000},
      {"receive buffer below 1", SO_RCVBUF, -5, EINVAL, 4096},
      {"send mark above the buffer", SO_SNDLOWAT, 1000000, 0, 4096},
      {"receive mark", SO_RCVLOWAT, 100, 0, 100},
      {"receive mark of 0", SO_RCVLOWAT, 0, EINVAL, 1},
      {"error is read-only", SO_ERROR, 1, ENOPROTOOPT, 0},
      {"type is read-only", SO_TYPE, 1, ENOPROTOOPT, SOCK_STREAM},
      {"labels are not supported", SO_LABEL, 1, EOPNOTSUPP, kErr - EOPNOTSUPP},
      {"peer label", SO_PEERLABEL, 1, ENOPROTOOPT, kErr - EOPNOTSUPP},
      {"queue limit", SO_LISTENQLIMIT, 1, ENOPROTOOPT, 0},
      {"queue length", SO_LISTENQLEN, 1, ENOPROTOOPT, 0},
      {"incomplete queue length", SO_LISTENINCQLEN, 1, ENOPROTOOPT, 0},
      {"output queue 4", SO_OUTPUT_QUEUE, 4, EINVAL, 0},
      {"output queue 3", SO_OUTPUT_QUEUE, 3, 0, 3},
      {"loss priority", SO_PLP, 9, 0, 512},
      {"loss priority off", SO_PLP, 0, 0, 0},
      {"unknown name", 0x7777, 1, ENOPROTOOPT, kErr - ENOPROTOOPT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // A new socket for each row keeps one row's setting out of the next row's expected default.
    int fd = make(SOCK_STREAM);
    EXPECT_EQ(set_int(fd, r.name, r.set_value), -r.set_error);
    EXPECT_EQ(get_int(fd, r.name), r.get);
    ASSERT_EQ(sc(sys_close, {u(fd)}), 0);
  }
}

TEST_F(socket_opt, ValuesThatDependOnTheSocketsState) {
  int fd = make(SOCK_STREAM);
  EXPECT_EQ(get_int(fd, SO_LRID), 255) << "a fresh socket has none";
  ASSERT_EQ(set_int(fd, SO_LRID, 7), 0);
  // The logical router can be chosen once per socket. After 7 is set, 8 is refused with EADDRINUSE
  // and 7 stays.
  EXPECT_EQ(set_int(fd, SO_LRID, 8), -EADDRINUSE);
  EXPECT_EQ(get_int(fd, SO_LRID), 7);

  // Planted directly in the socket, as if an operation had failed earlier. The first read returns
  // it and resets it to 0, so the second read finds nothing.
  so_of(fd)->so_error = ECONNRESET;
  EXPECT_EQ(get_int(fd, SO_ERROR), ECONNRESET);
  EXPECT_EQ(get_int(fd, SO_ERROR), 0) << "reading clears it";

  int dg = make(SOCK_DGRAM);
  EXPECT_EQ(get_int(dg, SO_TYPE), SOCK_DGRAM);

  int l = listener(2);
  EXPECT_EQ(get_int(l, SO_ACCEPTCONN), SO_ACCEPTCONN);
  EXPECT_EQ(get_int(l, SO_LISTENQLIMIT), 5);
  int c = make(SOCK_STREAM);
  // The listener at address 2 completes the connection without an accept, so it counts at once in
  // the complete queue (1) and not in the incomplete one (0).
  ASSERT_EQ(sc(sys_connect, {u(c), put_addr(0x100, 2), 4}), 0);
  EXPECT_EQ(get_int(l, SO_LISTENQLEN), 1);
  EXPECT_EQ(get_int(l, SO_LISTENINCQLEN), 0);

  // The SA binding takes exactly 60 bytes (here an Add of SA "a" for the
  // key of zeros) and cannot be read.
  uint8_t sa[60] = {1};
  sa[28] = 'a';
  EXPECT_EQ(set(fd, SO_IPSEC_SA, sa, 59), -EINVAL);
  EXPECT_EQ(set(fd, SO_IPSEC_SA, sa, 60), 0);
  EXPECT_EQ(get_int(fd, SO_IPSEC_SA), kErr - ENOPROTOOPT);

  // The control block's id: its kernel address as a 32-bit handle (the
  // fixture's blocks live on the host heap, so a kernel address stands in).
  void *pcb = so_of(fd)->so_pcb;
  // The address is below 0x80000000, so it stays positive when get_int reads it as an int32_t.
  so_of(fd)->so_pcb = reinterpret_cast<void *>(uintptr_t{0x41234560});
  EXPECT_EQ(get_int(fd, SO_PCB_ID), 0x41234560);
  // The real control block must be back before the socket is used or closed again, because the
  // made-up address points at nothing.
  so_of(fd)->so_pcb = pcb;
  EXPECT_EQ(set_int(fd, SO_PCB_ID, 1), -ENOPROTOOPT);

  // Loss priority is the send buffer's flag.
  ASSERT_EQ(set_int(fd, SO_PLP, 1), 0);
  EXPECT_NE(so_of(fd)->so_snd.sb_flags & SB_PLP, 0);
  EXPECT_EQ(so_of(fd)->so_rcv.sb_flags & SB_PLP, 0);
}

TEST_F(socket_opt, LingerKeepsTheBitAndTheSeconds) {
  int fd = make(SOCK_STREAM);
  struct row {
    struct linger in, out;
  };
  // Any non-zero l_onoff reads back as the SO_LINGER bit, 128, so both 5 and -1 become 128. The
  // seconds are kept even when lingering is off, as {0, 1} shows.
  const row rows[] = {{{5, 30}, {128, 30}}, {{0, 1}, {0, 1}}, {{-1, 0}, {128, 0}}};
  for (const row &r : rows) {
    ASSERT_EQ(set(fd, SO_LINGER, &r.in, 8), 0);
    ASSERT_EQ(get_raw(fd, SO_LINGER, 8), 8);
    auto got = get<struct linger>(0xa00);
    EXPECT_EQ(got.l_onoff, r.out.l_onoff) << r.in.l_onoff << "," << r.in.l_linger;
    EXPECT_EQ(got.l_linger, r.out.l_linger);
  }
  EXPECT_EQ(set(fd, SO_LINGER, &rows[0].in, 7), -EINVAL);
  // A short room gets the start of the value.
  EXPECT_EQ(get_raw(fd, SO_LINGER, 4), 4);
  // With room for 4 bytes only l_onoff is written; the next word still holds get_raw's fill.
  EXPECT_EQ(get<uint32_t>(0xa04), 0xeeeeeeeeu);
}

TEST_F(socket_opt, TimeoutsBecomeTicksAndComeBackAsTimevals) {
  // hz 1000, tick 1000 microseconds.
  struct row {
    struct utimeval in;
    int error;
    int32_t ticks;
    struct utimeval out;
  };
  // At 1000 microseconds a tick, 1.5 seconds is 1500 ticks, and 2147483.647 seconds is 2147483647,
  // the largest int32_t; one millisecond more is EDOM. A tiny non-zero time must not become 0,
  // because 0 means no time-out. Negative fields and a full million microseconds are refused as
  // well.
  const row rows[] = {
      {{0, 1}, 0, 1, {0, 1000}},              // a microsecond is still a tick
      {{0, 999}, 0, 1, {0, 1000}},
      {{1, 500000}, 0, 1500, {1, 500000}},
      {{0, 0}, 0, 0, {0, 0}},                 // no time-out
      {{2147483, 647000}, 0, 2147483647, {2147483, 647000}},
      {{2147483, 648000}, EDOM, 0, {0, 0}},  // past the largest tick count
      {{2147484, 0}, EDOM, 0, {0, 0}},
      {{0, 1000000}, EDOM, 0, {0, 0}},
      {{-1, 0}, EDOM, 0, {0, 0}},
      {{0, -1}, EDOM, 0, {0, 0}},
  };
  for (int name : {SO_SNDTIMEO, SO_RCVTIMEO}) {
    for (const row &r : rows) {
      SCOPED_TRACE(std::to_string(name) + ": " + std::to_string(r.in.tv_sec) + "." + std::to_string(r.in.tv_usec));
      // A new socket starts with a time-out of 0, so a refused row can be checked for having
      // changed nothing.
      int fd = make(SOCK_DGRAM);
      struct sockbuf *sb = name == SO_SNDTIMEO ? &so_of(fd)->so_snd : &so_of(fd)->so_rcv;
      EXPECT_EQ(set(fd, name, &r.in, 8), -r.error);
      EXPECT_EQ(sb->sb_timeo, r.ticks);
      ASSERT_EQ(get_raw(fd, name, 8), 8);
      auto got = get<struct utimeval>(0xa00);
      EXPECT_EQ(got.tv_sec, r.out.tv_sec);
      EXPECT_EQ(got.tv_usec, r.out.tv_usec);
      ASSERT_EQ(sc(sys_close, {u(fd)}), 0);
    }
  }
}

TEST_F(socket_opt, CloseOnDisconnectLinksEachSocketOnce) {
  // Walks the kernel's global list. Sockets from elsewhere may already be on it, so the test
  // compares against the count taken at the start instead of expecting absolute numbers.
  auto linked = [] {
    int n = 0;
    for (struct socket *so = close_on_disconnect_list.lh_first; so != nullptr; so = codlist::next(so)) n++;
    return n;
  };
  const int before = linked();
  int a = make(SOCK_STREAM), b = make(SOCK_STREAM);
  ASSERT_EQ(set_int(a, SO_CLOSE_ON_DISCONNECT, 0), 0) << "clearing an unset socket";
  EXPECT_EQ(linked(), before);
  ASSERT_EQ(set_int(a, SO_CLOSE_ON_DISCONNECT, 1), 0);
  // Setting the option again, with another non-zero value, must not insert the socket a second
  // time. The two sockets then add exactly 2 to the list.
  ASSERT_EQ(set_int(a, SO_CLOSE_ON_DISCONNECT, 5), 0);
  ASSERT_EQ(set_int(b, SO_CLOSE_ON_DISCONNECT, 1), 0);
  EXPECT_EQ(linked(), before + 2);
  EXPECT_NE(so_of(a)->so_options & SO_CLOSE_ON_DISCONNECT, 0u);
  ASSERT_EQ(set_int(a, SO_CLOSE_ON_DISCONNECT, 0), 0);
  EXPECT_EQ(linked(), before + 1);
  EXPECT_EQ(so_of(a)->so_options & SO_CLOSE_ON_DISCONNECT, 0u);
  ASSERT_EQ(set_int(b, SO_CLOSE_ON_DISCONNECT, 0), 0);
  EXPECT_EQ(linked(), before);
}

TEST_F(socket_opt, CallerMistakesAndOtherLevels) {
  int fd = make(SOCK_STREAM);
  // A value pointer of 0 with a size.
  EXPECT_EQ(sc(sys_setsockopt, {u(fd), SOL_SOCKET, SO_DEBUG, 0, 4}), -EFAULT);
  // A value the caller cannot read or a size it cannot write.
  EXPECT_EQ(sc(sys_setsockopt, {u(fd), SOL_SOCKET, SO_DEBUG, kUser + kUserSize - 2, 4}), -EFAULT);
  put_val<uint32_t>(0x9f0, 4);
  // The size word is readable here, so the fault comes from the value: two of its four bytes lie
  // past the end of user memory.
  EXPECT_EQ(sc(sys_getsockopt, {u(fd), SOL_SOCKET, SO_TYPE, kUser + kUserSize - 2, ua(0x9f0)}), -EFAULT);
  // No value pointer: only the size comes back, as 0.
  put_val<uint32_t>(0x9f0, 77);
  EXPECT_EQ(sc(sys_getsockopt, {u(fd), SOL_SOCKET, SO_TYPE, 0, ua(0x9f0)}), 0);
  EXPECT_EQ(get<uint32_t>(0x9f0), 0u);
  // A protocol level the protocol has no routine for.
  EXPECT_EQ(set_int(fd, SO_DEBUG, 1), 0);
  // Name 1 is also SO_DEBUG, which has just succeeded at the socket level. The refusal therefore
  // comes from the level and not from the name.
  EXPECT_EQ(set(fd, 1, "\1\0\0\0", 4, /*level=*/6), -ENOPROTOOPT);
  EXPECT_EQ(get_raw(fd, 1, 4, 6), -ENOPROTOOPT);

  // Kernel callers pass values in kernel memory.
  int32_t on = 1;
  EXPECT_EQ(so_setsockopt(so_of(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)), 0);
  EXPECT_NE(so_of(fd)->so_options & SO_KEEPALIVE, 0u);
  uint32_t size = 4;
  int32_t v = 0;
  // SEG_SYS marks the value pointer as a kernel address. The size is passed by pointer because it
  // holds the room on entry and the length on return.
  EXPECT_EQ(kern_getsockopt(td(), fd, SOL_SOCKET, SO_TYPE, &v, SEG_SYS, &size), 0);
  EXPECT_EQ(v, SOCK_STREAM);
}

// ---- poll and kqueue --------------------------------------------------------

TEST_F(socket_opt, PollReportsWhatTheBuffersAllow) {
  int a, b;
  pair(&a, &b);
  EXPECT_EQ(poll(b, POLLIN | POLLRDNORM), 0);
  // A poll that finds nothing ready marks the buffer, so that later activity on it knows there is
  // a poller to wake.
  EXPECT_NE(so_of(b)->so_rcv.sb_flags & SB_SEL, 0) << "the poller is recorded";
  EXPECT_EQ(poll(a, POLLOUT), POLLOUT);
  // The receive mark decides.
  ASSERT_EQ(set_int(b, SO_RCVLOWAT, 5), 0);
  // 3 bytes are below the mark of 5, so only the write side is ready. The next 2 bytes reach the
  // mark exactly, and that is enough.
  ASSERT_EQ(send(a, 3), 3);
  EXPECT_EQ(poll(b, POLLIN | POLLRDNORM | POLLOUT), POLLOUT);
  ASSERT_EQ(send(a, 2), 2);
  EXPECT_EQ(poll(b, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
  EXPECT_EQ(poll(b, POLLRDNORM), POLLRDNORM) << "only what was asked";
  // Out-of-band data and the mark.
  EXPECT_EQ(poll(b, POLLPRI | POLLRDBAND), 0);
  // A non-zero mark alone raises the urgent events. It is cleared afterwards so that the later
  // polls of this pair do not see it.
  so_of(b)->so_oobmark = 3;
  EXPECT_EQ(poll(b, POLLPRI | POLLRDBAND), POLLPRI | POLLRDBAND);
  so_of(b)->so_oobmark = 0;

  // End of file counts as readable, except for POLLINIGNEOF.
  int c, d;
  pair(&c, &d);
  ASSERT_EQ(sc(sys_shutdown, {u(c), SHUT_WR}), 0);
  EXPECT_EQ(poll(d, POLLIN), POLLIN);
  EXPECT_EQ(poll(d, POLLINIGNEOF), 0);
  EXPECT_EQ(poll(c, POLLOUT), POLLOUT) << "cannot send more: a write fails at once";

  // Unconnected under a connection-requiring protocol: not writable.
  int e = make(SOCK_STREAM);
  EXPECT_EQ(poll(e, POLLOUT), 0);
  EXPECT_NE(so_of(e)->so_snd.sb_flags & SB_SEL, 0);
  so_of(e)->so_error = ECONNREFUSED;
  EXPECT_EQ(poll(e, POLLOUT | POLLIN), POLLOUT | POLLIN) << "an error wakes both sides";
  so_of(e)->so_error = 0;

  // A full send buffer is not writable, even with a mark of 0.
  int on = 1;
  put_val<int32_t>(0x900, on);
  // Non-blocking mode lets the loop below end with an error once the buffer is full; a blocking
  // send would sleep with nobody reading.
  ASSERT_EQ(sc(sys_ioctl, {u(a), 0x8004667e, ua(0x900)}), 0);  // FIONBIO
  while (send(a, 4096) > 0) {
  }
  // Comparing free space with the mark alone would pass here, as 0 >= 0, so a full buffer has to
  // be ruled out separately.
  so_of(a)->so_snd.sb_lowat = 0;
  EXPECT_EQ(poll(a, POLLOUT), 0);

  // A listener with a complete connection is readable.
  int l = listener(4);
  EXPECT_EQ(poll(l, POLLIN), 0);
  int f = make(SOCK_STREAM);
  ASSERT_EQ(sc(sys_connect, {u(f), put_addr(0x100, 4), 4}), 0);
  EXPECT_EQ(poll(l, POLLIN), POLLIN);
}

// Gives each test its own kqueue. Changes are written at 0xc00, the zero time-out at 0xcf0, and
// events are returned at 0xd00, clear of the areas socket_opt uses.
class socket_kqueue : public socket_opt {
 protected:
  int kq = -1;
  void SetUp() override {
    socket_opt::SetUp();
    kq = sc(sys_kqueue, {});
    ASSERT_GE(kq, 0);
  }
  // Adds a note; 0 or the registration's error.
  int add(int fd, int filter, uint32_t fflags = 0, int32_t data = 0) {
    put_val<struct kevent>(0xc00, {u(fd), static_cast<int16_t>(filter), EV_ADD, fflags, data, 0});
    put_val<int32_t>(0xcf0, 0), put_val<int32_t>(0xcf4, 0);
    // Room for one event makes the kernel report a failed registration as an EV_ERROR event with
    // the errno in data, instead of failing the call. The slot may also return a note that is
    // ready at once. That counts as success, and since the notes are level-triggered, events()
    // reports it again.
    int n = sc(sys_kevent, {u(kq), ua(0xc00), 1, ua(0xd00), 1, ua(0xcf0)});
    if (n < 0) return -n;
    return n == 1 && (get<struct kevent>(0xd00).flags & EV_ERROR) ? get<struct kevent>(0xd00).data : 0;
  }
  // The pending events, without waiting.
  std::vector<struct kevent> events() {
    put_val<int32_t>(0xcf0, 0), put_val<int32_t>(0xcf4, 0);
    int n = sc(sys_kevent, {u(kq), 0, 0, ua(0xd00), 8, ua(0xcf0)});
    std::vector<struct kevent> v;
    // 20 is the size of the 32-bit struct kevent: 4 for ident, 2 each for filter and flags, and 4
    // each for fflags, data and udata.
    for (int i = 0; i < n; i++) v.push_back(get<struct kevent>(0xd00 + 20 * u(i)));
    return v;
  }
};

TEST_F(socket_kqueue, ReadNotesHonourTheirOwnMarkAndEndOfFile) {
  int a, b;
  pair(&a, &b);
  // NOTE_LOWAT makes the note use the 5 in its data field as its mark, in place of the receive
  // buffer's own low-water mark.
  ASSERT_EQ(add(b, EVFILT_READ, NOTE_LOWAT, 5), 0);
  EXPECT_NE(so_of(b)->so_rcv.sb_flags & SB_KNOTE, 0);
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(send(a, 3), 3);
  EXPECT_TRUE(events().empty()) << "3 bytes are below the note's mark";
  ASSERT_EQ(send(a, 2), 2);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].data, 5);
  EXPECT_EQ(ev[0].flags & EV_EOF, 0);

  ASSERT_EQ(sc(sys_shutdown, {u(a), SHUT_WR}), 0);
  // With no error pending, the end of file seen next comes from the peer's shutdown.
  so_of(b)->so_error = 0;
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].flags & EV_EOF, 0);

  // Deleting the last note of a buffer clears its flag.
  int c, d;
  pair(&c, &d);
  ASSERT_EQ(add(d, EVFILT_READ), 0);
  struct socket *so = so_of(d);
  ASSERT_EQ(add(d, EVFILT_WRITE), 0);
  // A note is identified by descriptor and filter together, so this removes the read note and
  // leaves the write note on the same descriptor.
  put_val<struct kevent>(0xc00, {u(d), EVFILT_READ, EV_DELETE, 0, 0, 0});
  ASSERT_EQ(sc(sys_kevent, {u(kq), ua(0xc00), 1, 0, 0, 0}), 0);
  EXPECT_EQ(so->so_rcv.sb_flags & SB_KNOTE, 0);
  EXPECT_NE(so->so_snd.sb_flags & SB_KNOTE, 0);
}

TEST_F(socket_kqueue, WriteNotesNeedRoomAndAConnection) {
  int a, b;
  pair(&a, &b);
  ASSERT_EQ(add(a, EVFILT_WRITE), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  // For a write note, data is the free space; nothing has been sent, so it is the whole 4096-byte
  // buffer.
  EXPECT_EQ(ev[0].data, 4096);
  // A mark above the free space holds it back.
  int c, d;
  pair(&c, &d);
  ASSERT_EQ(send(c, 1000), 1000);
  // The 1000 bytes sent leave 4096 - 1000 = 3096 free, short of the 3500 this note asks for.
  ASSERT_EQ(add(c, EVFILT_WRITE, NOTE_LOWAT, 3500), 0);
  EXPECT_TRUE(events().size() == 1u) << "only a's note fires";
  // Unconnected: never writable.
  int e = make(SOCK_STREAM);
  ASSERT_EQ(add(e, EVFILT_WRITE), 0);
  EXPECT_EQ(events().size(), 1u);
  // Cannot send more: end of file with the error.
  ASSERT_EQ(sc(sys_shutdown, {u(e), SHUT_WR}), 0);
  so_of(e)->so_error = EPIPE;
  ev = events();
  // The two events are a's, which has been ready throughout, and e's. Their order is not relied
  // on, so the loop looks for e by its descriptor.
  ASSERT_EQ(ev.size(), 2u);
  bool found = false;
  for (auto &k : ev)
    if (k.ident == u(e)) {
      found = true;
      EXPECT_NE(k.flags & EV_EOF, 0);
      // At end of file the socket's error travels in fflags.
      EXPECT_EQ(k.fflags, u(EPIPE));
    }
  EXPECT_TRUE(found);
  so_of(e)->so_error = 0;
}

TEST_F(socket_kqueue, ListenersCountTheirQueueAndOtherFiltersAreRefused) {
  int l = listener(1);
  ASSERT_EQ(add(l, EVFILT_READ), 0);
  EXPECT_TRUE(events().empty());
  int c = make(SOCK_STREAM);
  ASSERT_EQ(sc(sys_connect, {u(c), put_addr(0x100, 1), 4}), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  // On a listener, data counts the completed connections waiting to be accepted, not bytes.
  EXPECT_EQ(ev[0].data, 1);
  EXPECT_EQ(add(c, EVFILT_VNODE), EINVAL);
}

TEST_F(socket_kqueue, AnAsynchronousRoutingSocketFiresWhenRecordsWait) {
  int a, b;
  pair(&a, &b);
  // Set directly because setsockopt refuses this name on an ordinary socket with ENOPROTOOPT.
  so_of(b)->so_options |= SO_RTS_ASYNC;
  // Must be 1 before the note is added: registration tests the condition and queues the note if it
  // holds, and nothing later in this test would wake it. Each collection tests again, so lowering
  // the flag empties the second one.
  records_waiting = 1;
  ASSERT_EQ(add(b, EVFILT_READ), 0);
  auto ev = events();
  records_waiting = 0;
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].data, 0) << "with an empty buffer";
  EXPECT_TRUE(events().empty());
  so_of(b)->so_options &= ~uint32_t{SO_RTS_ASYNC};
}

// ---- accept filters ---------------------------------------------------------

struct filter_log {
  std::vector<struct socket *> held;  // the callback's sockets
  int creates = 0, destroys = 0;
  std::string last_arg;
};
// Its address doubles as the filter's per-listener state: hold_create returns it and hold_cb
// checks that it gets it back. The fixture resets it by assignment, so the address stays the same.
filter_log flog;

// Notes the socket and does nothing more, so the connection stays on the incomplete queue until a
// test calls soisconnected on it.
void hold_cb(struct socket *so, void *arg, int) {
  EXPECT_EQ(arg, &flog);
  flog.held.push_back(so);
}
void *hold_create(struct socket *, char *arg) {
  flog.creates++;
  flog.last_arg = arg;
  // A null result tells the socket layer that the filter refuses the listener, and the install
  // then fails with EINVAL.
  return strcmp(arg, "refuse") == 0 ? nullptr : &flog;
}
void hold_destroy(struct socket *) { flog.destroys++; }

// Loading registers a copy in the filters' own memory, so this static record can be passed to the
// event routine again and again.
struct accept_filter hold_filter = {"hold", hold_cb, hold_create, hold_destroy, {}};
moduledata_t hold_mod = {"accf_hold", accept_filt_generic_mod_event, &hold_filter};

class socket_accf : public socket_opt {
 protected:
  void SetUp() override {
    socket_opt::SetUp();
    // The registration outlives each test, and loading a live name again gives EEXIST, so the
    // module is loaded once per process.
    static bool loaded = [] {
      EXPECT_EQ(hold_mod.evhand(nullptr, MOD_LOAD, hold_mod.priv), 0);
      return true;
    }();
    (void)loaded;
    flog = filter_log{};
    // Taken again after the load, whose registry entry stays allocated and would otherwise show up
    // as a difference from the starting counts.
    start_ = now();
  }
  int install(int fd, const char *name, const char *arg = "") {
    struct accept_filter_arg afa = {};
    // strncpy pads short text with zeros, but text as long as the field, like the 300-character
    // argument, leaves it without a terminator.
    strncpy(afa.af_name, name, sizeof(afa.af_name));
    strncpy(afa.af_arg, arg, sizeof(afa.af_arg));
    return set(fd, SO_ACCEPTFILTER, &afa, sizeof(afa));
  }
};

TEST_F(socket_accf, InstallationIsCheckedAndReadBack) {
  int plain = make(SOCK_STREAM);
  EXPECT_EQ(install(plain, "hold"), -EINVAL) << "not listening";
  int l = listener(1);
  EXPECT_EQ(install(l, "nosuch"), -ENOENT);
  EXPECT_EQ(get_raw(l, SO_ACCEPTFILTER, 256), -EINVAL) << "none installed";
  EXPECT_EQ(install(l, "hold", "refuse"), -EINVAL) << "the filter refused";
  EXPECT_EQ(kmem::blocks(M_ACCF), start_.accf) << "the refused record is freed";
  ASSERT_EQ(install(l, "hold", "arg1"), 0);
  EXPECT_EQ(flog.last_arg, "arg1");
  EXPECT_NE(so_of(l)->so_options & SO_ACCEPTFILTER, 0u);
  EXPECT_EQ(install(l, "hold"), -EINVAL) << "a second filter";
  std::string longarg(300, 'x');
  EXPECT_EQ(install(l, "hold", longarg.c_str()), -EINVAL) << "a second filter, whatever its argument";

  ASSERT_EQ(get_raw(l, SO_ACCEPTFILTER, 256), 256);
  auto afa = get<struct accept_filter_arg>(0xa00);
  EXPECT_STREQ(afa.af_name, "hold");
  EXPECT_STREQ(afa.af_arg, "hold") << "the saved text is the filter's name";

  // Removal: a null value.
  EXPECT_EQ(sc(sys_setsockopt, {u(l), SOL_SOCKET, SO_ACCEPTFILTER, 0, 0}), 0);
  // One destroy, for the filter that was installed; the refused create has none to match it.
  EXPECT_EQ(flog.destroys, 1);
  EXPECT_EQ(so_of(l)->so_options & SO_ACCEPTFILTER, 0u);
  EXPECT_EQ(get_raw(l, SO_ACCEPTFILTER, 256), -EINVAL);
  EXPECT_EQ(sc(sys_setsockopt, {u(plain), SOL_SOCKET, SO_ACCEPTFILTER, 0, 0}), -EINVAL) << "not listening";
  EXPECT_EQ(kmem::blocks(M_ACCF), start_.accf);

  // A listener closed with its filter gives the filter state back.
  ASSERT_EQ(install(l, "hold", "again"), 0);
  ASSERT_EQ(sc(sys_close, {u(l)}), 0);
  EXPECT_EQ(flog.destroys, 2);
}

TEST_F(socket_accf, ConnectionsWaitUntilTheFilterCompletesThem) {
  int l = listener(3);
  ASSERT_EQ(install(l, "hold", "x"), 0);
  int on = 1;
  put_val<int32_t>(0x900, on);
  // Without this the accept below would sleep, because the held connection is not yet complete.
  ASSERT_EQ(sc(sys_ioctl, {u(l), 0x8004667e, ua(0x900)}), 0);  // FIONBIO
  int c = make(SOCK_STREAM);
  ASSERT_EQ(sc(sys_connect, {u(c), put_addr(0x100, 3), 4}), 0);
  // The callback has already run by the time connect returns, since a filtered connection is
  // handed to the filter instead of to accept.
  ASSERT_EQ(flog.held.size(), 1u);
  struct socket *held = flog.held[0];
  EXPECT_EQ(so_of(l)->so_incqlen, 1);
  EXPECT_EQ(so_of(l)->so_qlen, 0);
  EXPECT_NE(held->so_rcv.sb_flags & SB_UPCALL, 0);
  EXPECT_EQ(sc(sys_accept, {u(l), 0, 0}), -EWOULDBLOCK);
  EXPECT_EQ(poll(l, POLLIN), 0);

  // The filter is satisfied.
  soisconnected(held);
  EXPECT_EQ(so_of(l)->so_incqlen, 0);
  EXPECT_EQ(so_of(l)->so_qlen, 1);
  int s = sc(sys_accept, {u(l), 0, 0});
  ASSERT_GE(s, 0);
  EXPECT_EQ(so_of(s), held);
}

TEST_F(socket_accf, UnloadIsRefusedUnlessAllowedAndAGoneFilterIsNotInstalled) {
  // Called directly, the event routine returns a positive errno, unlike sc, which negates it.
  EXPECT_EQ(hold_mod.evhand(nullptr, MOD_UNLOAD, hold_mod.priv), EOPNOTSUPP);
  int l = listener(2);
  unloadable = 1;
  ASSERT_EQ(hold_mod.evhand(nullptr, MOD_UNLOAD, hold_mod.priv), 0);
  unloadable = 0;
  // Unloading clears the callback but keeps the entry, so the name is still in the registry yet
  // cannot be installed.
  EXPECT_EQ(install(l, "hold"), -ENOENT);
  // Loading again revives the same entry.
  const int64_t accf = kmem::blocks(M_ACCF);
  // The load allocates a copy, finds the dead entry of the same name, moves the callback into it
  // and frees the copy, so the block count does not change. It also leaves the filter registered
  // for other tests, as the fixture loads it only once.
  ASSERT_EQ(hold_mod.evhand(nullptr, MOD_LOAD, hold_mod.priv), 0);
  EXPECT_EQ(kmem::blocks(M_ACCF), accf);
  EXPECT_EQ(install(l, "hold"), 0);
}

}  // namespace
