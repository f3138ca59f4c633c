// case_client <test binary> [arguments...]: how ctest runs a kernel test
// binary. A run of one case is handed to the binary's case server
// (case_server.cc), started here when none is running for this binary,
// directory and environment; the case's exit status or signal becomes this
// program's. Anything else (listing the cases, several at once, a server
// that refuses, HALVERN_CASE_SERVER=0 in the environment) runs the binary
// itself. Built without the sanitizers: it is started for every case.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "case_protocol.h"

namespace {

using namespace case_protocol;

[[noreturn]] void run_alone(char **target) {
  execv(target[0], target);
  fprintf(stderr, "case_client: cannot run %s: %s\n", target[0], strerror(errno));
  _exit(127);
}

// One case: a filter and no other argument than the disabled cases' flag,
// as ctest runs each case it lists.
bool one_case(int argc, char **argv) {
  bool filter = false;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--gtest_filter=", 15) == 0)
      filter = true;
    else if (strcmp(argv[i], "--gtest_also_run_disabled_tests") != 0)
      return false;
  }
  const char *off = getenv("HALVERN_CASE_SERVER");
  return filter && argc < kMaxArgs && (off == nullptr || strcmp(off, "0") != 0);
}

// The user's directory of server sockets; false unless it is the user's
// own and closed to others.
bool socket_dir(char *out, size_t size) {
  const char *tmp = getenv("TMPDIR");
  if (tmp == nullptr || tmp[0] != '/') tmp = "/tmp";
  if (size_t(snprintf(out, size, "%s/halvern-cases-%u", tmp, unsigned(geteuid()))) >= size) return false;
  (void)mkdir(out, 0700);
  struct stat st;
  return lstat(out, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool socket_address(const char *path, sockaddr_un &a) {
  a = {};
  a.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof a.sun_path) return false;
  strcpy(a.sun_path, path);
  return true;
}

int connect_to(const sockaddr_un &a) {
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Starts the server on a socket bound here, so that it can be reached at
// once: detached (its own session, its parent gone) with nothing of ours
// open but the socket, so that ctest waits for no output of its.
bool start_server(const char *exe, const char *key, const sockaddr_un &a, const char *lock_path) {
  unlink(a.sun_path);
  int ls = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (ls < 0) return false;
  if (bind(ls, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(ls, 64) != 0) {
    close(ls);
    return false;
  }
  // Above the descriptors a start-up would open, as in a case's own process.
  const int fd = fcntl(ls, F_DUPFD_CLOEXEC, 100);
  close(ls);
  if (fd < 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    const int null = open("/dev/null", O_RDWR);
    for (int i = 0; i < 3; i++) dup2(null, i);
    if (null > 2) close(null);
    fcntl(fd, F_SETFD, 0);
    close_range(3, fd - 1, 0);
    close_range(fd + 1, ~0U, 0);
    char fdtext[16];
    snprintf(fdtext, sizeof fdtext, "%d", fd);
    char *const args[] = {const_cast<char *>(exe), const_cast<char *>("--serve-cases"), fdtext,
                          const_cast<char *>(key), const_cast<char *>(a.sun_path),
                          const_cast<char *>(lock_path), nullptr};
    execv(exe, args);
    _exit(127);
  }
  close(fd);
  if (pid < 0) return false;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

bool send_request(int sock, const char *key, char **target) {
  static char buf[kMaxRequest];
  size_t n = 0;
  auto put = [&](const char *s) {
    const size_t len = strlen(s) + 1;
    if (n + len > sizeof buf) return false;
    memcpy(buf + n, s, len);
    n += len;
    return true;
  };
  if (!put(kMagic) || !put(key)) return false;
  for (char **a = target; *a != nullptr; a++)
    if (!put(*a)) return false;
  const int fds[3] = {0, 1, 2};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  iovec iov{buf, n};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  return sendmsg(sock, &msg, MSG_NOSIGNAL) == ssize_t(n);
}

bool read_reply(int sock, reply &r) {
  for (;;) {
    const ssize_t n = recv(sock, &r, sizeof r, 0);
    if (n == ssize_t(sizeof r)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t case_pid = 0;

// A signal for the case's process goes to its group, as it would reach a
// case started from here.
void forward(int sig) {
  if (case_pid > 0) kill(-case_pid, sig);
}

[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);  // the case's process has dumped its own core
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    exit(128 + sig);
  }
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: case_client <test binary> [arguments...]\n", stderr);
    return 2;
  }
  char **target = argv + 1;
  char exe[PATH_MAX], cwd[PATH_MAX], key[17], dir[PATH_MAX - 32], path[PATH_MAX];
  if (!one_case(argc - 2, argv + 2) || realpath(target[0], exe) == nullptr || getcwd(cwd, sizeof cwd) == nullptr ||
      !key_of(exe, cwd, environ, key) || !socket_dir(dir, sizeof dir))
    run_alone(target);
  sockaddr_un address;
  snprintf(path, sizeof path, "%s/%s.sock", dir, key);
  if (!socket_address(path, address)) run_alone(target);
  snprintf(path, sizeof path, "%s/%s.lock", dir, key);
  const int lock = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) run_alone(target);
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  int sock = connect_to(address);
  if (sock < 0 && start_server(exe, key, address, path)) sock = connect_to(address);
  reply r{};
  if (sock < 0 || !send_request(sock, key, target) || !read_reply(sock, r) || r.kind != kStarted) run_alone(target);
  close(lock);
  case_pid = r.value;
  struct sigaction sa {};
  sa.sa_handler = forward;
  for (const int sig : kForwarded) sigaction(sig, &sa, nullptr);
  if (!read_reply(sock, r) || r.kind != kEnded) {
    fprintf(stderr, "case_client: the case server of %s ended before the case did\n", target[0]);
    return 1;
  }
  end_as(r.value);
}
