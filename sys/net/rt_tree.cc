// The prefix tree of a route table: a path-compressed bitwise trie whose
// nodes test one bit each. A node that holds routes tests the bit equal to
// their prefix length; routes with no longer routes below them hang as
// leaves on a side of the node above them; a side with nothing on it points
// at the node's own chain. Tables that ask for it keep a first-byte cache
// that lets the forwarding lookup, and the matches, finds and inserts of
// keys of eight bits or more, skip the top eight levels.
//
// Clones (types 13 and 14) are tied to the route they derive from. The tie
// is not stored in the clone: its parent is always the longest covering
// route that qualifies, so every change that can move a tie (add, delete,
// retype) re-counts the clones below the route it touches.

#include <cstddef>

#include "net/route.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Highest set bit of a byte, counted from the most significant bit (8 for 0).
constexpr uint8_t highbit_of(unsigned x) {
  uint8_t n = 0;
  if (x == 0) return 8;
  while ((x & 0x80) == 0) {
    x <<= 1;
    n++;
  }
  return n;
}

template <class F>
constexpr auto byte_table(F f) {
  struct t {
    uint8_t v[256];
  } r{};
  for (unsigned i = 0; i < 256; i++) r.v[i] = f(i);
  return r;
}

constexpr auto kHighbit = byte_table([](unsigned i) { return highbit_of(i); });
constexpr auto kMaskbit =
    byte_table([](unsigned i) { return i == 0 ? uint8_t{0} : uint8_t(0x80u >> highbit_of(i)); });

const uint8_t prf_highbit[256] = {
#define R(i) kHighbit.v[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R
};
const uint8_t prf_maskbit[256] = {
#define R(i) kMaskbit.v[i]
    R64(0), R64(64), R64(128), R64(192)
#undef R
#undef R4
#undef R16
#undef R64
};

// Word-wise forms: bit b of a word in network order, and its first n bits.
const uint32_t prf_tbit[32] = {
    0x80000000, 0x40000000, 0x20000000, 0x10000000, 0x08000000, 0x04000000, 0x02000000,
    0x01000000, 0x00800000, 0x00400000, 0x00200000, 0x00100000, 0x00080000, 0x00040000,
    0x00020000, 0x00010000, 0x00008000, 0x00004000, 0x00002000, 0x00001000, 0x00000800,
    0x00000400, 0x00000200, 0x00000100, 0x00000080, 0x00000040, 0x00000020, 0x00000010,
    0x00000008, 0x00000004, 0x00000002, 0x00000001};
const uint32_t prf_tmask[33] = {
    0x00000000, 0x80000000, 0xc0000000, 0xe0000000, 0xf0000000, 0xf8000000, 0xfc000000,
    0xfe000000, 0xff000000, 0xff800000, 0xffc00000, 0xffe00000, 0xfff00000, 0xfff80000,
    0xfffc0000, 0xfffe0000, 0xffff0000, 0xffff8000, 0xffffc000, 0xffffe000, 0xfffff000,
    0xfffff800, 0xfffffc00, 0xfffffe00, 0xffffff00, 0xffffff80, 0xffffffc0, 0xffffffe0,
    0xfffffff0, 0xfffffff8, 0xfffffffc, 0xfffffffe, 0xffffffff};

namespace {

constexpr size_t kBranchSize = offsetof(rnode, rn_chain);
constexpr unsigned kCacheBits = 8;

constexpr uint16_t leaf_flag(int s) { return s ? RNF_RLEAF : RNF_LLEAF; }
constexpr uint16_t empty_flag(int s) { return s ? RNF_REMPTY : RNF_LEMPTY; }

enum side_kind { SK_NODE, SK_LEAF, SK_EMPTY };

inline const uint8_t *pfx(const rtentry_t *rt) {
  return reinterpret_cast<const uint8_t *>(rt->rt_prefix);
}
inline int bit_of(const uint8_t *key, unsigned b) { return (key[b >> 3] >> (7 - (b & 7))) & 1; }
inline bool odd(const rtentry_t *rt) { return (rt->rt_type & 1) != 0; }
inline bool holds(const rnode *n) { return (n->rn_flags & RNF_CHAIN) != 0; }
inline rtentry_t *chain_of(const rnode *n) { return holds(n) ? n->rn_chain : nullptr; }
inline bool is_clone_type(uint8_t t) { return t == RTT_CLONE || t == RTT_IFCLONE; }
inline bool is_ifroute_type(uint8_t t) { return t >= 7 && t <= 12; }

// Number of leading bits in which a and b agree, at most limit.
unsigned common_bits(const uint8_t *a, const uint8_t *b, unsigned limit) {
  for (unsigned i = 0; i * 8 < limit; i++) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) {
      unsigned n = i * 8 + prf_highbit[x];
      return n < limit ? n : limit;
    }
  }
  return limit;
}

inline bool covers(const rtentry_t *r, const uint8_t *key, unsigned len) {
  return r->rt_plen <= len && common_bits(pfx(r), key, r->rt_plen) == r->rt_plen;
}

side_kind kind(const rnode *n, int s) {
  if (n->rn_flags & leaf_flag(s)) return SK_LEAF;
  if (n->rn_flags & empty_flag(s)) return SK_EMPTY;
  return SK_NODE;
}
inline void *side(const rnode *n, int s) { return s ? n->rn_right : n->rn_left; }
inline void set_ptr(rnode *n, int s, void *p) { (s ? n->rn_right : n->rn_left) = p; }
inline rnode *child(const rnode *n, int s) { return static_cast<rnode *>(side(n, s)); }
inline rtentry_t *leaf(const rnode *n, int s) { return static_cast<rtentry_t *>(side(n, s)); }
inline bool nonempty(const rnode *n, int s) { return kind(n, s) != SK_EMPTY; }

void link_chain(rtentry_t *head, rnode *n) {
  for (rtentry_t *r = head; r != nullptr; r = r->rt_chain) r->rt_node = n;
}

void set_side_node(rnode *n, int s, rnode *c) {
  n->rn_flags &= ~(leaf_flag(s) | empty_flag(s));
  set_ptr(n, s, c);
  c->rn_parent = n;
}
void set_side_leaf(rnode *n, int s, rtentry_t *head) {
  n->rn_flags = (n->rn_flags & ~empty_flag(s)) | leaf_flag(s);
  set_ptr(n, s, head);
  link_chain(head, n);
}
void set_side_empty(rnode *n, int s) {
  n->rn_flags = (n->rn_flags & ~leaf_flag(s)) | empty_flag(s);
  set_ptr(n, s, n->rn_chain);
}
// The node's own chain, mirrored in its empty sides.
void set_node_chain(rnode *n, rtentry_t *head) {
  n->rn_chain = head;
  for (int s = 0; s < 2; s++)
    if (kind(n, s) == SK_EMPTY) set_ptr(n, s, head);
  link_chain(head, n);
}
// Puts what is at (from, fs) on side s of n.
void move_side(rnode *n, int s, rnode *from, int fs) {
  if (kind(from, fs) == SK_NODE)
    set_side_node(n, s, child(from, fs));
  else
    set_side_leaf(n, s, leaf(from, fs));
}
int side_in_parent(const rnode *n) {
  const rnode *p = n->rn_parent;
  return kind(p, 1) == SK_NODE && p->rn_right == n ? 1 : 0;
}

rnode *node_alloc(rtb *rtb, bool holding, uint16_t bit) {
  auto *n = static_cast<rnode *>(
      malloc(holding ? sizeof(rnode) : kBranchSize, M_RNODE, M_NOWAIT | M_ZERO));
  if (n == nullptr) return nullptr;
  n->rn_bit = bit;
  n->rn_flags = holding ? RNF_CHAIN | RNF_FULL : 0;
  rtb->rtb_counters[RTB_CNT_NODES]++;
  rtb->rtb_counters[holding ? RTB_CNT_HOLDING : RTB_CNT_BRANCH]++;
  return n;
}
void node_free(rtb *rtb, rnode *n) {
  rtb->rtb_counters[RTB_CNT_NODES]--;
  rtb->rtb_counters[holds(n) ? RTB_CNT_HOLDING : RTB_CNT_BRANCH]--;
  free(n, M_RNODE);
}

// A route under n (n's own chain first), or NULL in an empty root.
rtentry_t *any_route(const rnode *n) {
  for (;;) {
    if (rtentry_t *h = chain_of(n)) return h;
    int s = nonempty(n, 0) ? 0 : 1;
    switch (kind(n, s)) {
      case SK_NODE: n = child(n, s); break;
      case SK_LEAF: return leaf(n, s);
      case SK_EMPTY: return nullptr;
    }
  }
}

// ------------------------------------------------------------ walk order

rtentry_t *first_in_node(const rnode *n);
rtentry_t *first_in_side(const rnode *n, int s) {
  switch (kind(n, s)) {
    case SK_NODE: return first_in_node(child(n, s));
    case SK_LEAF: return leaf(n, s);
    default: return nullptr;
  }
}
rtentry_t *first_in_node(const rnode *n) {
  if (rtentry_t *h = chain_of(n)) return h;
  if (rtentry_t *r = first_in_side(n, 0)) return r;
  return first_in_side(n, 1);
}
// The first route after everything under n.
rtentry_t *after_subtree(const rnode *n) {
  while (n->rn_parent != nullptr) {
    const rnode *p = n->rn_parent;
    if (side_in_parent(n) == 0)
      if (rtentry_t *r = first_in_side(p, 1)) return r;
    n = p;
  }
  return nullptr;
}
// The first route after side s of n.
rtentry_t *after_slot(const rnode *n, int s) {
  if (s == 0)
    if (rtentry_t *r = first_in_side(n, 1)) return r;
  return after_subtree(n);
}
// The first route after n's own chain.
rtentry_t *after_own(const rnode *n) {
  if (rtentry_t *r = first_in_side(n, 0)) return r;
  return after_slot(n, 0);
}

// Where a route hangs: the node's own chain (s = -1) or side s.
struct slot {
  rnode *n;
  int s;
};
slot slot_of(const rtentry_t *rt) {
  auto *n = static_cast<rnode *>(rt->rt_node);
  if (rt->rt_plen == n->rn_bit && holds(n)) return {n, -1};
  if (rt->rt_plen <= n->rn_bit) return {n, -2};
  return {n, bit_of(pfx(rt), n->rn_bit)};
}
rtentry_t *slot_head(slot sl) {
  if (sl.s == -1) return sl.n->rn_chain;
  if (sl.s < 0 || kind(sl.n, sl.s) != SK_LEAF) return nullptr;
  return leaf(sl.n, sl.s);
}
void slot_set_head(slot sl, rtentry_t *head) {
  if (sl.s == -1)
    set_node_chain(sl.n, head);
  else
    set_ptr(sl.n, sl.s, head);
}
rtentry_t *after_slot_of(slot sl) { return sl.s == -1 ? after_own(sl.n) : after_slot(sl.n, sl.s); }

// ----------------------------------------------------------- chain order

bool sorts_before(const rtentry_t *a, const rtentry_t *b) {
  if (a->rt_type != b->rt_type) return a->rt_type < b->rt_type;
  if (a->rt_ifindex != b->rt_ifindex) return a->rt_ifindex < b->rt_ifindex;
  if ((a->rt_data == nullptr) != (b->rt_data == nullptr)) return a->rt_data == nullptr;
  if (a->rt_data == nullptr) return false;
  if (a->rt_data->rtd_kind != b->rt_data->rtd_kind)
    return a->rt_data->rtd_kind < b->rt_data->rtd_kind;
  return a->rt_data->rtd_subkey < b->rt_data->rtd_subkey;
}
bool same_key(const rtentry_t *a, const rtentry_t *b) {
  return !sorts_before(a, b) && !sorts_before(b, a);
}

// Inserts rt into the chain of sl before the first route that does not
// sort before it.
void chain_insert(slot sl, rtentry_t *rt) {
  rtentry_t *head = slot_head(sl);
  rt->rt_node = sl.n;
  if (head == nullptr || !sorts_before(head, rt)) {
    rt->rt_chain = head;
    slot_set_head(sl, rt);
    return;
  }
  rtentry_t *p = head;
  while (p->rt_chain != nullptr && sorts_before(p->rt_chain, rt)) p = p->rt_chain;
  rt->rt_chain = p->rt_chain;
  p->rt_chain = rt;
}

// Unlinks rt from the chain of sl; false when it is not there.
bool chain_remove(slot sl, rtentry_t *rt) {
  rtentry_t *head = slot_head(sl);
  if (head == rt) {
    rtentry_t *next = rt->rt_chain;
    if (sl.s == -1)
      set_node_chain(sl.n, next);
    else if (next != nullptr)
      set_ptr(sl.n, sl.s, next);
    rt->rt_chain = nullptr;
    return true;
  }
  for (rtentry_t *p = head; p != nullptr; p = p->rt_chain)
    if (p->rt_chain == rt) {
      p->rt_chain = rt->rt_chain;
      rt->rt_chain = nullptr;
      return true;
    }
  return false;
}

// ----------------------------------------------------------------- cache

// Recomputes cache entry b: the deepest node testing a bit below 8 on the
// path of first byte b, and the best usable route of at most 8 bits that
// covers b.
void cache_refresh_entry(rtb *rtb, unsigned b) {
  uint8_t key = static_cast<uint8_t>(b);
  rcache_entry &e = rtb->rtb_cache[b];
  rnode *n = rtb->rtb_root;
  rtentry_t *best = nullptr;
  auto consider = [&](rtentry_t *h) {
    if (h != nullptr && h->rt_plen <= kCacheBits && odd(h) && covers(h, &key, kCacheBits))
      best = h;
  };
  e.rc_start = n;
  for (;;) {
    consider(chain_of(n));
    if (n->rn_bit >= kCacheBits) break;
    e.rc_start = n;
    int s = bit_of(&key, n->rn_bit);
    side_kind k = kind(n, s);
    if (k == SK_LEAF) {
      consider(leaf(n, s));
      break;
    }
    if (k == SK_EMPTY) break;
    n = child(n, s);
  }
  e.rc_cover = best;
}

// Refreshes the entries whose first byte agrees with key in its first len
// bits (len at most 8): those a route of that length covers.
void cache_refresh(rtb *rtb, const uint8_t *key, unsigned len) {
  if (rtb->rtb_cache == nullptr) return;
  if (len > kCacheBits) len = kCacheBits;
  unsigned span = 1u << (kCacheBits - len);
  unsigned first = len == 0 ? 0 : (key[0] & (0xffu << (kCacheBits - len)) & 0xff);
  for (unsigned b = first; b < first + span; b++) cache_refresh_entry(rtb, b);
}

// After a change of the tree: a node testing a bit below 8 that came or
// went moves the start of every entry whose path passes it, which the
// prefix alone does not tell (the bits a path skips are not tested), so all
// entries are refreshed; otherwise only the covering routes of a short
// prefix can have changed.
void cache_update(rtb *rtb, const rtentry_t *rt, unsigned low_node_bit) {
  if (rtb->rtb_cache == nullptr) return;
  if (low_node_bit < kCacheBits)
    cache_refresh(rtb, pfx(rt), 0);
  else if (rt->rt_plen <= kCacheBits)
    cache_refresh(rtb, pfx(rt), rt->rt_plen);
}

// ---------------------------------------------------------- clone ties

bool qualifies_as_parent(const rtb *rtb, const rtentry_t *clone, const rtentry_t *r) {
  if (r == clone || is_clone_type(r->rt_type)) return false;
  if (clone->rt_type == RTT_CLONE) return rt_is_clonable(rtb, r);
  return is_ifroute_type(r->rt_type) &&
         (clone->rt_ifindex == 0 || r->rt_ifindex == clone->rt_ifindex);
}

// The deepest place on key's path at most len bits long, descending from
// n (a node on that path): the leaf there, or the node where the descent
// stopped.
struct descent {
  rnode *n;
  rtentry_t *leaf;
};
descent descend_from(rnode *n, const uint8_t *key, unsigned len) {
  for (;;) {
    if (n->rn_bit >= len) return {n, nullptr};
    int s = bit_of(key, n->rn_bit);
    switch (kind(n, s)) {
      case SK_NODE: n = child(n, s); break;
      case SK_LEAF: return {n, leaf(n, s)};
      case SK_EMPTY: return {n, nullptr};
    }
  }
}

// The node a descent by key within len bits may begin at: the first-byte
// cache's start node for the key's first byte once len reaches from_bits
// (at least 8, so that every node above the start tests a bit of that byte
// and the path down to it is the byte's own), else the root.
rnode *cached_start(const rtb *rtb, const uint8_t *key, unsigned len, unsigned from_bits) {
  if (rtb->rtb_cache == nullptr || len < from_bits) return rtb->rtb_root;
  rnode *n = rtb->rtb_cache[key[0]].rc_start;
  return n != nullptr ? n : rtb->rtb_root;
}

// Keys of at least this many bits start their descent at the cache: the
// longest-match filters and the insert from 8, exact finds from 9.
constexpr unsigned kMatchFromCache = kCacheBits;
constexpr unsigned kFindFromCache = kCacheBits + 1;

// Calls pick on every chain covering key within len bits, longest first,
// until it returns a route.
template <class F>
rtentry_t *longest(const rtb *rtb, const uint8_t *key, unsigned len, F pick) {
  if (rtb->rtb_root == nullptr) return nullptr;
  descent d = descend_from(cached_start(rtb, key, len, kMatchFromCache), key, len);
  if (d.leaf != nullptr && covers(d.leaf, key, len))
    if (rtentry_t *r = pick(d.leaf)) return r;
  for (rnode *n = d.n; n != nullptr; n = n->rn_parent) {
    rtentry_t *h = chain_of(n);
    if (h != nullptr && covers(h, key, len))
      if (rtentry_t *r = pick(h)) return r;
  }
  return nullptr;
}

rtentry_t *find_parent(const rtb *rtb, const rtentry_t *clone, const rtentry_t *exclude) {
  return longest(rtb, pfx(clone), clone->rt_plen, [&](rtentry_t *h) -> rtentry_t * {
    for (rtentry_t *r = h; r != nullptr; r = r->rt_chain)
      if (r != exclude && qualifies_as_parent(rtb, clone, r)) return r;
    return nullptr;
  });
}

constexpr uint16_t kMoved = 2;  // a clone whose tie moved, between the two passes

// The routes that a route's prefix covers, in walk order: its own slot and
// (for a node-held route) everything below the node.
struct region {
  rtentry_t *first;
  rtentry_t *end;
};
region region_of(rtentry_t *rt) {
  slot sl = slot_of(rt);
  if (sl.s == -1) return {sl.n->rn_chain, after_subtree(sl.n)};
  return {slot_head(sl), after_slot(sl.n, sl.s)};
}

bool can_be_parent(const rtb *rtb, const rtentry_t *r) {
  return !is_clone_type(r->rt_type) && (rt_is_clonable(rtb, r) || is_ifroute_type(r->rt_type));
}

// The clones tie themselves with their new parent's next hop where they
// ask for it; a clone-change routine may delete the clone it is given.
void pass_moved(rtb *rtb, region rg, const rtentry_t *exclude) {
  for (rtentry_t *c = rg.first, *next; c != nullptr && c != rg.end; c = next) {
    next = rn_getnext(rtb, c, 0);
    if (!is_clone_type(c->rt_type) || c->rt_clones != kMoved) continue;
    c->rt_clones = 1;
    rtentry_t *p = find_parent(rtb, c, exclude);
    if (p != nullptr && (c->rt_nh == nullptr || (c->rt_data && c->rt_data->rtd_clone_change)))
      (void)rt_clone_change(rtb, c, p->rt_nh);
  }
}

// Whether the table holds a clone: only clones are tied to a parent.
bool has_clones(const rtb *rtb) {
  return rtb->rtb_counters[RTB_CNT_CLONES] + rtb->rtb_counters[RTB_CNT_IFCLONES] != 0;
}

// rt has just come to qualify as a parent: it takes the clones it now
// covers best (in a table without clones, nothing below it moves).
void adopt(rtb *rtb, rtentry_t *rt) {
  if (!has_clones(rtb) || !can_be_parent(rtb, rt)) return;
  region rg = region_of(rt);
  bool any = false;
  for (rtentry_t *c = rg.first; c != nullptr && c != rg.end; c = rn_getnext(rtb, c, 0)) {
    if (!is_clone_type(c->rt_type) || find_parent(rtb, c, nullptr) != rt) continue;
    if (c->rt_clones != 0) {
      rtentry_t *old = find_parent(rtb, c, rt);
      if (old == nullptr || old->rt_clones == 0) panic("rn_clone_unwire parent unreferenced");
      old->rt_clones--;
    }
    rt->rt_clones++;
    c->rt_clones = kMoved;
    any = true;
  }
  if (any) pass_moved(rtb, rg, nullptr);
}

// rt is about to stop qualifying as a parent: its clones go to the next
// covering parent, or untied when there is none.
void disown(rtb *rtb, rtentry_t *rt) {
  if (rt->rt_clones == 0 || is_clone_type(rt->rt_type)) return;
  region rg = region_of(rt);
  bool any = false;
  for (rtentry_t *c = rg.first; c != nullptr && c != rg.end; c = rn_getnext(rtb, c, 0)) {
    if (!is_clone_type(c->rt_type) || c->rt_clones == 0 || find_parent(rtb, c, nullptr) != rt)
      continue;
    rt->rt_clones--;
    if (rtentry_t *p = find_parent(rtb, c, rt)) {
      p->rt_clones++;
      c->rt_clones = kMoved;
      any = true;
    } else {
      c->rt_clones = 0;
    }
  }
  if (rt->rt_clones != 0) panic("rn_clone_unwire parent unreferenced");
  if (any) pass_moved(rtb, rg, rt);
}

void tie_clone(rtb *rtb, rtentry_t *c) {
  rtentry_t *p = find_parent(rtb, c, nullptr);
  if (p == nullptr) return;
  p->rt_clones++;
  c->rt_clones = 1;
  if (c->rt_nh == nullptr || (c->rt_data && c->rt_data->rtd_clone_change))
    (void)rt_clone_change(rtb, c, p->rt_nh);
}

void untie_clone(rtb *rtb, rtentry_t *c) {
  if (c->rt_clones == 0) return;
  rtentry_t *p = find_parent(rtb, c, nullptr);
  if (p == nullptr)
    panic(c->rt_type == RTT_CLONE ? "rn_clone_unwire no clone parent"
                                  : "rn_clone_unwire no ifclone parent");
  if (p->rt_clones == 0) panic("rn_clone_unwire parent unreferenced");
  p->rt_clones--;
  c->rt_clones = 0;
}

void count_route(rtb *rtb, const rtentry_t *rt, int delta) {
  rtb->rtb_counters[RTB_CNT_ROUTES] += delta;
  if (rt->rt_type == RTT_CLONE) rtb->rtb_counters[RTB_CNT_CLONES] += delta;
  if (rt->rt_type == RTT_IFCLONE) rtb->rtb_counters[RTB_CNT_IFCLONES] += delta;
}

// ------------------------------------------------------------- insertion

// Replaces node `old` by `n` (same sides) in the tree.
void node_replace(rtb *rtb, rnode *old, rnode *n) {
  n->rn_parent = old->rn_parent;
  if (old->rn_parent != nullptr) set_side_node(old->rn_parent, side_in_parent(old), n);
  for (int s = 0; s < 2; s++) {
    if (kind(old, s) == SK_EMPTY) continue;
    move_side(n, s, old, s);
  }
  if (rtb->rtb_cache != nullptr)
    for (unsigned b = 0; b < 256; b++)
      if (rtb->rtb_cache[b].rc_start == old) rtb->rtb_cache[b].rc_start = n;
}

// Links rt into the tree; returns the lowest bit of a node created or
// replaced (0xffff for none), or -1 when a node could not be allocated.
int link_route(rtb *rtb, rtentry_t *rt) {
  const uint8_t *key = pfx(rt);
  unsigned plen = rt->rt_plen;
  rnode *root = rtb->rtb_root;
  descent d = descend_from(cached_start(rtb, key, plen, kMatchFromCache), key, plen);
  rnode *n = d.n;
  int s = n->rn_bit < plen ? bit_of(key, n->rn_bit) : -1;

  rtentry_t *ref = d.leaf;
  if (ref == nullptr) ref = (s >= 0) ? n->rn_chain : any_route(n);
  if (ref == nullptr) {  // a root without routes
    rt->rt_chain = nullptr;
    if (s >= 0)
      set_side_leaf(n, s, rt);
    else
      set_node_chain(root, rt);
    return 0xffff;
  }
  const uint8_t *rkey = pfx(ref);
  unsigned rlen = ref->rt_plen;
  unsigned h = common_bits(key, rkey, plen < rlen ? plen : rlen);

  if (s < 0 && n->rn_bit == plen && h >= plen) {
    // The node of this prefix exists.
    if (holds(n)) {
      chain_insert({n, -1}, rt);
      return 0xffff;
    }
    rnode *full = n;
    if (!(n->rn_flags & RNF_FULL)) {
      full = node_alloc(rtb, true, n->rn_bit);
      if (full == nullptr) return -1;
      node_replace(rtb, n, full);
      node_free(rtb, n);
    } else {
      full->rn_flags |= RNF_CHAIN;
      rtb->rtb_counters[RTB_CNT_BRANCH]--;
      rtb->rtb_counters[RTB_CNT_HOLDING]++;
    }
    rt->rt_chain = nullptr;
    set_node_chain(full, rt);
    return full->rn_bit;
  }
  if (h == plen && h == rlen && d.leaf != nullptr) {
    chain_insert({n, s}, rt);
    return 0xffff;
  }
  rt->rt_chain = nullptr;
  if (h == rlen && h < plen) {
    // ref covers rt.
    if (d.leaf == nullptr) {  // the empty side of ref's node
      set_side_leaf(n, s, rt);
      return 0xffff;
    }
    rnode *m = node_alloc(rtb, true, static_cast<uint16_t>(rlen));
    if (m == nullptr) return -1;
    int ns = bit_of(key, rlen);
    set_side_node(n, s, m);
    m->rn_chain = nullptr;
    set_side_leaf(m, ns, rt);
    m->rn_flags |= empty_flag(1 - ns);
    set_node_chain(m, d.leaf);
    return m->rn_bit;
  }
  if (h == plen && h < rlen) {
    // rt covers ref: a node of rt's length above ref's subtree or leaf.
    rnode *m = node_alloc(rtb, true, static_cast<uint16_t>(plen));
    if (m == nullptr) return -1;
    int rs = bit_of(rkey, plen);
    if (d.leaf != nullptr) {
      set_side_node(n, s, m);
      set_side_leaf(m, rs, d.leaf);
    } else {
      rnode *p = n->rn_parent;
      set_side_node(p, side_in_parent(n), m);
      set_side_node(m, rs, n);
    }
    m->rn_flags |= empty_flag(1 - rs);
    set_node_chain(m, rt);
    return m->rn_bit;
  }
  // They part at bit h: a branch-only node there, below every node of the
  // path that tests a lower bit.
  rnode *p = cached_start(rtb, key, h, kMatchFromCache);
  int ps;
  for (;;) {
    ps = bit_of(key, p->rn_bit);
    if (kind(p, ps) != SK_NODE) break;
    rnode *c = child(p, ps);
    if (c->rn_bit == h) panic("rn_add dup rnode");
    if (c->rn_bit > h) break;
    p = c;
  }
  rnode *b = node_alloc(rtb, false, static_cast<uint16_t>(h));
  if (b == nullptr) return -1;
  int ns = bit_of(key, h);
  move_side(b, 1 - ns, p, ps);
  set_side_leaf(b, ns, rt);
  set_side_node(p, ps, b);
  return b->rn_bit;
}

// ------------------------------------------------------------- deletion

// A route-holding node left with nothing below it gives way to its chain,
// which hangs as a leaf where the node was; the tree keeps its shape for
// the set of prefixes it holds. Returns the node's bit, or 0xffff.
unsigned collapse_if_bare(rtb *rtb, rnode *n) {
  if (n == rtb->rtb_root || !holds(n) || n->rn_chain == nullptr || nonempty(n, 0) ||
      nonempty(n, 1))
    return 0xffff;
  rnode *p = n->rn_parent;
  unsigned low = n->rn_bit;
  set_side_leaf(p, side_in_parent(n), n->rn_chain);
  node_free(rtb, n);
  return low;
}

// Removes node n, which keeps at most one side, putting that side in n's
// place; returns the lowest bit of a node removed or changed.
unsigned splice_out(rtb *rtb, rnode *n) {
  rnode *p = n->rn_parent;
  int ps = side_in_parent(n);
  unsigned low = n->rn_bit;
  int keep = nonempty(n, 0) ? 0 : (nonempty(n, 1) ? 1 : -1);
  if (keep >= 0) {
    move_side(p, ps, n, keep);
    node_free(rtb, n);
    return low;
  }
  node_free(rtb, n);
  if (holds(p)) {
    set_side_empty(p, ps);
    unsigned c = collapse_if_bare(rtb, p);
    return c < low ? c : low;
  }
  // A branch-only parent left with one side goes too.
  int other = 1 - ps;
  rnode *g = p->rn_parent;
  int gs = side_in_parent(p);
  move_side(g, gs, p, other);
  if (p->rn_bit < low) low = p->rn_bit;
  node_free(rtb, p);
  return low;
}

unsigned unlink_route(rtb *rtb, rtentry_t *rt) {
  slot sl = slot_of(rt);
  if (sl.s == -2 || slot_head(sl) == nullptr) panic("rn_delete not on node");
  if (!chain_remove(sl, rt)) panic("rn_delete not in list");
  rnode *n = sl.n;
  if (sl.s >= 0) {
    // chain_remove leaves the side on the route only when the chain emptied.
    if (leaf(n, sl.s) != rt) return 0xffff;
    // The leaf emptied.
    if (holds(n)) {
      set_side_empty(n, sl.s);
      return collapse_if_bare(rtb, n);
    }
    rnode *p = n->rn_parent;
    int ps = side_in_parent(n);
    move_side(p, ps, n, 1 - sl.s);
    unsigned low = n->rn_bit;
    node_free(rtb, n);
    return low;
  }
  if (n->rn_chain != nullptr || n == rtb->rtb_root) return 0xffff;
  int sides = nonempty(n, 0) + nonempty(n, 1);
  if (sides == 2) {
    // The node keeps both subtrees and becomes a branch.
    n->rn_flags &= ~RNF_CHAIN;
    rtb->rtb_counters[RTB_CNT_HOLDING]--;
    rtb->rtb_counters[RTB_CNT_BRANCH]++;
    return n->rn_bit;
  }
  return splice_out(rtb, n);
}

rtentry_t *chain_find(rtentry_t *head, int type, uint32_t ifindex, uint16_t k1, uint16_t k2) {
  for (rtentry_t *r = head; r != nullptr; r = r->rt_chain) {
    bool tmatch = type < 15 ? r->rt_type == type
                            : (r->rt_type == (type >> 4) || r->rt_type == (type & 0xf));
    if (!tmatch || r->rt_ifindex != ifindex) continue;
    uint16_t rk1 = r->rt_data ? r->rt_data->rtd_kind : 0;
    uint16_t rk2 = r->rt_data ? r->rt_data->rtd_subkey : 0;
    if (rk1 == k1 && rk2 == k2) return r;
  }
  return nullptr;
}

// The chain of exactly this prefix, or NULL.
rtentry_t *exact_chain(const rtb *rtb, uint16_t len, const uint8_t *key) {
  if (rtb->rtb_root == nullptr) return nullptr;
  descent d = descend_from(cached_start(rtb, key, len, kFindFromCache), key, len);
  rtentry_t *h = d.leaf;
  if (h == nullptr && d.n->rn_bit == len) h = chain_of(d.n);
  if (h == nullptr || h->rt_plen != len || common_bits(pfx(h), key, len) != len) return nullptr;
  return h;
}

// The described position within a chain: does r come after it?
bool after_position(const rtentry_t *r, int type, uint32_t ifindex, uint16_t k1, uint16_t k2) {
  if (r->rt_type != type) return r->rt_type > type;
  if (r->rt_ifindex != ifindex) return r->rt_ifindex > ifindex;
  bool rdata = r->rt_data != nullptr, ddata = k1 != 0 || k2 != 0;
  if (rdata != ddata) return rdata;
  uint16_t rk1 = rdata ? r->rt_data->rtd_kind : 0, rk2 = rdata ? r->rt_data->rtd_subkey : 0;
  if (rk1 != k1) return rk1 > k1;
  return rk2 > k2;
}

bool walk_selects(const rtentry_t *r, int mode, uint32_t ifindex, const void *nhkey,
                  const rtb *rtb) {
  auto ifmatch = [&](const rtentry_t *x) { return ifindex == 0 || x->rt_ifindex == ifindex; };
  switch (mode) {
    case RNW_HEADS: return true;
    case RNW_USABLE: return odd(r);
    case RNW_CLONABLE: return rt_is_clonable(rtb, r);
    case RNW_ALL: return true;
    case RNW_CLONES:
      return r->rt_type == RTT_CLONE || (r->rt_type == RTT_IFCLONE && ifmatch(r));
    case RNW_IFROUTES:
    case RNW_IFROUTES_NH: {
      if (is_ifroute_type(r->rt_type) && ifmatch(r) &&
          (nhkey == nullptr || r->rt_nh == nhkey))
        return true;
      return mode == RNW_IFROUTES_NH && r->rt_nh != nullptr && ifmatch(r) &&
             (r->rt_nh->rnh_type == RNH_BCAST || r->rt_nh->rnh_type == RNH_MCAST_LINK);
    }
    default: return false;
  }
}

rtentry_t *find_impl(rtb *rtb, uint16_t len, const void *prefix, int type, uint32_t ifindex,
                     uint16_t k1, uint16_t k2) {
  return chain_find(exact_chain(rtb, len, static_cast<const uint8_t *>(prefix)), type, ifindex,
                    k1, k2);
}
void delete_impl(rtb *rtb, rtentry_t *rt) { rn_delete(rtb, rt); }
int add_impl(rtb *rtb, rtentry_t *rt) { return rn_add(rtb, rt); }

constexpr rn_table_ops kOps = {
    find_impl, rn_findnext, rn_getnext, rn_walk, rn_match, add_impl,
    delete_impl, rn_change, rn_retype, rn_free, rn_lookup,
};

void free_side(rtb *rtb, rnode *n, int s, rn_walk_fn fn, void *arg);
void free_chain(rtentry_t *h, rn_walk_fn fn, void *arg) {
  for (rtentry_t *r = h, *next; r != nullptr; r = next) {
    next = r->rt_chain;
    if (fn != nullptr) (void)fn(arg, r);
  }
}
void free_node(rtb *rtb, rnode *n, rn_walk_fn fn, void *arg) {
  free_side(rtb, n, 0, fn, arg);
  free_side(rtb, n, 1, fn, arg);
  free_chain(chain_of(n), fn, arg);
  node_free(rtb, n);
}
void free_side(rtb *rtb, rnode *n, int s, rn_walk_fn fn, void *arg) {
  switch (kind(n, s)) {
    case SK_NODE: free_node(rtb, child(n, s), fn, arg); break;
    case SK_LEAF: free_chain(leaf(n, s), fn, arg); break;
    case SK_EMPTY: break;
  }
}

void stamp(const rtb *rtb, rtentry_t *rt) {
  rt->rt_table_id = rtb->rtb_id;
  rt->rt_lrid = rtb->rtb_lrid;
}

}  // namespace

int rn_init(struct rtb *rtb, int flags, rtentry_t *defrt) {
  rnode *root = static_cast<rnode *>(malloc(sizeof(rnode), M_RNODE, M_NOWAIT | M_ZERO));
  if (root == nullptr) return ENOMEM;
  rcache_entry *cache = nullptr;
  if (flags & RN_INIT_CACHE) {
    cache = static_cast<rcache_entry *>(
        malloc(256 * sizeof(rcache_entry), M_RCACHE, M_NOWAIT | M_ZERO));
    if (cache == nullptr) {
      free(root, M_RNODE);
      return ENOMEM;
    }
  }
  root->rn_flags = RNF_CHAIN | RNF_FULL | empty_flag(0) | empty_flag(1);
  defrt->rt_chain = nullptr;
  defrt->rt_clones = 0;
  set_node_chain(root, defrt);
  stamp(rtb, defrt);
  rtb->rtb_root = root;
  rtb->rtb_cache = cache;
  rtb->rtb_ops = &kOps;
  const uint32_t start[RTB_NCOUNTERS] = {1, 1, 0, 0, 0, 1};
  for (int i = 0; i < RTB_NCOUNTERS; i++) rtb->rtb_counters[i] = start[i];
  count_route(rtb, defrt, 0);
  if (cache != nullptr)
    for (unsigned b = 0; b < 256; b++) cache_refresh_entry(rtb, b);
  return 0;
}

rtentry_t *rn_lookup(struct rtb *rtb, const void *keyp) {
  const uint8_t *key = static_cast<const uint8_t *>(keyp);
  const rcache_entry *ce = rtb->rtb_cache != nullptr ? &rtb->rtb_cache[key[0]] : nullptr;
  rnode *stop = ce != nullptr ? ce->rc_start : nullptr;
  rnode *n = stop != nullptr ? stop : rtb->rtb_root;
  rtentry_t *cand;
  for (;;) {
    int s = bit_of(key, n->rn_bit);
    side_kind k = kind(n, s);
    if (k == SK_NODE) {
      n = child(n, s);
      continue;
    }
    cand = k == SK_LEAF ? leaf(n, s) : n->rn_chain;
    break;
  }
  if (cand == nullptr) return ce != nullptr ? ce->rc_cover : nullptr;
  unsigned m = common_bits(key, pfx(cand), cand->rt_plen);
  if (m == cand->rt_plen && odd(cand)) return cand;
  for (rnode *x = n; x != nullptr; x = x->rn_parent) {
    rtentry_t *h = chain_of(x);
    if (h != nullptr && h->rt_plen <= m && odd(h)) return h;
    if (x == stop) return ce->rc_cover;
  }
  return nullptr;
}

rtentry_t *rn_match(struct rtb *rtb, int mode, uint16_t len, const void *keyp, uint32_t ifindex) {
  const uint8_t *key = static_cast<const uint8_t *>(keyp);
  auto ifmatch = [&](const rtentry_t *x) { return ifindex == 0 || x->rt_ifindex == ifindex; };
  return longest(rtb, key, len, [&](rtentry_t *h) -> rtentry_t * {
    switch (mode) {
      case RNM_HEAD:
      case RNM_HEAD4: return h;
      case RNM_USABLE: return odd(h) ? h : nullptr;
      case RNM_DAEMON: return h->rt_type < 3 ? h : nullptr;
      case RNM_CLONABLE:
        for (rtentry_t *r = h; r != nullptr; r = r->rt_chain)
          if (rt_is_clonable(rtb, r)) return r;
        return nullptr;
      case RNM_IFROUTE:
      case RNM_IFROUTE_NH:
        for (rtentry_t *r = h; r != nullptr; r = r->rt_chain) {
          if (is_ifroute_type(r->rt_type) && ifmatch(r)) return r;
          if (mode == RNM_IFROUTE_NH && r->rt_nh != nullptr && r->rt_nh->rnh_type >= 11 &&
              r->rt_nh->rnh_type <= 14 && (r->rt_ifindex == 0 || ifmatch(r)))
            return r;
        }
        return nullptr;
      default: return nullptr;
    }
  });
}

rtentry_t *rn_find(struct rtb *rtb, uint16_t len, const void *prefix, int type, uint32_t ifindex,
                   uint16_t key1, uint16_t key2) {
  return find_impl(rtb, len, prefix, type, ifindex, key1, key2);
}

rtentry_t *rn_findnext(struct rtb *rtb, uint16_t len, const void *prefixp, int type,
                       uint32_t ifindex, uint16_t k1, uint16_t k2) {
  if (rtb->rtb_root == nullptr) return nullptr;
  const uint8_t *key = static_cast<const uint8_t *>(prefixp);
  auto in_chain = [&](rtentry_t *h, rtentry_t *after) -> rtentry_t * {
    if (type <= 13)
      for (rtentry_t *r = h; r != nullptr; r = r->rt_chain)
        if (after_position(r, type, ifindex, k1, k2)) return r;
    return after;
  };
  rnode *n = rtb->rtb_root;
  for (;;) {
    rtentry_t *rep = any_route(n);
    if (rep == nullptr) return nullptr;
    unsigned k = len < n->rn_bit ? len : n->rn_bit;
    unsigned d = common_bits(key, pfx(rep), k);
    if (d < k) return bit_of(key, d) < bit_of(pfx(rep), d) ? first_in_node(n) : after_subtree(n);
    if (len < n->rn_bit) return first_in_node(n);
    if (len == n->rn_bit) {
      if (!holds(n)) return first_in_node(n);
      return in_chain(n->rn_chain, after_own(n));
    }
    int s = bit_of(key, n->rn_bit);
    switch (kind(n, s)) {
      case SK_NODE: n = child(n, s); continue;
      case SK_EMPTY: return after_slot(n, s);
      case SK_LEAF: {
        rtentry_t *q = leaf(n, s);
        unsigned lim = len < q->rt_plen ? len : q->rt_plen;
        unsigned dq = common_bits(key, pfx(q), lim);
        if (dq < lim) return bit_of(key, dq) < bit_of(pfx(q), dq) ? q : after_slot(n, s);
        if (len < q->rt_plen) return q;
        if (len > q->rt_plen) return after_slot(n, s);
        return in_chain(q, after_slot(n, s));
      }
    }
  }
}

rtentry_t *rn_getnext(struct rtb *rtb, rtentry_t *rt, int prefix_only) {
  if (rt == nullptr) return rtb->rtb_root != nullptr ? first_in_node(rtb->rtb_root) : nullptr;
  if (!prefix_only && rt->rt_chain != nullptr) return rt->rt_chain;
  return after_slot_of(slot_of(rt));
}

int rn_walk(struct rtb *rtb, rtentry_t *start, int mode, uint32_t ifindex, const void *nhkey,
            rn_walk_fn fn, void *arg) {
  if (rtb->rtb_root == nullptr || mode > RNW_CLONES) return 0;
  rtentry_t *first, *end;
  if (start == nullptr) {
    first = first_in_node(rtb->rtb_root);
    end = nullptr;
  } else {
    slot sl = slot_of(start);
    if (sl.s != -1) return 0;
    first = first_in_side(sl.n, 0);
    if (first == nullptr) first = first_in_side(sl.n, 1);
    end = after_subtree(sl.n);
  }
  bool heads = mode <= RNW_CLONABLE;
  int result = 0;
  for (rtentry_t *r = first, *next; r != nullptr && r != end; r = next) {
    next = rn_getnext(rtb, r, heads);
    if (!walk_selects(r, mode, ifindex, nhkey, rtb)) continue;
    result = fn(arg, r);
    if (result != 0) return result;
  }
  return result;
}

int rn_add(struct rtb *rtb, rtentry_t *rt) {
  rt->rt_clones = 0;
  int low = link_route(rtb, rt);
  if (low < 0) return ENOMEM;
  count_route(rtb, rt, 1);
  stamp(rtb, rt);
  cache_update(rtb, rt, static_cast<unsigned>(low));
  if (is_clone_type(rt->rt_type))
    tie_clone(rtb, rt);
  else
    adopt(rtb, rt);
  return 0;
}

void rn_delete(struct rtb *rtb, rtentry_t *rt) {
  if (is_clone_type(rt->rt_type))
    untie_clone(rtb, rt);
  else
    disown(rtb, rt);
  unsigned low = unlink_route(rtb, rt);
  count_route(rtb, rt, -1);
  cache_update(rtb, rt, low);
}

// The new route takes the old one's place only when it would sort and tie
// exactly as the old did: a route of another key or length in the old one's
// place breaks the chain order, and one of other clonability leaves the old
// one's clones tied to a parent their untying no longer finds (a panic at
// their delete). Any other change is an add and a delete. A route anywhere
// in its chain may be replaced, not only the head.
void rn_change(struct rtb *rtb, rtentry_t *old_rt, rtentry_t *new_rt) {
  bool in_place = old_rt->rt_type <= 3 && new_rt->rt_type <= 3 && same_key(old_rt, new_rt) &&
                  rt_is_clonable(rtb, old_rt) == rt_is_clonable(rtb, new_rt) &&
                  old_rt->rt_plen == new_rt->rt_plen;
  if (!in_place) {
    if (rn_add(rtb, new_rt) != 0) panic("rn_change add failed");
    rn_delete(rtb, old_rt);
    return;
  }
  slot sl = slot_of(old_rt);
  rtentry_t *head = slot_head(sl);
  new_rt->rt_node = sl.n;
  new_rt->rt_chain = old_rt->rt_chain;
  new_rt->rt_clones = old_rt->rt_clones;
  if (head == old_rt) {
    slot_set_head(sl, new_rt);
  } else {
    rtentry_t *p = head;
    while (p != nullptr && p->rt_chain != old_rt) p = p->rt_chain;
    if (p == nullptr) panic("rn_change not found");
    p->rt_chain = new_rt;
  }
  old_rt->rt_chain = nullptr;
  old_rt->rt_clones = 0;
  stamp(rtb, new_rt);
  if (rtb->rtb_cache != nullptr)
    for (unsigned b = 0; b < 256; b++)
      if (rtb->rtb_cache[b].rc_cover == old_rt) rtb->rtb_cache[b].rc_cover = new_rt;
}

void rn_retype(struct rtb *rtb, rtentry_t *rt, uint8_t type) {
  if (!is_ifroute_type(rt->rt_type) || !is_ifroute_type(type))
    panic("rn_retype inappropriate type(s)");
  slot sl = slot_of(rt);
  rtentry_t *h = slot_head(sl);
  while (h != nullptr && h != rt) h = h->rt_chain;
  if (h == nullptr) panic("rn_retype route not found");
  disown(rtb, rt);
  sl = slot_of(rt);
  if (slot_head(sl) == rt && rt->rt_chain == nullptr) {
    rt->rt_type = type;
  } else {
    (void)chain_remove(sl, rt);
    rt->rt_type = type;
    chain_insert(sl, rt);
  }
  if (rt->rt_plen <= kCacheBits) cache_refresh(rtb, pfx(rt), rt->rt_plen);
  adopt(rtb, rt);
}

void rn_free(struct rtb *rtb, rn_walk_fn fn, void *arg) {
  if (rtb->rtb_root != nullptr) free_node(rtb, rtb->rtb_root, fn, arg);
  rtb->rtb_root = nullptr;
  if (rtb->rtb_cache != nullptr) free(rtb->rtb_cache, M_RCACHE);
  rtb->rtb_cache = nullptr;
}

bool rt_is_clonable(const struct rtb *rtb, const rtentry_t *rt) {
  if (rtb != nullptr && rtb->rtb_af == 55 && rt->rt_nh != nullptr &&
      rt->rt_nh->rnh_type == RNH_COMPOSITE)
    return false;
  return rt->rt_type <= 9 && rt->rt_type != 2;
}

rtentry_t *rt_first(rtentry_t *rt) {
  if (rt == nullptr || rt->rt_node == nullptr) return nullptr;
  slot sl = slot_of(rt);
  if (sl.s == -2) return nullptr;
  return slot_head(sl);
}

int rtb_get_def_rt_nh_type(const struct rtb *rtb) {
  if (rtb == nullptr || rtb->rtb_root == nullptr) return 1;
  for (rtentry_t *r = chain_of(rtb->rtb_root); r != nullptr; r = r->rt_chain)
    if (r->rt_type == RTT_PERMANENT) {
      if (r->rt_nh == nullptr || r->rt_plen != 0) return 1;
      return r->rt_nh->rnh_type;
    }
  return 1;
}
