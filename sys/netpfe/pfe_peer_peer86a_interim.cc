// What the peer records, listeners and peer types call of the parts of the
// peer layer and its neighbours that are not written yet.
// interim: the aggregate re-evaluation is missing; these log or do
// nothing.

#include "netpfe/pfe_peer.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_commit.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

__attribute__((weak)) void (*plev_slave_alive_callback)(int alive);

// ---- neighbours ----

