// An inode written back to its block, and the change of a file's length:
// growing allocates the last byte; shrinking clears the pointers, writes
// the inode and only then gives the blocks back, so that the disk never
// names a released block.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "vm/vm_extern.h"

// The size is held in i_size and again in the on-disk copy. Setting both together matters because
// ffs_truncate changes it several times and later steps read it back.
void ufs_set_size(struct inode *ip, uint64_t size) {
  ip->i_size = size;
  if (I_IS_UFS2(ip))
    ip->i_din.din2->di_size = size;
  else
    ip->i_din.din1->di_size = size;
}

// UFS1 pointers are 32 bits wide, so the block number is narrowed there.
void ufs_set_db(struct inode *ip, int i, int64_t v) {
  if (I_IS_UFS2(ip))
    ip->i_din.din2->di_db[i] = v;
  else
    ip->i_din.din1->di_db[i] = int32_t(v);
}

void ufs_set_ib(struct inode *ip, int i, int64_t v) {
  if (I_IS_UFS2(ip))
    ip->i_din.din2->di_ib[i] = v;
  else
    ip->i_din.din1->di_ib[i] = int32_t(v);
}

// A negative count takes sectors away. The UFS2 field is unsigned, so the sum is made in signed
// arithmetic first.
void ufs_add_blocks(struct inode *ip, int64_t sectors) {
  if (I_IS_UFS2(ip))
    ip->i_din.din2->di_blocks = uint64_t(int64_t(ip->i_din.din2->di_blocks) + sectors);
  else
    ip->i_din.din1->di_blocks = int32_t(ip->i_din.din1->di_blocks + sectors);
}

namespace {

// The fields the in-memory inode keeps apart, back into its on-disk copy.
template <class Dinode>
void store_fields(const struct inode *ip, Dinode *d) {
  // Block pointers, sector count and extended-attribute size are missing here because the code
  // changes them directly in the on-disk copy.
  d->di_mode = ip->i_mode;
  d->di_nlink = ip->i_nlink;
  d->di_size = ip->i_size;
  d->di_flags = ip->i_flags;
  d->di_gen = int32_t(ip->i_gen);
  d->di_uid = ip->i_uid;
  d->di_gid = ip->i_gid;
}

}  // namespace

int ffs_update(struct vnode *vp, int waitfor) {
  // Times are brought up to date first, since pending IN_CHANGE and IN_UPDATE marks have to be
  // turned into a modified inode before the test below.
  ufs_itimes(vp);
  struct inode *ip = VTOI(vp);
  if ((ip->i_flag & IN_MODIFIED) == 0 && waitfor == 0) return 0;
  ip->i_flag &= ~(IN_LAZYMOD | IN_MODIFIED);
  struct fs *fs = ip->i_fs;
  if (fs->fs_readonly) return 0;
  if (I_IS_UFS2(ip)) {
    store_fields(ip, ip->i_din.din2);
  } else {
    store_fields(ip, ip->i_din.din1);
    // The old inode format keeps 16-bit owners.
    if (fs->fs_v1_inodeformat < FS_UFS1_44INODEFMT) {
      ip->i_din.din1->di_kept4[0] = uint16_t(ip->i_uid);
      ip->i_din.din1->di_kept4[1] = uint16_t(ip->i_gid);
    }
  }
  struct buf *bp;
  // Many inodes share one block, so it is read first and only this inode's slot is replaced.
  int error = bread(ip->i_ump->um_devvp, fsbtodb(fs, ino_to_fsba(fs, ip->i_number)), fs->fs_blksize, nullptr, &bp);
  if (error != 0) {
    brelse(bp);
    return error;
  }
  // Soft updates may let the effective link count differ from the stored one while work is
  // pending. Without them the two have to agree.
  if (vp->v_mount->mnt_flag & MF_SOFTDEP)
    softdep_update_inodeblock(ip, bp, waitfor);
  else if (ip->i_effnlink != ip->i_nlink)
    panic("ffs_update: bad link cnt");
  // With 256-byte inodes, the fourth inode of a block starts at byte 3 * 256 = 768.
  char *slot = bp->b_data + size_t(ino_to_fsbo(fs, ip->i_number)) * size_t(fs_inode_size(fs));
  if (I_IS_UFS2(ip))
    memcpy(slot, ip->i_din.din2, sizeof(*ip->i_din.din2));
  else
    memcpy(slot, ip->i_din.din1, sizeof(*ip->i_din.din1));
  // Only this path and the one for scarce memory return the write's own error; a delayed write
  // returns 0 before it reaches the disk.
  if (waitfor != 0 && (vp->v_mount->mnt_flag & MF_ASYNC) == 0) return bwrite(bp);
  // Short of memory or buffers, the write is not put off.
  if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_min || buf_dirty_count_severe()) return bwrite(bp);
  if (bp->b_bufsize == fs->fs_blksize) bp->b_flags |= B_CLUSTEROK;
  bdwrite(bp);
  return 0;
}

namespace {

// Frees the blocks below one indirect block that lie past lastbn, which counts from the first data
// block this tree maps; -1 frees them all. The indirect block itself is left for the caller to
// free. *countp receives the sectors released, including those of lower levels.
template <class Ptr>
int indirtrunc(struct inode *ip, int64_t lbn, int64_t dbn, int64_t lastbn, int level, int64_t *countp) {
  struct fs *fs = ip->i_fs;
  struct vnode *vp = ip->i_vnode;
  // One pointer at this level covers factor data blocks: 1 at level 0, fs_ptrsperblk at level 1,
  // its square at level 2.
  int64_t factor = 1;
  for (int i = level; i > 0; --i) factor *= fs->fs_ptrsperblk;
  // Plain division would turn -1 into 0 at the upper levels and keep the first pointer, so -1 is
  // passed through. With 2048 pointers a block, level 1 and lastbn 5000, last is 2.
  int64_t last = lastbn > 0 ? lastbn / factor : lastbn;
  int64_t nblocks = btodb(fs->fs_blksize);
  // The block is read by hand with the disk address given as dbn. The pointer leading to it may
  // already be cleared, so looking the address up by its logical number could fail.
  struct buf *bp = getblk(vp, lbn, fs->fs_blksize, 0, 0, 0);
  int error = 0;
  if ((bp->b_flags & B_CACHE) == 0) {
    if (struct thread *td = curthread; td != nullptr && td->td_proc != nullptr && td->td_proc->p_stats != nullptr)
      td->td_proc->p_stats->p_ru.ru_inblock++;
    bp->b_iocmd = BIO_READ;
    bp->b_flags &= ~B_INVAL;
    bp->b_ioflags &= ~BIO_ERROR;
    if (bp->b_bcount > bp->b_bufsize) panic("ffs_indirtrunc: bad buffer size");
    bp->b_blkno = dbn;
    vfs_busy_pages(bp, 0);
    bp->b_iooffset = dbtob(bp->b_blkno);
    bstrategy(bp);
    error = bufwait(bp);
  }
  if (error != 0) {
    brelse(bp);
    *countp = 0;
    return error;
  }
  Ptr *bap = reinterpret_cast<Ptr *>(bp->b_data);
  Ptr *copy = nullptr;
  int allerror = 0;
  if (lastbn != -1) {
    // The old pointers are saved because the buffer is cut down and written before any block is
    // freed, and it is no longer held after that write. The freeing then works from the copy.
    copy = static_cast<Ptr *>(malloc(size_t(fs->fs_blksize), M_TEMP, M_WAITOK));
    memcpy(copy, bap, size_t(fs->fs_blksize));
    for (int64_t i = last + 1; i < fs->fs_ptrsperblk; ++i) bap[i] = 0;
    if (vp->v_mount->mnt_flag & MF_ASYNC)
      bawrite(bp);
    else if ((error = bwrite(bp)) != 0)
      allerror = error;
    bap = copy;
  }
  int64_t blocksreleased = 0;
  // Indirect blocks have negative logical numbers. With 12 direct blocks and 2048 pointers, the
  // double indirect block is -2061 and its children are -2060, -4108 and so on, each the negative
  // of the first data block it maps.
  for (int64_t i = fs->fs_ptrsperblk - 1, nl = lbn + 1 - i * factor; i > last; --i, nl += factor) {
    int64_t nb = bap[i];
    if (nb == 0) continue;
    if (level > 0) {
      int64_t blkcount;
      // The child's own pointers must be followed before the child is released on the lines below.
      // Its error is kept, but the loop goes on and frees the rest.
      if ((error = indirtrunc<Ptr>(ip, nl, fsbtodb(fs, nb), -1, level - 1, &blkcount)) != 0) allerror = error;
      blocksreleased += blkcount;
    }
    ffs_blkfree(ip->i_ump, fs, ip->i_ump->um_devvp, nb, fs->fs_blksize, ip->i_number);
    blocksreleased += nblocks;
  }
  // The child that holds the cut stays and only loses its tail. For lastbn 5000 that is child 2,
  // called with 5000 % 2048 = 904.
  if (level > 0 && lastbn >= 0) {
    int64_t nb = bap[last];
    if (nb != 0) {
      int64_t blkcount;
      int64_t nl = lbn + 1 - last * factor;
      if ((error = indirtrunc<Ptr>(ip, nl, fsbtodb(fs, nb), lastbn % factor, level - 1, &blkcount)) != 0)
        allerror = error;
      blocksreleased += blkcount;
    }
  }
  if (copy != nullptr) {
    free(copy, M_TEMP);
  } else {
    // This is the case where everything goes: the block was not rewritten, and its buffer is
    // thrown away because the caller is about to free the block.
    bp->b_flags |= B_INVAL | B_NOCACHE;
    brelse(bp);
  }
  *countp = blocksreleased;
  return allerror;
}

// Picks the pointer width: 64 bits for UFS2, 32 for UFS1.
int ffs_indirtrunc(struct inode *ip, int64_t lbn, int64_t dbn, int64_t lastbn, int level, int64_t *countp) {
  return I_IS_UFS2(ip) ? indirtrunc<int64_t>(ip, lbn, dbn, lastbn, level, countp)
                       : indirtrunc<int32_t>(ip, lbn, dbn, lastbn, level, countp);
}


// Gives back the whole extended-attribute area of a UFS2 file: the inode
// written without it first, then the blocks.
int release_ext(struct vnode *vp, int64_t length) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  struct ufs2_dinode *dp = ip->i_din.din2;
  if (length != 0) panic("ffs_truncate: partial trunc of extdata");
  if (int error = ffs_syncvnode(vp, MNT_WAIT); error != 0) return error;
  // The inode is charged for whole fragments. With 4096-byte fragments, 5000 bytes count as 8192,
  // or 16 sectors.
  int64_t extsectors = btodb(fragroundup(fs, dp->di_extsize));
  dp->di_blocks -= uint64_t(extsectors);
  for (int64_t lbn = -1; lbn >= -UFS_NXADDR; --lbn) {
    // Only buffers already in memory need discarding; getblk alone would create the missing ones.
    if (gbincore(&vp->v_bufobj, lbn) == nullptr) continue;
    struct buf *bp = getblk(vp, lbn, fs->fs_blksize, 0, 0, 0);
    bp->b_flags |= B_INVAL | B_NOCACHE;
    brelse(bp);
  }
  // Size and pointers are saved because the inode is cleared before the blocks are freed, and the
  // freeing needs both.
  int32_t oldsize = dp->di_extsize;
  int64_t oldblks[UFS_NXADDR];
  dp->di_extsize = 0;
  for (int i = 0; i < UFS_NXADDR; ++i) {
    oldblks[i] = dp->di_extb[i];
    dp->di_extb[i] = 0;
  }
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
  // If this write fails, the blocks are not freed, as the disk may still name them.
  if (int error = ffs_update(vp, 1); error != 0) return error;
  for (int i = 0; i < UFS_NXADDR; ++i) {
    if (oldblks[i] == 0) continue;
    // The size of each piece follows from the old area size, since di_extsize is 0 by now and the
    // last block may be only a few fragments.
    long size = ffs_blksize(fs, uint64_t(oldsize), i);
    ffs_blkfree(ip->i_ump, fs, ip->i_ump->um_devvp, oldblks[i], size, ip->i_number);
  }
  return 0;
}

}  // namespace

int ffs_truncate(struct vnode *vp, int64_t length, int flags, struct ucred *cred, struct thread *td) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  if (length < 0) return EINVAL;
  if ((flags & (IO_EXT_UFS | IO_NORMAL_UFS)) == 0) flags |= IO_NORMAL_UFS;
  // The extended-attribute area goes only as a whole.
  int64_t extsectors = 0;
  if (I_IS_UFS2(ip) && ip->i_din.din2->di_extsize > 0)
    extsectors = btodb(fragroundup(fs, ip->i_din.din2->di_extsize));
  // The inode's sector count covers file data and the extended-attribute area together, so the
  // latter is taken off.
  int64_t datablocks = DIP_BLOCKS(ip) - extsectors;
  bool ext_with_data = false;
  if ((flags & IO_EXT_UFS) && extsectors > 0) {
    // Under soft updates the area alone is handed over at once. If the file data goes too,
    // ext_with_data puts it off so that both leave in a single request further down.
    if (softdep_in_use(ip) && !softdep_slowdown(vp) && length == 0) {
      if ((flags & IO_NORMAL_UFS) == 0) return softdep_setup_freeblocks(ip, 0, IO_EXT_UFS);
      ext_with_data = true;
    } else {
      if (int error = release_ext(vp, length); error != 0) return error;
    }
  }
  if ((flags & IO_NORMAL_UFS) == 0) return 0;
  if (uint64_t(length) > fs->fs_maxfilebytes) return EFBIG;
  // A short link keeps its text where the block pointers would be. It has to be wiped here, before
  // the code below could take those bytes for block numbers.
  if (vp->v_type == VLNK && (int64_t(ip->i_size) < vp->v_mount->mnt_maxsymlinklen || datablocks == 0)) {
    char *area = I_IS_UFS2(ip) ? reinterpret_cast<char *>(ip->i_din.din2->di_db)
                               : reinterpret_cast<char *>(ip->i_din.din1->di_db);
    // A damaged link may claim more than the pointer area holds.
    const uint64_t room = I_IS_UFS2(ip) ? UFS2_MAXSYMLINKLEN : UFS1_MAXSYMLINKLEN;
    memset(area, 0, size_t(ip->i_size < room ? ip->i_size : room));
    ufs_set_size(ip, 0);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (ext_with_data) {
      if (int error = softdep_setup_freeblocks(ip, 0, IO_EXT_UFS); error != 0) return error;
    }
    return ffs_update(vp, 1);
  }
  // With the length unchanged no data block moves; only the times change, and a postponed release
  // of the extended-attribute area is still carried out.
  if (ip->i_size == uint64_t(length)) {
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (ext_with_data) {
      if (int error = softdep_setup_freeblocks(ip, 0, IO_EXT_UFS); error != 0) return error;
    }
    return ffs_update(vp, 0);
  }
  if (fs->fs_readonly) panic("ffs_truncate: read-only filesystem");
  // A snapshot becomes a plain file first: its marks are not blocks.
  if (ip->i_flags & FF_SYS_SNAPSHOT) ffs_snapremove(vp);
  if (softdep_in_use(ip)) {
    if (length > 0 || softdep_slowdown(vp)) {
      // The blocks go here, synchronously ordered, not through a release.
      if (int error = ffs_syncvnode(vp, MNT_WAIT); error != 0) return error;
      if (ip->i_flag & IN_SPACECOUNTED) {
        UFS_LOCK(ump);
        // These sectors had been counted as pending release; they are freed directly below, so the
        // count is taken back under the lock.
        fs->fs_pendingsectors -= datablocks;
        UFS_UNLOCK(ump);
      }
    } else {
      int what = IO_NORMAL_UFS | (ext_with_data ? IO_EXT_UFS : 0);
      if (int error = softdep_setup_freeblocks(ip, length, what); error != 0) return error;
      (void)vinvalbuf(vp, 0, td, 0, 0);
      vnode_pager_setsize(vp, 0);
      ip->i_flag |= IN_CHANGE | IN_UPDATE;
      return ffs_update(vp, 0);
    }
  }
  int64_t osize = int64_t(ip->i_size);
  int balloc_flags = (flags & IO_SYNC_UFS) ? BA_SYNC : 0;
  struct buf *bp;
  int error;
  // Growing: only the block of the last byte.
  if (osize < length) {
    vnode_pager_setsize(vp, uint64_t(length));
    // Allocating the byte at length - 1 leaves the blocks between the old end and this one as
    // holes. The inode's size is raised only after the allocation has succeeded.
    if ((error = UFS_BALLOC(vp, length - 1, 1, cred, balloc_flags | BA_CLRBUF, &bp)) != 0) return error;
    ufs_set_size(ip, uint64_t(length));
    if (bp->b_bufsize == fs->fs_blksize) bp->b_flags |= B_CLUSTEROK;
    if (flags & IO_SYNC_UFS)
      (void)bwrite(bp);
    else
      bawrite(bp);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return ffs_update(vp, 1);
  }
  // Shrinking: the new last block's tail zeroed.
  int offset = int(blkoff(fs, length));
  // A length on a block boundary leaves no partly used block, so there is no tail to clear.
  if (offset == 0) {
    ufs_set_size(ip, uint64_t(length));
  } else {
    int64_t lbn = lblkno(fs, length);
    if ((error = UFS_BALLOC(vp, length - 1, 1, cred, balloc_flags | BA_CLRBUF, &bp)) != 0) return error;
    // A shrinking direct fragment's pointer must not be rolled back to the
    // larger piece after its tail is freed.
    if (softdep_in_use(ip) && lbn < UFS_NDADDR && fragroundup(fs, blkoff(fs, length)) < fs->fs_blksize &&
        (error = ffs_syncvnode(vp, MNT_WAIT)) != 0) {
      brelse(bp);
      return error;
    }
    ufs_set_size(ip, uint64_t(length));
    int size = ffs_blksize(fs, ip->i_size, lbn);
    // Bytes past the new end must read as zeros if the file grows again. With 32768-byte blocks
    // and 4096-byte fragments, a length of 5000 gives size 8192: bytes 5000 to 8191 are cleared
    // and the buffer is cut to 8192.
    if (vp->v_type != VDIR) memset(bp->b_data + offset, 0, size_t(size - offset));
    (void)allocbuf(bp, size);
    if (bp->b_bufsize == fs->fs_blksize) bp->b_flags |= B_CLUSTEROK;
    if (flags & IO_SYNC_UFS)
      (void)bwrite(bp);
    else
      bawrite(bp);
  }
  // The last block kept, and the last kept index at each level.
  int64_t nindir = fs->fs_ptrsperblk;
  // Rounding up before subtracting gives -1 for length 0, which means that no block is kept.
  int64_t lastblock = lblkno(fs, length + fs->fs_blksize - 1) - 1;
  int64_t lastiblock[UFS_NIADDR];
  // Each entry is the last kept block counted from the start of that tree, and a negative one
  // means the whole tree goes. With 2048 pointers a block and lastblock 3000, they are 2988, 940
  // and a negative number.
  lastiblock[0] = lastblock - UFS_NDADDR;
  lastiblock[1] = lastiblock[0] - nindir;
  lastiblock[2] = lastiblock[1] - nindir * nindir;
  int64_t nblocks = btodb(fs->fs_blksize);
  // The inode first, with the pointers it keeps.
  int64_t oldblks[UFS_NDADDR + UFS_NIADDR];
  // The pointers are saved because they are cleared for the synchronous write and needed again to
  // find the blocks to free.
  for (int i = 0; i < UFS_NDADDR; ++i) oldblks[i] = DIP_DB(ip, i);
  for (int i = 0; i < UFS_NIADDR; ++i) oldblks[UFS_NDADDR + i] = DIP_IB(ip, i);
  for (int level = 2; level >= 0; --level)
    if (lastiblock[level] < 0) {
      ufs_set_ib(ip, level, 0);
      lastiblock[level] = -1;
    }
  for (int64_t i = UFS_NDADDR - 1; i > lastblock; --i) ufs_set_db(ip, int(i), 0);
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
  // An error here is remembered but does not stop the release of the blocks.
  int allerror = ffs_update(vp, 1);
  // Back to the old pointers and size, so that the sizes below are those
  // of the old file.
  for (int i = 0; i < UFS_NDADDR; ++i) ufs_set_db(ip, i, oldblks[i]);
  for (int i = 0; i < UFS_NIADDR; ++i) ufs_set_ib(ip, i, oldblks[UFS_NDADDR + i]);
  ufs_set_size(ip, uint64_t(osize));
  if ((error = vtruncbuf(vp, cred, td, length, fs->fs_blksize)) != 0 && allerror == 0) allerror = error;

  int64_t blocksreleased = 0;
  int64_t indir_lbn[UFS_NIADDR];
  // These are the logical numbers under which indirect blocks are cached: -12, and with 2048
  // pointers a block -2061 for the double one. They must match the numbering the recursion uses
  // for children.
  indir_lbn[0] = -UFS_NDADDR;
  indir_lbn[1] = indir_lbn[0] - nindir - 1;
  indir_lbn[2] = indir_lbn[1] - nindir * nindir - 1;
  for (int level = 2; level >= 0; --level) {
    int64_t bn = DIP_IB(ip, level);
    if (bn != 0) {
      int64_t count;
      if ((error = ffs_indirtrunc(ip, indir_lbn[level], fsbtodb(fs, bn), lastiblock[level], level, &count)) != 0)
        allerror = error;
      blocksreleased += count;
      // ffs_indirtrunc frees only what lies below, so a tree that goes completely has its root
      // released here, after its pointers have been followed.
      if (lastiblock[level] < 0) {
        ufs_set_ib(ip, level, 0);
        ffs_blkfree(ump, fs, ump->um_devvp, bn, fs->fs_blksize, ip->i_number);
        blocksreleased += nblocks;
      }
    }
    // A tree that keeps a block holds the cut, so all lower trees and the direct blocks lie before
    // it and stay whole.
    if (lastiblock[level] >= 0) break;
  }
  for (int64_t i = UFS_NDADDR - 1; i > lastblock; --i) {
    int64_t bn = DIP_DB(ip, int(i));
    if (bn == 0) continue;
    ufs_set_db(ip, int(i), 0);
    // The size has been set back to the old one, so a last block made of fragments is freed at its
    // true length.
    long bsize = ffs_blksize(fs, ip->i_size, i);
    ffs_blkfree(ump, fs, ump->um_devvp, bn, bsize, ip->i_number);
    blocksreleased += btodb(bsize);
  }
  if (lastblock >= 0 && lastblock < UFS_NDADDR) {
    int64_t bn = DIP_DB(ip, int(lastblock));
    if (bn != 0) {
      long oldspace = ffs_blksize(fs, ip->i_size, lastblock);
      // ffs_blksize reads the inode's size, so the new length must be set between the two calls;
      // otherwise both would give the old space.
      ufs_set_size(ip, uint64_t(length));
      long newspace = ffs_blksize(fs, ip->i_size, lastblock);
      if (newspace == 0) panic("ffs_truncate: newspace");
      if (oldspace > newspace) {
        // Only the tail fragments go. Shrinking from 20000 to 5000 bytes with 4096-byte fragments
        // gives 20480 and 8192, so the release starts two fragments in and covers 12288 bytes, or
        // 24 sectors.
        bn += numfrags(fs, newspace);
        ffs_blkfree(ump, fs, ump->um_devvp, bn, oldspace - newspace, ip->i_number);
        blocksreleased += btodb(oldspace - newspace);
      }
    }
  }
  ufs_set_size(ip, uint64_t(length));
  ufs_add_blocks(ip, -blocksreleased);
  // If more sectors were released than the inode had on record, the count is brought back to 0.
  if (DIP_BLOCKS(ip) < 0) ufs_add_blocks(ip, -DIP_BLOCKS(ip));
  // The synchronous write above still carried the old sector count; this mark lets a later update
  // store the new one.
  ip->i_flag |= IN_CHANGE;
  return allerror;
}
