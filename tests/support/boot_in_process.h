#pragma once
// Boots the hosted board inside a forked child of the test binary, so that
// hosted programs and system-call rows of the test itself run on the
// booted kernel, and collects the console output (carriage returns of the
// serial line removed), the exit status and the "RESULT name value" lines
// the test's rows print. HALVERN_ECHO_CONSOLE=1 copies the console to
// standard error as it comes.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "board.h"

namespace testboot {

// A board is forked from a test process that may run other threads
// (console readers, engine stand-ins). A fork taken while one of them holds
// a lock of the allocator leaves the child waiting on it for ever, so such
// threads hold this gate shared while they allocate and start takes it
// alone around the fork.
inline std::shared_mutex &fork_gate() {
  static std::shared_mutex gate;
  return gate;
}

struct file {
  std::string path;  // in the image, without the leading slash; a directory when it ends in '/'
  std::string text;
};

// An ISO 9660 image with /dev and the given files (mode 0755) and
// directories; empty when xorriso is missing.
inline std::string root_image(const std::vector<file> &files) {
  char dir[] = "/tmp/halvern-testroot.XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string d = dir, iso = d + "/root.iso";
  std::string cmd = "mkdir -p " + d + "/t/dev";
  for (auto &f : files) {
    std::string p = d + "/t/" + f.path;
    if (!f.path.empty() && f.path.back() == '/') {
      cmd += " && mkdir -p " + p;
      continue;
    }
    cmd += " && mkdir -p $(dirname " + p + ") && printf '" + f.text + "' > " + p + " && chmod 755 " + p;
  }
  cmd += " && xorriso -as mkisofs -quiet -R -o " + iso + " " + d + "/t >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? iso : std::string();
}

// Removes an image of root_image with its directory.
inline void remove_image(const std::string &iso) {
  std::string dir = iso.substr(0, iso.rfind('/'));
  if (dir.rfind("/tmp/halvern-testroot.", 0) == 0) (void)std::system(("rm -rf " + dir).c_str());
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

// A boot running in a forked child: its process and the read end of its
// console.
struct started {
  pid_t pid = -1;
  int console = -1;
};

// Boots root (as md0, 32 MiB unless memsize says otherwise, virtual clock
// unless `host_clock`; the root file system unless the environment gives
// vfs.root.mountfrom) with the environment given in a child, and returns
// at once; input is the far end of the console line, which then ends. Each
// of `disks` is preloaded as the next memory disk (md1, ...); they take
// board memory, so large ones want a larger memsize. `settings` are the
// board's own (-b name=value); `howto` the loader's boot flags (-h).
// `before_load` runs in the child before the board loads (for example to
// attach a frame port to a descriptor the test opened).
inline started start(const std::string &root, const std::vector<std::string> &env, const std::string &input = "",
                     const std::vector<std::string> &disks = {}, uint32_t memsize = 32u << 20,
                     const std::vector<std::pair<std::string, std::string>> &settings = {}, uint32_t howto = 0,
                     bool host_clock = false, const std::function<void()> &before_load = {}) {
  started s;
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return s;
  fflush(nullptr);
  pid_t pid;
  {
    std::unique_lock<std::shared_mutex> alone(fork_gate());
    pid = fork();
  }
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(in[1]);
    board_config cfg;
    cfg.memsize = memsize;
    cfg.howto = howto;
    cfg.console_input = in[0];
    if (!host_clock) cfg.settings.push_back({"clock", "virtual"});
    cfg.settings.insert(cfg.settings.end(), settings.begin(), settings.end());
    cfg.root_image = root;
    cfg.modules.push_back({"md_image", root});
    for (const std::string &d : disks) cfg.modules.push_back({"md_image", d});
    // The root image is the root unless the environment names another.
    cfg.env = {"init_path=/sbin/init"};
    bool root_named = false;
    for (const std::string &e : env) root_named = root_named || e.rfind("vfs.root.mountfrom=", 0) == 0;
    if (!root_named) cfg.env.insert(cfg.env.begin(), "vfs.root.mountfrom=cd9660:/dev/md0");
    cfg.env.insert(cfg.env.end(), env.begin(), env.end());
    if (before_load) before_load();
    board_load(cfg);
    board_enter();
    _exit(1);
  }
  close(out[1]);
  close(in[0]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  s.pid = pid;
  s.console = out[0];
  return s;
}

// Reads a started boot's console to its end and waits for it; `progress`,
// when given, sees the console read so far after each read.
inline run collect(const started &s, const std::function<void(const std::string &console)> &progress = {}) {
  run r;
  if (s.pid < 0) return r;
  char buf[4096];
  ssize_t n;
  const bool echo = getenv("HALVERN_ECHO_CONSOLE") != nullptr;
  while ((n = read(s.console, buf, sizeof buf)) > 0) {
    std::shared_lock<std::shared_mutex> gate(fork_gate());
    if (echo) (void)!write(2, buf, static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] != '\r') r.console += buf[i];
    if (progress) progress(r.console);
  }
  close(s.console);
  int st;
  waitpid(s.pid, &st, 0);
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  size_t at = 0;
  while ((at = r.console.find("RESULT ", at)) != std::string::npos) {
    size_t sp = r.console.find(' ', at + 7), nl = r.console.find('\n', at);
    r.results[r.console.substr(at + 7, sp - at - 7)] = atoi(r.console.substr(sp + 1, nl - sp - 1).c_str());
    at = nl;
  }
  return r;
}

// start and collect in one: a boot that runs to its end.
inline run boot(const std::string &root, const std::vector<std::string> &env, const std::string &input = "",
                const std::vector<std::string> &disks = {}, uint32_t memsize = 32u << 20,
                const std::vector<std::pair<std::string, std::string>> &settings = {}, uint32_t howto = 0) {
  return collect(start(root, env, input, disks, memsize, settings, howto));
}

// Board settings `s` and PRO/1000 controllers at PCI 0:(3 + n).0, n = 0
// .. count - 1, each with frame port n as its cable (the port's address in
// its EEPROM, the port raising no line of its own) and its link up: the
// driver attaches them as em0, em1, ... A frame port that is not there
// leaves its controller without a cable.
inline std::vector<std::pair<std::string, std::string>> pro1000_ports(
    int count, std::vector<std::pair<std::string, std::string>> s = {}) {
  for (int n = 0; n < count; n++) {
    const std::string at = "0:" + std::to_string(3 + n) + ".0";
    s.push_back({"pci.dev." + std::to_string(n), at + " 8086:108c 020000 pin=A mem=0x10:mem:0x20000 io=0x18:0x0:64 cmd=7"});
    s.push_back({"em." + at + ".wire", std::to_string(n)});
    s.push_back({"em." + at + ".link", "up@0"});
    s.push_back({"frameport." + std::to_string(n) + ".irq", "none"});
  }
  return s;
}

}  // namespace testboot
