// POSIX.1e access control lists of UFS files, kept as system-namespace
// extended attributes on volumes with ACLs enabled. The mode stays the
// authority for the owner, group-class and other permissions: reading an
// ACL rewrites those entries from it, and setting an access ACL rewrites
// the mode from the ACL.

#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/extattr.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"

namespace {

constexpr const char kAccessName[] = "posix1e.acl_access";
constexpr const char kDefaultName[] = "posix1e.acl_default";
// The whole structure is stored whatever its entry count, so a sound record has exactly this
// length.
constexpr int kAclSize = int(sizeof(struct acl));

bool acls_enabled(struct vnode *vp) { return (vp->v_mount->mnt_flag & MF_ACLS) != 0; }

// A stored record the synchronisation can work on: a count in range, known
// tags, and an owning-group entry.
bool stored_acl_sound(const struct acl *acl) {
  // Checked before the loop, because the count bounds the index into acl_entry.
  if (acl->acl_cnt < 0 || acl->acl_cnt > ACL_MAX_ENTRIES) return false;
  bool group_obj = false;
  for (int i = 0; i < acl->acl_cnt; ++i) {
    switch (acl->acl_entry[i].ae_tag) {
      case ACL_GROUP_OBJ:
        group_obj = true;
        break;
      case ACL_USER_OBJ:
      case ACL_USER:
      case ACL_GROUP:
      case ACL_MASK:
      case ACL_OTHER:
        break;
      default:
        return false;
    }
  }
  // ufs_sync_acl_from_inode panics on an unknown tag or a missing owning-group entry, so a damaged
  // record has to be turned away here first.
  return group_obj;
}

// Reads one stored record; ENOATTR when there is none.
int load_acl(struct vnode *vp, const char *name, struct acl *acl, bool need_group, struct thread *td) {
  int len = kAclSize;
  int error = vn_extattr_get(vp, IOF_NODELOCKED, EXTATTR_NAMESPACE_SYSTEM, name, &len,
                             reinterpret_cast<char *>(acl), td);
  if (error != 0) return error;
  // An access ACL must pass the full check. A default ACL may also be empty: a count of 0 is
  // accepted with need_group false, but fails with it true, as no owning-group entry is found.
  bool sound = len == kAclSize && (need_group ? stored_acl_sound(acl)
                                             : acl->acl_cnt >= 0 && acl->acl_cnt <= ACL_MAX_ENTRIES &&
                                                   (acl->acl_cnt == 0 || stored_acl_sound(acl)));
  // Damage gives EPERM and not ENOATTR, since ufs_getacl answers ENOATTR with an ACL built from
  // the mode or an empty one, which would hide the bad record.
  if (!sound) {
    printf("ufs_getacl(): Loaded invalid ACL (%d bytes)\n", len);
    return EPERM;
  }
  return 0;
}

// Wakes kqueue watchers of attribute changes. A vnode without poll state, marked VV_NONOTES or
// with an empty note list is skipped.
void post_attrib(struct vnode *vp) {
  if (vp->v_pollinfo != nullptr && (vp->v_vflag & VV_NONOTES) == 0 &&
      !knlist_empty(&vp->v_pollinfo->vpi_selinfo.si_note))
    knote(&vp->v_pollinfo->vpi_selinfo.si_note, NOTE_ATTRIB, 1);
}

}  // namespace

// The ACL must have an owning-group entry and only known tags, or this panics; ufs_getacl passes
// either a checked record or its own three entries. With mode 0640 and a mask entry, the owner
// gets read and write, the mask gets read, others get nothing, and the owning group keeps its
// stored permissions.
void ufs_sync_acl_from_inode(struct inode *ip, struct acl *acl) {
  // Remembered until the loop ends, because whether the group bits go to the mask or to the owning
  // group depends on a mask turning up anywhere in the list.
  struct acl_entry *group_obj = nullptr, *mask = nullptr;
  for (int i = 0; i < acl->acl_cnt; ++i) {
    struct acl_entry &e = acl->acl_entry[i];
    switch (e.ae_tag) {
      case ACL_USER_OBJ:
        e.ae_perm = acl_posix1e_mode_to_perm(ACL_USER_OBJ, ip->i_mode);
        e.ae_id = ACL_UNDEFINED_ID;
        break;
      case ACL_OTHER:
        e.ae_perm = acl_posix1e_mode_to_perm(ACL_OTHER, ip->i_mode);
        e.ae_id = ACL_UNDEFINED_ID;
        break;
      case ACL_GROUP_OBJ:
        group_obj = &e;
        e.ae_id = ACL_UNDEFINED_ID;
        break;
      case ACL_MASK:
        mask = &e;
        e.ae_id = ACL_UNDEFINED_ID;
        break;
      // Named users and groups have no counterpart in the mode, so their stored permissions and
      // ids stay.
      case ACL_USER:
      case ACL_GROUP:
        break;
      default:
        panic("ufs_sync_acl_from_inode(): bad ae_tag");
    }
  }
  if (group_obj == nullptr) panic("ufs_sync_acl_from_inode(): no ACL_GROUP_OBJ");
  (mask != nullptr ? mask : group_obj)->ae_perm = acl_posix1e_mode_to_perm(ACL_GROUP_OBJ, ip->i_mode);
}

void ufs_sync_inode_from_acl(struct acl *acl, struct inode *ip) {
  // 0xFE00 keeps the file type and the setuid, setgid and sticky bits; the low nine bits are
  // replaced. Mode 0104750 with an ACL that yields 0640 becomes 0104640.
  ip->i_mode = uint16_t((ip->i_mode & 0xFE00) | acl_posix1e_acl_to_mode(acl));
}

int ufs_getacl(struct vop_getacl_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (!acls_enabled(vp)) return EOPNOTSUPP;
  struct acl *acl = ap->a_aclp;
  memset(acl, 0, sizeof *acl);
  switch (ap->a_type) {
    case ACL_TYPE_DEFAULT: {
      if (vp->v_type != VDIR) return EINVAL;
      int error = load_acl(vp, kDefaultName, acl, false, ap->a_td);
      // A directory without a default ACL is no error: the caller gets success and a count of 0.
      if (error == ENOATTR) {
        memset(acl, 0, sizeof *acl);
        return 0;
      }
      return error;
    }
    case ACL_TYPE_ACCESS: {
      int error = load_acl(vp, kAccessName, acl, true, ap->a_td);
      // Without a stored access ACL the minimal three entries stand in for it. Their permissions
      // start at 0 and are filled in from the mode by the synchronisation below.
      if (error == ENOATTR) {
        memset(acl, 0, sizeof *acl);
        acl->acl_cnt = 3;
        acl->acl_entry[0] = {ACL_USER_OBJ, ACL_UNDEFINED_ID, 0, 0};
        acl->acl_entry[1] = {ACL_GROUP_OBJ, ACL_UNDEFINED_ID, 0, 0};
        acl->acl_entry[2] = {ACL_OTHER, ACL_UNDEFINED_ID, 0, 0};
      } else if (error != 0) {
        return error;
      }
      // Runs for a loaded record too, as the mode may have changed since the record was stored.
      ufs_sync_acl_from_inode(ip, acl);
      return 0;
    }
    default:
      return EINVAL;
  }
}

// Judges the type and the entries only; permissions, file flags and a read-only mount are left to
// ufs_setacl.
int ufs_aclcheck(struct vop_aclcheck_args *ap) {
  if (!acls_enabled(ap->a_vp)) return EOPNOTSUPP;
  if (ap->a_type == ACL_TYPE_DEFAULT) {
    if (ap->a_vp->v_type != VDIR) return EINVAL;
  } else if (ap->a_type != ACL_TYPE_ACCESS) {
    return EINVAL;
  }
  return acl_posix1e_check(ap->a_aclp);
}

// A null a_aclp asks for removal, which only the default ACL of a directory allows. The checks all
// come before the attribute is touched, so a refused request changes nothing.
int ufs_setacl(struct vop_setacl_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct inode *ip = VTOI(vp);
  if (!acls_enabled(vp)) return EOPNOTSUPP;
  if (ap->a_aclp != nullptr) {
    if (int error = VOP_ACLCHECK(vp, ap->a_type, ap->a_aclp, ap->a_cred, ap->a_td); error != 0) return error;
  } else {
    if (ap->a_type != ACL_TYPE_DEFAULT) return EINVAL;
    if (vp->v_type != VDIR) return ENOTDIR;
  }
  if (vp->v_mount->mnt_flag & MF_READ_ONLY) return EROFS;
  // Append-only files are refused as well as immutable ones, since an ACL change alters the file's
  // attributes rather than adding data.
  constexpr uint32_t kNoChange = FF_USER_IMMUTABLE | FF_SYS_IMMUTABLE | FF_USER_APPEND | FF_SYS_APPEND;
  if ((ip->i_flags & kNoChange) || ufs_untrusted_immutable_check(ip->i_flags, ap->a_td, ap->a_cred)) return EPERM;
  if (int error = VOP_ACCESS(vp, VADMIN, ap->a_cred, ap->a_td); error != 0) return error;
  int error;
  switch (ap->a_type) {
    case ACL_TYPE_ACCESS:
      error = vn_extattr_set(vp, IOF_NODELOCKED, EXTATTR_NAMESPACE_SYSTEM, kAccessName, kAclSize,
                             reinterpret_cast<char *>(ap->a_aclp), ap->a_td);
      break;
    case ACL_TYPE_DEFAULT:
      if (ap->a_aclp == nullptr) {
        error = vn_extattr_rm(vp, IOF_NODELOCKED, EXTATTR_NAMESPACE_SYSTEM, kDefaultName, ap->a_td);
        // Removing a default ACL that does not exist therefore succeeds, and must be settled here,
        // before the general ENOATTR mapping below turns it into a failure.
        if (error == ENOATTR) error = 0;  // nothing to remove
      } else {
        error = vn_extattr_set(vp, IOF_NODELOCKED, EXTATTR_NAMESPACE_SYSTEM, kDefaultName, kAclSize,
                               reinterpret_cast<char *>(ap->a_aclp), ap->a_td);
      }
      break;
    default:
      error = EINVAL;
  }
  // Only a failed store can still carry ENOATTR here; the caller sees it as ACLs not being
  // supported.
  if (error == ENOATTR) error = EOPNOTSUPP;
  if (error != 0) return error;
  // The mode follows only once the attribute is stored, so a failed store leaves the permissions
  // as they were. A default ACL does not affect the directory's own mode.
  if (ap->a_type == ACL_TYPE_ACCESS) {
    ufs_sync_inode_from_acl(ap->a_aclp, ip);
    ip->i_flag |= IN_CHANGE;
  }
  post_attrib(vp);
  return 0;
}
