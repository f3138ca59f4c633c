// interim: there is no name cache yet, so a vnode or a mount has no cached
// names to purge. The name cache replaces both.

#include "sys/cdefs.h"
#include "sys/vnode.h"

__weak void cache_purge(struct vnode *) {}
__weak void cache_purgevfs(struct mount *) {}
