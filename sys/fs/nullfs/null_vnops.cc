// The null layer's vnode operations: one bypass routine passes almost every
// operation to the lower vnode, swapping aliases for their lower vnodes and
// wrapping a returned vnode in an alias; lookup, locking, read-only checks,
// rename across mounts, attributes and reclaim are written out.

#include "fs/nullfs/null.h"

#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Operations on an alias arrive here through null_vnodeops; those without a routine of their own
// fall to null_bypass(), which rewrites the argument record in place, repeats the call on the
// lower vnode and restores the record. The written-out routines add a check or a fix-up and often
// end in the bypass too. A live alias shares its lower vnode's lock, so null_lock(), null_unlock()
// and null_reclaim() must agree on when that sharing ends: reclaim clears v_data under the alias's
// interlock, and the lock routines test it to choose between the lower lock and the alias's own.
MALLOC_DECLARE(M_NULLFSNODE);

// When nonzero, each operation that passes through null_bypass() is printed by name; it can be
// changed at run time through sysctl.
int null_bug_bypass = 0;
SYSCTL_INT(_debug, OID_AUTO, nullfs_bug_bypass, CTLFLAG_RW, &null_bug_bypass, 0, "");

namespace {

constexpr int kMaxVnodeArgs = 16;
constexpr int VDESC_NOMAP_VPP = 0x100;    // the result vnode stays unmapped
constexpr int VDESC_VPP_WILLRELE = 0x200;  // the operation releases the result itself

bool is_alias(struct vnode *vp) { return vp != nullptr && vp->v_op == &null_vnodeops; }
// This asks the alias's mount, not the lower one, so a read-only null mount over a writable file
// system still refuses changes.
bool read_only(struct vnode *vp) { return (vp->v_mount->mnt_flag & MF_READ_ONLY) != 0; }

// Descriptors give the place of each argument as a byte offset from the start of the argument
// record.
template <class T>
T *at_offset(struct vop_generic_args *ap, int off) {
  return reinterpret_cast<T *>(reinterpret_cast<char *>(ap) + off);
}

int null_lookup(struct vop_lookup_args *ap) {
  struct componentname *cnp = ap->a_cnp;
  struct vnode *dvp = ap->a_dvp;
  bool last = cnp->cn_flags & CN_IS_LAST;
  uint32_t op = cnp->cn_nameiop;
  // Removing or renaming a last component is refused before the lower lookup, because the lower
  // file system may be writable and would allow it.
  if (last && read_only(dvp) && (op == DELETE || op == RENAME)) return EROFS;
  struct vnode *ldvp = NULLVPTOLOWERVP(dvp), *lvp = nullptr;
  int error = VOP_LOOKUP(ldvp, &lvp, cnp);
  // EJUSTRETURN means that the name is absent but could be created. Testing for it after the
  // lookup lets a create request on a read-only mount still find an existing name, while a new
  // name gets EROFS.
  if (error == EJUSTRETURN && last && read_only(dvp) && (op == CREATE || op == RENAME)) error = EROFS;
  if (error != 0 && error != EJUSTRETURN) return error;
  if (lvp == nullptr) return error;
  // A lookup of "." yields the directory itself, which already has an alias in dvp. The caller
  // gets a new reference to that alias, and the lower reference from the lookup is given back.
  if (lvp == ldvp) {
    *ap->a_vpp = dvp;
    vref(dvp);
    vrele(lvp);
    return error;
  }
  struct vnode *vp;
  // On success the alias takes over the lookup's lower reference; on failure it is still ours, so
  // it is released together with the lock.
  int e = null_nodeget(dvp->v_mount, lvp, &vp);
  if (e != 0) {
    vput(lvp);
    return e;
  }
  *ap->a_vpp = vp;
  return error;
}

int null_open(struct vop_open_args *ap) {
  int error = null_bypass(reinterpret_cast<struct vop_generic_args *>(ap));
  // The alias borrows the lower vnode's VM object, so mappings through either name share the same
  // pages. It is copied after the lower open, which may be what creates it.
  if (error == 0) ap->a_vp->v_object = NULLVPTOLOWERVP(ap->a_vp)->v_object;
  return error;
}

int null_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  // Writing to a device, socket or FIFO does not change the file system, so those types pass even
  // on a read-only mount.
  if ((ap->a_mode & VWRITE) && read_only(vp) && (vp->v_type == VDIR || vp->v_type == VREG || vp->v_type == VLNK))
    return EROFS;
  return null_bypass(reinterpret_cast<struct vop_generic_args *>(ap));
}

int null_getattr(struct vop_getattr_args *ap) {
  int error = null_bypass(reinterpret_cast<struct vop_generic_args *>(ap));
  // Files should appear to live on the null mount, so the lower file system's id is replaced with
  // this mount's.
  if (error == 0) ap->a_vap->va_fsid = ap->a_vp->v_mount->mnt_stat.f_fsid.val[0];
  return error;
}

bool given(uint32_t v) { return v != static_cast<uint32_t>(VA_NOVALUE); }

int null_setattr(struct vop_setattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  bool ro = read_only(vp);
  if ((given(vap->va_flags) || given(vap->va_uid) || given(vap->va_gid) || vap->va_atime.tv_sec != VA_NOVALUE ||
       vap->va_mtime.tv_sec != VA_NOVALUE || vap->va_mode != static_cast<uint16_t>(VA_NOVALUE)) &&
      ro)
    return EROFS;
  // A size of VA_NOVALUE means no size change was asked for. On a read-only mount, truncating a
  // regular file gets EROFS here, while a directory gets EISDIR if the size is the only attribute
  // given.
  if (vap->va_size != static_cast<uint64_t>(VA_NOVALUE)) {
    switch (vp->v_type) {
      case VDIR:
        return EISDIR;
      case VCHR:
      case VBLK:
      case VSOCK:
      case VFIFO:
        // A device's or FIFO's size does not change.
        return given(vap->va_flags) ? EOPNOTSUPP : 0;
      default:
        if (ro) return EROFS;
        break;
    }
  }
  return null_bypass(reinterpret_cast<struct vop_generic_args *>(ap));
}

int null_rename(struct vop_rename_args *ap) {
  struct vnode *tdvp = ap->a_tdvp, *fvp = ap->a_fvp, *fdvp = ap->a_fdvp, *tvp = ap->a_tvp;
  // Both sides must be aliases of the same mount before the bypass may swap them for lower vnodes.
  if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) {
    // A rename consumes its vnodes even when it fails. If tdvp and tvp are the same vnode, it is
    // locked once but referenced twice, so one vrele() and one vput() release it exactly.
    if (tdvp == tvp)
      vrele(tdvp);
    else
      vput(tdvp);
    if (tvp != nullptr) vput(tvp);
    vrele(fdvp);
    vrele(fvp);
    return EXDEV;
  }
  return null_bypass(reinterpret_cast<struct vop_generic_args *>(ap));
}

int null_lock(struct vop_lock_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct thread *td = ap->a_td;
  int flags = ap->a_flags;
  // The interlock is needed before v_data is read, since null_reclaim() clears v_data under it;
  // without it the node could be freed between the test and the use.
  if ((flags & LK_INTERLOCK) == 0) {
    VI_LOCK(vp);
    flags |= LK_INTERLOCK;
    ap->a_flags = flags;
  }
  struct null_node *nn = VTONULL(vp);
  // With no lower vnode the alias is locked by its own lock, and vop_stdlock() releases the
  // interlock.
  if (nn == nullptr || nn->null_lowervp == nullptr) return vop_stdlock(ap);
  struct vnode *lvp = nn->null_lowervp;
  // Alias's interlock, then the lower vnode's; the alias's is dropped.
  mtx_lock_flags(VI_MTX(lvp), MTX_DUPOK, __FILE__, __LINE__);
  VI_UNLOCK(vp);
  // The hold keeps the lower vnode's memory valid while VOP_LOCK() sleeps, even if the alias is
  // reclaimed and drops its reference.
  vholdl(lvp);
  int error = VOP_LOCK(lvp, flags, td);
  if (VTONULL(vp) == nullptr && error == 0) {
    // Reclaimed meanwhile: the lower lock is no longer the alias's.
    switch (flags & LK_TYPE_MASK) {
      case LK_SHARED:
        flags = (flags & ~LK_TYPE_MASK & ~LK_INTERLOCK) | LK_SHARED;
        break;
      // An upgrade becomes a plain exclusive request because the caller holds nothing on the
      // alias's own lock to upgrade. LK_INTERLOCK is cleared since the interlock was already given
      // up.
      case LK_UPGRADE:
      case LK_EXCLUPGRADE:
      case LK_EXCLUSIVE:
        flags = (flags & ~LK_TYPE_MASK & ~LK_INTERLOCK) | LK_EXCLUSIVE;
        break;
      default:
        panic("Unsupported lock request %d\n", ap->a_flags);
    }
    (void)VOP_UNLOCK(lvp, 0, td);
    struct vop_lock_args own = *ap;
    own.a_flags = flags;
    error = vop_stdlock(&own);
  }
  vdrop(lvp);
  return error;
}

int null_unlock(struct vop_unlock_args *ap) {
  struct vnode *vp = ap->a_vp;
  int flags = ap->a_flags;
  // The flag refers to the alias's interlock; passed down, it would make the lower vnode release
  // an interlock that nobody took.
  if (flags & LK_INTERLOCK) {
    VI_UNLOCK(vp);
    flags &= ~LK_INTERLOCK;
    ap->a_flags = flags;
  }
  struct null_node *nn = VTONULL(vp);
  if (nn != nullptr && nn->null_lowervp != nullptr) return VOP_UNLOCK(nn->null_lowervp, flags, ap->a_td);
  return vop_stdunlock(ap);
}

// v_vnlock leads to whichever lock is current: the shared one while the alias is live, its own
// after reclaim.
int null_islocked(struct vop_islocked_args *ap) { return lockstatus(ap->a_vp->v_vnlock, ap->a_td); }

int null_inactive(struct vop_inactive_args *ap) {
  struct vnode *vp = ap->a_vp;
  vp->v_object = nullptr;
  // An unused alias is destroyed at once, releasing its lower vnode.
  (void)vrecycle(vp, ap->a_td);
  return 0;
}

int null_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct null_node *xp = VTONULL(vp);
  struct vnode *lowervp = xp->null_lowervp;
  // The node leaves the hash before it is torn down, so that a lookup cannot find a dying alias.
  if (lowervp != nullptr) null_hashrem(xp);
  VI_LOCK(vp);
  vp->v_data = nullptr;
  vp->v_object = nullptr;
  // From here on the alias uses its own lock. It is taken exclusively before vput() releases the
  // shared one, so the caller, who expects a locked vnode, still has one.
  vp->v_vnlock = &vp->v_lock;
  if (lowervp != nullptr) {
    (void)lockmgr(vp->v_vnlock, LK_EXCLUSIVE | LK_INTERLOCK, VI_MTX(vp), curthread);
    vput(lowervp);
  } else {
    VI_UNLOCK(vp);
  }
  free(xp, M_NULLFSNODE);
  return 0;
}

int null_getwritemount(struct vop_getwritemount_args *ap) {
  struct vnode *vp = ap->a_vp;
  // The two interlocks are taken hand over hand so that the lower vnode can be held before reclaim
  // is able to detach it. Writes land on the lower file system, so its answer is the one that
  // counts.
  VI_LOCK(vp);
  struct null_node *xp = VTONULL(vp);
  if (xp != nullptr && xp->null_lowervp != nullptr) {
    struct vnode *lvp = xp->null_lowervp;
    VI_LOCK(lvp);
    VI_UNLOCK(vp);
    vholdl(lvp);
    VI_UNLOCK(lvp);
    (void)VOP_GETWRITEMOUNT(lvp, ap->a_mpp);
    vdrop(lvp);
  } else {
    VI_UNLOCK(vp);
    *ap->a_mpp = nullptr;
  }
  return 0;
}

int null_print(struct vop_print_args *ap) {
  struct vnode *vp = ap->a_vp;
  printf("\tvp=%p, lowervp=%p\n", static_cast<void *>(vp),
         static_cast<void *>(VTONULL(vp) != nullptr ? NULLVPTOLOWERVP(vp) : nullptr));
  return 0;
}

}  // namespace

int null_bypass(struct vop_generic_args *ap) {
  struct vnodeop_desc *descp = ap->a_desc;
  if (null_bug_bypass) printf("null_bypass: %s\n", descp->vdesc_name);

  struct vnode **vps_p[kMaxVnodeArgs];
  struct vnode *old_vps[kMaxVnodeArgs] = {};
  int reles = descp->vdesc_flags;
  int n = 0;
  // The offset list ends at VDESC_NO_OFFSET, and the array size bounds the loop as well.
  for (; n < kMaxVnodeArgs && descp->vdesc_vp_offsets[n] != VDESC_NO_OFFSET; n++) {
    vps_p[n] = at_offset<struct vnode *>(ap, descp->vdesc_vp_offsets[n]);
    struct vnode *vp = *vps_p[n];
    // The first vnode is the one that brought the call to this layer, so it is taken as an alias
    // without a test. Later ones may be null or belong to another file system, and those are
    // passed down as they are.
    if (n != 0 && !is_alias(vp)) continue;
    if (vp == nullptr) continue;
    old_vps[n] = vp;
    *vps_p[n] = NULLVPTOLOWERVP(vp);
    // The caller's release after the call must still find the alias.
    if (reles & (1 << n)) vref(vp);
  }

  int error;
  if (n > 0 && *vps_p[0] != nullptr) {
    error = descp->vdesc_call(ap);
  } else {
    printf("null_bypass: no map for %s\n", descp->vdesc_name);
    error = EINVAL;
  }

  // The caller still owns the argument record and must find its aliases in it, whether or not the
  // call succeeded.
  for (int i = 0; i < n; i++) {
    if (old_vps[i] == nullptr) continue;
    *vps_p[i] = old_vps[i];
    if (reles & (1 << i)) vrele(old_vps[i]);
  }

  // A successful result is a lower vnode and must not leak to the caller unwrapped, unless the
  // descriptor says that it is to stay unmapped or is released by the operation.
  if (descp->vdesc_vpp_offset != VDESC_NO_OFFSET && !(descp->vdesc_flags & (VDESC_NOMAP_VPP | VDESC_VPP_WILLRELE)) &&
      error == 0) {
    struct vnode **vppp = *at_offset<struct vnode **>(ap, descp->vdesc_vpp_offset);
    if (*vppp != nullptr) error = null_nodeget(old_vps[0]->v_mount, *vppp, vppp);
  }
  return error;
}

// With no vop_default, an operation not listed here goes to null_bypass(). The table's address
// also serves as the mark by which is_alias() knows this layer's vnodes.
const struct vop_vector null_vnodeops = {
    .vop_default = nullptr,
    .vop_bypass = null_bypass,
    .vop_islocked = null_islocked,
    .vop_lookup = null_lookup,
    .vop_open = null_open,
    .vop_access = null_access,
    .vop_getattr = null_getattr,
    .vop_setattr = null_setattr,
    .vop_rename = null_rename,
    .vop_inactive = null_inactive,
    .vop_reclaim = null_reclaim,
    .vop_lock = null_lock,
    .vop_unlock = null_unlock,
    .vop_bmap = vop_eopnotsupp,
    .vop_strategy = vop_eopnotsupp,
    .vop_getwritemount = null_getwritemount,
    .vop_print = null_print,
};
