// Jails. A process enters one through jail (which creates it) or
// jail_attach; from then on its credential, and every credential derived
// from it, points at the prison record. The rest of the kernel asks here
// whether a credential is jailed, what it may see, which address its
// sockets use and which privileges remain inside.

#include "sys/jail.h"

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

// Creates, joins and tears down jails, and answers the kernel's questions about a jailed
// credential. kern_jail builds a prison record, links it on allprison and enters it through
// kern_jail_attach, which switches the process's directories first and its credential last. A
// linked prison lives by pr_ref: the last prison_free unlinks it and queues prison_complete, which
// releases the root vnode and the memory. allprison_mtx guards the list, prisoncount and lastprid,
// while pr_mtx guards one record's count; where both are held, allprison_mtx is taken first.
MALLOC_DEFINE(M_PRISON, "prison", "Prison structures");

struct mtx allprison_mtx;
int lastprid;
int prisoncount;
int jail_socket_unixiproute_only = 1;
// This strong definition replaces the __weak one in kern_jail_sysvipc_interim.cc when both are
// linked.
int jail_sysvipc_allowed;
int jail_enforce_statfs = 2;
int jail_allow_raw_sockets;
int jail_chflags_allowed;

namespace {

using prison_list = list<prison, &prison::pr_list>;
prison_list allprison;

constexpr uint32_t kLoopback = 0x7f000001;

// Swapping twice gives the value back, so on a little-endian machine this converts both ways
// between host and network order: 0x0100007f becomes 0x7f000001.
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

void release_root(struct vnode *vp) {
  bool giant = vfs_lock_giant(vp);
  vrele(vp);
  vfs_unlock_giant(giant);
}

// Runs as a task after the last prison_free, or directly when kern_jail fails with the root vnode
// already held. Nothing else may still reach the record, and pr_root must be set because it is
// released unchecked.
void prison_complete(void *context, int) {
  auto *pr = static_cast<struct prison *>(context);
  release_root(pr->pr_root);
  mtx_destroy(&pr->pr_mtx);
  if (pr->pr_linux != nullptr) free(pr->pr_linux, M_PRISON);
  free(pr, M_PRISON);
}

// Unlinks a jail whose last reference is gone (allprison_mtx held).
void unlink_prison(struct prison *pr) {
  prison_list::remove(pr);
  prisoncount--;
}

}  // namespace

// The test makes repeated calls harmless, so the entry points that take allprison_mtx call this
// too instead of relying on the SYSINIT having run.
void init_prison(void *) {
  if (!mtx_initialized(&allprison_mtx)) mtx_init(&allprison_mtx, "allprison", nullptr, MTX_DEF);
}
SYSINIT(prison, SI_SUB_INTRINSIC, SI_ORDER_ANY, init_prison, nullptr);

int kern_jail(struct thread *td, const struct jail *j, int seg) {
  if (j->version != 0) return EINVAL;
  init_prison(nullptr);
  // M_ZERO matters on the early error path: prison_complete reads pr_linux before the assignment
  // further down is reached.
  auto *pr = static_cast<struct prison *>(malloc(sizeof(struct prison), M_PRISON, M_WAITOK | M_ZERO));
  mtx_init(&pr->pr_mtx, "jail mutex", nullptr, MTX_DEF);
  pr->pr_ref = 1;
  auto *upath = reinterpret_cast<const char *>(static_cast<uintptr_t>(j->path));
  auto *uhost = reinterpret_cast<const char *>(static_cast<uintptr_t>(j->hostname));
  // strlcpy returns the full source length, so a result equal to the buffer size or larger means
  // the path was cut short and is refused.
  int error = seg == SEG_SYS ? (strlcpy(pr->pr_path, upath, sizeof pr->pr_path) < sizeof pr->pr_path ? 0 : ENAMETOOLONG)
                             : copyinstr(upath, pr->pr_path, sizeof pr->pr_path, nullptr);
  if (error == 0) {
    struct nameidata nd;
    NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, SEG_SYS, pr->pr_path, td);
    error = namei(&nd);
    if (error == 0) {
      // The reference namei returned becomes the prison's own and is dropped in prison_complete;
      // only the vnode lock and the path buffer are given up here.
      pr->pr_root = nd.ni_vp;
      (void)VOP_UNLOCK(nd.ni_vp, 0, td);
      NDFREE(&nd, ND_ONLY_BUFFER);
      vfs_unlock_giant(NDHASGIANT(&nd));
    }
  }
  // No root vnode is held yet, so this path frees the record by hand; prison_complete would
  // release a null pr_root.
  if (error != 0) {
    mtx_destroy(&pr->pr_mtx);
    free(pr, M_PRISON);
    return error;
  }
  error = seg == SEG_SYS ? (strlcpy(pr->pr_host, uhost, sizeof pr->pr_host) < sizeof pr->pr_host ? 0 : ENAMETOOLONG)
                         : copyinstr(uhost, pr->pr_host, sizeof pr->pr_host, nullptr);
  if (error != 0) {
    pr->pr_ref = 0;
    prison_complete(pr, 0);
    return error;
  }
  // Kept in host order; prison_ip and prison_if convert what they are given before comparing with
  // it.
  pr->pr_ip = j->ip_number;
  pr->pr_linux = nullptr;
  pr->pr_securelevel = securelevel;

  // Held from the search through the insertion, so two creators cannot settle on the same id.
  mtx_lock(&allprison_mtx);
  // The search starts after the last id given out and goes only upward, rescanning the unsorted
  // list after each step. With lastprid 4 and jails 5 and 6 live it tries 5, 6 and then takes 7.
  // JAIL_MAX itself is never used as an id; reaching it ends in EAGAIN.
  int id = lastprid + 1 >= JAIL_MAX ? 1 : lastprid + 1;
  for (;;) {
    bool used = false;
    for (struct prison *p = allprison.first(); p != nullptr; p = prison_list::next(p))
      if (p->pr_id == id) used = true;
    if (!used) break;
    if (++id >= JAIL_MAX) {
      mtx_unlock(&allprison_mtx);
      prison_complete(pr, 0);
      return EAGAIN;
    }
  }
  lastprid = id;
  pr->pr_id = id;
  // Must be ready before the prison is on the list, since from then on a prison_free that drops
  // the last reference may queue it.
  TASK_INIT(&pr->pr_task, 0, prison_complete, pr);
  allprison.insert_head(pr);
  prisoncount++;
  mtx_unlock(&allprison_mtx);

  // Attaching takes a second reference, and gives it back if it fails after that. An error here,
  // including a refused privilege, therefore leaves the creator's reference, and the new jail is
  // unlinked and destroyed below.
  error = kern_jail_attach(td, id);
  if (error != 0) {
    mtx_lock(&allprison_mtx);
    unlink_prison(pr);
    mtx_unlock(&allprison_mtx);
    prison_complete(pr, 0);
    return error;
  }
  // Drops the creator's reference, 2 to 1 in the plain case. The jail now lasts as long as
  // credentials or other holders keep it.
  mtx_lock(&pr->pr_mtx);
  pr->pr_ref--;
  mtx_unlock(&pr->pr_mtx);
  td->td_retval[0] = id;
  return 0;
}

int kern_jail_attach(struct thread *td, int id) {
  if (int error = priv_check(td, PRIV_JAIL_ATTACH)) return error;
  init_prison(nullptr);
  mtx_lock(&allprison_mtx);
  struct prison *pr = prison_find(id);
  if (pr == nullptr) {
    mtx_unlock(&allprison_mtx);
    return EINVAL;
  }
  // prison_find returned with pr_mtx locked. Counting before either mutex is released keeps the
  // prison from being freed while the directories are changed.
  pr->pr_ref++;
  mtx_unlock(&pr->pr_mtx);
  mtx_unlock(&allprison_mtx);

  bool giant = vfs_lock_giant(pr->pr_root);
  (void)vn_lock(pr->pr_root, LK_EXCLUSIVE | LK_RETRY, td);
  int error = change_dir(pr->pr_root, td);
  (void)VOP_UNLOCK(pr->pr_root, 0, td);
  if (error == 0) {
    struct filedesc *fdp = td->td_proc->p_fd;
    // The descriptor table needs its own reference to the new directory. The old one is released
    // only after the table lock is dropped, because vrele may sleep.
    vref(pr->pr_root);
    fdtable_lock_fast(fdp);
    struct vnode *old = fdp->fd_curdir;
    fdp->fd_curdir = pr->pr_root;
    fdtable_unlock_fast(fdp);
    if (old != nullptr) vrele(old);
    error = change_root(pr->pr_root, td);
  }
  vfs_unlock_giant(giant);
  if (error != 0) {
    prison_free(pr);
    return error;
  }

  // Allocated before the process lock is taken, since the allocation may sleep. Credentials are
  // shared, so a changed copy is installed and the old one is left as it was for its other
  // holders.
  struct ucred *newcred = crget();
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  struct ucred *oldcred = p->p_ucred;
  setsugid(p);
  crcopy(newcred, oldcred);
  if (newcred->cr_prison != nullptr) prison_free(newcred->cr_prison);  // the copy's hold of the old one
  newcred->cr_prison = pr;  // takes over the reference taken above
  p->p_ucred = newcred;
  PROC_UNLOCK(p);
  crfree(oldcred);
  return 0;
}

int sys_jail(struct thread *td, const uint32_t *args) {
  struct jail j;
  if (int error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(args[0])), &j, sizeof j)) return error;
  return kern_jail(td, &j, SEG_USER);
}

int sys_jail_attach(struct thread *td, const uint32_t *args) {
  return kern_jail_attach(td, static_cast<int>(args[0]));
}

// ---- references ----

struct prison *prison_find(int id) {
  for (struct prison *pr = allprison.first(); pr != nullptr; pr = prison_list::next(pr))
    if (pr->pr_id == id) {
      mtx_lock(&pr->pr_mtx);
      return pr;
    }
  return nullptr;
}

// Takes only pr_mtx, so the caller must already have something that keeps the prison alive.
void prison_hold(struct prison *pr) {
  mtx_lock(&pr->pr_mtx);
  pr->pr_ref++;
  mtx_unlock(&pr->pr_mtx);
}

void prison_free(struct prison *pr) {
  mtx_lock(&allprison_mtx);
  mtx_lock(&pr->pr_mtx);
  if (--pr->pr_ref == 0) {
    unlink_prison(pr);
    mtx_unlock(&pr->pr_mtx);
    mtx_unlock(&allprison_mtx);
    // The teardown is left to a thread because vrele may sleep, while callers may hold a mutex, as
    // kern_jail_attach does with the process lock.
    taskqueue_enqueue(taskqueue_thread, &pr->pr_task);
    return;
  }
  mtx_unlock(&pr->pr_mtx);
  mtx_unlock(&allprison_mtx);
}

// ---- questions of the rest of the kernel ----

int jailed(struct ucred *cred) { return cred->cr_prison != nullptr; }

// An unjailed cred1 passes against anyone. A jailed one passes only against the same prison, so an
// unjailed cred2 gives ESRCH.
int prison_check(struct ucred *cred1, struct ucred *cred2) {
  if (!jailed(cred1)) return 0;
  return cred1->cr_prison == cred2->cr_prison ? 0 : ESRCH;
}

// The credential must be jailed; cr_prison is followed without a test.
uint32_t prison_getip(struct ucred *cred) { return cred->cr_prison->pr_ip; }

int prison_ip(struct ucred *cred, int host_order, uint32_t *ip) {
  if (!jailed(cred)) return 0;
  uint32_t jail_ip = cred->cr_prison->pr_ip;
  uint32_t addr = host_order ? *ip : swap32(*ip);
  if (addr == 0 || addr == kLoopback) {
    *ip = host_order ? jail_ip : swap32(jail_ip);
    return 0;
  }
  return addr != jail_ip ? 1 : 0;
}

// Unlike prison_ip, this leaves a zero address alone and refuses nothing.
void prison_remote_ip(struct ucred *cred, int host_order, uint32_t *ip) {
  if (!jailed(cred)) return;
  uint32_t addr = host_order ? *ip : swap32(*ip);
  if (addr == kLoopback) *ip = host_order ? cred->cr_prison->pr_ip : swap32(cred->cr_prison->pr_ip);
}

int prison_if(struct ucred *cred, struct sockaddr *sa) {
  if (sa->sa_family != AF_INET) return jail_socket_unixiproute_only ? 1 : 0;
  // The address of an IPv4 socket address, in network order at offset 4.
  auto *b = reinterpret_cast<const uint8_t *>(sa) + 4;
  // Builds the host-order value byte by byte, so 10, 0, 0, 5 gives 0x0a000005. The cast keeps a
  // first byte of 128 or more from being shifted into an int's sign bit.
  uint32_t addr = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  return addr != prison_getip(cred) ? 1 : 0;
}

void getcredhostname(struct ucred *cred, char *buf, size_t size) {
  if (jailed(cred)) {
    mtx_lock(&cred->cr_prison->pr_mtx);
    strlcpy(buf, cred->cr_prison->pr_host, size);
    mtx_unlock(&cred->cr_prison->pr_mtx);
  } else {
    strlcpy(buf, hostname, size);
  }
}

// Level 0 hides nothing, level 2 shows only the mount holding the jail's root, and other values
// also show mounts at or below pr_path.
int prison_canseemount(struct ucred *cred, struct mount *mp) {
  if (!jailed(cred) || jail_enforce_statfs == 0) return 0;
  struct prison *pr = cred->cr_prison;
  if (pr->pr_root->v_mount == mp) return 0;
  if (jail_enforce_statfs == 2) return ENOENT;
  // The prefix test below would fail here: with "/" the length is 1, and "/usr" has 'u' at that
  // index rather than a slash.
  if (strcmp(pr->pr_path, "/") == 0) return 0;
  size_t len = strlen(pr->pr_path);
  const char *on = mp->mnt_stat.f_mntonname;
  if (strncmp(pr->pr_path, on, len) != 0) return ENOENT;
  // The match must end at a path component: for "/j/a", "/j/a/tmp" is visible but "/j/ab" is not.
  return on[len] == '\0' || on[len] == '/' ? 0 : ENOENT;
}

void prison_enforce_statfs(struct ucred *cred, struct mount *mp, struct statfs *sp) {
  if (!jailed(cred) || jail_enforce_statfs == 0) return;
  struct prison *pr = cred->cr_prison;
  if (prison_canseemount(cred, mp) != 0) {
    // Clearing the whole field first keeps the tail of the longer host path out of the record.
    memset(sp->f_mntonname, 0, sizeof sp->f_mntonname);
    strlcpy(sp->f_mntonname, "[restricted]", sizeof sp->f_mntonname);
    return;
  }
  if (pr->pr_root->v_mount == mp) {
    memset(sp->f_mntonname, 0, sizeof sp->f_mntonname);
    strlcpy(sp->f_mntonname, "/", sizeof sp->f_mntonname);
    return;
  }
  if (strcmp(pr->pr_path, "/") == 0) return;
  size_t len = strlen(pr->pr_path);
  if (strlen(sp->f_mntonname) <= len) {
    memset(sp->f_mntonname, 0, sizeof sp->f_mntonname);
    strlcpy(sp->f_mntonname, "/", sizeof sp->f_mntonname);
    return;
  }
  // The tail goes through a buffer because source and destination are the same field, which is
  // cleared in between. With pr_path "/j/a", "/j/a/tmp" becomes "/tmp".
  char rest[JAIL_PATHLEN];
  strlcpy(rest, sp->f_mntonname + len, sizeof rest);
  memset(sp->f_mntonname, 0, sizeof sp->f_mntonname);
  strlcpy(sp->f_mntonname, rest, sizeof sp->f_mntonname);
}

namespace {

struct priv_range {
  int first, last;
};

// The privileges a jailed credential keeps.
constexpr priv_range jail_privs[] = {
    {5, 5},       {42, 44},   {50, 60},   {80, 82},   {160, 162}, {170, 174}, {180, 180}, {200, 200},
    {230, 231},   {242, 242}, {271, 275}, {310, 319}, {321, 321}, {327, 327}, {337, 338}, {590, 590},
    {598, 598},
};

}  // namespace

// Ranges include both ends: 43 passes through {42, 44}, while 320 falls between {310, 319} and
// {321, 321} and gives EPERM. 339 and 597 are in no range, so they pass only while their switch is
// on.
int prison_priv_check(struct ucred *cred, int priv) {
  if (!jailed(cred)) return 0;
  for (const priv_range &r : jail_privs)
    if (priv >= r.first && priv <= r.last) return 0;
  if (priv == 339 && jail_chflags_allowed) return 0;
  if (priv == 597 && jail_allow_raw_sockets) return 0;
  return EPERM;
}

// ---- controls ----

namespace {

// The allocation may sleep, so it is made without the mutex and the count is compared again
// afterwards; a change means starting over. An equal count guarantees that the list fits the
// buffer.
int sysctl_jail_list(SYSCTL_HANDLER_ARGS) {
  // A jailed reader gets success with no data, so it cannot learn of other jails.
  if (jailed(req->td->td_ucred)) return 0;
  init_prison(nullptr);
  for (;;) {
    mtx_lock(&allprison_mtx);
    int count = prisoncount;
    mtx_unlock(&allprison_mtx);
    if (count == 0) return 0;
    size_t size = static_cast<size_t>(count) * sizeof(struct xprison);
    auto *xp = static_cast<struct xprison *>(malloc(size, M_TEMP, M_WAITOK | M_ZERO));
    mtx_lock(&allprison_mtx);
    if (count != prisoncount) {
      mtx_unlock(&allprison_mtx);
      free(xp, M_TEMP);
      continue;
    }
    struct xprison *x = xp;
    for (struct prison *pr = allprison.first(); pr != nullptr; pr = prison_list::next(pr), x++) {
      mtx_lock(&pr->pr_mtx);
      x->pr_version = XPRISON_VERSION;
      x->pr_id = pr->pr_id;
      strlcpy(x->pr_path, pr->pr_path, sizeof x->pr_path);
      strlcpy(x->pr_host, pr->pr_host, sizeof x->pr_host);
      x->pr_ip = pr->pr_ip;
      mtx_unlock(&pr->pr_mtx);
    }
    mtx_unlock(&allprison_mtx);
    // Copied out from the private snapshot after the mutex is released, as writing to user memory
    // can fault and sleep.
    int error = SYSCTL_OUT(req, xp, size);
    free(xp, M_TEMP);
    return error;
  }
}

int sysctl_jail_jailed(SYSCTL_HANDLER_ARGS) {
  int32_t injail = jailed(req->td->td_ucred);
  return SYSCTL_OUT(req, &injail, sizeof injail);
}

}  // namespace

SYSCTL_NODE(_security, OID_AUTO, jail, CTLFLAG_RW, nullptr, "Jail rules");
SYSCTL_INT(_security_jail, OID_AUTO, set_hostname_allowed, CTLFLAG_RW, &jail_set_hostname_allowed, 0,
           "Processes in jail can set their hostnames");
SYSCTL_INT(_security_jail, OID_AUTO, socket_unixiproute_only, CTLFLAG_RW, &jail_socket_unixiproute_only, 0,
           "Processes in jail are limited to creating UNIX/IPv4/route sockets only");
SYSCTL_INT(_security_jail, OID_AUTO, sysvipc_allowed, CTLFLAG_RW, &jail_sysvipc_allowed, 0,
           "Processes in jail can use System V IPC primitives");
SYSCTL_INT(_security_jail, OID_AUTO, enforce_statfs, CTLFLAG_RW, &jail_enforce_statfs, 0,
           "Processes in jail cannot see all mounted file systems");
SYSCTL_INT(_security_jail, OID_AUTO, allow_raw_sockets, CTLFLAG_RW, &jail_allow_raw_sockets, 0,
           "Prison root can create raw sockets");
SYSCTL_INT(_security_jail, OID_AUTO, chflags_allowed, CTLFLAG_RW, &jail_chflags_allowed, 0,
           "Processes in jail can alter system file flags");
SYSCTL_PROC(_security_jail, OID_AUTO, list, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_jail_list, "S",
            "List of active jails");
SYSCTL_PROC(_security_jail, OID_AUTO, jailed, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_jail_jailed, "I",
            "Process in jail?");
