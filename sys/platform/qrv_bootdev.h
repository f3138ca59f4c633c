#pragma once
// The routing engine's boot devices, as the root mount asks for them.

#include "sys/cdefs.h"

#include <cstddef>

__BEGIN_DECLS
// Writes the root-mount string of the current boot device into buf
// (size bytes); non-zero when there is one.
int pavrin_set_rootdev_to_bootdev(char *buf, size_t size);
__END_DECLS
