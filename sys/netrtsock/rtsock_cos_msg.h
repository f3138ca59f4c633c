#pragma once
// Class-of-service messages: the request handlers of the legacy rows,
// the length and put functions every builder shares (replies, reports,
// interface-state clients, the backup engine), the listener tables with
// their reporters, and the attach, change and detach steps that tell a
// change to the listeners and to the interface-state records.

#include <cstdint>

#include "netrtsock/rtsock_cos.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtcb;
struct socket;
struct ifd;
struct rts_pfe_query;

// Table kinds of the clean-up (the map kinds, then RED profiles).
#define COS_TBL_CLASS COS_MAP_CLASS
#define COS_TBL_REWRT COS_MAP_REWRT
#define COS_TBL_FRAGMAP COS_MAP_FRAGMAP
#define COS_TBL_RED 3

// A map-type message (forwarding classes, rewrites, fragmentation maps):
// a table, a unit's binding, or both.
struct cos_map_msg {
  int kind;
  const struct cos_tbl *table;  // NULL: a binding-only message
  uint32_t unit;
  uint16_t id;  // table id, or the code point of class type 5
  uint16_t type;
  uint16_t proto;
  uint16_t value;
};

// Fixed lengths of the types.
#define COS_INFO_LEN 28
#define COS_FABRIC_LEN 32
#define COS_CLASS_LEN 44
#define COS_POLICY_LEN 148
#define COS_RED_LEN 40
#define COS_REWRT_LEN 48
#define COS_POLICER_LEN 40
#define COS_GLOBAL_LEN 36
#define COS_FRAGMAP_LEN 48

__BEGIN_DECLS
// Request handlers.
int rts_cosinfomproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cosfabricmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cosclassmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cospolicymproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cosredmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cosrewrtmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cospolicermproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cosshapermproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cosglobalmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cosfragmapmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);

// Length and put pairs; a put writes the header and body and answers the
// bytes written.
uint32_t rts_cos_mapmlen(const struct cos_map_msg *msg);
uint32_t rts_cos_mapmput(int op, uint32_t seq, const struct cos_map_msg *msg, uint8_t *buf);
uint32_t rts_cosinfomlen(void);
uint32_t rts_cosinfomput(int op, uint32_t seq, uint32_t value, uint8_t *buf);
uint32_t rts_cosfabricmlen(uint16_t count);
uint32_t rts_cosfabricmput(int op, uint32_t seq, const struct cos_fabric_table *t, uint8_t *buf);
uint32_t rts_cosredmlen(uint16_t count);
uint32_t rts_cosredmput(int op, uint32_t seq, const struct cos_tbl *profile, uint8_t *buf);
uint32_t rts_cosglobalmlen(uint16_t count);
uint32_t rts_cosglobalmput(int op, uint32_t seq, const struct cos_global *g, uint8_t *buf);
uint32_t rts_cospolicymlen(uint32_t count);
uint32_t rts_cospolicymput(int op, uint32_t seq, const struct cos_policy_table *p, uint8_t *buf);
// A forwarding-queue statistics reply (the relay id and flags from q when
// given) appended to an rtsm reply list: 0 or ENOBUFS.
int rts_cosfqstatsmput(int op, uint32_t seq, uint8_t slot1, uint8_t slot2, uint8_t pfe, const uint64_t *counters,
                       const struct rts_pfe_query *q, struct mbuf **list);
uint32_t rts_cospolicermlen(void);
uint32_t rts_cospolicermput(int which, int op, uint32_t seq, const struct cos_policer *p, uint8_t *buf);

// Listener tables: flag 0 adds, any other flag removes; 1 on success.
typedef int (*rts_cos_reporter_t)(void *arg, int op, void *obj);
int rts_cos_info_register(int flag, rts_cos_reporter_t fn, void *arg);
int rts_cos_fabric_register(int flag, rts_cos_reporter_t fn, void *arg);
int rts_cos_class_register(int flag, rts_cos_reporter_t fn, void *arg);
int rts_cos_fragmap_register(int flag, rts_cos_reporter_t fn, void *arg);
int rts_cos_policy_register(int flag, rts_cos_reporter_t fn, void *arg);
int rts_cos_red_register(int flag, rts_cos_reporter_t fn, void *arg);
int rts_cos_rewrt_register(int flag, rts_cos_reporter_t fn, void *arg);
int rts_cos_policer_register(int flag, rts_cos_reporter_t fn, void *arg);
int rts_cos_shaper_register(int flag, rts_cos_reporter_t fn, void *arg);
int rts_cos_global_register(int flag, rts_cos_reporter_t fn, void *arg);
// All ten kinds in order with their own reporters: 0 at the first that
// fails (the later ones untouched), 1 when all ten took it.
int rts_cosregister(int flag, void *ignored, void *arg);
// Listeners registered per kind, in the order of rts_cosregister.
int rts_cos_listener_count(int kind);

int rts_cos_info_reporter(void *arg, int op, void *obj);
int rts_cos_fabric_reporter(void *arg, int op, void *obj);
int rts_cos_class_reporter(void *arg, int op, void *obj);
int rts_cos_fragmap_reporter(void *arg, int op, void *obj);
int rts_cos_policy_reporter(void *arg, int op, void *obj);
int rts_cos_red_reporter(void *arg, int op, void *obj);
int rts_cos_rewrt_reporter(void *arg, int op, void *obj);
int rts_cos_policer_reporter(void *arg, int op, void *obj);
int rts_cos_shaper_reporter(void *arg, int op, void *obj);
int rts_cos_global_reporter(void *arg, int op, void *obj);
int rts_cos_global_report(int op, struct cos_global *g);

// The report plus the interface-state step.
int rts_cos_map_detach(int kind, struct cos_tbl *table, uint32_t unit, uint16_t id, uint16_t type, uint16_t proto);
int rts_cos_table_detach(int tkind, struct cos_tbl *table);
int rts_cos_fabric_detach(void);
int rts_cos_policy_detach(struct cos_policy_table *p);
int rts_cos_policer_detach(int which, struct cos_policer *p);

// Forwarding-queue statistics (an encoded request): the engines' 24
// counters of (slot, slot, engine), refreshed at most every second.
#define COS_FQSTATS_COUNTERS 24
extern uint32_t fqstats_last_update;  // tenths of a second of uptime; 0: never
extern uint32_t fqstats_request_pending;
int rts_cosfqstatsmproc(void *body, struct mbuf **answers, struct rtcb *rp);
uint64_t *rts_cos_get_fqstats(uint8_t slot1, uint8_t slot2, uint8_t pfe);

// The capabilities answer of the engines.
void rts_cosinfom_reply(struct socket *so, uint32_t seq, uint32_t value);
void rts_cos_msg_init(void *);

// ---- the interface-state unit ----
void rts_cos_ifstate_init(void *);
// Tables (map kinds and RED profiles).
void rts_cos_tbl_ifstate_attach(int tkind, struct cos_tbl *t);
void rts_cos_tbl_ifstate_change(int tkind, struct cos_tbl *t);
void rts_cos_tbl_ifstate_detach(int tkind, struct cos_tbl *t);
// Bindings of a unit.
void rts_cos_map_ifstate_attach(int kind, struct cos_map_slot *s, uint32_t unit, uint16_t type, uint16_t proto);
void rts_cos_map_ifstate_change(int kind, struct cos_map_slot *s);
void rts_cos_map_ifstate_detach(int kind, struct cos_map_slot *s);
void rts_cos_fabric_ifstate_attach(void);
void rts_cos_fabric_ifstate_change(void);
void rts_cos_fabric_ifstate_detach(void);
void rts_cos_policer_ifstate_attach(int which, struct cos_policer *p);
void rts_cos_policer_ifstate_change(int which, struct cos_policer *p);
void rts_cos_policer_ifstate_detach(int which, struct cos_policer *p);
void rts_cos_policy_ifstate_attach(struct cos_policy_table *p);
void rts_cos_policy_ifstate_change(struct cos_policy_table *p);
void rts_cos_policy_ifstate_detach(struct cos_policy_table *p);
void rts_cos_global_ifstate_attach(void);
void rts_cos_global_ifstate_change(void);
void rts_cos_global_ifstate_detach(void);
void *rts_cos_get_handle(struct rts_ifstate *ifs, int which);
int rts_cos_drop_profile_cmp(const void *a, const void *b);

// Forwarding-engine side of a device: drops its class-of-service state.
void if_pfe_ifd_clear_cos(struct ifd *ifd, void *arg);
// Asks every engine for its capabilities; the answer reaches rts_cosinfom_reply.
int cos_msg_get_capabilities(struct socket *so, uint32_t seq);

// A policer's, shaper's or unit binding's record as the forwarding side
// reads it (0), or ENOENT when it keeps nothing of that kind. A binding
// gives its unit and identifiers at any time; the device fields, and a
// policer's or shaper's values, come from the delete snapshot.
struct cos_ifstate_snapshot {
  uint32_t ifl_index, bandwidth, burst;
  uint16_t ifd_index;
  uint8_t fpc_slot, pic_slot;
  uint16_t id, type, proto;
};
int rts_cos_ifstate_snapshot(struct rts_ifstate *ifs, struct cos_ifstate_snapshot *out);
__END_DECLS
// ---- the records' messages for the other routing engines ----
struct rts_ifstate;
__BEGIN_DECLS
// The full message of a record's live object (length 0: the object is
// gone) and the delete message from what the record kept; a put answers
// the bytes it wrote.
uint32_t rts_cos_ifstate_mlen(struct rts_ifstate *ifs);
uint32_t rts_cos_ifstate_mput(int op, struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_ifstate_delmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_ifstate_delmput(struct rts_ifstate *ifs, uint8_t *buf);
// The same delete by kind; the fabric table and the global container exist
// once, so their deletes name no record.
uint32_t rts_cos_fabricdelmlen(void);
uint32_t rts_cos_fabricdelmput(uint8_t *buf);
uint32_t rts_cos_globaldelmlen(void);
uint32_t rts_cos_globaldelmput(uint8_t *buf);
uint32_t rts_cos_policydelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_policydelmput(struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_reddelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_reddelmput(struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_rewrt_tabledelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_rewrt_tabledelmput(struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_rewrt_iflmapdelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_rewrt_iflmapdelmput(struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_class_tabledelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_class_tabledelmput(struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_class_iflmapdelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_class_iflmapdelmput(struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_policerdelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_policerdelmput(struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_shaperdelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_shaperdelmput(struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_fragmap_tabledelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_fragmap_tabledelmput(struct rts_ifstate *ifs, uint8_t *buf);
uint32_t rts_cos_fragmap_iflmapdelmlen(struct rts_ifstate *ifs);
uint32_t rts_cos_fragmap_iflmapdelmput(struct rts_ifstate *ifs, uint8_t *buf);
__END_DECLS
