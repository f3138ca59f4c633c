// The next-hop index space. Indexes below the extended base live in
// rnhtable (reserved, private and regular public ranges); indexes from the
// base up live in rnhtable_ext at index - base. Every operation splits an
// index the same way.

#include "net/nh_index.h"

#include "libkern/itable.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

struct itable32 *rnhtable;
struct itable32 *rnhtable_ext;
int rnhtable_public_entry_start;

SYSCTL_INT(_net, OID_AUTO, rnh_public_entry_start, CTLFLAG_RD, &rnhtable_public_entry_start, 0,
           "First public nexthop index");

namespace {

struct range_row {
  int range;
  const char *name;
  int itable_range;
};

constexpr range_row kRanges[] = {
    {NHID_RANGE_RESERVED, "reserved", ITABLE_RESERVED},
    {NHID_RANGE_PRIVATE, "private", ITABLE_PRIVATE},
    {NHID_RANGE_REGULAR, "regular", ITABLE_PUBLIC},
    {NHID_RANGE_EXTENDED, "extended", ITABLE_PUBLIC},
    {NHID_RANGE_PUBLIC, "public", ITABLE_PUBLIC},
    {NHID_RANGE_ANY, "any", ITABLE_WALK_ALL},
};

const range_row *row_of(int range) {
  for (const auto &r : kRanges)
    if (r.range == range) return &r;
  return nullptr;
}

// The table and position an index lives at.
struct place {
  struct itable32 *table;
  uint32_t pos;
};

place place_of(nh_idx_t index) {
  uint32_t base = nhid_get_extended_base();
  if (index < base) return {rnhtable, index};
  return {rnhtable_ext, index - base};
}

}  // namespace

uint32_t nhid_reserved_size(uint32_t nfamilies) { return (27 * nfamilies + 9) / 64 * 64 + 64; }

void nhid_init(uint32_t reserved, uint32_t priv) {
  rnhtable = itable32_create(reserved, priv);
  if (rnhtable == nullptr) panic("Could not create rnhtable");
  itable32_set_packed(rnhtable, 1);
  rnhtable_ext = itable32_create(0, 0);
  if (rnhtable_ext == nullptr) panic("Could not create rnhtable_ext");
  itable32_set_packed(rnhtable_ext, 1);
  // The public maximum is still all ones here, so the bound wraps to
  // 0x1ffffd in 32 bits and stays so whatever maximum is set later.
  itable32_set_maxindex(rnhtable_ext, NHID_EXT_BOUND_BASE - nhid_get_extended_base());
}

int nhid_alloc_idx(rnh_t *rnh, nh_idx_t *out_index, int range) {
  if (out_index == nullptr) return EINVAL;
  if (range == NHID_RANGE_EXTENDED) {
    uint32_t pos = 0;
    int error = itable32_alloc(rnhtable_ext, rnh, &pos, ITABLE_PUBLIC);
    if (error == 0) *out_index = nhid_get_extended_base() + pos;
    return error;
  }
  uint32_t idx = 0;
  int error = itable32_alloc(rnhtable, rnh, &idx, nhid_map_to_itable32_range(range));
  if (error == 0) *out_index = idx;
  return error;
}

int nhid_insert_idx(rnh_t *rnh, nh_idx_t index) {
  place p = place_of(index);
  return itable32_insert(p.table, rnh, &p.pos);
}

void nhid_remove_idx(nh_idx_t index) {
  place p = place_of(index);
  itable32_remove(p.table, &p.pos);
}

void nhid_invalidate_idx(nh_idx_t index) {
  place p = place_of(index);
  itable32_invalidate(p.table, &p.pos);
}

rnh_t *nhid_lookup_idx(nh_idx_t index) {
  place p = place_of(index);
  return static_cast<rnh_t *>(itable32_lookup(p.table, &p.pos));
}

rnh_t *nhid_getnext_idx(const nh_idx_t *start, nh_idx_t *out_index, int range) {
  uint32_t base = nhid_get_extended_base();
  rnh_t *rnh = nullptr;
  uint32_t idx = 0;
  if (start == nullptr || *start < base) {
    // The table walk knows only "reserved and private" and "all": a
    // private-only walk takes the first and skips the reserved indexes.
    int mask = nhid_map_to_itable32_range(range);
    uint32_t from = start == nullptr ? 0 : *start;
    bool have_from = start != nullptr;
    uint32_t reserved = rnhtable->it32_reserved;
    if (range == NHID_RANGE_PRIVATE) {
      mask = ITABLE_WALK_LOW;
      if (!have_from || from + 1 < reserved) {
        from = reserved == 0 ? 0 : reserved - 1;
        have_from = reserved != 0;
      }
    }
    rnh = static_cast<rnh_t *>(itable32_getnext(rnhtable, have_from ? &from : nullptr, &idx, mask));
    if (rnh != nullptr) {
      *out_index = idx;
      return rnh;
    }
  }
  if (range != NHID_RANGE_EXTENDED && range != NHID_RANGE_PUBLIC && range != NHID_RANGE_ANY)
    return nullptr;
  uint32_t pos = 0;
  if (start != nullptr && *start >= base) {
    uint32_t from = *start - base;
    rnh = static_cast<rnh_t *>(itable32_getnext(rnhtable_ext, &from, &pos, ITABLE_WALK_ALL));
  } else {
    rnh = static_cast<rnh_t *>(itable32_getnext(rnhtable_ext, nullptr, &pos, ITABLE_WALK_ALL));
  }
  if (rnh != nullptr) *out_index = base + pos;
  return rnh;
}

void nhid_set_maxidx(uint32_t max) { itable32_set_maxindex(rnhtable, max); }

uint32_t nhid_get_public_base(void) { return rnhtable->it32_reserved + rnhtable->it32_private; }

uint32_t nhid_get_extended_base(void) { return rnhtable->it32_max; }

uint32_t nhid_get_rnhtable_maxindex(void) { return rnhtable->it32_max; }

uint32_t nhid_get_rnhtable_ext_maxindex(void) { return rnhtable_ext->it32_max; }

const char *nhid_range_to_string(int range) {
  const range_row *r = row_of(range);
  return r == nullptr ? "unknown" : r->name;
}

int nhid_map_to_itable32_range(int range) {
  const range_row *r = row_of(range);
  return r == nullptr ? 0 : r->itable_range;
}
