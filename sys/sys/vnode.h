#pragma once
// Vnodes: the kernel's handle on one file-system node while it is in use,
// the attribute record of getattr and setattr, the vnode operations and the
// routines that create, reference, lock, reclaim and hash vnodes.

#include "sys/bufobj.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/time.h"
#include "sys/types.h"
#include "sys/uio.h"
#include "sys/vnode_if.h"

struct cdev;
struct fifoinfo;
struct mount;
struct nc_entry;
struct nameidata;
struct stat;
struct socket;
struct thread;
struct ucred;
struct uio;

// ---- types and flags -------------------------------------------------------

enum vtype : int32_t { VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO, VBAD, VMARKER };

// The type names used when printing, indexed by vtype ("VNON" ...).
extern const char *const vtypename[VMARKER + 1];

// Mode file-type bits (mode >> 12) to vnode type, and back.
extern const enum vtype iftovt_tab[16];
extern const int vttoif_tab[VMARKER + 1];
#define IFTOVT(mode) (iftovt_tab[((mode) & 0170000) >> 12])
#define VTTOIF(indx) (vttoif_tab[(int)(indx)])
#define MAKEIMODE(indx, mode) (int)(VTTOIF(indx) | (mode))

// Interlock flags (v_iflag), under the interlock.
#define VI_MOUNT 0x0020         // the directory is being mounted on
#define VI_DOOMED 0x0080        // reclaimed
#define VI_FREE 0x0100          // on the free list
#define VI_DIRTYOBJ 0x0400      // the VM object has dirty pages
#define VI_INACTIVATING 0x0800  // the inactive operation is running
#define VI_INACTPEND 0x1000     // the inactive operation is owed

// Vnode flags (v_vflag), under the vnode lock.
#define VV_ROOT 0x0001      // root of its file system
#define VV_ISTTY 0x0002     // a terminal device was opened through it
#define VV_SKIPSYNC 0x0004  // unlinked: page syncing skips it
#define VV_TEXT 0x0020      // a program image
#define VV_COPYONWRITE 0x0040  // a device whose writes are copied to snapshots first
#define VV_SYSTEM 0x0080    // a system vnode vflush may skip
#define VV_PROCDEP 0x0100   // depends on the process that opened it
#define VV_NONOTES 0x0200   // no kqueue notes
#define VV_NOTRACE 0x0400   // verified execution: not traceable
#define VV_VERIFIED 0x800   // verified execution: trusted

// ---- the attribute record --------------------------------------------------

struct vattr {
  enum vtype va_type;
  uint16_t va_mode;
  int16_t va_nlink;
  uint32_t va_uid;
  uint32_t va_gid;
  int32_t va_fsid;
  int32_t va_fileid;
  uint64_t va_size;
  int32_t va_blocksize;
  struct utimespec va_atime;
  struct utimespec va_mtime;
  struct utimespec va_ctime;
  struct utimespec va_birthtime;
  uint32_t va_gen;
  uint32_t va_flags;
  int32_t va_rdev;
  uint64_t va_bytes;
  uint64_t va_filerev;
  uint32_t va_vaflags;
};

#define VA_NOVALUE (-1)  // "no value" in every field width

// va_vaflags.
#define VA_UTIMES_NULL 0x01      // the times are the current time: the caller gave none
#define VA_EXCLUSIVE 0x02        // exclusive create
#define VA_MARK_ATIME_ONLY 0x04  // mark the access time only

extern struct vattr va_null;  // a cleared record, made at the first registration
void vattr_null(struct vattr *vap);
#define VATTR_NULL(vap) (*(vap) = va_null)

// ---- flags of the vnode routines ------------------------------------------

// I/O flags of read and write.
#define IOF_UNIT 0x0001        // all or nothing
#define IOF_APPEND 0x0002      // append to the end of the file
#define IOF_NDELAY 0x0004      // do not block
#define IOF_NODELOCKED 0x0008  // the caller holds the vnode lock (and its write start)
#define IOF_ASYNC 0x0010       // the pager's write: start it, do not wait
#define IOF_VMIO 0x0020        // the data are the pages of the vnode's VM object
#define IOF_INVAL 0x0040       // the pager's write: invalidate the buffers afterwards
#define IOF_SYNC 0x0080        // synchronous write
#define IOF_DIRECT 0x0100      // direct I/O
#define IOF_SEQSHIFT 16        // bits 16-22: sequential count, the read-ahead hint
#define IOF_SEQMAX 127

// Access bits of the access operation.
#define VEXEC 0x0040
#define VWRITE 0x0080
#define VREAD 0x0100
#define VADMIN 0x1000
#define VSTAT 0x2000
#define VAPPEND 0x4000

// Write-start flags of vn_start_write and its twins.
#define WS_WAIT 0x0001        // sleep while suspended
#define WS_NOWAIT 0x0002      // fail with EWOULDBLOCK while suspended
#define WS_SLEEP_ONLY 0x0004  // wait for the suspension to end, start no write
#define WS_PCATCH 0x0100      // the sleep is interruptible by signals

// The vnode-lock request flag that retries a lock through a reclaim.
#define LK_RETRY 0x1000

// Flags of the revoke operation and of vinvalbuf.
#define REVOKEALL 0x0001
#define V_SAVE 0x0001  // vinvalbuf: write dirty buffers first

// The sync operation's request to suspend writes (vfs_write_suspend).
#define MNT_SUSPEND 4

// ---- the vnode record -------------------------------------------------------

// Poll and kqueue state of a vnode, made on first use (zone "VNODEPOLL").
struct vnode_pollinfo {
  struct mtx vpi_lock;           // "vnode pollinfo": the two event words
  struct selinfo vpi_selinfo;    // pollers and the vnode's knote list
  uint16_t vpi_events;           // events some poller waits for
  uint16_t vpi_revents;          // events posted and not yet collected
};

struct vnode {
  enum vtype v_type;
  const char *v_tag;                       // file-system name; "none" once reclaimed
  const struct vop_vector *v_op;
  void *v_data;                            // the file system's node
  struct mount *v_mount;                   // the mount whose list holds this vnode
  tailq_entry<struct vnode> v_nmntvnodes;  // on the mount's vnode list (mount interlock)
  union {                                  // by type:
    struct mount *v_mountedhere;           //   VDIR: the mount mounted on it
    struct socket *v_socket;               //   VSOCK
    struct cdev *v_rdev;                   //   VCHR
    struct fifoinfo *v_fifoinfo;           //   VFIFO
  };
  list_entry<struct vnode> v_hashlist;     // on a vnode-hash chain (vfs_hash_mtx)
  uint32_t v_hash;
  list_head<struct nc_entry> v_cache_src;   // entries whose parent is this directory
  tailq_head<struct nc_entry> v_cache_dst;  // entries that name this vnode
  struct vnode *v_dd;                      // parent remembered by the name cache
  // Write clustering (the buffer cache):
  int64_t v_cstart;                        // first logical block of the cluster
  int64_t v_lasta;                         // physical block of the last write
  int64_t v_lastw;                         // logical block of the last write
  int32_t v_clen;                          // cluster length
  struct lockmgr_lock v_lock;              // the own lock
  struct mtx v_interlock;                  // "vnode interlock"
  struct lockmgr_lock *v_vnlock;           // the lock the lock operations use
  // Guarded by the interlock:
  int32_t v_holdcnt;                       // holders, users included
  int32_t v_usecount;                      // users
  uint32_t v_iflag;                        // VI_*
  // Guarded by the vnode lock:
  uint32_t v_vflag;                        // VV_*
  int32_t v_writecount;                    // opens for writing
  tailq_entry<struct vnode> v_freelist;    // on vnode_free_list (its mutex)
  struct bufobj v_bufobj;                  // buffers and VM object
  struct vnode_pollinfo *v_pollinfo;       // poll and kqueue state, or none
  uint8_t fp_status;                       // verified-execution status of the file
  // The platform's disk traffic of the file, counted while hw.re.hddstat is on.
  uint32_t v_hdd_rreq, v_hdd_wreq;         // read and write requests that reached the device
  uint32_t v_hdd_rbytes, v_hdd_wbytes;     // their bytes
  uint32_t v_hdd_lastpid;                  // the last process that read or wrote the file
};

#define v_object v_bufobj.bo_object

#define VI_LOCK(vp) mtx_lock(&(vp)->v_interlock)
#define VI_TRYLOCK(vp) mtx_trylock(&(vp)->v_interlock)
#define VI_UNLOCK(vp) mtx_unlock(&(vp)->v_interlock)
#define VI_MTX(vp) (&(vp)->v_interlock)

// The convenience calls of the vnode operations.
VOP_OPERATIONS(VOP_CONVENIENCE)

// ---- globals -----------------------------------------------------------------

extern int desiredvnodes;     // kern.maxvnodes: target upper bound of vnodes
extern long wantfreevnodes;   // free vnodes to keep
extern long numvnodes;        // vnodes allocated
extern long freevnodes;       // vnodes on the free list
extern int vnlru_nowhere;     // passes in which vnlru reclaimed nothing
extern int prtactive;         // debugging: print vnodes inactivated while active

using vnode_mntlist = tailq<struct vnode, &vnode::v_nmntvnodes>;

// ---- the vnode life cycle --------------------------------------------------

int getnewvnode(const char *tag, struct mount *mp, const struct vop_vector *vops, struct vnode **vpp);
void insmntque(struct vnode *vp, struct mount *mp);
void delmntque(struct vnode *vp);

void vref(struct vnode *vp);
int vrefcnt(struct vnode *vp);
[[nodiscard]] int vget(struct vnode *vp, int flags, struct thread *td);
void vrele(struct vnode *vp);
void vput(struct vnode *vp);
void vhold(struct vnode *vp);
void vholdl(struct vnode *vp);
void vdrop(struct vnode *vp);
void vdropl(struct vnode *vp);
void vgone(struct vnode *vp);
// The inactive operation owed by a vnode (interlock held, vnode locked
// exclusively).
void vinactive(struct vnode *vp, struct thread *td);
void vgonel(struct vnode *vp);
int vrecycle(struct vnode *vp, struct thread *td);
int vcount(struct vnode *vp);
int count_dev(struct cdev *dev);

// Buffer invalidation (the buffer cache).
[[nodiscard]] int vinvalbuf(struct vnode *vp, int flags, struct thread *td, int slpflag, int slptimeo);

// ---- locks and write suspension ---------------------------------------------

[[nodiscard]] int vn_lock(struct vnode *vp, int flags, struct thread *td);
[[nodiscard]] int vn_start_write(struct vnode *vp, struct mount **mpp, int flags);
[[nodiscard]] int vn_write_suspend_wait(struct vnode *vp, struct mount *mp, int flags);
[[nodiscard]] int vn_start_secondary_write(struct vnode *vp, struct mount **mpp, int flags);
void vn_finished_write(struct mount *mp);
void vn_finished_secondary_write(struct mount *mp);
[[nodiscard]] int vfs_write_suspend(struct mount *mp);
void vfs_write_resume(struct mount *mp);

// ---- opening, closing, reading and writing vnodes -------------------------

// Lease kinds of the lease operation.
#define LEASE_READ 0x1
#define LEASE_WRITE 0x2

// Open-mode bit of the kernel linker: the file must have a matching fingerprint.
#define O_VERIFIED 0x40000000

[[nodiscard]] int vn_open(struct nameidata *ndp, int *flagp, int cmode, int fdidx);
[[nodiscard]] int vn_open_cred(struct nameidata *ndp, int *flagp, int cmode, struct ucred *cred, int fdidx);
[[nodiscard]] int vn_writechk(struct vnode *vp);
int vn_close(struct vnode *vp, int flags, struct ucred *file_cred, struct thread *td);
[[nodiscard]] int vn_rdwr(enum uio_rw rw, struct vnode *vp, void *base, int len, int64_t offset,
                          enum uio_seg segflg, int ioflg, struct ucred *active_cred, struct ucred *file_cred,
                          int *aresid, struct thread *td);
[[nodiscard]] int vn_rdwr_inchunks(enum uio_rw rw, struct vnode *vp, void *base, size_t len, int64_t offset,
                                   enum uio_seg segflg, int ioflg, struct ucred *active_cred,
                                   struct ucred *file_cred, size_t *aresid, struct thread *td);
[[nodiscard]] int vn_stat(struct vnode *vp, struct stat *sb, struct ucred *active_cred, struct ucred *file_cred,
                          struct thread *td);
[[nodiscard]] int vn_extattr_get(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, int *buflen,
                                 char *buf, struct thread *td);
[[nodiscard]] int vn_extattr_set(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, int buflen,
                                 char *buf, struct thread *td);
[[nodiscard]] int vn_extattr_rm(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname,
                                struct thread *td);

// ---- the vnode hash --------------------------------------------------------

typedef int vfs_hash_cmp_t(struct vnode *vp, void *arg);  // 0: the vnode sought

[[nodiscard]] int vfs_hash_get(struct mount *mp, uint32_t hash, int flags, struct thread *td,
                               struct vnode **vpp, vfs_hash_cmp_t *fn, void *arg);
[[nodiscard]] int vfs_hash_insert(struct vnode *vp, uint32_t hash, int flags, struct thread *td,
                                  struct vnode **vpp, vfs_hash_cmp_t *fn, void *arg);
void vfs_hash_remove(struct vnode *vp);
void vfs_hash_rehash(struct vnode *vp, uint32_t hash);

// ---- services other parts of the file-system layer provide --------------------

void vn_printf(struct vnode *vp, const char *fmt, ...) __printflike(2, 3);
[[nodiscard]] int vaccess(enum vtype type, uint16_t file_mode, uint32_t file_uid, uint32_t file_gid,
                          int acc_mode, struct ucred *cred, int *privused);
int vn_pollrecord(struct vnode *vp, struct thread *td, int events);
void v_addpollinfo(struct vnode *vp);
[[nodiscard]] int vfs_kqfilter(struct vop_kqfilter_args *ap);
void cache_purge(struct vnode *vp);
void cache_purgevfs(struct mount *mp);

struct dirent;
[[nodiscard]] int vfs_read_dirent(struct vop_readdir_args *ap, struct dirent *dp, off_t off);

// ---- default vnode operations ----------------------------------------------

extern const struct vop_vector default_vnodeops;
extern const struct vop_vector dead_vnodeops;

[[noreturn]] void vop_panic_desc(const struct vnodeop_desc *desc);

// The routines that answer any operation the same way are templates over
// the argument record, so one name fits every slot.
template <class A>
int vop_eopnotsupp(A *) {
  return EOPNOTSUPP;
}
template <class A>
int vop_ebadf(A *) {
  return EBADF;
}
template <class A>
int vop_enotty(A *) {
  return ENOTTY;
}
template <class A>
int vop_einval(A *) {
  return EINVAL;
}
template <class A>
int vop_null(A *) {
  return 0;
}
template <class A>
int vop_panic(A *ap) {
  vop_panic_desc(ap->a_desc);
}

int vop_nolookup(struct vop_lookup_args *ap);
int vop_nostrategy(struct vop_strategy_args *ap);
int vop_stdpathconf(struct vop_pathconf_args *ap);
int vop_stdlock(struct vop_lock_args *ap);
int vop_stdunlock(struct vop_unlock_args *ap);
int vop_stdislocked(struct vop_islocked_args *ap);
int vop_nopoll(struct vop_poll_args *ap);
int vop_stdpoll(struct vop_poll_args *ap);
int vop_stdgetwritemount(struct vop_getwritemount_args *ap);
int vop_stdbmap(struct vop_bmap_args *ap);
int vop_stdfsync(struct vop_fsync_args *ap);
int vop_stdgetpages(struct vop_getpages_args *ap);
int vop_stdputpages(struct vop_putpages_args *ap);
int vop_stdkqfilter(struct vop_kqfilter_args *ap);
