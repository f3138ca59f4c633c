// interim: path lookup (namei) is not in the tree yet. Until it is, the
// mount code finds only "/", the root directory (which is what the root
// mount covers); every other path is absent.

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/vnode.h"

__weak int vfs_mount_lookup(struct thread *td, const char *path, struct vnode **vpp) {
  if (strcmp(path, "/") != 0 || rootvnode == nullptr) return ENOENT;
  vref(rootvnode);
  (void)vn_lock(rootvnode, LK_EXCLUSIVE | LK_RETRY, td);
  *vpp = rootvnode;
  return 0;
}
