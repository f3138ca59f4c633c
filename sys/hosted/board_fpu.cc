// The board's numeric coprocessor: the 108-byte state image that FNSAVE
// stores and FRSTOR loads, and the few instructions the kernel issues.
// Like the processor, every one of them faults while CR0.TS is set; on the
// board that stops the machine, since the kernel must clear TS first.
// The host's own floating-point state is not involved.

#include <cstdint>
#include <cstring>

#include "board_dev.h"
#include "board_impl.h"

namespace {
constexpr uint32_t kCr0Ts = 0x8;

struct fpu_image {
  uint32_t cw, sw, tw, fip, fcs, foo, fos;
  uint8_t regs[80];
};
static_assert(sizeof(fpu_image) == 108);

// The state after FNINIT; the board's unit starts that way.
constexpr fpu_image kInit = {0x037f, 0, 0xffff, 0, 0, 0, 0, {}};
fpu_image fpu = kInit;

void check_ts(const char *insn) {
  if (board_rcr0() & kCr0Ts) board_fail("halvern: %s with CR0.TS set (device not available in the kernel)", insn);
}

void init_state() { fpu = kInit; }
}  // namespace

void board_fpu_reset() { init_state(); }
void board_fpu_set_status(uint16_t sw) { fpu.sw = sw; }
uint16_t board_fpu_control() { return static_cast<uint16_t>(fpu.cw); }

extern "C" {
void board_fninit(void) {
  check_ts("fninit");
  init_state();
}
void board_fnsave(void *area) {
  check_ts("fnsave");
  memcpy(area, &fpu, sizeof fpu);
  init_state();
}
void board_frstor(const void *area) {
  check_ts("frstor");
  memcpy(&fpu, area, sizeof fpu);
}
void board_fldcw(uint16_t cw) {
  check_ts("fldcw");
  fpu.cw = cw;
}
uint16_t board_fnstcw(void) {
  check_ts("fnstcw");
  return static_cast<uint16_t>(fpu.cw);
}
uint16_t board_fnstsw(void) {
  check_ts("fnstsw");
  return static_cast<uint16_t>(fpu.sw);
}
void board_fnclex(void) {
  check_ts("fnclex");
  fpu.sw &= ~0x80ffu;  // exception flags, summary and busy
}
}
