#pragma once
// Devfs rules: which device nodes a mount shows, and with which owner, group
// and mode. Rules live in numbered rulesets that all mounts share.

#include "sys/cdefs.h"
#include "sys/ioccom.h"
#include "sys/types.h"

struct devfs_mnt;
struct devfs_dirent;
struct thread;

#define DEVFS_MAGIC 0xdb0a087a

// A rule as user space gives it.
struct devfs_rule {
  uint32_t dr_magic;
  uint32_t dr_id;      // rule number low, ruleset number high
  uint32_t dr_icond;
  uint32_t dr_dswflags;
  char dr_pathptrn[200];
  uint32_t dr_iacts;
  uint32_t dr_bacts;
  uint32_t dr_uid;
  uint32_t dr_gid;
  uint16_t dr_mode;
  uint16_t dr_incset;
};
static_assert(sizeof(struct devfs_rule) == 236);

#define DRC_DSWFLAGS 0x1
#define DRC_PATHPTRN 0x2
#define DRA_BACTS 0x1
#define DRA_UID 0x2
#define DRA_GID 0x4
#define DRA_MODE 0x8
#define DRA_INCSET 0x10
#define DRB_HIDE 0x1
#define DRB_UNHIDE 0x2

#define mkrid(rsn, rn) ((uint32_t)(rsn) << 16 | (uint16_t)(rn))
#define rid2rsn(rid) ((uint16_t)((rid) >> 16))
#define rid2rn(rid) ((uint16_t)(rid))

#define DEVFSIO_RADD _IOWR('D', 0, struct devfs_rule)
#define DEVFSIO_RDEL _IOW('D', 1, uint32_t)
#define DEVFSIO_RAPPLY _IOW('D', 2, struct devfs_rule)
#define DEVFSIO_RAPPLYID _IOW('D', 3, uint32_t)
#define DEVFSIO_RGETNEXT _IOWR('D', 4, struct devfs_rule)
#define DEVFSIO_SUSE _IOW('D', 10, uint16_t)
#define DEVFSIO_SAPPLY _IOW('D', 11, uint16_t)
#define DEVFSIO_SGETNEXT _IOWR('D', 12, uint16_t)

__BEGIN_DECLS
// A rule ioctl on a devfs mount, with the mount lock held exclusively: 0, an
// errno, or -3 for a command that is not a rule command.
int devfs_rules_ioctl(struct devfs_mnt *dm, u_long cmd, void *data, struct thread *td);
// Drops the mount's ruleset at unmount.
void devfs_rules_cleanup(struct devfs_mnt *dm);
__END_DECLS
