// The user's calls on its address map: mapping files, devices and
// anonymous memory, unmapping, protection, inheritance, advice, residency,
// wiring and the end of the data segment. The map operations do the work;
// this module checks arguments, turns user flags into insertion options and
// map status into error numbers, and keeps every mapping below the shared
// pages at the top of user space.

#include "vm/vm_mmap.h"

#include "sys/bootparam.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "machine/pmap.h"
#include "machine/pte.h"
#include "machine/vmparam.h"
#include "vm/vm_extern.h"
#include "vm/vm_kushmem.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"

uint32_t vm_max_mmap_addr = 0xbfbef000;
int max_proc_mmap;

namespace {
int default_rtl_mmap_check(pid_t) { return 0; }
}  // namespace

extern "C" {
int (*rtl_mmap_check)(pid_t pid) = default_rtl_mmap_check;
}

SYSCTL_UINT(_vm, OID_AUTO, max_user_mmap, CTLFLAG_RW, &vm_max_mmap_addr, 0, "");
SYSCTL_INT(_vm, OID_AUTO, max_proc_mmap, CTLFLAG_RW, &max_proc_mmap, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, vm_phys_contig_count, CTLFLAG_RD, &vm_phys_contig_count, 0, "");

namespace {

constexpr int kRlimitVmem = 10;             // the address-space limit
constexpr int kProcProtected = 0x100000;    // spared by the out-of-memory kill
constexpr int kAdviceProtect = 10;
constexpr u_int kAttrNoWrite = 0x260006;    // snapshot, immutable, append-only
constexpr int kWarnInterval = 300;          // seconds between data-segment warnings
constexpr int kMsyncAsync = 0x1, kMsyncInvalidate = 0x2;
constexpr int kMclCurrent = 0x1, kMclFuture = 0x2;

struct timeval prevtime_out, prevtime_low;

constexpr uint8_t cvtbsdprot[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
vm_map_t user_map(struct thread *td) { return &td->td_proc->p_vmspace->vm_map; }

// Where a protection includes read it also grants execute.
vm_prot_t with_exec(vm_prot_t prot) { return (prot & VM_PROT_READ) ? (prot | VM_PROT_EXECUTE) : prot; }

uint64_t proc_limit(struct proc *p, int which) {
  PROC_LOCK(p);
  int64_t v = lim_cur(p, which);
  PROC_UNLOCK(p);
  return v < 0 ? UINT64_MAX : static_cast<uint64_t>(v);
}

int map_status_error(int rv) {
  switch (rv) {
    case KR_SUCCESS:
      return 0;
    case KR_INVALID_ADDRESS:
    case KR_NO_SPACE:
      return ENOMEM;
    case KR_PROTECTION_FAILURE:
      return EACCES;
    default:
      return EINVAL;
  }
}

// Page-rounds [addr, addr + len): false when the range wraps, rounding
// up to the top of the 32-bit user address space included.
bool round_range(uint32_t addr, uint32_t len, vm_offset_t *start, vm_offset_t *end) {
  uint64_t s = trunc_page(static_cast<uint64_t>(addr));
  uint64_t e = round_page(static_cast<uint64_t>(addr) + len);
  if (e > 0xffffffffull || e < s) return false;
  *start = static_cast<vm_offset_t>(s);
  *end = static_cast<vm_offset_t>(e);
  return true;
}

// The device half of a mapping; the request may turn anonymous.
int mmap_cdev_checks(vm_prot_t prot, vm_prot_t *maxprotp, int *flagsp, struct cdev *dev, bool *anon) {
  *anon = false;
  if (dev->si_devsw != nullptr && (dev->si_devsw->d_flags & D_MMAP_ANON)) {
    *maxprotp = VM_PROT_ALL;
    *flagsp |= MAP_ANON;
    *anon = true;
    return 0;
  }
  if ((*maxprotp & VM_PROT_WRITE) == 0 && (prot & VM_PROT_WRITE)) return EACCES;
  if (*flagsp & MAP_PRIVATE) return EINVAL;
  *flagsp |= MAP_SHARED;
  return 0;
}

}  // namespace

// --- the common mapping routine ----------------------------------------------

extern "C" int vm_mmap_cdev(struct thread *, vm_size_t objsize, vm_prot_t prot, vm_prot_t *maxprotp, int *flagsp,
                            struct cdev *dev, uint64_t foff, vm_object_t *objp) {
  bool anon;
  int error = mmap_cdev_checks(prot, maxprotp, flagsp, dev, &anon);
  if (error != 0 || anon) {
    *objp = nullptr;
    return error;
  }
  vm_object_t obj = vm_pager_allocate(OBJT_DEVICE, dev, objsize, prot, foff);
  if (obj == nullptr) return EINVAL;
  *objp = obj;
  return 0;
}

extern "C" int vm_mmap_vnode(struct thread *td, vm_size_t objsize, vm_prot_t prot, vm_prot_t *maxprotp, int *flagsp,
                             struct vnode *vp, uint64_t foff, vm_object_t *objp) {
  bool giant = VFS_NEEDSGIANT(vp->v_mount);
  if (giant) mtx_lock(&Giant);
  int error = vget(vp, LK_EXCLUSIVE, td);
  if (error != 0) {
    if (giant) mtx_unlock(&Giant);
    return error;
  }
  int flags = *flagsp;
  int type;
  void *handle;
  vm_object_t obj = nullptr;
  struct vattr va;
  if (vp->v_type == VREG) {
    obj = vp->v_object;
    if (obj == nullptr) {
      error = EINVAL;
      goto done;
    }
    if (obj->handle != vp) {
      // The object belongs to the vnode below (a stacked file system).
      auto *lower = static_cast<struct vnode *>(obj->handle);
      vput(vp);
      vp = lower;
      if ((error = vget(vp, LK_EXCLUSIVE, td)) != 0) {
        if (giant) mtx_unlock(&Giant);
        return error;
      }
    }
    type = OBJT_VNODE;
    handle = vp;
  } else if (vp->v_type == VCHR) {
    bool anon;
    if ((error = mmap_cdev_checks(prot, maxprotp, &flags, vp->v_rdev, &anon)) != 0) goto done;
    if (anon) {
      *objp = nullptr;
      *flagsp = flags;
      goto done;
    }
    type = OBJT_DEVICE;
    handle = vp->v_rdev;
  } else {
    error = EINVAL;
    goto done;
  }
  if ((error = VOP_GETATTR(vp, &va, td->td_ucred, td)) != 0) goto done;
  if ((flags & MAP_SHARED) && (va.va_flags & kAttrNoWrite)) {
    if (prot & VM_PROT_WRITE) {
      error = EPERM;
      goto done;
    }
    *maxprotp &= ~VM_PROT_WRITE;
  }
  if (vp->v_type == VREG) {
    objsize = static_cast<vm_size_t>(round_page(va.va_size));
    if (va.va_nlink == 0) flags |= MAP_NOSYNC;
  }
  obj = vm_pager_allocate(type, handle, objsize, prot, foff);
  if (obj == nullptr) {
    error = type == OBJT_DEVICE ? EINVAL : ENOMEM;
    goto done;
  }
  *objp = obj;
  *flagsp = flags;
  vfs_mark_atime(vp, td);
done:
  vput(vp);
  if (giant) mtx_unlock(&Giant);
  return error;
}

extern "C" int vm_mmap(vm_map_t map, vm_offset_t *addr, vm_size_t size, vm_prot_t prot, vm_prot_t maxprot,
                       int flags, int handle_type, void *handle, uint64_t foff) {
  if (size == 0) return 0;
  if ((flags & (MAP_NOCORE | MAP_FORCECORE)) == (MAP_NOCORE | MAP_FORCECORE)) return EINVAL;
  struct thread *td = curthread;
  size = round_page(size);
  if (td->td_proc->p_vmspace != nullptr && map == user_map(td)) {
    if (static_cast<uint64_t>(map->map_size) + size > proc_limit(td->td_proc, kRlimitVmem)) return ENOMEM;
  }
  if (foff & PAGE_MASK) return EINVAL;
  bool fitit;
  if ((flags & MAP_FIXED) == 0) {
    fitit = true;
    *addr = round_page(*addr);
  } else {
    if (*addr != trunc_page(*addr)) return EINVAL;
    fitit = false;
    (void)vm_map_remove(map, *addr, *addr + size);
  }

  vm_object_t object = nullptr;
  int error = 0;
  switch (handle_type) {
    case OBJT_DEVICE:
      error = vm_mmap_cdev(td, size, prot, &maxprot, &flags, static_cast<struct cdev *>(handle), foff, &object);
      break;
    case OBJT_VNODE:
      error = vm_mmap_vnode(td, size, prot, &maxprot, &flags, static_cast<struct vnode *>(handle), foff, &object);
      break;
    case OBJT_DEFAULT:
      if (handle == nullptr) break;
      [[fallthrough]];
    default:
      error = EINVAL;
      break;
  }
  if (error != 0) return error;

  int docow = 0;
  if (flags & MAP_ANON) {
    object = nullptr;
    docow = 0;
    if (handle == nullptr) foff = 0;
  } else {
    docow = INSERT_PREFAULT_PARTIAL;
  }
  if ((flags & (MAP_ANON | MAP_SHARED)) == 0) docow |= INSERT_COPY_ON_WRITE;
  if (flags & MAP_NOSYNC) docow |= INSERT_NOSYNC;
  if (flags & MAP_NOCORE) docow |= INSERT_NOCOREDUMP;
  if (flags & MAP_FORCECORE) docow |= INSERT_FORCE_CORE;
  if (flags & MAP_PHYS_CONTIG) {
    if ((error = suser(td)) == 0 && atop(size) > vm_phys_contig_count) error = ENOMEM;
    if (error == 0 && (flags & MAP_ANON) == 0) error = EINVAL;
    if (error != 0) {
      vm_object_deallocate(object);
      return error;
    }
    docow |= INSERT_PHYS_CONTIG;
  }
  if (flags & MAP_RESERVATION) {
    if (prot != VM_PROT_NONE) {
      vm_object_deallocate(object);
      return EINVAL;
    }
    maxprot = VM_PROT_NONE;
    docow |= INSERT_RESERVATION;
  }
  prot = with_exec(prot);
  maxprot = with_exec(maxprot);
  if (fitit) *addr = pmap_addr_hint(object, *addr, size);

  int rv;
  if (flags & MAP_STACK)
    rv = vm_map_stack(map, *addr, size, prot, maxprot, docow | INSERT_STACK_GROWS_DOWN);
  else
    rv = vm_map_find(map, object, foff, addr, size, fitit, prot, maxprot, docow);
  if (rv != KR_SUCCESS) {
    vm_object_deallocate(object);
  } else if (*addr + size > vm_max_mmap_addr || *addr + size < *addr) {
    // Placed over the shared pages: undo it and put them back.
    (void)vm_map_remove(map, *addr, *addr + size);
    if (map == user_map(td)) {
      kushmem_reattach(td->td_proc);
      kuackmem_reattach(td->td_proc);
    }
    rv = KR_NO_SPACE;
  } else if (flags & MAP_SHARED) {
    rv = vm_map_inherit(map, *addr, *addr + size, VM_INHERIT_SHARE);
    if (rv != KR_SUCCESS) (void)vm_map_remove(map, *addr, *addr + size);
  }
  if (rv == KR_SUCCESS && (map->map_flags & MAP_WIREFUTURE))
    (void)vm_map_wire(map, *addr, *addr + size, WIRE_USER | WIRE_HOLESOK);
  return map_status_error(rv);
}

// --- the system calls ----------------------------------------------------------

namespace {

// mmap's work on already converted arguments.
int do_mmap(struct thread *td, uint32_t uaddr, uint32_t ulen, int prot, int flags, int fd, int64_t pos) {
  struct proc *p = td->td_proc;
  if (rtl_mmap_check(p->p_pid) != 0) return EINVAL;
  prot &= VM_PROT_ALL;
  if (static_cast<int32_t>(ulen) < 0) return EINVAL;
  if ((flags & MAP_ANON) && fd != -1) return EINVAL;
  if (flags & MAP_STACK) {
    if (fd != -1 || (prot & (VM_PROT_READ | VM_PROT_WRITE)) != (VM_PROT_READ | VM_PROT_WRITE)) return EINVAL;
    flags |= MAP_ANON;
    pos = 0;
  }
  auto pageoff = static_cast<uint32_t>(pos & PAGE_MASK);
  pos -= pageoff;
  uint64_t size = round_page(static_cast<uint64_t>(ulen) + pageoff);
  vm_map_t map = user_map(td);
  struct vmspace *vms = p->p_vmspace;
  uint64_t addr = uaddr;
  if (flags & MAP_FIXED) {
    addr -= pageoff;
    if (addr & PAGE_MASK) return EINVAL;
    if (addr < vm_map_min(map) || addr + size > vm_max_mmap_addr || addr + size < addr) return EINVAL;
  } else {
    PROC_LOCK(p);
    uint64_t dataend = round_page(static_cast<uint64_t>(vms->vm_daddr) +
                                  static_cast<uint64_t>(lim_max(p, RLIMIT_DATA)));
    PROC_UNLOCK(p);
    if (addr == 0 || (addr >= round_page(static_cast<uint64_t>(vms->vm_taddr)) && addr < dataend)) addr = dataend;
  }

  struct file *fp = nullptr;
  void *handle = nullptr;
  int handle_type = OBJT_DEFAULT;
  vm_prot_t maxprot = VM_PROT_ALL;
  int error = 0;
  if (flags & MAP_ANON) {
    pos = 0;
  } else {
    if ((error = fget(td, fd, &fp)) != 0) return error;
    struct vnode *vp = fp->f_vp;
    if (fp->f_kind != FTYPE_VNODE || vp == nullptr) {
      error = EINVAL;
      goto done;
    }
    if (fp->f_mode & FMODE_SHMOBJ) flags |= MAP_NOSYNC;
    maxprot = (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_NO_EXEC)) ? VM_PROT_NONE : VM_PROT_EXECUTE;
    if (fp->f_mode & FMODE_READ) {
      maxprot |= VM_PROT_READ;
    } else if (prot & VM_PROT_READ) {
      error = EACCES;
      goto done;
    }
    if (flags & MAP_SHARED) {
      if (fp->f_mode & FMODE_WRITE) {
        maxprot |= VM_PROT_WRITE;
      } else if (prot & VM_PROT_WRITE) {
        error = EACCES;
        goto done;
      }
    } else if (vp->v_type != VCHR || (fp->f_mode & FMODE_WRITE)) {
      maxprot |= VM_PROT_WRITE;
    }
    handle = vp;
    handle_type = OBJT_VNODE;
  }
  if (max_proc_mmap != 0 && map->nentries >= max_proc_mmap * vms->vm_refcnt) {
    error = ENOMEM;
    goto done;
  }
  {
    auto va = static_cast<vm_offset_t>(addr);
    error = vm_mmap(map, &va, static_cast<vm_size_t>(size), static_cast<vm_prot_t>(prot), maxprot, flags,
                    handle_type, handle, static_cast<uint64_t>(pos));
    if (error == 0) td->td_retval[0] = static_cast<uint32_t>(va + pageoff);
  }
done:
  if (fp != nullptr) (void)fdrop(fp, td);
  return error;
}

// A warning about the data segment, at most once per interval of the
// wall clock.
bool warn_due(struct timeval *prev) {
  if (time_second - prev->tv_sec < kWarnInterval) return false;
  prev->tv_sec = time_second;
  return true;
}

}  // namespace

// mmap: address, length, protection, flags, descriptor, pad, 64-bit offset.
extern "C" int sys_mmap(struct thread *td, const uint32_t *a) {
  int64_t pos = static_cast<int64_t>(a[6] | (static_cast<uint64_t>(a[7]) << 32));
  return do_mmap(td, a[0], a[1], static_cast<int>(a[2]), static_cast<int>(a[3]), static_cast<int>(a[4]), pos);
}

// The old mmap: old protection and flags, a 32-bit offset.
extern "C" int sys_ommap(struct thread *td, const uint32_t *a) {
  constexpr int kOldShared = 0x10, kOldAnon = 0x2, kOldCopy = 0x20, kOldFixed = 0x100;
  int oflags = static_cast<int>(a[3]);
  int flags = 0;
  if (oflags & kOldAnon) flags |= MAP_ANON;
  if (oflags & kOldCopy) flags |= MAP_PRIVATE;
  flags |= (oflags & kOldShared) ? MAP_SHARED : MAP_PRIVATE;
  if (oflags & kOldFixed) flags |= MAP_FIXED;
  return do_mmap(td, a[0], a[1], cvtbsdprot[a[2] & 7], flags, static_cast<int>(a[4]),
                 static_cast<int64_t>(static_cast<int32_t>(a[5])));
}

extern "C" int sys_ogetpagesize(struct thread *td, const uint32_t *) {
  td->td_retval[0] = PAGE_SIZE;
  return 0;
}

extern "C" int sys_sbrk(struct thread *, const uint32_t *) { return EOPNOTSUPP; }
extern "C" int sys_sstk(struct thread *, const uint32_t *) { return EOPNOTSUPP; }
extern "C" int sys_ovadvise(struct thread *, const uint32_t *) { return EINVAL; }

// msync: address, length, flags.
extern "C" int sys_msync(struct thread *td, const uint32_t *a) {
  vm_offset_t start, end;
  if (!round_range(a[0], a[1], &start, &end)) return EINVAL;
  int flags = static_cast<int>(a[2]);
  if ((flags & (kMsyncAsync | kMsyncInvalidate)) == (kMsyncAsync | kMsyncInvalidate)) return EINVAL;
  int rv = vm_map_sync(user_map(td), start, end, (flags & kMsyncAsync) == 0, (flags & kMsyncInvalidate) != 0);
  switch (rv) {
    case KR_SUCCESS:
      return 0;
    case KR_INVALID_ARGUMENT:
      return EBUSY;
    default:
      return EINVAL;
  }
}

// munmap: address, length.
extern "C" int sys_munmap(struct thread *td, const uint32_t *a) {
  if (a[1] == 0) return EINVAL;
  vm_offset_t start, end;
  if (!round_range(a[0], a[1], &start, &end)) return EINVAL;
  vm_map_t map = user_map(td);
  if (start < vm_map_min(map) || end > vm_max_mmap_addr) return EINVAL;
  vm_map_lock(map);
  // Every page of the range must be mapped; otherwise nothing is removed.
  vm_offset_t at = start;
  vm_map_entry_t e;
  if (!vm_map_lookup_entry(map, start, &e)) {
    vm_map_unlock(map);
    return EINVAL;
  }
  while (at < end) {
    if (e == &map->header || e->start > at) {
      vm_map_unlock(map);
      return EINVAL;
    }
    at = e->end;
    e = e->next;
  }
  (void)vm_map_delete(map, start, end);
  vm_map_unlock(map);
  return 0;
}

// mprotect: address, length, protection.
extern "C" int sys_mprotect(struct thread *td, const uint32_t *a) {
  vm_offset_t start, end;
  if (!round_range(a[0], a[1], &start, &end)) return EINVAL;
  auto prot = with_exec(static_cast<vm_prot_t>(a[2] & VM_PROT_ALL));
  int rv = vm_map_protect(user_map(td), start, end, prot, FALSE);
  return rv == KR_SUCCESS ? 0 : rv == KR_PROTECTION_FAILURE ? EACCES : EINVAL;
}

// minherit: address, length, inheritance.
extern "C" int sys_minherit(struct thread *td, const uint32_t *a) {
  vm_offset_t start, end;
  if (!round_range(a[0], a[1], &start, &end)) return EINVAL;
  int rv = vm_map_inherit(user_map(td), start, end, static_cast<vm_inherit_t>(a[2]));
  return rv == KR_SUCCESS ? 0 : rv == KR_PROTECTION_FAILURE ? EACCES : EINVAL;
}

// madvise: address, length, advice.
extern "C" int sys_madvise(struct thread *td, const uint32_t *a) {
  auto advice = static_cast<int32_t>(a[2]);
  struct proc *p = td->td_proc;
  if (advice == kAdviceProtect) {
    if (int error = suser(td); error != 0) return error;
    PROC_LOCK(p);
    p->p_flag |= kProcProtected;
    PROC_UNLOCK(p);
    return 0;
  }
  if (advice < 0 || advice > kAdviceProtect) return EINVAL;
  vm_map_t map = user_map(td);
  uint64_t last = static_cast<uint64_t>(a[0]) + a[1];
  if (a[0] < vm_map_min(map) || last > vm_max_mmap_addr) return EINVAL;
  vm_offset_t start, end;
  if (!round_range(a[0], a[1], &start, &end)) return EINVAL;
  return vm_map_madvise(map, start, end, advice) == 0 ? 0 : EINVAL;
}

// mincore: address, length, user byte vector.
extern "C" int sys_mincore(struct thread *td, const uint32_t *a) {
  uint64_t first = trunc_page(static_cast<uint64_t>(a[0]));
  uint64_t last = round_page(first + a[1]);
  if (last > vm_max_mmap_addr || last < first) return EINVAL;
  auto start = static_cast<vm_offset_t>(first), end = static_cast<vm_offset_t>(last);
  uint32_t vec = a[2];
  vm_map_t map = user_map(td);
  pmap_t pmap = vmspace_pmap(td->td_proc->p_vmspace);

restart:
  vm_map_lock_read(map);
  uint32_t timestamp = map->timestamp;
  vm_map_entry_t entry;
  if (!vm_map_lookup_entry(map, start, &entry)) entry = entry->next;
  uint32_t lastvecindex = 0;
  bool wrote = false;
  for (vm_map_entry_t current = entry; current != &map->header && current->start < end;
       current = current->next) {
    if ((current->eflags & ENTRY_SUBMAP) || current->object.vm_object == nullptr) continue;
    vm_offset_t from = current->start < start ? start : current->start;
    vm_offset_t to = current->end > end ? end : current->end;
    for (vm_offset_t addr = from; addr < to; addr += PAGE_SIZE) {
      int mincoreinfo = pmap_mincore(pmap, addr);
      if (mincoreinfo == 0) {
        vm_object_t object = current->object.vm_object;
        auto pindex = static_cast<vm_pindex_t>((current->offset + (addr - current->start)) >> PAGE_SHIFT);
        VM_OBJECT_LOCK(object);
        vm_page_t m = vm_page_lookup(object, pindex);
        if (m != nullptr && m->valid != 0) {
          mincoreinfo = MINCORE_INCORE;
          mtx_lock(&vm_page_queue_mtx);
          if (m->dirty || pmap_is_modified(m)) mincoreinfo |= MINCORE_MODIFIED_OTHER;
          if ((m->flags & PG_TOUCHED) || pmap_ts_referenced(m)) {
            vm_page_flag_set(m, PG_TOUCHED);
            mincoreinfo |= MINCORE_REFERENCED_OTHER;
          }
          mtx_unlock(&vm_page_queue_mtx);
        }
        VM_OBJECT_UNLOCK(object);
      }
      vm_map_unlock_read(map);
      auto vecindex = static_cast<uint32_t>((addr - start) >> PAGE_SHIFT);
      // Pages skipped since the last byte written are not resident.
      for (uint32_t i = wrote ? lastvecindex + 1 : 0; i < vecindex; i++)
        if (subyte(uptr(vec + i), 0) != 0) return EFAULT;
      if (subyte(uptr(vec + vecindex), mincoreinfo) != 0) return EFAULT;
      lastvecindex = vecindex;
      wrote = true;
      vm_map_lock_read(map);
      if (map->timestamp != timestamp) {
        vm_map_unlock_read(map);
        goto restart;
      }
    }
  }
  vm_map_unlock_read(map);
  auto count = static_cast<uint32_t>((end - start) >> PAGE_SHIFT);
  for (uint32_t i = wrote ? lastvecindex + 1 : 0; i < count; i++)
    if (subyte(uptr(vec + i), 0) != 0) return EFAULT;
  vm_map_lock_read(map);
  bool moved = map->timestamp != timestamp;
  vm_map_unlock_read(map);
  if (moved) goto restart;
  return 0;
}

namespace {

int lock_range_checks(uint32_t addr, uint32_t len, vm_offset_t *start, vm_offset_t *end) {
  uint64_t last = static_cast<uint64_t>(addr) + len;
  uint64_t s = trunc_page(static_cast<uint64_t>(addr));
  uint64_t e = round_page(last);
  if (last > 0xffffffffull || e > 0xffffffffull) return EINVAL;
  *start = static_cast<vm_offset_t>(s);
  *end = static_cast<vm_offset_t>(e);
  return 0;
}

}  // namespace

// mlock: address, length.
extern "C" int sys_mlock(struct thread *td, const uint32_t *a) {
  if (int error = suser(td); error != 0) return error;
  vm_offset_t start, end;
  if (lock_range_checks(a[0], a[1], &start, &end) != 0) return EINVAL;
  uint64_t npages = atop(end - start);
  if (npages > static_cast<uint64_t>(vm_page_max_wired)) return ENOMEM;
  struct proc *p = td->td_proc;
  pmap_t pmap = vmspace_pmap(p->p_vmspace);
  uint64_t limit = proc_limit(p, RLIMIT_MEMLOCK);
  if (ptoa(npages + static_cast<uint64_t>(pmap->pm_stats.wired_count)) > limit) return ENOMEM;
  if (npages + cnt.v_wire_count > static_cast<uint64_t>(vm_page_max_wired)) return EAGAIN;
  int rv = vm_map_wire(user_map(td), start, end, WIRE_USER);
  return rv == KR_SUCCESS ? 0 : ENOMEM;
}

// munlock: address, length.
extern "C" int sys_munlock(struct thread *td, const uint32_t *a) {
  if (int error = suser(td); error != 0) return error;
  vm_offset_t start, end;
  if (lock_range_checks(a[0], a[1], &start, &end) != 0) return EINVAL;
  int rv = vm_map_unwire(user_map(td), start, end, WIRE_USER);
  return rv == KR_SUCCESS ? 0 : ENOMEM;
}

// mlockall: flags.
extern "C" int sys_mlockall(struct thread *td, const uint32_t *a) {
  int how = static_cast<int>(a[0]);
  if (how == 0 || (how & ~(kMclCurrent | kMclFuture)) != 0) return EINVAL;
  if (int error = suser(td); error != 0) return error;
  vm_map_t map = user_map(td);
  if (how & kMclFuture) {
    vm_map_lock(map);
    map->map_flags |= MAP_WIREFUTURE;
    vm_map_unlock(map);
  }
  if (how & kMclCurrent) {
    int rv = vm_map_wire(map, vm_map_min(map), vm_map_max(map), WIRE_USER | WIRE_HOLESOK);
    if (rv != KR_SUCCESS) return EAGAIN;
  }
  return 0;
}

// munlockall: the map's unwire status is the result, as it stands.
extern "C" int sys_munlockall(struct thread *td, const uint32_t *) {
  if (int error = suser(td); error != 0) return error;
  vm_map_t map = user_map(td);
  vm_map_lock(map);
  map->map_flags &= static_cast<uint8_t>(~MAP_WIREFUTURE);
  vm_map_unlock(map);
  return vm_map_unwire(map, vm_map_min(map), vm_map_max(map), WIRE_USER | WIRE_HOLESOK);
}

// obreak: the new end of the data segment.
extern "C" int sys_obreak(struct thread *td, const uint32_t *a) {
  struct proc *p = td->td_proc;
  struct vmspace *vm = p->p_vmspace;
  uint64_t datalim = proc_limit(p, RLIMIT_DATA);
  uint64_t vmemlim = proc_limit(p, kRlimitVmem);
  vm_map_t map = &vm->vm_map;
  uint64_t nnew = round_page(static_cast<uint64_t>(a[0]));
  bool wire = false;
  int error = 0;
  vm_offset_t oldend = 0;
  vm_map_lock(map);
  uint64_t base = round_page(static_cast<uint64_t>(vm->vm_daddr));
  uint64_t old = base + ptoa(static_cast<uint64_t>(vm->vm_dsize));
  if (nnew > base) {
    if (nnew - base > datalim && nnew > old) {
      error = ENOMEM;
      goto done;
    }
    if (nnew > vm_map_max(map)) {
      error = ENOMEM;
      goto done;
    }
  } else if (nnew < base) {
    error = EINVAL;
    goto done;
  }
  if (nnew > old) {
    uint64_t used = nnew - base;
    const char *fmt = nullptr;
    struct timeval *prev = nullptr;
    if (used >= vmemlim) {
      fmt = "Process (%d,%s) has exceeded RLIMIT_DATA: used %d Kb Max %lld Kb\n";
      prev = &prevtime_out;
    } else if (used >= vmemlim / 8 * 7) {
      fmt = "Process (%d,%s) has reached 85%% of RLIMIT_DATA: used %d Kb Max %lld Kb\n";
      prev = &prevtime_low;
    }
    if (fmt != nullptr && warn_due(prev))
      kern_log(LOG_NOTICE, fmt, p->p_pid, p->p_comm, static_cast<int>(used / 1024),
               static_cast<long long>(vmemlim / 1024));
    if (static_cast<uint64_t>(map->map_size) + (nnew - old) > vmemlim) {
      error = ENOMEM;
      goto done;
    }
    if (vm_map_insert(map, nullptr, 0, static_cast<vm_offset_t>(old), static_cast<vm_offset_t>(nnew), VM_PROT_ALL,
                      VM_PROT_ALL, 0) != KR_SUCCESS) {
      error = ENOMEM;
      goto done;
    }
    vm->vm_dsize += static_cast<int32_t>(atop(nnew - old));
    if (map->map_flags & MAP_WIREFUTURE) {
      if (bootverbose) printf("obreak: MAP_WIREFUTURE set\n");
      wire = true;
      oldend = static_cast<vm_offset_t>(old);
    }
  } else if (nnew < old) {
    if (vm_map_delete(map, static_cast<vm_offset_t>(nnew), static_cast<vm_offset_t>(old)) != KR_SUCCESS) {
      error = ENOMEM;
      goto done;
    }
    vm->vm_dsize -= static_cast<int32_t>(atop(old - nnew));
  }
done:
  vm_map_unlock(map);
  if (wire) (void)vm_map_wire(map, oldend, static_cast<vm_offset_t>(nnew), WIRE_USER | WIRE_HOLESOK);
  return error;
}

// --- vm.vtop: physical addresses of the caller's pages ---------------------------

namespace {

int sysctl_vtop(SYSCTL_HANDLER_ARGS) {
  if (req->newptr == nullptr || req->oldptr == nullptr || req->newlen < sizeof(uint32_t) ||
      req->oldlen < sizeof(uint32_t))
    return EINVAL;
  uint32_t va;
  if (int error = SYSCTL_IN(req, &va, sizeof va); error != 0) return error;
  size_t words = req->oldlen / sizeof(uint32_t);
  if (!useracc(uptr(va), static_cast<int>(req->oldlen), VM_PROT_READ)) return EINVAL;
  auto *out = static_cast<uint32_t *>(malloc(words * sizeof(uint32_t), M_TEMP, M_WAITOK | M_ZERO));
  pmap_t pmap = vmspace_pmap(req->td->td_proc->p_vmspace);
  PMAP_LOCK(pmap);
  for (size_t i = 0; i < words; i++) {
    uint64_t at = static_cast<uint64_t>(va) + i * PAGE_SIZE;
    if (at >= VM_MAXUSER_ADDRESS) break;
    pd_entry_t pde = pmap->pm_pdir[at >> PDRSHIFT];
    if ((pde & PG_V) == 0) break;
    pt_entry_t *pte = pmap_pte(pmap, static_cast<vm_offset_t>(at));
    pt_entry_t e = *pte;
    pmap_pte_release(pte);
    if ((e & PG_V) == 0) break;
    out[i] = static_cast<uint32_t>((e & PG_FRAME) | (at & PAGE_MASK));
  }
  PMAP_UNLOCK(pmap);
  int error = SYSCTL_OUT(req, out, words * sizeof(uint32_t));
  free(out, M_TEMP);
  return error;
}

}  // namespace

SYSCTL_PROC(_vm, OID_AUTO, vtop, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_vtop, "",
            "Translation of the caller's user addresses to physical addresses");

// --- start-up ---------------------------------------------------------------------

namespace {

constexpr vm_size_t kEntryShare = 68;  // bytes of kernel memory one map entry stands for

void vmmapentry_rsrc_init(void *) { max_proc_mmap = static_cast<int>(vm_kmem_size / kEntryShare / 100); }

}  // namespace

SYSINIT(vmmersrc, SI_SUB_KVM_RSRC, SI_ORDER_FIRST, vmmapentry_rsrc_init, nullptr);
