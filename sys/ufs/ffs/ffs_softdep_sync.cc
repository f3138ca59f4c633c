// Soft updates, pushing writes now rather than at the syncer's pace: what
// fsync needs on disk for a file (the bitmaps of its blocks, the inodes its
// directory's new entries name, its own name in its parent), and the
// throttle that slows threads down while dependencies pile up.

#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

namespace {

// Forces out the writes that other dependencies wait for, and slows threads down when too many
// pile up. softdep_sync_metadata goes through a file's dirty buffers and writes what the records
// on them wait for, using the flush functions for inodes and directory entries; softdep_fsync then
// writes the parent blocks that name the file. The writes drop lk, so loops look records up again
// or start over. For the throttle, request_cleanup sleeps on proc_waiting and pause_timer wakes
// sleepers one at a time, while clear_remove and clear_inodedeps sync vnodes to shrink the
// backlog.
constexpr int PPAUSE = 96;  // the pause priority of throttled threads

// The throttle: the statistic the pause timer counts and whether it runs.
int *stat_countp;
bool timer_running;
struct callout_handle handle;
// The hash buckets where clear_remove and clear_inodedeps go on at their next call, so that
// repeated calls work through the whole table.
int pagedep_cursor, inodedep_cursor;

int pause_ticks() { return tickdelay > 2 ? tickdelay : 2; }

// lk is held on entry and exit but dropped for the write, so a list position from before the call
// may be stale. An asynchronous write reports no error here.
void write_bitmap_async_or_sync(struct buf *bp, int waitfor, int *error) {
  mtx_unlock(&lk);
  if (waitfor == MNT_NOWAIT)
    bawrite(bp);
  else if (int e = bwrite(bp); e != 0)
    *error = e;
  mtx_lock(&lk);
}

// The pagedep a diradd becomes safe on.
struct pagedep *pagedep_of(struct diradd *dap) {
  if (dap->da_list.wk_state & NAME_CHANGE) return dap->da_un.dau_previous->dm_un.dmu_pagedep;
  return dap->da_un.dau_pagedep;
}

// One clean-up step: with lk dropped and a write begun on the mount, the
// inode's vnode is synced (waiting or not; without waiting its writes are
// then waited for). False when the vnode could not be had: the step ends.
bool sync_for_cleanup(struct mount *mp, uint32_t ino, int waitfor, const char *vget_msg, const char *fsync_msg) {
  mtx_unlock(&lk);
  struct vnode *vp;
  if (int error = ffs_vget(mp, ino, LK_EXCLUSIVE, &vp); error != 0) {
    softdep_error(vget_msg, error);
    vn_finished_write(mp);
    mtx_lock(&lk);
    return false;
  }
  if (int error = ffs_syncvnode(vp, waitfor); error != 0) softdep_error(fsync_msg, error);
  if (waitfor != MNT_WAIT) {
    BO_LOCK(&vp->v_bufobj);
    drain_output(vp);
    BO_UNLOCK(&vp->v_bufobj);
  }
  vput(vp);
  vn_finished_write(mp);
  mtx_lock(&lk);
  return true;
}

}  // namespace

void drain_output(struct vnode *vp) {
  struct bufobj *bo = &vp->v_bufobj;
  mtx_assert(BO_MTX(bo), MA_OWNED);
  while (bo->bo_numoutput) {
    bo->bo_flag |= BO_WWAIT;
    (void)msleep(&bo->bo_numoutput, BO_MTX(bo), PRIBIO + 1, "drainvp", 0);
  }
}

// Expects the file's pointer changes and inode to be on disk already and panics otherwise. What
// remains are the names on id_pendinghd: each round writes the parent's directory block that holds
// the first one, and the completion of that write can free the diradd.
int softdep_fsync(struct vnode *vp) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  struct mount *mp = vp->v_mount;
  struct thread *td = curthread;
  mtx_lock(&lk);
  struct inodedep *inodedep;
  if (inodedep_lookup(mp, ip->i_number, 0, &inodedep) == 0) {
    mtx_unlock(&lk);
    return 0;
  }
  if (inodedep->id_inowait.lh_first || inodedep->id_bufwait.lh_first || inodedep->id_inoupdt.tqh_first ||
      inodedep->id_newinoupdt.tqh_first || inodedep->id_extupdt.tqh_first || inodedep->id_newextupdt.tqh_first)
    panic("softdep_fsync: pending ops");
  while (struct worklist *wk = inodedep->id_pendinghd.lh_first) {
    if (wk->wk_type != D_DIRADD) panic("softdep_fsync: Unexpected type %s", TYPENAME(wk->wk_type));
    auto *dap = WK_RECORD<struct diradd>(wk);
    struct pagedep *pagedep = pagedep_of(dap);
    uint32_t parentino = pagedep->pd_ino;
    int64_t lbn = pagedep->pd_lbn;
    if ((dap->da_list.wk_state & (MKDIR_BODY | WRITTEN)) != WRITTEN) panic("softdep_fsync: dirty");
    bool flushparent = (dap->da_list.wk_state & MKDIR_PARENT) || (pagedep->pd_list.wk_state & FRESH_BLOCK);
    bool fresh = (pagedep->pd_list.wk_state & FRESH_BLOCK) != 0;
    if (vp->v_iflag & VI_DOOMED) break;
    mtx_unlock(&lk);
    // The parent is locked before the child.
    struct vnode *pvp;
    // Waiting for the parent with the child locked could deadlock, so the first try does not
    // sleep. If it fails, vp is unlocked during the wait and locked again before the error test,
    // so that it is locked on the error return as well.
    int error = ffs_vget(mp, parentino, LK_EXCLUSIVE | LK_NOWAIT, &pvp);
    if (error != 0) {
      (void)VOP_UNLOCK(vp, 0, td);
      error = ffs_vget(mp, parentino, LK_EXCLUSIVE, &pvp);
      (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
      if (error != 0) return error;
    }
    if (flushparent) {
      // The parent's inode goes out before the directory block: MKDIR_PARENT waits for it, and a
      // fresh block is reached through it.
      if ((error = ffs_update(pvp, 1)) != 0) {
        vput(pvp);
        return error;
      }
      if (fresh && (error = ffs_syncvnode(pvp, MNT_WAIT)) != 0) {
        vput(pvp);
        return error;
      }
    }
    struct buf *bp;
    error = bread(pvp, lbn, ffs_blksize(fs, VTOI(pvp)->i_size, lbn), td->td_ucred, &bp);
    if (error == 0)
      error = bwrite(bp);
    else
      brelse(bp);
    vput(pvp);
    if (error != 0) return error;
    mtx_lock(&lk);
    // lk was dropped for the writes, and the inodedep may have been freed with its last
    // dependency; then no name is left to write.
    if (inodedep_lookup(mp, ip->i_number, 0, &inodedep) == 0) break;
  }
  mtx_unlock(&lk);
  return 0;
}

// Returns 1 when it has written a bitmap or, with MNT_WAIT, may have slept: the list cannot be
// followed further and the caller starts over. Returns 0 when the walk got through, although with
// MNT_NOWAIT busy buffers were passed over.
int flush_deplist(tailq_head<allocdirect> *listhead, int waitfor, int *errorp) {
  mtx_assert(&lk, MA_OWNED);
  for (struct allocdirect *adp : iterate(allocdirect_list::of(*listhead))) {
    if (adp->ad_list.wk_state & DEPS_WRITTEN) continue;
    struct buf *bp = getdirtybuf(adp->ad_buf, &lk, waitfor);
    if (bp == nullptr) {
      if (waitfor == MNT_NOWAIT) continue;
      return 1;
    }
    write_bitmap_async_or_sync(bp, waitfor, errorp);
    return 1;
  }
  return 0;
}

// Goes over the four pointer lists first without waiting, so that writes get started, then with
// MNT_WAIT for what was passed over. The inodedep is looked up in each round because lk is dropped
// in between; if it is gone, the work is done.
int flush_inodedep_deps(struct mount *mp, uint32_t ino) {
  mtx_assert(&lk, MA_OWNED);
  int error = 0;
  struct inodedep *inodedep;
  for (int waitfor = MNT_NOWAIT;;) {
    mtx_unlock(&lk);
    mtx_lock(&lk);
    if (inodedep_lookup(mp, ino, 0, &inodedep) == 0) return 0;
    if (flush_deplist(&inodedep->id_inoupdt, waitfor, &error) ||
        flush_deplist(&inodedep->id_newinoupdt, waitfor, &error) ||
        flush_deplist(&inodedep->id_extupdt, waitfor, &error) ||
        flush_deplist(&inodedep->id_newextupdt, waitfor, &error)) {
      if (error != 0) return error;
      continue;
    }
    if (waitfor == MNT_NOWAIT) {
      waitfor = MNT_WAIT;
      continue;
    }
    break;
  }
  if (inodedep_lookup(mp, ino, 0, &inodedep) != 0) (void)free_inodedep(inodedep);
  return 0;
}

// Works on the first addition until it leaves the chain: first the parent's inode, then the new
// directory's contents, then the inode's map bit, and last the inode itself. lk is held on entry
// and exit, while the failure paths reach the end without it.
int flush_pagedep_deps(struct vnode *pvp, struct mount *mp, list_head<diradd> *diraddhdp) {
  mtx_assert(&lk, MA_OWNED);
  struct thread *td = curthread;
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  int error = 0;
  while (struct diradd *dap = diraddhdp->lh_first) {
    if (dap->da_list.wk_state & MKDIR_PARENT) {
      mtx_unlock(&lk);
      if ((error = ffs_update(pvp, 1)) != 0) break;
      mtx_lock(&lk);
      // lk was dropped, so the entry may have completed through another write. It must not be read
      // until it is known to be still first on the chain.
      if (dap != diraddhdp->lh_first) continue;
      if (dap->da_list.wk_state & MKDIR_PARENT) panic("flush_pagedep_deps: MKDIR_PARENT");
    }
    if (dap->da_list.wk_state & MKDIR_BODY) {
      mtx_unlock(&lk);
      struct vnode *vp;
      if ((error = ffs_vget(mp, dap->da_newinum, LK_EXCLUSIVE, &vp)) != 0) break;
      if ((error = ffs_syncvnode(vp, MNT_NOWAIT)) != 0 || (error = ffs_syncvnode(vp, MNT_NOWAIT)) != 0) {
        vput(vp);
        break;
      }
      BO_LOCK(&vp->v_bufobj);
      drain_output(vp);
      BO_UNLOCK(&vp->v_bufobj);
      vput(vp);
      mtx_lock(&lk);
      if (dap != diraddhdp->lh_first) continue;
      if (dap->da_list.wk_state & MKDIR_BODY) panic("flush_pagedep_deps: MKDIR_BODY");
    }
    uint32_t inum = dap->da_newinum;
    struct inodedep *inodedep;
    if (inodedep_lookup(mp, inum, 0, &inodedep) == 0) panic("flush_pagedep_deps: lost inode");
    bool changed = false;
    while ((inodedep->id_list.wk_state & DEPS_WRITTEN) == 0) {
      struct buf *bp = getdirtybuf(inodedep->id_buf, &lk, MNT_WAIT);
      if (bp == nullptr) {
        if (inodedep_lookup(mp, inum, 0, &inodedep) == 0) panic("flush_pagedep_deps: lost inode");
        continue;
      }
      mtx_unlock(&lk);
      // A failed write leaves the loop without lk, as every other failure
      // does: the exit takes it once.
      if ((error = bwrite(bp)) != 0) break;
      mtx_lock(&lk);
      changed = dap != diraddhdp->lh_first;
      break;
    }
    if (error != 0) break;
    if (changed) continue;
    mtx_unlock(&lk);
    struct buf *bp;
    // Writing the inode's block back runs the write hooks, and its completion calls
    // diradd_inode_written, which moves the addition off this chain. If it is still first
    // afterwards, the loop would never end, hence the panic below.
    if ((error = bread(VFSTOUFS(mp)->um_devvp, fsbtodb(fs, ino_to_fsba(fs, inum)), fs->fs_blksize, nullptr, &bp)) !=
        0) {
      brelse(bp);
      break;
    }
    if ((error = bwrite(bp)) != 0) break;
    (void)td;
    mtx_lock(&lk);
    if (dap == diraddhdp->lh_first) panic("flush_pagedep_deps: flush failed");
  }
  if (error != 0) mtx_lock(&lk);
  return error;
}

// Makes two passes over the dirty buffers, the first mostly without waiting and the second with
// MNT_WAIT. For each buffer the blocks its records depend on are written first, then the buffer
// itself, so that less of it has to be rolled back.
int softdep_sync_metadata(struct vnode *vp) {
  if ((vp->v_mount->mnt_flag & MF_SOFTDEP) == 0) return 0;
  struct mount *mp = vp->v_mount;
  struct bufobj *bo = &vp->v_bufobj;
  mtx_lock(&lk);
  int error = flush_inodedep_deps(mp, VTOI(vp)->i_number);
  if (error != 0) {
    mtx_unlock(&lk);
    return error;
  }
  mtx_unlock(&lk);
  for (int waitfor = MNT_NOWAIT; waitfor <= MNT_NOWAIT + 1; waitfor++) {
    int mode = waitfor == MNT_NOWAIT ? MNT_NOWAIT : MNT_WAIT;
    BO_LOCK(bo);
    drain_output(vp);
    struct buf *bp = nullptr;
    while (bo->bo_dirty.bv_hd.tqh_first != nullptr &&
           (bp = getdirtybuf(bo->bo_dirty.bv_hd.tqh_first, BO_MTX(bo), MNT_WAIT)) == nullptr) {
    }
    BO_UNLOCK(bo);
    while (bp != nullptr) {
      // Allows the thread that holds bp to lock it again during the dependency writes. The flag is
      // cleared before bawrite on both ways out.
      bp->b_lock.lk_flags |= LK_CANRECURSE;
      mtx_lock(&lk);
      error = 0;
      for (struct worklist *wk : iterate(WORKHEAD(bp->b_dep))) {
        auto write_dep = [&](struct buf *dbp) {
          if (dbp == nullptr) return;
          if (struct buf *nbp = getdirtybuf(dbp, &lk, mode); nbp != nullptr)
            write_bitmap_async_or_sync(nbp, mode, &error);
        };
        switch (wk->wk_type) {
          case D_ALLOCDIRECT:
            if ((wk->wk_state & DEPS_WRITTEN) == 0) write_dep(WK_RECORD<struct allocdirect>(wk)->ad_buf);
            break;
          case D_ALLOCINDIR:
            if ((wk->wk_state & DEPS_WRITTEN) == 0) write_dep(WK_RECORD<struct allocindir>(wk)->ai_buf);
            break;
          case D_INDIRDEP:
            // Both getdirtybuf and the write can drop lk, so the search for a pointer with its
            // bitmap unwritten starts anew each time. It waits in both passes.
            for (;;) {
              struct allocindir *aip = nullptr;
              for (struct allocindir *a : iterate(allocindir_list::of(WK_RECORD<struct indirdep>(wk)->ir_deplisthd)))
                if ((a->ai_list.wk_state & DEPS_WRITTEN) == 0) {
                  aip = a;
                  break;
                }
              if (aip == nullptr) break;
              struct buf *nbp = getdirtybuf(aip->ai_buf, &lk, MNT_WAIT);
              if (nbp == nullptr) continue;
              write_bitmap_async_or_sync(nbp, MNT_WAIT, &error);
              if (error != 0) break;
            }
            break;
          case D_INODEDEP:
            error = flush_inodedep_deps(mp, WK_RECORD<struct inodedep>(wk)->id_ino);
            break;
          case D_PAGEDEP: {
            auto *pagedep = WK_RECORD<struct pagedep>(wk);
            for (auto &head : pagedep->pd_diraddhd) {
              if (head.lh_first == nullptr) continue;
              if ((error = flush_pagedep_deps(vp, mp, &head)) != 0) break;
            }
            break;
          }
          case D_MKDIR:
            write_dep(WK_RECORD<struct mkdir>(wk)->md_buf);
            break;
          case D_BMSAFEMAP:
            write_dep(WK_RECORD<struct bmsafemap>(wk)->sm_buf);
            break;
          default:
            panic("softdep_sync_metadata: Unknown type %s", TYPENAME(wk->wk_type));
        }
        if (error != 0) break;
      }
      if (error != 0) {
        mtx_unlock(&lk);
        bp->b_lock.lk_flags &= ~LK_CANRECURSE;
        bawrite(bp);
        return error;
      }
      mtx_unlock(&lk);
      BO_LOCK(bo);
      struct buf *nbp = nullptr;
      // The successor is locked before bp is written, because bp's place in the dirty list is lost
      // after that.
      for (struct buf *n = bufvlist::next(bp); n != nullptr; n = bufvlist::next(n))
        if ((nbp = getdirtybuf(n, BO_MTX(bo), MNT_WAIT)) != nullptr) break;
      BO_UNLOCK(bo);
      bp->b_lock.lk_flags &= ~LK_CANRECURSE;
      bawrite(bp);
      bp = nbp;
    }
  }
  BO_LOCK(bo);
  drain_output(vp);
  BO_UNLOCK(bo);
  return 0;
}

// Starts the bitmap writes of the disk device and then waits for its output to drain. Buffers
// locked by others are skipped. Both mutexes are dropped for a write, so the dirty list may have
// changed and the scan restarts from its head.
void softdep_fsync_mountdev(struct vnode *vp) {
  if (!vn_isdisk(vp, nullptr)) panic("softdep_fsync_mountdev: vnode not a disk");
  struct bufobj *bo = &vp->v_bufobj;
  mtx_lock(&lk);
  BO_LOCK(bo);
restart:
  for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) {
    if (buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) continue;
    if ((bp->b_flags & B_DELWRI) == 0) panic("softdep_fsync_mountdev: not dirty");
    struct worklist *wk = bp->b_dep.lh_first;
    if (wk == nullptr || wk->wk_type != D_BMSAFEMAP || (bp->b_vflags & BV_BKGRDINPROG)) {
      buf_unlock(bp);
      continue;
    }
    BO_UNLOCK(bo);
    mtx_unlock(&lk);
    bremfree(bp);
    bawrite(bp);
    mtx_lock(&lk);
    BO_LOCK(bo);
    goto restart;
  }
  mtx_unlock(&lk);
  drain_output(vp);
  BO_UNLOCK(bo);
}

// Returns 1 when the caller should slow down. With max_softdeps 1000 the hard limit is 1100, so
// this happens from 550 removals or 1100 inodedeps on, or when the mount's indirdeps reach
// maxindirdeps.
int softdep_slowdown(struct vnode *vp) {
  mtx_guard g(&lk);
  int max_softdeps_hard = max_softdeps * 11 / 10;
  struct ufsmount *ump = VFSTOUFS(vp->v_mount);
  if (num_dirrem < max_softdeps_hard / 2 && num_inodedep < max_softdeps_hard &&
      ump->um_numindirdeps < maxindirdeps)
    return 0;
  if (ump->um_numindirdeps >= maxindirdeps) (void)softdep_speedup();
  stat_sync_limit_hit++;
  return 1;
}

// With one sleeper, the first run wakes it but still sees proc_waiting at 1, since the sleeper
// needs lk to count itself out. The timer is armed once more, and if nobody else has come, that
// run finds 0 and stops.
void pause_timer(void *) {
  mtx_guard g(&lk);
  *stat_countp += 1;
  wakeup_one(&proc_waiting);
  if (proc_waiting > 0)
    handle = timeout(pause_timer, nullptr, pause_ticks());
  else
    timer_running = false;
}

int request_cleanup(struct mount *mp, int resource) {
  mtx_assert(&lk, MA_OWNED);
  struct thread *td = curthread;
  // Soft updates' own work and the daemons that clean are never held up.
  if (td->td_pflags & (TDP_SOFTDEP | TDP_NORUNNINGBUF)) return 0;
  struct ufsmount *ump = VFSTOUFS(mp);
  if (ump->softdep_on_worklist > max_softdeps / 10) {
    // Instead of sleeping, the caller works off two items itself. TDP_SOFTDEP makes a nested
    // request return at once. With max_softdeps 1000 this begins at 101 queued items.
    td->td_pflags |= TDP_SOFTDEP;
    (void)process_worklist_item(mp, LK_NOWAIT);
    (void)process_worklist_item(mp, LK_NOWAIT);
    td->td_pflags &= ~TDP_SOFTDEP;
    stat_worklist_push += 2;
    return 1;
  }
  // A nonzero result ends the request without a pause, except for CLEAN_REMOVES_WAIT:
  // softdep_request_cleanup calls in a loop and would spin without the sleep.
  if (softdep_speedup() && resource != CLEAN_REMOVES_WAIT) return 0;
  switch (resource) {
    case CLEAN_INODES:
      stat_ino_limit_push++;
      req_clear_inodedeps++;
      stat_countp = &stat_ino_limit_hit;
      break;
    case CLEAN_REMOVES:
    case CLEAN_REMOVES_WAIT:
      stat_blk_limit_push++;
      req_clear_remove++;
      stat_countp = &stat_blk_limit_hit;
      break;
    default:
      panic("request_cleanup: unknown type");
  }
  proc_waiting++;
  if (!timer_running) {
    timer_running = true;
    handle = timeout(pause_timer, nullptr, pause_ticks());
  }
  (void)msleep(&proc_waiting, &lk, PPAUSE, "softupdate", 0);
  proc_waiting--;
  return 1;
}

// um_lock is held on entry and on each return but dropped around the work. 0 means that the inode
// update failed or time ran out. 1 also comes back when no sectors are pending, so it does not
// promise more free space.
int softdep_request_cleanup(struct fs *fs, struct vnode *vp) {
  struct ufsmount *ump = VTOI(vp)->i_ump;
  struct mount *mp = vp->v_mount;
  mtx_assert(&ump->um_lock, MA_OWNED);
  int64_t needed = fs->fs_totals.sum_freeblks + fs->fs_clustersumlen;
  time_t starttime = time_second + tickdelay;
  if ((curthread->td_pflags & TDP_COWINPROGRESS) == 0) {
    UFS_UNLOCK(ump);
    int error = ffs_update(vp, 1);
    UFS_LOCK(ump);
    if (error != 0) return 0;
  }
  while (fs->fs_pendingsectors > 0 && fs->fs_totals.sum_freeblks <= needed) {
    if (time_second > starttime) return 0;
    UFS_UNLOCK(ump);
    mtx_lock(&lk);
    if (ump->softdep_on_worklist > 0 && process_worklist_item(mp, LK_NOWAIT) != -1)
      stat_worklist_push += 1;
    else
      (void)request_cleanup(mp, CLEAN_REMOVES_WAIT);
    mtx_unlock(&lk);
    UFS_LOCK(ump);
  }
  return 1;
}

// Syncs at most one directory per call, because lk is dropped for it and the hash chain cannot be
// followed afterwards. A mount that cannot start a write without waiting is passed over.
void clear_remove(struct thread *td) {
  mtx_assert(&lk, MA_OWNED);
  for (u_long cnt = 0; cnt <= pagedep_hash; cnt++) {
    auto &bucket = pagedep_hashtbl[pagedep_cursor++];
    if (u_long(pagedep_cursor) > pagedep_hash) pagedep_cursor = 0;
    for (struct pagedep *pagedep : iterate(list<struct pagedep, &pagedep::pd_hash>::of(bucket))) {
      if (pagedep->pd_dirremhd.lh_first == nullptr) continue;
      struct mount *mp = pagedep->pd_list.wk_mp;
      uint32_t ino = pagedep->pd_ino;
      struct mount *wmp = mp;
      if (vn_start_write(nullptr, &wmp, WS_NOWAIT) != 0) continue;
      (void)sync_for_cleanup(mp, ino, MNT_NOWAIT, "clear_remove: vget", "clear_remove: fsync");
      return;
    }
  }
  (void)td;
}

void clear_inodedeps(struct thread *td) {
  mtx_assert(&lk, MA_OWNED);
  struct inodedep *inodedep = nullptr;
  for (u_long cnt = 0; cnt <= inodedep_hash; cnt++) {
    auto &bucket = inodedep_hashtbl[inodedep_cursor++];
    if (u_long(inodedep_cursor) > inodedep_hash) inodedep_cursor = 0;
    if ((inodedep = bucket.lh_first) != nullptr) break;
  }
  if (inodedep == nullptr) return;
  struct mount *mp = inodedep->id_list.wk_mp;
  struct fs *fs = inodedep->id_fs;
  uint32_t per = uint32_t(fs->fs_inosperblk);
  // Rounds down to the first inode of the block: with 64 to a block, inode 130 gives 130 - 2 =
  // 128. The search from 191 down then finds the highest inode that has a record.
  uint32_t firstino = inodedep->id_ino - inodedep->id_ino % per;
  uint32_t lastino;
  for (lastino = firstino + per - 1; lastino > firstino; lastino--)
    if (inodedep_lookup(mp, lastino, 0, &inodedep) != 0) break;
  for (uint32_t ino = firstino; ino <= lastino; ino++) {
    if (inodedep_lookup(mp, ino, 0, &inodedep) == 0) continue;
    struct mount *wmp = mp;
    if (vn_start_write(nullptr, &wmp, WS_NOWAIT) != 0) continue;
    // The inodes share one block, so waiting is left to the last one, when the others have been
    // through their sync.
    bool last = ino == lastino;
    if (!sync_for_cleanup(mp, ino, last ? MNT_WAIT : MNT_NOWAIT, "clear_inodedeps: vget",
                          last ? "clear_inodedeps: fsync1" : "clear_inodedeps: fsync2"))
      return;
  }
  (void)td;
}
