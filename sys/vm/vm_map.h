#pragma once
// Address maps: ordered, non-overlapping entries in a list and a splay tree
// that carries free-space summaries; address spaces built on them.

#include "sys/mutex.h"
#include "sys/sx.h"
#include "vm/vm.h"
#include "vm/pmap.h"

struct vm_map_entry {
  vm_map_entry *prev, *next;  // address order; the map's header closes the circle
  vm_map_entry *left, *right;
  vm_offset_t start, end;
  vm_size_t avail_ssize;  // stacks: how much more they may grow
  vm_size_t adj_free;     // free space after end, up to the next entry
  vm_size_t max_free;     // largest adj_free in this subtree
  union {
    vm_object_t vm_object;
    vm_map_t sub_map;
  } object;
  uint64_t offset;  // bytes into the object of start
  uint32_t eflags;
  uint8_t protection, max_protection;
  vm_inherit_t inheritance;
  int32_t wired_count;  // -1: a wiring that failed while in transition
  uint64_t lastr;
};

// Entry flags.
#define ENTRY_NOSYNC 0x0001
#define ENTRY_SUBMAP 0x0002
#define ENTRY_COW 0x0004
#define ENTRY_NEEDS_COPY 0x0008
#define ENTRY_NOFAULT 0x0010
#define ENTRY_USER_WIRED 0x0020
#define ENTRY_BEHAV_SEQUENTIAL 0x0040
#define ENTRY_BEHAV_RANDOM 0x0080
#define ENTRY_BEHAV_MASK 0x00c0
#define ENTRY_IN_TRANSITION 0x0100
#define ENTRY_NEEDS_WAKEUP 0x0200
#define ENTRY_NOCOREDUMP 0x0400
#define ENTRY_GROWS_DOWN 0x1000
#define ENTRY_GROWS_UP 0x2000
#define ENTRY_FORCE_CORE 0x4000
#define ENTRY_PHYS_CONTIG 0x8000
#define ENTRY_NOFAULT_OK 0x10000
#define ENTRY_RESERVATION 0x20000

// Insertion options (vm_map_insert, vm_map_find, vm_map_stack).
#define INSERT_COPY_ON_WRITE 0x0002
#define INSERT_NOFAULT 0x0004
#define INSERT_PREFAULT 0x0008
#define INSERT_PREFAULT_PARTIAL 0x0010
#define INSERT_NOSYNC 0x0020
#define INSERT_NOCOREDUMP 0x0100
#define INSERT_PREFAULT_MADVISE 0x0200
#define INSERT_FORCE_CORE 0x0400
#define INSERT_PHYS_CONTIG 0x0800
#define INSERT_STACK_GROWS_DOWN 0x1000
#define INSERT_STACK_GROWS_UP 0x2000
#define INSERT_NOFAULT_OK 0x4000
#define INSERT_RESERVATION 0x8000

// Map status codes.
#define KR_SUCCESS 0
#define KR_INVALID_ADDRESS 1
#define KR_PROTECTION_FAILURE 2
#define KR_NO_SPACE 3
#define KR_INVALID_ARGUMENT 4
#define KR_FAILURE 5

// Wiring options.
#define WIRE_USER 0x1
#define WIRE_HOLESOK 0x2

// Map flags.
#define MAP_WIREFUTURE 0x01

// Advice (vm_map_madvise, vm_object_madvise).
#define VM_MADV_NORMAL 0
#define VM_MADV_RANDOM 1
#define VM_MADV_SEQUENTIAL 2
#define VM_MADV_WILLNEED 3
#define VM_MADV_DONTNEED 4
#define VM_MADV_FREE 5
#define VM_MADV_NOSYNC 6
#define VM_MADV_AUTOSYNC 7
#define VM_MADV_NOCORE 8
#define VM_MADV_CORE 9

struct vm_map {
  struct vm_map_entry header;  // start and end are the map's bounds
  struct sx lock;              // "user map"
  struct mtx system_mtx;       // "system map"
  int32_t nentries;
  vm_size_t map_size;
  vm_size_t reserved_size;
  uint32_t timestamp;
  uint8_t needs_wakeup;
  uint8_t system_map;
  uint8_t map_flags;
  vm_map_entry_t root;
  struct pmap *pmap;
};

#define vm_map_min(map) ((map)->header.start)
#define vm_map_max(map) ((map)->header.end)
#define vm_map_pmap(map) ((map)->pmap)

// A process's address space.
struct vmspace {
  struct vm_map vm_map;
  struct pmap vm_pmap;
  void *vm_shm;          // System V shared-memory state
  int32_t vm_swrss;
  int32_t vm_tsize;      // text, data and stack sizes in pages
  int32_t vm_dsize;
  int32_t vm_ssize;
  vm_offset_t vm_taddr;  // start of text and data
  vm_offset_t vm_daddr;
  vm_offset_t vm_maxsaddr;  // lowest address the main stack may reach
  int32_t vm_exitingcnt;    // exiting processes still holding it
  int32_t vm_refcnt;
  int32_t vm_extra;         // pages added to the resident count
};

#define vmspace_pmap(vm) (&(vm)->vm_pmap)

struct proc;
struct thread;

__BEGIN_DECLS
extern vm_map_t kernel_map;
extern vm_map_t kmem_map;
extern struct mtx map_sleep_mtx;
extern int debug_mpsafevm;

// Locking. Readers take the same exclusive lock; only writers move the timestamp.
void _vm_map_lock(vm_map_t map);
void _vm_map_unlock(vm_map_t map);
void _vm_map_lock_read(vm_map_t map);
void _vm_map_unlock_read(vm_map_t map);
int _vm_map_trylock(vm_map_t map);
int _vm_map_trylock_read(vm_map_t map);
int _vm_map_lock_upgrade(vm_map_t map);
void _vm_map_lock_downgrade(vm_map_t map);
int vm_map_unlock_and_wait(vm_map_t map, int user_wait);
void vm_map_wakeup(vm_map_t map);
#define vm_map_lock(map) _vm_map_lock(map)
#define vm_map_unlock(map) _vm_map_unlock(map)
#define vm_map_lock_read(map) _vm_map_lock_read(map)
#define vm_map_unlock_read(map) _vm_map_unlock_read(map)
#define vm_map_trylock(map) _vm_map_trylock(map)
#define vm_map_trylock_read(map) _vm_map_trylock_read(map)
#define vm_map_lock_upgrade(map) _vm_map_lock_upgrade(map)
#define vm_map_lock_downgrade(map) _vm_map_lock_downgrade(map)

// Creation.
void vm_map_startup(void);
void vm_init2(void);
vm_map_t vm_map_create(pmap_t pmap, vm_offset_t min, vm_offset_t max);
void _vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max);
void vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max);

// Address spaces.
struct vmspace *vmspace_alloc(vm_offset_t min, vm_offset_t max);
void vmspace_free(struct vmspace *vm);
void vmspace_exitfree(struct proc *p);
void vmspace_exec(struct proc *p, vm_offset_t min, vm_offset_t max);
void vmspace_unshare(struct proc *p);
struct vmspace *vmspace_fork(struct vmspace *vm1);
long vmspace_resident_count(struct vmspace *vm);
long vmspace_wired_count(struct vmspace *vm);

// Entries and the tree.
vm_map_entry_t vm_map_entry_create(vm_map_t map);
void vm_map_entry_dispose(vm_map_t map, vm_map_entry_t entry);
vm_map_entry_t vm_map_entry_splay(vm_offset_t address, vm_map_entry_t root);
void vm_map_entry_link(vm_map_t map, vm_map_entry_t after, vm_map_entry_t entry);
void vm_map_entry_unlink(vm_map_t map, vm_map_entry_t entry);
void vm_map_entry_resize_free(vm_map_t map, vm_map_entry_t entry);
void vm_map_simplify_entry(vm_map_t map, vm_map_entry_t entry);
void _vm_map_clip_start(vm_map_t map, vm_map_entry_t entry, vm_offset_t start);
void _vm_map_clip_end(vm_map_t map, vm_map_entry_t entry, vm_offset_t end);
bool vm_map_lookup_entry(vm_map_t map, vm_offset_t address, vm_map_entry_t *entry);
int vm_map_findspace(vm_map_t map, vm_offset_t start, vm_size_t length, vm_offset_t *addr);

// Operations on ranges. vm_map_insert, vm_map_delete and
// vm_map_check_protection expect the map locked; the others lock it.
int vm_map_insert(vm_map_t map, vm_object_t object, uint64_t offset, vm_offset_t start, vm_offset_t end,
                  vm_prot_t prot, vm_prot_t max, int cow);
int vm_map_find(vm_map_t map, vm_object_t object, uint64_t offset, vm_offset_t *addr, vm_size_t length,
                int find_space, vm_prot_t prot, vm_prot_t max, int cow);
int vm_map_delete(vm_map_t map, vm_offset_t start, vm_offset_t end);
int vm_map_remove(vm_map_t map, vm_offset_t start, vm_offset_t end);
int vm_map_submap(vm_map_t map, vm_offset_t start, vm_offset_t end, vm_map_t submap);
int vm_map_protect(vm_map_t map, vm_offset_t start, vm_offset_t end, vm_prot_t new_prot, int set_max);
int vm_map_inherit(vm_map_t map, vm_offset_t start, vm_offset_t end, vm_inherit_t new_inheritance);
int vm_map_madvise(vm_map_t map, vm_offset_t start, vm_offset_t end, int behav);
int vm_map_wire(vm_map_t map, vm_offset_t start, vm_offset_t end, int flags);
int vm_map_unwire(vm_map_t map, vm_offset_t start, vm_offset_t end, int flags);
int vm_map_sync(vm_map_t map, vm_offset_t start, vm_offset_t end, int syncio, int invalidate);
bool vm_map_check_protection(vm_map_t map, vm_offset_t start, vm_offset_t end, vm_prot_t protection);
void vm_map_pmap_enter(vm_map_t map, vm_offset_t addr, vm_prot_t prot, vm_object_t object, vm_pindex_t pindex,
                       vm_size_t size, int flags);
int vm_map_stack(vm_map_t map, vm_offset_t addrbos, vm_size_t max_ssize, vm_prot_t prot, vm_prot_t max,
                 int cow);
int vm_map_growstack(struct proc *p, vm_offset_t addr);

// The fault handler's lookup.
int vm_map_lookup(vm_map_t *var_map, vm_offset_t vaddr, vm_prot_t fault_typea, vm_map_entry_t *out_entry,
                  vm_object_t *object, vm_pindex_t *pindex, vm_prot_t *out_prot, boolean_t *wired);
int vm_map_lookup_locked(vm_map_t *var_map, vm_offset_t vaddr, vm_prot_t fault_typea,
                         vm_map_entry_t *out_entry, vm_object_t *object, vm_pindex_t *pindex,
                         vm_prot_t *out_prot, boolean_t *wired);
void vm_map_lookup_done(vm_map_t map, vm_map_entry_t entry);

// Debugger output.
void vm_map_print(vm_map_t map, int full);
__END_DECLS
