#pragma once
// interim: private credential copies for mount records and exports, until
// the credential routines (crdup, crfree, groupmember) land with
// reference-counted credentials; then the callers use those directly.

#include <cstdint>

struct ucred;

struct ucred *vfs_crdup(struct ucred *cr);  // a private copy, or null for null
void vfs_crfree(struct ucred *cr);          // null is ignored
// 1 when the group is among the credential's groups. Credentials have no
// groups yet, so never.
int vfs_groupmember(uint32_t gid, struct ucred *cr);
