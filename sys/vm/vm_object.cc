// Memory objects: reference counting, termination, shadow chains and the
// removal of page ranges.

#include "ddb/ddb.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/vnode.h"
#include "vm/swap_pager.h"
#include "vm/vm_pageout.h"
#include "vm/uma.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_map_calls.h"
#include "vm/pmap.h"

// Manages memory objects, which own pages and can shadow a backing object, from allocation to
// teardown. vm_object_shadow and vm_object_split build chains through backing_object.
// vm_object_deallocate drops a reference, folds an object into its last shadow through
// vm_object_collapse, or terminates it and moves on to the backing object it held. Page removal,
// cleaning, sync and advice work on index ranges under the object lock and the page queue mutex;
// they may sleep on busy pages, after which they look pages up again. pip counts paging in
// progress and holds off termination and merging, while generation tells a cleaning pass that the
// page list may have changed. The debugger commands at the end walk vm_object_list.
struct vm_object kernel_object_store, kmem_object_store;
// Guards insertion into and removal from vm_object_list. The debugger commands below walk the list
// without taking it.
struct mtx vm_object_list_mtx;
// Backing objects merged into their shadow, and backing objects bypassed.
long object_collapses, object_bypasses;
tailq<vm_object, &vm_object::object_list_link> vm_object_list;

namespace {

uma_zone_t obj_zone;
// Colour that the next allocated object starts at. Each allocation advances it modulo PQ_COLORS,
// so that consecutive objects do not all start on the same colour.
unsigned next_index;
int dealloc_wait;  // channel of the one-tick back-off in deallocation
constexpr unsigned kColorStep = 19;
constexpr int kPreallocated = 256;
constexpr int kMaxCluster = 16;         // the largest page-out cluster
constexpr int kScanLimitDivisor = 8;    // a clean pass's pre-scan gives up after 1/8 of the pages
constexpr int kScanLimitMin = 16;
constexpr int kFlushPrescan = 0x1;   // msync_flush_flags: sequential pre-scan of a range
constexpr int kFlushContinue = 0x2;  // go on after the cluster just written

// Runs when the zone sets up an item, not on each allocation. pip, resident_count and shadow_count
// are therefore zeroed here and not in _vm_object_allocate: an object has to go back to the zone
// with all three at zero. MTX_DUPOK is there because a shadow and its backing object are locked at
// the same time.
int vm_object_zinit(void *mem, int, int) {
  auto *object = static_cast<vm_object_t>(mem);
  bzero(&object->mtx, sizeof object->mtx);
  mtx_init(&object->mtx, "vm object", "standard object", MTX_DEF | MTX_DUPOK);
  object->pip = 0;
  object->resident_count = 0;
  object->shadow_count = 0;
  return 0;
}

using shadow_list = list<vm_object, &vm_object::shadow_link>;

// The shadows field is a bare pointer used as a list head, which is why allocation sets it to null
// for an empty list. The caller holds the backing object's lock. ref_count is not touched here:
// the reference that a shadow holds on its backing object is the caller's business.
void add_shadow(vm_object_t backing, vm_object_t shadow) {
  auto &head = *reinterpret_cast<list_head<vm_object> *>(&backing->shadows);
  shadow_list::of(head).insert_head(shadow);
  backing->shadow_count++;
  backing->generation++;
}

// Undoes add_shadow, again under the backing object's lock and without dropping a reference. The
// backing_object pointer of the shadow is left for the caller to change.
void remove_shadow(vm_object_t backing, vm_object_t shadow) {
  shadow_list::remove(shadow);
  backing->shadow_count--;
  backing->generation++;
}

// Meaningful for OBJT_VNODE objects, whose handle is the vnode; callers test the type or know it
// beforehand.
struct vnode *object_vnode(vm_object_t object) { return static_cast<struct vnode *>(object->handle); }

// Small objects advance the colour by their own size, so the next object continues where they end;
// from 20 pages on the step is fixed. A size of 5 gives 5, a size of 100 gives 19.
unsigned color_step(uint64_t size) { return size >= 20 ? kColorStep : static_cast<unsigned>(size); }

// Sets up the list and its mutex on first use, so it does not matter whether vm_object_init or an
// allocation comes first. Later calls find the mutex initialized and leave the list alone.
void object_list_ready() {
  if (!mtx_initialized(&vm_object_list_mtx)) {
    mtx_init(&vm_object_list_mtx, "vm object_list", nullptr, MTX_DEF);
    vm_object_list.init();
  }
}

}  // namespace

// Fills in an object whose memory the caller provides, either from the zone or static. The new
// object carries one reference, which belongs to the caller. size is in pages.
extern "C" void _vm_object_allocate(int type, vm_pindex_t size, vm_object_t object) {
  // A zone item already has its mutex from vm_object_zinit, and initializing it twice must be
  // avoided; this covers static objects.
  if (!mtx_initialized(&object->mtx)) mtx_init(&object->mtx, "vm object", "standard object", MTX_DEF | MTX_DUPOK);
  object->pages.init();
  object->root = nullptr;
  object->shadows = nullptr;
  object->size = size;
  object->generation = 1;
  object->ref_count = 1;
  object->type = static_cast<uint8_t>(type);
  // Anonymous memory starts with a single user, so operations that need exclusive pages, such as
  // VM_MADV_FREE, are allowed from the start. Other types do not get the flag.
  object->flags = (type == OBJT_DEFAULT || type == OBJT_SWAP) ? OBJ_ONE_MAPPING : 0;
  object->color = static_cast<uint16_t>(next_index);
  // With next_index at 10 and a 5-page object, this object starts at colour 10 and the next one at
  // 15, taken modulo PQ_COLORS.
  next_index = (next_index + color_step(size)) % PQ_COLORS;
  object->handle = nullptr;
  object->backing_object = nullptr;
  object->backing_offset = 0;
  object->pager_private = 0;
  object->fake_pages.init();
  object_list_ready();
  mtx_lock(&vm_object_list_mtx);
  // Inserted last, once the fields are set, because a walker of the list may look at the object
  // from here on.
  vm_object_list.insert_tail(object);
  mtx_unlock(&vm_object_list_mtx);
}

extern "C" void vm_object_init(void) {
  object_list_ready();
  // Initialized before _vm_object_allocate, which would otherwise set the mutex up itself, under
  // the general name and with MTX_DUPOK.
  if (!mtx_initialized(&kernel_object->mtx))
    mtx_init(&kernel_object->mtx, "vm object", "kernel object", MTX_DEF);
  _vm_object_allocate(OBJT_DEFAULT, VM_KERNEL_OBJECT_PAGES, kernel_object);
  if (!mtx_initialized(&kmem_object->mtx)) mtx_init(&kmem_object->mtx, "vm object", "kmem object", MTX_DEF);
  _vm_object_allocate(OBJT_DEFAULT, VM_KERNEL_OBJECT_PAGES, kmem_object);
  // ZONE_NOFREE keeps the item memory in the zone, so an object's mutex stays initialized between
  // one use and the next.
  obj_zone = uma_zcreate("VM OBJECT", sizeof(struct vm_object), nullptr, nullptr, vm_object_zinit, nullptr,
                         UMA_ALIGN_PTR, ZONE_VM | ZONE_NOFREE);
  uma_prealloc(obj_zone, kPreallocated);
}

extern "C" vm_object_t vm_object_allocate(int type, vm_pindex_t size) {
  if (obj_zone == nullptr)
    obj_zone = uma_zcreate("VM OBJECT", sizeof(struct vm_object), nullptr, nullptr, vm_object_zinit, nullptr,
                           UMA_ALIGN_PTR, ZONE_VM | ZONE_NOFREE);
  auto *object = static_cast<vm_object_t>(uma_zalloc(obj_zone, M_WAITOK));
  _vm_object_allocate(type, size, object);
  return object;
}

extern "C" void vm_object_clear_flag(vm_object_t object, unsigned bits) {
  object->flags = static_cast<uint16_t>(object->flags & ~bits);
}
// A count above zero makes vm_object_terminate wait and vm_object_collapse fall back to the
// non-waiting merge. The count is a plain field, so the caller must hold the object lock.
extern "C" void vm_object_pip_add(vm_object_t object, int n) { object->pip = static_cast<int16_t>(object->pip + n); }
// Drops the count without waking anyone. Where a sleeper in vm_object_pip_wait may be waiting for
// zero, vm_object_pip_wakeupn is the call to use.
extern "C" void vm_object_pip_subtract(vm_object_t object, int n) {
  object->pip = static_cast<int16_t>(object->pip - n);
}
// With n of 0 the count stays as it is and only the check for waiters is made, which suits a
// caller that has used vm_object_pip_subtract before. The wakeup comes at zero, not at each
// decrement.
extern "C" void vm_object_pip_wakeupn(vm_object_t object, int n) {
  if (n != 0) object->pip = static_cast<int16_t>(object->pip - n);
  if (object->pip == 0 && (object->flags & OBJ_PIP_WAITERS)) {
    vm_object_clear_flag(object, OBJ_PIP_WAITERS);
    wakeup(object);
  }
}
extern "C" void vm_object_pip_wakeup(vm_object_t object) { vm_object_pip_wakeupn(object, 1); }
extern "C" void vm_object_pip_wait(vm_object_t object, const char *wmesg) {
  // msleep releases the object lock while asleep and takes it again, so the count may have risen
  // once more by the time this runs. The waiter flag is set on every round because the waker
  // clears it.
  while (object->pip != 0) {
    object->flags |= OBJ_PIP_WAITERS;
    msleep(object, &object->mtx, PVM, wmesg, 0);
  }
}

// For callers that already hold the object lock. A file object takes a vnode reference along with
// its own, which vm_object_vndeallocate gives back; vref is used since the lock stays held
// throughout.
extern "C" void vm_object_reference_locked(vm_object_t object) {
  object->ref_count++;
  if (object->type == OBJT_VNODE) vref(object_vnode(object));
}

extern "C" void vm_object_reference(vm_object_t object) {
  if (object == nullptr) return;
  VM_OBJECT_LOCK(object);
  // The count goes up before the lock is dropped, so the object cannot lose its last reference
  // while vget, which may sleep, runs unlocked.
  object->ref_count++;
  if (object->type == OBJT_VNODE) {
    struct vnode *vp = object_vnode(object);
    bool giant = VFS_NEEDSGIANT(vp->v_mount);
    VM_OBJECT_UNLOCK(object);
    if (giant) mtx_lock(&Giant);
    // The object's reference already keeps the vnode: the get cannot fail.
    (void)vget(vp, LK_RETRY, curthread);
    if (giant) mtx_unlock(&Giant);
    return;
  }
  VM_OBJECT_UNLOCK(object);
}

// One reference less on a file object (locked; unlocked on return): the
// vnode is released with it.
extern "C" void vm_object_vndeallocate(vm_object_t object) {
  // The vnode pointer is read while the object is locked and kept in a local, because vrele runs
  // after the unlock, when the object may no longer be there to ask.
  struct vnode *vp = object_vnode(object);
  if (object->ref_count == 0) panic("vm_object_vndeallocate: ref_count of %p is 0", static_cast<void *>(object));
  object->ref_count--;
  // With the last object reference gone nobody maps the file as program text any more, so the mark
  // goes too.
  if (object->ref_count == 0) vp->v_vflag &= ~VV_TEXT;
  VM_OBJECT_UNLOCK(object);
  vrele(vp);
}

// Drops one reference. The loop replaces recursion: terminating an object leaves its reference on
// the backing object to be dropped, so the next round does that, down the chain until some object
// survives. A file object ends the walk, since it is handed to vm_object_vndeallocate. A null
// object is accepted and does nothing.
extern "C" void vm_object_deallocate(vm_object_t object) {
  while (object != nullptr) {
    if (object->type == OBJT_VNODE) {
      bool giant = VFS_NEEDSGIANT(object_vnode(object)->v_mount);
      // Giant is taken ahead of the object lock and covers the vrele inside
      // vm_object_vndeallocate.
      if (giant) mtx_lock(&Giant);
      VM_OBJECT_LOCK(object);
      vm_object_vndeallocate(object);
      if (giant) mtx_unlock(&Giant);
      return;
    }
    VM_OBJECT_LOCK(object);
    if (--object->ref_count > 1) {
      VM_OBJECT_UNLOCK(object);
      return;
    }
    if (object->ref_count == 1) {
      // One reference and no shadow means that a single user is left, so the pages are exclusive
      // again and the flag can come back.
      if (object->shadow_count == 0) {
        object->flags |= OBJ_ONE_MAPPING;
        VM_OBJECT_UNLOCK(object);
        return;
      }
      if (object->shadow_count != 1 || object->handle != nullptr || !vm_object_anonymous(object)) {
        VM_OBJECT_UNLOCK(object);
        return;
      }
      // The only other reference is the single shadow: merge into it. The
      // shadow's lock comes first in the lock order, so only try it.
      vm_object_t robject = object->shadows;
      if (!VM_OBJECT_TRYLOCK(robject)) {
        // Puts back the reference dropped above, since the next round of the loop decrements
        // again. The one-tick sleep lets the holder of the shadow's lock get on.
        object->ref_count++;
        VM_OBJECT_UNLOCK(object);
        tsleep(&dealloc_wait, PVM, "vmo_de", 1);
        continue;
      }
      if ((robject->flags & OBJ_DEAD) || robject->handle != nullptr || !vm_object_anonymous(robject)) {
        VM_OBJECT_UNLOCK(robject);
        VM_OBJECT_UNLOCK(object);
        return;
      }
      // This extra reference keeps the shadow alive through the sleeps below, when its other users
      // may let go of it.
      robject->ref_count++;
      // Leaves the loop only when neither object has paging in progress. Waiting for one gives the
      // other time to start new paging, so both counts are examined again after each sleep.
      for (;;) {
        if (robject->pip != 0) {
          VM_OBJECT_UNLOCK(object);
          vm_object_pip_wait(robject, "objde1");
          VM_OBJECT_LOCK(object);
          continue;
        }
        if (object->pip != 0) {
          VM_OBJECT_UNLOCK(robject);
          object->flags |= OBJ_PIP_WAITERS;
          msleep(object, &object->mtx, PVM, "objde2", 0);
          VM_OBJECT_LOCK(robject);
          continue;
        }
        break;
      }
      VM_OBJECT_UNLOCK(object);
      // A count of 1 means that only the reference taken above is left: everyone else let go
      // during the waits. The shadow is then terminated in place of a merge, and the object, still
      // its backing object, loses its last reference in the next round.
      if (robject->ref_count == 1) {
        robject->ref_count = 0;
        object = robject;  // terminate the shadow below, with its lock held
      } else {
        // Merges the object into the shadow if that is still possible. The next round of the loop
        // then drops the extra reference on the shadow.
        vm_object_collapse(robject);
        VM_OBJECT_UNLOCK(robject);
        object = robject;
        continue;
      }
    }
    // No references left: detach from the backing object and terminate.
    vm_object_t temp = object->backing_object;
    if (temp != nullptr) {
      VM_OBJECT_LOCK(temp);
      remove_shadow(temp, object);
      VM_OBJECT_UNLOCK(temp);
      object->backing_object = nullptr;
    }
    // A dead object is already being taken down elsewhere, so it is only unlocked here.
    if (object->flags & OBJ_DEAD) {
      VM_OBJECT_UNLOCK(object);
    } else {
      vm_object_terminate(object);
    }
    object = temp;
  }
}

// Entered with the object locked and its last reference gone; the lock is released and the memory
// freed on return. Dirty file pages are written back before the pages are freed, since the object
// is the last place that holds them.
extern "C" void vm_object_terminate(vm_object_t object) {
  // Set before the first sleep, so that vm_object_collapse and vm_object_deallocate leave the
  // object alone while this waits for paging to finish.
  object->flags |= OBJ_DEAD;
  vm_object_pip_wait(object, "objtrm");
  if (object->type == OBJT_VNODE) {
    struct vnode *vp = object_vnode(object);
    // A start and end of 0 stand for the whole object.
    vm_object_page_clean(object, 0, 0, CLEAN_SYNC);
    // vinvalbuf may sleep and does file I/O, so the object lock cannot be held across it.
    VM_OBJECT_UNLOCK(object);
    (void)vinvalbuf(vp, V_SAVE, nullptr, 0, 0);
    VM_OBJECT_LOCK(object);
  }
  mtx_lock(&vm_page_queue_mtx);
  vm_page_t p;
  while ((p = object->pages.first()) != nullptr) {
    if (p->wire_count == 0) {
      vm_page_free(p);
      cnt.v_pfree++;
    } else {
      // A wired page still has a user, so it is only detached from the object and not freed.
      vm_page_remove(p);
    }
  }
  mtx_unlock(&vm_page_queue_mtx);
  vm_pager_deallocate(object);
  VM_OBJECT_UNLOCK(object);
  mtx_lock(&vm_object_list_mtx);
  vm_object_list.remove(object);
  mtx_unlock(&vm_object_list_mtx);
  // The two kernel objects are static storage and never came from the zone.
  if (object != kernel_object && object != kmem_object) uma_zfree(obj_zone, object);
}

namespace {
// The object's first page at or after pindex. Its page list is in pindex
// order, so a range starts there and ends at the first page past it: a
// small range of a large object (a kernel map entry of kmem_object) costs
// its own pages, not the whole list.
vm_page_t first_page_from(vm_object_t object, vm_pindex_t pindex) {
  if (pindex == 0 || object->root == nullptr) return object->pages.first();
  // The splay brings a page near pindex to the root, possibly one just below it. With pages 2 and
  // 9 and pindex 5, the root may become 2, and then the next page in the list, 9, is the answer.
  // The new root is stored back because the splay reshapes the tree.
  vm_page_t r = object->root = vm_page_splay(pindex, object->root);
  return r->pindex >= pindex ? r : object->pages.next(r);
}
}  // namespace

// Removes the pages from start up to but not including end; an end of 0 means no upper bound. With
// clean_only set, pages holding modified data are kept. The caller holds the object lock, which is
// given up while waiting for a busy page.
extern "C" void vm_object_page_remove(vm_object_t object, vm_pindex_t start, vm_pindex_t end, int clean_only) {
  if (object->resident_count == 0) return;
  // Keeps the object from being terminated or fully merged while this sleeps with the lock
  // released.
  vm_object_pip_add(object, 1);
  mtx_lock(&vm_page_queue_mtx);
again:
  for (vm_page_t p = first_page_from(object, start), next; p != nullptr; p = next) {
    if (end != 0 && p->pindex >= end) break;
    // Taken before the page may be freed, after which its list links can no longer be followed.
    next = object->pages.next(p);
    if (p->wire_count != 0) {  // wired pages stay, but lose their mappings
      pmap_remove_all(p);
      if (!clean_only) p->valid = 0;
      continue;
    }
    if (vm_page_sleep_if_busy(p, 1, "vmopar")) {
      mtx_lock(&vm_page_queue_mtx);
      // The list may have changed during the sleep, so neither p nor next can be used. Starting
      // over is cheap, because the pages already freed are gone.
      goto again;
    }
    if (clean_only && p->valid) {
      // Write access is taken away before the dirty test. Otherwise a write through a mapping
      // could come between the test and the free, and its data would be lost.
      pmap_page_protect(p, VM_PROT_READ | VM_PROT_EXECUTE);
      vm_page_test_dirty(p);
      if (p->valid & p->dirty) continue;
    }
    pmap_remove_all(p);
    vm_page_free(p);
  }
  mtx_unlock(&vm_page_queue_mtx);
  vm_object_pip_wakeup(object);
}

// On return the object and offset describe a new, empty shadow of length pages in front of the
// source. The caller's reference on the source is not dropped but becomes the shadow's, which is
// why no count changes. A null source yields a plain object without a backing object.
extern "C" void vm_object_shadow(vm_object_t *object, uint64_t *offset, vm_size_t length) {
  vm_object_t source = *object;
  // Don't create a shadow of an anonymous object that nobody else can see.
  if (source != nullptr && source->ref_count == 1 && source->handle == nullptr && vm_object_anonymous(source))
    return;
  vm_object_t result = vm_object_allocate(OBJT_DEFAULT, length);
  result->backing_object = source;
  if (source != nullptr) {
    VM_OBJECT_LOCK(source);
    add_shadow(source, result);
    uint64_t l = length > source->size ? length : source->size;
    unsigned step = (l >= 20 || source->generation > 1) ? kColorStep : static_cast<unsigned>(l);
    // The shadow's starting colour moves away from the source's by the step times the generation,
    // so that successive shadows of one source differ. A source of colour 3 and generation 2 with
    // a step of 19 gives 3 + 38 = 41, modulo PQ_COLORS.
    result->color = static_cast<uint16_t>((source->color + (step * source->generation) % PQ_COLORS) % PQ_COLORS);
    next_index = (result->color + kColorStep) % PQ_COLORS;
    result->flags |= source->flags & OBJ_NEEDS_GIANT;
    VM_OBJECT_UNLOCK(source);
  }
  result->backing_offset = *offset;
  *offset = 0;
  *object = result;
}

namespace {

// A page of the backing object that the object does not need.
void free_backing_page(vm_page_t p) {
  // Mappings go first, since the page may be reused as soon as it is freed. A wired page is only
  // detached from the backing object.
  mtx_lock(&vm_page_queue_mtx);
  pmap_remove_all(p);
  if (p->wire_count != 0)
    vm_page_remove(p);
  else
    vm_page_free(p);
  mtx_unlock(&vm_page_queue_mtx);
}

bool page_busy(vm_page_t p) { return (p->flags & PG_BUSY) != 0 || p->busy != 0; }

// Sleeps until a busy page of one of two objects is released, with both
// objects and the queue mutex (held on entry) released meanwhile; returns
// with both objects locked again, first before second (a shadow before its
// backing object).
void sleep_on_busy_page(vm_page_t p, vm_object_t first, vm_object_t second, const char *wmesg) {
  // PG_WAITERS is set under the queue mutex, and msleep releases that mutex as it goes to sleep,
  // so a wakeup cannot slip in between. PDROP leaves the mutex released on return; a caller that
  // needs it must lock it again.
  vm_page_flag_set(p, PG_WAITERS | PG_TOUCHED);
  VM_OBJECT_UNLOCK(second);
  VM_OBJECT_UNLOCK(first);
  msleep(p, &vm_page_queue_mtx, PDROP | PVM, wmesg, 0);
  VM_OBJECT_LOCK(first);
  VM_OBJECT_LOCK(second);
}

}  // namespace

// One walk over the backing object's pages, by op: whether the object
// covers every page of it that it maps (on a page of its own or in its
// pager), or the merge that moves the pages the object needs into it and
// frees the rest. The non-waiting merge leaves busy and invalid pages
// behind; the waiting one sleeps until a busy page is released and starts
// the walk again, since anything may have changed meanwhile (the backing
// object, marked dead, keeps its place in the chain). Both objects locked.
extern "C" int vm_object_backing_scan(vm_object_t object, int op) {
  vm_object_t backing = object->backing_object;
  const vm_pindex_t ofs = static_cast<vm_pindex_t>(atop(object->backing_offset));
  if ((op & SCAN_TEST_SHADOWED) && backing->type != OBJT_DEFAULT) return 0;  // swap is not looked at
  if (op & SCAN_COLLAPSE_WAIT) backing->flags |= OBJ_DEAD;
  for (vm_page_t p = backing->pages.first(), next; p != nullptr; p = next) {
    next = backing->pages.next(p);
    // Converts a backing index to the object's index. It wraps round when the page lies before
    // ofs, hence the separate test for that below. With ofs 4 and a size of 10, page 6 becomes 2,
    // page 3 is outside, and page 14 becomes 10 and is outside too.
    const vm_pindex_t n = p->pindex - ofs;
    const bool outside = p->pindex < ofs || n >= object->size;
    if (op & SCAN_TEST_SHADOWED) {
      if (outside) continue;
      vm_page_t pp = vm_page_lookup(object, n);
      if ((pp == nullptr || pp->valid == 0) && !vm_pager_has_page(object, n, nullptr, nullptr)) return 0;
      continue;
    }
    if (op & SCAN_COLLAPSE_NOWAIT) {
      if (page_busy(p) || p->valid == 0) continue;
    } else if (page_busy(p)) {
      mtx_lock(&vm_page_queue_mtx);
      sleep_on_busy_page(p, object, backing, "vmocol");
      next = backing->pages.first();
      continue;
    }
    // The page in memory takes the place of its swap copy, so the slot is released and the later
    // swap_pager_copy does not carry it over.
    if (backing->type == OBJT_SWAP) swap_pager_freespace(backing, p->pindex, 1);
    // A page of the object's own, or its copy in the object's pager, is
    // newer than the backing page.
    if (outside || vm_page_lookup(object, n) != nullptr || vm_pager_has_page(object, n, nullptr, nullptr)) {
      free_backing_page(p);
    } else {
      mtx_lock(&vm_page_queue_mtx);
      // The page itself moves to the new object and index; nothing is copied.
      vm_page_rename(p, object, n);
      mtx_unlock(&vm_page_queue_mtx);
    }
  }
  return 1;
}

// Moves what needs no waiting, and only when the object is the backing
// object's only user. Both objects locked.
extern "C" void vm_object_qcollapse(vm_object_t object) {
  vm_object_t backing = object->backing_object;
  if (backing == nullptr || backing->ref_count != 1) return;
  (void)vm_object_backing_scan(object, SCAN_COLLAPSE_NOWAIT);
}

// Shortens the chain below the object for as long as it can. A backing object with no other user
// is merged in and freed; one with other users is stepped over when the object hides all of it.
// Entered and left with the object locked, though the lock may be released while the merge waits
// for a busy page.
extern "C" void vm_object_collapse(vm_object_t object) {
  for (;;) {
    vm_object_t backing = object->backing_object;
    if (backing == nullptr) return;
    VM_OBJECT_LOCK(backing);
    if (backing->handle != nullptr || !vm_object_anonymous(backing) || (backing->flags & OBJ_DEAD) ||
        object->handle != nullptr || !vm_object_anonymous(object) || (object->flags & OBJ_DEAD)) {
      VM_OBJECT_UNLOCK(backing);
      return;
    }
    if (backing->pip != 0 || object->pip != 0) {
      // Paging in progress: move only what needs no waiting.
      vm_object_qcollapse(object);
      VM_OBJECT_UNLOCK(backing);
      return;
    }
    if (backing->ref_count == 1) {
      (void)vm_object_backing_scan(object, SCAN_COLLAPSE_WAIT);
      vm_object_t grand = backing->backing_object;
      // Carries over what was paged out. It must come before backing_offset changes below, because
      // the shift applies to the backing object that is going away.
      if (backing->type == OBJT_SWAP) swap_pager_copy(backing, object, static_cast<vm_pindex_t>(atop(object->backing_offset)), 1);
      remove_shadow(backing, object);
      if (grand != nullptr) {
        VM_OBJECT_LOCK(grand);
        // The object takes over the backing object's place above grand, and with it the reference
        // that the backing object held, so grand's ref_count does not change.
        remove_shadow(grand, backing);
        add_shadow(grand, object);
        VM_OBJECT_UNLOCK(grand);
      }
      object->backing_object = grand;
      // The offsets add up: an object at 0x2000 in its backing object, which sits at 0x1000 in
      // grand, ends at 0x3000 in grand.
      object->backing_offset += backing->backing_offset;
      backing->backing_object = nullptr;
      // The backing object is empty now and referenced only by us: free it.
      backing->ref_count = 0;
      VM_OBJECT_UNLOCK(backing);
      mtx_lock(&vm_object_list_mtx);
      vm_object_list.remove(backing);
      mtx_unlock(&vm_object_list_mtx);
      uma_zfree(obj_zone, backing);
      object_collapses++;
      continue;
    }
    // Others use the backing object: bypass it when we shadow all it holds.
    if (static_cast<uint64_t>(object->resident_count) != object->size &&
        vm_object_backing_scan(object, SCAN_TEST_SHADOWED) == 0) {
      // Some page of the backing object is still visible through the object, so it has to stay in
      // the chain. When resident_count equals size the object has a page at every index, and the
      // scan is not needed to know that it hides everything.
      VM_OBJECT_UNLOCK(backing);
      return;
    }
    vm_object_t grand = backing->backing_object;
    remove_shadow(backing, object);
    if (grand != nullptr) {
      VM_OBJECT_LOCK(grand);
      add_shadow(grand, object);
      grand->ref_count++;
      VM_OBJECT_UNLOCK(grand);
    }
    object->backing_object = grand;
    object->backing_offset += backing->backing_offset;
    // Cannot reach zero, because a count of 1 took the merge path above.
    backing->ref_count--;
    VM_OBJECT_UNLOCK(backing);
    object_bypasses++;
  }
}

// Tries to let the object of one mapping also cover the next_size bytes that follow it, so that
// two neighbouring map entries can share one object. Returns 1 on success and 0 if a separate
// object is needed. With no object there is nothing to extend and the answer is 1.
extern "C" int vm_object_coalesce(vm_object_t prev_object, vm_pindex_t prev_pindex, vm_size_t prev_size,
                                  vm_size_t next_size) {
  if (prev_object == nullptr) return 1;
  if (prev_object->type != OBJT_DEFAULT && prev_object->type != OBJT_SWAP) return 0;
  VM_OBJECT_LOCK(prev_object);
  // Collapsing first may remove the backing object that would otherwise rule out the extension.
  vm_object_collapse(prev_object);
  // Can't coalesce if the object is seen by others or shadows something.
  if (prev_object->backing_object != nullptr || (prev_object->ref_count > 1 && prev_object->size !=
                                                 prev_pindex + atop(prev_size))) {
    VM_OBJECT_UNLOCK(prev_object);
    return 0;
  }
  prev_size = atop(prev_size);
  next_size = atop(next_size);
  // With 4 KB pages, a prev_pindex of 0, a prev_size of 0x4000 and a next_size of 0x2000,
  // next_pindex is 4, pages 4 and 5 are dropped, and the object grows to at least 6 pages.
  vm_pindex_t next_pindex = static_cast<vm_pindex_t>(prev_pindex + prev_size);
  // With other users, the object may grow only at its very end; pages beyond the previous mapping
  // could belong to one of them.
  if (prev_object->ref_count > 1 && prev_object->size != next_pindex) {
    VM_OBJECT_UNLOCK(prev_object);
    return 0;
  }
  // Drop any pages left behind in the range by earlier unmappings.
  if (next_pindex < prev_object->size) {
    vm_object_page_remove(prev_object, next_pindex, static_cast<vm_pindex_t>(next_pindex + next_size), 0);
    // Swap copies are dropped too, or old contents would come back in what should be fresh
    // zero-filled memory.
    if (prev_object->type == OBJT_SWAP) swap_pager_freespace(prev_object, next_pindex, next_size);
  }
  if (next_pindex + next_size > prev_object->size) prev_object->size = next_pindex + next_size;
  VM_OBJECT_UNLOCK(prev_object);
  return 1;
}

// Called with the object locked when a page may become writable or dirty. The vnode is marked as
// well, so that the file system can find files with dirty mapped pages.
extern "C" void vm_object_set_writeable_dirty(vm_object_t object) {
  // Quick way out for the common case: vm_object_page_clean clears these flags together with the
  // vnode's mark, so finding both set means there is nothing to add.
  if ((object->flags & (OBJ_MAYBE_DIRTY | OBJ_WRITEABLE)) == (OBJ_MAYBE_DIRTY | OBJ_WRITEABLE)) return;
  object->flags |= OBJ_WRITEABLE | OBJ_MAYBE_DIRTY;
  if (object->type == OBJT_VNODE && object->handle != nullptr) {
    struct vnode *vp = object_vnode(object);
    VI_LOCK(vp);
    vp->v_iflag |= VI_DIRTYOBJ;
    VI_UNLOCK(vp);
  }
}

// Gives a map entry an object of its own, holding just the entry's range of a shared anonymous
// object. Pages are moved, not copied, so the caller must know that no other user needs that
// range. The entry's object is locked on entry and on return, whether it is still the old one or
// the new one.
extern "C" void vm_object_split(struct vm_map_entry *entry) {
  vm_object_t orig = entry->object.vm_object;
  if (!vm_object_anonymous(orig) || orig->ref_count <= 1) return;
  // The allocation may sleep, so the lock is not held across it.
  VM_OBJECT_UNLOCK(orig);
  vm_pindex_t offidxstart = static_cast<vm_pindex_t>(atop(entry->offset));
  vm_pindex_t size = static_cast<vm_pindex_t>(atop(entry->end - entry->start));
  vm_object_t result = vm_object_allocate(OBJT_DEFAULT, size);
  VM_OBJECT_LOCK(result);
  VM_OBJECT_LOCK(orig);
  vm_object_t backing = orig->backing_object;
  if (backing != nullptr) {
    VM_OBJECT_LOCK(backing);
    add_shadow(backing, result);
    backing->ref_count++;
    vm_object_clear_flag(backing, OBJ_ONE_MAPPING);
    VM_OBJECT_UNLOCK(backing);
    // An orig at 0x1000 in its backing object and an entry offset of 0x3000 put the new object at
    // 0x4000, so both see the same backing pages as before.
    result->backing_offset = orig->backing_offset + entry->offset;
    result->backing_object = backing;
  }
  result->flags |= orig->flags & OBJ_NEEDS_GIANT;
  mtx_lock(&vm_page_queue_mtx);
  // The index advances only once a page is absent or moved. After a sleep the same index is looked
  // up again, because the page may have been freed or replaced meanwhile.
  for (vm_pindex_t idx = 0; idx < size;) {
    vm_page_t m = vm_page_lookup(orig, offidxstart + idx);
    if (m == nullptr) {
      idx++;
      continue;
    }
    if (page_busy(m)) {
      // Wait for it, then look again.
      sleep_on_busy_page(m, result, orig, "spltwt");
      mtx_lock(&vm_page_queue_mtx);
      continue;
    }
    vm_page_rename(m, result, idx);
    // Moved pages stay busy until the swap space has been copied as well, so nobody works on them
    // while the new object is half built. The loop after the copy releases them.
    vm_page_flag_set(m, PG_BUSY);
    idx++;
  }
  mtx_unlock(&vm_page_queue_mtx);
  // The final 0, unlike the 1 in vm_object_collapse, leaves the source object in being, since
  // others still use it.
  if (orig->type == OBJT_SWAP) swap_pager_copy(orig, result, offidxstart, 0);
  VM_OBJECT_UNLOCK(orig);
  mtx_lock(&vm_page_queue_mtx);
  for (vm_page_t m = result->pages.first(); m != nullptr; m = result->pages.next(m)) vm_page_wakeup(m);
  mtx_unlock(&vm_page_queue_mtx);
  // Unlocked because vm_object_deallocate locks, and may sleep on, orig and its shadows. The entry
  // already points to the new object by then.
  VM_OBJECT_UNLOCK(result);
  entry->object.vm_object = result;
  entry->offset = 0;
  vm_object_deallocate(orig);
  VM_OBJECT_LOCK(result);
}

namespace {

int msync_flush_flags = kFlushPrescan | kFlushContinue;
SYSCTL_INT(_vm, OID_AUTO, msync_flush_flags, CTLFLAG_RW, &msync_flush_flags, 0, "");

// Whether a page can join a write cluster; a cached or clean one loses
// its scan mark. Page queues locked.
bool cluster_candidate(vm_page_t p, int pagerflags) {
  if ((p->flags & PG_BUSY) || p->busy) return false;
  if ((pagerflags & PAGER_IGNORE_CLEAN_SCAN) == 0 && (p->flags & PG_CLEAN_SCAN) == 0) return false;
  if (vm_page_is_cached(p)) {
    vm_page_flag_clear(p, PG_CLEAN_SCAN);
    return false;
  }
  vm_page_test_dirty(p);
  if ((p->dirty & p->valid) == 0) {
    vm_page_flag_clear(p, PG_CLEAN_SCAN);
    return false;
  }
  return true;
}

// Whether the clean pass writes the page at all. Page queues locked.
bool needs_write(vm_page_t p, int flags) {
  if (p->valid == 0 || vm_page_is_cached(p)) return false;
  vm_page_test_dirty(p);
  if ((p->dirty & p->valid) == 0) return false;
  return !((flags & CLEAN_NOSYNC) && (p->flags & PG_SKIP_SYNC));
}

}  // namespace

// Writes p together with its dirty neighbours in one cluster. Returns how many pages starting at p
// the caller may step over, or 0 if the object changed while this slept and nothing was written.
// Entered and left with the object and the page queues locked.
extern "C" int vm_object_page_collect_flush(vm_object_t object, vm_page_t p, int curgeneration, int pagerflags) {
  while ((p->flags & PG_BUSY) || p->busy) {
    vm_page_flag_set(p, PG_WAITERS | PG_TOUCHED);
    VM_OBJECT_UNLOCK(object);
    msleep(p, &vm_page_queue_mtx, PDROP | PVM, "vpcwai", 0);
    VM_OBJECT_LOCK(object);
    mtx_lock(&vm_page_queue_mtx);
    // A new generation means that p may no longer belong to the object, so it must not be touched
    // again.
    if (object->generation != curgeneration) return 0;
  }
  // The arrays below are sized for a page-out count of at most kMaxCluster.
  const int c = vm_pageout_page_count;
  vm_page_t ma[2 * kMaxCluster];
  vm_page_t after[kMaxCluster], before[kMaxCluster];
  vm_pindex_t pi = p->pindex;
  int forward = 0;
  for (int i = 1; i < c; i++) {
    vm_page_t tp = vm_page_lookup(object, pi + static_cast<vm_pindex_t>(i));
    if (tp == nullptr || !cluster_candidate(tp, pagerflags)) break;
    after[forward++] = tp;
  }
  int backward = 0;
  // Pages behind p fill whatever room the forward run left. With c at 16 and 5 pages ahead, b is
  // 11, so up to 10 pages behind p join and the cluster is 16 in all. The test against pi keeps
  // the index from going below page 0.
  int b = c - forward;
  if (b >= 2) {
    for (int i = 1; i < b && static_cast<vm_pindex_t>(i) <= pi; i++) {
      vm_page_t tp = vm_page_lookup(object, pi - static_cast<vm_pindex_t>(i));
      if (tp == nullptr || !cluster_candidate(tp, pagerflags)) break;
      before[backward++] = tp;
    }
  }
  int n = 0;
  // The pages behind were gathered nearest first, so they are taken in reverse to put the cluster
  // in ascending index order: pi-2, pi-1, pi, pi+1.
  for (int i = backward - 1; i >= 0; i--) ma[n++] = before[i];
  ma[n++] = p;
  for (int i = 0; i < forward; i++) ma[n++] = after[i];
  // Cleared before the write, so that a mark found afterwards means the page needs another look.
  for (int i = 0; i < n; i++) vm_page_flag_clear(ma[i], PG_CLEAN_SCAN);
  vm_pageout_flush(ma, n, pagerflags);
  // Pages that got dirty again while written wait for the next pass.
  for (int i = 0; i < n; i++) {
    if (ma[i]->valid & ma[i]->dirty) {
      pmap_page_protect(ma[i], VM_PROT_READ);
      vm_page_flag_set(ma[i], PG_CLEAN_SCAN);
      // Cuts the count at the first page after p that is dirty again. With 2 pages behind, 4 ahead
      // and ma[4] dirty, forward becomes 1 and the result is 2, so the caller resumes at pi+2,
      // which is that page.
      if (i >= backward + 1 && i - backward - 1 < forward) forward = i - backward - 1;
    }
  }
  return forward + 1;
}

// Writes back the dirty pages of a file object in the range from start up to end, an end of 0
// meaning the object's size. Other object types, and objects not marked as possibly dirty, return
// at once. The caller holds the object lock, which may be released during waits.
extern "C" void vm_object_page_clean(vm_object_t object, vm_pindex_t start, vm_pindex_t end, int flags) {
  if (object->type != OBJT_VNODE || (object->flags & OBJ_MAYBE_DIRTY) == 0) return;
  int pagerflags = (flags & (CLEAN_SYNC | CLEAN_INVAL)) ? PAGER_PUT_SYNC : PAGER_CLUSTER_OK;
  if (flags & CLEAN_INVAL) pagerflags |= PAGER_PUT_INVAL;
  object->flags |= OBJ_CLEANING;
  vm_pindex_t tstart = start;
  vm_pindex_t tend = end == 0 ? static_cast<vm_pindex_t>(object->size) : end;
  bool whole = tstart == 0 && tend >= object->size;
  mtx_lock(&vm_page_queue_mtx);

  // A short range of a large object is written without marking every page.
  if (msync_flush_flags & kFlushPrescan) {
    // The pre-scan gives up after this many indexes in a row with nothing to write. 800 resident
    // pages give 100; 40 pages give 5, which is raised to 16. Finding a page to write resets the
    // count.
    int scanreset = object->resident_count / kScanLimitDivisor;
    if (scanreset < kScanLimitMin) scanreset = kScanLimitMin;
    int scanlimit = scanreset;
    vm_pindex_t t = tstart;
    while (t < tend) {
      vm_page_t p = vm_page_lookup(object, t);
      if (p == nullptr || !needs_write(p, flags)) {
        if (--scanlimit == 0) break;
        ++t;
        continue;
      }
      scanlimit = scanreset;
      int n = vm_object_page_collect_flush(object, p, object->generation, pagerflags | PAGER_IGNORE_CLEAN_SCAN);
      t += static_cast<vm_pindex_t>(n > 0 ? n : 1);
    }
    // A partial range ends here, as it cannot clear the object's dirty flags anyway. A pass over
    // the whole object goes on, because the mark pass below is what allows those flags to be
    // cleared.
    if (t >= tend && !whole) {
      mtx_unlock(&vm_page_queue_mtx);
      object->flags &= static_cast<uint16_t>(~OBJ_CLEANING);
      return;
    }
  }

  // Mark pass: every page is write-protected and marked for the write pass.
  bool allprotected = true;
  for (vm_page_t p = object->pages.first(); p != nullptr; p = object->pages.next(p)) {
    vm_page_flag_set(p, PG_CLEAN_SCAN);
    if ((flags & CLEAN_NOSYNC) && (p->flags & PG_SKIP_SYNC))
      allprotected = false;
    else
      pmap_page_protect(p, VM_PROT_READ);
  }
  // The flags may go only if every page was write-protected. This happens before the writing, so
  // that vm_object_set_writeable_dirty can set them again for a page modified during the pass;
  // clearing them afterwards would lose that.
  if (allprotected && whole) {
    object->flags &= static_cast<uint16_t>(~(OBJ_WRITEABLE | OBJ_MAYBE_DIRTY));
    if (object->handle != nullptr) {
      struct vnode *vp = object_vnode(object);
      VI_LOCK(vp);
      vp->v_iflag &= ~VI_DIRTYOBJ;
      VI_UNLOCK(vp);
    }
  }

rescan:
  // The list walk is only good for this generation. After a change it starts from the front, and
  // pages already written are passed over quickly, since they lost their mark.
  int curgeneration = object->generation;
  for (vm_page_t p = object->pages.first(), np; p != nullptr; p = np) {
    np = object->pages.next(p);
    vm_pindex_t pi = p->pindex;
    if ((p->flags & PG_CLEAN_SCAN) == 0 || pi < tstart || pi >= tend || !needs_write(p, flags)) {
      // The mark pass covered the entire object, so marks outside the range are cleared here as
      // well.
      vm_page_flag_clear(p, PG_CLEAN_SCAN);
      continue;
    }
    int n = vm_object_page_collect_flush(object, p, curgeneration, pagerflags);
    if (n == 0 || object->generation != curgeneration) goto rescan;
    if (msync_flush_flags & kFlushContinue) {
      // Jumps past the cluster just written. If no page exists at that index, the walk goes on
      // with the neighbour saved above.
      vm_page_t q = vm_page_lookup(object, pi + static_cast<vm_pindex_t>(n));
      if (q != nullptr) np = q;
    }
  }
  mtx_unlock(&vm_page_queue_mtx);
  object->flags &= static_cast<uint16_t>(~OBJ_CLEANING);
}

extern "C" void vm_object_sync(vm_object_t object, uint64_t offset, vm_size_t size, boolean_t syncio,
                               boolean_t invalidate) {
  if (object == nullptr) return;
  VM_OBJECT_LOCK(object);
  // The pages live at the bottom of the shadow chain.
  while (object->backing_object != nullptr) {
    vm_object_t backing = object->backing_object;
    VM_OBJECT_LOCK(backing);
    // Each step down the chain turns the offset into one within the backing object. The backing
    // object is locked before the upper one is released, so the link cannot change in between.
    offset += object->backing_offset;
    VM_OBJECT_UNLOCK(object);
    object = backing;
    uint64_t limit = ptoa(static_cast<uint64_t>(object->size));
    // The backing object may be smaller than the mapping, so the range is cut at its end. The
    // first test also keeps limit - offset from wrapping.
    if (offset >= limit)
      size = 0;
    else if (size > limit - offset)
      size = static_cast<vm_size_t>(limit - offset);
  }
  vm_pindex_t first = static_cast<vm_pindex_t>(atop(offset));
  // Partly covered pages count in full. With 4 KB pages, an offset of 0x1800 and a size of 0x1000
  // give first 1 and last 3, that is pages 1 and 2.
  vm_pindex_t last = static_cast<vm_pindex_t>(atop(round_page(offset + size)));
  if (object->type == OBJT_VNODE && (object->flags & OBJ_MAYBE_DIRTY)) {
    struct vnode *vp = object_vnode(object);
    struct thread *td = curthread;
    // Starting a write and locking the vnode may both sleep, and the vnode lock is taken before
    // the object lock.
    VM_OBJECT_UNLOCK(object);
    struct mount *mp;
    (void)vn_start_write(vp, &mp, WS_WAIT);
    bool giant = VFS_NEEDSGIANT(vp->v_mount);
    if (giant) mtx_lock(&Giant);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    // Invalidation forces synchronous writes, since pages must have reached the file before they
    // are thrown away.
    int flags = (syncio || invalidate) ? CLEAN_SYNC : 0;
    if (invalidate) flags |= CLEAN_INVAL;
    VM_OBJECT_LOCK(object);
    vm_object_page_clean(object, first, last, flags);
    VM_OBJECT_UNLOCK(object);
    (void)VOP_UNLOCK(vp, 0, td);
    if (giant) mtx_unlock(&Giant);
    vn_finished_write(mp);
    VM_OBJECT_LOCK(object);
  }
  // For a file, pages that are still dirty are kept; a device's pages go regardless. The size test
  // matters because an empty range at offset 0 would give an end of 0, which vm_object_page_remove
  // takes as no upper bound.
  if (invalidate && (object->type == OBJT_VNODE || object->type == OBJT_DEVICE) && size != 0)
    vm_object_page_remove(object, first, last, object->type == OBJT_VNODE);
  VM_OBJECT_UNLOCK(object);
}

// Applies the advice to count pages from pindex, looking down the shadow chain for each one. The
// top object stays locked except while waiting for a busy page; a lower object is locked only
// while it is being looked at.
extern "C" void vm_object_madvise(vm_object_t object, vm_pindex_t pindex, int count, int advice) {
  if (object == nullptr) return;
  vm_pindex_t end = pindex + static_cast<vm_pindex_t>(count);
  VM_OBJECT_LOCK(object);
  for (; pindex < end; pindex++) {
  relookup:
    vm_object_t tobject = object;
    vm_pindex_t tpindex = pindex;
  shadowlookup:
    // Freeing applies only to memory nobody else can see.
    if (advice == VM_MADV_FREE &&
        (!vm_object_anonymous(tobject) || (tobject->flags & OBJ_ONE_MAPPING) == 0)) {
      if (tobject != object) VM_OBJECT_UNLOCK(tobject);
      continue;
    }
    vm_page_t m = vm_page_lookup(tobject, tpindex);
    if (m == nullptr) {
      // A page that is not in memory may still have a swap copy, which is just as disposable.
      if (advice == VM_MADV_FREE && tobject->type == OBJT_SWAP) swap_pager_freespace(tobject, tpindex, 1);
      vm_object_t backing = tobject->backing_object;
      if (backing == nullptr) {
        if (tobject != object) VM_OBJECT_UNLOCK(tobject);
        continue;
      }
      VM_OBJECT_LOCK(backing);
      // The index is converted with the offset of the object being left, so this has to come
      // before that object is unlocked and tobject moves on.
      tpindex += static_cast<vm_pindex_t>(atop(tobject->backing_offset));
      if (tobject != object) VM_OBJECT_UNLOCK(tobject);
      tobject = backing;
      goto shadowlookup;
    }
    mtx_lock(&vm_page_queue_mtx);
    // Pages that are held, wired, without mapping records or only partly valid are not in a state
    // that advice can change, so they are skipped.
    if (m->hold != 0 || m->wire_count != 0 || (m->flags & PG_NO_PV) || m->valid != VM_PAGE_BITS_ALL) {
      mtx_unlock(&vm_page_queue_mtx);
      if (tobject != object) VM_OBJECT_UNLOCK(tobject);
      continue;
    }
    if ((m->flags & PG_BUSY) || m->busy != 0) {
      vm_page_flag_set(m, PG_WAITERS | PG_TOUCHED);
      // Both objects are released for the sleep and only the top one is locked again. The chain
      // may look different afterwards, so the search for this index restarts from the top.
      if (tobject != object) VM_OBJECT_UNLOCK(object);
      VM_OBJECT_UNLOCK(tobject);
      msleep(m, &vm_page_queue_mtx, PDROP | PVM, "madvpo", 0);
      VM_OBJECT_LOCK(object);
      goto relookup;
    }
    if (advice == VM_MADV_WILLNEED) {
      vm_page_activate(m);
    } else if (advice == VM_MADV_DONTNEED) {
      vm_page_dontneed(m);
    } else if (advice == VM_MADV_FREE) {
      // Clearing both the hardware and the software dirty state lets the page be reclaimed without
      // being written, which discards its contents.
      pmap_clear_modify(m);
      m->dirty = 0;
      m->act_count = 0;
      vm_page_dontneed(m);
    }
    mtx_unlock(&vm_page_queue_mtx);
    // Drops the swap copy too; otherwise older contents could be paged in after the page in memory
    // is reclaimed.
    if (advice == VM_MADV_FREE && tobject->type == OBJT_SWAP) swap_pager_freespace(tobject, tpindex, 1);
    if (tobject != object) VM_OBJECT_UNLOCK(tobject);
  }
  VM_OBJECT_UNLOCK(object);
}

// ---------------------------------------------------------------------------
// Debugger output.

namespace {

void indent_by(int indent) {
  for (int i = 0; i < indent; i++) db_printf(" ");
}

}  // namespace

// Prints two summary lines and, if full is set, the resident pages, six to a line. It takes no
// locks, as suits use from the debugger.
extern "C" void vm_object_print(vm_object_t object, int full, int indent) {
  if (object == nullptr) return;
  indent_by(indent);
  db_printf("Object %p: type=%d, size=0x%jx, res=%d, ref=%d, flags=0x%x\n", static_cast<void *>(object),
            object->type, static_cast<uintmax_t>(object->size), object->resident_count, object->ref_count,
            object->flags);
  indent_by(indent);
  db_printf(" sref=%d, backing_object(%d)=(%p)+0x%jx\n", object->shadow_count,
            object->backing_object != nullptr ? object->backing_object->ref_count : 0,
            static_cast<void *>(object->backing_object), static_cast<uintmax_t>(object->backing_offset));
  if (!full) return;
  int count = 0;
  for (vm_page_t p = object->pages.first(); p != nullptr; p = object->pages.next(p)) {
    if (count == 0) {
      indent_by(indent + 2);
      db_printf("memory:=");
    } else if (count == 6) {
      db_printf("\n");
      indent_by(indent + 2);
      db_printf(" ...");
      count = 0;
    } else {
      db_printf(",");
    }
    count++;
    db_printf("(off=0x%jx,page=0x%jx)", static_cast<uintmax_t>(p->pindex), static_cast<uintmax_t>(p->phys_addr));
  }
  if (count != 0) db_printf("\n");
}

namespace {
// Without an address on the command line only the summary is printed, because have_addr doubles as
// the full argument.
void db_show_object(db_expr_t addr, bool have_addr, db_expr_t, const char *) {
  vm_object_print(reinterpret_cast<vm_object_t>(addr), have_addr, 0);
}
}  // namespace
DB_SHOW_COMMAND_RECORD(object, db_show_object);

namespace {

// Whether the map (or one entry of it) refers to the object, through
// submaps and shadow chains.
bool object_in_map(vm_map_t map, vm_object_t object, vm_map_entry_t entry) {
  // Lets the caller pass system maps that have not been set up yet.
  if (map == nullptr) return false;
  if (entry == nullptr) {
    for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next)
      if (object_in_map(map, object, e)) return true;
    return false;
  }
  if (entry->eflags & ENTRY_SUBMAP) return object_in_map(entry->object.sub_map, object, nullptr);
  for (vm_object_t o = entry->object.vm_object; o != nullptr; o = o->backing_object)
    if (o == object) return true;
  return false;
}

// Searches the address spaces of the processes in allproc first, then the kernel's own maps. It is
// a linear search through every entry and chain, acceptable only in a debugger.
bool vm_object_in_map(vm_object_t object) {
  for (struct proc *p = allproc.lh_first; p != nullptr; p = p->p_list.le_next)
    if (p->p_vmspace != nullptr && object_in_map(&p->p_vmspace->vm_map, object, nullptr)) return true;
  vm_map_t system_maps[] = {kernel_map, kmem_map, pager_map, buffer_map};
  for (vm_map_t map : system_maps)
    if (object_in_map(map, object, nullptr)) return true;
  return false;
}

// Reports anonymous objects that have no references or that no map reaches, the usual signs of a
// reference count gone wrong. Objects with a handle are passed over, since they can be found by
// other means than a map.
void db_show_vmochk(db_expr_t, bool, db_expr_t, const char *) {
  for (vm_object_t o = vm_object_list.first(); o != nullptr; o = vm_object_list.next(o)) {
    if (o->handle != nullptr || !vm_object_anonymous(o)) continue;
    if (o->ref_count == 0)
      db_printf("vmochk: internal obj has zero ref count: %ld\n", static_cast<long>(o->size));
    if (!vm_object_in_map(o))
      db_printf("vmochk: internal obj is not in a map: ref: %d, size: %lu: 0x%lx, backing_object: %p\n",
                o->ref_count, static_cast<u_long>(o->size), static_cast<u_long>(o->size),
                static_cast<void *>(o->backing_object));
  }
}

void print_run(vm_pindex_t first, int count, vm_paddr_t pa, const char *end) {
  db_printf(" index(%ld)run(%d)pa(0x%lx)%s", static_cast<long>(first), count, static_cast<u_long>(pa), end);
}

// Prints, for the first 128 indexes of each object, the runs of pages that are contiguous both in
// index and in physical memory.
void db_show_vmopag(db_expr_t, bool, db_expr_t, const char *) {
  constexpr vm_pindex_t kShown = 128;
  for (vm_object_t o = vm_object_list.first(); o != nullptr; o = vm_object_list.next(o)) {
    db_printf("new object: %p\n", static_cast<void *>(o));
    vm_pindex_t first = 0;
    vm_paddr_t pa = 0;
    int rcount = 0, lastcolor = 0;
    vm_pindex_t limit = o->size < kShown ? static_cast<vm_pindex_t>(o->size) : kShown;
    for (vm_pindex_t idx = 0; idx < limit; idx++) {
      vm_page_t m = vm_page_lookup(o, idx);
      vm_paddr_t phys = m != nullptr ? VM_PAGE_TO_PHYS(m) : 0;
      // The run goes on if this page directly follows it physically. With 4 KB pages, a run of 3
      // from 0x10000 continues at 0x13000. A missing page ends the run.
      if (m != nullptr && rcount != 0 && phys == pa + ptoa(static_cast<vm_paddr_t>(rcount))) {
        rcount++;
        lastcolor = m->color;
        continue;
      }
      if (rcount != 0) {
        // A run broken by a frame out of colour order says by how much.
        long diff = m != nullptr ? static_cast<long>((m->color - (lastcolor + 1)) & (PQ_COLORS - 1)) : 0;
        if (diff == 0) {
          print_run(first, rcount, pa, "\n");
        } else {
          print_run(first, rcount, pa, "");
          db_printf("pd(%ld)\n", diff);
        }
      }
      rcount = 0;
      if (m != nullptr) {
        first = idx;
        pa = phys;
        rcount = 1;
        lastcolor = m->color;
      }
    }
    // A run that reaches the last index has no following page to end it, so it is printed here.
    if (rcount != 0) print_run(first, rcount, pa, "\n");
  }
}

}  // namespace

DB_SHOW_COMMAND_RECORD(vmochk, db_show_vmochk);
DB_SHOW_COMMAND_RECORD(vmopag, db_show_vmopag);
