#pragma once
// Address resolution for IPv4 over Ethernet-like links: the ARP next hop,
// what the link families, the route layer and the route and next-hop
// messages call, its statistics and its tunables.

#include "libkern/patricia.h"
#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "nettag/tag_var.h"
#include "sys/cdefs.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/types.h"

#include <cstddef>

struct mbuf;

// One IPv4 neighbour on an Ethernet-like link: the next-hop head (with the
// label area a labelled variant carries), the neighbour's address, its
// place in a timer queue, the packets waiting for it and, once resolved,
// the link header that frames packets to it. Broadcast and receive next
// hops of a subnet stop after an_dst.
struct arpnh {
  rnh_t an_rnh;
  uint8_t an_tag[RNH_TAG_LEN];
  uint32_t an_label_base;      // a labelled next hop's base index and sub-key
  uint16_t an_label_subkey;    // where every labelled next hop keeps them
  struct sockaddr_in an_dst;
  struct patnode arp_patnode;  // in a timer queue; key: an_expire, big-endian
  uint8_t an_patkey[4];
  uint32_t an_expire;
  struct arpnh *an_next;       // next entry of the same expiry in the queue
  struct m_holdq an_hold;      // packets waiting for resolution
  struct arpnh *an_base;       // a labelled next hop's plain entry
  uint16_t an_tries;
  uint8_t an_vrrp_resolved;
  uint8_t an_vrid;
  uint8_t an_queue;            // timer queue 0-3, ARP_NOQUEUE in none
  uint8_t an_l2len;            // link header length; 0 until first built
  uint8_t an_macoff;           // offset of the neighbour's MAC in an_rewrite
  uint32_t an_l2ifl;           // underlying layer-2 unit (IRB), 0 for none
  uint8_t an_rewrite[];        // the link family's getl2len bytes
};
#define ARP_NOQUEUE 255
// Where the short form of broadcast and receive next hops ends.
static_assert(offsetof(struct arpnh, an_label_base) == offsetof(struct tag_rnh, tr_base_index) &&
              offsetof(struct arpnh, an_label_subkey) == offsetof(struct tag_rnh, tr_filter_id));
#define ARPNH_SHORT_LEN (offsetof(struct arpnh, an_dst) + sizeof(struct sockaddr_in))

// The timer queues.
enum { ARPQ_PERM, ARPQ_TIMEOUT, ARPQ_REARP, ARPQ_RETRY, ARPQ_COUNT };

// Flag byte (rnh_flags) of ARP next hops.
#define ARPF_CLONED 0x01
#define ARPF_PARKED 0x04  // held by its references only
#define ARPF_PUBLISH 0x20
#define ARPF_PERMANENT 0x40
#define ARPF_LABELLED 0x80

// The family's second flag word (high half of iff_flags).
#define IFFF_NOARP (0x8000ull << 32)
#define IFFF_NOARPLEARN (0x100000ull << 32)
#define IFFF_ARP_RESOLVE_SAME (0x200000ull << 32)
#define IFLS_PROXY_ARP 0x100000

// arp_rtclone's addroute bits.
#define ARP_RTCLONE_ADD_ROUTE 0x1
#define ARP_RTCLONE_ADD_DEST_ROUTE 0x2

// Statistics, read by position as 35 host-order counters.
struct arp_stats {
  uint32_t arps_received;
  uint32_t arps_replies_local;
  uint32_t arps_replies_received;
  uint32_t arps_no_family;
  uint32_t arps_too_short;
  uint32_t arps_replies_unit_proxy;
  uint32_t arps_replies_proxy;
  uint32_t arps_requests_unanswered;
  uint32_t arps_bad_type;
  uint32_t arps_bad_op;
  uint32_t arps_bad_plen;
  uint32_t arps_bad_hlen;
  uint32_t arps_bcast_sender;
  uint32_t arps_bcast_target_reply;
  uint32_t arps_own_hwaddr;
  uint32_t arps_not_on_subnet;
  uint32_t arps_bad_nh_type;
  uint32_t arps_dup_addr;
  uint32_t arps_request_nomem;
  uint32_t arps_ignored;
  uint32_t arps_hold_drops;
  uint32_t arps_hold_sent;
  uint32_t arps_requests_sent;
  uint32_t arps_replies_sent;
  uint32_t arps_cache_full;
  uint32_t arps_zero_sender;
  uint32_t arps_resolves;
  uint32_t arps_drop_new;
  uint32_t arps_drop_timer;
  uint32_t arps_drop_donor;
  uint32_t arps_unnum_requests;
  uint32_t arps_unnum_request_nosrc;
  uint32_t arps_unnum_reply_nosrc;
  uint32_t arps_donor_learn_request;
  uint32_t arps_donor_learn_reply;
};
static_assert(sizeof(struct arp_stats) == 140);

// The ARP packet of Ethernet and IPv4, as it travels.
struct arp_pkt {
  uint16_t ar_hrd;
  uint16_t ar_pro;
  uint8_t ar_hln;
  uint8_t ar_pln;
  uint16_t ar_op;
  uint8_t ar_sha[6];
  uint8_t ar_spa[4];
  uint8_t ar_tha[6];
  uint8_t ar_tpa[4];
};
static_assert(sizeof(struct arp_pkt) == 28);
#define ARP_PKT_LEN 28
#define ARP_PKT_LEN_EOA 64  // padded on Ethernet over ATM
#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

__BEGIN_DECLS
// The ifarequest operation of families that resolve with ARP.
int arp_ifarequest(struct iff *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2,
                   uint16_t len3, void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5,
                   uint16_t plen, uint16_t flags, struct ifa **out);
// A resolved next hop's expiry in tenths of a second of uptime, 0 when it
// has none.
uint32_t arp_rnh_expiry(const struct rnh *rnh);
void arp_rnh_set_expiry(const struct rnh *rnh, uint32_t expiry);
// Uptime in tenths of a second, the clock of the expiry times.
uint32_t arp_uptime_tenths(void);
// The two VRRP bytes of a next hop made by address resolution, or NULL
// when the next hop is not one of its own.
uint8_t *arp_rnh_vrrp(rnh_t *nh);

// Entries with a known hardware address: the host-route clone of a
// subnet's resolve next hop and the route request of the rtrequest slot
// (op 1 add, 2 change, 3 delete); a new hardware address for an entry.
rnh_t *arp_rtclone(rnh_t *base, iff_t *iff, ifa_t *ifa, const void *addr, uint8_t flags, const uint8_t *lladdr,
                   const uint8_t *tag, int own, int addroute, uint32_t l2unit, uint8_t rtype, struct rtentry **out_route);
int arp_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t rtype, uint32_t ifindex,
                  uint8_t nhtype, uint8_t nhflags, const void *lladdr, struct rtentry **out);
void arp_rnh_set_mac(rnh_t *nh, const uint8_t *mac);

// The slots ARP fills in the Ethernet-like families' tables.
int arp_nhresolve(struct rtb *rtb, rnh_t *resolve, uint16_t plen, const void *gateway, rnh_t **out,
                  const uint8_t *tag);
int arp_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                  uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                  rnh_t **out);
void arp_nhfree(rnh_t *nh);
int arp_mfilter(iff_t *iff, int op, uint16_t plen, const void *group);
// ARP frames the Ethernet input queues for the ARP software interrupt.
extern struct ifqueue arpintrq;

// What the link families call: the rewrite query of kinds 0 (the header),
// 2 (the MAC bytes) and 3; the family's attach, detach and change; a
// change of the unit's hardware address; whether VRRP-resolved entries
// answer with the virtual MAC.
int arp_getrewrite(struct arpnh *an, int kind, void **out);
int arp_iffattach(ifl_t *ifl, iff_t *iff);
void arp_iffdetach(iff_t *iff);
int arp_iffchange(iff_t *iff, uint32_t word, uint32_t flags, uint32_t flags2);
void arp_ifaddrchange(iff_t *iff);
int arp_get_vrrp_aware(void);
// Unnumbered families: the donor-change callback and the release of the
// borrower's next-hop table (2 when it has none).
int arp_handle_donor_ifa_update(int op, ifa_t *donor_ifa, iff_t *donor, iff_t *borrower);
int arp_cleanup_iff_unnum_nhs_table(iff_t *iff);

// Next hops and resolution.
rnh_t *arp_nhalloc(int type, iff_t *iff, const void *addr, int priv);
struct arpnh *arp_nh_alloc(uint32_t len, nh_idx_t index, int priv);
void arp_nh_free(struct arpnh *an);
void arp_expire(struct arpnh *an, int queue);
void arp_perm_queue(struct arpnh *an);
void arp_unqueue(struct arpnh *an);
struct arpnh *arp_patnode_to_arpnh(struct patnode *node);
uint32_t arp_random_delay(uint32_t timeout);
int arp_resolve(void *ignored, rnh_t *resolve, uint32_t origin, uint16_t plen, const uint8_t *addr,
                struct rtentry **out);
int arp_wait_output(rnh_t *nh, struct mbuf *m, int flags);
void arp_flush(struct arpnh *an, int drop);
void arp_nhunref(struct arpnh *an);
int arp_free(struct arpnh *an, int delete_route, int tell_driver);
void arp_drop(struct arpnh *an, int cause, int tell_driver);
bool arp_mark(const struct arpnh *an);
// A decision the timers may take alone: not a backup engine following a
// master, or a unit of the kernel's own.
bool arp_local_decision(const struct arpnh *an);
// The rewrite of a family whose link builds none: the bare hardware address.
int arp_setrewrite(iff_t *iff, struct arpnh *an, const uint8_t *lladdr);
// The link's driver told of an entry (1 add, 2 change, 3 delete; 0 when
// the link has no driver hook), the family's route table, and the report
// of an entry's host route to the replication peers.
int arp_driver_nh(int op, struct arpnh *an);
struct rtb *arp_rtb(const iff_t *iff);
void arp_report_route(struct arpnh *an);
// An entry turned unresolved by its timers or a backup's request.
void arp_make_unresolved(struct arpnh *an);
void arp_rtdelete(void *ignored, struct rtentry *rt);
void arp_rtchange(ifa_t *ifa, struct rtentry *rt);

// Input, requests and replies.
void arpinit(void);
void arpintr(struct mbuf *m);
void in_arpinput(iff_t *iff, struct mbuf *m);
void arprequest(struct arpnh *an, iff_t *iff);
void arp_reply(iff_t *iff, struct arpnh *an, struct mbuf *m, const void *addr, const uint8_t *hwaddr);

// Expiry, retry and purge.
void arp_expire_timer(void *arg);
void arp_retry_timer(void *arg);
void arp_purge_oldest(void);

// The routines of later layers (VRRP, IRB, unnumbered units, the device's
// address filter) that the entries call.
void arp_remove_from_irb(struct arpnh *an);
void arp_add_to_irb_mac(struct arpnh *an);
void arp_set_underlying_iflindex(struct arpnh *an, uint32_t l2unit);
int arp_add_mac(iff_t *iff, const uint8_t *mac);
void arp_delete_mac(iff_t *iff, const uint8_t *mac);
bool arp_iff_unnumbered(iff_t *iff);
iff_t *arp_donor_iff(iff_t *iff);
int arp_ifa_vrrp(const ifa_t *ifa, uint8_t *group);

// Tunables and counters.
extern struct arp_stats arp_stats;
extern uint32_t arpt_timeouts[ARPQ_COUNT];
extern int arp_maxtries, arp_holdpkts, arp_cache_size_threshold, ipnoarplearn;
// The packets all entries together hold while they resolve, and their bound
// (0: none).
extern struct m_holdpool arp_holdpool;
extern int arp_maxheld;
extern int arp_proxyall, arp_passive_learning, arp_vrrp_aware;
extern int arp_max_intr_pkts, arp_max_run_sched_slot_percent, arp_max_intr_usecs;
extern uint32_t arp_cache_size, arp_cache_qsize[ARPQ_COUNT], arp_same_expire;
extern uint32_t arp_sibling_add_fail, arp_sibling_remove_fail, arp_bad_remove;
extern uint32_t arpt_expire_time, arpt_retry_time;
extern struct patroot arpnh_roots[ARPQ_COUNT];
extern struct callout_handle arp_expire_thandle, arp_retry_thandle;
// The queue insertion without its timer step, for the timers themselves.
void arp_expire_noarm(struct arpnh *an, int queue, uint32_t now, uint32_t delay);
void arp_nhunref_cb(rnh_t *nh);
// What later layers provide: VRRP's virtual source, IRB over logical
// tunnels.
void arp_set_vrrp_source(struct arpnh *an, uint8_t group);
bool arp_is_irb_over_lt(const struct arpnh *an);
uint32_t arp_irb_l2unit_of(struct mbuf *m);

// Attach, change and address requests: the route-walk callbacks of an
// up/down change (down 0 up, 1 the family, 2 also its unit or device) and
// of a new hardware address, and an address's VRRP state (1 master, 2
// backup, 4 none) and group.
int arp_change_state(int down, struct rtentry *rt);
// The subnet route an address owns (it holds the group's resolve next
// hop), and fn on every /32 route of the unit below a subnet route.
struct rtentry *arp_ifa_subnet_route(const ifa_t *ifa);
int arp_walk_subnet_hosts(struct rtb *rtb, struct rtentry *subnet, uint32_t ifindex,
                          int (*fn)(void *, struct rtentry *), void *arg);
int arp_newaddr(iff_t *iff, struct rtentry *rt);
void arp_ifa_set_vrrp(ifa_t *ifa, uint8_t state, uint8_t group);
// The family's address whose local next hop this is, or NULL.
ifa_t *arp_ifa_of_local(iff_t *iff, const rnh_t *local);
int ifa_pointchange_vrrp_state(ifa_t *ifa);

// VRRP: the virtual hardware address 00:00:5e:00:01:group; the re-sourcing
// of a subnet's entries after a state report (state 4 clears their marks);
// the family's VRRP word (bit 31 a group is configured, low byte the
// group, bit 30 the aware mark); whether a proxy answer is given on an
// address's subnet and with which hardware address; the walk of a switch
// change.
void arp_vrrp_mac(uint8_t group, uint8_t out[6]);
void arp_flush_vrrp_nexthops(ifa_t *ifa, uint8_t group, uint8_t state);
int arp_rtchangevrrp(void *arg, struct rtentry *rt);
void arp_update_iff_vrrp(iff_t *iff, uint8_t group, int is_master);
int serve_vrrp_arp_request(ifa_t *ifa, int *is_virtual, uint8_t *hwaddr);
void arp_vrrp_change_nexthops(void);

// IRB units: an entry's registrations with the IRB layer under its layer-2
// unit (with notify, the layer hears of the change first) and under its
// hardware address, and the layer's calls when a layer-2 unit goes down
// (1 for a permanent entry, which only has its route retyped) or up.
void arp_add_to_l2ifl(struct arpnh *an);
void arp_remove_from_l2ifl(struct arpnh *an, int notify);
void arp_remove_from_irb_mac(struct arpnh *an);
void arp_update_irb_mac(struct arpnh *an, const uint8_t *hwaddr);
int arp_process_l2ifl_down(struct arpnh *an);
int arp_process_l2ifl_up(struct arpnh *an);
int arp_process_l2ifl_updown_static(struct arpnh *an, int up);
void arp_l2ifl_down_post_process(void);

// Unnumbered and host-length families: fn on every interface route at the
// /32 of each borrowed next hop (of one unit, or all with unit 0; op 3);
// a next hop re-homed on the donor's current primary; the borrower's
// preferred source address among the donor's, when it has one.
int arp_walk_host_plen_routes(iff_t *iff, int op, uint32_t unit, int (*fn)(void *, struct rtentry *), void *arg);
bool arp_update_unnum_iff_rnh(rnh_t *nh, ifa_t *ifa, iff_t *donor);
bool arp_iff_preferred_source(iff_t *iff, struct in_addr *out);
void arp_iff_clear_preferred_source(iff_t *iff);
// Whether a borrower answers requests for any local address.
bool arp_iff_respond_any(iff_t *iff);
__END_DECLS
