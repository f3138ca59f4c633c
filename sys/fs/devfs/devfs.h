#pragma once
// The device file system's directory trees: one per mount, built from the
// published devices and brought up to date whenever the devices changed.

#include "fs/devfs/devfs_int.h"
#include "sys/conf.h"
#include "sys/cdefs.h"
#include "sys/dirent.h"
#include "sys/queue.h"
#include "sys/sx.h"
#include "sys/time.h"
#include "sys/types.h"

struct cdev;
struct cdev_priv;
struct mount;
struct vnode;
struct componentname;
struct thread;

#define DE_WHITEOUT 0x1  // hidden
#define DE_DOT 0x2
#define DE_DOTDOT 0x4

#define DEVFS_ROOTINO 2
#define DEVFS_PATH_MAX 64  // the buffer devfs_fqpn fills

struct devfs_dirent {
  struct cdev_priv *de_cdp;     // device or alias entries; else null
  int32_t de_inode;
  uint32_t de_flags;
  struct dirent *de_dirent;     // the directory record after the entry
  tailq_entry<devfs_dirent> de_list;
  tailq_head<devfs_dirent> de_dlist;  // a directory's entries, "." and ".." first
  struct devfs_dirent *de_dir;
  int32_t de_links;
  uint16_t de_mode;
  uid_t de_uid;
  gid_t de_gid;
  struct timespec de_atime, de_mtime, de_ctime;
  struct vnode *de_vnode;
  char *de_symlink;
};

using devfs_dlist = tailq<devfs_dirent, &devfs_dirent::de_list>;

#define CDP_ACTIVE 0x1  // published and not destroyed

// Devfs's part of a device: the block devfs_alloc makes is this record, the
// cdev first. The device mutex guards everything after the cdev.
struct cdev_priv {
  struct cdev cdp_c;
  tailq_entry<cdev_priv> cdp_list;  // on cdevp_list
  int32_t cdp_inode;
  uint32_t cdp_flags;
  int32_t cdp_inuse;      // mounts holding an entry for the device
  int32_t cdp_maxdirent;  // last slot of cdp_dirents
  struct devfs_dirent **cdp_dirents;
  struct devfs_dirent *cdp_dirent0;
};

struct devfs_mnt {
  u_int dm_idx;                 // mount index, from devfs_unr
  struct mount *dm_mount;
  struct devfs_dirent *dm_rootdir;
  u_int dm_generation;          // devfs_generation at the last population
  struct sx dm_lock;            // "devfsmount": the tree
  uint16_t dm_ruleset;          // 0: none
};

__BEGIN_DECLS
// The user-visible number of a device: its inode, or -1 for none.
int dev2udev(struct cdev *dev);

// A mount's tree: made with its root, brought up to date, torn down.
struct devfs_mnt *devfs_mnt_alloc(struct mount *mp);
void devfs_mnt_free(struct devfs_mnt *dm);
void devfs_populate(struct devfs_mnt *dm);
void devfs_cleanup(struct devfs_mnt *dm);

struct devfs_dirent *devfs_find(struct devfs_dirent *dd, const char *name, int namelen);
struct devfs_dirent *devfs_newdirent(const char *name, int namelen);
struct devfs_dirent *devfs_vmkdir(struct devfs_mnt *dm, const char *name, int namelen,
                                  struct devfs_dirent *dotdot, u_int inode);
void devfs_delete(struct devfs_mnt *dm, struct devfs_dirent *de);
void devfs_purge(struct devfs_mnt *dm, struct devfs_dirent *dd);
// The path of a name in a directory, from the mount's root, built at the end
// of buf (DEVFS_PATH_MAX bytes); null when it does not fit.
char *devfs_fqpn(char *buf, struct devfs_mnt *dm, struct devfs_dirent *dd, const char *name,
                 int namelen);
// An inode for a directory or link the tree makes itself.
int devfs_take_ino(void);
// The vnode of an entry, locked exclusively: its own while it lives, else a
// new one. ENOENT for a device that is no longer active.
[[nodiscard]] int devfs_allocv(struct devfs_dirent *de, struct mount *mp, struct vnode **vpp,
                               struct thread *td);
struct fileops;
struct vfsconf;
struct vop_vector;
extern const struct fileops devfs_ops_f;
extern const struct vop_vector devfs_vnodeops;
extern const struct vop_vector devfs_specops;
extern struct vfsconf devfs_vfsconf;
// The mount's rules applied to a new entry.
void devfs_rules_apply(struct devfs_mnt *dm, struct devfs_dirent *de);
__END_DECLS
