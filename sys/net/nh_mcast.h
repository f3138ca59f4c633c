#pragma once
// Multicast next hops: the outgoing units of an interface list, replaced
// make before break when the membership of a unit changes, with the
// membership records each unit keeps of the multicast next hops that use it.

#include "net/rt_ift.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct iflist;
struct ifl;
struct mbuf;

#define MAX_MNH_CHILDREN 32

// mnh_flags.
#define MNH_FLAGS_ACTIVE 0x01
#define MNH_FLAGS_CHANGE_PENDING 0x02  // another change asked while one runs
#define MNH_FLAGS_REPLACING 0x04       // a replacement is being built
#define MNH_FLAGS_REPLACED 0x08        // replaced its partner, waits for the indirect step
#define MNH_FLAGS_STANDBY 0x10
#define MNH_FLAGS_WAITING 0x20  // waiting for acknowledgements
#define MNH_FLAGS_L2 0x40
#define MNH_FLAGS_STILL_PENDING (MNH_FLAGS_CHANGE_PENDING | MNH_FLAGS_REPLACING | MNH_FLAGS_REPLACED)

// Acknowledgement kinds.
#define MNH_ACK_CHANGE 0
#define MNH_ACK_INDIRECT 1

// mnh_getmnh kinds.
#define MNH_KIND_MAIN 0
#define MNH_KIND_L2 1
#define MNH_KIND_ANY 2

// The request of a multicast next hop: its interface list and flags.
#define MNH_REQ_L2 0x01
struct mnh_req {
  struct iflist *mnhr_list;
  uint32_t mnhr_flags;
};

// Logical-unit flag (ifl_kflags): a membership change is in progress.
#define IFLK_MNH_CHANGE 0x04

struct mnh;

// A unit's record of one multicast next hop that uses it ("devbuf").
struct mnh_member {
  struct mnh_member *mm_next;
  struct mnh_member **mm_prev;
  struct mnh *mm_mnh;
};

struct mnh {
  struct rnh mnh_rnh;
  struct iflist *mnh_iflist;
  rnh_t *mnh_children[MAX_MNH_CHILDREN];
  uint32_t mnh_nchildren;
  uint8_t mnh_flags;
  uint8_t mnh_af;
  struct mnh *mnh_partner;
  rnh_t *mnh_indirect;
  uint32_t mnh_ackcnt;
  struct mnh *mnh_garbage;       // retired mnhs waiting to be freed
  struct mnh *mnh_garbage_next;  // link in the partner's garbage list
  struct rtb *mnh_rtb;           // the default table this mnh holds
};

// Counters, in order.
enum {
  MNH_STAT_STARTED,
  MNH_STAT_CHANGE_ACKS,
  MNH_STAT_INDIRECT_ACKS,
  MNH_STAT_ASKED_WHILE_PENDING,
  MNH_STAT_DEFERRED,
  MNH_STAT_PARTNER_PENDING,
  MNH_STAT_PARTNER_REPLACING,
  MNH_STAT_SPARE,
  MNH_STAT_CHANGE_ACK_INDIRECT,
  MNH_STAT_CHANGE_ACK_NO_INDIRECT,
  MNH_STAT_CHANGE_KIND_RECEIVED,
  MNH_STAT_INDIRECT_KIND_RECEIVED,
  MNH_STAT_RESTART_AT_CHANGE_ACK,
  MNH_STAT_RESTART_AT_INDIRECT_ACK,
  MNH_STAT_GARBAGE_QUEUED,
  MNH_STAT_GARBAGE_FREED,
  MNH_STAT_GARBAGE_COLLECTIONS,
  MNH_STAT_FLIGHT_PROCESSED,
  MNH_STAT_FLIGHT_QUEUED,
  MNH_STAT_FLIGHT_REMOVED,
  MNH_STAT_FLIGHT_RUNS,
  MNH_NSTATS
};

__BEGIN_DECLS
extern uint32_t mnh_stats[MNH_NSTATS];
extern struct rt_ift ip_nhmulti_table, ip_nhmulti_l2_table, ip6_nhmulti_table;

[[nodiscard]] int mnh_mnhrequest(int af, const struct mnh_req *req, int op, nh_idx_t index,
                                 uint8_t lrid, rnh_output_t output, rnh_t **out);
[[nodiscard]] int mnh_nhalloc(nh_idx_t index, int insert, uint8_t lrid, struct iflist *list,
                              int l2, rnh_output_t output, int af, uint32_t min_children,
                              struct mnh **out);
// Starts a replacement; true when one was started.
bool mnh_change(nh_idx_t index);
void mnh_hard_ack(nh_idx_t index, int kind);
void mnh_process_non_ifstate_ack(struct mnh *mnh, int kind);
void mnh_ifstate_nh_ack(struct mnh *mnh, int kind);
void mnh_change_ack(struct mnh *mnh);
void mnh_indirect_ack(struct mnh *mnh);
void mnh_set_active(struct mnh *mnh, rnh_t *indirect);
void mnh_inform(struct mnh *mnh, struct mnh *old, int remove);
void mnh_attach(struct mnh_member **head, struct mnh *mnh, struct mnh *old, struct ifl *ifl);
void mnh_report_membership_change(struct ifl *ifl, struct mnh_member **head, int flag);
void mnh_mnhfree(rnh_t *rnh);
void mnh_garbage_in(struct mnh *mnh);
void mnh_garbage_collect(struct mnh *mnh);
void mnh_remove_from_garbage(struct mnh *mnh);
void mnh_in_flight(void);
void mnh_handle_in_flight(void);
unsigned mnh_in_flight_count(void);
struct mnh *mnh_getmnh(uint16_t index, int af, int kind);
rnh_t *mnh_getinh(uint16_t index, int af);
struct iflist *mnh_iflist(const rnh_t *rnh);
uint32_t mnh_minmtu(const rnh_t *rnh);
void mnh_init(struct mnh_member **head);
void mnh_ifl_cleanup(struct mnh_member **head);
unsigned mnh_pfe_peers_interested_in_nexthops(void);
// Whether a unit's records still wait for a replacement.
bool mnh_still_pending(struct mnh_member *const *head);

// What the multicast layer needs of the forwarding-engine layers and the
// platform (their subsystems define them).
unsigned pfe_peer_count_nexthop_interests(void);
bool rt_pfe_can_send_num_ifls(uint32_t count);
uint32_t agg_num_child_links(struct ifl *ifl);
// Non-zero: multicast next hops have the extended form (the platform
// layer's setting, netpfe/pfe_platform.h).
extern int platform_has_mcast_ext;
// The families' output routines of multicast next hops.
int ip_multirt_output(rnh_t *rnh, struct mbuf *m, int flags);
int ip6_multirt_output(rnh_t *rnh, struct mbuf *m, int flags);
// The bridge-domain members of a unit, IRB units among them.
void vpls_ifbd_auxtree_walk(struct ifl *ifl, void (*fn)(struct ifl *member, void *arg), void *arg);
__END_DECLS

inline struct mnh *rnh_to_mnh(rnh_t *rnh) { return reinterpret_cast<struct mnh *>(rnh); }
