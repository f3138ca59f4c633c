#pragma once
// Multicast options of IPv4 sockets.
// interim: the IP socket options and memberships are not built; a PCB never
// carries a multicast options record, and releasing none does nothing.

#include "sys/cdefs.h"

struct ip_moptions;

__BEGIN_DECLS
void ip_freemoptions(struct ip_moptions *imo);
__END_DECLS
