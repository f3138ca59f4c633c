// Handing buffers out and taking them back: choosing a buffer to reuse and
// stripping it, and releasing buffers to the free-list queues.

#include "sys/buf.h"
#include "sys/ucred.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/vnode.h"
#include "sys/errno.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "vfs_bio_internal.h"
#include "vm/pmap.h"
#include "vm/vm_map.h"
#include "vm/vm_kern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "sys/vmmeter.h"

namespace {
// Buffers move between the free-list queues, the block lists of a vnode and the threads that use
// them. getblk looks a block up on its vnode and, on a miss, asks getnewbuf for a buffer, which is
// pulled off a queue, stripped of its old identity and fitted with kernel-virtual space. brelse
// and bqrelse put it back on a queue chosen by its state. bqlock covers changes to the queues, the
// buffer's own lock is held from taking it to releasing it, and nblock covers needsbuffer, on
// which threads short of buffers sleep.
constexpr int kBufPrio = PRIBIO + 4;

// While on a queue, a buffer counts as free when invalid or not dirty.
bool counts_free(const struct buf *bp) { return (bp->b_flags & B_INVAL) || (bp->b_flags & B_DELWRI) == 0; }

// The flag is read under the object's mutex when the buffer has an object. bqrelse calls this with
// bqlock held, so the order is bqlock first, then bo_mtx, the same as in getnewbuf.
bool bkgrd_in_progress(struct buf *bp) {
  struct bufobj *bo = bp->b_bufobj;
  if (bo == nullptr) return (bp->b_vflags & BV_BKGRDINPROG) != 0;
  mtx_lock(bo->bo_mtx);
  bool busy = (bp->b_vflags & BV_BKGRDINPROG) != 0;
  mtx_unlock(bo->bo_mtx);
  return busy;
}

void free_deps(struct buf *bp) {
  if (bp->b_dep.lh_first == nullptr) return;
  if (bioops.io_deallocate != nullptr) bioops.io_deallocate(bp);
  panic("free locked buf");
}

// A buffer that is not page-backed gives up its storage and its vnode.
void release_plain_storage(struct buf *bp) {
  // Both steps test whether there is still something to give up, so brelse can come here twice for
  // one buffer.
  if (bp->b_bufsize != 0) allocbuf(bp, 0);
  if (bp->b_bufobj != nullptr) brelvp(bp);
}

// Runs with bqlock held. getnewbuf scans from the front of a queue, so a buffer put at the head is
// reused soonest and one at the tail keeps its contents longest.
void insert_released(struct buf *bp, int qindex, bool head) {
  bp->b_qindex = static_cast<uint16_t>(qindex);
  auto &q = bufqueue::of(bufqueues[qindex]);
  if (head)
    q.insert_head(bp);
  else
    q.insert_tail(bp);
}

// Completes a pending delayed removal; a buffer still linked is a bug.
void settle_remfree(struct buf *bp, const char *who) {
  // bremfree only marks the buffer, so it may still be linked here; it has to be unlinked before
  // it can go onto another queue.
  if (bp->b_flags & B_REMFREE) bremfreel(bp);
  if (bp->b_qindex != QUEUE_NONE) panic("%s: free buffer onto another queue???", who);
}

// The next candidate of getnewbuf's scan after bp on queue qindex.
struct buf *next_candidate(struct buf *bp, int *qindex) {
  // Past the end of a queue the scan moves from EMPTY to EMPTYKVA to CLEAN and stops there.
  // *qindex is updated along the way, so the caller knows which queue the returned buffer is on;
  // dirty buffers are not candidates.
  struct buf *nbp = bufqueue::next(bp);
  if (nbp != nullptr) return nbp;
  switch (*qindex) {
    case QUEUE_EMPTY:
      *qindex = QUEUE_EMPTYKVA;
      if ((nbp = bufqueue::of(bufqueues[QUEUE_EMPTYKVA]).first()) != nullptr) return nbp;
      [[fallthrough]];
    case QUEUE_EMPTYKVA:
      *qindex = QUEUE_CLEAN;
      return bufqueue::of(bufqueues[QUEUE_CLEAN]).first();
    default:
      return nullptr;
  }
}

// Strips a buffer taken off a queue for reuse.
void strip_buffer(struct buf *bp, int qindex) {
  // This must come before the fields below are cleared: brelvp finds the list through b_bufobj and
  // b_xflags, and a buffer wiped first would stay linked on its old vnode.
  if (qindex == QUEUE_CLEAN && bp->b_bufobj != nullptr) brelvp(bp);
  if (bp->b_rcred != nullptr) crfree(bp->b_rcred);
  if (bp->b_wcred != nullptr) crfree(bp->b_wcred);
  bp->b_rcred = bp->b_wcred = nullptr;
  free_deps(bp);
  if (bp->b_vflags & BV_BKGRDINPROG) panic("losing buffer 3");
  if (bp->b_bufsize != 0) allocbuf(bp, 0);
  bp->b_flags = 0;
  bp->b_ioflags = 0;
  bp->b_xflags = 0;
  bp->b_vflags = 0;
  bp->b_vp = nullptr;
  bp->b_lblkno = 0;
  bp->b_blkno = 0;
  bp->b_offset = NOOFFSET;
  bp->b_iodone = nullptr;
  bp->b_error = 0;
  bp->b_resid = 0;
  bp->b_bcount = 0;
  bp->b_npages = 0;
  bp->b_dirtyoff = bp->b_dirtyend = 0;
  bp->b_bufobj = nullptr;
  bp->b_dep.lh_first = nullptr;
}

// Gives a taken buffer back as invalid and without kernel-virtual space.
void give_back_empty(struct buf *bp) {
  // The space goes before the release, so that brelse sees b_kvasize 0 and files the stripped
  // buffer on QUEUE_EMPTY.
  bp->b_flags |= B_INVAL;
  bfreekva(bp);
  brelse(bp);
}

// Set by getnewbuf when bufspace reaches hibufspace and cleared once it is below lobufspace.
// Between the two marks it keeps its value, so space is given back until usage is well down and
// does not flip at one limit.
int flushingbufs;
}  // namespace

bool buf_page_shortage_severe() { return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe; }

// Marks the buffer as leaving its queue without taking bqlock; it stays linked until brelse or
// bqrelse settles the mark. The free count drops now, because the buffer is in use from here on.
extern "C" void bremfree(struct buf *bp) {
  KASSERT((bp->b_flags & B_REMFREE) == 0, ("bremfree: buffer %p already marked", bp));
  KASSERT(bp->b_qindex != QUEUE_NONE, ("bremfree: buffer %p not on a queue", bp));
  bp->b_flags |= B_REMFREE;
  if (counts_free(bp)) bcounter_add(&numfreebuffers, -1);
}

// Unlinks at once; the caller holds bqlock. A buffer already marked by bremfree was subtracted
// from numfreebuffers then, so only the mark is cleared: a clean buffer that goes through both
// calls lowers the count by 1, not 2.
extern "C" void bremfreel(struct buf *bp) {
  KASSERT(bp->b_qindex != QUEUE_NONE, ("bremfreel: buffer %p not on a queue", bp));
  bufqueue::of(bufqueues[bp->b_qindex]).remove(bp);
  bp->b_qindex = QUEUE_NONE;
  if (bp->b_flags & B_REMFREE) {
    bp->b_flags &= ~B_REMFREE;
    return;
  }
  if (counts_free(bp)) bcounter_add(&numfreebuffers, -1);
}

extern "C" void bremfreef(struct buf *bp) {
  mtx_lock(&bqlock);
  bremfreel(bp);
  mtx_unlock(&bqlock);
}

// bufspace is charged by kernel-virtual size, so the charge is returned here together with the
// address range. A buffer without space is left alone, which lets callers skip the test.
extern "C" void bfreekva(struct buf *bp) {
  if (bp->b_kvasize == 0) return;
  bcounter_add(&buffreekvacnt, 1);
  bcounter_add(&bufspace, -bp->b_kvasize);
  vm_offset_t base = reinterpret_cast<vm_offset_t>(bp->b_kvabase);
  vm_map_lock(buffer_map);
  vm_map_delete(buffer_map, base, base + static_cast<vm_offset_t>(bp->b_kvasize));
  vm_map_unlock(buffer_map);
  bp->b_kvasize = 0;
  bufspacewakeup();
}

// Returns a locked buffer with no identity, or null. Null also follows a successful sleep, since
// the world may have changed meanwhile; the caller must look its block up again before retrying.
extern "C" struct buf *getnewbuf(int slpflag, int slptimeo, int, int maxsize) {
  int defrag = 0;
  bcounter_add(&getnewbufcalls, 1);
  // Cancels the increment at the first pass through restart, so the counter grows by the number of
  // real restarts: three passes add 2.
  bcounter_add(&getnewbufrestarts, -1);
restart:
  bcounter_add(&getnewbufrestarts, 1);
  mtx_lock(&bqlock);
  int nqindex = QUEUE_EMPTYKVA;
  // Buffers that already own address space come first. Failing that, a clean buffer is recycled
  // once bufspace has reached lobufspace or when defragmenting, and a buffer without space is used
  // only while maxsize more bytes stay below hibufspace.
  struct buf *nbp = bufqueue::of(bufqueues[QUEUE_EMPTYKVA]).first();
  if (nbp == nullptr) {
    if (defrag || bufspace >= lobufspace) {
      nqindex = QUEUE_CLEAN;
      nbp = bufqueue::of(bufqueues[QUEUE_CLEAN]).first();
    }
    if (nbp == nullptr && !defrag && bufspace + maxsize < hibufspace) {
      nqindex = QUEUE_EMPTY;
      nbp = bufqueue::of(bufqueues[QUEUE_EMPTY]).first();
    }
  }

  struct buf *bp = nullptr;
  while ((bp = nbp) != nullptr) {
    int qindex = nqindex;
    // The successor is fetched while bp is still linked. It is used only after a skip, when bqlock
    // is still held; once a buffer is taken the loop is left by break or goto.
    nbp = next_candidate(bp, &nqindex);
    if (defrag && bp->b_kvasize == 0) {
      printf("Warning: defrag empty buffer %p\n", static_cast<void *>(bp));
      continue;
    }
    // The thread holds bqlock and must not sleep, so a buffer locked by someone else is passed
    // over.
    if (buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) continue;
    if (bp->b_bufobj != nullptr) {
      mtx_lock(bp->b_bufobj->bo_mtx);
      if (bp->b_vflags & BV_BKGRDINPROG) {
        mtx_unlock(bp->b_bufobj->bo_mtx);
        buf_unlock(bp);
        continue;
      }
      mtx_unlock(bp->b_bufobj->bo_mtx);
    }
    bremfreel(bp);
    mtx_unlock(&bqlock);

    // Pages are released while B_VMIO and the old identity are still in place; strip_buffer erases
    // both.
    if (qindex == QUEUE_CLEAN && (bp->b_flags & B_VMIO)) {
      bp->b_flags &= ~B_ASYNC;
      vfs_vmio_release(bp);
    }
    strip_buffer(bp, qindex);

    // The aim of this pass was to open a hole in buffer_map, not to get a buffer. The space is
    // freed, the buffer goes back empty, and the search starts again in normal mode to try the
    // original request.
    if (defrag) {
      bp->b_flags = B_INVAL;
      bfreekva(bp);
      brelse(bp);
      defrag = 0;
      goto restart;
    }
    // Threads are waiting for this lock because they wanted the old block. Releasing the buffer
    // lets them wake and find that its identity has changed.
    if (qindex == QUEUE_CLEAN && buf_lockwaiters(bp) > 0) {
      give_back_empty(bp);
      goto restart;
    }
    if (bufspace >= hibufspace) flushingbufs = 1;
    if (flushingbufs && bp->b_kvasize != 0) {
      give_back_empty(bp);
      goto restart;
    }
    if (bufspace < lobufspace) flushingbufs = 0;
    break;
  }

  if (bp == nullptr) {
    int flags;
    const char *waitmsg;
    if (defrag) {
      flags = NEED_BUFSPACE;
      waitmsg = "nbufkv";
    } else if (bufspace >= hibufspace) {
      waitmsg = "nbufbs";
      flags = NEED_BUFSPACE;
    } else {
      waitmsg = "newbuf";
      flags = NEED_ANY;
    }
    // The request is posted before bqlock is dropped, so a buffer released right after that finds
    // the flag set and the wakeup is not missed.
    mtx_lock(&nblock);
    needsbuffer |= flags;
    mtx_unlock(&nblock);
    mtx_unlock(&bqlock);
    bd_speedup();
    mtx_lock(&nblock);
    while (needsbuffer & flags) {
      if (msleep(&needsbuffer, &nblock, kBufPrio | slpflag, waitmsg, slptimeo) != 0) {
        mtx_unlock(&nblock);
        return nullptr;
      }
    }
    mtx_unlock(&nblock);
    return nullptr;
  }

  // Rounds up to the allocation unit: with a BKVAMASK of 16383, a request of 20000 becomes 32768.
  // A buffer whose space already has exactly this size keeps it.
  maxsize = (maxsize + BKVAMASK) & ~BKVAMASK;
  if (maxsize != bp->b_kvasize) {
    bfreekva(bp);
    vm_offset_t addr = 0;
    vm_map_lock(buffer_map);
    if (vm_map_findspace(buffer_map, vm_map_min(buffer_map), static_cast<vm_size_t>(maxsize), &addr) != 0) {
      // The map is fragmented: give back space of reused buffers until a
      // large enough hole exists.
      bcounter_add(&bufdefragcnt, 1);
      vm_map_unlock(buffer_map);
      defrag = 1;
      // This buffer has lost its old space and found no new one, so it returns to QUEUE_EMPTY
      // while the defrag pass strips another that still has some.
      bp->b_flags |= B_INVAL;
      brelse(bp);
      goto restart;
    }
    if (addr != 0) {
      vm_map_insert(buffer_map, nullptr, 0, addr, addr + static_cast<vm_offset_t>(maxsize), VM_PROT_ALL,
                    VM_PROT_ALL, INSERT_NOFAULT);
      bp->b_kvabase = reinterpret_cast<char *>(addr);
      bp->b_kvasize = maxsize;
      bcounter_add(&bufspace, bp->b_kvasize);
      bcounter_add(&bufreusecnt, 1);
    }
    vm_map_unlock(buffer_map);
  }
  bp->b_saveaddr = bp->b_kvabase;
  bp->b_data = bp->b_saveaddr;
  return bp;
}

// Gives a buffer tied to no vnode. getnewbuf is retried until it succeeds, and B_INVAL makes the
// later brelse discard the contents instead of caching them.
extern "C" struct buf *geteblk(int size) {
  int maxsize = (size + BKVAMASK) & ~BKVAMASK;
  struct buf *bp;
  while ((bp = getnewbuf(0, 0, size, maxsize)) == nullptr) continue;
  allocbuf(bp, size);
  bp->b_flags |= B_INVAL;
  return bp;
}

// Decides whether the contents are worth keeping, then queues the buffer and unlocks it. The
// buffer lock is held to the end, so getnewbuf, which tries it without waiting, skips the buffer
// although it is already on a queue.
extern "C" void brelse(struct buf *bp) {
  KASSERT((bp->b_flags & B_REMFREE) || bp->b_qindex == QUEUE_NONE, ("brelse: buffer %p still queued", bp));

  if (bp->b_iocmd == BIO_WRITE && (bp->b_ioflags & BIO_ERROR) && (bp->b_flags & B_INVAL) == 0) {
    // A failed write stays dirty, to be retried later.
    bp->b_ioflags &= ~BIO_ERROR;
    bdirty(bp);
  } else if ((bp->b_flags & (B_NOCACHE | B_INVAL)) || (bp->b_ioflags & BIO_ERROR) || bp->b_bufsize <= 0) {
    bp->b_flags |= B_INVAL;
    free_deps(bp);
    // The data is being thrown away, so the dirty count must fall before B_DELWRI is cleared
    // below, where the fact would be lost.
    if (bp->b_flags & B_DELWRI) {
      bcounter_add(&numdirtybuffers, -1);
      numdirtywakeup(lodirtybuffers);
    }
    bp->b_flags &= ~(B_DELWRI | B_CACHE);
    if ((bp->b_flags & B_VMIO) == 0) release_plain_storage(bp);
  }

  // A dirty buffer holds data not yet on disk and may not lose its pages; a clean one gives them
  // up when memory is very short, unless a background write is still using it.
  if (bp->b_flags & B_DELWRI)
    bp->b_flags &= ~B_RELBUF;
  else if (buf_page_shortage_severe() && !bkgrd_in_progress(bp))
    bp->b_flags |= B_RELBUF;

  if (bp->b_flags & B_VMIO)
    brelse_pages(bp);
  else if (bp->b_flags & (B_INVAL | B_RELBUF))
    release_plain_storage(bp);

  // The lock is held recursively, so an outer user remains: drop one hold and leave the queues
  // alone.
  if (buf_refcnt(bp) > 1) {
    buf_unlock(bp);
    return;
  }

  mtx_lock(&bqlock);
  settle_remfree(bp, "brelse");
  // No storage is left, so the queue depends on address space alone. The other cases go to CLEAN
  // or DIRTY: discarded contents at the head, the rest at the tail unless B_AGE asks for early
  // reuse.
  if (bp->b_bufsize == 0) {
    bp->b_flags |= B_INVAL;
    bp->b_xflags &= ~(BV_BKGRDWRITE | BX_ALTDATA);
    if (bp->b_vflags & BV_BKGRDINPROG) panic("losing buffer 1");
    insert_released(bp, bp->b_kvasize != 0 ? QUEUE_EMPTYKVA : QUEUE_EMPTY, true);
  } else if ((bp->b_flags & (B_INVAL | B_NOCACHE | B_RELBUF)) || (bp->b_ioflags & BIO_ERROR)) {
    bp->b_flags |= B_INVAL;
    bp->b_xflags &= ~(BV_BKGRDWRITE | BX_ALTDATA);
    if (bp->b_vflags & BV_BKGRDINPROG) panic("losing buffer 2");
    insert_released(bp, QUEUE_CLEAN, true);
  } else {
    insert_released(bp, (bp->b_flags & B_DELWRI) ? QUEUE_DIRTY : QUEUE_CLEAN, (bp->b_flags & B_AGE) != 0);
  }
  mtx_unlock(&bqlock);

  if (bp->b_flags & B_INVAL) {
    if (bp->b_flags & B_DELWRI) bundirty(bp);
    if (bp->b_bufobj != nullptr) brelvp(bp);
  }
  if ((bp->b_flags & B_DELWRI) == 0) bufcountwakeup();
  if (bp->b_bufsize != 0 || bp->b_kvasize != 0) bufspacewakeup();

  // These flags describe one use of the buffer and must not carry over to the next.
  bp->b_flags &= ~(B_ASYNC | B_NOCACHE | B_AGE | B_RELBUF | B_DIRECT);
  if ((bp->b_flags & B_DELWRI) == 0 && (bp->b_xflags & BX_VNDIRTY)) panic("brelse: not dirty");
  buf_unlock(bp);
}

// The cheaper release for a buffer whose contents should stay cached: it skips the error and
// invalidation handling of brelse and queues at the tail.
extern "C" void bqrelse(struct buf *bp) {
  if (buf_refcnt(bp) > 1) {
    buf_unlock(bp);
    return;
  }
  mtx_lock(&bqlock);
  settle_remfree(bp, "bqrelse");
  if (bp->b_flags & B_DELWRI) {
    insert_released(bp, QUEUE_DIRTY, false);
  } else if (!buf_page_shortage_severe() || bkgrd_in_progress(bp)) {
    insert_released(bp, QUEUE_CLEAN, false);
  } else {
    // Its pages are needed now.
    mtx_unlock(&bqlock);
    // settle_remfree has already unlinked the buffer, which brelse requires, and bqlock was
    // dropped because brelse takes it itself.
    brelse(bp);
    return;
  }
  mtx_unlock(&bqlock);
  if ((bp->b_flags & B_INVAL) || (bp->b_flags & B_DELWRI) == 0) bufcountwakeup();
  if (bp->b_bufsize != 0 && (bp->b_flags & B_DELWRI) == 0) bufspacewakeup();
  bp->b_flags &= ~(B_ASYNC | B_NOCACHE | B_AGE | B_RELBUF);
  if ((bp->b_flags & B_DELWRI) == 0 && (bp->b_xflags & BX_VNDIRTY)) panic("bqrelse: not dirty");
  buf_unlock(bp);
}

// The buffer comes back unlocked and may change identity as soon as the mutex is dropped, so the
// result is a hint unless the caller locks and checks it.
extern "C" struct buf *incore(struct bufobj *bo, int64_t blkno) {
  mtx_lock(bo->bo_mtx);
  struct buf *bp = gbincore(bo, blkno);
  mtx_unlock(bo->bo_mtx);
  return bp;
}

// Returns the block's buffer locked, creating it if needed. Each wait or lost race leads back to a
// fresh lookup. Null means an idle thread with no free buffers, a failed lock, GETBLK_NOCREATE on
// a miss, or an interrupted or timed wait.
extern "C" struct buf *getblk(struct vnode *vp, int64_t blkno, int size, int slpflag, int slptimeo, int flags) {
  if (size > MAXBSIZE) panic("getblk: size(%d) > MAXBSIZE(%d)\n", size, MAXBSIZE);
  struct bufobj *bo = &vp->v_bufobj;
  for (;;) {
    if (numfreebuffers == 0) {
      if (buf_curthread_is_idle()) return nullptr;
      mtx_lock(&nblock);
      needsbuffer |= NEED_ANY;
      mtx_unlock(&nblock);
    }
    VI_LOCK(vp);
    struct buf *bp = gbincore(bo, blkno);
    if (bp != nullptr) {
      // LK_INTERLOCK passes the vnode's mutex to the lock call, which drops it, so the buffer
      // cannot change between lookup and lock request; LK_SLEEPFAIL reports ENOLCK if it had to
      // sleep.
      u_int lockflags = LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK;
      if (flags & GETBLK_NOWAIT) lockflags |= LK_NOWAIT;
      int error = buf_timelock(bp, lockflags, VI_MTX(vp), "getblk", slpflag, slptimeo);
      if (error == ENOLCK) continue;  // it may have changed identity while we slept
      if (error != 0) return nullptr;

      if (bp->b_flags & B_INVAL)
        bp->b_flags &= ~B_CACHE;
      else if ((bp->b_flags & B_VMIO) == 0)
        bp->b_flags |= B_CACHE;
      bremfree(bp);

      if (bp->b_bcount != size && ((bp->b_flags & B_VMIO) == 0 || size > bp->b_kvasize)) {
        // Cannot be resized in place: write it out or drop it, then start over.
        if (bp->b_flags & B_DELWRI) {
          // B_NOCACHE has the buffer discarded once written, so that the next pass does not find
          // the wrong size again.
          bp->b_flags |= B_NOCACHE;
          (void)bwrite(bp);
        } else if (bp->b_dep.lh_first == nullptr) {
          bp->b_flags |= B_RELBUF;
          brelse(bp);
        } else {
          bp->b_flags |= B_NOCACHE;
          (void)bwrite(bp);
        }
        continue;
      }
      if (bp->b_bcount != size) allocbuf(bp, size);
      if ((bp->b_flags & (B_DELWRI | B_CACHE)) == B_DELWRI) {
        // Dirty but not entirely valid: it must reach the disk before
        // anyone may read into it.
        bp->b_flags |= B_NOCACHE;
        (void)bwrite(bp);
        continue;
      }
      bp->b_flags &= ~B_DONE;
      return bp;
    }

    VI_UNLOCK(vp);
    if (flags & GETBLK_NOCREATE) return nullptr;
    int64_t offset = blkno * bo->bo_bsize;
    bool vmio = vp->v_object != nullptr;
    // A page-backed buffer maps whole pages, so the offset into the first page is added. With
    // 4096-byte pages, block 3 of 2048 bytes starts at 6144, which is 2048 into its page, and
    // needs 4096 bytes.
    int maxsize = vmio ? size + static_cast<int>(offset & PAGE_MASK) : size;
    maxsize = imax(maxsize, bo->bo_bsize);

    bp = getnewbuf(slpflag, slptimeo, size, maxsize);
    if (bp == nullptr) {
      if (slpflag != 0 || slptimeo != 0) return nullptr;
      continue;
    }
    BO_LOCK(bo);
    // The vnode was unlocked during getnewbuf. The check and bgetvp share one hold of the object's
    // lock, so a block cannot get two buffers.
    if (gbincore(bo, blkno) != nullptr) {
      // Another thread created it while we slept in getnewbuf.
      BO_UNLOCK(bo);
      bp->b_flags |= B_INVAL;
      brelse(bp);
      continue;
    }
    bp->b_blkno = bp->b_lblkno = blkno;
    bp->b_offset = offset;
    bgetvp(vp, bp);
    BO_UNLOCK(bo);

    if (vmio)
      bp->b_flags |= B_VMIO;
    else
      bp->b_flags &= ~B_VMIO;
    allocbuf(bp, size);
    bp->b_flags &= ~B_DONE;
    return bp;
  }
}

// Without a buffer, the block still counts as in memory when its pages are resident and valid over
// the whole range; the first gap ends the walk.
extern "C" int inmem(struct vnode *vp, int64_t blkno) {
  if (incore(&vp->v_bufobj, blkno) != nullptr) return 1;
  if (vp->v_mount == nullptr || vp->v_object == nullptr) return 0;
  int64_t size = vp->v_mount->mnt_stat.f_iosize;
  int64_t off = blkno * size;
  vm_object_t obj = vp->v_object;
  int result = 1;
  VM_OBJECT_LOCK(obj);
  for (int64_t toff = 0; toff < size;) {
    vm_page_t m = vm_page_lookup(obj, static_cast<vm_pindex_t>((off + toff) / PAGE_SIZE));
    constexpr int kPage = PAGE_SIZE;
    int pgoff = static_cast<int>((off + toff) & PAGE_MASK);
    // A step stops at the page boundary: for a 2048-byte block at offset 6144, pgoff is 2048 and
    // one step of 2048 covers it.
    int tinc = imin(imin(kPage, static_cast<int>(size)), kPage - pgoff);
    if (m == nullptr || !vm_page_is_valid(m, pgoff, tinc)) {
      result = 0;
      break;
    }
    toff += tinc;
  }
  VM_OBJECT_UNLOCK(obj);
  return result;
}
