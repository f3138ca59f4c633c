// interim: the IPv6 core does not react to a unit or device state change
// yet (it only counts them), and duplicate-address detection sends no
// solicitation: its start (with the delay asked for), stop and a backup's
// duplicate mark are recorded.

#include "netinet6/nd6.h"

#include "sys/cdefs.h"
#include "sys/errno.h"

int ip6_unsolicited_na = 1;
unsigned nd6_if_change_calls;

extern "C" __weak void nd6_if_change(iff_t *) { nd6_if_change_calls++; }

struct nd6_dad_record nd6_dad_last;

extern "C" __weak void nd6_dad_start(ifa_t *ifa, int delay) {
  nd6_dad_last.starts++;
  nd6_dad_last.ifa = ifa;
  nd6_dad_last.delay = delay;
}

extern "C" __weak void nd6_dad_delete(ifa_t *ifa) {
  nd6_dad_last.deletes++;
  nd6_dad_last.ifa = ifa;
}

extern "C" __weak void nd6_dad_duplicated(ifa_t *ifa) {
  nd6_dad_last.duplicated++;
  nd6_dad_last.ifa = ifa;
}
