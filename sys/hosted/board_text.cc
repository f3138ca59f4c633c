// The program's own text, made writable for a moment: the debugger plants
// its breakpoint instructions there through this call.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "board.h"

extern "C" char __executable_start[], etext[];

// 0, or -1 when the range is not the program's text (data is writable as
// it is, and keeps its protection).
extern "C" int board_text_writable(uintptr_t addr, size_t size, int writable) {
  uintptr_t text_lo = reinterpret_cast<uintptr_t>(__executable_start), text_hi = reinterpret_cast<uintptr_t>(etext);
  if (addr < text_lo || addr + size > text_hi) return -1;
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t lo = addr & ~(page - 1);
  uintptr_t hi = (addr + size + page - 1) & ~(page - 1);
  if (size == 0 || hi <= lo) return -1;
  int prot = PROT_READ | PROT_EXEC | (writable ? PROT_WRITE : 0);
  return mprotect(reinterpret_cast<void *>(lo), hi - lo, prot);
}
