// interim: the forwarding-engine route layer's prefix selection and the
// assignment of forwarding engines to next hops are not built yet. The
// engines get the first route of each prefix chain that is replicated at
// all (has a record), and a next hop keeps the engine it has.

#include "netpfe/rt_pfe_prefix.h"

#include "net/route.h"

namespace {
constexpr uint16_t kPfe = 0x0080;  // the route of its prefix the engines have

rtentry_t *first_replicated(rtentry_t *rt, rtentry_t *skip) {
  for (rtentry_t *r = rt_first(rt); r != nullptr; r = r->rt_chain)
    if (r != skip && r->rt_ifstate != nullptr) return r;
  return nullptr;
}

rtentry_t *holder(rtentry_t *rt) {
  for (rtentry_t *r = rt_first(rt); r != nullptr; r = r->rt_chain)
    if (r->rt_flags & kPfe) return r;
  return nullptr;
}
}  // namespace

__weak int rt_pfe_prefix_proc_compute(int op, struct rtentry *rt, struct rtentry **new_pfe,
                                      struct rtentry **old_pfe) {
  rtentry_t *had = holder(rt);
  if (op == RT_PFE_PREFIX_DELETE) {
    if (had != rt) return 0;
    *new_pfe = first_replicated(rt, rt);
    *old_pfe = rt;
    return 1;
  }
  rtentry_t *first = first_replicated(rt, nullptr);
  if (first == nullptr) return 0;
  if (had == first && first != rt) return 0;
  *new_pfe = first;
  *old_pfe = had;
  return 1;
}

__weak void rt_pfe_assign_nh(rnh_t *) {}
