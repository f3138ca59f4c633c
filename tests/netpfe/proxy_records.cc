// Peer proxies get a thread record of their own that never runs: the
// tests drive a proxy's passes themselves. Other kernel threads are made
// as the kernel makes them.

#include <cstring>
#include <memory>
#include <vector>

#include "sys/mutex.h"
#include "sys/proc.h"

extern "C" int __real_kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                                     const char *fmt, ...);
extern "C" int __wrap_kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                                     const char *fmt, ...) {
  if (strcmp(fmt, "peer proxy") != 0) return __real_kthread_create(func, arg, newpp, flags, pages, "%s", fmt);
  static std::vector<std::unique_ptr<struct proc>> procs;
  static std::vector<std::unique_ptr<struct thread>> threads;
  auto *p = procs.emplace_back(new struct proc()).get();
  auto *td = threads.emplace_back(new struct thread()).get();
  mtx_init(&p->p_mtx, "proxy", nullptr, MTX_DEF);
  p->p_threads = td;
  td->td_proc = p;
  if (newpp != nullptr) *newpp = p;
  return 0;
}
