#pragma once
// The flow-aggregator cards as the routing socket reaches them: instance
// statistics queries to one card or all of them, and the cards' answers,
// summed once every queried card has answered.

#include <cstdint>

#include "sys/cdefs.h"

struct mbuf;
struct socket;
typedef struct ifd ifd_t;

__BEGIN_DECLS
// Sends an instance statistics query for the request (a copy is kept) to
// the card of the device, or to every card without one; unless the socket
// is non-blocking, waits for the answers: 0 or an errno (ETIMEDOUT).
int aggr_inst_stats_query_proc(ifd_t *ifd, struct socket *so, struct mbuf *req, const uint8_t *msg);
// One card's 800-byte answer to query `id`: 0, or ENOENT for no such query.
int aggr_pfe_msg_handler(uint32_t id, const uint8_t *block);

// ---- the stand-in's own controls ----
// How many cards a query goes to (0: none is connected; negative: that
// errno); NULL: none.
extern int (*pfe_test_aggr_ncards)(const ifd_t *ifd);
// The cards are asked; any of them may answer at once through
// aggr_pfe_msg_handler.
extern void (*pfe_test_aggr_ask)(const ifd_t *ifd, const uint8_t *msg, uint32_t id);
int pfe_test_aggr_pending(void);
void pfe_test_aggr_expire(void);
__END_DECLS
