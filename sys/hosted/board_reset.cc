// The board's reset line: the halvern process ends with the reset status,
// or with the panic status when the machine goes down after a panic.

#include "board.h"

extern "C" const char *panicstr __asm__("panicstr");

extern "C" void board_reset(void) { board_exit(panicstr != nullptr ? BOARD_EXIT_PANIC : BOARD_EXIT_RESET); }
