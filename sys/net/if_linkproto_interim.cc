// interim: multilink frame relay, which serves its own queue, is not
// built yet; it has nothing queued and returns.

#include "net/if_atm.h"
#include "net/if_queue.h"
#include "net/netisr.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

extern "C" {
__weak void mfr_softintr(struct mbuf *) {}
}
