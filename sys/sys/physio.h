#pragma once
// Raw character-device I/O straight to and from the caller's memory.

#include "sys/cdefs.h"
#include "sys/types.h"

struct bio;
struct uio;

// interim: the device switch and record reduced to what raw I/O reads; the
// character-device code's own records take their place (with these fields).
struct cdevsw {
  int d_version;
  u_int d_flags;
  const char *d_name;
  void (*d_strategy)(struct bio *bp);
};

struct cdev {
  const char *si_name;
  struct cdevsw *si_devsw;
  int32_t si_iosize_max;  // largest raw transfer; below a page means unset
};

__BEGIN_DECLS
int physio(struct cdev *dev, struct uio *uio, int ioflag);
__END_DECLS
