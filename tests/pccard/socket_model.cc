// The socket controller model (socket_model.h).

#include "pccard/socket_model.h"

#include <algorithm>
#include <cstring>

#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "i386/include/nexusvar.h"
#include "kern/bus_if.h"
#include "sys/errno.h"

namespace socket_model {

// Answers the bus, card and power calls of the code under test from plain memory, through the
// method table at the end. State sits in the controller `ctl` points at, which a test must set
// before the first call. An allocation enters the resource in `live` and `types`, and a memory one
// in `windows` too; release undoes this and deletes it. When a window is redirected, its changes
// go back to the card under the old setting before the new bytes are loaded.
controller *ctl;

namespace {

// Works for powers of two only, as it clears the low bits: 0x2F9 at alignment 8 gives 0x300.
uint32_t align_up(uint32_t v, uint32_t a) { return a <= 1 ? v : (v + a - 1) & ~(a - 1); }

// The lowest free place at or above `from` for `count` units at the
// alignment, among the live resources of the type; 0 when there is none.
uint32_t first_fit(int type, uint32_t from, uint32_t end, uint32_t count, uint32_t align) {
  // Besides the upper limit, the conditions catch wrap-around: `s >= from` for the aligned start,
  // the last one for the end of the range.
  for (uint32_t s = align_up(from, align); s >= from && s + count - 1 <= end && s + count - 1 >= s;) {
    const rman_resource *hit = nullptr;
    // Two closed ranges overlap when each starts no later than the other ends. Resources with a
    // negative rid don't block a place.
    for (rman_resource *r : ctl->live)
      if (r->r_rid >= 0 && ctl->types[r] == type && r->r_start <= s + count - 1 && s <= r->r_end) hit = r;
    if (hit == nullptr) return s;
    // No start up to the end of the hit can be free of it, so the search resumes behind: with
    // 0x110-0x11F taken, 0x20 ports from 0x100 at alignment 0x20 land at 0x120.
    s = align_up(hit->r_end + 1, align);
  }
  return 0;
}

rman_resource *c_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end, uint32_t count,
                       u_int flags) {
  // Recorded before any refusal, so a test also sees requests that failed.
  ctl->allocs.push_back({type, *rid, start, end, count, flags, child});
  const uint32_t align = 1u << RF_ALIGNMENT(flags);
  uint32_t s = 0;
  switch (type) {
    case SYS_RES_IOPORT:
      if (ctl->refuse_io) return nullptr;
      s = first_fit(type, start > 0x100 ? start : 0x100, end > 0xFFFF ? 0xFFFF : end, count, align);
      if (s == 0) return nullptr;
      break;
    case SYS_RES_IRQ:
      // The requested range is ignored and the number is not advanced here.
      s = ctl->next_irq;
      break;
    case SYS_RES_MEMORY:
      if (ctl->refuse_mem) return nullptr;
      // Searches in whole 4 KiB pages, though r_end keeps the requested size: a count of 0x200
      // still has a page to itself.
      s = first_fit(type, start > 0xD0000 ? start : 0xD0000, end, align_up(count, 4096), align > 4096 ? align : 4096);
      if (s == 0) return nullptr;
      break;
    default:
      return nullptr;
  }
  auto *r = new rman_resource{};
  r->r_start = s;
  r->r_end = s + count - 1;
  r->r_dev = child;
  r->r_rid = *rid;
  if (type == SYS_RES_IOPORT) {
    r->r_bustag = I386_BUS_SPACE_IO;
    r->r_bushandle = s;
  }
  if (type == SYS_RES_MEMORY) {
    window &w = ctl->windows[r];
    w.host.reset(new uint8_t[kWindow]);
    w.rid = *rid;
    // Needs the host buffer in place. Until redirected, a window shows common memory from address
    // 0.
    ctl->load(w);
    r->r_bushandle = reinterpret_cast<uintptr_t>(w.host.get());
  }
  ctl->live.push_back(r);
  ctl->types[r] = type;
  if (flags & RF_ACTIVE) r->r_flags |= RF_ACTIVE;
  return r;
}

int c_release(device_t, device_t, int, int, rman_resource *r) {
  auto it = std::find(ctl->live.begin(), ctl->live.end(), r);
  if (it == ctl->live.end()) return ENOENT;
  ctl->live.erase(it);
  ctl->types.erase(r);
  if (ctl->windows.count(r)) {
    // Must come before the erase, which frees the host buffer with any writes still in it.
    ctl->write_back(ctl->windows[r]);
    ctl->windows.erase(r);
  }
  delete r;
  return 0;
}

int c_activate(device_t, device_t, int type, int, rman_resource *r) {
  // The port is logged in decimal: 0x100 appears as 256.
  if (type == SYS_RES_IOPORT) ctl->log.push_back("activate io " + std::to_string(r->r_start));
  r->r_flags |= RF_ACTIVE;
  return 0;
}
int c_deactivate(device_t, device_t, int, int, rman_resource *r) {
  r->r_flags &= ~RF_ACTIVE;
  return 0;
}

int c_set_res_flags(device_t, device_t, int type, int rid, uint32_t flags) {
  rman_resource *r = ctl->newest_mem(rid);
  if (type != SYS_RES_MEMORY || r == nullptr) return ENOENT;
  window &w = ctl->windows[r];
  // Has to precede the change of kind, or bytes written to one memory would land in the other.
  ctl->write_back(w);
  w.kind = static_cast<int>(flags);
  ctl->load(w);
  return 0;
}

int c_set_memory_offset(device_t, device_t, int rid, uint32_t cardaddr, uint32_t *deltap) {
  rman_resource *r = ctl->newest_mem(rid);
  if (r == nullptr) return ENOENT;
  window &w = ctl->windows[r];
  ctl->write_back(w);
  // Windows start on 4 KiB borders; the caller gets the rest as the delta: 0x1234 gives base
  // 0x1000 and delta 0x234.
  w.base = cardaddr & ~0xFFFu;
  ctl->load(w);
  if (deltap != nullptr) *deltap = cardaddr & 0xFFF;
  return 0;
}

int c_power_on(device_t, device_t) {
  ctl->powered_on++;
  ctl->log.push_back("power on");
  return 0;
}
int c_power_off(device_t, device_t) {
  ctl->powered_off++;
  ctl->log.push_back("power off");
  return 0;
}

int c_setup_intr(device_t, device_t, rman_resource *, int, driver_intr_t *intr, void *arg, void **cookiep) {
  // There is one handler slot: a second setup replaces the first, and teardown clears it whatever
  // the cookie.
  ctl->handler = intr;
  ctl->handler_arg = arg;
  *cookiep = &ctl->handler;
  return 0;
}
int c_teardown_intr(device_t, device_t, rman_resource *, void *) {
  ctl->handler = nullptr;
  return 0;
}

int c_probe(device_t) { return 0; }
int c_attach(device_t) { return 0; }

const kobj_method_entry c_methods[] = {
    KOBJMETHOD(device_probe, c_probe),
    KOBJMETHOD(device_attach, c_attach),
    KOBJMETHOD(bus_alloc_resource, c_alloc),
    KOBJMETHOD(bus_release_resource, c_release),
    KOBJMETHOD(bus_activate_resource, c_activate),
    KOBJMETHOD(bus_deactivate_resource, c_deactivate),
    KOBJMETHOD(bus_setup_intr, c_setup_intr),
    KOBJMETHOD(bus_teardown_intr, c_teardown_intr),
    KOBJMETHOD(card_set_res_flags, c_set_res_flags),
    KOBJMETHOD(card_set_memory_offset, c_set_memory_offset),
    KOBJMETHOD(power_enable_socket, c_power_on),
    KOBJMETHOD(power_disable_socket, c_power_off),
    KOBJMETHOD_END,
};
}  // namespace

kobj_class socket_driver = {"tsock", c_methods, 0, nullptr, 0, nullptr};

}  // namespace socket_model
