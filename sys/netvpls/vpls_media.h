#pragma once
// The VPLS family on the link kinds that carry it: Ethernet units' family
// operations, and the next hop of a unit's learned route.

#include "net/if_var.h"
#include "net/route.h"
#include "sys/cdefs.h"

struct iffconfig_req;
struct iff_filter;

// What a link kind's VPLS family is made of.
struct vpls_family_spec {
  const char *vfs_fn;  // the handler's name, for its messages
  const struct iff_procs *vfs_procs;
  size_t vfs_size;  // of the family record
  int vfs_ce_facing;
  bool vfs_flags;  // copies the request's flags, masked
};

__BEGIN_DECLS
// The family made, attached to the unit with its record and common data,
// in *out: 0, ENOMEM, or the failing step's error with nothing left.
int vpls_family_make(const struct vpls_family_spec *spec, ifl_t *ifl, struct iffconfig_req *req,
                     struct iff_filter *filter, iff_t **out);
// The family's own next hop released.
void vpls_family_release_nh(iff_t *iff);
// The family detached, the unit's record deleted and the family freed.
void vpls_family_free(ifl_t *ifl, iff_t *iff);
extern const struct iff_procs vpls_ether_procs;
// The family's unicast next hop, made once per output (with or without a
// label tag): kind 2 and request types 0 and 7 only (else EINVAL).
int vpls_ether_nhrequest(struct rtb *rtb, iff_t *iff, int kind, uint8_t flags, uint8_t nh_byte, const void *gateway,
                         uint32_t index, uint32_t ifl_index, uint8_t request_type, void *req, const uint8_t *tag,
                         rnh_t **out);
// The next hop of the route of a unit in its instance, or NULL.
rnh_t *vpls_findnh(uint32_t ifl_index);
__END_DECLS
