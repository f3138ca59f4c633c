#pragma once
// Random early detection (RED) marking state, and the packet utilities of
// the route layer.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
typedef struct rnh rnh_t;

struct red_state {
  uint32_t red_min;
  uint32_t red_max;
  uint8_t red_tag;
  uint8_t red_wshift;
  uint8_t red_pshift;
  uint32_t red_avg;
  const uint32_t *red_value;  // the measured value
  int32_t red_count;          // since the last mark; -1 outside the band
  uint32_t red_random;
};

#define MTAG_LOCAL_TRAFFIC 31

__BEGIN_DECLS
// The local-traffic class: bit 0 of the status rewrites the DSCP of the
// router's own IPv4 packets to lt_dscp.
extern int lt_feature_status;
extern int lt_dscp;
// The output queue the packet transport gives the router's own packets
// while the feature is on.
extern int lt_output_queue, lt_output_restricted_queue;

[[nodiscard]] int red_init(struct red_state *st, const uint32_t *value, uint32_t min, uint32_t max,
                           uint32_t weight, uint32_t inv_prob, uint8_t tag);
uint32_t red_avg(struct red_state *st);
int red_mark(struct red_state *st);

[[nodiscard]] int get_l3_proto(struct mbuf **mp, int offset, int len, int *family);
void rt_update_used_first_nh_stats(int statfam);
// The used-first-next-hop counter of a statistics family, NULL for none.
uint32_t *rt_used_first_nh_counter(int statfam);
void local_traffic_output_features(struct mbuf *m, rnh_t *rnh);
__END_DECLS
