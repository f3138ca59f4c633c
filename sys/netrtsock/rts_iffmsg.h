#pragma once
// The family message (type 7): requests daemons make of a unit's address
// families, and the messages the kernel builds of a family.

#include "sys/cdefs.h"
#include "sys/types.h"

struct iff;
struct mbuf;
struct rtcb;
struct rts_ifstate;

#define RTS_IFF_VERSION 100
#define RTS_IFF_FIXLEN 184           // the record on i386
#define RTS_IFF_FILTER_PRESENT 64    // field 16 when the filter block travels
#define RTS_IFF_FULL_MASK 0x1fe7ffffu
#define RTS_IFF_NOBJS 22
#define RTS_IFF_FULL 0x1

__BEGIN_DECLS
int rts_iffmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_ifftlvlen(int op, struct iff *iff, uint32_t flags, uint32_t reserved);
int rts_iffdelmlen(struct rts_ifstate *ifs);
__END_DECLS
