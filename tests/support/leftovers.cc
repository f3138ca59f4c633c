// What a benchmark run makes outside itself, removed however the run ends
// (leftovers.h).

#include "leftovers.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "linux_peer.h"

namespace leftovers {

namespace {

constexpr const char *kDir = "/run/halvern-leftovers";

// The watcher and the sweep. A run's file is locked (flock) by its watcher
// for as long as the watcher lives.
//   sh -c kScript leftovers watch FILE   waits for standard input to close, then cleans
//   sh -c kScript leftovers sweep DIR    cleans the files of runs that are gone
constexpr const char *kScript = R"sh(
clean() {
  tac "$1" | while read -r kind what; do
    case $kind in
      netns)
        # Its processes (servers, captures) first, since a namespace
        # lives on in every process still inside it: SIGTERM, then
        # SIGKILL to what is still there after 5 seconds.
        for round in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30; do
          pids=$(ip netns pids "$what" 2>/dev/null)
          [ -n "$pids" ] || break
          case $round in 1) kill -TERM $pids 2>/dev/null ;; 26) kill -KILL $pids 2>/dev/null ;; esac
          sleep 0.2
        done
        ip netns delete "$what" 2>/dev/null ;;
      mount) umount "$what" 2>/dev/null || umount -l "$what" 2>/dev/null ;;
      dir) rm -rf -- "$what" ;;
    esac
  done
  rm -f -- "$1"
}
case $1 in
  watch)
    exec 9<"$2"
    flock 9
    cat >/dev/null
    clean "$2" ;;
  sweep)
    for f in "$2"/*; do
      [ -f "$f" ] || continue
      pid=${f##*/}
      [ -d "/proc/$pid" ] && continue
      # Another run's sweep may take the file first.
      ( exec 9<"$f" && flock -n 9 && clean "$f" ) 2>/dev/null
    done ;;
esac
)sh";

struct state {
  bool enabled = false;
  int fd = -1;       // the run's file, -1 before the first line
  int watch = -1;    // the pipe's end only this run holds
};
state &run() {
  static state s;
  return s;
}

// Starts `sh -c kScript leftovers <args>` with standard input `in`;
// `wait` says whether to wait for it.
pid_t shell(const char *what, const std::string &arg, int in, bool wait) {
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0 && wait) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return pid;
  }
  // Only calls that are safe after a fork of a threaded process.
  setsid();
  int null = open("/dev/null", O_RDWR);
  dup2(in >= 0 ? in : null, 0);
  dup2(null, 1);
  dup2(null, 2);
  close_range(3, ~0u, 0);
  execl("/bin/sh", "sh", "-c", kScript, "leftovers", what, arg.c_str(), static_cast<char *>(nullptr));
  _exit(127);
}
}  // namespace

void enable() {
  state &s = run();
  if (s.enabled || geteuid() != 0) return;
  s.enabled = true;
  // A child forked without an exec (a booted kernel, a helper) must not
  // keep the run's end of the pipe open: the watcher waits for the run
  // alone.
  pthread_atfork(nullptr, nullptr, [] {
    state &c = run();
    if (c.watch >= 0) close(c.watch);
    c.watch = -1;
    c.enabled = false;
  });
  linuxpeer::made = note;
}

void note(const char *kind, const std::string &what) {
  state &s = run();
  if (!s.enabled) return;
  if (s.fd < 0) {
    (void)mkdir(kDir, 0700);
    shell("sweep", kDir, -1, true);
    const std::string file = std::string(kDir) + "/" + std::to_string(getpid());
    s.fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    int p[2];
    if (s.fd < 0 || pipe2(p, O_CLOEXEC) != 0) {
      s.enabled = false;
      return;
    }
    s.watch = p[1];
    shell("watch", file, p[0], false);
    close(p[0]);
  }
  const std::string line = std::string(kind) + " " + what + "\n";
  (void)!write(s.fd, line.data(), line.size());
}

}  // namespace leftovers
