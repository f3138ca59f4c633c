#pragma once
// The device message (type 5): the request handler, the builders of the
// full and the delete form, and their size estimates.

#include "netrtsock/rts_ifmsg.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtcb;

#define RTS_IFD_FIXLEN 140
#define RTS_IFD_REPLY_FLAGS 0x7f8fu
#define RTS_IFD_FULL 0x1u  // builder flag: device info and filters in place of STP and media-layer info

__BEGIN_DECLS
[[nodiscard]] int rts_ifdmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_ifdmlen(struct ifd *ifd, uint32_t flags);
int rts_ifddelmlen(struct rts_ifstate *ifs);
__END_DECLS
