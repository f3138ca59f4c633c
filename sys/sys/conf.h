#pragma once
// Character devices: the driver's device switch and the device record.

#include "sys/cdefs.h"
#include "sys/types.h"

// The host's signal header names a macro like one of the record's fields.
#if defined(HALVERN_HOST_CXX)
#undef si_uid
#endif

struct cdev;
struct thread;
struct uio;
struct bio;

typedef int d_open_t(struct cdev *dev, int oflags, int devtype, struct thread *td);
typedef int d_close_t(struct cdev *dev, int fflag, int devtype, struct thread *td);
typedef int d_read_t(struct cdev *dev, struct uio *uio, int ioflag);
typedef int d_write_t(struct cdev *dev, struct uio *uio, int ioflag);
typedef int d_ioctl_t(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td);
typedef int d_poll_t(struct cdev *dev, int events, struct thread *td);
typedef void d_strategy_t(struct bio *bp);

#define D_VERSION 0x17032005
#define D_DISK 0x00000002
#define D_TTY 0x00000004
#define D_TRACKCLOSE 0x00080000
#define D_NEEDGIANT 0x00400000

// interim: the entry points the drivers so far fill in; the remaining
// entries, switch preparation and the Giant wrappers come with the
// character-device code.
struct cdevsw {
  int d_version;
  u_int d_flags;
  const char *d_name;
  d_open_t *d_open;
  void *d_fdopen;
  d_close_t *d_close;
  d_read_t *d_read;
  d_write_t *d_write;
  d_ioctl_t *d_ioctl;
  d_poll_t *d_poll;
  void *d_mmap;
  d_strategy_t *d_strategy;
};

struct cdev {
  u_int si_flags;
  uid_t si_uid;
  gid_t si_gid;
  mode_t si_mode;
  u_int si_drv0;  // the minor number
  const char *si_name;
  void *si_drv1, *si_drv2;
  struct cdevsw *si_devsw;
  int32_t si_iosize_max;  // largest raw transfer; below a page means unset
  struct cdev *si_next;  // interim: the table of named devices
  char si_namebuf[64];
};

#define SI_NAMED 0x0004

#define UID_ROOT 0
#define GID_WHEEL 0

__BEGIN_DECLS
struct cdev *make_dev(struct cdevsw *devsw, int minornr, uid_t uid, gid_t gid, int perms, const char *fmt, ...)
    __printflike(6, 7);
void destroy_dev(struct cdev *dev);
const char *devtoname(struct cdev *dev);

// interim: the device file system publishes the nodes; until it exists a
// device is found by its name here.
struct cdev *dev_lookup_name(const char *name);
__END_DECLS
