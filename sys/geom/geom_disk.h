#pragma once
// Disks as the storage layer describes them.
// interim: the name and unit the device framework prints; the rest of the
// record comes with the storage layer.

struct disk {
  const char *d_name;
  int d_unit;
};
