// The Linux loopback side of the TCP benchmark: its own file, so that the
// host's socket headers never meet the kernel's. One thread moves the
// bytes as the kernel's side does: non-blocking writes until the buffer is
// full, reads of what has come, and a wait in poll when neither moves.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <vector>

namespace {

struct fd {
  int v = -1;
  ~fd() {
    if (v >= 0) close(v);
  }
};

}  // namespace

double host_loopback_transfer(size_t bytes, size_t chunk, int mss, int *segment, const char **why) {
  fd listener, client, server;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  listener.v = socket(AF_INET, SOCK_STREAM, 0);
  client.v = socket(AF_INET, SOCK_STREAM, 0);
  // A chosen segment size: both ends offer it.
  if (mss > 0)
    for (int f : {listener.v, client.v}) (void)setsockopt(f, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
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
