// The dependency references that the routes of a VPLS table hold: a per-CE
// flood route holds its unit, a token-keyed route of a bridge-domain token
// holds the token, a MAC learned by hardware holds its unit under
// user-space learning, and on the products that learn in hardware both
// hold their bridge domain. An add takes one reference, a delete gives it
// back, a change moves none (but the unit of a learned MAC).

#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_token.h"

namespace {

constexpr uint16_t kPlenCe = 32, kPlenToken = 51, kPlenHwMac = 80;
constexpr uint16_t kTokenKeyed = 0x2000;  // route flag
constexpr uint32_t kNoUnit = 0xFFFFFFFF;

const uint8_t *key(const rtentry_t *rt) { return reinterpret_cast<const uint8_t *>(rt->rt_prefix); }

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The token of a prefix-51 key: after 4 bytes, shifted left by 5 in 24 bits.
uint32_t key_token(const rtentry_t *rt) {
  const uint8_t *k = key(rt) + 4;
  return (static_cast<uint32_t>(k[0]) << 16 | static_cast<uint32_t>(k[1]) << 8 | k[2]) >> 5;
}

// Bits 16-18 of the token: 0 kind 1, 1 kind 2, 2 kind 4, the rest kind 3.
int token_kind(uint32_t token) {
  switch ((token >> 16) & 7) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    default: return 3;
  }
}

bool bd_token_route(const rtentry_t *rt) { return rt->rt_plen == kPlenToken && token_kind(key_token(rt)) == 3; }

void unit_ref(uint32_t index, bool take) {
  if (index == 0 || index == kNoUnit || iftable_refs == nullptr) return;
  if (take) (void)itable32_reference_dep(iftable_refs, &index);
  else (void)itable32_dereference_dep(iftable_refs, &index);
}

void bd_based_ref(const rtentry_t *rt, bool take) {
  if (rt == nullptr || !(rt->rt_plen == kPlenHwMac || bd_token_route(rt))) return;
  const uint16_t index = static_cast<uint16_t>(key(rt)[0] << 8 | key(rt)[1]);
  const struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr) return;
  if (take) {
    if (!bd->bd_deleted) bd_route_ref(index);
  } else {
    bd_route_unref(index);
  }
}

}  // namespace

extern "C" int vpls_do_rt_based_refs(rtentry_t *new_rt, rtentry_t *old_rt) {
  const bool tokened = (new_rt != nullptr && (new_rt->rt_flags & kTokenKeyed)) ||
                       (old_rt != nullptr && (old_rt->rt_flags & kTokenKeyed));
  if (tokened) {
    const rtentry_t *rt = new_rt != nullptr ? new_rt : old_rt;
    if (bd_token_route(rt) && (new_rt == nullptr || old_rt == nullptr)) {
      if (old_rt == nullptr) (void)vpls_token_ref(key_token(new_rt));
      else (void)vpls_token_unref(key_token(old_rt));
    }
  } else if ((new_rt != nullptr && new_rt->rt_plen == kPlenCe) || (old_rt != nullptr && old_rt->rt_plen == kPlenCe)) {
    if (new_rt == nullptr || old_rt == nullptr) {
      const rtentry_t *rt = new_rt != nullptr ? new_rt : old_rt;
      unit_ref(be32(key(rt)), new_rt != nullptr);
    }
    return 0;
  }
  if (vpls_user_learning_on) {
    if (new_rt != nullptr && old_rt != nullptr && new_rt->rt_ifindex == old_rt->rt_ifindex) return 0;
    if (new_rt != nullptr && new_rt->rt_plen == kPlenHwMac) unit_ref(new_rt->rt_ifindex, true);
    if (old_rt != nullptr && old_rt->rt_plen == kPlenHwMac) unit_ref(old_rt->rt_ifindex, false);
  }
  if (vpls_hw_mac_learning_on()) {
    bd_based_ref(new_rt, true);
    bd_based_ref(old_rt, false);
  }
  return 0;
}
