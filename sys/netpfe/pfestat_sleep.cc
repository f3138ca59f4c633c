// Where a blocking request's creator sleeps and is woken: on the request's
// address at the socket wait priority, not interruptible, with no mutex.

#include "netpfe/pfestat.h"

#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" int pfestat_req_sleep(struct pfestat_req *req, int timo) { return tsleep(req, PSOCK, "pfestat", timo); }
extern "C" void pfestat_req_wakeup(struct pfestat_req *req) { wakeup(req); }
