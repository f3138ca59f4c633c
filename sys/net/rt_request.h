#pragma once
// Route requests of daemons, route statistics requests, and host routes
// learnt from redirects.

#include "net/route.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rt_msg;
struct rnh_tlv;

// Redirects, counted in this order.
enum {
  RDS_RECEIVED,
  RDS_ADDED,
  RDS_DELETED,
  RDS_CHANGED,
  RDS_SPARE,
  RDS_BAD,
  RDS_SOURCE,
  RDS_GATEWAY,
  RDS_NOTHING,
  RDS_NOMEM,
  RDS_OTHER_TYPE,
  RDS_NCOUNTERS
};
struct redirect_stats_t {
  uint32_t rds[RDS_NCOUNTERS];
};

// A route's counters as a statistics request returns them.
struct rt_stats_rec {
  uint64_t rts_bytes;
  uint64_t rts_packets;
  uint8_t rts_valid;
  uint8_t rts_source;  // 3: the kernel's counters
  uint16_t rts_pad;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct rt_stats_rec) == 20);

#define RT_STATS_KERNEL 1
#define RT_STATS_PFE 2
#define RT_STATS_BOTH 3

// What an interface family's route request procedure is handed.
struct rt_iff_request {
  struct rtb *rir_rtb;
  int rir_op;
  uint16_t rir_plen;
  const uint8_t *rir_prefix;
  uint8_t rir_rt_type;
  uint32_t rir_ifl_index;
  uint8_t rir_nh_type;
  uint8_t rir_nh_flags;
  const uint8_t *rir_gateway;
  rtentry_t **rir_out;
};

// What a table's route-request hook is handed.
struct rt_request_hook_arg {
  int rha_op;
  rtentry_t *rha_new;
  rtentry_t *rha_old;
};


__BEGIN_DECLS
extern struct redirect_stats_t redirect_stats;

[[nodiscard]] int rt_request(struct rtb *rtb, int op, const struct rt_msg *msg, rnh_t *iflist_nh,
                             rtentry_t **out, const uint8_t *tag, const void *detail,
                             const struct rnh_tlv *const *info, unsigned ninfo);
[[nodiscard]] int rnh_lookup_chk_nhtype(nh_idx_t index, int type, rnh_t **out);
[[nodiscard]] int rt_op_through_iff(struct rt_iff_request *req);
int rt_request_af_specific_update(struct rtb *rtb, int op, rtentry_t *new_rt, rtentry_t *old_rt);
rtentry_t *rt_rtcb_getnext_rt(struct rtb *rtb, uint16_t plen, const void *prefix, int type,
                              uint32_t ifindex, uint16_t key1, uint16_t key2);
[[nodiscard]] int rt_getstats(struct rt_stats_rec *rec, int op, struct rtb *rtb, uint16_t plen,
                              const void *prefix, int type, uint32_t ifindex, uint16_t key1,
                              uint16_t key2, int source, rtentry_t **out);
void rt_redirect(struct rtb *rtb, uint16_t plen, const uint8_t *dst, const uint8_t *gateway,
                 uint32_t ifl_index, const uint8_t *src);

// Neighbours: a family's route request, the local family of a table, a
// control block's route count, the VPLS layer's view of a route change,
// the kind of a flood next hop.
int rt_iff_rtrequest(struct iff *iff, struct rt_iff_request *req);
struct iff *rt_table_local_iff(struct rtb *rtb, int af);
void rts_rtcb_routes_adjust(void *rtcb, int delta);
int rt_request_vpls_update(struct rtb *rtb, int op, rtentry_t *new_rt, rtentry_t *old_rt);
int rnh_flood_kind(const rnh_t *rnh);
// The VPLS routing instance of a table forgets its flood next hop.
void vpls_rtb_forget_flood_nh(struct rtb *rtb, rnh_t *flood);
// The outgoing-interface expansion of a route over a multicast next hop.
int rt_expand_oif(struct rtb *rtb, rtentry_t *new_rt, rtentry_t *old_rt, nh_idx_t index);
void rt_get_counters(const rtentry_t *rt, uint64_t *bytes, uint64_t *packets);
// One packet of `bytes` counted on a route that keeps counters (RTF_COUNTERS).
void rt_count_packet(rtentry_t *rt, uint32_t bytes);
__END_DECLS
