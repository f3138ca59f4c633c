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
struct protosw;
struct domain;

#define INET6SW_ROWS 12
#define IP6_RTTABLE_ADD 1
#define IP6_RTTABLE_DELETE 3
#define IP6_RTB_MCAST_ROUTES 0x1  // table flag bit 0: the multicast permanent routes
#define IP6_PERM_ROUTES_PLAIN 2
#define IP6_PERM_ROUTES_MCAST 4

// What the family counts of its own drops.
struct ip6stat {
  uint32_t ip6s_mnhdrop;  // packets a multiple next hop had no member list for
};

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

// IPv6 input and its helpers, which the receive path brings.
int ip6_input(rnh_t *nh, struct mbuf *m, int flags);
int ip6_local_input(struct mbuf *m, rnh_t *nh);
void ip6intr(struct mbuf *m);
void swi_ip6opt(void *arg);
void swi_ip6mismatch(void *arg);
void frag6_init(void);
void mld6_ifchange(iff_t *iff);
void icmp6_error(struct mbuf *m, int type, int code, uint32_t param);
// Delivery to the raw ICMPv6 sockets, and the input of the four
// neighbour-discovery messages (off: the ICMPv6 header, len: its bytes).
void icmp6_rip6_input(struct mbuf *m, int off);
void nd6_rs_input(struct mbuf *m, int off, int len, iff_t *iff);
void nd6_ra_input(struct mbuf *m, int off, int len, iff_t *iff);
void nd6_ns_input(struct mbuf *m, int off, int len, iff_t *iff);
void nd6_na_input(struct mbuf *m, int off, int len, iff_t *iff);
// Sends a neighbour solicitation for `target` to `dst`, or to the target's
// solicited-node group when dst is NULL.
void nd6_ns_output(iff_t *iff, rnh_t *nh, const uint8_t *dst, const uint8_t *target, int flags,
                   const uint8_t *modifier);

// Sends a neighbour advertisement for `target` to `dst` with its flags
// (0x20 override, 0x80 router) and, when given, the target's link-layer
// address.
void nd6_na_output(iff_t *iff, const uint8_t *dst, const uint8_t *target, int flags, const uint8_t *tlladdr);
// Whether this node forwards IPv6 packets (a router).
extern int ip6_forwarding;

// The output helpers of the link handlers, which the output path brings:
// the forward check of a transit packet (true when it took the packet),
// the output features (*consumed when they took it), the path MTU of a
// packet on a family (*fragment when it must be split), the split of a
// packet into a list of fragments with the link header in front of each,
// and the sending of such a list through a device's output routine.
bool ip6_forward_check(rnh_t *nh, struct mbuf *m, int flags, void *arg);
int ip6_output_features(iff_t *iff, struct mbuf **m, rnh_t *nh, bool *consumed);
uint32_t ip6_getpmtu(iff_t *iff, struct mbuf *m, bool *fragment);
int ip6_fragment(struct mbuf *m, int flags, uint32_t mtu, const uint8_t *hdr, int hdrlen, struct mbuf **chain);
int ip6_flush(struct mbuf *chain, int flags, struct ifd *ifd);
__END_DECLS
