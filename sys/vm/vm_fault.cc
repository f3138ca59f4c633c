// Page faults: finding the page behind a virtual address through the
// object's shadow chain, reading it from its pager with a cluster of
// neighbours, zero-filling it when no object holds data, copying (or
// moving) it into the top object for copy-on-write writes, and entering it
// into the physical map with a few resident neighbours. Wiring and
// unwiring of ranges and the copy of wired entries at fork use the same
// path.

#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/pmap.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"

#include "vm/vm_pager.h"

namespace {

// With the faulting page these make a cluster of at most 16 pages: 7 before, 1, 8 after.
constexpr int kReadBehind = 7;
constexpr int kReadAhead = 8;
constexpr int kSequentialWindow = 16;  // pages after lastr that count as sequential
constexpr int kFreeBehind = 32;        // pages a sequential reader releases behind it
constexpr int kPrefaultPages = 4;
// Nearest neighbours come first, so the scan's early stop at a hole costs the far ones.
constexpr int prefault_pageorder[] = {-1, +1, -2, +2, -3, +3, -4, +4};

vm_pindex_t off_to_idx(uint64_t off) { return static_cast<vm_pindex_t>(off >> PAGE_SHIFT); }
// Cached pages count as free here, which is why taking a page out of the cache is checked against
// this limit too.
bool memory_severe() { return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe; }

// Everything a fault holds at a given moment. Any path that has to wait gives it all back and
// starts over, so the fields must match what is really locked or counted.
struct faultstate {
  vm_page_t m;  // the busy page being worked on
  vm_object_t object;
  // Index of the page within object, not within first_object; it is shifted at each step down the
  // chain.
  vm_pindex_t pindex;
  vm_page_t first_m;  // busy page reserved in the first object
  vm_object_t first_object;
  vm_pindex_t first_pindex;
  vm_map_t map;
  vm_map_entry_t entry;
  // Nonzero while the map's read lock from the lookup is still held.
  int lookup_still_valid;
  struct vnode *vp;
  bool giant;  // Giant is held for the first object
};

void free_page(vm_page_t m) {
  mtx_lock(&vm_page_queue_mtx);
  vm_page_free(m);
  mtx_unlock(&vm_page_queue_mtx);
}

// Unbusies the working page and lets it age.
void release_page(faultstate *fs) {
  mtx_lock(&vm_page_queue_mtx);
  vm_page_wakeup(fs->m);
  vm_page_deactivate(fs->m);
  mtx_unlock(&vm_page_queue_mtx);
  fs->m = nullptr;
}

// May be called twice: the flag makes the second call do nothing, as when the lock was already
// dropped before a pager read.
void unlock_map(faultstate *fs) {
  if (fs->lookup_still_valid) {
    vm_map_lookup_done(fs->map, fs->entry);
    fs->lookup_still_valid = 0;
  }
}

// Frees the reserved page of the first object and drops its paging count
// (the current object is a lower one and is already unlocked).
void release_first(faultstate *fs) {
  VM_OBJECT_LOCK(fs->first_object);
  if (fs->first_m != nullptr) {
    free_page(fs->first_m);
    fs->first_m = nullptr;
  }
  vm_object_pip_wakeup(fs->first_object);
  VM_OBJECT_UNLOCK(fs->first_object);
}

// Puts the vnode locked for the fault, under Giant when its file system
// needs it.
void release_vnode(faultstate *fs) {
  if (fs->vp == nullptr) return;
  // Giant is taken only when this thread does not have it yet, and only that hold is released
  // afterwards.
  bool giant = VFS_NEEDSGIANT(fs->vp->v_mount) && !mtx_owned(&Giant);
  if (giant) mtx_lock(&Giant);
  vput(fs->vp);
  if (giant) mtx_unlock(&Giant);
  fs->vp = nullptr;
}

// The common exit, for success as well as failure. On entry object is locked and carries one
// paging count; when it is a lower object, first_object carries its own count and perhaps a
// reserved page. The caller must already have woken or freed the working page m.
void unlock_and_deallocate(faultstate *fs) {
  vm_object_pip_wakeup(fs->object);
  VM_OBJECT_UNLOCK(fs->object);
  if (fs->object != fs->first_object) release_first(fs);
  // Drops the reference taken at the start of the fault, which kept the chain alive without the
  // map lock.
  vm_object_deallocate(fs->first_object);
  unlock_map(fs);
  release_vnode(fs);
  if (fs->giant) {
    mtx_unlock(&Giant);
    fs->giant = false;
  }
}

// Chooses and allocates the pages read together with m; all are busy.
int vm_fault_additional_pages(vm_page_t m, int rbehind, int rahead, vm_page_t *marray, int *reqpage) {
  vm_object_t object = m->object;
  vm_pindex_t pindex = m->pindex;
  if (object->type == OBJT_DEVICE) {
    *reqpage = 0;
    marray[0] = m;
    return 1;
  }
  int cbehind, cahead;
  // Returning 0 tells vm_fault that this pager has no data for the page, so the search moves on to
  // the backing object.
  if (!vm_pager_has_page(object, pindex, &cbehind, &cahead)) return 0;
  if (cbehind == 0 && cahead == 0) {
    *reqpage = 0;
    marray[0] = m;
    return 1;
  }
  if (rahead > cahead) rahead = cahead;
  if (rbehind > cbehind) rbehind = cbehind;
  // Read clustering must not eat into the reserve. With 100 pages free or cached and 90 reserved,
  // 10 are spare; a request for 7 + 8 neighbours is too much, so m is read alone and the page
  // daemon is woken.
  if (static_cast<long>(rahead + rbehind) >
      static_cast<long>(cnt.v_free_count + cnt.v_cache_count) - static_cast<long>(cnt.v_free_reserved)) {
    pagedaemon_wakeup();
    *reqpage = 0;
    marray[0] = m;
    return 1;
  }
  int i = 0;
  if (rbehind > 0 && pindex > 0) {
    // Clipped at index 0, as an unsigned subtraction would wrap. The scan then shortens the run to
    // the pages next to m that are not resident: with pindex 20, rbehind 7 and page 16 resident,
    // start goes from 13 to 17.
    vm_pindex_t start = pindex < static_cast<vm_pindex_t>(rbehind) ? 0 : pindex - rbehind;
    for (vm_pindex_t t = pindex; t > start; t--)
      if (vm_page_lookup(object, t - 1) != nullptr) {
        start = t;
        break;
      }
    for (vm_pindex_t t = start; t < pindex; t++) {
      vm_page_t rtm = vm_page_alloc(object, t, ALLOC_CLASS_NORMAL);
      if (rtm == nullptr) {
        // The run is filled upwards towards m, so stopping here would leave a gap before it. The
        // pages allocated so far are given back instead.
        for (int j = 0; j < i; j++) free_page(marray[j]);
        *reqpage = 0;
        marray[0] = m;
        return 1;
      }
      marray[i++] = rtm;
    }
  }
  *reqpage = i;
  marray[i++] = m;
  vm_pindex_t end = pindex + 1 + rahead;
  if (end > object->size) end = object->size;
  for (vm_pindex_t t = pindex + 1; t < end; t++) {
    if (vm_page_lookup(object, t) != nullptr) break;
    vm_page_t rtm = vm_page_alloc(object, t, ALLOC_CLASS_NORMAL);
    // Ahead of m a failed allocation simply ends the run, since what was gathered is still
    // contiguous.
    if (rtm == nullptr) break;
    marray[i++] = rtm;
  }
  return i;
}

// A sequential reader releases the pages it has read behind it.
// False when the first object could not be locked without waiting: the
// sequential step is then skipped as a whole.
bool free_behind(faultstate *fs) {
  vm_object_t first = fs->first_object;
  bool locked = fs->object == first;
  // Chains are locked from the top down. Here a lower object may be locked already, so waiting for
  // the first one could deadlock.
  if (!locked && !VM_OBJECT_TRYLOCK(first)) return false;
  if (first->type != OBJT_DEVICE) {
    // At first_pindex 100 the loop looks at pages 99 down to 68; at 10 it looks at 9 down to 0.
    vm_pindex_t lo = fs->first_pindex > static_cast<vm_pindex_t>(kFreeBehind) ? fs->first_pindex - kFreeBehind : 0;
    mtx_lock(&vm_page_queue_mtx);
    for (vm_pindex_t t = fs->first_pindex; t > lo; t--) {
      vm_page_t mt = vm_page_lookup(first, t - 1);
      if (mt == nullptr || mt->valid != VM_PAGE_BITS_ALL) break;
      if (mt->busy || (mt->flags & (PG_BUSY | PG_FAKE | PG_NO_PV)) || mt->hold != 0 || mt->wire_count != 0) continue;
      // Mappings go before dirty is tested, so that no write through one can dirty the page
      // between the test and the caching. Dirty pages are only deactivated, as their data still
      // has to be written.
      pmap_remove_all(mt);
      if (mt->dirty)
        vm_page_deactivate(mt);
      else
        vm_page_cache(mt);
    }
    mtx_unlock(&vm_page_queue_mtx);
  }
  if (!locked) VM_OBJECT_UNLOCK(first);
  return true;
}

// Maps up to four resident pages on each side of a fault, without any I/O, to save later faults.
// It applies only to the current process's own map, and it takes object locks itself, so the
// caller must hold none.
void vm_fault_prefault(pmap_t pmap, vm_offset_t addra, vm_map_entry_t entry) {
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  if (p == nullptr || p->p_vmspace == nullptr || pmap != vmspace_pmap(p->p_vmspace)) return;
  vm_object_t object = entry->object.vm_object;
  if (object == nullptr) return;
  constexpr vm_offset_t range = kPrefaultPages * PAGE_SIZE;
  vm_offset_t starta = addra - range;
  // Near address 0 the subtraction wraps to a huge value: with 4K pages, 0x2000 - 0x4000 ends up
  // above addra, and the second branch makes it 0.
  if (starta < entry->start)
    starta = entry->start;
  else if (starta > addra)
    starta = 0;
  vm_page_t mpte = nullptr;
  for (int off : prefault_pageorder) {
    // A negative offset becomes a huge unsigned number, and the wrapping addition then steps back
    // by that many pages.
    vm_offset_t addr = addra + static_cast<vm_offset_t>(off) * PAGE_SIZE;
    if (addr > addra + range) addr = 0;
    if (addr < starta || addr >= entry->end) continue;
    if (!pmap_is_prefaultable(pmap, addr)) continue;
    vm_pindex_t pindex = off_to_idx(addr - entry->start + entry->offset);
    vm_object_t lobject = object;
    VM_OBJECT_LOCK(lobject);
    vm_page_t m;
    // Only default objects are passed through. Another type may hold the page in its pager, so its
    // absence from memory does not prove that a lower object's page is the right one.
    while ((m = vm_page_lookup(lobject, pindex)) == nullptr && lobject->type == OBJT_DEFAULT &&
           lobject->backing_object != nullptr) {
      if (lobject->backing_offset & PAGE_MASK) break;
      pindex += off_to_idx(lobject->backing_offset);
      vm_object_t backing = lobject->backing_object;
      // The backing object is locked before the upper one is let go, so the link between them
      // cannot change in the middle of the step.
      VM_OBJECT_LOCK(backing);
      VM_OBJECT_UNLOCK(lobject);
      lobject = backing;
    }
    // Premapping stops at the first hole.
    if (m == nullptr) {
      VM_OBJECT_UNLOCK(lobject);
      break;
    }
    // Pages being worked on or only partly valid are skipped, but unlike a hole they do not end
    // the scan.
    if (m->valid == VM_PAGE_BITS_ALL && (m->flags & (PG_BUSY | PG_FAKE)) == 0 && m->busy == 0) {
      mtx_lock(&vm_page_queue_mtx);
      // A cached page counts as available memory, so it has to leave the cache before it is
      // mapped.
      if (vm_page_is_cached(m)) vm_page_deactivate(m);
      // mpte carries the page table page from one call to the next, saving a lookup for
      // neighbouring addresses.
      mpte = pmap_enter_quick(pmap, addr, m, mpte);
      mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(lobject);
  }
}

}  // namespace

// Resolves one fault in stages: look up the entry, walk down the object chain until data or the
// bottom is found, copy upwards for a write, recheck the map if its lock was dropped, then enter
// the page. Whenever it must sleep for memory or a busy page it releases everything and goes back
// to RetryFault, because nothing learned before the sleep can be relied on.
extern "C" int vm_fault(vm_map_t map, vm_offset_t vaddr, vm_prot_t fault_type, int fault_flags) {
  struct thread *td = curthread;
  bool growstack = true;
  faultstate fs = {};
  vm_prot_t prot;
  boolean_t wired;
  cnt.v_vm_faults++;
  // The static region of a kernel that boots no board is wired in whole; its maps have no entries to fault on (nor, before their first
  // allocation, a lock).
  if (kmem_is_early_map(map)) return KR_INVALID_ADDRESS;

RetryFault:
  // The lookup may replace fs.map with a submap, so each retry starts from the caller's map again.
  fs.map = map;
  int result = vm_map_lookup(&fs.map, vaddr, fault_type, &fs.entry, &fs.first_object, &fs.first_pindex, &prot, &wired);
  if (result != KR_SUCCESS) {
    if (result == KR_PROTECTION_FAILURE && (fault_flags & FAULT_WIRE_MASK) == FAULT_USER_WIRE) {
      // A read-only private mapping is wired as private copies that can
      // never become writeable.
      result = vm_map_lookup(&fs.map, vaddr, VM_PROT_READ | VM_PROT_WRITE | VM_PROT_OVERRIDE_WRITE, &fs.entry,
                             &fs.first_object, &fs.first_pindex, &prot, &wired);
      if (result != KR_SUCCESS) return result;
      if ((fs.entry->protection & VM_PROT_WRITE) == 0)
        fs.entry->max_protection = static_cast<uint8_t>(fs.entry->max_protection & ~VM_PROT_WRITE);
    } else if (result == KR_INVALID_ADDRESS && map != kernel_map && td != nullptr && td->td_proc != nullptr &&
               growstack) {
      if (vm_map_growstack(td->td_proc, vaddr) != KR_SUCCESS) return KR_FAILURE;
      // The stack is grown at most once per fault; a second miss returns KR_INVALID_ADDRESS
      // instead of looping.
      growstack = false;
      goto RetryFault;
    } else {
      return result;
    }
  }
  {
    // Read under the map lock. If the lock is dropped for I/O, comparing this value later shows
    // whether the map changed meanwhile.
    uint32_t map_generation = fs.map->timestamp;
    if (fs.entry->eflags & ENTRY_NOFAULT)
      panic("vm_fault: fault on nofault entry, addr: %lx", static_cast<unsigned long>(vaddr));
    // Such an entry reports success without any page being entered.
    if (fs.entry->eflags & ENTRY_NOFAULT_OK) {
      vm_map_lookup_done(fs.map, fs.entry);
      return KR_SUCCESS;
    }
    // A private shadow of a contiguous-pool entry (after fork) is an
    // ordinary anonymous object: it is served from the general pool.

    fs.giant = false;
    // Giant has to be taken before the object lock, not while holding it.
    if (fs.first_object->flags & OBJ_NEEDS_GIANT) {
      mtx_lock(&Giant);
      fs.giant = true;
    }
    VM_OBJECT_LOCK(fs.first_object);
    // The reference keeps the first object, and through it the chain, alive once the map lock is
    // released.
    vm_object_reference_locked(fs.first_object);
    fs.vp = vnode_pager_lock(fs.first_object);
    if (fs.giant && debug_mpsafevm) {
      mtx_unlock(&Giant);
      fs.giant = false;
    }
    // Marks paging in progress; unlock_and_deallocate or release_first drops this count.
    vm_object_pip_add(fs.first_object, 1);
    fs.lookup_still_valid = 1;
    // A wired page must not fault again later, so the fault is made with all the access the entry
    // allows, including the copy for a write.
    if (wired) fault_type = prot;
    fs.first_m = nullptr;
    fs.object = fs.first_object;
    fs.pindex = fs.first_pindex;
    bool hardfault = false;

    for (;;) {
      if (fs.object->flags & OBJ_DEAD) {
        unlock_and_deallocate(&fs);
        return KR_PROTECTION_FAILURE;
      }
      // A wiring fault reads from the pager only if the entry is really wired; the same flags are
      // used to undo wiring.
      bool trypager = fs.object->type != OBJT_DEFAULT && ((fault_flags & FAULT_WIRE_MASK) == 0 || wired);
      bool need_read = false;
      fs.m = vm_page_lookup(fs.object, fs.pindex);
      if (fs.m != nullptr) {
        mtx_lock(&vm_page_queue_mtx);
        // A page with cow_count set must not be written in place. Only the first object matters,
        // since a page found lower is copied before a write anyway.
        if (fs.m->cow_count > 0 && (fault_type & VM_PROT_WRITE) && fs.object == fs.first_object) {
          vm_page_cowfault(fs.m);
          mtx_unlock(&vm_page_queue_mtx);
          unlock_and_deallocate(&fs);
          goto RetryFault;
        }
        // Another thread is working on the page. The map, vnode and reserved page are let go so as
        // not to block it, while the paging count on this object and the reference on the first
        // one stay until after the wait.
        if ((fs.m->flags & PG_BUSY) || fs.m->busy) {
          mtx_unlock(&vm_page_queue_mtx);
          VM_OBJECT_UNLOCK(fs.object);
          if (fs.object != fs.first_object) release_first(&fs);
          unlock_map(&fs);
          release_vnode(&fs);
          // The page may have been freed or replaced while the object was unlocked, so it is
          // looked up again before sleeping on it.
          VM_OBJECT_LOCK(fs.object);
          mtx_lock(&vm_page_queue_mtx);
          if (fs.m == vm_page_lookup(fs.object, fs.pindex))
            vm_page_sleep_if_busy(fs.m, 1, "vmpfw");
          else
            mtx_unlock(&vm_page_queue_mtx);
          vm_object_pip_wakeup(fs.object);
          VM_OBJECT_UNLOCK(fs.object);
          cnt.v_intrans++;
          if (fs.giant) {
            mtx_unlock(&Giant);
            fs.giant = false;
          }
          vm_object_deallocate(fs.first_object);
          goto RetryFault;
        }
        // Must be read before the page leaves its queue, as the queue is what tells a cached page.
        bool cached = vm_page_is_cached(fs.m);
        vm_pageq_remove_nowakeup(fs.m);
        // Taking the page would shrink the pool of free and cached memory, so in a severe shortage
        // it is put back in use and the fault waits.
        if (cached && memory_severe()) {
          vm_page_activate(fs.m);
          mtx_unlock(&vm_page_queue_mtx);
          unlock_and_deallocate(&fs);
          vm_waitpfault();
          goto RetryFault;
        }
        vm_page_busy(fs.m);
        mtx_unlock(&vm_page_queue_mtx);
        // The kernel's own objects are taken as they are, whatever their valid bits say.
        if (fs.m->valid == VM_PAGE_BITS_ALL || fs.object == kernel_object || fs.object == kmem_object) break;
        need_read = true;
      } else if (trypager || fs.object == fs.first_object) {
        if (fs.pindex >= fs.object->size) {
          unlock_and_deallocate(&fs);
          return KR_PROTECTION_FAILURE;
        }
        // Contiguous-pool objects are tried even in a shortage, and they fail at once instead of
        // waiting.
        bool contig = (fs.object->flags & OBJ_PHYS_CONTIG) != 0;
        if (!memory_severe() || contig) {
          // With no vnode and nothing below, the page will probably be zero-filled, so a page that
          // is already zeroed is preferred.
          int req = fs.vp == nullptr && fs.object->backing_object == nullptr ? ALLOC_ZERO : ALLOC_CLASS_NORMAL;
          fs.m = vm_page_alloc(fs.object, fs.pindex, req);
        }
        if (fs.m == nullptr) {
          unlock_and_deallocate(&fs);
          if (contig) return KR_FAILURE;
          vm_waitpfault();
          goto RetryFault;
        }
        need_read = true;
      }

      if (need_read && trypager) {
        int behind = 0, ahead = 0;
        uint32_t behavior = fs.entry->eflags & ENTRY_BEHAV_MASK;
        if (behavior != ENTRY_BEHAV_RANDOM) {
          // Neighbours must stay inside the entry. In a 10-page entry with the fault at the start
          // of its third page, before is 2 and after is 7, so the whole entry is asked for.
          long before = static_cast<long>(atop(vaddr - fs.entry->start));
          long after = static_cast<long>(atop(fs.entry->end - 1 - vaddr));
          behind = static_cast<int>(before < kReadBehind ? before : kReadBehind);
          ahead = static_cast<int>(after < kReadAhead ? after : kReadAhead);
        }
        // lastr is where the next read is expected. If it is 40, faults at index 40 to 55 count as
        // sequential.
        bool sequential = behavior == ENTRY_BEHAV_SEQUENTIAL ||
                          (behavior != ENTRY_BEHAV_RANDOM && fs.pindex >= fs.entry->lastr &&
                           fs.pindex < fs.entry->lastr + kSequentialWindow);
        if (sequential && fs.first_object->type != OBJT_DEVICE && free_behind(&fs)) {
          // The behind share is moved ahead, up to 8 + 7 = 15 pages, so the total read stays the
          // same.
          ahead += behind;
          behind = 0;
        }
        vm_page_t marray[kReadBehind + kReadAhead + kReadBehind + 1];
        int reqpage = 0;
        int faultcount = vm_fault_additional_pages(fs.m, behind, ahead, marray, &reqpage);
        // For a full cluster this is the first page after it: at index 40 with 7 behind and 16
        // pages, 33 to 48 are read and lastr becomes 49. It is stored before the map lock that
        // protects the entry is dropped.
        fs.entry->lastr = fs.pindex + static_cast<uint64_t>(faultcount) - static_cast<uint64_t>(behind);
        // The map is not kept locked during I/O; the price is the recheck before the page is
        // entered.
        unlock_map(&fs);
        int rv = faultcount > 0 ? vm_pager_get_pages(fs.object, marray, faultcount, reqpage) : PAGER_FAIL;
        if (rv == PAGER_OK) {
          // The object may have changed during the read, so the page is looked up again; if it is
          // gone, the fault starts over.
          fs.m = vm_page_lookup(fs.object, fs.pindex);
          if (fs.m == nullptr) {
            unlock_and_deallocate(&fs);
            goto RetryFault;
          }
          if (fs.m->valid != VM_PAGE_BITS_ALL) vm_page_zero_invalid(fs.m, 1);
          hardfault = true;
          break;
        }
        if (rv == PAGER_ERROR)
          printf("vm_fault: pager read error, pid %d (%s)\n", td != nullptr && td->td_proc ? td->td_proc->p_pid : 0,
                 td != nullptr && td->td_proc ? td->td_proc->p_comm : "");
        // A read error in the kernel map does not end the fault here; the search continues as if
        // the pager had no data.
        if ((rv == PAGER_ERROR && map != kernel_map) || rv == PAGER_BAD) {
          // Freed here because first_m is not yet set when the failing object is the first one, so
          // release_first would not find the page.
          free_page(fs.m);
          fs.m = nullptr;
          unlock_and_deallocate(&fs);
          return rv == PAGER_ERROR ? KR_FAILURE : KR_PROTECTION_FAILURE;
        }
        // Only a lower object's page is given up. The first object's page stays busy as the
        // reservation.
        if (fs.object != fs.first_object) {
          free_page(fs.m);
          fs.m = nullptr;
        }
      }

      if (fs.object == fs.first_object) fs.first_m = fs.m;

      vm_object_t next = fs.object->backing_object;
      if (next == nullptr) {
        // Nothing below holds data: zero-fill the reserved page.
        if (fs.object != fs.first_object) {
          vm_object_pip_wakeup(fs.object);
          VM_OBJECT_UNLOCK(fs.object);
          fs.object = fs.first_object;
          fs.pindex = fs.first_pindex;
          VM_OBJECT_LOCK(fs.object);
        }
        // The reserved page becomes the working page, and first_m is cleared so that the exit does
        // not free it.
        fs.m = fs.first_m;
        fs.first_m = nullptr;
        if ((fs.m->flags & PG_ZEROED) == 0)
          pmap_zero_page(fs.m);
        else
          cnt.v_ozfod++;
        cnt.v_zfod++;
        fs.m->valid = VM_PAGE_BITS_ALL;
        break;
      }
      // Translates the index for the next object: with a backing offset of four pages, index 3
      // becomes 7.
      fs.pindex += off_to_idx(fs.object->backing_offset);
      VM_OBJECT_LOCK(next);
      // The next object gets its count before the current one loses its own; the first object
      // keeps its count for the whole walk.
      vm_object_pip_add(next, 1);
      if (fs.object != fs.first_object) vm_object_pip_wakeup(fs.object);
      VM_OBJECT_UNLOCK(fs.object);
      fs.object = next;
    }

    // The page is busy and its object locked.
    if (fs.object != fs.first_object) {
      if (fault_type & VM_PROT_WRITE) {
        vm_object_t lower = fs.object;
        bool first_locked = false;
        // Moving saves a copy but takes the page from the lower object, so that object must have
        // no other reference or shadow and must sit directly below the first. The first object's
        // lock is only tried, because the lower one is already held.
        if (lower->ref_count == 1 && lower->shadow_count == 1 && lower->handle == nullptr &&
            vm_object_anonymous(lower) && fs.first_object->backing_object == lower &&
            VM_OBJECT_TRYLOCK(fs.first_object)) {
          // Nobody else can see the lower page: move it up.
          first_locked = true;
          mtx_lock(&vm_page_queue_mtx);
          pmap_remove_all(fs.first_m);
          // The reserved page must go first, as the moved page takes over its index.
          vm_page_free(fs.first_m);
          vm_page_rename(fs.m, fs.first_object, fs.first_pindex);
          mtx_unlock(&vm_page_queue_mtx);
          fs.first_m = fs.m;
          fs.m = nullptr;
          cnt.v_cow_optim++;
        } else {
          pmap_copy_page(fs.m, fs.first_m);
          fs.first_m->valid = VM_PAGE_BITS_ALL;
          release_page(&fs);
        }
        vm_object_pip_wakeup(lower);
        VM_OBJECT_UNLOCK(lower);
        fs.object = fs.first_object;
        fs.pindex = fs.first_pindex;
        fs.m = fs.first_m;
        fs.first_m = nullptr;
        // Taken only after the lower object is unlocked, which keeps to the top-down order. The
        // busy page holds its place in between.
        if (!first_locked) VM_OBJECT_LOCK(fs.object);
        cnt.v_cow_faults++;
      } else {
        // The page still belongs to a lower object, so it is mapped read-only; a later write then
        // faults and gets its own copy.
        prot = static_cast<vm_prot_t>(prot & ~VM_PROT_WRITE);
      }
    }

    if (!fs.lookup_still_valid) {
      // Waiting for the map with an object locked and a page busy could deadlock. Retrying is
      // cheap, as the page is now in memory.
      if (!vm_map_trylock_read(fs.map)) {
        release_page(&fs);
        unlock_and_deallocate(&fs);
        goto RetryFault;
      }
      fs.lookup_still_valid = 1;
      if (fs.map->timestamp != map_generation) {
        vm_object_t retry_object;
        vm_pindex_t retry_pindex;
        vm_prot_t retry_prot;
        result = vm_map_lookup_locked(&fs.map, vaddr, fault_type, &fs.entry, &retry_object, &retry_pindex,
                                      &retry_prot, &wired);
        if (result != KR_SUCCESS) {
          release_page(&fs);
          unlock_and_deallocate(&fs);
          if (result == KR_FAILURE) goto RetryFault;
          return result;
        }
        // The address now leads to other data, so the page found is the wrong one.
        if (retry_object != fs.first_object || retry_pindex != fs.first_pindex) {
          release_page(&fs);
          unlock_and_deallocate(&fs);
          goto RetryFault;
        }
        // Rights can only shrink here, so write access removed above for a lower object's page
        // does not come back.
        prot = static_cast<vm_prot_t>(prot & retry_prot);
      }
    }

    if (prot & VM_PROT_WRITE) {
      mtx_lock(&vm_page_queue_mtx);
      vm_page_flag_set(fs.m, PG_MAPPED_WRITE);
      if (fs.entry->eflags & ENTRY_NOSYNC) {
        // A page that is already dirty keeps its flag as it is, so data waiting to be synced is
        // not held back by a nosync mapping.
        if (fs.m->dirty == 0) vm_page_flag_set(fs.m, PG_SKIP_SYNC);
      } else {
        vm_page_flag_clear(fs.m, PG_SKIP_SYNC);
      }
      mtx_unlock(&vm_page_queue_mtx);
      vm_object_set_writeable_dirty(fs.object);
      // The caller is about to write the page, so it is marked dirty in advance and its copy in
      // swap, soon stale, is released.
      if (fault_flags & FAULT_DIRTY) {
        vm_page_dirty(fs.m);
        vm_pager_page_unswapped(fs.m);
      }
    }
    if (fs.m->valid != VM_PAGE_BITS_ALL) {
      vm_page_zero_invalid(fs.m, 1);
      printf("Warning: page %p partially invalid on fault\n", static_cast<void *>(fs.m));
    }
    // The busy page cannot be taken away, so the object lock can be dropped for entering the
    // mapping and for the prefault, which locks objects itself.
    VM_OBJECT_UNLOCK(fs.object);
    pmap_enter(vm_map_pmap(fs.map), vaddr, fs.m, prot, wired);
    if ((fault_flags & FAULT_WIRE_MASK) == 0 && !wired) vm_fault_prefault(vm_map_pmap(fs.map), vaddr, fs.entry);
    VM_OBJECT_LOCK(fs.object);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_flag_set(fs.m, PG_TOUCHED);
    // Wiring faults change the wire count, up or down, and ordinary ones put the page on the
    // active queue.
    if (fault_flags & FAULT_WIRE_MASK) {
      if (wired)
        vm_page_wire(fs.m);
      else
        vm_page_unwire(fs.m, 1);
    } else {
      vm_page_activate(fs.m);
    }
    // Ends the busy state only once mapping and queue are settled, and wakes faults sleeping on
    // this page.
    vm_page_wakeup(fs.m);
    mtx_unlock(&vm_page_queue_mtx);
    // After a read served from a lower object this also frees the unused reserved page.
    unlock_and_deallocate(&fs);
    if (struct proc *p = td != nullptr ? td->td_proc : nullptr; p != nullptr) {
      PROC_LOCK(p);
      if ((p->p_sflag & PS_INMEM) && p->p_stats != nullptr) {
        if (hardfault)
          p->p_stats->p_ru.ru_majflt++;
        else
          p->p_stats->p_ru.ru_minflt++;
      }
      PROC_UNLOCK(p);
    }
    return KR_SUCCESS;
  }
}

// Brings a page in by touching one byte. For write access the same byte is stored back, which
// forces a copy-on-write copy without changing the contents. Returns -1 on failure.
extern "C" int vm_fault_quick(caddr_t v, int prot) {
  int r = fubyte(v);
  if (r != -1 && (prot & VM_PROT_WRITE)) r = subyte(v, r);
  return r;
}

extern "C" int vm_fault_wire(vm_map_t map, vm_offset_t start, vm_offset_t end, boolean_t user_wire,
                             boolean_t fictitious) {
  for (vm_offset_t va = start; va < end; va += PAGE_SIZE) {
    // User wiring asks only for read access; vm_fault raises that to the entry's full protection
    // when the entry is wired.
    int rv = user_wire ? vm_fault(map, va, VM_PROT_READ, FAULT_USER_WIRE)
                       : vm_fault(map, va, VM_PROT_READ | VM_PROT_WRITE, FAULT_CHANGE_WIRING);
    if (rv != KR_SUCCESS) {
      // Undoes just the pages already wired: if the fourth page fails, the first three are
      // unwired. A failure on the first page leaves nothing to undo.
      if (va != start) vm_fault_unwire(map, start, va, fictitious);
      return rv;
    }
  }
  return KR_SUCCESS;
}

extern "C" void vm_fault_unwire(vm_map_t map, vm_offset_t start, vm_offset_t end, boolean_t fictitious) {
  pmap_t pmap = vm_map_pmap(map);
  for (vm_offset_t va = start; va < end; va += PAGE_SIZE) {
    vm_paddr_t pa = pmap_extract(pmap, va);
    // An address without a mapping is skipped, so the range may have holes.
    if (pa == 0) continue;
    pmap_change_wiring(pmap, va, 0);
    // Fictitious ranges lose only the wired mark in the pmap; no page's wire count is touched.
    if (!fictitious) {
      mtx_lock(&vm_page_queue_mtx);
      vm_page_unwire(PHYS_TO_VM_PAGE(pa), 1);
      mtx_unlock(&vm_page_queue_mtx);
    }
  }
}

// Gives a wired entry its own copy at fork, page by page, instead of sharing it copy-on-write. The
// source pages must all be resident: a page that cannot be found is a panic, not a read from the
// pager.
extern "C" void vm_fault_copy_entry(vm_map_t dst_map, vm_map_t, vm_map_entry_t dst_entry, vm_map_entry_t src_entry) {
  vm_object_t src_object = src_entry->object.vm_object;
  vm_pindex_t src_pindex = off_to_idx(src_entry->offset);
  vm_object_t dst_object = vm_object_allocate(OBJT_DEFAULT, off_to_idx(dst_entry->end - dst_entry->start));
  dst_entry->object.vm_object = dst_object;
  // The new object holds exactly this entry's range, so its pages are numbered from 0.
  dst_entry->offset = 0;
  vm_prot_t prot = dst_entry->max_protection;
  for (vm_offset_t off = 0; dst_entry->start + off < dst_entry->end; off += PAGE_SIZE) {
    VM_OBJECT_LOCK(dst_object);
    vm_page_t dst_m;
    while ((dst_m = vm_page_alloc(dst_object, off_to_idx(off), ALLOC_CLASS_NORMAL)) == nullptr) {
      // The object is unlocked while waiting for memory, so that others can go on using it.
      VM_OBJECT_UNLOCK(dst_object);
      vm_wait();
      VM_OBJECT_LOCK(dst_object);
    }
    VM_OBJECT_UNLOCK(dst_object);
    // A writeable source keeps its pages in its own object; a read-only
    // one may still share them with the objects below.
    vm_object_t object = src_object;
    vm_pindex_t pindex = src_pindex + off_to_idx(off);
    VM_OBJECT_LOCK(object);
    vm_page_t src_m;
    while ((src_m = vm_page_lookup(object, pindex)) == nullptr && (src_entry->protection & VM_PROT_WRITE) == 0 &&
           object->backing_object != nullptr) {
      // The index is shifted at each level, and the lower object is locked before the upper one is
      // released.
      pindex += off_to_idx(object->backing_offset);
      vm_object_t backing = object->backing_object;
      VM_OBJECT_LOCK(backing);
      VM_OBJECT_UNLOCK(object);
      object = backing;
    }
    if (src_m == nullptr) panic("vm_fault_copy_wired: page missing");
    pmap_copy_page(src_m, dst_m);
    VM_OBJECT_UNLOCK(object);
    dst_m->valid = VM_PAGE_BITS_ALL;
    pmap_enter(vm_map_pmap(dst_map), dst_entry->start + off, dst_m, prot, 0);
    VM_OBJECT_LOCK(dst_object);
    mtx_lock(&vm_page_queue_mtx);
    if (prot & VM_PROT_WRITE) vm_page_flag_set(dst_m, PG_MAPPED_WRITE);
    vm_page_activate(dst_m);
    // The new page has been busy since its allocation, so nobody could use it before it was filled
    // and mapped.
    vm_page_wakeup(dst_m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(dst_object);
  }
}
