// The segment and the engine process of the switch-over cases
// (switchover_segment.h).

#include "switchover_segment.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

extern char **environ;

namespace swseg {
namespace {

struct sockaddr_un address(const std::string &path) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

}  // namespace

bool segment::open() {
  for (int i = 0; i < kPorts; i++) {
    fd_[i] = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a = address(hub[i]);
    unlink(hub[i].c_str());
    if (fd_[i] < 0 || bind(fd_[i], reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) return false;
  }
  return true;
}

// A datagram socket of the host takes at most a few frames (ten by
// default) from senders it is not connected to, which a burst of one
// station overruns long before any switch would. Each port's end is
// therefore connected to its station once the station is there: the host
// then queues what the station sends to it without that limit, and tells
// the switch (poll's POLLOUT) when the station has room for what it holds.
bool segment::join(int o) {
  if (joined_[o]) return true;
  struct sockaddr_un a = address(own[o]);
  joined_[o] = connect(fd_[o], reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
  return joined_[o];
}

// Whether every port port i's frames go to has room for one more.
bool segment::room_for(int i) const {
  for (int o = 0; o < kPorts; o++)
    if (o != i && queue_[o].size() >= kPortFrames) return false;
  return true;
}

void segment::take(int i) {
  static uint8_t b[65536];
  // A bounded run per port, so one busy station does not starve the others.
  for (int frames = 0; frames < 256; frames++) {
    // A full port holds the sender back, as a switch's flow control does:
    // its frames stay in its end's socket, and its station waits to send.
    if (!room_for(i)) {
      held++;
      return;
    }
    const ssize_t n = recv(fd_[i], b, sizeof b, MSG_DONTWAIT);
    if (n < 0) return;
    if (n < 14) continue;
    (void)join(i);
    for (int o = 0; o < kPorts; o++) {
      if (o == i) continue;
      if (cut && ((i == 0 && o == 1) || (i == 1 && o == 0))) {
        lost++;
        continue;
      }
      queue_[o].emplace_back(b, b + n);
      carried++;
    }
  }
}

void segment::flush(int o) {
  while (!queue_[o].empty()) {
    // A station that has not bound its end yet (or is gone) loses what the
    // line carried to it, as an unplugged one would.
    if (!join(o)) {
      unheard += queue_[o].size();
      queue_[o].clear();
      return;
    }
    const std::vector<uint8_t> &f = queue_[o].front();
    if (send(fd_[o], f.data(), f.size(), MSG_DONTWAIT) < 0) {
      if (errno == EAGAIN) return;  // full: POLLOUT says when it has room
      if (errno == ECONNREFUSED) joined_[o] = false;  // the station went
      unheard++;
    }
    queue_[o].pop_front();
  }
}

void segment::run() {
  while (!done) {
    struct pollfd p[kPorts];
    for (int i = 0; i < kPorts; i++)
      p[i] = {fd_[i], static_cast<short>((room_for(i) ? POLLIN : 0) | (queue_[i].empty() ? 0 : POLLOUT)), 0};
    if (poll(p, kPorts, 20) <= 0) continue;
    for (int i = 0; i < kPorts; i++)
      if (p[i].revents & POLLIN) take(i);
    for (int o = 0; o < kPorts; o++) flush(o);
  }
}

segment::~segment() {
  for (int i = 0; i < kPorts; i++) {
    if (fd_[i] >= 0) close(fd_[i]);
    unlink(hub[i].c_str());
  }
}

engine_process start_engine(const std::string &program, const std::vector<std::string> &args,
                            const std::string &out) {
  engine_process e;
  e.out = out;
  std::string cmd = "exec " + program;
  for (const std::string &a : args) cmd += " " + a;
  cmd += " > " + out + " 2>&1";
  std::string sh = "sh", c = "-c";
  char *argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
  if (posix_spawnp(&e.pid, "sh", nullptr, nullptr, argv, environ) != 0) e.pid = -1;
  return e;
}

std::vector<std::string> stop_engine(engine_process &e) {
  if (e.pid > 0) {
    kill(e.pid, SIGTERM);
    waitpid(e.pid, nullptr, 0);
  }
  std::vector<std::string> lines;
  std::ifstream in(e.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  unlink(e.out.c_str());
  return lines;
}

}  // namespace swseg
