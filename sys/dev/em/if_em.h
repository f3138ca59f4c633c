#pragma once
// The internal Ethernet NICs ("em" devices): device N is the board's NIC N,
// which carries whole frames, has a MAC address and an interrupt line.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstddef>
#include <cstdint>

struct ifl;
struct iff;

// What the NIC hardware offers the driver, filled by the board.
struct em_port_ops {
  bool (*present)(int unit);
  void (*mac)(int unit, uint8_t mac[6]);
  int (*irq)(int unit);
  int (*send)(int unit, const void *frame, size_t len);    // 0 or an errno value
  size_t (*recv)(int unit, void *buf, size_t len);          // a frame's length, 0 none
};

__BEGIN_DECLS
extern struct em_port_ops em_port;
__END_DECLS
