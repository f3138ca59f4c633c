// Event-handler lists: one per event name, made on first registration and
// never freed; entries removed while a walk is under way are only marked
// dead and are freed when the last walk ends.

#include "sys/eventhandler.h"

#include "sys/kernel.h"
#include "sys/systm.h"

// Keeps named lists of callbacks sorted by priority. eventhandler_register finds or makes the list
// and returns the new entry as the tag that eventhandler_deregister takes later.
// eventhandler_mutex guards the set of lists and their first initialisation, el_lock the entries
// of one list; where both are held, the mutex is taken first. el_runcount decides whether an entry
// is freed at once or left marked for eventhandler_prune_list.
MALLOC_DEFINE(M_EVENTHANDLER, "eventhandler", "Event handler records");

int eventhandler_lists_initted;

namespace {
tailq<eventhandler_list, &eventhandler_list::el_link> eventhandler_lists;
struct mtx eventhandler_mutex;

// The caller holds eventhandler_mutex, since the walk follows links that a registration may
// change.
struct eventhandler_list *_eventhandler_find_list(const char *name) {
  for (eventhandler_list *l = eventhandler_lists.first(); l != nullptr; l = eventhandler_lists.next(l))
    if (strcmp(name, l->el_name) == 0) return l;
  return nullptr;
}
}  // namespace

extern "C" void eventhandler_init(void *) {
  eventhandler_lists.init();
  mtx_init(&eventhandler_mutex, "eventhandler", nullptr, MTX_DEF);
  eventhandler_lists_initted = 1;
}
SYSINIT(eventhandlers, SI_SUB_EVENTHANDLER, SI_ORDER_FIRST, eventhandler_init, nullptr);

extern "C" eventhandler_tag eventhandler_register(struct eventhandler_list *list, const char *name, void *func,
                                                  void *arg, int priority) {
  KASSERT(eventhandler_lists_initted, ("eventhandler registered too early"));
  mtx_lock(&eventhandler_mutex);
  if (list == nullptr) {
    list = _eventhandler_find_list(name);
    if (list == nullptr) {
      // An M_WAITOK allocation may sleep, which is not allowed with the mutex held. Another thread
      // can add the same name meanwhile, so the lookup is repeated and the spare record freed if
      // it lost the race.
      mtx_unlock(&eventhandler_mutex);
      size_t n = strlen(name) + 1;
      auto *fresh = static_cast<struct eventhandler_list *>(
          malloc(sizeof(struct eventhandler_list) + n, M_EVENTHANDLER, M_WAITOK | M_ZERO));
      mtx_lock(&eventhandler_mutex);
      list = _eventhandler_find_list(name);
      if (list != nullptr) {
        free(fresh, M_EVENTHANDLER);
      } else {
        list = fresh;
        list->el_flags = 0;
        list->el_runcount = 0;
        // The name lives right behind the record in the same allocation, which is why n counts the
        // terminating NUL.
        list->el_name = reinterpret_cast<char *>(list + 1);
        bcopy(name, list->el_name, n);
        eventhandler_lists.insert_head(list);
      }
    }
  }
  // Serves both a list just made and one passed in by the caller; the latter is initialised but
  // not linked into the global set.
  if ((list->el_flags & EHL_INITTED) == 0) {
    list->el_entries.init();
    mtx_init(&list->el_lock, list->el_name, "eventhandler list", MTX_DEF);
    list->el_flags |= EHL_INITTED;
  }
  mtx_unlock(&eventhandler_mutex);

  auto *eg = static_cast<struct eventhandler_entry *>(
      malloc(sizeof(struct eventhandler_entry), M_EVENTHANDLER, M_WAITOK | M_ZERO));
  eg->ee_func = func;
  eg->ee_arg = arg;
  eg->ee_priority = priority;

  mtx_lock(&list->el_lock);
  eventhandler_entry *ep;
  for (ep = list->el_entries.first(); ep != nullptr; ep = list->el_entries.next(ep)) {
    // Lower priorities come first and equal ones keep registration order: with 10, 20 queued, a
    // new 20 goes last and a 15 between them. Dead entries are skipped because their priority no
    // longer tells their place.
    if (ep->ee_priority != EHE_DEAD_PRIORITY && eg->ee_priority < ep->ee_priority) {
      list->el_entries.insert_before(ep, eg);
      break;
    }
  }
  if (ep == nullptr) list->el_entries.insert_tail(eg);
  mtx_unlock(&list->el_lock);
  return eg;
}

// Entered with el_lock held, as eventhandler_find_list returns it, and releases it on every path.
// A null tag removes all entries of the list.
extern "C" void eventhandler_deregister(struct eventhandler_list *list, eventhandler_tag tag) {
  if (tag != nullptr) {
    if (list->el_runcount == 0) {
      list->el_entries.remove(tag);
      free(tag, M_EVENTHANDLER);
    } else {
      tag->ee_priority = EHE_DEAD_PRIORITY;
    }
  } else {
    if (list->el_runcount == 0) {
      while (eventhandler_entry *ep = list->el_entries.first()) {
        list->el_entries.remove(ep);
        free(ep, M_EVENTHANDLER);
      }
    } else {
      for (eventhandler_entry *ep = list->el_entries.first(); ep != nullptr; ep = list->el_entries.next(ep))
        ep->ee_priority = EHE_DEAD_PRIORITY;
    }
  }
  mtx_unlock(&list->el_lock);
}

// Returns the list locked, or null with no lock held when the name is unknown or eventhandler_init
// has not run.
extern "C" struct eventhandler_list *eventhandler_find_list(const char *name) {
  if (!eventhandler_lists_initted) return nullptr;
  mtx_lock(&eventhandler_mutex);
  struct eventhandler_list *list = _eventhandler_find_list(name);
  if (list != nullptr) mtx_lock(&list->el_lock);
  mtx_unlock(&eventhandler_mutex);
  return list;
}

// Needs el_lock held and no walk under way, since a walker could still be standing on an entry
// freed here.
extern "C" void eventhandler_prune_list(struct eventhandler_list *list) {
  list->el_entries.foreach_safe([list](eventhandler_entry *ep) {
    if (ep->ee_priority == EHE_DEAD_PRIORITY) {
      list->el_entries.remove(ep);
      free(ep, M_EVENTHANDLER);
    }
  });
}
