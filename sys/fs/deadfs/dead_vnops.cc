// The dead file system: the operations of a vnode cut off from its file
// system. Holders keep a valid object, but every operation fails in a
// fixed, harmless way.

#include "sys/errno.h"
#include "sys/poll.h"
#include "sys/vnode.h"

namespace {

int dead_lookup(struct vop_lookup_args *ap) {
  *ap->a_vpp = nullptr;
  return ENOTDIR;
}

int dead_open(struct vop_open_args *) { return ENXIO; }

// A revoked terminal reads as end-of-file.
int dead_read(struct vop_read_args *ap) { return (ap->a_vp->v_vflag & VV_ISTTY) ? 0 : EIO; }

int dead_write(struct vop_write_args *) { return EIO; }

// The device behind the vnode is gone: nothing can take the request.
int dead_ioctl(struct vop_ioctl_args *) { return EBADF; }

int dead_poll(struct vop_poll_args *) { return POLLHUP; }

// No blocks are mapped through a dead vnode.
int dead_bmap(struct vop_bmap_args *) { return EIO; }

int dead_getwritemount(struct vop_getwritemount_args *ap) {
  *ap->a_mpp = nullptr;
  return 0;
}

}  // namespace

const struct vop_vector dead_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = dead_lookup,
    .vop_create = vop_panic,
    .vop_mknod = vop_panic,
    .vop_open = dead_open,
    .vop_access = vop_ebadf,
    .vop_getattr = vop_ebadf,
    .vop_setattr = vop_ebadf,
    .vop_read = dead_read,
    .vop_write = dead_write,
    .vop_ioctl = dead_ioctl,
    .vop_poll = dead_poll,
    .vop_remove = vop_panic,
    .vop_link = vop_panic,
    .vop_rename = vop_panic,
    .vop_mkdir = vop_panic,
    .vop_rmdir = vop_panic,
    .vop_symlink = vop_panic,
    .vop_readdir = vop_ebadf,
    .vop_readlink = vop_ebadf,
    .vop_inactive = vop_null,
    .vop_reclaim = vop_null,
    .vop_bmap = dead_bmap,
    .vop_getwritemount = dead_getwritemount,
    .vop_pathconf = vop_ebadf,
    .vop_advlock = vop_ebadf,
};
