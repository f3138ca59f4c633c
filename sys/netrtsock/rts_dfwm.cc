// The firewall-filter change listeners: the filter store reports every
// added, changed and deleted filter here, and the registered reporters
// (the routing socket's firewall-filter reporter once some socket
// subscribes to filters) pass it on.

#include "netrtsock/rts_listeners.h"
#include "sys/types.h"

namespace {
rts_listener_registry<int, int, uint32_t, uint32_t, const uint8_t *> rts_dfwmlisteners;
}

using rts_dfwm_reporter_t = int (*)(void *, int, int, uint32_t, uint32_t, const uint8_t *);

extern "C" int rts_dfwmregister(int flag, rts_dfwm_reporter_t fn, void *arg) {
  return rts_dfwmlisteners.reg(flag, fn, arg);
}

extern "C" int rts_dfwmreport(int op, int af, uint32_t index, uint32_t len, const uint8_t *image) {
  if (op < 1 || op > 3) return 0;
  (void)rts_dfwmlisteners.report(op, af, index, len, image);
  return 0;
}
