#pragma once
// interim: the generic PCI-PCI bridge methods that the machine layer's
// bridge drivers list in their method tables; the PCI bus code replaces
// them.

#include "sys/bus.h"

// Per-device record of a PCI-PCI bridge (44 bytes on i386).
struct pcib_softc {
  device_t dev;
  uint32_t flags;
  uint32_t command;
  uint32_t domain;  // unused on this machine
  uint8_t pribus, secbus, subbus;
  uint8_t pad;
  uint32_t iobase, iolimit;    // decoded I/O window, empty when base > limit
  uint32_t membase, memlimit;  // decoded memory window
  uint32_t pmembase, pmemlimit;
};
static_assert(sizeof(void *) != 4 || sizeof(struct pcib_softc) == 44);

#define PCIB_IVAR_BUS 0

__BEGIN_DECLS
int pcib_attach(device_t dev);
int pcib_read_ivar(device_t dev, device_t child, int which, uintptr_t *result);
int pcib_write_ivar(device_t dev, device_t child, int which, uintptr_t value);
struct rman_resource *pcib_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
                                          uint32_t end, uint32_t count, u_int flags);
int pcib_maxslots(device_t dev);
uint32_t pcib_read_config(device_t dev, int b, int s, int f, int reg, int width);
void pcib_write_config(device_t dev, int b, int s, int f, int reg, uint32_t val, int width);
__END_DECLS
