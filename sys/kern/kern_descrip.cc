// Descriptor tables and open files: the per-process map from descriptors to
// files, the bitmap allocator and its growth, the table's two-form lock, the
// operations of fork, exec and exit, the system-wide file list with its
// limits, references and closing, and the kern.file export.

#include <bit>
#include <initializer_list>

#include "ddb/ddb.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/filio.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/stat.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vm/uma.h"

// The jail code's question: whether a credential belongs to a jail.
extern "C" int jailed(struct ucred *cred);

MALLOC_DEFINE(M_FILEDESC, "file desc", "Open file descriptor table");
MALLOC_DEFINE(M_FILEDESC_TO_LEADER, "file desc to leader", "file desc to leader structures");
MALLOC_DEFINE(M_SIGIO, "sigio", "sigio structures");

// Guards the p_fd pointers against fdhold, and the fd_holds counts. The contents of a table have
// their own lock.
struct mtx fdesc_mtx;
struct mtx sigio_lock;
int openfiles;

filelist filehead;
struct sx filelist_lock;

namespace {

uma_zone_t file_zone;

constexpr int kFdPri = 100;  // priority of the table-lock and leader waits

int badfo_readwrite(struct file *, struct uio *, struct ucred *, int, struct thread *) { return EBADF; }
int badfo_ioctl(struct file *, u_long, void *, struct ucred *, struct thread *) { return EBADF; }
// Poll returns a set of ready events, not an error code, so 0 says that nothing is ready.
int badfo_poll(struct file *, int, struct ucred *, struct thread *) { return 0; }
int badfo_kqfilter(struct file *, struct knote *) { return EBADF; }
int badfo_stat(struct file *, struct stat *, struct ucred *, struct thread *) { return EBADF; }
int badfo_close(struct file *, struct thread *) { return EBADF; }

}  // namespace

// A file carries this table from falloc until its opener installs the real one. lookup_locked
// compares the address to treat such a descriptor as not open, and fdrop_locked to skip the close
// operation.
const struct fileops badfileops = {badfo_readwrite, badfo_readwrite, badfo_ioctl, badfo_poll,
                                   badfo_kqfilter,  badfo_stat,      badfo_close, 0};

// ---- the table lock ------------------------------------------------------

namespace {
// The real lock is fd_lockstate: 0 is free, 1 the fast form, 2 the long form, and each excludes
// the other. fd_mutex guards that word and is still held on return. msleep gives it up while
// asleep, so the state is tested again after each wakeup, when another waiter may have got in
// first.
void table_lock_wait(struct filedesc *fdp, int state) {
  mtx_lock(&fdp->fd_mutex);
  fdp->fd_lockwaiters++;
  while (fdp->fd_lockstate != 0) msleep(&fdp->fd_lockstate, &fdp->fd_mutex, kFdPri, "fdesc", 0);
  fdp->fd_lockstate = state;
  fdp->fd_lockwaiters--;
}
// Needs fd_mutex held and releases it.
void table_unlock_state(struct filedesc *fdp) {
  fdp->fd_lockstate = 0;
  if (fdp->fd_lockwaiters != 0) wakeup(&fdp->fd_lockstate);
  mtx_unlock(&fdp->fd_mutex);
}
}  // namespace

// The long form: the mutex is let go while the state stays 2, so the holder may sleep, for
// instance in malloc, and others queue on fd_lockstate.
extern "C" void fdtable_lock(struct filedesc *fdp) {
  table_lock_wait(fdp, 2);
  mtx_unlock(&fdp->fd_mutex);
}
extern "C" void fdtable_unlock(struct filedesc *fdp) {
  mtx_lock(&fdp->fd_mutex);
  table_unlock_state(fdp);
}
// The fast form keeps fd_mutex from lock to unlock, so the holder must not sleep; fdcopy leaves it
// before it grows a table.
extern "C" void fdtable_lock_fast(struct filedesc *fdp) { table_lock_wait(fdp, 1); }
extern "C" void fdtable_unlock_fast(struct filedesc *fdp) { table_unlock_state(fdp); }

namespace {
// Scoped holds of the two forms.
struct table_guard {
  struct filedesc *fdp;
  explicit table_guard(struct filedesc *f) : fdp(f) { fdtable_lock(fdp); }
  ~table_guard() { fdtable_unlock(fdp); }
  table_guard(const table_guard &) = delete;
};
struct table_guard_fast {
  struct filedesc *fdp;
  explicit table_guard_fast(struct filedesc *f) : fdp(f) { fdtable_lock_fast(fdp); }
  ~table_guard_fast() { fdtable_unlock_fast(fdp); }
  table_guard_fast(const table_guard_fast &) = delete;
};

int map_words(int nfd) { return (nfd + NDENTRIES - 1) / NDENTRIES; }
}  // namespace

// ---- the bitmap ----------------------------------------------------------

extern "C" int fd_first_free(struct filedesc *fdp, int low, int size) {
  if (low >= size) return low;
  NDSLOTTYPE *map = fdp->fd_usedmap;
  int off = low / NDENTRIES;
  int maxoff = map_words(size);
  int bit = low % NDENTRIES;
  if (bit != 0) {
    NDSLOTTYPE mask = ~(~NDSLOTTYPE{0} << bit);  // the bits below low count as used
    NDSLOTTYPE word = map[off] | mask;
    if (word != ~NDSLOTTYPE{0}) return off * NDENTRIES + std::countr_zero(~word);
    ++off;
  }
  for (; off < maxoff; ++off)
    if (map[off] != ~NDSLOTTYPE{0}) return off * NDENTRIES + std::countr_zero(~map[off]);
  return size;
}

// Searches down from size - 1, with the top word masked to the bits below size; bit_width gives
// the highest set bit plus one. With low 0 and nothing in use the answer is -1, which is also the
// fd_highest of an empty table.
extern "C" int fd_last_used(struct filedesc *fdp, int low, int size) {
  if (low >= size) return -1;
  NDSLOTTYPE *map = fdp->fd_usedmap;
  int off = (size - 1) / NDENTRIES;
  int minoff = low / NDENTRIES;
  int bit = size % NDENTRIES;
  if (bit != 0) {
    NDSLOTTYPE word = map[off] & ~(~NDSLOTTYPE{0} << bit);
    if (word != 0) return off * NDENTRIES + std::bit_width(word) - 1;
    --off;
  }
  for (; off >= minoff; --off)
    if (map[off] != 0) return off * NDENTRIES + std::bit_width(map[off]) - 1;
  return low - 1;
}

extern "C" int fdisused(struct filedesc *fdp, int fd) {
  return (fdp->fd_usedmap[fd / NDENTRIES] >> (fd % NDENTRIES)) & 1;
}

// Keeps fd_highest at the highest used descriptor and fd_lowfree at the lowest free one. With 0, 1
// and 3 in use, taking 2 moves fd_lowfree from 2 to 4, while taking 5 leaves it at 2.
extern "C" void fdused(struct filedesc *fdp, int fd) {
  KASSERT(!fdisused(fdp, fd), ("fd already used"));
  fdp->fd_usedmap[fd / NDENTRIES] |= NDSLOTTYPE{1} << (fd % NDENTRIES);
  if (fd > fdp->fd_highest) fdp->fd_highest = fd;
  if (fd == fdp->fd_lowfree) fdp->fd_lowfree = fd_first_free(fdp, fd, fdp->fd_tablesize);
}

// When the highest descriptor goes, only the ones below it need a search. Freeing 0 as the last
// one leaves fd_highest at -1.
extern "C" void fdunused(struct filedesc *fdp, int fd) {
  KASSERT(fdisused(fdp, fd), ("fd is already unused"));
  fdp->fd_usedmap[fd / NDENTRIES] &= ~(NDSLOTTYPE{1} << (fd % NDENTRIES));
  if (fd < fdp->fd_lowfree) fdp->fd_lowfree = fd;
  if (fd == fdp->fd_highest) fdp->fd_highest = fd_last_used(fdp, 0, fd);
}

// ---- growth and allocation -----------------------------------------------

namespace {
// The cast relies on fd_fd lying at the start of filedesc0. A new table uses the arrays inside
// that same allocation; they are recognised by address and must not be passed to free on their
// own.
struct filedesc0 *fd0_of(struct filedesc *fdp) { return reinterpret_cast<struct filedesc0 *>(fdp); }
bool builtin_files(struct filedesc *fdp) { return fdp->fd_ofiles == fd0_of(fdp)->fd_dfiles; }
bool builtin_map(struct filedesc *fdp) { return fdp->fd_usedmap == fd0_of(fdp)->fd_dmap; }
}  // namespace

// Entered and left with the long lock held, but the lock is dropped while memory is allocated, so
// whatever the caller read from the table before is stale afterwards. fdalloc searches again for
// that reason, and do_dup checks its source slot once more.
extern "C" void fdgrowtable(struct filedesc *fdp, int nfd) {
  int nnfiles = roundup(nfd, NDENTRIES);
  int onfiles = fdp->fd_tablesize;
  if (nnfiles <= onfiles) return;
  fdtable_unlock(fdp);
  // One allocation holds both arrays, the file pointers first and one flag byte per descriptor
  // behind them, so freeing fd_ofiles frees the flags too. The zeros make the added slots empty.
  auto *ntable = static_cast<struct file **>(
      malloc(static_cast<size_t>(nnfiles) * (sizeof(struct file *) + 1), M_FILEDESC, M_WAITOK | M_ZERO));
  NDSLOTTYPE *nmap = nullptr;
  // The bitmap grows by whole words. A table whose size ends within a word can grow to the end of
  // it with the old map, and nmap then stays null.
  if (map_words(nnfiles) > map_words(onfiles))
    nmap = static_cast<NDSLOTTYPE *>(
        malloc(static_cast<size_t>(map_words(nnfiles)) * sizeof(NDSLOTTYPE), M_FILEDESC, M_WAITOK | M_ZERO));
  fdtable_lock(fdp);
  if (fdp->fd_tablesize >= nnfiles) {  // another thread grew it meanwhile
    free(ntable, M_FILEDESC);
    if (nmap != nullptr) free(nmap, M_FILEDESC);
    return;
  }
  // Read again, since another thread may have grown the table part of the way meanwhile; the
  // earlier size would leave its newer descriptors uncopied.
  onfiles = fdp->fd_tablesize;
  char *nflags = reinterpret_cast<char *>(&ntable[nnfiles]);
  memcpy(ntable, fdp->fd_ofiles, static_cast<size_t>(onfiles) * sizeof(struct file *));
  memcpy(nflags, fdp->fd_fileflags, static_cast<size_t>(onfiles));
  if (!builtin_files(fdp)) free(fdp->fd_ofiles, M_FILEDESC);
  fdp->fd_ofiles = ntable;
  fdp->fd_fileflags = nflags;
  if (nmap != nullptr) {
    memcpy(nmap, fdp->fd_usedmap, static_cast<size_t>(map_words(onfiles)) * sizeof(NDSLOTTYPE));
    if (!builtin_map(fdp)) free(fdp->fd_usedmap, M_FILEDESC);
    fdp->fd_usedmap = nmap;
  }
  fdp->fd_tablesize = nnfiles;
}

// The smaller of the soft limit and maxfilesperproc: 1024 and 512 give 512. It takes the process
// lock, so the caller must not hold that.
extern "C" u_int fd_limit(struct thread *td) {
  struct proc *p = td->td_proc;
  struct rlimit_pair rl;
  PROC_LOCK(p);
  lim_rlimit(p, RLIMIT_NOFILE, &rl);
  PROC_UNLOCK(p);
  u_int lim = static_cast<u_int>(rl.rlim_cur);
  return lim < static_cast<u_int>(maxfilesperproc) ? lim : static_cast<u_int>(maxfilesperproc);
}

// Hands out the lowest free descriptor from minfd up, marked used but with an empty slot. The
// caller must hold the long lock and fill the slot before it lets go.
extern "C" int fdalloc(struct thread *td, int minfd, int *result) {
  struct filedesc *fdp = td->td_proc->p_fd;
  int start = minfd > fdp->fd_lowfree ? minfd : fdp->fd_lowfree;
  u_int maxfd = fd_limit(td);
  int fd;
  for (;;) {
    fd = fd_first_free(fdp, start, fdp->fd_tablesize);
    // Testing the limit before growing also ends the loop: once the table reaches maxfd, a failed
    // search gives a number at or above it. Until then the table doubles, capped at maxfd, and is
    // searched again.
    if (static_cast<u_int>(fd) >= maxfd) return EMFILE;
    if (fd < fdp->fd_tablesize) break;
    u_int twice = 2u * static_cast<u_int>(fdp->fd_tablesize);
    fdgrowtable(fdp, static_cast<int>(twice < maxfd ? twice : maxfd));
  }
  fdp->fd_fileflags[fd] = 0;
  fdused(fdp, fd);
  *result = fd;
  return 0;
}

// Slots that growth could add are counted first. With a limit of 100, a table of 64 and n = 40,
// growth covers 36, so 4 free slots must still be found from fd_lowfree up.
extern "C" int fdavail(struct thread *td, int n) {
  struct filedesc *fdp = td->td_proc->p_fd;
  int lim = static_cast<int>(fd_limit(td) > 0x7fffffffu ? 0x7fffffffu : fd_limit(td));
  int i = lim - fdp->fd_tablesize;
  if (i > 0 && (n -= i) <= 0) return 1;
  int last = fdp->fd_tablesize < lim ? fdp->fd_tablesize : lim;
  for (int fd = fdp->fd_lowfree; fd < last; fd++)
    if (fdp->fd_ofiles[fd] == nullptr && --n <= 0) return 1;
  return 0;
}

// ---- the vnode side ------------------------------------------------------
namespace {
void dir_ref(struct vnode *vp) { vref(vp); }
void dir_rele(struct vnode *vp) { vrele(vp); }
// Releases every POSIX record lock the leader holds on the vnode.
void vnode_unlock_posix(struct vnode *vp, struct proc *leader) {
  struct flock lf = {0, 0, 0, F_UNLCK, SEEK_SET};
  (void)VOP_ADVLOCK(vp, leader, F_UNLCK, &lf, F_POSIX);
}
bool vnode_procdep(struct vnode *vp) { return (vp->v_vflag & VV_PROCDEP) != 0; }
// Opens "/dev/null" read-write into the new file at descriptor fd.
int open_devnull(struct thread *td, struct file *fp, int fd) {
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, "/dev/null", td);
  int flags = FMODE_READ | FMODE_WRITE;
  int error = vn_open(&nd, &flags, 0, fd);
  if (error != 0) return error;
  bool giant = NDHASGIANT(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *vp = nd.ni_vp;
  // vn_open returned the vnode locked and referenced. The file takes over the reference, so only
  // the lock is released below. Replacing f_fops is what makes the descriptor usable to
  // lookup_locked.
  mtx_lock(fp->f_mutexp);
  fp->f_vp = vp;
  fp->f_object = vp;
  fp->f_mode = static_cast<uint32_t>(flags);
  fp->f_fops = &vnops;
  fp->f_kind = FTYPE_VNODE;
  mtx_unlock(fp->f_mutexp);
  (void)VOP_UNLOCK(vp, 0, td);
  vfs_unlock_giant(giant);
  return 0;
}
}  // namespace

// ---- table life cycle ------------------------------------------------------

extern "C" struct filedesc *fdinit(struct filedesc *src) {
  auto *newfdp = static_cast<struct filedesc0 *>(malloc(sizeof(struct filedesc0), M_FILEDESC, M_WAITOK | M_ZERO));
  struct filedesc *fdp = &newfdp->fd_fd;
  mtx_init(&fdp->fd_mutex, "filedesc structure", nullptr, MTX_DEF);
  if (src != nullptr) {
    // The directories are read and referenced under one lock; otherwise src could switch to
    // another directory and release a vnode between the two steps.
    table_guard g(src);
    fdp->fd_curdir = src->fd_curdir;
    fdp->fd_rootdir = src->fd_rootdir;
    fdp->fd_jaildir = src->fd_jaildir;
    for (struct vnode *vp : {fdp->fd_curdir, fdp->fd_rootdir, fdp->fd_jaildir})
      if (vp != nullptr) dir_ref(vp);
  }
  // The two counts differ: fd_sharers is the number of processes using the table, and its contents
  // go when it reaches 0. fd_holds keeps only the structure's memory, and all the sharers together
  // own one hold.
  fdp->fd_sharers = 1;
  fdp->fd_holds = 1;
  fdp->fd_umask = 022;
  fdp->fd_ofiles = newfdp->fd_dfiles;
  fdp->fd_fileflags = newfdp->fd_dfileflags;
  fdp->fd_tablesize = NDFILE;
  fdp->fd_usedmap = newfdp->fd_dmap;
  fdp->fd_highest = -1;
  return fdp;
}

extern "C" struct filedesc *fdcopy(struct filedesc *fdp) {
  if (fdp == nullptr) return nullptr;
  struct filedesc *newfdp = fdinit(fdp);
  fdtable_lock_fast(fdp);
  // Growth may sleep, which the fast lock forbids, so the source is unlocked meanwhile. It may
  // gain descriptors in that time, hence the loop.
  while (fdp->fd_highest >= newfdp->fd_tablesize) {
    int want = fdp->fd_highest + 1;
    fdtable_unlock_fast(fdp);
    fdtable_lock(newfdp);
    fdgrowtable(newfdp, want);
    fdtable_unlock(newfdp);
    fdtable_lock_fast(fdp);
  }
  newfdp->fd_lowfree = -1;
  // Kqueue files are not inherited and their slots count as free. With 0, 1 and 3 open on other
  // files and 2 on a kqueue, the copy gets fd_lowfree 2 and fd_highest 3. The -1 above means that
  // no gap has been seen yet.
  for (int i = 0; i <= fdp->fd_highest; i++) {
    struct file *fp = fdp->fd_ofiles[i];
    if (fdisused(fdp, i) && (fp == nullptr || fp->f_kind != FTYPE_KQUEUE)) {
      if (fp == nullptr)
        panic("Assertion %s (file %s, line %d) failed!", "fdp->fd_ofiles[i] != NULL",
              "../../../../src/sys/kern/kern_descrip", 1506);
      newfdp->fd_ofiles[i] = fp;
      newfdp->fd_fileflags[i] = fdp->fd_fileflags[i];
      file_hold(fp);
      newfdp->fd_highest = i;
    } else if (newfdp->fd_lowfree == -1) {
      newfdp->fd_lowfree = i;
    }
  }
  fdtable_unlock_fast(fdp);
  {
    // Only the bitmap is still to be filled. fdused leaves fd_highest and fd_lowfree alone here,
    // because no copied slot lies above the one or equals the other.
    table_guard g(newfdp);
    for (int i = 0; i <= newfdp->fd_highest; i++)
      if (newfdp->fd_ofiles[i] != nullptr) fdused(newfdp, i);
  }
  table_guard_fast g(fdp);
  // Without a gap the lowest free descriptor is the one after the highest, which is 0 for an empty
  // source.
  if (newfdp->fd_lowfree == -1) newfdp->fd_lowfree = newfdp->fd_highest + 1;
  newfdp->fd_umask = fdp->fd_umask;
  return newfdp;
}

extern "C" struct filedesc *fdshare(struct filedesc *fdp) {
  table_guard_fast g(fdp);
  fdp->fd_sharers++;
  return fdp;
}

// The copy is made first, while this process's own share still keeps the old table alive. fdfree
// then gives up that share, or tears the table down if the others have left meanwhile.
extern "C" void fdunshare(struct proc *p, struct thread *td) {
  fdtable_lock_fast(p->p_fd);
  if (p->p_fd->fd_sharers < 2) {
    fdtable_unlock_fast(p->p_fd);
    return;
  }
  fdtable_unlock_fast(p->p_fd);
  struct filedesc *copy = fdcopy(p->p_fd);
  fdfree(td);
  mtx_guard g(&fdesc_mtx);
  p->p_fd = copy;
}

namespace {
// Releases the leader ring record of a process leaving its table (fdfree
// step 2): the leader's POSIX locks on the table's vnodes when it is the
// ring's last user, then the record itself once no walk uses it.
void fdfree_leader(struct proc *p, struct filedesc *fdp) {
  struct filedesc_to_leader *fdtol = p->p_fdtol;
  fdtable_lock(fdp);
  // As the record's last user leaves, the leader's record locks on the files of this table are
  // released one file at a time. The file is held across the unlocked call, and fd_ofiles is read
  // anew on each turn, since growth may replace the array.
  if (fdtol->fdl_refs == 1 && (p->p_leader->p_flag & P_ADVLOCK) != 0) {
    for (int i = 0; i <= fdp->fd_highest; i++) {
      struct file *fp = fdp->fd_ofiles[i];
      if (fp == nullptr || fp->f_kind != FTYPE_VNODE) continue;
      file_hold(fp);
      fdtable_unlock(fdp);
      vnode_unlock_posix(fp->f_vp, p->p_leader);
      fdtable_lock(fdp);
      (void)fdrop(fp, nullptr);
    }
  }
  for (;;) {
    // Each sleep below gives up the table lock, so the count and both conditions are tested from
    // the start afterwards.
    if (fdtol->fdl_refs != 1) break;
    if (fdp->fd_leaderholds > 0 && (p->p_leader->p_flag & P_ADVLOCK) != 0) {
      // The table lock is opened by hand, because fd_mutex must stay held from clearing the state
      // until msleep has put this thread to sleep. leaderunhold needs that mutex, so its wakeup
      // cannot come in between and be lost.
      fdp->fd_leaderwakeup = 1;
      mtx_lock(&fdp->fd_mutex);
      fdp->fd_lockstate = 0;
      if (fdp->fd_lockwaiters != 0) wakeup(&fdp->fd_lockstate);
      msleep(&fdp->fd_leaderholds, &fdp->fd_mutex, kFdPri, "fdlhold", 0);
      mtx_unlock(&fdp->fd_mutex);
      fdtable_lock(fdp);
    } else if (fdtol->fdl_busy > 0) {
      // A closef in another process is using this record just now; it wakes the record's address
      // when fdl_busy is back to 0.
      fdtol->fdl_sleeping = 1;
      mtx_lock(&fdp->fd_mutex);
      fdp->fd_lockstate = 0;
      if (fdp->fd_lockwaiters != 0) wakeup(&fdp->fd_lockstate);
      msleep(fdtol, &fdp->fd_mutex, kFdPri, "fdlhold", 0);
      mtx_unlock(&fdp->fd_mutex);
      fdtable_lock(fdp);
    } else {
      break;
    }
  }
  bool unlink = --fdtol->fdl_refs == 0 && fdtol->fdl_busy == 0;
  if (unlink) {
    fdtol->fdl_next->fdl_prev = fdtol->fdl_prev;
    fdtol->fdl_prev->fdl_next = fdtol->fdl_next;
  }
  p->p_fdtol = nullptr;
  fdtable_unlock(fdp);
  if (unlink) free(fdtol, M_FILEDESC_TO_LEADER);
}
}  // namespace

extern "C" void fdfree(struct thread *td) {
  struct proc *p = td->td_proc;
  struct filedesc *fdp = p->p_fd;
  if (fdp == nullptr) return;
  // This comes first and clears p_fdtol, so the closef calls below find no ring to walk.
  if (p->p_fdtol != nullptr) fdfree_leader(p, fdp);
  fdtable_lock_fast(fdp);
  int left = --fdp->fd_sharers;
  fdtable_unlock_fast(fdp);
  if (left > 0) return;
  // The last sharer has no rival for the slots and reads them without the lock. sysctl_kern_file
  // may still hold the structure, but it stays off the slots once fd_sharers is 0.
  for (int i = 0; i <= fdp->fd_highest; i++) {
    if (fdp->fd_ofiles[i] != nullptr) (void)closef(fdp->fd_ofiles[i], td);
  }
  struct vnode *dirs[3];
  {
    table_guard g(fdp);
    mtx_lock(&fdesc_mtx);
    // With p_fd null, fdhold gives out no new holds. The arrays go and fd_tablesize becomes 0
    // under the table lock, so an earlier holder that locks the table later finds it empty.
    p->p_fd = nullptr;
    mtx_unlock(&fdesc_mtx);
    if (!builtin_files(fdp)) free(fdp->fd_ofiles, M_FILEDESC);
    if (!builtin_map(fdp)) free(fdp->fd_usedmap, M_FILEDESC);
    fdp->fd_ofiles = nullptr;
    fdp->fd_usedmap = nullptr;
    fdp->fd_tablesize = 0;
    dirs[0] = fdp->fd_curdir;
    dirs[1] = fdp->fd_rootdir;
    dirs[2] = fdp->fd_jaildir;
    fdp->fd_curdir = fdp->fd_rootdir = fdp->fd_jaildir = nullptr;
  }
  for (struct vnode *vp : dirs)
    if (vp != nullptr) dir_rele(vp);
  fddrop(fdp);
}

// The pointer is read and the count raised in one hold of fdesc_mtx, so the structure cannot be
// freed in between. A hold keeps the memory, not the descriptors, and must be given back with
// fddrop.
extern "C" struct filedesc *fdhold(struct proc *p) {
  mtx_guard g(&fdesc_mtx);
  struct filedesc *fdp = p->p_fd;
  if (fdp != nullptr) fdp->fd_holds++;
  return fdp;
}

extern "C" void fddrop(struct filedesc *fdp) {
  mtx_lock(&fdesc_mtx);
  int holds = --fdp->fd_holds;
  mtx_unlock(&fdesc_mtx);
  if (holds > 0) return;
  mtx_destroy(&fdp->fd_mutex);
  free(fdp, M_FILEDESC);
}

namespace {
// Closes every descriptor up to max (re-reading fd_highest at each step)
// that the predicate picks, removing its notes before the slot is freed.
template <class Pick>
void close_matching(struct thread *td, int max, Pick pick) {
  struct filedesc *fdp = td->td_proc->p_fd;
  if (fdp == nullptr) return;
  fdtable_lock(fdp);
  for (int i = 0; i <= fdp->fd_highest && i <= max; i++) {
    struct file *fp = fdp->fd_ofiles[i];
    if (fp == nullptr || !pick(fdp, i, fp)) continue;
    knote_fdclose(td, i);
    // The slot is emptied before the lock goes, so no other thread finds the file through it while
    // closef, which may sleep, is at work. The slot's reference passes to closef.
    fdp->fd_ofiles[i] = nullptr;
    fdp->fd_fileflags[i] = 0;
    fdunused(fdp, i);
    fdtable_unlock(fdp);
    (void)closef(fp, td);
    fdtable_lock(fdp);
  }
  fdtable_unlock(fdp);
}
}  // namespace

extern "C" void fdcloseexec(struct thread *td) {
  close_matching(td, 0x7fffffff,
                 [](struct filedesc *fdp, int i, struct file *) { return (fdp->fd_fileflags[i] & FD_CLOEXEC) != 0; });
}

extern "C" void setugidsafety(struct thread *td) {
  close_matching(td, 2, [](struct filedesc *, int, struct file *fp) {
    return fp->f_kind == FTYPE_VNODE && vnode_procdep(fp->f_vp);
  });
}

extern "C" int fdcheckstd(struct thread *td) {
  struct filedesc *fdp = td->td_proc->p_fd;
  if (fdp == nullptr) return 0;
  int devnull = -1, error = 0;
  // Going upwards matters: the slots below i are filled by then, so falloc returns i as the lowest
  // free number. With 0 and 2 closed, 0 is opened on /dev/null and 2 becomes a duplicate of 0.
  for (int i = 0; i < 3; i++) {
    if (fdp->fd_ofiles[i] != nullptr) continue;
    if (devnull < 0) {
      struct file *fp;
      int fd;
      error = falloc(td, &fp, &fd);
      if (error != 0) break;
      KASSERT(fd == i, ("oof, we didn't get our fd"));
      error = open_devnull(td, fp, fd);
      if (error != 0) {
        // falloc gave out two references: fdclose drops the table's and fdrop the caller's. After
        // a successful open only the caller's is dropped.
        fdclose(fdp, fp, fd, td);
        (void)fdrop(fp, td);
        break;
      }
      devnull = fd;
      (void)fdrop(fp, td);
    } else {
      int32_t retval;
      error = do_dup(td, DUP_EXACT, devnull, i, &retval);
      if (error != 0) break;
    }
  }
  return error;
}

extern "C" void mountcheckdirs(struct vnode *olddp, struct vnode *newdp) {
  if (olddp->v_usecount == 1) return;
  sx_slock(&allproc_lock);
  for (struct proc *p = allproc.lh_first; p != nullptr; p = p->p_list.le_next) {
    struct filedesc *fdp = fdhold(p);
    if (fdp == nullptr) continue;
    int nrele = 0;
    fdtable_lock_fast(fdp);
    for (struct vnode **dir : {&fdp->fd_curdir, &fdp->fd_rootdir}) {
      if (*dir != olddp) continue;
      vref(newdp);
      *dir = newdp;
      // Old references are only counted here and released after the fast lock, since vrele may
      // sleep and the mutex is held. One process can own two, for its current and its root
      // directory.
      nrele++;
    }
    fdtable_unlock_fast(fdp);
    fddrop(fdp);
    while (nrele-- > 0) vrele(olddp);
  }
  sx_sunlock(&allproc_lock);
  if (rootvnode == olddp) {
    vref(newdp);
    rootvnode = newdp;
    vrele(olddp);
  }
}

extern "C" struct filedesc_to_leader *filedesc_to_leader_alloc(struct filedesc_to_leader *old,
                                                               struct filedesc *fdp, struct proc *leader) {
  auto *fdtol = static_cast<struct filedesc_to_leader *>(
      malloc(sizeof(struct filedesc_to_leader), M_FILEDESC_TO_LEADER, M_WAITOK));
  fdtol->fdl_refs = 1;
  fdtol->fdl_busy = 0;
  fdtol->fdl_sleeping = 0;
  fdtol->fdl_leader = leader;
  // A record is linked right after old, under the table lock that the walks of the ring hold.
  // Without old it forms a ring of one, and closef's walk, which starts at fdl_next and stops at
  // its own record, ends at once.
  if (old != nullptr) {
    table_guard g(fdp);
    fdtol->fdl_next = old->fdl_next;
    fdtol->fdl_prev = old;
    old->fdl_next->fdl_prev = fdtol;
    old->fdl_next = fdtol;
  } else {
    fdtol->fdl_next = fdtol->fdl_prev = fdtol;
  }
  return fdtol;
}

// ---- open files ----------------------------------------------------------

extern "C" void filelistinit(void *) {
  file_zone = uma_zcreate("Files", sizeof(struct file), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  sx_init(&filelist_lock, "filelist lock");
  // Unit-test fixtures may have made the owners' lock already.
  if (!mtx_initialized(&sigio_lock)) mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
  mtx_init(&fdesc_mtx, "fdesc", nullptr, MTX_DEF);
  filehead.init();
}
SYSINIT(files, SI_SUB_LOCK, SI_ORDER_FIRST, filelistinit, nullptr);

namespace {
// State for ppsratecheck, which lets through at most one message a second. falloc touches it only
// with filelist_lock held.
struct timeval lastfail;
int curfail;
}  // namespace

extern "C" int falloc(struct thread *td, struct file **resultfp, int *resultfd) {
  struct proc *p = td->td_proc;
  // One twentieth is kept in reserve: with maxfiles at 1000, ordinary and jailed users are refused
  // from 950 open files on, and root outside a jail from 1000.
  int nonpriv = maxfiles - maxfiles / 20;
  auto *fp = static_cast<struct file *>(uma_zalloc(file_zone, M_WAITOK | M_ZERO));
  sx_xlock(&filelist_lock);
  // The reserve goes by the real user id: a set-user-id program run by a
  // user gets none of it.
  if ((openfiles >= nonpriv && (td->td_ucred->cr_ruid != 0 || jailed(td->td_ucred))) ||
      openfiles >= maxfiles) {
    if (ppsratecheck(&lastfail, &curfail, 1))
      printf("kern.maxfiles limit exceeded by uid %i, please see tuning(7).\n", td->td_ucred->cr_ruid);
    sx_xunlock(&filelist_lock);
    uma_zfree(file_zone, fp);
    return ENFILE;
  }
  openfiles++;
  fp->f_mutexp = mtx_pool_find(mtxpool_sleep, fp);
  // One reference belongs to the table slot, the other to the caller if it asks for the pointer,
  // and that caller must fdrop it. The error path below drops as many as were given.
  fp->f_refs = resultfp != nullptr ? 2 : 1;
  // The file keeps its opener's credential, so a later change of the
  // process's credential leaves the file's intact.
  fp->f_ucred = crhold(td->td_ucred);
  fp->f_fops = &badfileops;
  struct filedesc *fdp = p->p_fd;
  // Needed already for the look at slot 0, which decides where in the list the file goes, and then
  // by fdalloc, which expects the long form.
  fdtable_lock(fdp);
  if (fdp->fd_tablesize > 0 && fdp->fd_ofiles[0] != nullptr)
    filelist::insert_after(fdp->fd_ofiles[0], fp);
  else
    filehead.insert_head(fp);
  sx_xunlock(&filelist_lock);
  int fd;
  int error = fdalloc(td, 0, &fd);
  if (error != 0) {
    fdtable_unlock(fdp);
    (void)fdrop(fp, td);
    if (resultfp != nullptr) (void)fdrop(fp, td);
    return error;
  }
  fdp->fd_ofiles[fd] = fp;
  fdtable_unlock(fdp);
  if (resultfp != nullptr) *resultfp = fp;
  if (resultfd != nullptr) *resultfd = fd;
  return 0;
}

// Takes back a descriptor whose open failed. Another thread may have closed or reused the number
// meanwhile; the table's reference then went with that, and nothing is dropped here.
extern "C" void fdclose(struct filedesc *fdp, struct file *fp, int idx, struct thread *td) {
  fdtable_lock(fdp);
  if (fdp->fd_ofiles[idx] == fp) {
    fdp->fd_ofiles[idx] = nullptr;
    fdunused(fdp, idx);
    fdtable_unlock(fdp);
    (void)fdrop(fp, td);
  } else {
    fdtable_unlock(fdp);
  }
}

// The file must already be known to be alive, through a reference of the caller's own or by
// sitting in a slot of a locked table. A count that has reached 0 cannot be revived.
extern "C" void file_hold(struct file *fp) {
  mtx_guard g(fp->f_mutexp);
  fp->f_refs++;
}

namespace {
// The live file of a descriptor under the table lock, or null.
struct file *lookup_locked(struct filedesc *fdp, int fd) {
  if (fd < 0 || fd >= fdp->fd_tablesize) return nullptr;
  struct file *fp = fdp->fd_ofiles[fd];
  if (fp == nullptr || fp->f_fops == &badfileops) return nullptr;
  return fp;
}

int getfile(struct thread *td, int fd, uint32_t need, struct file **fpp) {
  *fpp = nullptr;
  struct filedesc *fdp = td != nullptr ? td->td_proc->p_fd : nullptr;
  if (fdp == nullptr) return EBADF;
  table_guard g(fdp);
  struct file *fp = lookup_locked(fdp, fd);
  if (fp == nullptr || (fp->f_mode & need) != need) return EBADF;
  // The reference is taken while the table is still locked, otherwise a close in another thread
  // could free the file between lookup and hold.
  file_hold(fp);
  *fpp = fp;
  return 0;
}

int getvnode_of(struct thread *td, int fd, uint32_t need, struct vnode **vpp) {
  *vpp = nullptr;
  struct filedesc *fdp = td != nullptr ? td->td_proc->p_fd : nullptr;
  if (fdp == nullptr) return EBADF;
  table_guard g(fdp);
  struct file *fp = lookup_locked(fdp, fd);
  // All the bits in need must be set in the file's mode, and 0 asks for none. A missing right
  // gives the same EBADF as a missing file.
  if (fp == nullptr || (fp->f_mode & need) != need) return EBADF;
  if (fp->f_vp == nullptr) return EINVAL;
  // The vnode itself is referenced, not the file, so the result outlives a close of the
  // descriptor; the caller gives it back with vrele.
  vref(fp->f_vp);
  *vpp = fp->f_vp;
  return 0;
}
}  // namespace

extern "C" int fget(struct thread *td, int fd, struct file **fpp) { return getfile(td, fd, 0, fpp); }
extern "C" int fget_read(struct thread *td, int fd, struct file **fpp) { return getfile(td, fd, FMODE_READ, fpp); }
extern "C" int fget_write(struct thread *td, int fd, struct file **fpp) {
  return getfile(td, fd, FMODE_WRITE, fpp);
}
extern "C" int fgetvp(struct thread *td, int fd, struct vnode **vpp) { return getvnode_of(td, fd, 0, vpp); }
extern "C" int fgetvp_read(struct thread *td, int fd, struct vnode **vpp) {
  return getvnode_of(td, fd, FMODE_READ, vpp);
}

extern "C" int fdrop(struct file *fp, struct thread *td) {
  mtx_lock(fp->f_mutexp);
  return fdrop_locked(fp, td);
}

// Needs f_mutexp held and releases it on each path. The last reference runs the close operation,
// which may sleep, after the mutex is gone. The result is that operation's error, and the file is
// freed whatever it says.
extern "C" int fdrop_locked(struct file *fp, struct thread *td) {
  if (--fp->f_refs > 0) {
    mtx_unlock(fp->f_mutexp);
    return 0;
  }
  mtx_unlock(fp->f_mutexp);
  if (fp->f_refs < 0) panic("fdrop: count < 0");
  int error = 0;
  if (fp->f_fops != &badfileops) error = fp->f_fops->fo_close(fp, td);
  sx_xlock(&filelist_lock);
  filelist::remove(fp);
  openfiles--;
  sx_xunlock(&filelist_lock);
  crfree(fp->f_ucred);
  uma_zfree(file_zone, fp);
  return error;
}

extern "C" int closef(struct file *fp, struct thread *td) {
  // By the POSIX rule, closing any descriptor of a file releases all the record locks the process
  // has on it, even those set through another descriptor. They are owned by the leader, so they
  // are released in its name, and before fdrop, while the file still keeps its vnode.
  if (fp->f_kind == FTYPE_VNODE && td != nullptr) {
    struct proc *p = td->td_proc;
    struct proc *leader = p->p_leader != nullptr ? p->p_leader : p;
    if (leader->p_flag & P_ADVLOCK) vnode_unlock_posix(fp->f_vp, leader);
    if (struct filedesc_to_leader *fdtol = p->p_fdtol) {
      struct filedesc *fdp = p->p_fd;
      fdtable_lock(fdp);
      for (struct filedesc_to_leader *t = fdtol->fdl_next; t != fdtol; t = t->fdl_next) {
        if ((t->fdl_leader->p_flag & P_ADVLOCK) == 0) continue;
        // fdl_busy pins the record while the table lock is away: fdfree_leader waits for 0 before
        // it unlinks the record, so t->fdl_next is still good for the next step.
        t->fdl_busy++;
        fdtable_unlock(fdp);
        vnode_unlock_posix(fp->f_vp, t->fdl_leader);
        fdtable_lock(fdp);
        if (--t->fdl_busy == 0 && t->fdl_sleeping) {
          t->fdl_sleeping = 0;
          wakeup(t);
        }
      }
      fdtable_unlock(fdp);
    }
  }
  return fdrop(fp, td);
}

// ---- the file table export -----------------------------------------------

namespace {
// Where pointers are wider, only the low 32 bits survive.
uint32_t kaddr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

int sysctl_kern_file(SYSCTL_HANDLER_ARGS) {
  // The records are copied out with a table's mutex held, where sleeping on a page fault is not
  // allowed, so the user's buffer is wired beforehand.
  int error = sysctl_wire_old_buffer(req, 0);
  if (error != 0) return error;
  if (req->oldptr == nullptr) {
    // Without a buffer only a size is wanted. Each slot owns a reference, so the sum of the counts
    // covers every descriptor, and 16 extra records allow for files opened before the real call.
    int n = 16;
    sx_slock(&filelist_lock);
    for (struct file *fp : iterate(filehead)) n += fp->f_refs;
    sx_sunlock(&filelist_lock);
    return SYSCTL_OUT(req, nullptr, static_cast<size_t>(n) * sizeof(struct xfile));
  }
  sx_slock(&allproc_lock);
  for (struct proc *p = allproc.lh_first; p != nullptr && error == 0; p = p->p_list.le_next) {
    if (p->p_state == PRS_NEW) continue;
    struct xfile xf = {};
    xf.xf_size = sizeof xf;
    xf.xf_pid = p->p_pid;
    xf.xf_uid = p->p_ucred != nullptr ? p->p_ucred->cr_uid : 0;
    struct filedesc *fdp = fdhold(p);
    if (fdp == nullptr) continue;
    fdtable_lock_fast(fdp);
    for (int n = 0; fdp->fd_sharers > 0 && n < fdp->fd_tablesize; ++n) {
      struct file *fp = fdp->fd_ofiles[n];
      if (fp == nullptr) continue;
      xf.xf_fd = n;
      xf.xf_file = kaddr(fp);
      xf.xf_data = kaddr(fp->f_object);
      xf.xf_vnode = kaddr(fp->f_vp);
      xf.xf_type = fp->f_kind;
      xf.xf_count = fp->f_refs;
      xf.xf_msgcount = fp->f_inflight;
      xf.xf_offset = fp->f_pos;
      xf.xf_flag = fp->f_mode;
      error = SYSCTL_OUT(req, &xf, sizeof xf);
      if (error != 0) break;
    }
    fdtable_unlock_fast(fdp);
    fddrop(fdp);
  }
  sx_sunlock(&allproc_lock);
  return error;
}
}  // namespace

SYSCTL_PROC(_kern, 15, file, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_file, "S,xfile",
            "Entire file table");
SYSCTL_INT(_kern, 7, maxfiles, CTLFLAG_RW, &maxfiles, 0, "Maximum number of files");
SYSCTL_INT(_kern, 27, maxfilesperproc, CTLFLAG_RW, &maxfilesperproc, 0, "Maximum files allowed open per process");
SYSCTL_INT(_kern, OID_AUTO, openfiles, CTLFLAG_RD, &openfiles, 0, "System-wide number of open files");

extern "C" const char *file_type_to_name(int kind) {
  static constexpr const char *names[] = {"zero", "vnod", "sock", "pipe", "fifo", "unkn", "crpt"};
  return kind >= 0 && kind < 7 ? names[kind] : "unkn";
}

extern "C" struct proc *file_to_first_proc(struct file *fp) {
  // The debugger's walk: nothing is locked.
  for (struct proc *p = allproc.lh_first; p != nullptr; p = p->p_list.le_next) {
    if (p->p_state == PRS_NEW) continue;
    struct filedesc *fdp = p->p_fd;
    if (fdp == nullptr) continue;
    for (int n = 0; n < fdp->fd_tablesize; n++)
      if (fdp->fd_ofiles[n] == fp) return p;
  }
  return nullptr;
}

extern "C" void db_show_files(void) {
  db_printf("%8s %4s %8s %8s %4s %5s %6s %8s %5s %12s\n", "File", "Type", "Data", "Flag", "GCFl", "Count",
            "MCount", "Vnode", "FPID", "FCmd");
  for (struct file *fp : iterate(filehead)) {
    struct proc *p = file_to_first_proc(fp);
    db_printf("%8p %4s %8p %08x %04x %5d %6d %8p %5d %12s\n", static_cast<void *>(fp),
              file_type_to_name(fp->f_kind), fp->f_object, fp->f_mode, fp->f_gcmarks, fp->f_refs, fp->f_inflight,
              static_cast<void *>(fp->f_vp), p != nullptr ? p->p_pid : -1, p != nullptr ? p->p_comm : "-");
  }
}
namespace {
void db_show_files_fn(db_expr_t, bool, db_expr_t, const char *) { db_show_files(); }
}  // namespace
DB_SHOW_COMMAND_RECORD(files, db_show_files_fn);

// ---- descriptor system calls ----------------------------------------------

namespace {
void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// A close or dup-over in a table shared between leaders keeps fdfree from
// tearing down the ring meanwhile.
void leaderhold(struct proc *p, struct filedesc *fdp) {
  if (p->p_fdtol != nullptr) fdp->fd_leaderholds++;
}
void leaderunhold(struct proc *p, struct filedesc *fdp, bool held) {
  // held is what the caller saw when it took the hold. Passing it in lowers the count exactly when
  // it was raised, without another look at p_fdtol.
  if (!held) return;
  table_guard_fast g(fdp);
  if (--fdp->fd_leaderholds == 0 && fdp->fd_leaderwakeup) {
    fdp->fd_leaderwakeup = 0;
    wakeup(&fdp->fd_leaderholds);
  }
  (void)p;
}
}  // namespace

// DUP_EXACT puts the copy at new_fd and closes what was there; DUP_LOWEST treats new_fd as a
// minimum. The reference on the source file is taken before anything can drop the table lock,
// which keeps it valid while the table grows.
extern "C" int do_dup(struct thread *td, int form, int old, int new_fd, int32_t *retval) {
  struct proc *p = td->td_proc;
  struct filedesc *fdp = p->p_fd;
  if (old < 0 || new_fd < 0) return EBADF;
  if (static_cast<u_int>(new_fd) >= fd_limit(td)) return EMFILE;
  fdtable_lock(fdp);
  if (old >= fdp->fd_tablesize || fdp->fd_ofiles[old] == nullptr) {
    fdtable_unlock(fdp);
    return EBADF;
  }
  // Duplicating a descriptor onto itself changes nothing, not even its flags. Going on would run
  // closef on the very file being installed and release its record locks.
  if (form == DUP_EXACT && old == new_fd) {
    *retval = new_fd;
    fdtable_unlock(fdp);
    return 0;
  }
  struct file *fp = fdp->fd_ofiles[old];
  file_hold(fp);
  if (form == DUP_EXACT) {
    if (new_fd >= fdp->fd_tablesize) fdgrowtable(fdp, new_fd + 1);
    if (fdp->fd_ofiles[new_fd] == nullptr && !fdisused(fdp, new_fd)) fdused(fdp, new_fd);
  } else {
    int error = fdalloc(td, new_fd, &new_fd);
    if (error != 0) {
      fdtable_unlock(fdp);
      (void)fdrop(fp, td);
      return error;
    }
  }
  if (fdp->fd_ofiles[old] != fp) {  // closed while growth dropped the lock
    // A slot that still has no file was marked used just above, so the mark is taken back. A slot
    // with a file belongs to an open descriptor and stays.
    if (fdp->fd_ofiles[new_fd] == nullptr) fdunused(fdp, new_fd);
    fdtable_unlock(fdp);
    (void)fdrop(fp, td);
    return EBADF;
  }
  struct file *delfp = fdp->fd_ofiles[new_fd];
  bool held = delfp != nullptr && p->p_fdtol != nullptr;
  if (held) leaderhold(p, fdp);
  fdp->fd_ofiles[new_fd] = fp;
  // The copy shares the file but not the close-on-exec flag, which starts clear.
  fdp->fd_fileflags[new_fd] = static_cast<char>(fdp->fd_fileflags[old] & ~FD_CLOEXEC);
  if (new_fd > fdp->fd_highest) fdp->fd_highest = new_fd;
  *retval = new_fd;
  // The old file is closed only after the new one is in place, so other threads never see new_fd
  // as free in between.
  if (delfp != nullptr) {
    knote_fdclose(td, new_fd);
    fdtable_unlock(fdp);
    (void)closef(delfp, td);
    leaderunhold(p, fdp, held);
  } else {
    fdtable_unlock(fdp);
  }
  // The reference taken above now belongs to the new slot.
  return 0;
}

extern "C" int sys_dup(struct thread *td, const uint32_t *args) {
  return do_dup(td, DUP_LOWEST, static_cast<int>(args[0]), 0, &td->td_retval[0]);
}

extern "C" int sys_dup2(struct thread *td, const uint32_t *args) {
  return do_dup(td, DUP_EXACT, static_cast<int>(args[0]), static_cast<int>(args[1]), &td->td_retval[0]);
}

extern "C" int sys_getdtablesize(struct thread *td, const uint32_t *) {
  td->td_retval[0] = static_cast<int32_t>(fd_limit(td));
  return 0;
}

extern "C" int kern_close(struct thread *td, int fd) {
  struct proc *p = td->td_proc;
  struct filedesc *fdp = p->p_fd;
  fdtable_lock(fdp);
  // Compared as unsigned, a negative descriptor becomes huge (-1 is 4294967295), so one test
  // covers both ends of the range.
  if (static_cast<u_int>(fd) >= static_cast<u_int>(fdp->fd_tablesize) || fdp->fd_ofiles[fd] == nullptr) {
    fdtable_unlock(fdp);
    return EBADF;
  }
  struct file *fp = fdp->fd_ofiles[fd];
  fdp->fd_ofiles[fd] = nullptr;
  fdp->fd_fileflags[fd] = 0;
  fdunused(fdp, fd);
  // The hold is taken under the lock that emptied the slot. A process leaving the table meanwhile
  // waits in fdfree_leader, if its leader has used record locks, until this closef is done.
  bool held = p->p_fdtol != nullptr;
  if (held) leaderhold(p, fdp);
  knote_fdclose(td, fd);
  fdtable_unlock(fdp);
  int error = closef(fp, td);
  leaderunhold(p, fdp, held);
  return error;
}

extern "C" int sys_close(struct thread *td, const uint32_t *args) {
  return kern_close(td, static_cast<int>(args[0]));
}

namespace {
// The ioctl slot with an integer argument.
int fo_ioctl_int(struct file *fp, u_long com, int value, struct thread *td) {
  int v = value;
  return fp->f_fops->fo_ioctl(fp, com, &v, td->td_ucred, td);
}

// Record locks on a vnode file, through the vnode's advisory-lock operation.
int advlock(struct vnode *vp, void *id, int op, struct flock *fl, int flags) {
  return VOP_ADVLOCK(vp, id, op, fl, flags);
}
}  // namespace

extern "C" int kern_fcntl(struct thread *td, int fd, int cmd, intptr_t arg) {
  struct proc *p = td->td_proc;
  struct filedesc *fdp = p->p_fd;
  // Commands up to F_GETFL touch only the table and the file's fields. The later ones call the
  // file's or the vnode's operations and run under Giant, which is released at done on every path.
  bool giant = cmd > F_GETFL;
  if (giant) mtx_lock(&Giant);
  int error = 0;
  fdtable_lock(fdp);
  struct file *fp;
  if (static_cast<u_int>(fd) >= static_cast<u_int>(fdp->fd_tablesize) ||
      (fp = fdp->fd_ofiles[fd]) == nullptr) {
    fdtable_unlock(fdp);
    error = EBADF;
    goto done;
  }
  switch (cmd) {
    case F_DUPFD: {
      fdtable_unlock(fdp);
      struct rlimit_pair rl;
      PROC_LOCK(p);
      lim_rlimit(p, RLIMIT_NOFILE, &rl);
      PROC_UNLOCK(p);
      // A negative argument becomes a huge number and is refused. The range is tested here as well
      // as in do_dup, because F_DUPFD answers EINVAL where do_dup would say EMFILE.
      u_int newmin = static_cast<u_int>(arg);
      if (static_cast<int64_t>(newmin) >= rl.rlim_cur || newmin >= static_cast<u_int>(maxfilesperproc)) {
        error = EINVAL;
        break;
      }
      error = do_dup(td, DUP_LOWEST, fd, static_cast<int>(newmin), &td->td_retval[0]);
      break;
    }
    case F_GETFD:
      td->td_retval[0] = fdp->fd_fileflags[fd] & FD_CLOEXEC;
      fdtable_unlock(fdp);
      break;
    case F_SETFD:
      fdp->fd_fileflags[fd] = static_cast<char>((fdp->fd_fileflags[fd] & ~FD_CLOEXEC) | (arg & FD_CLOEXEC));
      fdtable_unlock(fdp);
      break;
    case F_GETFL:
      mtx_lock(fp->f_mutexp);
      // f_mode keeps the access as separate read and write bits, one more than the open flags,
      // where O_RDONLY is 0, O_WRONLY 1 and O_RDWR 2. Subtracting one turns it back.
      td->td_retval[0] = static_cast<int32_t>(fp->f_mode - 1);
      mtx_unlock(fp->f_mutexp);
      fdtable_unlock(fdp);
      break;
    case F_SETFL: {
      mtx_lock(fp->f_mutexp);
      // Counted by hand, since file_hold would take the mutex that is already held here.
      fp->f_refs++;
      fp->f_mode = (fp->f_mode & ~FMODE_FCNTLFLAGS) | (static_cast<uint32_t>(arg) & FMODE_FCNTLFLAGS);
      uint32_t mode = fp->f_mode;
      mtx_unlock(fp->f_mutexp);
      fdtable_unlock(fdp);
      error = fo_ioctl_int(fp, FIONBIO, mode & O_NONBLOCK, td);
      if (error == 0) {
        error = fo_ioctl_int(fp, FIOASYNC, mode & O_ASYNC, td);
        if (error != 0) {
          mtx_lock(fp->f_mutexp);
          fp->f_mode &= ~O_NONBLOCK;
          mtx_unlock(fp->f_mutexp);
          (void)fo_ioctl_int(fp, FIONBIO, 0, td);
        }
      }
      (void)fdrop(fp, td);
      break;
    }
    case F_GETOWN: {
      file_hold(fp);
      fdtable_unlock(fdp);
      int owner = 0;
      error = fp->f_fops->fo_ioctl(fp, FIOGETOWN, &owner, td->td_ucred, td);
      if (error == 0) td->td_retval[0] = owner;
      (void)fdrop(fp, td);
      break;
    }
    case F_SETOWN:
      file_hold(fp);
      fdtable_unlock(fdp);
      error = fo_ioctl_int(fp, FIOSETOWN, static_cast<int>(arg), td);
      (void)fdrop(fp, td);
      break;
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW: {
      auto *fl = reinterpret_cast<struct flock *>(arg);
      if (fp->f_kind != FTYPE_VNODE) {
        fdtable_unlock(fdp);
        error = EBADF;
        break;
      }
      if (cmd == F_GETLK && fl->l_type != F_RDLCK && fl->l_type != F_UNLCK && fl->l_type != F_WRLCK) {
        fdtable_unlock(fdp);
        error = EINVAL;
        break;
      }
      // From here l_start counts from the start of the file: at position 100, an l_start of -20
      // becomes 80. The sum is checked before it is formed, as signed overflow is undefined. The
      // set commands refuse a negative position, after which only a positive l_start can overflow.
      if (fl->l_whence == SEEK_CUR) {
        constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
        int64_t off = fp->f_pos;
        bool overflow = cmd == F_GETLK ? (fl->l_start > 0 && off > kMax - fl->l_start) ||
                                             (fl->l_start < 0 && off < kMin - fl->l_start)
                                       : off < 0 || (fl->l_start > 0 && off > kMax - fl->l_start);
        if (overflow) {
          fdtable_unlock(fdp);
          error = EOVERFLOW;
          break;
        }
        fl->l_start += off;
      }
      file_hold(fp);
      fdtable_unlock(fdp);
      struct vnode *vp = fp->f_vp;
      struct proc *leader = p->p_leader != nullptr ? p->p_leader : p;
      if (cmd == F_GETLK) {
        error = advlock(vp, leader, F_GETLK, fl, F_POSIX);
        (void)fdrop(fp, td);
        break;
      }
      switch (fl->l_type) {
        case F_RDLCK:
        case F_WRLCK:
          if ((fp->f_mode & (fl->l_type == F_RDLCK ? FMODE_READ : FMODE_WRITE)) == 0) {
            error = EBADF;
            break;
          }
          // The flag goes up before the lock is requested, because closef and fdfree_leader
          // release the leader's locks only if they see it, and a close may come while the request
          // still waits.
          PROC_LOCK(leader);
          leader->p_flag |= P_ADVLOCK;
          PROC_UNLOCK(leader);
          error = advlock(vp, leader, F_SETLK, fl, F_POSIX | (cmd == F_SETLKW ? F_WAIT : 0));
          break;
        case F_UNLCK:
          error = advlock(vp, leader, F_UNLCK, fl, F_POSIX);
          break;
        default:
          error = EINVAL;
          break;
      }
      // Another thread may have closed the descriptor while the request waited. Its closef then
      // released the leader's locks before this one was granted, so this one would be left behind.
      // If the slot no longer holds fp, the whole file is unlocked; a length of 0 reaches to its
      // end.
      fdtable_lock_fast(fdp);
      if (static_cast<u_int>(fd) >= static_cast<u_int>(fdp->fd_tablesize) || fdp->fd_ofiles[fd] != fp) {
        struct flock whole = {0, 0, 0, F_UNLCK, SEEK_SET};
        (void)advlock(vp, leader, F_UNLCK, &whole, F_POSIX);
      }
      fdtable_unlock_fast(fdp);
      (void)fdrop(fp, td);
      break;
    }
    default:
      fdtable_unlock(fdp);
      error = EINVAL;
      break;
  }
done:
  if (giant) mtx_unlock(&Giant);
  return error;
}

extern "C" int sys_fcntl(struct thread *td, const uint32_t *args) {
  int fd = static_cast<int>(args[0]), cmd = static_cast<int>(args[1]);
  if (cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW) {
    // These commands pass a user address. The structure is copied in, so kern_fcntl gets a kernel
    // address in arg and may change l_start without the user seeing it; only F_GETLK copies the
    // result back.
    struct flock fl;
    int error = copyin(uaddr(args[2]), &fl, sizeof fl);
    if (error != 0) return error;
    error = kern_fcntl(td, fd, cmd, reinterpret_cast<intptr_t>(&fl));
    if (error == 0 && cmd == F_GETLK) error = copyout(&fl, uaddr(args[2]), sizeof fl);
    return error;
  }
  // Going through int32_t keeps the sign when the value is widened: for F_SETOWN, 4294967196 must
  // arrive as -100, the form in which fsetown takes a process group.
  return kern_fcntl(td, fd, cmd, static_cast<intptr_t>(static_cast<int32_t>(args[2])));
}

extern "C" int sys_flock(struct thread *td, const uint32_t *args) {
  struct file *fp;
  int error = fget(td, static_cast<int>(args[0]), &fp);
  if (error != 0) return error;
  if (fp->f_kind != FTYPE_VNODE) {
    (void)fdrop(fp, td);
    return EOPNOTSUPP;
  }
  int how = static_cast<int>(args[1]);
  mtx_lock(&Giant);
  // Unlike the record locks above, these are owned by the file and not by the process, so
  // descriptors that share the file through dup or fork share one lock, and any of them can
  // release it.
  struct flock lf = {0, 0, 0, F_UNLCK, SEEK_SET};
  // If several bits are set, LOCK_UN wins over the others and LOCK_EX over LOCK_SH.
  if (how & LOCK_UN) {
    mtx_lock(fp->f_mutexp);
    fp->f_mode &= ~FMODE_HASLOCK;
    mtx_unlock(fp->f_mutexp);
    error = advlock(fp->f_vp, fp, F_UNLCK, &lf, F_FLOCK);
  } else {
    if (how & LOCK_EX)
      lf.l_type = F_WRLCK;
    else if (how & LOCK_SH)
      lf.l_type = F_RDLCK;
    else
      error = EBADF;
    if (error == 0) {
      mtx_lock(fp->f_mutexp);
      fp->f_mode |= FMODE_HASLOCK;
      mtx_unlock(fp->f_mutexp);
      error = advlock(fp->f_vp, fp, F_SETLK, &lf, F_FLOCK | ((how & LOCK_NB) ? 0 : F_WAIT));
    }
  }
  (void)fdrop(fp, td);
  mtx_unlock(&Giant);
  return error;
}

extern "C" int kern_fstat(struct thread *td, int fd, struct stat *sbp) {
  struct file *fp;
  int error = fget(td, fd, &fp);
  if (error != 0) return error;
  error = fp->f_fops->fo_stat(fp, sbp, td->td_ucred, td);
  (void)fdrop(fp, td);
  return error;
}

extern "C" int sys_fstat(struct thread *td, const uint32_t *args) {
  struct stat sb;
  int error = kern_fstat(td, static_cast<int>(args[0]), &sb);
  if (error == 0) error = copyout(&sb, uaddr(args[1]), sizeof sb);
  return error;
}

namespace {
template <class Old>
int fstat_out(struct thread *td, const uint32_t *args, void (*convert)(const struct stat *, Old *)) {
  struct stat sb;
  int error = kern_fstat(td, static_cast<int>(args[0]), &sb);
  if (error != 0) return error;
  Old old;
  convert(&sb, &old);
  return copyout(&old, uaddr(args[1]), sizeof old);
}
}  // namespace

extern "C" int sys_ofstat(struct thread *td, const uint32_t *args) {
  return fstat_out<struct ostat>(td, args, cvtstat);
}

extern "C" int sys_nfstat(struct thread *td, const uint32_t *args) {
  return fstat_out<struct nstat>(td, args, cvtnstat);
}

int async_io_version;

extern "C" int sys_fpathconf(struct thread *td, const uint32_t *args) {
  struct file *fp;
  int error = fget(td, static_cast<int>(args[0]), &fp);
  if (error != 0) return error;
  int name = static_cast<int>(args[1]);
  if (name == _PC_ASYNC_IO) {
    td->td_retval[0] = async_io_version;
  } else if (struct vnode *vp = fp->f_vp) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    error = VOP_PATHCONF(vp, name, &td->td_retval[0]);
    (void)VOP_UNLOCK(vp, 0, td);
  } else if (fp->f_kind == FTYPE_PIPE || fp->f_kind == FTYPE_SOCKET) {
    if (name == _PC_PIPE_BUF)
      td->td_retval[0] = PIPE_BUF;
    else
      error = EINVAL;
  } else {
    error = EOPNOTSUPP;
  }
  (void)fdrop(fp, td);
  return error;
}

// Completes an open that ended in one of two special errors: ENODEV shares the file of dfd with
// indx, ENXIO moves it there and frees dfd. Any other error is handed back unchanged. indx must be
// a slot of this table that the caller has obtained for the open.
extern "C" int dupfdopen(struct thread *td, struct filedesc *fdp, int indx, int dfd, int mode, int error) {
  (void)td;
  fdtable_lock(fdp);
  struct file *wfp;
  if (dfd < 0 || dfd >= fdp->fd_tablesize || (wfp = fdp->fd_ofiles[dfd]) == nullptr) {
    fdtable_unlock(fdp);
    return EBADF;
  }
  struct file *fp = fdp->fd_ofiles[indx];
  switch (error) {
    case ENODEV: {
      mtx_lock(wfp->f_mutexp);
      // The requested access, in mode-flag form, must be within the file's.
      if (((mode & (FMODE_READ | FMODE_WRITE)) | wfp->f_mode) != wfp->f_mode) {
        mtx_unlock(wfp->f_mutexp);
        fdtable_unlock(fdp);
        return EACCES;
      }
      fdp->fd_ofiles[indx] = wfp;
      fdp->fd_fileflags[indx] = fdp->fd_fileflags[dfd];
      if (fp == nullptr && !fdisused(fdp, indx)) fdused(fdp, indx);
      wfp->f_refs++;
      mtx_unlock(wfp->f_mutexp);
      fdtable_unlock(fdp);
      break;
    }
    case ENXIO:
      // The reference moves with the pointer, so the file's count stays as it is; the ENODEV case
      // adds one for the second slot.
      fdp->fd_ofiles[indx] = wfp;
      fdp->fd_ofiles[dfd] = nullptr;
      fdp->fd_fileflags[indx] = fdp->fd_fileflags[dfd];
      fdp->fd_fileflags[dfd] = 0;
      fdunused(fdp, dfd);
      if (fp == nullptr && !fdisused(fdp, indx)) fdused(fdp, indx);
      fdtable_unlock(fdp);
      break;
    default:
      fdtable_unlock(fdp);
      return error;
  }
  // The file that indx held before has lost its slot, so the reference the slot owned is dropped
  // here, after the table lock is released.
  if (fp != nullptr) (void)fdrop(fp, td);
  return 0;
}

// ---- /dev/fd/N --------------------------------------------------------------
// Opening a node fails with ENODEV after naming the descriptor to share;
// the open call then completes with dupfdopen.

namespace {
int fdopen(struct cdev *dev, int, int, struct thread *td) {
  // The unit number is the descriptor number, since fildesc_drvinit makes each node with its
  // descriptor as the unit.
  td->td_dupfd = dev2unit(dev);
  return ENODEV;
}

struct cdevsw fildesc_cdevsw = {D_VERSION, D_NEEDGIANT, "FD", fdopen};
}  // namespace

extern "C" void fildesc_drvinit(void *) {
  static const char *const aliases[] = {"stdin", "stdout", "stderr"};
  for (int fd = 0; fd < 3; fd++) {
    struct cdev *dev = make_dev(&fildesc_cdevsw, fd, UID_ROOT, GID_WHEEL, 0666, "fd/%d", fd);
    make_dev_alias(dev, "%s", aliases[fd]);
  }
}
SYSINIT(fildescdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, fildesc_drvinit, nullptr);

// ---- SIGIO owners ----------------------------------------------------------
// Lock order: proctree_lock, then the owner's process or group lock;
// sigio_lock alone or before those, never while holding them.

namespace {
using sigiolist = slist<struct sigio, &sigio::sio_link>;

// Takes a record off its owner's list, under the owner's lock.
void sigio_unlink(struct sigio *sigio) {
  // The sign of sio_id tells which owner pointer is valid: negative for a group, positive for a
  // process. Zero does not occur, as fsetown makes no record for it. Callers hold sigio_lock,
  // which keeps the record from being unlinked twice.
  if (sigio->sio_id < 0) {
    PGRP_LOCK(sigio->sio_pgrp);
    sigiolist::of(sigio->sio_pgrp->pg_sigiolst).remove(sigio);
    PGRP_UNLOCK(sigio->sio_pgrp);
  } else {
    PROC_LOCK(sigio->sio_proc);
    sigiolist::of(sigio->sio_proc->p_sigiolst).remove(sigio);
    PROC_UNLOCK(sigio->sio_proc);
  }
}

void sigio_free(struct sigio *sigio) {
  crfree(sigio->sio_cred);
  free(sigio, M_SIGIO);
}
}  // namespace

extern "C" int fsetown(pid_t pgid, struct sigio **sigiop) {
  if (pgid == 0) {
    funsetown(sigiop);
    return 0;
  }
  // A negative id names the group of its negation; INT32_MIN has none.
  if (pgid == INT32_MIN) return EINVAL;
  auto *sigio = static_cast<struct sigio *>(malloc(sizeof(struct sigio), M_SIGIO, M_WAITOK));
  sigio->sio_id = pgid;
  sigio->sio_cred = crhold(curthread->td_ucred);
  sigio->sio_backref = sigiop;
  sigio->sio_link.sle_next = nullptr;
  struct session *mysession = curthread->td_proc->p_session;
  int error = 0;
  struct proc *proc = nullptr;
  struct pgrp *pgrp = nullptr;
  sx_slock(&proctree_lock);
  if (pgid > 0) {
    proc = pfind(pgid);
    if (proc == nullptr) {
      error = ESRCH;
    } else {
      // The session is kept by proctree_lock, not the process lock.
      PROC_UNLOCK(proc);
      if (proc->p_session != mysession) error = EPERM;
    }
  } else {
    pgrp = pgfind(-pgid);
    if (pgrp == nullptr) {
      error = ESRCH;
    } else {
      PGRP_UNLOCK(pgrp);
      if (pgrp->pg_session != mysession) error = EPERM;
    }
  }
  if (error == 0) {
    // The old owner is removed only when the new one has been found and allowed, so a failed
    // lookup or EPERM leaves it in place.
    funsetown(sigiop);
    if (proc != nullptr) {
      PROC_LOCK(proc);
      // An exiting process takes no more records. The old owner is gone by now, so this ESRCH
      // leaves the object with none.
      if (proc->p_flag & P_WEXIT) {
        error = ESRCH;
      } else {
        sigiolist::of(proc->p_sigiolst).insert_head(sigio);
        sigio->sio_proc = proc;
      }
      PROC_UNLOCK(proc);
    } else {
      PGRP_LOCK(pgrp);
      sigiolist::of(pgrp->pg_sigiolst).insert_head(sigio);
      sigio->sio_pgrp = pgrp;
      PGRP_UNLOCK(pgrp);
    }
  }
  sx_sunlock(&proctree_lock);
  if (error != 0) {
    sigio_free(sigio);
    return error;
  }
  mtx_lock(&sigio_lock);
  *sigiop = sigio;
  mtx_unlock(&sigio_lock);
  return 0;
}

extern "C" void funsetown(struct sigio **sigiop) {
  mtx_lock(&sigio_lock);
  // A record is reachable from the object's pointer and from the owner's list. Both links are cut
  // in one hold of sigio_lock, so funsetownlst, which comes from the owner's side, cannot free the
  // same record again.
  struct sigio *sigio = *sigiop;
  if (sigio == nullptr) {
    mtx_unlock(&sigio_lock);
    return;
  }
  *sigio->sio_backref = nullptr;
  sigio_unlink(sigio);
  mtx_unlock(&sigio_lock);
  sigio_free(sigio);
}

extern "C" void funsetownlst(slist_head<struct sigio> *sigiolst) {
  auto &list = sigiolist::of(*sigiolst);
  if (list.empty()) return;
  mtx_lock(&sigio_lock);
  // sigio_unlink takes the head off, so first() yields the next record each time. The lock is
  // dropped for the free, and the list is read anew because it may have changed meanwhile.
  for (struct sigio *sigio; (sigio = list.first()) != nullptr;) {
    *sigio->sio_backref = nullptr;
    sigio_unlink(sigio);
    mtx_unlock(&sigio_lock);
    sigio_free(sigio);
    mtx_lock(&sigio_lock);
  }
  mtx_unlock(&sigio_lock);
}

extern "C" pid_t fgetown(struct sigio **sigiop) {
  mtx_lock(&sigio_lock);
  // The id keeps its sign: a negative result names a process group, and 0 means that there is no
  // owner.
  pid_t id = *sigiop != nullptr ? (*sigiop)->sio_id : 0;
  mtx_unlock(&sigio_lock);
  return id;
}
