// The forwarding-engine settings the system-configuration object carries:
// the tap's discard-sample setting and the packet-transport map and output
// mask.
// interim: the forwarding-engine interface drivers and peers are not
// written yet; the settings are variables of their own here, and no
// platform forbids the tap setting, until those layers bring them.

#include "idl/sysconf_idl.h"
#include "netrtsock/rtsock_sysconf.h"
#include "sys/libkern.h"

uint32_t if_pfe_tap_discard_sample;
uint8_t current_ttp_map[6];
uint32_t ttp_output_mask;

void if_pfe_tap_discard_sample_get(struct rts_sysconf_msg *msg) { msg->discard_listener = if_pfe_tap_discard_sample; }

void if_pfe_tap_discard_sample_set(struct rts_sysconf_msg *msg) {
  if (msg->discard_listener == if_pfe_tap_discard_sample) return;
  if_pfe_tap_discard_sample = msg->discard_listener;
  rts_sysconf_ifstate_change(SYSCONF_TAP_DISCARD);
}

void if_pfe_ttp_map_get(struct rts_sysconf_msg *msg) { memcpy(msg->ttp_map.slot, current_ttp_map, 6); }

// The map is stored and announced even when it is unchanged.
void if_pfe_ttp_map_set(struct rts_sysconf_msg *msg) {
  memcpy(current_ttp_map, msg->ttp_map.slot, 6);
  rts_sysconf_ifstate_change(SYSCONF_TTP_MAP);
}

void if_pfe_ttp_outputmask_get(struct rts_sysconf_msg *msg) { msg->ttp_out_mask = ttp_output_mask; }

void if_pfe_ttp_outputmask_set(struct rts_sysconf_msg *msg) {
  if (msg->ttp_out_mask == ttp_output_mask) return;
  ttp_output_mask = msg->ttp_out_mask;
  rts_sysconf_ifstate_change(SYSCONF_TTP_OUTMASK);
}
