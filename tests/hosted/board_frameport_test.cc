// The board's frame ports: whole frames both ways on a Unix datagram pair,
// the interrupt line raised while frames wait and lowered when the last is
// taken, the kernel driver's view through its port operations, TAP and
// veth ports facing the Linux stack in a network namespace of their own,
// and a controller model whose transmitter waits for a busy wire.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "board_frameport.h"

namespace {

constexpr int kUnit = 1, kIrq = 11;
const uint8_t kMac[6] = {0x02, 0, 0, 0, 1, 1};

struct port_pair {
  int far = -1;
  port_pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    EXPECT_TRUE(board_frameport_attach(kUnit, sv[0], kMac, kIrq));
    far = sv[1];
  }
  ~port_pair() {
    board_frameport_detach(kUnit);
    close(far);
  }
};

bool line_up() { return (board_pic_peek(1).irr & (1u << (kIrq - 8))) != 0; }

TEST(BoardFrameport, FramesArriveWholeWithTheLineUpWhileTheyWait) {
  port_pair p;
  // The line is an edge the slave controller latches; its request bit
  // shows that it was raised.
  std::vector<uint8_t> a(60, 0xaa), b(1514, 0xbb);
  ASSERT_EQ(write(p.far, a.data(), a.size()), 60);
  ASSERT_EQ(write(p.far, b.data(), b.size()), 1514);
  board_frameports_poll();
  EXPECT_TRUE(line_up());
  std::vector<uint8_t> buf(2000);
  ASSERT_EQ(board_frameport_recv(kUnit, buf.data(), buf.size()), 60u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 60), a);
  ASSERT_EQ(board_frameport_recv(kUnit, buf.data(), buf.size()), 1514u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1514), b);
  EXPECT_EQ(board_frameport_recv(kUnit, buf.data(), buf.size()), 0u);
  // A frame longer than the buffer is cut to it.
  ASSERT_EQ(write(p.far, b.data(), b.size()), 1514);
  EXPECT_EQ(board_frameport_recv(kUnit, buf.data(), 100), 100u);
  EXPECT_EQ(board_frameport_recv(kUnit, buf.data(), buf.size()), 0u);
}

TEST(BoardFrameport, APortSendsReadsAndNamesItsAddressAndLine) {
  port_pair p;
  ASSERT_TRUE(board_frameport_present(kUnit));
  EXPECT_FALSE(board_frameport_present(0));
  EXPECT_FALSE(board_frameport_present(BOARD_FRAMEPORTS));
  uint8_t mac[6];
  board_frameport_mac(kUnit, mac);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(kMac, kMac + 6));
  EXPECT_EQ(board_frameport_irq(kUnit), kIrq);
  std::vector<uint8_t> f(64, 0x5a);
  ASSERT_EQ(board_frameport_send(kUnit, f.data(), f.size()), 0);
  std::vector<uint8_t> got(100);
  ASSERT_EQ(read(p.far, got.data(), got.size()), 64);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 64), f);
  EXPECT_EQ(board_frameport_send(0, f.data(), f.size()), ENXIO) << "no port";
  ASSERT_EQ(write(p.far, f.data(), 20), 20);
  EXPECT_EQ(board_frameport_recv(kUnit, got.data(), got.size()), 20u) << "read on demand, without a poll first";
}

TEST(BoardFrameport, AFullPortDropsAndCounts) {
  port_pair p;
  uint8_t f[16] = {};
  int sent = 0;
  // More than the port keeps, in rounds the socket's buffer can hold.
  for (int round = 0; round < 6; round++) {
    for (int i = 0; i < 100; i++)
      if (write(p.far, f, sizeof f) == sizeof f) sent++;
    board_frameports_poll();
  }
  uint8_t buf[32];
  int got = 0;
  while (board_frameport_recv(kUnit, buf, sizeof buf) != 0) got++;
  EXPECT_EQ(static_cast<uint64_t>(got) + board_frameport_drops(kUnit), static_cast<uint64_t>(sent));
  EXPECT_EQ(got, 512);
  EXPECT_EQ(board_frameport_drops(kUnit), static_cast<uint64_t>(sent - 512));
}

// The I/O thread: a frame that lands on the descriptor wakes a waiting CPU
// and is what the models' next look finds; with nothing new, the look
// finds nothing.
TEST(BoardFrameport, AnArrivalWakesTheWaitingCpuAndTheNextLookFindsIt) {
  port_pair p;
  EXPECT_EQ(board_frameport_next(kUnit), 0u);
  (void)board_cpu_wait(0);  // a wake left by an earlier test
  const uint64_t before = board_frameport_arrivals();
  std::vector<uint8_t> f(90, 0x33);
  ASSERT_EQ(write(p.far, f.data(), f.size()), 90);
  // The wait ends woken by the arrival, not at its limit.
  EXPECT_TRUE(board_cpu_wait(uint64_t{5} * 1000 * 1000 * 1000));
  ASSERT_NE(board_frameport_arrivals(), before) << "no arrival reported";
  EXPECT_EQ(board_frameport_next(kUnit), 90u);
  EXPECT_EQ(board_frameport_next(kUnit), 90u) << "a look leaves the frame waiting";
  std::vector<uint8_t> got(100);
  EXPECT_EQ(board_frameport_recv(kUnit, got.data(), got.size()), 90u);
  EXPECT_EQ(board_frameport_next(kUnit), 0u);
}

TEST(BoardFrameport, SettingsNameTheDescriptor) {
  EXPECT_LT(board_frameport_open("nothing:at-all"), 0);
  EXPECT_LT(board_frameport_open("dgram:only-one-path"), 0);
  const std::string pa = testing::TempDir() + "/fp_a." + std::to_string(getpid());
  const std::string pb = testing::TempDir() + "/fp_b." + std::to_string(getpid());
  int a = board_frameport_open("dgram:" + pa + "," + pb);
  int b = board_frameport_open("dgram:" + pb + "," + pa);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(board_frameport_attach(0, a, kMac, 10));
  ASSERT_TRUE(board_frameport_attach(2, b, kMac, 12));
  EXPECT_FALSE(board_frameport_attach(2, b, kMac, 12)) << "attached already";
  uint8_t f[40] = {1, 2, 3};
  ASSERT_EQ(board_frameport_send(0, f, sizeof f), 0);
  uint8_t got[64];
  EXPECT_EQ(board_frameport_recv(2, got, sizeof got), sizeof f);
  EXPECT_EQ(got[2], 3);
  board_frameport_detach(0);
  board_frameport_detach(2);
}

// ---- TAP and veth ports in a network namespace ----

// What a child in its own namespace reports: "" when all held, "skip: ..."
// when the machine lacks what the check needs, else the failure.
using ns_check = std::string (*)();

std::string link_up(const char *name) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq r = {};
  snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
  int ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0 ? 0 : -1;
  r.ifr_flags |= IFF_UP;
  if (ok == 0) ok = ioctl(s, SIOCSIFFLAGS, &r);
  if (s >= 0) close(s);
  return ok == 0 ? "" : std::string("bringing up ") + name + ": " + strerror(errno);
}

// A packet socket of the Linux stack on an interface.
int linux_socket(const char *name) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, __builtin_bswap16(0x8850));
  if (fd < 0) return -1;
  struct sockaddr_ll a = {};
  a.sll_family = AF_PACKET;
  a.sll_protocol = __builtin_bswap16(0x8850);
  a.sll_ifindex = static_cast<int>(if_nametoindex(name));
  if (a.sll_ifindex == 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> tnp_frame(uint8_t tag, size_t len) {
  std::vector<uint8_t> f(len, tag);
  const uint8_t head[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, tag, 0x88, 0x50};
  memcpy(f.data(), head, sizeof head);
  return f;
}

// Waits up to a second for a frame of type 0x8850 with the tag on the
// Linux socket (reads of other frames, such as the stack's own, are
// skipped); its length, or 0.
size_t linux_receive(int fd, uint8_t tag, std::vector<uint8_t> *out) {
  for (int i = 0; i < 1000; i++) {
    std::vector<uint8_t> b(2000);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    if (n >= 14 && b[12] == 0x88 && b[13] == 0x50 && b[11] == tag) {
      b.resize(static_cast<size_t>(n));
      *out = b;
      return b.size();
    }
    if (n < 0) usleep(1000);
  }
  return 0;
}

size_t port_receive(uint8_t tag, std::vector<uint8_t> *out) {
  for (int i = 0; i < 1000; i++) {
    board_frameports_poll();
    std::vector<uint8_t> b(2000);
    size_t n = board_frameport_recv(kUnit, b.data(), b.size());
    if (n >= 14 && b[12] == 0x88 && b[13] == 0x50 && b[11] == tag) {
      b.resize(n);
      *out = b;
      return n;
    }
    if (n == 0) usleep(1000);
  }
  return 0;
}

// Frames of 60 and 1514 bytes both ways between the port and the Linux
// socket on `far`.
std::string both_ways(const char *far) {
  if (std::string e = link_up(far); !e.empty()) return e;
  int fd = linux_socket(far);
  if (fd < 0) return std::string("a packet socket on ") + far + ": " + strerror(errno);
  std::string fail;
  uint8_t tag = 1;
  for (size_t len : {60, 1514}) {
    std::vector<uint8_t> f = tnp_frame(tag, len), got;
    if (board_frameport_send(kUnit, f.data(), f.size()) != 0) fail = "the port could not send";
    else if (linux_receive(fd, tag, &got) != len || got != f) fail = "Linux did not get the port's frame whole";
    tag++;
    f = tnp_frame(tag, len);
    if (fail.empty() && send(fd, f.data(), f.size(), 0) != static_cast<ssize_t>(len))
      fail = std::string("Linux could not send: ") + strerror(errno);
    else if (fail.empty() && (port_receive(tag, &got) != len || got != f))
      fail = "the port did not get Linux's frame whole";
    tag++;
    if (!fail.empty()) break;
  }
  close(fd);
  return fail;
}

std::string tap_check() {
  int fd = board_frameport_open("tap:htnp0");
  if (fd < 0) return std::string("skip: no TAP device (") + strerror(errno) + ")";
  if (!board_frameport_attach(kUnit, fd, kMac, kIrq)) return "attach failed";
  std::string r = link_up("htnp0");
  if (r.empty()) r = both_ways("htnp0");
  board_frameport_detach(kUnit);
  return r;
}

std::string veth_check() {
  if (std::system("ip link add htnpa type veth peer name htnpb >/dev/null 2>&1") != 0)
    return "skip: no veth pair (the ip command or the veth driver is missing)";
  if (std::string e = link_up("htnpa"); !e.empty()) return e;
  int fd = board_frameport_open("packet:htnpa");
  if (fd < 0) return std::string("a packet port on htnpa: ") + strerror(errno);
  if (!board_frameport_attach(kUnit, fd, kMac, kIrq)) return "attach failed";
  std::string r = both_ways("htnpb");
  board_frameport_detach(kUnit);
  return r;
}

// A burst sent faster than the host takes it: frames numbered 0..n-1 on a
// packet port, read back on the veth's far end. Every frame that leaves
// leaves in order, and each one that does not is counted as lost; a burst
// no longer than the transmit queue loses none.
std::string burst_check(uint32_t n, bool within_bound) {
  if (std::system("ip link add htnpa type veth peer name htnpb >/dev/null 2>&1") != 0)
    return "skip: no veth pair (the ip command or the veth driver is missing)";
  if (std::string e = link_up("htnpa"); !e.empty()) return e;
  if (std::string e = link_up("htnpb"); !e.empty()) return e;
  int fd = linux_socket("htnpb");
  if (fd < 0) return std::string("a packet socket on htnpb: ") + strerror(errno);
  int big = 64 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  int pfd = board_frameport_open("packet:htnpa");
  if (pfd < 0 || !board_frameport_attach(kUnit, pfd, kMac, kIrq)) return "a packet port on htnpa";
  std::string fail;
  for (uint32_t i = 0; i < n && fail.empty(); i++) {
    std::vector<uint8_t> f = tnp_frame(7, 60);
    memcpy(f.data() + 14, &i, sizeof i);
    if (board_frameport_send(kUnit, f.data(), f.size()) != 0) fail = "the port could not send";
  }
  uint32_t got = 0, next = 0;
  for (int idle = 0; fail.empty() && idle < 300;) {
    std::vector<uint8_t> b(2000);
    ssize_t len = recv(fd, b.data(), b.size(), 0);
    if (len < 0) {
      usleep(1000);
      idle++;
      continue;
    }
    if (len < 18 || b[12] != 0x88 || b[13] != 0x50 || b[11] != 7) continue;
    uint32_t seq;
    memcpy(&seq, b.data() + 14, sizeof seq);
    if (seq < next) fail = "frame " + std::to_string(seq) + " came after frame " + std::to_string(next - 1);
    next = seq + 1;
    got++;
  }
  const uint64_t lost = board_frameport_send_losses(kUnit);
  board_frameport_detach(kUnit);
  close(fd);
  if (!fail.empty()) return fail;
  if (got + lost != n)
    return std::to_string(got) + " frames came and " + std::to_string(lost) + " were counted lost of " +
           std::to_string(n);
  if (within_bound && lost != 0) return std::to_string(lost) + " frames lost within the queue's bound";
  return "";
}

// A veth pair in a namespace with no frames of its own (IPv6's on a link
// coming up), a Linux packet socket on one end (*fd) and a packet port on
// the other (*pfd) whose host queue holds thousands of frames; "" or why
// not (a "skip: " when this host cannot make the pair).
std::string quiet_pair_with_large_queue(int *fd, int *pfd) {
  for (const char *knob : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"})
    if (FILE *f = fopen(knob, "w")) {
      fputs("1", f);
      fclose(f);
    }
  if (std::system("ip link add htnpa type veth peer name htnpb >/dev/null 2>&1") != 0)
    return "skip: no veth pair (the ip command or the veth driver is missing)";
  if (std::string e = link_up("htnpa"); !e.empty()) return e;
  if (std::string e = link_up("htnpb"); !e.empty()) return e;
  *fd = linux_socket("htnpb");
  if (*fd < 0) return std::string("a packet socket on htnpb: ") + strerror(errno);
  *pfd = board_frameport_open("packet:htnpa");
  int big = 64 << 20;
  if (*pfd < 0 || setsockopt(*pfd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    return std::string("a packet port on htnpa with a large queue: ") + strerror(errno);
  return "";
}

// Arrivals past what the port's FIFO holds stay queued in the host until
// the board takes frames, and none is lost: 1,536 numbered frames from the
// Linux side, three FIFOs' worth, wait in the packet socket's queue (made
// large enough to hold them) before the board takes any.
std::string held_in_host_check() {
  constexpr uint32_t kFrames = 1536;
  // Only a board that reads on once it has room takes the held frames.
  int fd = -1, pfd = -1;
  if (std::string e = quiet_pair_with_large_queue(&fd, &pfd); !e.empty()) return e;
  if (!board_frameport_attach(kUnit, pfd, kMac, kIrq)) return "attach failed";
  std::string fail;
  for (uint32_t i = 0; i < kFrames && fail.empty(); i++) {
    std::vector<uint8_t> f = tnp_frame(9, 60);
    memcpy(f.data() + 14, &i, sizeof i);
    if (send(fd, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size()))
      fail = std::string("Linux could not send: ") + strerror(errno);
  }
  usleep(100000);
  uint32_t next = 0;
  for (int idle = 0; fail.empty() && next < kFrames && idle < 2000;) {
    std::vector<uint8_t> b(2000);
    size_t n = board_frameport_recv(kUnit, b.data(), b.size());
    if (n == 0) {
      usleep(1000);
      idle++;
      continue;
    }
    if (n < 18 || b[12] != 0x88 || b[13] != 0x50 || b[11] != 9) continue;
    uint32_t seq;
    memcpy(&seq, b.data() + 14, sizeof seq);
    if (seq != next) fail = "frame " + std::to_string(seq) + " came where frame " + std::to_string(next) + " was due";
    next++;
  }
  const uint64_t drops = board_frameport_drops(kUnit);
  board_frameport_detach(kUnit);
  close(fd);
  if (!fail.empty()) return fail;
  if (drops != 0) return std::to_string(drops) + " frames dropped by the port";
  if (next != kFrames) return std::to_string(next) + " of " + std::to_string(kFrames) + " frames came";
  return "";
}

// A burst already waiting in the host when the port starts reading is
// reported as it is read, as a controller moderates its interrupts: once
// at the first frame and then once a batch, so the CPU may take frames
// while the rest are still coming in, and not once a frame. The FIFO's
// BOARD_FRAMEPORT_RECV_SLOTS frames are read at attach and the thread stops
// there, full.
std::string reported_in_batches_check() {
  constexpr uint32_t kFifo = BOARD_FRAMEPORT_RECV_SLOTS, kFrames = 2 * kFifo;
  int fd = -1, pfd = -1;
  if (std::string e = quiet_pair_with_large_queue(&fd, &pfd); !e.empty()) return e;
  for (uint32_t i = 0; i < kFrames; i++) {
    std::vector<uint8_t> f = tnp_frame(5, 60);
    memcpy(f.data() + 14, &i, sizeof i);
    if (send(fd, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size()))
      return std::string("Linux could not send: ") + strerror(errno);
  }
  usleep(100000);
  const uint64_t before = board_frameport_arrivals();
  if (!board_frameport_attach(kUnit, pfd, kMac, kIrq)) return "attach failed";
  // The thread reads until the FIFO is full and then waits for room.
  for (int i = 0; i < 1000 && board_frameport_next(kUnit) == 0; i++) usleep(1000);
  usleep(200000);
  const uint64_t told = board_frameport_arrivals() - before;
  uint32_t taken = 0;
  std::vector<uint8_t> b(2000);
  for (int idle = 0; taken < kFrames && idle < 1000;) {
    if (board_frameport_recv(kUnit, b.data(), b.size()) != 0) {
      taken++;
    } else {
      usleep(1000);
      idle++;
    }
  }
  board_frameport_detach(kUnit);
  close(fd);
  constexpr uint64_t kBatches = kFifo / BOARD_FRAMEPORT_REPORT_BATCH;
  if (told < kBatches || told > kBatches + 2)
    return "a full FIFO of " + std::to_string(kFifo) + " frames was reported " + std::to_string(told) +
           " times, not once a batch of " + std::to_string(BOARD_FRAMEPORT_REPORT_BATCH);
  if (taken != kFrames) return std::to_string(taken) + " of " + std::to_string(kFrames) + " frames came";
  return "";
}

// ---- A controller model sending through a port ----

// A PRO/1000 model on the board, its registers in a memory window, sending
// through the packet port on htnpa, driven as its driver drives it: a
// transmit ring in board memory, its tail advanced over frames numbered
// 0..n-1 and descriptors reclaimed once the controller writes them back.
constexpr uint64_t kEmBar = 0xfebe0000;
constexpr uint32_t kRing = 0x100000, kBufs = 0x200000, kDescs = 4096, kFrameLen = 60;
constexpr uint32_t TCTL = 0x0400, TDBAL = 0x3800, TDBAH = 0x3804, TDLEN = 0x3808, TDH = 0x3810, TDT = 0x3818,
                   ICR = 0x00C0;

void em_write(uint32_t off, uint32_t v) { board_mmio_write32(kEmBar + off, v); }
uint32_t em_read(uint32_t off) { return board_mmio_read32(kEmBar + off); }

uint8_t *em_desc(uint32_t i) { return static_cast<uint8_t *>(board_phys(kRing + 16u * i, 16)); }

// Puts frame `seq` in descriptor i (one descriptor a frame, end of packet
// and report status).
void em_fill(uint32_t i, uint32_t seq) {
  const uint32_t buf = kBufs + 64u * i;
  std::vector<uint8_t> f = tnp_frame(3, kFrameLen);
  memcpy(f.data() + 14, &seq, sizeof seq);
  memcpy(board_phys(buf, kFrameLen), f.data(), kFrameLen);
  uint8_t *d = em_desc(i);
  const uint64_t addr = buf;
  const uint32_t lower = kFrameLen | 0x09u << 24;
  memset(d, 0, 16);
  memcpy(d, &addr, 8);
  memcpy(d + 8, &lower, 4);
}

// Sends n frames through the model; `down` takes the port's interface down
// first, so the host refuses every frame. With the host taking frames,
// every one arrives, in order, and at no time has the controller written
// back more descriptors than the Linux side has received plus what the
// port's transmit queue holds; with the host refusing them, the
// transmitter still goes through the whole burst and the port counts each
// frame lost.
std::string em_burst_check(uint32_t n, bool down) {
  int fd = -1, pfd = -1;
  if (std::string e = quiet_pair_with_large_queue(&fd, &pfd); !e.empty()) return e;
  int big = 64 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  board_config cfg;
  cfg.memsize = 16u << 20;
  char dev[160];
  snprintf(dev, sizeof dev, "0:5.0 8086:100e 020000 pin=A mem=0x10:mem:0x20000 cfgw=0x10:0x%llx cmd=7",
           static_cast<unsigned long long>(kEmBar));
  cfg.settings = {{"pci.dev.0", dev}, {"em.0:5.0.wire", std::to_string(kUnit)}};
  board_load(cfg);
  if (!board_frameport_attach(kUnit, pfd, kMac, kIrq)) return "attach failed";
  if (down && std::system("ip link set htnpa down") != 0) return "taking htnpa down";
  em_write(TDBAL, kRing);
  em_write(TDBAH, 0);
  em_write(TDLEN, kDescs * 16);
  em_write(TDH, 0);
  em_write(TDT, 0);
  em_write(TCTL, 0x2);
  (void)em_read(ICR);
  std::string fail;
  uint32_t queued = 0, completed = 0, received = 0, next = 0, tail = 0, reclaim = 0;
  bool held = false, told = false;
  auto take = [&] {
    std::vector<uint8_t> b(2000);
    for (ssize_t len; fail.empty() && (len = recv(fd, b.data(), b.size(), 0)) >= 0;) {
      if (len < 18 || b[12] != 0x88 || b[13] != 0x50 || b[11] != 3) continue;
      uint32_t seq;
      memcpy(&seq, b.data() + 14, sizeof seq);
      if (seq != next) fail = "frame " + std::to_string(seq) + " came where frame " + std::to_string(next) + " was due";
      next = seq + 1;
      received++;
    }
  };
  for (int idle = 0; fail.empty() && completed < n && idle < 5000;) {
    // Reclaims what the controller wrote back, then looks at what Linux
    // has: every frame written back is there or in the port's queue.
    uint32_t done = 0;
    for (; reclaim != tail && (em_desc(reclaim)[12] & 0x01); reclaim = (reclaim + 1) % kDescs) done++;
    completed += done;
    if (!down) take();
    if (!down && completed > received + BOARD_FRAMEPORT_SEND_SLOTS)
      fail = std::to_string(completed) + " descriptors written back when " + std::to_string(received) +
             " frames had left";
    if ((em_read(ICR) & 0x01) != 0) told = true;
    // Fills the free descriptors and moves the tail over them.
    uint32_t filled = 0;
    for (; queued < n && (tail + 1) % kDescs != reclaim; tail = (tail + 1) % kDescs, filled++) em_fill(tail, queued++);
    if (filled != 0) {
      em_write(TDT, tail);
      held |= em_read(TDH) != tail;
    }
    if (done == 0 && filled == 0) {
      usleep(100);
      idle++;
    }
    board_time_pause();  // the controller's window
  }
  for (int idle = 0; !down && fail.empty() && received < n && idle < 1000; idle++) {
    take();
    usleep(1000);
  }
  // The last frames written back may still be in the port's queue.
  for (int i = 0; i < 1000 && down && board_frameport_send_losses(kUnit) < n; i++) usleep(1000);
  const uint64_t lost = board_frameport_send_losses(kUnit);
  board_frameport_detach(kUnit);
  close(fd);
  if (!fail.empty()) return fail;
  if (completed != n) return std::to_string(completed) + " of " + std::to_string(n) + " descriptors written back";
  if (!told) return "no transmit interrupt cause";
  if (down) return lost == n ? "" : std::to_string(lost) + " of " + std::to_string(n) + " refused frames counted lost";
  if (!held) return "the transmitter never waited for the wire (the host took frames as fast as they were sent)";
  if (lost != 0) return std::to_string(lost) + " frames lost";
  if (received != n) return std::to_string(received) + " of " + std::to_string(n) + " frames came";
  return "";
}

std::string em_burst_into_slow_peer() { return em_burst_check(16 * BOARD_FRAMEPORT_SEND_SLOTS, false); }
std::string em_burst_into_refusing_host() { return em_burst_check(4 * BOARD_FRAMEPORT_SEND_SLOTS, true); }

std::string burst_within_bound() { return burst_check(BOARD_FRAMEPORT_SEND_SLOTS, true); }
std::string burst_past_bound() { return burst_check(8 * BOARD_FRAMEPORT_SEND_SLOTS, false); }

// Runs a check in a child that has a network namespace of its own, which
// goes with it.
std::string in_namespace(ns_check check) {
  int p[2];
  if (pipe(p) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string r = unshare(CLONE_NEWNET) == 0
                        ? check()
                        : std::string("skip: no network namespace of our own (") + strerror(errno) + ")";
    if (write(p[1], r.data(), r.size()) < 0) _exit(2);
    _exit(0);
  }
  close(p[1]);
  std::string r;
  char b[256];
  for (ssize_t n; (n = read(p[0], b, sizeof b)) > 0;) r.append(b, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  (void)waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r += " (the child did not end cleanly)";
  return r;
}

// Runs a check in a namespace of its own and expects it to find nothing
// wrong; false (having said why) when the check cannot run here.
bool check_in_namespace(const char *what, ns_check check) {
  SCOPED_TRACE(what);
  std::string r = in_namespace(check);
  if (r.rfind("skip: ", 0) == 0) {
    printf("%s not tested: %s\n", what, r.c_str() + 6);
    return false;
  }
  EXPECT_EQ(r, "");
  return true;
}

struct named_check {
  const char *name;
  ns_check check;
};

// Runs each check in turn, each in a namespace of its own, until one
// cannot run here.
void check_each_in_namespace(std::initializer_list<named_check> checks) {
  for (const named_check &c : checks)
    if (!check_in_namespace(c.name, c.check)) return;
}

TEST(BoardFrameport, TapAndVethPortsCarryWholeFramesToAndFromTheLinuxStack) {
  check_each_in_namespace({{"tap port", tap_check}, {"veth port", veth_check}});
}

TEST(BoardFrameport, ABurstLeavesInOrderAndLosesOnlyPastTheQueue) {
  check_each_in_namespace({{"a burst as long as the queue", burst_within_bound},
                           {"a burst eight times the queue", burst_past_bound}});
}

TEST(BoardFrameport, ArrivalsPastTheFifoWaitInTheHostAndNoneIsLost) {
  (void)check_in_namespace("arrivals past the FIFO", held_in_host_check);
}

TEST(BoardFrameport, ABurstIsReportedOnceABatchWhileItIsRead) {
  (void)check_in_namespace("a burst waiting in the host", reported_in_batches_check);
}

TEST(BoardFrameport, AControllerSendsAsFastAsTheWireTakesFramesAndLosesNone) {
  check_each_in_namespace({{"a burst sixteen times the queue into a slower peer", em_burst_into_slow_peer},
                           {"a burst the host refuses", em_burst_into_refusing_host}});
}

}  // namespace
