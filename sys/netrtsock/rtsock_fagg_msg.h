/*
 * Declares the stored form of the five configuration kinds, the sizes of their messages and the
 * functions that move them between the two. A request enters through a kind's mproc, ends up in
 * one of the structs below, and leaves again through its mlen and mput as a reply or a report.
 * Attach, change and detach link a stored object to its listeners and to its replication record,
 * which the object's `ifs` refers to. Instances, filters and card configurations sit in index
 * tables that need rts_aggr_init first, while histograms and the fast-filter table are static.
 */
#pragma once
// The flow aggregator's configuration: two histograms, instances, filters,
// the fast-filter table and per-card configurations, their messages and
// reports to the subscribers of flag 33, their replication as
// interface-state type 40, and instance statistics.

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/malloc.h"

struct itable32;
struct mbuf;
struct rtcb;
struct rts_ifcl;
struct ifs_ident;
struct rts_ifstate;
struct socket;
typedef struct ifd ifd_t;

MALLOC_DECLARE(M_AGGREGATOR);

// The five configuration types run in the order of the AGGR_* sub-kinds below: 73 goes with 0 and
// 77 with 4.
#define RTM_AGGR_HIST 73
#define RTM_AGGR_INST 74
#define RTM_AGGR_FLT 75
#define RTM_AGGR_FLFT 76
#define RTM_AGGR_CFG 77
#define RTM_AGGR_STATS 78
#define RTS_KIND_AGGR 33
#define RTS_IFS_AGGR_CFG 40

// Bytes before the variable part, so the first name or entry starts at this offset. For instances
// the last 32-bit name length is at 840, hence 844.
#define AGGR_HIST_FIXLEN 40
#define AGGR_INST_FIXLEN 844
#define AGGR_FLT_FIXLEN 40
#define AGGR_FLFT_FIXLEN 32
#define AGGR_CFG_FIXLEN 44
#define AGGR_STATS_FIXLEN 44

#define AGGR_HIST_SLOTS 2
#define AGGR_HIST_BUCKETS 256      // room of a slot
#define AGGR_HIST_BUCKETS_MAX 31   // what a request can carry (bucket bytes / 8)
#define AGGR_HIST_BUCKET_LEN 8
#define AGGR_NAME_ROOM 256         // 255 characters and the NUL
#define AGGR_FLTNAME_ROOM 64
// Also bounds the value bytes of an instance message, which start at offset 828.
#define AGGR_INST_VALUES_MAX 2
// A full table takes 32 * 16 = 512 bytes, so the longest message of this kind has 544.
#define AGGR_FLFT_ENTRIES 32
#define AGGR_FLFT_ENTRY_LEN 16
// In the message the first block fills 44 to 55 and the second 56 to 823, right up to the value
// count at 824.
#define AGGR_INST_BLOCK1 12
#define AGGR_INST_BLOCK2 768
#define AGGR_STATS_BLOCK 800
#define AGGR_STATS_INST_NAME 484   // the instance's name in the statistics block
#define AGGR_STATS_CARD_NAME 740   // the card's name
#define AGGR_INFO_KEY 16

// Sub-kinds of a type-40 record.
#define AGGR_HIST 0
// Sub-kinds are separate from the message types and must not be passed in their place.
#define AGGR_INST 1
#define AGGR_FLT 2
#define AGGR_FLFT 3
#define AGGR_CFG 4

struct aggr_hist {
  // Equal to the index of the slot in aggr_hist_table, so 0 or 1.
  uint32_t id;
  uint32_t attr;
  // Whole buckets in use; the bytes of `buckets` beyond nbuckets * 8 may be left from an earlier
  // definition.
  uint32_t nbuckets;
  char name[AGGR_NAME_ROOM];
  uint8_t buckets[AGGR_HIST_BUCKETS * AGGR_HIST_BUCKET_LEN];
  // While this is 0, messages carry only the fixed part, and a change or delete is refused.
  uint8_t defined;
  // The record points back through rts_ifs_ptr, which has to be cleared before the slot is wiped.
  struct rts_ifstate *ifs;
};

struct aggr_inst {
  // Given by the table at the add and also used as its key, so it must not change while the
  // instance is in the table.
  uint32_t id;
  uint16_t set16[2];
  uint8_t set8[2];
  // At most AGGR_INST_VALUES_MAX, checked in the request before anything is copied.
  uint32_t nvalues;
  // Sent as one byte each, so only the low 8 bits reach a message.
  uint32_t values[AGGR_INST_VALUES_MAX];
  uint32_t filter_id;  // always 0
  char name[AGGR_NAME_ROOM];
  char fspec_name[AGGR_NAME_ROOM];
  // Shorter than the other two names: 63 characters and the NUL.
  char flt_name[AGGR_FLTNAME_ROOM];
  uint8_t block2[AGGR_INST_BLOCK2];
  uint8_t block1[AGGR_INST_BLOCK1];
  // A change replaces the rest of the struct but must keep this pointer.
  struct rts_ifstate *ifs;
};

struct aggr_flt {
  uint32_t id;
  // The name is all that is kept of a filter besides its id.
  char name[AGGR_NAME_ROOM];
  struct rts_ifstate *ifs;
};

struct aggr_flft {
  // Entries in use, at most 32; later ones may hold old bytes and are not sent.
  uint32_t count;
  uint8_t entries[AGGR_FLFT_ENTRIES][AGGR_FLFT_ENTRY_LEN];
  uint8_t defined;
  struct rts_ifstate *ifs;
};

struct aggr_cfg {
  // Chosen by the sender, unlike the ids of instances and filters, and used as the table key, so
  // one card has at most one configuration.
  uint32_t pic_id;
  uint32_t words[2];
  char name[AGGR_NAME_ROOM];
  struct rts_ifstate *ifs;
};

__BEGIN_DECLS
extern struct aggr_hist aggr_hist_table[AGGR_HIST_SLOTS];
// The only fast-filter table, which is why its messages carry no id.
extern struct aggr_flft aggr_flft_params;
// Null until rts_aggr_init has run; code that uses them directly has to call it first.
extern struct itable32 *aggr_inst_table, *aggr_flt_table, *aggr_cfg_table;

// Creates the three index tables once and returns at once on later calls. A failed creation does
// not return.
void rts_aggr_init(void);
// Drops every object without reports (tests).
void rts_aggr_clear(void);

int rts_aggr_histmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_aggr_instmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_aggr_fltmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_aggr_flftmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_aggr_cfgmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_aggr_statsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);

// Each mlen must give the length its mput writes for the same object, padding included, since
// buffers are sized by it.
uint32_t rts_aggr_histmlen(const struct aggr_hist *h);
uint32_t rts_aggr_instmlen(const struct aggr_inst *i);
uint32_t rts_aggr_fltmlen(const struct aggr_flt *f);
uint32_t rts_aggr_flftmlen(const struct aggr_flft *f);
uint32_t rts_aggr_cfgmlen(const struct aggr_cfg *c);
// The buffer needs room for the matching mlen. The return value is the number of bytes written,
// and seq is 0 in reports.
uint32_t rts_aggr_histmput(int op, uint32_t seq, const struct aggr_hist *h, uint8_t *buf);
uint32_t rts_aggr_instmput(int op, uint32_t seq, const struct aggr_inst *i, uint8_t *buf);
uint32_t rts_aggr_fltmput(int op, uint32_t seq, const struct aggr_flt *f, uint8_t *buf);
uint32_t rts_aggr_flftmput(int op, uint32_t seq, const struct aggr_flft *f, uint8_t *buf);
uint32_t rts_aggr_cfgmput(int op, uint32_t seq, const struct aggr_cfg *c, uint8_t *buf);

// Registration of the five kinds' reporters (flag 33): 1, or 0 at the
// first table that is full.
int rts_aggr_hist_report(int op, struct aggr_hist *h);
// For every kind, attach and change expect a complete object, because the report is built from it
// at once.
int rts_aggr_hist_attach(struct aggr_hist *h);
int rts_aggr_hist_change(struct aggr_hist *h);
// A nonzero result is a listener's error; the caller then keeps the histogram defined.
int rts_aggr_hist_detach(struct aggr_hist *h);
int rts_aggr_inst_report(int op, struct aggr_inst *i);
int rts_aggr_inst_attach(struct aggr_inst *i);
int rts_aggr_inst_change(struct aggr_inst *i);
int rts_aggr_inst_detach(struct aggr_inst *i);
int rts_aggr_flt_report(int op, struct aggr_flt *f);
int rts_aggr_flt_attach(struct aggr_flt *f);
int rts_aggr_flt_change(struct aggr_flt *f);
int rts_aggr_flt_detach(struct aggr_flt *f);
int rts_aggr_flft_report(int op, struct aggr_flft *f);
// `defined` must be set before this call and stay set until the detach has returned, or the
// reports lose the entries.
int rts_aggr_flft_attach(struct aggr_flft *f);
int rts_aggr_flft_change(struct aggr_flft *f);
int rts_aggr_flft_detach(struct aggr_flft *f);
int rts_aggr_cfg_report(int op, struct aggr_cfg *c);
int rts_aggr_cfg_attach(struct aggr_cfg *c);
int rts_aggr_cfg_change(struct aggr_cfg *c);
int rts_aggr_cfg_detach(struct aggr_cfg *c);
int rts_aggr_config_register(int flag, void *ignored, void *arg);

// Instance statistics.
uint32_t rts_aggr_inst_statsmlen(const uint8_t *stats);
uint32_t rts_aggr_inst_statsmput(int op, uint32_t seq, const uint8_t *stats, uint8_t *buf);
void aggr_inst_stats_reply(struct rtcb *rp, struct mbuf *req, const uint8_t *stats);
void rts_aggr_msg_init(void *);

// Interface-state type 40.
void rts_aggr_ifstate_init(void *);
void rts_aggr_ifstate_attach(void *obj, int subkind);
void rts_aggr_ifstate_change(void *obj, int subkind);
void rts_aggr_ifstate_detach(void *obj, int subkind);
uint32_t rts_aggr_ifstate_delmlen(int subkind, const void *savedkey);
uint32_t rts_aggr_ifstate_delmput(int subkind, const void *savedkey, uint8_t *buf);
void rts_aggr_hist_ifstate_attach(struct aggr_hist *h);
void rts_aggr_hist_ifstate_change(struct aggr_hist *h);
void rts_aggr_hist_ifstate_detach(struct aggr_hist *h);
uint32_t rts_aggr_hist_ifstate_mlen(const void *savedkey);
uint32_t rts_aggr_hist_ifstate_delmput(const void *savedkey, uint8_t *buf);
void rts_aggr_inst_ifstate_attach(struct aggr_inst *i);
void rts_aggr_inst_ifstate_change(struct aggr_inst *i);
void rts_aggr_inst_ifstate_detach(struct aggr_inst *i);
uint32_t rts_aggr_inst_ifstate_mlen(const void *savedkey);
uint32_t rts_aggr_inst_ifstate_delmput(const void *savedkey, uint8_t *buf);
void rts_aggr_flt_ifstate_attach(struct aggr_flt *f);
void rts_aggr_flt_ifstate_change(struct aggr_flt *f);
void rts_aggr_flt_ifstate_detach(struct aggr_flt *f);
uint32_t rts_aggr_flt_ifstate_mlen(const void *savedkey);
uint32_t rts_aggr_flt_ifstate_delmput(const void *savedkey, uint8_t *buf);
void rts_aggr_flft_ifstate_attach(struct aggr_flft *f);
void rts_aggr_flft_ifstate_change(struct aggr_flft *f);
void rts_aggr_flft_ifstate_detach(struct aggr_flft *f);
uint32_t rts_aggr_flft_ifstate_mlen(const void *savedkey);
uint32_t rts_aggr_flft_ifstate_delmput(const void *savedkey, uint8_t *buf);
void rts_aggr_cfg_ifstate_attach(struct aggr_cfg *c);
void rts_aggr_cfg_ifstate_change(struct aggr_cfg *c);
void rts_aggr_cfg_ifstate_detach(struct aggr_cfg *c);
uint32_t rts_aggr_cfg_ifstate_mlen(const void *savedkey);
uint32_t rts_aggr_cfg_ifstate_delmput(const void *savedkey, uint8_t *buf);
int rts_aggr_cfg_ifstate_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_aggr_cfg_ifstate_asyncdelmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner);
struct rts_ifstate *rts_aggr_cfg_ifstate_depend(struct rts_ifcl *client, struct rts_ifstate **slot);
void rts_aggr_cfg_ifstate_free(struct rts_ifstate *ifs);
int rts_aggr_cfg_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
int rts_aggr_cfg_ifstate_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
extern const struct rts_ifstate_methods rts_aggr_config_methods;
// The record of the first aggregator instance, in index order, that the
// client still has pending; NULL when none.
struct rts_ifstate *rts_aggr_inst_pending(struct rts_ifcl *client);
// A type-40 record's sub-kind (AGGR_*), and what it keeps after its
// object's delete (u32 key, 12 zero bytes, the name; NULL before).
int rts_aggr_cfg_kind(struct rts_ifstate *ifs);
const uint8_t *rts_aggr_cfg_saved(struct rts_ifstate *ifs);
__END_DECLS
