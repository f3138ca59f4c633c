#pragma once
// A user address space for tests: a page directory and page tables built
// in the board's physical memory the way the physical map will build them,
// loaded in CR3, and a current thread of a process owning it.

#include <cstring>

#include "board.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/pte.h"
#include "machine/segments.h"
#include "machine/cpuregs.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysent.h"

class user_space {
 public:
  // Physical pages are handed out from the middle of memory up.
  explicit user_space(uint64_t memsize = 32u << 20) {
    board_config cfg;
    cfg.memsize = memsize;
    board_load(cfg);
    next_ = memsize / 2;
    pd_ = alloc_page();
    load_cr3(static_cast<uint32_t>(pd_));
    load_cr0(rcr0() & ~CR0_WP);
    load_cr4(rcr4() & ~CR4_PSE);

    mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    mtx_init(&proc.p_mtx, "process lock", nullptr, MTX_DEF);
    cred.cr_uid = 1001;
    proc.p_pid = 42;
    strcpy(proc.p_comm, "prog");
    proc.p_ucred = &cred;
    proc.p_vmspace = &vm;
    vm.vm_pmap.pm_pdirpa = pd_;
    proc.p_sysent = &sysvec;
    sysvec.sv_size = SYS_MAXSYSCALL;
    sysvec.sv_table = sysent;
    td.td_proc = &proc;
    td.td_ucred = &cred;
    td.td_pcb = &pcb_;
    saved_td_ = PCPU_GET(curthread);
    saved_pcb_ = PCPU_GET(curpcb);
    PCPU_SET(curthread, &td);
    PCPU_SET(curpcb, &pcb_);
  }
  ~user_space() {
    PCPU_SET(curthread, saved_td_);
    PCPU_SET(curpcb, saved_pcb_);
    mtx_destroy(&proc.p_mtx);
    mtx_destroy(&Giant);
  }
  user_space(const user_space &) = delete;
  user_space &operator=(const user_space &) = delete;

  // Maps the 4 KiB page at va to a fresh zeroed frame; returns the frame.
  uint64_t map(uint32_t va, uint32_t flags = PG_V | PG_RW | PG_U) {
    uint32_t &pde = board_phys32(pd_ + 4u * (va >> PDRSHIFT));
    if ((pde & PG_V) == 0) pde = static_cast<uint32_t>(alloc_page()) | PG_V | PG_RW | PG_U;
    uint64_t frame = alloc_page();
    pte(va) = static_cast<uint32_t>(frame) | flags;
    return frame;
  }
  // Maps the 4 MiB page at va (directory entry with the page-size bit).
  uint64_t map4m(uint32_t va, uint32_t flags = PG_V | PG_RW | PG_U) {
    next_ = (next_ + NBPDR - 1) & ~uint64_t(NBPDR - 1);
    uint64_t frame = next_;
    next_ += NBPDR;
    memset(board_phys(frame, NBPDR), 0, NBPDR);
    board_phys32(pd_ + 4u * (va >> PDRSHIFT)) = static_cast<uint32_t>(frame) | flags | PG_PS;
    return frame;
  }
  uint32_t &pde(uint32_t va) { return board_phys32(pd_ + 4u * (va >> PDRSHIFT)); }
  uint32_t &pte(uint32_t va) {
    return board_phys32((pde(va) & PG_FRAME) + 4u * ((va >> PAGE_SHIFT) & (NPTEPG - 1)));
  }
  // The byte at user address va, through the tables (the page must be mapped).
  unsigned char *at(uint32_t va) {
    uint32_t e = pde(va);
    if (e & PG_PS) return static_cast<unsigned char *>(board_phys((e & PG_PS_FRAME) + (va & PDRMASK), 1));
    return static_cast<unsigned char *>(board_phys((pte(va) & PG_FRAME) + (va & PAGE_MASK), 1));
  }
  void put(uint32_t va, const void *src, size_t len) {
    for (size_t i = 0; i < len; i++) *at(va + static_cast<uint32_t>(i)) = static_cast<const unsigned char *>(src)[i];
  }
  static void *ua(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

  struct ucred cred = {};
  struct vmspace vm = {};
  struct proc proc = {};
  struct thread td = {};
  struct sysentvec sysvec = {};
  struct pcb &pcb() { return pcb_; }

 private:
  uint64_t alloc_page() {
    uint64_t pa = next_;
    next_ += PAGE_SIZE;
    memset(board_phys(pa, PAGE_SIZE), 0, PAGE_SIZE);
    return pa;
  }
  uint64_t next_;
  uint64_t pd_;
  struct pcb pcb_ = {};
  struct thread *saved_td_;
  struct pcb *saved_pcb_;
};
