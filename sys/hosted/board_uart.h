#pragma once
// The board's serial ports: four 16550-family UARTs at 0x3f8 (IRQ 4),
// 0x3e8 (IRQ 5), 0x2f8 (IRQ 3) and 0x2e8 (IRQ 7), units 0 to 3.
//
// Unit 0 is the console line. Its far end is the descriptor the receiver
// reads after any queued bytes (-1: none, a line that has ended); the board
// does not own it, and a byte read ahead of the old far end is dropped when
// it changes; its transmitter writes to standard output. Its far end and
// queued bytes wait until the kernel waits for a key (the line polled with
// its interrupts off, a few status reads with nothing sent) or the terminal
// is open (its transmitter interrupt on), as a person at the console waits
// for a prompt: a closed console terminal watching only for a BREAK does not
// take them.
//
// The other units have an idle line (nothing at the far end, carrier on)
// unless a board setting or a test gives them a far end:
//   uart.N=stdio                    standard input and output
//   uart.N=pty                      a pseudo-terminal (its name on stderr)
//   uart.N=tcp:127.0.0.1:PORT       a loopback TCP listener; one peer at a time
//   uart.N=none                     the port is removed (reads 0xff)
//   uart.N.type=8250|16450|16550A|ST16650A|TI16754|broken_txrdy|absent
//   uart.N.fifo=SIZE                a 16550A look-alike with that FIFO size
// A far end given by a test or a setting other than stdio obeys RTS: while
// the driver holds RTS down nothing more is taken from it.
//
// The line raises its interrupt while OUT2 is set and one of its sources
// (line status, received data, transmitter ready, modem status) is enabled
// and pending; far ends are read at the board's interrupt windows and
// halts, so a run is repeatable for a given order of arrivals.
//
// Test controls: bytes queued here are received before anything from the far
// end, each with the line-status error bits given (0x02 overrun, 0x04
// parity, 0x08 framing, 0x10 break); the carrier-detect input; and the
// modem-control register as the driver last wrote it (0x01 DTR, 0x02 RTS).

#include <cstdint>
#include <string>

constexpr int BOARD_UARTS = 4;

enum class board_uart_type { u8250, u16450, u16550a, st16650a, ti16754, broken_txrdy, absent };

void board_uart_set_input(int fd);
void board_uart_queue_input(const std::string &bytes, uint8_t line_errors = 0);
void board_uart_clear_input();
void board_uart_set_carrier(bool on);
uint8_t board_uart_modem_control();

// Any unit. A far end of -1 leaves the line idle; the board does not own
// the descriptor. A type of absent removes the port.
void board_uart_set_far_end(int unit, int fd);
void board_uart_set_type(int unit, board_uart_type type, unsigned fifo = 0);
void board_uart_queue_input(int unit, const std::string &bytes, uint8_t line_errors = 0);
void board_uart_set_carrier(int unit, bool on);
uint8_t board_uart_modem_control(int unit);
uint8_t board_uart_interrupt_enable(int unit);
// Divisor-latch writes since power-on (a latch already right is not
// rewritten by the console routines).
unsigned board_uart_latch_writes(int unit);
// The divisor the latch holds.
unsigned board_uart_divisor(int unit);
// Reads the far ends and sets the lines now (the board does this at its
// windows; tests may call it).
void board_uart_poll();
