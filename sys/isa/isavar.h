#pragma once
// The ISA bus: its children's instance variables and PnP configurations,
// the bus's entry points for the machine layer, and ISA DMA.

#include "isa/isa_if.h"
#include "sys/bus.h"

#define ISA_NPORT 50
#define ISA_NMEM 50
#define ISA_NIRQ 50
#define ISA_NDRQ 50

// Instance variables of ISA children.
enum {
  ISA_IVAR_PORT_0 = 0,
  ISA_IVAR_PORT_1,
  ISA_IVAR_PORTSIZE_0,
  ISA_IVAR_PORTSIZE_1,
  ISA_IVAR_MADDR_0,
  ISA_IVAR_MADDR_1,
  ISA_IVAR_MEMSIZE_0,
  ISA_IVAR_MEMSIZE_1,
  ISA_IVAR_IRQ_0,
  ISA_IVAR_IRQ_1,
  ISA_IVAR_DRQ_0,
  ISA_IVAR_DRQ_1,
  ISA_IVAR_VENDORID,
  ISA_IVAR_SERIAL,
  ISA_IVAR_LOGICALID,
  ISA_IVAR_COMPATID,
  ISA_IVAR_CONFIGATTR,
};

// Configuration attributes.
#define ISACFGATTR_CANDISABLE 0x1
#define ISACFGATTR_DYNAMIC 0x2
#define ISACFGATTR_MULTI 0x4
#define ISACFGATTR_HINTS 0x8  // made from the device hints

// Orders of children: devices whose fixed resources must be claimed first,
// then ordinary (speculative) probes, then Plug and Play cards.
#define ISA_ORDER_SENSITIVE 20
#define ISA_ORDER_SPECULATIVE 30
#define ISA_ORDER_PNP 40

// One acceptable range: candidate starts from ir_start in steps of ir_align
// while the range ends at or below ir_end.
struct isa_range {
  uint32_t ir_start;
  uint32_t ir_end;
  uint32_t ir_size;
  uint32_t ir_align;
};
static_assert(sizeof(struct isa_range) == 16);

struct isa_pnp_config {
  struct isa_range ic_mem[ISA_NMEM];
  struct isa_range ic_port[ISA_NPORT];
  uint32_t ic_irqmask[ISA_NIRQ];
  uint32_t ic_drqmask[ISA_NDRQ];
  int32_t ic_nmem;
  int32_t ic_nport;
  int32_t ic_nirq;
  int32_t ic_ndrq;
};
static_assert(sizeof(struct isa_pnp_config) == 2016);

struct isa_pnp_id {
  uint32_t ip_id;
  const char *ip_desc;
};

// A Plug and Play id as the card stores it, from its text: three
// compressed letters and four hexadecimal digits.
constexpr uint32_t pnp_id(const char (&s)[8]) {
  auto hex = [](char c) -> uint32_t { return static_cast<uint32_t>(c >= 'A' ? c - 'A' + 10 : c - '0'); };
  uint32_t vendor = static_cast<uint32_t>(((s[0] - '@') << 10) | ((s[1] - '@') << 5) | (s[2] - '@'));
  uint32_t b0 = vendor >> 8, b1 = vendor & 0xff;
  uint32_t b2 = hex(s[3]) << 4 | hex(s[4]), b3 = hex(s[5]) << 4 | hex(s[6]);
  return b0 | b1 << 8 | b2 << 16 | b3 << 24;
}
static_assert(pnp_id("PNP0C01") == 0x010cd041);

// ISA DMA transfer flags.
#define ISADMA_WRITE 0x00000
#define ISADMA_READ 0x100000
#define ISADMA_RAW 0x80000

inline uintptr_t isa_ivar(device_t dev, int index) {
  uintptr_t v = 0;
  (void)BUS_READ_IVAR(device_get_parent(dev), dev, index, &v);
  return v;
}
inline uint32_t isa_get_vendorid(device_t dev) { return static_cast<uint32_t>(isa_ivar(dev, ISA_IVAR_VENDORID)); }
inline uint32_t isa_get_logicalid(device_t dev) { return static_cast<uint32_t>(isa_ivar(dev, ISA_IVAR_LOGICALID)); }
inline uint32_t isa_get_compatid(device_t dev) { return static_cast<uint32_t>(isa_ivar(dev, ISA_IVAR_COMPATID)); }
inline uint32_t isa_get_serial(device_t dev) { return static_cast<uint32_t>(isa_ivar(dev, ISA_IVAR_SERIAL)); }
inline uint32_t isa_get_configattr(device_t dev) { return static_cast<uint32_t>(isa_ivar(dev, ISA_IVAR_CONFIGATTR)); }
inline int isa_get_irq(device_t dev) { return static_cast<int>(static_cast<intptr_t>(isa_ivar(dev, ISA_IVAR_IRQ_0))); }
inline int isa_get_port(device_t dev) { return static_cast<int>(static_cast<intptr_t>(isa_ivar(dev, ISA_IVAR_PORT_0))); }
inline int isa_get_drq(device_t dev) { return static_cast<int>(static_cast<intptr_t>(isa_ivar(dev, ISA_IVAR_DRQ_0))); }
inline int isa_set_vendorid(device_t dev, uint32_t v) {
  return BUS_WRITE_IVAR(device_get_parent(dev), dev, ISA_IVAR_VENDORID, v);
}
inline int isa_set_logicalid(device_t dev, uint32_t v) {
  return BUS_WRITE_IVAR(device_get_parent(dev), dev, ISA_IVAR_LOGICALID, v);
}
inline int isa_set_compatid(device_t dev, uint32_t v) {
  return BUS_WRITE_IVAR(device_get_parent(dev), dev, ISA_IVAR_COMPATID, v);
}
inline int isa_set_serial(device_t dev, uint32_t v) {
  return BUS_WRITE_IVAR(device_get_parent(dev), dev, ISA_IVAR_SERIAL, v);
}
inline int isa_set_configattr(device_t dev, uint32_t v) {
  return BUS_WRITE_IVAR(device_get_parent(dev), dev, ISA_IVAR_CONFIGATTR, v);
}
inline int isa_pnp_probe(device_t dev, struct isa_pnp_id *ids) {
  return ISA_PNP_PROBE(device_get_parent(dev), dev, ids);
}
// The probe of a system-board node that its driver claims without a word:
// a match marks the device quiet.
inline int isa_pnp_probe_quiet(device_t dev, struct isa_pnp_id *ids) {
  int result = ISA_PNP_PROBE(device_get_parent(dev), dev, ids);
  if (result <= 0) device_quiet(dev);
  return result;
}

__BEGIN_DECLS
extern device_t isa_bus_device;
extern int isa_running;
extern struct kobj_class isa_driver, atdma_driver, isahint_driver, orm_driver, pnp_driver;

void isa_probe_children(device_t dev);
// Deletes a child the ISA bus added (device_delete_child) and, once it is
// gone, the bus's instance variables of it: its resource list and
// configurations (kept while the bus still holds a range for it). Returns
// the deletion's error.
int isa_delete_child(device_t bus, device_t child);
// The identify-time drivers: hinted devices and the option ROMs.
void isahint_add_device(device_t parent, const char *name, int unit);
void orm_identify(driver_t *driver, device_t parent);
int isab_attach(device_t dev);
int isa_has_single_config(device_t dev);
void isa_init(device_t dev);

// ISA DMA (channels 0-7).
[[nodiscard]] int isa_dma_init(int chan, u_int bouncebufsize, int flag);
[[nodiscard]] int isa_dma_acquire(int chan);
void isa_dma_release(int chan);
void isa_dmacascade(int chan);
void isa_dmastart(int flags, caddr_t addr, u_int nbytes, int chan);
void isa_dmadone(int flags, caddr_t addr, int nbytes, int chan);
int isa_dmastatus(int chan);
int isa_dmatc(int chan);
int isa_dmastop(int chan);
int isa_dmarangecheck(caddr_t va, u_int length, int chan);
// Test reset: every channel free, no bounce buffers kept.
void isa_dma_model_reset(void);
__END_DECLS
