// A test binary started as the server of its cases. Most of a short case's
// process is its start-up: the sanitizers' own, the dynamic relocations, the
// static constructors (every registered case of a merged binary) and the
// board's tables. The server makes that start-up once and forks a process
// for each case it is asked for, which then runs from main as the binary
// started for that case alone would: the case's standard input, output and
// error, its arguments, the same working directory and environment (they are
// part of the server's key), its own process group, and its exit status or
// signal handed back to the client. A case's process ends the way a case's
// process ends, so the leak check still runs at its exit.
//
// The server refuses (and the client runs the binary itself) when its
// start-up left more than one thread: a forked copy would lack the others.

#include "support/case_server.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/case_protocol.h"

namespace {

using namespace case_protocol;

struct connection {
  int sock = -1;  // -1 once the client has gone
  pid_t child = 0;
  int pidfd = -1;
};

constexpr int kMaxConnections = 64;
connection conns[kMaxConnections];
int listen_fd = -1;
char request[kMaxRequest + 1];
char *case_argv[kMaxArgs + 1];

bool single_threaded() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char *t = strstr(buf, "\nThreads:");
  return t != nullptr && atoi(t + 9) == 1;
}

bool own_key(char key[17]) {
  char exe[4096], cwd[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0 || getcwd(cwd, sizeof cwd) == nullptr) return false;
  exe[n] = '\0';
  return key_of(exe, cwd, environ, key);
}

void send_reply(int sock, int32_t kind, int32_t value) {
  const reply r{kind, value};
  if (sock >= 0) (void)send(sock, &r, sizeof r, MSG_NOSIGNAL);
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads one request: its arguments into case_argv, its three descriptors
// into fds. False when it is not a request of this server's client.
bool read_request(int sock, const char *key, int fds[3]) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) return false;
  const timeval limit{5, 0};  // a client that connects and says nothing does not hold the server
  (void)setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
  iovec iov{request, kMaxRequest};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  int got = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const int count = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < count; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (got < 3)
        fds[got++] = fd;
      else
        close(fd);
    }
  }
  if (n <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || got != 3 || request[n - 1] != '\0') return false;
  request[n] = '\0';
  const char *end = request + n;
  char *p = request;
  auto next = [&]() -> char * {
    if (p >= end) return nullptr;
    char *s = p;
    p += strlen(p) + 1;
    return s;
  };
  const char *magic = next();
  const char *their_key = next();
  if (magic == nullptr || strcmp(magic, kMagic) != 0 || their_key == nullptr || strcmp(their_key, key) != 0) return false;
  int argc = 0;
  while (char *a = next()) {
    if (argc == kMaxArgs) return false;
    case_argv[argc++] = a;
  }
  case_argv[argc] = nullptr;
  return argc > 0;
}

// In the forked process: drops what belongs to the server and takes the
// case's descriptors as its standard ones.
void become_case(const int fds[3]) {
  (void)setpgid(0, 0);
  close_fd(listen_fd);
  for (connection &c : conns) {
    close_fd(c.sock);
    close_fd(c.pidfd);
    c.child = 0;
  }
  for (int i = 0; i < 3; i++) dup2(fds[i], i);
  for (int i = 0; i < 3; i++)
    if (fds[i] > 2) close(fds[i]);
}

// Ends the server when no client waits for it: under the lock clients take
// to find or start it, so that none connects to a server that is leaving.
// Its socket and lock go with it. A client that opened the lock before it
// went may start a second server beside one started under a new lock: each
// serves what reaches it, and the one whose lock is gone ends without
// removing what is not its own.
bool leave(const char *sock_path, const char *lock_path) {
  int lock = open(lock_path, O_RDWR | O_CLOEXEC);
  if (lock < 0) _exit(0);
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    close(lock);
    return false;
  }
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    close(lock);
    return false;
  }
  unlink(sock_path);
  unlink(lock_path);
  return true;  // the lock is held until the process is gone
}

void reap(connection &c) {
  int status = 0;
  while (waitpid(c.child, &status, 0) < 0 && errno == EINTR) {
  }
  send_reply(c.sock, kEnded, status);
  close_fd(c.sock);
  close_fd(c.pidfd);
  c.child = 0;
}

// A case's process, or a refusal.
bool start_case(int sock, const char *key, bool can_fork) {
  int fds[3] = {-1, -1, -1};
  const bool ok = read_request(sock, key, fds);
  connection *slot = nullptr;
  for (connection &c : conns)
    if (c.child == 0 && c.sock < 0) {
      slot = &c;
      break;
    }
  pid_t child = -1;
  if (ok && can_fork && slot != nullptr) child = fork();
  if (child == 0) {
    close(sock);
    become_case(fds);
    return true;
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  int pidfd = child > 0 ? int(syscall(SYS_pidfd_open, child, 0)) : -1;
  if (child > 0 && pidfd < 0) {
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    child = -1;
  }
  if (child < 0) {
    if (ok) send_reply(sock, kRefused, 0);
    close(sock);
    return false;
  }
  slot->sock = sock;
  slot->child = child;
  slot->pidfd = pidfd;
  send_reply(sock, kStarted, child);
  return false;
}

// The leak check at a case's exit reads every writable segment of every
// loaded module whole, the sanitizer runtime's own among them: megabytes
// the case never touched, each page of which would fault in alone in every
// case's process. Mapped here once, before the first fork, their page
// tables are copied into each case's process with the rest.
int map_writable_segments(struct dl_phdr_info *info, size_t, void *) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
    const uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    // A host kernel without the advice refuses it, and the pages fault in
    // as before.
    (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_READ);
  }
  return 0;
}

// The server's loop; returns only in a case's process.
void serve(const char *key, const char *sock_path, const char *lock_path) {
  char mine[17];
  const bool can_fork = single_threaded() && own_key(mine) && strcmp(mine, key) == 0;
  if (can_fork) dl_iterate_phdr(map_writable_segments, nullptr);
  for (;;) {
    pollfd fds[1 + 2 * kMaxConnections];
    connection *owner[1 + 2 * kMaxConnections];
    nfds_t n = 0;
    int active = 0;
    fds[n] = {listen_fd, POLLIN, 0};
    owner[n++] = nullptr;
    for (connection &c : conns) {
      if (c.child == 0) continue;
      active++;
      fds[n] = {c.pidfd, POLLIN, 0};
      owner[n++] = &c;
      if (c.sock >= 0) {
        fds[n] = {c.sock, POLLIN, 0};
        owner[n++] = &c;
      }
    }
    const int ready = poll(fds, n, active > 0 ? -1 : kIdleSeconds * 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (ready == 0) {
      if (leave(sock_path, lock_path)) _exit(0);
      continue;
    }
    for (nfds_t i = 1; i < n; i++) {
      connection *c = owner[i];
      if (fds[i].revents == 0 || c->child == 0) continue;
      if (fds[i].fd == c->pidfd) {
        reap(*c);
      } else if (fds[i].fd == c->sock) {
        // The client says nothing after its request: any reading here is
        // its end, and the case goes with it (ctest's time-out kills the
        // client).
        kill(-c->child, SIGKILL);
        kill(c->child, SIGKILL);
        close_fd(c->sock);
      }
    }
    if (fds[0].revents & POLLIN) {
      const int sock = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock >= 0 && start_case(sock, key, can_fork)) return;
    }
  }
}

}  // namespace

void serve_cases_if_asked(int &argc, char **&argv) {
  if (argc != 6 || strcmp(argv[1], "--serve-cases") != 0) return;
  listen_fd = atoi(argv[2]);
  serve(argv[3], argv[4], argv[5]);
  argc = 0;
  while (case_argv[argc] != nullptr) argc++;
  argv = case_argv;
}
