// Event queues and the system filters over files of the test object kind,
// through kern_kevent with the lists in kernel memory.

#include <cstring>
#include <vector>

#include "descrip_fixture.h"
#include "sys/eventvar.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/callout.h"
#include "sys/mount.h"
#include "sys/signal.h"
#include "sys/taskqueue.h"
#include "../support/proc_table.h"

extern "C" int sys_kqueue(struct thread *, const uint32_t *);

namespace {

// State shared by the two copy callbacks during one kern_kevent call. cin is how many changes were
// already handed over, so the list can be fetched in several batches; events grows with each batch
// that comes back.
struct lists {
  std::vector<struct kevent> changes;
  size_t cin = 0;
  std::vector<struct kevent> events;
};
// Copies without a bounds check: count must not exceed the changes left, which holds because
// callers pass the list's own length as the change count.
int copy_in(void *arg, struct kevent *kevp, int count) {
  auto *l = static_cast<lists *>(arg);
  memcpy(kevp, &l->changes[l->cin], count * sizeof *kevp);
  l->cin += count;
  return 0;
}
int copy_out(void *arg, struct kevent *kevp, int count) {
  auto *l = static_cast<lists *>(arg);
  l->events.insert(l->events.end(), kevp, kevp + count);
  return 0;
}

struct kevent ev(uint32_t ident, int16_t filter, uint16_t flags, uint32_t fflags = 0, int32_t data = 0,
                 uint32_t udata = 0) {
  return {ident, filter, flags, fflags, data, udata};
}

class Kqueue : public Descrip {
 protected:
  // The descriptor comes back in td_retval[0]; call() gives only the error. EXPECT is used because
  // gtest's ASSERT macros cannot return from a function with a value.
  int kq() {
    EXPECT_EQ(call(sys_kqueue, {}), 0);
    return td()->td_retval[0];
  }
  // One kevent call: the result (or -errno) and the events returned.
  int kevent(int kqfd, std::vector<struct kevent> changes, int nevents, std::vector<struct kevent> *out = nullptr) {
    lists l;
    l.changes = std::move(changes);
    // ops points at the local l, which therefore has to outlive the kern_kevent call.
    struct kevent_copyops ops = {&l, copy_out, copy_in};
    // A zero timeout makes the call poll. With a null one, a test that expects no events would
    // sleep instead of getting 0.
    struct timespec zero = {0, 0};
    // Preset so that a call which succeeds without storing a count shows up as -1, not as a stale
    // result.
    td()->td_retval[0] = -1;
    int error = kern_kevent(td(), kqfd, static_cast<int>(l.changes.size()), nevents, &ops, &zero);
    // Replaces the caller's vector rather than adding to it, so one vector can serve a row of
    // calls. It is filled even when the call failed.
    if (out != nullptr) *out = l.events;
    return error != 0 ? -error : td()->td_retval[0];
  }
};

TEST_F(Kqueue, ChangesAndTheirErrors) {
  int q = kq();
  testobj a;
  int fd = open_obj(&a);
  std::vector<struct kevent> out;
  EXPECT_EQ(kevent(q, {}, 0), 0) << "empty call";

  // A bad descriptor with room: one error event, the other change applied.
  EXPECT_EQ(kevent(q, {ev(55, EVFILT_READ, EV_ADD), ev(fd, EVFILT_READ, EV_ADD, 0, 0, 7)}, 4, &out), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, EV_ERROR);
  EXPECT_EQ(out[0].data, EBADF);
  EXPECT_EQ(out[0].ident, 55u);
  // The note on the object's list shows that the second change was applied although the first one
  // failed.
  EXPECT_FALSE(knlist_empty(&a.sel.si_note));
  EXPECT_EQ(kevent(q, {ev(55, EVFILT_READ, EV_ADD)}, 0), -EBADF) << "without room";

  // EV_ADD again updates the one note.
  a.readable = 5;
  // With room for no events the call only applies changes. The next call collects a single event
  // carrying udata 9, not the 7 given first, so the second add did not make a second note.
  ASSERT_EQ(kevent(q, {ev(fd, EVFILT_READ, EV_ADD, 0, 0, 9)}, 0), 0);
  ASSERT_EQ(kevent(q, {}, 4, &out), 1);
  EXPECT_EQ(out[0].udata, 9u);
  EXPECT_EQ(out[0].data, 5);

  // A note is found by descriptor and filter together: fd has a read note, but no write note to
  // delete.
  EXPECT_EQ(kevent(q, {ev(fd, EVFILT_WRITE, EV_DELETE)}, 0), -ENOENT);
  EXPECT_EQ(kevent(q, {ev(q, EVFILT_READ, EV_ADD)}, 0), -EINVAL) << "a queue watching itself";
  // Filter numbers run from -1 down to -13. One inside that range with no filter behind it gives
  // ENXIO; 0, 1 and -14 lie outside and give EINVAL. Errors are stored positive and negated in the
  // comparison.
  struct row {
    int16_t filter;
    int error;
  } filters[] = {{EVFILT_AIO, ENXIO}, {-11, ENXIO}, {-12, ENXIO}, {-13, ENXIO}, {0, EINVAL}, {1, EINVAL},
                 {-14, EINVAL}};
  for (const auto &r : filters) EXPECT_EQ(kevent(q, {ev(3, r.filter, EV_ADD)}, 0), -r.error) << r.filter;
  EXPECT_EQ(kevent(fd, {}, 0), -EBADF) << "not a queue";
  ASSERT_EQ(call(sys_close, {static_cast<uint32_t>(q)}), 0);
  EXPECT_TRUE(knlist_empty(&a.sel.si_note)) << "closing the queue removes its notes";
}

TEST_F(Kqueue, LevelClearOneshotAndDisable) {
  int q = kq();
  testobj lv, cl, os, ds;
  int l = open_obj(&lv), c = open_obj(&cl), o = open_obj(&os), d = open_obj(&ds);
  ASSERT_EQ(kevent(q,
                   {ev(l, EVFILT_READ, EV_ADD), ev(c, EVFILT_READ, EV_ADD | EV_CLEAR),
                    ev(o, EVFILT_READ, EV_ADD | EV_ONESHOT), ev(d, EVFILT_READ, EV_ADD | EV_DISABLE)},
                   0),
            0);
  // Setting readable tells nobody; knote on the object's list is what makes its notes look at the
  // new state.
  for (testobj *t : {&lv, &cl, &os, &ds}) {
    t->readable = 1;
    knote(&t->sel.si_note, 0, 0);
  }
  std::vector<struct kevent> out;
  // Three of four: the disabled note is held back. This return also resets the EV_CLEAR note and
  // deletes the one-shot note, while the level note stays ready because readable is still 1.
  ASSERT_EQ(kevent(q, {}, 8, &out), 3);
  ASSERT_EQ(kevent(q, {}, 8, &out), 1) << "only the level note again";
  EXPECT_EQ(out[0].ident, static_cast<uint32_t>(l));
  knote(&cl.sel.si_note, 0, 0);
  knote(&os.sel.si_note, 0, 0);
  ASSERT_EQ(kevent(q, {}, 8, &out), 2) << "the cleared note once per arrival; the one-shot note is gone";
  EXPECT_EQ(kevent(q, {ev(o, EVFILT_READ, EV_DELETE)}, 0), -ENOENT);
  // Enabling a note that is not disabled does not look at its source again.
  ASSERT_EQ(kevent(q, {ev(c, EVFILT_READ, EV_ENABLE)}, 8, &out), 1) << "only the level note";
  EXPECT_EQ(out[0].ident, static_cast<uint32_t>(l));
  // With EV_ADD, EV_DELETE is not applied: the note is changed and stays.
  EXPECT_EQ(kevent(q, {ev(c, EVFILT_READ, EV_ADD | EV_DELETE)}, 0), 0);
  EXPECT_EQ(kevent(q, {ev(c, EVFILT_READ, EV_DELETE)}, 0), 0) << "the note was still there";
  // No knote call precedes this for d: its data arrived while the note was disabled, and enabling
  // it is enough to report that.
  ASSERT_EQ(kevent(q, {ev(d, EVFILT_READ, EV_ENABLE)}, 8, &out), 2) << "the enabled note joins the level one";
  // Closing a descriptor clears its notes; a reused number starts bare.
  ASSERT_EQ(call(sys_close, {static_cast<uint32_t>(l)}), 0);
  EXPECT_TRUE(knlist_empty(&lv.sel.si_note));
  testobj fresh;
  // The lowest free number is handed out again, so the new object gets l and the delete below
  // would find any note left over from the old file.
  ASSERT_EQ(open_obj(&fresh), l);
  EXPECT_EQ(kevent(q, {ev(l, EVFILT_READ, EV_DELETE)}, 0), -ENOENT);
}

TEST_F(Kqueue, Dup2OverAWatchedDescriptorRemovesItsNotes) {
  int q = kq();
  testobj a, b;
  int fa = open_obj(&a), fb = open_obj(&b);
  ASSERT_EQ(kevent(q, {ev(fb, EVFILT_READ, EV_ADD)}, 0), 0);
  ASSERT_EQ(call(sys_dup2, {static_cast<uint32_t>(fa), static_cast<uint32_t>(fb)}), 0);
  EXPECT_TRUE(knlist_empty(&b.sel.si_note));
  // dup2 dropped the only reference to b's file, so the object was closed exactly once.
  EXPECT_EQ(b.closes, 1);
}

TEST_F(Kqueue, ForkedTableDropsQueues) {
  int q = kq();
  struct filedesc *child = fdcopy(fdp());
  EXPECT_EQ(child->fd_ofiles[q], nullptr);
  // This thread is never started. Its process only carries the copied table, so that fdfree can
  // release it.
  kthread *k = spawn(120, [] {}, false);
  k->p.p_fd = child;
  fdfree(&k->td);
}

TEST_F(Kqueue, FilterTableRegistration) {
  // A filter whose identifiers are not descriptors (first field 0), which accepts any attach and
  // never fires. Both tables are static because the kernel is given their addresses.
  static const struct filterops mine = {0, [](struct knote *) { return 0; }, nullptr,
                                        [](struct knote *, long) { return 0; }};
  static const struct filterops other = mine;
  EXPECT_EQ(kqueue_add_filteropts(-11, &mine), 0);
  EXPECT_EQ(kqueue_add_filteropts(-11, &other), 0) << "a second call keeps the first";
  int q = kq();
  ASSERT_EQ(kevent(q, {ev(1, -11, EV_ADD)}, 0), 0);
  // A filter cannot be removed while a note uses it; once the note is deleted the removal works,
  // and a second removal finds nothing registered.
  EXPECT_EQ(kqueue_del_filteropts(-11), EBUSY);
  ASSERT_EQ(kevent(q, {ev(1, -11, EV_DELETE)}, 0), 0);
  EXPECT_EQ(kqueue_del_filteropts(-11), 0);
  EXPECT_EQ(kqueue_del_filteropts(-11), EINVAL);
  EXPECT_EQ(kqueue_add_filteropts(-14, &mine), EINVAL);
  EXPECT_EQ(kqueue_del_filteropts(0), EINVAL);
}

TEST_F(Kqueue, ProcessNotes) {
  int q = kq();
  kthread *k = spawn(120, [] {}, false);
  // The list is tied to the process mutex, which is why the knote calls below run under PROC_LOCK
  // and pass 1 for "already locked".
  knlist_init(&k->p.p_klist, &k->p.p_mtx, nullptr, nullptr, nullptr);
  EXPECT_EQ(kevent(q, {ev(99999, EVFILT_PROC, EV_ADD, NOTE_EXIT)}, 0), -ESRCH);
  ASSERT_EQ(kevent(q, {ev(k->p.p_pid, EVFILT_PROC, EV_ADD, NOTE_EXIT | NOTE_FORK | NOTE_TRACK)}, 0), 0);

  // Fork tracking: the child gets a note of its own.
  kthread *c = spawn(120, [] {}, false);
  // The child's list must be ready before knote_fork, which puts the new note on it.
  knlist_init(&c->p.p_klist, &c->p.p_mtx, nullptr, nullptr, nullptr);
  PROC_LOCK(&k->p);
  // The hint carries the event in its high bits and the child's pid in the low ones. This call
  // fires the parent's own note; knote_fork then adds the child's, which makes the two events
  // expected below.
  knote(&k->p.p_klist, static_cast<long>(NOTE_FORK | static_cast<uint32_t>(c->p.p_pid)), 1);
  PROC_UNLOCK(&k->p);
  knote_fork(&k->p.p_klist, c->p.p_pid);
  std::vector<struct kevent> out;
  ASSERT_EQ(kevent(q, {}, 8, &out), 2);
  bool child = false, parent = false;
  for (const auto &e : out) {
    if (e.ident == static_cast<uint32_t>(c->p.p_pid)) {
      child = true;
      EXPECT_EQ(e.fflags & NOTE_CHILD, NOTE_CHILD);
      EXPECT_EQ(e.data, k->p.p_pid);
    } else {
      parent = true;
      EXPECT_EQ(e.fflags & NOTE_FORK, NOTE_FORK);
    }
  }
  EXPECT_TRUE(child && parent);

  // Exit: the note fires once more with EV_EOF and is gone.
  PROC_LOCK(&k->p);
  knote(&k->p.p_klist, static_cast<long>(NOTE_EXIT), 1);
  PROC_UNLOCK(&k->p);
  ASSERT_EQ(kevent(q, {}, 8, &out), 1);
  EXPECT_EQ(out[0].flags & EV_EOF, EV_EOF);
  EXPECT_TRUE(knlist_empty(&k->p.p_klist));

  // A zombie with NOTE_EXIT: immediate.
  proc_table_make_zombie(&k->p);
  ASSERT_EQ(kevent(q, {ev(k->p.p_pid, EVFILT_PROC, EV_ADD, NOTE_EXIT)}, 8, &out), 1);
  EXPECT_EQ(out[0].flags & EV_EOF, EV_EOF);
  EXPECT_EQ(out[0].fflags, NOTE_EXIT);
  // Tracking made a note under the child's own pid. It did not go away with the parent's, so it is
  // deleted here by that pid.
  ASSERT_EQ(kevent(q, {ev(c->p.p_pid, EVFILT_PROC, EV_DELETE)}, 0), 0);
  proc_table_remove(&k->p);  // the hand-made zombie goes; the child stays a stopped kernel thread
}

TEST_F(Kqueue, TimerCountsAndLimit) {
  int q = kq();
  // The extra tick covers the current one, which is already partly over: at 1000 ticks a second,
  // 1500 ms becomes 1501.
  EXPECT_EQ(timertoticks(1500), 1500 * hz / 1000 + 1);
  std::vector<struct kevent> changes;
  // Identifiers 0 to 4095, each with a period of 100 s so that none fires during the test. The
  // first 4095 are accepted; the last is refused with ENOMEM, reported as an event because there
  // is room for one.
  for (uint32_t i = 0; i < 4096; i++) changes.push_back(ev(i, EVFILT_TIMER, EV_ADD, 0, 100000));
  std::vector<struct kevent> out;
  EXPECT_EQ(kevent(q, changes, 1, &out), 1) << "the 4096th timer";
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ident, 4095u);
  EXPECT_EQ(out[0].data, ENOMEM);
  ASSERT_EQ(call(sys_close, {static_cast<uint32_t>(q)}), 0);
}

// The system table hands signal and file-system notes to their own
// subsystems' filters.
TEST_F(Kqueue, SignalAndFileSystemSlots) {
  // A null lock function means the list was not set up yet. Setting it up again would discard
  // whatever it already holds.
  if (main_.p.p_klist.kl_lockfn == nullptr) knlist_init(&main_.p.p_klist, &main_.p.p_mtx, nullptr, nullptr, nullptr);
  // fs_knlist is global, so the static initializer sets it up once even if this test body runs
  // again in the same process.
  static bool fs_list = [] {
    knlist_init(&fs_knlist, nullptr, nullptr, nullptr, nullptr);
    return true;
  }();
  (void)fs_list;
  int q = kq();
  ASSERT_EQ(kevent(q, {ev(SIGUSR1, EVFILT_SIGNAL, EV_ADD), ev(0, EVFILT_FS, EV_ADD)}, 0), 0);
  PROC_LOCK(&main_.p);
  // Signal and process notes share this list, and NOTE_SIGNAL marks the hint as a signal number.
  // One SIGUSR2 and two SIGUSR1 are posted, so the note counts 2.
  for (int sig : {SIGUSR2, SIGUSR1, SIGUSR1}) knote(&main_.p.p_klist, NOTE_SIGNAL | sig, 1);
  PROC_UNLOCK(&main_.p);
  vfs_event_signal(nullptr, VQ_MOUNT, 0);
  std::vector<struct kevent> out;
  ASSERT_EQ(kevent(q, {}, 8, &out), 2);
  for (const auto &e : out) {
    if (e.filter == EVFILT_SIGNAL) {
      EXPECT_EQ(e.ident, static_cast<uint32_t>(SIGUSR1));
      EXPECT_EQ(e.data, 2) << "only its own signal, counted";
    } else {
      EXPECT_EQ(e.filter, EVFILT_FS);
      EXPECT_EQ(e.fflags, static_cast<uint32_t>(VQ_MOUNT));
    }
  }
  ASSERT_EQ(call(sys_close, {static_cast<uint32_t>(q)}), 0);
  // Both lists outlive the queue, so a note left on them would be a dangling pointer for the next
  // test that posts an event.
  EXPECT_TRUE(knlist_empty(&main_.p.p_klist));
  EXPECT_TRUE(knlist_empty(&fs_knlist));
}

// A queue watching another learns of the watched queue's events only when
// the task queue runs the watched queue's wake-up.
TEST_F(Kqueue, WatchedQueueWakesItsWatcherThroughTheTaskQueue) {
  static bool made = [] {
    // The enqueue callback does nothing, so a queued task waits until the test calls
    // taskqueue_run. That makes the moment before the wake-up observable.
    taskqueue_kqueue = taskqueue_create("kqueue", M_WAITOK, [](void *) {}, &taskqueue_kqueue, nullptr);
    return taskqueue_kqueue != nullptr;
  }();
  ASSERT_TRUE(made);
  int outer = kq(), inner = kq();
  testobj a;
  int fd = open_obj(&a);
  ASSERT_EQ(kevent(inner, {ev(fd, EVFILT_READ, EV_ADD)}, 0), 0);
  ASSERT_EQ(kevent(outer, {ev(inner, EVFILT_READ, EV_ADD)}, 0), 0);
  a.readable = 1;
  knote(&a.sel.si_note, 0, 0);
  std::vector<struct kevent> out;
  EXPECT_EQ(kevent(outer, {}, 4, &out), 0) << "before the task ran";
  taskqueue_run(taskqueue_kqueue);
  ASSERT_EQ(kevent(outer, {}, 4, &out), 1);
  EXPECT_EQ(out[0].ident, static_cast<uint32_t>(inner));
  EXPECT_EQ(out[0].data, 1) << "one pending event in the watched queue";
  for (int f : {inner, outer}) ASSERT_EQ(call(sys_close, {static_cast<uint32_t>(f)}), 0);
}

// A 1000 ms timer read after 3.5 s of ticks reports three periods, and its
// count restarts at each return.
TEST_F(Kqueue, TimerReportsPeriodsSinceTheLastReturn) {
  int q = kq();
  ASSERT_EQ(kevent(q, {ev(1, EVFILT_TIMER, EV_ADD, 0, 1000)}, 0), 0);
  // Moves the clock by single ticks. softticks is set to the tick before the new one, so each
  // softclock call handles exactly one tick and no backlog.
  auto run_ticks = [](int n) {
    for (int i = 0; i < n; i++) {
      softticks = ticks;
      ticks++;
      softclock(nullptr);
    }
  };
  // A 1000 ms period is 1001 ticks here, so the timer expires at ticks 1001, 2002 and 3003. The
  // fourth expiry, at 4004, falls in the later run of 1000 ticks and is reported as 1.
  run_ticks(3500);
  std::vector<struct kevent> out;
  ASSERT_EQ(kevent(q, {}, 4, &out), 1);
  EXPECT_EQ(out[0].data, 3);
  // The change asked for EV_ADD alone; the timer filter adds EV_CLEAR itself, which is what resets
  // the count on return.
  EXPECT_EQ(out[0].flags & EV_CLEAR, EV_CLEAR);
  EXPECT_EQ(kevent(q, {}, 4, &out), 0) << "nothing until the next period";
  run_ticks(1000);
  ASSERT_EQ(kevent(q, {}, 4, &out), 1);
  EXPECT_EQ(out[0].data, 1);
  ASSERT_EQ(call(sys_close, {static_cast<uint32_t>(q)}), 0);
}

// A timer of the longest period a user can ask for (just under 2^31 ms):
// its tick count saturates rather than wrapping, and it does not fire.
TEST_F(Kqueue, TimerOfTheLongestPeriodSaturates) {
  int q = kq();
  ASSERT_EQ(kevent(q, {ev(1, EVFILT_TIMER, EV_ADD, 0, 0x7fffffff)}, 0), 0);
  // A few ticks are enough to expose a wrapped, negative count, since such a timer would come due
  // at once.
  for (int i = 0; i < 5; i++) {
    softticks = ticks;
    ticks++;
    softclock(nullptr);
  }
  std::vector<struct kevent> out;
  EXPECT_EQ(kevent(q, {}, 4, &out), 0);
  // At 1000 ticks a second the sum would be 2147483647 + 1, one more than an int holds.
  EXPECT_EQ(timertoticks(0x7fffffff), 0x7fffffff);
  ASSERT_EQ(call(sys_close, {static_cast<uint32_t>(q)}), 0);
}

}  // namespace

#include <random>

#include "support/user_memory.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "vm/uma_int.h"

extern "C" int yield(struct thread *, void *);
extern "C" int sys_poll(struct thread *, const uint32_t *);

namespace {
// zone_foreach takes a plain function with no argument of its own, so the name sought and the
// result pass through these two variables.
const char *zone_name;
int64_t zone_net;
void zone_count(uma_zone_t z) {
  if (strcmp(z->name, zone_name) != 0) return;
  int cachefree;
  uint64_t allocs, frees;
  uma_zone_sumstat(z, &cachefree, &allocs, &frees);
  zone_net = static_cast<int64_t>(allocs - frees);
}
// Items allocated and not yet freed in the named zone, or -1 when no zone has that name.
int64_t zone_in_use(const char *name) {
  zone_name = name;
  zone_net = -1;
  zone_foreach(zone_count);
  return zone_net;
}

// Threads of several processes sharing one table open, duplicate, close,
// watch and poll descriptors, switching after every step; at the end every
// file and note is gone.
TEST_F(Kqueue, SharedTableStressLeavesNothingBehind) {
  // Baselines are taken before the queue is made and compared after the table is freed, so items
  // in use before the test cancel out.
  int64_t files0 = zone_in_use("Files"), notes0 = zone_in_use("KNOTE");
  int open0 = openfiles;
  // Must exist before the threads are set up, since they copy this process's address space and
  // page directory.
  user_memory um(4096, 0x10000, td());
  int q = kq();
  testobj obj;
  obj.readable = 1;
  // Files are attached to obj by hand in the loop, not through open_obj, so its note list is set
  // up here.
  knlist_init(&obj.sel.si_note, nullptr, nullptr, nullptr, nullptr);
  // Each thread's choices follow from its seed. The 48 descriptor numbers are few enough for the
  // threads to hit each other's files often.
  auto body = [&](unsigned seed) {
    std::mt19937 rng(seed);
    struct thread *t = curthread;
    for (int step = 0; step < 400; step++) {
      uint32_t fd = rng() % 48, to = rng() % 48;
      switch (rng() % 6) {
        case 0: {
          struct file *fp;
          int nfd;
          // The new file is already in the shared table, where other threads can find it, so its
          // fields are set under its mutex. falloc also gives the caller a reference; the fdrop
          // returns it and leaves the table's.
          if (falloc(t, &fp, &nfd) == 0) {
            mtx_lock(fp->f_mutexp);
            fp->f_mode = FMODE_READ | FMODE_WRITE;
            fp->f_kind = FTYPE_PIPE;
            fp->f_object = &obj;
            fp->f_fops = &testobj_ops;
            mtx_unlock(fp->f_mutexp);
            (void)fdrop(fp, t);
          }
          break;
        }
        case 1: {
          uint32_t a[2] = {fd, to};
          // The queue's number is neither copied, replaced nor closed, because the kevent steps of
          // all threads need it.
          if (static_cast<int>(to) != q && static_cast<int>(fd) != q) (void)sys_dup2(t, a);
          break;
        }
        case 2:
          if (static_cast<int>(fd) != q) (void)kern_close(t, static_cast<int>(fd));
          break;
        case 3:
        case 4: {
          lists l;
          // Adding or deleting may fail because another thread closed fd or no note exists. The
          // result is ignored; only the final counts matter.
          l.changes = {ev(fd, EVFILT_READ, (rng() & 1) ? EV_ADD : EV_DELETE)};
          struct kevent_copyops ops = {&l, copy_out, copy_in};
          struct timespec zero = {0, 0};
          (void)kern_kevent(t, q, 1, 4, &ops, &zero);
          break;
        }
        case 5: {
          // Two records in this thread's own slice of the user page.
          uint32_t off = (seed % 16) * 16;
          // Each record is 8 bytes: descriptor, wanted events, returned events. Two fill a 16-byte
          // slice; seeds 100, 101, 102 and 7 give offsets 64, 80, 96 and 112, so the slices do not
          // overlap.
          for (int r = 0; r < 2; r++) {
            int32_t pfd = static_cast<int32_t>(r == 0 ? fd : to);
            int16_t events = POLLIN, revents = 0;
            memcpy(um.bytes() + off + r * 8, &pfd, 4);
            memcpy(um.bytes() + off + r * 8 + 4, &events, 2);
            memcpy(um.bytes() + off + r * 8 + 6, &revents, 2);
          }
          // User address, two records and a zero timeout, so poll does not sleep.
          uint32_t a[3] = {um.base() + off, 2, 0};
          EXPECT_EQ(sys_poll(t, a), 0) << "poll reports closed descriptors, never fails";
          break;
        }
      }
      (void)yield(t, nullptr);
    }
  };
  std::vector<kthread *> ks;
  for (unsigned i = 0; i < 3; i++) {
    // The thread gives up its share of the table as its last act, which brings the sharer count
    // back down to the main thread's 1.
    kthread *k = spawn(120, [&, i] {
      body(100 + i);
      fdfree(curthread);
    }, false);
    k->p.p_fd = fdshare(fdp());
    k->p.p_leader = &k->p;
    k->p.p_vmspace = td()->td_proc->p_vmspace;
    k->td.td_pcb->pcb_cr3 = td()->td_pcb->pcb_cr3;
    k->td.td_ucred = td()->td_ucred;
    ks.push_back(k);
  }
  for (kthread *k : ks) start(k);
  // The main thread joins in as a fourth worker; run_all then lets the others finish.
  body(7);
  run_all();
  for (kthread *k : ks) EXPECT_TRUE(k->done);
  EXPECT_EQ(fdp()->fd_sharers, 1);
  // The last sharer's fdfree closes what is still open, the queue included, so it must come before
  // the counts are compared. The fixture then gets an empty table to go on with.
  fdfree(td());
  main_.p.p_fd = fdinit(nullptr);
  EXPECT_EQ(openfiles, open0);
  EXPECT_EQ(zone_in_use("Files"), files0);
  EXPECT_EQ(zone_in_use("KNOTE"), notes0);
}
}  // namespace
