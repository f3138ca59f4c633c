// The ACL system calls: read, set, delete and validate the ACL of a file
// named by path (following a final link or not) or by descriptor. The file
// system keeps the ACL and decides which types it supports.

#include "sys/acl.h"

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern "C" int getvnode(struct filedesc *fdp, int fd, struct file **fpp);

namespace {
// System call arguments arrive as 32-bit words. The step through uintptr_t zero-extends where
// pointers are wider, so 0x80000000 stays that address and isn't sign-extended.
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// The ACL is copied in before the write reference and the vnode lock are taken, so a bad user
// pointer returns with nothing to undo and the user page is never touched under the lock.
int vacl_set_acl(struct thread *td, struct vnode *vp, int type, uint32_t aclp) {
  struct acl inkernel;
  int error = copyin(uptr(aclp), &inkernel, sizeof inkernel);
  if (error != 0) return error;
  struct mount *mp;
  // Comes before vn_lock: waiting here for a suspended file system while holding the vnode lock
  // could block whoever must finish the suspension. WS_PCATCH lets a signal end the wait, and on
  // that return no vn_finished_write is due.
  error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH);
  if (error != 0) return error;
  (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  error = VOP_SETACL(vp, type, &inkernel, td->td_ucred, td);
  (void)VOP_UNLOCK(vp, 0, td);
  vn_finished_write(mp);
  return error;
}

// The file system fills a kernel copy under the vnode lock. The copy goes out to the user only
// after the unlock, and only on success, so a fault on the user page can't happen with the vnode
// locked.
int vacl_get_acl(struct thread *td, struct vnode *vp, int type, uint32_t aclp) {
  struct acl inkernel;
  (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  int error = VOP_GETACL(vp, type, &inkernel, td->td_ucred, td);
  (void)VOP_UNLOCK(vp, 0, td);
  if (error == 0) error = copyout(&inkernel, uptr(aclp), sizeof inkernel);
  return error;
}

// Removal is a VOP_SETACL with a null ACL. The unnamed last parameter is there only so that the
// signature fits acl_body.
int vacl_delete(struct thread *td, struct vnode *vp, int type, uint32_t) {
  struct mount *mp;
  int error = vn_start_write(vp, &mp, WS_WAIT | WS_PCATCH);
  if (error != 0) return error;
  (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  error = VOP_SETACL(vp, type, nullptr, td->td_ucred, td);
  (void)VOP_UNLOCK(vp, 0, td);
  vn_finished_write(mp);
  return error;
}

// The answer is just the return value of VOP_ACLCHECK; nothing is copied back to the user.
int vacl_aclcheck(struct thread *td, struct vnode *vp, int type, uint32_t aclp) {
  struct acl inkernel;
  int error = copyin(uptr(aclp), &inkernel, sizeof inkernel);
  if (error != 0) return error;
  return VOP_ACLCHECK(vp, type, &inkernel, td->td_ucred, td);
}

using acl_body = int (*)(struct thread *, struct vnode *, int, uint32_t);

// Path forms: args are path, type and (where used) the ACL pointer.
int by_path(struct thread *td, const uint32_t *args, bool follow, acl_body body, bool with_acl) {
  struct nameidata nd;
  // LOCKLEAF is not asked for, so the vnode comes back referenced but unlocked, as the bodies need
  // because they take the lock themselves.
  NDINIT(&nd, LOOKUP, (follow ? CN_FOLLOW : 0) | CN_MPSAFE, SEG_USER, static_cast<const char *>(uptr(args[0])),
         td);
  int error = namei(&nd);
  // Read straight after namei, since the lookup may have taken Giant; the release below then
  // covers success and failure alike.
  bool giant = NDHASGIANT(&nd);
  if (error == 0) {
    // The delete forms pass 0 here, so args[2] is not read for them.
    error = body(td, nd.ni_vp, static_cast<int>(args[1]), with_acl ? args[2] : 0);
    // Flags of 0 release the vnode reference along with the path buffer, so this has to follow the
    // body.
    NDFREE(&nd, 0);
  }
  vfs_unlock_giant(giant);
  return error;
}

// Descriptor forms: args are descriptor, type and (where used) the ACL pointer.
int by_fd(struct thread *td, const uint32_t *args, acl_body body, bool with_acl) {
  struct file *fp;
  // On success the file carries a reference, which keeps its vnode in place during the body and is
  // given back by fdrop.
  int error = getvnode(td->td_proc->p_fd, static_cast<int>(args[0]), &fp);
  if (error != 0) return error;
  // The result is kept in a local, so the unlock after fdrop needs neither the file nor its vnode,
  // which may be gone by then.
  bool giant = vfs_lock_giant(fp->f_vp);
  error = body(td, fp->f_vp, static_cast<int>(args[1]), with_acl ? args[2] : 0);
  (void)fdrop(fp, td);
  vfs_unlock_giant(giant);
  return error;
}
}  // namespace

extern "C" {
// The entries differ only in their constants: __acl_delete_link, for one, passes false twice, so a
// final link is not followed and no ACL argument is read.
int __acl_get_file(struct thread *td, const uint32_t *a) { return by_path(td, a, true, vacl_get_acl, true); }
int __acl_get_link(struct thread *td, const uint32_t *a) { return by_path(td, a, false, vacl_get_acl, true); }
int __acl_set_file(struct thread *td, const uint32_t *a) { return by_path(td, a, true, vacl_set_acl, true); }
int __acl_set_link(struct thread *td, const uint32_t *a) { return by_path(td, a, false, vacl_set_acl, true); }
int __acl_delete_file(struct thread *td, const uint32_t *a) { return by_path(td, a, true, vacl_delete, false); }
int __acl_delete_link(struct thread *td, const uint32_t *a) { return by_path(td, a, false, vacl_delete, false); }
int __acl_aclcheck_file(struct thread *td, const uint32_t *a) { return by_path(td, a, true, vacl_aclcheck, true); }
int __acl_aclcheck_link(struct thread *td, const uint32_t *a) { return by_path(td, a, false, vacl_aclcheck, true); }
int __acl_get_fd(struct thread *td, const uint32_t *a) { return by_fd(td, a, vacl_get_acl, true); }
int __acl_set_fd(struct thread *td, const uint32_t *a) { return by_fd(td, a, vacl_set_acl, true); }
int __acl_delete_fd(struct thread *td, const uint32_t *a) { return by_fd(td, a, vacl_delete, false); }
int __acl_aclcheck_fd(struct thread *td, const uint32_t *a) { return by_fd(td, a, vacl_aclcheck, true); }
}
