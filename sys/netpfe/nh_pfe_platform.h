#pragma once
// Derived next hops of composite next hops, as the forwarding hardware of
// the product asks for them, and the composite calls into a platform
// module's hardware-token procedures. The entry the composite layer calls,
// rnh_comp_alloc_derived_nh, and the add and change calls are declared in
// net/nh_composite.h.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rnh;
struct rnh_comp_idlist;

__BEGIN_DECLS
// The routines of each kind of hardware: (operation, composite, the
// master's derived list or NULL, out: whether the composite has a derived
// list) -> 0 or an errno.
[[nodiscard]] int rnh_comp_kessum_derived_nh_alloc(int op, struct rnh *rnh, struct rnh_comp_idlist *derived,
                                                   int *out_required);
[[nodiscard]] int rnh_comp_fabric_distr_nh_alloc(int op, struct rnh *rnh, struct rnh_comp_idlist *derived,
                                                 int *out_required);
[[nodiscard]] int rnh_comp_sorrek_derived_nh_alloc(int op, struct rnh *rnh, struct rnh_comp_idlist *derived,
                                                   int *out_required);
[[nodiscard]] int rnh_comp_valdri_derived_nh_alloc(int op, struct rnh *rnh, struct rnh_comp_idlist *derived,
                                                   int *out_required);
[[nodiscard]] int rnh_comp_sarnock_derived_nh_ref(int op, struct rnh *rnh, struct rnh_comp_idlist *derived,
                                                  int *out_required);
// A composite deleted: the three words go to the platform module.
[[nodiscard]] int rnh_comp_platform_proc_delete(uintptr_t a, uintptr_t b, uintptr_t c);
__END_DECLS
