// Identity translation for version-4 owners.

#include "nfs4client/nfs4_idmap.h"

#include "sys/errno.h"

// interim: no upcall device or identity caches yet; every translation
// fails as with no identity daemon, so owners go out as "nobody" and come
// in as the nobody id.
int idmap_uid_to_name(uint32_t, char **, size_t *) { return ENOENT; }
int idmap_gid_to_name(uint32_t, char **, size_t *) { return ENOENT; }
int idmap_name_to_uid(const char *, size_t, uint32_t *) { return ENOENT; }
int idmap_name_to_gid(const char *, size_t, uint32_t *) { return ENOENT; }
