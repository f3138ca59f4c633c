#pragma once
// Translation between user and group numbers and the names version 4
// carries on the wire.

#include <cstddef>
#include <cstdint>

#include "sys/cdefs.h"

__BEGIN_DECLS
[[nodiscard]] int idmap_uid_to_name(uint32_t uid, char **name, size_t *len);
[[nodiscard]] int idmap_gid_to_name(uint32_t gid, char **name, size_t *len);
[[nodiscard]] int idmap_name_to_uid(const char *name, size_t len, uint32_t *uid);
[[nodiscard]] int idmap_name_to_gid(const char *name, size_t len, uint32_t *gid);
__END_DECLS
