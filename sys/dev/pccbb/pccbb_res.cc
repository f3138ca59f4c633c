// The bridge's resource side: requests of the card's devices clamped to the
// configured lower bounds, obtained from the bridge's parent and recorded;
// the CardBus decode windows recomputed from every active resource, and the
// ExCA windows opened per resource for a 16-bit card.

#include "dev/pccbb/pccbbvar.h"

#include "dev/pci/pcivar.h"
#include "kern/bus_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Serves the resource calls of devices behind the bridge, with the CBB_16BIT_CARD flag choosing
// the ExCA or the CardBus path at each call. Allocation clamps the request, obtains it inactive
// from the parent, records it in sc->rl and only then activates it, because the window computation
// reads that list. Each CardBus activation or deactivation rebuilds both windows of the type from
// the whole list, so no window state is kept between calls. Release goes the other way:
// deactivate, forget, return to the parent. Configuration access and interrupt routing for the
// card are answered here as well.
uint32_t cbb_start_mem = 0xF8000000;
uint32_t cbb_start_16_io = 0x100;
uint32_t cbb_start_32_io = 0x1000;
int cbb_debug = 0;

SYSCTL_NODE(_hw, OID_AUTO, cbb, CTLFLAG_RD, nullptr, "CBB parameters");
TUNABLE_INT("hw.cbb.debug", &cbb_debug);
SYSCTL_INT(_hw_cbb, OID_AUTO, debug, CTLFLAG_RW, &cbb_debug, 0, "Verbose cardbus bridge debugging");
// The tunable macro takes an int pointer, hence the cast of the unsigned variable. The bounds can
// also be changed at run time; a new value affects later requests and moves nothing already
// allocated.
TUNABLE_INT("hw.cbb.start_memory", reinterpret_cast<int *>(&cbb_start_mem));
SYSCTL_UINT(_hw_cbb, OID_AUTO, start_memory, CTLFLAG_RW, &cbb_start_mem, 0xF8000000,
            "Starting address for memory allocations");
TUNABLE_INT("hw.cbb.start_16_io", reinterpret_cast<int *>(&cbb_start_16_io));
SYSCTL_UINT(_hw_cbb, OID_AUTO, start_16_io, CTLFLAG_RW, &cbb_start_16_io, 0x100, "Starting ioport for 16-bit cards");
TUNABLE_INT("hw.cbb.start_32_io", reinterpret_cast<int *>(&cbb_start_32_io));
SYSCTL_UINT(_hw_cbb, OID_AUTO, start_32_io, CTLFLAG_RW, &cbb_start_32_io, 0x1000, "Starting ioport for 32-bit cards");

MALLOC_DEFINE(M_CBB, "cbb", "CardBus bridge records");

#define DPRINTF(...)                     \
  do {                                   \
    if (cbb_debug) printf(__VA_ARGS__);  \
  } while (0)

namespace {

constexpr uint32_t kClosedBase = 0xFFFFFFFF;
constexpr uint32_t kNear = 256;
constexpr uint32_t kMemAlign = 4096;
constexpr uint32_t kIoAlign = 4;

cbb_softc *softc(device_t brdev) { return static_cast<cbb_softc *>(device_get_softc(brdev)); }

// Clamps a request to the bridge's interrupt or lower bounds; false when an
// interrupt request cannot be met.
bool clamp_request(cbb_softc *sc, device_t child, int type, uint32_t *start, uint32_t *end, uint32_t count,
                   u_int *flags, uint32_t io_floor) {
  switch (type) {
    case SYS_RES_IRQ: {
      // The card has no interrupt of its own and shares the bridge's, so the requested range must
      // contain that one number and ask for a single line. With the bridge on IRQ 11, a request
      // for 0 to ~0 becomes 11 to 11. sc->irq_res must be set by then.
      const uint32_t irq = rman_get_start(sc->irq_res);
      if (irq < *start || irq > *end || count != 1) {
        device_printf(child, "requested interrupt %ld-%ld,count = %ld not supported by cbb\n",
                      static_cast<long>(*start), static_cast<long>(*end), static_cast<long>(count));
        return false;
      }
      *start = *end = irq;
      *flags |= RF_SHAREABLE;
      return true;
    }
    case SYS_RES_MEMORY: {
      // Raises the start to the configured floor, then keeps the range from being inverted: a
      // request ending below the floor becomes the single address at the floor.
      if (*start < cbb_start_mem) *start = cbb_start_mem;
      if (*end < *start) *end = *start;
      // Alignment is at least a page, the unit in which align_window rounds memory windows, and
      // grows with the size. A count of 0x800 asks for 4096; a stricter alignment already in the
      // flags is kept.
      const uint32_t align = count > kMemAlign ? count : kMemAlign;
      if ((1u << RF_ALIGNMENT(*flags)) < align)
        *flags = (*flags & ~RF_ALIGNMENT_MASK) | rman_make_alignment_flags(align);
      return true;
    }
    case SYS_RES_IOPORT:
      // The floor comes from the caller: by default 0x1000 for CardBus and 0x100 for 16-bit cards,
      // so a request from 0 starts there.
      if (*start < io_floor) *start = io_floor;
      if (*end < *start) *end = *start;
      return true;
    default:
      return true;
  }
}

// Returns either a resource that is recorded and, if asked for, active, or null with every step
// undone.
rman_resource *alloc_common(device_t brdev, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                            uint32_t count, u_int flags, uint32_t io_floor, bool cardbus) {
  cbb_softc *sc = softc(brdev);
  if (!clamp_request(sc, child, type, &start, &end, count, &flags, io_floor)) return nullptr;
  // RF_ACTIVE is withheld so that the parent does not activate early; activation has to wait until
  // the record exists, or the windows would be computed without this resource.
  rman_resource *res =
      BUS_ALLOC_RESOURCE(device_get_parent(brdev), child, type, rid, start, end, count, flags & ~RF_ACTIVE);
  if (res == nullptr) {
    if (cardbus) printf("cbb alloc res fail\n");
    return nullptr;
  }
  if (cbb_insert_res(sc, res, type, *rid) != 0) {
    (void)BUS_RELEASE_RESOURCE(device_get_parent(brdev), child, type, *rid, res);
    return nullptr;
  }
  if (flags & RF_ACTIVE) {
    // Activation goes through the child, so it comes back down the bus methods to this bridge. On
    // failure the release takes the same route, because the record now has to be removed too,
    // unlike after a failed insertion.
    if (bus_activate_resource(child, type, *rid, res) != 0) {
      (void)bus_release_resource(child, type, *rid, res);
      return nullptr;
    }
  }
  return res;
}

// If deactivation fails, the error is returned with the record and the resource still in place, so
// the release can be tried again.
int release_common(device_t brdev, device_t child, int type, int rid, rman_resource *res) {
  if (rman_get_flags(res) & RF_ACTIVE) {
    int error = bus_deactivate_resource(child, type, rid, res);
    if (error != 0) return error;
  }
  cbb_remove_res(softc(brdev), res);
  return BUS_RELEASE_RESOURCE(device_get_parent(brdev), child, type, rid, res);
}

// The defaults describe a closed window, base above limit, and are written to the chip unchanged
// when no resource needs the window.
struct window {
  uint32_t start = kClosedBase;
  uint32_t end = 0;
  bool prefetch = false;
};

// Steps 1-3 of the placement for one window: true when the resource now
// lies in it.
bool try_window(window &w, uint32_t s, uint32_t e, bool p) {
  if (w.start == kClosedBase) {
    w.start = s;
    w.end = e;
    w.prefetch = p;
    return true;
  }
  // Growing needs a gap under 256 bytes and the same prefetch setting. The subtraction is
  // unsigned: a start below the window's end wraps to a huge value and fails the test.
  if (e > w.end && s - w.end < kNear && p == w.prefetch) {
    w.end = e;
    return true;
  }
  if (s < w.start && w.start - e < kNear && p == w.prefetch) {
    w.start = s;
    return true;
  }
  return false;
}

// Gives the gap between a resource and a window. A resource that overlaps the window gets the
// largest value, so the other window is preferred if it has a real gap.
uint32_t distance(const window &w, uint32_t s, uint32_t e) {
  if (s > w.end) return s - w.end;
  if (e < w.start) return w.start - e;
  return 0xFFFFFFFF;
}

// Used when neither window could take the resource, so both are open. The nearer one is stretched
// over the gap, and a tie goes to window 0. A resource that is not prefetchable switches
// prefetching off for the window it joins; a prefetchable one never switches it on.
void join_nearer(window *w, uint32_t s, uint32_t e, bool p) {
  window &x = distance(w[1], s, e) < distance(w[0], s, e) ? w[1] : w[0];
  if (s > x.end) x.end = e;
  else if (e < x.start) x.start = s;
  if (!p) x.prefetch = false;
}

// The start rounds down and the end rounds up to the last byte of its block: with 4096, 0xF8001234
// to 0xF8002345 becomes 0xF8001000 to 0xF8002FFF. An end already on a last byte comes out
// unchanged, and a closed window stays closed.
void align_window(window &w, uint32_t align) {
  if (w.start != kClosedBase) w.start -= w.start % align;
  if (w.end % align != 0) w.end = w.end + align - w.end % align - 1;
}

// Each window is a base register followed 4 bytes later by its limit, with the pairs 8 bytes
// apart. EINVAL is returned only for a window number other than 0 or 1, before anything is
// written.
int open_window(device_t brdev, int base0, const char *who, int win, uint32_t start, uint32_t end) {
  if (win < 0 || win > 1) {
    DPRINTF("%s: window out of range %d\n", who, win);
    return EINVAL;
  }
  device_t pci = device_get_parent(brdev);
  PCI_WRITE_CONFIG(pci, brdev, base0 + 8 * win, start, 4);
  PCI_WRITE_CONFIG(pci, brdev, base0 + 4 + 8 * win, end, 4);
  return 0;
}

}  // namespace

extern "C" {

// New records go to the front, so the list runs from newest to oldest, and cbb_cardbus_auto_open
// places resources in that order.
int cbb_insert_res(cbb_softc *sc, rman_resource *res, int type, int rid) {
  auto *rle = static_cast<cbb_res_entry *>(malloc(sizeof(cbb_res_entry), M_CBB, M_NOWAIT));
  // Short memory at insertion loses this resource, not the system.
  if (rle == nullptr) return ENOMEM;
  rle->res = res;
  rle->type = type;
  rle->rid = rid;
  rle->next = sc->rl;
  sc->rl = rle;
  return 0;
}

// Walks the links rather than the records, so the head needs no special case. A resource that is
// not in the list is silently ignored.
void cbb_remove_res(cbb_softc *sc, rman_resource *res) {
  for (cbb_res_entry **p = &sc->rl; *p != nullptr; p = &(*p)->next) {
    if ((*p)->res != res) continue;
    cbb_res_entry *rle = *p;
    *p = rle->next;
    free(rle, M_CBB);
    return;
  }
}

// Finds memory records only; any other type gives null even when its rid is recorded. The newest
// match wins.
rman_resource *cbb_find_res(cbb_softc *sc, int type, int rid) {
  for (cbb_res_entry *rle = sc->rl; rle != nullptr; rle = rle->next)
    if (rle->type == type && rle->type == SYS_RES_MEMORY && rle->rid == rid) return rle->res;
  return nullptr;
}

// Frees the records and reports each one; it makes no release call to the parent for the resources
// themselves.
void cbb_destroy_res(cbb_softc *sc) {
  while (cbb_res_entry *rle = sc->rl) {
    device_printf(sc->dev, "Resource left allocated at card removal (rid=%x, type=%d, addr=%lx)\n",
                  rle->rid, rle->type, static_cast<u_long>(rle->res ? rman_get_start(rle->res) : 0));
    sc->rl = rle->next;
    free(rle, M_CBB);
  }
}

int cbb_cardbus_io_open(device_t brdev, int win, uint32_t start, uint32_t end) {
  return open_window(brdev, CBBR_IOBASE0, "cbb_cardbus_io_open", win, start, end);
}

int cbb_cardbus_mem_open(device_t brdev, int win, uint32_t start, uint32_t end) {
  return open_window(brdev, CBBR_MEMBASE0, "cbb_cardbus_mem_open", win, start, end);
}

// Example for memory, none prefetchable: 0xF8000000-0xF80003FF opens window 0, rounded to
// 0xF8000FFF. 0xF8001000-0xF80013FF is 1 byte past it and extends it to 0xF8001FFF.
// 0xF9000000-0xF9000FFF is too far and opens window 1. 0xFA000000-0xFA000FFF then finds both open,
// and window 1, being nearer, stretches to 0xFA000FFF. Types other than memory and I/O ports write
// no registers.
void cbb_cardbus_auto_open(cbb_softc *sc, int type) {
  const uint32_t align = type == SYS_RES_MEMORY ? kMemAlign : type == SYS_RES_IOPORT ? kIoAlign : 1;
  window w[2];
  for (cbb_res_entry *rle = sc->rl; rle != nullptr; rle = rle->next) {
    if (rle->type != type) continue;
    if (rle->res == nullptr) {
      device_printf(sc->dev, "WARNING: Resource not reserved?  (type=%d, addr=%lx)\n", rle->type, 0ul);
      continue;
    }
    // Inactive resources get no window, which is how a deactivated one drops out when the windows
    // are rebuilt.
    if (!(rman_get_flags(rle->res) & RF_ACTIVE)) continue;
    const uint32_t s = rman_get_start(rle->res), e = rman_get_end(rle->res);
    const bool p = rman_get_flags(rle->res) & RF_PREFETCHABLE;
    if (!try_window(w[0], s, e, p) && !try_window(w[1], s, e, p)) join_nearer(w, s, e, p);
    align_window(w[0], align);
    align_window(w[1], align);
  }
  if (type == SYS_RES_MEMORY) {
    (void)cbb_cardbus_mem_open(sc->dev, 0, w[0].start, w[0].end);
    (void)cbb_cardbus_mem_open(sc->dev, 1, w[1].start, w[1].end);
    device_t pci = device_get_parent(sc->dev);
    uint32_t ctl = PCI_READ_CONFIG(pci, sc->dev, CBBR_BRIDGECTRL, 2);
    // Both prefetch bits are cleared first, so a window that lost its prefetchable resource does
    // not keep the old setting.
    ctl &= ~static_cast<uint32_t>(CBBM_BRIDGECTRL_PREFETCH_0 | CBBM_BRIDGECTRL_PREFETCH_1);
    if (w[0].prefetch) ctl |= CBBM_BRIDGECTRL_PREFETCH_0;
    if (w[1].prefetch) ctl |= CBBM_BRIDGECTRL_PREFETCH_1;
    PCI_WRITE_CONFIG(pci, sc->dev, CBBR_BRIDGECTRL, ctl, 2);
  } else if (type == SYS_RES_IOPORT) {
    (void)cbb_cardbus_io_open(sc->dev, 0, w[0].start, w[0].end);
    (void)cbb_cardbus_io_open(sc->dev, 1, w[1].start, w[1].end);
  }
}

rman_resource *cbb_cardbus_alloc_resource(device_t brdev, device_t child, int type, int *rid, uint32_t start,
                                          uint32_t end, uint32_t count, u_int flags) {
  return alloc_common(brdev, child, type, rid, start, end, count, flags, cbb_start_32_io, true);
}
rman_resource *cbb_pcic_alloc_resource(device_t brdev, device_t child, int type, int *rid, uint32_t start,
                                       uint32_t end, uint32_t count, u_int flags) {
  return alloc_common(brdev, child, type, rid, start, end, count, flags, cbb_start_16_io, false);
}
int cbb_cardbus_release_resource(device_t brdev, device_t child, int type, int rid, rman_resource *r) {
  return release_common(brdev, child, type, rid, r);
}
int cbb_pcic_release_resource(device_t brdev, device_t child, int type, int rid, rman_resource *r) {
  return release_common(brdev, child, type, rid, r);
}

// The parent goes first because it marks the resource active, and the window computation counts
// only active ones. On error the windows stay as they were.
int cbb_cardbus_activate_resource(device_t brdev, device_t child, int type, int rid, rman_resource *r) {
  int error = BUS_ACTIVATE_RESOURCE(device_get_parent(brdev), child, type, rid, r);
  if (error != 0) return error;
  cbb_cardbus_auto_open(softc(brdev), type);
  return 0;
}
int cbb_cardbus_deactivate_resource(device_t brdev, device_t child, int type, int rid, rman_resource *r) {
  int error = BUS_DEACTIVATE_RESOURCE(device_get_parent(brdev), child, type, rid, r);
  if (error != 0) return error;
  cbb_cardbus_auto_open(softc(brdev), type);
  return 0;
}

// A 16-bit card's windows are managed per resource by the ExCA code, so the CardBus windows are
// not recomputed here.
int cbb_pcic_activate_resource(device_t brdev, device_t child, int type, int rid, rman_resource *r) {
  return exca_activate_resource(&softc(brdev)->exca, child, type, rid, r);
}
int cbb_pcic_deactivate_resource(device_t brdev, device_t child, int type, int rid, rman_resource *r) {
  return exca_deactivate_resource(&softc(brdev)->exca, child, type, rid, r);
}

// The resource is looked up by rid in this bridge's own records, so it must have been allocated
// through the bridge; otherwise the result is ENOENT.
int cbb_pcic_set_res_flags(device_t brdev, device_t, int type, int rid, uint32_t flags) {
  if (type != SYS_RES_MEMORY) return EINVAL;
  cbb_softc *sc = softc(brdev);
  rman_resource *res = cbb_find_res(sc, type, rid);
  if (res == nullptr) {
    device_printf(brdev, "set_res_flags: specified rid not found\n");
    return ENOENT;
  }
  return exca_mem_set_flags(&sc->exca, res, flags);
}

int cbb_pcic_set_memory_offset(device_t brdev, device_t, int rid, uint32_t cardaddr, uint32_t *deltap) {
  cbb_softc *sc = softc(brdev);
  rman_resource *res = cbb_find_res(sc, SYS_RES_MEMORY, rid);
  if (res == nullptr) {
    device_printf(brdev, "set_memory_offset: specified rid not found\n");
    return ENOENT;
  }
  return exca_mem_set_offset(&sc->exca, res, cardaddr, deltap);
}

rman_resource *cbb_alloc_resource(device_t brdev, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                                  uint32_t count, u_int flags) {
  // The flag is read again at each call, so it must not change while a card holds resources: one
  // activated through ExCA would then be deactivated through the CardBus path.
  if (softc(brdev)->flags & CBB_16BIT_CARD)
    return cbb_pcic_alloc_resource(brdev, child, type, rid, start, end, count, flags);
  return cbb_cardbus_alloc_resource(brdev, child, type, rid, start, end, count, flags);
}
int cbb_release_resource(device_t brdev, device_t child, int type, int rid, rman_resource *r) {
  if (softc(brdev)->flags & CBB_16BIT_CARD) return cbb_pcic_release_resource(brdev, child, type, rid, r);
  return cbb_cardbus_release_resource(brdev, child, type, rid, r);
}
int cbb_activate_resource(device_t brdev, device_t child, int type, int rid, rman_resource *r) {
  if (softc(brdev)->flags & CBB_16BIT_CARD) return cbb_pcic_activate_resource(brdev, child, type, rid, r);
  return cbb_cardbus_activate_resource(brdev, child, type, rid, r);
}
int cbb_deactivate_resource(device_t brdev, device_t child, int type, int rid, rman_resource *r) {
  if (softc(brdev)->flags & CBB_16BIT_CARD) return cbb_pcic_deactivate_resource(brdev, child, type, rid, r);
  return cbb_cardbus_deactivate_resource(brdev, child, type, rid, r);
}

int cbb_read_ivar(device_t brdev, device_t, int which, uintptr_t *result) {
  if (which != 0) return ENOENT;
  *result = softc(brdev)->secbus;
  return 0;
}
// Changes only the softc's copy, which cbb_read_ivar returns; the bridge's bus number register is
// not written.
int cbb_write_ivar(device_t brdev, device_t, int which, uintptr_t value) {
  if (which != 0) return ENOENT;
  softc(brdev)->secbus = static_cast<uint8_t>(value);
  return 0;
}

// This is the highest slot number, not a count, so slot 0 is the one slot behind the bridge.
int cbb_maxslots(device_t) { return 0; }

// Two parents up, past the PCI bus the bridge sits on, is the host side that performs the access.
// The bus number passes through unchanged, so the card is reached by the number number_bus gave
// its bus.
uint32_t cbb_read_config(device_t brdev, int b, int s, int f, int reg, int width) {
  return PCIB_READ_CONFIG(device_get_parent(device_get_parent(brdev)), b, s, f, reg, width);
}
void cbb_write_config(device_t brdev, int b, int s, int f, int reg, uint32_t val, int width) {
  PCIB_WRITE_CONFIG(device_get_parent(device_get_parent(brdev)), b, s, f, reg, val, width);
}

// The slot and pin make no difference: every card interrupt arrives on the bridge's own line, so
// irq_res must be allocated before this is called.
int cbb_route_interrupt(device_t pcib, device_t, int) {
  return static_cast<int>(rman_get_start(softc(pcib)->irq_res));
}

}  // extern "C"
