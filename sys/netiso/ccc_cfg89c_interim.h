#pragma once
// What the forwarding-engine device configuration installs of the
// circuit cross-connect layer over PPP.
// interim: circuit cross-connect is not built; the stand-ins of
// ccc_cfg89c_interim.cc refuse unit configuration and record keepalive
// resets.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
void ccc_ppp_input(ifd_t *ifd, struct mbuf *m);
int ccc_ppp_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int ccc_reset_ka(ifd_t *ifd, uint32_t flags);
__END_DECLS
