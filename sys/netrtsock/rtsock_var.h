#pragma once
// What the routing socket's own modules share: the protocol entry points,
// the option and permission routines, and the per-socket lists released at
// detach.

#include "netrtsock/rtsock.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct sockopt;
struct rtentry;

// Resolve-route list node ("rtable" memory).
struct rts_resolve_node {
  struct rts_resolve_node *rrn_next;
  struct rts_resolve_node **rrn_prevp;
  struct rtentry *rrn_route;
  void *rrn_holder;
};

__BEGIN_DECLS
void rts_init(void);
void rts_lists_init(void);
[[nodiscard]] int rts_ctloutput(struct socket *so, struct sockopt *sopt);
int rts_set_filter_flags(struct rtcb *rp, const void *arg);
void rts_filter_free(struct rtcb *rp, uint64_t mask);
int rts_setslavemode(struct rtcb *rp, uint32_t value);
int rts_setmastermode(struct rtcb *rp, uint32_t value);
void rts_rtcb_filter_fail(const struct rtcb *rp, int priv, int op);
[[nodiscard]] int rts_setifmulti(struct rtcb *rp, const void *arg);
void rts_delifmulti(struct rtcb *rp);
[[nodiscard]] int rtcb_add_route(struct rtcb *rp, struct rtentry *rt, void *holder);
void rtcb_delete_route(struct rtcb *rp, struct rtentry *rt);
void rtcb_delete_allroutes(struct rtcb *rp);
int rts_rtstatsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_rtssmput(int op, uint32_t seq, const void *row, int outcome, int type, uint8_t *buf);
void add_stats(const void *src, void *dst);
__END_DECLS
