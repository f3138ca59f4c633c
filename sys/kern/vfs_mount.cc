// The mount record: its allocation and destruction, references, the
// statistics it keeps, the kernel-wide mount list and the Giant switch of
// the file systems; and mounting: the mount calls, their option
// translation and the worker that creates or updates a mount.

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/stdarg.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Every way of mounting here ends in vfs_domount, which vfs_donmount calls with Giant held once it
// has turned name and value vectors into an option list. It finds the file system type, locks the
// target directory, prepares a busy record with begin_new_mount or begin_update, calls the file
// system, and lets the matching finish function publish or undo the result. VI_MOUNT on the
// directory keeps a second mount out during that time. The record's counters are guarded by its
// interlock, and vfs_mount_destroy sleeps on them until references, list walks and writes have
// drained.
MALLOC_DEFINE(M_MOUNT, "mount", "vfs mount structure");
MALLOC_DEFINE(M_VNODE_MARKER, "vnodemarker", "vnode marker");

// Statically an empty tail queue: no first element, and the tail pointer aimed at the head's own
// first field. An insert_tail therefore works without any initialisation at run time.
mount_list mountlist = {{nullptr, &mountlist.tqh_first}};
struct mtx mountlist_mtx;
MTX_SYSINIT(mountlist, &mountlist_mtx, "mountlist", MTX_DEF);

int mpsafe_vfs = 1;
TUNABLE_INT("debug.mpsafevfs", &mpsafe_vfs);
SYSCTL_INT(_debug, OID_AUTO, mpsafevfs, CTLFLAG_RD | CTLFLAG_TUN, &mpsafe_vfs, 0, "MPSAFE VFS");

namespace {

constexpr int PVFS = 80;   // sleeps on the mount record and its lock
constexpr uint32_t kDefaultIosizeMax = 65536;
constexpr int kDanglingRefSleeps = 3;

// Drops a reference with the interlock held; wakes destroy at the last one.
void vfs_rel_locked(struct mount *mp) {
  // The wakeup uses the record's address, the same channel on which vfs_mount_destroy sleeps while
  // mnt_ref is nonzero.
  if (--mp->mnt_ref == 0) wakeup(mp);
}

// Sleeps (interlock held) until `*count` is no longer above 0, telling the
// console before and after.
void drain_count(struct mount *mp, int32_t *count, const char *wait, const char *wmesg, const char *done) {
  if (*count <= 0) return;
  printf("%s", wait);
  // The sleep gives up the interlock, so the count is read again after each wakeup. MK_SUSPEND is
  // set again on each pass too, since the flag word may have changed meanwhile. The counter's own
  // address is the sleep channel, so whoever lowers it must wake that address.
  while (*count > 0) {
    mp->mnt_kern_flag |= MK_SUSPEND;
    msleep(count, MNT_MTX(mp), PZERO, wmesg, 0);
  }
  printf("%s", done);
}

vnode_mntlist &vnode_list(struct mount *mp) { return vnode_mntlist::of(mp->mnt_nvnodelist); }

// The first vnode from `vp` on that is not a marker of some walk.
struct vnode *skip_markers(struct vnode *vp) {
  while (vp != nullptr && vp->v_type == VMARKER) vp = vnode_mntlist::next(vp);
  return vp;
}

// A walk ends: its hold on the record goes, and destroy may go on.
void walk_unhold(struct mount *mp) {
  // The caller holds the interlock. Once the count reaches zero and the interlock is released, a
  // waiting destroy may free the record, so a walk must drop its hold as its last use of the
  // mount.
  mp->mnt_holdcnt--;
  if (mp->mnt_holdcnt == 0 && mp->mnt_holdcntwaiters != 0) wakeup(&mp->mnt_holdcnt);
}

}  // namespace

// Returns a record that is already busy, so the caller must end with vfs_unbusy or with
// vfs_mount_destroy, which unbusies it itself. The allocation may sleep, and the result is 0 in
// every case. A null vp is accepted for a mount that covers nothing, as devfs_first uses it.
int vfs_mount_alloc(struct vnode *vp, struct vfsconf *vfsp, const char *fspath, struct thread *td,
                    struct mount **mpp) {
  auto *mp = static_cast<struct mount *>(malloc(sizeof(struct mount), M_MOUNT, M_WAITOK | M_ZERO));
  vnode_list(mp).init();
  mp->mnt_nvnodelistsize = 0;
  mtx_init(&mp->mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
  lockinit(&mp->mnt_lock, PVFS, "vfslock", 0, 0);
  (void)vfs_busy(mp, LK_NOWAIT, nullptr, td);
  mp->mnt_ref = 0;
  mp->mnt_op = vfsp->vfc_vfsops;
  mp->mnt_vfc = vfsp;
  // Counts this mount against its type; vfs_mount_destroy takes the count back.
  vfsp->vfc_refcount++;
  mp->mnt_stat.f_type = static_cast<uint32_t>(vfsp->vfc_typenum);
  mp->mnt_flag |= vfsp->vfc_flags & MF_VISFLAGMASK;
  strlcpy(mp->mnt_stat.f_fstypename, vfsp->vfc_name, MFSNAMELEN);
  // No reference is taken here. The one the caller got from the lookup passes to the record and
  // stays with it for as long as the mount covers the directory.
  mp->mnt_vnodecovered = vp;
  mp->mnt_cred = crdup(td->td_ucred);
  mp->mnt_stat.f_owner = td->td_ucred->cr_uid;
  strlcpy(mp->mnt_stat.f_mntonname, fspath, MNAMELEN);
  mp->mnt_iosize_max = kDefaultIosizeMax;
  arc4rand(&mp->mnt_hashseed, sizeof(mp->mnt_hashseed), 0);
  *mpp = mp;
  return 0;
}

// The caller must hold the mount busy and must have it off the mount list, or never have put it
// there. Option lists still attached to the record are freed with it, so a caller that keeps
// ownership of a list has to detach it first.
void vfs_mount_destroy(struct mount *mp, struct thread *td) {
  vfs_unbusy(mp, td);
  MNT_ILOCK(mp);
  int sleeps = 0;
  // This wait is bounded: at most three sleeps of hz ticks, about three seconds in all, after
  // which destruction goes on. A sleep cut short by a wakeup counts as well. The waits further
  // down have no such limit.
  for (; mp->mnt_ref != 0 && sleeps < kDanglingRefSleeps; sleeps++) msleep(mp, MNT_MTX(mp), PVFS, "mntref", hz);
  if (sleeps == kDanglingRefSleeps && (!rebooting || bootverbose))
    printf("Mount point %s had %d dangling refs\n", mp->mnt_stat.f_mntonname, mp->mnt_ref);
  // A walk drops the interlock while it allocates or frees its marker and takes it again
  // afterwards. Its hold keeps the record, and the mutex inside it, in existence across that gap.
  if (mp->mnt_holdcnt != 0) {
    printf("Waiting for mount point to be unheld\n");
    while (mp->mnt_holdcnt != 0) {
      mp->mnt_holdcntwaiters++;
      msleep(&mp->mnt_holdcnt, MNT_MTX(mp), PZERO, "mntdestroy", 0);
      mp->mnt_holdcntwaiters--;
    }
    printf("mount point unheld\n");
  }
  drain_count(mp, &mp->mnt_writeopcount, "Waiting for mount point write ops\n", "mntdestroy2",
              "mount point write ops completed\n");
  drain_count(mp, &mp->mnt_secondary_writes, "Waiting for mount point secondary write ops\n", "mntdestroy3",
              "mount point secondary write ops completed\n");
  MNT_IUNLOCK(mp);
  mp->mnt_vfc->vfc_refcount--;
  if (!vnode_list(mp).empty()) panic("unmount: dangling vnode");
  lockdestroy(&mp->mnt_lock);
  MNT_ILOCK(mp);
  if (mp->mnt_kern_flag & MK_UNMOUNT_WAIT) wakeup(mp);
  // The interlock was released after the drains, so the counts are checked again under it just
  // before the mutex is destroyed.
  if (mp->mnt_writeopcount != 0) panic("vfs_mount_destroy: nonzero writeopcount");
  if (mp->mnt_secondary_writes != 0) panic("vfs_mount_destroy: nonzero secondary_writes");
  if (mp->mnt_nvnodelistsize != 0) panic("vfs_mount_destroy: nonzero nvnodelistsize");
  MNT_IUNLOCK(mp);
  mtx_destroy(&mp->mnt_mtx);
  if (mp->mnt_opt != nullptr) vfs_freeopts(mp->mnt_opt);
  if (mp->mnt_optnew != nullptr) vfs_freeopts(mp->mnt_optnew);
  vfs_free_export(mp);
  if (mp->mnt_cred != nullptr) crfree(mp->mnt_cred);
  free(mp, M_MOUNT);
}

void vfs_ref(struct mount *mp) {
  MNT_ILOCK(mp);
  mp->mnt_ref++;
  MNT_IUNLOCK(mp);
}

void vfs_rel(struct mount *mp) {
  MNT_ILOCK(mp);
  vfs_rel_locked(mp);
  MNT_IUNLOCK(mp);
}

// The file system fills the record's own statistics, and the caller gets a copy of them even when
// an error is returned. Passing the record's own buffer, as vfs_domount does, refreshes it without
// a copy.
int __vfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td) {
  int error = VFS_STATFS(mp, &mp->mnt_stat, td);
  if (sbp != &mp->mnt_stat) *sbp = mp->mnt_stat;
  return error;
}

void vfs_mountedfrom(struct mount *mp, const char *from) {
  // strlcpy stops at the terminator, so without the clearing the tail of a longer earlier name
  // would stay in the buffer and travel along whenever the whole statfs structure is copied.
  bzero(mp->mnt_stat.f_mntfromname, sizeof(mp->mnt_stat.f_mntfromname));
  strlcpy(mp->mnt_stat.f_mntfromname, from, sizeof(mp->mnt_stat.f_mntfromname));
}

// ---- walks over the vnode list with a marker -------------------------------

struct vnode *__mnt_vnode_first(struct vnode **mvp, struct mount *mp) {
  // Starts a walk with the interlock held, and returns with it held. The caller passes the same
  // mvp to __mnt_vnode_next until that returns null, or to __mnt_vnode_markerfree when it stops
  // early; otherwise the marker and the hold remain and vfs_mount_destroy waits forever.
  mtx_assert(MNT_MTX(mp), MA_OWNED);
  struct vnode *vp = skip_markers(vnode_list(mp).first());
  if (vp == nullptr) {
    *mvp = nullptr;
    return nullptr;
  }
  // The hold must come before the interlock is dropped: the allocation below may sleep, and
  // destroy could otherwise free the record in the meantime.
  mp->mnt_holdcnt++;
  MNT_IUNLOCK(mp);
  auto *marker = static_cast<struct vnode *>(malloc(sizeof(struct vnode), M_VNODE_MARKER, M_WAITOK | M_ZERO));
  MNT_ILOCK(mp);
  marker->v_type = VMARKER;
  marker->v_mount = mp;
  // The list may have changed while the interlock was dropped.
  vp = skip_markers(vnode_list(mp).first());
  if (vp == nullptr) {
    MNT_IUNLOCK(mp);
    free(marker, M_VNODE_MARKER);
    MNT_ILOCK(mp);
    *mvp = nullptr;
    walk_unhold(mp);
    return nullptr;
  }
  mp->mnt_markercnt++;
  // The marker stands just behind the vnode being returned. If the caller drops the interlock and
  // that vnode leaves the list, the walk still knows its place.
  vnode_list(mp).insert_after(vp, marker);
  *mvp = marker;
  return vp;
}

struct vnode *__mnt_vnode_next(struct vnode **mvp, struct mount *mp) {
  mtx_assert(MNT_MTX(mp), MA_OWNED);
  // The search starts at the marker, not at the vnode returned last. With a list of A, marker, B,
  // this finds B and the lines below reorder it to A, B, marker; the next call finds nothing and
  // ends the walk.
  struct vnode *vp = skip_markers(vnode_mntlist::next(*mvp));
  if (vp == nullptr) {
    __mnt_vnode_markerfree(mvp, mp);
    return nullptr;
  }
  vnode_list(mp).remove(*mvp);
  vnode_list(mp).insert_after(vp, *mvp);
  return vp;
}

void __mnt_vnode_markerfree(struct vnode **mvp, struct mount *mp) {
  // A walk that ran to its end has already cleared the pointer, so calling this once more after
  // the loop does nothing.
  if (*mvp == nullptr) return;
  mtx_assert(MNT_MTX(mp), MA_OWNED);
  struct vnode *marker = *mvp;
  vnode_list(mp).remove(marker);
  MNT_IUNLOCK(mp);
  free(marker, M_VNODE_MARKER);
  MNT_ILOCK(mp);
  *mvp = nullptr;
  mp->mnt_markercnt--;
  walk_unhold(mp);
}

// ---- mounting ---------------------------------------------------------------

int usermount = 0;
SYSCTL_INT(_vfs, OID_AUTO, usermount, CTLFLAG_RW, &usermount, 0,
           "Unprivileged users may mount and unmount file systems");

namespace {

// Options that set or clear flags of a mount request, in the order they are
// applied: a later row overrides an earlier one ("rw" wins over "ro").
struct flag_option {
  const char *name;
  uint32_t set;
  uint32_t clear;
};
constexpr flag_option kFlagOptions[] = {
    {"update", MF_UPDATE, 0},
    {"async", MF_ASYNC, 0},
    {"force", MF_FORCE, 0},
    {"multilabel", MF_MULTILABEL, 0},
    {"noasync", 0, MF_ASYNC},
    {"noatime", MF_NO_ATIME, 0},
    {"noclusterr", MF_NO_CLUSTER_READ, 0},
    {"noclusterw", MF_NO_CLUSTER_WRITE, 0},
    {"noexec", MF_NO_EXEC, 0},
    {"nosuid", MF_NO_SUID, 0},
    {"nosymfollow", MF_NO_SYMFOLLOW, 0},
    {"noro", 0, MF_READ_ONLY},
    {"ro", MF_READ_ONLY, 0},
    {"rdonly", MF_READ_ONLY, 0},
    {"rw", 0, MF_READ_ONLY},
    {"snapshot", MF_SNAPSHOT, 0},
    {"suiddir", MF_SUIDDIR, 0},
    {"sync", MF_SYNCHRONOUS, 0},
    {"union", MF_UNION, 0},
};

// What a mount or update keeps of the record's flags, and what it takes
// from the caller's.
constexpr uint32_t kMountKeeps = ~MF_UPDATEMASK;
// Together with the mask above, this makes an update replace the flags within MF_UPDATEMASK as a
// group: one that was set earlier and is not passed again is switched off.
constexpr uint32_t kMountTakes = MF_UPDATEMASK | MF_FORCE | MF_ROOTFS;
constexpr uint32_t kCommandFlags = MF_RELOAD | MF_FORCE | MF_UPDATE | MF_SNAPSHOT | MF_ROOTFS;

bool has_option(mount_option_list *opts, const char *name) {
  for (struct mount_option *opt : iterate(*opts))
    if (strcmp(opt->name, name) == 0) return true;
  return false;
}

uint32_t translate_flag_options(mount_option_list *opts, uint32_t flags) {
  // The loop runs over the table, not over the caller's list, so the order in which options were
  // given has no effect: "rw" followed by "ro" still ends up writable. Flags that came in as bits
  // are cleared in the same way, for instance MF_READ_ONLY by "noro".
  for (const flag_option &f : kFlagOptions) {
    if (!has_option(opts, f.name)) continue;
    flags = (flags | f.set) & ~f.clear;
  }
  return flags;
}

// The value of a required string option and its length with the
// terminator; EINVAL when absent, empty or not terminated.
int string_option(mount_option_list *opts, const char *name, char **value, int *len) {
  void *buf;
  // The length test comes first because the terminator is looked for at index len - 1. "ufs"
  // arrives with length 4 and byte 3 is checked; a length of 0 would read in front of the buffer.
  if (vfs_getopt(opts, name, &buf, len) != 0 || *len <= 0) return EINVAL;
  *value = static_cast<char *>(buf);
  return (*value)[*len - 1] == '\0' ? 0 : EINVAL;
}

bool is_jailed(struct thread *td) { return td->td_ucred->cr_prison != nullptr; }

// Marks a directory as being mounted on, unless a mount on it is under way
// or in place.
int mark_mounting(struct vnode *vp) {
  // Test and set happen under one hold of the vnode interlock, so of two mounts racing for a
  // directory just one passes and the other gets EBUSY.
  VI_LOCK(vp);
  if ((vp->v_iflag & VI_MOUNT) != 0 || vp->v_mountedhere != nullptr) {
    VI_UNLOCK(vp);
    return EBUSY;
  }
  vp->v_iflag |= VI_MOUNT;
  VI_UNLOCK(vp);
  return 0;
}

void clear_mounting(struct vnode *vp) {
  VI_LOCK(vp);
  vp->v_iflag &= ~VI_MOUNT;
  VI_UNLOCK(vp);
}

// An update: the vnode is the root of the mount it changes. On success the
// mount is busy, the vnode unlocked and marked, and its old flags saved.
int begin_update(struct thread *td, struct vnode *vp, uint32_t fsflags, mount_option_list *optlist,
                 struct mount **mpp, uint32_t *oflag, uint32_t *okflag) {
  // Consumes the caller's locked reference on failure. On success the reference is kept, without
  // the lock, until finish_update releases it.
  if ((vp->v_vflag & VV_ROOT) == 0) {
    vput(vp);
    return EINVAL;
  }
  struct mount *mp = vp->v_mount;
  *oflag = mp->mnt_flag;
  *okflag = mp->mnt_kern_flag;
  int error = 0;
  // A reload is accepted only while the mount is read-only.
  if ((fsflags & MF_RELOAD) && (mp->mnt_flag & MF_READ_ONLY) == 0)
    error = EOPNOTSUPP;
  else if ((error = vfs_suser(mp, td)) != 0) {
  } else if (vfs_busy(mp, LK_NOWAIT, nullptr, td) != 0) {
    error = EBUSY;
  } else if (mark_mounting(vp) != 0) {
    // Marking is the last step that can fail, so the busy state is all there is to undo.
    vfs_unbusy(mp, td);
    error = EBUSY;
  }
  if (error != 0) {
    vput(vp);
    return error;
  }
  // The old flag words were saved above, before this line, which lets finish_update put them back
  // whole if the update fails.
  mp->mnt_flag |= fsflags & kCommandFlags;
  (void)VOP_UNLOCK(vp, 0, td);
  mp->mnt_optnew = optlist;
  vfs_mergeopts(mp->mnt_optnew, mp->mnt_opt);
  *mpp = mp;
  return 0;
}

// A new mount on the directory vp: a busy record covering it, the vnode
// unlocked and marked.
int begin_new_mount(struct thread *td, struct vnode *vp, struct vfsconf *vfsp, const char *fspath,
                    mount_option_list *optlist, struct mount **mpp) {
  struct vattr va;
  // The checks form a chain in which the first error skips the rest and reaches the single vput.
  // Someone who does not own the directory needs superuser rights. The mark is set last, so no
  // failure here has to clear it.
  int error = VOP_GETATTR(vp, &va, td->td_ucred, td);
  if (error == 0 && va.va_uid != td->td_ucred->cr_uid) error = suser(td);
  if (error == 0) error = vinvalbuf(vp, V_SAVE, td, 0, 0);
  if (error == 0 && vp->v_type != VDIR) error = ENOTDIR;
  if (error == 0) error = mark_mounting(vp);
  if (error != 0) {
    vput(vp);
    return error;
  }
  struct mount *mp;
  (void)vfs_mount_alloc(vp, vfsp, fspath, td, &mp);
  (void)VOP_UNLOCK(vp, 0, td);
  mp->mnt_optnew = optlist;
  *mpp = mp;
  return 0;
}

// The file system's mount operation; a refusal of writable access to
// read-only media is answered with one read-only attempt.
int call_mount_op(struct mount *mp, struct thread *td) {
  int error = VFS_MOUNT(mp, td);
  // MF_READ_ONLY stays set after the retry, so the finish functions see a read-only mount and
  // create no syncer. A mount that was already read-only gets its EROFS back without a second try.
  if (error == EROFS && (mp->mnt_flag & MF_READ_ONLY) == 0) {
    mp->mnt_flag |= MF_READ_ONLY;
    error = VFS_MOUNT(mp, td);
  }
  return error;
}

int finish_update(struct thread *td, struct mount *mp, struct vnode *vp, int error, uint32_t oflag,
                  uint32_t okflag) {
  mp->mnt_flag &= ~(MF_UPDATE | MF_RELOAD | MF_FORCE | MF_SNAPSHOT);
  if (error != 0) {
    mp->mnt_flag = oflag;
    mp->mnt_kern_flag = okflag;
  }
  // Keeps the rule that a writable mount has a syncer vnode and a read-only one has none, so a
  // change from read-only to writable allocates it and the reverse releases it. After a failed
  // update the test sees the restored flags.
  if ((mp->mnt_flag & MF_READ_ONLY) == 0) {
    if (mp->mnt_syncer == nullptr) {
      int serror = vfs_allocate_syncvnode(mp);
      if (serror != 0) error = serror;
    }
  } else if (mp->mnt_syncer != nullptr) {
    struct vnode *syncer = mp->mnt_syncer;
    // The field is cleared before the release, so the record never points at a vnode whose
    // reference is gone.
    mp->mnt_syncer = nullptr;
    vrele(syncer);
  }
  vfs_unbusy(mp, td);
  clear_mounting(vp);
  vrele(vp);
  return error;
}

int finish_new_mount(struct thread *td, struct mount *mp, struct vnode *vp, int error) {
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  cache_purge(vp);
  clear_mounting(vp);
  // Nothing has been published yet, so the record can simply be destroyed. That also ends its busy
  // state, and vput gives back the lookup's reference and the lock.
  if (error != 0) {
    vfs_mount_destroy(mp, td);
    vput(vp);
    return error;
  }
  vp->v_mountedhere = mp;
  mtx_lock(&mountlist_mtx);
  // Position matters while the root is being mounted: devfs_first puts devfs at the head, and
  // devfs_fixup takes the head off and treats the next entry as the real root.
  mountlist.insert_tail(mp);
  mtx_unlock(&mountlist_mtx);
  vfs_event_signal(nullptr, VQ_MOUNT, 0);
  struct vnode *newdp;
  if (VFS_ROOT(mp, LK_EXCLUSIVE, &newdp, td) != 0) panic("mount: lost mount");
  // Processes whose current or root directory is the covered vnode are moved to the root of the
  // new mount.
  mountcheckdirs(vp, newdp);
  vput(newdp);
  (void)VOP_UNLOCK(vp, 0, td);
  if ((mp->mnt_flag & MF_READ_ONLY) == 0) error = vfs_allocate_syncvnode(mp);
  vfs_unbusy(mp, td);
  return error;
}

// Going through uintptr_t extends the 32-bit address with zeros: 0x80001000 stays 0x80001000 in a
// wider pointer and is not sign-extended.
void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

}  // namespace

// On success the vnode comes back referenced and locked exclusively, which is why the begin
// functions give it up with vput. The path must be a kernel string.
int vfs_mount_lookup(struct thread *td, const char *path, struct vnode **vpp) {
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, SEG_SYS, path, td);
  int error = namei(&nd);
  if (error != 0) return error;
  // Frees just the path buffer; the vnode's lock and reference go on to the caller.
  NDFREE(&nd, ND_ONLY_BUFFER);
  *vpp = nd.ni_vp;
  return 0;
}

// Runs under Giant. On an error the caller still owns optlist, and on success the list stays with
// the mount as its current options.
int vfs_domount(struct thread *td, const char *fstype, const char *fspath, uint32_t fsflags,
                mount_option_list *optlist) {
  if (strlen(fstype) >= MFSNAMELEN || strlen(fspath) >= MNAMELEN) return ENAMETOOLONG;
  if (is_jailed(td)) return EPERM;
  int error;
  if (usermount == 0 && (error = suser(td)) != 0) return error;
  if ((fsflags & (MF_EXPORTED | MF_SUIDDIR)) && (error = suser(td)) != 0) return error;
  // A caller without superuser rights, possible here only when usermount is on, gets MF_NO_SUID
  // and MF_USER whatever was asked for.
  if (suser(td) != 0) fsflags |= MF_NO_SUID | MF_USER;

  // The type is found before any vnode is locked: finding it may load a
  // module.
  struct vfsconf *vfsp = nullptr;
  if ((fsflags & MF_UPDATE) == 0) {
    // The root mount uses the plain lookup, because there is no file system yet from which a
    // module could be loaded.
    if (fsflags & MF_ROOTFS) {
      vfsp = vfs_byname(fstype);
    } else {
      int kld_error = 0;
      vfsp = vfs_byname_kld(fstype, td, &kld_error);
    }
    if (vfsp == nullptr) return ENODEV;
  }

  struct vnode *vp;
  if ((error = vfs_mount_lookup(td, fspath, &vp)) != 0) return error;

  struct mount *mp = nullptr;
  uint32_t oflag = 0, okflag = 0;
  bool update = (fsflags & MF_UPDATE) != 0;
  error = update ? begin_update(td, vp, fsflags, optlist, &mp, &oflag, &okflag)
                 : begin_new_mount(td, vp, vfsp, fspath, optlist, &mp);
  if (error != 0) return error;

  if (fsflags & MF_READ_ONLY) mp->mnt_flag |= MF_READ_ONLY;
  mp->mnt_flag &= kMountKeeps;
  mp->mnt_flag |= fsflags & kMountTakes;
  mp->mnt_flag |= MF_NO_ATIME;  // this system never keeps access times

  error = call_mount_op(mp, td);
  if (error == 0) {
    // The old options are freed only after the file system has accepted the new ones, so a refused
    // update keeps its previous list.
    if (mp->mnt_opt != nullptr) vfs_freeopts(mp->mnt_opt);
    mp->mnt_opt = mp->mnt_optnew;
    (void)__vfs_statfs(mp, &mp->mnt_stat, td);
  }
  // When the mount operation has failed, vfs_donmount frees the list. Left attached here, it would
  // be freed by vfs_mount_destroy as well.
  mp->mnt_optnew = nullptr;
  return update ? finish_update(td, mp, vp, error, oflag, okflag) : finish_new_mount(td, mp, vp, error);
}

int vfs_donmount(struct thread *td, uint32_t fsflags, struct uio *fsoptions) {
  mount_option_list *optlist;
  int error = vfs_buildopts(fsoptions, &optlist);
  if (error != 0) return error;
  char *fstype, *fspath;
  int fstypelen, fspathlen;
  if ((error = string_option(optlist, "fstype", &fstype, &fstypelen)) == 0 &&
      (error = string_option(optlist, "fspath", &fspath, &fspathlen)) == 0) {
    fsflags = translate_flag_options(optlist, fsflags);
    // These lengths include the terminator, so the longest type name let through has MFSNAMELEN -
    // 3 characters, a little stricter than the strlen test in vfs_domount.
    if (fstypelen >= MFSNAMELEN - 1 || fspathlen >= MNAMELEN - 1) {
      error = ENAMETOOLONG;
    } else {
      mtx_lock(&Giant);
      error = vfs_domount(td, fstype, fspath, fsflags, optlist);
      mtx_unlock(&Giant);
    }
  }
  if (error != 0) vfs_freeopts(optlist);
  return error;
}

int kernel_mount(struct mntarg *ma, uint32_t flags) {
  struct uio auio = {};
  auio.vectors = ma->v;
  auio.vector_count = ma->len;
  auio.space = SEG_SYS;
  // An error met while the arguments were being collected is carried in the list and reported here
  // in place of mounting. The list is freed on every path, so the caller must not use it again.
  int error = ma->error;
  if (error == 0) error = vfs_donmount(curthread, flags, &auio);
  free_mntarg(ma);
  return error;
}

int kernel_vmount(uint32_t flags, ...) {
  struct mntarg *ma = nullptr;
  va_list ap;
  va_start(ap, flags);
  for (;;) {
    // Arguments are read in pairs until a null name. The closing null must be passed as a pointer,
    // as vfs_mountroot_try does with its cast, because va_arg reads a const char * here.
    const char *name = va_arg(ap, const char *);
    if (name == nullptr) break;
    const char *value = va_arg(ap, const char *);
    ma = mount_arg(ma, name, value, -1);
  }
  va_end(ap);
  if (ma == nullptr) return EINVAL;
  return kernel_mount(ma, flags);
}

extern "C" int nmount(struct thread *td, struct nmount_args *uap) {
  // MF_ROOTFS is reserved for mounts made by the kernel; sys_mount strips the flag where this call
  // refuses it.
  if (uap->flags & MF_ROOTFS) return EINVAL;
  // Vectors come as name and value pairs, and fstype and fspath are both required, which makes
  // four the minimum: 2 is too few and 5 leaves a name without a value.
  if (uap->iovcnt & 1 || uap->iovcnt < 4) return EINVAL;
  struct uio *auio;
  int error = copyinuio(uaddr(uap->iovp), uap->iovcnt, &auio);
  if (error != 0) return error;
  for (int i = 0; i < auio->vector_count; i++) {
    // Each length is checked before vfs_donmount builds options from the vectors, and the copied
    // uio is freed on this path too.
    if (auio->vectors[i].len > MOUNT_OPTION_MAX) {
      free(auio, M_IOV);
      return EINVAL;
    }
  }
  error = vfs_donmount(td, uap->flags, auio);
  free(auio, M_IOV);
  return error;
}

extern "C" int sys_mount(struct thread *td, struct mount_args *uap) {
  uint32_t flags = uap->flags & ~MF_ROOTFS;
  if (uap->data == 0) return EINVAL;
  char fstype[MFSNAMELEN];
  int error = copyinstr(uaddr(uap->type), fstype, MFSNAMELEN, nullptr);
  if (error != 0) return error;
  // Giant covers only the type lookup, which may load a module; vfs_donmount takes it again for
  // the mount itself.
  mtx_lock(&Giant);
  struct vfsconf *vfsp = vfs_byname_kld(fstype, td, &error);
  mtx_unlock(&Giant);
  if (error != 0) return error;
  if (vfsp == nullptr) return ENOENT;
  if (vfsp->vfc_vfsops->vfs_cmount == nullptr) return EOPNOTSUPP;
  struct mntarg *ma = mount_argsu(nullptr, "fstype", uaddr(uap->type), MNAMELEN);
  ma = mount_argsu(ma, "fspath", uaddr(uap->path), MNAMELEN);
  // The conditions differ in sense: the read-only bit is passed as it is, while the other two are
  // inverted because their flags already express a "no".
  ma = mount_argb(ma, flags & MF_READ_ONLY, "noro");
  ma = mount_argb(ma, !(flags & MF_NO_SUID), "nosuid");
  ma = mount_argb(ma, !(flags & MF_NO_EXEC), "noexec");
  return vfsp->vfc_vfsops->vfs_cmount(ma, uaddr(uap->data), static_cast<int>(flags), td);
}
