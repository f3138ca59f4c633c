// Context switches of the hosted CPU. The kernel's switch code does every
// step on its own data and leaves the register exchange to the board, which
// tells the address sanitizer about each change of stack.

#include <cstddef>
#include <cstdint>

#include "sys/param.h"

#if defined(HALVERN_ADDRESS_CHECKS)
#include <sanitizer/common_interface_defs.h>
#endif

#include "machine/pcb.h"

extern "C" {
void board_swapctx(struct hosted_regs *save, const struct hosted_regs *load);
void board_savectx(struct hosted_regs *save);
}

static_assert(offsetof(hosted_regs, hr_rip) == 56 && offsetof(hosted_regs, hr_mxcsr) == 64 &&
              offsetof(hosted_regs, hr_fpucw) == 68);

namespace {
#if defined(HALVERN_ADDRESS_CHECKS)
// The context that switched away last: a context whose stack the board was
// never told of (the host thread that entered the kernel) learns it from the
// sanitizer when the next context starts running.
hosted_regs *switched_from;

void finish_switch(hosted_regs *self) {
  const void *bottom;
  size_t size;
  __sanitizer_finish_switch_fiber(self != nullptr ? self->hr_fake_stack : nullptr, &bottom, &size);
  if (switched_from != nullptr && switched_from->hr_stack_size == 0) {
    switched_from->hr_stack_bottom = bottom;
    switched_from->hr_stack_size = size;
  }
}
#endif
}  // namespace

extern "C" {

void board_context_switch(struct hosted_regs *save, const struct hosted_regs *load) {
#if defined(HALVERN_ADDRESS_CHECKS)
  switched_from = save;
  __sanitizer_start_switch_fiber(&save->hr_fake_stack, load->hr_stack_bottom, load->hr_stack_size);
#endif
  board_swapctx(save, load);
#if defined(HALVERN_ADDRESS_CHECKS)
  finish_switch(save);
#endif
}

// Leaves the current context for good.
void board_context_throw(const struct hosted_regs *load) {
  static hosted_regs discard;
#if defined(HALVERN_ADDRESS_CHECKS)
  switched_from = nullptr;
  __sanitizer_start_switch_fiber(nullptr, load->hr_stack_bottom, load->hr_stack_size);
#endif
  board_swapctx(&discard, load);
  __builtin_trap();
}

// First call of a new context.
void board_context_started(void) {
#if defined(HALVERN_ADDRESS_CHECKS)
  finish_switch(nullptr);
#endif
}

void board_context_save(struct hosted_regs *save) { board_savectx(save); }

}  // extern "C"
