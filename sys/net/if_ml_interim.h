#pragma once
// What the PPP, Cisco HDLC and multilink layers give the bundle drivers
// over SONET member links.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
// interim: the input of a PPP bundle, until the PPP layer provides it.
void sppp_agg_input(ifd_t *ifd, struct mbuf *m);
// Frames the stand-in input took (and dropped).
extern unsigned sppp_agg_input_calls;
__END_DECLS
