// Statistics of bundle units: the engines' shares of a bundle unit and its
// members gathered by the get-info exchange and summed into the reported
// block, the two TLVs of a reply, the baseline a clear takes, engines that
// answer short, late or never, and the unit configuration that makes the
// statistics area.

#include <gtest/gtest.h>

#include "agg_fixture.h"
#include "kernel_names.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_stats.h"
#include "net/if_stats.h"
#include "peer/agg_info_answer.h"
#include "peer/ifm_stats_answer.h"
#include "pfestat_fixture.h"
#include "sys/errno.h"
#include "idl/rts_idl.h"
#include "net/if_pointchange.h"
#include "netrtsock/rtsm.h"
#include "sys/malloc.h"
#include "idl/idl_wire.h"
#include "netpfe/if_pfe_agg_stats.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "platform/qrv_prodinfo.h"

namespace tnpt {
namespace {

constexpr struct if_pfe_driver kAggDriver = {nullptr, if_pfe_agg_ifdstat_ipc, if_pfe_agg_iflstat_ipc};
constexpr struct if_pfe_msg_block_entry kAggBlock[] = {{89, 2, "Agg get info"}, {0, 0, nullptr}};
constexpr uint32_t kUnit = 400, kLink0 = 410, kLink1 = 411;

class agg_stats : public AggT<PfeStat> {
 protected:
  void SetUp() override {
    AggT<PfeStat>::SetUp();
    if_pfe_msg_init();
    ASSERT_EQ(if_pfe_msg_register(kAggBlock), 0);
    ptype_.pt_stats_bits = 0x03;
    ptype_.pt_max_ipc_send = 16384;
    ptype_.pt_sockbuf = 65536;
    tnp_peer::ifm_stats_config() = {};
    tnp_peer::agg_info_config() = {};
    tnp_peer::agg_info_config().members = {{kLink1, 1}, {999, 1}, {kLink0, 7}, {412, 0}};
    tnp_peer::agg_info_config().header2 = 0x55;
    b_ = bundle("as0", 40);
    b_->ifd_flags |= IFDF_PRESENT;
    struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(b_);
    c->driver = &kAggDriver;
    c->opts.trace_flags = IF_PFE_TRACE_DEBUG;
    bu_ = bundle_unit(b_, 0, kUnit);
    ASSERT_EQ(if_pfe_agg_iflconfig(bu_, 1, nullptr), 0);
    for (uint32_t i = 0; i < 2; i++) {
      ifd_t *p = port("ge-0/0/" + std::to_string(i), static_cast<uint16_t>(41 + i));
      ASSERT_EQ(agg_link_op(member(p, 0, kLink0 + i, "as0.0"), 1, 0), 0);
    }
    block_ = static_cast<uint8_t *>(kern_malloc(AGG_STATS_TLV_SIZE, M_IFSTAT, M_WAITOK | M_ZERO));
  }
  void TearDown() override {
    kern_free(block_, M_IFSTAT);
    for (uint8_t **s : {&bu_->ifl_stats, &bu_->ifl_stats2})
      if (*s != nullptr) {
        kern_free(*s, M_IFSTAT);
        *s = nullptr;
      }
    if (bu_->ifl_agg.stats != nullptr) (void)if_pfe_agg_iflconfig(bu_, 3, nullptr);
    if_pfe_ifd_context_free(b_);
    AggT<PfeStat>::TearDown();
  }
  engine &fpc(uint32_t index, uint64_t base) {
    engine &e = add_engine(10, index);
    e.p->peer_slot = 1;
    e.p->peer_ptype = &ptype_;
    for (int st = 0; st <= PFE_RCV_IFM_MAX_SUBTYPE; st++)
      e.p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_SLOT_OR_ALL;
    e.s.base = base;
    return e;
  }
  // A get of the unit's statistics into the fixture's buffer.
  int get(int kind = 4) {
    rec_ = {};
    rec_.ias_block = block_;
    return if_pfe_agg_stat(b_, kind, bu_, 0, &rec_);
  }
  // The reply's TLVs as {type, length}, and the block behind the i-th.
  std::vector<std::pair<uint16_t, uint16_t>> tlvs() const {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (uint32_t at = 0; at + 4 <= rec_.ias_tlv_len;) {
      uint16_t head[2];
      memcpy(head, rec_.ias_tlv + at, sizeof head);
      out.push_back({head[0], head[1]});
      if (head[1] < 4) break;
      at += head[1];
    }
    return out;
  }
  const struct agg_stats_block &tlv_block(int i) const {
    return *reinterpret_cast<const struct agg_stats_block *>(rec_.ias_tlv + 4 + i * AGG_STATS_TLV_LEN);
  }
  struct agg_stats_area &area() const { return *bu_->ifl_agg.stats; }
  int slot_of(uint32_t index) const {
    for (int i = 0; i < AGG_MAX_SLOTS; i++)
      if (bu_->ifl_agg.members[i] != nullptr && bu_->ifl_agg.members[i]->ifl_index == index) return i;
    return -1;
  }
  static std::vector<uint16_t> commands(const engine &e) {
    std::vector<uint16_t> out;
    for (const auto &c : e.s.seen)
      if (c.type == 3) out.push_back(c.subtype);
    return out;
  }

  ifd_t *b_ = nullptr;
  ifl_t *bu_ = nullptr;
  uint8_t *block_ = nullptr;
  struct ifallstats rec_ = {};
  struct peertype_t ptype_ = {};
};

// Counter i of a share with base b, and the sum over shares.
uint64_t share(uint64_t b, int i) { return b + static_cast<uint64_t>(i); }

TEST_F(agg_stats, ConfigurationMakesTheAreaAndItsReplyRoom) {
  EXPECT_NE(bu_->ifl_agg.stats, nullptr);
  EXPECT_EQ(bu_->ifl_pfe->tlv_stat_size, 5040u);
  EXPECT_EQ(if_pfe_agg_iflconfig(bu_, 4, nullptr), 0);
  EXPECT_EQ(if_pfe_agg_iflconfig(bu_, 7, nullptr), EOPNOTSUPP);
  const int64_t held = kmem::blocks(M_IFLOGICAL);
  EXPECT_EQ(if_pfe_agg_iflconfig(bu_, 3, nullptr), 0);
  EXPECT_EQ(bu_->ifl_agg.stats, nullptr);
  EXPECT_EQ(bu_->ifl_pfe, nullptr);
  EXPECT_EQ(kmem::blocks(M_IFLOGICAL), held - 1);
  EXPECT_EQ(get(), -1) << "no area: the unit is not reported";
}

TEST_F(agg_stats, ConfigurationWithTlvsKeepsTheContextTheyMade) {
  // A unit whose configuration TLVs gave it a forwarding-side context
  // still gets its statistics area.
  ifl_t *u = bundle_unit(b_, 1, kUnit + 1);
  const uint16_t tlv[4] = {1, 8, 11, 7};  // one option pair: opcode 11, value 7
  struct ifd_devinfo_buf info = {const_cast<uint16_t *>(tlv), sizeof tlv, IFINFO_TLVS};
  struct iflconfig_req r = {};
  r.ilr_info = &info;
  ASSERT_EQ(if_pfe_agg_iflconfig(u, IFOP_ADD, &r), 0);
  ASSERT_NE(u->ifl_pfe, nullptr);
  EXPECT_EQ(u->ifl_pfe->opts[1], 7u);
  EXPECT_NE(u->ifl_agg.stats, nullptr);
  EXPECT_EQ(u->ifl_pfe->tlv_stat_size, 5040u);
  EXPECT_EQ(if_pfe_agg_iflconfig(u, IFOP_DELETE, nullptr), 0);
  EXPECT_EQ(u->ifl_agg.stats, nullptr);
}

TEST_F(agg_stats, TwoEnginesSharesAreSummedIntoTheReportedBlock) {
  engine &e0 = fpc(0, 1000), &e1 = fpc(1, 5000);
  bu_->ifl_agg.local_total = {3, 300};
  bu_->ifl_agg.local_out[slot_of(kLink0)] = {2, 200};
  ASSERT_EQ(get(), 0);
  for (const engine *e : {&e0, &e1})
    EXPECT_EQ(commands(*e), (std::vector<uint16_t>{89, 25})) << "get-info first, then the unit's counters";
  const struct agg_stats_block &r = area().reported;
  EXPECT_EQ(r.bundle.word0, 0x55u) << "the header's second word first";
  EXPECT_EQ(r.bundle.word1, kUnit);
  EXPECT_EQ(r.bundle.ipackets, share(1000, 0) + share(5000, 0));
  EXPECT_EQ(r.bundle.ibytes, share(1000, 1) + share(5000, 1));
  EXPECT_EQ(r.bundle.opackets, share(1000, 3) + share(5000, 3) + 3) << "with the kernel's own output";
  EXPECT_EQ(r.bundle.obytes, share(1000, 4) + share(5000, 4) + 300);
  EXPECT_EQ(r.bundle.counter8, share(1000, 7) + share(5000, 7));
  // Entries land in the slot of the unit they name, whatever their order.
  const struct agg_counter_rec &m0 = r.member[slot_of(kLink0)], &m1 = r.member[slot_of(kLink1)];
  EXPECT_EQ(m0.word0, 7u);
  EXPECT_EQ(m0.word1, kLink0);
  EXPECT_EQ(m0.ipackets, share(1300, 0) + share(5300, 0)) << "third entry";
  EXPECT_EQ(m0.opackets, share(1300, 3) + share(5300, 3) + 2);
  EXPECT_EQ(m1.ipackets, share(1100, 0) + share(5100, 0)) << "first entry";
  EXPECT_EQ(m1.counter7, share(1100, 6) + share(5100, 6));
  for (int i = 0; i < AGG_MAX_SLOTS; i++)
    if (i != slot_of(kLink0) && i != slot_of(kLink1)) EXPECT_EQ(r.member[i].word0, 0u) << "slot " << i;
  // The reply: the reported block and the baseline, 2,520 bytes each.
  EXPECT_EQ(rec_.ias_tlv, block_);
  EXPECT_EQ(rec_.ias_tlv_len, 5040);
  EXPECT_EQ(rec_.ias_counters, bu_->ifl_stats);
  EXPECT_EQ(tlvs(), (std::vector<std::pair<uint16_t, uint16_t>>{{67, 2520}, {68, 2520}}));
  EXPECT_EQ(memcmp(&tlv_block(0), &r, sizeof r), 0);
  EXPECT_EQ(tlv_block(1).bundle.ipackets, 0u);

  // A clear takes the reported block as the baseline; the next get reports both.
  ASSERT_EQ(get(6), 0);
  EXPECT_EQ(memcmp(&area().baseline, &area().reported, sizeof area().baseline), 0);
  const uint64_t cleared = area().reported.bundle.ipackets;
  ASSERT_EQ(get(5), 0);
  EXPECT_EQ(tlv_block(1).bundle.ipackets, cleared);
  EXPECT_EQ(tlv_block(0).bundle.ipackets, share(1000, 0) + share(5000, 0)) << "each collection starts afresh";
}

// The second engine on script; the first always answers in full.
TEST_F(agg_stats, EnginesThatAnswerShortLateOrNeverLeaveTheOthersShare) {
  const struct {
    const char *what;
    size_t length;
    tnp_peer::stats_script::mode_t mode;
    int64_t late_ms;
    bool completes;  // the collection ends with the answers it got
  } cases[] = {
      {"in full", 1092, tnp_peer::stats_script::whole, 0, true},
      {"short", 1088, tnp_peer::stats_script::whole, 0, true},
      {"late", 1092, tnp_peer::stats_script::whole, 60000, false},
      {"never", 1092, tnp_peer::stats_script::never, 0, false},
  };
  engine &e0 = fpc(0, 1000), &e1 = fpc(1, 5000);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    area().reported = {};
    area().reported.bundle.ipackets = 77;  // what the unit held before
    kmem::log().clear();
    tnp_peer::agg_info_config().length = c.length;
    tnp_peer::agg_info_config().short_index = 1;
    e1.s.mode = c.mode;
    e1.s.late_ms = c.late_ms;
    const int64_t start = ms_;
    const int got = get();
    const uint64_t expected = c.completes ? share(1000, 0) + (c.length == 1092 ? share(5000, 0) : 0) : 77;
    EXPECT_EQ(area().reported.bundle.ipackets, expected);
    if (c.completes) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(tlvs().size(), 2u);
    } else {
      EXPECT_EQ(got, ETIMEDOUT) << "an unanswered collection is the caller's error, not the earlier counters";
      EXPECT_EQ(rec_.ias_tlv_len, 0u);
    }
    EXPECT_EQ(ms_ - start < 5000, c.completes) << "a short reply counts as the engine's answer";
    EXPECT_EQ(logged("if_pfe_agg_iflstat: timed out\n"), !c.completes);
    // What arrives after the collection ended changes nothing.
    advance(100);
    EXPECT_EQ(area().reported.bundle.ipackets, expected);
    (void)e0;
  }
}

TEST_F(agg_stats, ARepliesRequestMustStillBeThere) {
  // A reply whose request id names no request is dropped.
  engine &e0 = fpc(0, 1000);
  tnp_peer::stats_script s = e0.s;
  bytes cmd(8, 0);
  cmd[0] = kUnit >> 24;
  cmd[1] = (kUnit >> 16) & 0xff;
  cmd[2] = (kUnit >> 8) & 0xff;
  cmd[3] = kUnit & 0xff;
  cmd[6] = 0x3f;  // an id no request has
  cmd[7] = 0xff;
  bytes reply = tnp_peer::agg_info_answer(s, cmd);
  std::vector<uint8_t> msg(8 + reply.size());
  struct ipc_msg_hdr h = {3, 89, static_cast<uint16_t>(reply.size()), 0, 0};
  memcpy(msg.data(), &h, 8);
  memcpy(msg.data() + 8, reply.data(), reply.size());
  EXPECT_EQ(if_pfe_agg_iflstat_ipc(b_, bu_, msg.data(), e0.p->peer_listener_index), 0);
  EXPECT_EQ(area().collecting.bundle.ipackets, 0u) << "nothing summed";
  EXPECT_TRUE(logged("if_pfe_agg_iflstat_ipc: Could not get req for id=16383 iflname=as0 ifl_index=400\n"));
  // Another subtype is not the exchange's; a unit without an area refuses.
  h.subtype = 88;
  memcpy(msg.data(), &h, 8);
  EXPECT_EQ(if_pfe_agg_iflstat_ipc(b_, bu_, msg.data(), e0.p->peer_listener_index), 0);
  ifl_t *bare = h_->unit(b_, 1, 401);
  EXPECT_EQ(if_pfe_agg_iflstat_ipc(b_, bare, msg.data(), e0.p->peer_listener_index), EINVAL);
}

TEST_F(agg_stats, UnitInformationAddsTheBundleIndexItem) {
  EXPECT_EQ(if_pfe_agg_iflinfo(3, bu_, nullptr), 0) << "nothing on a delete";
  EXPECT_EQ(if_pfe_agg_iflinfo(1, bu_, nullptr), if_pfe_linfo(1, bu_, nullptr)) << "sized as the common part";
  bu_->ifl_byte_d |= 0x4;
  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  struct ifd_devinfo_buf append{&list, 4, IFINFO_APPEND};
  EXPECT_EQ(if_pfe_agg_iflinfo(1, bu_, &append), 0);
  ASSERT_GE(hdr->info_count, 1u);
  const rts_msg_info *added = hdr->info[hdr->info_count - 1];
  ASSERT_EQ(added->type, static_cast<uint32_t>(IF_IDX_INFO_TYPE));
  ASSERT_EQ(added->u.iftlv_type_id_idx_seq.triples_count, 1u);
  if_idx_obj back[26] = {};
  if_fill_obj_array_idl(back, sizeof back, added);
  EXPECT_EQ(back[25].io_value, 1u) << "bit 2 of the unit's state byte";
  rtsm_mbuf_free(list);
  // The unit's flags word is not its state byte.
  bu_->ifl_byte_d &= ~0x4;
  bu_->ifl_status |= 0x4;
  struct if_idx_obj item = {};
  EXPECT_EQ(if_pfe_agg_ifl_rep_info(bu_, &item), 1);
  EXPECT_EQ(item.io_value, 0u);
  bu_->ifl_status &= ~0x4u;
}

TEST_F(agg_stats, TheStatisticsOperationDispatchesByClass) {
  struct ifallstats rec = {};
  EXPECT_EQ(if_pfe_agg_stat(b_, 4, bu_, 9, &rec), -1) << "an unknown class";
  EXPECT_EQ(if_pfe_agg_stat(b_, 3, bu_, 0, &rec), 0) << "kinds up to 3 fill nothing";
  EXPECT_EQ(rec.ias_tlv_len, 0);
  EXPECT_EQ(agg_ifd_get_traffic_stats(3, 0, &rec, b_), EOPNOTSUPP);
  EXPECT_EQ(agg_ifd_get_traffic_stats(3, 3, &rec, nullptr), ENOENT);
  EXPECT_EQ(if_pfe_agg_stat(b_, 3, nullptr, 3, &rec), 0);
  EXPECT_EQ(rec.ias_counters, b_->ifd_stats) << "the device's own counters";
}

TEST_F(agg_stats, TheBundleDeviceReportsItsCurrentAndSavedRecords) {
  engine &e0 = fpc(0, 1000);
  e0.p->peer_rcv_table[PFE_RCV_IFM_CODES + 53] = PFE_RCV_NO;  // no switch-chip counters here
  struct if_pfe_ifd_context *c = b_->ifd_pfe;
  c->queues = 2;
  ASSERT_EQ(ifd_q_stats_alloc(b_), 0);
  ASSERT_NE(c->stats.pc_chassis, nullptr) << "a queued device keeps chassis-queue blocks too";
  // The counter records, the egress and the chassis blocks, each current and saved.
  constexpr uint32_t kAll = 2 * 360 + 4 * 492;
  c->tlv_stat_size = kAll - 1;
  advance(2000);  // the device's counters are old
  struct ifallstats rec = {};
  EXPECT_EQ(if_pfe_agg_stat(b_, 4, nullptr, 0, &rec), -1) << "no buffer";
  auto *buf = static_cast<uint8_t *>(kern_malloc(kAll, M_IFSTAT, M_WAITOK | M_ZERO));
  rec.ias_block = buf;
  e0.s.seen.clear();
  // A reply one byte too long for the buffer is a broken invariant, found
  // before anything is written.
  EXPECT_DEATH((void)if_pfe_agg_stat(b_, 4, nullptr, 0, &rec),
               "if_pfe_agg_ifdstat - Stats length\\[2688\\] > tlv_stat buffer\\[2687\\]");
  c->tlv_stat_size = kAll;
  ASSERT_EQ(if_pfe_agg_stat(b_, 4, nullptr, 0, &rec), 0);
  EXPECT_EQ(commands(e0), (std::vector<uint16_t>{117, 5})) << "its queue counters and its counters were asked for";
  rec_ = rec;
  EXPECT_EQ(tlvs(), (std::vector<std::pair<uint16_t, uint16_t>>{
                        {6, 360}, {7, 360}, {110, 492}, {111, 492}, {171, 492}, {172, 492}}));
  uint64_t ibytes;
  memcpy(&ibytes, rec.ias_tlv + 4, 8);
  EXPECT_EQ(ibytes, c->stats.pc_traffic[0]);
  EXPECT_EQ(memcmp(rec.ias_tlv + 4 + 104, &c->stats.pc_totals, 240), 0) << "the totals where daemons read them";
  // A clear saves the current record; then the saved one reads the same.
  c->stats.pc_traffic[0] = 4242;
  ASSERT_EQ(if_pfe_agg_stat(b_, 6, nullptr, 0, nullptr), 0);
  EXPECT_EQ(c->saved_stats.pc_traffic[0], 4242u);
  // Records of different queue counts are not reported.
  c->saved_stats.pc_egress->qb_count = 1;
  kmem::log().clear();
  EXPECT_EQ(if_pfe_agg_stat(b_, 4, nullptr, 0, &rec), -1);
  EXPECT_TRUE(logged("inconsistent number of queues in PFE statistics, 2, 1\n"));
  c->saved_stats.pc_egress->qb_count = 2;
  kern_free(buf, M_IFSTAT);
}


// ---- per-peer shares on the products that relay statistics ----

// Four statistics slots of engine type 10, whose type keeps per-peer
// shares; the bundle unit and its device have a per-peer array each.
class agg_stats_peers : public agg_stats {
 protected:
  void SetUp() override {
    agg_stats::SetUp();
    product_ = qrv_product_type;
    nstats_ = nstats_peers;
    type_ = stats_peer_type;
    map_ = if_stats_slot_to_index;
    ifl_cb_ = if_pfe_ifl_stats_reply_callback;
    ifd_cb_ = if_pfe_ifd_stats_reply_callback;
    qrv_product_type = 7;
    nstats_peers = 4;
    stats_peer_type = 10;
    if_stats_slot_to_index = nullptr;
    attr_ = {0x80, 8};
    ASSERT_EQ(bu_->ifl_platform_data, nullptr);
    ASSERT_EQ(if_pfe_peer_ifstats_alloc(4, unit_array()), 0);
    ASSERT_EQ(if_pfe_peer_ifstats_alloc(4, &b_->ifd_plat_peers), 0);
  }
  void TearDown() override {
    if_pfe_peer_ifstats_free(4, unit_array());
    if_pfe_peer_ifstats_free(4, &b_->ifd_plat_peers);
    qrv_product_type = product_;
    nstats_peers = nstats_;
    stats_peer_type = type_;
    if_stats_slot_to_index = map_;
    if (attr_set_) peertype_info[10].attr = attr_saved_;
    if_pfe_ifl_stats_reply_callback = ifl_cb_;
    if_pfe_ifd_stats_reply_callback = ifd_cb_;
    agg_stats::TearDown();
  }
  // Engines of type 10 keep per-peer shares (once the engines are made,
  // which registers their type).
  void keep_shares() {
    attr_saved_ = peertype_info[10].attr;
    attr_set_ = true;
    peertype_info[10].attr = &attr_;
  }
  struct if_pfe_ifstats ***unit_array() { return reinterpret_cast<struct if_pfe_ifstats ***>(&bu_->ifl_platform_data); }
  struct if_pfe_ifstats &unit_entry(int i) { return *(*unit_array())[i]; }
  // What the platform's reply hooks put in a round's record of an engine:
  // counter c of the engine at slot s reads 100 (s + 1) + c.
  static void fill_record(struct pfestat_req *req, const struct pfe_peer *peer) {
    struct if_pfestat_ext *x = if_pfestat_ext_of(req);
    if (x->ps_slots == nullptr || peer->peer_slot >= x->ps_nslots) return;
    struct if_pfe_ifstats *r = x->ps_slots[peer->peer_slot];
    uint64_t *c = &r->is_ibytes;
    for (int i = 0; i < 13; i++) c[i] = 100u * (peer->peer_slot + 1) + static_cast<uint64_t>(i);
  }

  int product_ = 0;
  uint32_t nstats_ = 0, type_ = 0;
  uint32_t (*map_)(uint32_t) = nullptr;
  const struct peertype_attr *attr_saved_ = nullptr;
  bool attr_set_ = false;
  struct peertype_attr attr_ = {};
  decltype(if_pfe_ifl_stats_reply_callback) ifl_cb_ = nullptr;
  decltype(if_pfe_ifd_stats_reply_callback) ifd_cb_ = nullptr;
};

// Each get-info reply saves the bundle's packets and bytes at the
// replying engine's statistics slot, and nowhere else.
TEST_F(agg_stats_peers, EachReplySavesItsShareAtTheEnginesSlot) {
  engine &e = fpc(0, 1000);
  keep_shares();
  // The reply's bundle counters: input packets 11, input bytes 22, counter
  // 3 33, output packets 44, output bytes 55.
  std::vector<uint8_t> reply(AGG_GET_INFO_REPLY_LEN, 0);
  for (int i = 0; i < 5; i++) idl_wst64(reply.data() + 8 + 8 * i, 11u * static_cast<uint64_t>(i + 1), true);
  const struct {
    const char *what;
    int product;
    uint32_t capab;
    uint32_t slot;
    bool mapped;  // slots map to slot + 2
    int want;     // the entry written, -1 none
  } cases[] = {
      {"relaying product", 7, 0x80, 1, false, 1},
      {"another relaying product", 48, 0x80, 2, false, 2},
      {"the slot through the platform's map", 21, 0x80, 1, true, 3},
      {"a product that does not relay", 20, 0x80, 1, false, -1},
      {"an engine type without per-peer shares", 7, 0x02, 1, false, -1},
      {"a slot beyond the arrays", 7, 0x80, 4, false, -1},
      {"a slot mapped beyond the arrays", 7, 0x80, 2, true, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 4; i++) unit_entry(i) = {};
    qrv_product_type = c.product;
    attr_.pa_capab = c.capab;
    e.p->peer_slot = c.slot;
    if (c.mapped)
      if_stats_slot_to_index = [](uint32_t s) { return s + 2; };
    else
      if_stats_slot_to_index = nullptr;
    if_pfe_agg_stats_handle(bu_, e.p, reply.data());
    for (int i = 0; i < 4; i++) {
      const struct if_pfe_ifstats &r = unit_entry(i);
      if (i != c.want) {
        EXPECT_EQ(r.is_ipackets + r.is_ibytes + r.is_opackets + r.is_obytes, 0u) << "entry " << i;
        continue;
      }
      EXPECT_EQ(r.is_ipackets, 11u);
      EXPECT_EQ(r.is_ibytes, 22u);
      EXPECT_EQ(r.is_opackets, 44u);
      EXPECT_EQ(r.is_obytes, 55u);
      EXPECT_EQ(r.is_s1, 0u) << "only packets and bytes";
    }
  }
  // A unit without a per-peer array keeps nothing.
  if_pfe_peer_ifstats_free(4, unit_array());
  qrv_product_type = 7;
  attr_.pa_capab = 0x80;
  if_stats_slot_to_index = nullptr;
  if_pfe_agg_stats_handle(bu_, e.p, reply.data());
  EXPECT_EQ(bu_->ifl_platform_data, nullptr);
}

// When an engine goes, its share of a bundle unit is folded into the
// unit's residual counters; a bundle kind without a per-peer array is
// named in the log and keeps nothing.
TEST_F(agg_stats_peers, ADisconnectedEnginesShareIsKept) {
  engine &e = fpc(0, 1000);
  e.p->peer_slot = 1;
  unit_entry(1).is_ipackets = 5;
  unit_entry(1).is_ibytes = 500;
  unit_entry(1).is_opackets = 7;
  unit_entry(1).is_obytes = 700;
  unit_entry(2).is_ipackets = 99;  // another engine's share
  EXPECT_EQ(if_pfe_aggr_get_residual_src(bu_, e.p), &unit_entry(1));
  if_pfe_aggr_ifd_stats_save_callback(e.p, b_);
  ASSERT_NE(bu_->ifl_plat_resid, nullptr);
  EXPECT_EQ(bu_->ifl_plat_resid->is_ipackets, 5u);
  EXPECT_EQ(bu_->ifl_plat_resid->is_ibytes, 500u);
  EXPECT_EQ(bu_->ifl_plat_resid->is_opackets, 7u);
  EXPECT_EQ(bu_->ifl_plat_resid->is_obytes, 700u);

  const uint16_t kind = b_->ifd_porttype;
  b_->ifd_porttype = 104;
  EXPECT_EQ(if_pfe_aggr_get_stats_addr(bu_), nullptr);
  EXPECT_TRUE(logged(std::string("if_pfe_aggr_get_stats_addr: stats_addr not found for ifl ") + b_->ifd_name + "\n"));
  EXPECT_EQ(if_pfe_aggr_get_residual_src(bu_, e.p), nullptr);
  b_->ifd_porttype = kind;
  kern_free(bu_->ifl_plat_resid, M_IFSTAT);
  bu_->ifl_plat_resid = nullptr;
  kern_free(b_->ifd_plat_resid, M_IFSTAT);  // the device's own share, folded beside the unit's
  b_->ifd_plat_resid = nullptr;
}

// At the end of a round the records the engines' unit replies filled
// replace the unit's entries (eight counters), and the device round's
// replace the device's (ten); a product that does not relay keeps its own.
TEST_F(agg_stats_peers, ARoundsRecordsReplaceTheEntriesAtItsEnd) {
  engine &e0 = fpc(0, 1000), &e1 = fpc(1, 5000);
  e0.p->peer_slot = 0;
  e1.p->peer_slot = 2;
  keep_shares();
  for (engine *e : {&e0, &e1})
    for (int st : {53, 117})  // no switch-chip or queue counters
      e->p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_NO;
  if_pfe_ifl_stats_reply_callback = [](ifl_t *, struct pfe_peer *p, const uint8_t *, struct pfestat_req *req) {
    fill_record(req, p);
  };
  if_pfe_ifd_stats_reply_callback = [](ifd_t *, struct pfe_peer *p, struct ipc_msg_hdr *, struct pfestat_req *req) {
    fill_record(req, p);
  };
  b_->ifd_pfe->tlv_stat_size = 2 * 360;
  std::vector<uint8_t> dev(2 * 360);
  for (int product : {7, 20}) {
    SCOPED_TRACE(product);
    qrv_product_type = product;
    const bool relays = product == 7;
    for (int i = 0; i < 4; i++) unit_entry(i) = b_->ifd_plat_peers[i][0] = {};
    unit_entry(1).is_ibytes = 4242;  // a slot no engine of the round serves
    kmem::log().clear();
    ASSERT_EQ(get(), 0);
    for (uint32_t slot : {0u, 2u}) {
      SCOPED_TRACE(slot);
      const struct if_pfe_ifstats &r = unit_entry(static_cast<int>(slot));
      const uint64_t base = 100u * (slot + 1);
      if (!relays) {
        EXPECT_EQ(r.is_ibytes + r.is_ipackets + r.is_s1, 0u);
        continue;
      }
      EXPECT_EQ(r.is_ibytes, base + 0);
      EXPECT_EQ(r.is_obytes, base + 1);
      EXPECT_EQ(r.is_ipackets, base + 2);
      EXPECT_EQ(r.is_opackets, base + 3);
      EXPECT_EQ(r.is_s1, base + 4);
      EXPECT_EQ(r.is_s4, base + 7);
      EXPECT_EQ(r.is_s5, 0u) << "eight counters for a unit";
      EXPECT_EQ(r.is_imcast, 0u);
    }
    EXPECT_EQ(unit_entry(1).is_ibytes, relays ? 0u : 4242u) << "every slot takes the round's record";
    // Before the copy the entry held what the engine's get-info reply saved.
    EXPECT_EQ(logged("if_pfe_agg_iflstat_post_proc: dst - ifls(peer_index=0) ip 1000, op 1003, ib 1001ob 1004\n"),
              relays);
    EXPECT_EQ(logged("if_pfe_agg_iflstat_post_proc: src - ifls(peer_index=2) ip 302, op 303, ib 300ob 301\n"),
              relays);

    struct ifallstats rec = {};
    rec.ias_block = dev.data();
    advance(2000);  // the device's counters are old
    ASSERT_EQ(if_pfe_agg_stat(b_, 4, nullptr, 0, &rec), 0);
    const struct if_pfe_ifstats &d = *b_->ifd_plat_peers[2];
    EXPECT_EQ(d.is_ibytes, relays ? 300u : 0u);
    EXPECT_EQ(d.is_s4, relays ? 307u : 0u);
    EXPECT_EQ(d.is_imcast, relays ? 310u : 0u) << "and the multicast counters for a device";
    EXPECT_EQ(d.is_omcast, relays ? 311u : 0u);
    EXPECT_EQ(d.is_s5, 0u);
    EXPECT_EQ(logged("if_pfe_agg_ifdstat_post_proc: src - ifds(peer_index=0) ip 102, op 103, ib 100ob 101, im 110, "
                     "om 111\n"),
              relays);
  }
}

}  // namespace
}  // namespace tnpt
