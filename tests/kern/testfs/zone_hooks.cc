// Zones over the host heap for tests that run without the VM system
// (ld --wrap of uma_zcreate, uma_zalloc_arg and uma_zfree_arg). The zones
// the kernel-thread start-up makes (processes, threads, map entries) are
// the kernel's own: their items keep state across reuse.

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "sys/malloc.h"
#include "testfs.h"
#include "vm/uma.h"

namespace {

struct fake_zone {
  std::string name;
  size_t size;
  uma_ctor ctor;
  uma_dtor dtor;
  uma_init init;
  uma_fini fini;
  long live = 0;
};

std::map<std::string, fake_zone *> &by_name() {
  static std::map<std::string, fake_zone *> m;
  return m;
}

// A secondary zone over a real zone's keg (the packet zone over the mbuf
// zone) is made without uma_zcreate: every zone that is not one of ours is
// the kernel's.
std::set<uma_zone_t> &fake_zones() {
  static std::set<uma_zone_t> s;
  return s;
}

}  // namespace

// Defined by the kernel-thread fixture (tests/support/kernel_threads.h)
// when the program links it.
bool kernel_threads_starting() __attribute__((weak));

extern "C" uma_zone_t __real_uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor,
                                         uma_init uminit, uma_fini fini, int align, uint32_t flags);
extern "C" void *__real_uma_zalloc_arg(uma_zone_t zone, void *arg, int flags);
extern "C" void __real_uma_zfree_arg(uma_zone_t zone, void *item, void *arg);

namespace {
bool real_wanted;
}  // namespace

void zones::make_real(bool on) { real_wanted = on; }

long zones::live(const char *name) {
  auto it = by_name().find(name);
  return it == by_name().end() ? 0 : it->second->live;
}

extern "C" uma_zone_t __wrap_uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor,
                                         uma_init uminit, uma_fini fini, int align, uint32_t flags) {
  if (real_wanted || (kernel_threads_starting != nullptr && kernel_threads_starting())) {
    return __real_uma_zcreate(name, size, ctor, dtor, uminit, fini, align, flags);
  }
  auto *z = new fake_zone{name, size, ctor, dtor, uminit, fini};
  by_name()[name] = z;
  fake_zones().insert(reinterpret_cast<uma_zone_t>(z));
  return reinterpret_cast<uma_zone_t>(z);
}

extern "C" void *__wrap_uma_zalloc_arg(uma_zone_t zone, void *arg, int flags) {
  if (fake_zones().count(zone) == 0) return __real_uma_zalloc_arg(zone, arg, flags);
  auto *z = reinterpret_cast<fake_zone *>(zone);
  void *p = malloc(z->size);
  memset(p, 0xa5, z->size);
  if (z->init != nullptr) z->init(p, static_cast<int>(z->size), flags);
  if (z->ctor != nullptr) z->ctor(p, static_cast<int>(z->size), arg, flags);
  if (flags & M_ZERO) memset(p, 0, z->size);
  z->live++;
  return p;
}

extern "C" void __wrap_uma_zfree_arg(uma_zone_t zone, void *item, void *arg) {
  if (fake_zones().count(zone) == 0) return __real_uma_zfree_arg(zone, item, arg);
  auto *z = reinterpret_cast<fake_zone *>(zone);
  if (z->dtor != nullptr) z->dtor(item, static_cast<int>(z->size), arg);
  if (z->fini != nullptr) z->fini(item, static_cast<int>(z->size));
  memset(item, 0x5a, z->size);  // a use after free shows
  free(item);
  z->live--;
}
