// The checks of IPv6 address requests that every link handler runs before
// it touches its family: the local address, the destination (the subnet
// prefix of a multipoint unit, the peer of a point-to-point one) and how
// the two must agree for the unit's class.

#include "netinet6/in6_ifa.h"

#include "net/route.h"
#include "netinet6/in6.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kHostLen = 128;

// Whether a and b agree over their first len bits.
bool same_prefix(const uint8_t *a, const uint8_t *b, unsigned len) {
  unsigned whole = len / 8, rest = len % 8;
  if (__builtin_memcmp(a, b, whole) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

// Whether no bit of a past its first len bits is set.
bool clean_past(const uint8_t *a, unsigned len) {
  static const uint8_t zero[16] = {};
  uint8_t copy[16];
  __builtin_memcpy(copy, a, 16);
  for (unsigned b = 0; b < len; b++) copy[b / 8] &= static_cast<uint8_t>(~(0x80u >> (b % 8)));
  return __builtin_memcmp(copy, zero, 16) == 0;
}

// The prefix length of the subnet next hop of a record, 0 without one.
unsigned subnet_len(const ifa_t *ia) {
  const auto *nh = ia != nullptr ? static_cast<const rnh_t *>(ia->ifa_nh[IN6_IFA_SUBNET_NH]) : nullptr;
  return nh != nullptr && nh->rnh_rt != nullptr ? nh->rnh_rt->rt_plen : 0;
}
bool has_subnet(const ifa_t *ia) { return ia != nullptr && ia->ifa_nh[IN6_IFA_SUBNET_NH] != nullptr; }

}  // namespace

int in6_chkaddrs(int ifclass, const ifa_t *ia, uint16_t ifa_plen, uint16_t dlen, const uint8_t *dst, uint16_t llen,
                 const uint8_t *local, bool loopback) {
  if (ifclass < IN6_IFCLASS_MULTIPOINT || ifclass > IN6_IFCLASS_LOOPBACK) panic("in6_chkaddrs bad ifclass");
  if (llen != 0 && (llen != kHostLen || in6_is_unspecified(local) || in6_is_multicast(local) ||
                    (in6_is_loopback(local) && !loopback)))
    return EADDRNOTAVAIL;
  if (dlen != 0 && (dlen > kHostLen || in6_is_multicast(dst) ||
                    (dlen == kHostLen && (in6_is_unspecified(dst) || in6_is_loopback(dst)))))
    return EADDRNOTAVAIL;
  switch (ifclass) {
    case IN6_IFCLASS_MULTIPOINT:
      if (dlen == 0 || llen == 0) return EDESTADDRREQ;
      if (dlen >= kHostLen || (ifa_plen != 0 && ifa_plen != dlen) || !same_prefix(local, dst, dlen))
        return EADDRNOTAVAIL;
      if (has_subnet(ia) && subnet_len(ia) != dlen) return EADDRNOTAVAIL;
      return 0;
    case IN6_IFCLASS_P2P:
      if (dlen == 0 && llen == 0) return EDESTADDRREQ;
      if (dlen >= 1 && dlen <= 127 && (!clean_past(dst, dlen) || (llen != 0 && !same_prefix(local, dst, dlen))))
        return EADDRNOTAVAIL;
      if (ifa_plen != 0 && ifa_plen != kHostLen && dlen != 0 && llen != 0 && !same_prefix(local, dst, ifa_plen))
        return EADDRNOTAVAIL;
      if (dlen != 0 && has_subnet(ia) && subnet_len(ia) != dlen) return EADDRNOTAVAIL;
      return 0;
    default:
      if (dlen == 0) return llen != 0 ? 0 : EDESTADDRREQ;
      if (dlen != kHostLen || (llen != 0 && __builtin_memcmp(dst, local, 16) != 0)) return EADDRNOTAVAIL;
      return 0;
  }
}
