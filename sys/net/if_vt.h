#pragma once
// What the vt (virtual tunnel) layer gives the families of its units: the
// family's one next hop and its rewrite.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
// The family's next hop: the existing one, or a new one of `type` (2 only,
// else EINVAL) whose output discards, with the state byte and kernel flags
// given, attached and kept in the family; ENOMEM without memory.
int vpn_tun_nh_alloc(iff_t *iff, nh_idx_t index, int type, uint8_t state, uint16_t kflags, rnh_t **out);
int vpn_tun_getrewrite(rnh_t *nh, int op, void **out);
__END_DECLS
