// interim: bridge domains are not built yet; no index names one.

#include <cstdint>

#include "sys/cdefs.h"

extern "C" __weak void *bd_lookup_index(uint32_t) { return nullptr; }
