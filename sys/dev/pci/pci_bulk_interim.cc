// interim: the bus code's device list; until it exists the list comes
// from a scan of configuration space.

#include "dev/pci/pci_bulk.h"

#include "machine/pci_cfgreg.h"
#include "sys/errno.h"

extern "C" int pci_get_bulk_dev_info(void *buf, size_t size) {
  auto *out = static_cast<pci_bulk_dev_info *>(buf);
  size_t max = size / sizeof *out, n = 0;
  if (max == 0) return ENOMEM;
  for (int bus = 0; bus < 256; bus++)
    for (int slot = 0; slot < 32; slot++)
      for (int func = 0; func < 8; func++) {
        uint32_t id = pci_cfgregread(bus, slot, func, 0, 4);
        if (id == 0xffffffff || id == 0) {
          if (func == 0) break;
          continue;
        }
        if (n + 1 >= max) return ENOMEM;
        out[n++] = {static_cast<uint8_t>(bus), static_cast<uint8_t>(slot), static_cast<uint8_t>(func), 0,
                    id};
        if (func == 0 && (pci_cfgregread(bus, slot, 0, 0x0e, 1) & 0x80) == 0) break;
      }
  out[n] = {};
  return 0;
}
