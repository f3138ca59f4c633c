// IP-IP and GRE units for tests, fuzz targets and benchmarks, made as the
// routing daemon makes them: a device of the kind's name prefix and a unit
// request carrying the tunnel record to the kind's unit entry, so that each
// unit is bound to its shared tunnel route and gets its decapsulation
// routes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/if_ift.h"
#include "net/if_pic.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/if_var_req.h"
#include "netinet/in.h"

namespace tunnel_units {

// The GRE header a unit asks for. The record carries one optional word at
// most: with a checksum the key is 0 and the first sequence number 0, with
// a key the first sequence number is 0.
struct gre_options {
  bool key_on = false;
  uint32_t key = 0;
  bool seq = false;
  bool csum = false;
  uint8_t recursion = 0;
};

// The tunnel record of a unit from src to dst (network order), source and
// transport table 0, TTL 64.
inline std::vector<uint8_t> record(bool gre, struct in_addr src, struct in_addr dst, const gre_options &o = {}) {
  std::vector<uint8_t> hdr;
  if (gre) {
    const uint8_t b0 = static_cast<uint8_t>((o.csum ? 0x80 : 0) | (o.key_on ? 0x20 : 0) | (o.seq ? 0x10 : 0) |
                                            (o.recursion & 7));
    hdr = {b0, 0, 0x08, 0x00};
    if (!o.csum && o.key_on) {
      hdr.push_back(static_cast<uint8_t>(o.key >> 24));
      hdr.push_back(static_cast<uint8_t>(o.key >> 16));
      hdr.push_back(static_cast<uint8_t>(o.key >> 8));
      hdr.push_back(static_cast<uint8_t>(o.key));
    }
  }
  std::vector<uint8_t> r = {0, 18, 1, 0, 0, 0, 0, 0, 131, 0, 20, static_cast<uint8_t>(hdr.size() + 4)};
  uint8_t t[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, static_cast<uint8_t>(gre ? 47 : 4)};
  memcpy(t + 12, &src, 4);
  memcpy(t + 16, &dst, 4);
  r.insert(r.end(), t, t + 20);
  r.insert(r.end(), hdr.begin(), hdr.end());
  r.resize(r.size() + 4, 0);  // both tables 0
  r[0] = static_cast<uint8_t>(r.size());
  return r;
}

// A tunnel device of its own ("gr-" or "ip-" and the suffix), entered in
// the device table under index when that is not 0. Its PIC is a services
// PIC without engine port, so that GRE units take keys, checksums and
// sequence numbers; it hands out no cookies.
inline void device(ifd_t *d, bool gre, const char *suffix, uint16_t index = 0) {
  static struct pic services = [] {
    struct pic p;
    memset(&p, 0, sizeof p);
    p.pic_id = 619;
    return p;
  }();
  memset(d, 0, sizeof *d);
  snprintf(d->ifd_name, IFD_NAMELEN, "%s-%s", gre ? "gr" : "ip", suffix);
  d->ifd_index = index;
  d->ifd_pic = &services;
  if (index != 0) (void)ift_insert(&ifdevtable, d, index);
  ifd_add(d);
}

// A unit of the device through its unit request: index 0 lets the kernel
// choose one. cfg_mtu 0 is none.
inline int add(ifd_t *d, bool gre, struct in_addr src, struct in_addr dst, uint32_t index, ifl_t **out,
               const gre_options &o = {}, uint32_t cfg_mtu = 0, uint32_t subunit = 0) {
  std::vector<uint8_t> rec = record(gre, src, dst, o);
  struct iflconfig_req r{};
  r.ilr_addr = reinterpret_cast<struct sockaddr *>(rec.data());
  r.ilr_subunit = subunit;
  r.ilr_index = index;
  r.ilr_cfg_mtu = cfg_mtu;
  *out = nullptr;
  return (gre ? gre_iflconfig : ipip_iflconfig)(d, nullptr, IFOP_ADD, &r, out);
}

// Deletes a unit without families.
inline int remove(ifl_t *l) {
  ifl_t *gone = nullptr;
  const bool gre = l->ifl_link_type == 7;
  return (gre ? gre_iflconfig : ipip_iflconfig)(l->ifl_dev, l, IFOP_DELETE, nullptr, &gone);
}

}  // namespace tunnel_units
