// Event handlers.
// interim: one fixed table of entries, no locks and no start-up record; a
// walk visits an event's entries by priority, then registration order. The
// event-handler lists replace it.

#include "sys/eventhandler.h"

#include "sys/systm.h"

namespace {
constexpr int kEntries = 32;
struct eventhandler_entry entries[kEntries];
uint32_t registrations;

bool before(const eventhandler_entry &a, const eventhandler_entry &b) {
  return a.ee_priority != b.ee_priority ? a.ee_priority < b.ee_priority : a.ee_seq < b.ee_seq;
}
}  // namespace

extern "C" eventhandler_tag eventhandler_register(struct eventhandler_list *, const char *name, void *func,
                                                  void *arg, int priority) {
  for (auto &e : entries) {
    if (e.ee_name != nullptr) continue;
    e = {name, priority, arg, func, registrations++};
    return &e;
  }
  panic("eventhandler_register: no room for %s", name);
}

extern "C" void eventhandler_deregister(struct eventhandler_list *, eventhandler_tag tag) {
  if (tag != nullptr) *tag = {};
}

extern "C" eventhandler_tag eventhandler_next(const char *name, eventhandler_tag prev) {
  eventhandler_tag best = nullptr;
  for (auto &e : entries) {
    if (e.ee_name == nullptr || strcmp(e.ee_name, name) != 0) continue;
    if (prev != nullptr && !before(*prev, e)) continue;
    if (best == nullptr || before(e, *best)) best = &e;
  }
  return best;
}
