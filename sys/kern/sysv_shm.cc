// System V shared memory. A segment is an anonymous memory object mapped
// shared wherever it is attached; each address space keeps a table of its
// attachments, which fork copies and exit detaches. Giant serialises all of
// it; the only sleeps are sys_shmget's wait for a slot being created and those
// inside memory allocation, which is why a slot is marked removed while it
// is being created.

#include "sys/shm.h"

#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "machine/vmparam.h"
#include "vm/pmap.h"
#include "vm/vm.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_pager.h"

// Creates, attaches, detaches and removes segments, using a slot table, a parallel table of memory
// objects and one attach table per address space. A system call passes through under_giant to a
// kern_ function, which finds the slot from the id or key. A segment lives until it is both marked
// removed and unattached, so either IPC_RMID or the last detach may free it. Fork and exit arrive
// through two hooks that shminit sets and shmunload clears.
MALLOC_DEFINE(M_SHM, "shm", "SVID compatible shared memory segments");

// Defaults. shminit may replace some of them from the kernel environment and then derives shmmax
// from shmall.
struct shminfo shminfo = {268435456, 1, 192, 128, 65536};
int shm_use_phys;
int shm_allow_removed;
// Null while the module is not loaded, which turns shmfork and shmexit into no-ops.
void (*shmfork_hook)(struct proc *, struct proc *);
void (*shmexit_hook)(struct vmspace *);

namespace {
constexpr int kShmGetPri = 100;

// One entry of an address space's attach table.
struct shmmap_state {
  // The start of the mapping. Its length is not stored; shm_delete_mapping works it out from the
  // segment.
  uint32_t va;
  int32_t shmid;  // -1: free
};

struct shmid_kernel *shmsegs;  // kern.ipc.shmsegs exports them raw
// Parallel to shmsegs. The entry owns one reference to the object, apart from those held by
// mappings.
vm_object_t *shmobjs;          // each slot's memory object
int shmalloced;
int shm_nused;
int shm_committed;  // pages
// When not -1, a slot known to be free, tried first by kern_shmget. Just one is remembered; other
// free slots are found by scanning.
int shm_last_free = -1;

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
int now() { return static_cast<int32_t>(time_second); }
// The segment keeps the size the caller asked for, while mapping and accounting work in whole
// pages. With 4096-byte pages, 5000 becomes 8192.
vm_size_t seg_pages_bytes(const struct shmid_ds &s) { return round_page(static_cast<vm_size_t>(s.shm_segsz)); }

// Also returns slots marked removed, unlike find_by_index, because kern_shmget has to notice a
// segment that is still being created.
int find_by_key(int32_t key) {
  for (int i = 0; i < shmalloced; i++)
    if ((shmsegs[i].u.shm_perm.mode & SHMSEG_ALLOCATED) && shmsegs[i].u.shm_perm.key == key) return i;
  return -1;
}

struct shmid_kernel *find_by_index(int ix) {
  if (ix < 0 || ix >= shmalloced) return nullptr;
  struct shmid_kernel *s = &shmsegs[ix];
  if (!(s->u.shm_perm.mode & SHMSEG_ALLOCATED)) return nullptr;
  // A segment marked removed accepts no new users unless the sysctl shm_allow_removed is set.
  if ((s->u.shm_perm.mode & SHMSEG_REMOVED) && !shm_allow_removed) return nullptr;
  return s;
}

struct shmid_kernel *find_by_id(int id) {
  struct shmid_kernel *s = find_by_index(IPCID_TO_IX(id));
  // The slot may have been reused since the id was handed out; the sequence number tells the two
  // segments apart.
  return s != nullptr && s->u.shm_perm.seq == IPCID_TO_SEQ(id) ? s : nullptr;
}

// Gives up the slot's own object reference and its share of the page budget. Callers make sure
// that nothing is attached, and record the slot in shm_last_free themselves.
void shm_deallocate_segment(int ix) {
  struct shmid_kernel *s = &shmsegs[ix];
  vm_object_deallocate(shmobjs[ix]);
  shmobjs[ix] = nullptr;
  s->u.shm_internal = 0;
  // Works from shm_segsz, just as the charge in kern_shmget did, so the same number of pages comes
  // off.
  shm_committed -= static_cast<int>(atop(seg_pages_bytes(s->u)));
  shm_nused--;
  s->u.shm_perm.mode = SHMSEG_FREE;
}

[[nodiscard]] int shm_delete_mapping(struct vmspace *vm, struct shmmap_state *e) {
  int ix = IPCID_TO_IX(e->shmid);
  struct shmid_kernel *s = &shmsegs[ix];
  vm_size_t size = seg_pages_bytes(s->u);
  // On failure the entry and the attach count stay as they are, still describing the mapping.
  if (vm_map_remove(&vm->vm_map, e->va, e->va + size) != KR_SUCCESS) return EINVAL;
  e->shmid = -1;
  s->u.shm_dtime = now();
  // The last detach finishes a removal that IPC_RMID had to put off because the segment was
  // attached.
  if (--s->u.shm_nattch <= 0 && (s->u.shm_perm.mode & SHMSEG_REMOVED)) {
    shm_deallocate_segment(ix);
    shm_last_free = ix;
  }
  return 0;
}

// Maps a segment and records it in the first free entry of the attach table. The table is created
// at the first attach, stays even if that attach fails, and is freed by shmexit_myhook.
int kern_shmat(struct thread *td, int shmid, uint32_t addr, int flags) {
  struct proc *p = td->td_proc;
  struct vmspace *vm = p->p_vmspace;
  auto *table = static_cast<struct shmmap_state *>(vm->vm_shm);
  if (table == nullptr) {
    table = static_cast<struct shmmap_state *>(
        malloc(sizeof(struct shmmap_state) * static_cast<size_t>(shminfo.shmseg), M_SHM, M_WAITOK));
    // Each entry must be marked free by hand: 0 is a possible id, so cleared memory would not do.
    for (int i = 0; i < shminfo.shmseg; i++) table[i] = {0, -1};
    vm->vm_shm = table;
  }
  // Looked up after the table allocation, which may sleep and let the segment be removed
  // meanwhile.
  struct shmid_kernel *s = find_by_id(shmid);
  if (s == nullptr) return EINVAL;
  bool rdonly = flags & SHM_RDONLY;
  int error = ipcperm(td, &s->u.shm_perm, rdonly ? IPC_R : IPC_R | IPC_W);
  if (error != 0) return error;
  struct shmmap_state *e = nullptr;
  for (int i = 0; i < shminfo.shmseg && e == nullptr; i++)
    if (table[i].shmid == -1) e = &table[i];
  // The address space already has shmseg attachments.
  if (e == nullptr) return EMFILE;

  vm_size_t size = seg_pages_bytes(s->u);
  vm_prot_t prot = VM_PROT_READ | VM_PROT_EXECUTE | (rdonly ? 0 : VM_PROT_WRITE);
  vm_offset_t attach_va;
  // Decided from the caller's address before rounding, so an address that SHM_RND rounds to 0
  // still counts as fixed.
  bool fixed = addr != 0;
  if (addr != 0) {
    // Rounds down to a multiple of SHMLBA; if that is 4096, 0x12345 becomes 0x12000. Without the
    // flag an unaligned address is refused.
    if (flags & SHM_RND)
      attach_va = addr & ~static_cast<vm_offset_t>(SHMLBA - 1);
    else if ((addr & (SHMLBA - 1)) == 0)
      attach_va = addr;
    else
      return EINVAL;
  } else {
    // Above the largest the data area may grow to; a hint only.
    struct rlimit_pair data;
    PROC_LOCK(p);
    lim_rlimit(p, RLIMIT_DATA, &data);
    PROC_UNLOCK(p);
    // Added up in 64 bits, so a large limit cannot wrap round to a low address. A negative limit,
    // or a sum outside user space, gives a hint of 0.
    uint64_t hint = static_cast<uint64_t>(vm->vm_daddr) + static_cast<uint64_t>(data.rlim_max);
    attach_va = data.rlim_max >= 0 && hint < VM_MAXUSER_ADDRESS ? round_page(static_cast<vm_offset_t>(hint)) : 0;
  }
  int ix = IPCID_TO_IX(shmid);
  // The new mapping takes over this reference. If mapping fails, it has to be dropped again here.
  vm_object_reference(shmobjs[ix]);
  if (vm_map_find(&vm->vm_map, shmobjs[ix], 0, &attach_va, size, fixed ? 0 : 1, prot, prot, 0) != KR_SUCCESS) {
    vm_object_deallocate(shmobjs[ix]);
    return ENOMEM;
  }
  (void)vm_map_inherit(&vm->vm_map, attach_va, attach_va + size, VM_INHERIT_SHARE);
  e->va = static_cast<uint32_t>(attach_va);
  e->shmid = shmid;
  s->u.shm_lpid = p->p_pid;
  s->u.shm_atime = now();
  // Counted only once the mapping exists. Each attachment counts, even several by one process.
  s->u.shm_nattch++;
  td->td_retval[0] = static_cast<int32_t>(attach_va);
  return 0;
}

int kern_shmdt(struct thread *td, uint32_t addr) {
  struct vmspace *vm = td->td_proc->p_vmspace;
  auto *table = static_cast<struct shmmap_state *>(vm->vm_shm);
  if (table == nullptr) return EINVAL;
  // Only the exact start address of an attachment matches; an address inside it gives EINVAL.
  for (int i = 0; i < shminfo.shmseg; i++)
    if (table[i].shmid != -1 && table[i].va == addr) return shm_delete_mapping(vm, &table[i]);
  return EINVAL;
}

int kern_shmget(struct thread *td, int32_t key, uint32_t size, int flags) {
  struct ucred *cred = td->td_ucred;
  int mode = flags & 0777;
  int ix;
  if (key != IPC_PRIVATE) {
    for (;;) {
      ix = find_by_key(key);
      if (ix < 0) break;
      struct shmid_kernel *s = &shmsegs[ix];
      // IPC_RMID resets the key to IPC_PRIVATE, so a slot that matches and is marked removed is
      // one being created. Wait for its creator, then search again, as the slot may have changed.
      if (s->u.shm_perm.mode & SHMSEG_REMOVED) {
        s->u.shm_perm.mode |= SHMSEG_WANTED;
        int error = tsleep(s, kShmGetPri | PCATCH, "shmget", 0);
        if (error != 0) return error;
        continue;
      }
      if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) return EEXIST;
      int error = ipcperm(td, &s->u.shm_perm, mode);
      if (error != 0) return error;
      // A size of 0 skips the test, so a caller can look up a segment without knowing its size.
      if (size != 0 && size > static_cast<uint32_t>(s->u.shm_segsz)) return EINVAL;
      td->td_retval[0] = IXSEQ_TO_IPCID(ix, s->u.shm_perm);
      return 0;
    }
    if (!(flags & IPC_CREAT)) return ENOENT;
  }

  if (size < static_cast<uint32_t>(shminfo.shmmin) || size > static_cast<uint32_t>(shminfo.shmmax)) return EINVAL;
  if (shm_nused >= shminfo.shmmni) return ENOSPC;
  // The byte size is rounded before it is charged, so with 4096-byte pages a request for 5000
  // bytes costs two pages.
  vm_size_t bytes = round_page(static_cast<vm_size_t>(size));
  if (shm_committed + static_cast<int>(atop(bytes)) > shminfo.shmall) return ENOMEM;
  if (shm_last_free >= 0) {
    ix = shm_last_free;
    shm_last_free = -1;
  } else {
    ix = -1;
    for (int i = 0; i < shmalloced && ix < 0; i++)
      if (shmsegs[i].u.shm_perm.mode & SHMSEG_FREE) ix = i;
    if (ix < 0) return ENOSPC;
  }
  struct shmid_kernel *s = &shmsegs[ix];
  // Mark and key are both in place before the allocation below can sleep. A second caller with the
  // same key then finds the slot and waits instead of creating a duplicate.
  s->u.shm_perm.mode = SHMSEG_ALLOCATED | SHMSEG_REMOVED;
  s->u.shm_perm.key = key;
  s->u.shm_perm.seq = static_cast<uint16_t>((s->u.shm_perm.seq + 1) % IPC_SEQ_WRAP);

  vm_object_t obj = vm_pager_allocate(shm_use_phys ? OBJT_PHYS : OBJT_SWAP, nullptr, bytes, VM_PROT_ALL, 0);
  VM_OBJECT_LOCK(obj);
  // An object thought to have a single mapping may lose pages when that mapping goes, and one that
  // may be split can come apart. A segment has to stay whole between attachments.
  vm_object_clear_flag(obj, OBJ_ONE_MAPPING);
  obj->flags |= OBJ_NO_SPLIT;
  VM_OBJECT_UNLOCK(obj);
  shmobjs[ix] = obj;

  s->u.shm_internal = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(obj));
  s->u.shm_perm.cuid = s->u.shm_perm.uid = static_cast<uint16_t>(cred->cr_uid);
  s->u.shm_perm.cgid = s->u.shm_perm.gid = static_cast<uint16_t>(cred->cr_gid);
  // Read after the allocation, since waiters may have set the flag while this thread slept.
  bool wanted = s->u.shm_perm.mode & SHMSEG_WANTED;
  // Dropping SHMSEG_REMOVED here is what makes the segment visible to others.
  s->u.shm_perm.mode = static_cast<uint16_t>((s->u.shm_perm.mode & SHMSEG_WANTED) | mode | SHMSEG_ALLOCATED);
  s->u.shm_segsz = static_cast<int32_t>(size);
  s->u.shm_cpid = td->td_proc->p_pid;
  s->u.shm_lpid = 0;
  s->u.shm_nattch = 0;
  s->u.shm_atime = s->u.shm_dtime = 0;
  s->u.shm_ctime = now();
  shm_committed += static_cast<int>(atop(bytes));
  shm_nused++;
  if (wanted) {
    s->u.shm_perm.mode &= ~SHMSEG_WANTED;
    wakeup(s);
  }
  td->td_retval[0] = IXSEQ_TO_IPCID(ix, s->u.shm_perm);
  return 0;
}

// The control commands; the record is copied in (set) and out (status) by the caller.
int kern_shmctl(struct thread *td, int shmid, int cmd, void *buf, size_t *outlen) {
  *outlen = 0;
  if (cmd == IPC_INFO) {
    memcpy(buf, &shminfo, sizeof shminfo);
    *outlen = sizeof shminfo;
    // Returns the number of slots, which bounds the index a caller can pass to SHM_STAT.
    td->td_retval[0] = shmalloced;
    return 0;
  }
  if (cmd == SHM_INFO) {
    // Only used_ids is filled in; the other fields go out as zero.
    struct shm_info info = {};
    info.used_ids = shm_nused;
    memcpy(buf, &info, sizeof info);
    *outlen = sizeof info;
    td->td_retval[0] = shmalloced;
    return 0;
  }
  // SHM_STAT takes a slot number and returns the id found there; the other commands take an id.
  struct shmid_kernel *s = cmd == SHM_STAT ? find_by_index(shmid) : find_by_id(shmid);
  if (s == nullptr) return EINVAL;
  int error;
  switch (cmd) {
    case SHM_STAT:
    case IPC_STAT:
      if ((error = ipcperm(td, &s->u.shm_perm, IPC_R)) != 0) return error;
      memcpy(buf, &s->u, sizeof s->u);
      *outlen = sizeof s->u;
      if (cmd == SHM_STAT) td->td_retval[0] = IXSEQ_TO_IPCID(shmid, s->u.shm_perm);
      return 0;
    case IPC_SET: {
      if ((error = ipcperm(td, &s->u.shm_perm, IPC_M)) != 0) return error;
      auto *ds = static_cast<struct shmid_ds *>(buf);
      s->u.shm_perm.uid = ds->shm_perm.uid;
      s->u.shm_perm.gid = ds->shm_perm.gid;
      s->u.shm_perm.mode = static_cast<uint16_t>((s->u.shm_perm.mode & ~0x41ff) | (ds->shm_perm.mode & 0x41ff));
      s->u.shm_ctime = now();
      return 0;
    }
    case IPC_RMID:
      if ((error = ipcperm(td, &s->u.shm_perm, IPC_M)) != 0) return error;
      // The key is free for a new segment at once, even while this one lives on for the processes
      // attached to it.
      s->u.shm_perm.key = IPC_PRIVATE;
      s->u.shm_perm.mode |= SHMSEG_REMOVED;
      if (s->u.shm_nattch <= 0) {
        int ix = static_cast<int>(s - shmsegs);
        shm_deallocate_segment(ix);
        shm_last_free = ix;
      }
      return 0;
    default:
      return EINVAL;
  }
}

// Each call: the jail check, then its body under Giant.
template <typename F>
int under_giant(struct thread *td, F body) {
  int error = sysvipc_jail_check(td);
  if (error != 0) return error;
  // Held until body returns, so the functions below need not take Giant themselves.
  mtx_guard g(&Giant);
  return body();
}

int shmctl_common(struct thread *td, int shmid, int cmd, uint32_t ubuf, bool old) {
  union {
    struct shmid_ds ds;
    struct shminfo info;
    struct shm_info usage;
  } buf = {};
  int error = 0;
  // Only IPC_SET has input. For the other commands the buffer starts zeroed and ubuf serves as
  // output alone.
  if (cmd == IPC_SET) error = copyin(uptr(ubuf), &buf.ds, sizeof buf.ds);
  size_t outlen = 0;
  if (error == 0) error = kern_shmctl(td, shmid, cmd, &buf, &outlen);
  if (error == 0 && outlen != 0) {
    // Callers of oshmctl expect the older record layout, so the fields are converted one by one.
    // Only IPC_STAT differs; other results are copied out unchanged.
    if (old && cmd == IPC_STAT) {
      const struct shmid_ds &d = buf.ds;
      struct oshmid_ds o = {d.shm_perm, d.shm_segsz, static_cast<uint16_t>(d.shm_cpid),
                            static_cast<uint16_t>(d.shm_lpid), d.shm_nattch, 0, d.shm_atime, d.shm_dtime,
                            d.shm_ctime, d.shm_internal};
      error = copyout(&o, uptr(ubuf), sizeof o);
    } else {
      error = copyout(&buf, uptr(ubuf), outlen);
    }
  }
  if (error != 0) td->td_retval[0] = -1;
  return error;
}

void shmfork_myhook(struct proc *p1, struct proc *p2) {
  size_t size = sizeof(struct shmmap_state) * static_cast<size_t>(shminfo.shmseg);
  auto *table = static_cast<struct shmmap_state *>(malloc(size, M_SHM, M_WAITOK));
  memcpy(table, p1->p_vmspace->vm_shm, size);
  p2->p_vmspace->vm_shm = table;
  for (int i = 0; i < shminfo.shmseg; i++)
    if (table[i].shmid != -1) shmsegs[IPCID_TO_IX(table[i].shmid)].u.shm_nattch++;
}

// Detaches whatever is left, which may also free segments that were waiting for their last user.
// Clearing vm_shm lets a second call return at once.
void shmexit_myhook(struct vmspace *vm) {
  auto *table = static_cast<struct shmmap_state *>(vm->vm_shm);
  if (table == nullptr) return;
  mtx_guard g(&Giant);
  for (int i = 0; i < shminfo.shmseg; i++)
    if (table[i].shmid != -1) (void)shm_delete_mapping(vm, &table[i]);
  free(table, M_SHM);
  vm->vm_shm = nullptr;
}
}  // namespace

extern "C" {
int sys_shmat(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  return under_giant(td, [&] { return kern_shmat(td, static_cast<int>(a[0]), a[1], static_cast<int>(a[2])); });
}
int sys_shmdt(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  return under_giant(td, [&] { return kern_shmdt(td, a[0]); });
}
int sys_shmget(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  return under_giant(td, [&] {
    return kern_shmget(td, static_cast<int32_t>(a[0]), a[1], static_cast<int>(a[2]));
  });
}
int sys_shmctl(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  return under_giant(td, [&] { return shmctl_common(td, static_cast<int>(a[0]), static_cast<int>(a[1]), a[2], false); });
}
int oshmctl(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  return under_giant(td, [&] { return shmctl_common(td, static_cast<int>(a[0]), static_cast<int>(a[1]), a[2], true); });
}

int sys_shmsys(struct thread *td, void *argp) {
  // The position is the call number a program passes. Position 1 is the form with the older
  // record; the current shmctl is the last entry.
  static constexpr sy_call_t *calls[] = {sys_shmat, oshmctl, sys_shmdt, sys_shmget, sys_shmctl};
  return sysvipc_dispatch(td, static_cast<uint32_t *>(argp), calls, sizeof calls / sizeof calls[0]);
}

void shmfork(struct proc *p1, struct proc *p2) {
  if (shmfork_hook != nullptr) shmfork_hook(p1, p2);
}
void shmexit(struct vmspace *vm) {
  if (shmexit_hook != nullptr) shmexit_hook(vm);
}

void shminit(void) {
  getenv_int("kern.ipc.shmmin", &shminfo.shmmin);
  getenv_int("kern.ipc.shmmni", &shminfo.shmmni);
  getenv_int("kern.ipc.shmseg", &shminfo.shmseg);
  getenv_int("kern.ipc.shmmaxpgs", &shminfo.shmall);
  getenv_int("kern.ipc.shm_use_phys", &shm_use_phys);
  // The largest segment: all pages, less a page at a time while that overflows.
  for (uint32_t psize = PAGE_SIZE; psize > 0; psize--) {
    uint32_t max = static_cast<uint32_t>(shminfo.shmall) * psize;
    // With a shmall of 1048576 and 4096-byte pages, the first product wraps to 0 and is refused.
    // Those down to a factor of 2048 exceed 0x7fffffff, so 2047 is used, giving 2146435072.
    shminfo.shmmax = static_cast<int32_t>(max);
    if (max >= static_cast<uint32_t>(shminfo.shmall) && max <= 0x7fffffffu) break;
  }
  shmalloced = shminfo.shmmni;
  shmsegs = static_cast<struct shmid_kernel *>(malloc(sizeof(struct shmid_kernel) * shmalloced, M_SHM, M_WAITOK | M_ZERO));
  shmobjs = static_cast<vm_object_t *>(malloc(sizeof(vm_object_t) * shmalloced, M_SHM, M_WAITOK | M_ZERO));
  if (shmsegs == nullptr || shmobjs == nullptr) panic("cannot allocate initial memory for sysvshm");
  // Cleared memory does not mark a slot free here; kern_shmget looks for SHMSEG_FREE.
  for (int i = 0; i < shmalloced; i++) shmsegs[i].u.shm_perm.mode = SHMSEG_FREE;
  shm_last_free = 0;
  shm_nused = 0;
  shm_committed = 0;
  // Set last, when the tables that the hooks work on are ready.
  shmexit_hook = shmexit_myhook;
  shmfork_hook = shmfork_myhook;
}

int shmunload(void) {
  // Refuses while a segment exists, attached or not.
  if (shm_nused > 0) return EBUSY;
  free(shmsegs, M_SHM);
  free(shmobjs, M_SHM);
  shmsegs = nullptr;
  shmobjs = nullptr;
  shmexit_hook = nullptr;
  shmfork_hook = nullptr;
  return 0;
}

int sysvshm_modload(struct module *, int what, void *) { return sysvipc_modevent(what, shminit, shmunload); }
}

namespace {
int sysctl_shmsegs(SYSCTL_HANDLER_ARGS) {
  // Exports all shmalloced slots, free ones included; the mode tells which are in use.
  return SYSCTL_OUT(req, shmsegs, sizeof(struct shmid_kernel) * static_cast<size_t>(shmalloced));
}
moduledata_t sysvshm_mod = {"sysvshm", sysvshm_modload, nullptr};
}  // namespace

SYSCTL_DECL(_kern_ipc);
// Starts at the value shminit derived. A later change to shmall does not recompute it.
SYSCTL_INT(_kern_ipc, OID_AUTO, shmmax, CTLFLAG_RW, &shminfo.shmmax, 0, "Maximum shared memory segment size");
SYSCTL_INT(_kern_ipc, OID_AUTO, shmmin, CTLFLAG_RW, &shminfo.shmmin, 0, "Minimum shared memory segment size");
SYSCTL_INT(_kern_ipc, OID_AUTO, shmmni, CTLFLAG_RD | CTLFLAG_TUN, &shminfo.shmmni, 0,
           "Number of shared memory identifiers");
SYSCTL_INT(_kern_ipc, OID_AUTO, shmseg, CTLFLAG_RD | CTLFLAG_TUN, &shminfo.shmseg, 0, "Number of segments per process");
SYSCTL_INT(_kern_ipc, OID_AUTO, shmall, CTLFLAG_RW, &shminfo.shmall, 0,
           "Maximum number of pages available for shared memory");
SYSCTL_INT(_kern_ipc, OID_AUTO, shm_use_phys, CTLFLAG_RW, &shm_use_phys, 0,
           "Enable/Disable locking of shared memory pages in core");
SYSCTL_INT(_kern_ipc, OID_AUTO, shm_allow_removed, CTLFLAG_RW, &shm_allow_removed, 0,
           "Enable/Disable attachment to attached segments marked for removal");
SYSCTL_PROC(_kern_ipc, OID_AUTO, shmsegs, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, 0, sysctl_shmsegs, "",
            "Current number of shared memory segments allocated");

SYSV_SYSCALL_MODULE(shmsys, 171, 4);
SYSV_SYSCALL_MODULE(shmat, 228, 3);
SYSV_SYSCALL_MODULE(shmctl, 229, 3);
SYSV_SYSCALL_MODULE(shmdt, 230, 1);
SYSV_SYSCALL_MODULE(shmget, 231, 3);
DECLARE_MODULE(sysvshm, sysvshm_mod, SI_SUB_SYSV_SHM, SI_ORDER_FIRST);
MODULE_VERSION(sysvshm, 1);
