#pragma once
// The null layer: a directory tree mounted a second time elsewhere. Each of
// its vnodes is an alias of one lower vnode and shares that vnode's lock.

#include "sys/queue.h"
#include "sys/types.h"

struct mount;
struct thread;
struct vfsconf;
struct vnode;

struct null_mount {
  struct mount *nullm_vfs;       // the lower mount
  struct vnode *nullm_rootvp;    // the root alias
};

struct null_node {
  list_entry<null_node> null_hash;  // on the alias hash chain (null_hashmtx)
  struct vnode *null_lowervp;       // one use reference; null once the alias lost an insertion race
  struct vnode *null_vnode;         // the alias
};

inline struct null_mount *MOUNTTONULLMOUNT(struct mount *mp);
inline struct null_node *VTONULL(struct vnode *vp);
inline struct vnode *NULLTOV(struct null_node *xp) { return xp->null_vnode; }

extern const struct vop_vector null_vnodeops;
extern struct vfsconf null_vfsconf;
extern int null_bug_bypass;  // debug.nullfs_bug_bypass

int nullfs_init(struct vfsconf *vfc);
int nullfs_uninit(struct vfsconf *vfc);
// The alias of a locked lower vnode, made when there is none; the caller's
// reference on the lower vnode passes to the alias or is released.
[[nodiscard]] int null_nodeget(struct mount *mp, struct vnode *lowervp, struct vnode **vpp);
void null_hashrem(struct null_node *xp);
int null_bypass(struct vop_generic_args *ap);

#include "sys/mount.h"
#include "sys/vnode.h"

inline struct null_mount *MOUNTTONULLMOUNT(struct mount *mp) { return static_cast<struct null_mount *>(mp->mnt_data); }
inline struct null_node *VTONULL(struct vnode *vp) { return static_cast<struct null_node *>(vp->v_data); }
inline struct vnode *NULLVPTOLOWERVP(struct vnode *vp) { return VTONULL(vp)->null_lowervp; }
