#pragma once
// Character devices: the driver's device switch, the device record, unit
// and minor numbers, and device cloning.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

// The host's signal header names a macro like one of the record's fields.
#if defined(HALVERN_HOST_CXX)
#undef si_uid
#endif

struct cdev;
struct thread;
struct uio;
struct bio;
struct knote;
struct ucred;
struct cdevsw;

typedef int d_open_t(struct cdev *dev, int oflags, int devtype, struct thread *td);
typedef int d_fdopen_t(struct cdev *dev, int oflags, struct thread *td, int fdidx);
typedef int d_close_t(struct cdev *dev, int fflag, int devtype, struct thread *td);
typedef int d_read_t(struct cdev *dev, struct uio *uio, int ioflag);
typedef int d_write_t(struct cdev *dev, struct uio *uio, int ioflag);
typedef int d_ioctl_t(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td);
typedef int d_poll_t(struct cdev *dev, int events, struct thread *td);
typedef int d_mmap_t(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int nprot);
typedef void d_strategy_t(struct bio *bp);
typedef int d_kqfilter_t(struct cdev *dev, struct knote *kn);
typedef void d_purge_t(struct cdev *dev);
typedef int dumper_t(void *priv, void *virtual_, vm_offset_t physical, off_t offset, size_t length);

#define D_VERSION 0x17032005
#define D_DISK 0x00000002
#define D_TTY 0x00000004
#define D_MEM 0x00000008
#define D_TRACKCLOSE 0x00080000
#define D_MMAP_ANON 0x00100000
#define D_PSEUDO 0x00200000
#define D_NEEDGIANT 0x00400000
#define D_INIT 0x80000000u

struct cdevsw {
  int d_version;
  u_int d_flags;
  const char *d_name;
  d_open_t *d_open;
  d_fdopen_t *d_fdopen;
  d_close_t *d_close;
  d_read_t *d_read;
  d_write_t *d_write;
  d_ioctl_t *d_ioctl;
  d_poll_t *d_poll;
  d_mmap_t *d_mmap;
  d_strategy_t *d_strategy;
  dumper_t *d_dump;
  d_kqfilter_t *d_kqfilter;
  d_purge_t *d_purge;
  void *d_spare[7];
  list_head<struct cdev> d_devs;  // the switch's named records; kept by the device code
  void *d_spare2;
  struct cdevsw *d_giantcopy;  // the driver's own entries of a Giant-wrapped switch
};

struct cdev {
  void *si_devfs_rec;  // the enclosing device-file-system record
  u_int si_flags;
  struct {
    int32_t tv_sec, tv_nsec;
  } si_atime, si_ctime, si_mtime;
  uid_t si_uid;
  gid_t si_gid;
  uint16_t si_mode;
  struct ucred *si_cred;
  u_int si_drv0;  // the minor number
  int si_refcount;
  list_entry<cdev> si_list;
  list_entry<cdev> si_clone;
  list_head<cdev> si_children;
  list_entry<cdev> si_siblings;
  struct cdev *si_parent;
  const char *si_name;
  void *si_drv1, *si_drv2;
  struct cdevsw *si_devsw;
  void *si_spare[2];
  void *si_snapdata;  // the snapshots of the UFS volume on the device
  int32_t si_iosize_max;  // largest raw transfer; below a page means unset
  int si_usecount;
  int si_threadcount;
  void *si_tty;
  char si_namebuf[64];
};

#define SI_ALIAS 0x0002
#define SI_NAMED 0x0004
#define SI_CHEAPCLONE 0x0008
#define SI_CHILD 0x0010
#define SI_CLONELIST 0x0200

#define UID_ROOT 0
#define GID_WHEEL 0
#define GID_KMEM 2

struct clonedevs {
  list_head<cdev> head;
};

// Unit and minor numbers: bits 8-15 of a minor are the major number of the
// user-visible device number and never used.
constexpr int unit2minor(int u) { return (u & 0xff) | ((u << 8) & static_cast<int>(0xffff0000u)); }
constexpr int minor2unit(int m) { return (m & 0xff) | ((m >> 8) & 0xffff00); }
constexpr int umajor(uint32_t x) { return static_cast<int>((x >> 8) & 0xff); }
constexpr int uminor(uint32_t x) { return static_cast<int>(x & 0xffff00ffu); }

__BEGIN_DECLS
extern struct cdevsw dead_cdevsw;

void dev_lock(void);
void dev_unlock(void);
void dev_ref(struct cdev *dev);
void dev_refl(struct cdev *dev);
void dev_rel(struct cdev *dev);
struct cdevsw *dev_refthread(struct cdev *dev);
void dev_relthread(struct cdev *dev);

struct cdev *make_dev(struct cdevsw *devsw, int minornr, uid_t uid, gid_t gid, int perms, const char *fmt, ...)
    __printflike(6, 7);
struct cdev *make_dev_cred(struct cdevsw *devsw, int minornr, struct ucred *cr, uid_t uid, gid_t gid, int perms,
                           const char *fmt, ...) __printflike(7, 8);
struct cdev *make_dev_alias(struct cdev *pdev, const char *fmt, ...) __printflike(2, 3);
void dev_depends(struct cdev *pdev, struct cdev *cdev);
void dev_dependsl(struct cdev *pdev, struct cdev *cdev);
void destroy_dev(struct cdev *dev);
void destroy_devl(struct cdev *dev);
const char *devtoname(struct cdev *dev);
int minor(struct cdev *dev);
int dev2unit(struct cdev *dev);

int dev_stdclone(char *name, char **namep, const char *stem, int *unit);
void clone_setup(struct clonedevs **cdp);
int clone_create(struct clonedevs **cdp, struct cdevsw *csw, int *up, struct cdev **dp, int extra);
void clone_cleanup(struct clonedevs **cdp);

int nullop(void);
int eopnotsupp(void);
int enxio(void);
int enodev(void);
void dead_strategy(struct bio *bp);
void no_strategy(struct bio *bp);
int no_poll(struct cdev *dev, int events, struct thread *td);

// The device file system until it exists: a published record is found by
// its name here.
struct cdev *dev_lookup_name(const char *name);
__END_DECLS
