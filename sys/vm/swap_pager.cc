// The swap pager: backing store for anonymous memory on the swap devices.
// Every device owns a range of one linear space of page-sized blocks, and
// an object's pages are found in it through sparse metadata records, one
// per populated 32-page stretch of the object, hashed by (object, stretch).
// Blocks come from each device's bitmap, rotating among the devices; pages
// are read in clusters of consecutive blocks around the page wanted and
// written in clusters of up to 16 pages, synchronously for every caller but
// the page-out daemon.

#include "vm/swap_pager.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "sys/bootparam.h"
#include "vm/uma.h"
#include "vm/vm_map.h"
#include "vm/vm_map_calls.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"


// Moves anonymous pages between memory and swap and keeps the record of which block holds which
// page. A page-out takes blocks from swp_pager_getswapspace, enters them with swp_pager_meta_build
// and starts the transfer; a page-in finds its blocks through swp_pager_meta_ctl. Both kinds of
// transfer end in swp_pager_async_iodone, which settles the pages and returns the buffer. Locks
// nest in the order object, swhash_mtx, sw_dev_mtx, and vm_page_queue_mtx is also taken inside the
// object lock. swap_pager_swap_init must have run before the first swap object is made, since it
// creates the zone, the hash and swhash_mtx.
swdev_list swtailq;
struct swdev *swdevhd;
struct mtx sw_dev_mtx;
struct mtx swhash_mtx;
int nswapdev, cur_swap_used, peak_swap_used, dmmax;
// swap_pager_full is 2 after a failed allocation and 0 once enough blocks are free. Starting at 2
// and 1 keeps the shortage messages silent until space has first been available.
int swap_pager_full = 2, swap_pager_almost_full = 1, swap_pager_avail;
// The first three are buffers still available to reads, synchronous writes and asynchronous
// writes: getpbuf takes from a count and relpbuf gives back. nsw_wcount_async_max is the
// asynchronous ceiling in force.
int nsw_rcount, nsw_wcount_sync, nsw_wcount_async, nsw_wcount_async_max, nsw_cluster_max;
// The ceiling asked for; it takes effect in a later swap_pager_putpages, through
// apply_swap_async_max.
int swap_async_max = 4;

SYSCTL_INT(_vm, OID_AUTO, swap_async_max, CTLFLAG_RW, &swap_async_max, 0, "Maximum running async swap ops");

namespace {

// Must stay a power of two, since object_list masks with kObjectLists - 1.
constexpr int kObjectLists = 8;
constexpr int kReadPri = 64;
constexpr int kReadTimeout = 20;  // seconds between complaints of a read that does not end
constexpr int kMaxReserveRun = 32;
constexpr int kMaxNeighbours = 7;        // haspage reports at most this many pages each way
constexpr int kMinWriteCluster = 4;      // a failed allocation is halved only above this
constexpr vm_pindex_t kMetaIndexLimit = 0x20000000;
constexpr int kSwapoffRetries = 100;

// The pages [base, base + 32) of one object.
struct swmeta {
  swmeta *next;  // hash chain
  vm_object_t object;
  vm_pindex_t base;
  // Kept equal to the slots that are not SWAPBLK_NONE; the freeing paths release the record when
  // it drops to zero.
  int count;  // used slots
  // Slot k belongs to page base + k and holds a block number in the linear space, not one relative
  // to a device.
  int64_t pages[SWAP_META_PAGES];
};

uma_zone_t swap_zone;
struct vm_object swap_zone_obj;
swmeta **swhash;  // under swhash_mtx
uintptr_t swhash_mask;

// Holds only swap objects that have a handle, so that swap_pager_alloc can find them again.
pager_object_list swap_pager_object_list[kObjectLists];  // under sw_alloc_mtx
struct mtx sw_alloc_mtx;
// Held across both the lookup and the creation of a named object, so two callers with one handle
// cannot each create an object.
struct sx sw_alloc_sx;

pager_object_list *object_list(void *handle) {
  // The shift drops low bits that tend to be equal in aligned pointers: handle 0x1230 gives 0x123,
  // and the mask picks list 3.
  return &swap_pager_object_list[(reinterpret_cast<uintptr_t>(handle) >> 4) & (kObjectLists - 1)];
}

// The number of metadata records of a swap object.
uint64_t &record_count(vm_object_t object) { return object->pager_private; }

// The link that points at (object, index)'s record, or at the null that
// ends its chain. swhash_mtx held.
swmeta **swp_pager_hash(vm_object_t object, vm_pindex_t index) {
  // Every page of a stretch must hash alike, so the index is cut to the record's base: with 32
  // slots, page 70 looks for base 64 and uses slot 6.
  index &= ~static_cast<vm_pindex_t>(SWAP_META_MASK);
  uintptr_t h = (reinterpret_cast<uintptr_t>(object) ^ static_cast<uint32_t>(index)) & swhash_mask;
  swmeta **link = &swhash[h];
  for (swmeta *s; (s = *link) != nullptr; link = &s->next)
    if (s->object == object && s->base == index) break;
  // Returning the link rather than the record lets callers insert at the chain's end or unlink
  // without searching for the predecessor.
  return link;
}

// Unlinks and frees an emptied record. swhash_mtx held.
void release_record(swmeta **link) {
  swmeta *s = *link;
  *link = s->next;
  // Needs s->object, so it has to come before the record is freed.
  record_count(s->object)--;
  uma_zfree(swap_zone, s);
}

bool memory_severe() { return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe; }

// Takes a new reference on each call, so the read and write credentials of a buffer each hold
// their own.
struct ucred *thread0_cred() { return thread0.td_ucred != nullptr ? crhold(thread0.td_ucred) : nullptr; }

void swp_pager_async_iodone(struct buf *bp);

// Starts a transfer on the device that holds its first block.
void swp_pager_strategy(struct buf *bp) {
  mtx_lock(&sw_dev_mtx);
  for (swdev *sp = swtailq.first(); sp != nullptr; sp = swtailq.next(sp)) {
    // Only the first block is looked up, so the whole transfer must lie on one device. The mutex
    // is dropped before the device's routine is called.
    if (bp->b_blkno >= sp->sw_first && bp->b_blkno < sp->sw_end) {
      mtx_unlock(&sw_dev_mtx);
      sp->sw_strategy(bp, sp);
      return;
    }
  }
  panic("Swapdev not found");
}

}  // namespace

extern "C" int swap_pager_zone_ready(void) { return swap_zone != nullptr; }

// Block allocation.

extern "C" void swp_sizecheck(void) {
  // The two marks give hysteresis: almost_full is set below NSWAP_LOWAT and cleared only above
  // NSWAP_HIWAT, so a level wavering between them neither flips the flag nor repeats the message.
  // swap_pager_full clears already at the low mark. The callers here hold sw_dev_mtx.
  if (swap_pager_avail < NSWAP_LOWAT) {
    if (!swap_pager_almost_full) {
      printf("swap_pager: out of swap space\n");
      swap_pager_almost_full = 1;
    }
  } else {
    swap_pager_full = 0;
    if (swap_pager_avail > NSWAP_HIWAT) swap_pager_almost_full = 0;
  }
}

namespace {

// The first of n contiguous blocks on one device, or SWAPBLK_NONE.
int64_t swp_pager_getswapspace(int n) {
  mtx_guard g(&sw_dev_mtx);
  // Starts at the device after the one that served last; null means from the head of the list. The
  // loop visits nswapdev devices, wrapping at the end, so each gets one try.
  swdev *sp = swdevhd;
  for (int i = 0; i < nswapdev; i++) {
    if (sp == nullptr) sp = swtailq.first();
    if ((sp->sw_flags & SW_CLOSING) == 0) {
      blist_blk_t blk = blist_alloc(sp->sw_blist, n);
      if (blk != SWAPBLK_NONE) {
        // The bitmap counts from zero on its own device: with sw_first 1000, bit 5 becomes block
        // 1005.
        blk += sp->sw_first;
        sp->sw_used += n;
        swap_pager_avail -= n;
        swp_sizecheck();
        swdevhd = swtailq.next(sp);
        cur_swap_used += n;
        if (cur_swap_used > peak_swap_used) peak_swap_used = cur_swap_used;
        return blk;
      }
    }
    sp = swtailq.next(sp);
  }
  // Reports a failure once, until swp_sizecheck clears the flag. A large n can fail through
  // fragmentation while smaller runs remain, and a later success resets the flag if enough blocks
  // are free.
  if (swap_pager_full != 2) {
    if (nswapdev > 0) printf("swap_pager_getswapspace(%d): failed\n", n);
    swap_pager_full = 2;
    swap_pager_almost_full = 1;
  }
  swdevhd = nullptr;
  return SWAPBLK_NONE;
}

void swp_pager_freeswapspace(int64_t blk, int n) {
  mtx_guard g(&sw_dev_mtx);
  for (swdev *sp = swtailq.first(); sp != nullptr; sp = swtailq.next(sp)) {
    if (blk < sp->sw_first || blk >= sp->sw_end) continue;
    // Usage drops for a closing device too, because swap_pager_swapoff waits for sw_used to reach
    // zero. swap_pager_avail counts only blocks that can be handed out, so it is left alone in
    // that case.
    sp->sw_used -= n;
    cur_swap_used -= n;
    // Blocks of a device on its way out are not handed out again.
    if ((sp->sw_flags & SW_CLOSING) == 0) {
      blist_free(sp->sw_blist, blk - sp->sw_first, n);
      swap_pager_avail += n;
      swp_sizecheck();
    }
    return;
  }
  panic("Swapdev not found");
}

}  // namespace

// Metadata. The caller holds the object's lock.

// Records `blk` for (object, index), freeing the block it replaces; turns
// the object into a swap object first.
extern "C" void swp_pager_meta_build(vm_object_t object, vm_pindex_t index, int64_t blk) {
  // pager_private serves as the record count only once the type is OBJT_SWAP, hence the reset
  // here. Calling with SWAPBLK_NONE on an object without records does just this conversion.
  if (object->type != OBJT_SWAP) {
    object->type = OBJT_SWAP;
    record_count(object) = 0;
    if (object->handle != nullptr) {
      mtx_guard g(&sw_alloc_mtx);
      object_list(object->handle)->insert_tail(object);
    }
  }
  mtx_lock(&swhash_mtx);
  swmeta **link;
  for (;;) {
    link = swp_pager_hash(object, index);
    if (*link != nullptr) break;
    if (blk == SWAPBLK_NONE) {
      mtx_unlock(&swhash_mtx);
      return;
    }
    // Must not sleep, as swhash_mtx is held.
    auto *s = static_cast<swmeta *>(uma_zalloc(swap_zone, M_NOWAIT));
    if (s == nullptr) {
      // The hash may change while we wait: look again afterwards.
      mtx_unlock(&swhash_mtx);
      // The object lock is given up during the wait, so callers must expect the object's state to
      // have changed when this function returns.
      VM_OBJECT_UNLOCK(object);
      vm_wait();
      VM_OBJECT_LOCK(object);
      mtx_lock(&swhash_mtx);
      continue;
    }
    s->next = nullptr;
    s->object = object;
    s->base = index & ~static_cast<vm_pindex_t>(SWAP_META_MASK);
    s->count = 0;
    for (int64_t &p : s->pages) p = SWAPBLK_NONE;
    *link = s;
    record_count(object)++;
    break;
  }
  swmeta *s = *link;
  int64_t &slot = s->pages[index & SWAP_META_MASK];
  // A page written again gets a new block, and its old one goes back to the device here. Storing
  // the block a slot already holds would therefore free it while it is still recorded.
  if (slot != SWAPBLK_NONE) {
    swp_pager_freeswapspace(slot, 1);
    s->count--;
  }
  slot = blk;
  if (blk != SWAPBLK_NONE) s->count++;
  mtx_unlock(&swhash_mtx);
}

namespace {

// Frees the swap of the pages [index, index + count).
void swp_pager_meta_free(vm_object_t object, vm_pindex_t index, int64_t count) {
  if (object->type != OBJT_SWAP) return;
  mtx_guard g(&swhash_mtx);
  while (count > 0) {
    // Looked up afresh for each page, since the previous step may have released the record.
    swmeta **link = swp_pager_hash(object, index);
    if (swmeta *s = *link; s != nullptr) {
      int64_t &slot = s->pages[index & SWAP_META_MASK];
      if (slot != SWAPBLK_NONE) {
        swp_pager_freeswapspace(slot, 1);
        slot = SWAPBLK_NONE;
        if (--s->count == 0) release_record(link);
      }
      count--;
      index++;
    } else {
      // No record means no swap in the rest of the stretch: from page 70 the skip is 32 - 6 = 26,
      // on to page 96. This may take count below zero, which is why it is signed and tested with >
      // 0.
      int64_t skip = SWAP_META_PAGES - static_cast<int64_t>(index & SWAP_META_MASK);
      count -= skip;
      index += static_cast<vm_pindex_t>(skip);
    }
  }
}

void swp_pager_meta_free_all(vm_object_t object) {
  if (object->type != OBJT_SWAP) return;
  mtx_guard g(&swhash_mtx);
  // Runs until no record is left instead of stopping at the object's size, so records beyond the
  // size are freed as well. Empty stretches cost one lookup each.
  for (vm_pindex_t index = 0; record_count(object) > 0; index += SWAP_META_PAGES) {
    swmeta **link = swp_pager_hash(object, index);
    if (swmeta *s = *link; s != nullptr) {
      for (int64_t &slot : s->pages) {
        if (slot == SWAPBLK_NONE) continue;
        s->count--;
        swp_pager_freeswapspace(slot, 1);
        slot = SWAPBLK_NONE;
      }
      if (s->count != 0) panic("swap_pager_meta_free_all: swb_count != 0");
      release_record(link);
    }
    // Records still counted past this index mean that the count and the hash disagree; without the
    // stop the scan would not end.
    if (index > kMetaIndexLimit) panic("swp_pager_meta_free_all: failed to locate all swap meta blocks");
  }
}

}  // namespace

extern "C" int64_t swp_pager_meta_ctl(vm_object_t object, vm_pindex_t index, int flags) {
  // Flags of 0 only look the block up. SWM_POP detaches it and returns it, leaving the caller to
  // store or free it; SWM_FREE gives it back to the device and returns SWAPBLK_NONE, and wins if
  // both are set.
  if (object->type != OBJT_SWAP) return SWAPBLK_NONE;
  mtx_guard g(&swhash_mtx);
  swmeta **link = swp_pager_hash(object, index);
  swmeta *s = *link;
  if (s == nullptr) return SWAPBLK_NONE;
  int64_t &slot = s->pages[index & SWAP_META_MASK];
  int64_t blk = slot;
  if (blk == SWAPBLK_NONE || (flags & (SWM_FREE | SWM_POP)) == 0) return blk;
  if (flags & SWM_FREE) {
    swp_pager_freeswapspace(blk, 1);
    blk = SWAPBLK_NONE;
  }
  // Must precede the release, since slot refers into the record that may be freed next.
  slot = SWAPBLK_NONE;
  if (--s->count == 0) release_record(link);
  return blk;
}

// Start-up.

namespace {

void swap_pager_init() {
  for (auto &l : swap_pager_object_list) l.init();
  swtailq.init();
  mtx_init(&sw_alloc_mtx, "swap_pager list", nullptr, MTX_DEF);
  sx_init(&sw_alloc_sx, "swspsx");
  mtx_init(&sw_dev_mtx, "swapdev", nullptr, MTX_DEF);
  dmmax = 32;
}

}  // namespace

extern "C" void swap_pager_swap_init(void) {
  nsw_cluster_max = 16;
  mtx_lock(&pbuf_mtx);
  // With nswbuf at 256, reads may hold 128 buffers and synchronous writes 64, while asynchronous
  // writes start at 4. Separate counts keep one kind of transfer from using up the buffers of
  // another.
  nsw_rcount = (nswbuf + 1) / 2;
  nsw_wcount_sync = (nswbuf + 3) / 4;
  nsw_wcount_async = 4;
  nsw_wcount_async_max = 4;
  mtx_unlock(&pbuf_mtx);

  // One record for every two pages of memory: 100000 pages give 50000 records, enough for 1.6
  // million swapped pages if each record is full. A nonzero maxswzone caps the total in bytes.
  int n = static_cast<int>(cnt.v_page_count / 2);
  if (maxswzone != 0 && n > maxswzone / static_cast<int>(sizeof(swmeta)))
    n = maxswzone / static_cast<int>(sizeof(swmeta));
  int wanted = n;
  swap_zone = uma_zcreate("SWAPMETA", sizeof(swmeta), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                          ZONE_NOFREE | ZONE_VM);
  if (swap_zone == nullptr) panic("failed to create swap_zone.");
  do {
    if (uma_zone_set_obj(swap_zone, &swap_zone_obj, n)) break;
    // Drops about a third per attempt, 100 to 66 for instance, and rounds so that even n = 1
    // reaches 0 and the loop ends.
    n -= (n + 2) / 3;
  } while (n > 0);
  if (n != wanted) printf("Swap zone entries reduced from %d to %d.\n", wanted, n);
  // The smallest power of two not below n / 8, so that buckets - 1 works as a mask: 50000 records
  // give 8192 buckets, about six records a chain when all are in use.
  uintptr_t buckets = 1;
  while (buckets < static_cast<uintptr_t>(n / 8)) buckets *= 2;
  swhash = static_cast<swmeta **>(malloc(sizeof(swmeta *) * buckets, M_SWAP, M_WAITOK | M_ZERO));
  swhash_mask = buckets - 1;
  mtx_init(&swhash_mtx, "swap_pager swhash", nullptr, MTX_DEF);
}

// Object operations.

namespace {

vm_object_t new_swap_object(void *handle, vm_pindex_t size) {
  vm_object_t object = vm_object_allocate(OBJT_DEFAULT, size);
  // The handle must be set before swp_pager_meta_build, which puts the object on its list only if
  // it sees one. Building with SWAPBLK_NONE turns the type to OBJT_SWAP without allocating a
  // record.
  object->handle = handle;
  VM_OBJECT_LOCK(object);
  swp_pager_meta_build(object, 0, SWAPBLK_NONE);
  VM_OBJECT_UNLOCK(object);
  return object;
}

vm_object_t swap_pager_alloc(void *handle, uint64_t size, vm_prot_t, uint64_t offset) {
  // Sizes come in bytes: with 4096-byte pages, offset 4096 and size 5000 end at 9096 and give 3
  // pages. An object found by handle keeps the size it has.
  auto pages = static_cast<vm_pindex_t>(round_page(offset + size) >> PAGE_SHIFT);
  if (handle == nullptr) return new_swap_object(nullptr, pages);
  mtx_lock(&Giant);
  sx_xlock(&sw_alloc_sx);
  vm_object_t object = vm_pager_object_lookup(object_list(handle), handle);
  if (object != nullptr)
    vm_object_reference(object);
  else
    object = new_swap_object(handle, pages);
  sx_xunlock(&sw_alloc_sx);
  mtx_unlock(&Giant);
  return object;
}

void swap_pager_dealloc(vm_object_t object) {
  // Unlinked first, so that no later lookup by handle finds an object being torn down.
  if (object->handle != nullptr) {
    mtx_guard g(&sw_alloc_mtx);
    object_list(object->handle)->remove(object);
  }
  // Running transfers still use the blocks, so these are freed only after paging on the object has
  // ended.
  vm_object_pip_wait(object, "swpdea");
  swp_pager_meta_free_all(object);
}

boolean_t swap_pager_haspage(vm_object_t object, vm_pindex_t pindex, int *before, int *after) {
  int64_t blk0 = swp_pager_meta_ctl(object, pindex, 0);
  if (blk0 == SWAPBLK_NONE) {
    if (before != nullptr) *before = 0;
    if (after != nullptr) *after = 0;
    return false;
  }
  // A neighbour counts only if its block lies exactly as far from blk0 as its page from pindex, so
  // the run can be read in one transfer. With blk0 at 100 and 99, 98, 50 before it, *before is 2.
  // It cannot exceed pindex, as there are no pages below 0.
  if (before != nullptr) {
    int i = 1;
    for (; i <= kMaxNeighbours && i <= static_cast<int64_t>(pindex); i++)
      if (swp_pager_meta_ctl(object, pindex - static_cast<vm_pindex_t>(i), 0) != blk0 - i) break;
    *before = i - 1;
  }
  if (after != nullptr) {
    int i = 1;
    for (; i <= kMaxNeighbours; i++)
      if (swp_pager_meta_ctl(object, pindex + static_cast<vm_pindex_t>(i), 0) != blk0 + i) break;
    *after = i - 1;
  }
  return true;
}

// Drops the swap copy of a page whose copy in memory is to be the only one; the caller holds the
// object's lock.
void swap_pager_unswapped(vm_page_t m) { (void)swp_pager_meta_ctl(m->object, m->pindex, SWM_FREE); }

// Reading. The object is locked on entry and on return.
int swap_pager_getpages(vm_object_t object, vm_page_t *m, int count, int reqpage) {
  vm_page_t mreq = m[reqpage];
  int64_t blk = swp_pager_meta_ctl(mreq->object, mreq->pindex, 0);
  // The cluster [i, j): the neighbours whose blocks run on from the wanted one's.
  int i = reqpage, j = reqpage + 1;
  // With reqpage 2 on block 100 and the five pages on 98, 99, 100, 101 and 200, the cluster
  // becomes [0, 4).
  if (blk != SWAPBLK_NONE) {
    while (i > 0 && swp_pager_meta_ctl(m[i - 1]->object, m[i - 1]->pindex, 0) == blk - (reqpage - i + 1)) i--;
    while (j < count && swp_pager_meta_ctl(m[j]->object, m[j]->pindex, 0) == blk + (j - reqpage)) j++;
  }
  // The caller hands over all the pages, so those outside the cluster are freed here. With no
  // block for the wanted page, that is every page but the wanted one, which stays with the caller.
  if (i > 0 || j < count) {
    mtx_lock(&vm_page_queue_mtx);
    for (int k = 0; k < count; k++)
      if (k < i || k >= j) vm_page_free(m[k]);
    mtx_unlock(&vm_page_queue_mtx);
  }
  if (blk == SWAPBLK_NONE) return PAGER_FAIL;

  int npages = j - i;
  // getpbuf may sleep until a read buffer is free, so the object is unlocked around it.
  VM_OBJECT_UNLOCK(object);
  struct buf *bp = getpbuf(&nsw_rcount);
  bp->b_flags |= B_PAGING;
  pmap_qenter(reinterpret_cast<vm_offset_t>(bp->b_data), m + i, npages);
  bp->b_iocmd = BIO_READ;
  bp->b_iodone = swp_pager_async_iodone;
  bp->b_rcred = thread0_cred();
  bp->b_wcred = thread0_cred();
  // The block of m[i], the cluster's first page: in the case above, 100 - 2 = 98. b_reqpage is
  // likewise counted from i, so the completion can tell the wanted page from its neighbours.
  bp->b_blkno = blk - (reqpage - i);
  bp->b_bcount = PAGE_SIZE * npages;
  bp->b_bufsize = PAGE_SIZE * npages;
  bp->b_reqpage = reqpage - i;

  VM_OBJECT_LOCK(object);
  mtx_lock(&vm_page_queue_mtx);
  for (int k = i; k < j; k++) {
    bp->b_pages[k - i] = m[k];
    // Set before the transfer starts: the wait below ends when the completion clears it, so
    // setting it later could miss the end or wait for ever.
    vm_page_flag_set(m[k], PG_SWAP_IO);
  }
  mtx_unlock(&vm_page_queue_mtx);
  bp->b_npages = npages;
  cnt.v_swapin++;
  cnt.v_swappgsin += npages;
  // Keeps swap_pager_dealloc waiting until the completion takes the count down again.
  vm_object_pip_add(object, npages);
  VM_OBJECT_UNLOCK(object);

  // The completion may run in another thread, so the buffer's lock is handed to the kernel first.
  buf_kernproc(bp);
  swp_pager_strategy(bp);

  mtx_lock(&vm_page_queue_mtx);
  // The completion clears the flag under this same mutex and msleep gives the mutex up atomically,
  // so a wakeup cannot slip in between the test and the sleep. A timeout only prints and waits
  // again.
  while (mreq->flags & PG_SWAP_IO) {
    vm_page_flag_set(mreq, PG_WAITERS | PG_TOUCHED);
    cnt.v_intrans++;
    if (msleep(mreq, &vm_page_queue_mtx, kReadPri, "swread", hz * kReadTimeout) == EWOULDBLOCK)
      printf("swap_pager: indefinite wait buffer: bufobj: %p, blkno: %jd, size: %ld\n",
             static_cast<void *>(bp->b_bufobj), static_cast<intmax_t>(bp->b_blkno), static_cast<long>(bp->b_bcount));
  }
  // Released before the object is locked, since the completion takes the two in the opposite
  // order, object first.
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_LOCK(object);
  // A read error leaves the wanted page invalid.
  return mreq->valid == VM_PAGE_BITS_ALL ? PAGER_OK : PAGER_ERROR;
}

// Applies a new wish for the ceiling of asynchronous writes, once as many
// writes have finished as the lowering needs. pbuf_mtx held.
void apply_swap_async_max() {
  if (swap_async_max == nsw_wcount_async_max) return;
  if (swap_async_max > nswbuf / 2) swap_async_max = nswbuf / 2;
  if (swap_async_max < 1) swap_async_max = 1;
  int d = swap_async_max - nsw_wcount_async_max;
  // nsw_wcount_async is the ceiling less the writes running. Going from 4 to 2 with three running
  // would give 1 - 2 = -1, so nothing changes until a later call finds at least 2 free.
  if (nsw_wcount_async + d >= 0) {
    nsw_wcount_async += d;
    nsw_wcount_async_max += d;
    // Raising the count may let threads sleeping in getpbuf on it go on.
    wakeup(&nsw_wcount_async);
  }
}

void store_results(int *rtvals, int n, int rv) {
  for (int k = 0; k < n; k++) rtvals[k] = rv;
}

// Writing. The object is locked on entry and on return.
void swap_pager_putpages(vm_object_t object, vm_page_t *m, int count, int flags, int *rtvals) {
  if (count > 0 && m[0]->object != object)
    panic("swap_pager_getpages: object mismatch %p/%p", static_cast<void *>(object), static_cast<void *>(m[0]->object));
  if (object->type != OBJT_SWAP) swp_pager_meta_build(object, 0, SWAPBLK_NONE);
  // getpbuf and the wait for a synchronous write may sleep, so the lock is held only in short
  // stretches below. The completion lowers the object's paging count and calls vm_page_io_finish
  // on each written page; neither is started here, so the caller must have done both beforehand.
  VM_OBJECT_UNLOCK(object);

  // Only the page-out daemon may leave its writes running.
  int mode = curproc_is_pageproc() ? flags : PAGER_PUT_SYNC;
  mtx_lock(&pbuf_mtx);
  apply_swap_async_max();
  mtx_unlock(&pbuf_mtx);

  for (int i = 0, n; i < count; i += n) {
    n = imin(count - i, imin(SWAP_META_PAGES, nsw_cluster_max));
    // A full cluster tries 16 blocks, then 8, then 4. The pages left over by a shorter run are
    // taken up in the next round, which starts again from the full size.
    int64_t blk;
    while ((blk = swp_pager_getswapspace(n)) == SWAPBLK_NONE && n > kMinWriteCluster) n >>= 1;
    // Only these n pages fail; the loop goes on, as blocks may have been freed by the time of the
    // next cluster.
    if (blk == SWAPBLK_NONE) {
      store_results(rtvals + i, n, PAGER_FAIL);
      continue;
    }
    struct buf *bp;
    if (mode == PAGER_PUT_SYNC) {
      bp = getpbuf(&nsw_wcount_sync);
    } else {
      bp = getpbuf(&nsw_wcount_async);
      // The completion reads this flag to choose the pool the buffer goes back to.
      bp->b_flags = B_ASYNC;
    }
    bp->b_flags |= B_PAGING;
    bp->b_iocmd = BIO_WRITE;
    pmap_qenter(reinterpret_cast<vm_offset_t>(bp->b_data), m + i, n);
    bp->b_rcred = thread0_cred();
    bp->b_wcred = thread0_cred();
    bp->b_bcount = PAGE_SIZE * n;
    bp->b_bufsize = PAGE_SIZE * n;
    bp->b_blkno = blk;

    VM_OBJECT_LOCK(object);
    for (int k = 0; k < n; k++) {
      vm_page_t mreq = m[i + k];
      // Recorded before the write starts, and the page's former block is freed here. The page is
      // kept dirty until the completion, as its new block does not yet hold its contents.
      swp_pager_meta_build(mreq->object, mreq->pindex, blk + k);
      vm_page_dirty(mreq);
      rtvals[i + k] = PAGER_OK;
      mtx_lock(&vm_page_queue_mtx);
      vm_page_flag_set(mreq, PG_SWAP_IO);
      mtx_unlock(&vm_page_queue_mtx);
      bp->b_pages[k] = mreq;
    }
    VM_OBJECT_UNLOCK(object);
    bp->b_npages = n;
    bp->b_dirtyoff = 0;
    bp->b_dirtyend = bp->b_bcount;
    cnt.v_swapout++;
    cnt.v_swappgsout += n;

    if (mode == 0) {
      bp->b_iodone = swp_pager_async_iodone;
      buf_kernproc(bp);
      // Once started, the buffer belongs to the completion and may already be released, so it is
      // not touched again. PAGER_PEND tells the caller that the completion finishes the pages.
      swp_pager_strategy(bp);
      store_results(rtvals + i, n, PAGER_PEND);
      continue;
    }
    // bdone merely wakes bwait, so the completion proper runs below in this thread. It locks the
    // object itself, which is why the object must be unlocked at that point.
    bp->b_iodone = bdone;
    swp_pager_strategy(bp);
    bwait(bp, PVM, "swwrt");
    // The pages are completed here exactly as an asynchronous write would.
    store_results(rtvals + i, n, PAGER_PEND);
    swp_pager_async_iodone(bp);
  }
  VM_OBJECT_LOCK(object);
}

// The end of a transfer: the pages' state after it, then the buffer back
// to its pool.
void swp_pager_async_iodone(struct buf *bp) {
  bool read = bp->b_iocmd == BIO_READ;
  bool failed = (bp->b_ioflags & BIO_ERROR) != 0;
  if (failed)
    printf("swap_pager: I/O error - %s failed; blkno %ld,size %ld, error %d\n", read ? "pagein" : "pageout",
           static_cast<long>(bp->b_blkno), static_cast<long>(bp->b_bcount), bp->b_error);
  pmap_qremove(reinterpret_cast<vm_offset_t>(bp->b_data), bp->b_npages);
  // The pages of one buffer belong to one object, so a single lock and one lowering of the paging
  // count serve them all.
  vm_object_t object = bp->b_npages > 0 ? bp->b_pages[0]->object : nullptr;
  if (object != nullptr) VM_OBJECT_LOCK(object);
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < bp->b_npages; i++) {
    vm_page_t m = bp->b_pages[i];
    // The reader in swap_pager_getpages checks this under the queue mutex, so it cannot see the
    // flag clear before the valid bits are settled below.
    vm_page_flag_clear(m, PG_SWAP_IO);
    bool wanted = i == bp->b_reqpage;
    if (failed && read) {
      // The reader of the wanted page sees it invalid and reports the error.
      m->valid = 0;
      if (wanted)
        vm_page_flash(m);
      else
        vm_page_free(m);
    } else if (failed) {
      // Kept dirty and active, to be written again later.
      vm_page_dirty(m);
      vm_page_activate(m);
      vm_page_io_finish(m);
    } else if (read) {
      pmap_clear_modify(m);
      m->valid = VM_PAGE_BITS_ALL;
      m->dirty = 0;
      if (wanted) {
        // Only wakes the waiter; the page stays busy for the reader who asked for it.
        vm_page_flash(m);
      } else {
        // A neighbour was read on speculation and has no waiter, so it goes to the inactive queue
        // and is unbusied.
        vm_page_deactivate(m);
        vm_page_wakeup(m);
      }
    } else {
      pmap_clear_modify(m);
      // The block now matches the page, so it can be reclaimed without another write; when memory
      // is very short that is tried at once.
      m->dirty = 0;
      vm_page_io_finish(m);
      if (memory_severe()) vm_page_try_to_cache(m);
    }
  }
  mtx_unlock(&vm_page_queue_mtx);
  if (object != nullptr) {
    vm_object_pip_wakeupn(object, bp->b_npages);
    VM_OBJECT_UNLOCK(object);
  }
  // A file's transfer held its vnode.
  if (bp->b_vp != nullptr) {
    struct vnode *vp = bp->b_vp;
    bp->b_vp = nullptr;
    bp->b_bufobj = nullptr;
    vdrop(vp);
  }
  // Must be the count the buffer was taken from, or the limits on reads and writes would drift.
  int *pool = read ? &nsw_rcount : (bp->b_flags & B_ASYNC) ? &nsw_wcount_async : &nsw_wcount_sync;
  relpbuf(bp, pool);
}

}  // namespace

// Initialised by position, so the order must follow the members of struct pagerops.
struct pagerops swappagerops = {
    swap_pager_init,    swap_pager_alloc,    swap_pager_dealloc,   swap_pager_getpages,
    swap_pager_putpages, swap_pager_haspage, swap_pager_unswapped,
};

extern "C" void swap_pager_freespace(vm_object_t object, vm_pindex_t start, vm_size_t size) {
  swp_pager_meta_free(object, start, static_cast<int64_t>(size));
}

extern "C" int swap_pager_reserve(vm_object_t object, vm_pindex_t start, vm_size_t size) {
  VM_OBJECT_LOCK(object);
  vm_pindex_t first = start;
  int64_t blk = SWAPBLK_NONE;
  int n = 0;  // blocks left of the current run
  for (; size > 0; size--, start++, blk++, n--) {
    if (n == 0) {
      // Tries 32 blocks, then 16, down to 1, and gives up only when not even a single block is
      // free.
      for (n = kMaxReserveRun; (blk = swp_pager_getswapspace(n)) == SWAPBLK_NONE; n >>= 1) {
        if (n == 1) {
          // Undoes the pages reserved so far; the current page has received nothing yet.
          swp_pager_meta_free(object, first, static_cast<int64_t>(start - first));
          VM_OBJECT_UNLOCK(object);
          return -1;
        }
      }
    }
    swp_pager_meta_build(object, start, blk);
  }
  // Returns the unused tail of the last run: a size of 40 can take 32 and 32 blocks, leaving n at
  // 24 with blk at the first unused one.
  if (n > 0) swp_pager_freeswapspace(blk, n);
  VM_OBJECT_UNLOCK(object);
  return 0;
}

extern "C" void swap_pager_copy(vm_object_t srcobject, vm_object_t dstobject, vm_pindex_t offset, int destroysource) {
  if (destroysource && srcobject->handle != nullptr) {
    mtx_guard g(&sw_alloc_mtx);
    object_list(srcobject->handle)->remove(srcobject);
  }
  for (vm_pindex_t i = 0; i < dstobject->size; i++) {
    if (swp_pager_meta_ctl(dstobject, i, 0) != SWAPBLK_NONE) {
      // The destination's own copy wins.
      (void)swp_pager_meta_ctl(srcobject, i + offset, SWM_FREE);
      continue;
    }
    // Popping moves the block without any transfer: between here and the build below, it is
    // recorded in neither object.
    int64_t srcaddr = swp_pager_meta_ctl(srcobject, i + offset, SWM_POP);
    if (srcaddr == SWAPBLK_NONE) continue;
    // swp_pager_meta_build may sleep for memory, so the source is unlocked meanwhile. The paging
    // counts on both objects hold off a teardown that waits for them to drain.
    vm_object_pip_add(srcobject, 1);
    VM_OBJECT_UNLOCK(srcobject);
    vm_object_pip_add(dstobject, 1);
    swp_pager_meta_build(dstobject, i, srcaddr);
    vm_object_pip_wakeup(dstobject);
    VM_OBJECT_LOCK(srcobject);
    vm_object_pip_wakeup(srcobject);
  }
  if (destroysource) {
    // Frees what the destination did not cover, such as pages below offset. The record count must
    // be zero before the type stops being OBJT_SWAP.
    swp_pager_meta_free_all(srcobject);
    srcobject->type = OBJT_DEFAULT;
  }
}

extern "C" boolean_t swap_pager_isswapped(vm_object_t object, struct swdev *sp) {
  if (object->type != OBJT_SWAP) return false;
  mtx_guard g(&swhash_mtx);
  uint64_t seen = 0;
  // Ends once every record has been seen, so an object without records costs no lookup.
  for (vm_pindex_t index = 0; seen < record_count(object); index += SWAP_META_PAGES) {
    if (index > kMetaIndexLimit) panic("swap_pager_isswapped: failed to locate all swap meta blocks");
    swmeta *s = *swp_pager_hash(object, index);
    if (s == nullptr) continue;
    seen++;
    for (int64_t blk : s->pages)
      if (blk != SWAPBLK_NONE && blk >= sp->sw_first && blk < sp->sw_end) return true;
  }
  return false;
}

extern "C" long vmspace_swap_count(struct vmspace *vm) {
  vm_map_t map = &vm->vm_map;
  long count = 0;
  for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next) {
    // The entry's object union holds a map here, not a vm_object. The walk takes no map lock, so
    // the caller must keep the entries from changing.
    if (e->eflags & ENTRY_SUBMAP) continue;
    vm_object_t object = e->object.vm_object;
    if (object == nullptr) continue;
    VM_OBJECT_LOCK(object);
    if (object->type == OBJT_SWAP && record_count(object) != 0 && object->size != 0) {
      uint64_t pages = (e->end - e->start) >> PAGE_SHIFT;
      // An estimate: each record counts as full, scaled by the entry's share of the object. Two
      // records and 64 of 256 pages give 2 * 32 * 64 / 256 + 1 = 17; the 1 keeps a small share
      // from vanishing.
      count += static_cast<long>(record_count(object) * SWAP_META_PAGES * pages / object->size + 1);
    }
    VM_OBJECT_UNLOCK(object);
  }
  return count;
}

// Device removal.

namespace {

// Brings one page of a swap object back; the object is locked.
void swap_pager_force_pagein(vm_object_t object, vm_pindex_t pindex) {
  vm_object_pip_add(object, 1);
  vm_page_t m = vm_page_grab(object, pindex, ALLOC_CLASS_NORMAL | ALLOC_RETRY);
  // Already in memory, so no read is needed and the swap copy can go.
  if (m->valid == VM_PAGE_BITS_ALL) {
    vm_object_pip_subtract(object, 1);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_activate(m);
    // Dirty because the swap copy is about to be freed: were the page reclaimed as clean, its
    // contents would be lost.
    vm_page_dirty(m);
    vm_page_wakeup(m);
    mtx_unlock(&vm_page_queue_mtx);
    vm_pager_page_unswapped(m);
    return;
  }
  if (swap_pager_getpages(object, &m, 1, 0) != PAGER_OK)
    panic("swap_pager_force_pagein: read from swap failed");
  vm_object_pip_subtract(object, 1);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_dirty(m);
  // Read in to empty the device, not because anyone used it, so it is made an early candidate for
  // reclaim.
  vm_page_dontneed(m);
  vm_page_wakeup(m);
  mtx_unlock(&vm_page_queue_mtx);
  vm_pager_page_unswapped(m);
}

}  // namespace

extern "C" void swap_pager_swapoff(struct swdev *sp) {
  // SW_CLOSING must already be set on sp, or swp_pager_getswapspace could go on handing out its
  // blocks during the scan.
  for (int retries = 0;; retries++) {
    mtx_lock(&swhash_mtx);
    for (uintptr_t i = 0; i <= swhash_mask; i++) {
    restart:
      for (swmeta *s = swhash[i]; s != nullptr; s = s->next) {
        for (int j = 0; j < SWAP_META_PAGES; j++) {
          int64_t blk = s->pages[j];
          if (blk == SWAPBLK_NONE || blk < sp->sw_first || blk >= sp->sw_end) continue;
          // The object lock comes before swhash_mtx: only try it, and find
          // the object again on a later pass when it is busy.
          vm_object_t object = s->object;
          // Gives up the rest of this record but goes on along the chain, as swhash_mtx is still
          // held.
          if (!VM_OBJECT_TRYLOCK(object)) break;
          vm_pindex_t pindex = s->base + static_cast<vm_pindex_t>(j);
          // The page-in may sleep and itself takes swhash_mtx. The chain can change meanwhile and
          // s may be freed, so the bucket is scanned again from its head.
          mtx_unlock(&swhash_mtx);
          swap_pager_force_pagein(object, pindex);
          VM_OBJECT_UNLOCK(object);
          mtx_lock(&swhash_mtx);
          goto restart;
        }
      }
    }
    mtx_unlock(&swhash_mtx);
    int left;
    {
      mtx_guard g(&sw_dev_mtx);
      // Can still be above zero after a full pass: a busy object was passed over, or a writer has
      // taken blocks but not yet recorded them.
      left = sp->sw_used;
    }
    if (left == 0) return;
    if (retries >= kSwapoffRetries) panic("swapoff: failed to locate %d swap blocks", left);
    int chan;
    // Nothing wakes this local address, so it is a plain pause of a twentieth of a second; 100
    // retries allow about five seconds of pauses before the panic.
    tsleep(&chan, PVM, "swpoff", hz / 20);
  }
}

extern "C" void swap_pager_status(int *total, int *used) {
  // Held over the whole sum, so both totals describe the same moment.
  mtx_guard g(&sw_dev_mtx);
  *total = 0;
  *used = 0;
  for (swdev *sp = swtailq.first(); sp != nullptr; sp = swtailq.next(sp)) {
    *total += sp->sw_nblks;
    *used += sp->sw_used;
  }
}
