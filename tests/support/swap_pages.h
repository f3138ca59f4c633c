#pragma once
// Anonymous pages sent to swap and read back through the pager, without
// memory pressure: an object's pages filled with a pattern of their number
// and a seed, written out as the page-out daemon's flush writes them, and
// each freed and paged in again. For booted kernels whose swap is a disk
// or a file of a network file system.

#include <cstdint>
#include <vector>

#include "sys/mutex.h"
#include "sys/param.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"

extern "C" void *board_phys(uint64_t pa, size_t len);

namespace swappages {

// What a page holds: its number and a seed, throughout.
inline void fill(uint32_t *w, uint32_t page, uint32_t seed) {
  for (size_t i = 0; i < PAGE_SIZE / 4; i++) w[i] = page * 2654435761u ^ seed ^ static_cast<uint32_t>(i * 40503u);
}

// An anonymous object of n pages, each valid, dirty and filled.
inline vm_object_t filled_object(int n, uint32_t seed) {
  vm_object_t o = vm_pager_allocate(OBJT_DEFAULT, nullptr, static_cast<uint64_t>(n) * PAGE_SIZE, VM_PROT_ALL, 0);
  VM_OBJECT_LOCK(o);
  for (int i = 0; i < n; i++) {
    vm_page_t m = vm_page_alloc(o, static_cast<vm_pindex_t>(i), ALLOC_CLASS_NORMAL);
    fill(static_cast<uint32_t *>(board_phys(VM_PAGE_TO_PHYS(m), PAGE_SIZE)), static_cast<uint32_t>(i), seed);
    m->valid = VM_PAGE_BITS_ALL;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_dirty(m);
    vm_page_wakeup(m);
    vm_page_deactivate(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(o);
  return o;
}

// Writes the object's pages [0, n) out as the page-out flush does, in runs
// of at most the 16 pages it takes at a time; the pages written.
inline int flush(vm_object_t o, int n) {
  constexpr int kRun = 16;
  int out = 0;
  for (int first = 0; first < n; first += kRun) {
    std::vector<vm_page_t> m;
    VM_OBJECT_LOCK(o);
    for (int i = first; i < n && i < first + kRun; i++) m.push_back(vm_page_lookup(o, static_cast<vm_pindex_t>(i)));
    mtx_lock(&vm_page_queue_mtx);
    out += vm_pageout_flush(m.data(), static_cast<int>(m.size()), PAGER_PUT_SYNC);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(o);
  }
  return out;
}

// Frees resident page i and reads it back through the pager; with `seed`,
// whether it came back as filled (else the pager's answer is all).
inline int reread(vm_object_t o, vm_pindex_t i, const uint32_t *seed = nullptr, bool *same = nullptr) {
  VM_OBJECT_LOCK(o);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_free(vm_page_lookup(o, i));
  mtx_unlock(&vm_page_queue_mtx);
  vm_page_t m = vm_page_alloc(o, i, ALLOC_CLASS_NORMAL);
  int rv = vm_pager_get_pages(o, &m, 1, 0);
  vm_page_t back = vm_page_lookup(o, i);
  if (back != nullptr) {
    if (seed != nullptr && same != nullptr) {
      std::vector<uint32_t> want(PAGE_SIZE / 4);
      fill(want.data(), static_cast<uint32_t>(i), *seed);
      *same = rv == PAGER_OK &&
              memcmp(board_phys(VM_PAGE_TO_PHYS(back), PAGE_SIZE), want.data(), PAGE_SIZE) == 0;
    }
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(back);
    mtx_unlock(&vm_page_queue_mtx);
  } else if (same != nullptr) {
    *same = false;
  }
  VM_OBJECT_UNLOCK(o);
  return rv;
}

}  // namespace swappages
