#pragma once
// IPv4 addresses on interface families: the sorted address list of a
// family with its subnet groups, the family's and the route table's
// primary address, the checks of an address request, lookups by address,
// the source address of outgoing packets, the address requests of the
// route tables' local units and the interface address ioctls.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct socket;
struct ifnet;
struct thread;

// Address classes of in_chkaddrs.
#define IN_IFCLASS_SUBNET 1  // subnet with broadcast (multipoint links)
#define IN_IFCLASS_P2P 2     // point-to-point
#define IN_IFCLASS_HOST 3    // host only (loopback)

// ifa_flags of IPv4 addresses. A request sets only the bits under
// IFAF_REQUEST_MASK; the others belong to the kernel.
#define IFAF_CONF_PRIMARY 0x1    // configured primary
#define IFAF_PREFERRED 0x2       // preferred within its subnet
#define IFAF_DEST_DOWN 0x4       // destination marked down by the route layer
#define IFAF_NO_PRIMARY 0x8      // excluded from primary and preferred choice
#define IFAF_TABLE_PRIMARY 0x20  // primary address of its route table
#define IFAF_SUBNET_OWNER 0x40   // owns its subnet group's next hops
#define IFAF_REQUEST_MASK 0xd03

// The next hops of an address (ifa_nh slots).
enum { IFA_NH_DEST, IFA_NH_LOCAL, IFA_NH_BCAST, IFA_NH_BCAST2 };

__BEGIN_DECLS
// The mask of each prefix length 0-32, in network byte order.
extern const uint32_t in_netmask[IN_HOST_BITS + 1];
// net.inet.ip.local_address_selection: the table's primary address is the
// source of packets through ordinary next hops.
extern int ip_local_address_selection;

ifa_t *in_ifaadd(iff_t *iff, ifa_t *ifa);
ifa_t *in_ifachangef(iff_t *iff, ifa_t *ifa);
ifa_t *in_ifadelete(iff_t *iff, ifa_t *ifa);
ifa_t *in_ifaget(iff_t *iff, const void *dst, uint16_t dstlen, const void *local, uint16_t locallen);
ifa_t *in_ifagetnext(iff_t *iff, const void *dst, uint16_t dstlen, const void *local,
                     uint16_t locallen);
// Addresses are 4 bytes in network order, lengths in bits; the outputs are
// the two broadcast forms in network order (0 when none).
[[nodiscard]] int in_chkaddrs(int ifclass, const ifa_t *group, uint16_t plen, uint16_t dstlen,
                              const void *dst, uint16_t locallen, const void *local,
                              uint16_t bcastlen, const void *bcast, struct in_addr *obcast,
                              struct in_addr *obcast2);
// EINVAL when a prefix length or an address length of an address request
// lies beyond the netmask table; checked before anything is looked up.
[[nodiscard]] int in_ifareq_lengths(uint16_t plen, uint16_t len1, uint16_t len2, uint16_t len3,
                                    uint16_t len4, uint16_t len5);
struct in_addr *in_primary(struct in_addr *out, struct rtb *rtb, rnh_t *nh, uint32_t out_ifl,
                           uint32_t fallback_ifl, int flag);
int in_ifalrequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                   uint16_t bcastlen, void *bcast, uint16_t len4, void *p4, uint16_t len5, void *p5,
                   uint16_t plen, uint16_t flags, ifa_t **out);
void in_socktrim(struct sockaddr_in *mask);
[[nodiscard]] int in_control(struct socket *so, u_long cmd, void *data, struct ifnet *ifp,
                             struct thread *td);

// The local address of an address record (its local next hop's route
// prefix), in network order; false when it has none.
bool in_ifa_local(const ifa_t *ifa, struct in_addr *out);
// The checks a family request of the ATM and tunnel kinds starts with:
// EOPNOTSUPP for an op other than add, change and delete; on an add or
// change EPROTONOSUPPORT for a request of another family and EINVAL for an
// MTU below min_mtu, and *filter, when NULL, becomes the request's.
struct iffconfig_req;
struct iff_filter;
[[nodiscard]] int in_iffconfig_check(int op, const struct iffconfig_req *req, uint32_t min_mtu,
                                     struct iff_filter **filter);
__END_DECLS
