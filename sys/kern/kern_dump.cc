// Live dumps: requests from sysctl and kernel code, the dump process, the
// checks that space dumps out, the file dump device and the listeners.

#include "net/netisr.h"
#include "sys/livedump.h"

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/kthread.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"

#include <utility>

int live_dump_state;
int live_dump_min_interval = 300;
const char *live_dump_file_g = LIVE_DUMP_FILE;

namespace {
struct timeval last_live_dump_time;
char *kern_live_dump_wchan;
char dump_string_wchan[DUMP_REASON_LEN];
dump_listener_t *dump_listeners[DUMP_LISTENERS];
int live_core_dump_kind;
struct live_scratch_pad scratch_pad;

// The live dump serialises on Giant while the network stack needs it.
bool need_giant() { return debug_mpsafenet == 0; }

struct giant_if_needed {
  bool held;
  giant_if_needed() : held(need_giant() && mtx_initialized(&Giant)) {
    if (held) mtx_lock(&Giant);
  }
  ~giant_if_needed() {
    if (held) mtx_unlock(&Giant);
  }
};

constexpr size_t kMaxPath = 1024;
}  // namespace

extern "C" {

int dump_listener_register(dump_listener_t *fn) {
  for (auto &slot : dump_listeners) {
    if (slot == nullptr) {
      slot = fn;
      return 0;
    }
  }
  return ENOMEM;
}

void dump_report(int phase, int flags) {
  for (auto *fn : dump_listeners)
    if (fn != nullptr) fn(phase, flags);
}

int file_dumper_init(struct dumperinfo *di, const char *path) {
  if (di == nullptr) return EINVAL;
  bzero(di, sizeof *di);
  bzero(&scratch_pad, sizeof scratch_pad);
  struct vnode *vp = nullptr;
  u_int blksize = 512;
  int error = live_dump_file_create(path, &vp, &blksize);
  if (error != 0) {
    kern_log(LOG_ERR, "%s: Failed to create %s, %d, Live dump not created\n", "file_dumper_init", path, error);
    return error;
  }
  scratch_pad.td = curthread;
  scratch_pad.vp = vp;
  scratch_pad.di = di;
  di->dumper = file_dumper;
  di->priv = &scratch_pad;
  di->blocksize = blksize;
  di->mediaoffset = 0;
  di->mediasize = 4294967295LL;
  return 0;
}

int file_dumper(void *priv, void *virtual_, vm_offset_t, off_t, size_t length) {
  if (length == 0) return 0;
  auto *sp = static_cast<struct live_scratch_pad *>(priv);
  return live_dump_file_write(sp->vp, virtual_, length);
}

int file_dumper_close(struct dumperinfo *di) {
  if (di == nullptr || di->priv == nullptr) return EINVAL;
  auto *sp = static_cast<struct live_scratch_pad *>(di->priv);
  if (sp->vp == nullptr) return 0;
  live_dump_file_close(sp->vp);
  sp->vp = nullptr;
  return 0;
}

int kern_can_do_live_dump(void) {
  if (curthread == nullptr) return EINVAL;
  if (live_dump_state == LIVE_DUMP_RUNNING) return EBUSY;
  struct timeval now;
  microtime(&now);
  // Measured from zero before the first dump: a clock that reads under the
  // interval since 1970 refuses too.
  int64_t since = int64_t(now.tv_sec) - last_live_dump_time.tv_sec;
  if (now.tv_usec < last_live_dump_time.tv_usec) since--;
  if (since < live_dump_min_interval) return EBUSY;
  if (live_dump_file_exists(live_dump_file_g)) return EEXIST;
  return 0;
}

void dump_live(int flags) {
  live_dump_state = LIVE_DUMP_RUNNING;
  dump_report(1, flags);
  const char *root = init_chroot_path;
  char path[kMaxPath];
  const char *file = live_dump_file_g;
  if (root[0] != '\0') {
    if (strlen(root) + strlen(live_dump_file_g) + 2 > kMaxPath) {
      kern_log(LOG_ERR, "path cannot be fit into MAXPATHLEN %s + %s\n", root, live_dump_file_g);
      live_dump_state = LIVE_DUMP_NONE;
      dump_report(0, flags);
      return;
    }
    snprintf(path, sizeof path, "%s/%s", root, live_dump_file_g);
    file = path;
  }
  struct dumperinfo di;
  if (file_dumper_init(&di, file) == 0) {
    doadump(&di, 1);
    microtime(&last_live_dump_time);
    live_dump_state = LIVE_DUMP_DONE;
  } else {
    // A dump that could not be taken leaves no dump behind to collect, so
    // later requests are not refused as if one were under way.
    live_dump_state = LIVE_DUMP_NONE;
  }
  dump_report(0, flags);
  file_dumper_close(&di);
}

namespace {
// Points a process's missing current and root directories at the root so
// that the dump path resolves; which slots it filled.
struct filled_dirs {
  bool cdir = false, rdir = false;
};
filled_dirs fill_missing_dirs(struct filedesc *fdp) {
  filled_dirs f;
  if (fdp == nullptr || rootvnode == nullptr) return f;
  fdtable_lock_fast(fdp);
  if (fdp->fd_curdir == nullptr) {
    vref(rootvnode);
    fdp->fd_curdir = rootvnode;
    f.cdir = true;
  }
  if (fdp->fd_rootdir == nullptr) {
    vref(rootvnode);
    fdp->fd_rootdir = rootvnode;
    f.rdir = true;
  }
  fdtable_unlock_fast(fdp);
  return f;
}
void drop_filled_dirs(struct filedesc *fdp, filled_dirs f) {
  if (!f.cdir && !f.rdir) return;
  struct vnode *cdir = nullptr, *rdir = nullptr;
  fdtable_lock_fast(fdp);
  if (f.cdir) std::swap(cdir, fdp->fd_curdir);
  if (f.rdir) std::swap(rdir, fdp->fd_rootdir);
  fdtable_unlock_fast(fdp);
  if (cdir != nullptr) vrele(cdir);
  if (rdir != nullptr) vrele(rdir);
}
}  // namespace

int kern_do_live_dump(int flags, const char *reason) {
  if (curthread == nullptr) return EINVAL;
  struct filedesc *fdp = curthread->td_proc != nullptr ? curthread->td_proc->p_fd : nullptr;
  filled_dirs filled = fill_missing_dirs(fdp);
  int error = kern_can_do_live_dump();
  if (error != 0) {
    kern_log(LOG_ERR, "%s: Request for live dump refused - error %d\n", "kern_do_live_dump", error);
  } else {
    struct timeval start, end;
    microtime(&start);
    dump_live(flags);
    microtime(&end);
    kern_log(LOG_DEBUG, "%s: Took %ld seconds to dump, reason %s\n", "kern_do_live_dump",
             static_cast<long>(end.tv_sec - start.tv_sec), reason);
  }
  drop_filled_dirs(fdp, filled);
  return error;
}

int kern_request_live_dump_proc(const char *reason) {
  giant_if_needed g;
  if (kern_live_dump_wchan != nullptr) return EBUSY;
  strlcpy(dump_string_wchan, reason, sizeof dump_string_wchan);
  kern_live_dump_wchan = dump_string_wchan;
  printf("%s: Triggered dump\n", "kern_request_live_dump_proc");
  wakeup(&kern_live_dump_wchan);
  return 0;
}

void kern_live_dump_pass(void) {
  if (kern_live_dump_wchan == nullptr) return;
  kern_do_live_dump(1, kern_live_dump_wchan);
  kern_live_dump_wchan = nullptr;
}

void kern_live_dump(void *) {
  giant_if_needed g;
  for (;;) {
    while (kern_live_dump_wchan == nullptr) tsleep(&kern_live_dump_wchan, 344 | PCATCH, "dump_req_wait", 0);
    kern_live_dump_pass();
  }
}

}  // extern "C"

// The live-dump process "kern_dump_proc" waits for requests.
struct proc *kern_live_dump_proc;
static const struct kproc_record kern_live_dump_kp = {
    "kern_dump_proc", [] { kern_live_dump(nullptr); }, &kern_live_dump_proc};
SYSINIT(kern_live_dump, SI_SUB_KTHREAD_LATE, SI_ORDER_ANY, kproc_start, &kern_live_dump_kp);

static int do_live_dump(SYSCTL_HANDLER_ARGS) {
  char buf[DUMP_REASON_LEN];
  snprintf(buf, sizeof buf, "%d", live_core_dump_kind);
  int error = sysctl_handle_string(oidp, buf, sizeof buf, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (buf[0] == '0') {
    live_core_dump_kind = 0;
    return 0;
  }
  if (buf[0] == '1') {
    live_core_dump_kind = 1;
    return kern_request_live_dump_proc("sysctl_dump");
  }
  live_core_dump_kind = 2;
  return kern_request_live_dump_proc(buf);
}

static int kern_reset_live_dump_state(SYSCTL_HANDLER_ARGS) {
  giant_if_needed g;
  int v = live_dump_state;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (v != 0 || live_dump_state == LIVE_DUMP_RUNNING) return EBUSY;
  live_dump_state = LIVE_DUMP_NONE;
  return 0;
}

SYSCTL_INT(_kern, OID_AUTO, live_dump_min_interval, CTLFLAG_RW, &live_dump_min_interval, 0,
           "Minimum interval in secs between live dumps");
SYSCTL_PROC(_kern, OID_AUTO, live_dump_state, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, kern_reset_live_dump_state, "I",
            "");
SYSCTL_PROC(_kern, OID_AUTO, live_core_dump, CTLTYPE_STRING | CTLFLAG_RW, nullptr, DUMP_REASON_LEN, do_live_dump, "A",
            "");
