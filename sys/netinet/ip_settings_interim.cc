// interim: the IPv4 socket layer is not built; the default TTL that ICMP's
// replies take stands here at its default, without its sysctl, until the
// control blocks define it. The definition is weak so that the real one
// replaces it.

#include "sys/cdefs.h"

extern "C" {
__weak int ip_defttl = 64;
}
