// The backup routing engine as a peer: on the master its switchover
// readiness, the marks that hold it back while an engine's proposal is
// unacknowledged, the pacing of its proposals and the settings; on the
// backup the slave peers that type-49 requests make and the sweep that
// applies the slave vector up to each peer's commit marker.

#include "peer_ipc_fixture.h"

#include "idl/commit_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_commit.h"
#include "netpfe/pfe_handlers.h"
#include "net/if_var.h"
#include "netpfe/rt_pfe_prefix.h"
#include "netpfe/re_update.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "nettnp/rdp.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/time.h"

#include <string>
#include <vector>

// The slave vector's routines of the route and interface layers, recorded
// as the sweep calls them.
struct slave_call {
  int type, op;
  const struct rts_ifstate *ifs;
};
std::vector<slave_call> slave_calls;
extern "C" int __real_rt_slave_re_update(struct pfe_peer *, int, struct rts_ifstate *, void *);
extern "C" int __real_ifl_slave_re_update(struct pfe_peer *, int, struct rts_ifstate *, void *);
extern "C" int __wrap_rt_slave_re_update(struct pfe_peer *p, int op, struct rts_ifstate *ifs, void *o) {
  slave_calls.push_back({ifs->rts_ifs_ident.type, op, ifs});
  return __real_rt_slave_re_update(p, op, ifs, o);
}
extern "C" int __wrap_ifl_slave_re_update(struct pfe_peer *p, int op, struct rts_ifstate *ifs, void *o) {
  slave_calls.push_back({ifs->rts_ifs_ident.type, op, ifs});
  return __real_ifl_slave_re_update(p, op, ifs, o);
}

namespace tnpt {
namespace {

bool in_log(const char *needle) {
  for (auto &[level, line] : kmem::log())
    if (line.find(needle) != std::string::npos) return true;
  return false;
}
int count_logged(const char *needle) {
  int n = 0;
  for (auto &[level, line] : kmem::log()) n += line.find(needle) != std::string::npos;
  return n;
}
int get_int(const char *name, int *v) {
  size_t len = sizeof *v;
  return kernel_sysctlbyname(nullptr, name, v, &len, nullptr, 0, nullptr, 0);
}
int set_int(const char *name, int v) { return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0); }
bool on_chain(const rts_ifstate *r) { return r != nullptr && r->rts_ifs_prev != nullptr; }

class PeerSlave : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++) {
      saved_methods_[t] = client_methods[t];
      client_methods[t] = &peer_client_methods;
    }
    if (rts_ifstate_methods_of(IFS_TYPE_COMMIT) == nullptr) rts_commit_ifstate_init(nullptr);
    saved_caps_ = *qrv_cap_p;
    qrv_cap_p->sys_master = 1;
    qrv_cap_p->commit_master = 1;
    qrv_cap_p->re_master = 1;
    qrv_cap_p->has_replicas = 1;
    saved_fpcs_ = qrv_router_max_fpc_slots;
    qrv_router_max_fpc_slots = 12;
    slave_calls.clear();
    kmem::log().clear();
  }
  void TearDown() override {
    for (struct pfe_peer *p : pfe_listeners)
      if (p != nullptr) {
        rts_clear_periodic_ack_timer(p);
        if (p->peer_slave_ack_cp != nullptr) rts_slave_ack_proposal_detach(p);
        if (p->peer_cp != nullptr || p->peer_cm != nullptr) rts_commit_proposal_detach(p);
        if (rts_ifcl *cl = p->peer_ifs_client) {
          while (rts_ifstate *r = rts_ifstate_get_next(cl)) rts_ifstate_dispose(r, cl);
          rts_ifstate_client_close(cl);
        }
      }
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++) client_methods[t] = saved_methods_[t];
    PeerIpc::TearDown();
    *qrv_cap_p = saved_caps_;
    qrv_router_max_fpc_slots = saved_fpcs_;
    is_slave_peer_gres_ready = 0;
    issu_switchover_ready = 0;
  }

  // A peer with its own client of every type and, unless seq is 0, its
  // commit points.
  struct pfe_peer *peer(uint32_t type, uint32_t index, uint32_t cls, uint32_t seq) {
    struct pfe_peer *p =
        add_peer({.type = type, .index = index, .cls = cls, .interests = ~0ull >> 14, .session = true, .ack = true});
    // The case's commit points in place of what the registration proposed.
    if (p->peer_cp != nullptr) rts_commit_proposal_detach(p);
    if (seq != 0) rts_commit_proposal_attach(p, seq);
    return p;
  }
  // The backup engine acknowledging in compressed mode, with its
  // slave-acknowledgement records.
  struct pfe_peer *backup() {
    struct pfe_peer *b = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE, 0x10002);
    b->peer_compressed_ack = 1;
    rts_slave_ack_proposal_attach(b, 0);
    return b;
  }
  static void read_all(struct pfe_peer *p) {
    while (rts_ifstate *r = rts_ifstate_get_next(p->peer_ifs_client)) {
      if (peer_is_slave(p)) rts_advance_slave_state(p, r);
      rts_ifstate_dispose(r, p->peer_ifs_client);
    }
  }
  static bool not_ready(struct rts_ifstate *proposal) {
    return (rts_commit_proposal_flags(proposal) & RTS_CP_NOT_GRES_READY) != 0;
  }

  const rts_ifstate_client_methods *saved_methods_[IFSTATE_CLIENT_PIC_PEER + 1] = {};
  struct qrv_kernel_caps saved_caps_{};
  int saved_fpcs_ = 0;
};

using peer_slave = PeerSlave;

TEST_F(peer_slave, SwitchoverReadinessIsTheBackupBeingOnline) {
  int v = -1;
  ASSERT_EQ(get_int("net.pfe.slave_re_switchover_ready", &v), 0);
  EXPECT_EQ(v, 0) << "no backup engine";
  struct pfe_peer *b = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE, 0);
  EXPECT_TRUE(slave_peer_exists());
  EXPECT_TRUE(pfe_peer_ifclient_is_slave(b->peer_ifs_client));
  struct {
    int32_t state;
    int ready;
  } cases[] = {{PFE_MGMT_STATE_OPENING, 0}, {PFE_MGMT_STATE_RESYNC, 0}, {PFE_MGMT_STATE_ONLINE, 1},
               {PFE_MGMT_STATE_VALID, 0}};
  for (const auto &c : cases) {
    b->peer_state = c.state;
    ASSERT_EQ(get_int("net.pfe.slave_re_switchover_ready", &v), 0);
    EXPECT_EQ(v, c.ready) << pfe_mgmt_state_string(c.state);
  }
  EXPECT_EQ(set_int("net.pfe.slave_re_switchover_ready", 0), EPERM) << "read-only";
  // Forgetting the backup drops every readiness.
  update_slave_peer_gres_status(1);
  clear_slave_peer();
  EXPECT_FALSE(slave_peer_exists());
  EXPECT_FALSE(pfe_peer_ifclient_is_slave(b->peer_ifs_client));
  EXPECT_EQ(is_slave_peer_gres_ready, 0);
  EXPECT_TRUE(in_log("clearing slave peer"));
  ASSERT_EQ(get_int("net.pfe.slave_re_switchover_ready", &v), 0);
  EXPECT_EQ(v, 0);
}

TEST_F(peer_slave, GresReadinessDropsWhileANewEngineIsUnacknowledged) {
  struct pfe_peer *b = backup();
  struct pfe_peer *fe = peer(PFE_PEER_TYPE_PFPC, 1, PFE_PEER_CLASS_PFE, 0x10002);
  read_all(b);
  read_all(fe);
  slave_check_set_gres_ready();
  EXPECT_EQ(is_slave_peer_gres_ready, 1) << "every proposal acknowledged";
  EXPECT_TRUE(in_log("Slave is ready for GRES"));
  // An engine attaches while the backup is connected: its proposal comes
  // marked not ready.
  rts_commit_proposal_set_flags(fe->peer_cp, rts_commit_proposal_flags(fe->peer_cp) | RTS_CP_NOT_GRES_READY);
  slave_check_set_gres_ready();
  slave_check_set_gres_ready();
  EXPECT_EQ(is_slave_peer_gres_ready, 0);
  EXPECT_TRUE(not_ready(b->peer_slave_ack_cp)) << "the backup's acknowledgement record carries the mark";
  EXPECT_EQ(count_logged("Slave is not ready for GRES"), 1) << "said once";
  int v = -1;
  ASSERT_EQ(get_int("hw.re.is_slave_peer_gres_ready", &v), 0);
  EXPECT_EQ(v, 0);
  // The engine acknowledges its proposal: the backup is ready again.
  const uint32_t cookie = pfe_peer_cp_cookie(fe, fe->peer_cp);
  const struct ipc_msg_hdr h = {10, 13, 12, 0xa1, 0};  // as the demultiplexer hands it on
  bytes ack(sizeof h);
  memcpy(ack.data(), &h, sizeof h);
  for (uint32_t w : {cookie, 0u, pfe_peer_get_cp_seqno(fe)}) put32(ack, w);
  ASSERT_EQ(rts_pfe_ack_handler(reinterpret_cast<struct ipc_msg_hdr *>(ack.data()), fe->peer_listener_index, 0), 0);
  EXPECT_FALSE(not_ready(fe->peer_cp));
  EXPECT_FALSE(not_ready(b->peer_slave_ack_cp));
  EXPECT_EQ(is_slave_peer_gres_ready, 1);
  ASSERT_EQ(get_int("hw.re.is_slave_peer_gres_ready", &v), 0);
  EXPECT_EQ(v, 1);
}

TEST_F(peer_slave, WithoutAnAcknowledgementRecordReadinessStaysAsItWas) {
  struct pfe_peer *b = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE, 0x10002);  // uncompressed
  struct pfe_peer *fe = peer(PFE_PEER_TYPE_PFPC, 1, PFE_PEER_CLASS_PFE, 0x10002);
  rts_commit_proposal_set_flags(fe->peer_cp, rts_commit_proposal_flags(fe->peer_cp) | RTS_CP_NOT_GRES_READY);
  slave_check_set_gres_ready();
  rts_commit_proposal_set_flags(fe->peer_cp, 0);
  slave_check_set_gres_ready();
  EXPECT_EQ(is_slave_peer_gres_ready, 0);
  EXPECT_FALSE(in_log("GRES"));
  read_all(b);
  read_all(fe);
}

TEST_F(peer_slave, BackupProposalsArePacedByItsTokens) {
  struct pfe_peer *b = peer(PFE_PEER_TYPE_SLAVE, 0, PFE_PEER_CLASS_RE, 0x10002);
  struct pfe_peer *fe = peer(PFE_PEER_TYPE_PFPC, 2, PFE_PEER_CLASS_PFE, 0x10002);
  auto asked = [](struct pfe_peer *p) { return (rts_commit_proposal_flags(p->peer_cp) & RTS_CP_REINSERT_PENDING) != 0; };
  b->peer_tokens = 0;
  peer_cp_enqueue(0);
  EXPECT_FALSE(asked(b)) << "no token, no proposal";
  EXPECT_FALSE(asked(fe)) << "the engines only when all are asked";
  peer_cp_enqueue(1);
  EXPECT_TRUE(asked(b)) << "all: the backup's too";
  EXPECT_TRUE(asked(fe));
  EXPECT_EQ(b->peer_tokens, 0) << "never below empty";
  // A proposal acknowledged and off the chain is proposed again at once;
  // that takes a token (the bucket was refilled just now).
  read_all(b);
  rts_ifstate_dequeue(b->peer_cp);
  struct timeval now;
  getmicrouptime(&now);
  b->peer_token_refill_sec = static_cast<int32_t>(now.tv_sec);
  b->peer_token_refill_usec = static_cast<int32_t>(now.tv_usec);
  b->peer_tokens = 3;
  peer_cp_enqueue(0);
  EXPECT_EQ(b->peer_tokens, 2) << "one token a proposal";
  read_all(b);
  read_all(fe);
}

TEST_F(peer_slave, SettingsOfTheRoutingEngines) {
  int v = -1;
  qrv_cap_p->re_master = 1;
  EXPECT_EQ(set_int("hw.re.is_slave_peer_gres_ready", 1), EPERM) << "the master keeps its own figure";
  ASSERT_EQ(get_int("hw.re.is_slave_peer_gres_ready", &v), 0);
  EXPECT_EQ(v, 0);
  qrv_cap_p->re_master = 0;
  ASSERT_EQ(set_int("hw.re.is_slave_peer_gres_ready", 1), 0);
  ASSERT_EQ(get_int("hw.re.is_slave_peer_gres_ready", &v), 0);
  EXPECT_EQ(v, 1) << "stored on a backup";
  // Ready inside the ISSU window only with the replication socket.
  ASSERT_EQ(set_int("hw.re.issu_switchover_ready", 1), 0);
  EXPECT_EQ(issu_switchover_ready, 1);
  ASSERT_EQ(get_int("hw.re.issu_switchover_ready", &v), 0);
  EXPECT_EQ(v, 0) << "no replication socket";
  struct socket *saved = replication_sock;
  struct socket *so = connect_peer();
  replication_sock = so;
  ASSERT_EQ(get_int("hw.re.issu_switchover_ready", &v), 0);
  EXPECT_EQ(v, 1);
  replication_sock = saved;
  for (const char *name : {"net.pfe.slave_re_tokenrate", "net.pfe.slave_re_bucketsize"}) {
    ASSERT_EQ(get_int(name, &v), 0) << name;
  }
}

// ---- the backup engine connecting ----

class peer_slave_connect : public PeerSlave {
 protected:
  void SetUp() override {
    PeerSlave::SetUp();
    saved_slot_ = qrv_re_slotid;
    qrv_re_slotid = 1;
    // The listener binds its privileged port as the kernel's processes do.
    saved_cred_ = curthread->td_ucred;
    curthread->td_ucred = root_;
  }
  void TearDown() override {
    if (pfe_mgmt_bind != nullptr) if_pfe_close(1);
    handler_log_reset();
    PeerSlave::TearDown();
    qrv_re_slotid = saved_slot_;
    curthread->td_ucred = saved_cred_;
  }
  // The peer information of a backup routing engine in a slot.
  static bytes backup_info(uint32_t slot) {
    bytes b;
    for (uint32_t w : {0u, 5000u, 0x11u, 0x22u, uint32_t{PFE_PEER_TYPE_SLAVE}, 0u, slot,
                       uint32_t{PFE_PEER_CLASS_RE}, 1u, 0u, 0u})
      put32(b, w);
    b.push_back(1);  // compressed acknowledgements
    b.push_back(0);
    put16(b, 0);
    b.resize(b.size() + PFE_PEER_RCV_TABLE_LEN, 0);
    return b;
  }
  int saved_slot_ = 0;
  struct ucred *saved_cred_ = nullptr;
};

TEST_F(peer_slave_connect, BackupEngineOnThisEnginesSlotIsClosedAsTheMaster) {
  make_peer();
  ASSERT_EQ(pfe_listener_socket_open(1), 0);
  const int k = peer_->rdp_connect(kLocal, 1020, 2000, now_ms);
  ASSERT_TRUE(run_until([&] { return pfe_mgmt_bind->so_qlen == 1; }, 2000));
  ASSERT_EQ(pfe_listener_pass(1, &pfe_tnp_listener_ctx), 0);
  peer_->rdp_send(k, packet({submsg(10, 1, backup_info(1))}), now_ms);
  run_ms(100);
  ASSERT_EQ(pfe_listener_pass(1, &pfe_tnp_listener_ctx), 0);
  struct pfe_peer **entry = pfe_listener_find_by_type(PFE_PEER_TYPE_SLAVE, 0);
  ASSERT_NE(entry, nullptr) << "the first packet made the record";
  struct pfe_peer *peer = *entry;
  peer_proxy_service(peer);  // reads the information and marks the peer
  EXPECT_NE(peer->peer_close_mark, 0);
  peer_proxy_service(peer);  // the next pass closes it
  EXPECT_EQ(pfe_listener_find_by_type(PFE_PEER_TYPE_SLAVE, 0), nullptr) << "its entry is given back";
  EXPECT_TRUE(in_log("reason: master RE peer"));
  EXPECT_FALSE(slave_peer_exists());
  run_ms(300);
  ASSERT_NE(peer_->conn(k), nullptr);
  EXPECT_NE(peer_->conn(k)->state, tnp_peer::rdp_conn::open) << "the connection is closed";
}

// ---- slave peers on the backup engine ----

class peer_slave_backup : public PeerSlave {
 protected:
  void SetUp() override {
    PeerSlave::SetUp();
    qrv_cap_p->sys_master = 0;
    qrv_cap_p->commit_master = 0;
    qrv_cap_p->re_master = 0;
    qrv_cap_p->sys_backup = 1;
    qrv_cap_p->gres_backup = 1;
    qrv_cap_p->replica = 1;
    pfpc_module_init(nullptr);
    // The replicated changes here are bare records: their kinds' own
    // methods stay out of the way meanwhile.
    for (int t : kTypes) {
      saved_kinds_[t] = rts_ifstate_registry[t].methods;
      rts_ifstate_registry[t].methods = nullptr;
    }
  }
  void TearDown() override {
    for (rts_ifstate *r : made_) {
      rts_ifstate_dequeue(r);
      delete r;
    }
    PeerSlave::TearDown();
    for (int t : kTypes) rts_ifstate_registry[t].methods = saved_kinds_[t];
  }
  static constexpr int kTypes[] = {0, 1, 5};
  const rts_ifstate_methods *saved_kinds_[6] = {};
  // A type-49 request as the master's replication process writes it; the
  // engine takes every object type.
  static int request(int op, uint32_t index, uint8_t flags, uint32_t seq) {
    rts_commit_msg m{};
    m.hdr.op = static_cast<uint8_t>(op);
    m.peer_type = PFE_PEER_TYPE_PFPC;
    m.peer_index = index;
    m.peer_attr5 = index;  // its slot
    m.peer_attr6 = PFE_PEER_CLASS_PFE;
    m.tnp_addr = 0x10 + index;
    m.commit_seq = seq;
    m.flags = flags;
    m.peer_desc = 38;
    const uint64_t interests = ~0ull >> 14;
    memcpy(&m.rcv_info, &interests, sizeof interests);
    rtcb rp{};
    return rts_commit_proposalmproc(&m, nullptr, &rp);
  }
  // A replicated change of an object of that type, added.
  rts_ifstate *change(uint8_t type) {
    auto *r = new rts_ifstate{};
    r->rts_ifs_ident.type = type;
    r->rts_ifs_ptr = &owner_.ifl_ifstate;  // a unit with no device: the unit routine applies nothing
    rts_ifstate_enqueue(r, IFS_OP_ADD, IFS_ENQ_TAIL, nullptr);
    made_.push_back(r);
    return r;
  }
  std::vector<rts_ifstate *> made_;
  ifl_t owner_{};
};

TEST_F(peer_slave_backup, TypeFortyNineRequestsMakeSocketlessSlavePeers) {
  ASSERT_EQ(request(RTM_OP_ADD, 4, 0, 0x30002), 0);
  struct pfe_peer *p = pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->peer_so, nullptr);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_VALID) << "no socket until the engine reconnects";
  EXPECT_EQ(p->peer_attach_state, PFE_ATTACH_ATTACHED);
  EXPECT_EQ(p->peer_slot, 4u);
  EXPECT_EQ(p->peer_tnp_addr, 0x14u);
  EXPECT_NE(p->peer_proxy_td, nullptr) << "its proxy walks the chain";
  ASSERT_NE(p->peer_ifs_client, nullptr);
  EXPECT_EQ(p->peer_ifs_client->rts_ifcl_cursor, p->peer_cm);
  EXPECT_FALSE(slave_peer_exists()) << "a backup engine has no backup peer";
  EXPECT_EQ(request(RTM_OP_ADD, 4, 0, 0x30002), EINVAL) << "it exists";
  EXPECT_EQ(request(RTM_OP_ADD, 12, 0, 0x30002), EINVAL) << "the type's index limit";
  EXPECT_TRUE(in_log("peer_alloc_slave Error attaching peer type 11 index 12 tnp 28"));
}

TEST_F(peer_slave_backup, SweepAppliesTheSlaveVectorUpToTheMarker) {
  ASSERT_EQ(request(RTM_OP_ADD, 3, 0, 0x30002), 0);
  struct pfe_peer *p = pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 3);
  ASSERT_NE(p, nullptr);
  rts_ifcl *cl = p->peer_ifs_client;
  rts_ifstate *route = change(5);
  rts_ifstate *device = change(0);
  rts_ifstate *unit = change(1);
  ASSERT_EQ(request(RTM_OP_CHANGE, 3, RTS_COMMIT_PROPOSAL_ENQUEUE, 0x30003), 0);
  rts_ifstate *later = change(5);
  EXPECT_TRUE(slave_calls.empty()) << "nothing before the master's acknowledgement";
  ASSERT_EQ(request(RTM_OP_CHANGE, 3, RTS_COMMIT_ADVANCE_MARKER, 0x30003), 0);
  // Records earlier work left on the chain are swept too: only this case's
  // own are counted.
  std::vector<slave_call> mine;
  for (const slave_call &c : slave_calls)
    if (c.ifs == route || c.ifs == device || c.ifs == unit || c.ifs == later) mine.push_back(c);
  ASSERT_EQ(mine.size(), 2u) << "the device change has no slave routine";
  EXPECT_EQ(mine[0].ifs, route);
  EXPECT_EQ(mine[0].op, PEER_UPDATE_ADD);
  EXPECT_EQ(mine[1].ifs, unit);
  for (rts_ifstate *r : {route, device, unit}) EXPECT_EQ(rts_ifstate_ops(r, cl), 0) << "disposed of";
  EXPECT_EQ(cl->rts_ifcl_cursor, p->peer_cm) << "stopped at the marker";
  EXPECT_NE(rts_ifstate_ops(later, cl), 0) << "after the marker: the next commit point's";
  EXPECT_EQ(peer_get_slave_update_vector(0), nullptr);
  EXPECT_EQ(peer_get_slave_update_vector(IFS_TYPE_COMMIT), nullptr);
  EXPECT_EQ(peer_get_slave_update_vector(200), nullptr);
}

// The proxy's slave loop. While the kernel is cold (mutexes up, start-up
// not over) a sleep returns at once, so each pass here stands for one
// wake-up of the proxy.
TEST_F(peer_slave_backup, SlaveLoopEndsWhenThePeerClosesLosesItsProposalOrThisEngineBecomesMaster) {
  struct cold_kernel {
    int saved_cold = cold, saved_mutexes = mutex_init_done;
    cold_kernel() { cold = mutex_init_done = 1; }
    ~cold_kernel() {
      cold = saved_cold;
      mutex_init_done = saved_mutexes;
    }
  } guard;
  ASSERT_TRUE(sleep_cold());
  ASSERT_EQ(request(RTM_OP_ADD, 5, 0, 0x30002), 0);
  struct pfe_peer *p = pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 5);
  ASSERT_NE(p, nullptr);
  // Mastership: the loop gives the proxy back its master work.
  qrv_cap_p->re_master = 1;
  peer_slave_work(p);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_VALID);
  qrv_cap_p->re_master = 0;
  // A close request: the peer closes on the proxy's thread.
  p->peer_socket_close_req = 1;
  p->peer_close_reason = PFE_CLOSE_HARD_RESTART;
  pfe_peer_mark_close(p);
  peer_slave_work(p);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_CLOSED);
  EXPECT_EQ(p->peer_socket_close_req, 0);
  EXPECT_EQ(p->peer_cp, nullptr);
  EXPECT_TRUE(in_log("reason: hard restart"));
  // Without a proposal there is nothing to wait for.
  peer_slave_work(p);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_CLOSED);
}

// A peer accepted inside the ISSU window on an engine that is not master
// is served by the master loop while the window lasts.
TEST_F(peer_slave_backup, IssuPeerIsServedByTheMasterLoopInsideTheWindow) {
  ASSERT_EQ(request(RTM_OP_ADD, 6, 0, 0x30002), 0);
  struct pfe_peer *p = pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 6);
  ASSERT_NE(p, nullptr);
  p->peer_issu = 1;
  const int saved_issu = issu_state;
  issu_state = 100;
  const uint32_t loops = p->peer_work[PFE_WORK_PROXY_LOOPS], no_socket = p->peer_work[PFE_WORK_NO_SOCKET];
  peer_proxy_service(p);
  issu_state = saved_issu;
  EXPECT_EQ(p->peer_work[PFE_WORK_PROXY_LOOPS], loops + 1) << "one pass of the master loop";
  EXPECT_EQ(p->peer_work[PFE_WORK_NO_SOCKET], no_socket + 1) << "which finds no socket yet";
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_VALID);
}

}  // namespace
}  // namespace tnpt
