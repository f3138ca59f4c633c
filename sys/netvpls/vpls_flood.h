#pragma once
// What the link layers' layer-2 flooding asks of a unit's VPLS data: the
// routing instance the unit serves, its local unit and its flood index.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifl;

struct vpls_flood_instance {
  uint32_t vfi_local_ifl;     // ifl_index of the instance's local unit
  uint16_t vfi_flood_index;   // the instance's flood index
};

__BEGIN_DECLS
// Whether the unit has VPLS data.
bool vpls_ifl_has_data(const struct ifl *ifl);
// The unit's routing instance: 0, or ENOENT when the unit has no VPLS
// data, its instance no routing instance or no local unit.
int vpls_ifl_flood_instance(const struct ifl *ifl, struct vpls_flood_instance *out);
__END_DECLS
