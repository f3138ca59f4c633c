// The sysctl tree.
// interim: static nodes of the linker set, found by dotted name on kernel
// buffers; numbering, dynamic nodes, contexts, the meta-nodes, user-space
// requests and privilege checks come with the sysctl code.

#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

struct sysctl_oid_list sysctl__children;

// The top-level nodes.
SYSCTL_NODE(, CTL_KERN, kern, CTLFLAG_RW, nullptr, "High kernel, proc, limits &c");
SYSCTL_NODE(, CTL_VM, vm, CTLFLAG_RW, nullptr, "Virtual memory");
SYSCTL_NODE(, CTL_VFS, vfs, CTLFLAG_RW, nullptr, "File system");
SYSCTL_NODE(, CTL_NET, net, CTLFLAG_RW, nullptr, "Network, (see socket.h)");
SYSCTL_NODE(, CTL_DEBUG, debug, CTLFLAG_RW, nullptr, "Debugging");
SYSCTL_NODE(, CTL_HW, hw, CTLFLAG_RW, nullptr, "hardware");
SYSCTL_NODE(, CTL_MACHDEP, machdep, CTLFLAG_RW, nullptr, "machine dependent");
SYSCTL_NODE(, CTL_USER, user, CTLFLAG_RW, nullptr, "user-level");
SYSCTL_NODE(, OID_AUTO, security, CTLFLAG_RW, nullptr, "Security");
SYSCTL_NODE(_security, OID_AUTO, bsd, CTLFLAG_RW, nullptr, "BSD security policy");

namespace {

// The node whose child list is `list`, or NULL for the root list.
struct sysctl_oid *owner_of(struct sysctl_oid_list *list) {
  struct sysctl_oid **oidp;
  SET_FOREACH(oidp, sysctl_set) {
    if (((*oidp)->oid_kind & CTLTYPE) == CTLTYPE_NODE && (*oidp)->oid_arg1 == list) return *oidp;
  }
  return nullptr;
}

// Does the dotted name end with this node's path? Returns the remaining
// prefix length matched against the parents, or -1.
bool name_matches(struct sysctl_oid *oid, const char *name, size_t len) {
  size_t n = strlen(oid->oid_name);
  if (n > len || strncmp(name + len - n, oid->oid_name, n) != 0) return false;
  struct sysctl_oid *parent = owner_of(oid->oid_parent);
  if (parent == nullptr) return n == len;
  if (n == len || name[len - n - 1] != '.') return false;
  return name_matches(parent, name, len - n - 1);
}

int old_kernel(struct sysctl_req *req, const void *p, size_t l) {
  size_t i = 0;
  if (req->oldptr != nullptr && req->oldidx < req->oldlen) {
    i = l;
    if (req->oldlen - req->oldidx < l) i = req->oldlen - req->oldidx;
    bcopy(p, static_cast<char *>(req->oldptr) + req->oldidx, i);
  }
  req->oldidx += l;
  if (req->oldptr != nullptr && i != l) return ENOMEM;
  return 0;
}

int new_kernel(struct sysctl_req *req, void *p, size_t l) {
  if (req->newptr == nullptr) return 0;
  if (req->newlen - req->newidx < l) return EINVAL;
  bcopy(static_cast<const char *>(req->newptr) + req->newidx, p, l);
  req->newidx += l;
  return 0;
}

template <class T>
int handle_scalar(SYSCTL_HANDLER_ARGS) {
  T tmp;
  const T *src;
  if (arg1 != nullptr) {
    src = static_cast<T *>(arg1);
  } else {
    tmp = static_cast<T>(arg2);
    src = &tmp;
  }
  int error = SYSCTL_OUT(req, src, sizeof(T));
  if (error || req->newptr == nullptr) return error;
  if (arg1 == nullptr) return EPERM;
  return SYSCTL_IN(req, arg1, sizeof(T));
}

}  // namespace

extern "C" int sysctl_handle_int(SYSCTL_HANDLER_ARGS) { return handle_scalar<int32_t>(oidp, arg1, arg2, req); }
extern "C" int sysctl_handle_long(SYSCTL_HANDLER_ARGS) { return handle_scalar<long>(oidp, arg1, arg2, req); }
extern "C" int sysctl_handle_quad(SYSCTL_HANDLER_ARGS) { return handle_scalar<int64_t>(oidp, arg1, arg2, req); }

extern "C" int sysctl_handle_string(SYSCTL_HANDLER_ARGS) {
  char *s = static_cast<char *>(arg1);
  int error = SYSCTL_OUT(req, s, strlen(s) + 1);
  if (error || req->newptr == nullptr) return error;
  size_t n = req->newlen - req->newidx;
  if (n >= static_cast<size_t>(arg2)) return EINVAL;
  error = SYSCTL_IN(req, s, n);
  s[n] = '\0';
  return error;
}

extern "C" int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS) {
  int error = SYSCTL_OUT(req, arg1, static_cast<size_t>(arg2));
  if (error || req->newptr == nullptr) return error;
  return SYSCTL_IN(req, arg1, static_cast<size_t>(arg2));
}

extern "C" int kernel_sysctlbyname(struct thread *td, const char *name, void *old, size_t *oldlenp,
                                   const void *new_, size_t newlen, size_t *retval, int flags) {
  struct sysctl_oid **oidp, *oid = nullptr;
  SET_FOREACH(oidp, sysctl_set) {
    if (name_matches(*oidp, name, strlen(name))) {
      oid = *oidp;
      break;
    }
  }
  if (oid == nullptr) return ENOENT;
  if ((oid->oid_kind & CTLTYPE) == CTLTYPE_NODE && oid->oid_handler == nullptr) return EISDIR;
  if (new_ != nullptr && (oid->oid_kind & CTLFLAG_WR) == 0) return EPERM;
  struct sysctl_req req = {};
  req.td = td;
  req.oldptr = old;
  req.oldlen = oldlenp != nullptr ? *oldlenp : 0;
  req.oldfunc = old_kernel;
  req.newptr = new_;
  req.newlen = newlen;
  req.newfunc = new_kernel;
  req.flags = flags;
  int error = oid->oid_handler(oid, oid->oid_arg1, oid->oid_arg2, &req);
  if (retval != nullptr) *retval = req.oldptr != nullptr && req.oldidx > req.oldlen ? req.oldlen : req.oldidx;
  return error;
}
