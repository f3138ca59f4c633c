// interim: routes keep no secondary prefix record yet.

#include "net/rt_ifdest.h"

extern "C" __weak const uint8_t *rt_route_secondary_prefix(void *, unsigned *plen) {
  *plen = 0;
  return nullptr;
}
