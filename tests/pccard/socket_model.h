#pragma once
// A socket controller model for the 16-bit card bus: card memory behind
// windows that follow the card address and kind they are pointed at, ports
// (port I/O, the handle the port number) and interrupts handed out in
// order, socket power, and a record of what it was asked.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sys/bus.h"
#include "sys/kobj.h"
#include "sys/rman.h"

namespace socket_model {

using bytes = std::vector<uint8_t>;

struct window {
  std::unique_ptr<uint8_t[]> host;  // what the host sees
  bytes seen;                       // the card bytes as last loaded
  uint32_t base = 0;                // card address of host[0]
  int kind = 0;                     // 1 attribute memory
  int rid = 0;
};
constexpr uint32_t kWindow = 0x2000;

struct alloc_record {
  int type, rid;
  uint32_t start, end, count;
  u_int flags;
  device_t child;
};

struct controller {
  bytes attr = bytes(0x10000, 0xFF), common = bytes(0x10000, 0xFF);
  std::map<rman_resource *, window> windows;
  std::vector<rman_resource *> live;  // newest last
  std::map<rman_resource *, int> types;
  std::vector<alloc_record> allocs;
  std::vector<std::string> log;       // "power on", "power off", "activate io 0x100"
  uint32_t next_irq = 9;
  bool refuse_io = false, refuse_mem = false;
  int powered_on = 0, powered_off = 0;
  driver_intr_t *handler = nullptr;
  void *handler_arg = nullptr;

  bytes &space(int kind) { return kind == 1 ? attr : common; }
  void write_back(window &w) {
    bytes &card = space(w.kind);
    for (uint32_t i = 0; i < kWindow && w.base + i < card.size(); i++)
      if (w.host[i] != w.seen[i]) card[w.base + i] = w.host[i];
  }
  void load(window &w) {
    bytes &card = space(w.kind);
    w.seen.assign(kWindow, 0xFF);
    for (uint32_t i = 0; i < kWindow && w.base + i < card.size(); i++) w.seen[i] = card[w.base + i];
    memcpy(w.host.get(), w.seen.data(), kWindow);
  }
  // Card memory as the bus left it.
  void sync() {
    for (auto &[r, w] : windows) write_back(w);
    for (auto &[r, w] : windows) load(w);
  }
  rman_resource *newest_mem(int rid) {
    for (auto it = live.rbegin(); it != live.rend(); ++it)
      if (windows.count(*it) && windows[*it].rid == rid) return *it;
    return nullptr;
  }
  // Attribute-memory bytes at even addresses from `at`.
  void put_attr(uint32_t at, const bytes &b) {
    for (size_t i = 0; i < b.size(); i++) attr[at + 2 * i] = b[i];
  }
};
// The controller the socket driver plays; a test points it at its own.
extern controller *ctl;
// The socket driver ("tsock"): its child is the card bus.
extern kobj_class socket_driver;


}  // namespace socket_model
