#pragma once
// The i386 physical map: two-level page tables without PAE, 4096-byte pages
// and 4 MB pages where the processor has them.

#include "sys/types.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/param.h"
#include "machine/pte.h"
#include "machine/pmap_page.h"
#include "machine/cpufunc.h"
#include "machine/md_var.h"  // IdlePTD, KERNend, pgeflag, pseflag

struct pmap_statistics {
  uint32_t resident_count;  // resident mappings (a 4 MB one counts 1024) and page-table pages
  uint32_t wired_count;     // wired mappings
};

struct pmap {
  struct mtx pm_mtx;               // "pmap"
  pd_entry_t *pm_pdir;             // kernel address of the page directory
  pv_pmap_list pm_pvlist;          // pv entries of this pmap, in insertion order
  cpumask_t pm_active;             // CPUs this pmap is loaded on
  struct pmap_statistics pm_stats;
  list_entry<pmap> pm_list;        // on allpmaps
  vm_paddr_t pm_pdirpa;            // physical address of the page directory
};
typedef struct pmap *pmap_t;

#define pmap_resident_count(pm) ((pm)->pm_stats.resident_count)
#define pmap_wired_count(pm) ((pm)->pm_stats.wired_count)

#define PMAP_LOCK(pm) mtx_lock(&(pm)->pm_mtx)
#define PMAP_UNLOCK(pm) mtx_unlock(&(pm)->pm_mtx)

// Software bits of an entry.
#define PG_W 0x200u        // wired
#define PG_MANAGED 0x400u  // the page has a pv entry for this mapping

// The current address space's page tables, seen through the recursive slot.
#define PTmap (reinterpret_cast<pt_entry_t *>(PTMAP_ADDRESS))
#define PTD (reinterpret_cast<pd_entry_t *>(PTMAP_ADDRESS + ((uintptr_t)PTDPTDI << PAGE_SHIFT)))
#define PTDpde (&PTD[PTDPTDI])
#define vtopte(va) (PTmap + ((uintptr_t)(va) >> PAGE_SHIFT))

// The loaded user address space's page tables and directory. On i386 the
// directory holds user and kernel slots and this is the same window as
// PTmap; the hosted board keeps the kernel's directory in the kernel window
// and shows the loaded user directory's page-table pages at UPTmap.
#if defined(HALVERN_HOSTED)
#define UPTmap (reinterpret_cast<pt_entry_t *>(static_cast<uintptr_t>(UPTMAP_ADDRESS)))
#else
#define UPTmap PTmap
#endif
#define UPTD (reinterpret_cast<pd_entry_t *>(UPTmap) + (uintptr_t)PTDPTDI * NPTEPG)
#define vtoupte(va) (UPTmap + ((uintptr_t)(va) >> PAGE_SHIFT))

// The directory slots a user directory copies from the kernel's: on the
// hosted board none (the kernel lives in its own window).
#if defined(HALVERN_HOSTED)
#define PMAP_USER_KERNEL_SLOTS 0
#else
#define PMAP_USER_KERNEL_SLOTS nkpt
#endif

// One window of two pages per CPU for zeroing and copying pages.
struct sysmaps {
  struct mtx lock;
  pt_entry_t *CMAP1, *CMAP2;
  caddr_t CADDR1, CADDR2;
};

__BEGIN_DECLS
extern struct pmap kernel_pmap_store;
extern int nkpt;
extern struct sysmaps sysmaps_pcpu[MAXCPU];
extern pt_entry_t *CMAP1, *CMAP3;
extern caddr_t CADDR1, CADDR3;
extern pt_entry_t *PMAP1, *PMAP2;
extern pt_entry_t *PADDR1, *PADDR2;
extern caddr_t crashdumpmap, ptvmmap, msgbuf_window;
extern struct mtx PMAP2mutex, allpmaps_lock;
extern int pv_entry_count, pv_entry_max, pv_entry_high_water, shpgperproc;

pt_entry_t *pmap_pte(pmap_t pmap, vm_offset_t va);
pt_entry_t *pmap_pte_quick(pmap_t pmap, vm_offset_t va);
// Whether pmap's page tables are the ones seen through PTmap (kernel) or
// UPTmap (the loaded user directory).
int pmap_is_current(pmap_t pmap);
// Releases PMAP2mutex when pte was reached through the PADDR2 window.
void pmap_pte_release(pt_entry_t *pte);

// Page-table pages of user space. `flags` may hold M_WAITOK.
struct vm_page *pmap_allocpte(pmap_t pmap, vm_offset_t va, int flags);
struct vm_page *_pmap_allocpte(pmap_t pmap, unsigned ptepindex, int flags);
int pmap_unuse_pt(pmap_t pmap, vm_offset_t va);
int _pmap_unwire_pte_hold(pmap_t pmap, struct vm_page *m);

// pv entries.
pv_entry_t get_pv_entry(void);
void pmap_insert_entry(pmap_t pmap, vm_offset_t va, struct vm_page *m);
void pmap_remove_entry(pmap_t pmap, struct vm_page *m, vm_offset_t va);
int pmap_remove_pte(pmap_t pmap, pt_entry_t *ptq, vm_offset_t va);
void pmap_remove_page(pmap_t pmap, vm_offset_t va);

#if defined(HALVERN_HOSTED)
// The board's part of an entry store: sets the host page the entry at
// kernel address `entry` decides, if any.
void board_pte_stored(const void *entry);
// The same for `count` consecutive kernel page-table entries from `first`
// (the quick mappings), set in runs.
void board_pte_run_stored(const void *first, unsigned count);
// The same for a buffer's quick mapping: pages whose frame changes are
// shown to the host at their first access in place, and moves reach them
// through the board's view of physical memory (libkern's memmove).
void board_pte_demand_run_stored(const void *first, unsigned count);
// The board's own view of physical memory, `len` bytes at `pa`.
void *board_phys(uint64_t pa, size_t len);
#endif

// Every store to a kernel page-table or directory entry goes through these;
// on the hosted board they keep the host's view of the kernel window in step.
void pte_store(pt_entry_t *ptep, pt_entry_t v);
pt_entry_t pte_load_store(pt_entry_t *ptep, pt_entry_t v);
int pte_cmpset(pt_entry_t *ptep, pt_entry_t expect, pt_entry_t v);
void pte_clear(pt_entry_t *ptep);
__END_DECLS
#define kernel_pmap (&kernel_pmap_store)

// Flushes the whole TLB.
static inline void invltlb(void) { load_cr3(rcr3()); }
