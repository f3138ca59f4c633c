#pragma once
// Class of service: the store the class-of-service daemon writes through
// routing sockets (ordered tables, the fabric table, the global
// forwarding-class container, per-unit bindings, policers, shapers and
// scheduler policies), its messages, reports and replication records.

#include <cstddef>
#include <cstdint>

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifstate;
struct rts_list;
struct itable32;
struct ifd;
struct ifl;

MALLOC_DECLARE(M_COS);

// Message types.
#define RTM_COS_INFO 31
#define RTM_COS_FABRIC 32
#define RTM_COS_FQSTATS 33
#define RTM_COS_CLASS 34
#define RTM_COS_POLICY 35
#define RTM_COS_RED 36
#define RTM_COS_REWRT 37
#define RTM_COS_POLICER 38
#define RTM_COS_SHAPER 39
#define RTM_COS_GLOBAL 55
#define RTM_COS_FRAGMAP 71
#define RTS_KIND_COS 16

// Interface-state types.
#define RTS_IFS_COS_FABRIC 9
#define RTS_IFS_COS_POLICY 10
#define RTS_IFS_COS_RED 11
#define RTS_IFS_COS_REWRT_TABLE 12
#define RTS_IFS_COS_REWRT_IFLMAP 13
#define RTS_IFS_COS_CLASS_TABLE 14
#define RTS_IFS_COS_CLASS_IFLMAP 15
#define RTS_IFS_COS_POLICER 16
#define RTS_IFS_COS_SHAPER 17
#define RTS_IFS_COS_GLOBAL 29
#define RTS_IFS_COS_FRAGMAP_TABLE 37
#define RTS_IFS_COS_FRAGMAP_IFLMAP 38

#define COS_NTYPES 14        // forwarding-class and rewrite table types 0..13
#define COS_NPROTOS 3
#define COS_NVCS 64
#define COS_CLASS_CODE_TYPE 5  // bound to one code point, no table
#define COS_UNBOUND_CODE 0xFFFF
#define COS_NONE 0xFFFFFFFFu
#define COS_POLICY_ENTRY_LEN 56
#define COS_DROP_PROFILES 8

// An ordered table: forwarding classes, rewrite rules, fragmentation maps
// and RED drop profiles share the shape; the entries are kept as the
// message carries them.
struct cos_tbl {
  struct cos_tbl *next;
  struct cos_tbl **prev;
  uint16_t key;
  uint16_t type;   // table type (forwarding classes and rewrites)
  uint16_t count;
  uint16_t alloc;  // entries the array has room for
  uint8_t *entries;
  struct rts_ifstate *ifs;
};
typedef struct cos_tbl cos_class_table;
typedef struct cos_tbl cos_rewrt_table;
typedef struct cos_tbl cos_fragmap_table;
typedef struct cos_tbl cos_red_table;

// Which of the four lists, with its entry size.
struct cos_tbl_kind {
  struct cos_tbl **head;
  uint8_t entsize;
  const char *delete_panic;
};
extern const struct cos_tbl_kind cos_class_kind, cos_rewrt_kind, cos_fragmap_kind, cos_red_kind;

struct cos_fabric_table {
  uint16_t count;  // 0: absent
  uint16_t alloc;
  uint8_t *entries;  // 4 bytes each: u16, u8, u8 0
  struct rts_ifstate *ifs;
};

struct cos_fcq_table {
  uint16_t count;
  uint8_t *entries;  // 8 bytes each: u32, u16, u16
};
struct cos_global {
  struct rts_ifstate *ifs;
  struct cos_fcq_table *table;
  uint8_t plp_copy;
  uint8_t tri_color;
};

struct cos_map_slot {
  uint16_t id;  // table id, or for class type 5 the code point
  uint16_t value;
  struct rts_ifstate *ifs;
};

struct cos_policer {
  uint32_t ifl_index;
  uint32_t bandwidth;
  uint32_t burst;
  struct rts_ifstate *ifs;
};
typedef struct cos_policer cos_shaper;

struct cos_policy_table {
  uint32_t ifd_index, ifl_index, vc_index;
  uint32_t policy_id, adaptive_shaper_id;
  uint32_t service_type, service, service_instance;
  uint64_t rates[6];  // guaranteed, delay-buffer rate, delay-buffer time, remaining s/g/d
  uint8_t rem_shaping_type, rem_dbr_type;
  uint32_t exc_bw_type;
  uint64_t exc_bw_rate;
  uint32_t count;
  uint32_t adaptive_shaper_count;
  uint16_t flags;
  uint8_t *entries;  // count entries of 56 bytes
  struct rts_ifstate *ifs;
};

struct cosinfo {
  uint32_t ifl_index;
  struct cos_map_slot class_map[COS_NTYPES];
  struct cos_map_slot rewrt_map[COS_NTYPES][COS_NPROTOS];
  struct cos_map_slot fragmap;
  struct cos_policy_table *policy;   // service types 0 and 1
  struct cos_policy_table *policy3;  // service type 3
  struct cos_policy_table *vc_policy[COS_NVCS];
  struct cos_policer *policer;
  cos_shaper *shaper;
};

// The key of a policy request.
struct cos_policy_key {
  uint32_t ifd_index, ifl_index, vc_index, service_type;
};

__BEGIN_DECLS
extern struct cos_tbl *cos_class_list, *cos_rewrt_list, *cos_fragmap_list, *cos_red_list;
extern struct cos_fabric_table cos_fab_table;
extern struct cos_global *cos_global_cont;
extern struct itable32 *rts_cos_ifl_table;
extern struct cos_policy_table *rts_cos_fabric_policy;

// ---- ordered tables ----
[[nodiscard]] int cos_tbl_create(const struct cos_tbl_kind *k, uint16_t key, uint16_t type, uint16_t count,
                                 const uint8_t *entries, struct cos_tbl **out);
[[nodiscard]] int cos_tbl_update(const struct cos_tbl_kind *k, uint16_t key, uint16_t type, uint16_t count,
                                 const uint8_t *entries, struct cos_tbl **out);
void cos_tbl_delete(const struct cos_tbl_kind *k, uint16_t key);
struct cos_tbl *cos_tbl_get(const struct cos_tbl_kind *k, uint16_t key);
struct cos_tbl *cos_tbl_getnext(const struct cos_tbl_kind *k, uint16_t key);

// ---- fabric table and global container ----
[[nodiscard]] int rts_cos_create_fabric_table(uint16_t count, const uint8_t *entries);
[[nodiscard]] int rts_cos_update_fabric_table(uint16_t count, const uint8_t *entries);
void rts_cos_delete_fabric_table(void);
struct cos_fabric_table *rts_cos_get_fabric_table(void);
[[nodiscard]] int rts_cos_create_global(const uint8_t *table, uint8_t plp_copy, uint8_t tri_color);
[[nodiscard]] int rts_cos_change_global(const uint8_t *table, uint8_t plp_copy, uint8_t tri_color);
[[nodiscard]] int rts_cos_delete_global(void);

// ---- logical-unit records and bindings ----
struct cosinfo *rts_cos_get_cosinfo(uint32_t ifl_index);
struct cosinfo *rts_cos_malloc_cosinfo(uint32_t ifl_index);
struct cosinfo *rts_cos_getnext_cosinfo(uint32_t ifl_index);
int rts_cos_cosinfo_empty(const struct cosinfo *ci);
void rts_cos_nuke_empty_cosinfo(struct cosinfo *ci);

// Binding kinds: which slot of a unit a (type, protocol) names.
#define COS_MAP_CLASS 0
#define COS_MAP_REWRT 1
#define COS_MAP_FRAGMAP 2
struct cos_map_slot *rts_cos_map_slot(struct cosinfo *ci, int kind, uint16_t type, uint16_t proto);
uint16_t rts_cos_map_unbound(int kind, uint16_t type);
[[nodiscard]] int rts_cos_map_bind(int kind, uint32_t ifl_index, uint16_t id, uint16_t type, uint16_t proto,
                                   uint16_t value);
[[nodiscard]] int rts_cos_map_change(int kind, uint32_t ifl_index, uint16_t id, uint16_t type, uint16_t proto,
                                     uint16_t value);
[[nodiscard]] int rts_cos_map_chk(int kind, uint32_t ifl_index, uint16_t type, uint16_t proto);
void rts_cos_map_remove(int kind, uint32_t ifl_index, uint16_t type, uint16_t proto);
// The next bound slot after (ifl, type, proto): 0 with the found key, or ENOENT.
[[nodiscard]] int rts_cos_map_getnext(int kind, uint32_t *ifl_index, uint16_t *type, uint16_t *proto);

// ---- policers and shapers ----
#define COS_POLICER 0
#define COS_SHAPER 1
[[nodiscard]] int rts_cos_create_policer_table(int which, uint32_t ifl_index, uint32_t bw, uint32_t burst,
                                               struct cos_policer **out);
[[nodiscard]] int rts_cos_change_policer_table(int which, uint32_t ifl_index, uint32_t bw, uint32_t burst);
void rts_cos_delete_policer_table(int which, uint32_t ifl_index);
struct cos_policer *rts_cos_get_policer_table(int which, uint32_t ifl_index);
struct cos_policer *rts_cos_getnext_policer_table(int which, uint32_t ifl_index);
uint64_t rts_cos_get_shaping_rate_for_ifl(uint32_t ifl_index);

// ---- scheduler policies ----
int rts_cos_policy_valid(const struct cos_policy_table *p);
// Fills a policy from a type-35 request body (offsets of the message).
[[nodiscard]] int rts_cos_policy_fill_data(struct cos_policy_table *p, const uint8_t *msg);
[[nodiscard]] int rts_cos_create_policy_table(const struct cos_policy_key *key, const uint8_t *msg,
                                              struct cos_policy_table **out);
[[nodiscard]] int rts_cos_change_policy_table(const struct cos_policy_key *key, const uint8_t *msg,
                                              struct cos_policy_table **out);
[[nodiscard]] int rts_cos_delete_policy_table(const struct cos_policy_key *key);
struct cos_policy_table *rts_cos_get_policy_table(const struct cos_policy_key *key);
struct cos_policy_table *rts_cos_getnext_policy_table(const struct cos_policy_key *key);
struct cos_policy_table *rts_ifd_policy_lookup(uint32_t ifd_index, uint32_t service_type);
struct cos_policy_table *rts_ifd_policy_getnext(uint32_t ifd_index, uint32_t service_type);
[[nodiscard]] int rts_cos_create_fabric_policy(const uint8_t *msg);
struct cos_policy_table *rts_cos_get_fabric_policy(void);
[[nodiscard]] int rts_cos_delete_fabric_policy(void);

// ---- clean-up ----
int cos_ifl_clean(uint32_t ifl_index);
void cos_ifd_clean(uint32_t ifd_index);
void rts_cos_clear(int flag);
__END_DECLS
