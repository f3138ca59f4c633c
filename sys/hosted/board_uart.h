#pragma once
// Test input for the console line: bytes queued here are received before
// anything from standard input.

#include <string>

void board_uart_queue_input(const std::string &bytes);
void board_uart_clear_input();
