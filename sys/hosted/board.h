#pragma once
// The hosted board: a small virtual PC for the kernel process.
//
// The kernel reaches it only through the machine interface (port I/O, the
// interrupt flag, control registers, halt); tests and the halvern program
// set it up and start the kernel through the calls below.

#include <cstdint>

// Exit status of the halvern process.
enum board_exit_status {
  BOARD_EXIT_HALT = 0,   // the kernel halted or powered off
  BOARD_EXIT_RESET = 2,  // the kernel reset the machine
  BOARD_EXIT_PANIC = 3,  // the kernel halted after a panic
};

extern "C" {
// Starts the kernel as the boot loader would; does not return.
[[noreturn]] void board_boot(int argc, char **argv);
// Ends the process with the given status.
[[noreturn]] void board_exit(int status);
}
