#pragma once
// What the statistics requests and the interface-management replies call
// of the forwarding-side interface core and its drivers while those are
// being built.
// interim: only the service cards' drivers give a device its forwarding
// context yet, the statistics records of families, circuits and paths and the platform
// hooks of the interface core and drivers are not built; the stand-ins of
// pfe_stat87b_interim.cc serve until they are.

#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct iff;
struct ifvc;
struct ifvp;
struct ipc_msg_hdr;
struct pfe_peer;
struct if_pfe_counters;
struct if_pfe_ifstats;
struct if_pfe_q_counter_block;

__BEGIN_DECLS
// ---- forwarding contexts ----

// interim: of the drivers that give a device its context at creation only
// the service cards' are built; a device without one gets a bare context on first use, and a
// unit its context through if_pfe_ifl_add.
struct if_pfe_ifd_context *if_pfe_ifd_context_get(struct ifd *ifd);
struct if_pfe_ifl_context *if_pfe_ifl_context_get(struct ifl *ifl);

// interim: the statistics a unit's VPLS family, a circuit and a path keep.
struct if_pfe_iff_ctx {
  struct iff *xc_iff;
  struct pfestat_req *xc_stats_req;
  uint8_t *xc_inprog, *xc_published;  // 68 bytes each
  struct if_pfe_iff_ctx *xc_next;
};
struct if_pfe_ifvc_ctx {
  struct ifvc *vc_ifvc;
  struct pfestat_req *vc_stats_req;
  uint8_t *vc_inprog, *vc_resid, *vc_published;  // 44 bytes each
  uint32_t vc_index;  // the index the engines know the circuit by
  struct if_pfe_ifvc_ctx *vc_next;
};
struct if_pfe_ifvp_ctx {
  struct ifvp *vp_ifvp;
  struct pfestat_req *vp_stats_req;
  uint8_t *vp_published;  // 44 bytes
  struct if_pfe_ifvp_ctx *vp_next;
};

// The context of an object, created on first use; NULL only for no object.
struct if_pfe_iff_ctx *if_pfe_iff_ctx_get(struct iff *iff);
struct if_pfe_ifvc_ctx *if_pfe_ifvc_ctx_get(struct ifvc *vc);
struct if_pfe_ifvp_ctx *if_pfe_ifvp_ctx_get(struct ifvp *vp);
void if_pfe_ctx_stat87b_reset(void);

// ---- platform hooks of the interface core and drivers ----

// The hooks' record of what they were handed, for tests.
struct if_pfe_hook_call {
  const char *what;
  struct ifd *ifd;
  struct ifl *ifl;
  uint32_t arg;
  uint16_t subtype;
  uint8_t payload[48];
};
#define IF_PFE_HOOK_CALLS 64
extern struct if_pfe_hook_call if_pfe_hook_calls[IF_PFE_HOOK_CALLS];
extern int if_pfe_hook_ncalls;
int if_pfe_hook_count(const char *what);
void if_pfe_hook_record(const char *what, struct ifd *ifd, struct ifl *ifl, uint32_t arg, const void *payload,
                        size_t len, uint16_t subtype);
__END_DECLS
