#pragma once
// Replication records of virtual paths and circuits: the snapshots kept
// once one is gone and the producer hooks the link layers call.

#include "net/if_atm.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifvc;
struct ifvp;
struct rts_ifstate;

#define RTS_IFSTATE_IFVP 22
#define RTS_IFSTATE_IFVC 24
#define RTS_IFVP_INFO_LEN 4
#define RTS_IFVC_INFO_LEN 12

struct rts_ifvp_snap {
  uint16_t avpi;
  uint16_t dev_index;
  uint16_t slot;
  struct rts_ifstate *dev_ifstate;
};

struct rts_ifvc_snap {
  uint32_t vcdlci;
  uint32_t ifl_index;
  uint32_t ip_dst;
  uint16_t dev_index;
  uint16_t slot;
  struct rts_ifstate *ifl_ifstate;
  struct ifvc_l2_ident l2;
};

__BEGIN_DECLS
void rts_ifvp_ifstate_attach(struct ifvp *vp);
void rts_ifvp_ifstate_change(struct ifvp *vp);
void rts_ifvp_ifstate_detach(struct ifvp *vp);
void rts_ifvc_ifstate_attach(struct ifvc *vc);
void rts_ifvc_ifstate_change(struct ifvc *vc);
void rts_ifvc_ifstate_detach(struct ifvc *vc);
void rts_ifvc_fill_l2_specific_del_ident(struct ifvc *vc, struct rts_ifvc_snap *snap);
const struct rts_ifvp_snap *rts_ifvp_snapshot(struct rts_ifstate *ifs);
const struct rts_ifvc_snap *rts_ifvc_snapshot(struct rts_ifstate *ifs);
__END_DECLS
