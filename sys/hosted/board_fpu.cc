// The board's numeric coprocessor: the 108-byte state image that FNSAVE
// stores and FRSTOR loads, and the few instructions the kernel issues.
// Like the processor, every one of them faults while CR0.TS is set; on the
// board that stops the machine, since the kernel must clear TS first.
// The host's own floating-point state is not involved.
//
// The setting fpu chooses the part: "onchip" (the default), "external" (a
// 386 with a separate coprocessor on ports 0xf0-0xff) or "none" (a 386
// alone). Either of the last two makes the CPU answer as a 386, which has
// no CPUID and so reports no on-chip unit. An external unit signals an
// unmasked error on IRQ 13 (its error line through the board's latch),
// or, with fpu.error=ex16, as exception 16 at the next waiting
// instruction. Writing port 0xf0 clears the latch and drops IRQ 13;
// writing 0xf1 resets the unit. Without a unit the instructions do nothing
// and the stores leave memory as it was.

#include <cstdint>
#include <cstring>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"

namespace {
constexpr uint32_t kCr0Ts = 0x8;
constexpr int kErrorIrq = 13;
constexpr uint32_t kSwSummary = 0x80, kSwBusy = 0x8000, kSwExceptions = 0x3f;
constexpr uint32_t kZeroDivide = 0x04;

struct fpu_image {
  uint32_t cw, sw, tw, fip, fcs, foo, fos;
  uint8_t regs[80];
};
static_assert(sizeof(fpu_image) == 108);

// The state after FNINIT; the board's unit starts that way.
constexpr fpu_image kInit = {0x037f, 0, 0xffff, 0, 0, 0, 0, {}};
fpu_image fpu = kInit;

enum class part { onchip, external, none };
part unit = part::onchip;
bool error_as_ex16;
bool forced_386;  // this board, not a test, chose the 386 model

void check_ts(const char *insn) {
  if (board_rcr0() & kCr0Ts) board_fail("halvern: %s with CR0.TS set (device not available in the kernel)", insn);
}

// An instruction the unit executes; false when there is no unit.
bool present(const char *insn) {
  check_ts(insn);
  return unit != part::none;
}

void init_state() { fpu = kInit; }

// Unmasked exceptions raise the summary bit; an external unit's error
// line then reaches IRQ 13 through the board's latch.
void raise_exceptions(uint32_t flags) {
  fpu.sw |= flags;
  if ((fpu.sw & ~fpu.cw & kSwExceptions) == 0) return;
  fpu.sw |= kSwSummary | kSwBusy;
  if (unit == part::external && !error_as_ex16) board_irq_set(kErrorIrq, true);
}

// A waiting instruction takes a pending error as exception 16 when the
// part reports errors that way.
void wait_for_errors() {
  if ((fpu.sw & kSwSummary) == 0) return;
  if (unit == part::onchip || error_as_ex16) board_cpu_exception(16);
}

uint32_t ports_in(uint16_t, int) { return 0xffffffff; }
void ports_out(uint16_t port, int, uint32_t) {
  if (unit != part::external) return;
  board_irq_set(kErrorIrq, false);
  if (port == 0xf1) init_state();
  else if (port == 0xf0) fpu.sw &= ~kSwBusy;
}
const board_port_model coprocessor_ports = {0xf0, 0xff, ports_in, ports_out};
struct registrar {
  registrar() { board_port_register(&coprocessor_ports); }
} registered;
}  // namespace

void board_fpu_reset() {
  init_state();
  const char *s = board_setting("fpu");
  if (s == nullptr || strcmp(s, "onchip") == 0) unit = part::onchip;
  else if (strcmp(s, "external") == 0) unit = part::external;
  else if (strcmp(s, "none") == 0) unit = part::none;
  else board_fail("halvern: -b fpu=%s: expected onchip, external or none", s);
  const char *e = board_setting("fpu.error");
  if (e != nullptr && strcmp(e, "ex16") != 0 && strcmp(e, "irq13") != 0)
    board_fail("halvern: -b fpu.error=%s: expected ex16 or irq13", e);
  error_as_ex16 = e != nullptr && strcmp(e, "ex16") == 0;
  if (unit != part::onchip) {
    board_set_cpu_model(board_cpu_model::i386);
    forced_386 = true;
  } else if (forced_386) {
    board_set_cpu_model(board_cpu_model::native);
    forced_386 = false;
  }
}
void board_fpu_set_status(uint16_t sw) { fpu.sw = sw; }
uint16_t board_fpu_control() { return static_cast<uint16_t>(fpu.cw); }

extern "C" {
void board_fninit(void) {
  if (present("fninit")) init_state();
}
void board_fnsave(void *area) {
  if (!present("fnsave")) return;
  memcpy(area, &fpu, sizeof fpu);
  init_state();
}
void board_frstor(const void *area) {
  if (present("frstor")) memcpy(&fpu, area, sizeof fpu);
}
void board_fldcw(uint16_t cw) {
  if (present("fldcw")) fpu.cw = cw;
}
void board_fnstcw(uint16_t *cw) {
  if (present("fnstcw")) *cw = static_cast<uint16_t>(fpu.cw);
}
void board_fnstsw(uint16_t *sw) {
  if (present("fnstsw")) *sw = static_cast<uint16_t>(fpu.sw);
}
void board_fnclex(void) {
  if (present("fnclex")) fpu.sw &= ~0x80ffu;  // exception flags, summary and busy
}
// 1 / 0: the zero-divide flag, and its error when unmasked.
void board_fdiv_one_by_zero(void) {
  if (present("fdiv")) raise_exceptions(kZeroDivide);
}
void board_fnop(void) {
  if (present("fnop")) wait_for_errors();
}
}
