// Event queues: notes per (queue, identifier, filter), the note lists of
// event sources, registration, firing, scanning and the clean-up when
// descriptors and queues close; the system filter table and its filters.

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/callout.h"
#include "sys/poll.h"
#include "sys/selinfo.h"
#include "sys/sigio.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "sys/time.h"
#include "vm/uma.h"

// Delivers kernel events to processes through queues. kern_kevent first applies the caller's
// changes with kqueue_register, which creates, updates or deletes notes, then collects events with
// kqueue_scan. On the other side an event source calls knote on its list, and a note whose filter
// reports an event goes through knote_activate onto the queue's pending list, waking whoever
// waits. A note marked KNS_INFLUX belongs to one thread while locks are dropped; other threads
// skip it or sleep until kq_flux_wakeup. Where locks nest, the order is kq_global, note-list lock,
// kq_mutex.
MALLOC_DEFINE(M_KQUEUE, "kqueue", "memory for kqueue system");

struct taskqueue *taskqueue_kqueue;

// Filters of the system table that their own subsystems implement: signals,
// file-system events and the acknowledgements of a daemon's shared memory.
extern "C" const struct filterops sig_filtops;
extern const struct filterops fs_filtops;
extern "C" const struct filterops ack_filtops;

namespace {

using notelist = slist<struct knote, &knote::kn_qlink>;
using srclist = slist<struct knote, &knote::kn_listlink>;
using pendq = tailq<struct knote, &knote::kn_pendlink>;
using kqlist = slist<struct kqueue, &kqueue::kq_next>;

uma_zone_t knote_zone;
struct mtx filterops_lock;
// Serialises the paths that may hold the mutexes of two queues at once, which happens when one
// queue watches another. It has to be taken before either kq_mutex.
struct mtx kq_global;
struct mtx knlist_lock;
struct proc *taskqueue_kqueue_proc;

constexpr int kKqPri = 88;
constexpr int kPCatch = 0x100;
constexpr int kPDrop = 0x200;

// Timers currently attached: filt_timerattach raises the count, filt_timerdetach lowers it, and
// kq_calloutmax is the limit it is checked against.
int kq_ncallouts;
int kq_calloutmax = 4096;

// Folds the second byte of the identifier into the lowest before masking: 0x1234 becomes 0x1234 ^
// 0x12 = 0x1226. The mask is the table size minus one, so the size must be a power of two. Callers
// must see a nonzero kq_hashmask first, because until then there is no table.
slist_head<struct knote> &hash_bucket(struct kqueue *kq, uint32_t ident) {
  return kq->kq_hash[(ident ^ (ident >> 8)) & kq->kq_hashmask];
}

// Wakes every thread waiting for a note of this queue to leave flux. The flag and the sleep share
// kq_mutex, so the caller must hold it; one flag serves all waiters, and each must look its note
// up again because it may have been freed.
void kq_flux_wakeup(struct kqueue *kq) {
  if (kq->kq_flags & KQF_FLUXWAIT) {
    kq->kq_flags &= ~KQF_FLUXWAIT;
    wakeup(kq);
  }
}

// Reaches three kinds of waiter: threads asleep in kqueue_scan, threads in poll or select, and
// notes of other queues that watch this one. kq_mutex is held throughout.
void kqueue_wakeup(struct kqueue *kq) {
  if (kq->kq_flags & KQF_SLEEP) {
    kq->kq_flags &= ~KQF_SLEEP;
    wakeup(kq);
  }
  if (kq->kq_flags & KQF_SELECT) {
    kq->kq_flags &= ~KQF_SELECT;
    selwakeuppri(&kq->kq_select, kKqPri);
  }
  // Watching notes are fired from a task, not here: firing them locks another queue, which needs
  // kq_global, and that cannot be taken once kq_mutex is held. KQF_TASKQUEUED keeps a burst of
  // events to one queued task.
  if (!knlist_empty(&kq->kq_select.si_note) && (kq->kq_flags & KQF_TASKQUEUED) == 0) {
    kq->kq_flags |= KQF_TASKQUEUED;
    taskqueue_enqueue(taskqueue_kqueue, &kq->kq_wakeup_task);
  }
}

// kq_mutex held.
void knote_activate(struct knote *kn) {
  struct kqueue *kq = kn->kn_queue;
  // KNS_ACTIVE is set even for a disabled note, which is then not queued. When kqueue_register
  // enables it later, the remembered bit puts it on the pending list.
  kn->kn_state |= KNS_ACTIVE;
  if ((kn->kn_state & (KNS_QUEUED | KNS_DISABLED)) == 0) {
    pendq::of(kq->kq_pending).insert_tail(kn);
    kn->kn_state |= KNS_QUEUED;
    kq->kq_npending++;
    kqueue_wakeup(kq);
  }
}

void kn_list_lock(struct knlist *knl) { knl->kl_lockfn(knl->kl_lockobj); }
void kn_list_unlock(struct knlist *knl) { knl->kl_unlockfn(knl->kl_lockobj); }
void kn_list_lock_of(struct knote *kn) {
  if (kn->kn_list != nullptr) kn_list_lock(kn->kn_list);
}
void kn_list_unlock_of(struct knlist *knl) {
  if (knl != nullptr) kn_list_unlock(knl);
}

void knlist_mtx_lock(void *arg) { mtx_lock(static_cast<struct mtx *>(arg)); }
void knlist_mtx_unlock(void *arg) { mtx_unlock(static_cast<struct mtx *>(arg)); }
int knlist_mtx_owned(void *arg) { return mtx_owned(static_cast<struct mtx *>(arg)); }

// ---- the system filter table ---------------------------------------------

struct sysfilt {
  const struct filterops *ops;
  int32_t refs;
};

// Stands in for filters without an implementation: their slot number is valid, so registration
// gets as far as attaching and fails there with ENXIO.
int filt_nullattach(struct knote *) { return ENXIO; }
// Leaves the attach to the file's own type, whose fo_kqfilter is expected to replace kn_ops with
// its real filter, as kqueue_kqfilter does. file_filtops itself has no event or detach function.
int filt_fileattach(struct knote *kn) { return kn_fp(kn)->f_fops->fo_kqfilter(kn_fp(kn), kn); }
int filt_procattach(struct knote *kn);
void filt_procdetach(struct knote *kn);
int filt_proc(struct knote *kn, long hint);
int filt_timerattach(struct knote *kn);
void filt_timerdetach(struct knote *kn);
int filt_timer(struct knote *kn, long hint);

constexpr struct filterops null_filtops = {0, filt_nullattach, nullptr, nullptr};
constexpr struct filterops file_filtops = {1, filt_fileattach, nullptr, nullptr};
constexpr struct filterops proc_filtops = {0, filt_procattach, filt_procdetach, filt_proc};
constexpr struct filterops timer_filtops = {0, filt_timerattach, filt_timerdetach, filt_timer};

// Slot i belongs to filter -(i + 1); the last three are left to modules.
sysfilt sysfilt_ops[EVFILT_SYSCOUNT] = {
    {&file_filtops, 0},  // EVFILT_READ
    {&file_filtops, 0},  // EVFILT_WRITE
    {&null_filtops, 0},  // EVFILT_AIO
    {&file_filtops, 0},  // EVFILT_VNODE
    {&proc_filtops, 0},  // EVFILT_PROC
    {&sig_filtops, 0},   // EVFILT_SIGNAL
    {&timer_filtops, 0}, // EVFILT_TIMER
    {&file_filtops, 0},  // EVFILT_NETDEV
    {&fs_filtops, 0},    // EVFILT_FS
    {&ack_filtops, 0},   // EVFILT_ACK
    {nullptr, 0},        {nullptr, 0}, {nullptr, 0},
};

// For a negative number ~filt equals -filt - 1, so filter -1 maps to slot 0 and -7 to slot 6, the
// timer. Zero, positive numbers and numbers below the table give -1.
int slot_of(int filt) { return filt >= -EVFILT_SYSCOUNT && filt <= -1 ? ~filt : -1; }

// Returns the filter with a reference that kqueue_fo_release must give back, and which makes
// kqueue_del_filteropts answer EBUSY. Null comes back only for a number outside the table; an
// empty slot is filled with null_filtops first.
const struct filterops *kqueue_fo_find(int filt) {
  int slot = slot_of(filt);
  if (slot < 0) return nullptr;
  mtx_guard g(&filterops_lock);
  sysfilt_ops[slot].refs++;
  if (sysfilt_ops[slot].ops == nullptr) sysfilt_ops[slot].ops = &null_filtops;
  return sysfilt_ops[slot].ops;
}

void kqueue_fo_release(int filt) {
  int slot = slot_of(filt);
  if (slot < 0) return;
  mtx_guard g(&filterops_lock);
  sysfilt_ops[slot].refs--;
}

// ---- process filter --------------------------------------------------------

struct proc *proc_lookup(pid_t pid, bool zombie) { return zombie ? zpfind(pid) : pfind(pid); }

int filt_procattach(struct knote *kn) {
  bool immediate = false;
  struct proc *p = proc_lookup(static_cast<pid_t>(kn->kn_id), false);
  // A process that has already exited is still found among the zombies, but only a caller
  // interested in NOTE_EXIT gets a note for it; anyone else gets ESRCH.
  if (p == nullptr && (kn->kn_savedflags & NOTE_EXIT)) {
    p = proc_lookup(static_cast<pid_t>(kn->kn_id), true);
    immediate = true;
  } else if (p != nullptr && (p->p_flag & P_WEXIT)) {
    immediate = true;
  }
  if (p == nullptr) return ESRCH;
  if (int error = p_cansee(curthread, p); error != 0) {
    PROC_UNLOCK(p);
    return error;
  }
  kn->kn_target = p;
  kn->kn_flags |= EV_CLEAR;
  // EV_FLAG1 marks a registration made by knote_fork for a new child. If process 100 forks 101,
  // the note for 101 arrives with 100 in kn_saveddata and reports NOTE_CHILD with data 100. The
  // flag is cleared so that it does not show up in the delivered event.
  if (kn->kn_flags & EV_FLAG1) {
    kn->kn_data = kn->kn_saveddata;
    kn->kn_fflags = NOTE_CHILD;
    kn->kn_flags &= ~EV_FLAG1;
  }
  // The process lock is held here and guards p_klist, hence the islocked argument of 1. An exiting
  // process may never fire its list again, so its note stays off the list and is activated at
  // once; it keeps KNS_DETACHED, and no detach runs when it is dropped.
  if (!immediate) {
    knlist_add(&p->p_klist, kn, 1);
  } else if (filt_proc(kn, static_cast<long>(NOTE_EXIT))) {
    mtx_guard g(&kn->kn_queue->kq_mutex);
    knote_activate(kn);
  }
  PROC_UNLOCK(p);
  return 0;
}

void filt_procdetach(struct knote *kn) {
  auto *p = static_cast<struct proc *>(kn->kn_target);
  if (p != nullptr && kn->kn_list != nullptr) knlist_remove(&p->p_klist, kn, 0);
  kn->kn_target = nullptr;
}

// The upper bits of the hint are the event and the rest may carry a pid, as in knote_fork. Events
// the user asked for accumulate in kn_fflags. A hint of 0 adds nothing and only asks whether
// something has been recorded.
int filt_proc(struct knote *kn, long hint) {
  uint32_t event = static_cast<uint32_t>(hint) & NOTE_PCTRLMASK;
  if (kn->kn_savedflags & event) kn->kn_fflags |= event;
  // Exit is the last event a process can give, so the note leaves the list and forgets the process
  // now. With EV_ONESHOT set, kqueue_scan delivers and drops it without calling the filter again.
  // It returns 1 even if NOTE_EXIT was not requested, so the end of the process still reaches the
  // user.
  if (event == NOTE_EXIT) {
    if (!(kn->kn_state & KNS_DETACHED) && kn->kn_list != nullptr) knlist_remove_inevent(kn->kn_list, kn);
    kn->kn_flags |= EV_EOF | EV_ONESHOT;
    kn->kn_target = nullptr;
    return 1;
  }
  return kn->kn_fflags != 0;
}

// ---- timer filter ----------------------------------------------------------

void filt_timerexpire(void *arg) {
  auto *kn = static_cast<struct knote *>(arg);
  kn->kn_data++;
  {
    mtx_guard g(&kn->kn_queue->kq_mutex);
    knote_activate(kn);
  }
  // The period is read from kn_saveddata at every re-arm, so a timer added again with a new period
  // uses it from the next expiry on. A one-shot timer is not armed again.
  if ((kn->kn_flags & EV_ONESHOT) == 0)
    callout_reset(static_cast<struct callout *>(kn->kn_extra), timertoticks(kn->kn_saveddata), filt_timerexpire,
                  kn);
}

int filt_timerattach(struct knote *kn) {
  // The new timer is counted before the test: with the limit at 4096, a count of 4094 rises to
  // 4095 and passes, while the next attempt reaches 4096, is undone and gets ENOMEM.
  if (++kq_ncallouts >= kq_calloutmax) {
    kq_ncallouts--;
    return ENOMEM;
  }
  kn->kn_flags |= EV_CLEAR;
  // A timer sits on no note list, so knlist_add never clears this bit for it. Clearing it here is
  // what makes knote_detach_drop call filt_timerdetach.
  kn->kn_state &= ~KNS_DETACHED;
  auto *c = static_cast<struct callout *>(malloc(sizeof(struct callout), M_KQUEUE, M_WAITOK));
  callout_init(c, 1);
  kn->kn_extra = c;
  callout_reset(c, timertoticks(kn->kn_saveddata), filt_timerexpire, kn);
  return 0;
}

void filt_timerdetach(struct knote *kn) {
  auto *c = static_cast<struct callout *>(kn->kn_extra);
  // callout_drain also waits for a handler that is already running, which may be using the note or
  // re-arming the callout. Freeing before that would leave the handler with dead memory. The wait
  // means no lock the handler needs, such as kq_mutex, may be held here.
  callout_drain(c);
  free(c, M_KQUEUE);
  kq_ncallouts--;
  kn->kn_state |= KNS_DETACHED;
}

int filt_timer(struct knote *kn, long) { return kn->kn_data != 0; }

}  // namespace

SYSCTL_INT(_kern, OID_AUTO, kq_calloutmax, CTLFLAG_RW, &kq_calloutmax, 0,
           "Maximum number of callouts allocated for kqueue");

// Splits milliseconds into seconds and microseconds before converting: 1500 becomes 1 s and 500000
// us.
extern "C" int timertoticks(int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  return tvtohz(&tv);
}

extern "C" int kqueue_add_filteropts(int filt, const struct filterops *filtops) {
  int slot = slot_of(filt);
  if (slot < 0) {
    printf("trying to add a filterop that is out of range: %d is beyond %d\n", ~filt, EVFILT_SYSCOUNT);
    return EINVAL;
  }
  mtx_guard g(&filterops_lock);
  if (sysfilt_ops[slot].ops == &null_filtops || sysfilt_ops[slot].ops == nullptr) {
    sysfilt_ops[slot].ops = filtops;
    sysfilt_ops[slot].refs = 0;
  }
  return 0;
}

// Only an idle filter can be removed: each note holds a reference until knote_drop, and so does a
// registration in progress. The slot goes back to null_filtops, so later attaches fail cleanly
// with ENXIO.
extern "C" int kqueue_del_filteropts(int filt) {
  int slot = slot_of(filt);
  if (slot < 0) return EINVAL;
  mtx_guard g(&filterops_lock);
  if (sysfilt_ops[slot].ops == &null_filtops || sysfilt_ops[slot].ops == nullptr) return EINVAL;
  if (sysfilt_ops[slot].refs != 0) return EBUSY;
  sysfilt_ops[slot].ops = &null_filtops;
  sysfilt_ops[slot].refs = 0;
  return 0;
}

// ---- start-up ----------------------------------------------------------------

extern "C" void knote_init(void *) {
  knote_zone = uma_zcreate("KNOTE", sizeof(struct knote), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}
SYSINIT(knote, SI_SUB_PSEUDO, SI_ORDER_ANY, knote_init, nullptr);

extern "C" void kqueue_locks_init(void *) {
  mtx_init(&filterops_lock, "protect sysfilt_ops", nullptr, MTX_DEF);
  mtx_init(&kq_global, "kqueue order", nullptr, MTX_DEF);
  mtx_init(&knlist_lock, "knlist lock for lockless objects", nullptr, MTX_DEF);
}
SYSINIT(kqueue_locks, SI_SUB_LOCK, SI_ORDER_MIDDLE, kqueue_locks_init, nullptr);

extern "C" void taskqueue_define_kqueue(void *) {
  // Both the queue and its thread receive the address of the global pointer, not its value, so the
  // pointer has to be set before the thread starts.
  taskqueue_kqueue =
      taskqueue_create("kqueue", M_NOWAIT, taskqueue_thread_enqueue, &taskqueue_kqueue, &taskqueue_kqueue_proc);
  if (taskqueue_kqueue == nullptr) return;
  kthread_create(taskqueue_thread_loop, &taskqueue_kqueue, &taskqueue_kqueue_proc, 0, 0, "kqueue taskq");
}
SYSINIT(taskqueue_kqueue, SI_SUB_CONFIGURE, SI_ORDER_FIRST + 1, taskqueue_define_kqueue, nullptr);

// ---- note lists ----------------------------------------------------------------

extern "C" void knlist_init(struct knlist *knl, void *lock, void (*kl_lock)(void *), void (*kl_unlock)(void *),
                            int (*kl_owned)(void *)) {
  knl->kl_lockobj = lock != nullptr ? lock : &knlist_lock;
  knl->kl_lockfn = kl_lock != nullptr ? kl_lock : knlist_mtx_lock;
  knl->kl_unlockfn = kl_unlock != nullptr ? kl_unlock : knlist_mtx_unlock;
  knl->kl_ownedfn = kl_owned != nullptr ? kl_owned : knlist_mtx_owned;
  srclist::of(knl->kl_head).init();
}

// Only resets the head and the lock functions. Notes still on the list would keep pointing at it,
// so they must be removed first, for example with knlist_cleardel. The list cannot be locked
// afterwards.
extern "C" void knlist_destroy(struct knlist *knl) {
  srclist::of(knl->kl_head).init();
  knl->kl_lockobj = nullptr;
  knl->kl_lockfn = nullptr;
  knl->kl_unlockfn = nullptr;
}

extern "C" int knlist_empty(struct knlist *knl) { return srclist::of(knl->kl_head).empty(); }

// islocked says whether the caller already holds the list lock. Clearing KNS_DETACHED records that
// the filter's detach function has to run before the note is freed.
extern "C" void knlist_add(struct knlist *knl, struct knote *kn, int islocked) {
  if (!islocked) kn_list_lock(knl);
  srclist::of(knl->kl_head).insert_head(kn);
  if (!islocked) kn_list_unlock(knl);
  mtx_guard g(&kn->kn_queue->kq_mutex);
  kn->kn_list = knl;
  kn->kn_state &= ~KNS_DETACHED;
}

namespace {
// Unlinks under the list lock, then marks the note detached under kq_mutex. The two flags tell
// which of these locks the caller already has, since taking either twice would deadlock.
void knlist_remove_kq(struct knlist *knl, struct knote *kn, int knlislocked, bool kqislocked) {
  if (!knlislocked) kn_list_lock(knl);
  srclist::of(knl->kl_head).remove(kn);
  kn->kn_list = nullptr;
  if (!knlislocked) kn_list_unlock(knl);
  if (kqislocked) {
    kn->kn_state |= KNS_DETACHED;
  } else {
    mtx_guard g(&kn->kn_queue->kq_mutex);
    kn->kn_state |= KNS_DETACHED;
  }
}
}  // namespace

extern "C" void knlist_remove(struct knlist *knl, struct knote *kn, int islocked) {
  knlist_remove_kq(knl, kn, islocked, false);
}

// For a filter that removes its own note while handling an event. knote calls filters with
// kq_mutex held and sets KNS_HASKQLOCK to say so; knote_fork calls them without it, so the bit
// decides whether to lock.
extern "C" void knlist_remove_inevent(struct knlist *knl, struct knote *kn) {
  knlist_remove_kq(knl, kn, 1, (kn->kn_state & KNS_HASKQLOCK) != 0);
}

void knote_drop(struct knote *kn, struct thread *td);

// Empties the list when its event source goes away. With killkn the notes are destroyed; otherwise
// they stay in their queues as one-shot notes with EV_EOF. It may sleep, and it lets go of the
// list lock while doing so, even if the caller passed it in locked.
extern "C" void knlist_cleardel(struct knlist *knl, struct thread *td, int islocked, int killkn) {
  if (!islocked) kn_list_lock(knl);
  for (;;) {
    srclist::of(knl->kl_head).foreach_safe([&](struct knote *kn) {
      struct kqueue *kq = kn->kn_queue;
      mtx_lock(&kq->kq_mutex);
      // Another thread is working on this note, so it stays on the list for now; the outer loop
      // waits and makes another pass.
      if (kn->kn_state & KNS_INFLUX) {
        mtx_unlock(&kq->kq_mutex);
        return;
      }
      srclist::of(knl->kl_head).remove(kn);
      kn->kn_list = nullptr;
      if (killkn) {
        kn->kn_state |= KNS_INFLUX | KNS_DETACHED;
        mtx_unlock(&kq->kq_mutex);
        knote_drop(kn, td);
      } else {
        kn->kn_flags |= EV_EOF | EV_ONESHOT;
        kn->kn_state |= KNS_DETACHED;
        mtx_unlock(&kq->kq_mutex);
      }
    });
    struct knote *left = knl->kl_head.slh_first;
    if (left == nullptr) break;
    struct kqueue *kq = left->kn_queue;
    // kq_mutex is taken before the list is unlocked, so the note cannot leave flux unnoticed
    // between the check and the sleep. kPDrop makes msleep return without the mutex, and the list
    // lock can then be retaken first, in the usual order.
    mtx_lock(&kq->kq_mutex);
    kn_list_unlock(knl);
    kq->kq_flags |= KQF_FLUXWAIT;
    msleep(kq, &kq->kq_mutex, kKqPri | kPDrop, "kqkclr", 0);
    kn_list_lock(knl);
  }
  if (!islocked) kn_list_unlock(knl);
}

extern "C" void knote(struct knlist *list, long hint, int islocked) {
  if (list == nullptr) return;
  if (!islocked) kn_list_lock(list);
  for (struct knote *kn : iterate(srclist::of(list->kl_head))) {
    if (kn->kn_state & KNS_INFLUX) continue;
    struct kqueue *kq = kn->kn_queue;
    mtx_lock(&kq->kq_mutex);
    // The first test ran without kq_mutex and only saves a lock operation; this one decides, as
    // the note may have entered flux in between.
    if ((kn->kn_state & KNS_INFLUX) == 0) {
      kn->kn_state |= KNS_HASKQLOCK;
      if (kn->kn_ops->f_event(kn, hint)) knote_activate(kn);
      kn->kn_state &= ~KNS_HASKQLOCK;
    }
    mtx_unlock(&kq->kq_mutex);
  }
  if (!islocked) kn_list_unlock(list);
}

extern "C" void knote_fork(struct knlist *list, int pid) {
  if (list == nullptr) return;
  kn_list_lock(list);
  for (struct knote *kn = list->kl_head.slh_first; kn != nullptr; kn = srclist::next(kn)) {
    if (kn->kn_state & KNS_INFLUX) continue;
    struct kqueue *kq = kn->kn_queue;
    mtx_lock(&kq->kq_mutex);
    if ((kn->kn_state & KNS_INFLUX) || kn->kn_filter != EVFILT_PROC || (kn->kn_savedflags & NOTE_TRACK) == 0) {
      mtx_unlock(&kq->kq_mutex);
      continue;
    }
    // Registering the child's note allocates and takes this queue's mutex, so both locks must go.
    // Flux keeps the parent's note alive, and on the list, until the walk resumes from it.
    kn->kn_state |= KNS_INFLUX;
    mtx_unlock(&kq->kq_mutex);
    kn_list_unlock(list);
    // The new note copies the parent's filter flags and user data, takes the child's pid as
    // identifier and carries the parent's pid as data. NOTE_TRACK is copied too, so grandchildren
    // are followed as well.
    struct kevent kev = {static_cast<uint32_t>(pid), kn->kn_filter,
                         static_cast<uint16_t>(kn->kn_flags | EV_ADD | EV_ENABLE | EV_FLAG1), kn->kn_savedflags,
                         static_cast<int32_t>(kn->kn_id), kn->kn_event.udata};
    int error = kqueue_register(kq, &kev, nullptr, 0);
    bool fired = kn->kn_ops->f_event(kn, static_cast<long>(NOTE_FORK | static_cast<uint32_t>(pid)));
    mtx_lock(&kq->kq_mutex);
    if (fired) knote_activate(kn);
    // Registration uses no-wait allocation and can fail; the user learns from NOTE_TRACKERR that a
    // child is not being followed.
    if (error != 0) kn->kn_fflags |= NOTE_TRACKERR;
    kn->kn_state &= ~KNS_INFLUX;
    kq_flux_wakeup(kq);
    mtx_unlock(&kq->kq_mutex);
    kn_list_lock(list);
  }
  kn_list_unlock(list);
}

// Destroys a note in flux: off its queue's lists, the file and filter
// references released.
void knote_drop(struct knote *kn, struct thread *td) {
  struct kqueue *kq = kn->kn_queue;
  mtx_lock(&kq->kq_mutex);
  if (kn->kn_ops->f_isfd)
    notelist::of(kq->kq_fdlists[kn->kn_id]).remove(kn);
  else
    notelist::of(hash_bucket(kq, kn->kn_id)).remove(kn);
  if (kn->kn_state & KNS_QUEUED) {
    pendq::of(kq->kq_pending).remove(kn);
    kn->kn_state &= ~KNS_QUEUED;
    kq->kq_npending--;
  }
  kq_flux_wakeup(kq);
  mtx_unlock(&kq->kq_mutex);
  if (kn->kn_ops->f_isfd) (void)fdrop(kn_fp(kn), td);
  // Released by filter number, not through kn_ops, because a file type may have replaced kn_ops
  // while the reference was counted on the table slot.
  kqueue_fo_release(kn->kn_filter);
  kn->kn_ops = nullptr;
  uma_zfree(knote_zone, kn);
}

namespace {
// Detaches only if the filter is still attached: an exited process or a cleared list has already
// set KNS_DETACHED. The detach runs without kq_mutex, since it takes list locks that come earlier
// in the order.
void knote_detach_drop(struct knote *kn, struct thread *td) {
  if (!(kn->kn_state & KNS_DETACHED) && kn->kn_ops->f_detach != nullptr) kn->kn_ops->f_detach(kn);
  knote_drop(kn, td);
}
}  // namespace

// Removes the notes for a closing descriptor from every queue of this descriptor table. The slot
// count and list head are read again on each turn, because kq_mutex is dropped while a note is
// destroyed and the array may be replaced meanwhile.
extern "C" void knote_fdclose(struct thread *td, int fd) {
  struct filedesc *fdp = td->td_proc->p_fd;
  for (struct kqueue *kq : iterate(kqlist::of(fdp->fd_kqueues))) {
    mtx_lock(&kq->kq_mutex);
    bool dropped = false;
    while (kq->kq_fdslots > fd && !notelist::of(kq->kq_fdlists[fd]).empty()) {
      struct knote *kn = kq->kq_fdlists[fd].slh_first;
      if (kn->kn_state & KNS_INFLUX) {
        if (dropped) kq_flux_wakeup(kq);
        kq->kq_flags |= KQF_FLUXWAIT;
        msleep(kq, &kq->kq_mutex, kKqPri, "kqflxwt", 0);
        dropped = false;
        continue;
      }
      kn->kn_state |= KNS_INFLUX;
      mtx_unlock(&kq->kq_mutex);
      knote_detach_drop(kn, td);
      dropped = true;
      mtx_lock(&kq->kq_mutex);
    }
    kq_flux_wakeup(kq);
    mtx_unlock(&kq->kq_mutex);
  }
}

// ---- queues --------------------------------------------------------------------

namespace {
int kqueue_read(struct file *, struct uio *, struct ucred *, int, struct thread *) { return ENXIO; }
int kqueue_ioctl(struct file *, u_long, void *, struct ucred *, struct thread *) { return ENOTTY; }
int kqueue_poll(struct file *fp, int events, struct ucred *, struct thread *td);
int kqueue_kqfilter(struct file *fp, struct knote *kn);
int kqueue_stat(struct file *, struct stat *sb, struct ucred *, struct thread *) {
  memset(sb, 0, sizeof *sb);
  sb->st_mode = S_IFIFO;
  return 0;
}
int kqueue_close(struct file *fp, struct thread *td);

void filt_kqdetach(struct knote *kn) {
  auto *kq = static_cast<struct kqueue *>(kn_fp(kn)->f_object);
  knlist_remove(&kq->kq_select.si_note, kn, 0);
}
int filt_kqueue(struct knote *kn, long) {
  auto *kq = static_cast<struct kqueue *>(kn_fp(kn)->f_object);
  kn->kn_data = kq->kq_npending;
  return kn->kn_data > 0;
}
constexpr struct filterops kqread_filtops = {1, nullptr, filt_kqdetach, filt_kqueue};

// Fires the notes of queues that watch this one. The list's lock is this queue's own mutex, so
// knote gets islocked 1; for each note it then locks a second queue, which is why kq_global is
// held.
void kqueue_task(void *arg, int) {
  auto *kq = static_cast<struct kqueue *>(arg);
  mtx_lock(&kq_global);
  mtx_lock(&kq->kq_mutex);
  knote(&kq->kq_select.si_note, 0, 1);
  kq->kq_flags &= ~KQF_TASKQUEUED;
  // kqueue_close is waiting for this task before it frees the queue. It can go on only when
  // kq_mutex is released below, the task's last use of the queue.
  if (kq->kq_flags & KQF_TASKDRAIN) wakeup(&kq->kq_flags);
  mtx_unlock(&kq->kq_mutex);
  mtx_unlock(&kq_global);
}
}  // namespace

const struct fileops kqueueops = {kqueue_read, kqueue_read, kqueue_ioctl, kqueue_poll, kqueue_kqfilter,
                                  kqueue_stat, kqueue_close, 0};

// Takes a reference that kqueue_release gives back. The file's mutex is kept until kq_mutex is
// held, so the queue pointer stays valid in between. A queue that has begun to close yields EBADF,
// so its count can only fall.
extern "C" int kqueue_aquire(struct file *fp, struct kqueue **kqp) {
  mtx_lock(fp->f_mutexp);
  auto *kq = static_cast<struct kqueue *>(fp->f_object);
  if (fp->f_kind != FTYPE_KQUEUE || kq == nullptr) {
    mtx_unlock(fp->f_mutexp);
    return EBADF;
  }
  *kqp = kq;
  mtx_lock(&kq->kq_mutex);
  mtx_unlock(fp->f_mutexp);
  if (kq->kq_flags & KQF_CLOSING) {
    mtx_unlock(&kq->kq_mutex);
    return EBADF;
  }
  kq->kq_refs++;
  mtx_unlock(&kq->kq_mutex);
  return 0;
}

extern "C" void kqueue_release(struct kqueue *kq, int locked) {
  if (!locked) mtx_lock(&kq->kq_mutex);
  // The count starts at 0 and kqueue_close takes a reference itself, so a fall to 1 means that
  // only the closer is left.
  if (--kq->kq_refs == 1) wakeup(&kq->kq_refs);
  if (!locked) mtx_unlock(&kq->kq_mutex);
}

extern "C" int sys_kqueue(struct thread *td, const uint32_t *) {
  struct filedesc *fdp = td->td_proc->p_fd;
  struct file *fp;
  int fd;
  int error = falloc(td, &fp, &fd);
  if (error != 0) return error;
  auto *kq = static_cast<struct kqueue *>(malloc(sizeof(struct kqueue), M_KQUEUE, M_WAITOK | M_ZERO));
  mtx_init(&kq->kq_mutex, "kqueue", nullptr, MTX_DEF | MTX_DUPOK);
  pendq::of(kq->kq_pending).init();
  kq->kq_table = fdp;
  // The list of watching notes shares the queue's own mutex, so kqueue_task and filt_kqueue see
  // kq_npending under the same lock that guards the list.
  knlist_init(&kq->kq_select.si_note, &kq->kq_mutex, nullptr, nullptr, nullptr);
  TASK_INIT(&kq->kq_wakeup_task, 0, kqueue_task, kq);
  fdtable_lock_fast(fdp);
  // Entering the queue in its table's list lets knote_fdclose find it when a descriptor closes.
  kqlist::of(fdp->fd_kqueues).insert_head(kq);
  fdtable_unlock_fast(fdp);
  mtx_lock(fp->f_mutexp);
  fp->f_mode = FMODE_READ | FMODE_WRITE;
  fp->f_kind = FTYPE_KQUEUE;
  fp->f_fops = &kqueueops;
  fp->f_object = kq;
  mtx_unlock(fp->f_mutexp);
  (void)fdrop(fp, td);
  td->td_retval[0] = fd;
  return 0;
}

namespace {
// Makes room for the note's identifier: a descriptor slot or the hash.
int kqueue_expand(struct kqueue *kq, const struct filterops *fops, uint32_t ident, int waitok) {
  int mflag = waitok ? M_WAITOK : M_NOWAIT;
  if (fops->f_isfd) {
    if (kq->kq_fdslots > static_cast<int>(ident)) return 0;
    int size = kq->kq_fdslots;
    while (size <= static_cast<int>(ident)) size += KQ_FD_STEP;
    auto *heads = static_cast<slist_head<struct knote> *>(malloc(size * sizeof(slist_head<struct knote>), M_KQUEUE, mflag));
    if (heads == nullptr) return ENOMEM;
    mtx_lock(&kq->kq_mutex);
    // The allocation ran without the mutex, so another thread may have grown the array enough
    // already; then this copy is thrown away. If it grew by less, the new size still exceeds both
    // the identifier and the old count, and the copy below fits.
    if (kq->kq_fdslots > static_cast<int>(ident)) {
      mtx_unlock(&kq->kq_mutex);
      free(heads, M_KQUEUE);
      return 0;
    }
    // Each list is reached only from its head, so copying the heads moves whole lists without
    // touching a note.
    if (kq->kq_fdlists != nullptr) memcpy(heads, kq->kq_fdlists, kq->kq_fdslots * sizeof(*heads));
    for (int i = kq->kq_fdslots; i < size; i++) heads[i].slh_first = nullptr;
    slist_head<struct knote> *old = kq->kq_fdlists;
    kq->kq_fdlists = heads;
    kq->kq_fdslots = size;
    mtx_unlock(&kq->kq_mutex);
    if (old != nullptr) free(old, M_KQUEUE);
    return 0;
  }
  if (kq->kq_hashmask != 0) return 0;
  auto *hash = static_cast<slist_head<struct knote> *>(
      malloc(KQ_HASH_SIZE * sizeof(slist_head<struct knote>), M_KQUEUE, mflag | M_ZERO));
  if (hash == nullptr) return ENOMEM;
  mtx_lock(&kq->kq_mutex);
  // Two threads can both allocate a table; the first to get the mutex installs its own, and the
  // other frees its copy.
  if (kq->kq_hashmask == 0) {
    kq->kq_hash = hash;
    kq->kq_hashmask = KQ_HASH_SIZE - 1;
    hash = nullptr;
  }
  mtx_unlock(&kq->kq_mutex);
  if (hash != nullptr) free(hash, M_KQUEUE);
  return 0;
}
}  // namespace

// Finds the note for the change and creates, updates or deletes it. With waitok 0 memory shortage
// gives ENOMEM instead of a sleep. td may be null, as from knote_fork, and the queue's own
// descriptor table is used then.
extern "C" int kqueue_register(struct kqueue *kq, struct kevent *kev, struct thread *td, int waitok) {
  const struct filterops *fops = kqueue_fo_find(kev->filter);
  if (fops == nullptr) return EINVAL;
  // Allocated before the lookup, as sleeping for memory is not possible under kq_mutex. If a note
  // exists already, the spare is freed at the end, and a failed no-wait allocation does not
  // matter.
  auto *tkn = static_cast<struct knote *>(uma_zalloc(knote_zone, (waitok ? M_WAITOK : M_NOWAIT) | M_ZERO));
  struct file *fp = nullptr;
  struct knote *kn = nullptr;
  bool global = false;
  int error = 0;
  for (;;) {  // find the existing note
    if (fops->f_isfd) {
      struct filedesc *fdp = td != nullptr ? td->td_proc->p_fd : kq->kq_table;
      fdtable_lock(fdp);
      int fd = static_cast<int>(kev->ident);
      if (fd < 0 || fd >= fdp->fd_tablesize || (fp = fdp->fd_ofiles[fd]) == nullptr) {
        fdtable_unlock(fdp);
        error = EBADF;
        goto done;
      }
      // This reference keeps the file alive once the table is unlocked. It passes to a new note,
      // or is dropped at the end if the note already existed.
      file_hold(fp);
      // Growing the array must not sleep while the table is locked. If the quick try fails, the
      // lock and file are released, the array grows with the caller's waitok, and the lookup
      // starts over because the descriptor may have been closed or reused.
      if ((kev->flags & EV_ADD) && kq->kq_fdslots <= fd && kqueue_expand(kq, fops, kev->ident, 0) != 0) {
        fdtable_unlock(fdp);
        (void)fdrop(fp, td);
        fp = nullptr;
        error = kqueue_expand(kq, fops, kev->ident, waitok);
        if (error != 0) goto done;
        continue;
      }
      if (fp->f_kind == FTYPE_KQUEUE) {
        // A queue cannot watch itself. Watching another queue needs both mutexes later on, so
        // kq_global is taken now, before kq_mutex.
        if (fp->f_object == kq) {
          fdtable_unlock(fdp);
          error = EINVAL;
          goto done;
        }
        mtx_lock(&kq_global);
        global = true;
      }
      fdtable_unlock(fdp);
      mtx_lock(&kq->kq_mutex);
      if (static_cast<int>(kev->ident) < kq->kq_fdslots)
        for (struct knote *k : iterate(notelist::of(kq->kq_fdlists[kev->ident])))
          if (k->kn_filter == kev->filter) {
            kn = k;
            break;
          }
    } else {
      // The result can be ignored: if there is still no table, the check before the note is
      // inserted returns ENOMEM.
      if (kev->flags & EV_ADD) (void)kqueue_expand(kq, fops, kev->ident, waitok);
      mtx_lock(&kq->kq_mutex);
      if (kq->kq_hashmask != 0)
        for (struct knote *k : iterate(notelist::of(hash_bucket(kq, kev->ident))))
          if (k->kn_id == kev->ident && k->kn_filter == kev->filter) {
            kn = k;
            break;
          }
    }
    // Everything held is released before the sleep, or the thread that owns the note might be
    // blocked. The search then starts from the beginning, since the note may be gone and the
    // descriptor may name another file.
    if (kn != nullptr && (kn->kn_state & KNS_INFLUX)) {
      if (fp != nullptr) {
        (void)fdrop(fp, td);
        fp = nullptr;
      }
      if (global) {
        mtx_unlock(&kq_global);
        global = false;
      }
      kq->kq_flags |= KQF_FLUXWAIT;
      msleep(kq, &kq->kq_mutex, kKqPri | kPDrop, "kqflxwt", 0);
      kn = nullptr;
      continue;
    }
    break;
  }
  if (kn == nullptr && (kev->flags & EV_ADD) == 0) {
    mtx_unlock(&kq->kq_mutex);
    error = ENOENT;
    goto done;
  }
  if (kn == nullptr) {
    kn = tkn;
    tkn = nullptr;
    if (kn == nullptr) {
      mtx_unlock(&kq->kq_mutex);
      error = ENOMEM;
      goto done;
    }
    kn->kn_target = fp;
    kn->kn_queue = kq;
    kn->kn_ops = fops;
    fp = nullptr;  // the reference belongs to the note now
    fops = nullptr;
    // The requested events and data are kept apart in the saved fields. kn_fflags and kn_data
    // start at zero, as the filter fills them with what actually happened.
    kn->kn_savedflags = kev->fflags;
    kn->kn_saveddata = kev->data;
    kn->kn_event = *kev;
    kn->kn_fflags = 0;
    kn->kn_data = 0;
    kn->kn_flags &= ~(EV_ADD | EV_DELETE | EV_ENABLE | EV_DISABLE);
    // In flux, because attaching runs without kq_mutex: a second registration of the same event
    // finds this note and waits. Detached, until the filter links the note to its source.
    kn->kn_state = KNS_INFLUX | KNS_DETACHED;
    // Only now is it known whether the list or table exists. fp and fops were already handed to
    // the note, so their references are released here and not at the common exit.
    if (kn->kn_ops->f_isfd ? kq->kq_fdslots <= static_cast<int>(kn->kn_id) : kq->kq_hashmask == 0) {
      mtx_unlock(&kq->kq_mutex);
      kqueue_fo_release(kn->kn_filter);
      if (kn->kn_ops->f_isfd) (void)fdrop(kn_fp(kn), td);
      uma_zfree(knote_zone, kn);
      error = ENOMEM;
      goto done;
    }
    notelist::of(kn->kn_ops->f_isfd ? kq->kq_fdlists[kn->kn_id] : hash_bucket(kq, kn->kn_id)).insert_head(kn);
    mtx_unlock(&kq->kq_mutex);
    error = kn->kn_ops->f_attach(kn);
    if (error != 0) {
      // A failed attach leaves nothing to detach, so the note is dropped directly.
      knote_drop(kn, td);
      goto done;
    }
    kn_list_lock_of(kn);
  } else if (kev->flags & EV_DELETE) {
    kn->kn_state |= KNS_INFLUX;
    mtx_unlock(&kq->kq_mutex);
    knote_detach_drop(kn, td);
    goto done;
  } else {
    kn->kn_state |= KNS_INFLUX;
    mtx_unlock(&kq->kq_mutex);
    kn_list_lock_of(kn);
    // An existing note is not attached again; its wanted events, data and user value are replaced
    // and its other flags stay as they were.
    if (kev->flags & EV_ADD) {
      kn->kn_savedflags = kev->fflags;
      kn->kn_saveddata = kev->data;
      kn->kn_event.udata = kev->udata;
    }
  }
  {
    // Re-evaluate with the list locked, then apply enable and disable.
    struct knlist *knl = kn->kn_list;
    int event = kn->kn_ops->f_event != nullptr ? kn->kn_ops->f_event(kn, 0) : 0;
    mtx_lock(&kq->kq_mutex);
    // KNS_ACTIVE is set but not cleared here, so an event already recorded survives an update.
    if (event) kn->kn_state |= KNS_ACTIVE;
    if (kev->flags & EV_DISABLE) kn->kn_state |= KNS_DISABLED;
    if ((kev->flags & EV_ENABLE) && (kn->kn_state & KNS_DISABLED)) kn->kn_state &= ~KNS_DISABLED;
    // Queues a note that has an event, is enabled and is not yet pending. This catches an event
    // that came while the note was disabled. The bit is cleared only for knote_activate to set it
    // again.
    if ((kn->kn_state & (KNS_ACTIVE | KNS_DISABLED | KNS_QUEUED)) == KNS_ACTIVE) {
      kn->kn_state &= ~KNS_ACTIVE;
      knote_activate(kn);
    }
    kn->kn_state &= ~KNS_INFLUX;
    kq_flux_wakeup(kq);
    mtx_unlock(&kq->kq_mutex);
    // The list pointer was saved earlier because the note may be freed by another thread as soon
    // as flux ends and kq_mutex is released.
    kn_list_unlock_of(knl);
  }
done:
  if (global) mtx_unlock(&kq_global);
  if (fp != nullptr) (void)fdrop(fp, td);
  if (tkn != nullptr) uma_zfree(knote_zone, tkn);
  if (fops != nullptr) kqueue_fo_release(kev->filter);
  return error;
}

// ---- scanning and the system calls -------------------------------------------

namespace {
// Waits for pending notes and copies out up to maxevents events, using keva as a buffer of
// KQ_BATCH entries. A null tsp waits without limit and a zero time only polls. The number
// delivered goes to td_retval.
int kqueue_scan(struct kqueue *kq, int maxevents, struct kevent_copyops *k_ops, const struct timespec *tsp,
                struct kevent *keva, struct thread *td) {
  int count = maxevents;
  if (maxevents == 0) {
    td->td_retval[0] = 0;
    return 0;
  }
  int timeout = 0;
  bool poll = false;
  struct timeval deadline = {};
  struct timeval atv;
  if (tsp != nullptr) {
    atv = {tsp->tv_sec, tsp->tv_nsec / 1000};
    if (itimerfix(&atv) != 0) return EINVAL;
    if (tsp->tv_sec == 0 && tsp->tv_nsec == 0) {
      poll = true;
    } else {
      timeout = atv.tv_sec > 86400 ? 86400 * hz : tvtohz(&atv);
      getmicrouptime(&deadline);
      timevaladd(&deadline, &atv);
    }
  }
  // The marker is placed at the tail to bound one pass: notes put back behind it are not seen
  // twice. It is not counted in kq_npending, so an empty queue still reads as zero.
  auto *marker = static_cast<struct knote *>(uma_zalloc(knote_zone, M_WAITOK | M_ZERO));
  marker->kn_state = KNS_MARKER;
  int nkev = 0, error = 0;
  struct kevent *kevp = keva;
  pendq &pending = pendq::of(kq->kq_pending);
  mtx_lock(&kq->kq_mutex);
retry:
  while (kq->kq_npending == 0) {
    if (poll) goto done;
    kq->kq_flags |= KQF_SLEEP;
    error = msleep(kq, &kq->kq_mutex, kKqPri | kPCatch, "kqread", timeout);
    if (error == EWOULDBLOCK) {
      error = 0;
      goto done;
    }
    // The call is not restarted after a signal, since that would apply the change list a second
    // time and begin the timeout afresh.
    if (error == ERESTART) error = EINTR;
    if (error != 0) goto done;
    // A wakeup does not prove that an event is left, as another thread may have taken it. The time
    // remaining is worked out from the fixed deadline, so repeated wakeups do not lengthen the
    // wait.
    if (tsp != nullptr) {
      struct timeval now;
      getmicrouptime(&now);
      if (timevalcmp(&now, &deadline, >=)) goto done;
      struct timeval left = deadline;
      timevalsub(&left, &now);
      timeout = left.tv_sec > 86400 ? 86400 * hz : tvtohz(&left);
    }
  }
  pending.insert_tail(marker);
  while (count != 0) {
    struct knote *kn = pending.first();
    // Another scanner's marker or a note in flux at the head stops this pass until its owner is
    // done; passing over it would disturb the order.
    if ((kn->kn_state & KNS_MARKER && kn != marker) || (kn->kn_state & KNS_INFLUX)) {
      kq->kq_flags |= KQF_FLUXWAIT;
      msleep(kq, &kq->kq_mutex, kKqPri, "kqflxwt", 0);
      continue;
    }
    pending.remove(kn);
    // Taken off the list but left active, so enabling it later queues it again.
    if ((kn->kn_state & KNS_DISABLED) == KNS_DISABLED) {
      kn->kn_state &= ~KNS_QUEUED;
      kq->kq_npending--;
      continue;
    }
    if (kn == marker) {
      kq_flux_wakeup(kq);
      // The marker came up with nothing collected, meaning each note seen was stale or disabled,
      // so the scan waits again. Otherwise it returns what it has.
      if (count == maxevents) goto retry;
      goto done;
    }
    if (kn->kn_flags & EV_ONESHOT) {
      // The note leaves the queue's count and enters flux before the mutex is dropped. With
      // KNS_QUEUED cleared, knote_drop does not unlink it from the pending list again.
      kn->kn_state &= ~KNS_QUEUED;
      kn->kn_state |= KNS_INFLUX;
      kq->kq_npending--;
      mtx_unlock(&kq->kq_mutex);
      *kevp = kn->kn_event;
      knote_detach_drop(kn, td);
      mtx_lock(&kq->kq_mutex);
    } else {
      kn->kn_state |= KNS_INFLUX;
      mtx_unlock(&kq->kq_mutex);
      bool global = (kn->kn_state & KNS_KQUEUE) != 0;
      // For a note that watches a queue, the list lock is that queue's mutex, and this queue's
      // mutex is taken inside it.
      if (global) mtx_lock(&kq_global);
      struct knlist *knl = kn->kn_list;
      kn_list_lock_of(kn);
      // The condition is tested again at delivery: a queue that was readable when the note fired
      // may have been drained since. Such a note is unqueued and not reported.
      if (kn->kn_ops->f_event(kn, 0) == 0) {
        mtx_lock(&kq->kq_mutex);
        if (global) mtx_unlock(&kq_global);
        kn->kn_state &= ~(KNS_QUEUED | KNS_ACTIVE | KNS_INFLUX);
        kq->kq_npending--;
        kn_list_unlock_of(knl);
        continue;
      }
      *kevp = kn->kn_event;
      mtx_lock(&kq->kq_mutex);
      if (global) mtx_unlock(&kq_global);
      // With EV_CLEAR the state is reset, and the note waits for a new event. Without it the note
      // goes to the tail, still queued and counted, so each later scan reports it until the filter
      // says no.
      if (kn->kn_flags & EV_CLEAR) {
        kn->kn_data = 0;
        kn->kn_fflags = 0;
        kn->kn_state &= ~(KNS_QUEUED | KNS_ACTIVE);
        kq->kq_npending--;
      } else {
        pending.insert_tail(kn);
      }
      kn->kn_state &= ~KNS_INFLUX;
      kn_list_unlock_of(knl);
    }
    kevp++;
    nkev++;
    count--;
    if (nkev == KQ_BATCH) {
      kq_flux_wakeup(kq);
      mtx_unlock(&kq->kq_mutex);
      // Copying to user memory can fault and sleep, so the mutex is dropped; the marker holds the
      // place in the list. On failure nkev is already 0, so the final copy is skipped.
      error = k_ops->k_copyout(k_ops->arg, keva, nkev);
      nkev = 0;
      kevp = keva;
      mtx_lock(&kq->kq_mutex);
      if (error != 0) break;
    }
  }
  // Reached when the event limit is used up or a copy fails, with the marker still listed. The
  // paths that jump past this line have either removed it or never inserted it.
  pending.remove(marker);
done:
  kq_flux_wakeup(kq);
  mtx_unlock(&kq->kq_mutex);
  uma_zfree(knote_zone, marker);
  if (nkev != 0) error = k_ops->k_copyout(k_ops->arg, keva, nkev);
  td->td_retval[0] = maxevents - count;
  return error;
}

int kqueue_poll(struct file *fp, int events, struct ucred *, struct thread *td) {
  struct kqueue *kq;
  if (kqueue_aquire(fp, &kq) != 0) return POLLERR;
  int revents = 0;
  mtx_lock(&kq->kq_mutex);
  if (events & (POLLIN | POLLRDNORM)) {
    if (kq->kq_npending > 0) {
      revents |= events & (POLLIN | POLLRDNORM);
    } else {
      // The thread is recorded under the same mutex that knote_activate runs under, so an event
      // cannot slip in between the empty check and the recording.
      selrecord(td, &kq->kq_select);
      kq->kq_flags |= KQF_SELECT;
    }
  }
  kqueue_release(kq, 1);
  mtx_unlock(&kq->kq_mutex);
  return revents;
}

int kqueue_kqfilter(struct file *fp, struct knote *kn) {
  auto *kq = static_cast<struct kqueue *>(fp->f_object);
  if (kn->kn_filter != EVFILT_READ) return EINVAL;
  // KNS_KQUEUE tells kqueue_scan to take kq_global for this note. Replacing kn_ops sends later
  // event and detach calls to the queue filter.
  kn->kn_state |= KNS_KQUEUE;
  kn->kn_ops = &kqread_filtops;
  knlist_add(&kq->kq_select.si_note, kn, 0);
  return 0;
}

// Destroys every note of a closing queue, descriptor lists first.
void kqueue_drop_all(struct kqueue *kq, slist_head<struct knote> *heads, int n, struct thread *td) {
  for (int i = 0; i < n; i++) {
    while (struct knote *kn = heads[i].slh_first) {
      if (kn->kn_state & KNS_INFLUX) {
        kq->kq_flags |= KQF_FLUXWAIT;
        msleep(kq, &kq->kq_mutex, kKqPri, "kqclo1", 0);
        continue;
      }
      kn->kn_state |= KNS_INFLUX;
      mtx_unlock(&kq->kq_mutex);
      knote_detach_drop(kn, td);
      mtx_lock(&kq->kq_mutex);
    }
  }
}

int kqueue_close(struct file *fp, struct thread *td) {
  struct kqueue *kq;
  int error = kqueue_aquire(fp, &kq);
  if (error != 0) return error;
  struct filedesc *fdp = kq->kq_table;
  mtx_lock(&kq->kq_mutex);
  // From here kqueue_aquire refuses new users, and the sleep lasts until kqueue_release brings the
  // count down to the closer's own reference.
  kq->kq_flags |= KQF_CLOSING;
  if (kq->kq_refs > 1) msleep(&kq->kq_refs, &kq->kq_mutex, kKqPri, "kqclose", 0);
  kqueue_drop_all(kq, kq->kq_fdlists, kq->kq_fdslots, td);
  if (kq->kq_hashmask != 0) kqueue_drop_all(kq, kq->kq_hash, static_cast<int>(kq->kq_hashmask) + 1, td);
  // The queued task holds a plain pointer to this queue, so its memory must outlast the task.
  // kqueue_task wakes the sleeper through the address of kq_flags.
  if (kq->kq_flags & KQF_TASKQUEUED) {
    kq->kq_flags |= KQF_TASKDRAIN;
    msleep(&kq->kq_flags, &kq->kq_mutex, kKqPri, "kqtqdr", 0);
  }
  if (kq->kq_flags & KQF_SELECT) {
    kq->kq_flags &= ~KQF_SELECT;
    selwakeuppri(&kq->kq_select, kKqPri);
  }
  mtx_unlock(&kq->kq_mutex);
  fdtable_lock_fast(fdp);
  kqlist::of(fdp->fd_kqueues).remove(kq);
  fdtable_unlock_fast(fdp);
  knlist_destroy(&kq->kq_select.si_note);
  mtx_destroy(&kq->kq_mutex);
  kq->kq_table = nullptr;
  if (kq->kq_hash != nullptr) free(kq->kq_hash, M_KQUEUE);
  if (kq->kq_fdlists != nullptr) free(kq->kq_fdlists, M_KQUEUE);
  funsetown(&kq->kq_sigowner);
  free(kq, M_KQUEUE);
  fp->f_object = nullptr;
  return 0;
}

void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// The user's lists: change list and event list pointers advance per copy.
struct kevent_uargs {
  uint32_t changelist;
  uint32_t eventlist;
};
int kevent_copyout(void *arg, struct kevent *kevp, int count) {
  auto *ua = static_cast<kevent_uargs *>(arg);
  int error = copyout(kevp, uaddr(ua->eventlist), static_cast<size_t>(count) * sizeof *kevp);
  if (error == 0) ua->eventlist += static_cast<uint32_t>(count) * sizeof *kevp;
  return error;
}
int kevent_copyin(void *arg, struct kevent *kevp, int count) {
  auto *ua = static_cast<kevent_uargs *>(arg);
  int error = copyin(uaddr(ua->changelist), kevp, static_cast<size_t>(count) * sizeof *kevp);
  if (error == 0) ua->changelist += static_cast<uint32_t>(count) * sizeof *kevp;
  return error;
}
}  // namespace

extern "C" int kern_kevent(struct thread *td, int fd, int nchanges, int nevents, struct kevent_copyops *k_ops,
                           const struct timespec *timeout) {
  struct file *fp;
  int error = fget(td, fd, &fp);
  if (error != 0) return error;
  struct kqueue *kq;
  error = kqueue_aquire(fp, &kq);
  if (error != 0) {
    (void)fdrop(fp, td);
    return error;
  }
  struct kevent keva[KQ_BATCH];
  int nerrors = 0;
  while (nchanges > 0) {
    int n = nchanges > KQ_BATCH ? KQ_BATCH : nchanges;
    error = k_ops->k_copyin(k_ops->arg, keva, n);
    if (error != 0) goto done;
    for (int i = 0; i < n; i++) {
      struct kevent *kevp = &keva[i];
      // Strips the flags reserved for the kernel, so that a user cannot pass them on to a filter.
      kevp->flags &= ~EV_SYSFLAGS;
      error = kqueue_register(kq, kevp, td, 1);
      if (error != 0) {
        // With room in the event list, a failed change becomes an EV_ERROR entry there and the
        // remaining changes still run. Without room, the error ends the call, and changes already
        // applied stay in force.
        if (nevents == 0) goto done;
        kevp->flags = EV_ERROR;
        kevp->data = error;
        (void)k_ops->k_copyout(k_ops->arg, kevp, 1);
        nevents--;
        nerrors++;
      }
    }
    nchanges -= n;
  }
  // Failed changes are returned at once without a scan: two bad changes with room for three events
  // give a result of 2 and no waiting.
  if (nerrors != 0) {
    td->td_retval[0] = nerrors;
    error = 0;
    goto done;
  }
  error = kqueue_scan(kq, nevents, k_ops, timeout, keva, td);
done:
  kqueue_release(kq, 0);
  (void)fdrop(fp, td);
  return error;
}

extern "C" int sys_kevent(struct thread *td, const uint32_t *a) {
  struct timespec ts, *tsp = nullptr;
  // The arguments are 32-bit words: queue descriptor, change list, its length, event list, its
  // length, timeout address. The timeout is two 32-bit values, seconds and nanoseconds; a zero
  // address leaves tsp null, and the scan then waits without limit.
  if (a[5] != 0) {
    int32_t uts[2];
    int error = copyin(uaddr(a[5]), uts, sizeof uts);
    if (error != 0) return error;
    ts.tv_sec = uts[0];
    ts.tv_nsec = uts[1];
    tsp = &ts;
  }
  kevent_uargs ua = {a[1], a[3]};
  struct kevent_copyops k_ops = {&ua, kevent_copyout, kevent_copyin};
  return kern_kevent(td, static_cast<int>(a[0]), static_cast<int>(a[2]), static_cast<int>(a[4]), &k_ops, tsp);
}
