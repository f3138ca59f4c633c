#pragma once
// The store of installed filter programs: requests from the routing
// socket, counters kept by name across changes, policer states shared by
// name, the filter log, statistics queries and clears.

#include "net/dfw.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct itable32;

struct dfw_t {
  uint8_t *dfw_program;   // image from dfw_image_alloc
  uint32_t dfw_index;
  uint8_t dfw_af;
  void *dfw_ifstate;      // replication record
  uint32_t dfw_gen;
};

#define DFW_OP_ADD 1
#define DFW_OP_CHANGE 2
#define DFW_OP_DELETE 3
#define DFW_OP_GET 4
#define DFW_OP_GETNEXT 5

#define DFW_LOG_ENTRIES 400
#define DFW_LOG_KEYLEN 52

// One filter-log entry; also the reply record of a log query.
struct dfw_log_entry {
  uint8_t dle_proto;
  uint8_t dle_action;
  uint8_t dle_pad[2];
  uint32_t dle_tag;
  uint32_t dle_ms[2];          // milliseconds, low word first
  uint8_t dle_key[DFW_LOG_KEYLEN];
};
static_assert(sizeof(struct dfw_log_entry) == 68);

// Counter and policer reply record.
#define DFW_CTR_COUNTER 0
#define DFW_CTR_POLICER 1
#define DFW_CTR_NONE 2
struct dfw_counter_reply {
  char dcr_name[132];
  uint32_t dcr_kind;
  uint32_t dcr_packets[2];     // u64, low word first
  uint32_t dcr_bytes[2];
};
static_assert(sizeof(struct dfw_counter_reply) == 152);

struct dfwstats_req {
  int op;                 // 4 get, 5 getnext
  int kind;               // 1 local, 2 forwarding engines
  int af;
  uint32_t index;         // 0: by filter name
  const char *fname;
  uint32_t fnamelen;
  const char *cname;      // counter name, NULL for all
  uint32_t cnamelen;
  uint32_t start;         // first counter record
  int ctrkind;            // DFW_CTR_*
  uint32_t hdrroom;       // bytes left free at the head of the reply
  int psa;                // per-service counters of the engines
  uint32_t policer;       // the request's policer parameter: the engines' per-service selector
};

struct dfwstats_reply {
  char name[DFW_NAMELEN_MAX + 1];
  uint32_t index;
  uint8_t kind;           // the program header's kind
  uint32_t count;         // records in the chain
  struct mbuf *chain;
};

struct dfwlog_reply {
  uint32_t index;
  uint32_t count;
  struct mbuf *chain;
  uint32_t time[2];  // the reader's time, seconds and microseconds: the boot time the entries count from
};

__BEGIN_DECLS
extern struct itable32 *dfw_tables;
extern uint32_t dfw_generation_number;
extern uint32_t dfw_log_last_entry;
extern uint32_t dfw_log_n_entries;

void dfw_init(void);
[[nodiscard]] int dfw_request(int op, int af, uint32_t index, uint32_t len, uint8_t *program,
                              uint32_t *out_index, uint32_t *out_len, uint8_t **out_program);
void dfw_update(int op, int af, uint32_t index, uint32_t len, struct dfw_t *rec);
struct dfw_t *dfw_get_by_name(const char *name, uint32_t len, uint32_t *index);
void dfw_get_filter_name(uint32_t index, char *buf);
void dfw_free(struct dfw_t *rec);

[[nodiscard]] int dfw_counter_get(const uint8_t *program, uint32_t hdrroom, const char *name,
                                  uint32_t namelen, uint32_t start, int kind, struct mbuf **chain,
                                  uint32_t *count);
[[nodiscard]] int dfwstats_request(const struct dfwstats_req *req, struct dfwstats_reply *reply);
// Milliseconds from the epoch to boot: the log's uptime stamps plus this
// are wall-clock times.
uint64_t dfw_boot_ms(void);
[[nodiscard]] int dfw_log_get(int flags, uint64_t since_ms, uint16_t tag, uint32_t keyword,
                              uint32_t *count, struct mbuf **chain, uint64_t *boot_ms);
[[nodiscard]] int dfwlog_request(int op, int kind, int af, uint32_t index, int flags,
                                 uint64_t since_ms, uint16_t tag, uint32_t keyword,
                                 struct dfwlog_reply *reply);
[[nodiscard]] int dfwstats_reset(int flags, uint32_t index, const char *name, uint32_t namelen,
                                 int af);

// Neighbours the store reports to and asks.
int rts_dfwmreport(int op, int af, uint32_t index, uint32_t len, const uint8_t *program);
void rts_dfw_ifstate_attach(struct dfw_t *rec);
void rts_dfw_ifstate_change(struct dfw_t *rec);
void rts_dfw_ifstate_detach(struct dfw_t *rec);
int dfw_pfe_counter_get(int af, uint32_t index, const char *name, uint32_t namelen,
                        uint32_t start, int kind, struct mbuf **chain);
int dfw_pfe_psa_counter_get(int af, uint32_t index, const char *name, uint32_t namelen,
                            uint32_t start, uint32_t selector, int kind, struct mbuf **chain);
// The engines' log entries of the filter (selector 0: every kind), with
// the boot time (seconds, microseconds) their stamps count from.
int dfw_pfe_log_get(int af, uint32_t index, uint32_t selector, uint32_t *count, struct mbuf **chain,
                    uint32_t time[2]);
int dfw_pfe_counter_reset(int af, uint32_t index, const char *name, uint32_t namelen);
int dfw_pfe_psa_reset(int af, uint32_t index, const char *name, uint32_t namelen);
struct pfestat_req;
struct rts_ifstate;
// Firewall counters asked of the other routing engines; without a tracker
// no close is awaited.
int dfw_re_fwstats_get(struct pfestat_req *req, struct rts_ifstate *record);
__END_DECLS
