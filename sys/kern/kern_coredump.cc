// Core files of processes ended by a signal: their controls, the name a
// core gets from the template, and the file it is written to.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/imgact_elf.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Decides whether a process ended by a signal leaves a core, picks and opens the file, and hands
// the vnode to the process's sv_coredump to be written. coredump is entered with the process lock
// held, drops it after the policy and limit checks, and holds Giant from the naming of the file to
// its close. The name comes from expand_name, which creates numbered files while it looks for an
// unused one. The settings here are exposed as sysctls, so they can change from one dump to the
// next.
int kern_logsigexit = 1;
int do_coredump = 1;
int sugid_coredump = 1;
uid_t sugid_core_uid = 0;
gid_t sugid_core_gid = 0;
int set_core_nodump_flag = 1;
int num_cores = 5;
// With the defaults, a process named sh gets sh.core.0.gz first, then sh.core.1.gz and so on.
char corefilename[1025] = "%N.core.%I";
int compress_user_cores = 1;
int compress_user_cores_gzlevel = -1;
int compress_user_cores_reduce_giant = 1;

namespace {
constexpr size_t kNameBuf = 1024;
// At most ten, because expand_name writes the index as a single digit.
constexpr int kMaxCores = 10;
constexpr u_int kNoteCore = 0x10000000;
constexpr int kAcctCored = 0x8;
constexpr uint32_t kNoDump = 0x1;  // the file flag that keeps a file out of backups

// Works on a copy, so num_cores never holds an unclamped value: writing 25 stores 10 and writing
// -3 stores 0. A plain read leaves at the first return.
int sysctl_debug_num_cores_check(SYSCTL_HANDLER_ARGS) {
  int n = num_cores;
  int error = sysctl_handle_int(oidp, &n, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  num_cores = n < 0 ? 0 : n > kMaxCores ? kMaxCores : n;
  return 0;
}

// Writes the decimal form of v at buf[*len], within `limit` characters.
bool put_text(char *buf, size_t *len, size_t limit, const char *s) {
  size_t n = strlen(s);
  if (*len + n > limit) return false;
  memcpy(buf + *len, s, n);
  *len += n;
  return true;
}

// Creates the name exclusively as a new core: 0, EEXIST or the open's
// error; a failing close leaves its error in *close_error.
int create_exclusive(struct thread *td, const char *name, int *close_error) {
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, 0, SEG_SYS, name, td);
  // O_EXCL makes the open itself the test for an unused name, so two dumps cannot both claim one
  // index. O_NOFOLLOW refuses a symbolic link at the end of the path.
  int flags = O_CREAT | O_EXCL | FMODE_WRITE | O_NOFOLLOW;
  int error = vn_open(&nd, &flags, 0660, -1);
  if (error != 0) return error;
  bool giant = NDHASGIANT(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  (void)VOP_UNLOCK(nd.ni_vp, 0, td);
  *close_error = vn_close(nd.ni_vp, FMODE_WRITE, td->td_ucred, td);
  vfs_unlock_giant(giant);
  return 0;
}

// The root credential a set-id process's core is given away with.
struct ucred *superuser_cred() {
  // The caller owns the one reference and must drop it with crfree.
  struct ucred *cr = crget();
  cr->cr_uid = cr->cr_ruid = cr->cr_svuid = 0;
  cr->cr_ngroups = 1;
  cr->cr_groups[0] = 0;
  return cr;
}
}  // namespace

SYSCTL_INT(_kern, OID_AUTO, logsigexit, CTLFLAG_RW, &kern_logsigexit, 0,
           "Log processes quitting on abnormal signals to syslog(3)");
SYSCTL_INT(_kern, OID_AUTO, coredump, CTLFLAG_RW, &do_coredump, 0, "Enable/Disable coredumps");
SYSCTL_INT(_kern, OID_AUTO, sugid_coredump, CTLFLAG_RW, &sugid_coredump, 0,
           "Enable coredumping set user/group ID processes");
SYSCTL_UINT(_kern, OID_AUTO, sugid_core_uid, CTLFLAG_RW, &sugid_core_uid, 0,
            "UID to use while coredumping set user/group ID processes");
SYSCTL_UINT(_kern, OID_AUTO, sugid_core_gid, CTLFLAG_RW, &sugid_core_gid, 0,
            "GID to use while coredumping set user/group ID processes");
SYSCTL_INT(_kern, OID_AUTO, nodump_coredump, CTLFLAG_RW, &set_core_nodump_flag, 0,
           "Enable setting the NODUMP flag on coredump files");
SYSCTL_STRING(_kern, OID_AUTO, corefile, CTLFLAG_RW, corefilename, sizeof corefilename,
              "process corefile name format string");
SYSCTL_PROC(_debug, OID_AUTO, ncores, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_debug_num_cores_check, "I", "");
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores, CTLFLAG_RW, &compress_user_cores, 0, "");
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores_gzlevel, CTLFLAG_RW, &compress_user_cores_gzlevel, 0,
           "user core gz compression level");
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores_reduce_giant, CTLFLAG_RW, &compress_user_cores_reduce_giant, 0,
           "reduce giant lock usage while compressing core");

// Expands the corefilename template into a buffer the caller frees with M_TEMP. Null means no
// memory, a name too long, or a numbered file that could not be created or closed.
extern "C" char *expand_name(const char *name, uid_t uid, struct thread *td) {
  struct proc *p = td->td_proc;
  auto *buf = static_cast<char *>(malloc(kNameBuf, M_TEMP, M_NOWAIT | M_ZERO));
  if (buf == nullptr) return nullptr;
  const bool compress = compress_user_cores != 0;
  // Leaves room for ".gz" and its terminator: 1020 characters plus 4 fill the 1024 bytes.
  // Uncompressed, 1023 characters fit and the zeroed buffer supplies the terminator.
  const size_t limit = compress ? kNameBuf - 4 : kNameBuf - 1;
  size_t len = 0;
  long index_at = -1;
  bool fits = true;
  for (const char *f = corefilename; *f != '\0' && fits; f++) {
    if (*f != '%') {
      fits = len < limit;
      if (fits) buf[len++] = *f;
      continue;
    }
    char num[16];
    switch (*++f) {
      case '%':
        fits = put_text(buf, &len, limit, "%");
        break;
      case 'H':
        fits = put_text(buf, &len, limit, hostname);
        break;
      case 'I':
        index_at = static_cast<long>(len);
        fits = put_text(buf, &len, limit, "0");
        break;
      case 'N':
        fits = put_text(buf, &len, limit, name);
        break;
      case 'P':
        snprintf(num, sizeof num, "%u", static_cast<u_int>(p->p_pid));
        fits = put_text(buf, &len, limit, num);
        break;
      case 'U':
        snprintf(num, sizeof num, "%u", static_cast<u_int>(uid));
        fits = put_text(buf, &len, limit, num);
        break;
      case '\0':
        // Steps back so that the loop's own increment lands on the terminator instead of passing
        // it.
        f--;  // a trailing '%' ends the template
        break;
      default:
        // An unknown letter is logged and adds nothing to the name.
        kern_log(LOG_ERR, "Unknown format character %c in `%s'\n", *f, corefilename);
        break;
    }
  }
  if (!fits) {
    kern_log(LOG_ERR, "pid %ld (%s), uid (%lu): corename is too long\n", static_cast<long>(p->p_pid), name,
             static_cast<u_long>(uid));
    free(buf, M_TEMP);
    return nullptr;
  }
  if (compress) memcpy(buf + len, ".gz", 4);
  if (index_at < 0) return buf;
  // Tries 0 up to num_cores - 1 and stops at the first name that did not exist, leaving an empty
  // file for coredump to open.
  for (int i = 0; i < num_cores; i++) {
    buf[index_at] = static_cast<char>('0' + i);
    int close_error = 0;
    int error = create_exclusive(td, buf, &close_error);
    if (error == EEXIST) continue;
    if (error == 0 && close_error == 0) return buf;
    if (error == 0)
      kern_log(LOG_ERR, "pid %d (%s), uid (%u):  Path `%s' failed on close after initial open test, error = %d\n",
               p->p_pid, name, static_cast<u_int>(uid), buf, close_error);
    else
      kern_log(LOG_ERR, "pid %d (%s), uid (%u):  Path `%s' failed on initial open test, error = %d\n", p->p_pid,
               name, static_cast<u_int>(uid), buf, error);
    free(buf, M_TEMP);
    return nullptr;
  }
  // Every index is taken, so the last one tried is reused: with num_cores 5 that is index 4. With
  // num_cores 0 nothing is tried and the digit stays 0.
  return buf;
}

extern "C" int coredump(struct thread *td) {
  struct proc *p = td->td_proc;
  struct ucred *cred = td->td_ucred;
  // The caller must hold the process lock; it is released on every path out, including the early
  // errors.
  mtx_assert(&p->p_mtx, MA_OWNED);
  KNOTE_LOCKED(&p->p_klist, kNoteCore);
  if (p->p_stops & S_CORE) stopevent(p, S_CORE, 0);
  if (do_coredump == 0 || ((p->p_flag & P_SUGID) && sugid_coredump == 0)) {
    PROC_UNLOCK(p);
    return EFAULT;
  }
  int64_t limit = lim_cur(p, RLIMIT_CORE);
  PROC_UNLOCK(p);
  // A core limit of zero means no core, so no file is created or truncated.
  if (limit == 0) return EFBIG;

  mtx_lock(&Giant);
  struct vnode *vp;
  struct mount *mp;
  bool locked;
  // Each pass names and opens the file anew, since everything is let go before waiting for a
  // suspended file system.
  for (;;) {
    char *name = expand_name(p->p_comm, cred->cr_uid, td);
    if (name == nullptr) {
      mtx_unlock(&Giant);
      return EINVAL;
    }
    struct nameidata nd;
    NDINIT(&nd, LOOKUP, 0, SEG_SYS, name, td);
    int flags = O_CREAT | FMODE_WRITE | O_NOFOLLOW;
    int error = vn_open(&nd, &flags, 0660, -1);
    free(name, M_TEMP);
    if (error != 0) {
      mtx_unlock(&Giant);
      return error;
    }
    // The caller holds Giant already: the lookup's own hold goes now.
    vfs_unlock_giant(NDHASGIANT(&nd));
    NDFREE(&nd, ND_ONLY_BUFFER);
    vp = nd.ni_vp;
    struct vattr va;
    // Only a regular file with a single link is accepted. The check comes before the truncation
    // below, so a device or a file also reachable by another name is left unchanged.
    if (vp->v_type != VREG || VOP_GETATTR(vp, &va, cred, td) != 0 || va.va_nlink != 1) {
      (void)VOP_UNLOCK(vp, 0, td);
      (void)vn_close(vp, FMODE_WRITE, cred, td);
      mtx_unlock(&Giant);
      return EFAULT;
    }
    (void)VOP_UNLOCK(vp, 0, td);
    struct flock lf = {0, 0, 0, F_WRLCK, SEEK_SET};
    // The lock is advisory and not waited for; the dump goes ahead without it, and locked records
    // whether there is one to release.
    locked = VOP_ADVLOCK(vp, p, F_SETLK, &lf, F_FLOCK) == 0;
    // Asks for write access without sleeping, because the vnode is open and perhaps locked here.
    // If writes are suspended, both are given up, the thread sleeps until they resume, and the
    // loop starts over.
    if (vn_start_write(vp, &mp, WS_NOWAIT) == 0) break;
    if (locked) {
      lf.l_type = F_UNLCK;
      (void)VOP_ADVLOCK(vp, p, F_UNLCK, &lf, F_FLOCK);
    }
    error = vn_close(vp, FMODE_WRITE, cred, td);
    if (error == 0) error = vn_start_write(nullptr, &mp, WS_SLEEP_ONLY | WS_PCATCH);
    if (error != 0) {
      mtx_unlock(&Giant);
      return error;
    }
  }

  (void)VOP_LEASE(vp, td, cred, LEASE_WRITE);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  struct vattr va;
  VATTR_NULL(&va);
  // Cuts an existing core to nothing, so a shorter new one leaves no old data at its end.
  va.va_size = 0;
  if (set_core_nodump_flag) va.va_flags = kNoDump;
  if (VOP_SETATTR(vp, &va, cred, td) != 0 && set_core_nodump_flag) {
    // A file system without the flag refuses the whole change: the old
    // core's tail must still go.
    VATTR_NULL(&va);
    va.va_size = 0;
    (void)VOP_SETATTR(vp, &va, cred, td);
  }
  if (p->p_flag & P_SUGID) {
    // The file is given to the configured owner with a root credential, because the process's own
    // may not be allowed to change ownership.
    struct ucred *root = superuser_cred();
    VATTR_NULL(&va);
    va.va_uid = sugid_core_uid;
    va.va_gid = sugid_core_gid;
    (void)VOP_SETATTR(vp, &va, root, td);
    crfree(root);
  }
  (void)VOP_UNLOCK(vp, 0, td);

  PROC_LOCK(p);
  p->p_acflag |= kAcctCored;
  PROC_UNLOCK(p);
  // An ABI without a dump routine yields ENOSYS, and the file stays behind empty.
  int error = p->p_sysent->sv_coredump != nullptr ? p->p_sysent->sv_coredump(td, vp, limit) : ENOSYS;
  if (locked) {
    struct flock lf = {0, 0, 0, F_UNLCK, SEEK_SET};
    (void)VOP_ADVLOCK(vp, p, F_UNLCK, &lf, F_FLOCK);
  }
  // Pairs with the successful vn_start_write that ended the loop.
  vn_finished_write(mp);
  int cerr = vn_close(vp, FMODE_WRITE, cred, td);
  mtx_unlock(&Giant);
  // The dump's own error takes precedence; a close error is reported only if the dump succeeded.
  return error != 0 ? error : cerr;
}
