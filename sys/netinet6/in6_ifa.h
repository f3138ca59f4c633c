#pragma once
// What the IPv6 layer keeps of its addresses beyond the generic record, and
// the checks every link handler runs on an address request.

#include "net/if_var.h"
#include "net/rt_nexthop.h"

// Classes of in6_chkaddrs.
#define IN6_IFCLASS_MULTIPOINT 1
#define IN6_IFCLASS_P2P 2
#define IN6_IFCLASS_LOOPBACK 3

// The generic record's next-hop slots as IPv6 uses them.
#define IN6_IFA_SUBNET_NH 0
#define IN6_IFA_LOCAL_NH 1
#define IN6_IFA_SOLICITED_NH 3

struct rtb;
struct in6_addr;

// State flags of an address, written by duplicate-address detection.
#define IN6_IFF_TENTATIVE 0x02
#define IN6_IFF_DUPLICATED 0x04
#define IN6_IFF_DEPRECATED 0x10
#define IN6_IFF_NOTREADY 0x0f  // bits 0-3: out of source selection

// The IPv6 address record: the generic record and what IPv6 adds.
struct in6_ifaddr {
  ifa_t ia_ifa;
  uint32_t ia6_state;
  uint32_t ia6_preferred;  // lifetimes, all ones for infinite
  uint32_t ia6_valid;
  uint8_t ia6_collisions;  // secure-ND collision count, in both nibbles
  uint8_t *ia6_modifier;   // secure-ND modifier (16 bytes, M_RTDATA) or NULL
};

// ifa_flags of an IPv6 record.
#define IN6_IFAF_WANT_PRIMARY 0x0001    // the request asks to be the family's primary
#define IN6_IFAF_WANT_PREFERRED 0x0002  // the request asks to be its subnet's preferred
#define IN6_IFAF_ROUTE12 0x0004         // the host route is of type 12
#define IN6_IFAF_OWN_LLADDR 0x0008      // has a link-layer address of its own: no roles
#define IN6_IFAF_TABLE_DEFAULT 0x0020   // the table's default local address
#define IN6_IFAF_PREFERRED 0x0040       // the preferred address of its subnet
#define IN6_IFAF_CURRENT_PRIMARY 0x0080 // the family's primary address
#define IN6_IFAF_REQUEST_MASK 0x0d03    // the bits a request may set
#define IN6_SUBNET_LL_FLAG 0x0400       // subnet-route flag: local and subnet both link-local

__BEGIN_DECLS
extern int ip6_use_deprecated;
// The default local address of table 0.
extern struct sockaddr_in6 dum_sin6_default_local;

// The local next hop of an address in the family's table, taken or made:
// 0, EINVAL (no out pointer), ENOENT (no family, table or local family) or
// ENOMEM. in6_nhfree drops one reference.
[[nodiscard]] int in6_nhlocal(const uint8_t addr[16], iff_t *iff, rnh_t **out);
int in6_nhfree(rnh_t *nh, iff_t *iff);
uint32_t in6_nhlocal_uses(const rnh_t *nh);
rnh_t *in6_nhlocal_lookup(struct rtb *rtb, const uint8_t addr[16]);
// A record enters, leaves or changes flags on its family's sorted list;
// the roles (preferred, primary, table default) follow. Each returns the
// preferred address of the record's subnet as the Parts of the link
// handlers want it (see the source), or NULL.
ifa_t *in6_ifaadd(iff_t *iff, ifa_t *ifa);
ifa_t *in6_ifadelete(iff_t *iff, ifa_t *ifa);
ifa_t *in6_ifachangef(iff_t *iff, ifa_t *ifa);

struct in6_ifaddr *in6_ifa_alloc(void);
void in6_ifa_free(struct in6_ifaddr *ia);
// The local address of a record (its local next hop's host prefix), NULL
// without the next hop; its subnet prefix, zero-filled past its length,
// false without a subnet next hop.
const uint8_t *in6_ifa_local(const ifa_t *ifa);
bool in6_ifa_subnet(const ifa_t *ifa, uint8_t prefix[16], uint16_t *plen);
// The first record whose local address matches over llen bits (when not
// 0) and whose subnet prefix matches over dlen bits (when not 0).
ifa_t *in6_ifaget(iff_t *iff, const uint8_t *dst, uint16_t dlen, const uint8_t *local, uint16_t llen);
// With both lengths 0 the first record; else the first record that sorts
// above the key (local address, then subnet prefix).
ifa_t *in6_ifagetnext(iff_t *iff, const uint8_t *dst, uint16_t dlen, const uint8_t *local, uint16_t llen);
// The address requests of a table's local family: get (4) and get next (5).
int in6_ifalrequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                    void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                    ifa_t **out);
// The first usable link-local address of an IPv6 family, or NULL.
const uint8_t *in6_get_linklocal(iff_t *iff);
// Whether the family has exactly this address.
bool in6_addr_scope_check(const uint8_t addr[16], iff_t *iff);
// The source address a family offers for a destination, or NULL.
const uint8_t *in6_getsrc(iff_t *iff, const uint8_t dst[16]);
// The source address for packets through a next hop: the table's default
// local address for ordinary next hops under local address selection
// (unless no_default), else the first that qualifies (ready, of the
// destination's scope or wider) of the primary of unit A's IPv6 family,
// the next hop's own address and its family's primary (when that family
// uses the table), the primary of unit B's family; the table's default
// local address last. NULL without table.
const uint8_t *in6_primary(struct rtb *rtb, rnh_t *nh, uint32_t ifl_a, uint32_t ifl_b, int no_default,
                           const uint8_t dst[16]);
// The unit a raw or UDP packet leaves by: the one its options name, for a
// multicast destination the unit of the preferred family of the control
// block's table (remembered in the block), else the block's own.
struct ip6_pktopts {
  uint32_t ip6po_ifindex;  // outgoing unit (packet info), 0 none
  int ip6po_hlim = -1;     // hop limit, -1 not set
  int ip6po_tclass = -1;   // traffic class, negative not set
  uint8_t ip6po_pktinfo_addr[16] = {};  // source of the packet info
  // Extension headers, each (second byte + 1) * 8 bytes; none when not set.
  const uint8_t *ip6po_hbh = nullptr;
  const uint8_t *ip6po_dest1 = nullptr;  // sent only with a routing header
  const uint8_t *ip6po_rthdr = nullptr;
  const uint8_t *ip6po_dest2 = nullptr;
  uint8_t ip6po_has_pktinfo = 0;                 // packet info set (address and unit)
  struct sockaddr_in6 *ip6po_nexthop = nullptr;  // next hop, its own length
  int ip6po_minmtu = -1;                         // -1, 0, 1
  int ip6po_prefer_tempaddr = -1;                // -1, 0, 1
  int ip6po_flags = 0;                           // IP6PO_DONTFRAG
};
struct in6_dstif_pcb {
  uint32_t in6p_ifl;  // the unit the block is bound to, 0 none
  uint32_t in6p_oif;  // its outgoing unit, 0 none
};
uint32_t in6_get_dstif(uint32_t *out, const struct ip6_pktopts *opts, const uint8_t dst[16], struct in6_dstif_pcb *pcb);
// The address's duplicate-detection collision word.
uint32_t in6_ifa_collisions(ifa_t *ifa);
// An address request's destination (subnet prefix or peer) and local
// address for a unit of a class: 0, EDESTADDRREQ or EADDRNOTAVAIL. `ia` is
// the record the request changes, or NULL.
[[nodiscard]] int in6_chkaddrs(int ifclass, const ifa_t *ia, uint16_t ifa_plen, uint16_t dlen, const uint8_t *dst,
                               uint16_t llen, const uint8_t *local, bool loopback);
__END_DECLS
