// IPv6 address records as the link handlers keep them: the checks of an
// address request (the local address, the destination, which is the subnet
// prefix of a multipoint unit or the peer of a point-to-point one, and how
// the two agree for the unit's class), the lookups of a family's records,
// the address requests of a table's local family, and the source address a
// family offers for a destination.

#include "netinet6/in6_ifa.h"

#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_ifdest.h"
#include "netinet/in_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Validates IPv6 address requests and searches the records that hang off a family at iff_addrs. A
// record does not hold its addresses itself: in6_ifa_local and in6_ifa_subnet read them from the
// routes of its next hops, so a record lacking such a next hop has no address of that kind.
// in6_getsrc weighs a family's records against a destination, while in6_primary tries a fixed
// sequence of candidates. Both return pointers into stored route or table data, not copies, so a
// result must not outlive its route or table.
constexpr uint16_t kHostLen = 128;

// Whether a and b agree over their first len bits.
bool same_prefix(const uint8_t *a, const uint8_t *b, unsigned len) {
  unsigned whole = len / 8, rest = len % 8;
  if (__builtin_memcmp(a, b, whole) != 0) return false;
  // Also keeps a full 128-bit comparison from reading a byte past the 16 of the address.
  if (rest == 0) return true;
  // For len 61, whole is 7 and rest is 5, so the mask is 0xff00 >> 5 cut to 0xf8: the top five
  // bits of byte 7 count.
  uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

// Whether no bit of a past its first len bits is set.
bool clean_past(const uint8_t *a, unsigned len) {
  static const uint8_t zero[16] = {};
  uint8_t copy[16];
  __builtin_memcpy(copy, a, 16);
  // Clears the prefix bits in the copy, so whatever is left lies past the prefix. 2001:db8::1 with
  // len 64 leaves the final 1 and fails; with len 128 nothing is left.
  for (unsigned b = 0; b < len; b++) copy[b / 8] &= static_cast<uint8_t>(~(0x80u >> (b % 8)));
  return __builtin_memcmp(copy, zero, 16) == 0;
}

// The prefix length of the subnet next hop of a record, 0 without one.
unsigned subnet_len(const ifa_t *ia) {
  const auto *nh = ia != nullptr ? static_cast<const rnh_t *>(ia->ifa_nh[IN6_IFA_SUBNET_NH]) : nullptr;
  return nh != nullptr && nh->rnh_rt != nullptr ? nh->rnh_rt->rt_plen : 0u;
}
// Kept apart from subnet_len, whose 0 can mean no subnet next hop, one without a route, or a
// prefix of length 0.
bool has_subnet(const ifa_t *ia) { return ia != nullptr && ia->ifa_nh[IN6_IFA_SUBNET_NH] != nullptr; }

}  // namespace

int in6_chkaddrs(int ifclass, const ifa_t *ia, uint16_t ifa_plen, uint16_t dlen, const uint8_t *dst, uint16_t llen,
                 const uint8_t *local, bool loopback) {
  if (ifclass < IN6_IFCLASS_MULTIPOINT || ifclass > IN6_IFCLASS_LOOPBACK) panic("in6_chkaddrs bad ifclass");
  // A local address is given whole or not at all; ::1 passes only when the caller allows loopback.
  if (llen != 0 && (llen != kHostLen || in6_is_unspecified(local) || in6_is_multicast(local) ||
                    (in6_is_loopback(local) && !loopback)))
    return EADDRNOTAVAIL;
  // Multicast is refused at any length, but :: and ::1 only as full host addresses, so a shorter
  // prefix whose bytes are all zero gets past this test.
  if (dlen != 0 && (dlen > kHostLen || in6_is_multicast(dst) ||
                    (dlen == kHostLen && (in6_is_unspecified(dst) || in6_is_loopback(dst)))))
    return EADDRNOTAVAIL;
  switch (ifclass) {
    case IN6_IFCLASS_MULTIPOINT:
      if (dlen == 0 || llen == 0) return EDESTADDRREQ;
      // The destination is a subnet here, so it must be shorter than 128 bits and contain the
      // local address: 2001:db8::5 fits 2001:db8::/64. Unlike the point-to-point case, bits set
      // past the prefix are not refused.
      if (dlen >= kHostLen || (ifa_plen != 0 && ifa_plen != dlen) || !same_prefix(local, dst, dlen))
        return EADDRNOTAVAIL;
      // A change may not resize the subnet the record already has.
      if (has_subnet(ia) && subnet_len(ia) != dlen) return EADDRNOTAVAIL;
      return 0;
    case IN6_IFCLASS_P2P:
      // Either address alone is enough on a point-to-point unit.
      if (dlen == 0 && llen == 0) return EDESTADDRREQ;
      // Lengths 1 to 127 name a prefix, which must have no bits past its length and must contain
      // the local address if one is given. At 128 the destination is a peer and need not resemble
      // the local address.
      if (dlen >= 1 && dlen <= 127 && (!clean_past(dst, dlen) || (llen != 0 && !same_prefix(local, dst, dlen))))
        return EADDRNOTAVAIL;
      if (ifa_plen != 0 && ifa_plen != kHostLen && dlen != 0 && llen != 0 && !same_prefix(local, dst, ifa_plen))
        return EADDRNOTAVAIL;
      // A request without a destination leaves the existing subnet alone, so its length is not
      // compared.
      if (dlen != 0 && has_subnet(ia) && subnet_len(ia) != dlen) return EADDRNOTAVAIL;
      return 0;
    default:
      // A local address alone will do. A destination must be a full host address, and equal to the
      // local one when both are given.
      if (dlen == 0) return llen != 0 ? 0 : EDESTADDRREQ;
      if (dlen != kHostLen || (llen != 0 && __builtin_memcmp(dst, local, 16) != 0)) return EADDRNOTAVAIL;
      return 0;
  }
}

// ---- records and their lookups ----

int ip6_use_deprecated = 1;
SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, use_deprecated, CTLFLAG_RW, &ip6_use_deprecated, 0,
           "Use deprecated addresses as sources");

namespace {

const uint8_t *nh_prefix(const void *nh) {
  const auto *rnh = static_cast<const rnh_t *>(nh);
  if (rnh == nullptr || rnh->rnh_rt == nullptr) return nullptr;
  return reinterpret_cast<const uint8_t *>(rnh->rnh_rt->rt_prefix);
}

// A missing key sorts after every present one.
int key_cmp(const uint8_t *a, const uint8_t *b) {
  // Gives 1 when only a is missing, -1 when only b is, and 0 when both are.
  if (a == nullptr || b == nullptr) return (a == nullptr) - (b == nullptr);
  return __builtin_memcmp(a, b, 16);
}

bool matches(const uint8_t *have, const uint8_t *want, uint16_t len) {
  // Length 0 is a wildcard that matches even a record without the address; with any other length a
  // missing address never matches.
  if (len == 0) return true;
  return have != nullptr && want != nullptr && same_prefix(have, want, len);
}

// The cast relies on the generic record being the first member of in6_ifaddr, and on the record
// having been allocated as one.
struct in6_ifaddr *as6(ifa_t *ifa) { return reinterpret_cast<struct in6_ifaddr *>(ifa); }

}  // namespace

struct in6_ifaddr *in6_ifa_alloc(void) {
  // Does not sleep, so it can return null. Zeroing means a new record starts without next hops,
  // state flags or modifier.
  return static_cast<struct in6_ifaddr *>(malloc(sizeof(struct in6_ifaddr), M_IFADDR, M_NOWAIT | M_ZERO));
}

// Returns only the record's own memory; the next hops and the buffer at ia6_modifier are not
// released here.
void in6_ifa_free(struct in6_ifaddr *ia) { free(ia, M_IFADDR); }

const uint8_t *in6_ifa_local(const ifa_t *ifa) { return nh_prefix(ifa->ifa_nh[IN6_IFA_LOCAL_NH]); }

bool in6_ifa_subnet(const ifa_t *ifa, uint8_t prefix[16], uint16_t *plen) {
  const auto *nh = static_cast<const rnh_t *>(ifa->ifa_nh[IN6_IFA_SUBNET_NH]);
  // The outputs are cleared first, so they hold zeros when the result is false.
  __builtin_memset(prefix, 0, 16);
  if (plen != nullptr) *plen = 0;
  if (nh == nullptr || nh->rnh_rt == nullptr) return false;
  // A route keeps only the words its prefix needs.
  unsigned len = nh->rnh_rt->rt_plen < kHostLen ? nh->rnh_rt->rt_plen : kHostLen;
  // Copies just the bytes the prefix reaches into: 8 for a length of 61, after which the last one
  // is masked with 0xf8.
  __builtin_memcpy(prefix, nh->rnh_rt->rt_prefix, (len + 7) / 8);
  if (len % 8 != 0) prefix[len / 8] &= static_cast<uint8_t>(0xff00u >> (len % 8));
  if (plen != nullptr) *plen = static_cast<uint16_t>(len);
  return true;
}

ifa_t *in6_ifaget(iff_t *iff, const uint8_t *dst, uint16_t dlen, const uint8_t *local, uint16_t llen) {
  // Bounds the prefix comparisons to the 16 bytes of an address.
  if (dlen > kHostLen || llen > kHostLen) return nullptr;
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    uint8_t subnet[16];
    bool has = in6_ifa_subnet(a, subnet, nullptr);
    // Only dlen bits are compared, not the subnet's own length. As the subnet is zero-filled, a
    // record with 2001:db8::/64 also answers a request for 2001:db8::/96.
    if (matches(in6_ifa_local(a), local, llen) && matches(has ? subnet : nullptr, dst, dlen)) return a;
  }
  return nullptr;
}

ifa_t *in6_ifagetnext(iff_t *iff, const uint8_t *dst, uint16_t dlen, const uint8_t *local, uint16_t llen) {
  if (dlen == 0 && llen == 0) return iff->iff_addrs;
  // The lengths only say whether a key is present; a present key is compared over all 16 bytes, so
  // the caller must supply that many. Without a local key, only records that lack a local address
  // too can follow.
  const uint8_t *lk = llen != 0 ? local : nullptr, *dk = dlen != 0 ? dst : nullptr;
  // The first record above the key: a walk that names a record that has
  // gone in the meantime goes on with the next one and skips none.
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    int c = key_cmp(in6_ifa_local(a), lk);
    uint8_t subnet[16];
    // The subnet decides only between equal local addresses. The first hit is the next record only
    // because the list is kept sorted in this same order.
    if (c == 0) c = key_cmp(in6_ifa_subnet(a, subnet, nullptr) ? subnet : nullptr, dk);
    if (c > 0) return a;
  }
  return nullptr;
}

int in6_ifalrequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t, void *,
                    uint16_t, void *, uint16_t len5, void *p5, uint16_t, uint16_t, ifa_t **out) {
  // Refused before *out is touched, unlike the other failures, which leave it null.
  if (len5 != 0 || p5 != nullptr) return EINVAL;
  *out = nullptr;
  const auto *d = static_cast<const uint8_t *>(dst), *l = static_cast<const uint8_t *>(local);
  switch (op) {
    case IFOP_GET: *out = in6_ifaget(iff, d, dlen, l, llen); break;
    case IFOP_GETNEXT: *out = in6_ifagetnext(iff, d, dlen, l, llen); break;
    default: return EOPNOTSUPP;
  }
  return *out != nullptr ? 0 : ENOENT;
}

const uint8_t *in6_get_linklocal(iff_t *iff) {
  if (iff == nullptr || iff->iff_af != AF_INET6_CODE) return nullptr;
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    const uint8_t *l = in6_ifa_local(a);
    // Deprecated addresses still qualify; only tentative and duplicated ones are passed over.
    if (l != nullptr && in6_is_linklocal(l) && !(as6(a)->ia6_state & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED)))
      return l;
  }
  return nullptr;
}

bool in6_addr_scope_check(const uint8_t addr[16], iff_t *iff) {
  // No state is looked at, so a tentative or duplicated address counts as present.
  return iff != nullptr && in6_ifaget(iff, nullptr, 0, addr, kHostLen) != nullptr;
}

namespace {

// The source-selection counters: by the source's scope, by whether that
// scope is the destination's, and for a deprecated source.
constexpr int kSrcByScope = 0, kSrcSameScope = 2, kSrcOtherScope = 3, kSrcDeprecated = 4;

const uint8_t *counted_source(const uint8_t *src, int dst_scope, bool deprecated) {
  if (src == nullptr) return nullptr;
  int scope = in6_addrscope(src);
  // The scope indexes the counters, so a source with a scope outside the table is returned
  // uncounted.
  if (scope >= 0 && scope < IP6S_SCOPES) {
    ip6stat.ip6s_sources[kSrcByScope][scope]++;
    ip6stat.ip6s_sources[scope == dst_scope ? kSrcSameScope : kSrcOtherScope][scope]++;
    if (deprecated) ip6stat.ip6s_sources[kSrcDeprecated][scope]++;
  }
  return src;
}

}  // namespace

const uint8_t *in6_getsrc(iff_t *iff, const uint8_t dst[16]) {
  if (iff == nullptr || iff->iff_af != AF_INET6_CODE) return nullptr;
  int want = in6_addrscope(dst);
  const uint8_t *choice = nullptr, *deprecated = nullptr;
  int choice_scope = 0, choice_len = 0;
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    const uint8_t *l = in6_ifa_local(a);
    uint32_t state = as6(a)->ia6_state;
    // The not-ready mask covers bits 0 to 3 and so includes tentative and duplicated; deprecated
    // is bit 4 and is handled next.
    if (l == nullptr || (state & IN6_IFF_NOTREADY)) continue;
    if (state & IN6_IFF_DEPRECATED) {
      // Only the first deprecated address is remembered, and only while the sysctl allows it.
      if (ip6_use_deprecated && deprecated == nullptr) deprecated = l;
      continue;
    }
    if (in6_is_multicast(l)) continue;
    // The destination is the family's own address, which beats any other choice.
    if (__builtin_memcmp(l, dst, 16) == 0) return counted_source(l, want, false);
    int scope = in6_addrscope(l), len = in6_matchlen(l, dst);
    bool reaches = scope >= want, chosen_reaches = choice != nullptr && choice_scope >= want;
    // An address whose scope reaches the destination's beats one that does not; between equals the
    // longer match wins, and a tie keeps the earlier record. With want 2, scope 1 matching 10 bits
    // loses to scope 2 matching 3, which in turn loses to scope 2 matching 40.
    if (choice == nullptr || (reaches && !chosen_reaches) || (reaches == chosen_reaches && len > choice_len)) {
      choice = l;
      choice_scope = scope;
      choice_len = len;
    }
  }
  // A choice of too narrow a scope is dropped here. The deprecated address and then the table's
  // default take its place, neither of them tested for scope.
  if (choice != nullptr && choice_scope >= want) return counted_source(choice, want, false);
  if (deprecated != nullptr) return counted_source(deprecated, want, true);
  struct rtb *rtb = rt_table_get(AF_INET6_CODE, iff->iff_rtb_id);
  const auto *def = rtb != nullptr ? reinterpret_cast<const struct sockaddr_in6 *>(rtb->rtb_addr) : nullptr;
  if (def == nullptr || in6_is_unspecified(def->sin6_addr.s6_addr)) return nullptr;
  return counted_source(def->sin6_addr.s6_addr, want, false);
}

namespace {

constexpr unsigned kMplsFamily = 37;

iff_t *inet6_family_of(uint32_t ifl_index) {
  // Index 0 stands for no unit, which in6_primary then passes over as a null family.
  ifl_t *ifl = ifl_index != 0 ? ifl_lookup_index(ifl_index) : nullptr;
  return ifl != nullptr ? iff_find(ifl, IF_AF_INET6) : nullptr;
}

bool local_device(const iff_t *iff) {
  return iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr || iff->iff_ifl->ifl_dev->ifd_index == 0;
}

// The local address of a record when it may be the source towards a
// destination of scope `want`: ready and of at least that scope.
const uint8_t *qualified(const ifa_t *a, int want) {
  if (a == nullptr) return nullptr;
  const uint8_t *l = in6_ifa_local(a);
  // Looser than in6_getsrc: deprecated addresses and the remaining not-ready bits do not
  // disqualify.
  if (l == nullptr || (as6(const_cast<ifa_t *>(a))->ia6_state & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED)))
    return nullptr;
  return in6_addrscope(l) >= want ? l : nullptr;
}

const uint8_t *primary_of(const iff_t *iff, int want) {
  return iff != nullptr ? qualified(iff->iff_primary, want) : nullptr;
}

const uint8_t *table_default(const struct rtb *rtb) {
  const auto *def = rtb != nullptr ? reinterpret_cast<const struct sockaddr_in6 *>(rtb->rtb_addr) : nullptr;
  // An unspecified default is returned as it is; in6_getsrc tests for that itself.
  return def != nullptr ? def->sin6_addr.s6_addr : nullptr;
}

// Ordinary next hops take the table's address while local address
// selection is on.
bool table_address_applies(const struct rtb *rtb, const rnh_t *nh, int no_default) {
  if (rtb == nullptr || nh == nullptr || no_default != 0 || ip_local_address_selection == 0) return false;
  // A range test, so it depends on the order of the next-hop types: whatever is numbered between
  // these two is excluded as well.
  if (nh->rnh_type >= RNH_LOCAL && nh->rnh_type <= RNH_MDISCARD) return false;
  if (rnh_is_indr_multirt(nh)) return false;
  if (nh->rnh_type == RNH_RESOLVE && nh->rnh_rt != nullptr &&
      in6_is_multicast(reinterpret_cast<const uint8_t *>(nh->rnh_rt->rt_prefix)))
    return false;
  return true;
}

// The address the next hop names, its family's primary, or for an MPLS
// family the primary of the unit's IPv6 family.
const uint8_t *next_hop_source(const struct rtb *rtb, const rnh_t *nh, int want) {
  iff_t *iff = nh->rnh_iff;
  // Addresses from a family that uses another table are not offered.
  if (iff == nullptr || iff->iff_rtb_id != rtb->rtb_id) return nullptr;
  if (const uint8_t *l = qualified(nh->rnh_ifa, want)) return l;
  // Also guarantees that iff_ifl is not null for the lookup at the end.
  if (local_device(iff)) return nullptr;
  if (const uint8_t *l = primary_of(iff, want)) return l;
  struct rtb *home = rt_table_get(iff->iff_af, iff->iff_rtb_id);
  if (home == nullptr || home->rtb_af != kMplsFamily) return nullptr;
  return primary_of(iff_find(iff->iff_ifl, IF_AF_INET6), want);
}

}  // namespace

const uint8_t *in6_primary(struct rtb *rtb, rnh_t *nh, uint32_t ifl_a, uint32_t ifl_b, int no_default,
                           const uint8_t dst[16]) {
  int want = in6_addrscope(dst);
  // Taken ahead of unit A and without a test of its scope against the destination's.
  if (table_address_applies(rtb, nh, no_default)) return table_default(rtb);
  if (const uint8_t *l = primary_of(inet6_family_of(ifl_a), want)) return l;
  if (rtb != nullptr && nh != nullptr)
    if (const uint8_t *l = next_hop_source(rtb, nh, want)) return l;
  if (const uint8_t *l = primary_of(inet6_family_of(ifl_b), want)) return l;
  return table_default(rtb);
}

uint32_t in6_get_dstif(uint32_t *out, const struct ip6_pktopts *opts, const uint8_t dst[16], struct in6_dstif_pcb *pcb) {
  uint32_t index = pcb != nullptr ? pcb->in6p_oif : 0;
  // A unit named in the options wins for this packet only and is not stored in the block.
  if (opts != nullptr && opts->ip6po_ifindex != 0) {
    index = opts->ip6po_ifindex;
  } else if (in6_is_multicast(dst) && pcb != nullptr && pcb->in6p_oif == 0) {
    // A block bound to no unit takes the table of unit 0, the default one.
    ifl_t *ifl = pcb->in6p_ifl != 0 ? ifl_lookup_index(pcb->in6p_ifl) : nullptr;
    iff_t *fam = ifl != nullptr ? iff_find(ifl, IF_AF_INET6) : nullptr;
    // A bound unit that is unknown or has no IPv6 family yields no table, rather than falling back
    // to table 0; the index then stays 0.
    struct rtb *rtb = fam != nullptr ? rt_table_get(AF_INET6_CODE, fam->iff_rtb_id)
                      : pcb->in6p_ifl == 0 ? rt_table_get(AF_INET6_CODE, 0)
                                           : nullptr;
    iff_t *pref = rtb != nullptr ? *rtb_primary_iff(rtb) : nullptr;
    // Remembering the unit makes later multicast packets of this block skip the lookup, since
    // in6p_oif is no longer 0.
    if (pref != nullptr && pref->iff_ifl != nullptr) index = pcb->in6p_oif = pref->iff_ifl->ifl_index;
  }
  if (out != nullptr) *out = index;
  return index;
}

void in6_rt_ifdest_request_ifa(struct ifa *ifa, struct rtb *rtb, uint32_t state) {
  auto *nh = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SOLICITED_NH]);
  // Without a solicited next hop, its route or a table there is nothing to retype, and the request
  // is silently ignored.
  if (nh == nullptr || nh->rnh_rt == nullptr || rtb == nullptr) return;
  // Only the lowest bit of state counts: set gives route type 10, clear gives 7.
  rt_retype(rtb, nh->rnh_rt, (state & 1) ? 10 : 7);
}

uint32_t in6_ifa_collisions(ifa_t *ifa) { return reinterpret_cast<struct in6_ifaddr *>(ifa)->ia6_collisions; }
