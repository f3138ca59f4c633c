// The POSIX.1e ACL routines file systems share: the access check against
// an ACL, validation, and the translations between ACLs and mode bits.

#include "sys/acl.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/uma.h"

// Decides whether a credential may use a file under a POSIX.1e ACL, checks that an ACL is well
// formed, and converts between base entries and mode bits. The access check tries the owner, named
// users, groups and then everyone else, and the first class that applies settles the result
// through decide. The mode helpers build on each other: a new file's mode comes from the ACL's
// mode, which is packed from three entries. Those paths panic on an ACL without its base entries,
// so acl_posix1e_check has to accept an ACL before it gets there. The zone pointer stays null
// until aclinit runs during start-up.
struct uma_zone *acl_zone;

namespace {
constexpr int kAllAccess = VEXEC | VWRITE | VREAD | VADMIN | VSTAT | VAPPEND;  // what privilege may add

// Access granted by an entry's permission bits.
int access_of(uint16_t perm) {
  int granted = 0;
  if (perm & ACL_EXECUTE) granted |= VEXEC;
  if (perm & ACL_READ) granted |= VREAD;
  // Appending counts as writing, so one write bit satisfies a request for VWRITE | VAPPEND. VADMIN
  // never comes from permission bits; the owner branch adds it.
  if (perm & ACL_WRITE) granted |= VWRITE | VAPPEND;
  return granted;
}

// A request that includes VADMIN fails with EPERM, any other with EACCES.
int denied(int acc_mode) { return (acc_mode & VADMIN) ? EPERM : EACCES; }

// Allow, allow with privilege, or deny.
int decide(int granted, int priv_granted, int acc_mode, int *privused) {
  // The entry is tried alone first, so that privused is set only when privilege made the
  // difference. With VREAD granted and VREAD | VWRITE asked, this test fails and the next one
  // passes for a privileged caller.
  if ((acc_mode & granted) == acc_mode) return 0;
  if ((acc_mode & (granted | priv_granted)) == acc_mode) {
    if (privused != nullptr) *privused = 1;
    return 0;
  }
  return denied(acc_mode);
}

// The mode's three bits of one class, shifted to the low end.
constexpr int class_shift(int32_t tag) { return tag == ACL_USER_OBJ ? 6 : tag == ACL_GROUP_OBJ ? 3 : 0; }
}  // namespace

// Returns 0 or an errno. The first class that applies is final: an owner whose entry grants
// nothing is refused VREAD even if ACL_OTHER grants it, unless privilege helps.
extern "C" int vaccess_acl_posix1e(enum vtype, uid_t file_uid, gid_t file_gid, struct acl *acl, int acc_mode,
                                   struct ucred *cred, int *privused) {
  // Cleared before any return, so the caller can read it whatever the outcome.
  if (privused != nullptr) *privused = 0;
  int priv_granted = suser_cred(cred, 1) == 0 ? kAllAccess : 0;

  const struct acl_entry *mask = nullptr, *other = nullptr;
  for (int i = 0; i < acl->acl_cnt; i++) {
    const struct acl_entry &e = acl->acl_entry[i];
    switch (e.ae_tag) {
      case ACL_USER_OBJ:
        // For a caller who is not the owner, this break leaves only the switch and the scan goes
        // on to find the mask and ACL_OTHER.
        if (file_uid != cred->cr_uid) break;
        // The owner gets VADMIN on top of the entry's bits, and the mask does not limit the owner.
        return decide(VADMIN | access_of(e.ae_perm), priv_granted, acc_mode, privused);
      case ACL_MASK:
        mask = &e;
        break;
      case ACL_OTHER:
        other = &e;
        break;
      default:
        break;
    }
  }
  // Without ACL_OTHER there is nothing to fall back on, so even a privileged caller is refused
  // here.
  if (other == nullptr) {
    printf("vaccess_acl_posix1e: ACL_OTHER missing\n");
    return EPERM;
  }
  // With no mask entry, the value holds every bit access_of can return, so the ANDs below change
  // nothing.
  int acl_mask = mask != nullptr ? access_of(mask->ae_perm) : VEXEC | VREAD | VWRITE | VAPPEND;

  // This needs a second pass because the mask may come after the named users in the array.
  for (int i = 0; i < acl->acl_cnt; i++) {
    const struct acl_entry &e = acl->acl_entry[i];
    if (e.ae_tag == ACL_USER && e.ae_id == cred->cr_uid)
      return decide(access_of(e.ae_perm) & acl_mask, priv_granted, acc_mode, privused);
  }

  // Groups: the best match among every entry whose group the caller is in.
  auto group_matches = [&](const struct acl_entry &e) {
    return (e.ae_tag == ACL_GROUP_OBJ && groupmember(file_gid, cred)) ||
           (e.ae_tag == ACL_GROUP && groupmember(e.ae_id, cred));
  };
  bool matched = false;
  for (int i = 0; i < acl->acl_cnt; i++) {
    const struct acl_entry &e = acl->acl_entry[i];
    if (!group_matches(e)) continue;
    matched = true;
    // One entry must cover the whole request: read from one group and write from another do not
    // add up to VREAD | VWRITE.
    if ((acc_mode & access_of(e.ae_perm) & acl_mask) == acc_mode) return 0;
  }
  // Privilege is considered only after every matching group has failed without it, so privused is
  // not set while a later group would have sufficed.
  if (matched) {
    for (int i = 0; i < acl->acl_cnt; i++) {
      const struct acl_entry &e = acl->acl_entry[i];
      if (group_matches(e) && decide(access_of(e.ae_perm) & acl_mask, priv_granted, acc_mode, privused) == 0)
        return 0;
    }
    // A caller in any listed group never falls through to ACL_OTHER, even if that entry would
    // grant more.
    return denied(acc_mode);
  }

  // The mask does not apply to ACL_OTHER.
  return decide(access_of(other->ae_perm), priv_granted, acc_mode, privused);
}

// Returns 0 or EINVAL. It also writes to the ACL: entries that need no id get ACL_UNDEFINED_ID,
// and those already visited keep it even when a later entry fails.
extern "C" int acl_posix1e_check(struct acl *acl) {
  if (acl->acl_cnt > ACL_MAX_ENTRIES || acl->acl_cnt < 0) return EINVAL;
  int users = 0, groups = 0, others = 0, masks = 0, named = 0;
  for (int i = 0; i < acl->acl_cnt; i++) {
    struct acl_entry &e = acl->acl_entry[i];
    switch (e.ae_tag) {
      case ACL_USER_OBJ:
        e.ae_id = ACL_UNDEFINED_ID;
        users++;
        break;
      case ACL_GROUP_OBJ:
        e.ae_id = ACL_UNDEFINED_ID;
        groups++;
        break;
      case ACL_OTHER:
        e.ae_id = ACL_UNDEFINED_ID;
        others++;
        break;
      case ACL_MASK:
        e.ae_id = ACL_UNDEFINED_ID;
        masks++;
        break;
      case ACL_USER:
      case ACL_GROUP:
        // A named entry must say whom it names.
        if (e.ae_id == ACL_UNDEFINED_ID) return EINVAL;
        named++;
        break;
      default:
        return EINVAL;
    }
    if (e.ae_perm & ~ACL_PERM_BITS) return EINVAL;
  }
  // At least three entries are needed, one per base class, so an empty ACL fails here.
  if (users != 1 || groups != 1 || others != 1 || masks > 1) return EINVAL;
  // Named entries require a mask; user, group and other alone pass without one.
  if (named > 0 && masks == 0) return EINVAL;
  return 0;
}

// For mode 0754 the owner gets 7, the group 5 and others 4. Any other tag is logged and yields no
// permissions.
extern "C" uint16_t acl_posix1e_mode_to_perm(int32_t tag, uint16_t mode) {
  if (tag != ACL_USER_OBJ && tag != ACL_GROUP_OBJ && tag != ACL_OTHER) {
    printf("acl_posix1e_mode_to_perm: invalid tag (%d)\n", tag);
    return 0;
  }
  // The class's bits read, write, execute map onto 0x4, 0x2, 0x1.
  return static_cast<uint16_t>((mode >> class_shift(tag)) & 07);
}

extern "C" struct acl_entry acl_posix1e_mode_to_entry(int32_t tag, uid_t uid, gid_t gid, uint16_t mode) {
  struct acl_entry e = {};
  e.ae_tag = tag;
  e.ae_perm = acl_posix1e_mode_to_perm(tag, mode);
  switch (tag) {
    case ACL_USER_OBJ:
      e.ae_id = uid;
      break;
    case ACL_GROUP_OBJ:
      e.ae_id = gid;
      break;
    case ACL_OTHER:
      e.ae_id = ACL_UNDEFINED_ID;
      break;
    default:
      e.ae_id = ACL_UNDEFINED_ID;
      printf("acl_posix1e_mode_to_entry: invalid tag (%d)\n", tag);
  }
  return e;
}

// Inverse of the split by class: permissions 7, 5 and 4 give 0754.
extern "C" uint16_t acl_posix1e_perms_to_mode(const struct acl_entry *user_obj, const struct acl_entry *group_obj,
                                              const struct acl_entry *other) {
  return static_cast<uint16_t>(((user_obj->ae_perm & 07) << 6) | ((group_obj->ae_perm & 07) << 3) |
                               (other->ae_perm & 07));
}

// The entries may come in any order. An unknown tag or a missing base entry panics.
extern "C" uint16_t acl_posix1e_acl_to_mode(const struct acl *acl) {
  const struct acl_entry *user_obj = nullptr, *group_obj = nullptr, *mask = nullptr, *other = nullptr;
  for (int i = 0; i < acl->acl_cnt; i++) {
    const struct acl_entry &e = acl->acl_entry[i];
    switch (e.ae_tag) {
      case ACL_USER_OBJ:
        user_obj = &e;
        break;
      case ACL_GROUP_OBJ:
        group_obj = &e;
        break;
      case ACL_OTHER:
        other = &e;
        break;
      case ACL_MASK:
        mask = &e;
        break;
      case ACL_USER:
      case ACL_GROUP:
        break;
      default:
        panic("acl_posix1e_acl_to_mode: bad ae_tag");
    }
  }
  if (user_obj == nullptr || group_obj == nullptr || other == nullptr)
    panic("acl_posix1e_acl_to_mode: missing base ae_tags");
  // A mask takes the place of the group bits, since it caps what groups can get. Owner 6, group 7,
  // mask 4 and other 0 give 0640.
  return acl_posix1e_perms_to_mode(user_obj, mask != nullptr ? mask : group_obj, other);
}

// The ACL can only remove permission bits from the requested mode, while bits above 0777 pass
// through: 0100666 with an ACL worth 0640 gives 0100640.
extern "C" uint16_t acl_posix1e_newfilemode(uint16_t cmode, const struct acl *dacl) {
  uint16_t low = cmode & 0777 & acl_posix1e_acl_to_mode(dacl);
  return static_cast<uint16_t>((cmode & ~0777) | low);
}

extern "C" void aclinit(void *) {
  acl_zone = uma_zcreate("ACL UMA zone", sizeof(struct acl), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}
SYSINIT(acls, SI_SUB_ACL, SI_ORDER_FIRST, aclinit, nullptr);
