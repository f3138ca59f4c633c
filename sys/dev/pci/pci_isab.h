#pragma once
// The PCI-to-ISA (LPC) bridge that the bridge driver records at attach;
// null when the machine has none.

#include "sys/bus.h"

__BEGIN_DECLS
extern device_t bios_dev;
__END_DECLS
