// The memory map of a process: one line per map entry with its range,
// resident and private pages, protection, object and backing type.

#include "fs/procfs/procfs.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/pmap.h"
#include "vm/vm.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

namespace {

constexpr int kLineSize = 256;

// Pages of the entry's range that the physical map translates.
int resident_pages(pmap_t pmap, vm_map_entry_t e) {
  int n = 0;
  for (vm_offset_t va = e->start; va < e->end; va += PAGE_SIZE)
    if (pmap_extract(pmap, va) != 0) n++;
  return n;
}

// Resident pages of a singly-mapped object that lie in the entry's range.
int private_pages(vm_map_entry_t e) {
  vm_object_t obj = e->object.vm_object;
  if (obj == nullptr || (obj->flags & OBJ_ONE_MAPPING) == 0) return 0;
  if (obj->ref_count == 1) return obj->resident_count;
  vm_pindex_t first = e->offset >> PAGE_SHIFT;
  vm_pindex_t last = first + ((e->end - e->start) >> PAGE_SHIFT);
  int n = 0;
  mtx_lock(&vm_page_queue_mtx);
  for (vm_page_t m = obj->pages.first(); m != nullptr && n < obj->resident_count; m = obj->pages.next(m))
    if (m->pindex >= first && m->pindex < last) n++;
  mtx_unlock(&vm_page_queue_mtx);
  return n;
}

}  // namespace

int procfs_doprocmap(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio) {
  PROC_LOCK(p);
  int error = p_candebug(td, p);
  PROC_UNLOCK(p);
  if (error != 0) return error;
  if (uio->rw != DIR_READ) return EOPNOTSUPP;
  if (uio->offset != 0) return 0;

  vm_map_t map = &p->p_vmspace->vm_map;
  pmap_t pmap = &p->p_vmspace->vm_pmap;
  bool own = map == &td->td_proc->p_vmspace->vm_map;
  if (!own) vm_map_lock_read(map);
  char line[kLineSize];
  for (vm_map_entry_t e = map->header.next; error == 0 && uio->remaining > 0 && e != &map->header; e = e->next) {
    if (e->eflags & ENTRY_SUBMAP) continue;
    int resident = resident_pages(pmap, e);
    int privresident = private_pages(e);
    vm_object_t obj = e->object.vm_object, last = obj;
    while (last != nullptr && last->backing_object != nullptr) last = last->backing_object;
    const char *type = "none";
    char *fullpath = nullptr, *freepath = nullptr;
    int ref = 0, shadow = 0, flags = 0;
    if (last != nullptr) {
      switch (last->type) {
        case OBJT_VNODE: {
          type = "vnode";
          auto *vp = static_cast<struct vnode *>(last->handle);
          if (vp != nullptr && vn_fullpath(td, vp, &fullpath, &freepath) != 0) fullpath = nullptr;
          break;
        }
        case OBJT_SWAP:
          type = "swap";
          break;
        case OBJT_DEVICE:
          type = "device";
          break;
        default:
          type = "default";
          break;
      }
      ref = obj->ref_count;
      shadow = obj->shadow_count;
      flags = obj->flags;
    }
    int len = snprintf(line, sizeof line, "0x%lx 0x%lx %d %d %p %s%s%s %d %d 0x%x %s %s %s %s\n",
                       static_cast<unsigned long>(e->start), static_cast<unsigned long>(e->end), resident,
                       privresident, static_cast<void *>(obj), (e->protection & VM_PROT_READ) ? "r" : "-",
                       (e->protection & VM_PROT_WRITE) ? "w" : "-", (e->protection & VM_PROT_EXECUTE) ? "x" : "-",
                       ref, shadow, flags, (e->eflags & ENTRY_COW) ? "COW" : "NCOW",
                       (e->eflags & ENTRY_NEEDS_COPY) ? "NC" : "NNC", type, fullpath != nullptr ? fullpath : "-");
    if (freepath != nullptr) free(freepath, M_TEMP);
    if (len >= static_cast<int>(sizeof line)) len = static_cast<int>(sizeof line) - 1;
    if (len > uio->remaining) {
      error = EFBIG;
      break;
    }
    error = uiomove(line, len, uio);
  }
  if (!own) vm_map_unlock_read(map);
  return error;
}
