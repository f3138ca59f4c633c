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

// Every event has one callback type, declared once with
// EVENTHANDLER_DECLARE(name, type): a callback is registered only with that
// type and called through it, with the announcement's arguments converted
// to its parameters.
#define EVENTHANDLER_DECLARE(name, type) \
  struct name##_eventhandler {           \
    using fn = type;                     \
  }

// Announces an event: calls every live callback with its argument and the
// event's, without the list's mutex held.
template <class Fn, class... A>
void eventhandler_invoke(const char *name, A... args) {
  struct eventhandler_list *list = eventhandler_find_list(name);
  if (list == nullptr) return;
  list->el_runcount++;
  for (eventhandler_entry *e = list->el_entries.first(); e != nullptr; e = list->el_entries.next(e)) {
    if (e->ee_priority == EHE_DEAD_PRIORITY) continue;
    mtx_unlock(&list->el_lock);
    reinterpret_cast<Fn>(e->ee_func)(e->ee_arg, args...);
    mtx_lock(&list->el_lock);
  }
  if (--list->el_runcount == 0) eventhandler_prune_list(list);
  mtx_unlock(&list->el_lock);
}

#define EVENTHANDLER_REGISTER(name, func, arg, priority)                                                         \
  eventhandler_register(nullptr, #name, reinterpret_cast<void *>(static_cast<name##_eventhandler::fn>(func)), \
                        (arg), (priority))
#define EVENTHANDLER_DEREGISTER(name, tag)                              \
  do {                                                                  \
    struct eventhandler_list *el_ = eventhandler_find_list(#name);      \
    if (el_ != nullptr) eventhandler_deregister(el_, (tag));            \
  } while (0)
#define EVENTHANDLER_INVOKE(name, ...) eventhandler_invoke<name##_eventhandler::fn>(#name, ##__VA_ARGS__)

// The system's events.
struct cdev;
struct proc;
struct ucred;
// Shutdown stages, with the reboot flags.
typedef void (*shutdown_fn)(void *arg, int howto);
EVENTHANDLER_DECLARE(shutdown_pre_sync, shutdown_fn);
EVENTHANDLER_DECLARE(shutdown_post_sync, shutdown_fn);
EVENTHANDLER_DECLARE(shutdown_final, shutdown_fn);
// Process life: exit and exec with the process, fork with parent, child and
// the fork flags.
typedef void (*exitlist_fn)(void *arg, struct proc *p);
typedef void (*execlist_fn)(void *arg, struct proc *p);
typedef void (*forklist_fn)(void *arg, struct proc *parent, struct proc *child, int flags);
EVENTHANDLER_DECLARE(process_exit, exitlist_fn);
EVENTHANDLER_DECLARE(process_exec, execlist_fn);
EVENTHANDLER_DECLARE(process_fork, forklist_fn);
// Low memory, with flags (none defined yet).
typedef void (*vm_lowmem_handler_t)(void *arg, int flags);
EVENTHANDLER_DECLARE(vm_lowmem, vm_lowmem_handler_t);
// The power profile has changed.
typedef void (*power_profile_change_hook)(void *arg, int profile);
EVENTHANDLER_DECLARE(power_profile_change, power_profile_change_hook);
// A device name looked up in devfs that nothing has made yet: a driver may
// make it and return it in *dev.
typedef void (*dev_clone_fn)(void *arg, struct ucred *cred, char *name, int namelen, struct cdev **dev);
EVENTHANDLER_DECLARE(dev_clone, dev_clone_fn);
// The watchdog: a command, and the error a handler clears once armed.
typedef void (*watchdog_fn)(void *arg, unsigned int cmd, int *error);
EVENTHANDLER_DECLARE(watchdog_list, watchdog_fn);
// The processors' frequency has changed.
typedef void (*cpufreq_changed_fn)(void *arg);
EVENTHANDLER_DECLARE(cpufreq_changed, cpufreq_changed_fn);
