// Soft updates, release: a file truncated to nothing has its pointers
// zeroed in the inode at once, but its blocks go back to the allocator only
// after the zeroed inode is on disk; an inode released waits the same way.
// Space about to come back is counted in the superblock as pending.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"

namespace {

// Gives back a file's blocks and inode in two stages. softdep_setup_freeblocks moves the block
// pointers into a freeblks record, puts the zeroed inode in its buffer and drops the file's dirty
// buffers with their dependencies. handle_workitem_freeblocks later frees what the record names,
// using indir_trunc for whatever hangs below indirect blocks. softdep_freefile and
// handle_workitem_freefile split the release of the inode in the same way. Sectors and inodes
// added to the superblock's pending counts in the first stage, or earlier by softdep_releasefile,
// are subtracted in the second.
inline constexpr int FREE_NORMAL = 0x800;  // the file's data
inline constexpr int FREE_EXT = 0x400;     // its extended-attribute area

using dirrem_list = list<dirrem, &dirrem::dm_next>;

// Sectors of a UFS2 inode's extended-attribute area.
int64_t ext_sectors(struct inode *ip) {
  // The size is rounded up to whole fragments: 100 bytes with 2048-byte fragments take 2048 bytes,
  // or 4 sectors of 512.
  if (!I_IS_UFS2(ip) || ip->i_din.din2->di_extsize <= 0) return 0;
  return btodb(fragroundup(ip->i_fs, ip->i_din.din2->di_extsize));
}

void set_blocks(struct inode *ip, int64_t blocks) {
  if (I_IS_UFS2(ip))
    ip->i_din.din2->di_blocks = uint64_t(blocks);
  else
    ip->i_din.din1->di_blocks = int32_t(blocks);
}

// The delta is positive when a release is announced and negative once the space is back.
void pending_sectors(struct ufsmount *ump, int64_t delta) {
  UFS_LOCK(ump);
  ump->um_fs->fs_pendingsectors += delta;
  UFS_UNLOCK(ump);
}

// The size of a released block or fragment: a whole block when the old size
// reaches past its end, else the tail in whole fragments.
long release_size(struct fs *fs, int64_t oldsize, int64_t lbn) {
  // With 16384-byte blocks, 2048-byte fragments and an old size of 20000, block 0 gives 16384.
  // Block 1 holds the remaining 3616 bytes, which round up to 4096.
  if (oldsize >= (lbn + 1) * fs->fs_blksize) return fs->fs_blksize;
  return long(fragroundup(fs, blkoff(fs, oldsize)));
}

void free_dirrem_later(struct dirrem *dirrem, struct pagedep *pagedep, struct inodedep *inodedep) {
  // The removal keeps the directory's inode number because the caller is about to free the
  // pagedep.
  dirrem->dm_un.dmu_dirinum = pagedep->pd_ino;
  // With no inodedep, or one fully written, there is nothing left to wait for. Otherwise the
  // removal waits on the inode's list.
  if (inodedep == nullptr || (inodedep->id_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN)
    add_to_worklist(&dirrem->dm_list);
  else
    worklist_insert(&inodedep->id_bufwait, &dirrem->dm_list);
}

}  // namespace

// Strips a buffer that is about to be thrown away of all its dependencies. The caller holds lk,
// and inodedep may be null when the inode has none.
void deallocate_dependencies(struct buf *bp, struct inodedep *inodedep) {
  mtx_assert(&lk, MA_OWNED);
  // Each case has to take its item off the buffer, or the loop would meet the same one again.
  while (struct worklist *wk = bp->b_dep.lh_first) {
    switch (wk->wk_type) {
      case D_INDIRDEP: {
        auto *indirdep = WK_RECORD<struct indirdep>(wk);
        if (indirdep->ir_list.wk_state & DISCARDED) panic("deallocate_dependencies: already gone");
        indirdep->ir_list.wk_state |= DISCARDED;
        // Counts the discarded indirect blocks until indir_trunc picks them up and lowers the
        // number again.
        VFSTOUFS(wk->wk_mp)->um_numindirdeps++;
        while (struct allocindir *aip = indirdep->ir_deplisthd.lh_first) free_allocindir(aip, inodedep);
        // An indirect block has a negative logical number. Its safe copy goes by the disk address,
        // the one thing indir_trunc has to find it by once the inode's pointers are zero.
        if (bp->b_lblkno >= 0 || bp->b_blkno != indirdep->ir_savebp->b_lblkno)
          panic("deallocate_dependencies: not indir");
        // The block lives on as its safe copy, where the release finds it.
        memcpy(indirdep->ir_savebp->b_data, bp->b_data, size_t(bp->b_bcount));
        worklist_remove(wk);
        worklist_insert(&indirdep->ir_savebp->b_dep, wk);
        break;
      }
      case D_PAGEDEP: {
        auto *pagedep = WK_RECORD<struct pagedep>(wk);
        // The directory block will not be written again, so names added to it need no ordering any
        // more.
        for (auto &head : pagedep->pd_diraddhd)
          while (struct diradd *dap = head.lh_first) free_diradd(dap);
        while (struct diradd *dap = pagedep->pd_pendinghd.lh_first) free_diradd(dap);
        // Removals cannot be dropped like additions, because the link counts of the removed names'
        // inodes still have to be lowered.
        while (struct dirrem *dirrem = pagedep->pd_dirremhd.lh_first) {
          dirrem_list::remove(dirrem);
          free_dirrem_later(dirrem, pagedep, inodedep);
        }
        if (pagedep->pd_list.wk_state & FRESH_BLOCK) {
          // The newdirblk waiting on the inode's list points at this pagedep, so it has to be
          // found and freed first. Not finding it means the lists disagree.
          struct newdirblk *found = nullptr;
          if (inodedep != nullptr)
            for (struct worklist *w : iterate(WORKHEAD(inodedep->id_bufwait)))
              if (w->wk_type == D_NEWDIRBLK && WK_RECORD<struct newdirblk>(w)->db_pagedep == pagedep) {
                found = WK_RECORD<struct newdirblk>(w);
                break;
              }
          if (found == nullptr) panic("deallocate_dependencies: lost pagedep");
          worklist_remove(&found->db_list);
          free_newdirblk(found);
        }
        worklist_remove(wk);
        // The pagedep leaves the hash as well as the buffer before it is freed, so no later lookup
        // can reach it.
        list<struct pagedep, &pagedep::pd_hash>::remove(pagedep);
        workitem_free(wk, D_PAGEDEP);
        break;
      }
      case D_ALLOCINDIR:
        free_allocindir(WK_RECORD<struct allocindir>(wk), inodedep);
        break;
      case D_ALLOCDIRECT:
      case D_INODEDEP:
        panic("deallocate_dependencies: Unexpected type %s", TYPENAME(wk->wk_type));
      default:
        panic("deallocate_dependencies: Unknown type %s", TYPENAME(wk->wk_type));
    }
  }
}

int softdep_setup_freeblocks(struct inode *ip, int64_t length, int flags) {
  if (length != 0) panic("softdep_setup_freeblocks: non-zero length");
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  struct mount *mp = ip->i_vnode->v_mount;
  // The zeroed inode must be placed in its block before anything is handed
  // to a release: without the block the file stays as it is.
  struct buf *bp;
  int error = bread(ump->um_devvp, fsbtodb(fs, ino_to_fsba(fs, ip->i_number)), fs->fs_blksize, nullptr, &bp);
  if (error != 0) {
    brelse(bp);
    softdep_error("softdep_setup_freeblocks", error);
    return error;
  }
  // Allocation may sleep, so it is done before lk is taken. Zeroed memory matters: an area not
  // asked for keeps null pointers and adds nothing to fb_chkcnt, and the release skips it.
  auto *freeblks = static_cast<struct freeblks *>(malloc(sizeof(struct freeblks), M_FREEBLKS,
                                                        M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(&freeblks->fb_list, D_FREEBLKS, mp);
  freeblks->fb_list.wk_state = ATTACHED;
  freeblks->fb_uid = ip->i_uid;
  freeblks->fb_previousinum = ip->i_number;
  freeblks->fb_devvp = ump->um_devvp;
  int64_t extsectors = ext_sectors(ip);
  // The inode's block count covers both areas. With 40 sectors in all and 8 of extended
  // attributes, the data has 32.
  int64_t datasectors = DIP_BLOCKS(ip) - extsectors;
  bool ufs2 = I_IS_UFS2(ip);
  if (flags & FREE_NORMAL) {
    freeblks->fb_oldsize = int64_t(ip->i_size);
    ip->i_size = 0;
    if (ufs2)
      ip->i_din.din2->di_size = 0;
    else
      ip->i_din.din1->di_size = 0;
    freeblks->fb_chkcnt = datasectors;
    for (int i = 0; i < UFS_NDADDR; i++) {
      freeblks->fb_dblks[i] = DIP_DB(ip, i);
      if (ufs2)
        ip->i_din.din2->di_db[i] = 0;
      else
        ip->i_din.din1->di_db[i] = 0;
    }
    for (int i = 0; i < UFS_NIADDR; i++) {
      freeblks->fb_iblks[i] = DIP_IB(ip, i);
      if (ufs2)
        ip->i_din.din2->di_ib[i] = 0;
      else
        ip->i_din.din1->di_ib[i] = 0;
    }
    // For a file that went through softdep_releasefile the sectors are already pending, and adding
    // them here would count them twice.
    if ((ip->i_flag & IN_SPACECOUNTED) == 0) pending_sectors(ump, datasectors);
  }
  if ((flags & FREE_EXT) && ufs2) {
    freeblks->fb_oldextsize = ip->i_din.din2->di_extsize;
    ip->i_din.din2->di_extsize = 0;
    freeblks->fb_chkcnt += extsectors;
    for (int i = 0; i < UFS_NXADDR; i++) {
      freeblks->fb_eblks[i] = ip->i_din.din2->di_extb[i];
      ip->i_din.din2->di_extb[i] = 0;
    }
  }
  // Just the areas given up are subtracted: of 40 sectors with 8 in the attribute area, releasing
  // the data alone leaves 8.
  set_blocks(ip, DIP_BLOCKS(ip) - freeblks->fb_chkcnt);
  // The inode's index within its block times the inode size gives the byte offset, so index 3 with
  // 256-byte inodes is at 768.
  char *slot = bp->b_data + size_t(ino_to_fsbo(fs, ip->i_number)) * size_t(fs_inode_size(fs));
  if (ufs2)
    memcpy(slot, ip->i_din.din2, sizeof(*ip->i_din.din2));
  else
    memcpy(slot, ip->i_din.din1, sizeof(*ip->i_din.din1));

  mtx_lock(&lk);
  struct inodedep *inodedep;
  (void)inodedep_lookup(mp, ip->i_number, LOOKUP_CREATE, &inodedep);
  // The inode's buffer has been held since bread, so no write of it can be under way.
  if (inodedep->id_list.wk_state & WRITE_STARTED) panic("softdep_setup_freeblocks: inode busy");
  // With the inode's map bit on disk, the blocks wait for the zeroed inode.
  int delay = (inodedep->id_list.wk_state & DEPS_WRITTEN) != 0;
  if (delay) worklist_insert(&inodedep->id_bufwait, &freeblks->fb_list);
  auto drop_pointers = [&](tailq_head<allocdirect> *newhead, tailq_head<allocdirect> *head) {
    // The two lists are joined first, so that one loop can empty both.
    merge_inode_lists(newhead, head);
    while (struct allocdirect *adp = head->tqh_first) free_allocdirect(head, adp, delay);
  };
  if (flags & FREE_NORMAL) drop_pointers(&inodedep->id_newinoupdt, &inodedep->id_inoupdt);
  if (flags & FREE_EXT) drop_pointers(&inodedep->id_newextupdt, &inodedep->id_extupdt);
  mtx_unlock(&lk);
  // The buffer is let go only after the record is on the inode's list. A write finishing earlier
  // would find no record to release.
  bdwrite(bp);

  // The file's buffers go, with whatever still depends on them.
  struct vnode *vp = ip->i_vnode;
  struct bufobj *bo = &vp->v_bufobj;
  // Writes in progress are waited out first, so that buffers they put back on the dirty list are
  // seen by the scan.
  BO_LOCK(bo);
  (void)bufobj_wwait(bo, 0, 0);
  for (;;) {
    struct buf *found = nullptr;
    // The scan starts from the head each time, because the lock is dropped for every buffer and
    // the list may have changed. Buffers of an area not being released are passed over.
    for (struct buf *b : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) {
      bool ext = (b->b_xflags & BX_ALTDATA) != 0;
      if ((ext && (flags & FREE_EXT) == 0) || (!ext && (flags & FREE_NORMAL) == 0)) continue;
      found = b;
      break;
    }
    if (found == nullptr) break;
    struct buf *locked = getdirtybuf(found, BO_MTX(bo), MNT_WAIT);
    // A null result means the buffer could not be had in the state it was found in, so the list is
    // searched again.
    if (locked == nullptr) continue;
    BO_UNLOCK(bo);
    mtx_lock(&lk);
    // Looked up anew for each buffer, since lk was dropped and the earlier inodedep may be gone.
    struct inodedep *id;
    (void)inodedep_lookup(mp, ip->i_number, 0, &id);
    deallocate_dependencies(locked, id);
    mtx_unlock(&lk);
    // The contents belong to blocks being given up, so the buffer is discarded instead of written.
    locked->b_flags |= B_INVAL | B_NOCACHE;
    brelse(locked);
    BO_LOCK(bo);
  }
  BO_UNLOCK(bo);

  mtx_lock(&lk);
  if (inodedep_lookup(mp, ip->i_number, 0, &inodedep) != 0) (void)free_inodedep(inodedep);
  // DEPS_WRITTEN is held back until the buffers are gone, so the record cannot count as
  // ALL_WRITTEN while they are being dropped. If the rest of the state is already complete, the
  // record is queued here.
  if (delay) {
    freeblks->fb_list.wk_state |= DEPS_WRITTEN;
    if ((freeblks->fb_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) add_to_worklist(&freeblks->fb_list);
  }
  mtx_unlock(&lk);
  // The inode never reached the disk with these blocks: they go at once.
  if (!delay) handle_workitem_freeblocks(freeblks, 0);
  return 0;
}

void softdep_freefile(struct vnode *pvp, uint32_t ino, int mode) {
  struct inode *ip = VTOI(pvp);
  struct ufsmount *ump = ip->i_ump;
  auto *freefile = static_cast<struct freefile *>(malloc(sizeof(struct freefile), M_FREEFILE,
                                                        M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(&freefile->fx_list, D_FREEFILE, pvp->v_mount);
  freefile->fx_mode = uint16_t(mode);
  freefile->fx_oldinum = ino;
  freefile->fx_devvp = ump->um_devvp;
  // An inode counted by softdep_releasefile must not be added a second time.
  if ((ip->i_flag & IN_SPACECOUNTED) == 0) {
    UFS_LOCK(ump);
    ump->um_fs->fs_pendinginos++;
    UFS_UNLOCK(ump);
  }
  mtx_lock(&lk);
  struct inodedep *inodedep;
  // Without an inodedep no change of the inode is waiting to be written, and an inode that never
  // reached the disk has nothing there to clear. Either way it is freed now, with lk dropped first
  // because the handler takes it.
  if (inodedep_lookup(pvp->v_mount, ino, 0, &inodedep) == 0 || check_inode_unwritten(inodedep)) {
    mtx_unlock(&lk);
    handle_workitem_freefile(freefile);
    return;
  }
  // The record now waits for the inode to be written.
  worklist_insert(&inodedep->id_inowait, &freefile->fx_list);
  mtx_unlock(&lk);
}

void softdep_releasefile(struct inode *ip) {
  if (ip->i_effnlink > 0) panic("softdep_filerelease: file still referenced");
  // A second call for the same inode adds nothing to the pending counts.
  if (ip->i_flag & IN_SPACECOUNTED) return;
  // A snapshot is removed before its blocks are counted, because copy-on-write could still add
  // some to an active one.
  if (ip->i_flags & FF_SYS_SNAPSHOT) ffs_snapremove(ip->i_vnode);
  {
    mtx_guard g(&lk);
    struct inodedep *inodedep;
    if (inodedep_lookup(ip->i_vnode->v_mount, ip->i_number, 0, &inodedep) != 0)
      inodedep->id_list.wk_state |= SPACE_HELD;
  }
  struct ufsmount *ump = ip->i_ump;
  UFS_LOCK(ump);
  ump->um_fs->fs_pendingsectors += DIP_BLOCKS(ip) - ext_sectors(ip);
  ump->um_fs->fs_pendinginos++;
  UFS_UNLOCK(ump);
  // The flag makes softdep_setup_freeblocks and softdep_freefile leave the pending counts alone
  // for this file.
  ip->i_flag |= IN_SPACECOUNTED;
}

// Frees everything reached through the indirect block at device address dbn, but not that block,
// which is the caller's to free. At level 0 the pointers lead to data. Sectors freed are added to
// countp. An error below does not stop the loop, and the last one met is returned.
int indir_trunc(struct freeblks *freeblks, int64_t dbn, int level, int64_t lbn, int64_t *countp) {
  struct ufsmount *ump = VFSTOUFS(freeblks->fb_list.wk_mp);
  struct fs *fs = ump->um_fs;
  int64_t nblocks = btodb(fs->fs_blksize);
  int64_t lbnadd = 1;
  // The number of logical blocks one pointer spans: with 2048 pointers per block, 1 at level 0,
  // 2048 at level 1 and 4194304 at level 2.
  for (int i = level; i > 0; i--) lbnadd *= fs->fs_ptrsperblk;
  // A block discarded with pending pointers lives on as its safe copy,
  // locked for the kernel; it is taken as it is.
  struct buf *bp = incore(&freeblks->fb_devvp->v_bufobj, dbn);
  if (bp != nullptr && bp->b_dep.lh_first != nullptr) {
    mtx_lock(&lk);
    struct worklist *wk = bp->b_dep.lh_first;
    // The item must be the one deallocate_dependencies moved to this safe copy, and no other may
    // follow it.
    if (wk->wk_type != D_INDIRDEP || (wk->wk_state & DISCARDED) == 0 ||
        WK_RECORD<struct indirdep>(wk)->ir_savebp != bp)
      panic("indir_trunc: lost indirdep");
    worklist_remove(wk);
    workitem_free(wk, D_INDIRDEP);
    if (bp->b_dep.lh_first != nullptr) panic("indir_trunc: dangling dep");
    ump->um_numindirdeps--;
    mtx_unlock(&lk);
  } else {
    // No copy was kept with dependencies, so the block is read through the device; the file itself
    // no longer maps it.
    int error = bread(freeblks->fb_devvp, dbn, fs->fs_blksize, nullptr, &bp);
    if (error != 0) {
      brelse(bp);
      return error;
    }
  }
  // Pointers are 32 bits wide on UFS1 and 64 on UFS2, so a 16384-byte block holds 4096 or 2048 of
  // them.
  bool ufs1 = !fs_is_ufs2(fs);
  int allerror = 0;
  int64_t pending = 0;
  for (int64_t i = fs->fs_ptrsperblk - 1; i >= 0; i--) {
    int64_t nb = ufs1 ? reinterpret_cast<int32_t *>(bp->b_data)[i] : reinterpret_cast<int64_t *>(bp->b_data)[i];
    if (nb == 0) continue;
    if (level != 0) {
      // The lower block is emptied before it is freed, since once free it could be reused and its
      // pointers lost.
      if (int error = indir_trunc(freeblks, fsbtodb(fs, nb), level - 1, lbn + i * lbnadd, countp); error != 0)
        allerror = error;
    }
    ffs_blkfree(ump, fs, freeblks->fb_devvp, nb, fs->fs_blksize, freeblks->fb_previousinum);
    *countp += nblocks;
    // A lower indirect block is counted here by its parent and not by its own call, so each block
    // is subtracted once.
    pending += nblocks;
  }
  pending_sectors(ump, -pending);
  // The block is about to be freed, so its cached contents must not outlive it.
  bp->b_flags |= B_INVAL | B_NOCACHE;
  brelse(bp);
  return allerror;
}

void handle_workitem_freeblocks(struct freeblks *freeblks, int flags) {
  struct mount *mp = freeblks->fb_list.wk_mp;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  int64_t tmpval = 1;
  int64_t baselbns[UFS_NIADDR];
  // First logical block under each indirect level. With 12 direct blocks and 2048 pointers per
  // block these are 12, 2060 and 4196364.
  baselbns[0] = UFS_NDADDR;
  for (int i = 1; i < UFS_NIADDR; i++) {
    tmpval *= fs->fs_ptrsperblk;
    baselbns[i] = baselbns[i - 1] + tmpval;
  }
  int64_t nblocks = btodb(fs->fs_blksize);
  int64_t blocksreleased = 0, pending = 0;
  for (int i = UFS_NXADDR - 1; freeblks->fb_oldextsize > 0 && i >= 0; i--) {
    int64_t bn = freeblks->fb_eblks[i];
    if (bn == 0) continue;
    long bsize = release_size(fs, freeblks->fb_oldextsize, i);
    ffs_blkfree(ump, fs, freeblks->fb_devvp, bn, bsize, freeblks->fb_previousinum);
    // Attribute sectors count as released but not as pending, because they were left out when the
    // pending sectors were added.
    blocksreleased += btodb(bsize);
  }
  int allerror = 0;
  for (int level = UFS_NIADDR - 1; level >= 0; level--) {
    int64_t bn = freeblks->fb_iblks[level];
    if (bn == 0) continue;
    if (int error = indir_trunc(freeblks, fsbtodb(fs, bn), level, baselbns[level], &blocksreleased); error != 0)
      allerror = error;
    ffs_blkfree(ump, fs, freeblks->fb_devvp, bn, fs->fs_blksize, freeblks->fb_previousinum);
    blocksreleased += nblocks;
    pending += nblocks;
  }
  for (int i = UFS_NDADDR - 1; i >= 0; i--) {
    int64_t bn = freeblks->fb_dblks[i];
    if (bn == 0) continue;
    long bsize = release_size(fs, freeblks->fb_oldsize, i);
    ffs_blkfree(ump, fs, freeblks->fb_devvp, bn, bsize, freeblks->fb_previousinum);
    blocksreleased += btodb(bsize);
    pending += btodb(bsize);
  }
  // Covers the direct blocks and the top indirect blocks; indir_trunc has already subtracted what
  // it freed below them.
  pending_sectors(ump, -pending);
  if (allerror != 0) softdep_error("handle_workitem_freeblks", allerror);
  // A count that does not match is repaired only where a check is due.
  if (blocksreleased != freeblks->fb_chkcnt && (fs->fs_flagword & SBF_UNCLEAN)) {
    struct vnode *vp;
    // With LK_NOWAIT in flags an inode that is locked elsewhere is not waited for, and its count
    // then stays as it is.
    if (ffs_vget(mp, freeblks->fb_previousinum, LK_EXCLUSIVE | (flags & LK_NOWAIT), &vp) == 0) {
      struct inode *ip = VTOI(vp);
      // The subtraction made at setup is corrected by the difference: if 40 sectors were expected
      // and 32 released, 8 go back into the inode's count.
      set_blocks(ip, DIP_BLOCKS(ip) + freeblks->fb_chkcnt - blocksreleased);
      ip->i_flag |= IN_CHANGE;
      vput(vp);
    }
  }
  mtx_guard g(&lk);
  workitem_free(&freeblks->fb_list, D_FREEBLKS);
}

void handle_workitem_freefile(struct freefile *freefile) {
  struct ufsmount *ump = VFSTOUFS(freefile->fx_list.wk_mp);
  {
    mtx_guard g(&lk);
    struct inodedep *idp;
    // An inodedep still present would mean that changes to the inode are pending, and it must not
    // be freed under them.
    if (inodedep_lookup(freefile->fx_list.wk_mp, freefile->fx_oldinum, 0, &idp) != 0)
      panic("handle_workitem_freefile: inodedep survived");
  }
  UFS_LOCK(ump);
  // Balances the increment made in softdep_freefile or, for a file counted earlier, in
  // softdep_releasefile.
  ump->um_fs->fs_pendinginos--;
  UFS_UNLOCK(ump);
  // A failure is only reported; the record is finished either way and is freed below.
  if (int error = ffs_freefile(ump, ump->um_fs, freefile->fx_devvp, freefile->fx_oldinum, freefile->fx_mode);
      error != 0)
    softdep_error("handle_workitem_freefile", error);
  mtx_guard g(&lk);
  workitem_free(&freefile->fx_list, D_FREEFILE);
}
