// Vnodes in poll and kqueue: the poll record a vnode gets on first need,
// with the events pollers wait for and the knote list its filters hang on;
// the read, write and vnode filters; and the kernel-wide list that carries
// file-system events (mount, unmount, a server not responding) to watchers
// of the file-system filter.

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/uma.h"

extern uma_zone_t vnodepoll_zone;  // "VNODEPOLL", made with the vnode tables

namespace {

// The knote list of a vnode is locked by the vnode lock.
void vfs_knllock(void *arg) {
  (void)vn_lock(static_cast<struct vnode *>(arg), LK_EXCLUSIVE | LK_RETRY, curthread);
}

void vfs_knlunlock(void *arg) { (void)VOP_UNLOCK(static_cast<struct vnode *>(arg), 0, curthread); }

int vfs_knllocked(void *arg) { return VOP_ISLOCKED(static_cast<struct vnode *>(arg), curthread) == LK_EXCLUSIVE; }

struct vnode *hook_vnode(struct knote *kn) { return static_cast<struct vnode *>(kn->kn_extra); }

struct knlist *vnode_knlist(struct vnode *vp) { return &vp->v_pollinfo->vpi_selinfo.si_note; }

void filt_vfsdetach(struct knote *kn) { knlist_remove(vnode_knlist(hook_vnode(kn)), kn, 0); }

// A revoke ends read and write knotes: they fire once more and go.
bool revoked(struct knote *kn, long hint) {
  if (hint != NOTE_REVOKE) return false;
  kn->kn_flags |= EV_EOF | EV_ONESHOT;
  return true;
}

int filt_vfsread(struct knote *kn, long hint) {
  if (revoked(kn, hint)) return 1;
  struct thread *td = curthread;
  struct vattr va;
  if (VOP_GETATTR(hook_vnode(kn), &va, td->td_ucred, td) != 0) return 0;
  kn->kn_data = static_cast<int32_t>(static_cast<int64_t>(va.va_size) - kn_fp(kn)->f_pos);
  return kn->kn_data != 0;
}

int filt_vfswrite(struct knote *kn, long hint) {
  (void)revoked(kn, hint);
  kn->kn_data = 0;
  return 1;  // a vnode is always writable
}

int filt_vfsvnode(struct knote *kn, long hint) {
  if (kn->kn_savedflags & static_cast<uint32_t>(hint)) kn->kn_fflags |= static_cast<uint32_t>(hint);
  if (hint == NOTE_REVOKE) {
    kn->kn_flags |= EV_EOF;
    return 1;
  }
  return kn->kn_fflags != 0;
}

}  // namespace

struct knlist fs_knlist;

namespace {

constexpr struct filterops vfsread_filtops = {1, nullptr, filt_vfsdetach, filt_vfsread};
constexpr struct filterops vfswrite_filtops = {1, nullptr, filt_vfsdetach, filt_vfswrite};
constexpr struct filterops vfsvnode_filtops = {1, nullptr, filt_vfsdetach, filt_vfsvnode};

// ---- file-system events ----------------------------------------------------

int filt_fsattach(struct knote *kn) {
  kn->kn_flags |= EV_CLEAR;
  knlist_add(&fs_knlist, kn, 0);
  return 0;
}

void filt_fsdetach(struct knote *kn) { knlist_remove(&fs_knlist, kn, 0); }

int filt_fsevent(struct knote *kn, long hint) {
  kn->kn_fflags |= static_cast<uint32_t>(hint);
  return kn->kn_fflags != 0;
}

void vfs_event_init(void *) { knlist_init(&fs_knlist, nullptr, nullptr, nullptr, nullptr); }

}  // namespace

SYSINIT(vfs_knlist, SI_SUB_VFS, SI_ORDER_ANY, vfs_event_init, nullptr);

extern const struct filterops fs_filtops = {0, filt_fsattach, filt_fsdetach, filt_fsevent};

void vfs_event_signal(struct fsid *, uint32_t event, intptr_t) { knote(&fs_knlist, event, 0); }

// ---- poll records ------------------------------------------------------------

void v_addpollinfo(struct vnode *vp) {
  auto *vi = static_cast<struct vnode_pollinfo *>(uma_zalloc(vnodepoll_zone, M_WAITOK | M_ZERO));
  if (vp->v_pollinfo != nullptr) {  // another thread got there while we slept
    uma_zfree(vnodepoll_zone, vi);
    return;
  }
  vp->v_pollinfo = vi;
  mtx_init(&vi->vpi_lock, "vnode pollinfo", nullptr, MTX_DEF);
  knlist_init(&vi->vpi_selinfo.si_note, vp, vfs_knllock, vfs_knlunlock, vfs_knllocked);
}

int vn_pollrecord(struct vnode *vp, struct thread *td, int events) {
  if (vp->v_pollinfo == nullptr) v_addpollinfo(vp);
  struct vnode_pollinfo *vi = vp->v_pollinfo;
  mtx_guard g(&vi->vpi_lock);
  if (vi->vpi_revents & events) {
    // Only the asked events are collected; the rest stay for other pollers.
    events &= vi->vpi_revents;
    vi->vpi_revents &= static_cast<uint16_t>(~events);
    return events;
  }
  vi->vpi_events |= static_cast<uint16_t>(events);
  selrecord(td, &vi->vpi_selinfo);
  return 0;
}

int vfs_kqfilter(struct vop_kqfilter_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct knote *kn = ap->a_kn;
  switch (kn->kn_filter) {
    case EVFILT_READ: kn->kn_ops = &vfsread_filtops; break;
    case EVFILT_WRITE: kn->kn_ops = &vfswrite_filtops; break;
    case EVFILT_VNODE: kn->kn_ops = &vfsvnode_filtops; break;
    default: return EINVAL;
  }
  kn->kn_extra = vp;
  if (vp->v_pollinfo == nullptr) v_addpollinfo(vp);
  if (vp->v_pollinfo == nullptr) return ENOMEM;
  knlist_add(vnode_knlist(vp), kn, 0);
  return 0;
}
