#pragma once
// Whether the management-port drivers that present switch or Yukon ports
// as fxp interfaces run on this system, and the hook through which user
// space gives such a port its hardware address after boot.

#include "sys/cdefs.h"

#include <cstdint>

// The record written through hw.re.vorline_fxp_macaddr: the device index
// (native byte order) and the address.
struct vorline_fxp_mac {
  uint16_t ifd_index;
  uint8_t mac[6];
};
static_assert(sizeof(struct vorline_fxp_mac) == 8);

typedef int (*vorline_set_fxp_mac_fn)(struct vorline_fxp_mac rec);

__BEGIN_DECLS
extern int vorline_mgmt_port_enabled;
// 1 when the kernel environment enables the management port (or the
// system is a multi-chassis cluster), else 0.
int vorline_mgmt_port_driver_enabled(void);
// Registers the driver's set-address routine; the first one stays.
void vorline_register_set_fxp_mac_driver_fn(vorline_set_fxp_mac_fn fn);
// Forgets the registered routine (tests).
void vorline_set_fxp_mac_reset(void);
__END_DECLS
