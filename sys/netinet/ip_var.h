#pragma once
// The IPv4 family's set-up and its table furniture: the protocol switch,
// the protocol index, the input queues, the route-table operation, the
// procedures of the tables' local families and the family's route
// procedures, and the small procedures the link families share.

#include <cstddef>

#include "net/if_queue.h"
#include "net/if_var.h"
#include "net/route.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct domain;
struct protosw;
struct itable32;
struct mtx;
struct uma_zone;

#define INETSW_ROWS 18
#define IP_PERM_NH_SLOTS 8

// Table operations of the family.
#define IP_RTTABLE_ADD 1
#define IP_RTTABLE_DELETE 3
// Table flag word bit 0: the table carries the multicast and broadcast
// permanent routes.
#define IP_RTB_MCAST_ROUTES 0x1


// The IPv4 statistics record, exported whole and counted by position; the
// counters the IPv4 path does not keep belong to the transports and
// tunnels that share it.
struct ipstat {
  uint32_t ips_total;          // 0 received
  uint32_t ips_badsum;         // 1 bad header checksum
  uint32_t ips_tooshort;       // 2 shorter than the header or the total length
  uint32_t ips_toosmall;       // 3 first buffer could not be pulled up
  uint32_t ips_badhlen;        // 4 header length below 20
  uint32_t ips_badlen;         // 5 total below the header length, or reassembled too long
  uint32_t ips_fragments;      // 6 fragments received
  uint32_t ips_fragdropped;    // 7 fragments dropped
  uint32_t ips_fragtimeout;    // 8 fragment queues timed out
  uint32_t ips_forward;        // 9 forwarded
  uint32_t ips_cantforward;    // 10 not forwardable
  uint32_t ips_redirectsent;   // 11 redirects sent
  uint32_t ips_noproto;        // 12 unknown protocol
  uint32_t ips_delivered;      // 13 delivered to a protocol
  uint32_t ips_localout;       // 14 locally generated
  uint32_t ips_odropped;       // 15 output dropped for lack of buffers
  uint32_t ips_reassembled;    // 16 reassembled
  uint32_t ips_fragmented;     // 17 fragmented
  uint32_t ips_ofragments;     // 18 fragments created
  uint32_t ips_cantfrag;       // 19 could not fragment
  uint32_t ips_badoptions;     // 20 bad options
  uint32_t ips_noroute;        // 21 no route
  uint32_t ips_badvers;        // 22 bad version
  uint32_t ips_rawout;         // 23 raw packets sent
  uint32_t ips_reserved[4];    // 24-27
  uint32_t ips_ssrr;           // 28 strict source routes
  uint32_t ips_lsrr;           // 29 loose source routes
  uint32_t ips_rr;             // 30 record routes
  uint32_t ips_ts;             // 31 timestamps only
  uint32_t ips_tsaddr;         // 32 timestamps with addresses
  uint32_t ips_tsprespec;      // 33 prespecified timestamps
  uint32_t ips_ra;             // 34 router alerts
  uint32_t ips_optproc;        // 35 packets whose options were processed
  uint32_t ips_optratedrop;    // 36 option packets over the option rate
  uint32_t ips_fragqdrop;      // 37 oldest fragment queue dropped for the queue limit
  uint32_t ips_deadnh;         // 38 next hop was dead
  uint32_t ips_mnhdrop;        // 39 multicast next-hop output drops
  uint32_t ips_badrcvif;       // 40 source and receiving unit did not match
  uint32_t ips_pfetransit;     // 41 forwarding-engine transit packets refused
  uint32_t ips_nhstat;         // 42 the route layer's next-hop statistics
};
static_assert(sizeof(struct ipstat) == 172);
static_assert(offsetof(struct ipstat, ips_fragqdrop) == 37 * 4);

__BEGIN_DECLS
extern struct protosw inetsw[INETSW_ROWS];
// The option and mismatch handler threads, shared with IPv6.
extern struct intr_event *opt_intr_event, *mismatch_intr_event;
extern struct domain inetdomain;
extern uint8_t ip_protox[256];

// The five input queues and their consumers' handles.
extern struct ifqueue splnet_Q, option_Q, mismatch_Q, splfwd_Q, icmp_Q;
extern void *ipopt_ih, *ipfwd_ih, *ipmismatch_ih;

extern const struct iff_procs ipnull_procs;
extern const struct route_procs ip_route_procs;

extern uint16_t ip_id;
extern struct itable32 *in_mtable;
extern struct mtx ipqlock;
extern int maxnipq, maxfragsperpacket;
extern struct uma_zone *ipq_zone;
extern struct ipstat ipstat;

// Per-product hooks; empty on products that need none.
typedef int (*ip_platform_dependent_fn)(struct mbuf *m, rnh_t *nh);
typedef int (*ip_pfe_tag_fn)(struct mbuf *m, void *arg);
extern ip_platform_dependent_fn ip_platform_dependent;
extern ip_pfe_tag_fn ip_output_platform_dependent_pfe_tag_handler;
extern ip_pfe_tag_fn ip_fragment_platform_dependent_pfe_tag_handler;
extern ip_pfe_tag_fn ip_cmsg_platform_dependent_pfe_tag_handler;
// Whether a product type gets the hooks.
bool ip_product_has_pfe_hooks(int product);

void ip_init(void);
void ip_fini(void *arg, int howto);
int in_inithead(void **head, int off);

[[nodiscard]] int ip_rttable_op(struct rtb *rtb, int op, uint32_t rt_flags, uint32_t def_nh_type);
[[nodiscard]] int ip_add_all_perm_nh(struct rtb *rtb, iff_t *iff);
int ip_delete_perm(void *unused, rtentry_t *rt);
[[nodiscard]] int ip_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **out);
// The nhrequest procedure of the tables' local families.
[[nodiscard]] int in_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                               const void *gateway, nh_idx_t index, uint32_t id, uint8_t must_be_zero,
                               void *req, const uint8_t *tag, rnh_t **out);
void ip_nhfree(rnh_t *nh);
int in_iffchange(iff_t *iff, uint32_t mtu, uint64_t flags, uint32_t word);
[[nodiscard]] int ip_ifmulticast(struct rtb *rtb, iff_t *iff, int op);
// An unnumbered family's table of its own next hops, keyed by index: op 1
// inserts, 2 looks up, 3 looks up and removes (ENOENT when absent, and for
// a family without the table).
[[nodiscard]] int iff_unnum_nh_table_op(int op, rnh_t *nh, iff_t *iff);
// A donor family's address added (1), changed (2) or deleted (3), handed to
// its borrowers.
void in_unnum_donor_ifa_op(int op, iff_t *iff, ifa_t *ifa);

// Neighbours not built yet; their interim forms live in this directory.
int ip_input(rnh_t *nh, struct mbuf *m, int flags);
void tcpmss_rtb_aux_delete(struct rtb *rtb);
void ipport_tick(void *arg);
void in_rttimo(void *arg);
int ip_prefix(struct rtb *rtb, struct mbuf *m, uint16_t plen, uint8_t *prefix);
void swi_ipopt(void *arg);
void swi_ipfwd(void *arg);
void swi_ipmismatch(void *arg);
void ipintr(struct mbuf *m);
void ip_slowtimo(void);

// The forwarding-engine tag hooks (netinet/ip_pfetag.h): output (arg:
// struct ip_output_tag_args; 1 when the packet leaves tagged),
// fragmentation (arg: the int offset of each fragment's IP header) and
// send control data (arg: struct ip_cmsg_tag_args).
int usp_add_update_pfe_tag(struct mbuf *m, void *arg);
int usp_add_update_pfe_tag_in_ip_frag(struct mbuf *m, void *arg);
int usp_parse_cmsg_to_pfe_tag(struct mbuf *m, void *arg);

// The packet path. Input: the receive decision (with check_only the
// packet is examined, the outputs filled and the packet freed), the header
// check (0 good, 1 dropped and freed) and local delivery of a locally
// originated packet (0 or ENOBUFS).
#define IP_KEY_LEN 32
void ip_recv_input_work(struct mbuf *m, int check_only, uint8_t *key, rnh_t **nh, uint32_t *optflags);
int ip_check_packet(struct rtb *rtb, iff_t *iff, struct mbuf **mp, uint8_t *key, int *hlen);
int ip_local_input(struct mbuf *m, rnh_t *nh);
// Options of received packets (always consumed); the forwarding step of
// the link outputs (1: send on, TTL decremented; 0: consumed); a source
// route reversed for a reply, ior_first set to the offset of its first hop
// (0 for none).
struct ip_optrec {
  uint16_t ior_len;
  uint16_t ior_first;
};
void ip_dooptions(rnh_t *nh, struct mbuf *m, int flags);
int ip_forward(rnh_t *nh, struct mbuf *m);
int ip_invertoptions(struct ip_optrec *rec, uint8_t *opts);
// The forwarding settings: forwarding, redirects, option processing (0
// off, 1 on, 2 refuse packets with options), forwarding and accepting
// source-routed packets.
extern int ipforwarding, ipsendredirects, ip_doopts, ip_dosourceroute, ip_acceptsourceroute;
// Router-alert tables of loadable modules, by protocol: a set switch takes
// the protocol's router-alert packets up to the host; a handler (which may
// consume the packet and clear *mp) answers non-zero to take one up.
typedef int (*ip_recv_ra_fn)(struct mbuf **mp, int hlen);
extern uint16_t ip_recv_all[256];
extern ip_recv_ra_fn ip_recv_ra_pkt[256];
// Output of a locally originated packet whose header is built (consumed;
// an errno), the header check of the transports that bypass it, the
// features every link output applies first (0 go on, else the result to
// return; *consumed set when the packet was taken) and the sending of a
// fragment list.
#define IP_RAWOUTPUT 0x2
#define IP_ROUTETOIF 0x10
struct inpcb;
struct ip;
int ip_output(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags, struct inpcb *pcb);
// The unicast next hop a unit's IPv4 link procedures give a don't-route
// send through it; none when the unit has no such procedure, or is not
// private on a backup engine.
rnh_t *ip_ifl_nexthop(uint32_t ifl_index);
// What ip_output hands its forwarding-engine tag hook beside the packet.
struct ip_output_tag_args {
  struct rtb *rtb;
  struct rtentry *rt;
  int flags;
  struct inpcb *pcb;
  int af;
};
uint16_t ip_check(int flags, struct ip *ip);
void set_local_traffic_ip4_dscp_bits(struct mbuf *m, struct ip *ip);
// The product hook: packets to a device that a forwarding engine forwards
// at layer 3 carry no cached link header (ICMP excepted); 1 when marked.
int ip_l3output_required(struct mbuf *m, rnh_t *nh);
int ip_output_features(iff_t *iff, struct mbuf *m, int arg, int *consumed);
typedef int (*ip_flush_send_fn)(void *arg, struct mbuf *m);
int ip_flush(struct mbuf *list, int trim, ip_flush_send_fn send, void *arg);

// IP-level socket options (level 0).
#define IP_OPTIONS 1
#define IP_HDRINCL 2
#define IP_TOS 3
#define IP_TTL 4
#define IP_RECVOPTS 5
#define IP_RECVRETOPTS 6
#define IP_RECVDSTADDR 7
#define IP_RETOPTS 8
#define IP_MULTICAST_IF 9
#define IP_MULTICAST_TTL 10
#define IP_MULTICAST_LOOP 11
#define IP_ADD_MEMBERSHIP 12
#define IP_DROP_MEMBERSHIP 13
#define IP_MULTICAST_VIF 14
#define IP_PORTRANGE 19
#define IP_RECVIF 20
#define IP_DONTFRAG 67
#define IP_ADD_MEMBERSHIP_IFL 101
#define IP_DROP_MEMBERSHIP_IFL 102
#define IP_MULTICAST_IFL 103
#define IP_BOUND_IFL 107
#define IP_TABLE_INDEX 109
#define IP_LR_TABLES 110
#define IP_OPT112 112
#define IP_IFL_RESTRICT 113
#define IP_PKT_MARK 114
#define IP_RECVTOS 115
#define IP_RECV_TAG_IFL 117
#define IP_RECV_SRC_LINK 120

// IP_PORTRANGE values.
#define IP_PORTRANGE_DEFAULT 0
#define IP_PORTRANGE_HIGH 1
#define IP_PORTRANGE_LOW 2

// The options of a datagram as a socket keeps them: an ip_optrec head
// (option length, offset of a source route's last address) and at most
// IP_MAX_OPTLEN option bytes.
#define IP_MAX_OPTLEN 40
#define IP_OPTIONS_SET_MAX 232  // longest value of IP_OPTIONS looked at

// The family's multicast next hops (their output routine is
// ip_multirt_output, net/nh_mcast.h); for loadable modules, a multicast
// next hop's smallest member MTU and the IPv4 multicast next hop at an
// index.
int ip_mnhrequest(nh_idx_t index, uint8_t op, void *req, rnh_t **out, uint8_t lrid);
void ip_mnhfree(rnh_t *nh);
uint32_t ip_mnh_minmtu(rnh_t *nh);
struct mnh *ip_getmnh(uint16_t index);

// The IP-level socket options of raw IP, UDP and TCP sockets; the check
// and the store of a socket's options record (the options in `opts`, or
// behind the record when none): EINVAL for a bad record. ip_saveoptions
// frees `m` and answers none for an empty record, else answers `m` or a
// new buffer holding the record, the source route turned round when
// `invert` is set. ip_pcbopts installs the bare option bytes of
// IP_OPTIONS.
struct sockopt;
struct socket;
[[nodiscard]] int ip_ctloutput(struct socket *so, struct sockopt *sopt);
[[nodiscard]] int ip_pcbopts(struct inpcb *inp, const uint8_t *opts, size_t len);
[[nodiscard]] int ip_checkoptions(const struct ip_optrec *rec, const uint8_t *opts);
// The walk of an options record's `len` option bytes for the checks: `fn`
// sees each option but pads and the end of the list; a length below
// `min_optlen` or beyond the bytes answers `bad`, and a non-zero answer of
// `fn` ends the walk with it.
typedef int (*ip_optwalk_fn)(void *arg, int off, const uint8_t *opt, int optlen);
[[nodiscard]] int ip_optwalk(const uint8_t *base, int len, int min_optlen, int bad, ip_optwalk_fn fn, void *arg);
struct mbuf *ip_saveoptions(const struct ip_optrec *rec, const uint8_t *opts, struct mbuf *m, int how, int invert);
// The option bytes a PCB's saved record holds (its head not counted); 0
// without one.
int ip_pcb_optlen(const struct inpcb *inp);

// Control data of raw IP and UDP sockets. Receive: the records the PCB's
// receive flags ask for (*mp none when none is), and a forwarding-engine
// tag of the packet appended as a record. Send: the records a datagram
// carries, each output optional (the flags are cleared first); the check
// of an options record; a tag record turned into the packet's tag.
struct vpls_oam_req;
#define IP_CMSG_TAG 119           // the forwarding-engine tag record
#define IP_CMSG_TAG_OVERHEAD 52   // a tag record's length beyond its variable part
void ip_savecontrol(struct inpcb *inp, struct mbuf **mp, struct ip *ip, struct mbuf *m);
void parse_mtag_to_cmsg(struct mbuf **mp, struct mbuf *m);
[[nodiscard]] int ip_parsecontrol(struct mbuf *control, int *rtb_index, uint32_t *lookup_ifl, uint32_t *out_ifl,
                                  int nocheck, int *src_given, struct in_addr *src, int *lookup_given,
                                  struct in_addr *lookup_addr, const struct ip_optrec **opts,
                                  const uint8_t **labels, struct inpcb *inp, uint8_t *ttl, int *vpls_given,
                                  struct vpls_oam_req *vpls);
[[nodiscard]] int ip_checkopts(const struct ip_optrec *rec);
[[nodiscard]] int parse_cmsg_to_mtag(struct mbuf *control, struct mbuf *m, const uint8_t *labels,
                                     uint32_t so_options);

// Reassembly: a fragment (consumed) in, the whole datagram out once its
// last gap closes; the settings, the queue count and the slow-timer and
// drain routines. `ip_freef` is called with `ipqlock` held.
struct ipq;
extern const size_t ipq_record_size;
extern int nipq;
// Fragments held by all queues together, and their bound (-1: none).
extern int ip_nfrags, ip_maxfrags;
struct mbuf *ip_reass(struct mbuf *m, int hlen);
void ip_freef(struct ipq *q);
void ip_drain(void);
void maxnipq_update(void);
__END_DECLS
