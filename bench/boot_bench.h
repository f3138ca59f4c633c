#pragma once
// Benchmarks that run as a hosted program on a booted kernel: the program
// runs the benchmark loops in user mode (their state is the benchmark
// library's, carried in through host globals as in syscall_bench), then
// ends the board's process through a row of the system-call table. The
// root image names the program; a FAT volume made by mkfs.fat can be
// given as md1.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "board.h"
#include "boot_in_process.h"
#include "sys/sysent.h"
#include "usys.h"

namespace boot_bench {

constexpr int32_t kEndRow = 211;

inline int saved_argc;
inline char **saved_argv;

// The board's exit status: a program sets it when a check of its runs
// failed, so that a smoke run fails.
inline int exit_status = 0;

// The row that ends the run once the program is done.
inline int end_row(struct thread *, void *) {
  fflush(nullptr);
  _exit(exit_status);
}
inline void install_end_row() { sysent[kEndRow] = {0 | SYF_MPSAFE, end_row, 0}; }

// The board ends the process itself only when the kernel stopped before the
// program's end row (a panic, a fault at boot, a halt): the run failed,
// whatever status the board chose, since rows it should have printed are
// missing.
inline int stopped_early(int status) {
  std::fflush(nullptr);
  std::fprintf(stderr, "the kernel stopped before the benchmark's program ended (board status %d); its console's last lines are above\n",
               status);
  return status != 0 ? status : 1;
}

// Run from the program: the benchmarks, then the end of the board.
[[noreturn]] inline void run_and_end() {
  bench::run(saved_argc, saved_argv);
  usys::call(kEndRow, {});
  _exit(1);
}

// Boots a board on a root image whose init is the hosted program; with
// fat_mib, an empty FAT volume of that size is md1; mem_mib is the board's
// memory before the volume's share, and env adds kernel environment
// settings. Returns only when the images cannot be made (the tools are
// missing).
inline int boot(int argc, char **argv, const std::string &program, int fat_mib = 0, unsigned mem_mib = 64,
                const std::vector<std::string> &env = {}) {
  saved_argc = argc;
  saved_argv = argv;
  bench::allocator = "the kernel's own, on the booted board";
  std::string root = testboot::root_image({{"sbin/init", "#hosted " + program + "\\n"}, {"mnt/.keep", ""}});
  if (root.empty()) {
    std::fprintf(stderr, "xorriso is missing (scripts/setup installs it): nothing measured\n");
    return 0;
  }
  board_config cfg;
  cfg.memsize = static_cast<uint64_t>(mem_mib + 2u * static_cast<unsigned>(fat_mib)) << 20;
  cfg.settings.push_back({"clock", "virtual"});
  cfg.root_image = root;
  cfg.modules.push_back({"md_image", root});
  if (fat_mib > 0) {
    std::string fat = root.substr(0, root.rfind('/')) + "/fat.img";
    std::string cmd = "mkfs.fat -C " + fat + " " + std::to_string(fat_mib * 1024) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "mkfs.fat is missing (scripts/setup installs dosfstools): nothing measured\n");
      return 0;
    }
    cfg.modules.push_back({"md_image", fat});
  }
  cfg.env = {"vfs.root.mountfrom=cd9660:/dev/md0", "init_path=/sbin/init"};
  cfg.env.insert(cfg.env.end(), env.begin(), env.end());
  board_exit_status_of = stopped_early;
  board_load(cfg);
  board_enter();
  return 1;
}

}  // namespace boot_bench
