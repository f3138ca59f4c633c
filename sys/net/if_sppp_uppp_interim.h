#pragma once
// What the serial PPP layer calls of the user-space PPP, multilink and
// dialer layers.
// interim: those layers are not built here; if_sppp_uppp_interim.cc gives
// each call its least working form (no daemon channel, no state records,
// no bundles, no dialers).

#include "net/if_spppsubr.h"

__BEGIN_DECLS
// A unit whose link state the unit itself keeps (PPP over ATM, frame
// relay and PPPoE): keepalive failure takes the unit down, not its device.
bool is_mp_ppp_ifl(ifl_t *ifl);
int uppp_ifl_add(ifd_t *ifd, ifl_t *ifl, uint32_t flags, const struct sppp_ka_values *ka);
[[nodiscard]] int uppp_ifl_add_handle_tlvs(ifl_t *ifl, struct iflconfig_req *req);
[[nodiscard]] int uppp_ifl_change(ifl_t *ifl, struct iflconfig_req *req, uint32_t *change);
void uppp_ifl_change_flags(ifl_t *ifl, uint32_t flags, uint32_t *change);
void uppp_ifl_delete(ifl_t *ifl);
void uppp_ifl_cleanup(ifl_t *ifl);
// A control frame for the daemon, starting at its protocol field; consumed.
void uppp_ifl_sendto_daemon(ifl_t *ifl, struct mbuf *m);
void uppp_ifl_set_linkup(ifl_t *ifl, int up);
// Sends a control packet: protocol, code, identifier and data.
int uppp_cp_send(ifl_t *ifl, uint16_t proto, uint8_t code, uint8_t id, uint16_t len, const void *data);
uint32_t uppp_ifl_get_magicnum(ifl_t *ifl);
bool uppp_ifl_keepalive_config(ifl_t *ifl, const struct sppp_ka_values *ka);
int uppp_ifl_reset_ka(ifl_t *ifl, ifd_t *ifd, uint32_t bits);
uint32_t uppp_get_mru(ifl_t *ifl);
void ml_update_bundle_ka(ifl_t *ifl);
// Of the multilink layer (net/if_ml.h, whose link flags are its own).
void ml_handle_delete_from_link(ifl_t *ifl);
void uppp_link_op(ifl_t *ifl, int op);
// A dialer unit that is dialing or hanging up.
bool dialer_ifl_in_call_change(ifl_t *ifl);
// How many control frames the stand-in of the daemon channel dropped.
extern uint32_t sppp_interim_daemon_drops;
__END_DECLS
