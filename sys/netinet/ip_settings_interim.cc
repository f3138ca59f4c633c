// interim: IPv4 forwarding and output are not built; their settings that
// ICMP reads (forwarding on, the default TTL) stand here at their defaults,
// without sysctls, until those layers define them. The definitions are
// weak so that the real ones replace them.

#include "sys/cdefs.h"

extern "C" {
__weak int ipforwarding = 1;
__weak int ip_defttl = 64;
}
