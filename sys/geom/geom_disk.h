#pragma once
// Disks as drivers publish them: a driver fills a disk record and hands it
// to disk_create; the "DISK" class makes it a provider.

#include "sys/cdefs.h"
#include "sys/conf.h"
#include "sys/types.h"

struct bio;
struct g_class;
struct devstat;
struct g_geom;
struct thread;

#define DISK_VERSION 0x58561059

typedef int disk_open_t(struct disk *dp);
typedef int disk_close_t(struct disk *dp);
typedef void disk_strategy_t(struct bio *bp);
typedef int disk_ioctl_t(struct disk *dp, u_long cmd, void *data, int fflag, struct thread *td);

struct disk {
  // The framework's.
  struct g_geom *d_geom;
  struct devstat *d_devstat;
  int d_destroyed;
  // The driver's.
  u_int d_flags;
  const char *d_name;
  int d_unit;
  disk_open_t *d_open;
  disk_close_t *d_close;
  disk_strategy_t *d_strategy;
  disk_ioctl_t *d_ioctl;
  dumper_t *d_dump;
  u_int d_sectorsize;
  off_t d_mediasize;
  u_int d_fwsectors;
  u_int d_fwheads;
  u_int d_maxsize;
  u_int d_stripeoffset;
  u_int d_stripesize;
  void *d_drv1;
};

#define DISKFLAG_NEEDSGIANT 0x1
#define DISKFLAG_OPEN 0x2
#define DISKFLAG_CANDELETE 0x4

__BEGIN_DECLS
extern struct g_class g_disk_class;
struct disk *disk_alloc(void);
void disk_create(struct disk *dp, int version);
void disk_destroy(struct disk *dp);
void disk_gone(struct disk *dp);
__END_DECLS
