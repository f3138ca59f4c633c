// interim: the vnode pager does not exist yet; until it comes, vnode pages
// cannot be read or written and both routines report a pager error.

#include "sys/cdefs.h"
#include "vm/vm_extern.h"

namespace {
constexpr int kPagerError = 4;
}

__weak int vnode_pager_generic_getpages(struct vnode *, vm_page_t *, int, int) { return kPagerError; }
__weak int vnode_pager_generic_putpages(struct vnode *, vm_page_t *, int, int, int *) { return kPagerError; }
