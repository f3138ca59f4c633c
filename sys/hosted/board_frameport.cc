// The frame ports: whole Ethernet frames between the board and host
// descriptors, each port with its MAC and its interrupt line.

#include "board_frameport.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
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
};
port ports[BOARD_FRAMEPORTS];
bool timer_registered;

// The board's I/O thread waits on every watched descriptor at once and
// counts each arrival it reports, then wakes a halted CPU; it runs no
// kernel code. The CPU reads a descriptor only when its count moved, so an
// interrupt window with nothing to read makes no host call.
std::atomic<uint64_t> arrivals[BOARD_FRAMEPORTS];
std::atomic<uint64_t> all_arrivals;
int epfd = -1;

void io_thread() {
  struct epoll_event ev[BOARD_FRAMEPORTS];
  for (;;) {
    int n = epoll_wait(epfd, ev, BOARD_FRAMEPORTS, -1);
    for (int i = 0; i < n; i++) arrivals[ev[i].data.u32].fetch_add(1, std::memory_order_release);
    if (n > 0) {
      all_arrivals.fetch_add(1, std::memory_order_release);
      board_cpu_wake();
    }
  }
}

// Watches a port's descriptor (edge-triggered: each arrival reports
// again, and the CPU makes no host call to arm it); a descriptor the host
// cannot watch is read at every window.
// A forked child has no I/O thread: its ports are read at every window,
// and a port it attaches starts a thread of its own.
void forget_io_thread() {
  epfd = -1;
  for (port &p : ports) p.watched = false;
}

bool watch(int unit, int fd) {
  if (epfd < 0) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return false;
    static bool fork_hook = pthread_atfork(nullptr, nullptr, forget_io_thread) == 0;
    (void)fork_hook;
    std::thread(io_thread).detach();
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

void set_line(port &p) {
  bool want = !p.waiting.empty();
  if (want == p.line || p.irq < 0) return;
  p.line = want;
  board_irq_set(p.irq, want);
}

// At every window: the ports with arrivals are read and their lines set.
void poll_check(uint64_t) {
  for (int unit = 0; unit < BOARD_FRAMEPORTS; unit++) {
    port &p = ports[unit];
    if (p.fd < 0) continue;
    fill_if_arrived(unit);
    set_line(p);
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
  if (!timer_registered) board_timer_register(poll_check);
  timer_registered = true;
  return true;
}

void board_frameport_detach(int unit) {
  if (unit < 0 || unit >= BOARD_FRAMEPORTS || ports[unit].fd < 0) return;
  port &p = ports[unit];
  if (p.watched) (void)epoll_ctl(epfd, EPOLL_CTL_DEL, p.fd, nullptr);
  close(p.fd);
  p.waiting.clear();
  set_line(p);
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
    int fd = board_frameport_open(spec);
    if (fd < 0) board_fail("halvern: %s=%s: %s", base.c_str(), spec, strerror(errno));
    board_frameport_detach(unit);
    (void)board_frameport_attach(unit, fd, mac, irq);
  }
}

void board_frameports_poll() {
  for (port &p : ports) {
    if (p.fd < 0) continue;
    fill(p);
    set_line(p);
  }
}

size_t board_frameport_next(int unit) {
  if (!board_frameport_present(unit)) return 0;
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
  const port &p = ports[unit];
  ssize_t n = p.has_peer ? sendto(p.fd, frame, len, 0, reinterpret_cast<const struct sockaddr *>(&p.peer), sizeof p.peer)
                         : write(p.fd, frame, len);
  if (n == static_cast<ssize_t>(len)) return 0;
  if (n >= 0) return EIO;
  // A peer that is not there (yet) or a full buffer loses the frame, as a
  // wire would.
  return errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN ? 0 : errno;
}

uint8_t *board_frame_buffer() {
  static thread_local uint8_t buf[BOARD_FRAME_MAX];
  return buf;
}

size_t board_frameport_recv(int unit, void *buf, size_t len) {
  if (!board_frameport_present(unit)) return 0;
  port &p = ports[unit];
  if (p.waiting.empty()) fill(p);
  if (p.waiting.empty()) return 0;
  std::vector<uint8_t> f = std::move(p.waiting.front());
  p.waiting.pop_front();
  size_t n = f.size() < len ? f.size() : len;
  memcpy(buf, f.data(), n);
  set_line(p);
  return n;
}

uint64_t board_frameport_drops(int unit) { return board_frameport_present(unit) ? ports[unit].drops : 0; }
