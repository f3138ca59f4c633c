#pragma once
// Units of a VPLS instance for the VPLS fuzz targets: a device, a unit
// found by its index and its VPLS family, whose next hop is the
// instance's discard next hop, with the unit's VPLS record.

#include <cstdio>
#include <cstdlib>

#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/if_vlan.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netvpls/vpls_iff.h"
#include "sys/socket.h"

namespace vpls_fuzz {

inline int unit_nhrequest(struct rtb *rtb, iff_t *, int, uint8_t, uint8_t, const void *, uint32_t, uint32_t, uint8_t,
                          void *, const uint8_t *, rnh_t **out) {
  *out = rt_table_perm_nh(rtb, RNH_DISCARD);
  return 0;
}
inline const struct iff_procs unit_procs = {nullptr, unit_nhrequest, nullptr, nullptr, nullptr, nullptr};

struct unit {
  ifd_t dev = {};
  ifl_t ifl = {};
  iff_t iff = {};
  uint8_t vlan[ETHER_VLAN_ADDR_MINLEN] = {};
};

// Unit `index` of instance `table` on device `name`; false when it could
// not be entered or given its record.
inline bool add(unit &u, const char *name, uint16_t dev_index, uint32_t index, uint16_t table) {
  u = {};
  snprintf(u.dev.ifd_name, sizeof u.dev.ifd_name, "%s", name);
  u.dev.ifd_index = dev_index;
  u.ifl.ifl_index = index;
  u.ifl.ifl_dev = &u.dev;
  u.iff.iff_ifl = &u.ifl;
  u.iff.iff_af = AF_VPLS;
  u.iff.iff_rtb_id = table;
  u.iff.iff_procs = &unit_procs;
  u.ifl.ifl_iffs = &u.iff;
  if (itable32_insert(iftable[0], &u.ifl, &u.ifl.ifl_index) != 0) return false;
  return vpls_iff_aux_op(&u.iff, 1, u.ifl.ifl_index, 1) == 0;
}

// The unit's record deleted and the unit gone: false when the delete failed.
inline bool remove(unit &u) {
  const bool ok = vpls_iff_aux_op(&u.iff, 3, u.ifl.ifl_index, 1) == 0;
  itable32_remove(iftable[0], &u.ifl.ifl_index);
  return ok;
}

}  // namespace vpls_fuzz
