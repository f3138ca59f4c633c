#pragma once
// The sampling layer's parameter sets, one per (instance, class,
// protocol), as the routing socket's sampling messages read and change
// them.

#include <cstdint>

#include "sys/cdefs.h"

struct sample_msg;
struct rts_ifstate;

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

struct sample_set {
  struct sample_params p;
  struct rts_ifstate *ifs;
  struct sample_set *next;  // in key order
};

__BEGIN_DECLS
// Applies ops 1-5 of a decoded request; get-next rewrites the request's
// key to the set it found. 0 or an errno.
int pfe_sample_request(struct sample_msg *msg);
void get_sample_params(struct sample_msg *msg);
void get_sample_params_from_ident(struct sample_msg *msg, const struct sample_params *saved);
struct sample_set *pfe_sample_find(uint16_t inst_id, uint16_t cls, uint8_t proto);
void pfe_sample_clear(void);
__END_DECLS
