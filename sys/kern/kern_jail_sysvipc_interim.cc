// Whether jailed processes may use System V IPC.
// interim: jails bring this switch with their other settings; until then
// it is off, as a jail's default is.

#include "sys/cdefs.h"

__weak int jail_sysvipc_allowed = 0;
