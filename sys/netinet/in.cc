// IPv4 address records. Each IPv4 family keeps its addresses in one list
// sorted by local address, then destination, then route table. Addresses
// that share a destination next hop (one subnet, or one point-to-point
// peer) form a group led by its first member; one member of the group,
// the subnet owner, holds the group's next hops. The family and its route
// table each have one primary address, the default source of packets.
// The marks of owner, family primary and table primary move only here:
// when an address is added, changes its flags or goes.

#include "netinet/in_var.h"

#include <array>

#include "libkern/itable.h"
#include "net/if_family.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" void in_unnum_donor_ifa_op(int op, iff_t *iff, ifa_t *ifa);

namespace {

constexpr auto make_netmasks() {
  std::array<uint32_t, IN_HOST_BITS + 1> m{};
  for (int n = 0; n <= IN_HOST_BITS; n++) m[n] = htonl(n == 0 ? 0 : ~0u << (IN_HOST_BITS - n));
  return m;
}
constexpr auto kNetmasks = make_netmasks();

// ---- What an address record holds ----

// The 4 address bytes of a next hop: its route's prefix.
const uint8_t *nh_key(const void *nh) {
  const rnh_t *rnh = static_cast<const rnh_t *>(nh);
  if (rnh == nullptr || rnh->rnh_rt == nullptr) return nullptr;
  return reinterpret_cast<const uint8_t *>(rnh->rnh_rt->rt_prefix);
}

// Byte-wise, most significant first; a missing address sorts lowest.
int key_cmp(const uint8_t *a, const uint8_t *b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  return memcmp(a, b, 4);
}

const uint8_t *local_key(const ifa_t *a) { return nh_key(a->ifa_nh[IFA_NH_LOCAL]); }
const uint8_t *dest_key(const ifa_t *a) { return nh_key(a->ifa_nh[IFA_NH_DEST]); }

int addr_cmp(const ifa_t *a, const ifa_t *b) {
  if (int c = key_cmp(local_key(a), local_key(b))) return c;
  if (int c = key_cmp(dest_key(a), dest_key(b))) return c;
  return (a->ifa_rtb_id > b->ifa_rtb_id) - (a->ifa_rtb_id < b->ifa_rtb_id);
}

bool has_local(const ifa_t *a) { return a->ifa_nh[IFA_NH_LOCAL] != nullptr; }
bool has_dest(const ifa_t *a) { return a->ifa_nh[IFA_NH_DEST] != nullptr; }
bool flagged(const ifa_t *a, uint16_t f) { return (a->ifa_flags & f) != 0; }
void set_flag(ifa_t *a, uint16_t f) { a->ifa_flags = static_cast<uint16_t>(a->ifa_flags | f); }
void clear_flag(ifa_t *a, uint16_t f) { a->ifa_flags = static_cast<uint16_t>(a->ifa_flags & ~f); }

// Members of one group share a destination next hop; an address without
// one is alone.
bool same_group(const ifa_t *a, const ifa_t *b) {
  return has_dest(a) && a->ifa_nh[IFA_NH_DEST] == b->ifa_nh[IFA_NH_DEST];
}

bool on_loopback(const iff_t *iff) {
  return lodev != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev == lodev;
}
bool on_local_device(const iff_t *iff) {
  return iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr ||
         iff->iff_ifl->ifl_dev->ifd_index == 0;
}

// Eligible for the owner mark: a local next hop and not excluded.
bool owner_eligible(const ifa_t *a) { return has_local(a) && !flagged(a, IFAF_NO_PRIMARY); }

// Eligible for family primary: also no loopback-net address on the
// loopback device.
bool primary_eligible(const iff_t *iff, const ifa_t *a) {
  if (!owner_eligible(a)) return false;
  const uint8_t *k = local_key(a);
  return !(on_loopback(iff) && k != nullptr && k[0] == IN_LOOPBACKNET);
}

uint32_t key_word(const uint8_t *k) {
  uint32_t w = 0;
  if (k != nullptr) memcpy(&w, k, 4);
  return w;
}

struct rtb *table_of(const iff_t *iff) { return rt_table_get(IF_AF_INET, iff->iff_rtb_id); }

uint32_t ifl_index_of(const ifa_t *a) {
  const iff_t *f = a->ifa_iff;
  return f != nullptr && f->iff_ifl != nullptr ? f->iff_ifl->ifl_index : 0;
}

// The addresses a step changed as a side effect, each announced once.
struct changed_set {
  ifa_t *list[6] = {};
  int n = 0;
  void add(ifa_t *a) {
    if (a == nullptr) return;
    for (int i = 0; i < n; i++)
      if (list[i] == a) return;
    list[n++] = a;
  }
  void announce(const ifa_t *except) {
    for (int i = 0; i < n; i++)
      if (list[i] != except) ifa_changed_secondary(list[i]);
  }
};

// ---- The table primary ----

// Makes `a` (or nothing) the table's primary and copies its address into
// the table's address record.
void set_table_primary(struct rtb *rtb, ifa_t *a, changed_set &changed) {
  ifa_t *old = rtb->rtb_primary_ifa;
  if (old == a) return;
  if (old != nullptr) {
    clear_flag(old, IFAF_TABLE_PRIMARY);
    changed.add(old);
  }
  rtb->rtb_primary_ifa = a;
  rtb->rtb_primary_loopback = a != nullptr && on_loopback(a->ifa_iff);
  if (a != nullptr) {
    set_flag(a, IFAF_TABLE_PRIMARY);
    changed.add(a);
  }
  if (rtb->rtb_addr != nullptr) {
    auto *sin = reinterpret_cast<struct sockaddr_in *>(rtb->rtb_addr);
    sin->sin_addr.s_addr = a != nullptr ? key_word(local_key(a)) : INADDR_ANY;
  }
}

// After `iff` got `a` as its new primary: whether the table's primary
// moves to it.
bool table_primary_moves(struct rtb *rtb, iff_t *iff) {
  const ifa_t *tp = rtb->rtb_primary_ifa;
  if (tp == nullptr || on_loopback(iff) || tp->ifa_iff == iff) return true;
  const iff_t *def = *rtb_primary_iff(rtb);
  if (rtb->rtb_primary_loopback || tp->ifa_iff == def) return false;
  return iff == def || iff->iff_ifl->ifl_index <= ifl_index_of(tp);
}

// The first IPv4 family, in index order, that has a primary, is not on
// the local device and uses the table.
ifa_t *first_table_family_primary(const struct rtb *rtb) {
  if (iftable[IF_AF_INET] == nullptr) return nullptr;
  uint32_t prev = 0, idx = 0;
  bool first = true;
  for (;;) {
    auto *f = static_cast<iff_t *>(
        itable32_getnext(iftable[IF_AF_INET], first ? nullptr : &prev, &idx, ITABLE_WALK_ALL));
    if (f == nullptr) return nullptr;
    first = false;
    prev = idx;
    if (f->iff_primary != nullptr && !on_local_device(f) && f->iff_rtb_id == rtb->rtb_id)
      return f->iff_primary;
  }
}

// ---- The family primary ----

// The first eligible address, or the first eligible one with the
// configured-primary flag when `want_conf` and there is one.
ifa_t *pick_primary(iff_t *iff, bool want_conf) {
  ifa_t *first = nullptr;
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    if (!primary_eligible(iff, a)) continue;
    if (!want_conf || flagged(a, IFAF_CONF_PRIMARY)) return a;
    if (first == nullptr) first = a;
  }
  return first;
}

// Whether `a` should replace the current primary `cur`.
bool better_primary(const ifa_t *a, const ifa_t *cur) {
  if (cur == nullptr) return true;
  bool ac = flagged(a, IFAF_CONF_PRIMARY), cc = flagged(cur, IFAF_CONF_PRIMARY);
  if (ac != cc) return ac;
  if (int c = key_cmp(local_key(a), local_key(cur))) return c < 0;
  return key_cmp(dest_key(a), dest_key(cur)) < 0;
}

void set_family_primary(iff_t *iff, ifa_t *a, changed_set &changed) {
  ifa_t *old = iff->iff_primary;
  if (old != nullptr) {
    clear_flag(old, IFAF_CURRENT_PRIMARY);
    changed.add(old);
  }
  iff->iff_primary = a;
  if (a != nullptr) {
    set_flag(a, IFAF_CURRENT_PRIMARY);
    changed.add(a);
  }
}

// ---- Groups ----

ifa_t *group_holder(const ifa_t *leader, const ifa_t *except) {
  for (ifa_t *m = const_cast<ifa_t *>(leader); m != nullptr; m = m->ifa_next)
    if (m != except && m->ifa_subnet == leader && flagged(m, IFAF_SUBNET_OWNER)) return m;
  return nullptr;
}

void move_owner(ifa_t *from, ifa_t *to, changed_set &changed) {
  if (from == to) return;
  if (from != nullptr) {
    clear_flag(from, IFAF_SUBNET_OWNER);
    changed.add(from);
  }
  if (to != nullptr) {
    set_flag(to, IFAF_SUBNET_OWNER);
    changed.add(to);
  }
}

// The member of the group led by `leader` that should own it: the first
// eligible member, or the first eligible member with the preferred flag
// when the first lacks it.
ifa_t *owner_candidate(ifa_t *leader, const ifa_t *except) {
  ifa_t *first = nullptr;
  for (ifa_t *m = leader; m != nullptr; m = m->ifa_next) {
    if (m == except || m->ifa_subnet != leader || !owner_eligible(m)) continue;
    if (flagged(m, IFAF_PREFERRED)) return m;
    if (first == nullptr) first = m;
  }
  return first;
}

// Where `ifa` enters the list, and the first member of its group.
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
    if (c == 0) panic("in_ifaadd duplicate");
    if (!placed && c < 0) {
      at.link = pp;
      placed = true;
    }
    if (at.group_first == nullptr && same_group(ifa, e)) at.group_first = e;
    if (placed && at.group_first != nullptr) break;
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

// Step 3 of an insertion: whether the new record takes the owner mark
// from `holder` (the member that has it, if any).
bool takes_owner_mark(ifa_t *ifa, ifa_t *leader, bool alone, bool first, ifa_t *holder) {
  if (!has_dest(ifa)) return false;
  if (alone) return !flagged(ifa, IFAF_NO_PRIMARY);
  if (first)
    return flagged(ifa, IFAF_PREFERRED) ||
           (!flagged(ifa, IFAF_NO_PRIMARY) && (holder == nullptr || !flagged(holder, IFAF_PREFERRED)));
  if (flagged(ifa, IFAF_PREFERRED) && !flagged(leader, IFAF_PREFERRED)) return true;
  const rnh_t *dest = static_cast<const rnh_t *>(leader->ifa_nh[IFA_NH_DEST]);
  return dest != nullptr && dest->rnh_ifa == leader && flagged(leader, IFAF_NO_PRIMARY);
}

}  // namespace

extern "C" {

const uint32_t in_netmask[IN_HOST_BITS + 1] = {
    kNetmasks[0],  kNetmasks[1],  kNetmasks[2],  kNetmasks[3],  kNetmasks[4],  kNetmasks[5],
    kNetmasks[6],  kNetmasks[7],  kNetmasks[8],  kNetmasks[9],  kNetmasks[10], kNetmasks[11],
    kNetmasks[12], kNetmasks[13], kNetmasks[14], kNetmasks[15], kNetmasks[16], kNetmasks[17],
    kNetmasks[18], kNetmasks[19], kNetmasks[20], kNetmasks[21], kNetmasks[22], kNetmasks[23],
    kNetmasks[24], kNetmasks[25], kNetmasks[26], kNetmasks[27], kNetmasks[28], kNetmasks[29],
    kNetmasks[30], kNetmasks[31], kNetmasks[32]};

bool in_ifa_local(const ifa_t *ifa, struct in_addr *out) {
  const uint8_t *k = ifa != nullptr ? local_key(ifa) : nullptr;
  if (k == nullptr) return false;
  if (out != nullptr) out->s_addr = key_word(k);
  return true;
}

ifa_t *in_ifaadd(iff_t *iff, ifa_t *ifa) {
  insertion at = find_insertion(iff, ifa);
  ifa->ifa_iff = iff;
  ifa->ifa_next = *at.link;
  *at.link = ifa;

  // Leadership.
  ifa_t *g = at.group_first;
  bool alone = g == nullptr, first = !alone && inserted_before(ifa, g);
  ifa_t *old_leader = alone ? nullptr : g->ifa_subnet;
  ifa->ifa_subnet = alone || first ? ifa : old_leader;
  ifa_t *holder = alone ? nullptr : group_holder(old_leader, ifa);
  // A destination next hop belongs to one table, so the members need no
  // comparison of table ids (the new record's may not be set yet: the
  // address request sets it once the link has added the address).
  if (first)
    for (ifa_t *m = ifa->ifa_next; m != nullptr; m = m->ifa_next)
      if (same_group(ifa, m)) m->ifa_subnet = ifa;

  // The owner mark.
  changed_set changed;
  bool mark_moved = false;
  if (takes_owner_mark(ifa, alone ? ifa : old_leader, alone, first, holder)) {
    move_owner(holder, ifa, changed);
    mark_moved = true;
  }

  // The family primary, then the table's.
  if (primary_eligible(iff, ifa) && better_primary(ifa, iff->iff_primary)) {
    set_family_primary(iff, ifa, changed);
    struct rtb *rtb = table_of(iff);
    if (rtb != nullptr && table_primary_moves(rtb, iff)) set_table_primary(rtb, ifa, changed);
  }

  in_unnum_donor_ifa_op(1, iff, ifa);
  changed.announce(ifa);
  if (!on_local_device(iff)) ifa_attached(ifa);

  if (!has_dest(ifa)) return nullptr;
  ifa_t *owner = mark_moved ? ifa : ifa->ifa_subnet;
  return flagged(owner, IFAF_NO_PRIMARY) ? nullptr : owner;
}

ifa_t *in_ifachangef(iff_t *iff, ifa_t *ifa) {
  if (!has_local(ifa)) return nullptr;
  changed_set changed;

  ifa_t *moved_to = nullptr;
  ifa_t *leader = ifa->ifa_subnet != nullptr ? ifa->ifa_subnet : ifa;
  ifa_t *holder = group_holder(leader, nullptr);
  ifa_t *candidate = owner_candidate(leader, nullptr);
  if (holder != nullptr && candidate != nullptr && holder != candidate) {
    move_owner(holder, candidate, changed);
    moved_to = candidate;
  }

  bool is_primary = iff->iff_primary == ifa;
  if (flagged(ifa, IFAF_CONF_PRIMARY) != is_primary) {
    ifa_t *old = iff->iff_primary;
    ifa_t *now = pick_primary(iff, true);
    if (now != old) {
      struct rtb *rtb = table_of(iff);
      bool table_too = old != nullptr && rtb != nullptr && rtb->rtb_primary_ifa == old;
      set_family_primary(iff, now, changed);
      if (table_too) set_table_primary(rtb, now, changed);
    }
  }

  in_unnum_donor_ifa_op(2, iff, ifa);
  changed.announce(ifa);
  return moved_to;
}

ifa_t *in_ifadelete(iff_t *iff, ifa_t *ifa) {
  ifa_t **pp = &iff->iff_addrs;
  while (*pp != nullptr && *pp != ifa) pp = &(*pp)->ifa_next;
  if (*pp == nullptr) return nullptr;
  if (!on_local_device(iff)) ifa_detaching(ifa);
  *pp = ifa->ifa_next;
  ifa->ifa_next = nullptr;

  changed_set changed;
  ifa_t *leader = ifa->ifa_subnet;
  if (leader == ifa) {
    ifa_t *next_leader = nullptr;
    for (ifa_t *m = *pp; m != nullptr; m = m->ifa_next) {
      if (m->ifa_subnet != ifa) continue;
      if (next_leader == nullptr) next_leader = m;
      m->ifa_subnet = next_leader;
    }
    leader = next_leader;
  }
  ifa->ifa_subnet = nullptr;

  ifa_t *new_owner = nullptr;
  if (flagged(ifa, IFAF_SUBNET_OWNER)) {
    clear_flag(ifa, IFAF_SUBNET_OWNER);
    new_owner = leader != nullptr ? owner_candidate(leader, nullptr) : nullptr;
    move_owner(nullptr, new_owner, changed);
  }

  if (iff->iff_primary == ifa) {
    clear_flag(ifa, IFAF_CURRENT_PRIMARY);
    iff->iff_primary = nullptr;
    ifa_t *now = pick_primary(iff, flagged(ifa, IFAF_CONF_PRIMARY));
    set_family_primary(iff, now, changed);
    struct rtb *rtb = table_of(iff);
    if (rtb != nullptr && rtb->rtb_primary_ifa == ifa) {
      ifa_t *tp = now;
      const iff_t *def = *rtb_primary_iff(rtb);
      if (tp == nullptr && def != nullptr) tp = def->iff_primary;
      if (tp == nullptr) tp = first_table_family_primary(rtb);
      set_table_primary(rtb, tp, changed);
    }
  }

  in_unnum_donor_ifa_op(3, iff, ifa);
  changed.announce(ifa);
  return new_owner;
}

ifa_t *in_ifaget(iff_t *iff, const void *dst, uint16_t dstlen, const void *local,
                 uint16_t locallen) {
  auto matches = [](const void *nh, const void *want, uint16_t len) {
    const uint8_t *k = nh_key(nh);
    if (nh == nullptr) return len == 0;
    return len != 0 && want != nullptr && k != nullptr && memcmp(k, want, 4) == 0;
  };
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
    if (matches(a->ifa_nh[IFA_NH_DEST], dst, dstlen) &&
        matches(a->ifa_nh[IFA_NH_LOCAL], local, locallen))
      return a;
  return nullptr;
}

int in_iffconfig_check(int op, const struct iffconfig_req *req, uint32_t min_mtu, struct iff_filter **filter) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  if (op == IFOP_DELETE) return 0;
  if (req == nullptr || req->ifr_af != AF_INET_CODE) return EPROTONOSUPPORT;
  if (req->ifr_mtu >= 1 && req->ifr_mtu < min_mtu) return EINVAL;
  if (*filter == nullptr) *filter = req->ifr_filter;
  return 0;
}

ifa_t *in_ifagetnext(iff_t *iff, const void *dst, uint16_t dstlen, const void *local,
                     uint16_t locallen) {
  if (dstlen == 0 && locallen == 0) return iff->iff_addrs;
  const uint8_t *lk = locallen != 0 ? static_cast<const uint8_t *>(local) : nullptr;
  const uint8_t *dk = dstlen != 0 ? static_cast<const uint8_t *>(dst) : nullptr;
  // The first address above the key: a walk that names an address that
  // has gone in the meantime goes on with the next one, and skips none.
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    int c = key_cmp(local_key(a), lk);
    if (c == 0) c = key_cmp(dest_key(a), dk);
    if (c > 0) return a;
  }
  return nullptr;
}

}  // extern "C"

// ---- Address checks ----

namespace {

// One address of a request: present when its length is not 0.
struct req_addr {
  bool given;
  uint16_t len;
  uint32_t host;  // host byte order
};

req_addr req_of(uint16_t len, const void *p) {
  req_addr r{len != 0 && p != nullptr, len, 0};
  if (r.given) {
    uint32_t w;
    memcpy(&w, p, 4);
    r.host = ntohl(w);
  }
  return r;
}

uint32_t host_mask(unsigned len) { return ntohl(in_netmask[len]); }
bool below_class_d(uint32_t host) { return (host >> 24) <= 223; }

// The prefix length of the route of a group's destination next hop, or -1.
int group_dest_plen(const ifa_t *group) {
  if (group == nullptr || group->ifa_nh[IFA_NH_DEST] == nullptr) return -1;
  const rnh_t *nh = static_cast<const rnh_t *>(group->ifa_nh[IFA_NH_DEST]);
  return nh->rnh_rt != nullptr ? nh->rnh_rt->rt_plen : -1;
}

void put_out(struct in_addr *out, uint32_t host) {
  if (out != nullptr) out->s_addr = htonl(host);
}

int check_subnet(const ifa_t *group, uint16_t plen, const req_addr &dst, const req_addr &local,
                 const req_addr &bcast, struct in_addr *ob, struct in_addr *ob2) {
  if (!dst.given || !local.given) return EDESTADDRREQ;
  if (dst.len > 31 || (plen != 0 && dst.len != plen)) return EADDRNOTAVAIL;
  uint32_t mask = host_mask(dst.len), net = dst.host & mask, all_ones = net | ~mask;
  if ((local.host & mask) != net) return EADDRNOTAVAIL;
  if (dst.len != 31) {
    if (local.host != 0 && (local.host == net || local.host == all_ones)) return EADDRNOTAVAIL;
  } else if (bcast.given) {
    return EADDRNOTAVAIL;
  }
  int gplen = group_dest_plen(group);
  if (gplen >= 0 && gplen != dst.len) return EADDRNOTAVAIL;
  if (bcast.given) {
    if (bcast.host != net && bcast.host != all_ones && bcast.host != INADDR_BROADCAST)
      return EADDRNOTAVAIL;
    put_out(ob, bcast.host);
    put_out(ob2, bcast.host ^ ~mask);
  } else if (dst.len == 31) {
    // Both addresses of a /31 are hosts: the pair has no broadcast form.
    put_out(ob, 0);
    put_out(ob2, 0);
  } else {
    put_out(ob, all_ones);
    put_out(ob2, net);
  }
  return 0;
}

int check_p2p(const ifa_t *group, uint16_t plen, const req_addr &dst, const req_addr &local,
              const req_addr &bcast, struct in_addr *ob, struct in_addr *ob2) {
  if (!dst.given && !local.given) return EDESTADDRREQ;
  uint32_t mask = ~0u;  // the last mask a check used
  uint32_t lhost = local.given ? local.host : 0;
  if (dst.given && dst.len >= 1 && dst.len <= 30) {
    mask = host_mask(dst.len);
    uint32_t all_ones = dst.host | ~mask;
    if ((dst.host & ~mask) != 0) return EADDRNOTAVAIL;
    if ((lhost & mask) != dst.host || lhost == dst.host || lhost == all_ones) return EADDRNOTAVAIL;
  }
  if (plen != 0 && plen != IN_HOST_BITS && dst.given && local.given) {
    mask = host_mask(plen);
    if ((dst.host & mask) != (local.host & mask)) return EADDRNOTAVAIL;
  }
  int gplen = group_dest_plen(group);
  if (gplen >= 0 && dst.given && gplen != dst.len) return EADDRNOTAVAIL;
  if (bcast.given) {
    if (bcast.host != dst.host && bcast.host != (dst.host | ~mask)) return EADDRNOTAVAIL;
    put_out(ob, bcast.host);
    put_out(ob2, bcast.host ^ ~mask);
  } else {
    put_out(ob, 0);
    put_out(ob2, 0);
  }
  return 0;
}

int check_host(const req_addr &dst, const req_addr &local, const req_addr &bcast,
               struct in_addr *ob, struct in_addr *ob2) {
  if (bcast.given) return EADDRNOTAVAIL;
  if (dst.given && (dst.len != IN_HOST_BITS || (local.given && local.host != dst.host)))
    return EADDRNOTAVAIL;
  if (!dst.given && !local.given) return EDESTADDRREQ;
  put_out(ob, 0);
  put_out(ob2, 0);
  return 0;
}

}  // namespace

extern "C" {

int in_chkaddrs(int ifclass, const ifa_t *group, uint16_t plen, uint16_t dstlen, const void *dst,
                uint16_t locallen, const void *local, uint16_t bcastlen, const void *bcast,
                struct in_addr *obcast, struct in_addr *obcast2) {
  if (ifclass < IN_IFCLASS_SUBNET || ifclass > IN_IFCLASS_HOST) panic("in_chkaddrs bad ifclass");
  req_addr d = req_of(dstlen, dst), l = req_of(locallen, local), b = req_of(bcastlen, bcast);
  if (l.given && (l.len != IN_HOST_BITS || !below_class_d(l.host))) return EADDRNOTAVAIL;
  if (d.given && (d.len > IN_HOST_BITS || !below_class_d(d.host))) return EADDRNOTAVAIL;
  if (b.given && b.len != IN_HOST_BITS) return EADDRNOTAVAIL;
  switch (ifclass) {
    case IN_IFCLASS_SUBNET: return check_subnet(group, plen, d, l, b, obcast, obcast2);
    case IN_IFCLASS_P2P: return check_p2p(group, plen, d, l, b, obcast, obcast2);
    default: return check_host(d, l, b, obcast, obcast2);
  }
}

int in_ifareq_lengths(uint16_t plen, uint16_t len1, uint16_t len2, uint16_t len3, uint16_t len4,
                      uint16_t len5) {
  for (uint16_t len : {plen, len1, len2, len3, len4, len5})
    if (len > IN_HOST_BITS) return EINVAL;
  return 0;
}

void in_socktrim(struct sockaddr_in *mask) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&mask->sin_addr);
  mask->sin_len = 0;
  for (int i = 3; i >= 0; i--) {
    if (b[i] != 0) {
      mask->sin_len = static_cast<uint8_t>(offsetof(struct sockaddr_in, sin_addr) + i + 1);
      break;
    }
  }
}

}  // extern "C"

// ---- Source addresses ----

namespace {

constexpr unsigned kMplsFamily = 37;

// The local address of a family's primary, when it has one with a local
// next hop.
bool family_primary(iff_t *iff, struct in_addr *out) {
  return iff != nullptr && in_ifa_local(iff_primary_addr(iff), out);
}

iff_t *inet_family_of(uint32_t ifl_index) {
  ifl_t *ifl = ifl_index != 0 ? ifl_lookup_index(ifl_index) : nullptr;
  return ifl != nullptr ? iff_find(ifl, IF_AF_INET) : nullptr;
}

bool uses_table(const iff_t *iff, const struct rtb *rtb) {
  return rtb == nullptr || iff->iff_rtb_id == rtb->rtb_id;
}

// Rule 1: packets through ordinary next hops take the table's address.
bool table_address_applies(const struct rtb *rtb, const rnh_t *nh, int flag) {
  if (rtb == nullptr || nh == nullptr || flag != 0 || ip_local_address_selection == 0 ||
      (rtb->rtb_flags & RTBF_PRIVATE1) || rtb->rtb_addr == nullptr)
    return false;
  if (nh->rnh_type >= RNH_LOCAL && nh->rnh_type <= RNH_MDISCARD) return false;
  if (rnh_is_indr_multirt(nh)) return false;
  if (nh->rnh_type == RNH_RESOLVE && nh->rnh_rt != nullptr) {
    uint32_t w = key_word(reinterpret_cast<const uint8_t *>(nh->rnh_rt->rt_prefix));
    if (in_is_multicast(w)) return false;
  }
  return true;
}

// Rule 3: the address the next hop itself names, or its family's.
bool next_hop_source(const struct rtb *rtb, const rnh_t *nh, struct in_addr *out) {
  iff_t *iff = nh->rnh_iff;
  if ((rtb == nullptr || (iff != nullptr && uses_table(iff, rtb))) && nh->rnh_ifa != nullptr &&
      in_ifa_local(nh->rnh_ifa, out))
    return true;
  if (nh->rnh_type == RNH_COMPOSITE)
    panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_type != RNH_COMPOSITE", __FILE__,
          __LINE__);
  if (iff == nullptr || on_local_device(iff)) return false;
  if (uses_table(iff, rtb) && family_primary(iff, out)) return true;
  if (iff->iff_af != kMplsFamily) return false;
  iff_t *inet = iff_find(iff->iff_ifl, IF_AF_INET);
  if (inet == nullptr || !(rtb == nullptr || uses_table(iff, rtb) || uses_table(inet, rtb)))
    return false;
  return family_primary(inet, out);
}

}  // namespace

extern "C" {

int ip_local_address_selection;

}  // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, local_address_selection, CTLFLAG_RW, &ip_local_address_selection, 0,
           "Source packets through ordinary next hops from the route table's primary address");

extern "C" {

struct in_addr *in_primary(struct in_addr *out, struct rtb *rtb, rnh_t *nh, uint32_t out_ifl,
                           uint32_t fallback_ifl, int flag) {
  if (table_address_applies(rtb, nh, flag)) {
    *out = reinterpret_cast<const struct sockaddr_in *>(rtb->rtb_addr)->sin_addr;
    return out;
  }
  if (out_ifl != 0 && family_primary(inet_family_of(out_ifl), out)) return out;
  if (nh != nullptr && next_hop_source(rtb, nh, out)) return out;
  if (fallback_ifl != 0 && family_primary(inet_family_of(fallback_ifl), out)) return out;
  out->s_addr = rtb != nullptr && rtb->rtb_addr != nullptr
                    ? reinterpret_cast<const struct sockaddr_in *>(rtb->rtb_addr)->sin_addr.s_addr
                    : INADDR_ANY;
  return out;
}

}  // extern "C"
