#pragma once
// Translation between user and group numbers and the names version 4
// carries on the wire, through the identity daemon behind the upcall
// device, with every answer cached until the module goes.

#include <cstddef>
#include <cstdint>

#include "sys/cdefs.h"

constexpr uint32_t IDMAP_TYPE_GID = 1, IDMAP_TYPE_UID = 2;
constexpr int IDMAP_MAXNAMELEN = 249;

struct idmap_msg {
  uint32_t id_type;
  uint32_t id_id;
  uint32_t id_namelen;  // without the terminator
  char id_name[252];
};
static_assert(sizeof(struct idmap_msg) == 264);

__BEGIN_DECLS
void idmap_init(void);
void idmap_uninit(void);
// The name points into the cache and stays valid while the cache does.
[[nodiscard]] int idmap_uid_to_name(uint32_t uid, char **name, size_t *len);
[[nodiscard]] int idmap_gid_to_name(uint32_t gid, char **name, size_t *len);
[[nodiscard]] int idmap_name_to_uid(const char *name, size_t len, uint32_t *uid);
[[nodiscard]] int idmap_name_to_gid(const char *name, size_t len, uint32_t *gid);
__END_DECLS
