// interim: TCP control blocks are not built, so no connection asks to
// follow the unit it arrived on.

#include "netinet/in_pcb.h"
#include "sys/cdefs.h"

extern "C" __weak uint32_t tcp_pcb_arrival_ifl(const struct inpcb *) { return 0; }
