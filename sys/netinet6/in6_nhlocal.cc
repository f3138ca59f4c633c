// IPv6 address records on their family's list and the roles the list
// keeps: the preferred address of each subnet group, the primary address
// of the family and the default local address of its route table; and the
// local next hop of each address, one per table and address, shared by
// every record of the table that names the address, with its host route
// and a record on the table's local family.

#include "libkern/patricia.h"
#include "net/if_family.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_subr.h"
#include "platform/qrv_prodinfo.h"
#include "netinet6/ip6_var.h"
#include "nettag/tag_nh.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct sockaddr_in6 dum_sin6_default_local = {sizeof(struct sockaddr_in6), AF_INET6_CODE, 0, 0, {}, 0};

namespace {

constexpr int kAf = AF_INET6_CODE;
constexpr uint8_t kRtTypeIfDest = 7;
constexpr int kLocalTree = 1;  // rtb_affields slot of the local-address tree
constexpr uint32_t kIfaLocalKind = 1;
constexpr uint16_t kHostLen = 128;

// ln_head has to stay first, since as_local casts a next-hop pointer straight to this type.
// ln_uses counts the holders in6_nhlocal gave the next hop to, apart from the next hop's own
// reference count.
struct local_nh {
  struct rnh ln_head;
  struct patnode ln_node;  // key: the address in ln_sin
  struct sockaddr_in6 ln_sin;
  uint32_t ln_uses;
};
// Where the tree finds the key, counted from the end of the node. With ln_sin right behind ln_node
// that is 8: the length, family, port and flow fields ahead of the address.
constexpr uint8_t kKeyOff = offsetof(local_nh, ln_sin.sin6_addr) - offsetof(local_nh, ln_node) - sizeof(patnode);

local_nh *as_local(rnh_t *nh) { return reinterpret_cast<local_nh *>(nh); }
local_nh *of_node(struct patnode *n) {
  return n != nullptr ? reinterpret_cast<local_nh *>(reinterpret_cast<char *>(n) - offsetof(local_nh, ln_node))
                      : nullptr;
}

struct patroot *local_tree(struct rtb *rtb, bool create) {
  auto *&slot = reinterpret_cast<struct patroot *&>(rtb->rtb_affields[kLocalTree]);
  if (slot == nullptr && create) slot = patricia_root_init(nullptr, 0, IN6ADDR_LEN, kKeyOff);
  return slot;
}

iff_t *table_local_family(const struct rtb *rtb) {
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  return ifl != nullptr ? in_ifl_family(kAf, ifl->ifl_index) : nullptr;
}

// On a backup engine applying a replicated request, the index the request
// carries for the address's local next hop; else 0 (allocate).
nh_idx_t replicated_index() {
  struct rt_request_view *rq = rt_current_request();
  if (!rt_is_replicated() || rq == nullptr || !rq->addi_valid) return 0;
  if (rq->addi == nullptr || rq->type != RTCB_TYPE_IFA)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 8", __FILE__, __LINE__);
  for (unsigned i = 0; i < rq->naddi; i++)
    if (rq->addi[i].kind == kIfaLocalKind && rq->addi[i].slot == IN6_IFA_LOCAL_NH) return rq->addi[i].value;
  return 0;
}

// The management link-local address has a next-hop index of its own in
// tables 0 to 2, one per table and routing engine past the reserved
// indexes of the families.
constexpr uint32_t kReservedTables = 2;
bool is_special_linklocal(const uint8_t addr[16]) {
  return special_linklocal[0] != 0 && __builtin_memcmp(addr, special_linklocal, IN6ADDR_LEN) == 0;
}
// Two indexes per table. With base as 27 times the function's result, slots 0 and 1 get base + 1
// and base + 2 in table 0, + 3 and + 4 in table 1, + 5 and + 6 in table 2.
nh_idx_t special_linklocal_index(uint32_t rtb_id) {
  return static_cast<nh_idx_t>(27 * rt_table_max_af_with_reserved_nexthops() + 2 * rtb_id +
                               static_cast<uint32_t>(qrv_re_slotid) + 1);
}

// ---- keys and flags ----

const uint8_t *local_key(const ifa_t *a) { return in6_ifa_local(a); }

// Byte-wise; a missing key sorts after every present one.
int key_cmp(const uint8_t *a, const uint8_t *b) {
  if (a == nullptr || b == nullptr) return (a == nullptr) - (b == nullptr);
  return __builtin_memcmp(a, b, IN6ADDR_LEN);
}
int subnet_cmp(const ifa_t *a, const ifa_t *b) {
  uint8_t ka[16], kb[16];
  bool ha = in6_ifa_subnet(a, ka, nullptr), hb = in6_ifa_subnet(b, kb, nullptr);
  return key_cmp(ha ? ka : nullptr, hb ? kb : nullptr);
}
// The order of a family's address list: local address first, then subnet. A result of 0 means a
// duplicate record, which find_insertion treats as fatal.
int addr_cmp(const ifa_t *a, const ifa_t *b) {
  if (int c = key_cmp(local_key(a), local_key(b))) return c;
  return subnet_cmp(a, b);
}

bool has_local(const ifa_t *a) { return a->ifa_nh[IN6_IFA_LOCAL_NH] != nullptr; }
bool has_subnet(const ifa_t *a) { return a->ifa_nh[IN6_IFA_SUBNET_NH] != nullptr; }
bool flagged(const ifa_t *a, uint16_t f) { return (a->ifa_flags & f) != 0; }
void set_flag(ifa_t *a, uint16_t f) { a->ifa_flags = static_cast<uint16_t>(a->ifa_flags | f); }
void clear_flag(ifa_t *a, uint16_t f) { a->ifa_flags = static_cast<uint16_t>(a->ifa_flags & ~f); }
// Membership is identity of the subnet next hop, not equality of prefixes. A record without one
// belongs to no group, not even with another such record.
bool same_group(const ifa_t *a, const ifa_t *b) {
  return has_subnet(a) && a->ifa_nh[IN6_IFA_SUBNET_NH] == b->ifa_nh[IN6_IFA_SUBNET_NH];
}

bool on_loopback(const iff_t *iff) {
  return lodev != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev == lodev;
}
// A family with no unit or device counts as local too, so its records are not reported through
// ifa_attached and ifa_detaching.
bool on_local_device(const iff_t *iff) {
  return iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr || iff->iff_ifl->ifl_dev->ifd_index == 0;
}

// May hold the preferred role: a local next hop and no link-layer address
// of its own.
bool preferred_eligible(const ifa_t *a) { return has_local(a) && !flagged(a, IN6_IFAF_OWN_LLADDR); }

// May be the family's primary: also neither ::1 on the loopback device nor
// link-local. ::1 is accepted on the loopback device alone, so the table's
// own record of it on the local family stands for the loopback's and is
// left out too: else it would hold the table default and source packets.
bool primary_eligible(const iff_t *, const ifa_t *a) {
  if (!preferred_eligible(a)) return false;
  const uint8_t *k = local_key(a);
  return !in6_is_linklocal(k) && !in6_is_loopback(k);
}

struct rtb *table_of(const iff_t *iff) { return rt_table_get(kAf, iff->iff_rtb_id); }

uint32_t ifl_index_of(const ifa_t *a) {
  const iff_t *f = a->ifa_iff;
  return f != nullptr && f->iff_ifl != nullptr ? f->iff_ifl->ifl_index : 0;
}

// The records a step changed as a side effect, each announced once.
struct changed_set {
  ifa_t *list[6] = {};
  int n = 0;
  void add(ifa_t *a) {
    if (a == nullptr) return;
    for (int i = 0; i < n; i++)
      if (list[i] == a) return;
    // Six slots are enough: a step moves at most three roles, preferred, primary and table
    // default, and each move touches one loser and one winner.
    if (n < 6) list[n++] = a;
  }
  void announce(const ifa_t *except) {
    for (int i = 0; i < n; i++)
      if (list[i] != except) ifa_changed_secondary(list[i]);
  }
};

// ---- the table default ----

void set_table_default(struct rtb *rtb, ifa_t *a, changed_set &changed) {
  ifa_t *old = rtb->rtb_primary_ifa;
  if (old == a) return;
  if (old != nullptr) {
    clear_flag(old, IN6_IFAF_TABLE_DEFAULT);
    changed.add(old);
  }
  rtb->rtb_primary_ifa = a;
  rtb->rtb_primary_loopback = a != nullptr && on_loopback(a->ifa_iff);
  if (a != nullptr) {
    set_flag(a, IN6_IFAF_TABLE_DEFAULT);
    changed.add(a);
  }
  // The address itself is copied out as well, to the table's rtb_addr and, for table 0, to the
  // global copy. With no default left the copies become zero.
  struct in6_addr addr = {};
  if (a != nullptr) __builtin_memcpy(addr.s6_addr, local_key(a), IN6ADDR_LEN);
  if (rtb->rtb_addr != nullptr) reinterpret_cast<struct sockaddr_in6 *>(rtb->rtb_addr)->sin6_addr = addr;
  if (rtb->rtb_id == 0) dum_sin6_default_local.sin6_addr = addr;
}

// After `iff` got a new primary: whether the table default moves to it.
bool table_default_moves(struct rtb *rtb, iff_t *iff) {
  // The loopback's new primary takes the default at once, and a family that holds it already keeps
  // it. Otherwise a default on the loopback or the preferred family stays; after that the
  // preferred family or the lower unit index wins. With the default on index 70, a primary on 65
  // takes it and one on 80 does not.
  const ifa_t *td = rtb->rtb_primary_ifa;
  if (td == nullptr || on_loopback(iff) || td->ifa_iff == iff) return true;
  const iff_t *pref = *rtb_primary_iff(rtb);
  if (rtb->rtb_primary_loopback || td->ifa_iff == pref) return false;
  return iff == pref || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_index <= ifl_index_of(td);
}

// The primary of the first IPv6 family, in index order, on an announced
// device whose table is this one.
ifa_t *first_table_family_primary(const struct rtb *rtb) {
  if (iftable[kAf] == nullptr) return nullptr;
  uint32_t prev = 0, idx = 0;
  bool first = true;
  for (;;) {
    auto *f = static_cast<iff_t *>(itable32_getnext(iftable[kAf], first ? nullptr : &prev, &idx, ITABLE_WALK_ALL));
    if (f == nullptr) return nullptr;
    first = false;
    prev = idx;
    if (f->iff_primary != nullptr && !on_local_device(f) && f->iff_rtb_id == rtb->rtb_id) return f->iff_primary;
  }
}

// ---- the family primary ----

ifa_t *pick_primary(iff_t *iff, bool want_conf) {
  // The list is sorted by address, so the first eligible record has the lowest one. With want_conf
  // a record that asks for the role goes ahead of it, and the first eligible one is the fallback.
  ifa_t *first = nullptr;
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    if (!primary_eligible(iff, a)) continue;
    if (!want_conf || flagged(a, IN6_IFAF_WANT_PRIMARY)) return a;
    if (first == nullptr) first = a;
  }
  return first;
}

bool better_primary(const ifa_t *a, const ifa_t *cur) {
  if (cur == nullptr) return true;
  // Asking outranks the address: 2001:db8::9 with the flag beats 2001:db8::1 without it, while
  // with equal flags 2001:db8::1 wins.
  bool ac = flagged(a, IN6_IFAF_WANT_PRIMARY), cc = flagged(cur, IN6_IFAF_WANT_PRIMARY);
  if (ac != cc) return ac;
  return addr_cmp(a, cur) < 0;
}

void set_family_primary(iff_t *iff, ifa_t *a, changed_set &changed) {
  ifa_t *old = iff->iff_primary;
  if (old == a) return;
  if (old != nullptr) {
    clear_flag(old, IN6_IFAF_CURRENT_PRIMARY);
    changed.add(old);
  }
  iff->iff_primary = a;
  if (a != nullptr) {
    set_flag(a, IN6_IFAF_CURRENT_PRIMARY);
    changed.add(a);
  }
}

// ---- subnet groups ----

ifa_t *group_holder(const ifa_t *head, const ifa_t *except) {
  // The head is the first member in list order, so starting there misses no member; records of
  // other groups in between fail the ifa_subnet test.
  for (ifa_t *m = const_cast<ifa_t *>(head); m != nullptr; m = m->ifa_next)
    if (m != except && m->ifa_subnet == head && flagged(m, IN6_IFAF_PREFERRED)) return m;
  return nullptr;
}

void move_preferred(ifa_t *from, ifa_t *to, changed_set &changed) {
  if (from == to) return;
  if (from != nullptr) {
    clear_flag(from, IN6_IFAF_PREFERRED);
    changed.add(from);
  }
  if (to != nullptr) {
    set_flag(to, IN6_IFAF_PREFERRED);
    changed.add(to);
  }
}

// The member of the group that should be preferred: the first eligible
// one, or the first eligible one that asks for it.
ifa_t *preferred_candidate(ifa_t *head, const ifa_t *except) {
  ifa_t *first = nullptr;
  for (ifa_t *m = head; m != nullptr; m = m->ifa_next) {
    if (m == except || m->ifa_subnet != head || !preferred_eligible(m)) continue;
    if (flagged(m, IN6_IFAF_WANT_PREFERRED)) return m;
    if (first == nullptr) first = m;
  }
  return first;
}

// link is the pointer to overwrite, either iff_addrs or some record's ifa_next, so an insertion in
// front needs no case of its own. group_first may lie on either side of that place.
struct insertion {
  ifa_t **link;
  ifa_t *group_first;
};

insertion find_insertion(iff_t *iff, ifa_t *ifa) {
  insertion at{&iff->iff_addrs, nullptr};
  bool placed = false;
  for (ifa_t **pp = &iff->iff_addrs; *pp != nullptr; pp = &(*pp)->ifa_next) {
    ifa_t *e = *pp;
    int c = addr_cmp(ifa, e);
    if (c == 0) panic("in6_ifaadd duplicate");
    if (!placed && c < 0) {
      at.link = pp;
      placed = true;
    }
    if (at.group_first == nullptr && same_group(ifa, e)) at.group_first = e;
  }
  if (!placed) {
    ifa_t **pp = &iff->iff_addrs;
    while (*pp != nullptr) pp = &(*pp)->ifa_next;
    at.link = pp;
  }
  return at;
}

bool inserted_before(const ifa_t *ifa, const ifa_t *e) {
  for (const ifa_t *a = ifa->ifa_next; a != nullptr; a = a->ifa_next)
    if (a == e) return true;
  return false;
}

// Step 3 of an insertion: whether the new record takes the preferred role
// from `holder`, the member that has it.
bool takes_preferred(ifa_t *ifa, ifa_t *head, bool alone, bool first, ifa_t *holder) {
  if (!has_subnet(ifa)) return false;
  bool wants = flagged(ifa, IN6_IFAF_WANT_PREFERRED);
  // Three cases. Alone in its group, the record takes the role unless it has its own link-layer
  // address. In front of the old head, it takes it unless it does not ask and either has such an
  // address or the holder asks. Behind the head, it must ask while the head does not, or the
  // subnet next hop must name a head that has its own link-layer address.
  if (alone) return !flagged(ifa, IN6_IFAF_OWN_LLADDR);
  if (first)
    return !(!wants && (flagged(ifa, IN6_IFAF_OWN_LLADDR) ||
                        (holder != nullptr && flagged(holder, IN6_IFAF_WANT_PREFERRED))));
  if (wants && !flagged(head, IN6_IFAF_WANT_PREFERRED)) return true;
  const auto *subnet = static_cast<const rnh_t *>(head->ifa_nh[IN6_IFA_SUBNET_NH]);
  return subnet != nullptr && subnet->rnh_ifa == head && flagged(head, IN6_IFAF_OWN_LLADDR);
}

ifa_t *returned_holder(ifa_t *holder) {
  return holder != nullptr && !flagged(holder, IN6_IFAF_OWN_LLADDR) ? holder : nullptr;
}

void undo_local(struct rtb *rtb, local_nh *ln, struct in6_ifaddr *ia, rtentry_t *rt) {
  // Arguments may be null, depending on which step failed. The route goes before the next hop it
  // points to, and the next hop is freed rather than detached because it was not attached yet.
  if (rt != nullptr) rt_delete(rtb, rt);
  if (ln != nullptr) rnh_free(&ln->ln_head);
  if (ia != nullptr) in6_ifa_free(ia);
}

}  // namespace

ifa_t *in6_ifaadd(iff_t *iff, ifa_t *ifa) {
  // The search has to run before the record is linked, or it would meet the record itself and
  // panic over a duplicate.
  insertion at = find_insertion(iff, ifa);
  ifa->ifa_iff = iff;
  ifa->ifa_next = *at.link;
  *at.link = ifa;

  ifa_t *g = at.group_first;
  bool alone = g == nullptr, first = !alone && inserted_before(ifa, g);
  ifa_t *old_head = alone ? nullptr : g->ifa_subnet;
  ifa->ifa_subnet = alone || first ? ifa : old_head;
  // The holder is looked up under the old head, before the loop below gives the members a new one;
  // after that group_holder would no longer match them.
  ifa_t *holder = alone ? nullptr : group_holder(old_head, ifa);
  if (first)
    for (ifa_t *m = ifa->ifa_next; m != nullptr; m = m->ifa_next)
      if (same_group(ifa, m)) m->ifa_subnet = ifa;

  changed_set changed;
  if (takes_preferred(ifa, alone ? ifa : old_head, alone, first, holder)) {
    move_preferred(holder, ifa, changed);
    holder = ifa;
  }

  // Link-local local address on a link-local subnet.
  const uint8_t *local = local_key(ifa);
  uint8_t subnet[16];
  if (local != nullptr && in6_ifa_subnet(ifa, subnet, nullptr) && in6_is_linklocal(local) &&
      in6_is_linklocal(subnet)) {
    rtentry_t *rt = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SUBNET_NH])->rnh_rt;
    rt_change_flags(rt, static_cast<uint16_t>(rt->rt_flags | IN6_SUBNET_LL_FLAG));
  }

  if (primary_eligible(iff, ifa) && better_primary(ifa, iff->iff_primary)) {
    set_family_primary(iff, ifa, changed);
    struct rtb *rtb = table_of(iff);
    if (rtb != nullptr && table_default_moves(rtb, iff)) set_table_default(rtb, ifa, changed);
  }

  // Side effects are announced once all roles have settled. The new record is left out, as
  // ifa_attached reports it.
  changed.announce(ifa);
  if (!on_local_device(iff)) ifa_attached(ifa);
  return has_subnet(ifa) ? returned_holder(holder) : nullptr;
}

ifa_t *in6_ifadelete(iff_t *iff, ifa_t *ifa) {
  ifa_t **pp = &iff->iff_addrs;
  while (*pp != nullptr && *pp != ifa) pp = &(*pp)->ifa_next;
  if (*pp == nullptr) return nullptr;
  // Announced while the record is still linked and holds its roles.
  if (!on_local_device(iff)) ifa_detaching(ifa);
  *pp = ifa->ifa_next;
  ifa->ifa_next = nullptr;

  changed_set changed;
  ifa_t *head = ifa->ifa_subnet;
  // When the head leaves, the next member takes over. *pp already points behind the removed
  // record, where the rest of the group lies: of A, B and C headed by A, B becomes the head and B
  // and C both point at B.
  if (head == ifa) {
    ifa_t *next_head = nullptr;
    for (ifa_t *m = *pp; m != nullptr; m = m->ifa_next) {
      if (m->ifa_subnet != ifa) continue;
      if (next_head == nullptr) next_head = m;
      m->ifa_subnet = next_head;
    }
    head = next_head;
  }
  ifa->ifa_subnet = nullptr;

  ifa_t *new_preferred = nullptr;
  if (flagged(ifa, IN6_IFAF_PREFERRED)) {
    clear_flag(ifa, IN6_IFAF_PREFERRED);
    // The search needs the renewed head, since preferred_candidate compares ifa_subnet with it.
    // The leaving record is off the list and cannot be picked again.
    new_preferred = head != nullptr ? preferred_candidate(head, nullptr) : nullptr;
    move_preferred(nullptr, new_preferred, changed);
  }

  if (iff->iff_primary == ifa) {
    clear_flag(ifa, IN6_IFAF_CURRENT_PRIMARY);
    // Cleared first so that set_family_primary does not list the leaving record as changed.
    iff->iff_primary = nullptr;
    // A leaving primary that asked for the role is followed by another record that asks, if there
    // is one; otherwise the lowest eligible address follows.
    ifa_t *now = pick_primary(iff, flagged(ifa, IN6_IFAF_WANT_PRIMARY));
    set_family_primary(iff, now, changed);
    struct rtb *rtb = table_of(iff);
    if (rtb != nullptr && rtb->rtb_primary_ifa == ifa) {
      // Successors are tried in turn: the family's new primary, the preferred family's primary,
      // then the first announced family on the table. With none of them the default becomes null.
      ifa_t *td = now;
      const iff_t *pref = *rtb_primary_iff(rtb);
      if (td == nullptr && pref != nullptr) td = pref->iff_primary;
      if (td == nullptr) td = first_table_family_primary(rtb);
      set_table_default(rtb, td, changed);
    }
  }
  if (ifa->ifa_flags & IN6_IFAF_TABLE_DEFAULT) {  // a default that was not the primary
    struct rtb *rtb = table_of(iff);
    if (rtb != nullptr && rtb->rtb_primary_ifa == ifa) set_table_default(rtb, nullptr, changed);
  }

  changed.announce(ifa);
  return new_preferred;
}

ifa_t *in6_ifachangef(iff_t *iff, ifa_t *ifa) {
  // Works out the roles again from the record's present flags. The result is the new preferred
  // record, or null when that role stayed where it was.
  changed_set changed;
  ifa_t *moved_to = nullptr;
  ifa_t *head = ifa->ifa_subnet != nullptr ? ifa->ifa_subnet : ifa;
  ifa_t *holder = group_holder(head, nullptr);
  ifa_t *candidate = preferred_candidate(head, nullptr);
  if (candidate != holder && has_subnet(ifa)) {
    move_preferred(holder, candidate, changed);
    moved_to = candidate;
  }
  // True when asking and holding disagree: the record asks but is not primary, or is primary but
  // does not ask. Picking with askers first settles both cases.
  if (primary_eligible(iff, ifa) && flagged(ifa, IN6_IFAF_WANT_PRIMARY) != (iff->iff_primary == ifa)) {
    ifa_t *old = iff->iff_primary;
    ifa_t *now = pick_primary(iff, true);
    if (now != old) {
      struct rtb *rtb = table_of(iff);
      bool table_too = old != nullptr && rtb != nullptr && rtb->rtb_primary_ifa == old;
      set_family_primary(iff, now, changed);
      if (table_too) set_table_default(rtb, now, changed);
    }
  }
  changed.announce(ifa);
  return moved_to;
}

// ---- local next hops ----

rnh_t *in6_nhlocal_lookup(struct rtb *rtb, const uint8_t addr[16]) {
  struct patroot *tree = local_tree(rtb, false);
  local_nh *ln = tree != nullptr ? of_node(patricia_get(tree, IN6ADDR_LEN, addr)) : nullptr;
  return ln != nullptr ? &ln->ln_head : nullptr;
}

uint32_t in6_nhlocal_uses(const rnh_t *nh) { return reinterpret_cast<const local_nh *>(nh)->ln_uses; }

// Each success takes one use, which in6_nhfree gives back. An address already in the tree shares
// its next hop; otherwise next hop, host route, tree entry and local-family record are made
// together or not at all.
int in6_nhlocal(const uint8_t addr[16], iff_t *iff, rnh_t **out) {
  if (out == nullptr) return EINVAL;
  *out = nullptr;
  struct rtb *rtb = iff != nullptr ? table_of(iff) : nullptr;
  if (rtb == nullptr) return ENOENT;
  struct patroot *tree = local_tree(rtb, true);
  if (rnh_t *nh = in6_nhlocal_lookup(rtb, addr)) {
    as_local(nh)->ln_uses++;
    *out = nh;
    return 0;
  }
  nh_idx_t index = replicated_index();
  bool priv = iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  if (is_special_linklocal(addr)) {
    if (rtb->rtb_id <= kReservedTables) {
      // An index carried by a replicated request goes ahead of the computed one. In tables above 2
      // the address has no index of its own and is allocated as not private.
      if (index == 0) index = special_linklocal_index(rtb->rtb_id);
    } else {
      priv = false;
    }
  }
  iff_t *local = table_local_family(rtb);
  if (local == nullptr) {
    kern_log(LOG_ERR, "%s(): local iff not found for route table %u\n", "in6_nhlocal", rtb->rtb_id);
    return ENOENT;
  }
  struct in6_ifaddr *ia = in6_ifa_alloc();
  auto *ln = reinterpret_cast<local_nh *>(rnh_alloc2(sizeof(local_nh), index, priv));
  if (tree == nullptr || ia == nullptr || ln == nullptr) {
    undo_local(rtb, ln, ia, nullptr);
    return ENOMEM;
  }
  rnh_t *nh = &ln->ln_head;
  nh->rnh_type = RNH_LOCAL;
  // Sending to one of the router's own addresses thus hands the packet to IPv6 input.
  nh->rnh_output = ip6_input;
  nh->rnh_iff = local;
  ln->ln_sin.sin6_len = sizeof ln->ln_sin;
  ln->ln_sin.sin6_family = kAf;
  __builtin_memcpy(ln->ln_sin.sin6_addr.s6_addr, addr, IN6ADDR_LEN);
  nh->rnh_addr = &ln->ln_sin;
  nh->rnh_ifa = &ia->ia_ifa;
  nh->rnh_rtb_id = rtb->rtb_id;
  ln->ln_uses = 1;
  ifa_t *ifa = &ia->ia_ifa;
  ifa->ifa_iff = local;
  ifa->ifa_nh[IN6_IFA_LOCAL_NH] = nh;
  ifa->ifa_plen = kHostLen;
  ifa->ifa_rtb_id = rtb->rtb_id;
  ia->ia6_preferred = ia->ia6_valid = 0xffffffffu;
  rtentry_t *rt = rt_add(rtb, kHostLen, addr, 0, kRtTypeIfDest, 0, 0, nh, nullptr);
  patricia_node_init_length(&ln->ln_node, IN6ADDR_LEN);
  if (rt == nullptr || !patricia_add(tree, &ln->ln_node)) {
    undo_local(rtb, ln, ia, rt);
    return ENOMEM;
  }
  nh->rnh_rt = rt;
  // Nothing below is undone, so the steps that can fail come before. The result of in6_ifaadd is
  // null here, as the record has no subnet next hop.
  rnh_attach(nh);
  (void)in6_ifaadd(local, ifa);
  ifal_attached(ifa);
  *out = nh;
  return 0;
}

int in6_nhfree(rnh_t *nh, iff_t *) {
  local_nh *ln = as_local(nh);
  // With three holders the first two calls just count down from 3 to 2 to 1; the third takes
  // everything apart.
  if (ln->ln_uses >= 2) {
    ln->ln_uses--;
    return 0;
  }
  ifa_t *ifa = nh->rnh_ifa;
  if (ifa == nullptr || ifa->ifa_nh[IN6_IFA_LOCAL_NH] != nh) panic("in6_nhfree()- ifa/rnh mismatch?");
  // Reported while the record is still whole; tree entry, route and list entry go next, and then
  // the record itself.
  ifal_detaching(ifa);
  struct rtb *rtb = rt_table_get(kAf, nh->rnh_rtb_id);
  if (rtb == nullptr) panic("Assertion %s (file %s, line %d) failed!", "rtb", __FILE__, __LINE__);
  struct patroot *tree = local_tree(rtb, false);
  if (tree == nullptr || !patricia_delete(tree, &ln->ln_node)) panic("in6_nhfree not in tree");
  if (nh->rnh_rt != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  (void)in6_ifadelete(ifa->ifa_iff, ifa);
  // The cast back needs ia_ifa to be the first member of in6_ifaddr.
  in6_ifa_free(reinterpret_cast<struct in6_ifaddr *>(ifa));
  nh->rnh_ifa = nullptr;
  // Tag state is found by the next hop's index, so it goes before rnh_detach gives the next hop
  // up.
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
  return 0;
}
