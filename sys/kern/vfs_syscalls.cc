// The file-system system calls that open files and create, link, rename and
// remove names, and those that read and change attributes. Each entry
// unpacks its argument words and calls a kern_ routine that takes paths and
// buffers with their space. Every exit releases the vnodes, locks, path
// buffers and Giant the call took.

#include "sys/vfs_syscalls.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/uma.h"

// System calls on names and attributes run here in a common order: look up the path, begin a write
// on the file system, lock the vnode, call its operation, then undo all of it in reverse. Name
// changes go through change_name or remove_name, which must hold the parent locked from the lookup
// and so start over if the file system is suspended. Attribute changes go through change_path or
// change_fd, which hand an unlocked, referenced vnode to a callback that begins the write and then
// locks. The sys_ entries widen 32-bit argument words and mark the addresses as user space.
int hardlink_check_uid = 0;
// With both settings zero, can_hardlink lets any user link any file; either one alone adds its own
// test.
int hardlink_check_gid = 0;
SYSCTL_INT(_security_bsd, OID_AUTO, hardlink_check_uid, CTLFLAG_RW, &hardlink_check_uid, 0,
           "Unprivileged processes cannot create hard links to files owned by other users");
SYSCTL_INT(_security_bsd, OID_AUTO, hardlink_check_gid, CTLFLAG_RW, &hardlink_check_gid, 0,
           "Unprivileged processes cannot create hard links to files owned by other groups");

namespace {

// User addresses are 32 bits wide and are zero-extended to a kernel pointer; nothing is read
// through them here.
const char *upath(uint32_t a) { return reinterpret_cast<const char *>(static_cast<uintptr_t>(a)); }
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
// The low word is unsigned, so its top bit does not spread upward: lo 0 and hi 1 give 4294967296,
// and two words of all ones give -1.
int64_t word64(uint32_t lo, uint32_t hi) { return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo); }

// The creation mask, read under the table lock.
int umask_locked(struct thread *td) {
  struct filedesc *fdp = td->td_proc->p_fd;
  fdtable_lock_fast(fdp);
  int m = fdp->fd_umask;
  fdtable_unlock_fast(fdp);
  return m;
}

// The parent of a lookup that also returned a leaf: a parent that is the
// leaf itself holds only a reference.
void put_parent(struct nameidata *nd) {
  if (nd->ni_dvp == nd->ni_vp)
    vrele(nd->ni_dvp);
  else
    vput(nd->ni_dvp);
}

// Changes one name: a lookup of its parent, EEXIST when `exists` says the
// name is taken, the wait while the file system is suspended, then `make`
// with the parent locked and the write begun.
template <class Exists, class Make>
int change_name(struct thread *td, const char *path, enum uio_seg seg, uint32_t op, uint32_t flags, Exists exists,
                Make make) {
  struct nameidata nd;
  int error;
// Everything is looked up again after a wait, since the name may have appeared or gone while
// nothing was held.
restart:
  // Any wait for dirty buffers to drain has to come before the lookup locks the parent.
  bwillwrite();
  NDINIT(&nd, op, flags | CN_LOCK_PARENT | CN_MPSAFE, seg, path, td);
  if ((error = namei(&nd)) != 0) return error;
  bool giant = NDHASGIANT(&nd);
  // The leaf was asked for without a lock, so it is only dereferenced; put_parent compares the two
  // vnodes before either is released.
  if (exists(&nd)) {
    NDFREE(&nd, ND_ONLY_BUFFER);
    put_parent(&nd);
    if (nd.ni_vp != nullptr) vrele(nd.ni_vp);
    vfs_unlock_giant(giant);
    return EEXIST;
  }
  struct mount *mp;
  // The parent is locked, so this must not sleep: whoever is suspending the file system may need
  // that lock. On refusal all is released first, and the wait below only sleeps and begins no
  // write.
  if (vn_start_write(nd.ni_dvp, &mp, WS_NOWAIT) != 0) {
    NDFREE(&nd, ND_ONLY_BUFFER);
    vput(nd.ni_dvp);
    vfs_unlock_giant(giant);
    // A signal ends the wait; nothing is held at this point, so the error can be returned
    // directly.
    if ((error = vn_start_write(nullptr, &mp, WS_SLEEP_ONLY | WS_PCATCH)) != 0) return error;
    goto restart;
  }
  // `make` leaves the parent, the path buffer and the write to this function and releases only a
  // new leaf that it was given.
  error = make(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  vput(nd.ni_dvp);
  vn_finished_write(mp);
  vfs_unlock_giant(giant);
  return error;
}

// Creates one name.
template <class Make>
int create_name(struct thread *td, const char *path, enum uio_seg seg, uint32_t extra, Make make) {
  // The saved name stays in the path buffer, because the file system's operation reads it from
  // ni_cnd after the lookup has returned.
  return change_name(
      td, path, seg, CREATE, CN_SAVE_NAME | extra, [](struct nameidata *nd) { return nd->ni_vp != nullptr; }, make);
}

}  // namespace

// ---- open ------------------------------------------------------------------------

int kern_open(struct thread *td, const char *path, enum uio_seg pathseg, int flags, int mode) {
  // The access mode is two bits with three valid values (read, write, both); the fourth is refused
  // before a descriptor is taken.
  if ((flags & O_ACCMODE) == O_ACCMODE) return EINVAL;
  int fflags = FFLAGS(flags);
  struct file *fp;
  int indx;
  // The new file is in the descriptor table from here on, before it is open, so another thread can
  // already close it. This call holds a reference of its own besides the table's.
  int error = falloc(td, &fp, &indx);
  if (error != 0) return error;
  struct filedesc *fdp = td->td_proc->p_fd;
  // The mask and the sticky bit come off the creation mode: 01666 with mask 022 becomes 01644 and
  // then 0644.
  int cmode = ((mode & ~fdp->fd_umask) & ALLPERMS) & ~S_ISTXT;
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, pathseg, path, td);
  // Minus one means no request. The open of a descriptor device can store a descriptor number here
  // and fail, which asks for that descriptor to be duplicated, as handled below.
  td->td_dupfd = -1;
  error = vn_open(&nd, &fflags, cmode, indx);
  if (error != 0) {
    // A device that installed its own file operations has opened the file.
    if (error == ENXIO && fp->f_fops != &badfileops) {
      (void)fdrop(fp, td);
      td->td_retval[0] = indx;
      return 0;
    }
    (void)fdrop(fp, td);
    // The duplicate takes over slot indx, so on success the descriptor number stays the one
    // already reserved. If dupfdopen fails, its error replaces the first one.
    if ((error == ENODEV || error == ENXIO) && td->td_dupfd >= 0 &&
        (error = dupfdopen(td, fdp, indx, td->td_dupfd, fflags, error)) == 0) {
      td->td_retval[0] = indx;
      return 0;
    }
    fdclose(fdp, fp, indx, td);
    // An interrupted open is reported to the program and not restarted.
    if (error == ERESTART) error = EINTR;
    return error;
  }
  td->td_dupfd = 0;
  bool giant = NDHASGIANT(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *vp = nd.ni_vp;

  // Table lock first, then the file's mutex: with both held, no close can slip in between the test
  // of the count and the filling in of the file.
  fdtable_lock_fast(fdp);
  mtx_lock(fp->f_mutexp);
  // A count of one means that only this call's own reference is left.
  if (fp->f_refs == 1) {
    // The descriptor was closed while the open slept: the open succeeded
    // and its file is closed already.
    mtx_unlock(fp->f_mutexp);
    fdtable_unlock_fast(fdp);
    (void)VOP_UNLOCK(vp, 0, td);
    (void)vn_close(vp, fflags & FMASK, fp->f_ucred, td);
    vfs_unlock_giant(giant);
    (void)fdrop(fp, td);
    td->td_retval[0] = indx;
    return 0;
  }
  fp->f_vp = vp;
  if (fp->f_object == nullptr) fp->f_object = vp;
  fp->f_mode = fflags & FMASK;
  // Operations that a device installed during the open are kept; only the placeholder is replaced.
  if (fp->f_fops == &badfileops) fp->f_fops = &vnops;
  fp->f_seqrun = 1;
  fp->f_kind = vp->v_type == VFIFO ? FTYPE_FIFO : FTYPE_VNODE;
  mtx_unlock(fp->f_mutexp);
  fdtable_unlock_fast(fdp);
  (void)VOP_UNLOCK(vp, 0, td);

  // The lock is owned by the open file, not the process. FMODE_HASLOCK records it so that the last
  // close knows to release it.
  if (flags & (O_EXLOCK | O_SHLOCK)) {
    struct flock lf = {0, 0, 0, static_cast<int16_t>((flags & O_EXLOCK) ? F_WRLCK : F_RDLCK), SEEK_SET};
    // With O_NONBLOCK a lock held by another makes the open fail instead of wait.
    int type = F_FLOCK | ((flags & O_NONBLOCK) ? 0 : F_WAIT);
    if ((error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, type)) != 0) goto bad;
    mtx_lock(fp->f_mutexp);
    fp->f_mode |= FMODE_HASLOCK;
    mtx_unlock(fp->f_mutexp);
  }
  // Truncation comes after the lock, so a file that another holder has locked keeps its contents
  // if the lock is refused.
  if (fflags & O_TRUNC) {
    struct mount *mp;
    // The vnode was unlocked above, so this wait may sleep; the lock is taken only once the write
    // has begun.
    if ((error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH)) != 0) goto bad;
    (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
    struct vattr vat;
    VATTR_NULL(&vat);
    vat.va_size = 0;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    error = VOP_SETATTR(vp, &vat, td->td_ucred, td);
    (void)VOP_UNLOCK(vp, 0, td);
    vn_finished_write(mp);
    if (error != 0) goto bad;
  }
  vfs_unlock_giant(giant);
  (void)fdrop(fp, td);
  td->td_retval[0] = indx;
  return 0;
// From here the file owns the vnode, so removing the descriptor and dropping the last reference
// also closes it.
bad:
  vfs_unlock_giant(giant);
  fdclose(fdp, fp, indx, td);
  (void)fdrop(fp, td);
  return error;
}

extern "C" int sys_open(struct thread *td, const uint32_t *args) {
  int error = kern_open(td, upath(args[0]), SEG_USER, static_cast<int>(args[1]), static_cast<int>(args[2]));
  if (mtx_owned(&Giant)) {
    // A kernel copy, never the caller's memory itself.
    char *buf = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
    // A path that cannot be copied does not stop the message; a question mark stands in for it.
    if (copyinstr(upath(args[0]), buf, MAXPATHLEN, nullptr) != 0) strlcpy(buf, "?", MAXPATHLEN);
    printf("open: %s: %d\n", buf, error);
    uma_zfree(namei_zone, buf);
  }
  return error;
}

extern "C" int sys_ocreat(struct thread *td, const uint32_t *args) {
  // The old creat call is an open for writing that creates and truncates.
  return kern_open(td, upath(args[0]), SEG_USER, O_WRONLY | O_CREAT | O_TRUNC, static_cast<int>(args[1]));
}

// ---- nodes, links and names ----------------------------------------------------

int kern_mknod(struct thread *td, const char *path, enum uio_seg pathseg, int mode, int dev) {
  int type = mode & S_IFMT;
  // Only character and block devices go through the plain suser check; other types use suser_cred
  // with its flag set.
  int error = (type == S_IFCHR || type == S_IFBLK) ? suser(td) : suser_cred(td->td_ucred, 1);
  if (error != 0) return error;
  return create_name(td, path, pathseg, 0, [&](struct nameidata *nd) {
    struct vattr vattr;
    VATTR_NULL(&vattr);
    // Permission, set-id and sticky bits are kept, less the mask; the type bits of `mode` go into
    // va_type separately.
    vattr.va_mode = static_cast<uint16_t>((mode & ALLPERMS) & ~umask_locked(td));
    vattr.va_rdev = dev;
    bool whiteout = false;
    switch (type) {
      case S_IFMT: vattr.va_type = VBAD; break;
      case S_IFCHR: vattr.va_type = VCHR; break;
      case S_IFBLK: vattr.va_type = VBLK; break;
      case S_IFWHT: whiteout = true; break;
      // Regular files, directories and the rest are refused, but only after the lookup, so a name
      // that exists gives EEXIST first.
      default: return EINVAL;
    }
    (void)VOP_LEASE(nd->ni_dvp, td, td->td_ucred, LEASE_WRITE);
    // A whiteout is a mark in the directory with no node behind it, so there is no vnode to
    // release.
    if (whiteout) return VOP_WHITEOUT(nd->ni_dvp, &nd->ni_cnd, CREATE);
    int e = VOP_MKNOD(nd->ni_dvp, &nd->ni_vp, &nd->ni_cnd, &vattr);
    // On success the new vnode comes back locked and referenced. The call has no use for it, and
    // on failure there is none to release.
    if (e == 0) vput(nd->ni_vp);
    return e;
  });
}

int kern_mkfifo(struct thread *td, const char *path, enum uio_seg pathseg, int mode) {
  return create_name(td, path, pathseg, 0, [&](struct nameidata *nd) {
    struct vattr vattr;
    VATTR_NULL(&vattr);
    // A fifo is made by the same mknod operation as a device, told apart by its type alone.
    vattr.va_type = VFIFO;
    vattr.va_mode = static_cast<uint16_t>((mode & ALLPERMS) & ~umask_locked(td));
    (void)VOP_LEASE(nd->ni_dvp, td, td->td_ucred, LEASE_WRITE);
    int e = VOP_MKNOD(nd->ni_dvp, &nd->ni_vp, &nd->ni_cnd, &vattr);
    if (e == 0) vput(nd->ni_vp);
    return e;
  });
}

namespace {
// Decides whether the caller may add a name to a file it may not own. Privileged callers pass, and
// with both settings off no attributes are read. The vnode must be locked, as kern_link does
// before calling.
int can_hardlink(struct vnode *vp, struct thread *td, struct ucred *cred) {
  if (suser_cred(cred, 1) == 0) return 0;
  if (!hardlink_check_uid && !hardlink_check_gid) return 0;
  struct vattr va;
  int error = VOP_GETATTR(vp, &va, cred, td);
  if (error != 0) return error;
  if (hardlink_check_uid && cred->cr_uid != va.va_uid) return EPERM;
  if (hardlink_check_gid && !groupmember(va.va_gid, cred)) return EPERM;
  return 0;
}
}  // namespace

// The source is looked up first and kept referenced but unlocked, so that the second lookup never
// waits for directory locks with the file's lock held.
int kern_link(struct thread *td, const char *path, const char *link, enum uio_seg segflg) {
  bwillwrite();
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_MPSAFE, segflg, path, td);
  int error = namei(&nd);
  if (error != 0) return error;
  bool giant = NDHASGIANT(&nd);
  // The name buffer goes now because nd is used again for the new name; vp and giant were saved
  // from it.
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *vp = nd.ni_vp;
  // Directories may not have extra names.
  if (vp->v_type == VDIR) {
    vrele(vp);
    vfs_unlock_giant(giant);
    return EPERM;
  }
  struct mount *mp;
  if ((error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH)) != 0) {
    vrele(vp);
    vfs_unlock_giant(giant);
    return error;
  }
  NDINIT(&nd, CREATE, CN_LOCK_PARENT | CN_SAVE_NAME | CN_MPSAFE, segflg, link, td);
  if ((error = namei(&nd)) == 0) {
    bool lgiant = NDHASGIANT(&nd);
    if (nd.ni_vp != nullptr) {
      // The leaf is only referenced, as in change_name.
      put_parent(&nd);
      vrele(nd.ni_vp);
      error = EEXIST;
    } else {
      (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
      (void)VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
      (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
      // The permission test and the link run under one hold of the file's lock, so the owner
      // cannot change between them.
      if ((error = can_hardlink(vp, td, td->td_ucred)) == 0) error = VOP_LINK(nd.ni_dvp, vp, &nd.ni_cnd);
      (void)VOP_UNLOCK(vp, 0, td);
      vput(nd.ni_dvp);
    }
    NDFREE(&nd, ND_ONLY_BUFFER);
    // Each lookup may have taken Giant on its own, so there are two separate releases.
    vfs_unlock_giant(lgiant);
  }
  vrele(vp);
  vn_finished_write(mp);
  vfs_unlock_giant(giant);
  return error;
}

int kern_symlink(struct thread *td, const char *path, const char *link, enum uio_seg segflg) {
  char *syspath;
  bool copied = segflg == SEG_USER;
  // The target string is copied before the link's parent is looked up and locked, so a bad address
  // fails with nothing to undo.
  if (copied) {
    syspath = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
    int error = copyinstr(path, syspath, MAXPATHLEN, nullptr);
    if (error != 0) {
      uma_zfree(namei_zone, syspath);
      return error;
    }
  } else {
    syspath = const_cast<char *>(path);
  }
  int error = create_name(td, link, segflg, 0, [&](struct nameidata *nd) {
    struct vattr vattr;
    VATTR_NULL(&vattr);
    // The link gets all permission bits less the mask: mask 022 gives 0755.
    vattr.va_mode = static_cast<uint16_t>(ACCESSPERMS & ~umask_locked(td));
    (void)VOP_LEASE(nd->ni_dvp, td, td->td_ucred, LEASE_WRITE);
    int e = VOP_SYMLINK(nd->ni_dvp, &nd->ni_vp, &nd->ni_cnd, &vattr, syspath);
    if (e == 0) vput(nd->ni_vp);
    return e;
  });
  // Reached whether or not the link was made, since create_name does not release the string.
  if (copied) uma_zfree(namei_zone, syspath);
  return error;
}

namespace {
// The undelete call: a whiteout at the name becomes nothing again.
int kern_undelete(struct thread *td, const char *path, enum uio_seg seg) {
  // The `exists` test is turned round here: the call goes on only if the lookup found no node and
  // did find a whiteout, and anything else returns EEXIST.
  return change_name(
      td, path, seg, DELETE, CN_DO_WHITEOUT,
      [](struct nameidata *nd) { return nd->ni_vp != nullptr || (nd->ni_cnd.cn_flags & CN_IS_WHITEOUT) == 0; },
      [&](struct nameidata *nd) {
        (void)VOP_LEASE(nd->ni_dvp, td, td->td_ucred, LEASE_WRITE);
        return VOP_WHITEOUT(nd->ni_dvp, &nd->ni_cnd, DELETE);
      });
}

// Removes a name whose leaf `check` accepts (unlink and rmdir), waiting
// while the file system is suspended.
template <class Check>
int remove_name(struct thread *td, const char *path, enum uio_seg seg, bool dir, Check check) {
  // Unlike change_name, both the parent and the leaf come back locked, so `check` can read the
  // leaf and the operation can use it at once.
  struct nameidata nd;
  int error;
restart:
  bwillwrite();
  NDINIT(&nd, DELETE, CN_LOCK_PARENT | CN_LOCK_LEAF | CN_MPSAFE, seg, path, td);
  // When the lookup itself refuses the last name with EINVAL, unlink reports EPERM while rmdir
  // passes the error on.
  if ((error = namei(&nd)) != 0) return (!dir && error == EINVAL) ? EPERM : error;
  bool giant = NDHASGIANT(&nd);
  struct vnode *vp = nd.ni_vp;
  // A refusal skips the write but still goes through the common release at the end.
  error = check(&nd);
  if (error == 0) {
    struct mount *mp;
    // The parent and leaf are locked, so this may not sleep; all is released before the wait and
    // the lookup starts again.
    if (vn_start_write(nd.ni_dvp, &mp, WS_NOWAIT) != 0) {
      NDFREE(&nd, ND_ONLY_BUFFER);
      put_parent(&nd);
      vput(vp);
      vfs_unlock_giant(giant);
      if ((error = vn_start_write(nullptr, &mp, WS_SLEEP_ONLY | WS_PCATCH)) != 0) return error;
      goto restart;
    }
    (void)VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
    if (dir) {
      (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
      error = VOP_RMDIR(nd.ni_dvp, vp, &nd.ni_cnd);
    } else {
      error = VOP_REMOVE(nd.ni_dvp, vp, &nd.ni_cnd);
    }
    // The operation leaves both vnodes locked and referenced whatever it returns, so the release
    // below is the same for success, failure and a refused check.
    vn_finished_write(mp);
  }
  NDFREE(&nd, ND_ONLY_BUFFER);
  // When the parent is the leaf, there are two references but one lock: the first release drops a
  // reference, and the vput below drops the other along with the lock.
  if (nd.ni_dvp == vp)
    vrele(nd.ni_dvp);
  else
    vput(nd.ni_dvp);
  vput(vp);
  vfs_unlock_giant(giant);
  return error;
}
}  // namespace

int kern_unlink(struct thread *td, const char *path, enum uio_seg pathseg) {
  return remove_name(td, path, pathseg, false, [](struct nameidata *nd) {
    // Directories are left to rmdir.
    if (nd->ni_vp->v_type == VDIR) return EPERM;
    if (nd->ni_vp->v_vflag & VV_ROOT) return EBUSY;
    return 0;
  });
}

int kern_rmdir(struct thread *td, const char *path, enum uio_seg pathseg) {
  return remove_name(td, path, pathseg, true, [](struct nameidata *nd) {
    if (nd->ni_vp->v_type != VDIR) return ENOTDIR;
    // The name is the directory's own entry for itself, so there is no real parent to remove it
    // from.
    if (nd->ni_dvp == nd->ni_vp) return EINVAL;
    // The root of a mounted file system cannot be removed while it is mounted.
    if (nd->ni_vp->v_vflag & VV_ROOT) return EBUSY;
    return 0;
  });
}

// Holds up to four vnodes: the source and its parent, referenced but unlocked, and the target and
// its parent, locked. Two flags remember Giant for the two lookups, and each exit must account for
// all of these.
int kern_rename(struct thread *td, const char *from, const char *to, enum uio_seg pathseg) {
  bwillwrite();
  struct nameidata fromnd, tond;
  // The source parent is referenced and not locked, since a second lookup follows. SAVESTART also
  // keeps a reference on the start directory, released at the end.
  NDINIT(&fromnd, DELETE, CN_WANT_PARENT | SAVESTART | CN_MPSAFE, pathseg, from, td);
  int error = namei(&fromnd);
  if (error != 0) return error;
  bool fgiant = NDHASGIANT(&fromnd), tgiant = false;
  struct vnode *fvp = fromnd.ni_vp;
  struct mount *mp;
  // Begun before the target is looked up and locked, so waiting out a suspension here blocks
  // nobody.
  if ((error = vn_start_write(fvp, &mp, WS_WAIT | WS_PCATCH)) != 0) {
    NDFREE(&fromnd, ND_ONLY_BUFFER);
    vrele(fromnd.ni_dvp);
    vrele(fvp);
    goto out1;
  }
  NDINIT(&tond, RENAME,
         CN_LOCK_PARENT | CN_LOCK_LEAF | CN_NO_CACHE | SAVESTART | CN_MPSAFE |
             (fvp->v_type == VDIR ? CN_WILL_BE_DIR : 0u),
         pathseg, to, td);
  if ((error = namei(&tond)) != 0) {
    // A directory renamed onto a target that the lookup rejects as a directory is reported as an
    // invalid argument.
    if (error == EISDIR && fvp->v_type == VDIR) error = EINVAL;
    NDFREE(&fromnd, ND_ONLY_BUFFER);
    vrele(fromnd.ni_dvp);
    vrele(fvp);
    vn_finished_write(mp);
    goto out1;
  }
  tgiant = NDHASGIANT(&tond);
  {
    struct vnode *tdvp = tond.ni_dvp, *tvp = tond.ni_vp;
    // A directory may replace only a directory, and a file only a non-directory.
    if (tvp != nullptr) {
      if (fvp->v_type == VDIR && tvp->v_type != VDIR)
        error = ENOTDIR;
      else if (fvp->v_type != VDIR && tvp->v_type == VDIR)
        error = EISDIR;
    }
    // Two names of one node: nothing to do, even when the target is the
    // source's own entry in itself.
    bool same_node = error == 0 && fvp == tvp;
    // The target's parent is the source itself, so the directory would end up inside itself.
    if (error == 0 && !same_node && fvp == tdvp) error = EINVAL;
    if (error == 0 && !same_node) {
      (void)VOP_LEASE(tdvp, td, td->td_ucred, LEASE_WRITE);
      if (fromnd.ni_dvp != tdvp) (void)VOP_LEASE(fromnd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
      if (tvp != nullptr) (void)VOP_LEASE(tvp, td, td->td_ucred, LEASE_WRITE);
      // The operation releases all four vnodes itself, on failure as well; only the path buffers
      // are left. Releasing them here too would drop references twice.
      error = VOP_RENAME(fromnd.ni_dvp, fvp, &fromnd.ni_cnd, tdvp, tvp, &tond.ni_cnd);
      NDFREE(&fromnd, ND_ONLY_BUFFER);
      NDFREE(&tond, ND_ONLY_BUFFER);
    } else {
      // The operation was not called, so its share of the releases is done by hand, with the same
      // care for a target that is its own parent.
      NDFREE(&fromnd, ND_ONLY_BUFFER);
      NDFREE(&tond, ND_ONLY_BUFFER);
      if (tvp != nullptr) vput(tvp);
      if (tdvp == tvp)
        vrele(tdvp);
      else
        vput(tdvp);
      vrele(fromnd.ni_dvp);
      vrele(fvp);
    }
  }
  // The start directory kept by SAVESTART is separate from the vnodes above and is released on
  // both branches.
  vrele(tond.ni_startdir);
  vn_finished_write(mp);
out1:
  // The early failures jump here: they have released the source vnodes but still owe the start
  // directory and Giant.
  if (fromnd.ni_startdir != nullptr) vrele(fromnd.ni_startdir);
  vfs_unlock_giant(fgiant);
  // Still false if the second lookup never succeeded.
  vfs_unlock_giant(tgiant);
  return error;
}

int kern_mkdir(struct thread *td, const char *path, enum uio_seg segflg, int mode) {
  // The flag tells the lookup that a directory is to be made, so the new name may end in a slash.
  return create_name(td, path, segflg, CN_WILL_BE_DIR, [&](struct nameidata *nd) {
    struct vattr vattr;
    VATTR_NULL(&vattr);
    vattr.va_type = VDIR;
    // Only the nine permission bits are taken from the caller: 01777 with mask 022 becomes 0755.
    vattr.va_mode = static_cast<uint16_t>((mode & ACCESSPERMS) & ~umask_locked(td));
    (void)VOP_LEASE(nd->ni_dvp, td, td->td_ucred, LEASE_WRITE);
    int e = VOP_MKDIR(nd->ni_dvp, &nd->ni_vp, &nd->ni_cnd, &vattr);
    if (e == 0) vput(nd->ni_vp);
    return e;
  });
}

extern "C" int sys_link(struct thread *td, const uint32_t *a) { return kern_link(td, upath(a[0]), upath(a[1]), SEG_USER); }
extern "C" int sys_unlink(struct thread *td, const uint32_t *a) { return kern_unlink(td, upath(a[0]), SEG_USER); }
extern "C" int sys_mknod(struct thread *td, const uint32_t *a) {
  return kern_mknod(td, upath(a[0]), SEG_USER, static_cast<int>(a[1]), static_cast<int>(a[2]));
}
extern "C" int sys_symlink(struct thread *td, const uint32_t *a) {
  return kern_symlink(td, upath(a[0]), upath(a[1]), SEG_USER);
}
extern "C" int sys_rename(struct thread *td, const uint32_t *a) {
  return kern_rename(td, upath(a[0]), upath(a[1]), SEG_USER);
}
extern "C" int sys_mkfifo(struct thread *td, const uint32_t *a) {
  return kern_mkfifo(td, upath(a[0]), SEG_USER, static_cast<int>(a[1]));
}
extern "C" int sys_mkdir(struct thread *td, const uint32_t *a) {
  return kern_mkdir(td, upath(a[0]), SEG_USER, static_cast<int>(a[1]));
}
extern "C" int sys_rmdir(struct thread *td, const uint32_t *a) { return kern_rmdir(td, upath(a[0]), SEG_USER); }
extern "C" int sys_undelete(struct thread *td, const uint32_t *a) { return kern_undelete(td, upath(a[0]), SEG_USER); }

// ---- attributes ------------------------------------------------------------------

int getvnode(struct filedesc *fdp, int fd, struct file **fpp) {
  if (fdp == nullptr) return EBADF;
  int error = 0;
  struct file *fp = nullptr;
  fdtable_lock(fdp);
  // The unsigned comparison also refuses negative numbers: -1 becomes 4294967295, beyond any
  // table.
  if (static_cast<u_int>(fd) >= static_cast<u_int>(fdp->fd_tablesize) || (fp = fdp->fd_ofiles[fd]) == nullptr) {
    error = EBADF;
  } else if (fp->f_vp == nullptr) {
    error = EINVAL;
    fp = nullptr;
  } else {
    mtx_lock(fp->f_mutexp);
    // The reference is taken before the table lock goes, so a close in another thread cannot free
    // the file in between.
    fp->f_refs++;
    mtx_unlock(fp->f_mutexp);
  }
  fdtable_unlock(fdp);
  *fpp = fp;
  return error;
}

// Fills the older, narrower record. The 16-bit fields keep only the low half: a user id of 65537
// is shown as 1.
void cvtstat(const struct stat *st, struct ostat *ost) {
  *ost = {};
  ost->st_dev = static_cast<uint16_t>(st->st_dev);
  ost->st_ino = st->st_ino;
  ost->st_mode = st->st_mode;
  ost->st_nlink = st->st_nlink;
  ost->st_uid = static_cast<uint16_t>(st->st_uid);
  ost->st_gid = static_cast<uint16_t>(st->st_gid);
  ost->st_rdev = static_cast<uint16_t>(st->st_rdev);
  // A size of 4 GiB or more cannot be given in this field and is reported as -2.
  ost->st_size = st->st_size < (int64_t{1} << 32) ? static_cast<int32_t>(st->st_size) : -2;
  ost->st_atime_sec = st->st_atime_sec;
  ost->st_mtime_sec = st->st_mtime_sec;
  ost->st_ctime_sec = st->st_ctime_sec;
  ost->st_blksize = static_cast<int32_t>(st->st_blksize);
  ost->st_blocks = static_cast<int32_t>(st->st_blocks);
  ost->st_flags = st->st_flags;
  ost->st_gen = st->st_gen;
}

void cvtnstat(const struct stat *sb, struct nstat *nsb) {
  *nsb = {};
  nsb->st_dev = sb->st_dev;
  nsb->st_ino = sb->st_ino;
  nsb->st_mode = sb->st_mode;
  nsb->st_nlink = sb->st_nlink;
  nsb->st_uid = sb->st_uid;
  nsb->st_gid = sb->st_gid;
  nsb->st_rdev = sb->st_rdev;
  nsb->st_atime_sec = sb->st_atime_sec;
  nsb->st_atime_nsec = sb->st_atime_nsec;
  nsb->st_mtime_sec = sb->st_mtime_sec;
  nsb->st_mtime_nsec = sb->st_mtime_nsec;
  nsb->st_ctime_sec = sb->st_ctime_sec;
  nsb->st_ctime_nsec = sb->st_ctime_nsec;
  nsb->st_size = sb->st_size;
  nsb->st_blocks = sb->st_blocks;
  nsb->st_blksize = sb->st_blksize;
  nsb->st_flags = sb->st_flags;
  nsb->st_gen = sb->st_gen;
  nsb->st_birthtime_sec = sb->st_birthtime_sec;
  nsb->st_birthtime_nsec = sb->st_birthtime_nsec;
}

namespace {

// A path lookup of the attribute calls; the buffer goes at once.
int lookup_leaf(struct thread *td, const char *path, enum uio_seg seg, uint32_t flags, struct nameidata *nd) {
  NDINIT(nd, LOOKUP, flags | CN_MPSAFE, seg, path, td);
  int error = namei(nd);
  if (error == 0) NDFREE(nd, ND_ONLY_BUFFER);
  return error;
}

int stat_common(struct thread *td, const char *path, enum uio_seg seg, uint32_t follow, struct stat *sbp) {
  struct nameidata nd;
  // A shared lock is enough to read attributes, so several stats of one file can run together.
  int error = lookup_leaf(td, path, seg, follow | CN_LOCK_LEAF | CN_SHARED_LEAF, &nd);
  if (error != 0) return error;
  struct stat sb;
  error = vn_stat(nd.ni_vp, &sb, td->td_ucred, nullptr, td);
  vput(nd.ni_vp);
  // Only the path buffer was freed, so nd still tells whether the lookup took Giant.
  vfs_unlock_giant(NDHASGIANT(&nd));
  // The caller's record is left untouched when the call fails.
  if (error == 0) *sbp = sb;
  return error;
}

}  // namespace

int kern_stat(struct thread *td, const char *path, enum uio_seg seg, struct stat *sbp) {
  return stat_common(td, path, seg, CN_FOLLOW, sbp);
}
int kern_lstat(struct thread *td, const char *path, enum uio_seg seg, struct stat *sbp) {
  return stat_common(td, path, seg, 0, sbp);
}

int vn_access(struct vnode *vp, int user_flags, struct ucred *cred, struct thread *td) {
  // With no bits asked for, the question is whether the file exists, and the lookup has answered
  // it.
  if (user_flags == 0) return 0;
  int flags = 0;
  // The user's bits are 4 for reading, 2 for writing and 1 for executing; a request for 6 becomes
  // VREAD | VWRITE.
  if (user_flags & 4) flags |= VREAD;
  if (user_flags & 2) flags |= VWRITE;
  if (user_flags & 1) flags |= VEXEC;
  // A request to write first asks whether the vnode can be written at all, before its permissions
  // count.
  if (flags & VWRITE) {
    int error = vn_writechk(vp);
    if (error != 0) return error;
  }
  return VOP_ACCESS(vp, flags, cred, td);
}

namespace {
int access_with(struct thread *td, const char *path, enum uio_seg seg, int flags) {
  struct nameidata nd;
  int error = lookup_leaf(td, path, seg, CN_FOLLOW | CN_LOCK_LEAF, &nd);
  if (error != 0) return error;
  error = vn_access(nd.ni_vp, flags, td->td_ucred, td);
  vput(nd.ni_vp);
  vfs_unlock_giant(NDHASGIANT(&nd));
  return error;
}
}  // namespace

// Answers for the real user and group. A copy of the credential carries them as the effective ids,
// and the thread wears it for the lookup too, so directories on the path are judged by the same
// ids.
int kern_access(struct thread *td, const char *path, enum uio_seg seg, int flags) {
  struct ucred *cred = td->td_ucred;
  // A copy is needed because the credential may be shared with other threads and processes.
  struct ucred *tmp = crdup(cred);
  tmp->cr_uid = cred->cr_ruid;
  tmp->cr_groups[0] = cred->cr_rgid;
  td->td_ucred = tmp;
  int error = access_with(td, path, seg, flags);
  // Put back before the copy is freed, on success and failure alike, so that the thread never
  // keeps a freed credential.
  td->td_ucred = cred;
  crfree(tmp);
  return error;
}

// Uses the thread's credential as it stands, so the effective ids decide.
int kern_eaccess(struct thread *td, const char *path, enum uio_seg seg, int flags) {
  return access_with(td, path, seg, flags);
}

int kern_pathconf(struct thread *td, const char *path, enum uio_seg seg, int name) {
  struct nameidata nd;
  int error = lookup_leaf(td, path, seg, CN_FOLLOW | CN_LOCK_LEAF, &nd);
  if (error != 0) return error;
  // This answer is the same for every file and does not come from the file system.
  if (name == _PC_ASYNC_IO)
    td->td_retval[0] = async_io_version;
  else
    error = VOP_PATHCONF(nd.ni_vp, name, &td->td_retval[0]);
  vput(nd.ni_vp);
  vfs_unlock_giant(NDHASGIANT(&nd));
  return error;
}

int kern_readlink(struct thread *td, const char *path, enum uio_seg seg, char *buf, enum uio_seg bufseg,
                  int count) {
  struct nameidata nd;
  // Without CN_FOLLOW the lookup stops at the link itself.
  int error = lookup_leaf(td, path, seg, CN_LOCK_LEAF, &nd);
  if (error != 0) return error;
  struct vnode *vp = nd.ni_vp;
  if (vp->v_type != VLNK) {
    error = EINVAL;
  } else {
    struct iovec aiov = {buf, static_cast<uint32_t>(count)};
    struct uio auio = {&aiov, 1, 0, count, bufseg, DIR_READ, td};
    error = VOP_READLINK(vp, &auio, td->td_ucred);
    // The result is the number of bytes moved: a 7-byte target read into 1024 bytes leaves 1017,
    // and 1024 - 1017 is 7. No terminating null is added.
    td->td_retval[0] = count - auio.remaining;
  }
  vput(vp);
  vfs_unlock_giant(NDHASGIANT(&nd));
  return error;
}

namespace {

// The frame every attribute change shares: the write bracket, the lease and
// the exclusive lock around one setattr with the thread's credential.
template <class Fill>
int setattr_frame(struct thread *td, struct vnode *vp, Fill fill) {
  struct mount *mp;
  int error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH);
  if (error != 0) return error;
  (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  struct vattr vattr;
  // Marks each attribute as not given, so the file system changes only what `fill` sets.
  VATTR_NULL(&vattr);
  fill(&vattr);
  error = VOP_SETATTR(vp, &vattr, td->td_ucred, td);
  (void)VOP_UNLOCK(vp, 0, td);
  vn_finished_write(mp);
  return error;
}

int setfflags(struct thread *td, struct vnode *vp, int flags) {
  // On a device node, owning it is not enough to change its flags; the caller must pass the
  // superuser check.
  if (vp->v_type == VCHR || vp->v_type == VBLK) {
    int error = suser_cred(td->td_ucred, 1);
    if (error != 0) return error;
  }
  return setattr_frame(td, vp, [&](struct vattr *va) { va->va_flags = static_cast<uint32_t>(flags); });
}

int setfmode(struct thread *td, struct vnode *vp, int mode) {
  // File type bits in the argument are dropped: 0100644 sets 0644.
  return setattr_frame(td, vp, [&](struct vattr *va) { va->va_mode = static_cast<uint16_t>(mode & ALLPERMS); });
}

int setfown(struct thread *td, struct vnode *vp, int uid, int gid) {
  return setattr_frame(td, vp, [&](struct vattr *va) {
    // An id of -1 becomes the same value that marks an attribute as not given, so that id stays as
    // it is.
    va->va_uid = static_cast<uint32_t>(uid);
    va->va_gid = static_cast<uint32_t>(gid);
  });
}

bool earlier(const struct utimespec &a, const struct utimespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// ts holds the access time, the modification time and, when numtimes is 3, the birth time. It does
// not use setattr_frame because it has to read the old attributes under the same lock.
int setutimes(struct thread *td, struct vnode *vp, const struct utimespec *ts, int numtimes, bool nullflag) {
  struct mount *mp;
  int error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH);
  if (error != 0) return error;
  (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  struct vattr vattr;
  bool move_birth = false;
  // A file cannot be younger than its last change: a birth time of 1000 with a new modification
  // time of 500 moves back to 500. If the attributes cannot be read, the birth time is left alone.
  if (numtimes < 3 && VOP_GETATTR(vp, &vattr, td->td_ucred, td) == 0 && earlier(ts[1], vattr.va_birthtime))
    move_birth = true;
  // Clears what the read above left in vattr, which would otherwise be written back; the outcome
  // was kept in move_birth.
  VATTR_NULL(&vattr);
  vattr.va_atime = ts[0];
  vattr.va_mtime = ts[1];
  if (move_birth) vattr.va_birthtime = ts[1];
  if (numtimes > 2) vattr.va_birthtime = ts[2];
  // Tells the file system that no times were given, a case in which it may let someone with write
  // permission, not only the owner, set them.
  if (nullflag) vattr.va_vaflags |= VA_UTIMES_NULL;
  error = VOP_SETATTR(vp, &vattr, td->td_ucred, td);
  (void)VOP_UNLOCK(vp, 0, td);
  vn_finished_write(mp);
  return error;
}

// The two times of the utimes family: the clock's when none are given.
int getutimes(const void *usrtvp, enum uio_seg tvpseg, struct utimespec *tsp) {
  struct utv {
    int32_t sec, usec;
  } tv[2];
  if (usrtvp == nullptr) {
    struct timeval now;
    microtime(&now);
    tsp[0].tv_sec = static_cast<int32_t>(now.tv_sec);
    tsp[0].tv_nsec = static_cast<int32_t>(now.tv_usec * 1000);
    // Both times come from one reading of the clock and are therefore equal.
    tsp[1] = tsp[0];
    return 0;
  }
  if (tvpseg == SEG_SYS) {
    memcpy(tv, usrtvp, sizeof tv);
  } else {
    int error = copyin(usrtvp, tv, sizeof tv);
    if (error != 0) return error;
  }
  for (int i = 0; i < 2; i++) {
    // The check also keeps the product below in range: 999999 * 1000 is 999999000, which fits in
    // 32 bits.
    if (tv[i].usec < 0 || tv[i].usec >= 1000000) return EINVAL;
    tsp[i].tv_sec = tv[i].sec;
    tsp[i].tv_nsec = tv[i].usec * 1000;
  }
  return 0;
}

// A change by path: the leaf referenced and unlocked, then `change`.
template <class Change>
int change_path(struct thread *td, const char *path, enum uio_seg seg, uint32_t follow, Change change) {
  struct nameidata nd;
  int error = lookup_leaf(td, path, seg, follow, &nd);
  if (error != 0) return error;
  error = change(nd.ni_vp);
  vrele(nd.ni_vp);
  vfs_unlock_giant(NDHASGIANT(&nd));
  return error;
}

// A change by descriptor.
template <class Change>
int change_fd(struct thread *td, int fd, Change change) {
  struct file *fp;
  int error = getvnode(td->td_proc->p_fd, fd, &fp);
  if (error != 0) return error;
  // The path form gets Giant from its lookup; here it must be taken by hand when the vnode's file
  // system needs it. It is held past the fdrop, which may be the last one and close the vnode.
  bool giant = vfs_lock_giant(fp->f_vp);
  error = change(fp);
  (void)fdrop(fp, td);
  vfs_unlock_giant(giant);
  return error;
}

int utimes_path(struct thread *td, const char *path, enum uio_seg seg, const void *tptr, enum uio_seg tseg,
                uint32_t follow) {
  struct utimespec ts[2];
  int error = getutimes(tptr, tseg, ts);
  if (error != 0) return error;
  // A null pointer has already become the current time in ts; that it was null is passed on
  // separately, for the permission rule.
  return change_path(td, path, seg, follow,
                     [&](struct vnode *vp) { return setutimes(td, vp, ts, 2, tptr == nullptr); });
}

}  // namespace

int kern_chmod(struct thread *td, const char *path, enum uio_seg seg, int mode) {
  return change_path(td, path, seg, CN_FOLLOW, [&](struct vnode *vp) { return setfmode(td, vp, mode); });
}
int kern_chown(struct thread *td, const char *path, enum uio_seg seg, int uid, int gid) {
  return change_path(td, path, seg, CN_FOLLOW, [&](struct vnode *vp) { return setfown(td, vp, uid, gid); });
}
int kern_lchown(struct thread *td, const char *path, enum uio_seg seg, int uid, int gid) {
  // Without following, the owner of a symbolic link itself is changed.
  return change_path(td, path, seg, 0, [&](struct vnode *vp) { return setfown(td, vp, uid, gid); });
}
int kern_utimes(struct thread *td, const char *path, enum uio_seg seg, const void *tptr, enum uio_seg tseg) {
  return utimes_path(td, path, seg, tptr, tseg, CN_FOLLOW);
}
int kern_lutimes(struct thread *td, const char *path, enum uio_seg seg, const void *tptr, enum uio_seg tseg) {
  return utimes_path(td, path, seg, tptr, tseg, 0);
}
int kern_futimes(struct thread *td, int fd, const void *tptr, enum uio_seg tseg) {
  struct utimespec ts[2];
  int error = getutimes(tptr, tseg, ts);
  if (error != 0) return error;
  return change_fd(td, fd, [&](struct file *fp) { return setutimes(td, fp->f_vp, ts, 2, tptr == nullptr); });
}

int kern_truncate(struct thread *td, const char *path, enum uio_seg seg, int64_t length) {
  // Refused before the lookup; later the length is stored as unsigned, where -1 would be a huge
  // size.
  if (length < 0) return EINVAL;
  return change_path(td, path, seg, CN_FOLLOW, [&](struct vnode *vp) {
    struct mount *mp;
    int error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH);
    if (error != 0) return error;
    (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    // The checks run under the exclusive lock, so they still hold when the size is set: not a
    // directory, writable at all, and writable by this caller.
    if (vp->v_type == VDIR)
      error = EISDIR;
    else if ((error = vn_writechk(vp)) == 0 && (error = VOP_ACCESS(vp, VWRITE, td->td_ucred, td)) == 0) {
      struct vattr vattr;
      VATTR_NULL(&vattr);
      vattr.va_size = static_cast<uint64_t>(length);
      error = VOP_SETATTR(vp, &vattr, td->td_ucred, td);
    }
    (void)VOP_UNLOCK(vp, 0, td);
    vn_finished_write(mp);
    return error;
  });
}

int kern_ftruncate(struct thread *td, int fd, int64_t length) {
  if (length < 0) return EINVAL;
  return change_fd(td, fd, [&](struct file *fp) {
    // Permission to write was settled when the file was opened, so the open mode is tested here
    // and VOP_ACCESS is not asked.
    if ((fp->f_mode & FMODE_WRITE) == 0) return EINVAL;
    struct vnode *vp = fp->f_vp;
    struct mount *mp;
    int error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH);
    if (error != 0) return error;
    (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    if (vp->v_type == VDIR) {
      error = EISDIR;
    } else if ((error = vn_writechk(vp)) == 0) {
      struct vattr vattr;
      VATTR_NULL(&vattr);
      vattr.va_size = static_cast<uint64_t>(length);
      // The credential is the one the file was opened with, so a process that has since changed
      // its ids can still truncate it.
      error = VOP_SETATTR(vp, &vattr, fp->f_ucred, td);
    }
    (void)VOP_UNLOCK(vp, 0, td);
    vn_finished_write(mp);
    return error;
  });
}

namespace {
// Reads the attributes into a kernel record, converts them to the layout the call promises and
// copies that out. User memory is touched only after the vnode has been released, so a page fault
// there holds no lock.
template <class Rec, class Conv>
int stat_out(struct thread *td, const uint32_t *a, bool follow, Conv conv) {
  struct stat sb;
  int error = follow ? kern_stat(td, upath(a[0]), SEG_USER, &sb) : kern_lstat(td, upath(a[0]), SEG_USER, &sb);
  if (error != 0) return error;
  Rec out;
  conv(&sb, &out);
  return copyout(&out, uptr(a[1]), sizeof out);
}
// The current layout needs no conversion, but stat_out still wants a function to call.
void same(const struct stat *in, struct stat *out) { *out = *in; }
}  // namespace

extern "C" int sys_stat(struct thread *td, const uint32_t *a) { return stat_out<struct stat>(td, a, true, same); }
extern "C" int sys_lstat(struct thread *td, const uint32_t *a) { return stat_out<struct stat>(td, a, false, same); }
extern "C" int sys_ostat(struct thread *td, const uint32_t *a) { return stat_out<struct ostat>(td, a, true, cvtstat); }
extern "C" int sys_olstat(struct thread *td, const uint32_t *a) {
  return stat_out<struct ostat>(td, a, false, cvtstat);
}
// The nstat layout has full-width fields, so unlike the ostat calls nothing is cut down.
extern "C" int sys_nstat(struct thread *td, const uint32_t *a) { return stat_out<struct nstat>(td, a, true, cvtnstat); }
extern "C" int sys_nlstat(struct thread *td, const uint32_t *a) {
  return stat_out<struct nstat>(td, a, false, cvtnstat);
}
extern "C" int sys_access(struct thread *td, const uint32_t *a) {
  return kern_access(td, upath(a[0]), SEG_USER, static_cast<int>(a[1]));
}
extern "C" int sys_eaccess(struct thread *td, const uint32_t *a) {
  return kern_eaccess(td, upath(a[0]), SEG_USER, static_cast<int>(a[1]));
}
extern "C" int sys_pathconf(struct thread *td, const uint32_t *a) {
  return kern_pathconf(td, upath(a[0]), SEG_USER, static_cast<int>(a[1]));
}
extern "C" int sys_readlink(struct thread *td, const uint32_t *a) {
  return kern_readlink(td, upath(a[0]), SEG_USER, static_cast<char *>(uptr(a[1])), SEG_USER,
                       static_cast<int>(a[2]));
}
extern "C" int sys_chflags(struct thread *td, const uint32_t *a) {
  return change_path(td, upath(a[0]), SEG_USER, CN_FOLLOW,
                     [&](struct vnode *vp) { return setfflags(td, vp, static_cast<int>(a[1])); });
}
extern "C" int sys_lchflags(struct thread *td, const uint32_t *a) {
  // With no follow flag the change falls on a symbolic link itself rather than on what it points
  // to.
  return change_path(td, upath(a[0]), SEG_USER, 0,
                     [&](struct vnode *vp) { return setfflags(td, vp, static_cast<int>(a[1])); });
}
extern "C" int sys_fchflags(struct thread *td, const uint32_t *a) {
  return change_fd(td, static_cast<int>(a[0]),
                   [&](struct file *fp) { return setfflags(td, fp->f_vp, static_cast<int>(a[1])); });
}
extern "C" int sys_chmod(struct thread *td, const uint32_t *a) {
  return kern_chmod(td, upath(a[0]), SEG_USER, static_cast<int>(a[1]));
}
extern "C" int sys_lchmod(struct thread *td, const uint32_t *a) {
  // Mode of the link itself; sys_chmod goes through the link to its target.
  return change_path(td, upath(a[0]), SEG_USER, 0,
                     [&](struct vnode *vp) { return setfmode(td, vp, static_cast<int>(a[1])); });
}
extern "C" int sys_fchmod(struct thread *td, const uint32_t *a) {
  return change_fd(td, static_cast<int>(a[0]),
                   [&](struct file *fp) { return setfmode(td, fp->f_vp, static_cast<int>(a[1])); });
}
extern "C" int sys_chown(struct thread *td, const uint32_t *a) {
  return kern_chown(td, upath(a[0]), SEG_USER, static_cast<int>(a[1]), static_cast<int>(a[2]));
}
extern "C" int sys_lchown(struct thread *td, const uint32_t *a) {
  return kern_lchown(td, upath(a[0]), SEG_USER, static_cast<int>(a[1]), static_cast<int>(a[2]));
}
extern "C" int sys_fchown(struct thread *td, const uint32_t *a) {
  // The descriptor form needs no lookup, but setfown still begins the write and locks the vnode.
  return change_fd(td, static_cast<int>(a[0]), [&](struct file *fp) {
    return setfown(td, fp->f_vp, static_cast<int>(a[1]), static_cast<int>(a[2]));
  });
}
extern "C" int sys_utimes(struct thread *td, const uint32_t *a) {
  // A null second argument stays null through uptr and selects the current time in getutimes.
  return kern_utimes(td, upath(a[0]), SEG_USER, uptr(a[1]), SEG_USER);
}
extern "C" int sys_lutimes(struct thread *td, const uint32_t *a) {
  return kern_lutimes(td, upath(a[0]), SEG_USER, uptr(a[1]), SEG_USER);
}
extern "C" int sys_futimes(struct thread *td, const uint32_t *a) {
  return kern_futimes(td, static_cast<int>(a[0]), uptr(a[1]), SEG_USER);
}
// truncate and ftruncate: path or descriptor, pad, 64-bit length.
extern "C" int sys_truncate(struct thread *td, const uint32_t *a) {
  // Word a[1] is the pad and is skipped; the low half of the length is in a[2] and the high half
  // in a[3].
  return kern_truncate(td, upath(a[0]), SEG_USER, word64(a[2], a[3]));
}
extern "C" int sys_ftruncate(struct thread *td, const uint32_t *a) {
  return kern_ftruncate(td, static_cast<int>(a[0]), word64(a[2], a[3]));
}
extern "C" int sys_otruncate(struct thread *td, const uint32_t *a) {
  // The old form has one 32-bit length with no pad. The signed cast keeps a negative value
  // negative, so 0xffffffff is -1 and is refused with EINVAL instead of being taken as 4 GiB.
  return kern_truncate(td, upath(a[0]), SEG_USER, static_cast<int32_t>(a[1]));
}
extern "C" int sys_oftruncate(struct thread *td, const uint32_t *a) {
  // The length is widened with its sign, as in sys_otruncate, so kern_ftruncate sees and refuses
  // negative ones.
  return kern_ftruncate(td, static_cast<int>(a[0]), static_cast<int32_t>(a[1]));
}
