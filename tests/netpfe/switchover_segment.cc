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

void segment::run() {
  static uint8_t b[65536];
  while (!done) {
    struct pollfd p[kPorts];
    for (int i = 0; i < kPorts; i++) p[i] = {fd_[i], POLLIN, 0};
    if (poll(p, kPorts, 20) <= 0) continue;
    for (int i = 0; i < kPorts; i++) {
      if (!(p[i].revents & POLLIN)) continue;
      const ssize_t n = recv(fd_[i], b, sizeof b, MSG_DONTWAIT);
      if (n < 14) continue;
      for (int o = 0; o < kPorts; o++) {
        if (o == i) continue;
        if (cut && ((i == 0 && o == 1) || (i == 1 && o == 0))) {
          lost++;
          continue;
        }
        carried++;
        // A station busy with its own work is waited for a little, as a
        // switch's buffer would: only one that stays full loses the frame.
        struct sockaddr_un a = address(own[o]);
        for (int tries = 0; tries < 50; tries++) {
          if (sendto(fd_[o], b, static_cast<size_t>(n), MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&a),
                     sizeof a) >= 0 || errno != EAGAIN)
            break;
          usleep(1000);
        }
      }
    }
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
