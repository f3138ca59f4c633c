// The kernel synchronisation object through routing sockets: requests of
// type 69 by role, the barrier's completion reaching each asynchronous
// socket once, the connect switch and its teardown, and the get answer.
#include "support/re_roles.h"
#include "idl/ksync_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ksync.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp.h"
#include "sys/domain.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "rts_fixture.h"
#include "sys/mbuf.h"

namespace rtst {
namespace {

bytes ksync_req(int op, uint16_t flags, uint32_t seqno = 0, uint32_t cookie = 0, uint32_t msgseq = 5) {
  struct ksync_msg k = {};
  k.hdr.version = RTS_KSYNC_VERSION;
  k.hdr.type = RTM_KSYNC;
  k.hdr.op = static_cast<uint8_t>(op);
  k.hdr.seqno = msgseq;
  k.flags = flags;
  k.seqno = seqno;
  k.cookie_id = cookie;
  struct rts_msg msg = {};
  msg.type = RTM_KSYNC;
  msg.u.ksync_msg = &k;
  bytes out(512);
  out.resize(idr_encode_rts_msg_0(&msg, out.data(), 512));
  return out;
}

struct ksync_seen {
  int op = 0;
  uint32_t seq = 0;
  uint16_t flags = 0;
  uint32_t kseq = 0, cookie = 0;
};

class rtsock_ksync : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(IFS_TYPE_KSYNC) == nullptr) rts_ksync_ifstate_init(nullptr);
    else rts_kind_reg_set(RTS_KSYNC_KIND, saved_reg);
    if (saved_reg == nullptr) saved_reg = rts_kind_reg_get(RTS_KSYNC_KIND);
    if (ksync_state.ifs == nullptr) rts_ksync_init(nullptr);
    // A backup engine of the controlling chassis: requests are taken.
    set_re_roles(0, 0);
    qrv_cap_p->sys_backup = 1;
    ksync_state.flags = KSYNCM_FLAGS_PFE_CONNECT_OK;
    ksync_state.seqno = ksync_state.cookie_id = 0;
    is_slave_peer_gres_ready = 0;
  }
  void TearDown() override {
    is_slave_peer_gres_ready = 0;
    Rts::TearDown();
  }
  // An asynchronous socket subscribed to synchronisation messages.
  int async_socket() {
    int fd = rts();
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, 1ull << RTS_KSYNC_KIND), 0);
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    return fd;
  }
  std::vector<ksync_seen> ksyncs(int fd) {
    std::vector<ksync_seen> out;
    for (const bytes &r : records(fd)) {
      struct rts_msg got = {};
      struct mbuf *mem = nullptr;
      EXPECT_GT(idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem), 0);
      if (got.type == RTM_KSYNC && got.u.ksync_msg != nullptr) {
        const ksync_msg *k = got.u.ksync_msg;
        out.push_back({k->hdr.op, k->hdr.seqno, k->flags, k->seqno, k->cookie_id});
      }
      rtsm_mbuf_free(mem);
    }
    return out;
  }
  static inline rts_kind_reg_t saved_reg = nullptr;
};

TEST_F(rtsock_ksync, CompletionReachesEachSocketOnceAfterTheLaterChange) {
  int a = async_socket(), b = async_socket();
  ksyncs(a);
  ksyncs(b);
  int req = rts();
  ASSERT_EQ(put_msg(req, ksync_req(RTM_OP_CHANGE, 0, 0x11, 0x21)), 0);
  struct rts_ifs_subs *node = ksync_state.pending;
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(put_msg(req, ksync_req(RTM_OP_CHANGE, 0, 0x12, 0x22)), 0);
  EXPECT_EQ(ksync_state.pending, node) << "the same node is re-armed";
  auto ra = ksyncs(a);
  ASSERT_GE(ra.size(), 1u);
  EXPECT_EQ(ra[0].kseq, 0x12u);
  EXPECT_EQ(ra[0].flags & KSYNCM_FLAGS_PFE_CONNECT_OK, KSYNCM_FLAGS_PFE_CONNECT_OK) << "ordinary changes keep 0x1";
  EXPECT_EQ(ksync_state.pending, node) << "b has not passed yet";
  auto rb = ksyncs(b);
  EXPECT_EQ(ksync_state.pending, nullptr) << "every client passed: the node fired";
  auto done = [](const std::vector<ksync_seen> &v) {
    int n = 0;
    for (auto &k : v) n += (k.flags & KSYNCM_FLAGS_ALLDONE) != 0;
    return n;
  };
  ra = ksyncs(a);
  auto rb2 = ksyncs(b);
  rb.insert(rb.end(), rb2.begin(), rb2.end());
  EXPECT_EQ(done(ra), 1);
  EXPECT_EQ(done(rb), 1);
  EXPECT_EQ(done(ksyncs(a)) + done(ksyncs(b)), 0) << "once";
}

TEST_F(rtsock_ksync, AChangeIsStampedWithTheRequestingSocket) {
  int req = rts();
  ASSERT_EQ(setopt_v<uint8_t>(req, 4, 77), 0);
  ASSERT_EQ(put_msg(req, ksync_req(RTM_OP_CHANGE, 0, 0x31, 0x41)), 0);
  const struct ifs_ident &id = ksync_state.ifs->rts_ifs_ident;
  EXPECT_EQ(id.rtsid, 77);
  EXPECT_EQ(id.pid, static_cast<uint32_t>(rtcb_of(req)->rtcb_pid));
}

TEST_F(rtsock_ksync, RequestsByRole) {
  struct {
    int root_master, root_not_master, not_root_master;
    int op;
    uint16_t flags;
    uint32_t seq;
    int want;
  } cases[] = {
      {1, 0, 0, RTM_OP_CHANGE, 0, 0, EOPNOTSUPP},     // master of the root
      {0, 1, 0, RTM_OP_ADD, 0, 0, 0},                 // add taken as a change off the master
      {0, 0, 1, RTM_OP_ADD, 0, 0, EOPNOTSUPP},        // add on a master
      {0, 1, 0, RTM_OP_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK, 3, EINVAL},  // connect with a sequence
      {0, 1, 0, RTM_OP_DELETE, 0, 0, EOPNOTSUPP},
      {0, 1, 0, RTM_OP_GETNEXT, 0, 0, EOPNOTSUPP},
  };
  int fd = rts();
  for (auto &c : cases) {
    qrv_cap_p->sys_master = c.root_master;
    qrv_cap_p->sys_backup = c.root_not_master;
    qrv_cap_p->lcc_master = c.not_root_master;
    struct ksync_msg k = {};
    k.hdr.op = static_cast<uint8_t>(c.op);
    k.flags = c.flags;
    k.seqno = c.seq;
    struct mbuf *answers = nullptr;
    EXPECT_EQ(rts_ksyncmproc(&k, &answers, rtcb_of(fd)), c.want) << &c - cases;
    EXPECT_EQ(answers, nullptr);
    EXPECT_EQ(rts_current_rtcb(), nullptr);
  }
  set_re_roles(0, 0);
  qrv_cap_p->sys_backup = 1;
  EXPECT_EQ(put_msg(fd, ksync_req(RTM_OP_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK, 0, 9)), -EINVAL) << "cookie";
}

// The replication socket to the master engine: an RDP socket of the
// superuser registered with the replication option.
struct socket *replication_socket() {
  static bool added;
  if (!added) {
    added = true;
    net_add_domain(&tnpdomain);
  }
  struct socket *so = nullptr;
  scall::sock_cred()->cr_uid = 0;
  EXPECT_EQ(socreate(AF_TNP, &so, SOCK_SEQPACKET, 3, scall::sock_cred(), nullptr), 0);
  scall::sock_cred()->cr_uid = 1001;
  int one = 1;
  EXPECT_EQ(so_setsockopt(so, 0, RDP_OPT_REPLICATION, &one, sizeof one), 0);
  return so;
}

TEST_F(rtsock_ksync, ConnectSwitchAndItsTeardown) {
  ksync_state.flags = 0;
  EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
  int fd = rts();
  // Without a replication socket the switch cannot be tied to one.
  EXPECT_EQ(put_msg(fd, ksync_req(RTM_OP_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK)), -EINVAL);
  EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
  struct socket *rep = replication_socket();
  ASSERT_EQ(put_msg(fd, ksync_req(RTM_OP_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK)), 0);
  EXPECT_NE(rts_pfe_ok_to_connect(), 0);
  // Both listeners start over with the new permission.
  EXPECT_EQ(log_count("if_pfe_reset: closing listener socket"), 1);
  EXPECT_EQ(log_count("if_pic_reset: closing listener socket"), 1);
  ASSERT_EQ(put_msg(fd, ksync_req(RTM_OP_CHANGE, 0, 7, 8)), 0);
  EXPECT_NE(rts_pfe_ok_to_connect(), 0) << "survives ordinary changes";
  // Losing the connection to the master clears it.
  soclose(rep);
  EXPECT_EQ(replication_sock, nullptr);
  EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
  EXPECT_EQ(log_count("if_pfe_reset: closing listener socket"), 2);
  rts_ksync_callback(RTS_KSYNC_CONN_GONE);
  EXPECT_TRUE(logged("rts_ksync_callback: Call back when flag not set\n"));
  // A backup in graceful-switchover state ignores a connect request.
  rep = replication_socket();
  qrv_cap_p->gres_backup = 1;
  ASSERT_EQ(put_msg(fd, ksync_req(RTM_OP_CHANGE, KSYNCM_FLAGS_PFE_CONNECT_OK)), 0);
  EXPECT_EQ(rts_pfe_ok_to_connect(), 0);
  soclose(rep);
}

TEST_F(rtsock_ksync, StartUpSetsTheSwitchOnTheChassisRootOnly) {
  struct rts_ifstate *rec = ksync_state.ifs;
  struct {
    int root_master, root_not_master, not_root_master;
    bool ok;
  } cases[] = {{1, 0, 0, true}, {0, 1, 0, true}, {0, 0, 1, false}, {0, 0, 0, false}};
  for (auto &c : cases) {
    set_re_roles(0, 0);
    qrv_cap_p->sys_master = c.root_master;
    qrv_cap_p->sys_backup = c.root_not_master;
    qrv_cap_p->lcc_master = c.not_root_master;
    // Start-up as it runs: a fresh state and record.
    ksync_state.ifs = nullptr;
    rts_ksync_init(nullptr);
    EXPECT_EQ(rts_pfe_ok_to_connect() != 0, c.ok) << &c - cases;
    struct rts_ifstate *fresh = ksync_state.ifs;
    rts_ifstate_selective_del(fresh, ifstate_all_clients_mask, 1);
  }
  ksync_state.ifs = rec;
  *rec->rts_ifs_ptr = rec;
}

TEST_F(rtsock_ksync, GetAnswersTheStoredStateIn84Bytes) {
  int fd = rts();
  ASSERT_EQ(put_msg(fd, ksync_req(RTM_OP_CHANGE, 0, 0x1234, 0x5678)), 0);
  records(fd);
  ASSERT_EQ(put_msg(fd, ksync_req(RTM_OP_GET, 0, 0, 0, 0x99)), 0);
  auto got = ksyncs(fd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, RTM_OP_GET);
  EXPECT_EQ(got[0].seq, 0x99u);
  EXPECT_EQ(got[0].kseq, 0x1234u);
  EXPECT_EQ(got[0].cookie, 0x5678u);
  EXPECT_EQ(got[0].flags, KSYNCM_FLAGS_PFE_CONNECT_OK);
  EXPECT_EQ(rts_ksyncmlen(), 84);
}

TEST_F(rtsock_ksync, ListenerTableHoldsEight) {
  static int calls;
  auto fn = [](void *, int, int, struct ksync_state_t *) { calls++; };
  int base = rts_ksync_listeners;
  int added = 0;
  while (rts_ksync_register(0, fn, reinterpret_cast<void *>(static_cast<uintptr_t>(added + 1)))) added++;
  EXPECT_EQ(base + added, RTS_KSYNC_MAX_LISTENERS);
  calls = 0;
  rts_ksync_report(RTM_OP_CHANGE, 0, &ksync_state);
  EXPECT_EQ(calls, added);
  calls = 0;
  rts_ksync_report(RTM_OP_GET, 0, &ksync_state);
  EXPECT_EQ(calls, 0) << "only ops 1-3 are reported";
  EXPECT_EQ(rts_ksync_register(1, fn, reinterpret_cast<void *>(uintptr_t{999})), 0);
  for (int i = added; i > 0; i--) EXPECT_EQ(rts_ksync_register(1, fn, reinterpret_cast<void *>(static_cast<uintptr_t>(i))), 1);
  EXPECT_EQ(rts_ksync_listeners, base);
}

TEST_F(rtsock_ksync, DeleteIsRefusedLoudly) {
  EXPECT_DEATH(rts_ksyncasyncmsg(IFS_MSG_DEL, &ksync_state.ifs->rts_ifs_ident, nullptr, &ksync_state.ifs),
               "RTM_DELETE not supported for the ksync state");
}

}  // namespace
}  // namespace rtst

// ---- name tables through the socket ----------------------------------------------------

#include "idl/route_idl.h"
#include "netrtsock/rtsock_ntbl.h"

namespace rtst {
namespace {

bytes ntbl_req(int op, uint8_t table, uint16_t idx, const char *name, const char *data = nullptr) {
  struct ntbl_msg n = {};
  n.hdr.version = RTS_NTBL_VERSION;
  n.hdr.type = RTM_NTBL;
  n.hdr.op = static_cast<uint8_t>(op);
  n.hdr.seqno = 0x77;
  n.tbl = table;
  n.idx = idx;
  if (name != nullptr) {
    n.name = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
    n.name_len = static_cast<uint32_t>(strlen(name) + 1);
  }
  if (data != nullptr) {
    n.data = reinterpret_cast<uint8_t *>(const_cast<char *>(data));
    n.data_len = static_cast<uint32_t>(strlen(data));
  }
  struct rts_msg msg = {};
  msg.type = RTM_NTBL;
  msg.u.ntbl_msg = &n;
  bytes out(512);
  out.resize(idr_encode_rts_msg_0(&msg, out.data(), 512));
  return out;
}

class rtsock_ntbl : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFSTATE_NTBL) == nullptr) rts_ntbl_ifstate_init(nullptr);
  }
  void TearDown() override {
    while (ntbl_entry *e = ntbl_find(1, nullptr)) {
      uint16_t idx = static_cast<uint16_t>(e->ne_index << 8 | e->ne_index >> 8);
      uint32_t len = 0;
      const char *n = nullptr;
      ASSERT_EQ(ntbl_request(RTM_OP_DELETE, 1, &idx, &len, &n, nullptr, nullptr), 0);
    }
    Rts::TearDown();
  }
};

TEST_F(rtsock_ntbl, RequestsAndTheirAnswers) {
  int fd = rts();
  ASSERT_EQ(put_msg(fd, ntbl_req(RTM_OP_ADD, 1, 0, "gold", "xyz")), 0);
  ASSERT_EQ(put_msg(fd, ntbl_req(RTM_OP_ADD, 1, 0, "gold")), -EEXIST);
  ASSERT_EQ(put_msg(fd, ntbl_req(RTM_OP_ADD, 1, 128, "silver")), -EINVAL);
  records(fd);
  ASSERT_EQ(put_msg(fd, ntbl_req(RTM_OP_GET, 1, 0, "gold")), 0);
  auto r = records(fd);
  ASSERT_EQ(r.size(), 1u);
  struct rts_msg got = {};
  struct mbuf *mem = nullptr;
  ASSERT_GT(idr_decode_rts_msg_0(&got, r[0].data(), static_cast<uint32_t>(r[0].size()), rts_idl_alloc, &mem), 0);
  ASSERT_EQ(got.type, static_cast<uint32_t>(RTM_NTBL));
  const ntbl_msg *a = got.u.ntbl_msg;
  EXPECT_EQ(a->hdr.seqno, 0x77u);
  EXPECT_EQ(a->hdr.op, RTM_OP_GET);
  EXPECT_EQ(a->idx, 129);
  EXPECT_EQ(a->tbl, 1);
  ASSERT_EQ(a->name_len, 5u);
  EXPECT_STREQ(reinterpret_cast<const char *>(a->name), "gold");
  ASSERT_EQ(a->data_len, 3u);
  EXPECT_EQ(memcmp(a->data, "xyz", 3), 0);
  rtsm_mbuf_free(mem);
  ASSERT_EQ(put_msg(fd, ntbl_req(RTM_OP_DELETE, 1, 129, nullptr)), 0);
  EXPECT_EQ(put_msg(fd, ntbl_req(RTM_OP_GET, 1, 129, nullptr)), -ENOENT);
}

}  // namespace
}  // namespace rtst

// ---- commit-proposal messages towards the backup engine ---------------------------------

#include "idl/commit_idl.h"
#include "netrtsock/rtsock_commit.h"

namespace rtst {
namespace {

using rtsock_commit = Rts;

TEST_F(rtsock_commit, ProposalMessagesCarryThePeerAndTheProposal) {
  pfe_peer peer{};
  peer.peer_type = 1;
  peer.peer_index = 4;
  peer.peer_class = PFE_PEER_CLASS_PFE;
  peer.peer_tnp_addr = 0x10;
  peer.peer_ident3 = 33;
  peer.peer_attr = 56;
  peer.peer_af = PFE_PEER_AF_NONE;
  peer.peer_rcv_table[0] = 0x5a;
  peer.peer_rcv_table[PFE_PEER_RCV_TABLE_LEN - 1] = 0xa5;
  EXPECT_EQ(rts_commit_proposalmlen(), 1928);
  struct mbuf *list = nullptr;
  ASSERT_EQ(rts_commit_proposalmput(RTM_OP_CHANGE, 12, &peer, nullptr, &list), 0);
  ASSERT_EQ(rts_commit_proposaldelmput(1, 4, 1, &list), 0);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->m_nextpkt, nullptr);
  struct rts_msg msg;
  rtsm_msg(list, &msg);
  const rts_commit_msg *c = msg.u.rts_commit_msg;
  EXPECT_EQ(c->hdr.version, RTS_COMMIT_VERSION);
  EXPECT_EQ(c->hdr.msglen, 1928u);
  EXPECT_EQ(c->hdr.reserved9, 1928u);
  EXPECT_EQ(c->hdr.seqno, 12u);
  EXPECT_EQ(c->peer_index, 4u);
  EXPECT_EQ(c->peer_attr5, 33u);
  EXPECT_EQ(c->peer_attr8, 56u);
  EXPECT_EQ(c->peer_desc, static_cast<uint32_t>(PFE_PEER_AF_NONE));
  const auto *rcv = reinterpret_cast<const uint8_t *>(&c->rcv_info);
  EXPECT_EQ(rcv[0], 0x5a);
  EXPECT_EQ(rcv[PFE_PEER_RCV_TABLE_LEN - 1], 0xa5);
  rtsm_msg(list->m_nextpkt, &msg);
  const rts_commit_msg *d = msg.u.rts_commit_msg;
  EXPECT_EQ(d->hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(d->peer_type, 1u);
  EXPECT_EQ(d->flags, 0) << "a backup-acknowledgement proposal is not normal";
  struct mbuf *second = list->m_nextpkt;
  list->m_nextpkt = nullptr;
  rtsm_mbuf_free(second);
  rtsm_mbuf_free(list);
}

}  // namespace
}  // namespace rtst
