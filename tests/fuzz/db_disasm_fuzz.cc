// Fuzz target for the debugger's instruction display: the input's bytes
// are decoded one instruction after another, as "x/i" walks memory. The
// bytes end right before an inaccessible page, so a read past them faults
// and comes back through the debugger's jump buffer; every instruction must
// advance and end within the bytes.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ddb/db_variables.h"
#include "ddb/ddb.h"
#include "fuzz_replay.h"
#include "machine/db_machdep.h"
#include "machine/exception.h"
#include "machine/md_var.h"
#include "machine/segments.h"
#include "sys/cons.h"
#include "sys/kdb.h"

extern "C" void board_lidt(uint16_t limit, uint32_t base);
void board_install_fault_handler();

namespace {

unsigned char *window;  // one readable page, then one that is not
size_t page;

void discard(int, void *) {}

void setup() {
  board_install_fault_handler();
  static struct gate_descriptor idt_table[NIDT];
  idt = idt_table;
  for (int i = 0; i < NIDT; i++) setidt(i, IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
  board_lidt(IDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(idt_table)));
  cninit();
  (void)db_init();
  page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  window = static_cast<unsigned char *>(p);
  if (mprotect(window + page, page, PROT_NONE) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  if (size > page) size = page;
  unsigned char *start = window + page - size;
  memcpy(start, data, size);
  db_addr_t loc = reinterpret_cast<db_addr_t>(start);
  db_addr_t end = reinterpret_cast<db_addr_t>(window + page);
  db_radix = 16, db_maxoff = 0x10000;
  do_db_putchar_log = discard;
  kdb_active = 1;  // a fault inside comes back to the debugger
  while (loc < end) {
    struct kdb_jmpbuf jb;
    int mark = db_md_fault_mark();
    struct kdb_jmpbuf *prev = kdb_jmpbuf(&jb);
    db_addr_t next = loc;
    bool faulted = false;
    if (setjmp(&jb.buf) == 0) {
      next = db_disasm(loc, (loc & 1) != 0);
    } else {
      db_md_fault_unwind(mark);
      faulted = true;
    }
    (void)kdb_jmpbuf(prev);
    if (faulted) break;  // the instruction runs past the bytes
    if (next <= loc || next > end) abort();
    loc = next;
  }
  kdb_active = 0;
  do_db_putchar_log = nullptr;
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // db_disasm_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  std::vector<fuzz::Input> seeds = {
      // A function's prologue, body and epilogue.
      {0x55, 0x89, 0xe5, 0x83, 0xec, 0x10, 0x8b, 0x45, 0x08, 0x8b, 0x04, 0x85, 0x00, 0x10, 0x00, 0x00,
       0xe8, 0x00, 0x00, 0x00, 0x00, 0xc9, 0xc3},
      // Prefixes, two-byte opcodes, groups and 16-bit addressing.
      {0xf0, 0x66, 0x67, 0x2e, 0x0f, 0xb1, 0x08, 0xf3, 0xa5, 0x0f, 0x01, 0x38, 0xf7, 0x3c, 0x24, 0x67, 0x8b,
       0x86, 0x34, 0x12, 0xff, 0x2d, 0x00, 0x00, 0x00, 0x00, 0x0f, 0xba, 0xe8, 0x07, 0xea, 1, 2, 3, 4, 5, 6},
      // The floating-point escapes in memory and register forms.
      {0xd8, 0x00, 0xd9, 0xe8, 0xd9, 0xf8, 0xda, 0xe9, 0xdb, 0xe3, 0xdc, 0xf9, 0xdd, 0x5d, 0xf8, 0xde, 0xf9,
       0xdf, 0xe0, 0xdf, 0x2c, 0x24, 0xd9, 0xd8, 0xdb, 0x28},
      // Opcodes outside the tables and a truncated instruction.
      {0x0f, 0x1f, 0x0f, 0x0b, 0xd6, 0xf1, 0x0f, 0xff, 0x0f, 0xc7, 0x0f, 0x81, 0x00},
  };
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds, rounds, x, LLVMFuzzerTestOneInput, [](const fuzz::Input &s, uint32_t &st) {
    return fuzz::mutate(s, st, 0, 64);
  });
  fprintf(stderr, "db_disasm_fuzz: %zu seeds, %u mutations each\n", seeds.size(), rounds);
  return 0;
}
#endif
