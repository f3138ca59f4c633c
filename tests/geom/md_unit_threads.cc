// kthread_create for memory-disk unit threads (md_unit_threads.h).

#include "md_unit_threads.h"

#include <cstring>

#include "sys/stdarg.h"
#include "sys/systm.h"

// Formats the thread name first, then starts a thread whose name begins with "md" through the
// spawner if one is set, and passes the others to the real kthread_create.
std::function<kthread *(std::function<void()>)> md_unit_spawner;

extern "C" int __real_kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                                     const char *fmt, ...);
extern "C" int __wrap_kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                                     const char *fmt, ...) {
  char name[32];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  if (strncmp(name, "md", 2) != 0 || !md_unit_spawner)
    return __real_kthread_create(func, arg, newpp, flags, pages, "%s", name);
  // Both values are captured by copy, since the thread may run after this call has returned.
  kthread *k = md_unit_spawner([func, arg] { func(arg); });
  if (newpp != nullptr) *newpp = &k->p;
  return 0;
}
