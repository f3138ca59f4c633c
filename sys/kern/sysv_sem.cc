// System V semaphore sets. The semaphores of all sets sit packed in one
// array, set after set; a vector of operations applies whole or waits.
// Undo records remember what a process's operations must give back when
// it exits.
//
// Locks: each set's mutex guards its record and semaphores; the undo mutex
// guards the undo records (taken after a set's mutex). Removing a set moves
// the semaphores of the sets above it, so a lock over the whole array is
// held shared by every operation on a set and exclusively by the removal's
// move and by creation, which hands out space at the end of the array.

#include "sys/sem.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"

// Serves the semctl, semget and semop calls from kernel tables that seminit sizes once at load. An
// id splits into a slot and a sequence number; a caller locks the array, then the slot's mutex,
// and only then tests the id, testing it again after any gap in which the locks were let go.
// Threads blocked in sys_semop sleep on their set's record and, once woken, retry their whole
// vector. Operations flagged SEM_UNDO feed per-process records that semexit_myhook plays back at
// exit. semunload refuses to go while a set exists.
MALLOC_DEFINE(M_SEM, "sem", "SVID compatible semaphores");

// Defaults, which seminit may replace from the kernel environment before it sizes the tables. The
// tables are not resized afterwards.
struct seminfo seminfo = {30, 10, 60, 30, 60, 100, 10, 92, 32767, 16384};

namespace {
constexpr int kSemPri = 80;
// A vector of up to this many operations is copied to the stack in sys_semop; a longer one is
// allocated.
constexpr int kLocalOps = 8;

// Guarded by the mutex of the set it belongs to. The two wait counts let sys_semop skip a wakeup
// that no sleeper needs.
struct sem {
  uint16_t semval;
  int32_t sempid;   // last process to operate on it
  uint16_t semncnt; // threads waiting for the value to grow
  uint16_t semzcnt; // threads waiting for it to reach 0
};

struct undo_entry {
  // The sum to add to the semaphore at exit. An entry whose sum returns to 0 is dropped, so a
  // stored value is nonzero.
  int16_t un_adjval;
  int16_t un_num;  // semaphore number
  int32_t un_id;   // set slot
};

// At most one record per process is on the list. The first un_cnt entries are in use, in no
// particular order, with at most one for a given semaphore.
struct sem_undo {
  struct sem_undo *un_next;  // on semu_list
  struct proc *un_proc;      // null: free
  int16_t un_cnt;
  struct undo_entry un_ent[];  // seminfo.semume of them
};

struct sem *sem;
struct semid_kernel *sema;  // kern.ipc.sema exports them raw
int *sem_base;              // each set's first semaphore in `sem`
// One mutex per slot, parallel to sema. They live as long as the module, so a slot's mutex can be
// taken before knowing whether the slot holds a set.
struct mtx *sema_mtx;
// The length of un_ent is known only at load, so records are reached through undo_at and not by
// ordinary indexing.
char *semu;                 // seminfo.semmnu undo records
size_t semu_size;           // bytes of one undo record here
struct sem_undo *semu_list;
// Elements 0 to semtot - 1 are in use without gaps; the next set starts at semtot. It changes only
// under the exclusive array lock.
int semtot;
struct mtx sem_mtx;
struct sx sem_array_lock;
eventhandler_tag semexit_tag;

// System call arguments are 32 bits wide; the address is widened with zeros, not sign-extended.
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
struct sem_undo *undo_at(int i) { return reinterpret_cast<struct sem_undo *>(semu + semu_size * static_cast<size_t>(i)); }
// The pointer holds only while the array lock is held, since a removal may shift the semaphores.
// num must already be checked against sem_nsems.
struct sem *sem_of(int ix, int num) { return &sem[sem_base[ix] + num]; }
// Refreshes the address shown in the exported record, cut to its low 32 bits. It must run whenever
// sem_base[ix] changes; the code here finds semaphores through sem_base instead.
void set_handle(int ix) {
  sema[ix].u.sem_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&sem[sem_base[ix]]));
}

// A slot is reused with a new sequence number, so an id from a removed set fails here even when
// the slot is occupied again. The answer is good only while the set's mutex stays held.
int semvalid(int id, const struct semid_kernel *s) {
  return (s->u.sem_perm.mode & SEM_ALLOC) == 0 || s->u.sem_perm.seq != IPCID_TO_SEQ(id) ? EINVAL : 0;
}

// ---- undo records (under sem_mtx) --------------------------------------------

struct sem_undo *semu_alloc(struct thread *td) {
  // The first pass looks for a free record. If there is none, an empty one is taken from its owner
  // and the second pass picks it up; the owner simply gets a new record when it next needs one.
  for (int attempt = 0; attempt < 2; attempt++) {
    for (int i = 0; i < seminfo.semmnu; i++) {
      struct sem_undo *u = undo_at(i);
      if (u->un_proc != nullptr) continue;
      u->un_next = semu_list;
      semu_list = u;
      u->un_cnt = 0;
      u->un_proc = td->td_proc;
      return u;
    }
    // Cannot happen while sem_mtx is held: the first pass has just freed a record, and nobody else
    // can have claimed it.
    if (attempt == 1) panic("semu_alloc - second attempt failed");
    // Free the first record that holds nothing and try once more.
    struct sem_undo **prev = &semu_list;
    while (*prev != nullptr && (*prev)->un_cnt != 0) prev = &(*prev)->un_next;
    // Every record still holds adjustments, so none can be given up; the caller turns this into
    // ENOSPC.
    if (*prev == nullptr) return nullptr;
    struct sem_undo *u = *prev;
    *prev = u->un_next;
    u->un_proc = nullptr;
  }
  return nullptr;
}

// Adds adjval to what the process owes one semaphore. An operation of -1 arrives as +1; a later +1
// arrives as -1, the sum is 0 and the entry goes. An adjval of 0 drops the entry outright. *undop
// caches the process's record between calls and may start null; the cache is good only while
// sem_mtx stays held. On failure no entry has changed.
[[nodiscard]] int semundo_adjust(struct thread *td, struct sem_undo **undop, int ix, int semnum, int adjval) {
  struct sem_undo *u = *undop;
  if (u == nullptr) {
    for (u = semu_list; u != nullptr && u->un_proc != td->td_proc; u = u->un_next) {
    }
    if (u == nullptr) {
      // Nothing is owed and nothing is recorded, so no record is spent on it.
      if (adjval == 0) return 0;
      u = semu_alloc(td);
      if (u == nullptr) return ENOSPC;
    }
    *undop = u;
  }
  for (int i = 0; i < u->un_cnt; i++) {
    struct undo_entry &e = u->un_ent[i];
    if (e.un_id != ix || e.un_num != semnum) continue;
    int v = adjval == 0 ? 0 : e.un_adjval + adjval;
    // The sum is tested as an int before it is narrowed to 16 bits. With a semaem of 16384, a
    // stored 16000 plus 500 gives 16500 and is refused, leaving 16000 in place.
    if (v > seminfo.semaem || v < -seminfo.semaem) return ERANGE;
    e.un_adjval = static_cast<int16_t>(v);
    // The last entry fills the hole, which keeps the used entries contiguous. If the last entry is
    // the one being dropped, it is copied onto itself.
    if (v == 0) u->un_ent[i] = u->un_ent[--u->un_cnt];
    return 0;
  }
  if (adjval == 0) return 0;
  if (adjval > seminfo.semaem || adjval < -seminfo.semaem) return ERANGE;
  // The record is full: this process already has adjustments for semume different semaphores.
  if (u->un_cnt == seminfo.semume) return EINVAL;
  u->un_ent[u->un_cnt++] = {static_cast<int16_t>(adjval), static_cast<int16_t>(semnum), ix};
  return 0;
}

// Forgets what all processes owe one semaphore, or the whole set when semnum is -1. The caller
// holds sem_mtx.
void semundo_clear(int ix, int semnum) {
  for (struct sem_undo *u = semu_list; u != nullptr; u = u->un_next) {
    for (int i = 0; i < u->un_cnt;) {
      struct undo_entry &e = u->un_ent[i];
      if (e.un_id != ix || (semnum != -1 && e.un_num != semnum)) {
        i++;
        continue;
      }
      // The entry moved into place i has not been looked at yet, so i stays where it is.
      u->un_ent[i] = u->un_ent[--u->un_cnt];
      // A record has at most one entry for a semaphore, so the rest of it need not be searched.
      if (semnum != -1) break;
    }
  }
}

// ---- sys___semctl ------------------------------------------------------------------

// Removes set ix: its semaphores leave the array and the sets above move down.
// Called with the array lock held exclusively and the set's mutex.
void sem_remove(struct thread *td, int ix) {
  struct semid_kernel *s = &sema[ix];
  int base = sem_base[ix], count = s->u.sem_nsems;
  s->u.sem_perm.cuid = s->u.sem_perm.uid = static_cast<uint16_t>(td->td_ucred->cr_uid);
  // With base 3, count 2 and semtot 9, the four elements from index 5 on move to index 3. The
  // ranges may overlap, hence memmove.
  memmove(&sem[base], &sem[base + count], sizeof(struct sem) * static_cast<size_t>(semtot - base - count));
  semtot -= count;
  // Sets that began above the gap start count elements lower. A set has at least one semaphore, so
  // no two sets share a base and the removed set itself does not pass the test.
  for (int i = 0; i < seminfo.semmni; i++)
    if ((sema[i].u.sem_perm.mode & SEM_ALLOC) && sem_base[i] > base) {
      sem_base[i] -= count;
      set_handle(i);
    }
  s->u.sem_perm.mode = 0;
  mtx_lock(&sem_mtx);
  // Entries name a set by slot alone. Left behind, they would be applied to whichever set takes
  // the slot next, or make semexit_myhook panic on an empty slot.
  semundo_clear(ix, -1);
  mtx_unlock(&sem_mtx);
  // Threads asleep in sys_semop wake, find the set gone and return EIDRM.
  wakeup(s);
}

// argaddr is the user address of the 32-bit fourth argument. Each command that needs the argument
// fetches it through copy_arg before taking locks, since a user copy can fault and sleep; the
// other commands leave it unread.
int kern_semctl(struct thread *td, int semid, int semnum, int cmd, uint32_t argaddr) {
  struct ucred *cred = td->td_ucred;
  uint32_t arg = 0;
  int error = 0;
  auto copy_arg = [&] { return copyin(uptr(argaddr), &arg, sizeof arg); };

  // Here semid is a bare slot number, which lets a caller walk the table without knowing ids. The
  // call returns the id of the set it finds.
  if (cmd == SEM_STAT) {
    if (semid < 0 || semid >= seminfo.semmni) return EINVAL;
    if ((error = copy_arg()) != 0) return error;
    sx_slock(&sem_array_lock);
    mtx_lock(&sema_mtx[semid]);
    struct semid_kernel *s = &sema[semid];
    // The record is copied while locked so that the copy to user space can wait until both locks
    // are released.
    struct semid_ds ds = s->u;
    if (!(s->u.sem_perm.mode & SEM_ALLOC))
      error = EINVAL;
    else
      error = ipcperm(td, &s->u.sem_perm, IPC_R);
    mtx_unlock(&sema_mtx[semid]);
    sx_sunlock(&sem_array_lock);
    if (error == 0) error = copyout(&ds, uptr(arg), sizeof ds);
    if (error == 0) td->td_retval[0] = IXSEQ_TO_IPCID(semid, ds.sem_perm);
    return error;
  }

  int ix = IPCID_TO_IX(semid);
  if (ix >= seminfo.semmni) return EINVAL;
  struct semid_kernel *s = &sema[ix];
  struct mtx *m = &sema_mtx[ix];
  int rval = 0;
  uint16_t *values = nullptr;

  switch (cmd) {
    case IPC_RMID:
      // Exclusive, because the removal moves semaphores of other sets whose mutexes are not held.
      sx_xlock(&sem_array_lock);
      mtx_lock(m);
      if ((error = semvalid(semid, s)) == 0 && (error = ipcperm(td, &s->u.sem_perm, IPC_M)) == 0) sem_remove(td, ix);
      mtx_unlock(m);
      sx_xunlock(&sem_array_lock);
      break;
    case IPC_SET: {
      struct semid_ds ds;
      if ((error = copy_arg()) != 0 || (error = copyin(uptr(arg), &ds, sizeof ds)) != 0) break;
      sx_slock(&sem_array_lock);
      mtx_lock(m);
      if ((error = semvalid(semid, s)) == 0 && (error = ipcperm(td, &s->u.sem_perm, IPC_M)) == 0) {
        s->u.sem_perm.uid = ds.sem_perm.uid;
        s->u.sem_perm.gid = ds.sem_perm.gid;
        // Only the bits in 0x41ff come from the caller; the others keep their stored value.
        s->u.sem_perm.mode = static_cast<uint16_t>((s->u.sem_perm.mode & ~0x41ff) | (ds.sem_perm.mode & 0x41ff));
        s->u.sem_ctime = static_cast<int32_t>(time_second);
      }
      mtx_unlock(m);
      sx_sunlock(&sem_array_lock);
      break;
    }
    case IPC_STAT: {
      if ((error = copy_arg()) != 0) break;
      sx_slock(&sem_array_lock);
      mtx_lock(m);
      struct semid_ds ds = s->u;
      if ((error = semvalid(semid, s)) == 0) error = ipcperm(td, &s->u.sem_perm, IPC_R);
      mtx_unlock(m);
      sx_sunlock(&sem_array_lock);
      if (error == 0) error = copyout(&ds, uptr(arg), sizeof ds);
      break;
    }
    case GETNCNT:
    case GETPID:
    case GETVAL:
    case GETZCNT:
      sx_slock(&sem_array_lock);
      mtx_lock(m);
      if ((error = semvalid(semid, s)) == 0 && (error = ipcperm(td, &s->u.sem_perm, IPC_R)) == 0) {
        if (semnum < 0 || semnum >= s->u.sem_nsems) {
          error = EINVAL;
        } else {
          struct sem *p = sem_of(ix, semnum);
          rval = cmd == GETNCNT ? p->semncnt : cmd == GETPID ? p->sempid : cmd == GETVAL ? p->semval : p->semzcnt;
        }
      }
      mtx_unlock(m);
      sx_sunlock(&sem_array_lock);
      break;
    case GETALL: {
      if ((error = copy_arg()) != 0) break;
      int count = seminfo.semmsl;
      values = static_cast<uint16_t *>(malloc(sizeof(uint16_t) * static_cast<size_t>(count), M_TEMP, M_WAITOK));
      sx_slock(&sem_array_lock);
      mtx_lock(m);
      if ((error = semvalid(semid, s)) == 0 && (error = ipcperm(td, &s->u.sem_perm, IPC_R)) == 0) {
        count = s->u.sem_nsems;
        for (int i = 0; i < count; i++) values[i] = sem_of(ix, i)->semval;
      }
      mtx_unlock(m);
      sx_sunlock(&sem_array_lock);
      if (error == 0) error = copyout(values, uptr(arg), sizeof(uint16_t) * static_cast<size_t>(count));
      break;
    }
    case SETVAL:
      if ((error = copy_arg()) != 0) break;
      sx_slock(&sem_array_lock);
      mtx_lock(m);
      if ((error = semvalid(semid, s)) == 0 && (error = ipcperm(td, &s->u.sem_perm, IPC_W)) == 0) {
        if (semnum < 0 || semnum >= s->u.sem_nsems) {
          error = EINVAL;
        } else if (static_cast<int32_t>(arg) < 0 || static_cast<int32_t>(arg) > seminfo.semvmx) {
          error = ERANGE;
        } else {
          sem_of(ix, semnum)->semval = static_cast<uint16_t>(arg);
          mtx_lock(&sem_mtx);
          // Earlier adjustments were relative to a value that has just been replaced, so exiting
          // processes must not apply them to the new one.
          semundo_clear(ix, semnum);
          mtx_unlock(&sem_mtx);
          wakeup(s);
        }
      }
      mtx_unlock(m);
      sx_sunlock(&sem_array_lock);
      break;
    case SETALL: {
      sx_slock(&sem_array_lock);
      mtx_lock(m);
      for (;;) {
        // The size is needed to allocate the buffer, but allocation and copyin may sleep, so the
        // locks are dropped in between and everything is tested again afterwards.
        if ((error = semvalid(semid, s)) != 0) break;
        int count = s->u.sem_nsems;
        mtx_unlock(m);
        sx_sunlock(&sem_array_lock);
        if ((error = copy_arg()) == 0) {
          // Releases the buffer of an earlier pass; on the first pass values is null and this does
          // nothing.
          free(values, M_TEMP);
          values = static_cast<uint16_t *>(malloc(sizeof(uint16_t) * static_cast<size_t>(count), M_TEMP, M_WAITOK));
          error = copyin(uptr(arg), values, sizeof(uint16_t) * static_cast<size_t>(count));
        }
        sx_slock(&sem_array_lock);
        mtx_lock(m);
        // A failed copy is acted on only after relocking, because the shared exit below the loop
        // releases both locks.
        if (error != 0) break;
        if ((error = semvalid(semid, s)) != 0) break;
        // The slot can have been given to a set of another size. The loop starts over with the
        // locks held, as its first line expects.
        if (s->u.sem_nsems != count) continue;  // the set changed meanwhile
        if ((error = ipcperm(td, &s->u.sem_perm, IPC_W)) != 0) break;
        for (int i = 0; i < count; i++) {
          if (values[i] > seminfo.semvmx) {
            error = ERANGE;
            break;
          }
          sem_of(ix, i)->semval = values[i];
        }
        mtx_lock(&sem_mtx);
        semundo_clear(ix, -1);
        mtx_unlock(&sem_mtx);
        wakeup(s);
        break;
      }
      mtx_unlock(m);
      sx_sunlock(&sem_array_lock);
      break;
    }
    default:
      error = EINVAL;
  }
  free(values, M_TEMP);
  (void)cred;
  if (error == 0) td->td_retval[0] = rval;
  return error;
}
}  // namespace

extern "C" int sys___semctl(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  int error = sysvipc_jail_check(td);
  if (error != 0) return error;
  return kern_semctl(td, static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]), a[3]);
}

// Finds the set with the given key or creates one. The exclusive array lock spans both search and
// creation, so two callers with the same key cannot both create it.
extern "C" int sys_semget(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  int error = sysvipc_jail_check(td);
  if (error != 0) return error;
  auto key = static_cast<int32_t>(a[0]);
  int nsems = static_cast<int>(a[1]);
  int flags = static_cast<int>(a[2]);
  struct ucred *cred = td->td_ucred;
  mtx_guard giant(&Giant);
  sx_xlock(&sem_array_lock);
  int ix = -1;
  if (key != IPC_PRIVATE) {
    for (int i = 0; i < seminfo.semmni; i++)
      if ((sema[i].u.sem_perm.mode & SEM_ALLOC) && sema[i].u.sem_perm.key == key) {
        ix = i;
        break;
      }
    if (ix >= 0) {
      struct semid_ds &s = sema[ix].u;
      if ((error = ipcperm(td, &s.sem_perm, flags & 0700)) == 0) {
        // An nsems of 0 accepts a set of any size, which suits a caller that only wants the id.
        if (nsems > 0 && nsems > s.sem_nsems)
          error = EINVAL;
        else if ((flags & IPC_CREAT) && (flags & IPC_EXCL))
          error = EEXIST;
        else
          td->td_retval[0] = IXSEQ_TO_IPCID(ix, s.sem_perm);
      }
      sx_xunlock(&sem_array_lock);
      return error;
    }
  }
  // Only a missing set gets this far. A private key always means a new set, so IPC_CREAT matters
  // for other keys alone.
  if (key != IPC_PRIVATE && !(flags & IPC_CREAT))
    error = ENOENT;
  else if (nsems <= 0 || nsems > seminfo.semmsl)
    error = EINVAL;
  else if (nsems > seminfo.semmns - semtot)
    error = ENOSPC;
  if (error == 0) {
    // Takes the lowest free slot. Room in the semaphore array is not enough; with all slots taken
    // the result is still ENOSPC.
    for (int i = 0; i < seminfo.semmni && ix < 0; i++)
      if (!(sema[i].u.sem_perm.mode & SEM_ALLOC)) ix = i;
    if (ix < 0) error = ENOSPC;
  }
  if (error == 0) {
    mtx_lock(&sema_mtx[ix]);
    struct semid_ds &s = sema[ix].u;
    s.sem_perm.key = key;
    s.sem_perm.cuid = s.sem_perm.uid = static_cast<uint16_t>(cred->cr_uid);
    s.sem_perm.cgid = s.sem_perm.gid = static_cast<uint16_t>(cred->cr_gid);
    s.sem_perm.mode = static_cast<uint16_t>((flags & 0x41ff) | SEM_ALLOC);
    // A new number for each use of the slot makes ids of its former sets fail semvalid. It wraps
    // at IPC_SEQ_WRAP.
    s.sem_perm.seq = static_cast<uint16_t>((s.sem_perm.seq + 1) % IPC_SEQ_WRAP);
    s.sem_nsems = static_cast<uint16_t>(nsems);
    s.sem_otime = 0;
    s.sem_ctime = static_cast<int32_t>(time_second);
    sem_base[ix] = semtot;
    set_handle(ix);
    // The space may still hold values and wait counts left over from sets that were removed or
    // moved down.
    memset(&sem[semtot], 0, sizeof(struct sem) * static_cast<size_t>(nsems));
    semtot += nsems;
    mtx_unlock(&sema_mtx[ix]);
    td->td_retval[0] = IXSEQ_TO_IPCID(ix, s.sem_perm);
  }
  sx_xunlock(&sem_array_lock);
  return error;
}

// Each pass applies the operations in order under the set's mutex. If one cannot proceed, the
// earlier ones are taken back before anyone can see them, and the thread fails or sleeps and tries
// the whole vector again. Undo entries are recorded only once all operations have gone through.
extern "C" int sys_semop(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  int error = sysvipc_jail_check(td);
  if (error != 0) return error;
  int semid = static_cast<int>(a[0]);
  uint32_t user_ops = a[1];
  auto nsops = static_cast<u_int>(a[2]);
  int ix = IPCID_TO_IX(semid);
  if (ix >= seminfo.semmni) return EINVAL;

  struct sembuf small[kLocalOps];
  struct sembuf *sops = small;
  // Tested before the allocation, so a caller cannot ask for a buffer of arbitrary size.
  if (nsops > static_cast<u_int>(seminfo.semopm)) return E2BIG;
  if (nsops > kLocalOps)
    sops = static_cast<struct sembuf *>(malloc(sizeof(struct sembuf) * nsops, M_SEM, M_WAITOK));
  error = copyin(uptr(user_ops), sops, sizeof(struct sembuf) * nsops);
  struct semid_kernel *s = &sema[ix];
  struct mtx *m = &sema_mtx[ix];
  if (error != 0) goto out_free;

  sx_slock(&sem_array_lock);
  mtx_lock(m);
  {
    if ((error = semvalid(semid, s)) != 0) goto out;
    bool do_undos = false;
    int want = 0;
    for (u_int i = 0; i < nsops; i++) {
      if (sops[i].sem_num >= s->u.sem_nsems) {
        error = EFBIG;
        goto out;
      }
      if ((sops[i].sem_flg & SEM_UNDO) && sops[i].sem_op != 0) do_undos = true;
      // Waiting for zero needs read permission, changing a value needs write; a mixed vector needs
      // both.
      want |= sops[i].sem_op == 0 ? IPC_R : IPC_W;
    }
    if ((error = ipcperm(td, &s->u.sem_perm, want)) != 0) goto out;

    bool do_wakeup;
    for (;;) {
      // Reset on each pass, since the changes that called for a wakeup in the last pass were taken
      // back.
      do_wakeup = false;
      u_int i;
      for (i = 0; i < nsops; i++) {
        struct sembuf &op = sops[i];
        struct sem *p = sem_of(ix, op.sem_num);
        if (op.sem_op < 0) {
          // A value of 2 with an operation of -3 would go to -1, so the thread has to wait.
          if (p->semval + op.sem_op < 0) break;
          p->semval = static_cast<uint16_t>(p->semval + op.sem_op);
          if (p->semval == 0 && p->semzcnt > 0) do_wakeup = true;
        } else if (op.sem_op == 0) {
          if (p->semval != 0) break;
        } else {
          if (p->semval + op.sem_op > seminfo.semvmx) {
            // Leaves the loop with i at the failed operation, so the shared code below takes back
            // the earlier ones before the error is returned.
            error = ERANGE;
            break;
          }
          if (p->semncnt > 0) do_wakeup = true;
          p->semval = static_cast<uint16_t>(p->semval + op.sem_op);
        }
      }
      if (i >= nsops) break;

      // Operation i itself was not applied. If the first operation took a value from 1 to 0 with
      // -1 and the second blocks, subtracting -1 brings it back to 1.
      for (u_int j = 0; j < i; j++) {
        struct sem *p = sem_of(ix, sops[j].sem_num);
        p->semval = static_cast<uint16_t>(p->semval - sops[j].sem_op);
      }
      if (error != 0) goto out;
      struct sembuf &blocker = sops[i];
      if (blocker.sem_flg & IPC_NOWAIT) {
        error = EAGAIN;
        goto out;
      }
      struct sem *p = sem_of(ix, blocker.sem_num);
      if (blocker.sem_op == 0)
        p->semzcnt++;
      else
        p->semncnt++;
      // The array may move while this thread sleeps: give up the array
      // lock, and find the semaphore again afterwards.
      uint16_t seq = s->u.sem_perm.seq;
      // The set's mutex stays held until msleep has queued the thread, so no wakeup is lost. PDROP
      // keeps msleep from retaking it, because the array lock has to be taken first.
      sx_sunlock(&sem_array_lock);
      int sleep_error = msleep(s, m, kSemPri | PCATCH | PDROP, "semwait", 0);
      sx_slock(&sem_array_lock);
      mtx_lock(m);
      // The set is gone, perhaps replaced by another in the same slot. Its wait counts went with
      // it, so they must not be decremented.
      if (!(s->u.sem_perm.mode & SEM_ALLOC) || s->u.sem_perm.seq != seq) {
        error = EIDRM;
        goto out;
      }
      p = sem_of(ix, blocker.sem_num);
      if (blocker.sem_op == 0)
        p->semzcnt--;
      else
        p->semncnt--;
      // There is no timeout, so an error means a signal. It is tested after the wait count has
      // been put right.
      if (sleep_error != 0) {
        error = EINTR;
        goto out;
      }
    }

    if (do_undos) {
      mtx_lock(&sem_mtx);
      struct sem_undo *u = nullptr;
      for (u_int i = 0; i < nsops; i++) {
        if (!(sops[i].sem_flg & SEM_UNDO) || sops[i].sem_op == 0) continue;
        // At exit the process must give back the opposite of what it did, hence the sign change.
        error = semundo_adjust(td, &u, ix, sops[i].sem_num, -sops[i].sem_op);
        if (error == 0) continue;
        // Cancels the adjustments already recorded for this vector by adding sem_op back, then
        // reverses the values too, so a full undo table leaves the set as it was.
        for (u_int j = i; j-- > 0;) {
          if (!(sops[j].sem_flg & SEM_UNDO) || sops[j].sem_op == 0) continue;
          if (semundo_adjust(td, &u, ix, sops[j].sem_num, sops[j].sem_op) != 0) panic("semop - can't undo undos");
        }
        for (u_int j = 0; j < nsops; j++) {
          struct sem *p = sem_of(ix, sops[j].sem_num);
          p->semval = static_cast<uint16_t>(p->semval - sops[j].sem_op);
        }
        mtx_unlock(&sem_mtx);
        goto out;
      }
      mtx_unlock(&sem_mtx);
    }
    for (u_int i = 0; i < nsops; i++) sem_of(ix, sops[i].sem_num)->sempid = td->td_proc->p_pid;
    s->u.sem_otime = static_cast<int32_t>(time_second);
    // All sleepers of the set share one channel; each retries and goes back to sleep if it still
    // cannot proceed.
    if (do_wakeup) wakeup(s);
    td->td_retval[0] = 0;
  }
out:
  mtx_unlock(m);
  sx_sunlock(&sem_array_lock);
out_free:
  if (sops != small) free(sops, M_SEM);
  return error;
}

extern "C" int sys_semsys(struct thread *td, void *argp) {
  // The position in this table is the call number a program passes, so the entries must keep their
  // order.
  static constexpr sy_call_t *calls[] = {sys___semctl, sys_semget, sys_semop};
  return sysvipc_dispatch(td, static_cast<uint32_t *>(argp), calls, sizeof calls / sizeof calls[0]);
}

extern "C" void semexit_myhook(void *, struct proc *p) {
  mtx_lock(&sem_mtx);
  struct sem_undo *u = semu_list;
  while (u != nullptr && u->un_proc != p) u = u->un_next;
  mtx_unlock(&sem_mtx);
  // The process never used SEM_UNDO, or its record was taken back while empty.
  if (u == nullptr) return;

  for (int i = 0; i < u->un_cnt; i++) {
    struct undo_entry e = u->un_ent[i];
    sx_slock(&sem_array_lock);
    mtx_lock(&sema_mtx[e.un_id]);
    mtx_lock(&sem_mtx);
    struct semid_kernel *s = &sema[e.un_id];
    if (!(s->u.sem_perm.mode & SEM_ALLOC)) panic("semexit - semid not allocated");
    if (e.un_num >= s->u.sem_nsems) panic("semexit - semnum out of range");
    struct sem *sp = sem_of(e.un_id, e.un_num);
    // The value stops at 0 instead of wrapping: 2 with an adjustment of -5 becomes 0, while 2 with
    // +3 becomes 5.
    if (e.un_adjval < 0 && sp->semval < -e.un_adjval)
      sp->semval = 0;
    else
      sp->semval = static_cast<uint16_t>(sp->semval + e.un_adjval);
    wakeup(s);
    mtx_unlock(&sem_mtx);
    mtx_unlock(&sema_mtx[e.un_id]);
    sx_sunlock(&sem_array_lock);
  }

  mtx_lock(&sem_mtx);
  struct sem_undo **prev = &semu_list;
  while (*prev != u) prev = &(*prev)->un_next;
  *prev = u->un_next;
  // A null un_proc is what marks the record free for semu_alloc.
  u->un_proc = nullptr;
  mtx_unlock(&sem_mtx);
}

extern "C" void seminit(void) {
  static constexpr struct {
    const char *name;
    int *var;
  } tunables[] = {{"kern.ipc.semmap", &seminfo.semmap}, {"kern.ipc.semmni", &seminfo.semmni},
                  {"kern.ipc.semmns", &seminfo.semmns}, {"kern.ipc.semmnu", &seminfo.semmnu},
                  {"kern.ipc.semmsl", &seminfo.semmsl}, {"kern.ipc.semopm", &seminfo.semopm},
                  {"kern.ipc.semume", &seminfo.semume}, {"kern.ipc.semusz", &seminfo.semusz},
                  {"kern.ipc.semvmx", &seminfo.semvmx}, {"kern.ipc.semaem", &seminfo.semaem}};
  // The limits have to be final before the allocations below, which use them as sizes.
  for (const auto &t : tunables) getenv_int(t.name, t.var);
  sem = static_cast<struct sem *>(malloc(sizeof(struct sem) * seminfo.semmns, M_SEM, M_WAITOK | M_ZERO));
  // Zeroed memory is the valid starting state: a mode without SEM_ALLOC is a free slot, and an
  // undo record with a null un_proc is free.
  sema = static_cast<struct semid_kernel *>(malloc(sizeof(struct semid_kernel) * seminfo.semmni, M_SEM, M_WAITOK | M_ZERO));
  sem_base = static_cast<int *>(malloc(sizeof(int) * seminfo.semmni, M_SEM, M_WAITOK | M_ZERO));
  sema_mtx = static_cast<struct mtx *>(malloc(sizeof(struct mtx) * seminfo.semmni, M_SEM, M_WAITOK | M_ZERO));
  semu_size = sizeof(struct sem_undo) + sizeof(struct undo_entry) * static_cast<size_t>(seminfo.semume);
  semu = static_cast<char *>(malloc(semu_size * seminfo.semmnu, M_SEM, M_WAITOK | M_ZERO));
  for (int i = 0; i < seminfo.semmni; i++) mtx_init(&sema_mtx[i], "semid", nullptr, MTX_DEF | MTX_DUPOK);
  semu_list = nullptr;
  semtot = 0;
  mtx_init(&sem_mtx, "sem", nullptr, MTX_DEF);
  sx_init(&sem_array_lock, "semarray");
  semexit_tag = EVENTHANDLER_REGISTER(process_exit, semexit_myhook, nullptr, 10000);
}

extern "C" int semunload(void) {
  // A set holds at least one semaphore, so 0 means that no set exists.
  if (semtot != 0) return EBUSY;
  // The exit hook uses the tables and locks, so it is unregistered before they are freed.
  EVENTHANDLER_DEREGISTER(process_exit, semexit_tag);
  for (int i = 0; i < seminfo.semmni; i++) mtx_destroy(&sema_mtx[i]);
  free(sem, M_SEM);
  free(sema, M_SEM);
  free(sem_base, M_SEM);
  free(sema_mtx, M_SEM);
  free(semu, M_SEM);
  sem = nullptr;
  sema = nullptr;
  mtx_destroy(&sem_mtx);
  sx_destroy(&sem_array_lock);
  return 0;
}

extern "C" int sysvsem_modload(struct module *, int what, void *) { return sysvipc_modevent(what, seminit, semunload); }

namespace {
int sysctl_sema(SYSCTL_HANDLER_ARGS) {
  // Exports all semmni slots, free ones included, so a reader must check the mode of each.
  return SYSCTL_OUT(req, sema, sizeof(struct semid_kernel) * static_cast<size_t>(seminfo.semmni));
}
moduledata_t sysvsem_mod = {"sysvsem", sysvsem_modload, nullptr};
}  // namespace

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, semmap, CTLFLAG_RW, &seminfo.semmap, 0, "Number of entries in the semaphore map");
SYSCTL_INT(_kern_ipc, OID_AUTO, semmni, CTLFLAG_RD | CTLFLAG_TUN, &seminfo.semmni, 0, "Number of semaphore identifiers");
SYSCTL_INT(_kern_ipc, OID_AUTO, semmns, CTLFLAG_RD | CTLFLAG_TUN, &seminfo.semmns, 0,
           "Maximum number of semaphores in the system");
SYSCTL_INT(_kern_ipc, OID_AUTO, semmnu, CTLFLAG_RD | CTLFLAG_TUN, &seminfo.semmnu, 0,
           "Maximum number of undo structures in the system");
SYSCTL_INT(_kern_ipc, OID_AUTO, semmsl, CTLFLAG_RW, &seminfo.semmsl, 0, "Max semaphores per id");
SYSCTL_INT(_kern_ipc, OID_AUTO, semopm, CTLFLAG_RD | CTLFLAG_TUN, &seminfo.semopm, 0, "Max operations per sys_semop call");
SYSCTL_INT(_kern_ipc, OID_AUTO, semume, CTLFLAG_RD | CTLFLAG_TUN, &seminfo.semume, 0, "Max undo entries per process");
SYSCTL_INT(_kern_ipc, OID_AUTO, semusz, CTLFLAG_RD | CTLFLAG_TUN, &seminfo.semusz, 0,
           "Size in bytes of undo structure");
SYSCTL_INT(_kern_ipc, OID_AUTO, semvmx, CTLFLAG_RW, &seminfo.semvmx, 0, "Semaphore maximum value");
SYSCTL_INT(_kern_ipc, OID_AUTO, semaem, CTLFLAG_RW, &seminfo.semaem, 0, "Adjust on exit max value");
SYSCTL_PROC(_kern_ipc, OID_AUTO, sema, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, 0, sysctl_sema, "", "");

// The last number is how many arguments the call takes; __semctl, for example, reads a[0] to a[3].
SYSV_SYSCALL_MODULE(semsys, 169, 5);
SYSV_SYSCALL_MODULE(__semctl, 220, 4);
SYSV_SYSCALL_MODULE(semget, 221, 3);
SYSV_SYSCALL_MODULE(semop, 222, 3);
DECLARE_MODULE(sysvsem, sysvsem_mod, SI_SUB_SYSV_SEM, SI_ORDER_FIRST);
MODULE_VERSION(sysvsem, 1);
