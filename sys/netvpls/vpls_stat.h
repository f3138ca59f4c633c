#pragma once
// The VPLS family's counters: 36 64-bit counters in a fixed order that
// modules read; the unnamed ones stay zero.

#include "sys/cdefs.h"
#include "sys/types.h"

struct vpls_stat {
  uint64_t vps_input;
  uint64_t vps_badframe;
  uint64_t vps_reserved2[2];
  uint64_t vps_noifl;
  uint64_t vps_noiff;
  uint64_t vps_nortb;
  uint64_t vps_noaux;
  uint64_t vps_nonh;
  uint64_t vps_reserved9;
  uint64_t vps_learn_req;
  uint64_t vps_learned;
  uint64_t vps_learn_dup;
  uint64_t vps_learn_denied;
  uint64_t vps_learn_limit;
  uint64_t vps_learn_moved;
  uint64_t vps_learn_static;
  uint64_t vps_age_req;
  uint64_t vps_aged;
  uint64_t vps_age_unknown;
  uint64_t vps_age_static;
  uint64_t vps_age_busy;
  uint64_t vps_age_multi;
  uint64_t vps_ack;
  uint64_t vps_nack;
  uint64_t vps_query_timeout;
  uint64_t vps_query_limit;
  uint64_t vps_query_noengine;
  uint64_t vps_query_fail;
  uint64_t vps_reserved29[3];
  uint64_t vps_l3_nolocal;
  uint64_t vps_reserved33;
  uint64_t vps_l3_badip;
  uint64_t vps_l3_nolistener;
};
static_assert(sizeof(struct vpls_stat) == 36 * 8, "vpls_stat is 36 counters");

__BEGIN_DECLS
extern struct vpls_stat vpls_stat;
__END_DECLS
