#pragma once
// Builders of the device, unit, family and address messages (types 5-8):
// each appends one message's rtsm list at the end of `list`.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct iff;
struct ifa;
struct mbuf;
struct rts_ifstate;

__BEGIN_DECLS
int rts_ifdmput(int op, uint32_t seq, struct ifd *ifd, uint32_t flags, struct mbuf **list);
int rts_ifddelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_iflmput(int op, uint32_t seq, struct ifl *ifl, uint32_t flags, struct mbuf **list);
int rts_ifldelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_iffmput(int op, uint32_t seq, struct iff *iff, uint32_t flags, uint32_t reserved, struct mbuf **list);
int rts_iffdelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_ifamput(int op, uint32_t seq, struct ifa *ifa, uint32_t nhopt, struct mbuf **list);
int rts_ifadelmput(struct rts_ifstate *ifs, struct mbuf **list);
// 0 when `all` is set, else whether replication and reports skip the family.
int rts_iff_ignore(unsigned af, int all);
__END_DECLS
