#pragma once
// The VPLS hooks a platform module supplies: seven slots, all absent until
// the module registers its table. Every caller tests its slot and does
// without when it is absent.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct bridge_domain;
struct vpls_rtb_aux;
struct iff;
struct ifl;
struct ifd;
struct mbuf;
struct vpls_l2addr_rec;

struct vpls_hw_vectors_t {
  // 0: sends aging queries for `nrecs` records (host order) to `npfes` engines; nonzero on failure.
  int (*vhw_age_query)(const uint32_t *pfes, unsigned npfes, const struct vpls_l2addr_rec *const *recs,
                       unsigned nrecs);
  // 1: the engines a unit spans, in `arr` (of `size`), their number in *count.
  uint32_t *(*vhw_ifl_pfes)(const struct ifl *ifl, uint32_t *arr, unsigned *count, unsigned size);
  // 2: the family's statistics for request `op`.
  int (*vhw_iff_stats)(struct iff *iff, int op, void *reply);
  // 3: the flood cookie of an injected frame; nonzero on failure.
  int (*vhw_flood_cookie)(const struct bridge_domain *bd, const struct ifl *ifl, int kind, uint8_t *cookie,
                          unsigned *len, void *arg);
  // 4: an instance or bridge domain made: nonzero refuses the domain.
  int (*vhw_bd_hook)(struct rtb *rtb, struct bridge_domain *bd, struct vpls_rtb_aux *aux);
  // 5: the largest mesh-group id of a new instance.
  uint16_t (*vhw_mesh_group_hook)(struct rtb *rtb);
  // 6: floods an injected frame out of a device.
  void (*vhw_flood_output)(struct ifd *ifd, struct mbuf *m);
};
#define VPLS_HW_NVECTORS 7

__BEGIN_DECLS
extern struct vpls_hw_vectors_t vpls_hw_vectors;
// Copies the seven slots; NULL clears them.
void vpls_hw_vectors_register(const struct vpls_hw_vectors_t *vectors);
// The statistics of every VPLS family, answered by the platform's hook:
// ENOENT without family, EINVAL for another family, EOPNOTSUPP without
// the hook.
int vpls_iff_generic_stats(struct iff *iff, int op, void *reply);
__END_DECLS
