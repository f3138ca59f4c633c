#pragma once
// The MP configuration table enumerator of the APIC layer, and its answers
// to the PCI bridges it claims.

#include "sys/bus.h"

// Hardware layouts of the firmware's tables; the firmware may place them
// at any byte.
struct mpfps {
  char signature[4];
  uint32_t pap;  // physical address of the configuration table
  uint8_t length;
  uint8_t spec_rev;
  uint8_t checksum;
  uint8_t config_type;  // 0: a configuration table is present
  uint8_t mpfb2;        // bit 7: IMCR present
  uint8_t mpfb3, mpfb4, mpfb5;
} __packed;
static_assert(sizeof(struct mpfps) == 16);

struct mpct {
  char signature[4];
  uint16_t base_table_length;
  uint8_t spec_rev;
  uint8_t checksum;
  char oem_id[8];
  char product_id[12];
  uint32_t oem_table_pointer;
  uint16_t oem_table_size;
  uint16_t entry_count;
  uint32_t apic_address;
  uint16_t extended_table_length;
  uint8_t extended_table_checksum;
  uint8_t reserved;
} __packed;
static_assert(sizeof(struct mpct) == 44);

// Base entry types and their lengths.
#define MPCT_ENTRY_PROCESSOR 0
#define MPCT_ENTRY_BUS 1
#define MPCT_ENTRY_IOAPIC 2
#define MPCT_ENTRY_INT 3
#define MPCT_ENTRY_LOCAL_INT 4

struct proc_entry {
  uint8_t type, apic_id, apic_version, cpu_flags;
  uint32_t cpu_signature, feature_flags, reserved1, reserved2;
} __packed;
static_assert(sizeof(struct proc_entry) == 20);
#define PROCENTRY_FLAG_EN 0x01
#define PROCENTRY_FLAG_BP 0x02

struct bus_entry {
  uint8_t type, bus_id;
  char bus_type[6];
} __packed;
static_assert(sizeof(struct bus_entry) == 8);

struct io_apic_entry {
  uint8_t type, apic_id, apic_version, apic_flags;
  uint32_t apic_address;
} __packed;
static_assert(sizeof(struct io_apic_entry) == 8);
#define IOAPICENTRY_FLAG_EN 0x01

struct int_entry {
  uint8_t type, int_type;
  uint16_t int_flags;
  uint8_t src_bus_id, src_bus_irq, dst_apic_id, dst_apic_int;
} __packed;
static_assert(sizeof(struct int_entry) == 8);
#define INTENTRY_TYPE_INT 0
#define INTENTRY_TYPE_NMI 1
#define INTENTRY_TYPE_SMI 2
#define INTENTRY_TYPE_EXTINT 3
#define INTENTRY_FLAGS_POLARITY 0x3
#define INTENTRY_FLAGS_POLARITY_CONFORM 0x0
#define INTENTRY_FLAGS_POLARITY_ACTIVEHI 0x1
#define INTENTRY_FLAGS_POLARITY_ACTIVELO 0x3
#define INTENTRY_FLAGS_TRIGGER 0xc
#define INTENTRY_FLAGS_TRIGGER_CONFORM 0x0
#define INTENTRY_FLAGS_TRIGGER_EDGE 0x4
#define INTENTRY_FLAGS_TRIGGER_LEVEL 0xc

// Bus types of the bus records.
#define NOBUS 0
#define EISA 3
#define ISA 6
#define MCA 9
#define PCI 13
#define UNKNOWN_BUSTYPE 255

struct mptable_bus {
  uint8_t bus_id;
  int32_t bus_type;
};

__BEGIN_DECLS
extern struct mpfps *mpfps;
extern struct mpct *mpct;
extern struct mptable_bus *busses;
extern int mptable_nbusses, mptable_nioapics, mptable_maxbusid;
extern int pci0;
extern struct apic_enumerator mptable_enumerator;
extern struct kobj_class mptable_hostb_driver, mptable_pcib_driver;

int search_for_sig(uint32_t target, int count);
int mptable_probe(void);
int mptable_probe_cpus(void);
int mptable_setup_local(void);
int mptable_setup_io(void);
int lookup_bus_type(const char *name);
int mptable_pci_probe_table(int bus);
int mptable_pci_route_interrupt(device_t pcib, device_t dev, int pin);
// The I/O APIC created for an id, or none.
struct ioapic *mptable_ioapic(int apic_id);
__END_DECLS
