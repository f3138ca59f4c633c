// Derived next hops of composite next hops. What the forwarding engines
// need besides a composite depends on their hardware: one derived next hop
// per component on one family of products, two fabric-distribution next
// hops on others, references on the master's derived next hops on some
// routing engines, none elsewhere. A backup builds its derived next hops
// with the indexes its master chose. The composite calls into a platform
// module's hardware-token procedures also go through here.

#include "netpfe/nh_pfe_platform.h"

#include "net/nh_composite.h"
#include "net/nh_request.h"
#include "net/rt_neighbours.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

constexpr int kOpAdd = 1, kOpChange = 2;

// Composite functions the choice reads: 3 and 4 only name their components
// (the fabric's and each component's derived next hops), 5 is a chain.
constexpr uint16_t kFunc1 = 1, kFunc2 = 2, kFuncFabricNamed = 3, kFuncComponentNamed = 4,
                   kFuncChain = RNH_COMP_FUNC_CHAIN;

// A derived next hop is a composite record (124 bytes on i386).
constexpr uint32_t kDerivedLen = sizeof(rnh_comp);
constexpr uint32_t kFabricDerived = 2;
constexpr uint8_t kXf2Extended = 0x02;
// The composite's holdings that are its own: a derived next hop does not
// hold its table or an adder pattern.
constexpr uint16_t kKfNotDerived = RNHKF_RTB_REF | RNHKF_ADDERS;
constexpr uint8_t kAfDerivedOnPlatform = 55;

using derive_fn = int (*)(int, rnh_t *, rnh_comp_idlist *, int *);

// The products whose engines need derived next hops, and which.
struct product_row {
  uint8_t lo, hi;
  derive_fn fn;
};
constexpr product_row kProducts[] = {
    {2, 6, rnh_comp_kessum_derived_nh_alloc},    {9, 9, rnh_comp_kessum_derived_nh_alloc},
    {14, 15, rnh_comp_kessum_derived_nh_alloc},  {7, 8, rnh_comp_sorrek_derived_nh_alloc},
    {10, 10, rnh_comp_sorrek_derived_nh_alloc},  {12, 12, rnh_comp_sorrek_derived_nh_alloc},
    {20, 21, rnh_comp_valdri_derived_nh_alloc},  {33, 34, rnh_comp_valdri_derived_nh_alloc},
    {47, 48, rnh_comp_valdri_derived_nh_alloc},  {50, 51, rnh_comp_valdri_derived_nh_alloc},
};

derive_fn product_routine(int product) {
  for (const product_row &r : kProducts)
    if (product >= r.lo && product <= r.hi) return r.fn;
  return nullptr;
}

// Routing engines of these types own the references on the derived next
// hops their master names; those of 26..40 also call the token procedures.
bool token_re(int re) { return re >= 26 && re <= 40; }
bool referencing_re(int re) { return re == 0 || token_re(re); }
// Products whose other routing engines call the add and delete procedures.
bool token_product(int product) {
  return (product >= 24 && product <= 28) || product == 31 || product == 32 || (product >= 52 && product <= 55);
}

rnh_comp *as_comp(rnh_t *rnh) { return reinterpret_cast<rnh_comp *>(rnh); }

bool is_comp_with_parms(const rnh_t *rnh) {
  return rnh != nullptr && rnh->rnh_type == RNH_COMPOSITE &&
         reinterpret_cast<const rnh_comp *>(rnh)->rnh_comp_func != nullptr;
}

uint16_t func_of(rnh_t *rnh) { return *as_comp(rnh)->rnh_comp_func; }

// The composite has no derived list; what it held is the caller's.
int without_derived(rnh_t *rnh, int *out_required) {
  as_comp(rnh)->rnh_comp_derived_nh_list = nullptr;
  *out_required = 0;
  return 0;
}

// The composite keeps the derived list it has, if any: a change names it
// still (a list taken at the add, or built for another function).
int kept_derived(rnh_t *rnh, int *out_required) {
  *out_required = as_comp(rnh)->rnh_comp_derived_nh_list != nullptr;
  return 0;
}

// Drops the composite's reference on each derived next hop made so far;
// the last reference frees it.
void undo(const uint32_t *ids, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) rnh_unhold(nhid_lookup_idx(ids[i]));
}

// One derived next hop of the composite, with the given index or a fresh
// one, attached, holding the composite's reference.
int make_derived(rnh_t *comp, nh_idx_t index, uint16_t func, rnh_t **out) {
  rnh_t *d;
  if (comp->rnh_xflags2 & kXf2Extended) {
    d = static_cast<rnh_t *>(malloc(kDerivedLen, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
    if (d == nullptr) return ENOMEM;
    if (int error = rnh_index_alloc(d, index, NHID_RANGE_EXTENDED)) {
      free(d, M_RTNEXTHOP);
      return error;
    }
  } else if ((d = rnh_alloc2(kDerivedLen, index, 0)) == nullptr) {
    return ENOMEM;
  }
  d->rnh_type = RNH_COMPOSITE;
  d->rnh_output = discard_output;
  d->rnh_free_func = rnh_comp_free;
  d->rnh_flags |= RNHF_RELEASE;
  d->rnh_kflags |= (comp->rnh_kflags & ~kKfNotDerived) | RNHKF_NO_PROPAGATE;
  d->rnh_iff = comp->rnh_iff;
  d->rnh_data_a = comp->rnh_data_a;
  uint32_t component = comp->rnh_index;
  const rnh_comp_tlv_list one = {&component, 1};
  rnh_comp_parms parms = {};
  parms.func = &func;
  parms.nhs = &one;
  if (int error = rnh_comp_setup_parms(kOpAdd, d, &parms)) {
    rnh_free(d);
    return error;
  }
  d->rnh_refcnt = 1;  // the composite's
  rnh_attach(d);
  d->rnh_af = comp->rnh_af;
  *out = d;
  return 0;
}

// Builds count derived next hops of function func (with the master's
// indexes when given) and gives the composite their list.
int build(int op, rnh_t *rnh, const rnh_comp_idlist *master, uint32_t count, uint16_t func) {
  auto *ids = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t), M_RTNEXTHOP, M_NOWAIT));
  if (ids == nullptr) return ENOMEM;
  int error = 0;
  uint32_t made = 0;
  for (; made < count; made++) {
    rnh_t *d = nullptr;
    if ((error = make_derived(rnh, master != nullptr ? master->nhs[made] : 0, func, &d)) != 0) break;
    ids[made] = d->rnh_index;
  }
  if (error == 0) {
    const rnh_comp_tlv_list list = {ids, count};
    rnh_comp_parms parms = {};
    parms.derived = &list;
    error = rnh_comp_setup_parms(op, rnh, &parms);
  }
  if (error != 0) undo(ids, made);
  free(ids, M_RTNEXTHOP);
  return error;
}

}  // namespace

extern "C" {

int rnh_comp_alloc_derived_nh(int op, rnh_t *rnh, struct rnh_comp_idlist *derived, int *out_required) {
  if (!is_comp_with_parms(rnh)) return EINVAL;
  const uint16_t func = func_of(rnh);
  if (func == kFuncFabricNamed || func == kFuncComponentNamed) return without_derived(rnh, out_required);
  if (derive_fn fn = product_routine(qrv_product_type)) return fn(op, rnh, derived, out_required);
  if (referencing_re(qrv_re_type)) {
    if (derived != nullptr) return rnh_comp_sarnock_derived_nh_ref(op, rnh, derived, out_required);
    return kept_derived(rnh, out_required);
  }
  if (token_product(qrv_product_type) && derived == nullptr && rnh->rnh_iff != nullptr &&
      rt_iff_af(rnh->rnh_iff) == kAfDerivedOnPlatform) {
    *out_required = 0;
    return 0;
  }
  return EOPNOTSUPP;
}

int rnh_comp_kessum_derived_nh_alloc(int op, rnh_t *rnh, struct rnh_comp_idlist *derived, int *out_required) {
  if (!is_comp_with_parms(rnh)) return EINVAL;
  const uint16_t func = func_of(rnh);
  if (func == kFunc1 || func == kFuncChain) return without_derived(rnh, out_required);
  if (func != kFunc2) return EINVAL;
  const rnh_comp_idlist *nhs = as_comp(rnh)->rnh_comp_nh_list;
  if (nhs == nullptr || nhs->count == 0 || (derived != nullptr && derived->count != nhs->count)) return EINVAL;
  if (int error = build(op, rnh, derived, nhs->count, kFuncComponentNamed)) return error;
  *out_required = 1;
  return 0;
}

int rnh_comp_fabric_distr_nh_alloc(int op, rnh_t *rnh, struct rnh_comp_idlist *derived, int *out_required) {
  if (!is_comp_with_parms(rnh)) return EINVAL;
  const uint16_t func = func_of(rnh);
  if (func == kFuncChain) return kept_derived(rnh, out_required);
  if (func != kFunc1 && func != kFunc2) return EINVAL;
  if (derived != nullptr && derived->count != kFabricDerived) return EINVAL;
  if (int error = build(op, rnh, derived, kFabricDerived, kFuncFabricNamed)) return error;
  *out_required = 1;
  return 0;
}

int rnh_comp_sorrek_derived_nh_alloc(int op, rnh_t *rnh, struct rnh_comp_idlist *derived, int *out_required) {
  return rnh_comp_fabric_distr_nh_alloc(op, rnh, derived, out_required);
}

int rnh_comp_valdri_derived_nh_alloc(int op, rnh_t *rnh, struct rnh_comp_idlist *derived, int *out_required) {
  return rnh_comp_fabric_distr_nh_alloc(op, rnh, derived, out_required);
}

// The composite holds one reference on each of its master's derived next
// hops: taken at the add, and at a change that replaces the list, since
// the replaced list's references go once the change is acknowledged and
// the new list's when the composite is released.
int rnh_comp_sarnock_derived_nh_ref(int op, rnh_t *rnh, struct rnh_comp_idlist *derived, int *out_required) {
  const rnh_comp_idlist *list = as_comp(rnh)->rnh_comp_derived_nh_list;
  if (list == nullptr) panic("Assertion %s failed!", "deriv_list");
  (void)derived;
  *out_required = 1;
  if (op != kOpAdd && op != kOpChange) return 0;
  return nh_comp_subnh_ref(list->count, list->nhs, 0, nullptr);
}

int rnh_comp_platform_proc_add(struct rnh_req *req, rnh_t *rnh) {
  if (!token_re(qrv_re_type) && !token_product(qrv_product_type)) return 0;
  if (hw_token_procs == nullptr || hw_token_procs->htp_comp_add == nullptr) return 0;
  return hw_token_procs->htp_comp_add(req, rnh);
}

int rnh_comp_platform_proc_change(struct rnh_req *req, rnh_t *rnh) {
  if (!token_re(qrv_re_type)) return 0;
  if (hw_token_procs == nullptr || hw_token_procs->htp_comp_change == nullptr) return 0;
  return hw_token_procs->htp_comp_change(req, rnh);
}

int rnh_comp_platform_proc_delete(uintptr_t a, uintptr_t b, uintptr_t c) {
  if (!token_re(qrv_re_type) && !token_product(qrv_product_type)) return 0;
  if (hw_token_procs == nullptr || hw_token_procs->htp_comp_delete == nullptr) return 0;
  return hw_token_procs->htp_comp_delete(a, b, c);
}

}  // extern "C"
