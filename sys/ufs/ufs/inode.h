#pragma once
// The in-memory inode of a UFS file and the mount record of a UFS volume.

#include <cstdint>

#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"

struct vnode;
struct mount;
struct cdev;
struct bufobj;
struct g_consumer;
struct lockf;
struct buf;

// One mounted volume.
struct ufsmount {
  struct mount *um_mountp;
  struct cdev *um_dev;
  struct g_consumer *um_cp;
  struct bufobj *um_bo;
  struct vnode *um_devvp;
  struct fs *um_fs;                // the superblock in memory (SBLOCKSIZE bytes)
  struct csum *um_csp;             // the group summaries
  uint64_t um_savedmaxfilesize;    // UFS1: fs_maxfilebytes as on disk
  int64_t um_nindir;               // block pointers per indirect block
  int32_t um_bptrtodb;             // shift from fragments to sectors
};

// The file's own copies of the inode fields it works with; the on-disk
// inode stays in i_din1 or i_din2 for the fields it does not copy.
struct inode {
  struct vnode *i_vnode;
  struct ufsmount *i_ump;
  struct fs *i_fs;
  uint32_t i_number;
  uint16_t i_mode;
  int16_t i_nlink;
  uint64_t i_size;
  uint32_t i_flags;
  int64_t i_gen;
  uint32_t i_uid;
  uint32_t i_gid;
  struct lockf *i_lockf;
  union {
    struct ufs1_dinode din1;
    struct ufs2_dinode din2;
  } i_din;
};

inline struct inode *VTOI(struct vnode *vp);
inline struct ufsmount *VFSTOUFS(struct mount *mp);
inline bool I_IS_UFS2(const struct inode *ip) { return fs_is_ufs2(ip->i_fs); }
// The block pointers of the inode copy.
inline int64_t DIP_DB(const struct inode *ip, int i) {
  return I_IS_UFS2(ip) ? ip->i_din.din2.di_db[i] : ip->i_din.din1.di_db[i];
}
inline int64_t DIP_IB(const struct inode *ip, int i) {
  return I_IS_UFS2(ip) ? ip->i_din.din2.di_ib[i] : ip->i_din.din1.di_ib[i];
}
inline int64_t DIP_BLOCKS(const struct inode *ip) {
  return I_IS_UFS2(ip) ? int64_t(ip->i_din.din2.di_blocks) : ip->i_din.din1.di_blocks;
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
// Reads the inode `ino` of the mount into a vnode, locked.
[[nodiscard]] int ffs_vget(struct mount *mp, uint64_t ino, int flags, struct vnode **vpp);

extern const struct vop_vector ffs_vnodeops1;
extern const struct vop_vector ffs_vnodeops2;
extern const struct vop_vector ffs_fifoops1;
extern const struct vop_vector ffs_fifoops2;
extern struct vfsconf ufs_vfsconf;

#include "sys/mount.h"
#include "sys/vnode.h"
inline struct inode *VTOI(struct vnode *vp) { return static_cast<struct inode *>(vp->v_data); }
inline struct ufsmount *VFSTOUFS(struct mount *mp) { return static_cast<struct ufsmount *>(mp->mnt_data); }
