#pragma once
// Allocation of bios.
// interim: a plain allocation of zeroed bios; the storage layer's bio zone
// replaces it.

#include "sys/bio.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
struct bio *g_new_bio(void);
void g_destroy_bio(struct bio *bp);
__END_DECLS
