#pragma once
// The LACP machine of aggregated-Ethernet member links: the port record of
// a member is its bundle's link-table entry (struct ae_child), whose
// fields beyond the bundle's own belong to the machine.
// interim: the LACP machine is not built; if_lacp_interim.cc records the
// events it is given, sets a port's mux state when asked to and leaves the
// system values at what tests set.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ae_child;
struct ae_lacp_options;
struct ifd;

// The LACP layer's system values: its address, the system priority and
// the collector maximum delay it sends in its collector TLV.
struct lacp_system_vars {
  uint8_t addr[6];
  uint32_t prio;
  uint16_t collector_max_delay;
};

__BEGIN_DECLS
extern struct lacp_system_vars lacp_system_vars;
void lacp_initialize(void);
void lacp_init(struct ae_child *port);
void lacp_state_init(const char *member, struct ifd *bundle, struct ae_child *port);
void lacp_state_init_userspace(struct ae_child *port);
void lacp_cleanup(struct ae_child *port);
void lacp_process_aggr_event(struct ae_child *port, const struct ae_lacp_options *opts);
void lacp_process_port_event(struct ae_child *port);
void lacp_update_slave_state(struct ifd *member, const uint8_t *block);
void lacp_update_state_userspace(struct ifd *bundle, struct ae_child *port, const void *state);
void lacp_linkstate_ifd_change(struct ae_child *port);

// ---- the stand-in's own controls ----
// Sets the port's mux state; a change into or out of collecting and
// distributing is passed to the bundle (ae_linkstate_ifd_change_status).
void lacp_interim_set_mux(struct ae_child *port, uint32_t state);
__END_DECLS
