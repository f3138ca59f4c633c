// Sizing of the buffer cache at boot, the limits it works against, the
// count of dirty buffers and the throttle on writers when too many are dirty.

#include "sys/bootparam.h"  // nbuf and maxbcache, read with the other tunables
#include "sys/buf.h"
#include "sys/libkern.h"
#include "vfs_bio_internal.h"
#include "sys/eventhandler.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/vnode.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_page.h"

int nswbuf;
struct buf *swbuf;
struct buf *buf;

int bufspace, maxbufspace, hibufspace, lobufspace;
int bufmallocspace, maxbufmallocspace;
int runningbufspace, runningbufreq;
int lorunningspace = 512 * 1024;
int hirunningspace = 1024 * 1024;
int numdirtybuffers, lodirtybuffers, hidirtybuffers, dirtybufthresh;
int numfreebuffers, lofreebuffers, hifreebuffers;
int vmiodirenable = 1;
int bufreusecnt, buffreekvacnt, bufdefragcnt, getnewbufcalls, getnewbufrestarts;
int dirtybufferflushes, altbufferflushes, recursiveflushes, flushwithdeps;
int write_behind = 1;
int read_max = 8;

struct mtx bqlock, rbreqlock, nblock, bdlock, bdonelock;
tailq_head<struct buf> bufqueues[BUFFER_QUEUES];
int needsbuffer;
int bd_request;
struct vm_page *bogus_page;
const char *buf_wmesg = "bufwait";

SYSCTL_INT(_vfs, OID_AUTO, vmiodirenable, CTLFLAG_RW, &vmiodirenable, 0, "Use the VM system for directory writes");
SYSCTL_INT(_vfs, OID_AUTO, runningbufspace, CTLFLAG_RD, &runningbufspace, 0,
           "Amount of presently outstanding async buffer io");
SYSCTL_INT(_vfs, OID_AUTO, bufspace, CTLFLAG_RD, &bufspace, 0, "KVA memory used for bufs");
SYSCTL_INT(_vfs, OID_AUTO, maxbufspace, CTLFLAG_RD, &maxbufspace, 0,
           "Maximum allowed value of bufspace (including buf_daemon)");
SYSCTL_INT(_vfs, OID_AUTO, bufmallocspace, CTLFLAG_RD, &bufmallocspace, 0, "Amount of malloced memory for buffers");
SYSCTL_INT(_vfs, OID_AUTO, maxmallocbufspace, CTLFLAG_RW, &maxbufmallocspace, 0,
           "Maximum amount of malloced memory for buffers");
SYSCTL_INT(_vfs, OID_AUTO, lobufspace, CTLFLAG_RD, &lobufspace, 0, "Minimum amount of buffers we want to have");
SYSCTL_INT(_vfs, OID_AUTO, hibufspace, CTLFLAG_RD, &hibufspace, 0,
           "Maximum allowed value of bufspace (excluding buf_daemon)");
SYSCTL_INT(_vfs, OID_AUTO, bufreusecnt, CTLFLAG_RW, &bufreusecnt, 0, "Number of times we have reused a buffer");
SYSCTL_INT(_vfs, OID_AUTO, buffreekvacnt, CTLFLAG_RW, &buffreekvacnt, 0,
           "Number of times we have freed the KVA space from some buffer");
SYSCTL_INT(_vfs, OID_AUTO, bufdefragcnt, CTLFLAG_RW, &bufdefragcnt, 0,
           "Number of times we have had to repeat buffer allocation to defragment");
SYSCTL_INT(_vfs, OID_AUTO, lorunningspace, CTLFLAG_RW, &lorunningspace, 0,
           "Minimum preferred space used for in-progress I/O");
SYSCTL_INT(_vfs, OID_AUTO, hirunningspace, CTLFLAG_RW, &hirunningspace, 0,
           "Maximum amount of space to use for in-progress I/O");
SYSCTL_INT(_vfs, OID_AUTO, dirtybufferflushes, CTLFLAG_RW, &dirtybufferflushes, 0,
           "Number of bdwrite to bawrite conversions to limit dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, altbufferflushes, CTLFLAG_RW, &altbufferflushes, 0,
           "Number of fsync flushes to limit dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, recursiveflushes, CTLFLAG_RW, &recursiveflushes, 0,
           "Number of flushes skipped due to being recursive");
SYSCTL_INT(_vfs, OID_AUTO, numdirtybuffers, CTLFLAG_RD, &numdirtybuffers, 0,
           "Number of buffers that are dirty (has unwritten changes) at the moment");
SYSCTL_INT(_vfs, OID_AUTO, lodirtybuffers, CTLFLAG_RW, &lodirtybuffers, 0,
           "How many buffers we want to have free before bufdaemon can sleep");
SYSCTL_INT(_vfs, OID_AUTO, hidirtybuffers, CTLFLAG_RW, &hidirtybuffers, 0,
           "When the number of dirty buffers is considered severe");
SYSCTL_INT(_vfs, OID_AUTO, dirtybufthresh, CTLFLAG_RW, &dirtybufthresh, 0,
           "Number of bdwrite to bawrite conversions to clear dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, numfreebuffers, CTLFLAG_RD, &numfreebuffers, 0, "Number of free buffers");
SYSCTL_INT(_vfs, OID_AUTO, lofreebuffers, CTLFLAG_RW, &lofreebuffers, 0, "XXX Unused");
SYSCTL_INT(_vfs, OID_AUTO, hifreebuffers, CTLFLAG_RW, &hifreebuffers, 0, "XXX Complicatedly unused");
SYSCTL_INT(_vfs, OID_AUTO, getnewbufcalls, CTLFLAG_RW, &getnewbufcalls, 0, "Number of calls to getnewbuf");
SYSCTL_INT(_vfs, OID_AUTO, getnewbufrestarts, CTLFLAG_RW, &getnewbufrestarts, 0,
           "Number of times getnewbuf has had to restart a buffer aquisition");
SYSCTL_INT(_vfs, OID_AUTO, flushwithdeps, CTLFLAG_RW, &flushwithdeps, 0,
           "Number of buffers flushed with dependecies that require rollbacks");
SYSCTL_INT(_vfs, OID_AUTO, write_behind, CTLFLAG_RW, &write_behind, 0,
           "Cluster write-behind; 0: disable, 1: enable, 2: backed off");
SYSCTL_INT(_vfs, OID_AUTO, read_max, CTLFLAG_RW, &read_max, 0, "Cluster read-ahead max block count");

namespace {
constexpr long kMemStartKb = 4096;     // memory below this gets no extra buffers
constexpr long kLinearEndKb = 65536;   // one buffer per 64 KiB up to here
constexpr int kLinearMax = 1024;
constexpr int kLargestBufs = 10 * MAXBSIZE;  // space kept back: ten buffers of the largest size

// The limits that follow from nbuf.
void set_limits() {
  maxbufspace = nbuf * BKVASIZE;
  hibufspace = imax(3 * maxbufspace / 4, maxbufspace - kLargestBufs);
  lobufspace = hibufspace - MAXBSIZE;
  lorunningspace = 512 * 1024;
  hirunningspace = 1024 * 1024;
  maxbufmallocspace = hibufspace / 20;

  hidirtybuffers = nbuf / 4 + 20;
  dirtybufthresh = hidirtybuffers * 9 / 10;
  numdirtybuffers = 0;
  while (static_cast<int64_t>(hidirtybuffers) * BKVASIZE > 3 * static_cast<int64_t>(hibufspace) / 4)
    hidirtybuffers >>= 1;
  lodirtybuffers = hidirtybuffers / 2;

  lofreebuffers = nbuf / 18 + 5;
  hifreebuffers = 2 * lofreebuffers;
  numfreebuffers = nbuf;
}
}  // namespace

extern "C" uintptr_t kern_vfs_bio_buffer_alloc(uintptr_t v, long physpages) {
  long kb = physpages * (PAGE_SIZE / 1024);
  if (nbuf == 0) {
    long n = 50;
    if (kb > kMemStartKb) n += lmin((kb - kMemStartKb) / 64, kLinearMax);
    if (kb > kLinearEndKb) n += (2 * kb - 2 * kLinearEndKb) / 320;
    if (maxbcache != 0 && maxbcache / BKVASIZE < n) n = maxbcache / BKVASIZE;
    nbuf = static_cast<int>(n);
  }
  nswbuf = imax(imin(nbuf / 4, 256), 16);
  v = roundup2(v, alignof(struct buf));
  swbuf = reinterpret_cast<struct buf *>(v);
  v += static_cast<uintptr_t>(nswbuf) * sizeof(struct buf);
  buf = reinterpret_cast<struct buf *>(v);
  v += static_cast<uintptr_t>(nbuf) * sizeof(struct buf);
  return v;
}

extern "C" void bufinit(void) {
  mtx_init(&bqlock, "buf queue lock", nullptr, MTX_DEF);
  mtx_init(&rbreqlock, "runningbufspace lock", nullptr, MTX_DEF);
  mtx_init(&nblock, "needsbuffer lock", nullptr, MTX_DEF);
  mtx_init(&bdlock, "buffer daemon lock", nullptr, MTX_DEF);
  if (!mtx_initialized(&bdonelock)) mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
  for (auto &q : bufqueues) bufqueue::of(q).init();

  for (int i = 0; i < nbuf; i++) {
    struct buf *bp = &buf[i];
    bzero(bp, sizeof *bp);
    bp->b_flags = B_INVAL;
    bp->b_rcred = bp->b_wcred = nullptr;
    bp->b_qindex = QUEUE_EMPTY;
    bp->b_offset = NOOFFSET;
    bp->b_dep.lh_first = nullptr;
    lockinit(&bp->b_lock, PRIBIO + 4, buf_wmesg, 0, 0);
    bufqueue::of(bufqueues[QUEUE_EMPTY]).insert_tail(bp);
  }
  set_limits();
  needsbuffer = 0;
  bd_request = 0;
  bufspace = bufmallocspace = runningbufspace = 0;

  bogus_page = vm_page_alloc(nullptr, 0, ALLOC_CLASS_NORMAL | ALLOC_NO_OBJECT | ALLOC_WIRED);
  if (bogus_page == nullptr) panic("bufinit: no bogus page");
}

extern "C" void bdirty(struct buf *bp) {
  KASSERT(bp->b_bufobj != nullptr, ("bdirty: buf %p has no object", bp));
  bp->b_flags &= ~B_RELBUF;
  bp->b_iocmd = BIO_WRITE;
  if ((bp->b_flags & B_DELWRI) == 0) {
    bp->b_flags |= B_DELWRI;
    reassignbuf(bp);
    bcounter_add(&numdirtybuffers, 1);
    bd_wakeup((lodirtybuffers + hidirtybuffers) / 2);
  }
}

extern "C" void bundirty(struct buf *bp) {
  if (bp->b_flags & B_DELWRI) {
    bp->b_flags &= ~B_DELWRI;
    reassignbuf(bp);
    bcounter_add(&numdirtybuffers, -1);
    numdirtywakeup(lodirtybuffers);
  }
  bp->b_flags &= ~B_DEFERRED;
}

extern "C" int buf_dirty_count_severe(void) { return numdirtybuffers >= hidirtybuffers; }

extern "C" void bwillwrite(void) {
  if (numdirtybuffers < hidirtybuffers) return;
  mtx_lock(&nblock);
  while (numdirtybuffers >= hidirtybuffers) {
    bd_wakeup(1);
    needsbuffer |= NEED_DIRTYFLUSH;
    msleep(&needsbuffer, &nblock, PRIBIO + 4, "flswai", 0);
  }
  mtx_unlock(&nblock);
}

extern "C" void bufspacewakeup(void) {
  mtx_lock(&nblock);
  if (needsbuffer & NEED_BUFSPACE) {
    needsbuffer &= ~NEED_BUFSPACE;
    wakeup(&needsbuffer);
  }
  mtx_unlock(&nblock);
}

extern "C" void bufcountwakeup(void) {
  bcounter_add(&numfreebuffers, 1);
  mtx_lock(&nblock);
  if (needsbuffer != 0) {
    needsbuffer &= ~NEED_ANY;
    wakeup(&needsbuffer);
  }
  mtx_unlock(&nblock);
}

extern "C" void numdirtywakeup(int level) {
  if (numdirtybuffers > level) return;
  mtx_lock(&nblock);
  if (needsbuffer & NEED_DIRTYFLUSH) {
    needsbuffer &= ~NEED_DIRTYFLUSH;
    wakeup(&needsbuffer);
  }
  mtx_unlock(&nblock);
}

extern "C" void bd_wakeup(int dirtybuflevel) {
  mtx_lock(&bdlock);
  if (bd_request == 0 && numdirtybuffers >= dirtybuflevel) {
    bd_request = 1;
    wakeup(&bd_request);
  }
  mtx_unlock(&bdlock);
}

extern "C" void bd_speedup(void) { bd_wakeup(1); }

// The flushing daemon.

struct proc *bufdaemonproc;

namespace {

// Writes one dirty buffer found on the dirty queue; false when its vnode
// or file system cannot be had without waiting.
// Called with bqlock held and the buffer locked and still queued; returns
// with bqlock held.
bool flush_one(struct buf *bp, bool hasdeps) {
  struct vnode *vp = bp->b_vp;
  struct mount *mp;
  if (vn_start_write(vp, &mp, WS_NOWAIT) != 0) {
    buf_unlock(bp);
    return false;
  }
  if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT, curthread) != 0) {
    vn_finished_write(mp);
    buf_unlock(bp);
    return false;
  }
  mtx_unlock(&bqlock);
  vfs_bio_awrite(bp);
  vn_finished_write(mp);
  VOP_UNLOCK(vp, 0, curthread);
  if (hasdeps) flushwithdeps++;
  waitrunningbufspace();
  numdirtywakeup((lodirtybuffers + hidirtybuffers) / 2);
  mtx_lock(&bqlock);
  return true;
}

}  // namespace

extern "C" int flushbufqueues(int flushdeps) {
  int target = numdirtybuffers - lodirtybuffers;
  if (flushdeps && target > 2) target /= 2;
  int flushed = 0;
  struct buf marker = {};
  marker.b_qindex = QUEUE_DIRTY;
  auto &dirtyq = bufqueue::of(bufqueues[QUEUE_DIRTY]);
  mtx_lock(&bqlock);
  dirtyq.insert_tail(&marker);
  while (flushed != target) {
    struct buf *bp = dirtyq.first();
    if (bp == &marker) break;
    // Every buffer is visited once: it moves behind the marker.
    dirtyq.remove(bp);
    dirtyq.insert_tail(bp);
    if (buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) continue;
    struct bufobj *bo = bp->b_bufobj;
    mtx_lock(bo->bo_mtx);
    if ((bp->b_vflags & BV_BKGRDINPROG) || (bp->b_flags & B_DELWRI) == 0) {
      mtx_unlock(bo->bo_mtx);
      buf_unlock(bp);
      continue;
    }
    mtx_unlock(bo->bo_mtx);
    if (bp->b_flags & B_INVAL) {
      bremfreel(bp);
      mtx_unlock(&bqlock);
      brelse(bp);
      flushed++;
      numdirtywakeup((lodirtybuffers + hidirtybuffers) / 2);
      mtx_lock(&bqlock);
      continue;
    }
    bool hasdeps = false;
    if (bp->b_dep.lh_first != nullptr && bioops.io_countdeps != nullptr && bioops.io_countdeps(bp, 0) != 0) {
      if (!flushdeps) {
        buf_unlock(bp);
        continue;
      }
      hasdeps = true;
    }
    if (flush_one(bp, hasdeps)) flushed++;
  }
  dirtyq.remove(&marker);
  mtx_unlock(&bqlock);
  return flushed;
}

extern "C" void buf_daemon(void) {
  mtx_lock(&Giant);
  EVENTHANDLER_REGISTER(shutdown_pre_sync, kproc_shutdown, bufdaemonproc, EVENTHANDLER_PRI_LAST);
  curthread->td_pflags |= TDP_NORUNNINGBUF;
  mtx_lock(&bdlock);
  for (;;) {
    bd_request = 0;
    mtx_unlock(&bdlock);
    kthread_suspend_check(bufdaemonproc);
    while (numdirtybuffers > lodirtybuffers) {
      if (flushbufqueues(0) == 0) {
        // Only buffers with dependencies are left: write those too, once.
        flushbufqueues(1);
        break;
      }
      uio_yield();
    }
    mtx_lock(&bdlock);
    if (numdirtybuffers <= lodirtybuffers) {
      bd_request = 0;
      msleep(&bd_request, &bdlock, PVM, "psleep", hz);
    } else {
      msleep(&bd_request, &bdlock, PVM, "qsleep", hz / 10);
    }
  }
}

namespace {
const struct kproc_record buf_kp = {"bufdaemon", buf_daemon, &bufdaemonproc};
}  // namespace
SYSINIT(bufdaemon, SI_SUB_KTHREAD_BUF, SI_ORDER_FIRST, kproc_start, &buf_kp);
