// Commit points on the interface-state chain: a forwarding-engine peer's
// marker and proposal, acknowledgements that release the stretch between
// them, the proposal timer, and with a backup engine the seen flags, its
// acknowledgement pointer, compressed acknowledgements and the pseudo
// peers that type-49 messages drive. Timers are captured, not run.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support/re_roles.h"
#include "idl/commit_idl.h"
#include "ifstate_fixture.h"
#include "kmem_hooks.h"
#include "../netpfe/peer_records.h"
#include "netpfe/peer_slave_tokens.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_commit.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/time.h"

using namespace ifst;

namespace {

// One captured timeout() call. Nothing runs it until fire() looks it up by its argument, so a case
// decides when time passes, and ticks is kept only to be compared.
struct armed_timer {
  timeout_t *fn;
  void *arg;
  int ticks;
};
// Shared by the two wrappers below and the fixture's fire() and armed(). The entries hold raw peer
// pointers, so SetUp and TearDown both empty the list; an entry left over would point at a peer of
// an earlier case.
std::vector<armed_timer> timers;

}  // namespace

// The __wrap_ prefix is the GNU linker's --wrap convention: calls to timeout() in the linked
// kernel code land here, and the real callout wheel never sees them.
extern "C" struct callout_handle __wrap_timeout(timeout_t *fn, void *arg, int ticks) {
  timers.push_back({fn, arg, ticks});
  // The handle is the list's size after the push, so the first one is 1 and none is null. Values
  // can repeat after an erase, which has no effect because __wrap_untimeout ignores the handle and
  // matches on function and argument.
  return callout_handle{reinterpret_cast<struct callout *>(static_cast<uintptr_t>(timers.size()))};
}
// Drops the first entry with this function and argument. When there is none, for instance because
// fire() has already taken it off, the call does nothing.
extern "C" void __wrap_untimeout(timeout_t *fn, void *arg, struct callout_handle) {
  for (auto it = timers.begin(); it != timers.end(); ++it)
    if (it->fn == fn && it->arg == arg) {
      // The erase invalidates the iterator, so the loop has to be left here and not continued.
      timers.erase(it);
      return;
    }
}

namespace {

// One bit for each record type number. The shifts are done in 64 bits because the mask is 64 bits
// wide; a client without the two commit bits would not be asking for markers and proposals.
constexpr uint64_t kPeerTypes = kAllTypes | (1ull << IFS_TYPE_COMMIT) | (1ull << IFS_TYPE_COMMIT_PROPOSAL);
constexpr uint32_t kFe = 1;  // a forwarding engine's peer type

// The backup engine's vector takes every type but the commit markers.
int re_update(struct pfe_peer *, int, struct rts_ifstate *, void *) { return 1; }
// The table is static because peer_update_vectors keeps the returned pointer for as long as a case
// runs. Each call fills it again with the same values, so calling it from every SetUp is fine.
peer_update_fn *const *re_vector() {
  static peer_update_fn *table[PEER_UPDATE_VECTOR_SLOTS];
  for (int t = 0; t < PEER_UPDATE_VECTOR_SLOTS; t++)
    table[t] = t == IFS_TYPE_COMMIT ? nullptr : re_update;
  return table;
}

// Runs the chain as a master engine with replicas, which is the setting in which commit points are
// used. Cases change the global role flags freely; those are saved in SetUp and put back in
// TearDown, while a case that loops over roles restores them itself between rounds.
class ifstate_commit : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // Peer clients are served by the peers' own client operations.
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++) client_methods[t] = &peer_client_methods;
    rts_commit_ifstate_init(nullptr);
    peer_update_vectors[PFE_PEER_CLASS_RE] = re_vector();
    // Has to come before set_re_roles() and the assignments below, which overwrite the global
    // capability block that TearDown restores from this copy.
    saved_caps = *qrv_cap_p;
    set_re_roles(0, 0);
    qrv_cap_p->sys_master = 1;
    qrv_cap_p->has_replicas = 1;
    // With hz at 100 and a frequency of 10 for forwarding engines, a proposal timer is armed for
    // 100 / 10 = 10 ticks. Both are set for each case because the timer code corrects the
    // frequency variables in place.
    hz = 100;
    ifs_commit_pfe_frequency = 10;
    ifs_commit_backupre_frequency = 50;
    timers.clear();
    rts_ifstate_tracerec_max = 100;
    // Emptied last, so that logged() finds messages of the case itself and not those printed while
    // the engine was set up.
    kmem::log().clear();
  }
  // The peers go first, while the client views and the update vector they may still use exist. The
  // timers are emptied after them, so an entry armed or left during the peers' removal goes too,
  // and the base engine comes down last.
  void TearDown() override {
    peer_records::reset();
    views_.clear();
    peer_update_vectors[PFE_PEER_CLASS_RE] = nullptr;
    timers.clear();
    *qrv_cap_p = saved_caps;
    Engine::TearDown();
  }

  // Two views of one peer: c reads the chain through the peer's client and points into views_, p
  // belongs to the peer records. Neither is freed through this struct.
  struct peer_client {
    client *c;
    pfe_peer *p;
  };
  // A peer record of the peer layer taking every kind of change, and a
  // reader of its client. It registers as on a system that waits for no
  // acknowledgements, so that the case places its commit points itself;
  // a backup engine's registration works the system's state out again:
  // the case's roles are put back.
  peer_client record(uint32_t type, uint32_t index, uint32_t cls, bool session) {
    // A copy of the whole capability block, not just of has_replicas, since the registration below
    // may rewrite other role fields as well.
    const qrv_kernel_caps roles = *qrv_cap_p;
    qrv_cap_p->has_replicas = 0;
    pfe_peer *p =
        peer_records::add({.type = type, .index = index, .cls = cls, .interests = kPeerTypes, .session = session});
    *qrv_cap_p = roles;
    EXPECT_NE(p, nullptr);
    EXPECT_NE(p->peer_ifs_client, nullptr);
    client &c = views_.emplace_back();
    c.cl = p->peer_ifs_client;
    return {&c, p};
  }
  // A connected peer with its marker and proposal.
  peer_client peer(uint32_t type = kFe, uint32_t index = 0, uint32_t cls = PFE_PEER_CLASS_PFE, uint32_t seq = 0x10001) {
    // The default sequence 0x10001 is epoch 1 in the upper 16 bits and counter 1 in the lower 16.
    // The attach puts the marker at the head and the proposal at the tail, so objects made before
    // this call lie between them and later ones lie behind the proposal.
    peer_client pc = record(type, index, cls, true);  // it acknowledges what it applied
    rts_commit_proposal_attach(pc.p, seq);
    return pc;
  }
  // A deque, because emplace_back on it leaves references to existing elements valid. In a vector,
  // adding a second peer could move the first one's view and leave its peer_client::c dangling.
  std::deque<client> views_;

  // What a peer's proxy reads: every record it is given, skipping commit
  // records of other peers; with a backup engine connected and not in
  // compressed mode, a forwarding engine stops at the first record the
  // backup has not seen. The ids read, -26 / -27 for commit records.
  std::vector<int> peer_read(peer_client &pc, bool stop_unseen = true) {
    // Reads until the client has nothing more or, for a forwarding engine, until the backup is
    // behind. An empty result can therefore mean either of the two; pass stop_unseen as false to
    // read regardless of the backup.
    std::vector<int> got;
    for (;;) {
      rts_ifcl *cl = pc.c->cl;
      // The test looks at the cursor before rts_ifstate_get_next(), because fetching the record
      // would already count as reading it. The null check on the cursor has to precede
      // rts_slave_has_seen(), which is given the record itself.
      if (stop_unseen && get_slave_peer() != nullptr && !slave_peer_compressed_ack() && !peer_is_slave(pc.p) &&
          cl->rts_ifcl_cursor != nullptr && !rts_slave_has_seen(cl->rts_ifcl_cursor))
        break;
      rts_ifstate *r = rts_ifstate_get_next(cl);
      if (r == nullptr) break;
      uint8_t t = r->rts_ifs_ident.type;
      // Commit records are not test objects, so rec_of() must not be applied to them; their
      // negated type number stands in for an id and cannot be mistaken for a positive one.
      got.push_back(t == IFS_TYPE_COMMIT || t == IFS_TYPE_COMMIT_PROPOSAL ? -t : rec_of(r)->id);
      // The backup's acknowledgement pointer is moved while the record is still held. After the
      // dispose on the next line the record may be gone, which is also why its id was noted
      // earlier.
      if (peer_is_slave(pc.p)) rts_advance_slave_state(pc.p, r);
      rts_ifstate_dispose(r, cl);
    }
    return got;
  }

  // The chain with commit records as -26 / -27.
  std::vector<int> layout() const {
    // Walks the links directly and not through a client, so looking at the chain moves no cursor
    // and clears no pending bits.
    std::vector<int> ids;
    for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) {
      uint8_t t = r->rts_ifs_ident.type;
      ids.push_back(t == IFS_TYPE_COMMIT || t == IFS_TYPE_COMMIT_PROPOSAL ? -t : rec_of(r)->id);
    }
    return ids;
  }

  // Runs the first captured timer whose argument is this peer, as if its time had come. The
  // function is not compared, so this suits peers with a single timer.
  void fire(pfe_peer *p) {
    for (auto it = timers.begin(); it != timers.end(); ++it)
      if (it->arg == p) {
        // Copied and erased before the call, because the callback usually arms the timer again.
        // That push can reallocate the list and would invalidate the iterator, and the old entry
        // would make the peer look armed twice.
        armed_timer t = *it;
        timers.erase(it);
        t.fn(t.arg);
        return;
      }
    ADD_FAILURE() << "no timer armed for the peer";
  }
  bool armed(pfe_peer *p) const {
    for (auto &t : timers)
      if (t.arg == p) return true;
    return false;
  }
  // A null back link is what marks a record as off the chain; a null record counts as off it too.
  // The record must still be allocated, so this suits proposals, which survive a dequeue.
  static bool on_chain(rts_ifstate *r) { return r != nullptr && r->rts_ifs_prev != nullptr; }
  // Acknowledges the peer's own proposal. With a delta of 0 the sequence matches; any other delta
  // plays an engine that answers with the wrong number.
  void ack(pfe_peer *p, int32_t seq_delta = 0) {
    rts_handle_periodic_pfe_ack(p, p->peer_cp, rts_commit_proposal_seq(p->peer_cp) + seq_delta);
  }
  bool logged(const std::string &s) const {
    for (auto &l : kmem::log())
      if (l.second.find(s) != std::string::npos) return true;
    return false;
  }
  int log_count(const std::string &s) const {
    int n = 0;
    for (auto &l : kmem::log())
      if (l.second.find(s) != std::string::npos) n++;
    return n;
  }
  // Looks only at trace records of the error kind. Their text is bounded by the record's length,
  // because the data need not end in a zero byte.
  bool traced(const std::string &s) const {
    for (rts_ifs_tracerec *t = rts_ifstate_tracerec_head; t != nullptr; t = t->next)
      if (t->kind == IFS_LOG_ERROR &&
          std::string(reinterpret_cast<const char *>(t->data), strnlen(reinterpret_cast<const char *>(t->data), t->len))
                  .find(s) != std::string::npos)
        return true;
    return false;
  }

  struct qrv_kernel_caps saved_caps{};
};

TEST_F(ifstate_commit, MarkerAtHeadProposalAtTailAndOnlyTheOwnerSeesTheMarker) {
  obj *a = make();
  obj *b = make();
  peer_client fe = peer();
  client *daemon = open(IFSTATE_CLIENT_PFE_PEER, kPeerTypes);
  EXPECT_EQ(layout(), (std::vector<int>{-26, a->id, b->id, -27}));
  // Equality with a single bit, not a test of that bit: the daemon opened above asks for the same
  // types, and its bit must be absent from the marker.
  EXPECT_EQ(fe.p->peer_cm->rts_ifs_add, 1ull << fe.c->cl->rts_ifcl_id) << "the marker is the peer's alone";
  EXPECT_EQ(rts_commit_proposal_seq(fe.p->peer_cp), 0x10001u);
  uint8_t info[16];
  // A proposal describes itself in 16 bytes and a marker in 12, with the peer type in the first
  // four. Given a null buffer, as further down, the call reports just the length.
  EXPECT_EQ(rts_ifstate_info(fe.p->peer_cp, info), 16);
  uint32_t ptype;
  memcpy(&ptype, info, 4);
  EXPECT_EQ(ptype, kFe);
  EXPECT_EQ(rts_ifstate_info(fe.p->peer_cm, nullptr), 12);
  // Made outside any routing-socket request: no sender, routing-socket id 1.
  for (struct rts_ifstate *r : {fe.p->peer_cm, fe.p->peer_cp}) {
    EXPECT_EQ(r->rts_ifs_ident.pid, 0u);
    EXPECT_EQ(r->rts_ifs_ident.rtsid, 1);
  }
  (void)daemon;
}

TEST_F(ifstate_commit, CommitRecordsCarryTheRequestingSocketsIdentity) {
  struct rtcb cb{};
  cb.rtcb_rtsid = 9;
  cb.rtcb_pid = 4321;
  // Makes cb the current request and returns the one before it, which rtcb_leave() needs back. The
  // records take their pid and rtsid from the current request, so the peer has to be created
  // between the two calls.
  struct rtcb *saved = rtcb_enter(&cb, 0, 0);
  peer_client fe = peer();
  rtcb_leave(&cb, saved);
  for (struct rts_ifstate *r : {fe.p->peer_cm, fe.p->peer_cp}) {
    EXPECT_EQ(r->rts_ifs_ident.pid, 4321u);
    EXPECT_EQ(r->rts_ifs_ident.rtsid, 9);
  }
}

TEST_F(ifstate_commit, AcknowledgementReleasesTheStretchAndMovesTheMarker) {
  peer_client fe = peer();
  ASSERT_TRUE(fe.c->cl->rts_ifcl_flags & IFCL_FLAG_ACK) << "the peer acknowledges through commits";
  // Moves the proposal behind everything made so far, by hand and with a change pending for its
  // reader. Without this, objects made after peer() would lie behind the proposal and outside the
  // stretch that the acknowledgement releases.
  auto proposal_to_tail = [&] {
    rts_ifstate_dequeue(fe.p->peer_cp);
    rts_ifstate_enqueue(fe.p->peer_cp, IFS_OP_CHG, IFS_ENQ_TAIL, nullptr);
  };
  obj *kept = make();
  obj *gone = make();
  proposal_to_tail();
  EXPECT_EQ(peer_read(fe), (std::vector<int>{kept->id, gone->id, -27}));
  rts_ifstate *gone_rec = gone->ifs;
  remove(gone);
  // The id comes up a second time because the deletion is itself a change to read. Having read it
  // does not free the record: the peer acknowledges through commits, so its acknowledgement is
  // still owed.
  EXPECT_EQ(peer_read(fe), (std::vector<int>{gone->id}));
  proposal_to_tail();
  EXPECT_EQ(peer_read(fe), (std::vector<int>{-27}));
  EXPECT_EQ(layout(), (std::vector<int>{-26, kept->id, gone->id, -27}));
  EXPECT_TRUE(on_chain(gone_rec)) << "the deleted object waits for the commit";
  EXPECT_NE(rec_of(kept->ifs)->ackmask, 0u);
  // Only the growth of this counter is checked, because the steps before may have caused
  // notifications of their own.
  int notified = ack_notifications;
  ack(fe.p);
  EXPECT_EQ(rec_of(kept->ifs)->ackmask, 0u);
  EXPECT_GT(ack_notifications, notified) << "waiting daemons hear of the commit";
  EXPECT_EQ(layout(), (std::vector<int>{kept->id, -26})) << "deleted record freed, proposal off, marker last";
  // The dequeued proposal keeps its sequence number, and the marker has taken it over. The marker
  // therefore tells up to which commit the peer is known to have applied the chain.
  EXPECT_EQ(rts_commit_marker_seq(fe.p->peer_cm), rts_commit_proposal_seq(fe.p->peer_cp));
  EXPECT_TRUE(armed(fe.p));
  EXPECT_EQ(fe.p->peer_cp_mismatch, 0u);
}

TEST_F(ifstate_commit, WrongSequenceIsRecordedAndHonoured) {
  peer_client fe = peer();
  obj *a = make();
  peer_read(fe);
  uint32_t cpseq = rts_commit_proposal_seq(fe.p->peer_cp);
  // With the default sequence, the proposal is 65537 (0x10001) and the engine answers 65542. The
  // mismatch is traced and counted, yet the commit goes through.
  ack(fe.p, 5);
  EXPECT_TRUE(traced("CP ack mismatch cpseq=" + std::to_string(cpseq) + " ack seq=" + std::to_string(cpseq + 5) +
                     ", ptype=1 pidx=0\n"));
  EXPECT_EQ(fe.p->peer_cp_mismatch, 1u);
  // Before the acknowledgement the chain was marker, proposal, a. The marker moves behind the
  // proposal and the proposal leaves, so a is again what follows the marker: it was not part of
  // this commit.
  EXPECT_EQ(layout(), (std::vector<int>{-26, a->id})) << "the marker moved behind the proposal anyway";
}

TEST_F(ifstate_commit, IgnoredAcknowledgements) {
  peer_client fe = peer();
  obj *a = make();
  // The record handed in is an object and not the peer's proposal, so the call must leave the
  // marker at the front.
  rts_handle_periodic_pfe_ack(fe.p, a->ifs, 0);  // not its proposal
  EXPECT_EQ(layout().front(), -26);
  ack(fe.p);
  std::vector<int> after = layout();
  ack(fe.p);  // the proposal is off the chain now
  EXPECT_TRUE(logged("rts_handle_periodic_pfe_ack: periodic ack when CP not in ifstate chain"));
  EXPECT_EQ(layout(), after);
}

TEST_F(ifstate_commit, TimerOnlyRearmsWithoutNewStateAndReinsertsWithIt) {
  peer_client fe = peer();
  peer_read(fe);
  ack(fe.p);
  ASSERT_TRUE(armed(fe.p));
  EXPECT_FALSE(fe.c->cl->rts_ifcl_flags & IFCL_FLAG_NEW_STATE);
  // The timer function looks at the client's new-state flag. While that is clear it just arms
  // itself again, so an idle system does not send empty commits.
  fire(fe.p);
  EXPECT_FALSE(on_chain(fe.p->peer_cp)) << "nothing new: no proposal";
  EXPECT_TRUE(armed(fe.p));
  uint32_t before = rts_commit_proposal_seq(fe.p->peer_cp);
  obj *a = make();
  EXPECT_TRUE(fe.c->cl->rts_ifcl_flags & IFCL_FLAG_NEW_STATE);
  fire(fe.p);
  EXPECT_EQ(layout(), (std::vector<int>{-26, a->id, -27}));
  // The proposal goes from 0x10001 to 0x10002: the counter in the lower half moves, the epoch in
  // the upper half stays until the peer starts a new one.
  EXPECT_EQ(rts_commit_proposal_seq(fe.p->peer_cp), before + 1) << "same epoch, next counter";
  EXPECT_EQ(rts_commit_proposal_flags(fe.p->peer_cp), RTS_CP_REINSERTED);
  EXPECT_FALSE(armed(fe.p)) << "the proposal is out; the timer waits for its acknowledgement";
}

// A proposal goes out when commits are on and the engine is master. The last row is the exception:
// on a backup engine, a peer with peer_issu set still gets its proposal.
TEST_F(ifstate_commit, NoProposalWhenCommitsAreOffOrTheEngineIsABackup) {
  struct {
    int commit, root_master, root_not_master, issu;
    bool placed;
  } cases[] = {{1, 1, 0, 0, true}, {0, 1, 0, 0, false}, {1, 0, 1, 0, false}, {1, 0, 1, 1, true}};
  for (auto &c : cases) {
    peer_client fe = peer(kFe, static_cast<uint32_t>(&c - cases));
    fe.p->peer_issu = static_cast<uint8_t>(c.issu);
    peer_read(fe);
    ack(fe.p);
    make();
    // Set by hand, so that a missing proposal can be put down to the roles and not to a lack of
    // new state.
    fe.c->cl->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
    qrv_cap_p->has_replicas = c.commit;
    qrv_cap_p->sys_master = c.root_master;
    qrv_cap_p->sys_backup = c.root_not_master;
    EXPECT_EQ(rts_commit_proposal_reinsert(fe.p, 0), c.placed ? 1 : 0) << &c - cases;
    EXPECT_EQ(on_chain(fe.p->peer_cp), c.placed);
    // Put back inside the loop, because the next round's peer() and acknowledgement need a master
    // with replicas again.
    qrv_cap_p->has_replicas = 1;
    qrv_cap_p->sys_master = 1;
    qrv_cap_p->sys_backup = 0;
  }
}

TEST_F(ifstate_commit, ReinsertionAskedWhileOnTheChainFollowsTheAcknowledgement) {
  peer_client fe = peer();
  // A proposal already on the chain cannot be inserted twice. The call returns 0 and leaves a
  // pending flag, which the acknowledgement handler acts on once it has taken the proposal off.
  EXPECT_EQ(rts_commit_proposal_request_reinsert(fe.p), 0);
  EXPECT_TRUE(rts_commit_proposal_flags(fe.p->peer_cp) & RTS_CP_REINSERT_PENDING);
  peer_read(fe);
  obj *a = make();  // behind the proposal: new state for the next commit
  ack(fe.p);
  EXPECT_EQ(layout(), (std::vector<int>{-26, a->id, -27})) << "reinserted at once";
  EXPECT_FALSE(rts_commit_proposal_flags(fe.p->peer_cp) & RTS_CP_REINSERT_PENDING);
  // Off the chain the request runs the timeout now.
  peer_read(fe);
  ack(fe.p);
  make();
  EXPECT_EQ(rts_commit_proposal_request_reinsert(fe.p), 1);
  EXPECT_TRUE(on_chain(fe.p->peer_cp));
}

// The ticks are hz / frequency with hz at 100. A frequency below 1 is raised to 1, giving 100
// ticks, which also avoids a division by zero. One above hz is lowered to 100, giving 1 tick; 100
// / 101 would come out as 0 in integer arithmetic.
TEST_F(ifstate_commit, FrequencySettingsAreCorrectedInPlace) {
  struct {
    int set, kept, ticks;
  } cases[] = {{0, 1, 100}, {-3, 1, 100}, {10, 10, 10}, {100, 100, 1}, {101, 100, 1}, {1000, 100, 1}};
  peer_client fe = peer();
  for (auto &c : cases) {
    timers.clear();
    // The armed flag has to be cleared along with the captured list. If it stayed set, the install
    // call would take the timer as running and capture nothing.
    fe.p->peer_ack_timer_armed = 0;
    ifs_commit_pfe_frequency = c.set;
    rts_install_periodic_ack_timer(fe.p);
    EXPECT_EQ(ifs_commit_pfe_frequency, c.kept) << c.set;
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].ticks, c.ticks) << c.set;
    rts_install_periodic_ack_timer(fe.p);
    EXPECT_EQ(timers.size(), 1u) << "an armed timer is left alone";
  }
  timers.clear();
  fe.p->peer_ack_timer_armed = 0;
}

TEST_F(ifstate_commit, SequenceNumbersWrap) {
  pfe_peer p{};
  p.peer_epoch = 1;
  EXPECT_EQ(pfe_peer_get_next_cp_seqno(&p, 0, 0x1fffe), 0x1ffffu);
  // The lower half is full at 0xffff. It restarts at 2 and does not carry into the epoch, so
  // 0x1ffff is followed by 0x10002 and not by 0x20000.
  EXPECT_EQ(pfe_peer_get_next_cp_seqno(&p, 0, 0x1ffff), 0x10002u) << "the counter wraps to 2";
  p.peer_epoch = 65535;
  EXPECT_EQ(pfe_peer_get_next_cp_seqno(&p, 1, 0), 0x10002u) << "the epoch wraps to 1, the counter restarts";
}

// ---- with a backup engine ----

TEST_F(ifstate_commit, BackupEngineDuplicateAckAndForwarding) {
  peer_client backup = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE);
  peer_client fe = peer(kFe, 3);
  peer_read(backup);
  peer_read(fe);
  ack(fe.p);
  // With a backup engine the acknowledgement does not release the proposal at once. It stays on
  // the chain flagged as acknowledged until the backup has been told, and a repeat in that state
  // is logged as a duplicate.
  EXPECT_TRUE(on_chain(fe.p->peer_cp)) << "kept to be forwarded to the backup engine";
  EXPECT_EQ(rts_commit_proposal_flags(fe.p->peer_cp) & RTS_CP_PERIODIC_ACK, RTS_CP_PERIODIC_ACK);
  ack(fe.p);
  EXPECT_TRUE(logged("rts_handle_periodic_pfe_ack: duplicate periodic ack ptype=1 pidx=3\n"));
  EXPECT_EQ(rts_get_periodic_ack_work_for_slave(), fe.p->peer_cp);
  // The backup engine's class takes the proposal through a routine that
  // first cannot send, then sends.
  static int accept;
  static rts_ifstate *given;
  // The slot's function is a lambda without captures, since only such a lambda converts to a plain
  // function pointer. What it shares with the case must therefore be static. The slots not filled
  // here are null.
  static peer_update_fn *vector[PEER_UPDATE_VECTOR_SLOTS];
  vector[IFS_TYPE_COMMIT_PROPOSAL] = [](pfe_peer *, int, rts_ifstate *ifs, void *) {
    given = ifs;
    return accept;
  };
  peer_update_fn *const *saved = peer_update_vectors[PFE_PEER_CLASS_RE];
  peer_update_vector_register(PFE_PEER_CLASS_RE, vector);
  // A return of 0 from the update routine means the message could not be sent. The proposal must
  // then stay on the chain, so that the work lookup finds it again for another try.
  accept = 0;
  rts_forward_periodic_ack_to_slave(fe.p->peer_cp);
  EXPECT_TRUE(logged("commit_marker_advance_notification: Can't send msg to Slave RE\n"));
  EXPECT_TRUE(on_chain(fe.p->peer_cp));
  accept = 1;
  // Cleared so that the check below proves the second call delivered the proposal, and not the
  // failed one before it.
  given = nullptr;
  rts_forward_periodic_ack_to_slave(fe.p->peer_cp);
  // The vector is registered again before the checks, so the backup's class has its full table
  // back whatever they find.
  peer_update_vector_register(PFE_PEER_CLASS_RE, saved);
  EXPECT_EQ(given, fe.p->peer_cp);
  EXPECT_FALSE(on_chain(fe.p->peer_cp));
  EXPECT_EQ(rts_get_periodic_ack_work_for_slave(), nullptr);
  EXPECT_TRUE(armed(fe.p));
}

TEST_F(ifstate_commit, ForwardingEnginesNeverRunAheadOfTheBackupEngine) {
  peer_client backup = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE);
  peer_client fe = peer(kFe, 1);
  rts_init_slave_ack_ptr();
  peer_read(backup);
  peer_read(fe);
  obj *a = make();
  obj *b = make();
  // The pointer names the first record the backup has still to acknowledge. Both peers have read
  // everything before a, so it rests there.
  EXPECT_EQ(backup.p->peer_slave_next_ack, a->ifs);
  EXPECT_TRUE(peer_read(fe).empty()) << "the backup has not seen a";
  // The backup reads a only.
  rts_ifstate *r = rts_ifstate_get_next(backup.c->cl);
  ASSERT_EQ(r, a->ifs);
  rts_advance_slave_state(backup.p, r);
  rts_ifstate_dispose(r, backup.c->cl);
  EXPECT_TRUE(rts_slave_has_seen(a->ifs));
  EXPECT_FALSE(rts_slave_has_seen(b->ifs));
  EXPECT_EQ(backup.p->peer_slave_next_ack, b->ifs);
  EXPECT_EQ(peer_read(fe), (std::vector<int>{a->id}));
  const uint32_t fe_prods = fe.p->peer_prods;
  // The backup never read b here; its acknowledgement alone moves the pointer past it. This is the
  // uncompressed form, which names an object directly and not a proposal.
  rts_handle_slave_ack(b->ifs, 0, 0);
  EXPECT_EQ(peer_read(fe), (std::vector<int>{b->id}));
  EXPECT_GT(fe.p->peer_prods, fe_prods) << "the backup's acknowledgement wakes the others";
  // A private record needs no acknowledgement from the backup.
  obj *priv = make(kType, nullptr, IFS_PRIVATE);
  EXPECT_TRUE(rts_slave_has_seen(priv->ifs));
  EXPECT_EQ(peer_read(fe), (std::vector<int>{priv->id}));
}

TEST_F(ifstate_commit, CompressedAcknowledgementMarksAndReleasesTheStretch) {
  peer_client backup = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE);
  backup.p->peer_compressed_ack = 1;
  // Taken off and put back at the tail, so that a and b lie between the marker and the proposal.
  // That is the stretch a compressed acknowledgement covers.
  rts_ifstate_dequeue(backup.p->peer_cp);
  obj *a = make();
  obj *b = make();
  rts_ifstate_enqueue(backup.p->peer_cp, IFS_OP_CHG, IFS_ENQ_TAIL, nullptr);
  EXPECT_TRUE(backup.c->cl->rts_ifcl_flags & IFCL_FLAG_NEW_STATE) << "compressed mode: the backup has new state";
  peer_read(backup);
  // In compressed mode reading does not make a record seen, even though peer_read() calls
  // rts_advance_slave_state() for the backup. The seen flags wait for the acknowledgement of the
  // proposal.
  EXPECT_FALSE(rts_slave_has_seen(a->ifs));
  rts_handle_slave_ack(reinterpret_cast<void *>(a->ifs), 1, 1);
  EXPECT_TRUE(logged("message ifstate"));
  rts_handle_slave_ack(backup.p->peer_cp, 1, 1);
  // A wrong cookie above already took the proposal off; bring it back.
  kmem::log().clear();
  rts_ifstate_enqueue(backup.p->peer_cp, IFS_OP_CHG, IFS_ENQ_TAIL, nullptr);
  rts_handle_slave_ack(backup.p->peer_cp, 1, 1);
  EXPECT_FALSE(logged("not in ifstate chain"));
  EXPECT_TRUE(rts_slave_has_seen(a->ifs));
  EXPECT_TRUE(rts_slave_has_seen(b->ifs));
  EXPECT_EQ(layout(), (std::vector<int>{a->id, b->id, -26}));
  // The pointer has passed both objects and rests on the marker, which is now last, so no object
  // is left for the backup to acknowledge.
  EXPECT_EQ(backup.p->peer_slave_next_ack, backup.p->peer_cm);
  EXPECT_FALSE(backup.c->cl->rts_ifcl_flags & IFCL_FLAG_NEW_STATE);
  EXPECT_TRUE(armed(backup.p));
}

TEST_F(ifstate_commit, NewStateByPeerClass) {
  struct {
    uint32_t type, cls;
    bool on_object, on_marker, on_other_proposal;
  } cases[] = {
      {kFe, PFE_PEER_CLASS_PFE, true, false, false},
      {20, PFE_PEER_CLASS_PIC, true, false, false},
      {12, PFE_PEER_CLASS_RE, true, false, false},
      {13, PFE_PEER_CLASS_RE, false, false, false},
  };
  obj *o = make();
  // Its marker and proposal belong to none of the peers under test, so the last two columns show
  // how a peer's class treats commit records of others.
  peer_client other = peer(kFe, 99);
  for (auto &c : cases) {
    client *cl = record(c.type, static_cast<uint32_t>(&c - cases), c.cls, false).c;
    // Clears the flag before each call, so a result shows the effect of that one record and not of
    // an earlier one.
    auto flag_after = [&](rts_ifstate *r) {
      cl->cl->rts_ifcl_flags &= ~IFCL_FLAG_NEW_STATE;
      rts_pfe_client_has_new_state(cl->cl, r);
      return (cl->cl->rts_ifcl_flags & IFCL_FLAG_NEW_STATE) != 0;
    };
    EXPECT_EQ(flag_after(o->ifs), c.on_object) << c.type;
    EXPECT_EQ(flag_after(other.p->peer_cm), c.on_marker) << c.type;
    EXPECT_EQ(flag_after(other.p->peer_cp), c.on_other_proposal) << c.type;
  }
}

// ---- message type 49 on a backup engine ----

rts_commit_msg commit_msg(int op, uint32_t type, uint32_t index, uint8_t flags = 0, uint32_t seq = 0) {
  rts_commit_msg m{};
  // The header is filled in correctly for every message, so a refusal comes from the role, the
  // operation or the peer and not from a malformed request.
  m.hdr.version = RTS_COMMIT_VERSION;
  m.hdr.type = RTM_COMMIT_PROPOSAL;
  m.hdr.op = static_cast<uint8_t>(op);
  m.hdr.msglen = RTS_COMMIT_MSGLEN;
  m.peer_type = type;
  m.peer_index = index;
  m.peer_attr6 = PFE_PEER_CLASS_PFE;
  m.commit_seq = seq;
  m.flags = flags;
  return m;
}

TEST_F(ifstate_commit, PseudoPeersFollowTheMastersCommitPoints) {
  qrv_cap_p->sys_master = 0;
  qrv_cap_p->commit_master = 0;
  qrv_cap_p->sys_backup = 1;
  qrv_cap_p->gres_backup = 1;  // its pseudo peers read the commit records
  qrv_cap_p->replica = 1;
  // The engines' peer type, as a backup kernel's module registers it.
  static const peertype_attr attr = {0, 8};
  peertype_register(kFe, [](pfe_peer *) { return 0; }, &attr);
  rtcb rp{};
  rts_commit_msg add = commit_msg(RTM_OP_ADD, kFe, 4, 0, 0x20002);
  ASSERT_EQ(rts_commit_proposalmproc(&add, nullptr, &rp), 0);
  EXPECT_EQ(rts_current_rtcb(), nullptr) << "the request bracket is closed";
  pfe_peer *pseudo = pfe_peer_lookup(kFe, 4);
  ASSERT_NE(pseudo, nullptr);
  // Records in front of the marker count as committed already, so the pseudo peer has no need to
  // read the chain from its head.
  EXPECT_EQ(pseudo->peer_ifs_client->rts_ifcl_cursor, pseudo->peer_cm) << "the pseudo peer starts at its marker";
  obj *a = make();
  rts_commit_msg propose = commit_msg(RTM_OP_CHANGE, kFe, 4, RTS_COMMIT_PROPOSAL_ENQUEUE, 0x20003);
  ASSERT_EQ(rts_commit_proposalmproc(&propose, nullptr, &rp), 0);
  EXPECT_EQ(rts_commit_proposal_seq(pseudo->peer_cp), 0x20003u);
  EXPECT_EQ(layout().back(), -27);
  obj *b = make();
  rts_commit_msg advance = commit_msg(RTM_OP_CHANGE, kFe, 4, RTS_COMMIT_ADVANCE_MARKER, 0x20003);
  ASSERT_EQ(rts_commit_proposalmproc(&advance, nullptr, &rp), 0);
  // Before the message the chain was marker, a, proposal, b. The marker takes the proposal's place
  // and the proposal leaves, so a is now committed while b waits for the next proposal.
  EXPECT_EQ(layout(), (std::vector<int>{a->id, -26, b->id})) << "marker after the proposal's place, proposal off";
  EXPECT_EQ(rts_commit_marker_seq(pseudo->peer_cm), 0x20003u);
  rts_commit_msg del = commit_msg(RTM_OP_DELETE, kFe, 4);
  ASSERT_EQ(rts_commit_proposalmproc(&del, nullptr, &rp), 0);
  EXPECT_EQ(pseudo->peer_state, PFE_MGMT_STATE_CLOSED);
  EXPECT_EQ(pseudo->peer_cp, nullptr) << "a closed peer holds no commit points";
  // The deleted records go once the peer's client, if it still reads, has
  // seen their deletion.
  if (rts_ifcl *cl = pseudo->peer_ifs_client)
    while (rts_ifstate *r = rts_ifstate_get_next(cl)) rts_ifstate_dispose(r, cl);
  EXPECT_EQ(layout(), (std::vector<int>{a->id, b->id}));
  // Peer types are registered globally, and this one would otherwise stay in place for later
  // cases.
  peertype_unregister(kFe);
}

// A master refuses the listed operations outright. A backup refuses to add a peer of the slave
// type, and to change peer 1 because no such peer was ever added; deleting all peers succeeds even
// when there are none.
TEST_F(ifstate_commit, CommitProposalMessageRefusals) {
  struct {
    int root_master, root_not_master, op;
    uint32_t type;
    int want;
  } cases[] = {
      {1, 0, RTM_OP_ADD, kFe, EOPNOTSUPP},     {1, 0, RTM_OP_CHANGE, kFe, EOPNOTSUPP},
      {1, 0, RTM_OP_DELETE, kFe, EOPNOTSUPP},  {1, 0, RTM_OP_DELETEALL, 0, EOPNOTSUPP},
      {0, 1, RTM_OP_ADD, PFE_PEER_TYPE_SLAVE, EINVAL}, {0, 1, RTM_OP_GET, kFe, EOPNOTSUPP},
      {0, 1, RTM_OP_CHANGE, kFe, EINVAL},      {0, 1, RTM_OP_DELETEALL, 0, 0},
  };
  rtcb rp{};
  for (auto &c : cases) {
    qrv_cap_p->sys_master = c.root_master;
    qrv_cap_p->sys_backup = c.root_not_master;
    rts_commit_msg m = commit_msg(c.op, c.type, 1);
    EXPECT_EQ(rts_commit_proposalmproc(&m, nullptr, &rp), c.want) << &c - cases;
    // One rp serves all rows, so this also shows that a refused request leaves nothing behind for
    // the next.
    EXPECT_EQ(rp.rtcb_type, 0) << "request fields cleared";
  }
}

// ---- the peers' side: acknowledgement flag, slave acknowledgements,
// kernel synchronisation and the clean-ups ----

using commit_peer_records = ifstate_commit;

TEST_F(commit_peer_records, ClientAcknowledgesWhenItsPeerTakesPart) {
  struct {
    uint32_t type;
    uint8_t session;
    int has_replicas, gres_backup, sys_master;
    bool ack;
  } cases[] = {
      {kFe, 1, 1, 0, 1, true},   {kFe, 0, 1, 0, 1, false}, {kFe, 1, 0, 0, 1, false},
      {kFe, 0, 0, 1, 0, true},   // a graceful-switchover backup acknowledges for every peer
      {PFE_PEER_TYPE_SLAVE, 0, 1, 0, 1, true},  // the other routing engine of this chassis
      {PFE_PEER_TYPE_SLAVE, 0, 1, 0, 0, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(&c - cases);
    qrv_cap_p->has_replicas = c.has_replicas;
    qrv_cap_p->gres_backup = c.gres_backup;
    qrv_cap_p->sys_master = c.sys_master;
    qrv_cap_p->sys_backup = 0;
    peer_client pc = record(c.type, 50 + static_cast<uint32_t>(&c - cases), PFE_PEER_CLASS_PFE, c.session);
    client *cl = pc.c;
    pfe_peer *p = pc.p;
    // Cleared first, because registering the client may have set it; what is checked below is then
    // the work of the attach alone.
    cl->cl->rts_ifcl_flags &= ~IFCL_FLAG_ACK;
    rts_commit_proposal_attach(p, 0x10002);
    EXPECT_EQ((cl->cl->rts_ifcl_flags & IFCL_FLAG_ACK) != 0, c.ack);
    EXPECT_NE(pfe_peer_cp_cookie(p, p->peer_cp), 0u);
    rts_commit_proposal_detach(p);
    EXPECT_FALSE(cl->cl->rts_ifcl_flags & IFCL_FLAG_ACK) << "cleared with the records";
    EXPECT_EQ(pfe_peer_cp_of_cookie(p, 1), nullptr);
    // Detaching leaves deletions for the client to read. They are read out before the peer goes,
    // and the peer goes before the next row, which may use the slave type again.
    peer_read(pc);
    peer_records::remove(p);
  }
}

// A slave acknowledgement as the backup engine sends it, IDR form.
std::vector<uint8_t> slave_ack_msg(uint32_t cookie, uint32_t flags, size_t len = 12) {
  // The buffer always has room for the full 12 bytes, whatever length the header claims. A message
  // announced as 8 bytes can thus be refused as short without the test itself handing over too
  // little memory.
  std::vector<uint8_t> b(sizeof(ipc_msg_hdr) + 12, 0);
  ipc_msg_hdr h = {RE_MSG_TYPE, RE_MSG_SLAVE_ACK, static_cast<uint16_t>(len), 0xa1, 0};
  memcpy(b.data(), &h, sizeof h);
  // The three payload words travel in network byte order, while the header is copied as the host
  // holds it.
  const uint32_t w[3] = {htonl(cookie), htonl(flags), 0};
  memcpy(b.data() + sizeof h, w, sizeof w);
  return b;
}
int slave_ack(pfe_peer *from, std::vector<uint8_t> m) {
  // The handler learns the sender only through the listener index, so the same bytes can be sent
  // as the backup or as a forwarding engine. The message is taken by value because the handler
  // wants a writable pointer.
  return rts_slave_ack_handler(reinterpret_cast<ipc_msg_hdr *>(m.data()), from->peer_listener_index);
}

TEST_F(commit_peer_records, SlaveAcknowledgementsOfTheBackupEngine) {
  peer_client backup = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE);
  backup.p->peer_compressed_ack = 1;
  peer_client fe = peer(kFe, 1);
  rts_ifstate_dequeue(backup.p->peer_cp);
  obj *a = make();
  rts_ifstate_enqueue(backup.p->peer_cp, IFS_OP_CHG, IFS_ENQ_TAIL, nullptr);
  peer_read(backup);
  const uint32_t cookie = pfe_peer_cp_cookie(backup.p, backup.p->peer_cp);
  EXPECT_EQ(slave_ack(backup.p, slave_ack_msg(cookie, 1, 8)), EINVAL) << "short";
  EXPECT_TRUE(logged("rts_slave_ack_handler: RE_MSG_SLAVE_ACK decode failed\n"));
  EXPECT_EQ(slave_ack(fe.p, slave_ack_msg(cookie, 3)), EINVAL) << "not the backup engine";
  EXPECT_EQ(fe.p->peer_slave_acks, 1u);
  EXPECT_EQ(slave_ack(backup.p, slave_ack_msg(cookie, 2)), 0) << "regular, while the backup compresses";
  EXPECT_EQ(backup.p->peer_slave_ack_mode_errors, 1u);
  EXPECT_FALSE(rts_slave_has_seen(a->ifs));
  EXPECT_EQ(slave_ack(backup.p, slave_ack_msg(cookie + 7, 3)), 0) << "a cookie naming nothing";
  EXPECT_FALSE(rts_slave_has_seen(a->ifs));
  EXPECT_EQ(slave_ack(backup.p, slave_ack_msg(cookie, 3)), 0);
  EXPECT_TRUE(rts_slave_has_seen(a->ifs));
  // The three are the regular one, the one with an unknown cookie and the last. The short message
  // failed to decode before it could be counted, and the forwarding engine's was counted on its
  // own peer.
  EXPECT_EQ(backup.p->peer_slave_acks, 3u) << "every decoded one";
  EXPECT_EQ(layout().back(), -26) << "the backup's marker moved behind its proposal";
  (void)fe;
}

// A sub-record of a kernel-synchronisation record.
struct ksync_node {
  rts_ifs_subs subs;
};

TEST_F(commit_peer_records, KernelSynchronisationConsumesSubRecords) {
  peer_client fe = peer(kFe, 2);
  peer_read(fe);
  obj *o = make();
  // The object releases its sub-records.
  auto &n1 = *static_cast<ksync_node *>(kalloc(sizeof(ksync_node)));
  auto &n2 = *static_cast<ksync_node *>(kalloc(sizeof(ksync_node)));
  n1.subs.kind = n2.subs.kind = KSYNC_SUBS_KIND;
  n1.subs.owner = &n1;
  n2.subs.owner = &n2;
  ASSERT_EQ(rts_ifstate_substruct_request(o->ifs, &n1.subs, IFS_MSG_ADD), 0);
  ASSERT_EQ(rts_ifstate_substruct_request(o->ifs, &n2.subs, IFS_MSG_ADD), 0);
  const uint64_t bit = 1ull << fe.c->cl->rts_ifcl_id;
  ASSERT_TRUE(n1.subs.add & bit);
  // The newer method runs first and uses up the add bits, so the round with method 0 has to
  // request changes to give the client something to consume again.
  for (uint8_t method : {1, 0}) {
    SCOPED_TRACE(method);
    pfe_new_ack_method = method;
    if (method == 0) {
      ASSERT_EQ(rts_ifstate_substruct_request(o->ifs, &n1.subs, IFS_MSG_CHG), 0);
      ASSERT_EQ(rts_ifstate_substruct_request(o->ifs, &n2.subs, IFS_MSG_CHG), 0);
    }
    // A single call has to walk the whole list: both sub-records lose this client's bit, whether
    // it stood for an add or a change.
    EXPECT_EQ(ksync_pfe_update(fe.p, PEER_UPDATE_CHANGE, o->ifs, nullptr), 1);
    EXPECT_FALSE((n1.subs.add | n1.subs.chg | n2.subs.add | n2.subs.chg) & bit) << "every sub-record passed";
    EXPECT_EQ(fe.p->peer_ack_required, method ? 0 : 1) << "the older method marks the update";
    fe.p->peer_ack_required = 0;
  }
  pfe_new_ack_method = 1;
  read(fe.c);
}

TEST_F(commit_peer_records, BackupEngineGoneDetachesOrCleansProposals) {
  for (int mc : {0, 1}) {
    SCOPED_TRACE(mc);
    qrv_multichassis_state = mc;
    peer_client backup = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE);
    rts_slave_ack_proposal_attach(backup.p, 0);
    peer_client fe = peer(kFe, 4);
    peer_read(backup);
    peer_read(fe);
    ack(fe.p);
    ASSERT_TRUE(rts_commit_proposal_flags(fe.p->peer_cp) & RTS_CP_PERIODIC_ACK);
    // The second flag is added by hand, so that the multi-chassis round can show both being
    // cleared from a proposal that is kept.
    rts_commit_proposal_set_flags(fe.p->peer_cp, rts_commit_proposal_flags(fe.p->peer_cp) | RTS_CP_NOT_GRES_READY);
    const uint32_t prods = fe.p->peer_prods;
    kmem::log().clear();
    rts_cleanup_slave();
    EXPECT_EQ(backup.p->peer_cp, nullptr);
    EXPECT_EQ(backup.p->peer_slave_ack_cp, nullptr);
    EXPECT_EQ(get_slave_peer(), nullptr) << "the backup peer is forgotten";
    EXPECT_TRUE(logged("clearing slave peer\n"));
    EXPECT_GT(fe.p->peer_prods, prods);
    if (mc == 0) {
      EXPECT_EQ(fe.p->peer_cp, nullptr) << "without a backup nothing keeps the proposal";
    } else {
      ASSERT_NE(fe.p->peer_cp, nullptr) << "kept in a multi-chassis system";
      EXPECT_EQ(rts_commit_proposal_flags(fe.p->peer_cp) & (RTS_CP_PERIODIC_ACK | RTS_CP_NOT_GRES_READY), 0);
      EXPECT_FALSE(on_chain(fe.p->peer_cp));
      EXPECT_TRUE(armed(fe.p));
    }
    peer_read(backup);
    peer_read(fe);
    // Both rounds register the same types and indexes, so the first round's peers must be gone,
    // along with their timers, before the second begins.
    peer_records::reset();
    timers.clear();
  }
  qrv_multichassis_state = 0;
}

TEST_F(commit_peer_records, ReconnectionAnnouncesTheNewSequenceToTheBackup) {
  peer_client backup = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE);
  peer_client fe = peer(kFe, 6, PFE_PEER_CLASS_PFE, 0x70004);
  // The backup reads everything first. An operation pending on the proposal afterwards can then
  // only come from the reconnection.
  peer_read(backup);
  rts_commit_proposal_set_flags(fe.p->peer_cp, RTS_CP_REINSERTED);
  rts_commit_proposal_update_reconnect_seqno(fe.p);
  // From 0x70004 to 0x70005: the counter moves on within epoch 7.
  EXPECT_EQ(pfe_peer_get_cp_seqno(fe.p), 0x70005u);
  EXPECT_TRUE(rts_commit_proposal_flags(fe.p->peer_cp) & RTS_CP_RESET);
  EXPECT_TRUE(rts_ifstate_ops(fe.p->peer_cp, backup.c->cl)) << "the backup learns the change";
  EXPECT_TRUE(armed(fe.p));
}

TEST_F(commit_peer_records, MastershipChanges) {
  pfe_peer *issu = record(kFe, 7, PFE_PEER_CLASS_PFE, false).p;
  pfe_peer *valid = record(kFe, 8, PFE_PEER_CLASS_PFE, false).p;
  issu->peer_state = PFE_MGMT_STATE_ONLINE;
  issu->peer_issu = 1;
  valid->peer_state = PFE_MGMT_STATE_VALID;
  // Set to ready first, so that the zero checked after cleanup_peers() shows a change and not the
  // initial value.
  update_slave_peer_gres_status(1);
  cleanup_peers(1);
  EXPECT_EQ(issu->peer_issu, 0);
  EXPECT_EQ(issu->peer_so, nullptr);
  EXPECT_EQ(issu->peer_timo_func, pfe_peer_reconnect_timeout_func) << "both wait for their engine to reconnect";
  EXPECT_EQ(valid->peer_timo_func, pfe_peer_reconnect_timeout_func);
  EXPECT_EQ(is_slave_peer_gres_ready, 0) << "no backup is ready after a switchover";
  // The opposite direction, on the same two peers: instead of waiting for a reconnection, they are
  // marked for closing with the reason that this engine becomes the slave.
  cleanup_peers(0);
  for (pfe_peer *p : {issu, valid}) {
    EXPECT_EQ(p->peer_close_mark, 1) << "marked for its proxy to close";
    EXPECT_EQ(p->peer_close_reason, PFE_CLOSE_TO_SLAVE);
  }
}

TEST_F(commit_peer_records, BackupEnginesBucketNeverHoldsMoreThanRateTimesSize) {
  ASSERT_EQ(re_ifs_tokenrate, 100);
  ASSERT_EQ(re_ifs_bucketsize, 2);
  peer_client backup = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE);
  pfe_peer *p = backup.p;
  // The last refill, so many microseconds before now.
  auto refilled_ago = [p](int64_t us) {
    struct timeval now;
    getmicrouptime(&now);
    // Worked out as one count of microseconds, so that the subtraction borrows from the seconds.
    // At 10 s and 200000 us, half a second ago is 9700000, which splits into 9 s and 700000 us.
    const int64_t at = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec - us;
    p->peer_token_refill_sec = static_cast<int32_t>(at / 1000000);
    p->peer_token_refill_usec = static_cast<int32_t>(at % 1000000);
  };
  // Five idle seconds: the proposal timer refills, up to 200.
  refilled_ago(5000000);
  p->peer_ack_timer_armed = 0;
  rts_install_periodic_ack_timer(p);
  fire(p);
  EXPECT_EQ(p->peer_tokens, 200);
  pfe_update_ifs_token_buckets(p);
  EXPECT_EQ(p->peer_tokens, 200) << "a refill within the second adds nothing";
  p->peer_tokens = 10;
  refilled_ago(500000);
  pfe_update_ifs_token_buckets(p);
  EXPECT_EQ(p->peer_tokens, 10) << "half a second is not a whole one";
  refilled_ago(1000000);
  pfe_update_ifs_token_buckets(p);
  // One whole second adds the rate once: 10 + 100 = 110. Starting from 199 below, the sum of 299
  // is cut to 200.
  EXPECT_EQ(p->peer_tokens, 110);
  p->peer_tokens = 199;
  refilled_ago(1000000);
  pfe_update_ifs_token_buckets(p);
  EXPECT_EQ(p->peer_tokens, 200);
  // The last token may still be spent; the limit is reached only when the bucket is empty. Taking
  // another from an empty bucket leaves it at 0, so no debt builds up that a later refill would
  // have to pay off.
  p->peer_tokens = 1;
  EXPECT_FALSE(ifs_slave_ack_overrate(p));
  ifs_slave_token_update(p);
  EXPECT_TRUE(ifs_slave_ack_overrate(p));
  ifs_slave_token_update(p);
  EXPECT_EQ(p->peer_tokens, 0) << "never below empty";
}

}  // namespace
