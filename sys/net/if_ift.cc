// The interface index table. Indexes live in 64-slot buckets reached
// through an array that grows by four; the first bucket pointer lives inline
// in the table so that a small table needs one allocation. Each range keeps
// a high-water mark so allocation usually appends, and scans only when the
// mark's bucket is full.

#include "net/if_ift.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// Resolves a 16-bit index to a pointer-sized slot: zero means free, IFT_INVALID means held but
// hidden, and other values are an element or a reference count. ift_alloc picks an index and
// ift_insert is given one; both call grow before storing, so the bucket exists by then. Slots,
// per-bucket use counts and the marks that bound lookups and walks have to change together.
// ift_remove adjusts all three and frees a bucket whose count drops to zero.
constexpr unsigned kBucketBytes = sizeof(ift_bucket_t);
static_assert(sizeof(void *) != 4 || kBucketBytes == 256);

// Inline counts and the heap pointer share a union, and ift_nbuckets alone tells which one is
// live.
uint8_t *counts(struct ift *t) {
  return t->ift_nbuckets <= IFT_INLINE_COUNTS ? t->ift_counts.ift_counts_inline
                                              : t->ift_counts.ift_counts_array;
}
const uint8_t *counts(const struct ift *t) { return counts(const_cast<struct ift *>(t)); }

ift_bucket_t *bucket(const struct ift *t, unsigned b) {
  return b < t->ift_nbuckets ? t->ift_buckets[b] : nullptr;
}

uintptr_t slot_value(const struct ift *t, unsigned i) {
  ift_bucket_t *b = bucket(t, IFT_BUCKET(i));
  return b == nullptr ? 0 : (*b)[IFT_SLOT(i)];
}

// First index and end bucket of the private and public ranges.
unsigned priv_first(const struct ift *t) {
  // Ranges are whole buckets, so with ift_resv_last 127 the private range starts at 128, on a
  // bucket boundary.
  return t->ift_resv_last != 0 ? t->ift_resv_last + 1u : 0u;
}
unsigned pub_first(const struct ift *t) {
  if (t->ift_priv_last != 0) return t->ift_priv_last + 1u;
  return priv_first(t);
}

// Makes the bucket array long enough for bucket b and the bucket itself
// present. 12 when memory is short; the table is then unchanged.
int grow(struct ift *t, unsigned b) {
  if (b >= t->ift_nbuckets) {
    // Lengths are powers of four: a first request for b = 5 takes n through 1 and 4 to 16.
    unsigned n = t->ift_nbuckets == 0 ? 1 : t->ift_nbuckets;
    while (n <= b) n *= 4;
    if (n == 1) {
      t->ift_buckets = &t->ift_inline;
      t->ift_nbuckets = 1;
    } else {
      auto **arr = static_cast<ift_bucket_t **>(
          malloc(n * sizeof(ift_bucket_t *), M_IFTABLE, M_NOWAIT | M_ZERO));
      if (arr == nullptr) return ENOMEM;
      uint8_t *newcounts = nullptr;
      if (n > IFT_INLINE_COUNTS) {
        newcounts = static_cast<uint8_t *>(malloc(n, M_IFTABLE, M_NOWAIT | M_ZERO));
        if (newcounts == nullptr) {
          free(arr, M_IFTABLE);
          return ENOMEM;
        }
      }
      for (unsigned i = 0; i < t->ift_nbuckets; i++) arr[i] = t->ift_buckets[i];
      if (newcounts != nullptr) {
        // The copy has to come before the pointer is stored, which overwrites inline counts, and
        // before ift_nbuckets changes, since counts() uses the old length to find the source.
        memcpy(newcounts, counts(t), t->ift_nbuckets);
        if (t->ift_nbuckets > IFT_INLINE_COUNTS) free(t->ift_counts.ift_counts_array, M_IFTABLE);
        t->ift_counts.ift_counts_array = newcounts;
      }
      if (t->ift_buckets != &t->ift_inline && t->ift_buckets != nullptr)
        free(t->ift_buckets, M_IFTABLE);
      t->ift_inline = nullptr;
      t->ift_buckets = arr;
      t->ift_nbuckets = static_cast<uint16_t>(n);
    }
  }
  if (t->ift_buckets[b] == nullptr) {
    auto *nb = static_cast<ift_bucket_t *>(malloc(kBucketBytes, M_IFTABLE, M_NOWAIT | M_ZERO));
    // Failing here leaves a lengthened array in place with entry b null, which bucket() reports as
    // missing; slots, counts and marks are untouched.
    if (nb == nullptr) return ENOMEM;
    t->ift_buckets[b] = nb;
  }
  return 0;
}

void raise_marks(struct ift *t, unsigned index) {
  uint16_t next = static_cast<uint16_t>(index + 1);
  if (t->ift_next < next) t->ift_next = next;
  // An index in the reserved range also raises the private mark. With ift_resv_last 63 and
  // ift_priv_last 127, inserting 5 sets all three marks to 6; ift_alloc then lifts a private start
  // back to 64.
  if (index < t->ift_priv_last && t->ift_priv_next < next) t->ift_priv_next = next;
  if (index < t->ift_resv_last && t->ift_resv_next < next) t->ift_resv_next = next;
}

// When dep uses all 64 slots, no index of this bucket is free in both tables, so a new bucket here
// would be no help.
bool dep_full(const struct ift *dep, unsigned b) {
  return dep != nullptr && bucket(dep, b) != nullptr && counts(dep)[b] >= IFT_BUCKET_SLOTS;
}

// A usable free slot in bucket b at or after `from` (wrapping), or -1.
// `end` is the range's last index, never handed out.
int scan_bucket(const struct ift *t, const struct ift *dep, unsigned b, unsigned from,
                unsigned end) {
  ift_bucket_t *bk = bucket(t, b);
  unsigned used = bk == nullptr ? 0 : counts(t)[b];
  unsigned start = IFT_SLOT(from);
  // The variable used counts occupied slots plus free ones rejected below. With 1 to 63 taken it
  // begins at 63; rejecting index 0 makes it 64 and ends the scan.
  for (unsigned n = 0; n < IFT_BUCKET_SLOTS && used < IFT_BUCKET_SLOTS; n++) {
    unsigned s = (start + n) & (IFT_BUCKET_SLOTS - 1);
    unsigned i = b * IFT_BUCKET_SLOTS + s;
    if (bk != nullptr && (*bk)[s] != 0) continue;  // already counted
    bool usable = i != 0 && i != end && (dep == nullptr || slot_value(dep, i) == 0);
    if (usable) return static_cast<int>(i);
    used++;
  }
  return -1;
}

// After `index` was freed: the mark of its range drops to one past the
// highest index still used in the range (its first index when none is
// left), and the overall mark follows; when the public range empties it
// falls back to the mark of the range below.
void lower_marks(struct ift *t, unsigned index) {
  unsigned first;
  uint16_t *mark;
  if (t->ift_resv_last != 0 && index <= t->ift_resv_last) {
    first = 0;
    mark = &t->ift_resv_next;
  } else if (t->ift_priv_last != 0 && index >= priv_first(t) && index <= t->ift_priv_last) {
    first = priv_first(t);
    mark = &t->ift_priv_next;
  } else {
    first = pub_first(t);
    mark = &t->ift_next;
  }
  bool was_top = t->ift_next == index + 1u;
  if (*mark != index + 1u && !was_top) return;
  unsigned m = first;
  // Looking downward is enough because index was the top. With 3 and 7 in use and no ranges,
  // removing 7 gives m = 4.
  for (unsigned i = index; i > first;) {
    i--;
    if (slot_value(t, i) != 0) {
      m = i + 1;
      break;
    }
  }
  if (*mark == index + 1u) *mark = static_cast<uint16_t>(m);
  if (!was_top) return;
  if (m > first) {
    t->ift_next = static_cast<uint16_t>(m);
    return;
  }
  // This range is now empty, so the overall mark comes from below. With ift_priv_last 63 and
  // ift_priv_next 10, removing a lone public 64 brings ift_next down to 10.
  unsigned below = 0;
  if (mark == &t->ift_next)
    below = t->ift_priv_last != 0 ? t->ift_priv_next : t->ift_resv_next;
  else if (mark == &t->ift_priv_next)
    below = t->ift_resv_next;
  t->ift_next = static_cast<uint16_t>(below);
}

}  // namespace

extern "C" {

// Sets only ranges and marks, so the struct must arrive zeroed: grow relies on the bucket array,
// its length and the counts as it finds them.
void ift_init(struct ift *t, unsigned private_buckets, unsigned reserved_buckets) {
  KASSERT(private_buckets <= IFT_BUCKET(IFT_MAXINDEX),
          ("max_private_buckets <= (IFT_BUCKET(IFT_MAXINDEX))"));
  KASSERT(reserved_buckets <= IFT_BUCKET(IFT_MAXINDEX),
          ("max_reserved_buckets <= (IFT_BUCKET(IFT_MAXINDEX))"));
  if (private_buckets > IFT_BUCKET(IFT_MAXINDEX))
    panic("Assertion %s failed!", "max_private_buckets <= (IFT_BUCKET(IFT_MAXINDEX))");
  if (reserved_buckets > IFT_BUCKET(IFT_MAXINDEX))
    panic("Assertion %s failed!", "max_reserved_buckets <= (IFT_BUCKET(IFT_MAXINDEX))");
  // A last index of 0 stands for no range. One reserved and two private buckets give 63 and 191,
  // so public indexes start at 192.
  t->ift_resv_last = static_cast<uint16_t>(reserved_buckets ? reserved_buckets * 64 - 1 : 0);
  t->ift_priv_last =
      static_cast<uint16_t>(private_buckets ? (reserved_buckets + private_buckets) * 64 - 1 : 0);
  t->ift_next = t->ift_priv_next = t->ift_resv_next = 0;
}

// Scans pass over indexes that dep has in use. A private request is served from the public range
// when there is no private one, and *index is written only on success.
int ift_alloc(struct ift *t, void *elem, struct ift *dep, uint16_t *index, int priv) {
  bool use_priv = priv && t->ift_priv_last != 0;
  unsigned first = use_priv ? priv_first(t) : pub_first(t);
  unsigned start, end;
  if (use_priv) {
    start = t->ift_priv_next > first ? t->ift_priv_next : first;
    end = t->ift_priv_last;
  } else {
    start = t->ift_next > first ? t->ift_next : first;
    end = IFT_BADINDEX;
  }
  // The mark can reach end, which is not handed out. Moving on a bucket avoids the append below
  // and leaves lower buckets to be searched: 65535 becomes 65536, in bucket 1024, which cannot
  // exist.
  if (start == end) start = (IFT_BUCKET(start) + 1) * IFT_BUCKET_SLOTS;

  int found = -1;
  unsigned sb = IFT_BUCKET(start);
  // A mark on a bucket boundary skips this append so that holes are reused before a bucket is
  // allocated: with 1 to 63 in use except 10, the mark is 64 and the search returns 10.
  if (dep == nullptr && IFT_SLOT(start) != 0 && start < end) {
    found = static_cast<int>(start);
  } else {
    // Start's bucket, then the lower buckets of the range; a missing bucket
    // is only remembered as the place for a new one.
    unsigned place = IFT_MAXBUCKETS;
    if (bucket(t, sb) != nullptr)
      found = scan_bucket(t, dep, sb, start, end);
    else if (!dep_full(dep, sb))
      place = sb;
    // The test precedes the decrement, so b runs from sb - 1 down to the range's first bucket,
    // even bucket 0. Overwriting place leaves the lowest missing bucket.
    for (unsigned b = sb; found < 0 && b-- > IFT_BUCKET(first);) {
      if (bucket(t, b) == nullptr) {
        if (!dep_full(dep, b)) place = b;
        continue;
      }
      found = scan_bucket(t, dep, b, b == IFT_BUCKET(first) ? first : b * IFT_BUCKET_SLOTS, end);
    }
    if (found < 0 && dep != nullptr) {
      // dep may use part of a bucket that is missing here, so scan_bucket is run on the absent
      // bucket and tests dep alone.
      for (unsigned b = place != IFT_MAXBUCKETS ? place : sb + 1; b < IFT_MAXBUCKETS; b++) {
        if (bucket(t, b) != nullptr) continue;
        found = scan_bucket(t, dep, b, b == IFT_BUCKET(first) ? first : b * IFT_BUCKET_SLOTS, end);
        if (found >= 0) break;
      }
    }
    if (found < 0) {
      if (place == IFT_MAXBUCKETS) place = sb + 1;
      unsigned i = place * IFT_BUCKET_SLOTS;
      if (i < first) i = first;
      if (i == 0) i = 1;
      found = static_cast<int>(i);
    }
  }
  unsigned i = static_cast<unsigned>(found);
  // Tested before grow, so an exhausted range allocates nothing.
  if (i >= end || IFT_BUCKET(i) >= IFT_MAXBUCKETS) return ETOOMANYREFS;
  if (int e = grow(t, IFT_BUCKET(i)); e != 0) return e;
  (*t->ift_buckets[IFT_BUCKET(i)])[IFT_SLOT(i)] = reinterpret_cast<uintptr_t>(elem);
  counts(t)[IFT_BUCKET(i)]++;
  uint16_t next = static_cast<uint16_t>(i + 1);
  if (use_priv && t->ift_priv_next < next) t->ift_priv_next = next;
  if (t->ift_next < next) t->ift_next = next;
  *index = static_cast<uint16_t>(i);
  return 0;
}

int ift_insert(struct ift *t, void *elem, uint16_t index) {
  if (index == IFT_BADINDEX) panic("iftable_insert bad index");
  // A held index refuses a new element until ift_remove clears it.
  if (index < t->ift_next && slot_value(t, index) == IFT_INVALID) return ENOMEM;
  if (int e = grow(t, IFT_BUCKET(index)); e != 0) return e;
  uintptr_t &s = (*t->ift_buckets[IFT_BUCKET(index)])[IFT_SLOT(index)];
  if (s == 0) counts(t)[IFT_BUCKET(index)]++;
  s = reinterpret_cast<uintptr_t>(elem);
  raise_marks(t, index);
  return 0;
}

void ift_remove(struct ift *t, uint16_t index) {
  unsigned b = IFT_BUCKET(index);
  ift_bucket_t *bk = bucket(t, b);
  if (bk == nullptr || (*bk)[IFT_SLOT(index)] == 0) return;
  (*bk)[IFT_SLOT(index)] = 0;
  lower_marks(t, index);
  // Held slots are counted too, so zero means the whole bucket is free. The array keeps its
  // length.
  if (--counts(t)[b] == 0) {
    free(bk, M_IFTABLE);
    t->ift_buckets[b] = nullptr;
  }
}

// Count and marks stay, so ift_alloc still sees the index as taken while ift_lookup returns NULL.
void ift_invalidate(struct ift *t, uint16_t index) {
  ift_bucket_t *bk = bucket(t, IFT_BUCKET(index));
  if (bk == nullptr || (*bk)[IFT_SLOT(index)] == 0) return;
  (*bk)[IFT_SLOT(index)] = IFT_INVALID;
}

// The slot is a plain counter here: three calls on a free index leave 1, 2, then 3. The first uses
// ift_insert to set up bucket, count and marks.
void ift_reference(struct ift *t, uint16_t index) {
  if (index == IFT_BADINDEX) panic("ift_reference bad index");
  ift_bucket_t *bk = bucket(t, IFT_BUCKET(index));
  if (bk != nullptr && (*bk)[IFT_SLOT(index)] != 0) {
    (*bk)[IFT_SLOT(index)]++;
    return;
  }
  if (ift_insert(t, reinterpret_cast<void *>(uintptr_t{1}), index) != 0)
    panic("ift_reference no memory");
}

void ift_dereference(struct ift *t, uint16_t index) {
  ift_bucket_t *bk = bucket(t, IFT_BUCKET(index));
  if (bk == nullptr || (*bk)[IFT_SLOT(index)] == 0) panic("ift_dereference no references");
  // The last reference needs ift_remove, as a bare decrement to zero would leave count and marks
  // stale.
  if ((*bk)[IFT_SLOT(index)] == 1)
    ift_remove(t, index);
  else
    (*bk)[IFT_SLOT(index)]--;
}

}  // extern "C"

namespace {

// Scans forward from index + 1 up to `limit` - 1, jumping over the unused
// tails of the reserved and private ranges. Returns the index or -1.
int next_used(const struct ift *t, unsigned index, unsigned limit) {
  // Buckets end at 1023, so IFT_MAXBUCKETS matches none and disables the jump for an absent range.
  unsigned resv_jump_bucket =
      t->ift_resv_last != 0 ? IFT_BUCKET(t->ift_resv_next) : IFT_MAXBUCKETS;
  unsigned priv_jump_bucket =
      t->ift_priv_last != 0 ? IFT_BUCKET(t->ift_priv_next) : IFT_MAXBUCKETS;
  unsigned i = index + 1u;
  while (i < limit) {
    unsigned b = IFT_BUCKET(i);
    ift_bucket_t *bk = bucket(t, b);
    if (bk != nullptr) {
      for (unsigned s = IFT_SLOT(i); s < IFT_BUCKET_SLOTS && b * 64 + s < limit; s++) {
        uintptr_t v = (*bk)[s];
        if (v != 0 && v != IFT_INVALID) return static_cast<int>(b * 64 + s);
      }
    }
    unsigned nexti = (b + 1) * IFT_BUCKET_SLOTS;
    // With ift_resv_last 255 and ift_resv_next 10, the walk goes from bucket 0 straight to index
    // 256 instead of 64.
    if (b == resv_jump_bucket && nexti < priv_first(t)) nexti = priv_first(t);
    if (b == priv_jump_bucket && nexti < pub_first(t)) nexti = pub_first(t);
    i = nexti;
  }
  return -1;
}

}  // namespace

extern "C" {

void *ift_getnext(const struct ift *t, uint16_t index, int private_only) {
  unsigned limit = t->ift_next;
  // The limit is only an upper bound, so reserved elements above index are returned as well.
  if (private_only) {
    if (t->ift_priv_last != 0)
      limit = t->ift_priv_next;
    else if (t->ift_resv_last != 0)
      limit = t->ift_resv_next;
    else
      return nullptr;
  }
  int i = next_used(t, index, limit);
  return i < 0 ? nullptr : reinterpret_cast<void *>(slot_value(t, static_cast<unsigned>(i)));
}

uint16_t ift_getnext_index(const struct ift *t, uint16_t index) {
  int i = next_used(t, index, t->ift_next);
  // The walk starts at index + 1, so 0 cannot be a result and can mark the end.
  return i < 0 ? 0 : static_cast<uint16_t>(i);
}

unsigned ift_bucket_count(const struct ift *t, unsigned b) {
  return b < t->ift_nbuckets ? counts(t)[b] : 0;
}

}  // extern "C"
