// The vnode life cycle: sizing the vnode tables, creating vnodes, the use
// and hold counts with the free list, inactivation and reclaim, and the
// "vnlru" daemon that keeps the number of vnodes near its target by
// recycling the least recently used vnodes of every mount.

#include "sys/bootparam.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/vm_object.h"

// Keeps the population of vnodes close to desiredvnodes by counting references and reclaiming the
// vnodes nobody uses. Each use also carries a hold: uses decide when a vnode is inactivated, holds
// decide when its record may leave memory. The last use leads through vrele or vput to vinactive,
// and the last hold leads through vdropl to the free list or, for a doomed vnode, to vdestroy.
// vgonel is the one path that strips a vnode of its file system, and both the daemon and outside
// callers reach it with the vnode locked exclusively. The interlock guards counts and v_iflag,
// while vnode_free_list_mtx guards the free list and the global counters and is taken after the
// interlock.
int desiredvnodes;
long wantfreevnodes;
long numvnodes;
long freevnodes;
int vnlru_nowhere;
int prtactive;
struct mtx mntid_mtx;
struct mtx vnode_free_list_mtx;
// Holds vnodes with no holds that are not doomed, longest free at the head. VI_FREE marks
// membership and freevnodes is the length, so the three change together under vnode_free_list_mtx.
tailq<struct vnode, &vnode::v_freelist> vnode_free_list;
uma_zone_t vnode_zone;
uma_zone_t vnodepoll_zone;
struct proc *vnlruproc;
// Set to 1 while a wakeup of vnlru is outstanding, so that a crowd of creators sends only one. Its
// address is also the channel those creators sleep on.
int vnlruproc_sig;

const char *const vtypename[VMARKER + 1] = {"VNON", "VREG", "VDIR", "VBLK", "VCHR",
                                            "VLNK", "VSOCK", "VFIFO", "VBAD", "VMARKER"};
// Indexed by the top four bits of a file mode: 0100000 shifted right by 12 is 8, which gives VREG.
// vttoif_tab goes the other way and is indexed by vtype, so the two must agree.
const enum vtype iftovt_tab[16] = {VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON,
                                   VREG, VNON, VLNK, VNON, VSOCK, VNON, VNON, VBAD};
const int vttoif_tab[VMARKER + 1] = {0, 0100000, 0040000, 0060000, 0020000, 0120000, 0140000, 0010000, 0170000, 0};

// A new value counts from the next comparison in getnewvnode or vnlru_proc; wantfreevnodes does
// not follow it.
SYSCTL_INT(_kern, OID_AUTO, maxvnodes, CTLFLAG_RW, &desiredvnodes, 0, "Maximum number of vnodes");
SYSCTL_LONG(_kern, OID_AUTO, minvnodes, CTLFLAG_RW, &wantfreevnodes, 0, "Minimum number of vnodes (legacy)");
SYSCTL_LONG(_vfs, OID_AUTO, wantfreevnodes, CTLFLAG_RW, &wantfreevnodes, 0, "");
SYSCTL_LONG(_vfs, OID_AUTO, numvnodes, CTLFLAG_RD, &numvnodes, 0, "");
SYSCTL_LONG(_vfs, OID_AUTO, freevnodes, CTLFLAG_RD, &freevnodes, 0, "");
SYSCTL_INT(_debug_sizeof, OID_AUTO, vnode, CTLFLAG_RD, nullptr, sizeof(struct vnode), "sizeof(struct vnode)");
SYSCTL_INT(_debug, OID_AUTO, vnlru_nowhere, CTLFLAG_RW, &vnlru_nowhere, 0,
           "Number of times the vnlru process ran without success");

namespace {

constexpr int kPVfs = 80;     // sleep priority of vnode waits
constexpr int kPPause = 104;  // vnlru's pause when nothing was reclaimed
constexpr int kMaxVnodesCap = 100000;
constexpr u_int kVnodeMemory = 2100;  // 5 x 420 bytes: one vnode with its VM object
constexpr int kFNonblock = 0x4;       // the close of a reclaimed vnode does not block
constexpr int kShutdownPriFirst = 0;

template <class T>
void tailq_head_init(tailq_head<T> &h) {
  h.tqh_first = nullptr;
  h.tqh_last = &h.tqh_first;
}

// ---- use and hold counts (interlock held) ----------------------------------

void v_incr_usecount(struct vnode *vp) {
  vp->v_usecount++;
  if (vp->v_type == VCHR && vp->v_rdev != nullptr) {
    dev_lock();
    vp->v_rdev->si_usecount++;
    dev_unlock();
  }
}

// Leaves the hold in place, so a caller giving up the last use can still inactivate the vnode
// before vdropl.
void v_decr_useonly(struct vnode *vp) {
  vp->v_usecount--;
  if (vp->v_type == VCHR && vp->v_rdev != nullptr) {
    dev_lock();
    vp->v_rdev->si_usecount--;
    dev_unlock();
  }
}

void v_adduser(struct vnode *vp) {
  v_incr_usecount(vp);
  vholdl(vp);
}

void v_decr_usecount(struct vnode *vp) {
  v_decr_useonly(vp);
  vdropl(vp);
}

// Last hold of a doomed vnode: the record and its poll state go back.
void vdestroy(struct vnode *vp) {
  // Entered from vdropl with the interlock held, and the interlock is destroyed with the record,
  // so nothing may touch vp afterwards.
  mtx_lock(&vnode_free_list_mtx);
  numvnodes--;
  mtx_unlock(&vnode_free_list_mtx);
  if (vp->v_pollinfo != nullptr) {
    struct knlist *knl = &vp->v_pollinfo->vpi_selinfo.si_note;
    knlist_clear(knl, 1);
    knlist_destroy(knl);
    mtx_destroy(&vp->v_pollinfo->vpi_lock);
    uma_zfree(vnodepoll_zone, vp->v_pollinfo);
  }
  lockdestroy(vp->v_vnlock);
  mtx_destroy(&vp->v_interlock);
  uma_zfree(vnode_zone, vp);
}

}  // namespace

// Interlock held, vnode locked exclusively.
void vinactive(struct vnode *vp, struct thread *td) {
  // The flag stays set while the interlock is released for VOP_INACTIVE. It stops vgonel and
  // nested releases from starting a second inactivation of the same vnode.
  vp->v_iflag |= VI_INACTIVATING;
  vp->v_iflag &= ~VI_INACTPEND;
  VI_UNLOCK(vp);
  (void)VOP_INACTIVE(vp, td);
  VI_LOCK(vp);
  vp->v_iflag &= ~VI_INACTIVATING;
}

namespace {

// The use count vrele and vput may simply count down.
bool only_counts_down(struct vnode *vp) {
  // The second case is a reference taken and dropped inside VOP_INACTIVE: the count goes 0, 1, 0,
  // and without the flag test that last drop would enter vinactive again.
  return vp->v_usecount > 1 || (vp->v_usecount == 1 && (vp->v_iflag & VI_INACTIVATING) != 0);
}

// Callers have already handled counts above 1, so anything but 1 here is zero or negative, a
// release without a reference.
void check_last_user(struct vnode *vp, const char *who) {
  if (vp->v_usecount == 1) return;
  vn_printf(vp, "%s: negative use count", who);
  panic("%s: negative use cnt", who);
}

// After a lock attempt for an owed inactivation: a vnode that got users
// back owes nothing.
void cancel_inactivation_if_used(struct vnode *vp) {
  // The interlock is given up while waiting for the vnode lock, so another thread may have gained
  // a use meanwhile. Its own release will then owe the inactivation.
  if (vp->v_usecount > 0) vp->v_iflag &= ~VI_INACTPEND;
}

// ---- recycling --------------------------------------------------------------

int vtryrecycle(struct vnode *vp) {
  struct thread *td = curthread;
  // Neither this lock nor the write start below may sleep: a busy vnode is skipped rather than
  // stalling a thread that is only creating another vnode.
  if (VOP_LOCK(vp, LK_EXCLUSIVE | LK_NOWAIT, td) != 0) return EWOULDBLOCK;
  struct mount *vnmp;
  if (vn_start_write(vp, &vnmp, WS_NOWAIT) != 0) {
    (void)VOP_UNLOCK(vp, 0, td);
    return EBUSY;
  }
  VI_LOCK(vp);
  // The caller let go of the interlock before the vnode was locked, so a new user may have
  // appeared since it left the free list.
  if (vp->v_usecount != 0) {
    (void)VOP_UNLOCK(vp, LK_INTERLOCK, td);
    vn_finished_write(vnmp);
    return EBUSY;
  }
  if ((vp->v_iflag & VI_DOOMED) == 0) vgonel(vp);
  (void)VOP_UNLOCK(vp, LK_INTERLOCK, td);
  vn_finished_write(vnmp);
  return 0;
}

// Whether vlrureclaim must leave the vnode alone (interlock held).
bool vlru_spare(struct vnode *vp, u_int trigger) {
  // Spares vnodes in use, directories that still have names cached under them, and vnodes with
  // more resident pages than the trigger. Holds are not tested, since a held vnode may be
  // reclaimed and its record stays until the last hold goes.
  return vp->v_usecount != 0 || vp->v_cache_src.lh_first != nullptr ||
         (vp->v_object != nullptr && static_cast<u_int>(vp->v_object->resident_count) > trigger);
}

}  // namespace

void vnlru_free(int count);

// ---- sizing ---------------------------------------------------------------------

// Steps 1 to 3 of the sizing, from the current limits.
void vntblsize() {
  // With maxproc 6000 and 262144 pages this gives 6000 + 65536 = 71536. If vm_kmem_size is
  // 100000000, by_kmem is 200000000 / 2100 = 95238, so the target is 71536 and wantfreevnodes
  // becomes 17884.
  u_int by_procs = static_cast<u_int>(maxproc) + cnt.v_page_count / 4;
  u_int by_kmem = static_cast<u_int>(2u * vm_kmem_size) / kVnodeMemory;
  u_int target = by_procs < by_kmem ? by_procs : by_kmem;
  if (target > static_cast<u_int>(kMaxVnodesCap)) {
    if (bootverbose) printf("Reducing kern.maxvnodes %d -> %d\n", static_cast<int>(target), kMaxVnodesCap);
    target = kMaxVnodesCap;
  }
  desiredvnodes = static_cast<int>(target);
  wantfreevnodes = desiredvnodes / 4;
}

void vntblinit(void *) {
  vntblsize();
  mtx_init(&mntid_mtx, "mntid", nullptr, MTX_DEF);
  vnode_free_list.init();
  mtx_init(&vnode_free_list_mtx, "vnode_free_list", nullptr, MTX_DEF);
  // ZONE_NOFREE keeps the zone's memory for vnodes: a freed record can be used for a new vnode but
  // its page does not return to the system.
  vnode_zone = uma_zcreate("VNODE", sizeof(struct vnode), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                           ZONE_NOFREE);
  vnodepoll_zone = uma_zcreate("VNODEPOLL", sizeof(struct vnode_pollinfo), nullptr, nullptr, nullptr, nullptr,
                               UMA_ALIGN_PTR, ZONE_NOFREE);
  // The syncer's wheel and its mutex "Syncer mtx" come from the syncer's
  // own record of this stage (syncer_wheel_init).
}
SYSINIT(vfs, SI_SUB_VFS, SI_ORDER_FIRST, vntblinit, nullptr);

// ---- creation and mount lists ------------------------------------------------

int getnewvnode(const char *tag, struct mount *mp, const struct vop_vector *vops, struct vnode **vpp) {
  mtx_lock(&vnode_free_list_mtx);
  // vnlru_free drops and retakes the mutex, so numvnodes is compared only after it returns.
  if (freevnodes > wantfreevnodes) vnlru_free(1);
  if (numvnodes > desiredvnodes) {
    if (vnlruproc_sig == 0) {
      vnlruproc_sig = 1;
      wakeup(vnlruproc);
    }
    // The wait lasts at most one second and the limit is not tested again, so desiredvnodes is a
    // soft limit and creation goes ahead even if nothing was reclaimed.
    msleep(&vnlruproc_sig, &vnode_free_list_mtx, kPVfs, "vlruwk", hz);
  }
  // Counted before the allocation, which may sleep and so must run without the mutex; other
  // creators already see this vnode in the total.
  numvnodes++;
  mtx_unlock(&vnode_free_list_mtx);

  auto *vp = static_cast<struct vnode *>(uma_zalloc(vnode_zone, M_WAITOK | M_ZERO));
  vp->v_vnlock = &vp->v_lock;
  mtx_init(&vp->v_interlock, "vnode interlock", nullptr, MTX_DEF);
  lockinit(vp->v_vnlock, kPVfs, tag, hz / 20 + 1, LK_NOSHARE);

  struct bufobj *bo = &vp->v_bufobj;
  // The buffer lists share the vnode's interlock instead of having a mutex of their own.
  bo->bo_mtx = &vp->v_interlock;
  bo->bo_ops = &buf_ops_bio;
  bo->bo_private = vp;
  bo->bo_vnode = vp;
  tailq_head_init(bo->bo_clean.bv_hd);
  tailq_head_init(bo->bo_dirty.bv_hd);

  vp->v_cache_src.lh_first = nullptr;
  tailq_head_init(vp->v_cache_dst);
  vp->fp_status = 0;
  vp->v_type = VNON;
  vp->v_tag = tag;
  vp->v_op = vops;
  VI_LOCK(vp);
  // The new vnode starts with one use and one hold, both belonging to the caller. The zeroed
  // record has VI_FREE clear, so the free list is not touched.
  v_adduser(vp);
  VI_UNLOCK(vp);
  vp->v_data = nullptr;

  if (mp != nullptr) {
    insmntque(vp, mp);
    bo->bo_bsize = static_cast<int32_t>(mp->mnt_stat.f_iosize);
    if (mp->mnt_kern_flag & MK_NO_NOTES) vp->v_vflag |= VV_NONOTES;
  }
  *vpp = vp;
  return 0;
}

void insmntque(struct vnode *vp, struct mount *mp) {
  vp->v_mount = mp;
  MNT_ILOCK(mp);
  // Each vnode on the list holds one reference to its mount, which delmntque gives back, waking
  // any thread sleeping on the mount when the last one goes.
  mp->mnt_ref++;
  vnode_mntlist::of(mp->mnt_nvnodelist).insert_tail(vp);
  mp->mnt_nvnodelistsize++;
  MNT_IUNLOCK(mp);
}

void delmntque(struct vnode *vp) {
  struct mount *mp = vp->v_mount;
  if (mp == nullptr) return;
  MNT_ILOCK(mp);
  vp->v_mount = nullptr;
  vnode_mntlist::of(mp->mnt_nvnodelist).remove(vp);
  mp->mnt_nvnodelistsize--;
  if (--mp->mnt_ref == 0) wakeup(mp);
  MNT_IUNLOCK(mp);
}

// ---- references -----------------------------------------------------------------

void vref(struct vnode *vp) {
  VI_LOCK(vp);
  v_adduser(vp);
  VI_UNLOCK(vp);
}

int vrefcnt(struct vnode *vp) {
  VI_LOCK(vp);
  int n = vp->v_usecount;
  VI_UNLOCK(vp);
  return n;
}

// Needs the interlock. The first hold of a free vnode takes it off the free list, which keeps
// vnlru_free from picking it.
void vholdl(struct vnode *vp) {
  vp->v_holdcnt++;
  if (vp->v_iflag & VI_FREE) {
    mtx_lock(&vnode_free_list_mtx);
    vnode_free_list.remove(vp);
    freevnodes--;
    vp->v_iflag &= ~VI_FREE;
    mtx_unlock(&vnode_free_list_mtx);
  }
}

void vhold(struct vnode *vp) {
  VI_LOCK(vp);
  vholdl(vp);
  VI_UNLOCK(vp);
}

// Takes the interlock from the caller on every path: it is either released or destroyed with the
// vnode. Callers must not unlock it or use vp afterwards unless they have another hold.
void vdropl(struct vnode *vp) {
  if (vp->v_holdcnt <= 0) panic("vdrop: holdcnt %d", vp->v_holdcnt);
  if (--vp->v_holdcnt > 0) {
    VI_UNLOCK(vp);
    return;
  }
  if (vp->v_iflag & VI_DOOMED) {
    vdestroy(vp);
    return;
  }
  mtx_lock(&vnode_free_list_mtx);
  vnode_free_list.insert_tail(vp);
  freevnodes++;
  vp->v_iflag |= VI_FREE;
  mtx_unlock(&vnode_free_list_mtx);
  VI_UNLOCK(vp);
}

void vdrop(struct vnode *vp) {
  VI_LOCK(vp);
  vdropl(vp);
}

int vget(struct vnode *vp, int flags, struct thread *td) {
  if ((flags & LK_INTERLOCK) == 0) VI_LOCK(vp);
  int oflags = flags;
  bool owed = false;
  // An earlier release left the inactivation undone. It needs an exclusive lock, so the request is
  // raised to one, and a caller that asked for a shared lock then gets an exclusive one.
  if (vp->v_iflag & VI_INACTPEND) {
    if (flags & LK_NOWAIT) {
      VI_UNLOCK(vp);
      return EBUSY;
    }
    flags = (flags & ~LK_TYPE_MASK) | LK_EXCLUSIVE;
    owed = true;
  }
  // The hold comes before the lock because vn_lock may sleep, and without it the record could be
  // freed during the wait.
  vholdl(vp);
  int error = vn_lock(vp, flags | LK_INTERLOCK, td);
  if (error != 0) {
    vdrop(vp);
    return error;
  }
  VI_LOCK(vp);
  v_incr_usecount(vp);
  if ((vp->v_iflag & VI_DOOMED) && (flags & LK_RETRY) == 0) panic("vget: vn_lock failed to return ENOENT\n");
  if (owed) {
    // Tested again because another thread may have done the owed work while this one waited for
    // the lock.
    if (vp->v_iflag & VI_INACTPEND) vinactive(vp, td);
    VI_UNLOCK(vp);
    // A caller that named no lock type wanted only the reference, so the lock taken for the
    // inactivation is dropped.
    if ((oflags & LK_TYPE_MASK) == 0) (void)VOP_UNLOCK(vp, 0, td);
  } else {
    VI_UNLOCK(vp);
  }
  return 0;
}

void vrele(struct vnode *vp) {
  struct thread *td = curthread;
  VI_LOCK(vp);
  if (only_counts_down(vp)) {
    v_decr_usecount(vp);
    return;
  }
  check_last_user(vp, "vrele");
  v_decr_useonly(vp);
  // Marks the debt before the interlock is handed to vn_lock. If the lock fails and no user
  // returns, the flag stays for the next vget or vgonel to settle.
  vp->v_iflag |= VI_INACTPEND;
  if (vn_lock(vp, LK_EXCLUSIVE | LK_INTERLOCK, td) == 0) {
    VI_LOCK(vp);
    cancel_inactivation_if_used(vp);
    if (vp->v_iflag & VI_INACTPEND) vinactive(vp, td);
    (void)VOP_UNLOCK(vp, 0, td);
  } else {
    VI_LOCK(vp);
    cancel_inactivation_if_used(vp);
  }
  vdropl(vp);
}

void vput(struct vnode *vp) {
  struct thread *td = curthread;
  VI_LOCK(vp);
  if (only_counts_down(vp)) {
    (void)VOP_UNLOCK(vp, 0, td);
    v_decr_usecount(vp);
    return;
  }
  check_last_user(vp, "vput");
  v_decr_useonly(vp);
  vp->v_iflag |= VI_INACTPEND;
  // A shared lock is not enough for vinactive. The upgrade does not wait, and if it fails the
  // inactivation stays owed through VI_INACTPEND.
  if (VOP_ISLOCKED(vp, nullptr) != LK_EXCLUSIVE) {
    if (VOP_LOCK(vp, LK_EXCLUPGRADE | LK_NOWAIT | LK_INTERLOCK, td) != 0) {
      VI_LOCK(vp);
      cancel_inactivation_if_used(vp);
      vdropl(vp);
      return;
    }
    VI_LOCK(vp);
  }
  cancel_inactivation_if_used(vp);
  if (vp->v_iflag & VI_INACTPEND) vinactive(vp, td);
  (void)VOP_UNLOCK(vp, 0, td);
  vdropl(vp);
}

int vcount(struct vnode *vp) {
  // A device node of a file system other than devfs has no device, and so
  // no users.
  if (vp->v_rdev == nullptr) return 0;
  dev_lock();
  // Sums the uses of all character vnodes on the same device: two vnodes with 2 and 3 uses give 5,
  // where vrefcnt would give 2 or 3.
  int n = vp->v_rdev->si_usecount;
  dev_unlock();
  return n;
}

int count_dev(struct cdev *dev) {
  dev_lock();
  int n = dev->si_usecount;
  dev_unlock();
  return n;
}

// ---- reclaim ------------------------------------------------------------------

void vgonel(struct vnode *vp) {
  struct thread *td = curthread;
  if (vp->v_iflag & VI_DOOMED) return;
  // Set before the interlock is released, so a second call returns at once instead of reclaiming
  // twice. The use count and the owed flag are read under the same interlock, since both can
  // change later.
  vp->v_iflag |= VI_DOOMED;
  bool active = vp->v_usecount > 0;
  bool owed = (vp->v_iflag & VI_INACTPEND) != 0;
  VI_UNLOCK(vp);

  struct mount *mp = nullptr;
  if (vp->v_bufobj.bo_dirty.bv_cnt > 0) (void)vn_start_secondary_write(vp, &mp, WS_WAIT);
  // Tries to write dirty buffers back first; if that fails, the second call discards them so that
  // the reclaim can go on.
  if (vinvalbuf(vp, V_SAVE, td, 0, 0) != 0) (void)vinvalbuf(vp, 0, td, 0, 0);
  if (active) (void)VOP_CLOSE(vp, kFNonblock, nullptr, td);
  if (active || owed) {
    VI_LOCK(vp);
    // A reclaim asked for from within VOP_INACTIVE, for example through vrecycle, arrives with
    // VI_INACTIVATING set and must not call it again.
    if ((vp->v_iflag & VI_INACTIVATING) == 0) vinactive(vp, td);
    VI_UNLOCK(vp);
  }
  if (VOP_RECLAIM(vp, td) != 0) panic("vgone: cannot reclaim");
  if (mp != nullptr) vn_finished_secondary_write(mp);
  delmntque(vp);
  cache_purge(vp);

  VI_LOCK(vp);
  // vdestroy destroys the lock through v_vnlock, so it has to point at the vnode's own lock again.
  // From here on operations go to dead_vnodeops.
  vp->v_vnlock = &vp->v_lock;
  vp->v_op = &dead_vnodeops;
  vp->v_tag = "none";
  vp->v_type = VBAD;
}

void vgone(struct vnode *vp) {
  VI_LOCK(vp);
  vgonel(vp);
  VI_UNLOCK(vp);
}

// Returns 1 when the vnode had no users and is now doomed, 0 when it is in use and was left alone.
// The caller must hold the vnode lock, as for vgonel.
int vrecycle(struct vnode *vp, struct thread *td) {
  VI_LOCK(vp);
  if (vp->v_usecount == 0) {
    vgonel(vp);
    VI_UNLOCK(vp);
    return 1;
  }
  VI_UNLOCK(vp);
  return 0;
}

// ---- the free list and "vnlru" --------------------------------------------------

// Free-list mutex held; released around each recycle.
void vnlru_free(int count) {
  mtx_assert(&vnode_free_list_mtx, MA_OWNED);
  for (; count > 0; count--) {
    struct vnode *vp = vnode_free_list.first();
    if (vp == nullptr) break;
    vnode_free_list.remove(vp);
    // Elsewhere the interlock is taken before the free-list mutex, so blocking here could
    // deadlock. A busy vnode goes to the tail and still uses up one count, which bounds the loop.
    if (!VI_TRYLOCK(vp)) {
      vnode_free_list.insert_tail(vp);
      continue;
    }
    freevnodes--;
    // Cleared by hand because vp is already off the list; otherwise vholdl would remove it again
    // and lock a mutex this thread holds.
    vp->v_iflag &= ~VI_FREE;
    vholdl(vp);
    mtx_unlock(&vnode_free_list_mtx);
    VI_UNLOCK(vp);
    bool giant = VFS_NEEDSGIANT(vp->v_mount);
    if (giant) mtx_lock(&Giant);
    (void)vtryrecycle(vp);
    if (giant) mtx_unlock(&Giant);
    // A recycled vnode is freed here if this was the last hold; one that could not be recycled
    // returns to the tail of the free list.
    vdrop(vp);
    mtx_lock(&vnode_free_list_mtx);
  }
}

int vlrureclaim(struct mount *mp) {
  struct thread *td = curthread;
  // Twice the average number of pages per vnode: 262144 pages and 71536 vnodes give 524288 / 71536
  // = 7, so a vnode with 8 resident pages is spared.
  u_int trigger = 2u * cnt.v_page_count / static_cast<u_int>(desiredvnodes > 1 ? desiredvnodes : 1);
  int done = 0;
  (void)vn_start_write(nullptr, &mp, WS_WAIT);
  MNT_ILOCK(mp);
  vnode_mntlist &vnodes = vnode_mntlist::of(mp->mnt_nvnodelist);
  // Visits about a tenth of the list per pass: 2500 vnodes give 251 visits.
  for (u_int count = mp->mnt_nvnodelistsize / 10 + 1; count != 0;) {
    struct vnode *vp = vnodes.first();
    while (vp != nullptr && vp->v_type == VMARKER) vp = vnodes.next(vp);
    if (vp == nullptr) break;
    // Moving each visited vnode to the tail lets every step start at the head again, so no
    // position has to survive the times the mount interlock is dropped.
    vnodes.remove(vp);
    vnodes.insert_tail(vp);
    --count;
    if (VI_TRYLOCK(vp)) {
      if (vlru_spare(vp, trigger) || (vp->v_iflag & VI_DOOMED)) {
        VI_UNLOCK(vp);
      } else {
        MNT_IUNLOCK(mp);
        vholdl(vp);
        if (VOP_LOCK(vp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, td) != 0) {
          vdrop(vp);
        } else {
          VI_LOCK(vp);
          // VOP_LOCK released the interlock, so uses, cached names and pages may have changed
          // since the first test.
          if (vlru_spare(vp, trigger)) {
            (void)VOP_UNLOCK(vp, LK_INTERLOCK, td);
            vdrop(vp);
          } else {
            vgonel(vp);
            (void)VOP_UNLOCK(vp, 0, td);
            // vgonel left the interlock held, so vdropl fits here, while the branches that already
            // gave it up call vdrop.
            vdropl(vp);
            done++;
          }
        }
        MNT_ILOCK(mp);
      }
    }
    // Lets other threads run after every 256 visits, and once more when the count reaches zero.
    if (count % 256 == 0) {
      MNT_IUNLOCK(mp);
      uio_yield();
      MNT_ILOCK(mp);
    }
  }
  MNT_IUNLOCK(mp);
  vn_finished_write(mp);
  return done;
}

// One pass of "vnlru" over every mount; the number of vnodes reclaimed.
int vnlru_reclaim_mounts(struct thread *td) {
  int done = 0;
  mtx_lock(&mountlist_mtx);
  for (struct mount *mp = mountlist.first(), *nmp; mp != nullptr; mp = nmp) {
    // On success vfs_busy has released mountlist_mtx; on failure with LK_NOWAIT it is still held,
    // so the walk can simply go on.
    if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
      nmp = mountlist.next(mp);
      continue;
    }
    bool giant_dropped = !VFS_NEEDSGIANT(mp) && mtx_owned(&Giant);
    if (giant_dropped) mtx_unlock(&Giant);
    done += vlrureclaim(mp);
    if (giant_dropped) mtx_lock(&Giant);
    mtx_lock(&mountlist_mtx);
    // The next mount is read under the list mutex and before vfs_unbusy, while mp is still busied
    // and its link can be followed.
    nmp = mountlist.next(mp);
    vfs_unbusy(mp, td);
  }
  mtx_unlock(&mountlist_mtx);
  return done;
}

static void vnlru_proc(void) {
  struct proc *p = vnlruproc;
  struct thread *td = curthread;
  mtx_lock(&Giant);
  EVENTHANDLER_REGISTER(shutdown_pre_sync, kproc_shutdown, p, kShutdownPriFirst);
  for (;;) {
    kthread_suspend_check(p);
    mtx_lock(&vnode_free_list_mtx);
    if (freevnodes > wantfreevnodes) vnlru_free(static_cast<int>(freevnodes - wantfreevnodes));
    // Works down to nine tenths of the limit, so with 100000 desired it rests at 90000 or below
    // and leaves creators some room.
    if (numvnodes <= desiredvnodes * 9 / 10) {
      vnlruproc_sig = 0;
      wakeup(&vnlruproc_sig);
      // PDROP returns without the mutex, which the top of the loop takes again. The sleep ends
      // after a second even without a wakeup.
      msleep(p, &vnode_free_list_mtx, kPVfs | PDROP, "vlruwt", hz);
      continue;
    }
    mtx_unlock(&vnode_free_list_mtx);
    if (vnlru_reclaim_mounts(td) == 0) {
      vnlru_nowhere++;
      // Nothing could be reclaimed, so it waits up to three seconds instead of spinning over the
      // mounts.
      tsleep(p, kPPause, "vlrup", hz * 3);
    } else {
      uio_yield();
    }
  }
}

// The last field is where the new process is stored; vnlru_proc reads vnlruproc first thing, and
// getnewvnode uses it as the channel to wake.
static const struct kproc_record vnlru_kp = {"vnlru", vnlru_proc, &vnlruproc};
SYSINIT(vnlru, SI_SUB_KTHREAD_UPDATE, SI_ORDER_FIRST, kproc_start, &vnlru_kp);
