#pragma once
// The board's PC Card sockets: a model behind every plugged PCI function of
// class 06 07 00 (a PCI-CardBus bridge), and an 82365-style ISA controller.
//
// A bridge's socket block sits in the memory window of its base register
// 0x10 (4 KiB): Socket Event (a 1 clears), Socket Mask, Present State (card
// detect, card kind, the card's and the socket's voltages, a bad Vcc
// request), Force Event (0x4000: the card is interrogated again), Socket
// Control (a change of the supply completes, setting the power-cycle event,
// power_ms of board time later); the ExCA register set at 0x800. The
// bridge's own registers (bus numbers, windows, bridge control, the chip
// registers) are the plugged function's configuration space. The bridge
// interrupts on its pin while an event it unmasks is pending.
//
// A 16-bit card's attribute memory holds its CIS on the even addresses and
// its configuration registers at 0x400; its memory windows are the ExCA
// windows, seen at [0xf8000000, +1 MiB) of physical memory; its function
// is a 16550-style UART behind ExCA I/O window 0 once the configuration
// index is set. A CardBus card is function 0 of slot 0 on the bridge's
// secondary bus while it is powered and out of reset: a serial modem whose
// CIS lies in its configuration space and whose UART is its I/O base
// register 0x10 (8 ports).
//
// Settings, per bridge ("cbb.<bus>:<slot>.<func>.<name>"):
//   card=pc16|cardbus|notacard|none   the card in the socket at power-on
//   events=out@MS,in@MS,...           the card pulled and put back then
//   volts=5|3|35                      what the card takes (default 5)
//   socket=5|3|35                     what the socket supplies (default 35)
//   power_ms=N                        the power-cycle delay (default 5)
//   irq=N                             the bridge's line is ISA interrupt N,
//                                     whatever the firmware routes (the
//                                     boards whose firmware is wrong)
//   fault=badvcc|nocycle              every supply change reports a bad Vcc
//                                     request | never completes
//   cbid=vendor:device                the CardBus card (default 115d:0103)
// The ISA controller: pcic=i82365|df|vadem|ricoh|cirrus at 0x3e0/0x3e1,
// its identification as that chip (socket 0; the others read 0xff).

#include <cstdint>
#include <string>

enum class board_cbb_card { none, pc16, cardbus, notacard };

struct board_cbb_state {
  uint32_t event, mask, present, control;
  int power_cycles;      // supply changes completed
  int interrogations;    // Force Event card voltage tests
  bool intx;             // the bridge's interrupt line
};
// The state of the socket of the bridge at a function; false when none.
bool board_cbb_state_of(int bus, int slot, int func, board_cbb_state *out);
// A card put in (its card-detect change interrupts) or pulled.
void board_cbb_insert(int bus, int slot, int func, board_cbb_card card);
void board_cbb_remove(int bus, int slot, int func);
// The card of the settings (or of the last insert) put back.
void board_cbb_put_back(int bus, int slot, int func);
// A byte of the card memory area as the kernel's mappings of it see it
// (nullptr outside the area).
uint8_t *board_cbb_card_memory(uint32_t pa);
// What the card's UART has sent since power-on.
std::string board_cbb_uart_output(int bus, int slot, int func);
