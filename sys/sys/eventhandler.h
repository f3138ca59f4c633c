#pragma once
// Event handlers: callbacks registered under an event name, called in
// priority order (lower first, equal priorities in registration order) when
// the event is announced. A list is made on the first registration of its
// event; announcing an event nobody registered for does nothing.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/types.h"

struct eventhandler_entry {
  tailq_entry<eventhandler_entry> ee_link;
  int32_t ee_priority;  // EHE_DEAD_PRIORITY once removed during a walk
  void *ee_arg;
  void *ee_func;
};
typedef struct eventhandler_entry *eventhandler_tag;

#define EHE_DEAD_PRIORITY (-1)
#define EHL_INITTED 0x1

struct eventhandler_list {
  char *el_name;  // the name stored behind the record
  int el_flags;
  int32_t el_runcount;  // announcements walking the list now
  struct mtx el_lock;
  tailq_entry<eventhandler_list> el_link;
  tailq<eventhandler_entry, &eventhandler_entry::ee_link> el_entries;
};

#define EVENTHANDLER_PRI_FIRST 0
#define EVENTHANDLER_PRI_ANY 10000
#define EVENTHANDLER_PRI_LAST 20000

MALLOC_DECLARE(M_EVENTHANDLER);

__BEGIN_DECLS
extern int eventhandler_lists_initted;
void eventhandler_init(void *arg);
eventhandler_tag eventhandler_register(struct eventhandler_list *list, const char *name, void *func,
                                       void *arg, int priority);
// The list of that event with its mutex held, or NULL.
struct eventhandler_list *eventhandler_find_list(const char *name);
// Called with the list's mutex held; releases it. A NULL tag removes every
// entry.
void eventhandler_deregister(struct eventhandler_list *list, eventhandler_tag tag);
// Called with the list's mutex held: frees the entries removed during walks.
void eventhandler_prune_list(struct eventhandler_list *list);
__END_DECLS

// Announces an event: calls every live callback with its argument and the
// event's, without the list's mutex held.
template <class... A>
void eventhandler_invoke(const char *name, A... args) {
  struct eventhandler_list *list = eventhandler_find_list(name);
  if (list == nullptr) return;
  list->el_runcount++;
  for (eventhandler_entry *e = list->el_entries.first(); e != nullptr; e = list->el_entries.next(e)) {
    if (e->ee_priority == EHE_DEAD_PRIORITY) continue;
    mtx_unlock(&list->el_lock);
    reinterpret_cast<void (*)(void *, A...)>(e->ee_func)(e->ee_arg, args...);
    mtx_lock(&list->el_lock);
  }
  if (--list->el_runcount == 0) eventhandler_prune_list(list);
  mtx_unlock(&list->el_lock);
}

#define EVENTHANDLER_REGISTER(name, func, arg, priority) \
  eventhandler_register(nullptr, #name, reinterpret_cast<void *>(func), (arg), (priority))
#define EVENTHANDLER_DEREGISTER(name, tag)                              \
  do {                                                                  \
    struct eventhandler_list *el_ = eventhandler_find_list(#name);      \
    if (el_ != nullptr) eventhandler_deregister(el_, (tag));            \
  } while (0)
#define EVENTHANDLER_INVOKE(name, ...) eventhandler_invoke(#name, ##__VA_ARGS__)
