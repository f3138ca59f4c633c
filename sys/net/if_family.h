#pragma once
// Family and address requests: attach, detach and change of families, the
// primary family of each route table and code, reverse-path hooks,
// per-class counters, filter settings and the announcements of addresses.

#include "net/if_var.h"
#include "net/if_var_req.h"

struct rtb;

__BEGIN_DECLS
[[nodiscard]] int iff_request(int op, uint32_t ifl_index, uint16_t ifd_index, unsigned namelen,
                              const char *name, uint32_t unit, uint32_t extra,
                              struct iffconfig_req *req, iff_t **out, struct iff_msg *msg);
[[nodiscard]] int iff_attach(ifl_t *ifl, iff_t *iff);
// A new family takes the request's filters (when given), then is attached.
// On failure the caller releases the filters with the family.
[[nodiscard]] int iff_attach_filtered(ifl_t *ifl, iff_t *iff, const struct iff_filter *filter);
void iff_detach(iff_t *iff);
void iff_change(iff_t *iff);
void iff_kern_change(iff_t *iff);
bool iff_ignore(unsigned af);
[[nodiscard]] int iffl_attach(iff_t *iff, uint32_t rtb_id);
int iffl_detach(iff_t *iff);
void iff_primarycheck(int op, iff_t *iff);
unsigned iff_primary_score(int op, const iff_t *iff);
void iff_rpfcheck(int op, iff_t *iff);
int iff_config_change(iff_t *iff, int op, ifl_t *ifl, uint32_t old_lo, uint32_t old_hi,
                      struct iff_filter *saved);
[[nodiscard]] int iff_copy_filter(iff_t *iff, const struct iff_filter *f, bool *changed);
[[nodiscard]] int iff_copy_iffilter(struct iff_filter *out, const struct iff_filter *f);
void iff_free_iffilter(struct iff_filter *copy);
void iff_free_filter(iff_t *iff);
// The own next hop of a point-to-point family, NULL when it has none.
struct rnh *iff_own_nexthop(struct iff *iff, struct rtb *rtb);
bool iff_request_check_other_rtb(unsigned af, uint32_t rtb_id, struct rtb **out);

[[nodiscard]] int ifa_request(int op, struct ifaconfig_req *req, ifa_t **out);
void ifa_attached(ifa_t *ifa);
void ifa_detaching(ifa_t *ifa);
void ifa_changed(ifa_t *ifa);
void ifa_changed_secondary(ifa_t *ifa);
void ifal_attached(ifa_t *ifa);
void ifal_detaching(ifa_t *ifa);
void ifal_change(ifa_t *ifa);
void ifa_get_iff_nhs(ifa_t *ifa, struct if_idx_obj *rec);

int iff_check_gen_num(ifl_t *ifl, iff_t *iff, uint32_t *gen);
void iff_assign_gen_num(iff_t *iff, uint32_t gen);
int iff_set_addi_gen_num(struct iffconfig_req *req, struct if_idx_obj *rec);
int ifa_check_gen_num(ifa_t *ifa, uint32_t *gen);
void ifa_assign_gen_num(ifa_t *ifa, uint32_t gen);
int ifa_set_addi_gen_num(struct ifaconfig_req *req, uint32_t ifl_index, unsigned af,
                         struct if_idx_obj *rec);
__END_DECLS
