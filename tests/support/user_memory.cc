// The user-memory fixture of user_memory.h.

#include "user_memory.h"

#include <climits>
#include <cstring>

#include "hosted/board.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/pcb.h"
#include "machine/pte.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "vm/vm_extern.h"
#include "sys/sched.h"
#include "vm/vm_map.h"
#include "machine/vmparam.h"

namespace {
constexpr uint64_t kBoardMemory = 16u << 20;
}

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
  uint32_t cr3_before = 0;
  uint32_t eflags_before = 0;
  int (*useracc_before)(void *, int, int) = nullptr;
  uint64_t next = 0;  // next free physical page
  uint64_t pd = 0;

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
};

user_memory::state *user_memory::current_;

// The address space's map holds no entries, so useracc asks the page
// tables instead: every page of the range present and user-accessible, and
// writable for a write.
int user_memory::page_tables_allow(void *addr, int len, int rw) {
  state *s = current_;
  if (s == nullptr || len < 0) return 0;
  uint64_t start = reinterpret_cast<uintptr_t>(addr), end = start + static_cast<uint64_t>(len);
  if (end > VM_MAXUSER_ADDRESS) return 0;
  uint32_t need = PG_V | PG_U | ((rw & VM_PROT_WRITE) ? PG_RW : 0);
  for (uint64_t va = start & ~uint64_t{PAGE_MASK}; va < end; va += PAGE_SIZE) {
    auto v = static_cast<uint32_t>(va);
    if ((s->pde(v) & PG_V) == 0 || (s->pte(v) & need) != need) return 0;
  }
  return 1;
}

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
  uint64_t first = s.next;
  for (uint32_t va = base_; va < end_; va += PAGE_SIZE)
    s.pte(va) = static_cast<uint32_t>(s.alloc_page()) | PG_V | PG_RW | PG_U;
  bytes_ = static_cast<unsigned char *>(board_phys(first, end_ - base_ > 0 ? end_ - base_ : 1));

  vm_map_init(&s.vm.vm_map, 0, VM_MAXUSER_ADDRESS);
  s.vm.vm_pmap.pm_pdirpa = s.pd;
  // The pmap's own lock, as pmap_pinit leaves it: page queries (mincore)
  // take it.
  mtx_init(&s.vm.vm_pmap.pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK);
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
  PCPU_SET(curthread, td);
  PCPU_SET(curpcb, td->td_pcb);
  s.td->td_pcb->pcb_cr3 = static_cast<uint32_t>(s.pd);
  s.cr3_before = rcr3();
  load_cr3(static_cast<uint32_t>(s.pd));
  s.useracc_before = platform_useracc;
  current_ = &s;
  platform_useracc = page_tables_allow;
  // A process runs with interrupts enabled; so do its system calls.
  s.eflags_before = read_eflags();
  enable_intr();
}

user_memory::~user_memory() {
  state &s = *s_;
  platform_useracc = s.useracc_before;
  current_ = nullptr;
  write_eflags(s.eflags_before);
  load_cr3(s.cr3_before);
  PCPU_SET(curthread, s.curthread_before);
  PCPU_SET(curpcb, s.curpcb_before);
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
  uint32_t &e = s_->pte(va);
  e = writable ? (e | PG_RW) : (e & ~static_cast<uint32_t>(PG_RW));
}
