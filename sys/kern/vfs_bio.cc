// Buffer I/O and completion: the buffer lock, starting transfers, the
// default operations of a buffer object, completion of buffers and bios,
// the per-object count of writes in flight and the throttle on bytes of
// writes in flight.

#include "ddb/ddb.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/physio.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/ucred.h"
#include "sys/systm.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/bootparam.h"
#include "vm/pmap.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "geom/geom.h"
#include "vfs_bio_internal.h"

namespace {
constexpr int kBufPrio = PRIBIO + 4;  // 80: sleeps for a buffer's lock or a free buffer

// Fails a buffer that has no buffer object, and so no strategy routine to call. The error goes in
// before bufdone, because completion is what wakes or releases the buffer and its waiter reads the
// error from there.
int bufstrategy_unattached(struct buf *bp) {
  bp->b_error = ENXIO;
  bp->b_ioflags |= BIO_ERROR;
  bufdone(bp);
  return ENXIO;
}

// A strategy that fails has marked the buffer failed and completed it (a
// file system that cannot map the block, as on an image whose chains are
// broken): the error reaches the reader through the buffer.
void bufstrategy(struct bufobj *, struct buf *bp) { (void)VOP_STRATEGY(bp->b_vp, bp); }

int bufsync(struct bufobj *bo, int waitfor, struct thread *td) { return VOP_FSYNC(bo->bo_vnode, waitfor, td); }


void bufdonebio(struct bio *bip) {
  // dev_strategy left the buffer in bio_caller2. Residual count, flags and error must all be
  // copied before bufdone, since completion may wake the waiter or release the buffer at once.
  auto *bp = static_cast<struct buf *>(bip->bio_caller2);
  bp->b_resid = bip->bio_resid;
  bp->b_ioflags = bip->bio_flags;
  bp->b_error = bip->bio_error;
  // bufwait looks at b_error only when BIO_ERROR is set, so an error number without the flag would
  // pass for success.
  if (bp->b_error != 0) bp->b_ioflags |= BIO_ERROR;
  bufdone(bp);
  g_destroy_bio(bip);
}

}  // namespace

struct bio_ops bioops;
struct buf_ops buf_ops_bio = {"buf_ops_bio", bufwrite, bufstrategy, bufsync};

void count_block(bool input) {
  struct thread *td = curthread;
  // A transfer may start where there is no thread, process or statistics to charge; it then goes
  // uncounted.
  if (td == nullptr || td->td_proc == nullptr || td->td_proc->p_stats == nullptr) return;
  struct rusage *ru = &td->td_proc->p_stats->p_ru;
  bcounter_add(input ? &ru->ru_inblock : &ru->ru_oublock, 1);
}

bool buf_curthread_is_idle() { return curthread != nullptr && curthread == PCPU_GET(idlethread); }

// The buffer lock.

extern "C" int buf_lock(struct buf *bp, u_int request, struct mtx *interlock) {
  // The lock's own interlock guards the wait message and priority, which are set anew for each
  // request. It stays held into lockmgr, and LK_INTERNAL says so; the caller's interlock is a
  // separate mutex that is passed through.
  mtx_lock(bp->b_lock.lk_interlock);
  bp->b_lock.lk_wmesg = buf_wmesg;
  bp->b_lock.lk_prio = kBufPrio;
  return lockmgr(&bp->b_lock, request | LK_INTERNAL, interlock, curthread);
}

extern "C" int buf_timelock(struct buf *bp, u_int request, struct mtx *interlock, const char *wmesg,
                            int catch_flags, int timo) {
  mtx_lock(bp->b_lock.lk_interlock);
  bp->b_lock.lk_wmesg = wmesg;
  // The catch flags share one field with the priority, so a sleep for this lock can be made
  // interruptible for this request alone. buf_lock stores the plain priority again on its next
  // call.
  bp->b_lock.lk_prio = static_cast<uint16_t>(kBufPrio | catch_flags);
  bp->b_lock.lk_timo = timo;
  return lockmgr(&bp->b_lock, request | LK_INTERNAL | LK_TIMELOCK, interlock, curthread);
}

extern "C" void buf_unlock(struct buf *bp) { lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curthread); }

// After a panic each buffer reports one reference, without a look at its lock.
extern "C" int buf_refcnt(struct buf *bp) { return panicstr != nullptr ? 1 : lockcount(&bp->b_lock); }

extern "C" int buf_lockwaiters(struct buf *bp) { return lockwaiters(&bp->b_lock); }

extern "C" int buf_islocked(struct buf *bp) { return lockstatus(&bp->b_lock, nullptr); }

extern "C" void buf_kernproc(struct buf *bp) {
  // Locks are not counted per thread by the lock manager, so handing one to
  // the kernel only changes its holder.
  bp->b_lock.lk_lockholder = LK_KERNPROC;
}

// Starting transfers and writing.

extern "C" void bstrategy(struct buf *bp) {
  // The byte offset is derived here from the device block number, so b_blkno must be final by now.
  // With 512-byte device blocks, block 8 gives offset 4096, which dev_strategy later copies into
  // the bio.
  bp->b_iooffset = dbtob(bp->b_blkno);
  struct bufobj *bo = bp->b_bufobj;
  if (bo == nullptr) {
    bufstrategy_unattached(bp);
    return;
  }
  bo->bo_ops->bop_strategy(bo, bp);
}

extern "C" int bwrite(struct buf *bp) { return bp->b_bufobj->bo_ops->bop_write(bp); }

// Writes a locked buffer. A synchronous caller gets the result and the buffer is released here;
// with B_ASYNC the return value is 0, completion releases the buffer, and the caller must not
// touch it again. An invalid buffer is released without any I/O.
extern "C" int bufwrite(struct buf *bp) {
  if (bp->b_flags & B_INVAL) {
    brelse(bp);
    return 0;
  }
  // The flags are kept from before the transfer because an asynchronous buffer may be completed,
  // released and reused as soon as bstrategy is called. The later tests for B_ASYNC must therefore
  // not read the buffer.
  uint32_t oldflags = bp->b_flags;
  if (buf_islocked(bp) == 0) panic("bufwrite: buffer is not busy???");
  bundirty(bp);
  bp->b_flags &= ~B_DONE;
  bp->b_ioflags &= ~BIO_ERROR;
  bp->b_flags |= B_CACHE;
  bp->b_iocmd = BIO_WRITE;

  // The write is counted before it starts, since bufdone drops the count and may run before
  // bstrategy returns.
  bufobj_wref(bp->b_bufobj);
  vfs_busy_pages(bp, 1);
  // The amount charged is remembered in the buffer so that runningbufwakeup takes back exactly the
  // same number, even if b_bufsize has changed meanwhile.
  bp->b_runningbufspace = bp->b_bufsize;
  bcounter_add(&runningbufspace, bp->b_runningbufspace);

  if (!buf_curthread_is_idle()) count_block(false);
  // Completion may release the lock from another thread, so ownership has to leave this one before
  // the transfer starts.
  if (oldflags & B_ASYNC) buf_kernproc(bp);
  bstrategy(bp);

  if ((oldflags & B_ASYNC) == 0) {
    int rtval = bufwait(bp);
    brelse(bp);
    return rtval;
  }
  // Only asynchronous writers are throttled, after their own write has been started; a synchronous
  // one has already waited for its transfer. Threads with TDP_NORUNNINGBUF are exempt.
  if (curthread == nullptr || (curthread->td_pflags & TDP_NORUNNINGBUF) == 0) waitrunningbufspace();
  return 0;
}

extern "C" void bawrite(struct buf *bp) {
  bp->b_flags |= B_ASYNC;
  (void)bwrite(bp);
}

// Completion.

namespace {

[[noreturn]] void page_not_busy(struct buf *bp, vm_page_t m, int64_t foff, int resid, int i) {
  printf("biodone: page busy < 0, pindex: %d, foff: 0x(%x,%x), resid: %d, index: %d\n", static_cast<int>(m->pindex),
         static_cast<uint32_t>(static_cast<uint64_t>(foff) >> 32), static_cast<uint32_t>(foff), resid, i);
  struct vnode *vp = bp->b_vp;
  if (vp != nullptr && vn_isdisk(vp, nullptr))
    printf(" VDEV, lblkno: %jd, flags: 0x%x, npages: %d\n", static_cast<intmax_t>(bp->b_lblkno), bp->b_flags,
           bp->b_npages);
  else
    printf(" iosize: %jd, lblkno: %jd, flags: 0x%x, npages: %d\n",
           static_cast<intmax_t>(vp != nullptr && vp->v_mount != nullptr ? vp->v_mount->mnt_stat.f_iosize : 0),
           static_cast<intmax_t>(bp->b_lblkno), bp->b_flags, bp->b_npages);
  printf(" valid: 0x%lx, dirty: 0x%lx, wired: %d\n", static_cast<unsigned long>(m->valid),
         static_cast<unsigned long>(m->dirty), m->wire_count);
  panic("biodone: page busy < 0\n");
}

// The pages of a finished transfer: real pages back in place of bogus_page,
// what was read marked valid, and the I/O busy state ended.
void bufdone_pages(struct buf *bp) {
  vm_object_t obj = bp->b_bufobj->bo_object;
  VM_OBJECT_LOCK(obj);
  int64_t foff = bp->b_offset;
  // Only the bytes really moved count. After a short read the remaining pages get a resid of 0 and
  // are not marked valid, but they still lose their busy state below.
  int iosize = bp->b_bcount - bp->b_resid;
  if (bp->b_iocmd == BIO_READ && (bp->b_flags & (B_INVAL | B_NOCACHE)) == 0 && (bp->b_ioflags & BIO_ERROR) == 0)
    bp->b_flags |= B_CACHE;
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < bp->b_npages; i++) {
    // Bytes of the transfer that fall in this page: up to the next page boundary, capped by what
    // is left. With 4096-byte pages, foff 512 and iosize 8192, the three pages get 3584, 4096 and
    // 512 bytes.
    int resid = static_cast<int>(((foff + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK)) - foff);
    if (resid > iosize) resid = iosize;
    vm_page_t m = bp->b_pages[i];
    bool bogus = m == bogus_page;
    if (bogus) {
      // The real page is found again by its offset in the object, and the buffer's whole mapping
      // is entered anew so that b_data no longer shows bogus_page.
      m = vm_page_lookup(obj, static_cast<vm_pindex_t>(foff / PAGE_SIZE));
      if (m == nullptr) panic("biodone: page disappeared!");
      bp->b_pages[i] = m;
      pmap_qenter(trunc_page(reinterpret_cast<vm_offset_t>(bp->b_data)), bp->b_pages, bp->b_npages);
    }
    // Data read into a bogus slot went to bogus_page and not to the page just looked up, so this
    // transfer says nothing about that page's validity.
    if (bp->b_iocmd == BIO_READ && !bogus && resid > 0) vfs_page_set_valid(bp, foff, i, m);
    if (m->busy == 0) page_not_busy(bp, m, foff, resid, i);
    vm_page_io_finish(m);
    vm_object_pip_subtract(obj, 1);
    foff = (foff + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK);
    iosize -= resid;
  }
  mtx_unlock(&vm_page_queue_mtx);
  // The loop lowers the paging count without waking anyone; this call subtracts nothing more and
  // wakes waiters once if the count has reached zero.
  vm_object_pip_wakeupn(obj, 0);
  VM_OBJECT_UNLOCK(obj);
}

}  // namespace

// Ends a transfer, whether it succeeded or failed. The running space is returned first; then
// either the buffer's own b_iodone takes over, or dependencies, pages and the release or wakeup
// are handled here.
extern "C" void bufdone(struct buf *bp) {
  runningbufwakeup(bp);
  // Taken now because the buffer may already belong to someone else when the count is dropped at
  // the end.
  struct bufobj *dropobj = bp->b_iocmd == BIO_WRITE ? bp->b_bufobj : nullptr;
  if (bp->b_iodone != nullptr) {
    void (*done)(struct buf *) = bp->b_iodone;
    // The callback is cleared before it runs, so it serves one transfer only and may install
    // another.
    bp->b_iodone = nullptr;
    done(bp);
    if (dropobj != nullptr) bufobj_wdrop(dropobj);
    return;
  }
  if (bp->b_dep.lh_first != nullptr && bioops.io_complete != nullptr) bioops.io_complete(bp);
  if (bp->b_flags & B_VMIO) bufdone_pages(bp);
  // Nobody waits for an asynchronous buffer, so it is released here: with brelse when its contents
  // are to be dropped or the transfer failed, otherwise with bqrelse. A synchronous one stays
  // locked for the thread in bufwait, which releases it later.
  if (bp->b_flags & B_ASYNC) {
    if ((bp->b_flags & (B_NOCACHE | B_INVAL | B_RELBUF)) || (bp->b_ioflags & BIO_ERROR))
      brelse(bp);
    else
      bqrelse(bp);
  } else {
    bdone(bp);
  }
  // Dropped last, so that a thread in bufobj_wwait sees zero only after the pages and the buffer
  // have been dealt with.
  if (dropobj != nullptr) bufobj_wdrop(dropobj);
}


// The lock that orders a transfer's completion against its waiter's check.
// Requests complete through GEOM before the buffer cache's start-up in
// kernels that run no start-up (unit tests), so the lock is made on first use.
static struct mtx *bdone_lock() {
  if (!mtx_initialized(&bdonelock)) mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
  return &bdonelock;
}

extern "C" void bdone(struct buf *bp) {
  // Flag and wakeup happen under the lock that bwait holds from its test until it sleeps;
  // otherwise the wakeup could fall between the two and be lost.
  mtx_lock(bdone_lock());
  bp->b_flags |= B_DONE;
  wakeup(bp);
  mtx_unlock(&bdonelock);
}

extern "C" void bwait(struct buf *bp, int pri, const char *wmesg) {
  mtx_lock(bdone_lock());
  while ((bp->b_flags & B_DONE) == 0) msleep(bp, &bdonelock, pri, wmesg, 0);
  mtx_unlock(&bdonelock);
}

// Waits for completion and turns the buffer's state into an errno. The buffer stays locked, also
// on error. B_EINTR is reported once and cleared, and a failure without an error number becomes
// EIO.
extern "C" int bufwait(struct buf *bp) {
  bwait(bp, PRIBIO, bp->b_iocmd == BIO_READ ? "biord" : "biowr");
  if (bp->b_flags & B_EINTR) {
    bp->b_flags &= ~B_EINTR;
    return EINTR;
  }
  if (bp->b_ioflags & BIO_ERROR) return bp->b_error != 0 ? bp->b_error : EIO;
  return 0;
}

extern "C" void biodone(struct bio *bp) {
  mtx_lock(bdone_lock());
  bp->bio_flags |= BIO_DONE;
  // The callback is read under the lock because, when there is none, the waiter may free the bio
  // once the lock is released. With a callback nobody is woken; the callback owns the bio from
  // then on and runs without the lock.
  bio_task_t *done = bp->bio_done;
  if (done == nullptr) wakeup(bp);
  mtx_unlock(&bdonelock);
  if (done != nullptr) done(bp);
}

extern "C" int biowait(struct bio *bp, const char *wchan) {
  // The sleep ends at least every tenth of a second and the flag is tested again, so a missed
  // wakeup only delays the caller.
  mtx_lock(bdone_lock());
  while ((bp->bio_flags & BIO_DONE) == 0) msleep(bp, &bdonelock, PRIBIO, wchan, hz / 10);
  mtx_unlock(&bdonelock);
  if (bp->bio_error != 0) return bp->bio_error;
  if (bp->bio_flags & BIO_ERROR) return EIO;
  return 0;
}

extern "C" void biofinish(struct bio *bp, struct devstat *stat, int error) {
  // A zero error leaves alone whatever error the bio already carries.
  if (error != 0) {
    bp->bio_error = error;
    bp->bio_flags |= BIO_ERROR;
  }
  // The statistics need the bio intact, so they come before biodone, which may hand it to its
  // owner for freeing.
  if (stat != nullptr) devstat_end_transaction_bio(stat, bp);
  biodone(bp);
}

extern "C" void dev_strategy(struct cdev *dev, struct buf *bp) {
  // Exactly one command bit must be set. Clearing the lowest bit of 1 leaves 0, which passes; 3
  // leaves 2, which panics, as does a command of 0.
  if (bp->b_iocmd == 0 || (bp->b_iocmd & (bp->b_iocmd - 1)) != 0) panic("b_iocmd botch");
  // Nothing wakes the address of this local variable, so the sleep is simply a pause of a tenth of
  // a second between attempts. The caller must be able to sleep.
  struct bio *bip;
  while ((bip = g_new_bio()) == nullptr) tsleep(&bip, PRIBIO, "dev_strat", hz / 10);
  bip->bio_cmd = bp->b_iocmd;
  bip->bio_offset = bp->b_iooffset;
  bip->bio_length = bp->b_bcount;
  bip->bio_bcount = bp->b_bcount;
  bip->bio_data = bp->b_data;
  bip->bio_done = bufdonebio;
  bip->bio_caller2 = bp;
  bip->bio_dev = dev;
  // The reference keeps the driver's switch in place until d_strategy has returned. Without a
  // driver the bio is never issued, so it is destroyed here and the buffer is completed with
  // ENXIO.
  struct cdevsw *csw = dev_refthread(dev);
  if (csw == nullptr) {
    g_destroy_bio(bip);
    bp->b_error = ENXIO;
    bp->b_ioflags = BIO_ERROR;
    bufdone(bp);
    return;
  }
  csw->d_strategy(bip);
  dev_relthread(dev);
}

// Writes in flight.

extern "C" void bufobj_wrefl(struct bufobj *bo) { bo->bo_numoutput++; }

extern "C" void bufobj_wref(struct bufobj *bo) {
  mtx_lock(bo->bo_mtx);
  bufobj_wrefl(bo);
  mtx_unlock(bo->bo_mtx);
}

extern "C" void bufobj_wdrop(struct bufobj *bo) {
  mtx_lock(bo->bo_mtx);
  KASSERT(bo->bo_numoutput > 0, ("bufobj_wdrop: %p has no writes in flight", bo));
  // The flag spares a wakeup when nobody waits. It is cleared here for all sleepers, and a woken
  // thread that finds new writes sets it again.
  if (--bo->bo_numoutput == 0 && (bo->bo_flag & BO_WWAIT)) {
    bo->bo_flag &= ~BO_WWAIT;
    wakeup(&bo->bo_numoutput);
  }
  mtx_unlock(bo->bo_mtx);
}

extern "C" int bufobj_wwait(struct bufobj *bo, int slpflag, int timeo) {
  // The caller must hold bo_mtx; msleep gives it up while sleeping and takes it back, so it is
  // held on every return. The count is tested again after each wakeup, since new writes may have
  // started, and a timeout or signal ends the wait early with msleep's error.
  while (bo->bo_numoutput != 0) {
    bo->bo_flag |= BO_WWAIT;
    int error = msleep(&bo->bo_numoutput, bo->bo_mtx, slpflag | (PRIBIO + 1), "bo_wwait", timeo);
    if (error != 0) return error;
  }
  return 0;
}

// Running space.

extern "C" void runningbufwakeup(struct buf *bp) {
  // Zero means never charged, as for reads, or already returned, so a second call for the same
  // transfer does no harm.
  if (bp->b_runningbufspace == 0) return;
  bcounter_add(&runningbufspace, -bp->b_runningbufspace);
  bp->b_runningbufspace = 0;
  mtx_lock(&rbreqlock);
  // Writers stop above the high mark but are woken only at the low one. With marks of 512 KB and 1
  // MB, a writer stopped at 1.1 MB sleeps until 512 KB or less is in flight, rather than waking
  // for each finished buffer. The request count is reset because one wakeup reaches all sleepers.
  if (runningbufreq != 0 && runningbufspace <= lorunningspace) {
    runningbufreq = 0;
    wakeup(&runningbufreq);
  }
  mtx_unlock(&rbreqlock);
}

extern "C" void waitrunningbufspace(void) {
  mtx_lock(&rbreqlock);
  // Tested again after waking, because other writers may have filled the space first.
  while (runningbufspace > hirunningspace) {
    ++runningbufreq;
    msleep(&runningbufreq, &rbreqlock, PVM, "wdrain", 0);
  }
  mtx_unlock(&rbreqlock);
}


// The debugger's view of buffers.

namespace {

void show_buffer(db_expr_t addr, bool have_addr, db_expr_t, const char *) {
  if (!have_addr) {
    db_printf("usage: show buffer <addr>\n");
    return;
  }
  auto *bp = reinterpret_cast<struct buf *>(addr);
  db_printf("buf at %p\n", static_cast<void *>(bp));
  // %b (value, bit names) is the kernel's own conversion, unknown to the
  // compiler's format check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  db_printf("b_flags = 0x%b\n", bp->b_flags, PRINT_BUF_FLAGS);
#pragma GCC diagnostic pop
  db_printf("b_error = %d, b_bufsize = %ld, b_bcount = %ld, b_resid = %ld\n"
            "b_bufobj = (%p), b_data = %p, b_blkno = %jd\n",
            bp->b_error, static_cast<long>(bp->b_bufsize), static_cast<long>(bp->b_bcount),
            static_cast<long>(bp->b_resid), static_cast<void *>(bp->b_bufobj), static_cast<void *>(bp->b_data),
            static_cast<intmax_t>(bp->b_blkno));
  if (bp->b_npages != 0) {
    db_printf("b_npages = %d, pages(OBJ, IDX, PA): ", bp->b_npages);
    for (int i = 0; i < bp->b_npages; i++) {
      vm_page_t m = bp->b_pages[i];
      db_printf("(%p, 0x%lx, 0x%lx)", static_cast<void *>(m->object), static_cast<u_long>(m->pindex),
                static_cast<u_long>(VM_PAGE_TO_PHYS(m)));
      if (i + 1 < bp->b_npages) db_printf(",");
    }
    db_printf("\n");
  }
  lockmgr_printinfo(&bp->b_lock);
}

void show_lockedbufs(db_expr_t, bool, db_expr_t, const char *) {
  for (int i = 0; i < nbuf; i++) {
    struct buf *bp = &buf[i];
    if (buf_refcnt(bp) != 0) {
      show_buffer(reinterpret_cast<db_expr_t>(bp), true, 0, nullptr);
      db_printf("\n");
    }
  }
}

}  // namespace

DB_SHOW_COMMAND_RECORD(buffer, show_buffer);
DB_SHOW_COMMAND_RECORD(lockedbufs, show_lockedbufs);

// Reading and delayed writing.

namespace {

// Starts the read of a buffer that is not cached.
void start_read(struct buf *bp, struct ucred *cred, bool async) {
  if (!buf_curthread_is_idle()) count_block(true);
  // Set before the transfer starts, since bufdone decides by it whether to release the buffer or
  // wake a waiter.
  if (async) bp->b_flags |= B_ASYNC;
  bp->b_iocmd = BIO_READ;
  bp->b_flags &= ~B_INVAL;
  bp->b_ioflags &= ~BIO_ERROR;
  // The buffer takes its own reference to the credential, and one it already has is kept.
  if (bp->b_rcred == nullptr && cred != nullptr) bp->b_rcred = crhold(cred);
  vfs_busy_pages(bp, 0);
  if (async) buf_kernproc(bp);
  bstrategy(bp);
}

// The throttle of one vnode's dirty buffers in bdwrite: above the threshold
// one of them is written for every further delayed write.
void flush_own_dirty(struct buf *bp) {
  struct thread *td = curthread;
  // Flushing can lead back into bdwrite on the same thread. The flag set below stops such a nested
  // call from flushing again, which could otherwise recurse without bound.
  if (td != nullptr && (td->td_pflags & (TDP_COWINPROGRESS | TDP_INBDFLUSH))) {
    recursiveflushes++;
    return;
  }
  struct vnode *vp = bp->b_vp;
  struct bufobj *bo = bp->b_bufobj;
  if (td != nullptr) td->td_pflags |= TDP_INBDFLUSH;
  BO_LOCK(bo);
  // With a threshold of 100, 101 to 110 dirty buffers cause one to be written, and from 111 the
  // whole vnode is synced without waiting. At 100 or fewer nothing happens.
  if (bo->bo_dirty.bv_cnt > dirtybufthresh + 10) {
    BO_UNLOCK(bo);
    (void)VOP_FSYNC(vp, MNT_NOWAIT, td);
    altbufferflushes++;
  } else if (bo->bo_dirty.bv_cnt > dirtybufthresh) {
    struct buf *nbp = nullptr;
    for (struct buf *cand : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) {
      // The object lock is held here, so a buffer locked by someone else is skipped instead of
      // waited for.
      if ((cand->b_vflags & BV_BKGRDINPROG) || buf_lock(cand, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0)
        continue;
      if (cand == bp) panic("bdwrite: found ourselves");
      BO_UNLOCK(bo);
      if (bioops.io_countdeps != nullptr && bioops.io_countdeps(cand, 0) != 0) {
        // The object lock is retaken before the candidate is unlocked, so the candidate is still
        // held when the walk of the list becomes protected again.
        BO_LOCK(bo);
        buf_unlock(cand);
        continue;
      }
      nbp = cand;
      break;
    }
    // When a candidate was chosen the object lock has already been dropped in the loop; only the
    // empty-handed case still holds it.
    if (nbp != nullptr) {
      if (nbp->b_flags & B_CLUSTEROK) {
        vfs_bio_awrite(nbp);
      } else {
        bremfree(nbp);
        bawrite(nbp);
      }
      dirtybufferflushes++;
    } else {
      BO_UNLOCK(bo);
    }
  } else {
    BO_UNLOCK(bo);
  }
  if (td != nullptr) td->td_pflags &= ~TDP_INBDFLUSH;
}

// A dirty neighbour that can join a cluster write at physical block lblkno.
int vfs_bio_clcheck(struct vnode *vp, int size, int64_t lblkno, int64_t blkno) {
  struct buf *bpa = gbincore(&vp->v_bufobj, lblkno);
  if (bpa == nullptr || buf_lock(bpa, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) return 0;
  // Equal physical and logical numbers are the mark of a block not yet mapped, so such a buffer
  // cannot be placed in a cluster. The lock is dropped before returning, which makes the answer a
  // hint and not a claim on the buffer.
  int match = (bpa->b_flags & (B_DELWRI | B_CLUSTEROK | B_INVAL)) == (B_DELWRI | B_CLUSTEROK) &&
              bpa->b_bufsize == size && bpa->b_blkno != bpa->b_lblkno && bpa->b_blkno == blkno;
  buf_unlock(bpa);
  return match;
}

}  // namespace

// Reads one block and starts read-ahead for cnt more. The caller gets the locked buffer through
// bpp even when the read fails, and must release it. Read-ahead buffers are released by their own
// completion, and their errors are not returned here.
extern "C" int breadn(struct vnode *vp, int64_t blkno, int size, int64_t *rablkno, int *rabsize, int cnt,
                      struct ucred *cred, struct buf **bpp) {
  struct buf *bp = getblk(vp, blkno, size, 0, 0, 0);
  *bpp = bp;
  bool readwait = false;
  if ((bp->b_flags & B_CACHE) == 0) {
    start_read(bp, cred, false);
    readwait = true;
  }
  for (int i = 0; i < cnt; i++, rablkno++, rabsize++) {
    // Blocks already in memory are passed over before getblk, which would have to lock them.
    if (inmem(vp, *rablkno)) continue;
    struct buf *rabp = getblk(vp, *rablkno, *rabsize, 0, 0, 0);
    if ((rabp->b_flags & B_CACHE) == 0)
      start_read(rabp, cred, true);
    else
      brelse(rabp);
  }
  // Waiting comes last, so the read-ahead is already under way while this thread sleeps. A cached
  // block returns 0 at once.
  return readwait ? bufwait(bp) : 0;
}

extern "C" int bread(struct vnode *vp, int64_t blkno, int size, struct ucred *cred, struct buf **bpp) {
  return breadn(vp, blkno, size, nullptr, nullptr, 0, cred, bpp);
}

// Marks the buffer dirty and releases it, leaving the write for later; the caller loses the
// buffer. The flush of the vnode's other buffers comes first, while this one is still held and not
// yet marked dirty by this call.
extern "C" void bdwrite(struct buf *bp) {
  if (bp->b_flags & B_INVAL) {
    brelse(bp);
    return;
  }
  flush_own_dirty(bp);
  bdirty(bp);
  bp->b_flags |= B_CACHE;
  struct vnode *vp = bp->b_vp;
  // Equal numbers mean the physical block is not known yet. It is looked up now, because
  // vfs_bio_clcheck accepts only buffers whose physical number differs from the logical one.
  if (vp->v_type != VCHR && bp->b_lblkno == bp->b_blkno)
    (void)VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr, nullptr);
  vfs_setdirty(bp);
  vfs_clean_pages(bp);
  bqrelse(bp);
  // The level passed is midway between the two limits: 150 for limits of 100 and 200.
  bd_wakeup((lodirtybuffers + hidirtybuffers) / 2);
}

// Starts an asynchronous write of a locked delayed buffer, clustered with its dirty neighbours
// when they are contiguous on disk, and returns the number of bytes written. The caller gives up
// the buffer in both cases.
extern "C" int vfs_bio_awrite(struct buf *bp) {
  struct vnode *vp = bp->b_vp;
  int64_t lblkno = bp->b_lblkno;
  if (vp->v_type == VREG && vp->v_mount != nullptr &&
      (bp->b_flags & (B_CLUSTEROK | B_INVAL)) == B_CLUSTEROK) {
    int size = static_cast<int>(vp->v_mount->mnt_stat.f_iosize);
    // The most blocks one transfer can hold; a MAXPHYS of 128 KB and 16 KB blocks would give 8.
    int maxcl = MAXPHYS / size;
    int i = 1, j = 1;
    VI_LOCK(vp);
    // Here i ends as the count of blocks from bp onward, itself included. With 16 KB blocks and
    // 512-byte sectors each step is 32 sectors, so the second block after bp must lie at b_blkno +
    // 64.
    for (; i < maxcl; i++)
      if (!vfs_bio_clcheck(vp, size, lblkno + i, bp->b_blkno + ((i * size) >> DEV_BSHIFT))) break;
    // The test against lblkno keeps the search from passing block 0, and i + j keeps the cluster
    // within maxcl.
    for (; i + j <= maxcl && j <= lblkno; j++)
      if (!vfs_bio_clcheck(vp, size, lblkno - j, bp->b_blkno - ((j * size) >> DEV_BSHIFT))) break;
    VI_UNLOCK(vp);
    // j stopped one past the last match. With two matches on each side, i is 3 and j goes from 3
    // to 2, giving 5 blocks starting at lblkno - 2.
    --j;
    int ncl = i + j;
    if (ncl != 1) {
      // cluster_wbuild is given block numbers and not this buffer, so the lock is let go before
      // the call.
      buf_unlock(bp);
      return cluster_wbuild(vp, size, lblkno - j, ncl);
    }
  }
  bremfree(bp);
  bp->b_flags |= B_ASYNC;
  // Read before the write, after which the buffer may already have been released and reused.
  int nwritten = bp->b_bufsize;
  (void)bwrite(bp);
  return nwritten;
}
