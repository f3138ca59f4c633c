#pragma once
// Captures what the kernel writes to the console line (the board's
// standard output) and feeds its input, and gives tests a fresh kernel
// message buffer.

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

// Standard input reads the given text while alive.
class console_input {
 public:
  explicit console_input(const std::string &text);
  ~console_input();

 private:
  int saved_ = -1;
};

// Sets up the kernel message buffer in a static area of the given size
// (header included) and forgets the writer's priority state.
void fresh_msgbuf(int size = 4096);
// The message buffer's pending text, read without consuming it.
std::string msgbuf_text();
