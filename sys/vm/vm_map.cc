// Address maps: the entry tree with its free-space summaries, lookups and
// first-fit searches for free space, and the operations on ranges of
// entries and on address spaces built on it.

#include "ddb/ddb.h"
#include "sys/param.h"
#include "sys/bootparam.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/uma.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/pmap.h"
#include "vm/vm_map_calls.h"
#include "machine/atomic.h"

namespace {

// An absent subtree offers no gap, so recompute can use both children without testing them for
// null.
vm_size_t max_free_of(vm_map_entry_t e) { return e == nullptr ? 0 : e->max_free; }

// Sets max_free to the largest gap in e's subtree: its own adj_free, which is the space between
// its end and the next entry, or the best of either child. With adj_free 0x2000, a left child at
// 0x5000 and no right child the result is 0x5000. It reads just the direct children, so they must
// be right before their parent is recomputed.
void recompute(vm_map_entry_t e) {
  vm_size_t m = e->adj_free, l = max_free_of(e->left), r = max_free_of(e->right);
  if (l > m) m = l;
  if (r > m) m = r;
  e->max_free = m;
}

}  // namespace

// Empties the map and sets its bounds; the locks and pmap are left to the callers. The header
// closes the circular entry list and holds the bounds, min in header.start and max in header.end,
// so it serves both as the end marker of every walk and as the right edge of the last gap.
extern "C" void _vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max) {
  map->header.next = map->header.prev = &map->header;
  map->header.start = min;
  map->header.end = max;
  map->needs_wakeup = 0;
  map->system_map = 0;
  map->map_flags = 0;
  map->root = nullptr;
  map->timestamp = 0;
  map->nentries = 0;
  map->map_size = 0;
  map->reserved_size = 0;
}

// Top-down splay: below an entry's start goes left, at or past its end goes
// right, inside stops. Summaries are recomputed on the way back up.
extern "C" vm_map_entry_t vm_map_entry_splay(vm_offset_t addr, vm_map_entry_t root) {
  // The result is the entry that holds addr or, when addr lies in a gap, an entry next to that
  // gap. It heads the whole tree from now on, so a caller must store it as the root or already
  // know which entry it is.
  if (root == nullptr) return nullptr;
  vm_map_entry_t llist = nullptr, rlist = nullptr, y;
  for (;;) {
    if (addr < root->start) {
      y = root->left;
      if (y == nullptr) break;
      // Two steps in the same direction are rotated first, which shortens long paths for later
      // lookups. The entries set aside on rlist all lie above addr, and those on llist below it.
      if (addr < y->start && y->left != nullptr) {  // rotate right
        root->left = y->right;
        y->right = root;
        recompute(root);
        root = y->left;
        y->left = rlist;
        rlist = y;
      } else {
        root->left = rlist;
        rlist = root;
        root = y;
      }
    } else if (addr >= root->end) {
      y = root->right;
      if (y == nullptr) break;
      if (addr >= y->end && y->right != nullptr) {  // rotate left
        root->right = y->left;
        y->left = root;
        recompute(root);
        root = y->right;
        y->right = llist;
        llist = y;
      } else {
        root->right = llist;
        llist = root;
        root = y;
      }
    } else {
      break;
    }
  }
  // Reassemble: the set-aside nodes are linked through the child pointer
  // that no longer points into the tree.
  vm_map_entry_t ltree = root->left, rtree = root->right;
  // The entry on top of llist was set aside last and is the nearest below addr. Popping from the
  // top builds the left subtree from the bottom up, so each recompute sees finished children.
  while (llist != nullptr) {
    y = llist->right;
    llist->right = ltree;
    recompute(llist);
    ltree = llist;
    llist = y;
  }
  while (rlist != nullptr) {
    y = rlist->left;
    rlist->left = rtree;
    recompute(rlist);
    rtree = rlist;
    rlist = y;
  }
  root->left = ltree;
  root->right = rtree;
  recompute(root);
  return root;
}

// Puts entry in the list and the tree directly behind `after`, which is the header for an
// insertion at the front, and makes entry the new root. Its start and end must be set and its
// range must be free before the call, because the gaps on both sides are worked out from them.
extern "C" void vm_map_entry_link(vm_map_t map, vm_map_entry_t after, vm_map_entry_t entry) {
  map->nentries++;
  entry->prev = after;
  entry->next = after->next;
  entry->next->prev = entry;
  after->next = entry;
  if (after != &map->header) {
    // The result need not be stored: after->start lies in `after`, so `after` is the root that
    // comes back, and entry replaces it below.
    if (after != map->root) vm_map_entry_splay(after->start, map->root);
    entry->right = after->right;
    entry->left = after;
    after->right = nullptr;
    // The gap behind `after` is cut in two. With `after` ending at 0x3000, entry [0x5000, 0x6000)
    // and a successor at 0x9000, `after` keeps 0x2000 and entry gets 0x3000.
    after->adj_free = entry->start - after->end;
    recompute(after);
  } else {
    entry->right = map->root;
    entry->left = nullptr;
  }
  entry->adj_free = (entry->next == &map->header ? map->header.end : entry->next->start) - entry->end;
  recompute(entry);
  map->root = entry;
}

// Takes entry out of the tree and the list but does not free it. The tree comes first, since the
// predecessor's new gap is measured up to entry->next.
extern "C" void vm_map_entry_unlink(vm_map_t map, vm_map_entry_t entry) {
  if (entry != map->root) vm_map_entry_splay(entry->start, map->root);
  vm_map_entry_t root;
  // Without a left child entry was the lowest in the map. The space below the first entry is kept
  // in no adj_free, so there is no gap to correct; findspace_in_tree compares with the entry's
  // start instead.
  if (entry->left == nullptr) {
    root = entry->right;
  } else {
    // Everything in the left subtree lies below entry->start, so this splay brings up the
    // predecessor. It has no right child then and can take over entry's right subtree, and its gap
    // grows by entry's size plus entry's own gap.
    root = vm_map_entry_splay(entry->start, entry->left);
    root->right = entry->right;
    root->adj_free = (entry->next == &map->header ? map->header.end : entry->next->start) - root->end;
    recompute(root);
  }
  map->root = root;
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  map->nentries--;
}

// After an entry's end (or its successor's start) changed.
extern "C" void vm_map_entry_resize_free(vm_map_t map, vm_map_entry_t entry) {
  // With entry at the root no ancestor is left holding a max_free that its new adj_free would make
  // stale.
  if (entry != map->root) map->root = vm_map_entry_splay(entry->start, map->root);
  entry->adj_free = (entry->next == &map->header ? map->header.end : entry->next->start) - entry->end;
  recompute(entry);
}

// Returns true with the entry that contains address, or false with the last entry before it, which
// is the header when there is none. Callers therefore take (*entry)->next as the first entry above
// a free address. The splay reshapes the tree even for a caller that just reads, so the map lock
// must be exclusive.
extern "C" bool vm_map_lookup_entry(vm_map_t map, vm_offset_t address, vm_map_entry_t *entry) {
  vm_map_entry_t cur = vm_map_entry_splay(address, map->root);
  if (cur == nullptr) {
    *entry = &map->header;
    return false;
  }
  map->root = cur;
  if (address >= cur->start) {
    *entry = cur;
    return address < cur->end;
  }
  *entry = cur->prev;
  return false;
}

namespace {

// First fit at or above start; 0 and the address, or 1.
int findspace_in_tree(vm_map_t map, vm_offset_t start, vm_size_t length, vm_offset_t *addr) {
  if (start < map->header.start) start = map->header.start;
  // The first test catches a sum that wraps past the top of the address space, which the
  // comparison with the upper bound would let through.
  if (start + length < start || start + length > map->header.end) return 1;
  if (map->root == nullptr) {
    *addr = start;
    return 0;
  }
  vm_map_entry_t entry = map->root = vm_map_entry_splay(start, map->root);
  // When start lies below the root's start after the splay, no other entry lies between the two,
  // so that space is free.
  if (start + length <= entry->start) {
    *addr = start;
    return 0;
  }
  // The gap behind the root counts just from start on when start lies within it. For an entry
  // ending at 0x3000 with adj_free 0x4000 and a start of 0x4000, 0x3000 bytes are left, so a
  // length of 0x3000 still fits.
  vm_offset_t st = start > entry->end ? start : entry->end;
  if (length <= entry->end + entry->adj_free - st) {
    *addr = st;
    return 0;
  }
  entry = entry->right;
  // The remaining gaps all belong to entries of the right subtree, and its max_free tells at once
  // whether one of them is large enough.
  if (entry == nullptr || entry->max_free < length) return 1;
  for (;;) {
    if (entry == nullptr) panic("vm_map_findspace: max_free corrupt");
    // Left subtree, own gap, right subtree is address order, so the first fit found is the lowest.
    // As the subtree's max_free is at least length, the fit must be on the right when the first
    // two fail; running into null means that the summaries disagree with the gaps.
    if (entry->left != nullptr && entry->left->max_free >= length) {
      entry = entry->left;
    } else if (entry->adj_free >= length) {
      *addr = entry->end;
      return 0;
    } else {
      entry = entry->right;
    }
  }
}

// Whether [start, end) of a user map (one with a physical map of its own)
// meets the page directory's recursive
// slot. On i386 the slot starts where user space ends; on the hosted board
// it lies inside the user range, and a user entry over it would have the
// physical map take the directory for a page table (its removal would clear
// directory entries of the whole address space). User maps leave it empty.
bool meets_recursive_slot(vm_map_t map, vm_offset_t start, vm_offset_t end) {
  // An overlap test of half-open ranges: one that ends exactly at PTMAP_ADDRESS, or starts exactly
  // at PTMAP_ADDRESS + NBPDR, is allowed.
  return !map->system_map && vm_map_pmap(map) != kernel_pmap && start < PTMAP_ADDRESS + NBPDR &&
         end > PTMAP_ADDRESS;
}

}  // namespace

// Finds the lowest free range of the given length at or above start; 0 means found, 1 no room.
// Nothing is reserved, so the caller must keep the map locked until it has inserted the range.
extern "C" int vm_map_findspace(vm_map_t map, vm_offset_t start, vm_size_t length, vm_offset_t *addr) {
  if (findspace_in_tree(map, start, length, addr) != 0) return 1;
  // A hit on the slot restarts the search behind it. The second result starts at or above the
  // slot's end and cannot meet it again, so the recursion is at most one level deep.
  if (meets_recursive_slot(map, *addr, *addr + length)) return vm_map_findspace(map, PTMAP_ADDRESS + NBPDR, length, addr);
  // The kernel's page tables must cover what the kernel map hands out.
  if (map == kernel_map) {
    vm_offset_t end = round_page(*addr + length);
    if (end > kernel_vm_end) pmap_growkernel(end);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Zones, locks and creation.

struct mtx map_sleep_mtx;
// When this is 0, vm_map_sync and vm_map_delete hold Giant around pmap_remove, the latter just for
// maps that are not system maps. The value comes from the boot tunable; the sysctl can only read
// it.
int debug_mpsafevm = 1;
TUNABLE_INT("debug.mpsafevm", &debug_mpsafevm);
SYSCTL_INT(_debug, OID_AUTO, mpsafevm, CTLFLAG_RD, &debug_mpsafevm, 0, "");

namespace {

constexpr int kRlimitStack = 3, kRlimitVmem = 10;

uma_zone_t mapentzone, kmapentzone, mapzone, vmspace_zone;
struct vm_object kmapentobj;

inline uint64_t off_to_idx(uint64_t off) { return off >> PAGE_SHIFT; }

// The memory is zeroed first so that leftover bytes cannot pass for a lock already initialised.
// Each map gets both locks, because system_map, which picks the one in use, may be set after
// creation, as kmem_init does.
void map_locks_init(vm_map_t map) {
  bzero(&map->system_mtx, sizeof map->system_mtx);
  mtx_init(&map->system_mtx, "system map", nullptr, MTX_DEF | MTX_DUPOK);
  bzero(&map->lock, sizeof map->lock);
  sx_init(&map->lock, "user map");
}

// A zone initialiser runs when memory joins the zone and not at each allocation, so the locks last
// through many uses of the same item. _vm_map_init does the reset for each use and must leave them
// alone.
int vm_map_zinit(void *mem, int, int) {
  auto *map = static_cast<vm_map_t>(mem);
  map->nentries = 0;
  map->map_size = 0;
  map->reserved_size = 0;
  map_locks_init(map);
  return 0;
}

void vm_map_zfini(void *mem, int) {
  auto *map = static_cast<vm_map_t>(mem);
  mtx_destroy(&map->system_mtx);
  sx_destroy(&map->lock);
}

// The physical map is set up once for the life of the item, like the locks. vmspace_alloc depends
// on this and merely attaches it to the map again.
int vmspace_zinit(void *mem, int size, int flags) {
  auto *vm = static_cast<struct vmspace *>(mem);
  vm->vm_map.pmap = nullptr;
  vm_map_zinit(&vm->vm_map, size, flags);
  pmap_pinit(vmspace_pmap(vm));
  return 0;
}

void vmspace_zfini(void *mem, int size) {
  auto *vm = static_cast<struct vmspace *>(mem);
  pmap_release(vmspace_pmap(vm));
  vm_map_zfini(&vm->vm_map, size);
}

// Both vm_init2 and vmspace_alloc call this, and whichever comes first makes the zone.
void vmspace_zone_ready() {
  if (vmspace_zone == nullptr)
    vmspace_zone = uma_zcreate("VMSPACE", sizeof(struct vmspace), pmap_vmspace_zctor, nullptr, vmspace_zinit,
                               vmspace_zfini, UMA_ALIGN_PTR, ZONE_NOFREE);
}

// Clamps [start, end) to the map's bounds; a start above the end is lowered to it.
inline void range_check(vm_map_t map, vm_offset_t &start, vm_offset_t &end) {
  if (start < vm_map_min(map)) start = vm_map_min(map);
  if (end > vm_map_max(map)) end = vm_map_max(map);
  if (start > end) start = end;
}

// Cuts only when start lies inside the entry. The caller's pointer then names the upper part,
// beginning at start, and a new entry holds the part before it.
inline void clip_start(vm_map_t map, vm_map_entry_t entry, vm_offset_t start) {
  if (start > entry->start) _vm_map_clip_start(map, entry, start);
}

// Here the caller's pointer keeps the lower part, and the rest becomes a new entry directly behind
// it, which a loop reaches through entry->next.
inline void clip_end(vm_map_t map, vm_map_entry_t entry, vm_offset_t end) {
  if (end < entry->end) _vm_map_clip_end(map, entry, end);
}

// wired_count holds one for each system wiring and a single one for user wiring, so a count of 3
// with ENTRY_USER_WIRED set means two system wirings.
inline int system_wired_count(vm_map_entry_t entry) {
  return entry->wired_count - ((entry->eflags & ENTRY_USER_WIRED) ? 1 : 0);
}

inline bool fictitious_entry(vm_map_entry_t entry) {
  return entry->object.vm_object != nullptr && entry->object.vm_object->type == OBJT_DEVICE;
}

void account_add(vm_map_t map, vm_map_entry_t entry, vm_size_t size) {
  map->map_size += size;
  if (entry->eflags & ENTRY_RESERVATION) map->reserved_size += size;
}

void account_sub(vm_map_t map, vm_map_entry_t entry, vm_size_t size) {
  map->map_size -= size;
  if (entry->eflags & ENTRY_RESERVATION) map->reserved_size -= size;
}

// A new anonymous object for an entry that has none yet.
void give_object(vm_map_entry_t entry) {
  // The object is sized to this entry alone, and offset 0 makes its first page the entry's first
  // page. With 4 KiB pages, [0x8000, 0xb000) gets an object of 3 pages.
  vm_object_t object = vm_object_allocate(OBJT_DEFAULT, atop(entry->end - entry->start));
  if (entry->eflags & ENTRY_PHYS_CONTIG) object->flags |= OBJ_PHYS_CONTIG;
  entry->object.vm_object = object;
  entry->offset = 0;
}

// Current resource limit of a process, read under its lock.
uint64_t proc_limit(struct proc *p, int which) {
  struct rlimit_pair r;
  PROC_LOCK(p);
  lim_rlimit(p, which, &r);
  PROC_UNLOCK(p);
  // A negative limit counts as 0; the cast to unsigned alone would turn it into a huge one.
  return r.rlim_cur < 0 ? 0 : static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace

// timestamp counts exclusive lockings. A thread that unlocks and relocks compares it with the
// value it saw before: exactly one more is its own relock, and anything else means the map may
// have changed, so entry pointers must be looked up again.
extern "C" void _vm_map_lock(vm_map_t map) {
  if (map->system_map)
    mtx_lock(&map->system_mtx);
  else
    sx_xlock(&map->lock);
  map->timestamp++;
}

extern "C" void _vm_map_unlock(vm_map_t map) {
  if (map->system_map)
    mtx_unlock(&map->system_mtx);
  else
    sx_xunlock(&map->lock);
}

// This takes the same exclusive lock as _vm_map_lock, because a lookup splays the tree. The
// difference is that timestamp stays as it is, which tells waiting threads that no entry was
// changed.
extern "C" void _vm_map_lock_read(vm_map_t map) {
  if (map->system_map)
    mtx_lock(&map->system_mtx);
  else
    sx_xlock(&map->lock);
}

extern "C" void _vm_map_unlock_read(vm_map_t map) { _vm_map_unlock(map); }

extern "C" int _vm_map_trylock_read(vm_map_t map) {
  return map->system_map ? mtx_trylock(&map->system_mtx) : sx_try_xlock(&map->lock);
}

extern "C" int _vm_map_trylock(vm_map_t map) {
  int locked = _vm_map_trylock_read(map);
  if (locked) map->timestamp++;
  return locked;
}

// The read lock is exclusive already, so an upgrade just has to record a change in timestamp. It
// cannot fail, and the downgrade has nothing to undo.
extern "C" int _vm_map_lock_upgrade(vm_map_t map) {
  map->timestamp++;
  return 0;
}

extern "C" void _vm_map_lock_downgrade(vm_map_t) {}

// Gives up the map lock and sleeps until vm_map_wakeup. The sleep mutex is taken before the map is
// unlocked and msleep lets go of it, so a wakeup sent in between is not lost. PDROP leaves the
// mutex released, and the map is unlocked as well on return: the caller has to lock it and check
// its entries again.
extern "C" int vm_map_unlock_and_wait(vm_map_t map, int) {
  mtx_lock(&map_sleep_mtx);
  vm_map_unlock(map);
  return msleep(&map->root, &map_sleep_mtx, PDROP | PVM, "vmmaps", 0);
}

extern "C" void vm_map_wakeup(vm_map_t map) {
  // Taking the mutex closes the window between a waiter's unlock and its sleep.
  mtx_lock(&map_sleep_mtx);
  mtx_unlock(&map_sleep_mtx);
  wakeup(&map->root);
}

extern "C" void vm_map_startup(void) {
  // mapzone stands for the whole set-up, so the functions that need the zones can call this each
  // time at no cost.
  if (mapzone != nullptr) return;
  if (!mtx_initialized(&map_sleep_mtx)) mtx_init(&map_sleep_mtx, "vm map sleep mutex", nullptr, MTX_DEF);
  mapzone = uma_zcreate("MAP", sizeof(struct vm_map), nullptr, nullptr, vm_map_zinit, vm_map_zfini,
                        UMA_ALIGN_PTR, ZONE_NOFREE);
  // The kernel map is itself built from these zones, before there is a kernel map to take memory
  // from, so they are stocked in advance.
  uma_prealloc(mapzone, 10);
  kmapentzone = uma_zcreate("KMAP ENTRY", sizeof(struct vm_map_entry), nullptr, nullptr, nullptr, nullptr,
                            UMA_ALIGN_PTR, ZONE_VM | ZONE_OWNLOCKNAME);
  uma_prealloc(kmapentzone, 128);
  mapentzone = uma_zcreate("MAP ENTRY", sizeof(struct vm_map_entry), nullptr, nullptr, nullptr, nullptr,
                           UMA_ALIGN_PTR, 0);
  uma_prealloc(mapentzone, 128);
}

extern "C" void vm_init2(void) {
  vm_map_startup();
  uint32_t pages = cnt.v_page_count < 262143u ? cnt.v_page_count : 262143u;
  // The allowance for kernel map entries is an eighth of the pages, plus two for each process and
  // one for each file: 80000 pages, maxproc 1000 and maxfiles 2000 give 10000 + 2000 + 2000 =
  // 14000.
  uma_zone_set_obj(kmapentzone, &kmapentobj, static_cast<int>(pages / 8 + 2 * maxproc + maxfiles));
  vmspace_zone_ready();
  pmap_init2();
}

// The zone has set up the locks, so just the contents are reset. The map starts out as a user map;
// a caller that wants a system map must set system_map before the first locking, since the flag
// picks the lock.
extern "C" vm_map_t vm_map_create(pmap_t pmap, vm_offset_t min, vm_offset_t max) {
  vm_map_startup();
  auto *map = static_cast<vm_map_t>(uma_zalloc(mapzone, M_WAITOK));
  _vm_map_init(map, min, max);
  map->pmap = pmap;
  return map;
}

// For a map whose memory did not come from the zone and whose locks therefore have to be made
// here. pmap is left for the caller to set.
extern "C" void vm_map_init(vm_map_t map, vm_offset_t min, vm_offset_t max) {
  _vm_map_init(map, min, max);
  map_locks_init(map);
}

extern "C" vm_map_entry_t vm_map_entry_create(vm_map_t map) {
  vm_map_startup();
  // A system map is held under a mutex, where sleeping is not allowed, so its entries are taken
  // without waiting and a shortage ends in the panic. The sx lock of a user map permits a sleeping
  // allocation.
  void *e = map->system_map ? uma_zalloc(kmapentzone, M_NOWAIT) : uma_zalloc(mapentzone, M_WAITOK);
  if (e == nullptr) panic("vm_map_entry_create: kernel resources exhausted");
  return static_cast<vm_map_entry_t>(e);
}

extern "C" void vm_map_entry_dispose(vm_map_t map, vm_map_entry_t entry) {
  // The zone is worked out from system_map again, so that flag must not change while the map has
  // entries.
  uma_zfree(map->system_map ? kmapentzone : mapentzone, entry);
}

// ---------------------------------------------------------------------------
// Merging and clipping.

namespace {

// Two entries merge when they touch and agree in everything else that is compared here. With an
// object, b must also continue it: if a is [0x1000, 0x3000) at offset 0x5000, b needs offset
// 0x7000. Without an object offsets mean nothing and are not compared.
bool mergeable(vm_map_entry_t a, vm_map_entry_t b) {  // a directly before b
  return a->end == b->start && a->object.vm_object == b->object.vm_object &&
         (a->object.vm_object == nullptr || a->offset + (a->end - a->start) == b->offset) &&
         a->eflags == b->eflags && a->protection == b->protection && a->max_protection == b->max_protection &&
         a->inheritance == b->inheritance && a->wired_count == b->wired_count;
}

}  // namespace

// Merges entry with the neighbour on either side where possible. The neighbour is the one freed,
// so a pointer to entry stays good, while saved pointers to its neighbours may not. An entry in
// transition is skipped because a wiring pass still has to come back to it.
extern "C" void vm_map_simplify_entry(vm_map_t map, vm_map_entry_t entry) {
  if (entry->eflags & (ENTRY_IN_TRANSITION | ENTRY_SUBMAP)) return;
  vm_map_entry_t prev = entry->prev;
  if (prev != &map->header && mergeable(prev, entry)) {
    vm_map_entry_unlink(map, prev);
    entry->start = prev->start;
    entry->offset = prev->offset;
    // Unlinking prev made its range count as free space behind the entry before it. entry covers
    // that range now, so the gap has to be worked out again.
    if (entry->prev != &map->header) vm_map_entry_resize_free(map, entry->prev);
    // Each entry holds its own reference on the object; two entries have become one, so one
    // reference is given back.
    if (prev->object.vm_object != nullptr) vm_object_deallocate(prev->object.vm_object);
    vm_map_entry_dispose(map, prev);
  }
  vm_map_entry_t next = entry->next;
  if (next != &map->header && mergeable(entry, next)) {
    vm_map_entry_unlink(map, next);
    entry->end = next->end;
    vm_map_entry_resize_free(map, entry);
    if (next->object.vm_object != nullptr) vm_object_deallocate(next->object.vm_object);
    vm_map_entry_dispose(map, next);
  }
}

extern "C" void _vm_map_clip_start(vm_map_t map, vm_map_entry_t entry, vm_offset_t start) {
  // Merging first avoids needless fragments. It can only widen entry, so start still lies inside
  // it.
  vm_map_simplify_entry(map, entry);
  // Both parts must see the same pages: create the object now.
  if (entry->object.vm_object == nullptr && !map->system_map) give_object(entry);
  vm_map_entry_t new_entry = vm_map_entry_create(map);
  *new_entry = *entry;
  // The new entry takes the lower part. Cutting [0x1000, 0x5000) with offset 0 at 0x3000 gives the
  // new entry [0x1000, 0x3000) at offset 0 and leaves entry as [0x3000, 0x5000) at offset 0x2000.
  // The offset must move before start does, as the distance is taken from the old start.
  new_entry->end = start;
  entry->offset += start - entry->start;
  entry->start = start;
  // entry->start has to be raised before this, because linking measures the new entry's gap up to
  // it; here the gap comes out as zero.
  vm_map_entry_link(map, entry->prev, new_entry);
  // Two entries name the object now, so it needs a second reference. Submaps are not counted this
  // way.
  if (!(entry->eflags & ENTRY_SUBMAP)) vm_object_reference(new_entry->object.vm_object);
}

extern "C" void _vm_map_clip_end(vm_map_t map, vm_map_entry_t entry, vm_offset_t end) {
  if (entry->object.vm_object == nullptr && !map->system_map) give_object(entry);
  vm_map_entry_t new_entry = vm_map_entry_create(map);
  *new_entry = *entry;
  new_entry->start = entry->end = end;
  // The new entry takes the upper part, so its offset moves on: cutting [0x1000, 0x5000) with
  // offset 0 at 0x3000 gives it 0x2000. The start and offset of entry stay as they are.
  new_entry->offset += end - entry->start;
  vm_map_entry_link(map, entry, new_entry);
  if (!(entry->eflags & ENTRY_SUBMAP)) vm_object_reference(new_entry->object.vm_object);
}

// ---------------------------------------------------------------------------
// Insertion and premapping.

extern "C" int vm_map_insert(vm_map_t map, vm_object_t object, uint64_t offset, vm_offset_t start,
                             vm_offset_t end, vm_prot_t prot, vm_prot_t max, int cow) {
  // The caller holds the map lock. No reference is taken on an object passed in: the caller's own
  // goes over to the new entry, which is why kmem_alloc calls vm_object_reference first. On
  // failure it remains with the caller.
  if (start < vm_map_min(map) || end > vm_map_max(map) || start >= end) return KR_INVALID_ADDRESS;
  if (meets_recursive_slot(map, start, end)) return KR_NO_SPACE;
  vm_map_entry_t prev;
  if (vm_map_lookup_entry(map, start, &prev)) return KR_NO_SPACE;
  // start is free, so prev is the entry below it, and the range is free when the next entry begins
  // at or past end.
  if (prev->next != &map->header && prev->next->start < end) return KR_NO_SPACE;

  uint32_t eflags = 0;
  // The object stays shared until the first write fault, when lookup gives the entry a private
  // shadow.
  if (cow & INSERT_COPY_ON_WRITE) eflags |= ENTRY_COW | ENTRY_NEEDS_COPY;
  if (cow & INSERT_NOFAULT) eflags |= ENTRY_NOFAULT;
  if (cow & INSERT_NOSYNC) eflags |= ENTRY_NOSYNC;
  if (cow & INSERT_NOCOREDUMP) eflags |= ENTRY_NOCOREDUMP;
  if (cow & INSERT_FORCE_CORE) eflags |= ENTRY_FORCE_CORE;
  if (cow & INSERT_PHYS_CONTIG) eflags |= ENTRY_PHYS_CONTIG;
  if (cow & INSERT_NOFAULT_OK) eflags |= ENTRY_NOFAULT_OK;
  if (cow & INSERT_RESERVATION) eflags |= ENTRY_RESERVATION;

  if (object != nullptr) {
    VM_OBJECT_LOCK(object);
    // vm_map_entry_delete uses OBJ_ONE_MAPPING to free pages early. With a second reference or a
    // shadow the pages may be seen elsewhere, so the flag has to go.
    if (object->ref_count > 1 || object->shadow_count != 0) vm_object_clear_flag(object, OBJ_ONE_MAPPING);
    VM_OBJECT_UNLOCK(object);
  } else if (prev != &map->header && prev->eflags == eflags && prev->end == start && prev->wired_count == 0 &&
             vm_object_coalesce(prev->object.vm_object, static_cast<vm_pindex_t>(off_to_idx(prev->offset)),
                                prev->end - prev->start, end - prev->end)) {
    // Extend the previous entry when nothing but its end differs.
    if (prev->inheritance == VM_INHERIT_DEFAULT && prev->protection == prot && prev->max_protection == max) {
      // Just the added part is counted: extending [0x1000, 0x3000) to 0x5000 adds 0x2000. No entry
      // is made in this case, so a caller that needs a separate one, such as vm_map_stack, has to
      // cut it off afterwards.
      account_add(map, prev, end - prev->end);
      prev->end = end;
      vm_map_entry_resize_free(map, prev);
      vm_map_simplify_entry(map, prev);
      return KR_SUCCESS;
    }
    // Otherwise share the extended object.
    object = prev->object.vm_object;
    // The new entry continues the object where prev ends: behind a prev of 0x2000 bytes at offset
    // 0 it starts at offset 0x2000, and it needs a reference of its own.
    offset = prev->offset + (prev->end - prev->start);
    vm_object_reference(object);
  }

  vm_map_entry_t e = vm_map_entry_create(map);
  bzero(e, sizeof *e);
  e->start = start;
  e->end = end;
  e->eflags = eflags;
  e->object.vm_object = object;
  e->offset = offset;
  e->avail_ssize = 0;
  e->inheritance = VM_INHERIT_DEFAULT;
  e->protection = prot;
  e->max_protection = max;
  e->wired_count = 0;
  vm_map_entry_link(map, prev, e);
  account_add(map, e, end - start);

  // Premapping merely saves later faults, so it comes after the entry is complete and its outcome
  // is not reported.
  if (cow & (INSERT_PREFAULT | INSERT_PREFAULT_PARTIAL))
    vm_map_pmap_enter(map, start, prot, object, static_cast<vm_pindex_t>(off_to_idx(offset)), end - start,
                      cow & INSERT_PREFAULT_PARTIAL);
  return KR_SUCCESS;
}

extern "C" void vm_map_pmap_enter(vm_map_t map, vm_offset_t addr, vm_prot_t prot, vm_object_t object,
                                  vm_pindex_t pindex, vm_size_t size, int flags) {
  constexpr vm_size_t kPartialLimit = 96;
  // Enters pages that are already in memory, so that the first access to them needs no fault.
  // Nothing is read in here: pages that are missing, busy or not fully valid are left to the fault
  // handler. Without a right to read or execute there is nothing worth entering.
  if ((prot & (VM_PROT_READ | VM_PROT_EXECUTE)) == 0 || object == nullptr) return;
  VM_OBJECT_LOCK(object);
  if (object->type == OBJT_DEVICE) {
    pmap_object_init_pt(map->pmap, addr, object, pindex, size);
    VM_OBJECT_UNLOCK(object);
    return;
  }
  vm_size_t psize = atop(size);
  // Just vnode objects get past this point. With the partial flag, a large range over an object
  // with many resident pages is skipped: 200 pages with 150 resident are skipped, 200 with 50
  // resident are not.
  if (object->type != OBJT_VNODE || ((flags & INSERT_PREFAULT_PARTIAL) && psize > kPartialLimit &&
                                     static_cast<vm_size_t>(object->resident_count) > kPartialLimit)) {
    VM_OBJECT_UNLOCK(object);
    return;
  }
  // The range is cut at the object's end: an object of 10 pages, a pindex of 8 and 5 pages asked
  // for leave 2.
  if (psize + pindex > object->size) {
    if (object->size < pindex) {
      VM_OBJECT_UNLOCK(object);
      return;
    }
    psize = static_cast<vm_size_t>(object->size - pindex);
  }
  vm_page_t p = object->pages.first();
  if (p != nullptr && p->pindex < pindex) {
    p = object->root = vm_page_splay(pindex, object->root);
    // The splay may stop at the page just below pindex; the next one in the list is then the first
    // at or past it.
    if (p->pindex < pindex) p = object->pages.next(p);
  }
  vm_page_t mpte = nullptr;
  mtx_lock(&vm_page_queue_mtx);
  for (; p != nullptr && p->pindex - pindex < psize; p = object->pages.next(p)) {
    // Entering pages can use up memory for page tables, and mere advice must not eat into the
    // reserve of free pages.
    if ((flags & INSERT_PREFAULT_MADVISE) && cnt.v_free_count < cnt.v_free_reserved) break;
    if (p->valid == VM_PAGE_BITS_ALL && p->busy == 0 && (p->flags & (PG_BUSY | PG_FAKE)) == 0) {
      if (vm_page_is_cached(p)) vm_page_deactivate(p);
      // mpte hands the page-table page of one call to the next, so that neighbouring pages need
      // not look it up again.
      mpte = pmap_enter_quick(map->pmap, addr + ptoa(static_cast<vm_offset_t>(p->pindex - pindex)), p, mpte);
    }
  }
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(object);
}

extern "C" int vm_map_find(vm_map_t map, vm_object_t object, uint64_t offset, vm_offset_t *addr,
                           vm_size_t length, int find_space, vm_prot_t prot, vm_prot_t max, int cow) {
  vm_offset_t start = *addr;
  vm_map_lock(map);
  // Search and insertion happen under one lock, so nobody can take the range in between. Without
  // find_space the given address is used as it stands, and an occupied range comes back as
  // KR_NO_SPACE.
  if (find_space) {
    if (vm_map_findspace(map, start, length, addr)) {
      vm_map_unlock(map);
      return KR_NO_SPACE;
    }
    start = *addr;
  }
  int result = vm_map_insert(map, object, offset, start, start + length, prot, max, cow);
  vm_map_unlock(map);
  return result;
}

extern "C" int vm_map_submap(vm_map_t map, vm_offset_t start, vm_offset_t end, vm_map_t submap) {
  // Turns one existing entry without an object into a window on submap; kmem_suballoc makes such
  // an entry just before the call. The range must end up covered by exactly that one entry. A
  // hole, several entries, an object or copy-on-write leaves this result standing.
  int result = KR_INVALID_ARGUMENT;
  vm_map_lock(map);
  range_check(map, start, end);
  vm_map_entry_t entry;
  if (vm_map_lookup_entry(map, start, &entry))
    clip_start(map, entry, start);
  else
    entry = entry->next;
  if (entry != &map->header && entry->start < end) {
    clip_end(map, entry, end);
    if (entry->start == start && entry->end == end && (entry->eflags & ENTRY_COW) == 0 &&
        entry->object.vm_object == nullptr) {
      entry->object.sub_map = submap;
      entry->eflags |= ENTRY_SUBMAP;
      result = KR_SUCCESS;
    }
  }
  vm_map_unlock(map);
  return result;
}

// ---------------------------------------------------------------------------
// Attributes of ranges.

extern "C" int vm_map_protect(vm_map_t map, vm_offset_t start, vm_offset_t end, vm_prot_t new_prot,
                              int set_max) {
  vm_map_lock(map);
  range_check(map, start, end);
  vm_map_entry_t entry;
  bool inside = vm_map_lookup_entry(map, start, &entry);
  // When start lies in a hole the walk begins at the next entry. Holes further on are passed over
  // too and are not an error.
  if (!inside) entry = entry->next;
  // Check the whole range before changing anything, clipping included.
  for (vm_map_entry_t cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
    if (cur->eflags & ENTRY_SUBMAP) {
      vm_map_unlock(map);
      return KR_INVALID_ARGUMENT;
    }
    // The new rights must lie within the maximum: asking for write where the maximum is read and
    // execute fails. This applies with set_max as well, so the maximum can shrink here but not
    // grow.
    if ((new_prot & cur->max_protection) != new_prot) {
      vm_map_unlock(map);
      return KR_PROTECTION_FAILURE;
    }
  }
  if (inside) clip_start(map, entry, start);
  for (vm_map_entry_t cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
    clip_end(map, cur, end);
    vm_prot_t old_prot = cur->protection;
    if (set_max) {
      // A lower maximum takes away current rights above it and adds none: read and write under a
      // new maximum of read and execute leaves read.
      cur->max_protection = new_prot;
      cur->protection = new_prot & old_prot;
    } else {
      cur->protection = new_prot;
    }
    if (cur->protection != old_prot) {
      // The hardware mapping of a copy-on-write entry is not given write access even when the
      // entry allows writing, so that a write still faults and lookup can make the copy first.
      vm_prot_t mask = (cur->eflags & ENTRY_COW) ? static_cast<vm_prot_t>(~VM_PROT_WRITE) : VM_PROT_ALL;
      pmap_protect(map->pmap, cur->start, cur->end, cur->protection & mask);
    }
    vm_map_simplify_entry(map, cur);
  }
  vm_map_unlock(map);
  return KR_SUCCESS;
}

extern "C" int vm_map_inherit(vm_map_t map, vm_offset_t start, vm_offset_t end, vm_inherit_t new_inheritance) {
  // Anything above VM_INHERIT_NONE is refused before the map is locked.
  if (new_inheritance > VM_INHERIT_NONE) return KR_INVALID_ARGUMENT;
  vm_map_lock(map);
  range_check(map, start, end);
  vm_map_entry_t entry;
  if (vm_map_lookup_entry(map, start, &entry))
    clip_start(map, entry, start);
  else
    entry = entry->next;
  for (; entry != &map->header && entry->start < end; entry = entry->next) {
    clip_end(map, entry, end);
    entry->inheritance = new_inheritance;
    vm_map_simplify_entry(map, entry);
  }
  vm_map_unlock(map);
  return KR_SUCCESS;
}

extern "C" int vm_map_madvise(vm_map_t map, vm_offset_t start, vm_offset_t end, int behav) {
  bool modify;
  // Advice comes in two kinds. One is recorded in the entries' flags and needs the write lock and
  // clipped entries; the other acts on the pages at once and leaves the entries whole, working out
  // the part in range by arithmetic.
  switch (behav) {
    case VM_MADV_NORMAL:
    case VM_MADV_SEQUENTIAL:
    case VM_MADV_RANDOM:
    case VM_MADV_NOSYNC:
    case VM_MADV_AUTOSYNC:
    case VM_MADV_NOCORE:
    case VM_MADV_CORE:
      modify = true;
      break;
    case VM_MADV_WILLNEED:
    case VM_MADV_DONTNEED:
    case VM_MADV_FREE:
      modify = false;
      break;
    default:
      return KR_INVALID_ARGUMENT;
  }
  if (modify)
    vm_map_lock(map);
  else
    vm_map_lock_read(map);
  range_check(map, start, end);
  vm_map_entry_t entry;
  bool inside = vm_map_lookup_entry(map, start, &entry);
  if (!inside) entry = entry->next;
  if (modify) {
    if (inside) clip_start(map, entry, start);
    for (vm_map_entry_t cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
      if (cur->eflags & ENTRY_SUBMAP) continue;
      clip_end(map, cur, end);
      switch (behav) {
        case VM_MADV_NORMAL: cur->eflags &= ~ENTRY_BEHAV_MASK; break;
        case VM_MADV_SEQUENTIAL: cur->eflags = (cur->eflags & ~ENTRY_BEHAV_MASK) | ENTRY_BEHAV_SEQUENTIAL; break;
        case VM_MADV_RANDOM: cur->eflags = (cur->eflags & ~ENTRY_BEHAV_MASK) | ENTRY_BEHAV_RANDOM; break;
        case VM_MADV_NOSYNC: cur->eflags |= ENTRY_NOSYNC; break;
        case VM_MADV_AUTOSYNC: cur->eflags &= ~ENTRY_NOSYNC; break;
        // The two core-dump flags exclude each other, so setting one clears the other.
        case VM_MADV_NOCORE: cur->eflags = (cur->eflags & ~ENTRY_FORCE_CORE) | ENTRY_NOCOREDUMP; break;
        case VM_MADV_CORE: cur->eflags = (cur->eflags & ~ENTRY_NOCOREDUMP) | ENTRY_FORCE_CORE; break;
      }
      vm_map_simplify_entry(map, cur);
    }
    vm_map_unlock(map);
    return KR_SUCCESS;
  }
  for (vm_map_entry_t cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
    if (cur->eflags & ENTRY_SUBMAP) continue;
    vm_pindex_t pindex = static_cast<vm_pindex_t>(off_to_idx(cur->offset));
    long count = static_cast<long>(atop(cur->end - cur->start));
    vm_offset_t use_start = cur->start;
    // Just the part inside the range is advised. For an entry [0x1000, 0x9000) at offset 0, a
    // range of [0x3000, 0x6000) and 4 KiB pages, pindex becomes 2, use_start 0x3000 and count 8 -
    // 2 - 3 = 3.
    if (cur->start < start) {
      pindex += static_cast<vm_pindex_t>(atop(start - cur->start));
      count -= static_cast<long>(atop(start - cur->start));
      use_start = start;
    }
    if (cur->end > end) count -= static_cast<long>(atop(cur->end - end));
    if (count <= 0) continue;
    vm_object_madvise(cur->object.vm_object, pindex, static_cast<int>(count), behav);
    if (behav == VM_MADV_WILLNEED)
      vm_map_pmap_enter(map, use_start, cur->protection, cur->object.vm_object, pindex,
                        ptoa(static_cast<vm_size_t>(count)), INSERT_PREFAULT_MADVISE);
  }
  vm_map_unlock_read(map);
  return KR_SUCCESS;
}

extern "C" bool vm_map_check_protection(vm_map_t map, vm_offset_t start, vm_offset_t end, vm_prot_t protection) {
  vm_map_entry_t entry;
  // Walks from entry to entry; a hole or an entry that lacks one of the rights ends the walk with
  // false. start is looked up even for an empty range, so start == end gives true only when start
  // is mapped.
  if (!vm_map_lookup_entry(map, start, &entry)) return false;
  while (start < end) {
    if (entry == &map->header || start < entry->start) return false;
    if ((entry->protection & protection) != protection) return false;
    start = entry->end;
    entry = entry->next;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Wiring.

namespace {

// Sleeps on an entry in transition and relocks. Returns the entry to go on
// with, or null when the saved address vanished (the caller decides).
vm_map_entry_t wait_for_transition(vm_map_t map, vm_map_entry_t entry, vm_offset_t saved_start, int flags,
                                   uint32_t *last_timestamp, bool *vanished) {
  // The pass that holds the entry sees this flag when it clears its mark and then calls
  // vm_map_wakeup. The map is locked on entry and locked again on return.
  entry->eflags |= ENTRY_NEEDS_WAKEUP;
  vm_map_unlock_and_wait(map, (flags & WIRE_USER) != 0);
  vm_map_lock(map);
  *vanished = false;
  // One more is our own relock and the entry is still good. Otherwise it may have been cut or
  // freed and is found again by address; where holes are allowed, a vanished address just moves on
  // to the next entry.
  if (*last_timestamp + 1 != map->timestamp) {
    vm_map_entry_t tmp;
    if (!vm_map_lookup_entry(map, saved_start, &tmp)) {
      if (flags & WIRE_HOLESOK) {
        tmp = tmp->next;
      } else {
        *vanished = true;
        return nullptr;
      }
    }
    entry = tmp;
  }
  *last_timestamp = map->timestamp;
  return entry;
}

// The first entry of [start, end) after the walk (the map may have changed).
vm_map_entry_t refind_first(vm_map_t map, vm_offset_t start, int flags) {
  vm_map_entry_t first;
  bool found = vm_map_lookup_entry(map, start, &first);
  if (!found) {
    if (!(flags & WIRE_HOLESOK)) panic("vm_map_wire: lookup failed");
    first = first->next;
  }
  return first;
}

}  // namespace

namespace {

// One pass of wiring or unwiring over [start, end): the entries met, each
// marked in transition, and where the pass stopped.
struct wire_pass {
  vm_map_t map;
  // end is cut back when a pass stops early, so that the closing walk covers the entries that were
  // marked and no others.
  vm_offset_t start, end;
  int flags;
  vm_map_entry_t first_entry = nullptr;  // null once the map changed under it
  vm_map_entry_t entry = nullptr;
  // The map's timestamp when the entry pointers were last known to be good; a relock with no other
  // change shows exactly one more.
  uint32_t last_timestamp = 0;
  bool unlocked = false;  // ended before marking anything: map already unlocked
};

// Whether the pass must stop at a hole after the current entry.
bool hole_follows(const wire_pass &w) {
  // Space behind the last entry of the range is no hole. For a range ending at 0x3000, an entry
  // ending at 0x3000 passes, while one ending at 0x2000 needs a successor that starts at 0x2000.
  vm_map_entry_t e = w.entry;
  return (w.flags & WIRE_HOLESOK) == 0 && e->end < w.end &&
         (e->next == &w.map->header || e->next->start > e->end);
}

// Locks the map and marks each entry of the range in transition (clipped to
// it), waiting out entries another pass holds, and hands each marked entry
// to `step`, which returns KR_SUCCESS to go on or the error that ends the
// pass (after cutting w.end back to where it stopped). The map stays locked
// unless w.unlocked is set.
template <class Step>
int mark_range(wire_pass &w, Step step) {
  vm_map_t map = w.map;
  vm_map_lock(map);
  range_check(map, w.start, w.end);
  if (!vm_map_lookup_entry(map, w.start, &w.first_entry)) {
    if (w.flags & WIRE_HOLESOK) {
      w.first_entry = w.first_entry->next;
    } else {
      vm_map_unlock(map);
      w.unlocked = true;
      return KR_INVALID_ADDRESS;
    }
  }
  w.last_timestamp = map->timestamp;
  w.entry = w.first_entry;
  while (w.entry != &map->header && w.entry->start < w.end) {
    vm_map_entry_t entry = w.entry;
    // Another pass owns this entry and its wired_count may still be provisional, so it is waited
    // out. The loop then tests the entry again, as it may have been taken once more.
    if (entry->eflags & ENTRY_IN_TRANSITION) {
      vm_offset_t saved_start = w.start >= entry->start ? w.start : entry->start;
      bool vanished;
      vm_map_entry_t next = wait_for_transition(map, entry, saved_start, w.flags, &w.last_timestamp, &vanished);
      if (vanished) {
        // When start itself is gone nothing has been marked yet, and the pass can simply leave.
        // Further on, the entries below saved_start carry marks, so end is cut there and the map
        // stays locked for the caller to clear them.
        if (saved_start == w.start) {
          vm_map_unlock(map);
          w.unlocked = true;
          return KR_INVALID_ADDRESS;
        }
        w.end = saved_start;
        w.first_entry = nullptr;
        return KR_INVALID_ADDRESS;
      }
      if (next != entry) w.first_entry = entry == w.first_entry ? next : nullptr;
      w.entry = next;
      continue;
    }
    clip_start(map, entry, w.start);
    clip_end(map, entry, w.end);
    // The mark goes on after clipping, so it covers just the range. From here on
    // vm_map_simplify_entry will not merge the entry and vm_map_delete waits for it, even while
    // the map is unlocked.
    entry->eflags |= ENTRY_IN_TRANSITION;
    int rv = step(w);
    if (rv != KR_SUCCESS) return rv;
    // step may have moved w.entry to a later piece of a clipped entry, so the advance starts from
    // there and not from the local pointer.
    w.entry = w.entry->next;
  }
  return KR_SUCCESS;
}

}  // namespace

extern "C" int vm_map_wire(vm_map_t map, vm_offset_t start, vm_offset_t end, int flags) {
  // Wiring has two stages. mark_range marks each entry and has its pages faulted in; a second walk
  // then confirms the wirings or takes them back, depending on rv, and clears the marks. Each
  // system wiring is counted, while user wiring counts once for an entry however often it is asked
  // for.
  bool user_wire = (flags & WIRE_USER) != 0;
  wire_pass w{map, start, end, flags};
  int rv = mark_range(w, [&](wire_pass &) {
    vm_map_entry_t entry = w.entry;
    if (entry->wired_count == 0) {
      // The count goes up before the map is unlocked, so lookup already treats the entry as wired
      // while its pages are faulted in.
      entry->wired_count = 1;
      vm_offset_t saved_start = entry->start, saved_end = entry->end;
      bool fictitious = fictitious_entry(entry);
      // The map is unlocked during the faults. The in-transition mark keeps the entry from being
      // merged or deleted meanwhile, but it may still be clipped, which is why the range is saved
      // first.
      vm_map_unlock(map);
      int error = vm_fault_wire(map, saved_start, saved_end, user_wire, fictitious);
      vm_map_lock(map);
      if (w.last_timestamp + 1 != map->timestamp) {
        // The entry may have been clipped meanwhile: every piece of it
        // shares the outcome.
        vm_map_entry_t tmp;
        if (!vm_map_lookup_entry(map, saved_start, &tmp)) panic("vm_map_wire: lookup failed");
        w.first_entry = entry == w.first_entry ? tmp : nullptr;
        entry = w.entry = tmp;
        while (entry->end < saved_end) {
          if (error != KR_SUCCESS) entry->wired_count = -1;
          entry = w.entry = entry->next;
        }
      }
      w.last_timestamp = map->timestamp;
      if (error != KR_SUCCESS) {
        // -1 marks an entry whose pages were not wired, so that the closing walk resets the count
        // to 0 and does not try to unwire them.
        entry->wired_count = -1;
        w.end = entry->end;
        return error;
      }
    } else if (!user_wire || (entry->eflags & ENTRY_USER_WIRED) == 0) {
      // The pages are wired already, so one more count is enough. A repeated user wiring does not
      // come here.
      entry->wired_count++;
    }
    if (hole_follows(w)) {
      w.end = entry->end;
      return KR_INVALID_ADDRESS;
    }
    return KR_SUCCESS;
  });
  if (w.unlocked) return rv;
  bool need_wakeup = false;
  vm_map_entry_t entry = w.first_entry != nullptr ? w.first_entry : refind_first(map, start, flags);
  for (; entry != &map->header && entry->start < w.end; entry = entry->next) {
    if (rv == KR_SUCCESS) {
      if (user_wire) entry->eflags |= ENTRY_USER_WIRED;
    } else if (entry->wired_count == -1) {
      entry->wired_count = 0;  // the failed entry was never wired
    } else {
      // Takes back exactly what the step added: an entry that was user wired before got no extra
      // count from a user request and loses none. The pages are let go when no other wiring is
      // left.
      if (!user_wire || (entry->eflags & ENTRY_USER_WIRED) == 0) entry->wired_count--;
      if (entry->wired_count == 0) vm_fault_unwire(map, entry->start, entry->end, fictitious_entry(entry));
    }
    KASSERT(entry->eflags & ENTRY_IN_TRANSITION, ("vm_map_wire: in-transition flag missing"));
    entry->eflags &= ~ENTRY_IN_TRANSITION;
    if (entry->eflags & ENTRY_NEEDS_WAKEUP) {
      entry->eflags &= ~ENTRY_NEEDS_WAKEUP;
      need_wakeup = true;
    }
    // This has to follow the clearing of the mark, since an entry in transition is not merged.
    // Pieces cut at the ends of the range can join their neighbours again here.
    vm_map_simplify_entry(map, entry);
  }
  vm_map_unlock(map);
  // One wakeup serves all the entries of the range; each waiter looks at its own entry again.
  if (need_wakeup) vm_map_wakeup(map);
  return rv;
}

extern "C" int vm_map_unwire(vm_map_t map, vm_offset_t start, vm_offset_t end, int flags) {
  // The marking stage just checks the range, and counts are lowered in the second walk when rv is
  // KR_SUCCESS, so a refused request changes no wiring.
  bool user_unwire = (flags & WIRE_USER) != 0;
  wire_pass w{map, start, end, flags};
  int rv = mark_range(w, [&](wire_pass &) {
    if (hole_follows(w)) {
      w.end = w.entry->end;
      return KR_INVALID_ADDRESS;
    }
    // A system unwiring needs a system wiring.
    if (!user_unwire && system_wired_count(w.entry) == 0) {
      w.end = w.entry->end;
      return KR_INVALID_ARGUMENT;
    }
    return KR_SUCCESS;
  });
  if (w.unlocked) return rv;
  bool need_wakeup = false;
  vm_map_entry_t entry = w.first_entry != nullptr ? w.first_entry : refind_first(map, start, flags);
  for (; entry != &map->header && entry->start < w.end; entry = entry->next) {
    // User unwiring passes over entries that have no user wiring. A count of 2, one user and one
    // system wiring, falls to 1 and the pages stay wired.
    if (rv == KR_SUCCESS && (!user_unwire || (entry->eflags & ENTRY_USER_WIRED))) {
      if (user_unwire) entry->eflags &= ~ENTRY_USER_WIRED;
      entry->wired_count--;
      if (entry->wired_count == 0) vm_fault_unwire(map, entry->start, entry->end, fictitious_entry(entry));
    }
    entry->eflags &= ~ENTRY_IN_TRANSITION;
    if (entry->eflags & ENTRY_NEEDS_WAKEUP) {
      entry->eflags &= ~ENTRY_NEEDS_WAKEUP;
      need_wakeup = true;
    }
    vm_map_simplify_entry(map, entry);
  }
  vm_map_unlock(map);
  if (need_wakeup) vm_map_wakeup(map);
  return rv;
}

// ---------------------------------------------------------------------------
// Sync and deletion.

extern "C" int vm_map_sync(vm_map_t map, vm_offset_t start, vm_offset_t end, int syncio, int invalidate) {
  vm_map_lock_read(map);
  range_check(map, start, end);
  vm_map_entry_t entry;
  if (!vm_map_lookup_entry(map, start, &entry)) {
    vm_map_unlock_read(map);
    return KR_INVALID_ADDRESS;
  }
  // An empty range stands for the whole entry that contains start.
  if (start == end) {
    start = entry->start;
    end = entry->end;
  }
  // The first walk only checks, so that a hole or a user-wired entry is found before anything is
  // written or unmapped.
  for (vm_map_entry_t cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
    if (invalidate && (cur->eflags & ENTRY_USER_WIRED)) {
      vm_map_unlock_read(map);
      return KR_INVALID_ARGUMENT;
    }
    if (end > cur->end && (cur->next == &map->header || cur->end != cur->next->start)) {
      vm_map_unlock_read(map);
      return KR_INVALID_ADDRESS;
    }
  }
  if (invalidate) {
    if (!debug_mpsafevm) mtx_lock(&Giant);
    // The mappings go before the objects give up the pages, so this map cannot go on using a page
    // that has been thrown out.
    pmap_remove(map->pmap, start, end);
    if (!debug_mpsafevm) mtx_unlock(&Giant);
  }
  for (vm_map_entry_t cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
    uint64_t offset = cur->offset + (start - cur->start);
    vm_size_t size = (end <= cur->end ? end : cur->end) - start;
    vm_object_t object;
    if (cur->eflags & ENTRY_SUBMAP) {
      vm_map_t smap = cur->object.sub_map;
      vm_map_entry_t tentry;
      vm_map_lock_read(smap);
      (void)vm_map_lookup_entry(smap, static_cast<vm_offset_t>(offset), &tentry);
      vm_size_t tsize = tentry->end - static_cast<vm_offset_t>(offset);
      if (tsize < size) size = tsize;
      object = tentry->object.vm_object;
      offset = tentry->offset + (offset - tentry->start);
      vm_map_unlock_read(smap);
    } else {
      object = cur->object.vm_object;
    }
    vm_object_sync(object, offset, size, syncio, invalidate);
    start += size;
  }
  vm_map_unlock_read(map);
  return KR_SUCCESS;
}

namespace {

void vm_map_entry_unwire(vm_map_t map, vm_map_entry_t entry) {
  // Drops all wirings of an entry at once, however many are counted; the entry is about to be
  // deleted.
  vm_fault_unwire(map, entry->start, entry->end, fictitious_entry(entry));
  entry->wired_count = 0;
}

void vm_map_entry_delete(vm_map_t map, vm_map_entry_t entry) {
  // The caller must have unwired and unmapped the range already. What goes here is the entry
  // itself, its share of the map's size, its reference on the object and its memory.
  vm_map_entry_unlink(map, entry);
  vm_size_t size = entry->end - entry->start;
  account_sub(map, entry, size);
  vm_object_t object = entry->object.vm_object;
  if (!(entry->eflags & ENTRY_SUBMAP) && object != nullptr) {
    vm_pindex_t count = static_cast<vm_pindex_t>(atop(size));
    vm_pindex_t first = static_cast<vm_pindex_t>(off_to_idx(entry->offset)), last = first + count;
    VM_OBJECT_LOCK(object);
    // Pages behind a range only this mapping could see go at once.
    if (object->ref_count != 1 &&
        ((object->flags & (OBJ_NO_SPLIT | OBJ_ONE_MAPPING)) == OBJ_ONE_MAPPING || object == kernel_object ||
         object == kmem_object) &&
        vm_object_anonymous(object)) {
      vm_object_collapse(object);
      vm_object_page_remove(object, first, last, 0);
      if (object->type == OBJT_SWAP) swap_pager_freespace(object, first, count);
      // When the range reaches the object's end the object shrinks to where the range began: 10
      // pages with [6, 10) removed leave 6.
      if (last >= object->size && first < object->size) object->size = first;
    }
    VM_OBJECT_UNLOCK(object);
    // Gives back the entry's own reference. When it is the last one the pages go with the object,
    // so the early removal above leaves out a ref_count of 1.
    vm_object_deallocate(object);
  }
  vm_map_entry_dispose(map, entry);
}

}  // namespace

extern "C" int vm_map_delete(vm_map_t map, vm_offset_t start, vm_offset_t end) {
  vm_map_entry_t entry;
  // The caller holds the map lock, but it may be released and taken again while waiting below, so
  // entry pointers saved before the call must not be used after it.
  if (!vm_map_lookup_entry(map, start, &entry)) {
    entry = entry->next;
  } else {
    clip_start(map, entry, start);
  }
  while (entry != &map->header && entry->start < end) {
    // Kernel maps and their submaps free wired memory themselves; other
    // maps wait for system wirings to go.
    bool kernel_side = map == kernel_map || map->system_map || map->pmap == kernel_pmap;
    if ((entry->eflags & ENTRY_IN_TRANSITION) || (!kernel_side && system_wired_count(entry) != 0)) {
      // The address is remembered because the entry itself may be freed or merged during the
      // sleep.
      vm_offset_t saved_start = entry->start;
      entry->eflags |= ENTRY_NEEDS_WAKEUP;
      uint32_t last_timestamp = map->timestamp;
      vm_map_unlock_and_wait(map, 0);
      vm_map_lock(map);
      if (last_timestamp + 1 != map->timestamp) {
        vm_map_entry_t tmp;
        if (!vm_map_lookup_entry(map, saved_start, &tmp)) {
          entry = tmp->next;
        } else {
          entry = tmp;
          // The entry found may begin below the saved address by now; it is cut again so that
          // nothing below the range is deleted.
          clip_start(map, entry, saved_start);
        }
      }
      continue;
    }
    clip_end(map, entry, end);
    // Read after clipping, which may have put a new entry behind this one, and before entry is
    // freed.
    vm_map_entry_t next = entry->next;
    // The order matters: unwire while the mappings still exist, then remove the mappings, then let
    // go of the object. If the object went first, its pages could be put to another use while
    // still mapped here.
    if (entry->wired_count != 0) vm_map_entry_unwire(map, entry);
    bool giant = !map->system_map && !debug_mpsafevm;
    if (giant) mtx_lock(&Giant);
    pmap_remove(map->pmap, entry->start, entry->end);
    if (giant) mtx_unlock(&Giant);
    vm_map_entry_delete(map, entry);
    entry = next;
  }
  return KR_SUCCESS;
}

extern "C" int vm_map_remove(vm_map_t map, vm_offset_t start, vm_offset_t end) {
  vm_map_lock(map);
  range_check(map, start, end);
  int result = vm_map_delete(map, start, end);
  vm_map_unlock(map);
  return result;
}

// ---------------------------------------------------------------------------
// Address spaces.

extern "C" struct vmspace *vmspace_alloc(vm_offset_t min, vm_offset_t max) {
  vm_map_startup();
  vmspace_zone_ready();
  auto *vm = static_cast<struct vmspace *>(uma_zalloc(vmspace_zone, M_WAITOK));
  _vm_map_init(&vm->vm_map, min, max);
  // The zone's initialiser has already set up the physical map; it is just attached here. The one
  // reference set next belongs to the caller.
  vm->vm_map.pmap = vmspace_pmap(vm);
  vm->vm_refcnt = 1;
  vm->vm_shm = nullptr;
  vm->vm_swrss = vm->vm_tsize = vm->vm_dsize = vm->vm_ssize = 0;
  vm->vm_taddr = vm->vm_daddr = vm->vm_maxsaddr = 0;
  vm->vm_exitingcnt = 0;
  vm->vm_extra = 0;
  return vm;
}

namespace {

void vmspace_dofree(struct vmspace *vm) {
  if (vm->vm_shm != nullptr) shmexit(vm);
  vm_map_lock(&vm->vm_map);
  (void)vm_map_delete(&vm->vm_map, vm_map_min(&vm->vm_map), vm_map_max(&vm->vm_map));
  vm_map_unlock(&vm->vm_map);
  // The item goes back with its locks and physical map still set up for the next vmspace_alloc, so
  // the map has to be empty by now.
  uma_zfree(vmspace_zone, vm);
}

// Lowers a counter atomically; returns its old value.
int32_t atomic_drop(int32_t *counter) {
  // The exchange is retried until no other processor changed the counter between the read and the
  // write. Because the old value is returned, a single caller sees 1 and knows that its drop was
  // the last.
  auto *p = reinterpret_cast<volatile u_int *>(counter);
  u_int old;
  do {
    old = *p;
  } while (!atomic_cmpset_int(p, old, old - 1));
  return static_cast<int32_t>(old);
}

}  // namespace

extern "C" void vmspace_free(struct vmspace *vm) {
  if (vm->vm_refcnt == 0) panic("vmspace_free: attempt to free already freed vmspace");
  // Two counts keep the space alive. With vm_refcnt 1 and vm_exitingcnt 1, this call lowers
  // vm_refcnt to 0 and frees nothing; a later vmspace_exitfree lowers the other to 0 and frees the
  // space.
  if (atomic_drop(&vm->vm_refcnt) == 1 && vm->vm_exitingcnt == 0) vmspace_dofree(vm);
}

extern "C" void vmspace_exitfree(struct proc *p) {
  struct vmspace *vm = p->p_vmspace;
  p->p_vmspace = nullptr;
  if (atomic_drop(&vm->vm_exitingcnt) == 1 && vm->vm_refcnt == 0) vmspace_dofree(vm);
}

extern "C" long vmspace_resident_count(struct vmspace *vm) {
  return static_cast<long>(pmap_resident_count(vmspace_pmap(vm))) + vm->vm_extra;
}

extern "C" long vmspace_wired_count(struct vmspace *vm) {
  return static_cast<long>(pmap_wired_count(vmspace_pmap(vm)));
}

namespace {

void vmspace_map_entry_forked(const struct vmspace *vm1, struct vmspace *vm2, vm_map_entry_t entry) {
  // The child's sizes are added up from the entries it inherits and not copied, so ranges that are
  // not inherited do not count. An entry belongs to data or text by its start and counts up to the
  // segment's end: with data at 0x8050000 of 4 pages, [0x8052000, 0x8058000) adds 2 pages.
  vm_size_t size = entry->end - entry->start;
  account_add(&vm2->vm_map, entry, size);
  if (entry->eflags & (ENTRY_GROWS_DOWN | ENTRY_GROWS_UP)) {
    vm2->vm_ssize += static_cast<int32_t>(atop(round_page(size)));
    return;
  }
  vm_offset_t dend = vm1->vm_daddr + ptoa(static_cast<vm_offset_t>(vm1->vm_dsize));
  vm_offset_t tend = vm1->vm_taddr + ptoa(static_cast<vm_offset_t>(vm1->vm_tsize));
  if (entry->start >= vm1->vm_daddr && entry->start < dend) {
    vm_offset_t e = entry->end < dend ? entry->end : dend;
    vm2->vm_dsize += static_cast<int32_t>(atop(round_page(e - entry->start)));
  } else if (entry->start >= vm1->vm_taddr && entry->start < tend) {
    vm_offset_t e = entry->end < tend ? entry->end : tend;
    vm2->vm_tsize += static_cast<int32_t>(atop(round_page(e - entry->start)));
  }
}

void vm_map_copy_entry(vm_map_t src_map, vm_map_t dst_map, vm_map_entry_t src_entry, vm_map_entry_t dst_entry) {
  if ((dst_entry->eflags | src_entry->eflags) & ENTRY_SUBMAP) return;
  // Wired pages cannot become copy-on-write, as they must stay usable without a fault, so their
  // contents are copied at once.
  if (src_entry->wired_count != 0) {
    vm_fault_copy_entry(dst_map, src_map, dst_entry, src_entry);
    return;
  }
  // Both sides must fault before writing, so that the first write copies.
  if ((src_entry->eflags & ENTRY_NEEDS_COPY) == 0)
    pmap_protect(src_map->pmap, src_entry->start, src_entry->end,
                 src_entry->protection & static_cast<vm_prot_t>(~VM_PROT_WRITE));
  vm_object_t src_object = src_entry->object.vm_object;
  if (src_object != nullptr) {
    VM_OBJECT_LOCK(src_object);
    if (src_object->handle == nullptr && vm_object_anonymous(src_object)) {
      vm_object_collapse(src_object);
      if ((src_object->flags & (OBJ_NO_SPLIT | OBJ_ONE_MAPPING)) == OBJ_ONE_MAPPING) {
        // The split leaves the entry with an object no larger than it needs, so the two processes
        // do not share unrelated pages. It may replace the entry's object, which is therefore read
        // again.
        vm_object_split(src_entry);
        src_object = src_entry->object.vm_object;
      }
    }
    vm_object_reference_locked(src_object);
    vm_object_clear_flag(src_object, OBJ_ONE_MAPPING);
    VM_OBJECT_UNLOCK(src_object);
    dst_entry->object.vm_object = src_object;
    // Both sides are marked, so whichever writes first gets its own shadow in lookup and the other
    // goes on seeing the original pages.
    src_entry->eflags |= ENTRY_COW | ENTRY_NEEDS_COPY;
    dst_entry->eflags |= ENTRY_COW | ENTRY_NEEDS_COPY;
    dst_entry->offset = src_entry->offset;
  } else {
    // No object means that there are no contents to share yet; each side gets an object of its own
    // at its first fault.
    dst_entry->object.vm_object = nullptr;
    dst_entry->offset = 0;
  }
  pmap_copy(dst_map->pmap, src_map->pmap, dst_entry->start, dst_entry->end - dst_entry->start,
            src_entry->start);
}

vm_map_entry_t fork_copy_of(vm_map_t new_map, vm_map_entry_t old_entry) {
  vm_map_entry_t e = vm_map_entry_create(new_map);
  *e = *old_entry;
  // Wirings belong to the parent's entry and are not passed on, so the child's copy starts with
  // none.
  e->eflags &= ~ENTRY_USER_WIRED;
  e->wired_count = 0;
  return e;
}

}  // namespace

extern "C" struct vmspace *vmspace_fork(struct vmspace *vm1) {
  vm_map_t old_map = &vm1->vm_map;
  // The parent's lock is held throughout, because the walk also changes parent entries: it may
  // give them objects, shadows and copy-on-write flags.
  vm_map_lock(old_map);
  struct vmspace *vm2 = vmspace_alloc(vm_map_min(old_map), vm_map_max(old_map));
  vm2->vm_taddr = vm1->vm_taddr;
  vm2->vm_daddr = vm1->vm_daddr;
  vm2->vm_maxsaddr = vm1->vm_maxsaddr;
  vm_map_t new_map = &vm2->vm_map;
  new_map->timestamp = 1;
  new_map->map_flags &= ~MAP_WIREFUTURE;
  for (vm_map_entry_t old_entry = old_map->header.next; old_entry != &old_map->header;
       old_entry = old_entry->next) {
    if (old_entry->eflags & ENTRY_SUBMAP) panic("vm_map_fork: encountered a submap");
    switch (old_entry->inheritance) {
      case VM_INHERIT_NONE:
        break;
      case VM_INHERIT_SHARE: {
        vm_object_t object = old_entry->object.vm_object;
        if (object == nullptr) {
          // Both processes must name the same object, so it is made now; left to the first fault,
          // each side would make its own.
          give_object(old_entry);
          object = old_entry->object.vm_object;
        }
        // The extra reference makes the shadow below a real one.
        vm_object_reference(object);
        if (old_entry->eflags & ENTRY_NEEDS_COPY) {
          vm_object_shadow(&old_entry->object.vm_object, &old_entry->offset,
                           atop(old_entry->end - old_entry->start));
          old_entry->eflags &= ~ENTRY_NEEDS_COPY;
          // The pending copy is settled before sharing, or each side would make a private shadow
          // at its first write. The extra reference moves from the old object to the shadow, which
          // is what the child's entry will name.
          vm_object_reference(old_entry->object.vm_object);
          vm_object_deallocate(object);
          object = old_entry->object.vm_object;
        }
        VM_OBJECT_LOCK(object);
        vm_object_clear_flag(object, OBJ_ONE_MAPPING);
        VM_OBJECT_UNLOCK(object);
        vm_map_entry_t new_entry = fork_copy_of(new_map, old_entry);
        // The parent's entries come in address order, so each new entry belongs at the end of the
        // child's list.
        vm_map_entry_link(new_map, new_map->header.prev, new_entry);
        vmspace_map_entry_forked(vm1, vm2, new_entry);
        pmap_copy(new_map->pmap, old_map->pmap, new_entry->start, old_entry->end - old_entry->start,
                  old_entry->start);
        break;
      }
      case VM_INHERIT_COPY: {
        vm_map_entry_t new_entry = fork_copy_of(new_map, old_entry);
        // The pointer copied from the parent carries no reference of the child's, so it is cleared
        // and the copy below sets the object.
        new_entry->object.vm_object = nullptr;
        vm_map_entry_link(new_map, new_map->header.prev, new_entry);
        vmspace_map_entry_forked(vm1, vm2, new_entry);
        vm_map_copy_entry(old_map, new_map, old_entry, new_entry);
        break;
      }
    }
  }
  vm_map_unlock(old_map);
  return vm2;
}

extern "C" void vmspace_exec(struct proc *p, vm_offset_t min, vm_offset_t max) {
  struct vmspace *oldvm = p->p_vmspace;
  struct vmspace *newvm = vmspace_alloc(min, max);
  newvm->vm_swrss = oldvm->vm_swrss;
  p->p_vmspace = newvm;
  // A running process must switch to the new page tables before the old space is freed, since that
  // may be its last reference.
  if (curthread != nullptr && p == curthread->td_proc) pmap_activate(curthread);
  vmspace_free(oldvm);
}

extern "C" void vmspace_unshare(struct proc *p) {
  struct vmspace *oldvm = p->p_vmspace;
  if (oldvm->vm_refcnt == 1) return;
  struct vmspace *newvm = vmspace_fork(oldvm);
  p->p_vmspace = newvm;
  if (curthread != nullptr && p == curthread->td_proc) pmap_activate(curthread);
  vmspace_free(oldvm);
}

// ---------------------------------------------------------------------------
// Stacks.

extern "C" int vm_map_stack(vm_map_t map, vm_offset_t addrbos, vm_size_t max_ssize, vm_prot_t prot,
                            vm_prot_t max, int cow) {
  int orient = cow & (INSERT_STACK_GROWS_DOWN | INSERT_STACK_GROWS_UP);
  cow &= ~orient;
  if (addrbos < vm_map_min(map) || addrbos > vm_map_max(map)) return KR_NO_SPACE;
  // Just the first init_ssize bytes are mapped. The rest is remembered in avail_ssize for
  // vm_map_growstack, but no entry holds it, so a later mapping may still land there.
  vm_size_t init_ssize = max_ssize < sgrowsiz ? max_ssize : static_cast<vm_size_t>(sgrowsiz);
  struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
  uint64_t vmemlim = p != nullptr ? proc_limit(p, kRlimitVmem) : UINT64_MAX;

  vm_map_lock(map);
  vm_map_entry_t prev_entry;
  // All of max_ssize must be free now, although the address-space limit is tested with just the
  // part that gets mapped.
  if (vm_map_lookup_entry(map, addrbos, &prev_entry) || map->map_size + init_ssize > vmemlim ||
      (prev_entry->next != &map->header && prev_entry->next->start < addrbos + max_ssize)) {
    vm_map_unlock(map);
    return KR_NO_SPACE;
  }
  // For addrbos 0x10000000, max_ssize 0x100000 and init_ssize 0x20000, a stack that grows down
  // starts out as [0x100e0000, 0x10100000) and one that grows up as [0x10000000, 0x10020000).
  // Either has 0xe0000 left to grow.
  vm_offset_t bot;
  if (orient & INSERT_STACK_GROWS_DOWN)
    bot = addrbos + max_ssize - init_ssize;
  else if (orient & INSERT_STACK_GROWS_UP)
    bot = addrbos;
  else
    bot = round_page(addrbos + max_ssize / 2 - init_ssize / 2);
  vm_offset_t top = bot + init_ssize;
  int rv = vm_map_insert(map, nullptr, 0, bot, top, prot, max, cow);
  if (rv == KR_SUCCESS) {
    // The insertion may have extended the previous entry: cut it off.
    if (prev_entry != &map->header) clip_end(map, prev_entry, bot);
    vm_map_entry_t new_entry = prev_entry->next;
    if (new_entry->end != top || new_entry->start != bot) panic("Bad entry start/end for new stack entry");
    new_entry->avail_ssize = max_ssize - init_ssize;
    if (orient & INSERT_STACK_GROWS_DOWN) new_entry->eflags |= ENTRY_GROWS_DOWN;
    if (orient & INSERT_STACK_GROWS_UP) new_entry->eflags |= ENTRY_GROWS_UP;
  }
  vm_map_unlock(map);
  return rv;
}

extern "C" int vm_map_growstack(struct proc *p, vm_offset_t addr) {
  struct vmspace *vm = p->p_vmspace;
  vm_map_t map = &vm->vm_map;
  // Grows the stack entry that borders the gap around addr. KR_SUCCESS is also returned when addr
  // is mapped already or no growable entry borders the gap, so it does not prove that addr is
  // mapped. The limits are read before the map is locked.
  uint64_t stacklim = proc_limit(p, kRlimitStack), vmemlim = proc_limit(p, kRlimitVmem);
  // The stack protection is the ABI's; a process that never ran a program
  // (a kernel process) has none and gets every right.
  const vm_prot_t stack_prot =
      p->p_sysent != nullptr ? static_cast<vm_prot_t>(p->p_sysent->sv_stackprot) : VM_PROT_ALL;

  vm_map_lock_read(map);
  vm_map_entry_t prev_entry;
  if (vm_map_lookup_entry(map, addr, &prev_entry)) {
    vm_map_unlock_read(map);
    return KR_SUCCESS;
  }
  vm_map_entry_t next_entry = prev_entry->next, stack_entry;
  if (!(prev_entry->eflags & ENTRY_GROWS_UP)) {
    if (next_entry == &map->header || !(next_entry->eflags & ENTRY_GROWS_DOWN)) {
      vm_map_unlock_read(map);
      return KR_SUCCESS;
    }
    stack_entry = next_entry;
  } else if (next_entry != &map->header && (next_entry->eflags & ENTRY_GROWS_DOWN)) {
    // Between a stack growing up and one growing down the nearer one grows, and the lower one on a
    // tie.
    stack_entry = addr - prev_entry->end <= next_entry->start - addr ? prev_entry : next_entry;
  } else {
    stack_entry = prev_entry;
  }

  bool down = stack_entry == next_entry;
  vm_offset_t limit;
  vm_size_t grow_amount, max_grow;
  if (down) {
    // Growth stops at the neighbour or, without one, at the remaining allowance. For a stack
    // starting at 0xbfbe0000 and a fault at 0xbfbdd123 the distance is 0x2edd, so grow_amount is
    // 0x3000 with 4 KiB pages.
    limit = prev_entry != &map->header ? prev_entry->end : stack_entry->start - stack_entry->avail_ssize;
    grow_amount = roundup(stack_entry->start - addr, PAGE_SIZE);
    max_grow = stack_entry->start - limit;
  } else {
    limit = next_entry != &map->header ? next_entry->start : stack_entry->end + stack_entry->avail_ssize;
    // end is the first byte outside the stack, so a fault exactly there still needs one byte and
    // thus one page; hence the + 1.
    grow_amount = roundup(addr + 1 - stack_entry->end, PAGE_SIZE);
    max_grow = limit - stack_entry->end;
  }
  if (grow_amount > stack_entry->avail_ssize) {
    vm_map_unlock_read(map);
    return KR_NO_SPACE;
  }
  if (grow_amount > max_grow) {
    // Later faults fail fast: only the room between the neighbours is left.
    vm_map_lock_upgrade(map);
    stack_entry->avail_ssize = max_grow;
    vm_map_unlock(map);
    return KR_NO_SPACE;
  }
  // Growth at or above vm_maxsaddr counts in vm_ssize and against the stack limit. Other growable
  // entries are held just by avail_ssize and the address-space limit.
  bool is_procstack = addr >= vm->vm_maxsaddr;
  uint64_t ssize_bytes = ptoa(static_cast<uint64_t>(vm->vm_ssize));
  if (is_procstack && ssize_bytes + grow_amount > stacklim) {
    vm_map_unlock_read(map);
    return KR_NO_SPACE;
  }
  // The pages really needed have passed the tests above; the rounding up to sgrowsiz is extra and
  // is cut back, not refused. A need of 0x1000 with sgrowsiz 0x20000 and 0x8000 left to grow gives
  // 0x8000.
  grow_amount = roundup(grow_amount, static_cast<vm_size_t>(sgrowsiz));
  if (grow_amount > stack_entry->avail_ssize) grow_amount = stack_entry->avail_ssize;
  if (is_procstack && ssize_bytes + grow_amount > stacklim)
    grow_amount = static_cast<vm_size_t>(stacklim - ssize_bytes);
  if (map->map_size + grow_amount > vmemlim) {
    vm_map_unlock_read(map);
    return KR_NO_SPACE;
  }
  vm_map_lock_upgrade(map);

  int rv;
  vm_offset_t wire_start = 0, wire_end = 0;
  if (down) {
    vm_offset_t new_start = stack_entry->start - grow_amount;
    // The rounded amount may reach past the neighbour or wrap below address zero; the growth then
    // stops at the neighbour.
    if (new_start < limit || new_start > stack_entry->start) {
      stack_entry->avail_ssize = max_grow;
      new_start = limit;
    }
    rv = vm_map_insert(map, nullptr, 0, new_start, stack_entry->start, stack_prot, VM_PROT_ALL, 0);
    if (rv == KR_SUCCESS) {
      // The insertion may have extended the neighbour below instead of making an entry, so the new
      // part is cut off again.
      if (prev_entry != &map->header) clip_end(map, prev_entry, new_start);
      vm_map_entry_t new_entry = prev_entry->next;
      KASSERT(new_entry == stack_entry->prev && new_entry->end == stack_entry->start &&
                  new_entry->start == new_start,
              ("vm_map_growstack: bad new entry"));
      grow_amount = new_entry->end - new_entry->start;
      // Growing down puts a new entry below the old one, and the growth flag and remaining
      // allowance move to it, as it is the lowest now. An allowance of 0x10000 and a growth of
      // 0x3000 leave 0xd000.
      new_entry->avail_ssize = stack_entry->avail_ssize - grow_amount;
      stack_entry->eflags &= ~ENTRY_GROWS_DOWN;
      new_entry->eflags |= ENTRY_GROWS_DOWN;
      wire_start = new_start;
      wire_end = new_entry->end;
    }
  } else {
    vm_offset_t new_end = stack_entry->end + grow_amount;
    if (new_end > limit || new_end < stack_entry->end) {
      stack_entry->avail_ssize = limit - stack_entry->end;
      new_end = limit;
    }
    grow_amount = new_end - stack_entry->end;
    // Growing up just moves the entry's end, provided that its object, if there is one, can be
    // extended to match; if it cannot, the entry keeps its end.
    if (stack_entry->object.vm_object == nullptr ||
        vm_object_coalesce(stack_entry->object.vm_object,
                           static_cast<vm_pindex_t>(off_to_idx(stack_entry->offset)),
                           stack_entry->end - stack_entry->start, grow_amount)) {
      account_add(map, stack_entry, grow_amount);
      wire_start = stack_entry->end;
      stack_entry->end = new_end;
      stack_entry->avail_ssize -= grow_amount;
      vm_map_entry_resize_free(map, stack_entry);
      if (next_entry != &map->header) clip_start(map, next_entry, new_end);
      wire_end = new_end;
      rv = KR_SUCCESS;
    } else {
      rv = KR_FAILURE;
    }
  }
  if (rv == KR_SUCCESS && is_procstack) vm->vm_ssize += static_cast<int32_t>(atop(round_page(grow_amount)));
  vm_map_unlock(map);
  // vm_map_wire takes the map lock itself, so this waits for the unlock. The growth stands even
  // when the wiring fails.
  if (rv == KR_SUCCESS && (map->map_flags & MAP_WIREFUTURE))
    (void)vm_map_wire(map, wire_start, wire_end, (p->p_flag & P_SYSTEM) ? 0 : WIRE_USER);
  return rv;
}

// ---------------------------------------------------------------------------
// The fault handler's lookup.

namespace {

int lookup(vm_map_t *var_map, vm_offset_t vaddr, vm_prot_t fault_typea, vm_map_entry_t *out_entry,
           vm_object_t *object, vm_pindex_t *pindex, vm_prot_t *out_prot, boolean_t *wired, bool locked) {
  // Finds the entry, object and page for a fault. Without `locked` the map is locked here, stays
  // so on KR_SUCCESS until vm_map_lookup_done, and is released on failure. With `locked` the
  // caller's lock is left alone, and whatever would need a submap or a change to the entry gives
  // KR_FAILURE.
  vm_map_t map = *var_map;
retry:
  if (!locked) vm_map_lock_read(map);
  vm_map_entry_t entry = map->root;
  *out_entry = entry;
  // A fault often hits the entry used last, which is at the root, so the splaying lookup is spared
  // in that case.
  if (entry == nullptr || vaddr < entry->start || vaddr >= entry->end) {
    if (!vm_map_lookup_entry(map, vaddr, out_entry)) {
      if (!locked) vm_map_unlock_read(map);
      return KR_INVALID_ADDRESS;
    }
    entry = *out_entry;
  }
  if (entry->eflags & ENTRY_SUBMAP) {
    if (locked) return KR_FAILURE;
    // The search starts over in the submap with the same address. *var_map now names the submap,
    // so the caller later releases the lock that is really held.
    vm_map_t old_map = map;
    *var_map = map = entry->object.sub_map;
    vm_map_unlock_read(old_map);
    goto retry;
  }
  vm_prot_t fault_type = fault_typea;
  // An overriding write is tested against the maximum rights, so it can pass where the current
  // protection forbids writing.
  vm_prot_t prot = (fault_type & VM_PROT_OVERRIDE_WRITE) ? entry->max_protection : entry->protection;
  fault_type &= VM_PROT_ALL;
  if ((fault_type & prot) != fault_type ||
      ((entry->eflags & (ENTRY_USER_WIRED | ENTRY_COW)) == (ENTRY_USER_WIRED | ENTRY_COW) &&
       (fault_type & VM_PROT_WRITE) && (fault_typea & VM_PROT_OVERRIDE_WRITE) == 0)) {
    if (!locked) vm_map_unlock_read(map);
    return KR_PROTECTION_FAILURE;
  }
  *wired = entry->wired_count != 0;
  // For a wired entry all its rights are asked for at once, so that no later access needs a fault.
  // A pending copy of a writable entry is therefore made even on a read fault.
  if (*wired) prot = fault_type = entry->protection;
  if (entry->eflags & ENTRY_NEEDS_COPY) {
    if (fault_type & VM_PROT_WRITE) {
      if (locked) return KR_FAILURE;
      // The first write gets the entry its private shadow.
      vm_map_lock_upgrade(map);
      vm_object_shadow(&entry->object.vm_object, &entry->offset, atop(entry->end - entry->start));
      entry->eflags &= ~ENTRY_NEEDS_COPY;
      vm_map_lock_downgrade(map);
    } else {
      // A read leaves the object shared. The write right is held back, so the first write faults
      // again and takes the branch above.
      prot &= static_cast<vm_prot_t>(~VM_PROT_WRITE);
    }
  }
  if (entry->object.vm_object == nullptr && !map->system_map) {
    if (locked) return KR_FAILURE;
    vm_map_lock_upgrade(map);
    give_object(entry);
    vm_map_lock_downgrade(map);
  }
  *pindex = static_cast<vm_pindex_t>(off_to_idx((vaddr - entry->start) + entry->offset));
  *object = entry->object.vm_object;
  *out_prot = prot;
  return KR_SUCCESS;
}

}  // namespace

extern "C" int vm_map_lookup(vm_map_t *var_map, vm_offset_t vaddr, vm_prot_t fault_typea,
                             vm_map_entry_t *out_entry, vm_object_t *object, vm_pindex_t *pindex,
                             vm_prot_t *out_prot, boolean_t *wired) {
  return lookup(var_map, vaddr, fault_typea, out_entry, object, pindex, out_prot, wired, false);
}

extern "C" int vm_map_lookup_locked(vm_map_t *var_map, vm_offset_t vaddr, vm_prot_t fault_typea,
                                    vm_map_entry_t *out_entry, vm_object_t *object, vm_pindex_t *pindex,
                                    vm_prot_t *out_prot, boolean_t *wired) {
  return lookup(var_map, vaddr, fault_typea, out_entry, object, pindex, out_prot, wired, true);
}

extern "C" void vm_map_lookup_done(vm_map_t map, vm_map_entry_t) { vm_map_unlock_read(map); }

// ---------------------------------------------------------------------------
// Debugger output.

namespace {

const char *const inheritance_name[4] = {"share", "copy", "none", "donate_copy"};

void indent_by(int indent) {
  for (int i = 0; i < indent; i++) db_printf(" ");
}

void map_print(vm_map_t map, int full, int indent) {
  indent_by(indent);
  db_printf("Task map %p: pmap=%p, nentries=%d, version=%u\n", static_cast<void *>(map),
            static_cast<void *>(map->pmap), map->nentries, map->timestamp);
  // The map named by the caller lists its entries even without full; a nested map then gets just
  // its heading line.
  if (!full && indent != 0) return;
  indent += 2;
  for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next) {
    indent_by(indent);
    db_printf("map entry %p: start=%p, end=%p\n", static_cast<void *>(e), reinterpret_cast<void *>(e->start),
              reinterpret_cast<void *>(e->end));
    indent_by(indent);
    db_printf(" prot=%x/%x/%s", e->protection, e->max_protection, inheritance_name[e->inheritance & 3]);
    if (e->wired_count != 0) db_printf(", wired");
    // Neighbouring entries often share one object or submap, which is printed with the first of
    // them.
    bool first_of_its_kind = e->prev == &map->header || e->prev->object.vm_object != e->object.vm_object;
    if (e->eflags & ENTRY_SUBMAP) {
      db_printf(", share=%p, offset=0x%jx\n", static_cast<void *>(e->object.sub_map),
                static_cast<uintmax_t>(e->offset));
      if (first_of_its_kind) map_print(e->object.sub_map, full, indent + 2);
    } else {
      db_printf(", object=%p, offset=0x%jx", static_cast<void *>(e->object.vm_object),
                static_cast<uintmax_t>(e->offset));
      if (e->eflags & ENTRY_COW) db_printf(", copy (%s)", (e->eflags & ENTRY_NEEDS_COPY) ? "needed" : "done");
      db_printf("\n");
      if (first_of_its_kind) vm_object_print(e->object.vm_object, full, indent + 2);
    }
  }
}

void vms_print(struct vmspace *vm) {
  long resident = vmspace_resident_count(vm), wired = vmspace_wired_count(vm);
  db_printf("    vmspace=%p:\n", static_cast<void *>(vm));
  db_printf("\tresident=%10lu (%6lu pages)\n", static_cast<u_long>(ptoa(resident)), static_cast<u_long>(resident));
  db_printf("\twired   =%10lu (%6lu pages)\n", static_cast<u_long>(ptoa(wired)), static_cast<u_long>(wired));
  db_printf("\ttext    =%10lu (%6u pages); start =%p\n", static_cast<u_long>(ptoa(static_cast<u_long>(vm->vm_tsize))),
            static_cast<u_int>(vm->vm_tsize), reinterpret_cast<void *>(vm->vm_taddr));
  db_printf("\tdata    =%10lu (%6u pages); start =%p\n", static_cast<u_long>(ptoa(static_cast<u_long>(vm->vm_dsize))),
            static_cast<u_int>(vm->vm_dsize), reinterpret_cast<void *>(vm->vm_daddr));
  db_printf("\tstack   =%10lu (%6u pages); bottom=%p\n", static_cast<u_long>(ptoa(static_cast<u_long>(vm->vm_ssize))),
            static_cast<u_int>(vm->vm_ssize), reinterpret_cast<void *>(vm->vm_maxsaddr));
}

struct proc *current_proc() { return curthread != nullptr ? curthread->td_proc : nullptr; }

void db_show_map(db_expr_t addr, bool have_addr, db_expr_t, const char *) {
  // have_addr doubles as the full flag, so naming a map also prints the contents of nested maps.
  if (addr != 0) vm_map_print(reinterpret_cast<vm_map_t>(addr), have_addr);
}

void db_show_procvm(db_expr_t addr, bool have_addr, db_expr_t, const char *) {
  struct proc *p = have_addr ? reinterpret_cast<struct proc *>(addr) : current_proc();
  if (p == nullptr || p->p_vmspace == nullptr) return;
  db_printf("p = %p, vmspace = %p, map = %p, pmap = %p\n", static_cast<void *>(p), static_cast<void *>(p->p_vmspace),
            static_cast<void *>(&p->p_vmspace->vm_map), static_cast<void *>(vmspace_pmap(p->p_vmspace)));
  vm_map_print(&p->p_vmspace->vm_map, 1);
}

void db_show_vms(db_expr_t addr, bool have_addr, db_expr_t, const char *) {
  struct proc *p = current_proc();
  struct vmspace *vm = have_addr ? reinterpret_cast<struct vmspace *>(addr) : (p != nullptr ? p->p_vmspace : nullptr);
  if (vm != nullptr) vms_print(vm);
}

void db_show_allvms(db_expr_t, bool, db_expr_t, const char *) {
  u_long total_resident = 0, total_wired = 0;
  for (struct proc *p = allproc.lh_first; p != nullptr; p = p->p_list.le_next) {
    // Processes that run in process 0's space are left out, so the shared kernel space is not
    // added to the totals again and again.
    if (p->p_vmspace == nullptr || p->p_vmspace == proc0.p_vmspace) continue;
    db_printf("%d: %s\n", static_cast<int>(p->p_pid), p->p_comm);
    vms_print(p->p_vmspace);
    total_resident += static_cast<u_long>(vmspace_resident_count(p->p_vmspace));
    total_wired += static_cast<u_long>(vmspace_wired_count(p->p_vmspace));
  }
  if (total_resident != 0 || total_wired != 0) {
    db_printf("Total resident=%10lu (%6lu pages)\n", static_cast<u_long>(ptoa(total_resident)), total_resident);
    db_printf("Total wired   =%10lu (%6lu pages)\n", static_cast<u_long>(ptoa(total_wired)), total_wired);
  }
}

}  // namespace

extern "C" void vm_map_print(vm_map_t map, int full) { map_print(map, full, 0); }

DB_SHOW_COMMAND_RECORD(map, db_show_map);
DB_SHOW_COMMAND_RECORD(procvm, db_show_procvm);
DB_SHOW_COMMAND_RECORD(vms, db_show_vms);
DB_SHOW_COMMAND_RECORD(allvms, db_show_allvms);
