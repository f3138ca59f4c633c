// IPv4 over loopback units: the family only holds addresses. A /32 is a
// host address, any other length a subnet's; an address with a
// destination makes that destination a discard route.

#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/in_vt.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

using namespace in_pseudo;

// Any route of the prefix in the table.
bool prefix_held(struct rtb *rtb, uint16_t plen, const void *prefix) {
  rtentry_t *rt = rn_findnext(rtb, plen, prefix, 0, 0, 0, 0);
  return rt != nullptr && rt->rt_plen == plen && memcmp(rt->rt_prefix, prefix, 4) == 0;
}

rnh_t *loop_dest(iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  rnh_t *nh = nullptr;
  return in_local_nhalloc(RNH_DISCARD, iff, addr, index, ifa, &nh) == 0 ? nh : nullptr;
}

int loop_add(iff_t *iff, uint16_t dstlen, void *dst, uint16_t locallen, void *local, uint16_t bcastlen, void *bcast,
             uint16_t plen, uint16_t flags, ifa_t **out) {
  if (in_ifaget(iff, dst, dstlen, local, locallen) != nullptr) return EADDRINUSE;
  struct rtb *rtb = table_of(iff);
  if (rtb == nullptr) return ENOENT;
  if (dst != nullptr && prefix_held(rtb, dstlen, dst)) return EADDRINUSE;
  const addr_spec spec = {plen == IN_HOST_BITS ? IN_IFCLASS_HOST : IN_IFCLASS_SUBNET,
                          true,
                          EADDRINUSE,
                          kIfaRequestFlags,
                          0,
                          nullptr,
                          in_nhlocal,
                          loop_dest};
  return ifa_add(iff, spec, dstlen, dst, locallen, local, bcastlen, bcast, plen, flags, out);
}

}  // namespace

const struct iff_procs in_loop_procs = {
    .ifarequest = in_loop_ifarequest,
};

int in_local_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_DISCARD) return EINVAL;
  rnh_t *nh = dest_nh(RNH_DISCARD, iff, addr, index, ifa, ifoutput_discard);
  if (nh == nullptr) return ENOMEM;
  *out = nh;
  return 0;
}

int in_loop_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                       uint16_t bcastlen, void *bcast, uint16_t, void *, uint16_t len5, void *p5, uint16_t plen,
                       uint16_t flags, ifa_t **out) {
  *out = nullptr;
  bool lookup = op == IFOP_GET || op == IFOP_GETNEXT;
  if ((len5 != 0 && p5 != nullptr) || iff->iff_af != AF_INET_CODE ||
      (!lookup && (local == nullptr || locallen == 0)))
    return EINVAL;
  if (dstlen == 0) dst = nullptr;
  if (locallen == 0) local = nullptr;
  switch (op) {
    case IFOP_ADD: return loop_add(iff, dstlen, dst, locallen, local, bcastlen, bcast, plen, flags, out);
    case IFOP_CHANGE: {
      ifa_t *ifa = in_ifaget(iff, dst, dstlen, local, locallen);
      if (ifa == nullptr) return ENOENT;
      ifa_change_flags(iff, ifa, flags);
      *out = ifa;
      return 0;
    }
    default: return ifa_lookup_request(iff, op, dstlen, dst, locallen, local, out);
  }
}
