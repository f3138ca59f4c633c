#pragma once
// PCI configuration-space access of the PC, the BIOS interrupt routing
// table, and the legacy host bridge's methods that other host-bridge
// drivers reuse.

#include "sys/cdefs.h"
#include "sys/types.h"

#define CONF1_ADDR_PORT 0x0cf8
#define CONF1_DATA_PORT 0x0cfc
#define CONF1_ENABLE 0x80000000u
#define CONF1_ENABLE_CHK 0x80000000u
#define CONF1_ENABLE_MSK 0x7f000000u
#define CONF1_ENABLE_CHK1 0xff000001u
#define CONF1_ENABLE_MSK1 0x80000001u
#define CONF1_ENABLE_RES1 0x80000000u

#define CONF2_ENABLE_PORT 0x0cf8
#define CONF2_FORWARD_PORT 0x0cfa
#define CONF2_ENABLE_CHK 0x0e
#define CONF2_ENABLE_RES 0x0e

// PCI BIOS functions.
#define PCIBIOS_BIOS_PRESENT 0xb101
#define PCIBIOS_ROUTE_INTERRUPT 0xb10f

struct device;
struct rman_resource;

__BEGIN_DECLS
// Configuration mechanism in use: 0 none, 1 and 2 the port mechanisms, 3
// the memory-mapped one; slots per bus it reaches.
extern int cfgmech;
extern int devmax;
extern uint32_t pciebar;

int pci_cfgregopen(void);
uint32_t pci_cfgregread(int bus, int slot, int func, int reg, int bytes);
void pci_cfgregwrite(int bus, int slot, int func, int reg, uint32_t data, int bytes);
int pcibios_get_version(void);

// The BIOS interrupt routing table.
void pci_pir_open(void);
int pci_pir_probe(int bus, int require_parse);
void pci_pir_parse(void);
int pci_pir_route_interrupt(int bus, int device, int func, int pin);
extern int pci_irq_override_mask;

// The legacy host bridge's methods.
int legacy_pcib_maxslots(struct device *dev);
uint32_t legacy_pcib_read_config(struct device *dev, int bus, int slot, int func, int reg, int bytes);
void legacy_pcib_write_config(struct device *dev, int bus, int slot, int func, int reg, uint32_t data, int bytes);
int legacy_pcib_read_ivar(struct device *dev, struct device *child, int which, uintptr_t *result);
int legacy_pcib_write_ivar(struct device *dev, struct device *child, int which, uintptr_t value);
struct rman_resource *legacy_pcib_alloc_resource(struct device *dev, struct device *child, int type, int *rid,
                                                 uint32_t start, uint32_t end, uint32_t count, u_int flags);
int pcibios_pcib_route_interrupt(struct device *pcib, struct device *dev, int pin);
const char *legacy_pcib_is_host_bridge(int bus, int slot, int func, uint32_t id, uint8_t class_, uint8_t subclass,
                                       uint8_t *busnum);
extern u_long legacy_host_mem_start;
__END_DECLS
