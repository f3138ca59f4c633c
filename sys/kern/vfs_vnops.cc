// Vnode file operations: opening and creating files for the kernel and the
// open calls, closing them, kernel reads and writes of vnodes, the file
// operations of vnode-backed descriptors with the sequential-access hint,
// status records, kernel extended attributes; vnode locking with the rules
// for reclaimed vnodes, and the write brackets that count the writers of
// each mount so that a file system can be suspended and resumed.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/veriexec.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

constexpr int kPUser = 159;  // priority of the suspension sleeps

// PCATCH lets a signal break the sleep, so msleep can return an error that the caller must pass
// on. Without WS_PCATCH the sleep lasts until a wakeup.
int suspend_sleep_pri(int flags) { return kPUser | (flags & WS_PCATCH ? PCATCH : 0); }

// The mount that takes a vnode's writes, into *mpp. 0 also when the file
// system has no such notion (the slot is then cleared).
int write_mount(struct vnode *vp, struct mount **mpp) {
  // With no vnode the slot is an input: the caller has already put the mount in *mpp, or null for
  // none, and it is used as it stands.
  if (vp == nullptr) return 0;
  int error = VOP_GETWRITEMOUNT(vp, mpp);
  if (error != 0) {
    *mpp = nullptr;
    return error == EOPNOTSUPP ? 0 : error;
  }
  return 0;
}

// Ends a write of one of a mount's two counts; the last one during a
// suspension wakes the suspender sleeping on that count.
void finish_write(struct mount *mp, int32_t *count, const char *who) {
  // A null mount means the matching start counted nothing, so callers may finish without testing
  // for it.
  if (mp == nullptr) return;
  MNT_ILOCK(mp);
  // Each finish must pair with one successful start. An unpaired one would let a suspension go
  // ahead with a writer still active, so it panics rather than carry on with a wrong count.
  if (--*count < 0) panic("%s: neg cnt", who);
  if ((mp->mnt_kern_flag & MK_SUSPEND) && *count == 0) wakeup(count);
  MNT_IUNLOCK(mp);
}

}  // namespace

// Locks a vnode and decides what a caller may see of a reclaimed one. With LK_RETRY a blocking
// request comes back holding the lock even if the vnode is doomed, which is why callers that pass
// it ignore the result. Without LK_RETRY a doomed vnode yields ENOENT and no lock. A request with
// no lock type only tests for doom and takes nothing but the interlock.
int vn_lock(struct vnode *vp, int flags, struct thread *td) {
  int error;
  do {
    if ((flags & LK_INTERLOCK) == 0) VI_LOCK(vp);
    // Tested under the interlock before locking, so a LK_NOWAIT caller gets ENOENT for a doomed
    // vnode even when it also passed LK_RETRY.
    if (((flags & LK_NOWAIT) || (flags & LK_TYPE_MASK) == 0) && (vp->v_iflag & VI_DOOMED)) {
      VI_UNLOCK(vp);
      return ENOENT;
    }
    if ((flags & LK_TYPE_MASK) == 0) {
      VI_UNLOCK(vp);
      return 0;
    }
    error = VOP_LOCK(vp, flags | LK_INTERLOCK, td);
    // VOP_LOCK has given up the interlock, so a further round must take it again; leaving the flag
    // set would make the next round run without it.
    flags &= ~LK_INTERLOCK;
    // The vnode may have been reclaimed while VOP_LOCK slept, so the doom test is repeated now
    // that the lock is held.
    if (error == 0 && (vp->v_iflag & VI_DOOMED) && (flags & LK_RETRY) == 0) {
      (void)VOP_UNLOCK(vp, 0, td);
      return ENOENT;
    }
  } while ((flags & LK_RETRY) && error != 0);
  return error;
}

// Opens a write bracket: waits until the mount is not being suspended, then counts the caller as a
// writer. Success must be matched by vn_finished_write on the mount left in *mpp. After an error
// nothing is counted, though *mpp may still name the mount, so it must not be finished.
int vn_start_write(struct vnode *vp, struct mount **mpp, int flags) {
  int error = write_mount(vp, mpp);
  if (error != 0) return error;
  struct mount *mp = *mpp;
  if (mp == nullptr) return 0;
  MNT_ILOCK(mp);
  // A loop, because another suspension can begin between the wakeup and the moment this thread
  // holds the mount's mutex again.
  while (mp->mnt_kern_flag & MK_SUSPEND) {
    if (flags & WS_NOWAIT) {
      MNT_IUNLOCK(mp);
      return EWOULDBLOCK;
    }
    error = msleep(&mp->mnt_flag, MNT_MTX(mp), suspend_sleep_pri(flags), "suspfs", 0);
    if (error != 0) {
      MNT_IUNLOCK(mp);
      return error;
    }
  }
  // WS_SLEEP_ONLY waits out the suspension without joining the count, so such a call needs no
  // vn_finished_write.
  if ((flags & WS_SLEEP_ONLY) == 0) mp->mnt_writeopcount++;
  MNT_IUNLOCK(mp);
  return 0;
}

void vn_finished_write(struct mount *mp) {
  finish_write(mp, mp != nullptr ? &mp->mnt_writeopcount : nullptr, "vn_finished_write");
}

// Waits out a suspension without counting a write. Only MK_SUSPENDED holds the caller here; a
// suspension still draining its writers lets it through. It sleeps once and does not test again,
// so a later suspension may already be under way on return.
int vn_write_suspend_wait(struct vnode *vp, struct mount *mp, int flags) {
  int error = write_mount(vp, &mp);
  if (error != 0) return error;
  if (mp == nullptr) return 0;
  MNT_ILOCK(mp);
  if ((mp->mnt_kern_flag & MK_SUSPENDED) == 0) {
    MNT_IUNLOCK(mp);
    return 0;
  }
  // The sleep below releases the mount's mutex through PDROP, so this early return has to release
  // it by hand.
  if (flags & WS_NOWAIT) {
    MNT_IUNLOCK(mp);
    return EWOULDBLOCK;
  }
  return msleep(&mp->mnt_flag, MNT_MTX(mp), suspend_sleep_pri(flags) | PDROP, "suspfs", 0);
}

// Counts a secondary write, which is held back later than a primary one: MK_SUSPEND alone does not
// stop it, only MK_SUSPEND2 or MK_SUSPENDED. Secondary writes can therefore still run while
// vfs_write_suspend drains the primary writers and syncs.
int vn_start_secondary_write(struct vnode *vp, struct mount **mpp, int flags) {
  int error = write_mount(vp, mpp);
  if (error != 0) return error;
  struct mount *mp = *mpp;
  if (mp == nullptr) return 0;
  for (;;) {
    MNT_ILOCK(mp);
    if ((mp->mnt_kern_flag & (MK_SUSPENDED | MK_SUSPEND2)) == 0) {
      mp->mnt_secondary_writes++;
      // This counter only grows here; vn_finished_secondary_write lowers mnt_secondary_writes
      // alone. A changed value thus shows that secondary writes have started since it was last
      // read, even if they have all ended.
      mp->mnt_secondary_accwrites++;
      MNT_IUNLOCK(mp);
      return 0;
    }
    if (flags & WS_NOWAIT) {
      MNT_IUNLOCK(mp);
      return EWOULDBLOCK;
    }
    // PDROP leaves the mutex released on return, which is why the loop takes it afresh at the top
    // of each round.
    error = msleep(&mp->mnt_flag, MNT_MTX(mp), suspend_sleep_pri(flags) | PDROP, "suspfs", 0);
    if (error != 0) return error;
  }
}

void vn_finished_secondary_write(struct mount *mp) {
  finish_write(mp, mp != nullptr ? &mp->mnt_secondary_writes : nullptr, "vn_finished_secondary_write");
}

// Stops new primary writes, waits for those under way, then has the file system sync itself for
// suspension. A caller must not hold a write bracket on the same mount: its own count would keep
// the sleep below from being woken.
int vfs_write_suspend(struct mount *mp) {
  struct thread *td = curthread;
  MNT_ILOCK(mp);
  // Suspensions do not nest. A second request succeeds at once, and a single vfs_write_resume ends
  // the suspension for both.
  if (mp->mnt_kern_flag & MK_SUSPEND) {
    MNT_IUNLOCK(mp);
    return 0;
  }
  // Set before the count is examined and under the same mutex vn_start_write uses, so no new
  // writer can slip in once the drain begins. finish_write also needs the flag to know that
  // somebody awaits the zero.
  mp->mnt_kern_flag |= MK_SUSPEND;
  if (mp->mnt_writeopcount > 0)
    (void)msleep(&mp->mnt_writeopcount, MNT_MTX(mp), kPUser | PDROP, "suspwt", 0);
  else
    MNT_IUNLOCK(mp);
  int error = VFS_SYNC(mp, MNT_SUSPEND, td);
  if (error != 0) {
    // A failed sync must lift the suspension, or every later vn_start_write on this mount would
    // sleep or fail.
    vfs_write_resume(mp);
    return error;
  }
  return 0;
}

void vfs_write_resume(struct mount *mp) {
  MNT_ILOCK(mp);
  if (mp->mnt_kern_flag & MK_SUSPEND) {
    // All three flags go together, reopening the gates for primary and secondary writes at once.
    // Does nothing when no suspension is set.
    mp->mnt_kern_flag &= ~(MK_SUSPEND | MK_SUSPEND2 | MK_SUSPENDED);
    wakeup(&mp->mnt_writeopcount);
    // Blocked writers sleep on the address of mnt_flag and the suspender on that of the write
    // count, so both channels are woken.
    wakeup(&mp->mnt_flag);
  }
  MNT_IUNLOCK(mp);
}

// ---- opening and closing -----------------------------------------------------

namespace {

// Lets go of the parent a create lookup returned beside an existing file.
void release_parent_of(struct nameidata *ndp) {
  // When both names are the same vnode, as in a lookup of ".", it carries two references but one
  // lock. Only the extra reference is dropped here; vput would also unlock the leaf that the open
  // goes on using.
  if (ndp->ni_dvp == ndp->ni_vp)
    vrele(ndp->ni_dvp);
  else
    vput(ndp->ni_dvp);
  ndp->ni_dvp = nullptr;
}

// The verified-execution checks of an open: evaluates the file's fingerprint
// when it has not been, and refuses what the status and security level forbid.
int veriexec_open_check(struct vnode *vp, int fmode, struct ucred *cred, struct thread *td) {
  struct vattr va;
  int error = VOP_GETATTR(vp, &va, cred, td);
  if (error != 0) return error;
  auto dev = static_cast<uint32_t>(va.va_fsid);
  auto ino = static_cast<uint32_t>(va.va_fileid);
  // Any other status is a cached verdict, so the digest is worked out once rather than at each
  // open. FINGERPRINT_NO_DEVICE is looked up again because entries for the device may have been
  // loaded since.
  if (vp->fp_status == FINGERPRINT_INVALID || vp->fp_status == FINGERPRINT_NO_DEVICE) {
    int found_dev = 0;
    struct veriexec_inode copy;
    struct veriexec_inode *ent = get_veriexec_inode(&veriexec_file_dev_head, dev, ino, &found_dev, &copy);
    // The list of file-backed devices is searched first and the general one only if that has no
    // entry.
    if (ent == nullptr) ent = get_veriexec_inode(&veriexec_dev_head, dev, ino, &found_dev, &copy);
    if (ent != nullptr) {
      unsigned char digest[VERIEXEC_MAXDIGEST];
      error = evaluate_fingerprint(vp, ent, td, va.va_size, digest);
      if (error != 0) return error;
      if (fingerprintcmp(ent, digest) == 0) {
        vp->fp_status = FINGERPRINT_MATCHED;
        if (veriexec_debug >= 3) printf("file fingerprint matches for dev %u, file %lu\n", dev, (unsigned long)ino);
      } else {
        vp->fp_status = FINGERPRINT_MISMATCH;
      }
    } else {
      vp->fp_status = found_dev ? FINGERPRINT_NO_ENTRY : FINGERPRINT_NO_DEVICE;
      if (veriexec_debug >= 4)
        printf("fingerprint status is %d for dev %u, file %lu\n", vp->fp_status, dev, (unsigned long)ino);
    }
  }
  bool matches = vp->fp_status == FINGERPRINT_MATCHED || vp->fp_status == FINGERPRINT_INDIRECT_ONLY;
  // O_TRUNC counts as writing, since it changes the contents even on a descriptor opened for
  // reading.
  if ((fmode & (FMODE_WRITE | O_TRUNC)) && matches) {
    if (veriexec_debug >= 3) printf("writing to fingerprinted file for dev %u, file %lu\n", dev, (unsigned long)ino);
    if (securelevel >= 3) return EPERM;
    // Below level 3 the write is allowed, but the old verdict no longer holds for the new
    // contents; resetting it makes the next open evaluate the file again. Clearing matches also
    // makes an O_VERIFIED open for writing fail below with EAUTH.
    vp->fp_status = FINGERPRINT_INVALID;
    matches = false;
  }
  // A mismatch is refused only from level 3 up; at lower levels the read goes ahead, with a
  // message if debugging asks for it.
  if ((fmode & FMODE_READ) && vp->fp_status == FINGERPRINT_MISMATCH) {
    if (veriexec_debug >= 3)
      printf("file fingerprint does not match on dev %u, file %lu\n", dev, (unsigned long)ino);
    if (securelevel >= 3) return EPERM;
  }
  if ((fmode & O_VERIFIED) && !matches) {
    if (veriexec_debug >= 3)
      printf("fingerprint status is %d for dev %u, file %lu\n", vp->fp_status, dev, (unsigned long)ino);
    return EAUTH;
  }
  return 0;
}

}  // namespace

int vn_open(struct nameidata *ndp, int *flagp, int cmode, int fdidx) {
  struct thread *td = ndp->ni_cnd.cn_thread;
  return vn_open_cred(ndp, flagp, cmode, td->td_ucred, fdidx);
}

// Looks the name up, creates the file if asked, checks access and opens it. On success ni_vp is
// locked and referenced, the name buffer is still the caller's to free, and *flagp holds the flags
// as adjusted here. O_CREAT left in them tells the caller that the file was newly made.
int vn_open_cred(struct nameidata *ndp, int *flagp, int cmode, struct ucred *cred, int fdidx) {
  struct componentname *cnp = &ndp->ni_cnd;
  struct thread *td = cnp->cn_thread;
  int fmode = *flagp;
  struct vnode *vp;
  bool giant;
  int error;

restart:
  if (fmode & O_CREAT) {
    cnp->cn_nameiop = CREATE;
    cnp->cn_flags = CN_OPENING | CN_LOCK_PARENT | CN_LOCK_LEAF | CN_MPSAFE;
    // With O_EXCL or O_NOFOLLOW a final symbolic link is not followed, so the link itself is
    // found: O_EXCL then gives EEXIST and O_NOFOLLOW gives EMLINK further down.
    if ((fmode & (O_EXCL | O_NOFOLLOW)) == 0) cnp->cn_flags |= CN_FOLLOW;
    // May sleep until dirty buffers are written back, so it comes before the lookup takes any
    // vnode lock.
    bwillwrite();
    if ((error = namei(ndp)) != 0) return error;
    giant = NDHASGIANT(ndp);
    cnp->cn_flags &= ~CN_MPSAFE;
    if (ndp->ni_vp == nullptr) {
      struct vattr vat;
      VATTR_NULL(&vat);
      vat.va_type = VREG;
      vat.va_mode = static_cast<uint16_t>(cmode);
      if (fmode & O_EXCL) vat.va_vaflags |= VA_EXCLUSIVE;
      struct mount *mp;
      // The parent is locked here, so the bracket must not sleep: a suspending file system may
      // need that very vnode for its sync.
      if (vn_start_write(ndp->ni_dvp, &mp, WS_NOWAIT) != 0) {
        NDFREE(ndp, ND_ONLY_BUFFER);
        vput(ndp->ni_dvp);
        vfs_unlock_giant(giant);
        // With all locks gone it is fine to sleep. The mount was left in mp by the failed call,
        // and WS_SLEEP_ONLY counts nothing because the restart opens its own bracket. The lookup
        // is repeated as another thread may have created or removed the name meanwhile.
        if ((error = vn_start_write(nullptr, &mp, WS_SLEEP_ONLY | WS_PCATCH)) != 0) return error;
        goto restart;
      }
      (void)VOP_LEASE(ndp->ni_dvp, td, cred, LEASE_WRITE);
      error = VOP_CREATE(ndp->ni_dvp, &ndp->ni_vp, cnp, &vat);
      vput(ndp->ni_dvp);
      vn_finished_write(mp);
      if (error != 0) {
        vfs_unlock_giant(giant);
        NDFREE(ndp, ND_ONLY_BUFFER);
        ndp->ni_vp = nullptr;
        return error;
      }
      // A new file is already empty. O_CREAT stays set, which skips the access checks below: a
      // file created with mode 0444 can still be opened for writing by its creator.
      fmode &= ~O_TRUNC;
      vp = ndp->ni_vp;
    } else {
      release_parent_of(ndp);
      vp = ndp->ni_vp;
      if (fmode & O_EXCL) {
        error = EEXIST;
        goto bad;
      }
      // The file already existed, so the flag is cleared to make the permission, text-busy and
      // verified-execution checks apply to it.
      fmode &= ~O_CREAT;
    }
  } else {
    cnp->cn_nameiop = LOOKUP;
    cnp->cn_flags = CN_OPENING | CN_SHARED_LEAF | CN_LOCK_LEAF | CN_MPSAFE;
    if ((fmode & O_NOFOLLOW) == 0) cnp->cn_flags |= CN_FOLLOW;
    if ((error = namei(ndp)) != 0) return error;
    cnp->cn_flags &= ~CN_MPSAFE;
    giant = NDHASGIANT(ndp);
    vp = ndp->ni_vp;
  }
  if (vp->v_type == VLNK) {
    error = EMLINK;
    goto bad;
  }
  if (vp->v_type == VSOCK) {
    error = EOPNOTSUPP;
    goto bad;
  }
  {
    int mode = 0;
    if (fmode & (FMODE_WRITE | O_TRUNC)) {
      if (vp->v_type == VDIR) {
        error = EISDIR;
        goto bad;
      }
      mode |= VWRITE;
    }
    if (fmode & FMODE_READ) mode |= VREAD;
    if (fmode & O_APPEND) mode |= VAPPEND;
    if ((fmode & O_CREAT) == 0) {
      if ((mode & VWRITE) && (error = vn_writechk(vp)) != 0) goto bad;
      if (mode != 0 && (error = VOP_ACCESS(vp, mode, cred, td)) != 0) goto bad;
      if ((veriexec_state & VERIEXEC_STATE_ACTIVE) && (error = veriexec_open_check(vp, fmode, cred, td)) != 0)
        goto bad;
    }
  }
  if ((error = VOP_OPEN(vp, fmode, cred, td, fdidx)) != 0) goto bad;
  // Counted only after VOP_OPEN succeeded; vn_close takes it back when its flags hold FMODE_WRITE.
  if (fmode & FMODE_WRITE) vp->v_writecount++;
  *flagp = fmode;
  // An fdidx of -1 releases Giant here. Any other caller gets it back still held if the lookup
  // took it, and must release it itself.
  if (fdidx == -1) {
    vfs_unlock_giant(giant);
    cnp->cn_flags &= ~CN_GIANT_HELD;
  }
  return 0;

// Reached only with vp locked and referenced and the parent already released. ni_vp is cleared so
// that the caller cannot use the vnode dropped here.
bad:
  NDFREE(ndp, ND_ONLY_BUFFER);
  vput(vp);
  vfs_unlock_giant(giant);
  cnp->cn_flags &= ~CN_GIANT_HELD;
  *flagp = fmode;
  ndp->ni_vp = nullptr;
  return error;
}

int vn_writechk(struct vnode *vp) { return (vp->v_vflag & VV_TEXT) ? ETXTBSY : 0; }

// Consumes the caller's reference; the vnode must come in unlocked. The flags have to carry the
// same FMODE_WRITE as at the open, or v_writecount drifts. The bracket sleeps without PCATCH, so a
// signal cannot cut a close short.
int vn_close(struct vnode *vp, int flags, struct ucred *file_cred, struct thread *td) {
  struct mount *mp;
  (void)vn_start_write(vp, &mp, WS_WAIT);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  if (flags & FMODE_WRITE) vp->v_writecount--;
  int error = VOP_CLOSE(vp, flags, file_cred, td);
  vput(vp);
  vn_finished_write(mp);
  return error;
}

// ---- kernel reads and writes -------------------------------------------------

int vn_rdwr(enum uio_rw rw, struct vnode *vp, void *base, int len, int64_t offset, enum uio_seg segflg, int ioflg,
            struct ucred *active_cred, struct ucred *file_cred, int *aresid, struct thread *td) {
  struct mount *mp = nullptr;
  int error;
  // IOF_NODELOCKED means that the caller holds the vnode lock and, for a write, its own bracket.
  // Taking them again here could deadlock on the lock or on a suspension that waits for the
  // caller's count.
  if ((ioflg & IOF_NODELOCKED) == 0) {
    if (rw == DIR_WRITE && vp->v_type != VCHR &&
        (error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH)) != 0)
      return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  }
  struct iovec aiov = {base, static_cast<uint32_t>(len)};
  struct uio auio = {&aiov, 1, offset, len, segflg, rw, td};
  struct ucred *cred = file_cred != nullptr ? file_cred : active_cred;
  error = rw == DIR_READ ? VOP_READ(vp, &auio, ioflg, cred) : VOP_WRITE(vp, &auio, ioflg, cred);
  // A caller that passes aresid gets the untransferred byte count and judges a short transfer
  // itself; for one that does not, a short transfer without an error becomes EIO.
  if (aresid != nullptr)
    *aresid = auio.remaining;
  else if (auio.remaining != 0 && error == 0)
    error = EIO;
  if ((ioflg & IOF_NODELOCKED) == 0) {
    if (rw == DIR_WRITE) vn_finished_write(mp);
    (void)VOP_UNLOCK(vp, 0, td);
  }
  return error;
}

// Splits a long transfer so that the vnode lock and write bracket are released between pieces and
// other threads can run. The whole is therefore not atomic when the caller leaves the locking to
// vn_rdwr.
int vn_rdwr_inchunks(enum uio_rw rw, struct vnode *vp, void *base, size_t len, int64_t offset,
                     enum uio_seg segflg, int ioflg, struct ucred *active_cred, struct ucred *file_cred,
                     size_t *aresid, struct thread *td) {
  constexpr size_t kChunk = 65536;
  int error = 0;
  int iaresid = 0;
  auto *p = static_cast<char *>(base);
  do {
    // The first piece ends on a 64 KB boundary and later ones start on it: offset 70000 is 4464
    // past a boundary, so the first piece is at most 61072 bytes and the next starts at 131072.
    size_t chunk = kChunk - static_cast<size_t>(offset % static_cast<int64_t>(kChunk));
    if (chunk > len) chunk = len;
    if (rw != DIR_READ && vp->v_type == VREG) bwillwrite();
    iaresid = 0;
    error = vn_rdwr(rw, vp, p, static_cast<int>(chunk), offset, segflg, ioflg, active_cred, file_cred, &iaresid, td);
    // Taken off before the error test, so len is then what was never attempted, and the residual
    // reported below adds what the failing piece left over.
    len -= chunk;
    if (error != 0) break;
    offset += static_cast<int64_t>(chunk);
    p += chunk;
    uio_yield();
  } while (len != 0);
  if (aresid != nullptr)
    *aresid = len + static_cast<size_t>(iaresid);
  return error;
}

// ---- status ------------------------------------------------------------------

int vn_stat(struct vnode *vp, struct stat *sb, struct ucred *active_cred, struct ucred *, struct thread *td) {
  // The caller must hold the vnode lock across this call. A failure after the attributes are read
  // can leave *sb partly filled.
  struct vattr va;
  int error = VOP_GETATTR(vp, &va, active_cred, td);
  if (error != 0) return error;
  *sb = {};
  // File systems that report no device id of their own get the first word of the mount's id
  // instead.
  if (va.va_fsid != VA_NOVALUE)
    sb->st_dev = static_cast<uint32_t>(va.va_fsid);
  else if (vp->v_mount != nullptr)
    sb->st_dev = static_cast<uint32_t>(vp->v_mount->mnt_stat.f_fsid.val[0]);
  sb->st_ino = static_cast<uint32_t>(va.va_fileid);
  uint16_t mode = va.va_mode;
  switch (vp->v_type) {
    case VREG: mode |= S_IFREG; break;
    case VDIR: mode |= S_IFDIR; break;
    case VBLK: mode |= S_IFBLK; break;
    case VCHR: mode |= S_IFCHR; break;
    case VLNK:
      // Replaces the mode rather than adding to it: a link shows full permissions, or none at all
      // on a mount that does not follow links.
      mode = S_IFLNK;
      if (vp->v_mount == nullptr || (vp->v_mount->mnt_flag & MF_NO_SYMFOLLOW) == 0) mode |= ACCESSPERMS;
      break;
    case VSOCK: mode |= S_IFSOCK; break;
    case VFIFO: mode |= S_IFIFO; break;
    default: return EBADF;
  }
  sb->st_mode = mode;
  sb->st_nlink = static_cast<uint16_t>(va.va_nlink);
  sb->st_uid = va.va_uid;
  sb->st_gid = va.va_gid;
  sb->st_rdev = static_cast<uint32_t>(va.va_rdev);
  if (va.va_size > static_cast<uint64_t>(INT64_MAX)) return EOVERFLOW;
  sb->st_size = static_cast<int64_t>(va.va_size);
  sb->st_atime_sec = va.va_atime.tv_sec;
  sb->st_atime_nsec = va.va_atime.tv_nsec;
  sb->st_mtime_sec = va.va_mtime.tv_sec;
  sb->st_mtime_nsec = va.va_mtime.tv_nsec;
  sb->st_ctime_sec = va.va_ctime.tv_sec;
  sb->st_ctime_nsec = va.va_ctime.tv_nsec;
  sb->st_birthtime_sec = va.va_birthtime.tv_sec;
  sb->st_birthtime_nsec = va.va_birthtime.tv_nsec;
  sb->st_blksize = PAGE_SIZE;
  sb->st_flags = va.va_flags;
  // The generation number helps in forging file handles, so only the superuser sees it; others
  // read 0.
  sb->st_gen = suser(td) == 0 ? va.va_gen : 0;
  // Counted in 512-byte units whatever the block size: 8192 allocated bytes give 16.
  sb->st_blocks = static_cast<int64_t>(va.va_bytes / 512);
  return 0;
}

// ---- the file operations of vnode-backed descriptors ---------------------------

namespace {

constexpr int kSeqBlock = 16384;

// The read-ahead hint: a transfer that continues where the last one ended
// (or restarts at 0 during a run) grows the run by its blocks; any other
// collapses it.
int sequential_heuristic(const struct uio *uio, struct file *fp) {
  if ((uio->offset == 0 && fp->f_seqrun > 0) || uio->offset == fp->f_nextpos) {
    // The residual may be as large as INT32_MAX: its block count is worked
    // out in a wider type before the cap.
    const int64_t blocks = (int64_t{uio->remaining} + kSeqBlock - 1) / kSeqBlock;
    // With a run of 2 and 40000 bytes to move, blocks is (40000 + 16383) / 16384 = 3, and the run
    // becomes 5 unless IOF_SEQMAX is lower. The cap keeps the shifted value within its field of
    // the I/O flags.
    const int64_t run = fp->f_seqrun + blocks;
    fp->f_seqrun = run > IOF_SEQMAX ? IOF_SEQMAX : static_cast<int32_t>(run);
    return fp->f_seqrun << IOF_SEQSHIFT;
  }
  // A run of 2 or more falls to 1 rather than 0, so a single seek does not lose the pattern; a
  // second one in a row clears it.
  fp->f_seqrun = fp->f_seqrun > 1 ? 1 : 0;
  return 0;
}

int vn_read(struct file *fp, struct uio *uio, struct ucred *, int flags, struct thread *td) {
  struct vnode *vp = fp->f_vp;
  int ioflag = 0;
  if (fp->f_mode & O_NONBLOCK) ioflag |= IOF_NDELAY;
  if (fp->f_mode & O_DIRECT) ioflag |= IOF_DIRECT;
  bool giant = vfs_lock_giant(vp);
  (void)VOP_LEASE(vp, td, fp->f_ucred, LEASE_READ);
  // A read at the descriptor's own position fetches and later advances f_pos, so it takes the lock
  // exclusively to keep two such reads from using the same offset. With FOF_OFFSET the caller
  // supplies the offset, f_pos is left alone and a shared lock will do.
  if ((flags & FOF_OFFSET) == 0) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    uio->offset = fp->f_pos;
  } else {
    (void)vn_lock(vp, LK_SHARED | LK_RETRY, td);
  }
  ioflag |= sequential_heuristic(uio, fp);
  int error = VOP_READ(vp, uio, ioflag, fp->f_ucred);
  if ((flags & FOF_OFFSET) == 0) fp->f_pos = uio->offset;
  // Recorded for positioned reads too, so that a run of them is also seen as sequential.
  fp->f_nextpos = uio->offset;
  (void)VOP_UNLOCK(vp, 0, td);
  vfs_unlock_giant(giant);
  return error;
}

int vn_write(struct file *fp, struct uio *uio, struct ucred *, int flags, struct thread *td) {
  struct vnode *vp = fp->f_vp;
  bool giant = vfs_lock_giant(vp);
  if (vp->v_type == VREG) bwillwrite();
  int ioflag = IOF_UNIT;
  // Only regular files get the append flag; on other types O_APPEND has no effect on the write.
  if (vp->v_type == VREG && (fp->f_mode & O_APPEND)) ioflag |= IOF_APPEND;
  if (fp->f_mode & O_NONBLOCK) ioflag |= IOF_NDELAY;
  if (fp->f_mode & O_DIRECT) ioflag |= IOF_DIRECT;
  if ((fp->f_mode & O_FSYNC) || (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_SYNCHRONOUS)))
    ioflag |= IOF_SYNC;
  struct mount *mp = nullptr;
  int error;
  // The bracket comes before the vnode lock because it may sleep through a suspension. Character
  // devices take none, since their writes do not change the file system; mp stays null and the
  // finish below does nothing.
  if (vp->v_type != VCHR && (error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH)) != 0) {
    vfs_unlock_giant(giant);
    return error;
  }
  (void)VOP_LEASE(vp, td, fp->f_ucred, LEASE_WRITE);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  if ((flags & FOF_OFFSET) == 0) uio->offset = fp->f_pos;
  ioflag |= sequential_heuristic(uio, fp);
  error = VOP_WRITE(vp, uio, ioflag, fp->f_ucred);
  if ((flags & FOF_OFFSET) == 0) fp->f_pos = uio->offset;
  fp->f_nextpos = uio->offset;
  (void)VOP_UNLOCK(vp, 0, td);
  vn_finished_write(mp);
  vfs_unlock_giant(giant);
  return error;
}

int vn_ioctl(struct file *fp, u_long com, void *data, struct ucred *active_cred, struct thread *td) {
  struct vnode *vp = fp->f_vp;
  bool giant = vfs_lock_giant(vp);
  int error;
  if (vp->v_type != VREG && vp->v_type != VDIR) {
    error = ENOTTY;
  } else if (com == FIONREAD) {
    struct vattr va;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    error = VOP_GETATTR(vp, &va, active_cred, td);
    (void)VOP_UNLOCK(vp, 0, td);
    // Bytes from the current position to the end: size 1000 at position 300 gives 700, and a
    // position past the end gives a negative number.
    if (error == 0) *static_cast<int *>(data) = static_cast<int>(static_cast<int64_t>(va.va_size) - fp->f_pos);
  } else if (com == FIONBIO || com == FIOASYNC) {
    // Accepted with nothing to do here: vn_read and vn_write take non-blocking mode from f_mode at
    // each call.
    error = 0;
  } else {
    error = VOP_IOCTL(vp, com, data, static_cast<int>(fp->f_mode), active_cred, td);
  }
  vfs_unlock_giant(giant);
  return error;
}

int vn_poll(struct file *fp, int events, struct ucred *, struct thread *td) {
  mtx_guard g(&Giant);
  return VOP_POLL(fp->f_vp, events, fp->f_ucred, td);
}

int vn_kqfilter(struct file *fp, struct knote *kn) {
  mtx_guard g(&Giant);
  return VOP_KQFILTER(fp->f_vp, kn);
}

int vn_statfile(struct file *fp, struct stat *sb, struct ucred *active_cred, struct thread *td) {
  struct vnode *vp = fp->f_vp;
  bool giant = vfs_lock_giant(vp);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  int error = vn_stat(vp, sb, active_cred, fp->f_ucred, td);
  (void)VOP_UNLOCK(vp, 0, td);
  vfs_unlock_giant(giant);
  return error;
}

int vn_closefile(struct file *fp, struct thread *td) {
  struct vnode *vp = fp->f_vp;
  bool giant = vfs_lock_giant(vp);
  if (fp->f_kind == FTYPE_VNODE && (fp->f_mode & FMODE_HASLOCK)) {
    // Start 0 with length 0 covers the whole file. The lock is owned by the file record, passed as
    // the id, so it has to go before that record does.
    struct flock lf = {0, 0, 0, F_UNLCK, SEEK_SET};
    (void)VOP_ADVLOCK(vp, fp, F_UNLCK, &lf, F_FLOCK);
  }
  // Switched before the vnode reference is given up, so that a later operation through this record
  // reaches badfileops and not a released vnode.
  fp->f_fops = &badfileops;
  int error = vn_close(vp, static_cast<int>(fp->f_mode), fp->f_ucred, td);
  vfs_unlock_giant(giant);
  return error;
}

}  // namespace

const struct fileops vnops = {vn_read, vn_write, vn_ioctl, vn_poll, vn_kqfilter, vn_statfile, vn_closefile,
                              FOF_PASSABLE | FOF_SEEKABLE};

// ---- extended attributes with kernel authority --------------------------------

int vn_extattr_get(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, int *buflen, char *buf,
                   struct thread *td) {
  struct iovec iov = {buf, static_cast<uint32_t>(*buflen)};
  struct uio auio = {&iov, 1, 0, *buflen, SEG_SYS, DIR_READ, td};
  if ((ioflg & IOF_NODELOCKED) == 0) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  int error = VOP_GETEXTATTR(vp, attrnamespace, attrname, &auio, nullptr, nullptr, td);
  if ((ioflg & IOF_NODELOCKED) == 0) (void)VOP_UNLOCK(vp, 0, td);
  // The length is capacity on entry and bytes read on return: 256 with 216 left over becomes 40.
  // On an error it keeps the capacity.
  if (error == 0) *buflen -= auio.remaining;
  return error;
}

namespace {
// The frame of the two attribute changes: a write bracket and the vnode lock
// unless the caller holds both.
template <class Op>
int extattr_change(struct vnode *vp, int ioflg, struct thread *td, Op op) {
  struct mount *mp = nullptr;
  if ((ioflg & IOF_NODELOCKED) == 0) {
    // Taken before the vnode lock, as in vn_write, and without PCATCH, so a signal does not
    // interrupt the wait.
    int error = vn_start_write(vp, &mp, WS_WAIT);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  }
  int error = op();
  if ((ioflg & IOF_NODELOCKED) == 0) {
    vn_finished_write(mp);
    (void)VOP_UNLOCK(vp, 0, td);
  }
  return error;
}
}  // namespace

int vn_extattr_set(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, int buflen, char *buf,
                   struct thread *td) {
  struct iovec iov = {buf, static_cast<uint32_t>(buflen)};
  struct uio auio = {&iov, 1, 0, buflen, SEG_SYS, DIR_WRITE, td};
  // The uio lives on this stack frame; capturing it by reference works because extattr_change runs
  // the operation before it returns.
  return extattr_change(vp, ioflg, td,
                        [&] { return VOP_SETEXTATTR(vp, attrnamespace, attrname, &auio, nullptr, td); });
}

int vn_extattr_rm(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, struct thread *td) {
  return extattr_change(vp, ioflg, td, [&] {
    int error = VOP_DELETEEXTATTR(vp, attrnamespace, attrname, nullptr, td);
    // A file system without a delete operation is asked to set the attribute with no data source,
    // a null uio, which stands for removal.
    if (error == EOPNOTSUPP) error = VOP_SETEXTATTR(vp, attrnamespace, attrname, nullptr, nullptr, td);
    return error;
  });
}
