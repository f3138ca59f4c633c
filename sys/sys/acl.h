#pragma once
// POSIX.1e access control lists: the user-visible record, and the routines
// file systems use to check access against one, validate one and translate
// between ACLs and permission bits.

#include "sys/cdefs.h"
#include "sys/types.h"

#define ACL_MAX_ENTRIES 32

// Tags.
#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20

#define ACL_UNDEFINED_ID (static_cast<uint32_t>(-1))

// Permissions.
#define ACL_EXECUTE 0x1
#define ACL_WRITE 0x2
#define ACL_READ 0x4
#define ACL_PERM_BITS (ACL_EXECUTE | ACL_WRITE | ACL_READ)

// Types a file system may support.
#define ACL_TYPE_ACCESS 0x00000002
#define ACL_TYPE_DEFAULT 0x00000003

struct acl_entry {
  int32_t ae_tag;
  uint32_t ae_id;  // user or group id; ACL_UNDEFINED_ID for entries without one
  uint16_t ae_perm;
  uint16_t ae_pad;
};
static_assert(sizeof(struct acl_entry) == 12);

// Copied in and out whole, whatever the count.
struct acl {
  int32_t acl_cnt;
  struct acl_entry acl_entry[ACL_MAX_ENTRIES];
};
static_assert(sizeof(struct acl) == 388);

struct ucred;
struct uma_zone;
enum vtype : int32_t;

extern struct uma_zone *acl_zone;  // "ACL UMA zone": records for the file systems

__BEGIN_DECLS
[[nodiscard]] int vaccess_acl_posix1e(enum vtype type, uid_t file_uid, gid_t file_gid, struct acl *acl,
                                      int acc_mode, struct ucred *cred, int *privused);
[[nodiscard]] int acl_posix1e_check(struct acl *acl);
uint16_t acl_posix1e_mode_to_perm(int32_t tag, uint16_t mode);
struct acl_entry acl_posix1e_mode_to_entry(int32_t tag, uid_t uid, gid_t gid, uint16_t mode);
uint16_t acl_posix1e_perms_to_mode(const struct acl_entry *acl_user_obj_entry,
                                   const struct acl_entry *acl_group_obj_entry,
                                   const struct acl_entry *acl_other_entry);
uint16_t acl_posix1e_acl_to_mode(const struct acl *acl);
uint16_t acl_posix1e_newfilemode(uint16_t cmode, const struct acl *dacl);
void aclinit(void *);
__END_DECLS
