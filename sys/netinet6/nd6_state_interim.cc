// interim: the IPv6 core does not react to a unit or device state change
// yet (it only counts them), and the address request of Ethernet units'
// IPv6 families is not built: their addresses are refused.

#include "netinet6/nd6.h"

#include "sys/cdefs.h"
#include "sys/errno.h"

int ip6_unsolicited_na = 1;
unsigned nd6_if_change_calls;

extern "C" __weak void nd6_if_change(iff_t *) { nd6_if_change_calls++; }

extern "C" __weak int nd6_ifarequest(iff_t *, int, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t,
                                     void *, uint16_t, void *, uint16_t, uint16_t, ifa_t **out) {
  if (out != nullptr) *out = nullptr;
  return EOPNOTSUPP;
}
