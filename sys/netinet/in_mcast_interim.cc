// interim: the IPv4 multicast-group code (group joins, IGMP) is not built
// yet. Group entries are the table's clone routes: they can be read (get
// and get-next) but not changed, and a table's delete removes them plainly;
// no group next hop exists to be freed (one that did would be released as a
// plain next hop); IGMP hears nothing of a unit's multicast reception.

#include "net/if_var.h"
#include "net/route.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {
constexpr int kGroupType = RTT_CLONE;
constexpr int kOpGet = 4, kOpGetNext = 5;
}

extern "C" __weak int in_mgroup(struct rtb *rtb, int op, uint16_t plen, const uint8_t *group, struct rtentry **out) {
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

extern "C" __weak void in_mgroup_free(rnh_t *nh) { rnh_free(nh); }

extern "C" __weak int in_remove_clone(void *arg, rtentry_t *rt) {
  if (rt->rt_type == RTT_CLONE || rt->rt_type == RTT_IFCLONE) rt_delete(static_cast<struct rtb *>(arg), rt);
  return 0;
}

extern "C" __weak void igmp_ifchange(iff_t *, int) {}

extern "C" __weak rnh_t *in_mgroup_target(rnh_t *) { return nullptr; }
extern "C" __weak bool in_mgroup_member(rnh_t *, uint32_t) { return false; }
