// The syncer's wheel: buffer objects with dirty buffers wait in one-second
// slots at a delay chosen by their vnode's type; the syncer takes one slot a
// second and has its vnodes write their dirty data back.

#include "sys/buf.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {
constexpr int kWheelSlots = 32;
using synclist = list<bufobj, &bufobj::bo_synclist>;
list_head<bufobj> wheel[kWheelSlots];
}  // namespace

struct mtx sync_mtx;
list_head<bufobj> *syncer_workitem_pending;
int syncer_mask;
int syncer_maxdelay = kWheelSlots;
int syncer_delayno;
int syncer_worklist_len;
int sync_vnode_count;
int rushjob;
int stat_rush_requests;
int syncer_state;  // SYNCER_RUNNING, SYNCER_SHUTTING_DOWN, SYNCER_FINAL_DELAY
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
  syncer_mask = kWheelSlots - 1;
  syncer_maxdelay = syncer_mask + 1;
  syncer_delayno = 0;
  syncer_worklist_len = sync_vnode_count = rushjob = 0;
}

SYSCTL_OID(_vfs, OID_AUTO, worklist_len, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_worklist_len, "I",
            "Syncer thread worklist length");
SYSINIT(syncer_wheel, SI_SUB_VFS, SI_ORDER_FIRST, syncer_wheel_init, nullptr);

extern "C" void vn_syncer_add_to_worklist(struct bufobj *bo, int delay) {
  mtx_lock(&sync_mtx);
  if (bo->bo_flag & BO_SYNCQUEUED) {
    synclist::remove(bo);
  } else {
    bo->bo_flag |= BO_SYNCQUEUED;
    syncer_worklist_len++;
  }
  if (delay > syncer_maxdelay - 2) delay = syncer_maxdelay - 2;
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
  if (next == 0 || next > syncer_maxdelay) {
    start /= 2;
    incr /= 2;
    if (start == 0) {
      start = syncer_maxdelay / 2;
      incr = syncer_maxdelay;
    }
    next = start;
  }
  return syncdelay > 0 ? next % syncdelay : 0;
}
