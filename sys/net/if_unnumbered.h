#pragma once
// Unnumbered families: a borrower family that takes its addresses from a
// donor family on another unit.

#include "net/if_var.h"

// What families that can be unnumbered keep right after the generic family
// record.
typedef int (*iff_unnum_cb)(int op, ifa_t *ifa, iff_t *donor, iff_t *borrower);
struct iff_unnum {
  uint32_t iffu_donor;              // the donor's unit index
  struct itable32 *iffu_nh_table;   // the borrower's next hops
  uintptr_t iffu_word;
  iff_unnum_cb iffu_callback;       // called on each change of a donor address
};

// The unnumbered part of a family that can be unnumbered.
static inline struct iff_unnum *iff_unnum_of(iff_t *iff) {
  return reinterpret_cast<struct iff_unnum *>(iff + 1);
}
