// interim: the firewall-filter messages, which keep the applied-filter
// lists, are not built yet; until they are, no list holds an entry.

#include "netrtsock/rts_dfw_apply.h"

extern "C" __weak uint32_t dfw_apply_info_entries(const void *, const uint8_t **entries) {
  *entries = nullptr;
  return 0;
}
