#pragma once
// The scheduler: run queues, priorities, critical sections and the switch.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;
struct proc;
struct ksegrp;
struct kse;

// mi_switch flags.
#define SW_VOL 0x0001
#define SW_INVOL 0x0002
#define SW_PREEMPT 0x0004

// Run-queue insertion flags.
#define SRQ_YIELDING 0x0001
#define SRQ_OURSELF 0x0002
#define SRQ_INTR 0x0004
#define SRQ_PREEMPTED 0x0008
#define SRQ_BORING 0x0000

#define PRI_MIN_TIMESHARE 160
#define PRI_MAX_TIMESHARE 223
#define PUSER 160
#define PRI_ITHD 1  // interrupt threads
#define PRI_TIMESHARE 3
#define NICE_WEIGHT 1
#define ESTCPULIM 295
#define RQ_NQS 64
#define RQ_PPQ 4
#define NOCPU 0xff
#define FSHIFT 11
#define FSCALE (1 << FSHIFT)

// The scheduler's record of a thread, right after it in the same block.
struct kse {
  struct kse *ke_procq_next;  // band link
  struct kse **ke_procq_prevp;
  struct thread *ke_thread;
  uint32_t ke_pctcpu;
  int8_t ke_rqindex;
  uint8_t ke_state;           // KES_*
  int ke_cpticks;             // second_ticks
  struct runq *ke_runq;
};
#define KES_THREAD 0
#define KES_ONRUNQ 1

struct kg_sched {
  struct thread *skg_last_assigned;
  int skg_avail_opennings;
  int skg_concurrency;
};

struct rqhead {
  struct kse *first;
  struct kse **lastp;
};

struct runq {
  uint32_t rq_status[2];
  struct rqhead rq_queues[RQ_NQS];
};

struct loadavg {
  uint32_t ldavg[3];
  int32_t fscale;
};

__BEGIN_DECLS
extern struct runq runq;
extern int sched_quantum;
extern int hogticks;
extern int sched_tdcnt;
extern int sched_followon, sched_pfollowons, sched_kgfollowons;
extern struct loadavg averunnable;
extern int lbolt;
extern struct kse kse0;
extern struct kg_sched kg_sched0;
extern struct ksegrp ksegrp0;

void runq_init(struct runq *rq);
void runq_add(struct runq *rq, struct kse *ke, int flags);
void runq_remove(struct runq *rq, struct kse *ke);
struct kse *runq_choose(struct runq *rq);
int runq_check(struct runq *rq);

void sched_add(struct thread *td, int flags);
void sched_rem(struct thread *td);
struct kse *sched_choose(void);
void maybe_resched(struct thread *td);
int sched_runnable(void);
int sched_load(void);
int sched_rr_interval(void);
uint32_t sched_pctcpu(struct thread *td);
void sched_prio(struct thread *td, u_char pri);
void sched_lend_prio(struct thread *td, u_char pri);
void sched_unlend_prio(struct thread *td, u_char pri);
void sched_priority(struct thread *td, u_char pri);
void sched_clock(struct thread *td);
void sched_sleep(struct thread *td);
void sched_wakeup(struct thread *td);
void sched_switch(struct thread *td, struct thread *newtd, int flags);
void sched_userret(struct thread *td);
void sched_nice(struct proc *p, int nice);
void sched_class(struct ksegrp *kg, int cls);
void sched_fork(struct thread *td, struct thread *child);
void sched_fork_ksegrp(struct thread *td, struct ksegrp *child);
void sched_fork_thread(struct thread *td, struct thread *child);
void sched_exit(struct proc *p, struct thread *child);
void sched_exit_ksegrp(struct ksegrp *kg, struct thread *child);
void sched_exit_thread(struct thread *td, struct thread *child);
void sched_newproc(struct proc *p, struct ksegrp *kg, struct thread *td);
void sched_init_concurrency(struct ksegrp *kg);
void sched_newthread(struct thread *td);
void sched_set_concurrency(struct ksegrp *kg, int n);
void sched_thread_exit(struct thread *td);
void sched_bind(struct thread *td, int cpu);
void sched_unbind(struct thread *td);
int sched_is_bound(struct thread *td);
int sched_sizeof_ksegrp(void);
int sched_sizeof_proc(void);
int sched_sizeof_thread(void);
void setrunqueue(struct thread *td, int flags);
void setrunqueue_no_sched(struct thread *td);
void remrunqueue(struct thread *td);
void adjustrunqueue(struct thread *td, int pri);
void slot_fill(struct ksegrp *kg);
struct thread *choosethread(void);
void maybe_preempt_in_ksegrp(struct thread *td);
int maybe_preempt(struct thread *td);
void resetpriority(struct ksegrp *kg);
void resetpriority_thread(struct thread *td, struct ksegrp *kg);
void updatepri(struct ksegrp *kg);
void schedcpu(void);
void schedinit(void);
void sched_setup(void *dummy);
void roundrobin(void *arg);
void mp_setvariables_for_up(void *dummy);
void smp_rendezvous(void (*setup)(void *), void (*action)(void *), void (*teardown)(void *), void *arg);

// Sleep and switch (kern_synch.cc).
void mi_switch(int flags, struct thread *newtd);
void setrunnable(struct thread *td);
void sleepinit(void);
void loadav(void *arg);
void cpu_yield(void);
__END_DECLS
