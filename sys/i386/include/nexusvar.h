#pragma once
// The root bus of the PC and its legacy child: the four resource managers
// every allocation ends in, and the legacy bus's per-child bus number.

#include "sys/bus.h"
#include "sys/rman.h"

// Bus-space tags set by nexus.
#define I386_BUS_SPACE_IO 0   // the handle is the port number
#define I386_BUS_SPACE_MEM 1  // the handle is the kernel virtual address

// Instance variables of legacy's children.
#define LEGACY_IVAR_PCIBUS 0
// Instance variable of cpu's children.
#define CPU_IVAR_PCPU 1

__BEGIN_DECLS
extern struct rman irq_rman, drq_rman, port_rman, mem_rman;
extern struct kobj_class nexus_driver, legacy_driver, cpu_driver, sysresource_driver;
__END_DECLS

inline int legacy_get_pcibus(device_t dev) {
  uintptr_t v = static_cast<uintptr_t>(-1);
  if (BUS_READ_IVAR(device_get_parent(dev), dev, LEGACY_IVAR_PCIBUS, &v) != 0) return -1;
  return static_cast<int>(static_cast<intptr_t>(v));
}
inline void legacy_set_pcibus(device_t dev, int bus) {
  (void)BUS_WRITE_IVAR(device_get_parent(dev), dev, LEGACY_IVAR_PCIBUS,
                       static_cast<uintptr_t>(static_cast<intptr_t>(bus)));
}
