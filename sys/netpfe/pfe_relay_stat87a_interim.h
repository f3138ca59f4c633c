#pragma once
// interim: the close of a relayed request towards the master chassis and its handler are not built; what the tracker and the engine queries call of them
// What the tracker and the engine queries call of their neighbours: the
// close message of a relayed request, and the platform's count of
// forwarding engines per line-card chassis.

#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_peer86b_interim.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct pfe_peer;
struct pfestat_req;

__BEGIN_DECLS
int re_msg_pfestat_close(struct pfestat_req *req);
// The close a line-card chassis sends for a relayed request: accounted on
// the in-progress request its id names.
int re_msg_pfestat_close_handler(struct ipc_msg_hdr *msg, int index);
__END_DECLS
