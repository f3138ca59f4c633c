#pragma once
// The kernel session database: client sessions bound to logical units, each
// owning service sessions with up to two optional attributes.

#include "libkern/itable.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"


struct ksdb_service_session;

struct ksdb_client_session {
  uint64_t ks_id;
  uint32_t ks_ifl;  // logical-unit index
  struct ksdb_service_session *ks_services;
  void *ks_ifstate;  // replication record
  uint8_t ks_nservices;
  struct ksdb_client_session *ks_next_on_ifl;
};

#define KSDB_ATTR_A 0x1
#define KSDB_ATTR_B 0x2

struct ksdb_service_session {
  uint64_t kss_id;
  struct ksdb_client_session *kss_client;
  struct ksdb_service_session *kss_next;  // next service of the same client
  uint64_t kss_attr_a;
  uint16_t kss_attr_b;
  uint8_t kss_flags;  // KSDB_ATTR_A, KSDB_ATTR_B: attribute present
};

// One service of a request; the masks use KSDB_ATTR_A and KSDB_ATTR_B.
struct ksdb_service_entry {
  uint64_t kse_id;
  uint64_t kse_attr_a;
  uint32_t kse_attr_b;
  uint32_t kse_change_mask;
  uint32_t kse_value_mask;
};

// A decoded session request; 0 in an id or the unit means none.
struct ksdb_req {
  uint64_t kr_client_id;
  uint32_t kr_ifl;
  struct ksdb_service_entry *kr_services;
  uint16_t kr_nservices;
};

__BEGIN_DECLS
extern struct itable64 *ksdb_client_session_table;
extern struct itable64 *ksdb_service_session_table;
extern struct itable32 *ksdb_ifl2sid_table;
extern int ksdb_is_populated;

void ksdb_init(void);

[[nodiscard]] int ksdb_client_session_add(uint64_t id, uint32_t ifl,
                                          struct ksdb_client_session **out);
struct ksdb_client_session *ksdb_client_session_get(uint64_t id);
struct ksdb_client_session *ksdb_client_session_get_by_ifl_idx(uint32_t ifl);
uint32_t ksdb_client_session_ifl_index(const void *ks);  // the unit a session is bound to
int ksdb_client_session_delete(uint64_t id);
void ksdb_client_session_delete_by_ifl_idx(uint32_t ifl);
int ksdb_service_delete(uint64_t id);
[[nodiscard]] int ksdb_service_session_update(const struct ksdb_service_entry *entry,
                                              struct ksdb_client_session *client);

// The routing-socket operations (1 add, 2 change, 4 get, 5 get-next,
// 3 delete); the session concerned is left in *out where there is one.
[[nodiscard]] int ksdb_add_req(const struct ksdb_req *req, struct ksdb_client_session **out);
[[nodiscard]] int ksdb_change_req(const struct ksdb_req *req, struct ksdb_client_session **out);
[[nodiscard]] int ksdb_get_req(const struct ksdb_req *req, struct ksdb_client_session **out);
[[nodiscard]] int ksdb_getnext_req(const struct ksdb_req *req, struct ksdb_client_session **out);
[[nodiscard]] int ksdb_delete_req(const struct ksdb_req *req, struct ksdb_client_session **out);

// Of the session messages (routing socket): the report to listeners and
// the session's replication record.
void rts_ksdb_report(int op, struct ksdb_client_session *ks);
void rts_ksdb_ifstate_attach(struct ksdb_client_session *ks);
void rts_ksdb_ifstate_change(struct ksdb_client_session *ks);
void rts_ksdb_ifstate_detach(struct ksdb_client_session *ks);
__END_DECLS
