#pragma once
// The board's UHCI controllers: a model behind every plugged PCI function
// of class 0c 03 00. Its 32 registers sit in the I/O window of base
// register 0x20; while it runs it walks the frame list in board memory once
// per millisecond of board time (queue heads and transfer descriptors,
// depth or breadth first, toggles, short packets, NAK, stalls, time-outs of
// devices that do not answer, interrupt on completion) and interrupts on
// the function's pin. Its two ports hold the devices of board_usb.h
// ("usb.<bus>:<slot>.<func>-1" and "-2").
//
// Settings, per function ("uhci.<bus>:<slot>.<func>.<name>"):
//   fault=hse@MS | fault=process@MS   a host system error or a host
//                                     controller process error that many
//                                     milliseconds after the controller
//                                     first runs: it halts
//
// A schedule the model cannot read (a link outside board memory) is a host
// system error too, as a bus master abort would be.

#include <cstdint>

struct board_uhci_stats {
  uint64_t frames;       // frames walked
  uint64_t tds;          // transfer descriptors executed
  uint64_t naks, stalls, timeouts;
  uint16_t cmd, sts, intr, frnum, portsc[2];
  uint32_t flbase;
};
// The state of the controller at a function; false when none is modelled.
bool board_uhci_stats_of(int bus, int slot, int func, board_uhci_stats *out);
