// The null layer's aliases: one per (lower vnode, null mount), found through
// a small hash of lower vnode addresses.

#include "fs/nullfs/null.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Finds or makes the vnode that stands for a lower vnode on a given null mount. null_nodeget
// searches the hash first; on a miss it allocates and fills a new alias, then searches again while
// inserting, since another thread may have been faster. One mutex guards all chains, and
// nullfs_init must have set up both before any lookup.
MALLOC_DEFINE(M_NULLFSHASH, "NULLFS hash", "NULLFS hash table");
MALLOC_DEFINE(M_NULLFSNODE, "NULLFS node", "NULLFS vnode private part");

namespace {

constexpr int kHashSize = 16;

using null_chain = list<null_node, &null_node::null_hash>;
list_head<null_node> *null_node_hashtbl;
u_long null_node_hash;
struct mtx null_hashmtx;

list_head<null_node> &chain_of(struct vnode *lowervp) {
  // Drops the low 8 address bits, then masks: with 16 chains the mask is 15, so an address ending
  // in 0xa340 gives 0xa3 & 15 = chain 3.
  return null_node_hashtbl[(reinterpret_cast<uintptr_t>(lowervp) >> 8) & null_node_hash];
}

// The alias of this lower vnode on this mount, referenced, with the hash
// mutex dropped; or null with it still held. An alias being destroyed is
// never handed out: the caller makes a new one.
struct vnode *find_alias(struct mount *mp, struct vnode *lowervp) {
  for (struct null_node *a = null_chain::of(chain_of(lowervp)).first(); a != nullptr; a = null_chain::next(a)) {
    struct vnode *vp = NULLTOV(a);
    if (a->null_lowervp != lowervp || vp->v_mount != mp) continue;
    // The interlock is taken before the hash mutex is dropped, so the doomed test still holds when
    // vget takes over the interlock.
    VI_LOCK(vp);
    if (vp->v_iflag & VI_DOOMED) {
      VI_UNLOCK(vp);
      continue;
    }
    mtx_unlock(&null_hashmtx);
    vp->v_iflag &= ~VI_INACTPEND;
    if (vget(vp, LK_INTERLOCK, curthread) == 0) return vp;
    mtx_lock(&null_hashmtx);
    // The chain may have changed while the mutex was free, so the search restarts from its head.
    return find_alias(mp, lowervp);
  }
  return nullptr;
}

struct vnode *null_hashget(struct mount *mp, struct vnode *lowervp) {
  mtx_lock(&null_hashmtx);
  struct vnode *vp = find_alias(mp, lowervp);
  if (vp == nullptr) mtx_unlock(&null_hashmtx);
  return vp;
}

struct vnode *null_hashins(struct mount *mp, struct null_node *xp) {
  mtx_lock(&null_hashmtx);
  // A null result leaves the mutex held, so no other thread can insert between this search and the
  // insertion.
  if (struct vnode *vp = find_alias(mp, xp->null_lowervp); vp != nullptr) return vp;
  null_chain::of(chain_of(xp->null_lowervp)).insert_head(xp);
  mtx_unlock(&null_hashmtx);
  return nullptr;
}

}  // namespace

int nullfs_init(struct vfsconf *) {
  null_node_hashtbl = static_cast<list_head<null_node> *>(hashinit(kHashSize, M_NULLFSHASH, &null_node_hash));
  mtx_init(&null_hashmtx, "nullhs", nullptr, MTX_DEF);
  return 0;
}

int nullfs_uninit(struct vfsconf *) {
  mtx_destroy(&null_hashmtx);
  hashdestroy(null_node_hashtbl, M_NULLFSHASH, null_node_hash);
  return 0;
}

void null_hashrem(struct null_node *xp) {
  mtx_guard g(&null_hashmtx);
  null_chain::remove(xp);
}

int null_nodeget(struct mount *mp, struct vnode *lowervp, struct vnode **vpp) {
  if (struct vnode *vp = null_hashget(mp, lowervp); vp != nullptr) {
    vrele(lowervp);
    *vpp = vp;
    return 0;
  }
  // This allocation may sleep, so it runs without the hash mutex.
  auto *xp = static_cast<struct null_node *>(malloc(sizeof(struct null_node), M_NULLFSNODE, M_WAITOK | M_ZERO));
  struct vnode *vp;
  int error = getnewvnode("null", mp, &null_vnodeops, &vp);
  if (error != 0) {
    free(xp, M_NULLFSNODE);
    return error;
  }
  xp->null_vnode = vp;
  // Set before insertion, because lookups compare this field as soon as the node is on a chain.
  xp->null_lowervp = lowervp;
  vp->v_type = lowervp->v_type;
  vp->v_data = xp;
  if (lowervp->v_vnlock == nullptr) panic("null_nodeget: Passed a NULL vnlock.\n");
  vp->v_vnlock = lowervp->v_vnlock;
  if (struct vnode *other = null_hashins(mp, xp); other != nullptr) {
    // Another thread made the alias meanwhile.
    vrele(lowervp);
    // The losing alias gets its own lock back and gives up its lower pointer before release, so
    // its teardown touches neither the shared lock nor the reference already dropped.
    vp->v_vnlock = &vp->v_lock;
    xp->null_lowervp = nullptr;
    vrele(vp);
    *vpp = other;
    return 0;
  }
  *vpp = vp;
  return 0;
}
