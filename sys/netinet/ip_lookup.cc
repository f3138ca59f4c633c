// IPv4 route lookups. A table's routes hang in its prefix tree (see
// net/route.h): each node tests one key bit, a node that holds routes
// holds those whose prefix ends at its bit, and leaves hang on the sides.
// IPv4 keys are up to 104 bits long (destination, source, protocol and
// four transport bytes); the lookups here read them as four host-order
// words, descend once while stacking the routes met on the way, then
// try the candidates from the longest down against the match rule.
//
// They run for every locally originated packet: no locks (callers
// serialise on the table), no allocation, the candidates on the stack.

#include "netinet/ip_lookup.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/in_rtb.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

const uint8_t ip_masks[9] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

namespace {

constexpr unsigned kKeyWords = 4;
constexpr unsigned kKeyBits = kKeyWords * 32;
constexpr unsigned kAddrBits = 32;
constexpr unsigned kStackDepth = 32;
constexpr unsigned kMaxIpfType = 14;  // above: two types packed in 4-bit halves

// Offsets in the IPv4 header.
constexpr unsigned kProtoOff = 9, kSrcOff = 12, kDstOff = 16;

struct ipkey {
  uint32_t w[kKeyWords];  // host order
};

inline uint32_t load_be32(const void *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return ntohl(v);
}

inline unsigned header_len(const uint8_t *ip) { return (ip[0] & 0x0fu) * 4u; }

inline bool key_bit(const ipkey &k, unsigned bit) {
  return (k.w[bit >> 5] & prf_tbit[bit & 31]) != 0;
}

// Number of leading bits in which the route's prefix and the key agree:
// a word at a time while the prefix goes on; at least the prefix length
// when the prefix covers the key.
unsigned common_prefix(const ipkey &k, const rtentry_t *rt) {
  unsigned plen = rt->rt_plen;
  for (unsigned i = 0; i < kKeyWords && i * 32 < plen; i++) {
    uint32_t x = k.w[i] ^ load_be32(&rt->rt_prefix[i]);
    if (x != 0) return i * 32 + static_cast<unsigned>(__builtin_clz(x));
  }
  return plen;
}
inline bool covers(const ipkey &k, const rtentry_t *rt) { return common_prefix(k, rt) >= rt->rt_plen; }

inline rtentry_t *chain_of(const rnode *n) {
  return (n->rn_flags & RNF_CHAIN) ? n->rn_chain : nullptr;
}

// What one descent saw: the routes held by the nodes on the path, the
// leaf it ended on, and the node it ended at.
struct descent {
  rtentry_t *stack[kStackDepth];
  unsigned depth;
  bool overflow;      // more routes lay on the path than the stack holds
  rtentry_t *deepest;  // the last route met on the path
  rtentry_t *leaf;
  const rnode *last;
};

void descend(descent &d, const rnode *n, const ipkey &k, unsigned limit) {
  d.depth = 0;
  d.overflow = false;
  d.deepest = nullptr;
  d.leaf = nullptr;
  for (;;) {
    if (rtentry_t *h = chain_of(n)) {
      d.deepest = h;
      if (d.depth < kStackDepth)
        d.stack[d.depth++] = h;
      else
        d.overflow = true;
    }
    d.last = n;
    if (n->rn_bit >= limit) return;
    bool set = key_bit(k, n->rn_bit);
    uint16_t leaf = set ? RNF_RLEAF : RNF_LLEAF, empty = set ? RNF_REMPTY : RNF_LEMPTY;
    void *next = set ? n->rn_right : n->rn_left;
    if (n->rn_flags & leaf) {
      d.leaf = static_cast<rtentry_t *>(next);
      return;
    }
    if (n->rn_flags & empty) return;
    n = static_cast<const rnode *>(next);
  }
}

inline bool ifl_matches(const rtentry_t *rt, uint32_t ifl) { return ifl == 0 || rt->rt_ifindex == ifl; }
inline bool is_ifroute(const rtentry_t *rt) { return rt->rt_type >= 7 && rt->rt_type <= 12; }

// A route whose next hop delivers to a link's broadcast or multicast
// receivers (types 11-14), unless it is a group without a way out.
bool bcast_mcast_route(const rtentry_t *rt, uint32_t ifl) {
  const rnh_t *nh = rt->rt_nh;
  return nh != nullptr && nh->rnh_type >= RNH_BCAST && nh->rnh_type <= RNH_MDISCARD &&
         !in_dud_mgroup(nh) && (rt->rt_ifindex == 0 || ifl_matches(rt, ifl));
}

// The route a candidate (the head of a same-prefix chain) offers under a
// match type, or none.
rtentry_t *accept(int type, rtentry_t *h, uint32_t ifl) {
  switch (type) {
    case IP_RTM_LONGEST:
    case IP_RTM_LONGEST4: return h;
    case IP_RTM_USABLE: return (h->rt_type & 1) ? h : nullptr;
    case IP_RTM_CLONABLE: return h->rt_type < 10 && h->rt_type != 2 ? h : nullptr;
    case IP_RTM_IFROUTE:
    case IP_RTM_IFROUTE_NH:
      for (rtentry_t *r = h; r != nullptr; r = r->rt_chain) {
        if (is_ifroute(r) && ifl_matches(r, ifl)) return r;
        if (type == IP_RTM_IFROUTE_NH && bcast_mcast_route(r, ifl)) return r;
      }
      return nullptr;
    case IP_RTM_CLONE: return h->rt_type >= 13 ? h : nullptr;
    case IP_RTM_DAEMON: return h->rt_type <= 2 ? h : nullptr;
    default: return nullptr;
  }
}

// Tries the candidates of a descent that started at `start`, longest
// first: the leaf, the stacked routes that fit, then the routes above the
// start (through the cached route of type 1 when there is one). When the
// stack overflowed, the routes of the path are read through the parent
// links instead.
rtentry_t *best_candidate(const descent &d, const rnode *start, const ipkey &k, int type,
                          uint32_t ifl, unsigned maxplen, const rcache_entry *cached) {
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
  const rnode *up = d.last;
  if (!d.overflow) {
    for (unsigned i = d.depth; i-- > 0;)
      if (fits(d.stack[i]))
        if (rtentry_t *r = accept(type, d.stack[i], ifl)) return r;
    if (cached != nullptr && type == IP_RTM_USABLE) return cached->rc_cover;
    up = start->rn_parent;
  }
  for (; up != nullptr; up = up->rn_parent)
    if (rtentry_t *h = chain_of(up); h != nullptr && fits(h))
      if (rtentry_t *r = accept(type, h, ifl)) return r;
  return nullptr;
}

// Candidates longer than `limit` bits are passed: an address lookup stops
// at the first node past the address and takes no longer route.
rtentry_t *lookup(struct rtb *rtb, const ipkey &k, int type, uint32_t ifl, unsigned limit,
                  bool use_cache) {
  const rnode *start = rtb->rtb_root;
  if (start == nullptr) return nullptr;
  const rcache_entry *cached = nullptr;
  if (use_cache && rtb->rtb_cache != nullptr) {
    cached = &rtb->rtb_cache[k.w[0] >> 24];
    if (cached->rc_start == nullptr) return type == IP_RTM_USABLE ? cached->rc_cover : nullptr;
    start = cached->rc_start;
  }
  descent d;
  descend(d, start, k, limit);
  return best_candidate(d, start, k, type, ifl, limit, cached);
}

// The packet's key: destination, source, protocol and, when the buffer
// holds them, the first four transport bytes.
void packet_key(const uint8_t *ip, bool transport, ipkey &k) {
  k.w[0] = load_be32(ip + kDstOff);
  k.w[1] = load_be32(ip + kSrcOff);
  k.w[2] = uint32_t{ip[kProtoOff]} << 24;
  k.w[3] = 0;
  if (transport) {
    const uint8_t *t = ip + header_len(ip);
    k.w[2] |= (uint32_t{t[0]} << 16) | (uint32_t{t[1]} << 8) | t[2];
    k.w[3] = uint32_t{t[3]} << 24;
  }
}

// ip_rtfind's qualifier rule for one route.
bool qualifiers_match(const rtentry_t *rt, int q1, int q2) {
  const rt_data *rd = rt->rt_data;
  if (rd != nullptr) return q1 == 0 || (rd->rtd_kind == q1 && rd->rtd_subkey == q2);
  return q1 == 0 && q2 == 0;
}

// Whether the chain, sorted by type, unit and qualifiers, has gone past
// every place where a match of the larger requested type could sit.
bool past_match(const rtentry_t *rt, int maxtype, uint32_t ifl, int q1, int q2) {
  if (rt->rt_type != maxtype) return rt->rt_type > maxtype;
  if (rt->rt_ifindex != ifl) return rt->rt_ifindex > ifl;
  const rt_data *rd = rt->rt_data;
  if (rd == nullptr || q1 == 0) return false;
  if (rd->rtd_kind != q1) return rd->rtd_kind > q1;
  return rd->rtd_subkey > q2;
}

// The chain of the /32 prefix of an address, or none.
rtentry_t *host_chain(const struct rtb *rtb, const ipkey &k) {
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
  if (h == nullptr || h->rt_plen != kAddrBits || load_be32(h->rt_prefix) != k.w[0]) return nullptr;
  return h;
}

}  // namespace

struct rtentry *ip_rtlookup(int type, const void *ip, uint32_t ifl_index, int transport,
                            struct rtb *rtb) {
  if (type < IP_RTM_LONGEST || type > IP_RTM_IFROUTE_NH) return nullptr;
  if (rtb == nullptr)
    rtb = ifl_index != 0 ? in_ifl_rtb(IF_AF_INET, ifl_index) : lr_get_default_rtb(0, IF_AF_INET);
  if (rtb == nullptr) return nullptr;
  ipkey k;
  packet_key(static_cast<const uint8_t *>(ip), transport != 0, k);
  return lookup(rtb, k, type, ifl_index, kKeyBits, type == IP_RTM_USABLE);
}

struct rtentry *ip_rtmatch(int type, struct in_addr addr, uint32_t ifl_index, struct rtb *rtb) {
  if (rtb == nullptr || type < IP_RTM_LONGEST || type > IP_RTM_DAEMON) return nullptr;
  ipkey k = {{ntohl(addr.s_addr), 0, 0, 0}};
  return lookup(rtb, k, type, ifl_index, kAddrBits, true);
}

struct rtentry *ip_rtfind(const void *addr, int type, uint32_t ifl_index, int q1, int q2,
                          struct rtb *rtb) {
  if (rtb == nullptr) return nullptr;
  ipkey k = {{load_be32(addr), 0, 0, 0}};
  rtentry_t *h = host_chain(rtb, k);
  if (h == nullptr || type == 0) return h;
  int t1 = type, t2 = type;
  if (type > static_cast<int>(kMaxIpfType)) {
    t1 = (type >> 4) & 0xf;
    t2 = type & 0xf;
  }
  int maxtype = t1 > t2 ? t1 : t2;
  for (rtentry_t *r = h; r != nullptr; r = r->rt_chain) {
    if ((r->rt_type == t1 || r->rt_type == t2) && r->rt_ifindex == ifl_index &&
        qualifiers_match(r, q1, q2))
      return r;
    if (past_match(r, maxtype, ifl_index, q1, q2)) return nullptr;
  }
  return nullptr;
}

int ip_prefix_extract(unsigned avail, const void *ipp, unsigned plen, uint8_t *key) {
  if (plen == 0) return 0;
  if (plen > IP_PREFIX_MAXLEN) return E2BIG;
  const uint8_t *ip = static_cast<const uint8_t *>(ipp);
  uint8_t full[IP_PREFIX_MAXLEN / 8];
  __builtin_memcpy(full, ip + kDstOff, 4);
  __builtin_memcpy(full + 4, ip + kSrcOff, 4);
  full[8] = ip[kProtoOff];
  if (plen > IP_PREFIX_TRANSPORT) {
    unsigned hl = header_len(ip);
    if (avail < hl + 4) return EMSGSIZE;
    __builtin_memcpy(full + 9, ip + hl, 4);
  }
  unsigned whole = plen / 8, rest = plen % 8;
  __builtin_memcpy(key, full, whole);
  if (rest != 0) key[whole] = full[whole] & ip_masks[rest];
  return 0;
}

int ip_prefix(struct rtb *, struct mbuf *m, uint16_t plen, uint8_t *key) {
  return ip_prefix_extract(static_cast<unsigned>(m->m_len), mtod(m, const uint8_t *), plen, key);
}

void ip_snoop_prefix(struct mbuf *m, uint8_t *key) {
  const uint8_t *ip = mtod(m, const uint8_t *);
  __builtin_memcpy(key, ip + kDstOff, 4);
  __builtin_memcpy(key + 4, ip + kSrcOff, 4);
  if (struct m_tag *t = m_tag_locate(m, 0, IP_SNOOP_TAG, nullptr))
    __builtin_memcpy(key + 8, t + 1, 2);
}
