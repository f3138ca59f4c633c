// IPv6 route lookups. A table's routes hang in its prefix tree (see
// net/route.h): each node tests one key bit, a node that holds routes holds
// those whose prefix ends at its bit, and leaves hang on the sides. An IPv6
// key is the 128-bit destination, followed for multicast source-and-group
// entries by up to 128 bits of the source: the lookups read it as eight
// host-order words, descend once while stacking the routes met on the way,
// then try the candidates from the longest down against the match rule.
//
// ip6_rtlookup runs for every locally originated packet: no locks (callers
// serialise on the table), no allocation, at most 128 candidates on the
// stack and the parent links past them.

#include "netinet6/ip6_lookup.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_rtb.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

const uint8_t ip6_masks[9] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

namespace {

constexpr int kAf = 28;
constexpr unsigned kKeyWords = 8;
constexpr unsigned kAddrBits = 128;
constexpr unsigned kMaxSingleType = 14;  // above: two types packed in 4-bit halves

// Offsets in the IPv6 header.
constexpr unsigned kSrcOff = 8, kDstOff = 24;

struct ip6key {
  uint32_t w[kKeyWords];  // host order: destination, then source
};

inline uint32_t load_be32(const void *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return ntohl(v);
}

void load_addr(uint32_t *w, const uint8_t *a) {
  for (unsigned i = 0; i < 4; i++) w[i] = load_be32(a + 4 * i);
}

inline bool key_bit(const ip6key &k, unsigned bit) { return (k.w[bit >> 5] & prf_tbit[bit & 31]) != 0; }

// Leading bits in which the route's prefix and the key agree, at least the
// prefix length when the prefix covers the key.
unsigned common_prefix(const ip6key &k, const rtentry_t *rt) {
  unsigned plen = rt->rt_plen;
  for (unsigned i = 0; i < kKeyWords && i * 32 < plen; i++) {
    uint32_t x = k.w[i] ^ load_be32(&rt->rt_prefix[i]);
    if (x != 0) return i * 32 + static_cast<unsigned>(__builtin_clz(x));
  }
  return plen;
}
inline bool covers(const ip6key &k, const rtentry_t *rt) { return common_prefix(k, rt) >= rt->rt_plen; }

inline rtentry_t *chain_of(const rnode *n) { return (n->rn_flags & RNF_CHAIN) ? n->rn_chain : nullptr; }

// What one descent saw: the routes held by the nodes on the path (as many
// as the stack holds), the leaf it ended on, and the node it ended at.
struct descent {
  rtentry_t *stack[IP6_CANDIDATES];
  unsigned depth;
  bool overflow;
  rtentry_t *deepest;
  rtentry_t *leaf;
  const rnode *last;
};

void descend(descent &d, const rnode *n, const ip6key &k, unsigned limit) {
  d.depth = 0;
  d.overflow = false;
  d.deepest = nullptr;
  d.leaf = nullptr;
  for (;;) {
    if (rtentry_t *h = chain_of(n)) {
      d.deepest = h;
      if (d.depth < IP6_CANDIDATES)
        d.stack[d.depth++] = h;
      else
        d.overflow = true;
    }
    d.last = n;
    if (n->rn_bit >= limit) return;
    bool set = key_bit(k, n->rn_bit);
    void *next = set ? n->rn_right : n->rn_left;
    if (n->rn_flags & (set ? RNF_RLEAF : RNF_LLEAF)) {
      d.leaf = static_cast<rtentry_t *>(next);
      return;
    }
    if (n->rn_flags & (set ? RNF_REMPTY : RNF_LEMPTY)) return;
    n = static_cast<const rnode *>(next);
  }
}

inline bool ifl_matches(const rtentry_t *rt, uint32_t ifl) { return ifl == 0 || rt->rt_ifindex == ifl; }
inline bool is_ifroute(const rtentry_t *rt) { return rt->rt_type >= 7 && rt->rt_type <= 12; }

// A route whose next hop reaches a link's broadcast or multicast receivers
// (types 11-14), unless it is a group whose delegate only resolves.
bool bcast_mcast_route(const rtentry_t *rt, uint32_t ifl) {
  const rnh_t *nh = rt->rt_nh;
  return nh != nullptr && nh->rnh_type >= RNH_BCAST && nh->rnh_type <= RNH_MDISCARD && !in_dud_mgroup(nh) &&
         (rt->rt_ifindex == 0 || ifl_matches(rt, ifl));
}

// The route a candidate (the head of a same-prefix chain) offers under a
// match type, or none.
rtentry_t *accept(int type, rtentry_t *h, uint32_t ifl) {
  switch (type) {
    case IP6_RTM_LONGEST:
    case IP6_RTM_LONGEST4: return h;
    case IP6_RTM_USABLE: return (h->rt_type & 1) ? h : nullptr;
    case IP6_RTM_CLONABLE: return h->rt_type <= 9 && h->rt_type != 2 ? h : nullptr;
    case IP6_RTM_IFROUTE:
    case IP6_RTM_IFROUTE_NH:
      for (rtentry_t *r = h; r != nullptr; r = r->rt_chain) {
        if (is_ifroute(r) && ifl_matches(r, ifl)) return r;
        if (type == IP6_RTM_IFROUTE_NH && bcast_mcast_route(r, ifl)) return r;
      }
      return nullptr;
    case IP6_RTM_CLONE: return h->rt_type > 12 ? h : nullptr;
    default: return nullptr;
  }
}

// Tries the candidates longest first: the leaf, the stacked routes that
// fit, and, when the stack overflowed, the routes of the path above it
// through the parent links.
rtentry_t *best_candidate(const descent &d, const ip6key &k, int type, uint32_t ifl, unsigned maxplen) {
  rtentry_t *ref = d.leaf != nullptr ? d.leaf : d.deepest;
  // Every route on the path lies above the reference route, so it fits
  // when its prefix is within the part the reference shares with the key.
  unsigned common = ref != nullptr ? common_prefix(k, ref) : 0;
  auto fits = [&](const rtentry_t *h) {
    if (h->rt_plen > maxplen) return false;
    return ref != nullptr ? h->rt_plen <= common : covers(k, h);
  };
  if (d.leaf != nullptr && fits(d.leaf))
    if (rtentry_t *r = accept(type, d.leaf, ifl)) return r;
  if (!d.overflow) {
    for (unsigned i = d.depth; i-- > 0;)
      if (fits(d.stack[i]))
        if (rtentry_t *r = accept(type, d.stack[i], ifl)) return r;
    return nullptr;
  }
  for (const rnode *up = d.last; up != nullptr; up = up->rn_parent)
    if (rtentry_t *h = chain_of(up); h != nullptr && fits(h))
      if (rtentry_t *r = accept(type, h, ifl)) return r;
  return nullptr;
}

rtentry_t *lookup(struct rtb *rtb, const ip6key &k, int type, uint32_t ifl, unsigned limit) {
  if (rtb->rtb_root == nullptr) return nullptr;
  descent d;
  descend(d, rtb->rtb_root, k, limit);
  return best_candidate(d, k, type, ifl, limit);
}

// ip6_rtfind's route-data rule for one route.
bool data_matches(const rtentry_t *rt, int kind, int subkind) {
  const rt_data *rd = rt->rt_data;
  if (rd != nullptr) return rd->rtd_kind == kind && rd->rtd_subkey == subkind;
  return kind == 0 && subkind == 0;
}

// Whether the chain, sorted by type, unit and route data, has gone past
// every place where a match of the greater requested type could sit.
bool past_match(const rtentry_t *rt, int maxtype, uint32_t ifl, int kind, int subkind) {
  if (rt->rt_type != maxtype) return rt->rt_type > maxtype;
  if (rt->rt_ifindex != ifl) return rt->rt_ifindex > ifl;
  const rt_data *rd = rt->rt_data;
  if (rd == nullptr) return false;
  if (rd->rtd_kind != kind) return rd->rtd_kind > kind;
  return rd->rtd_subkey > subkind;
}

// The chain of the /128 prefix of an address, or none.
rtentry_t *host_chain(const struct rtb *rtb, const ip6key &k) {
  const rnode *n = rtb->rtb_root;
  if (n == nullptr) return nullptr;
  rtentry_t *h = nullptr;
  for (;;) {
    if (n->rn_bit >= kAddrBits) {
      h = n->rn_bit == kAddrBits ? chain_of(n) : nullptr;
      break;
    }
    bool set = key_bit(k, n->rn_bit);
    void *next = set ? n->rn_right : n->rn_left;
    if (n->rn_flags & (set ? RNF_RLEAF : RNF_LLEAF)) {
      h = static_cast<rtentry_t *>(next);
      break;
    }
    if (n->rn_flags & (set ? RNF_REMPTY : RNF_LEMPTY)) break;
    n = static_cast<const rnode *>(next);
  }
  if (h == nullptr || h->rt_plen != kAddrBits) return nullptr;
  for (unsigned i = 0; i < 4; i++)
    if (load_be32(&h->rt_prefix[i]) != k.w[i]) return nullptr;
  return h;
}

}  // namespace

unsigned in6_prf_highbit(const uint8_t v[16]) {
  for (unsigned i = 0; i < 4; i++)
    if (uint32_t w = load_be32(v + 4 * i)) return i * 32 + static_cast<unsigned>(__builtin_clz(w));
  return kAddrBits;
}

struct rtentry *ip6_rtlookup(int type, const void *ip6, uint32_t ifl_index, struct rtb *rtb) {
  if (type < IP6_RTM_LONGEST || type > IP6_RTM_IFROUTE_NH) return nullptr;
  if (rtb == nullptr) rtb = ifl_index != 0 ? in_ifl_rtb(kAf, ifl_index) : lr_get_default_rtb(0, kAf);
  if (rtb == nullptr) return nullptr;
  const auto *h = static_cast<const uint8_t *>(ip6);
  ip6key k;
  load_addr(k.w, h + kDstOff);
  load_addr(k.w + 4, h + kSrcOff);
  return lookup(rtb, k, type, ifl_index, IP6_KEY_MAXLEN);
}

struct rtentry *ip6_rtmatch(int type, const void *addr, uint32_t ifl_index, struct rtb *rtb) {
  if (rtb == nullptr || type < IP6_RTM_LONGEST || type > IP6_RTM_CLONE) return nullptr;
  ip6key k = {};
  load_addr(k.w, static_cast<const uint8_t *>(addr));
  return lookup(rtb, k, type, ifl_index, kAddrBits);
}

void *ip6_rtmatch_sraddr(struct iff *iff, const uint8_t addr[16]) {
  if (iff == nullptr || iff->iff_ifl == nullptr) return nullptr;
  rtentry_t *rt = ip6_rtmatch(IP6_RTM_IFROUTE, addr, iff->iff_ifl->ifl_index, rt_table_get(kAf, iff->iff_rtb_id));
  return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_RECEIVE ? rt : nullptr;
}

struct rtentry *ip6_rtfind(const void *addr, int types, uint32_t ifl_index, int kind, int subkind,
                           struct rtb *rtb) {
  if (rtb == nullptr) return nullptr;
  ip6key k = {};
  load_addr(k.w, static_cast<const uint8_t *>(addr));
  rtentry_t *h = host_chain(rtb, k);
  if (h == nullptr) return nullptr;
  int t1 = types, t2 = types;
  if (types > static_cast<int>(kMaxSingleType)) {
    t1 = (types >> 4) & 0xf;
    t2 = types & 0xf;
  }
  int maxtype = t1 > t2 ? t1 : t2;
  for (rtentry_t *r = h; r != nullptr; r = r->rt_chain) {
    if ((r->rt_type == t1 || r->rt_type == t2) && r->rt_ifindex == ifl_index && data_matches(r, kind, subkind))
      return r;
    if (past_match(r, maxtype, ifl_index, kind, subkind)) return nullptr;
  }
  return nullptr;
}

int ip6_prefix(struct rtb *, struct mbuf *m, uint16_t plen, uint8_t *key) {
  if (plen > IP6_KEY_MAXLEN) return E2BIG;
  // The key reads the destination, and past 128 bits the source too: a
  // first buffer that does not hold them is refused as well.
  unsigned avail = static_cast<unsigned>(m->m_len);
  unsigned need = plen > kAddrBits ? kDstOff + 16 : kDstOff + (plen + 7u) / 8u;
  if (plen > 8u * avail || (plen != 0 && avail < need)) return EMSGSIZE;
  if (plen == 0) return 0;
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  auto copy = [&](uint8_t *to, const uint8_t *from, unsigned bits) {
    unsigned whole = bits / 8, rest = bits % 8;
    __builtin_memcpy(to, from, whole);
    if (rest != 0) to[whole] = from[whole] & ip6_masks[rest];
  };
  if (plen <= kAddrBits) {
    copy(key, ip6 + kDstOff, plen);
  } else {
    __builtin_memcpy(key, ip6 + kDstOff, 16);
    copy(key + 16, ip6 + kSrcOff, plen - kAddrBits);
  }
  return 0;
}
