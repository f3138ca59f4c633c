// The statistics contexts of families, circuits and paths (see
// if_pfe_objctx.h).

#include "netpfe/if_pfe_objctx.h"

#include "net/if_atm.h"
#include "net/if_var.h"
#include "sys/malloc.h"

namespace {

// Hands out statistics contexts on demand: a getter fills an empty slot with zeroed memory or
// returns the context already there. The allocation does not wait, so a getter can return NULL
// even for a valid object. Each free routine releases the blocks, then the context that points to
// them, and clears the slot, so a second free does nothing and a later get starts afresh.
template <typename T>
T *made(T *&slot) {
  if (slot == nullptr) slot = static_cast<T *>(malloc(sizeof(T), M_IFSTAT, M_NOWAIT | M_ZERO));
  return slot;
}

void release(void *p) {
  if (p != nullptr) free(p, M_IFSTAT);
}

}  // namespace

extern "C" {

struct if_pfe_iff_ctx *if_pfe_iff_ctx_get(struct iff *iff) {
  return iff != nullptr ? made(iff->iff_pfe_stats) : nullptr;
}
struct if_pfe_ifvc_ctx *if_pfe_ifvc_ctx_get(struct ifvc *vc) {
  return vc != nullptr ? made(vc->ifvc_pfe_stats) : nullptr;
}
struct if_pfe_ifvp_ctx *if_pfe_ifvp_ctx_get(struct ifvp *vp) {
  return vp != nullptr ? made(vp->ifvp_pfe_stats) : nullptr;
}

void if_pfe_iff_ctx_free(struct iff *iff) {
  struct if_pfe_iff_ctx *c = iff->iff_pfe_stats;
  if (c == nullptr) return;
  release(c->xc_inprog);
  release(c->xc_published);
  // This block is of another malloc type, so it cannot go through release(), which returns memory
  // to M_IFSTAT.
  if (c->xc_vpls_aux != nullptr) free(c->xc_vpls_aux, M_IFFAMILY);
  release(c);
  iff->iff_pfe_stats = nullptr;
}

void if_pfe_ifvc_ctx_free(struct ifvc *vc) {
  struct if_pfe_ifvc_ctx *c = vc->ifvc_pfe_stats;
  if (c == nullptr) return;
  release(c->vc_inprog);
  release(c->vc_resid);
  release(c->vc_published);
  release(c);
  vc->ifvc_pfe_stats = nullptr;
}

void if_pfe_ifvp_ctx_free(struct ifvp *vp) {
  struct if_pfe_ifvp_ctx *c = vp->ifvp_pfe_stats;
  if (c == nullptr) return;
  release(c->vp_published);
  release(c);
  vp->ifvp_pfe_stats = nullptr;
}

}  // extern "C"
