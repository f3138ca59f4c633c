// Ethernet logical units and the VLAN tree. An untagged device carries one
// unit; a tagged one keeps a PATRICIA tree of 32-bit VLAN keys (VLAN id in
// the low half, inner id in the high half) whose nodes are also the units'
// statistics blocks. Input searches the tree without a lock; only unit
// configuration, serialised by the interface layer, changes it.

#include "net/if_vlan.h"

#include <bit>
#include <cstddef>

#include "libkern/patricia.h"
#include "net/if_dev.h"
#include "net/if_llc2.h"
#include "net/if_pic.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/pic_attrib.h"
#include "idl/ifmsg_idl.h"
#include "netrtsock/rtsock.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Slots 0 to vn_top - 1 hold the tested nodes on the path from the root to the walk's position.
// Bit d of vn_state is set once the walk has taken the right link of the node in slot d, so 31
// slots fit in one 32-bit word.
struct vlan_node *vn_stack[VN_STACK_DEPTH];
int vn_top;
uint32_t vn_state;

// What other link layers give the unit requests.
extern "C" {
// PPPoE sessions over a unit (the PPPoE layer).
void pppoe_delete_uifl(ifl_t *ifl);
// Cross-connect units and their circuit status (the Ethernet families).
bool ether_ifl_is_ccc_tcc_vpls(ifl_t *ifl);
int ether_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t status);
}

namespace {

// The status bits a unit request may set. The backup mask is the master mask plus the five
// kBackupKeeps bits: 0xF91EACD6 | 0x601009 = 0xF97EBCDF. Bit 14, kIflDriverVlan, is in neither, so
// no request can set or clear it.
constexpr uint32_t kMasterFlagMask = 0xF91EACD6u;
constexpr uint32_t kBackupFlagMask = 0xF97EBCDFu;
constexpr uint32_t kBackupKeeps = 0x1u | 0x8u | 0x1000u | 0x200000u | 0x400000u;  // bits 0, 3, 12, 21, 22
constexpr uint32_t kReqVlanWide = 0x20000;  // VLAN ids above 4094 allowed
constexpr uint32_t kReqLlc2 = 0x1000000;    // bit 24: the unit carries LLC2 options
constexpr uint32_t kReqCccDown = 0x1000;    // bit 12
constexpr uint32_t kIfdStackedTags = 0x800; // device flag word bit 11
constexpr uint32_t kIflDriverVlan = 0x4000; // the driver holds the unit's VLAN
// A unit counts as up in unit_change only when all four low status bits are clear. The aggregate
// code is told of changes in bits 0 and 1 alone.
constexpr uint32_t kIflDown = 0x3, kIflUpMask = 0xf;

constexpr uint8_t kLinkUntagged = 3, kLinkVlan = 13, kLinkKind64 = 48;
constexpr uint8_t kIfdLinkKind64 = 64;
constexpr uint8_t kEncapDefault = 14, kEncapPppoe = 62;
constexpr uint16_t kRtcbOwnerReplicates = 0x10;

constexpr uint32_t kChangeFlags = 0x1, kChangeVlan = 0x2, kChangeMtu = 0x8, kChangeLlc2 = 0x10,
                   kChangeAttr = 0x20, kChangeSpeed = 0x40, kChangeByte = 0x4000;

constexpr size_t kStormCtlLen = 4;

bool backup() { return if_re_is_backup(); }
uint32_t flag_mask() { return backup() ? kBackupFlagMask : kMasterFlagMask; }
uint64_t device_speed(const ifd_t *ifd) { return ifd->ifd_media.ifm_words[0]; }

// Reads byte by byte, so the address record needs no alignment.
uint16_t be16_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

[[noreturn]] void assertion(const char *what) { panic("Assertion %s failed!", what); }

bool key_bit(uint32_t key, unsigned bit) { return (key >> bit) & 1u; }

// Returns the address of the link, not the node it leads to, so that tree_link and tree_unlink can
// store a new node there.
vlan_node **child_link(vlan_node *n, uint32_t key) { return key_bit(key, n->vn_bit) ? &n->vn_right : &n->vn_left; }

// A downward link leads to a node that tests a lower bit; every other
// link is the one by which a search ends at its target.
bool downward(const vlan_node *from, const vlan_node *to) { return to->vn_bit < from->vn_bit; }

ifl_t *first_unit(ifd_t *ifd) { return ifl_findnext(ifd, nullptr); }

bool name_allows_any_unit(const ifd_t *ifd) {
  return strncmp(ifd->ifd_name, "me", 2) == 0 || strncmp(ifd->ifd_name, "bme", 3) == 0;
}

// ---- the tree walk ----

void vn_push(vlan_node *n) {
  if (!(vn_top < VN_STACK_DEPTH)) assertion("vn_top < 31");
  // The bit may still be set from an earlier node in the same slot. Left set, it would make
  // vn_walk pop this node without taking its right link.
  vn_state &= ~(1u << vn_top);
  vn_stack[vn_top++] = n;
}

void vn_pop() {
  if (!(vn_top > 0)) assertion("vn_top > 0");
  vn_top--;
}

// Goes down the left links from n, pushing each tested node; visits the
// node the last left link ends at. The first non-zero visit result ends it.
template <typename Visit>
int vn_descend(vlan_node *n, Visit &visit) {
  for (;;) {
    vn_push(n);
    vlan_node *l = n->vn_left;
    // The node is visited before any right link is taken, and n stays on the stack so that vn_walk
    // can come back for its right side.
    if (!downward(n, l)) return visit(l);
    n = l;
  }
}

// Visits every node of the tree once: each node is the end of exactly one
// link that is not downward (the bit-255 node of a one-node tree is the
// root itself).
template <typename Visit>
int vn_walk(vlan_node *root, Visit visit) {
  // With VLAN ids 100 and 200, one tag each, the root is 200 testing bit 7 and its left link leads
  // to 100. The walk pushes 200, visits 100, then takes the right link, which leads from 200 to
  // itself, and visits 200. The visit function must not add or remove nodes: the stack holds plain
  // pointers and right links are read after the left side was visited.
  if (root == nullptr) return 0;
  if (root->vn_bit == VLAN_BIT_NONE) return visit(root);
  if (int r = vn_descend(root, visit); r != 0) return r;
  while (vn_top > 0) {
    const int d = vn_top - 1;
    vlan_node *n = vn_stack[d];
    // Both sides of this node are done, so it leaves the stack. Otherwise its right link is taken
    // now and marked first, as the descent may push more nodes.
    if (vn_state & (1u << d)) {
      vn_pop();
      continue;
    }
    vn_state |= 1u << d;
    vlan_node *r = n->vn_right;
    if (int e = downward(n, r) ? vn_descend(r, visit) : visit(r); e != 0) return e;
  }
  return 0;
}

// ---- insertion and removal ----

unsigned highest_differing_bit(uint32_t a, uint32_t b) { return 31u - static_cast<unsigned>(std::countl_zero(a ^ b)); }

void vlan_rec_of(const vlan_spec &s, struct ether_vlan_rec *rec) {
  rec->evr_tpid = s.vs_tpid;
  rec->evr_ntags = s.vs_ntags;
  rec->evr_vid = s.vs_vid;
  rec->evr_tpid2 = s.vs_tpid2;
  // With one tag the inner id is the filler 4095, which must not reach output as a real VLAN id.
  rec->evr_vid2 = s.vs_ntags == 2 ? s.vs_inner : 0;
}

// Links a node with bit b and key into a non-empty tree.
void tree_link(vlan_node **root, vlan_node *node, unsigned b) {
  // Follows the key down to the first node that tests a bit below b, or to a link that ends a
  // search. The new node goes in at that link, which keeps the tested bits falling along every
  // path.
  const uint32_t key = node->vn_vid;
  vlan_node **link = root;
  vlan_node *n = *root;
  vlan_node *parent = nullptr;
  while (n->vn_bit != VLAN_BIT_NONE && n->vn_bit > b && (parent == nullptr || downward(parent, n))) {
    parent = n;
    link = child_link(n, key);
    n = *link;
  }
  // The node's bit and both links are stored before the link that makes it reachable, since
  // searches follow links without a lock.
  node->vn_bit = static_cast<uint8_t>(b);
  // The side that matches the node's own key leads back to the node, which is how a search for
  // this key ends here. Everything that hung at this place moves to the other side.
  if (key_bit(key, b)) {
    node->vn_right = node;
    node->vn_left = n;
  } else {
    node->vn_left = node;
    node->vn_right = n;
  }
  *link = node;
}

// Takes the node out of the tree (ether_vid_delete's removal).
void tree_unlink(vlan_node **root, vlan_node *x) {
  // Walks to p, the last node tested for the key, whose link ends the search at x. Taking p out of
  // its place removes that link. If p is not x, p then takes over x's place, so no link to x is
  // left and the caller can free it.
  const uint32_t key = x->vn_vid;
  vlan_node *top = *root;
  if (top->vn_bit == VLAN_BIT_NONE) {
    *root = nullptr;
    return;
  }
  vlan_node **x_link = nullptr;  // the downward link to x, when x is a tested node
  vlan_node **p_link = root;     // the link to p
  vlan_node *p = top;
  if (p == x) x_link = root;
  for (;;) {
    vlan_node **next_link = child_link(p, key);
    vlan_node *next = *next_link;
    if (!downward(p, next)) break;
    if (next == x) x_link = next_link;
    p_link = next_link;
    p = next;
  }
  // p leaves its place: its other child takes it.
  vlan_node *other = key_bit(key, p->vn_bit) ? p->vn_left : p->vn_right;
  *p_link = other;
  // x was reached by its own link to itself, so removing p has removed it entirely. With ids 100
  // and 200, deleting 200 leaves 100 as the root.
  if (x == p) return;
  // x was the one node that no search tests, so p takes that role. With ids 100 and 200, deleting
  // 100 first makes 200 the root again, then gives it bit 255 and no links.
  if (x->vn_bit == VLAN_BIT_NONE) {
    p->vn_bit = VLAN_BIT_NONE;
    p->vn_left = p->vn_right = nullptr;
    return;
  }
  // The links are copied after the store through p_link. When p hung directly under x, that store
  // changed one of x's links, and an earlier copy would bring back the old link to p itself.
  p->vn_bit = x->vn_bit;
  p->vn_left = x->vn_left;
  p->vn_right = x->vn_right;
  *x_link = p;
}

void free_addr(struct sockaddr *a) {
  if (a != nullptr) free(a, M_RNODE);
}

// Copies sa_len bytes. The callers have already read the VLAN fields from the record, so it is at
// least 28 bytes long. The allocation doesn't wait, so NULL is a normal result.
struct sockaddr *copy_addr(const struct sockaddr *a) {
  const unsigned len = a->sa_len;
  auto *c = static_cast<struct sockaddr *>(malloc(len, M_RNODE, M_NOWAIT));
  if (c != nullptr) memcpy(c, a, len);
  return c;
}

// Success without a call when the device has no driver operation. The driver gets the address of
// the node's channel, so the node must stay allocated during the call, for a delete as well.
int driver_vlan_op(ifl_t *ifl, int op, vlan_node *node) {
  const struct ether_drv_vectors *drv = ifl->ifl_dev->ifd_ether_drv;
  if (drv == nullptr || drv->ed_op == nullptr) return 0;
  struct ether_vlan_arg arg = {node->vn_vid, &node->vn_chan, node};
  return drv->ed_op(ifl, op, 0, &arg);
}

// A thread outside interrupt context.
bool curthread_is_normal() {
  struct thread *td = curthread;
  return td != nullptr && td->td_intr_nesting_level == 0 && !(td->td_pflags & TDP_ITHREAD);
}

bool request_has_replication_info() {
  struct rtcb *cb = current_rtcb;
  return cb != nullptr && cb->rtcb_addi_valid && cb->rtcb_addi != nullptr;
}

// ---- unit requests ----

bool vlan_changed(const vlan_spec &a, const vlan_spec &b) {
  return a.vs_ntags != b.vs_ntags || a.vs_vid != b.vs_vid || a.vs_inner != b.vs_inner;
}

// Releases a unit and what it holds: an untagged unit's statistics block,
// a tagged one's address record (its node is gone by now).
void free_unit(ifl_t *ifl, bool llc2) {
  // An address record marks a tagged unit, whose ifl_stats points into a tree node and must not be
  // freed by itself. A tagged unit that never got into the tree has both pointers NULL, and
  // nothing but the unit is freed.
  if (ifl->ifl_addr != nullptr) {
    free_addr(ifl->ifl_addr);
  } else if (ifl->ifl_stats != nullptr) {
    free(ifl->ifl_stats, M_IFSTAT);
  }
  ifl->ifl_addr = nullptr;
  ifl->ifl_stats = nullptr;
  // alloc_unit allocates this block for plain units only, so the llc2 argument has to match the
  // way the unit was made.
  if (!llc2 && ifl->ifl_storm_ctl != nullptr) free(ifl->ifl_storm_ctl, M_IFL_ST_CTL);
  free(ifl, M_IFLOGICAL);
}

// Checks the VLAN part of an add and sets the device's header length.
int check_vlan_add(ifd_t *ifd, const struct iflconfig_req *req, uint32_t flags, const vlan_spec &s) {
  static const char kFn[] = "ether_iflconfig";
  if (s.vs_vid > ETHER_VLAN_MAXID && !(flags & kReqVlanWide)) return EINVAL;
  // Inner ids above 12 bits would let keys spread over more bit positions
  // than the walk stack can hold.
  if (s.vs_ntags != 0 && s.vs_inner > ETHER_VLAN_NOINNER) return EINVAL;
  if (s.vs_ntags > ETHER_VLAN_MAXTAGS) return EINVAL;
  const uint16_t pic_type = ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_id : 0;
  if (s.vs_ntags == 2 && !attrib_pic_two_vlan_tags(pic_type)) {
    kern_log(LOG_WARNING, "%s:%s (porttype %d) does not support vlan-tags outer <vlan-id> inner <vlan-id> option\n",
             kFn, ifd->ifd_name, ifd->ifd_porttype);
    return EOPNOTSUPP;
  }
  if (s.vs_native != 0 && !attrib_pic_native_vlan(pic_type)) {
    kern_log(LOG_WARNING, "%s:%s (porttype %d) does not support native-vlan-id option\n", kFn, ifd->ifd_name,
             ifd->ifd_porttype);
    return EOPNOTSUPP;
  }
  // The length belongs to the device, not the unit, and is set only after every check has passed.
  // With a 14-byte header and 4 bytes a tag, one tag gives 18 and two give 22. A device with
  // kIfdStackedTags counts two tags for any unit, and the control unit leaves the length alone.
  if (req->ilr_subunit != ETHER_CONTROL_UNIT) {
    const unsigned tags = (ifd->ifd_status & kIfdStackedTags) ? 2 : s.vs_ntags;
    ifd->ifd_l2hdr_len = static_cast<uint8_t>(ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN * tags);
  }
  return 0;
}

ifl_t *alloc_unit(ifd_t *ifd, uint32_t flags) {
  if (flags & kReqLlc2) return create_llc2_ifl(ifd);
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (ifl == nullptr) return nullptr;
  if (if_pfe_platform_supports_storm_control()) {
    ifl->ifl_storm_ctl = static_cast<uint8_t *>(malloc(kStormCtlLen, M_IFL_ST_CTL, M_NOWAIT | M_ZERO));
    if (ifl->ifl_storm_ctl == nullptr) {
      free(ifl, M_IFLOGICAL);
      return nullptr;
    }
  }
  return ifl;
}

void fill_unit(ifd_t *ifd, ifl_t *ifl, const struct iflconfig_req *req, uint32_t flags) {
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_status = flags;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  uint32_t mtu = 0;
  uint8_t encap = 0;
  // Zero, or no encapsulation record at all, means the default: the device's MTU and encapsulation
  // 14. The speed below falls back to the device's in the same way.
  if (const struct ifl_encap_rec *e = req->ilr_encap; e != nullptr) {
    mtu = e->ier_mtu;
    encap = e->ier_encap;
  }
  ifl->ifl_mtu = mtu != 0 ? mtu : ifd->ifd_mtu;
  ifl->ifl_encap = encap != 0 ? encap : kEncapDefault;
  ifl->ifl_link_type = kLinkUntagged;
  ifl->ifl_attr_a = req->ilr_word_h;
  ifl->ifl_byte_d = req->ilr_byte_d;
  ifl->ifl_lrid = req->ilr_lrid;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, uint32_t flags, ifl_t **out) {
  const struct sockaddr *addr = req->ilr_addr;
  // Whether the request carries a link address decides the kind of unit. An untagged one is
  // accepted only while the device has no unit, and must be unit 0 unless the device name begins
  // with "me" or "bme".
  const bool tagged = addr != nullptr;
  vlan_spec spec = {};
  if (tagged) {
    if (!ether_vlan_spec_of(addr, &spec)) return EINVAL;
    if (int e = check_vlan_add(ifd, req, flags, spec); e != 0) return e;
  } else {
    if (first_unit(ifd) != nullptr) return EEXIST;
    if (req->ilr_subunit != 0 && !name_allows_any_unit(ifd)) return EINVAL;
    ifd->ifd_l2hdr_len = ETHER_HDR_LEN;
  }
  const bool llc2 = (flags & kReqLlc2) != 0;
  ifl_t *ifl = alloc_unit(ifd, flags);
  if (ifl == nullptr) return ENOMEM;
  fill_unit(ifd, ifl, req, flags);
  if (!tagged) {
    ifl->ifl_stats = static_cast<uint8_t *>(malloc(IFD_STATS_SIZE, M_IFSTAT, M_NOWAIT | M_ZERO));
    if (ifl->ifl_stats == nullptr) {
      free_unit(ifl, llc2);
      return ENOMEM;
    }
  }
  if (int e = ifl_attach(ifd, ifl); e != 0) {
    // A unit that never attached belongs to no one: release it whatever
    // the device's kind.
    free_unit(ifl, llc2);
    return e;
  }
  // The unit is attached before it goes into the tree, because input can find it as soon as its
  // node is linked. A failure here therefore has to detach it as well as free it.
  if (tagged) {
    if (int e = ether_vid_add(ifl, addr, req); e != 0) {
      ifl_detach(ifl);
      free_unit(ifl, llc2);
      return e;
    }
    ifl->ifl_link_type = kLinkVlan;
  }
  // Comes last because it overrides both the untagged type from fill_unit and the VLAN type set
  // above.
  if (ifd->ifd_media.ifd_link == kIfdLinkKind64) ifl->ifl_link_type = kLinkKind64;
  *out = ifl;
  return 0;
}

int unit_delete(ifd_t *ifd, ifl_t *ifl, const struct iflconfig_req *req, ifl_t **out) {
  // A unit with address families still on it is refused before anything has been changed.
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  if (ifl->ifl_encap == kEncapPppoe) pppoe_delete_uifl(ifl);
  const bool llc2 = req != nullptr && (req->ilr_status & kReqLlc2);
  // Out of the tree first, so that new searches no longer find the unit while it is taken down.
  // The node goes but ifl_addr stays set, and free_unit relies on that to release the record.
  if (ifl->ifl_addr != nullptr) ether_vid_delete(ifl, ifl->ifl_addr);
  if (llc2 && decr_llc2_ifl_count(ifd)) ifd_change(ifd, 2);
  ifl_detach(ifl);
  free_unit(ifl, llc2);
  if (out != nullptr) *out = nullptr;
  return 0;
}

// A change that keeps the key but not the tag count: the node stays where
// it is and takes the new record.
int vlan_retag_in_place(ifl_t *ifl, const struct sockaddr *addr, const vlan_spec &s) {
  // Two specs can share a key: outer id 100 with inner 4095 gives 0x0FFF0064 with one tag and with
  // two. The tree and the driver know only the key, so neither needs to be told.
  vlan_node *node = ether_vlan_lookup(ifl->ifl_dev, ether_vlan_key(&s));
  if (node == nullptr || node->vn_ifl != ifl) return EINVAL;
  // The copy is made before the old record is freed, so a failed allocation leaves the unit as it
  // was. Node and unit share one record, and both pointers must move to the new one.
  struct sockaddr *copy = copy_addr(addr);
  if (copy == nullptr) return ENOMEM;
  free_addr(node->vn_addr);
  node->vn_addr = copy;
  ifl->ifl_addr = copy;
  vlan_rec_of(s, &node->vn_rec);
  return 0;
}

int vlan_change(ifl_t *ifl, const struct iflconfig_req *req, uint32_t *mask) {
  const struct sockaddr *addr = req->ilr_addr;
  // A request without an address leaves the VLAN alone, and an untagged unit can't be given one by
  // a change.
  if (addr == nullptr || ifl->ifl_addr == nullptr) return 0;
  vlan_spec now = {}, asked = {};
  if (!ether_vlan_spec_of(addr, &asked)) return EINVAL;
  (void)ether_vlan_spec_of(ifl->ifl_addr, &now);
  if (!vlan_changed(now, asked)) return 0;
  // The VLAN can change only while no address family is on the unit. A request that repeats the
  // present VLAN has already returned 0 above.
  if (ifl->ifl_iffs != nullptr) return EINVAL;
  if (asked.vs_ntags > ETHER_VLAN_MAXTAGS || (asked.vs_ntags != 0 && asked.vs_inner > ETHER_VLAN_NOINNER))
    return EINVAL;
  if (int e = ether_vid_change(ifl, addr, const_cast<struct iflconfig_req *>(req)); e != 0) return e;
  *mask |= kChangeVlan;
  return 0;
}

void take_replicated_token(ifl_t *ifl, const struct iflconfig_req *req) {
  struct rtcb *cb = current_rtcb;
  // A request that comes without a routing socket control block counts as replicating. From any
  // other owner the token is cleared, not kept.
  const bool replicates = cb == nullptr || (cb->rtcb_flags & kRtcbOwnerReplicates);
  ifl->ifl_rep_token = replicates ? req->ilr_attr_f : 0;
}

int unit_change(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req, uint32_t flags, ifl_t **out) {
  static const char kFn[] = "ether_iflconfig";
  uint32_t mask = 0;
  // Done before any other field is touched, so a refused VLAN change leaves the whole unit as it
  // was. The steps below collect their bits in mask, so that ifl_change is called once for all of
  // them.
  if (int e = vlan_change(ifl, req, &mask); e != 0) return e;
  if (req->ilr_byte_d != ifl->ifl_byte_d) {
    ifl->ifl_byte_d = req->ilr_byte_d;
    mask |= kChangeByte;
  }
  // Zero means "not given" here, unlike ilr_byte_d above, where zero is a value like any other. A
  // speed of zero below puts the unit back to the device's speed.
  if (req->ilr_word_h != 0 && req->ilr_word_h != ifl->ifl_attr_a) {
    ifl->ifl_attr_a = req->ilr_word_h;
    mask |= kChangeAttr;
  }
  if (const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd); speed != ifl->ifl_speed) {
    ifl->ifl_speed = speed;
    mask |= kChangeSpeed;
  }
  if (backup()) take_replicated_token(ifl, req);
  const uint32_t m = flag_mask();
  const uint32_t old = ifl->ifl_status;
  if ((old & m) != (flags & m)) {
    // Bits outside the mask keep their old value. That is how kIflDriverVlan, set when the driver
    // took the VLAN, survives a change request.
    ifl->ifl_status = (old & ~m) | (flags & m);
    mask |= kChangeFlags;
    if (backup() && ether_ifl_is_ccc_tcc_vpls(ifl))
      (void)ether_ifl_ccc_status_change(ifd, ifl, req->ilr_status & kReqCccDown);
  }
  if (flags & kReqLlc2) {
    // The options come as the message's option record when it holds them,
    // handed over as a list of that one item, else in the opaque TLVs.
    struct rts_msg_info *item = if_llc2_option_item(req->ilr_msg != nullptr ? &req->ilr_msg->hdr : nullptr);
    struct llc2_item_list list = {1, &item};
    struct ifd_devinfo_buf items = {&list, 4, LLC2_SRC_ITEMS};
    struct ifd_devinfo_buf *source = item != nullptr ? &items : req->ilr_info;
    int changed = 0;
    if (int e = source != nullptr ? if_llc2_diff_iflconfig_tlv(ifd, ifl, source, &changed) : 0; e != 0) {
      kern_log(LOG_ERR, "%s: IFL tlv diff failed for %s.%d", kFn, ifd->ifd_name, ifl->ifl_subunit);
      return e;
    }
    if (changed) mask |= kChangeLlc2;
  }
  if (mask != 0) {
    // True when at least one of the four low bits was set and now none is: 0x2 to 0 counts, 0x3 to
    // 0x1 does not. IPv6 is told before ifl_change runs.
    const bool came_up = (old & kIflUpMask) != 0 && (ifl->ifl_status & kIflUpMask) == 0;
    if (came_up)
      if (iff_t *inet6 = iff_find(ifl, IF_AF_INET6); inet6 != nullptr && inet6->iff_procs != nullptr &&
                                                       inet6->iff_procs->ifchange != nullptr)
        (void)inet6->iff_procs->ifchange(inet6, 0, mask);
    ifl_change(ifl, mask);
    // Looks at bits 0 and 1 only. Going from 0x4 to 0 brings the unit up for the test above but
    // makes no call here.
    if ((old ^ ifl->ifl_status) & kIflDown) agg_linkstate_ifl_change(ifl);
  }
  if (out != nullptr) *out = ifl;
  return 0;
}

}  // namespace

extern "C" {

// ---- VLAN fields and keys ----

bool ether_vlan_spec_of(const struct sockaddr *addr, struct vlan_spec *out) {
  // The fields begin at byte 12 and take 16 bytes, hence the minimum of 28. The outer id is at
  // bytes 12-13, the inner at 14-15 and the tag count at 26-27. On false, *out is left untouched.
  if (addr == nullptr || addr->sa_len < ETHER_VLAN_ADDR_MINLEN) return false;
  const auto *p = reinterpret_cast<const uint8_t *>(addr) + ETHER_VLAN_SPEC_OFF;
  out->vs_vid = be16_at(p);
  out->vs_inner = be16_at(p + 2);
  out->vs_native = be16_at(p + 6);
  out->vs_tpid = be16_at(p + 10);
  out->vs_tpid2 = be16_at(p + 12);
  out->vs_ntags = be16_at(p + 14);
  return true;
}

uint32_t ether_vlan_key(const struct vlan_spec *s) {
  // One tag with id 100 and inner 4095 gives 0x0FFF0064; outer 100 with inner 200 gives
  // 0x00C80064. Without tags the key is the id alone, whatever the inner field holds.
  if (s->vs_ntags == 0) return s->vs_vid;
  return static_cast<uint32_t>(s->vs_inner) << 16 | s->vs_vid;
}

struct vlan_node *ether_vlan_search(const struct vlan_node *root, uint32_t key) {
  if (root == nullptr) return nullptr;
  auto *n = const_cast<vlan_node *>(root);
  // Only the tested bits are looked at on the way, so the node returned may hold another key. In a
  // tree of ids 100 and 200, which tests only bit 7, a search for id 101 ends at 100.
  while (n->vn_bit != VLAN_BIT_NONE) {
    vlan_node *next = *child_link(n, key);
    if (!downward(n, next)) return next;
    n = next;
  }
  return n;
}

struct vlan_node *ether_vlan_lookup(const ifd_t *ifd, uint32_t key) {
  vlan_node *n = ether_vlan_search(ifd->ifd_vlan_tree, key);
  return n != nullptr && n->vn_vid == key ? n : nullptr;
}

int ether_ifl_vlan_tags(const ifl_t *ifl) {
  vlan_spec s;
  // An untagged unit has no address record, which reads as false and gives 0.
  if (!ether_vlan_spec_of(ifl->ifl_addr, &s)) return 0;
  return s.vs_ntags;
}

const struct ether_vlan_rec *ether_ifl_vlan(const struct ifl *ifl) {
  vlan_spec s;
  if (ifl == nullptr || ifl->ifl_dev == nullptr || !ether_vlan_spec_of(ifl->ifl_addr, &s)) return nullptr;
  vlan_node *n = ether_vlan_lookup(ifl->ifl_dev, ether_vlan_key(&s));
  return n != nullptr && n->vn_ifl == ifl && s.vs_ntags != 0 ? &n->vn_rec : nullptr;
}

// ---- the tree ----

int ether_vid_add(ifl_t *ifl, const struct sockaddr *addr, struct iflconfig_req *req) {
  static const char kFn[] = "ether_vid_add";
  ifd_t *ifd = ifl->ifl_dev;
  vlan_spec s;
  if (!ether_vlan_spec_of(addr, &s)) return EINVAL;
  const uint32_t key = ether_vlan_key(&s);
  unsigned bit = VLAN_BIT_NONE;
  if (ifd->ifd_vlan_tree != nullptr) {
    const vlan_node *found = ether_vlan_search(ifd->ifd_vlan_tree, key);
    // The search ends at the node that shares every tested bit with the new key, so one comparison
    // finds a duplicate. The highest bit in which the two differ is where the new node must
    // branch: 100 (0x64) and 200 (0xC8) differ by 0xAC, so bit 7.
    if (found->vn_vid == key) return EADDRINUSE;
    bit = highest_differing_bit(key, found->vn_vid);
  }
  auto *node = static_cast<vlan_node *>(malloc(sizeof(vlan_node), M_RNODE, M_NOWAIT | M_ZERO));
  if (node == nullptr) return ENOMEM;
  node->vn_vid = key;
  node->vn_addr = copy_addr(addr);
  if (node->vn_addr == nullptr) {
    free(node, M_RNODE);
    return ENOMEM;
  }
  node->vn_ifl = ifl;
  vlan_rec_of(s, &node->vn_rec);
  if (const struct ether_drv_vectors *drv = ifd->ifd_ether_drv; drv != nullptr && drv->ed_op != nullptr) {
    // On a backup the channel comes from the replicated request. A driver that depends on
    // replicated channels is refused the VLAN when the request brought none.
    if (backup()) {
      if (request_has_replication_info()) {
        ether_set_vlan_chan_from_info(node, req);
      } else if (drv->ed_flags & ETHER_DRV_REPLICATED_CHANS) {
        kern_log(LOG_ERR, "%s: VLAN add failed on %s.%d, no replication info..", kFn, ifd->ifd_name,
                 ifl->ifl_subunit);
        free_addr(node->vn_addr);
        free(node, M_RNODE);
        return EINVAL;
      }
    }
    // The driver is asked before the node is linked, so a refusal only has to free the node and
    // its record.
    if (int e = driver_vlan_op(ifl, ETHER_DRV_VLAN_ADD, node); e != 0) {
      free_addr(node->vn_addr);
      free(node, M_RNODE);
      return e;
    }
    if (!backup()) ifl->ifl_status |= kIflDriverVlan;
  }
  // Still 255 only if the tree was empty, since a differing bit is at most 31.
  if (bit == VLAN_BIT_NONE) {
    node->vn_bit = VLAN_BIT_NONE;
    ifd->ifd_vlan_tree = node;
  } else {
    tree_link(&ifd->ifd_vlan_tree, node, bit);
  }
  // The unit is pointed at the node only once nothing more can fail. After an error its address
  // and statistics pointers are as they were, which ether_vid_change and free_unit depend on.
  ifl->ifl_addr = node->vn_addr;
  ifl->ifl_stats = node->vn_stats;
  node->vn_kind = VLAN_NODE_KIND;
  return 0;
}

int ether_vid_change(ifl_t *ifl, const struct sockaddr *addr, struct iflconfig_req *req) {
  vlan_spec now = {}, asked = {};
  if (!ether_vlan_spec_of(addr, &asked) || !ether_vlan_spec_of(ifl->ifl_addr, &now)) return EINVAL;
  if (ether_vlan_key(&now) == ether_vlan_key(&asked)) return vlan_retag_in_place(ifl, addr, asked);
  struct sockaddr *old = ifl->ifl_addr;
  // The new node goes in before the old one leaves, so a failure keeps the old VLAN working. The
  // new node starts with zeroed counters, whereas a retag in place keeps the old ones.
  if (int e = ether_vid_add(ifl, addr, req); e != 0) {
    ifl->ifl_addr = old;
    return e;
  }
  // The delete clears ifl_stats, so the pointers to the new node are saved here and put back
  // afterwards. It also leaves the old record allocated, and that is freed here.
  struct sockaddr *fresh = ifl->ifl_addr;
  uint8_t *stats = ifl->ifl_stats;
  ether_vid_delete(ifl, old);
  free_addr(old);
  ifl->ifl_addr = fresh;
  ifl->ifl_stats = stats;
  return 0;
}

void ether_vlan_rec_of(const struct vlan_spec *s, struct ether_vlan_rec *rec) { vlan_rec_of(*s, rec); }

void ether_vid_delete(ifl_t *ifl, const struct sockaddr *addr) {
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd->ifd_vlan_tree == nullptr) assertion("root != NULL");
  vlan_spec s;
  // An unreadable address gets a key of all ones, which the inner id limit keeps out of the tree,
  // so the assertion below stops the system.
  const uint32_t key = ether_vlan_spec_of(addr, &s) ? ether_vlan_key(&s) : ~0u;
  vlan_node *vn = ether_vlan_search(ifd->ifd_vlan_tree, key);
  if (!(vn->vn_vid == key && vn->vn_ifl == ifl)) assertion("vn->vn_vid == vid && vn->vn_ifl == ifl");
  // Unlinked first, then the driver is told, then the node is freed: the driver call still reads
  // the key and channel from it.
  tree_unlink(&ifd->ifd_vlan_tree, vn);
  (void)driver_vlan_op(ifl, ETHER_DRV_VLAN_DELETE, vn);
  // The address record outlives the node: the unit still names it until
  // its caller releases it.
  free(vn, M_RNODE);
  ifl->ifl_stats = nullptr;
}

uint16_t ether_vid_find(ifd_t *ifd, const struct sockaddr *addr) {
  // The caller must know that the device has a VLAN tree; an empty one panics. Only the low 16
  // bits of the channel are returned.
  if (ifd->ifd_vlan_tree == nullptr) assertion("root != NULL");
  vlan_spec s;
  if (!ether_vlan_spec_of(addr, &s)) return 0xFFFF;
  const vlan_node *n = ether_vlan_lookup(ifd, ether_vlan_key(&s));
  return n != nullptr ? static_cast<uint16_t>(n->vn_chan) : 0xFFFF;
}

int ether_vlan_resync(ifd_t *ifd, uint16_t a, void *b, ether_vlan_resync_cb *cb) {
  // A callback that returns non-zero ends the walk with nodes still on the stack. The reset
  // afterwards keeps the next ether_ifchange from panicking on its vn_top check.
  vn_top = 0;
  const int r = vn_walk(ifd->ifd_vlan_tree, [&](vlan_node *n) { return n->vn_ifl != nullptr ? cb(ifd, n, a, b, 1) : 0; });
  vn_top = 0;
  return r;
}

void ether_ifchange(ifd_t *ifd, int what) {
  if (vn_top != 0) assertion("vn_top == 0");
  // Only bits 1 to 3 of what reach the units; a call with just bit 0 does nothing.
  if (!(what & 0xe)) return;
  if (ifd->ifd_vlan_tree == nullptr) {
    if (ifl_t *ifl = first_unit(ifd); ifl != nullptr) ether_do_ifchange(ifd, ifl, what, 0);
    return;
  }
  (void)vn_walk(ifd->ifd_vlan_tree, [&](vlan_node *n) {
    // The visit never ends the walk early, so each unit is told and the stack is empty again at
    // the end.
    if (n->vn_ifl != nullptr) ether_do_ifchange(ifd, n->vn_ifl, what, 0);
    return 0;
  });
}

void ether_do_ifchange(ifd_t *ifd, ifl_t *ifl, int what, int flags) {
  // The device's MTU replaces the unit's, even one that came with the add request. The families
  // learn of it through bit 0x8 in flags, and they are called even when the MTU stayed the same.
  if (ifl->ifl_mtu != ifd->ifd_mtu) {
    ifl->ifl_mtu = ifd->ifd_mtu;
    ifl_change(ifl, kChangeMtu);
    flags |= kChangeMtu;
  }
  for (iff_t *iff = ifl->ifl_iffs; iff != nullptr; iff = iff->iff_next)
    if (iff->iff_procs != nullptr && iff->iff_procs->ifchange != nullptr)
      (void)iff->iff_procs->ifchange(iff, static_cast<uint32_t>(what), static_cast<uint32_t>(flags));
}

void ether_set_vlan_chan_from_info(struct vlan_node *node, const void *) {
  // The channel stays 0 when there is nothing to take it from: on a master, in interrupt context,
  // or for a request without replication info.
  node->vn_chan = 0;
  struct rtcb *cb = current_rtcb;
  if (!curthread_is_normal() || !backup() || cb == nullptr || !cb->rtcb_addi_valid || cb->rtcb_addi == nullptr)
    return;
  if (cb->rtcb_type != RTCB_TYPE_IFL) assertion("addi && current_rtcb->rtcb_type == 6");
  node->vn_chan = static_cast<const struct if_idx_obj *>(cb->rtcb_addi)[IFL_ADDI_VLAN_CHAN].io_value;
}

// ---- unit requests ----

int ether_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  // Only a delete can come without a request; its flags are then 0 and unit_delete treats the unit
  // as a plain one.
  uint32_t flags = req != nullptr ? req->ilr_status & flag_mask() : 0;
  if (backup() && req != nullptr) flags |= req->ilr_status & kBackupKeeps;
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr) return EINVAL;
      return unit_add(ifd, req, flags, out);
    case IFOP_CHANGE:
      if (ifl == nullptr || req == nullptr) return EINVAL;
      return unit_change(ifd, ifl, req, flags, out);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      return unit_delete(ifd, ifl, req, out);
    default:
      return EOPNOTSUPP;
  }
}

}  // extern "C"
