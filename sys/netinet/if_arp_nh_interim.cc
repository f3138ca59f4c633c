// interim: address resolution is not built yet. Its families' address
// operation refuses every request, and the expiry of resolved next hops
// lives in a small table of its own instead of in the ARP layer's next
// hops.

#include "netinet/if_arp.h"

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/time.h"

namespace {
struct expiry_slot {
  const struct rnh *rnh;
  uint32_t expiry;
};
expiry_slot expiries[32];
}  // namespace

__weak int arp_ifarequest(struct iff *, int, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t,
                          void *, uint16_t, void *, uint16_t, uint16_t, struct ifa **) {
  return EOPNOTSUPP;
}

__weak uint32_t arp_rnh_expiry(const struct rnh *rnh) {
  for (const expiry_slot &s : expiries)
    if (s.rnh == rnh && rnh != nullptr) return s.expiry;
  return 0;
}

__weak void arp_rnh_set_expiry(const struct rnh *rnh, uint32_t expiry) {
  expiry_slot *free_slot = nullptr;
  for (expiry_slot &s : expiries) {
    if (s.rnh == rnh) {
      s.expiry = expiry;
      if (expiry == 0) s.rnh = nullptr;
      return;
    }
    if (s.rnh == nullptr && free_slot == nullptr) free_slot = &s;
  }
  if (free_slot != nullptr && expiry != 0) *free_slot = {rnh, expiry};
}

__weak uint32_t arp_uptime_tenths(void) {
  struct timeval tv;
  microuptime(&tv);
  return static_cast<uint32_t>(tv.tv_sec * 10 + tv.tv_usec / 100000);
}
