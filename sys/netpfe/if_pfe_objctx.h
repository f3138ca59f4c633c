#pragma once
// The statistics contexts of families, circuits and paths: the request a
// daemon waits on and the counter blocks the engines' replies fill. Each
// hangs from its object, is made when its statistics are first asked for,
// and is freed with the object.

#include "sys/cdefs.h"
#include "sys/types.h"

struct iff;
struct ifvc;
struct ifvp;
struct pfestat_req;

struct if_pfe_iff_ctx {
  struct pfestat_req *xc_stats_req;
  uint8_t *xc_inprog, *xc_published;  // 68 bytes each
  uint8_t *xc_vpls_aux;               // the VPLS auxiliary block ("iffamily"), NULL until asked
};
struct if_pfe_ifvc_ctx {
  struct pfestat_req *vc_stats_req;
  uint8_t *vc_inprog, *vc_resid, *vc_published;  // 44 bytes each
  uint32_t vc_index;  // the index the engines know the circuit by
};
struct if_pfe_ifvp_ctx {
  struct pfestat_req *vp_stats_req;
  uint8_t *vp_published;  // 44 bytes
};

__BEGIN_DECLS
// The context of an object, made on first use; NULL for no object or no
// memory.
struct if_pfe_iff_ctx *if_pfe_iff_ctx_get(struct iff *iff);
struct if_pfe_ifvc_ctx *if_pfe_ifvc_ctx_get(struct ifvc *vc);
struct if_pfe_ifvp_ctx *if_pfe_ifvp_ctx_get(struct ifvp *vp);
// Frees the object's context and its blocks; the object's own removal
// calls these. A request still held is the waiter's to release.
void if_pfe_iff_ctx_free(struct iff *iff);
void if_pfe_ifvc_ctx_free(struct ifvc *vc);
void if_pfe_ifvp_ctx_free(struct ifvp *vp);
__END_DECLS
