#pragma once
// Replication records of route tables and routes: the producer hooks the
// route layer calls, the rule that hands forwarding engines one route per
// prefix, and the snapshots kept once a table or route is gone.

#include <cstdint>

#include "sys/cdefs.h"

struct rtb;
struct rtentry;
struct rts_ifstate;
struct mbuf;

#define RTS_IFSTATE_RTB 4
#define RTS_IFSTATE_RT 5
#define RTS_IFSTATE_RNH 6

// Route flags this module owns.
#define RTF_PFE 0x0080        // the route of its prefix that forwarding engines have
#define RTF_RE_REPLICA 0x0100 // the route went to routing-engine peers

// Client-type masks.
#define RTS_CLT_DAEMONS 0x1ull
#define RTS_CLT_DAEMONS_RE 0x3ull
#define RTS_CLT_RE 0x2ull
#define RTS_CLT_ENGINES 0xcull

#define RTS_RTB_SNAP_LEN 266
#define RTS_RT_INFO_LEN 44
#define RTS_RT_INFO_PREFIX_MAX 20
#define RTS_RT_DELMSG_FIXLEN 188
#define RTS_RTB_DELMSG_FIXLEN 168

// The table snapshot, also the table's information block.
struct __attribute__((packed)) rts_rtb_snap {
  uint16_t id;
  uint16_t flags;
  uint16_t options;
  uint8_t af;
  int8_t keyoff;
  uint16_t lrid;
  char name[128];
  char lr_name[128];
};
static_assert(sizeof(struct rts_rtb_snap) == RTS_RTB_SNAP_LEN);

// What a route's delete needs once the route is gone.
struct rts_rt_snap {
  uint8_t rt_type;
  uint8_t statfam;
  uint8_t nh_type;
  uint8_t lrid;
  uint32_t nh_index;
  uint32_t ifindex;
  uint16_t plen;
  uint16_t table_id;
  uint32_t owner;
  uint16_t rt_flags;
  uint16_t xflags;
  void *rt_data;  // opaque route data taken over from the route
  uint8_t prefix[];
};

struct __attribute__((packed)) rts_rt_info {
  uint8_t rt_type;
  uint8_t af;
  uint8_t statfam;
  uint8_t nh_type;
  uint8_t lrid;
  uint8_t pad[3];
  uint32_t nh_index;
  uint32_t ifindex;
  uint16_t plen;
  uint16_t table_id;
  uint32_t owner;
  uint8_t prefix[RTS_RT_INFO_PREFIX_MAX];
};
static_assert(sizeof(struct rts_rt_info) == RTS_RT_INFO_LEN);

__BEGIN_DECLS
void rts_rt_ifstate_init(void *);

// Route tables.
void rts_rtb_ifstate_attach(struct rtb *rtb);
void rts_rtb_ifstate_change(struct rtb *rtb);
void rts_rtb_ifstate_detach(struct rtb *rtb);
int rts_rtb_del_ident_init(struct rtb *rtb, int len);
void rts_rtb_af_ifstate_free(struct rts_ifstate *ifs);

// Routes.
// 0, or ENOMEM when in an interrupt the record could not be had without
// sleeping (nothing was made).
int rts_rt_ifstate_attach(struct rtb *rtb, struct rtentry *rt);
void rts_rt_ifstate_change(struct rtb *rtb, struct rtentry *rt, struct rtentry *replaced);
void rts_rt_ifstate_detach(struct rtb *rtb, struct rtentry *rt);
void rts_rt_ifstate_change_for_type(struct rtb *rtb, struct rtentry *rt, int type);
void rts_rt_selective_update(struct rtentry *new_rt, struct rtentry *old_rt);
void rts_rt_scrub_ops(struct rtentry *rt);
void rts_rt_scrub_rt_chain(struct rtentry *rt);

// Delete messages built from the snapshots.
int rts_rtdelmlen(struct rts_ifstate *ifs);
int rts_rtdelmput(struct rts_ifstate *ifs, struct mbuf **list);
// A multicast group's delete, for the backup engine's replication.
int rts_mgrdelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_rtbdelmlen(struct rts_ifstate *ifs);
int rts_rtbdelmput(struct rts_ifstate *ifs, struct mbuf **list);

// Readers for trace, dump and test code.
const struct rts_rt_snap *rts_rt_snapshot(struct rts_ifstate *ifs);
const struct rts_rtb_snap *rts_rtb_snapshot(struct rts_ifstate *ifs);
uint8_t rts_rt_ifstate_family(struct rts_ifstate *ifs);

// A record's owner link is the object's record slot (`rts_ifs_ptr`, what
// the peers' update routines are handed): the route or table holding that
// slot, or NULL for a NULL link.
struct rtentry *rts_rt_of_owner(void *owner);
struct rtb *rts_rtb_of_owner(void *owner);
__END_DECLS
