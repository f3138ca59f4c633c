// interim: address resolution is not built yet. The Ethernet families
// attach, detach and change through the interface layer alone; a rewrite
// query answers with the cached header (kind 0) or the neighbour's MAC
// (kind 2) once it is built; no next hop is resolved, requested or
// VRRP-resolved and no group is filtered; an unnumbered family's next-hop
// table is released without walking its entries. The input queue is
// defined here but never set up, so Ethernet input drops ARP frames. The
// routines are weak so that the ARP layer replaces them.

#include "libkern/itable.h"
#include "net/if_ether.h"
#include "net/if_family.h"
#include "net/if_unnumbered.h"
#include "net/if_queue.h"
#include "net/rt_nexthop.h"
#include "netinet/if_arp.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

struct ifqueue arpintrq;

namespace {
constexpr uint32_t kKeep0 = 0xd60006c4u, kKeep1 = 0xffc9be01u;
}  // namespace

extern "C" {
__weak int arp_iffattach(ifl_t *ifl, iff_t *iff) { return iff_attach(ifl, iff); }

__weak void arp_iffdetach(iff_t *iff) { iff_detach(iff); }

__weak int arp_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2) {
  uint32_t lo = flags | (static_cast<uint32_t>(iff->iff_flags) & kKeep0);
  uint32_t hi = flags2 | (static_cast<uint32_t>(iff->iff_flags >> 32) & kKeep1);
  iff->iff_mtu = mtu;
  iff->iff_flags = uint64_t{hi} << 32 | lo;
  iff_change(iff);
  return 0;
}

__weak void arp_ifaddrchange(iff_t *) {}

__weak int arp_getrewrite(struct arpnh *an, int kind, void **out) {
  *out = nullptr;
  if (an->an_l2len == 0) return 0;
  if (kind == 0) {
    *out = an->an_rewrite;
    return an->an_l2len;
  }
  if (kind == 2) {
    *out = an->an_rewrite + an->an_macoff;
    return ETHER_ADDR_LEN;
  }
  return 0;
}

__weak int arp_get_vrrp_aware(void) { return 0; }

__weak int arp_handle_donor_ifa_update(int, ifa_t *, iff_t *, iff_t *) { return 0; }

__weak int arp_cleanup_iff_unnum_nhs_table(iff_t *iff) {
  struct iff_unnum *un = iff_unnum_of(iff);
  if (un->iffu_nh_table == nullptr) return 2;
  itable32_destroy(un->iffu_nh_table);
  free(un->iffu_nh_table, M_ITABLE32);
  un->iffu_nh_table = nullptr;
  return 0;
}

__weak int arp_nhresolve(struct rtb *, rnh_t *, uint16_t, const void *, rnh_t **, const uint8_t *) {
  return EOPNOTSUPP;
}

__weak int arp_nhrequest(struct rtb *, iff_t *, int, uint8_t, uint8_t, const void *, uint32_t, uint32_t, uint8_t,
                         void *, const uint8_t *, rnh_t **) {
  return EOPNOTSUPP;
}

__weak void arp_nhfree(rnh_t *nh) { rnh_detach(nh); }

__weak int arp_mfilter(iff_t *, int, uint16_t, const void *) { return 0; }
}
