// Interest flags per client, substructure nodes with masks of their own,
// and the trace log's lines and records.

#include <gtest/gtest.h>

#include "ifstate_fixture.h"
#include "kmem_hooks.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/malloc.h"

using namespace ifst;

namespace {

// Checks what the engine keeps for each client beyond the plain change queue, and what it logs
// while doing so. Flags and substructure nodes hang off a record and stay pending per client, so
// the tests open two clients and let them fall out of step before comparing. Nodes are offered
// through a send callback that notes each delivery in a shared vector and can be told to refuse
// one client. The trace tests steer the engine through global switches, then read back the
// captured log lines and the list of trace records; their teardown resets the switches.
class ifstate_refinements : public Engine {};

TEST_F(ifstate_refinements, InterestFlagsAccumulatePerClientUntilRead) {
  client *a = open();
  client *b = open();
  obj *o = make(kFlagType);
  read(a);
  read(b);
  change(o, 0x1);
  read(a);  // a consumes flag 0
  change(o, 0x4);
  EXPECT_EQ(rts_ifstate_flags_get(a->cl, o->ifs), 0x4u);
  // 0x1 | 0x4 = 0x5 for b, while a read after the first change and so has only 0x4 left.
  EXPECT_EQ(rts_ifstate_flags_get(b->cl, o->ifs), 0x5u) << "b has read neither change";
  EXPECT_EQ(rec_of(o->ifs)->flags.flags, 0x5u) << "the raised set only grows";
  // Clears one flag for b alone, without a read: 0x5 less 0x1 leaves 0x4.
  rts_ifstate_flags_unset_interesting(b->cl, o->ifs, 0x1);
  EXPECT_EQ(rts_ifstate_flags_get(b->cl, o->ifs), 0x4u);
  // A flag outside the kind's three is not kept for anybody.
  change(o, 0x8);
  EXPECT_EQ(rts_ifstate_flags_get(a->cl, o->ifs), 0x4u);
  // A client that comes back with a resync gets every flag ever raised.
  client *late = open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 0, 1);
  EXPECT_EQ(rts_ifstate_flags_get(late->cl, o->ifs), 0x5u);
  read(a);
  EXPECT_EQ(rts_ifstate_flags_get(a->cl, o->ifs), 0u) << "reading clears the client's flags";
}

// A substructure node of the test kind, with a payload.
struct node {
  // Has to stay the first member, because send_node casts the rts_ifs_subs pointer straight back
  // to a node.
  rts_ifs_subs subs;
  int payload;
};

node *new_node(int payload, uint8_t kind = 5) {
  auto *n = static_cast<node *>(kalloc(sizeof(node)));
  n->subs.kind = kind;
  // A live node points at itself here; a delete request sets the owner to null while the node
  // waits for its last sends.
  n->subs.owner = n;
  n->payload = payload;
  return n;
}

struct sent {
  rts_ifcl *cl;
  int payload;
  int op;
};
// Shared by the tests because send_node is a plain function; each test that sends clears the
// vector and refuse_for before it starts.
std::vector<sent> sends;
rts_ifcl *refuse_for;

int send_node(void *ctx, rts_ifs_subs *s, int op) {
  auto *cl = static_cast<rts_ifcl *>(ctx);
  // A refusal returns before anything is noted, so sends holds only accepted deliveries. The 55
  // comes back unchanged from rts_ifstate_substruct_update.
  if (cl == refuse_for) return 55;
  sends.push_back({cl, reinterpret_cast<node *>(s)->payload, op});
  return 0;
}

// The client is passed twice, once for the engine's own masks and once as the context that
// send_node gets. Only nodes of kind 5 are offered.
int send_for(client *c, obj *o) { return rts_ifstate_substruct_update(c->cl, c->cl, o->ifs, 5, send_node); }

TEST_F(ifstate_refinements, SubstructureNodesReachEachClientOnceAndFailuresStayPerClient) {
  sends.clear();
  refuse_for = nullptr;
  client *a = open();
  client *b = open();
  obj *o = make();
  node *n1 = new_node(1);
  node *n2 = new_node(2, 6);  // another kind, never offered
  EXPECT_EQ(rts_ifstate_substruct_request(o->ifs, &n1->subs, IFS_MSG_ADD), 0);
  EXPECT_EQ(rts_ifstate_substruct_request(o->ifs, &n2->subs, IFS_MSG_ADD), 0);
  refuse_for = b->cl;
  EXPECT_EQ(send_for(a, o), 0);
  EXPECT_EQ(send_for(b, o), 55);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].payload, 1);
  EXPECT_EQ(sends[0].op, IFS_MSG_ADD);
  EXPECT_EQ(send_for(a, o), 0);
  EXPECT_EQ(sends.size(), 1u) << "a already has the node";
  refuse_for = nullptr;
  EXPECT_EQ(send_for(b, o), 0);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].cl, b->cl) << "the failed send stayed pending for b only";
  // A change reaches both again; a walk visits the node with each client's op.
  rts_ifstate_substruct_request(o->ifs, &n1->subs, IFS_MSG_CHG);
  // The callback returns the op it is given, so the walk's result shows what is pending for a.
  // Walking does not consume it: the send that follows still delivers the change.
  EXPECT_EQ(rts_ifstate_substruct_list_walk(a->cl, o->ifs, 5, [](rts_ifcl *, rts_ifs_subs *, int op) { return op; }, 1),
            IFS_MSG_CHG);
  EXPECT_EQ(send_for(a, o), 0);
  EXPECT_EQ(sends.back().op, IFS_MSG_CHG);
  read(a);
  read(b);
}

TEST_F(ifstate_refinements, ADeletedNodeNobodySawAddedProducesNoDelete) {
  sends.clear();
  refuse_for = nullptr;
  client *a = open();
  client *b = open();
  obj *o = make();
  node *n = new_node(7);
  rts_ifstate_substruct_request(o->ifs, &n->subs, IFS_MSG_ADD);
  EXPECT_EQ(send_for(a, o), 0);  // only a saw the add
  // From here the clients differ: a is owed a delete, while b's pending add simply lapses. That
  // gives two sends in all, a's add and a's delete.
  rts_ifstate_substruct_request(o->ifs, &n->subs, IFS_MSG_DEL);
  EXPECT_EQ(n->subs.owner, nullptr);
  EXPECT_EQ(send_for(b, o), 0);
  EXPECT_EQ(send_for(a, o), 0);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].cl, a->cl);
  EXPECT_EQ(sends[1].op, IFS_MSG_DEL);
  read(a);
  read(b);
}

int done_calls, done_last_op, done_last_final;
// final is 0 when a release leaves the node on a live record and 1 when the record itself goes
// away.
void count_done(rts_ifs_subs *, int op, int final) {
  done_calls++;
  done_last_op = op;
  done_last_final = final;
}

TEST_F(ifstate_refinements, ReleasedRecordsRunCompletionNodesAndFreeDeletedOnes) {
  done_calls = 0;
  // Opened before the object is made, so that its cursor holds the new record and the completion
  // callbacks have to wait for the read.
  client *a = open();
  obj *o = make();
  node *live_node = new_node(1);
  live_node->subs.done = count_done;
  node *done_node = new_node(2);
  done_node->subs.free_when_done = 1;
  rts_ifstate_substruct_request(o->ifs, &live_node->subs, IFS_MSG_ADD);
  rts_ifstate_substruct_request(o->ifs, &done_node->subs, IFS_MSG_ADD);
  EXPECT_EQ(done_calls, 0) << "a's cursor still holds the record";
  int64_t nodes_before = kmem::blocks(M_IFSTATE);
  read(a);
  EXPECT_EQ(done_calls, 1);
  EXPECT_EQ(done_last_op, IFS_MSG_ADD);
  EXPECT_EQ(done_last_final, 0);
  EXPECT_EQ(kmem::blocks(M_IFSTATE), nodes_before - 1) << "the free-when-done node went";
  EXPECT_EQ(rec_of(o->ifs)->subs.first(), &live_node->subs);
  remove(o);
  read(a);
  EXPECT_EQ(done_last_final, 1);
  // Three blocks fewer than before the first read: the free-when-done node then, and now the
  // remaining node and its record.
  EXPECT_EQ(kmem::blocks(M_IFSTATE), nodes_before - 3) << "node and record freed";
}

TEST_F(ifstate_refinements, ReplacingANodesParentMovesIt) {
  obj *from = make();
  obj *to = make();
  obj *bare = make(kPlainType);
  client *a = open();
  node *n = new_node(3);
  n->subs.free_when_done = 0;
  rts_ifstate_substruct_request(from->ifs, &n->subs, IFS_MSG_ADD);
  EXPECT_EQ(rts_ifstate_substruct_replace_parent(from->ifs, &n->subs, to->ifs), 0);
  EXPECT_TRUE(rec_of(from->ifs)->subs.empty());
  EXPECT_EQ(rec_of(to->ifs)->subs.first(), &n->subs);
  // The plain kind has no substructure handle, so the move asserts. The death test runs the call
  // in a child process, which leaves the node on its list here.
  EXPECT_DEATH(rts_ifstate_substruct_replace_parent(to->ifs, &n->subs, bare->ifs),
               "Assertion RTS_IFS_GET_HANDLE\\(ifstype\\) != NULL");
  (void)a;
}

// ---- trace log ----

class ifstate_trace : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // Drops whatever the engine logged while starting, so that the line counts below cover only
    // the test's own actions.
    kmem::log().clear();
  }
  void TearDown() override {
    // These are globals and would otherwise carry over into the next test.
    rts_ifstate_log_level = 0;
    rts_ifstate_log_suppress_type = 0;
    rts_ifstate_tracerec_max = 100000;
    rts_ifstate_dump_in_progress = 0;
    Engine::TearDown();
  }
  // Walks the main list only; records made during a dump wait on a list of their own until the
  // dump is over.
  std::vector<rts_ifs_tracerec *> records() {
    std::vector<rts_ifs_tracerec *> v;
    for (rts_ifs_tracerec *r = rts_ifstate_tracerec_head; r != nullptr; r = r->next) v.push_back(r);
    return v;
  }
  std::vector<std::string> lines_with(const std::string &what) {
    std::vector<std::string> v;
    for (auto &[pri, line] : kmem::log())
      if (line.find(what) != std::string::npos) v.push_back(line);
    return v;
  }
};

TEST_F(ifstate_trace, ProducerLinesShowTextKindLineAndMasks) {
  rts_ifstate_log_set(0xff);
  EXPECT_EQ(rts_ifstate_log_level, 7);
  // Replaces the full level with the producer bit alone, so the lines checked next come from that
  // side.
  rts_ifstate_log_level = IFS_LOGLVL_PRODUCER;
  client *c = open();
  obj *o = make();
  auto add = lines_with("IFS_P:0:Sel Add f");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_NE(lines_with("IFS_P TEST: id 1").size(), 0u) << "the kind's own line";
  bool masks = false;
  for (auto &l : lines_with("IFS_P 0x")) masks |= l.find("add 0x1") != std::string::npos;
  EXPECT_TRUE(masks);
  kmem::log().clear();
  // Types 32 apart share a bit: 35 - 32 = 3, so this one bit silences both objects made below.
  rts_ifstate_log_suppress_type = 1 << 3;  // types 3 and 35
  ASSERT_EQ(rts_ifstate_register(35, &plain_methods, 0), 0);
  obj *plain = make(kPlainType);
  obj *ksync = make(35);
  EXPECT_EQ(lines_with("IFS_P").size(), 0u);
  (void)ksync;
  // Lifted first, so that the silence after the next change is due to the producer filter alone.
  rts_ifstate_log_suppress_type = 0;
  rts_ifstate_log_producer_id = 77;  // nobody with that pid asks
  change(o);
  EXPECT_EQ(lines_with("IFS_P").size(), 0u);
  rts_ifstate_log_producer_id = -1;
  rts_ifstate_log_level = IFS_LOGLVL_CONSUMER;
  // Only lines for consumer 3 pass: "sent 5" for consumer 2 is dropped and "sent 6" is kept.
  // Setting -1 turns the filter off again.
  rts_ifstate_log_consumer_id = 3;
  rts_ifstate_log_consumer(2, &o->ifs->rts_ifs_ident, "sent %d", 5);
  rts_ifstate_log_consumer(3, &o->ifs->rts_ifs_ident, "sent %d", 6);
  EXPECT_EQ(lines_with("IFS_C:3:sent 6").size(), 1u);
  EXPECT_EQ(lines_with("IFS_C:2").size(), 0u);
  rts_ifstate_log_consumer_id = -1;
  (void)c;
  (void)plain;
}

TEST_F(ifstate_trace, RecordsAreCappedAndDumpRecordsComeBackInOrder) {
  rts_ifstate_log_level = IFS_LOGLVL_TRACEREC;
  obj *o = make();
  ASSERT_FALSE(records().empty());
  rts_ifs_tracerec *first = records().front();
  EXPECT_EQ(first->len, 4) << "the kind's information block";
  int id;
  memcpy(&id, first->data, 4);
  EXPECT_EQ(id, 1);
  for (int i = 0; i < 5; i++) change(o);
  size_t before = records().size();
  // There must be more records than the coming cap of 3, or the trim would prove nothing.
  ASSERT_GT(before, 4u);
  rts_ifstate_tracerec_max = 3;
  change(o);
  EXPECT_EQ(records().size(), 3u) << "the next record trims to the new cap";
  EXPECT_EQ(rts_ifstate_tracerec_count, 3u);
  // Raised again so that the cap does not cut the records joined on after the dump.
  rts_ifstate_tracerec_max = 1000;
  rts_ifstate_dump_in_progress = 1;
  change(o);
  size_t during = 0;
  for (rts_ifs_tracerec *r = rts_ifstate_tracerec_head_dump; r != nullptr; r = r->next) during++;
  EXPECT_GT(during, 0u);
  EXPECT_EQ(records().size(), 3u);
  // Remembered now, because joining the lists empties this head.
  rts_ifs_tracerec *dump_first = rts_ifstate_tracerec_head_dump;
  rts_ifstate_dump_in_progress = 0;
  // Clearing the flag moves nothing by itself; the next record made does. The list then holds the
  // 3 old records, the dump's, and this one last, which puts the dump's first at index 3.
  rts_ifstate_log_producer(IFS_LOG_ERROR, nullptr, "replication %s", "broke");
  auto after = records();
  ASSERT_EQ(after.size(), 3 + during + 1);
  EXPECT_EQ(after[3], dump_first) << "dump records first, in order";
  EXPECT_EQ(after.back()->kind, IFS_LOG_ERROR);
  EXPECT_STREQ(reinterpret_cast<char *>(after.back()->data), "replication broke");
  // The text is stored with its terminator: 17 characters and one more make 18.
  EXPECT_EQ(after.back()->len, strlen("replication broke") + 1);
  // With no ident passed there is no object to take a type from, and the record carries 0.
  EXPECT_EQ(after.back()->type, 0);
  EXPECT_EQ(rts_ifstate_tracerec_head_dump, nullptr);
}

TEST_F(ifstate_trace, DumpsLogShortLinesAndCountEngineEvents) {
  // The counters are global, so they are zeroed before the client opens; otherwise opens could not
  // be checked for exactly 1.
  memset(&rts_ifsds_stats, 0, sizeof rts_ifsds_stats);
  // Set before the open so that the open line is logged too; the test itself never raises the log
  // level.
  rts_ifstate_dump_in_progress = 1;
  client *c = open();
  obj *o = make();
  read(c);
  EXPECT_EQ(rts_ifsds_stats.opens, 1u);
  EXPECT_GE(rts_ifsds_stats.enqueues, 1u);
  EXPECT_GE(rts_ifsds_stats.getnext, 1u);
  EXPECT_EQ(lines_with("IFS_OPEN:Opened client=").size(), 1u);
  auto adds = lines_with("IFS_P:0:Sel Add f:");
  EXPECT_EQ(adds.size(), 1u) << "the short form names the record";
  rts_ifstate_dump_in_progress = 0;
  (void)o;
}

}  // namespace
