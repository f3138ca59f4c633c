// interim: private credential copies for mount records and exports, until
// the reference-counted credential routines land.

#include "kern/vfs_cred_interim.h"

#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"

struct ucred *vfs_crdup(struct ucred *cr) {
  if (cr == nullptr) return nullptr;
  auto *copy = static_cast<struct ucred *>(malloc(sizeof(struct ucred), M_MOUNT, M_WAITOK));
  *copy = *cr;
  return copy;
}

void vfs_crfree(struct ucred *cr) {
  if (cr != nullptr) free(cr, M_MOUNT);
}

int vfs_groupmember(uint32_t, struct ucred *) { return 0; }
