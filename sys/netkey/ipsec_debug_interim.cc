// interim: the SA database owns the debug switch and level with their sysctl nodes; until it defines them, both start off here
#include "netkey/ipsec_debug.h"

extern "C" {
__weak int ipsec_debug;
__weak int ipsec_debug_level;
}
