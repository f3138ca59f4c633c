#pragma once
// A next hop of the IPv6 output tests, fuzz target and bench: a hand-made
// unit and family with a route whose table does not exist (so no output
// filter of a table applies).

#include <cstdint>

#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6.h"

namespace ip6t {

struct out_path {
  ifd_t dev{};
  ifl_t ifl{};
  iff_t iff{};
  alignas(8) uint8_t rtbuf[sizeof(rtentry) + 16] = {};
  rtentry_t *rt = reinterpret_cast<rtentry_t *>(rtbuf);
  rnh_t nh{};
  static constexpr uint32_t kUnit = 9;
  explicit out_path(uint32_t mtu = 1500, uint8_t type = RNH_UNICAST) {
    ifl.ifl_index = kUnit;
    ifl.ifl_dev = &dev;
    iff.iff_ifl = &ifl;
    iff.iff_af = AF_INET6_CODE;
    iff.iff_mtu = mtu;
    rt->rt_plen = 64;
    rt->rt_nh = &nh;
    rt->rt_table_id = 0xfff0;
    nh.rnh_iff = &iff;
    nh.rnh_type = type;
  }
};

}  // namespace ip6t
