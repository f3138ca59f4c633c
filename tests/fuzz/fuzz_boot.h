// One kernel booted inside a fuzz target's process, for targets whose
// inputs run on a live system: the first input boots it on a stack of its
// own, and from then on the kernel and the fuzzer hand control to each
// other. The kernel side waits for the next input inside a system call of
// its init (wait_for_input), which switches back to the fuzzer's stack; the
// fuzzer's next input switches to the kernel where it waited (run_input).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "machine/pcb.h"
#include "sys/systm.h"

extern "C" {
void board_context_switch(struct hosted_regs *save, const struct hosted_regs *load);
void board_context_started(void);
}

namespace fuzzboot {

// The input being run, and whether the kernel has yet to take it.
inline std::vector<uint8_t> input;
inline bool input_waiting;
inline struct hosted_regs fuzzer_ctx, kernel_ctx;
inline const char *target_name = "fuzz";

// Kernel side: returns once an input waits (at once for the first one).
inline void wait_for_input() {
  if (!input_waiting) board_context_switch(&kernel_ctx, &fuzzer_ctx);
  input_waiting = false;
}

inline void boot_entry() {
  board_context_started();
  board_enter();
  fprintf(stderr, "%s: the kernel returned to the loader\n", target_name);
  abort();
}

// Host side: hands one input to the kernel. The first call loads the board
// with the configuration that make_config fills (false: the target cannot
// run here, and the process exits) and boots it.
template <typename MakeConfig>
void run_input(const uint8_t *data, size_t size, MakeConfig make_config) {
  static bool booted;
  alignas(16) static unsigned char boot_stack[256 * 1024];
  input.assign(data, data + size);
  input_waiting = true;
  if (booted) {
    board_context_switch(&fuzzer_ctx, &kernel_ctx);
    return;
  }
  booted = true;
  board_config cfg;
  if (!make_config(cfg)) exit(1);
  // The console reads the board's standard input: none here.
  if (freopen("/dev/null", "r", stdin) == nullptr) exit(1);
  board_load(cfg);
  struct hosted_regs k = {};
  k.hr_rip = reinterpret_cast<uintptr_t>(&boot_entry);
  k.hr_rsp = ((reinterpret_cast<uintptr_t>(boot_stack + sizeof boot_stack) & ~uintptr_t(15)) - 16) - 8;
  k.hr_stack_bottom = boot_stack;
  k.hr_stack_size = sizeof boot_stack;
  __asm__ __volatile__("stmxcsr %0; fnstcw %1" : "=m"(k.hr_mxcsr), "=m"(k.hr_fpucw));
  board_context_switch(&fuzzer_ctx, &k);
}

// The root image of a target that boots from one: a new directory of /tmp
// named after the target holds it, with only /dev and /sbin/init (the
// hosted program init_program).
inline std::string image_dir;

inline std::string make_root_image(const char *init_program) {
  std::string tmpl = std::string("/tmp/") + target_name + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  image_dir = tmpl;
  const std::string t = image_dir + "/t";
  std::string cmd = "mkdir -p " + t + "/dev " + t + "/sbin && printf '#hosted " + init_program + "\\n' > " + t +
                    "/sbin/init && chmod 755 " + t + "/sbin/init && xorriso -as mkisofs -quiet -R -o " + image_dir +
                    "/root.iso " + t + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? image_dir + "/root.iso" : std::string();
}

// Fills a board configuration that boots such an image: 32 MB, the
// virtual clock, the image as the root on md0. False, with a message, when
// the image cannot be made.
inline bool root_image_config(board_config &cfg, const char *init_program) {
  std::string root = make_root_image(init_program);
  if (root.empty()) {
    fprintf(stderr, "%s: xorriso is missing (scripts/setup installs it)\n", target_name);
    return false;
  }
  cfg.memsize = 32u << 20;
  cfg.settings.push_back({"clock", "virtual"});
  cfg.root_image = root;
  cfg.modules.push_back({"md_image", root});
  cfg.env = {"vfs.root.mountfrom=cd9660:/dev/md0", "init_path=/sbin/init"};
  return true;
}

// Removes the root image's directory, once the inputs are done.
inline void remove_root_image() {
  if (image_dir.rfind(std::string("/tmp/") + target_name + ".", 0) == 0)
    (void)std::system(("rm -rf " + image_dir).c_str());
}

// A finding: what, two words of detail and the input's bytes on standard
// error, then an abort that the fuzzer records with the input.
[[noreturn]] inline void finding(const char *what, long a = 0, long b = 0) {
  fprintf(stderr, "%s: finding: %s (%ld, %ld)\n%s: the input:", target_name, what, a, b, target_name);
  for (uint8_t x : input) fprintf(stderr, " %02x", x);
  fprintf(stderr, "\n");
  fflush(stderr);
  abort();
}

}  // namespace fuzzboot

// The kernel never stops the board while inputs run: a panic's reset or a
// halt is a finding, with the input that led to it. (Defined here for the
// one translation unit of each target that includes this header.)
extern "C" [[noreturn]] void __wrap_board_exit(int status) {
  fflush(stdout);
  // The console may be closed (libFuzzer's -close_fd_mask): the panic's
  // message goes with the finding.
  if (panicstr != nullptr) fprintf(stderr, "%s: panic: %s\n", fuzzboot::target_name, panicstr);
  fuzzboot::finding(panicstr != nullptr ? "the kernel panicked" : "the board stopped", status, 0);
}

// Sanitizer reports give raw addresses (addr2line turns them into lines):
// started from the booted kernel, the symbolizer's helper process would
// take the place of this one, and the report and its input would be lost.
extern "C" const char *__asan_default_options() { return "symbolize=0"; }
extern "C" const char *__ubsan_default_options() { return "symbolize=0:print_stacktrace=1"; }
