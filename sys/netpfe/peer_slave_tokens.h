#pragma once
// The token bucket that paces commit proposals to the backup routing
// engine: refilled by whole seconds of uptime, never above the rate times
// the bucket size.

#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;

__BEGIN_DECLS
extern int re_ifs_tokenrate;   // tokens per second
extern int re_ifs_bucketsize;  // seconds' worth the bucket holds

void pfe_update_ifs_token_buckets(struct pfe_peer *peer);
// No token left.
int ifs_slave_ack_overrate(struct pfe_peer *peer);
// Takes one token when any is left.
void ifs_slave_token_update(struct pfe_peer *peer);
__END_DECLS
