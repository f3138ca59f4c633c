// The bundle core shared by every bundle kind: a bundle device carries the
// traffic of member links, each a device whose unit holds an
// aggregate-member family naming the bundle unit it belongs to. Here the
// generic entry points of the link layers meet the kind's operations; the
// bundle device and unit go up and down by their minimum links and
// bandwidth (the device through its hold timer); members join and leave
// the unit's member table and the device's member-device table, and the
// engines and the aggregate next hops hear of each change in a fixed order.

#include "netpfe/if_pfe_agg.h"

#include "idl/ifmsg_idl.h"
#include "net/if_agg_tree.h"
#include "net/if_dev.h"
#include "net/if_local.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/rt_pfe_agg.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Works as a dispatcher and a state machine. Link events and join or leave requests are routed
// through the operations table of the bundle's device, and the generic kinds land in the aggr_
// functions. A join fills a slot in the unit's member table, which takes a counted reference in
// the device's table; both tables are then summed to decide whether the bundle is up and how fast
// it is. The device is evaluated before its units, because a running hold timer on the device
// freezes the units' up and down changes. Slot numbers tie the member table, the family record and
// the per-member counters together, so they must stay in step.
int agg_max_links = 8;
uint64_t agg_max_bandwidth = 159232000000ULL;

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, agg, CTLFLAG_RW, nullptr, "Link aggregation");
SYSCTL_INT(_net_link_agg, OID_AUTO, agg_max_links, CTLFLAG_RD, &agg_max_links, 0,
           "Maximum links in an aggregate bundle");
// The whole 64-bit value: its low half alone would read 318210048.
SYSCTL_QUAD(_net_link_agg, OID_AUTO, agg_max_bandwidth, CTLFLAG_RD, &agg_max_bandwidth, 0,
            "Maximum bandwidth in an aggregate bundle");
SYSCTL_INT(_net_link_agg, OID_AUTO, ae_max_links, CTLFLAG_RD, &ae_max_links, 0,
           "Maximum links in ethernet aggregate bundle");

namespace {

// These are the two operation codes the join and leave paths act on; agg_link_op lets other values
// through without effect, while aggr_link_op answers EOPNOTSUPP.
constexpr int kOpAdd = 1;
constexpr int kOpDelete = 3;
constexpr uint32_t kIfdDown = 0x1;
constexpr uint32_t kIflDown = 0x1;
constexpr uint32_t kIflUpUnusable = 0xB;  // a member device's first unit, for output
constexpr uint16_t kPortAe = 29, kPortAe2 = 104;
constexpr uint16_t kAssocPorts[] = {29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116};

struct ifmedia *media(ifd_t *ifd) { return reinterpret_cast<struct ifmedia *>(&ifd->ifd_media); }
const struct agg_ifd_ops *ops_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_agg_ops : nullptr; }
// Clamps the tunable to between 0 and AGG_MAX_SLOTS, so the loops over the member arrays stay
// inside them whatever agg_max_links holds; a negative limit gives no slots.
int slots() { return agg_max_links < AGG_MAX_SLOTS ? (agg_max_links > 0 ? agg_max_links : 0) : AGG_MAX_SLOTS; }
bool usable(const ifd_t *ifd) { return (ifd->ifd_status & AGG_IFD_UNUSABLE) == 0; }
const char *up_down(bool up) { return up ? "UP" : "DOWN"; }

// Integer division rounds down: with hz at 100, 2500 ms becomes 250 ticks and 5 ms becomes 0.
uint32_t hold_ticks(uint32_t ms) { return (ms * static_cast<uint32_t>(hz)) / 1000u; }

// The handle is kept because untimeout needs it to cancel the call. hold_running records that a
// call is outstanding, so callers test it before arming another.
void arm_hold(ifd_t *ifd, struct agg_ifd *a, uint32_t ms) {
  a->hold_running = 1;
  a->hold = timeout(agg_bundlestate_ifd_hold_timeout, ifd, static_cast<int>(hold_ticks(ms)));
}

// Uptime plus boot time gives the wall clock time of the change. Both microsecond parts are below
// one million, so one carry is enough: 700000 + 600000 becomes one more second and 300000. A
// backup routing engine leaves the stamp alone.
void stamp_change(ifd_t *ifd) {
  if (if_re_is_backup()) return;
  struct timeval tv;
  getmicrouptime(&tv);
  tv.tv_sec += boottime.tv_sec;
  tv.tv_usec += boottime.tv_usec;
  if (tv.tv_usec >= 1000000) {
    tv.tv_sec++;
    tv.tv_usec -= 1000000;
  }
  ifd->ifd_change_time = tv;
}

// The down flag and the speed change together, so a bundle taken down here reports speed 0. The
// peer is told last, once both fields hold their new values; announcing the change through
// ifd_change is left to the caller.
void set_ifd_state(ifd_t *ifd, bool up, uint64_t sum) {
  if (up) {
    ifd->ifd_status &= ~kIfdDown;
    media(ifd)->speed = sum;
  } else {
    ifd->ifd_status |= kIfdDown;
    media(ifd)->speed = 0;
  }
  peer_set_ifd_mstate_peer(ifd, nullptr, 0);
}

// The configured link speed is the first 8 bytes of the config block, copied out because a byte
// array promises no alignment for a 64-bit read.
uint64_t link_speed(const struct agg_ifd *a) {
  uint64_t s;
  memcpy(&s, a->config, sizeof s);
  return s;
}

void flag_families(ifl_t *member, bool mismatch) {
  for (iff_t *f = member->ifl_iffs; f != nullptr; f = f->iff_next)
    f->iff_flags = mismatch ? f->iff_flags | AGG_LINK_SPEED_MISMATCH : f->iff_flags & ~AGG_LINK_SPEED_MISMATCH;
}

const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : ""; }
int unit_of(const ifl_t *ifl) { return static_cast<int>(ifl->ifl_subunit); }

// The bundle name of a family as a C string.
struct bundle_name {
  // The extra byte and the zero fill guarantee a terminator even when a name uses all
  // AGG_BUNDLE_NAMELEN bytes; longer lengths are cut to that size.
  char text[AGG_BUNDLE_NAMELEN + 1] = {};
  explicit bundle_name(const iff_t *f) {
    const unsigned n = f->iff_agg.name_len < AGG_BUNDLE_NAMELEN ? f->iff_agg.name_len : AGG_BUNDLE_NAMELEN;
    memcpy(text, f->iff_agg.name, n);
  }
  bundle_name(const char *name, unsigned len) {
    const unsigned n = len < AGG_BUNDLE_NAMELEN ? len : AGG_BUNDLE_NAMELEN;
    memcpy(text, name, n);
  }
};

// Device walks pass a null arg here, which means a unit whose state and bandwidth did not change
// sends no notice.
int walk_ifl_state(void *arg, ifl_t *ifl) { return agg_bundlestate_ifl_change(arg, ifl); }
int set_member_bandwidth(void *arg, ifl_t *ifl) {
  ifl->ifl_bandwidth = *static_cast<const uint64_t *>(arg);
  return 0;
}

}  // namespace

extern "C" {

struct agg_ifd *agg_ifd_of(ifd_t *ifd) {
  // Aggregated Ethernet devices have a record of their own.
  if (ifd == nullptr || ifd->ifd_agg_ops == nullptr || ifd->ifd_porttype == kPortAe || ifd->ifd_porttype == kPortAe2)
    return nullptr;
  // The cast relies on the device structure lying at the very start of struct agg_ifd, so it holds
  // only for devices allocated as that larger record. The two Ethernet port types are turned away
  // above, and callers treat the null result as nothing to do.
  return reinterpret_cast<struct agg_ifd *>(ifd);
}

// Returns the first family on the unit, and only if the unit yields a bundle name; a null unit, no
// family or no name gives null.
iff_t *agg_member_iff(ifl_t *member) {
  iff_t *f = member != nullptr ? member->ifl_iffs : nullptr;
  unsigned len;
  return f != nullptr && agg_get_bundle_name(member, &len) != nullptr ? f : nullptr;
}

// ---- generic entry points ----

void agg_linkstate_ifd_change(ifd_t *member) {
  if (member == nullptr || member->ifd_bundle == nullptr) return;
  const struct agg_ifd_ops *ops = ops_of(member->ifd_bundle);
  if (ops != nullptr && ops->linkstate_ifd_change != nullptr) ops->linkstate_ifd_change(member);
}

void agg_linkstate_ifl_change(ifl_t *member) {
  ifd_t *dev = member != nullptr ? member->ifl_dev : nullptr;
  if (dev == nullptr || dev->ifd_bundle == nullptr) return;
  const struct agg_ifd_ops *ops = ops_of(dev->ifd_bundle);
  if (ops != nullptr && ops->linkstate_ifl_change != nullptr) ops->linkstate_ifl_change(member);
}

uint32_t agg_num_child_links(ifl_t *bundle) {
  const struct agg_ifd_ops *ops = bundle != nullptr ? ops_of(bundle->ifl_dev) : nullptr;
  return ops != nullptr && ops->num_child_links != nullptr ? ops->num_child_links(bundle) : 0;
}

// Records the link in the name tree, then hands the join or leave to the bundle's kind. The tree's
// bundled mark is changed only after the kind reports success, so it follows the real membership.
int agg_link_op(ifl_t *member, int op, int from_association) {
  if (member->ifl_iffs == nullptr) return ENXIO;
  unsigned len = 0;
  const char *name = agg_get_bundle_name(member, &len);
  if (name == nullptr) return ENXIO;
  const bundle_name bn(name, len);
  // A bundle whose slots are all taken refuses the link below, with the
  // bundle kind's own limit; only a node that cannot be made is fatal.
  if (!from_association && op != kOpDelete && agg_ptree_handle_link(name, len, member, kOpAdd) != 1 &&
      agg_get_bnode_from_name(bn.text) == nullptr)
    panic("Aggregate Patricia Tree Op Failed.\n");
  ifl_t *bundle = ifunit(name, len);
  // A link may be configured before its bundle exists. That is success here: the link waits in the
  // tree node, and agg_bundle_assoc_links joins it later.
  if (bundle == nullptr) return 0;
  const struct agg_ifd_ops *ops = ops_of(bundle->ifl_dev);
  // A kind without a link_op counts as success, so the link is still marked as bundled or
  // unbundled.
  auto link_op = [&](int o) { return ops != nullptr && ops->link_op != nullptr ? ops->link_op(member, o) : 0; };
  if (op == kOpAdd) {
    const int e = link_op(kOpAdd);
    if (e == 0) {
      agg_ptree_mark_link_bundled(member, name, len, 1);
      kern_log(LOG_WARNING, "%s.%d joins %s\n", dev_name(member), unit_of(member), bn.text);
      // The backup engine adds its next hop here, since aggr_link_op skips that step on a backup.
      if (use_agg_nh && if_re_is_backup()) (void)rt_pfe_nh_agg_add_ifl_backup(nullptr, member);
      return 0;
    }
    // ENXIO is passed up without the critical log below; the speed mismatch in
    // agg_link_add_to_bundle, for one, returns it after logging its own message.
    if (e == ENXIO) return e;
    kern_log(LOG_CRIT, "%s.%d: error %d <%s> adding link to %s\n", dev_name(member), unit_of(member), e,
             strerror(e), bn.text);
    return e;
  }
  if (op == kOpDelete) {
    const int e = link_op(kOpDelete);
    if (e == 0) {
      agg_ptree_mark_link_bundled(member, name, len, 0);
      kern_log(LOG_WARNING, "%s.%d leaves %s\n", dev_name(member), unit_of(member), bn.text);
      return 0;
    }
    kern_log(LOG_CRIT, "%s.%d: error %d <%s> deleting link from %s\n", dev_name(member), unit_of(member), e,
             strerror(e), bn.text);
    return e;
  }
  return 0;
}

// Joins or releases the links waiting under this unit's name when the unit itself comes or goes.
// The key is device name, dot, unit number, so unit 3 of a device called as1 looks up "as1.3".
void agg_bundle_assoc_links(ifd_t *bundle, ifl_t *bundle_ifl, int op) {
  if (bundle == nullptr || bundle_ifl == nullptr) return;
  bool listed = false;
  for (uint16_t t : kAssocPorts) listed = listed || bundle->ifd_porttype == t;
  if (!listed) return;
  char name[32];
  snprintf(name, sizeof name, "%s.%d", bundle->ifd_name, unit_of(bundle_ifl));
  struct agg_bnode *node = agg_get_bnode_from_name(name);
  if (node == nullptr) return;
  for (int i = 0; i < slots(); i++) {
    struct agg_bnode_link &l = node->links[i];
    if (l.ifl == nullptr) continue;
    // A leave goes to each recorded link, a join only to those not yet linked, so repeating the
    // join does not add a member twice. The final 1 keeps agg_link_op from inserting into the tree
    // node being walked.
    if (op == kOpDelete || (op == kOpAdd && !l.linked)) (void)agg_link_op(l.ifl, op, 1);
  }
}

// ---- bundle device and unit state ----

void agg_bundlestate_ifd_change(ifd_t *ifd) {
  struct agg_ifd *a = agg_ifd_of(ifd);
  if (a == nullptr) return;
  const struct agg_ifd_ops *ops = ops_of(ifd);
  struct ifmedia *m = media(ifd);
  // The old speed is saved before set_ifd_state can overwrite it, so the end of the function can
  // tell a pure speed change from a state change.
  const uint64_t was = m->speed;
  uint8_t count = 0;
  uint64_t sum = 0;
  for (int i = 0; i < slots(); i++) {
    ifd_t *c = a->members[i].ifd;
    if (c == nullptr || !usable(c)) continue;
    if (ops->ignore_link != nullptr && ops->ignore_link(ifd, c)) continue;
    count++;
    sum += media(c)->speed;
  }
  // Both minimums must be met. With min_links 2 and min_bw 25 Gb/s, three 10 Gb/s links pass with
  // 30, but two fail with 20 although the link count is sufficient. If both minimums are 0, even
  // an empty bundle is enough.
  const bool enough = count >= m->min_links && sum >= m->min_bw;
  const bool expired = a->hold_expired != 0;
  bool changed = false;
  if (ifd->ifd_status & kIfdDown) {
    // Still short of the minimums, so the device stays down. If an up hold expires in this state,
    // the expiry is simply dropped at the end of the function.
    if (!enough) {
    } else if (expired) {
      kern_log(LOG_ERR, "bundle %s: hold timer expired, now UP\n", ifd->ifd_name);
      a->hold_expired = 0;
      set_ifd_state(ifd, true, sum);
      changed = true;
    } else if (m->up_hold != 0) {
      // A timer already running is left as it is, so further link events do not push the expiry
      // back.
      if (!a->hold_running) arm_hold(ifd, a, m->up_hold);
    } else {
      set_ifd_state(ifd, true, sum);
      changed = true;
    }
  } else {
    // Expiry is tested before the hold time. In the other order the expired timer would only be
    // armed again and the bundle would never go down.
    if (!enough && expired) {
      kern_log(LOG_ERR, "bundle %s: hold timer expired, going DOWN\n", ifd->ifd_name);
      a->hold_expired = 0;
      set_ifd_state(ifd, false, 0);
      changed = true;
    } else if (!enough && m->down_hold != 0) {
      if (!a->hold_running) arm_hold(ifd, a, m->down_hold);
    } else if (!enough) {
      set_ifd_state(ifd, false, 0);
      changed = true;
    } else if (a->hold_running) {
      untimeout(agg_bundlestate_ifd_hold_timeout, ifd, a->hold);
      arm_hold(ifd, a, m->down_hold);
    }
  }
  // An expiry is good for one evaluation only; left set, it would let a later change skip its own
  // hold time.
  a->hold_expired = 0;
  if (changed) {
    ifd_change(ifd, 7);
    kern_log(LOG_WARNING, "bundle %s: bundle IFD state changed to %s\n", ifd->ifd_name,
             up_down(!(ifd->ifd_status & kIfdDown)));
    stamp_change(ifd);
  } else if (!(ifd->ifd_status & kIfdDown) && sum != was) {
    m->speed = sum;
    ifd_change(ifd, 4);
  }
}

// The flags are switched first so that the evaluation sees an expired timer and not a running one.
// The device goes before its units, which were frozen while hold_running was set and can now catch
// up.
void agg_bundlestate_ifd_hold_timeout(void *arg) {
  auto *ifd = static_cast<ifd_t *>(arg);
  struct agg_ifd *a = agg_ifd_of(ifd);
  if (a == nullptr) return;
  a->hold_running = 0;
  a->hold_expired = 1;
  agg_bundlestate_ifd_change(ifd);
  ifl_walk(ifd, walk_ifl_state, nullptr);
}

// A kind that does not provide this check has its unit bandwidth updated from the member sum.
uint8_t agg_is_ifl_bandwidth_updatable(ifl_t *bundle) {
  const struct agg_ifd_ops *ops = ops_of(bundle->ifl_dev);
  return ops != nullptr && ops->is_ifl_bandwidth_updatable != nullptr ? ops->is_ifl_bandwidth_updatable(bundle) : 1;
}

// Does for a unit what agg_bundlestate_ifd_change does for the device, using the same minimums but
// summing the bandwidth of member units. A non-null arg asks for a notice even if nothing changed.
int agg_bundlestate_ifl_change(void *arg, ifl_t *ifl) {
  ifd_t *ifd = ifl->ifl_dev;
  const uint64_t was = ifl->ifl_bandwidth;
  const bool updatable = agg_is_ifl_bandwidth_updatable(ifl) != 0;
  unsigned count = 0;
  uint64_t sum = 0;
  for (int i = 0; i < slots(); i++) {
    ifl_t *m = ifl->ifl_agg.members[i];
    // A member counts only if both its unit and the device beneath it are usable.
    if (m == nullptr || (m->ifl_status & AGG_IFL_UNUSABLE) || m->ifl_dev == nullptr || !usable(m->ifl_dev)) continue;
    count++;
    sum += m->ifl_bandwidth;
  }
  const struct agg_ifd *a = agg_ifd_of(ifd);
  // While the device's hold timer runs, the unit may not go up or down; its bandwidth may still
  // follow the sum in the branch further below. Devices without a record here are never held.
  const bool held = a != nullptr && a->hold_running;
  const struct ifmedia *md = media(ifd);
  const bool enough = count >= md->min_links && sum >= md->min_bw;
  const bool up = !(ifl->ifl_status & kIflDown);
  bool changed = false;
  if (!held && up && !enough) {
    ifl->ifl_status |= kIflDown;
    if (updatable) ifl->ifl_bandwidth = 0;
    changed = true;
  } else if (!held && !up && enough) {
    ifl->ifl_status &= ~kIflDown;
    if (updatable) ifl->ifl_bandwidth = sum;
    changed = true;
  }
  if (changed) {
    // The 0x40 bit accompanies a bandwidth change and 0x01 a state change, so a unit whose
    // bandwidth is not updatable reports the state alone.
    ifl_change(ifl, updatable ? 0x41 : 0x01);
    kern_log(LOG_WARNING, "bundle %s.%d: bundle IFL state changed to %s\n", ifd->ifd_name, unit_of(ifl),
             up_down(!(ifl->ifl_status & kIflDown)));
  } else if (updatable && up && sum != was) {
    ifl->ifl_bandwidth = sum;
    ifl_change(ifl, 0x40);
  } else if (arg != nullptr) {
    ifl_change(ifl, 0x10);
  }
  return 0;
}

// ---- member-device table ----

void agg_add_cifd_to_pifd(ifd_t *member, ifd_t *bundle) {
  struct agg_ifd *a = agg_ifd_of(bundle);
  if (a == nullptr) return;
  for (int i = 0; i < slots(); i++)
    if (a->members[i].ifd == member) {
      a->members[i].refs++;
      return;
    }
  int slot = -1;
  for (int i = 0; i < slots() && slot < 0; i++)
    if (a->members[i].ifd == nullptr) slot = i;
  if (slot < 0) panic("Maximum number of physical links in a bundle exceeded");
  a->members[slot] = {member, 1};
  member->ifd_bundle = bundle;
  member->ifd_bundle_slot = static_cast<uint8_t>(slot);
  const struct agg_ifd_ops *ops = ops_of(bundle);
  // Without an operation of its own, the kind's number is read after a two-letter prefix: "as12"
  // leaves "12", which the digit loop below turns into 1 and then 12.
  const char *num = ops->get_agg_num != nullptr ? ops->get_agg_num(bundle) : bundle->ifd_name + 2;
  if (ops->process_add_cifd_to_pifd != nullptr) ops->process_add_cifd_to_pifd(member, bundle);
  unsigned n = 0;
  for (const char *p = num; p != nullptr && *p >= '0' && *p <= '9'; p++) n = n * 10 + static_cast<unsigned>(*p - '0');
  member->ifd_bundle_num = static_cast<uint8_t>(n);
  // The bundle is evaluated after the slot is filled so that the new link is counted, and the
  // member's own change is announced last, with its bundle fields complete.
  agg_bundlestate_ifd_change(bundle);
  ifd_change(member, 0x1001);
}

void agg_delete_cifd_from_pifd(ifd_t *member, ifd_t *bundle) {
  struct agg_ifd *a = agg_ifd_of(bundle);
  if (a == nullptr) return;
  struct agg_cifd *e = nullptr;
  for (int i = 0; i < slots() && e == nullptr; i++)
    if (a->members[i].ifd == member) e = &a->members[i];
  if (e == nullptr) panic("Physical link in bundle not found");
  // Other units of the device are still members, so the entry and the bundle's link count stay as
  // they are.
  if (--e->refs != 0) return;
  const struct agg_ifd_ops *ops = ops_of(bundle);
  // The kind's hook runs while the member still points at its bundle and holds its slot. Both are
  // cleared before the evaluation below, so the departing link no longer counts.
  if (ops->process_delete_cifd_from_pifd != nullptr) ops->process_delete_cifd_from_pifd(member, bundle);
  *e = {};
  member->ifd_bundle = nullptr;
  member->ifd_bundle_num = AGG_BUNDLE_NUM_NONE;
  agg_bundlestate_ifd_change(bundle);
  ifd_change(member, 0x1001);
}

// ---- member table of the bundle unit ----

int agg_check_link_speed(ifl_t *member, ifl_t *bundle) {
  const struct agg_ifd_ops *ops = ops_of(bundle->ifl_dev);
  if (ops != nullptr && ops->check_link_speed != nullptr && ops->check_link_speed(member) == 0) return 0;
  const struct agg_ifd *a = agg_ifd_of(bundle->ifl_dev);
  const uint64_t want = a != nullptr ? link_speed(a) : 0;
  return want != 0 && member->ifl_dev != nullptr && media(member->ifl_dev)->speed != want ? 1 : 0;
}

// Takes the lowest free slot and returns its number through slot, which is written only on
// success. The limit and the speed are checked before either table is touched, so a refusal leaves
// nothing to undo there.
int agg_link_add_to_bundle(ifl_t *member, ifl_t *bundle, uint8_t *slot) {
  ifd_t *bd = bundle->ifl_dev;
  if (bundle->ifl_agg.count >= agg_max_links) {
    kern_log(LOG_CRIT, "bundle %s.%d: can't have more than %d links\n", bd->ifd_name, unit_of(bundle), agg_max_links);
    return EINVAL;
  }
  // Redundant link-services bundles (port type 79; their link type is 20)
  // take members of any speed.
  if (bd->ifd_porttype != AGG_LINKTYPE_RLSQ && agg_check_link_speed(member, bundle)) {
    kern_log(LOG_CRIT, "bundle %s.%d: link %s not added due to speed mismatch\n", bd->ifd_name, unit_of(bundle),
             dev_name(member));
    // The mismatch mark stays on the member's families until a later attempt passes the speed
    // check and clears it.
    flag_families(member, true);
    return ENXIO;
  }
  flag_families(member, false);
  int free_slot = -1;
  for (int i = 0; i < slots() && free_slot < 0; i++)
    if (bundle->ifl_agg.members[i] == nullptr) free_slot = i;
  // The count was below the limit, so a full table means the count and the slots disagree, and
  // continuing would corrupt the membership.
  if (free_slot < 0) panic("bundle link state is inconsistent");
  bundle->ifl_agg.members[free_slot] = member;
  bundle->ifl_agg.count++;
  agg_add_cifd_to_pifd(member->ifl_dev, bd);
  *slot = static_cast<uint8_t>(free_slot);
  return 0;
}

// The caller must pass the slot given at join time; a slot that holds another member is treated as
// fatal. Only the table entries are released here, while the engines and next hops are the
// caller's concern.
int agg_link_delete_from_bundle(ifl_t *member, ifl_t *bundle, uint8_t slot) {
  if (slot >= AGG_MAX_SLOTS || bundle->ifl_agg.members[slot] != member)
    panic("bundle link entry does not match link to be deleted");
  bundle->ifl_agg.members[slot] = nullptr;
  bundle->ifl_agg.member_up[slot] = 0;
  bundle->ifl_agg.count--;
  if (bundle->ifl_dev->ifd_porttype != AGG_LINKTYPE_RLSQ) (void)agg_update_child_stats(bundle, slot);
  agg_delete_cifd_from_pifd(member->ifl_dev, bundle->ifl_dev);
  return 0;
}

// Clears the slot's counters so that the next link to take it does not inherit them. The local
// output counters are cleared even without a statistics area, when the result is EINVAL;
// agg_link_delete_from_bundle ignores that result.
int agg_update_child_stats(ifl_t *bundle, uint8_t slot) {
  bundle->ifl_agg.local_out[slot] = {};
  struct agg_stats_area *s = bundle->ifl_agg.stats;
  if (s == nullptr) return EINVAL;
  s->reported.member[slot] = {};
  s->baseline.member[slot] = {};
  return 0;
}

// ---- joining and leaving, generic kinds ----

int if_pfe_agg_msg(ifl_t *bundle, int op, ifl_t *member) {
  int e;
  if (op == kOpAdd)
    e = if_msg_agg_add(bundle, member, nullptr);
  else if (op == kOpDelete)
    e = if_msg_agg_remove(bundle, member, nullptr, 0, 0);
  else
    return EINVAL;
  if (e != 0)
    kern_log(LOG_CRIT, "bundle %s.%d: link[iflidx = %u] %s PFE message failed\n", bundle->ifl_dev->ifd_name,
             unit_of(bundle), member->ifl_index, op == kOpAdd ? "Add" : "Delete");
  return e;
}

// Join order is tables, engine message, family record, then next hop. Leaving starts with the next
// hop, while the member still has its slot and its bundle pointer, and clears the family record
// last.
int aggr_link_op(ifl_t *member, int op) {
  iff_t *f = member->ifl_iffs;
  if (f == nullptr) return ENXIO;
  const bundle_name bn(f);
  ifl_t *bundle = f->iff_agg.bundle;
  if (op == kOpAdd) {
    if (bundle != nullptr) {
      kern_log(LOG_CRIT, "Bundle %s is linked to link %s.%d", bn.text, dev_name(member), unit_of(member));
      return EINVAL;
    }
    bundle = ifunit(f->iff_agg.name, f->iff_agg.name_len < AGG_BUNDLE_NAMELEN ? f->iff_agg.name_len
                                                                                : AGG_BUNDLE_NAMELEN);
    if (bundle == nullptr) {
      kern_log(LOG_WARNING, "Bundle %s is not configured", bn.text);
      return 0;
    }
    uint8_t slot = 0;
    if (int e = agg_link_add_to_bundle(member, bundle, &slot); e != 0) return e;
    if (int e = if_pfe_agg_msg(bundle, kOpAdd, member); e != 0) {
      (void)agg_link_delete_from_bundle(member, bundle, slot);
      return e;
    }
    // The family records its bundle only after the engines have accepted the member, and before
    // the next-hop code is called with that family.
    f->iff_agg.slot = slot;
    f->iff_agg.bundle = bundle;
    if (!if_re_is_backup() && rt_pfe_safe_to_add_nh(f, member)) {
      if (int e = rt_pfe_nh_agg_add_ifl(bundle, member); e != 0) {
        kern_log(LOG_CRIT, "bundle %s.%d: link %s not added due to child NH addition failure (error=%u)\n",
                 bundle->ifl_dev->ifd_name, unit_of(bundle), dev_name(member), static_cast<unsigned>(e));
        f->iff_agg.slot = 0;
        f->iff_agg.bundle = nullptr;
        (void)agg_link_delete_from_bundle(member, bundle, slot);
        return e;
      }
    }
    kern_log(LOG_WARNING, "aggr_link_op: link %s.%d (lidx=%d) attached to bundle %s\n", dev_name(member),
             unit_of(member), slot, bn.text);
  } else if (op == kOpDelete) {
    // A link that never joined has nothing to give up, so the leave succeeds.
    if (bundle == nullptr) return 0;
    // A next-hop failure is logged but does not stop the leave.
    if (int e = rt_pfe_nh_agg_remove_ifl(bundle, member); e != 0)
      kern_log(LOG_CRIT, "aggr_link_op: nexthop remove error = %d\n", e);
    const uint8_t slot = f->iff_agg.slot;
    if (slot >= AGG_MAX_SLOTS || bundle->ifl_agg.members[slot] != member)
      panic("link IFL in bundle does not match given link for delete");
    // If the engines cannot be told, the member keeps its table entry and its bundle pointer.
    if (int e = if_pfe_agg_msg(bundle, kOpDelete, member); e != 0) return e;
    (void)agg_link_delete_from_bundle(member, bundle, slot);
    f->iff_agg.bundle = nullptr;
    f->iff_agg.slot = 0;
    kern_log(LOG_WARNING, "aggr_link_op: link %s.%d (lidx=%d) detached from bundle %s\n", dev_name(member),
             unit_of(member), slot, bn.text);
  } else {
    return EOPNOTSUPP;
  }
  (void)agg_bundlestate_ifl_change(bundle, bundle);
  return 0;
}

// Counts physical devices, not units: two units of one device add 1. Bundles without a generic
// record report 0.
uint32_t aggr_num_child_links(ifl_t *bundle) {
  const struct agg_ifd *a = agg_ifd_of(bundle->ifl_dev);
  if (a == nullptr) return 0;
  uint32_t n = 0;
  for (int i = 0; i < slots(); i++) n += a->members[i].ifd != nullptr;
  return n;
}

// The units do not share the speed out: on a 10 Gb/s device with three units, each is given the
// full 10 Gb/s.
void agg_bundles_child_ifl_update(ifd_t *member) {
  uint64_t speed = media(member)->speed;
  ifl_walk(member, set_member_bandwidth, &speed);
}

void aggr_linkstate_ifd_change(ifd_t *member) {
  ifd_t *bundle = member->ifd_bundle;
  if (bundle == nullptr) return;
  agg_bundlestate_ifd_change(bundle);
  // Must come before the walk over the bundle's units, because that walk sums the bandwidth values
  // written here.
  agg_bundles_child_ifl_update(member);
  ifl_walk(bundle, walk_ifl_state, nullptr);
  ifl_walk(member, agg_linkstate_nh_change, nullptr);
}

// Brings the aggregate next hop into line with one member's device state. Container bundles skip
// the add and remove and only have the membership change reported.
int agg_linkstate_nh_change(void *, ifl_t *member) {
  iff_t *f = agg_member_iff(member);
  ifl_t *bundle = f != nullptr ? f->iff_agg.bundle : nullptr;
  if (bundle == nullptr) return 0;
  if (!is_container_ifl(bundle)) {
    const bool down = member->ifl_dev != nullptr && (member->ifl_dev->ifd_status & 0xB) != 0;
    int e = 0;
    if (down)
      e = rt_pfe_nh_agg_remove_ifl(bundle, member);
    else if (!if_re_is_backup())
      e = rt_pfe_nh_agg_add_ifl(bundle, member);
    if (e != 0)
      kern_log(LOG_CRIT, "%s of NH for link %s.%d (bundle %s.%d) failed, error = %d\n", down ? "Remove" : "Add",
               dev_name(member), unit_of(member), bundle->ifl_dev->ifd_name, unit_of(bundle), e);
  }
  rt_pfe_nh_agg_report_membership_change(bundle);
  return 0;
}

// ---- output ----

ifd_t *agg_get_an_up_link(ifd_t *bundle) {
  struct agg_ifd *a = agg_ifd_of(bundle);
  if (a == nullptr) return nullptr;
  for (int i = 0; i < slots(); i++) {
    ifd_t *c = a->members[i].ifd;
    if (c == nullptr || !usable(c)) continue;
    ifl_t *first = ifl_findnext(c, nullptr);
    if (first != nullptr && (first->ifl_status & kIflUpUnusable) == 0) return c;
  }
  return nullptr;
}

int if_pfe_agg_ttp_output(ifd_t *bundle, struct mbuf *m) {
  ifd_t *link = agg_get_an_up_link(bundle);
  if (link == nullptr) {
    // The packet belongs to this function until it is handed to a link, so it must be freed here
    // when no link is up.
    m_freem(m);
    return ENETDOWN;
  }
  // The length is read before the packet is handed over, since the mbuf may no longer exist once
  // the output call returns.
  const uint64_t bytes = static_cast<uint64_t>(m->m_pkthdr.len);
  if (int e = if_pfe_ttp_output(link, m); e != 0) return e;
  ifl_t *bl = link->ifd_bundle != nullptr ? ifl_findnext(link->ifd_bundle, nullptr) : nullptr;
  if (bl == nullptr) return 0;
  // The link is found again by device in the table of the bundle's first unit. Stopping at the
  // first match counts the packet once even if several units of that device are members.
  for (int i = 0; i < slots(); i++) {
    ifl_t *mu = bl->ifl_agg.members[i];
    if (mu == nullptr || mu->ifl_dev != link) continue;
    bl->ifl_agg.local_out[i].packets++;
    bl->ifl_agg.local_out[i].bytes += bytes;
    bl->ifl_agg.local_total.packets++;
    bl->ifl_agg.local_total.bytes += bytes;
    break;
  }
  return 0;
}

int agg_ifdconfig_delete(ifd_t *bundle) {
  // A device that keeps its units stays, and so does its timer.
  if (ifl_findnext(bundle, nullptr) != nullptr) return if_pfe_ifdconfig_delete(bundle);
  struct agg_ifd *a = agg_ifd_of(bundle);
  // The pending call holds a pointer to this device, so it has to be cancelled before the device
  // is deleted or it would fire on freed memory.
  if (a != nullptr && a->hold_running) {
    untimeout(agg_bundlestate_ifd_hold_timeout, bundle, a->hold);
    a->hold_running = 0;
  }
  return if_pfe_ifdconfig_delete(bundle);
}

// Unpacks the config block by position: speed in bytes 0 to 7, flags in 8, protect in 9 and a last
// 8-byte value in 10 to 17, so the caller must supply at least 18 bytes.
int agg_devinfo_add_config(struct mbuf **list, uint32_t type, const uint8_t *config) {
  struct rts_msg_info *r = rts_ifmsg_new_info(list, type, 0);
  if (r != nullptr) {
    struct agg_parent_options &o = r->u.agg_parent_options;
    memcpy(&o.speed, config, 8);
    o.flags = config[8];
    o.protect = config[9];
    memcpy(&o.o4, config + 10, 8);
  }
  // A failed allocation is passed on as a null record, and the return value of this call becomes
  // the function's result.
  return rts_ifmsg_add_new_info(list, r);
}

}  // extern "C"
