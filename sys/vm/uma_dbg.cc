// Debugging aids of the zone allocator: hooks that fill freed items with a
// pattern and check it when the item is reused, and checks of a slab's free
// list. No zone of the kernel installs them; zone owners and modules may.

#include "sys/malloc.h"
#include "sys/systm.h"
#include "vm/uma_int.h"

namespace {

// Two sets of hooks overwrite an item with a pattern when it is initialised or destroyed, and look
// for changed words when it is constructed or finalised. The mtrash set leaves the last
// pointer-sized slot out of the pattern, so it can name the malloc type stored there. Separately,
// uma_dbg_alloc and uma_dbg_free use an item's free-list entry as an in-use mark. They work as a
// pair: an item that uma_dbg_alloc never marked normally looks like a duplicate free.
constexpr uint32_t kTrashPattern = 0xdeadc0de;

void fill(void *mem, int words) {
  auto *p = static_cast<uint32_t *>(mem);
  for (int i = 0; i < words; i++) p[i] = kTrashPattern;
}

// The first word that lost the pattern, or none.
uint32_t *first_changed(void *mem, int words) {
  auto *p = static_cast<uint32_t *>(mem);
  for (int i = 0; i < words; i++)
    if (p[i] != kTrashPattern) return &p[i];
  return nullptr;
}

// Damage is only printed here, so trash_ctor still returns 0 and the allocation goes ahead;
// check_mtrash panics instead.
void check_trash(void *mem, int size) {
  if (uint32_t *p = first_changed(mem, size / 4))
    printf("Memory modified after free %p(%d) val=%x @ %p\n", mem, size, *p, p);
}

// malloc items keep the type that last used them in their last word.
void check_mtrash(void *mem, int size) {
  // From here size is also the offset of the type slot: with 8-byte pointers, a 64-byte item has
  // 14 words checked and its type read at byte 56.
  size -= sizeof(struct malloc_type *);
  if (uint32_t *p = first_changed(mem, size / 4)) {
    printf("Memory modified after free %p(%d) val=%x @ %p\n", mem, size, *p, p);
    struct malloc_type *ksp;
    bcopy(static_cast<char *>(mem) + size, &ksp, sizeof(ksp));
    panic("Most recently used by %s\n", ksp != nullptr ? ksp->short_name : "none");
  }
}

}  // namespace

extern "C" int trash_ctor(void *mem, int size, void *arg, int flags) {
  check_trash(mem, size);
  return 0;
}
extern "C" void trash_dtor(void *mem, int size, void *arg) { fill(mem, size / 4); }
extern "C" int trash_init(void *mem, int size, int flags) {
  fill(mem, size / 4);
  return 0;
}
extern "C" void trash_fini(void *mem, int size) { check_trash(mem, size); }

extern "C" int mtrash_ctor(void *mem, int size, void *arg, int flags) {
  check_mtrash(mem, size);
  return 0;
}
// The slot is left untouched, so the type stored there survives the free for check_mtrash to
// report.
extern "C" void mtrash_dtor(void *mem, int size, void *arg) {
  fill(mem, (size - static_cast<int>(sizeof(struct malloc_type *))) / 4);
}
extern "C" int mtrash_init(void *mem, int size, int flags) {
  int rest = size - static_cast<int>(sizeof(struct malloc_type *));
  fill(mem, rest / 4);
  // A null slot makes check_mtrash print "none" for an item no type has used yet, instead of
  // following a stray pointer.
  bzero(static_cast<char *>(mem) + rest, sizeof(struct malloc_type *));
  return 0;
}
extern "C" void mtrash_fini(void *mem, int size) { check_mtrash(mem, size); }

extern "C" uma_slab_t uma_dbg_getslab(uma_zone_t zone, void *item) {
  uma_keg_t keg = zone->keg;
  auto *mem = reinterpret_cast<uint8_t *>(trunc_page(reinterpret_cast<uintptr_t>(item)));
  // This test comes first because uma_keg_geometry gives off-page malloc kegs no ZONE_HASH.
  if (keg->flags & ZONE_MALLOC) return vtoslab(reinterpret_cast<vm_offset_t>(item));
  if (keg->flags & ZONE_HASH) {
    for (uma_slab_t slab = keg->hash.table[(reinterpret_cast<uintptr_t>(mem) >> PAGE_SHIFT) & keg->hash.mask]
                               .slh_first;
         slab != nullptr; slab = slab->hlink.sle_next)
      if (slab->data == mem) return slab;
    return nullptr;
  }
  // Without a hash the header sits in the item's own page, pgoff bytes from its start.
  return reinterpret_cast<uma_slab_t>(mem + keg->pgoff);
}

extern "C" void uma_dbg_alloc(uma_zone_t zone, uma_slab_t slab, void *item) {
  if (slab == nullptr) {
    slab = uma_dbg_getslab(zone, item);
    if (slab == nullptr) panic("uma: item %p did not belong to zone %s\n", item, zone->name);
  }
  uma_keg_t keg = zone->keg;
  int freei = static_cast<int>((static_cast<uint8_t *>(item) - slab->data) / keg->rsize);
  // This overwrites the entry's free-list link, so the allocator must have read the link already.
  slab_next(keg, slab, freei) = 255;
}

extern "C" void uma_dbg_free(uma_zone_t zone, uma_slab_t slab, void *item) {
  if (slab == nullptr) {
    slab = uma_dbg_getslab(zone, item);
    if (slab == nullptr) panic("uma: Freed item %p did not belong to zone %s\n", item, zone->name);
  }
  uma_keg_t keg = zone->keg;
  int freei = static_cast<int>((static_cast<uint8_t *>(item) - slab->data) / keg->rsize);
  // The range check must precede slab_next, which would otherwise index past the slab's entries.
  if (freei >= keg->ipers)
    panic("zone: %s(%p) slab %p freelist %d out of range 0-%d\n", zone->name, zone, slab, freei, keg->ipers - 1);
  // The division rounded down, so multiplying back exposes interior pointers: with rsize 256,
  // offset 600 gives freei 2 and expected offset 512.
  uint8_t *expected = slab->data + freei * keg->rsize;
  if (expected != item) {
    printf("zone: %s(%p) slab %p freed address %p unaligned.\n", zone->name, zone, slab, item);
    panic("should be %p\n", expected);
  }
  if (slab_next(keg, slab, freei) != 255) {
    printf("Slab at %p, freei %d = %d.\n", slab, freei, slab_next(keg, slab, freei));
    panic("Duplicate free of item %p from zone %p(%s)\n", item, zone, zone->name);
  }
  // Clearing the mark makes a second free fail the 255 test until uma_dbg_alloc sets it again.
  slab_next(keg, slab, freei) = 0;
}
