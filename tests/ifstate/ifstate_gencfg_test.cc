// The generic configuration store over the change queue: major types and
// their slots, dependencies and delete-pending nodes, proxies of units,
// kept blobs, walks within a major type, a backup's replicated adds, ids
// held until every client saw the delete, the client-type masks and the
// statistics text.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "idl/gencfg_idl.h"
#include "ifstate_fixture.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_gencfg.h"
#include "sys/errno.h"

using namespace ifst;

namespace {

// The defaults describe a complete request: key "k" under major 2, minor 1, with a four-byte blob.
// A test sets just the fields it cares about, so two untouched specs name the same node and the
// second add of them collides.
struct blob_spec {
  uint16_t major = 2, minor = 1;
  uint32_t flags = GENCFG_F_KEY;
  std::string key = "k", blob = "blob";
  uint32_t id = 0;
  std::vector<gencfg_depinfo> deps;
};

class ifstate_gencfg : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // The store puts its records on the engine's change queue, so the engine must be running
    // first. qrv_cap_p outlives a test, which is why replica is set to 0 here as well as in the
    // teardown.
    rts_gencfg_ifstate_init(nullptr);
    gencfg_reset();
    qrv_cap_p->replica = 0;
  }
  void TearDown() override {
    // A test may leave replica at 1. It goes back to 0 before the deletes below so that they run
    // as on an engine that owns its state.
    qrv_cap_p->replica = 0;
    // A deleted node's record stays, and keeps its id, until the clients that saw the node have
    // read the delete. Closing the clients first means the deletes below wait for no reader.
    for (auto &c : clients)
      if (c->cl != nullptr) {
        rts_ifstate_client_close(c->cl);
        c->cl = nullptr;
      }
    // Dependents first: each pass deletes the nodes nothing depends on.
    for (int pass = 0; pass < 8; pass++) {
      // The list is rebuilt in each pass because a delete can lower another node's dependent count
      // to zero and make it deletable. Proxies are skipped: they go with their last dependent. The
      // limit of eight passes turns a node that cannot be deleted into a failed expectation below
      // instead of an endless loop.
      std::vector<gencfg_t *> all = walk_all();
      if (all.empty()) break;
      for (gencfg_t *n : all)
        if (n->gencfg_dependents == 0 && n->gencfg_major_type != GENCFG_MAJOR_PROXY) (void)del(n);
    }
    EXPECT_TRUE(walk_all().empty());
    // Just the tests with units create this table, so it is usually null. It goes after the nodes,
    // and the pointer is cleared so that the next test starts without one.
    if (iftable[0] != nullptr) {
      (void)itable32_destroy(iftable[0]);
      kern_free(iftable[0], M_ITABLE32);
      iftable[0] = nullptr;
    }
    Engine::TearDown();
    gencfg_reset();
  }
  // Collects nodes from two indexes, since neither is enough alone: keyed nodes hang in the
  // patricia tree, while nodes added by id alone are found in the id table.
  static std::vector<gencfg_t *> walk_all() {
    std::vector<gencfg_t *> out;
    // The tree links nodes through their embedded gencfg_keynode, so the offset of that member is
    // subtracted to get back to the node. Passing null starts at the first entry.
    for (struct patnode *p = patricia_find_next(&gencfg_root, nullptr); p != nullptr;
         p = patricia_find_next(&gencfg_root, p))
      out.push_back(reinterpret_cast<gencfg_t *>(reinterpret_cast<char *>(p) - offsetof(gencfg_t, gencfg_keynode)));
    uint32_t id = 0, prev = 0;
    bool first = true;
    // The first call passes null for "from the start"; later calls pass the previous id. A null
    // start is needed because a start value of 0 would itself be taken as an id.
    while (auto *n = static_cast<gencfg_t *>(
               itable32_getnext(gencfg_id_table, first ? nullptr : &prev, &id, ITABLE_WALK_ALL))) {
      first = false;
      prev = id;
      // A node added with both an id and a key was already collected from the tree; skipping it
      // here keeps the counts that tests compare exact.
      if (!(n->gencfg_flags & GENCFG_F_KEY)) out.push_back(n);
    }
    return out;
  }
  // The request borrows the key, blob and dependency pointers from the spec and copies nothing, so
  // the spec must stay alive and unchanged until the request has run. Lengths leave out the
  // strings' terminators.
  static gencfg_req req_of(int op, const blob_spec &b) {
    gencfg_req r = {};
    r.gr_op = static_cast<uint8_t>(op);
    r.gr_flags = b.flags;
    r.gr_major = b.major;
    r.gr_minor = b.minor;
    r.gr_id = b.id;
    r.gr_key = reinterpret_cast<const uint8_t *>(b.key.data());
    r.gr_key_len = static_cast<uint32_t>(b.key.size());
    r.gr_blob = reinterpret_cast<const uint8_t *>(b.blob.data());
    r.gr_blob_len = static_cast<uint32_t>(b.blob.size());
    r.gr_deps = b.deps.data();
    r.gr_ndeps = static_cast<uint32_t>(b.deps.size());
    return r;
  }
  // The node pointer starts as null and is handed out on failure too, so a caller's earlier
  // pointer is overwritten even when the request returns an error.
  int run(int op, const blob_spec &b, gencfg_t **out = nullptr) {
    gencfg_t *n = nullptr;
    gencfg_req r = req_of(op, b);
    int e = gencfg_request(&r, &n, nullptr);
    if (out != nullptr) *out = n;
    return e;
  }
  gencfg_t *get(const blob_spec &b) {
    gencfg_t *n = nullptr;
    return run(RTM_OP_GET, b, &n) == 0 ? n : nullptr;
  }
  // Deletes through an ordinary request rebuilt from the node. Of the node's flags just the two
  // that say how to look it up are kept, because others, such as the pending or dependency flags,
  // do not belong in a delete.
  int del(gencfg_t *n) {
    blob_spec b;
    b.major = n->gencfg_major_type;
    b.minor = n->gencfg_minor_type;
    b.flags = n->gencfg_flags & (GENCFG_F_ID | GENCFG_F_KEY);
    b.id = n->gencfg_id;
    // Four bytes precede the key text in gencfg_key, and gencfg_keylen does not count them. A key
    // "k" therefore has length 1 and its letter at offset 4. The bytes are copied, so the request
    // does not point into the node being deleted.
    b.key.assign(reinterpret_cast<const char *>(n->gencfg_key != nullptr ? n->gencfg_key + 4 : nullptr),
                 n->gencfg_key != nullptr ? n->gencfg_keylen : 0);
    b.blob.clear();
    return run(RTM_OP_DELETE, b);
  }
  // A dependency on another blob by its key.
  static gencfg_depinfo on_blob(uint16_t major, uint16_t minor, std::string &key) {
    // The entry points into the caller's string, which is why the key is taken by non-const
    // reference: a temporary would be gone before the request reads it.
    return {GENCFG_DEP_RESOLVED | GENCFG_DEP_BY_KEY, GENCFG_KIND_BLOB, major, minor, 0,
            reinterpret_cast<uint8_t *>(key.data()), static_cast<uint32_t>(key.size())};
  }
  static void drain(client *c) {
    while (rts_ifstate *r = rts_ifstate_get_next(c->cl)) rts_ifstate_dispose(r, c->cl);
  }
  // Returns a reference to the live counters. A test that compares before and after must copy the
  // value first.
  const gencfg_blob_stats_t &stats(int slot) { return gencfg_blob_stats[slot]; }
};

TEST_F(ifstate_gencfg, MajorTypesAndTheirSlots) {
  // Rows run in order on one store, and the counts depend on it: 0x8000 and 0xffff share slot 24,
  // so the first add there gives 1 and the second 2. A slot of -1 means no counter is checked.
  struct {
    uint16_t major;
    int op;
    int error;
    int slot;
  } cases[] = {
      {24, RTM_OP_ADD, EOPNOTSUPP, -1},     {0x7fff, RTM_OP_ADD, EOPNOTSUPP, -1}, {0x8000, RTM_OP_ADD, 0, 24},
      {0xffff, RTM_OP_ADD, 0, 24},          {0, RTM_OP_ADD, EOPNOTSUPP, -1},      {0, RTM_OP_GET, EOPNOTSUPP, -1},
      {0, RTM_OP_GETNEXT, ENOENT, -1},      {13, RTM_OP_ADD, EOPNOTSUPP, -1},     {23, RTM_OP_ADD, 0, 23},
  };
  for (auto &c : cases) {
    blob_spec b;
    b.major = c.major;
    // The walk for major 0 is confined to that major. Nodes of 0x8000 and 0xffff already exist by
    // then, yet it ends with ENOENT.
    b.flags = GENCFG_F_KEY | (c.op == RTM_OP_GETNEXT ? GENCFG_F_WALK_MAJOR : 0);
    EXPECT_EQ(run(c.op, b), c.error) << c.major << " op " << c.op;
    if (c.slot >= 0) EXPECT_EQ(stats(c.slot).adds, c.major == 0xffff ? 2u : 1u) << c.major;
  }
  // Majors from 24 to 0x7fff have no slot, so both ends of that gap are refused. Major 13 has a
  // slot but no handler at first, which is why its add failed above and succeeds after the
  // install.
  EXPECT_EQ(rts_gencfg_set_majortype_handler(24, &default_gencfg_procs), EINVAL);
  EXPECT_EQ(rts_gencfg_set_majortype_handler(0x7fff, &default_gencfg_procs), EINVAL);
  EXPECT_EQ(rts_gencfg_set_majortype_handler(13, &default_gencfg_procs), 0);
  blob_spec b;
  b.major = 13;
  EXPECT_EQ(run(RTM_OP_ADD, b), 0) << "an installed major type takes adds";
  // Naming 0x9000 changes the handler for the whole shared slot, so an add to 0x8001 is refused
  // although that major was not mentioned.
  EXPECT_EQ(rts_gencfg_set_majortype_handler(0x9000, &rdonly_gencfg_procs), 0);
  b.major = 0x8001;
  b.key = "other";
  EXPECT_EQ(run(RTM_OP_ADD, b), EOPNOTSUPP) << "slot 24 is now read-only";
  gencfg_t *n = nullptr;
  b.key = "k";
  b.major = 0xffff;
  EXPECT_EQ(run(RTM_OP_GET, b, &n), 0) << "reads still work";
  // Slot 24 gets its default handler back before the teardown deletes the nodes of 0x8000 and
  // 0xffff.
  rts_gencfg_set_majortype_handler(0x8000, &default_gencfg_procs);
}

TEST_F(ifstate_gencfg, ADependedOnBlobStaysPendingUntilItsDependentGoes) {
  blob_spec a;
  a.key = "target";
  ASSERT_EQ(run(RTM_OP_ADD, a), 0);
  blob_spec b;
  b.key = "dependent";
  b.flags = GENCFG_F_KEY | GENCFG_F_DEPS;
  // A separate string that lives to the end of the test, because the dependency entry keeps a
  // pointer into it and is reused by the copy of b further down.
  std::string k = "target";
  b.deps.push_back(on_blob(2, 1, k));
  gencfg_t *dep = nullptr;
  ASSERT_EQ(run(RTM_OP_ADD, b, &dep), 0);
  EXPECT_TRUE(dep->gencfg_flags & GENCFG_F_REFS);
  gencfg_t *t = get(a);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->gencfg_dependents, 1u);
  EXPECT_EQ(dep->gencfg_deps[0].gd_target, t);
  // The node's array holds one entry more than it has dependencies: the last has kind END and
  // stops a scan.
  EXPECT_EQ(dep->gencfg_deps[1].gd_kind, GENCFG_KIND_END);

  // The delete reports success although the node survives: with one dependent left it is just
  // marked pending, and the count of pending nodes rises to 1.
  EXPECT_EQ(del(t), 0);
  ASSERT_EQ(get(a), t) << "still found";
  EXPECT_TRUE(t->gencfg_flags & GENCFG_F_DELPEND);
  EXPECT_EQ(stats(2).pending, 1u);
  EXPECT_EQ(del(t), 0) << "deleting again leaves it pending once";
  EXPECT_EQ(stats(2).pending, 1u);

  // Removing the dependent lowers the target's count from 1 to 0, and since the target is already
  // pending it is deleted in the same step. That gives two deletes for two adds.
  EXPECT_EQ(del(dep), 0);
  EXPECT_EQ(get(a), nullptr) << "the dependent took its target along";
  EXPECT_EQ(get(b), nullptr);
  EXPECT_EQ(stats(2).adds, 2u);
  EXPECT_EQ(stats(2).deletes, 2u);
  EXPECT_EQ(stats(2).pending, 0u);
  EXPECT_EQ(stats(2).data_size, 0u);
  EXPECT_EQ(stats(2).total_size, 0u) << "every byte counted at the add is given back";

  // A kernel dependency whose target is missing refuses the add.
  blob_spec c = b;
  // The copy still depends on the key "target", which has just been deleted, so the lookup of the
  // dependency fails before a node is made.
  c.key = "lonely";
  EXPECT_EQ(run(RTM_OP_ADD, c), ENOENT);
  c.deps[0].flags = 0;
  c.deps[0].kind = 50;
  EXPECT_EQ(run(RTM_OP_ADD, c), EINVAL) << "kinds 50 and above";
  EXPECT_EQ(get(c), nullptr);
}

TEST_F(ifstate_gencfg, AUnitsProxyGoesPendingWithTheUnitAndWithItsLastDependent) {
  iftable[0] = itable32_create(1, 0);
  ifl_t ifl = {};
  ifl.ifl_index = 7;
  // The generation is part of the proxy's identity: a unit created later at index 7 with another
  // generation would get a different key, and so could not be mistaken for this one.
  ifl.ifl_gennum = 0x1234;
  uint32_t idx = 7;
  ASSERT_EQ(itable32_insert(iftable[0], &ifl, &idx), 0);
  uint32_t key = 7;
  blob_spec b;
  b.flags = GENCFG_F_ID | GENCFG_F_DEPS;
  // The request names the unit by its four-byte index alone. The store finds the unit in
  // iftable[0] and makes the proxy itself, which is why the unit must be in the table before the
  // add.
  b.deps.push_back({GENCFG_DEP_RESOLVED, GENCFG_KIND_IFL, 0, 0, 0, reinterpret_cast<uint8_t *>(&key), 4});
  gencfg_t *n = nullptr;
  ASSERT_EQ(run(RTM_OP_ADD, b, &n), 0);
  gencfg_t *proxy = n->gencfg_deps[0].gd_target;
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->gencfg_major_type, GENCFG_MAJOR_PROXY);
  EXPECT_EQ(proxy->gencfg_minor_type, GENCFG_KIND_IFL);
  EXPECT_EQ(proxy->gencfg_flags, GENCFG_F_KEY | GENCFG_F_DEPS);
  ASSERT_EQ(proxy->gencfg_keylen, 8);
  uint32_t words[2];
  memcpy(words, proxy->gencfg_key + 4, 8);
  EXPECT_EQ(words[0], 7u);
  EXPECT_EQ(words[1], 0x1234u) << "the unit's generation is part of the key";
  EXPECT_EQ(n->gencfg_deps[0].gd_keylen, 8) << "the entry takes the proxy's key";
  EXPECT_EQ(stats(1).adds, 1u);

  // The unit is going away, but n still depends on its proxy, so the proxy turns pending just as a
  // blob with dependents does. The dependent's own entry then shows the pending flag.
  gencfg_proxy_mark_delete(GENCFG_KIND_IFL, &ifl);
  EXPECT_TRUE(proxy->gencfg_flags & GENCFG_F_DELPEND);
  EXPECT_EQ(stats(1).pending, 1u);
  gencfg_proxy_get_dep(n->gencfg_deps, n->gencfg_ndeps);
  EXPECT_TRUE(n->gencfg_deps[0].gd_flags & GENCFG_DEP_PENDING);

  // Dropping the dependency deletes the proxy.
  blob_spec none = b;
  // The node was added without a key, so the change must carry the id the store assigned.
  // GENCFG_F_DEPS with an empty list replaces the old dependencies with none.
  none.id = n->gencfg_id;
  none.deps.clear();
  ASSERT_EQ(run(RTM_OP_CHANGE, none), 0);
  EXPECT_EQ(stats(1).deletes, 1u);
  EXPECT_EQ(stats(1).pending, 0u);
  EXPECT_EQ(walk_all().size(), 1u) << "only the blob is left";
  // The table holds a pointer to ifl, a local variable, so the entry must go before the test
  // returns.
  itable32_remove(iftable[0], &idx);
}

TEST_F(ifstate_gencfg, ChangesKeepOrReplaceTheBlob) {
  blob_spec b;
  b.blob = "12345678";
  gencfg_t *n = nullptr;
  ASSERT_EQ(run(RTM_OP_ADD, b, &n), 0);
  const uint32_t data0 = stats(2).data_size;
  // With GENCFG_F_KEEP_BLOB the "x" in the request is ignored: the node keeps its eight bytes,
  // while the operation still counts as a change.
  b.flags = GENCFG_F_KEY | GENCFG_F_KEEP_BLOB;
  b.blob = "x";
  ASSERT_EQ(run(RTM_OP_CHANGE, b), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(n->gencfg_blob), n->gencfg_blob_len), "12345678");
  EXPECT_EQ(stats(2).changes, 1u);
  EXPECT_EQ(stats(2).data_size, data0) << "delta 0";
  b.flags = GENCFG_F_KEY;
  ASSERT_EQ(run(RTM_OP_CHANGE, b), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(n->gencfg_blob), n->gencfg_blob_len), "x");
  // Eight bytes became one, so the size drops by 7. The node is changed in place, so n stays valid
  // across both changes.
  EXPECT_EQ(stats(2).data_size, data0 - 7);
  b.key = "absent";
  EXPECT_EQ(run(RTM_OP_CHANGE, b), ENOENT);
  EXPECT_EQ(run(RTM_OP_ADD, blob_spec{}), EEXIST);
}

TEST_F(ifstate_gencfg, GetNextWalksWithinTheRequestsRange) {
  // Added out of order on purpose of the walk: results must follow major, minor and key, not the
  // order of the adds.
  const struct {
    uint16_t major, minor;
    const char *key;
  } nodes[] = {{5, 2, "b"}, {6, 1, "a"}, {5, 1, "z"}, {5, 1, "c"}, {4, 9, "q"}};
  for (auto &n : nodes) {
    blob_spec b;
    b.major = n.major;
    b.minor = n.minor;
    b.key = n.key;
    ASSERT_EQ(run(RTM_OP_ADD, b), 0);
  }
  auto walk = [&](uint16_t major, uint16_t minor, uint32_t flag) {
    std::vector<std::string> seen;
    blob_spec b;
    b.major = major;
    b.minor = minor;
    b.flags = GENCFG_F_KEY | flag;
    b.key = "";
    gencfg_t *n = nullptr;
    // The request doubles as the cursor. The empty key starts before the first node, and each
    // result's major, minor and key are put back so that the next call continues after it.
    while (run(RTM_OP_GETNEXT, b, &n) == 0) {
      seen.push_back(std::to_string(n->gencfg_major_type) + "/" + std::to_string(n->gencfg_minor_type) + "/" +
                     std::string(reinterpret_cast<char *>(n->gencfg_key + 4), n->gencfg_keylen));
      b.key.assign(reinterpret_cast<char *>(n->gencfg_key + 4), n->gencfg_keylen);
      b.major = n->gencfg_major_type;
      b.minor = n->gencfg_minor_type;
      // A walk that failed to advance would otherwise loop for ever; eleven results are more than
      // the five nodes can give.
      if (seen.size() > 10) break;
    }
    return seen;
  };
  std::vector<std::string> m5 = walk(5, 0, GENCFG_F_WALK_MAJOR);
  ASSERT_EQ(m5.size(), 3u);
  for (auto &s : m5) EXPECT_EQ(s.substr(0, 2), "5/");
  // Without a walk flag the walk stays within both major and minor, so 5/2/b, which the walk of
  // major 5 includes, is left out here.
  EXPECT_EQ(walk(5, 1, 0), (std::vector<std::string>{"5/1/c", "5/1/z"}));
  EXPECT_EQ(walk(0, 0, GENCFG_F_WALK_ALL).size(), 5u);
}

TEST_F(ifstate_gencfg, ABackupTakesTheMastersIdsAndRefusesWhatBreaksReplication) {
  client *c = open(IFSTATE_CLIENT_PFE_PEER, 1ull << RTS_IFSTATE_GENCFG);
  blob_spec held;
  held.flags = GENCFG_F_ID;
  gencfg_t *n = nullptr;
  ASSERT_EQ(run(RTM_OP_ADD, held, &n), 0);
  // The id is copied out before the delete, since n must not be read afterwards. The same request
  // is refused below and accepted at the end, with nothing changed but what the client has read.
  held.id = n->gencfg_id;
  drain(c);              // the client saw the add,
  ASSERT_EQ(del(n), 0);  // so the record holds the id until it sees the delete
  qrv_cap_p->replica = 1;  // a backup engine that receives replicated state
  EXPECT_EQ(run(RTM_OP_ADD, held), EINVAL) << "the id is still held by the deleted node's record";
  blob_spec b;
  b.flags = GENCFG_F_ID;
  b.id = 40;
  ASSERT_EQ(run(RTM_OP_ADD, b, &n), 0);
  EXPECT_EQ(n->gencfg_id, 40u);
  EXPECT_EQ(run(RTM_OP_ADD, b), EEXIST) << "the same id names the same node";
  // On an engine that owns its state an id of 0 asks for one to be assigned. A backup must use the
  // id it is sent, so 0 is an error here.
  blob_spec z = b;
  z.id = 0;
  EXPECT_EQ(run(RTM_OP_ADD, z), EINVAL) << "no id";
  // A dependency on a unit whose proxy has not arrived.
  iftable[0] = itable32_create(1, 0);
  ifl_t ifl = {};
  ifl.ifl_index = 9;
  uint32_t idx = 9;
  ASSERT_EQ(itable32_insert(iftable[0], &ifl, &idx), 0);
  blob_spec d;
  d.flags = GENCFG_F_KEY | GENCFG_F_DEPS;
  d.deps.push_back({GENCFG_DEP_RESOLVED, GENCFG_KIND_IFL, 0, 0, 0, reinterpret_cast<uint8_t *>(&idx), 4});
  // Outside replication the store would make the missing proxy itself. A backup refuses instead,
  // because the proxy has to arrive with its own id.
  EXPECT_EQ(run(RTM_OP_ADD, d), EINVAL);
  // The two adds are the first held node and node 40; the refused requests left no trace in the
  // counters.
  EXPECT_EQ(stats(2).adds, 2u) << "the store is unchanged";
  EXPECT_EQ(stats(1).adds, 0u) << "no proxy was made here";
  EXPECT_EQ(walk_all().size(), 1u);
  drain(c);
  EXPECT_EQ(run(RTM_OP_ADD, held), 0) << "free once every client saw the delete";
  itable32_remove(iftable[0], &idx);
}

TEST_F(ifstate_gencfg, AnIdIsHeldUntilEveryClientSawTheDelete) {
  client *c = open(IFSTATE_CLIENT_PFE_PEER, 1ull << RTS_IFSTATE_GENCFG);
  blob_spec b;
  b.flags = GENCFG_F_ID | GENCFG_F_KEY;
  gencfg_t *n = nullptr;
  ASSERT_EQ(run(RTM_OP_ADD, b, &n), 0);
  const uint32_t id = n->gencfg_id;
  drain(c);  // an add the client never saw would be cancelled by the delete
  ASSERT_EQ(del(n), 0);
  // The client has not read the delete yet. The key belongs to the node and is free at once, but
  // the id belongs to the record, so this add gets a different one.
  ASSERT_EQ(run(RTM_OP_ADD, b, &n), 0) << "the key is free again";
  EXPECT_NE(n->gencfg_id, id) << "the id is not";
  const uint32_t id2 = n->gencfg_id;
  drain(c);
  ASSERT_EQ(del(n), 0);
  drain(c);
  ASSERT_EQ(run(RTM_OP_ADD, b, &n), 0);
  EXPECT_EQ(n->gencfg_id, id) << "once the record went, the lowest id is taken again";
  (void)id2;
}

TEST_F(ifstate_gencfg, FlagsChooseTheClientTypesThatSeeANode) {
  // Peers of the three peer types (daemons read through routing sockets,
  // whose masks the socket tests see).
  client *cl[4] = {};
  // Index 0 stays null so that a client's index equals its type and can be used directly as a bit
  // number in the masks.
  for (uint32_t t = 1; t < 4; t++) cl[t] = open(t, 1ull << RTS_IFSTATE_GENCFG);
  const struct {
    uint32_t flags;
    uint64_t mask;
  } cases[] = {{0, 15}, {GENCFG_F_NO_RE, 13}, {GENCFG_F_NO_PFE, 11}, {GENCFG_F_NO_PFE | GENCFG_F_NO_RE, 9}};
  // Bit t of a mask stands for client type t. The full mask is 15; NO_RE clears bit 1 and gives
  // 13, NO_PFE clears bit 2 and gives 11, and both together give 9.
  int i = 0;
  for (auto &c : cases) {
    EXPECT_EQ(rts_gencfg_calcu_peer_mask(c.flags), c.mask);
    blob_spec b;
    b.key = "n" + std::to_string(i++);
    b.flags = GENCFG_F_KEY | c.flags;
    gencfg_t *n = nullptr;
    ASSERT_EQ(run(RTM_OP_ADD, b, &n), 0);
    for (uint32_t t = 1; t < 4; t++)
      EXPECT_EQ((rts_ifstate_ops(n->gencfg_ifs, cl[t]->cl) & IFS_OPS_ADD) != 0, ((c.mask >> t) & 1) != 0)
          << "flags " << c.flags << " client type " << t;
  }
  // Clients that resynchronise are not sent what their flags exclude.
  std::vector<gencfg_t *> nodes = walk_all();
  ASSERT_EQ(nodes.size(), 4u);
  client *resync[4] = {};
  // Opened after the nodes exist, with resync set, so what they are offered comes from
  // resynchronising and not from the announcement the first three clients got.
  for (uint32_t t = 1; t < 4; t++) resync[t] = open(t, 1ull << RTS_IFSTATE_GENCFG, 0, 1);
  for (gencfg_t *n : nodes) {
    // Announced to service cards, but not resent to one that resynchronises.
    uint64_t mask = rts_gencfg_calcu_peer_mask(n->gencfg_flags);
    if (n->gencfg_flags & GENCFG_F_NO_PFE) mask &= ~(1ull << IFSTATE_CLIENT_PIC_PEER);
    for (uint32_t t = 1; t < 4; t++)
      EXPECT_EQ((rts_ifstate_ops(n->gencfg_ifs, resync[t]->cl) & IFS_OPS_ADD) != 0, ((mask >> t) & 1) != 0)
          << "resynchronised, flags " << n->gencfg_flags << " client type " << t;
  }
  blob_spec p;
  p.key = "private";
  p.flags = GENCFG_F_KEY | GENCFG_F_PRIVATE;
  gencfg_t *n = nullptr;
  ASSERT_EQ(run(RTM_OP_ADD, p, &n), 0);
  EXPECT_TRUE(n->gencfg_ifs->rts_ifs_ident.flags & IFS_PRIVATE);
}

TEST_F(ifstate_gencfg, StatisticsTextHasOneLinePerSlotAndATotal) {
  blob_spec b;
  b.blob = "123";
  ASSERT_EQ(run(RTM_OP_ADD, b), 0);
  // Major 0x8002 falls into the shared slot 24, which has no name, while the first blob counts
  // under slot 2.
  b.major = 0x8002;
  ASSERT_EQ(run(RTM_OP_ADD, b), 0);
  char buf[GENCFG_STATS_BUFLEN];
  int len = gencfg_stats_render(buf, sizeof buf);
  std::string text(buf, static_cast<size_t>(len));
  const std::string head = "\n              Type   Add Deletes Change Pending Data Size Total size\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  int lines = 0;
  for (char ch : text) lines += ch == '\n';
  // Slots without activity get a line as well, so the count is fixed: 2 + 24 + 1 = 27.
  EXPECT_EQ(lines, 2 + 24 + 1) << text;  // the header's two newlines, slots 1-24, the total
  char line[128];
  // 3 blob bytes + 1 key byte + 5 around it.
  snprintf(line, sizeof line, "%18s%6u%8u%7u%8u%10lu%11lu\n", "Gencfg Blob", 1u, 0u, 0u, 0u, 3ul, 9ul);
  EXPECT_NE(text.find(line), std::string::npos) << text;
  snprintf(line, sizeof line, "%18s%6u%8u%7u%8u%10lu%11lu\n", "(null)", 1u, 0u, 0u, 0u, 3ul, 9ul);
  EXPECT_NE(text.find(line), std::string::npos) << "slot 24 has no name";
  snprintf(line, sizeof line, "%18s%6u%8u%7u%8u%10lu%11lu\n", "--Total--", 2u, 0u, 0u, 0u, 6ul, 18ul);
  EXPECT_NE(text.find(line), std::string::npos) << text;
}

}  // namespace
