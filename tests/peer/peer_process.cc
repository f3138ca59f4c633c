// The engine test peer as a process (peer_process.h).

#include "peer/peer_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tnp_peer {

process start_process(const std::string &program, const std::vector<std::string> &args) {
  int sv[2];
  // Datagram mode keeps each frame's boundaries, so neither end needs a length prefix.
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return {};
  }
  if (pid == 0) {
    close(sv[0]);
    std::vector<std::string> words = {"tnp_peer", "--fd", std::to_string(sv[1])};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of words, so words must not change between here and execv.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and the stdio buffers copied
    // from the parent.
    _exit(127);
  }
  close(sv[1]);
  return {static_cast<int>(pid), sv[0]};
}

std::vector<bytes> frames_from(const process &p, int wait_ms) {
  std::vector<bytes> out;
  pollfd pfd = {p.fd, POLLIN, 0};
  // Only this poll waits; the reads below take what is already queued and stop when nothing is
  // left.
  if (p.fd < 0 || poll(&pfd, 1, wait_ms) <= 0) return out;
  static uint8_t buf[65536];
  ssize_t n;
  while ((n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.emplace_back(buf, buf + n);
  return out;
}

void frame_to(const process &p, const bytes &frame) {
  if (p.fd >= 0) (void)send(p.fd, frame.data(), frame.size(), 0);
}

void stop_process(process &p) {
  if (p.pid > 0) {
    kill(p.pid, SIGTERM);
    // Blocks until the child has ended, so no zombie stays behind.
    waitpid(p.pid, nullptr, 0);
  }
  if (p.fd >= 0) close(p.fd);
  // With pid and fd back at -1, a second stop does nothing.
  p = {};
}

}  // namespace tnp_peer
