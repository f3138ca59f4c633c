#pragma once
// Raw character-device I/O straight to and from the caller's memory.

#include "sys/cdefs.h"
#include "sys/conf.h"
#include "sys/types.h"

struct bio;
struct uio;

__BEGIN_DECLS
int physio(struct cdev *dev, struct uio *uio, int ioflag);
__END_DECLS
