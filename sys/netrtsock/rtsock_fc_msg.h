#pragma once
// The flow collector's configuration as the daemons write it and the
// services cards read it: three parameter instances with a commit marker,
// three file-specification tables, and two maps (input interface to
// collector entries, collector and input interface to a file
// specification); the cards' notices and the statistics they answer.

#include <cstddef>
#include <cstdint>

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct ifs_ident;
struct rts_ifstate;
struct socket;
typedef struct ifd ifd_t;

MALLOC_DECLARE(M_COLLECTOR);

#define RTM_CP_PARAMS 58
#define RTM_IIF_CP_MAP 59
#define RTM_CP_FSPEC 60
#define RTM_IIF_FSPEC_MAP 61
#define RTM_CP_DST_UNAVAIL 62
#define RTM_CP_FILE_FAIL 63
#define RTM_CP_OVLOAD 64
#define RTM_CP_MEM_OVLOAD 65
#define RTM_CP_STATS 66
#define RTM_CP_FILE_STATS 67

#define RTS_KIND_CP_PIC 28  // the cards' notices and statistics
#define RTS_KIND_CP_CFG 29  // configuration changes
#define RTS_IFS_CP_CFG 33

#define CP_INSTANCES 3
#define CP_AGGR_INSTANCE 2  // the instance the flow aggregator depends on
#define CP_PARAMS_LEN 1980
#define CP_MAP_FIXLEN 160
#define CP_MAP_ENTRY 128
#define CP_FSPEC_FIXLEN 36
#define CP_FSPEC_ENTRY 524
#define CP_FSMAP_LEN 408
#define CP_IFNAME_LEN 60
#define CP_FSPEC_NAME_LEN 256
#define CP_STR_LEN 256
#define CP_SSTR_LEN 64
#define CP_FSMAP_KEY_LEN 120
#define CP_INFO_LEN 436

// Notices and statistics.
#define CP_DST_UNAVAIL_LEN 300
#define CP_FILE_FAIL_LEN 928
#define CP_OVLOAD_LEN 52
#define CP_STATS_LEN 612
#define CP_FILE_STATS_LEN 280
#define CP_STATS_BLOCK 524
#define CP_FILE_STATS_BLOCK 192

// Configuration kinds of a type-33 record.
#define CP_CFG_PARAMS 0
#define CP_CFG_CMT_MARKER 1
#define CP_CFG_FSPEC 2
#define CP_CFG_FSPEC_MAP 3
#define CP_CFG_CP_MAP 4

// Variants of the parameters message.
#define CP_VARIANT_MARKER 1
#define CP_VARIANT_PARAMS 2

struct cp_params_t {
  uint32_t dst_value[2];
  char dst_s1[2][CP_STR_LEN];
  char dst_s2[2][CP_STR_LEN];
  char dst_s3[2][CP_STR_LEN];
  char str[CP_STR_LEN];
  uint32_t v1, v2;
  char sstr[CP_SSTR_LEN];
  uint32_t v3[3];
  uint32_t index;
  uint8_t present;
  struct rts_ifstate *ifs;
};

struct cmt_marker_t {
  uint8_t present;
  uint32_t value;  // nothing sets it
  struct rts_ifstate *ifs;
};

struct fspec_params_t {
  uint32_t index;
  uint32_t count;   // whole 524-byte entries
  uint8_t *table;   // M_COLLECTOR, the whole length the daemon gave
  uint32_t length;
  uint8_t present;
  struct rts_ifstate *ifs;
};

// Input interface to collector entries; the key is the name, right after
// the node.
struct icpmap_table_t {
  struct patnode icpmap_patnode;
  char name[CP_IFNAME_LEN];
  uint32_t pic;
  uint32_t fpc;
  uint32_t value;
  char name2[CP_IFNAME_LEN];
  uint16_t count;
  uint8_t *entries;  // count x 128 bytes, M_COLLECTOR
  struct rts_ifstate *ifs;
};

// (collector interface, input interface) to a file specification; the key
// is the two names one after the other.
struct iif_fspec_table_t {
  struct patnode ifsmap_patnode;
  uint8_t key[CP_FSMAP_KEY_LEN];
  uint32_t pic;
  uint32_t fpc;
  uint32_t value;
  char cp_name[CP_IFNAME_LEN];
  char iif_name[CP_IFNAME_LEN];
  char fspec_name[CP_FSPEC_NAME_LEN];
  struct rts_ifstate *ifs;
};

// What a type-33 record keeps after its object is gone.
struct cp_delrec {
  uint32_t pic;
  uint32_t fpc;
  uint16_t ifd_index;
  uint32_t value;
  uint32_t index;  // instance index, or the marker's value
  uint32_t marker;
  char name[CP_IFNAME_LEN];  // the map's interface; the collector interface
  char cp_name[CP_IFNAME_LEN];
  char iif_name[CP_IFNAME_LEN];
  char fspec_name[CP_FSPEC_NAME_LEN];
};

// The cards' notices, in host order.
struct cp_dst_unavail_rec {
  uint32_t a, b, c;
  uint8_t d;
  char str[256];
};
struct cp_file_fail_rec {
  uint32_t a, b, c, d;
  char s1[256];
  char s2[116];
  char s3[256];
  char s4[256];
};
struct cp_ovload_rec {
  uint32_t a, b, c, d, e;
  uint8_t f;
};

typedef int (*rts_cp_reporter_t)(void *arg, int op, const void *obj, int variant);

__BEGIN_DECLS
extern struct cp_params_t cp_params[CP_INSTANCES];
extern struct cmt_marker_t cmt_marker[CP_INSTANCES];
extern struct fspec_params_t fspec_params[CP_INSTANCES];

void rts_cp_init(void);
// Drops every object without reports (tests).
void rts_cp_clear(void);
struct icpmap_table_t *rts_icpmap_first(void);
struct iif_fspec_table_t *rts_ifsmap_first(void);

int rts_cp_paramsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_iif_cp_mapmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cp_fspecmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_iif_fspec_mapmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cp_statsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_cp_file_statsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);

uint32_t rts_cp_paramsmlen(void);
uint32_t rts_cp_fspecmlen(const struct fspec_params_t *f);
uint32_t rts_iif_cp_mapmlen(uint32_t count);
uint32_t rts_iif_fspec_mapmlen(void);
uint32_t rts_cp_paramsmput(int op, uint32_t seq, const void *rec, int variant, uint8_t *buf);
uint32_t rts_cp_fspecmput(int op, uint32_t seq, const struct fspec_params_t *f, uint8_t *buf);
uint32_t rts_iif_cp_mapmput(int op, uint32_t seq, const struct icpmap_table_t *map, uint8_t *buf);
uint32_t rts_iif_fspec_mapmput(int op, uint32_t seq, const struct iif_fspec_table_t *map, uint8_t *buf);

// Registration of the configuration reporters (flag 29) and the cards'
// reporters (flag 28): 1, or 0 at the first table that is full.
int rts_cp_config_register(int flag, void *ignored, void *arg);
int rts_cp_pic_register(int flag, void *ignored, void *arg);

// Change hooks: the report (when the kind has listeners) and the
// interface-state step; the report's result.
int rts_cp_params_report(int op, void *rec, int variant);
int rts_cp_fspec_report(int op, struct fspec_params_t *f);
int rts_iif_cp_map_report(int op, struct icpmap_table_t *t);
int rts_iif_fspec_map_report(int op, struct iif_fspec_table_t *t);
int rts_cp_params_attach(void *rec, int variant);
int rts_cp_params_change(void *rec, int variant);
int rts_cp_params_detach(void *rec, int variant);
int rts_cp_fspec_attach(struct fspec_params_t *f);
int rts_cp_fspec_change(struct fspec_params_t *f);
int rts_cp_fspec_detach(struct fspec_params_t *f);
int rts_iif_cp_map_attach(struct icpmap_table_t *map);
int rts_iif_cp_map_change(struct icpmap_table_t *map);
int rts_iif_cp_map_detach(struct icpmap_table_t *map);
int rts_iif_fspec_map_attach(struct iif_fspec_table_t *map);
int rts_iif_fspec_map_change(struct iif_fspec_table_t *map);
int rts_iif_fspec_map_detach(struct iif_fspec_table_t *map);

// The cards' notices (op 1) and statistics answers.
int rts_cp_dst_unavail_report(int op, const struct cp_dst_unavail_rec *rec);
int rts_cp_file_fail_report(int op, const struct cp_file_fail_rec *rec);
int rts_cp_ovload_report(int op, const struct cp_ovload_rec *rec);
int rts_cp_mem_ovload_report(int op, const struct cp_ovload_rec *rec);
int rts_cp_stats_report(int op, const uint8_t *stats);
int rts_cp_file_stats_report(int op, const uint8_t *stats);
// Whether the notice kind's table has listeners (0-5 in registration order).
int rts_cp_pic_listeners(int which);
uint32_t rts_cp_dst_unavailmput(int op, uint32_t seq, const struct cp_dst_unavail_rec *rec, uint8_t *buf);
uint32_t rts_cp_file_failmput(int op, uint32_t seq, const struct cp_file_fail_rec *rec, uint8_t *buf);
uint32_t rts_cp_ovloadmput(int op, uint32_t seq, const struct cp_ovload_rec *rec, uint8_t *buf);
uint32_t rts_cp_mem_ovloadmput(int op, uint32_t seq, const struct cp_ovload_rec *rec, uint8_t *buf);
uint32_t rts_cp_statsmlen(void);
uint32_t rts_cp_statsmput(int op, uint32_t seq, const uint8_t *stats, uint8_t *buf);
uint32_t rts_cp_file_statsmput(int op, uint32_t seq, const uint8_t *stats, uint8_t *buf);
void cp_stats_reply(struct rtcb *rp, struct mbuf *req, const uint8_t *stats);
ifd_t *rts_get_cp_ifd(const char *name, int next);
void rts_cp_msg_init(void *);
void rts_cp_stats_msg_init(void *);

// Interface-state type 33.
void rts_cp_ifstate_init(void *);
void rts_cp_params_ifstate_attach(void *rec, int variant);
void rts_cp_params_ifstate_change(void *rec, int variant);
void rts_cp_params_ifstate_detach(void *rec, int variant);
void rts_cp_fspec_ifstate_attach(struct fspec_params_t *f);
void rts_cp_fspec_ifstate_change(struct fspec_params_t *f);
void rts_cp_fspec_ifstate_detach(struct fspec_params_t *f);
void rts_iif_cp_map_ifstate_attach(struct icpmap_table_t *map);
void rts_iif_cp_map_ifstate_change(struct icpmap_table_t *map);
void rts_iif_cp_map_ifstate_detach(struct icpmap_table_t *map);
void rts_iif_fspec_map_ifstate_attach(struct iif_fspec_table_t *map);
void rts_iif_fspec_map_ifstate_change(struct iif_fspec_table_t *map);
void rts_iif_fspec_map_ifstate_detach(struct iif_fspec_table_t *map);
uint32_t rts_cp_params_ifstate_delmput(const struct cp_delrec *d, int marker, uint8_t *buf);
uint32_t rts_cp_fspec_ifstate_delmput(const struct cp_delrec *d, uint8_t *buf);
uint32_t rts_iif_cp_map_ifstate_delmput(const struct cp_delrec *d, uint8_t *buf);
uint32_t rts_iif_fspec_map_ifstate_delmput(const struct cp_delrec *d, uint8_t *buf);
int rts_cp_cfg_ifstate_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_cp_cfg_ifstate_asyncdelmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner);
struct rts_ifstate *rts_cp_cfg_ifstate_depend(struct rts_ifcl *client, struct rts_ifstate **slot);
void rts_cp_cfg_ifstate_free(struct rts_ifstate *ifs);
int rts_cp_cfg_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
int rts_cp_cfg_ifstate_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
// The record of parameter instance i and of file-specification table i
// while present (the aggregator's parents); NULL otherwise.
struct rts_ifstate *rts_cp_params_ifs(int i);
struct rts_ifstate *rts_cp_fspec_ifs(int i);
extern const struct rts_ifstate_methods rts_cp_config_methods;
// A type-33 record's configuration kind (CP_CFG_*), and what it keeps
// after its object's delete (NULL before).
int rts_cp_cfg_kind(struct rts_ifstate *ifs);
const struct cp_delrec *rts_cp_cfg_delrec(struct rts_ifstate *ifs);
__END_DECLS
