// Which members of an aggregated-Ethernet device may carry traffic beyond
// their usability: the link-protection machine of an ae bundle (one
// primary, one backup, exactly one active, with the 10 s wait for the
// primary and the operator's switch and revert) and the redundancy machine
// of a reth device (the members on the active chassis, with the 11 s hold
// after an active member is lost).

#include "idl/rts_idl.h"
#include "net/if_dev.h"
#include "net/if_ether_ae.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/qrv_caps.h"
#include "platform/qrv_mcluster.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Events 2 to 9 concern a member link, while 0, 10 and 11 are handed the aggregate device itself.
// if_pfe_ae_handle_event() compares ranges of these numbers (4 to 8 all mean that the member gives
// up its active role), so renumbering one changes which branch it takes.
constexpr int kEvReset = 0, kEvCiffAdd = 2, kEvCifdUp = 3, kEvCifdDown = 4, kEvCiffDelete = 6,
              kEvRequestSwitch = 7, kEvRequestRevert = 8, kEvCifdAdd = 9, kEvRethConfig = 10,
              kEvRethHoldExpired = 11;
constexpr int kActiveLinkSecs = 10, kRethHoldSecs = 11;
constexpr uint8_t kCmdSwitch = 1, kCmdRevert = 2;
constexpr size_t kFpcPrefix = 3;  // "fe" and its separator
constexpr size_t kNameScan = 60;

// Despite its name this has nothing to do with the backup link of a bundle: it is the replication
// role reported by qrv_backup_replicated(). Where it holds, the machines below arm no
// link-protection timer and take no operator command.
bool backup() { return qrv_backup_replicated(); }
// Clamped to 0..AE_LINK_SLOTS, so a negative limit gives no iterations and a large one cannot
// index past ae_links. The event machines count with ae_max_links; the two update functions use
// agg_slots() instead.
int ae_slots() { return ae_max_links < AE_LINK_SLOTS ? (ae_max_links > 0 ? ae_max_links : 0) : AE_LINK_SLOTS; }
int agg_slots() { return agg_max_links < AE_LINK_SLOTS ? (agg_max_links > 0 ? agg_max_links : 0) : AE_LINK_SLOTS; }
// Either source is enough: byte 9 of the aggregate configuration or the link_prot field of the
// LACP options.
bool link_protection(const aeifd_t *ae) { return ae->ae_agg_config[9] != 0 || ae->aeifd_lacp.options.link_prot != 0; }
uint32_t trace_flags(const ifd_t *ifd) { return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0; }

// Used for log text alone. Events 0, 10 and 11 have no case and print as UNKNOWN.
const char *ev_name(int ev) {
  switch (ev) {
    case kEvCiffAdd: return "AE_CIFF_ADD";
    case kEvCifdUp: return "AE_CIFD_UP";
    case kEvCifdDown: return "AE_CIFD_DOWN";
    case 5: return "AE_CIFD_DELETE";
    case kEvCiffDelete: return "AE_CIFF_DELETE";
    case kEvRequestSwitch: return "AE_REQUEST_SWITCH";
    case kEvRequestRevert: return "AE_REQUEST_REVERT";
    case kEvCifdAdd: return "AE_CIFD_ADD";
    default: return "UNKNOWN";
  }
}

int walk_iffchg(void *arg, ifl_t *ifl) { return if_pfe_ae_send_iffchg(arg, ifl); }
int walk_state(void *arg, ifl_t *ifl) { return ae_bundlestate_ifl_change(arg, ifl); }
int walk_nexthops(void *arg, ifl_t *ifl) { return if_pfe_ae_chk_nexthops(arg, ifl); }

// The bundle and its units are re-evaluated and their next hops sent again.
void reevaluate(ifd_t *bundle) {
  ae_bundlestate_ifd_change(bundle);
  ifl_walk(bundle, walk_state, nullptr);
  ifl_walk(bundle, walk_nexthops, nullptr);
}

void active_link_timeout(void *arg) { if_pfe_active_link_timeout(static_cast<ifd_t *>(arg)); }
void reth_hold_timeout(void *arg) { if_pfe_reth_hold_timeout(static_cast<ifd_t *>(arg)); }

// Whether a reth member sits on the active chassis.
bool reth_active(const aeifd_t *ae, ifd_t *member, int *chassis) {
  *chassis = nmchassis_global_fpc_slot_to_chassis_id(reth_get_fpc(member));
  return ae->ae_reth && (ae->ae_active_chassis == 1 || ae->ae_active_chassis == 2) && *chassis == ae->ae_active_chassis;
}

// The common checks of a member's event: its bundle and its entry.
struct ae_child *member_entry(const char *fn, ifd_t *member, int event) {
  ifd_t *bundle = member->ifd_bundle;
  if (bundle == nullptr) {
    kern_log(LOG_DEBUG, "%s: ifd %s is not part of aggr ifd, event %s\n", fn, member->ifd_name, ev_name(event));
    return nullptr;
  }
  struct ae_child *c = ae_child_of(bundle, member);
  if (c == nullptr) {
    kern_log(LOG_ERR, "%s: Error!!, aec_ifd not set!!, ifd %s, aggifd %s\n", fn, member->ifd_name, bundle->ifd_name);
    return nullptr;
  }
  return c;
}

}  // namespace

extern "C" {

const char *link_prot_state_to_str(uint8_t state) {
  switch (state) {
    case LINK_PROT_STATE_WAIT_FOR_PRIMARY: return "LINK_PROT_STATE_WAIT_FOR_PRIMARY";
    case LINK_PROT_STATE_PRIMARY_ACTIVE: return "LINK_PROT_STATE_PRIMARY_ACTIVE";
    case LINK_PROT_STATE_BACKUP_ACTIVE: return "LINK_PROT_STATE_BACKUP_ACTIVE";
    case LINK_PROT_STATE_NONE_ACTIVE: return "LINK_PROT_STATE_NONE_ACTIVE";
    default: return "INVALID";
  }
}

// Both results are -1 unless a filled slot has role 1 (primary) or 2 (backup). Empty slots are
// skipped whatever role they still hold, and if two slots share a role the higher index wins.
void get_primary_backup_ind(ifd_t *bundle, int *primary, int *backup_slot) {
  *primary = *backup_slot = -1;
  if (bundle == nullptr) {
    kern_log(LOG_ERR, "%s: agg_ifd NULL!!\n", "get_primary_backup_ind");
    return;
  }
  aeifd_t *ae = aeifd_of(bundle);
  for (int i = 0; i < ae_slots(); i++) {
    if (ae->ae_links[i].aec_ifd == nullptr) continue;
    if (ae->ae_links[i].aec_role == 1) *primary = i;
    if (ae->ae_links[i].aec_role == 2) *backup_slot = i;
  }
}

int ae_is_primary_up(ifd_t *bundle) {
  int p, b;
  get_primary_backup_ind(bundle, &p, &b);
  // The index test comes first: with a null bundle or no primary, p is -1 and neither aeifd_of()
  // nor ae_links is touched.
  return p >= 0 && ae_check_if_link_up(aeifd_of(bundle)->ae_links[p].aec_ifd);
}

int ae_is_backup_up(ifd_t *bundle) {
  int p, b;
  get_primary_backup_ind(bundle, &p, &b);
  return b >= 0 && ae_check_if_link_up(aeifd_of(bundle)->ae_links[b].aec_ifd);
}

// Derives one entry's flag from the state already held and changes no state. In BACKUP_ACTIVE a
// role 1 entry gets 0 and a role 2 entry gets 1; an entry of any other role keeps its flag.
void if_pfe_ae_activate_link(ifd_t *bundle, struct ae_child *entry) {
  const uint8_t state = aeifd_of(bundle)->ae_lp_state;
  if (entry->aec_role == 1) entry->aec_active = state == LINK_PROT_STATE_PRIMARY_ACTIVE;
  if (entry->aec_role == 2) entry->aec_active = state == LINK_PROT_STATE_BACKUP_ACTIVE;
}

// The entry must be an element of this bundle's ae_links, because it is found by address, and it
// must have a device for the log line. Clearing every other slot keeps a single active link. Any
// role but 2 yields PRIMARY_ACTIVE.
void ae_make_link_active(ifd_t *bundle, struct ae_child *entry) {
  aeifd_t *ae = aeifd_of(bundle);
  for (int i = 0; i < ae_slots(); i++) ae->ae_links[i].aec_active = &ae->ae_links[i] == entry ? 1 : 0;
  kern_log(LOG_INFO, "%s: Made link %s active one\n", bundle->ifd_name, entry->aec_ifd->ifd_name);
  ae->ae_lp_state = entry->aec_role == 2 ? LINK_PROT_STATE_BACKUP_ACTIVE : LINK_PROT_STATE_PRIMARY_ACTIVE;
  reevaluate(bundle);
}

// ---- link protection ----

void if_pfe_ae_lp_start_active_timer(ifd_t *bundle) {
  aeifd_t *ae = aeifd_of(bundle);
  if (!link_protection(ae) || ae->ae_lp_state != LINK_PROT_STATE_WAIT_FOR_PRIMARY) return;
  ae->ae_lp_timer = timeout(active_link_timeout, bundle, kActiveLinkSecs * hz);
  ae->ae_lp_timer_armed = 1;
  kern_log(LOG_DEBUG, "%s Starting timer on %s\n", "if_pfe_ae_lp_start_active_timer", bundle->ifd_name);
}

// Works only while the state is still WAIT_FOR_PRIMARY, so a caller must stop the timer before it
// stores the next state; the other way round this returns early and the callout stays pending.
void if_pfe_ae_lp_stop_active_timer(ifd_t *bundle) {
  aeifd_t *ae = aeifd_of(bundle);
  if (!link_protection(ae) || ae->ae_lp_state != LINK_PROT_STATE_WAIT_FOR_PRIMARY || !ae->ae_lp_timer_armed) return;
  untimeout(active_link_timeout, bundle, ae->ae_lp_timer);
  ae->ae_lp_timer_armed = 0;
  kern_log(LOG_DEBUG, "%s Stopping timer on %s\n", "if_pfe_ae_lp_stop_active_timer", bundle->ifd_name);
}

// Looks at the armed flags alone, not at the configuration or the state as the two stop functions
// do, so it cancels callouts that those would leave pending. Both callouts carry the bundle
// pointer as their argument.
void ae_lp_cancel_timers(ifd_t *bundle) {
  aeifd_t *ae = aeifd_of(bundle);
  if (ae->ae_lp_timer_armed) untimeout(active_link_timeout, bundle, ae->ae_lp_timer);
  ae->ae_lp_timer_armed = 0;
  if (ae->ae_reth_timer_armed) untimeout(reth_hold_timeout, bundle, ae->ae_reth_timer);
  ae->ae_reth_timer_armed = 0;
}

void if_pfe_active_link_timeout(ifd_t *bundle) {
  aeifd_t *ae = aeifd_of(bundle);
  // The callout has fired, so the flag is cleared first and no later stop tries to cancel it.
  ae->ae_lp_timer_armed = 0;
  if (!link_protection(ae)) return;
  // The state must leave WAIT_FOR_PRIMARY before the event is sent. In that state an up event for
  // the backup link just starts another wait; in NONE_ACTIVE it activates the link at once.
  ae->ae_lp_state = LINK_PROT_STATE_NONE_ACTIVE;
  if (backup()) return;
  kern_log(LOG_DEBUG, "%s Timer expired on %s\n", "if_pfe_active_link_timeout", bundle->ifd_name);
  int p, b;
  get_primary_backup_ind(bundle, &p, &b);
  // The primary is still preferred if it is up by now. If neither link is up the bundle stays in
  // NONE_ACTIVE until a later up event.
  if (p >= 0 && ae_check_if_link_up(ae->ae_links[p].aec_ifd))
    if_pfe_ae_handle_event(ae->ae_links[p].aec_ifd, kEvCifdUp);
  else if (b >= 0 && ae_check_if_link_up(ae->ae_links[b].aec_ifd))
    if_pfe_ae_handle_event(ae->ae_links[b].aec_ifd, kEvCifdUp);
}

void if_pfe_ae_handle_event(ifd_t *ifd, int event) {
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "%s: ifd NULL, event %s\n", "if_pfe_ae_handle_event", ev_name(event));
    return;
  }
  // For a reset the argument is the bundle, so this has to come before the member lookup. It
  // clears the active flags and restarts the state but re-evaluates nothing; the caller does that.
  if (event == kEvReset) {
    aeifd_t *ae = aeifd_of(ifd);
    for (int i = 0; i < ae_slots(); i++)
      if (ae->ae_links[i].aec_ifd != nullptr) ae->ae_links[i].aec_active = 0;
    ae->ae_lp_state = backup() ? LINK_PROT_STATE_NONE_ACTIVE : LINK_PROT_STATE_WAIT_FOR_PRIMARY;
    return;
  }
  struct ae_child *me = member_entry("if_pfe_ae_handle_event", ifd, event);
  if (me == nullptr) return;
  ifd_t *bundle = ifd->ifd_bundle;
  aeifd_t *ae = aeifd_of(bundle);
  const uint8_t old = ae->ae_lp_state;
  int p, b;
  get_primary_backup_ind(bundle, &p, &b);
  // Without any primary or backup role there is nothing to protect, and the event is ignored.
  if (p < 0 && b < 0) return;
  const bool is_primary = p >= 0 && &ae->ae_links[p] == me;
  const bool is_backup = b >= 0 && &ae->ae_links[b] == me;
  // The partner entry: the backup for a primary, the primary for a backup, and null if the partner
  // is absent or this member has neither role.
  struct ae_child *other = is_primary ? (b >= 0 ? &ae->ae_links[b] : nullptr)
                                      : is_backup ? (p >= 0 ? &ae->ae_links[p] : nullptr) : nullptr;
  if (event == kEvCiffAdd || event == kEvCifdUp || event == kEvCifdAdd) {
    // A link that comes up does not displace an active one. If the primary returns while the state
    // is BACKUP_ACTIVE, the event ends here and the backup keeps the traffic until it fails or the
    // operator reverts.
    if (old != LINK_PROT_STATE_NONE_ACTIVE && old != LINK_PROT_STATE_WAIT_FOR_PRIMARY) return;
    if (ae_check_if_link_up(ifd)) {
      if (is_primary) {
        // Stopped before the state changes, because the stop function requires WAIT_FOR_PRIMARY.
        if (old == LINK_PROT_STATE_WAIT_FOR_PRIMARY && !backup()) if_pfe_ae_lp_stop_active_timer(bundle);
        ae->ae_lp_state = LINK_PROT_STATE_PRIMARY_ACTIVE;
        me->aec_active = 1;
      } else if (is_backup) {
        // From NONE_ACTIVE the backup takes over immediately. From WAIT_FOR_PRIMARY it starts the
        // 10 s wait and stays inactive, so the state is unchanged and the function returns before
        // any re-evaluation.
        if (old == LINK_PROT_STATE_NONE_ACTIVE) {
          ae->ae_lp_state = LINK_PROT_STATE_BACKUP_ACTIVE;
          me->aec_active = 1;
        } else if (!backup()) {
          if_pfe_ae_lp_start_active_timer(bundle);
        }
      }
      if (me->aec_active && other != nullptr) other->aec_active = 0;
    }
  } else if (event >= kEvCifdDown && event <= kEvRequestRevert) {
    // Losing a link that carries no traffic changes nothing.
    if (!me->aec_active) return;
    me->aec_active = 0;
    // A wait in progress survives the loss; other states fall to NONE_ACTIVE, which remains if the
    // partner is not up.
    if (ae->ae_lp_state != LINK_PROT_STATE_WAIT_FOR_PRIMARY) ae->ae_lp_state = LINK_PROT_STATE_NONE_ACTIVE;
    // Failover and operator commands share this step. If the primary was active and the backup is
    // up, the backup's flag becomes 1 and the state BACKUP_ACTIVE; if the backup was active, the
    // roles are exchanged.
    if (other != nullptr && ae_check_if_link_up(other->aec_ifd)) {
      other->aec_active = 1;
      ae->ae_lp_state = is_backup ? LINK_PROT_STATE_PRIMARY_ACTIVE : LINK_PROT_STATE_BACKUP_ACTIVE;
    }
  } else {
    kern_log(LOG_ERR, "%s: Unrecognized event %d\n", "if_pfe_ae_handle_event", event);
    return;
  }
  kern_log(LOG_DEBUG, "ifd %s (P %d, A %d), o_cifd %p\n  event %s, old_state %s, new_state %s\n", ifd->ifd_name,
           is_primary ? 1 : 0, me->aec_active, static_cast<void *>(other), ev_name(event), link_prot_state_to_str(old),
           link_prot_state_to_str(ae->ae_lp_state));
  if (other != nullptr)
    kern_log(LOG_DEBUG, "o_cifd %s (A %d)\n", other->aec_ifd != nullptr ? other->aec_ifd->ifd_name : "",
             other->aec_active);
  // Units and next hops are refreshed on a change of state alone. The walks before reevaluate()
  // cover the units of the link that takes over: the event's own member when it came up, its
  // partner after a command.
  if (ae->ae_lp_state == old) return;
  if (event == kEvCiffAdd || event == kEvCifdUp || event == kEvCifdAdd)
    ifl_walk(ifd, walk_iffchg, nullptr);
  else if ((event == kEvRequestSwitch || event == kEvRequestRevert) && other != nullptr && other->aec_ifd != nullptr)
    ifl_walk(other->aec_ifd, walk_iffchg, nullptr);
  reevaluate(bundle);
}

// Byte 9 of ae_agg_config must already hold the new value, since link_protection() reads it here.
void update_link_prot_status(ifd_t *bundle) {
  aeifd_t *ae = aeifd_of(bundle);
  kern_log(LOG_DEBUG, "%s: Got link_protection as %d\n", "update_link_prot_status", ae->ae_agg_config[9]);
  if (link_protection(ae)) {
    // Members are replayed in slot order. With the backup in slot 0, the primary in slot 1, both
    // up and the state WAIT_FOR_PRIMARY, slot 0 starts the timer and slot 1 stops it again and
    // becomes active.
    for (int i = 0; i < agg_slots(); i++) {
      ifd_t *m = ae->ae_links[i].aec_ifd;
      if (m == nullptr) continue;
      if (!ae_check_if_link_up(m))
        if_pfe_ae_handle_event(m, kEvCifdDown);
      else if (!backup())
        if_pfe_ae_handle_event(m, kEvCifdUp);
    }
  } else {
    if (!backup()) if_pfe_ae_lp_stop_active_timer(bundle);
    if_pfe_ae_handle_event(bundle, kEvReset);
    reevaluate(bundle);
  }
  ifd_change(bundle, 1);
}

void update_child_link_status(ifd_t *bundle) {
  aeifd_t *ae = aeifd_of(bundle);
  // Reads the stored options, so a caller that changes the LACP mode must store it first.
  const uint16_t mode = ae->aeifd_lacp.options.mode;
  const bool lp = link_protection(ae);
  if (lp) {
    kern_log(LOG_DEBUG, "%s agg_ifd->aeifd_lacp.options.mode is %d\n", "update_child_link_status", mode);
    if (mode != AE_LACP_OFF) {
      if (backup()) {
        ae->ae_lp_state = LINK_PROT_STATE_NONE_ACTIVE;
      } else {
        if_pfe_ae_lp_stop_active_timer(bundle);
        // With LACP running, selection starts over and the primary gets a new chance before the up
        // and down events below are sent.
        ae->ae_lp_state = LINK_PROT_STATE_WAIT_FOR_PRIMARY;
      }
    }
  }
  for (int i = 0; i < agg_slots(); i++) {
    struct ae_child *c = &ae->ae_links[i];
    if (c->aec_ifd == nullptr) continue;
    if (lp) {
      if (ae_check_if_link_up(c->aec_ifd)) {
        if (!backup()) if_pfe_ae_handle_event(c->aec_ifd, kEvCifdUp);
      } else {
        if_pfe_ae_handle_event(c->aec_ifd, kEvCifdDown);
      }
    }
    ae_linkstate_ifd_change_status(c);
    uint8_t *st = ether_ifd_drv_state(c->aec_ifd);
    if (st == nullptr) continue;
    if (mode == AE_LACP_OFF) {
      // With LACP off a member is announced just on the change from on to off; with LACP on it is
      // announced on every call.
      const bool was = st[AE_ETHER_LACP_OFF] != 0;
      st[AE_ETHER_LACP_OFF] = 1;
      if (!was) ifd_change(c->aec_ifd, 1);
    } else {
      st[AE_ETHER_LACP_OFF] = 0;
      ifd_change(c->aec_ifd, 1);
    }
  }
}

// Returns 0 without doing anything on the replicated backup, without link protection, or for
// command 0. These tests come before the command is validated, so an unknown command is refused
// with EINVAL only after them.
int ae_link_prot_command(ifd_t *bundle, const void *item) {
  static const char fn[] = "if_pfe_ae_ifdconfig_tlv";
  if (item == nullptr) {
    kern_log(LOG_WARNING, "%s: info NULL for TLV %u (%s)\n", fn, AE_TLV_LINK_PROT_CMD, bundle->ifd_name);
    return EINVAL;
  }
  const auto &o = static_cast<const struct rts_msg_info *>(item)->u.if_pfe_redundancy_options;
  aeifd_t *ae = aeifd_of(bundle);
  if (backup() || !link_protection(ae) || o.command == 0) return 0;
  if (o.command != kCmdSwitch && o.command != kCmdRevert) {
    kern_log(LOG_ERR, "%s: Error, requesting unknown cmd %d\n", fn, o.command);
    return EINVAL;
  }
  if (trace_flags(bundle) & IF_PFE_TRACE_CREATE)
    kern_log(LOG_DEBUG, "%s: ifd %s, New state %s, Old state %s, cmd %d\n", fn, bundle->ifd_name,
             link_prot_state_to_str(o.state), link_prot_state_to_str(ae->ae_lp_state), o.command);
  // A switch needs an active primary and a backup that is up; a revert needs the reverse. Checking
  // the target first ensures that the active link is not given up with nothing to replace it.
  if (o.command == kCmdSwitch && (ae->ae_lp_state != LINK_PROT_STATE_PRIMARY_ACTIVE || !ae_is_backup_up(bundle))) {
    kern_log(LOG_ERR, "%s: Error, requesting cmd SWITCH state is %s\n", fn, link_prot_state_to_str(ae->ae_lp_state));
    return EINVAL;
  }
  if (o.command == kCmdRevert && (ae->ae_lp_state != LINK_PROT_STATE_BACKUP_ACTIVE || !ae_is_primary_up(bundle))) {
    kern_log(LOG_ERR, "%s: Error, requesting cmd REVERT, state is %s\n", fn, link_prot_state_to_str(ae->ae_lp_state));
    return EINVAL;
  }
  // One event serves both commands, because the handler treats events 7 and 8 alike: the active
  // link yields and its partner takes over. The direction follows from which link is active, as
  // checked above.
  if (ifd_t *active = ae_get_active_link(bundle); active != nullptr) if_pfe_ae_handle_event(active, kEvRequestRevert);
  return 0;
}

// ---- redundant Ethernet ----

int reth_get_fpc(ifd_t *member) {
  // Zero-filled and one byte longer than the scan limit, so the text is terminated for strtol()
  // whatever the name's length.
  char digits[kNameScan + 1] = {};
  const char *name = member->ifd_name;
  const size_t n = strnlen(name, kNameScan);
  size_t k = 0;
  bool ended = false;
  for (size_t i = kFpcPrefix; i < n; i++) {
    if (name[i] == '/') {
      ended = true;
      break;
    }
    digits[k++] = name[i];
  }
  if (!ended) kern_log(LOG_ERR, "Something wrong with the fpc number in theinterface name %s\n", member->ifd_name);
  return static_cast<int>(strtol(digits, nullptr, 10));
}

void if_pfe_reth_start_hold_timer(ifd_t *reth) {
  aeifd_t *ae = aeifd_of(reth);
  if (!ae->ae_reth) return;
  ae->ae_reth_timer = timeout(reth_hold_timeout, reth, kRethHoldSecs * hz);
  ae->ae_reth_timer_armed = 1;
}

void if_pfe_reth_stop_hold_timer(ifd_t *reth) {
  aeifd_t *ae = aeifd_of(reth);
  if (!ae->ae_reth || !ae->ae_reth_timer_armed) return;
  untimeout(reth_hold_timeout, reth, ae->ae_reth_timer);
  ae->ae_reth_timer_armed = 0;
}

void if_pfe_reth_hold_timeout(ifd_t *reth) {
  aeifd_t *ae = aeifd_of(reth);
  // Cleared before the event is raised, since the handler would otherwise try to cancel a callout
  // that has already fired.
  ae->ae_reth_timer_armed = 0;
  if (ae->ae_reth && !backup()) if_pfe_reth_handle_event(reth, kEvRethHoldExpired);
}

void if_pfe_reth_handle_event(ifd_t *ifd, int event) {
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "%s: ifd NULL, event %s\n", "if_pfe_reth_handle_event", ev_name(event));
    return;
  }
  bool changed = false;
  if (event == kEvCiffAdd || event == kEvCifdDown || event == kEvCiffDelete) {
    struct ae_child *c = member_entry("if_pfe_reth_handle_event", ifd, event);
    if (c == nullptr) return;
    ifd_t *reth = ifd->ifd_bundle;
    aeifd_t *ae = aeifd_of(reth);
    if (event == kEvCiffAdd) {
      int chassis = 0;
      const bool active = reth_active(ae, ifd, &chassis);
      // The cast turns a negative chassis into a large value (-1 becomes 255), so one test rejects
      // both ends. Chassis 0 passes but cannot be active.
      if (static_cast<uint8_t>(chassis) > 2) {
        kern_log(LOG_ERR, " Wrong chassis %d for interface based on fpc %s", chassis, ifd->ifd_name);
        return;
      }
      if (ae->ae_reth && c->aec_active != (active ? 1 : 0)) {
        c->aec_active = active ? 1 : 0;
        changed = true;
      }
      // An active member is present again, so the hold has served its purpose.
      if (c->aec_active && ae->ae_reth_timer_armed) if_pfe_reth_stop_hold_timer(reth);
    } else {
      // A lost member keeps its aec_active flag and just starts the hold. A second loss during the
      // hold does not extend it, because the timer is already armed.
      if (c->aec_active && !ae->ae_reth_timer_armed) if_pfe_reth_start_hold_timer(reth);
      return;
    }
    if (changed) reevaluate(reth);
    return;
  }
  // Events 10 and 11 act on the reth device itself.
  aeifd_t *ae = aeifd_of(ifd);
  // Expiry of the hold re-evaluates the device even if no flag moves, as the loss was not acted on
  // earlier. A configuration event does so only if some member's flag changes.
  changed = event != kEvRethConfig;
  if (ae->ae_reth_timer_armed) if_pfe_reth_stop_hold_timer(ifd);
  for (int i = 0; i < ae_slots(); i++) {
    struct ae_child *c = &ae->ae_links[i];
    if (c->aec_ifd == nullptr) continue;
    int chassis = 0;
    const uint8_t active = reth_active(ae, c->aec_ifd, &chassis) ? 1 : 0;
    if (c->aec_active != active) {
      c->aec_active = active;
      changed = true;
    }
  }
  if (changed) reevaluate(ifd);
}

}  // extern "C"
