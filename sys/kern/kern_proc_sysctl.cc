// The process table as user space reads it: the 768-byte export record of
// a process and of each of its threads, the kern.proc listings by pid,
// group, session, terminal, user and group ids, and the argument strings,
// executable path and ABI name of one process; and the shared argument
// records themselves.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/kinfo_proc.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

#include "fs/devfs/devfs.h"
#include "vm/vm_map.h"

// Turns processes into fixed-size records and copies them to sysctl readers. sysctl_kern_proc
// picks the processes, by pid or by walking the live and then the zombie list, and hands each one
// locked to sysctl_out_proc, which fills the record, copies it out and unlocks. A record is made
// in two layers: fill_kinfo_proc_only clears it and writes the process's fields, then
// fill_kinfo_thread lays one thread's fields on top, so their order matters. The other handlers
// each read one item of one process. Argument strings sit in counted records, so a reader can copy
// one out after unlocking the process.
MALLOC_DEFINE(M_PARGS, "proc-args", "Process arguments");

extern struct mtx ktrace_mtx;
// One lock guards the reference counts of all argument records; it does not guard their contents.
struct mtx pargs_ref_lock;
MTX_SYSINIT(pargs_ref, &pargs_ref_lock, "struct pargs.ref", MTX_DEF);

// ---- argument records ----

extern "C" struct pargs *pargs_alloc(uint32_t len) {
  // Header and string share one block. M_WAITOK may sleep, so no mutex may be held here. The
  // caller gets the one reference and a string area not yet filled in.
  auto *pa = static_cast<struct pargs *>(malloc(PARGS_HEADER + len, M_PARGS, M_WAITOK));
  pa->ar_ref = 1;
  pa->ar_length = len;
  return pa;
}

// Does not look at the count: it is for the last reference, or for a record that no process points
// to yet.
extern "C" void pargs_free(struct pargs *pa) { free(pa, M_PARGS); }

extern "C" void pargs_hold(struct pargs *pa) {
  if (pa == nullptr) return;
  mtx_lock(&pargs_ref_lock);
  pa->ar_ref++;
  mtx_unlock(&pargs_ref_lock);
}

extern "C" void pargs_drop(struct pargs *pa) {
  if (pa == nullptr) return;
  mtx_lock(&pargs_ref_lock);
  // The decision is made under the lock and the free happens outside it, so two threads dropping
  // at once cannot both take themselves for the last.
  bool last = --pa->ar_ref == 0;
  mtx_unlock(&pargs_ref_lock);
  if (last) pargs_free(pa);
}

// ---- the export record ----

namespace {
constexpr int kSizeSlack = 5;               // records of slack in a size query

// The record's address fields are 32 bits wide, so a 64-bit pointer keeps its low half:
// 0xffffffff80123456 becomes 0x80123456. The result can identify an object but not be followed.
uint32_t kaddr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Copies at most max characters and then adds the terminator, so dst needs max + 1 bytes: with max
// 16, a 20-character name fills dst[0] to dst[15] and the zero goes in dst[16]. A null src leaves
// dst as it was.
void copy_cut(char *dst, const char *src, size_t max) {
  if (src == nullptr) return;
  size_t i = 0;
  for (; i < max && src[i] != '\0'; i++) dst[i] = src[i];
  dst[i] = '\0';
}

void to_utv(struct utimeval *u, const struct timeval &tv) {
  u->tv_sec = static_cast<int32_t>(tv.tv_sec);
  u->tv_usec = static_cast<int32_t>(tv.tv_usec);
}

bool is_stopped(const struct proc *p) { return (p->p_flag & P_STOPPED) != 0; }

// Pages of the kernel stacks that are in memory.
int32_t kstack_pages(struct proc *p) {
  int32_t n = 0;
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next)
    for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext) {
      // A swapped-out thread's main stack is not counted, but an alternate stack is counted
      // whenever there is one.
      if ((td->td_inhibitors & TDI_SWAPPED) == 0) n += td->td_kstack_pages;
      if (td->td_altkstack != 0) n += td->td_altkstack_pages;
    }
  return n;
}

// Needs a non-null p_vmspace, which the caller checks. It runs under sched_lock.
void fill_memory(struct proc *p, struct kinfo_proc *kp) {
  struct vmspace *vm = p->p_vmspace;
  kp->ki_size = static_cast<uint32_t>(vm->vm_map.map_size - vm->vm_map.reserved_size);
  // The resident figure is the user pages plus the kernel stack pages of all the process's
  // threads.
  kp->ki_rssize = static_cast<int32_t>(vmspace_resident_count(vm)) + kstack_pages(p);
  kp->ki_swrss = vm->vm_swrss;
  kp->ki_tsize = vm->vm_tsize;
  kp->ki_dsize = vm->vm_dsize;
  kp->ki_ssize = vm->vm_ssize;
}

// Reported as the foreground group id when the terminal has no foreground group.
constexpr int32_t kNoForeground = 100000;

// The device number of the session's terminal, or -1.
uint32_t terminal_udev(struct session *sp) {
  struct tty *tp = sp->s_ttyp;
  // No terminal, or one without a device, gives -1, which reads as 0xffffffff in the unsigned
  // field.
  return tp != nullptr && tp->t_dev != nullptr ? static_cast<uint32_t>(dev2udev(tp->t_dev))
                                               : static_cast<uint32_t>(-1);
}

// The controlling terminal's fields of a process that has one.
void fill_terminal(struct proc *, struct session *sp, struct kinfo_proc *kp) {
  struct tty *tp = sp->s_ttyp;
  kp->ki_tdev = terminal_udev(sp);
  kp->ki_tpgid = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : kNoForeground;
  // If the terminal has no session, ki_tsid keeps the zero from the initial clearing.
  if (tp->t_session != nullptr) kp->ki_tsid = tp->t_session->s_sid;
}

void fill_usage(struct proc *p, struct kinfo_proc *kp) {
  struct timeval ut, st;
  // p_start is measured from boot, so the boot time is added to get a calendar time. Two
  // microsecond parts below 1000000 add up to less than 2000000, so one carry is enough: 5.7 s
  // after a boot at 100.6 s gives 105 s and 1300000 us, which becomes 106 s and 300000 us.
  kp->ki_start.tv_sec = static_cast<int32_t>(p->p_stats->p_start.tv_sec + boottime.tv_sec);
  kp->ki_start.tv_usec = static_cast<int32_t>(p->p_stats->p_start.tv_usec + boottime.tv_usec);
  if (kp->ki_start.tv_usec >= 1000000) {
    kp->ki_start.tv_usec -= 1000000;
    kp->ki_start.tv_sec++;
  }
  // The whole usage record is copied first because the times in it are then replaced by the ones
  // calcru works out.
  kp->ki_rusage = p->p_stats->p_ru;
  calcru(p, &ut, &st);
  to_utv(&kp->ki_rusage.ru_utime, ut);
  to_utv(&kp->ki_rusage.ru_stime, st);
  calccru(p, &ut, &st);
  to_utv(&kp->ki_rusage_ch.ru_utime, ut);
  to_utv(&kp->ki_rusage_ch.ru_stime, st);
  // ki_childtime is the children's user and system time added together, at full width before it is
  // narrowed.
  struct timeval ct = ut;
  timevaladd(&ct, &st);
  to_utv(&kp->ki_childtime, ct);
}
}  // namespace

// The caller holds the process lock. Clearing comes first because sysctl_out_proc passes an
// uninitialised local: every field skipped below then reads as zero, and no leftover stack bytes
// are copied to the reader.
extern "C" void fill_kinfo_proc_only(struct proc *p, struct kinfo_proc *kp) {
  bzero(kp, sizeof(*kp));
  kp->ki_structsize = KINFO_PROC_SIZE;
  kp->ki_paddr = kaddr(p);
  kp->ki_args = kaddr(p->p_args);
  kp->ki_textvp = kaddr(p->p_textvp);
  kp->ki_fd = kaddr(p->p_fd);
  kp->ki_vmspace = kaddr(p->p_vmspace);
  // Before the trace service starts no process is traced.
  bool traced = mtx_initialized(&ktrace_mtx);
  if (traced) mtx_lock(&ktrace_mtx);
  kp->ki_tracep = kaddr(p->p_tracevp);
  kp->ki_traceflag = p->p_traceflag;
  if (traced) mtx_unlock(&ktrace_mtx);
  if (struct ucred *cr = p->p_ucred) {
    kp->ki_uid = cr->cr_uid;
    kp->ki_ruid = cr->cr_ruid;
    kp->ki_svuid = cr->cr_svuid;
    // The record has room for 16 groups; a credential with 20 shows its first 16 and a count of
    // 16.
    kp->ki_ngroups = cr->cr_ngroups > 16 ? 16 : cr->cr_ngroups;
    for (int i = 0; i < kp->ki_ngroups; i++) kp->ki_groups[i] = cr->cr_groups[i];
    kp->ki_rgid = cr->cr_rgid;
    kp->ki_svgid = cr->cr_svgid;
    if (cr->cr_prison != nullptr) {
      kp->ki_flag |= P_JAILED;
      // A jailed reader learns no jail's number.
      struct thread *reader = curthread;
      if (reader == nullptr || reader->td_ucred == nullptr || !jailed(reader->td_ucred))
        kp->ki_jid = cr->cr_prison->pr_id;
    }
  }
  if (struct sigacts *ps = p->p_sigacts) {
    mtx_lock(&ps->ps_mtx);
    kp->ki_sigignore = ps->ps_sigignore;
    kp->ki_sigcatch = ps->ps_sigcatch;
    mtx_unlock(&ps->ps_mtx);
  }
  mtx_lock_spin(&sched_lock);
  // The memory figures are filled in for a normal process with an address space. A zombie gets its
  // state here too, so that its record is right even when it has no thread to lay over it.
  if (p->p_state == PRS_NORMAL && p->p_vmspace != nullptr) fill_memory(p, kp);
  else if (p->p_state == PRS_ZOMBIE) kp->ki_stat = SZOMB;
  kp->ki_sflag = p->p_sflag;
  kp->ki_swtime = static_cast<uint32_t>(p->p_swtime);
  kp->ki_pid = p->p_pid;
  kp->ki_nice = static_cast<int8_t>(p->p_nice);
  uint64_t runtime;
  // The fraction is in units of 2^-64 s, and its top 32 bits are scaled to microseconds: 2 s and a
  // fraction of 2^63 give 2000000 + 500000 = 2500000. Dropping the low half first keeps the
  // product within 64 bits.
  runtime = static_cast<uint64_t>(p->p_runtime.sec) * 1000000u + ((1000000ull * (p->p_runtime.frac >> 32)) >> 32);
  kp->ki_runtime = runtime;
  mtx_unlock_spin(&sched_lock);
  // Usage is read for a process that is marked in memory and has a statistics record; for others
  // the times stay zero.
  if ((p->p_sflag & PS_INMEM) && p->p_stats != nullptr) fill_usage(p, kp);
  // ORed in, not assigned, so that the P_JAILED set above survives.
  kp->ki_flag |= p->p_flag;
  kp->ki_rtflags = p->p_rtflags;
  kp->ki_xstat = p->p_xstat;
  kp->ki_acflag = static_cast<uint16_t>(p->p_acflag);
  kp->ki_lock = static_cast<char>(p->p_lock);
  kp->ki_numthreads = p->p_numthreads;
  copy_cut(kp->ki_ocomm, p->p_comm, 16);
  copy_cut(kp->ki_comm, p->p_comm, 19);
  if (p->p_sysent != nullptr && p->p_sysent->sv_name != nullptr && p->p_sysent->sv_name[0] != '\0')
    copy_cut(kp->ki_emul, p->p_sysent->sv_name, 16);
  // Set before the terminal is looked at, since the cleared value 0 would read as a device number;
  // fill_terminal overwrites it.
  kp->ki_tdev = static_cast<uint32_t>(-1);
  if (struct pgrp *pg = p->p_pgrp) {
    kp->ki_pgid = pg->pg_id;
    kp->ki_jobc = static_cast<int16_t>(pg->pg_jobc);
    if (struct session *sp = pg->pg_session) {
      kp->ki_sid = sp->s_sid;
      SESS_LOCK(sp);
      copy_cut(kp->ki_login, sp->s_login, 17);
      if (sp->s_ttyvp != nullptr) kp->ki_kiflag |= KI_CTTY;
      if (sp->s_leader == p) kp->ki_kiflag |= KI_SLEADER;
      SESS_UNLOCK(sp);
      // KI_CTTY tells of the session, while these fields need the process's own P_CONTROLT. A
      // member without that flag can show KI_CTTY and still have a device of -1.
      if ((p->p_flag & P_CONTROLT) && sp->s_ttyp != nullptr) fill_terminal(p, sp, kp);
    }
  }
  if (p->p_pptr != nullptr) kp->ki_ppid = p->p_pptr->p_pid;
}

// Called with sched_lock held, on a record the process half has already filled. A listing calls it
// again on the same record for each thread, so whatever one thread sets must be set or cleared for
// the next.
extern "C" void fill_kinfo_thread(struct thread *td, struct kinfo_proc *kp) {
  struct proc *p = td->td_proc;
  kp->ki_wchan = kaddr(td->td_wchan);
  if (td->td_wmesg != nullptr) copy_cut(kp->ki_wmesg, td->td_wmesg, 8);
  else bzero(kp->ki_wmesg, sizeof(kp->ki_wmesg));
  bzero(kp->ki_lockname, sizeof(kp->ki_lockname));
  // Without this and the clearing above it, a thread blocked on a lock would pass its lock name
  // and flag on to the next thread's record.
  kp->ki_kiflag &= ~KI_LOCKBLOCK;
  if (p->p_state == PRS_NORMAL) {
    // The order of these tests decides the state shown. A thread that is still runnable in a
    // stopped process shows as running, and a sleeping thread in a stopped process shows as
    // stopped, not asleep.
    if (td->td_state == TDS_CAN_RUN || td->td_state == TDS_RUNQ || td->td_state == TDS_RUNNING) {
      kp->ki_stat = SRUN;
    } else if (is_stopped(p)) {
      kp->ki_stat = SSTOP;
    } else if (td->td_inhibitors & TDI_SLEEPING) {
      kp->ki_stat = SSLEEP;
    } else if (td->td_inhibitors & TDI_LOCK) {
      kp->ki_stat = SLOCK;
      kp->ki_kiflag |= KI_LOCKBLOCK;
      copy_cut(kp->ki_lockname, td->td_lockname, 8);
    } else {
      kp->ki_stat = SWAIT;
    }
  } else if (p->p_state == PRS_ZOMBIE) {
    kp->ki_stat = SZOMB;
  } else {
    // What remains is a process still being created.
    kp->ki_stat = SIDL;
  }
  if (struct ksegrp *kg = td->td_ksegrp) {
    kp->ki_estcpu = kg->kg_estcpu;
    kp->ki_slptime = kg->kg_slptime;
    kp->ki_pri_class = kg->kg_pri_class;
    kp->ki_pri_user = kg->kg_user_pri;
  }
  kp->ki_pctcpu = sched_pctcpu(td);
  kp->ki_oncpu = static_cast<uint8_t>(td->td_oncpu);
  kp->ki_lastcpu = static_cast<uint8_t>(td->td_lastcpu);
  kp->ki_tid = td->td_tid;
  kp->ki_pri_level = static_cast<uint8_t>(td->td_priority);
  kp->ki_pri_native = static_cast<uint8_t>(td->td_base_pri);
  kp->ki_pcb = kaddr(td->td_pcb);
  kp->ki_kstack = static_cast<uint32_t>(td->td_kstack);
  kp->ki_tdflags = td->td_flags;
  kp->ki_sigmask = td->td_sigmask;
  // Starts again from the process's pending signals for each thread and then adds the thread's
  // own, so one thread's signals do not show up in another's record.
  kp->ki_siglist = p->p_siglist;
  for (int i = 0; i < 4; i++) kp->ki_siglist.__bits[i] |= td->td_siglist.__bits[i];
}

// The first thread alone stands for the process in this form. Takes sched_lock itself, so the
// caller must not hold it.
extern "C" void fill_kinfo_proc(struct proc *p, struct kinfo_proc *kp) {
  fill_kinfo_proc_only(p, kp);
  if (p->p_threads != nullptr) {
    mtx_lock_spin(&sched_lock);
    fill_kinfo_thread(p->p_threads, kp);
    mtx_unlock_spin(&sched_lock);
  }
}

// ---- listings ----

extern "C" int sysctl_out_proc(struct proc *p, struct sysctl_req *req, int flags) {
  struct kinfo_proc kp;
  // p arrives locked and is unlocked on every path out. The pid is saved now because p must not be
  // read after that.
  pid_t pid = p->p_pid;
  int error = 0;
  fill_kinfo_proc_only(p, &kp);
  if ((flags & KERN_PROC_NOTHREADS) || p->p_threads == nullptr) {
    if (p->p_threads != nullptr) {
      mtx_lock_spin(&sched_lock);
      fill_kinfo_thread(p->p_threads, &kp);
      mtx_unlock_spin(&sched_lock);
    }
    error = SYSCTL_OUT(req, &kp, sizeof(kp));
  } else {
    // Writes one record per thread, reusing the process half and stopping at the first failed
    // copy.
    for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr && error == 0; kg = kg->kg_next)
      for (struct thread *td = kg->kg_threads; td != nullptr && error == 0; td = td->td_kgnext) {
        mtx_lock_spin(&sched_lock);
        fill_kinfo_thread(td, &kp);
        mtx_unlock_spin(&sched_lock);
        error = SYSCTL_OUT(req, &kp, sizeof(kp));
      }
  }
  PROC_UNLOCK(p);
  if (error != 0) return error;
  // Process 0 does not exit, so the check below is not needed for it.
  if (pid == 0) return 0;
  // Looks the pid up again after the copy. If the process is gone, or the pid now belongs to
  // another one, the reader gets EAGAIN and can repeat the request.
  struct proc *np = (flags & KERN_PROC_ZOMBMASK) ? zpfind(pid) : pfind(pid);
  if (np == nullptr) return EAGAIN;
  PROC_UNLOCK(np);
  return np == p ? 0 : EAGAIN;
}

namespace {
// Whether p is what the node selects (process locked).
bool selected(struct proc *p, int oid, int arg) {
  struct ucred *cr = p->p_ucred;
  switch (oid) {
    case KERN_PROC_ALL:
    case KERN_PROC_PROC:
      return true;
    case KERN_PROC_PGRP:
      return p->p_pgrp != nullptr && p->p_pgrp->pg_id == arg;
    case KERN_PROC_SESSION:
      return p->p_session != nullptr && p->p_session->s_sid == arg;
    case KERN_PROC_TTY: {
      struct session *sp = p->p_session;
      // Sharing a session with a terminal is not enough; the process itself must be marked as
      // having a controlling terminal.
      if (!(p->p_flag & P_CONTROLT) || sp == nullptr) return false;
      SESS_LOCK(sp);
      // An arg of -1 thus matches processes that are marked as having a terminal but whose session
      // no longer has one.
      bool same = terminal_udev(sp) == static_cast<uint32_t>(arg);
      SESS_UNLOCK(sp);
      return same;
    }
    case KERN_PROC_UID:
      return cr != nullptr && cr->cr_uid == static_cast<uid_t>(arg);
    case KERN_PROC_RUID:
      return cr != nullptr && cr->cr_ruid == static_cast<uid_t>(arg);
    case KERN_PROC_GID:
      // Compares the first group of the credential, the effective one; membership through the
      // other groups does not match.
      return cr != nullptr && cr->cr_groups[0] == static_cast<gid_t>(arg);
    case KERN_PROC_RGID:
      return cr != nullptr && cr->cr_rgid == static_cast<gid_t>(arg);
    default:
      // An unknown selector matches nothing, so its listing is empty rather than an error.
      return false;
  }
}

int sysctl_kern_proc(SYSCTL_HANDLER_ARGS) {
  auto *name = static_cast<int *>(arg1);
  u_int namelen = static_cast<u_int>(arg2);
  int oid = oidp->oid_number;
  // The whole-table node and the nodes with the thread bit give a record per thread; the others
  // give one per process. The bit is then removed so that the tests below see the plain selector.
  int flags = (oid == KERN_PROC_ALL || (oid & KERN_PROC_INC_THREAD)) ? 0 : KERN_PROC_NOTHREADS;
  oid &= ~KERN_PROC_INC_THREAD;
  if (oid == KERN_PROC_PID) {
    if (namelen != 1) return EINVAL;
    // The reader's buffer is wired before any process is locked, because records are copied out
    // with the process lock held and a page fault there could sleep.
    if (int error = sysctl_wire_old_buffer(req, 0)) return error;
    struct proc *p = pfind(static_cast<pid_t>(name[0]));
    if (p == nullptr) return ESRCH;
    if (int error = p_cansee(curthread, p)) {
      PROC_UNLOCK(p);
      return error;
    }
    return sysctl_out_proc(p, req, flags);
  }
  // ALL takes no argument, PROC takes none or one, and the remaining selectors need exactly one.
  bool args_ok = oid == KERN_PROC_ALL ? namelen == 0 : oid == KERN_PROC_PROC ? namelen <= 1 : namelen == 1;
  if (!args_ok) return EINVAL;
  int arg = namelen > 0 ? name[0] : 0;
  if (req->oldptr == nullptr) {
    // A size query is answered with room for five more records, 5 * 768 = 3840 bytes, so that a
    // few processes or threads created before the real read still fit. The walk below then adds
    // the present ones.
    if (int error = SYSCTL_OUT(req, nullptr, kSizeSlack * sizeof(struct kinfo_proc))) return error;
  }
  if (int error = sysctl_wire_old_buffer(req, 0)) return error;
  int error = 0;
  // Held shared across both passes, so a process cannot move from the live list to the zombie list
  // between them and be listed twice.
  sx_slock(&allproc_lock);
  for (int pass = 0; pass < 2 && error == 0; pass++) {
    struct list_head<proc> &lst = pass == 0 ? allproc : zombproc;
    for (struct proc *p = proclist::of(lst).first(); p != nullptr && error == 0; p = proclist::next(p)) {
      mtx_lock_spin(&sched_lock);
      bool creating = p->p_state == PRS_NEW;
      mtx_unlock_spin(&sched_lock);
      if (creating) continue;
      PROC_LOCK(p);
      // A process the reader may not see is passed over in silence here, whereas asking for it by
      // pid returns the error from p_cansee.
      if (p->p_ucred == nullptr || p_cansee(curthread, p) != 0 || !selected(p, oid, arg)) {
        PROC_UNLOCK(p);
        continue;
      }
      // pass is 1 on the zombie list; sysctl_out_proc tests KERN_PROC_ZOMBMASK in these flags to
      // choose between zpfind and pfind for its second lookup.
      error = sysctl_out_proc(p, req, flags | pass);
    }
  }
  sx_sunlock(&allproc_lock);
  return error;
}

int sysctl_kern_proc_args(SYSCTL_HANDLER_ARGS) {
  auto *name = static_cast<int *>(arg1);
  if (arg2 != 1) return EINVAL;
  struct proc *p = pfind(static_cast<pid_t>(name[0]));
  if (p == nullptr) return ESRCH;
  if (int error = p_cansee(curthread, p)) {
    PROC_UNLOCK(p);
    return error;
  }
  // A process may replace its own arguments and no one else's. This is also why p can be locked
  // again further down: it is the caller's own process and cannot have gone away.
  if (req->newptr != nullptr && curthread->td_proc != p) {
    PROC_UNLOCK(p);
    return EPERM;
  }
  struct pargs *pa = p->p_args;
  // The extra reference keeps the record alive during the copy, which is made without the process
  // lock because it may sleep.
  pargs_hold(pa);
  PROC_UNLOCK(p);
  int error = 0;
  if (req->oldptr != nullptr && pa != nullptr) error = SYSCTL_OUT(req, pa->ar_args, pa->ar_length);
  pargs_drop(pa);
  if (error != 0 || req->newptr == nullptr) return error;
  size_t len = req->newlen - req->newidx;
  // The limit covers the header as well, so the longest string accepted is ps_arg_cache_limit less
  // PARGS_HEADER.
  if (len > static_cast<u_long>(ps_arg_cache_limit) - PARGS_HEADER) return ENOMEM;
  struct pargs *newpa = pargs_alloc(static_cast<uint32_t>(len));
  if ((error = SYSCTL_IN(req, newpa->ar_args, len)) != 0) {
    // The record was never attached to the process, so it is freed directly.
    pargs_free(newpa);
    return error;
  }
  PROC_LOCK(p);
  // The pointer is swapped under the process lock and the old record dropped after it. A reader
  // that took a hold earlier keeps the old string until it has finished.
  struct pargs *old = p->p_args;
  p->p_args = newpa;
  PROC_UNLOCK(p);
  pargs_drop(old);
  return 0;
}

// The looked-up process, visible to the caller, locked; or the error.
int visible_proc(int *name, int namelen, struct proc **pp) {
  if (namelen != 1) return EINVAL;
  struct proc *p = pfind(static_cast<pid_t>(name[0]));
  if (p == nullptr) return ESRCH;
  if (int error = p_cansee(curthread, p)) {
    PROC_UNLOCK(p);
    return error;
  }
  *pp = p;
  return 0;
}

int sysctl_kern_proc_sv_name(SYSCTL_HANDLER_ARGS) {
  struct proc *p;
  if (int error = visible_proc(static_cast<int *>(arg1), arg2, &p)) return error;
  // The name belongs to the ABI's system-call vector and not to the process, so it is used after
  // the unlock.
  const char *sv_name = p->p_sysent != nullptr ? p->p_sysent->sv_name : "";
  PROC_UNLOCK(p);
  return sysctl_handle_string(oidp, const_cast<char *>(sv_name), 0, req);
}

// A process without an executable file (a kernel process) has no path:
// ENOENT.
int sysctl_kern_proc_pathname(SYSCTL_HANDLER_ARGS) {
  auto *name = static_cast<int *>(arg1);
  if (arg2 != 1) return EINVAL;
  struct proc *p;
  struct vnode *vp;
  // A pid of -1 means the caller itself, which needs neither a lookup nor a visibility check.
  if (name[0] == -1) {
    p = curthread->td_proc;
    vp = p->p_textvp;
    if (vp != nullptr) vref(vp);
  } else {
    if (int error = visible_proc(name, arg2, &p)) return error;
    vp = p->p_textvp;
    // The reference is taken while the process is still locked, so the vnode outlasts the unlock
    // until vrele.
    if (vp != nullptr) vref(vp);
    PROC_UNLOCK(p);
  }
  if (vp == nullptr) return ENOENT;
  char *retbuf, *freebuf;
  int error = vn_fullpath(req->td, vp, &retbuf, &freebuf);
  vrele(vp);
  if (error != 0) return error;
  // retbuf points into the buffer returned as freebuf, so the copy, with its terminating zero,
  // comes before the free.
  error = SYSCTL_OUT(req, retbuf, strlen(retbuf) + 1);
  free(freebuf, M_TEMP);
  return error;
}
}  // namespace

SYSCTL_NODE(_kern, KERN_PROC, proc, CTLFLAG_RD, nullptr, "Process table");
SYSCTL_PROC(_kern_proc, KERN_PROC_ALL, all, CTLFLAG_RD | CTLTYPE_STRUCT, nullptr, 0, sysctl_kern_proc, "S,proc",
            "Return entire process table");
// These are nodes with a handler, not leaves: the name components after the selector reach the
// handler through arg1 and arg2.
SYSCTL_NODE(_kern_proc, KERN_PROC_PID, pid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_PGRP, pgrp, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_SESSION, sid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_TTY, tty, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_UID, uid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_RUID, ruid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
// CTLFLAG_ANYBODY lets unprivileged callers write; the handler itself then limits writing to the
// caller's own process.
SYSCTL_NODE(_kern_proc, KERN_PROC_ARGS, args, CTLFLAG_RW | CTLFLAG_ANYBODY, sysctl_kern_proc_args, "Process argument list");
SYSCTL_NODE(_kern_proc, KERN_PROC_PROC, proc, CTLFLAG_RD, sysctl_kern_proc, "Return process table, no threads");
SYSCTL_NODE(_kern_proc, KERN_PROC_SV_NAME, sv_name, CTLFLAG_RD, sysctl_kern_proc_sv_name,
            "Process syscall vector name (ABI type)");
SYSCTL_NODE(_kern_proc, KERN_PROC_RGID, rgid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_GID, gid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_PATHNAME, pathname, CTLFLAG_RD, sysctl_kern_proc_pathname,
            "Process executable path");
// The _td nodes share the handler of the plain ones; the thread bit in the node's number is all
// that tells it to list threads.
SYSCTL_NODE(_kern_proc, KERN_PROC_PID | KERN_PROC_INC_THREAD, pid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_PGRP | KERN_PROC_INC_THREAD, pgrp_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_SESSION | KERN_PROC_INC_THREAD, sid_td, CTLFLAG_RD, sysctl_kern_proc,
            "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_TTY | KERN_PROC_INC_THREAD, tty_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_UID | KERN_PROC_INC_THREAD, uid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_RUID | KERN_PROC_INC_THREAD, ruid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_PROC | KERN_PROC_INC_THREAD, proc_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_RGID | KERN_PROC_INC_THREAD, rgid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_GID | KERN_PROC_INC_THREAD, gid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
