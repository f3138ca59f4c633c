#pragma once
// Next-hop statistics requests (encoded type 21): the handler, the lookup
// of the next hops a request names and the reply, given at once or when
// the forwarding engines have answered.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtb;
struct rtcb;
struct rnhs_msg;
struct socket;
typedef struct rnh rnh_t;

#define RTS_RNHSM_VERSION 99
#define RTS_RNHSM_MSGLEN 176
#define RNHS_ENTRY_LIMIT 16

// rnhs_mode
#define RNHS_MODE_KERNEL 0x01
#define RNHS_MODE_PFE 0x02
#define RNHS_MODE_NO_LABELS 0x10
#define RNHS_MODE_RESERVED 0xec

__BEGIN_DECLS
extern int nh_idx_dups;

int rts_rnhsmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rnh_getstats(const struct rnhs_msg *req, struct rtb *rtb, uint16_t len, const void *detail, rnh_t **out,
                 const uint8_t *tag);
int rts_rnh_num_alloc(struct rtb *rtb, int type, const void *detail, uint16_t len, uint32_t **out, int limit,
                      int *error, uint8_t mode);
int rnh_idx_cmp(const void *a, const void *b);
int rts_rnhsmput(rnh_t *nh, uint64_t packets, uint64_t bytes, uint32_t seq, struct mbuf **chain);
void rts_rnhsm_reply(struct socket *so, rnh_t *nh, uint64_t packets, uint64_t bytes, uint32_t seq);
__END_DECLS
