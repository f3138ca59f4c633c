#pragma once
// What the forwarding-engine device configuration installs and calls of
// the link layers: the frame-relay, PPP, multilink, Cisco HDLC, dialer,
// ATM and TDM operations of a device and its keepalives, and the release
// of a shared-uplink record (the frame-relay state is if_fr.h's).

#include "net/if_fr.h"
#include "net/if_spppsubr.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct ifvc;

__BEGIN_DECLS
// ---- dialer, ATM (Cisco HDLC and PPP: net/if_spppsubr.h) ----
int dialer_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
void if_pfe_atm_ifd_iffdown(ifd_t *ifd);
// ---- PPP and multilink ----
void mlppp_bl_input(ifd_t *ifd, struct mbuf *m);
void mlfr_bl_input(ifd_t *ifd, struct mbuf *m);
bool is_mlfr_lsrha_link(const ifl_t *ifl);
int uppp_ifl_change_callback(ifl_t *ifl, uint32_t change, uint32_t flags, int from_ifd);
// ---- TDM ----
void tdm_input(ifd_t *ifd, struct mbuf *m);
int tdm_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
// The place of a TDM unit (made by tdm_iflconfig) where the cross-connect
// layer may hang a route-node block (M_RNODE); the unit's delete frees it.
void **tdm_ifl_rnode(ifl_t *ifl);
int tdm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);

__END_DECLS
