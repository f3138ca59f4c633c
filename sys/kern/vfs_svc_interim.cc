// interim: vn_printf prints only the message; vnodes take no poll records
// and no kqueue filters; no mount is exported. The mount services replace
// all of these.

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"

#include <cstdarg>

__weak void vn_printf(struct vnode *vp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("%p: type %s, usecount %d, holdcnt %d\n", static_cast<void *>(vp), vtypename[vp->v_type],
         vp->v_usecount, vp->v_holdcnt);
}

__weak int vn_pollrecord(struct vnode *, struct thread *, int) { return 0; }

__weak int vfs_kqfilter(struct vop_kqfilter_args *) { return EINVAL; }

__weak int vfs_stdcheckexp(struct mount *, struct sockaddr *, int *, struct ucred **) { return EACCES; }
