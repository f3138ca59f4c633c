#pragma once
// Per-process limits and statistics, usage bookkeeping and per-uid
// accounting: the records and the operations fork, exec, exit, the clock
// and the socket layer use.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/resource.h"
#include "sys/time.h"
#include "sys/types.h"

struct image_params;
struct ksegrp;
struct mtx;
struct proc;
struct thread;

// Limits, shared copy-on-write: never changed while shared.
struct plimit {
  struct rlimit_pair pl_rlimit[RLIM_NLIMITS];
  int32_t pl_refcnt;   // under *pl_mtx
  struct mtx *pl_mtx;  // from the sleep-mutex pool
};

// Statistics of a process; it stays with the process's zone item.
struct pstats {
  struct k_rusage p_ru;   // own counters; times filled on reads
  struct k_rusage p_cru;  // reaped children's
  struct kitimerval p_timer[3];
  struct {
    uint32_t pr_base;  // user address of the buffer
    uint32_t pr_size;
    uint32_t pr_off;
    uint32_t pr_scale;
  } p_prof;
  struct timeval p_start;  // uptime at creation
};

// Usage of a process in clock terms: run time, statistics ticks and the
// times last reported from them.
struct rusage_ext {
  struct bintime rux_runtime;
  uint64_t rux_uticks, rux_sticks, rux_iticks;
  uint64_t rux_uu, rux_su, rux_iu;  // microseconds
};

// One per uid in use.
struct uidinfo {
  struct list_entry<uidinfo> ui_hash;
  int64_t ui_sbsize;    // socket-buffer bytes reserved
  int32_t ui_proccnt;   // processes whose real uid this is
  uid_t ui_uid;
  int32_t ui_ref;
  struct mtx *ui_mtxp;  // from the sleep-mutex pool; guards the counts
};

__BEGIN_DECLS
struct plimit *lim_alloc(void);
struct plimit *lim_hold(struct plimit *limp);
void lim_free(struct plimit *limp);
void lim_copy(struct plimit *dst, const struct plimit *src);
// The process's entry (process lock held).
void lim_rlimit(struct proc *p, int which, struct rlimit_pair *out);
int64_t lim_cur(struct proc *p, int which);
int64_t lim_max(struct proc *p, int which);
void lim_retlimit(struct proc *p, int which, struct rlimit_pair **out);
void lim_cur_set(struct proc *p, int which, int64_t value);
void lim_max_set(struct proc *p, int which, int64_t value);
int kern_setrlimit(struct thread *td, u_int which, struct rlimit_pair *limp);

struct pstats *pstats_alloc(void);
void pstats_fork(struct pstats *src, struct pstats *dst);
void pstats_free(struct pstats *ps);

void calcru(struct proc *p, struct timeval *up, struct timeval *sp);
void calccru(struct proc *p, struct timeval *up, struct timeval *sp);
void calcru1(struct proc *p, struct rusage_ext *ruxp, struct timeval *up, struct timeval *sp);
void ruadd(struct k_rusage *ru, struct rusage_ext *rux, const struct k_rusage *ru2, const struct rusage_ext *rux2);
int kern_getrusage(struct thread *td, int who, struct k_rusage *rup);

int donice(struct thread *td, struct proc *p, int n);
int rtp_to_pri(const struct k_rtprio *rtp, struct ksegrp *kg);
void pri_to_rtp(struct ksegrp *kg, struct k_rtprio *rtp);

void uihashinit(void);
struct uidinfo *uilookup(uid_t uid);
struct uidinfo *uifind(uid_t uid);
void uihold(struct uidinfo *uip);
void uifree(struct uidinfo *uip);
int chgproccnt(struct uidinfo *uip, int diff, int max);
int chgsbsize(struct uidinfo *uip, u_int *hiwat, u_int to, int64_t max);
__END_DECLS
