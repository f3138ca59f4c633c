// interim: what fork, exit and wait need of the signal, limit and policy
// code that is not built yet: signal actions as far as they are allocated,
// shared, copied and flagged for no zombies, usage sums, and a per-uid
// process count that never refuses. Each owner's real form replaces these weak ones.

#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_SUBPROC_INTERIM, "subproc", "Proc sub-structures");

extern "C" {
__weak struct sigacts *sigacts_alloc(void) {
  auto *ps = static_cast<struct sigacts *>(malloc(sizeof(struct sigacts), M_SUBPROC_INTERIM, M_WAITOK | M_ZERO));
  ps->ps_refcnt = 1;
  mtx_init(&ps->ps_mtx, "sigacts", nullptr, MTX_DEF);
  return ps;
}

__weak struct sigacts *sigacts_hold(struct sigacts *ps) {
  mtx_lock(&ps->ps_mtx);
  ps->ps_refcnt++;
  mtx_unlock(&ps->ps_mtx);
  return ps;
}

__weak void sigacts_copy(struct sigacts *dest, struct sigacts *src) {
  mtx_lock(&src->ps_mtx);
  dest->ps_sigonstack = src->ps_sigonstack;
  dest->ps_siginfo = src->ps_siginfo;
  dest->ps_halvern4 = src->ps_halvern4;
  dest->ps_osigset = src->ps_osigset;
  dest->ps_sigintr = src->ps_sigintr;
  dest->ps_flag = src->ps_flag;
  mtx_unlock(&src->ps_mtx);
}

__weak void sigacts_free(struct sigacts *ps) {
  mtx_lock(&ps->ps_mtx);
  int left = --ps->ps_refcnt;
  mtx_unlock(&ps->ps_mtx);
  if (left == 0) {
    mtx_destroy(&ps->ps_mtx);
    free(ps, M_SUBPROC_INTERIM);
  }
}

__weak void siginit(struct proc *) {}

// Usage sums, as the limit code's own form will do them.
__weak void ruadd(struct rusage *ru, const struct rusage *ru2) {
  auto add_tv = [](auto &a, const auto &b) {
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    if (a.tv_usec >= 1000000) {
      a.tv_usec -= 1000000;
      a.tv_sec++;
    }
  };
  add_tv(ru->ru_utime, ru2->ru_utime);
  add_tv(ru->ru_stime, ru2->ru_stime);
  if (ru->ru_maxrss < ru2->ru_maxrss) ru->ru_maxrss = ru2->ru_maxrss;
  int32_t *a = &ru->ru_ixrss;
  const int32_t *b = &ru2->ru_ixrss;
  for (int i = 0; &a[i] <= &ru->ru_nivcsw; i++) a[i] += b[i];
}

__weak int chgproccnt(struct uidinfo *, int, int64_t) { return 1; }

__weak void policy_eng_enforce_proc(struct proc *p) { p->p_rtflags |= PXF_POLICY; }
}
