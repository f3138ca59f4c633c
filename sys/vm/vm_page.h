#pragma once
// Physical page records, the page queues and the page allocator.

#include "sys/mutex.h"
#include "sys/queue.h"
#include "vm/vm.h"

// What the physical map keeps per page (its mapping list); defined by the
// machine layer when it has one.
#if __has_include("machine/pmap_page.h")
#include "machine/pmap_page.h"
#else
struct md_page {
  void *pv_first;
  int pv_count;
};
#endif

struct vm_page {
  tailq_entry<vm_page> queue_link;   // page queue holding the page
  tailq_entry<vm_page> object_link;  // owner's pages, ascending pindex
  vm_page *left, *right;             // owner's splay tree
  vm_object_t object;                // owner; the slab while PG_UMA_SLAB
  vm_pindex_t pindex;
  vm_paddr_t phys_addr;
  struct md_page mappings;
  uint16_t queue;
  uint16_t flags;
  uint16_t color;
  uint16_t wire_count;
  uint32_t cow_count;
  int16_t hold;
  uint8_t act_count;
  uint8_t busy;
  uint8_t valid;
  uint8_t dirty;
};

// Page flags.
#define PG_BUSY 0x0001
#define PG_WAITERS 0x0002
#define PG_DIRTY_PASS 0x0004
#define PG_FAKE 0x0008
#define PG_MAPPED_WRITE 0x0010
#define PG_ZEROED 0x0040
#define PG_TOUCHED 0x0080
#define PG_CLEAN_SCAN 0x0100
#define PG_SWAP_IO 0x0200
#define PG_SKIP_SYNC 0x0400
#define PG_NO_PV 0x0800
#define PG_SCAN_MARKER 0x1000
#define PG_UMA_SLAB 0x2000
#define PG_PHYS_CONTIG 0x4000

// Page queues.
#define PQ_COLORS 32
#define PQ_NONE 0
#define PQ_FREE 1
#define PQ_INACTIVE 33
#define PQ_ACTIVE 34
#define PQ_CACHE 35
#define PQ_HOLD 67
#define PQ_PHYS_CONTIG 68
#define PQ_COUNT 69

struct page_queue {
  tailq<vm_page, &vm_page::queue_link> pl;
  uint32_t *cnt;  // the global counter this queue feeds
  int lcnt;       // own length
};

// Allocation requests: class in the low two bits, then flags.
#define ALLOC_CLASS_NORMAL 0
#define ALLOC_CLASS_INTERRUPT 1
#define ALLOC_CLASS_SYSTEM 2
#define ALLOC_CLASS_MASK 3
#define ALLOC_WIRED 0x0020
#define ALLOC_ZERO 0x0040
#define ALLOC_RETRY 0x0080
#define ALLOC_NO_OBJECT 0x0100
#define ALLOC_NO_BUSY 0x0200

#define ACT_INIT 5
#define VM_PAGE_BITS_ALL 0xff
#define DEV_BSIZE_VM 512

__BEGIN_DECLS
extern struct page_queue vm_page_queues[PQ_COUNT];
extern struct mtx vm_page_queue_mtx, vm_page_queue_free_mtx;
extern vm_page_t vm_page_array;
extern long vm_page_array_size;
extern long first_page;
extern int vm_page_zero_count;
extern int vm_pages_needed, vm_pageout_pages_needed, vm_pageout_deficit;
extern uint32_t vm_phys_contig_count;
extern int need_phys_contig_mem_pool;
extern int boot_pages;
extern uint8_t *vm_page_dump;
extern long vm_page_dump_size;

void vm_page_flag_set(vm_page_t m, unsigned bits);
void vm_page_flag_clear(vm_page_t m, unsigned bits);
void vm_page_busy(vm_page_t m);
void vm_page_wakeup(vm_page_t m);
void vm_page_flash(vm_page_t m);
void vm_page_io_start(vm_page_t m);
void vm_page_io_finish(vm_page_t m);
void vm_page_hold(vm_page_t m);
void vm_page_unhold(vm_page_t m);
int vm_page_sleep_if_busy(vm_page_t m, int also_soft_busy, const char *wmesg);
void vm_page_dirty(vm_page_t m);
void vm_page_test_dirty(vm_page_t m);

void vm_page_insert(vm_page_t m, vm_object_t object, vm_pindex_t pindex);
void vm_page_remove(vm_page_t m);
vm_page_t vm_page_lookup(vm_object_t object, vm_pindex_t pindex);
void vm_page_rename(vm_page_t m, vm_object_t new_object, vm_pindex_t new_pindex);
vm_page_t vm_page_splay(vm_pindex_t pindex, vm_page_t root);

vm_page_t vm_page_alloc(vm_object_t object, vm_pindex_t pindex, int req);
vm_page_t vm_page_grab(vm_object_t object, vm_pindex_t pindex, int req);
void vm_page_free(vm_page_t m);
void vm_page_free_zero(vm_page_t m);
void vm_page_free_toq(vm_page_t m);
vm_page_t vm_page_select_cache(int color);
void vm_wait(void);
void vm_waitpfault(void);

void vm_page_activate(vm_page_t m);
void vm_page_deactivate(vm_page_t m);
void vm_page_dontneed(vm_page_t m);
void vm_page_cache(vm_page_t m);
int vm_page_try_to_cache(vm_page_t m);
int vm_page_try_to_free(vm_page_t m);
void vm_page_wire(vm_page_t m);
void vm_page_unwire(vm_page_t m, int activate);
void vm_page_unmanage(vm_page_t m);

void vm_pageq_init(void);
void vm_pageq_enqueue(int queue, vm_page_t m);
void vm_pageq_requeue(vm_page_t m);
void vm_pageq_remove_nowakeup(vm_page_t m);
void vm_pageq_remove(vm_page_t m);
vm_page_t vm_pageq_find(int base, int color, int prefer_zero);

int vm_page_bits(int base, int size);
void vm_page_set_validclean(vm_page_t m, int base, int size);
void vm_page_clear_dirty(vm_page_t m, int base, int size);
void vm_page_set_invalid(vm_page_t m, int base, int size);
void vm_page_zero_invalid(vm_page_t m, int setvalid);
int vm_page_is_valid(vm_page_t m, int base, int size);

void vm_page_cowsetup(vm_page_t m);
void vm_page_cowclear(vm_page_t m);
void vm_page_cowfault(vm_page_t m);

void vm_set_page_size(void);
vm_offset_t vm_page_startup(vm_offset_t vaddr);
void vm_pageq_add_new_page(vm_paddr_t pa);
void vm_add_phys_contig_page(vm_paddr_t pa);
int vm_page_in_blacklist(vm_paddr_t pa);
int vm_phys_contig_pool_pages(uint64_t installed_bytes);  // the pool size for that much memory

void vm_page_print_page_info(void);
void vm_page_print_pageq_info(void);

vm_page_t PHYS_TO_VM_PAGE(vm_paddr_t pa);  // none outside the page array
__END_DECLS

#define VM_PAGE_TO_PHYS(m) ((m)->phys_addr)

// A page is free or cached when its queue, less its colour, is that family's base.
inline bool vm_page_is_cached(const struct vm_page *m) { return m->queue - m->color == PQ_CACHE; }
inline bool vm_page_is_free(const struct vm_page *m) {
  return m->queue - m->color == ((m->flags & PG_PHYS_CONTIG) ? PQ_PHYS_CONTIG : PQ_FREE);
}
