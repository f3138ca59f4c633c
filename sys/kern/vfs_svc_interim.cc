// interim: vnodes take no poll records and no kqueue filters. The vnode
// event code replaces these.

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"

__weak int vn_pollrecord(struct vnode *, struct thread *, int) { return 0; }

__weak int vfs_kqfilter(struct vop_kqfilter_args *) { return EINVAL; }

