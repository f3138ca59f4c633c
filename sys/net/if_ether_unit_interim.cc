// interim: the Ethernet unit requests give units no MTU
// or hardware address of their own yet.

#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_var.h"
#include "sys/cdefs.h"

extern "C" __weak uint32_t ether_ifl_mtu(const struct ifl *) { return 0xffffffffu; }

extern "C" __weak const uint8_t *ether_ifl_enaddr(const struct ifl *) { return nullptr; }


