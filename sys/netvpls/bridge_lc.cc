// Line-card flood next hops. The line-card driver names the line-card
// instances and the unit-to-instance map; each registered instance has its
// interface next hop and a route to it in the private VPLS table. A VPLS
// instance counts its CE units per line-card instance; the line-card
// instances with members are the components of the VPLS instance's
// line-card flood next hop, whose route in the private table is keyed by
// the instance's flood token. The flood next hop is made with its first
// component, changed in place and released with its last.

#include "netvpls/bridge_lc.h"

#include "net/nh_flood.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netvpls/vpls_flood_nh.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_rtb.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Keeps, for each VPLS instance, a flood next hop whose components are the next hops of the
// line-card instances its units sit on. A component is wanted while the line-card instance is
// registered and the count of member units on it is above 0, so registration and joins may come in
// either order. The table instance_to_lc holds the registered instances; the counts and the flood
// next hop live in the vpls_flood_state of each VPLS instance. The driver has to call
// bridge_lc_register first, since it sets the map and the bounds the other calls test against.
bridge_lc_instance_fn *bridge_get_lc_instance;
uint32_t bridge_max_lc_instances;

namespace {

constexpr uint16_t kPrivateTable = 1;
constexpr uint16_t kRoutePlen = 51;
constexpr uint8_t kInstanceRtType = 7, kFloodRtType = 3;
constexpr uint16_t kFloodFlags = 0x0020, kTokenFlags = 0x2020;
constexpr uint64_t kLcInstanceFlag = 0x4000000;

struct lc_instance {
  iff_t *iff;
  rnh_t *nh;  // its interface next hop
  rtentry_t *rt;
};

// Indexed by line-card instance number. The table only grows, and a null nh marks an entry as not
// registered.
struct lc_instance *instance_to_lc;
uint32_t ninstances;  // entries of instance_to_lc

// Valid only for next hops that came from vpls_alloc_flood_nh.
struct rnh_flood *as_flood(rnh_t *nh) { return reinterpret_cast<struct rnh_flood *>(nh); }

struct rtb *private_table() { return rt_table_get(AF_VPLS, kPrivateTable); }

// {0xFFFFFFFF, 24-bit big-endian value << 5}, prefix length 51.
void route_key(uint8_t (&key)[8], uint32_t value) {
  // The 32 one bits and the upper 19 bits of the 24-bit field make up the prefix of 51, so a value
  // must fit in 19 bits to stay distinct. Value 3 becomes 0x60 and the key ff ff ff ff 00 00 60
  // 00.
  const uint32_t v = value << 5;
  memset(key, 0xff, 4);
  key[4] = static_cast<uint8_t>(v >> 16);
  key[5] = static_cast<uint8_t>(v >> 8);
  key[6] = static_cast<uint8_t>(v);
  key[7] = 0;
}

struct lc_instance *registered(uint32_t n) {
  return n < ninstances && instance_to_lc[n].nh != nullptr ? &instance_to_lc[n] : nullptr;
}

struct vpls_flood_state *flood_state(struct vpls_rtb_aux *a) { return &a->vaux_flood; }

// The instance's member counts, made on first use.
uint32_t *member_counts(struct vpls_flood_state *s) {
  // Sized once, by the instance count of that moment. lc_nmembers remembers the size, and callers
  // check their instance number against it before they index the array.
  if (s->lc_members == nullptr && bridge_max_lc_instances != 0) {
    s->lc_members = static_cast<uint32_t *>(
        malloc(bridge_max_lc_instances * sizeof(uint32_t), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
    if (s->lc_members != nullptr) s->lc_nmembers = bridge_max_lc_instances;
  }
  return s->lc_members;
}

void drop_component(uint32_t index) { vpls_flood_component_walk(&index, 1, 0); }

// The first component makes the flood next hop, its member array and, at the end, its route. Later
// components extend the array in place and only send the change, because the route already leads
// to the same next hop.
int add_to_lc_flood_nh(struct vpls_rtb_aux *a, const struct lc_instance *lc) {
  rnh_t *nh = lc->nh;
  const char *fn = "add_to_lc_flood_nh";
  struct rtb *priv = private_table();
  if (priv == nullptr) return ENOENT;
  struct vpls_flood_state *s = flood_state(a);
  const bool made = s->lc_nh == nullptr;
  if (made) {
    rnh_t *flood = nullptr;
    if (int error = vpls_alloc_flood_nh(priv, lc->iff, &flood)) {
      kern_log(LOG_ERR, "%s error allocating flood NH\n", fn);
      return error;
    }
    auto *members = static_cast<uint32_t *>(
        malloc(bridge_max_lc_instances * sizeof(uint32_t) + 1, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
    if (members == nullptr) {
      kern_log(LOG_ERR, "%s No memory allocating flood NH\n", fn);
      priv->rtb_refcnt--;
      rnh_free(flood);
      return ENOMEM;
    }
    as_flood(flood)->rnhf_members = members;
    as_flood(flood)->rnhf_count = 0;
    s->lc_nh = flood;
  }
  struct rnh_flood *f = as_flood(s->lc_nh);
  if (f->rnhf_count >= bridge_max_lc_instances) return ENOSPC;
  f->rnhf_members[f->rnhf_count++] = nh->rnh_index;
  // Members are stored by index, so the hold is what keeps the next hop alive while the array
  // names it.
  rnh_hold(nh);
  if (!made) return vpls_pfe_send_flood_NH(s->lc_nh, 2);

  struct rtb *rtb = rt_table_get(AF_VPLS, a->table_id);
  const struct vpls_rtb *v = rtb != nullptr ? vpls_rtb_of(rtb) : nullptr;
  uint8_t key[8];
  route_key(key, v != nullptr ? v->vrtb_flood_token : 0);
  const uint16_t flags = v != nullptr && (v->vrtb_flags & VRTB_F_TOKENS) ? kTokenFlags : kFloodFlags;
  rnh_attach(s->lc_nh);
  s->lc_rt = rt_add(priv, kRoutePlen, key, 0, kFloodRtType, 0, flags, s->lc_nh, nullptr);
  if (s->lc_rt == nullptr) {
    kern_log(LOG_ERR, "%s Error adding route NH\n", fn);
    rnh_t *flood = s->lc_nh;
    s->lc_nh = nullptr;
    rnh_detach(flood);
    vpls_flood_component_walk(f->rnhf_members, f->rnhf_count, 0);
    free(f->rnhf_members, M_RTNEXTHOP);
    f->rnhf_members = nullptr;
    f->rnhf_count = 0;
    return ENOMEM;
  }
  return 0;
}

// The line-card flood next hop and its route gone; the route's delete
// releases the next hop.
void release_lc_flood(struct rtb *priv, struct vpls_flood_state *s) {
  // Copes with either part missing, so it also serves a VPLS instance that never had a line-card
  // flood next hop.
  if (s->lc_nh != nullptr) {
    struct rnh_flood *f = as_flood(s->lc_nh);
    if (f->rnhf_count != 0) vpls_flood_component_walk(f->rnhf_members, f->rnhf_count, 0);
    free(f->rnhf_members, M_RTNEXTHOP);
    // The next hop outlives its array until the route is deleted below, so it must show no members
    // in between.
    f->rnhf_members = nullptr;
    f->rnhf_count = 0;
  }
  if (s->lc_rt != nullptr && priv != nullptr) rt_delete(priv, s->lc_rt);
  s->lc_nh = nullptr;
  s->lc_rt = nullptr;
}

void remove_from_lc_flood_nh(struct vpls_rtb_aux *a, rnh_t *nh) {
  const char *fn = "remove_from_lc_flood_nh";
  struct vpls_flood_state *s = flood_state(a);
  struct rnh_flood *f = s->lc_nh != nullptr ? as_flood(s->lc_nh) : nullptr;
  unsigned at = 0;
  while (f != nullptr && at < f->rnhf_count && f->rnhf_members[at] != nh->rnh_index) at++;
  // Also reached when an earlier add failed, since the callers that add a component ignore the
  // result.
  if (f == nullptr || at == f->rnhf_count) {
    kern_log(LOG_ERR, "%s Nexthop not found!\n", fn);
    return;
  }
  drop_component(f->rnhf_members[at]);
  // Closes the gap and keeps the order: with members 10, 20, 30 and 20 leaving, one entry moves
  // down and 10, 30 remain.
  memmove(&f->rnhf_members[at], &f->rnhf_members[at + 1], (f->rnhf_count - at - 1) * sizeof(uint32_t));
  f->rnhf_count--;
  if (f->rnhf_count != 0) {
    (void)vpls_pfe_send_flood_NH(s->lc_nh, 2);
    return;
  }
  // An empty flood next hop is not kept; the next member makes a new one with a new route.
  release_lc_flood(private_table(), s);
}

// The line-card instance of a CE unit when the platform has line cards.
bool lc_of(iff_t *iff, uint32_t *n) {
  if (bridge_get_lc_instance == nullptr || qrv_lcs_per_nic() == 0 || qrv_ports_per_lc() == 0) return false;
  if (iff == nullptr || iff->iff_ifl == nullptr) return false;
  *n = bridge_get_lc_instance(iff->iff_ifl);
  return *n < bridge_max_lc_instances;
}

struct vpls_rtb_aux *instance_of(const iff_t *iff) {
  struct rtb *rtb = rt_table_get(AF_VPLS, iff->iff_rtb_id);
  return rtb != nullptr ? get_vpls_rtb_aux(rtb->rtb_id) : nullptr;
}

}  // namespace

extern "C" {

void bridge_lc_register(bridge_lc_instance_fn *instance_for_ifl, uint32_t count) {
  bridge_get_lc_instance = instance_for_ifl;
  bridge_max_lc_instances = count;
  // A smaller count lowers the maximum but leaves the table alone: after 8 and then 4, ninstances
  // stays 8 while lc_of accepts only 0 to 3.
  if (count <= ninstances) return;
  // M_WAITOK may sleep but does not return null, so the result is not tested and the caller must
  // be able to sleep. The zeroed tail reads as unregistered instances.
  auto *grown = static_cast<struct lc_instance *>(malloc(count * sizeof(struct lc_instance), M_RTNEXTHOP, M_WAITOK | M_ZERO));
  if (instance_to_lc != nullptr) {
    memcpy(grown, instance_to_lc, ninstances * sizeof(struct lc_instance));
    free(instance_to_lc, M_RTNEXTHOP);
  }
  instance_to_lc = grown;
  ninstances = count;
}

int bridge_lc_instance_register(uint32_t n, iff_t *iff) {
  const char *fn = "bridge_lc_instance_register";
  if (iff == nullptr || iff->iff_ifl == nullptr) return EINVAL;
  if (n < ninstances && instance_to_lc[n].iff != nullptr) {
    kern_log(LOG_ERR, "%s Failed to register LC instance! Already exists\n", fn);
    return EEXIST;
  }
  struct rtb *priv = private_table();
  // Without a private table nothing is recorded and the call still returns 0.
  if (priv == nullptr) return 0;
  if (n >= ninstances) return EINVAL;  // beyond the numbering the driver registered
  struct lc_instance *lc = &instance_to_lc[n];
  KASSERT(lc->nh == nullptr, ("%s: a next hop without its instance", fn));
  rnh_t *nh = nullptr;
  uint32_t flags = 0;
  if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr) return EOPNOTSUPP;
  if (int error = iff->iff_procs->nhrequest(priv, iff, 2, 0, 0, nullptr, 0, iff->iff_ifl->ifl_index, 0, &flags,
                                            nullptr, &nh))
    return error;
  if (nh == nullptr) return ENOENT;
  struct vpls_iff_aux *aux = vpls_iff_aux_table(iff->iff_ifl->ifl_index);
  // Saved so that both can be put back if the route cannot be added.
  const uint32_t old_token = aux != nullptr ? aux->viff_token : 0;
  const uint32_t old_flags = iff->iff_flags;
  // The token equals the value in the route key below. The shift by one gives instance 0 the value
  // 1, so no instance uses 0.
  if (aux != nullptr) aux->viff_token = n + 1;
  iff->iff_flags |= kLcInstanceFlag;
  uint8_t key[8];
  route_key(key, n + 1);
  rtentry_t *rt = rt_add(priv, kRoutePlen, key, 0, kInstanceRtType, iff->iff_ifl->ifl_index, kTokenFlags, nh, nullptr);
  if (rt == nullptr) {
    kern_log(LOG_ERR, "%s Error adding route\n", fn);
    // The token and the flag go back; the next hop is the family's own,
    // which the request lent without a reference, so it stays with it.
    if (aux != nullptr) aux->viff_token = old_token;
    iff->iff_flags = (iff->iff_flags & ~kLcInstanceFlag) | (old_flags & kLcInstanceFlag);
    return ENOMEM;
  }
  // Filled in only once the route exists, because registered() takes a non-null nh as the sign of
  // a complete entry.
  lc->iff = iff;
  lc->nh = nh;
  lc->rt = rt;
  // Units that joined before this registration were counted without a component, which is added
  // now. A failed add does not fail the registration.
  for (struct vpls_rtb_aux *a = vpls_get_rtb_aux_least(); a != nullptr; a = vpls_get_rtb_aux_next(a)) {
    struct vpls_flood_state *s = flood_state(a);
    if (s->lc_members != nullptr && n < s->lc_nmembers && s->lc_members[n] != 0) (void)add_to_lc_flood_nh(a, lc);
  }
  return 0;
}

void bridge_lc_instance_unregister(uint32_t n) {
  struct lc_instance *lc = registered(n);
  if (lc == nullptr) {
    kern_log(LOG_ERR, "%s Already unregistered\n", "bridge_lc_instance_unregister");
    return;
  }
  // The flood next hops let go first, while lc still names the next hop to look for. The member
  // counts stay, so a later registration puts the components back.
  for (struct vpls_rtb_aux *a = vpls_get_rtb_aux_least(); a != nullptr; a = vpls_get_rtb_aux_next(a)) {
    struct vpls_flood_state *s = flood_state(a);
    if (s->lc_members != nullptr && n < s->lc_nmembers && s->lc_members[n] != 0) remove_from_lc_flood_nh(a, lc->nh);
  }
  if (struct rtb *priv = private_table(); priv != nullptr && lc->rt != nullptr) rt_delete(priv, lc->rt);
  *lc = {};
}

iff_t *bridge_lc_instance(uint32_t n) {
  const struct lc_instance *lc = registered(n);
  return lc != nullptr ? lc->iff : nullptr;
}

void bridge_lc_flood_nexthop_record(iff_t *iff) {
  uint32_t n = 0;
  if (!lc_of(iff, &n)) return;
  struct vpls_rtb_aux *a = instance_of(iff);
  if (a == nullptr) return;
  struct vpls_flood_state *s = flood_state(a);
  uint32_t *counts = member_counts(s);
  if (counts == nullptr || n >= s->lc_nmembers) return;
  // Only the first member touches the flood next hop. The count rises even when the instance is
  // not registered or the add fails, so joins and leaves stay paired: three joins make one
  // component, and the third leave removes it.
  if (counts[n] == 0)
    if (const struct lc_instance *lc = registered(n)) (void)add_to_lc_flood_nh(a, lc);
  counts[n]++;
}

void bridge_lc_flood_nexthop_remove(iff_t *iff) {
  uint32_t n = 0;
  if (!lc_of(iff, &n)) return;
  struct vpls_rtb_aux *a = instance_of(iff);
  if (a == nullptr) return;
  struct vpls_flood_state *s = flood_state(a);
  // A leave without a counted join is ignored; it would otherwise wrap the unsigned count.
  if (s->lc_members == nullptr || n >= s->lc_nmembers || s->lc_members[n] == 0) return;
  if (--s->lc_members[n] == 0)
    if (const struct lc_instance *lc = registered(n)) remove_from_lc_flood_nh(a, lc->nh);
}

void bridge_lc_instance_free(struct vpls_rtb_aux *a) {
  struct vpls_flood_state *s = flood_state(a);
  release_lc_flood(private_table(), s);
  if (s->lc_members != nullptr) free(s->lc_members, M_RTNEXTHOP);
  // Reset so that a second call finds nothing to free and a later join starts with fresh counts.
  s->lc_members = nullptr;
  s->lc_nmembers = 0;
}

}  // extern "C"
