// Prefix tree: instance chains, longest match, ordered and subtree walks,
// node accounting and spare nodes, against a linear-scan model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "kmem_hooks.h"
#include "libkern/radix.h"
#include "sys/errno.h"

namespace {

// make copies this many bytes whatever the tree's key size, so each source key must be at least
// this long.
constexpr int kMaxKey = 16;
constexpr int kPtrOff = 3;  // by-pointer keys lie at this offset in their buffer

struct Pfx {
  // Has to come first, as Tree::key casts a leaf pointer back to the Pfx around it.
  radix_leaf l;
  union {
    uint8_t raw[kMaxKey];
    const uint8_t *kp;
  } u;
  uint8_t buf[kPtrOff + kMaxKey];
};
// The key or its pointer must directly follow the leaf, with no padding in between.
static_assert(offsetof(Pfx, u) == sizeof(radix_leaf));

Pfx *of(radix_leaf *l) { return reinterpret_cast<Pfx *>(l); }

// A root with the records added to it. Leaves are embedded in the records, so the tree links to
// this storage and does not copy the keys.
struct Tree {
  radix_root root;
  bool byptr;
  int keybytes;
  // Must not move its elements, because the tree and the model keep pointers into them; a deque's
  // emplace_back leaves them in place.
  std::deque<Pfx> recs;

  explicit Tree(bool byptr = false, int keybytes = 4) : byptr(byptr), keybytes(keybytes) {
    // The offset applies only to by-pointer trees; inline keys begin right after the leaf.
    EXPECT_EQ(radix_init_root(&root, byptr, byptr ? kPtrOff : 0), &root);
  }
  // The body runs before the members are destroyed, so recs still exists while the root gives up
  // its memory.
  ~Tree() { radix_mem_free(&root); }
  const uint8_t *key(const radix_leaf *l) const {
    const Pfx *p = reinterpret_cast<const Pfx *>(l);
    return byptr ? p->u.kp + kPtrOff : p->u.raw;
  }
  // Builds a record without adding it. Bits of the key past len are stored as given, so tests can
  // check that the tree ignores them.
  Pfx *make(const uint8_t *key, uint16_t len, uint16_t instance) {
    Pfx &p = recs.emplace_back();
    // Comes before radix_node_init, which would otherwise have its work overwritten. The filler
    // makes any use of bytes that were never set show up.
    memset(&p, 0x5a, sizeof p);
    radix_node_init(&p.l, len, instance);
    if (byptr) {
      memcpy(p.buf + kPtrOff, key, kMaxKey);
      p.u.kp = p.buf;
    } else {
      memcpy(p.u.raw, key, kMaxKey);
    }
    return &p;
  }
  // Writes the address highest byte first, so bit 0 of the key is the top bit of the address, and
  // leaves the other 12 bytes zero.
  Pfx *make4(uint32_t addr, uint16_t len, uint16_t instance = 0) {
    uint8_t k[kMaxKey] = {uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    return make(k, len, instance);
  }
};

// ip(10, 1, 0, 0) gives 0x0a010000.
uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | b << 16 | c << 8 | d; }

// Returned by value: in a call such as radix_lookup(..., bytes4(a).data()) the temporary lives
// until the full expression ends, but the pointer must not be kept longer.
std::array<uint8_t, 4> bytes4(uint32_t a) {
  return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
}

TEST(Radix, InstancesChainInOrder) {
  Tree t;
  // Added as instances 3, 1, 2, so the chain has to insert at its head and in its middle.
  Pfx *a = t.make4(ip(10, 0, 0, 0), 8, 3), *b = t.make4(ip(10, 0, 0, 0), 8, 1),
      *c = t.make4(ip(10, 0, 0, 0), 8, 2);
  for (Pfx *p : {a, b, c}) ASSERT_EQ(radix_add(&t.root, &p->l), 0);
  EXPECT_EQ(radix_add(&t.root, &t.make4(ip(10, 9, 9, 9), 8, 2)->l), EEXIST);
  std::vector<uint16_t> chain;
  for (radix_leaf *l = radix_find_next(&t.root, nullptr); l; l = radix_find_next_instance(&t.root, l))
    chain.push_back(l->rl_instance);
  EXPECT_EQ(chain, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(t.root.rx_leaves, 3u);
  // One prefix needs no branching node however many instances it has; rx_top then points to the
  // chain itself.
  EXPECT_EQ(t.root.rx_nodes, 0u);
  Pfx *stray = t.make4(ip(10, 0, 0, 0), 8, 4);  // never added
  radix_delete(&t.root, &stray->l);
  EXPECT_EQ(radix_find_prev_instance(&t.root, &stray->l), nullptr);
  EXPECT_EQ(t.root.rx_leaves, 3u);
  // Removes the head of the chain (1), then its tail (3), then the last leaf (2).
  for (Pfx *p : {b, a, c}) radix_delete(&t.root, &p->l);
  EXPECT_EQ(t.root.rx_top, nullptr);
}

TEST(Radix, LongestMatchAndDeletingTheCoveringPrefix) {
  Tree t;
  // Taken before the first add, so the check at the end can show that the inner node's memory came
  // back.
  int64_t base = kmem::bytes(M_RNODE);
  Pfx *p8 = t.make4(ip(10, 0, 0, 0), 8), *p16 = t.make4(ip(10, 1, 0, 0), 16);
  ASSERT_EQ(radix_add(&t.root, &p8->l), 0);
  ASSERT_EQ(radix_add(&t.root, &p16->l), 0);
  struct {
    uint32_t addr;
    radix_leaf *want;
  } cases[] = {{ip(10, 1, 2, 3), &p16->l}, {ip(10, 2, 0, 1), &p8->l}, {ip(11, 0, 0, 1), nullptr},
               {ip(10, 0, 0, 0), &p8->l}};
  for (const auto &c : cases) EXPECT_EQ(radix_lookup(&t.root, bytes4(c.addr).data()), c.want) << c.addr;
  // The length limits the answer: with 8 bits the /16 is too long to match, and with 7 even the /8
  // is.
  EXPECT_EQ(radix_match(&t.root, 8, bytes4(ip(10, 1, 2, 3)).data()), &p8->l);
  EXPECT_EQ(radix_match(&t.root, 7, bytes4(ip(10, 1, 2, 3)).data()), nullptr);
  EXPECT_EQ(radix_find_parent(&t.root, &p16->l), &p8->l);
  EXPECT_EQ(radix_subtree_first(&t.root, &p8->l), &p16->l);
  EXPECT_GT(kmem::bytes(M_RNODE), base);
  // Leaves a single leaf, so the node that held the /8 has no purpose any more and must go as
  // well.
  radix_delete(&t.root, &p8->l);
  EXPECT_EQ(radix_lookup(&t.root, bytes4(ip(10, 1, 2, 3)).data()), &p16->l);
  EXPECT_EQ(radix_lookup(&t.root, bytes4(ip(10, 2, 0, 1)).data()), nullptr);
  EXPECT_EQ(t.root.rx_nodes, 0u);
  EXPECT_EQ(kmem::bytes(M_RNODE), base);
  radix_delete(&t.root, &p16->l);
}

TEST(RadixDeathTest, DeletingARootThatHoldsLeavesPanics) {
  radix_root *r = radix_init_root(nullptr, 0, 0);
  ASSERT_NE(r, nullptr);
  // Only supplies storage for the record; the leaf is added to r, not to t.root.
  Tree t;
  Pfx *p = t.make4(ip(192, 168, 0, 0), 16);
  ASSERT_EQ(radix_add(r, &p->l), 0);
  // The statement runs in a child process, so r is still intact here and can be emptied and
  // deleted below.
  EXPECT_DEATH(radix_delete_root(r), "radix_delete_root not free");
  radix_delete(r, &p->l);
  radix_delete_root(r);
}

TEST(Radix, SpareNodesLetAnAddSucceedWithoutMemory) {
  // Each case needs a new node in a different way. 172.16/12 parts from 192.168/16 at bit 1,
  // 10.1/16 lies under the stored 10/8, and 10/7 covers it.
  struct {
    const char *shape;
    uint32_t addr;
    uint16_t len;
  } cases[] = {{"branch", ip(172, 16, 0, 0), 12}, {"below", ip(10, 1, 0, 0), 16},
               {"above", ip(10, 0, 0, 0), 7}};
  for (const auto &c : cases) {
    Tree t;
    for (Pfx *p : {t.make4(ip(10, 0, 0, 0), 8), t.make4(ip(192, 168, 0, 0), 16)})
      ASSERT_EQ(radix_add(&t.root, &p->l), 0);
    radix_leaf *before = radix_find_next(&t.root, nullptr);
    // A bytewise copy of the root, to show that a failed add changed none of its counters or
    // pointers.
    radix_root saved = t.root;
    kmem::fail_from(1);
    EXPECT_EQ(radix_add(&t.root, &t.make4(c.addr, c.len)->l), ENOMEM) << c.shape;
    EXPECT_EQ(memcmp(&saved, &t.root, sizeof saved), 0) << c.shape;
    EXPECT_EQ(radix_find_next(&t.root, nullptr), before);
    EXPECT_EQ(radix_mem_alloc(&t.root, M_NOWAIT), ENOMEM);
    kmem::fail_from(0);
    // Stocks the root with spare nodes while allocation works.
    ASSERT_EQ(radix_mem_alloc(&t.root, M_WAITOK), 0);
    // From here the add can succeed only with the spares, since every no-wait allocation fails
    // again.
    kmem::fail_from(1);
    Pfx *p = t.make4(c.addr, c.len);
    EXPECT_EQ(radix_add(&t.root, &p->l), 0) << c.shape;
    kmem::fail_from(0);
    EXPECT_EQ(radix_get(&t.root, c.len, bytes4(c.addr).data()), &p->l) << c.shape;
    EXPECT_EQ(t.root.rx_leaves, 3u);
    while (radix_leaf *l = radix_find_next(&t.root, nullptr)) radix_delete(&t.root, l);
  }
}

// ------------------------------------------------------------- the model

struct Entry {
  std::array<uint8_t, kMaxKey> key;  // bits past len are zero
  uint16_t len;
  uint16_t instance;
  // Points into the Tree's recs, so it stays valid when the model's vector is sorted or grows.
  Pfx *rec;
};

// Bits count from the highest of byte 0: bit 10 is mask 0x20 of byte 1.
bool bit(const uint8_t *k, unsigned b) { return k[b >> 3] & (0x80 >> (b & 7)); }

// True if the first plen bits agree and k is at least that long. Equal prefixes cover each other,
// and length 0 covers everything.
bool covers(const uint8_t *p, unsigned plen, const uint8_t *k, unsigned klen) {
  if (klen < plen) return false;
  for (unsigned b = 0; b < plen; b++)
    if (bit(p, b) != bit(k, b)) return false;
  return true;
}

// Orders by the first differing bit, and puts a prefix before whatever it covers: 10/8 and 10.1/16
// agree on 8 bits, so the shorter comes first.
int cmp(const uint8_t *a, unsigned alen, const uint8_t *b, unsigned blen) {
  unsigned lim = std::min(alen, blen);
  for (unsigned i = 0; i < lim; i++)
    if (bit(a, i) != bit(b, i)) return bit(a, i) ? 1 : -1;
  return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// The expected answers, found by scanning a plain vector. After adding to it, call sort before
// using after, or find and head with several instances, since they take the first hit.
struct Model {
  std::vector<Entry> all;

  void sort() {
    std::sort(all.begin(), all.end(), [](const Entry &a, const Entry &b) {
      int c = cmp(a.key.data(), a.len, b.key.data(), b.len);
      return c != 0 ? c < 0 : a.instance < b.instance;
    });
  }
  // With instance -1 any instance will do, and sorted order makes that the lowest one. Bits of k
  // past len are ignored.
  const Entry *find(const uint8_t *k, unsigned len, int instance = -1) const {
    for (const Entry &e : all)
      if (e.len == len && covers(e.key.data(), len, k, len) && (instance < 0 || e.instance == instance))
        return &e;
    return nullptr;
  }
  // Searches that ignore instances return the first leaf of a chain, so this maps an entry to the
  // lowest instance of its prefix; null stays null.
  radix_leaf *head(const Entry *e) const {
    return e == nullptr ? nullptr : &find(e->key.data(), e->len)->rec->l;
  }
  // Longest stored prefix of at most len bits covering k (with the instance).
  radix_leaf *match(const uint8_t *k, unsigned len, int instance = -1) const {
    const Entry *best = nullptr;
    for (const Entry &e : all)
      if (e.len <= len && covers(e.key.data(), e.len, k, len) &&
          (instance < 0 || e.instance == instance) && (best == nullptr || e.len > best->len))
        best = &e;
    if (best == nullptr) return nullptr;
    // When an instance was asked for, that very leaf is the answer, not the head of its chain.
    return instance < 0 ? head(best) : &best->rec->l;
  }
  // First prefix after (k, len), or at it unless strict.
  const Entry *after(const uint8_t *k, unsigned len, bool strict) const {
    for (const Entry &e : all) {
      int c = cmp(e.key.data(), e.len, k, len);
      if (c > 0 || (c == 0 && !strict)) return &e;
    }
    return nullptr;
  }
  const Entry *entry(const radix_leaf *l) const {
    for (const Entry &e : all)
      if (&e.rec->l == l) return &e;
    return nullptr;
  }
  radix_leaf *parent(const Entry &x, int instance = -1) const {
    // The strict length test keeps out the entry itself and the other instances of its prefix.
    const Entry *best = nullptr;
    for (const Entry &e : all)
      if (e.len < x.len && covers(e.key.data(), e.len, x.key.data(), x.len) &&
          (instance < 0 || e.instance == instance) && (best == nullptr || e.len > best->len))
        best = &e;
    if (best == nullptr) return nullptr;
    return instance < 0 ? head(best) : &best->rec->l;
  }
};

// Recounts the tree and checks every node's shape.
struct Census {
  // Filled in by check_chain and check_node as they walk; attached counts the nodes that hold a
  // chain of their own.
  uint32_t leaves = 0, nodes = 0, attached = 0;
};

// Checks one chain of instances and counts its leaves. A len of 0 or more demands that exact
// prefix length, -1 accepts any. The result goes through n because gtest's fatal assertions need a
// function returning void.
void check_chain(const Tree &t, radix_leaf *c, radix_inode *parent, Census &n, int len) {
  ASSERT_NE(c, nullptr);
  // Starts below instance 0 so that 0 is accepted first; the strict comparison then also rules out
  // duplicates.
  int prev = -1;
  for (radix_leaf *l = c; l; l = l->rl_next) {
    ASSERT_EQ(l->rl_parent, parent);
    ASSERT_EQ(l->rl_len, c->rl_len);
    ASSERT_GT(int(l->rl_instance), prev);
    // Compares rl_len bits only, since instances of one prefix may have different bits after it.
    ASSERT_EQ(cmp(t.key(l), l->rl_len, t.key(c), c->rl_len), 0);
    if (len >= 0) ASSERT_EQ(l->rl_len, len);
    prev = l->rl_instance;
    n.leaves++;
  }
}

void check_node(const Tree &t, radix_inode *x, radix_inode *parent, Census &n) {
  ASSERT_EQ(x->rxn_parent, parent);
  // Tested bits must increase on the way down, which also means a loop in the links fails here and
  // does not recurse forever.
  if (parent) ASSERT_GT(x->rxn_bit, parent->rxn_bit);
  n.nodes++;
  uint16_t f = x->rxn_flags;
  bool att = f & RXN_ATTACHED;
  int real = 0;
  if (att) {
    ASSERT_TRUE(f & RXN_ATTACH_SLOT);
    n.attached++;
    // A prefix attached to a node ends just where the node branches: a /8 sits on a node that
    // tests bit 8.
    check_chain(t, x->rxn_attached, x, n, x->rxn_bit);
  }
  const uint16_t chain[2] = {RXN_LEFT_CHAIN, RXN_RIGHT_CHAIN};
  const uint16_t mark[2] = {RXN_LEFT_ATTACH, RXN_RIGHT_ATTACH};
  for (int s = 0; s < 2; s++) {
    void *p = s ? x->rxn_right : x->rxn_left;
    ASSERT_FALSE((f & chain[s]) && (f & mark[s]));
    // A side without a child of its own points to the attached chain. It is skipped here because
    // those leaves were counted above.
    if (f & mark[s]) {
      ASSERT_TRUE(att);
      ASSERT_EQ(p, x->rxn_attached);
      continue;
    }
    real++;
    if (f & chain[s]) {
      auto *c = static_cast<radix_leaf *>(p);
      // The leaf must be long enough to have the bit the node tests, and that bit must be the side
      // it hangs on.
      ASSERT_GT(c->rl_len, x->rxn_bit);
      ASSERT_EQ(bit(t.key(c), x->rxn_bit), bool(s));
      check_chain(t, c, x, n, -1);
    } else {
      check_node(t, static_cast<radix_inode *>(p), x, n);
    }
  }
  // A node has to earn its place: two real children, or one plus an attached prefix. Anything less
  // should have been removed when a leaf was deleted.
  ASSERT_TRUE(real == 2 || (att && real == 1)) << "node at bit " << x->rxn_bit;
}

// Recounts the whole tree and compares with the root's counters. rx_nodes decides the type of
// rx_top: 0 means a chain of leaves, otherwise an inner node.
void check_tree(const Tree &t) {
  Census n;
  if (t.root.rx_top != nullptr) {
    if (t.root.rx_nodes == 0)
      check_chain(t, static_cast<radix_leaf *>(t.root.rx_top), nullptr, n, -1);
    else
      check_node(t, static_cast<radix_inode *>(t.root.rx_top), nullptr, n);
  }
  ASSERT_EQ(t.root.rx_leaves, n.leaves);
  ASSERT_EQ(t.root.rx_nodes, n.nodes);
  ASSERT_EQ(t.root.rx_attached, n.attached);
}

TEST(Radix, RandomRunMatchesLinearScan) {
  // Covers both storage modes with both key sizes; the fixed seeds make a failure repeatable.
  struct {
    bool byptr;
    int keybytes;
    uint32_t seed;
  } runs[] = {{false, 4, 1}, {true, 16, 2}, {false, 16, 3}, {true, 4, 4}};
  for (const auto &run : runs) {
    SCOPED_TRACE(run.seed);
    std::mt19937 rng(run.seed);
    const unsigned maxlen = run.keybytes * 8;
    std::vector<std::array<uint8_t, kMaxKey>> bases(6);
    for (auto &b : bases)
      for (int i = 0; i < run.keybytes; i++) b[i] = uint8_t(rng());
    // Keys near a few bases, so prefixes nest and share long runs of bits.
    auto near_key = [&]() {
      auto k = bases[rng() % bases.size()];
      // Flips at most two bits, so the keys often share long runs before they part.
      int flips = rng() % 3;
      for (int i = 0; i < flips; i++) {
        unsigned b = rng() % maxlen;
        k[b >> 3] ^= uint8_t(0x80 >> (b & 7));
      }
      return k;
    };
    // Clears everything from bit len on, which Entry requires of its keys.
    auto masked = [&](std::array<uint8_t, kMaxKey> k, unsigned len) {
      for (unsigned b = len; b < kMaxKey * 8; b++) k[b >> 3] &= uint8_t(~(0x80 >> (b & 7)));
      return k;
    };
    // One time in four any length from 0 to the full key, otherwise one of the 12 longest: 21 to
    // 32 for 4-byte keys.
    auto rand_len = [&]() { return uint16_t(rng() % 4 == 0 ? rng() % (maxlen + 1) : maxlen - rng() % 12); };

    Tree t(run.byptr, run.keybytes);
    Model m;
    uint32_t most_attached = 0;
    for (int step = 0; step < 1500; step++) {
      SCOPED_TRACE(step);
      // Grows to 40 leaves first, then adds or deletes with even chance.
      if (m.all.size() < 40 || rng() % 2 == 0) {
        auto k = near_key();
        uint16_t len = rand_len(), inst = uint16_t(rng() % 4);
        Pfx *p = t.make(k.data(), len, inst);  // bits past len stay as they are
        // Looked up before the add, so the expected result does not depend on what the tree does.
        bool dup = m.find(k.data(), len, inst) != nullptr;
        ASSERT_EQ(radix_add(&t.root, &p->l), dup ? EEXIST : 0);
        if (!dup) m.all.push_back({masked(k, len), len, inst, p});
      } else {
        size_t i = rng() % m.all.size();
        radix_delete(&t.root, &m.all[i].rec->l);
        m.all.erase(m.all.begin() + long(i));
      }
      // Needed on every step, as the walks and searches below compare against sorted order.
      m.sort();
      check_tree(t);
      most_attached = std::max(most_attached, t.root.rx_attached);

      // Walks.
      std::vector<radix_leaf *> want_leaves, want_heads, got;
      for (size_t i = 0; i < m.all.size(); i++) {
        want_leaves.push_back(&m.all[i].rec->l);
        // A head is the first entry of each run with the same prefix. Prefix walks visit only
        // heads; instance walks visit every leaf.
        if (i == 0 || m.all[i].len != m.all[i - 1].len ||
            cmp(m.all[i].key.data(), m.all[i].len, m.all[i - 1].key.data(), m.all[i - 1].len) != 0)
          want_heads.push_back(&m.all[i].rec->l);
      }
      for (radix_leaf *l = radix_find_next(&t.root, nullptr); l; l = radix_find_next(&t.root, l)) got.push_back(l);
      ASSERT_EQ(got, want_heads);
      got.clear();
      for (radix_leaf *l = radix_find_prev(&t.root, nullptr); l; l = radix_find_prev(&t.root, l)) got.push_back(l);
      ASSERT_EQ(got, std::vector<radix_leaf *>(want_heads.rbegin(), want_heads.rend()));
      got.clear();
      for (radix_leaf *l = radix_find_next_instance(&t.root, nullptr); l;
           l = radix_find_next_instance(&t.root, l))
        got.push_back(l);
      ASSERT_EQ(got, want_leaves);
      got.clear();
      for (radix_leaf *l = radix_find_prev_instance(&t.root, nullptr); l;
           l = radix_find_prev_instance(&t.root, l))
        got.push_back(l);
      ASSERT_EQ(got, std::vector<radix_leaf *>(want_leaves.rbegin(), want_leaves.rend()));

      // Searches by key.
      for (int q = 0; q < 4; q++) {
        auto k = near_key();
        uint16_t len = rand_len(), inst = uint16_t(rng() % 4);
        SCOPED_TRACE(len);
        ASSERT_EQ(radix_lookup(&t.root, k.data()), m.match(k.data(), maxlen));
        ASSERT_EQ(radix_match(&t.root, len, k.data()), m.match(k.data(), len));
        ASSERT_EQ(radix_match_instance(&t.root, len, k.data(), inst), m.match(k.data(), len, inst));
        ASSERT_EQ(radix_get(&t.root, len, k.data()), m.head(m.find(k.data(), len)));
        const Entry *gi = m.find(k.data(), len, inst);
        ASSERT_EQ(radix_get_instance(&t.root, len, k.data(), inst), gi ? &gi->rec->l : nullptr);
        ASSERT_EQ(radix_getnext(&t.root, len, k.data()), m.head(m.after(k.data(), len, true)));
        // Expects the next higher instance of the same prefix, and failing that the head of the
        // next prefix: with 1 and 3 stored, 1 leads to 3, and 3 leads on to the next prefix.
        const Entry *ni = nullptr;
        for (const Entry &e : m.all)
          if (e.len == len && covers(e.key.data(), len, k.data(), len) && e.instance > inst) {
            ni = &e;
            break;
          }
        radix_leaf *want_ni = ni ? &ni->rec->l : m.head(m.after(k.data(), len, true));
        ASSERT_EQ(radix_getnext_instance(&t.root, len, k.data(), inst), want_ni);
        // All that k covers sorts directly from k onward, so if the first entry at or after k is
        // not covered, nothing is.
        const Entry *sm = m.after(k.data(), len, false);
        if (sm && !covers(k.data(), len, sm->key.data(), sm->len)) sm = nullptr;
        ASSERT_EQ(radix_subtree_match(&t.root, len, k.data()), m.head(sm));
      }

      // Searches from a stored leaf.
      for (int q = 0; q < 6 && !m.all.empty(); q++) {
        const Entry &e = m.all[rng() % m.all.size()];
        radix_leaf *l = &e.rec->l;
        // At most the leaf's own length, so the leaf always lies inside the subtree being walked.
        uint16_t inst = uint16_t(rng() % 4), len = uint16_t(rng() % (e.len + 1));
        ASSERT_EQ(radix_find_parent(&t.root, l), m.parent(e));
        ASSERT_EQ(radix_find_parent_instance(&t.root, l, inst), m.parent(e, inst));
        const Entry *next = m.after(e.key.data(), e.len, true);
        // The first entry below the leaf, if there is one, directly follows its chain in sorted
        // order.
        const Entry *first = next && covers(e.key.data(), e.len, next->key.data(), next->len) ? next : nullptr;
        ASSERT_EQ(radix_subtree_first(&t.root, l), m.head(first));
        const Entry *sn = next && covers(e.key.data(), len, next->key.data(), next->len) ? next : nullptr;
        ASSERT_EQ(radix_subtree_next(&t.root, l, len), m.head(sn));
        // Pruning skips everything under the leaf. With 10.1/16, 10.1.1/24 and 10.2/16 stored,
        // pruning at 10.1/16 within 8 bits gives 10.2/16.
        const Entry *past = nullptr;
        for (const Entry &x : m.all)
          if (cmp(x.key.data(), x.len, e.key.data(), e.len) > 0 &&
              !covers(e.key.data(), e.len, x.key.data(), x.len)) {
            past = &x;
            break;
          }
        if (past && !covers(e.key.data(), len, past->key.data(), past->len)) past = nullptr;
        ASSERT_EQ(radix_subtree_prune(&t.root, l, len), m.head(past));
      }
    }
    EXPECT_GE(most_attached, 5u);  // the run built nested prefixes
    while (radix_leaf *l = radix_find_next(&t.root, nullptr)) radix_delete(&t.root, l);
    check_tree(t);
    EXPECT_EQ(t.root.rx_top, nullptr);
  }
}

// Nested IPv4 prefixes grown past the size where the tree packs its nodes
// into chunks and copies itself into place. Each add runs with the nth
// no-wait allocation failing: it either succeeds or fails with ENOMEM and
// leaves the tree exactly as it was. An add allocates at most one node, so
// failures from the second allocation on only reach the copying, which then
// leaves the tree where it was. Deleting everything returns every byte.
TEST(Radix, AddsUnderFailingAllocationsSucceedOrChangeNothing) {
  struct {
    int nth;  // 0: nothing fails
    bool adds_fail;
  } cases[] = {{0, false}, {1, true}, {2, false}, {3, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.nth);
    int64_t base = kmem::bytes(M_RNODE), base_blocks = kmem::blocks(M_RNODE);
    std::mt19937 rng(7);
    Tree t;
    Model m;
    int failed_in_big_tree = 0;
    // Snapshot of the prefix order by leaf address, used to show that a failed add moved or lost
    // nothing.
    auto heads = [&]() {
      std::vector<radix_leaf *> v;
      for (radix_leaf *l = radix_find_next(&t.root, nullptr); l; l = radix_find_next(&t.root, l)) v.push_back(l);
      return v;
    };
    while (m.all.size() < 1500) {
      uint16_t len = uint16_t(8 + rng() % 25);
      uint32_t a = uint32_t(10 + rng() % 4) << 24 | (rng() & 0xffffff);
      // For len 8 the mask is 0xff000000. Length 32 is handled apart, because shifting a 32-bit
      // value by 32 is undefined.
      a &= len == 32 ? ~0u : ~(~0u >> len);
      Pfx *p = t.make4(a, len);
      auto k = bytes4(a);
      // Skipping stored prefixes means EEXIST cannot occur, which leaves ENOMEM as the only error
      // to expect.
      if (m.find(k.data(), len) != nullptr) continue;
      std::vector<radix_leaf *> before = heads();
      radix_root saved = t.root;
      if (c.nth != 0) kmem::fail_once(c.nth);
      int error = radix_add(&t.root, &p->l);
      // Disarms a failure the add never reached, so it cannot strike a later allocation.
      kmem::fail_from(0);
      if (error == ENOMEM) {
        ASSERT_TRUE(c.adds_fail);
        ASSERT_EQ(memcmp(&saved, &t.root, sizeof saved), 0);
        ASSERT_EQ(heads(), before);
        // Shows that failures were also met once the tree was large, not just in its first few
        // adds.
        if (t.root.rx_nodes > 200) failed_in_big_tree++;
        // The same record is tried again with nothing failing, so a failed add must leave the leaf
        // usable too.
        error = radix_add(&t.root, &p->l);
      }
      ASSERT_EQ(error, 0);
      std::array<uint8_t, kMaxKey> key{};
      std::copy(k.begin(), k.end(), key.begin());
      // The model is not sorted in this test; each prefix is stored once, so match does not depend
      // on the order.
      m.all.push_back({key, len, 0, p});
      ASSERT_NO_FATAL_FAILURE(check_tree(t));
      for (int q = 0; q < 4; q++) {
        uint32_t x = uint32_t(10 + rng() % 4) << 24 | (rng() & 0xffffff);
        auto xk = bytes4(x);
        ASSERT_EQ(radix_lookup(&t.root, xk.data()), m.match(xk.data(), 32)) << x;
      }
    }
    if (c.adds_fail) EXPECT_GT(failed_in_big_tree, 0);
    // Fewer than one block for every eight nodes is only possible if nodes share chunks. Checked
    // only where no allocation was made to fail.
    if (c.nth == 0) EXPECT_LT(kmem::blocks(M_RNODE) - base_blocks, int64_t(t.root.rx_nodes / 8));
    std::shuffle(m.all.begin(), m.all.end(), rng);
    for (size_t i = 0; i < m.all.size(); i++) {
      radix_delete(&t.root, &m.all[i].rec->l);
      // The census walks the whole tree, so it runs on every hundredth deletion only.
      if (i % 100 == 0) ASSERT_NO_FATAL_FAILURE(check_tree(t));
    }
    EXPECT_EQ(t.root.rx_top, nullptr);
    EXPECT_EQ(kmem::bytes(M_RNODE), base);
    EXPECT_EQ(kmem::blocks(M_RNODE), base_blocks);
  }
}

// The spare protocol: after radix_mem_alloc an add calls no allocator at all
// (its caller may hold a lock under which allocating is not allowed), however
// large the tree; the tree is still packed and copied into place, by
// radix_mem_alloc.
TEST(Radix, AddsAfterMemAllocCallNoAllocator) {
  int64_t base = kmem::bytes(M_RNODE), base_blocks = kmem::blocks(M_RNODE);
  std::mt19937 rng(11);
  Tree t;
  Model m;
  while (m.all.size() < 1500) {
    uint16_t len = uint16_t(8 + rng() % 25);
    uint32_t a = uint32_t(10 + rng() % 4) << 24 | (rng() & 0xffffff);
    a &= len == 32 ? ~0u : ~(~0u >> len);
    auto k = bytes4(a);
    if (m.find(k.data(), len) != nullptr) continue;
    Pfx *p = t.make4(a, len);
    ASSERT_EQ(radix_mem_alloc(&t.root, M_WAITOK), 0);
    // Read after radix_mem_alloc, which may allocate; only the add itself must leave the count
    // alone.
    uint64_t calls = kmem::calls();
    ASSERT_EQ(radix_add(&t.root, &p->l), 0);
    ASSERT_EQ(kmem::calls(), calls) << m.all.size();
    std::array<uint8_t, kMaxKey> key{};
    std::copy(k.begin(), k.end(), key.begin());
    m.all.push_back({key, len, 0, p});
  }
  ASSERT_NO_FATAL_FAILURE(check_tree(t));
  for (int q = 0; q < 2000; q++) {
    uint32_t x = uint32_t(10 + rng() % 4) << 24 | (rng() & 0xffffff);
    auto xk = bytes4(x);
    ASSERT_EQ(radix_lookup(&t.root, xk.data()), m.match(xk.data(), 32)) << x;
  }
  EXPECT_LT(kmem::blocks(M_RNODE) - base_blocks, int64_t(t.root.rx_nodes / 8));
  for (const Entry &e : m.all) radix_delete(&t.root, &e.rec->l);
  // Called by hand because the byte count is checked before t's destructor gets to run.
  radix_mem_free(&t.root);
  EXPECT_EQ(kmem::bytes(M_RNODE), base);
}

}  // namespace
