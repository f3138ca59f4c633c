// The tap's discard-sample setting the system-configuration object carries.
// interim: the forwarding-engine interface drivers are not written yet; the
// setting is a variable of its own here, and no platform forbids it, until
// those drivers bring it.

#include "idl/sysconf_idl.h"
#include "netrtsock/rtsock_sysconf.h"
#include "sys/libkern.h"

uint32_t if_pfe_tap_discard_sample;

void if_pfe_tap_discard_sample_get(struct rts_sysconf_msg *msg) { msg->discard_listener = if_pfe_tap_discard_sample; }

void if_pfe_tap_discard_sample_set(struct rts_sysconf_msg *msg) {
  if (msg->discard_listener == if_pfe_tap_discard_sample) return;
  if_pfe_tap_discard_sample = msg->discard_listener;
  rts_sysconf_ifstate_change(SYSCONF_TAP_DISCARD);
}
