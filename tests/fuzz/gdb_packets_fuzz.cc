// Fuzz target for the remote debugging stub: the input is what the far
// debugger sends on the debug port, served by one entry of the stub. Once
// the input is used up the port repeats "+$k#6b" (an acknowledgement and a
// packet that resumes), so every entry ends. Memory requests reach only a
// small sandbox: a copy anywhere else reads as a fault.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_replay.h"
#include "gdb/gdb.h"
#include "machine/frame.h"
#include "machine/pcb.h"
#include "sys/cons.h"
#include "sys/kdb.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

namespace {

const uint8_t *in_data;
size_t in_size, in_pos, tail_pos;
size_t sent;
constexpr char kTail[] = "+$k#6b";

unsigned char sandbox[256];

// Above the console line's port, which would otherwise be the stub's and
// wait on the board's console for bytes the input does not give.
int fuzz_probe() { return 1; }
int fuzz_getc() {
  if (in_pos < in_size) return in_data[in_pos++];
  int c = kTail[tail_pos];
  tail_pos = (tail_pos + 1) % (sizeof kTail - 1);
  return c;
}
void fuzz_putc(int) { sent++; }

struct trapframe frame;
struct pcb context;

void setup() {
  cninit();
  static struct thread self;
  self.td_tid = 100001;
  PCPU_SET(curthread, &self);
  kdb_init();
}

}  // namespace

GDB_DBGPORT(fuzz, fuzz_probe, nullptr, nullptr, nullptr, fuzz_getc, fuzz_putc);

// The stub's memory copies, confined to the sandbox.
extern "C" int __real_db_guarded_copy(char *dst, const char *src, size_t size);
extern "C" int __wrap_db_guarded_copy(char *dst, const char *src, size_t size) {
  auto inside = [](const char *p, size_t n) {
    const char *lo = reinterpret_cast<const char *>(sandbox);
    return p >= lo && n <= sizeof sandbox && p + n <= lo + sizeof sandbox;
  };
  // One end is the stub's own buffer; the other must be the sandbox.
  if (!inside(dst, size) && !inside(src, size)) return 1;
  return __real_db_guarded_copy(dst, src, size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  in_data = data, in_size = size, in_pos = 0, tail_pos = 0;
  frame = {};
  context = {};
  context.pcb_eip = 0x1000;
  kdb_frame = &frame;
  kdb_thrctx = &context;
  kdb_thread = curthread;
  kdb_active = 1;
  (void)gdb_trap(3, 0);
  kdb_active = 0;
  kdb_frame = nullptr;
  kdb_thrctx = nullptr;
  kdb_thread = nullptr;
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {
std::string pkt(const std::string &data) {
  unsigned sum = 0;
  for (char c : data) sum += static_cast<unsigned char>(c);
  char b[4];
  snprintf(b, sizeof b, "#%02x", sum & 0xff);
  return "$" + data + b + "+";
}
}  // namespace

int main(int argc, char **argv) {
  // gdb_packets_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  char mem[32];
  snprintf(mem, sizeof mem, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sandbox)));
  std::string m = mem;
  std::vector<fuzz::Input> seeds;
  for (const std::string &s : std::vector<std::string>{
           "+" + pkt("?") + pkt("g") + pkt("m" + m + ",10") + pkt("M" + m + ",2:abcd") + pkt("P8=78563412"),
           "+" + pkt("qfThreadInfo") + pkt("qsThreadInfo") + pkt("qsThreadInfo") + pkt("Hg0") + pkt("Hc-1") +
               pkt("T186a1") + pkt("qSupported:multiprocess+"),
           "+$?#00" + pkt("m" + m + ",c9") + pkt("M" + m + ",2:01020304") + pkt("mzz") + pkt("G00") + pkt("s1000"),
           "+$" + std::string(420, 'a') + "#00",
           "+" + pkt("C05;2000") + pkt("D"),
       })
    seeds.push_back(fuzz::Input(s.begin(), s.end()));
  // The console's text goes nowhere.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds, rounds, x, LLVMFuzzerTestOneInput, [](const fuzz::Input &s, uint32_t &st) {
    return fuzz::mutate(s, st, 0, 64);
  });
  fprintf(stderr, "gdb_packets_fuzz: %zu seeds, %u mutations each, %zu characters sent\n", seeds.size(), rounds,
          sent);
  return 0;
}
#endif
