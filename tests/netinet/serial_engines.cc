// The engine stand-ins of the booted serial line (serial_engines.h).

#include "serial_engines.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>
#include <cstdio>
#include <memory>
#include <shared_mutex>

#include "boot_in_process.h"
#include "peer/serial_wire.h"
#include "peer/tnp_peer.h"

namespace serial_engines {

namespace {

// Times come from the steady clock, so a change of the host's wall time cannot move a deadline.
// run uses only differences from its start.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_un address(const std::string &path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path has to fit sun_path with its terminator, as snprintf cuts a longer one short without
  // an error.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

}  // namespace

// One thread serves both engines: each round takes in at most one datagram per kernel, delivers
// held frames that are due, ticks the engines and checks for the cut. Frames cross between the
// engines by direct calls from one wire's callback into the other wire.
outcome run(const setup &s, const std::atomic<bool> &stop, int64_t max_ms, std::atomic<bool> *started) {
  // The kernels are forked while this runs: it allocates only inside the
  // gate and waits outside it.
  std::shared_lock<std::shared_mutex> gate(testboot::fork_gate());
  if (started != nullptr) *started = true;
  outcome o;
  int fd[2] = {-1, -1};
  sockaddr_un far[2];
  for (int i = 0; i < 2; i++) {
    fd[i] = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = address(s.own[i]);
    // A name left by an earlier run would make bind fail with EADDRINUSE.
    unlink(s.own[i].c_str());
    if (fd[i] < 0 || bind(fd[i], reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return o;
    far[i] = address(s.kernel[i]);
  }
  o.bound = true;
  std::unique_ptr<tnp_peer::peer> engine[2];
  // Declared after the engines and so destroyed before them, since each wire is built on a
  // reference to its engine.
  std::unique_ptr<tnp_peer::serial_wire> wire[2];
  for (int i = 0; i < 2; i++) {
    tnp_peer::config c;
    c.addr = s.engine_addr;
    c.mac[5] = static_cast<uint8_t>(0x10 + i);
    // The result is ignored: a frame sent while the kernel's socket is not yet bound or is full is
    // simply lost, and the loop never blocks on it.
    engine[i] = std::make_unique<tnp_peer::peer>(c, [&fd, &far, i](const tnp_peer::bytes &f) {
      (void)sendto(fd[i], f.data(), f.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&far[i]), sizeof far[i]);
    });
  }
  for (int i = 0; i < 2; i++) {
    tnp_peer::line_config lc{.dev_index = s.dev_index, .unit_index = s.unit_index, .kernel = s.kernel_addr};
    wire[i] = std::make_unique<tnp_peer::serial_wire>(*engine[i], lc, [&wire, i](const tnp_peer::bytes &f) {
      wire[1 - i]->from_line(f.data(), f.size());
    });
  }
  if (!s.capture.empty()) (void)wire[0]->capture(s.capture, s.linktype);
  // The further lines; frames held back wait in `held` until they are due.
  struct held_frame {
    int64_t due;
    size_t line;
    int to;
    tnp_peer::bytes frame;
  };
  std::deque<held_frame> held;
  std::vector<std::array<std::unique_ptr<tnp_peer::serial_wire>, 2>> more(s.more.size());
  const int64_t start = now_ms();
  for (size_t l = 0; l < s.more.size(); l++)
    for (int i = 0; i < 2; i++) {
      tnp_peer::line_config lc{.dev_index = s.more[l].dev_index, .unit_index = s.more[l].unit_index,
                               .kernel = s.kernel_addr};
      more[l][i] = std::make_unique<tnp_peer::serial_wire>(
          *engine[i], lc, [&s, &more, &held, &o, start, l, i](const tnp_peer::bytes &f) {
            // The default loop_line of -1 becomes the largest size_t here and matches no line, so
            // nothing loops.
            if (static_cast<size_t>(s.loop_line) == l && i == 0 && f == s.loop_marker) {
              o.looped = true;
              return;
            }
            int to = 1 - i;
            if (o.looped && static_cast<size_t>(s.loop_line) == l) {
              if (i != 0) return;
              to = 0;
            }
            if (s.more[l].delay_ms > 0)
              held.push_back({now_ms() - start + s.more[l].delay_ms, l, to, f});
            else
              more[l][to]->from_line(f.data(), f.size());
          });
    }
  while (!stop && now_ms() - start < max_ms) {
    pollfd pfd[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
    // A fork copies this thread's heap locks as they stand, so the gate is open only around poll,
    // which allocates nothing.
    gate.unlock();
    // The 10 ms limit bounds how late a stop, a due frame or a tick is noticed on a quiet line.
    const int ready = poll(pfd, 2, 10);
    gate.lock();
    if (ready > 0)
      for (int i = 0; i < 2; i++) {
        if (!(pfd[i].revents & POLLIN)) continue;
        uint8_t buf[16384];
        const ssize_t n = recv(fd[i], buf, sizeof buf, 0);
        if (n > 0) engine[i]->receive(buf, static_cast<size_t>(n), now_ms() - start);
      }
    // The whole queue is walked because delays differ by line: a frame queued at 100 with delay 50
    // is due at 150, after one queued behind it at 110 with delay 10, due at 120.
    for (auto h = held.begin(); h != held.end();) {
      if (h->due > now_ms() - start) {
        ++h;
        continue;
      }
      more[h->line][h->to]->from_line(h->frame.data(), h->frame.size());
      h = held.erase(h);
    }
    for (auto &e : engine) e->tick(now_ms() - start);
    // Both directions must reach the count: with cut_after 6, totals of 9 and 5 leave the line up.
    // Only the first line is cut, never the further ones.
    if (!o.cut && s.cut_after != 0 && wire[0]->stats().to_line >= s.cut_after &&
        wire[1]->stats().to_line >= s.cut_after) {
      o.cut = true;
      wire[0]->settings().down = wire[1]->settings().down = true;
    }
  }
  for (int i = 0; i < 2; i++) {
    o.to_line[i] = wire[i]->stats().to_line;
    o.from_line[i] = wire[i]->stats().from_line;
  }
  wire[0]->stop_capture();
  // A peer's wires come off its hook in the reverse order.
  for (size_t l = more.size(); l-- > 0;)
    for (auto &w : more[l]) w.reset();
  for (int i = 0; i < 2; i++) {
    close(fd[i]);
    unlink(s.own[i].c_str());
  }
  return o;
}

}  // namespace serial_engines
