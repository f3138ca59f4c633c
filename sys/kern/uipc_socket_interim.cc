// What the socket layer calls of jails.
// interim: jails are not built yet; their socket-family rule keeps its
// default. The jail code replaces this weak definition.

#include "sys/cdefs.h"

extern "C" {
__weak int jail_socket_unixiproute_only = 1;
}
