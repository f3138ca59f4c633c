// The label-switched device "lsi". Each unit stands for one (logical
// router, label) pair and sits in the device's label tree under the key
// {logical router, label}; a packet that arrives on a core-facing unit with
// such a label on top of its stack is received on the lsi unit, so the
// route tables of the unit's families look it up. The device also keeps,
// for every core-facing MPLS family, whether the hardware under it can do
// lsi lookups.

#include "net/if_lsi.h"

#include "libkern/patricia.h"
#include "net/if_dev.h"
#include "net/if_dsc.h"
#include "net/if_ethersubr.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_family.h"
#include "net/if_pointchange.h"
#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_calls.h"
#include "net/netisr.h"
#include "net/nh_mcast.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/in_dsc.h"
#include "netinet/ip_recv.h"
#include "netinet6/in6_vt.h"
#include "netinet6/ip6_recv.h"
#include "netiso/iso_pseudo.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/qrv_caps.h"
#include "netpfe/if_pfe_tlv.h"
#include "nettag/tag_pseudo.h"
#include "nettag/tag_recv.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_pseudo.h"
#include "netvpls/vpls_recv.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Receives labelled packets on virtual units and keeps track of which core-facing MPLS families
// have hardware able to do the same lookup. Creating a unit puts it in lsi_tree under its logical
// router and label; lsi_input strips the top label, finds the unit by that key, makes it the
// packet's receiving interface and hands the payload to the matching protocol. The capability side
// starts at lsi_capable_iff, which asks the registered hardware vector and sets or clears
// IFFF_LSI_CAPABLE, following member links for aggregated interfaces. lsi_initialize must set the
// queue limits before lsi_attach, which carries them over while it clears the device.
ifd_t lsi_device;
int if_dump_lsi;

namespace {

constexpr uint8_t kLinkType = LSI_LINK_TYPE, kEncap = 30, kUnitAttr = 5, kDevLink = 20, kAeLink = 29;
constexpr uint16_t kDevTypeCode = 37;
constexpr uint32_t kQueueBytes = 12500, kQueuePackets = 41;
constexpr uint32_t kUnitDown = 0xb;
// Each keep mask is the exact bitwise complement of its take mask, so in a change every status bit
// comes either from the request or from the unit. An edit to one mask needs the opposite edit in
// its partner.
constexpr uint32_t kKeepMaster = 0x06e15379, kKeepBackup = 0x06814370;
constexpr uint32_t kTakeMaster = 0xf91eac86, kTakeBackup = 0xf97ebc8f;
constexpr uint32_t kChangeFlags = 0x1, kChangeSnmp = 0x20, kChangeSpeed = 0x40;
constexpr int kLabelEntry = 4;

// An lsi unit: the common unit, its statistics and its place in the label
// tree. The key must follow the tree node directly.
struct lsi_ifl {
  // This must stay the first member: lsi_of and lsi_unit_label cast an ifl_t pointer straight to
  // the whole unit.
  ifl_t li_ifl;
  uint8_t li_stats[IFD_STATS_SIZE];
  struct patnode li_node;
  uint8_t li_key[LSI_KEYLEN];
  uint32_t li_label;
  ifl_t *li_back;
};
// The tree reads the key from the bytes right after the node, so padding or a field between them
// would make it compare the wrong bytes.
static_assert(offsetof(lsi_ifl, li_key) == offsetof(lsi_ifl, li_node) + sizeof(struct patnode));

struct patroot lsi_tree;
// Starts out zeroed. Until a vector is registered the null hooks make lsi_capable_ifl answer 0 and
// ifd_lsi_stats_alloc do nothing.
struct lsi_hw_vec lsi_hw;

lsi_ifl *lsi_of(ifl_t *ifl) { return reinterpret_cast<lsi_ifl *>(ifl); }
lsi_ifl *lsi_of_node(struct patnode *n) {
  // Steps back from the embedded node to the unit that holds it. Null passes through, so a failed
  // tree lookup can be handed in directly.
  return n != nullptr ? reinterpret_cast<lsi_ifl *>(reinterpret_cast<uint8_t *>(n) - offsetof(lsi_ifl, li_node))
                      : nullptr;
}

// One byte of logical router, then the label in host byte order. Adding and finding both build the
// key here, so they agree: router 2 with label 6250 (0x186a) is 02 6a 18 00 00 on a little-endian
// machine.
void lsi_key(uint8_t *key, uint8_t lrid, uint32_t label) {
  key[0] = lrid;
  memcpy(key + 1, &label, 4);
}

// The counters live in a plain byte array, so they are copied in and out with memcpy instead of
// through a uint64_t pointer, which could be misaligned.
void add64(uint8_t *block, int off, uint64_t n) {
  uint64_t v;
  memcpy(&v, block + off, sizeof v);
  v += n;
  memcpy(block + off, &v, sizeof v);
}

void count_in(uint8_t *block, const struct mbuf *m) {
  add64(block, IFSTAT_IBYTES, static_cast<uint64_t>(m->m_pkthdr.len));
  add64(block, IFSTAT_IPACKETS, 1);
}

// Ends the life of a packet that could not be tied to a usable lsi unit. It is charged to the
// device, while unit_error charges a unit that was found.
void device_drop(ifd_t *ifd, struct mbuf *m) {
  ifd->ifd_input_noifl++;
  m_freem(m);
}

void unit_error(ifl_t *ifl, struct mbuf *m) {
  add64(ifl->ifl_stats, IFSTAT_IERRORS, 1);
  m_freem(m);
}

bool has_family(ifl_t *ifl, unsigned af) { return iff_find(ifl, af) != nullptr; }

// The ISO input queue; a full one counts a drop.
void iso_enqueue(struct mbuf *m) {
  if (ifq_enqueue(&esisintrq, m) != 0) {
    {
      // The lock covers only the drop counter and is released before the packet is freed. A packet
      // that was not queued still belongs to this function.
      mtx_guard g(&esisintrq.ifq_mtx);
      esisintrq.ifq_drops++;
    }
    m_freem(m);
    return;
  }
  netisr_schedule(NETISR_ISO);
}

// Step 8 of the input: the bottom-of-stack payload by its first nibble.
// False when the unit did not take it (counted and released).
bool deliver_bottom(ifl_t *ifl, struct mbuf *m) {
  // m_contiguous may replace the packet or leave m null, so m is tested again before it is used or
  // freed.
  if (m->m_pkthdr.len < 1 || !m_contiguous(&m, 1)) {
    if (m != nullptr) unit_error(ifl, m);
    return false;
  }
  // A first byte of 0x45 gives 4 for IPv4, 0x60 gives 6 for IPv6 and 0x83 gives 8 for ISO. If the
  // unit lacks the matching family, the break leads to the same error count as an unknown nibble.
  switch (mtod(m, const uint8_t *)[0] >> 4) {
    case 4:
      if (!has_family(ifl, AF_INET)) break;
      ip_recv_input(m);
      return true;
    case 6:
      if (!has_family(ifl, AF_INET6)) break;
      ip6_recv_input(m);
      return true;
    case 8:
      if (!has_family(ifl, AF_ISO)) break;
      iso_enqueue(m);
      return true;
    default: break;
  }
  unit_error(ifl, m);
  return false;
}

// ---- units ----

uint32_t take_mask() { return qrv_backup_replicated() ? kTakeBackup : kTakeMaster; }

void unit_free(ifl_t *ifl) { free(lsi_of(ifl), M_IFLOGICAL); }

// The tree node is part of the unit's own memory, so it must leave the tree before the unit is
// freed. The detach comes before the free for the same reason.
void unit_remove(ifl_t *ifl) {
  (void)patricia_delete(&lsi_tree, &lsi_of(ifl)->li_node);
  ifl_detach(ifl);
  unit_free(ifl);
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  auto *li = static_cast<lsi_ifl *>(malloc(sizeof(lsi_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (li == nullptr) return ENOMEM;
  ifl_t *ifl = &li->li_ifl;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  // Only the bits in the take mask are accepted from the request. The point-to-point bit is set
  // whatever the request says.
  ifl->ifl_status = (req->ilr_status & take_mask()) | IFLS_P2P;
  ifl->ifl_dev = ifd;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : pseudo_ifd_speed(ifd);
  ifl->ifl_link_type = kLinkType;
  ifl->ifl_subtype = kLinkType;
  ifl->ifl_encap = kEncap;
  ifl->ifl_attr_e = kUnitAttr;
  // Uses the MTU of the request's encapsulation if there is one and it is not 0, otherwise the
  // device's MTU at this moment. unit_change does not touch it later.
  ifl->ifl_mtu = req->ilr_encap != nullptr && req->ilr_encap->ier_mtu != 0 ? req->ilr_encap->ier_mtu : ifd->ifd_mtu;
  ifl->ifl_lrid = req->ilr_lrid;
  // The statistics are part of the same allocation, so unit_free releases everything with one free
  // and must not free ifl_stats separately.
  ifl->ifl_stats = li->li_stats;
  li->li_label = req->ilr_channel;
  li->li_back = ifl;
  lsi_key(li->li_key, ifl->ifl_lrid, li->li_label);
  patricia_node_init_length(&li->li_node, LSI_KEYLEN);
  if (int e = ifl_attach(ifd, ifl)) {
    unit_free(ifl);
    return e != 0 ? e : ENOMEM;
  }
  // The unit becomes findable by lsi_input only here, once it is filled in and attached. A second
  // unit with the same router and label is refused with EEXIST and fully undone; the same label
  // under another router is a different key.
  if (!patricia_add(&lsi_tree, &li->li_node)) {
    ifl_detach(ifl);
    unit_free(ifl);
    return EEXIST;
  }
  *out = ifl;
  return 0;
}

// The logical router and label are not changed here. They form the tree key, and altering it in
// place would leave the node filed under the old one.
int unit_change(ifl_t *ifl, struct iflconfig_req *req) {
  uint32_t change = 0;
  const uint32_t take = take_mask();
  const uint32_t keep = qrv_backup_replicated() ? kKeepBackup : kKeepMaster;
  const uint32_t flags = req->ilr_status & take;
  // Only bits the request may set are compared, so a difference in the kept bits is neither
  // applied nor announced.
  if (flags != (ifl->ifl_status & take)) {
    ifl->ifl_status = flags | (ifl->ifl_status & keep);
    change |= kChangeFlags;
  }
  // An SNMP index of 0 in the request means leave it as it is, whereas a speed of 0 below means
  // fall back to the device's speed.
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    change |= kChangeSnmp;
  }
  const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : pseudo_ifd_speed(ifl->ifl_dev);
  if (speed != ifl->ifl_speed) {
    ifl->ifl_speed = speed;
    change |= kChangeSpeed;
  }
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

int delete_walked(void *, ifl_t *ifl) {
  (void)cos_ifl_clean(ifl->ifl_index);
  snmp_ifl_delete(ifl);
  // This frees the unit, so it must come after the class-of-service and SNMP clean-up, which still
  // read it.
  unit_remove(ifl);
  return 0;
}

// ---- lsi capability ----

void flag_family(iff_t *iff, bool announce) {
  iff->iff_flags |= IFFF_LSI_CAPABLE;
  // Callers pass false when the family is still being attached, since the attach itself announces
  // the flag.
  if (announce) iff_change(iff);
}

// Limits the bundle's own count by the slot array and by the configured maximum, so loops over
// members[] stay inside it. With a count of 10, at least 10 slots and ae_max_links of 8, the
// result is 8. Slots below the result can still be null.
int member_count(const ifl_t *bundle) {
  int n = bundle->ifl_agg.count;
  if (n > AGG_MAX_SLOTS) n = AGG_MAX_SLOTS;
  if (n > ae_max_links) n = ae_max_links;
  return n;
}

bool member_capable(ifl_t *m) { return m != nullptr && has_family(m, IF_AF_AE) && lsi_capable_ifl(m) != 0; }

// The except argument is a member whose statistics the caller has already requested; null skips
// nobody.
void stats_for_members(ifl_t *bundle, const ifl_t *except) {
  for (int i = 0; i < member_count(bundle); i++) {
    ifl_t *m = bundle->ifl_agg.members[i];
    if (m != nullptr && m != except) (void)ifd_lsi_stats_alloc(m->ifl_dev);
  }
}

// A core-facing MPLS family attached on an aggregated-Ethernet unit.
void aggregate_family_attached(iff_t *iff) {
  ifl_t *bundle = iff->iff_ifl;
  // A family that already carries the flag is left alone, so it is not announced twice.
  if (!core_facing_iff(iff) || (iff->iff_flags & IFFF_LSI_CAPABLE)) return;
  for (int i = 0; i < member_count(bundle); i++) {
    // One capable member is enough to flag the bundle's family, so the search stops at the first.
    // The statistics pass that follows covers the other members too, capable or not.
    if (!member_capable(bundle->ifl_agg.members[i])) continue;
    flag_family(iff, true);
    (void)ifd_lsi_stats_alloc(bundle->ifl_dev);
    break;
  }
  if (iff->iff_flags & IFFF_LSI_CAPABLE) stats_for_members(bundle, nullptr);
}

// A member link's aggregate family joined (event 1) or left.
void member_changed(int event, iff_t *member_iff) {
  ifl_t *member = member_iff->iff_ifl;
  ifl_t *bundle = member_iff->iff_agg.bundle;
  if (bundle == nullptr) return;
  iff_t *mpls = iff_find(bundle, AF_TAG);
  if (mpls == nullptr) return;
  const bool flagged = (mpls->iff_flags & IFFF_LSI_CAPABLE) != 0;
  if (event == IFOP_ADD) {
    // The first capable member turns the flag on, and members that joined earlier then need
    // statistics too. If the flag was already on, only the newcomer does.
    if (!flagged && core_facing_iff(mpls) && lsi_capable_ifl(member) != 0) {
      flag_family(mpls, true);
      (void)ifd_lsi_stats_alloc(member->ifl_dev);
      stats_for_members(bundle, member);
    } else if (flagged) {
      (void)ifd_lsi_stats_alloc(member->ifl_dev);
    }
    return;
  }
  if (!flagged) return;
  for (int i = 0; i < member_count(bundle); i++) {
    ifl_t *m = bundle->ifl_agg.members[i];
    // The leaving member may still be in its slot, so it is skipped by pointer. With capable
    // members A and B, A leaving keeps the flag because of B; when B leaves as well, the loop
    // finds nobody and the flag is cleared.
    if (m != member && member_capable(m)) return;
  }
  mpls->iff_flags &= ~IFFF_LSI_CAPABLE;
  iff_change(mpls);
}

void print_unit(int n, lsi_ifl *li) {
  printf("Entry %d:\n", n);
  printf("lrid=%d; label=%d\n", li->li_ifl.ifl_lrid, static_cast<int>(li->li_label));
  printf("idx: %d", static_cast<int>(li->li_ifl.ifl_index));
  printf(" (%s.%u)\n", li->li_ifl.ifl_dev->ifd_name, static_cast<unsigned>(li->li_ifl.ifl_subunit));
  printf("\n");
}

void dump_lsi(int label) {
  printf("In %s: input label=%d\n", "if_dump_lsi", label);
  if (get_lsi_ifd() == nullptr) {
    printf("lsi_ifd absent\n");
    return;
  }
  if (lsi_tree.pr_top == nullptr) {
    printf("Empty pattree\n");
    return;
  }
  int n = 0;
  for (struct patnode *p = patricia_find_next(&lsi_tree, nullptr); p != nullptr;
       p = patricia_find_next(&lsi_tree, p)) {
    lsi_ifl *li = lsi_of_node(p);
    // Label 0 selects every unit, so units with label 0 cannot be listed alone. The entry number
    // counts printed units, not visited ones.
    if (label == 0 || li->li_label == static_cast<uint32_t>(label)) print_unit(++n, li);
  }
}

int sysctl_dump_lsi(SYSCTL_HANDLER_ARGS) {
  int value = if_dump_lsi;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  // A plain read ends here with the stored value; only a write stores a new label and prints the
  // units.
  if (error != 0 || req->newptr == nullptr) return error;
  if_dump_lsi = value;
  dump_lsi(value);
  return 0;
}

}  // namespace

SYSCTL_PROC(_debug, OID_AUTO, dump_lsi, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_dump_lsi, "I",
            "Print the lsi units of a label (0: all)");

extern "C" {

// The index is zero until lsi_attach fills it in, so callers get null before the device has been
// set up.
ifd_t *get_lsi_ifd(void) { return lsi_device.ifd_index != 0 ? &lsi_device : nullptr; }

// The vector is copied, so the caller's structure need not outlive the call. Passing null removes
// the hooks.
void lsi_hw_vectors_register(const struct lsi_hw_vec *vec) { lsi_hw = vec != nullptr ? *vec : lsi_hw_vec{}; }
int lsi_capable_ifl(ifl_t *ifl) { return lsi_hw.lhv_capable != nullptr ? lsi_hw.lhv_capable(ifl) : 0; }
int ifd_lsi_stats_alloc(ifd_t *ifd) { return lsi_hw.lhv_stats_alloc != nullptr ? lsi_hw.lhv_stats_alloc(ifd) : 0; }

ifl_t *lsi_unit_find(uint8_t lrid, uint32_t label) {
  uint8_t key[LSI_KEYLEN];
  lsi_key(key, lrid, label);
  lsi_ifl *li = lsi_of_node(patricia_get(&lsi_tree, LSI_KEYLEN, key));
  return li != nullptr ? li->li_back : nullptr;
}

// The cast is not checked, so ifl must be a unit of this device.
uint32_t lsi_unit_label(const ifl_t *ifl) { return reinterpret_cast<const lsi_ifl *>(ifl)->li_label; }

void lsi_input(struct mbuf *m) {
  ifd_t *ifd = &lsi_device;
  // A packet shorter than one label entry has no label to strip.
  if (m->m_pkthdr.len < kLabelEntry || !m_contiguous(&m, kLabelEntry)) {
    if (m != nullptr) device_drop(ifd, m);
    else ifd->ifd_input_noifl++;
    return;
  }
  const uint8_t *p = mtod(m, const uint8_t *);
  // The label is the top 20 bits of the entry and the bottom-of-stack mark is the low bit of the
  // third byte. Bytes 01 86 a1 give 0x1000 | 0x860 | 0xa = 6250 with bottom set. Both are read
  // before m_adj moves the start of the data past the entry.
  const uint32_t label = static_cast<uint32_t>(p[0]) << 12 | static_cast<uint32_t>(p[1]) << 4 | p[2] >> 4;
  const bool bottom = (p[2] & 1) != 0;
  m_adj(m, kLabelEntry);
  // Counted after the label is stripped, so the device's byte count leaves out the 4 label bytes.
  // Packets dropped further down are included.
  count_in(ifd->ifd_stats, m);

  ifl_t *rcv = ifl_lookup_index(m->m_pkthdr.rcvif);
  if (rcv == nullptr) return device_drop(ifd, m);
  // A packet that came in on a member link belongs to its bundle, so the bundle's logical router
  // is the one used in the key.
  if (iff_t *ae = iff_find(rcv, IF_AF_AE)) {
    rcv = ae->iff_agg.bundle;
    if (rcv == nullptr) return device_drop(ifd, m);
  }
  ifl_t *ifl = lsi_unit_find(rcv->ifl_lrid, label);
  if (ifl == nullptr || (ifl->ifl_status & kUnitDown) != 0) return device_drop(ifd, m);
  // From here on the packet counts as received on the lsi unit, which is how later layers pick the
  // route tables of its families.
  m->m_pkthdr.rcvif = ifl->ifl_index;
  // The length is saved now because the packet is handed away below and must not be read when the
  // unit's counters are updated.
  const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
  if (!bottom) {
    tag_recv_input(m);
  } else if (!deliver_bottom(ifl, m)) {
    // deliver_bottom has already dealt with the packet, so the unit's input counters are skipped.
    return;
  }
  add64(ifl->ifl_stats, IFSTAT_IBYTES, len);
  add64(ifl->ifl_stats, IFSTAT_IPACKETS, 1);
}

void pseudo_l2_input(ifd_t *ifd, struct mbuf *m) {
  ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  if (ifl == nullptr) return device_drop(ifd, m);
  int is_vpls = 0;
  m = if_vpls_oam_packet(m, ifl, &is_vpls);
  // Null means the OAM check kept the packet, so there is nothing left to deliver or free.
  if (m == nullptr) return;
  if (is_vpls) return vpls_recv_input(m);
  if (!ether_vt_lsi_absorb_packet(ifl, m)) return device_drop(ifd, m);
  // VPLS gets a copy and the original goes on to Ethernet input. If no copy can be made, the
  // original is still delivered.
  if (struct mbuf *copy = m_dup(m, M_NOWAIT)) vpls_recv_input(copy);
  (void)ether_input(ifd, m);
}

void lsi_iflinput(ifd_t *ifd, struct mbuf *m) { pseudo_l2_input(ifd, m); }

int lsi_ifdconfig(ifd_t *ifd, int, struct ifdconfig_req *req) {
  if (req == nullptr) return EINVAL;
  uint32_t change = 0x4;  // the MTU is always announced
  // A request without media, or with a zero MTU word, sets the MTU back to LSI_MTU; it does not
  // keep the current value.
  const uint32_t mtu = req->idr_media != nullptr && req->idr_media->ifm_words[2] != 0 ? req->idr_media->ifm_words[2]
                                                                                     : LSI_MTU;
  ifd->ifd_mtu = mtu;
  return pseudo_ifdconfig(ifd, req, &change);
}

int lsi_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  if (out != nullptr && op != IFOP_CHANGE) *out = nullptr;
  // Adds and changes that carry an address are refused, as are those without a request, so
  // unit_add and unit_change can use req unchecked.
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && (req == nullptr || req->ilr_addr != nullptr)) return EINVAL;
  switch (op) {
    case IFOP_ADD: return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (ifl == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      return unit_change(ifl, req);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      // Families point back at their unit, so a unit that still has some is refused with EISCONN;
      // they must be deleted first.
      if (ifl->ifl_iffs != nullptr) return EISCONN;
      // The multicast next-hop list has its head inside the unit, so it is emptied before the unit
      // is freed.
      lsi_mnh_cleanup(ifl);
      unit_remove(ifl);
      return 0;
    case LSI_OP_DELETE_ALL:
      ifl_walk(ifd, delete_walked, nullptr);
      return 0;
    default: return EOPNOTSUPP;
  }
}

int lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  static constexpr pseudo_iff_row rows[] = {
      {AF_INET, in_lsi_iffconfig},   {AF_ISO, iso_lsi_iffconfig},   {AF_INET6, in6_lsi_iffconfig},
      {AF_TAG, tag_lsi_iffconfig},   {AF_VPLS, vpls_lsi_iffconfig},
  };
  return pseudo_iff_dispatch(rows, sizeof rows / sizeof rows[0], ifl, iff, op, req, out, EPROTONOSUPPORT);
}

int pseudo_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  if (op == IFOP_DELETE || iff == nullptr) return 0;
  // The VPLS branch fills three entries in either mode, which leaves room for at most three more
  // from vpls_iff_addi_objs. A caller that passes objs needs space for all that are filled.
  struct if_idx_obj o[6];
  unsigned n = 0;
  struct vpls_iff_values v;
  if ((iff->iff_af == AF_INET || iff->iff_af == AF_INET6) && iff->iff_own_nh != nullptr) {
    o[n++] = {5, 2, iff->iff_own_nh->rnh_index};
  } else if (iff->iff_af == AF_VPLS && vpls_iff_values_get(iff, &v)) {
    o[n++] = {5, 19, v.vv_mode};
    if (v.vv_mode == 1) {
      o[n++] = {5, 1, v.vv_value[0]};
      o[n++] = {5, 7, v.vv_value[1]};
    } else {
      o[n++] = {5, 17, v.vv_value[2]};
      o[n++] = {5, 18, v.vv_value[3]};
    }
  }
  if (iff->iff_af == AF_VPLS) n += vpls_iff_addi_objs(iff, o + n);
  for (unsigned i = 0; objs != nullptr && i < n; i++) objs[i] = o[i];
  if (win != nullptr && n != 0) (void)if_info_obj_index_idl(win, o, n);
  // The TLVs are added only when the buffer is in append mode; otherwise it gets just the indexed
  // objects.
  if (iff->iff_af == AF_VPLS && win != nullptr && win->idb_kind == IFINFO_APPEND) (void)vpls_iff_get_tlvs(iff, win);
  return 0;
}

int lsi_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  return pseudo_iffinfo(op, iff, win, objs);
}

int lsi_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  return if_pfe_iffpointchange(ifl, iff, req);
}

void lsi_mnh_attach(ifl_t *ifl, struct mnh *mnh, struct mnh *old) {
  if (ifl != nullptr) mnh_attach(&ifl->ifl_mnh_head, mnh, old, ifl);
}
void lsi_mnh_cleanup(ifl_t *ifl) {
  if (ifl != nullptr) mnh_ifl_cleanup(&ifl->ifl_mnh_head);
}
void lsi_report_membership_change(ifl_t *ifl, int change) {
  if (ifl != nullptr) mnh_report_membership_change(ifl, &ifl->ifl_mnh_head, change);
}

// An MPLS family faces the core when its route table is the default MPLS table of its unit's
// logical router. If the router or its default table is missing, the answer is false.
bool core_facing_iff(const iff_t *iff) {
  if (iff == nullptr || iff->iff_af != AF_TAG || iff->iff_ifl == nullptr) return false;
  struct lr *lr = lr_get(iff->iff_ifl->ifl_lrid);
  const struct rtb *def = lr != nullptr ? lr->lr_default[AF_TAG] : nullptr;
  return def != nullptr && def->rtb_id == iff->iff_rtb_id;
}

void lsi_capable_iff(int event, iff_t *iff) {
  if (iff == nullptr || iff->iff_ifl == nullptr) return;
  ifl_t *ifl = iff->iff_ifl;
  // Aggregate member families are handled first because their leaving matters too; for other
  // families only an add has any effect here.
  if (iff->iff_af == IF_AF_AE) return member_changed(event, iff);
  if (event != IFOP_ADD) return;
  if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifd_link == kAeLink) return aggregate_family_attached(iff);
  if (!core_facing_iff(iff) || lsi_capable_ifl(ifl) == 0) return;
  flag_family(iff, false);  // being attached: announced with the attach
  (void)ifd_lsi_stats_alloc(ifl->ifl_dev);
}

int lsi_attach(void) {
  // lsi_initialize stores the queue limits in the device before the attach, so they are saved
  // across the memset that would otherwise wipe them.
  const uint32_t qbytes = lsi_device.ifd_q_maxbytes, qpkts = lsi_device.ifd_q_maxpkts;
  memset(&lsi_device, 0, sizeof lsi_device);
  lsi_device.ifd_q_maxbytes = qbytes;
  lsi_device.ifd_q_maxpkts = qpkts;
  strlcpy(lsi_device.ifd_name, "lsi", sizeof lsi_device.ifd_name);
  lsi_device.ifd_index = LSI_IFD_INDEX;
  pseudo_ifd_fill(&lsi_device, {3, 0, 150, 2, 0, 5});
  lsi_device.ifd_mtu = LSI_MTU;
  lsi_device.ifd_media.ifm_words[0] = lsi_device.ifd_media.ifm_words[1] = ~0u;
  lsi_device.ifd_media.ifd_link = kDevLink;
  lsi_device.ifd_media_type = kDevLink;
  lsi_device.ifd_hwcode = kDevTypeCode;
  lsi_device.ifd_ops.ifdconfig = lsi_ifdconfig;
  lsi_device.ifd_ops.iflconfig = lsi_iflconfig;
  lsi_device.ifd_ops.iffconfig = lsi_iffconfig;
  lsi_device.ifd_ops.input = lsi_iflinput;
  lsi_device.ifd_ops.iffpointchange = lsi_iffpointchange;
  lsi_device.ifd_ops.iffinfo = lsi_iffinfo;
  int e = ifd_attach(&lsi_device);
  patricia_root_init(&lsi_tree, 0, LSI_KEYLEN, 0);
  return e;
}

int lsi_initialize(void) {
  const uint32_t quarter = static_cast<uint32_t>(nmbufs) / 4;
  lsi_device.ifd_q_maxbytes = kQueueBytes;
  // Takes a quarter of the mbuf count, capped at 41 packets: 100 mbufs give 25, and from 164
  // upwards the cap applies.
  lsi_device.ifd_q_maxpkts = quarter < kQueuePackets ? quarter : kQueuePackets;
  if (lsi_attach() != 0) panic("lsi_initialize can't attach");
  return 0;
}

int if_lsi_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_lsi", event, [] { (void)lsi_initialize(); });
}

}  // extern "C"

namespace {
moduledata_t if_lsi_mod = {"if_lsi", if_lsi_modevent, nullptr};
}  // namespace
// After ifinit, which makes the device tree.
DECLARE_MODULE(if_lsi, if_lsi_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
