// Forwarding-engine information, statistics and down-map probes through
// routing sockets, answered by the peer layer's test peer: at once, later
// or never. The down map's next hops are the test's own, looked up by
// index in place of the next-hop tables.
#include <cstring>
#include <map>
#include <vector>

#include "rts_fixture.h"
#include "../net/ifnet_fixture.h"
#include "net/rt_nexthop.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_peer.h"
#include "nettnp/tnp.h"
#include "netrtsock/rtsock_pfeinfo.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

extern "C" {
extern int (*pfe_test_info)(int, uint8_t, uint8_t, uint8_t *);
extern int (*pfe_test_stats)(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t *, uint16_t *);
extern uint8_t pfe_test_dwn_map_probe[256];
extern uint32_t pfe_test_dwn_map_probe_len;
extern int pfe_test_dwn_map_lcc;
int pfe_test_stats_deliver(void);
int pfe_test_dwn_map_answer(uint32_t id, uint8_t status, const struct pfe_dwn_map_answer *ans);
int pfe_test_dwn_map_pending(void);

std::map<uint32_t, rnh_t *> *test_nhs;
rnh_t *__wrap_nhid_lookup_idx(nh_idx_t index) {
  if (test_nhs == nullptr) return nullptr;
  auto it = test_nhs->find(index);
  return it == test_nhs->end() ? nullptr : it->second;
}
}

namespace rtst {
namespace {

int test_info(int, uint8_t type, uint8_t index, uint8_t *rec) {
  if (type == 9) return EINVAL;  // two peers of type 9 match
  if (type != 1) return ENOENT;
  rts_svc_set<uint16_t>(rec, 0, 0x0100 | index);
  rts_svc_set<uint16_t>(rec, 2, 1);
  rec[PFEINFO_RECORD_LEN - 1] = 0x5a;
  return 0;
}

int stats_mode;  // 0 at once, 1 later, 2 never
int test_stats(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t *block, uint16_t *len) {
  memset(block, 0x77, 6);
  *len = 6;
  return stats_mode;
}

// Internal-network addresses on chassis 1, this one: an engine of FPC 1,
// an engine of chassis 5 reached through that chassis's routing engine,
// and an address where no engine listens.
constexpr uint32_t kLocalEngine = 1u << 24 | 17;
constexpr uint32_t kRemoteEngine = 5u << 24 | 20;
constexpr uint32_t kRemoteChassisRe = 5u << 24 | 1;
constexpr uint32_t kNoEngine = 1u << 24 | 30;

bytes info_msg(int op, uint8_t type, uint8_t index, uint32_t len = 28) {
  bytes m = legacy(24, op, len, 97, 4);
  if (len >= 24) {
    rts_svc_set<uint16_t>(m.data(), 20, 28);
    m[22] = type;
    m[23] = index;
  }
  return m;
}

bytes stats_msg(uint8_t type, uint16_t flags, uint32_t len = 32) {
  bytes m = legacy(25, 4, len, 98, 61);
  rts_svc_set<uint16_t>(m.data(), 20, 32);
  if (len >= 32) {
    m[22] = type;
    m[23] = 1;
    m[24] = 1;
    m[25] = 3;
    rts_svc_set<uint16_t>(m.data(), 28, flags);
  }
  return m;
}

bytes dmap_msg(uint32_t src, uint32_t target, uint16_t plen = 40, int op = 4, uint32_t id = 0xfeed) {
  bytes m = legacy(81, op, 40 + ((plen + 3u) & ~3u) + (plen < 68 ? 68 - plen : 0), 96, 2);
  rts_svc_set<uint16_t>(m.data(), 20, 40);
  rts_svc_set<uint16_t>(m.data(), 24, plen);
  rts_svc_set<uint32_t>(m.data(), 28, id);
  rts_svc_set<uint32_t>(m.data(), 32, target);
  rts_svc_set<uint32_t>(m.data(), 76, src);
  m[40] = 0xcc;
  return m;
}

class rtsock_pfeinfo : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    rts_pfeinfo_msg_init(nullptr);
    pfe_test_info = test_info;
    pfe_test_stats = test_stats;
    saved_chassis_ = tnp_chassis_id;
    tnp_chassis_id = 1;
    local_.peer_tnp_addr = kLocalEngine;
    remote_re_.peer_tnp_addr = kRemoteChassisRe;
    pfe_listeners[0] = &local_;
    pfe_listeners[1] = &remote_re_;
    stats_mode = 0;
    test_nhs = &nhs_;
    dev_ = h_.device("ge-0/0/1", 31);
    dev_->ifd_snmp_index = 501;
    unit_ = h_.unit(dev_, 0, 410);
    unit_->ifl_kflags |= 0x10;
    fam_ = h_.family(unit_, 2);
    w_ = rts();
  }
  void TearDown() override {
    pfe_test_info = nullptr;
    pfe_test_stats = nullptr;
    pfe_listeners[0] = pfe_listeners[1] = nullptr;
    tnp_chassis_id = saved_chassis_;
    while (pfe_test_dwn_map_pending() != 0) ASSERT_EQ(pfe_test_dwn_map_answer(0xfeed, 0, nullptr), 0);
    test_nhs = nullptr;
    for (auto &b : nh_mem_) free(b);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    Rts::TearDown();
  }
  // A next hop over the unit's family, with a label area when tagged.
  rnh_t *nh(uint32_t index, bool tagged, const uint8_t *gw) {
    void *b = calloc(1, sizeof(rnh) + RNH_TAG_LEN);
    nh_mem_.push_back(b);
    auto *n = static_cast<rnh_t *>(b);
    n->rnh_af = 2;
    n->rnh_iff = fam_;
    n->rnh_addr = const_cast<uint8_t *>(gw);
    if (tagged) {
      n->rnh_kflags |= RNHKF_IS_TAG;
      uint8_t *tag = static_cast<uint8_t *>(b) + sizeof(rnh);
      tag[0] = 1;
      tag[11] = 0xa0;
      for (int i = 16; i < 24; i++) tag[i] = static_cast<uint8_t>(i);
    }
    nhs_[index] = n;
    return n;
  }
  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  iff_t *fam_ = nullptr;
  int w_ = -1;
  std::map<uint32_t, rnh_t *> nhs_;
  std::vector<void *> nh_mem_;
  pfe_peer local_{}, remote_re_{};  // listener peers of the two addresses
  uint8_t saved_chassis_ = 0;
};

TEST_F(rtsock_pfeinfo, InformationOfOnePeer) {
  EXPECT_EQ(put_msg(w_, info_msg(4, 1, 2, 27)), -EMSGSIZE);
  EXPECT_EQ(put_msg(w_, info_msg(1, 1, 2)), -EOPNOTSUPP);
  EXPECT_EQ(put_msg(w_, info_msg(4, 9, 0)), -EINVAL) << "two peers match";
  EXPECT_EQ(put_msg(w_, info_msg(4, 3, 0)), -ENOENT);
  EXPECT_TRUE(records(w_).empty());
  // The reply needs a receive buffer larger than the default.
  const uint32_t room = 256 * 1024;
  put(kOptBuf, &room, 4);
  ASSERT_EQ(sc(sys_setsockopt, {static_cast<uint32_t>(w_), SOL_SOCKET, SO_RCVBUF, ua(kOptBuf), 4}), 0);
  ASSERT_EQ(put_msg(w_, info_msg(5, 1, 2)), 0);
  // Read in the receive buffer: the record is longer than the fixture reads.
  struct mbuf *rec = so_of(w_)->so_rcv.sb_mb;
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->m_pkthdr.len, 67864);
  bytes r(67864);
  m_copydata(rec, 0, 67864, r.data());
  EXPECT_EQ(records(w_).size(), 1u);
  auto h = hdr_of(r);
  EXPECT_EQ(h.rtm_len, 67864u);
  EXPECT_EQ(h.rtm_version, 97);
  EXPECT_EQ(h.rtm_op, 5);
  EXPECT_EQ(h.rtm_seq, 4u);
  EXPECT_EQ(h.rtm_fixlen, 28);
  EXPECT_EQ(r[22], 1) << "peer type from the record";
  EXPECT_EQ(r[23], 2) << "peer index, the low byte of the record's";
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 24), 67836u);
  EXPECT_EQ(r[67863], 0x5a) << "the record's last byte";
}

TEST_F(rtsock_pfeinfo, StatisticsNowLaterOrNever) {
  EXPECT_EQ(put_msg(w_, stats_msg(1, 0, 31)), -EMSGSIZE);
  EXPECT_EQ(put_msg(w_, stats_msg(5, 0)), -EOPNOTSUPP);
  bytes op1 = stats_msg(1, 0);
  op1[6] = 1;
  EXPECT_EQ(put_msg(w_, op1), -EOPNOTSUPP);

  ASSERT_EQ(put_msg(w_, stats_msg(2, 0)), 0);
  auto now = records(w_);
  ASSERT_EQ(now.size(), 1u);
  ASSERT_EQ(now[0].size(), 40u) << "6 bytes padded to 8";
  EXPECT_EQ(hdr_of(now[0]).rtm_version, 98);
  EXPECT_EQ(hdr_of(now[0]).rtm_seq, 61u);
  EXPECT_EQ(now[0][22], 2);
  EXPECT_EQ(now[0][25], 3);
  EXPECT_EQ(rts_svc_get<uint16_t>(now[0].data(), 26), 6);
  EXPECT_EQ(now[0][37], 0x77);
  EXPECT_EQ(now[0][38], 0) << "pad bytes are zero";
  EXPECT_EQ(now[0][39], 0);

  stats_mode = 1;
  ASSERT_EQ(put_msg(w_, stats_msg(3, 1)), 0) << "a no-wait request answers 0 at once";
  EXPECT_TRUE(records(w_).empty());
  EXPECT_EQ(pfe_test_stats_deliver(), 1);
  auto later = records(w_);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(hdr_of(later[0]).rtm_type, 25);
  EXPECT_EQ(later[0][22], 3);
  const int gone = rts();
  ASSERT_EQ(put_msg(gone, stats_msg(3, 1)), 0);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(gone)}), 0);
  EXPECT_EQ(pfe_test_stats_deliver(), 0) << "the asker closed before the answer";

  stats_mode = 2;
  EXPECT_EQ(put_msg(w_, stats_msg(1, 0)), -ETIMEDOUT);
  EXPECT_EQ(rtcb_of(w_)->rtcb_pfestati, nullptr);

  struct mbuf *m = nullptr;
  EXPECT_EQ(rts_pfesmput(&m, nullptr), EINVAL);
  EXPECT_TRUE(logged("rts_pfesmput: null pfe context structure (pfes)"));
}

TEST_F(rtsock_pfeinfo, DownMapRequests) {
  EXPECT_EQ(put_msg(w_, dmap_msg(999, kLocalEngine)), -EINVAL);
  EXPECT_TRUE(logged("rts_pfe_dwn_map_proc: Invalid src iflindex (999) provided"));
  EXPECT_EQ(put_msg(w_, dmap_msg(410, kNoEngine)), -EHOSTUNREACH);
  EXPECT_EQ(put_msg(w_, dmap_msg(410, 6u << 24 | 20)), -EHOSTUNREACH) << "chassis 6 has no routing engine here";
  EXPECT_EQ(put_msg(w_, dmap_msg(410, kLocalEngine, 0)), -EINVAL);
  EXPECT_EQ(put_msg(w_, dmap_msg(410, kLocalEngine, 40, 5)), -EOPNOTSUPP);
  bytes shortm = dmap_msg(410, kLocalEngine);
  shortm.resize(100);
  rts_svc_set<uint32_t>(shortm.data(), 8, 100);
  EXPECT_EQ(put_msg(w_, shortm), -ENOBUFS);
  EXPECT_EQ(pfe_test_dwn_map_pending(), 0);

  ASSERT_EQ(put_msg(w_, dmap_msg(410, kLocalEngine)), 0);
  EXPECT_EQ(pfe_test_dwn_map_lcc, 0);
  EXPECT_EQ(pfe_test_dwn_map_probe_len, 40u);
  EXPECT_EQ(pfe_test_dwn_map_probe[0], 0xcc) << "the engine gets the probe without the header";
  EXPECT_EQ(rts_svc_get<uint32_t>(pfe_test_dwn_map_probe, 36), 410u);
  EXPECT_TRUE(records(w_).empty());
  // The engine timed out: 40 bytes, no entries.
  ASSERT_EQ(pfe_test_dwn_map_answer(0xfeed, 9, nullptr), 0);
  auto got = records(w_);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 40u);
  EXPECT_EQ(hdr_of(got[0]).rtm_op, 4);
  EXPECT_EQ(got[0][23], 9);
  EXPECT_EQ(rts_svc_get<uint16_t>(got[0].data(), 24), 0);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[0].data(), 28), 0xfeedu);

  // Another chassis's routing engine gets the whole request, padded to 4.
  ASSERT_EQ(put_msg(w_, dmap_msg(410, kRemoteEngine, 38)), 0);
  EXPECT_EQ(pfe_test_dwn_map_lcc, 1);
  EXPECT_EQ(pfe_test_dwn_map_probe_len, 80u);
  EXPECT_EQ(pfe_test_dwn_map_probe[5], 81);
}

TEST_F(rtsock_pfeinfo, DownMapEntriesDescribeTheKernelsNextHops) {
  static const uint8_t gw[16] = {16, 2, 0, 0, 10, 0, 0, 9};
  nh(100, true, gw);
  nh(101, false, nullptr)->rnh_af = 0;  // no family: not described
  ASSERT_EQ(put_msg(w_, dmap_msg(410, kLocalEngine)), 0);
  const uint32_t idx[] = {100, 555, 101};
  const uint8_t extra[] = {1, 2, 3};
  pfe_dwn_map_answer a = {0, 0, 3, 3, idx, extra};
  ASSERT_EQ(pfe_test_dwn_map_answer(0xfeed, 0, &a), 0);
  auto got = records(w_);
  ASSERT_EQ(got.size(), 1u);
  const bytes &r = got[0];
  ASSERT_EQ(r.size(), 44u + 3 * 52 + 3);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 24), r.size() - 40);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 40), 3);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 42), 3);
  const uint8_t *e = r.data() + 44;
  EXPECT_EQ(e[49], 1);
  EXPECT_EQ(e[48], 1) << "no generated words: one";
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 20), (3u << 12) | 255u) << "label 3, TTL 255";
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 32), 0x13121110u);
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 36), 0x17161514u);
  EXPECT_EQ(e[46], 0xa);
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 16), 410u);
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 40), 501u);
  EXPECT_EQ(rts_svc_get<uint16_t>(e, 44), 0xFFFF);
  EXPECT_EQ(e[47], 2);
  EXPECT_EQ(e[50], 1);
  EXPECT_EQ(e[0], 10);
  EXPECT_EQ(e[3], 9);
  for (int k : {1, 2}) {
    const uint8_t *z = r.data() + 44 + 52 * k;
    for (int i = 0; i < 52; i++) ASSERT_EQ(z[i], 0) << "entry " << k << " byte " << i;
  }
  EXPECT_EQ(r[44 + 156], 1);
  EXPECT_EQ(r[44 + 158], 3);
}

}  // namespace
}  // namespace rtst
