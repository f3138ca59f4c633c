#pragma once
// The in-memory inode of a UFS file and the mount record of a UFS volume.

#include <cstdint>

#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"
#include "sys/mutex.h"
#include "sys/queue.h"

struct vnode;
struct mount;
struct cdev;
struct bufobj;
struct g_consumer;
struct lockf;
struct buf;
struct worklist;
struct dquot;

// One mounted volume.
struct ufsmount {
  struct mount *um_mountp;
  struct cdev *um_dev;
  struct g_consumer *um_cp;
  struct bufobj *um_bo;
  struct vnode *um_devvp;
  struct fs *um_fs;                // the superblock in memory (SBLOCKSIZE bytes)
  struct csum *um_csp;             // the group summaries
  int32_t *um_maxcluster;          // per group: the longest free cluster believed to exist
  uint8_t *um_dirsinrow;           // per group: directories made in a row
  uint32_t *um_activegroups;       // while a snapshot is made: groups its copy is current for
  uint64_t um_savedmaxfilesize;    // UFS1: fs_maxfilebytes as on disk
  int64_t um_nindir;               // block pointers per indirect block
  int32_t um_bptrtodb;             // shift from fragments to sectors
  struct mtx um_lock;              // the UFS lock: the superblock counts and the per-group arrays
  // Soft updates, under the soft-updates lock.
  list_head<struct worklist> softdep_workitem_pending;  // work ready to run
  struct worklist *softdep_worklist_tail;                // its last item
  int softdep_on_worklist;             // items on the pending list
  int softdep_on_worklist_inprogress;  // of those, items being examined
  int softdep_deps;                    // live records of this mount
  int softdep_accdeps;                 // records ever made for it
  int softdep_req;                     // someone waits for softdep_deps to reach 0
  int um_numindirdeps;                 // discarded indirect blocks not yet finished
  // Quotas, per type (user, group): the quota file (none: off), the
  // credential of its I/O, the grace periods and the QTF_* flags.
  struct vnode *um_quotas[2];
  struct ucred *um_cred[2];
  int64_t um_btime[2];
  int64_t um_itime[2];
  char um_qflags[2];
};

inline void UFS_LOCK(struct ufsmount *ump) { mtx_lock(&ump->um_lock); }
inline void UFS_UNLOCK(struct ufsmount *ump) { mtx_unlock(&ump->um_lock); }

// The file's own copies of the inode fields it works with; the on-disk
// inode stays in its on-disk copy (i_din) for the fields it does not copy.
struct inode {
  struct vnode *i_vnode;
  struct ufsmount *i_ump;
  struct fs *i_fs;
  uint32_t i_number;
  uint16_t i_mode;
  int16_t i_nlink;
  int16_t i_effnlink;   // the link count the name space sees
  uint64_t i_size;
  uint32_t i_flags;
  int64_t i_gen;
  uint32_t i_uid;
  uint32_t i_gid;
  struct lockf *i_lockf;
  // The state a directory lookup leaves for the operation that follows it.
  int32_t i_diroffset;  // the entry found, the slot for a new one, the entry to remove
  int32_t i_dircount;   // room at i_diroffset (0: a new chunk), or the distance back to the previous entry
  int32_t i_dirend;     // the end of the entries in use, rounded up to a chunk (0: unknown)
  int32_t i_dircache;   // the chunk of the last plain lookup's entry
  uint32_t i_dirino;    // inode number of the entry found
  int32_t i_dirreclen;  // its record length
  uint32_t i_flag;      // IN_* below
  uint64_t i_modrev;    // the file revision, raised by every modification
  struct dquot *i_dquot[2];  // the quota records charged, per type (none: quotas off)
  // An open extended-attribute transaction (UFS2): the area's copy, its
  // length, and the first error of a change made in it; all zero when none.
  uint8_t *i_ea_area;
  int32_t i_ea_len;
  int32_t i_ea_error;
  // Snapshots: the link in the device's list, zero while not on it.
  tailq_entry<struct inode> i_nextsnap;
  // The on-disk copy: an item of the variant's dinode zone, none until the
  // inode is read.
  union {
    struct ufs1_dinode *din1;
    struct ufs2_dinode *din2;
  } i_din;
};

// i_flag.
inline constexpr uint32_t IN_ACCESS = 0x0001;
inline constexpr uint32_t IN_CHANGE = 0x0002;
inline constexpr uint32_t IN_UPDATE = 0x0004;
inline constexpr uint32_t IN_MODIFIED = 0x0008;
inline constexpr uint32_t IN_RENAME = 0x0010;
inline constexpr uint32_t IN_LAZYMOD = 0x0040;
inline constexpr uint32_t IN_SPACECOUNTED = 0x0080;

inline struct inode *VTOI(struct vnode *vp);
inline struct ufsmount *VFSTOUFS(struct mount *mp);
inline bool I_IS_UFS2(const struct inode *ip) { return fs_is_ufs2(ip->i_fs); }
// The block pointers of the inode copy.
inline int64_t DIP_DB(const struct inode *ip, int i) {
  return I_IS_UFS2(ip) ? ip->i_din.din2->di_db[i] : ip->i_din.din1->di_db[i];
}
inline int64_t DIP_IB(const struct inode *ip, int i) {
  return I_IS_UFS2(ip) ? ip->i_din.din2->di_ib[i] : ip->i_din.din1->di_ib[i];
}
inline int64_t DIP_BLOCKS(const struct inode *ip) {
  return I_IS_UFS2(ip) ? int64_t(ip->i_din.din2->di_blocks) : ip->i_din.din1->di_blocks;
}

// Format helpers that read through the buffer cache.
// The logical block of a file holding byte `offset`, its size by the tail
// rule; a pointer to the byte in *res when asked.
[[nodiscard]] int ffs_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp);
// The on-disk inode at its slot of an inode block into the in-memory inode.
void ffs_load_inode(struct buf *bp, struct inode *ip, struct fs *fs, uint32_t ino);
// One level of the path to a block: the logical number of the block that
// holds the pointer, and the pointer's slot in it.
struct indir {
  int64_t in_lbn;
  int32_t in_off;
  int32_t in_exists;
};
// The layer's set-up and teardown with the file system's.
int ufs_init(void);
int ufs_uninit(void);
// The path of indirect blocks to logical block bn (none for a direct
// block); EFBIG past the triple indirect range.
[[nodiscard]] int ufs_getlbns(struct vnode *vp, int64_t bn, struct indir *ap, int *nump);
// Logical block to device sector (-1 for a hole) and the contiguous runs
// after and before it, in blocks.
[[nodiscard]] int ufs_bmaparray(struct vnode *vp, int64_t bn, int64_t *bnp, struct buf *nbp, int *runp, int *runb);
// Name lookup in a directory (the cached-lookup operation) and the entry
// checks of directory reads.
struct vop_cachedlookup_args;
[[nodiscard]] int ufs_lookup(struct vop_cachedlookup_args *ap);
int ufs_dirbadentry(struct vnode *dp, const struct direct *ep, int entryoffsetinblock);
// Reports a damaged directory: a panic on a read-write mount, a message on
// a read-only one.
void ufs_dirbad(struct inode *ip, int64_t offset, const char *how);
// 0 when the directory block holding `off` exists; a hole is reported as
// damage and gives EIO.
[[nodiscard]] int ufs_dir_block_present(struct inode *dp, int64_t off);
// 1 when the directory holds only ".", ".." (naming parentino) and unused
// or whiteout entries.
int ufs_dirempty(struct inode *ip, uint32_t parentino, struct ucred *cred);
// 0 when directory source is not an ancestor of directory target (which the
// caller holds locked); EEXIST for the same directory, EINVAL for an
// ancestor, ENOTDIR for a damaged chain.
[[nodiscard]] int ufs_checkpath(struct inode *source, struct inode *target, struct ucred *cred);
// Searches that started in the middle of a directory, and those that found
// their entry in the second pass.
struct ufs_lookup_stats {
  uint64_t mid_directory;
  uint64_t second_pass;
};
extern struct ufs_lookup_stats ufs_lookup_stats;
// 1 when a file with these flags may not be changed by the thread: the
// untrusted-immutable rule.
int ufs_untrusted_immutable_check(uint32_t flags, struct thread *td, struct ucred *cred);
// Finishes the vnode of a freshly loaded inode: type, FIFO vector, root mark.
int ufs_vinit(struct mount *mp, const struct vop_vector *fifoops, struct vnode **vpp);
// Frees an in-memory inode when its vnode is reclaimed.
void ffs_ifree(struct ufsmount *ump, struct inode *ip);
// Reads the inode `ino` of the mount into a vnode, locked.
[[nodiscard]] int ffs_vget(struct mount *mp, uint64_t ino, int flags, struct vnode **vpp);
// Writes a file's dirty buffers and then its inode.
[[nodiscard]] int ffs_syncvnode(struct vnode *vp, int waitfor);
// Closes every vnode of the mount and writes the device's buffers.
[[nodiscard]] int ffs_flushfiles(struct mount *mp, int flags, struct thread *td);

// The group maps. fragtbl[fs_fpb][byte] tells the free-fragment runs of a
// byte of the free-fragment map: a run of r exactly when bit
// (r - 1 + fs_fpb % 8) is set. around[n] is a window of n + 2 bits and
// inside[n] n free fragments with a used one on each side within it.
extern const uint8_t *const fragtbl[MAXFRAG + 1];
extern const int around[9];
extern const int inside[9];
// All fragments of block h in use (no bit set in the free-fragment map).
bool ffs_isfreeblock(const struct fs *fs, const uint8_t *map, int64_t h);
// Adds cnt to fraglist[n] for every free run of n fragments in one block's
// fragment bits.
void ffs_fragacct(const struct fs *fs, int fragmap, int32_t fraglist[], int cnt);
// Block blkno of the group becomes free (cnt 1) or used (-1) in the cluster
// map; the cluster summary and the group's longest cluster follow.
void ffs_clusteracct(struct ufsmount *ump, struct fs *fs, struct cg *cgp, int64_t blkno, int cnt);
// The group-relative fragment of the first free run of allocsiz fragments,
// searched from the preference (or the fragment rotor); panics when the
// map has none although the counts said so.
int64_t ffs_mapsearch(struct fs *fs, struct cg *cgp, int64_t bpref, int allocsiz);

// Placement: the preferred block for logical block lbn at slot indx of a
// pointer array (the inode's or an indirect block's), 0 for none.
int64_t ffs_blkpref_ufs1(struct inode *ip, int64_t lbn, int indx, const int32_t *bap);
int64_t ffs_blkpref_ufs2(struct inode *ip, int64_t lbn, int indx, const int64_t *bap);
// A group allocator: the block or inode it took in group cg, or 0.
using ffs_allocator = int64_t (*)(struct inode *ip, int64_t cg, int64_t pref, int size);
// Tries the allocator on the start group with the preference, then on
// groups by quadratic rehash, then on every other group in turn.
int64_t ffs_hashalloc(struct inode *ip, int64_t cg, int64_t pref, int size, ffs_allocator allocator);
// The inode number to search from for a new directory in directory pip.
uint32_t ffs_dirpref(struct inode *pip);

// Allocation. ffs_alloc and ffs_realloccg are entered with the UFS lock
// held and return with it released; block numbers are fragment numbers.
[[nodiscard]] int ffs_alloc(struct inode *ip, int64_t lbn, int64_t bpref, int size, struct ucred *cred, int64_t *bnp);
[[nodiscard]] int ffs_realloccg(struct inode *ip, int64_t lbprev, int64_t bprev, int64_t bpref, int osize, int nsize,
                                struct ucred *cred, struct buf **bpp);
[[nodiscard]] int ffs_valloc(struct vnode *pvp, int mode, struct ucred *cred, struct vnode **vpp);
int ffs_vfree(struct vnode *pvp, uint32_t ino, int mode);
void ffs_blkfree(struct ufsmount *ump, struct fs *fs, struct vnode *devvp, int64_t bno, long size, uint32_t inum);
[[nodiscard]] int ffs_freefile(struct ufsmount *ump, struct fs *fs, struct vnode *devvp, uint32_t ino, int mode);
int ffs_checkfreefile(struct fs *fs, struct vnode *devvp, uint32_t ino);
void ffs_fserr(struct fs *fs, uint32_t inum, const char *cp);
// A debugging check, called in no normal path: panics when another valid
// buffer of the pool on vp covers device sectors of bp's.
void ffs_checkoverlap(struct buf *bp, struct vnode *vp);
// Moves a run of just-written blocks of a file into one cluster.
struct vop_reallocblks_args;
int ffs_reallocblks(struct vop_reallocblks_args *ap);
// The tunables of cluster reallocation.
extern int doreallocblks;
extern int doasyncfree;
// Block allocation for [offset, offset + size) of a file: the buffer of
// its logical block, at least that size. BA_* flags below.
inline constexpr int BA_SYNC = 0x80;
inline constexpr int BA_EXT = 0x400;
inline constexpr int BA_CLRBUF = 0x10000;
inline constexpr int BA_METAONLY = 0x20000;
inline constexpr int BA_SEQSHIFT = 24;
inline constexpr int BA_SEQMASK = 0x7F000000;
[[nodiscard]] int ffs_balloc_ufs1(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred, int flags,
                                  struct buf **bpp);
[[nodiscard]] int ffs_balloc_ufs2(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred, int flags,
                                  struct buf **bpp);
[[nodiscard]] int UFS_BALLOC(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred, int flags,
                             struct buf **bpp);
// The inode written back to its block (synchronously when waitfor), and
// the change of a file's length. IO_EXT / IO_NORMAL choose the areas.
inline constexpr int IO_SYNC_UFS = 0x80;
inline constexpr int IO_EXT_UFS = 0x400;
inline constexpr int IO_NORMAL_UFS = 0x800;
[[nodiscard]] int ffs_update(struct vnode *vp, int waitfor);
[[nodiscard]] int ffs_truncate(struct vnode *vp, int64_t length, int flags, struct ucred *cred, struct thread *td);
// The time marks folded into the times.
void ufs_itimes(struct vnode *vp);
// The inode copy's fields that the in-memory inode keeps apart, set in both.
void ufs_set_size(struct inode *ip, uint64_t size);
void ufs_set_db(struct inode *ip, int i, int64_t v);
void ufs_set_ib(struct inode *ip, int i, int64_t v);
void ufs_add_blocks(struct inode *ip, int64_t sectors);
// Directory changes at the place the lookup left in the directory inode.
struct componentname;
void ufs_makedirentry(struct inode *ip, struct componentname *cnp, struct direct *newdirp);
[[nodiscard]] int ufs_direnter(struct vnode *dvp, struct vnode *tvp, struct direct *dirp, struct componentname *cnp,
                               struct buf *newdirbp);
[[nodiscard]] int ufs_dirremove(struct vnode *dvp, struct inode *ip, int flags, int isrmdir);
[[nodiscard]] int ufs_dirrewrite(struct inode *dp, struct inode *oip, uint32_t newinum, int newtype, int isrmdir);
// The name-space operations of the vnode vector.
struct vop_create_args;
struct vop_mknod_args;
struct vop_symlink_args;
struct vop_link_args;
struct vop_remove_args;
struct vop_whiteout_args;
struct vop_mkdir_args;
struct vop_rmdir_args;
struct vop_rename_args;
int ufs_create(struct vop_create_args *ap);
int ufs_mknod(struct vop_mknod_args *ap);
int ufs_symlink(struct vop_symlink_args *ap);
int ufs_link(struct vop_link_args *ap);
int ufs_remove(struct vop_remove_args *ap);
int ufs_whiteout(struct vop_whiteout_args *ap);
int ufs_mkdir(struct vop_mkdir_args *ap);
int ufs_rmdir(struct vop_rmdir_args *ap);
int ufs_rename(struct vop_rename_args *ap);
// The superblock and summaries written back, and the volume's sync.
[[nodiscard]] int ffs_sbupdate(struct ufsmount *ump, int waitfor, int suspended);

// The device vnode's buffer operations while mounted: the write (a busy
// buffer that allows it is written from a copy, unless dobkgrdwrite is 0)
// and the strategy.
extern struct buf_ops ffs_ops;
extern int dobkgrdwrite;
[[nodiscard]] int ffs_bufwrite(struct buf *bp);
struct bufobj;
void ffs_geom_strategy(struct bufobj *bo, struct buf *bp);

// Extended attributes of UFS2 files.
struct uio;
[[nodiscard]] int ffs_extread(struct vnode *vp, struct uio *uio, int ioflag);
[[nodiscard]] int ffs_extwrite(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred);
// The value length of the record named (namespace, name) in an area, its
// record and value in *recp and *valuep when asked; -1 when absent.
int ffs_findextattr(const uint8_t *area, int len, int attrnamespace, const char *name, const uint8_t **recp,
                    const uint8_t **valuep);
// The whole area in a new M_TEMP allocation with `extra` bytes spare.
[[nodiscard]] int ffs_rdextattr(uint8_t **areap, struct vnode *vp, struct thread *td, int extra);
[[nodiscard]] int ffs_open_ea(struct vnode *vp, struct ucred *cred, struct thread *td);
[[nodiscard]] int ffs_close_ea(struct vnode *vp, int commit, struct ucred *cred, struct thread *td);
struct vop_openextattr_args;
struct vop_closeextattr_args;
struct vop_getextattr_args;
struct vop_setextattr_args;
struct vop_deleteextattr_args;
struct vop_listextattr_args;
int ffs_openextattr(struct vop_openextattr_args *ap);
int ffs_closeextattr(struct vop_closeextattr_args *ap);
int ffs_getextattr(struct vop_getextattr_args *ap);
int ffs_setextattr(struct vop_setextattr_args *ap);
int ffs_deleteextattr(struct vop_deleteextattr_args *ap);
int ffs_listextattr(struct vop_listextattr_args *ap);

// The repair nodes a checker of a mounted volume writes (vfs.ffs).
struct sysctl_oid;
struct sysctl_req;
int sysctl_ffs_fsck(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);

// Snapshots: activation at mount and release at unmount, the copy of a
// block about to be written or freed, removal, the loss of the last name,
// and creation at a path of the mount.
void ffs_snapshot_mount(struct mount *mp);
void ffs_snapshot_unmount(struct mount *mp);
[[nodiscard]] int ffs_copyonwrite(struct vnode *devvp, struct buf *bp);
int ffs_snapblkfree(struct fs *fs, struct vnode *devvp, int64_t bno, long size, uint32_t inum);
void ffs_snapremove(struct vnode *vp);
void ffs_snapgone(struct inode *ip);
[[nodiscard]] int ffs_snapshot(struct mount *mp, const char *snapfile);
extern int snapdebug;
extern int dopersistence;
extern int collectsnapstats;

// POSIX.1e ACLs kept as system-namespace attributes on volumes with ACLs.
struct acl;
struct vop_getacl_args;
struct vop_setacl_args;
struct vop_aclcheck_args;
int ufs_getacl(struct vop_getacl_args *ap);
int ufs_setacl(struct vop_setacl_args *ap);
int ufs_aclcheck(struct vop_aclcheck_args *ap);
// The owner, group-class and other entries of an ACL from the mode, and
// the mode's permission bits from an ACL.
void ufs_sync_acl_from_inode(struct inode *ip, struct acl *acl);
void ufs_sync_inode_from_acl(struct acl *acl, struct inode *ip);

extern const struct vop_vector ffs_vnodeops1;
extern const struct vop_vector ffs_vnodeops2;
extern const struct vop_vector ufs_fifoops;
extern const struct vop_vector ffs_fifoops1;
extern const struct vop_vector ffs_fifoops2;
extern struct vfsconf ufs_vfsconf;

#include "sys/mount.h"
#include "sys/vnode.h"
inline struct inode *VTOI(struct vnode *vp) { return static_cast<struct inode *>(vp->v_data); }
inline struct ufsmount *VFSTOUFS(struct mount *mp) { return static_cast<struct ufsmount *>(mp->mnt_data); }
