// What the IPv4 link families share for unnumbered units: the table of a
// borrower's own next hops, and the hand-over of a donor's address changes
// to its borrowers.

#include "netinet/ip_var.h"

#include "libkern/itable.h"
#include "net/if_unnumbered.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

int iff_unnum_nh_table_op(int op, rnh_t *nh, iff_t *iff) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  struct itable32 *table = (iff->iff_flags & IFFF_UNNUMBERED) ? iff_unnum_of(iff)->iffu_nh_table : nullptr;
  if (table == nullptr) return ENOENT;
  uint32_t key = nh->rnh_index;
  if (op == IFOP_ADD) return itable32_insert(table, nh, &key);
  if (itable32_lookup(table, &key) == nullptr) return ENOENT;
  if (op == IFOP_DELETE) itable32_remove(table, &key);
  return 0;
}

void in_unnum_donor_ifa_op(int op, iff_t *iff, ifa_t *ifa) {
  if (!(iff->iff_uflags & IFFU_DONOR)) return;
  int error = iff_unnum_donor_ifa_op(op, ifa, iff);
  if (error != 0 && error != EINVAL)
    panic("%s(): error from iff_unnum_donor_ifa_op, op %u: %s\n", "in_unnum_donor_ifa_op", static_cast<unsigned>(op),
          strerror(error));
}
