// The change queue against a plain model: random adds, changes and deletes
// of objects in trees, read by 1-63 clients at random paces. Every read
// must make sense for what the client already knows (adds of new objects,
// changes and deletes of known ones, parents first, the latest state), a
// client that has caught up knows exactly the live objects it wants, and
// once every client has caught up no deleted record and no reference is
// left.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "ifstate_fixture.h"

using namespace ifst;

namespace {

struct model_client {
  client *c;
  uint64_t interests;
  bool suppress;
  std::map<int, uint32_t> known;  // id -> version seen
  std::set<int> this_pass;        // ids read since the last change to the chain
};

class ifstate_model : public Engine, public ::testing::WithParamInterface<uint32_t> {
 public:
  std::mt19937 rng;
  std::vector<model_client> mcs;
  std::map<int, obj *> live;

  int rand(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  std::map<int, uint8_t> types;  // every object ever made
  std::map<int, int> parent_of;  // 0 for none

  bool wants_id(const model_client &m, int id) const { return m.interests & (1ull << types.at(id)); }

  bool descends_from(int id, int ancestor) const {
    for (int p = parent_of.at(id); p != 0; p = parent_of.at(p))
      if (p == ancestor) return true;
    return false;
  }

  void mutated() {
    for (auto &m : mcs) m.this_pass.clear();
  }

  void add() {
    std::vector<obj *> parents;
    for (auto &[id, o] : live)
      if (types[id] == kType) parents.push_back(o);
    obj *parent = (!parents.empty() && rand(3) != 0) ? parents[rand(parents.size())] : nullptr;
    uint8_t type = parent != nullptr && rand(2) ? kLeafType : kType;
    obj *o = make(type, parent);
    types[o->id] = type;
    parent_of[o->id] = parent != nullptr ? parent->id : 0;
    live[o->id] = o;
    mutated();
  }

  void change_one() {
    auto it = live.begin();
    std::advance(it, rand(live.size()));
    change(it->second);
    mutated();
  }

  // Deletes an object and, children first, everything under it.
  void delete_tree(obj *o) {
    std::vector<obj *> kids;
    for (auto &[id, k] : live)
      if (parent_of[id] == o->id) kids.push_back(k);
    for (obj *k : kids) delete_tree(k);
    live.erase(o->id);
    remove(o);
  }

  void delete_one() {
    auto it = live.begin();
    std::advance(it, rand(live.size()));
    delete_tree(it->second);
    mutated();
  }

  // Reads up to n records for one client, checking each against its model.
  void read_some(model_client &m, int n) {
    size_t before = m.c->got.size();
    read(m.c, n);
    for (size_t i = before; i < m.c->got.size(); i++) {
      const read_event e = m.c->got[i];
      SCOPED_TRACE(testing::Message() << "client " << m.c->cl->rts_ifcl_id << " read " << e);
      ASSERT_TRUE(wants_id(m, e.id));
      ASSERT_TRUE(m.this_pass.insert(e.id).second) << "read twice in one pass";
      bool known = m.known.count(e.id) != 0;
      if (e.op == 3) {
        ASSERT_TRUE(known) << "delete of an object the client never saw";
        ASSERT_EQ(live.count(e.id), 0u);
        m.known.erase(e.id);
        if (m.suppress)
          for (auto it = m.known.begin(); it != m.known.end();)
            it = descends_from(it->first, e.id) ? m.known.erase(it) : std::next(it);
        continue;
      }
      ASSERT_EQ(known, e.op == 2) << "adds are of new objects, changes of known ones";
      ASSERT_EQ(live.count(e.id), 1u);
      ASSERT_EQ(e.version, live[e.id]->version) << "not the latest state";
      int p = parent_of[e.id];
      if (p != 0 && wants_id(m, p)) ASSERT_EQ(m.known.count(p), 1u) << "parent not read first";
      m.known[e.id] = e.version;
    }
  }

  void check_caught_up(model_client &m) {
    std::map<int, uint32_t> expect;
    for (auto &[id, o] : live)
      if (wants_id(m, id)) expect[id] = o->version;
    ASSERT_EQ(m.known, expect) << "client " << m.c->cl->rts_ifcl_id;
    ASSERT_EQ(m.c->cl->rts_ifcl_cursor, nullptr);
  }

  void check_nothing_outlives() {
    ASSERT_EQ(records(), live.size());
    ASSERT_EQ(rts_ifs_stats.without_object, 0u);
    for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) {
      ASSERT_EQ(r->rts_ifs_refcnt, 0);
      ASSERT_EQ(r->rts_ifs_child_refcnt, 0);
      ASSERT_EQ(r->rts_ifs_del, 0u);
    }
  }
};

TEST_P(ifstate_model, EveryClientSeesTheLatestStateOnceDependenciesFirst) {
  rng.seed(GetParam());
  int nclients = 1 + rand(63);
  for (int i = 0; i < nclients; i++) {
    uint64_t interests = 0;
    while (interests == 0) interests = (rand(2) ? 1ull << kType : 0) | (rand(2) ? 1ull << kLeafType : 0);
    bool suppress = rand(2);
    client *c = open(1 + rand(3), interests, suppress);
    ASSERT_NE(c, nullptr);
    mcs.push_back({c, interests, suppress, {}, {}});
  }
  // Clients read at paces of their own: some every step, some rarely.
  std::vector<int> pace(mcs.size());
  for (auto &p : pace) p = 1 + rand(6);
  for (int step = 0; step < 600; step++) {
    int what = rand(10);
    if (live.empty() || (what < 4 && live.size() < 40))
      add();
    else if (what < 8)
      change_one();
    else
      delete_one();
    for (size_t i = 0; i < mcs.size(); i++) {
      if (step % pace[i] == 0) read_some(mcs[i], rand(4));
      if (HasFatalFailure()) return;
    }
    if (step % 50 == 49) {
      for (auto &m : mcs) {
        read_some(m, -1);
        if (HasFatalFailure()) return;
        check_caught_up(m);
        if (HasFatalFailure()) return;
      }
      check_nothing_outlives();
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ifstate_model, ::testing::Values(1u, 2u, 3u, 7u, 42u, 1234u, 99991u, 31337u));

}  // namespace
