// The host side of the USB tests: sleeps go to the test's capture (which
// lets held transfers finish unless a test says otherwise), delays only
// add up, and DMA memory lies where its host address says.
#include <cstdlib>
#include <cstring>

#include "../devfw/capture.h"
#include "sys/malloc.h"
#include "vm/pmap.h"

namespace capture {
int run_sleep(void *chan, const char *wmesg);
}

int64_t usb_delayed_us;

extern "C" int __wrap_tsleep(void *chan, int, const char *wmesg, int) { return capture::run_sleep(chan, wmesg); }
extern "C" void __wrap_DELAY(int usec) { usb_delayed_us += usec; }
extern "C" vm_paddr_t __wrap_pmap_kextract(vm_offset_t va) { return static_cast<vm_paddr_t>(va); }
extern "C" void *__wrap_contigmalloc(unsigned long size, struct malloc_type *, int flags, vm_paddr_t,
                                     vm_paddr_t, unsigned long alignment, unsigned long) {
  void *p = std::aligned_alloc(alignment < 4096 ? 4096 : alignment, (size + 4095) & ~4095ul);
  if (p != nullptr && (flags & M_ZERO)) memset(p, 0, size);
  return p;
}
extern "C" void __wrap_contigfree(void *addr, unsigned long, struct malloc_type *) { std::free(addr); }
