// The IPv6 neighbour cache of Ethernet-like links: its tunables.

#include "netinet6/nd6_snd.h"

int nd6_prune = 1;         // seconds between timer passes
int nd6_delay = 5;         // seconds in delay before the first probe
int nd6_umaxtries = 3;     // unicast solicitations
int nd6_mmaxtries = 3;     // multicast solicitations
int nd6_useloopback = 1;
int nd6_maxnudhint = 0;    // unforced reachability hints honoured
int nd6_debug = 0;
int nd6_secure_mode = 0;   // 1 mark secured entries, 2 also keep them
int nd6_gctimer = 1200;    // seconds a stale entry lives
int nd6_holdpkts = 5;      // packets held per entry
int nd6_recalc_reachtm_interval = 7200;
