// Member links of end-to-end multilink bundles: multilink frame-relay
// units joining and leaving their bundle and carrying their up/down state
// into it, a configured bundle binding the members that named it, a
// backup engine following the master's link values, multilink PPP bundle
// counts, parameters and remote MRRU, switchover reports for redundant PPP
// units, the unit and family information of members, and the input
// routines that hand frames the forwarding engine delivers on a bundle's
// behalf to the bundle's input.

#include "net/if_ml.h"
#include "net/if_mlsubr.h"

#include "net/if_fr.h"
#include "net/if_mfr_bl.h"
#include "net/if_mfr_mb.h"
#include "net/if_mlfr.h"
#include "net/if_ppp.h"
#include "net/if_pointchange.h"
#include "net/if_pred.h"
#include "net/if_spppsubr.h"
#include "net/if_uppp_state.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_uppp.h"
#include "net/rt_nexthop.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mib.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Each operation finds the bundle by the name the member carries, then asks the bundle core to act
// on the member's interface index. The member's flag byte (ifl_fr_lflags or pp_lflags) holds its
// own joined and up bits, which filter repeated requests. A link must join before it can come up,
// since the link-state functions ignore a unit whose joined bit is clear. On a backup engine a
// join also waits until the master's next-hop id is known. The input routines use the same lookup
// to re-address a frame from the member unit to its bundle.
constexpr const char *kTagFr = "mlfr";
constexpr const char *kTagPpp = "mlppp";
constexpr uint32_t kIfdHardDown = 0x1;
constexpr uint32_t kIfdDown = 0x2;
// Besides being tested by device_allows_up(), this bit is set by mlfr_link_op() when a link joins
// on a device that is hard down and not redundant.
constexpr uint32_t kIfdLinkDown = 0x8;
constexpr uint32_t kIfdRedundant = 0x10000;
constexpr uint32_t kFrDevMembers = 0x2;  // a unit of the device is a bundle member
constexpr uint8_t kLcpOpened = 1;   // the LCP state switchover reports act on
constexpr uint32_t kIdxKind = 5;    // kind of the index objects of unit and family information
constexpr uint16_t kFamilyMfr = 49;  // the family of FRF.16 link units

// Separate from ml_debug(), which gates the messages of ml_handle_link_nh_changes().
bool trace() { return (kernel_debug_flags & 0x8) != 0; }
const char *dname(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }
// A unit without a device reads as having no flag set, so device_allows_up() answers true for it.
uint32_t dflags(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_status : 0; }

// The bundle a frame-relay member names: its name record when it has one.
const uint8_t *fr_name_record(ifl_t *ifl) {
  const struct ml_link *l = ifl->ifl_ml_member;
  return l != nullptr && l->ml_has_bundle ? l->ml_bundle : nullptr;
}

// The record is a 15-byte name with its length in byte 15, so only lengths 1 to 15 are accepted,
// and a 6-character name has rec[15] = 6. The length goes to ifunit() along with the name, so
// nothing here relies on a terminating zero. A null record gives a null unit, which lets callers
// pass the member's pointer unchecked.
ifl_t *unit_named(const uint8_t *rec) {
  if (rec == nullptr) return nullptr;
  const uint8_t len = rec[ML_DATA_NAMELEN];
  if (len == 0 || len > ML_DATA_NAMELEN) return nullptr;
  return ifunit(reinterpret_cast<const char *>(rec), len);
}

// Returns the caller's buffer so that the call can stand inside a log argument list; a name that
// does not fit is cut short.
const char *bundle_name(const ifl_t *bundle, char *buf, size_t len) {
  snprintf(buf, len, "%s.%u", dname(bundle), bundle->ifl_subunit);
  return buf;
}

// The bundle of a member of either kind, or NULL.
ifl_t *bundle_of_member(ifl_t *ifl) {
  // The direct pointer wins over names. A PPP unit with a bundle name is settled by that name
  // alone: if no such unit exists the answer is NULL, and the frame-relay record is not consulted.
  if (ifl->ifl_ml_bundle != nullptr) return ifl->ifl_ml_bundle;
  if (ifl->ifl_ppp != nullptr && ifl->ifl_ppp->pp_bundle_name != nullptr)
    return unit_named(reinterpret_cast<const uint8_t *>(ifl->ifl_ppp->pp_bundle_name));
  return unit_named(fr_name_record(ifl));
}

// Whether the device lets a member come up in its bundle.
bool device_allows_up(const ifl_t *ifl) { return (dflags(ifl) & (kIfdHardDown | kIfdDown | kIfdLinkDown)) == 0; }

// Shared by the plain and the switchover path. The up bit is changed first, the bundle is told
// through `op`, and the old flags come back if it refuses. A request to come up is turned into
// down when the device is not ready, unless `aps` is set: with device status 0x2 and aps false,
// want_up still sends ML_LINK_DOWN.
int set_linkstate(ifl_t *ifl, ifl_t *bundle, bool want_up, bool aps, int (*op)(ifl_t *, ifl_t *, int, int), bool sw) {
  const uint8_t was = ifl->ifl_fr_lflags;
  const bool up = aps ? want_up : want_up && device_allows_up(ifl);
  if (up)
    ifl->ifl_fr_lflags |= ML_FR_LINK_UP;
  else
    ifl->ifl_fr_lflags &= static_cast<uint8_t>(~ML_FR_LINK_UP);
  // True only if the up bit really flipped; the switchover operation passes this on to the bundle
  // core.
  const bool changed = (was ^ ifl->ifl_fr_lflags) & ML_FR_LINK_UP;
  char bn[40];
  if (int e = op(bundle, ifl, up ? ML_LINK_UP : ML_LINK_DOWN, changed); e != 0) {
    // Without restoring the flags, a retry of the same request would look already done to the
    // callers' repeat test and be dropped.
    ifl->ifl_fr_lflags = was;
    kern_log(LOG_CRIT, "[%s] %s.%d: error %d <%s> bringing %s %s\n", kTagFr, dname(ifl), ifl->ifl_subunit, e,
             strerror(e), bundle_name(bundle, bn, sizeof bn), want_up ? "up" : "down");
    return e;
  }
  // A switchover may repeat a state the link already has, so that path logs real changes only.
  if (!sw || changed)
    kern_log(LOG_WARNING, "[%s] %s.%d of %s is %s\n", kTagFr, dname(ifl), ifl->ifl_subunit,
             bundle_name(bundle, bn, sizeof bn), up ? "up" : "down");
  return 0;
}

// These two adapters give both core calls one signature for set_linkstate(); the plain one drops
// the changed flag.
int plain_op(ifl_t *bundle, ifl_t *ifl, int op, int) { return ml_linkstate_op(bundle, ifl->ifl_index, op); }
int sw_op(ifl_t *bundle, ifl_t *ifl, int op, int changed) {
  return ml_sw_linkstate_op(bundle, ifl->ifl_index, op, changed);
}

}  // namespace

extern "C" {

// ---- multilink frame-relay members ----

void ml_get_link_failover_params_from_ifl(uint32_t ifl_index, uint32_t *nh, int16_t *link_id) {
  // On an engine that is not the backup, or for an unknown index, the outputs are left untouched,
  // so callers must preset them, as the join paths do with 0 and -1.
  if (!if_re_is_backup()) return;
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  if (ifl == nullptr) return;
  // An FRF.16 link has no next-hop id here; its slot in the bundle device serves as link id, or -1
  // when it has no such record.
  if (is_mfr_link_ifl(ifl)) {
    *link_id = ifl->ifl_mfr != nullptr ? ifl->ifl_mfr->slot : -1;
    *nh = 0;
    return;
  }
  *link_id = ifl->ifl_ml_link_id;
  *nh = ifl->ifl_ml_nh_index;
}

// Only op 1 joins; any other value takes the leave path. Leaving a bundle the link never joined
// succeeds and just clears the next-hop id.
int mlfr_link_op(ifl_t *ifl, int op) {
  if (ifl == nullptr) return ENXIO;
  ifl_t *bundle = unit_named(fr_name_record(ifl));
  if (bundle == nullptr) return ENXIO;
  if (ml_bundle_kind(bundle) != ML_LINKTYPE_FR) return EINVAL;
  char bn[40];
  bundle_name(bundle, bn, sizeof bn);
  if (op == 1) {
    // The member bit guards against registering the same link twice with the bundle core.
    if (ifl->ifl_fr_lflags & ML_FR_MEMBER) return EEXIST;
    if (if_re_is_backup()) {
      uint32_t nh = 0;
      int16_t id = -1;
      ml_get_link_failover_params_from_ifl(ifl->ifl_index, &nh, &id);
      ifl->ifl_ml_nh_index = nh;
      ifl->ifl_ml_link_id = id;
      // Reports success without joining. The member bit stays clear, so a later call with a
      // next-hop id present is not turned away with EEXIST.
      if (nh == 0) return 0;  // waits for the master's values
    }
    // Checked before the bundle core is told, so a mismatch leaves nothing to undo.
    if (!ml_encap_ok(bundle, ifl)) {
      kern_log(LOG_WARNING, "[%s] encapsulation mismatch between %s.%d & %s\n", kTagFr, dname(ifl), ifl->ifl_subunit, bn);
      return EINVAL;
    }
    if (int e = ml_link_op(bundle, ifl->ifl_index, 1); e != 0) {
      kern_log(LOG_CRIT, "[%s] %s.%d: error %d <%s> adding link to %s\n", kTagFr, dname(ifl), ifl->ifl_subunit, e,
               strerror(e), bn);
      return e;
    }
    kern_log(LOG_WARNING, "[%s] %s.%d joins %s\n", kTagFr, dname(ifl), ifl->ifl_subunit, bn);
    // Must be set before mlfr_linkstate_op() is called below, which returns at once for a link
    // without it.
    ifl->ifl_fr_lflags |= ML_FR_MEMBER;
    if (ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_fr_flags |= kFrDevMembers;
    const uint32_t df = dflags(ifl);
    // The device pointer needs no test here: dflags() returns 0 without a device, so a set
    // hard-down bit proves there is one. Status 0x1 gains the link-down bit and the link stays
    // down. Status 0x10001 falls to the next test instead, where set_linkstate() checks the device
    // again before anything comes up.
    if ((df & kIfdHardDown) && !(df & kIfdRedundant))
      ifl->ifl_dev->ifd_status |= kIfdLinkDown;
    else if (!(ifl->ifl_status & ML_IFL_DOWN) && !(df & kIfdDown))
      mlfr_linkstate_op(ifl, 0);
    return 0;
  }
  int error = 0;
  if (ifl->ifl_fr_lflags & ML_FR_MEMBER) {
    // Both bits go before the bundle core is asked, and they stay cleared if the delete fails; the
    // caller then gets the error for a link that no longer counts itself a member.
    ifl->ifl_fr_lflags &= static_cast<uint8_t>(~(ML_FR_MEMBER | ML_FR_LINK_UP));
    kern_log(LOG_WARNING, "[%s] %s.%d leaves %s\n", kTagFr, dname(ifl), ifl->ifl_subunit, bn);
    // The mark belongs to the whole device, so it is dropped only when fr_nbundled() finds no
    // bundled unit left on it.
    if (ifl->ifl_dev != nullptr && fr_nbundled(ifl->ifl_dev) == 0) ifl->ifl_dev->ifd_fr_flags &= ~kFrDevMembers;
    error = ml_link_op(bundle, ifl->ifl_index, 3);
    if (error != 0)
      kern_log(LOG_CRIT, "[%s] %s.%d: error %d <%s> deleting link from %s\n", kTagFr, dname(ifl), ifl->ifl_subunit,
               error, strerror(error), bn);
  }
  // Zero means unbound: on a backup engine the next join waits for a new id, and
  // ml_handle_link_nh_changes() finds nothing more to undo.
  ifl->ifl_ml_nh_index = 0;
  return error;
}

// `down` is a state rather than a flag: 0 means up and every other value, such as 1, 2 or 8, means
// down.
void mlfr_linkstate_op(ifl_t *ifl, int down) {
  if (trace())
    kern_log(LOG_DEBUG, "%s:Bring %s IFL (%s.%u)->(%p)\n", "mlfr_linkstate_op", down ? "down" : "up", dname(ifl),
             ifl->ifl_subunit, static_cast<void *>(ifl));
  // A unit with a redundant twin goes through the switchover call, with aps 0 so that the repeat
  // filter and the device check still apply.
  if (ifl_get_redundant_ifl(ifl) != nullptr) {
    mlfr_sw_linkstate_op(ifl, down, 0);
    return;
  }
  if (!(ifl->ifl_fr_lflags & ML_FR_MEMBER) || fr_name_record(ifl) == nullptr) return;
  const bool is_up = ifl->ifl_fr_lflags & ML_FR_LINK_UP;
  // Drops requests for the state the link already has, for example state 2 while the up bit is
  // clear.
  if (down ? !is_up : is_up) return;
  ifl_t *bundle = unit_named(fr_name_record(ifl));
  if (bundle == nullptr) return;
  (void)set_linkstate(ifl, bundle, down == 0, false, plain_op, false);
}

// With `aps` nonzero the request is carried out even if the link already has that state, and
// set_linkstate() ignores the device flags. With 0 it filters repeats as the plain call does.
void mlfr_sw_linkstate_op(ifl_t *ifl, int down, int aps) {
  if (fr_name_record(ifl) == nullptr || !(ifl->ifl_fr_lflags & ML_FR_MEMBER)) return;
  const bool is_up = ifl->ifl_fr_lflags & ML_FR_LINK_UP;
  if (!aps && (down ? !is_up : is_up)) {
    if (trace())
      kern_log(LOG_DEBUG, "%s: Skipped %s.%u flag %d fr_ifl flags %x ifd flags %x\n", "mlfr_sw_linkstate_op", dname(ifl),
               ifl->ifl_subunit, down, ifl->ifl_fr_lflags, dflags(ifl));
    return;
  }
  // Affects logging only; an inactive unit's request is still carried out.
  if (ifl_t *twin = ifl_get_redundant_ifl(ifl);
      twin != nullptr && !ifl_redundancy_is_active(ifl) && ifl_redundancy_is_active(twin) &&
      (dflags(ifl) & 0x100))
    kern_log(LOG_DEBUG, "%s: Processing inactive ifl (%s.%u) flag (%d)\n", "mlfr_sw_linkstate_op", dname(ifl),
             ifl->ifl_subunit, down);
  if (trace())
    kern_log(LOG_DEBUG, "%s: ifl %s.%u fr flags %x ifd flags %x flag %d aps_flag_change %d\n", "mlfr_sw_linkstate_op",
             dname(ifl), ifl->ifl_subunit, ifl->ifl_fr_lflags, dflags(ifl), down, aps);
  ifl_t *bundle = unit_named(fr_name_record(ifl));
  if (bundle == nullptr) return;
  (void)set_linkstate(ifl, bundle, down == 0, aps != 0, sw_op, true);
}

// ---- a backup engine following the master's link values ----

void ml_handle_link_nh_changes(ifl_t *ifl) {
  // Only a backup engine follows the master. A bound link is released here when its next hop
  // changed, and joining again is left to the caller.
  if (!if_re_is_backup()) return;
  uint32_t nh = 0;
  uint16_t id = ML_LINK_ID_NONE;
  ml_get_link_failover_params_from_rtcb(&nh, &id);
  if (!is_ml_link_failover_params_in_rtcb_valid()) {
    if (ml_debug(ML_DBG_TRACE))
      kern_log(LOG_ERR, "%s: Invalid params from rtcb for interface (%d) %s, nh id %d,link id %d\n",
               "ml_handle_link_nh_changes", ifl->ifl_index, dname(ifl), nh, static_cast<int16_t>(id));
    return;
  }
  // With a current id of 7, a new 9 makes the link leave, while another 7 changes nothing. A
  // current id of 0 means the link is not bound yet, so there is nothing to release.
  if (ifl->ifl_ml_nh_index != 0 && nh != ifl->ifl_ml_nh_index) {
    // The caller binds the link again with the new values.
    if (is_mlfr_link_ifl(ifl))
      (void)mlfr_link_op(ifl, 3);
    else if (is_mlppp_link_ifl(ifl))
      uppp_link_op(ifl, 3);
    return;
  }
  if (ml_debug(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s: Skipping cleanup: New nh id %d curr nh id %d,for interface (%d) %s\n",
             "ml_handle_link_nh_changes", nh, ifl->ifl_ml_nh_index, ifl->ifl_index, dname(ifl));
}

void ml_handle_link_idx_changes(ifl_t *ifl) {
  if (!if_re_is_backup() || ifl->ifl_mfr == nullptr) return;
  uint32_t nh = 0;
  uint16_t id = ML_LINK_ID_NONE;
  ml_get_link_failover_params_from_rtcb(&nh, &id);
  // Compared as a signed 16-bit value because the slot is signed: 0xffff matches a slot of -1.
  if (static_cast<int16_t>(id) == ifl->ifl_mfr->slot) return;
  kern_log(LOG_DEBUG, "%s Got a different MFR Link Index(%d)from rtcb", "ml_handle_link_idx_changes",
           static_cast<int16_t>(id));
  (void)mfr_bl_link_op(ifl, 3);
}

// ---- the bundle's members as a whole ----

void ml_walk_links(ifl_t *bundle, int op, int keep) {
  if (bundle == nullptr || bundle->ifl_ml == nullptr) return;
  // Leaving changes the slots: the members are gathered first.
  ifl_t *members[ML_SLOTS];
  int n = 0;
  // Empty slots, and slots whose unit can no longer be found, are passed over.
  for (const struct ml_slot &s : bundle->ifl_ml->ml_links)
    if (s.ms_ifl_index != 0)
      if (ifl_t *m = ifl_lookup_index(s.ms_ifl_index)) members[n++] = m;
  for (int i = 0; i < n; i++) {
    ifl_t *m = members[i];
    if (is_mlfr_link_ifl(m)) {
      (void)mlfr_link_op(m, op);
    } else if (is_mlppp_link_ifl(m) && m->ifl_ppp != nullptr && (m->ifl_ppp->pp_lflags & PP_BUNDLED)) {
      // `op` is honoured for frame-relay members only; a bundled PPP member leaves whatever op was
      // asked.
      uppp_link_op(m, 3);
      if (!keep) m->ifl_ppp->pp_lflags &= static_cast<uint8_t>(~PP_BUNDLED);
    }
  }
}

// Records the bundle's state in the member under a bit of its own, apart from the up bit that
// mlfr_linkstate_op() manages.
void mlfr_sympathetic_change(ifl_t *ifl, int up) {
  if (up)
    ifl->ifl_fr_lflags &= static_cast<uint8_t>(~ML_FR_BUNDLE_DOWN);
  else
    ifl->ifl_fr_lflags |= ML_FR_BUNDLE_DOWN;
}
// Does nothing: no mark of the bundle's state is kept on PPP members.
void mlppp_sympathetic_change(ifl_t *, int) {}

void ml_sympathetic_change(ifl_t *bundle, int up) {
  if (bundle == nullptr || bundle->ifl_ml == nullptr) return;
  for (const struct ml_slot &s : bundle->ifl_ml->ml_links) {
    ifl_t *m = s.ms_ifl_index != 0 ? ifl_lookup_index(s.ms_ifl_index) : nullptr;
    if (m == nullptr) continue;
    if (is_mlfr_link_ifl(m))
      mlfr_sympathetic_change(m, up);
    else if (is_mlppp_link_ifl(m))
      mlppp_sympathetic_change(m, up);
  }
}

// ---- binding a configured bundle's pending members ----

int mlfr_add_links_to_bundle(ifd_t *ifd, ifl_t *bundle, int op) {
  // Pending members are filed under the bundle's name: the bare device name for an FRF.16 bundle,
  // device and unit otherwise, so unit 3 of device x0 is looked up as "x0.3". The bundle argument
  // is read only in the second case.
  const bool frf16 = is_mfr_bundle_ifd(ifd);
  char name[40];
  if (frf16)
    snprintf(name, sizeof name, "%s", ifd->ifd_name);
  else
    snprintf(name, sizeof name, "%s.%d", ifd->ifd_name, bundle->ifl_subunit);
  ifl_t *const *members = ml_pending_members(name);
  if (members == nullptr) return 0;
  for (int i = 0; i < ML_PENDING_MEMBERS; i++) {
    ifl_t *m = members[i];
    // An empty entry is skipped rather than ending the scan, since later entries may still be in
    // use.
    if (m == nullptr || m->ifl_index == 0) continue;
    if (frf16) {
      if (is_mfr_link_ifl(m)) (void)mfr_bl_link_op(m, op);
      continue;
    }
    if (!is_mlfr_link_ifl(m)) continue;
    const uint8_t *rec = fr_name_record(m);
    if (rec == nullptr) {
      kern_log(LOG_CRIT, "Error adding %s.%u to bundle %s No bundle option found\n", dname(m), m->ifl_subunit, name);
      continue;
    }
    // A link id is taken from the bundle's bit string only for a link that has not joined, and
    // never on a backup engine, which uses the master's ids. The id is stored only if that
    // operation succeeds. The join's own result is dropped, so one refused member does not hold up
    // the others.
    if (!(m->ifl_fr_lflags & ML_FR_MEMBER) && !if_re_is_backup()) {
      uint16_t id = ml_member_link_id(m);
      if (ml_iff_link_bitstring_op(rec, rec[ML_DATA_NAMELEN], m->ifl_index, op, &id, 0) == 0)
        ml_member_set_link_id(m, id);
    }
    (void)mlfr_link_op(m, op);
  }
  return 0;
}

int mlppp_add_links_to_bundle(ifd_t *ifd, ifl_t *bundle, int op) {
  char name[40];
  snprintf(name, sizeof name, "%s.%d", ifd->ifd_name, bundle->ifl_subunit);
  ifl_t *const *members = ml_pending_members(name);
  if (members == nullptr) return 0;
  for (int i = 0; i < ML_PENDING_MEMBERS; i++) {
    ifl_t *m = members[i];
    if (m == nullptr || m->ifl_index == 0 || !is_ppp_ifl(m) || m->ifl_ppp == nullptr) continue;
    // Outside the backup engine this step settles the link id and tries static bundling, but does
    // not call uppp_link_op().
    if (!if_re_is_backup()) {
      if (m->ifl_ppp->pp_bundle_name != nullptr) {
        const auto *rec = reinterpret_cast<const uint8_t *>(m->ifl_ppp->pp_bundle_name);
        uint16_t id = ml_member_link_id(m);
        if (ml_iff_link_bitstring_op(rec, rec[ML_DATA_NAMELEN], m->ifl_index, op, &id, 0) == 0)
          ml_member_set_link_id(m, id);
        (void)ml_handle_static_bundling(bundle, m, 1, 0);
      }
      continue;
    }
    // On a backup engine the ordinary join is the fallback, used only if static bundling is not
    // supported and the link is neither bundled nor static already.
    if (ml_handle_static_bundling(bundle, m, 1, 0) == EOPNOTSUPP &&
        !(m->ifl_ppp->pp_lflags & (PP_BUNDLED | ML_PP_STATIC)))
      uppp_link_op(m, op);
  }
  return 0;
}

// ---- multilink PPP members ----

int uppp_link_op(ifl_t *ifl, int op) {
  // Static links (ML_PP_STATIC) change only their own flags here, while other links are also added
  // to or deleted from the bundle core. An op other than add or delete returns 0 once the bundle
  // has been found.
  struct ppp_ifl *pp = ifl != nullptr ? ppp_ifl_of(ifl) : nullptr;
  if (pp == nullptr) return ENXIO;
  // A null name is harmless here because unit_named() returns NULL for it; the tests below then
  // tell a missing name from a missing unit.
  ifl_t *bundle = unit_named(reinterpret_cast<const uint8_t *>(pp->pp_bundle_name));
  int missing = 0;
  if (pp->pp_bundle_name == nullptr)
    missing = ENXIO;
  else if (bundle == nullptr)
    missing = ENOENT;
  else if (ml_bundle_kind(bundle) != ML_LINKTYPE_PPP)
    missing = EINVAL;
  if (missing != 0) {
    // A link whose bundle is gone is in no bundle: leaving still clears
    // its membership, or it would never be let join again.
    if (op == IFOP_DELETE) pp->pp_lflags &= static_cast<uint8_t>(~(PP_BUNDLED | ML_PP_LINK_UP));
    return missing;
  }
  char bn[40];
  bundle_name(bundle, bn, sizeof bn);
  if (op == IFOP_ADD) {
    if (if_re_is_backup()) {
      if (pp->pp_lflags & PP_BUNDLED) return 0;
      uint32_t nh = 0;
      int16_t id = -1;
      ml_get_link_failover_params_from_ifl(ifl->ifl_index, &nh, &id);
      // As for frame relay, success here does not mean joined: PP_BUNDLED stays clear, so the join
      // can be tried again.
      if (nh == 0) return 0;  // waits for the master's values
    }
    if (!(pp->pp_lflags & ML_PP_STATIC)) {
      if (int e = ml_link_op(bundle, ifl->ifl_index, IFOP_ADD); e != 0) {
        kern_log(LOG_CRIT, "[%s] %s.%u: error %d <%s> adding link to %s\n", kTagPpp, dname(ifl), ifl->ifl_subunit, e,
                 strerror(e), bn);
        return e;
      }
      pp->pp_failover[0] = pp->pp_failover[1] = 0;
    }
    kern_log(LOG_WARNING, "[%s] %s.%u joins %s\n", kTagPpp, dname(ifl), ifl->ifl_subunit, bn);
    // Set before the call below, since uppp_linkstate_op() ignores a link that is not bundled.
    pp->pp_lflags |= PP_BUNDLED;
    if (if_re_is_backup() && (ifl->ifl_status & (kIfdHardDown | kIfdDown | kIfdLinkDown)) == 0 &&
        device_allows_up(ifl))
      uppp_linkstate_op(ifl, 0);
    return 0;
  }
  if (op != IFOP_DELETE) return 0;
  // A static link gets no delete call further down, so the bundle core learns through this down
  // report that it is gone. It must come before the bits are cleared, because uppp_linkstate_op()
  // does nothing without them.
  if ((pp->pp_lflags & (PP_BUNDLED | ML_PP_LINK_UP | ML_PP_STATIC)) == (PP_BUNDLED | ML_PP_LINK_UP | ML_PP_STATIC))
    uppp_linkstate_op(ifl, 1);
  pp->pp_lflags &= static_cast<uint8_t>(~(PP_BUNDLED | ML_PP_LINK_UP));
  kern_log(LOG_WARNING, "[%s] %s.%u leaves %s\n", kTagPpp, dname(ifl), ifl->ifl_subunit, bn);
  // This link may still hold its slot, but its up bit is already clear, so it is not counted. When
  // the last up link goes, the peer's MRRU is forgotten so that the next link can set a new one.
  // The reset has to come first, because the apply step reads the stored value and takes 0 as the
  // sign to lift the clamps.
  if (mlppp_linkup_count(bundle) == 0) {
    mlppp_reset_remote_mrru(bundle);
    mlppp_apply_remote_mrru(bundle);
  }
  if (pp->pp_lflags & ML_PP_STATIC) return 0;
  const int e = ml_link_op(bundle, ifl->ifl_index, IFOP_DELETE);
  if (e != 0)
    kern_log(LOG_CRIT, "[%s] %s.%u: error %d <%s> deleting link from %s\n", kTagPpp, dname(ifl), ifl->ifl_subunit, e,
             strerror(e), bn);
  return e;
}

void uppp_linkstate_op(ifl_t *ifl, int down) {
  struct ppp_ifl *pp = ifl != nullptr ? ppp_ifl_of(ifl) : nullptr;
  if (pp == nullptr || !(pp->pp_lflags & PP_BUNDLED) || pp->pp_bundle_name == nullptr) return;
  ifl_t *bundle = unit_named(reinterpret_cast<const uint8_t *>(pp->pp_bundle_name));
  if (bundle == nullptr) return;
  const bool is_up = pp->pp_lflags & ML_PP_LINK_UP;
  if (down) {
    if (!is_up) return;
  } else {
    if (is_up) return;
    if (!device_allows_up(ifl)) {
      // A device that is down normally blocks coming up; the exception is a unit with a redundancy
      // record on a device marked redundant.
      if (ifl->ifl_redundancy == nullptr || !(dflags(ifl) & kIfdRedundant)) return;
      if (trace())
        kern_log(LOG_DEBUG, "%s: Bring up the redundant link %s.%u of %s\n", "uppp_linkstate_op", dname(ifl),
                 ifl->ifl_subunit, dname(bundle));
    }
  }
  const uint8_t was = pp->pp_lflags;
  if (down)
    pp->pp_lflags &= static_cast<uint8_t>(~ML_PP_LINK_UP);
  else
    pp->pp_lflags |= ML_PP_LINK_UP;
  char bn[40];
  bundle_name(bundle, bn, sizeof bn);
  if (int e = ml_linkstate_op(bundle, ifl->ifl_index, down ? ML_LINK_DOWN : ML_LINK_UP); e != 0) {
    // Puts the up bit back as it was, or a later attempt would be taken for a repeat and ignored.
    pp->pp_lflags = was;
    kern_log(LOG_CRIT, "[%s] %s.%u: error %d <%s> bringing %s %s\n", kTagPpp, dname(ifl), ifl->ifl_subunit, e,
             strerror(e), bn, down ? "down" : "up");
    return;
  }
  kern_log(LOG_WARNING, "[%s] %s.%u of %s is %s\n", kTagPpp, dname(ifl), ifl->ifl_subunit, bn, down ? "down" : "up");
}

// ---- multilink PPP bundles ----

int mlppp_linkup_count(ifl_t *bundle) {
  if (bundle == nullptr || bundle->ifl_ml == nullptr) return 0;
  int n = 0;
  for (const struct ml_slot &s : bundle->ifl_ml->ml_links) {
    if (s.ms_ifl_index == 0) continue;
    ifl_t *m = ifl_lookup_index(s.ms_ifl_index);
    // Counts by the member's own up bit, so a link that has joined but is not up adds nothing.
    n += m != nullptr && m->ifl_ppp != nullptr && (m->ifl_ppp->pp_lflags & ML_PP_LINK_UP);
  }
  return n;
}

// On ENXIO the caller's value is left unwritten.
int mlppp_getmrru(ifl_t *bundle, uint16_t *mrru) {
  struct ml_bundle *b = bundle != nullptr ? bundle->ifl_ml : nullptr;
  if (b == nullptr) return ENXIO;
  *mrru = b->ml_local_mrru;
  return 0;
}
// The answer 0 covers both a bundle without short sequence numbers and a unit that has no bundle
// record.
int mlppp_getsseq(ifl_t *bundle) { return bundle != nullptr && bundle->ifl_ml != nullptr && bundle->ifl_ml->ml_short_seq ? 1 : 0; }
int mlppp_get_supclasses(ifl_t *bundle) {
  return bundle != nullptr && bundle->ifl_ml != nullptr ? bundle->ifl_ml->ml_multiclass : 0;
}

// ---- the remote MRRU of a multilink PPP bundle ----

int mlppp_set_remote_mrru(ifl_t *bundle, uint16_t mrru) {
  struct ml_bundle *b = ml_bundle_of(bundle);
  if (b == nullptr) return ENOMEM;
  // The first value received sticks until it is reset; 0 marks that none is known. If 1500 is
  // stored, another 1500 returns 0, while 1600 returns 1 and leaves 1500 in force. ENOMEM means
  // there is no bundle record to store it in.
  if (b->ml_remote_mrru == 0) {
    kern_log(LOG_DEBUG, "[%s] receive remote MRRU(%d) for %s.%d\n", kTagPpp, mrru, dname(bundle), bundle->ifl_subunit);
    // Stored before the apply call, which takes the limit from the record and not from an
    // argument.
    b->ml_remote_mrru = mrru;
    bundle->ifl_mtu = mrru + 4u;
    mlppp_apply_remote_mrru(bundle);
    return 0;
  }
  if (b->ml_remote_mrru != mrru) {
    kern_log(LOG_DEBUG, "[%s] remote MRRU mismatch for %s.%d, rcvd=%d, current=%d\n", kTagPpp, dname(bundle),
             bundle->ifl_subunit, mrru, b->ml_remote_mrru);
    return 1;
  }
  kern_log(LOG_DEBUG, "[%s] remote MRRU (%d) unchanged for %s.%d\n", kTagPpp, mrru, dname(bundle), bundle->ifl_subunit);
  return 0;
}

void mlppp_reset_remote_mrru(ifl_t *bundle) {
  struct ml_bundle *b = ml_bundle_of(bundle);
  if (b == nullptr) return;
  b->ml_remote_mrru = 0;
  kern_log(LOG_DEBUG, "[%s] %s.%d reset remote MRRU to N/A\n", kTagPpp, dname(bundle), bundle->ifl_subunit);
}

void mlppp_apply_remote_mrru(ifl_t *bundle) {
  struct ml_bundle *b = ml_bundle_of(bundle);
  if (b == nullptr) return;
  const uint32_t r = b->ml_remote_mrru;
  // The MTU to start from is the configured one, or the current one when none is configured.
  auto cfg = [](const iff_t *f) { return f->iff_cfg_mtu != 0 ? f->iff_cfg_mtu : f->iff_mtu; };
  // No remote MRRU is known, so the clamps are lifted and the family MTUs go back to their
  // starting value.
  if (r == 0) {
    if (bundle->ifl_iffs == nullptr) return;
    kern_log(LOG_DEBUG, "[%s] reset %s.%d family MTUs to configured value\n", kTagPpp, dname(bundle),
             bundle->ifl_subunit);
    for (iff_t *f = bundle->ifl_iffs; f != nullptr; f = f->iff_next) {
      f->iff_mtu = cfg(f);
      f->iff_flags &= ~ML_IFF_MTU_CLAMPED;
    }
    return;
  }
  // With no family to clamp, the unit's MTU follows the local MRRU: 1500 gives 1504.
  if (bundle->ifl_iffs == nullptr) {
    bundle->ifl_mtu = b->ml_local_mrru + 4u;
    return;
  }
  // Each family gets the smaller of its starting MTU and the limit. With a remote MRRU of 1500, a
  // configured 2000 becomes 1500 and is flagged as clamped, while a configured 1400 stays and
  // loses the flag.
  for (iff_t *f = bundle->ifl_iffs; f != nullptr; f = f->iff_next) {
    const char *name;
    uint32_t limit = r;
    switch (f->iff_af) {
      case IF_AF_INET: name = "INET"; break;
      case 7: name = "ISO"; break;
      case IF_AF_INET6: name = "INET6"; break;
      case 37:
        name = "MPLS";
        // MPLS is held 12 bytes lower, so 1500 leaves 1488. The test keeps the unsigned
        // subtraction from wrapping: an MRRU of 10 gives 0 instead of a huge limit.
        limit = r > 12 ? r - 12 : 0;
        break;
      // Moves on to the next family in the loop, leaving this one's MTU and flag alone.
      default: continue;
    }
    const uint32_t c = cfg(f);
    if (c > limit) {
      f->iff_mtu = limit;
      f->iff_flags |= ML_IFF_MTU_CLAMPED;
    } else {
      f->iff_mtu = c;
      f->iff_flags &= ~ML_IFF_MTU_CLAMPED;
    }
    kern_log(LOG_DEBUG, "[%s] %s.%d %s family iff_mtu=%d (iff_cfg_mtu=%d)\n", kTagPpp, dname(bundle),
             bundle->ifl_subunit, name, f->iff_mtu, c);
  }
}

// The first member in slot order with a nonzero MRRU decides; later members are not compared with
// it. The result is that of mlppp_set_remote_mrru(), or 0 if no member has a value.
int mlppp_update_remote_mrru(ifl_t *bundle) {
  if (bundle == nullptr || bundle->ifl_ml == nullptr) return 0;
  for (const struct ml_slot &s : bundle->ifl_ml->ml_links) {
    ifl_t *m = s.ms_ifl_index != 0 ? ifl_lookup_index(s.ms_ifl_index) : nullptr;
    if (m != nullptr && is_mlppp_link_ifl(m) && m->ifl_ppp != nullptr && m->ifl_ppp->pp_mrru != 0)
      return mlppp_set_remote_mrru(bundle, m->ifl_ppp->pp_mrru);
  }
  return 0;
}

ifl_t *ml_member_bundle(ifl_t *member) { return member != nullptr ? bundle_of_member(member) : nullptr; }

// Status 1 asks for the switchover from the twin to this unit, 2 reports that it failed, and 3
// that the wait for the active unit ran out. Other values are ignored.
void mlppp_ifl_handle_switchover_status_update(ifl_t *ifl, uint32_t status) {
  ifl_t *twin = ifl_get_redundant_ifl(ifl);
  switch (status) {
    case 1:
      // The switchover goes ahead only with a twin present and this unit's LCP open; otherwise the
      // reason is logged and nothing changes.
      if (twin != nullptr && ifl->ifl_ppp != nullptr && ifl->ifl_ppp->pp_lcp_state == kLcpOpened)
        (void)ml_perform_switchover(twin, ifl);
      else if (twin != nullptr)
        kern_log(LOG_DEBUG, "%s: Skip IFL switchover for %s.%u\n", "mlppp_ifl_handle_switchover_status_update",
                 dname(ifl), ifl->ifl_subunit);
      else
        kern_log(LOG_DEBUG, "%s: Could not find the active IFL for %s.%u\n",
                 "mlppp_ifl_handle_switchover_status_update", dname(ifl), ifl->ifl_subunit);
      return;
    case 2: {
      const auto *r = static_cast<const struct ifl_redundancy *>(ifl->ifl_redundancy);
      kern_log(LOG_CRIT, "%s: User space PPP session switchover from %s.%u to %s.%u failed\n",
               "mlppp_ifl_handle_switchover_status_update", r != nullptr ? r->ifr_partner : "?",
               r != nullptr ? r->ifr_partner_unit : 0, dname(ifl), ifl->ifl_subunit);
      // After a failure neither side may stay in the bundle, so both units leave if they are
      // bundled, and the keepalives of both are stopped.
      if (twin != nullptr && twin->ifl_ppp != nullptr && (twin->ifl_ppp->pp_lflags & PP_BUNDLED)) uppp_link_op(twin, 3);
      if (ifl->ifl_ppp != nullptr && (ifl->ifl_ppp->pp_lflags & PP_BUNDLED)) uppp_link_op(ifl, 3);
      if (twin != nullptr) uppp_ifl_stop_keepalives(twin);
      uppp_ifl_stop_keepalives(ifl);
      return;
    }
    case 3: uppp_ifl_active_wait_timeout(ifl); return;
    default: return;
  }
}

// ---- unit information of member links ----

}  // extern "C"

namespace {

// A member's link id and, when it is bound with a link next hop, the
// next hop's index and its bundle's index and generation, at the given
// slots; the count written (0: no bundle or no link id).
uint32_t member_objects(ifl_t *ifl, const uint32_t slots[4], struct if_idx_obj objs[4]) {
  ifl_t *bundle = bundle_of_member(ifl);
  if (bundle == nullptr) return 0;
  const int id = ifl->ifl_ml_link_id;
  // A negative id means that no link id was assigned; it is logged and no object is written at
  // all.
  if (id < 0) {
    kern_log(LOG_ERR, "%s: Invalid link id (%d) for interface (%d) %s\n", "ml_fill_iftlv_obj", id, ifl->ifl_index,
             dname(ifl));
    return 0;
  }
  uint32_t n = 0;
  objs[n++] = {kIdxKind, slots[0], static_cast<uint32_t>(id)};
  const struct ml_bundle *b = bundle->ifl_ml;
  // A unit can hold a link id before it has joined, so the slot is checked to really belong to it
  // before its next hop is reported. The count is therefore 0, 1 (the id alone) or 4.
  if (b != nullptr && id < ML_SLOTS && b->ml_links[id].ms_ifl_index == ifl->ifl_index && b->ml_link_nh[id] != nullptr) {
    objs[n++] = {kIdxKind, slots[1], b->ml_link_nh[id]->rnh_index};
    objs[n++] = {kIdxKind, slots[2], bundle->ifl_index};
    objs[n++] = {kIdxKind, slots[3], bundle->ifl_gennum};
  }
  return n;
}

}  // namespace

extern "C" {

int ml_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info, unsigned offset, int) {
  if (is_mfr_link_ifl(ifl)) {
    // An FRF.16 link names its slot in its bundle device.
    uint8_t rec[3] = {0, 0, 0};
    (void)mfr_fill_link_iftlv_obj(op, ifl, rec, 1);
    // The middle byte is the object's slot; left at 0 it means that nothing was filled in.
    if (rec[1] == 0) return 0;
    struct if_idx_obj obj = {kIdxKind, rec[1], rec[2]};
    return static_cast<int>(if_info_obj_index(info, offset, &obj, 1));
  }
  if (!is_mlppp_link_ifl(ifl) && !is_mlfr_link_ifl(ifl)) return 0;
  // The order matches member_objects(): link id, next hop, bundle index, bundle generation. The
  // family version below uses different slot numbers for the same four values.
  static constexpr uint32_t kUnitSlots[4] = {19, 11, 29, 30};
  struct if_idx_obj objs[4];
  const uint32_t n = member_objects(ifl, kUnitSlots, objs);
  return n != 0 ? static_cast<int>(if_info_obj_index(info, offset, objs, n)) : 0;
}

int ml_iffinfo(iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  if (iff == nullptr || iff->iff_ifl == nullptr || objs == nullptr) return 0;
  if (win != nullptr && win->idb_kind == IFINFO_APPEND) return 0;
  if (iff->iff_af == kFamilyMfr) {
    uint8_t rec[3] = {0, 0, 0};
    (void)mfr_fill_link_iftlv_obj(0, iff->iff_ifl, rec, 0);
    // Here objs is indexed by slot number, so the caller's array must reach the highest slot
    // written, at least 21 for multilink members.
    if (rec[1] != 0) objs[rec[1]] = {kIdxKind, rec[1], rec[2]};
    return 0;
  }
  if (iff->iff_af != ML_FAMILY_MEMBER && iff->iff_af != ML_FAMILY_FR_MEMBER) return 0;
  static constexpr uint32_t kFamilySlots[4] = {8, 9, 20, 21};
  struct if_idx_obj found[4];
  const uint32_t n = member_objects(iff->iff_ifl, kFamilySlots, found);
  // Spreads the packed results to their slots: the link id lands in objs[8], the next hop in
  // objs[9], and the bundle's index and generation in objs[20] and objs[21].
  for (uint32_t i = 0; i < n; i++) objs[found[i].io_slot] = found[i];
  return 0;
}

// ---- input on a bundle's behalf ----

void mlfr_bl_input(ifd_t *ifd, struct mbuf *m) {
  // Every path either frees the packet or hands it on. A frame shorter than 3 bytes leaves the
  // header zeroed, so it cannot match the 00 01 03 test.
  uint8_t h[3] = {0, 0, 0};
  if (m->m_pkthdr.len >= 3) m_copydata(m, 0, 3, h);
  if (h[0] == 0x00 && h[1] == 0x01 && h[2] == 0x03) {
    (void)fr_input(ifd, m);
    return;
  }
  // On arrival rcvif holds the index of the member unit; it is replaced by the bundle's index
  // before ml_input() is called.
  ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  if (ifl == nullptr) {
    m_freem(m);
    return;
  }
  // Units with the PPP-over-frame-relay encapsulation are kept out of bundle input even if they
  // name a bundle, and go to the ordinary input with their header in place.
  ifl_t *bundle = ifl->ifl_encap == ML_ENCAP_PPP_FR ? nullptr : bundle_of_member(ifl);
  if (bundle == nullptr) {
    (void)fr_input(ifd, m);
    return;
  }
  // Takes the two leading header bytes off the front, which only the bundle path does.
  m_adj(m, 2);
  m->m_pkthdr.rcvif = bundle->ifl_index;
  (void)ml_input(ifd, bundle, m);
}

void mlppp_bl_input(ifd_t *ifd, struct mbuf *m) {
  uint8_t h[4] = {0, 0, 0, 0};
  // At most four bytes are examined; on a shorter frame the rest of h stays zero.
  const int n = m->m_pkthdr.len < 4 ? m->m_pkthdr.len : 4;
  if (n > 0) m_copydata(m, 0, n, h);
  // ff 03 is PPP's address and control pair, which may be absent; the protocol field starts after
  // it or at byte 0.
  const int off = n >= 2 && h[0] == 0xff && h[1] == 0x03 ? 2 : 0;
  uint16_t proto = h[off];
  // An odd first byte is a compressed one-byte protocol number, an even one begins a two-byte
  // number. Thus ff 03 00 3d and a bare 3d both give 0x003d. The highest index read is 3, within
  // h.
  if (!(h[off] & 1)) proto = static_cast<uint16_t>(h[off] << 8 | h[off + 1]);
  ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  if (ifl == nullptr) {
    m_freem(m);
    return;
  }
  ifl_t *bundle = bundle_of_member(ifl);
  // Protocols from 0x8000 up, such as LCP at 0xc021, belong to the link or its control protocols,
  // so they go to the PPP layer even on a bundled link. The frame is still untouched at this
  // point, with its address and control bytes in place.
  if (proto >= 0x8000 || bundle == nullptr) {
    sppp_input(ifd, m);
    return;
  }
  m->m_pkthdr.rcvif = bundle->ifl_index;
  // Only the address and control bytes are removed; the protocol field stays for ml_input().
  if (off != 0) m_adj(m, off);
  (void)ml_input(ifd, bundle, m);
}

// The unit is passed in directly, so rcvif is not consulted. The packet is consumed on both paths:
// freed with ENOENT when there is no bundle, otherwise handed to ml_input(), whose result is
// returned.
int mlppp_atm_bl_input(ifl_t *ifl, struct mbuf *m) {
  ifl_t *bundle = bundle_of_member(ifl);
  if (bundle == nullptr) {
    m_freem(m);
    return ENOENT;
  }
  m->m_pkthdr.rcvif = bundle->ifl_index;
  return ml_input(ifl->ifl_dev, bundle, m);
}

}  // extern "C"
