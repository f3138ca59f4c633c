#pragma once
// The console line. Its far end is the descriptor the receiver reads after
// any queued bytes (-1: none, a line that has ended); the board does not
// own it, and a byte read ahead of the old far end is dropped when it
// changes. Test controls: bytes queued here are received before anything
// from the far end, each with the line-status error bits given (0x04
// parity, 0x08 framing, 0x10 break); the carrier-detect input; and the
// modem-control register as the driver last wrote it (0x01 DTR, 0x02 RTS).

#include <cstdint>
#include <string>

void board_uart_set_input(int fd);
void board_uart_queue_input(const std::string &bytes, uint8_t line_errors = 0);
void board_uart_clear_input();
void board_uart_set_carrier(bool on);
uint8_t board_uart_modem_control();
