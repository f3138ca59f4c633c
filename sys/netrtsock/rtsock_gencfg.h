#pragma once
// Generic configuration on the routing socket: the type-72 requests and
// reports, replication of every node as interface-state type 39 (with the
// node's flags choosing which client types see it) and the type-86
// statistics requests.

#include "netrtsock/gencfg.h"
#include "netrtsock/rts_listeners.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_list;
struct rts_ifstate;
struct ifs_ident;

#define RTM_GENCFG 72
#define RTM_GENCFG_STATS 86
#define RTS_GENCFG_VERSION 101
#define RTS_GENCFG_FIXLEN 88
#define RTS_GENCFG_KIND 32
#define RTS_IFSTATE_GENCFG 39
#define RTS_GENCFG_STATS_FIXLEN 64
#define RTS_GENCFG_STATS_QUERY_TYPE 86

// The type-86 message (legacy, host byte order).
struct rts_gencfg_stats_msg {
  uint8_t hdr[24];
  uint16_t major;
  uint16_t minor;
  uint16_t key_len;
  uint16_t key_off;
  uint16_t attr;
  uint8_t selector;
  uint8_t pad35;
  uint32_t data1_len;
  uint16_t data1_off;
  uint16_t data2_len;
  uint16_t data2_off;
  uint16_t pad46;
  uint32_t flags;
  uint32_t id;
  uint8_t nifs;
  uint8_t pad57;
  uint16_t ifs_off;
  uint16_t pfe_selector;
  uint16_t query_flags;
};
static_assert(sizeof(struct rts_gencfg_stats_msg) == RTS_GENCFG_STATS_FIXLEN);

// What the forwarding-engine statistics code reads of the request.
struct rts_gencfg_stats_query {
  uint16_t query_flags;
  uint16_t selector;
  uint16_t type;
};

// The deletion snapshot a record keeps once its node is gone.
struct gencfg_snapshot {
  uint16_t major;
  uint16_t minor;
  uint32_t blob_len;
  uint32_t id;
  uint32_t flags;
  uint8_t *blob;
  uint8_t *key;
  uint16_t attr;
  uint8_t keylen;
  struct gencfg_ifent *ifl;
  uint8_t nifs;
};

using rts_gencfg_registry_t = rts_listener_registry<int, gencfg_t *>;

__BEGIN_DECLS
extern rts_gencfg_registry_t rts_gencfg_reporters;
#define rts_gencfg_listerners (rts_gencfg_reporters.count)

void rts_gencfg_ifstate_init(void *);
int rts_gencfg_register(int flag, rts_gencfg_registry_t::reporter_t fn, void *arg);
void rts_gencfg_report(int op, gencfg_t *node);
int rts_gencfg_reporter(void *list, int op, gencfg_t *node);

void rts_gencfg_ifstate_attach(gencfg_t *node);
void rts_gencfg_ifstate_change(gencfg_t *node);
void rts_gencfg_ifstate_detach(gencfg_t *node);
uint64_t rts_gencfg_calcu_peer_mask(uint32_t flags);
struct gencfg_snapshot *rts_gencfg_snapshot(struct rts_ifstate *ifs);
gencfg_t *rts_gencfg_ident_cp(const struct gencfg_snapshot *snap);
void rts_gencfg_ident_release(gencfg_t *tmp);
struct rts_ifstate *rts_gencfg_dependency_ifstate(const struct gencfg_dep *entry);
const char *rts_gencfg_majortype(uint8_t major);

int rts_gencfgmproc(void *body, struct mbuf **answers, struct rtcb *rp);
[[nodiscard]] int rts_gencfgmput(int op, uint32_t seq, gencfg_t *node, struct mbuf **list);

int rts_gencfg_statsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_gencfg_stats_validate_msg(const struct rts_gencfg_stats_msg *msg);
gencfg_t *gencfg_stats_get_node(const struct rts_gencfg_stats_msg *msg);
int rts_gencfg_stats_mlen(const gencfg_t *node);
int rts_gencfg_stats_mput(int op, uint32_t seq, int ignored, const gencfg_t *node, void *buf);
int rts_gencfg_stats_mput_chain(int op, uint32_t seq, int selector, const gencfg_t *node, struct mbuf *req,
                                struct mbuf **answer);

// Asks the forwarding engines for a node's statistics (the peers' layer).
int gencfg_stats_request(int op, int selector, const struct rts_gencfg_stats_msg *req, gencfg_t **node_out);
__END_DECLS
