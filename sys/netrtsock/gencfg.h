#pragma once
// The generic configuration store: blobs that daemons hand to the kernel
// for forwarding engines, service cards and the other routing engine, kept
// uninterpreted under a major and minor type and found by a kernel id or by
// a key. Blobs may depend on other blobs and on interface objects (through
// proxy nodes); a blob others depend on is only marked delete-pending.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rts_ifstate;
struct itable32;
struct gencfg_depinfo;   // a dependency as a message carries it
struct gencfg_peerinfo;  // an interface entry as a message carries it

// Node and request flags.
#define GENCFG_F_ID 0x001          // indexed by id
#define GENCFG_F_KEY 0x002         // indexed by key
#define GENCFG_F_DEPS 0x004        // has dependencies
#define GENCFG_F_NO_PFE 0x008      // not replicated to forwarding engines
#define GENCFG_F_NO_RE 0x010       // not replicated to the other routing engine
#define GENCFG_F_REFS 0x020        // (node) holds references on resolved dependencies
#define GENCFG_F_DELPEND 0x040     // waits for its dependents to go
#define GENCFG_F_WALK_ALL 0x080    // get-next walks every node
#define GENCFG_F_WALK_MAJOR 0x100  // get-next stays within the major type
#define GENCFG_F_KEEP_BLOB 0x200   // a change keeps the stored blob
#define GENCFG_F_PRIVATE 0x400     // never replicated to a backup engine
#define GENCFG_F_DEL_BLOB 0x800    // a delete stores the request's blob first

// Dependency-entry flags and kinds.
#define GENCFG_DEP_BY_ID 0x01
#define GENCFG_DEP_BY_KEY 0x02
#define GENCFG_DEP_RESOLVED 0x20  // kernel entry: resolved, a reference held
#define GENCFG_DEP_PENDING 0x40   // (outgoing) the target waits to be deleted
#define GENCFG_KIND_IFD 0
#define GENCFG_KIND_IFL 1
#define GENCFG_KIND_NH 6
#define GENCFG_KIND_BLOB 39
#define GENCFG_KIND_LIMIT 50
#define GENCFG_KIND_END 255

// Interface-entry kinds.
#define GENCFG_IF_IFL 1
#define GENCFG_IF_IFD 16

#define GENCFG_MAJOR_PROXY 1
#define GENCFG_NSLOTS 25
#define GENCFG_SLOT_TOPBIT 24
#define GENCFG_KEY_HDR 5  // major, minor and the NUL around the key bytes
#define GENCFG_MAX_KEY (PATRICIA_MAXKEY - GENCFG_KEY_HDR)
#define GENCFG_STATS_BUFLEN 3328

// Statistics events.
#define GENCFG_EV_ADD 0
#define GENCFG_EV_DELETE 1
#define GENCFG_EV_CHANGE 2
#define GENCFG_EV_PENDING 3

struct gencfg;

// A dependency entry (20 bytes as the other engines lay it out).
struct gencfg_dep {
  uint8_t gd_flags;
  uint8_t gd_kind;
  uint16_t gd_major;
  uint16_t gd_minor;
  struct gencfg *gd_target;  // kernel only
  uint8_t *gd_key;           // own copy
  uint8_t gd_keylen;
};
#define GENCFG_DEP_WIRE_LEN 20

struct gencfg_ifent {
  uint16_t gi_index;
  uint8_t gi_kind;
  uint8_t gi_pad;
};
static_assert(sizeof(struct gencfg_ifent) == 4);

// What the forwarding engines report of a node's statistics.
struct gencfg_stats_rec {
  uint8_t *gs_data1;
  uint8_t *gs_data2;
  uint32_t gs_len1;
  uint32_t gs_len2;
};

struct gencfg {
  uint8_t *gencfg_blob;
  struct rts_ifstate *gencfg_ifs;
  uint32_t gencfg_id;
  uint16_t gencfg_ndeps;
  struct gencfg_dep *gencfg_deps;  // gencfg_ndeps entries and one of kind 255
  uint32_t gencfg_flags;
  uint32_t gencfg_blob_len;
  uint8_t gencfg_keylen;
  uint16_t gencfg_major_type;
  uint16_t gencfg_minor_type;
  struct patnode gencfg_keynode;  // in gencfg_root; the word after it points at the key
  uint8_t *gencfg_key;            // {u16 major, u16 minor, key bytes, NUL}
  uint8_t gencfg_nifs;
  struct gencfg_ifent *gencfg_ifl;
  uint16_t gencfg_attr;
  uint32_t gencfg_dependents;
  struct gencfg_stats_rec *gencfg_stats;
};
typedef struct gencfg gencfg_t;

// A request as the store takes it; pointers stay the caller's.
struct gencfg_req {
  uint8_t gr_op;
  uint32_t gr_flags;
  uint16_t gr_major;
  uint16_t gr_minor;
  uint32_t gr_id;
  uint16_t gr_attr;
  const uint8_t *gr_blob;
  uint32_t gr_blob_len;
  const uint8_t *gr_key;
  uint32_t gr_key_len;
  const struct gencfg_depinfo *gr_deps;
  uint32_t gr_ndeps;
  const struct gencfg_peerinfo *gr_ifs;
  uint32_t gr_nifs;
  // The older single-interface fields, used when the list was absent.
  uint8_t gr_ifs_absent;
  uint8_t gr_legacy_flags;
  uint16_t gr_first_index;
  uint16_t gr_second_index;
};

struct gencfg_procs_t {
  gencfg_t *(*get)(const struct gencfg_req *req);
  gencfg_t *(*getnext)(gencfg_t *prev, const struct gencfg_req *req);
  int (*add)(gencfg_t *node, const struct gencfg_req *req);
  int (*change)(gencfg_t *node, const struct gencfg_req *req);
  int (*del)(gencfg_t *node);
  int (*log)(char *buf, int size, const uint8_t *blob, uint16_t len);
};

struct gencfg_blob_stats_t {
  uint32_t adds, deletes, changes, pending, data_size, total_size;
};

__BEGIN_DECLS
extern struct itable32 *gencfg_id_table;
extern struct patroot gencfg_root;
extern const struct gencfg_procs_t *gencfg_procs[GENCFG_NSLOTS];
extern const struct gencfg_procs_t default_gencfg_procs, rdonly_gencfg_procs;
extern const char *const rts_gencfg_majortype_str[GENCFG_NSLOTS];
extern struct gencfg_blob_stats_t gencfg_blob_stats[GENCFG_NSLOTS];

void rts_gencfg_init(void *);
[[nodiscard]] int gencfg_request(const struct gencfg_req *req, gencfg_t **node_out, void *ignored);
int rts_gencfg_set_majortype_handler(uint16_t major, const struct gencfg_procs_t *procs);
// The slot of a major type, or -1 for 24-32767.
int gencfg_slot(uint16_t major);

gencfg_t *gencfg_get(const struct gencfg_req *req);
gencfg_t *gencfg_getnext(gencfg_t *prev, const struct gencfg_req *req);
int gencfg_add(gencfg_t *node, const struct gencfg_req *req);
int gencfg_change(gencfg_t *node, const struct gencfg_req *req);
int gencfg_delete(gencfg_t *node);
int gencfg_next_node_check(const gencfg_t *node, uint32_t flags, uint16_t major, uint16_t minor);

int gencfg_dependency_change(gencfg_t *node, const struct gencfg_req *req);
void gencfg_depend_delete(gencfg_t *target);
gencfg_t *gencfg_dep_lookup(const struct gencfg_dep *entry);
gencfg_t *gencfg_dep_blob_lookup(const struct gencfg_dep *entry);
void gencfg_proxy_get_dep(struct gencfg_dep *entries, uint16_t count);
void gencfg_proxy_mark_delete(int kind, void *obj);

uint32_t gencfg_update_stats(gencfg_t *node, int event, int32_t delta);
uint32_t gencfg_blob_stats_total_size(const gencfg_t *node);
void gencfg_free(gencfg_t *node);
// Where an id is freed: when the record that announced its delete goes.
void gencfg_id_release(uint32_t id);
// Renders kern.gencfg_stats into buf (GENCFG_STATS_BUFLEN); its length.
int gencfg_stats_render(char *buf, int size);
// Forgets every node, table and count (tests).
void gencfg_reset(void);
__END_DECLS
