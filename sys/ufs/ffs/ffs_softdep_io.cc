// Soft updates at the buffer's write: when a write starts, every change
// not yet safe is replaced in the outgoing data by its previous value;
// when it completes, the changes are put back, what the write made safe is
// marked so, and work that waited for it moves on. Also the two calls that
// keep an inode's record in step with the in-memory inode.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"

namespace {

// Rewrites a buffer's contents around its disk write, driven by the worklist on b_dep.
// softdep_disk_io_initiation swaps unsafe directory entries, inode pointers and indirect blocks
// for their old values; softdep_disk_write_complete restores the new ones and dirties the buffer
// so that a further write carries them. The handlers meet in the state bits of the records: a
// change retires when its ALL_WRITTEN test holds, whichever write supplies the last bit. The mutex
// lk guards records and lists and is dropped where the code may sleep. softdep_update_inodeblock
// feeds the cycle by merging new pointer changes into the lists that get rolled back.
struct direct *entry_at(struct buf *bp, int32_t offset) {
  return reinterpret_cast<struct direct *>(bp->b_data + offset);
}

// The pagedep an addition becomes safe on: with a name change, that of the
// removal it replaces.
struct pagedep *diradd_pagedep(struct diradd *dap) {
  if (dap->da_list.wk_state & NAME_CHANGE) return dap->da_un.dau_previous->dm_un.dmu_pagedep;
  return dap->da_un.dau_pagedep;
}

// Takes the addition off the chain of entries that get rolled back and puts it on pd_pendinghd,
// whose entries go out with their new inode number. The diradd must be on a chain already, since
// it is unlinked without a check.
void move_to_pending(struct diradd *dap) {
  diradd_pdlist::remove(dap);
  diradd_pdlist::of(diradd_pagedep(dap)->pd_pendinghd).insert_head(dap);
}

// ---- write start ----------------------------------------------------------

void initiate_write_filepage(struct pagedep *pagedep, struct buf *bp) {
  if (pagedep->pd_list.wk_state & WRITE_STARTED) {
    printf("initiate_write_filepage: already started\n");
    return;
  }
  pagedep->pd_list.wk_state |= WRITE_STARTED;
  for (auto &head : pagedep->pd_diraddhd)
    for (struct diradd *dap : iterate(diradd_pdlist::of(head))) {
      struct direct *ep = entry_at(bp, dap->da_offset);
      if (ep->d_ino != dap->da_newinum)
        panic("%s: dir inum %d != new %d", "initiate_write_filepage", int(ep->d_ino), int(dap->da_newinum));
      // A plain addition goes out with inode number 0, which marks an unused entry; a name change
      // goes out with the number it had before. If an entry changes from inode 12 to inode 40, the
      // disk keeps 12 until the change is safe.
      ep->d_ino = (dap->da_list.wk_state & NAME_CHANGE) ? dap->da_un.dau_previous->dm_oldinum : 0;
      dap->da_list.wk_state = uint16_t((dap->da_list.wk_state & ~ATTACHED) | ROLLED_BACK);
    }
}

// The two variants differ in their pointer width and in the UFS2
// extended-attribute area.
template <class Dinode>
void initiate_write_inodeblock(struct inodedep *inodedep, struct buf *bp, const char *fn) {
  constexpr bool ufs2 = sizeof(Dinode) == sizeof(struct ufs2_dinode);
  if (inodedep->id_list.wk_state & WRITE_STARTED) panic("%s: already started", fn);
  inodedep->id_list.wk_state |= WRITE_STARTED;
  struct fs *fs = inodedep->id_fs;
  Dinode *dp = reinterpret_cast<Dinode *>(bp->b_data) + inodedep->id_ino % uint32_t(fs->fs_inosperblk);
  // An inode whose map bit is not yet on disk goes out as a free inode.
  if ((inodedep->id_list.wk_state & DEPS_WRITTEN) == 0) {
    if (inodedep->id_savedino != nullptr) panic("%s: I/O underway", fn);
    // malloc may sleep here, so lk is released around it. The copy and the zeroing then happen
    // under one hold of lk.
    mtx_unlock(&lk);
    void *saved = malloc(sizeof(Dinode), M_SAVEDINO, M_WAITOK);
    mtx_lock(&lk);
    memcpy(saved, dp, sizeof(Dinode));
    inodedep->id_savedino = saved;
    int32_t gen = dp->di_gen;
    memset(dp, 0, sizeof(Dinode));
    // The generation number survives the zeroing. The return leaves the saved sizes unset; the
    // completion sees id_savedino and returns before it looks at them.
    dp->di_gen = gen;
    return;
  }
  // Both sizes are saved before the early return below, because the completion panics on -1 and
  // restores the sizes even if no pointer was rolled back.
  inodedep->id_savedsize = int64_t(dp->di_size);
  if constexpr (ufs2)
    inodedep->id_savedextsize = dp->di_extsize;
  else
    inodedep->id_savedextsize = 0;
  auto &committed = allocdirect_list::of(inodedep->id_inoupdt);
  auto &ext = allocdirect_list::of(inodedep->id_extupdt);
  if (committed.empty() && (!ufs2 || ext.empty())) return;
  int64_t bsize = fs->fs_blksize;
  if constexpr (ufs2) {
    if (!ext.empty()) {
      struct allocdirect *last = nullptr;
      bool stopped = false;
      // Entries after a fragment that stops the next loop are marked too, because
      // roll_forward_pointers visits the whole list and panics on one still ATTACHED.
      for (struct allocdirect *adp : iterate(ext))
        adp->ad_list.wk_state = uint16_t((adp->ad_list.wk_state & ~ATTACHED) | ROLLED_BACK);
      for (struct allocdirect *adp : iterate(ext)) {
        last = adp;
        dp->di_extb[adp->ad_lbn] = adp->ad_oldblkno;
        if (adp->ad_oldsize == 0 || adp->ad_oldsize == bsize) continue;
        // The area is cut back to the end of the old fragment: with 16384-byte blocks, ad_lbn 1
        // and ad_oldsize 2048 give 16384 + 2048 = 18432. Later pointers are cleared, and the
        // completion compares them with ad_oldblkno, so entries past a fragment must have an old
        // block number of 0.
        dp->di_extsize = int32_t(bsize * adp->ad_lbn + adp->ad_oldsize);
        for (int64_t i = adp->ad_lbn + 1; i < UFS_NXADDR; i++) dp->di_extb[i] = 0;
        stopped = true;
        break;
      }
      // The size may now cover blocks whose pointers were just withdrawn. The scan finds the
      // highest pointer left and ends the area there, or at 0 if none is left.
      if (!stopped && dp->di_extsize <= (last->ad_lbn + 1) * bsize) {
        int64_t i = last->ad_lbn;
        while (i >= 0 && dp->di_extb[i] == 0) i--;
        dp->di_extsize = int32_t((i + 1) * bsize);
      }
    }
  }
  for (struct allocdirect *adp : iterate(committed))
    adp->ad_list.wk_state = uint16_t((adp->ad_list.wk_state & ~ATTACHED) | ROLLED_BACK);
  // The list must be in ascending ad_lbn order: the loop stops at the first indirect pointer,
  // takes lastadp as the highest direct one, and treats what follows a fragment as lying beyond
  // the end of the file.
  struct allocdirect *adp = committed.first(), *lastadp = nullptr;
  for (; adp != nullptr && adp->ad_lbn < UFS_NDADDR; lastadp = adp, adp = allocdirect_list::next(adp)) {
    dp->di_db[adp->ad_lbn] = decltype(dp->di_db[0])(adp->ad_oldblkno);
    if (adp->ad_oldsize == 0 || adp->ad_oldsize == bsize) continue;
    // The file ended in the fragment this pointer replaced.
    dp->di_size = uint64_t(bsize * adp->ad_lbn + adp->ad_oldsize);
    for (int64_t i = adp->ad_lbn + 1; i < UFS_NDADDR; i++) dp->di_db[i] = 0;
    for (int i = 0; i < UFS_NIADDR; i++) dp->di_ib[i] = 0;
    return;
  }
  // With 16384-byte blocks, a size of 40000 and lastadp at block 2, 40000 <= 49152 holds. If
  // di_db[2] went back to 0 and di_db[1] is set, the scan stops at 1 and the size goes out as
  // 32768. A larger file keeps its size, and the withdrawn pointer is a hole in it.
  if (lastadp != nullptr && dp->di_size <= uint64_t((lastadp->ad_lbn + 1) * bsize)) {
    int64_t i = lastadp->ad_lbn;
    while (i >= 0 && dp->di_db[i] == 0) i--;
    dp->di_size = uint64_t((i + 1) * bsize);
  }
  // Indirect roots are only ever new pointers: the size stays.
  for (; adp != nullptr; adp = allocdirect_list::next(adp)) dp->di_ib[adp->ad_lbn - UFS_NDADDR] = 0;
}

// An indirect block with no pending pointer goes out as it is, and its
// record is finished.
void initiate_write_indirdep(struct indirdep *indirdep, struct buf *bp) {
  if (indirdep->ir_list.wk_state & DISCARDED) panic("disk_io_initiation: indirdep gone");
  if (indirdep->ir_deplisthd.lh_first == nullptr) {
    struct buf *sbp = indirdep->ir_savebp;
    sbp->b_flags |= B_INVAL | B_NOCACHE;
    // The record is unlinked and freed under lk, then brelse runs without it; sbp was read first
    // because the record is gone by then. The caller's marker stays on the list and keeps its
    // place.
    indirdep->ir_list.wk_state &= ~ON_LIST;
    workhead::remove(&indirdep->ir_list);
    workitem_free(&indirdep->ir_list, D_INDIRDEP);
    mtx_unlock(&lk);
    brelse(sbp);
    mtx_lock(&lk);
    return;
  }
  // The allocation may sleep, so it happens without lk. State, saved copy and replacement then
  // change under one hold of lk.
  mtx_unlock(&lk);
  char *saved = static_cast<char *>(malloc(size_t(bp->b_bcount), M_INDIRDEP, M_WAITOK));
  mtx_lock(&lk);
  indirdep->ir_list.wk_state = uint16_t((indirdep->ir_list.wk_state & ~ATTACHED) | ROLLED_BACK);
  indirdep->ir_saveddata = saved;
  memcpy(saved, bp->b_data, size_t(bp->b_bcount));
  memcpy(bp->b_data, indirdep->ir_savebp->b_data, size_t(bp->b_bcount));
}

// ---- write completion -----------------------------------------------------

bool handle_written_filepage(struct pagedep *pagedep, struct buf *bp) {
  if ((pagedep->pd_list.wk_state & WRITE_STARTED) == 0) panic("handle_written_filepage: not started");
  pagedep->pd_list.wk_state &= ~WRITE_STARTED;
  using dirrem_list = list<dirrem, &dirrem::dm_next>;
  // Removals that waited for this block can go on. The union in the dirrem changes from the
  // pagedep to the directory's inode number, since the pagedep may be freed below while the dirrem
  // is still queued.
  while (struct dirrem *dirrem = pagedep->pd_dirremhd.lh_first) {
    dirrem_list::remove(dirrem);
    dirrem->dm_un.dmu_dirinum = pagedep->pd_ino;
    add_to_worklist(&dirrem->dm_list);
  }
  // Pending additions went out with their new numbers and can be freed. Under FRESH_BLOCK they are
  // kept, and so is the pagedep; for that state softdep_fsync also writes the parent's inode.
  if ((pagedep->pd_list.wk_state & FRESH_BLOCK) == 0)
    while (struct diradd *dap = pagedep->pd_pendinghd.lh_first) free_diradd(dap);
  bool chgs = false;
  for (auto &head : pagedep->pd_diraddhd)
    for (struct diradd *dap = head.lh_first, *next; dap != nullptr; dap = next) {
      next = diradd_pdlist::next(dap);
      if (dap->da_list.wk_state & ATTACHED) panic("handle_written_filepage: attached");
      entry_at(bp, dap->da_offset)->d_ino = dap->da_newinum;
      dap->da_list.wk_state = uint16_t((dap->da_list.wk_state & ~ROLLED_BACK) | ATTACHED);
      // An entry that is now complete moves to pd_pendinghd, so the next write sends it out with
      // its new number and the completion of that write can free it.
      if ((dap->da_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) {
        diradd_pdlist::remove(dap);
        diradd_pdlist::of(pagedep->pd_pendinghd).insert_head(dap);
      }
      chgs = true;
    }
  if (chgs) {
    if ((bp->b_flags & B_DELWRI) == 0) stat_dir_entry++;
    bdirty(bp);
    return true;
  }
  // The pagedep leaves the hash and is freed, so the caller must not put it back on the buffer;
  // false says so.
  if ((pagedep->pd_list.wk_state & FRESH_BLOCK) == 0) {
    list<struct pagedep, &pagedep::pd_hash>::remove(pagedep);
    workitem_free(&pagedep->pd_list, D_PAGEDEP);
  }
  return false;
}

// Puts the written pointers of an inode block back; true when any was
// rolled back.
template <class Dinode>
bool roll_forward_pointers(struct inodedep *inodedep, Dinode *dp) {
  constexpr bool ufs2 = sizeof(Dinode) == sizeof(struct ufs2_dinode);
  bool hadchanges = false;
  // The buffer must still hold what the write start put there, the old block number or 0 for an
  // indirect root. An ATTACHED entry would be one that was not rolled back for this write.
  for (struct allocdirect *adp : iterate(allocdirect_list::of(inodedep->id_inoupdt))) {
    if (adp->ad_list.wk_state & ATTACHED) panic("handle_written_inodeblock: new entry");
    if (adp->ad_lbn < UFS_NDADDR) {
      if (int64_t(dp->di_db[adp->ad_lbn]) != adp->ad_oldblkno) {
        if constexpr (ufs2)
          panic("%s: %s #%jd %s %jd != %jd", "handle_written_inodeblock", "direct pointer", intmax_t(adp->ad_lbn),
                "mismatch", intmax_t(dp->di_db[adp->ad_lbn]), intmax_t(adp->ad_oldblkno));
        else
          panic("%s %s #%jd mismatch %d != %jd", "handle_written_inodeblock:", "direct pointer",
                intmax_t(adp->ad_lbn), int(dp->di_db[adp->ad_lbn]), intmax_t(adp->ad_oldblkno));
      }
      dp->di_db[adp->ad_lbn] = decltype(dp->di_db[0])(adp->ad_newblkno);
    } else {
      // Indirect roots follow the UFS_NDADDR direct pointers in the numbering: with 12 of those,
      // ad_lbn 13 is di_ib[1].
      int64_t i = adp->ad_lbn - UFS_NDADDR;
      if (dp->di_ib[i] != 0) {
        if constexpr (ufs2)
          panic("%s: %s #%jd allocated as %jd", "handle_written_inodeblock", "indirect pointer", intmax_t(i),
                intmax_t(dp->di_ib[i]));
        else
          panic("%s: %s #%jd allocated as %d", "handle_written_inodeblock", "indirect pointer", intmax_t(i),
                int(dp->di_ib[i]));
      }
      dp->di_ib[i] = decltype(dp->di_ib[0])(adp->ad_newblkno);
    }
    adp->ad_list.wk_state = uint16_t((adp->ad_list.wk_state & ~ROLLED_BACK) | ATTACHED);
    hadchanges = true;
  }
  if constexpr (ufs2) {
    for (struct allocdirect *adp : iterate(allocdirect_list::of(inodedep->id_extupdt))) {
      if (adp->ad_list.wk_state & ATTACHED) panic("handle_written_inodeblock: new entry");
      if (dp->di_extb[adp->ad_lbn] != adp->ad_oldblkno)
        panic("%s: direct pointers #%jd %s %jd != %jd", "handle_written_inodeblock", intmax_t(adp->ad_lbn),
              "mismatch", intmax_t(dp->di_extb[adp->ad_lbn]), intmax_t(adp->ad_oldblkno));
      dp->di_extb[adp->ad_lbn] = adp->ad_newblkno;
      adp->ad_list.wk_state = uint16_t((adp->ad_list.wk_state & ~ROLLED_BACK) | ATTACHED);
      hadchanges = true;
    }
  }
  return hadchanges;
}

// Work that waited for the inode block moves on. Returns a freefile held
// back until the inodedep is gone.
struct freefile *release_bufwait(struct inodedep *inodedep) {
  struct freefile *infreefile = nullptr;
  while (struct worklist *wk = inodedep->id_bufwait.lh_first) {
    worklist_remove(wk);
    switch (wk->wk_type) {
      case D_FREEFILE:
        if (infreefile != nullptr) panic("handle_written_inodeblock: filefree");
        infreefile = WK_RECORD<struct freefile>(wk);
        break;
      case D_MKDIR:
        handle_written_mkdir(WK_RECORD<struct mkdir>(wk), MKDIR_PARENT);
        break;
      case D_DIRADD:
        // The inode is on disk now, which a new name for it waited for. The diradd goes on to
        // id_pendinghd, where softdep_fsync looks for names still to be written.
        diradd_inode_written(WK_RECORD<struct diradd>(wk), inodedep);
        break;
      case D_FREEBLKS:
        wk->wk_state |= WRITTEN;
        if ((wk->wk_state & ALL_WRITTEN) == ALL_WRITTEN) add_to_worklist(wk);
        break;
      case D_FREEFRAG:
      case D_DIRREM:
        add_to_worklist(wk);
        break;
      case D_NEWDIRBLK:
        free_newdirblk(WK_RECORD<struct newdirblk>(wk));
        break;
      default:
        panic("handle_written_inodeblock: Unknown type %s", TYPENAME(wk->wk_type));
    }
  }
  return infreefile;
}

// The order matters: pointers and sizes are restored first, then completed pointer changes are
// retired, then waiting work is released, and the record is freed last if nothing needs it. True
// means that the inodedep has to stay on the buffer for another write; a freed record gives false.
template <class Dinode>
bool handle_written_inodeblock(struct inodedep *inodedep, struct buf *bp) {
  constexpr bool ufs2 = sizeof(Dinode) == sizeof(struct ufs2_dinode);
  if ((inodedep->id_list.wk_state & WRITE_STARTED) == 0) panic("handle_written_inodeblock: not started");
  inodedep->id_list.wk_state &= ~WRITE_STARTED;
  struct fs *fs = inodedep->id_fs;
  Dinode *dp = reinterpret_cast<Dinode *>(bp->b_data) + inodedep->id_ino % uint32_t(fs->fs_inosperblk);
  // The zeroed inode reached the disk: the real one goes out next time.
  if (inodedep->id_savedino != nullptr) {
    memcpy(dp, inodedep->id_savedino, sizeof(Dinode));
    free(inodedep->id_savedino, M_SAVEDINO);
    inodedep->id_savedino = nullptr;
    if ((bp->b_flags & B_DELWRI) == 0) stat_inode_bitmap++;
    bdirty(bp);
    return true;
  }
  // Set after the id_savedino case has returned, because there the disk got a zeroed inode and the
  // real one is still unwritten.
  inodedep->id_list.wk_state |= WRITTEN;
  bool hadchanges = roll_forward_pointers(inodedep, dp);
  if (hadchanges && (bp->b_flags & B_DELWRI) == 0) stat_direct_blk_ptrs++;
  if (inodedep->id_savedsize == -1 || inodedep->id_savedextsize == -1) panic("handle_written_inodeblock: bad size");
  if constexpr (ufs2) {
    if (dp->di_extsize != inodedep->id_savedextsize) {
      dp->di_extsize = inodedep->id_savedextsize;
      hadchanges = true;
    }
  }
  if (int64_t(dp->di_size) != inodedep->id_savedsize) {
    dp->di_size = uint64_t(inodedep->id_savedsize);
    hadchanges = true;
  }
  inodedep->id_savedsize = -1;
  inodedep->id_savedextsize = -1;
  if (hadchanges) bdirty(bp);
  // Passing the first entry is enough: handle_allocdirect_partdone goes on along the list and
  // frees completed entries until it meets one that is not.
  if (struct allocdirect *adp = inodedep->id_inoupdt.tqh_first) handle_allocdirect_partdone(adp);
  if (struct allocdirect *adp = inodedep->id_extupdt.tqh_first) handle_allocdirect_partdone(adp);
  if (struct freefile *infreefile = release_bufwait(inodedep); infreefile != nullptr) {
    if (!free_inodedep(inodedep)) panic("handle_written_inodeblock: live inodedep");
    add_to_worklist(&infreefile->fx_list);
    return false;
  }
  // An inodedep that still exists but lists no pointer changes also leaves the buffer.
  // softdep_update_inodeblock attaches it again when the inode is next updated.
  if (free_inodedep(inodedep) || (inodedep->id_inoupdt.tqh_first == nullptr && inodedep->id_extupdt.tqh_first == nullptr))
    return false;
  return hadchanges;
}

// What was allocated in this bitmap no longer waits for it. Each record is unlinked and its buffer
// pointer cleared before the partdone call, which panics on a pointer still set and may free the
// record. Records that wait for other writes live on with DEPS_WRITTEN set.
void handle_written_bmsafemap(struct bmsafemap *bmsafemap) {
  while (struct newblk *newblk = bmsafemap->sm_newblkhd.lh_first) {
    newblk->nb_state |= DEPS_WRITTEN;
    newblk_deps::remove(newblk);
    newblk->nb_bmsafemap = nullptr;
  }
  while (struct allocdirect *adp = bmsafemap->sm_allocdirecthd.lh_first) {
    adp->ad_list.wk_state |= DEPS_WRITTEN;
    allocdirect_deps::remove(adp);
    adp->ad_buf = nullptr;
    handle_allocdirect_partdone(adp);
  }
  while (struct allocindir *aip = bmsafemap->sm_allocindirhd.lh_first) {
    aip->ai_list.wk_state |= DEPS_WRITTEN;
    allocindir_deps::remove(aip);
    aip->ai_buf = nullptr;
    handle_allocindir_partdone(aip);
  }
  while (struct inodedep *inodedep = bmsafemap->sm_inodedephd.lh_first) {
    inodedep->id_list.wk_state |= DEPS_WRITTEN;
    inodedep_deps::remove(inodedep);
    inodedep->id_buf = nullptr;
  }
  workitem_free(&bmsafemap->sm_list, D_BMSAFEMAP);
}

// Undoes the swap made at write start, then works off ir_donehd. The buffer is dirtied even if no
// change is left; the caller keeps the record, and the next write start that finds ir_deplisthd
// empty finishes it.
void handle_written_indirdep(struct indirdep *indirdep, struct buf *bp) {
  if (indirdep->ir_list.wk_state & DISCARDED) panic("disk_write_complete: indirdep gone");
  memcpy(bp->b_data, indirdep->ir_saveddata, size_t(bp->b_bcount));
  free(indirdep->ir_saveddata, M_INDIRDEP);
  indirdep->ir_saveddata = nullptr;
  // ROLLED_BACK has to be cleared before the loop. handle_allocindir_partdone would otherwise put
  // the entry back on ir_donehd, and the check in the loop would panic.
  indirdep->ir_list.wk_state = uint16_t((indirdep->ir_list.wk_state & ~ROLLED_BACK) | ATTACHED);
  while (struct allocindir *aip = indirdep->ir_donehd.lh_first) {
    handle_allocindir_partdone(aip);
    if (aip == indirdep->ir_donehd.lh_first) panic("disk_write_complete: not gone");
  }
  if ((bp->b_flags & B_DELWRI) == 0) stat_indir_blk_ptrs++;
  bdirty(bp);
}

// Pairs with release_process. The count is raised while the thread may sleep with its worklist
// marker on the kernel stack.
void hold_process() {
  struct proc *p = curthread->td_proc;
  PROC_LOCK(p);
  p->p_lock++;
  PROC_UNLOCK(p);
}

void release_process() {
  struct proc *p = curthread->td_proc;
  PROC_LOCK(p);
  p->p_lock--;
  if ((p->p_flag & P_WEXIT) && p->p_lock == 0) wakeup(&p->p_lock);
  PROC_UNLOCK(p);
}

}  // namespace

// Lets the records that have something to hold back change bp->b_data before it goes out; bitmap,
// block and mkdir records just wait for the completion. A new record type that can sit on a buffer
// needs a case here and in softdep_disk_write_complete, as both panic on unknown ones.
void softdep_disk_io_initiation(struct buf *bp) {
  if (bp->b_iocmd != BIO_WRITE) panic("softdep_disk_io_initiation: not write");
  hold_process();
  mtx_lock(&lk);
  // A marker after the item in hand keeps the place while lk is dropped.
  struct worklist marker = {};
  marker.wk_type = D_MARKER;
  for (struct worklist *wk = bp->b_dep.lh_first; wk != nullptr;) {
    // The handler may free wk, so wk cannot be used to find its successor; the marker can. Being a
    // stack variable, the marker must be off the list before this function returns.
    workhead::insert_after(wk, &marker);
    switch (wk->wk_type) {
      case D_PAGEDEP:
        initiate_write_filepage(WK_RECORD<struct pagedep>(wk), bp);
        break;
      case D_INODEDEP: {
        auto *inodedep = WK_RECORD<struct inodedep>(wk);
        if (inodedep->id_fs->fs_magicnum == FS_UFS1_MAGIC)
          initiate_write_inodeblock<struct ufs1_dinode>(inodedep, bp, "initiate_write_inodeblock_ufs1");
        else
          initiate_write_inodeblock<struct ufs2_dinode>(inodedep, bp, "initiate_write_inodeblock_ufs2");
        break;
      }
      case D_INDIRDEP:
        initiate_write_indirdep(WK_RECORD<struct indirdep>(wk), bp);
        break;
      case D_BMSAFEMAP:
      case D_ALLOCDIRECT:
      case D_ALLOCINDIR:
      case D_MKDIR:
        break;
      default:
        panic("handle_disk_io_initiation: Unexpected type %s", TYPENAME(wk->wk_type));
    }
    wk = workhead::next(&marker);
    workhead::remove(&marker);
  }
  mtx_unlock(&lk);
  release_process();
}

// Detaches each record before its handler runs, since the handler may free it, and gives back
// those that need another write. They collect on a local list, because putting them straight back
// on b_dep would make the loop pick them up again. lk is held throughout, so the handlers must not
// sleep.
void softdep_disk_write_complete(struct buf *bp) {
  // Nothing reached the disk: the dependencies stay for the next write.
  if ((bp->b_ioflags & BIO_ERROR) != 0 && (bp->b_flags & B_INVAL) == 0) return;
  mtx_guard g(&lk);
  list_head<worklist> reattach = {nullptr};
  struct worklist *last = nullptr, *tail = nullptr;
  auto keep = [&](struct worklist *wk) {
    // Appended, so that the buffer gets its items back in their order.
    wk->wk_state |= ON_LIST;
    if (tail == nullptr)
      WORKHEAD(reattach).insert_head(wk);
    else
      workhead::insert_after(tail, wk);
    tail = wk;
  };
  while (struct worklist *wk = bp->b_dep.lh_first) {
    if (wk == last) panic("duplicate worklist: %p\n", static_cast<void *>(wk));
    last = wk;
    worklist_remove(wk);
    switch (wk->wk_type) {
      case D_PAGEDEP:
        if (handle_written_filepage(WK_RECORD<struct pagedep>(wk), bp)) keep(wk);
        break;
      case D_INODEDEP: {
        auto *inodedep = WK_RECORD<struct inodedep>(wk);
        bool again = inodedep->id_fs->fs_magicnum == FS_UFS1_MAGIC
                         ? handle_written_inodeblock<struct ufs1_dinode>(inodedep, bp)
                         : handle_written_inodeblock<struct ufs2_dinode>(inodedep, bp);
        if (again) keep(wk);
        break;
      }
      case D_BMSAFEMAP:
        handle_written_bmsafemap(WK_RECORD<struct bmsafemap>(wk));
        break;
      case D_MKDIR:
        handle_written_mkdir(WK_RECORD<struct mkdir>(wk), MKDIR_BODY);
        break;
      case D_ALLOCDIRECT:
        wk->wk_state |= WRITTEN;
        handle_allocdirect_partdone(WK_RECORD<struct allocdirect>(wk));
        break;
      case D_ALLOCINDIR:
        wk->wk_state |= WRITTEN;
        handle_allocindir_partdone(WK_RECORD<struct allocindir>(wk));
        break;
      case D_INDIRDEP:
        handle_written_indirdep(WK_RECORD<struct indirdep>(wk), bp);
        keep(wk);
        break;
      default:
        panic("handle_disk_write_complete: Unknown type %s", TYPENAME(wk->wk_type));
    }
  }
  if (struct worklist *first = reattach.lh_first; first != nullptr) {
    // The list moves whole: its head pointer changes to the buffer's.
    bp->b_dep.lh_first = first;
    // le_prev still points at the local list head, which goes away on return; a later removal of
    // the first item would write through it.
    first->wk_list.le_prev = &bp->b_dep.lh_first;
  }
}

// Retires adp and the completed entries that follow it. Until the last condition is met it does
// nothing, so callers need no test of their own. adp may be gone on return.
void handle_allocdirect_partdone(struct allocdirect *adp) {
  mtx_assert(&lk, MA_OWNED);
  if ((adp->ad_list.wk_state & ALL_WRITTEN) != ALL_WRITTEN) return;
  if (adp->ad_buf != nullptr) panic("handle_allocdirect_partdone: dangling dep");
  struct inodedep *inodedep = adp->ad_inodedep;
  int64_t bsize = inodedep->id_fs->fs_blksize;
  tailq_head<allocdirect> *head = (adp->ad_list.wk_state & EXT_AREA) ? &inodedep->id_extupdt : &inodedep->id_inoupdt;
  struct allocdirect *listadp;
  // An earlier pointer that rolls back to a fragment keeps the size of the
  // inode on disk; this one must wait for it.
  for (listadp = head->tqh_first; listadp != nullptr && listadp != adp; listadp = allocdirect_list::next(listadp))
    if (listadp->ad_oldsize != 0 && listadp->ad_oldsize != bsize) return;
  // An entry not on the main list must be on the list of changes not yet merged. It stays there
  // although complete; softdep_update_inodeblock merges it and calls here again.
  if (listadp == nullptr) {
    tailq_head<allocdirect> *newhead =
        (adp->ad_list.wk_state & EXT_AREA) ? &inodedep->id_newextupdt : &inodedep->id_newinoupdt;
    bool found = false;
    for (struct allocdirect *a : iterate(allocdirect_list::of(*newhead))) found |= a == adp;
    if (!found) panic("handle_allocdirect_partdone: lost dep");
    return;
  }
  // Without its map bit on disk the inode has gone out zeroed, so its disk copy cannot name a
  // replaced fragment and delay is 0.
  int delay = (inodedep->id_list.wk_state & DEPS_WRITTEN) != 0;
  for (; adp != nullptr; adp = listadp) {
    // Completed entries further on may have been held up by a fragment that is retired here, so
    // this loop is what picks them up. The successor is read before adp is freed.
    if ((adp->ad_list.wk_state & ALL_WRITTEN) != ALL_WRITTEN) return;
    listadp = allocdirect_list::next(adp);
    free_allocdirect(head, adp, delay);
  }
}

void handle_allocindir_partdone(struct allocindir *aip) {
  mtx_assert(&lk, MA_OWNED);
  if ((aip->ai_list.wk_state & ALL_WRITTEN) != ALL_WRITTEN) return;
  if (aip->ai_buf != nullptr) panic("handle_allocindir_partdone: dangling dependency");
  struct indirdep *indirdep = aip->ai_indirdep;
  // While the block is rolled back for a write, the entry is parked on ir_donehd and the safe copy
  // stays unchanged; handle_written_indirdep calls again after the write.
  if (indirdep->ir_list.wk_state & ROLLED_BACK) {
    allocindir_list::remove(aip);
    allocindir_list::of(indirdep->ir_donehd).insert_head(aip);
    return;
  }
  char *safe = indirdep->ir_savebp->b_data;
  // The flag picks the pointer width: entry 5 lies at byte 20 with 4-byte pointers and at byte 40
  // with 8-byte ones.
  if (indirdep->ir_list.wk_state & UFS1_POINTERS)
    reinterpret_cast<int32_t *>(safe)[aip->ai_offset] = int32_t(aip->ai_newblkno);
  else
    reinterpret_cast<int64_t *>(safe)[aip->ai_offset] = aip->ai_newblkno;
  allocindir_list::remove(aip);
  if (aip->ai_freefrag != nullptr) add_to_worklist(&aip->ai_freefrag->ff_list);
  workitem_free(&aip->ai_list, D_ALLOCINDIR);
}

void diradd_inode_written(struct diradd *dap, struct inodedep *inodedep) {
  mtx_assert(&lk, MA_OWNED);
  dap->da_list.wk_state |= WRITTEN;
  if ((dap->da_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) move_to_pending(dap);
  worklist_insert(&inodedep->id_pendinghd, &dap->da_list);
}

// A new directory's name waits for two writes, that of its contents (MKDIR_BODY) and that of its
// parent's inode (MKDIR_PARENT), each with its own mkdir record. If the parent's inode is written
// first, MKDIR_BODY remains set; the call for the body then clears it and sets DEPS_WRITTEN.
void handle_written_mkdir(struct mkdir *mkdir, int type) {
  mtx_assert(&lk, MA_OWNED);
  if (mkdir->md_list.wk_state != type) panic("handle_written_mkdir: bad type");
  struct diradd *dap = mkdir->md_diradd;
  dap->da_list.wk_state &= uint16_t(~type);
  if ((dap->da_list.wk_state & (MKDIR_PARENT | MKDIR_BODY)) == 0) dap->da_list.wk_state |= DEPS_WRITTEN;
  if ((dap->da_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) move_to_pending(dap);
  list<struct mkdir, &mkdir::md_mkdirs>::remove(mkdir);
  workitem_free(&mkdir->md_list, D_MKDIR);
}

// i_effnlink runs ahead of i_nlink by the recorded delta: i_nlink 2 with id_nlinkdelta 1 gives 1.
// Without an inodedep the two are equal.
void softdep_load_inodeblock(struct inode *ip) {
  ip->i_effnlink = ip->i_nlink;
  mtx_guard g(&lk);
  struct inodedep *inodedep;
  if (inodedep_lookup(ip->i_vnode->v_mount, ip->i_number, 0, &inodedep) == 0) return;
  ip->i_effnlink = int16_t(ip->i_effnlink - inodedep->id_nlinkdelta);
  if (inodedep->id_list.wk_state & SPACE_HELD) ip->i_flag |= IN_SPACECOUNTED;
}

void softdep_update_inodeblock(struct inode *ip, struct buf *bp, int waitfor) {
  struct mount *mp = ip->i_vnode->v_mount;
  mtx_lock(&lk);
  struct inodedep *inodedep;
  if (inodedep_lookup(mp, ip->i_number, 0, &inodedep) == 0) {
    mtx_unlock(&lk);
    if (ip->i_effnlink != ip->i_nlink) panic("softdep_update_inodeblock: bad link count");
    return;
  }
  if (inodedep->id_nlinkdelta != ip->i_nlink - ip->i_effnlink) panic("softdep_update_inodeblock: bad delta");
  inodedep->id_list.wk_state &= ~WRITTEN;
  if ((inodedep->id_list.wk_state & ON_LIST) == 0) worklist_insert(&bp->b_dep, &inodedep->id_list);
  // Changes collected since the last update join the list that writes roll back. Some may have
  // completed while on the new list, where handle_allocdirect_partdone leaves them, so it is
  // called after each merge.
  merge_inode_lists(&inodedep->id_newinoupdt, &inodedep->id_inoupdt);
  if (struct allocdirect *adp = inodedep->id_inoupdt.tqh_first) handle_allocdirect_partdone(adp);
  merge_inode_lists(&inodedep->id_newextupdt, &inodedep->id_extupdt);
  if (struct allocdirect *adp = inodedep->id_extupdt.tqh_first) handle_allocdirect_partdone(adp);
  // Work waiting for this copy of the inode now waits for its block.
  while (struct worklist *wk = inodedep->id_inowait.lh_first) {
    worklist_remove(wk);
    worklist_insert(&inodedep->id_bufwait, wk);
  }
  if (waitfor == 0) {
    mtx_unlock(&lk);
    return;
  }
  // A synchronous update also needs the inode's map bit on disk.
  while ((inodedep->id_list.wk_state & DEPS_WRITTEN) == 0) {
    // A null result may mean that lk was dropped and the inodedep freed meanwhile, so it is looked
    // up again before its state is read.
    struct buf *ibp = getdirtybuf(inodedep->id_buf, &lk, MNT_WAIT);
    if (ibp == nullptr) {
      if (inodedep_lookup(mp, ip->i_number, 0, &inodedep) == 0) break;
      continue;
    }
    mtx_unlock(&lk);
    if (int error = bwrite(ibp); error != 0) softdep_error("softdep_update_inodeblock: bwrite", error);
    return;
  }
  mtx_unlock(&lk);
}

// Returns 1 if the record was freed, after which the pointer is dead, and 0 if something still
// needs it. Being on a buffer's list counts as need, and so does a link delta or a saved inode.
int free_inodedep(struct inodedep *inodedep) {
  mtx_assert(&lk, MA_OWNED);
  if ((inodedep->id_list.wk_state & ON_LIST) || (inodedep->id_list.wk_state & ALL_WRITTEN) != ALL_WRITTEN ||
      inodedep->id_pendinghd.lh_first != nullptr || inodedep->id_bufwait.lh_first != nullptr ||
      inodedep->id_inowait.lh_first != nullptr || inodedep->id_inoupdt.tqh_first != nullptr ||
      inodedep->id_newinoupdt.tqh_first != nullptr || inodedep->id_extupdt.tqh_first != nullptr ||
      inodedep->id_newextupdt.tqh_first != nullptr || inodedep->id_nlinkdelta != 0 ||
      inodedep->id_savedino != nullptr)
    return 0;
  list<struct inodedep, &inodedep::id_hash>::remove(inodedep);
  workitem_free(&inodedep->id_list, D_INODEDEP);
  num_inodedep--;
  return 1;
}

// Returns bp locked, dirty and off its free queue, ready to be written, or null. With MNT_WAIT,
// null may mean that the mutex was dropped, so the caller must find its buffer afresh. With
// MNT_NOWAIT the mutex is held throughout, and null means busy or not dirty.
struct buf *getdirtybuf(struct buf *bp, struct mtx *mtx, int waitfor) {
  mtx_assert(mtx, MA_OWNED);
  if (buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) {
    if (waitfor != MNT_WAIT) return nullptr;
    // LK_INTERLOCK makes buf_lock release the mutex, and LK_SLEEPFAIL makes it return ENOLCK after
    // a sleep. Even a lock granted at once is given back, since the caller has to look again.
    int error = buf_lock(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, mtx);
    if (error == 0) buf_unlock(bp);
    else if (error != ENOLCK) panic("getdirtybuf: inconsistent lock: %d", error);
    mtx_lock(mtx);
    return nullptr;
  }
  struct bufobj *bo = bp->b_bufobj;
  if (bo != nullptr && (bp->b_vflags & BV_BKGRDINPROG)) {
    if (mtx == &lk && waitfor == MNT_WAIT) {
      // msleep gives up one mutex, so lk is exchanged for the bufobj lock that guards the flag.
      // The flag is tested again because the background write may have ended in between, and the
      // sleep would then miss its wakeup. PDROP leaves the bufobj lock released.
      mtx_unlock(&lk);
      BO_LOCK(bo);
      buf_unlock(bp);
      if (bp->b_vflags & BV_BKGRDINPROG) {
        bp->b_vflags |= BV_BKGRDWAIT;
        (void)msleep(&bp->b_xflags, BO_MTX(bo), PRIBIO | PDROP, "getbuf", 0);
      } else {
        BO_UNLOCK(bo);
      }
      mtx_lock(&lk);
      return nullptr;
    }
    buf_unlock(bp);
    if (waitfor != MNT_WAIT) return nullptr;
    bp->b_vflags |= BV_BKGRDWAIT;
    (void)msleep(&bp->b_xflags, mtx, PRIBIO, "getbuf", 0);
    return nullptr;
  }
  if ((bp->b_flags & B_DELWRI) == 0) {
    buf_unlock(bp);
    return nullptr;
  }
  bremfree(bp);
  return bp;
}
