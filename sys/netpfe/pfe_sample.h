#pragma once
// The sampling layer's parameter sets, one per (instance, class,
// protocol), as the routing socket's sampling messages read and change
// them.

#include <cstdint>

#include "sys/cdefs.h"

struct sample_msg;
struct rts_ifstate;
struct pfe_peer;

#define SAMPLE_CLASS_MAX 5
#define SAMPLE_PROTO_MAX 4
#define SAMPLE_NAME_LEN 64
#define SAMPLE_PARAMS_LEN 88

// The parameters, in the layout the replication records keep.
struct sample_params {
  uint16_t nh_id;
  uint16_t pad0;
  uint32_t clip_size;
  uint16_t rate;
  uint16_t word5;
  uint16_t pps;
  uint8_t proto;
  uint8_t pad1;
  uint16_t sample_class;
  uint8_t run_len;
  uint8_t pkt_cap;
  uint16_t inst_id;
  char inst_name[SAMPLE_NAME_LEN];
  uint16_t pad2;
};
static_assert(sizeof(struct sample_params) == SAMPLE_PARAMS_LEN);

// A parameter record: one per used slot of an instance's block.
struct sample_set {
  struct sample_params p;
  struct rts_ifstate *ifs;
  uint8_t state;   // SAMPLE_STATE_*
  uint8_t active;
};
#define SAMPLE_STATE_ADDED 1
#define SAMPLE_STATE_DELETED 2
#define SAMPLE_STATE_CHANGED 3

// An instance's block: class x 5 + protocol.
#define SAMPLE_SLOTS 30
struct sample_block {
  struct sample_set *slot[SAMPLE_SLOTS];
};
#define SAMPLE_IPC_LEN 88

__BEGIN_DECLS
// Applies ops 1-5 of a decoded request; get-next rewrites the request's
// key to the set it found. 0 or an errno.
int pfe_sample_request(struct sample_msg *msg);
void get_sample_params(struct sample_msg *msg);
void get_sample_params_from_ident(struct sample_msg *msg, const struct sample_params *saved);
struct sample_set *pfe_sample_find(uint16_t inst_id, uint16_t cls, uint8_t proto);
// Drops every instance (tests and the module's restart).
void pfe_sample_clear(void);

void pfe_sample_init(void);
void set_pfe_sample_params(const struct sample_msg *msg, struct sample_set *rec);
void get_pfe_sample_params(struct sample_msg *msg, const struct sample_set *rec);
// The first used slot after (class, protocol), in class-major order; a
// negative class starts at slot 0.
struct sample_set *sample_get_next_parms_block(struct sample_block *b, int cls, int proto);
int send_pfe_sample_parms(int subtype, struct pfe_peer *peer, int cls, int proto, uint16_t inst_id);
int send_pfe_sample_delete(struct pfe_peer *peer, const struct sample_params *saved);
int sample_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
void sample_pfe_lock(void);
void sample_pfe_unlock(void);
int pfe_sample_blocks(void);  // instances with a block (tests)
__END_DECLS
