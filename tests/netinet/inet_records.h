#pragma once
// IPv4 next hops and address records for tests of the address layer:
// next hops whose routes carry a prefix (the address layer reads an
// address from its next hop's route), and address records on them. They
// live as long as the holder.

#include <cstring>
#include <deque>

#include "net/if_var.h"
#include "net/route.h"
#include "netinet/in_var.h"

namespace inettest {

class records {
 public:
  // A next hop of the type whose route holds the 4 key bytes (network
  // order) as a prefix of plen bits.
  rnh_t *nh_key(const void *key, uint16_t plen, uint8_t type) {
    slot &s = slots_.emplace_back();
    memset(&s, 0, sizeof s);
    auto *rt = reinterpret_cast<rtentry_t *>(s.rt);
    rt->rt_plen = plen;
    memcpy(rt->rt_prefix, key, 4);
    s.nh.rnh_rt = rt;
    s.nh.rnh_type = type;
    return &s.nh;
  }
  rnh_t *nh(uint32_t host, uint16_t plen, uint8_t type = RNH_LOCAL) {
    uint32_t n = htonl(host);
    return nh_key(&n, plen, type);
  }
  // An empty record.
  ifa_t *record() {
    ifa_t &a = addrs_.emplace_back();
    memset(&a, 0, sizeof a);
    return &a;
  }
  // An address with a local next hop (local 0: none) and a destination
  // next hop (may be NULL).
  ifa_t *addr(uint32_t local, rnh_t *dest, uint16_t flags = 0) {
    ifa_t *a = record();
    if (local != 0) a->ifa_nh[IFA_NH_LOCAL] = nh(local, IN_HOST_PLEN);
    a->ifa_nh[IFA_NH_DEST] = dest;
    a->ifa_flags = flags;
    return a;
  }
  std::deque<ifa_t> &all() { return addrs_; }

 private:
  struct slot {
    rnh_t nh;
    alignas(rtentry_t) unsigned char rt[sizeof(rtentry_t) + 8];
  };
  std::deque<slot> slots_;
  std::deque<ifa_t> addrs_;
};

}  // namespace inettest
