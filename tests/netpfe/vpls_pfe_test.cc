// The VPLS code's two entry points: layer-2 address queries pushed to a
// list of engines played by the test peer, and a VPLS family's statistics
// with its auxiliary block.

#include "peer_ipc_fixture.h"

#include "../net/ifnet_fixture.h"
#include "kernel_names.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe_nhmsg.h"
#include "netpfe/vpls_pfe.h"
#include "sys/errno.h"

#include <functional>
#include <memory>
#include <vector>

extern std::function<int(struct pfestat_req *, int)> pfestat_sleeper;

namespace tnpt {
namespace {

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
  void TearDown() override {
    pfestat_sleeper = nullptr;
    for (iff_t *f : fams_) vpls_iff_aux_release(f);
    for (struct pfestat_req *&r : pfestat_table)
      if (r != nullptr) {
        r->refcnt = 0;
        pfestat_req_destroy(r);
      }
    if_pfe_ctx_stat87b_reset();
    h_.reset();
    PeerIpc::TearDown();
  }
  // Layer-2 address messages (major 6) each engine received, by its
  // connection's key.
  std::vector<size_t> l2_messages(const std::vector<int> &keys) {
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
    for (auto &[k, c] : peer_->conns()) {
      bool taken = false;
      for (int o : keys) taken |= o == k;
      if (!taken && c.state == tnp_peer::rdp_conn::open) key = k;
    }
    keys.push_back(key);
    struct pfe_peer *p = add_peer(10, i, PFE_PEER_CLASS_PFE, so);
    p->peer_rcv_table[PFE_RCV_CODES + 41 * 6 + NH_IPC_L2ADDR_REQ] = PFE_RCV_ALWAYS;
    engines.push_back(p);
  }
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<struct rt_l2addr_query> q(3, {0x11, 8, 2, data});
  // The second of three peers cannot be sent to: the third gets nothing.
  struct pfe_peer *list[3] = {engines[0], nullptr, engines[1]};
  EXPECT_EQ(vpls_query_pfe_peers(list, 3, q.data(), 3), EINVAL);
  for (struct pfe_peer *p : engines) EXPECT_EQ(peer_flush(p), 0);
  EXPECT_EQ(l2_messages(keys), (std::vector<size_t>{1, 0}));
  struct pfe_peer *both[2] = {engines[0], engines[1]};
  EXPECT_EQ(vpls_query_pfe_peers(both, 2, q.data(), 3), 0);
  EXPECT_EQ(vpls_query_pfe_peers(both, 0, q.data(), 3), 0) << "no peers: nothing";
  EXPECT_EQ(vpls_query_pfe_peers(both, -1, q.data(), 3), 0);
  for (struct pfe_peer *p : engines) EXPECT_EQ(peer_flush(p), 0);
  EXPECT_EQ(l2_messages(keys), (std::vector<size_t>{2, 1}));
  // A peer that does not take the message takes nothing and is left.
  engines[1]->peer_rcv_table[PFE_RCV_CODES + 41 * 6 + NH_IPC_L2ADDR_REQ] = PFE_RCV_NO;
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
  for (int i = 0; i < VPLS_IFF_STATS_LEN; i++) c->xc_published[i] = static_cast<uint8_t>(i + 1);

  struct vpls_iff_stats_answer a;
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
    memcpy(&type, aux, 2);
    memcpy(&len, aux + 2, 2);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(a.vs_optlen, 16u * round) << "each call adds its block's length";
  }
  EXPECT_EQ(vpls_iff_aux_block(vpls), a.vs_opt) << "one block per family";
  for (struct pfestat_req *r : pfestat_table) EXPECT_EQ(r, nullptr) << "no request is left";

  iff_t *inet = h_->family(l, IF_AF_INET);
  EXPECT_EQ(vpls_get_iff_pfe_stats(4, inet, &a), EINVAL) << "a family without statistics";
  EXPECT_EQ(vpls_get_iff_pfe_stats(4, nullptr, &a), EINVAL);
}

}  // namespace
}  // namespace tnpt
