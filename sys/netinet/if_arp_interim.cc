// interim: address resolution is not built yet; its software interrupt
// has nothing queued and returns.

#include "net/netisr.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

extern "C" __weak void arpintr(struct mbuf *) {}
