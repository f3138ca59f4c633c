// interim: only the service cards' drivers give a device its forwarding
// context, the statistics records of families, circuits and paths and the
// platform hooks of the interface core and drivers are not built yet.
// A device or unit without a context gets a bare one when its statistics
// first need it; the records of families, circuits and paths are kept in
// lists beside their objects, and the hooks record what they were handed.

#include "netpfe/pfe_stat87b_interim.h"

#include "netpfe/if_pfe_qstats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

// ---- forwarding contexts ----

namespace {

struct if_pfe_iff_ctx *iff_ctxs;
struct if_pfe_ifvc_ctx *ifvc_ctxs;
struct if_pfe_ifvp_ctx *ifvp_ctxs;

template <typename T>
T *zalloc() {
  return static_cast<T *>(malloc(sizeof(T), M_IFSTAT, M_NOWAIT | M_ZERO));
}

template <typename T, typename O>
T *ctx_get(T *&head, O *obj, O *T::*key, T *T::*next) {
  if (obj == nullptr) return nullptr;
  for (T *c = head; c != nullptr; c = c->*next)
    if (c->*key == obj) return c;
  T *c = zalloc<T>();
  if (c == nullptr) return nullptr;
  c->*key = obj;
  c->*next = head;
  head = c;
  return c;
}

void release(void *p) {
  if (p != nullptr) free(p, M_IFSTAT);
}

}  // namespace

extern "C" {

__weak struct if_pfe_ifd_context *if_pfe_ifd_context_get(struct ifd *ifd) {
  if (ifd == nullptr) return nullptr;
  if (ifd->ifd_pfe == nullptr)
    ifd->ifd_pfe = static_cast<struct if_pfe_ifd_context *>(
        malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_NOWAIT | M_ZERO));
  return ifd->ifd_pfe;
}

__weak struct if_pfe_ifl_context *if_pfe_ifl_context_get(struct ifl *ifl) {
  if (ifl == nullptr) return nullptr;
  if (ifl->ifl_pfe == nullptr) (void)if_pfe_ifl_add(ifl);
  return ifl->ifl_pfe;
}

__weak struct if_pfe_iff_ctx *if_pfe_iff_ctx_get(struct iff *iff) {
  return ctx_get(iff_ctxs, iff, &if_pfe_iff_ctx::xc_iff, &if_pfe_iff_ctx::xc_next);
}
__weak struct if_pfe_ifvc_ctx *if_pfe_ifvc_ctx_get(struct ifvc *vc) {
  return ctx_get(ifvc_ctxs, vc, &if_pfe_ifvc_ctx::vc_ifvc, &if_pfe_ifvc_ctx::vc_next);
}
__weak struct if_pfe_ifvp_ctx *if_pfe_ifvp_ctx_get(struct ifvp *vp) {
  return ctx_get(ifvp_ctxs, vp, &if_pfe_ifvp_ctx::vp_ifvp, &if_pfe_ifvp_ctx::vp_next);
}

__weak void if_pfe_ctx_stat87b_reset(void) {
  while (struct if_pfe_iff_ctx *c = iff_ctxs) {
    iff_ctxs = c->xc_next;
    release(c->xc_inprog);
    release(c->xc_published);
    release(c);
  }
  while (struct if_pfe_ifvc_ctx *c = ifvc_ctxs) {
    ifvc_ctxs = c->vc_next;
    release(c->vc_inprog);
    release(c->vc_resid);
    release(c->vc_published);
    release(c);
  }
  while (struct if_pfe_ifvp_ctx *c = ifvp_ctxs) {
    ifvp_ctxs = c->vp_next;
    release(c->vp_published);
    release(c);
  }
}

// ---- platform hooks ----

struct if_pfe_hook_call if_pfe_hook_calls[IF_PFE_HOOK_CALLS];
int if_pfe_hook_ncalls;

void if_pfe_hook_record(const char *what, struct ifd *ifd, struct ifl *ifl, uint32_t arg, const void *payload,
                        size_t len, uint16_t subtype) {
  if (if_pfe_hook_ncalls == IF_PFE_HOOK_CALLS) return;
  struct if_pfe_hook_call &c = if_pfe_hook_calls[if_pfe_hook_ncalls++];
  c = {what, ifd, ifl, arg, subtype, {}};
  if (payload != nullptr) memcpy(c.payload, payload, len < sizeof c.payload ? len : sizeof c.payload);
}

int if_pfe_hook_count(const char *what) {
  int n = 0;
  for (int i = 0; i < if_pfe_hook_ncalls; i++) n += strcmp(if_pfe_hook_calls[i].what, what) == 0;
  return n;
}

}  // extern "C"
