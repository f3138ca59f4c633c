#pragma once
// interim: private credential copies for mount records and exports, until
// the credential routines (crdup, crfree, groupmember) land with
// reference-counted credentials; then the callers use those directly.

struct ucred;

struct ucred *vfs_crdup(struct ucred *cr);  // a private copy, or null for null
void vfs_crfree(struct ucred *cr);          // null is ignored
