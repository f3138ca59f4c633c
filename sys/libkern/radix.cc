// Prefix tree with instance chains, exported to kernel modules.
//
// An internal node tests one key bit; every key below it shares the bits in
// front of that bit, and the prefix of exactly that length, when stored, is
// attached to the node. The leaves of one prefix form a chain ordered by
// instance. A side of a node holds a subtree node, a leaf chain, or, when
// empty, a mark that the node's attached chain stands there.

#include "libkern/radix.h"

#include <array>
#include <bit>

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_RNODE, "rnode", "radix tree nodes");

namespace {

constexpr std::array<uint8_t, 256> make_highbit() {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; v++) {
    uint8_t n = 0;
    for (int m = 0x80; m != 0 && (v & m) == 0; m >>= 1) n++;
    t[v] = n;
  }
  return t;
}

// Leading zero bits of each byte value (8 for 0).
constexpr std::array<uint8_t, 256> prf_highbit = make_highbit();

constexpr size_t kPlainSize = offsetof(radix_inode, rxn_attached);
constexpr unsigned kNoLimit = 0x10000;  // a search length past every prefix

// Node slots and the blocks of cache lines a descent fetches at once (see
// the node chunks below).
constexpr size_t kLine = 64;
constexpr size_t kSlot = std::bit_ceil(kPlainSize);
constexpr unsigned kAttachSlots = (sizeof(radix_inode) + kSlot - 1) / kSlot;
constexpr unsigned kLineSlots = kLine / kSlot;
static_assert(kAttachSlots == 2 && kLineSlots >= 2, "a node must fit in one cache line");
constexpr size_t kBlock = 8 * kLine;
constexpr unsigned kBlockSlots = kBlock / kSlot;
// Levels of a subtree a block holds: 4 (15 nodes) in 16 slots, 5 in 32.
constexpr unsigned kBlockLevels = std::countr_zero(kBlockSlots);
// A tree of fewer nodes keeps each node in an allocation of its own.
constexpr uint32_t kCopyFrom = 64;

bool same_block(const void *a, const void *b) {
  return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & ~(kBlock - 1)) == 0;
}

// Fetches the lines of the block that holds x, before x itself is read.
void prefetch_block(const void *x) {
  const char *b = reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(x) & ~(kBlock - 1));
  for (size_t i = 0; i < kBlock; i += kLine) __builtin_prefetch(b + i);
}


constexpr uint16_t kChain[2] = {RXN_LEFT_CHAIN, RXN_RIGHT_CHAIN};
constexpr uint16_t kMark[2] = {RXN_LEFT_ATTACH, RXN_RIGHT_ATTACH};

const uint8_t *key_of(const radix_root *r, const radix_leaf *l) {
  const uint8_t *p = l->rl_key;
  if (r->rx_keyptr) {
    const uint8_t *k;
    memcpy(&k, p, sizeof k);
    return k + r->rx_keyoff;
  }
  return p + r->rx_keyoff;
}

int bit_of(const uint8_t *key, unsigned b) { return (key[b >> 3] & (0x80 >> (b & 7))) != 0; }

// Number of equal leading bits of a and b, at most `limit`.
unsigned equal_bits(const uint8_t *a, const uint8_t *b, unsigned limit) {
  for (unsigned i = 0; i * 8 < limit; i++) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) {
      unsigned n = i * 8 + prf_highbit[x];
      return n < limit ? n : limit;
    }
  }
  return limit;
}

unsigned min_u(unsigned a, unsigned b) { return a < b ? a : b; }

// ----------------------------------------------------------- node sides

void *&side(radix_inode *n, int s) { return s ? n->rxn_right : n->rxn_left; }
bool is_node_side(const radix_inode *n, int s) { return (n->rxn_flags & (kChain[s] | kMark[s])) == 0; }
bool is_chain_side(const radix_inode *n, int s) { return (n->rxn_flags & kChain[s]) != 0; }
bool is_mark_side(const radix_inode *n, int s) { return (n->rxn_flags & kMark[s]) != 0; }
bool is_real_side(const radix_inode *n, int s) { return !is_mark_side(n, s); }
bool has_attached(const radix_inode *n) { return (n->rxn_flags & RXN_ATTACHED) != 0; }
radix_inode *node_at(radix_inode *n, int s) { return static_cast<radix_inode *>(side(n, s)); }
radix_leaf *chain_at(radix_inode *n, int s) { return static_cast<radix_leaf *>(side(n, s)); }

void set_chain_parent(radix_leaf *chain, radix_inode *parent) {
  for (; chain != nullptr; chain = chain->rl_next) chain->rl_parent = parent;
}

void set_node_side(radix_inode *n, int s, radix_inode *child) {
  side(n, s) = child;
  n->rxn_flags &= static_cast<uint16_t>(~(kChain[s] | kMark[s]));
  child->rxn_parent = n;
}

void set_chain_side(radix_inode *n, int s, radix_leaf *chain) {
  side(n, s) = chain;
  n->rxn_flags = static_cast<uint16_t>((n->rxn_flags & ~kMark[s]) | kChain[s]);
  set_chain_parent(chain, n);
}

void set_mark_side(radix_inode *n, int s) {
  side(n, s) = n->rxn_attached;
  n->rxn_flags = static_cast<uint16_t>((n->rxn_flags & ~kChain[s]) | kMark[s]);
}

void set_attached(radix_inode *n, radix_leaf *chain) {
  n->rxn_attached = chain;
  for (int s = 0; s < 2; s++)
    if (is_mark_side(n, s)) side(n, s) = chain;
}

// The side of parent that holds the node child.
int side_of_node(radix_inode *parent, radix_inode *child) {
  return is_node_side(parent, 0) && parent->rxn_left == child ? 0 : 1;
}

// Puts a node or a chain where `old` hung: a side of `parent`, or the top.
void link_at(radix_root *r, radix_inode *parent, int s, void *child, bool child_is_node) {
  if (parent == nullptr) {
    r->rx_top = child;
    if (child_is_node)
      static_cast<radix_inode *>(child)->rxn_parent = nullptr;
    else
      set_chain_parent(static_cast<radix_leaf *>(child), nullptr);
  } else if (child_is_node) {
    set_node_side(parent, s, static_cast<radix_inode *>(child));
  } else {
    set_chain_side(parent, s, static_cast<radix_leaf *>(child));
  }
}

// ----------------------------------------------------------- walk order

radix_leaf *first_of(radix_inode *x) {
  for (;;) {
    if (has_attached(x)) return x->rxn_attached;
    if (is_chain_side(x, 0)) return chain_at(x, 0);
    x = node_at(x, 0);
  }
}

radix_leaf *last_of(radix_inode *x) {
  for (;;) {
    int s;
    if (is_real_side(x, 1))
      s = 1;
    else if (is_real_side(x, 0))
      s = 0;
    else
      return x->rxn_attached;
    if (is_chain_side(x, s)) return chain_at(x, s);
    x = node_at(x, s);
  }
}

radix_leaf *first_of_side(radix_inode *x, int s) {
  return is_chain_side(x, s) ? chain_at(x, s) : first_of(node_at(x, s));
}

radix_leaf *last_of_side(radix_inode *x, int s) {
  return is_chain_side(x, s) ? chain_at(x, s) : last_of(node_at(x, s));
}

// The first prefix of x's subtree after its attached chain.
radix_leaf *first_below(radix_inode *x) { return first_of_side(x, is_real_side(x, 0) ? 0 : 1); }

radix_leaf *next_after_subtree(radix_inode *y) {
  for (radix_inode *z = y->rxn_parent; z != nullptr; y = z, z = z->rxn_parent)
    if (side_of_node(z, y) == 0 && is_real_side(z, 1)) return first_of_side(z, 1);
  return nullptr;
}

radix_leaf *prev_before_subtree(radix_inode *y) {
  for (radix_inode *z = y->rxn_parent; z != nullptr; y = z, z = z->rxn_parent) {
    if (side_of_node(z, y) == 1 && is_real_side(z, 0)) return last_of_side(z, 0);
    if (has_attached(z)) return z->rxn_attached;
  }
  return nullptr;
}

bool is_attached_at(const radix_inode *p, const radix_leaf *l) {
  return has_attached(p) && l->rl_len == p->rxn_bit;
}

int chain_side(const radix_root *r, const radix_inode *p, const radix_leaf *l) {
  return bit_of(key_of(r, l), p->rxn_bit);
}

radix_leaf *next_chain(const radix_root *r, radix_leaf *c) {
  radix_inode *p = c->rl_parent;
  if (p == nullptr) return nullptr;
  if (is_attached_at(p, c)) return first_below(p);
  if (chain_side(r, p, c) == 0 && is_real_side(p, 1)) return first_of_side(p, 1);
  return next_after_subtree(p);
}

radix_leaf *prev_chain(const radix_root *r, radix_leaf *c) {
  radix_inode *p = c->rl_parent;
  if (p == nullptr) return nullptr;
  if (is_attached_at(p, c)) return prev_before_subtree(p);
  if (chain_side(r, p, c) == 1 && is_real_side(p, 0)) return last_of_side(p, 0);
  if (has_attached(p)) return p->rxn_attached;
  return prev_before_subtree(p);
}

radix_leaf *tree_first(const radix_root *r) {
  if (r->rx_top == nullptr) return nullptr;
  if (r->rx_nodes == 0) return static_cast<radix_leaf *>(r->rx_top);
  return first_of(static_cast<radix_inode *>(r->rx_top));
}

radix_leaf *tree_last(const radix_root *r) {
  if (r->rx_top == nullptr) return nullptr;
  if (r->rx_nodes == 0) return static_cast<radix_leaf *>(r->rx_top);
  return last_of(static_cast<radix_inode *>(r->rx_top));
}

// The head of the chain that holds l.
radix_leaf *chain_head(const radix_root *r, const radix_leaf *l) {
  radix_inode *p = l->rl_parent;
  if (p == nullptr) return r->rx_nodes == 0 ? static_cast<radix_leaf *>(r->rx_top) : nullptr;
  if (is_attached_at(p, l)) return p->rxn_attached;
  int s = chain_side(r, p, l);
  return is_chain_side(p, s) ? chain_at(p, s) : nullptr;
}

// ----------------------------------------------------------- searches

struct descent {
  radix_leaf *cand = nullptr;
  radix_inode *last = nullptr;  // last node passed
  bool stopped = false;         // ended at `last` (its bit is not below the length)
  int s = 0;                    // otherwise: the side of `last` holding cand
};

// The two sides lie next to each other, so that the descent picks one by the
// key bit without a branch.
static_assert(offsetof(radix_inode, rxn_right) == offsetof(radix_inode, rxn_left) + sizeof(void *));
constexpr uint16_t kLeafSides = RXN_LEFT_CHAIN | RXN_LEFT_ATTACH;
static_assert((RXN_RIGHT_CHAIN | RXN_RIGHT_ATTACH) == kLeafSides << 2);

void *side_by_bit(const radix_inode *x, unsigned s) {
  void *p;
  const char *at = reinterpret_cast<const char *>(x) + offsetof(radix_inode, rxn_left);
  __builtin_memcpy(&p, at + s * sizeof(void *), sizeof p);
  return p;
}

// With `limited` false the length passes every node's bit (the full-key
// lookup), and the test drops out of the loop.
template <bool limited>
[[gnu::always_inline]] inline descent descend_to(const radix_root *r, const uint8_t *key, unsigned len) {
  descent d;
  if (r->rx_top == nullptr) return d;
  if (r->rx_nodes == 0) {
    d.cand = static_cast<radix_leaf *>(r->rx_top);
    return d;
  }
  auto *x = static_cast<const radix_inode *>(r->rx_top);
  prefetch_block(x);
  for (;;) {
    unsigned b = x->rxn_bit;
    if (limited && b >= len) {
      d.last = const_cast<radix_inode *>(x);
      d.stopped = true;
      d.cand = first_of(d.last);
      return d;
    }
    unsigned s = (key[b >> 3] >> (~b & 7)) & 1;
    void *next = side_by_bit(x, s);
    if (x->rxn_flags & (kLeafSides << (2 * s))) {
      d.last = const_cast<radix_inode *>(x);
      d.s = static_cast<int>(s);
      d.cand = static_cast<radix_leaf *>(next);
      return d;
    }
    if (!same_block(next, x)) prefetch_block(next);
    x = static_cast<const radix_inode *>(next);
  }
}

descent descend(const radix_root *r, const uint8_t *key, unsigned len) {
  return descend_to<true>(r, key, len);
}

radix_leaf *with_instance(radix_leaf *chain, bool want, uint16_t instance) {
  if (!want) return chain;
  for (; chain != nullptr && chain->rl_instance <= instance; chain = chain->rl_next)
    if (chain->rl_instance == instance) return chain;
  return nullptr;
}

radix_leaf *longest_match_from(const radix_root *r, const uint8_t *key, unsigned len, bool want,
                               uint16_t instance, const descent &d) {
  if (d.cand == nullptr) return nullptr;
  unsigned m = equal_bits(key, key_of(r, d.cand), d.cand->rl_len);
  if (m == d.cand->rl_len && d.cand->rl_len <= len)
    if (radix_leaf *l = with_instance(d.cand, want, instance)) return l;
  m = min_u(m, len);
  for (radix_inode *x = d.last; x != nullptr; x = x->rxn_parent)
    if (has_attached(x) && x->rxn_bit <= m)
      if (radix_leaf *l = with_instance(x->rxn_attached, want, instance)) return l;
  return nullptr;
}

radix_leaf *longest_match(const radix_root *r, const uint8_t *key, unsigned len, bool want,
                          uint16_t instance) {
  return longest_match_from(r, key, len, want, instance, descend(r, key, len));
}

radix_leaf *exact(const radix_root *r, unsigned len, const uint8_t *key) {
  radix_leaf *c = descend(r, key, len).cand;
  if (c == nullptr || c->rl_len != len || equal_bits(key, key_of(r, c), len) != len) return nullptr;
  return c;
}

// Prefix order: by bits, a prefix before the longer ones it covers.
int compare(const uint8_t *a, unsigned alen, const uint8_t *b, unsigned blen) {
  unsigned lim = min_u(alen, blen), m = equal_bits(a, b, lim);
  if (m < lim) return bit_of(a, m) ? 1 : -1;
  return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// The first stored prefix after (key, len), or at it unless strict.
radix_leaf *lower_bound(const radix_root *r, const uint8_t *key, unsigned len, bool strict) {
  auto take = [&](radix_leaf *c, radix_leaf *otherwise) {
    int cmp = compare(key_of(r, c), c->rl_len, key, len);
    return cmp > 0 || (cmp == 0 && !strict) ? c : otherwise;
  };
  if (r->rx_top == nullptr) return nullptr;
  if (r->rx_nodes == 0) return take(static_cast<radix_leaf *>(r->rx_top), nullptr);
  radix_leaf *after = nullptr;  // first prefix after the current subtree
  auto *x = static_cast<radix_inode *>(r->rx_top);
  for (;;) {
    unsigned b = x->rxn_bit;
    radix_leaf *f = first_of(x);
    unsigned lim = min_u(len, b), m = equal_bits(key, key_of(r, f), lim);
    if (m < lim) return bit_of(key, m) ? after : f;
    if (len < b) return f;  // the whole subtree is more specific
    if (len == b) {
      if (has_attached(x) && !strict) return x->rxn_attached;
      return first_below(x);
    }
    int s = bit_of(key, b);
    if (s == 0 && is_real_side(x, 1)) after = first_of_side(x, 1);
    if (is_mark_side(x, s)) return after;
    if (is_chain_side(x, s)) return take(chain_at(x, s), after);
    x = node_at(x, s);
  }
}

bool covers(const radix_root *r, const uint8_t *key, unsigned len, const radix_leaf *l) {
  return l->rl_len >= len && equal_bits(key_of(r, l), key, len) == len;
}

// ----------------------------------------------------------- node chunks
//
// A descent loads one node after another, each load waiting for the one
// before, so its time is the number of memory latencies and pages it pays.
// Nodes therefore live in chunks the tree takes from M_RNODE, cut into
// aligned blocks of eight cache lines. Each time the tree has grown by a
// seventh, it is copied into fresh chunks so that a block holds the top
// levels of a subtree and the blocks of a subtree follow each other; a
// descent entering a block fetches all its lines at once, and so pays one
// memory latency for several levels.
// Between copies a new node goes next to its neighbours: in its parent's
// block when there is room, else close to it in the same chunk, else in the
// tree's current chunk. A node never straddles a line: slots are aligned,
// and a node with an attach slot takes an aligned pair of them. A chunk goes
// back to M_RNODE with its last node. The nodes of a small tree, and spare
// nodes, are allocated on their own and stay so until the next copy.

// A tree of a few hundred nodes takes small chunks.
constexpr size_t kSmallChunk = 2048, kBigChunk = 16384;
constexpr uint32_t kSmallTree = 256;  // nodes
// Places (slot number + 1) must fit in rxn_flags above RXN_PLACE_SHIFT.
constexpr unsigned kPlaces = (1u << (16 - RXN_PLACE_SHIFT)) - 2;
constexpr unsigned kMaxSlots = kBigChunk / kSlot < kPlaces ? kBigChunk / kSlot : kPlaces;
constexpr unsigned kWords = (kMaxSlots + 63) / 64;

}  // namespace

// Sits right below the chunk's first slot.
struct radix_chunk {
  void *base;  // the memory from M_RNODE
  radix_chunk *next;  // chunks of a copy in progress
  uint16_t nslots;
  uint16_t nused;  // slots taken
  uint64_t used[kWords];  // a bit per slot; slots past nslots count as used
};
static_assert(kSmallChunk >= sizeof(radix_chunk) + kBlock - 1 + 2 * kBlock,
              "a chunk must hold whole blocks");

namespace {

unsigned place_of(const radix_inode *n) { return n->rxn_flags >> RXN_PLACE_SHIFT; }

char *slots_of(radix_chunk *c) { return reinterpret_cast<char *>(c + 1); }

radix_chunk *chunk_of(const radix_inode *n) {
  unsigned p = place_of(n);
  if (p == 0) return nullptr;
  const char *first = reinterpret_cast<const char *>(n) - (p - 1) * kSlot;
  return reinterpret_cast<radix_chunk *>(const_cast<char *>(first)) - 1;
}

bool chunk_full(const radix_chunk *c) { return c->nused == c->nslots; }

radix_chunk *new_chunk(radix_root *r, int flags) {
  size_t size = r->rx_nodes < kSmallTree ? kSmallChunk : kBigChunk;
  auto *base = static_cast<char *>(malloc(size, M_RNODE, flags));
  if (base == nullptr) return nullptr;
  uintptr_t first = (reinterpret_cast<uintptr_t>(base) + sizeof(radix_chunk) + kBlock - 1) & ~(kBlock - 1);
  auto *c = reinterpret_cast<radix_chunk *>(first) - 1;
  c->base = base;
  c->next = nullptr;
  size_t fit = (reinterpret_cast<uintptr_t>(base) + size - first) / kSlot;
  c->nslots = static_cast<uint16_t>(fit < kMaxSlots ? fit : kMaxSlots);
  c->nused = 0;
  for (unsigned w = 0; w < kWords; w++) {
    unsigned lo = w * 64;
    unsigned left = lo < c->nslots ? c->nslots - lo : 0;
    c->used[w] = left >= 64 ? 0 : ~uint64_t{0} << left;
  }
  return c;
}

// The bits of the block that holds bit b of a bitmap word.
uint64_t block_mask(unsigned b) {
  constexpr uint64_t kOnes = kBlockSlots == 64 ? ~uint64_t{0} : (uint64_t{1} << kBlockSlots) - 1;
  return kOnes << (b & ~(kBlockSlots - 1));
}

// Free places for a node of `n` slots among the bits of `used`: the first
// slot of each free run of n starting on a multiple of n.
uint64_t free_starts(uint64_t used, unsigned n) {
  uint64_t f = ~used;
  return n == 1 ? f : f & (f >> 1) & 0x5555555555555555u;
}

// The free start in word `w` nearest slot `near` (in the same block when
// possible), or -1.
int pick_in_word(const radix_chunk *c, unsigned w, unsigned n, int near) {
  uint64_t f = free_starts(c->used[w], n);
  if (f == 0) return -1;
  if (near < 0 || unsigned(near) / 64 != w) return int(w * 64 + std::countr_zero(f));
  unsigned b = unsigned(near) % 64;
  uint64_t in_block = f & block_mask(b);
  if (in_block != 0) return int(w * 64 + std::countr_zero(in_block));
  uint64_t above = f & (~uint64_t{0} << b), below = f & ~(~uint64_t{0} << b);
  int up = above ? std::countr_zero(above) : -1, down = below ? 63 - std::countl_zero(below) : -1;
  if (up < 0 || down < 0) return int(w * 64 + (up < 0 ? down : up));
  return int(w * 64 + (up - int(b) <= int(b) - down ? up : down));
}

// A place for a node of `n` slots in chunk c, near slot `near` (-1: anywhere).
int pick_slot(const radix_chunk *c, unsigned n, int near) {
  unsigned words = (c->nslots + 63u) / 64;
  unsigned start = near >= 0 ? unsigned(near) / 64 : 0;
  for (unsigned i = 0; i < words; i++) {
    unsigned w = (start + i) % words;
    int s = pick_in_word(c, w, n, i == 0 ? near : -1);
    if (s >= 0) return s;
  }
  return -1;
}

radix_inode *use_slot(radix_chunk *c, unsigned s, unsigned n) {
  c->used[s / 64] |= ((uint64_t{1} << n) - 1) << (s % 64);
  c->nused = static_cast<uint16_t>(c->nused + n);
  auto *x = reinterpret_cast<radix_inode *>(slots_of(c) + s * kSlot);
  x->rxn_flags = static_cast<uint16_t>((s + 1) << RXN_PLACE_SHIFT);
  return x;
}

radix_inode *slot_near(radix_inode *hint, unsigned n) {
  radix_chunk *c = hint != nullptr ? chunk_of(hint) : nullptr;
  if (c == nullptr || chunk_full(c)) return nullptr;
  int s = pick_slot(c, n, int(place_of(hint)) - 1);
  return s < 0 ? nullptr : use_slot(c, unsigned(s), n);
}

// A zeroed node with room for an attached chain when `attach`, placed near
// the nodes it will hang between: a free slot near them, the current chunk,
// a spare, and only then new memory: a node of its own while the tree is
// small, else a new chunk (and then sets *allocated). NULL, with nothing
// changed, when all fail.
radix_inode *take_node(radix_root *r, bool attach, radix_inode *near1, radix_inode *near2,
                       bool *allocated) {
  unsigned n = attach ? kAttachSlots : 1;
  size_t size = attach ? sizeof(radix_inode) : kPlainSize;
  radix_inode *x = slot_near(near1, n);
  if (x == nullptr) x = slot_near(near2, n);
  if (x == nullptr && r->rx_chunk != nullptr) {
    int s = pick_slot(r->rx_chunk, n, -1);
    if (s >= 0) x = use_slot(r->rx_chunk, unsigned(s), n);
  }
  if (x == nullptr) {
    radix_inode *&spare = attach ? r->rx_spare_attach : r->rx_spare;
    if (spare != nullptr) {
      x = spare;
      spare = nullptr;
      x->rxn_flags = 0;
    }
  }
  if (x == nullptr && r->rx_nodes < kCopyFrom) {
    x = static_cast<radix_inode *>(malloc(size, M_RNODE, M_NOWAIT));
    if (x == nullptr) return nullptr;
    x->rxn_flags = 0;
    *allocated = true;
  }
  if (x == nullptr) {
    radix_chunk *c = new_chunk(r, M_NOWAIT);
    if (c == nullptr) return nullptr;
    r->rx_chunk = c;
    *allocated = true;
    x = use_slot(c, unsigned(pick_slot(c, n, -1)), n);
  }
  uint16_t place = x->rxn_flags;
  bzero(x, size);
  x->rxn_flags = place;
  if (attach) x->rxn_flags |= RXN_ATTACH_SLOT;
  return x;
}

void free_node(radix_root *r, radix_inode *x) {
  radix_chunk *c = chunk_of(x);
  if (c == nullptr) {
    free(x, M_RNODE);
    return;
  }
  unsigned s = place_of(x) - 1, n = (x->rxn_flags & RXN_ATTACH_SLOT) ? kAttachSlots : 1;
  c->used[s / 64] &= ~(((uint64_t{1} << n) - 1) << (s % 64));
  c->nused = static_cast<uint16_t>(c->nused - n);
  if (c->nused == 0) {
    if (r->rx_chunk == c) r->rx_chunk = nullptr;
    free(c->base, M_RNODE);
  } else if (r->rx_chunk == nullptr || chunk_full(r->rx_chunk)) {
    r->rx_chunk = c;  // the room made here takes the next homeless node
  }
}

// ----------------------------------------------------------- copying

// Where a copy puts the nodes: whole blocks taken in turn from fresh chunks.
constexpr unsigned kOpenBlocks = 4;  // the newest blocks that small subtrees may share
struct layout {
  radix_chunk *chunks = nullptr;  // newest first
  unsigned next_block = 0;        // in chunks
};

unsigned level_in_block(const radix_inode *x) {
  unsigned n = 0;
  for (const radix_inode *y = x; y->rxn_parent != nullptr && same_block(y->rxn_parent, y); y = y->rxn_parent)
    n++;
  return n;
}

// Slots the top `levels` levels of x's subtree take.
unsigned top_slots(const radix_inode *x, unsigned levels) {
  unsigned n = (x->rxn_flags & RXN_ATTACH_SLOT) ? kAttachSlots : 1;
  if (levels > 1)
    for (int s = 0; s < 2; s++)
      if (is_node_side(x, s))
        n += top_slots(static_cast<const radix_inode *>(s ? x->rxn_right : x->rxn_left), levels - 1);
  return n;
}

// A copy of x below `parent` (the copy of x's parent, NULL at the top): in
// the parent's block while that block holds fewer levels than it can and
// has room, else in one of the newest blocks when the top of x's subtree fits
// there, else at the start of a new block. NULL when no chunk is to be had.
radix_inode *place_copy(radix_root *r, layout &lo, const radix_inode *x, radix_inode *parent, int flags) {
  unsigned n = (x->rxn_flags & RXN_ATTACH_SLOT) ? kAttachSlots : 1;
  radix_chunk *c = nullptr;
  int s = -1;
  if (parent != nullptr && level_in_block(parent) + 1 < kBlockLevels) {
    c = chunk_of(parent);
    unsigned p = place_of(parent) - 1;
    uint64_t f = free_starts(c->used[p / 64], n) & block_mask(p % 64);
    if (f != 0) s = int(p / 64 * 64 + std::countr_zero(f));
  }
  // A subtree whose top fits in what is left of one of the newest blocks
  // goes there rather than leave most of a block empty.
  unsigned need = s < 0 ? top_slots(x, kBlockLevels) : 0;
  for (unsigned b = lo.next_block; s < 0 && b > 0 && b + kOpenBlocks > lo.next_block; b--) {
    c = lo.chunks;
    unsigned first = (b - 1) * kBlockSlots;
    uint64_t used = c->used[first / 64] & block_mask(first % 64);
    uint64_t f = free_starts(c->used[first / 64], n) & block_mask(first % 64);
    if (f != 0 && need + unsigned(std::popcount(used)) <= kBlockSlots)
      s = int(first / 64 * 64 + std::countr_zero(f));
  }
  if (s < 0) {
    c = lo.chunks;
    if (c == nullptr || (lo.next_block + 1) * kBlockSlots > c->nslots) {
      c = new_chunk(r, flags);
      if (c == nullptr) return nullptr;
      c->next = lo.chunks;
      lo.chunks = c;
      lo.next_block = 0;
    }
    s = int(lo.next_block++ * kBlockSlots);
  }
  radix_inode *y = use_slot(c, unsigned(s), n);
  uint16_t place = y->rxn_flags;
  memcpy(y, x, n == 1 ? kPlainSize : sizeof(radix_inode));
  y->rxn_flags = static_cast<uint16_t>((x->rxn_flags & ((1u << RXN_PLACE_SHIFT) - 1)) | place);
  y->rxn_parent = parent;
  return y;
}

// Copies every node into fresh chunks in depth-first order, so that each
// block holds the top levels of a subtree. The tree's shape stays as it is;
// only where its nodes lie changes. When a chunk cannot be had the tree is
// left as it was. Walks without a stack, by the parent links.
void copy_tree(radix_root *r, int flags) {
  layout lo;
  auto *x = static_cast<radix_inode *>(r->rx_top);
  radix_inode *y = place_copy(r, lo, x, nullptr, flags);
  if (y == nullptr) return;
  radix_inode *top = y;
  for (int s = 0;;) {
    if (s < 2) {
      if (is_node_side(x, s)) {
        radix_inode *c = place_copy(r, lo, node_at(x, s), y, flags);
        if (c == nullptr) {
          for (radix_chunk *k = lo.chunks, *next; k != nullptr; k = next) {
            next = k->next;
            free(k->base, M_RNODE);
          }
          return;
        }
        side(y, s) = c;
        x = node_at(x, s);
        y = c;
        s = 0;
      } else {
        s++;
      }
      continue;
    }
    radix_inode *p = x->rxn_parent;
    if (p == nullptr) break;
    s = side_of_node(p, x) + 1;
    x = p;
    y = y->rxn_parent;
  }
  // Past here nothing can fail: hand the chains to the copies and free the
  // old nodes, each once its subtree is done.
  x = static_cast<radix_inode *>(r->rx_top);
  y = top;
  for (int s = 0;;) {
    if (s == 0) {
      if (has_attached(y)) set_chain_parent(y->rxn_attached, y);
      for (int e = 0; e < 2; e++)
        if (is_chain_side(y, e)) set_chain_parent(chain_at(y, e), y);
    }
    if (s < 2) {
      if (is_node_side(x, s)) {
        x = node_at(x, s);
        y = node_at(y, s);
        s = 0;
      } else {
        s++;
      }
      continue;
    }
    radix_inode *p = x->rxn_parent;
    int ps = p != nullptr ? side_of_node(p, x) + 1 : 0;
    free_node(r, x);
    if (p == nullptr) break;
    s = ps;
    x = p;
    y = y->rxn_parent;
  }
  r->rx_top = top;
  r->rx_chunk = lo.chunks;
}

// Copies the tree once it has grown by a seventh since the last copy (or
// since it shrank to its smallest since then): about eight copies of each
// node over the tree's growth, and at most an eighth of the nodes placed
// where there was room rather than where they belong. Only calls that may
// allocate copy: radix_mem_alloc, and an add that had to allocate anyway; an
// add that a spare or a free slot served may run where allocating is not
// allowed.
void maybe_copy(radix_root *r, int flags) {
  if (r->rx_nodes < kCopyFrom || r->rx_nodes - r->rx_nodes / 8 < r->rx_laid_out) return;
  copy_tree(r, flags);
  r->rx_laid_out = r->rx_nodes;
}

// ----------------------------------------------------------- changes

int insert_in_chain(radix_root *r, radix_leaf *head, radix_leaf *leaf) {
  radix_leaf **pp = &head;
  while (*pp != nullptr && (*pp)->rl_instance < leaf->rl_instance) pp = &(*pp)->rl_next;
  if (*pp != nullptr && (*pp)->rl_instance == leaf->rl_instance) return EEXIST;
  radix_leaf *old_head = head;
  leaf->rl_next = *pp;
  *pp = leaf;
  radix_inode *p = old_head->rl_parent;
  leaf->rl_parent = p;
  if (head != old_head) {
    if (p == nullptr)
      r->rx_top = head;
    else if (is_attached_at(p, old_head))
      set_attached(p, head);
    else
      side(p, chain_side(r, p, old_head)) = head;
  }
  r->rx_leaves++;
  return 0;
}

// The new prefix and the candidate part at bit m, before either ends.
int add_branch(radix_root *r, radix_leaf *leaf, const uint8_t *key, const descent &d, unsigned m,
               bool *allocated) {
  radix_inode *y;
  void *sub;
  bool sub_node;
  if (d.last == nullptr) {
    y = nullptr;
    sub = d.cand;
    sub_node = false;
  } else if (d.stopped || is_mark_side(d.last, d.s)) {
    y = d.last->rxn_parent;
    sub = d.last;
    sub_node = true;
  } else {
    y = d.last;
    sub = d.cand;
    sub_node = false;
  }
  while (y != nullptr && y->rxn_bit > m) {
    sub = y;
    sub_node = true;
    y = y->rxn_parent;
  }
  radix_inode *n = take_node(r, false, y, sub_node ? static_cast<radix_inode *>(sub) : nullptr, allocated);
  if (n == nullptr) return ENOMEM;
  int ys = 0;
  if (y != nullptr) ys = sub_node ? side_of_node(y, static_cast<radix_inode *>(sub)) : d.s;
  n->rxn_bit = static_cast<uint16_t>(m);
  int s = bit_of(key, m);
  set_chain_side(n, s, leaf);
  if (sub_node)
    set_node_side(n, 1 - s, static_cast<radix_inode *>(sub));
  else
    set_chain_side(n, 1 - s, static_cast<radix_leaf *>(sub));
  link_at(r, y, ys, n, true);
  r->rx_nodes++;
  r->rx_leaves++;
  return 0;
}

// The candidate chain c is shorter and covers the new prefix.
int add_below(radix_root *r, radix_leaf *leaf, const uint8_t *key, radix_leaf *c, const descent &d,
              bool *allocated) {
  radix_inode *p = c->rl_parent;
  if (p != nullptr && is_attached_at(p, c)) {
    // The new prefix goes on the node's empty side.
    set_chain_side(p, bit_of(key, p->rxn_bit), leaf);
    r->rx_leaves++;
    return 0;
  }
  radix_inode *n = take_node(r, true, p, nullptr, allocated);
  if (n == nullptr) return ENOMEM;
  n->rxn_bit = c->rl_len;
  n->rxn_flags |= RXN_ATTACHED;
  n->rxn_attached = c;
  int s = bit_of(key, c->rl_len);
  set_chain_side(n, s, leaf);
  set_mark_side(n, 1 - s);
  set_chain_parent(c, n);
  link_at(r, p, p != nullptr ? d.s : 0, n, true);
  r->rx_nodes++;
  r->rx_attached++;
  r->rx_leaves++;
  return 0;
}

// The new prefix is shorter and covers the candidate chain c.
int add_above(radix_root *r, radix_leaf *leaf, unsigned len, radix_leaf *c, const descent &d,
              bool *allocated) {
  radix_inode *x = d.last;
  if (d.stopped && x->rxn_bit == len && (x->rxn_flags & RXN_ATTACH_SLOT)) {
    x->rxn_flags |= RXN_ATTACHED;
    set_attached(x, leaf);
    leaf->rl_parent = x;
    r->rx_attached++;
    r->rx_leaves++;
    return 0;
  }
  radix_inode *above = x == nullptr ? nullptr : d.stopped ? x->rxn_parent : x;
  radix_inode *n = take_node(r, true, above, x, allocated);
  if (n == nullptr) return ENOMEM;
  if (d.stopped && x->rxn_bit == len) {
    // A plain node tests this bit already: an attach-capable one takes its place.
    radix_inode *y = x->rxn_parent;
    int ys = y != nullptr ? side_of_node(y, x) : 0;
    n->rxn_bit = x->rxn_bit;
    constexpr uint16_t kShape =
        RXN_ATTACHED | RXN_LEFT_CHAIN | RXN_LEFT_ATTACH | RXN_RIGHT_CHAIN | RXN_RIGHT_ATTACH;
    n->rxn_flags = static_cast<uint16_t>((n->rxn_flags & ~kShape) | (x->rxn_flags & kShape) | RXN_ATTACHED);
    n->rxn_attached = leaf;
    leaf->rl_parent = n;
    for (int s = 0; s < 2; s++) {
      side(n, s) = side(x, s);
      if (is_chain_side(n, s))
        set_chain_parent(chain_at(n, s), n);
      else
        node_at(n, s)->rxn_parent = n;
    }
    link_at(r, y, ys, n, true);
    free_node(r, x);
    r->rx_attached++;
    r->rx_leaves++;
    return 0;
  }
  radix_inode *y;
  void *sub;
  bool sub_node;
  int ys = 0;
  if (x == nullptr) {
    y = nullptr;
    sub = c;
    sub_node = false;
  } else if (d.stopped) {
    y = x->rxn_parent;
    sub = x;
    sub_node = true;
    if (y != nullptr) ys = side_of_node(y, x);
  } else {
    y = x;
    sub = c;
    sub_node = false;
    ys = d.s;
  }
  n->rxn_bit = static_cast<uint16_t>(len);
  n->rxn_flags |= RXN_ATTACHED;
  n->rxn_attached = leaf;
  leaf->rl_parent = n;
  int s = bit_of(key_of(r, c), len);
  if (sub_node)
    set_node_side(n, s, static_cast<radix_inode *>(sub));
  else
    set_chain_side(n, s, static_cast<radix_leaf *>(sub));
  set_mark_side(n, 1 - s);
  link_at(r, y, ys, n, true);
  r->rx_nodes++;
  r->rx_attached++;
  r->rx_leaves++;
  return 0;
}

// Removes node p, which keeps only `child` (a node or chain), putting the
// child in its place.
void collapse(radix_root *r, radix_inode *p, void *child, bool child_is_node) {
  radix_inode *z = p->rxn_parent;
  int zs = z != nullptr ? side_of_node(z, p) : 0;
  link_at(r, z, zs, child, child_is_node);
  free_node(r, p);
  r->rx_nodes--;
}

}  // namespace

extern "C" {

struct radix_root *radix_init_root(struct radix_root *root, int keyptr, uint16_t keyoff) {
  if (root == nullptr) {
    root = static_cast<radix_root *>(malloc(sizeof(radix_root), M_RNODE, M_NOWAIT | M_ZERO));
    if (root == nullptr) return nullptr;
  }
  bzero(root, sizeof *root);
  root->rx_keyptr = keyptr ? 1 : 0;
  root->rx_keyoff = keyoff;
  return root;
}

int radix_mem_alloc(struct radix_root *root, int flags) {
  if (root->rx_spare == nullptr) {
    root->rx_spare = static_cast<radix_inode *>(malloc(kPlainSize, M_RNODE, flags | M_ZERO));
    if (root->rx_spare == nullptr) return ENOMEM;
  }
  if (root->rx_spare_attach == nullptr) {
    root->rx_spare_attach =
        static_cast<radix_inode *>(malloc(sizeof(radix_inode), M_RNODE, flags | M_ZERO));
    if (root->rx_spare_attach == nullptr) return ENOMEM;
  }
  maybe_copy(root, flags & ~M_ZERO);
  return 0;
}

void radix_mem_free(struct radix_root *root) {
  free(root->rx_spare, M_RNODE);
  free(root->rx_spare_attach, M_RNODE);
  root->rx_spare = root->rx_spare_attach = nullptr;
}

void radix_delete_root(struct radix_root *root) {
  if (root->rx_top != nullptr || root->rx_leaves != 0) panic("radix_delete_root not free");
  radix_mem_free(root);
  free(root, M_RNODE);
}

void radix_node_init(struct radix_leaf *leaf, uint16_t len, uint16_t instance) {
  leaf->rl_len = len;
  leaf->rl_instance = instance;
  leaf->rl_next = nullptr;
  leaf->rl_parent = nullptr;
}

static int add_leaf(struct radix_root *root, struct radix_leaf *leaf, bool *allocated) {
  leaf->rl_next = nullptr;
  leaf->rl_parent = nullptr;
  if (root->rx_top == nullptr) {
    root->rx_top = leaf;
    root->rx_leaves++;
    return 0;
  }
  const uint8_t *key = key_of(root, leaf);
  unsigned len = leaf->rl_len;
  descent d = descend(root, key, len);
  radix_leaf *c = d.cand;
  unsigned m = equal_bits(key, key_of(root, c), min_u(len, c->rl_len));
  if (m == len && m == c->rl_len) return insert_in_chain(root, c, leaf);
  if (m < len && m < c->rl_len) return add_branch(root, leaf, key, d, m, allocated);
  if (m == c->rl_len) return add_below(root, leaf, key, c, d, allocated);
  return add_above(root, leaf, len, c, d, allocated);
}

static void delete_leaf(struct radix_root *root, struct radix_leaf *leaf) {
  radix_leaf *head = chain_head(root, leaf);
  radix_leaf **pp = &head;
  while (*pp != nullptr && *pp != leaf) pp = &(*pp)->rl_next;
  if (*pp == nullptr) return;  // not in this tree
  radix_inode *p = leaf->rl_parent;
  bool attached = p != nullptr && is_attached_at(p, leaf);
  int s = p != nullptr && !attached ? chain_side(root, p, leaf) : 0;
  *pp = leaf->rl_next;
  leaf->rl_next = nullptr;
  leaf->rl_parent = nullptr;
  root->rx_leaves--;

  if (head != nullptr) {
    if (p == nullptr)
      root->rx_top = head;
    else if (attached)
      set_attached(p, head);
    else
      side(p, s) = head;
    return;
  }
  // The prefix is gone.
  if (p == nullptr) {
    root->rx_top = nullptr;
    return;
  }
  if (attached) {
    p->rxn_flags &= static_cast<uint16_t>(~RXN_ATTACHED);
    p->rxn_attached = nullptr;
    root->rx_attached--;
    for (int e = 0; e < 2; e++)
      if (is_mark_side(p, e)) {
        int o = 1 - e;
        collapse(root, p, side(p, o), is_node_side(p, o));
        return;
      }
    return;  // still branches
  }
  int o = 1 - s;
  if (has_attached(p)) {
    if (is_mark_side(p, o)) {
      // Only the attached chain is left: it moves up as a plain chain.
      radix_leaf *chain = p->rxn_attached;
      root->rx_attached--;
      collapse(root, p, chain, false);
    } else {
      set_mark_side(p, s);
    }
    return;
  }
  collapse(root, p, side(p, o), is_node_side(p, o));
}

int radix_add(struct radix_root *root, struct radix_leaf *leaf) {
  bool allocated = false;
  int error = add_leaf(root, leaf, &allocated);
  if (error == 0 && allocated) maybe_copy(root, M_NOWAIT);
  return error;
}

void radix_delete(struct radix_root *root, struct radix_leaf *leaf) {
  delete_leaf(root, leaf);
  if (root->rx_laid_out > root->rx_nodes) root->rx_laid_out = root->rx_nodes;
}

struct radix_leaf *radix_get(struct radix_root *root, uint16_t len, const void *key) {
  return exact(root, len, static_cast<const uint8_t *>(key));
}

struct radix_leaf *radix_get_instance(struct radix_root *root, uint16_t len, const void *key,
                                      uint16_t instance) {
  return with_instance(exact(root, len, static_cast<const uint8_t *>(key)), true, instance);
}

struct radix_leaf *radix_lookup(struct radix_root *root, const void *key) {
  const auto *k = static_cast<const uint8_t *>(key);
  return longest_match_from(root, k, kNoLimit, false, 0, descend_to<false>(root, k, kNoLimit));
}

struct radix_leaf *radix_match(struct radix_root *root, uint16_t len, const void *key) {
  return longest_match(root, static_cast<const uint8_t *>(key), len, false, 0);
}

struct radix_leaf *radix_match_instance(struct radix_root *root, uint16_t len, const void *key,
                                        uint16_t instance) {
  return longest_match(root, static_cast<const uint8_t *>(key), len, true, instance);
}

static radix_leaf *parent_prefix(struct radix_leaf *leaf, bool want, uint16_t instance) {
  radix_inode *p = leaf->rl_parent;
  if (p == nullptr) return nullptr;
  for (radix_inode *x = is_attached_at(p, leaf) ? p->rxn_parent : p; x != nullptr; x = x->rxn_parent)
    if (has_attached(x))
      if (radix_leaf *l = with_instance(x->rxn_attached, want, instance)) return l;
  return nullptr;
}

struct radix_leaf *radix_find_parent(struct radix_root *root, struct radix_leaf *leaf) {
  return parent_prefix(leaf, false, 0);
}

struct radix_leaf *radix_find_parent_instance(struct radix_root *root, struct radix_leaf *leaf,
                                              uint16_t instance) {
  return parent_prefix(leaf, true, instance);
}

struct radix_leaf *radix_find_next(struct radix_root *root, struct radix_leaf *leaf) {
  return leaf == nullptr ? tree_first(root) : next_chain(root, leaf);
}

struct radix_leaf *radix_find_prev(struct radix_root *root, struct radix_leaf *leaf) {
  return leaf == nullptr ? tree_last(root) : prev_chain(root, leaf);
}

struct radix_leaf *radix_find_next_instance(struct radix_root *root, struct radix_leaf *leaf) {
  if (leaf == nullptr) return tree_first(root);
  return leaf->rl_next != nullptr ? leaf->rl_next : next_chain(root, leaf);
}

struct radix_leaf *radix_find_prev_instance(struct radix_root *root, struct radix_leaf *leaf) {
  radix_leaf *l = leaf == nullptr ? nullptr : chain_head(root, leaf);
  if (l != leaf) {
    while (l != nullptr && l->rl_next != leaf) l = l->rl_next;
    return l;  // NULL for a leaf that is not in the tree
  }
  l = leaf == nullptr ? tree_last(root) : prev_chain(root, leaf);
  while (l != nullptr && l->rl_next != nullptr) l = l->rl_next;
  return l;
}

struct radix_leaf *radix_getnext(struct radix_root *root, uint16_t len, const void *key) {
  return lower_bound(root, static_cast<const uint8_t *>(key), len, true);
}

struct radix_leaf *radix_getnext_instance(struct radix_root *root, uint16_t len, const void *key,
                                          uint16_t instance) {
  auto *k = static_cast<const uint8_t *>(key);
  for (radix_leaf *l = exact(root, len, k); l != nullptr; l = l->rl_next)
    if (l->rl_instance > instance) return l;
  return lower_bound(root, k, len, true);
}

struct radix_leaf *radix_subtree_match(struct radix_root *root, uint16_t len, const void *key) {
  auto *k = static_cast<const uint8_t *>(key);
  radix_leaf *l = lower_bound(root, k, len, false);
  return l != nullptr && covers(root, k, len, l) ? l : nullptr;
}

struct radix_leaf *radix_subtree_first(struct radix_root *root, struct radix_leaf *leaf) {
  radix_inode *p = leaf->rl_parent;
  return p != nullptr && is_attached_at(p, leaf) ? first_below(p) : nullptr;
}

struct radix_leaf *radix_subtree_next(struct radix_root *root, struct radix_leaf *leaf,
                                      uint16_t len) {
  radix_leaf *n = next_chain(root, leaf);
  return n != nullptr && covers(root, key_of(root, leaf), len, n) ? n : nullptr;
}

struct radix_leaf *radix_subtree_prune(struct radix_root *root, struct radix_leaf *leaf,
                                       uint16_t len) {
  radix_inode *p = leaf->rl_parent;
  radix_leaf *n = p != nullptr && is_attached_at(p, leaf) ? next_after_subtree(p)
                                                          : next_chain(root, leaf);
  return n != nullptr && covers(root, key_of(root, leaf), len, n) ? n : nullptr;
}

}  // extern "C"
