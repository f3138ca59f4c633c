#pragma once
// Mounted file systems: the mount record and its flag words, the statistics
// record a mount keeps, the named mount options, the file-system type record
// with its operations table, and the mount services the file systems share.

#include "sys/cdefs.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/types.h"

#include <cstddef>
#include <cstdint>

struct mount;
struct mntarg;
struct module;
struct netexport;
struct sockaddr;
struct sysctl_req;
struct thread;
struct ucred;
struct iovec;
struct uio;
struct vnode;

MALLOC_DECLARE(M_MOUNT);
MALLOC_DECLARE(M_VNODE_MARKER);

// ---- identifiers and records seen by user programs -----------------------

// File-system id: two 32-bit words, unique among mounted file systems.
// (Not `fsid_t`: the host C library has that name on the hosted board.)
struct fsid {
  int32_t val[2];
};
static_assert(sizeof(struct fsid) == 8);

inline bool fsid_equal(const struct fsid &a, const struct fsid &b) {
  return a.val[0] == b.val[0] && a.val[1] == b.val[1];
}

#define MFSNAMELEN 16  // file-system type name, with its terminator
#define MNAMELEN 88    // mounted-from and mounted-on names, with terminators

// A file system's own name of a node inside a file handle.
#define MAXFIDSZ 16
struct fid {
  uint16_t fid_len;       // bytes of fid_data in use
  uint16_t fid_reserved;  // 0
  char fid_data[MAXFIDSZ];
};
static_assert(sizeof(struct fid) == 20);

// File handle: names a file independently of any path.
struct fhandle {
  struct fsid fh_fsid;
  struct fid fh_fid;
};
static_assert(sizeof(struct fhandle) == 28);

#define STATFS_VERSION 0x20030518

// File-system statistics (472 bytes as user programs see them).
struct statfs {
  uint32_t f_version;        // STATFS_VERSION
  uint32_t f_type;           // file-system type number
  uint64_t f_flags;          // mount flags masked with MF_VISFLAGMASK
  uint64_t f_bsize;          // fundamental block size
  uint64_t f_iosize;         // optimal transfer size
  uint64_t f_blocks;         // total blocks
  uint64_t f_bfree;          // free blocks
  int64_t f_bavail;          // blocks available to non-superusers
  uint64_t f_files;          // total file nodes
  int64_t f_ffree;           // free file nodes
  uint64_t f_syncwrites;     // counts since mount
  uint64_t f_asyncwrites;
  uint64_t f_syncreads;
  uint64_t f_asyncreads;
  uint64_t f_spare[10];
  uint32_t f_namemax;        // longest allowed name length
  uint32_t f_owner;          // user that mounted the file system
  struct fsid f_fsid;
  char f_charspare[80];
  char f_fstypename[MFSNAMELEN];
  char f_mntfromname[MNAMELEN];
  char f_mntonname[MNAMELEN];
};
static_assert(sizeof(struct statfs) == 472);
static_assert(offsetof(struct statfs, f_namemax) == 184);
static_assert(offsetof(struct statfs, f_fsid) == 192);
static_assert(offsetof(struct statfs, f_fstypename) == 280);
static_assert(offsetof(struct statfs, f_mntonname) == 384);

// ---- mount flags ---------------------------------------------------------

// User-visible flags (the flags word; also the flag argument of the mount
// calls, where the command bits appear).
#define MF_READ_ONLY 0x00000001         // "ro", "rdonly"
#define MF_SYNCHRONOUS 0x00000002       // "sync"
#define MF_NO_EXEC 0x00000004           // "noexec"
#define MF_NO_SUID 0x00000008           // "nosuid"
#define MF_UNION 0x00000020             // "union"
#define MF_ASYNC 0x00000040             // "async"
#define MF_LOCAL 0x00001000             // the file system is stored locally
#define MF_QUOTA 0x00002000             // quotas are on for some type
#define MF_EXPORTED 0x00000100          // exported by the network file server
#define MF_DEFAULT_EXPORT 0x00000200    // a default export is in force
#define MF_ROOTFS 0x00004000            // the root file system
#define MF_USER 0x00008000              // mounted by an unprivileged user
#define MF_UPDATE 0x00010000            // command: change an existing mount
#define MF_RELOAD 0x00040000            // command: reload a read-only file system
#define MF_FORCE 0x00080000             // command: "force"
#define MF_SUIDDIR 0x00100000           // "suiddir"
#define MF_SOFTDEP 0x00200000           // metadata writes ordered by soft updates
#define MF_NO_SYMFOLLOW 0x00400000      // "nosymfollow"
#define MF_SNAPSHOT 0x01000000          // command: "snapshot"
#define MF_MULTILABEL 0x04000000        // "multilabel"
#define MF_BY_FSID 0x08000000           // unmount command: the path is "FSID:%d:%d"
#define MF_ACLS 0x08000000              // "acls": access control lists kept (the flags word)
#define MF_NO_ATIME 0x10000000          // "noatime"
#define MF_PUBLIC_EXPORT 0x20000000     // the public export
#define MF_NO_CLUSTER_READ 0x40000000   // "noclusterr"
#define MF_NO_CLUSTER_WRITE 0x80000000  // "noclusterw"

#define MF_VISFLAGMASK 0xfef0ffefu  // all but the command bits, 0x10 and 0x20000
#define MF_UPDATEMASK 0xdad0806eu   // what a mount or update may change (~0x252f7f91)

// Kernel flags, under the interlock.
#define MK_FORCED_UNMOUNT 0x00000001  // a forced unmount is in progress
#define MK_UNMOUNT 0x01000000         // an unmount is in progress
#define MK_UNMOUNT_WAIT 0x02000000    // someone sleeps on the record until the unmount ends
#define MK_SUSPEND2 0x04000000        // second stage of write suspension
#define MK_SUSPEND 0x08000000         // write suspension requested: new writers wait
#define MK_SUSPENDED 0x10000000       // the file system reached suspension
#define MK_MPSAFE 0x20000000          // the file system runs without Giant
#define MK_NO_NOTES 0x80000000u       // its vnodes get no kqueue notes

// Wait modes of the sync and fsync operations.
#define MNT_WAIT 1    // wait for the writes
#define MNT_NOWAIT 2  // start the writes without waiting
#define MNT_LAZY 3    // the syncer's lazy pass

// ---- mount options -------------------------------------------------------

struct mount_option {
  tailq_entry<mount_option> link;
  char *name;   // NUL-terminated
  void *value;  // bytes, or null
  int32_t len;  // value length; 0 when there is no value
};
using mount_option_list = tailq<mount_option, &mount_option::link>;

// ---- the mount record ----------------------------------------------------

struct mount {
  tailq_entry<mount> mnt_list;                // in mountlist
  struct vfsops *mnt_op;                      // the file system's operations
  struct vfsconf *mnt_vfc;                    // the type; its count counts mounts
  struct vnode *mnt_vnodecovered;             // null for the root file system
  struct vnode *mnt_syncer;                   // null while read-only
  tailq_head<struct vnode> mnt_nvnodelist;    // vnodes and markers (interlock)
  struct lockmgr_lock mnt_lock;               // "vfslock": shared by busy holders
  struct mtx mnt_mtx;                         // "struct mount mtx", the interlock
  // Guarded by the interlock:
  int32_t mnt_writeopcount;                   // writes in progress
  uint32_t mnt_flag;                          // MF_* flags
  mount_option_list *mnt_opt;                 // options in force
  mount_option_list *mnt_optnew;              // options of a mount or update in progress
  uint32_t mnt_kern_flag;                     // MK_* flags (interlock)
  uint32_t mnt_maxsymlinklen;                 // longest inline symbolic link
  struct statfs mnt_stat;                     // statistics
  struct ucred *mnt_cred;                     // copy of the mounter's credential
  void *mnt_data;                             // the file system's own mount data
  uint32_t mnt_time;                          // last write time, seconds
  uint32_t mnt_iosize_max;                    // largest transfer for clustering
  struct netexport *mnt_export;               // network export list
  // Guarded by the interlock:
  uint32_t mnt_nvnodelistsize;                // vnodes on the list
  uint32_t mnt_hashseed;                      // seed of the vnode hash
  uint32_t mnt_markercnt;                     // markers on the vnode list
  uint32_t mnt_holdcnt;                       // holders that keep the record alive
  uint32_t mnt_holdcntwaiters;                // threads waiting for holdcnt 0
  int32_t mnt_secondary_writes;               // secondary writes in progress
  uint32_t mnt_secondary_accwrites;           // secondary writes ever started
  uint32_t mnt_ref;                           // references taken by vfs_ref
};

#define MNT_ILOCK(mp) mtx_lock(&(mp)->mnt_mtx)
#define MNT_IUNLOCK(mp) mtx_unlock(&(mp)->mnt_mtx)
#define MNT_MTX(mp) (&(mp)->mnt_mtx)

// The kernel-wide list of mounts, under mountlist_mtx ("mountlist").
using mount_list = tailq<mount, &mount::mnt_list>;
extern mount_list mountlist;
extern struct mtx mountlist_mtx;

// Giant rule: a file system needs Giant when mpsafe_vfs is 0 or its mount
// lacks MK_MPSAFE. `mpsafe_vfs` is the tunable "debug.mpsafevfs".
extern int mpsafe_vfs;
inline bool VFS_NEEDSGIANT(const struct mount *mp) {
  return !mpsafe_vfs || (mp != nullptr && (mp->mnt_kern_flag & MK_MPSAFE) == 0);
}

// ---- file-system types ---------------------------------------------------

#define VFS_VERSION 0x19660120u

// Type flags.
#define VFC_NETWORK 0x00020000    // a network file system
#define VFC_READ_ONLY 0x00040000  // writes are not supported
#define VFC_SYNTHETIC 0x00080000  // the data is made up by the kernel
#define VFC_LOOPBACK 0x00100000   // a layer over another file system

struct vfsconf {
  uint32_t vfc_version;          // VFS_VERSION
  char vfc_name[MFSNAMELEN];     // "ufs", "cd9660", ...
  struct vfsops *vfc_vfsops;
  int32_t vfc_typenum;           // assigned at registration; -1 in the static records
  int32_t vfc_refcount;          // mounts of this type
  uint32_t vfc_flags;            // VFC_*
  void *vfc_opts;                // option declarations; none in this kernel
  tailq_entry<vfsconf> vfc_list;
};

// What vfs.conflist and vfs.generic return per type (36 bytes).
struct xvfsconf {
  uint32_t vfc_vfsops;  // always 0
  char vfc_name[MFSNAMELEN];
  int32_t vfc_typenum;
  int32_t vfc_refcount;
  uint32_t vfc_flags;
  uint32_t vfc_next;    // always 0
};
static_assert(sizeof(struct xvfsconf) == 36);

using vfsconf_list = tailq<vfsconf, &vfsconf::vfc_list>;
extern vfsconf_list vfsconf;
extern int maxvfsconf;

// A file system's operations; the registration fills empty slots that have a
// default (vfs_std*).
typedef int vfs_cmount_t(struct mntarg *ma, void *data, int flags, struct thread *td);
typedef int vfs_unmount_t(struct mount *mp, int mntflags, struct thread *td);
typedef int vfs_root_t(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
typedef int vfs_quotactl_t(struct mount *mp, int cmds, uid_t uid, void *arg, struct thread *td);
typedef int vfs_statfs_t(struct mount *mp, struct statfs *sbp, struct thread *td);
typedef int vfs_sync_t(struct mount *mp, int waitfor, struct thread *td);
typedef int vfs_vget_t(struct mount *mp, ino_t ino, int flags, struct vnode **vpp);
typedef int vfs_fhtovp_t(struct mount *mp, struct fid *fhp, struct vnode **vpp);
typedef int vfs_checkexp_t(struct mount *mp, struct sockaddr *nam, int *extflagsp, struct ucred **credanonp);
typedef int vfs_vptofh_t(struct vnode *vp, struct fid *fhp);
typedef int vfs_init_t(struct vfsconf *vfc);
typedef int vfs_uninit_t(struct vfsconf *vfc);
typedef int vfs_extattrctl_t(struct mount *mp, int cmd, struct vnode *filename_vp, int attrnamespace,
                             const char *attrname, struct thread *td);
typedef int vfs_mount_t(struct mount *mp, struct thread *td);
typedef int vfs_sysctl_t(struct mount *mp, int op, struct sysctl_req *req);

struct vfsops {
  vfs_mount_t *vfs_mount;
  vfs_cmount_t *vfs_cmount;
  vfs_unmount_t *vfs_unmount;
  vfs_root_t *vfs_root;
  vfs_quotactl_t *vfs_quotactl;
  vfs_statfs_t *vfs_statfs;
  vfs_sync_t *vfs_sync;
  vfs_vget_t *vfs_vget;
  vfs_fhtovp_t *vfs_fhtovp;
  vfs_checkexp_t *vfs_checkexp;
  vfs_vptofh_t *vfs_vptofh;
  vfs_init_t *vfs_init;
  vfs_uninit_t *vfs_uninit;
  vfs_extattrctl_t *vfs_extattrctl;
  vfs_sysctl_t *vfs_sysctl;
};

inline int VFS_MOUNT(struct mount *mp, struct thread *td) { return mp->mnt_op->vfs_mount(mp, td); }
inline int VFS_UNMOUNT(struct mount *mp, int flags, struct thread *td) {
  return mp->mnt_op->vfs_unmount(mp, flags, td);
}
inline int VFS_ROOT(struct mount *mp, int flags, struct vnode **vpp, struct thread *td) {
  return mp->mnt_op->vfs_root(mp, flags, vpp, td);
}
inline int VFS_QUOTACTL(struct mount *mp, int cmd, uid_t uid, void *arg, struct thread *td) {
  return mp->mnt_op->vfs_quotactl(mp, cmd, uid, arg, td);
}
inline int VFS_STATFS(struct mount *mp, struct statfs *sbp, struct thread *td) {
  return mp->mnt_op->vfs_statfs(mp, sbp, td);
}
inline int VFS_SYNC(struct mount *mp, int waitfor, struct thread *td) {
  return mp->mnt_op->vfs_sync(mp, waitfor, td);
}
inline int VFS_VGET(struct mount *mp, ino_t ino, int flags, struct vnode **vpp) {
  return mp->mnt_op->vfs_vget(mp, ino, flags, vpp);
}
inline int VFS_FHTOVP(struct mount *mp, struct fid *fhp, struct vnode **vpp) {
  return mp->mnt_op->vfs_fhtovp(mp, fhp, vpp);
}
inline int VFS_VPTOFH(struct mount *mp, struct vnode *vp, struct fid *fhp) {
  return mp->mnt_op->vfs_vptofh(vp, fhp);
}
inline int VFS_CHECKEXP(struct mount *mp, struct sockaddr *nam, int *exflagsp, struct ucred **credp) {
  return mp->mnt_op->vfs_checkexp(mp, nam, exflagsp, credp);
}
inline int VFS_EXTATTRCTL(struct mount *mp, int cmd, struct vnode *fvp, int ns, const char *name,
                          struct thread *td) {
  return mp->mnt_op->vfs_extattrctl(mp, cmd, fvp, ns, name, td);
}
inline int VFS_SYSCTL(struct mount *mp, int op, struct sysctl_req *req) {
  return mp->mnt_op->vfs_sysctl(mp, op, req);
}

// Defaults of the empty slots.
vfs_root_t vfs_stdroot;
vfs_quotactl_t vfs_stdquotactl;
vfs_statfs_t vfs_stdstatfs;
vfs_sync_t vfs_stdnosync;
vfs_sync_t vfs_stdsync;
vfs_vget_t vfs_stdvget;
vfs_fhtovp_t vfs_stdfhtovp;
vfs_checkexp_t vfs_stdcheckexp;
vfs_vptofh_t vfs_stdvptofh;
vfs_init_t vfs_stdinit;
vfs_uninit_t vfs_stduninit;
vfs_extattrctl_t vfs_stdextattrctl;
vfs_sysctl_t vfs_stdsysctl;

[[nodiscard]] int vfs_register(struct vfsconf *vfc);
[[nodiscard]] int vfs_unregister(struct vfsconf *vfc);
int vfs_modevent(struct module *mod, int type, void *data);
struct vfsconf *vfs_byname(const char *name);
struct vfsconf *vfs_byname_kld(const char *name, struct thread *td, int *error);

// ---- the mount record: life, references, statistics, walks ---------------

[[nodiscard]] int vfs_mount_alloc(struct vnode *vp, struct vfsconf *vfsp, const char *fspath, struct thread *td,
                                  struct mount **mpp);
void vfs_mount_destroy(struct mount *mp, struct thread *td);
void vfs_ref(struct mount *mp);
void vfs_rel(struct mount *mp);
[[nodiscard]] int __vfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
void vfs_mountedfrom(struct mount *mp, const char *from);

// Safe walk over a mount's vnode list; the interlock is held throughout and
// dropped only inside these routines. A walk left early ends with
// __mnt_vnode_markerfree.
struct vnode *__mnt_vnode_first(struct vnode **mvp, struct mount *mp);
struct vnode *__mnt_vnode_next(struct vnode **mvp, struct mount *mp);
void __mnt_vnode_markerfree(struct vnode **mvp, struct mount *mp);

#define MNT_VNODE_FOREACH(vp, mp, mvp) \
  for ((vp) = __mnt_vnode_first(&(mvp), (mp)); (vp) != nullptr; (vp) = __mnt_vnode_next(&(mvp), (mp)))
#define MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp) __mnt_vnode_markerfree(&(mvp), (mp))

// ---- options -------------------------------------------------------------

[[nodiscard]] int vfs_buildopts(struct uio *auio, mount_option_list **options);
void vfs_freeopts(mount_option_list *opts);
void vfs_freeopt(mount_option_list *opts, struct mount_option *opt);
void vfs_sanitizeopts(mount_option_list *opts);
void vfs_mergeopts(mount_option_list *toopts, mount_option_list *opts);
[[nodiscard]] int vfs_getopt(mount_option_list *opts, const char *name, void **buf, int *len);
char *vfs_getopts(mount_option_list *opts, const char *name, int *error);
int vfs_flagopt(mount_option_list *opts, const char *name, uint32_t *w, uint32_t val);
int vfs_scanopt(mount_option_list *opts, const char *name, const char *fmt, ...);
[[nodiscard]] int vfs_copyopt(mount_option_list *opts, const char *name, void *dest, int len);
[[nodiscard]] int vfs_filteropt(mount_option_list *opts, const char **legal);

// Kernel-built option lists: name/value buffer pairs ready for
// vfs_buildopts, and the buffers the list made itself.
struct mntaarg {
  slist_entry<mntaarg> next;
  // the data follows
};
struct mntarg {
  struct iovec *v;               // name, value, name, value, ...
  int32_t len;                   // buffers in v: twice the options
  int32_t error;                 // first error met while building
  slist_head<struct mntaarg> list;  // buffers to release with the list
};

struct mntarg *mount_arg(struct mntarg *ma, const char *name, const void *val, int len);
struct mntarg *mount_argb(struct mntarg *ma, int flag, const char *name);
struct mntarg *mount_argf(struct mntarg *ma, const char *name, const char *fmt, ...) __printflike(3, 4);
struct mntarg *mount_argsu(struct mntarg *ma, const char *name, const void *uval, int len);
void free_mntarg(struct mntarg *ma);

// ---- mount services ------------------------------------------------------

[[nodiscard]] int vfs_busy(struct mount *mp, int flags, struct mtx *interlkp, struct thread *td);
void vfs_unbusy(struct mount *mp, struct thread *td);
struct mount *vfs_getvfs(const struct fsid *fsid);
void vfs_getnewfsid(struct mount *mp);
[[nodiscard]] int vfs_suser(struct mount *mp, struct thread *td);

// The counter of new file-system ids, under mntid_mtx ("mntid", made with
// the vnode tables at start-up).
extern struct mtx mntid_mtx;
extern uint16_t mntid_base;

// Checks and values shared by the file systems.
struct timespec;
void vfs_timestamp(struct timespec *tsp);  // now, at vfs.timestamp_precision
uint64_t init_va_filerev(void);            // first file revision of a new node
int vn_isdisk(struct vnode *vp, int *errp);
[[nodiscard]] int extattr_check_cred(struct vnode *vp, int attrnamespace, struct ucred *cred, struct thread *td,
                                     int access);
void vfs_mark_atime(struct vnode *vp, struct thread *td);
extern int busyprt;  // debug.busyprt: vflush prints the busy vnodes it finds

// vflush flags.
#define FLUSH_SKIP_SYSTEM 0x0001  // leave VV_SYSTEM vnodes alone
#define FLUSH_FORCE 0x0002        // reclaim vnodes that are in use
#define FLUSH_WRITE_CLOSE 0x0004  // only vnodes open for writing or unlinked

[[nodiscard]] int vflush(struct mount *mp, int rootrefs, int flags, struct thread *td);
void vfs_msync(struct mount *mp, int flags);
void vfs_unmountall(void);

// ---- mounting and unmounting ---------------------------------------------

// vfs.usermount: unprivileged users may mount and unmount when non-zero.
extern int usermount;

// Option names and values of one mount request may each be this long.
#define MOUNT_OPTION_MAX 65536

// The workers: flags are MF_* with the command bits; the option list passes
// to the mount on success and is released on failure.
[[nodiscard]] int vfs_donmount(struct thread *td, uint32_t fsflags, struct uio *fsoptions);
[[nodiscard]] int vfs_domount(struct thread *td, const char *fstype, const char *fspath, uint32_t fsflags,
                              mount_option_list *optlist);
// dounmount drops a reference the caller took on mp (vfs_ref).
[[nodiscard]] int dounmount(struct mount *mp, int flags, struct thread *td);

// The vnode a kernel path names for the mount code, links followed:
// referenced and locked exclusively.
[[nodiscard]] int vfs_mount_lookup(struct thread *td, const char *path, struct vnode **vpp);

// Mounts from inside the kernel. kernel_mount always releases `ma`;
// kernel_vmount takes name/value string pairs ended by a null name.
[[nodiscard]] int kernel_mount(struct mntarg *ma, uint32_t flags);
[[nodiscard]] int kernel_vmount(uint32_t flags, ...);

// ---- the root file system ------------------------------------------------

// Root-mount strings ("type:device"): two that drivers may set, and one
// compiled into the kernel (null unless a root device is configured).
__BEGIN_DECLS
extern const char *rootdevnames[2];
__END_DECLS
extern const char *ctrootdevname;

// A driver still finding the root's device holds the root mount.
struct root_hold_token;
struct root_hold_token *root_mount_hold(const char *identifier);
void root_mount_rel(struct root_hold_token *h);

// Mounts the root file system or panics; the first process, with Giant.
void vfs_mountroot(void);
int vfs_mountroot_try(const char *mountfrom);
int vfs_mountroot_ask(void);
void set_rootvnode(struct thread *td);
void devfs_first(void);
void devfs_fixup(struct thread *td);

// System calls (i386 argument words; the pointers are user addresses).
struct mount_args {
  uint32_t type;
  uint32_t path;
  uint32_t flags;
  uint32_t data;
};
struct unmount_args {
  uint32_t path;
  uint32_t flags;
};
struct nmount_args {
  uint32_t iovp;
  uint32_t iovcnt;
  uint32_t flags;
};
__BEGIN_DECLS
// The syncer vnode of a writable mount (the syncer's code).
int vfs_allocate_syncvnode(struct mount *mp);
int sys_mount(struct thread *td, struct mount_args *uap);
int unmount(struct thread *td, struct unmount_args *uap);
int nmount(struct thread *td, struct nmount_args *uap);
__END_DECLS

// ---- exports -------------------------------------------------------------

// Export flags of an export argument; others are kept for the file server.
#define MF_EXPORT_DELETE 0x00020000  // delete the export list

// The anonymous credential of an export argument, in the exported
// credential form (80 bytes).
#define EXPORT_NGROUPS 16
struct export_anon {
  uint32_t cr_version;  // must be 0
  uint32_t cr_uid;
  int16_t cr_ngroups;
  uint16_t cr_pad;
  uint32_t cr_groups[EXPORT_NGROUPS];
  uint32_t cr_unused;   // a pointer in user space; not used
};
static_assert(sizeof(struct export_anon) == 80);

// Export argument as user programs build it (i386 layout; pointers are user
// addresses).
struct export_args {
  uint32_t ex_flags;
  uint32_t ex_root;          // root user id mapping; not used
  struct export_anon ex_anon;
  uint32_t ex_addr;          // client address
  uint8_t ex_addrlen;
  uint8_t ex_pad1[3];
  uint32_t ex_mask;          // address mask
  uint8_t ex_masklen;
  uint8_t ex_pad2[3];
  uint32_t ex_indexfile;     // public index file name, or 0
};
static_assert(sizeof(struct export_args) == 108);
static_assert(offsetof(struct export_args, ex_addr) == 88);
static_assert(offsetof(struct export_args, ex_masklen) == 100);
static_assert(offsetof(struct export_args, ex_indexfile) == 104);

// The one public export of the system.
struct nfs_public {
  int32_t np_valid;
  struct fhandle np_handle;       // root of the public file system
  struct mount *np_mount;
  char *np_index;            // index file name (M_TEMP), or null
};
extern struct nfs_public nfs_pub;

struct netcred;
[[nodiscard]] int vfs_export(struct mount *mp, struct export_args *argp);
[[nodiscard]] int vfs_setpublicfs(struct mount *mp, struct netexport *nep, struct export_args *argp);
struct netcred *vfs_export_lookup(struct mount *mp, struct sockaddr *nam);
void vfs_free_export(struct mount *mp);  // with the record

// ---- file-system control and events --------------------------------------

// Request written to vfs.ctl (88 bytes).
#define VFS_CTL_VERS1 1
struct vfsidctl {
  int32_t vc_vers;           // VFS_CTL_VERS1
  struct fsid vc_fsid;
  char vc_fstypename[MFSNAMELEN];  // or "*" for any type
  uint32_t vc_op;
  uint32_t vc_ptr;           // user address of the operation's data
  uint32_t vc_len;
  uint32_t vc_spare[12];
};
static_assert(sizeof(struct vfsidctl) == 88);

// Operations of a file system's control entry.
#define VFS_CTL_QUERY 0x00010001  // the state of the file system, a vfsquery
#define VFS_CTL_TIMEO 0x00010002  // seconds before a server is called not responding
struct vfsquery {
  uint32_t vq_flags;  // VQ_* below
  uint32_t vq_spare[31];
};
static_assert(sizeof(struct vfsquery) == 128);

// File-system events posted to the file-system kqueue filter.
#define VQ_NOTRESP 0x0001  // the server does not respond
#define VQ_MOUNT 0x0008    // a file system was mounted
#define VQ_UNMOUNT 0x0010  // a file system was unmounted

void vfs_event_signal(struct fsid *fsid, uint32_t event, intptr_t data);

// The file-system filter of kqueue's filter table, and the list its knotes
// hang on (made at the end of the file-system start-up stage).
struct filterops;
struct knlist;
extern const struct filterops fs_filtops;
extern struct knlist fs_knlist;
