#pragma once
// Waits for a forwarding engine's reply about an interface object, which
// tell a caller whether the object it waited for still exists, and the
// statistics requests of devices, units and circuits built on them and on
// the request tracker. The waits and wakeups are also the entry points of
// the reply handlers of loadable drivers.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifallstats;
struct ifvc;

// How long a wait sleeps before it checks the object again, in ticks.
#define IF_PFE_WAIT_TICKS 100

// Statistics TLVs of a unit with queue statistics.
#define IF_PFE_TLV_IFL_Q_WORD 179
#define IF_PFE_TLV_IFL_EGRESS_Q 107
#define IF_PFE_TLV_IFL_EGRESS_Q_SAVED 108
#define IF_PFE_TLV_IFL_INGRESS_Q 173
#define IF_PFE_TLV_IFL_INGRESS_Q_SAVED 174

__BEGIN_DECLS
// Each sleeps on its channel for at most IF_PFE_WAIT_TICKS and gives 0
// when woken, EWOULDBLOCK when the time passed, ENOENT when the object was
// deleted or replaced meanwhile.
int if_pfe_ifd_tsleep(ifd_t *ifd, const char *name);
int if_pfe_ifd_generic_tsleep(ifd_t *ifd, void *chan, const char *name);
int if_pfe_ifd_qs_tsleep(void *chan, ifd_t *ifd, const char *name);
int if_pfe_ifl_tsleep(ifl_t *ifl, const char *name);
int if_pfe_iff_tsleep(iff_t *iff, const char *name);
int if_pfe_ifvc_tsleep(ifl_t *ifl, struct ifvc *vc, const char *name);
void if_pfe_ifd_wakeup(ifd_t *ifd);
void if_pfe_ifd_generic_wakeup(void *chan);
void if_pfe_ifd_qs_wakeup(void *chan);
void if_pfe_ifl_wakeup(ifl_t *ifl);
void if_pfe_iff_wakeup(iff_t *iff);
void if_pfe_ifvc_wakeup(struct ifvc *vc);

// Statistics requests: 0 or an errno (-1 where the unit's queue
// statistics cannot be reported).
int ifd_get_traffic_stats(void *unused, int kind, struct ifallstats *rec, ifd_t *ifd);
int if_pfe_iflstat(ifd_t *ifd, int op, ifl_t *ifl, int unused, struct ifallstats *rec);
int if_pfe_vcstats(ifl_t *ifl, void *unused, struct ifvc *vc, int unused2, uint32_t circuit);
int if_pfe_fr_dlcistats(ifl_t *ifl, int op, struct ifvc *vc, int flag);
__END_DECLS
