// interim: no PCI-to-ISA bridge driver attaches yet, so nothing records the
// LPC bridge and the machine runs as one without it.

#include "dev/pci/pci_isab.h"

device_t bios_dev;
