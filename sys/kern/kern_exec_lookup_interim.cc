// interim: there is no path lookup yet, so no path names an executable
// file; exec's lookup answers ENOENT until it is built on namei.

#include "sys/errno.h"
#include "sys/imgact.h"

extern "C" int exec_lookup(const char *, int, struct thread *, struct vnode **vpp, int *giant) {
  *vpp = nullptr;
  *giant = 0;
  return ENOENT;
}
