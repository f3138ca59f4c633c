// Aggregate next hops. A unicast next hop over a bundle unit cannot be
// programmed into an engine as it stands: the engine wants one next hop
// per member link and a rule to spread traffic over them. Each such
// parent therefore gets one child next hop per usable member unit, and
// goes to the engines as an aggregate that lists its children with their
// balances and weights. Membership changes re-queue the parents so that
// every peer hears a fresh aggregate. A backup routing engine records the
// master's children as they are replicated and gives its own children
// the same indexes.

#include "netpfe/rt_pfe_nh_agg.h"

#include "idl/ifmsg_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/if_agg_tree.h"
#include "net/if_irb.h"
#include "net/if_local.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/nh_mcast.h"
#include "net/nh_rusage.h"
#include "net/nh_request.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_cont.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/if_rlsq.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Keeps, for a bundle unit, a grid of parent next hops against member units, with a child next hop
// where they cross, and turns a parent's row into engine messages. The grid hangs off
// ifl_agg.nh_info: parents in a table keyed by next-hop index, members in a list sorted by unit
// index, a child record linked into both. The pre-op hook builds or drops a row, the member calls
// a column; ucast_op sends afterwards and answers EAGAIN when the row is not ready. On a backup,
// child indexes come from replicated records, and a pair without one gets no child yet.
constexpr int kMaxChildren = 16;
constexpr uint8_t kChildState = 0x10;  // state bit of a child next hop
constexpr uint64_t kParentClients = 13;
constexpr uint64_t kFamilyClients = 2;
constexpr uint16_t kPortIrb = 80;
constexpr uint16_t kPortAggSonet = 30;
constexpr uint16_t kPortRlsq = 79;
constexpr uint8_t kAfIso = 7;
constexpr uint8_t kAfVpls = 50;
constexpr uint8_t kAfAggEther = 45;
constexpr uint8_t kAfContainer = 59;

// A child next hop as it is allocated: the common head, its label area,
// then what only children carry.
struct agg_child_nh {
  // Must stay the first member: a child is handled as an rnh_t and cast back to agg_child_nh,
  // which works only while both share an address.
  rnh_t head;
  uint8_t tag[RNH_TAG_LEN];
  uint32_t irb_member;
};

bool backup() { return rt_is_replicated(); }
ifd_t *dev_of(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_dev : nullptr; }
uint16_t porttype(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_porttype : 0;
}
bool ethernet_like(const ifl_t *bundle) {
  const uint16_t t = porttype(bundle);
  return t == AE_PORTTYPE_AE || t == AE_PORTTYPE_FAB;
}
uint64_t speed_of(ifd_t *d) { return d != nullptr ? reinterpret_cast<struct ifmedia *>(&d->ifd_media)->speed : 0; }
// Zeroed memory is relied on: new records start with empty lists without setting them. Callers
// pass M_NOWAIT, so null is an ordinary result to handle.
void *zalloc(size_t n, int how) { return malloc(n, M_DEVBUF, how | M_ZERO); }
void zfree(void *p) { free(p, M_DEVBUF); }

void requeue(rnh_t *parent, uint32_t interest) {
  if (parent != nullptr && parent->rnh_ifstate != nullptr)
    rts_ifstate_selective_chg(parent->rnh_ifstate, nullptr, kParentClients, interest,
                              parent->rnh_ifstate->rts_ifs_ident.type);
}

// What a child takes again of its parent whenever the parent changes.
void mirror(rnh_t *child, const rnh_t *parent) {
  child->rnh_rt = parent->rnh_rt;
  child->rnh_iff = parent->rnh_iff;
  child->rnh_addr = parent->rnh_addr;
  child->rnh_ifa = parent->rnh_ifa;
  child->rnh_type = parent->rnh_type;
  child->rnh_af = parent->rnh_af;
  // Assigned, not ORed, so a flag the parent has dropped goes from the child too, while the child
  // bit is put back.
  child->rnh_flags = static_cast<uint8_t>(parent->rnh_flags | kChildState);
  child->rnh_pfe_flags = parent->rnh_pfe_flags;
  if (rnh_has_valid_tag(parent)) rnh_set_tag(child, rnh_get_tag(const_cast<rnh_t *>(parent)));
}

void refresh_children(struct rt_pfe_nh_elem *e) {
  for (rt_pfe_agg_child *c = e->children; c != nullptr && c->nh != nullptr; c = c->pnext) mirror(c->nh, e->parent);
}

// Walks the elements by key, not by pointer: the next step starts from the saved index, so f may
// remove and free the element it is given, as rt_pfe_nh_agg_info_free does. There is no early
// stop; f has to turn itself off after an error.
template <class F>
void each_elem(struct rt_pfe_nh_agg_info *info, F f) {
  if (info == nullptr || info->parents == nullptr) return;
  uint32_t idx = 0;
  bool first = true;
  for (;;) {
    auto *e = static_cast<rt_pfe_nh_elem *>(itable32_getnext(info->parents, first ? nullptr : &idx, &idx,
                                                               ITABLE_WALK_ALL));
    if (e == nullptr) return;
    first = false;
    f(e);
  }
}

uint32_t ifl_index_of(const ifl_t *l) { return l != nullptr ? l->ifl_index : 0; }

bool vpls_product_bundle(const ifl_t *bundle) {
  const bool product = qrv_product_type == 21 || qrv_product_type == 33 || qrv_product_type == 48;
  return product && bundle->ifl_iffs != nullptr && bundle->ifl_iffs->iff_af == kAfVpls;
}

// Releases a child whose deletion is not to name its parent; 0 is the mark for that.
void strip_and_free(rnh_t *nh) { rt_pfe_agg_child_release(nh, 0); }

}  // namespace

extern "C" {

// ---- record and lookups ----

// A child goes: its family and address are dropped first so that its
// deletion names nothing that may already be gone.
void rt_pfe_agg_child_release(rnh_t *nh, uint32_t parent_index) {
  nh->rnh_iff = nullptr;
  nh->rnh_addr = nullptr;
  nh->rnh_ifa = nullptr;
  nh->rnh_flags |= RNHF_DETACHED;
  // Reuses the word that held the parent index since creation: from here it is non-zero only when
  // the caller passes a parent, which callers do for the last child to go.
  nh->rnh_msg_data[0] = parent_index;
  rnh_free(nh);
}

struct rt_pfe_nh_agg_info *rt_pfe_nh_agg_info_of(const struct ifl *bundle) {
  return bundle != nullptr ? static_cast<rt_pfe_nh_agg_info *>(bundle->ifl_agg.nh_info) : nullptr;
}

// The bundle must have no record yet, as an existing one would be overwritten;
// rt_pfe_nh_agg_pre_add and rt_pfe_nh_agg_add_ifl look first. The record is hung on the bundle
// last, so a failure leaves the bundle as it was.
struct rt_pfe_nh_agg_info *rt_pfe_nh_agg_info_alloc(struct ifl *bundle) {
  auto *info = static_cast<rt_pfe_nh_agg_info *>(zalloc(sizeof(rt_pfe_nh_agg_info), M_NOWAIT));
  if (info == nullptr) return nullptr;
  info->parents = itable32_create(0, 0);
  if (info->parents == nullptr) {
    zfree(info);
    return nullptr;
  }
  mnh_init(&info->mnh_head);
  bundle->ifl_agg.nh_info = info;
  return info;
}

int rt_pfe_nh_agg_info_alloc_and_set(struct ifl *bundle) {
  return rt_pfe_nh_agg_info_alloc(bundle) != nullptr ? 0 : ENOMEM;
}

void rt_pfe_nh_agg_info_free(struct ifl *bundle) {
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  if (info == nullptr) return;
  // Elements go before members: clearing an element unlinks its children from the member nodes,
  // which therefore still have to exist.
  each_elem(info, [&](rt_pfe_nh_elem *e) {
    (void)rt_pfe_nh_remove(info, e->parent->rnh_index);
    rt_pfe_nh_list_cleaner(e, info);
    while (rt_pfe_rep_cnh *r = e->reps) {
      e->reps = r->pnext;
      zfree(r);
    }
    zfree(e);
  });
  while (rt_pfe_agg_ifl_node *n = info->members) {
    info->members = n->next;
    zfree(n);
  }
  rt_pfe_nh_agg_free_rep_mnh(info);
  rt_pfe_nh_agg_free_rep_ifl(info);
  mnh_ifl_cleanup(&info->mnh_head);
  itable32_destroy(info->parents);
  free(info->parents, M_ITABLE32);
  zfree(info);
  bundle->ifl_agg.nh_info = nullptr;
}

struct rt_pfe_nh_elem *rt_pfe_nh_get(struct rt_pfe_nh_agg_info *info, uint32_t parent_index) {
  return info != nullptr && info->parents != nullptr
             ? static_cast<rt_pfe_nh_elem *>(itable32_lookup(info->parents, &parent_index))
             : nullptr;
}

int rt_pfe_nh_insert(struct rt_pfe_nh_agg_info *info, struct rt_pfe_nh_elem *elem) {
  const uint32_t index = elem->parent->rnh_index;
  return itable32_insert(info->parents, elem, &index);
}

// Takes the element out of the table without freeing it; the caller then owns it and its children.
// Null when info or the element is missing.
struct rt_pfe_nh_elem *rt_pfe_nh_remove(struct rt_pfe_nh_agg_info *info, uint32_t parent_index) {
  rt_pfe_nh_elem *e = rt_pfe_nh_get(info, parent_index);
  if (e != nullptr) itable32_remove(info->parents, &parent_index);
  return e;
}

struct rt_pfe_nh_elem *rt_pfe_alloc_nh_elem(rnh_t *parent) {
  auto *e = static_cast<rt_pfe_nh_elem *>(zalloc(sizeof(rt_pfe_nh_elem), M_NOWAIT));
  if (e != nullptr) e->parent = parent;
  return e;
}

// Links one child into its parent's row and its member's column, at the head of both.
// rt_pfe_nh_list_build goes through members in rising order, so units 70, 71, 72 give a row of 72,
// 71, 70, and ucast_op sends them in that order. On ENOMEM nothing is linked and the child stays
// the caller's to release.
int rt_pfe_chnh_insert(struct rt_pfe_nh_elem *elem, struct rt_pfe_agg_ifl_node *member, rnh_t *child) {
  auto *c = static_cast<rt_pfe_agg_child *>(zalloc(sizeof(rt_pfe_agg_child), M_NOWAIT));
  if (c == nullptr) return ENOMEM;
  c->nh = child;
  c->elem = elem;
  c->member = member;
  c->pnext = elem->children;
  elem->children = c;
  c->mnext = member->children;
  member->children = c;
  return 0;
}

// Unlinks from both lists but frees neither the record nor its next hop; c->elem and c->member
// stay readable, which rt_pfe_nh_agg_nuke_ifl_nh uses.
void rt_pfe_chnh_remove(struct rt_pfe_agg_child *c) {
  rt_pfe_agg_unlink(&c->elem->children, &rt_pfe_agg_child::pnext, c);
  rt_pfe_agg_unlink(&c->member->children, &rt_pfe_agg_child::mnext, c);
}

// Finds or adds a member, keeping the list sorted by unit index. With 10 and 30 present, 20 stops
// at 30 and goes in front of it. The test is <= so that the walk reaches an equal index and can
// find the unit itself. Null means no memory, with *exists still 0.
struct rt_pfe_agg_ifl_node *rt_pfe_ifl_insert(struct rt_pfe_nh_agg_info *info, struct ifl *member, int *exists) {
  *exists = 0;
  rt_pfe_agg_ifl_node **pp = &info->members;
  for (; *pp != nullptr && (*pp)->ifl->ifl_index <= member->ifl_index; pp = &(*pp)->next)
    if ((*pp)->ifl == member) {
      *exists = 1;
      return *pp;
    }
  auto *n = static_cast<rt_pfe_agg_ifl_node *>(zalloc(sizeof(rt_pfe_agg_ifl_node), M_NOWAIT));
  if (n == nullptr) return nullptr;
  n->ifl = member;
  n->next = *pp;
  *pp = n;
  return n;
}

struct rt_pfe_agg_ifl_node *rt_pfe_ifl_remove(struct rt_pfe_nh_agg_info *info, struct ifl *member) {
  if (info == nullptr) return nullptr;
  return rt_pfe_agg_unlink_if(&info->members, &rt_pfe_agg_ifl_node::next,
                   [member](rt_pfe_agg_ifl_node *n) { return n->ifl == member; });
}

// Drops the packet: host traffic does not leave by a child. The address of this function is also
// the mark by which is_child recognises one, so no other kind of next hop may use it as its
// output.
int rt_pfe_nh_agg_child_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return EHOSTUNREACH;
}

// Whether the record is laid out as a child (the layout the casts below
// rely on).
static bool is_child(const rnh_t *rnh) { return rnh != nullptr && rnh->rnh_output == rt_pfe_nh_agg_child_output; }

int rt_pfe_agg_child_nh(const struct rnh *rnh) { return is_child(rnh) ? 1 : 0; }

uint32_t rt_pfe_agg_child_parent(const rnh_t *rnh) { return rt_pfe_agg_child_nh(rnh) ? rnh->rnh_msg_data[0] : 0; }
uint32_t rt_pfe_agg_child_member(const rnh_t *rnh) { return rt_pfe_agg_child_nh(rnh) ? rnh->rnh_msg_data[1] : 0; }

// Makes the child of a parent on a member. Index 0 leaves the choice open: on a backup the
// replicated record of the pair supplies it, and ENOENT means there is none. A non-zero index is
// used as given. *out is null after a failure.
int rt_pfe_alloc_rnh(rnh_t *parent, struct ifl *member, rnh_t **out, uint32_t index) {
  if (out == nullptr) return EINVAL;
  *out = nullptr;
  if (index == 0 && backup()) {
    rt_pfe_rep_cnh *r = rt_pfe_rep_cnh_get(parent->rnh_index, member);
    if (r == nullptr) return ENOENT;
    index = r->child;
  }
  // The engine sees the child only as a unicast next hop on the member;
  // the record holds the common head, the label area and the child's own
  // words, whatever the family.
  auto *c = reinterpret_cast<agg_child_nh *>(
      rnh_alloc2_with_tag(sizeof(agg_child_nh), index, rnh_is_private(parent) ? 1 : 0, 0));
  if (c == nullptr) return ENOMEM;
  rnh_t *nh = &c->head;
  // From this assignment on is_child is true, which makes the casts to agg_child_nh valid.
  nh->rnh_output = rt_pfe_nh_agg_child_output;
  mirror(nh, parent);
  nh->rnh_pfe = parent->rnh_pfe;
  nh->rnh_msg_data[0] = parent->rnh_index;
  nh->rnh_msg_data[1] = member->ifl_index;
  const ifl_t *on = parent->rnh_iff != nullptr ? parent->rnh_iff->iff_ifl : nullptr;
  c->irb_member = porttype(on) == kPortIrb ? member->ifl_index : 0;
  rnh_attach(nh);
  *out = nh;
  return 0;
}

// The layer-2 unit an IRB next hop leaves by: a child's own word, the
// next-hop layer's answer for any other.
static uint32_t irb_member_of(const rnh_t *rnh) {
  if (is_child(rnh)) return reinterpret_cast<const agg_child_nh *>(rnh)->irb_member;
  return rnh_l2_ifl_index(rnh);
}

// Gives the family record through which a bundle is reached. For a parent on an IRB unit that is
// the VPLS family of its layer-2 unit when that unit is an aggregate; in the other cases the next
// hop's own record is returned, aggregate or not, so the caller still checks.
struct iff *rt_pfe_get_agg_piff(const rnh_t *rnh) {
  if (rnh == nullptr || rnh->rnh_iff == nullptr) return nullptr;
  if (porttype(rnh->rnh_iff->iff_ifl) != kPortIrb) return rnh->rnh_iff;
  uint32_t l2 = irb_member_of(rnh);
  if (l2 == 0) return rnh->rnh_iff;
  auto *vpls = static_cast<iff_t *>(iftable[kAfVpls] != nullptr ? itable32_lookup(iftable[kAfVpls], &l2) : nullptr);
  return vpls != nullptr && is_aggregate_ether_ifl(vpls->iff_ifl) ? vpls : rnh->rnh_iff;
}

// Unlike rt_pfe_get_agg_piff this answers null when no aggregate is behind the next hop. For a
// child of an IRB parent the layer-2 index is its member, not the bundle, so child_bundle tries
// the way through the member first.
struct ifl *rt_pfe_get_agg_pifl(const struct rnh *rnh) {
  if (rnh == nullptr || rnh->rnh_iff == nullptr) return nullptr;
  ifl_t *l = rnh->rnh_iff->iff_ifl;
  if (porttype(l) == kPortIrb) {
    ifl_t *l2 = ifl_lookup_index(irb_member_of(rnh));
    return l2 != nullptr && is_aggregate_ether_ifl(l2) ? l2 : nullptr;
  }
  return l != nullptr && is_aggregate_ifl(l) ? l : nullptr;
}

struct ifl *rt_pfe_irb_cnh_get_agg_pifl(const rnh_t *child) {
  if (!is_child(child)) return nullptr;
  const uint32_t member = reinterpret_cast<const agg_child_nh *>(child)->irb_member;
  return member != 0 ? get_pifl_from_cifl(ifl_lookup_index(member)) : nullptr;
}

// The bundle unit of a child: through its member for one of an IRB parent.
static ifl_t *child_bundle(const rnh_t *child) {
  ifl_t *b = rt_pfe_irb_cnh_get_agg_pifl(child);
  return b != nullptr ? b : rt_pfe_get_agg_pifl(child);
}

// Bundle and member units pair up by number: unit 5 on a member device belongs to unit 5 of the
// device's bundle. Null when the device is in no bundle.
struct ifl *get_pifl_from_cifl(struct ifl *member) {
  ifd_t *d = dev_of(member);
  if (d == nullptr || d->ifd_bundle == nullptr) return nullptr;
  return ifl_find(d->ifd_bundle, member->ifl_subunit);
}

// Gives the member unit of a child, and the rewrite that ucast_op last stored on the parent's
// element. *rewrite points at that buffer, not at a copy, and is null with length 0 when the
// element is missing.
ifl_t *rt_pfe_get_cifl(rnh_t *rnh, void **rewrite, int *rlen) {
  if (!rt_pfe_agg_child_nh(rnh)) return nullptr;
  ifl_t *member = ifl_lookup_index(rnh->rnh_msg_data[1]);
  rt_pfe_nh_elem *e = rt_pfe_nh_get(rt_pfe_nh_agg_info_of(child_bundle(rnh)), rnh->rnh_msg_data[0]);
  if (rewrite != nullptr) *rewrite = e != nullptr ? e->rewrite : nullptr;
  if (rlen != nullptr) *rlen = e != nullptr ? e->rlen : 0;
  return member;
}

static iff_t *child_iff(const rnh_t *rnh) {
  ifl_t *member = is_child(rnh) ? ifl_lookup_index(rnh->rnh_msg_data[1]) : nullptr;
  return member != nullptr ? member->ifl_iffs : nullptr;
}

struct iff *rt_pfe_nh_get_child_iff(rnh_t *rnh) { return child_iff(rnh); }

uint32_t *rt_pfe_nh_agg_get_bitvector(rnh_t *parent, struct ifl *bundle) {
  if (parent == nullptr || is_container_ifl(bundle)) return nullptr;
  rt_pfe_nh_elem *e = rt_pfe_nh_get(rt_pfe_nh_agg_info_of(bundle), parent->rnh_index);
  return e != nullptr ? &e->bitvector : nullptr;
}

// Tells whether a next hop may use this member, judged by its family record; families not listed
// get 0.
int rt_pfe_safe_to_add_nh(struct iff *member_iff, struct ifl *member) {
  if (member_iff == nullptr || member == nullptr) return 0;
  ifd_t *d = member->ifl_dev;
  // A unit without a device counts as state 0x1, a bit that both masks below test, so the cases
  // that look at the state refuse it.
  const uint32_t dev_state = d != nullptr ? d->ifd_status : 0x1;
  switch (member_iff->iff_af) {
    case kAfContainer:
      return 1;
    case 46:
    case 52:
      // Either word can refuse: device state 0x4 passes, but with unit status 0x8 the OR is 0xC,
      // and 0xC & 0x0B leaves 0x8.
      return ((dev_state | member->ifl_status) & 0x0B) == 0;
    case kAfAggEther: {
      if (dev_state & 0x03) return 0;
      ifd_t *b = d != nullptr ? d->ifd_bundle : nullptr;
      if (b == nullptr || (b->ifd_porttype != AE_PORTTYPE_AE && b->ifd_porttype != AE_PORTTYPE_FAB)) return 1;
      aeifd_t *ae = aeifd_of(b);
      // With LACP running, being up is not enough: the link must have reached collecting and
      // distributing. A device absent from the bundle's link table is refused.
      if (ae->aeifd_lacp.options.mode == AE_LACP_OFF) return 1;
      for (const ae_child &c : ae->ae_links)
        if (c.aec_ifd == d) return c.aec_mux_state == AE_MUX_COLLECTING_DISTRIBUTING;
      return 0;
    }
    default:
      return 0;
  }
}

int find_ifl_child_elem(uint32_t ifl_index) {
  ifl_t *l = ifl_lookup_index(ifl_index);
  if (l == nullptr) {
    kern_log(LOG_DEBUG, "%s: cifl for %d not found\n", "find_ifl_child_elem", static_cast<int>(ifl_index));
    return 0;
  }
  if (l->ifl_iffs == nullptr) {
    kern_log(LOG_DEBUG, "%s: ciff for %d not found\n", "find_ifl_child_elem", static_cast<int>(ifl_index));
    return 0;
  }
  return rt_pfe_safe_to_add_nh(l->ifl_iffs, l);
}

// ---- building and clearing children ----

int rt_pfe_nh_list_build(struct rt_pfe_nh_agg_info *info, rnh_t *parent, uint32_t *indexes,
                         struct rt_pfe_nh_elem *elem, uint32_t (*pairs)[2], int *count) {
  int n = 0;
  for (rt_pfe_agg_ifl_node *m = info->members; m != nullptr; m = m->next) {
    rnh_t *child = nullptr;
    int e = rt_pfe_alloc_rnh(parent, m->ifl, &child, 0);
    // The master's child for this pair has not been recorded, so the backup skips the member and
    // builds the rest; rt_pfe_nh_agg_add_ifl can make the child later.
    if (e == ENOENT && backup()) {
      kern_log(LOG_WARNING, "No child found for aggregate nexthop %d on ifl %d. Continuing...\n",
               static_cast<int>(parent->rnh_index), static_cast<int>(m->ifl->ifl_index));
      continue;
    }
    if (e != 0) {
      rt_pfe_nh_list_cleaner(elem, info);
      return ENOMEM;
    }
    if (int ie = rt_pfe_chnh_insert(elem, m, child); ie != 0) {
      // This child is on no list yet, so the cleaner would not find it.
      strip_and_free(child);
      rt_pfe_nh_list_cleaner(elem, info);
      return ie;
    }
    // Storing stops at 16 entries while n goes on counting, so *count may be larger than what was
    // stored.
    if (n < kMaxChildren) {
      if (indexes != nullptr) indexes[n] = child->rnh_index;
      if (pairs != nullptr) {
        pairs[n][0] = child->rnh_index;
        pairs[n][1] = m->ifl->ifl_index;
      }
    }
    n++;
  }
  if (count != nullptr) *count = n;
  return 0;
}

void rt_pfe_nh_list_cleaner(struct rt_pfe_nh_elem *elem, struct rt_pfe_nh_agg_info *) {
  while (rt_pfe_agg_child *c = elem->children) {
    rt_pfe_chnh_remove(c);
    if (c->nh != nullptr) strip_and_free(c->nh);
    zfree(c);
  }
}

// ---- the next-hop update path ----

int rt_pfe_nh_agg_pre_add(rnh_t *parent, struct ifl *bundle) {
  if (parent->rnh_af == kAfIso || (parent->rnh_iff != nullptr && parent->rnh_iff->iff_af == kAfIso)) {
    // The engines have no aggregate form for this family; nothing is made.
    kern_log(LOG_ERR, "%s: aggregated not supported for ISO\n", "rt_pfe_nh_agg_pre_add");
    return EPROTONOSUPPORT;
  }
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  if (info == nullptr && (info = rt_pfe_nh_agg_info_alloc(bundle)) == nullptr) return ENOMEM;
  if (rt_pfe_nh_get(info, parent->rnh_index) != nullptr) return 0;
  rt_pfe_nh_elem *e = rt_pfe_alloc_nh_elem(parent);
  if (e == nullptr) return ENOMEM;
  // The children come first and the table last, so a lookup does not meet a half-built element;
  // either failure undoes what was done before it.
  if (int err = rt_pfe_nh_list_build(info, parent, nullptr, e, nullptr, nullptr); err != 0) {
    zfree(e);
    return err;
  }
  if (int err = rt_pfe_nh_insert(info, e); err != 0) {
    rt_pfe_nh_list_cleaner(e, info);
    zfree(e);
    return err;
  }
  // The master's children may have been recorded before this parent was known here. Their records
  // hang on two lists, by parent and by member, and are now either used up or moved to the
  // element.
  if (backup()) {
    rt_pfe_rep_mnh *rp = rt_pfe_agg_unlink_if(&info->rep_parents, &rt_pfe_rep_mnh::next,
                                   [parent](rt_pfe_rep_mnh *r) { return r->parent == parent->rnh_index; });
    if (rp != nullptr) {
      // Children made just now consumed their records; the others wait
      // on the element for their members.
      while (rt_pfe_rep_cnh *r = rp->children) {
        rp->children = r->pnext;
        bool made = false;
        for (rt_pfe_agg_child *c = e->children; c != nullptr; c = c->pnext)
          if (c->member->ifl->ifl_index == r->member) made = true;
        // The child exists, so the record leaves the member's list as well, and a member entry
        // left empty goes with it.
        if (made) {
          if (rt_pfe_rep_ifl *ri = rt_pfe_rep_ifl_get(info, r->member)) {
            rt_pfe_agg_unlink(&ri->children, &rt_pfe_rep_cnh::mnext, r);
            if (ri->children == nullptr) {
              rt_pfe_agg_unlink(&info->rep_members, &rt_pfe_rep_ifl::next, ri);
              zfree(ri);
            }
          }
          zfree(r);
        } else {
          // Only the parent-side link moves; the record stays on the member's list, where
          // rt_pfe_nh_agg_add_ifl finds it.
          r->pnext = e->reps;
          e->reps = r;
        }
      }
      zfree(rp);
    }
  }
  return 0;
}

// Takes the whole row down, in spite of the name: it serves a parent that is being deleted or has
// stopped being unicast. Without an element there is nothing to do and it returns 0.
int rt_pfe_nh_agg_change(rnh_t *parent, struct ifl *bundle) {
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  rt_pfe_nh_elem *e = rt_pfe_nh_remove(info, parent->rnh_index);
  if (e == nullptr) return 0;
  // The deletion of the last child names the parent, so that a backup
  // drops whatever it still records of it.
  while (rt_pfe_agg_child *c = e->children) {
    rt_pfe_chnh_remove(c);
    // c is already unlinked, so an empty list means this was the last. With three children the
    // indexes passed are 0, 0 and the parent's.
    if (c->nh != nullptr) rt_pfe_agg_child_release(c->nh, e->children == nullptr ? parent->rnh_index : 0);
    zfree(c);
  }
  while (rt_pfe_rep_cnh *r = e->reps) {
    e->reps = r->pnext;
    if (rt_pfe_rep_ifl *ri = rt_pfe_rep_ifl_get(info, r->member))
      rt_pfe_agg_unlink(&ri->children, &rt_pfe_rep_cnh::mnext, r);
    zfree(r);
  }
  zfree(e);
  return 0;
}

// Brings the row in line with the parent's type: unicast without an element gets one, an element
// whose parent is no longer unicast is taken down, and a row that stays has its children
// refreshed. Callers that queue the parent themselves pass requeue_flag 0.
int rt_pfe_nh_agg_pre_change(rnh_t *parent, struct ifl *bundle, int requeue_flag) {
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  rt_pfe_nh_elem *e = rt_pfe_nh_get(info, parent->rnh_index);
  if (e == nullptr) return parent->rnh_type == RNH_UNICAST ? rt_pfe_nh_agg_pre_add(parent, bundle) : 0;
  if (parent->rnh_type != RNH_UNICAST) return rt_pfe_nh_agg_change(parent, bundle);
  if (backup() && !rt_pfe_agg_child_nh(parent) && parent->rnh_iff != nullptr &&
      porttype(parent->rnh_iff->iff_ifl) == kPortIrb)
    if (int err = rt_pfe_nh_irb_pre_chg_backup(parent, bundle); err != 0) return err;
  if (requeue_flag) requeue(parent, 1);
  refresh_children(e);
  return 0;
}

int rt_pfe_nh_agg_pre_delete(rnh_t *parent, struct ifl *bundle) {
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  if (info == nullptr) {
    kern_log(LOG_ERR, "rt_pfe_nh_agg_pre_delete: No agg info for nh %u, ifl %u\n", parent->rnh_index,
             ifl_index_of(bundle));
    return 0;
  }
  // An IRB parent reaches its aggregate through a layer-2 unit: its records
  // go with it. Any other parent's records wait for the master's deletes
  // of its children (those on its element go with the element).
  if (backup() && parent->rnh_iff != nullptr && porttype(parent->rnh_iff->iff_ifl) == kPortIrb)
    rnhagg_rep_data_cleanup(info, parent->rnh_index);
  return rt_pfe_nh_agg_change(parent, bundle);
}

// Entry from the update path, with op 1 for add, 2 for change and 3 for delete. Children are
// passed over, since they have no row of their own. A change goes through for any next-hop type,
// because leaving unicast is what has to drop the row.
int rt_pfe_nh_agg_ifstate_pre_op(int op, rnh_t *rnh) {
  if (rnh == nullptr || rt_pfe_agg_child_nh(rnh)) return 0;
  iff_t *f = rt_pfe_get_agg_piff(rnh);
  ifl_t *bundle = f != nullptr ? f->iff_ifl : nullptr;
  if (bundle == nullptr) return 0;
  if (is_container_ifl(bundle)) return rt_pfe_nh_cont_ifstate_pre_op(op, rnh);
  if (!is_aggregate_ifl(bundle)) return 0;
  if (op == 1 && rnh->rnh_type == RNH_UNICAST) return rt_pfe_nh_agg_pre_add(rnh, bundle);
  if (op == 2) return rt_pfe_nh_agg_pre_change(rnh, bundle, 1);
  if (op == 3 && rnh->rnh_type == RNH_UNICAST) return rt_pfe_nh_agg_pre_delete(rnh, bundle);
  return 0;
}

// ---- members coming and going ----

int rt_pfe_nh_agg_add_ifl(struct ifl *bundle, struct ifl *member) {
  if (is_container_ifl(bundle))
    return rt_pfe_nh_container_ciff_add(bundle, member != nullptr ? member->ifl_iffs : nullptr);
  if (member == nullptr || (member->ifl_status & 0x03)) return 0;
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  if (info == nullptr && (info = rt_pfe_nh_agg_info_alloc(bundle)) == nullptr) return ENOMEM;
  int exists = 0;
  rt_pfe_agg_ifl_node *node = rt_pfe_ifl_insert(info, member, &exists);
  if (node == nullptr) return ENOMEM;
  // A member already known is looked at again only on a backup whose VPLS
  // bundles, or whose bridge domain's IRB unit, may have gained parents
  // since.
  const bool refreshed = vpls_product_bundle(bundle) || irb_l2ifl_has_irb_ifl(bundle);
  if (exists && (!backup() || !refreshed)) return 0;
  int error = 0;
  each_elem(info, [&](rt_pfe_nh_elem *e) {
    // each_elem cannot be stopped, so after a failure the remaining parents are passed over here.
    if (error != 0) return;
    for (rt_pfe_agg_child *c = node->children; c != nullptr; c = c->mnext)
      if (c->elem == e) return;  // this pair has its child
    uint32_t index = 0;
    if (backup()) {
      rt_pfe_rep_cnh *r = rt_pfe_get_rep_cnh_from_agg_nhtbl(e, member->ifl_index);
      if (r == nullptr) {
        if (!refreshed)
          kern_log(LOG_ERR, "No child found for aggregate nexthop %d on ifl %d. Ignoring...\n",
                   static_cast<int>(e->parent->rnh_index), static_cast<int>(member->ifl_index));
        return;
      }
      index = r->child;
    }
    rnh_t *child = nullptr;
    if (int ae = rt_pfe_alloc_rnh(e->parent, member, &child, index); ae != 0) {
      error = ENOMEM;
      return;
    }
    if (int ie = rt_pfe_chnh_insert(e, node, child); ie != 0) {
      strip_and_free(child);
      error = ie;
      return;
    }
    (void)rt_pfe_nh_agg_pre_change(e->parent, bundle, 0);
    requeue(e->parent, 0);
  });
  // A partial column is not kept: the member leaves the list, all its children go, including those
  // from before this call, and the affected parents are queued again.
  if (error != 0) {
    (void)rt_pfe_ifl_remove(info, member);
    (void)rt_pfe_nh_agg_nuke_ifl_nh(bundle, node);
    zfree(node);
    return error;
  }
  if (backup()) {
    // The member's records on parent elements are consumed now that its
    // children exist; those of parents still to come wait for them.
    if (rt_pfe_rep_ifl *ri = rt_pfe_rep_ifl_get(info, member->ifl_index)) {
      // Walks by the address of the link, so that a record can be cut out in place while those
      // whose parent has no element yet stay.
      for (rt_pfe_rep_cnh **pp = &ri->children; *pp != nullptr;) {
        rt_pfe_rep_cnh *r = *pp;
        rt_pfe_nh_elem *e = rt_pfe_nh_get(info, r->parent);
        if (e == nullptr) {
          pp = &r->mnext;
          continue;
        }
        *pp = r->mnext;
        rt_pfe_agg_unlink(&e->reps, &rt_pfe_rep_cnh::pnext, r);
        zfree(r);
      }
      if (ri->children == nullptr) {
        rt_pfe_agg_unlink(&info->rep_members, &rt_pfe_rep_ifl::next, ri);
        zfree(ri);
      }
    }
  }
  return 0;
}

// Clears a member's column; the caller has taken the node off the member list and frees it
// afterwards.
int rt_pfe_nh_agg_nuke_ifl_nh(struct ifl *, struct rt_pfe_agg_ifl_node *node) {
  while (rt_pfe_agg_child *c = node->children) {
    rt_pfe_chnh_remove(c);
    rt_pfe_nh_elem *e = c->elem;
    rnh_t *nh = c->nh;
    // The last child's deletion is reported under its parent.
    if (nh != nullptr) rt_pfe_agg_child_release(nh, e->children == nullptr ? e->parent->rnh_index : 0);
    zfree(c);
    // The shortened row is refreshed and its parent queued, so that peers get an aggregate without
    // this member.
    refresh_children(e);
    requeue(e->parent, 0);
  }
  return 0;
}

int rt_pfe_nh_agg_remove_ifl(struct ifl *bundle, struct ifl *member) {
  iff_t *f = member != nullptr ? member->ifl_iffs : nullptr;
  if (f != nullptr && (f->iff_af == kAfContainer || (f->iff_af == kAfAggEther && use_agg_nh != 1))) return 0;
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  if (info == nullptr || member == nullptr) return 0;
  if (backup()) return rt_pfe_nh_agg_remove_ifl_backup(info, member->ifl_index);
  rt_pfe_agg_ifl_node *node = rt_pfe_ifl_remove(info, member);
  // A member without a node has no children to drop, but the parents may still need announcing
  // again.
  if (node == nullptr) {
    rt_pfe_agg_nh_update(member, info);
    return 0;
  }
  const int error = rt_pfe_nh_agg_nuke_ifl_nh(bundle, node);
  zfree(node);
  return error;
}

// Refreshes and queues the bundle's parents for a member of family 45, 46 or 52 that belongs to a
// bundle unit and has nh_name_len 0; in other cases it does nothing.
void rt_pfe_agg_nh_update(struct ifl *member, struct rt_pfe_nh_agg_info *info) {
  iff_t *f = member != nullptr ? member->ifl_iffs : nullptr;
  if (f == nullptr || (f->iff_af != kAfAggEther && f->iff_af != 46 && f->iff_af != 52)) return;
  if (f->iff_agg.nh_name_len != 0 || get_pifl_from_cifl(member) == nullptr) return;
  each_elem(info, [](rt_pfe_nh_elem *e) {
    refresh_children(e);
    requeue(e->parent, 0);
  });
}

void rt_pfe_agg_active_nh_update(struct ifl *bundle) {
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  if (info == nullptr) {
    kern_log(LOG_DEBUG, "%s: agg_info not setup nothing to update\n", "rt_pfe_agg_active_nh_update");
    return;
  }
  each_elem(info, [bundle](rt_pfe_nh_elem *e) {
    (void)rt_pfe_nh_agg_pre_change(e->parent, bundle, 0);
    requeue(e->parent, 0);
  });
}

// The multicast membership of a bundle unit's record (container bundles
// keep theirs with their container next hops).
static struct mnh_member **mnh_head_of(struct ifl *bundle, const char *who) {
  // Returns the address of the head, so that the mnh_ routines can change the list; null, after
  // logging the caller's name, when the bundle has no record.
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  if (info == nullptr) {
    kern_log(LOG_ERR, "%s: Bad aggregate\n", who);
    return nullptr;
  }
  return &info->mnh_head;
}

void rt_pfe_nh_agg_mnh_attach(struct ifl *bundle, void *new_mnh, void *old_mnh) {
  if (is_container_ifl(bundle)) {
    rt_pfe_nh_cont_mnh_attach(bundle, new_mnh, old_mnh);
    return;
  }
  if (struct mnh_member **head = mnh_head_of(bundle, "rt_pfe_nh_agg_mnh_attach"))
    mnh_attach(head, static_cast<struct mnh *>(new_mnh), static_cast<struct mnh *>(old_mnh), bundle);
}

void rt_pfe_agg_mnh_cleanup(struct ifl *bundle) {
  if (is_container_ifl(bundle)) {
    rt_pfe_cont_mnh_cleanup(bundle);
    return;
  }
  if (struct mnh_member **head = mnh_head_of(bundle, "rt_pfe_agg_mnh_cleanup")) mnh_ifl_cleanup(head);
}

void rt_pfe_nh_agg_membership_change(struct ifl *bundle, int in_flight) {
  if (is_container_ifl(bundle)) {
    rt_pfe_nh_cont_membership_change(bundle, static_cast<uint32_t>(in_flight));
    return;
  }
  if (struct mnh_member **head = mnh_head_of(bundle, "rt_pfe_nh_agg_membership_change"))
    mnh_report_membership_change(bundle, head, in_flight);
}

void rt_pfe_nh_agg_report_membership_change(struct ifl *bundle) {
  if (is_container_ifl(bundle)) {
    rt_pfe_nh_cont_report_membership_change(bundle);
    return;
  }
  // A backup stays silent here, while rt_pfe_nh_agg_membership_change makes no such test.
  // Containers have already branched off and do not meet it.
  if (backup()) return;
  if (struct mnh_member **head = mnh_head_of(bundle, "rt_pfe_nh_agg_report_membership_change"))
    mnh_report_membership_change(bundle, head, 0);
}

// ---- the aggregate message of a parent ----

int agg_is_unequal_speed(struct ifl *const *members, int n) {
  for (int i = 1; i < n; i++)
    if (speed_of(dev_of(members[i])) != speed_of(dev_of(members[0]))) return 1;
  return 0;
}

// Fills in running totals of the members' shares of 65535, not the shares themselves. Speeds 10,
// 10 and 20 give 16383, 32766 and 65533, each share rounded down, and the last is then set to
// 65535 to close the range. With a total speed of 0 the array is left untouched.
void agg_compute_balances(struct ifl *const *members, int n, uint16_t *balances) {
  uint64_t total = 0;
  for (int i = 0; i < n; i++) total += speed_of(dev_of(members[i]));
  if (n == 0 || total == 0) return;
  uint64_t sum = 0;
  for (int i = 0; i < n; i++) {
    sum += speed_of(dev_of(members[i])) * 65535 / total;
    balances[i] = static_cast<uint16_t>(sum);
  }
  balances[n - 1] = 0xFFFF;
}

// Gives equal balances and sets the primary apart by weight alone: two members with primary 1 get
// weights 10 and 5. Only a primary of 0 or 1 is set apart.
void rlsq_compute_balances(int n, int primary, uint16_t *balances, uint16_t *weights) {
  for (int i = 0; i < n; i++) {
    balances[i] = 10000;
    weights[i] = 10;
  }
  if (n > 0 && (primary == 0 || primary == 1)) weights[primary] = 5;
}

namespace {

// The weight of a member under link protection or redundancy: 1 while its
// device's link-table entry carries the traffic.
uint16_t protected_weight(ifl_t *bundle, ifl_t *member) {
  aeifd_t *ae = aeifd_of(bundle->ifl_dev);
  for (const ae_child &c : ae->ae_links)
    if (c.aec_ifd != nullptr && c.aec_ifd == member->ifl_dev) return c.aec_active ? 1 : 100;
  return 100;
}

bool protection(ifl_t *bundle) {
  if (!ethernet_like(bundle)) return false;
  aeifd_t *ae = aeifd_of(bundle->ifl_dev);
  return ae->ae_agg_config[9] != 0 || ae->aeifd_lacp.options.link_prot != 0 || ae->ae_reth != 0;
}

// Sends one next hop over a bundle to one peer. A container is handed on, a child goes as a plain
// unicast next hop, and a parent usually takes two messages: the aggregate with its children, then
// the layer-2 rewrite. EAGAIN means the children were not ready and the parent's change has been
// raised again.
int ucast_op(struct pfe_peer *peer, rnh_t *parent, ifl_t *bundle, const struct rt_pfe_nh_agg_msg *a, bool add) {
  if (is_container_ifl(bundle)) return rt_pfe_nh_cont_ifstate_ucast_op(peer, add ? 1 : 2, parent, bundle);
  static const rt_pfe_nh_agg_msg kNone = {};
  if (a == nullptr) a = &kNone;
  if (rt_pfe_agg_child_nh(parent)) {
    // A child changes as the unicast next hop it is on its member unit.
    void *rw = nullptr;
    int rlen = 0;
    ifl_t *member = rt_pfe_get_cifl(parent, &rw, &rlen);
    if (member == nullptr) return ENOENT;
    return add ? rt_msg_add_l2_nh(peer, a->proto, rlen, rw, parent, member, a->labels, a->nlabels, a->lflags, 0,
                                  nullptr)
               : rt_msg_change_l2_nh(peer, a->proto, rlen, rw, parent, member, a->labels, a->nlabels, a->lflags, 0,
                                     nullptr, 0);
  }
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  rt_pfe_nh_elem *e = rt_pfe_nh_get(info, parent->rnh_index);
  // Makes or refreshes the row, raises the parent's change again and answers EAGAIN, so that the
  // send can be repeated once the children exist.
  auto not_ready = [&]() {
    const int err = add ? rt_pfe_nh_agg_pre_add(parent, bundle) : rt_pfe_nh_agg_pre_change(parent, bundle, 1);
    if (err == EPROTONOSUPPORT) return err;  // never made: waiting would not help
    rts_rnh_ifstate_change(parent);
    return EAGAIN;
  };
  if (e == nullptr) return not_ready();
  // Kept on the element because a child is sent on its own and finds its rewrite there through
  // rt_pfe_get_cifl. The pointer is stored, not the bytes.
  e->proto = a->proto;
  e->rlen = a->rlen;
  e->rewrite = a->rewrite;
  // Held to the three slots of labels: -1 becomes 0 and 5 becomes 3.
  e->nlabels = a->nlabels < 0 ? 0 : (a->nlabels > 3 ? 3 : a->nlabels);
  for (int i = 0; i < e->nlabels; i++) e->labels[i] = a->labels[i];
  e->lflags = a->lflags;

  const bool rlsq = porttype(bundle) == kPortRlsq;
  const bool prot = protection(bundle);
  uint32_t index[kMaxChildren] = {};
  uint32_t pairs[kMaxChildren][NH_UCAST_ENTRY_WORDS] = {};
  uint16_t weights[kMaxChildren] = {}, balances[kMaxChildren] = {};
  ifl_t *members[kMaxChildren] = {};
  int n = 0;
  // Stops at 16, the size of the arrays; children beyond that are not listed.
  for (rt_pfe_agg_child *c = e->children; c != nullptr && n < kMaxChildren; c = c->pnext, n++) {
    index[n] = c->nh->rnh_index;
    pairs[n][0] = c->nh->rnh_index;
    pairs[n][1] = c->member->ifl->ifl_index;
    members[n] = c->member->ifl;
    weights[n] = prot ? protected_weight(bundle, c->member->ifl) : 1;
    if (!add) {
      c->nh->rnh_addr = parent->rnh_addr;
      c->nh->rnh_type = parent->rnh_type;
    }
  }
  // An empty row has two meanings. If the bundle has members, their children are still to be made
  // and the send waits; if it has none, the parent can go out with a count of 0.
  if (n == 0) {
    if (info->members != nullptr) return not_ready();
    if (add) return rt_msg_add_nh(peer, a->proto, parent, 0, bundle, 0, nullptr);
    const uint8_t af =
        parent->rnh_af != 0 ? parent->rnh_af : (parent->rnh_iff != nullptr ? parent->rnh_iff->iff_af : 0);
    if ((af == 0 || (af <= 61 && rt_pfe_af_interesting(af))) && rt_pfe_nhtype_interesting(parent->rnh_type) &&
        parent->rnh_pfe != 0)
      return rt_msg_change_nh(peer, a->proto, parent, 0, bundle, 0, nullptr);
    return 0;
  }
  // In all other cases the balances stay at the zeros set above.
  if (porttype(bundle) == kPortAggSonet && agg_is_unequal_speed(members, n)) agg_compute_balances(members, n, balances);
  if (rlsq) {
    // The primary is the last position whose member is the primary one.
    int primary = 0;
    for (int i = 0; i < n; i++)
      if (if_pfe_rlsq_member_primary(members[i]->ifl_dev, bundle->ifl_dev->ifd_encap) != 0) primary = i;
    uint16_t second[kMaxChildren] = {};
    rlsq_compute_balances(n, primary, balances, second);
    // These bundles take one unilist message for add and change alike and send no layer-2 message.
    return rt_msg_add_unilist_nh2(peer, parent->rnh_index, static_cast<uint16_t>(n), index, balances, second);
  }
  ifl_t *named = bundle;
  // The engine is told the IRB unit the parent is on, not the bundle behind it.
  if (parent->rnh_iff != nullptr && porttype(parent->rnh_iff->iff_ifl) == kPortIrb) named = parent->rnh_iff->iff_ifl;
  const int err = add ? rt_msg_add_aggregate_nh(peer, parent->rnh_index, static_cast<uint16_t>(n), named->ifl_index,
                                                a->proto, index, balances, weights)
                      : rt_msg_change_aggregate_nh(peer, parent->rnh_index, static_cast<uint16_t>(n),
                                                   named->ifl_index, a->proto, index, balances, weights);
  if (err != 0) return err;
  // Bit 0 of this peer's flags on the parent's record; it stays 0 for an add, or when the client
  // or the record is missing.
  uint8_t last = 0;
  if (!add && parent->rnh_ifstate != nullptr)
    if (struct rts_ifcl *cl = peer_ifs_client(peer))
      last = static_cast<uint8_t>(rts_ifstate_flags_get(cl, parent->rnh_ifstate) & 1);
  // A change message serves an add as well, because the aggregate message just sent has already
  // introduced the index.
  const int l2 = rt_msg_change_l2_nh(peer, a->proto, a->rlen, a->rewrite, parent, bundle, e->labels, e->nlabels,
                                     e->lflags, n, &pairs[0][0], last);
  // An add that got only halfway is withdrawn, so that a retry can add again; the withdrawal's own
  // result is ignored in favour of the first error.
  if (l2 != 0 && add) (void)rt_msg_delete_agg_nh(peer, parent->rnh_index, static_cast<uint16_t>(n), index);
  return l2;
}

}  // namespace

int rt_pfe_nh_agg_ifstate_ucast_add(struct pfe_peer *peer, rnh_t *rnh, ifl_t *ifl, const struct rt_pfe_nh_agg_msg *a) {
  return ucast_op(peer, rnh, ifl, a, true);
}
int rt_pfe_nh_agg_ifstate_ucast_change(struct pfe_peer *peer, rnh_t *rnh, ifl_t *ifl,
                                       const struct rt_pfe_nh_agg_msg *a) {
  return ucast_op(peer, rnh, ifl, a, false);
}

// ---- what replication and the update path ask ----

struct rts_ifstate *rt_pfe_nh_agg_get_dependents(struct rnh *rnh, struct rts_ifcl *client) {
  // Picks the first record that rts_ifstate_chk_if_interesting returns for this client. For a
  // child only its member's family is asked about; for a parent the devices and units of the
  // members come first, then its children. Null when none answers.
  if (rnh == nullptr) return nullptr;
  const bool child = rt_pfe_agg_child_nh(rnh) != 0;
  ifl_t *bundle = child ? child_bundle(rnh) : rt_pfe_get_agg_pifl(rnh);
  if (bundle == nullptr) return nullptr;
  if (is_container_ifl(bundle)) return rt_pfe_nh_cont_get_dependents(rnh, client);
  if (child) {
    iff_t *f = child_iff(rnh);
    return f != nullptr && f->iff_ifstate != nullptr ? rts_ifstate_chk_if_interesting(client, f->iff_ifstate, 1)
                                                     : nullptr;
  }
  for (int i = 0; i < AGG_MAX_SLOTS && i < ae_max_links; i++) {
    ifl_t *m = bundle->ifl_agg.members[i];
    if (m == nullptr) continue;
    if (m->ifl_dev != nullptr && m->ifl_dev->ifd_ifstate != nullptr)
      if (struct rts_ifstate *r = rts_ifstate_chk_if_interesting(client, m->ifl_dev->ifd_ifstate, 0)) return r;
    if (m->ifl_ifstate != nullptr)
      if (struct rts_ifstate *r = rts_ifstate_chk_if_interesting(client, m->ifl_ifstate, 0)) return r;
  }
  rt_pfe_nh_elem *e = rt_pfe_nh_get(rt_pfe_nh_agg_info_of(bundle), rnh->rnh_index);
  for (rt_pfe_agg_child *c = e != nullptr ? e->children : nullptr; c != nullptr; c = c->pnext)
    if (c->nh->rnh_ifstate != nullptr)
      if (struct rts_ifstate *r = rts_ifstate_chk_if_interesting(client, c->nh->rnh_ifstate, 1)) return r;
  return nullptr;
}

// Answers 1 without a layer-2 unit, with one that is gone, and over an aggregate that has no
// children for this parent. Over a layer-2 unit that is not an aggregate the answer is 0, since no
// children are needed there.
int rt_pfe_agg_set_parent_nh2discard(rnh_t *rnh) {
  const ifl_t *on = rnh != nullptr && rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr;
  const uint32_t irb = porttype(on) == kPortIrb ? irb_member_of(rnh) : 0;
  if (irb == 0) return 1;
  ifl_t *l2 = ifl_lookup_index(irb);
  if (l2 == nullptr) return 1;
  if (!is_aggregate_ether_ifl(l2)) return 0;
  rt_pfe_nh_elem *e = rt_pfe_nh_get(rt_pfe_nh_agg_info_of(l2), rnh->rnh_index);
  return e != nullptr && e->children != nullptr ? 0 : 1;
}

void rt_pfe_agg_cnh_set_pfe(struct rnh *parent) {
  ifl_t *bundle = rt_pfe_get_agg_pifl(parent);
  rt_pfe_nh_elem *e = rt_pfe_nh_get(rt_pfe_nh_agg_info_of(bundle), parent->rnh_index);
  if (e == nullptr) return;
  for (rt_pfe_agg_child *c = e->children; c != nullptr; c = c->pnext) {
    // A fresh argument for each child, so nothing left in it by one call reaches the next.
    struct rnh_traverse_arg arg = {};
    arg.rta_pfe = 1;
    (void)rnh_set_pfe(c->nh, &arg);
    iff_t *f = c->member->ifl->ifl_iffs;
    if (f != nullptr && f->iff_ifstate != nullptr)
      rts_ifstate_selective_chg(f->iff_ifstate, nullptr, kFamilyClients, 0, f->iff_ifstate->rts_ifs_ident.type);
  }
}

}  // extern "C"
