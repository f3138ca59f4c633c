#pragma once
// The PCI-PCI bridge's state and the bridge functions that the machine
// layer's bridge drivers list in their method tables.

#include "sys/bus.h"

// What a bridge decodes for its secondary side, read once at attach.
struct pcib_state {
  device_t dev;
  uint32_t flags;
  uint16_t command;  // only its low byte is read
  uint8_t secbus, subbus;
  uint32_t pmembase, pmemlimit;  // each 0 when the decode is off
  uint32_t membase, memlimit;
  uint32_t iobase, iolimit;
  uint16_t secstat, bridgectl;
  uint8_t seclat;
};
#define PCIB_SUBTRACTIVE 0x1

#define PCIB_IVAR_BUS 0

// How host_pcib_get_busno reads a host bridge's registers.
typedef uint32_t pcib_cfgread_t(int bus, int slot, int func, int reg, int width);

__BEGIN_DECLS
void pcib_attach_common(device_t dev);
int pcib_attach(device_t dev);
int pcib_read_ivar(device_t dev, device_t child, int which, uintptr_t *result);
int pcib_write_ivar(device_t dev, device_t child, int which, uintptr_t value);
struct rman_resource *pcib_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
                                          uint32_t end, uint32_t count, u_int flags);
int pcib_maxslots(device_t dev);
uint32_t pcib_read_config(device_t dev, int b, int s, int f, int reg, int width);
void pcib_write_config(device_t dev, int b, int s, int f, int reg, uint32_t val, int width);
int pcib_route_interrupt(device_t pcib, device_t dev, int pin);
// 1 with *busnum set when the bus behind the host bridge at b:s:f is known.
int host_pcib_get_busno(pcib_cfgread_t *read, int b, int s, int f, uint8_t *busnum);
__END_DECLS
