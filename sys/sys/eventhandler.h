#pragma once
// Event handlers: callbacks registered under an event name, called in
// priority order (lower first) when the event is announced.
// interim: the event-handler lists with their locks and start-up record do
// not exist yet; a small fixed registry keeps the same interface.

#include "sys/cdefs.h"
#include "sys/types.h"

struct eventhandler_list;

struct eventhandler_entry {
  const char *ee_name;  // the event, NULL for a free slot
  int ee_priority;
  void *ee_arg;
  void *ee_func;
  uint32_t ee_seq;      // registration order
};
typedef struct eventhandler_entry *eventhandler_tag;

#define EVENTHANDLER_PRI_FIRST 0
#define EVENTHANDLER_PRI_ANY 10000
#define EVENTHANDLER_PRI_LAST 20000

__BEGIN_DECLS
eventhandler_tag eventhandler_register(struct eventhandler_list *list, const char *name, void *func,
                                       void *arg, int priority);
void eventhandler_deregister(struct eventhandler_list *list, eventhandler_tag tag);
// The registered entry of that event after `prev` (the first for NULL).
eventhandler_tag eventhandler_next(const char *name, eventhandler_tag prev);
__END_DECLS

// Calls every callback of the event with its argument and the event's.
template <class... A>
void eventhandler_invoke(const char *name, A... args) {
  for (eventhandler_tag e = eventhandler_next(name, nullptr); e != nullptr; e = eventhandler_next(name, e))
    reinterpret_cast<void (*)(void *, A...)>(e->ee_func)(e->ee_arg, args...);
}

#define EVENTHANDLER_REGISTER(name, func, arg, priority) \
  eventhandler_register(nullptr, #name, reinterpret_cast<void *>(func), (arg), (priority))
#define EVENTHANDLER_DEREGISTER(name, tag) eventhandler_deregister(nullptr, (tag))
#define EVENTHANDLER_INVOKE(name, ...) eventhandler_invoke(#name, ##__VA_ARGS__)
