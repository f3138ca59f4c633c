#pragma once
// Indirect next hops: stable handles that routes hold while the forwarding
// next hop behind them is re-pointed.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct rnh_traverse_arg;
struct mbuf;

struct rnhindr {
  struct rnh rnhi_head;
  rnh_t *rnhi_fwd_nh;
  uint32_t rnhi_ifl_index;
  uint16_t rnhi_opaque_len;
  void *rnhi_opaque;
};

#define RNHINDR_MAX_MTU_DEPTH 4

__BEGIN_DECLS
rnh_t *rnhindr_set_fwdnh(rnh_t *indr, rnh_t *fwd);
void rnhindr_free(rnh_t *indr);
int rnhindr_output(rnh_t *indr, struct mbuf *m, int arg);
rnh_t *rnhindr_get_minmtu_rnh(rnh_t *rnh, void *arg);
int rnhindr_dup_check(rnh_t *rnh, struct rnh_traverse_arg *arg);
bool rnh_is_indr_multirt(const rnh_t *rnh);
__END_DECLS
