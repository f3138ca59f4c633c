/*
 * Backs descriptor tests with a fake file type whose operations count calls, record arguments and
 * return results preset in a testobj, reached through the file's f_object. SetUp gives process 0 a
 * fresh descriptor table, and TearDown puts the saved table and credentials back and compares the
 * open file count. In between, open_obj makes descriptors on test objects, spawn starts threads
 * with tables of their own, and call invokes system call handlers on the fixture's thread.
 */
#include "descrip_fixture.h"

#include "sys/mutex.h"
#include "sys/proc.h"
#include <cstring>
#include "sys/uio.h"

namespace {
testobj *obj_of(struct file *fp) { return static_cast<testobj *>(fp->f_object); }

int t_rw(struct file *fp, struct uio *uio, bool write) {
  testobj *o = obj_of(fp);
  (write ? o->writes : o->reads)++;
  // A negative rw_moved moves the whole request, otherwise it caps the transfer: with 10 bytes
  // remaining, 3 moves 3 and leaves 7, while 20 moves 10.
  int n = o->rw_moved >= 0 && o->rw_moved < uio->remaining ? o->rw_moved : uio->remaining;
  // The test object consumes or produces bytes without touching memory.
  uio->remaining -= n;
  uio->offset += n;
  // Returned even when bytes moved, so a test can combine a partial transfer with an error.
  return o->rw_error;
}
int t_read(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *) { return t_rw(fp, uio, false); }
int t_write(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *) { return t_rw(fp, uio, true); }
int t_ioctl(struct file *fp, u_long cmd, void *data, struct ucred *, struct thread *) {
  testobj *o = obj_of(fp);
  o->ioctls++;
  o->last_cmd = cmd;
  o->last_data = data;
  // Only for these commands is data read as an int; for others just the pointer is kept.
  if (cmd == FIONBIO || cmd == FIOASYNC || cmd == FIOSETOWN) o->last_int = *static_cast<int *>(data);
  if (o->reject_ioctl != 0 && cmd == o->reject_ioctl) return EINVAL;
  return 0;
}
int t_poll(struct file *fp, int events, struct ucred *, struct thread *td) {
  testobj *o = obj_of(fp);
  int ready = events & o->poll_ready;
  // The thread is recorded for a wakeup only when none of the requested events is ready.
  if (ready == 0) selrecord(td, &o->sel);
  return ready;
}
void t_rdetach(struct knote *kn) { knlist_remove(&obj_of(kn_fp(kn))->sel.si_note, kn, 0); }
int t_read_event(struct knote *kn, long) {
  kn->kn_data = obj_of(kn_fp(kn))->readable;
  return kn->kn_data > 0;
}
constexpr struct filterops t_read_filtops = {1, nullptr, t_rdetach, t_read_event};
int t_kqfilter(struct file *fp, struct knote *kn) {
  if (kn->kn_filter != EVFILT_READ) return EINVAL;
  kn->kn_ops = &t_read_filtops;
  knlist_add(&obj_of(fp)->sel.si_note, kn, 0);
  return 0;
}
int t_stat(struct file *, struct stat *sb, struct ucred *, struct thread *) {
  // The host's stat record shares the name: fill the kernel's 96 bytes by
  // offset (the mode at 8).
  auto *raw = reinterpret_cast<unsigned char *>(sb);
  memset(raw, 0, 96);
  uint16_t mode = 0010000;
  memcpy(raw + 8, &mode, 2);
  // Above 4294967295, so it does not fit in 32 bits.
  int64_t size = 5000000000;  // too large for the old record
  memcpy(raw + 48, &size, 8);
  uint32_t blksize = 512;
  memcpy(raw + 64, &blksize, 4);
  return 0;
}
int t_close(struct file *fp, struct thread *) {
  obj_of(fp)->closes++;
  return 0;
}
}  // namespace

namespace {
struct thread *fixture_td;  // the running fixture's thread
}

// Closes the descriptors that still refer to this object, since their f_object would dangle once
// it is gone. Does nothing when no fixture is running or its table has already been freed.
testobj::~testobj() {
  if (fixture_td == nullptr || fixture_td->td_proc->p_fd == nullptr) return;
  struct filedesc *fdp = fixture_td->td_proc->p_fd;
  for (int fd = 0; fd <= fdp->fd_highest; fd++) {
    struct file *fp = fdp->fd_ofiles[fd];
    if (fp != nullptr && fp->f_object == this) (void)kern_close(fixture_td, fd);
  }
}

const struct fileops testobj_ops = {t_read, t_write, t_ioctl, t_poll, t_kqfilter, t_stat, t_close, FOF_PASSABLE};

void Descrip::SetUp() {
  KernelThreads::SetUp();
  // These set up global kernel state, so they run once per process however many tests follow.
  static bool once = [] {
    if (mtxpool_sleep == nullptr) mtxpool_sleep = mtx_pool_create("sleep mtxpool", 128, MTX_DEF);
    filelistinit(nullptr);
    selectinit(nullptr);
    knote_init(nullptr);
    kqueue_locks_init(nullptr);
    return true;
  }();
  (void)once;
  maxfiles = maxfilesperproc = 1500;
  // Thread 0 outlives the test: process 0's own table and credentials come
  // back at the end.
  saved_fd_ = main_.p.p_fd;
  saved_td_cred_ = main_.td.td_ucred;
  saved_p_cred_ = main_.p.p_ucred;
  main_.p.p_fd = fdinit(nullptr);
  main_.p.p_leader = &main_.p;
  fixture_td = &main_.td;
  openfiles0_ = openfiles;
}

void Descrip::TearDown() {
  set_nofile(0);
  if (main_.p.p_fd != nullptr) fdfree(&main_.td);
  main_.p.p_fd = saved_fd_;
  main_.td.td_ucred = saved_td_cred_;
  main_.p.p_ucred = saved_p_cred_;
  fixture_td = nullptr;
  for (const given_table &g : given_) {
    if (g.k->p.p_fd == g.fdp) continue;  // the thread's own, for good
    struct filedesc *now = g.k->p.p_fd;
    // fdfree takes a thread, not a table, so the given table is installed just for the call.
    g.k->p.p_fd = g.fdp;
    fdfree(&g.k->td);
    g.k->p.p_fd = now;
  }
  given_.clear();
  // Checked after the tables are freed, because freeing them closes the files they hold.
  EXPECT_EQ(openfiles, openfiles0_) << "files left open";
  KernelThreads::TearDown();
}

kthread *Descrip::spawn(int pri, std::function<void()> body, bool start) {
  // Forked from process 0 as it is outside the test: with its own
  // credentials, not those a test gave the fixture's process.
  struct ucred *td_cred = main_.td.td_ucred, *p_cred = main_.p.p_ucred;
  main_.td.td_ucred = saved_td_cred_;
  main_.p.p_ucred = saved_p_cred_;
  // Created unstarted, so that its table can be replaced before the body runs.
  kthread *k = KernelThreads::spawn(pri, std::move(body), false);
  main_.td.td_ucred = td_cred;
  main_.p.p_ucred = p_cred;
  fdfree(&k->td);
  k->p.p_fd = fdinit(nullptr);
  given_.push_back({k, k->p.p_fd});
  if (start) KernelThreads::start(k);
  return k;
}

int Descrip::open_obj(testobj *obj, uint32_t mode, int16_t kind) {
  // Done on the first open only, so several descriptors can share one object and its note list.
  if (obj->sel.si_note.kl_lockfn == nullptr) knlist_init(&obj->sel.si_note, nullptr, nullptr, nullptr, nullptr);
  struct file *fp;
  int fd;
  int error = falloc(td(), &fp, &fd);
  // Failure comes back as a negative errno, distinct from any descriptor, which is zero or more.
  if (error != 0) return -error;
  mtx_lock(fp->f_mutexp);
  fp->f_mode = mode;
  fp->f_kind = kind;
  fp->f_object = obj;
  fp->f_fops = &testobj_ops;
  mtx_unlock(fp->f_mutexp);
  (void)fdrop(fp, td());
  return fd;
}

void Descrip::set_nofile(int64_t n) {
  // Zero stands for no limit; soft and hard limits are set alike.
  if (n == 0) n = RLIM_INFINITY;
  lim_cur_set(td()->td_proc, RLIMIT_NOFILE, n);
  lim_max_set(td()->td_proc, RLIMIT_NOFILE, n);
}

int Descrip::call(int (*fn)(struct thread *, const uint32_t *), std::initializer_list<uint32_t> args) {
  // Holds at most eight arguments; those not given read as zero.
  uint32_t a[8] = {};
  int i = 0;
  for (uint32_t v : args) a[i++] = v;
  // Preset to -1 so that a result the handler stored, even 0, can be told from none.
  td()->td_retval[0] = -1;
  return fn(td(), a);
}
