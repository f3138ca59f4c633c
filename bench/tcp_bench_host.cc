// The Linux loopback side of the TCP benchmark: its own file, so that the
// host's socket headers never meet the kernel's. One thread moves the
// bytes as the kernel's side does: non-blocking writes until the buffer is
// full, reads of what has come, and a wait in poll when neither moves.
//
// At a chosen segment size the transfer runs over the loopback of a network
// namespace of its own, whose MTU gives that segment (headers and the
// timestamp option on top) and whose segmentation offloads (TSO, GSO, GRO)
// are off, so that every segment crosses the stack as one packet of that
// size, as the kernel's do. Linux's loopback never computes or checks a
// TCP checksum (it cannot be turned on); the kernel computes and verifies
// every segment's.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct fd {
  int v = -1;
  ~fd() {
    if (v >= 0) close(v);
  }
};

// The header bytes a segment carries on top of its data: IPv4, TCP and the
// timestamp option Linux puts in every segment.
constexpr int kHeaders = 20 + 20 + 12;

// This thread moved to a new network namespace whose loopback is up with
// an MTU for `mss` and its segmentation offloads off; 0, or a reason.
const char *own_loopback(int mss) {
  if (unshare(CLONE_NEWNET) != 0) return "no network namespace of its own (needs root)";
  fd s;
  s.v = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", sizeof r.ifr_name - 1);
  r.ifr_mtu = mss + kHeaders;
  if (s.v < 0 || ioctl(s.v, SIOCSIFMTU, &r) != 0) return "the namespace's loopback MTU could not be set";
  if (ioctl(s.v, SIOCGIFFLAGS, &r) != 0) return "the namespace's loopback has no flags";
  r.ifr_flags |= IFF_UP;
  if (ioctl(s.v, SIOCSIFFLAGS, &r) != 0) return "the namespace's loopback could not be brought up";
  for (uint32_t cmd : {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO}) {
    ethtool_value v{cmd, 0};
    r.ifr_data = reinterpret_cast<char *>(&v);
    if (ioctl(s.v, SIOCETHTOOL, &r) != 0) return "the namespace's loopback keeps a segmentation offload";
  }
  return nullptr;
}

double transfer(size_t bytes, size_t chunk, int mss, int *segment, const char **why);

}  // namespace

double host_loopback_transfer(size_t bytes, size_t chunk, int mss, int *segment, const char **why) {
  if (mss <= 0) return transfer(bytes, chunk, 0, segment, why);
  // The namespace is the thread's: the transfer runs on a thread made for it.
  double secs = -1;
  std::thread t([&] {
    if (const char *no = own_loopback(mss)) {
      *why = no;
      return;
    }
    secs = transfer(bytes, chunk, mss, segment, why);
  });
  t.join();
  return secs;
}

namespace {

double transfer(size_t bytes, size_t chunk, int, int *segment, const char **why) {
  fd listener, client, server;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  listener.v = socket(AF_INET, SOCK_STREAM, 0);
  client.v = socket(AF_INET, SOCK_STREAM, 0);
  if (listener.v < 0 || bind(listener.v, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
      listen(listener.v, 8) != 0 || getsockname(listener.v, reinterpret_cast<sockaddr *>(&at), &len) != 0) {
    *why = "no Linux loopback listener";
    return -1;
  }
  if (client.v < 0 || connect(client.v, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
      (server.v = accept(listener.v, nullptr, nullptr)) < 0) {
    *why = "no Linux loopback connection";
    return -1;
  }
  socklen_t sl = sizeof *segment;
  if (getsockopt(client.v, IPPROTO_TCP, TCP_MAXSEG, segment, &sl) != 0) *segment = 0;
  for (int f : {client.v, server.v}) (void)fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
  std::vector<char> out(chunk), in(chunk);
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(i * 131);
  size_t sent = 0, got = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (got < bytes) {
    bool moved = false;
    while (sent < bytes) {
      ssize_t n = write(client.v, out.data(), std::min(chunk, bytes - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
      moved = true;
    }
    for (ssize_t n; (n = read(server.v, in.data(), in.size())) > 0;) {
      got += static_cast<size_t>(n);
      moved = true;
    }
    if (!moved) {
      struct pollfd p[2] = {{server.v, POLLIN, 0}, {client.v, static_cast<short>(sent < bytes ? POLLOUT : 0), 0}};
      if (poll(p, 2, 1000) <= 0) {
        *why = "the Linux loopback transfer stalled";
        return -1;
      }
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace
