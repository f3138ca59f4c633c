// The frame ports: whole Ethernet frames between the board and host
// descriptors, each port with its MAC and its interrupt line.

#include "board_frameport.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"

namespace {

constexpr size_t kMaxWaiting = 512;

// A TAP or packet port's two FIFOs, between the CPU thread and the board's
// host threads, so the host's work on a frame is off the CPU thread. Sent
// frames are copied in at the send, as a controller's DMA engine reads a
// frame before it writes the descriptor back, and the send thread writes
// them out in order; a frame sent while the queue is full is lost, as on a
// wire, and counted. Arrivals are read by the I/O thread while the receive
// FIFO has room; the rest stay queued in the host until the CPU takes a
// frame. Each queue has one producer and one consumer. The two threads are
// apart so that the host's work on a frame written (a TAP's write runs the
// far stack's receive) does not hold up reading the next arrival.
// The receive FIFO is short, about what a controller's own receive buffer
// holds, and the host's queue (a TAP's) holds the rest: a CPU thread the
// host held up for a while then finds no more frames waiting than the
// kernel's input queues take, so what cannot be carried is dropped in the
// host, before the kernel has spent anything on it (with 512 slots a full
// FIFO and a receive ring overran the 666 full frames of IPv4's forwarding
// queue at once).
constexpr uint32_t kSendSlots = BOARD_FRAMEPORT_SEND_SLOTS;
constexpr uint32_t kRecvSlots = BOARD_FRAMEPORT_RECV_SLOTS;

// Each index a thread moves on every frame has a cache line of its own, so
// that a frame's hand-off does not also pull the other side's line across.
constexpr size_t kLine = 64;

struct host_queues {
  std::vector<uint8_t> out[kSendSlots];
  alignas(kLine) std::atomic<uint32_t> out_head{0};  // taken by the send thread
  alignas(kLine) std::atomic<uint32_t> out_tail{0};  // put by the CPU
  std::vector<uint8_t> in[kRecvSlots];
  alignas(kLine) std::atomic<uint32_t> in_head{0};   // taken by the CPU
  alignas(kLine) std::atomic<uint32_t> in_tail{0};   // put by the I/O thread
  alignas(kLine)
  std::atomic<bool> in_full{false};                // the I/O thread stopped reading
  std::atomic<bool> in_resume{false};              // the CPU made room since
  std::atomic<int> fd{-1};                         // -1 once the port lets go of it
  std::atomic<bool> in_busy{false};                // the I/O thread is using fd
  std::atomic<bool> out_busy{false};               // the send thread is using fd
  std::atomic<bool> out_wanted{false};             // a transmitter waits for room (board_frameport_send_ready)
  struct sockaddr_un peer = {};
  bool has_peer = false;
  std::atomic<uint64_t> losses{0};
};

struct port {
  int fd = -1;
  struct sockaddr_un peer = {};  // a datagram socket's far end, when it has one
  bool has_peer = false;
  uint8_t mac[6] = {};
  int irq = -1;
  std::deque<std::vector<uint8_t>> waiting;
  uint64_t drops = 0;
  bool line = false;
  bool watched = false;  // the I/O thread reports its arrivals
  uint64_t seen = 0;     // arrivals[unit] when the descriptor was last read to its end
  bool deferred = false; // frames go through host_queues and the board's host threads
  uint64_t losses = 0;   // frames lost at a synchronous send
  // Flow control from the far end (frameport.N.pause=on): a frame the host
  // socket cannot take yet waits here, and the port takes no other until
  // it has gone, as a transmitter paused by its link partner waits.
  bool pause = false;
  std::vector<uint8_t> held;
};
port ports[BOARD_FRAMEPORTS];
// Made at a port's first deferred attach and kept: the I/O and send
// threads may look at a queue at any time.
std::atomic<host_queues *> hostq[BOARD_FRAMEPORTS];
bool timer_registered;

// The board's I/O thread waits on every watched descriptor at once and
// counts each arrival it reports, then wakes a halted CPU; it and the send
// thread run no kernel code. The CPU reads a descriptor only when its count moved, so an
// interrupt window with nothing to read makes no host call.
std::atomic<uint64_t> arrivals[BOARD_FRAMEPORTS];
std::atomic<uint64_t> all_arrivals;
int epfd = -1;
// Wakes the I/O thread for a receive FIFO with room again.
int recv_wake = -1;
constexpr uint32_t kRecvWake = BOARD_FRAMEPORTS;
// Wakes the send thread for frames to send; `send_sleeping` is set while it
// waits (or is about to), so a send makes a host call only then.
int send_wake = -1;
std::atomic<bool> send_sleeping{false};

ssize_t host_send(int fd, const sockaddr_un *peer, const void *frame, size_t len) {
  return peer != nullptr ? sendto(fd, frame, len, 0, reinterpret_cast<const struct sockaddr *>(peer), sizeof *peer)
                         : write(fd, frame, len);
}

void arrived() {
  all_arrivals.fetch_add(1, std::memory_order_release);
  board_cpu_wake();
}

// Writes what the port's send queue holds, in order; true when it wrote
// any.
bool drain(host_queues &q) {
  uint32_t head = q.out_head.load(std::memory_order_relaxed);
  if (head == q.out_tail.load()) return false;
  q.out_busy.store(true);
  int fd = q.fd.load();
  for (uint32_t tail; head != (tail = q.out_tail.load(std::memory_order_acquire));) {
    for (; head != tail; head++) {
      const std::vector<uint8_t> &f = q.out[head % kSendSlots];
      // The host drops what it cannot take (a TAP's queue, a full socket
      // buffer), as a wire loses a frame: counted, and nothing is retried.
      if (fd >= 0 && host_send(fd, q.has_peer ? &q.peer : nullptr, f.data(), f.size()) != static_cast<ssize_t>(f.size()))
        q.losses.fetch_add(1, std::memory_order_relaxed);
      q.out_head.store(head + 1, std::memory_order_release);
      // A transmitter stopped at the full queue goes on once half of it is
      // written, so a halted CPU is woken once for a run of frames rather
      // than for each.
      if (q.out_tail.load(std::memory_order_relaxed) - (head + 1) <= kSendSlots / 2 && q.out_wanted.load() &&
          q.out_wanted.exchange(false))
        arrived();
    }
  }
  q.out_busy.store(false);
  return true;
}

void report(uint32_t unit) {
  arrivals[unit].fetch_add(1, std::memory_order_release);
  arrived();
}

// Reads arrivals into the port's receive FIFO while it has room. The CPU
// is told as a controller's interrupt moderation tells it: at the first
// frame read after a quiet spell (the host had none, or the FIFO was
// full), then every BOARD_FRAMEPORT_REPORT_BATCH frames, and at the end of
// the read for what was not yet told; a burst is taken while it is read
// rather than all at once when the FIFO fills.
void read_in(host_queues &q, uint32_t unit) {
  static uint8_t buf[BOARD_FRAME_MAX];
  q.in_busy.store(true);
  int fd = q.fd.load();
  bool first = true;
  uint32_t untold = 0;
  while (fd >= 0) {
    uint32_t tail = q.in_tail.load(std::memory_order_relaxed);
    if (tail - q.in_head.load() == kRecvSlots) {
      // Full: the CPU's next take finds in_full and has the thread read on.
      q.in_full.store(true);
      if (tail - q.in_head.load() == kRecvSlots) break;
      q.in_full.store(false);
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    q.in[tail % kRecvSlots].assign(buf, buf + n);
    q.in_tail.store(tail + 1, std::memory_order_release);
    if (first || ++untold == BOARD_FRAMEPORT_REPORT_BATCH) {
      report(unit);
      first = false;
      untold = 0;
    }
  }
  if (untold != 0) report(unit);
  q.in_busy.store(false);
}

bool drain_all() {
  bool wrote = false;
  for (auto &a : hostq)
    if (host_queues *q = a.load(std::memory_order_acquire)) wrote |= drain(*q);
  return wrote;
}

void io_thread() {
  (void)pthread_setname_np(pthread_self(), "board-io");
  struct epoll_event ev[BOARD_FRAMEPORTS + 1];
  for (;;) {
    int n = epoll_wait(epfd, ev, BOARD_FRAMEPORTS + 1, -1);
    bool any = false;
    for (int i = 0; i < n; i++) {
      uint32_t u = ev[i].data.u32;
      if (u == kRecvWake) {
        uint64_t v;
        (void)!read(recv_wake, &v, sizeof v);
        continue;
      }
      host_queues *q = hostq[u].load(std::memory_order_acquire);
      if (q != nullptr && q->fd.load() >= 0) {
        q->in_resume.store(false);
        read_in(*q, u);
        continue;
      }
      arrivals[u].fetch_add(1, std::memory_order_release);
      any = true;
    }
    // Ports whose receive FIFO the CPU has made room in read on.
    for (uint32_t u = 0; u < BOARD_FRAMEPORTS; u++) {
      host_queues *q = hostq[u].load(std::memory_order_acquire);
      if (q != nullptr && q->in_resume.exchange(false)) read_in(*q, u);
    }
    if (any) arrived();
  }
}

void send_thread() {
  (void)pthread_setname_np(pthread_self(), "board-send");
  // The thread is the ports' wires: a TAP's write runs the far stack's
  // receive in this thread, about twice what the I/O thread's read of a
  // frame costs, and a controller sends only as fast as this thread
  // writes. Where the CPU thread, the I/O thread and the host's own
  // programs share too few cores, it goes first (when the host lets a
  // thread raise its priority), so that what cannot be carried waits
  // upstream, in the host's queue towards the board, rather than in the
  // kernel's.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
  for (;;) {
    // Sleeps only once every queue is seen empty after saying so: a send
    // after the look finds send_sleeping set and wakes the thread.
    send_sleeping.store(true);
    if (drain_all()) {
      send_sleeping.store(false);
      continue;
    }
    struct pollfd p = {send_wake, POLLIN, 0};
    (void)poll(&p, 1, -1);
    send_sleeping.store(false);
    uint64_t v;
    (void)!read(send_wake, &v, sizeof v);
  }
}

// Watches a port's descriptor (edge-triggered: each arrival reports
// again, and the CPU makes no host call to arm it); a descriptor the host
// cannot watch is read at every window.
// A forked child has no I/O or send thread: its ports are read at every
// window, and a port it attaches starts threads of its own.
void forget_io_thread() {
  epfd = -1;
  recv_wake = -1;
  send_wake = -1;
  for (int unit = 0; unit < BOARD_FRAMEPORTS; unit++) {
    ports[unit].watched = false;
    ports[unit].deferred = false;
    // The parent's threads write what its queues held; what the port had
    // read stays the parent's.
    if (host_queues *q = hostq[unit].load()) {
      q->fd.store(-1);
      q->in_busy.store(false);
      q->out_busy.store(false);
      q->out_head.store(q->out_tail.load());
      q->in_head.store(q->in_tail.load());
      q->in_full.store(false);
      q->in_resume.store(false);
    }
  }
}

bool watch(int unit, int fd) {
  if (epfd < 0) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return false;
    recv_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event wake = {};
    wake.events = EPOLLIN;
    wake.data.u32 = kRecvWake;
    if (recv_wake >= 0 && epoll_ctl(epfd, EPOLL_CTL_ADD, recv_wake, &wake) != 0) {
      close(recv_wake);
      recv_wake = -1;
    }
    static bool fork_hook = pthread_atfork(nullptr, nullptr, forget_io_thread) == 0;
    (void)fork_hook;
    std::thread(io_thread).detach();
    // Without either wake-up the ports are not deferred and need no send
    // thread.
    if (recv_wake >= 0) send_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (send_wake >= 0) std::thread(send_thread).detach();
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u32 = static_cast<uint32_t>(unit);
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Reads what the descriptor holds into the port, as far as it keeps frames
// (more are read and dropped, counted).
void fill(port &p) {
  static thread_local uint8_t buf[BOARD_FRAME_MAX];
  for (;;) {
    ssize_t n = read(p.fd, buf, sizeof buf);
    if (n <= 0) break;
    if (p.waiting.size() >= kMaxWaiting) {
      p.drops++;
      continue;
    }
    p.waiting.emplace_back(buf, buf + n);
  }
}

// Reads the port's descriptor when frames arrived on it since it was last
// read to its end.
void fill_if_arrived(int unit) {
  port &p = ports[unit];
  if (!p.watched) {
    fill(p);
    return;
  }
  uint64_t a = arrivals[unit].load(std::memory_order_acquire);
  if (a == p.seen) return;
  p.seen = a;
  fill(p);
}
// The far ends of the datagram sockets opened and not yet attached.
std::vector<std::pair<int, struct sockaddr_un>> dgram_peers;

// The receive FIFO the I/O thread fills, when the port has one.
host_queues *fifo(int unit) { return ports[unit].deferred ? hostq[unit].load(std::memory_order_relaxed) : nullptr; }

bool frames_wait(int unit) {
  if (const host_queues *q = fifo(unit)) return q->in_head.load(std::memory_order_relaxed) != q->in_tail.load(std::memory_order_acquire);
  return !ports[unit].waiting.empty();
}

void set_line(int unit) {
  port &p = ports[unit];
  bool want = frames_wait(unit);
  if (want == p.line || p.irq < 0) return;
  p.line = want;
  board_irq_set(p.irq, want);
}

// At every window: the ports with arrivals are read and their lines set.
void poll_check(uint64_t) {
  for (int unit = 0; unit < BOARD_FRAMEPORTS; unit++) {
    port &p = ports[unit];
    if (p.fd < 0) continue;
    if (!p.deferred) fill_if_arrived(unit);
    set_line(unit);
  }
}

int open_dgram(const std::string &arg) {
  size_t comma = arg.find(',');
  if (comma == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string own = arg.substr(0, comma), peer = arg.substr(comma + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (own.size() >= sizeof a.sun_path || peer.size() >= sizeof a.sun_path) {
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(a.sun_path, own.c_str(), own.size() + 1);
  (void)unlink(own.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // The peer may bind later: every send names it.
  memcpy(a.sun_path, peer.c_str(), peer.size() + 1);
  dgram_peers.push_back({fd, a});
  return fd;
}

int open_tap(const std::string &name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq r = {};
  r.ifr_flags = IFF_TAP | IFF_NO_PI;
  snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &r) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int open_packet(const std::string &ifname) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, __builtin_bswap16(ETH_P_ALL));
  if (fd < 0) return -1;
  struct sockaddr_ll a = {};
  a.sll_family = AF_PACKET;
  a.sll_protocol = __builtin_bswap16(ETH_P_ALL);
  struct ifreq r = {};
  snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname.c_str());
  if (ioctl(fd, SIOCGIFINDEX, &r) == 0) a.sll_ifindex = r.ifr_ifindex;
  if (a.sll_ifindex == 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
    int e = a.sll_ifindex == 0 ? ENODEV : errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// TAP devices and packet sockets are the host's network stack, whose work on
// each frame is what deferring saves; datagram sockets are the board's own
// peers (another hosted kernel, a test), which read what was sent at once.
bool host_stack(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return true;
  int domain = 0;
  socklen_t l = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &l) == 0 && domain == AF_PACKET;
}

// Waits (a second at most) for the send thread to write what the queue holds.
void wait_sent(host_queues &q) {
  for (int i = 0; i < 100000 && q.out_head.load() != q.out_tail.load(); i++) usleep(10);
}

bool parse_mac(const char *s, uint8_t mac[6]) {
  unsigned v[6];
  if (sscanf(s, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; i++) {
    if (v[i] > 0xff) return false;
    mac[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

}  // namespace

bool board_frameport_attach(int unit, int fd, const uint8_t mac[6], int irq) {
  if (unit < 0 || unit >= BOARD_FRAMEPORTS || ports[unit].fd >= 0 || fd < 0) return false;
  port &p = ports[unit];
  p = port{};
  p.fd = fd;
  memcpy(p.mac, mac, 6);
  p.irq = irq;
  for (auto it = dgram_peers.begin(); it != dgram_peers.end(); ++it)
    if (it->first == fd) {
      p.peer = it->second;
      p.has_peer = true;
      dgram_peers.erase(it);
      break;
    }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  p.seen = arrivals[unit].load();
  p.watched = watch(unit, fd);
  if (p.watched && recv_wake >= 0 && send_wake >= 0 && host_stack(fd)) {
    host_queues *q = hostq[unit].load();
    if (q == nullptr) {
      q = new host_queues;
      hostq[unit].store(q, std::memory_order_release);
    }
    wait_sent(*q);
    q->peer = p.peer;
    q->has_peer = p.has_peer;
    q->losses.store(0);
    q->fd.store(fd);
    p.deferred = true;
    // What waited before the port was watched is read now.
    q->in_resume.store(true);
    uint64_t one = 1;
    (void)!write(recv_wake, &one, sizeof one);
  }
  if (!timer_registered) board_timer_register(poll_check);
  timer_registered = true;
  return true;
}

void board_frameport_detach(int unit) {
  if (unit < 0 || unit >= BOARD_FRAMEPORTS || ports[unit].fd < 0) return;
  port &p = ports[unit];
  if (p.watched) (void)epoll_ctl(epfd, EPOLL_CTL_DEL, p.fd, nullptr);
  if (p.deferred) {
    // What was sent goes out before the descriptor closes.
    host_queues &q = *hostq[unit].load();
    wait_sent(q);
    q.fd.store(-1);
    while (q.in_busy.load() || q.out_busy.load()) sched_yield();
    q.in_head.store(q.in_tail.load());
    q.in_full.store(false);
    p.deferred = false;
  }
  close(p.fd);
  p.waiting.clear();
  set_line(unit);
  p.fd = -1;
}

int board_frameport_open(const std::string &spec) {
  size_t colon = spec.find(':');
  std::string kind = spec.substr(0, colon), arg = colon == std::string::npos ? "" : spec.substr(colon + 1);
  if (kind == "dgram") return open_dgram(arg);
  if (kind == "tap") return open_tap(arg);
  if (kind == "packet") return open_packet(arg);
  errno = EINVAL;
  return -1;
}

int board_frameport_default_irq(int unit) {
  static constexpr int kDefaultLines[BOARD_FRAMEPORTS] = {10, 11, 9, 6};
  return unit >= 0 && unit < BOARD_FRAMEPORTS ? kDefaultLines[unit] : -1;
}

void board_frameports_from_settings() {
  for (int unit = 0; unit < BOARD_FRAMEPORTS; unit++) {
    std::string base = "frameport." + std::to_string(unit);
    const char *spec = board_setting(base.c_str());
    if (spec == nullptr) continue;
    uint8_t mac[6] = {0x02, 0, 0, 0, static_cast<uint8_t>(unit), 0x01};
    if (const char *m = board_setting((base + ".mac").c_str()); m != nullptr && !parse_mac(m, mac))
      board_fail("halvern: %s.mac=%s: not a MAC address", base.c_str(), m);
    int irq = board_frameport_default_irq(unit);
    if (const char *l = board_setting((base + ".irq").c_str())) irq = strcmp(l, "none") == 0 ? -1 : atoi(l);
    if (irq != -1 && (irq < 0 || irq > 15)) board_fail("halvern: %s.irq: no such line", base.c_str());
    bool pause = false;
    if (const char *v = board_setting((base + ".pause").c_str())) {
      if (strcmp(v, "on") != 0 && strcmp(v, "off") != 0) board_fail("halvern: %s.pause=%s: on or off", base.c_str(), v);
      pause = strcmp(v, "on") == 0;
    }
    int fd = board_frameport_open(spec);
    if (fd < 0) board_fail("halvern: %s=%s: %s", base.c_str(), spec, strerror(errno));
    board_frameport_detach(unit);
    (void)board_frameport_attach(unit, fd, mac, irq);
    ports[unit].pause = pause;
  }
}

void board_frameports_poll() {
  for (int unit = 0; unit < BOARD_FRAMEPORTS; unit++) {
    port &p = ports[unit];
    if (p.fd < 0) continue;
    if (!p.deferred) fill(p);
    set_line(unit);
  }
}

size_t board_frameport_next(int unit) {
  if (!board_frameport_present(unit)) return 0;
  if (const host_queues *q = fifo(unit)) {
    uint32_t head = q->in_head.load(std::memory_order_relaxed);
    return head == q->in_tail.load(std::memory_order_acquire) ? 0 : q->in[head % kRecvSlots].size();
  }
  port &p = ports[unit];
  if (p.waiting.empty()) fill_if_arrived(unit);
  return p.waiting.empty() ? 0 : p.waiting.front().size();
}

uint64_t board_frameport_arrivals() { return all_arrivals.load(std::memory_order_acquire); }

bool board_frameport_present(int unit) { return unit >= 0 && unit < BOARD_FRAMEPORTS && ports[unit].fd >= 0; }

void board_frameport_mac(int unit, uint8_t mac[6]) {
  memset(mac, 0, 6);
  if (board_frameport_present(unit)) memcpy(mac, ports[unit].mac, 6);
}

int board_frameport_irq(int unit) { return board_frameport_present(unit) ? ports[unit].irq : -1; }

int board_frameport_send(int unit, const void *frame, size_t len) {
  if (!board_frameport_present(unit)) return ENXIO;
  port &p = ports[unit];
  if (p.deferred) {
    host_queues &q = *hostq[unit].load(std::memory_order_relaxed);
    uint32_t tail = q.out_tail.load(std::memory_order_relaxed);
    if (tail - q.out_head.load(std::memory_order_acquire) == kSendSlots) {
      q.losses.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    const uint8_t *f = static_cast<const uint8_t *>(frame);
    q.out[tail % kSendSlots].assign(f, f + len);
    q.out_tail.store(tail + 1);
    if (send_sleeping.load() && send_sleeping.exchange(false)) {
      uint64_t one = 1;
      (void)!write(send_wake, &one, sizeof one);
    }
    return 0;
  }
  ssize_t n = host_send(p.fd, p.has_peer ? &p.peer : nullptr, frame, len);
  if (n == static_cast<ssize_t>(len)) return 0;
  if (n >= 0) return EIO;
  if (errno == EAGAIN && p.pause) {
    const uint8_t *f = static_cast<const uint8_t *>(frame);
    p.held.assign(f, f + len);
    return 0;
  }
  // A peer that is not there (yet) or a full buffer loses the frame, as a
  // wire would.
  if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) {
    p.losses++;
    return 0;
  }
  return errno;
}

bool board_frameport_send_ready(int unit) {
  host_queues *q = board_frameport_present(unit) ? fifo(unit) : nullptr;
  if (q == nullptr && board_frameport_present(unit) && !ports[unit].held.empty()) {
    // A paused port sends its held frame first; a far end that went loses it.
    port &p = ports[unit];
    ssize_t n = host_send(p.fd, p.has_peer ? &p.peer : nullptr, p.held.data(), p.held.size());
    if (n < 0 && errno == EAGAIN) return false;
    if (n != static_cast<ssize_t>(p.held.size())) p.losses++;
    p.held.clear();
    return true;
  }
  if (q == nullptr) return true;
  auto full = [q] { return q->out_tail.load(std::memory_order_relaxed) - q->out_head.load(std::memory_order_acquire) == kSendSlots; };
  if (!full()) return true;
  // Said before the second look: the send thread, once it makes room,
  // finds it and tells the CPU.
  q->out_wanted.store(true);
  return !full();
}

uint64_t board_frameport_send_losses(int unit) {
  if (!board_frameport_present(unit)) return 0;
  const host_queues *q = fifo(unit);
  return ports[unit].losses + (q != nullptr ? q->losses.load(std::memory_order_relaxed) : 0);
}

uint8_t *board_frame_buffer() {
  static thread_local uint8_t buf[BOARD_FRAME_MAX];
  return buf;
}

size_t board_frameport_recv(int unit, void *buf, size_t len) {
  if (!board_frameport_present(unit)) return 0;
  if (host_queues *q = fifo(unit)) {
    uint32_t head = q->in_head.load(std::memory_order_relaxed);
    if (head == q->in_tail.load(std::memory_order_acquire)) return 0;
    const std::vector<uint8_t> &f = q->in[head % kRecvSlots];
    size_t n = f.size() < len ? f.size() : len;
    memcpy(buf, f.data(), n);
    q->in_head.store(head + 1);
    // The I/O thread stopped at a full FIFO: it reads on now there is room.
    if (q->in_full.load() && q->in_full.exchange(false)) {
      q->in_resume.store(true);
      uint64_t one = 1;
      (void)!write(recv_wake, &one, sizeof one);
    }
    set_line(unit);
    return n;
  }
  port &p = ports[unit];
  if (p.waiting.empty()) fill(p);
  if (p.waiting.empty()) return 0;
  std::vector<uint8_t> f = std::move(p.waiting.front());
  p.waiting.pop_front();
  size_t n = f.size() < len ? f.size() : len;
  memcpy(buf, f.data(), n);
  set_line(unit);
  return n;
}

uint64_t board_frameport_drops(int unit) { return board_frameport_present(unit) ? ports[unit].drops : 0; }
