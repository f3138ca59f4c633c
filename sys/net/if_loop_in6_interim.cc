// interim: the IPv6 loopback link-operation table belongs to the IPv6
// layer, which has none yet; until it does, an IPv6 loopback family has
// no link operations of its own.

#include "net/if_loop.h"

#include "sys/cdefs.h"

extern "C" {
extern __weak const struct iff_procs in6_loop_procs = {};
}
