// The hosted board's CPU: interrupt flag, control registers, halt and the
// time-stamp counter. There is one virtual CPU and host threads never run
// kernel code, so plain variables suffice here.

#include <unistd.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstdlib>

#include "board.h"

extern "C" const char *panicstr __asm__("panicstr");

namespace {
uint32_t eflags = 0x2;  // bit 1 always reads as 1
uint32_t cr0, cr3, cr4;
constexpr uint32_t kPSL_I = 0x200;
}  // namespace

extern "C" {

void board_exit(int status) {
  fflush(stdout);
  _exit(status);
}

void board_disable_intr(void) { eflags &= ~kPSL_I; }
void board_enable_intr(void) { eflags |= kPSL_I; }
uint32_t board_read_eflags(void) { return eflags; }
void board_write_eflags(uint32_t ef) { eflags = ef | 0x2; }

// With interrupts off a halt stops the machine for good.
void board_halt(void) {
  if ((eflags & kPSL_I) == 0) board_exit(panicstr != nullptr ? BOARD_EXIT_PANIC : BOARD_EXIT_HALT);
}

uint32_t board_rcr0(void) { return cr0; }
void board_lcr0(uint32_t v) { cr0 = v; }
uint32_t board_rcr3(void) { return cr3; }
void board_lcr3(uint32_t v) { cr3 = v; }
uint32_t board_rcr4(void) { return cr4; }
void board_lcr4(uint32_t v) { cr4 = v; }
void board_invlpg(uint32_t) {}
uint64_t board_rdtsc(void) { return __rdtsc(); }

}  // extern "C"
