#pragma once
// The hosted board's interrupt and clock chips: the 8259A pair with its
// ELCR, system control port B and the NMI latch, the 8254, the CMOS clock,
// the time-stamp counter and the board clock that drives them all.
//
// Host code (tests, device models, the CPU's interrupt windows) raises and
// lowers lines and asks the controller for the vector to deliver; only
// kernel code reaches the chips' ports.

#include <cstdint>

// Resets every chip to its power-on state from the board settings; run
// by board_load.
void board_devices_reset();

// Port access of the chips; false when the port is not theirs.
bool board_dev_inb(uint16_t port, uint8_t *v);
bool board_dev_outb(uint16_t port, uint8_t v);

// The interrupt lines of the 8259A pair (0-15).
void board_irq_set(int irq, bool asserted);
inline void board_irq_pulse(int irq) { board_irq_set(irq, true), board_irq_set(irq, false); }
// True while the master's INTR output is asserted.
bool board_pic_intr();
// The interrupt acknowledge: the IDT vector the CPU takes. A request that
// went away before the acknowledge gives the controller's input 7 with its
// in-service bit clear.
int board_pic_acknowledge();
// Test access to a controller's registers (0 master, 1 slave).
struct board_pic_state {
  uint8_t irr, isr, imr, vector_base;
  bool initialised;
};
board_pic_state board_pic_peek(int unit);

// A pending non-maskable interrupt (memory parity or channel check), taken
// once.
bool board_nmi_take();

// The board clock in nanoseconds. With the setting clock=virtual it is a
// counter that steps a fixed amount per timer, clock or TSC read and per
// interrupt window, and jumps to the next timer deadline while the CPU
// halts; otherwise it is the host's monotonic clock since board_load.
uint64_t board_time_ns();
// An interrupt window: the clock steps (virtual time) and due timer
// interrupts are raised.
void board_time_window();
// The CPU halts with interrupts on: virtual time jumps to the next timer
// deadline; host time sleeps until it.
void board_time_idle();
// Raises due timer interrupts without stepping the clock.
void board_time_poll();
// The time-stamp counter at its fixed rate (setting tsc_freq, Hz).
uint64_t board_tsc();
