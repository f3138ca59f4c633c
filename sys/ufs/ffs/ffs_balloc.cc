// Block allocation for a file offset: the logical block that holds a byte
// range is made to exist, with the indirect blocks on its path, and its
// buffer returned. A failure part way gives back everything it took, so
// that no pointer on disk ever names a block that was not written.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

namespace {

// The one shared algorithm, balloc, is written over the width of a block pointer: 32-bit for UFS1,
// 64-bit for UFS2. This trait supplies what differs between the two: the panic texts, the
// placement routine and the view of the inode's direct pointers.
template <class Ptr>
struct variant;
template <>
struct variant<int32_t> {
  static constexpr const char *kBig = "ffs_balloc_ufs1: blk too big";
  static constexpr const char *kMeta = "ffs_balloc_ufs1: BA_METAONLY for direct block";
  static int64_t pref(struct inode *ip, int64_t lbn, int indx, const int32_t *bap) {
    return ffs_blkpref_ufs1(ip, lbn, indx, bap);
  }
  static const int32_t *db(struct inode *ip) { return ip->i_din.din1->di_db; }
};
template <>
struct variant<int64_t> {
  static constexpr const char *kBig = "ffs_balloc_ufs2: blk too big";
  static constexpr const char *kMeta = "ffs_balloc_ufs2: BA_METAONLY for direct block";
  static int64_t pref(struct inode *ip, int64_t lbn, int indx, const int64_t *bap) {
    return ffs_blkpref_ufs2(ip, lbn, indx, bap);
  }
  static const int64_t *db(struct inode *ip) { return ip->i_din.din2->di_db; }
};

// Writes an indirect block whose pointer changed: at once on request,
// else delayed (clusterable when full).
void write_indirect(struct buf *bp, int flags, const struct fs *fs) {
  if (flags & BA_SYNC) {
    (void)bwrite(bp);
  } else {
    if (bp->b_bufsize == fs->fs_blksize) bp->b_flags |= B_CLUSTEROK;
    bdwrite(bp);
  }
}

// The extended-attribute area of a UFS2 file: two direct pointers whose
// buffers are logical blocks -1 and -2, sized by the area's own length.
int balloc_ext(struct vnode *vp, int64_t lbn, int size, struct ucred *cred, int flags, struct buf **bpp) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  struct ufs2_dinode *dp = ip->i_din.din2;
  if (lbn < 0 || lbn >= UFS_NXADDR) return EFBIG;
  if (flags & BA_METAONLY) panic("ffs_balloc_ufs2: BA_METAONLY for ext block");
  bool softdep = softdep_in_use(ip);
  // Evaluated as an argument after UFS_LOCK is taken. Nothing here drops that lock, on success or
  // error: the allocation call that follows is relied on to return with it released.
  auto pref = [&](int64_t b) { return ffs_blkpref_ufs2(ip, b, int(b), dp->di_extb); };
  auto extsize = [&] { return int64_t(dp->di_extsize); };

  // A partial last block below the one written becomes whole.
  int64_t lastlbn = lblkno(fs, extsize());
  if (lastlbn < lbn) {
    int osize = ffs_blksize(fs, uint64_t(extsize()), lastlbn);
    // An osize of 0 means there is no fragment to grow, and a full block needs no change.
    if (osize < fs->fs_blksize && osize > 0) {
      UFS_LOCK(ump);
      struct buf *bp;
      // -1 - lastlbn turns an area block number into its buffer's logical number: 0 becomes -1, 1
      // becomes -2. The negative range keeps these buffers apart from file data, which starts at
      // 0.
      int error = ffs_realloccg(ip, -1 - lastlbn, dp->di_extb[lastlbn], pref(lastlbn), osize, fs->fs_blksize,
                                cred, &bp);
      if (error != 0) return error;
      // The dependency is recorded while di_extb still holds the old address, since both old and
      // new are passed. The pointer is overwritten only below.
      if (softdep)
        softdep_setup_allocext(ip, lastlbn, dbtofsb(fs, bp->b_blkno), dp->di_extb[lastlbn], fs->fs_blksize, osize,
                               bp);
      dp->di_extsize = int32_t(lblktosize(fs, lastlbn + 1));
      dp->di_extb[lastlbn] = dbtofsb(fs, bp->b_blkno);
      bp->b_xflags |= BX_ALTDATA;
      ip->i_flag |= IN_CHANGE | IN_UPDATE;
      if (flags & BA_SYNC)
        (void)bwrite(bp);
      else
        bawrite(bp);
    }
  }

  int64_t nb = dp->di_extb[lbn];
  struct buf *bp;
  if (nb != 0 && extsize() >= lblktosize(fs, lbn + 1)) {
    int error = bread(vp, -1 - lbn, fs->fs_blksize, nullptr, &bp);
    if (error != 0) {
      brelse(bp);
      return error;
    }
    // The buffer is given its device address from the inode's pointer, converted from filesystem
    // fragments to device blocks.
    bp->b_blkno = fsbtodb(fs, nb);
    bp->b_xflags |= BX_ALTDATA;
    *bpp = bp;
    return 0;
  }
  if (nb != 0) {
    // The area ends inside this block.
    int osize = int(fragroundup(fs, blkoff(fs, extsize())));
    int nsize = int(fragroundup(fs, size));
    // The fragments already held cover the request, so the block is read at its present size and
    // not shrunk.
    if (nsize <= osize) {
      int error = bread(vp, -1 - lbn, osize, nullptr, &bp);
      if (error != 0) {
        brelse(bp);
        return error;
      }
      bp->b_blkno = fsbtodb(fs, nb);
      bp->b_xflags |= BX_ALTDATA;
    } else {
      UFS_LOCK(ump);
      int error = ffs_realloccg(ip, -1 - lbn, nb, pref(lbn), osize, nsize, cred, &bp);
      if (error != 0) return error;
      bp->b_xflags |= BX_ALTDATA;
      if (softdep) softdep_setup_allocext(ip, lbn, dbtofsb(fs, bp->b_blkno), nb, nsize, osize, bp);
    }
  } else {
    // If the area ends before the end of this block, only the fragments needed are taken;
    // otherwise the block is a hole inside the area and must be whole.
    int nsize = extsize() < lblktosize(fs, lbn + 1) ? int(fragroundup(fs, size)) : fs->fs_blksize;
    UFS_LOCK(ump);
    int64_t newb;
    int error = ffs_alloc(ip, lbn, pref(lbn), nsize, cred, &newb);
    if (error != 0) return error;
    bp = getblk(vp, -1 - lbn, nsize, 0, 0, 0);
    bp->b_blkno = fsbtodb(fs, newb);
    bp->b_xflags |= BX_ALTDATA;
    if (flags & BA_CLRBUF) vfs_bio_clrbuf(bp);
    if (softdep) softdep_setup_allocext(ip, lbn, newb, 0, nsize, 0, bp);
  }
  // Shared by the read, grow and allocate cases. After a plain read it stores the same address
  // back.
  dp->di_extb[lbn] = dbtofsb(fs, bp->b_blkno);
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
  *bpp = bp;
  return 0;
}

// Returns the buffer in *bpp, or an error with *bpp null. Direct blocks may be short runs of
// fragments; blocks reached through indirect blocks are always whole. Only the indirect part can
// take several blocks in one call, so only it needs the unwinding at fail.
template <class Ptr>
int balloc(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred, int flags, struct buf **bpp) {
  using V = variant<Ptr>;
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  int64_t lbn = lblkno(fs, startoffset);
  // From here on, size is the end of the range within its block, not its length. With 32768-byte
  // blocks, offset 40000 and size 1000 give lbn 1 and size 7232 + 1000 = 8232. A range that
  // crosses a block boundary panics.
  size = int(blkoff(fs, startoffset)) + size;
  if (size > fs->fs_blksize) panic("%s", V::kBig);
  *bpp = nullptr;
  if (flags & BA_EXT) {
    if constexpr (sizeof(Ptr) == sizeof(int32_t)) {
      return EOPNOTSUPP;
    } else {
      return balloc_ext(vp, lbn, size, cred, flags, bpp);
    }
  }
  if (lbn < 0) return EFBIG;
  bool async = (vp->v_mount->mnt_flag & MF_ASYNC) != 0;
  bool softdep = softdep_in_use(ip);

  // A partial last direct block below the one written becomes whole.
  // The size is unsigned: a damaged one past 2^63 names no direct block.
  int64_t lastlbn = int64_t(ip->i_size >> fs->fs_blkshift);
  // Past the direct blocks there are no fragments, so only a last block among the direct ones can
  // be partial. With 32768-byte blocks and 4096-byte fragments, a 5000-byte file written at block
  // 3 has its 8192-byte block 0 grown to 32768, and its size becomes 32768.
  if (lastlbn < UFS_NDADDR && lastlbn < lbn) {
    int osize = ffs_blksize(fs, ip->i_size, lastlbn);
    if (osize < fs->fs_blksize && osize > 0) {
      UFS_LOCK(ump);
      struct buf *bp;
      int error = ffs_realloccg(ip, lastlbn, V::db(ip)[lastlbn], V::pref(ip, lastlbn, int(lastlbn), V::db(ip)),
                                osize, fs->fs_blksize, cred, &bp);
      if (error != 0) return error;
      if (softdep)
        softdep_setup_allocdirect(ip, lastlbn, dbtofsb(fs, bp->b_blkno), V::db(ip)[lastlbn], fs->fs_blksize, osize,
                                  bp);
      ufs_set_size(ip, uint64_t(lastlbn + 1) * uint64_t(fs->fs_blksize));
      ufs_set_db(ip, int(lastlbn), dbtofsb(fs, bp->b_blkno));
      ip->i_flag |= IN_CHANGE | IN_UPDATE;
      if (flags & BA_SYNC)
        (void)bwrite(bp);
      else
        bawrite(bp);
    }
  }

  // A direct block.
  if (lbn < UFS_NDADDR) {
    if (flags & BA_METAONLY) panic("%s", V::kMeta);
    int64_t nb = V::db(ip)[lbn];
    struct buf *bp;
    // The file covers the whole block, so it is already full size and only needs reading.
    if (nb != 0 && int64_t(ip->i_size) >= lblktosize(fs, lbn + 1)) {
      int error = bread(vp, lbn, fs->fs_blksize, nullptr, &bp);
      if (error != 0) {
        brelse(bp);
        return error;
      }
      bp->b_blkno = fsbtodb(fs, nb);
      *bpp = bp;
      return 0;
    }
    if (nb != 0) {
      // The file ends inside this block.
      int osize = int(fragroundup(fs, blkoff(fs, int64_t(ip->i_size))));
      // With 4096-byte fragments, a size of 8232 rounds up to 12288. If the file already holds
      // 8192 bytes here, the run is grown, and may move to a new address; if it holds 12288, it is
      // just read.
      int nsize = int(fragroundup(fs, size));
      if (nsize <= osize) {
        int error = bread(vp, lbn, osize, nullptr, &bp);
        if (error != 0) {
          brelse(bp);
          return error;
        }
        bp->b_blkno = fsbtodb(fs, nb);
      } else {
        UFS_LOCK(ump);
        int error = ffs_realloccg(ip, lbn, nb, V::pref(ip, lbn, int(lbn), V::db(ip)), osize, nsize, cred, &bp);
        if (error != 0) return error;
        if (softdep) softdep_setup_allocdirect(ip, lbn, dbtofsb(fs, bp->b_blkno), nb, nsize, osize, bp);
      }
    } else {
      // A block at the end of the file gets only the fragments it needs; one that lies wholly
      // below the file size is a hole and gets a full block.
      int nsize = int64_t(ip->i_size) < lblktosize(fs, lbn + 1) ? int(fragroundup(fs, size)) : fs->fs_blksize;
      UFS_LOCK(ump);
      int64_t newb;
      int error = ffs_alloc(ip, lbn, V::pref(ip, lbn, int(lbn), V::db(ip)), nsize, cred, &newb);
      if (error != 0) return error;
      bp = getblk(vp, lbn, nsize, 0, 0, 0);
      bp->b_blkno = fsbtodb(fs, newb);
      // Without BA_CLRBUF the new buffer's contents are not zeroed, so the caller has to fill it.
      if (flags & BA_CLRBUF) vfs_bio_clrbuf(bp);
      if (softdep) softdep_setup_allocdirect(ip, lbn, newb, 0, nsize, 0, bp);
    }
    ufs_set_db(ip, int(lbn), dbtofsb(fs, bp->b_blkno));
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    *bpp = bp;
    return 0;
  }

  // Through the indirect blocks.
  struct indir indirs[UFS_NIADDR + 2];
  int num;
  int error = ufs_getlbns(vp, lbn, indirs, &num);
  if (error != 0) return error;
  struct thread *td = curthread;
  // The mark keeps bdwrite from flushing this vnode's other dirty buffers while indirect buffers
  // are held locked. The earlier state is saved because the thread may already carry the mark;
  // every return from here on goes through restore.
  int saved_mark = td != nullptr ? (td->td_pflags & TDP_INBDFLUSH) : 0;
  if (td != nullptr) td->td_pflags |= TDP_INBDFLUSH;
  auto restore = [&](int err) {
    if (td != nullptr) td->td_pflags = (td->td_pflags & ~TDP_INBDFLUSH) | saved_mark;
    return err;
  };

  // Room for one block per indirect level plus the data block. newblks and lbns_alloc are filled
  // in step: the disk address to free and the logical number of the buffer to discard.
  int64_t newblks[UFS_NIADDR + 1];
  int64_t *allocblk = newblks;
  int64_t lbns_alloc[UFS_NIADDR + 1];
  int64_t *lbns_remfree = lbns_alloc;
  // Index of the record whose pointer must be cleared on failure. Only the first new pointer
  // stored in an existing indirect block counts; anything below it hangs from blocks that are
  // themselves freed. If the inode's own pointer was set, top_allocated takes its place.
  int unwindidx = -1;
  bool top_allocated = false;
  int64_t pref = 0;
  struct buf *bp = nullptr;
  struct buf *nbp = nullptr;
  Ptr *bap = nullptr;
  int i;

  int64_t nb = DIP_IB(ip, indirs[0].in_off);
  if (nb == 0) {
    UFS_LOCK(ump);
    pref = V::pref(ip, lbn, 0, nullptr);
    int64_t newb;
    // Nothing has been taken yet, so the error can skip the unwinding.
    if ((error = ffs_alloc(ip, lbn, pref, fs->fs_blksize, cred, &newb)) != 0) return restore(error);
    nb = newb;
    *allocblk++ = nb;
    *lbns_remfree++ = indirs[1].in_lbn;
    bp = getblk(vp, indirs[1].in_lbn, fs->fs_blksize, 0, 0, 0);
    bp->b_blkno = fsbtodb(fs, nb);
    // Cleared whatever the flags say: a zero entry means a hole, so leftover data would be read as
    // block addresses.
    vfs_bio_clrbuf(bp);
    // No indirect pointer ever names an unwritten block.
    if (softdep) {
      softdep_setup_allocdirect(ip, UFS_NDADDR + indirs[0].in_off, nb, 0, fs->fs_blksize, 0, bp);
      bdwrite(bp);
    } else if (async) {
      bdwrite(bp);
    } else if ((error = bwrite(bp)) != 0) {
      goto fail;
    }
    ufs_set_ib(ip, indirs[0].in_off, nb);
    top_allocated = true;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
  }

  // Down the path, making the missing indirect blocks; the first record
  // is the inode's own pointer.
  --num;
  // For a double indirect block num is now 2. Pass 1 reads indirs[1] and finds the pointer to
  // indirs[2], creating that block if it is 0; pass 2 reads indirs[2] and stops with nb the data
  // block's address, or 0. On leaving, bp is the last indirect block, still held, and i its
  // record.
  for (i = 1;;) {
    error = bread(vp, indirs[i].in_lbn, fs->fs_blksize, nullptr, &bp);
    if (error != 0) {
      brelse(bp);
      goto fail;
    }
    bap = reinterpret_cast<Ptr *>(bp->b_data);
    nb = bap[indirs[i].in_off];
    if (i == num) break;
    i += 1;
    if (nb != 0) {
      bqrelse(bp);
      continue;
    }
    UFS_LOCK(ump);
    if (pref == 0) pref = V::pref(ip, lbn, 0, nullptr);
    int64_t newb;
    if ((error = ffs_alloc(ip, lbn, pref, fs->fs_blksize, cred, &newb)) != 0) {
      brelse(bp);
      goto fail;
    }
    nb = newb;
    *allocblk++ = nb;
    *lbns_remfree++ = indirs[i].in_lbn;
    nbp = getblk(vp, indirs[i].in_lbn, fs->fs_blksize, 0, 0, 0);
    nbp->b_blkno = fsbtodb(fs, nb);
    vfs_bio_clrbuf(nbp);
    if (softdep) {
      // i has already moved on to the child, so the slot in the parent bp is the one at i - 1.
      softdep_setup_allocindir_meta(nbp, ip, bp, indirs[i - 1].in_off, nb);
      bdwrite(nbp);
    } else if (async) {
      bdwrite(nbp);
    } else if ((error = bwrite(nbp)) != 0) {
      brelse(bp);
      goto fail;
    }
    // The parent gets the pointer only after the child was written, or handed to soft updates or a
    // delayed write.
    bap[indirs[i - 1].in_off] = Ptr(nb);
    if (!top_allocated && unwindidx < 0) unwindidx = i - 1;
    write_indirect(bp, flags, fs);
  }

  // The caller gets the last indirect block itself; its entry for the data block may still be 0.
  if (flags & BA_METAONLY) {
    *bpp = bp;
    return restore(0);
  }

  // The data block.
  if (nb == 0) {
    UFS_LOCK(ump);
    // Placement is worked out again, now from the neighbouring pointers in this indirect block.
    pref = V::pref(ip, lbn, indirs[i].in_off, bap);
    int64_t newb;
    if ((error = ffs_alloc(ip, lbn, pref, fs->fs_blksize, cred, &newb)) != 0) {
      brelse(bp);
      goto fail;
    }
    nb = newb;
    *allocblk++ = nb;
    *lbns_remfree++ = lbn;
    nbp = getblk(vp, lbn, fs->fs_blksize, 0, 0, 0);
    nbp->b_blkno = fsbtodb(fs, nb);
    if (flags & BA_CLRBUF) vfs_bio_clrbuf(nbp);
    if (softdep) softdep_setup_allocindir_page(ip, lbn, bp, indirs[i].in_off, nb, 0, nbp);
    bap[indirs[i].in_off] = Ptr(nb);
    if (!top_allocated && unwindidx < 0) unwindidx = i;
    write_indirect(bp, flags, fs);
    *bpp = nbp;
    return restore(0);
  }
  // The data block exists, so no indirect block on the path was created in this call: a new one
  // would have been all zeros. A read error below therefore finds nothing to undo at fail.
  brelse(bp);
  if (flags & BA_CLRBUF) {
    int seqcount = (flags & BA_SEQMASK) >> BA_SEQSHIFT;
    if (seqcount != 0 && (vp->v_mount->mnt_flag & MF_NO_CLUSTER_READ) == 0)
      error = cluster_read(vp, ip->i_size, lbn, fs->fs_blksize, nullptr, 65536, seqcount, &nbp);
    else
      error = bread(vp, lbn, fs->fs_blksize, nullptr, &nbp);
    if (error != 0) {
      brelse(nbp);
      goto fail;
    }
  } else {
    // Without BA_CLRBUF the old contents are not read in, so the address that a read would have
    // looked up is set by hand.
    nbp = getblk(vp, lbn, fs->fs_blksize, 0, 0, 0);
    nbp->b_blkno = fsbtodb(fs, nb);
  }
  *bpp = nbp;
  return restore(0);

// The first sync settles pending writes and dependencies before their buffers go. Then the new
// buffers are dropped, the one pointer leading to them is cleared, and a second sync writes that
// out before the blocks are freed. The caller still gets the original error.
fail: {
  // Give back what was taken, pointers first.
  if (allocblk == newblks && !top_allocated && unwindidx < 0) return restore(error);
  (void)ffs_syncvnode(vp, MNT_WAIT);
  for (int64_t *lp = lbns_alloc; lp < lbns_remfree; ++lp) {
    // getblk would create a buffer that is not cached, so those are passed over.
    if (incore(&vp->v_bufobj, *lp) == nullptr) continue;
    struct buf *ibp = getblk(vp, *lp, fs->fs_blksize, 0, 0, 0);
    ibp->b_flags |= B_INVAL | B_RELBUF | B_NOCACHE;
    ibp->b_flags &= ~B_ASYNC;
    brelse(ibp);
  }
  if (top_allocated) {
    ufs_set_ib(ip, indirs[0].in_off, 0);
  } else if (unwindidx >= 0) {
    struct buf *ubp;
    int r = bread(vp, indirs[unwindidx].in_lbn, fs->fs_blksize, nullptr, &ubp);
    // Going on would free blocks that this pointer still names.
    if (r != 0) panic("Could not unwind indirect block, error %d", r);
    reinterpret_cast<Ptr *>(ubp->b_data)[indirs[unwindidx].in_off] = 0;
    write_indirect(ubp, flags, fs);
  }
  // Every block recorded in newblks is full size. Two blocks of 32768 bytes make 65536, which
  // takes 128 units of 512 bytes off the inode's count.
  int64_t deallocated = int64_t(allocblk - newblks) * fs->fs_blksize;
  ufs_add_blocks(ip, -btodb(deallocated));
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
  (void)ffs_syncvnode(vp, MNT_WAIT);
  // Freed last: once free, a block can be given to another file, so no pointer in this one may
  // still lead to it.
  for (int64_t *bp2 = newblks; bp2 < allocblk; ++bp2)
    ffs_blkfree(ump, fs, ump->um_devvp, *bp2, fs->fs_blksize, ip->i_number);
  return restore(error);
}
}

}  // namespace

int ffs_balloc_ufs1(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred, int flags,
                    struct buf **bpp) {
  return balloc<int32_t>(vp, startoffset, size, cred, flags, bpp);
}

int ffs_balloc_ufs2(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred, int flags,
                    struct buf **bpp) {
  return balloc<int64_t>(vp, startoffset, size, cred, flags, bpp);
}

// Entry point for callers that do not know the format; the inode decides which pointer width is
// used.
int UFS_BALLOC(struct vnode *vp, int64_t startoffset, int size, struct ucred *cred, int flags, struct buf **bpp) {
  return I_IS_UFS2(VTOI(vp)) ? ffs_balloc_ufs2(vp, startoffset, size, cred, flags, bpp)
                             : ffs_balloc_ufs1(vp, startoffset, size, cred, flags, bpp);
}
