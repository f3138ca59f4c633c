#pragma once
// Runs the halvern program with arguments and collects its console output
// (carriage returns of the serial line removed) and exit status. The board
// runs on its virtual clock unless the arguments pick a clock: calibration
// and count-downs then take no wall time and runs repeat exactly. It has
// 32 MiB of memory unless the arguments give a size: start-up tests every
// page of memory, and on the hosted board each page tested costs host
// mappings and faults, so a small memory keeps a boot short. Unless the
// arguments give a root image, the boot gets an empty ISO 9660 root (made
// once with xorriso) as md0, so that it runs to init's search.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

struct kernel_run {
  int status;  // exit status, or 128 + signal
  std::string out;
};

// An ISO 9660 image with the directories the system mounts on and no
// programs; empty when xorriso is missing.
inline const std::string &empty_root_image() {
  static const std::string path = [] {
    static char dir[] = "/tmp/halvern-root.XXXXXX";
    if (mkdtemp(dir) == nullptr) return std::string();
    // The process that made the image removes it when it ends (children
    // that exit through the same handlers leave it alone).
    static const pid_t maker = getpid();
    atexit([] {
      if (getpid() == maker) std::system(("rm -rf " + std::string(dir)).c_str());
    });
    std::string d = dir, iso = d + "/root.iso";
    std::string cmd = "mkdir -p " + d + "/t/dev " + d + "/t/proc " + d + "/t/mnt && xorriso -as mkisofs -quiet -R -o " +
                      iso + " " + d + "/t >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? iso : std::string();
  }();
  return path;
}

#if defined(HALVERN_SOURCE_DIR) && defined(HALVERN_USER_ROOT)
// The default root image of the build's programs, as images/mkroot writes
// it, at dir/root.iso; empty when it could not be made.
inline std::string default_root_image(const std::string &dir) {
  const std::string iso = dir + "/root.iso";
  const std::string cmd = std::string(HALVERN_SOURCE_DIR "/images/mkroot -o ") + iso + " -p " HALVERN_USER_ROOT " >/dev/null";
  return std::system(cmd.c_str()) == 0 ? iso : std::string();
}
#endif

inline kernel_run run_kernel(const std::vector<std::string> &args, const std::string &input = "") {
  bool root_given = false;
  for (auto &a : args) root_given |= a == "-r";
  const std::string root = root_given ? std::string() : empty_root_image();
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(in[1]);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(HALVERN_BIN));
    bool clock_given = false, size_given = false;
    for (auto &a : args) {
      clock_given |= a.rfind("clock=", 0) == 0;
      size_given |= a == "-m";
    }
    std::string virtual_clock = "clock=virtual", small_memory = "32m";
    if (!clock_given) {
      argv.push_back(const_cast<char *>("-b"));
      argv.push_back(virtual_clock.data());
    }
    if (!size_given) {
      argv.push_back(const_cast<char *>("-m"));
      argv.push_back(small_memory.data());
    }
    std::string mountfrom = "vfs.root.mountfrom=cd9660:/dev/md0";
    if (!root.empty()) {
      argv.push_back(const_cast<char *>("-r"));
      argv.push_back(const_cast<char *>(root.c_str()));
      argv.push_back(const_cast<char *>("-e"));
      argv.push_back(mountfrom.data());
    }
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(HALVERN_BIN, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  if (!input.empty()) {
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
  }
  close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  std::string clean;
  for (char c : text)
    if (c != '\r') clean += c;
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), clean};
}
