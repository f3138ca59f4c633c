// Glue between the virtual-memory system and the rest of the kernel: access
// checks of kernel and user ranges, user wiring for system calls, kernel
// stacks with their guard page, the address-space side of fork and wait,
// the first process's limits, and the swapper loop.

#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "machine/atomic.h"
#include "vm/pmap.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"

// Checks and wires address ranges, gives threads their kernel stacks, sets up address spaces at
// fork and runs the first thread's swap-in loop. Kernel and user access checks meet in
// check_range(), which consults the map under its read lock. A stack is described by three thread
// fields (address, object and page count) that vm_thread_new() fills and the dispose, swap and
// alternate-stack routines depend on. scheduler() and kick_proc0() share proc0_rescan and
// thread0's inhibitors, so that a kick is not lost while the loop is busy.
extern "C" void shmfork(struct proc *p1, struct proc *p2) __attribute__((weak));

// Optional hook, skipped while null. A nonzero answer grants access at once; zero does not refuse
// it but leaves the decision to the map check in useracc().
int (*platform_useracc)(void *addr, int len, int rw);

namespace {

// [addr, addr + len) rounded out to pages, or false when it wraps or
// passes the map's end.
bool page_range(vm_map_t map, void *addr, vm_size_t len, vm_offset_t *start, vm_offset_t *end) {
  auto a = reinterpret_cast<vm_offset_t>(addr);
  // The first test catches wraparound: a length of -1 at 0x1000 becomes huge when cast, wraps to
  // 0xfff and is refused. With 4096-byte pages, address 0x1ff0 and length 0x20 pass and become
  // 0x1000 to 0x3000.
  if (a + len < a || a + len > vm_map_max(map)) return false;
  *start = trunc_page(a);
  *end = round_page(a + len);
  return true;
}

// Returns 1 for granted and 0 for refused, not an errno. The answer describes the map only while
// the read lock is held, so the range is not pinned for the caller afterwards.
int check_range(vm_map_t map, void *addr, int len, int rw) {
  vm_offset_t start, end;
  if (!page_range(map, addr, static_cast<vm_size_t>(len), &start, &end)) return 0;
  vm_map_lock_read(map);
  bool ok = vm_map_check_protection(map, start, end, static_cast<vm_prot_t>(rw));
  vm_map_unlock_read(map);
  return ok ? 1 : 0;
}

}  // namespace

extern "C" int kernacc(void *addr, int len, int rw) { return check_range(kernel_map, addr, len, rw); }

extern "C" int useracc(void *addr, int len, int rw) {
  if (platform_useracc != nullptr && platform_useracc(addr, len, rw) != 0) return 1;
  struct proc *p = curthread->td_proc;
  if (p == nullptr || p->p_vmspace == nullptr) return 0;
  return check_range(&p->p_vmspace->vm_map, addr, len, rw);
}

// Returns 0 or an errno. Both limits are tested before anything is wired, so a refusal there
// leaves nothing to undo. A successful call is paired with vsunlock() on the same address and
// length, which rounds to the same pages.
extern "C" int vslock(void *addr, size_t len) {
  auto a = reinterpret_cast<vm_offset_t>(addr);
  if (a + len < a) return EINVAL;
  // Whole pages are wired, so a short buffer can cost two: with 4096-byte pages, 16 bytes at
  // 0x1ff8 cover 0x1000 to 0x3000.
  vm_offset_t start = trunc_page(a), end = round_page(a + len);
  long npages = static_cast<long>(atop(end - start));
  if (npages > vm_page_max_wired) return ENOMEM;
  struct proc *p = curthread->td_proc;
  struct vmspace *vm = p->p_vmspace;
  PROC_LOCK(p);
  int64_t limit = lim_cur(p, RLIMIT_MEMLOCK);
  PROC_UNLOCK(p);
  // The request is added to what the address space has wired already. With 4096-byte pages, 3 new
  // pages on top of 5 need a limit of at least 32768 bytes; reaching it exactly is allowed.
  if (static_cast<int64_t>(ptoa(static_cast<uint64_t>(npages + vmspace_wired_count(vm)))) > limit) return ENOMEM;
  int rv = vm_map_wire(&vm->vm_map, start, end, 0);
  return rv == KR_SUCCESS ? 0 : EFAULT;
}

extern "C" void vsunlock(void *addr, size_t len) {
  auto a = reinterpret_cast<vm_offset_t>(addr);
  vm_map_unwire(&curthread->td_proc->p_vmspace->vm_map, trunc_page(a), round_page(a + len), 0);
}

// ---- kernel stacks ---------------------------------------------------------

namespace {

// Zero, one and negative counts select the default size. The upper bound matters because
// map_stack() collects the pages in an array of KSTACK_MAX_PAGES entries.
int stack_pages(int pages) {
  if (pages <= 1) return KSTACK_PAGES;
  return pages > KSTACK_MAX_PAGES ? KSTACK_MAX_PAGES : pages;
}

// Maps the stack's pages at its address.
void map_stack(struct thread *td) {
  vm_page_t ma[KSTACK_MAX_PAGES];
  for (int i = 0; i < td->td_kstack_pages; i++) ma[i] = vm_page_lookup(td->td_kstack_obj, static_cast<vm_pindex_t>(i));
  pmap_qenter(td->td_kstack, ma, td->td_kstack_pages);
}

}  // namespace

// For 4 pages, 5 pages of address space are reserved: the lowest is the guard and td_kstack points
// one page above it. vm_thread_dispose() relies on this layout when it steps back a page to free
// the whole range.
extern "C" void vm_thread_new(struct thread *td, int pages) {
  pages = stack_pages(pages);
  vm_object_t ksobj = vm_object_allocate(OBJT_DEFAULT, static_cast<vm_pindex_t>(pages));
  // One page more: the guard below the stack, never mapped, so an overflow
  // faults instead of running into the neighbour.
  vm_offset_t ks = kmem_alloc_nofault(kernel_map, ptoa(static_cast<vm_size_t>(pages + 1)));
  if (ks == 0) panic("vm_thread_new: kstack allocation failed");
  pmap_qremove(ks, 1);
  ks += PAGE_SIZE;
  td->td_kstack_obj = ksobj;
  td->td_kstack = ks;
  td->td_kstack_pages = pages;
  VM_OBJECT_LOCK(ksobj);
  for (int i = 0; i < pages; i++) {
    vm_page_t m = vm_page_grab(ksobj, static_cast<vm_pindex_t>(i), ALLOC_CLASS_NORMAL | ALLOC_WIRED | ALLOC_NO_BUSY | ALLOC_RETRY);
    // Marked valid without being filled, so the initial contents are undefined. vm_thread_swapin()
    // looks at this field to decide whether the pager must supply the page.
    m->valid = VM_PAGE_BITS_ALL;
  }
  VM_OBJECT_UNLOCK(ksobj);
  map_stack(td);
}

extern "C" void vm_thread_dispose(struct thread *td) {
  int pages = td->td_kstack_pages;
  vm_object_t ksobj = td->td_kstack_obj;
  vm_offset_t ks = td->td_kstack;
  // The mappings go first, so that no kernel address still reaches a page once it is freed. The
  // thread must no longer be running on this stack.
  pmap_qremove(ks, pages);
  VM_OBJECT_LOCK(ksobj);
  for (int i = 0; i < pages; i++) {
    vm_page_t m = vm_page_lookup(ksobj, static_cast<vm_pindex_t>(i));
    if (m == nullptr) panic("vm_thread_dispose: kstack already missing?");
    mtx_lock(&vm_page_queue_mtx);
    vm_page_unwire(m, 0);
    vm_page_free(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(ksobj);
  vm_object_deallocate(ksobj);
  kmem_free(kernel_map, ks - PAGE_SIZE, ptoa(static_cast<vm_size_t>(pages + 1)));
  td->td_kstack_obj = nullptr;
  td->td_kstack = 0;
  td->td_kstack_pages = 0;
}

// Parks the current stack in the alternate fields and gives the thread a new one. There is a
// single set of these fields, so a second call before the matching dispose would overwrite the
// saved stack.
extern "C" void vm_thread_new_altkstack(struct thread *td, int pages) {
  td->td_altkstack = td->td_kstack;
  td->td_altkstack_obj = td->td_kstack_obj;
  td->td_altkstack_pages = td->td_kstack_pages;
  vm_thread_new(td, pages);
}

extern "C" void vm_thread_dispose_altkstack(struct thread *td) {
  // Must come before the fields are restored, since it frees whatever stack the main fields
  // describe and then clears them.
  vm_thread_dispose(td);
  td->td_kstack = td->td_altkstack;
  td->td_kstack_obj = td->td_altkstack_obj;
  td->td_kstack_pages = td->td_altkstack_pages;
  td->td_altkstack = 0;
  td->td_altkstack_obj = nullptr;
  td->td_altkstack_pages = 0;
}

// Releases the stack's pages but keeps its address range and object, so vm_thread_swapin() can map
// it again at the same address, where pointers into the stack still hold.
extern "C" void vm_thread_swapout(struct thread *td) {
  cpu_thread_swapout(td);
  int pages = td->td_kstack_pages;
  vm_object_t ksobj = td->td_kstack_obj;
  pmap_qremove(td->td_kstack, pages);
  VM_OBJECT_LOCK(ksobj);
  for (int i = 0; i < pages; i++) {
    vm_page_t m = vm_page_lookup(ksobj, static_cast<vm_pindex_t>(i));
    if (m == nullptr) panic("vm_thread_swapout: kstack already missing?");
    mtx_lock(&vm_page_queue_mtx);
    // Dirtied before the wiring is dropped: from then on the page may be reclaimed, and a page
    // taken for clean could be discarded without its contents being saved.
    vm_page_dirty(m);
    vm_page_unwire(m, 0);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(ksobj);
}

extern "C" void vm_thread_swapin(struct thread *td) {
  int pages = td->td_kstack_pages;
  vm_object_t ksobj = td->td_kstack_obj;
  VM_OBJECT_LOCK(ksobj);
  for (int i = 0; i < pages; i++) {
    vm_page_t m = vm_page_grab(ksobj, static_cast<vm_pindex_t>(i), ALLOC_CLASS_NORMAL | ALLOC_RETRY);
    // A page the page-out daemon laundered comes back from the object's pager.
    if (m->valid != VM_PAGE_BITS_ALL) {
      if (vm_pager_get_pages(ksobj, &m, 1, 0) != PAGER_OK)
        panic("vm_thread_swapin: cannot get kstack for proc: %d", td->td_proc != nullptr ? td->td_proc->p_pid : 0);
      // Looked up again because the pager may have put a different page at this index.
      m = vm_page_lookup(ksobj, static_cast<vm_pindex_t>(i));
    }
    mtx_lock(&vm_page_queue_mtx);
    // The page is still busy from the grab. It is wired before the busy state is released, so it
    // cannot be reclaimed in between.
    vm_page_wire(m);
    vm_page_wakeup(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(ksobj);
  map_stack(td);
  cpu_thread_swapin(td);
}

// ---- fork and wait ---------------------------------------------------------

namespace {
bool memory_severe() { return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe; }
}  // namespace

// The flags choose among three cases: without RFPROC only the caller's own space may change,
// RFPROC with RFMEM shares the parent's space under one more reference, and RFPROC alone gives the
// child a forked one. cpu_fork() comes last in each, once the address space is settled.
extern "C" void vm_forkproc(struct thread *td, struct proc *p2, struct thread *td2, int flags) {
  struct proc *p1 = td->td_proc;
  if ((flags & RFPROC) == 0) {
    // The caller's own process: a shared address space becomes private.
    if ((flags & RFMEM) == 0 && p1->p_vmspace->vm_refcnt > 1) vmspace_unshare(p1);
    cpu_fork(td, p2, td2, flags);
    return;
  }
  if (flags & RFMEM) {
    p2->p_vmspace = p1->p_vmspace;
    atomic_add_int(reinterpret_cast<volatile u_int *>(&p1->p_vmspace->vm_refcnt), 1);
  }
  // Fork never drives free memory below the severe mark.
  while (memory_severe()) vm_wait();
  if ((flags & RFMEM) == 0) {
    p2->p_vmspace = vmspace_fork(p1->p_vmspace);
    // shmfork is a weak symbol, null when no shared-memory code is linked in, hence the test
    // before the call.
    if (p1->p_vmspace->vm_shm != nullptr && shmfork != nullptr) shmfork(p1, p2);
  }
  cpu_fork(td, p2, td2, flags);
}

extern "C" void vm_waitproc(struct proc *p) { vmspace_exitfree(p); }

extern "C" void vm_init_limits(void *udata) {
  auto *p = static_cast<struct proc *>(udata);
  lim_cur_set(p, RLIMIT_STACK, static_cast<int64_t>(dflssiz));
  lim_max_set(p, RLIMIT_STACK, static_cast<int64_t>(maxssiz));
  lim_cur_set(p, RLIMIT_DATA, static_cast<int64_t>(dfldsiz));
  lim_max_set(p, RLIMIT_DATA, static_cast<int64_t>(maxdsiz));
  constexpr uint64_t kMinRssPages = 512;
  // The soft limit follows the memory free at this moment, but not below 512 pages: with 100 pages
  // free it is still 512, or 2 MiB with 4096-byte pages.
  uint64_t rss = cnt.v_free_count > kMinRssPages ? cnt.v_free_count : kMinRssPages;
  lim_cur_set(p, RLIMIT_RSS, static_cast<int64_t>(ptoa(rss)));
  lim_max_set(p, RLIMIT_RSS, RLIM_INFINITY);
}
SYSINIT(vm_limits, SI_SUB_VM_CONF, SI_ORDER_FIRST, vm_init_limits, &proc0);

// ---- the swapper -----------------------------------------------------------

int proc0_rescan;

extern "C" void faultin(struct proc *p) {
  if ((p->p_sflag & PSF_RESIDENT) == 0) panic("faultin: proc swapped out with NO_SWAPPING!");
}

// If thread0 sleeps in scheduler(), its wait is ended, and it is queued only when no other
// inhibitor remains. Otherwise the flag makes the loop scan again before it sleeps. No lock is
// taken here, while scheduler() changes the same fields under sched_lock.
extern "C" void kick_proc0(void) {
  struct thread *td = &thread0;
  if (td->td_inhibitors & TDI_IWAIT) {
    td->td_inhibitors &= ~TDI_IWAIT;
    if (td->td_inhibitors == 0) {
      td->td_state = TDS_CAN_RUN;
      setrunqueue(td, SRQ_INTR);
    }
  } else {
    proc0_rescan = 1;
  }
}

namespace {

// The swapped-out process that most deserves to come back, or none.
struct proc *choose_swapin() {
  struct proc *best = nullptr;
  int ppri = INT32_MIN;
  sx_slock(&allproc_lock);
  for (struct proc *p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p)) {
    if (p->p_sflag & (PSF_RESIDENT | PSF_SWAPPING_OUT | PSF_SWAPPING_IN)) continue;
    mtx_lock_spin(&sched_lock);
    for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next)
      for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext) {
        // Only threads held back by nothing except being swapped out count; one that also sleeps
        // or waits for a lock could not run anyway.
        if (td->td_inhibitors != TDI_SWAPPED) continue;
        int pri = p->p_swtime + static_cast<int>(kg->kg_slptime);
        // Niceness counts unless the process was explicitly wanted. With p_swtime 10, kg_slptime 5
        // and nice 2 the result is 15 - 16 = -1, or 15 when wanted. On a tie the process found
        // first stays.
        if ((p->p_sflag & PSF_SWAPIN_WANTED) == 0) pri -= p->p_nice * 8;
        if (pri > ppri) {
          best = p;
          ppri = pri;
        }
      }
    mtx_unlock_spin(&sched_lock);
  }
  sx_sunlock(&allproc_lock);
  return best;
}

}  // namespace

// Entered with Giant held, which it drops, and never returns.
extern "C" void scheduler(void *) {
  mtx_unlock(&Giant);
  for (;;) {
    while (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_min) {
      vm_wait();
      mtx_lock_spin(&sched_lock);
      proc0_rescan = 0;
      mtx_unlock_spin(&sched_lock);
    }
    struct proc *p = choose_swapin();
    if (p == nullptr) {
      mtx_lock_spin(&sched_lock);
      // The flag is tested and the wait entered under one hold of sched_lock. A kick that came
      // during the scan has set the flag, so the loop scans again instead of sleeping through it.
      if (!proc0_rescan) {
        thread0.td_inhibitors |= TDI_IWAIT;
        thread0.td_state = TDS_INHIBITED;
        mi_switch(SW_VOL, nullptr);
      }
      proc0_rescan = 0;
      mtx_unlock_spin(&sched_lock);
      continue;
    }
    PROC_LOCK(p);
    // choose_swapin() returns with its locks dropped, so the state may have changed since; it is
    // tested again under the process lock.
    if (p->p_sflag & (PSF_RESIDENT | PSF_SWAPPING_OUT | PSF_SWAPPING_IN)) {
      PROC_UNLOCK(p);
      mtx_lock_spin(&sched_lock);
      proc0_rescan = 0;
      mtx_unlock_spin(&sched_lock);
      continue;
    }
    mtx_lock_spin(&sched_lock);
    p->p_sflag &= ~PSF_SWAPIN_WANTED;
    mtx_unlock_spin(&sched_lock);
    faultin(p);
    PROC_UNLOCK(p);
    mtx_lock_spin(&sched_lock);
    p->p_swtime = 0;
    proc0_rescan = 0;
    mtx_unlock_spin(&sched_lock);
  }
}
SYSINIT(scheduler, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY, scheduler, nullptr);
