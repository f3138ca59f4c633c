// interim: the IP socket options and memberships are not built, so no PCB
// holds a multicast options record to free; the options layer replaces
// this weak definition.

#include "netinet/ip_moptions.h"

extern "C" __weak void ip_freemoptions(struct ip_moptions *) {}
