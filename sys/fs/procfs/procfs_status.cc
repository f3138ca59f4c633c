// The text files and links of a process directory: its status line, command
// line, limits, ABI, executable and identity marks, and the link to the
// reader's own directory.

#include "fs/procfs/procfs.h"

#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/jail.h"
#include "sys/kinfo_proc.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sbuf.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr int kMaxArgs = 262144;
constexpr int kCommShown = 19;  // bytes of another process's command name in "cmdline"
constexpr int kPrefixBufSize = 65;
constexpr int64_t kInfinity = 0x7FFFFFFFFFFFFFFF;

constexpr const char *kLimitNames[] = {"cpu", "fsize", "data", "stack", "core", "rss",
                                       "memlock", "nproc", "nofile", "sbsize", "vmem"};
static_assert(sizeof kLimitNames / sizeof kLimitNames[0] == RLIM_NLIMITS);

const void *user(uint32_t addr) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)); }

bool is_read(struct uio *uio) { return uio != nullptr && uio->rw == DIR_READ; }

void put_limit(struct sbuf *sb, int64_t v, const char *end) {
  if (v == kInfinity)
    sbuf_printf(sb, "-1%s", end);
  else
    sbuf_printf(sb, "%llu%s", static_cast<unsigned long long>(v), end);
}

// The first thread's wait message, or "nochan"; the scheduler lock is held.
const char *wait_message(struct proc *p) {
  if (p->p_flag & P_SA) return "-kse- ";
  struct thread *td = FIRST_THREAD_IN_PROC(p);
  if (td != nullptr && td->td_wchan != nullptr && td->td_wmesg != nullptr) return td->td_wmesg;
  return "nochan";
}

}  // namespace

int procfs_docurproc(struct thread *td, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *) {
  sbuf_printf(sb, "%ld", static_cast<long>(td->td_proc->p_pid));
  return 0;
}

int procfs_doprocfile(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *) {
  char *fullpath = nullptr, *freepath = nullptr;
  const char *path = "unknown";
  if (struct vnode *vp = p->p_textvp; vp != nullptr) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    if (vn_fullpath(td, vp, &fullpath, &freepath) == 0) path = fullpath;
    (void)VOP_UNLOCK(vp, 0, td);
  }
  sbuf_printf(sb, "%s", path);
  if (freepath != nullptr) free(freepath, M_TEMP);
  return 0;
}

int procfs_doprocdevid(struct thread *, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *) {
  sbuf_printf(sb, "provider-id");
  return 0;
}

int procfs_doprocdevprefix(struct thread *, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *) {
  sbuf_printf(sb, "provider-prefix");
  return 0;
}

int procfs_doprocproviderid(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *uio) {
  if (!is_read(uio)) return EOPNOTSUPP;
  if (uio->offset != 0) return 0;
  uint16_t id;
  PROC_LOCK(p);
  int error = provider_info_get_proc_provider_id(p, &id);
  PROC_UNLOCK(p);
  if (error == 0) sbuf_printf(sb, "%#x\n", id);
  return error;
}

int procfs_doprocproviderprefix(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb,
                                struct uio *uio) {
  if (!is_read(uio)) return EOPNOTSUPP;
  if (uio->offset != 0) return 0;
  char prefix[kPrefixBufSize];
  PROC_LOCK(p);
  size_t len = sizeof prefix;
  int error = provider_info_get_proc_provider_prefix(p, prefix, &len);
  PROC_UNLOCK(p);
  if (error == 0) {
    prefix[sizeof prefix - 1] = '\0';
    sbuf_printf(sb, "%s", prefix);
  }
  return error;
}

int procfs_doprocoriginid(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *uio) {
  if (!is_read(uio)) return EOPNOTSUPP;
  if (uio->offset != 0) return 0;
  uint32_t id;
  PROC_LOCK(p);
  int error = origin_info_get_proc_origin_id(p, &id);
  PROC_UNLOCK(p);
  if (error == 0) sbuf_printf(sb, "%#x\n", id);
  return error;
}

int procfs_doproctype(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *) {
  const char *name = p->p_sysent != nullptr && p->p_sysent->sv_name != nullptr ? p->p_sysent->sv_name
                                                                                : "Not Available";
  sbuf_printf(sb, "%s\n", name);
  return 0;
}

int procfs_doprocrlimit(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *) {
  PROC_LOCK(p);
  struct plimit *limp = lim_hold(p->p_limit);
  PROC_UNLOCK(p);
  for (int i = 0; i < RLIM_NLIMITS; i++) {
    sbuf_printf(sb, "%s ", kLimitNames[i]);
    put_limit(sb, limp->pl_rlimit[i].rlim_cur, " ");
    put_limit(sb, limp->pl_rlimit[i].rlim_max, "\n");
  }
  lim_free(limp);
  return 0;
}

int procfs_doprocstatus(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *) {
  PROC_LOCK(p);
  const char *pc = p->p_comm;
  do {
    int c = static_cast<signed char>(*pc);
    if (c < 33 || c == 127 || c == '\\')
      sbuf_printf(sb, "\\%03o", c);
    else
      sbuf_putc(sb, c);
  } while (*++pc != '\0' && pc < p->p_comm + sizeof p->p_comm);

  struct session *sess = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
  sbuf_printf(sb, " %d %d %d %d ", p->p_pid, p->p_pptr != nullptr ? p->p_pptr->p_pid : 0,
              p->p_pgrp != nullptr ? p->p_pgrp->pg_id : 0,
              sess != nullptr && sess->s_leader != nullptr ? sess->s_leader->p_pid : 0);
  const char *ttyname = (p->p_flag & P_CONTROLT) && sess != nullptr && sess->s_ttyp != nullptr
                            ? tty_devname(sess->s_ttyp)
                            : nullptr;
  if (ttyname != nullptr)
    sbuf_printf(sb, "%s ", ttyname);
  else
    sbuf_printf(sb, "- ");

  const char *sep = "";
  if (sess != nullptr) {
    SESS_LOCK(sess);
    if (sess->s_ttyvp != nullptr) {
      sbuf_printf(sb, "%sctty", sep);
      sep = ",";
    }
    if (sess->s_leader == p) {
      sbuf_printf(sb, "%ssldr", sep);
      sep = ",";
    }
    SESS_UNLOCK(sess);
  }
  if (*sep == '\0') sbuf_printf(sb, "noflags");

  mtx_lock_spin(&sched_lock);
  const char *wmesg = wait_message(p);
  bool resident = (p->p_sflag & PS_INMEM) != 0;
  mtx_unlock_spin(&sched_lock);

  if (resident && p->p_stats != nullptr) {
    struct timeval start = p->p_stats->p_start, ut, st;
    timevaladd(&start, &boottime);
    calcru(p, &ut, &st);
    sbuf_printf(sb, " %ld,%ld %ld,%ld %ld,%ld", static_cast<long>(start.tv_sec), static_cast<long>(start.tv_usec),
                static_cast<long>(ut.tv_sec), static_cast<long>(ut.tv_usec), static_cast<long>(st.tv_sec),
                static_cast<long>(st.tv_usec));
  } else {
    sbuf_printf(sb, " -1,-1 -1,-1 -1,-1");
  }
  sbuf_printf(sb, " %s", wmesg);

  struct ucred *cr = p->p_ucred;
  sbuf_printf(sb, " %lu %lu %lu", static_cast<unsigned long>(cr->cr_uid), static_cast<unsigned long>(cr->cr_ruid),
              static_cast<unsigned long>(cr->cr_rgid));
  for (int i = 0; i < cr->cr_ngroups; i++) sbuf_printf(sb, ",%lu", static_cast<unsigned long>(cr->cr_groups[i]));
  if (jailed(cr)) {
    char host[MAXHOSTNAMELEN];
    getcredhostname(cr, host, sizeof host);
    sbuf_printf(sb, " %s", host);
  } else {
    sbuf_printf(sb, " -");
  }
  sbuf_printf(sb, "\n");
  PROC_UNLOCK(p);
  return 0;
}

int procfs_doproccmdline(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *) {
  PROC_LOCK(p);
  if (p->p_args != nullptr && p_cansee(td, p) == 0) {
    sbuf_bcpy(sb, p->p_args->ar_args, p->p_args->ar_length);
    PROC_UNLOCK(p);
    return 0;
  }
  PROC_UNLOCK(p);
  if (p != td->td_proc) {
    sbuf_printf(sb, "%.*s", kCommShown, p->p_comm);
    return 0;
  }
  struct ps_strings pstr;
  int error = copyin(user(p->p_sysent->sv_psstrings), &pstr, sizeof pstr);
  if (error != 0) return error;
  if (pstr.ps_nargvstr < 0 || pstr.ps_nargvstr > kMaxArgs) return E2BIG;
  size_t n = static_cast<size_t>(pstr.ps_nargvstr);
  auto *argv = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t) + 1, M_TEMP, M_WAITOK));
  error = copyin(user(pstr.ps_argvstr), argv, n * sizeof(uint32_t));
  for (size_t i = 0; error == 0 && i < n; i++) {
    for (uint32_t at = argv[i];; at++) {
      int c = fubyte(user(at));
      if (c < 0) {
        error = EFAULT;
        break;
      }
      sbuf_putc(sb, c);
      if (c == 0) break;
    }
  }
  free(argv, M_TEMP);
  return error;
}

int procfs_doprocnote(struct thread *, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *) {
  sbuf_trim(sb);
  sbuf_finish(sb);
  return EOPNOTSUPP;
}
