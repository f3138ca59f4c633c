// Unit-number allocator: hands out the smallest free number of a range.
// Allocated numbers at the low end and free numbers at the high end are
// two counters; the rest is a list of runs and small bitmaps that is
// compacted after every change, so memory follows the fragmentation, not
// the size of the range. No memory is allocated with the mutex held.

#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/unr.h"

// Each header describes its range in order: uh->first allocated numbers, then the list elements,
// then uh->last free numbers. Allocation takes the number just after the leading counter or the
// first clear bit of a leading bitmap. Freeing finds the element that holds the number and clears
// a bit or splits a run. Both hand the changed element to collapse_unr, which restores the rules
// of the list and lets optimize_unr pack small elements. The list code expects uh->mtx to be held.
MALLOC_DEFINE(M_UNIT, "Unitno", "Unit number allocation");

static struct mtx unitmtx;

static void unit_init(void *) { mtx_init(&unitmtx, "unit# allocation", nullptr, MTX_DEF); }
SYSINIT(unit, SI_SUB_LOCK, SI_ORDER_MIDDLE, unit_init, nullptr);

namespace {

using unr_list = tailq<unr, &unr::list>;
// A block must be able to hold either structure, because optimize_unr reuses a run's block as a
// bitmap.
constexpr size_t kElementSize = sizeof(struct unr) > sizeof(struct unrb) ? sizeof(struct unr) : sizeof(struct unrb);

unr_list &list_of(struct unrhdr *uh) { return unr_list::of(uh->head); }

// The ptr of an element tells its kind: the header itself marks a run of allocated numbers, null a
// run of free ones, and any other value points to the element's bitmap.
bool is_bitmap(const struct unrhdr *uh, const struct unr *up) { return up->ptr != uh && up->ptr != nullptr; }
bool bit_test(const struct unrb *ub, uint32_t i) { return (ub->map[i / 8] >> (i % 8)) & 1; }
void bit_set(struct unrb *ub, uint32_t i) { ub->map[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }
void bit_clear(struct unrb *ub, uint32_t i) { ub->map[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8))); }

// Takes one of the blocks the caller allocated before locking.
struct unr *new_unr(struct unrhdr *uh, void **p1, void **p2) {
  // Clearing the caller's pointer passes ownership to the list, so free_unr later releases just
  // the blocks that were not taken.
  void **pp = *p1 != nullptr ? p1 : p2;
  if (*pp == nullptr) panic("new_unr: no preallocated element");
  auto *up = static_cast<struct unr *>(*pp);
  *pp = nullptr;
  uh->alloc++;
  return up;
}

void delete_unr(struct unrhdr *uh, void *p) {
  uh->alloc--;
  free(p, M_UNIT);
}

// Copies `len` numbers of the kind of `from` (run or bitmap) into the bitmap
// at bit `at`; returns the allocated count.
uint32_t fill_bits(struct unrhdr *uh, struct unrb *ub, uint32_t at, const struct unr *from) {
  // Bits of free numbers are cleared explicitly, so the target bits need no particular state
  // beforehand.
  uint32_t set = 0;
  for (uint32_t i = 0; i < from->len; i++) {
    bool busy = from->ptr == uh || (is_bitmap(uh, from) && bit_test(static_cast<struct unrb *>(from->ptr), i));
    if (busy) {
      bit_set(ub, at + i);
      set++;
    } else {
      bit_clear(ub, at + i);
    }
  }
  return set;
}

// Turns the most costly stretch of small elements that fits in one bitmap
// into that bitmap. Returns 1 when something changed.
int optimize_unr(struct unrhdr *uh) {
  unr_list &l = list_of(uh);
  struct unr *best = nullptr;
  uint32_t bestcost = 0;
  for (struct unr *uf = l.first(); uf != nullptr; uf = unr_list::next(uf)) {
    if (uf->len >= UNRB_BITS) continue;
    // Cost counts blocks: a run is one, a bitmap element is two, the element and its map. A packed
    // stretch costs two, so a stretch must cost at least 3 to save anything. Runs of 5, 1 and 7
    // cost 3 and, if they fit, become one element of length 13 with one map.
    uint32_t cost = is_bitmap(uh, uf) ? 2 : 1;
    uint32_t total = uf->len;
    for (struct unr *us = unr_list::next(uf); us != nullptr && total + us->len <= UNRB_BITS;
         us = unr_list::next(us)) {
      cost += is_bitmap(uh, us) ? 2 : 1;
      total += us->len;
    }
    if (cost > bestcost) {
      bestcost = cost;
      best = uf;
    }
  }
  if (bestcost < 3) return 0;

  struct unr *us = best;
  // A cost of 3 or more means the stretch has at least two elements, so a next element exists, and
  // it fits in the same bitmap.
  if (!is_bitmap(uh, us)) {
    // The run's own block becomes the bitmap; the next element carries it.
    struct unr *uf = unr_list::next(us);
    l.remove(us);
    // Length and kind are saved first, because the bzero below wipes the block they are stored in.
    uint32_t a = us->len;
    bool busy = us->ptr == uh;
    auto *ub = reinterpret_cast<struct unrb *>(us);
    bzero(ub, sizeof *ub);
    for (uint32_t i = 0; i < a; i++)
      if (busy) bit_set(ub, i);
    ub->busy = static_cast<uint8_t>(busy ? a : 0);
    // The numbers of the next element go in behind the a bits of the former run. Its old map has
    // to be read before it is freed and before uf->ptr is replaced.
    ub->busy = static_cast<uint8_t>(ub->busy + fill_bits(uh, ub, a, uf));
    if (is_bitmap(uh, uf)) delete_unr(uh, uf->ptr);
    uf->len += a;
    uf->ptr = ub;
    us = uf;
  }
  auto *ub = static_cast<struct unrb *>(us->ptr);
  for (;;) {
    struct unr *uf = unr_list::next(us);
    if (uf == nullptr || us->len + uf->len > UNRB_BITS) return 1;
    ub->busy = static_cast<uint8_t>(ub->busy + fill_bits(uh, ub, us->len, uf));
    if (is_bitmap(uh, uf)) delete_unr(uh, uf->ptr);
    us->len += uf->len;
    l.remove(uf);
    delete_unr(uh, uf);
  }
}

// Restores the rules after a change to one element: no bitmap that is entirely full or empty, no
// zero-length element, no neighbouring runs of one kind around it, no allocated run at the head
// and no free run at the tail. The element passed in may be freed here, so callers must not use it
// afterwards.
void collapse_unr(struct unrhdr *uh, struct unr *up) {
  unr_list &l = list_of(uh);
  if (is_bitmap(uh, up)) {
    auto *ub = static_cast<struct unrb *>(up->ptr);
    if (ub->busy == up->len) {
      delete_unr(uh, ub);
      up->ptr = uh;
    } else if (ub->busy == 0) {
      delete_unr(uh, ub);
      up->ptr = nullptr;
    }
  }
  if (up->len == 0) {
    // With the empty element gone, its two neighbours touch and may be of one kind, so the merge
    // below continues from one of them.
    struct unr *other = unr_list::prev(up);
    if (other == nullptr) other = unr_list::next(up);
    l.remove(up);
    delete_unr(uh, up);
    up = other;
  }
  if (up != nullptr) {
    struct unr *p = unr_list::prev(up);
    if (p != nullptr && p->ptr == up->ptr && !is_bitmap(uh, up)) {
      up->len += p->len;
      l.remove(p);
      delete_unr(uh, p);
    }
    struct unr *n = unr_list::next(up);
    if (n != nullptr && n->ptr == up->ptr && !is_bitmap(uh, up)) {
      up->len += n->len;
      l.remove(n);
      delete_unr(uh, n);
    }
  }
  struct unr *uf = l.first();
  if (uf != nullptr && uf->ptr == uh) {
    uh->first += uf->len;
    l.remove(uf);
    delete_unr(uh, uf);
  }
  uf = l.empty() ? nullptr : l.last();
  if (uf != nullptr && uf->ptr == nullptr) {
    uh->last += uf->len;
    l.remove(uf);
    delete_unr(uh, uf);
  }
  // Each successful pass lowers the number of blocks, so the loop ends.
  while (optimize_unr(uh)) {
  }
}

// Needs at most two new blocks. With 10 to 14 allocated from the range 10-19, first is 5 and last
// is 5. Freeing 12 gives n = 2, turns 12 to 14 into a run of 3 and sets first to 2. The run then
// splits into one free number and an allocated run of 2.
void free_unrl(struct unrhdr *uh, u_int item, void **p1, void **p2) {
  unr_list &l = list_of(uh);
  if (item < uh->low || item > uh->high) panic("free_unr: unit %u outside %u-%u", item, uh->low, uh->high);
  uint32_t n = item - uh->low;
  // The highest allocated number with no list behind it goes back to the free tail by counters
  // alone.
  if (n + 1 == uh->first && l.empty()) {
    uh->last++;
    uh->first = n;
    uh->busy--;
    return;
  }
  if (n < uh->first) {
    struct unr *up = new_unr(uh, p1, p2);
    up->ptr = uh;
    up->len = uh->first - n;
    l.insert_head(up);
    uh->first = n;
  }
  // From here n is relative to the current element. Running off the end of the list means that the
  // number lies in the free tail.
  n -= uh->first;
  struct unr *up = l.first();
  for (; up != nullptr; up = unr_list::next(up)) {
    if (n < up->len) break;
    n -= up->len;
  }
  if (up == nullptr) panic("free_unr: unit %u not allocated", item);
  if (is_bitmap(uh, up)) {
    auto *ub = static_cast<struct unrb *>(up->ptr);
    if (!bit_test(ub, n)) panic("free_unr: unit %u not allocated", item);
    bit_clear(ub, n);
    ub->busy--;
    uh->busy--;
    collapse_unr(uh, up);
    return;
  }
  if (up->ptr != uh) panic("free_unr: unit %u not allocated", item);
  uh->busy--;
  if (up->len == 1) {
    up->ptr = nullptr;
    collapse_unr(uh, up);
    return;
  }
  struct unr *prev = unr_list::prev(up), *next = unr_list::next(up);
  // A number at the edge of a run next to a free run just moves the border, which takes no new
  // block.
  if (n == 0 && prev != nullptr && prev->ptr == nullptr) {
    prev->len++;
    up->len--;
  } else if (n == up->len - 1 && next != nullptr && next->ptr == nullptr) {
    next->len++;
    up->len--;
  } else {
    // A run made from the leading counter above is split at n = 0, so it needs no block for the
    // part before, and two blocks suffice.
    if (n < up->len - 1) {
      struct unr *after = new_unr(uh, p1, p2);
      after->ptr = uh;
      after->len = up->len - n - 1;
      l.insert_after(up, after);
    }
    if (n > 0) {
      struct unr *before = new_unr(uh, p1, p2);
      before->ptr = uh;
      before->len = n;
      unr_list::insert_before(up, before);
    }
    up->len = 1;
    up->ptr = nullptr;
  }
  collapse_unr(uh, up);
}

}  // namespace

extern "C" struct unrhdr *new_unrhdr(int low, int high, struct mtx *mutex) {
  // Numbers are returned as int and -1 means exhaustion, so the range must not be negative.
  KASSERT(low >= 0 && low <= high, ("new_unrhdr: bad range %d-%d", low, high));
  auto *uh = static_cast<struct unrhdr *>(malloc(sizeof(struct unrhdr), M_UNIT, M_WAITOK | M_ZERO));
  if (uh == nullptr) return nullptr;
  list_of(uh).init();
  uh->low = static_cast<uint32_t>(low);
  uh->high = static_cast<uint32_t>(high);
  uh->first = 0;
  // The count for 0-2147483647 is 2147483648, which still fits in the unsigned field.
  uh->last = uh->high - uh->low + 1;
  uh->mtx = mutex != nullptr ? mutex : &unitmtx;
  return uh;
}

extern "C" void delete_unrhdr(struct unrhdr *uh) { free(uh, M_UNIT); }

// Returns the smallest free number, or -1 when none is left. The caller holds uh->mtx.
extern "C" int alloc_unrl(struct unrhdr *uh) {
  mtx_assert(uh->mtx, MA_OWNED);
  unr_list &l = list_of(uh);
  uint32_t x = uh->low + uh->first;
  struct unr *up = l.first();
  if (up == nullptr) {
    if (uh->last == 0) return -1;
    uh->first++;
    uh->last--;
    uh->busy++;
    return static_cast<int>(x);
  }
  if (is_bitmap(uh, up)) {
    auto *ub = static_cast<struct unrb *>(up->ptr);
    // collapse_unr turns a full bitmap into a run, so a clear bit exists below up->len and both
    // scans stop there.
    uint32_t y = 0;
    while (ub->map[y / 8] == 0xff) y += 8;
    while (bit_test(ub, y)) y++;
    bit_set(ub, y);
    ub->busy++;
    x += y;
  } else {
    // The head is a free run here. Its first number joins the leading allocated ones, and
    // collapse_unr removes the run if its length drops to 0.
    uh->first++;
    up->len--;
  }
  uh->busy++;
  collapse_unr(uh, up);
  return static_cast<int>(x);
}

extern "C" int alloc_unr(struct unrhdr *uh) {
  mtx_lock(uh->mtx);
  int n = alloc_unrl(uh);
  mtx_unlock(uh->mtx);
  return n;
}

extern "C" void free_unr(struct unrhdr *uh, u_int item) {
  // Both blocks are obtained up front because M_WAITOK may sleep, and how many are needed is known
  // only once the list has been searched under the mutex.
  void *p1 = malloc(kElementSize, M_UNIT, M_WAITOK | M_ZERO);
  void *p2 = malloc(kElementSize, M_UNIT, M_WAITOK | M_ZERO);
  mtx_lock(uh->mtx);
  free_unrl(uh, item, &p1, &p2);
  mtx_unlock(uh->mtx);
  free(p1, M_UNIT);
  free(p2, M_UNIT);
}
