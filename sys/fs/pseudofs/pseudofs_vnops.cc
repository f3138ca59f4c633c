// The vnode operations of the pseudo file systems: lookup over the node tree
// and process ids, directory reads listing nodes and visible processes, and
// reads, writes and links whose text the node's handler makes afresh on every
// call. Every operation checks again that the node is visible to the caller.

#include "fs/pseudofs/pseudofs.h"

#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"

// Turns vnode calls into calls on a node tree, where a vnode stands for a pair: a node and a
// process id, or NO_PID outside any process. pfs_lookup makes these pairs and later operations
// read them back from v_data. pfs_visible decides whether a pair may be used and can hand back the
// process locked; visible_held trades that lock for a hold, so that handlers can sleep, and
// pfs_release ends it. Reads and writes share pfs_transfer_start, and directory reads step with
// pfs_iterate under allproc_lock. The kernel enters through the table pfs_vnodeops.
MALLOC_DEFINE(M_PFSDIRENT, "pfs_dirent", "pseudofs directory reads");

namespace {

// Bounds offset plus length, not length alone: 10 bytes at offset 131070 would need text up to
// 131080 and are refused.
constexpr int64_t kMaxReadEnd = 131072;  // text regenerated for one read, at most
constexpr int kLinkBufSize = 1024;
// A largest value, not a count of digits.
constexpr int kMaxPidDigits = 99999;

struct pfs_vdata *vdata(struct vnode *vp) { return static_cast<struct pfs_vdata *>(vp->v_data); }

// The 32-byte record of a directory read.
struct pfs_dirent {
  uint32_t d_fileno;
  // The same in each record, which lets pfs_readdir turn an offset into a number of records by
  // division.
  uint16_t d_reclen;
  uint8_t d_type;
  uint8_t d_namlen;
  // Includes the NUL, so pfs_lookup turns away names of PFS_NAMELEN characters or more.
  char d_name[PFS_NAMELEN];
};
static_assert(sizeof(struct pfs_dirent) == PFS_DIRENT_SIZE);

// Keeps a process resident while a handler runs without its lock: taken
// with the process locked, which it drops.
void pfs_hold(struct proc *p) {
  if (p == nullptr) return;
  // The count goes up before the unlock, so at no moment is the process neither locked nor held.
  p->p_lock++;
  if ((p->p_sflag & PS_INMEM) == 0) faultin(p);
  PROC_UNLOCK(p);
}

void pfs_release(struct proc *p) {
  if (p == nullptr) return;
  PROC_LOCK(p);
  // The last holder wakes whoever sleeps on the address of the count until it reaches zero.
  if (--p->p_lock == 0) wakeup(&p->p_lock);
  PROC_UNLOCK(p);
}

// The process of a vnode, held, in *pp; false when the node is not visible.
bool visible_held(struct thread *td, struct pfs_vdata *pvd, struct proc **pp) {
  *pp = nullptr;
  // A failure leaves nothing locked and *pp null. With NO_PID the call succeeds and *pp is still
  // null, which pfs_hold and pfs_release both accept.
  if (!pfs_visible(td, pvd->pvd_pn, pvd->pvd_pid, pp)) return false;
  pfs_hold(*pp);
  return true;
}

uint8_t dirent_type(const struct pfs_node *pn) {
  switch (pn->pn_type) {
    case pfstype_root:
    case pfstype_dir:
    case pfstype_this:
    case pfstype_parent:
    case pfstype_procdir:
      return DT_DIR;
    case pfstype_file:
      return DT_REG;
    case pfstype_symlink:
      return DT_LNK;
    default:
      panic("%s has unexpected node type: %d", pn->pn_name, pn->pn_type);
  }
}

// ---- attributes and access -------------------------------------------------------

int pfs_getattr(struct vop_getattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct pfs_vdata *pvd = vdata(vp);
  struct pfs_node *pn = pvd->pvd_pn;
  struct vattr *vap = ap->a_vap;
  struct proc *p = nullptr;
  // From here p, unless null, is locked until the unlock near the end; a return added in between
  // would have to unlock it.
  if (!pfs_visible(curthread, pn, pvd->pvd_pid, &p)) return ENOENT;
  // Fields not set below then read as having no value instead of holding whatever was in the
  // caller's structure.
  VATTR_NULL(vap);
  vap->va_type = vp->v_type;
  if (pn->pn_fileno == 0) pfs_fileno_alloc(pn->pn_info, pn);
  vap->va_fileid = static_cast<int32_t>(pn->pn_fileno);
  vap->va_flags = 0;
  vap->va_blocksize = PAGE_SIZE;
  // The length of the text is unknown until the handler runs, so sizes are given as zero.
  vap->va_bytes = vap->va_size = 0;
  vap->va_fsid = vp->v_mount->mnt_stat.f_fsid.val[0];
  vap->va_nlink = 1;
  struct timespec now;
  nanotime(&now);
  vap->va_atime = vap->va_mtime = vap->va_ctime = {static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec)};
  switch (pn->pn_type) {
    case pfstype_procdir:
    case pfstype_root:
    case pfstype_dir:
      vap->va_mode = 0555;
      break;
    case pfstype_file:
    case pfstype_symlink:
      vap->va_mode = 0444;
      break;
    default:
      printf("shouldn't be here!\n");
      vap->va_mode = 0;
      break;
  }
  int error = 0;
  if (p != nullptr) {
    vap->va_uid = p->p_ucred->cr_ruid;
    vap->va_gid = p->p_ucred->cr_rgid;
    // Runs after the defaults are set, so it can override mode and owner. The process is still
    // locked, so the handler must not sleep.
    if (pn->pn_attr != nullptr) error = pn->pn_attr(curthread, p, pn, vap);
    PROC_UNLOCK(p);
  } else {
    vap->va_uid = 0;
    vap->va_gid = 0;
  }
  return error;
}

int pfs_access(struct vop_access_args *ap) {
  struct vattr va;
  // Going through getattr brings in the visibility test and whatever pn_attr changes, so a hidden
  // node answers ENOENT and not a permission error.
  int error = VOP_GETATTR(ap->a_vp, &va, ap->a_cred, ap->a_td);
  if (error != 0) return error;
  return vaccess(ap->a_vp->v_type, va.va_mode, va.va_uid, va.va_gid, ap->a_mode, ap->a_cred, nullptr);
}

// ---- open and close -----------------------------------------------------------------

int pfs_open(struct vop_open_args *ap) {
  struct pfs_vdata *pvd = vdata(ap->a_vp);
  if (!pfs_visible(ap->a_td, pvd->pvd_pn, pvd->pvd_pid, nullptr)) return ENOENT;
  if (ap->a_mode & (O_SHLOCK | O_EXLOCK)) return EOPNOTSUPP;
  return 0;
}

int pfs_close(struct vop_close_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct pfs_vdata *pvd = vdata(vp);
  struct pfs_node *pn = pvd->pvd_pn;
  // The handler runs only for the last reference; earlier closes succeed without it.
  if (vrefcnt(vp) > 1 || pn->pn_close == nullptr) return 0;
  // pfind returns the process locked, or null once it has gone, so a close handler must accept
  // null and must not sleep.
  struct proc *p = pvd->pvd_pid != NO_PID ? pfind(pvd->pvd_pid) : nullptr;
  int error = pn->pn_close(ap->a_td, p, pn);
  if (p != nullptr) PROC_UNLOCK(p);
  return error;
}

// ---- ioctl and extended attributes ------------------------------------------------

int pfs_ioctl(struct vop_ioctl_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct pfs_vdata *pvd = vdata(vp);
  struct pfs_node *pn = pvd->pvd_pn;
  if (vp->v_type != VREG) return EINVAL;
  // Tested before the hold is taken, so this return has nothing to release.
  if (pn->pn_ioctl == nullptr) return ENOTTY;
  struct proc *p;
  if (!visible_held(ap->a_td, pvd, &p)) return EIO;
  int error = pn->pn_ioctl(ap->a_td, p, pn, ap->a_command, ap->a_data);
  pfs_release(p);
  return error;
}

int pfs_getextattr(struct vop_getextattr_args *ap) {
  struct pfs_vdata *pvd = vdata(ap->a_vp);
  struct pfs_node *pn = pvd->pvd_pn;
  struct proc *p;
  if (!visible_held(ap->a_td, pvd, &p)) return EIO;
  // The process is already held here, so even this refusal has to release it.
  if (pn->pn_getextattr == nullptr) {
    pfs_release(p);
    return EOPNOTSUPP;
  }
  int error = pn->pn_getextattr(ap->a_td, p, pn, ap->a_attrnamespace, ap->a_name, ap->a_uio, ap->a_size, ap->a_cred);
  pfs_release(p);
  return error;
}

// ---- lookup -----------------------------------------------------------------------

// A process id spelled wholly in decimal digits, or -1.
pid_t parse_pid(const char *name, int len) {
  int pid = 0, i = 0;
  // The bound is tested before each multiplication, so pid cannot grow past 999999 and overflow.
  // "123" gives 123; "12a" stops at i = 2 of 3 and "100000" ends above the bound, so both give -1.
  for (; i < len && name[i] >= '0' && name[i] <= '9' && pid <= kMaxPidDigits; ++i) pid = pid * 10 + (name[i] - '0');
  return i == len && pid <= kMaxPidDigits ? pid : -1;
}

// Resolves one name to a vnode in *vpp. The process id is inherited from the directory and changes
// in two places: entering a process directory sets it, and leaving one through dotdot clears it.
int pfs_lookup(struct vop_cachedlookup_args *ap) {
  struct vnode *vn = ap->a_dvp;
  struct vnode **vpp = ap->a_vpp;
  struct componentname *cnp = ap->a_cnp;
  struct thread *td = cnp->cn_thread;
  struct pfs_vdata *pvd = vdata(vn);
  struct pfs_node *pd = pvd->pvd_pn;
  pid_t pid = pvd->pvd_pid;

  if (vn->v_type != VDIR) return ENOTDIR;
  int error = VOP_ACCESS(vn, VEXEC, cnp->cn_cred, td);
  if (error != 0) return error;
  if ((cnp->cn_flags & CN_IS_LAST) && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)) return EOPNOTSUPP;
  const char *pname = cnp->cn_nameptr;
  int namelen = cnp->cn_namelen;
  if (namelen >= PFS_NAMELEN) return ENOENT;
  if (!pfs_visible(td, pd, pid, nullptr)) return ENOENT;

  if (namelen == 1 && pname[0] == '.') {
    *vpp = vn;
    vref(vn);
    return 0;
  }

  struct pfs_node *pn = nullptr;
  bool dotdot = cnp->cn_flags & CN_IS_DOTDOT;
  if (dotdot) {
    // Tested before the unlock, so that this return leaves the directory locked as it came.
    if (pd->pn_type == pfstype_root) return EIO;
    (void)VOP_UNLOCK(vn, 0, td);
    KASSERT(pd->pn_parent != nullptr, ("pfs_lookup: a directory without a parent"));
    pn = pd->pn_parent;
    if (pd->pn_type == pfstype_procdir) pid = NO_PID;
  } else {
    struct pfs_node *procdir = nullptr;
    // Fixed names win over process ids: the process directory is only remembered here and tried
    // once no child matches by name. Lengths are compared first because pname need not end in a
    // NUL at namelen.
    for (struct pfs_node *c = pd->pn_nodes; c != nullptr; c = c->pn_next) {
      if (c->pn_type == pfstype_procdir) {
        procdir = c;
      } else if (static_cast<int>(strlen(c->pn_name)) == namelen && memcmp(c->pn_name, pname, namelen) == 0) {
        pn = c;
        break;
      }
    }
    if (pn == nullptr) {
      pid_t wanted = procdir != nullptr ? parse_pid(pname, namelen) : -1;
      // Numbers count only where a process directory is among the children. Whether such a process
      // exists is left to the visibility test below.
      if (wanted < 0) return ENOENT;
      pn = procdir;
      pid = wanted;
    }
    // Parent links are filled in on the first visit, here or in pfs_readdir; the dotdot branch
    // follows them later.
    if (pn->pn_parent == nullptr) pn->pn_parent = pd;
  }

  // The earlier test covered only the directory. A hidden process and one that does not exist both
  // give ENOENT.
  if (!pfs_visible(td, pn, pid, nullptr)) {
    error = ENOENT;
  } else {
    error = pfs_vncache_alloc(vn->v_mount, vpp, pn, pid);
  }
  // Restores the lock dropped for dotdot, after a failure too. Vnode locks are taken parent first,
  // so fetching the parent with the child locked could deadlock against a lookup going down.
  if (dotdot) (void)vn_lock(vn, LK_EXCLUSIVE | LK_RETRY, td);
  if (error != 0) return error;
  if (cnp->cn_flags & CN_MAKE_ENTRY) cache_enter(vn, *vpp, cnp);
  return 0;
}

// ---- reading and writing ----------------------------------------------------------

// The checks shared by reads and writes of a file: the process comes back
// held. A raw node's transfer is done here (*done set, its result returned).
int pfs_transfer_start(struct vnode *vn, struct uio *uio, int flag, int rawflag, struct proc **pp, bool *done) {
  struct pfs_vdata *pvd = vdata(vn);
  struct pfs_node *pn = pvd->pvd_pn;
  struct thread *td = curthread;
  *done = true;
  // *done stays true through the early returns, which ends the caller's work as well. It turns
  // false only at the bottom, where the caller takes over the hold and must release it.
  if (vn->v_type != VREG) return EINVAL;
  if (!(pn->pn_flags & flag)) return EBADF;
  if (pn->pn_func == nullptr) return EIO;
  if (!visible_held(td, pvd, pp)) return EIO;
  // A raw handler moves the data through uio itself and gets no sbuf, so the process can be
  // released at once.
  if (pn->pn_flags & rawflag) {
    int error = pn->pn_func(td, *pp, pn, nullptr, uio);
    pfs_release(*pp);
    return error;
  }
  *done = false;
  return 0;
}

int pfs_read(struct vop_read_args *ap) {
  struct vnode *vn = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct pfs_node *pn = vdata(vn)->pvd_pn;
  struct thread *td = curthread;
  struct proc *p;
  bool done;
  int error = pfs_transfer_start(vn, uio, PFS_RD, PFS_RAWRD, &p, &done);
  if (done) return error;

  int64_t offset = uio->offset, resid = uio->remaining;
  if (offset < 0 || resid < 0 || offset > INT32_MAX || offset + resid > INT32_MAX) {
    pfs_release(p);
    return EINVAL;
  }
  if (offset + resid > kMaxReadEnd) {
    pfs_release(p);
    return EIO;
  }
  // The handler writes its text from the first byte, so the buffer must reach the end of the
  // range: offset 100 and length 50 need 150, plus one for the NUL.
  int buflen = static_cast<int>(offset + resid);
  struct sbuf *sb = sbuf_new(nullptr, nullptr, buflen + 1, SB_FIXEDLEN);
  if (sb == nullptr) {
    pfs_release(p);
    return EIO;
  }
  error = pn->pn_func(td, p, pn, sb, uio);
  pfs_release(p);
  if (error != 0) {
    sbuf_delete(sb);
    return error;
  }
  // A text longer than the buffer overflowed it: what it holds is the
  // text cut at the end of the requested range.
  sbuf_finish(sb);
  // The field is read directly because sbuf_len reports an error, not a length, after an overflow.
  int len = sb->len < buflen ? sb->len : buflen;
  // Skips to the offset by itself: 120 bytes of text read at offset 100 yield 20, and an offset
  // past the text yields none, which reads as end of file.
  error = uiomove_frombuf(sbuf_data(sb), len, uio);
  sbuf_delete(sb);
  return error;
}

int pfs_write(struct vop_write_args *ap) {
  struct vnode *vn = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct pfs_node *pn = vdata(vn)->pvd_pn;
  struct thread *td = curthread;
  struct proc *p;
  bool done;
  int error = pfs_transfer_start(vn, uio, PFS_WR, PFS_RAWWR, &p, &done);
  if (done) return error;
  // The caller's data is copied in before the handler runs; a failed copy sets error and returns
  // null.
  struct sbuf *sb = sbuf_uionew(nullptr, uio, &error);
  if (sb == nullptr) {
    pfs_release(p);
    return error;
  }
  error = pn->pn_func(td, p, pn, sb, uio);
  pfs_release(p);
  sbuf_delete(sb);
  return error;
}

int pfs_readlink(struct vop_readlink_args *ap) {
  struct vnode *vn = ap->a_vp;
  struct pfs_vdata *pvd = vdata(vn);
  struct pfs_node *pn = pvd->pvd_pn;
  struct thread *td = curthread;
  if (vn->v_type != VLNK) return EINVAL;
  if (pn->pn_func == nullptr) return EIO;
  struct proc *p = nullptr;
  if (pvd->pvd_pid != NO_PID) {
    p = pfind(pvd->pvd_pid);
    if (p == nullptr) return EIO;
    // pfind returned p locked: this exit unlocks it, while pfs_hold below trades the lock for a
    // hold.
    if (p->p_flag & P_WEXIT) {
      PROC_UNLOCK(p);
      return EIO;
    }
    pfs_hold(p);
  }
  char buf[kLinkBufSize];
  struct sbuf sb;
  (void)sbuf_new(&sb, buf, sizeof buf, 0);
  int error = pn->pn_func(td, p, pn, &sb, nullptr);
  pfs_release(p);
  if (error != 0) {
    sbuf_delete(&sb);
    return error;
  }
  sbuf_finish(&sb);
  error = uiomove_frombuf(sbuf_data(&sb), sbuf_len(&sb), ap->a_uio);
  sbuf_delete(&sb);
  return error;
}

// ---- directory reads --------------------------------------------------------------

// One step of a directory walk over (node, process): process directories
// are visited once per visible process, in process-list order. Returns -1
// at the end of the children. allproc_lock is held shared.
int pfs_iterate(struct thread *td, pid_t pid, struct pfs_node *pd, struct pfs_node **pn, struct proc **p) {
  // Null in *pn means the start, so both pointers begin null and the walk must not go on after -1,
  // which would restart it. Hidden entries loop round without returning. With children a, the
  // process directory and b, and visible processes 1 and 7 in list order, the steps give a, 1, 7,
  // b, then -1.
  for (;;) {
    if (*pn == nullptr)
      *pn = pd->pn_nodes;
    else if ((*pn)->pn_type != pfstype_procdir)
      *pn = (*pn)->pn_next;
    // On a process directory the process advances; when processes run
    // out, the walk moves on to the next sibling.
    while (*pn != nullptr && (*pn)->pn_type == pfstype_procdir) {
      *p = *p == nullptr ? proclist::of(allproc).first() : proclist::next(*p);
      if (*p != nullptr) break;
      *pn = (*pn)->pn_next;
    }
    if (*pn == nullptr) return -1;
    if (pfs_visible(td, *pn, *p != nullptr ? (*p)->p_pid : pid, nullptr)) return 0;
  }
}

int pfs_readdir(struct vop_readdir_args *ap) {
  struct vnode *vn = ap->a_vp;
  struct uio *uio = ap->a_uio;
  struct pfs_vdata *pvd = vdata(vn);
  struct pfs_node *pd = pvd->pvd_pn;
  pid_t pid = pvd->pvd_pid;
  struct thread *td = curthread;

  if (vn->v_type != VDIR) return ENOTDIR;
  if (!pfs_visible(td, pd, pid, nullptr)) return ENOENT;
  int64_t offset = uio->offset;
  int resid = uio->remaining;
  // Reads start on a record boundary and need room for one record; a length of zero passes here
  // and succeeds on the next line.
  if (offset < 0 || offset % PFS_DIRENT_SIZE != 0 || (resid != 0 && resid < PFS_DIRENT_SIZE)) return EINVAL;
  if (resid == 0) return 0;

  sx_slock(&allproc_lock);
  struct pfs_node *pn = nullptr;
  struct proc *p = nullptr;
  // No position is kept between calls: the walk restarts and passes one visible entry for each
  // record before the offset, so offset 96 skips three.
  for (int64_t skip = offset / PFS_DIRENT_SIZE; skip > 0; --skip) {
    if (pfs_iterate(td, pid, pd, &pn, &p) == -1) {
      sx_sunlock(&allproc_lock);
      return 0;
    }
  }
  char *buf = static_cast<char *>(malloc(resid, M_PFSDIRENT, M_WAITOK | M_ZERO));
  int filled = 0;
  while (resid - filled >= PFS_DIRENT_SIZE && pfs_iterate(td, pid, pd, &pn, &p) != -1) {
    // The buffer was zeroed, so the bytes after a short name go out as zeros and not as old kernel
    // memory.
    auto *ent = reinterpret_cast<struct pfs_dirent *>(buf + filled);
    ent->d_reclen = PFS_DIRENT_SIZE;
    if (pn->pn_parent == nullptr) pn->pn_parent = pd;
    if (pn->pn_fileno == 0) pfs_fileno_alloc(pn->pn_info, pn);
    if (pn->pn_type == pfstype_procdir) {
      // Multiplying by NO_PID spaces the nodes apart, so adding the id gives each process its own
      // number under the same node.
      ent->d_fileno = pn->pn_fileno * NO_PID + static_cast<uint32_t>(p->p_pid);
      ent->d_namlen = static_cast<uint8_t>(snprintf(ent->d_name, PFS_NAMELEN, "%d", p->p_pid));
    } else {
      ent->d_fileno = pid != NO_PID ? pn->pn_fileno * NO_PID + static_cast<uint32_t>(pid) : pn->pn_fileno;
      strlcpy(ent->d_name, pn->pn_name, PFS_NAMELEN);
      ent->d_namlen = static_cast<uint8_t>(strlen(ent->d_name));
    }
    ent->d_type = dirent_type(pn);
    filled += PFS_DIRENT_SIZE;
  }
  // Dropped before the copy, which may sleep on the caller's page; p is not used after this.
  sx_sunlock(&allproc_lock);
  int error = uiomove(buf, filled, uio);
  free(buf, M_PFSDIRENT);
  return error;
}

int pfs_setattr(struct vop_setattr_args *) { return EOPNOTSUPP; }

int pfs_reclaim(struct vop_reclaim_args *ap) { return pfs_vncache_free(ap->a_vp); }

}  // namespace

// ---- visibility ----------------------------------------------------------------------

int pfs_visible(struct thread *td, struct pfs_node *pn, pid_t pid, struct proc **pp) {
  if (pp != nullptr) *pp = nullptr;
  if (pn->pn_flags & PFS_DISABLED) return 0;
  // Without a process only the disabled flag counts, and pn_vis is not asked.
  if (pid == NO_PID) return 1;
  struct proc *p = pfind(pid);
  if (p == nullptr) return 0;
  // pn_vis can narrow what p_cansee allows but not widen it, and it runs with the process locked.
  if ((p->p_flag & P_WEXIT) || p_cansee(td, p) != 0 || (pn->pn_vis != nullptr && !pn->pn_vis(td, p, pn))) {
    PROC_UNLOCK(p);
    return 0;
  }
  // With a pointer the caller takes over the lock and must drop it; without one nothing stays
  // locked, and the process may exit right after the answer.
  if (pp != nullptr)
    *pp = p;
  else
    PROC_UNLOCK(p);
  return 1;
}

// Lookups go through the name cache, which calls pfs_lookup only on a miss. A hit skips its
// visibility test, so getattr, open and the transfers need their own.
const struct vop_vector pfs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = vfs_cache_lookup,
    .vop_cachedlookup = pfs_lookup,
    .vop_create = vop_eopnotsupp,
    .vop_mknod = vop_eopnotsupp,
    .vop_open = pfs_open,
    .vop_close = pfs_close,
    .vop_access = pfs_access,
    .vop_getattr = pfs_getattr,
    .vop_setattr = pfs_setattr,
    .vop_read = pfs_read,
    .vop_write = pfs_write,
    .vop_ioctl = pfs_ioctl,
    .vop_remove = vop_eopnotsupp,
    .vop_link = vop_eopnotsupp,
    .vop_rename = vop_eopnotsupp,
    .vop_mkdir = vop_eopnotsupp,
    .vop_rmdir = vop_eopnotsupp,
    .vop_symlink = vop_eopnotsupp,
    .vop_readdir = pfs_readdir,
    .vop_readlink = pfs_readlink,
    .vop_reclaim = pfs_reclaim,
    .vop_getextattr = pfs_getextattr,
};
