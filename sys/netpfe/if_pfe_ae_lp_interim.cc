// interim: the link-protection and redundant-Ethernet state machines are
// not built, nor is the fabric's remote-chassis message: their events,
// commands and timer stops are recorded (if_pfe_hook_record) and change
// no state; a LACP mode change re-evaluates every member without them.

#include "net/if_ether_ae.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe_ae.h"
#include "net/if_dev.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {

// Records the link-protection byte and announces the device. No member event is raised and
// ae_lp_state is left alone.
void update_link_prot_status(ifd_t *ifd) {
  if_pfe_hook_record("update_link_prot_status", ifd, nullptr, aeifd_of(ifd)->ae_agg_config[9], nullptr, 0, 0);
  ifd_change(ifd, 1);
}

void update_child_link_status(ifd_t *ifd) {
  aeifd_t *ae = aeifd_of(ifd);
  const uint16_t mode = ae->aeifd_lacp.options.mode;
  // The limit is tested against both bounds on each pass, so a zero or negative agg_max_links
  // visits no member.
  for (int i = 0; i < agg_max_links && i < AE_LINK_SLOTS; i++) {
    struct ae_child *c = &ae->ae_links[i];
    if (c->aec_ifd == nullptr) continue;
    // Done before the driver-state test, so a member without Ethernet driver state still has its
    // link status re-evaluated.
    ae_linkstate_ifd_change_status(c);
    uint8_t *st = ether_ifd_drv_state(c->aec_ifd);
    if (st == nullptr) continue;
    if (mode == AE_LACP_OFF) {
      // The flag is the inverse of LACP running. Going from on to off announces the member once,
      // and repeated calls with LACP off stay quiet; with LACP on each call announces it.
      const bool was = st[AE_ETHER_LACP_OFF] != 0;
      st[AE_ETHER_LACP_OFF] = 1;
      if (!was) ifd_change(c->aec_ifd, 1);
    } else {
      st[AE_ETHER_LACP_OFF] = 0;
      ifd_change(c->aec_ifd, 1);
    }
  }
}

// A missing item is still refused with EINVAL. Any other command is recorded and reported as
// success, whatever it asks for.
int ae_link_prot_command(ifd_t *ifd, const void *item) {
  if (item == nullptr) {
    kern_log(LOG_WARNING, "%s: info NULL for TLV %u (%s)\n", "if_pfe_ae_ifdconfig_tlv", AE_TLV_LINK_PROT_CMD,
             ifd->ifd_name);
    return EINVAL;
  }
  if_pfe_hook_record("ae_link_prot_command", ifd, nullptr, 0, nullptr, 0, 0);
  return 0;
}

// The event number is kept in the record, so a reader can tell a configuration event (10) from a
// member event.
void if_pfe_reth_handle_event(ifd_t *ifd, int event) {
  if_pfe_hook_record("if_pfe_reth_handle_event", ifd, nullptr, static_cast<uint32_t>(event), nullptr, 0, 0);
}

void if_pfe_ae_lp_stop_active_timer(ifd_t *ifd) {
  if_pfe_hook_record("if_pfe_ae_lp_stop_active_timer", ifd, nullptr, 0, nullptr, 0, 0);
}

void if_pfe_reth_stop_hold_timer(ifd_t *ifd) {
  if_pfe_hook_record("if_pfe_reth_stop_hold_timer", ifd, nullptr, 0, nullptr, 0, 0);
}

void if_pfe_ae_handle_event(ifd_t *ifd, int event) {
  if_pfe_hook_record("if_pfe_ae_handle_event", ifd, nullptr, static_cast<uint32_t>(event), nullptr, 0, 0);
}

// Works on real state: the entry's flag follows ae_lp_state, and an entry whose role is neither 1
// nor 2 is untouched.
void if_pfe_ae_activate_link(ifd_t *bundle, struct ae_child *entry) {
  const uint8_t state = aeifd_of(bundle)->ae_lp_state;
  if (entry->aec_role == 1) entry->aec_active = state == LINK_PROT_STATE_PRIMARY_ACTIVE;
  if (entry->aec_role == 2) entry->aec_active = state == LINK_PROT_STATE_BACKUP_ACTIVE;
}

int if_msg_fab_remote_chas_chg_request(ifd_t *ifd) {
  // The record takes the 8 bytes of ae_remote_chassis, so the caller must store the new value
  // before calling.
  if_pfe_hook_record("if_msg_fab_remote_chas_chg_request", ifd, nullptr, 0, aeifd_of(ifd)->ae_remote_chassis, 8, 174);
  return 0;
}

}  // extern "C"
