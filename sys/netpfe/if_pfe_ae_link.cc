// Member links of aggregated-Ethernet, reth and fabric bundles: a member
// unit joins and leaves its bundle unit's member table, its device the
// bundle device's link table (which is also the member's LACP port
// record), the bundle's child next hops follow, and the two link-state
// operations the generic aggregate dispatch calls on this driver.

#include <initializer_list>

#include "idl/ifmsg_idl.h"
#include "net/if_dev.h"
#include "net/if_ether_ae.h"
#include "net/if_family.h"
#include "net/if_lacp.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_cont.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Membership is kept at two levels: a unit takes a slot in its bundle unit's member table, and its
// device takes an entry in the bundle device's link table, counted by units so that several can
// share it. ae_link_op drives both, first the tables and then the next hops when joining, with a
// rollback if the next hops fail. State changes arrive separately for units, next hops and
// devices, and are passed on to the link-protection, reth or LACP code. A backup keeps the same
// tables but leaves out adding next hops and programming members.
constexpr int kOpAdd = 1, kOpDelete = 3;
// Bits 0, 1 and 3 of the device status: any one of them bars a member from next hops and from
// being picked for output.
constexpr uint32_t kIfdNhDown = 0x0B;
constexpr uint8_t kAfAgg = 45;
constexpr uint16_t kPerUnitSchedPorts[] = {77, 88, 89, 82, 84, 99, 50};
// A subset of the list above, so a port type named here passes both scheduler checks.
constexpr uint16_t kHierSchedPorts[] = {82, 84, 99};

bool backup() { return qrv_backup_replicated(); }
// A negative ae_max_links counts as zero, and a large one is cut to the size of the tables.
int slots() { return ae_max_links < AE_LINK_SLOTS ? (ae_max_links > 0 ? ae_max_links : 0) : AE_LINK_SLOTS; }
struct ifmedia *media(ifd_t *ifd) { return reinterpret_cast<struct ifmedia *>(&ifd->ifd_media); }
const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : ""; }
int unit_of(const ifl_t *ifl) { return static_cast<int>(ifl->ifl_subunit); }
bool link_protection(const aeifd_t *ae) { return ae->ae_agg_config[9] != 0 || ae->aeifd_lacp.options.link_prot != 0; }

// The speed occupies the first 8 bytes of the aggregate configuration. memcpy avoids an aligned
// 64-bit access to it. Zero means that no speed has been settled yet.
uint64_t link_speed(const aeifd_t *ae) {
  uint64_t s;
  memcpy(&s, ae->ae_agg_config, 8);
  return s;
}
void set_link_speed(aeifd_t *ae, uint64_t s) { memcpy(ae->ae_agg_config, &s, 8); }

// The member unit's aggregate family, when its first family is one.
iff_t *agg_family(ifl_t *member) {
  iff_t *f = member != nullptr ? member->ifl_iffs : nullptr;
  // Only the first family is examined; an aggregate family further down the list gives null, which
  // callers treat as not being a member.
  return f != nullptr && f->iff_af == kAfAgg ? f : nullptr;
}

// A printable copy of the bundle name for the log. At most AGG_BUNDLE_NAMELEN bytes go into a
// zeroed buffer one byte longer, so the text is terminated even if the stored length is too big.
struct bundle_name {
  char text[AGG_BUNDLE_NAMELEN + 1] = {};
  explicit bundle_name(const iff_t *f) {
    memcpy(text, f->iff_agg.name, f->iff_agg.name_len < AGG_BUNDLE_NAMELEN ? f->iff_agg.name_len : AGG_BUNDLE_NAMELEN);
  }
};

// Sets or clears the mismatch mark on every family of the unit, not only the aggregate one, so a
// later successful join removes an old mark.
void flag_families(ifl_t *member, bool mismatch) {
  for (iff_t *f = member->ifl_iffs; f != nullptr; f = f->iff_next)
    f->iff_flags = mismatch ? f->iff_flags | AGG_LINK_SPEED_MISMATCH : f->iff_flags & ~AGG_LINK_SPEED_MISMATCH;
}

bool one_of(uint16_t v, const uint16_t *list, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (list[i] == v) return true;
  return false;
}

// use_agg_nh selects which of the two next-hop implementations is told; the other one is not
// called.
void report_membership(ifl_t *bundle) {
  if (use_agg_nh)
    rt_pfe_nh_agg_report_membership_change(bundle);
  else
    rt_pfe_nh_cont_report_membership_change(bundle);
}

void nh_error(bool remove, ifl_t *member, ifl_t *bundle, int e) {
  kern_log(LOG_CRIT, "%s of NH for link %s.%d (bundle %s.%d) failed, error = %d\n", remove ? "Remove" : "Add",
           dev_name(member), unit_of(member), dev_name(bundle), unit_of(bundle), e);
}

}  // namespace

extern "C" {

// The entries through which the generic aggregate code reaches this driver.
const struct agg_ifd_ops ae_agg_ifd_ops = {
    .linkstate_ifl_change = ae_linkstate_ifl_change,
    .linkstate_ifd_change = ae_linkstate_ifd_change,
    .num_child_links = ae_num_child_links,
    .link_op = ae_link_op,
};

// ---- joining and leaving ----

int ae_check_link_speed(ifl_t *member, ifl_t *bundle) {
  ifd_t *b = bundle->ifl_dev;
  aeifd_t *ae = aeifd_of(b);
  const uint64_t speed = media(member->ifl_dev)->speed;
  if (link_speed(ae) == 0) {
    set_link_speed(ae, speed);
    kern_log(LOG_WARNING, "kernel overwrite %s link-speed with child speed %llu\n", b->ifd_name,
             static_cast<unsigned long long>(speed));
    ifd_change(b, 1);
    return 0;
  }
  return link_speed(ae) == speed ? 0 : 1;
}

// Limits and speed are checked before any table is touched, so an error return leaves the bundle's
// membership unchanged. The slot found is handed back because the caller has to store it in the
// member's family and present it again when leaving.
int ae_link_add_to_bundle(ifl_t *member, ifl_t *bundle, uint8_t *slot) {
  ifd_t *b = bundle->ifl_dev;
  if (bundle->ifl_agg.count >= ae_max_links) {
    kern_log(LOG_CRIT, "bundle %s.%d: can't have more than %d links\n", b->ifd_name, unit_of(bundle), ae_max_links);
    return EINVAL;
  }
  if (ae_check_link_speed(member, bundle) != 0) {
    kern_log(LOG_CRIT, "bundle %s.%d: link %s not added due to speed mismatch\n", b->ifd_name, unit_of(bundle),
             dev_name(member));
    flag_families(member, true);
    return ENXIO;
  }
  flag_families(member, false);
  int free_slot = -1;
  for (int i = 0; i < slots() && free_slot < 0; i++)
    if (bundle->ifl_agg.members[i] == nullptr) free_slot = i;
  // The count was below the limit, so a full table means count and members no longer agree.
  if (free_slot < 0) panic("bundle link state is inconsistent");
  bundle->ifl_agg.members[free_slot] = member;
  bundle->ifl_agg.count++;
  // Needs the unit's device only; a device that is already in the link table merely gets its unit
  // count raised.
  ae_add_cifd_to_pifd(member, b);
  const uint16_t port = member->ifl_dev->ifd_porttype;
  // Both scheduler checks only log. The unit stays in the bundle.
  if ((b->ifd_options & 0x10) && !one_of(port, kPerUnitSchedPorts, sizeof kPerUnitSchedPorts / sizeof kPerUnitSchedPorts[0]))
    kern_log(LOG_ERR, "Error: Child link %s of %s doesn't support per unit scheduler.\n", dev_name(member), b->ifd_name);
  if ((b->ifd_options & 0x4000) && !one_of(port, kHierSchedPorts, sizeof kHierSchedPorts / sizeof kHierSchedPorts[0]))
    kern_log(LOG_ERR, "Error: Child link %s of %s doesn't support hierarchial-scheduler.\n", dev_name(member),
             b->ifd_name);
  *slot = static_cast<uint8_t>(free_slot);
  return 0;
}

int ae_update_child_stats(ifl_t *bundle, uint8_t slot) { return agg_update_child_stats(bundle, slot); }

int ae_link_delete_from_bundle(ifl_t *member, ifl_t *bundle, uint8_t slot) {
  // The slot must still hold this very unit; clearing another member's entry would corrupt the
  // table, hence the panic.
  if (slot >= AE_LINK_SLOTS || bundle->ifl_agg.members[slot] != member)
    panic("bundle link entry does not match link to be deleted");
  bundle->ifl_agg.members[slot] = nullptr;
  bundle->ifl_agg.count--;
  // The next unit to use this slot starts as down, so its first change to up is seen as a change
  // and reported.
  bundle->ifl_agg.member_up[slot] = 0;
  (void)ae_update_child_stats(bundle, slot);
  ae_delete_cifd_from_pifd(member, bundle->ifl_dev);
  return 0;
}

// Claims a link entry for the device on its first unit and prepares its LACP port from the
// member's settings. The order matters: entry and back pointers are set before the LACP start and
// the events, because the event handlers are given only the member device.
void ae_add_cifd_to_pifd(ifl_t *member, ifd_t *bundle) {
  aeifd_t *ae = aeifd_of(bundle);
  ifd_t *m = member->ifl_dev;
  if (struct ae_child *c = ae_child_of(bundle, m); c != nullptr) {
    // One entry serves all units of a device in this bundle: a second unit makes the count 2, and
    // the setup below is not repeated.
    c->aec_units++;
    return;
  }
  int i = 0;
  while (i < slots() && ae->ae_links[i].aec_ifd != nullptr) i++;
  if (i >= slots()) panic("Maximum number of physical links in a bundle exceeded");
  struct ae_child *c = &ae->ae_links[i];
  c->aec_ifd = m;
  c->aec_units = 1;
  ae->ae_ndevs++;
  m->ifd_bundle = bundle;
  m->ifd_bundle_slot = static_cast<uint8_t>(i);

  // The bundle's number follows its kind's name.
  const char *digits = nullptr;
  // For "ae12" the prefix "ae" matches, digits points at "12", and the loop further down computes
  // 1 * 10 + 2 = 12.
  for (const char *kind : {"ae", "reth", "fab"})
    if (digits == nullptr && strncmp(bundle->ifd_name, kind, strlen(kind)) == 0) digits = bundle->ifd_name + strlen(kind);
  if (digits == nullptr) {
    kern_log(LOG_ERR, " Not an ae or reth or fab interface %s\n", bundle->ifd_name);
    return;
  }
  uint32_t num = 0;
  while (*digits >= '0' && *digits <= '9') num = num * 10 + static_cast<uint32_t>(*digits++ - '0');
  m->ifd_bundle_num = static_cast<uint8_t>(num);

  // Its LACP port settings and role.
  const iff_t *f = member->ifl_iffs;
  struct ae_member_lacp lacp = {};
  (void)ae_ether_member_lacp(f, &lacp);
  c->aec_role = f != nullptr ? f->iff_agg.role : 0;
  c->aec_actor_port = lacp.port;
  c->aec_actor_key = lacp.key;
  uint8_t *st = ether_ifd_drv_state(m);
  // A member with Ethernet driver state supplies the port priority from there; one without it uses
  // the value from its family's LACP settings.
  if (st != nullptr) {
    memcpy(&c->aec_actor_port_prio, st + AE_ETHER_PORT_PRIO, 2);
    st[AE_ETHER_LACP_OFF] = ae->aeifd_lacp.options.mode == AE_LACP_OFF ? 1 : 0;
  } else {
    c->aec_actor_port_prio = lacp.prio;
  }
  c->aec_lacp_trace = ae->aeifd_lacp.options.trace;
  // With a userspace LACP daemon the kernel only prepares the port entry; otherwise it starts its
  // own state for the port.
  if (lacp_in_userspace)
    lacp_state_init_userspace(c);
  else
    lacp_state_init(m->ifd_name, bundle, c);

  // Link protection takes precedence over reth. On a backup the link is activated directly instead
  // of going through the add event.
  if (link_protection(ae)) {
    if (backup())
      if_pfe_ae_activate_link(bundle, c);
    else
      if_pfe_ae_handle_event(m, AE_CIFF_ADD);
  } else if (ae->ae_reth) {
    if_pfe_reth_handle_event(m, AE_CIFF_ADD);
  }
  if (st != nullptr) {
    if (!backup()) {
      const auto *bytes = static_cast<const uint8_t *>(bundle->ifd_pfe->drv_state);
      // Bytes 4 to 7 of the bundle's driver state are copied to the member, so it starts with the
      // bundle's STP values. Leaving the bundle clears the same 4 bytes.
      memcpy(st + AE_ETHER_STP, bytes + 4, 4);
    } else {
      // The saved block is handed over before it is cleared; in the other order the LACP code
      // would be given zeros.
      lacp_update_slave_state(m, st + AE_ETHER_LACP_BLOCK, AE_ETHER_LACP_BLOCK_LEN);
      memset(st + AE_ETHER_LACP_BLOCK, 0, AE_ETHER_LACP_BLOCK_LEN);
    }
  }
  ae_bundlestate_ifd_change(bundle);
  ifd_change(m, 0x1001);
  if (!backup()) {
    // The member takes on the bundle's MAC address and filters, which a backup does not program.
    ae_update_cifd_macaddr(bundle, m);
    (void)ae_cifd_filters(bundle, m, kOpAdd);
  }
}

// Undoes the join when the last unit of the device leaves. A device that is missing from the link
// table means the two tables disagree, and that is a panic.
void ae_delete_cifd_from_pifd(ifl_t *member, ifd_t *bundle) {
  aeifd_t *ae = aeifd_of(bundle);
  ifd_t *m = member->ifl_dev;
  struct ae_child *c = ae_child_of(bundle, m);
  if (c == nullptr) panic("Physical link in bundle not found");
  // With two units in the bundle the first to leave only lowers the count to 1; the device stays a
  // member.
  if (--c->aec_units > 0) return;
  bool recomputed = false;
  // The delete events run while the link entry and the member's ifd_bundle are still set, because
  // both are cleared just below.
  if (link_protection(ae)) {
    if_pfe_ae_handle_event(m, AE_CIFF_DELETE);
  } else if (ae->ae_reth && c->aec_active) {
    if_pfe_reth_handle_event(m, AE_CIFF_DELETE);
    // The reth event takes the place of the bundle-state update further down, which is then
    // skipped.
    recomputed = true;
  }
  c->aec_ifd = nullptr;
  // An empty bundle forgets its speed, so the next member to join sets it afresh in
  // ae_check_link_speed.
  if (--ae->ae_ndevs == 0) set_link_speed(ae, 0);
  m->ifd_bundle = nullptr;
  m->ifd_bundle_num = AGG_BUNDLE_NUM_NONE;
  if (lacp_in_userspace) {
    // The kernel's machines may have run the port before the daemon took
    // over: their timers stop before the entry is cleared.
    lacp_cleanup(c);
    *c = {};
  } else {
    // Here the entry is not wiped as a whole, so the actor's port values are put back one by one
    // before the cleanup.
    c->aec_actor_port = 0;
    c->aec_actor_port_prio = 127;
    c->aec_actor_key = 0x7FFF;
    lacp_cleanup(c);
  }
  if (uint8_t *st = ether_ifd_drv_state(m); st != nullptr) memset(st + AE_ETHER_STP, 0, 4);
  if (!recomputed) ae_bundlestate_ifd_change(bundle);
  memset(c->aec_lacp_counters, 0, sizeof c->aec_lacp_counters);
  ifd_change(m, 0x1001);
  if (!backup()) (void)ae_cifd_filters(bundle, m, kOpDelete);
}

// The bundle pointer in the unit's first family records whether it is attached: an add with the
// pointer set gets EINVAL, and a delete without it succeeds with nothing to do. Other operations
// give EOPNOTSUPP.
int ae_link_op(ifl_t *member, int op) {
  if (member == nullptr || member->ifl_dev == nullptr) return EINVAL;
  iff_t *f = member->ifl_iffs;
  if (f == nullptr) return EINVAL;
  const bundle_name bn(f);
  if (op == kOpAdd) {
    if (f->iff_agg.bundle != nullptr) {
      kern_log(LOG_CRIT, "Bundle %s is linked to link %s.%d", bn.text, dev_name(member), unit_of(member));
      return EINVAL;
    }
    ifl_t *bundle = ifunit(f->iff_agg.name, f->iff_agg.name_len < AGG_BUNDLE_NAMELEN ? f->iff_agg.name_len
                                                                                     : AGG_BUNDLE_NAMELEN);
    // An unknown bundle is no error: the unit stays unattached and the add returns 0.
    if (bundle == nullptr || !ae_is_ae_ifd(bundle->ifl_dev)) {
      kern_log(LOG_WARNING, "Bundle %s is not configured", bn.text);
      return 0;
    }
    uint8_t slot = 0;
    if (int e = ae_link_add_to_bundle(member, bundle, &slot); e != 0) return e;
    f->iff_agg.slot = slot;
    f->iff_agg.bundle = bundle;
    int e = 0;
    if (use_agg_nh) {
      // Next hops are added only off the backup and, in aggregate mode, only when
      // rt_pfe_safe_to_add_nh agrees. If the step is skipped, e stays 0 and the join stands.
      if (!backup() && rt_pfe_safe_to_add_nh(f, member)) e = rt_pfe_nh_agg_add_ifl(bundle, member);
    } else if (!backup()) {
      e = rt_pfe_nh_container_ciff_add(bundle, f);
    }
    if (e != 0) {
      kern_log(LOG_CRIT, "bundle %s.%d: link %s not added due to child NH addition failure (error=%u)\n",
               bundle->ifl_dev->ifd_name, unit_of(bundle), dev_name(member), static_cast<unsigned>(e));
      // Takes the join back completely. The local slot is used for the delete because the one in
      // the family has just been reset.
      f->iff_agg.bundle = nullptr;
      f->iff_agg.slot = 0;
      (void)ae_link_delete_from_bundle(member, bundle, slot);
      return e;
    }
    kern_log(LOG_WARNING, "ae_link_op: link %s.%d (lidx=%d) attached to bundle %s\n", dev_name(member),
             unit_of(member), slot, bn.text);
    (void)ae_bundlestate_ifl_change(bundle, bundle);
    return 0;
  }
  if (op == kOpDelete) {
    ifl_t *bundle = f->iff_agg.bundle;
    if (bundle == nullptr) return 0;
    int err = 0;
    if (use_agg_nh)
      if (int e = rt_pfe_nh_agg_remove_ifl(bundle, member); e != 0) {
        kern_log(LOG_CRIT, "ae_link_op: nexthop remove error = %d\n", e);
        // A failed next-hop removal does not stop the detach. The error is kept and returned once
        // the tables are cleared.
        err = e;
      }
    const uint8_t slot = f->iff_agg.slot;
    if (slot >= AE_LINK_SLOTS || bundle->ifl_agg.members[slot] != member)
      panic("link IFL in bundle does not match given link for delete");
    aeifd_t *ae = aeifd_of(bundle->ifl_dev);
    const struct ae_child *c = ae_child_of(bundle->ifl_dev, member->ifl_dev);
    // Read before the delete, which can clear the link entry along with its active flag.
    const bool reth_active = ae->ae_reth && c != nullptr && c->aec_active;
    (void)ae_link_delete_from_bundle(member, bundle, slot);
    f->iff_agg.bundle = nullptr;
    f->iff_agg.slot = 0;
    kern_log(LOG_WARNING, "ae_link_op: link %s.%d (lidx=%d) detached from bundle %s\n", dev_name(member),
             unit_of(member), slot, bn.text);
    // Skipped for an active reth member and after a next-hop error; otherwise the bundle unit's
    // state is worked out again without this member.
    if (err == 0 && !reth_active) (void)ae_bundlestate_ifl_change(bundle, bundle);
    return err;
  }
  return EOPNOTSUPP;
}

// ---- link state ----

void ae_ifl_nh_change(ifl_t *member) {
  iff_t *f = agg_family(member);
  ifl_t *bundle = f != nullptr ? f->iff_agg.bundle : nullptr;
  if (bundle == nullptr) return;
  if (member->ifl_status & 0x3) {
    if (int e = rt_pfe_nh_agg_remove_ifl(bundle, member); e != 0) nh_error(true, member, bundle, e);
  } else if (!backup()) {
    if (int e = rt_pfe_nh_agg_add_ifl(bundle, member); e != 0) nh_error(false, member, bundle, e);
  }
}

void ae_linkstate_ifl_change(ifl_t *member) {
  iff_t *f = agg_family(member);
  ifl_t *bundle = f != nullptr ? f->iff_agg.bundle : nullptr;
  if (bundle == nullptr) return;
  const uint8_t slot = f->iff_agg.slot;
  if (slot >= AE_LINK_SLOTS || bundle->ifl_agg.members[slot] != member)
    panic("link IFL in bundle does not match given link for state change");
  if (use_agg_nh) ae_ifl_nh_change(member);
  (void)ae_bundlestate_ifl_change(nullptr, bundle);
  const uint8_t up = (member->ifl_status & 0x3) == 0 ? 1 : 0;
  // Membership is reported only when the stored state differs, so repeated events in the same
  // state stay quiet.
  if (bundle->ifl_agg.member_up[slot] != up) {
    bundle->ifl_agg.member_up[slot] = up;
    report_membership(bundle);
  }
}

// Decides from the device and LACP state whether the member may be in the next hop. The add or
// remove error is logged, while the return value stays 0.
int ae_linkstate_nh_change(void *, ifl_t *member) {
  iff_t *f = agg_family(member);
  ifl_t *bundle = f != nullptr ? f->iff_agg.bundle : nullptr;
  if (bundle == nullptr) return 0;
  ifd_t *m = member->ifl_dev;
  ifd_t *b = bundle->ifl_dev;
  const struct ae_child *c = ae_child_of(b, m);
  const bool lacp_off = aeifd_of(b)->aeifd_lacp.options.mode == AE_LACP_OFF;
  // A device that is up is not enough when LACP runs: its port must also be collecting and
  // distributing, or traffic would go to a link the partner has not agreed to use.
  const bool usable = !(m->ifd_status & kIfdNhDown) &&
                      (lacp_off || (c != nullptr && c->aec_mux_state == AE_MUX_COLLECTING_DISTRIBUTING));
  int e = 0;
  if (!usable) {
    if (use_agg_nh) e = rt_pfe_nh_agg_remove_ifl(bundle, member);
  } else if (!backup()) {
    if (use_agg_nh) {
      e = rt_pfe_nh_agg_add_ifl(bundle, member);
      // Without link protection, a successful add is also announced as a change of the member's
      // family.
      if (e == 0 && !(aeifd_of(b)->ae_agg_config[9] != 0 || aeifd_of(b)->aeifd_lacp.options.link_prot != 0))
        (void)if_pfe_ae_send_iffchg(nullptr, member);
    }
  }
  report_membership(bundle);
  if (e != 0) nh_error((m->ifd_status & 0x3) != 0, member, bundle, e);
  return 0;
}

void ae_linkstate_ifd_change(ifd_t *member) {
  ifd_t *bundle = member != nullptr ? member->ifd_bundle : nullptr;
  if (bundle == nullptr) return;
  aeifd_t *ae = aeifd_of(bundle);
  struct ae_child *c = ae_child_of(bundle, member);
  const int up = ae_check_if_link_up(member);
  if (link_protection(ae)) {
    // A member going down is passed on everywhere, but one coming up only off the backup.
    if (!up)
      if_pfe_ae_handle_event(member, AE_CIFD_DOWN);
    else if (!backup())
      if_pfe_ae_handle_event(member, AE_CIFD_UP);
  }
  // Losing the active reth member is left to the reth handler, and the ordinary port handling
  // below is skipped for it.
  if (ae->ae_reth && c != nullptr && c->aec_active && !up) {
    if_pfe_reth_handle_event(member, AE_CIFD_DOWN);
    return;
  }
  if (c == nullptr) return;
  // Without LACP the port status is set directly; with it, the state machine receives the change
  // as a port event.
  if (ae->aeifd_lacp.options.mode == AE_LACP_OFF)
    ae_linkstate_ifd_change_status(c);
  else
    lacp_process_port_event(c);
}

uint32_t ae_num_child_links(ifl_t *bundle) {
  ifd_t *b = bundle != nullptr ? bundle->ifl_dev : nullptr;
  if (b == nullptr) return 0;
  uint32_t n = 0;
  // Counts devices, not units: two units of one device occupy a single entry and add 1.
  for (int i = 0; i < slots(); i++) n += aeifd_of(b)->ae_links[i].aec_ifd != nullptr;
  return n;
}

// The lowest usable slot wins, so the choice stays the same as long as that member is up.
ifd_t *ae_get_an_up_link(ifd_t *bundle) {
  aeifd_t *ae = aeifd_of(bundle);
  for (int i = 0; i < slots(); i++) {
    ifd_t *m = ae->ae_links[i].aec_ifd;
    if (m != nullptr && !(m->ifd_status & kIfdNhDown)) return m;
  }
  return nullptr;
}

ifd_t *ae_get_active_link(ifd_t *bundle) {
  if (bundle == nullptr) {
    kern_log(LOG_ERR, "%s: ifd NULL!!\n", "ae_get_active_link");
    return nullptr;
  }
  // Bundles of other port types have no active link by this test and give null, without a log
  // entry.
  if (bundle->ifd_porttype != AE_PORTTYPE_AE) return nullptr;
  aeifd_t *ae = aeifd_of(bundle);
  for (int i = 0; i < slots(); i++)
    if (ae->ae_links[i].aec_ifd != nullptr && ae->ae_links[i].aec_active) return ae->ae_links[i].aec_ifd;
  return nullptr;
}

int if_pfe_ae_chk_nexthops(void *, ifl_t *bundle) {
  // Only aggregate next hops are updated here; in container mode the call does nothing and still
  // returns 0.
  if (use_agg_nh) rt_pfe_agg_active_nh_update(bundle);
  return 0;
}

int if_pfe_ae_send_iffchg(void *, ifl_t *unit) {
  if (unit->ifl_iffs != nullptr) iff_change(unit->ifl_iffs);
  return 0;
}

}  // extern "C"
