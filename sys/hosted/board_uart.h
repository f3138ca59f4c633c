#pragma once
// Test controls of the console line: bytes queued here are received before
// anything from standard input, each with the line-status error bits given
// (0x04 parity, 0x08 framing, 0x10 break); the carrier-detect input; and
// the modem-control register as the driver last wrote it (0x01 DTR, 0x02 RTS).

#include <cstdint>
#include <string>

void board_uart_queue_input(const std::string &bytes, uint8_t line_errors = 0);
void board_uart_clear_input();
void board_uart_set_carrier(bool on);
uint8_t board_uart_modem_control();
