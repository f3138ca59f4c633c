// The multi-peer request tracker: ids of slot and generation, expectations
// by 64-bit peer masks, blocking and no-wait requests on the virtual clock,
// the asking routing socket, and relays towards the master chassis.

#include "pfestat_fixture.h"

#include "netpfe/pfe_peer.h"
#include "sys/errno.h"

#include <string>
#include <vector>

// Routes the tracker's sleep through a replaceable hook, so a blocking wait can run the virtual
// clock instead of suspending the caller. The tests create requests, set expectations and inject
// replies directly, then compare return values, state flags, log lines and the recorded callback
// order. The fixture installs a default hook in SetUp and empties it in TearDown; a test that
// needs control over the moment a reply arrives assigns its own.
std::function<int(struct pfestat_req *, int)> pfestat_sleeper;
extern "C" int __real_pfestat_req_sleep(struct pfestat_req *req, int timo);
// The __wrap_ and __real_ names follow the linker's symbol wrapping: a call to pfestat_req_sleep
// lands here, and the __real_ name reaches the kernel's function. With no hook set, the call goes
// through unchanged.
extern "C" int __wrap_pfestat_req_sleep(struct pfestat_req *req, int timo) {
  return pfestat_sleeper ? pfestat_sleeper(req, timo) : __real_pfestat_req_sleep(req, timo);
}

namespace tnpt {
namespace {

// What the callbacks saw, in order.
std::vector<std::string> calls;
// Copied out by on_complete because a no-wait request destroys itself, after which its flags can
// no longer be read.
uint16_t state_at_complete;
void on_reply(struct pfestat_req *, void *arg) {
  calls.push_back("reply " + std::to_string(static_cast<struct pfestat_reply *>(arg)->peer_index));
}
void on_post(struct pfestat_req *, void *) { calls.push_back("postprocess"); }
void on_complete(struct pfestat_req *r, void *) {
  calls.push_back("complete");
  state_at_complete = r->flags & PFESTAT_STATE_MASK;
}
void on_destroy(struct pfestat_req *, void *) { calls.push_back("destroy"); }
// Positional initialisers: reply, postprocess, complete, destroy. Reordering them would attach the
// recorders to the wrong events.
constexpr struct pfestat_callbacks kCallbacks = {on_reply, on_post, on_complete, on_destroy};

class pfestat_tracker : public PfeStat {
 protected:
  void SetUp() override {
    PfeStat::SetUp();
    // The vector outlives a test, and requests left to the fixture's TearDown can still add
    // entries to it, so each test starts by emptying it.
    calls.clear();
  }
  // The 77 and 5 are the type and subtype that the log lines checked below print. The size is that
  // of the bare request, with no room for a caller's context behind it. The result is null when
  // the table has no slot to give.
  struct pfestat_req *make(uint16_t cflags = 0, uint16_t relay = 0) {
    const struct pfestat_info info = {cflags, relay, 77, 5};
    return pfestat_req_create(sizeof(struct pfestat_req), &info, &kCallbacks);
  }
  // A reply sub-message header as the demultiplexer leaves it.
  static struct ipc_msg_hdr reply(uint16_t type, uint16_t subtype) { return {type, subtype, 0, 0xa1, 0}; }
};

TEST_F(pfestat_tracker, IdsAreSlotAndGenerationAndTheTableFills) {
  struct pfestat_req *a = make(), *b = make();
  // An id is the generation shifted left by 10 bits, or-ed with the slot. The generation advances
  // with each insertion, not per slot, so the second request gets 1 << 10 | 2 = 0x402.
  EXPECT_EQ(a->id, 1) << "slot 1, generation 0";
  EXPECT_EQ(b->id, 0x402) << "slot 2, generation 1";
  EXPECT_EQ(a->flags & PFESTAT_STATE_MASK, PFESTAT_STATE_CREATED);
  EXPECT_EQ(a->abort, pfestat_req_abort);
  pfestat_req_destroy(a);
  pfestat_req_destroy(b);
  // 63 values of the generation, not 64: insertion 64 starts over.
  for (int i = 2; i < 63; i++) pfestat_req_destroy(make());
  // Two requests above and 61 from the loop make 63 insertions. Slots moved on although each one
  // was freed at once, so this one lands in slot 64 with generation 0.
  struct pfestat_req *c = make();
  EXPECT_EQ(c->id >> PFESTAT_SLOT_BITS, 0) << "generation back to 0 after 63 insertions";
  EXPECT_EQ(c->id & PFESTAT_SLOT_MASK, 64);
  pfestat_req_destroy(c);

  // Fill the table: slots 1..1022, then the one free slot, 1023, which is
  // not the last handed out.
  pfestat_init(nullptr);
  std::vector<struct pfestat_req *> live;
  for (int i = 0; i < 1022; i++) live.push_back(make());
  struct pfestat_req *more = make();
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->id & PFESTAT_SLOT_MASK, 1023);
  live.push_back(more);
  EXPECT_EQ(make(), nullptr) << "1023 live";
  EXPECT_TRUE(logged("pfestat_req_add: pfestat table out of ids"));
  // A freed slot is found again from the start, 1023 being followed by 1.
  pfestat_req_destroy(live[10]);
  // Index 10 held slot 11, since slots start at 1. The search resumes after 1023, wraps to 1 and
  // passes ten occupied slots before it reaches 11.
  live[10] = make();
  ASSERT_NE(live[10], nullptr);
  EXPECT_EQ(live[10]->id & PFESTAT_SLOT_MASK, 11);
  EXPECT_EQ(pfestat_table_last, 11);
  // The only free slot is the one handed out last: it is not examined.
  pfestat_req_destroy(live[10]);
  // The search starts at 12, wraps, and ends at 10, just before the slot last handed out. It
  // therefore reports a full table although slot 11 is free.
  EXPECT_EQ(make(), nullptr);
  // Entry 10 was destroyed above and its pointer dangles, so the clean-up has to skip it.
  for (size_t i = 0; i < live.size(); i++)
    if (i != 10) pfestat_req_destroy(live[i]);
  EXPECT_EQ(pfestat_stats.in_table, 0u);
}

TEST_F(pfestat_tracker, LookupsOfSlotZeroStaleAndFinishedIds) {
  struct pfestat_req *r = make();
  // Starts out non-null so that the check for nullptr below proves that a failed get clears its
  // output.
  struct pfestat_req *out = r;
  EXPECT_EQ(pfestat_req_lookup(0x400), nullptr) << "low bits 0";
  // An id with slot 0 is turned away without being counted as stale; the counter is for an
  // occupied slot whose generation differs.
  EXPECT_EQ(pfestat_num_stale_lookup, 0u);
  EXPECT_EQ(pfestat_req_get(0x400, &out), EINVAL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(pfestat_req_get(r->id, &out), ETIMEDOUT) << "still 0x10: not in progress";
  // A non-empty mask is what moves the request from created to in progress, and get hands out only
  // requests in progress.
  ASSERT_EQ(pfestat_req_expect(r, 10, 4, 0, 1, 0), 0);
  EXPECT_EQ(pfestat_req_get(r->id, &out), 0);
  EXPECT_EQ(out, r);
  // Same slot, different generation: 1 + (5 << 10) = 0x1401 still points at slot 1, whose request
  // has generation 0.
  const uint16_t stale = static_cast<uint16_t>(r->id + (5 << PFESTAT_SLOT_BITS));
  EXPECT_EQ(pfestat_req_lookup(stale), nullptr);
  EXPECT_EQ(pfestat_num_stale_lookup, 1u);
  EXPECT_EQ(pfestat_req_get(stale, &out), ENOENT);
  EXPECT_EQ(pfestat_req_get(0x3ff, &out), ENOENT) << "empty slot";
  const uint16_t id = r->id;
  pfestat_req_destroy(r);
  EXPECT_EQ(pfestat_req_lookup(id), nullptr) << "destroyed: the slot is empty";
}

TEST_F(pfestat_tracker, ExpectationsOrMasksAndRepliesClearBits) {
  struct pfestat_req *r = make();
  EXPECT_EQ(pfestat_req_expect(r, 10, 4, 0, 0, 0), 0);
  EXPECT_EQ(r->flags & PFESTAT_STATE_MASK, PFESTAT_STATE_CREATED) << "empty masks change nothing";
  EXPECT_EQ(r->sendmask_inuse, 0);
  ASSERT_EQ(pfestat_req_expect(r, 10, 4, 0, 0x1, 0), 0);
  // The same type, subtype and uniquifier merge into the existing entry. The high word 0x100 is
  // bit 8, which is peer 32 + 8 = 40, so the combined 64-bit mask is 0x10000000001.
  ASSERT_EQ(pfestat_req_expect(r, 10, 4, 0, 0x1, 0x100), 0);
  EXPECT_TRUE(logged("pfestat_req_expect: ipc type 10 subtype 4 uniquifier 0 overwriting sendmask mask 0x1 new 0x10000000001"));
  ASSERT_EQ(pfestat_req_expect(r, 10, 4, 7, 0x2, 0), 0);
  EXPECT_EQ(r->sendmask_inuse, 2) << "one entry per (type, subtype, uniquifier)";
  EXPECT_EQ(r->expect_head->uniquifier, 7u) << "new entries at the head";
  EXPECT_EQ(r->expect_tail->sendmask_lo, 1u);
  EXPECT_EQ(r->expect_tail->sendmask_hi, 0x100u);

  struct ipc_msg_hdr h = reply(10, 4);
  EXPECT_EQ(pfestat_req_receive(r, 0, &h, 64), EINVAL);
  EXPECT_TRUE(logged("pfestat_req_receive: peer index 64 out of range"));
  EXPECT_EQ(pfestat_req_receive(r, 0, &h, 40), 0) << "peer 40: bit 8 of the high word";
  EXPECT_EQ(r->expect_tail->sendmask_hi, 0u);
  EXPECT_EQ(pfestat_req_receive(r, 0, &h, 40), ENOENT) << "its bit is already clear";
  EXPECT_TRUE(logged("did not expect ipc reply type 10 subtype 4 uniquifier 0 from peermask 0x10000000000"));
  struct ipc_msg_hdr other = reply(10, 6);
  EXPECT_EQ(pfestat_req_receive(r, 0, &other, 0), ENOENT) << "a kind not expected";
  EXPECT_EQ(r->flags & PFESTAT_STATE_MASK, PFESTAT_STATE_INPROGRESS);
  // Peer 0 was the last bit of the entry with uniquifier 0, so that entry is no longer in use. The
  // request stays in progress because uniquifier 7 still waits for peer 1 (mask 0x2).
  EXPECT_EQ(pfestat_req_receive(r, 0, &h, 0), 0);
  EXPECT_EQ(r->sendmask_inuse, 1);
  EXPECT_TRUE(calls.back() == "reply 0");
  calls.clear();
  EXPECT_EQ(pfestat_req_receive(r, 7, &h, 1), 0);
  EXPECT_EQ(r->flags & PFESTAT_STATE_MASK, PFESTAT_STATE_COMPLETE);
  // The reply is handed over before the finishing steps, so postprocess and complete can count on
  // the last answer being in.
  EXPECT_EQ(calls, (std::vector<std::string>{"reply 1", "postprocess", "complete"}));
  EXPECT_EQ(pfestat_req_receive(r, 7, &h, 1), ENOENT) << "too late";
  EXPECT_EQ(pfestat_req_wait(r), 0) << "finished before the wait";
  // Three calls had a non-empty mask, but the count is of entries, and the second call merged into
  // the first.
  EXPECT_EQ(pfestat_stats.expects, 2u);
  EXPECT_EQ(pfestat_stats.expects_answered, 2u);
  pfestat_req_destroy(r);
  EXPECT_EQ(pfestat_stats.complete, 1u);
}

// How a wait ends, on the virtual clock.
struct wait_case {
  const char *name;
  // The value 1 used in the table is PFESTAT_CF_NOWAIT.
  uint16_t cflags;
  bool expect;       // something is expected
  int answer_at_ms;  // the reply arrives (-1 never)
  // What the wait itself returns. EAGAIN is the normal result for a no-wait request, even when
  // nothing was expected and it has already finished.
  int result;
  uint16_t state;       // the request's state afterwards (when it still exists)
  bool destroyed;       // it destroyed itself
  // Zero only for the blocking time-out, where the waiter learns the outcome from the return value
  // rather than from the callback.
  int complete_calls;
};

class pfestat_tracker_wait : public pfestat_tracker, public ::testing::WithParamInterface<wait_case> {};

TEST_P(pfestat_tracker_wait, EndsInItsFinalState) {
  const wait_case &c = GetParam();
  struct pfestat_req *r = make(c.cflags);
  // Saved now because r dangles once a no-wait request has gone; from then on only a lookup by id
  // can tell.
  const uint16_t id = r->id;
  if (c.expect) ASSERT_EQ(pfestat_req_expect(r, 10, 8, 0, 1, 0), 0);
  struct ipc_msg_hdr h = reply(10, 8);
  int at = 0;
  // Replaces the fixture's hook with one that plays the reply itself, without an engine. It
  // captures locals by reference, so it must not be called after this body ends; TearDown clears
  // it first thing.
  pfestat_sleeper = [&](struct pfestat_req *req, int timo) {
    EXPECT_EQ(timo, 10 * hz);
    for (; at < timo; at++) {
      // Delivered before the state is checked, so the sleeper wakes in the same tick the reply
      // arrives. At 300 the wait returns 0 with most of its time unused.
      if (at == c.answer_at_ms) (void)pfestat_req_receive(req, 0, &h, 0);
      if ((req->flags & PFESTAT_STATE_MASK) != PFESTAT_STATE_INPROGRESS) return 0;
      tick_ms(1);
    }
    return EWOULDBLOCK;
  };
  // The fixture sets the lifetime to 10 seconds, which is the timeout the hook expects. An
  // EWOULDBLOCK from the hook becomes ETIMEDOUT here.
  EXPECT_EQ(pfestat_req_wait(r), c.result);
  if (c.cflags & PFESTAT_CF_NOWAIT) {
    // It runs on: the clock brings the reply or its time-out.
    for (int t = 0; t < 11000 && pfestat_req_lookup(id) != nullptr; t++) {
      // The loop condition has just found the request by its id, so r is still valid at this
      // point. The 11000 ticks outlast the 10-second lifetime and leave the time-out a margin to
      // fire.
      if (t == c.answer_at_ms) (void)pfestat_req_receive(r, 0, &h, 0);
      tick_ms(1);
    }
  }
  EXPECT_EQ(pfestat_req_lookup(id) == nullptr, c.destroyed);
  if (!c.destroyed) {
    EXPECT_EQ(r->flags & PFESTAT_STATE_MASK, c.state);
    pfestat_req_destroy(r);
  } else {
    EXPECT_EQ(calls.back(), "destroy");
    EXPECT_EQ(state_at_complete, c.state);
  }
  int completes = 0;
  for (auto &s : calls) completes += s == "complete";
  EXPECT_EQ(completes, c.complete_calls);
}

INSTANTIATE_TEST_SUITE_P(
    table, pfestat_tracker_wait,
    ::testing::Values(
        wait_case{"nothing_expected", 0, false, -1, 0, PFESTAT_STATE_COMPLETE, false, 1},
        wait_case{"nothing_expected_nowait", 1, false, -1, EAGAIN, PFESTAT_STATE_COMPLETE, true, 1},
        wait_case{"answered_while_asleep", 0, true, 300, 0, PFESTAT_STATE_COMPLETE, false, 1},
        wait_case{"overslept", 0, true, -1, ETIMEDOUT, PFESTAT_STATE_TIMEDOUT, false, 0},
        wait_case{"nowait_answered", 1, true, 500, EAGAIN, PFESTAT_STATE_COMPLETE, true, 1},
        wait_case{"nowait_timed_out", 1, true, -1, EAGAIN, PFESTAT_STATE_TIMEDOUT, true, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(pfestat_tracker, LateReplyAfterABlockingTimeOut) {
  struct pfestat_req *r = make();
  ASSERT_EQ(pfestat_req_expect(r, 10, 4, 0, 1, 0), 0);
  // No engine exists, so the fixture's hook runs the clock through the whole lifetime with nothing
  // to answer it.
  EXPECT_EQ(pfestat_req_wait(r), ETIMEDOUT);
  EXPECT_EQ(pfestat_num_blocking_timeo, 1u);
  EXPECT_TRUE(logged("pfestat: overslept req id 1 type 77 ipc type 10 subtype 4 uniq 0 sendmask 0x1"));
  struct ipc_msg_hdr h = reply(10, 4);
  // The bit for peer 0 is still set, but the final state decides: a reply after the time-out is
  // refused. The 60 in the log line is ETIMEDOUT by its BSD number.
  EXPECT_EQ(pfestat_req_receive(r, 0, &h, 0), ENOENT);
  EXPECT_TRUE(logged("request completed before all replies came in error=60"));
  EXPECT_TRUE(calls.empty()) << "no finish step for a blocking time-out";
  struct pfestat_req *got = nullptr;
  EXPECT_EQ(pfestat_req_get(r->id, &got), ETIMEDOUT);
  // A blocking request stays in the table after its time-out, so its creator has to destroy it.
  pfestat_req_destroy(r);
  EXPECT_EQ(pfestat_stats.timedout, 1u);
}

TEST_F(pfestat_tracker, ReferencesAndDestruction) {
  struct pfestat_req *r = make();
  const uint16_t id = r->id;
  pfestat_req_unref(r);
  EXPECT_EQ(pfestat_req_lookup(id), nullptr) << "unref of refcnt 0 destroys";
  r = make();
  pfestat_req_ref(r);
  pfestat_req_ref(r);
  pfestat_req_unref(r);
  EXPECT_NE(pfestat_req_lookup(r->id), nullptr);
  // Two references and one release leave a count of 1. Destroy does not wait for that count: it
  // logs it and goes ahead. Id 1026 is 0x402, the second insertion in slot 2.
  pfestat_req_destroy(r);
  EXPECT_TRUE(logged("pfestat_req_destroy: req id 1026 type 77 subtype 5 has non-zero refcnt 1"));
}

TEST_F(pfestat_tracker, ClosingTheAskingSocketAbortsItsRequests) {
  const int fd = rts();
  struct socket *so = so_of(fd);
  struct pfestat_req *blocking = make(), *nowait = make(PFESTAT_CF_NOWAIT), *untied = make(PFESTAT_CF_NOWAIT);
  // Read before the close, which frees the no-wait request and leaves its pointer dangling.
  const uint16_t nowait_id = nowait->id, untied_id = untied->id;
  for (struct pfestat_req *r : {blocking, nowait, untied}) ASSERT_EQ(pfestat_req_expect(r, 10, 4, 0, 1, 0), 0);
  pfestat_req_track_socket(blocking, so);
  pfestat_req_track_socket(nowait, so);
  pfestat_req_track_socket(untied, so);
  EXPECT_TRUE(blocking->flags & PFESTAT_F_LISTED);
  // Taking a request off the socket's list cuts its tie to the close. Tracking it with a null
  // socket afterwards leaves it unlisted.
  pfestat_req_delist(untied);
  EXPECT_FALSE(untied->flags & PFESTAT_F_LISTED);
  pfestat_req_track_socket(untied, nullptr);
  EXPECT_FALSE(untied->flags & PFESTAT_F_LISTED);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
  EXPECT_EQ(pfestat_req_lookup(nowait_id), nullptr) << "the no-wait request finished and went";
  // A blocking request is only marked aborted, since its creator still holds the pointer and
  // destroys it below.
  EXPECT_EQ(blocking->flags & PFESTAT_STATE_MASK, PFESTAT_STATE_ABORTED);
  EXPECT_FALSE(blocking->flags & PFESTAT_F_LISTED);
  EXPECT_EQ(untied->flags & PFESTAT_STATE_MASK, PFESTAT_STATE_INPROGRESS);
  EXPECT_NE(pfestat_req_lookup(untied_id), nullptr);
  pfestat_req_destroy(blocking);
  pfestat_req_destroy(untied);
  // The blocking and the no-wait request; destroying the untied one while in progress adds nothing
  // to this count.
  EXPECT_EQ(pfestat_stats.aborted, 2u);
}

TEST_F(pfestat_tracker, ARelayRequestClosesOnceAndRelaysUnderTheMastersId) {
  struct pfestat_req *r = make(PFESTAT_CF_RELAY, 0x321);
  EXPECT_EQ(r->relay_id, 0x321);
  struct pfestat_req *plain = make(0, 0x321);
  EXPECT_EQ(plain->relay_id, 0) << "a relay id only with the relay flag";
  ASSERT_EQ(pfestat_req_expect(r, 10, 8, 0, 1, 0), 0);
  ASSERT_EQ(pfestat_req_expect(plain, 10, 8, 0, 1, 0), 0);

  // A reply as the demultiplexer holds it: header in host order, the
  // payload still big-endian.
  struct pfe_peer *p = add_peer(10, 2, PFE_PEER_CLASS_PFE, nullptr);
  // Eight bytes of header followed by eight of payload, matching the length in the header. The
  // request id is the first payload field and the peer index the second, both big-endian.
  uint8_t buf[8 + 8] = {};
  auto *h = reinterpret_cast<struct ipc_msg_hdr *>(buf);
  *h = {10, 8, 8, 0xa1, 0};
  auto *idf = reinterpret_cast<uint16_t *>(buf + 8);
  auto *peerf = reinterpret_cast<uint16_t *>(buf + 10);
  *idf = htons(r->id);
  *peerf = htons(9);
  // No replication socket: the forward is refused and counted on the peer.
  p->peer_work[PFE_WORK_FWD_MASTER_FAIL] = 0;
  // Looks up the request by the id in the payload and forwards the message under the master's id,
  // 0x321, which the log prints as 801. The result is 0 although the forward is refused, so local
  // accounting of the reply can go on.
  EXPECT_EQ(pfestat_msg_relay(idf, peerf, static_cast<uint32_t>(p->peer_listener_index), h), 0);
  EXPECT_EQ(p->peer_work[PFE_WORK_FWD_MASTER_FAIL], 1u) << "forwarded towards the master";
  EXPECT_TRUE(logged("if_pfe_message_forward_to_master : No registered socket to forward packets to SCC\n"));
  EXPECT_EQ(*idf, htons(r->id)) << "restored for the local handler";
  EXPECT_EQ(*peerf, htons(9));
  EXPECT_EQ(h->type, 10);
  EXPECT_EQ(h->length, 8) << "the header back in host order";
  EXPECT_TRUE(logged("pfestat: relay req id 1 relay_id 801 ipc_type 10  subtype 8 peer 0 glob peer 0"));
  *idf = htons(plain->id);
  EXPECT_EQ(pfestat_msg_relay(idf, peerf, 0, h), 0);
  EXPECT_EQ(p->peer_work[PFE_WORK_FWD_MASTER_FAIL], 1u) << "not a relay: nothing forwarded";
  *idf = htons(0x400);
  // Slot 0 is refused here with the same error as in pfestat_req_get.
  EXPECT_EQ(pfestat_msg_relay(idf, peerf, 0, h), EINVAL);

  struct ipc_msg_hdr rep = reply(10, 8);
  // The only expected peer answers, which completes the request and sends the close. Destroying it
  // afterwards must not send a second one, and the plain request sends none.
  ASSERT_EQ(pfestat_req_receive(r, 0, &rep, 0), 0);
  EXPECT_EQ(re_msg_closes_sent, 1u) << "closed at completion";
  pfestat_req_destroy(r);
  EXPECT_EQ(re_msg_closes_sent, 1u) << "and only then";
  pfestat_req_destroy(plain);
  EXPECT_EQ(re_msg_closes_sent, 1u);
  // Without a conversion the index passes through as it came.
  EXPECT_EQ(pfestat_list_idx_to_unique_idx(5), 5u) << "no conversion installed";
}

}  // namespace
}  // namespace tnpt
