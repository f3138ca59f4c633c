#pragma once
// The IPv6 family's start-up and the furniture of its route tables: the
// input queues and protocol index, the table operation, the next-hop
// lookups, requests and releases of the tables' local families, multicast
// reception of units, and the multiple-next-hop glue.

#include "net/if_var.h"
#include "net/if_queue.h"
#include "net/route_table.h"
#include "sys/cdefs.h"

struct mbuf;
struct mnh;
struct inpcb;
struct sockopt;
struct sockaddr_in6;
struct protosw;
struct domain;

#define INET6SW_ROWS 12
#define IP6_RTTABLE_ADD 1
#define IP6_RTTABLE_DELETE 3
#define IP6_RTB_MCAST_ROUTES 0x1  // table flag bit 0: the multicast permanent routes
#define IP6_PERM_ROUTES_PLAIN 2
#define IP6_PERM_ROUTES_MCAST 4

// The IPv6 statistics, exported as they lie in memory (net.inet6.ip6.stats):
// 64-bit counters on 4-byte alignment, 3076 bytes.
#define IP6S_SCOPES 16
struct __attribute__((packed, aligned(4))) ip6stat {
  uint64_t ip6s_total;         // packets received
  uint64_t ip6s_tooshort;      // payload beyond the data, or a header missing
  uint64_t ip6s_toosmall;      // header area not made contiguous; truncated option
  uint64_t ip6s_fragments;     // fragments received
  uint64_t ip6s_fragdropped;   // fragments dropped
  uint64_t ip6s_fragtimeout;   // reassemblies timed out
  uint64_t ip6s_fragoverflow;  // reassemblies dropped over the queue limit
  uint64_t ip6s_unused56;
  uint64_t ip6s_cantforward;   // packets not forwarded
  uint64_t ip6s_unused72;
  uint64_t ip6s_delivered;     // delivered to an upper layer
  uint64_t ip6s_localout;      // sent by the router
  uint64_t ip6s_odropped;      // output drops
  uint64_t ip6s_reassembled;   // packets reassembled
  uint64_t ip6s_unused112;
  uint64_t ip6s_ofragments;    // fragments created
  uint64_t ip6s_unused128;
  uint64_t ip6s_badoptions;    // bad options or headers
  uint64_t ip6s_noroute;       // no route, or no IPv6 family on the unit
  uint64_t ip6s_badvers;       // version is not 6
  uint64_t ip6s_rawout;        // raw packets sent
  uint64_t ip6s_badscope;      // bad scope
  uint64_t ip6s_unused176;
  uint64_t ip6s_nxthist[256];  // received packets by the header's next header
  uint64_t ip6s_exthdrtoolong; // extension header not contiguous
  uint64_t ip6s_unused2240;
  uint64_t ip6s_toomanyhdr;    // too many extension headers
  uint64_t ip6s_sources_none;  // no source address
  uint64_t ip6s_sources[5][IP6S_SCOPES];  // source selection by scope
  uint8_t ip6s_unused2904[144];
  uint32_t ip6s_mnhdrop;       // multicast multi-route output drops
  uint32_t ip6s_deadnh;        // dropped because the next hop was detached
  uint32_t ip6s_optratedrop;   // option packets over the option rate
  uint32_t ip6s_badrcvif;      // TCP and UDP: sender not routed through the receiving unit
  uint32_t ip6s_notaken;       // packets that no upper layer took
  uint32_t ip6s_unused3068;
  uint32_t ip6s_nhstat;        // counted by next-hop statistics
};
static_assert(sizeof(struct ip6stat) == 3076, "ip6stat size");

// Results of the input routines of the protocol switch besides a next
// header: the packet was delivered or consumed, was freed or answered,
// is held as a fragment.
#define IP6_PROTO_DONE 257
#define IP6_PROTO_FAILED 258
#define IP6_PROTO_HELD 259
// The next header of the IPv6 header itself, as the previous header of
// the first extension header.
#define IP6_HDR_PREV 41
#define IP6_HDR_LEN 40
// The packet-transport tag asking for delivery to the router itself, and
// the IPv6 aux record.
#define IP6_TAG_DELIVER_LOCALLY 33
#define IP6_TAG_AUX 14
#define IP6_AUX_LEN 48
#define IP6_AUX_NORTHDR 0x1  // bit 0 of the aux record's first word: refuse routing headers
// Packet flags of the receive path.
#define IP6_M_MCAST 0x100
#define IP6_M_LOOPED 0x4000

// An input routine of the protocol switch: (packet, offset, protocol) →
// the next header with the offset past this one, or one of the codes above.
typedef int ip6_input_fn(struct mbuf **mp, int *offp, int proto);

__BEGIN_DECLS
extern struct protosw inet6sw[INET6SW_ROWS];
extern struct domain inet6domain;
extern struct ifqueue ip6intr_Q, ip6_optionsQ, ip6mismatch_Q;
extern uint8_t ip6_protox[256];
extern struct itable32 *in6_mtable;
extern struct ip6stat ip6stat;
extern const struct route_procs ip6_route_procs;
extern const struct iff_procs ip6null_procs;

void ip6_init(void);
int in6_inithead(void **head, int off);
[[nodiscard]] int ip6_rttable_op(struct rtb *rtb, int op, uint32_t rt_flags, uint32_t def_nh_type);
int ip6_add_all_perm_nh(struct rtb *rtb, iff_t *iff);
int ip6_delete_perm(void *arg, struct rtentry *rt);
[[nodiscard]] int ip6_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **out);
int in6_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, nh_idx_t index,
                  uint32_t id, uint8_t op, void *req, const uint8_t *, rnh_t **out);
void ip6_nhfree(rnh_t *nh);
int ip6_ifmulticast(struct rtb *rtb, iff_t *iff, int op);

// Multiple next hops of the family.
int ip6_multirt_output(rnh_t *nh, struct mbuf *m, int flags);
int ip6_mnhrequest(nh_idx_t index, uint8_t op, void *req, rnh_t **out, uint8_t lrid);
void ip6_mnhfree(rnh_t *nh);
struct mnh *ip6_getmnh(uint16_t index);

// Output routines of the permanent next hops.
int in6_recv_output(rnh_t *nh, struct mbuf *m, int flags);
int in6_reject_output(rnh_t *nh, struct mbuf *m, int flags);
int in6_mdiscard_output(rnh_t *nh, struct mbuf *m, int flags);
int in6_mcast_output(rnh_t *nh, struct mbuf *m, int flags);

// The receive path: the entry of received packets, the queue step and the
// three drains, and its settings.
extern int ip6_max_intr_pkts, ipv6_option_rate, ipv6_mismatch_rate, ip6_hlim_zero_reject;
extern int ip6_hdrnestlimit, ip6_rthdr0_allowed;
extern uint16_t ip6_recv_hopopts[256];
extern ip6_input_fn *const ip6_row_input[INET6SW_ROWS];
bool ip6_input_enqueue(struct ifqueue *q, struct mbuf *m);
void ip6intr(struct mbuf *m);
void swi_ip6opt(void *arg);
void swi_ip6mismatch(void *arg);
// Takes and releases the reference a queued packet holds on its next hop.
void ip6_nh_ref(rnh_t *nh);
void ip6_nh_unref(rnh_t *nh);
// The next hop of a packet's destination as input chooses it (0), or the
// packet was dropped or queued on the mismatch queue (-1).
int ip6_choose_nh(struct mbuf *m, iff_t *iff, rnh_t **nhp);

// Local delivery and the extension-header chain.
int ip6_input(rnh_t *nh, struct mbuf *m, int flags);
int ip6_local_input(struct mbuf *m, rnh_t *nh);
void ip6_dooptions(rnh_t *nh, struct mbuf *m, int flags);
int process_ipv6_headers(rnh_t **nhp, struct mbuf **mp, int nxt, int *offp, int mode, int prev, int prevoff);
int adjust_pkt_for_hdrs(struct mbuf *m, int *offp, int *lastoffp, int *nxtp, int *lastextp);
int ip6_exthdr_check(struct mbuf **mp, int off, int len);
int ip6_hopopts_input(uint32_t *plenp, uint32_t *rtalertp, struct mbuf **mp, int *offp);
int ip6_process_hopopts(struct mbuf **mp, int optoff, int optlen, uint32_t *rtalertp, uint32_t *plenp);
int ip6_unknown_opt(const uint8_t *opt, struct mbuf *m, int off);
uint8_t *ip6_get_prevhdr(struct mbuf *m, int off);
int ip6_nexthdr(struct mbuf *m, int off, int proto, int *nxtp);
int ip6_lasthdr(struct mbuf *m, int off, int proto, int *nxtp);
void *ip6_addaux(struct mbuf *m);
void *ip6_findaux(struct mbuf *m);
void ip6_delaux(struct mbuf *m);
// Ancillary data of a received packet for a PCB's socket, and the
// path-MTU record a socket receives.
void ip6_savecontrol(struct inpcb *inp, struct mbuf *m, struct mbuf **mp);
void ip6_notify_pmtu(struct inpcb *inp, const struct sockaddr_in6 *dst, const uint32_t *mtu);
int dest6_input(struct mbuf **mp, int *offp, int proto);
int route6_input(struct mbuf **mp, int *offp, int proto);
int ip6_rthdr0(struct mbuf *m, uint8_t *ip6, uint8_t *rh);

void mld6_ifchange(iff_t *iff);
// The multicast socket options 9-13 of a PCB, whose memberships are the
// list at *mships; and the release of such a list when the PCB goes.
[[nodiscard]] int ip6_setmoptions(struct sockopt *sopt, struct inpcb *inp, struct mbuf **mships);
void ip6_freemoptions(struct mbuf *mships);
void icmp6_error(struct mbuf *m, int type, int code, uint32_t param);
// Delivery to the raw ICMPv6 sockets, and the input of the four
// neighbour-discovery messages (off: the ICMPv6 header, len: its bytes),
// which consume the packet; a message marked M_ND6_FROM_SENDD came back
// from the secure-ND daemon. Non-zero: secure mode handed the message to
// the daemon or dropped it, so the raw sockets do not see it either.
void icmp6_rip6_input(struct mbuf *m, int off);
int nd6_rs_input(struct mbuf *m, int off, int len, iff_t *iff);
int nd6_ra_input(struct mbuf *m, int off, int len, iff_t *iff);
int nd6_ns_input(struct mbuf *m, int off, int len, iff_t *iff);
int nd6_na_input(struct mbuf *m, int off, int len, iff_t *iff);
// Sends a neighbour solicitation for `target` to `dst`, or to the target's
// solicited-node group when dst is NULL, with the link header `nh` keeps;
// a duplicate-address probe (dad non-zero) goes from the unspecified
// address on behalf of the address record `ifa`.
void nd6_ns_output(iff_t *iff, rnh_t *nh, const uint8_t *dst, const uint8_t *target, int dad, ifa_t *ifa);

// Sends a neighbour advertisement for `target` to `dst` (all nodes when
// unspecified) with its flags (0x20 override, 0x40 solicited, 0x80
// router); with `include`, the target link-layer address option carries
// `tlladdr` (6 bytes) or, when NULL, the device's own address.
void nd6_na_output(iff_t *iff, const uint8_t *dst, const uint8_t *target, int flags, int include,
                   const uint8_t *tlladdr);
// Whether this node forwards IPv6 packets (a router).
extern int ip6_forwarding;

// The output helpers of the link handlers, which the output path brings:
// the output features (*consumed when they took it), the path MTU of a
// packet on a family (*fragment when it must be split), the split of a
// packet into a list of fragments with the link header in front of each,
// and the sending of such a list through a device's output routine.
int ip6_output_features(iff_t *iff, struct mbuf **m, rnh_t *nh, bool *consumed);
uint32_t ip6_getpmtu(iff_t *iff, struct mbuf *m, bool *fragment);
int ip6_fragment(struct mbuf *m, int flags, uint32_t mtu, const uint8_t *hdr, int hdrlen, struct mbuf **chain);
int ip6_flush(struct mbuf *chain, int flags, struct ifd *ifd);

// The transit checks of a received packet about to leave: 1 when the
// caller may send it, 0 when it is gone (dropped, answered or tunnelled).
// `odst`, when given, is the destination the packet arrived with, which
// the errors report.
int ip6_forward_check(rnh_t *nh, struct mbuf *m, int flags, const uint8_t *odst);

// Fragment reassembly: its set-up, the fragment header's input routine, the
// slow timer and the low-memory drain, and the limits (negative: none).
void frag6_init(void);
int frag6_input(struct mbuf **mp, int *offp, int proto);
void frag6_slowtimo(void);
void frag6_drain(void);
extern int ip6_maxfragpackets, ip6_maxfrags;

// The filter glue: runs a filter program over an IPv6 packet. 0 accept, 2
// consumed (a reject was sent), 3 routing instance (record filled), 1 or 6
// discard (the caller releases the packet).
int in6_dfw_match(uint16_t filter, struct mbuf *m, iff_t *iff, uint8_t *record, int output);

// The upper-layer checksum with the pseudo-header, and the scope routines.
uint16_t in6_cksum(struct mbuf *m, uint8_t nxt, uint32_t off, uint32_t len);
int scope6_in6_cmp_scope(const uint8_t a[16], const uint8_t b[16]);
int in6_clearscope(uint8_t addr[16]);
__END_DECLS
