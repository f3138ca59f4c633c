#pragma once
// The far end of the board's console line for one test: the receiver gets
// the given bytes, then an ended line, or with `stays_open` a line that
// stays silent without ending. When this goes the line has no far end
// again. The host's own standard input is never the far end of a test.

#include <unistd.h>

#include <string>

#include "board_uart.h"

class board_input {
 public:
  explicit board_input(const std::string &text, bool stays_open = false) {
    if (pipe(fds_) != 0) return;
    (void)!write(fds_[1], text.data(), text.size());
    if (!stays_open) {
      close(fds_[1]);
      fds_[1] = -1;
    }
    board_uart_set_input(fds_[0]);
  }
  ~board_input() {
    board_uart_set_input(-1);
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  board_input(const board_input &) = delete;
  board_input &operator=(const board_input &) = delete;

 private:
  int fds_[2] = {-1, -1};
};
