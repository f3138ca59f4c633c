// interim: the unnumbered donor notice of the IPv4 link procedures is not
// built: no borrower hears of a donor's address changes.

#include "net/if_var.h"
#include "sys/cdefs.h"

extern "C" __weak void in_unnum_donor_ifa_op(int, iff_t *, ifa_t *) {}
