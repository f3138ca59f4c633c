// The syncer's wheel: buffer objects with dirty buffers wait in one-second
// slots at a delay chosen by their vnode's type; the syncer takes one slot a
// second and has its vnodes write their dirty data back.

#include "sys/buf.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/reboot.h"
#include "sys/vnode.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {
// Buffer objects with dirty data wait on a wheel of lists, each filed under its vnode's interlock
// and then sync_mtx, which guards the lists and the counters. Once a second sched_sync takes the
// slot that is due, has each vnode on it write lazily, and moves what it could not write to the
// next slot. Each writable mount also has a syncer vnode on the wheel; its fsync puts it back and
// then syncs the whole mount. Requests for speed or shutdown reach the loop through rushjob and
// syncer_state.
constexpr int kWheelSlots = 32;
using synclist = list<bufobj, &bufobj::bo_synclist>;
list_head<bufobj> wheel[kWheelSlots];
}  // namespace

struct mtx sync_mtx;
list_head<bufobj> *syncer_workitem_pending;
int syncer_mask;
int syncer_maxdelay = kWheelSlots;
// Index of the slot to be taken next, 0 to 31; the slot being drained is the one before it.
int syncer_delayno;
// Counts all queued objects, syncer vnodes included; sync_vnode_count counts those alone, so the
// difference is the real work left.
int syncer_worklist_len;
int sync_vnode_count;
int rushjob;
int stat_rush_requests;
// Shutdown moves from RUNNING to SHUTTING_DOWN, then to FINAL_DELAY once a whole turn of the wheel
// finds no work; new work in the final delay moves it back.
enum { SYNCER_RUNNING, SYNCER_SHUTTING_DOWN, SYNCER_FINAL_DELAY };
int syncer_state;
int syncdelay = 30;
int filedelay = 30;
int dirdelay = 29;
int metadelay = 28;
struct proc *updateproc;

SYSCTL_INT(_debug, OID_AUTO, rush_requests, CTLFLAG_RW, &stat_rush_requests, 0,
           "Number of times I/O speeded up (rush requests)");
SYSCTL_INT(_kern, OID_AUTO, filedelay, CTLFLAG_RW, &filedelay, 0, "");
SYSCTL_INT(_kern, OID_AUTO, dirdelay, CTLFLAG_RW, &dirdelay, 0, "");
SYSCTL_INT(_kern, OID_AUTO, metadelay, CTLFLAG_RW, &metadelay, 0, "");

namespace {

int sysctl_worklist_len(SYSCTL_HANDLER_ARGS) {
  mtx_lock(&sync_mtx);
  // Syncer vnodes requeue themselves for as long as they live, so they are left out. The length is
  // taken under the lock but handed over after it is released, as the copy to the user may sleep.
  int len = syncer_worklist_len - sync_vnode_count;
  mtx_unlock(&sync_mtx);
  return sysctl_handle_int(oidp, &len, 0, req);
}

}  // namespace

// The wheel is made once, in the file-system tables' stage of start-up.
extern "C" void syncer_wheel_init(void *) {
  mtx_init(&sync_mtx, "Syncer mtx", nullptr, MTX_DEF);
  syncer_workitem_pending = wheel;
  for (auto &slot : wheel) synclist::of(slot).init();
  // Masking replaces a modulo only while the slot count is a power of two: 32 gives 31.
  syncer_mask = kWheelSlots - 1;
  syncer_maxdelay = syncer_mask + 1;
  syncer_delayno = 0;
  syncer_worklist_len = sync_vnode_count = rushjob = 0;
}

SYSCTL_OID(_vfs, OID_AUTO, worklist_len, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_worklist_len, "I",
            "Syncer thread worklist length");
SYSINIT(syncer_wheel, SI_SUB_VFS, SI_ORDER_FIRST, syncer_wheel_init, nullptr);

// Files an object, or moves one already queued, to the slot `delay` seconds ahead. The callers
// here hold the vnode's interlock, which covers bo_flag; sync_mtx is taken inside it.
extern "C" void vn_syncer_add_to_worklist(struct bufobj *bo, int delay) {
  mtx_lock(&sync_mtx);
  if (bo->bo_flag & BO_SYNCQUEUED) {
    synclist::remove(bo);
  } else {
    bo->bo_flag |= BO_SYNCQUEUED;
    syncer_worklist_len++;
  }
  // The cap is 30. A delay of 31 would reach the slot just before syncer_delayno, the one being
  // drained, and the syncer would meet the object again in the same pass.
  if (delay > syncer_maxdelay - 2) delay = syncer_maxdelay - 2;
  // With syncer_delayno 20 and delay 30 the sum is 50, and 50 & 31 is slot 18.
  int slot = (syncer_delayno + delay) & syncer_mask;
  synclist::of(syncer_workitem_pending[slot]).insert_head(bo);
  mtx_unlock(&sync_mtx);
}

// Takes an object whose BO_SYNCQUEUED the caller has just cleared off the wheel.
extern "C" void syncer_worklist_remove(struct bufobj *bo) {
  mtx_lock(&sync_mtx);
  synclist::remove(bo);
  syncer_worklist_len--;
  mtx_unlock(&sync_mtx);
}

// Wakes the syncer early and asks for one more pass without a sleep. Returns 1 if the request was
// counted, 0 if syncdelay / 2 (15 by default) are pending already.
extern "C" int speedup_syncer(void) {
  if (updateproc != nullptr && updateproc->p_threads != nullptr) sleepq_remove(updateproc->p_threads, &lbolt);
  int ret = 0;
  mtx_lock(&sync_mtx);
  if (rushjob < syncdelay / 2) {
    rushjob++;
    stat_rush_requests++;
    ret = 1;
  }
  mtx_unlock(&sync_mtx);
  return ret;
}

// The wheel delay of the next syncer vnode: mounts made together are spread
// over the wheel by repeated halving (16, 8, 24, 4, 12, 20, 28, 2, ...).
extern "C" int syncer_vnode_delay(void) {
  static int start, incr, next;
  next += incr;
  // The statics start at zero, so the first call lands here and sets start 16 and incr 32. After
  // 31 the next step gives 33, start halves from 1 to 0, and the series begins again at 16.
  if (next == 0 || next > syncer_maxdelay) {
    start /= 2;
    incr /= 2;
    if (start == 0) {
      start = syncer_maxdelay / 2;
      incr = syncer_maxdelay;
    }
    next = start;
  }
  // The remainder keeps the delay below syncdelay: with 30, a value of 30 gives 0 and 31 gives 1.
  return syncdelay > 0 ? next % syncdelay : 0;
}

// The syncer process and the syncer vnodes of writable mounts.

namespace {

constexpr int kSyncPrio = 104;
int syncer_chan;      // the private channel of the syncer's shutdown passes

// Writes one object's dirty data: 0 when done, 1 when it must wait for the
// next slot. Called and returns with sync_mtx held.
int sync_vnode(struct bufobj *bo, struct thread *td) {
  struct vnode *vp = bo->bo_vnode;
  // Neither a locked vnode nor a busy interlock is waited for. The interlock normally comes before
  // sync_mtx, so with sync_mtx held it may only be tried.
  if (VOP_ISLOCKED(vp, nullptr) != 0) return 1;
  if (!mtx_trylock(VI_MTX(vp))) return 1;
  // The hold keeps the vnode in being while both mutexes are dropped for the write.
  vholdl(vp);
  mtx_unlock(&sync_mtx);
  VI_UNLOCK(vp);
  struct mount *mp;
  if (vn_start_write(vp, &mp, WS_NOWAIT) != 0) {
    vdrop(vp);
    mtx_lock(&sync_mtx);
    return 1;
  }
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  (void)VOP_FSYNC(vp, MNT_LAZY, td);
  VOP_UNLOCK(vp, 0, td);
  vn_finished_write(mp);
  VI_LOCK(vp);
  // A dirty object must leave the current slot or the caller's loop would find it again. This call
  // takes sync_mtx itself, so it comes before the lock below.
  if (bo->bo_flag & BO_SYNCQUEUED) vn_syncer_add_to_worklist(bo, syncdelay);  // still dirty
  vdropl(vp);
  mtx_lock(&sync_mtx);
  return 0;
}

// Takes the slot that comes due and advances the wheel.
list_head<bufobj> *next_slot() {
  list_head<bufobj> *slp = &syncer_workitem_pending[syncer_delayno];
  syncer_delayno += 1;
  if (syncer_delayno == syncer_maxdelay) syncer_delayno = 0;
  return slp;
}

}  // namespace

extern "C" void syncer_shutdown(void *arg, int howto) {
  if (howto & RB_NOSYNC) return;
  if (updateproc != nullptr && updateproc->p_threads != nullptr) sleepq_remove(updateproc->p_threads, &lbolt);
  mtx_lock(&sync_mtx);
  syncer_state = SYNCER_SHUTTING_DOWN;
  // Pending rushes are dropped so that the shutdown passes keep their quarter-second pace.
  rushjob = 0;
  mtx_unlock(&sync_mtx);
  kproc_shutdown(arg, howto);
}

extern "C" void sched_sync(void) {
  struct thread *td = curthread;
  mtx_lock(&Giant);
  int last_work_seen = 0;
  int net_worklist_len;
  bool first_printf = true;
  int syncer_final_iter = 0;
  syncer_state = SYNCER_RUNNING;
  time_t starttime = time_uptime;
  td->td_pflags |= TDP_NORUNNINGBUF;
  EVENTHANDLER_REGISTER(shutdown_pre_sync, syncer_shutdown, td->td_proc, EVENTHANDLER_PRI_LAST);

  mtx_lock(&sync_mtx);
  for (;;) {
    // The final passes are used up: this is where the thread answers the stop request made by
    // kproc_shutdown.
    if (syncer_state == SYNCER_FINAL_DELAY && syncer_final_iter == 0) {
      mtx_unlock(&sync_mtx);
      kthread_suspend_check(td->td_proc);
      mtx_lock(&sync_mtx);
    }
    net_worklist_len = syncer_worklist_len - sync_vnode_count;
    if (syncer_state != SYNCER_RUNNING && starttime != time_uptime) {
      if (first_printf) {
        printf("\nSyncing disks, vnodes remaining...");
        first_printf = false;
      }
      printf("%d ", net_worklist_len);
    }
    starttime = time_uptime;

    list_head<bufobj> *slp;
    // While running, one slot is taken per pass. In shutdown empty slots are skipped at once; the
    // test of syncer_worklist_len ends the search when the whole wheel is empty.
    do {
      slp = next_slot();
      if (syncer_state == SYNCER_SHUTTING_DOWN && net_worklist_len == 0 &&
          last_work_seen == syncer_delayno) {
        syncer_state = SYNCER_FINAL_DELAY;
        // Four passes with a quarter-second sleep each give about one second of grace for late
        // work.
        syncer_final_iter = 4;
      }
    } while (syncer_state != SYNCER_RUNNING && slp->lh_first == nullptr && syncer_worklist_len > 0);

    if (net_worklist_len > 0 || syncer_state == SYNCER_RUNNING) last_work_seen = syncer_delayno;
    if (net_worklist_len > 0 && syncer_state == SYNCER_FINAL_DELAY) syncer_state = SYNCER_SHUTTING_DOWN;

    struct bufobj *bo;
    // Both results of sync_vnode take the object off this slot, so the loop always rereads the
    // head.
    while ((bo = slp->lh_first) != nullptr) {
      if (sync_vnode(bo, td) == 1) {
        synclist::remove(bo);
        synclist::of(syncer_workitem_pending[syncer_delayno]).insert_head(bo);
      }
    }
    if (syncer_state == SYNCER_FINAL_DELAY && syncer_final_iter > 0) syncer_final_iter--;

    // Dropping the lock lets requests in; a pending rush runs the next pass at once.
    mtx_unlock(&sync_mtx);
    mtx_lock(&sync_mtx);
    if (rushjob > 0) {
      rushjob -= 1;
      continue;
    }
    mtx_unlock(&sync_mtx);
    // In normal running the thread sleeps only if the pass ended in the second it began; after a
    // longer pass it goes straight on to catch up.
    if (syncer_state != SYNCER_RUNNING)
      tsleep(&syncer_chan, kSyncPrio, "syncfnl", hz / 4);
    else if (time_uptime == starttime)
      tsleep(&lbolt, kSyncPrio, "syncer", 0);
    mtx_lock(&sync_mtx);
  }
}

namespace {
const struct kproc_record sync_kp = {"syncer", sched_sync, &updateproc};
}  // namespace
SYSINIT(syncer, SI_SUB_KTHREAD_UPDATE, SI_ORDER_FIRST, kproc_start, &sync_kp);

// Syncer vnodes.

namespace {

int sync_fsync(struct vop_fsync_args *ap) {
  struct vnode *syncvp = ap->a_vp;
  struct mount *mp = syncvp->v_mount;
  struct thread *td = ap->a_td;
  if (ap->a_waitfor != MNT_LAZY) return 0;

  VI_LOCK(syncvp);
  // Requeued before anything can fail, so a busy or suspended mount is simply tried again on a
  // later turn.
  vn_syncer_add_to_worklist(&syncvp->v_bufobj, syncdelay);  // to the back of the wheel
  VI_UNLOCK(syncvp);

  mtx_lock(&mountlist_mtx);
  if (vfs_busy(mp, LK_EXCLUSIVE | LK_NOWAIT, &mountlist_mtx, td) != 0) {
    mtx_unlock(&mountlist_mtx);
    return 0;
  }
  struct mount *wmp;
  if (vn_start_write(nullptr, &mp, WS_NOWAIT) != 0) {
    vfs_unbusy(mp, td);
    return 0;
  }
  wmp = mp;
  // The async flag is off only while the mount is synced, and is put back if it was set.
  uint32_t asyncflag = mp->mnt_flag & MF_ASYNC;
  mp->mnt_flag &= ~MF_ASYNC;
  vfs_msync(mp, MNT_NOWAIT);
  int error = VFS_SYNC(mp, MNT_LAZY, td);
  if (asyncflag) mp->mnt_flag |= MF_ASYNC;
  vn_finished_write(wmp);
  vfs_unbusy(mp, td);
  return error;
}

int sync_inactive(struct vop_inactive_args *ap) {
  // The last release destroys the vnode at once, which leads to sync_reclaim.
  vgone(ap->a_vp);
  return 0;
}

int sync_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct bufobj *bo = &vp->v_bufobj;
  VI_LOCK(vp);
  vp->v_mount->mnt_syncer = nullptr;
  // Done by hand rather than through syncer_worklist_remove, because sync_vnode_count must fall
  // under the same hold of sync_mtx.
  if (bo->bo_flag & BO_SYNCQUEUED) {
    mtx_lock(&sync_mtx);
    synclist::remove(bo);
    syncer_worklist_len--;
    sync_vnode_count--;
    mtx_unlock(&sync_mtx);
    bo->bo_flag &= ~BO_SYNCQUEUED;
  }
  VI_UNLOCK(vp);
  return 0;
}

int sync_close(struct vop_close_args *) { return 0; }

constexpr struct vop_vector make_sync_vnodeops() {
  struct vop_vector v = {};
  // An operation not listed below fails with EOPNOTSUPP.
  v.vop_bypass = vop_eopnotsupp<struct vop_generic_args>;
  v.vop_islocked = vop_stdislocked;
  v.vop_close = sync_close;
  v.vop_fsync = sync_fsync;
  v.vop_inactive = sync_inactive;
  v.vop_reclaim = sync_reclaim;
  v.vop_lock = vop_stdlock;
  v.vop_unlock = vop_stdunlock;
  return v;
}

}  // namespace

const struct vop_vector sync_vnodeops = make_sync_vnodeops();

extern "C" int vfs_allocate_syncvnode(struct mount *mp) {
  struct vnode *vp;
  int error = getnewvnode("syncer", mp, &sync_vnodeops, &vp);
  if (error != 0) {
    mp->mnt_syncer = nullptr;
    return error;
  }
  vp->v_type = VNON;
  int delay = syncer_vnode_delay();
  VI_LOCK(vp);
  vn_syncer_add_to_worklist(&vp->v_bufobj, delay);
  mtx_lock(&sync_mtx);
  sync_vnode_count++;
  mtx_unlock(&sync_mtx);
  VI_UNLOCK(vp);
  mp->mnt_syncer = vp;
  return 0;
}
