// interim: the IPv4 multicast-group code (group joins, IGMP, the class-D
// filter of a family's device) is not built yet. Group entries are the
// table's clone routes: they can be read (get and get-next) but not
// changed; multicast reception on a unit only counts its users.

#include "net/if_var.h"
#include "net/route.h"
#include "netinet/in_rttable.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
constexpr int kGroupType = RTT_CLONE;
constexpr int kOpGet = 4, kOpGetNext = 5;
}

extern "C" int ip_ifmulticast(struct rtb *, struct iff *iff, int op) {
  ifl_t *ifl = iff->iff_ifl;
  if (ifl == nullptr) return EINVAL;
  uint16_t &users = ifl->ifl_mcast_users[0];
  if (op == 3) {
    if (users == 0) panic("ip_ifmulticast no references");
    users--;
    return 0;
  }
  users++;
  return 0;
}

extern "C" int in_mgroup(struct rtb *rtb, int op, uint16_t plen, const uint8_t *group, struct rtentry **out) {
  if (plen > 32) return EINVAL;
  uint8_t key[4] = {};
  if (group != nullptr) __builtin_memcpy(key, group, (plen + 7u) / 8u);
  rtentry_t *rt = nullptr;
  switch (op) {
    case kOpGet:
      rt = rn_find(rtb, plen, key, kGroupType, 0, 0, 0);
      break;
    case kOpGetNext:
      for (rt = rn_findnext(rtb, plen, key, kGroupType, 0, 0, 0); rt != nullptr && rt->rt_type != kGroupType;)
        rt = rn_getnext(rtb, rt, 0);
      break;
    default: return EOPNOTSUPP;
  }
  if (rt == nullptr) return ENOENT;
  *out = rt;
  return 0;
}
