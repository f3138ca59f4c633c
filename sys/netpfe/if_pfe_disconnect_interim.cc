// interim: the forwarding-engine interface core is not built yet; there are
// no physical interface devices whose peers could drop their connections.
// The calls are counted so that the platform call's callers can be seen.

#include "sys/qorvsys.h"

int if_pfe_disconnect_all_calls;

int if_pfe_disconnect_all(void *) {
  if_pfe_disconnect_all_calls++;
  return 0;
}
