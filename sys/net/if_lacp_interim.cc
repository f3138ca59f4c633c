// interim: the LACP machine is not built. Every event is recorded
// (if_pfe_hook_record, with the port's slot-less record as payload
// pointer), a port's mux state changes only when a caller sets it, and
// the system values are what tests set (all zero at start).

#include "net/if_lacp.h"

#include "netpfe/if_pfe_ae.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "sys/libkern.h"

namespace {
void note(const char *what, struct ae_child *port, uint32_t arg = 0) {
  if_pfe_hook_record(what, port != nullptr ? port->aec_ifd : nullptr, nullptr, arg, nullptr, 0, 0);
}
}  // namespace

extern "C" {

struct lacp_system_vars lacp_system_vars;

void lacp_initialize(void) {}
void lacp_init(struct ae_child *port) { memset(port->aec_lacp, 0, sizeof port->aec_lacp); }
void lacp_state_init(const char *, struct ifd *, struct ae_child *port) { note("lacp_state_init", port); }
void lacp_state_init_userspace(struct ae_child *port) { note("lacp_state_init_userspace", port); }
void lacp_cleanup(struct ae_child *port) { note("lacp_cleanup", port); }
void lacp_process_aggr_event(struct ae_child *port, const struct ae_lacp_options *opts) {
  note("lacp_process_aggr_event", port, opts->mode);
}
void lacp_process_port_event(struct ae_child *port) { note("lacp_process_port_event", port); }
void lacp_update_slave_state(struct ifd *member, const uint8_t *) {
  if_pfe_hook_record("lacp_update_slave_state", member, nullptr, 0, nullptr, 0, 0);
}
void lacp_update_state_userspace(struct ifd *, struct ae_child *port, const void *state) {
  memcpy(port->aec_lacp, state, sizeof port->aec_lacp);
  note("lacp_update_state_userspace", port);
}
void lacp_linkstate_ifd_change(struct ae_child *port) { note("lacp_linkstate_ifd_change", port); }

void lacp_interim_set_mux(struct ae_child *port, uint32_t state) {
  const bool was = port->aec_mux_state == AE_MUX_COLLECTING_DISTRIBUTING;
  port->aec_mux_state = state;
  if (was != (state == AE_MUX_COLLECTING_DISTRIBUTING)) ae_linkstate_ifd_change_status(port);
}

}  // extern "C"
