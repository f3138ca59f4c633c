// Soft updates, the work list: items that wait for nothing more (released
// fragments, blocks and inodes, link counts of removed names) are run by
// the "softdepflush" process about once a second, drained by sync, unmount
// and downgrade, and looked at by a suspending mount.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ufs/inode.h"

// Runs the pending items of each mounted file system that uses soft updates, from one process that
// sleeps up to a second when no work is left. That process and the callers who need a list emptied
// all go through softdep_process_worklist, which has process_worklist_item run one item at a time
// until none can be taken or the time is up. The mutex lk guards the lists, their counters and the
// request flags. It is dropped while an item runs, so a list may change between two items.
extern "C" int speedup_syncer(void);

// Set by softdep_speedup to cut the flush process's sleep short, and cleared after the sleep, both
// under lk.
int req_pending;
int req_clear_inodedeps;
int req_clear_remove;
int proc_waiting;
struct proc *softdepproc;

namespace {

// The requests of throttled threads, at most one of each per call.
void serve_clear_requests() {
  // Serving a request lowers its count by one and wakes one sleeper on proc_waiting, so three
  // requests need three calls.
  if (req_clear_inodedeps) {
    clear_inodedeps(curthread);
    req_clear_inodedeps--;
    wakeup_one(&proc_waiting);
  }
  if (req_clear_remove) {
    clear_remove(curthread);
    req_clear_remove--;
    wakeup_one(&proc_waiting);
  }
}

void flush_pass() {
  struct thread *td = curthread;
  kthread_suspend_check(td->td_proc);
  mtx_lock(&lk);
  serve_clear_requests();
  mtx_unlock(&lk);
  int remaining = 0;
  mtx_lock(&mountlist_mtx);
  for (struct mount *mp = mountlist.tqh_first, *nmp; mp != nullptr; mp = nmp) {
    // Used when the mount is skipped, as mountlist_mtx then stays held and the successor remains
    // good.
    nmp = mount_list::next(mp);
    if ((mp->mnt_flag & MF_SOFTDEP) == 0) continue;
    // A mount that cannot be had at once is left for the next pass. On success mountlist_mtx has
    // been released, which is why it is taken again further down.
    if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) continue;
    bool giant = VFS_NEEDSGIANT(mp);
    if (giant) mtx_lock(&Giant);
    (void)softdep_process_worklist(mp, 0);
    struct ufsmount *ump = VFSTOUFS(mp);
    // Items in service with another thread are left out: this process could not take them, and
    // counting them would make it spin instead of sleep.
    remaining += ump->softdep_on_worklist - ump->softdep_on_worklist_inprogress;
    if (giant) mtx_unlock(&Giant);
    mtx_lock(&mountlist_mtx);
    // Read again because the list may have changed while its mutex was dropped. This must come
    // before vfs_unbusy, after which mp may go away.
    nmp = mount_list::next(mp);
    vfs_unbusy(mp, td);
  }
  mtx_unlock(&mountlist_mtx);
  if (remaining != 0) return;
  mtx_lock(&lk);
  // The flag is tested under lk, and msleep gives lk up only as it goes to sleep, so a request
  // made in between is not lost.
  if (req_pending == 0) (void)msleep(&req_pending, &lk, PVM, "sdflush", hz);
  req_pending = 0;
  mtx_unlock(&lk);
}

// Makes the tail the pending list's last item again after its tail left.
void reset_tail(struct ufsmount *ump) {
  // An empty list leaves the tail null.
  struct worklist *last = nullptr;
  for (struct worklist *w : iterate(WORKHEAD(ump->softdep_workitem_pending))) last = w;
  ump->softdep_worklist_tail = last;
}

}  // namespace

void softdep_flush(void) {
  curthread->td_pflags |= TDP_NORUNNINGBUF;
  for (;;) flush_pass();
}

const struct kproc_record softdep_kp = {"softdepflush", softdep_flush, &softdepproc};
SYSINIT(sdproc, SI_SUB_KTHREAD_UPDATE, SI_ORDER_ANY, kproc_start, &softdep_kp);

int softdep_speedup(void) {
  mtx_assert(&lk, MA_OWNED);
  if (req_pending == 0) {
    req_pending = 1;
    wakeup(&req_pending);
  }
  return speedup_syncer();
}

// Returns the number of items run, or -1 when time ran out, which cannot happen with full set.
// Takes lk itself, so the caller must not hold it.
int softdep_process_worklist(struct mount *mp, int full) {
  struct ufsmount *ump = VFSTOUFS(mp);
  int matchcnt = 0;
  mtx_lock(&lk);
  time_t starttime = time_second;
  for (int loopcount = 1; ump->softdep_on_worklist > 0; loopcount++) {
    int cnt = process_worklist_item(mp, 0);
    if (cnt == -1) break;
    matchcnt += cnt;
    serve_clear_requests();
    // Now and then the buffer cache may hold this thread back.
    if (loopcount % 128 == 0) {
      mtx_unlock(&lk);
      waitrunningbufspace();
      mtx_lock(&lk);
    }
    // Without a full run, about a second of work at most.
    if (!full && starttime != time_second) {
      matchcnt = -1;
      break;
    }
  }
  mtx_unlock(&lk);
  return matchcnt;
}

// Entered and left with lk held, though it is released on the way. Returns 1 after running an item
// and -1 when none could be taken.
int process_worklist_item(struct mount *mp, int flags) {
  mtx_assert(&lk, MA_OWNED);
  struct thread *td = curthread;
  // Writing from inside a copy-on-write could recurse into it.
  if (td->td_pflags & TDP_COWINPROGRESS) return -1;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct vnode *vp = nullptr;
  struct worklist *wk = nullptr;
  for (struct worklist *w = ump->softdep_workitem_pending.lh_first; w != nullptr; w = workhead::next(w)) {
    // Another thread has dropped lk while trying this item and still needs it in its place on the
    // list.
    if (w->wk_state & IN_SERVICE) continue;
    if ((flags & LK_NOWAIT) == 0 || w->wk_type != D_DIRREM) {
      wk = w;
      break;
    }
    // Without waiting a removal runs only when its inode can be had now.
    w->wk_state |= IN_SERVICE;
    // The mark keeps others from taking the item while lk is dropped for ffs_vget, so the walk can
    // go on from w afterwards.
    ump->softdep_on_worklist_inprogress++;
    mtx_unlock(&lk);
    if (ffs_vget(mp, WK_RECORD<struct dirrem>(w)->dm_oldinum, LK_EXCLUSIVE | LK_NOWAIT, &vp) != 0) vp = nullptr;
    mtx_lock(&lk);
    w->wk_state &= ~IN_SERVICE;
    ump->softdep_on_worklist_inprogress--;
    if (vp != nullptr) {
      wk = w;
      break;
    }
  }
  if (wk == nullptr) return -1;
  // The item leaves the list and the count before lk is dropped, so no second thread can run it.
  worklist_remove(wk);
  if (wk == ump->softdep_worklist_tail) reset_tail(ump);
  ump->softdep_on_worklist--;
  mtx_unlock(&lk);
  struct mount *wmp = mp;
  if (vn_start_secondary_write(nullptr, &wmp, WS_NOWAIT) != 0) panic("process_worklist_item: suspended filesystem");
  switch (wk->wk_type) {
    case D_DIRREM:
      // The inode locked during the walk is passed on here; vp is null when waiting is allowed.
      handle_workitem_remove(WK_RECORD<struct dirrem>(wk), vp);
      break;
    case D_FREEBLKS:
      handle_workitem_freeblocks(WK_RECORD<struct freeblks>(wk), flags & LK_NOWAIT);
      break;
    case D_FREEFRAG:
      handle_workitem_freefrag(WK_RECORD<struct freefrag>(wk));
      break;
    case D_FREEFILE:
      handle_workitem_freefile(WK_RECORD<struct freefile>(wk));
      break;
    default:
      panic("%s_process_worklist: Unknown type %s", "softdep", TYPENAME(wk->wk_type));
  }
  vn_finished_secondary_write(mp);
  mtx_lock(&lk);
  return 1;
}

int softdep_flushworklist(struct mount *mp, int *countp, struct thread *td) {
  struct vnode *devvp = VFSTOUFS(mp)->um_devvp;
  *countp = 0;
  int count;
  // Running items dirties blocks on the device, and writing those can release further items. So
  // each round is followed by a sync, until a round runs nothing.
  while ((count = softdep_process_worklist(mp, 1)) > 0) {
    *countp += count;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
    int error = VOP_FSYNC(devvp, MNT_WAIT, td);
    (void)VOP_UNLOCK(devvp, 0, td);
    if (error != 0) return error;
  }
  return 0;
}

int softdep_flushfiles(struct mount *oldmnt, int flags, struct thread *td) {
  int error = 0, loopcnt;
  // Flushing files makes new work and running work can bring vnodes back, so the two alternate
  // until a round finds nothing to run. Ten rounds without an end are a panic during unmount and
  // EBUSY otherwise.
  for (loopcnt = 10; loopcnt > 0; loopcnt--) {
    if ((error = ffs_flushfiles(oldmnt, flags, td)) != 0) break;
    int depcount;
    if ((error = softdep_flushworklist(oldmnt, &depcount, td)) != 0 || depcount == 0) break;
  }
  if (loopcnt == 0) {
    if (oldmnt->mnt_kern_flag & MK_UNMOUNT) panic("softdep_flushfiles: looping");
    error = EBUSY;
  }
  if (error == 0) error = softdep_waitidle(oldmnt);
  return error;
}

int softdep_waitidle(struct mount *mp) {
  struct ufsmount *ump = VFSTOUFS(mp);
  mtx_lock(&lk);
  int i;
  // Each sleep ends after one tick at the latest, so the wait lasts about ten ticks at most.
  for (i = 0; i < 10 && ump->softdep_deps; i++) {
    ump->softdep_req = 1;
    if (ump->softdep_on_worklist) panic("softdep_waitidle: work added after flush.");
    (void)msleep(&ump->softdep_deps, &lk, PVM, "softdeps", 1);
  }
  ump->softdep_req = 0;
  mtx_unlock(&lk);
  if (i == 10) {
    printf("softdep_waitidle: Failed to flush worklist for %p", static_cast<void *>(mp));
    return EBUSY;
  }
  return 0;
}

int softdep_check_suspend(struct mount *mp, struct vnode *devvp, int softdep_deps, int softdep_accdeps,
                          int secondary_writes, int secondary_accwrites) {
  struct ufsmount *ump = VFSTOUFS(mp);
  struct bufobj *bo = &devvp->v_bufobj;
  // The device's interlock is its buffer object's lock, held on entry.
  for (;;) {
    // With the buffer object's lock held the other two locks are only tried, since blocking here
    // could deadlock against a thread taking them in the opposite order. After a failure the lock
    // is taken and dropped once to wait for its holder, and everything is tested anew.
    if (!mtx_trylock(&lk)) {
      BO_UNLOCK(bo);
      mtx_lock(&lk);
      mtx_unlock(&lk);
      BO_LOCK(bo);
      continue;
    }
    if (!mtx_trylock(&mp->mnt_mtx)) {
      mtx_unlock(&lk);
      BO_UNLOCK(bo);
      MNT_ILOCK(mp);
      MNT_IUNLOCK(mp);
      BO_LOCK(bo);
      continue;
    }
    // PDROP makes msleep return without the mount's mutex, so just the buffer object's lock is
    // retaken before starting over.
    if (mp->mnt_secondary_writes != 0) {
      mtx_unlock(&lk);
      BO_UNLOCK(bo);
      (void)msleep(&mp->mnt_secondary_writes, &mp->mnt_mtx, (PUSER - 1) | PDROP, "secwr", 0);
      BO_LOCK(bo);
      continue;
    }
    break;
  }
  int error = 0;
  // All three locks are held, so the test sees a single moment. Besides finding nothing
  // outstanding, it compares the accumulated counts with the caller's earlier readings: a
  // difference means activity since then, and the caller gets EAGAIN.
  if (bo->bo_numoutput > 0 || bo->bo_dirty.bv_cnt > 0 || softdep_deps != 0 || ump->softdep_deps != 0 ||
      softdep_accdeps != ump->softdep_accdeps || secondary_writes != 0 || mp->mnt_secondary_writes != 0 ||
      uint32_t(secondary_accwrites) != mp->mnt_secondary_accwrites)
    error = EAGAIN;
  MNT_IUNLOCK(mp);
  mtx_unlock(&lk);
  // The lock the caller came in with is released too, on success and on EAGAIN alike.
  BO_UNLOCK(bo);
  return error;
}

void softdep_get_depcounts(struct mount *mp, int *softdep_depsp, int *softdep_accdepsp) {
  struct ufsmount *ump = VFSTOUFS(mp);
  // One hold of lk covers both reads, so the two counts belong together.
  mtx_guard g(&lk);
  *softdep_depsp = ump->softdep_deps;
  *softdep_accdepsp = ump->softdep_accdeps;
}
