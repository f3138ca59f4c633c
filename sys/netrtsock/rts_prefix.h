#pragma once
// Checks of decoded prefixes before the interface or route layer reads
// their bytes.

#include "sys/cdefs.h"
#include "sys/types.h"

struct prefix;

__BEGIN_DECLS
// 0 when the prefix's byte string holds every byte its length needs (an
// absent prefix, or one of length 0 without bytes, passes), else EINVAL.
[[nodiscard]] int rts_prefix_check(const struct prefix *p);
__END_DECLS
