#pragma once
// The IPv6 neighbour cache: the neighbour next hop, its states and lists,
// and what the IPv6 layer, the link families and the other layers call.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netinet/if_arp.h"
#include "net/route.h"
#include "netinet6/in6.h"
#include "sys/callout.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;
struct rtentry;

// Reachability states (nd_state).
#define ND6_LLINFO_NEW (-3)
#define ND6_LLINFO_NOSTATE (-1)  // unreachable: a reject entry, solicited again
#define ND6_LLINFO_INCOMPLETE 0
#define ND6_LLINFO_REACHABLE 1
#define ND6_LLINFO_STALE 2
#define ND6_LLINFO_DELAY 3
#define ND6_LLINFO_PROBE 4

// Flag byte (rnh_flags) of neighbour next hops.
#define ND6F_CLONED 0x01
#define ND6F_PUBLISHED 0x20
#define ND6F_STATIC 0x40

#define ND6_NOLIST 255
// nd6_free's flags.
#define ND6_FREE_ROUTE 0x1
#define ND6_FREE_KEEP_LEARNT 0x2
// The local next hops of nd6_nhalloc.
#define ND6_NHALLOC_LEN 248

// One neighbour: the next-hop head with its label area, then what the
// neighbour cache keeps; the link header ends the record, with as many
// bytes as the family's getl2len gives.
struct nd6nh {
  rnh_t nd_rnh;
  uint8_t nd_tag[RNH_TAG_LEN];
  uint32_t nd_label_base;    // a label clone's base index and filter id,
  uint16_t nd_label_filter;  // where every labelled next hop keeps them
  struct sockaddr_in6 nd_dst;
  struct nd6nh *nd_prev, *nd_next;
  uint8_t nd_list;  // 0 static, 1 dynamic, ND6_NOLIST on none
  struct m_holdq nd_hold;  // packets waiting for resolution
  struct nd6nh *nd_under;  // a label clone's neighbour
  uint32_t nd_asked;       // solicitations sent
  uint32_t nd_expire;      // seconds of uptime
  uint32_t nd_nudhint;
  int16_t nd_state;
  uint8_t nd_isrouter;
  uint8_t nd_secured;  // learnt from a secured message
  uint8_t nd_l2len;    // 0 while no link-layer address is known
  uint8_t nd_l2dstoff;
  uint32_t nd_l2ifl;   // layer-2 unit of an IRB neighbour
  struct nd6_learnt_link *nd_learnt;  // under the router address it solicited
  uint8_t nd_l2hdr[];  // destination MAC first
};
static_assert(offsetof(struct nd6nh, nd_label_base) == offsetof(struct tag_rnh, tr_base_index) &&
              offsetof(struct nd6nh, nd_label_filter) == offsetof(struct tag_rnh, tr_filter_id));

// The neighbour-discovery parameters of an IPv6 family of an Ethernet-like
// unit, which follow its family record (struct nd6_iff); the attached
// families are linked on nd_family_list.
struct nd6_iff;
struct nd_ifinfo {
  struct nd6_iff *ndi_next, *ndi_prev;
  uint32_t ndi_basereachable;  // ms
  uint32_t ndi_reachable;      // s, randomised from the base
  uint32_t ndi_retrans;        // ms
  uint8_t ndi_chlim;           // current hop limit
  uint8_t ndi_flags;           // bit 0: unreachability detection
  int32_t ndi_recalctm;        // s until the reachable time is drawn again
  uint8_t ndi_hlim;
  uint8_t ndi_spare;
};

struct nd6_iff {
  iff_t ni_iff;
  struct nd_ifinfo ni_nd;
};

struct nd6_list {
  struct nd6nh *head, *tail;
  uint32_t count;  // entries on the list
};

// The record of sysctl net.inet6.nd6_nbrinfo.
struct nd6_nbrinfo {
  uint32_t nbr_nhindex;
  uint32_t nbr_ifindex;
  struct sockaddr_in6 nbr_addr;
  uint32_t nbr_asked;
  uint32_t nbr_expire;  // seconds left, 0 once passed
  int16_t nbr_state;
  uint8_t nbr_isrouter;
  uint8_t nbr_secured;
} __attribute__((packed));
static_assert(sizeof(struct nd6_nbrinfo) == 48);

struct nd6_stats {
  uint32_t hold_drops;   // held packets pushed out by newer ones
  uint32_t no_route;     // messages from a source no route covers
  uint32_t bad_nh_type;  // a source whose route is not a neighbour's
  uint32_t clone_fail;
  uint32_t reclaimed;   // entries freed to make room for a new neighbour
  uint32_t cache_full;  // new neighbours refused: no entry could go
  uint32_t held_full;   // packets not held: no other entry held one to give way
};

__BEGIN_DECLS
extern int nd6_prune, nd6_delay, nd6_umaxtries, nd6_mmaxtries, nd6_useloopback, nd6_maxnudhint;
extern int nd6_debug, nd6_secure_mode, nd6_gctimer, nd6_holdpkts, nd6_recalc_reachtm_interval;
// The bounds of the cache that peers' messages fill: dynamic entries (0: no
// bound) and the packets all entries together hold while they resolve
// (0: no bound); `nd6_holdpool` holds those.
extern int nd6_cache_size_threshold, nd6_maxheld;
extern struct m_holdpool nd6_holdpool;
extern struct nd6_list ndnh_lists[2];
extern struct nd6_stats nd6_stats;
extern struct callout_handle nd6_timer_handle, nd6_slowtimo_handle;

struct rtentry *ip6_rtmatch(int kind, const void *addr, uint32_t ifindex, struct rtb *rtb);
struct rtb *nd6_rtb(const iff_t *iff);

rnh_t *nd6_rtclone(rnh_t *parent, const uint8_t addr[16], uint8_t flags, const uint8_t *lladdr, const uint8_t *label,
                   int published, int addroute, uint32_t l2ifl);
// nd6_rtclone's entry on a family and address record.
rnh_t *nd6_clone(iff_t *iff, ifa_t *ifa, int priv, const uint8_t addr[16], uint8_t flags, const uint8_t *lladdr,
                 int published, int addroute, uint32_t l2ifl);
rnh_t *nd6_nhalloc(int type, iff_t *iff, const uint8_t addr[16], uint16_t plen, int req_type, int slot);
int nd6_resolve(void *ignored, rnh_t *resolve, uint32_t rcvif, uint16_t plen, const uint8_t *addr, struct rtentry **out);
int nd6_nhresolve(struct rtb *rtb, rnh_t *resolve, uint16_t plen, const void *addr, rnh_t **out,
                  const uint8_t *label);
int nd6_output(iff_t *iff, rnh_t *nh, struct mbuf *m, int flags);
int nd6_wait_output(rnh_t *nh, struct mbuf *m, int flags);
void nd6_send_ns(struct nd6nh *nd, int unicast);
int nd6_flush(struct nd6nh *nd, int drop);
int nd6_cache_lladdr(iff_t *iff, const uint8_t *to, const uint8_t *from, const uint8_t *lladdr, int lllen, int type,
                     int code, uint32_t l2ifl, int secured);
void nd6_free(struct nd6nh *nd, int flags);
void nd6_nhfree(rnh_t *nh);
// Releases a label clone and its reference on the neighbour it labels.
void nd6_nhunref(rnh_t *nh);
void nd6_nh_free(struct nd6nh *nd);
bool nd6_mark(const struct nd6nh *nd);
void nd6_drop(struct nd6nh *nd);
void nd6_nud_hint(struct rtentry *rt, const uint8_t addr[16], int forced);
int nd6_getrewrite(rnh_t *nh, int kind, void **out);
bool nd6_need_cache(const iff_t *iff);
bool nd6_is_neighbor_type(const rnh_t *nh);
// A neighbour entry of the cache (struct nd6nh), not just a next hop of a
// neighbour type.
bool nd6_is_entry(const rnh_t *nh);
void nd6_list_insert(struct nd6nh *nd, int which);
void nd6_list_remove(struct nd6nh *nd);
void nd6_init(void);
// Room for one more dynamic entry: at the bound, the oldest stale entry
// that only its route holds is freed, else the oldest unresolved one;
// false (counted) when none may go.
bool nd6_cache_room(void);
void nd6_timer(void *arg);
void nd6_slowtimo(void *arg);
void nd6_purge(iff_t *iff);
// Every entry of list 0, then list 1, as nd6_nbrinfo records through
// copyout; its first error ends the walk.
int nd6_nbrinfo_copy(int (*copyout)(void *arg, const void *rec, size_t len), void *arg);

// Neighbours that solicited a router address from outside every subnet
// of the unit: their entry with its host route, and their links under
// that address, which go when it goes (keep: the entries stay).
struct rtentry *nd6_intf_rtadd(const uint8_t nbr[16], const uint8_t *mac, const uint8_t router[16], iff_t *iff);
int nd6_intf_add_learntnh(const uint8_t router[16], struct nd6nh *nd);
int nd6_intf_del_learntnh(const uint8_t router[16], struct nd6nh *nd, int keep);
void nd6_learnt_unlink(struct nd6nh *nd);
// What an advertisement tells a neighbour entry (flags ND6_NA_*: router,
// solicited, override): its state, address and router flag, and the
// packets that waited for it sent. 1 when secure mode kept a secured
// entry from an unsigned advertisement, else 0.
#define ND6_NA_ROUTER 0x80
#define ND6_NA_SOLICITED 0x40
#define ND6_NA_OVERRIDE 0x20
int nd6_na_update(struct nd6nh *nd, const uint8_t *mac, uint32_t l2ifl, int flags, int secured);
// Whether an address is the family's own or is covered by a route whose
// next hop is not a resolve next hop.
bool nd6_is_addr_neighbor(const struct sockaddr_in6 *sa, iff_t *iff);

// The route data of a published address: the local next hop of its
// solicited-node group with that group's host route and MAC filter.
#define ND6_RTD_KIND 10
struct nd6_ndrtd {
  struct rt_data nr_data;
  rnh_t *nr_group;
};
struct rt_data *nd6_ndrtd_alloc(struct rtb *rtb, iff_t *iff, const uint8_t addr[16]);
void nd6_ndrtd_free(struct rt_data *rd);
// The unsolicited advertisement of an own or published address to
// all-nodes: override, and router when forwarding.
void nd6_advertise(iff_t *iff, const uint8_t *dst, const uint8_t target[16], const uint8_t *mac);

// The routing socket's host-route requests on neighbours (the rtrequest
// slot): op 1 add, 2 change, 3 delete; lladdr a link-layer socket address
// or NULL.
int nd6_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t rtype, uint32_t ifindex,
                  uint8_t nhtype, uint8_t nhflags, const void *lladdr, struct rtentry **out);
// A neighbour's MAC changed, and the MAC of a neighbour's next hop (NULL
// when it has none).
void nd6_rnh_set_mac(rnh_t *nh, const uint8_t *mac);
const uint8_t *nd6_rnh_mac(const rnh_t *nh);
// The 6-byte link-layer address of a virtual address (one with a MAC of
// its own), or NULL.
const uint8_t *nd6_ifa_virtual_mac(const ifa_t *ifa);
// The parameters of a family attached to neighbour discovery, or NULL.
struct nd_ifinfo *nd6_ifinfo(const iff_t *iff);
// A reachable time (s) drawn from a base (ms): between half and one and a
// half times the base.
uint32_t nd6_compute_reachable(uint32_t base_ms);
// Attaching a family (a struct nd6_iff record) to its unit with the
// all-nodes MAC in the unit's filter, and detaching it.
int nd6_iffattach(ifl_t *ifl, iff_t *iff);
void nd6_iffdetach(iff_t *iff);
// A change of the family's MTU and flags: when its down bits come or go,
// its subnet routes and their neighbours are retyped; at level 2 (the unit
// or device down too) neighbours in use turn unreachable and the others go.
int nd6_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2);
int nd6_change_state(int level, struct rtentry *rt);
// Walkers over the neighbours under a subnet route: a new preferred
// address of the subnet, and the subnet going.
int nd6_rtchange(ifa_t *ifa, struct rtentry *rt);
int nd6_rtdelete(struct rtentry *rt);
// The unit's MAC filter for an IPv6 group prefix (op 1 add, 3 delete) and
// for an extra unicast MAC of the unit: 0 or an errno value.
int nd6_mfilter(iff_t *iff, int op, uint16_t plen, const void *group);
int nd6_add_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl);
int nd6_delete_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl);
extern struct nd6_iff *nd_family_list;
extern int nd6_init_done;

// The bytes of link header an entry of the family has room for.
uint32_t nd6_header_room(iff_t *iff);

// Neighbours on IRB units. A neighbour is bound to the layer-2 unit it was
// heard on (0: none) and indexed under its MAC (static ones are not); the
// IRB layer's answer to the binding is returned. Leaving the IRB unit's
// indexes clears the binding.
int nd6_set_underlying_iflindex(struct nd6nh *nd, uint32_t l2ifl);
void nd6_update_irb_mac(struct nd6nh *nd, const uint8_t *mac);
// A new entry enters the indexes: bound to l2ifl, and under its MAC.
void nd6_add_to_irb(struct nd6nh *nd, uint32_t l2ifl);
void nd6_remove_from_irb(struct nd6nh *nd);
// The neighbour's MAC was seen on another layer-2 unit: its header is
// rebuilt from the bridge domain's tags. 1 for a static entry, else 0.
int nd6_process_macmove(rnh_t *nh, uint32_t l2ifl, iff_t *iff);
// Neighbour next hops on IRB units whose layer-2 unit went down or up: 1
// when the entry is static (its host route retyped), else 0; the post
// process runs once after a batch of downs.
int nd6_process_l2ifl_down(rnh_t *nh);
int nd6_process_l2ifl_up(rnh_t *nh);
int nd6_process_l2ifl_updown_static(rnh_t *nh, int up);
void nd6_l2ifl_down_post_process(void);
// The address request of an Ethernet unit's family (its ifarequest slot).
int nd6_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                   uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
// The device's MAC changed: every unicast neighbour of the family takes
// it as source, and each local address is advertised unsolicited.
void nd6_ifaddrchange(iff_t *iff);
int nd6_newaddr(iff_t *iff, struct rtentry *rt);
// Neighbour discovery's answer to a unit or device state change:
// detection restarts on the family's tentative addresses.
void nd6_if_change(iff_t *iff);
// Whether a new MAC is advertised unsolicited.
extern int ip6_unsolicited_na;
// Duplicate-address detection of a tentative address: the first probe
// after `delay` ticks (0: at once), the next ones 3 seconds apart; the
// entry found, its timer, a probe sent (1 sent or to be retried, 0 give
// up), the probe's expiry, a probe or an advertisement seen for the
// address, the address marked duplicated, and detection stopped.
struct dadq;
extern int ip6_dad_count, dad_maxtry, dad_ignore_ns;
void nd6_dad_start(ifa_t *ifa, int delay);
struct dadq *nd6_dad_find(ifa_t *ifa);
void nd6_dad_starttimer(struct dadq *dp, int ticks);
void nd6_dad_stoptimer(struct dadq *dp);
int nd6_dad_ns_output(struct dadq *dp, ifa_t *ifa);
void nd6_dad_timer(ifa_t *ifa);
void nd6_dad_ns_input(ifa_t *ifa);
void nd6_dad_na_input(ifa_t *ifa);
void nd6_dad_duplicated(ifa_t *ifa);
void nd6_dad_delete(ifa_t *ifa);
__END_DECLS
