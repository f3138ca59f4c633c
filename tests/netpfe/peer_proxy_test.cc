// The peer proxy over a real reliable-datagram connection to the
// forwarding-engine test peer, on the virtual clock: objects of a test kind
// on the interface-state queue reach the engine through a recording update
// routine in the class's vector, and the engine rebuilds the kernel's state
// from what it was sent with its own decoder (tests/peer/engine_replica).
// The proxy's passes are driven by hand (its thread never runs).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kernel_names.h"
#include "peer_ipc_fixture.h"
#include "support/kernel_threads.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/peer_sync.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "peer/engine_replica.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/ucred.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"

namespace tnpt {
namespace {

// ---- the test kind ----

// The record keeps the object's id and version for the routine to read
// after the object went.
struct obj_rec {
  struct rts_ifstate core;
  uint32_t id, version;
};

struct kobj {
  uint32_t id = 0, version = 0;
  uint8_t type = 0;
  struct rts_ifstate *ifs = nullptr;  // the owner's field
};

int kind_info(struct rts_ifstate **, struct ifs_ident *ident, void *out) {
  auto *r = reinterpret_cast<obj_rec *>(rts_ifstate_of(ident));
  if (out != nullptr) memcpy(out, &r->id, sizeof(r->id));
  return sizeof(r->id);
}
int kind_asyncmsg(int, struct ifs_ident *, struct rts_ifcl **, struct rts_ifstate **) { return 0; }
constexpr struct rts_ifstate_methods kKindMethods = {kind_asyncmsg, nullptr, nullptr, nullptr, kind_info,
                                                     nullptr,       nullptr, nullptr, nullptr};

// Two free types of the queue: one the test vectors deliver, one they
// have no routine for. A type counts as free only when no engine's vector
// has a routine for it either: a kind the kernel registers later (when its
// layer starts) must not find its type taken.
uint8_t kind_type, bare_type;

bool kernel_kind(int t) {
  for (peer_update_fn *const *v : {pfe_peer_update_vector, re_peer_update_vector, pic_peer_update_vector,
                                   pfe_slave_update_vector})
    if (v[t] != nullptr) return true;
  return false;
}

void register_kinds() {
  static bool done;
  if (done) return;
  uint8_t found[2];
  int n = 0;
  for (int t = PEER_UPDATE_VECTOR_SLOTS - 1; t > 0 && n < 2; t--)
    if (rts_ifstate_methods_of(static_cast<uint8_t>(t)) == nullptr && !kernel_kind(t) && t != IFS_TYPE_COMMIT &&
        t != IFS_TYPE_COMMIT_PROPOSAL && t != IFS_TYPE_KSYNC)
      found[n++] = static_cast<uint8_t>(t);
  ASSERT_EQ(n, 2);
  kind_type = found[0];
  bare_type = found[1];
  for (uint8_t t : found) ASSERT_EQ(rts_ifstate_register(t, &kKindMethods, 0), 0);
  done = true;
}

// ---- the recording update routine ----

struct update_call {
  struct pfe_peer *peer;
  int op;
  uint32_t id, version;
};
std::vector<update_call> calls;
int refusals;             // the next calls that pause the peer and return 0
int pause_ticks = 7;      // the delay they ask for
int pad_bytes;            // filler after the id and version
void (*during_update)(struct pfe_peer *);  // runs inside the routine

int replica_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *) {
  auto *r = reinterpret_cast<obj_rec *>(ifs);
  if (during_update != nullptr) during_update(peer);
  if (refusals > 0) {
    refusals--;
    peer_set_pause_retry(peer, pause_ticks);
    return 0;
  }
  void *msg = peer_build_ipc(peer, tnp_peer::kReplicaType, op, 8 + pad_bytes);
  if (msg == nullptr) {
    peer_set_pause_retry(peer, pause_ticks);
    return 0;
  }
  const uint32_t words[2] = {htonl(r->id), htonl(r->version)};
  memcpy(msg, words, sizeof(words));
  memset(static_cast<uint8_t *>(msg) + sizeof(words), 0, static_cast<size_t>(pad_bytes));
  if (peer_send(peer, msg) != 0) {
    peer_set_pause_retry(peer, pause_ticks);
    return 0;
  }
  calls.push_back({peer, op, r->id, r->version});
  return 1;
}

peer_update_fn *test_vector[PEER_UPDATE_VECTOR_SLOTS];

class PeerProxy : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    saved_fpcs_ = qrv_router_max_fpc_slots;
    saved_slot_ = qrv_re_slotid;
    saved_caps_ = *qrv_cap_p;
    qrv_router_max_fpc_slots = 12;
    qrv_re_slotid = 0;
    qrv_cap_p->re_master = 1;
    qrv_cap_p->gres_backup = 0;
    qrv_cap_p->has_replicas = 0;
    fwdd_module_init(nullptr);
    pfpc_module_init(nullptr);
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    // The peers' client types answer as the engine layer's own, whatever
    // stand-in an earlier case registered for them.
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++) {
      saved_methods_[t] = client_methods[t];
      client_methods[t] = &peer_client_methods;
    }
    register_kinds();
    memset(test_vector, 0, sizeof(test_vector));
    test_vector[kind_type] = replica_update;
    for (int c = 0; c < PEER_NUM_CLASSES; c++) {
      saved_vectors_[c] = peer_update_vectors[c];
      peer_update_vector_register(c, test_vector);
    }
    calls.clear();
    refusals = 0;
    pad_bytes = 0;
    during_update = nullptr;
    pfe_update_single_ifstate = 0;
  }
  void TearDown() override {
    for (auto &[id, o] : live_) (void)rts_ifstate_selective_del(o->ifs, ifstate_all_clients_mask, 1);
    live_.clear();
    for (int c = 0; c < PEER_NUM_CLASSES; c++) peer_update_vector_register(c, saved_vectors_[c]);
    pfe_update_single_ifstate = 0;
    curthread->td_pflags &= ~TDP_RTUPDATE;
    PeerIpc::TearDown();
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++) client_methods[t] = saved_methods_[t];
    qrv_router_max_fpc_slots = saved_fpcs_;
    qrv_re_slotid = saved_slot_;
    *qrv_cap_p = saved_caps_;
  }

  // ---- the kernel's objects ----
  uint32_t make(uint8_t type = 0) {
    auto o = std::make_unique<kobj>();
    o->id = ++next_id_;
    o->type = type != 0 ? type : kind_type;
    auto *r = static_cast<obj_rec *>(kern_malloc(sizeof(obj_rec), M_IFSTATE, M_WAITOK | M_ZERO));
    r->id = o->id;
    rts_ifstate_new(&r->core, o->type, &o->ifs, nullptr, 0, IFS_ENQ_TAIL);
    const uint32_t id = o->id;
    live_[id] = std::move(o);
    return id;
  }
  void change(uint32_t id) {
    kobj &o = *live_.at(id);
    reinterpret_cast<obj_rec *>(o.ifs)->version = ++o.version;
    rts_ifstate_chg(o.ifs, nullptr, 0);
  }
  void remove(uint32_t id) {
    (void)rts_ifstate_selective_del(live_.at(id)->ifs, ifstate_all_clients_mask, 1);
    live_.erase(id);
  }
  std::map<uint32_t, uint32_t> kernel_state() const {
    std::map<uint32_t, uint32_t> s;
    for (const auto &[id, o] : live_)
      if (o->type == kind_type) s[id] = o->version;
    return s;
  }

  // ---- the engine ----

  // A fresh connection to a freshly started test peer, which introduces
  // itself; the proxy reads its information.
  struct pfe_peer *attach(uint32_t type = PFE_PEER_TYPE_FWDD, uint32_t index = 0, uint32_t cls = PFE_PEER_CLASS_PFE,
                          uint32_t session = 0, uint64_t interests = 0) {
    if (interests == 0) interests = 1ull << kind_type | 1ull << bare_type;
    so_ = connect_peer();
    key_ = -1;
    for (auto &[key, c] : peer_->conns())
      if (c.state == tnp_peer::rdp_conn::open) key_ = key;
    replica_.restart();
    struct pfe_peer *p = pfe_peer_alloc(so_, type, index, kPeer, 1);
    if (p == nullptr) return nullptr;
    say(p, packet({submsg(PFE_MSG_TYPE, PFE_MSG_PEER_INFO, engine_info(type, index, cls, session, 0, interests))}));
    return p;
  }
  // The engine sends a packet; the proxy runs a pass once it is there.
  void say(struct pfe_peer *p, const bytes &pkt) {
    peer_->rdp_send(key_, pkt, now_ms);
    tick_ms(60);
    peer_proxy_service(p);
  }
  void ask_resync(struct pfe_peer *p) {
    say(p, packet({submsg(PFE_MSG_TYPE, PFE_MSG_RESYNC, be_words({p->peer_type, p->peer_index}))}));
  }
  // Proxy passes with the clock and the frames moving between them.
  void passes(struct pfe_peer *p, int n) {
    for (int i = 0; i < n; i++) {
      peer_proxy_service(p);
      tick_ms(30);
    }
  }
  // What the engine has made of its connection so far.
  tnp_peer::replica &engine() {
    tick_ms(100);
    if (tnp_peer::rdp_conn *c = peer_->conn(key_)) replica_.apply(c->received);
    return replica_;
  }
  // Writes an integer sysctl as the superuser.
  int write_sysctl(const char *name, int value) {
    struct ucred *saved = curthread->td_ucred;
    curthread->td_ucred = root_;
    const int error = kernel_sysctlbyname(curthread, name, nullptr, nullptr, &value, sizeof(value), nullptr, 0);
    curthread->td_ucred = saved;
    return error;
  }
  bool pending(struct pfe_peer *p) { return p->peer_ifs_client != nullptr && rts_ifstate_get_next(p->peer_ifs_client); }

  std::map<uint32_t, std::unique_ptr<kobj>> live_;
  uint32_t next_id_ = 0;
  struct socket *so_ = nullptr;
  int key_ = -1;
  tnp_peer::replica replica_;
  peer_update_fn *const *saved_vectors_[PEER_NUM_CLASSES] = {};
  const struct rts_ifstate_client_methods *saved_methods_[IFSTATE_CLIENT_PIC_PEER + 1] = {};
  int saved_fpcs_ = 0, saved_slot_ = 0;
  struct qrv_kernel_caps saved_caps_ = {};
};

// ---- the vectors, the client and its interests ----

using peer_proxy = PeerProxy;

TEST_F(peer_proxy, VectorsRegisteredByTheModulesAndTheirSlots) {
  for (int c = 0; c < PEER_NUM_CLASSES; c++) peer_update_vector_register(c, nullptr);
  EXPECT_EQ(peer_update_routine(PFE_PEER_CLASS_PFE, IFS_TYPE_COMMIT_PROPOSAL), nullptr) << "nothing registered";
  resync_class_pfe_init(nullptr);
  resync_class_re_init(nullptr);
  peer_update_pic_register(nullptr);
  EXPECT_EQ(peer_update_vectors[PFE_PEER_CLASS_PFE], pfe_peer_update_vector);
  EXPECT_EQ(peer_update_vectors[PFE_PEER_CLASS_RE], re_peer_update_vector);
  EXPECT_EQ(peer_update_vectors[PFE_PEER_CLASS_PIC], pic_peer_update_vector);
  struct {
    uint32_t cls, type;
    peer_update_fn *routine;
  } cases[] = {
      {PFE_PEER_CLASS_PFE, IFS_TYPE_COMMIT_PROPOSAL, commit_proposal_pfe_update},
      {PFE_PEER_CLASS_PIC, IFS_TYPE_COMMIT_PROPOSAL, commit_proposal_pic_update},
      {PFE_PEER_CLASS_PFE, IFS_TYPE_KSYNC, ksync_pfe_update},
      {PFE_PEER_CLASS_PIC, IFS_TYPE_KSYNC, nullptr},  // the PIC class takes no kernel synchronisation
      {PFE_PEER_CLASS_PFE, 28, nullptr},              // services-card configuration is the PIC class's
      {PFE_PEER_CLASS_PFE, PEER_UPDATE_VECTOR_SLOTS, nullptr},
      {PEER_NUM_CLASSES, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.cls << "/" << c.type);
    EXPECT_EQ(peer_update_routine(c.cls, c.type), c.routine);
  }
  peer_update_vector_register(7, test_vector);  // refused, logged
  EXPECT_TRUE(logged("peer_update_vector_register: no peer class 7"));
}

TEST_F(peer_proxy, InterestsAndClientByClass) {
  struct {
    const char *name;
    uint32_t cls, session, addr;
    int gres_backup;
    uint64_t announced, want;
    const char *client;
    uint32_t client_type;
  } cases[] = {
      {"engine", PFE_PEER_CLASS_PFE, 0, 0x10, 0, 1ull << 3 | 1ull << 55, 1ull << 3, "tnp-0x10", IFSTATE_CLIENT_PFE_PEER},
      {"session", PFE_PEER_CLASS_PFE, 1, 0x10, 0, 1ull << 3, 1ull << 3 | 1ull << 26 | 1ull << 27 | 1ull << 35,
       "tnp-0x10", IFSTATE_CLIENT_PFE_PEER},
      {"backup engine", PFE_PEER_CLASS_PFE, 0, 0x10, 1, 0, 1ull << 26 | 1ull << 27 | 1ull << 35, "tnp-0x10",
       IFSTATE_CLIENT_PFE_PEER},
      {"routing engine", PFE_PEER_CLASS_RE, 0, 0x24, 0, 0,
       1ull << 26 | 1ull << 27 | 1ull << 35 | 1ull << 34 | 1ull << 39, "tnp-0x24", IFSTATE_CLIENT_RE_PEER},
      {"pic", PFE_PEER_CLASS_PIC, 0, htonl(0x0a000503), 0, 1ull << 1, 1ull << 1 | 1ull << 35, "pic5-13",
       IFSTATE_CLIENT_PIC_PEER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    qrv_cap_p->gres_backup = c.gres_backup;
    struct pfe_peer *p = add_peer(13, 0, c.cls, nullptr);
    ASSERT_NE(p, nullptr);
    p->peer_session_capable = static_cast<uint8_t>(c.session);
    p->peer_tnp_addr = c.addr;
    memcpy(p->peer_rcv_table_announced, &c.announced, sizeof(c.announced));
    p->peer_rcv_table_announced[PFE_RCV_CODES] = 4;
    peer_ifstate_register(p);
    ASSERT_NE(p->peer_ifs_client, nullptr);
    EXPECT_EQ(p->peer_interests, c.want);
    EXPECT_EQ(p->peer_ifs_client->rts_ifcl_interests, c.want);
    EXPECT_STREQ(p->peer_ifs_client->rts_ifcl_name, c.client);
    EXPECT_EQ(p->peer_ifs_client->rts_ifcl_type, c.client_type);
    EXPECT_EQ(p->peer_rcv_table[PFE_RCV_CODES], 4) << "the announced table is the active one";
    // Registering again replaces the client.
    struct rts_ifcl *first = p->peer_ifs_client;
    const uint32_t id = first->rts_ifcl_id;
    peer_ifstate_register(p);
    EXPECT_EQ(p->peer_ifs_client->rts_ifcl_id, id) << "the old client's id was given back first";
    peer_records::remove(p);
  }
}

// ---- delivery ----

TEST_F(peer_proxy, FreshEngineReplayedThenOneResyncAckThenChangesInOrder) {
  const uint32_t a = make(), b = make();
  change(a);
  const uint32_t gone = make();
  remove(gone);
  struct pfe_peer *p = attach();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_OPENING);
  passes(p, 3);
  EXPECT_TRUE(calls.empty()) << "nothing before the engine asks for its state";
  ask_resync(p);
  passes(p, 3);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
  EXPECT_EQ(p->peer_conn_counters[PFE_CONN_RESYNC_DONE], 1u);
  tnp_peer::replica &e = engine();
  EXPECT_EQ(e.objects, kernel_state());
  EXPECT_EQ(e.resync_acks, 1u) << "exactly one acknowledgement ends the resynchronisation";
  EXPECT_EQ(e.resync_ack_flags, std::vector<uint32_t>{0});
  // The acknowledgement comes after the replay.
  ASSERT_FALSE(e.log.empty());
  EXPECT_EQ(e.log.back().type, PFE_MSG_TYPE);
  EXPECT_EQ(e.log.back().subtype, PFE_MSG_RESYNC_ACK);
  // Later changes follow in the queue's order.
  calls.clear();
  change(b);
  const uint32_t c = make();
  remove(a);
  passes(p, 3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, b);
  EXPECT_EQ(calls[1].id, c);
  EXPECT_EQ(calls[2].id, a);
  EXPECT_EQ(calls[2].op, PEER_UPDATE_DELETE);
  EXPECT_EQ(engine().objects, kernel_state());
  EXPECT_EQ(engine().resync_acks, 1u) << "an empty queue later sends no second one";
  EXPECT_EQ(p->peer_work[PFE_WORK_PER_TYPE + kind_type], 5u) << "the object deleted before the connection is not sent";
}

TEST_F(peer_proxy, TypeWithoutRoutineIsConsumedAndCounted) {
  struct pfe_peer *p = attach();
  ask_resync(p);
  passes(p, 2);
  ASSERT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
  const size_t heard = engine().log.size();
  make(bare_type);
  make(bare_type);
  passes(p, 2);
  EXPECT_EQ(p->peer_work[PFE_WORK_NO_ROUTINE], 2u);
  EXPECT_FALSE(pending(p)) << "consumed for this peer";
  EXPECT_EQ(engine().log.size(), heard) << "no message";
}

TEST_F(peer_proxy, RefusedChangeWaitsForThePauseAndIsOfferedAgain) {
  struct pfe_peer *p = attach();
  ask_resync(p);
  passes(p, 2);
  const uint32_t id = make();
  refusals = 1;
  pause_ticks = 7;
  peer_proxy_service(p);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(p->peer_paused);
  EXPECT_EQ(peer_pause_timeout(p), 7) << "the routine's own delay";
  EXPECT_EQ(p->peer_work[PFE_WORK_FAILED], 1u);
  EXPECT_TRUE(pending(p)) << "the change stays";
  struct rts_ifstate *ready = nullptr;
  EXPECT_FALSE(peer_updatable(p, &ready)) << "paused";
  EXPECT_EQ(ready, nullptr);
  // The pause's end offers the same change again.
  passes(p, 2);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_FALSE(p->peer_paused);
  EXPECT_EQ(engine().objects, kernel_state());
  // Without a delay of its own a pause lasts net.pfe.pfe_pause_hz, else a second.
  peer_set_pause_retry(p, 0);
  EXPECT_EQ(peer_pause_timeout(p), hz);
  pfe_pause_hz = 3;
  EXPECT_EQ(peer_pause_timeout(p), 3);
  pfe_pause_hz = 0;
  peer_clear_pause(p);
  EXPECT_EQ(peer_pause_timeout(p), hz);
}

TEST_F(peer_proxy, DeliveryDuringWhichThePeerReconnectedLeavesTheChangePending) {
  struct pfe_peer *p = attach();
  ask_resync(p);
  passes(p, 2);
  const uint32_t id = make();
  // A reconnection while the routine sleeps gives the record a new
  // generation.
  during_update = [](struct pfe_peer *peer) { peer->peer_generation++; };
  struct rts_ifstate *ifs = rts_ifstate_get_next(p->peer_ifs_client);
  ASSERT_NE(ifs, nullptr);
  EXPECT_FALSE(peer_deliver_msg(p, ifs));
  EXPECT_EQ(rts_ifstate_get_next(p->peer_ifs_client), ifs) << "pending for the new connection";
  EXPECT_TRUE(p->peer_delivering) << "left for the next allocation to clear";
  struct rts_ifstate *ready = nullptr;
  EXPECT_FALSE(peer_updatable(p, &ready)) << "a delivery is marked as running";
  EXPECT_GT(p->peer_work[PFE_WORK_BUSY], 0u);
  during_update = nullptr;
  p->peer_delivering = 0;
  calls.clear();
  passes(p, 2);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_FALSE(pending(p));
}

constexpr uint32_t kReType = 13;  // a routing engine's peer type of the tests
constexpr struct peertype_attr kReAttr = {0, 4};

TEST_F(peer_proxy, SessionRecordsBracketEachChangeExceptForRoutingEnginesAndRoutes) {
  struct {
    const char *name;
    uint32_t type, cls, session;
    uint32_t records;  // session records per change
  } cases[] = {
      {"session capable", PFE_PEER_TYPE_FWDD, PFE_PEER_CLASS_PFE, 1, 2},
      {"not session capable", PFE_PEER_TYPE_FWDD, PFE_PEER_CLASS_PFE, 0, 0},
      {"routing engine", kReType, PFE_PEER_CLASS_RE, 1, 0},
  };
  peertype_register(kReType, [](struct pfe_peer *) { return 0; }, &kReAttr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct pfe_peer *p = attach(c.type, 0, c.cls, c.session);
    ASSERT_NE(p, nullptr);
    if (p->peer_state == PFE_MGMT_STATE_OPENING) ask_resync(p);
    passes(p, 2);
    ASSERT_TRUE(if_pfe_state_active(p));
    const tnp_peer::replica before = engine();
    const uint32_t id = make();
    change(id);  // folds into the add
    passes(p, 2);
    const tnp_peer::replica &after = engine();
    EXPECT_EQ(after.changes - before.changes, 1u);
    EXPECT_EQ(after.session_starts - before.session_starts, c.records / 2);
    EXPECT_EQ(after.session_ends - before.session_ends, c.records / 2);
    EXPECT_EQ(after.open_sessions, 0u);
    EXPECT_EQ(after.bad, 0u);
    if (c.records != 0) {
      // start, the change, end
      const size_t n = after.log.size();
      ASSERT_GE(n, 3u);
      EXPECT_EQ(after.log[n - 3].subtype, PFE_MSG_IFSTATE_RECORD);
      EXPECT_EQ(after.log[n - 2].type, tnp_peer::kReplicaType);
      EXPECT_EQ(after.log[n - 1].subtype, PFE_MSG_IFSTATE_RECORD);
    }
    remove(id);
    passes(p, 2);
    std::erase(open_, so_);
    pfe_peer_close(p, PFE_CLOSE_SOCKET);
  }
  // Routes, next hops and filters never open a session.
  struct pfe_peer fe = {};
  fe.peer_class = PFE_PEER_CLASS_PFE;
  for (int t = 0; t < PEER_UPDATE_VECTOR_SLOTS; t++)
    EXPECT_EQ(pfe_session_required(&fe, t), t < 5 || t > 7) << t;
  fe.peer_class = PFE_PEER_CLASS_RE;
  EXPECT_FALSE(pfe_session_required(&fe, 0));
}

TEST_F(peer_proxy, FullSocketBlocksDeliveryUntilItDrainsAndNothingIsLost) {
  struct pfe_peer *p = attach();
  ask_resync(p);
  passes(p, 2);
  ASSERT_EQ(set_int_opt(so_, SOL_SOCKET, SO_SNDBUF, 8192), 0);
  // Changes large enough that a few packets fill the socket.
  pad_bytes = 600;
  for (int i = 0; i < 200; i++) make();
  // The frames do not move: the socket fills and the proxy stops.
  for (int i = 0; i < 20; i++) peer_proxy_service(p);
  EXPECT_GT(p->peer_work[PFE_WORK_BLOCKED], 0u);
  EXPECT_LT(calls.size(), 200u);
  EXPECT_TRUE(pending(p));
  EXPECT_EQ(peer_check_socket_writeable(p), EAGAIN);
  EXPECT_GT(p->peer_work[PFE_WORK_SOCKET_FULL], 0u);
  // Once the engine reads, the proxy carries on where it stopped.
  for (int i = 0; i < 200 && pending(p); i++) passes(p, 1);
  EXPECT_FALSE(pending(p));
  EXPECT_EQ(calls.size(), 200u);
  passes(p, 3);
  EXPECT_EQ(engine().objects, kernel_state());
  EXPECT_EQ(p->peer_send_errors, 0u);
  EXPECT_EQ(peer_check_socket_writeable(p), 0);
  struct pfe_peer idle = {};
  EXPECT_EQ(peer_check_socket_writeable(&idle), ENOTCONN);
}

TEST_F(peer_proxy, RoutingSocketWriterDeliversSynchronously) {
  struct pfe_peer *p = attach();
  ask_resync(p);
  passes(p, 2);
  const uint32_t prods = p->peer_prods;
  // A change queued by a routing-socket writer only marks the peer ...
  curthread->td_pflags |= TDP_RTUPDATE;
  const uint32_t id = make();
  EXPECT_TRUE(p->peer_sync_pending);
  EXPECT_GT(p->peer_prods, prods);
  EXPECT_TRUE(calls.empty());
  // ... and the writer itself delivers it when its request ends.
  peer_update_synchronous(0);
  ASSERT_EQ(calls.size(), 1u) << "no proxy pass ran";
  EXPECT_EQ(calls[0].id, id);
  EXPECT_FALSE(p->peer_sync_pending);
  EXPECT_FALSE(pending(p));
  EXPECT_EQ(engine().objects, kernel_state());
  // With synchronous pushes off, or from any other thread, the proxy does it.
  peer_try_synchronous = 0;
  change(id);
  peer_update_synchronous(0);
  EXPECT_EQ(calls.size(), 1u);
  peer_try_synchronous = 1;
  curthread->td_pflags &= ~TDP_RTUPDATE;
  change(id);
  EXPECT_FALSE(p->peer_sync_pending);
  peer_update_synchronous(0);
  EXPECT_EQ(calls.size(), 1u) << "not a writer";
  passes(p, 2);
  EXPECT_EQ(calls.size(), 2u) << "two changes folded into one";
  EXPECT_EQ(engine().objects, kernel_state());
  // A marked peer the writer's pass cannot serve (not active) stays
  // marked, and a later writer's request ends by delivering to it even
  // though that request marked nothing.
  curthread->td_pflags |= TDP_RTUPDATE;
  change(id);
  ASSERT_TRUE(p->peer_sync_pending);
  const int state = p->peer_state;
  p->peer_state = PFE_MGMT_STATE_OPENING;
  peer_update_synchronous(0);
  EXPECT_TRUE(p->peer_sync_pending);
  EXPECT_EQ(calls.size(), 2u);
  p->peer_state = state;
  peer_update_synchronous(0);
  EXPECT_FALSE(p->peer_sync_pending);
  EXPECT_EQ(calls.size(), 3u) << "the mark was forgotten";
  curthread->td_pflags &= ~TDP_RTUPDATE;
  EXPECT_EQ(engine().objects, kernel_state());
}

TEST_F(peer_proxy, BackupEngineSeesEachChangeFirst) {
  struct pfe_peer *p = attach();
  ask_resync(p);
  passes(p, 2);
  // The backup engine's peer, reading the queue through its own client; its
  // registration works out this engine's state again, as master.
  const int saved_master = tnp_master_re;
  tnp_master_re = 1;
  struct pfe_peer *backup =
      add_peer({.type = PFE_PEER_TYPE_SLAVE, .cls = PFE_PEER_CLASS_RE, .interests = 1ull << kind_type});
  ASSERT_NE(backup, nullptr);
  ASSERT_EQ(slave_peer, backup) << "its registration made it the backup engine";
  struct rts_ifcl *backup_cl = backup->peer_ifs_client;
  ASSERT_NE(backup_cl, nullptr);
  const uint32_t id = make();
  passes(p, 2);
  EXPECT_TRUE(calls.empty()) << "held back";
  EXPECT_GT(p->peer_work[PFE_WORK_WAIT_SLAVE], 0u);
  // The backup engine reads it.
  struct rts_ifstate *r = rts_ifstate_get_next(backup_cl);
  ASSERT_NE(r, nullptr);
  rts_advance_slave_state(backup, r);
  rts_ifstate_dispose(r, backup_cl);
  ASSERT_TRUE(rts_slave_has_seen(live_.at(id)->ifs));
  passes(p, 2);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  // Inside the ISSU window a backup engine that is not Online holds nothing.
  backup->peer_state = PFE_MGMT_STATE_OPENING;
  const int saved_issu = issu_state;
  issu_state = 50;
  change(id);
  passes(p, 2);
  issu_state = saved_issu;
  EXPECT_EQ(calls.size(), 2u);
  peer_records::remove(backup);
  tnp_master_re = saved_master;
}

TEST_F(peer_proxy, SingleUpdateModeReleasesOneChangePerWrite) {
  struct pfe_peer *p = attach();
  ask_resync(p);
  passes(p, 2);
  const int slot = p->peer_listener_index;
  ASSERT_LT(slot, 32);
  ASSERT_EQ(write_sysctl("net.pfe.pfe_set_update_single_ifs_mode", 1 << slot), 0);
  for (int i = 0; i < 3; i++) make();
  passes(p, 3);
  EXPECT_TRUE(calls.empty()) << "latched by entering the mode";
  for (size_t want = 1; want <= 3; want++) {
    ASSERT_EQ(write_sysctl("net.pfe.pfe_ifs_send_single_update", slot), 0);
    passes(p, 3);
    EXPECT_EQ(calls.size(), want);
  }
  ASSERT_EQ(write_sysctl("net.pfe.pfe_set_update_single_ifs_mode", 0), 0);
  make();
  passes(p, 2);
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(engine().objects, kernel_state());
}

TEST_F(peer_proxy, ListenerSlotsFrom32AreNeverInSingleUpdateMode) {
  std::vector<struct pfe_peer *> fillers;
  for (uint32_t i = 0; i < 32; i++) fillers.push_back(add_peer(13, i, PFE_PEER_CLASS_PFE, nullptr));
  struct pfe_peer *p = attach();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->peer_listener_index, 32);
  ask_resync(p);
  passes(p, 2);
  pfe_update_single_ifstate = 0xffffffffu;
  ASSERT_EQ(write_sysctl("net.pfe.pfe_set_update_single_ifs_mode", -1), 0);
  for (int i = 0; i < 3; i++) make();
  passes(p, 3);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(write_sysctl("net.pfe.pfe_ifs_send_single_update", 40), 0) << "a slot outside the mode is ignored";
}

// Only a thread delivering to a routing engine's peer is one of its
// proxies.
TEST_F(peer_proxy, RoutingEngineProcessIsTheOneDeliveringToARoutingEngine) {
  static int during;
  during_update = [](struct pfe_peer *) { during = peer_re_process(); };
  peertype_register(kReType, [](struct pfe_peer *) { return 0; }, &kReAttr);
  struct {
    uint32_t type, cls;
    int want;
  } cases[] = {{kReType, PFE_PEER_CLASS_RE, 1}, {PFE_PEER_TYPE_FWDD, PFE_PEER_CLASS_PFE, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cls);
    struct pfe_peer *p = attach(c.type, 0, c.cls);
    if (p->peer_state == PFE_MGMT_STATE_OPENING) ask_resync(p);
    passes(p, 2);
    during = -1;
    const uint32_t id = make();
    passes(p, 2);
    EXPECT_EQ(during, c.want);
    EXPECT_FALSE(peer_re_process()) << "not while nothing is delivered";
    remove(id);
    passes(p, 2);
    std::erase(open_, so_);
    pfe_peer_close(p, PFE_CLOSE_SOCKET);
  }
}

// ---- the proxy's own thread ----

}  // namespace
}  // namespace tnpt
extern "C" int __real_kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                                     const char *fmt, ...);
namespace tnpt {
namespace {

// The proxy thread itself, on the kernel threads of the tests: it sleeps
// on its socket while there is nothing to do and is woken by a change.
TEST_F(peer_proxy, ProxyThreadSleepsOnItsSocketAndIsWokenByAChange) {
  struct pfe_peer *p = attach();
  ask_resync(p);
  passes(p, 2);
  ASSERT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
  in_started_kernel([&] {
    struct proc *pp = nullptr;
    // The kernel's processes are the superuser's, with the accounting a
    // fork charges.
    struct ucred *cred = crdup(root_);
    if (cred->cr_ruidinfo == nullptr) cred->cr_ruidinfo = uifind(0);
    if (cred->cr_uidinfo == nullptr) cred->cr_uidinfo = uifind(0);
    curthread->td_ucred = cred;
    ASSERT_EQ(__real_kthread_create(::peer_proxy, p, &pp, 0, 0, "peer proxy"), 0);
    p->peer_proxy_td = FIRST_THREAD_IN_PROC(pp);
    kernel_threads_run();
    EXPECT_STREQ(p->peer_proxy_td->td_wmesg, "select") << "waiting for room, input or a prod";
    const uint32_t wakeups = p->peer_work[PFE_WORK_WAKEUPS];
    const uint32_t id = make();
    kernel_threads_run();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, id);
    EXPECT_GT(p->peer_work[PFE_WORK_WAKEUPS], wakeups);
    EXPECT_FALSE(pending(p));
    EXPECT_STREQ(p->peer_proxy_td->td_wmesg, "select") << "asleep again";
    // Without its socket it sleeps until it is wanted again.
    pfe_peer_mark_socket_close(p);
    kernel_threads_run();
    EXPECT_EQ(p->peer_so, nullptr);
    EXPECT_STREQ(p->peer_proxy_td->td_wmesg, "proxy_work");
  });
}

// ---- acknowledgement marking ----

TEST_F(peer_proxy, OlderAcknowledgementMethodMarksOnlyWithAcknowledgingPeers) {
  struct pfe_peer fe = {};
  struct {
    uint8_t method;
    int replicas;
    uint8_t want;
  } cases[] = {{1, 1, 0}, {0, 0, 0}, {0, 1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.method} << "/" << c.replicas);
    pfe_new_ack_method = c.method;
    qrv_cap_p->has_replicas = c.replicas;
    fe.peer_ack_required = 0;
    peer_set_ack_required(&fe);
    EXPECT_EQ(fe.peer_ack_required, c.want);
    fe.peer_ack_required = 0;
    peer_callback_set_ack_required(&fe);
    EXPECT_EQ(fe.peer_ack_required, c.want);
  }
  pfe_new_ack_method = 1;
  peer_set_ack_required(nullptr);
  peer_substruct_set_ack_required(nullptr, nullptr);
}

// ---- lossless resynchronisation ----

using peer_lossless = PeerProxy;

// The engine drops its connection at random points of 10,000 changes and
// comes back as a fresh engine: once it is Online again, what it holds is
// exactly the kernel's state.
TEST_F(peer_lossless, RandomDropsDuringTenThousandChanges) {
  std::mt19937 rng(86);
  auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  struct pfe_peer *p = attach(PFE_PEER_TYPE_FWDD, 0, PFE_PEER_CLASS_PFE, 1);
  ask_resync(p);
  passes(p, 2);
  ASSERT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
  std::vector<uint32_t> ids;
  int reconnections = 0;
  bool connected = true;
  for (int i = 0; i < 10000; i++) {
    const int what = ids.size() < 20 ? 0 : roll(10);
    if (what < 4) {
      ids.push_back(make());
    } else if (what < 8) {
      change(ids[static_cast<size_t>(roll(static_cast<int>(ids.size())))]);
    } else {
      const size_t at = static_cast<size_t>(roll(static_cast<int>(ids.size())));
      remove(ids[at]);
      ids.erase(ids.begin() + static_cast<long>(at));
    }
    if (connected && roll(8) == 0) {
      peer_proxy_service(p);
      tick_ms(10);
    }
    if (connected && roll(500) == 0) {
      // The engine goes away mid-stream.
      peer_->rdp_reset(key_);
      tick_ms(50);
      peer_proxy_service(p);
      ASSERT_EQ(p->peer_so, nullptr);
      std::erase(open_, so_);
      connected = false;
    } else if (!connected && roll(50) == 0) {
      ASSERT_EQ(attach(PFE_PEER_TYPE_FWDD, 0, PFE_PEER_CLASS_PFE, 1), p) << "the record is reused";
      ask_resync(p);
      for (int n = 0; n < 200 && (pending(p) || p->peer_state != PFE_MGMT_STATE_ONLINE); n++) passes(p, 1);
      ASSERT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
      passes(p, 3);
      tnp_peer::replica &e = engine();
      ASSERT_EQ(e.objects, kernel_state()) << "after reconnection " << reconnections;
      EXPECT_EQ(e.bad, 0u);
      EXPECT_EQ(e.open_sessions, 0u);
      reconnections++;
      connected = true;
    }
  }
  if (!connected) {
    ASSERT_EQ(attach(PFE_PEER_TYPE_FWDD, 0, PFE_PEER_CLASS_PFE, 1), p);
    ask_resync(p);
  }
  for (int n = 0; n < 400 && pending(p); n++) passes(p, 1);
  passes(p, 3);
  EXPECT_EQ(engine().objects, kernel_state());
  EXPECT_GE(reconnections, 5);
  EXPECT_EQ(p->peer_send_errors, 0u);
}

}  // namespace
}  // namespace tnpt
