// The process table: the lists of live and zombie processes, the pid and
// group hashes and their locks, lookups, process groups and sessions with
// their job-control counts, and process 0.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/tty.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/bootparam.h"

#include "machine/vmparam.h"
#include "vm/pmap.h"
#include "vm/vm_map.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"
#include "ddb/ddb.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/turnstile.h"
#include "sys/filedesc.h"
#include "sys/event.h"
#include "sys/sysent.h"
#include "sys/vmmeter.h"
#include "sys/priority.h"

// Builds the tables that processes and groups are looked up in, and puts process 0 into them.
// proc0_init calls procinit for the locks, lists, hashes and zone, then links process 0, its group
// and its session by hand. Later group changes pass through doenterpgrp, which has fixjobc settle
// the job-control counts, relinks the process and deletes the old group if that left it empty.
// Deleting a group drops its hold on the session, and the last hold to go frees the session. A
// count that falls to zero leads to orphanpg, which wakes and hangs up a group with stopped
// members.
MALLOC_DEFINE(M_PROC, "proc", "Proc structures");
MALLOC_DEFINE(M_PGRP, "pgrp", "process group header");
MALLOC_DEFINE(M_SESSION, "session", "session header");

struct proc proc0;
struct proc *initproc;
// The root init runs in when it was started in a changed one; empty when it
// runs in the real root. The live dump writes its file beneath it.
char init_chroot_path[MAXPATHLEN];
SYSCTL_STRING(_kern, OID_AUTO, init_chroot_path, CTLFLAG_RW, init_chroot_path, sizeof init_chroot_path,
              "Root directory of init");
struct thread thread0;
struct pgrp pgrp0;
struct session session0;
struct vmspace vmspace0;
struct list_head<proc> allproc, zombproc;
struct sx allproc_lock, proctree_lock;
int nprocs = 1;  // process 0
struct mtx ppeers_lock;
uma_zone_t proc_zone;

namespace {
using pidlist = list<proc, &proc::p_hash>;
using memberlist = list<proc, &proc::p_pglist>;
using childlist = list<proc, &proc::p_sibling>;
using pgrplist = list<pgrp, &pgrp::pg_hash>;

struct list_head<proc> *pidhashtbl;
// hashinit stores a mask here, the bucket count less one, and the bucket is the id ANDed with it.
// With a mask of 1023, pid 5000 lands in bucket 904, as does pid 904, so lookups must still
// compare the whole id.
u_long pidhash;
struct list_head<pgrp> *pgrphashtbl;
u_long pgrphash;

constexpr vm_offset_t kUserMin = 0;  // kernel processes map all of user space

pidlist &pid_bucket(pid_t pid) { return pidlist::of(pidhashtbl[static_cast<u_long>(pid) & pidhash]); }
pgrplist &pgrp_bucket(pid_t pgid) { return pgrplist::of(pgrphashtbl[static_cast<u_long>(pgid) & pgrphash]); }

bool stopped(const struct proc *p) { return (p->p_flag & P_STOPPED) != 0; }

struct proc *first_on(list_head<proc> &h, pid_t pid) {
  for (struct proc *p = proclist::of(h).first(); p != nullptr; p = proclist::next(p))
    if (p->p_pid == pid) return p;
  return nullptr;
}

// Walks one bucket without locking; pfind and pid_exists hold allproc_lock around it.
struct proc *hashed(pid_t pid) {
  for (struct proc *p = pid_bucket(pid).first(); p != nullptr; p = pidlist::next(p))
    if (p->p_pid == pid) return p;
  return nullptr;
}

// One member's share of its group's job-control count changes.
void pgadjustjobc(struct pgrp *pgrp, int entering) {
  PGRP_LOCK(pgrp);
  if (entering) {
    pgrp->pg_jobc++;
  } else if (--pgrp->pg_jobc == 0) {
    // Runs with the group lock still held, so orphanpg must not take it again.
    orphanpg(pgrp);
  }
  PGRP_UNLOCK(pgrp);
}

// Moves p from its group into `pgrp`: every count that rises is raised
// before any falls, so neither group is orphaned on the way.
void doenterpgrp(struct proc *p, struct pgrp *pgrp) {
  struct pgrp *savepgrp = p->p_pgrp;
  // Suppose a child's group has a count of 1, owed to p alone, and p moves between two other
  // groups of that session. The count goes 1, 2, 1 here; in the opposite order it would touch 0
  // and orphanpg could signal the group.
  fixjobc(p, pgrp, 1);
  fixjobc(p, savepgrp, 0);
  PGRP_LOCK(pgrp);
  PGRP_LOCK(savepgrp);
  // The group and session pointers change under one hold of the process lock, so a reader holding
  // it sees a matching pair.
  PROC_LOCK(p);
  memberlist::remove(p);
  p->p_pgrp = pgrp;
  p->p_session = pgrp->pg_session;
  PROC_UNLOCK(p);
  memberlist::of(pgrp->pg_members).insert_head(p);
  PGRP_UNLOCK(savepgrp);
  PGRP_UNLOCK(pgrp);
  // The old group may be freed here, so nothing may use savepgrp afterwards.
  if (savepgrp->pg_members.lh_first == nullptr) pgdelete(savepgrp);
}

// ---- the process zone: items keep their first thread and group, their
// lock and statistics record across reuse ----

int proc_ctor(void *, int, void *, int) { return 0; }

// The first thread stays with the item for its next use, so an alternate stack still attached to a
// kernel process's thread is given back now.
void proc_dtor(void *mem, int, void *) {
  auto *p = static_cast<struct proc *>(mem);
  struct thread *td = p->p_threads;
  if ((p->p_flag & P_KTHREAD) && td != nullptr && td->td_altkstack_obj != nullptr)
    vm_thread_dispose_altkstack(td);
}

// The zone calls this when an item is first made, not at each allocation. Anything that must be
// fresh for every new process therefore cannot be set here.
int proc_init(void *mem, int, int) {
  auto *p = static_cast<struct proc *>(mem);
  struct thread *td = thread_alloc();
  struct ksegrp *kg = ksegrp_alloc();
  bzero(&p->p_mtx, sizeof(p->p_mtx));
  mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
  p->p_stats = pstats_alloc();
  proc_linkup(p, kg, td);
  sched_newproc(p, kg, td);
  return 0;
}

// The zone is created with ZONE_NOFREE, so its items are not expected to be torn down; reaching
// this is treated as fatal.
void proc_fini(void *, int) { panic("proc reclaimed"); }

// Process 0: the scheduler's own process, in group and session 0, with the
// thread and group the machine start-up linked to it.
void proc0_init(void *) {
  struct proc *p = &proc0;
  struct thread *td = &thread0;
  struct ksegrp *kg = &ksegrp0;
  p->p_magic = P_MAGIC;
  // The lock may already have been set up before this runs, and it must not be initialised twice.
  if (!mtx_initialized(&p->p_mtx)) mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
  // Must come before proc_hash_insert and pgrp_bucket below, which use the lists and hash tables
  // it creates.
  procinit();
  threadinit();
  schedinit();
  sleepinit();
  vm_init2();
  proc_hash_insert(p);

  mtx_init(&pgrp0.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
  p->p_pgrp = &pgrp0;
  // pg_id is not assigned here: pgrp0 has static storage and starts zeroed, so its id matches
  // bucket 0.
  pgrp_bucket(0).insert_head(&pgrp0);
  memberlist::of(pgrp0.pg_members).init();
  memberlist::of(pgrp0.pg_members).insert_head(p);
  pgrp0.pg_session = &session0;
  mtx_init(&session0.s_mtx, "session", nullptr, MTX_DEF);
  // The single hold stands for pgrp0; a session is held once by each group in it, not by each
  // process.
  session0.s_count = 1;
  session0.s_leader = p;
  p->p_session = &session0;

  p->p_sysent = &null_sysvec;
  p->p_flag = P_SYSTEM;
  p->p_sflag = PS_INMEM;
  p->p_state = PRS_NORMAL;
  knlist_init(&p->p_klist, &p->p_mtx, nullptr, nullptr, nullptr);
  p->p_nice = 0;
  p->p_peers = nullptr;
  p->p_leader = p;
  bcopy("swapper", p->p_comm, sizeof("swapper"));

  td->td_state = TDS_RUNNING;
  kg->kg_pri_class = PRI_TIMESHARE;
  kg->kg_user_pri = PUSER;
  td->td_priority = PVM;
  td->td_base_pri = PUSER;
  td->td_oncpu = 0;
  td->td_lastcpu = 0;
  if (td->td_sleepqueue == nullptr) td->td_sleepqueue = sleepq_alloc();
  if (td->td_turnstile == nullptr) td->td_turnstile = turnstile_alloc();

  callout_init(&p->p_itcallout, 1);
  callout_init(&td->td_slpcallout, 1);

  p->p_ucred = crget();
  p->p_ucred->cr_ngroups = 1;
  p->p_ucred->cr_uidinfo = uifind(0);
  p->p_ucred->cr_ruidinfo = uifind(0);
  // The thread takes its own reference, so process and thread can let go of the credential
  // separately.
  td->td_ucred = crhold(p->p_ucred);

  p->p_sigacts = sigacts_alloc();
  siginit(p);
  p->p_fd = fdinit(nullptr);
  p->p_fdtol = nullptr;

  p->p_limit = lim_alloc();
  // Every limit starts as unlimited, and the lines after this one overwrite the few that have a
  // real bound.
  for (struct rlimit_pair &l : p->p_limit->pl_rlimit) l.rlim_cur = l.rlim_max = RLIM_INFINITY;
  p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur = p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_max = maxfiles;
  p->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_cur = p->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_max = maxproc;
  // The memory limits follow the pages free at this moment. With 4096-byte pages and 300 of them
  // free, that is 1228800 bytes, and the soft locked-memory limit is a third of it, 409600.
  int64_t free_bytes = static_cast<int64_t>(ptoa(static_cast<uint64_t>(cnt.v_free_count)));
  p->p_limit->pl_rlimit[RLIMIT_RSS].rlim_max = free_bytes;
  p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_max = free_bytes;
  p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = free_bytes / 3;
  p->p_cpulimit = RLIM_INFINITY;

  p->p_stats = pstats_alloc();

  pmap_pinit0(vmspace_pmap(&vmspace0));
  p->p_vmspace = &vmspace0;
  vmspace0.vm_refcnt = 1;
  vm_map_init(&vmspace0.vm_map, kUserMin, VM_MAXUSER_ADDRESS);
  // vm_map_init is not given the pmap, so the map is pointed at it once that call has returned.
  vmspace0.vm_map.pmap = vmspace_pmap(&vmspace0);

  (void)chgproccnt(p->p_ucred->cr_ruidinfo, 1, 0);
}
}  // namespace
SYSINIT(p0init, SI_SUB_INTRINSIC, SI_ORDER_FIRST, proc0_init, nullptr);

extern "C" void procinit(void) {
  sx_init(&allproc_lock, "allproc");
  sx_init(&proctree_lock, "proctree");
  mtx_init(&ppeers_lock, "p_peers", nullptr, MTX_DEF);
  proclist::of(allproc).init();
  proclist::of(zombproc).init();
  // A quarter of maxproc is asked for, so a full table averages about four or more processes a
  // bucket. hashinit rounds down to a power of two, which is what lets the mask pick a bucket.
  pidhashtbl = static_cast<struct list_head<proc> *>(hashinit(maxproc / 4, M_PROC, &pidhash));
  pgrphashtbl = static_cast<struct list_head<pgrp> *>(hashinit(maxproc / 4, M_PROC, &pgrphash));
  // The scheduler supplies the item size, so an item is not assumed to be just sizeof(struct
  // proc).
  proc_zone = uma_zcreate("PROC", static_cast<size_t>(sched_sizeof_proc()), proc_ctor, proc_dtor, proc_init,
                          proc_fini, UMA_ALIGN_PTR, ZONE_NOFREE);
  uihashinit();
}

// Takes no lock. Lookups walk these chains holding allproc_lock shared, so once other threads run
// the caller must hold it exclusively.
extern "C" void proc_hash_insert(struct proc *p) {
  proclist::of(allproc).insert_head(p);
  pid_bucket(p->p_pid).insert_head(p);
}

// Returns the process locked, or null. The process lock is taken before allproc_lock is dropped,
// leaving no gap in which the process could go away. One still being created is reported as
// absent, since its fields may not be filled in yet.
extern "C" struct proc *pfind(pid_t pid) {
  sx_slock(&allproc_lock);
  struct proc *p = hashed(pid);
  if (p != nullptr) {
    if (p->p_state == PRS_NEW)
      p = nullptr;
    else
      PROC_LOCK(p);
  }
  sx_sunlock(&allproc_lock);
  return p;
}

// Unlike pfind this also finds a process still being created, and returns it unlocked. Use the
// result as a yes or no: the process may be gone by the time the caller looks at it.
extern "C" struct proc *pid_exists(pid_t pid) {
  sx_slock(&allproc_lock);
  struct proc *p = hashed(pid);
  sx_sunlock(&allproc_lock);
  return p;
}

// Zombies are searched for along their whole list, not through the hash; the result comes back
// locked, as from pfind.
extern "C" struct proc *zpfind(pid_t pid) {
  sx_slock(&allproc_lock);
  struct proc *p = first_on(zombproc, pid);
  if (p != nullptr) PROC_LOCK(p);
  sx_sunlock(&allproc_lock);
  return p;
}

// Returns the group locked, or null. The chain itself is walked without a lock, so the caller must
// keep groups from being removed meanwhile.
extern "C" struct pgrp *pgfind(pid_t pgid) {
  for (struct pgrp *pg = pgrp_bucket(pgid).first(); pg != nullptr; pg = pgrplist::next(pg)) {
    if (pg->pg_id == pgid) {
      PGRP_LOCK(pg);
      return pg;
    }
  }
  return nullptr;
}

// Climbs the parent links from p until it meets the current process, giving 1, or process 0,
// giving 0. A process counts as its own inferior, because the loop test comes before the pid test.
extern "C" int inferior(struct proc *p) {
  for (; p != curthread->td_proc; p = p->p_pptr)
    if (p->p_pid == 0) return 0;
  return 1;
}

// The caller supplies the memory for pgrp and sess, and the tables own it from here on: pgdelete
// and sessrele free it with M_PGRP and M_SESSION, so it must be allocated with those types. A null
// sess means a new group within p's present session.
extern "C" int enterpgrp(struct proc *p, pid_t pgid, struct pgrp *pgrp, struct session *sess) {
  KASSERT(p->p_pid == pgid, ("enterpgrp: new group id and pid differ"));
  mtx_init(&pgrp->pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
  if (sess != nullptr) {
    mtx_init(&sess->s_mtx, "session", nullptr, MTX_DEF);
    PROC_LOCK(p);
    // A new session starts with no controlling terminal, so its leader must not go on claiming
    // one.
    p->p_flag &= ~P_CONTROLT;
    PROC_UNLOCK(p);
    PGRP_LOCK(pgrp);
    sess->s_count = 1;
    sess->s_leader = p;
    sess->s_sid = p->p_pid;
    sess->s_ttyvp = nullptr;
    sess->s_ttyp = nullptr;
    // p_session still names the old session here; doenterpgrp replaces it at the end, so the login
    // name has to be copied before that.
    bcopy(p->p_session->s_login, sess->s_login, sizeof(sess->s_login));
    pgrp->pg_session = sess;
  } else {
    pgrp->pg_session = p->p_session;
    SESS_LOCK(pgrp->pg_session);
    // The new group needs a hold of its own, because the old group gives up its hold if p was the
    // last member.
    SESSHOLD(pgrp->pg_session);
    SESS_UNLOCK(pgrp->pg_session);
    PGRP_LOCK(pgrp);
  }
  pgrp->pg_id = pgid;
  memberlist::of(pgrp->pg_members).init();
  pgrp_bucket(pgid).insert_head(pgrp);
  // Starts at zero because doenterpgrp adds whatever p contributes.
  pgrp->pg_jobc = 0;
  pgrp->pg_sigiolst.slh_first = nullptr;
  PGRP_UNLOCK(pgrp);
  doenterpgrp(p, pgrp);
  return 0;
}

extern "C" int enterthispgrp(struct proc *p, struct pgrp *pgrp) {
  doenterpgrp(p, pgrp);
  return 0;
}

// Leaves the job-control counts and p_session as they are; it just unlinks p and deletes the group
// if p was its last member. p has no group afterwards.
extern "C" int leavepgrp(struct proc *p) {
  struct pgrp *savepgrp = p->p_pgrp;
  PGRP_LOCK(savepgrp);
  PROC_LOCK(p);
  memberlist::remove(p);
  p->p_pgrp = nullptr;
  PROC_UNLOCK(p);
  PGRP_UNLOCK(savepgrp);
  if (savepgrp->pg_members.lh_first == nullptr) pgdelete(savepgrp);
  return 0;
}

extern "C" void pgdelete(struct pgrp *pgrp) {
  // Clears the registrations for I/O signals that name this group, which would otherwise point at
  // freed memory.
  funsetownlst(&pgrp->pg_sigiolst);
  PGRP_LOCK(pgrp);
  struct session *sess = pgrp->pg_session;
  // A terminal whose foreground group goes away has none.
  if (sess->s_ttyp != nullptr && sess->s_ttyp->t_pgrp == pgrp) sess->s_ttyp->t_pgrp = nullptr;
  pgrplist::remove(pgrp);
  PGRP_UNLOCK(pgrp);
  // May free the session, so it follows the last use of sess.
  sessrele(sess);
  mtx_destroy(&pgrp->pg_mtx);
  free(pgrp, M_PGRP);
}

extern "C" void sessrele(struct session *s) {
  SESS_LOCK(s);
  KASSERT(s->s_count > 0, ("sessrele: session %p not held", static_cast<void *>(s)));
  // The result is copied out under the lock, so of several releasers exactly one sees zero and
  // frees the session.
  int left = --s->s_count;
  SESS_UNLOCK(s);
  if (left == 0) {
    if (s->s_ttyp != nullptr) (void)ttyrel(s->s_ttyp);
    mtx_destroy(&s->s_mtx);
    free(s, M_SESSION);
  }
}

// pg_jobc counts the members whose parent is in another group of the same session. This adds or
// removes p's share as though p were in pgrp: once for p under its parent, and once for each child
// that p qualifies. With a shell in group 10 and its child p entering group 20 of the same
// session, group 20 goes from 0 to 1.
extern "C" void fixjobc(struct proc *p, struct pgrp *pgrp, int entering) {
  struct session *mysession = pgrp->pg_session;
  struct pgrp *hispgrp;
  // The parent's group qualifies this group when it is another group of
  // the same session.
  if (p->p_pptr != nullptr && (hispgrp = p->p_pptr->p_pgrp) != pgrp && hispgrp->pg_session == mysession)
    pgadjustjobc(pgrp, entering);
  // And p qualifies each child's group the same way.
  for (struct proc *q = childlist::of(p->p_children).first(); q != nullptr; q = childlist::next(q)) {
    hispgrp = q->p_pgrp;
    if (hispgrp == pgrp || hispgrp->pg_session != mysession) continue;
    PROC_LOCK(q);
    bool zombie = q->p_state == PRS_ZOMBIE;
    PROC_UNLOCK(q);
    if (!zombie) pgadjustjobc(hispgrp, entering);
  }
}

// Called with the group lock held. The first pass looks for one stopped member; if there is one,
// the second signals every member, stopped or not. SIGHUP goes before SIGCONT so that the hangup
// is already pending when a stopped process resumes.
extern "C" void orphanpg(struct pgrp *pg) {
  bool any_stopped = false;
  for (struct proc *p = memberlist::of(pg->pg_members).first(); p != nullptr; p = memberlist::next(p)) {
    PROC_LOCK(p);
    any_stopped = stopped(p);
    PROC_UNLOCK(p);
    if (any_stopped) break;
  }
  if (!any_stopped) return;
  for (struct proc *p = memberlist::of(pg->pg_members).first(); p != nullptr; p = memberlist::next(p)) {
    PROC_LOCK(p);
    psignal(p, SIGHUP);
    psignal(p, SIGCONT);
    PROC_UNLOCK(p);
  }
}

extern "C" void pgrpdump(void) {
  // pgrphash is a mask, so the last bucket has that very index and the test is <=, not <. No locks
  // are taken on this walk.
  for (u_long i = 0; i <= pgrphash; i++) {
    struct pgrp *pgrp = pgrplist::of(pgrphashtbl[i]).first();
    if (pgrp == nullptr) continue;
    printf("\tindx %d\n", static_cast<int>(i));
    for (; pgrp != nullptr; pgrp = pgrplist::next(pgrp)) {
      printf("\tpgrp %p, pgid %ld, sess %p, sesscnt %d, mem %p\n", static_cast<void *>(pgrp),
             static_cast<long>(pgrp->pg_id), static_cast<void *>(pgrp->pg_session), pgrp->pg_session->s_count,
             static_cast<void *>(pgrp->pg_members.lh_first));
      for (struct proc *p = memberlist::of(pgrp->pg_members).first(); p != nullptr; p = memberlist::next(p))
        printf("\t\tpid %ld addr %p pgrp %p\n", static_cast<long>(p->p_pid), static_cast<void *>(p),
               static_cast<void *>(p->p_pgrp));
    }
  }
}

// "show pgrpdump" in the debugger.
static void db_show_pgrpdump(db_expr_t, bool, db_expr_t, const char *) { pgrpdump(); }
DB_SHOW_COMMAND_RECORD(pgrpdump, db_show_pgrpdump);

