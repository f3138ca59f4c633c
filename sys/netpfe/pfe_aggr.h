#pragma once
// The flow-aggregator channel: the aggregator configuration sent to the
// aggregator cards (IPC major 28), the list of aggregator interfaces, and
// instance statistics queries to one card or all of them, waiting in a
// 32-slot table until every queried card has answered.

#include <cstdint>

#include "sys/cdefs.h"

struct mbuf;
struct socket;
struct pfe_peer;
struct rts_ifstate;
struct ipc_msg_hdr;
typedef struct ifd ifd_t;

#define AGGR_MAJOR 28
#define AGGR_IPC_STATS_QUERY 6
#define AGGR_IPC_STATS_REPLY 7
#define AGGR_REPLY_LEN 800
#define AGGR_REPLY_NAME 740
#define AGGR_IFNAME_LEN 60
#define AGGR_QUERY_EXPIRE 400  // ticks

__BEGIN_DECLS
void pfe_aggr_init(void);
int pfe_aggr_ifd_watcher(void *client, int op, void *ifd, uint32_t flags);
void pfe_agp_ifd_add(const char *name);
void pfe_agp_ifd_remove(const char *name);
extern int agp_num_entries;

int aggr_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int aggr_hist_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
int aggr_inst_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
int aggr_flt_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
int aggr_flft_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
int aggr_cfg_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj);
const char *aggr_ipc_get_subtype_string(int subtype);

// An instance statistics query for the request (a copy is kept) to the
// card of the device, or to the card of every aggregator interface
// without one; unless the socket is non-blocking, waits for the answers:
// 0 or an errno (ETIMEDOUT when they did not all come).
int aggr_inst_stats_query_proc(ifd_t *ifd, struct socket *so, struct mbuf *req, const uint8_t *msg);
int send_pfe_aggr_stats_query_msg(const uint8_t *msg, ifd_t *ifd, int slot, int tag);
// The receive handler of major 28.
int aggr_pfe_msg_handler(struct ipc_msg_hdr *msg, int index);

int aggr_query_alloc(int *slot);
int aggr_query_lookup(uint32_t slot, uint16_t tag);
void aggr_query_free(int slot, int free_chain);
int aggr_query_busy(void);  // slots in use (tests)
// Drops every query and the interface list (tests and the module's restart).
void aggr_query_clear(void);
__END_DECLS
