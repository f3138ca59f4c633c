// The start-up driver: sorts the start-up records of the kernel by
// (subsystem, order) and runs each once, re-sorting whenever a record adds
// records (a preloaded module brings its own).

#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"

struct sysinit **sysinit, **sysinit_end;
struct sysinit **newsysinit, **newsysinit_end;

uint32_t boothowto;
uint32_t bootdev;
int bootverbose;
int cold = 1;
char init_path[1024] = "/sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:/sbin/init.bak:/stand/sysinstall";

// A record that sorts first and never runs, so the set is never empty.
static struct sysinit placeholder_sys_init = {SI_SUB_DUMMY, SI_ORDER_ANY, nullptr, nullptr};
DATA_SET(sysinit_set, placeholder_sys_init);

// Exchange sort, exactly as the start-up order was derived: equal keys are
// never swapped with each other directly, but the result is not the stable
// order of the input.
static void sysinit_sort(struct sysinit **first, struct sysinit **last) {
  for (struct sysinit **i = first; i < last; i++) {
    for (struct sysinit **j = i + 1; j < last; j++) {
      if ((*i)->subsystem < (*j)->subsystem) continue;
      if ((*i)->subsystem == (*j)->subsystem && (*i)->order <= (*j)->order) continue;
      struct sysinit *t = *i;
      *i = *j;
      *j = t;
    }
  }
}

static bool sysinit_is_static(struct sysinit **list) { return list == SET_BEGIN(sysinit_set); }

extern "C" void mi_startup(void) {
  if (sysinit == nullptr) {
    sysinit = SET_BEGIN(sysinit_set);
    sysinit_end = SET_LIMIT(sysinit_set);
  }
restart:
  sysinit_sort(sysinit, sysinit_end);
  for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++) {
    struct sysinit *sip = *sipp;
    if (sip->subsystem == SI_SUB_DUMMY || sip->subsystem == SI_SUB_DONE) continue;
    (*sip->func)(const_cast<void *>(sip->udata));
    sip->subsystem = SI_SUB_DONE;
    if (newsysinit != nullptr) {
      if (!sysinit_is_static(sysinit)) free(sysinit, M_TEMP);
      sysinit = newsysinit;
      sysinit_end = newsysinit_end;
      newsysinit = nullptr;
      newsysinit_end = nullptr;
      goto restart;
    }
  }
  panic("Shouldn't get here!");
}

extern "C" void sysinit_add(struct sysinit **set, struct sysinit **set_end) {
  struct sysinit **from = newsysinit != nullptr ? newsysinit : sysinit;
  struct sysinit **from_end = newsysinit != nullptr ? newsysinit_end : sysinit_end;
  size_t have = static_cast<size_t>(from_end - from);
  size_t count = static_cast<size_t>(set_end - set) + have;
  auto **list = static_cast<struct sysinit **>(malloc(count * sizeof(struct sysinit *), M_TEMP, M_NOWAIT));
  if (list == nullptr) panic("cannot malloc for sysinit");
  for (size_t i = 0; i < have; i++) list[i] = from[i];
  for (size_t i = 0; set + i < set_end; i++) list[have + i] = set[i];
  if (newsysinit != nullptr) free(newsysinit, M_TEMP);
  newsysinit = list;
  newsysinit_end = list + count;
}
