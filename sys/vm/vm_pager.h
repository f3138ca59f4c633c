#pragma once
// Physical-I/O buffers shared by raw device I/O and the pagers.

#include "sys/cdefs.h"

struct buf;

__BEGIN_DECLS
struct buf *getpbuf(int *pfreecnt);
void relpbuf(struct buf *bp, int *pfreecnt);
__END_DECLS
