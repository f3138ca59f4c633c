// The default vnode operations: the root vector of every chain, which
// answers what a file system leaves out, and the standard routines file
// systems put into their own vectors. Also the copy-out of one directory
// entry during a readdir.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/bufobj.h"
#include "sys/lockmgr.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"

namespace {

// Names of vop_stdpathconf and their values.
struct pathconf_entry {
  int name;
  int value;
};
constexpr pathconf_entry kPathconf[] = {
    {1, 32767},  // _PC_LINK_MAX
    {2, 255},    // _PC_MAX_CANON
    {3, 255},    // _PC_MAX_INPUT
    {6, 512},    // _PC_PIPE_BUF
    {7, 1},      // _PC_CHOWN_RESTRICTED
    {9, 255},    // _PC_VDISABLE
};

// Poll bits above these are not the standard ones.
constexpr int kStdPollBits = 0x1ff;
constexpr int kStdPollAnswer = POLLIN | POLLOUT | POLLRDNORM;

}  // namespace

const struct vop_vector default_vnodeops = {
    .vop_default = nullptr,
    .vop_bypass = vop_eopnotsupp<struct vop_generic_args>,
    .vop_islocked = vop_stdislocked,
    .vop_lookup = vop_nolookup,
    .vop_open = vop_null,
    .vop_close = vop_null,
    .vop_lease = vop_null,
    .vop_ioctl = vop_enotty,
    .vop_poll = vop_nopoll,
    .vop_kqfilter = vop_stdkqfilter,
    .vop_revoke = vop_panic,
    .vop_fsync = vop_null,
    .vop_readlink = vop_einval,
    .vop_inactive = vop_null,
    .vop_lock = vop_stdlock,
    .vop_unlock = vop_stdunlock,
    .vop_bmap = vop_stdbmap,
    .vop_strategy = vop_nostrategy,
    .vop_getwritemount = vop_stdgetwritemount,
    .vop_pathconf = vop_einval,
    .vop_advlock = vop_einval,
    .vop_getpages = vop_stdgetpages,
    .vop_putpages = vop_stdputpages,
};

void vop_panic_desc(const struct vnodeop_desc *desc) { panic("filesystem goof: vop_panic[%s]", desc->vdesc_name); }

int vop_nolookup(struct vop_lookup_args *ap) {
  *ap->a_vpp = nullptr;
  return ENOTDIR;
}

int vop_nostrategy(struct vop_strategy_args *ap) {
  struct buf *bp = ap->a_bp;
  printf("No strategy for buffer at %p\n", bp);
  vn_printf(ap->a_vp, "%s\n", "vnode");
  bp->b_ioflags |= BIO_ERROR;
  bp->b_error = EOPNOTSUPP;
  bufdone(bp);
  return EOPNOTSUPP;
}

int vop_stdpathconf(struct vop_pathconf_args *ap) {
  for (const pathconf_entry &e : kPathconf) {
    if (e.name == ap->a_name) {
      *ap->a_retval = e.value;
      return 0;
    }
  }
  return EINVAL;
}

int vop_stdlock(struct vop_lock_args *ap) {
  struct vnode *vp = ap->a_vp;
  return lockmgr(vp->v_vnlock, ap->a_flags, VI_MTX(vp), ap->a_td);
}

int vop_stdunlock(struct vop_unlock_args *ap) {
  struct vnode *vp = ap->a_vp;
  return lockmgr(vp->v_vnlock, ap->a_flags | LK_RELEASE, VI_MTX(vp), ap->a_td);
}

int vop_stdislocked(struct vop_islocked_args *ap) { return lockstatus(ap->a_vp->v_vnlock, ap->a_td); }

int vop_nopoll(struct vop_poll_args *ap) {
  if (ap->a_events & ~kStdPollBits) return POLLNVAL;
  return ap->a_events & kStdPollAnswer;
}

int vop_stdpoll(struct vop_poll_args *ap) {
  if (ap->a_events & ~kStdPollBits) return vn_pollrecord(ap->a_vp, ap->a_td, ap->a_events);
  return ap->a_events & kStdPollAnswer;
}

int vop_stdgetwritemount(struct vop_getwritemount_args *ap) {
  *ap->a_mpp = ap->a_vp->v_mount;
  return 0;
}

int vop_stdbmap(struct vop_bmap_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (ap->a_bop != nullptr) *ap->a_bop = &vp->v_bufobj;
  if (ap->a_bnp != nullptr)
    *ap->a_bnp = ap->a_bn * static_cast<int64_t>(vp->v_mount->mnt_stat.f_iosize >> DEV_BSHIFT);
  if (ap->a_runp != nullptr) *ap->a_runp = 0;
  if (ap->a_runb != nullptr) *ap->a_runb = 0;
  return 0;
}

// Starts a write of every delayed-write buffer of the vnode; with MNT_WAIT
// it waits for them and goes round again while buffers were dirtied
// meanwhile. A write that failed ends it at once: the buffer stays dirty
// for a later sync, and writing it again here would not end while the
// device refuses it.
int vop_stdfsync(struct vop_fsync_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct bufobj *bo = &vp->v_bufobj;
  int maxretry = 1000;
  int error = 0;
  BO_LOCK(bo);
loop1:
  for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) {
    bp->b_vflags &= ~BV_VISITED;
    bp->b_error = 0;
  }
loop2:
  for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) {
    if (bp->b_vflags & BV_VISITED) continue;
    // Marked before the lock is tried: a busy buffer is left for the next
    // round rather than tried again after every write of this one.
    bp->b_vflags |= BV_VISITED;
    if (buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) continue;
    BO_UNLOCK(bo);
    if ((bp->b_flags & B_DELWRI) == 0) panic("fsync: not dirty");
    if (vp->v_object != nullptr && (bp->b_flags & B_CLUSTEROK)) {
      (void)vfs_bio_awrite(bp);
    } else {
      bremfree(bp);
      bawrite(bp);
    }
    BO_LOCK(bo);
    goto loop2;
  }
  if (ap->a_waitfor == MNT_WAIT) {
    (void)bufobj_wwait(bo, 0, 0);
    if (bo->bo_dirty.bv_cnt > 0) {
      bool failed = false;
      for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) failed = failed || bp->b_error != 0;
      if (!failed && maxretry-- > 0) goto loop1;
      BO_UNLOCK(bo);
      vn_printf(vp, "fsync: giving up on dirty");
      return EAGAIN;
    }
  }
  BO_UNLOCK(bo);
  return error;
}

int vop_stdgetpages(struct vop_getpages_args *ap) {
  return vnode_pager_generic_getpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage);
}

int vop_stdputpages(struct vop_putpages_args *ap) {
  return vnode_pager_generic_putpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_sync, ap->a_rtvals);
}

int vop_stdkqfilter(struct vop_kqfilter_args *ap) { return vfs_kqfilter(ap); }

int vfs_read_dirent(struct vop_readdir_args *ap, struct dirent *dp, off_t off) {
  struct uio *uio = ap->a_uio;
  if (dp->d_reclen > uio->remaining) return ENAMETOOLONG;
  int error = uiomove(dp, dp->d_reclen, uio);
  if (error != 0) {
    if (ap->a_ncookies != nullptr) {
      if (ap->a_cookies != nullptr) free(*ap->a_cookies, M_TEMP);
      *ap->a_cookies = nullptr;
      *ap->a_ncookies = 0;
    }
    return error;
  }
  if (ap->a_ncookies == nullptr) return 0;
  int n = *ap->a_ncookies;
  auto *cookies = static_cast<uint32_t *>(
      realloc(*ap->a_cookies, (n + 1) * sizeof(uint32_t), M_TEMP, M_WAITOK | M_ZERO));
  cookies[n] = static_cast<uint32_t>(off);
  *ap->a_cookies = cookies;
  *ap->a_ncookies = n + 1;
  return 0;
}
