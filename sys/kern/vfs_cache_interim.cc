// interim: there is no name cache yet, so a vnode or a mount has no cached
// names to purge. The name cache replaces both.

#include "sys/cdefs.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"

__weak void cache_purge(struct vnode *) {}
__weak void cache_purgevfs(struct mount *) {}

// interim: with no cache every lookup is a miss: the checks of the front
// end, then the file system's own search; nothing is entered.
__weak void cache_enter(struct vnode *, struct vnode *, struct componentname *) {}
__weak int vfs_cache_lookup(struct vop_lookup_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  *ap->a_vpp = nullptr;
  if (dvp->v_type != VDIR) return ENOTDIR;
  if ((cnp->cn_flags & CN_IS_LAST) && (dvp->v_mount->mnt_flag & MF_READ_ONLY) &&
      (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME))
    return EROFS;
  int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, cnp->cn_thread);
  if (error != 0) return error;
  return VOP_CACHEDLOOKUP(dvp, ap->a_vpp, cnp);
}
