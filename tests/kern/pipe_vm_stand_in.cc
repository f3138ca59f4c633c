// The pipe map and the writer's page holds, stood in for on the host: the
// map hands out host memory up to its size (maxpipekva), a held page is a
// page record that remembers the host address of the user page behind it,
// and copies from held pages go straight to and from those addresses.
// Link with --wrap=vm_map_find,vm_map_remove,pmap_extract_and_hold,
// vm_page_unhold,uiomove_fromphys.

#include "pipe_vm_stand_in.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "sys/param.h"
#include "sys/priority.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

// Five kernel VM calls are replaced through linker wrapping. Four take over only for the fake map
// or for page records made here and pass anything else to the __real_ function, while the hold
// answers each address from the test's user memory alone. pipe_vm_reset has to run first, since it
// installs the map and names that memory. After it, mappings live in `ranges` by start address and
// holds in `pages` by record, and pipe_vm carries the counts and the stall switch between test and
// copy.
extern "C" int maxpipekva;
extern "C" int copyout(const void *, void *, size_t);
extern "C" int copyin(const void *, void *, size_t);

namespace {
struct vm_map fake_pipe_map;
std::map<vm_offset_t, vm_size_t> ranges;
// Sum of the lengths in `ranges`, kept in step by find and remove so that the limit check needs no
// walk.
vm_size_t in_use;
std::map<vm_page_t, unsigned char *> pages;
}  // namespace

pipe_vm_stats pipe_vm;

void pipe_vm_reset(const user_memory *um) {
  pipe_map = &fake_pipe_map;
  for (auto &[va, len] : ranges) free(reinterpret_cast<void *>(va));
  ranges.clear();
  in_use = 0;
  for (auto &[m, p] : pages) delete m;
  pages.clear();
  pipe_vm = {};
  pipe_vm.um = um;
  // The mutex outlives a reset, so only the first one initialises it.
  if (!mtx_initialized(&vm_page_queue_mtx)) mtx_init(&vm_page_queue_mtx, "vm page queue mutex", nullptr, MTX_DEF);
}

extern "C" {
int __real_vm_map_find(vm_map_t, vm_object_t, uint64_t, vm_offset_t *, vm_size_t, int, vm_prot_t, vm_prot_t, int);
int __real_vm_map_remove(vm_map_t, vm_offset_t, vm_offset_t);
vm_page_t __real_pmap_extract_and_hold(pmap_t, vm_offset_t, vm_prot_t);
void __real_vm_page_unhold(vm_page_t);
int __real_uiomove_fromphys(vm_page_t *, vm_offset_t, int, struct uio *);

int __wrap_vm_map_find(vm_map_t map, vm_object_t object, uint64_t offset, vm_offset_t *addr, vm_size_t length,
                       int find_space, vm_prot_t prot, vm_prot_t max, int cow) {
  if (map != &fake_pipe_map) return __real_vm_map_find(map, object, offset, addr, length, find_space, prot, max, cow);
  // A request may fill the map exactly: with a limit of 65536 and 49152 in use, 16384 fits and
  // 20480 gets KR_NO_SPACE.
  if (in_use + length > static_cast<vm_size_t>(maxpipekva)) return KR_NO_SPACE;
  void *p = aligned_alloc(PAGE_SIZE, length);
  *addr = reinterpret_cast<vm_offset_t>(p);
  ranges[*addr] = length;
  in_use += length;
  return KR_SUCCESS;
}

int __wrap_vm_map_remove(vm_map_t map, vm_offset_t start, vm_offset_t end) {
  if (map != &fake_pipe_map) return __real_vm_map_remove(map, start, end);
  auto it = ranges.find(start);
  // Only a whole range can be removed, by its exact start and end; a partial, repeated or unknown
  // removal aborts the test program.
  if (it == ranges.end() || it->second != end - start) abort();
  in_use -= it->second;
  free(reinterpret_cast<void *>(start));
  ranges.erase(it);
  return KR_SUCCESS;
}

vm_page_t __wrap_pmap_extract_and_hold(pmap_t, vm_offset_t va, vm_prot_t) {
  const user_memory *um = pipe_vm.um;
  if (va < um->base() || va >= um->end()) return nullptr;
  // Each hold makes a record of its own, so a page held twice counts twice and needs two unholds.
  auto *m = new vm_page{};
  m->hold = 1;
  pages[m] = um->bytes() + (va - um->base());
  pipe_vm.holds++;
  pipe_vm.held++;
  if (pipe_vm.held > pipe_vm.max_held) pipe_vm.max_held = pipe_vm.held;
  return m;
}

void __wrap_vm_page_unhold(vm_page_t m) {
  auto it = pages.find(m);
  if (it == pages.end()) return __real_vm_page_unhold(m);
  pipe_vm.held--;
  delete m;
  pages.erase(it);
}

int __wrap_uiomove_fromphys(vm_page_t ma[], vm_offset_t offset, int n, struct uio *uio) {
  if (pages.find(ma[0]) == pages.end()) return __real_uiomove_fromphys(ma, offset, n, uio);
  if (pipe_vm.stall_next_copy) {
    // Cleared before the sleep, so one request stalls one copy and a copy made meanwhile goes
    // through.
    pipe_vm.stall_next_copy = false;
    pipe_vm.stalled = true;
    (void)tsleep(&pipe_vm, PVM, "pgin", 0);
    pipe_vm.stalled = false;
  }
  while (n > 0 && uio->remaining > 0) {
    struct iovec *iov = uio->vectors;
    if (iov->len == 0) {
      uio->vectors++;
      uio->vector_count--;
      continue;
    }
    size_t cnt = MIN(static_cast<size_t>(iov->len), static_cast<size_t>(n));
    // A chunk ends at the page edge. With 4096-byte pages, offset 4000 and n 200 copy 96 bytes
    // from ma[0], then 104 from the start of ma[1].
    cnt = MIN(cnt, static_cast<size_t>(PAGE_SIZE - (offset & PAGE_MASK)));
    unsigned char *cp = pages[ma[offset >> PAGE_SHIFT]] + (offset & PAGE_MASK);
    int error = 0;
    if (uio->space == SEG_USER)
      error = uio->rw == DIR_READ ? copyout(cp, iov->base, cnt) : copyin(iov->base, cp, cnt);
    else if (uio->rw == DIR_READ)
      memcpy(iov->base, cp, cnt);
    else
      memcpy(cp, iov->base, cnt);
    // Returning before the updates below leaves the uio counting only chunks that were copied in
    // full.
    if (error != 0) return error;
    iov->base = static_cast<char *>(iov->base) + cnt;
    iov->len -= static_cast<uint32_t>(cnt);
    uio->remaining -= static_cast<int32_t>(cnt);
    uio->offset += static_cast<int64_t>(cnt);
    offset += cnt;
    n -= static_cast<int>(cnt);
  }
  return 0;
}
}
