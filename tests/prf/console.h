#pragma once
// Captures what the kernel writes to the console line (the board's
// standard output), and gives tests a fresh kernel message buffer. The
// line's input is board_input.h's.

#include <string>

// While alive, standard output goes to a temporary file.
class console_capture {
 public:
  console_capture();
  ~console_capture();
  // Everything written so far, carriage returns removed.
  std::string text();

 private:
  int saved_ = -1;
  int fd_ = -1;
};

// Sets up the kernel message buffer in a static area of the given size
// (header included) and forgets the writer's priority state.
void fresh_msgbuf(int size = 4096);
// The message buffer's pending text, read without consuming it.
std::string msgbuf_text();
