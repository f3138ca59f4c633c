#pragma once
// What the mastership and cluster code reads of the interface hierarchy for
// the internal network's neighbours: a unit's TNP family and its flags, a
// unit by device name and number, and a device's link-level address.

#include "sys/cdefs.h"

#include <cstdint>

struct ifl;

// A server neighbour's MTU.
constexpr uint16_t QRV_TNP_SERVER_MTU = 1500;

__BEGIN_DECLS
// 1 and the family's flags when the unit has a TNP family, else 0.
int qrv_tnp_ifl_family(void *ifl, uint32_t *flags);
// The unit's device name, for messages.
const char *qrv_tnp_ifl_name(void *ifl);
// The unit's number, for messages.
int qrv_tnp_ifl_unit(void *ifl);
// The unit `unit` of the device called `name`, or NULL.
struct ifl *qrv_tnp_find_unit(const char *name, uint32_t unit);
// The unit's device's first link-level address, six bytes (zeros when it
// has none or a shorter one).
void qrv_tnp_ifl_hwaddr(const struct ifl *ifl, uint8_t hw[6]);
__END_DECLS
