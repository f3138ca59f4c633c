// The interface-state change queue on a test kind: what clients read after
// adds, changes and deletes, the broken invariants that stop the system,
// and the life of clients (ids, resynchronisation, interests, walks).

#include <gtest/gtest.h>

#include "ifstate_fixture.h"
#include "kmem_hooks.h"
#include "sys/errno.h"
#include "sys/malloc.h"

using namespace ifst;

namespace {

using events = std::vector<read_event>;

// Adds a way to restart the engine inside one test body. The table-driven test needs it because
// gtest calls SetUp and TearDown once per test, not once per row.
class ifstate_queue : public Engine {
 public:
  // TearDown closes clients and removes objects through these two vectors, so they may be cleared
  // only after it. Clearing objs also restarts the ids, since make() numbers from objs.size() + 1
  // and the rows expect their first object to be 1.
  void reset() {
    TearDown();
    objs.clear();
    clients.clear();
    SetUp();
  }
};

struct edge_row {
  const char *name;
  // Builds the case and returns the client whose reads are checked.
  std::function<client *(ifstate_queue &)> run;
  // An event is {id, op, version}, with op 1 for add, 2 for change and 3 for delete, as
  // Engine::read() codes them. The version counts calls to change(), so {1, 3, 1} is the delete of
  // object 1 after one change.
  events expect;
  std::vector<int> chain_after;  // the chain once the client has read everything
};

// Each row: a scenario, what its client reads, and what is left on the chain.
const edge_row kEdges[] = {
    {"unseen add and delete give nothing and free the record",
     [](ifstate_queue &q) {
       client *c = q.open(IFSTATE_CLIENT_PFE_PEER);
       obj *o = q.make();
       // True means the engine kept no record: the client had not read the add, so add and delete
       // cancel out.
       EXPECT_TRUE(q.remove(o));
       return c;
     },
     {}, {}},
    {"forwarding engine hears the delete of a record that asks for it",
     [](ifstate_queue &q) {
       client *c = q.open(IFSTATE_CLIENT_PFE_PEER);
       obj *o = q.make(kType, nullptr, IFS_NO_ADD_DEL_CANCEL_PFE);
       // False because the record must stay until the client has read the delete; the read in the
       // test body then empties the chain.
       EXPECT_FALSE(q.remove(o));
       return c;
     },
     {{1, 3, 0}}, {}},
    {"the forwarding-engine flag does not keep deletes for a routing-engine peer",
     [](ifstate_queue &q) {
       client *c = q.open(IFSTATE_CLIENT_RE_PEER);
       q.remove(q.make(kType, nullptr, IFS_NO_ADD_DEL_CANCEL_PFE));
       return c;
     },
     {}, {}},
    {"routing-engine peer hears the delete of a record that asks for it",
     [](ifstate_queue &q) {
       client *c = q.open(IFSTATE_CLIENT_RE_PEER);
       q.remove(q.make(kType, nullptr, IFS_NO_ADD_DEL_CANCEL_RE));
       return c;
     },
     {{1, 3, 0}}, {}},
    {"a delete-always client hears every delete",
     [](ifstate_queue &q) {
       client *c = q.open(IFSTATE_CLIENT_PIC_PEER);
       rts_ifstate_client_update_flags(c->cl, IFCL_FLAG_DEL_ALWAYS, 0);
       // The object is made without a flag of its own, so here it is the client's flag that keeps
       // the delete.
       q.remove(q.make());
       return c;
     },
     {{1, 3, 0}}, {}},
    {"add then change is one add of the latest state",
     [](ifstate_queue &q) {
       client *c = q.open();
       obj *o = q.make();
       q.change(o);
       // Each change raises the version, but the add is still unread, so the client gets op 1 with
       // version 2, the state at the time of reading.
       q.change(o);
       return c;
     },
     {{1, 1, 2}}, {1}},
    {"a cursor that passed an object meets it again after a change",
     [](ifstate_queue &q) {
       client *c = q.open();
       obj *a = q.make();
       q.make();
       // Reads just one record, which leaves the cursor past a with the second object still
       // unread.
       EXPECT_EQ(q.read(c, 1), 1);
       // The change moves a to the tail. The client therefore reads object 2 first and then a as a
       // change, and the chain ends as {2, 1}.
       q.change(a);
       return c;
     },
     {{1, 1, 0}, {2, 1, 0}, {1, 2, 1}}, {2, 1}},
    {"change and delete of a seen object fold into one delete",
     [](ifstate_queue &q) {
       client *c = q.open();
       obj *a = q.make();
       q.read(c);
       q.change(a);
       // remove() does not raise the version, so the single delete carries version 1 from the
       // change before it.
       q.remove(a);
       return c;
     },
     {{1, 1, 0}, {1, 3, 1}}, {}},
    {"a dependency is read before the object that needs it",
     [](ifstate_queue &q) {
       obj *p = q.make();
       obj *ch = q.make(kType, p);
       // This leaves the order p, ch; the change of p below then turns it into ch, p. Both objects
       // reach version 1, and reading does not reorder the chain, so it stays {2, 1} although p is
       // read first.
       q.change(ch);
       q.change(p);  // the parent now lies behind its child
       // Opened last and with resync, so the client meets both records in their final order and
       // only the dependency check can bring p forward.
       client *c = q.open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 0, 1);
       return c;
     },
     {{1, 1, 1}, {2, 1, 1}}, {2, 1}},
    {"a suppressing client hears only the parent's delete",
     [](ifstate_queue &q) {
       client *c = q.open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 1);
       obj *p = q.make();
       obj *ch = q.make(kType, p);
       // Both adds must be read first, since the deletes of unseen objects would cancel out and
       // leave nothing to suppress.
       q.read(c);
       q.remove(ch);
       q.remove(p);
       return c;
     },
     {{1, 1, 0}, {2, 1, 0}, {1, 3, 0}}, {}},
};

TEST_F(ifstate_queue, EdgeCasesAsReadByOneClient) {
  for (const edge_row &row : kEdges) {
    SCOPED_TRACE(row.name);
    // Gives the row an empty chain and fresh ids. The last row is cleaned up by gtest's own
    // TearDown.
    reset();
    client *c = row.run(*this);
    read(c);
    EXPECT_EQ(c->got, row.expect);
    EXPECT_EQ(chain(), row.chain_after);
    EXPECT_EQ(read(c), 0) << "the same record came back";
  }
}

// The parent of a suppressed child stays on the chain while any client
// still has the child's delete to read.
TEST_F(ifstate_queue, ParentRecordOutlivesItsDeletedChild) {
  client *whole = open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 1);
  // Interested in the leaf type alone, so this client has the child's delete to read but not the
  // parent's.
  client *leaves = open(IFSTATE_CLIENT_PFE_PEER, 1ull << kLeafType);
  obj *p = make();
  obj *ch = make(kLeafType, p);
  read(whole);
  read(leaves);
  remove(ch);
  remove(p);
  read(whole);
  // One event covers both deletes for the suppressing client: its three events are two adds and
  // the parent's delete.
  EXPECT_EQ(whole->got.back(), (read_event{1, 3, 0}));
  EXPECT_EQ(whole->got.size(), 3u) << "the child's delete is covered by the parent's";
  EXPECT_EQ(chain(), (std::vector<int>{2, 1}));
  // The owner's slot is cleared at the delete, although the record itself is still on the chain
  // behind its child.
  EXPECT_EQ(p->ifs, nullptr);
  // Once the last reader of the child's delete is done, the child's record goes and the parent's
  // goes with it.
  read(leaves);
  EXPECT_EQ(leaves->got.back(), (read_event{2, 3, 0}));
  EXPECT_EQ(chain(), std::vector<int>{});
}

// A client that is told to wake sets its cursor once; records that pile up
// behind the cursor are reached by reading, not by more wake-ups.
TEST_F(ifstate_queue, WakesAClientOnlyWhenItHadCaughtUp) {
  client *c = open();
  make();
  make();
  // The second make() finds the cursor already set by the first, so it causes no wake-up. Only
  // after read() has caught up does the next record wake the client again.
  EXPECT_EQ(c->wakeups, 1);
  read(c);
  make();
  EXPECT_EQ(c->wakeups, 2);
  EXPECT_EQ(rts_ifs_stats.with_object, 3u);
  EXPECT_EQ(rts_ifs_stats.type_with[kType], 3u);
}

struct death_row {
  const char *name;
  std::function<void(ifstate_queue &)> run;
  // A regular expression matched against what the dying process writes to stderr.
  const char *pattern;
};

// Builds a record that is on no chain and belongs to no object, so a case can hand it straight to
// an engine call. kalloc() zeroes the rest.
rec *loose_record(uint8_t type) {
  auto *r = static_cast<rec *>(kalloc(sizeof(rec)));
  r->core.rts_ifs_ident.type = type;
  return r;
}

const death_row kDeaths[] = {
    {"dependency loop",
     [](ifstate_queue &q) {
       obj *a = q.make();
       obj *b = q.make(kType, a);
       // Closes the loop: b needs a through its parent and a needs b through deps, so depend()
       // leads back to the record it started from.
       a->deps.push_back(b);
       client *c = q.open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 0, 1);
       q.read(c);
     },
     "ifstate=0x.* already in dependency chain!"},
    {"add bits left on a deleted record",
     [](ifstate_queue &q) {
       q.open(IFSTATE_CLIENT_PFE_PEER);
       obj *o = q.make();
       // The mask names only the routing-engine peer, while the open client is a forwarding-engine
       // peer whose add is still unread. That add bit is what remains on the deleted record.
       rts_ifstate_selective_del(o->ifs, 1u << IFSTATE_CLIENT_RE_PEER, 1);
     },
     "ADD or CHANGE bits set for a deleted ifstate!"},
    {"reference dropped below zero",
     [](ifstate_queue &q) { rts_ifstate_decrement_client_refcount(q.make()->ifs); },
     "ifstate client refcount is zero"},
    {"only the commit marker goes to the head",
     [](ifstate_queue &) { rts_ifstate_enqueue(&loose_record(kType)->core, IFS_OP_ADD, IFS_ENQ_HEAD, nullptr); },
     "rts_ifstate_enqueue_at_head: unsupported ifstate type 0"},
    {"only commit records go after an anchor",
     [](ifstate_queue &q) {
       // A real record on the chain serves as the anchor, so it is the type of the new record that
       // is refused.
       obj *a = q.make();
       rts_ifstate_enqueue(&loose_record(kLeafType)->core, IFS_OP_ADD, IFS_ENQ_AFTER, a->ifs);
     },
     "rts_ifstate_enqueue_after: unsupported ifstate type 1"},
    {"a record placed twice",
     [](ifstate_queue &q) { rts_ifstate_enqueue(q.make()->ifs, IFS_OP_CHG, IFS_ENQ_TAIL, nullptr); },
     "Assertion !ifstate->rts_ifs_prev"},
    {"announcing an unregistered type",
     [](ifstate_queue &) {
       rts_ifstate *slot = nullptr;
       rts_ifstate_new(&loose_record(7)->core, 7, &slot, nullptr, 0, IFS_ENQ_TAIL);
     },
     "ifstate_add called for 7 without any methods"},
    {"announcing into an occupied slot",
     [](ifstate_queue &q) {
       obj *o = q.make();
       // The slot already points to the record that make() announced, and a slot can hold one
       // record at a time.
       rts_ifstate_new(&loose_record(kType)->core, kType, &o->ifs, nullptr, 0, IFS_ENQ_TAIL);
     },
     "parent structure 0x.* is already in ifstate chain"},
    {"change before add",
     [](ifstate_queue &) { rts_ifstate_chg(nullptr, nullptr, 0); },
     "null ifstate: possible change called before add"},
    {"change of a deleted object",
     [](ifstate_queue &q) {
       client *c = q.open();
       obj *o = q.make();
       // Having read the add, the client is owed the delete, so the record outlives remove() and
       // can still be passed to the engine.
       q.read(c);
       // Saved before remove(), which clears the slot in the object.
       rts_ifstate *ifs = o->ifs;
       q.remove(o);
       rts_ifstate_chg(ifs, nullptr, 0);
     },
     "null ifstate->rts_ifs_ptr"},
    {"a client type registered twice",
     [](ifstate_queue &) { rts_ifstate_client_type_register(1, &test_client_methods); },
     "rts_ifstate_client_type_register : Invalid client type 1"},
    {"a client of an unknown type",
     [](ifstate_queue &q) { q.open(4); },
     "rts_ifstate_client_open: Invalid client type 4"},
    {"a walk started twice",
     [](ifstate_queue &q) {
       client *c = q.open();
       // The walk needs a record to stand on; the second start then finds the position left by the
       // first.
       q.make();
       rts_ifstate_walk_init(c->cl, rts_ifstate_head);
       rts_ifstate_walk_init(c->cl, rts_ifstate_head);
     },
     "Assertion !client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next"},
    {"a walk finished that was never started",
     [](ifstate_queue &q) { rts_ifstate_walk_done(q.open()->cl); },
     "Assertion rts_ifstate_walk_inprogress > 0"},
};

TEST_F(ifstate_queue, BrokenInvariantsStopTheSystem) {
  for (const death_row &row : kDeaths) {
    SCOPED_TRACE(row.name);
    // EXPECT_DEATH runs the case in a child process, so its clients and objects do not exist in
    // this one and no reset is needed between rows.
    EXPECT_DEATH(row.run(*this), row.pattern);
  }
}

TEST_F(ifstate_queue, RegistrationRefusesBadTypesAndSecondKinds) {
  // engine_start() sets up 50 types, numbered from 0, so 50 is the first number out of range and
  // 49, below, the last one accepted.
  EXPECT_EQ(rts_ifstate_register(50, &test_methods, 0), EINVAL);
  EXPECT_EQ(rts_ifstate_register(5, nullptr, 0), EINVAL);
  // The type keeps its first methods after the refusal, as the next line checks.
  EXPECT_EQ(rts_ifstate_register(kType, &plain_methods, 0), EBUSY);
  EXPECT_EQ(rts_ifstate_methods_of(kType), &test_methods);
  EXPECT_EQ(rts_ifstate_register(49, &plain_methods, 0), 0);
}

// ---- clients ----

TEST_F(ifstate_queue, SixtyThreeClientsAtMostAndIdsReusedLowestFirst) {
  std::vector<client *> open_now;
  for (int i = 0; i < 63; i++) {
    client *c = open();
    ASSERT_NE(c, nullptr) << i;
    EXPECT_EQ(c->cl->rts_ifcl_id, static_cast<uint32_t>(i));
    open_now.push_back(c);
  }
  // Opened by hand rather than through open(), which drops the client on failure, so that the slot
  // can be checked afterwards.
  auto spare = std::make_unique<client>();
  EXPECT_EQ(rts_ifstate_client_open(&spare->cl, 2, kAllTypes, 0, 0, 0, "x"), EAGAIN);
  EXPECT_EQ(spare->cl, nullptr);
  // Closed in the order 40, 5 so that lowest-first reuse differs from first-freed: the next ids
  // are 5 and then 40. After that the table is full again.
  close(open_now[40]);
  close(open_now[5]);
  EXPECT_EQ(open_now[5]->cl, nullptr) << "closing clears the owner's slot";
  EXPECT_EQ(open()->cl->rts_ifcl_id, 5u);
  EXPECT_EQ(open()->cl->rts_ifcl_id, 40u);
  EXPECT_EQ(rts_ifstate_client_open(&spare->cl, 2, kAllTypes, 0, 0, 0, "x"), EAGAIN);
}

TEST_F(ifstate_queue, ClientOpenWithoutMemoryGivesItsIdBack) {
  auto c = std::make_unique<client>();
  kmem::fail_nowait(true);
  EXPECT_EQ(rts_ifstate_client_open(&c->cl, 2, kAllTypes, 0, 0, 0, "x"), ENOMEM);
  // Must be switched off before the open() below, which would otherwise return null and be
  // dereferenced.
  kmem::fail_nowait(false);
  // Checks that the reservation was undone; the next client then gets id 0 rather than 1.
  EXPECT_EQ(rts_clients_reserved, 0u);
  EXPECT_EQ(open()->cl->rts_ifcl_id, 0u);
}

TEST_F(ifstate_queue, ResyncReplaysLiveObjectsInChainOrderDependenciesFirstAndNoDeletes) {
  client *old = open();
  obj *p = make();
  obj *ch = make(kType, p);
  obj *gone = make();
  obj *q = make(kLeafType);
  // Lets `old` see all four adds, so that the later removal of `gone` leaves a delete for it to
  // read.
  read(old);
  change(p);  // chain: ch gone q p
  // The deleted record moves to the tail, which turns 2 3 4 1 into 2 4 1 3.
  remove(gone);  // stays until `old` hears of it
  EXPECT_EQ(chain(), (std::vector<int>{2, 4, 1, 3}));
  client *fresh = open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 0, 1);
  EXPECT_EQ(fresh->cl->rts_ifcl_resync, 1);
  // Object 2 comes first on the chain but needs object 1, so 1 is read before it. Object 3 is
  // skipped, as this client never saw it.
  read(fresh);
  EXPECT_EQ(fresh->got, (events{{1, 1, 1}, {2, 1, 0}, {4, 1, 0}}));
  client *none = open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 0, 0);
  EXPECT_EQ(read(none), 0) << "without resync a client sees only later changes";
  (void)ch;
  (void)q;
  read(old);
  EXPECT_EQ(chain(), (std::vector<int>{2, 4, 1}));
}

TEST_F(ifstate_queue, AWalkSurvivesTheDeletionOfItsNextRecordAndOfItsCurrentOne) {
  client *c = open();
  obj *a = make();
  obj *b = make();
  obj *d = make();
  // With no interests the walker has nothing to read, so it does not keep b's record from being
  // freed.
  client *walker = open(IFSTATE_CLIENT_PFE_PEER, 0);
  rts_ifstate_walk_init(walker->cl, rts_ifstate_head);
  std::vector<int> seen;
  while (rts_ifstate *r = rts_ifstate_walk_get_next(walker->cl)) {
    seen.push_back(rec_of(r)->id);
    if (rec_of(r)->id == 1) {
      // b is the next record after the one being visited. The walk has to step over it to 3 once
      // it is freed.
      EXPECT_TRUE(remove(b)) << "nobody saw b";
      remove(a);  // the record being visited
    }
  }
  rts_ifstate_walk_done(walker->cl);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(rts_ifstate_walk_inprogress, 0);
  read(c);
  EXPECT_EQ(c->got, (events{{3, 1, 0}}));
  (void)d;
}

TEST_F(ifstate_queue, RemovingATypeDisposesItsPendingRecordsAddingOneReplaysNothing) {
  // Replaces the engine's own check for this daemon client, so that what it reads depends on
  // interests alone. TearDown clears the override.
  op_ok_override = [](rts_ifcl *, rts_ifstate *, int) { return 1; };
  client *c = open(IFSTATE_CLIENT_USER_DAEMON, (1ull << kType) | (1ull << kLeafType));
  make();
  obj *leaf = make(kLeafType);
  make();
  obj *flagged = make(kFlagType);
  rts_ifstate_del_interesting(c->cl, 1ull << kLeafType);
  // Dropping the type clears the client's add bit, so the remove() below finds nobody waiting.
  EXPECT_EQ(leaf->ifs->rts_ifs_add, 0u);
  EXPECT_TRUE(remove(leaf)) << "nobody else kept the leaf";
  // The flagged object already exists, and no add is made up for it: the read gives only 1 and 3,
  // and object 4 first appears as a change.
  rts_ifstate_set_interesting(c->cl, 1ull << kFlagType);
  read(c);
  EXPECT_EQ(c->got, (events{{1, 1, 0}, {3, 1, 0}}));
  change(flagged);
  read(c);
  EXPECT_EQ(c->got.back(), (read_event{4, 2, 1}));
}

// A client that closes drops its holds: records only it kept alive go.
TEST_F(ifstate_queue, ClosingAClientReleasesWhatOnlyItNeeded) {
  client *slow = open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 0, 0, 0, "slow");
  // slow reads nothing in this test; the flag is what makes it owed the delete of an object it has
  // not seen.
  rts_ifstate_client_update_flags(slow->cl, IFCL_FLAG_DEL_ALWAYS, 0);
  client *fast = open();
  obj *a = make();
  make();
  read(fast);
  remove(a);
  read(fast);
  EXPECT_EQ(chain(), (std::vector<int>{2, 1})) << "slow still has the delete to hear";
  EXPECT_EQ(rts_ifstate_head->rts_ifs_refcnt, 1) << "slow's cursor";
  // Releases both holds of slow at once: the pending delete of a, and the cursor on record 2.
  close(slow);
  EXPECT_EQ(chain(), (std::vector<int>{2}));
  EXPECT_EQ(rts_ifstate_head->rts_ifs_refcnt, 0);
}

}  // namespace
