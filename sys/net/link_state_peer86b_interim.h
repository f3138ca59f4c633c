#pragma once
// Link and call events a forwarding engine reports for dial-on-demand,
// PPPoE and modem interfaces.
// interim: goes when the modem layer is written; its stand-in in
// link_state_peer86b_interim.cc records each event (PPPoE's handler is
// net/if_pppoe_var.h, the dialer's net/if_dialer.h).

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
int modem_call_state_handler(int event, int caller, uint32_t index);

struct link_state_event {
  const char *handler;
  int event, caller;
  uint32_t index;
};
#define LINK_STATE_EVENTS_MAX 16
extern struct link_state_event link_state_events[LINK_STATE_EVENTS_MAX];
extern int link_state_nevents;
extern int link_state_result;  // what the recording handlers answer
void link_state_events_reset(void);
__END_DECLS
