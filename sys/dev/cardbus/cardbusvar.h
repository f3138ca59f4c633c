#pragma once
// The CardBus bus's record of one card function: the PCI record followed by
// what the function's CIS declares.

#include "dev/pci/pcivar.h"

struct cardbus_devinfo {
  struct pci_dev_rec pci;
  uint8_t mprefetchable;  // bit n: the memory BAR at 0x10 + 4n is prefetchable
  uint8_t mbelow1mb;
  uint8_t ibelow1mb;
  uint16_t mfrid;
  uint16_t prodid;
  uint8_t funcid;
  uint8_t lan_nid[6];
  uint32_t fepresent;  // bit t: a function extension of type t was seen
};

constexpr uint32_t CARDBUS_FEPRESENT_LAN_NID = 1u << 4;
