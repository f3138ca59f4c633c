// Physical pages: the page array, the page queues, the page allocator and
// the moves of pages between queues and objects.

#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "ddb/ddb.h"
#include "machine/memsize.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/pmap.h"

// Keeps one record per physical page frame in a single array and moves it among coloured free and
// cache queues, the active, inactive and hold queues, a contiguous pool and the objects that own
// pages. Start-up fills the free queues and the pool. vm_page_alloc takes a page from them,
// freeing a cached page first when the free count is too low, and inserts it into its object;
// vm_page_free_toq reverses both steps. An object's pages sit in an index-ordered list and in a
// splay tree, which insertion and removal change together. Queue changes feed the shared cnt
// totals, and these decide which requests may proceed and when the page daemon and sleeping
// threads are woken.
struct page_queue vm_page_queues[PQ_COUNT];
struct mtx vm_page_queue_mtx, vm_page_queue_free_mtx;
vm_page_t vm_page_array;
long vm_page_array_size;
// Frame number of element 0 of vm_page_array, so the record of address pa is at atop(pa) -
// first_page.
long first_page;
// Counts the zeroed pages on the free queues; zeroed pages of the contiguous pool are left out
// when freed and when allocated.
int vm_page_zero_count;
// The two "needed" flags say that someone sleeps for memory: ordinary threads on
// &cnt.v_free_count, the page daemon on its own flag. The deficit grows by one for each allocation
// that fails for lack of free or cached pages, atomically because vm_page_alloc has dropped its
// locks by then.
int vm_pages_needed, vm_pageout_pages_needed, vm_pageout_deficit;
uint32_t vm_phys_contig_count;
int need_phys_contig_mem_pool = 1;
int boot_pages = 48;
uint8_t *vm_page_dump;
long vm_page_dump_size;

SYSCTL_INT(_vm, OID_AUTO, boot_pages, CTLFLAG_RD, &boot_pages, 0,
           "number of pages allocated for bootstrapping the VM system");

namespace {

// A lower number is the more urgent priority, so the page daemon outranks a thread that waits in a
// page fault.
constexpr int kPriPageoutWait = 64, kPriFaultWait = 160;
// Ordinary pages that start-up leaves outside the contiguous pool.
constexpr long kMinOrdinaryPages = (16 << 20) / PAGE_SIZE;

inline void lock_free() { mtx_lock_spin(&vm_page_queue_free_mtx); }
inline void unlock_free() { mtx_unlock_spin(&vm_page_queue_free_mtx); }

// Cached pages count as available because vm_page_alloc can free one on demand.
uint32_t free_plus_cache() { return cnt.v_free_count + cnt.v_cache_count; }

// Gives neighbouring pages of an object neighbouring colours, shifted by the object's own colour.
// With 16 colours, index 14 in an object of colour 5 gives (14 + 5) % 16 = 3.
int page_color(vm_object_t object, vm_pindex_t pindex, int req) {
  if ((req & ALLOC_NO_OBJECT) || object == nullptr) return static_cast<int>(pindex % PQ_COLORS);
  return static_cast<int>((pindex + object->color) % PQ_COLORS);
}

// The two wake-ups that follow a page becoming free or cached.
void free_wakeups() {
  // The page daemon and ordinary threads wait for different thresholds. Clearing a flag spares
  // later frees a pointless wakeup, and the next sleeper sets it again.
  if (vm_pageout_pages_needed && free_plus_cache() >= cnt.v_pageout_free_min) {
    wakeup(&vm_pageout_pages_needed);
    vm_pageout_pages_needed = 0;
  }
  if (vm_pages_needed && free_plus_cache() >= cnt.v_free_min) {
    vm_pages_needed = 0;
    wakeup(&cnt.v_free_count);
  }
}

}  // namespace

// --- flags, busy and hold ---

extern "C" void vm_page_flag_set(vm_page_t m, unsigned bits) { m->flags = static_cast<uint16_t>(m->flags | bits); }
extern "C" void vm_page_flag_clear(vm_page_t m, unsigned bits) { m->flags = static_cast<uint16_t>(m->flags & ~bits); }
extern "C" void vm_page_busy(vm_page_t m) { vm_page_flag_set(m, PG_BUSY); }

// wakeup rouses every sleeper on m, so one flag serves them all; a thread that has to sleep again
// sets PG_WAITERS anew.
extern "C" void vm_page_flash(vm_page_t m) {
  if (m->flags & PG_WAITERS) {
    vm_page_flag_clear(m, PG_WAITERS);
    wakeup(m);
  }
}

// PG_BUSY goes first, or a woken thread could find the page still busy and go back to sleep.
extern "C" void vm_page_wakeup(vm_page_t m) {
  vm_page_flag_clear(m, PG_BUSY);
  vm_page_flash(m);
}

extern "C" void vm_page_io_start(vm_page_t m) { m->busy++; }
// Must pair with vm_page_io_start. Several transfers may overlap, and the sleepers are woken when
// the last one ends.
extern "C" void vm_page_io_finish(vm_page_t m) {
  if (--m->busy == 0) vm_page_flash(m);
}

extern "C" void vm_page_hold(vm_page_t m) { m->hold++; }
// A page freed while held waits on PQ_HOLD. Dropping the last hold sends it through
// vm_page_free_toq again, which now finds hold at 0 and picks a real free queue.
extern "C" void vm_page_unhold(vm_page_t m) {
  --m->hold;
  if (m->hold == 0 && m->queue == PQ_HOLD) vm_page_free_toq(m);
}

// Enter with vm_page_queue_mtx held, and the object's lock if the page has an object. A return of
// 0 means no sleep and both still held. A return of 1 means the queue mutex was released and the
// page may have been freed or moved meanwhile, so the caller must look it up again.
extern "C" int vm_page_sleep_if_busy(vm_page_t m, int also_soft_busy, const char *wmesg) {
  if ((m->flags & PG_BUSY) == 0 && !(also_soft_busy && m->busy != 0)) return 0;
  vm_page_flag_set(m, PG_WAITERS | PG_TOUCHED);
  // Saved before the sleep because m->object may differ afterwards, while the lock to retake is
  // the one released here.
  vm_object_t object = m->object;
  if (object != nullptr) VM_OBJECT_UNLOCK(object);
  msleep(m, &vm_page_queue_mtx, PDROP | PVM, wmesg, 0);
  if (object != nullptr) VM_OBJECT_LOCK(object);
  return 1;
}

extern "C" void vm_page_dirty(vm_page_t m) { m->dirty = VM_PAGE_BITS_ALL; }
// A write through a mapping does not tell which block it hit, so the whole page becomes dirty.
// Once all the bits are set the pmap has nothing to add and is not asked.
extern "C" void vm_page_test_dirty(vm_page_t m) {
  if (m->dirty != VM_PAGE_BITS_ALL && pmap_is_modified(m)) vm_page_dirty(m);
}

// --- object membership ---

// Top-down splay on the page index; returns the new root. The parts
// smaller and larger than the index are built through the link each will
// be hung on next, with no node of their own to start from.
extern "C" vm_page_t vm_page_splay(vm_pindex_t pindex, vm_page_t root) {
  if (root == nullptr) return nullptr;
  vm_page_t left = nullptr, right = nullptr, y;
  vm_page_t *lefttreemax = &left, *righttreemin = &right;
  for (;;) {
    if (pindex < root->pindex) {
      if ((y = root->left) == nullptr) break;
      // Two steps in the same direction rotate before linking; this shortens long chains and gives
      // the splay tree its amortised logarithmic cost.
      if (pindex < y->pindex) {  // rotate right
        root->left = y->right;
        y->right = root;
        root = y;
        if ((y = root->left) == nullptr) break;
      }
      *righttreemin = root;  // link into the right tree
      // Whatever joins the right part later lies between pindex and this node, so it belongs on
      // this node's left link.
      righttreemin = &root->left;
      root = y;
    } else if (pindex > root->pindex) {
      if ((y = root->right) == nullptr) break;
      if (pindex > y->pindex) {  // rotate left
        root->right = y->left;
        y->left = root;
        root = y;
        if ((y = root->right) == nullptr) break;
      }
      *lefttreemax = root;
      lefttreemax = &root->right;
      root = y;
    } else {
      break;
    }
  }
  *lefttreemax = root->left;
  *righttreemin = root->right;
  root->left = left;
  root->right = right;
  // When the index is absent, a neighbour ends up at the root, so callers must compare pindex.
  // Seeking 6 in a tree of 5 with right child 9 moves 5 to the left part, stops at 9 and returns 9
  // with 5 as its left child.
  return root;
}

extern "C" void vm_page_insert(vm_page_t m, vm_object_t object, vm_pindex_t pindex) {
  if (m->object != nullptr) panic("vm_page_insert: page already inserted");
  m->object = object;
  m->pindex = pindex;
  vm_page_t root = object->root;
  if (root == nullptr) {
    m->left = m->right = nullptr;
    object->pages.insert_tail(m);
  } else {
    // The splay leaves a neighbour of pindex at the root, so m can split the tree there and take
    // its place in the ordered list without a search.
    root = vm_page_splay(pindex, root);
    if (pindex < root->pindex) {
      m->left = root->left;
      m->right = root;
      // m has taken over this subtree; keeping the link would make its pages reachable by two
      // paths.
      root->left = nullptr;
      object->pages.insert_before(root, m);
    } else if (pindex == root->pindex) {
      panic("vm_page_insert: offset already allocated");
    } else {
      m->right = root->right;
      m->left = root;
      root->right = nullptr;
      object->pages.insert_after(root, m);
    }
  }
  object->root = m;
  object->generation++;
  object->resident_count++;
  // A file with resident pages keeps its vnode from being recycled.
  if (object->resident_count == 1 && object->type == OBJT_VNODE)
    vhold(static_cast<struct vnode *>(object->handle));
  // A page can arrive with this flag already set, as when vm_page_rename moves it, and its new
  // object must then be marked too.
  if (m->flags & PG_MAPPED_WRITE) vm_object_set_writeable_dirty(object);
}

extern "C" void vm_page_remove(vm_page_t m) {
  vm_object_t object = m->object;
  if (object == nullptr) return;
  // Sleepers on the page are woken because it is about to lose its object and index, and they must
  // look again.
  if (m->flags & PG_BUSY) {
    vm_page_flag_clear(m, PG_BUSY);
    vm_page_flash(m);
  }
  vm_page_t root;
  // m is in the tree, so splaying at its index makes it the root and its two links hold everything
  // else; the return value would be m itself.
  if (m != object->root) vm_page_splay(m->pindex, object->root);
  if (m->left == nullptr) {
    root = m->right;
  } else {
    // Every index in the left subtree is below m's, so this splay brings up its largest page,
    // which has no right child. That free link takes m's right subtree.
    root = vm_page_splay(m->pindex, m->left);
    root->right = m->right;
  }
  object->root = root;
  object->pages.remove(m);
  object->resident_count--;
  object->generation++;
  // Gives back the vnode hold that vm_page_insert took for the first resident page.
  if (object->resident_count == 0 && object->type == OBJT_VNODE)
    vdrop(static_cast<struct vnode *>(object->handle));
  m->object = nullptr;
}

// Even a lookup rearranges the tree and writes object->root, on a miss as well, so it needs the
// same exclusion as an insertion. Asking again for the page found last costs one comparison.
extern "C" vm_page_t vm_page_lookup(vm_object_t object, vm_pindex_t pindex) {
  vm_page_t m = object->root;
  if (m != nullptr && m->pindex != pindex) {
    m = vm_page_splay(pindex, m);
    object->root = m;
    if (m->pindex != pindex) m = nullptr;
  }
  return m;
}

// The removal also clears PG_BUSY, so the page arrives in its new object not busy.
extern "C" void vm_page_rename(vm_page_t m, vm_object_t new_object, vm_pindex_t new_pindex) {
  vm_page_remove(m);
  vm_page_insert(m, new_object, new_pindex);
  // Cached pages must be clean, and this one is about to be marked dirty, so it leaves the cache
  // queue first.
  if (vm_page_is_cached(m)) vm_page_deactivate(m);
  vm_page_dirty(m);
}

// --- queues ---

extern "C" void vm_pageq_init(void) {
  // The queue mutex has to be recursive: vm_page_cowfault holds it while calling vm_page_alloc,
  // which takes it again to free a cached page. The free-queue mutex is a spin mutex, so nothing
  // done under it may sleep.
  if (!mtx_initialized(&vm_page_queue_mtx))
    mtx_init(&vm_page_queue_mtx, "vm page queue mutex", nullptr, MTX_DEF | MTX_RECURSE);
  if (!mtx_initialized(&vm_page_queue_free_mtx))
    mtx_init(&vm_page_queue_free_mtx, "vm page queue free mutex", nullptr, MTX_SPIN);
  for (int i = 0; i < PQ_COUNT; i++) {
    vm_page_queues[i].pl.init();
    vm_page_queues[i].lcnt = 0;
    vm_page_queues[i].cnt = nullptr;
  }
  // All colours of a kind share one total, while lcnt keeps the length of each single queue.
  for (int i = 0; i < PQ_COLORS; i++) {
    vm_page_queues[PQ_FREE + i].cnt = &cnt.v_free_count;
    vm_page_queues[PQ_CACHE + i].cnt = &cnt.v_cache_count;
  }
  vm_page_queues[PQ_INACTIVE].cnt = &cnt.v_inactive_count;
  vm_page_queues[PQ_ACTIVE].cnt = &cnt.v_active_count;
  // Held pages are added to the active total, since they have no counter of their own.
  vm_page_queues[PQ_HOLD].cnt = &cnt.v_active_count;
  vm_page_queues[PQ_PHYS_CONTIG].cnt = &vm_phys_contig_count;
}

namespace {
void count_in(struct page_queue *pq) {
  pq->lcnt++;
  if (pq->cnt != nullptr) ++*pq->cnt;
}
}  // namespace

// The page must be on no queue: the links and counts of a previous queue are not undone here.
extern "C" void vm_pageq_enqueue(int queue, vm_page_t m) {
  struct page_queue *pq = &vm_page_queues[queue];
  m->queue = static_cast<uint16_t>(queue);
  pq->pl.insert_tail(m);
  count_in(pq);
}

// The page stays on the same queue, so neither count changes.
extern "C" void vm_pageq_requeue(vm_page_t m) {
  if (m->queue == PQ_NONE) return;
  struct page_queue *pq = &vm_page_queues[m->queue];
  pq->pl.remove(m);
  pq->pl.insert_tail(m);
}

// Leaves the page daemon alone, for callers that test for a shortage themselves or are about to
// put the page back.
extern "C" void vm_pageq_remove_nowakeup(vm_page_t m) {
  if (m->queue == PQ_NONE) return;
  struct page_queue *pq = &vm_page_queues[m->queue];
  m->queue = PQ_NONE;
  pq->pl.remove(m);
  pq->lcnt--;
  if (pq->cnt != nullptr) --*pq->cnt;
}

extern "C" void vm_pageq_remove(vm_page_t m) {
  if (m->queue == PQ_NONE) return;
  // Read before the removal, which resets m->queue to PQ_NONE. Losing a cached page is what can
  // push the available count below the limit.
  bool was_cached = vm_page_is_cached(m);
  vm_pageq_remove_nowakeup(m);
  if (was_cached && free_plus_cache() < cnt.v_free_reserved + cnt.v_cache_min) pagedaemon_wakeup();
}

// Needs PQ_COLORS to be a power of two, because the neighbours wrap with a mask. If the wanted
// colour is empty, the most distant colours are tried first: with 16 colours and colour 3, queue
// 11, then 10 and 12, closing in on 3. Returns null when all are empty.
extern "C" vm_page_t vm_pageq_find(int base, int color, int prefer_zero) {
  auto &own = vm_page_queues[base + color].pl;
  // Zeroed pages are queued at the tail and others at the head, so the end chosen here decides
  // which kind comes first.
  vm_page_t m = prefer_zero ? own.last() : own.first();
  for (int i = PQ_COLORS / 2; m == nullptr && i > 0; i--) {
    m = vm_page_queues[base + ((color + i) & (PQ_COLORS - 1))].pl.first();
    if (m == nullptr) m = vm_page_queues[base + ((color - i) & (PQ_COLORS - 1))].pl.first();
  }
  return m;
}

// --- allocation and freeing ---

extern "C" vm_page_t vm_page_select_cache(int color) {
  vm_page_t m;
  while ((m = vm_pageq_find(PQ_CACHE, color, 0)) != nullptr) {
    vm_object_t object = m->object;
    // The caller may already hold this very object's lock. Any other object is only tried, since
    // blocking on it with the queue mutex held could deadlock.
    bool owned = object != nullptr && VM_OBJECT_LOCKED(object);
    if (m->hold == 0 && (object == nullptr || owned || VM_OBJECT_TRYLOCK(object))) {
      vm_page_free(m);
      if (object != nullptr && !owned) VM_OBJECT_UNLOCK(object);
      return m;
    }
    // Moving an unusable page off the cache queue keeps the next pass from finding it again, so
    // the loop ends.
    vm_page_deactivate(m);
  }
  return nullptr;
}

extern "C" vm_page_t vm_page_alloc(vm_object_t object, vm_pindex_t pindex, int req) {
  int cls = req & ALLOC_CLASS_MASK;
  // The page daemon may dig into the reserve, because it needs memory itself to make memory free.
  if (curproc_is_pageproc() && cls != ALLOC_CLASS_INTERRUPT) cls = ALLOC_CLASS_SYSTEM;
  int color = page_color(object, pindex, req);
  bool contig = (req & ALLOC_NO_OBJECT) == 0 && object != nullptr && (object->flags & OBJ_PHYS_CONTIG);
  vm_page_t m;
  for (;;) {
    lock_free();
    // An object marked OBJ_PHYS_CONTIG is served from the pool alone and fails when that is empty,
    // with no fall-back to ordinary pages.
    if (contig) {
      m = vm_phys_contig_count >= 1 ? vm_page_queues[PQ_PHYS_CONTIG].pl.first() : nullptr;
      if (m == nullptr) {
        unlock_free();
        return nullptr;
      }
      break;
    }
    // Say the reserve is 100, the interrupt minimum 2 and 50 pages are free. A normal request must
    // reclaim from the cache, a system request may take a free page if the cache is empty, and an
    // interrupt request takes one at once.
    if (cnt.v_free_count > cnt.v_free_reserved ||
        (cls == ALLOC_CLASS_SYSTEM && cnt.v_cache_count == 0 && cnt.v_free_count > cnt.v_interrupt_free_min) ||
        (cls == ALLOC_CLASS_INTERRUPT && cnt.v_free_count > 0)) {
      m = vm_pageq_find(PQ_FREE, color, (req & ALLOC_ZERO) != 0);
      break;
    }
    // The spin mutex must go before the queue mutex is taken, since that one may block.
    unlock_free();
    // An interrupt request must not block on the queue mutex, so it cannot reclaim a cached page
    // and fails here.
    if (cls == ALLOC_CLASS_INTERRUPT) {
      vmuncachedaemon_wakeup();
      __atomic_add_fetch(&vm_pageout_deficit, 1, __ATOMIC_RELAXED);
      pagedaemon_wakeup();
      return nullptr;
    }
    // Success only raises the free count by one. The loop tests again, as another processor may
    // have taken the page or the count may still be within the reserve.
    mtx_lock(&vm_page_queue_mtx);
    m = vm_page_select_cache(color);
    mtx_unlock(&vm_page_queue_mtx);
    if (m == nullptr) {
      __atomic_add_fetch(&vm_pageout_deficit, 1, __ATOMIC_RELAXED);
      pagedaemon_wakeup();
      return nullptr;
    }
  }
  KASSERT(m != nullptr, ("vm_page_alloc: free count %u but no page", cnt.v_free_count));
  vm_pageq_remove_nowakeup(m);
  uint16_t flags = PG_BUSY;
  if (m->flags & PG_ZEROED) {
    if ((m->flags & PG_PHYS_CONTIG) == 0) vm_page_zero_count--;
    // The flag is passed on to those who asked for it; others get a page with no promise about its
    // contents.
    if (req & ALLOC_ZERO) flags |= PG_ZEROED;
  }
  if (req & (ALLOC_NO_OBJECT | ALLOC_NO_BUSY)) flags &= static_cast<uint16_t>(~PG_BUSY);
  if (contig) flags |= PG_PHYS_CONTIG;
  // A plain assignment, so all flags left from the page's last use vanish.
  m->flags = flags;
  if (req & ALLOC_WIRED) {
    m->wire_count = 1;
    cnt.v_wire_count++;
  } else {
    m->wire_count = 0;
  }
  m->hold = 0;
  m->act_count = 0;
  m->busy = 0;
  m->valid = 0;
  unlock_free();
  if ((req & ALLOC_NO_OBJECT) || object == nullptr) {
    m->pindex = pindex;
  } else {
    vm_page_insert(m, object, pindex);
  }
  // Tested after the spin mutex is released; the daemon is started while there are still pages
  // left.
  if (free_plus_cache() < cnt.v_free_reserved + cnt.v_cache_min) pagedaemon_wakeup();
  return m;
}

// Call with the object locked. The lock is dropped during a sleep, so the object may have changed
// by the time this returns. Without ALLOC_RETRY, null means that it slept and the caller should
// start over.
extern "C" vm_page_t vm_page_grab(vm_object_t object, vm_pindex_t pindex, int req) {
  for (;;) {
    vm_page_t m = vm_page_lookup(object, pindex);
    if (m != nullptr) {
      mtx_lock(&vm_page_queue_mtx);
      if (m->busy != 0 || (m->flags & PG_BUSY)) {
        vm_page_flag_set(m, PG_WAITERS | PG_TOUCHED);
        VM_OBJECT_UNLOCK(object);
        msleep(m, &vm_page_queue_mtx, PDROP | PVM, "pgrbwt", 0);
        VM_OBJECT_LOCK(object);
        // The page may be gone or replaced after the sleep, so the lookup is repeated rather than
        // m reused.
        if (req & ALLOC_RETRY) continue;
        return nullptr;
      }
      if (req & ALLOC_WIRED) vm_page_wire(m);
      if ((req & ALLOC_NO_BUSY) == 0) vm_page_busy(m);
      mtx_unlock(&vm_page_queue_mtx);
      return m;
    }
    m = vm_page_alloc(object, pindex, req & ~ALLOC_RETRY);
    if (m == nullptr) {
      VM_OBJECT_UNLOCK(object);
      vm_wait();
      VM_OBJECT_LOCK(object);
      if (req & ALLOC_RETRY) continue;
      return nullptr;
    }
    // Only a newly allocated page is cleared; one found resident keeps its contents even with
    // ALLOC_ZERO.
    if ((req & ALLOC_ZERO) && (m->flags & PG_ZEROED) == 0) pmap_zero_page(m);
    return m;
  }
}

extern "C" void vm_page_free_toq(vm_page_t m) {
  int base = (m->flags & PG_PHYS_CONTIG) ? PQ_PHYS_CONTIG : PQ_FREE;
  cnt.v_tfree++;
  // Coloured queues are numbered base plus colour, so taking the colour off gives the base. Pool
  // pages have colour 0 and match their single queue directly.
  bool is_free = m->queue - m->color == base;
  if (m->busy != 0 || is_free) {
    printf("vm_page_free: pindex(%lu), busy(%d), PG_BUSY(%d), hold(%d)\n", static_cast<u_long>(m->pindex),
           m->busy, (m->flags & PG_BUSY) ? 1 : 0, m->hold);
    panic(is_free ? "vm_page_free: freeing free page" : "vm_page_free: freeing busy page");
  }
  vm_pageq_remove_nowakeup(m);
  vm_page_remove(m);
  // A fictitious page just leaves its object; it never goes on a free queue.
  if (m->flags & PG_FAKE) return;
  m->valid = 0;
  m->dirty = 0;
  if (m->wire_count != 0) {
    if (m->wire_count > 1)
      panic("vm_page_free: invalid wire count (%d), pindex: 0x%lx", m->wire_count, static_cast<u_long>(m->pindex));
    panic("vm_page_free: freeing wired page");
  }
  vm_page_flag_clear(m, PG_NO_PV);
  int queue;
  // Someone still uses the contents, so the page cannot be handed out yet, and they may change, so
  // it no longer counts as zeroed.
  if (m->hold != 0) {
    vm_page_flag_clear(m, PG_ZEROED);
    queue = PQ_HOLD;
  } else {
    queue = base + m->color;
  }
  lock_free();
  struct page_queue *pq = &vm_page_queues[queue];
  m->queue = static_cast<uint16_t>(queue);
  count_in(pq);
  // Zeroed pages go to the tail and others to the head, where ordinary requests take them, so
  // zeroed ones are saved for ALLOC_ZERO.
  if (m->flags & PG_PHYS_CONTIG) {
    pq->pl.insert_tail(m);
  } else if (m->flags & PG_ZEROED) {
    pq->pl.insert_tail(m);
    vm_page_zero_count++;
  } else {
    pq->pl.insert_head(m);
  }
  unlock_free();
  // Pool pages do not raise v_free_count, so freeing one cannot satisfy a waiter.
  if ((m->flags & PG_PHYS_CONTIG) == 0) free_wakeups();
}

extern "C" void vm_page_free(vm_page_t m) {
  vm_page_flag_clear(m, PG_ZEROED);
  vm_page_free_toq(m);
  vm_page_zero_idle_wakeup();
}

// The caller vouches that the page is all zeros: vm_page_grab later skips clearing it on the
// strength of this flag.
extern "C" void vm_page_free_zero(vm_page_t m) {
  vm_page_flag_set(m, PG_ZEROED);
  vm_page_free_toq(m);
}

// Returning does not guarantee a page, since others wake at the same time; callers must retry.
// Locks that the page daemon may need should be released first, as vm_page_grab does with its
// object.
extern "C" void vm_wait(void) {
  mtx_lock(&vm_page_queue_mtx);
  if (curproc_is_pageproc()) {
    vm_pageout_pages_needed = 1;
    msleep(&vm_pageout_pages_needed, &vm_page_queue_mtx, PDROP | kPriPageoutWait, "VMWait", 0);
    return;
  }
  // The first waiter wakes whoever sleeps on the flag; later ones find it set and just sleep until
  // free_wakeups clears it.
  if (!vm_pages_needed) {
    vm_pages_needed = 1;
    wakeup(&vm_pages_needed);
  }
  msleep(&cnt.v_free_count, &vm_page_queue_mtx, PDROP | PVM, "vmwait", 0);
}

// Like vm_wait for an ordinary thread, but with the priority for page faults.
extern "C" void vm_waitpfault(void) {
  mtx_lock(&vm_page_queue_mtx);
  if (!vm_pages_needed) {
    vm_pages_needed = 1;
    wakeup(&vm_pages_needed);
  }
  msleep(&cnt.v_free_count, &vm_page_queue_mtx, PDROP | kPriFaultWait, "pfault", 0);
}

// --- queue moves ---

extern "C" void vm_page_activate(vm_page_t m) {
  if (m->queue == PQ_ACTIVE) {
    if (m->act_count < ACT_INIT) m->act_count = ACT_INIT;
    return;
  }
  if (vm_page_is_cached(m)) cnt.v_reactivated++;
  vm_pageq_remove(m);
  // A wired or unmanaged page is taken off its queue and left off.
  if (m->wire_count == 0 && (m->flags & PG_NO_PV) == 0) {
    if (m->act_count < ACT_INIT) m->act_count = ACT_INIT;
    vm_pageq_enqueue(PQ_ACTIVE, m);
  }
}

namespace {
void deactivate(vm_page_t m, bool athead) {
  if (m->queue == PQ_INACTIVE || m->wire_count != 0 || (m->flags & PG_NO_PV)) return;
  if (vm_page_is_cached(m)) cnt.v_reactivated++;
  vm_page_flag_clear(m, PG_DIRTY_PASS);
  vm_pageq_remove(m);
  // At the head the page comes before all those already waiting on the inactive queue.
  if (athead) {
    m->queue = PQ_INACTIVE;
    vm_page_queues[PQ_INACTIVE].pl.insert_head(m);
    count_in(&vm_page_queues[PQ_INACTIVE]);
  } else {
    vm_pageq_enqueue(PQ_INACTIVE, m);
  }
}
unsigned dnweight;
}  // namespace

extern "C" void vm_page_deactivate(vm_page_t m) { deactivate(m, false); }

extern "C" void vm_page_dontneed(vm_page_t m) {
  unsigned n = ++dnweight;
  // The call counter spreads the effect of repeated hints. For n from 512 to 527, n & 0x1f0 is 0
  // and the page stays where it is, at most losing some activity. At n = 128, n & 0x70 is 0 and it
  // goes to the inactive tail; at n = 16 a clean page goes to the head.
  if ((n & 0x1f0) == 0 || m->queue == PQ_INACTIVE || vm_page_is_cached(m)) {
    if (m->act_count > 4) m->act_count--;
    return;
  }
  // Asks the pmap first, so that a page modified through a mapping does not count as clean when
  // its place is chosen.
  if (m->dirty == 0 && pmap_is_modified(m)) vm_page_dirty(m);
  deactivate(m, m->dirty == 0 && (n & 0x70) != 0);
}

extern "C" void vm_page_cache(vm_page_t m) {
  if ((m->flags & (PG_BUSY | PG_NO_PV)) || m->busy || m->hold || m->wire_count) {
    printf("vm_page_cache: attempting to cache busy page\n");
    return;
  }
  if (vm_page_is_cached(m)) return;
  // Mappings go before the dirty test, so no write through them can follow it. A cached page is
  // therefore unmapped and clean, and can be freed at any time without being written out.
  pmap_remove_all(m);
  if (m->dirty != 0) panic("vm_page_cache: caching a dirty page, pindex: %ld", static_cast<long>(m->pindex));
  vm_pageq_remove_nowakeup(m);
  vm_pageq_enqueue(PQ_CACHE + m->color, m);
  free_wakeups();
}

namespace {
// Cheap tests that need no pmap call, made before the callers go on to remove mappings.
bool reusable(vm_page_t m) {
  return !(m->dirty || m->hold || m->busy || m->wire_count || (m->flags & (PG_BUSY | PG_NO_PV)));
}
}  // namespace

// Returns 1 if the page was cached. After a 0 the page may still have lost its mappings, which
// later faults must restore.
extern "C" int vm_page_try_to_cache(vm_page_t m) {
  if (!reusable(m)) return 0;
  pmap_remove_all(m);
  vm_page_test_dirty(m);
  if (m->dirty) return 0;
  vm_page_cache(m);
  return 1;
}

extern "C" int vm_page_try_to_free(vm_page_t m) {
  if (!reusable(m)) return 0;
  // With the mappings gone, the dirty state read next cannot be changed by a write through one of
  // them.
  pmap_remove_all(m);
  vm_page_test_dirty(m);
  if (m->dirty) return 0;
  vm_page_free(m);
  return 1;
}

// The first wiring takes the page off its queue and adds it to the wired total; further ones only
// raise the count. Unmanaged pages are on no queue to begin with.
extern "C" void vm_page_wire(vm_page_t m) {
  if (m->flags & PG_FAKE) return;
  if (m->wire_count == 0) {
    if ((m->flags & PG_NO_PV) == 0) vm_pageq_remove(m);
    cnt.v_wire_count++;
  }
  m->wire_count++;
}

// Pairs with vm_page_wire. Only the last unwiring puts the page back on a queue, and an unmanaged
// page stays off.
extern "C" void vm_page_unwire(vm_page_t m, int activate) {
  if (m->flags & PG_FAKE) return;
  if (m->wire_count == 0) panic("vm_page_unwire: invalid wire count: %d", m->wire_count);
  if (--m->wire_count != 0) return;
  cnt.v_wire_count--;
  if (m->flags & PG_NO_PV) return;
  if (activate) {
    vm_pageq_enqueue(PQ_ACTIVE, m);
  } else {
    vm_page_flag_clear(m, PG_DIRTY_PASS);
    vm_pageq_enqueue(PQ_INACTIVE, m);
  }
}

// Keeps the page off the paging queues until it is freed: activation, deactivation and unwiring
// check this flag, and vm_page_free_toq clears it. A wired page has already left its queue.
extern "C" void vm_page_unmanage(vm_page_t m) {
  if ((m->flags & PG_NO_PV) == 0 && m->wire_count == 0) vm_pageq_remove(m);
  vm_page_flag_set(m, PG_NO_PV);
}

// --- blocks ---

extern "C" int vm_page_bits(int base, int size) {
  if (size == 0) return 0;
  int first = base / DEV_BSIZE_VM, last = (base + size - 1) / DEV_BSIZE_VM;
  return ((2 << last) - 1) & ~((1 << first) - 1);
}

extern "C" void vm_page_set_validclean(vm_page_t m, int base, int size) {
  if (size == 0) return;
  int frag = base & ~(DEV_BSIZE_VM - 1);
  // The bits cover whole blocks, so the part of an edge block outside the range is zeroed, or
  // stale bytes would become valid. If the block was valid already, its bytes are real data and
  // are kept.
  if (base != frag && (m->valid & (1 << (base / DEV_BSIZE_VM))) == 0) pmap_zero_page_area(m, frag, base - frag);
  int endoff = base + size;
  frag = endoff & ~(DEV_BSIZE_VM - 1);
  if (endoff != frag && (m->valid & (1 << (endoff / DEV_BSIZE_VM))) == 0)
    pmap_zero_page_area(m, endoff, DEV_BSIZE_VM - (endoff & (DEV_BSIZE_VM - 1)));
  int bits = vm_page_bits(base, size);
  m->valid = static_cast<uint8_t>(m->valid | bits);
  m->dirty = static_cast<uint8_t>(m->dirty & ~bits);
  // The pmap keeps one modified state for the page, so it may be cleared only when the whole page
  // is declared clean.
  if (base == 0 && size == static_cast<int>(PAGE_SIZE)) {
    pmap_clear_modify(m);
    vm_page_flag_clear(m, PG_SKIP_SYNC);
  }
}

extern "C" void vm_page_clear_dirty(vm_page_t m, int base, int size) {
  m->dirty = static_cast<uint8_t>(m->dirty & ~vm_page_bits(base, size));
}

extern "C" void vm_page_set_invalid(vm_page_t m, int base, int size) {
  int bits = vm_page_bits(base, size);
  m->valid = static_cast<uint8_t>(m->valid & ~bits);
  m->dirty = static_cast<uint8_t>(m->dirty & ~bits);
  // Counts as a change of the object, just as inserting or removing a page does.
  if (m->object != nullptr) m->object->generation++;
}

extern "C" void vm_page_zero_invalid(vm_page_t m, int setvalid) {
  constexpr int kBlocks = PAGE_SIZE / DEV_BSIZE_VM;
  int b = 0;
  // Runs one step past the last block so that an invalid run reaching the end of the page is
  // zeroed too. With just block 2 valid out of 8, it clears blocks 0 to 1 at i = 2 and blocks 3 to
  // 7 at i = 8.
  for (int i = 0; i <= kBlocks; i++) {
    if (i == kBlocks || (m->valid & (1 << i))) {
      if (i > b) pmap_zero_page_area(m, b * DEV_BSIZE_VM, (i - b) * DEV_BSIZE_VM);
      b = i + 1;
    }
  }
  if (setvalid) m->valid = VM_PAGE_BITS_ALL;
}

// A page with no valid block fails even for size 0, where the mask is empty and would match.
extern "C" int vm_page_is_valid(vm_page_t m, int base, int size) {
  int bits = vm_page_bits(base, size);
  return m->valid != 0 && (m->valid & bits) == bits;
}

// --- copy-on-write loans ---

extern "C" void vm_page_cowsetup(vm_page_t m) {
  m->cow_count++;
  pmap_page_protect(m, VM_PROT_READ);
}

extern "C" void vm_page_cowclear(vm_page_t m) {
  if (m->cow_count != 0) m->cow_count--;
}

// Gives the object a copy of the page and leaves the original to its borrowers. Call with the
// object lock and the queue mutex held; both may be dropped and retaken while waiting for memory.
extern "C" void vm_page_cowfault(vm_page_t m) {
  vm_object_t object = m->object;
  vm_pindex_t pindex = m->pindex;
  for (;;) {
    pmap_remove_all(m);
    // m must leave its slot first, because vm_page_alloc inserts the new page at the same index
    // and a duplicate panics.
    vm_page_remove(m);
    vm_page_t mnew = vm_page_alloc(object, pindex, ALLOC_CLASS_NORMAL);
    if (mnew == nullptr) {
      // Put back before the locks are dropped, so that others do not find a hole in the object
      // while this thread sleeps.
      vm_page_insert(m, object, pindex);
      mtx_unlock(&vm_page_queue_mtx);
      VM_OBJECT_UNLOCK(object);
      vm_wait();
      VM_OBJECT_LOCK(object);
      mtx_lock(&vm_page_queue_mtx);
      continue;
    }
    // The loans may have ended during a wait. The copy is then not needed, and it must be freed
    // before m can take the index back.
    if (m->cow_count == 0) {
      vm_page_free(mnew);
      vm_page_insert(m, object, pindex);
      return;
    }
    pmap_copy_page(m, mnew);
    mnew->valid = VM_PAGE_BITS_ALL;
    vm_page_dirty(mnew);
    vm_page_flag_clear(mnew, PG_BUSY);
    // Wirings made for loans stay with the old page and the rest move to the copy: with 3 wirings
    // and 2 loans, the copy gets 1 and the original keeps 2.
    mnew->wire_count = static_cast<uint16_t>(m->wire_count - m->cow_count);
    m->wire_count = static_cast<uint16_t>(m->cow_count);
    return;
  }
}

// --- start-up ---

extern "C" void vm_set_page_size(void) {
  if (cnt.v_page_size == 0) cnt.v_page_size = PAGE_SIZE;
  if ((cnt.v_page_size & (cnt.v_page_size - 1)) != 0) panic("vm_set_page_size: page size not a power of two");
}

// Reads numbers separated by a space, tab or comma, in any base strtoq detects from the prefix. An
// address anywhere inside the page matches. Parsing stops at the first thing that is not a number,
// so later entries are ignored.
extern "C" int vm_page_in_blacklist(vm_paddr_t pa) {
  char *list = getenv("vm.blacklist");
  if (list == nullptr) return 0;
  int found = 0;
  for (char *cp = list; *cp != '\0' && !found;) {
    char *next;
    vm_paddr_t bad = static_cast<vm_paddr_t>(strtoq(cp, &next, 0));
    if (next == cp) break;
    if (trunc_page(bad) == pa) found = 1;
    if (*next != ' ' && *next != '\t' && *next != ',') break;
    cp = next + 1;
  }
  freeenv(list);
  return found;
}

// Picks the first row whose limit is not below the memory size: 200 MiB falls in the 256 MiB row
// and gives 22176 pages, while exactly 128 MiB still gives 5792.
extern "C" int vm_phys_contig_pool_pages(uint64_t bytes) {
  constexpr uint64_t MiB = 1 << 20;
  static constexpr struct {
    uint64_t upto;
    int pages;
  } sizes[] = {{128 * MiB, 5792},  {256 * MiB, 22176}, {384 * MiB, 38560},  {512 * MiB, 54944},
               {640 * MiB, 61728}, {768 * MiB, 68512}, {896 * MiB, 75296}, {1024 * MiB, 82080}};
  for (auto &s : sizes)
    if (bytes <= s.upto) return s.pages;
  return 109216;
}

namespace {
// Needs vm_page_array and first_page to be set. The caller must enqueue the record, as no queue is
// chosen here.
vm_page_t init_record(vm_paddr_t pa, int color) {
  vm_page_t m = &vm_page_array[atop(pa) - first_page];
  m->phys_addr = pa;
  m->flags = 0;
  m->color = static_cast<uint16_t>(color);
  pmap_page_init(m);
  return m;
}
}  // namespace

extern "C" void vm_pageq_add_new_page(vm_paddr_t pa) {
  if (vm_page_in_blacklist(pa)) {
    printf("Skipping page with pa 0x%jx\n", static_cast<uintmax_t>(pa));
    return;
  }
  cnt.v_page_count++;
  vm_page_t m = init_record(pa, static_cast<int>(atop(pa) % PQ_COLORS));
  vm_pageq_enqueue(PQ_FREE + m->color, m);
}

extern "C" void vm_add_phys_contig_page(vm_paddr_t pa) {
  vm_page_t m = init_record(pa, 0);
  m->flags = PG_PHYS_CONTIG;
  vm_pageq_enqueue(PQ_PHYS_CONTIG, m);
}

extern "C" vm_offset_t vm_page_startup(vm_offset_t vaddr) {
  vaddr = round_page(vaddr);
  int nblocks = 0, biggest = 0;
  vm_paddr_t total = 0;
  for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
    // Rounds both ends inward, so that a frame only partly available is not used.
    phys_avail[i] = round_page(phys_avail[i]);
    phys_avail[i + 1] = trunc_page(phys_avail[i + 1]);
    vm_paddr_t size = phys_avail[i + 1] - phys_avail[i];
    if (size > phys_avail[biggest + 1] - phys_avail[biggest]) biggest = i;
    total += size;
    nblocks = i / 2 + 1;
  }
  vm_paddr_t last_end = phys_avail[2 * nblocks - 1];
  vm_pageq_init();

  // The early tables are carved from the top of the largest chunk downwards: boot pages, then the
  // dump bitmap, then the page array. new_end marks the lowest byte taken.
  vm_paddr_t end = phys_avail[biggest + 1];
  // Boot pages for the zone allocator.
  vm_paddr_t boot_size = ptoa(static_cast<vm_paddr_t>(boot_pages));
  vm_paddr_t new_end = end - boot_size;
  vm_offset_t mapped = pmap_map(&vaddr, new_end, end, VM_PROT_READ | VM_PROT_WRITE);
  bzero(reinterpret_cast<void *>(mapped), boot_size);
  uma_startup(reinterpret_cast<void *>(mapped), boot_pages);
  // The crash-dump bitmap, one bit per frame.
  vm_page_dump_size = static_cast<long>(round_page(roundup2(atop(last_end), NBBY) / NBBY));
  new_end -= vm_page_dump_size;
  vm_page_dump = reinterpret_cast<uint8_t *>(
      pmap_map(&vaddr, new_end, new_end + vm_page_dump_size, VM_PROT_READ | VM_PROT_WRITE));
  bzero(vm_page_dump, vm_page_dump_size);
  // The page array, behind a guard page of kernel address space.
  first_page = static_cast<long>(atop(phys_avail[0]));
  // Spans from the first to the last available frame, so frames in the holes between chunks have
  // records too, and indexing stays a subtraction.
  long page_range = static_cast<long>(atop(last_end)) - first_page;
  vaddr += PAGE_SIZE;
  vm_paddr_t array_size = round_page(static_cast<vm_paddr_t>(page_range) * sizeof(struct vm_page));
  new_end -= array_size;
  vm_page_array = reinterpret_cast<vm_page_t>(pmap_map(&vaddr, new_end, new_end + array_size,
                                                       VM_PROT_READ | VM_PROT_WRITE));
  bzero(vm_page_array, array_size);
  vm_page_array_size = page_range;
  // Shortens the chunk so that the loop below does not hand out the frames that now hold the
  // tables.
  phys_avail[biggest + 1] = new_end;

  cnt.v_page_count = 0;
  cnt.v_free_count = 0;
  long npages = static_cast<long>((total - array_size - boot_size - vm_page_dump_size) / PAGE_SIZE);
  int pool = need_phys_contig_mem_pool ? vm_phys_contig_pool_pages(ptoa(static_cast<uint64_t>(Maxmem))) : 0;
  // The size table starts at boards of 128 MiB: below some 40 MiB its first
  // row would leave the kernel too few ordinary pages to start its own
  // threads, and it would wait for memory for ever. The pool gives way to
  // the free queues' minimum.
  long room = npages > kMinOrdinaryPages ? npages - kMinOrdinaryPages : 0;
  // With 4 KiB pages the minimum is 4096. Given 8000 pages, the room is 3904, so a table value of
  // 5792 is cut to 3904.
  if (pool > room) pool = static_cast<int>(room);
  bool pool_short_logged = false;
  for (int i = 0; phys_avail[i + 1] != 0 && npages > 0; i += 2) {
    for (vm_paddr_t pa = phys_avail[i]; pa < phys_avail[i + 1] && npages > 0; pa += PAGE_SIZE, npages--) {
      // The pool comes from the start of the largest chunk, one frame after another, which makes
      // it physically contiguous.
      if (i == biggest && pool > 0) {
        vm_add_phys_contig_page(pa);
        pool--;
      } else {
        vm_pageq_add_new_page(pa);
      }
    }
    if (i == biggest && pool > 0 && !pool_short_logged) {
      kern_log(LOG_ERR, "vm_page_startup: physically contiguous chunk short of %d pages\n", pool);
      pool_short_logged = true;
      pool = 0;
    }
  }
  // Returns the first kernel address past the mappings made here, from which the caller may go on.
  return vaddr;
}

// Returns null before start-up has built the array and for frames outside its range. A frame in a
// hole between chunks still yields a record, which was never put on a queue.
extern "C" vm_page_t PHYS_TO_VM_PAGE(vm_paddr_t pa) {
  long n = static_cast<long>(atop(pa)) - first_page;
  if (vm_page_array == nullptr || n < 0 || n >= vm_page_array_size) return nullptr;
  return &vm_page_array[n];
}

// --- debugger output ---

extern "C" void vm_page_print_page_info(void) {
  db_printf("cnt.v_free_count: %d\n", cnt.v_free_count);
  db_printf("cnt.v_cache_count: %d\n", cnt.v_cache_count);
  db_printf("cnt.v_inactive_count: %d\n", cnt.v_inactive_count);
  db_printf("cnt.v_active_count: %d\n", cnt.v_active_count);
  db_printf("cnt.v_wire_count: %d\n", cnt.v_wire_count);
  db_printf("cnt.v_free_reserved: %d\n", cnt.v_free_reserved);
  db_printf("cnt.v_free_min: %d\n", cnt.v_free_min);
  db_printf("cnt.v_free_target: %d\n", cnt.v_free_target);
  db_printf("cnt.v_cache_min: %d\n", cnt.v_cache_min);
  db_printf("cnt.v_inactive_target: %d\n", cnt.v_inactive_target);
  db_printf("vm_uncache_interval: %d\n", vm_uncache_interval);
  db_printf("vm_uncache_freepg: %d\n", vm_uncache_freepg);
  db_printf("vm_phys_contig_count: %d\n", vm_phys_contig_count);
}

// Prints lcnt for each colour, so an uneven spread shows up that the shared totals would hide.
extern "C" void vm_page_print_pageq_info(void) {
  db_printf("PQ_FREE:");
  for (int i = 0; i < PQ_COLORS; i++) db_printf(" %d", vm_page_queues[PQ_FREE + i].lcnt);
  db_printf("\n");
  db_printf("PQ_CACHE:");
  for (int i = 0; i < PQ_COLORS; i++) db_printf(" %d", vm_page_queues[PQ_CACHE + i].lcnt);
  db_printf("\n");
  db_printf("PQ_ACTIVE: %d, PQ_INACTIVE: %d\n", vm_page_queues[PQ_ACTIVE].lcnt, vm_page_queues[PQ_INACTIVE].lcnt);
  db_printf("PQ_PHYS_CONTIG: %d\n", vm_page_queues[PQ_PHYS_CONTIG].lcnt);
}

namespace {
// Adapters to the debugger's command signature; the address, count and modifier arguments are
// ignored.
void db_show_page(db_expr_t, bool, db_expr_t, const char *) { vm_page_print_page_info(); }
void db_show_pageq(db_expr_t, bool, db_expr_t, const char *) { vm_page_print_pageq_info(); }
}  // namespace

DB_SHOW_COMMAND_RECORD(page, db_show_page);
DB_SHOW_COMMAND_RECORD(pageq, db_show_pageq);
