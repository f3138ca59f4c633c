// The file-system system calls that work on whole file systems or on the
// process's view of the tree (statistics, sync, quotas, the current and
// root directories, the creation mask, revoke, fsync), and those on file
// handles, extended attributes, directory reading and seeking.

#include "sys/vfs_syscalls.h"

#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/extattr.h"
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
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/vm_object.h"

// Implements system calls that act on whole mounts, on a process's directories and mask, or on
// open vnodes. The sys_ entries decode an array of 32-bit argument words and pass typed values to
// kern_ and helper routines, which return an error code and put success values in td_retval. The
// halvern4 entries run the same routines as their current counterparts and convert the records to
// the older layout afterwards. Much of the code shares one order: take Giant if the file system
// needs it, start the write before locking the vnode, then unlock, finish the write and release
// Giant.
extern "C" int jailed(struct ucred *cred);
// Zero means the credential may see the mount. Callers here skip the mount or return the error on
// anything else.
extern "C" int prison_canseemount(struct ucred *cred, struct mount *mp);
extern "C" void prison_enforce_statfs(struct ucred *cred, struct mount *mp, struct statfs *sp);

// Read by change_root. With 0, a process holding an open directory descriptor is refused a new
// root; with 1, it is refused only if its root already differs from rootvnode; other values skip
// the check.
int chroot_allow_open_directories = 1;
SYSCTL_INT(_kern, OID_AUTO, chroot_allow_open_directories, CTLFLAG_RW, &chroot_allow_open_directories, 0, "");

namespace {

// User addresses arrive as 32-bit words and are zero-extended to pointer width. Word 0 becomes a
// null pointer, which later code tests for, as attr_io::set and kern_getfsstat do.
const char *upath(uint32_t a) { return reinterpret_cast<const char *>(static_cast<uintptr_t>(a)); }
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

constexpr size_t kStatfsSize = sizeof(struct statfs);

// Fills a mount's statistics record afresh.
int refresh_statfs(struct mount *mp, struct thread *td) {
  struct statfs *sp = &mp->mnt_stat;
  sp->f_version = STATFS_VERSION;
  sp->f_namemax = NAME_MAX;
  // Only the flags in MF_VISFLAGMASK are shown to callers; the mount's other flag bits are masked
  // off.
  sp->f_flags = mp->mnt_flag & MF_VISFLAGMASK;
  return __vfs_statfs(mp, sp, td);
}

// What an unprivileged caller may see of a record: no file-system id, and
// a jail's view of the mounted-on name.
void hide_for(struct thread *td, struct mount *mp, const struct statfs *sp, struct statfs *out) {
  *out = *sp;
  // suser returns 0 for a privileged caller, who gets the full copy. The hiding below is done on
  // the copy, so the mount's own record keeps its real id and names.
  if (suser(td) == 0) return;
  out->f_fsid = {};
  prison_enforce_statfs(td->td_ucred, mp, out);
}

// The Giant rule for a mount.
bool mount_giant(struct mount *mp) {
  if (!VFS_NEEDSGIANT(mp)) return false;
  mtx_lock(&Giant);
  return true;
}

// Refresh, hide and copy a mount's record; the mount is held by the caller.
int statfs_of(struct thread *td, struct mount *mp, struct statfs *buf) {
  int error = refresh_statfs(mp, td);
  vfs_rel(mp);
  if (error != 0) return error;
  hide_for(td, mp, &mp->mnt_stat, buf);
  return 0;
}

// Saturates instead of wrapping, because the older record has 32-bit signed fields. A count of
// 3000000000 becomes 2147483647, where a plain cast would give a negative number.
int32_t clamp_u(uint64_t v) { return v > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(v); }
// The signed form is for counts that may go below zero, such as blocks available once the reserve
// is in use: -5 stays -5, while 5000000000 is capped at 2147483647.
int32_t clamp_s(int64_t v) { return v > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(v); }

}  // namespace

// Clears the whole older record first, so any field not assigned below reaches the user as zero
// and not as leftover stack contents.
void cvtstatfs(const struct statfs *nsp, struct ostatfs *osp) {
  *osp = {};
  // Sizes and counts are each capped separately with no rescaling, so on a very large file system
  // f_blocks times f_bsize understates the real capacity.
  osp->f_bsize = clamp_u(nsp->f_bsize);
  osp->f_iosize = clamp_u(nsp->f_iosize);
  osp->f_blocks = clamp_u(nsp->f_blocks);
  osp->f_bfree = clamp_u(nsp->f_bfree);
  osp->f_bavail = clamp_s(nsp->f_bavail);
  osp->f_files = clamp_u(nsp->f_files);
  osp->f_ffree = clamp_s(nsp->f_ffree);
  osp->f_fsid[0] = nsp->f_fsid.val[0];
  osp->f_fsid[1] = nsp->f_fsid.val[1];
  osp->f_owner = nsp->f_owner;
  osp->f_type = static_cast<int32_t>(nsp->f_type);
  osp->f_flags = static_cast<int32_t>(nsp->f_flags);
  osp->f_syncwrites = clamp_u(nsp->f_syncwrites);
  osp->f_asyncwrites = clamp_u(nsp->f_asyncwrites);
  osp->f_syncreads = clamp_u(nsp->f_syncreads);
  osp->f_asyncreads = clamp_u(nsp->f_asyncreads);
  // The name arrays are bounded by the destination's size, so a name too long for the older record
  // is cut short but still ends in a null byte.
  strlcpy(osp->f_fstypename, nsp->f_fstypename, sizeof osp->f_fstypename);
  strlcpy(osp->f_mntonname, nsp->f_mntonname, sizeof osp->f_mntonname);
  strlcpy(osp->f_mntfromname, nsp->f_mntfromname, sizeof osp->f_mntfromname);
}

// Resolves the path, takes a reference on the mount while the vnode is still locked, and only then
// lets the vnode go. The reference is what keeps the mount structure usable for statfs_of, which
// releases it. Works on a local record so that *buf is untouched on failure.
int kern_statfs(struct thread *td, const char *path, enum uio_seg pathseg, struct statfs *buf) {
  mtx_lock(&Giant);
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, pathseg, path, td);
  int error = namei(&nd);
  if (error != 0) {
    mtx_unlock(&Giant);
    return error;
  }
  struct mount *mp = nd.ni_vp->v_mount;
  vfs_ref(mp);
  NDFREE(&nd, ND_ONLY_BUFFER);
  vput(nd.ni_vp);
  struct statfs sb;
  error = statfs_of(td, mp, &sb);
  mtx_unlock(&Giant);
  if (error == 0) *buf = sb;
  return error;
}

int kern_fstatfs(struct thread *td, int fd, struct statfs *buf) {
  struct file *fp;
  int error = getvnode(td->td_proc->p_fd, fd, &fp);
  if (error != 0) return error;
  mtx_lock(&Giant);
  struct vnode *vp = fp->f_vp;
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  // The mount pointer is read and referenced under the vnode lock. A vnode that has lost its file
  // system may have none, and that case ends in EBADF below.
  struct mount *mp = vp->v_mount;
  if (mp != nullptr) vfs_ref(mp);
  (void)VOP_UNLOCK(vp, 0, td);
  (void)fdrop(fp, td);
  if ((vp->v_iflag & VI_DOOMED) || mp == nullptr) {
    if (mp != nullptr) vfs_rel(mp);
    mtx_unlock(&Giant);
    return EBADF;
  }
  struct statfs sb;
  error = statfs_of(td, mp, &sb);
  mtx_unlock(&Giant);
  if (error == 0) *buf = sb;
  return error;
}

// Walks the mount list and stores up to bufsize / kStatfsSize records. For SEG_USER, *buf is the
// caller's user address; for SEG_SYS, a buffer is allocated here, stored in *buf, and left for the
// caller to free even when an error is returned. With no buffer the call only counts the mounts.
int kern_getfsstat(struct thread *td, struct statfs **buf, size_t bufsize, enum uio_seg bufseg, int flags) {
  size_t maxcount = bufsize / kStatfsSize;
  char *out = nullptr;
  if (bufsize != 0) {
    if (bufseg == SEG_SYS) {
      // The number of mounts caps the kernel allocation, so a huge bufsize from a user does not
      // turn into a huge malloc. The list may grow after this count, but maxcount still limits
      // what is stored.
      size_t mounts = 0;
      {
        mtx_guard g(&mountlist_mtx);
        for (struct mount *mp : iterate(mountlist)) {
          (void)mp;
          mounts++;
        }
      }
      if (maxcount > mounts) maxcount = mounts;
      *buf = static_cast<struct statfs *>(malloc(maxcount * kStatfsSize, M_TEMP, M_WAITOK));
    }
    out = reinterpret_cast<char *>(*buf);
  }
  size_t count = 0;
  mtx_lock(&Giant);
  mtx_lock(&mountlist_mtx);
  struct mount *nmp;
  for (struct mount *mp = mountlist.first(); mp != nullptr; mp = nmp) {
    // Hidden mounts are skipped before being counted, so a caller who may not see them cannot
    // learn of them from the total either.
    if (prison_canseemount(td->td_ucred, mp) != 0) {
      nmp = mount_list::next(mp);
      continue;
    }
    // The list mutex is passed as the interlock. When vfs_busy succeeds the mutex has been
    // dropped, which is why the paths below lock it again; when it fails the mutex is still held
    // and the walk can step on directly. LK_NOWAIT makes a mount that is busy being unmounted get
    // skipped, not waited for.
    if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
      nmp = mount_list::next(mp);
      continue;
    }
    // Mounts past the end of the buffer are still counted, but are neither refreshed nor copied.
    if (out != nullptr && count < maxcount) {
      // With MNT_NOWAIT the cached record is used as it stands. Otherwise the file system is asked
      // again, and a mount whose refresh fails is left out of both the output and the count.
      if ((flags & 0x3) != MNT_NOWAIT && refresh_statfs(mp, td) != 0) {
        mtx_lock(&mountlist_mtx);
        nmp = mount_list::next(mp);
        vfs_unbusy(mp, td);
        continue;
      }
      struct statfs sb;
      hide_for(td, mp, &mp->mnt_stat, &sb);
      if (bufseg == SEG_SYS) {
        memcpy(out, &sb, kStatfsSize);
      } else {
        int error = copyout(&sb, out, kStatfsSize);
        if (error != 0) {
          // The list mutex is not held at this point, so only the busy hold and Giant have to be
          // undone.
          vfs_unbusy(mp, td);
          mtx_unlock(&Giant);
          return error;
        }
      }
      out += kStatfsSize;
    }
    count++;
    // The next pointer must be read with the list locked and before vfs_unbusy: the busy hold
    // keeps this mount on the list, and once it is gone the link could no longer be followed.
    mtx_lock(&mountlist_mtx);
    nmp = mount_list::next(mp);
    vfs_unbusy(mp, td);
  }
  mtx_unlock(&mountlist_mtx);
  mtx_unlock(&Giant);
  // With room for 3 records and 5 visible mounts the result is 3; with no buffer it is 5.
  td->td_retval[0] = static_cast<int32_t>(out != nullptr && count > maxcount ? maxcount : count);
  return 0;
}

extern "C" int sys_getfsstat(struct thread *td, const uint32_t *a) {
  auto *buf = static_cast<struct statfs *>(uptr(a[0]));
  return kern_getfsstat(td, &buf, a[1], SEG_USER, static_cast<int>(a[2]));
}

// Collects current-layout records in a kernel buffer, then converts and copies them out one at a
// time. The user's size is counted in older records, so it is turned into a record count first and
// scaled back up to the size of the current ones.
extern "C" int sys_halvern4_getfsstat(struct thread *td, const uint32_t *a) {
  size_t count = a[1] / sizeof(struct ostatfs);
  struct statfs *buf = nullptr;
  int error = kern_getfsstat(td, &buf, count * kStatfsSize, SEG_SYS, static_cast<int>(a[2]));
  // No buffer is allocated when the user's space holds less than one record. td_retval then
  // already holds the number of mounts and there is nothing to free.
  if (buf == nullptr) return error;
  char *uout = static_cast<char *>(uptr(a[0]));
  // td_retval[0] was set by kern_getfsstat to the number of records stored, and is read only while
  // error is 0. A failed copyout ends the loop, and the buffer is still freed.
  for (int i = 0; error == 0 && i < td->td_retval[0]; i++) {
    struct ostatfs osb;
    cvtstatfs(&buf[i], &osb);
    error = copyout(&osb, uout + i * sizeof osb, sizeof osb);
  }
  free(buf, M_TEMP);
  return error;
}

namespace {
// Common tail of the statistics calls: passes an earlier error through untouched, and otherwise
// converts the record to the layout Rec and copies it out. The record is not read when error is
// nonzero, so the callers may leave it uninitialized.
template <class Rec, class Conv>
int statfs_out(int error, const struct statfs *sb, uint32_t uaddr, Conv conv) {
  if (error != 0) return error;
  Rec out;
  conv(sb, &out);
  return copyout(&out, uptr(uaddr), sizeof out);
}
void same_statfs(const struct statfs *in, struct statfs *out) { *out = *in; }
}  // namespace

extern "C" int sys_statfs(struct thread *td, const uint32_t *a) {
  struct statfs sb;
  return statfs_out<struct statfs>(kern_statfs(td, upath(a[0]), SEG_USER, &sb), &sb, a[1], same_statfs);
}
extern "C" int sys_fstatfs(struct thread *td, const uint32_t *a) {
  struct statfs sb;
  return statfs_out<struct statfs>(kern_fstatfs(td, static_cast<int>(a[0]), &sb), &sb, a[1], same_statfs);
}
extern "C" int sys_halvern4_statfs(struct thread *td, const uint32_t *a) {
  struct statfs sb;
  return statfs_out<struct ostatfs>(kern_statfs(td, upath(a[0]), SEG_USER, &sb), &sb, a[1], cvtstatfs);
}
extern "C" int sys_halvern4_fstatfs(struct thread *td, const uint32_t *a) {
  struct statfs sb;
  return statfs_out<struct ostatfs>(kern_fstatfs(td, static_cast<int>(a[0]), &sb), &sb, a[1], cvtstatfs);
}

// Starts a flush of each writable mount without waiting for the output to finish. Mounts that are
// busy, read-only or unable to start a write at once are passed over, and 0 is returned whatever
// the file systems report.
int kern_sync(struct thread *td) {
  mtx_lock(&Giant);
  mtx_lock(&mountlist_mtx);
  struct mount *nmp;
  for (struct mount *mp = mountlist.first(); mp != nullptr; mp = nmp) {
    if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
      nmp = mount_list::next(mp);
      continue;
    }
    struct mount *wmp = mp;
    // WS_NOWAIT keeps one suspended file system from stalling the sync of all the others.
    if ((mp->mnt_flag & MF_READ_ONLY) == 0 && vn_start_write(nullptr, &wmp, WS_NOWAIT) == 0) {
      MNT_ILOCK(mp);
      // The async flag is taken off for the length of the flush and only that saved bit is put
      // back, so other flag changes made meanwhile survive. If the mount was not async, the saved
      // value is 0 and the OR changes nothing.
      uint32_t async = mp->mnt_flag & MF_ASYNC;
      mp->mnt_flag &= ~MF_ASYNC;
      MNT_IUNLOCK(mp);
      vfs_msync(mp, MNT_NOWAIT);
      (void)VFS_SYNC(mp, MNT_NOWAIT, td);
      MNT_ILOCK(mp);
      mp->mnt_flag |= async;
      MNT_IUNLOCK(mp);
      vn_finished_write(mp);
    }
    // Same rule as in kern_getfsstat: relock the list, read the next mount, and only then give up
    // the busy hold.
    mtx_lock(&mountlist_mtx);
    nmp = mount_list::next(mp);
    vfs_unbusy(mp, td);
  }
  mtx_unlock(&mountlist_mtx);
  mtx_unlock(&Giant);
  return 0;
}

extern "C" int sys_sync(struct thread *td, const uint32_t *) { return kern_sync(td); }

// Refuses jailed callers outright; further permission checks are left to the file system. The path
// only serves to find the mount, so its vnode is released before the quota operation runs.
extern "C" int sys_quotactl(struct thread *td, const uint32_t *a) {
  if (jailed(td->td_ucred)) return EPERM;
  mtx_lock(&Giant);
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_USER, upath(a[0]), td);
  int error = namei(&nd);
  if (error != 0) {
    mtx_unlock(&Giant);
    return error;
  }
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct mount *mp;
  error = vn_start_write(nd.ni_vp, &mp, WS_WAIT | WS_PCATCH);
  // The mount pointer has to be fetched before vrele, because the vnode may not be used after its
  // reference is dropped.
  struct mount *vmp = nd.ni_vp->v_mount;
  vrele(nd.ni_vp);
  // A start that failed (its wait interrupted) raised no write count, so
  // there is none to lower.
  if (error != 0) {
    mtx_unlock(&Giant);
    return error;
  }
  error = VFS_QUOTACTL(vmp, static_cast<int>(a[1]), static_cast<uid_t>(a[2]), uptr(a[3]), td);
  vn_finished_write(mp);
  mtx_unlock(&Giant);
  return error;
}

// ---- the current and root directories -----------------------------------------------

int change_dir(struct vnode *vp, struct thread *td) {
  if (vp->v_type != VDIR) return ENOTDIR;
  return VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
}

namespace {
// Puts a referenced, unlocked directory in the table as the current one and
// lets the old one go after the table is unlocked.
void set_curdir(struct thread *td, struct vnode *vp) {
  struct filedesc *fdp = td->td_proc->p_fd;
  fdtable_lock_fast(fdp);
  struct vnode *old = fdp->fd_curdir;
  fdp->fd_curdir = vp;
  fdtable_unlock_fast(fdp);
  if (old != nullptr) {
    bool giant = vfs_lock_giant(old);
    vrele(old);
    vfs_unlock_giant(giant);
  }
}
}  // namespace

int kern_chdir(struct thread *td, const char *path, enum uio_seg pathseg) {
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF | CN_MPSAFE, pathseg, path, td);
  int error = namei(&nd);
  if (error != 0) return error;
  bool giant = NDHASGIANT(&nd);
  if ((error = change_dir(nd.ni_vp, td)) != 0) {
    vput(nd.ni_vp);
    vfs_unlock_giant(giant);
    NDFREE(&nd, ND_ONLY_BUFFER);
    return error;
  }
  (void)VOP_UNLOCK(nd.ni_vp, 0, td);
  vfs_unlock_giant(giant);
  NDFREE(&nd, ND_ONLY_BUFFER);
  set_curdir(td, nd.ni_vp);
  return 0;
}

// Takes its own vnode reference before dropping the file, so another thread closing the descriptor
// cannot free the directory midway. That reference is later handed to set_curdir or released by
// vput.
int kern_fchdir(struct thread *td, int fd) {
  struct file *fp;
  int error = getvnode(td->td_proc->p_fd, fd, &fp);
  if (error != 0) return error;
  struct vnode *vp = fp->f_vp;
  vref(vp);
  (void)fdrop(fp, td);
  bool giant = vfs_lock_giant(vp);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  if (vp->v_type != VDIR)
    error = ENOTDIR;
  else
    error = VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
  struct mount *mp;
  // If something is mounted on the directory, moves to the root of that mount, repeating while
  // mounts are stacked. After two stacked mounts the loop has run twice and vp is the topmost
  // root.
  while (error == 0 && (mp = vp->v_mountedhere) != nullptr) {
    // A failed vfs_busy means the mount is going away, so v_mountedhere is read again; the loop
    // ends once it has been cleared.
    if (vfs_busy(mp, 0, nullptr, td) != 0) continue;
    bool tgiant = mount_giant(mp);
    struct vnode *tdp;
    error = VFS_ROOT(mp, LK_EXCLUSIVE, &tdp, td);
    vfs_unbusy(mp, td);
    if (error != 0) {
      vfs_unlock_giant(tgiant);
      break;
    }
    // The new root is already locked when the covered directory is let go. Each vnode is paired
    // with its own file system's Giant state, so giant must be swapped together with vp or the
    // final unlock would not match.
    vput(vp);
    vfs_unlock_giant(giant);
    giant = tgiant;
    vp = tdp;
  }
  if (error != 0) {
    vput(vp);
    vfs_unlock_giant(giant);
    return error;
  }
  (void)VOP_UNLOCK(vp, 0, td);
  vfs_unlock_giant(giant);
  set_curdir(td, vp);
  return 0;
}

// Needs the descriptor table locked by the caller, since it walks the slots directly. Empty slots
// and files that are not vnodes are ignored; a single open directory is enough for EPERM, because
// fchdir on it could lead outside the new root.
int chroot_refuse_vdir_fds(struct filedesc *fdp) {
  for (int fd = 0; fd < fdp->fd_tablesize; fd++) {
    struct file *fp = fdp->fd_ofiles[fd];
    if (fp != nullptr && fp->f_kind == FTYPE_VNODE && fp->f_vp != nullptr && fp->f_vp->v_type == VDIR) return EPERM;
  }
  return 0;
}

// Expects vp referenced but unlocked and takes its own reference for the table, so the caller
// still has to release the one it came with.
int change_root(struct vnode *vp, struct thread *td) {
  struct filedesc *fdp = td->td_proc->p_fd;
  fdtable_lock(fdp);
  // The check and the change of root happen under one hold of the table lock, so no directory can
  // be opened into the table between them.
  if (chroot_allow_open_directories == 0 ||
      (chroot_allow_open_directories == 1 && fdp->fd_rootdir != rootvnode)) {
    int error = chroot_refuse_vdir_fds(fdp);
    if (error != 0) {
      fdtable_unlock(fdp);
      return error;
    }
  }
  struct vnode *old = fdp->fd_rootdir;
  fdp->fd_rootdir = vp;
  vref(vp);
  // The first chroot also fixes the jail directory, which takes a second reference of its own.
  // Later calls leave it unchanged.
  if (fdp->fd_jaildir == nullptr) {
    fdp->fd_jaildir = vp;
    vref(vp);
  }
  fdtable_unlock(fdp);
  // As in set_curdir, the old root is released only after the table is unlocked.
  if (old != nullptr) {
    bool giant = vfs_lock_giant(old);
    vrele(old);
    vfs_unlock_giant(giant);
  }
  return 0;
}

int kern_chroot(struct thread *td, const char *path, enum uio_seg pathseg) {
  int error = suser_cred(td->td_ucred, 1);
  if (error != 0) return error;
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF | CN_MPSAFE, pathseg, path, td);
  if ((error = namei(&nd)) != 0) return error;
  bool giant = NDHASGIANT(&nd);
  // The failure path drops lock and reference together. The success path unlocks first, because
  // change_root can sleep and may release another vnode, and then drops the lookup's reference.
  if ((error = change_dir(nd.ni_vp, td)) != 0) {
    vput(nd.ni_vp);
  } else {
    (void)VOP_UNLOCK(nd.ni_vp, 0, td);
    error = change_root(nd.ni_vp, td);
    vrele(nd.ni_vp);
  }
  vfs_unlock_giant(giant);
  NDFREE(&nd, ND_ONLY_BUFFER);
  return error;
}

extern "C" int sys_chdir(struct thread *td, const uint32_t *a) { return kern_chdir(td, upath(a[0]), SEG_USER); }
extern "C" int sys_fchdir(struct thread *td, const uint32_t *a) { return kern_fchdir(td, static_cast<int>(a[0])); }
extern "C" int sys_chroot(struct thread *td, const uint32_t *a) { return kern_chroot(td, upath(a[0]), SEG_USER); }

// Returns the previous mask and installs the new one under the same lock, so two concurrent calls
// cannot both report the same old value. Bits outside ALLPERMS are discarded.
extern "C" int sys_umask(struct thread *td, const uint32_t *a) {
  struct filedesc *fdp = td->td_proc->p_fd;
  fdtable_lock_fast(fdp);
  td->td_retval[0] = fdp->fd_umask;
  fdp->fd_umask = static_cast<uint16_t>(a[0] & ALLPERMS);
  fdtable_unlock_fast(fdp);
  return 0;
}

// Works on character devices only; other types give EINVAL. The caller must own the device node or
// pass the privilege check.
extern "C" int sys_revoke(struct thread *td, const uint32_t *a) {
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF | CN_MPSAFE, SEG_USER, upath(a[0]), td);
  int error = namei(&nd);
  if (error != 0) return error;
  bool giant = NDHASGIANT(&nd);
  struct vnode *vp = nd.ni_vp;
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vattr vattr;
  if (vp->v_type != VCHR) {
    error = EINVAL;
  } else if ((error = VOP_GETATTR(vp, &vattr, td->td_ucred, td)) == 0) {
    if (td->td_ucred->cr_uid != vattr.va_uid) error = suser_cred(td->td_ucred, 1);
    // vcount covers all users of the device. The lookup itself holds one use, so a count of 1
    // means nobody else has it open and there is nothing to revoke.
    if (error == 0 && vcount(vp) > 1) (void)VOP_REVOKE(vp, REVOKEALL);
  }
  vput(vp);
  vfs_unlock_giant(giant);
  return error;
}

// Starts the write before locking the vnode, because the start may sleep while the file system is
// suspended. The file reference is kept to the end, which keeps the vnode alive throughout.
extern "C" int sys_fsync(struct thread *td, const uint32_t *a) {
  struct file *fp;
  int error = getvnode(td->td_proc->p_fd, static_cast<int>(a[0]), &fp);
  if (error != 0) return error;
  struct vnode *vp = fp->f_vp;
  bool giant = vfs_lock_giant(vp);
  struct mount *mp;
  if ((error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH)) == 0) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    // Dirty pages changed through memory mappings are pushed to the file system first; VOP_FSYNC
    // then waits for them along with the ordinary buffers.
    if (vp->v_object != nullptr) {
      VM_OBJECT_LOCK(vp->v_object);
      vm_object_page_clean(vp->v_object, 0, 0, 0);
      VM_OBJECT_UNLOCK(vp->v_object);
    }
    error = VOP_FSYNC(vp, MNT_WAIT, td);
    (void)VOP_UNLOCK(vp, 0, td);
    vn_finished_write(mp);
  }
  vfs_unlock_giant(giant);
  (void)fdrop(fp, td);
  return error;
}

// ---- file handles -------------------------------------------------------------

int kern_getfh(struct thread *td, const char *path, enum uio_seg pathseg, struct fhandle *fhp, int follow) {
  int error = suser(td);
  if (error != 0) return error;
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_LOCK_LEAF | CN_MPSAFE | (follow ? CN_FOLLOW : 0u), pathseg, path, td);
  if ((error = namei(&nd)) != 0) return error;
  bool giant = NDHASGIANT(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *vp = nd.ni_vp;
  // Zeroed first, because a file system may fill only part of the identifier and the whole
  // structure is copied to user space.
  struct fhandle fh = {};
  fh.fh_fsid = vp->v_mount->mnt_stat.f_fsid;
  error = VFS_VPTOFH(vp->v_mount, vp, &fh.fh_fid);
  vput(vp);
  vfs_unlock_giant(giant);
  if (error == 0) *fhp = fh;
  return error;
}

namespace {
int getfh_out(struct thread *td, const uint32_t *a, int follow) {
  struct fhandle fh;
  int error = kern_getfh(td, upath(a[0]), SEG_USER, &fh, follow);
  return error != 0 ? error : copyout(&fh, uptr(a[1]), sizeof fh);
}
int fh_in(uint32_t uaddr, struct fhandle *fh) { return copyin(uptr(uaddr), fh, sizeof *fh); }

// The vnode a handle names, locked, and its mount; Giant is held.
int fh_vnode(const struct fhandle *fhp, struct mount **mpp, struct vnode **vpp) {
  struct mount *mp = vfs_getvfs(&fhp->fh_fsid);
  if (mp == nullptr) return ESTALE;
  struct fid fid = fhp->fh_fid;
  if (mpp != nullptr) *mpp = mp;
  return VFS_FHTOVP(mp, &fid, vpp);
}
}  // namespace

extern "C" int sys_getfh(struct thread *td, const uint32_t *a) { return getfh_out(td, a, 1); }
extern "C" int sys_lgetfh(struct thread *td, const uint32_t *a) { return getfh_out(td, a, 0); }

// Does by handle what an ordinary open does by path, so the type and access checks are repeated
// here. The vnode stays locked from the lookup on, except around steps that may sleep for long.
int kern_fhopen(struct thread *td, const struct fhandle *fhp, int flags) {
  int error = suser(td);
  if (error != 0) return error;
  // FFLAGS turns the open modes into bits: O_RDONLY, which is 0, becomes FMODE_READ. O_CREAT is
  // refused because a handle can only name a file that already exists.
  int fmode = FFLAGS(flags);
  if ((fmode & (FMODE_READ | FMODE_WRITE)) == 0 || (fmode & O_CREAT)) return EINVAL;
  mtx_guard g(&Giant);
  struct mount *mp;
  struct vnode *vp;
  if ((error = fh_vnode(fhp, &mp, &vp)) != 0) return error;
  if (vp->v_type == VLNK) {
    error = EMLINK;
  } else if (vp->v_type == VSOCK) {
    error = EOPNOTSUPP;
  } else {
    int mode = 0;
    // O_TRUNC counts as writing even on a read-only open, so it needs write permission and is
    // refused on directories.
    if (fmode & (FMODE_WRITE | O_TRUNC)) {
      if (vp->v_type == VDIR)
        error = EISDIR;
      else if ((error = vn_writechk(vp)) == 0)
        mode |= VWRITE;
    }
    if (fmode & FMODE_READ) mode |= VREAD;
    if (fmode & O_APPEND) mode |= VAPPEND;
    if (error == 0 && mode != 0) error = VOP_ACCESS(vp, mode, td->td_ucred, td);
  }
  if (error == 0 && (fmode & O_TRUNC)) {
    (void)VOP_UNLOCK(vp, 0, td);
    // The vnode has been unlocked because vn_start_write may wait for a suspension to end, and
    // holding the lock could block the thread that must end it. If the wait is interrupted only
    // the reference is left, hence vrele and not vput.
    struct mount *wmp = mp;
    if ((error = vn_start_write(nullptr, &wmp, WS_WAIT | WS_PCATCH)) != 0) {
      vrele(vp);
      return error;
    }
    (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    struct vattr vat;
    // Marks every attribute as unset, so that the call below changes the size and nothing else.
    VATTR_NULL(&vat);
    vat.va_size = 0;
    error = VOP_SETATTR(vp, &vat, td->td_ucred, td);
    vn_finished_write(wmp);
  }
  if (error == 0) error = VOP_OPEN(vp, fmode, td->td_ucred, td, -1);
  if (error != 0) {
    vput(vp);
    return error;
  }
  // Raised while the vnode is locked. If falloc fails it has to be lowered here, as there is no
  // file whose close would do it.
  if (fmode & FMODE_WRITE) vp->v_writecount++;
  struct file *fp;
  int indx;
  if ((error = falloc(td, &fp, &indx)) != 0) {
    if (fmode & FMODE_WRITE) vp->v_writecount--;
    vput(vp);
    return error;
  }
  // From here the file owns the vnode reference, so the success path unlocks the vnode without
  // releasing it.
  mtx_lock(fp->f_mutexp);
  fp->f_vp = vp;
  fp->f_object = vp;
  fp->f_mode = fmode & FMASK;
  fp->f_fops = &vnops;
  fp->f_kind = FTYPE_VNODE;
  mtx_unlock(fp->f_mutexp);
  if (fmode & (O_EXLOCK | O_SHLOCK)) {
    // Start 0 and length 0 cover the whole file. Without O_NONBLOCK the request carries F_WAIT and
    // may sleep, so the vnode is unlocked first to let the present holder get at it.
    struct flock lf = {0, 0, 0, static_cast<int16_t>((fmode & O_EXLOCK) ? F_WRLCK : F_RDLCK), SEEK_SET};
    int type = F_FLOCK | ((fmode & O_NONBLOCK) ? 0 : F_WAIT);
    (void)VOP_UNLOCK(vp, 0, td);
    if ((error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, type)) != 0) {
      // The descriptor's close releases the vnode.
      fdclose(td->td_proc->p_fd, fp, indx, td);
      (void)fdrop(fp, td);
      return error;
    }
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    mtx_lock(fp->f_mutexp);
    // Set only once the lock has been obtained, since close uses this flag to decide whether there
    // is a lock to give up.
    fp->f_mode |= FMODE_HASLOCK;
    mtx_unlock(fp->f_mutexp);
  }
  (void)VOP_UNLOCK(vp, 0, td);
  (void)fdrop(fp, td);
  td->td_retval[0] = indx;
  return 0;
}

extern "C" int sys_fhopen(struct thread *td, const uint32_t *a) {
  struct fhandle fh;
  int error = fh_in(a[0], &fh);
  return error != 0 ? error : kern_fhopen(td, &fh, static_cast<int>(a[1]));
}

// Giant is held by the guard through each return, and vput drops both the lock and the reference
// from fh_vnode.
int kern_fhstat(struct thread *td, const struct fhandle *fhp, struct stat *sbp) {
  int error = suser(td);
  if (error != 0) return error;
  mtx_guard g(&Giant);
  struct vnode *vp;
  if ((error = fh_vnode(fhp, nullptr, &vp)) != 0) return error;
  error = vn_stat(vp, sbp, td->td_ucred, nullptr, td);
  vput(vp);
  return error;
}

extern "C" int sys_fhstat(struct thread *td, const uint32_t *a) {
  struct fhandle fh;
  int error = fh_in(a[0], &fh);
  if (error != 0) return error;
  struct stat sb;
  if ((error = kern_fhstat(td, &fh, &sb)) != 0) return error;
  return copyout(&sb, uptr(a[1]), sizeof sb);
}

// Goes from handle to vnode to mount, referencing the mount before the vnode is released.
int kern_fhstatfs(struct thread *td, struct fhandle fh, struct statfs *buf) {
  int error = suser(td);
  if (error != 0) return error;
  mtx_lock(&Giant);
  struct vnode *vp;
  if ((error = fh_vnode(&fh, nullptr, &vp)) != 0) {
    mtx_unlock(&Giant);
    return error;
  }
  struct mount *mp = vp->v_mount;
  if (mp != nullptr) vfs_ref(mp);
  vput(vp);
  if (mp == nullptr) {
    mtx_unlock(&Giant);
    return EBADF;
  }
  // A mount outside the caller's jail view is refused before its file system is queried.
  if ((error = prison_canseemount(td->td_ucred, mp)) != 0) {
    vfs_rel(mp);
    mtx_unlock(&Giant);
    return error;
  }
  error = refresh_statfs(mp, td);
  vfs_rel(mp);
  mtx_unlock(&Giant);
  if (error == 0) *buf = mp->mnt_stat;
  return error;
}

extern "C" int sys_fhstatfs(struct thread *td, const uint32_t *a) {
  struct fhandle fh;
  int error = fh_in(a[0], &fh);
  if (error != 0) return error;
  struct statfs sb;
  return statfs_out<struct statfs>(kern_fhstatfs(td, fh, &sb), &sb, a[1], same_statfs);
}
extern "C" int sys_halvern4_fhstatfs(struct thread *td, const uint32_t *a) {
  struct fhandle fh;
  int error = fh_in(a[0], &fh);
  if (error != 0) return error;
  struct statfs sb;
  return statfs_out<struct ostatfs>(kern_fhstatfs(td, fh, &sb), &sb, a[1], cvtstatfs);
}

// ---- extended attributes ------------------------------------------------------------

namespace {

// The name must fit in EXTATTR_MAXNAMELEN bytes including its null byte; a longer one makes
// copyinstr fail.
int attrname_in(uint32_t uaddr, char *name) { return copyinstr(upath(uaddr), name, EXTATTR_MAXNAMELEN, nullptr); }

// One transfer of attribute data in user space, or a size-only request.
struct attr_io {
  struct iovec iov;
  struct uio uio;
  struct uio *uiop = nullptr;
  size_t size = 0;
  // Null data leaves uiop null, which the get and list calls treat as a request for the size
  // alone. The uio points at iov, and uiop at uio, inside this same object, so it must not be
  // copied or moved after set.
  void set(void *data, size_t nbytes, enum uio_rw rw, struct thread *td) {
    if (data == nullptr) return;
    iov = {data, static_cast<uint32_t>(nbytes)};
    uio = {&iov, 1, 0, static_cast<int32_t>(nbytes), SEG_USER, rw, td};
    uiop = &uio;
  }
};

}  // namespace

int extattr_set_vp(struct vnode *vp, int attrnamespace, const char *attrname, void *data, size_t nbytes,
                   struct thread *td) {
  // The transfer count is kept as a signed 32-bit number, so anything above 0x7fffffff would turn
  // negative.
  if (nbytes > 0x7fffffff) return EINVAL;
  struct mount *mp;
  int error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH);
  if (error != 0) return error;
  (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  attr_io io;
  io.set(data, nbytes, DIR_WRITE, td);
  error = VOP_SETEXTATTR(vp, attrnamespace, attrname, io.uiop, td->td_ucred, td);
  // The result is the number of bytes consumed: a request of 100 with 40 remaining gives 60.
  td->td_retval[0] = static_cast<int32_t>(nbytes) - (io.uiop != nullptr ? io.uio.remaining : 0);
  (void)VOP_UNLOCK(vp, 0, td);
  vn_finished_write(mp);
  return error;
}

int extattr_get_vp(struct vnode *vp, int attrnamespace, const char *attrname, void *data, size_t nbytes,
                   struct thread *td) {
  if (nbytes > 0x7fffffff) return EINVAL;
  (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_READ);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  attr_io io;
  io.set(data, nbytes, DIR_READ, td);
  // Exactly one of the two outputs is supplied: the uio when there is a buffer, or the size
  // pointer when there is none.
  int error = VOP_GETEXTATTR(vp, attrnamespace, attrname, io.uiop, io.uiop != nullptr ? nullptr : &io.size,
                             td->td_ucred, td);
  // With a buffer this is the number of bytes transferred; without one it is the size the file
  // system reported.
  td->td_retval[0] = static_cast<int32_t>(io.uiop != nullptr ? nbytes - io.uio.remaining : io.size);
  (void)VOP_UNLOCK(vp, 0, td);
  return error;
}

int extattr_delete_vp(struct vnode *vp, int attrnamespace, const char *attrname, struct thread *td) {
  struct mount *mp;
  int error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH);
  if (error != 0) return error;
  (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  error = VOP_DELETEEXTATTR(vp, attrnamespace, attrname, td->td_ucred, td);
  // Some file systems have no separate delete operation and take a set with no data as a deletion,
  // so that is tried when the first call is unsupported.
  if (error == EOPNOTSUPP) error = VOP_SETEXTATTR(vp, attrnamespace, attrname, nullptr, td->td_ucred, td);
  (void)VOP_UNLOCK(vp, 0, td);
  vn_finished_write(mp);
  return error;
}

// Same transfer rules as extattr_get_vp, but over the attribute names in a namespace. No write is
// started because nothing is modified.
int extattr_list_vp(struct vnode *vp, int attrnamespace, void *data, size_t nbytes, struct thread *td) {
  if (nbytes > 0x7fffffff) return EINVAL;
  (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_READ);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  attr_io io;
  io.set(data, nbytes, DIR_READ, td);
  int error =
      VOP_LISTEXTATTR(vp, attrnamespace, io.uiop, io.uiop != nullptr ? nullptr : &io.size, td->td_ucred, td);
  td->td_retval[0] = static_cast<int32_t>(io.uiop != nullptr ? nbytes - io.uio.remaining : io.size);
  (void)VOP_UNLOCK(vp, 0, td);
  return error;
}

namespace {

// An attribute call on a path: the vnode referenced and unlocked.
template <class Op>
int extattr_path(struct thread *td, uint32_t upathaddr, uint32_t follow, Op op) {
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_MPSAFE | follow, SEG_USER, upath(upathaddr), td);
  int error = namei(&nd);
  if (error != 0) return error;
  NDFREE(&nd, ND_ONLY_BUFFER);
  error = op(nd.ni_vp);
  vrele(nd.ni_vp);
  vfs_unlock_giant(NDHASGIANT(&nd));
  return error;
}

template <class Op>
int extattr_fd(struct thread *td, uint32_t fd, Op op) {
  struct file *fp;
  int error = getvnode(td->td_proc->p_fd, static_cast<int>(fd), &fp);
  if (error != 0) return error;
  bool giant = vfs_lock_giant(fp->f_vp);
  error = op(fp->f_vp);
  (void)fdrop(fp, td);
  vfs_unlock_giant(giant);
  return error;
}

// The set, get and delete calls: name first, then the vnode by path or descriptor.
enum class target { file, link, fd };

// Argument words are target, namespace, name, data and size; a delete uses only the first three.
// The name is copied in before any lookup, so a bad name fails with nothing to undo.
int attr_call(struct thread *td, const uint32_t *a, target t, int which) {
  char name[EXTATTR_MAXNAMELEN];
  int error = attrname_in(a[2], name);
  if (error != 0) return error;
  int ns = static_cast<int>(a[1]);
  auto op = [&](struct vnode *vp) {
    switch (which) {
      case 0: return extattr_set_vp(vp, ns, name, uptr(a[3]), a[4], td);
      case 1: return extattr_get_vp(vp, ns, name, uptr(a[3]), a[4], td);
      default: return extattr_delete_vp(vp, ns, name, td);
    }
  };
  if (t == target::fd) return extattr_fd(td, a[0], op);
  // For a link target the follow flag is left off, so the call acts on a symbolic link itself.
  return extattr_path(td, a[0], t == target::file ? CN_FOLLOW : 0u, op);
}

// There is no attribute name here, so data and size sit one word earlier than in attr_call, at
// a[2] and a[3].
int list_call(struct thread *td, const uint32_t *a, target t) {
  int ns = static_cast<int>(a[1]);
  auto op = [&](struct vnode *vp) { return extattr_list_vp(vp, ns, uptr(a[2]), a[3], td); };
  if (t == target::fd) return extattr_fd(td, a[0], op);
  return extattr_path(td, a[0], t == target::file ? CN_FOLLOW : 0u, op);
}

}  // namespace

extern "C" int sys_extattr_set_file(struct thread *td, const uint32_t *a) { return attr_call(td, a, target::file, 0); }
extern "C" int sys_extattr_get_file(struct thread *td, const uint32_t *a) { return attr_call(td, a, target::file, 1); }
extern "C" int sys_extattr_delete_file(struct thread *td, const uint32_t *a) {
  return attr_call(td, a, target::file, 2);
}
extern "C" int sys_extattr_set_link(struct thread *td, const uint32_t *a) { return attr_call(td, a, target::link, 0); }
extern "C" int sys_extattr_get_link(struct thread *td, const uint32_t *a) { return attr_call(td, a, target::link, 1); }
extern "C" int sys_extattr_delete_link(struct thread *td, const uint32_t *a) {
  return attr_call(td, a, target::link, 2);
}
extern "C" int sys_extattr_set_fd(struct thread *td, const uint32_t *a) { return attr_call(td, a, target::fd, 0); }
extern "C" int sys_extattr_get_fd(struct thread *td, const uint32_t *a) { return attr_call(td, a, target::fd, 1); }
extern "C" int sys_extattr_delete_fd(struct thread *td, const uint32_t *a) { return attr_call(td, a, target::fd, 2); }
extern "C" int sys_extattr_list_fd(struct thread *td, const uint32_t *a) { return list_call(td, a, target::fd); }
extern "C" int sys_extattr_list_file(struct thread *td, const uint32_t *a) { return list_call(td, a, target::file); }
extern "C" int sys_extattr_list_link(struct thread *td, const uint32_t *a) { return list_call(td, a, target::link); }

// extattrctl: path, command, file name, namespace, attribute name.
extern "C" int sys_extattrctl(struct thread *td, const uint32_t *a) {
  char attrname[EXTATTR_MAXNAMELEN];
  int error;
  // The attribute name is optional: word 0 skips the copy, and a null pointer is passed on in its
  // place.
  if (a[4] != 0 && (error = attrname_in(a[4], attrname)) != 0) return error;
  struct vnode *filename_vp = nullptr;
  bool fgiant = false;
  struct nameidata nd;
  if (a[2] != 0) {
    NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF | CN_MPSAFE, SEG_USER, upath(a[2]), td);
    if ((error = namei(&nd)) != 0) return error;
    fgiant = NDHASGIANT(&nd);
    filename_vp = nd.ni_vp;
    // Frees the lookup's path buffer but keeps the leaf both locked and referenced, because nd is
    // reused for the second lookup and filename_vp must outlast it.
    NDFREE(&nd, ND_KEEP_LEAF_REF | ND_KEEP_LEAF_LOCK);
  }
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_MPSAFE, SEG_USER, upath(a[0]), td);
  if ((error = namei(&nd)) != 0) {
    if (filename_vp != nullptr) vput(filename_vp);
    vfs_unlock_giant(fgiant);
    return error;
  }
  bool giant = NDHASGIANT(&nd);
  // Read before NDFREE below, which drops the looked-up vnode together with the buffer.
  struct mount *mp = nd.ni_vp->v_mount;
  struct mount *wmp;
  error = vn_start_write(nd.ni_vp, &wmp, WS_WAIT | WS_PCATCH);
  NDFREE(&nd, 0);
  if (error != 0) {
    if (filename_vp != nullptr) vput(filename_vp);
    vfs_unlock_giant(giant);
    vfs_unlock_giant(fgiant);
    return error;
  }
  error = VFS_EXTATTRCTL(mp, static_cast<int>(a[1]), filename_vp, static_cast<int>(a[3]),
                         a[4] != 0 ? attrname : nullptr, td);
  vn_finished_write(wmp);
  // The failure paths above use vput because the vnode is still locked there. After the file
  // system's call only a reference is dropped, so that call is relied on to return the vnode
  // unlocked.
  if (filename_vp != nullptr) vrele(filename_vp);
  vfs_unlock_giant(giant);
  vfs_unlock_giant(fgiant);
  return error;
}

// ---- directories and seeking -----------------------------------------------------------

int kern_getdirentries(struct thread *td, int fd, char *buf, u_int count, uint32_t *basep) {
  struct file *fp;
  int error = getvnode(td->td_proc->p_fd, fd, &fp);
  if (error != 0) return error;
  if ((fp->f_mode & FMODE_READ) == 0) {
    (void)fdrop(fp, td);
    return EBADF;
  }
  struct vnode *vp = fp->f_vp;
  bool giant = vfs_lock_giant(vp);
  if (vp->v_type != VDIR) {
    vfs_unlock_giant(giant);
    (void)fdrop(fp, td);
    return EINVAL;
  }
  struct iovec aiov = {buf, count};
  struct uio auio = {&aiov, 1, 0, static_cast<int32_t>(count), SEG_USER, DIR_READ, td};
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  // The position is read and written back under the exclusive vnode lock, so threads sharing the
  // file do not read the same entries twice. The file system moves the offset itself, as directory
  // positions need not match the byte count returned.
  auio.offset = fp->f_pos;
  uint32_t base = static_cast<uint32_t>(fp->f_pos);
  error = VOP_READDIR(vp, &auio, fp->f_ucred, nullptr, nullptr, nullptr);
  fp->f_pos = auio.offset;
  (void)VOP_UNLOCK(vp, 0, td);
  if (error == 0) {
    if (basep != nullptr) *basep = base;
    td->td_retval[0] = static_cast<int32_t>(count) - auio.remaining;
  }
  vfs_unlock_giant(giant);
  (void)fdrop(fp, td);
  return error;
}

// Also hands back the position the read began at, if a[3] is nonzero. base is set only on success,
// which is why error is tested first.
extern "C" int sys_getdirentries(struct thread *td, const uint32_t *a) {
  uint32_t base;
  int error = kern_getdirentries(td, static_cast<int>(a[0]), static_cast<char *>(uptr(a[1])), a[2], &base);
  if (error == 0 && a[3] != 0) error = copyout(&base, uptr(a[3]), sizeof base);
  return error;
}

extern "C" int sys_getdents(struct thread *td, const uint32_t *a) {
  return kern_getdirentries(td, static_cast<int>(a[0]), static_cast<char *>(uptr(a[1])), a[2], nullptr);
}

// The older directory read: the entries of the current layout with their
// name length widened to 16 bits.
extern "C" int sys_ogetdirentries(struct thread *td, const uint32_t *a) {
  u_int count = a[2];
  if (count > 65536) return EINVAL;
  struct file *fp;
  int error = getvnode(td->td_proc->p_fd, static_cast<int>(a[0]), &fp);
  if (error != 0) return error;
  if ((fp->f_mode & FMODE_READ) == 0) {
    (void)fdrop(fp, td);
    return EBADF;
  }
  struct vnode *vp = fp->f_vp;
  if (vp->v_type != VDIR) {
    (void)fdrop(fp, td);
    return EINVAL;
  }
  char *kbuf = static_cast<char *>(malloc(count, M_TEMP, M_WAITOK));
  struct iovec kiov = {kbuf, count};
  struct uio kuio = {&kiov, 1, 0, static_cast<int32_t>(count), SEG_SYS, DIR_READ, td};
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  kuio.offset = fp->f_pos;
  uint32_t base = static_cast<uint32_t>(fp->f_pos);
  error = VOP_READDIR(vp, &kuio, fp->f_ucred, nullptr, nullptr, nullptr);
  fp->f_pos = kuio.offset;
  u_int got = count - static_cast<u_int>(kuio.remaining);
  if (error == 0) {
    for (u_int off = 0; off < got;) {
      auto *dp = reinterpret_cast<struct dirent *>(kbuf + off);
      // Saved before the rewrite, because the 16-bit length overlays this byte and its neighbour
      // in the current layout.
      uint8_t namlen = dp->d_namlen;
      // A zero record length would leave off unchanged and the loop would never end, so it is
      // reported as EIO.
      if (dp->d_reclen == 0) {
        error = EIO;
        break;
      }
      auto *odp = reinterpret_cast<struct odirent_header *>(dp);
      odp->d_namlen = namlen;
      off += dp->d_reclen;
    }
    if (error == 0) error = copyout(kbuf, uptr(a[1]), got);
  }
  free(kbuf, M_TEMP);
  (void)VOP_UNLOCK(vp, 0, td);
  if (error != 0) {
    (void)fdrop(fp, td);
    return error;
  }
  error = copyout(&base, uptr(a[3]), sizeof base);
  (void)fdrop(fp, td);
  td->td_retval[0] = static_cast<int32_t>(got);
  return error;
}

// Computes the new position into result and stores it only if all checks pass, so a failed seek
// leaves the file position alone.
int kern_lseek(struct thread *td, int fd, int64_t offset, int whence) {
  struct file *fp;
  int error = fget(td, fd, &fp);
  if (error != 0) return error;
  if ((fp->f_fops->fo_flags & FOF_SEEKABLE) == 0) {
    (void)fdrop(fp, td);
    return ESPIPE;
  }
  struct vnode *vp = fp->f_vp;
  bool giant = vfs_lock_giant(vp);
  // Character devices may use offsets that look negative, since a large device address can set the
  // top bit. For them the sign and overflow checks are skipped.
  bool noneg = vp == nullptr || vp->v_type != VCHR;
  constexpr int64_t kMax = INT64_MAX;
  int64_t result = 0;
  switch (whence) {
    case SEEK_CUR:
      // The limit is compared by subtraction so that the test cannot itself overflow: with the
      // position at kMax - 10 and offset 20, the position exceeds kMax - 20 and the result is
      // EOVERFLOW.
      if (noneg && (fp->f_pos < 0 || (offset > 0 && fp->f_pos > kMax - offset)))
        error = EOVERFLOW;
      else
        result = fp->f_pos + offset;
      break;
    case SEEK_END: {
      if (vp == nullptr) {
        error = ESPIPE;
        break;
      }
      struct vattr vattr;
      (void)vn_lock(vp, LK_SHARED | LK_RETRY, td);
      error = VOP_GETATTR(vp, &vattr, td->td_ucred, td);
      (void)VOP_UNLOCK(vp, 0, td);
      if (error != 0) break;
      // va_size is unsigned, so it is checked against kMax before being cast to a signed value and
      // added to the offset.
      if (noneg && (vattr.va_size > static_cast<uint64_t>(kMax) ||
                    (offset > 0 && static_cast<int64_t>(vattr.va_size) > kMax - offset)))
        error = EOVERFLOW;
      else
        result = static_cast<int64_t>(vattr.va_size) + offset;
      break;
    }
    case SEEK_SET: result = offset; break;
    default: error = EINVAL;
  }
  // Catches seeks before the start: position 100 with offset -150 gives -50 and EINVAL.
  if (error == 0 && noneg && result < 0) error = EINVAL;
  if (error == 0) {
    fp->f_pos = result;
    // The 64-bit position is returned as two words, low half first: 0x100000010 gives 0x10 and
    // then 1.
    td->td_retval[0] = static_cast<int32_t>(static_cast<uint64_t>(result) & 0xffffffffu);
    td->td_retval[1] = static_cast<int32_t>(static_cast<uint64_t>(result) >> 32);
  }
  (void)fdrop(fp, td);
  vfs_unlock_giant(giant);
  return error;
}

// lseek: descriptor, pad, 64-bit offset, whence.
extern "C" int sys_lseek(struct thread *td, const uint32_t *a) {
  // The low half is in a[2] and the high half in a[3]; a[1] is padding and is ignored. The high
  // word is widened before the shift so that its bits are not lost.
  int64_t off = static_cast<int64_t>((static_cast<uint64_t>(a[3]) << 32) | a[2]);
  return kern_lseek(td, static_cast<int>(a[0]), off, static_cast<int>(a[4]));
}
extern "C" int sys_olseek(struct thread *td, const uint32_t *a) {
  // The cast to int32_t sign-extends the older 32-bit offset, so 0xfffffff6 seeks by -10 and not
  // forward by almost 4 GB.
  return kern_lseek(td, static_cast<int>(a[0]), static_cast<int32_t>(a[1]), static_cast<int>(a[2]));
}
