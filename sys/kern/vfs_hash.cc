// The vnode hash: the kernel-wide table in which file systems find the
// vnode of a (mount, hash) pair, and the rule that settles two threads
// creating the same vnode.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

MALLOC_DEFINE(M_VFS_HASH, "VFS hash", "VFS hash table");

namespace {

using hash_chain = list<struct vnode, &vnode::v_hashlist>;

list_head<struct vnode> *vfs_hash_tbl;
u_long vfs_hash_mask;
struct mtx vfs_hash_mtx;
hash_chain vfs_hash_side;

hash_chain &bucket(const struct mount *mp, uint32_t hash) {
  return hash_chain::of(vfs_hash_tbl[(hash + mp->mnt_hashseed) & vfs_hash_mask]);
}

// The vnode of (mp, hash) that fn accepts; vfs_hash_mtx held.
struct vnode *find(struct mount *mp, uint32_t hash, vfs_hash_cmp_t *fn, void *arg) {
  for (struct vnode *vp : iterate(bucket(mp, hash))) {
    if (vp->v_hash != hash || vp->v_mount != mp) continue;
    if (fn != nullptr && fn(vp, arg) != 0) continue;
    return vp;
  }
  return nullptr;
}

// Finds and gets the vnode, retrying while matches are reclaimed under
// us. *vpp is the vnode, or null with vfs_hash_mtx still held.
int lookup_locked(struct mount *mp, uint32_t hash, int flags, struct thread *td, struct vnode **vpp,
                  vfs_hash_cmp_t *fn, void *arg) {
  for (;;) {
    mtx_lock(&vfs_hash_mtx);
    struct vnode *vp = find(mp, hash, fn, arg);
    *vpp = vp;
    if (vp == nullptr) return 0;
    VI_LOCK(vp);
    mtx_unlock(&vfs_hash_mtx);
    int error = vget(vp, flags | LK_INTERLOCK, td);
    if (error == ENOENT && (flags & LK_NOWAIT) == 0) continue;
    if (error != 0) *vpp = nullptr;
    return error;
  }
}

}  // namespace

static void vfs_hashinit(void *) {
  vfs_hash_tbl = static_cast<list_head<struct vnode> *>(hashinit(desiredvnodes, M_VFS_HASH, &vfs_hash_mask));
  mtx_init(&vfs_hash_mtx, "vfs hash", nullptr, MTX_DEF);
  vfs_hash_side.init();
}
SYSINIT(vfs_hash, SI_SUB_VFS, SI_ORDER_SECOND, vfs_hashinit, nullptr);

int vfs_hash_get(struct mount *mp, uint32_t hash, int flags, struct thread *td, struct vnode **vpp,
                 vfs_hash_cmp_t *fn, void *arg) {
  int error = lookup_locked(mp, hash, flags, td, vpp, fn, arg);
  if (error == 0 && *vpp == nullptr) mtx_unlock(&vfs_hash_mtx);
  return error;
}

int vfs_hash_insert(struct vnode *vp, uint32_t hash, int flags, struct thread *td, struct vnode **vpp,
                    vfs_hash_cmp_t *fn, void *arg) {
  (void)lockmgr(vp->v_vnlock, flags & LK_TYPE_MASK, nullptr, td);
  *vpp = nullptr;
  struct vnode *other;
  int error = lookup_locked(vp->v_mount, hash, flags, td, &other, fn, arg);
  if (error == 0 && other == nullptr) {
    vp->v_hash = hash;
    bucket(vp->v_mount, hash).insert_head(vp);
    mtx_unlock(&vfs_hash_mtx);
    return 0;
  }
  mtx_lock(&vfs_hash_mtx);
  vfs_hash_side.insert_head(vp);
  mtx_unlock(&vfs_hash_mtx);
  vput(vp);
  if (error == 0) *vpp = other;
  return error;
}

void vfs_hash_remove(struct vnode *vp) {
  mtx_lock(&vfs_hash_mtx);
  if (vp->v_hashlist.le_prev != nullptr) {
    hash_chain::remove(vp);
    vp->v_hashlist.le_prev = nullptr;
  }
  mtx_unlock(&vfs_hash_mtx);
}

void vfs_hash_rehash(struct vnode *vp, uint32_t hash) {
  mtx_lock(&vfs_hash_mtx);
  hash_chain::remove(vp);
  bucket(vp->v_mount, hash).insert_head(vp);
  vp->v_hash = hash;
  mtx_unlock(&vfs_hash_mtx);
}
