// The MP configuration table enumerator: finds the firmware's floating
// pointer, creates the local and I/O APICs the table (or one of the default
// configurations) describes, programs the I/O APIC pins from its interrupt
// entries, and answers PCI interrupt routing for the bridges it claims.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include "machine/apicreg.h"
#include "machine/apicvar.h"
#include "machine/cpufunc.h"
#include "machine/icu.h"
#include "machine/intr_machdep.h"
#include "machine/memsize.h"
#include "machine/mptable.h"

// Turns the firmware's MP table into APIC objects and interrupt routing. The enumerator is
// registered at boot; its probe locates the table and sets mpfps and mpct, the processor pass
// creates local APICs, and the I/O pass counts entries, builds the bus and I/O APIC arrays,
// programs the pins and only then registers the I/O APICs. The PCI routines afterwards answer from
// the same table and arrays. A null mpct after a successful probe means a default configuration,
// and each stage then supplies fixed values instead of walking entries.
MALLOC_DEFINE(M_MPTABLE, "MP Table", "MP Table Items");

// Both point into low memory mapped at KERNBASE, so they are never freed.
struct mpfps *mpfps;
struct mpct *mpct;
// Indexed by bus id and holding mptable_maxbusid + 1 elements; ids that the table skips stay
// NOBUS.
struct mptable_bus *busses;
int mptable_nbusses, mptable_nioapics, mptable_maxbusid;
// Bus id of the first PCI bus, or -1 for none. PCI bus n is looked up as id pci0 + n.
int pci0 = -1;

namespace {

constexpr uint32_t kMpSig = 0x5f504d5f;  // "_MP_"
constexpr uint32_t kFirstMeg = 0x100000;
constexpr uint32_t kDefaultLapic = 0xfee00000, kDefaultIoapic = 0xfec00000;
constexpr int kDefaultIoapicId = 2;
constexpr int kMaxIoapicId = 32;
// Probe result for a usable table; failures return a positive errno instead.
constexpr int kBid = -100;
// Instance variables of PCI devices.
constexpr int kPciIvarBus = 11, kPciIvarSlot = 12;

// Indexed by APIC id. Null marks an id that the table did not describe as an enabled I/O APIC.
struct ioapic *ioapics[kMaxIoapicId];
// The local APICs the processor entries (or the default configuration)
// created, by id.
uint32_t lapics_created;
static_assert(MAX_APICID <= 32, "one bit per local APIC id");

// Works only for physical addresses the kernel maps at KERNBASE; the callers here keep to the
// first megabyte.
template <class T>
T *low_memory(uint32_t pa) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(KERNBASE) + pa);
}

// Names are six characters padded with blanks, as in the table's bus entries; the seventh byte
// holds the terminator.
struct bus_type_row {
  char name[7];
  int type;
};
constexpr bus_type_row bus_type_table[] = {
    {"CBUS  ", UNKNOWN_BUSTYPE}, {"CBUSII", UNKNOWN_BUSTYPE}, {"EISA  ", EISA},
    {"FUTURE", UNKNOWN_BUSTYPE}, {"INTERN", UNKNOWN_BUSTYPE}, {"ISA   ", ISA},
    {"MBI   ", UNKNOWN_BUSTYPE}, {"MBII  ", UNKNOWN_BUSTYPE}, {"MCA   ", MCA},
    {"MPI   ", UNKNOWN_BUSTYPE}, {"MPSA  ", UNKNOWN_BUSTYPE}, {"NUBUS ", UNKNOWN_BUSTYPE},
    {"PCI   ", PCI},             {"PCMCIA", UNKNOWN_BUSTYPE}, {"TC    ", UNKNOWN_BUSTYPE},
    {"VL    ", UNKNOWN_BUSTYPE}, {"VME   ", UNKNOWN_BUSTYPE}, {"XPRESS", UNKNOWN_BUSTYPE},
};
static_assert(sizeof(bus_type_table) / sizeof(bus_type_table[0]) == 18);

// The row is chosen by config type minus 1: type 5 takes the fifth row, ISA as bus 0 and PCI as
// bus 1. An absent second bus is 255 with NOBUS.
struct default_row {
  int nbusses;
  int bus0_id, bus0_type;
  int bus1_id, bus1_type;
};
// Default configurations 1-7.
constexpr default_row default_data[] = {
    {1, 0, ISA, 255, NOBUS}, {1, 0, EISA, 255, NOBUS}, {1, 0, EISA, 255, NOBUS}, {1, 0, MCA, 255, NOBUS},
    {2, 0, ISA, 1, PCI},     {2, 0, EISA, 1, PCI},     {2, 0, MCA, 1, PCI},
};

// Processor entries are the only ones with a different size; the other four types take 8 bytes.
constexpr int entry_length(int type) {
  return type == MPCT_ENTRY_PROCESSOR ? static_cast<int>(sizeof(proc_entry)) : 8;
}

// The entries as counted, as far as the table's base length holds them:
// an entry that would run past it ends the walk.
template <class F>
void mptable_walk_table(F handler) {
  auto *entry = reinterpret_cast<uint8_t *>(mpct + 1);
  // The base length counts from the start of the header, not from the first entry.
  const uint8_t *end = reinterpret_cast<const uint8_t *>(mpct) + mpct->base_table_length;
  for (int i = 0; i < mpct->entry_count && entry < end; i++) {
    int type = *entry;
    // An unknown type has no known length, so the walk could not find the entry after it.
    if (type > MPCT_ENTRY_LOCAL_INT) panic("%s: Unknown MP Config Entry %d\n", "mptable_walk_table", type);
    if (end - entry < entry_length(type)) break;
    handler(entry);
    entry += entry_length(type);
  }
}

// Gives NOBUS for an id outside the array, and also before the array exists, so callers can pass
// firmware ids unchecked.
int bus_type_of(int bus_id) {
  if (bus_id < 0 || bus_id > mptable_maxbusid || busses == nullptr) return NOBUS;
  return busses[bus_id].bus_type;
}

// Supplies the polarity for entries that say "conforms to the bus". It has an answer for ISA, EISA
// and PCI only, and panics on other bus types.
int conforming_polarity(const int_entry *intr) {
  switch (bus_type_of(intr->src_bus_id)) {
    case ISA:
    case EISA: return INTR_POLARITY_HIGH;
    case PCI: return INTR_POLARITY_LOW;
    default: panic("%s: unknown bus type %d", "conforming_polarity", bus_type_of(intr->src_bus_id));
  }
}

int conforming_trigger(const int_entry *intr) {
  switch (bus_type_of(intr->src_bus_id)) {
    // The ELCR holds IRQs 0-15 only: a table that names another IRQ, or
    // a machine without an ELCR, gets the ISA default.
    case ISA:
    case EISA:
      if (elcr_found && intr->src_bus_irq <= 15) return elcr_read_trigger(intr->src_bus_irq);
      return INTR_TRIGGER_EDGE;
    case PCI: return INTR_TRIGGER_LEVEL;
    default: panic("%s: unknown bus type %d", "conforming_trigger", bus_type_of(intr->src_bus_id));
  }
}

// The two-bit field has one value without a meaning here, which panics; the trigger field below is
// handled alike.
int intentry_polarity(const int_entry *intr) {
  switch (intr->int_flags & INTENTRY_FLAGS_POLARITY) {
    case INTENTRY_FLAGS_POLARITY_CONFORM: return conforming_polarity(intr);
    case INTENTRY_FLAGS_POLARITY_ACTIVEHI: return INTR_POLARITY_HIGH;
    case INTENTRY_FLAGS_POLARITY_ACTIVELO: return INTR_POLARITY_LOW;
    default: panic("Bogus interrupt flags");
  }
}

int intentry_trigger(const int_entry *intr) {
  switch (intr->int_flags & INTENTRY_FLAGS_TRIGGER) {
    case INTENTRY_FLAGS_TRIGGER_CONFORM: return conforming_trigger(intr);
    case INTENTRY_FLAGS_TRIGGER_EDGE: return INTR_TRIGGER_EDGE;
    case INTENTRY_FLAGS_TRIGGER_LEVEL: return INTR_TRIGGER_LEVEL;
    default: panic("Bogus interrupt flags");
  }
}

// Sizes the bus array, so it must run before the array is allocated. Ids may have gaps: buses 0
// and 3 give a count of 2 but a highest id of 3, and the array follows the highest id.
void mptable_count_items() {
  mptable_nbusses = mptable_nioapics = 0;
  mptable_maxbusid = -1;
  if (mpct == nullptr) {
    int type = mpfps->config_type;
    mptable_nioapics = 1;
    if (type >= 1 && type <= 4)
      mptable_nbusses = 1;
    else if (type >= 5 && type <= 7)
      mptable_nbusses = 2;
    else
      panic("Unknown pre-defined MP Table config type %d", type);
    mptable_maxbusid = mptable_nbusses - 1;
    return;
  }
  mptable_walk_table([](uint8_t *entry) {
    if (*entry == MPCT_ENTRY_BUS) {
      auto *bus = reinterpret_cast<bus_entry *>(entry);
      mptable_nbusses++;
      if (bus->bus_id > mptable_maxbusid) mptable_maxbusid = bus->bus_id;
    } else if (*entry == MPCT_ENTRY_IOAPIC) {
      // Disabled I/O APICs are left out, as they are when the objects are created, so a count of 1
      // really means one object.
      if (reinterpret_cast<io_apic_entry *>(entry)->apic_flags & IOAPICENTRY_FLAG_EN) mptable_nioapics++;
    }
  });
}

void mptable_parse_apics_and_busses_handler(uint8_t *entry) {
  if (*entry == MPCT_ENTRY_BUS) {
    auto *bus = reinterpret_cast<bus_entry *>(entry);
    int type = lookup_bus_type(bus->bus_type);
    if (type == UNKNOWN_BUSTYPE) {
      printf("MPTable: Unknown bus %d type \"", bus->bus_id);
      // The name has no terminator, so its six characters are printed singly.
      for (int i = 0; i < 6; i++) printf("%c", bus->bus_type[i]);
      printf("\"\n");
    }
    // An unknown bus is recorded too, which keeps its interrupts distinct from those of a missing
    // bus. If an id appears twice, the later entry wins.
    busses[bus->bus_id].bus_id = bus->bus_id;
    busses[bus->bus_id].bus_type = type;
  } else if (*entry == MPCT_ENTRY_IOAPIC) {
    auto *apic = reinterpret_cast<io_apic_entry *>(entry);
    if ((apic->apic_flags & IOAPICENTRY_FLAG_EN) == 0) return;
    if (apic->apic_id >= kMaxIoapicId)
      panic("%s: I/O APIC ID %d too high", "mptable_parse_apics_and_busses_handler", apic->apic_id);
    if (ioapics[apic->apic_id] != nullptr)
      panic("%s: Double APIC ID %d", "mptable_parse_apics_and_busses_handler", apic->apic_id);
    ioapics[apic->apic_id] = ioapic_create(apic->apic_address, apic->apic_id, -1);
  }
}

void mptable_parse_apics_and_busses() {
  if (mpct != nullptr) {
    mptable_walk_table(mptable_parse_apics_and_busses_handler);
    return;
  }
  // The index is in range because mptable_count_items has already panicked on types outside 1-7.
  const default_row &row = default_data[mpfps->config_type - 1];
  ioapics[kDefaultIoapicId] = ioapic_create(kDefaultIoapic, kDefaultIoapicId, 0);
  busses[0].bus_id = static_cast<uint8_t>(row.bus0_id);
  busses[0].bus_type = row.bus0_type;
  if (mptable_nbusses > 1) {
    busses[1].bus_id = static_cast<uint8_t>(row.bus1_id);
    busses[1].bus_type = row.bus1_type;
  }
}

// Programs one I/O APIC pin from one entry. The APICs and buses must already be parsed, since both
// are looked up here. Entries naming an absent APIC are logged and skipped, while a vectored
// interrupt from a missing bus panics.
void mptable_parse_io_int(const int_entry *intr) {
  int apic_id = intr->dst_apic_id;
  u_int pin = intr->dst_apic_int;
  // 0xff addresses all I/O APICs. It can be resolved only when there is exactly one, whose id is
  // then found by scanning the array.
  if (apic_id == 0xff) {
    if (mptable_nioapics != 1) {
      printf("MPTable: Ignoring global interrupt entry for pin %d\n", pin);
      return;
    }
    apic_id = -1;
    for (int i = 0; i < kMaxIoapicId; i++)
      if (ioapics[i] != nullptr) {
        apic_id = i;
        break;
      }
    if (apic_id < 0) return;
  }
  if (apic_id >= kMaxIoapicId) {
    printf("MPTable: Ignoring interrupt entry for ioapic%d\n", apic_id);
    return;
  }
  struct ioapic *io = ioapics[apic_id];
  if (io == nullptr) {
    printf("MPTable: Ignoring interrupt entry for missing ioapic%d\n", apic_id);
    return;
  }
  switch (intr->int_type) {
    case INTENTRY_TYPE_INT:
      switch (bus_type_of(intr->src_bus_id)) {
        case NOBUS: panic("interrupt from missing bus");
        case ISA:
        case EISA:
          (void)ioapic_set_bus(io, pin, bus_type_of(intr->src_bus_id) == ISA ? APIC_BUS_ISA : APIC_BUS_EISA);
          // An ISA interrupt may arrive on a pin with another number. For IRQ 0 on pin 2, pin 2
          // takes over vector 0; if pin 0 still has vector 0 as well, it is disabled so that two
          // pins do not share the IRQ.
          if (intr->src_bus_irq != pin) {
            (void)ioapic_remap_vector(io, pin, intr->src_bus_irq);
            if (ioapic_get_vector(io, intr->src_bus_irq) == intr->src_bus_irq)
              (void)ioapic_disable_pin(io, intr->src_bus_irq);
          }
          break;
        case PCI: (void)ioapic_set_bus(io, pin, APIC_BUS_PCI); break;
        default: (void)ioapic_set_bus(io, pin, APIC_BUS_UNKNOWN); break;
      }
      break;
    case INTENTRY_TYPE_NMI: (void)ioapic_set_nmi(io, pin); break;
    case INTENTRY_TYPE_SMI: (void)ioapic_set_smi(io, pin); break;
    case INTENTRY_TYPE_EXTINT: (void)ioapic_set_extint(io, pin); break;
    default: panic("%s: invalid interrupt entry type %d\n", "mptable_parse_io_int", intr->int_type);
  }
  // A vectored interrupt always gets its mode set, with "conforms" resolved through its source
  // bus. For NMI, SMI and ExtINT, "conforms" leaves the pin as the calls above set it, and no bus
  // type is needed.
  bool vectored = intr->int_type == INTENTRY_TYPE_INT;
  if (vectored || (intr->int_flags & INTENTRY_FLAGS_TRIGGER) != INTENTRY_FLAGS_TRIGGER_CONFORM)
    (void)ioapic_set_triggermode(io, pin, intentry_trigger(intr));
  if (vectored || (intr->int_flags & INTENTRY_FLAGS_POLARITY) != INTENTRY_FLAGS_POLARITY_CONFORM)
    (void)ioapic_set_polarity(io, pin, intentry_polarity(intr));
}

void mptable_parse_local_int(const int_entry *intr) {
  u_int apic_id = intr->dst_apic_id;
  // Any input number other than 0 is taken as LINT1.
  u_int pin = intr->dst_apic_int == 0 ? LVT_LINT0 : LVT_LINT1;
  // A firmware entry for a local APIC no processor entry created has no
  // record to change: it is skipped, not followed into a missing one.
  if (apic_id != 0xff && (apic_id >= MAX_APICID || (lapics_created & (1u << apic_id)) == 0)) {
    printf("MPTable: Ignoring local interrupt entry for missing local APIC %u\n", apic_id);
    return;
  }
  uint32_t mode;
  switch (intr->int_type) {
    case INTENTRY_TYPE_INT:
      printf("MPTable: Ignoring vectored local interrupt for LINTIN%d vector %d\n", intr->dst_apic_int,
             intr->src_bus_irq);
      return;
    case INTENTRY_TYPE_NMI: mode = APIC_LVT_DM_NMI; break;
    case INTENTRY_TYPE_SMI: mode = APIC_LVT_DM_SMI; break;
    case INTENTRY_TYPE_EXTINT: mode = APIC_LVT_DM_EXTINT; break;
    default: panic("%s: invalid interrupt entry type %d\n", "mptable_parse_local_int", intr->int_type);
  }
  (void)lapic_set_lvt_mode(apic_id, pin, mode);
  if ((intr->int_flags & INTENTRY_FLAGS_TRIGGER) != INTENTRY_FLAGS_TRIGGER_CONFORM)
    (void)lapic_set_lvt_triggermode(apic_id, pin, intentry_trigger(intr));
  if ((intr->int_flags & INTENTRY_FLAGS_POLARITY) != INTENTRY_FLAGS_POLARITY_CONFORM)
    (void)lapic_set_lvt_polarity(apic_id, pin, intentry_polarity(intr));
}

// Builds the 16 entries a default configuration implies and feeds them through the same parser as
// real ones, so pins are programmed in one place.
void mptable_parse_default_config_ints() {
  for (uint8_t pin = 0; pin < 16; pin++) {
    int_entry e = {};
    e.type = MPCT_ENTRY_INT;
    e.int_type = pin == 0 ? INTENTRY_TYPE_EXTINT : INTENTRY_TYPE_INT;
    e.int_flags = INTENTRY_FLAGS_POLARITY_CONFORM | INTENTRY_FLAGS_TRIGGER_CONFORM;
    e.src_bus_id = 0;
    // Pin 2 carries IRQ 0, and pin 0 is the ExtINT input; the remaining pins match their IRQ
    // numbers.
    e.src_bus_irq = pin == 2 ? 0 : pin;
    e.dst_apic_id = kDefaultIoapicId;
    e.dst_apic_int = pin;
    mptable_parse_io_int(&e);
  }
  struct ioapic *io = ioapics[kDefaultIoapicId];
  if (io == nullptr) return;
  if (mpfps->config_type == 7) (void)ioapic_disable_pin(io, 0);
  if (mpfps->config_type == 2) {
    (void)ioapic_disable_pin(io, 2);
    (void)ioapic_disable_pin(io, 13);
  }
}

void mptable_parse_ints() {
  // No local interrupt entries exist to read, so LINT0 becomes ExtINT and LINT1 NMI on all local
  // APICs, selected by 0xff.
  if (mpct == nullptr) {
    (void)lapic_set_lvt_mode(0xff, LVT_LINT0, APIC_LVT_DM_EXTINT);
    (void)lapic_set_lvt_mode(0xff, LVT_LINT1, APIC_LVT_DM_NMI);
    mptable_parse_default_config_ints();
    return;
  }
  mptable_walk_table([](uint8_t *entry) {
    if (*entry == MPCT_ENTRY_INT)
      mptable_parse_io_int(reinterpret_cast<int_entry *>(entry));
    else if (*entry == MPCT_ENTRY_LOCAL_INT)
      mptable_parse_local_int(reinterpret_cast<int_entry *>(entry));
  });
}

// Scans ids upwards, so pci0 ends as the lowest PCI bus id. A lone PCI bus may have any id, such
// as 1 in default configuration 5; with several, the first must be 0, because PCI bus numbers are
// added to pci0 to get table ids.
void mptable_pci_setup() {
  pci0 = -1;
  for (int i = 0; i <= mptable_maxbusid; i++) {
    if (busses[i].bus_type != PCI) continue;
    if (pci0 == -1)
      pci0 = i;
    else if (pci0 != 0)
      panic("MPTable contains multiple PCI busses but no PCI bus 0");
  }
}

void mptable_register(void *) { apic_register_enumerator(&mptable_enumerator); }

}  // namespace

struct apic_enumerator mptable_enumerator = {
    "MPTable", mptable_probe, mptable_probe_cpus, mptable_setup_local, mptable_setup_io, nullptr,
};
// One step before SI_SUB_CPU, so the enumerator is registered by the time that stage runs.
SYSINIT(mptable_register, SI_SUB_CPU - 1, SI_ORDER_FIRST, mptable_register, nullptr);

// The count is in 32-bit words, and the search tests every fourth one, since the structure lies on
// a 16-byte boundary: 256 words give 64 tests over 1 KB. Returns the physical address, or -1 for
// no match or a count of 0.
extern "C" int search_for_sig(uint32_t target, int count) {
  const uint32_t *p = low_memory<uint32_t>(target);
  for (int x = 0; x < count; x += 4)
    if (p[x] == kMpSig) return static_cast<int>(target + static_cast<uint32_t>(x) * 4);
  return -1;
}

// Compares six characters at most, so the name in a bus entry needs no terminator. Listed but
// unsupported buses give the same result as unlisted names.
extern "C" int lookup_bus_type(const char *name) {
  for (const bus_type_row &row : bus_type_table)
    if (strncmp(row.name, name, 6) == 0) return row.type;
  return UNKNOWN_BUSTYPE;
}

extern "C" struct ioapic *mptable_ioapic(int apic_id) {
  return apic_id >= 0 && apic_id < kMaxIoapicId ? ioapics[apic_id] : nullptr;
}

extern "C" int mptable_probe(void) {
  mpfps = nullptr;
  mpct = nullptr;
  // The BIOS data area word at 0x40e holds the segment of the extended data area: 0x9fc0 means
  // address 0x9fc00. If it is zero, the last kilobyte of base memory is searched, which for 640 KB
  // starts at the same address.
  uint32_t segment = *low_memory<uint16_t>(0x40e);
  uint32_t target = segment != 0 ? segment * 16 : basemem * 1024 - 1024;
  // A data-area word can point the search anywhere: it stays in the
  // first megabyte.
  uint32_t span = target >= kFirstMeg ? 0 : kFirstMeg - target < 1024 ? kFirstMeg - target : 1024;
  // Near the top the span shrinks: a start of 0xffff0 leaves 16 bytes, or 4 words, and so a single
  // test.
  int x = search_for_sig(target, static_cast<int>(span / 4));
  // The second place to look is the 64 KB BIOS area that ends at 1 MB.
  if (x < 0) x = search_for_sig(0xf0000, 0x10000 / 4);
  if (x < 0) return ENXIO;
  struct mpfps *fps = low_memory<struct mpfps>(static_cast<uint32_t>(x));
  mpfps = fps;
  if (fps->config_type != 0) {
    if (bootverbose)
      printf("MP Table version 1.%d found using Default Configuration %d\n", fps->spec_rev, fps->config_type);
    // Only types 5 and 6, the ISA and EISA configurations with a PCI bus, are accepted.
    if (fps->config_type != 5 && fps->config_type != 6) {
      printf("MP Table Default Configuration %d is unsupported\n", fps->config_type);
      return ENXIO;
    }
    return kBid;
  }
  // The table is read through the low memory mapping, so its start and its end must both lie below
  // 1 MB. The start is tested first, since the length is read from the header itself.
  if (fps->pap >= kFirstMeg) {
    printf("%s: Unable to map MP Configuration Table\n", "mptable_probe");
    return ENXIO;
  }
  struct mpct *ct = low_memory<struct mpct>(fps->pap);
  if (static_cast<uint64_t>(fps->pap) + ct->base_table_length >= kFirstMeg) {
    printf("%s: Unable to map end of MP Config Table\n", "mptable_probe");
    return ENXIO;
  }
  if (memcmp(ct->signature, "PCMP", 4) != 0) {
    printf("%s: MP Config Table has bad signature: %c%c%c%c\n", "mptable_probe", ct->signature[0],
           ct->signature[1], ct->signature[2], ct->signature[3]);
    return ENXIO;
  }
  // Set only after the bounds and signature tests, so code that finds it non-null can walk the
  // table.
  mpct = ct;
  if (bootverbose) printf("MP Configuration Table version 1.%d found at %p\n", ct->spec_rev, static_cast<void *>(ct));
  return kBid;
}

extern "C" int mptable_probe_cpus(void) {
  // Collects the ids that mptable_parse_local_int later accepts, so this pass has to run before
  // mptable_setup_io.
  lapics_created = 0;
  if (mpct == nullptr) {
    lapic_create(0, 1);
    lapic_create(1, 0);
    // Bits 0 and 1, for the two processors of a default configuration; id 0 is the boot processor.
    lapics_created = 3;
    return 0;
  }
  mptable_walk_table([](uint8_t *entry) {
    if (*entry != MPCT_ENTRY_PROCESSOR) return;
    auto *proc = reinterpret_cast<proc_entry *>(entry);
    if ((proc->cpu_flags & PROCENTRY_FLAG_EN) == 0) return;
    lapic_create(proc->apic_id, (proc->cpu_flags & PROCENTRY_FLAG_BP) != 0);
    // The test keeps the shift within the 32-bit mask.
    if (proc->apic_id < MAX_APICID) lapics_created |= 1u << proc->apic_id;
  });
  return 0;
}

extern "C" int mptable_setup_local(void) {
  printf("MPTable: <");
  if (mpct == nullptr) {
    lapic_init(kDefaultLapic);
    printf("Default Configuration %d", mpfps->config_type);
  } else {
    lapic_init(mpct->apic_address);
    // The precisions bound the output, as these fixed-width fields have no terminator.
    printf("%.*s %.*s", 8, mpct->oem_id, 12, mpct->product_id);
  }
  printf(">\n");
  return 0;
}

// The order matters: counting gives the array size, buses and APICs must exist before interrupt
// entries refer to them, and the pins are programmed before the APICs are registered.
extern "C" int mptable_setup_io(void) {
  mptable_count_items();
  // Releases the array of an earlier call before building a new one.
  if (busses != nullptr) free(busses, M_MPTABLE);
  busses = static_cast<mptable_bus *>(
      malloc(sizeof(mptable_bus) * static_cast<size_t>(mptable_maxbusid + 1), M_MPTABLE, M_WAITOK));
  // Each slot starts as NOBUS, so an id that no bus entry fills is recognised as missing.
  for (int i = 0; i <= mptable_maxbusid; i++) busses[i] = {static_cast<uint8_t>(i), NOBUS};
  for (struct ioapic *&io : ioapics) io = nullptr;
  mptable_parse_apics_and_busses();
  mptable_parse_ints();
  for (struct ioapic *io : ioapics)
    if (io != nullptr) ioapic_register(io);
  mptable_pci_setup();
  // This feature bit says the machine has an interrupt mode register. Selecting it with 0x70 and
  // setting bit 0 switches from PIC mode to delivery through the APICs; the other bits are kept.
  if (mpfps->mpfb2 & 0x80) {
    outb(0x22, 0x70);
    outb(0x23, static_cast<uint8_t>(inb(0x23) | 0x01));
  }
  return 0;
}

// Returns 0 only if the table holds at least one I/O interrupt entry for the bus, so a bridge is
// not claimed when no route could be found. Default configurations have no entries and get ENXIO.
extern "C" int mptable_pci_probe_table(int bus) {
  if (bus < 0) return EINVAL;
  if (mpct == nullptr || pci0 == -1 || pci0 + bus > mptable_maxbusid) return ENXIO;
  if (busses[pci0 + bus].bus_type != PCI) return ENXIO;
  int found = 0;
  int want = pci0 + bus;
  mptable_walk_table([&](uint8_t *entry) {
    if (*entry == MPCT_ENTRY_INT && reinterpret_cast<int_entry *>(entry)->src_bus_id == want) found = 1;
  });
  return found ? 0 : ENXIO;
}

extern "C" int mptable_pci_route_interrupt(device_t pcib, device_t dev, int pin) {
  uintptr_t pbus = 0, pslot = 0;
  (void)BUS_READ_IVAR(device_get_parent(dev), dev, kPciIvarBus, &pbus);
  (void)BUS_READ_IVAR(device_get_parent(dev), dev, kPciIvarSlot, &pslot);
  // PCI pins count from 1 for INTA, while the table counts from 0.
  pin--;
  int bus = pci0 + static_cast<int>(pbus);
  int slot = static_cast<int>(pslot);
  // PCI entries pack the slot above a two-bit pin: slot 3 INTB gives 3 << 2 | 1, or 13.
  int irq = slot << 2 | pin;
  int vector = -1;
  if (mpct != nullptr) {
    mptable_walk_table([&](uint8_t *entry) {
      if (*entry != MPCT_ENTRY_INT) return;
      auto *intr = reinterpret_cast<int_entry *>(entry);
      if (intr->src_bus_id != bus || intr->src_bus_irq != irq) return;
      struct ioapic *io = mptable_ioapic(intr->dst_apic_id);
      int v = io != nullptr ? ioapic_get_vector(io, intr->dst_apic_int) : -1;
      // The walk does not stop at a match, so with several matching entries the last one decides.
      if (v != vector) vector = v;
    });
  }
  if (vector < 0) {
    device_printf(pcib, "unable to route slot %d INT%c\n", slot, 'A' + pin);
    // 255 is the PCI interrupt line value for "no connection".
    return 255;
  }
  if (bootverbose) device_printf(pcib, "slot %d INT%c routed to irq %d\n", slot, 'A' + pin, vector);
  return vector;
}
