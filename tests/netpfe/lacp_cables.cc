// The test process's two cables between two booted boards (lacp_cables.h).

#include "lacp_cables.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace aecable {
namespace {

// Relays datagrams between two boards over two cables while collecting their console text, and
// lets the caller's checks decide when cable 1 goes out and comes back. open_ends binds the
// sockets first; run then polls them together with the consoles, forwards frames and finally reaps
// both processes. Paired indexes are board first, then cable.
struct sockaddr_un address(const std::string &path) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// A capture file (Ethernet link type) of what crossed one cable.
struct pcap_file {
  FILE *f = nullptr;
  explicit pcap_file(const std::string &path) {
    f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(hdr, sizeof hdr, 1, f);
  }
  ~pcap_file() {
    if (f != nullptr) fclose(f);
  }
  void add(const uint8_t *frame, size_t n) {
    if (f == nullptr) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Whole seconds, then the remainder: 2500000 us gives 2 and 500000.
    const uint32_t rec[4] = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
                             static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
    fwrite(rec, sizeof rec, 1, f);
    fwrite(frame, n, 1, f);
  }
};

}  // namespace

std::string open_ends(const std::string cable[2][2], int ends[2][2]) {
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 2; i++) {
      // Non-blocking because run drains each end until recv finds nothing; a blocking socket would
      // stall its loop there.
      ends[k][i] = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (ends[k][i] < 0) return "socket: " + std::string(strerror(errno));
      (void)unlink(cable[k][i].c_str());
      struct sockaddr_un a = address(cable[k][i]);
      if (bind(ends[k][i], reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
        return "bind " + cable[k][i] + ": " + strerror(errno);
    }
  return "";
}

outcome run(const pid_t pid[2], const int console[2], const std::string own[2][2], const int ends[2][2],
            const std::string &capture, int limit_seconds, const console_check &pull, const console_check &plug,
            const std::function<void(bool)> &cable1) {
  outcome o;
  bool open[2] = {true, true};
  {
    pcap_file pcap(capture);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    while ((open[0] || open[1]) && std::chrono::steady_clock::now() < give_up) {
      // Consoles take entries 0 and 1, cable ends 2 to 5: board 1's end of cable 0 is 2 + 2 * 1 +
      // 0 = 4. poll ignores negative descriptors, which stand for ended consoles and absent ends.
      struct pollfd p[6];
      for (int k = 0; k < 2; k++) {
        p[k] = {open[k] ? console[k] : -1, POLLIN, 0};
        for (int i = 0; i < 2; i++) p[2 + 2 * k + i] = {ends != nullptr ? ends[k][i] : -1, POLLIN, 0};
      }
      // The 100 ms timeout keeps the deadline and both checks running while nothing arrives.
      if (poll(p, 6, 100) < 0 && errno != EINTR) break;
      for (int k = 0; k < 2; k++) {
        if (!open[k] || (p[k].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buf[4096];
        ssize_t n = read(console[k], buf, sizeof buf);
        if (n <= 0) {
          open[k] = false;
          continue;
        }
        for (ssize_t j = 0; j < n; j++)
          if (buf[j] != '\r') o.console[k] += buf[j];
      }
      for (int k = 0; ends != nullptr && k < 2; k++)
        for (int i = 0; i < 2; i++) {
          if ((p[2 + 2 * k + i].revents & POLLIN) == 0) continue;
          uint8_t f[9216];
          ssize_t n;
          while ((n = recv(ends[k][i], f, sizeof f, 0)) > 0) {
            // While cable 1 is out its frames are still read, so none wait in the socket to arrive
            // after the plug.
            if (i == 1 && o.pulled && !o.plugged) {
              o.lost++;
              continue;
            }
            if (i == 1) pcap.add(f, static_cast<size_t>(n));
            o.carried[i]++;
            // A frame from board 0's port 1 leaves through ends[1][1] for own[1][1], so board 1
            // sees its own cable end as the sender.
            struct sockaddr_un a = address(own[1 - k][i]);
            (void)sendto(ends[1 - k][i], f, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr *>(&a),
                         sizeof a);
          }
        }
      if (!o.pulled && pull(o.console[0], o.console[1])) {
        o.pulled = true;
        if (cable1) cable1(false);
      }
      // Also asked in the very pass that pulled, with the same text, so plug may answer true at
      // once.
      if (o.pulled && !o.plugged && plug(o.console[0], o.console[1])) {
        o.plugged = true;
        if (cable1) cable1(true);
      }
    }
  }
  for (int k = 0; k < 2; k++) {
    // A console still open means the loop stopped on the deadline or a poll error; without the
    // kill, waitpid could block on a running board.
    if (open[k]) kill(pid[k], SIGKILL);
    close(console[k]);
    waitpid(pid[k], &o.status[k], 0);
  }
  return o;
}

}  // namespace aecable
