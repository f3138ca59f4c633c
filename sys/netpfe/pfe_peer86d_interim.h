#pragma once
// What the backup-engine peer calls of the slave-vector routines of the
// interface and route layers.
// interim: goes when the routes' backup routine is written; its stand-in
// is in pfe_peer86d_interim.cc (the units' and families' are in
// re_update.cc, the next hops' in rt_pfe_nhupd.cc).

#include "netpfe/pfe_peer.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
peer_update_fn ifl_slave_re_update, iff_slave_re_update, rt_slave_re_update, rnh_slave_re_update;
__END_DECLS
