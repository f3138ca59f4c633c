#pragma once
// Composite next-hop messages (type 83): framing one for a composite next
// hop, and the request handler of the type.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rnh;
struct rtcb;

__BEGIN_DECLS
// Builds one message for a composite next hop and links it behind the last
// message of *answers: 0, EINVAL for a next hop of another type, ENOBUFS
// without message memory (nothing linked then).
[[nodiscard]] int rts_nhc_mput(int op, uint32_t seq, uint32_t sender, struct rnh *rnh, struct mbuf **answers);
// The request handler of row 83.
int rts_nh_composite_mproc(void *body, struct mbuf **answers, struct rtcb *rp);
__END_DECLS
