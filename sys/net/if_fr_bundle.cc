// What frame-relay devices tell the bundles that use them: a member
// device's keepalive state, the DLCIs that belong to bundles, and the
// frame-relay side of a switchover between a unit and its redundant
// partner on another device (the LMI moves with the active unit).

#include "net/if_dev.h"
#include "net/if_fr.h"
#include "net/if_mlfr.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "sys/mib.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kActive = 1;

bool debug() { return (kernel_debug_flags & 0x8) != 0; }

struct ifl_redundancy *red_of(ifl_t *ifl) { return static_cast<struct ifl_redundancy *>(ifl->ifl_redundancy); }

// The reason code of the last change of a unit's redundancy state.
void set_redundancy(ifl_t *ifl, uint32_t state, uint32_t reason) {
  if (struct ifl_redundancy *r = red_of(ifl); r != nullptr) {
    r->ifr_state = state;
    r->ifr_words[0] = reason;
  }
}

}  // namespace

extern "C" {

void fr_inform_mlfr(ifd_t *ifd, int state) {
  if (debug())
    kern_log(LOG_DEBUG, "%s: Bring %s IFD (%s --> %p) \n", "fr_inform_mlfr", state == 0 ? "up" : "down", ifd->ifd_name,
             static_cast<void *>(ifd));
  if (ifd->ifd_media.ifd_link == IFML_MFR) {
    mfr_mb_bundle_state_op(ifd, state);
    return;
  }
  fr_dlci_walk(
      ifd,
      [](struct dlci_node *n, void *arg) {
        if (n->dn_ifl->ifl_fr_lflags & FR_LF_MLFR_LINK) mlfr_linkstate_op(n->dn_ifl, *static_cast<int *>(arg));
      },
      &state);
}

int fr_nbundled(ifd_t *ifd) {
  int count = 0;
  fr_dlci_walk(
      ifd,
      [](struct dlci_node *n, void *arg) {
        if (n->dn_ifl->ifl_fr_lflags & FR_LF_MLFR_LINK) ++*static_cast<int *>(arg);
      },
      &count);
  return count;
}

bool mlfr_ifl_can_switchover(ifl_t *local, ifl_t *red, int aps_linksw) {
  ifd_t *rd = red->ifl_dev;
  const bool result = ifl_redundancy_is_active(local) && !ifl_redundancy_is_active(red) && !(rd->ifd_status & 0x1) &&
                      ((rd->ifd_status & 0x10000) || aps_linksw == 1);
  if (debug())
    kern_log(LOG_DEBUG,
             "%s: ifd_link %d, Local IFL %s.%u, Active %d, ifl_flags 0x%x, ifd_flags 0x%x, fr_lflags 0x%x, Redundant IFL "
             "%s.%u, Active %d, ifl_flags 0x%x, ifd_flags 0x%x, fr_lflags 0x%x, APS linksw %d, result %d\n",
             "mlfr_ifl_can_switchover", local->ifl_dev->ifd_media.ifd_link, local->ifl_dev->ifd_name, local->ifl_subunit,
             ifl_redundancy_is_active(local), local->ifl_status, local->ifl_dev->ifd_status, local->ifl_fr_lflags,
             rd->ifd_name, red->ifl_subunit, ifl_redundancy_is_active(red), red->ifl_status, rd->ifd_status,
             red->ifl_fr_lflags, aps_linksw, result);
  return result;
}

void mlfr_ifl_active_wait_timeout(ifl_t *ifl) {
  if (ifl_redundancy_is_active(ifl)) {
    kern_log(LOG_DEBUG, "%s: IFL %s.%u already active. Ignoring IFL wait timeout\n", "mlfr_ifl_active_wait_timeout",
             ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
    return;
  }
  if (ifl_get_redundant_ifl(ifl) != nullptr) {
    kern_log(LOG_DEBUG, "%s: Redundant IFL present for %s.%u Ignoring IFL wait timeout\n",
             "mlfr_ifl_active_wait_timeout", ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
    return;
  }
  set_redundancy(ifl, kActive, 3);
  kern_log(LOG_INFO, "%s: IFL %s.%u became active after active IFL wait timeout\n", "mlfr_ifl_active_wait_timeout",
           ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
  ifl_change(ifl, 16);
}

void mlfr_ifl_handle_switchover_status_update(ifl_t *ifl, uint32_t type) {
  if (type == 3) {
    mlfr_ifl_active_wait_timeout(ifl);
    return;
  }
  if (type != 1) return;
  ifl_t *partner = ifl_get_redundant_ifl(ifl);
  if (partner == nullptr) {
    kern_log(LOG_DEBUG, "%s: Could not find the active IFL for %s.%u\n", "mlfr_ifl_handle_switchover_status_update",
             ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
    return;
  }
  if (partner->ifl_dev->ifd_fr_state == nullptr) {
    kern_log(LOG_DEBUG, "%s: active fr ifd state not found %s.%u\n", "mlfr_ifl_handle_switchover_status_update",
             ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
    return;
  }
  (void)ml_perform_switchover(partner, ifl);
}

int mlfr_ifl_perform_switchover(ifl_t *local, ifl_t *red) {
  ifd_t *ld = local->ifl_dev, *rd = red->ifl_dev;
  fr_remove_ifd_from_list(ld);
  if (rd->ifd_fr_state != nullptr) {
    kern_log(LOG_DEBUG, "%s: Freeing the redundant ifd (%s) fr ifd state\n", "mlfr_ifl_perform_switchover", rd->ifd_name);
    fr_disable_ka_for_ifd(rd);
  }
  // The LMI state moves with its counters, sequence numbers and histories.
  rd->ifd_fr_state = ld->ifd_fr_state;
  rd->ifd_reset_ka = fr_reset_ka;
  ld->ifd_fr_state = nullptr;
  ld->ifd_reset_ka = nullptr;
  fr_add_ifd_to_list(rd);
  if (debug())
    kern_log(LOG_DEBUG, "%s: ifd (%s) flags (%x) redundant ifd (%s) flags (%x)\n", "mlfr_ifl_perform_switchover",
             ld->ifd_name, ld->ifd_status, rd->ifd_name, rd->ifd_status);
  rd->ifd_status = (rd->ifd_status & ~IFDF_KA_DOWN) | (ld->ifd_status & IFDF_KA_DOWN);
  ifd_change(rd, 2);
  if (local->ifl_fr_lflags & FR_LF_LINK_UP) {
    if (red->ifl_fr_lflags & FR_LF_LINK_UP)
      kern_log(LOG_DEBUG, "(%s): redundant ifl (%p) is already up\n", "mlfr_ifl_perform_switchover", static_cast<void *>(red));
    else
      mlfr_sw_linkstate_op(red, 0, 1);
    mlfr_sw_linkstate_op(local, 8, 1);
  } else {
    kern_log(LOG_DEBUG, "(%s): local ifl (%p) is down\n", "mlfr_ifl_perform_switchover", static_cast<void *>(local));
  }
  set_redundancy(local, IFL_REDUNDANCY_STANDBY, 0);
  set_redundancy(red, kActive, 1);
  ifl_change(red, 16);
  return 0;
}

}  // extern "C"
