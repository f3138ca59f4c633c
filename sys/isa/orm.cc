// Expansion ROMs in the upper memory area: the images the firmware left
// between 0xA0000 and 0xFFFFF are found by their signature and their
// address ranges are held, so that no other device is given them.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/rman.h"
#include "sys/systm.h"

#include "isa/isavar.h"
#include "machine/cpufunc.h"
#include "machine/nexusvar.h"

namespace {

constexpr uint32_t kAreaStart = 0xa0000, kAreaEnd = 0x100000;
// The scan's step: ROM images start on 2 KiB boundaries.
constexpr uint32_t kStep = 2048;
constexpr uint32_t kRomUnit = 512;
constexpr int kMaxRoms = 16;
// "ORM0000" in the compressed form of Plug and Play ids.
constexpr uint32_t ORM_ID = 0x00004D3E;

struct orm_state {
  int32_t rnum;
  int rid[kMaxRoms];
  struct rman_resource *res[kMaxRoms];
};

struct isa_pnp_id orm_ids[] = {
    {ORM_ID, nullptr},
    {0, nullptr},
};

// The first bytes of an allocated range, read in its own bus space.
void read_header(struct rman_resource *r, uint8_t *buf, size_t n) {
  uintptr_t handle = rman_get_bushandle(r);
  if (rman_get_bustag(r) == I386_BUS_SPACE_IO) {
    for (size_t i = 0; i < n; i++) buf[i] = inb(static_cast<u_int>(handle + i));
  } else {
    memcpy(buf, reinterpret_cast<const void *>(handle), n);
  }
}

// The length of the image whose header is at `chunk`, in bytes, or 0 when
// no image starts there.
uint32_t rom_size_at(device_t dev, int rid, uint32_t chunk) {
  (void)bus_set_resource(dev, SYS_RES_MEMORY, rid, chunk, kStep);
  int r_rid = rid;
  struct rman_resource *r = bus_alloc_resource(dev, SYS_RES_MEMORY, &r_rid, 0, ~0u, kStep, RF_ACTIVE);
  if (r == nullptr) {
    bus_delete_resource(dev, SYS_RES_MEMORY, rid);
    return 0;
  }
  uint8_t hdr[3];
  read_header(r, hdr, sizeof hdr);
  (void)bus_release_resource(dev, SYS_RES_MEMORY, r_rid, r);
  bus_delete_resource(dev, SYS_RES_MEMORY, rid);
  if (hdr[0] != 0x55 || hdr[1] != 0xaa) return 0;
  // A length of 0 would not move the scan on; other lengths must be whole
  // 2 KiB steps.
  if (hdr[2] == 0 || (hdr[2] & 3) != 0) return 0;
  return hdr[2] * kRomUnit;
}

// Holds [chunk, chunk + size) in the next slot; false when the range is
// taken.
bool hold_rom(device_t dev, orm_state *sc, uint32_t chunk, uint32_t size) {
  int rid = sc->rnum;
  (void)bus_set_resource(dev, SYS_RES_MEMORY, rid, chunk, size);
  struct rman_resource *r = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0u, size, 0);
  if (r == nullptr) {
    bus_delete_resource(dev, SYS_RES_MEMORY, sc->rnum);
    return false;
  }
  sc->rid[sc->rnum] = rid;
  sc->res[sc->rnum] = r;
  sc->rnum++;
  return true;
}

}  // namespace

extern "C" void orm_identify(driver_t *driver, device_t parent) {
  device_t child = BUS_ADD_CHILD(parent, ISA_ORDER_SENSITIVE, "orm", -1);
  if (child == nullptr) return;
  if (device_set_driver(child, driver) != 0) {
    (void)device_delete_child(parent, child);
    return;
  }
  (void)isa_set_logicalid(child, ORM_ID);
  (void)isa_set_vendorid(child, ORM_ID);
  auto *sc = static_cast<orm_state *>(device_get_softc(child));
  sc->rnum = 0;
  uint32_t chunk = kAreaStart;
  while (chunk < kAreaEnd && sc->rnum < kMaxRoms) {
    uint32_t size = rom_size_at(child, sc->rnum, chunk);
    if (size == 0 || !hold_rom(child, sc, chunk, size)) {
      chunk += kStep;
      continue;
    }
    chunk += size;
  }
  if (sc->rnum == 0)
    (void)isa_delete_child(parent, child);
  else
    device_set_desc(child, sc->rnum == 1 ? "ISA Option ROM" : "ISA Option ROMs");
}

namespace {

int orm_probe(device_t dev) { return isa_pnp_probe(dev, orm_ids); }

int orm_attach(device_t dev) { return 0; }

int orm_detach(device_t dev) {
  auto *sc = static_cast<orm_state *>(device_get_softc(dev));
  for (int i = 0; i < sc->rnum; i++) (void)bus_release_resource(dev, SYS_RES_MEMORY, sc->rid[i], sc->res[i]);
  return 0;
}

const struct kobj_method_entry orm_methods[] = {
    KOBJMETHOD(device_identify, orm_identify),
    KOBJMETHOD(device_probe, orm_probe),
    KOBJMETHOD(device_attach, orm_attach),
    KOBJMETHOD(device_detach, orm_detach),
    KOBJMETHOD_END,
};

devclass_t orm_devclass;

}  // namespace

extern "C" {
DEFINE_CLASS_0(orm, orm_driver, orm_methods, sizeof(orm_state));
}
DRIVER_MODULE(orm, isa, orm_driver, orm_devclass, nullptr, nullptr);
