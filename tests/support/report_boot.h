#pragma once
// One boot of the hosted kernel whose init is a hosted program of the test
// binary that reports "RESULT name value" lines on the console: the root
// image that names the program, the boot in a child process, and the
// results read back. HALVERN_ECHO_CONSOLE=1 shows the console instead.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "board.h"

namespace report_boot {

// An ISO 9660 root whose /sbin/init is "#hosted program"; empty when
// xorriso is missing.
inline std::string root_image(const std::string &program) {
  char dir[] = "/tmp/halvern-reportroot.XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string d = dir, iso = d + "/root.iso";
  std::string cmd = "mkdir -p " + d + "/t/dev " + d + "/t/sbin && printf '#hosted " + program + "\\n' > " + d +
                    "/t/sbin/init && chmod 755 " + d + "/t/sbin/init && xorriso -as mkisofs -quiet -R -o " + iso +
                    " " + d + "/t >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? iso : std::string();
}

struct run {
  int exit_code = -1;
  std::string console;
  std::map<std::string, int> results;
  int result(const char *name) const {
    auto it = results.find(name);
    return it != results.end() ? it->second : -12345;
  }
};

// Boots a small board on the image until the kernel's process ends.
inline run boot_once(const std::string &root) {
  run r;
  int out[2];
  if (pipe(out) != 0) return r;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    board_config cfg;
    cfg.memsize = 48u << 20;
    cfg.settings.push_back({"clock", "virtual"});
    cfg.root_image = root;
    cfg.modules.push_back({"md_image", root});
    cfg.env = {"vfs.root.mountfrom=cd9660:/dev/md0", "init_path=/sbin/init"};
    board_load(cfg);
    board_enter();
    _exit(1);
  }
  close(out[1]);
  char buf[4096];
  ssize_t n;
  const bool echo = getenv("HALVERN_ECHO_CONSOLE") != nullptr;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    if (echo) (void)!write(2, buf, static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] != '\r') r.console += buf[i];
  }
  close(out[0]);
  int st;
  waitpid(pid, &st, 0);
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  size_t at = 0;
  while ((at = r.console.find("RESULT ", at)) != std::string::npos) {
    size_t sp = r.console.find(' ', at + 7), nl = r.console.find('\n', at);
    r.results[r.console.substr(at + 7, sp - at - 7)] = atoi(r.console.substr(sp + 1, nl - sp - 1).c_str());
    at = nl;
  }
  return r;
}

}  // namespace report_boot
