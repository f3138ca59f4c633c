// The user-memory fixture of user_memory.h.

#include "user_memory.h"

#include <sys/mman.h>

#include <climits>
#include <cstring>

#include "hosted/board.h"
#include "hosted/board_impl.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/pcb.h"
#include "machine/pte.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "vm/pmap.h"
#include "sys/sched.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"

namespace {
constexpr uint64_t kBoardMemory = 16u << 20;
// The directory's recursive entry, as the pmap makes it.
constexpr uint32_t kRecursiveBits = PG_V | PG_RW | PG_A | PG_M;
constexpr uintptr_t kTablesWindow = UPTMAP_ADDRESS;  // UPTmap: NPDEPG pages

// With paging on, the board shows the loaded user directory's page tables
// at UPTmap on every CR3 load; a kernel that never turned paging on (these
// tests) has no such window, so the fixture shows its own tables there.
bool paging_on() { return (rcr0() & CR0_PG) != 0; }

void show_tables(uint64_t pd) {
  board_reserve_window();
  for (unsigned slot = 0; slot < NPDEPG; slot++) {
    uint32_t e = board_phys32(pd + 4u * slot);
    if ((e & PG_V) == 0) continue;
    void *at = reinterpret_cast<void *>(kTablesWindow + ptoa(static_cast<uintptr_t>(slot)));
    if (mmap(at, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, board_memfd(), e & PG_FRAME) != at)
      board_fail("user_memory: cannot show a page table at UPTmap");
  }
}

void hide_tables() {
  void *at = reinterpret_cast<void *>(kTablesWindow);
  if (mmap(at, ptoa(static_cast<size_t>(NPDEPG)), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
           -1, 0) != at)
    board_fail("user_memory: cannot hide UPTmap again");
}
}  // namespace

struct user_memory::state {
  struct ucred cred = {};
  struct proc proc = {};
  struct thread own = {};
  struct pcb own_pcb = {};
  struct vmspace vm = {};
  struct plimit lim = {};  // every limit infinite, for a process without limits
  bool own_lim = false;
  struct thread *td = nullptr;
  struct pcb *td_pcb_before = nullptr;
  struct vmspace *vmspace_before = nullptr;
  struct thread *curthread_before = nullptr;
  struct pcb *curpcb_before = nullptr;
  struct pmap *curpmap_before = nullptr;
  uint32_t cr3_before = 0;
  bool shown = false;  // the fixture shows its tables at UPTmap
  uint32_t eflags_before = 0;
  uint64_t next = 0;  // next free physical page
  uint64_t pd = 0;
  uint64_t data = 0;  // the first data page; the others follow it

  uint64_t alloc_page() {
    uint64_t pa = next;
    next += PAGE_SIZE;
    memset(board_phys(pa, PAGE_SIZE), 0, PAGE_SIZE);
    return pa;
  }
  uint32_t &pde(uint32_t va) { return board_phys32(pd + 4u * (va >> PDRSHIFT)); }
  uint32_t &pte(uint32_t va) {
    return board_phys32((pde(va) & PG_FRAME) + 4u * ((va >> PAGE_SHIFT) & (NPTEPG - 1)));
  }
  // The map's protection of the page at va, as a mapping call would set it.
  void protect(uint32_t va, vm_prot_t prot) {
    if (vm_map_protect(&vm.vm_map, va, va + PAGE_SIZE, prot, FALSE) != KR_SUCCESS)
      board_fail("user_memory: cannot change the map's protection of %#x", va);
  }
};

user_memory::user_memory(uint32_t size, uint32_t base, struct thread *td) : s_(new state) {
  if (board_memsize() == 0) {
    board_config cfg;
    cfg.memsize = kBoardMemory;
    board_load(cfg);
  }
  state &s = *s_;
  // Page tables and pages come from the upper half of the board's memory,
  // which the loader leaves alone; the data pages follow one another.
  s.next = board_memsize() / 2;
  s.pd = s.alloc_page();
  base_ = base & ~static_cast<uint32_t>(PAGE_MASK);
  end_ = base_ + ((size + PAGE_MASK) & ~static_cast<uint32_t>(PAGE_MASK));
  for (uint32_t va = base_; va < end_; va += NBPDR - (va & PDRMASK))
    s.pde(va) = static_cast<uint32_t>(s.alloc_page()) | PG_V | PG_RW | PG_U;
  s.data = s.next;
  for (uint32_t va = base_; va < end_; va += PAGE_SIZE)
    s.pte(va) = static_cast<uint32_t>(s.alloc_page()) | PG_V | PG_RW | PG_U;
  bytes_ = static_cast<unsigned char *>(board_phys(s.data, end_ - base_ > 0 ? end_ - base_ : 1));

  // The directory as pmap_pinit leaves one: its recursive entry, and a
  // pmap that names it, holds its lock and counts its resident pages.
  uint32_t &recursive = s.pde(static_cast<uint32_t>(PTDPTDI) << PDRSHIFT);
  if (recursive != 0) board_fail("user_memory: [%#x, %#x) covers the recursive slot", base_, end_);
  recursive = static_cast<uint32_t>(s.pd) | kRecursiveBits;
  struct pmap &pm = s.vm.vm_pmap;
  mtx_init(&pm.pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK);
  pm.pm_pdir = static_cast<pd_entry_t *>(board_phys(s.pd, PAGE_SIZE));
  pm.pm_pdirpa = s.pd;
  pm.pm_pvlist.init();
  pm.pm_stats.resident_count = atop(end_ - base_);
  vm_map_init(&s.vm.vm_map, 0, VM_MAXUSER_ADDRESS);
  s.vm.vm_map.pmap = &pm;
  s.vm.vm_refcnt = 1;
  if (td == nullptr) {
    mtx_init(&s.proc.p_mtx, "process lock", nullptr, MTX_DEF);
    s.cred.cr_uid = 0;
    s.proc.p_ucred = &s.cred;
    s.proc.p_pid = 77;
    s.proc.p_sflag = PS_INMEM;
    strcpy(s.proc.p_comm, "user");
    s.own.td_proc = &s.proc;
    s.own.td_ucred = &s.cred;
    td = &s.own;
  }
  s.td = td;
  s.td_pcb_before = td->td_pcb;
  if (td->td_pcb == nullptr) td->td_pcb = &s.own_pcb;
  s.vmspace_before = td->td_proc->p_vmspace;
  td->td_proc->p_vmspace = &s.vm;
  if (td->td_proc->p_limit == nullptr) {
    static struct mtx lim_mtx;
    if (!mtx_initialized(&lim_mtx)) mtx_init(&lim_mtx, "plimit", nullptr, MTX_DEF);
    for (auto &rl : s.lim.pl_rlimit) rl = {RLIM_INFINITY, RLIM_INFINITY};
    s.lim.pl_refcnt = 2;  // kept here: a record that replaces it never frees it
    s.lim.pl_mtx = &lim_mtx;
    td->td_proc->p_limit = &s.lim;
    s.own_lim = true;
  }

  // Copies yield once a thread has run a scheduling round; with no clock
  // running here that would be at once, so the round is made endless.
  if (hogticks == 0) hogticks = INT_MAX;
  s.curthread_before = PCPU_GET(curthread);
  s.curpcb_before = PCPU_GET(curpcb);
  s.curpmap_before = PCPU_GET(curpmap);
  PCPU_SET(curthread, td);
  PCPU_SET(curpcb, td->td_pcb);
  s.td->td_pcb->pcb_cr3 = static_cast<uint32_t>(s.pd);
  s.cr3_before = rcr3();
  load_cr3(static_cast<uint32_t>(s.pd));
  pm.pm_active = PCPU_GET(cpumask);
  PCPU_SET(curpmap, &pm);
  if (!paging_on()) {
    show_tables(s.pd);
    s.shown = true;
  }
  // One anonymous entry holds the pages, so the map's page queries
  // (mincore) find them; the pages themselves are the fixture's, not the
  // object's, and no fault ever has to bring one in.
  if (end_ > base_) {
    vm_map_t map = &s.vm.vm_map;
    vm_map_lock(map);
    int rv = vm_map_insert(map, vm_object_allocate(OBJT_DEFAULT, atop(end_ - base_)), 0, base_, end_,
                           VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, 0);
    vm_map_unlock(map);
    if (rv != KR_SUCCESS) board_fail("user_memory: cannot map [%#x, %#x): %d", base_, end_, rv);
  }
  // A process runs with interrupts enabled; so do its system calls.
  s.eflags_before = read_eflags();
  enable_intr();
}

user_memory::~user_memory() {
  state &s = *s_;
  // The page tables go with the fixture: the entry's removal finds no
  // resident page to take out of them.
  s.vm.vm_pmap.pm_stats.resident_count = 0;
  if (end_ > base_) {
    vm_map_t map = &s.vm.vm_map;
    vm_map_lock(map);
    (void)vm_map_delete(map, base_, end_);
    vm_map_unlock(map);
  }
  if (s.shown) hide_tables();
  write_eflags(s.eflags_before);
  load_cr3(s.cr3_before);
  PCPU_SET(curthread, s.curthread_before);
  PCPU_SET(curpcb, s.curpcb_before);
  PCPU_SET(curpmap, s.curpmap_before);
  s.td->td_proc->p_vmspace = s.vmspace_before;
  if (s.own_lim && s.td->td_proc->p_limit == &s.lim) s.td->td_proc->p_limit = nullptr;
  s.td->td_pcb = s.td_pcb_before;
  mtx_destroy(&s.vm.vm_pmap.pm_mtx);
  mtx_destroy(&s.vm.vm_map.system_mtx);
  sx_destroy(&s.vm.vm_map.lock);
  if (s.td == &s.own) mtx_destroy(&s.proc.p_mtx);
  delete s_;
}

struct thread *user_memory::thread() const { return s_->td; }

void user_memory::set_writable(uint32_t va, bool writable) {
  va &= ~static_cast<uint32_t>(PAGE_MASK);
  uint32_t &e = s_->pte(va);
  if (e == 0) return;  // out of memory: unreachable until it is back
  s_->protect(va, writable ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ);
  e = writable ? (e | PG_RW) : (e & ~static_cast<uint32_t>(PG_RW));
}

void user_memory::set_resident(uint32_t va, bool resident) {
  va &= ~static_cast<uint32_t>(PAGE_MASK);
  state &s = *s_;
  uint32_t &e = s.pte(va);
  if ((e != 0) == resident) return;
  if (resident) {
    s.protect(va, VM_PROT_READ | VM_PROT_WRITE);
    e = static_cast<uint32_t>(s.data + (va - base_)) | PG_V | PG_RW | PG_U;
    s.vm.vm_pmap.pm_stats.resident_count++;
  } else {
    // Out of the tables first, so the map's removal finds nothing to undo.
    e = 0;
    s.vm.vm_pmap.pm_stats.resident_count--;
    s.protect(va, VM_PROT_NONE);
  }
}
