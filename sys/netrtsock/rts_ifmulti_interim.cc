// interim: joining interface multicast groups through a routing socket
// needs the route and next-hop messages; until they exist the option is
// refused and no socket ever holds a membership.
#include "netrtsock/rtsock_var.h"
#include "sys/errno.h"

extern "C" int rts_setifmulti(struct rtcb *, const void *) { return ENOPROTOOPT; }

extern "C" void rts_ifmulti_leave(struct rtcb *rp) { rp->rtcb_mcast = nullptr; }
