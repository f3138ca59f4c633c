// The multilink bundle core: slots and link ids of the members, the
// minimum-links rule that raises and drops a bundle, bandwidth and
// keepalive aggregation, family MTUs bounded by the MRRU, the tree of
// bundles named before they exist, static bundling with one link next
// hop per link id, and the bundle display.

#include "net/if_mlsubr.h"

#include "net/if_dev.h"
#include "net/if_dialer.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_queue.h"
#include "net/netisr.h"
#include "netinet/ip_recv.h"
#include "netinet6/ip6_recv.h"
#include "netinet/in_mlppp.h"
#include "netinet6/in6.h"
#include "netinet6/in6_mlppp.h"
#include "net/if_var_req.h"
#include "sys/socket.h"
#include "nettag/tag_recv.h"
#include "sys/mbuf.h"
#include "net/if_fr.h"
#include "net/if_ml.h"
#include "net/if_uppp.h"
#include "net/if_uppp_options.h"
#include "net/if_pred.h"
#include "net/if_spppsubr.h"
#include "net/if_uppp_state.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rtsock.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_rlsq.h"
#include "libkern/patricia.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "netiso/iso_link.h"

extern "C" {
// Bit mask set at run time through the debug sysctl below. It starts at zero, so the trace and
// unused-slot output stays off until someone writes it.
uint32_t ml_debug_flags;
// One matching bit is enough, so a caller may pass several mask bits at once.
bool ml_debug(uint32_t mask) { return (ml_debug_flags & mask) != 0; }
}

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, ml, CTLFLAG_RW, nullptr, "Multilink");
SYSCTL_UINT(_net_link_ml, OID_AUTO, debug, CTLFLAG_RW, &ml_debug_flags, 0, "ML debug flags");

namespace {

constexpr uint32_t kStaticNhLen = 104;
constexpr uint16_t kParkedNh = 0x4;  // rnh_kflags: parked while unreferenced

// Takes a null unit or one without a device and yields "?", so log calls can use it without
// testing first.
const char *dev_name(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }
// The unit itself must not be null. One without a device reads as link type 0.
uint8_t link_of(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifd_link : 0; }
uint8_t iftype_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_media_type : 0; }
struct ml_bundle_dev *hooks_of(const ifl_t *bundle) {
  return bundle->ifl_dev != nullptr ? bundle->ifl_dev->ifd_ml_dev : nullptr;
}

// The two roles keep their up flags in different places, so the role picks the flag. A unit with
// neither role counts as down whatever its flags say, and so does a PPP member without PPP state.
// A true result for a PPP member therefore also proves that ifl_ppp is set, which
// ml_update_bundle_ka relies on.
bool member_up(const ifl_t *m) {
  if (is_mlfr_link_ifl(m)) return (m->ifl_fr_lflags & ML_FR_LINK_UP) != 0;
  if (is_mlppp_link_ifl(m)) return m->ifl_ppp != nullptr && (m->ifl_ppp->pp_lflags & ML_PP_LINK_UP) != 0;
  return false;
}

int find_slot(struct ml_bundle *b, uint32_t ifl_index) {
  // Index 0 marks an empty slot. Without this test a lookup of 0 would match the first free slot
  // and report it as a member.
  if (ifl_index == 0) return -1;
  for (int i = 0; i < ML_SLOTS; i++)
    if (b->ml_links[i].ms_ifl_index == ifl_index) return i;
  return -1;
}

// A device without the hook gives 0, the same as success. Callers that must not change the bundle
// state without a device answer test has_bundle_op first, as link_add and link_delete do.
int bundle_op(ifl_t *bundle, int op) {
  struct ml_bundle_dev *h = hooks_of(bundle);
  return h != nullptr && h->bundle_op != nullptr ? h->bundle_op(bundle, op) : 0;
}
bool has_bundle_op(const ifl_t *bundle) {
  struct ml_bundle_dev *h = hooks_of(bundle);
  return h != nullptr && h->bundle_op != nullptr;
}
// Like bundle_op, a missing hook reads as success. The order here is op, then id, while
// link_notify takes id, then op.
int link_msg(ifl_t *bundle, int op, int id) {
  struct ml_bundle_dev *h = hooks_of(bundle);
  return h != nullptr && h->link_msg != nullptr ? h->link_msg(bundle, op, id) : 0;
}
// A one-way notice: the hook's result is dropped, so nothing may depend on it having worked.
void link_notify(ifl_t *bundle, int id, int op) {
  struct ml_bundle_dev *h = hooks_of(bundle);
  if (h != nullptr && h->link_notify != nullptr) (void)h->link_notify(bundle, id, op);
}

// Link message op for every up member but `except` (0: none).
void msg_up_members(ifl_t *bundle, int op, uint32_t except) {
  // The bundle part must exist already; it is not created here.
  struct ml_bundle *b = bundle->ifl_ml;
  for (int i = 0; i < ML_SLOTS; i++) {
    uint32_t idx = b->ml_links[i].ms_ifl_index;
    if (idx == 0 || idx == except) continue;
    ifl_t *m = ifl_lookup_index(idx);
    // The unit is looked up again by index for each message, so a member that has since gone is
    // skipped and no stale pointer is used.
    if (m != nullptr && member_up(m)) (void)link_msg(bundle, op, b->ml_links[i].ms_link_id);
  }
}

// Eight ids share a byte, lowest bit first: id 11 is byte 1, mask 0x08. There is no range check
// here, so the id must already be known to lie within the slots.
bool bit_set(const struct ml_bundle *b, int id) { return (b->ml_lid_bits[id >> 3] & (1u << (id & 7))) != 0; }

// Decides in ml_up and ml_down whether a state change goes to the child units or to the bundle
// unit itself.
bool on_container(const ifl_t *bundle) {
  return bundle->ifl_dev != nullptr && bundle->ifl_dev->ifd_media.ifm_class == ML_DEVCLASS_CONTAINER;
}

// Lets a device show another name in the up and down notices. Other messages keep the real device
// name.
const char *shown_name(const ifl_t *unit) {
  struct ml_bundle_dev *h = hooks_of(unit);
  return h != nullptr && h->stands_for != nullptr ? h->stands_for : dev_name(unit);
}

// Clears one down reason and announces the result. The unit is either a child of the bundle or the
// bundle itself, so both cases must work when the two pointers are equal. LINKDOWN is kept on the
// device, while other reasons are kept on the units.
void ml_up_child(ifl_t *unit, ifl_t *bundle, uint32_t reason) {
  if (ml_debug(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "ML_UP --> %s.%u: 0x%x (flags were 0x%x) up.\n", dev_name(unit), unit->ifl_subunit, reason,
             unit->ifl_status);
  kern_log(LOG_NOTICE, "ML Bundle UP: %s.%u \n", shown_name(unit), unit->ifl_subunit);
  if (reason == ML_IFL_LINKDOWN) {
    ifd_t *d = unit->ifl_dev;
    d->ifd_status &= ~ML_IFL_LINKDOWN;
    // The device change is announced only if no other down reason remains. Clearing LINKDOWN on a
    // device that is still hard down stays silent.
    if ((d->ifd_status & (ML_IFL_HARDDOWN | ML_IFL_DOWN)) == 0) ifd_change(d, 2);
  } else {
    unit->ifl_status &= ~reason;
    bundle->ifl_status &= ~reason;
    uint32_t change = 0;
    // Tested after the reason is cleared, so bit 1 means the unit has really become usable. If
    // HARDDOWN goes but DOWN stays, the change is 0x10 alone; if both are gone it is 0x11.
    if ((unit->ifl_status & (ML_IFL_HARDDOWN | ML_IFL_DOWN)) == 0) change = 1;
    if (reason & ML_IFL_HARDDOWN) {
      // A child need not have a bundle part of its own, but the bundle must, since the next line
      // uses it untested.
      if (unit->ifl_ml != nullptr) unit->ifl_ml->ml_up = 1;
      bundle->ifl_ml->ml_up = 1;
      change |= 0x10;
      // When the unit is the bundle, the ifl_change below already announces it; the test avoids a
      // second announcement.
      if (bundle != unit) ifl_change(bundle, change);
    }
    if (change != 0) ifl_change(unit, change);
  }
  agg_linkstate_ifl_change(unit);
}

const char *reason_text(uint32_t reason) {
  switch (reason) {
    case ML_IFL_HARDDOWN: return "hard down";
    case ML_IFL_DOWN: return "down";
    case ML_IFL_LINKDOWN: return "link down";
    case ML_IFL_ADMINDOWN: return "admin down";
    default: return "unknown";
  }
}

// The reverse of ml_up_child: records one down reason and announces it only when the unit or
// device was not down before. The device is read untested, so the unit must have one.
void ml_down_child(ifl_t *unit, ifl_t *bundle, uint32_t reason) {
  ifd_t *d = unit->ifl_dev;
  if (ml_debug(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "ML_DOWN --> %s.%u: ml (flags were 0x%x) %s ifdev flags = 0x%x.\n", dev_name(unit),
             unit->ifl_subunit, unit->ifl_status, reason_text(reason), d->ifd_status);
  kern_log(LOG_NOTICE, "ML Bundle DOWN: %s.%u:Reason: %s \n", shown_name(unit), unit->ifl_subunit, reason_text(reason));
  // An administratively down device stops here, after the notice is logged. No flag, ml_up value
  // or aggregate state changes.
  if (d->ifd_status & ML_IFL_ADMINDOWN) return;
  if (reason == ML_IFL_LINKDOWN) {
    // Sampled before the flag is set. Afterwards the device would look down in all cases and the
    // first transition could not be told from a repeat.
    bool was = (d->ifd_status & (ML_IFL_HARDDOWN | ML_IFL_DOWN | ML_IFL_LINKDOWN)) != 0;
    d->ifd_status |= ML_IFL_LINKDOWN;
    if (!was) ifd_change(d, 2);
  } else {
    // Taken before the bits go in, for the same reason: bit 1 is reported only on the step from up
    // to down, not when a second reason joins the first.
    uint32_t change = (unit->ifl_status & (ML_IFL_HARDDOWN | ML_IFL_DOWN | ML_IFL_LINKDOWN)) == 0 ? 1 : 0;
    if (reason & ML_IFL_HARDDOWN) {
      if (unit->ifl_ml != nullptr) unit->ifl_ml->ml_up = 0;
      bundle->ifl_ml->ml_up = 0;
      change |= 0x10;
      if (bundle != unit) ifl_change(bundle, change);
    }
    uint32_t bits = reason;
    // A dialer bundle loses ml_up but does not get the HARDDOWN status bit. link_delete treats
    // dialer bundles the same way.
    if (is_dialer_bundle(bundle->ifl_ml)) bits &= ~ML_IFL_HARDDOWN;
    unit->ifl_status |= bits;
    bundle->ifl_status |= bits;
    if (change != 0) ifl_change(unit, change);
  }
  agg_linkstate_ifl_change(unit);
}

int bundle_kind(const ifl_t *bundle) { return ml_bundle_kind(bundle); }

}  // namespace

// Accepts a null bundle part, so callers need not check that one exists.
bool is_dialer_bundle(const struct ml_bundle *b) { return b != nullptr && b->ml_dialer != nullptr && b->ml_dialer_flag != 0; }

// Three sources are tried in order: the unit's own link type, the device's kind, then the
// encapsulation. The first that says PPP or frame relay wins, and 0 means none did. The MFR bundle
// encapsulation is not mapped here.
extern "C" int ml_bundle_kind(const ifl_t *bundle) {
  int k = bundle->ifl_link_type;
  if (k == ML_LINKTYPE_PPP || k == ML_LINKTYPE_FR) return k;
  k = bundle->ifl_dev != nullptr ? bundle->ifl_dev->ifd_kind : 0;
  if (k == ML_LINKTYPE_PPP || k == ML_LINKTYPE_FR) return k;
  if (bundle->ifl_encap == ML_ENCAP_BUNDLE_PPP) return ML_LINKTYPE_PPP;
  if (bundle->ifl_encap == ML_ENCAP_BUNDLE_FR) return ML_LINKTYPE_FR;
  return 0;
}

// A bundle on an MFR bundle device can have kind 0, since ml_bundle_kind does not look at that
// media type, so it is tested separately.
extern "C" bool ml_sends_as_frame_relay(const ifl_t *bundle) {
  return ml_bundle_kind(bundle) == ML_LINKTYPE_FR || is_mfr_bundle_ifl(bundle);
}

namespace {

// The bundle layer's output for a family's packet: the PPP or frame-relay
// output hook of the bundle device. Without one nothing can frame it.
int bundle_send(iff_t *iff, struct mbuf *m, int flags, int flags2, bool fr) {
  ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  // The packet belongs to this function from entry. It is freed on both error paths, and otherwise
  // handed to the output hook along with the duty to free it.
  if (ifd == nullptr) {
    m_freem(m);
    return ENXIO;
  }
  if (struct ml_bundle_dev *h = ifd->ifd_ml_dev) {
    int (*out)(iff_t *, struct mbuf *, int, int) = fr ? h->mlfr_output : h->mlppp_output;
    if (out != nullptr) return out(iff, m, flags, flags2);
  }
  // The drop is counted on the device, which is known to exist here. The earlier exit has no
  // device to count on.
  ifd->ifd_output_drops++;
  m_freem(m);
  return ENXIO;
}

}  // namespace

extern "C" int ml_ppp_send(iff_t *iff, struct mbuf *m, int flags, int flags2) {
  return bundle_send(iff, m, flags, flags2, false);
}
extern "C" int mlfr_send(iff_t *iff, struct mbuf *m, int flags, int flags2) {
  return bundle_send(iff, m, flags, flags2, true);
}

// A bundle unit's families: IPv4 and IPv6 go to their multilink PPP or
// multilink frame-relay handlers by the kind of the bundle.
extern "C" int ml_bundle_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                   uint32_t extra) {
  // Cleared before the first check, so an early error return cannot leave the caller with a stale
  // family pointer.
  if (out != nullptr) *out = nullptr;
  if (ifl == nullptr) return EINVAL;
  // An existing family decides; the request's family is used only when there is none yet. With
  // neither, the value is 0.
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  const bool fr = ml_sends_as_frame_relay(ifl);
  switch (af) {
    case AF_INET: {
      // The IPv4 handlers take the request's filter as their last argument, whereas the other
      // families take the caller's extra value.
      struct iff_filter *filter = req != nullptr ? req->ifr_filter : nullptr;
      return fr ? in_mfr_iffconfig(ifl, iff, op, req, out, filter) : in_mlppp_iffconfig(ifl, iff, op, req, out, filter);
    }
    case AF_INET6_CODE:
      return fr ? in6_mfr_iffconfig(ifl, iff, op, req, out, extra)
                : in6_mlppp_iffconfig(ifl, iff, op, req, out, extra);
    case AF_TAG_CODE:
      return fr ? tag_mfr_iffconfig(ifl, iff, op, req, out, extra) : tag_mlppp_iffconfig(ifl, iff, op, req, out, extra);
    case AF_ISO:
      return fr ? iso_mfr_iffconfig(ifl, iff, op, req, out, extra) : iso_mlppp_iffconfig(ifl, iff, op, req, out, extra);
    default:
      return EPFNOSUPPORT;
  }
}

namespace {

// True when a bundle and member pair can be statically bundled. It repeats the tests of
// ml_handle_static_bundling, and ml_update_bundle_bandwidth uses it to choose which callers may
// count a member.
bool static_condition(const ifl_t *bundle, const ifl_t *member) {
  return bundle_kind(bundle) == ML_LINKTYPE_PPP && member->ifl_encap != ML_ENCAP_PPP_ATM &&
         ml_ifd_supports_static_bundling(bundle->ifl_dev);
}

// The bundle name record a PPP member names, or NULL.
const uint8_t *named_record(const ifl_t *m) {
  return m->ifl_ppp != nullptr ? reinterpret_cast<const uint8_t *>(m->ifl_ppp->pp_bundle_name) : nullptr;
}

// Undoes the op 1 notice of link_add after the device has refused the link. The slot is free
// before the device hears of it.
void empty_slot(ifl_t *bundle, int id) {
  bundle->ifl_ml->ml_links[id].ms_ifl_index = 0;
  link_notify(bundle, id, 3);
}

// The device is asked first and the state changes only if it agrees, so a failure leaves status,
// ml_up and members as they were. The caller must have checked has_bundle_op, because a missing
// hook would read as agreement.
int bring_up(ifl_t *bundle) {
  struct ml_bundle *b = bundle->ifl_ml;
  int r = bundle_op(bundle, ML_BUNDLE_UP);
  if (r != 0) {
    kern_log(LOG_CRIT, "%s.%d: bundle-up message failed\n", dev_name(bundle), bundle->ifl_subunit);
    return r;
  }
  bundle->ifl_status &= ~ML_IFL_HARDDOWN;
  b->ml_up = 1;
  ifl_change(bundle, 0x11);
  // Members that were already up got no effective start while the bundle was down, so they are
  // announced again once the bundle is up.
  msg_up_members(bundle, ML_LINK_UP, 0);
  return 0;
}

// Puts a member into the slot numbered by its link id. The id must have been assigned beforehand;
// this function does not allocate one. A unit that is neither kind of member is logged and left
// out with result 0.
int link_add(ifl_t *bundle, uint32_t ifl_index) {
  struct ml_bundle *b = bundle->ifl_ml;
  ifl_t *m = ifl_lookup_index(ifl_index);
  if (m == nullptr) return ENOENT;
  if (!is_mlfr_link_ifl(m) && !is_mlppp_link_ifl(m)) {
    kern_log(LOG_ERR, "%s.%u invalid link %s.%u\n", dev_name(bundle), bundle->ifl_subunit, dev_name(m), m->ifl_subunit);
    return 0;
  }
  int id = m->ifl_ml_link_id;
  // The id is signed, and a negative one means none is assigned. A device without a hook table
  // reports 0 links, so each id is refused there.
  if (id < 0 || id >= ML_SLOTS || id >= ml_get_max_links(bundle)) return EINVAL;
  // The new member has no slot yet, so only earlier members count towards the minimum. If the new
  // one completes the number, the bundle comes up later through linkstate_up.
  if (!b->ml_up && ml_min_links_up(bundle) && has_bundle_op(bundle))
    if (int r = bring_up(bundle); r != 0) return r;

  // Without a device the link MTU is taken as 1504.
  uint32_t L = m->ifl_dev != nullptr ? m->ifl_dev->ifd_mtu : 1504;
  // Fragments are resized only if a full bundle packet plus 8 bytes does not fit the link and the
  // configured fragment size is unset or too big as well. The L >= 12 test keeps the unsigned
  // subtraction below from wrapping.
  if (bundle->ifl_mtu + 8 > L && (b->ml_frag_cfg == 0 || b->ml_frag_cfg + 12u > L) && L >= 12) {
    // About half of L - 12, rounded down to a multiple of 64. For L = 1504: 1492 >> 7 is 11, and
    // 11 << 6 gives 704. A link MTU under 140 gives 0.
    b->ml_frag_int = static_cast<uint16_t>(((L - 12) >> 7) << 6);
    // This runs before the slot is filled, so a refusal needs no slot to be undone. The new
    // ml_frag_int is already stored at that point because the device is told of a change, not
    // given the value.
    if (int r = bundle_op(bundle, ML_BUNDLE_CHANGE); r != 0) {
      kern_log(LOG_CRIT, "%s.%d: bundle change message failed\n", dev_name(bundle), bundle->ifl_subunit);
      return r;
    }
    kern_log(LOG_DEBUG, "%s.%d: frag-threshold internally changed to %d\n", dev_name(bundle), bundle->ifl_subunit,
             b->ml_frag_int);
  }

  const uint8_t *rec = named_record(m);
  // All parts are needed: a name record, a non-zero byte 16 in it, and either composite media or
  // PPP over frame relay.
  bool composite = rec != nullptr && rec[16] != 0 &&
                   (link_of(m) == ML_IFML_PPP_COMPOSITE || m->ifl_encap == ML_ENCAP_PPP_FR);
  if (composite) {
    if (b->ml_dev_links > 1) {
      kern_log(LOG_CRIT, "%s.%d: link[%d] attempting to add more than 1 link to comp-dev\n", dev_name(bundle),
               bundle->ifl_subunit, id);
      return EMLINK;
    }
    b->ml_flags |= ML_F_COMPOSITE;
  }

  // The notice comes before the slot is filled, and the slot before the message. If the message
  // fails, empty_slot clears the index and sends the matching op 3.
  link_notify(bundle, id, 1);
  b->ml_links[id].ms_link_id = static_cast<uint8_t>(id);
  // Writing the index makes the slot count as used. From here find_slot, ml_link_present and
  // ml_min_links_up see the member.
  b->ml_links[id].ms_ifl_index = ifl_index;
  if (int r = link_msg(bundle, ML_LINK_ADDED, id); r != 0) {
    kern_log(LOG_CRIT, "%s.%d: link[%d] add message failed\n", dev_name(bundle), bundle->ifl_subunit, id);
    empty_slot(bundle, id);
    return r;
  }
  ifl_change(m, 0x82);
  // A redundant member is not counted on adding. The 0 marks this as a non-static event, so a pair
  // that supports static bundling is not counted here either; ml_linkstate_op counts that one.
  if (m->ifl_redundancy == nullptr) ml_update_bundle_bandwidth(bundle, m, 1, 0);
  // The back pointer is kept only for devices of the bundle type; otherwise an older pointer is
  // cleared.
  m->ifl_ml_bundle = iftype_of(bundle->ifl_dev) == ML_IFTYPE_BUNDLE ? bundle : nullptr;
  return 0;
}

// Works from the index, so a slot can be emptied even when its unit no longer exists. Steps that
// need the unit itself, such as the bandwidth update, are then skipped.
int link_delete(ifl_t *bundle, uint32_t ifl_index) {
  struct ml_bundle *b = bundle->ifl_ml;
  ifl_t *m = ifl_lookup_index(ifl_index);
  if (m != nullptr) m->ifl_ml_bundle = nullptr;
  int id = find_slot(b, ifl_index);
  if (id < 0) {
    if (m == nullptr) return ENOENT;
    kern_log(LOG_CRIT, "%s.%d: could not find link index for %s\n", dev_name(bundle), bundle->ifl_subunit, dev_name(m));
    return ENOENT;
  }
  b->ml_flags &= ~ML_F_COMPOSITE;
  // A failed message is only logged, because the member is leaving in either case and its slot
  // must be freed.
  if (link_msg(bundle, ML_LINK_DELETED, id) != 0)
    kern_log(LOG_CRIT, "%s.%d: link[%d] delete message failed\n", dev_name(bundle), bundle->ifl_subunit, id);
  link_notify(bundle, id, 3);
  b->ml_links[id].ms_ifl_index = 0;
  // Tested after the slot is cleared, so the leaving member no longer counts. With two required
  // links and two up members, removing one drops the bundle.
  if (b->ml_up && (!ml_link_present(bundle) || !ml_min_links_up(bundle)) && has_bundle_op(bundle)) {
    ml_update_bundle_ka(bundle);
    // The remaining members are told to stop before the bundle goes down. The leaving one is not
    // among them, since its slot is empty and it got its own delete message.
    msg_up_members(bundle, ML_LINK_DOWN, 0);
    if (bundle_op(bundle, ML_BUNDLE_DOWN) != 0) {
      kern_log(LOG_CRIT, "%s.%d: bundle-down message failed\n", dev_name(bundle), bundle->ifl_subunit);
    } else {
      // ml_up falls only once the device has accepted. After a refusal the flag and status still
      // show the bundle as up.
      b->ml_up = 0;
      // A dialer bundle announces 16 without gaining HARDDOWN. Other bundles take the flag and
      // announce 17, which is 16 plus the up/down bit.
      if (is_dialer_bundle(b)) {
        ifl_change(bundle, 16);
      } else {
        bundle->ifl_status |= ML_IFL_HARDDOWN;
        ifl_change(bundle, 17);
      }
    }
  }
  if (bundle->ifl_bandwidth != 0 && m != nullptr) {
    // A redundant member is subtracted only if it is the active one of its pair and its hardware
    // is present.
    bool count = m->ifl_redundancy == nullptr ||
                 (ifl_redundancy_is_active(m) && m->ifl_dev != nullptr && if_pfe_if_hw_present(m->ifl_dev));
    if (count) ml_update_bundle_bandwidth(bundle, m, 3, 0);
  }
  return 0;
}

int linkstate_up(ifl_t *bundle, int id) {
  struct ml_bundle *b = bundle->ifl_ml;
  struct ml_bundle_dev *h = hooks_of(bundle);
  bool msg_hook = h != nullptr && h->link_msg != nullptr;
  // In a bundle that is already up only this link has to be announced. The minimum is not looked
  // at again, as one more up member cannot break it.
  if (msg_hook && b->ml_up) {
    int r = link_msg(bundle, ML_LINK_UP, id);
    if (r != 0) kern_log(LOG_CRIT, "%s.%d: link[%d] UP message failed\n", dev_name(bundle), bundle->ifl_subunit, id);
    return r;
  }
  if (!b->ml_up && ml_min_links_up(bundle)) {
    // Here the state is raised before the device is asked, unlike in bring_up, so a refusal has to
    // be rolled back with ml_down.
    ml_up(bundle, ML_IFL_HARDDOWN);
    if (int r = bundle_op(bundle, ML_BUNDLE_UP); r != 0) {
      ml_down(bundle, ML_IFL_HARDDOWN);
      kern_log(LOG_CRIT, "%s.%d: bundle-up message failed\n", dev_name(bundle), bundle->ifl_subunit);
      return r;
    }
    // This covers the link that triggered the change too, provided its up flag is set, so no
    // separate message is sent for it.
    msg_up_members(bundle, ML_LINK_UP, 0);
  }
  return 0;
}

// The minimum is counted from the members' own up flags. The caller must have cleared this
// member's flag before the call, or it still counts and the bundle stays up.
int linkstate_down(ifl_t *bundle, int id, uint32_t ifl_index) {
  struct ml_bundle *b = bundle->ifl_ml;
  int r = link_msg(bundle, ML_LINK_DOWN, id);
  if (r != 0) kern_log(LOG_CRIT, "%s.%d: link[%d] DOWN message failed\n", dev_name(bundle), bundle->ifl_subunit, id);
  if (b->ml_up && !ml_min_links_up(bundle)) {
    // The failing link had its message above, so it is excluded here and not told twice.
    msg_up_members(bundle, ML_LINK_DOWN, ifl_index);
    ml_down(bundle, ML_IFL_HARDDOWN);
    if (bundle_op(bundle, ML_BUNDLE_DOWN) != 0)
      kern_log(LOG_CRIT, "%s.%d: bundle-down message failed\n", dev_name(bundle), bundle->ifl_subunit);
  }
  // Only the result for the link's own message is returned; a failed bundle-down message is just
  // logged.
  return r;
}

// Common path of the two public link state calls. It creates the bundle part if needed, finds the
// slot, runs the transition and then adjusts bandwidth and, if ka is set, keepalives.
int linkstate(ifl_t *bundle, uint32_t ifl_index, int op, int is_static, bool ka) {
  struct ml_bundle *b = ml_bundle_of(bundle);
  if (b == nullptr) return ENOMEM;
  ifl_t *m = ifl_lookup_index(ifl_index);
  int id = find_slot(b, ifl_index);
  if (id < 0) {
    kern_log(LOG_CRIT, "%s.%d: could not find link index for %s\n", dev_name(bundle), bundle->ifl_subunit,
             m != nullptr ? dev_name(m) : "?");
    return ENOENT;
  }
  int r = 0;
  if (op == ML_LINK_UP) {
    r = linkstate_up(bundle, id);
    // Bandwidth is added only after a successful up, while a down subtracts it even if the device
    // message failed, because the link is gone regardless.
    if (r == 0 && m != nullptr) ml_update_bundle_bandwidth(bundle, m, 1, is_static);
  } else if (op == ML_LINK_DOWN) {
    r = linkstate_down(bundle, id, ifl_index);
    if (m != nullptr) ml_update_bundle_bandwidth(bundle, m, 3, is_static);
  }
  if (ka) ml_update_bundle_ka(bundle);
  return r;
}

// ---- pending bundles ----

struct ml_pending_bundle {
  // Must stay the first field: pending_find casts the tree's node pointer straight to the record.
  struct patnode node;
  char name[ML_NAME_MAX + 1];
  // A null entry is free. Deleting a member leaves a hole, which a later add can fill.
  ifl_t *members[ML_PENDING_MEMBERS];
};
static_assert(sizeof(void *) != 4 || sizeof(struct ml_pending_bundle) == 92);

struct patroot ml_pending_pat_root;
bool ml_pending_patricia_tree_initialized;

// Runs on each lookup and does its work once. ml_bundle_pending_tree_op looks the name up before
// inserting, so the root is ready by the time patricia_add uses it.
void ml_init_pending_patricia_tree_root() {
  if (ml_pending_patricia_tree_initialized) return;
  patricia_root_init(&ml_pending_pat_root, 0, ML_NAME_MAX, 0);
  ml_pending_patricia_tree_initialized = true;
}

// Shorter names include their terminating zero, so no key is a prefix of another: "ml1" has length
// 4 and "ml10" length 5. A name of exactly ML_NAME_MAX characters is keyed without the zero.
uint16_t key_len(const char *name) {
  size_t n = strlen(name);
  return static_cast<uint16_t>(n < ML_NAME_MAX ? n + 1 : ML_NAME_MAX);
}

// An empty or overlong name gives NULL, just like one that is not in the tree, so callers treat
// both as unknown.
struct ml_pending_bundle *pending_find(const char *name) {
  if (!ml_pending_name_usable(name)) return nullptr;
  ml_init_pending_patricia_tree_root();
  struct patnode *n = patricia_get(&ml_pending_pat_root, key_len(name), name);
  return reinterpret_cast<struct ml_pending_bundle *>(n);
}

}  // namespace

extern "C" {

// ---- roles ----

bool is_mlppp_link_ifl(const ifl_t *ifl) {
  uint8_t l = link_of(ifl);
  return l == ML_IFML_PPP || l == ML_IFML_PPP_COMPOSITE ||
         ((l == ML_IFML_FRAMERELAY || l == ML_IFML_MLFR) && ifl->ifl_encap == ML_ENCAP_PPP_FR) ||
         (l == ML_IFML_ATM && ifl->ifl_encap == ML_ENCAP_PPP_ATM);
}
// On MLFR media everything but PPP over frame relay belongs here. That exclusion keeps this role
// and is_mlppp_link_ifl apart.
bool is_mlfr_link_ifl(const ifl_t *ifl) {
  uint8_t l = link_of(ifl);
  return (l == ML_IFML_FRAMERELAY && (ifl->ifl_encap == ML_ENCAP_FR_CISCO || ifl->ifl_encap == ML_ENCAP_FR)) ||
         (l == ML_IFML_MLFR && ifl->ifl_encap != ML_ENCAP_PPP_FR);
}
// Links and bundles share the MFR media type; only the device type tells them apart.
bool is_mfr_link_ifd(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_media.ifd_link == ML_IFML_MFR && iftype_of(ifd) != ML_IFTYPE_BUNDLE;
}
bool is_mfr_link_ifl(const ifl_t *ifl) { return is_mfr_link_ifd(ifl->ifl_dev); }
bool is_mfr_bundle_ifd(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_media.ifd_link == ML_IFML_MFR && iftype_of(ifd) == ML_IFTYPE_BUNDLE;
}
bool is_mfr_bundle_ifl(const ifl_t *ifl) { return ifl != nullptr && is_mfr_bundle_ifd(ifl->ifl_dev); }
// Narrower than the two role tests: a unit on plain PPP media is a member for is_mlppp_link_ifl
// but does not qualify here by its media alone.
bool is_ml_link_ifl(ifl_t *ifl) {
  if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_agg_ops != nullptr) return false;  // an aggregate unit
  uint8_t l = link_of(ifl);
  return ifl->ifl_encap == ML_ENCAP_PPP_FR || ifl->ifl_encap == ML_ENCAP_PPP_ATM || l == ML_IFML_PPP_COMPOSITE ||
         l == ML_IFML_MLFR || is_mfr_link_ifl(ifl);
}
bool is_mlfr_lsrha_link(const ifl_t *ifl) {
  return ifl != nullptr && is_mlfr_link_ifl(ifl) && ifl->ifl_redundancy != nullptr;
}
bool is_active_mlfr_lsrha_link(ifl_t *ifl) { return is_mlfr_lsrha_link(ifl) && ifl_redundancy_is_active(ifl); }
bool is_ml_bundle_ifl(const ifl_t *ifl) {
  return ifl->ifl_encap == ML_ENCAP_BUNDLE_PPP || ifl->ifl_encap == ML_ENCAP_BUNDLE_FR ||
         ifl->ifl_encap == ML_ENCAP_BUNDLE_MFR;
}
bool is_mlppp_bundle_ifl(const ifl_t *ifl) { return ifl->ifl_encap == ML_ENCAP_BUNDLE_PPP; }
// Matches the bundle's encapsulation with the member's role. An MFR bundle encapsulation matches
// neither line, so it gives false.
bool ml_encap_ok(const ifl_t *bundle, const ifl_t *link) {
  return (bundle->ifl_encap == ML_ENCAP_BUNDLE_PPP && is_mlppp_link_ifl(link)) ||
         (bundle->ifl_encap == ML_ENCAP_BUNDLE_FR && is_mlfr_link_ifl(link));
}

// ---- the bundle part ----

struct ml_bundle *ml_bundle_of(ifl_t *bundle) {
  if (bundle->ifl_ml == nullptr) {
    auto *b = static_cast<struct ml_bundle *>(malloc(sizeof(struct ml_bundle), M_IFFAMILY, M_NOWAIT | M_ZERO));
    if (b == nullptr) return nullptr;
    b->ml_has_bits = 1;
    // These are the values ml_update_bundle_ka falls back to when no PPP member is up, so a fresh
    // bundle does not send a change message for its defaults.
    b->ml_ka_interval = 10;
    b->ml_ka_down = 3;
    bundle->ifl_ml = b;
  }
  return bundle->ifl_ml;
}

void ml_bundle_release(ifl_t *bundle) {
  if (bundle->ifl_ml == nullptr) return;
  // Must come before the free below, because the pointer to this part lives inside the block being
  // freed.
  uppp_bundle_part_free(bundle->ifl_ml->ml_uppp);
  free(bundle->ifl_ml, M_IFFAMILY);
  bundle->ifl_ml = nullptr;
}

// ---- the member part ----

struct ml_link *ml_link_of(ifl_t *ifl) {
  if (ifl->ifl_ml_member == nullptr) {
    auto *l = static_cast<struct ml_link *>(malloc(sizeof(struct ml_link), M_IFFAMILY, M_NOWAIT | M_ZERO));
    if (l == nullptr) return nullptr;
    ifl->ifl_ml_member = l;
  }
  return ifl->ifl_ml_member;
}

void ml_link_forget(ifl_t *ifl) {
  if (ifl->ifl_ml_member == nullptr) return;
  free(ifl->ifl_ml_member, M_IFFAMILY);
  ifl->ifl_ml_member = nullptr;
}

// One unit may hold a member part, a bundle part, both or neither. Each release does nothing when
// its part is absent, so a repeated call has no effect.
void ml_unit_release(ifl_t *ifl) {
  ml_link_forget(ifl);
  ml_bundle_release(ifl);
}

// A device that reports more links than there are slots gets the slots:
// no link id may index past them.
uint16_t ml_get_max_links(const ifl_t *bundle) {
  struct ml_bundle_dev *h = hooks_of(bundle);
  if (h == nullptr) return 0;
  return h->max_links > ML_SLOTS ? ML_SLOTS : h->max_links;
}

bool ml_link_present(ifl_t *bundle) {
  struct ml_bundle *b = bundle->ifl_ml;
  if (b == nullptr) return false;
  for (const struct ml_slot &s : b->ml_links)
    if (s.ms_ifl_index != 0) return true;
  return false;
}

// Counts up members and stops as soon as the minimum is met. The comparison happens only after a
// member is counted, so a minimum of 0 acts like 1: a bundle with no up member is never reported
// as having enough.
bool ml_min_links_up(ifl_t *bundle) {
  struct ml_bundle *b = bundle->ifl_ml;
  if (b == nullptr) return false;
  unsigned count = 0;
  for (const struct ml_slot &s : b->ml_links) {
    if (s.ms_ifl_index == 0) continue;
    ifl_t *m = ifl_lookup_index(s.ms_ifl_index);
    if (m != nullptr && member_up(m) && ++count >= b->ml_min_links) return true;
  }
  return false;
}

// Returns -1, not an error number, when there is no bundle part or slot. The caller's link_id is
// then left as it was.
int ml_get_lindex(ifl_t *bundle, uint32_t ifl_index, int *link_id) {
  if (bundle->ifl_ml == nullptr) return -1;
  int i = find_slot(bundle->ifl_ml, ifl_index);
  if (i < 0) return -1;
  *link_id = bundle->ifl_ml->ml_links[i].ms_link_id;
  return 0;
}

void ml_send_link_op_msg(ifl_t *bundle, int op) {
  if (bundle->ifl_ml != nullptr) msg_up_members(bundle, op, 0);
}

void ml_bundle_change_hook(ifl_t *bundle, int reason) { (void)bundle_op(bundle, reason); }

// On a container device the change goes to each child, with the container unit passed along as the
// bundle; elsewhere the unit plays both parts. The bundle part must exist.
void ml_up(ifl_t *bundle, uint32_t reason) {
  struct ml_bundle *b = bundle->ifl_ml;
  if (on_container(bundle)) {
    for (ifl_t *c : b->ml_children)
      if (c != nullptr) ml_up_child(c, bundle, reason);
    return;
  }
  ml_up_child(bundle, bundle, reason);
}

void ml_down(ifl_t *bundle, uint32_t reason) {
  struct ml_bundle *b = bundle->ifl_ml;
  if (on_container(bundle)) {
    for (ifl_t *c : b->ml_children)
      if (c != nullptr) ml_down_child(c, bundle, reason);
    return;
  }
  ml_down_child(bundle, bundle, reason);
}

int ml_link_op(ifl_t *bundle, uint32_t ifl_index, int op) {
  struct ml_bundle *b = ml_bundle_of(bundle);
  if (b == nullptr) return ENOMEM;
  if (op == IFOP_ADD) {
    // A second add for the same index is refused before anything else, since it would take another
    // slot or count the bandwidth twice.
    if (find_slot(b, ifl_index) >= 0) return EEXIST;
    // Asked before the add, so it is true just for the first link of a dialer bundle. The delete
    // case asks afterwards and so catches the last one.
    if (is_dialer_bundle(b) && !ml_link_present(bundle)) dialer_ml_set_reset_state(bundle, 1);
    return link_add(bundle, ifl_index);
  }
  if (op == IFOP_DELETE) {
    int r = link_delete(bundle, ifl_index);
    if (r == 0 && is_dialer_bundle(b) && !ml_link_present(bundle)) dialer_ml_set_reset_state(bundle, 2);
    return r;
  }
  return 0;
}

// Marks the event as static, so it changes the bandwidth only for pairs that static bundling
// covers, and it leaves keepalives alone.
int ml_linkstate_op(ifl_t *bundle, uint32_t ifl_index, int op) { return linkstate(bundle, ifl_index, op, 1, false); }

// Always recomputes keepalives. A non-zero changed makes the event non-static for the bandwidth
// count, and zero makes it static.
int ml_sw_linkstate_op(ifl_t *bundle, uint32_t ifl_index, int op, int changed) {
  return linkstate(bundle, ifl_index, op, changed ? 0 : 1, true);
}

void ml_update_bundle_bandwidth(ifl_t *bundle, ifl_t *member, int op, int is_static) {
  // Adding a link and its later up event both end up here, so one of the two kinds must be
  // ignored. A pair that supports static bundling is counted for static events only, other pairs
  // for non-static ones.
  if ((is_static != 0) != static_condition(bundle, member)) return;
  if (op == 1) {
    bundle->ifl_bandwidth += member->ifl_bandwidth;
  } else {
    // A bundle at zero has nothing to give back, so it stays at zero.
    if (bundle->ifl_bandwidth == 0) return;
    bundle->ifl_bandwidth -= member->ifl_bandwidth;
  }
  if (ml_debug(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s: bundle %s.%d, link %s, bbw %llu, lbw %llu, op %s\n", "ml_update_bundle_bandwidth",
             dev_name(bundle), bundle->ifl_subunit, dev_name(member),
             static_cast<unsigned long long>(bundle->ifl_bandwidth),
             static_cast<unsigned long long>(member->ifl_bandwidth), op == 1 ? "ADD" : "DELETE");
}

// Of a bundle, or of the bundle a member link is bound to.
void ml_update_bundle_ka(ifl_t *bundle) {
  // A member unit is accepted in place of the bundle, but only if it has no bundle part of its
  // own.
  if (bundle->ifl_ml == nullptr && bundle->ifl_ml_bundle != nullptr) bundle = bundle->ifl_ml_bundle;
  struct ml_bundle *b = bundle->ifl_ml;
  if (b == nullptr) return;
  // Used when no PPP member is up.
  uint16_t interval = 10;
  uint8_t down = 3;
  uint32_t best = 0;
  bool any = false;
  for (const struct ml_slot &s : b->ml_links) {
    if (s.ms_ifl_index == 0) continue;
    ifl_t *m = ifl_lookup_index(s.ms_ifl_index);
    if (m == nullptr || !is_mlppp_link_ifl(m) || !member_up(m)) continue;
    uint32_t product = static_cast<uint32_t>(m->ifl_ppp->pp_ka_interval) * m->ifl_ppp->pp_ka_down;
    // The member with the longest detection time wins. With (10, 3) and (5, 7) the products are 30
    // and 35, so the bundle takes (5, 7). On a tie the lower slot is kept, and both values come
    // from the same member.
    if (!any || product > best) {
      any = true;
      best = product;
      interval = m->ifl_ppp->pp_ka_interval;
      down = m->ifl_ppp->pp_ka_down;
    }
  }
  // Without a change the device is not bothered, so this may be called after each link event.
  if (interval == b->ml_ka_interval && down == b->ml_ka_down) return;
  if (ppp_debug) {
    struct timeval tv;
    microtime(&tv);
    kern_log(LOG_DEBUG, "%3ld.%06ld ", static_cast<long>(tv.tv_sec % 100), static_cast<long>(tv.tv_usec));
    kern_log(LOG_DEBUG, "%s: Issuing keepalive change to bundle %s.%u, from(%u, %u) to (%u, %u)\n",
             "ml_update_bundle_ka", dev_name(bundle), bundle->ifl_subunit, b->ml_ka_interval, b->ml_ka_down, interval,
             down);
  }
  // Stored before the device hook runs, so a hook that reads the bundle part finds the new pair.
  b->ml_ka_interval = interval;
  b->ml_ka_down = down;
  (void)bundle_op(bundle, ML_BUNDLE_CHANGE);
}

// ---- link ids ----

int ml_bitstring_op(ifl_t *bundle, uint32_t ifl_index, int op, int *link_id, int defer) {
  struct ml_bundle *b = ml_bundle_of(bundle);
  if (b == nullptr) return ENOMEM;
  uint16_t m = ml_get_max_links(bundle);
  if (op == IFOP_ADD) {
    // The search below computes (m - 1) / 8 and needs at least one link.
    if (m == 0) panic("Assertion %s (file %s, line %d) failed!", "max_links != 0", __FILE__, __LINE__);
    if (if_re_is_backup()) {
      uint32_t nh = 0;
      uint16_t word = 0;
      ml_get_link_failover_params_from_rtcb(&nh, &word);
      int id = word == ML_LINK_ID_NONE ? -1 : static_cast<int16_t>(word);
      // No replicated id is known yet. ml_iff_link_bitstring_op turns this into success and leaves
      // the member without an id.
      if (id == -1) return EAGAIN;
      if (id < 0 || id >= m) {
        kern_log(LOG_CRIT, "%s.%d: can't have more than %d links per bundle\n", dev_name(bundle), bundle->ifl_subunit,
                 m);
        return EINVAL;
      }
      // The bit may already be set, for example by static_bind. The id is still handed out, but
      // ml_ids_in_use must not be raised twice.
      if (bit_set(b, id)) {
        kern_log(LOG_INFO, "%s:Replicate Bit index %d is already set on ifd=%s.\n", "ml_lid_bitrstring_add", id,
                 dev_name(bundle));
        *link_id = id;
        return 0;
      }
      b->ml_lid_bits[id >> 3] |= static_cast<uint8_t>(1u << (id & 7));
      b->ml_ids_in_use++;
      *link_id = id;
      return 0;
    }
    int found = -1;
    // Skips full bytes and takes the first clear bit of the next. The last byte may reach past the
    // limit: with m = 12 and ids 0 to 11 taken, the search finds 12, and the check after the loop
    // rejects it.
    for (int byte = 0; byte <= (m - 1) / 8 && found < 0; byte++) {
      if (b->ml_lid_bits[byte] == 0xff) continue;
      for (int bit = 0; bit < 8; bit++)
        if ((b->ml_lid_bits[byte] & (1u << bit)) == 0) {
          found = byte * 8 + bit;
          break;
        }
      break;
    }
    if (found < 0 || found >= m) {
      // Deferred ids have left the count but still hold their bits. If fewer than m are in use and
      // yet no bit is free, one will be released later, so this is ENOMEM and not ENOSPC.
      if (b->ml_ids_in_use < m) {
        kern_log(LOG_CRIT, "%s.%d: temporarily can't find empty link index\n", dev_name(bundle), bundle->ifl_subunit);
        return ENOMEM;
      }
      kern_log(LOG_CRIT, "%s.%d: can't find empty link index\n", dev_name(bundle), bundle->ifl_subunit);
      return ENOSPC;
    }
    b->ml_lid_bits[found >> 3] |= static_cast<uint8_t>(1u << (found & 7));
    b->ml_ids_in_use++;
    *link_id = found;
    (void)ifl_index;
    return 0;
  }
  if (op == IFOP_DELETE) {
    int id = *link_id;
    // An id outside the slots is logged and ignored, with success as the result.
    if (id < 0 || id >= ML_SLOTS) {
      kern_log(LOG_ERR, "%s: Invalid link id (%d) for bundle %s\n", "ml_lid_bitstring_delete", id, dev_name(bundle));
      return 0;
    }
    if (bit_set(b, id)) {
      // With defer the bit stays set, so the id is not given to another link while its next hop
      // remains. static_unbind clears the bit when the last reference goes. The count drops at
      // once in both cases.
      if (defer)
        b->ml_links[id].ms_deferred = 1;
      else
        b->ml_lid_bits[id >> 3] &= static_cast<uint8_t>(~(1u << (id & 7)));
      if (b->ml_ids_in_use > 0) b->ml_ids_in_use--;
    }
    return 0;
  }
  return EOPNOTSUPP;
}

// A member's link id in the bundle its name record names: op 1 (and 2,
// the change of a replicated member) takes one, op 3 gives it back, kept
// until the link next hop goes when defer is set. An unknown bundle gives
// 0 and changes nothing, as does a backup without a replicated id; no name
// gives EINVAL and another op EOPNOTSUPP.
int ml_iff_link_bitstring_op(const uint8_t *name, uint8_t len, uint32_t ifl_index, int op, uint16_t *link_id,
                             int defer) {
  if (name == nullptr) return EINVAL;
  if (op != 1 && op != 2 && op != 3) return EOPNOTSUPP;
  // An empty or overlong name names no unit.
  if (len == 0 || len > ML_DATA_NAMELEN) return 0;
  ifl_t *bundle = ifunit(reinterpret_cast<const char *>(name), len);
  if (bundle == nullptr) return 0;
  // The stored "none" value becomes -1, the form in which ml_bitstring_op and the tests below
  // recognise a missing id.
  int id = *link_id == ML_LINK_NONE ? -1 : *link_id;
  if (op == 1 || op == 2) {
    // On the primary a change keeps the id the member already has. Only a backup goes on, since
    // its id may have been replaced by replication.
    if (op == 2 && id >= 0 && !if_re_is_backup()) return 0;
    int error = ml_bitstring_op(bundle, ifl_index, IFOP_ADD, &id, 0);
    if (error == EAGAIN) return 0;
    if (error == 0) *link_id = static_cast<uint16_t>(id);
    return error;
  }
  if (op == 3) {
    if (id < 0) return 0;
    int error = ml_bitstring_op(bundle, ifl_index, IFOP_DELETE, &id, defer);
    // Forgotten even when the bit itself is deferred, so a second delete for this member stops at
    // the negative id above.
    if (error == 0) *link_id = ML_LINK_NONE;
    return error;
  }
  return EOPNOTSUPP;
}

// ---- family MTUs ----

void ml_set_family_mtu(iff_t *iff, ifl_t *bundle, uint32_t mtu, uint32_t) {
  // The requested value is kept apart from the effective one and is stored even if the bundle type
  // turns out to be invalid.
  iff->iff_cfg_mtu = mtu;
  uint32_t limit;
  int kind = bundle_kind(bundle);
  if (kind == ML_LINKTYPE_PPP) {
    // A zero limit means unknown and does not clamp: the peer's MRRU may not have been received
    // yet.
    limit = bundle->ifl_ml != nullptr ? bundle->ifl_ml->ml_remote_mrru : 0;
  } else if (kind == ML_LINKTYPE_FR) {
    limit = bundle->ifl_mtu > 4 ? bundle->ifl_mtu - 4 : 0;
  } else {
    kern_log(LOG_WARNING, "%s: IFL %s.%u: Invalid multilink bundle type (%d)\n", "ml_set_family_mtu", dev_name(bundle),
             bundle->ifl_subunit, bundle->ifl_link_type);
    return;
  }
  // With a peer MRRU of 1400 and a request of 1500 the family gets 1400 and the clamped flag. A
  // later request of 1300 fits, so it is taken as is and the flag goes away.
  if (limit != 0 && limit < mtu) {
    iff->iff_mtu = limit;
    iff->iff_flags |= ML_IFF_MTU_CLAMPED;
  } else {
    iff->iff_mtu = mtu;
    iff->iff_flags &= ~ML_IFF_MTU_CLAMPED;
  }
}

// Only lowers family MTUs and does not restore the configured ones. With a bundle MTU of 1504 the
// limit is 1500: a family at 1600 drops to it, one at 1400 stays.
void ml_iff_mrru_update(ifl_t *bundle) {
  uint32_t limit = bundle->ifl_mtu > 4 ? bundle->ifl_mtu - 4 : 0;
  for (iff_t *iff = bundle->ifl_iffs; iff != nullptr; iff = iff->iff_next) {
    if (iff->iff_af == 52) continue;
    kern_log(LOG_DEBUG, "%s ifl_linkmtu=%d, iff mtu=%d\n", "ml_iff_mrru_update", bundle->ifl_mtu, iff->iff_mtu);
    if (iff->iff_mtu > limit) {
      iff->iff_mtu = limit;
      iff->iff_flags |= ML_IFF_MTU_CLAMPED;
    }
  }
}

// ---- pending bundles ----

bool ml_pending_name_usable(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  // The bounded length keeps a name without a terminator from being read further than one byte
  // past the limit.
  return strnlen(name, ML_NAME_MAX + 1) <= ML_NAME_MAX;
}

// Returns 1 for success and 0 for failure. Both operations can be repeated: adding a known name
// and deleting an unknown one also give 1.
int ml_bundle_pending_tree_op(const char *name, int op) {
  if (name == nullptr) return 0;
  if (op == IFOP_ADD) {
    if (!ml_pending_name_usable(name)) return 0;
    if (pending_find(name) != nullptr) return 1;
    auto *p = static_cast<struct ml_pending_bundle *>(
        malloc(sizeof(struct ml_pending_bundle), M_IFFAMILY, M_NOWAIT | M_ZERO));
    if (p == nullptr) return 0;
    strlcpy(p->name, name, sizeof p->name);
    patricia_node_init_length(&p->node, key_len(name));
    // The lookup above has just shown that the name is absent, so a refused insert means the tree
    // is damaged.
    if (!patricia_add(&ml_pending_pat_root, &p->node)) panic("Insert ml_new_bundle");
    return 1;
  }
  if (op == IFOP_DELETE) {
    struct ml_pending_bundle *p = pending_find(name);
    if (p == nullptr) return 1;
    if (!patricia_delete(&ml_pending_pat_root, &p->node)) panic("ml_bundle_pending_tree_op");
    free(p, M_IFFAMILY);
    return 1;
  }
  return 0;
}

// Adding needs an existing record and fails with 0 when there is none or its member array is full.
// Deleting gives 1 even if nothing was there to remove.
int ml_ifl_pending_tree_op(const char *name, ifl_t *ifl, int op) {
  struct ml_pending_bundle *p = pending_find(name);
  if (op == IFOP_ADD) {
    if (p == nullptr) return 0;
    for (ifl_t *&slot : p->members) {
      if (slot == ifl) return 1;
      if (slot == nullptr) {
        slot = ifl;
        return 1;
      }
    }
    return 0;
  }
  if (op == IFOP_DELETE && p != nullptr)
    for (ifl_t *&slot : p->members)
      if (slot == ifl) slot = nullptr;
  return 1;
}

// The result points into the record itself, so it is valid only until that record is deleted. Walk
// all ML_PENDING_MEMBERS entries, as null holes may lie between used ones.
ifl_t *const *ml_pending_members(const char *name) {
  struct ml_pending_bundle *p = pending_find(name);
  return p != nullptr ? p->members : nullptr;
}

int ml_handle_bundle_ifl_patricia_op(const uint8_t *name, ifl_t *ifl, int op) {
  const char *n = reinterpret_cast<const char *>(name);
  if (op == IFOP_ADD) {
    // The record must exist before a member can be put in it. A failure gives 0 and no member is
    // stored.
    if (int r = ml_bundle_pending_tree_op(n, IFOP_ADD); r != 1) return r;
    return ml_ifl_pending_tree_op(n, ifl, IFOP_ADD);
  }
  // Only the member leaves. The record stays in the tree, even when empty, until
  // ml_bundle_pending_tree_op deletes it.
  if (op == IFOP_DELETE) return ml_ifl_pending_tree_op(n, ifl, IFOP_DELETE);
  panic("ml_handle_bundle_ifl_patricia_op");
}

void ml_pending_bundle_remove(ifl_t *ifl) {
  const struct ml_link *l = ifl != nullptr ? ifl->ifl_ml_member : nullptr;
  // A unit without a member part, or whose member part names no bundle, cannot be waiting for one.
  if (l == nullptr || !l->ml_has_bundle) return;
  (void)ml_ifl_pending_tree_op(reinterpret_cast<const char *>(l->ml_bundle), ifl, IFOP_DELETE);
}

// ---- static bundling ----

bool ml_ifd_supports_static_bundling(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_ml_dev != nullptr && ifd->ifd_ml_dev->static_bundling != 0;
}

namespace {

// Ties a link to the next hop of its link id, allocating it if needed, and then adds the link to
// the bundle. The caller has checked the id's range, the PPP state and the bundle part.
int static_bind(ifl_t *bundle, ifl_t *link, int id) {
  struct ml_bundle *b = bundle->ifl_ml;
  struct ppp_ifl *pp = link->ifl_ppp;
  // The flag makes a repeated bind harmless; without it the next hop's reference count would rise
  // twice for one link.
  if (pp->pp_lflags & ML_PP_STATIC) return 0;
  uint32_t index = 0;
  if (if_re_is_backup()) {
    // A backup must use the primary's next-hop index, so it waits with success until that has
    // arrived.
    if (link->ifl_ml_nh_index == 0) return 0;
    index = link->ifl_ml_nh_index;
    kern_log(LOG_DEBUG, "%s: from bundle: ml-ifl idx %d, generation %d\n\t\tfrom link: ml-ifl idx %d, generation %d\n",
             "ml_handle_static_bundling", bundle->ifl_index, bundle->ifl_gennum, link->ifl_ml_failover[0],
             link->ifl_ml_failover[1]);
    // Both index and generation must agree. A unit index can be used again, and the generation
    // then shows that the link's values belong to an earlier bundle.
    if (link->ifl_ml_failover[0] != bundle->ifl_index || link->ifl_ml_failover[1] != bundle->ifl_gennum) {
      kern_log(LOG_DEBUG, "\t\tskipping static bundling due to mismatch\n");
      return 0;
    }
    // On the primary the id was taken by the allocator. Here it is claimed directly, and the test
    // keeps the in-use count right if that already happened.
    if (!bit_set(b, id)) {
      b->ml_lid_bits[id >> 3] |= static_cast<uint8_t>(1u << (id & 7));
      b->ml_ids_in_use++;
    }
  }
  pp->pp_lflags |= ML_PP_STATIC;
  if (b->ml_link_nh[id] == nullptr) {
    // On the primary the index passed is 0; on a backup it is the replicated one.
    rnh_t *nh = rnh_alloc2(kStaticNhLen, index, 0);
    if (nh == nullptr) {
      kern_log(LOG_CRIT, "%s:Link Nexthop allocation failed\n", "ml_handle_static_bundling");
      // Taken back so that a later attempt is not mistaken for a repeat and skipped.
      pp->pp_lflags &= static_cast<uint8_t>(~ML_PP_STATIC);
      return 0;
    }
    b->ml_link_nh[id] = nh;
    b->ml_links[id].ms_nh_index = nh->rnh_index;
  }
  rnh_t *nh = b->ml_link_nh[id];
  link->ifl_ml_nh_index = nh->rnh_index;
  kern_log(LOG_DEBUG, "INCR: %s: index %d, refcnt %d\n", "ml_handle_static_bundling", nh->rnh_index, nh->rnh_refcnt);
  // Zero references can mean a new next hop or one without current users; rnh_firstref has to run
  // before the count goes up.
  if (nh->rnh_refcnt == 0) rnh_firstref(nh);
  nh->rnh_refcnt++;
  (void)ml_link_op(bundle, link->ifl_index, IFOP_ADD);
  if (if_re_is_backup() && (link->ifl_status & 0xb) == 0 && (link->ifl_dev->ifd_status & 0xb) == 0)
    uppp_link_op(link, IFOP_ADD);
  return 0;
}

// Reverses static_bind: drops the reference, frees the next hop with its last user and takes the
// link out of the bundle. A link not statically bound is left alone.
int static_unbind(ifl_t *bundle, ifl_t *link, int id) {
  struct ml_bundle *b = bundle->ifl_ml;
  struct ppp_ifl *pp = link->ifl_ppp;
  if (!(pp->pp_lflags & ML_PP_STATIC)) return 0;
  if (rnh_t *nh = b->ml_link_nh[id]; nh != nullptr) {
    if (nh->rnh_refcnt > 0) {
      kern_log(LOG_DEBUG, "DECR %s: index %d, refcnt %d\n", "ml_handle_static_bundling", nh->rnh_index, nh->rnh_refcnt);
      nh->rnh_refcnt--;
    }
    if (nh->rnh_refcnt == 0) {
      kern_log(LOG_DEBUG, "%s: Freed rnh[%d] with %d\n", "ml_handle_static_bundling", id, nh->rnh_index);
      // The table entry is cleared before the reference is given up, so the bundle no longer
      // points at the next hop when rnh_noref runs.
      b->ml_link_nh[id] = nullptr;
      b->ml_links[id].ms_nh_index = 0;
      rnh_noref(nh);
      // Completes a delete that ml_bitstring_op deferred: now that no next hop uses the id, its
      // bit is cleared and the id can be given out again. The in-use count was already lowered
      // then.
      if (b->ml_links[id].ms_deferred) {
        b->ml_lid_bits[id >> 3] &= static_cast<uint8_t>(~(1u << (id & 7)));
        b->ml_links[id].ms_deferred = 0;
      }
    }
  }
  (void)ml_link_op(bundle, link->ifl_index, IFOP_DELETE);
  pp->pp_lflags &= static_cast<uint8_t>(~ML_PP_STATIC);
  // With id -1, ml_handle_static_bundling returns early for this link until a new id is assigned.
  // The replicated values go too, so a backup cannot bind with old ones.
  link->ifl_ml_link_id = -1;
  link->ifl_ml_nh_index = 0;
  link->ifl_ml_failover[0] = link->ifl_ml_failover[1] = 0;
  return 0;
}

}  // namespace

// The bundle may be null, in which case it is found through the name in the link's PPP state. A
// missing name or unit gives 0, because the bundle may simply not exist yet.
int ml_handle_static_bundling(ifl_t *bundle, ifl_t *link, int op, int from_link) {
  if (bundle == nullptr) {
    const char *name = link->ifl_ppp != nullptr ? link->ifl_ppp->pp_bundle_name : nullptr;
    if (name == nullptr) return 0;
    bundle = ifunit(name, static_cast<unsigned>(strnlen(name, ML_NAME_MAX)));
    if (bundle == nullptr) return 0;
  }
  if (bundle_kind(bundle) != ML_LINKTYPE_PPP || link->ifl_encap == ML_ENCAP_PPP_ATM ||
      !ml_ifd_supports_static_bundling(bundle->ifl_dev) || link->ifl_ppp == nullptr)
    return EOPNOTSUPP;
  if (ml_bundle_of(bundle) == nullptr) return ENOMEM;
  kern_log(LOG_DEBUG, "%s: op %d, ifl %s.%d, link_ifd %s, pp_lflags 0x%x lindex %d, nhid %d, ctx %s\n",
           "ml_handle_static_bundling", op, dev_name(bundle), bundle->ifl_subunit, dev_name(link),
           link->ifl_ppp->pp_lflags, link->ifl_ml_link_id, link->ifl_ml_nh_index, from_link ? "Link" : "Bundle");
  int id = link->ifl_ml_link_id;
  // No link id has been assigned yet, so there is nothing to bind or release.
  if (id < 0) return 0;
  if (id >= ML_SLOTS) return EINVAL;
  if (op == IFOP_ADD) return static_bind(bundle, link, id);
  if (op == IFOP_DELETE) return static_unbind(bundle, link, id);
  return 0;
}

// Undoes static bindings and clears the back pointers of the members that still exist. Members
// that are not statically bound keep their slots.
void ml_detach_bundle_from_links(ifl_t *bundle) {
  struct ml_bundle *b = bundle->ifl_ml;
  if (b == nullptr) return;
  for (struct ml_slot &s : b->ml_links) {
    if (s.ms_ifl_index == 0) continue;
    ifl_t *m = ifl_lookup_index(s.ms_ifl_index);
    if (m == nullptr) continue;
    (void)ml_handle_static_bundling(bundle, m, IFOP_DELETE, 0);
    m->ifl_ml_bundle = nullptr;
  }
}

// ---- replicated link values ----

}  // extern "C"

namespace {

// Where unit and family requests carry the master's link values: its
// link id, link next-hop index, bundle unit index and bundle generation.
struct addi_slots {
  // Positions in the replicated array, not the values themselves.
  uint32_t link_id, nh, bundle, gen;
};
constexpr addi_slots kUnitSlots = {19, 11, 29, 30};
constexpr addi_slots kFamilySlots = {8, 9, 20, 21};

// The replicated block of the request being applied, with its slots; NULL
// when there is none or the request is neither a unit nor a family one.
const struct if_idx_obj *replicated(const addi_slots **slots, struct rtcb **out) {
  struct rtcb *rtcb = current_rtcb;
  *out = rtcb;
  if (rtcb == nullptr || (rtcb->rtcb_type != RTCB_TYPE_IFL && rtcb->rtcb_type != RTCB_TYPE_IFF)) return nullptr;
  *slots = rtcb->rtcb_type == RTCB_TYPE_IFL ? &kUnitSlots : &kFamilySlots;
  if (!if_re_is_backup() || !rtcb->rtcb_addi_valid) return nullptr;
  // The request claims valid values but has no block, which breaks the request's own contract, so
  // the kernel stops here.
  if (rtcb->rtcb_addi == nullptr) {
    panic("Assertion %s (file %s, line %d) failed!",
          rtcb->rtcb_type == RTCB_TYPE_IFL ? "addi && current_rtcb->rtcb_type == 6"
                                           : "addi && current_rtcb->rtcb_type == 7",
          __FILE__, __LINE__);
  }
  return static_cast<const struct if_idx_obj *>(rtcb->rtcb_addi);
}

}  // namespace

extern "C" {

void ml_get_link_failover_params_from_rtcb(uint32_t *nh, uint16_t *link_id) {
  const addi_slots *slots = nullptr;
  struct rtcb *rtcb;
  const struct if_idx_obj *addi = replicated(&slots, &rtcb);
  if (rtcb == nullptr) {
    *nh = 0;
    *link_id = ML_LINK_ID_NONE;
    return;
  }
  // For a request of another type the outputs are not written. The caller must set them
  // beforehand, as ml_bitstring_op does.
  if (slots == nullptr) return;
  *nh = addi != nullptr ? addi[slots->nh].io_value : 0;
  *link_id = addi != nullptr ? static_cast<uint16_t>(addi[slots->link_id].io_value) : 0;
}

bool is_ml_link_failover_params_in_rtcb_valid(void) {
  const addi_slots *slots = nullptr;
  struct rtcb *rtcb;
  const struct if_idx_obj *addi = replicated(&slots, &rtcb);
  if (rtcb == nullptr || slots == nullptr || addi == nullptr) return false;
  // Both entries must carry the request's own type. Failing that, a non-zero next-hop index is
  // accepted as proof that the values were filled in.
  if (addi[slots->nh].io_kind == rtcb->rtcb_type && addi[slots->link_id].io_kind == rtcb->rtcb_type) return true;
  return addi[slots->nh].io_value != 0;
}

// params[0] is the unit index and params[1] the generation, the order in which static_bind
// compares a link's stored pair. As above, a request of another type leaves both untouched.
void ml_get_bundle_failover_params_from_rtcb(uint32_t params[2]) {
  const addi_slots *slots = nullptr;
  struct rtcb *rtcb;
  const struct if_idx_obj *addi = replicated(&slots, &rtcb);
  if (rtcb == nullptr) {
    params[0] = params[1] = 0;
    return;
  }
  if (slots == nullptr) return;
  params[0] = addi != nullptr ? addi[slots->bundle].io_value : 0;
  params[1] = addi != nullptr ? addi[slots->gen].io_value : 0;
}

// ---- bundle input ----

}  // extern "C"

namespace {

// ncp stands for PPP control packets, which go back to a member link. The remaining values other
// than drop go to a network protocol.
enum class ml_dest { drop, inet, inet6, mpls, ncp, iso };

struct ml_proto {
  ml_dest dest;
  uint8_t af;    // family the bundle must carry
  int strip;     // header bytes removed
};

// What the first bytes of a bundle frame carry.
ml_proto classify(const uint8_t *b, int len) {
  if (len < 1) return {ml_dest::drop, 0, 0};
  const uint8_t a = b[0], c = len > 1 ? b[1] : 0;
  const uint16_t two = static_cast<uint16_t>(a << 8 | c);
  if (a == 0x21) return {ml_dest::inet, IF_AF_INET, 1};
  if (a == 0x57) return {ml_dest::inet6, IF_AF_INET6, 1};
  if (a == 0x23) return {ml_dest::iso, 7, 1};
  if (len < 2) return {ml_dest::drop, 0, 0};
  switch (two) {
    case 0x0021:
    case 0x03CC: return {ml_dest::inet, IF_AF_INET, 2};
    case 0x0057:
    case 0x038E: return {ml_dest::inet6, IF_AF_INET6, 2};
    case 0x0281:
    case 0x0283: return {ml_dest::mpls, 37, 2};
    // Control protocols keep their header, as the PPP input still needs the protocol number to
    // tell them apart.
    case 0x8021:
    case 0x8057:
    case 0x8023:
    case 0x8281: return {ml_dest::ncp, 0, 0};
    case 0x0023:
    case 0x0003:
    case 0x0300: return {ml_dest::iso, 7, 2};
    case 0xFEFE: return {ml_dest::iso, 7, 3};
    // Only the leading 03 is removed. The second byte, 81 to 83, is the ISO protocol identifier
    // and must remain at the front of the packet.
    case 0x0381:
    case 0x0382:
    case 0x0383: return {ml_dest::iso, 7, 1};
    default: return {ml_dest::drop, 0, 0};
  }
}

constexpr uint8_t kLcpOpened = 5;

// The first member, in slot order, whose LCP is open.
ifl_t *opened_member(ifl_t *bundle) {
  if (bundle == nullptr || bundle->ifl_ml == nullptr) return nullptr;
  for (const struct ml_slot &s : bundle->ifl_ml->ml_links) {
    if (s.ms_ifl_index == 0) continue;
    ifl_t *m = ifl_lookup_index(s.ms_ifl_index);
    if (m != nullptr && is_mlppp_link_ifl(m) && m->ifl_ppp != nullptr && m->ifl_ppp->pp_lcp_state == kLcpOpened)
      return m;
  }
  return nullptr;
}

void count_noproto(ifl_t *bundle) {
  if (bundle != nullptr && bundle->ifl_dev != nullptr) bundle->ifl_dev->ifd_noproto++;
}

}  // namespace

extern "C" {

// Takes ownership of the packet: each path frees it, queues it or hands it to a protocol. The
// receiving unit must be set in the packet, and an unset one drops it silently.
int ml_input(ifd_t *ifd, ifl_t *bundle, struct mbuf *m) {
  if (m->m_pkthdr.rcvif == 0) {
    m_freem(m);
    return 0;
  }
  uint8_t b[2] = {0, 0};
  // Copies no more than the packet holds. An empty frame reaches classify with length 0 and is
  // dropped as an unknown protocol.
  const int len = m->m_pkthdr.len < 2 ? m->m_pkthdr.len : 2;
  if (len > 0) m_copydata(m, 0, len, b);
  const ml_proto p = classify(b, len);
  if (p.dest == ml_dest::drop) {
    count_noproto(bundle);
    m_freem(m);
    return 0;
  }
  if (p.dest == ml_dest::ncp) {
    ifl_t *member = opened_member(bundle);
    if (member == nullptr) {
      m_freem(m);
      return 0;
    }
    // The PPP input works on member links, so the packet is made to look as if it came in on an
    // open member. Without one, nobody could answer it and it is dropped.
    m->m_pkthdr.rcvif = member->ifl_index;
    netisr_schedule(NETISR_PPP);
    // A packet the queue refuses still belongs to this function, which counts and frees it.
    if (ifq_enqueue(&sppp_intrq, m) != 0) {
      sppp_intrq.ifq_drops++;
      m_freem(m);
    }
    return 0;
  }
  ifl_t *rx = ifl_lookup_index(m->m_pkthdr.rcvif);
  // The family is looked up on the unit named in the packet, not on the bundle argument, which
  // only serves for the error count.
  if (rx == nullptr || iff_find(rx, p.af) == nullptr) {
    count_noproto(bundle);
    m_freem(m);
    return EPROTONOSUPPORT;
  }
  const bool link_down = ifd != nullptr && (ifd->ifd_status & ML_IFL_LINKDOWN);
  if (p.dest == ml_dest::iso) {
    // Checked before the link state, so a full queue counts a drop and gives ENOBUFS even when the
    // link is down.
    if (ifq_full(&esisintrq)) {
      esisintrq.ifq_drops++;
      m_freem(m);
      return ENOBUFS;
    }
    if (link_down) {
      m_freem(m);
      return 0;
    }
    m_adj(m, p.strip);
    if (ifq_enqueue(&esisintrq, m) != 0) {
      esisintrq.ifq_drops++;
      m_freem(m);
      return ENOBUFS;
    }
    netisr_schedule(NETISR_ISO);
    return 0;
  }
  if (link_down) {
    m_freem(m);
    return 0;
  }
  // ISO packets were queued above, while IP and tagged packets are passed straight to their input
  // routines once the header is gone.
  m_adj(m, p.strip);
  if (p.dest == ml_dest::inet)
    ip_recv_input(m);
  else if (p.dest == ml_dest::inet6)
    ip6_recv_input(m);
  else
    tag_recv_input(m);
  return 0;
}

// ---- switchover of redundant links ----

bool ml_can_switchover_to_rlink(ifl_t *ifl, ifl_t *twin, int aps) {
  if (is_mlfr_link_ifl(ifl) && ifl->ifl_redundancy != nullptr) return mlfr_ifl_can_switchover(ifl, twin, aps);
  if (is_mlppp_link_ifl(ifl)) return uppp_ifl_can_switchover(ifl, twin);
  return false;
}

// The role of the unit being left decides which code does the move; the target's role is not
// tested here. Run ml_can_switchover_to_rlink first, as ml_attempt_link_switchover does.
int ml_perform_switchover(ifl_t *from, ifl_t *to) {
  if (from == nullptr || to == nullptr) return 0;
  kern_log(LOG_DEBUG, "%s: Switching over from %s.%u to %s.%u\n", "ml_perform_switchover", dev_name(from),
           from->ifl_subunit, dev_name(to), to->ifl_subunit);
  if (is_mlfr_link_ifl(from)) return mlfr_ifl_perform_switchover(from, to);
  if (is_mlppp_link_ifl(from)) return uppp_ifl_perform_switchover(from, to);
  return 0;
}

int ml_attempt_link_switchover(ifl_t *ifl, int aps) {
  ifl_t *twin = ifl_get_redundant_ifl(ifl);
  // Having no twin, or one that cannot take over, gives 0, so the caller cannot tell this from a
  // completed switchover.
  if (twin == nullptr || !ml_can_switchover_to_rlink(ifl, twin, aps)) return 0;
  return ml_perform_switchover(ifl, twin);
}

void ml_handle_delete_from_link(ifl_t *ifl) { (void)ml_attempt_link_switchover(ifl, 0); }
void ml_handle_sonet_aps_active_down(ifl_t *ifl) { (void)ml_attempt_link_switchover(ifl, 1); }

// ---- the bundle display ----

int ml_display_bundle_info(ifl_t *bundle) {
  uint16_t m = ml_get_max_links(bundle);
  struct ml_bundle *b = ml_bundle_of(bundle);
  if (m == 0 || b == nullptr) return EINVAL;
  kern_log(LOG_CRIT, "\n%-25s: %s.%d\n", "Bundle Name", dev_name(bundle), bundle->ifl_subunit);
  uint16_t bid = b->ml_bundle_id;
  // For a redundant bundle the id shown is that of the active child, not the unit's own.
  if (ifl_t *active = if_pfe_rlsq_get_active_child_ifl(bundle); active != nullptr && active->ifl_ml != nullptr)
    bid = active->ifl_ml->ml_bundle_id;
  kern_log(LOG_CRIT, "%-25s: %d current links %d\n", "    Bundle ID", bid, b->ml_ids_in_use);
  if (b->ml_has_bits) {
    char line[100];
    size_t at = 0;
    line[at++] = ' ';
    line[at] = '\0';
    for (int id = 0; id < m; id++) {
      int v = b->ml_lid_bits[id >> 3] & (1u << (id & 7));
      int n = snprintf(line + at, sizeof line - at, "%d ", v);
      // snprintf terminates even a cut-off result, so when the line is full the loop can stop and
      // the text is still printable.
      if (n < 0 || static_cast<size_t>(n) >= sizeof line - at) break;
      at += static_cast<size_t>(n);
    }
    kern_log(LOG_CRIT, "%-25s: %s\n", "    Link ID string: ", line);
  } else {
    kern_log(LOG_CRIT, "    Link ID string not present\n");
  }
  char label[32];
  for (int i = 0; i < ML_SLOTS; i++) {
    snprintf(label, sizeof label, "    Links[%d]", i);
    const struct ml_slot &s = b->ml_links[i];
    if (s.ms_ifl_index != 0) {
      ifl_t *mem = ifl_lookup_index(s.ms_ifl_index);
      // The slot's values stand beside the member's own in brackets, so a disagreement between the
      // two can be seen. A bracketed -2 means that the unit no longer exists.
      kern_log(LOG_CRIT, "%-25s: IFL Index %d, Link ID %d (%d), NH ID %d (%d)\n", label, s.ms_ifl_index, s.ms_link_id,
               mem != nullptr ? mem->ifl_ml_link_id : -2, s.ms_nh_index,
               mem != nullptr ? static_cast<int>(mem->ifl_ml_nh_index) : -2);
    } else if (ml_debug(ML_DBG_UNUSED)) {
      kern_log(LOG_CRIT, "%-25s: Unused\n", label);
    }
  }
  for (int i = 0; i < ML_SLOTS; i++) {
    snprintf(label, sizeof label, "    Link NH[%d]", i);
    if (b->ml_link_nh[i] != nullptr)
      kern_log(LOG_CRIT, "%-25s: Reference count %d\n", label, b->ml_link_nh[i]->rnh_refcnt);
    else if (ml_debug(ML_DBG_UNUSED))
      kern_log(LOG_CRIT, "%-25s: Unused\n", label);
  }
  return 0;
}

// The name need not be terminated and is cut to 14 characters to fit the buffer. The length is
// taken again from the copy, so an embedded zero ends the name.
int ml_bundle_info_write(const char *name, size_t len) {
  char buf[15];
  size_t n = len < sizeof buf - 1 ? len : sizeof buf - 1;
  memcpy(buf, name, n);
  buf[n] = '\0';
  ifl_t *bundle = ifunit(buf, static_cast<unsigned>(strlen(buf)));
  if (bundle == nullptr) {
    kern_log(LOG_WARNING, "%s: Couldn't find the multilink bundle IFL %s\n", "ml_sysctl_bundle_info", buf);
    return ENOENT;
  }
  if (int r = ml_display_bundle_info(bundle); r != 0) {
    kern_log(LOG_WARNING, "%s: Displaying the bundle IFL (%s) information failed with error %d\n",
             "ml_sysctl_bundle_info", buf, r);
    return r;
  }
  return 0;
}

}  // extern "C"

namespace {

int ml_sysctl_bundle_info(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  // A plain read returns nothing; writing a bundle name is what triggers the display, and the
  // output goes to the kernel log.
  if (req->newptr == nullptr) return 0;
  char buf[64];
  // Longer input is cut to the buffer. Trailing zeros and newlines, such as those echo adds, are
  // then removed so they do not become part of the name.
  size_t len = req->newlen < sizeof buf ? req->newlen : sizeof buf;
  if (int r = SYSCTL_IN(req, buf, len); r != 0) {
    kern_log(LOG_WARNING, "%s: Couldn't read the multilink bundle name\n", "ml_sysctl_bundle_info");
    return r;
  }
  while (len > 0 && (buf[len - 1] == '\0' || buf[len - 1] == '\n')) len--;
  return ml_bundle_info_write(buf, len);
}

}  // namespace

SYSCTL_PROC(_net_link_ml, OID_AUTO, bundle_info, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, ml_sysctl_bundle_info, "A",
            "Display multilink bundle information");
