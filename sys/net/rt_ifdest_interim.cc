// interim: interface-destination requests find addresses by their
// destination and set their destination flag, but retype no routes; routes
// keep no secondary prefix record.

#include "net/rt_ifdest.h"

#include "net/if_dev.h"
#include "net/if_tree.h"
#include "net/if_var_calls.h"
#include "netrtsock/rts_if_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

constexpr uint16_t IFAF_DEST = 0x4;

bool dest_matches(ifa_t *a, uint16_t plen, const uint8_t *dest) {
  void *route = a->ifa_nh[0] != nullptr ? rt_nh_route(a->ifa_nh[0]) : nullptr;
  if (route == nullptr || rt_route_plen(route) != plen) return false;
  const uint8_t *p = rt_route_prefix(route);
  return p != nullptr && memcmp(p, dest, (plen + 7u) / 8u) == 0;
}

}  // namespace

extern "C" {

__weak const uint8_t *rt_route_secondary_prefix(void *, unsigned *plen) {
  *plen = 0;
  return nullptr;
}

__weak int rt_ifdest_request(int op, uint32_t ifl_index, uint16_t ifd_index, unsigned namelen,
                             const char *name, uint32_t unit, unsigned af, uint8_t state, uint16_t plen,
                             const uint8_t *dest, ifa_t **out) {
  *out = nullptr;
  if (af < 1 || af > 61) return EINVAL;
  iff_t *iff = nullptr;
  if (ifl_index != 0) {
    iff = static_cast<iff_t *>(itable32_lookup(iftable[af], &ifl_index));
  } else {
    ifd_t *ifd = ifd_index != 0 ? ifd_lookup_index(ifd_index) : ifd_find(name, namelen);
    if (ifd == nullptr) return ENOENT;
    ifl_t *ifl = ifl_find(ifd, unit);
    iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
  }
  if (iff == nullptr) return EAFNOSUPPORT;
  if (plen == 0 && op != 5) return EINVAL;
  ifa_t *a = iff->iff_addrs;
  if (plen != 0) {
    while (a != nullptr && !dest_matches(a, plen, dest)) a = a->ifa_next;
    if (a == nullptr) return ENOENT;
  }
  switch (op) {
    case 2:
      if (state & 1)
        a->ifa_flags |= IFAF_DEST;
      else
        a->ifa_flags &= static_cast<uint16_t>(~IFAF_DEST);
      rts_ifa_ifstate_change(a, 2);
      *out = a;
      return 0;
    case 4:
      *out = a;
      return 0;
    case 5:
      if (plen != 0) a = a->ifa_next;
      if (a == nullptr) return ENOENT;
      *out = a;
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

}  // extern "C"
