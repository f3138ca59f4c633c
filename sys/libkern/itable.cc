// Index tables: the lookup structure behind every number the kernel hands
// out to name an object (unit, next-hop, filter and session indexes).
//
// An itable16 is a three-level page table of 65536 slots. An itable32 is an
// itable16 of lower itable16s, one per block of 65536 indexes, and an
// itable64 is an itable32 of lower itable32s; both share the two-level code
// below. Pages and lower tables are allocated on first need and never
// sleeping.

#include "libkern/itable.h"

#include "sys/errno.h"
#include "sys/systm.h"

// Stores pointers under 16-, 32- and 64-bit indexes, picks free indexes and walks those in use.
// The extern "C" functions convert index types; two_level splits an index into a block and a low
// part and forwards to the lower table, until an it16_ function reaches the slot. A slot holds 0
// when free, ITABLE_INVALID when held without an element, or else the element. Searches rely on
// high marks and free hints, which must change along with the slots. Dependent tables keep
// reference counts in their slots. Nothing here takes a lock, so callers must serialise changes.
MALLOC_DEFINE(M_ITABLE16, "itable16", "index table pages");
MALLOC_DEFINE(M_ITABLE32, "itable32", "32-bit index tables");

namespace {

// An index splits into directory, page and slot parts. Index 4660, for example, is directory entry
// 4660 >> 12 = 1, page (4660 >> 6) & 63 = 8 and slot 4660 & 63 = 52.
constexpr uint32_t kDirShift = 12;
constexpr uint32_t kPageShift = 6;
constexpr uint32_t kPageMask = ITABLE16_PAGESIZE - 1;
constexpr uint32_t kDirSpan = 1u << kDirShift;  // indexes under one directory entry

// These numbers index it_free_hint and it_range_hwm; the ranges lie in this order from index 0
// upwards.
constexpr int kRangeReserved = 0;
constexpr int kRangePrivate = 1;
constexpr int kRangePublic = 2;

// ---------------------------------------------------------------- itable16

// A leaf page holds its 64 slots and, after them, the number of slots in
// use, so that searches pass over full and empty pages without reading them.
constexpr uint32_t kUsed = ITABLE16_PAGESIZE;
constexpr size_t kLeafBytes = (ITABLE16_PAGESIZE + 1) * sizeof(uintptr_t);

// Null means that no page was allocated there yet, which readers treat as 64 free slots. i must be
// below ITABLE16_SIZE, because the directory access has no bound check.
uintptr_t *leaf_get(const itable16 *t, uint32_t i) {
  uintptr_t **mid = t->it_dir[i >> kDirShift];
  if (mid == nullptr) return nullptr;
  return mid[(i >> kPageShift) & kPageMask];
}

uintptr_t *slot_get(const itable16 *t, uint32_t i) {
  uintptr_t *leaf = leaf_get(t, i);
  return leaf == nullptr ? nullptr : &leaf[i & kPageMask];
}

// Every slot store goes through here to keep the page's count.
void slot_set(uintptr_t *s, uint32_t i, uintptr_t v) {
  // Taking the slot part of the index off the slot's address gives the start of the page, so s
  // must be the slot of index i. The count changes just between zero and nonzero values: replacing
  // an element by another, or by ITABLE_INVALID, leaves it alone.
  uintptr_t *leaf = s - (i & kPageMask);
  if (*s == 0 && v != 0) leaf[kUsed]++;
  if (*s != 0 && v == 0) leaf[kUsed]--;
  *s = v;
}

// A middle page whose leaf could not be allocated stays in the directory for the next call; its
// null entries read as free slots.
uintptr_t *slot_make(itable16 *t, uint32_t i) {
  uintptr_t **&mid = t->it_dir[i >> kDirShift];
  if (mid == nullptr) {
    mid = static_cast<uintptr_t **>(
        malloc(ITABLE16_PAGESIZE * sizeof(uintptr_t *), M_ITABLE16, M_NOWAIT | M_ZERO));
    if (mid == nullptr) return nullptr;
  }
  uintptr_t *&leaf = mid[(i >> kPageShift) & kPageMask];
  if (leaf == nullptr) {
    leaf = static_cast<uintptr_t *>(malloc(kLeafBytes, M_ITABLE16, M_NOWAIT | M_ZERO));
    if (leaf == nullptr) return nullptr;
  }
  return &leaf[i & kPageMask];
}

// Both marks share the slot with the element, so a pointer equal to one of them cannot be
// allocated for or looked up.
bool is_element(uintptr_t v) { return v != 0 && v != ITABLE_INVALID; }

// The ranges follow each other without gaps. With 16 reserved and 100 private indexes they are 0
// to 15, 16 to 115, and 116 up to but not including it_limit.
uint32_t range_start(const itable16 *t, int r) {
  if (r == kRangeReserved) return 0;
  if (r == kRangePrivate) return t->it_reserved;
  return t->it_reserved + t->it_private;
}

uint32_t range_end(const itable16 *t, int r) {
  if (r == kRangeReserved) return t->it_reserved;
  if (r == kRangePrivate) return t->it_reserved + t->it_private;
  return t->it_limit;
}

int range_of_index(const itable16 *t, uint32_t i) {
  if (t->it_reserved != 0 && i < t->it_reserved) return kRangeReserved;
  if (t->it_private != 0 && i < t->it_reserved + t->it_private) return kRangePrivate;
  return kRangePublic;
}

// The -1 makes it16_alloc return EINVAL before the result is used as an array index.
int range_of_bit(int bit) {
  switch (bit) {
    case ITABLE_RESERVED: return kRangeReserved;
    case ITABLE_PRIVATE: return kRangePrivate;
    case ITABLE_PUBLIC: return kRangePublic;
    default: return -1;
  }
}

// A dependent table's slot read as a count: free and invalid count as 0.
uintptr_t dep_count(const itable16 *dep, uint32_t i) {
  if (dep == nullptr) return 0;
  const uintptr_t *s = slot_get(dep, i);
  if (s == nullptr || *s == ITABLE_INVALID) return 0;
  return *s;
}

// One past the highest slot in use in [lo, hi), or 0 when none is.
uint32_t top_used(const itable16 *t, uint32_t lo, uint32_t hi) {
  // The scan goes down and steps over a missing directory entry or an empty page at once. With hi
  // = 10000 and entry 2 missing, j drops to 8192 and the next index tried is 8191. A jump may land
  // below lo, which ends the loop. Held slots count as in use.
  uint32_t j = hi;
  while (j > lo) {
    uint32_t k = j - 1;
    uintptr_t **mid = t->it_dir[k >> kDirShift];
    if (mid == nullptr) {
      j = k & ~(kDirSpan - 1);
      continue;
    }
    uintptr_t *leaf = mid[(k >> kPageShift) & kPageMask];
    if (leaf == nullptr || leaf[kUsed] == 0) {
      j = k & ~kPageMask;
      continue;
    }
    if (leaf[k & kPageMask] != 0) return k + 1;
    j = k;
  }
  return 0;
}

// Marks are one past the highest index, so that 0 can mean empty. They only grow here; it16_remove
// lowers them.
void note_stored(itable16 *t, uint32_t i, int r) {
  if (i >= t->it_hwm) t->it_hwm = i + 1;
  if (i >= t->it_range_hwm[r]) t->it_range_hwm[r] = i + 1;
}

// First fit from the range's free hint, in pages that exist already.
int head_search(itable16 *t, const itable16 *dep, void *elem, int r, uint32_t end, uint32_t *out) {
  bool held = false;
  // it16_remove pulls the hint down to a freed index, so the search need not look below it.
  uint32_t i = t->it_free_hint[r];
  while (i < end) {
    uintptr_t *leaf = leaf_get(t, i);
    if (leaf == nullptr) break;
    if (leaf[kUsed] == ITABLE16_PAGESIZE) {
      // This is the first slot of the next page: 70 | 63 is 127, so a search at 70 goes on at 128.
      i = (i | kPageMask) + 1;
      continue;
    }
    uintptr_t *s = &leaf[i & kPageMask];
    if (*s != 0) {
      i++;
      continue;
    }
    // The hint must stay on the first such index. Dropping the last reference changes the
    // dependent table and not this hint, so a hint moved past the index would hide it once it is
    // unreferenced.
    if (dep_count(dep, i) != 0) {
      // Freed but still named elsewhere: the next search starts here.
      if (!held) t->it_free_hint[r] = i;
      held = true;
      i++;
      continue;
    }
    if (!held) t->it_free_hint[r] = i + 1;
    slot_set(s, i, reinterpret_cast<uintptr_t>(elem));
    note_stored(t, i, r);
    *out = i;
    return 0;
  }
  // Everything from the hint up to here is in use: the next search need not
  // pass over it again.
  if (!held) t->it_free_hint[r] = i < end ? i : end;
  return ENOMEM;
}

// Above the range's highest index in use, allocating pages as needed.
int tail_search(itable16 *t, const itable16 *dep, void *elem, int r, uint32_t start, uint32_t end,
                uint32_t *out) {
  // The mark is 0 while the range is empty, which sends the search to the range's start. Otherwise
  // the mark itself is the first candidate, and gaps below it are left to head_search.
  uint32_t i = t->it_range_hwm[r] != 0 ? t->it_range_hwm[r] : start;
  for (; i < end; i++) {
    if (dep_count(dep, i) != 0) continue;
    const uintptr_t *s = slot_get(t, i);
    if (s == nullptr || *s == 0) break;
  }
  if (i >= end) return ENOMEM;
  // The page is made once a usable index is known. If that fails, nothing has been stored and the
  // marks are unchanged.
  uintptr_t *s = slot_make(t, i);
  if (s == nullptr) return ENOMEM;
  slot_set(s, i, reinterpret_cast<uintptr_t>(elem));
  note_stored(t, i, r);
  *out = i;
  return 0;
}

int it16_alloc(itable16 *t, const itable16 *dep, void *elem, uint32_t *out, int bit) {
  int r = range_of_bit(bit);
  if (t == nullptr || out == nullptr || r < 0 || !is_element(reinterpret_cast<uintptr_t>(elem)))
    return EINVAL;
  // A range the table does not have is a wrong request, not exhaustion. The difference matters to
  // two_level::alloc, which goes on to another block on ENOMEM and gives up on EINVAL.
  if (r == kRangeReserved && t->it_reserved == 0) return EINVAL;
  if (r == kRangePrivate && t->it_private == 0) return EINVAL;
  uint32_t start = range_start(t, r), end = range_end(t, r);
  if (start == 0 && end == 0) return EINVAL;
  int err;
  // Packed tables fill gaps first, others climb first. With 0, 1 and 2 in use and 1 removed, a
  // packed table hands out 1 and an unpacked one 3. The other search runs when the first fails, so
  // an unpacked table turns to its gaps once the top of the range is reached.
  if (t->it_packed) {
    err = head_search(t, dep, elem, r, end, out);
    if (err != 0) err = tail_search(t, dep, elem, r, start, end, out);
  } else {
    err = tail_search(t, dep, elem, r, start, end, out);
    if (err != 0) err = head_search(t, dep, elem, r, end, out);
  }
  return err;
}

// v is an element, ITABLE_INVALID or, in a dependent table, a count. A slot that already holds an
// element is overwritten.
int it16_insert(itable16 *t, uintptr_t v, uint32_t i) {
  if (t == nullptr || v == 0) return EINVAL;
  if (i >= t->it_limit) {
    kern_log(3, "itable16: inserting illegal index (%d)\n", static_cast<int>(i));
    return EINVAL;
  }
  if (v == ITABLE_INVALID) {
    // Invalidating a free slot leaves it free.
    const uintptr_t *s = slot_get(t, i);
    // Leaving before slot_make also avoids allocating a page in which nothing would be stored.
    if (s == nullptr || *s == 0) return 0;
  }
  uintptr_t *s = slot_make(t, i);
  if (s == nullptr) return ENOMEM;
  // A held index is refused until it16_remove frees it. ENOMEM therefore means either a held slot
  // or a page that could not be allocated.
  if (*s == ITABLE_INVALID) return ENOMEM;
  slot_set(s, i, v);
  note_stored(t, i, range_of_index(t, i));
  return 0;
}

void it16_remove(itable16 *t, uint32_t i) {
  if (t == nullptr) return;
  uintptr_t *s = slot_get(t, i);
  if (s == nullptr || *s == 0) return;
  slot_set(s, i, 0);
  int r = range_of_index(t, i);
  // A hint left above the freed index would hide it from head_search.
  if (t->it_free_hint[r] > i) t->it_free_hint[r] = i;
  // Slot i was the top and is now free, so the search covers what lies below it. If 12 was the top
  // and 3 is the next index in use, the mark goes from 13 to 4.
  if (i + 1 == t->it_hwm) t->it_hwm = top_used(t, 0, i);
  if (t->it_hwm == 0) {
    for (uint32_t &m : t->it_range_hwm) m = 0;
    return;
  }
  // The mark of the emptied slot's range drops to the highest index still in
  // use there, also when a higher range holds the table's top, so that the
  // ascending allocation hands the freed top of the range out next.
  if (t->it_range_hwm[r] != i + 1) return;
  // Public is the highest range, so its mark is the table's mark as long as that lies above base.
  // With base 10 and indexes 3 and 12 in use, removing 12 sets it_hwm to 4 and the public mark to
  // 0, and the next ascending search starts at 10 again.
  if (r == kRangePublic) {
    uint32_t base = t->it_reserved + t->it_private;
    t->it_range_hwm[r] = t->it_hwm > base ? t->it_hwm : 0;
  } else {
    t->it_range_hwm[r] = top_used(t, range_start(t, r), i);
  }
}

void *it16_lookup(const itable16 *t, uint32_t i) {
  if (t == nullptr) return nullptr;
  const uintptr_t *s = slot_get(t, i);
  if (s == nullptr || !is_element(*s)) return nullptr;
  return reinterpret_cast<void *>(*s);
}

// Finds the first element above *prev, or from index 0 on when prev is null. Just the index is
// used, so a walk can continue after the element it returned has been removed. Held slots are
// passed over.
void *it16_getnext(const itable16 *t, const uint32_t *prev, uint32_t *out, int mask) {
  if (t == nullptr) return nullptr;
  uint32_t bound;
  if (mask == ITABLE_WALK_ALL)
    bound = t->it_hwm;
  else if (mask == ITABLE_WALK_LOW)
    bound = t->it_reserved + t->it_private;
  else
    return nullptr;
  // An empty bound has to leave here, since bound - 1 would wrap below. The test on *prev in turn
  // keeps *prev + 1 from overflowing.
  if (bound == 0) return nullptr;
  if (prev != nullptr && *prev >= bound - 1) return nullptr;
  if (bound > t->it_hwm) bound = t->it_hwm;
  uint32_t i = prev != nullptr ? *prev + 1 : 0;
  while (i < bound) {
    uintptr_t **mid = t->it_dir[i >> kDirShift];
    if (mid == nullptr) {
      // Setting the low 12 bits and adding 1 gives the start of the next directory entry: 5000 |
      // 4095 is 8191, so i becomes 8192.
      i = (i | (kDirSpan - 1)) + 1;
      continue;
    }
    uintptr_t *leaf = mid[(i >> kPageShift) & kPageMask];
    if (leaf == nullptr || leaf[kUsed] == 0) {
      i = (i | kPageMask) + 1;
      continue;
    }
    uintptr_t v = leaf[i & kPageMask];
    if (is_element(v)) {
      if (out != nullptr) *out = i;
      return reinterpret_cast<void *>(v);
    }
    i++;
  }
  return nullptr;
}

// Works on slots below the table's mark whose page exists, and allocates nothing. Null is returned
// for a refused index and also for a slot that was free.
void *it16_replace(itable16 *t, uint32_t i, void *elem) {
  if (t == nullptr || i >= t->it_hwm) return nullptr;
  uintptr_t *s = slot_get(t, i);
  if (s == nullptr) return nullptr;
  uintptr_t old = *s;
  slot_set(s, i, reinterpret_cast<uintptr_t>(elem));
  // The index is below the table's mark but may be above the mark of its own range. With 100
  // private indexes, none of them in use, and public index 110 in use, filling 70 raises the
  // private mark from 0 to 71.
  if (old == 0 && *s != 0) note_stored(t, i, range_of_index(t, i));
  return reinterpret_cast<void *>(old);
}

// Takes an index out of lookups while keeping it from being handed out again until it is removed.
// The result can be dropped: a free slot stays free, and one already held stays held.
void it16_invalidate(itable16 *t, uint32_t i) {
  if (t == nullptr) return;
  (void)it16_insert(t, ITABLE_INVALID, i);
}

// A free slot counts as 0, so the first reference stores 1. An index at or above the limit gives
// EINVAL, and a slot marked ITABLE_INVALID gives ENOMEM.
int it16_reference_dep(itable16 *dep, uint32_t i) {
  if (dep == nullptr) return ENOENT;
  return it16_insert(dep, dep_count(dep, i) + 1, i);
}

int it16_dereference_dep(itable16 *dep, uint32_t i) {
  if (dep == nullptr) return ENOENT;
  uintptr_t c = dep_count(dep, i);
  // The last reference frees the slot, because a count of 0 and a free slot are the same value. A
  // count that is already 0 does not wrap.
  if (c <= 1) {
    it16_remove(dep, i);
    return 0;
  }
  return it16_insert(dep, c - 1, i);
}

itable16 *it16_create(uint64_t reserved, uint64_t priv) {
  // The parameters are 64 bits wide so that the sum of two 32-bit sizes cannot wrap and pass this
  // test.
  if (reserved + priv > ITABLE16_SIZE) return nullptr;
  auto *t = static_cast<itable16 *>(malloc(sizeof(itable16), M_ITABLE16, M_NOWAIT | M_ZERO));
  if (t == nullptr) return nullptr;
  t->it_limit = ITABLE16_SIZE;
  t->it_reserved = static_cast<uint32_t>(reserved);
  t->it_private = static_cast<uint32_t>(priv);
  t->it_free_hint[kRangeReserved] = 0;
  // The hints must start at their own ranges. head_search does not check a lower bound, so a
  // public hint of 0 would hand out reserved and private indexes.
  t->it_free_hint[kRangePrivate] = t->it_reserved;
  t->it_free_hint[kRangePublic] = t->it_reserved + t->it_private;
  return t;
}

// Frees the pages and the record but not the elements, and returns how many slots were still in
// use, held ones included.
uint32_t it16_destroy(itable16 *t) {
  if (t == nullptr) return 0;
  uint32_t used = 0;
  for (uintptr_t **mid : t->it_dir) {
    if (mid == nullptr) continue;
    for (uint32_t p = 0; p < ITABLE16_PAGESIZE; p++) {
      uintptr_t *leaf = mid[p];
      if (leaf == nullptr) continue;
      for (uint32_t k = 0; k < ITABLE16_PAGESIZE; k++)
        if (leaf[k] != 0) used++;
      free(leaf, M_ITABLE16);
    }
    free(mid, M_ITABLE16);
  }
  free(t, M_ITABLE16);
  return used;
}

void it16_set_maxindex(itable16 *t, uint64_t limit) {
  if (t == nullptr || limit < 1 || limit > ITABLE16_SIZE) return;
  // The limit is exclusive and cuts into the public range alone. With 100 reserved and private
  // indexes together, a limit of 50 becomes 100, which leaves the public range empty. Indexes
  // already stored above a new limit stay and can still be looked up.
  uint32_t floor = t->it_reserved + t->it_private;
  t->it_limit = limit < floor ? floor : static_cast<uint32_t>(limit);
}

// ---------------------------------------------------------------- itable32

// Highest index below x that holds something, for the block scans of an
// itable64 (whose upper table is an itable32).
bool it32_prev(const itable32 *u, uint64_t x, uint64_t *out);

// The two sizes built of lower tables, described for the shared code:
// index widths, the lower and upper table operations, and the record.
struct level32 {
  using rec = itable32;
  using lower = itable16;
  using upper = itable16;
  static constexpr unsigned shift = 16;
  static constexpr uint64_t block_size = uint64_t{1} << shift;
  static constexpr uint64_t low_mask = block_size - 1;
  static constexpr uint64_t block_mask = 0xffff;
  // Given to a lower table that no longer contains the maximum. Here it is the exclusive slot
  // limit of an itable16, in level64 the highest index of an itable32.
  static constexpr uint64_t full_limit = ITABLE16_SIZE;
  static constexpr uint64_t lower_size_max = ITABLE16_SIZE;
  static malloc_type *rec_type() { return M_ITABLE32; }

  static uint64_t hwm(const rec *t) { return t->it32_hwm; }
  static void set_hwm(rec *t, uint64_t v) { t->it32_hwm = static_cast<uint32_t>(v); }
  static uint64_t max(const rec *t) { return t->it32_max; }
  static void set_max(rec *t, uint64_t v) { t->it32_max = static_cast<uint32_t>(v); }
  static uint64_t reserved(const rec *t) { return t->it32_reserved; }
  static uint64_t priv(const rec *t) { return t->it32_private; }
  static uint16_t packed(const rec *t) { return t->it32_packed; }
  static void set_packed_field(rec *t, uint16_t f) { t->it32_packed = f; }
  static uint64_t last_block(const rec *t) { return t->it32_last_block; }
  static void set_last_block(rec *t, uint64_t b) { t->it32_last_block = static_cast<uint16_t>(b); }
  static upper *&up(rec *t) { return t->it32_upper; }
  static upper *up(const rec *t) { return t->it32_upper; }
  static void init(rec *t, uint64_t r, uint64_t p) {
    t->it32_max = 0xffffffffu;
    t->it32_reserved = static_cast<uint32_t>(r);
    t->it32_private = static_cast<uint32_t>(p);
  }

  static lower *lcreate(uint64_t r, uint64_t p) { return it16_create(r, p); }
  static uint32_t ldestroy(lower *l) { return it16_destroy(l); }
  static uint64_t lhwm(const lower *l) { return l->it_hwm; }
  static void lset_max(lower *l, uint64_t m) { it16_set_maxindex(l, m); }
  static void lset_packed(lower *l, uint16_t f) { l->it_packed = f; }
  // The unnamed flag steers the choice of blocks in two_level::alloc; an itable16 has no blocks
  // and looks just at dep.
  static int lalloc(lower *l, lower *dep, bool, void *e, uint64_t *o, int type) {
    uint32_t lo;
    int err = it16_alloc(l, dep, e, &lo, type);
    if (err == 0) *o = lo;
    return err;
  }
  static int linsert(lower *l, void *e, uint64_t i) {
    return it16_insert(l, reinterpret_cast<uintptr_t>(e), static_cast<uint32_t>(i));
  }
  static void lremove(lower *l, uint64_t i) { it16_remove(l, static_cast<uint32_t>(i)); }
  static void *llookup(const lower *l, uint64_t i) { return it16_lookup(l, static_cast<uint32_t>(i)); }
  // Finds slots after prev, so slot 0 cannot come from here and two_level::getnext looks it up by
  // itself.
  static void *lgetnext(const lower *l, uint64_t prev, uint64_t *o, int mask) {
    uint32_t p = static_cast<uint32_t>(prev), x = 0;
    void *e = it16_getnext(l, &p, &x, mask);
    *o = x;
    return e;
  }
  static void *lreplace(lower *l, uint64_t i, void *e) {
    return it16_replace(l, static_cast<uint32_t>(i), e);
  }
  static void linvalidate(lower *l, uint64_t i) { it16_invalidate(l, static_cast<uint32_t>(i)); }
  static int lref(lower *l, uint64_t i) { return it16_reference_dep(l, static_cast<uint32_t>(i)); }
  static int lderef(lower *l, uint64_t i) { return it16_dereference_dep(l, static_cast<uint32_t>(i)); }

  static upper *ucreate() { return it16_create(0, 0); }
  static void udestroy(upper *u) { (void)it16_destroy(u); }
  static lower *ulookup(const upper *u, uint64_t b) {
    return static_cast<lower *>(it16_lookup(u, static_cast<uint32_t>(b)));
  }
  static int uinsert(upper *u, lower *l, uint64_t b) {
    return it16_insert(u, reinterpret_cast<uintptr_t>(l), static_cast<uint32_t>(b));
  }
  static void uremove(upper *u, uint64_t b) { it16_remove(u, static_cast<uint32_t>(b)); }
  static bool unext(const upper *u, uint64_t b, uint64_t *o) {
    uint32_t p = static_cast<uint32_t>(b), x = 0;
    if (it16_getnext(u, &p, &x, ITABLE_WALK_ALL) == nullptr) return false;
    *o = x;
    return true;
  }
  static bool uprev(const upper *u, uint64_t b, uint64_t *o) {
    uint32_t top = top_used(u, 0, static_cast<uint32_t>(b));
    if (top == 0) return false;
    *o = top - 1;
    return true;
  }
};

template <class L>
struct two_level {
  using rec = typename L::rec;
  using lower = typename L::lower;

  // Last block that holds reserved or private indexes.
  static uint64_t top(const rec *t) {
    // With 10 reserved and 65536 private indexes in an itable32, the last of them is 65545, which
    // lies in block 1. Without such indexes the highest block number is returned, so that
    // comparisons with top() exclude no block.
    uint64_t rp = L::reserved(t) + L::priv(t);
    return rp == 0 ? L::block_mask : (rp - 1) >> L::shift;
  }

  static lower *get_lower(const rec *t, uint64_t b) {
    if (t == nullptr || L::up(t) == nullptr) return nullptr;
    return L::ulookup(L::up(t), b);
  }

  // The lower table of block b, created with its share of the ranges.
  static lower *make_lower(rec *t, uint64_t b) {
    lower *l = get_lower(t, b);
    if (l != nullptr || t == nullptr || L::up(t) == nullptr) return l;
    uint64_t max_block = L::max(t) >> L::shift;
    if (b > max_block) return nullptr;
    uint64_t res = L::reserved(t), prv = L::priv(t), base = b << L::shift;
    uint64_t r = 0, p = 0;
    // With 70000 reserved and 1000 private indexes in an itable32, block 0 gets r = 65536 and p =
    // 0. Block 1 has base 65536 and gets r = 4464 and p = 5464 - 4464 = 1000. The test against
    // top(t) keeps res + prv - base from wrapping.
    if (b <= top(t)) {
      if (res > base) r = res - base < L::block_size ? res - base : L::block_size;
      if (r < L::block_size && prv != 0) {
        uint64_t rem = res + prv - base;
        p = (rem <= L::block_size ? rem : L::block_size) - r;
      }
    }
    // A lower table counts at most lower_size_max indexes.
    if (r > L::lower_size_max) r = L::lower_size_max;
    if (p > L::lower_size_max - r) p = L::lower_size_max - r;
    l = L::lcreate(r, p);
    if (l == nullptr) return nullptr;
    // A lower table that the upper one does not list could not be reached again, so it is
    // destroyed.
    if (L::uinsert(L::up(t), l, b) != 0) {
      (void)L::ldestroy(l);
      return nullptr;
    }
    // set_packed and set_maxindex reach the lower tables that exist at the time of the call; one
    // created later picks up the current settings here.
    L::lset_packed(l, L::packed(t));
    if (b == max_block) L::lset_max(l, block_limit(L::max(t)));
    return l;
  }

  // Limit of the maximum's lower table. A maximum on a block boundary is
  // accepted itself, but nothing above it: without a limit the allocation
  // would hand out the rest of that block.
  static uint64_t block_limit(uint64_t m) {
    // A maximum of 131072 in an itable32 has low part 0 and gives limit 1, so block 2 accepts its
    // slot 0, which is index 131072.
    uint64_t low = m & L::low_mask;
    return low != 0 ? low : 1;
  }

  static rec *create(uint64_t r, uint64_t p) {
    auto *t = static_cast<rec *>(malloc(sizeof(rec), L::rec_type(), M_NOWAIT | M_ZERO));
    if (t == nullptr) return nullptr;
    L::init(t, r, p);
    L::up(t) = L::ucreate();
    if (L::up(t) == nullptr) {
      free(t, L::rec_type());
      return nullptr;
    }
    return t;
  }

  static void set_maxindex(rec *t, uint64_t m) {
    if (t == nullptr || m == 0) return;
    // The old limit must be lifted before the new one is set. Both maximums can lie in the same
    // block, and the other order would end with that block unlimited.
    if (lower *old = get_lower(t, L::max(t) >> L::shift)) L::lset_max(old, L::full_limit);
    if (lower *l = get_lower(t, m >> L::shift)) L::lset_max(l, block_limit(m));
    L::set_max(t, m);
  }

  // Calls fn on every lower table in block order.
  template <class F>
  static void each_lower(const rec *t, F fn) {
    if (t == nullptr || L::up(t) == nullptr) return;
    uint64_t b = 0;
    // unext finds blocks above b, so block 0 is visited separately. The step to the next block
    // reads the upper table and not the lower one just visited, so fn may free its lower table, as
    // destroy does.
    if (lower *l = get_lower(t, 0)) fn(0, l);
    while (L::unext(L::up(t), b, &b)) fn(b, get_lower(t, b));
  }

  static void set_packed(rec *t, uint16_t flag) {
    if (t == nullptr) return;
    L::set_packed_field(t, flag);
    each_lower(t, [flag](uint64_t, lower *l) { L::lset_packed(l, flag); });
  }

  static bool private_bound(const rec *t, bool with_dep, int type, uint64_t b) {
    return type == ITABLE_PRIVATE && !with_dep && b > top(t);
  }

  static int alloc(rec *t, rec *dep, bool with_dep, void *elem, uint64_t *out, int type) {
    if (t == nullptr || out == nullptr || L::up(t) == nullptr) return EINVAL;
    if (type != ITABLE_PRIVATE && type != ITABLE_PUBLIC) return EINVAL;
    uint64_t start;
    // A private search starts in the first block that can hold a private index, which is block 1
    // for 70000 reserved indexes in an itable32. A public search starts at the last block used or
    // freed in when packed, and otherwise in the block of the high mark.
    if (type == ITABLE_PRIVATE)
      start = with_dep ? 0 : L::reserved(t) >> L::shift;
    else
      start = L::packed(t) ? L::last_block(t) : L::hwm(t) >> L::shift;
    uint64_t b = start, lo = 0;
    int err;
    // Existing lower tables first, up to the first block that has none.
    for (;;) {
      lower *l = get_lower(t, b);
      if (l == nullptr) break;
      lower *dl = nullptr;
      // The dependent table gets its lower table before an index is taken, so a failure here
      // leaves nothing stored. It also means that reference_dep will find a lower table for the
      // index returned.
      if (dep != nullptr && (dl = make_lower(dep, b)) == nullptr) return ENOMEM;
      err = L::lalloc(l, dl, with_dep, elem, &lo, type);
      if (err == 0) return found(t, b, lo, out);
      // ENOMEM from a lower table moves the search to the next block; other errors concern the
      // request and end it. Block numbers wrap, and arriving at the start again means that the
      // whole circle was tried.
      if (err != ENOMEM) return err;
      b = (b + 1) & L::block_mask;
      if (b == start) return ENOMEM;
    }
    // Then new lower tables, block after block. Past the maximum's block
    // the search goes on from block 0: free indexes below the start must
    // not be reported as exhaustion.
    uint64_t max_block = L::max(t) >> L::shift;
    for (;;) {
      if (private_bound(t, with_dep, type, b)) return ENOMEM;
      if (b > max_block) {
        b = 0;
        if (b == start) return ENOMEM;
      }
      // After the wrap to block 0 this can also meet blocks that have a lower table, which
      // make_lower returns as they are.
      lower *l = make_lower(t, b);
      if (l == nullptr) return ENOMEM;
      lower *dl = nullptr;
      if (dep != nullptr && (dl = make_lower(dep, b)) == nullptr) return ENOMEM;
      err = L::lalloc(l, dl, with_dep, elem, &lo, type);
      if (err == 0) return found(t, b, lo, out);
      if (err != ENOMEM) return err;
      b = (b + 1) & L::block_mask;
      if (b == start) return ENOMEM;
    }
  }

  static int found(rec *t, uint64_t b, uint64_t lo, uint64_t *out) {
    uint64_t idx = (b << L::shift) | lo;
    // A packed public allocation starts its next search in this block.
    L::set_last_block(t, b);
    if (idx >= L::hwm(t)) L::set_hwm(t, idx + 1);
    *out = idx;
    return 0;
  }

  static int insert(rec *t, void *elem, uint64_t idx) {
    if (t == nullptr || L::up(t) == nullptr) return EINVAL;
    if (idx > L::max(t)) return EINVAL;
    lower *l = make_lower(t, idx >> L::shift);
    if (l == nullptr) return ENOMEM;
    int err = L::linsert(l, elem, idx & L::low_mask);
    // linsert also succeeds when ITABLE_INVALID is put on a free slot, which stores nothing. The
    // lookup keeps the mark from rising for such an index.
    if (err == 0 && idx >= L::hwm(t) && L::llookup(l, idx & L::low_mask) != nullptr)
      L::set_hwm(t, idx + 1);
    return err;
  }

  static void remove(rec *t, uint64_t idx) {
    uint64_t b = idx >> L::shift;
    lower *l = get_lower(t, b);
    if (l == nullptr) return;
    L::lremove(l, idx & L::low_mask);
    // Otherwise a packed table would start its next search above the freed index and take a higher
    // one.
    if (b < L::last_block(t)) L::set_last_block(t, b);
    if (L::hwm(t) == 0 || idx != L::hwm(t) - 1) return;
    // The top moved down: find the new one, dropping empty lower tables on
    // the way.
    bool more = true;
    // If block 2 of an itable32 was emptied and block 0 is in use up to slot 41, the table of
    // block 2 is destroyed and the mark becomes 0 + 42. Empty lower tables beneath a block in use
    // are kept until the top comes down to them.
    while (more) {
      if (lower *x = get_lower(t, b)) {
        if (L::lhwm(x) != 0) {
          L::set_hwm(t, (b << L::shift) + L::lhwm(x));
          return;
        }
        (void)L::ldestroy(x);
        L::uremove(L::up(t), b);
        // This value stands when no earlier block has a lower table; otherwise a later round sets
        // the mark.
        L::set_hwm(t, 0);
      }
      more = L::uprev(L::up(t), b, &b);
    }
  }

  static void *lookup(const rec *t, uint64_t idx) {
    lower *l = get_lower(t, idx >> L::shift);
    if (l == nullptr) return nullptr;
    return L::llookup(l, idx & L::low_mask);
  }

  static void *getnext(const rec *t, const uint64_t *prev, uint64_t *out, int mask) {
    if (t == nullptr || L::up(t) == nullptr) return nullptr;
    if (mask != ITABLE_WALK_ALL && mask != ITABLE_WALK_LOW) return nullptr;
    bool low = mask == ITABLE_WALK_LOW;
    // Without such indexes top() excludes no block, and the direct lookups of slot 0 below would
    // return public elements to a low walk.
    if (low && L::reserved(t) == 0 && L::priv(t) == 0) return nullptr;
    uint64_t b, lo;
    if (prev == nullptr) {
      b = 0;
      lo = 0;
      if (lower *l = get_lower(t, 0))
        if (void *e = L::llookup(l, 0)) return hit(out, 0, e);
    } else {
      b = *prev >> L::shift;
      lo = *prev & L::low_mask;
    }
    for (;;) {
      if (low && b > top(t)) return nullptr;
      if (lower *l = get_lower(t, b)) {
        uint64_t o;
        if (void *e = L::lgetnext(l, lo, &o, mask)) return hit(out, (b << L::shift) | o, e);
      }
      if (!L::unext(L::up(t), b, &b)) return nullptr;
      if (low && b > top(t)) return nullptr;
      // Slot 0 of a new block needs its own lookup because lgetnext starts after lo. In an
      // itable32 with *prev = 65535, block 0 has nothing left and index 65536 is found here as
      // slot 0 of block 1.
      if (void *e = L::llookup(get_lower(t, b), 0)) return hit(out, b << L::shift, e);
      lo = 0;
    }
  }

  static void *hit(uint64_t *out, uint64_t idx, void *e) {
    if (out != nullptr) *out = idx;
    return e;
  }

  static void *replace(rec *t, uint64_t idx, void *elem) {
    lower *l = make_lower(t, idx >> L::shift);
    if (l == nullptr) return nullptr;
    return L::lreplace(l, idx & L::low_mask, elem);
  }

  static void invalidate(rec *t, uint64_t idx) {
    // A block without a lower table has no index in use, so there is nothing to hold.
    if (lower *l = get_lower(t, idx >> L::shift)) L::linvalidate(l, idx & L::low_mask);
  }

  static int reference_dep(rec *dep, uint64_t idx) {
    if (dep == nullptr) return ENOENT;
    lower *l = get_lower(dep, idx >> L::shift);
    // Without a lower table the call returns 0 and counts nothing. An allocation that was given
    // this dependent table has already created the one for its block.
    return l == nullptr ? 0 : L::lref(l, idx & L::low_mask);
  }

  static int dereference_dep(rec *dep, uint64_t idx) {
    if (dep == nullptr) return ENOENT;
    lower *l = get_lower(dep, idx >> L::shift);
    return l == nullptr ? 0 : L::lderef(l, idx & L::low_mask);
  }

  // Neither the elements nor the record are freed; level64 frees the records of its itable32s
  // after this call. With the upper pointer cleared, later calls on the record find no tables, and
  // a second destroy returns 0.
  static uint32_t destroy(rec *t) {
    if (t == nullptr || L::up(t) == nullptr) return 0;
    uint32_t used = 0;
    each_lower(t, [&used](uint64_t, lower *l) { used += L::ldestroy(l); });
    L::udestroy(L::up(t));
    L::up(t) = nullptr;
    L::set_hwm(t, 0);
    return used;
  }
};

using it32 = two_level<level32>;

// ---------------------------------------------------------------- itable64

struct level64 {
  using rec = itable64;
  using lower = itable32;
  using upper = itable32;
  // The low 32 bits go to an itable32, which splits them again at bit 16. Index 0x100020003 is
  // block 1 here, then block 2 and slot 3 in the lower table.
  static constexpr unsigned shift = 32;
  static constexpr uint64_t block_size = uint64_t{1} << shift;
  static constexpr uint64_t low_mask = block_size - 1;
  static constexpr uint64_t block_mask = 0xffffffffu;
  static constexpr uint64_t full_limit = 0xffffffffu;
  // An itable32 stores its range sizes in 32 bits. A fully reserved block has 2^32 indexes, which
  // would turn into 0 there without this cap.
  static constexpr uint64_t lower_size_max = 0xffffffffu;
  static malloc_type *rec_type() { return M_TEMP; }

  static uint64_t hwm(const rec *t) { return t->it64_hwm; }
  static void set_hwm(rec *t, uint64_t v) { t->it64_hwm = v; }
  static uint64_t max(const rec *t) { return t->it64_max; }
  static void set_max(rec *t, uint64_t v) { t->it64_max = v; }
  static uint64_t reserved(const rec *t) { return t->it64_reserved; }
  static uint64_t priv(const rec *t) { return t->it64_private; }
  static uint16_t packed(const rec *t) { return t->it64_packed; }
  static void set_packed_field(rec *t, uint16_t f) { t->it64_packed = f; }
  static uint64_t last_block(const rec *t) { return t->it64_last_block; }
  static void set_last_block(rec *t, uint64_t b) { t->it64_last_block = static_cast<uint32_t>(b); }
  static upper *&up(rec *t) { return t->it64_upper; }
  static upper *up(const rec *t) { return t->it64_upper; }
  static void init(rec *t, uint64_t r, uint64_t p) {
    t->it64_max = ~uint64_t{0};
    t->it64_reserved = r;
    t->it64_private = p;
  }

  static lower *lcreate(uint64_t r, uint64_t p) {
    return it32::create(r, p);
  }
  static uint32_t ldestroy(lower *l) {
    uint32_t used = it32::destroy(l);
    free(l, M_ITABLE32);
    return used;
  }
  static uint64_t lhwm(const lower *l) { return l->it32_hwm; }
  static void lset_max(lower *l, uint64_t m) { it32::set_maxindex(l, m); }
  static void lset_packed(lower *l, uint16_t f) { it32::set_packed(l, f); }
  static int lalloc(lower *l, lower *dep, bool with_dep, void *e, uint64_t *o, int type) {
    return it32::alloc(l, dep, with_dep, e, o, type);
  }
  static int linsert(lower *l, void *e, uint64_t i) { return it32::insert(l, e, i); }
  static void lremove(lower *l, uint64_t i) { it32::remove(l, i); }
  static void *llookup(const lower *l, uint64_t i) { return it32::lookup(l, i); }
  static void *lgetnext(const lower *l, uint64_t prev, uint64_t *o, int mask) {
    return it32::getnext(l, &prev, o, mask);
  }
  static void *lreplace(lower *l, uint64_t i, void *e) { return it32::replace(l, i, e); }
  static void linvalidate(lower *l, uint64_t i) { it32::invalidate(l, i); }
  static int lref(lower *l, uint64_t i) { return it32::reference_dep(l, i); }
  static int lderef(lower *l, uint64_t i) { return it32::dereference_dep(l, i); }

  static upper *ucreate() { return it32::create(0, 0); }
  static void udestroy(upper *u) {
    (void)it32::destroy(u);
    free(u, M_ITABLE32);
  }
  static lower *ulookup(const upper *u, uint64_t b) { return static_cast<lower *>(it32::lookup(u, b)); }
  static int uinsert(upper *u, lower *l, uint64_t b) { return it32::insert(u, l, b); }
  static void uremove(upper *u, uint64_t b) { it32::remove(u, b); }
  static bool unext(const upper *u, uint64_t b, uint64_t *o) {
    return it32::getnext(u, &b, o, ITABLE_WALK_ALL) != nullptr;
  }
  static bool uprev(const upper *u, uint64_t b, uint64_t *o) { return it32_prev(u, b, o); }
};

using it64 = two_level<level64>;

bool it32_prev(const itable32 *u, uint64_t x, uint64_t *out) {
  if (x == 0 || u->it32_upper == nullptr) return false;
  // x itself is excluded. Its own block is searched below x first, then the earlier blocks, where
  // it_hwm gives the highest slot without a scan. For x = 0x20005 that means slots 4 to 0 of block
  // 2, then blocks 1 and 0.
  uint64_t b = x >> level32::shift;
  if (const itable16 *l = it32::get_lower(u, b)) {
    uint32_t top = top_used(l, 0, static_cast<uint32_t>(x & level32::low_mask));
    if (top != 0) {
      *out = (b << level32::shift) | (top - 1);
      return true;
    }
  }
  while (level32::uprev(u->it32_upper, b, &b)) {
    const itable16 *l = it32::get_lower(u, b);
    // A lower table may be present but empty, in which case the search goes on below it.
    if (l != nullptr && l->it_hwm != 0) {
      *out = (b << level32::shift) | (l->it_hwm - 1);
      return true;
    }
  }
  return false;
}

// 64-bit indexes cross the interface as two 32-bit words, low word first: {5, 1} is 0x100000005.
// w[1] is widened before the shift, as shifting a 32-bit value by 32 is undefined.
uint64_t words(const uint32_t *w) { return uint64_t{w[0]} | uint64_t{w[1]} << 32; }

void set_words(uint32_t *w, uint64_t v) {
  w[0] = static_cast<uint32_t>(v);
  w[1] = static_cast<uint32_t>(v >> 32);
}

}  // namespace

// ------------------------------------------------------------- interfaces

extern "C" {

struct itable16 *itable16_create(uint32_t reserved, uint32_t priv) {
  return it16_create(reserved, priv);
}
uint32_t itable16_destroy(struct itable16 *t) { return it16_destroy(t); }
void itable16_set_maxindex(struct itable16 *t, uint32_t limit) { it16_set_maxindex(t, limit); }
void itable16_set_packed(struct itable16 *t, uint32_t flag) {
  if (t != nullptr) t->it_packed = flag;
}
int itable16_alloc(struct itable16 *t, void *elem, uint16_t *index, int range) {
  return itable16_alloc_with_dep(t, nullptr, elem, index, range);
}
int itable16_alloc_with_dep(struct itable16 *t, struct itable16 *dep, void *elem, uint16_t *index,
                            int range) {
  uint32_t i;
  // it16_alloc receives the address of the local i and so cannot notice a null index itself.
  if (index == nullptr) return EINVAL;
  int err = it16_alloc(t, dep, elem, &i, range);
  // it_limit is at most 65536, so i fits into 16 bits. On failure i may be unset, and *index keeps
  // its value.
  if (err == 0) *index = static_cast<uint16_t>(i);
  return err;
}
int itable16_insert(struct itable16 *t, void *elem, const uint16_t *index) {
  return it16_insert(t, reinterpret_cast<uintptr_t>(elem), *index);
}
void itable16_remove(struct itable16 *t, const uint16_t *index) { it16_remove(t, *index); }
void *itable16_lookup(const struct itable16 *t, const uint16_t *index) {
  return it16_lookup(t, *index);
}
void *itable16_getnext(const struct itable16 *t, const uint16_t *prev, uint16_t *index, int mask) {
  // A null prev must be passed on as null: it starts the walk at index 0, while a pointer to p = 0
  // would start it at 1.
  uint32_t p = prev != nullptr ? *prev : 0, o = 0;
  void *e = it16_getnext(t, prev != nullptr ? &p : nullptr, &o, mask);
  if (e != nullptr && index != nullptr) *index = static_cast<uint16_t>(o);
  return e;
}
void *itable16_replace(struct itable16 *t, const uint16_t *index, void *elem) {
  return it16_replace(t, *index, elem);
}
void itable16_invalidate(struct itable16 *t, const uint16_t *index) { it16_invalidate(t, *index); }
// Tells a held index from a free one, for both of which itable16_lookup returns null.
bool itable16_is_held(const struct itable16 *t, const uint16_t *index) {
  if (t == nullptr || index == nullptr) return false;
  const uintptr_t *s = slot_get(t, *index);
  return s != nullptr && *s == ITABLE_INVALID;
}
int itable16_reference_dep(struct itable16 *dep, const uint16_t *index) {
  return it16_reference_dep(dep, *index);
}
int itable16_dereference_dep(struct itable16 *dep, const uint16_t *index) {
  return it16_dereference_dep(dep, *index);
}

struct itable32 *itable32_create(uint32_t reserved, uint32_t priv) {
  return it32::create(reserved, priv);
}
uint32_t itable32_destroy(struct itable32 *t) { return it32::destroy(t); }
void itable32_set_maxindex(struct itable32 *t, uint32_t max) { it32::set_maxindex(t, max); }
void itable32_set_packed(struct itable32 *t, uint16_t flag) { it32::set_packed(t, flag); }
int itable32_alloc(struct itable32 *t, void *elem, uint32_t *index, int type) {
  uint64_t i;
  if (index == nullptr) return EINVAL;
  int err = it32::alloc(t, nullptr, false, elem, &i, type);
  if (err == 0) *index = static_cast<uint32_t>(i);
  return err;
}
int itable32_alloc_with_dep(struct itable32 *t, struct itable32 *dep, void *elem, uint32_t *index,
                            int type) {
  uint64_t i;
  if (index == nullptr) return EINVAL;
  // The flag is true even if dep is null, so a private search here starts at block 0 and does not
  // end at top(), unlike one from itable32_alloc.
  int err = it32::alloc(t, dep, true, elem, &i, type);
  if (err == 0) *index = static_cast<uint32_t>(i);
  return err;
}
int itable32_insert(struct itable32 *t, void *elem, const uint32_t *index) {
  return it32::insert(t, elem, *index);
}
void itable32_remove(struct itable32 *t, const uint32_t *index) { it32::remove(t, *index); }
void *itable32_lookup(const struct itable32 *t, const uint32_t *index) {
  return it32::lookup(t, *index);
}
void *itable32_getnext(const struct itable32 *t, const uint32_t *prev, uint32_t *index, int mask) {
  uint64_t p = prev != nullptr ? *prev : 0, o = 0;
  void *e = it32::getnext(t, prev != nullptr ? &p : nullptr, &o, mask);
  if (e != nullptr && index != nullptr) *index = static_cast<uint32_t>(o);
  return e;
}
void *itable32_replace(struct itable32 *t, const uint32_t *index, void *elem) {
  return it32::replace(t, *index, elem);
}
void itable32_invalidate(struct itable32 *t, const uint32_t *index) { it32::invalidate(t, *index); }
int itable32_reference_dep(struct itable32 *dep, const uint32_t *index) {
  return it32::reference_dep(dep, *index);
}
int itable32_dereference_dep(struct itable32 *dep, const uint32_t *index) {
  return it32::dereference_dep(dep, *index);
}

struct itable64 *itable64_create(const uint32_t *reserved, const uint32_t *priv) {
  // A null size counts as 0; with both null the whole table is public.
  return it64::create(reserved != nullptr ? words(reserved) : 0, priv != nullptr ? words(priv) : 0);
}
uint32_t itable64_destroy(struct itable64 *t) { return it64::destroy(t); }
void itable64_set_maxindex(struct itable64 *t, const uint32_t *max) {
  // A null pointer and a maximum of 0 both leave the present maximum in place.
  if (max != nullptr) it64::set_maxindex(t, words(max));
}
void itable64_set_packed(struct itable64 *t, uint16_t flag) { it64::set_packed(t, flag); }
int itable64_alloc(struct itable64 *t, void *elem, uint32_t *index, int type) {
  uint64_t i;
  if (index == nullptr) return EINVAL;
  int err = it64::alloc(t, nullptr, false, elem, &i, type);
  if (err == 0) set_words(index, i);
  return err;
}
int itable64_alloc_with_dep(struct itable64 *t, struct itable64 *dep, void *elem, uint32_t *index,
                            int type) {
  uint64_t i;
  if (index == nullptr) return EINVAL;
  int err = it64::alloc(t, dep, true, elem, &i, type);
  // index must have room for two words. Both are written on success and neither on failure.
  if (err == 0) set_words(index, i);
  return err;
}
int itable64_insert(struct itable64 *t, void *elem, const uint32_t *index) {
  // words() runs before the table pointer is tested, so index must point to two readable words
  // even when t is null.
  return it64::insert(t, elem, words(index));
}
void itable64_remove(struct itable64 *t, const uint32_t *index) { it64::remove(t, words(index)); }
void *itable64_lookup(const struct itable64 *t, const uint32_t *index) {
  return it64::lookup(t, words(index));
}
void *itable64_getnext(const struct itable64 *t, const uint32_t *prev, uint32_t *index, int mask) {
  // prev is read completely before index is written, so a caller may pass the same two words for
  // both and walk with a single variable.
  uint64_t p = prev != nullptr ? words(prev) : 0, o = 0;
  void *e = it64::getnext(t, prev != nullptr ? &p : nullptr, &o, mask);
  if (e != nullptr && index != nullptr) set_words(index, o);
  return e;
}
void *itable64_replace(struct itable64 *t, const uint32_t *index, void *elem) {
  return it64::replace(t, words(index), elem);
}
void itable64_invalidate(struct itable64 *t, const uint32_t *index) {
  it64::invalidate(t, words(index));
}
int itable64_reference_dep(struct itable64 *dep, const uint32_t *index) {
  return it64::reference_dep(dep, words(index));
}
int itable64_dereference_dep(struct itable64 *dep, const uint32_t *index) {
  return it64::dereference_dep(dep, words(index));
}

}  // extern "C"
