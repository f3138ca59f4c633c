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
// Raises the CPU's NMI line (device models, on the CPU's thread): the CPU
// takes vector 2 at its next window or spin-wait pause whatever IF says,
// unless it is still in the handler of the previous NMI.
void board_nmi_raise();
// A device model's own timer (the router watchdogs): `check` runs with the
// board time at every interrupt window, halt and spin-wait pause, and may
// raise the NMI or reset the board.
void board_timer_register(void (*check)(uint64_t now_ns));

// The board clock in nanoseconds. With the setting clock=virtual it is a
// counter that steps a fixed amount per timer, clock or TSC read and per
// interrupt window, and jumps to the next timer deadline while the CPU
// halts; a CPU that only waits on the clock (a run of board_time_pause, or
// of counter 0 latches each followed by just the two reads of its count)
// moves it on in longer steps. Otherwise it is the host's monotonic clock since
// board_load.
uint64_t board_time_ns();
// An interrupt window: the clock steps (virtual time) and due timer
// interrupts are raised.
void board_time_window();
// The CPU halts with interrupts on: virtual time jumps to the next timer
// deadline unless frames arrived since the last halt; host time waits
// until the deadline or an arrival, whichever comes first.
void board_time_idle();
// Raises due timer interrupts without stepping the clock.
void board_time_poll();
// A spin-wait pause: a window's step, or after a run of pauses with no port
// access between them, virtual time up to the next timer deadline (at most
// a millisecond on).
void board_time_pause();
// The CMOS bytes as the chip holds them (tests).
uint8_t board_cmos_byte(int reg);
void board_cmos_set(int reg, uint8_t v);
// The time-stamp counter at its fixed rate (setting tsc_freq, Hz).
uint64_t board_tsc();

// CPUID: native, with the local APIC bit of leaf 1 cleared (the board has
// no APIC), unless a test installs a table; leaves missing from a table
// read as zeros.
struct board_cpuid_leaf {
  uint32_t leaf;
  uint32_t eax, ebx, ecx, edx;
};
void board_set_cpuid_table(const board_cpuid_leaf *table, int n);  // nullptr: native again
// Model-specific registers: a small store; an MSR the model does not hold
// raises a general-protection fault (13), or the trap a test chose.
void board_msr_reset();
void board_msr_define(uint32_t msr, uint64_t value);
void board_msr_set_fault(uint32_t msr, int trap);
uint64_t board_msr_value(uint32_t msr);
// Cyrix configuration registers behind ports 0x22/0x23 (absent unless a
// test installs them): initial values and the bits a write may change.
void board_cyrix_install(const uint8_t values[256], const uint8_t writable[256]);
void board_cyrix_remove();
uint8_t board_cyrix_reg(uint8_t index);

// The coprocessor: a test sets its status word (pending exceptions) and
// reads its control word.
void board_fpu_set_status(uint16_t sw);
uint16_t board_fpu_control();
extern "C" void board_fldcw(uint16_t cw);

// The APIC register blocks, by physical address (board_mmio_read32 and
// _write32): a local APIC at setting lapic_addr (default 0xfee00000, ID
// from lapic_id, timer input clock lapic_freq Hz) and setting ioapics I/O
// APICs (default 1) at 0xfec00000 + 0x1000 * n with IDs 2 + n. Other
// addresses go to the display adapters' frame buffers (board_vga.h) and
// the device models behind PCI memory windows (the BAR
// hook of board_pci.h).
extern "C" uint32_t board_mmio_read32(uint64_t pa);
extern "C" void board_mmio_write32(uint64_t pa, uint32_t value);
void board_lapic_request(int vector);  // a fixed interrupt arrives
int board_lapic_accept();              // the highest request goes in service
uint32_t board_lapic_eoi_count();
uint32_t board_ioapic_redir(int unit, int reg);  // reg: 0 = pin 0 low word
uint32_t board_ioapic_id(int unit);

// Further device models (PCI configuration, DMA controllers, firmware
// areas, ...) register themselves from a static constructor of their own
// file: a port range answered at any width, and a hook run at power-on
// (by board_devices_reset, after the chips above, in registration order).
struct board_port_model {
  uint16_t first, last;  // the ports answered, inclusive
  // width is 1, 2 or 4; a port range is asked only for ports inside it
  uint32_t (*in)(uint16_t port, int width);
  void (*out)(uint16_t port, int width, uint32_t value);
  // When set, the model answers only the ports of its range this says it
  // decodes now (a port the kernel moves, as the Plug and Play read port).
  bool (*decodes)(uint16_t port) = nullptr;
};
void board_port_register(const board_port_model *model);
// Every port access counts one, so a model can tell when nothing else
// touched the board between two of its own accesses.
extern uint64_t board_port_accesses;
void board_power_on_register(void (*hook)());
