// interim: the root mount owns and sets the system's root directory; until
// it is in the tree the variable stays null and lookups start at the
// process's own root directory.

#include "sys/cdefs.h"
#include "sys/namei.h"

__weak struct vnode *rootvnode;
