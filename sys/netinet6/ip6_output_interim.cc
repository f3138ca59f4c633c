// interim: neighbour solicitation and advertisement output are not built:
// no solicitation or advertisement is sent, each is recorded (target,
// destination, next hop, flags, link-layer address) for the tests. The
// node does not forward.

#include "net/if_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/ip6_output_interim.h"
#include "sys/libkern.h"
#include "sys/cdefs.h"

struct ip6_ns_record ip6_ns_last;
struct ip6_na_record ip6_na_last;
int ip6_forwarding;

extern "C" {

__weak void nd6_ns_output(iff_t *, rnh_t *nh, const uint8_t *dst, const uint8_t *target, int, const uint8_t *) {
  ip6_ns_last.count++;
  ip6_ns_last.unicast = dst != nullptr;
  ip6_ns_last.nh = nh;
  if (target != nullptr) memcpy(ip6_ns_last.target, target, 16);
}

__weak void nd6_na_output(iff_t *, const uint8_t *dst, const uint8_t *target, int flags, const uint8_t *tlladdr) {
  ip6_na_last.count++;
  ip6_na_last.flags = flags;
  if (dst != nullptr) memcpy(ip6_na_last.dst, dst, 16);
  if (target != nullptr) memcpy(ip6_na_last.target, target, 16);
  ip6_na_last.has_lladdr = tlladdr != nullptr;
  if (tlladdr != nullptr) memcpy(ip6_na_last.lladdr, tlladdr, 6);
}

}  // extern "C"
