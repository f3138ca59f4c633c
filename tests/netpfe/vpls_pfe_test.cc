// The VPLS code's two entry points: layer-2 address queries pushed to a
// list of engines played by the test peer, and a VPLS family's statistics
// with its auxiliary block.

#include "peer_ipc_fixture.h"

#include "../net/ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "net/if_tree.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_objctx.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe_nhmsg.h"
#include "netpfe/vpls_pfe.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_stat.h"
#include "peer/l2addr_answer.h"
#include "hosted/vpls_engines.h"
#include "sys/errno.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

// Drives the VPLS engine queries and statistics against real kernel structures, with the
// forwarding engines played by a peer inside the test or by a separate process. The shared fixture
// builds an interface hierarchy on top of the IPC fixture and counts the layer-2 address messages
// that each engine connection received. Queries are queued by the code under test, pushed out by
// peer_flush, and answered through peer_inputs, which moves the global vpls_stat counters. Tests
// therefore compare those counters with a copy taken beforehand. The statistics test needs no
// engine, since it plants the published counters itself.
extern std::function<int(struct pfestat_req *, int)> pfestat_sleeper;

namespace tnpt {
namespace {

// Reads width bytes, most significant first: {1, 2} gives 0x0102. There is no bounds check, so the
// caller must know that at + width lies within b.
uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b[at + i];
  return v;
}

class vpls_q : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    pfestat_init(nullptr);
    h_ = std::make_unique<iftest::hierarchy>();
  }
  // The order matters: statistics contexts are freed while their families still exist, and the
  // hierarchy that holds the families goes before the base fixture's own teardown.
  void TearDown() override {
    pfestat_sleeper = nullptr;
    for (iff_t *f : fams_) if_pfe_iff_ctx_free(f);
    for (struct pfestat_req *&r : pfestat_table)
      if (r != nullptr) {
        // A request a test left behind may still be referenced, so its count is forced to zero
        // before it is destroyed; otherwise it would stay in the global table for the next test.
        r->refcnt = 0;
        pfestat_req_destroy(r);
      }
    h_.reset();
    PeerIpc::TearDown();
  }
  // Layer-2 address messages (major 6) each engine received, by its
  // connection's key.
  std::vector<size_t> l2_messages(const std::vector<int> &keys) {
    // The steps give flushed messages time to reach the peer. Counts are cumulative over a
    // connection's life, so each expectation includes the earlier sends.
    for (int i = 0; i < 30; i++) step();
    std::vector<size_t> n;
    for (int k : keys) {
      size_t c = 0;
      if (tnp_peer::rdp_conn *conn = peer_->conn(k))
        for (const bytes &pkt : conn->received)
          for (size_t off = 8; off + 8 <= pkt.size(); off += 8 + be(pkt, off + 4, 2))
            c += be(pkt, off, 2) == 6 && be(pkt, off + 2, 2) == NH_IPC_L2ADDR_REQ;
      n.push_back(c);
    }
    return n;
  }
  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<iff_t *> fams_;
};

TEST_F(vpls_q, QueriesStopAtTheFirstPeerThatFails) {
  tnp_peer::config pc;
  pc.rdp_listen = 1020;
  make_peer(pc);
  std::vector<struct pfe_peer *> engines;
  std::vector<int> keys;
  for (uint32_t i = 0; i < 2; i++) {
    struct socket *so = connect_again();
    int key = -1;
    // The peer does not say which connection is new, so it is found by elimination: the open one
    // whose key has not been collected yet. keys[i] then belongs to engines[i].
    for (auto &[k, c] : peer_->conns()) {
      bool taken = false;
      for (int o : keys) taken |= o == k;
      if (!taken && c.state == tnp_peer::rdp_conn::open) key = k;
    }
    keys.push_back(key);
    struct pfe_peer *p = add_peer(10, i, PFE_PEER_CLASS_PFE, so);
    // Selects the entry for major 6 and the query's minor code, at 41 entries per major. It
    // decides whether this peer is sent the message at all.
    p->peer_rcv_table[PFE_RCV_CODES + 41 * 6 + NH_IPC_L2ADDR_REQ] = PFE_RCV_ALWAYS;
    engines.push_back(p);
  }
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // All three records point at the same data array, which has to outlive the calls below.
  std::vector<struct rt_l2addr_query> q(3, {0x11, 8, 2, data});
  // The second of three peers cannot be sent to: the third gets nothing.
  struct pfe_peer *list[3] = {engines[0], nullptr, engines[1]};
  EXPECT_EQ(vpls_query_pfe_peers(list, 3, q.data(), 3), EINVAL);
  for (struct pfe_peer *p : engines) EXPECT_EQ(peer_flush(p), 0);
  // The first engine keeps the message it was given before the failure; nothing is taken back.
  // Three records add one to the count because they travel in one message.
  EXPECT_EQ(l2_messages(keys), (std::vector<size_t>{1, 0}));
  struct pfe_peer *both[2] = {engines[0], engines[1]};
  EXPECT_EQ(vpls_query_pfe_peers(both, 2, q.data(), 3), 0);
  EXPECT_EQ(vpls_query_pfe_peers(both, 0, q.data(), 3), 0) << "no peers: nothing";
  EXPECT_EQ(vpls_query_pfe_peers(both, -1, q.data(), 3), 0);
  for (struct pfe_peer *p : engines) EXPECT_EQ(peer_flush(p), 0);
  // Each engine gained exactly one message, so the calls with a count of 0 and -1 sent nothing.
  EXPECT_EQ(l2_messages(keys), (std::vector<size_t>{2, 1}));
  // A peer that does not take the message takes nothing and is left.
  engines[1]->peer_rcv_table[PFE_RCV_CODES + 41 * 6 + NH_IPC_L2ADDR_REQ] = PFE_RCV_NO;
  // A peer that refuses the message is skipped without an error, unlike the null entry above,
  // which ended the walk with EINVAL.
  EXPECT_EQ(vpls_query_pfe_peers(both, 2, q.data(), 3), 0);
  for (struct pfe_peer *p : engines) EXPECT_EQ(peer_flush(p), 0);
  EXPECT_EQ(l2_messages(keys), (std::vector<size_t>{3, 1}));
}

TEST_F(vpls_q, StatisticsFillOnlyGetsAndReuseTheAuxiliaryBlock) {
  ifd_t *d = h_->device("ge-1/0/0", 31);
  d->ifd_media.ifm_fpc_slot = 1;
  ifl_t *l = h_->unit(d, 0, 310);
  iff_t *vpls = h_->family(l, IFF_STATS_FAMILY);
  fams_.push_back(vpls);
  // What the engines last reported for the family.
  struct if_pfe_iff_ctx *c = if_pfe_iff_ctx_get(vpls);
  ASSERT_NE(c, nullptr);
  c->xc_published = static_cast<uint8_t *>(kern_malloc(VPLS_IFF_STATS_LEN, M_IFSTAT, M_WAITOK | M_ZERO));
  // Byte i holds i + 1, so a copied byte reveals its offset: index 67 must read 68.
  for (int i = 0; i < VPLS_IFF_STATS_LEN; i++) c->xc_published[i] = static_cast<uint8_t>(i + 1);

  struct vpls_iff_stats_answer a;
  // The fill makes untouched bytes recognisable. The length and pointer are then cleared by hand,
  // because the calls add to the length and the test checks the pointer for null.
  memset(&a, 0xee, sizeof a);
  a.vs_optlen = 0;
  a.vs_opt = nullptr;
  EXPECT_EQ(vpls_get_iff_pfe_stats(1, vpls, &a), 0);
  EXPECT_EQ(a.vs_stats[0], 0xee) << "operation 1 fills nothing";
  EXPECT_EQ(a.vs_opt, nullptr);
  EXPECT_EQ(a.vs_optlen, 0u);
  for (int round = 1; round <= 2; round++) {
    EXPECT_EQ(vpls_get_iff_pfe_stats(4, vpls, &a), 0);
    EXPECT_EQ(a.vs_stats[0], 1);
    EXPECT_EQ(a.vs_stats[67], 68);
    ASSERT_NE(a.vs_opt, nullptr);
    const auto *aux = static_cast<const uint8_t *>(a.vs_opt);
    uint16_t type, len;
    // The type and length are copied out in host byte order, with no alignment assumed for the
    // block. The length stays 16 in both rounds while vs_optlen grows from 16 to 32.
    memcpy(&type, aux, 2);
    memcpy(&len, aux + 2, 2);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(a.vs_optlen, 16u * round) << "each call adds its block's length";
  }
  EXPECT_EQ(vpls_iff_aux_block(vpls), a.vs_opt) << "one block per family";
  for (struct pfestat_req *r : pfestat_table) EXPECT_EQ(r, nullptr) << "no request is left";

  // The block goes with its family; a family made later at the same
  // address starts without one.
  const int64_t held = kmem::blocks(M_IFFAMILY);
  iff_remove(vpls);
  EXPECT_EQ(kmem::blocks(M_IFFAMILY), held - 1) << "the family's block is released with it";
  // The same iff_t goes back on the unit, so a stale block pointer from its first life would show
  // up here.
  iff_add(l, vpls);
  EXPECT_EQ(vpls->iff_pfe_stats, nullptr);
  a.vs_optlen = 0;
  EXPECT_EQ(vpls_get_iff_pfe_stats(4, vpls, &a), 0);
  EXPECT_EQ(kmem::blocks(M_IFFAMILY), held) << "a block of its own";

  iff_t *inet = h_->family(l, IF_AF_INET);
  fams_.push_back(inet);  // the query gives it a statistics context before it is refused
  EXPECT_EQ(vpls_get_iff_pfe_stats(4, inet, &a), EINVAL) << "a family without statistics";
  EXPECT_EQ(vpls_get_iff_pfe_stats(4, nullptr, &a), EINVAL);
}

// The board's hooks: a bundle unit spans the forwarding engines connected
// to the kernel (not its other peers); a query goes to each of them as one
// layer-2 address message, and each engine's answer comes back through the
// next-hop handler into the aging code, one reply per queried record.
TEST_F(vpls_q, TheBoardsHooksQueryTheConnectedEnginesAndTheirAnswersComeBack) {
  // The hooks sit in a global table that registration overwrites, so a copy is kept and put back
  // as the last step.
  struct vpls_hw_vectors_t saved = vpls_hw_vectors;
  vpls_engines_register();
  EXPECT_NE(vpls_hw_vectors.vhw_age_query, nullptr);
  EXPECT_NE(vpls_hw_vectors.vhw_ifl_pfes, nullptr);
  EXPECT_NE(vpls_hw_vectors.vhw_flood_cookie, nullptr);
  EXPECT_NE(vpls_hw_vectors.vhw_flood_output, nullptr);
  EXPECT_EQ(vpls_hw_vectors.vhw_iff_stats, nullptr);
  EXPECT_EQ(vpls_hw_vectors.vhw_bd_hook, nullptr) << "instances keep no tokens for the board";
  EXPECT_EQ(vpls_hw_vectors.vhw_mesh_group_hook, nullptr);

  tnp_peer::config pc;
  pc.rdp_listen = 1020;
  make_peer(pc);
  // One behaviour per engine, in connection order: acknowledge, refuse, stay silent.
  const uint8_t answers[] = {tnp_peer::kL2Ack, tnp_peer::kL2Nack, 0};
  std::vector<struct pfe_peer *> engines;
  std::vector<int> keys;
  for (uint32_t i = 0; i < 3; i++) {
    struct socket *so = connect_again();
    int key = -1;
    for (auto &[k, c] : peer_->conns())
      if (c.state == tnp_peer::rdp_conn::open && std::find(keys.begin(), keys.end(), k) == keys.end()) key = k;
    keys.push_back(key);
    peer_->l2addr_reply_of[key] = answers[i];
    struct pfe_peer *p = add_peer(10, i, PFE_PEER_CLASS_PFE, so);
    p->peer_rcv_table[PFE_RCV_CODES + 41 * 6 + NH_IPC_L2ADDR_REQ] = PFE_RCV_ALWAYS;
    engines.push_back(p);
  }
  struct pfe_peer *re = add_peer(12, 0, PFE_PEER_CLASS_RE, connect_again());

  ifd_t *d = h_->device("ae0", 29);
  ifl_t *l = h_->unit(d, 0, 290);
  uint32_t pfes[48] = {};
  // The odd starting value shows that the hook sets the count rather than adding to it.
  unsigned n = 99;
  ASSERT_EQ(vpls_hw_vectors.vhw_ifl_pfes(l, pfes, &n, 48), pfes);
  ASSERT_EQ(n, 3u) << "the engines, not the routing engine";
  for (unsigned i = 0; i < n; i++) EXPECT_EQ(pfes[i], static_cast<uint32_t>(engines[i]->peer_listener_index));
  n = 99;
  vpls_hw_vectors.vhw_ifl_pfes(l, pfes, &n, 2);
  EXPECT_EQ(n, 2u) << "no more than the array holds";

  struct vpls_l2addr_rec recs[2] = {};
  for (int i = 0; i < 2; i++) {
    // Matches the index given to the unit above. The two records differ only in their last address
    // byte, which lets the check on the received queries tell their order.
    recs[i].ifl = 290;
    recs[i].len = 8;
    recs[i].op = 3;
    const uint8_t addr[8] = {0, 0, 0x02, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
    memcpy(recs[i].addr, addr, 8);
  }
  const struct vpls_l2addr_rec *list[2] = {&recs[0], &recs[1]};
  const uint32_t three[3] = {pfes[0], pfes[1], static_cast<uint32_t>(engines[2]->peer_listener_index)};
  const struct vpls_stat before = vpls_stat;
  ASSERT_EQ(vpls_hw_vectors.vhw_age_query(three, 3, list, 2), 0);
  for (struct pfe_peer *p : engines) EXPECT_EQ(peer_flush(p), 0);
  EXPECT_EQ(l2_messages(keys), (std::vector<size_t>{1, 1, 1}));
  // Three engines with two records each make 6 queries. Answers are counted per message, hence 2,
  // while the kernel's counters below go up per record: 2 acknowledged and 2 refused.
  EXPECT_EQ(peer_->stats().l2addr_queries_in, 6u);
  EXPECT_EQ(peer_->stats().l2addr_answers, 2u) << "the third engine stays silent";
  for (const int k : keys) {
    const auto q = tnp_peer::l2addr_queries(peer_->conn(k)->received.back());
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].first, 290u);
    EXPECT_EQ(q[1].second, (bytes{0, 0, 0x02, 0, 0, 0, 0, 2}));
  }
  // The answers first have to cross the connection; peer_inputs then hands them to the kernel's
  // handler.
  run_ms(100);
  for (struct pfe_peer *p : engines) peer_inputs(p);
  EXPECT_EQ(vpls_stat.vps_ack - before.vps_ack, 2u);
  EXPECT_EQ(vpls_stat.vps_nack - before.vps_nack, 2u);

  // A flood cookie names the bridge domain, the kind, the source unit and
  // the sender's argument.
  struct bridge_domain bd = {};
  bd.bd_index = 0x0102;
  uint8_t cookie[16] = {};
  unsigned len = 0;
  uint32_t arg = 0x0a0b0c0d;
  ASSERT_EQ(vpls_hw_vectors.vhw_flood_cookie(&bd, l, 2, cookie, &len, &arg), 0);
  // Domain 0x0102 gives 1, 2; then kind 2 and a zero byte; then unit 290, which is 0x0122, in four
  // bytes; then the argument, most significant byte first.
  EXPECT_EQ(bytes(cookie, cookie + len), (bytes{1, 2, 2, 0, 0, 0, 0x01, 0x22, 0x0a, 0x0b, 0x0c, 0x0d}));
  ASSERT_EQ(vpls_hw_vectors.vhw_flood_cookie(&bd, nullptr, 1, cookie, &len, &arg), 0);
  EXPECT_EQ(tnp_peer::get32(cookie + 4), 0u) << "no source unit";
  (void)re;
  vpls_hw_vectors = saved;
}

// The same queries to engines played by a separate peer process: each
// engine connection gets the query and the process's answer, one reply per
// record, comes back into the aging code; a silent process answers nothing.
TEST_F(vpls_q, ASeparateEngineProcessAnswersTheQueriesItIsSent) {
  struct vpls_hw_vectors_t saved = vpls_hw_vectors;
  vpls_engines_register();
  struct answer_case {
    const char *reply;
    uint64_t acks, nacks;  // per record and engine
  };
  const answer_case cases[] = {{"ack", 1, 0}, {"nack", 0, 1}, {"none", 0, 0}};
  for (const answer_case &c : cases) {
    SCOPED_TRACE(c.reply);
    // The in-process peer has to go before the separate process can play the engines in its place.
    peer_.reset();
    far_ = tnp_peer::start_process(TNP_PEER_PROGRAM,
                                   {"--rdp-listen", "1020", "--l2addr-reply", c.reply, "--run-for", "60000"});
    ASSERT_GT(far_.pid, 0);
    std::vector<struct pfe_peer *> engines;
    for (uint32_t i = 0; i < 2; i++) {
      struct socket *so = connect_again();
      ASSERT_TRUE(so->so_state & SS_ISCONNECTED) << "engine " << i;
      struct pfe_peer *p = add_peer(10, i, PFE_PEER_CLASS_PFE, so);
      p->peer_rcv_table[PFE_RCV_CODES + 41 * 6 + NH_IPC_L2ADDR_REQ] = PFE_RCV_ALWAYS;
      engines.push_back(p);
    }
    ifd_t *d = h_->device("ae0", 29);
    ifl_t *l = h_->unit(d, 0, 290);
    uint32_t pfes[48] = {};
    unsigned n = 0;
    ASSERT_EQ(vpls_hw_vectors.vhw_ifl_pfes(l, pfes, &n, 48), pfes);
    ASSERT_EQ(n, 2u);
    struct vpls_l2addr_rec recs[3] = {};
    const struct vpls_l2addr_rec *list[3];
    for (int i = 0; i < 3; i++) {
      recs[i] = {290, 8, 3, 0, {0, 0, 0x02, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)}};
      list[i] = &recs[i];
    }
    const struct vpls_stat before = vpls_stat;
    ASSERT_EQ(vpls_hw_vectors.vhw_age_query(pfes, n, list, 3), 0);
    for (struct pfe_peer *p : engines) EXPECT_EQ(peer_flush(p), 0);
    // For "ack" and "nack" this is 1 * 3 records * 2 engines = 6; for "none" it is 0.
    const uint64_t want = (c.acks + c.nacks) * 3 * engines.size();
    run_until(
        [&] {
          for (struct pfe_peer *p : engines) peer_inputs(p);
          // Without the want > 0 term the silent case would be satisfied at once. With it, that
          // case runs to the time limit, so a late unexpected answer would still be counted.
          return vpls_stat.vps_ack + vpls_stat.vps_nack - before.vps_ack - before.vps_nack >= want && want > 0;
        },
        3000);
    EXPECT_EQ(vpls_stat.vps_ack - before.vps_ack, c.acks * 3 * engines.size());
    EXPECT_EQ(vpls_stat.vps_nack - before.vps_nack, c.nacks * 3 * engines.size());
    // Each round connects afresh, so its peers, sockets and process are all removed before the
    // next reply mode starts.
    for (struct pfe_peer *p : engines) peer_records::remove(p);
    for (struct socket *so : open_) soclose(so);
    open_.clear();
    tnp_peer::stop_process(far_);
    // The next round's hierarchy once this one has put back the layer it
    // set aside.
    h_.reset();
    // Assigning alone would build the new hierarchy before destroying the old one, which is why
    // the reset is a separate step.
    h_ = std::make_unique<iftest::hierarchy>();
  }
  vpls_hw_vectors = saved;
}

}  // namespace
}  // namespace tnpt
