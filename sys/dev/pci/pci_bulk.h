#pragma once
// A list of every PCI function the configuration space answers for: its
// location and device/vendor word. The list ends with a zero word.

#include "sys/cdefs.h"

#include <cstddef>
#include <cstdint>

struct pci_bulk_dev_info {
  uint8_t bus, slot, func, pad;
  uint32_t devvendor;  // device << 16 | vendor
};
static_assert(sizeof(struct pci_bulk_dev_info) == 8);

__BEGIN_DECLS
// Fills buf (size bytes); 0, or ENOMEM when the functions do not fit.
int pci_get_bulk_dev_info(void *buf, size_t size);
__END_DECLS
