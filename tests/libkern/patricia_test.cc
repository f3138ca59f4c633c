// Patricia trie: adding and refusing keys, deletion, ordered walks, prefix
// and name matches, against a sorted-set model.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "libkern/patricia.h"

namespace {

// Handed to patricia_root_init by every Tree in both storage modes, so a key is never at the very
// start of its storage.
constexpr int kOff = 5;  // key offset used by the route-table names

// A record embedding a node; the key lies inline at the offset, or the word
// after the node points to a buffer holding it at the offset.
struct Rec {
  // Has to stay the first member: key_of casts a patnode pointer straight back to a Rec.
  patnode n;
  union {
    // Holds keys of up to 16 bytes after the offset; make copies without checking the size.
    uint8_t raw[kOff + 16];
    const uint8_t *kp;
  } u;
  uint8_t store[kOff + 16];
};
// Padding after the node would move the key, or the pointer to it, away from the spot right behind
// the node.
static_assert(offsetof(Rec, u) == sizeof(patnode));

// A root together with the records linked into it, so that tests can add keys and read results as
// strings.
struct Tree {
  patroot root;
  bool byptr;
  // A deque because emplace_back leaves existing elements where they are; the tree holds pointers
  // to nodes inside them.
  std::deque<Rec> recs;

  Tree(bool byptr, uint16_t keybytes = 0) : byptr(byptr) {
    EXPECT_EQ(patricia_root_init(&root, byptr, keybytes, kOff), &root);
  }
  // Builds a record without adding it, which lets a test hold a node that is outside the tree but
  // has a stored key. With zero_length the node gets length 0 and relies on the root's default.
  Rec *make(const std::string &key, bool zero_length = false) {
    Rec &r = recs.emplace_back();
    memset(&r, 0xa5, sizeof r);  // the bytes before the key are not part of it
    patricia_node_init_length(&r.n, zero_length ? 0 : static_cast<uint16_t>(key.size()));
    uint8_t *dst = byptr ? r.store : r.u.raw;
    memcpy(dst + kOff, key.data(), key.size());
    // Points at the start of the buffer, not at the key, since the root's offset is applied to the
    // pointer as well.
    if (byptr) r.u.kp = r.store;
    return &r;
  }
  // Returns null when the tree refuses the key; the refused record then just stays in recs.
  Rec *add(const std::string &key) {
    Rec *r = make(key);
    return patricia_add(&root, &r->n) ? r : nullptr;
  }
  // Turns a search result into a string, with "<null>" for no node. The random test's alphabet has
  // no '<', so no key there can be mistaken for it.
  std::string key_of(const patnode *n) const {
    if (n == nullptr) return "<null>";
    const Rec *r = reinterpret_cast<const Rec *>(n);
    const uint8_t *k = (byptr ? r->u.kp : r->u.raw) + kOff;
    // The high byte of pn_length is the index of the last key byte: for "ab" it is 1, giving 2
    // bytes. A length of 0 stands for the root's default.
    unsigned bytes = n->pn_length == 0 ? root.pr_keybytes : (n->pn_length >> 8) + 1;
    return std::string(reinterpret_cast<const char *>(k), bytes);
  }
  std::vector<std::string> forward() {
    std::vector<std::string> out;
    for (patnode *n = patricia_find_next(&root, nullptr); n; n = patricia_find_next(&root, n))
      out.push_back(key_of(n));
    return out;
  }
  std::vector<std::string> backward() {
    std::vector<std::string> out;
    for (patnode *n = patricia_find_prev(&root, nullptr); n; n = patricia_find_prev(&root, n))
      out.push_back(key_of(n));
    return out;
  }
  // Finds the first stored key after k, or k itself if it is stored and incl is set.
  patnode *getnext(const std::string &k, bool incl) {
    return patricia_getnext(&root, static_cast<uint16_t>(k.size()), k.data(), incl);
  }
};

TEST(Patricia, RefusesEqualAndPrefixKeys) {
  for (bool byptr : {false, true}) {
    Tree t(byptr);
    ASSERT_NE(t.add("ab"), nullptr);
    // The cases share one tree and run in order: "ba" is refused only because "b" went in two
    // steps before.
    struct {
      const char *key;
      bool added;
    } cases[] = {{"ab", false}, {"abc", false}, {"a", false}, {"ac", true}, {"b", true},
                 {"ba", false}, {"\x01", true}, {"ab", false}};
    for (const auto &c : cases) EXPECT_EQ(t.add(c.key) != nullptr, c.added) << c.key;
    EXPECT_EQ(t.forward(), (std::vector<std::string>{"\x01", "ab", "ac", "b"}));
    EXPECT_EQ(t.backward(), (std::vector<std::string>{"b", "ac", "ab", "\x01"}));
  }
}

TEST(Patricia, DeleteAbsentChangesNothingAndLastEmpties) {
  Tree t(false);
  EXPECT_FALSE(patricia_delete(&t.root, &t.make("x")->n));  // empty tree
  Rec *a = t.add("m");
  Rec *b = t.add("q");
  // Shows that deletion goes by the node and not by its key: "m" is stored, yet this record must
  // not remove it.
  Rec *twin = t.make("m");  // same key, not in the tree
  Rec *other = t.make("z");
  EXPECT_FALSE(patricia_delete(&t.root, &twin->n));
  EXPECT_FALSE(patricia_delete(&t.root, &other->n));
  EXPECT_EQ(t.forward(), (std::vector<std::string>{"m", "q"}));
  EXPECT_TRUE(patricia_delete(&t.root, &a->n));
  EXPECT_FALSE(patricia_node_in_tree(&a->n));
  EXPECT_FALSE(patricia_delete(&t.root, &a->n));
  EXPECT_TRUE(patricia_delete(&t.root, &b->n));
  EXPECT_EQ(t.root.pr_top, nullptr);
}

TEST(Patricia, WalkEdgesOfSmallTrees) {
  Tree t(false);
  EXPECT_EQ(patricia_find_next(&t.root, nullptr), nullptr);
  EXPECT_EQ(patricia_find_prev(&t.root, nullptr), nullptr);
  EXPECT_EQ(t.getnext("a", true), nullptr);
  Rec *only = t.add("k");
  EXPECT_EQ(patricia_find_next(&t.root, nullptr), &only->n);
  EXPECT_EQ(patricia_find_next(&t.root, &only->n), nullptr);
  EXPECT_EQ(patricia_find_prev(&t.root, nullptr), &only->n);
  EXPECT_EQ(patricia_find_prev(&t.root, &only->n), nullptr);

  t.add("c");
  t.add("t");
  // "kk" sorts after its own prefix "k", so even the inclusive search moves on to "t"; "d" is not
  // stored and lands on "k".
  struct {
    const char *key;
    bool inclusive;
    const char *want;
  } cases[] = {{"d", false, "k"}, {"k", false, "t"}, {"k", true, "k"}, {"a", false, "c"},
               {"u", true, "<null>"}, {"t", false, "<null>"}, {"kk", true, "t"}};
  for (const auto &c : cases)
    EXPECT_EQ(t.key_of(t.getnext(c.key, c.inclusive)), c.want) << c.key << c.inclusive;
}

TEST(Patricia, ZeroLengthUsesTheDefault) {
  Tree t(false, 4);
  // The explicit size of 4 is needed because the literal begins with a NUL, where a plain
  // conversion would stop.
  Rec *a = t.make(std::string("\0\0\0\7", 4), true);
  Rec *b = t.make(std::string("\0\0\1\0", 4), true);
  ASSERT_TRUE(patricia_add(&t.root, &a->n));
  ASSERT_TRUE(patricia_add(&t.root, &b->n));
  // Length 0 in a search also means the default of 4 bytes.
  EXPECT_EQ(patricia_get(&t.root, 0, "\0\0\0\7"), &a->n);
  EXPECT_EQ(patricia_get(&t.root, 0, "\0\0\1\0"), &b->n);
  EXPECT_EQ(patricia_get(&t.root, 3, "\0\0\1"), nullptr);  // a prefix is no match
  // Differs from the first key only in its last bit (6 against 7), so the whole key must be
  // compared.
  EXPECT_EQ(patricia_get(&t.root, 0, "\0\0\0\6"), nullptr);
}

TEST(Patricia, NameMatchTakesTheLongestStoredPrefix) {
  Tree t(true);
  // Stores the terminating NUL as part of the key. Without it "fx" would be a prefix of "fxp" and
  // the second add would be refused.
  auto name = [&](const char *s) { return t.add(std::string(s, strlen(s) + 1)); };
  Rec *fx = name("fx");
  Rec *fxp = name("fxp");
  name("ge");
  name("lo");
  // "fxq1" falls back to "fx" because 'q' does not match the 'p' of "fxp"; "f" is shorter than any
  // stored name.
  struct {
    const char *given;
    const Rec *want;
  } cases[] = {{"fxp0", fxp}, {"fxq1", fx}, {"fx", fx}, {"fxp", fxp}, {"f", nullptr},
               {"at0", nullptr}, {"zz", nullptr}, {"", nullptr}};
  for (const auto &c : cases) {
    patnode *got = patricia_name_match(&t.root, static_cast<uint16_t>(strlen(c.given) + 1), c.given);
    EXPECT_EQ(got, c.want ? &c.want->n : nullptr) << c.given;
  }
  // With a single key there is no bit to branch on, so only comparing the name itself can rule out
  // "em".
  Tree lone(true);
  lone.add(std::string("em\0", 3));
  EXPECT_EQ(patricia_name_match(&lone.root, 4, "ge0"), nullptr);
}

// Compares the first bits of k and p, highest bit of each byte first: bit 9 is mask 0x40 of byte
// 1. p must have at least that many bits; a k that is too short fails, and 0 bits match every key.
bool has_prefix(const std::string &k, const std::string &p, unsigned bits) {
  if (k.size() * 8 < bits) return false;
  for (unsigned i = 0; i < bits; i++) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (i & 7));
    if ((k[i >> 3] & m) != (p[i >> 3] & m)) return false;
  }
  return true;
}

// True if the keys are equal or one is a prefix of the other, which is exactly when the tree must
// refuse the second.
bool related(const std::string &a, const std::string &b) {
  return a.compare(0, b.size(), b) == 0 || b.compare(0, a.size(), a) == 0;
}

TEST(Patricia, RandomRunMatchesSortedSet) {
  for (bool byptr : {false, true}) {
    std::mt19937 rng(byptr ? 21 : 5);
    // Few byte values, so equal and prefix keys come up often. Those around 0x80 check unsigned
    // order, which std::string comparison uses too.
    const char alphabet[] = {'\0', '\1', '\x7f', '\x80', '\xfe', '\xff', 'a'};
    auto rand_key = [&]() {
      std::string k(1 + rng() % 5, '\0');
      for (char &c : k) c = alphabet[rng() % sizeof alphabet];
      return k;
    };
    Tree t(byptr);
    std::set<std::string> model;
    std::vector<Rec *> in;
    uint64_t calls = kmem::calls();
    for (int step = 0; step < 3000; step++) {
      // About two steps in three try to add, so the tree tends to grow despite refusals.
      if (in.empty() || rng() % 3 != 0) {
        std::string k = rand_key();
        bool expect = true;
        for (const auto &m : model) expect = expect && !related(m, k);
        Rec *r = t.add(k);
        ASSERT_EQ(r != nullptr, expect) << step;
        if (r) {
          model.insert(k);
          in.push_back(r);
        }
      } else {
        size_t i = rng() % in.size();
        // Read before the deletion, while the node is still linked, to know which key to take out
        // of the model.
        std::string k = t.key_of(&in[i]->n);
        ASSERT_TRUE(patricia_delete(&t.root, &in[i]->n));
        ASSERT_FALSE(patricia_node_in_tree(&in[i]->n));
        ASSERT_FALSE(patricia_delete(&t.root, &in[i]->n));
        model.erase(k);
        in.erase(in.begin() + static_cast<long>(i));
      }
      std::vector<std::string> want(model.begin(), model.end());
      ASSERT_EQ(t.forward(), want) << step;
      ASSERT_EQ(t.backward(), std::vector<std::string>(want.rbegin(), want.rend())) << step;

      std::string q = rand_key();
      // Random keys mostly miss, so about half of the queries are moved to a stored key, wrapping
      // to the first one past the end.
      if (!model.empty() && rng() % 2) {
        auto it = model.lower_bound(q);
        q = it == model.end() ? *model.begin() : *it;
        if (rng() % 3 == 0) q = q.substr(0, 1 + rng() % q.size());  // a proper prefix maybe
      }
      patnode *g = patricia_get(&t.root, static_cast<uint16_t>(q.size()), q.data());
      ASSERT_EQ(t.key_of(g), model.count(q) ? q : "<null>") << step;
      for (bool incl : {false, true}) {
        // lower_bound stops at q itself and upper_bound goes past it, matching the inclusive and
        // exclusive searches.
        auto it = incl ? model.lower_bound(q) : model.upper_bound(q);
        ASSERT_EQ(t.key_of(t.getnext(q, incl)), it == model.end() ? "<null>" : *it)
            << step << " incl " << incl;
      }
      // Ranges from 0, where the whole tree matches, up to all bits of q, so has_prefix never
      // reads past q.
      unsigned bits = rng() % (q.size() * 8 + 1);
      std::string first = "<null>";
      // The set is sorted, so the first hit is the smallest key with the prefix, the one the
      // subtree match must return.
      for (const auto &m : model)
        if (has_prefix(m, q, bits)) {
          first = m;
          break;
        }
      patnode *sm = patricia_subtree_match(&t.root, static_cast<uint16_t>(bits), q.data());
      ASSERT_EQ(t.key_of(sm), first) << step << " bits " << bits;
      // Walk the whole subtree of the prefix.
      std::vector<std::string> sub, sub_want;
      for (const auto &m : model)
        if (has_prefix(m, q, bits)) sub_want.push_back(m);
      for (patnode *n = sm; n; n = patricia_subtree_next(&t.root, n, static_cast<uint16_t>(bits)))
        sub.push_back(t.key_of(n));
      ASSERT_EQ(sub, sub_want) << step << " bits " << bits;
    }
    EXPECT_EQ(kmem::calls(), calls);  // never allocates
  }
}

}  // namespace
