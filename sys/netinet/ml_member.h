#pragma once
// The multilink member family of PPP, ATM and frame-relay PPP links: no
// addresses and no next hops; configuring it registers the link with the
// bundle its request names.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct iffconfig_req;
struct iff_filter;

// The member family keeps a copy of its request's link address record.
struct ml_member_iff {
  iff_t mi_iff;
  uint8_t *mi_rec;
  uint32_t mi_reclen;
};

__BEGIN_DECLS
extern const struct iff_procs ml_sppp_procs;

// The link address record of a member request and the bundle's 17-byte
// multilink data in it: 0, or EINVAL (with the warning line for a record
// of the wrong type or size, and for a missing one when log_missing) when
// it is missing, not of type 108, not longer than 16 bytes or too short to
// hold the multilink data behind its name.
[[nodiscard]] int ml_member_record(const ifl_t *ifl, const struct iffconfig_req *req, bool log_missing,
                                   const uint8_t **rec, const uint8_t **bundle);
// The unit a bundle's multilink data names, NULL when none.
ifl_t *ml_bundle_unit(const uint8_t *bundle);

[[nodiscard]] int ml_sppp_common_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                           struct iff_filter *filter, uint32_t hdrlen, size_t recsize);
[[nodiscard]] int ml_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    struct iff_filter *filter);
[[nodiscard]] int ml_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                   struct iff_filter *filter);
__END_DECLS
