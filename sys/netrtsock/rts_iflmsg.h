#pragma once
// The logical-unit message (type 6): the request handler, the builders of
// the full and the delete form, the engine address and channel objects
// they carry, and their size estimates.

#include "netrtsock/rts_ifmsg.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtcb;
struct ifl_msg;
struct ifd_devinfo_buf;

#define RTS_IFL_FIXLEN 168
#define RTS_IFL_REPLY_FLAGS 0x747fu
#define RTS_IFL_FULL 0x10u  // builder flag: unit info, channel objects and filters

__BEGIN_DECLS
[[nodiscard]] int rts_iflmproc(void *body, struct mbuf **answers, struct rtcb *rp);
// Length of the engine address a unit's message carries (0: none).
uint32_t rts_ifl_pfe_addrlen(const struct ifl *ifl);
// Fills fields 20 and 21 of msg; the address length.
uint32_t rts_ifl_put_pfe_addr(struct ifl *ifl, struct ifl_msg *msg, struct mbuf **m);
// Writes the unit's three channel objects at the window's write position
// (its length), sets the window's kind to 1 and advances the position by
// their size rounded up to 4; the size written. With a NULL window, the
// size they take.
uint32_t rts_ifl_mput_channel_tlvs(struct ifl *ifl, struct ifd_devinfo_buf *buf);
int rts_iflmlen(int op, struct ifl *ifl, uint32_t flags);
int rts_ifldelmlen(struct rts_ifstate *ifs);
__END_DECLS
