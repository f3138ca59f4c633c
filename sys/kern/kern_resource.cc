// Resource limits, priorities and usage: the shared limit records and the
// limit calls with the stack rule, nice values and real-time priorities,
// statistics records, the split of run time into user, system and
// interrupt time that never goes back, and the per-uid records that count
// processes and socket-buffer space.

#include "sys/param.h"
#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sysent.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"

#include "vm/pmap.h"
#include "vm/vm_map.h"

MALLOC_DEFINE(M_PLIMIT, "plimit", "plimit structures");
MALLOC_DEFINE(M_UIDINFO, "uidinfo", "uidinfo structures");
MALLOC_DECLARE(M_SUBPROC);

namespace {
constexpr int kNoNice = PRIO_MAX + 1;            // nothing found yet

void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// ---- per-uid records ----
struct mtx uihashtbl_mtx;
struct list_head<uidinfo> *uihashtbl;
u_long uihash;
using uidlist = list<uidinfo, &uidinfo::ui_hash>;

uidlist &ui_bucket(uid_t uid) { return uidlist::of(uihashtbl[uid & uihash]); }

struct uidinfo *ui_find_locked(uid_t uid) {
  for (struct uidinfo *uip = ui_bucket(uid).first(); uip != nullptr; uip = uidlist::next(uip))
    if (uip->ui_uid == uid) return uip;
  return nullptr;
}

void bintime_to_usec(const struct bintime &bt, uint64_t *us) {
  *us = static_cast<uint64_t>(bt.sec) * 1000000u + ((1000000ull * (bt.frac >> 32)) >> 32);
}

void usec_to_timeval(uint64_t us, struct timeval *tv) {
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void utv_from(struct utimeval *u, const struct timeval &tv) {
  u->tv_sec = static_cast<int32_t>(tv.tv_sec);
  u->tv_usec = static_cast<int32_t>(tv.tv_usec);
}
}  // namespace

// ---- limit records ----

extern "C" struct plimit *lim_alloc(void) {
  auto *limp = static_cast<struct plimit *>(malloc(sizeof(struct plimit), M_PLIMIT, M_WAITOK));
  limp->pl_refcnt = 1;
  limp->pl_mtx = mtx_pool_find(mtxpool_sleep, limp);
  return limp;
}

extern "C" struct plimit *lim_hold(struct plimit *limp) {
  mtx_lock(limp->pl_mtx);
  limp->pl_refcnt++;
  mtx_unlock(limp->pl_mtx);
  return limp;
}

extern "C" void lim_free(struct plimit *limp) {
  mtx_lock(limp->pl_mtx);
  KASSERT(limp->pl_refcnt > 0, ("lim_free: plimit %p not held", static_cast<void *>(limp)));
  bool last = --limp->pl_refcnt == 0;
  mtx_unlock(limp->pl_mtx);
  if (last) free(limp, M_PLIMIT);
}

extern "C" void lim_copy(struct plimit *dst, const struct plimit *src) {
  KASSERT(dst->pl_refcnt == 1, ("lim_copy to a shared plimit"));
  bcopy(src->pl_rlimit, dst->pl_rlimit, sizeof(src->pl_rlimit));
}

extern "C" void lim_rlimit(struct proc *p, int which, struct rlimit_pair *out) {
  KASSERT(which >= 0 && which < RLIM_NLIMITS, ("lim_rlimit: limit %d", which));
  *out = p->p_limit->pl_rlimit[which];
}

extern "C" int64_t lim_cur(struct proc *p, int which) {
  struct rlimit_pair rl;
  lim_rlimit(p, which, &rl);
  return rl.rlim_cur;
}

extern "C" int64_t lim_max(struct proc *p, int which) {
  struct rlimit_pair rl;
  lim_rlimit(p, which, &rl);
  return rl.rlim_max;
}

extern "C" void lim_retlimit(struct proc *p, int which, struct rlimit_pair **out) {
  *out = &p->p_limit->pl_rlimit[which];
}

extern "C" void lim_cur_set(struct proc *p, int which, int64_t value) {
  p->p_limit->pl_rlimit[which].rlim_cur = value;
}

extern "C" void lim_max_set(struct proc *p, int which, int64_t value) {
  p->p_limit->pl_rlimit[which].rlim_max = value;
}

namespace {
void clamp_both(struct rlimit_pair *l, int64_t max) {
  if (l->rlim_cur > max) l->rlim_cur = max;
  if (l->rlim_max > max) l->rlim_max = max;
}

// Changes the protection of the stack region between the old and the new
// current stack limit, below the ABI's stack top.
void restack(struct proc *p, int64_t oldcur, int64_t newcur) {
  if (p->p_vmspace == nullptr) return;
  const struct sysentvec *sv = p->p_sysent;
  vm_offset_t addr;
  vm_size_t size;
  vm_prot_t prot;
  if (newcur > oldcur) {
    prot = static_cast<vm_prot_t>(sv->sv_stackprot);
    size = static_cast<vm_size_t>(newcur - oldcur);
    addr = sv->sv_usrstack - static_cast<vm_offset_t>(newcur);
  } else {
    prot = VM_PROT_NONE;
    size = static_cast<vm_size_t>(oldcur - newcur);
    addr = sv->sv_usrstack - static_cast<vm_offset_t>(oldcur);
  }
  vm_offset_t start = trunc_page(addr);
  vm_offset_t end = round_page(addr + size);
  (void)vm_map_protect(&p->p_vmspace->vm_map, start, end, prot, 0);
}
}  // namespace

extern "C" int kern_setrlimit(struct thread *td, u_int which, struct rlimit_pair *limp) {
  if (which >= RLIM_NLIMITS) return EINVAL;
  struct proc *p = td->td_proc;
  if (limp->rlim_cur < 0) limp->rlim_cur = RLIM_INFINITY;
  if (limp->rlim_max < 0) limp->rlim_max = RLIM_INFINITY;
  struct plimit *newlim = lim_alloc();
  bool locked_here = !mtx_owned(&p->p_mtx);
  if (locked_here) PROC_LOCK(p);
  struct plimit *oldlim = p->p_limit;
  struct rlimit_pair *alimp = &oldlim->pl_rlimit[which];
  if (limp->rlim_cur > alimp->rlim_max || limp->rlim_max > alimp->rlim_max) {
    if (int error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL)) {
      if (locked_here) PROC_UNLOCK(p);
      lim_free(newlim);
      return error;
    }
  }
  if (limp->rlim_cur > limp->rlim_max) limp->rlim_cur = limp->rlim_max;
  lim_copy(newlim, oldlim);
  int64_t oldssiz = 0;
  switch (which) {
    case RLIMIT_CPU:
      mtx_lock_spin(&sched_lock);
      p->p_cpulimit = limp->rlim_cur;
      mtx_unlock_spin(&sched_lock);
      break;
    case RLIMIT_DATA:
      clamp_both(limp, static_cast<int64_t>(maxdsiz));
      break;
    case RLIMIT_STACK:
      clamp_both(limp, static_cast<int64_t>(maxssiz));
      oldssiz = alimp->rlim_cur;
      break;
    case RLIMIT_NOFILE:
      clamp_both(limp, maxfilesperproc);
      break;
    case RLIMIT_NPROC:
      clamp_both(limp, maxprocperuid);
      if (limp->rlim_cur < 1) limp->rlim_cur = 1;
      if (limp->rlim_max < 1) limp->rlim_max = 1;
      break;
    default:
      break;
  }
  newlim->pl_rlimit[which] = *limp;
  p->p_limit = newlim;
  if (locked_here) PROC_UNLOCK(p);
  lim_free(oldlim);
  if (which == RLIMIT_STACK && limp->rlim_cur != oldssiz) restack(p, oldssiz, limp->rlim_cur);
  if (p->p_sysent->sv_fixlimits != nullptr) {
    struct image_params imgp = {};
    imgp.proc = p;
    p->p_sysent->sv_fixlimits(&imgp);
  }
  return 0;
}

extern "C" int sys_setrlimit(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct rlimit_pair rl;
  if (int error = copyin(uaddr(a[1]), &rl, sizeof rl)) return error;
  return kern_setrlimit(td, a[0], &rl);
}

extern "C" int osetrlimit(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct orlimit orl;
  if (int error = copyin(uaddr(a[1]), &orl, sizeof orl)) return error;
  struct rlimit_pair rl = {orl.rlim_cur, orl.rlim_max};
  return kern_setrlimit(td, a[0], &rl);
}

namespace {
int read_limit(struct thread *td, u_int which, struct rlimit_pair *rl) {
  if (which >= RLIM_NLIMITS) return EINVAL;
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  lim_rlimit(p, static_cast<int>(which), rl);
  PROC_UNLOCK(p);
  return 0;
}

int32_t old_limit(int64_t v) { return v > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(v); }
}  // namespace

extern "C" int sys_getrlimit(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct rlimit_pair rl;
  if (int error = read_limit(td, a[0], &rl)) return error;
  return copyout(&rl, uaddr(a[1]), sizeof rl);
}

extern "C" int ogetrlimit(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct rlimit_pair rl;
  if (int error = read_limit(td, a[0], &rl)) return error;
  struct orlimit orl = {old_limit(rl.rlim_cur), old_limit(rl.rlim_max)};
  return copyout(&orl, uaddr(a[1]), sizeof orl);
}

// ---- statistics records ----

extern "C" struct pstats *pstats_alloc(void) {
  return static_cast<struct pstats *>(malloc(sizeof(struct pstats), M_SUBPROC, M_ZERO | M_WAITOK));
}

extern "C" void pstats_fork(struct pstats *src, struct pstats *dst) {
  bzero(&dst->p_ru, sizeof(dst->p_ru));
  bzero(&dst->p_cru, sizeof(dst->p_cru));
  bzero(dst->p_timer, sizeof(dst->p_timer));
  dst->p_prof = src->p_prof;
}

extern "C" void pstats_free(struct pstats *ps) { free(ps, M_SUBPROC); }

// ---- usage ----

extern "C" void calcru1(struct proc *p, struct rusage_ext *ruxp, struct timeval *up, struct timeval *sp) {
  uint64_t ut = ruxp->rux_uticks, st = ruxp->rux_sticks, it = ruxp->rux_iticks;
  uint64_t tt = ut + st + it;
  if (tt == 0) {
    st = 1;
    tt = 1;
  }
  uint64_t ptu = ruxp->rux_uu + ruxp->rux_su + ruxp->rux_iu;
  uint64_t tu;
  bintime_to_usec(ruxp->rux_runtime, &tu);
  if (static_cast<int64_t>(tu) < 0) {
    printf("calcru: negative runtime of %jd usec for pid %d (%s)\n", static_cast<intmax_t>(tu), p->p_pid, p->p_comm);
    tu = ptu;
  } else if (tu < ptu) {
    printf("calcru: runtime went backwards from %ju usec to %ju usec for pid %d (%s)\n",
           static_cast<uintmax_t>(ptu), static_cast<uintmax_t>(tu), p->p_pid, p->p_comm);
    tu = ptu;
  }
  // Split tu by the tick counts without overflowing.
  uint64_t q = tu / tt, r = tu % tt;
  uint64_t uu = ut * q + (ut * r) / tt;
  uint64_t su = st * q + (st * r) / tt;
  uint64_t iu = tu - uu - su;
  // No reported time may fall below an earlier report.
  if (uu < ruxp->rux_uu || su < ruxp->rux_su || iu < ruxp->rux_iu) {
    if (uu < ruxp->rux_uu)
      uu = ruxp->rux_uu;
    else if (uu + ruxp->rux_su + ruxp->rux_iu > tu)
      uu = tu - ruxp->rux_su - ruxp->rux_iu;
    if (st == 0) {
      su = ruxp->rux_su;
    } else {
      su = ((tu - uu) * st) / (st + it);
      if (su < ruxp->rux_su)
        su = ruxp->rux_su;
      else if (uu + su + ruxp->rux_iu > tu)
        su = tu - uu - ruxp->rux_iu;
    }
    iu = tu - uu - su;
  }
  ruxp->rux_uu = uu;
  ruxp->rux_su = su;
  ruxp->rux_iu = iu;
  usec_to_timeval(uu, up);
  usec_to_timeval(su, sp);
}

extern "C" void proc_rux(const struct proc *p, struct rusage_ext *rux) {
  rux->rux_runtime = p->p_runtime;
  rux->rux_uticks = p->p_uticks;
  rux->rux_sticks = p->p_sticks;
  rux->rux_iticks = p->p_iticks;
  rux->rux_uu = p->p_uu;
  rux->rux_su = p->p_su;
  rux->rux_iu = p->p_iu;
}

extern "C" void proc_set_rux(struct proc *p, const struct rusage_ext *rux) {
  p->p_runtime = rux->rux_runtime;
  p->p_uticks = rux->rux_uticks;
  p->p_sticks = rux->rux_sticks;
  p->p_iticks = rux->rux_iticks;
  p->p_uu = rux->rux_uu;
  p->p_su = rux->rux_su;
  p->p_iu = rux->rux_iu;
}

extern "C" void calcru(struct proc *p, struct timeval *up, struct timeval *sp) {
  struct rusage_ext rux;
  mtx_lock_spin(&sched_lock);
  proc_rux(p, &rux);
  struct bintime now;
  bool have_now = false;
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next) {
    for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext) {
      if (td->td_state != TDS_RUNNING) continue;
      if (!have_now) {
        binuptime(&now);
        have_now = true;
      }
      struct bintime since = now;
      struct bintime switched = PCPU_GET(switchtime);
      bintime_sub(&since, &switched);
      bintime_add(&rux.rux_runtime, &since);
    }
  }
  mtx_unlock_spin(&sched_lock);
  calcru1(p, &rux, up, sp);
  p->p_uu = rux.rux_uu;
  p->p_su = rux.rux_su;
  p->p_iu = rux.rux_iu;
}

extern "C" void calccru(struct proc *p, struct timeval *up, struct timeval *sp) { calcru1(p, &p->p_crux, up, sp); }

extern "C" void ruadd(struct rusage *ru, struct rusage_ext *rux, const struct rusage *ru2,
                      const struct rusage_ext *rux2) {
  bintime_add(&rux->rux_runtime, &rux2->rux_runtime);
  rux->rux_uticks += rux2->rux_uticks;
  rux->rux_sticks += rux2->rux_sticks;
  rux->rux_iticks += rux2->rux_iticks;
  rux->rux_uu += rux2->rux_uu;
  rux->rux_su += rux2->rux_su;
  rux->rux_iu += rux2->rux_iu;
  if (ru->ru_maxrss < ru2->ru_maxrss) ru->ru_maxrss = ru2->ru_maxrss;
  int32_t *ip = &ru->ru_ixrss;
  const int32_t *ip2 = &ru2->ru_ixrss;
  for (const int32_t *end = &ru->ru_nivcsw; ip <= end;) *ip++ += *ip2++;
}

extern "C" int kern_getrusage(struct thread *td, int who, struct rusage *rup) {
  struct proc *p = td->td_proc;
  struct timeval ut, st;
  PROC_LOCK(p);
  switch (who) {
    case RUSAGE_SELF:
      *rup = p->p_stats->p_ru;
      calcru(p, &ut, &st);
      break;
    case RUSAGE_CHILDREN:
      *rup = p->p_stats->p_cru;
      calccru(p, &ut, &st);
      break;
    default:
      PROC_UNLOCK(p);
      return EINVAL;
  }
  PROC_UNLOCK(p);
  utv_from(&rup->ru_utime, ut);
  utv_from(&rup->ru_stime, st);
  return 0;
}

extern "C" int sys_getrusage(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct rusage ru;
  if (int error = kern_getrusage(td, static_cast<int32_t>(a[0]), &ru)) return error;
  return copyout(&ru, uaddr(a[1]), sizeof ru);
}

// ---- nice values ----

extern "C" int donice(struct thread *td, struct proc *p, int n) {
  if (int error = p_cansched(td, p)) return error;
  if (n > PRIO_MAX) n = PRIO_MAX;
  if (n < PRIO_MIN) n = PRIO_MIN;
  if (n < p->p_nice && suser(td) != 0) return EACCES;
  mtx_lock_spin(&sched_lock);
  sched_nice(p, n);
  mtx_unlock_spin(&sched_lock);
  return 0;
}

namespace {
using memberlist = list<proc, &proc::p_pglist>;

// Calls f on each process getpriority and setpriority select; f returns
// whether the process counts as found. ESRCH when none was found and f
// reported no error.
template <typename F>
int for_each_selected(struct thread *td, int which, int who, F f) {
  struct proc *cur = td->td_proc;
  bool found = false;
  int error = 0;
  switch (which) {
    case PRIO_PROCESS: {
      if (who == 0) {
        PROC_LOCK(cur);
        found = f(cur, &error);
        PROC_UNLOCK(cur);
      } else if (struct proc *p = pfind(who)) {
        found = f(p, &error);
        PROC_UNLOCK(p);
      }
      break;
    }
    case PRIO_PGRP: {
      sx_slock(&proctree_lock);
      struct pgrp *pg;
      if (who == 0) {
        pg = cur->p_pgrp;
        PGRP_LOCK(pg);
      } else {
        pg = pgfind(who);
      }
      sx_sunlock(&proctree_lock);
      if (pg == nullptr) break;
      for (struct proc *p = memberlist::of(pg->pg_members).first(); p != nullptr; p = memberlist::next(p)) {
        PROC_LOCK(p);
        if (f(p, &error)) found = true;
        PROC_UNLOCK(p);
      }
      PGRP_UNLOCK(pg);
      break;
    }
    case PRIO_USER: {
      uid_t uid = who == 0 ? td->td_ucred->cr_uid : static_cast<uid_t>(who);
      sx_slock(&allproc_lock);
      for (struct proc *p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p)) {
        PROC_LOCK(p);
        if (p->p_ucred != nullptr && p->p_ucred->cr_uid == uid && f(p, &error)) found = true;
        PROC_UNLOCK(p);
      }
      sx_sunlock(&allproc_lock);
      break;
    }
    default:
      return EINVAL;
  }
  if (!found && error == 0) return ESRCH;
  return error;
}
}  // namespace

extern "C" int sys_getpriority(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  int low = kNoNice;
  int which = static_cast<int32_t>(a[0]), who = static_cast<int32_t>(a[1]);
  int error = for_each_selected(td, which, who, [&](struct proc *p, int *) {
    if (p != td->td_proc && p_cansee(td, p) != 0) return false;
    if (p->p_nice < low) low = p->p_nice;
    return true;
  });
  if (error == 0) td->td_retval[0] = low;
  return error;
}

extern "C" int sys_setpriority(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  int which = static_cast<int32_t>(a[0]), who = static_cast<int32_t>(a[1]), nice = static_cast<int32_t>(a[2]);
  return for_each_selected(td, which, who, [&](struct proc *p, int *error) {
    if (p == td->td_proc || p_cansee(td, p) == 0) {
      *error = donice(td, p, nice);
      return true;
    }
    return which == PRIO_PROCESS;  // a named process counts even when hidden
  });
}

// ---- real-time priorities ----

extern "C" int rtp_to_pri(const struct k_rtprio *rtp, struct ksegrp *kg) {
  if (rtp->prio > RTP_PRIO_MAX) return EINVAL;
  int base;
  switch (rtp->type & ~RTP_PRIO_FIFO_BIT) {
    case RTP_PRIO_REALTIME: base = 128; break;
    case RTP_PRIO_NORMAL: base = 160; break;
    case RTP_PRIO_IDLE: base = 224; break;
    default: return EINVAL;
  }
  kg->kg_user_pri = static_cast<uint8_t>(base + rtp->prio);
  sched_class(kg, rtp->type);
  if (curthread->td_ksegrp == kg) sched_prio(curthread, kg->kg_user_pri);
  return 0;
}

extern "C" void pri_to_rtp(struct ksegrp *kg, struct k_rtprio *rtp) {
  int pri = kg->kg_user_pri;
  switch (kg->kg_pri_class & ~RTP_PRIO_FIFO_BIT) {
    case RTP_PRIO_REALTIME: pri -= 128; break;
    case RTP_PRIO_NORMAL: pri -= 160; break;
    case RTP_PRIO_IDLE: pri -= 224; break;
    default: break;
  }
  rtp->prio = static_cast<uint16_t>(pri);
  rtp->type = kg->kg_pri_class;
}

extern "C" int sys_rtprio(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  int function = static_cast<int32_t>(a[0]);
  pid_t pid = static_cast<int32_t>(a[1]);
  struct k_rtprio rtp;
  int cierror = 0;
  if (function == RTP_SET) cierror = copyin(uaddr(a[2]), &rtp, sizeof rtp);
  struct proc *p;
  if (pid == 0) {
    p = td->td_proc;
    PROC_LOCK(p);
  } else if ((p = pfind(pid)) == nullptr) {
    return ESRCH;
  }
  int error;
  switch (function) {
    case RTP_LOOKUP: {
      if ((error = p_cansee(td, p)) != 0) break;
      mtx_lock_spin(&sched_lock);
      if (pid == 0) {
        pri_to_rtp(td->td_ksegrp, &rtp);
      } else {
        rtp = {RTP_PRIO_IDLE, RTP_PRIO_MAX};
        for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next) {
          struct k_rtprio r;
          pri_to_rtp(kg, &r);
          if (r.type < rtp.type || (r.type == rtp.type && r.prio < rtp.prio)) rtp = r;
        }
      }
      mtx_unlock_spin(&sched_lock);
      PROC_UNLOCK(p);
      return copyout(&rtp, uaddr(a[2]), sizeof rtp);
    }
    case RTP_SET: {
      if ((error = p_cansched(td, p)) != 0 || (error = cierror) != 0) break;
      if (suser(td) != 0 && (pid != 0 || rtp.type != RTP_PRIO_NORMAL)) {
        error = EPERM;
        break;
      }
      mtx_lock_spin(&sched_lock);
      if (pid == 0) {
        error = rtp_to_pri(&rtp, td->td_ksegrp);
      } else {
        for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr && error == 0; kg = kg->kg_next)
          error = rtp_to_pri(&rtp, kg);
      }
      mtx_unlock_spin(&sched_lock);
      break;
    }
    default:
      error = EINVAL;
      break;
  }
  PROC_UNLOCK(p);
  return error;
}

// ---- per-uid records ----

// Once; later calls (a process table made again) keep the records.
extern "C" void uihashinit(void) {
  if (uihashtbl != nullptr) return;
  uihashtbl = static_cast<struct list_head<uidinfo> *>(hashinit(maxproc / 16, M_UIDINFO, &uihash));
  mtx_init(&uihashtbl_mtx, "uidinfo hash", nullptr, MTX_DEF);
}

extern "C" struct uidinfo *uilookup(uid_t uid) {
  mtx_guard g(&uihashtbl_mtx);
  return ui_find_locked(uid);
}

extern "C" struct uidinfo *uifind(uid_t uid) {
  mtx_lock(&uihashtbl_mtx);
  struct uidinfo *uip = ui_find_locked(uid);
  if (uip == nullptr) {
    mtx_unlock(&uihashtbl_mtx);
    auto *fresh = static_cast<struct uidinfo *>(malloc(sizeof(struct uidinfo), M_UIDINFO, M_WAITOK | M_ZERO));
    mtx_lock(&uihashtbl_mtx);
    // Another thread may have made the record while this one slept.
    if ((uip = ui_find_locked(uid)) != nullptr) {
      free(fresh, M_UIDINFO);
    } else {
      uip = fresh;
      uip->ui_mtxp = mtx_pool_find(mtxpool_sleep, uip);
      uip->ui_uid = uid;
      ui_bucket(uid).insert_head(uip);
    }
  }
  uihold(uip);
  mtx_unlock(&uihashtbl_mtx);
  return uip;
}

extern "C" void uihold(struct uidinfo *uip) {
  mtx_lock(uip->ui_mtxp);
  uip->ui_ref++;
  mtx_unlock(uip->ui_mtxp);
}

extern "C" void uifree(struct uidinfo *uip) {
  mtx_lock(uip->ui_mtxp);
  if (--uip->ui_ref != 0) {
    mtx_unlock(uip->ui_mtxp);
    return;
  }
  // The last reference: retake in hash order, since another thread may
  // have found the record meanwhile.
  uip->ui_ref++;
  mtx_unlock(uip->ui_mtxp);
  mtx_lock(&uihashtbl_mtx);
  mtx_lock(uip->ui_mtxp);
  if (--uip->ui_ref != 0) {
    mtx_unlock(uip->ui_mtxp);
    mtx_unlock(&uihashtbl_mtx);
    return;
  }
  uidlist::remove(uip);
  mtx_unlock(&uihashtbl_mtx);
  if (uip->ui_sbsize != 0)
    printf("freeing uidinfo: uid = %d, sbsize = %jd\n", uip->ui_uid, static_cast<intmax_t>(uip->ui_sbsize));
  if (uip->ui_proccnt != 0)
    printf("freeing uidinfo: uid = %d, proccnt = %ld\n", uip->ui_uid, static_cast<long>(uip->ui_proccnt));
  mtx_unlock(uip->ui_mtxp);
  free(uip, M_UIDINFO);
}

extern "C" int chgproccnt(struct uidinfo *uip, int diff, int64_t max) {
  mtx_guard g(uip->ui_mtxp);
  if (diff > 0 && max != 0 && uip->ui_proccnt + diff > max) return 0;
  uip->ui_proccnt += diff;
  if (uip->ui_proccnt < 0) printf("negative proccnt for uid = %d\n", uip->ui_uid);
  return 1;
}

extern "C" int chgsbsize(struct uidinfo *uip, u_int *hiwat, u_int to, int64_t max) {
  mtx_lock(uip->ui_mtxp);
  int64_t nsb = uip->ui_sbsize + static_cast<int64_t>(to) - static_cast<int64_t>(*hiwat);
  if (to > *hiwat && nsb > max) {
    mtx_unlock(uip->ui_mtxp);
    return 0;
  }
  uip->ui_sbsize = nsb;
  mtx_unlock(uip->ui_mtxp);
  *hiwat = to;
  if (nsb < 0) printf("negative sbsize for uid = %d\n", uip->ui_uid);
  return 1;
}

