// The BIOS's PCI interrupt routing table: where the interrupt pins of the
// PCI slots are wired to the router's links, which IRQs each link can
// take and which the BIOS gave it. Links get their IRQ from the BIOS, a
// tunable, or a choice among the allowed IRQs when a driver first needs
// one; the router is then programmed through the PCI BIOS.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/pc/bios.h"
#include "machine/intr_machdep.h"
#include "machine/pci_cfgreg.h"
#include "machine/segments.h"

MALLOC_DEFINE(M_PIR, "$PIR", "$PIR structures");

namespace {

// The table in its firmware layout.
struct PIR_header {
  int8_t ph_signature[4];
  uint16_t ph_version;
  uint16_t ph_length;
  uint8_t ph_router_bus;
  uint8_t ph_router_dev_fn;
  uint16_t ph_pci_irqs;
  uint16_t ph_router_vendor;
  uint16_t ph_router_device;
  uint32_t ph_miniport;
  uint8_t ph_res[11];
  uint8_t ph_checksum;
} __packed;
static_assert(sizeof(PIR_header) == 32);

struct PIR_intpin {
  uint8_t link;
  uint16_t irqs;
} __packed;

struct PIR_entry {
  uint8_t pe_bus;
  uint8_t pe_device;  // device << 3
  struct PIR_intpin pe_intpin[4];
  uint8_t pe_slot;
  uint8_t pe_res;
} __packed;
static_assert(sizeof(PIR_entry) == 16);

struct PIR_table {
  struct PIR_header pt_header;
  struct PIR_entry pt_entry[];
} __packed;

}  // namespace

struct pci_link {
  tailq_entry<pci_link> pl_links;
  uint8_t pl_id;
  uint8_t pl_irq;
  uint16_t pl_irqmask;
  int pl_references;
  int pl_routed;
};

int pci_irq_override_mask = 0xdef8;
TUNABLE_INT("hw.pci.irq_override_mask", &pci_irq_override_mask);
SYSCTL_INT(_hw_pci, OID_AUTO, irq_override_mask, CTLFLAG_RD | CTLFLAG_TUN, &pci_irq_override_mask, 0xdef8,
           "Mask of allowed irqs to try to route when it has no good clue about\nwhich irqs it should use.");

namespace {

struct PIR_table *pci_route_table;
int pci_route_count;
tailq<pci_link, &pci_link::pl_links> pci_links;
int pir_parsed;
device_t pir_device;
uint16_t pir_bios_irqs;
int pir_interrupt_weight[16];

constexpr uint8_t kInvalid = PCI_INVALID_IRQ;
constexpr int NUM_ISA_IRQS = 16;

typedef void pir_entry_handler(struct PIR_entry *entry, struct PIR_intpin *intpin, void *arg);

void pci_pir_walk_table(pir_entry_handler *handler, void *arg) {
  struct PIR_entry *entry = pci_route_table->pt_entry;
  for (int i = 0; i < pci_route_count; i++, entry++) {
    struct PIR_intpin *intpin = entry->pe_intpin;
    for (int pin = 0; pin < 4; pin++, intpin++)
      if (intpin->link != 0) handler(entry, intpin, arg);
  }
}

int pin_index(struct PIR_entry *entry, struct PIR_intpin *intpin) { return static_cast<int>(intpin - entry->pe_intpin); }
int pin_letter(int index) { return 'A' + index; }

struct pci_link *pci_pir_find_link(uint8_t link_id) {
  for (struct pci_link *l : iterate(pci_links))
    if (l->pl_id == link_id) return l;
  return nullptr;
}

int pci_pir_valid_irq(struct pci_link *pci_link, int irq) {
  if (!PCI_INTERRUPT_VALID(irq)) return 0;
  return pci_link->pl_irqmask & (1 << irq);
}

int popcount16(uint16_t v) { return __builtin_popcount(v); }

void pci_print_irqmask(uint16_t irqs) {
  if (irqs == 0) {
    printf("none");
    return;
  }
  int first = 1;
  for (int i = 0; i < 16; i++, irqs >>= 1)
    if (irqs & 1) {
      if (!first) printf(" ");
      else first = 0;
      printf("%d", i);
    }
}

void pci_pir_print_intpin(struct PIR_entry *entry, struct PIR_intpin *intpin, void *) {
  if (entry->pe_slot == 0)
    printf("embedded ");
  else
    printf("slot %-3d ", entry->pe_slot);
  printf(" %3d  %3d    %c   0x%02x  ", entry->pe_bus, entry->pe_device >> 3, pin_letter(pin_index(entry, intpin)),
         intpin->link);
  pci_print_irqmask(intpin->irqs);
  printf("\n");
}

void pci_pir_print_table(void) {
  printf("PCI-Only Interrupts: ");
  pci_print_irqmask(pci_route_table->pt_header.ph_pci_irqs);
  printf("\nLocation  Bus Device Pin  Link  IRQs\n");
  pci_pir_walk_table(pci_pir_print_intpin, nullptr);
}

void pci_pir_dump_links(void) {
  printf("Link  IRQ  Rtd  Ref  IRQs\n");
  for (struct pci_link *l : iterate(pci_links)) {
    printf("%#4x  %3d   %c   %3d  ", l->pl_id, l->pl_irq, l->pl_routed ? 'Y' : 'N', l->pl_references);
    pci_print_irqmask(l->pl_irqmask);
    printf("\n");
  }
}

void pci_pir_create_links(struct PIR_entry *entry, struct PIR_intpin *intpin, void *) {
  struct pci_link *l = pci_pir_find_link(intpin->link);
  if (l != nullptr) {
    l->pl_references++;
    if (intpin->irqs != l->pl_irqmask) {
      if (bootverbose)
        printf("$PIR: Entry %d.%d.INT%c has different mask for link %#x, merging\n", entry->pe_bus,
               entry->pe_device >> 3, pin_letter(pin_index(entry, intpin)), intpin->link);
      l->pl_irqmask &= intpin->irqs;
    }
    return;
  }
  l = static_cast<struct pci_link *>(malloc(sizeof(struct pci_link), M_PIR, M_WAITOK | M_ZERO));
  l->pl_id = intpin->link;
  l->pl_irqmask = intpin->irqs;
  l->pl_irq = kInvalid;
  l->pl_references = 1;
  l->pl_routed = 0;
  pci_links.insert_tail(l);
}

// The IRQ the BIOS left in the interrupt line of a function on the pin.
uint8_t pci_pir_search_irq(int bus, int device, int pin) {
  uint8_t hdr = static_cast<uint8_t>(pci_cfgregread(bus, device, 0, PCIR_HDRTYPE, 1));
  if ((hdr & PCIM_HDRTYPE) > 2) return kInvalid;
  int maxfunc = (hdr & PCIM_MFDEV) ? 7 : 0;
  for (int func = 0; func <= maxfunc; func++) {
    if (pci_cfgregread(bus, device, func, PCIR_DEVVENDOR, 4) == 0xffffffff) continue;
    if (pci_cfgregread(bus, device, func, PCIR_INTPIN, 1) != static_cast<uint32_t>(pin + 1)) continue;
    uint8_t value = static_cast<uint8_t>(pci_cfgregread(bus, device, func, PCIR_INTLINE, 1));
    if (bootverbose)
      printf("$PIR: Found matching pin for %d.%d.INT%c at func %d: %d\n", bus, device, pin_letter(pin), func, value);
    if (value != kInvalid) return value;
  }
  return kInvalid;
}

void pci_pir_initial_irqs(struct PIR_entry *entry, struct PIR_intpin *intpin, void *) {
  int pin = pin_index(entry, intpin);
  int bus = entry->pe_bus, device = entry->pe_device >> 3;
  struct pci_link *l = pci_pir_find_link(intpin->link);
  uint8_t irq = pci_pir_search_irq(bus, device, pin);
  if (irq == kInvalid || irq == l->pl_irq) return;
  if (irq > 15) {
    printf("$PIR: Ignoring invalid BIOS IRQ %d from %d.%d.INT%c for link %#x\n", irq, bus, device, pin_letter(pin),
           l->pl_id);
    return;
  }
  if (l->pl_irq == kInvalid) {
    if (!pci_pir_valid_irq(l, irq))
      printf("$PIR: Using invalid BIOS IRQ %d from %d.%d.INT%c for link %#x\n", irq, bus, device, pin_letter(pin),
             l->pl_id);
    l->pl_irq = irq;
    l->pl_routed = 1;
    return;
  }
  if (!pci_pir_valid_irq(l, irq)) {
    printf("$PIR: BIOS IRQ %d for %d.%d.INT%c is not valid for link %#x\n", irq, bus, device, pin_letter(pin),
           l->pl_id);
  } else if (pci_pir_valid_irq(l, l->pl_irq)) {
    printf("$PIR: BIOS IRQ %d for %d.%d.INT%c does not match link %#x irq %d\n", irq, bus, device, pin_letter(pin),
           l->pl_id, l->pl_irq);
  } else {
    printf("$PIR: Preferring valid BIOS IRQ %d from %d.%d.INT%c for link %#x to IRQ %d\n", irq, bus, device,
           pin_letter(pin), l->pl_id, l->pl_irq);
    l->pl_irq = irq;
    l->pl_routed = 1;
  }
}

// The least loaded IRQ of the mask that the link may take; the lower on
// a tie.
uint8_t pci_pir_choose_irq(struct pci_link *pci_link, int irqmask) {
  int realmask = irqmask & pci_link->pl_irqmask;
  if (realmask == 0) return kInvalid;
  int best = kInvalid, best_weight = 0;
  for (int irq = 0; irq < NUM_ISA_IRQS; irq++) {
    if (!(realmask & (1 << irq))) continue;
    if (best == kInvalid || pir_interrupt_weight[irq] < best_weight) {
      best = irq;
      best_weight = pir_interrupt_weight[irq];
    }
  }
  if (bootverbose && PCI_INTERRUPT_VALID(best)) {
    printf("$PIR: Found IRQ %d for link %#x from ", best, pci_link->pl_id);
    pci_print_irqmask(static_cast<uint16_t>(realmask));
    printf("\n");
  }
  return static_cast<uint8_t>(best);
}

int pci_pir_biosroute(int bus, int device, int func, int pin, int irq) {
  vm_offset_t entry = PCIbios.ventry;
  if (entry == 0) return 1;
  struct bios_register_set args = {};
  args.eax = PCIBIOS_ROUTE_INTERRUPT;
  args.ebx = static_cast<uint32_t>((bus << 8) | (device << 3) | func);
  args.ecx = static_cast<uint32_t>((irq << 8) | (0xa + pin));
  return bios32(&args, entry, GSEL(GCODE_SEL, SEL_KPL));
}

struct route_args {
  int bus, device, pin;
  struct PIR_entry *entry;
  struct PIR_intpin *intpin;
};

void pci_pir_find_pin(struct PIR_entry *entry, struct PIR_intpin *intpin, void *arg) {
  auto *a = static_cast<struct route_args *>(arg);
  if (entry->pe_bus == a->bus && (entry->pe_device >> 3) == a->device && pin_index(entry, intpin) == a->pin) {
    a->entry = entry;
    a->intpin = intpin;
  }
}

struct bus_args {
  int bus;
  int found;
};

void pci_pir_find_bus(struct PIR_entry *entry, struct PIR_intpin *, void *arg) {
  auto *a = static_cast<struct bus_args *>(arg);
  if (entry->pe_bus == a->bus) a->found = 1;
}

void pci_pir_free_links(void) {
  if (pci_links.tqh_last == nullptr) pci_links.init();
  pci_links.foreach_safe([](struct pci_link *l) {
    pci_links.remove(l);
    free(l, M_PIR);
  });
}

uint8_t table_sum(const uint8_t *p, int len) {
  uint8_t sum = 0;
  for (int i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

}  // namespace

extern "C" void pci_pir_open(void) {
  if (pci_route_table != nullptr) return;
  vm_offset_t sigaddr = bios_sigsearch(0, reinterpret_cast<const uint8_t *>("$PIR"), 4, 16, 0);
  if (sigaddr == 0) sigaddr = bios_sigsearch(0, reinterpret_cast<const uint8_t *>("_PIR"), 4, 16, 0);
  if (sigaddr == 0) return;
  auto *pt = reinterpret_cast<struct PIR_table *>(sigaddr);
  int len = pt->pt_header.ph_length;
  if (len <= static_cast<int>(sizeof(struct PIR_header)) || !bios_area_holds(sigaddr, static_cast<size_t>(len))) return;
  if (table_sum(reinterpret_cast<const uint8_t *>(pt), len) != 0) return;
  pci_route_table = pt;
  pci_route_count = (len - static_cast<int>(sizeof(struct PIR_header))) / 16;
  if (bootverbose) {
    printf("Found $PIR table, %d entries at %p\n", pci_route_count, static_cast<void *>(pci_route_table));
    pci_pir_print_table();
  }
}

extern "C" int pci_pir_probe(int bus, int require_parse) {
  if (pci_route_table == nullptr) return 0;
  if (require_parse && !pir_parsed) return 0;
  struct bus_args a = {bus, 0};
  pci_pir_walk_table(pci_pir_find_bus, &a);
  return a.found;
}

extern "C" void pci_pir_parse(void) {
  if (pir_parsed) return;
  pir_parsed = 1;
  if (pci_route_table == nullptr) return;

  pci_pir_free_links();
  pci_pir_walk_table(pci_pir_create_links, nullptr);
  if (bootverbose) {
    printf("$PIR: Links after initial probe:\n");
    pci_pir_dump_links();
  }

  // A link that can take a single IRQ has it.
  for (struct pci_link *l : iterate(pci_links))
    if (popcount16(l->pl_irqmask) == 1) l->pl_irq = static_cast<uint8_t>(__builtin_ctz(l->pl_irqmask));

  pci_pir_walk_table(pci_pir_initial_irqs, nullptr);
  if (bootverbose) {
    printf("$PIR: Links after initial IRQ discovery:\n");
    pci_pir_dump_links();
  }

  int changed = 0;
  for (struct pci_link *l : iterate(pci_links)) {
    char tunable_buffer[64];
    snprintf(tunable_buffer, sizeof tunable_buffer, "hw.pci.link.%#x.irq", l->pl_id);
    int irq;
    if (getenv_int(tunable_buffer, &irq) == 0) continue;
    if (irq == 0) irq = kInvalid;
    if (irq != kInvalid && !pci_pir_valid_irq(l, irq) && bootverbose)
      printf("$PIR: Warning, IRQ %d for link %#x is not listed as valid\n", irq, l->pl_id);
    l->pl_routed = 0;
    l->pl_irq = static_cast<uint8_t>(irq);
    changed = 1;
  }
  if (bootverbose && changed) {
    printf("$PIR: Links after tunable overrides:\n");
    pci_pir_dump_links();
  }

  pir_bios_irqs = 0;
  for (int &w : pir_interrupt_weight) w = 0;
  for (struct pci_link *l : iterate(pci_links))
    if (PCI_INTERRUPT_VALID(l->pl_irq) && l->pl_irq < NUM_ISA_IRQS) {
      pir_bios_irqs = static_cast<uint16_t>(pir_bios_irqs | (1 << l->pl_irq));
      pir_interrupt_weight[l->pl_irq] += l->pl_references;
    }
  if (bootverbose) {
    printf("$PIR: IRQs used by BIOS: ");
    pci_print_irqmask(pir_bios_irqs);
    printf("\n");
    printf("$PIR: Interrupt Weights:\n[ ");
    for (int i = 0; i < NUM_ISA_IRQS; i++) printf(" %3d", i);
    printf(" ]\n[ ");
    for (int i = 0; i < NUM_ISA_IRQS; i++) printf(" %3d", pir_interrupt_weight[i]);
    printf(" ]\n");
  }
}

extern "C" int pci_pir_route_interrupt(int bus, int device, int func, int pin) {
  if (pci_route_table == nullptr) return PCI_INVALID_IRQ;
  struct route_args a = {bus, device, pin - 1, nullptr, nullptr};
  pci_pir_walk_table(pci_pir_find_pin, &a);
  if (a.entry == nullptr) {
    printf("$PIR: No matching entry for %d.%d.INT%c\n", bus, device, pin - 1 + 'A');
    return PCI_INVALID_IRQ;
  }
  struct pci_link *l = pci_pir_find_link(a.intpin->link);
  if (l == nullptr) {  // the table has not been parsed
    printf("$PIR: No matching entry for %d.%d.INT%c\n", bus, device, pin - 1 + 'A');
    return PCI_INVALID_IRQ;
  }
  if (!PCI_INTERRUPT_VALID(l->pl_irq)) {
    uint8_t irq = pci_pir_choose_irq(l, pci_route_table->pt_header.ph_pci_irqs);
    if (!PCI_INTERRUPT_VALID(irq)) irq = pci_pir_choose_irq(l, pir_bios_irqs);
    if (!PCI_INTERRUPT_VALID(irq)) irq = pci_pir_choose_irq(l, static_cast<int>(pci_irq_override_mask));
    if (!PCI_INTERRUPT_VALID(irq)) {
      if (bootverbose) printf("$PIR: Failed to route interrupt for %d:%d INT%c\n", bus, device, pin - 1 + 'A');
      return PCI_INVALID_IRQ;
    }
    l->pl_irq = irq;
  }
  if (!l->pl_routed) {
    int error = pci_pir_biosroute(bus, device, func, pin - 1, l->pl_irq);
    if (error != 0 && popcount16(l->pl_irqmask) > 1) {
      printf("$PIR: ROUTE_INTERRUPT failed.\n");
      return PCI_INVALID_IRQ;
    }
    l->pl_routed = 1;
    if (pir_device != nullptr)
      (void)BUS_CONFIG_INTR(device_get_parent(pir_device), l->pl_irq, INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW);
  }
  if (bootverbose) printf("$PIR: %d:%d INT%c routed to irq %d\n", bus, device, pin - 1 + 'A', l->pl_irq);
  return l->pl_irq;
}

// The test suite starts each case from a machine without a table.
extern "C" void pci_pir_reset(void) {
  pci_pir_free_links();
  pci_route_table = nullptr;
  pci_route_count = 0;
  pir_parsed = 0;
  pir_device = nullptr;
  pir_bios_irqs = 0;
  for (int &w : pir_interrupt_weight) w = 0;
}

namespace {

int pir_probe(device_t dev) {
  char buf[64];
  snprintf(buf, sizeof buf, "PCI Interrupt Routing Table: %d Entries", pci_route_count);
  device_set_desc_copy(dev, buf);
  return 0;
}

int pir_attach(device_t dev) {
  pci_pir_parse();
  pir_device = dev;
  return 0;
}

struct resume_args {
  struct pci_link *link;
  int done;
};

void pir_resume_find_device(struct PIR_entry *entry, struct PIR_intpin *intpin, void *arg) {
  auto *a = static_cast<struct resume_args *>(arg);
  if (a->done || intpin->link != a->link->pl_id) return;
  a->done = 1;
  int pin = pin_index(entry, intpin);
  if (bootverbose)
    device_printf(pir_device, "Using %d.%d.INT%c to route link %#x to IRQ %d\n", entry->pe_bus,
                  entry->pe_device >> 3, pin_letter(pin), a->link->pl_id, a->link->pl_irq);
  if (pci_pir_biosroute(entry->pe_bus, entry->pe_device >> 3, 0, pin, a->link->pl_irq) != 0)
    device_printf(pir_device, "ROUTE_INTERRUPT on resume for link %#x failed.\n", a->link->pl_id);
}

int pir_resume(device_t dev) {
  for (struct pci_link *l : iterate(pci_links)) {
    if (!PCI_INTERRUPT_VALID(l->pl_irq) || !l->pl_routed) continue;
    struct resume_args a = {l, 0};
    pci_pir_walk_table(pir_resume_find_device, &a);
  }
  return 0;
}

const struct kobj_method_entry pir_methods[] = {
    KOBJMETHOD(device_probe, pir_probe),
    KOBJMETHOD(device_attach, pir_attach),
    KOBJMETHOD(device_resume, pir_resume),
    KOBJMETHOD_END,
};

devclass_t pir_devclass;

}  // namespace

DEFINE_CLASS_0(pir, pir_driver, pir_methods, 1);
DRIVER_MODULE(pir, legacy, pir_driver, pir_devclass, nullptr, nullptr);
