#pragma once
// The PPP and Cisco HDLC cross-connect devices: their one unit, input,
// keepalive reset, and the "CCC down" status that tells the neighbour the
// far side of the cross-connect is down (by alarm or by protocol frames).

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
void ccc_ppp_input(ifd_t *ifd, struct mbuf *m);
int ccc_ppp_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
// Bits of the result: 0x2 the device's link-down bit was cleared, 0x1 the
// unit's down bit was touched.
int ccc_reset_ka(ifd_t *ifd, uint32_t flags);
bool ccc_ppp_ifl_is_ccc(ifl_t *ifl);
int ccc_ppp_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t down);
bool ccc_alarm_capable(ifl_t *ifl);
// One notification frame to the neighbour (LCP Terminate-Request or a
// SLARP keepalive); nothing on units of encapsulation 54.
void ccc_ppp_cp_send(ifl_t *ifl);
// The device's alarm method: called with (device, 0, 0, &answer), a
// non-zero answer means the device signals by alarm. NULL: none.
typedef int (*ccc_alarm_fn)(ifd_t *ifd, int a, int b, int *answer);
__END_DECLS
