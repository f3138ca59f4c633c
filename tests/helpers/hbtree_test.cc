// The height-balanced tree: shape and threads after known insertions,
// equal keys, deletions with two children, internal-error panics, and a
// random model run against std::set that checks balance and the threaded
// walk after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <set>
#include <vector>

#include "libkern/hbtree.h"

namespace {

// Checks the hbt_ functions on nodes embedded in small records, with the integer key deciding the
// order. Both link words carry tags: the low two bits of minus_link hold the balance sign, and bit
// 0 of plus_link marks a thread to the next node in order instead of a child. Most tests build a
// tree by insertion, then compare hbt_validate() and the threaded walk with what the keys demand;
// the death tests break a tree on purpose and match the panic text. A tree points into its
// records, so these sit in arrays or vectors that are not resized while it is in use.
struct rec {
  int key;
  hbt_node link;
};

// Steps back from the embedded link to the start of its record. Null stays null, but key_of()
// dereferences the result and so needs a real node.
rec *of(hbt_node *n) { return n ? reinterpret_cast<rec *>(reinterpret_cast<char *>(n) - offsetof(rec, link)) : nullptr; }
int key_of(hbt_node *n) { return of(n)->key; }

// Compares instead of subtracting, so that keys far apart cannot overflow. The casts are there
// only because of() takes a non-const node.
int cmp_nodes(const hbt_node *a, const hbt_node *b) {
  int x = of(const_cast<hbt_node *>(a))->key, y = of(const_cast<hbt_node *>(b))->key;
  return x < y ? -1 : x > y;
}
// Lookup form: the first argument is a bare int and not a node, so searching needs no dummy
// record.
int cmp_key(const void *k, const hbt_node *b) {
  int x = *static_cast<const int *>(k), y = of(const_cast<hbt_node *>(b))->key;
  return x < y ? -1 : x > y;
}

// The sign bits must be masked off before the word is a pointer; a node without a minus child then
// gives null.
hbt_node *minus_child(hbt_node *n) { return reinterpret_cast<hbt_node *>(n->minus_link & ~uintptr_t{3}); }
// A thread is reported as no child, since following it would lead back up the tree. The last node
// in order has a plain 0 here, which is null as well.
hbt_node *plus_child(hbt_node *n) { return (n->plus_link & 1) ? nullptr : reinterpret_cast<hbt_node *>(n->plus_link); }
uintptr_t thread_to(rec &r) { return reinterpret_cast<uintptr_t>(&r.link) | 1; }

// A null position asks for the first node, and null comes back after the last one, so an empty
// tree gives an empty vector.
std::vector<int> walk(hbt_node *root) {
  std::vector<int> keys;
  for (hbt_node *n = hbt_iterate_next(root, nullptr); n; n = hbt_iterate_next(root, n)) keys.push_back(key_of(n));
  return keys;
}

TEST(Hbtree, ThreeInOrderBalanceAtTheMiddle) {
  rec r[3] = {{1, {}}, {2, {}}, {3, {}}};
  hbt_node *root = nullptr;
  for (auto &x : r) ASSERT_EQ(hbt_insert(&root, &x.link, cmp_nodes), 1);
  ASSERT_EQ(root, &r[1].link);
  for (auto &x : r) EXPECT_EQ(hbt_sign(&x.link), HBT_EQUAL) << x.key;
  EXPECT_EQ(minus_child(root), &r[0].link);
  EXPECT_EQ(plus_child(root), &r[2].link);
  // Key 1 has no plus child, so its link threads to key 2, the next in order. Key 3 is the last
  // and has nothing to thread to.
  EXPECT_EQ(r[0].link.plus_link, thread_to(r[1]));
  EXPECT_EQ(r[2].link.plus_link, 0u);
  EXPECT_EQ(hbt_validate(root), 2);
  EXPECT_EQ(hbt_max_element(root), &r[2].link);
}

TEST(Hbtree, EqualKeyIsRefusedAndTreeStaysValid) {
  std::vector<rec> recs(40);
  hbt_node *root = nullptr;
  for (int i = 0; i < 40; i++) {
    recs[i].key = i * 2;
    ASSERT_EQ(hbt_insert(&root, &recs[i].link, cmp_nodes), 1);
  }
  // Every key once again, so that equal nodes are met at every depth and
  // after the pre-emptive rotations of the way down.
  for (int i = 0; i < 40; i++) {
    // This record dies at the end of each round, so a refused insertion must leave no pointer to
    // it in the tree. The size check and the final walk would show an extra node.
    rec dup{i * 2, {}};
    EXPECT_EQ(hbt_insert(&root, &dup.link, cmp_nodes), 0) << i;
    EXPECT_EQ(dup.link.minus_link, 0u);
    hbt_validate(root);
    ASSERT_EQ(walk(root).size(), 40u);
  }
  std::vector<int> want;
  for (int i = 0; i < 40; i++) want.push_back(i * 2);
  EXPECT_EQ(walk(root), want);
}

TEST(Hbtree, LookupsFindEqualAndNext) {
  rec r[5] = {{10, {}}, {20, {}}, {30, {}}, {40, {}}, {50, {}}};
  hbt_node *root = nullptr;
  for (auto &x : r) hbt_insert(&root, &x.link, cmp_nodes);
  // A result of 0 can mean nothing because no record has that key. For 25, which lies between 20
  // and 30, the exact lookup finds nothing and both others give 30.
  struct {
    int key;
    int lookup, next, next_or_equal;  // 0: nothing
  } cases[] = {{5, 0, 10, 10}, {10, 10, 20, 10}, {25, 0, 30, 30}, {40, 40, 50, 40}, {50, 50, 0, 50}, {55, 0, 0, 0}};
  auto k = [](hbt_node *n) { return n ? key_of(n) : 0; };
  for (auto &c : cases) {
    EXPECT_EQ(k(hbt_lookup(root, &c.key, cmp_key)), c.lookup) << c.key;
    EXPECT_EQ(k(hbt_getnext(root, &c.key, cmp_key)), c.next) << c.key;
    EXPECT_EQ(k(hbt_getnext_or_equal(root, &c.key, cmp_key)), c.next_or_equal) << c.key;
  }
  EXPECT_EQ(hbt_iterate_next(nullptr, nullptr), nullptr);
  EXPECT_EQ(hbt_max_element(nullptr), nullptr);
}

// The order of insertion sets the shape. With 2, 1, 3, 4 the root is 2 and 4 hangs below 3, so the
// plus side is one level higher and 3 moves up when 2 is deleted.
TEST(Hbtree, DeletingTwoChildNodeMovesNeighbourOfHeavierSide) {
  struct {
    std::vector<int> keys;
    int victim;
    int moved;  // key that takes the victim's place
  } cases[] = {
      {{2, 1, 3}, 2, 1},           // balanced: predecessor
      {{2, 1, 3, 4}, 2, 3},        // plus side heavier: successor
      {{3, 2, 4, 1}, 3, 2},        // minus side heavier: predecessor
      {{4, 2, 6, 1, 3, 5, 7}, 4, 3},
      {{4, 2, 6, 1, 3, 5, 7, 8}, 6, 7},
  };
  for (auto &c : cases) {
    std::vector<rec> recs(c.keys.size());
    hbt_node *root = nullptr;
    rec *victim = nullptr;
    for (size_t i = 0; i < c.keys.size(); i++) {
      recs[i].key = c.keys[i];
      hbt_insert(&root, &recs[i].link, cmp_nodes);
      if (c.keys[i] == c.victim) victim = &recs[i];
    }
    hbt_node *parent = nullptr;  // the victim's parent, nothing for the root
    // The parent has to be found before the deletion, which clears the victim's links. Only the
    // last row has a victim below the root: 6, whose parent is 4.
    for (hbt_node *p = root; p != &victim->link;) {
      parent = p;
      p = c.victim < key_of(p) ? minus_child(p) : plus_child(p);
      ASSERT_NE(p, nullptr);
    }
    hbt_delete(&root, &victim->link, cmp_nodes);
    EXPECT_EQ(victim->link.minus_link, 0u);
    EXPECT_EQ(victim->link.plus_link, 0u);
    hbt_node *in_place = parent == nullptr ? root
                         : c.victim < key_of(parent) ? minus_child(parent) : plus_child(parent);
    ASSERT_NE(in_place, nullptr);
    EXPECT_EQ(key_of(in_place), c.moved) << "victim " << c.victim;
    hbt_validate(root);
    std::vector<int> want;
    for (int k : c.keys)
      if (k != c.victim) want.push_back(k);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(walk(root), want);
  }
}

TEST(Hbtree, DeletingTheOnlyNodeEmptiesTheTree) {
  rec r{1, {}};
  hbt_node *root = nullptr;
  hbt_insert(&root, &r.link, cmp_nodes);
  hbt_delete(&root, &r.link, cmp_nodes);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(hbt_validate(root), 0);
}

class HbtreeModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(HbtreeModel, RandomOperationsMatchAModel) {
  constexpr int kKeys = 600;
  std::vector<rec> recs(kKeys);
  for (int i = 0; i < kKeys; i++) recs[i].key = i;
  // Tells for each key whether its record is linked now. The set holds the same keys in order, for
  // comparison with the walk.
  std::vector<bool> in(kKeys);
  std::set<int> model;
  hbt_node *root = nullptr;
  std::mt19937 rng(GetParam());
  for (int step = 0; step < 6000; step++) {
    int k = static_cast<int>(rng() % kKeys);
    // Lean towards insertion early, towards deletion late, so the tree
    // grows deep and then drains through every deletion shape.
    bool want_insert = (rng() % 100) < (step < 3000 ? 65u : 35u);
    if (want_insert) {
      // A key already present is tried with a second record, because recs[k] is linked and its
      // links must not be touched. The refused record can safely go out of scope.
      rec dup{k, {}};
      int got = hbt_insert(&root, in[k] ? &dup.link : &recs[k].link, cmp_nodes);
      ASSERT_EQ(got, in[k] ? 0 : 1) << "step " << step;
      in[k] = true;
      model.insert(k);
    } else if (in[k]) {
      hbt_delete(&root, &recs[k].link, cmp_nodes);
      in[k] = false;
      model.erase(k);
    }
    int h = hbt_validate(root);
    // An AVL tree of n nodes is at most 1.44 log2(n + 2) high.
    ASSERT_LE(h, 1.45 * std::log2(model.size() + 2.0)) << "step " << step;
    ASSERT_EQ(walk(root), std::vector<int>(model.begin(), model.end())) << "step " << step;
    hbt_node *mx = hbt_max_element(root);
    // Keys start at 0, so -1 can stand for an empty tree on both sides.
    ASSERT_EQ(mx ? key_of(mx) : -1, model.empty() ? -1 : *model.rbegin());
  }
}

// Fixed seeds make a failing step repeatable.
INSTANTIATE_TEST_SUITE_P(Seeds, HbtreeModel, ::testing::Values(20261215u, 7u, 424242u));

struct bad_case {
  const char *name;
  void (*run)();
  const char *message;
};

// 5 is larger than every key, so the search runs off the plus side without meeting an equal one.
void delete_absent() {
  rec r[3] = {{1, {}}, {2, {}}, {3, {}}};
  hbt_node *root = nullptr;
  for (auto &x : r) hbt_insert(&root, &x.link, cmp_nodes);
  rec absent{5, {}};
  hbt_delete(&root, &absent.link, cmp_nodes);
}
// The search does meet key 2, but in a different node from the one passed in, so another assertion
// fires than for an absent key.
void delete_twin() {
  rec r[3] = {{1, {}}, {2, {}}, {3, {}}};
  hbt_node *root = nullptr;
  for (auto &x : r) hbt_insert(&root, &x.link, cmp_nodes);
  rec twin{2, {}};
  hbt_delete(&root, &twin.link, cmp_nodes);
}
// A node without children that claims to lean to the plus side.
void validate_leaf_sign() {
  rec r{1, {}};
  r.link.minus_link = HBT_PLUS;
  hbt_validate(&r.link);
}
// The root is 1 with 2 as its plus child. Masking with ~3 keeps the child pointer and changes only
// the sign.
void validate_wrong_lean() {
  rec r[2] = {{1, {}}, {2, {}}};
  hbt_node *root = nullptr;
  for (auto &x : r) hbt_insert(&root, &x.link, cmp_nodes);
  root->minus_link = (root->minus_link & ~uintptr_t{3}) | HBT_MINUS;
  hbt_validate(root);
}
// The root is 2 with just a minus child, yet its sign says balanced.
void validate_minus_heavy() {
  rec r[2] = {{2, {}}, {1, {}}};
  hbt_node *root = nullptr;
  for (auto &x : r) hbt_insert(&root, &x.link, cmp_nodes);
  root->minus_link = (root->minus_link & ~uintptr_t{3}) | HBT_EQUAL;
  hbt_validate(root);
}
void validate_balanced_sign() {
  rec r[3] = {{2, {}}, {1, {}}, {3, {}}};
  hbt_node *root = nullptr;
  for (auto &x : r) hbt_insert(&root, &x.link, cmp_nodes);
  root->minus_link = (root->minus_link & ~uintptr_t{3}) | HBT_MINUS;
  hbt_validate(root);
}
// The root has only a minus child but claims to be heavier on the plus side. Inserting 3 there
// would make a side grow that is already marked as the higher one.
void insert_under_wrong_sign() {
  rec r[3] = {{2, {}}, {1, {}}, {3, {}}};
  hbt_node *root = nullptr;
  hbt_insert(&root, &r[0].link, cmp_nodes);
  hbt_insert(&root, &r[1].link, cmp_nodes);
  root->minus_link = (root->minus_link & ~uintptr_t{3}) | HBT_PLUS;  // leans the wrong way
  hbt_insert(&root, &r[2].link, cmp_nodes);
}
// The links are set by hand because insertion would have rotated this chain. Key 3 has a minus
// side of height 2 and an empty plus side, a difference no sign can express.
void validate_too_deep() {
  rec r[3] = {{3, {}}, {2, {}}, {1, {}}};
  r[0].link.minus_link = reinterpret_cast<uintptr_t>(&r[1].link) | HBT_MINUS;
  r[1].link.minus_link = reinterpret_cast<uintptr_t>(&r[2].link) | HBT_MINUS;
  hbt_validate(&r[0].link);
}

// Each case runs in a child process, so its panic and its broken tree do not reach the next one.
// The messages are regular expressions, hence the escaped brackets, and naming the exact assertion
// shows that the intended check fired and not an earlier one.
TEST(HbtreeDeathTest, InternalErrorsPanicWithTheAssertionForm) {
  const bad_case cases[] = {
      {"absent", delete_absent, R"(Assertion desc \(file \.\./\.\./\.\./\.\./src/sys/libkern/hbtree, line 1233\) failed!)"},
      {"twin", delete_twin, R"(Assertion res \(file .*hbtree, line 1224\) failed!)"},
      {"leaf", validate_leaf_sign, R"(Assertion hbt_sign\(node\) == HBT_EQUAL \(file .*hbtree, line 957\) failed!)"},
      {"lean", validate_wrong_lean, R"(Assertion hbt_sign\(node\) == HBT_PLUS \(file .*hbtree, line 976\) failed!)"},
      {"minus", validate_minus_heavy, R"(Assertion hbt_sign\(node\) == HBT_MINUS \(file .*hbtree, line 980\) failed!)"},
      {"equal", validate_balanced_sign, R"(Assertion hbt_sign\(node\) == HBT_EQUAL \(file .*hbtree, line 984\) failed!)"},
      {"grow", insert_under_wrong_sign, R"(Assertion sign != dir \(file .*hbtree, line 471\) failed!)"},
      {"deep", validate_too_deep, R"(Assertion FALSE \(file .*hbtree, line 988\) failed!)"},
  };
  for (auto &c : cases) EXPECT_DEATH(c.run(), c.message) << c.name;
}

}  // namespace
