// Class of service towards the forwarding engines: the update slots of the
// CoS objects and the messages they make, read back at the test peer by
// its own decoder, and the statistics and capability questions answered
// by the test peer's scripted engines over their connections (in blocks,
// short, late, never or with an error byte), with what the replies leave
// in the requests and the fabric-queue table.

#include "pfestat_fixture.h"

#include "../net/ifnet_fixture.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_ift.h"
#include "net/rt_cos.h"
#include "netpfe/rt_pfe_msg.h"
#include "netrtsock/rts_rtcos.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_cos.h"
#include "netpfe/rt_pfe_cos.h"
#include "netrtsock/rtsock_cos.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "peer/cos_engine.h"
#include "peer/ipc_cut.h"
#include "sys/errno.h"
#include "libkern/itable.h"

#include <set>
#include <string>
#include <vector>

namespace tnpt {
namespace {

constexpr uint16_t kCos = 15;
constexpr int kSlots = 4, kPfes = 2;

class CosPeer : public PfeStat {
 protected:
  void SetUp() override {
    PfeStat::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_COS_FABRIC) == nullptr) rts_cos_ifstate_init(nullptr);
    peer_type_of(10, PEERTYPE_CAPAB_STATS, 64);
    slots0_ = qrv_router_max_fpc_slots;
    pfes0_ = qrv_router_max_pfe_per_fpc;
    qrv_router_max_fpc_slots = kSlots;
    qrv_router_max_pfe_per_fpc = kPfes;
    h_ = std::make_unique<iftest::hierarchy>();
    dev_ = h_->device("ge-3/2/0", 21);
    dev_->ifd_media.ifm_fpc_slot = 3;
    dev_->ifd_media.ifm_pic = 2;
    dev_->ifd_flags |= IFDF_PRESENT;
    unit_ = h_->unit(dev_, 0, 310);
    cos_msg_info_status = {};
    mark_log();
  }
  void TearDown() override {
    rts_set_current_rtcb(nullptr);
    rts_cos_clear(0);
    h_.reset();
    qrv_router_max_fpc_slots = slots0_;
    qrv_router_max_pfe_per_fpc = pfes0_;
    PfeStat::TearDown();
  }
  void mark_log() { log_start_ = kmem::log().size(); }

  // An engine that takes the CoS subtypes with this code.
  engine &cos_engine(uint32_t index, uint32_t cls = PFE_PEER_CLASS_PFE, uint8_t code = PFE_RCV_ALWAYS,
                     uint32_t slot = 255) {
    engine &e = add_engine(10, index, cls);
    e.p->peer_slot = slot;
    for (int st = 0; st <= PFE_RCV_MAX_SUBTYPE; st++) e.p->peer_rcv_table[PFE_RCV_CODES + 41 * kCos + st] = code;
    return e;
  }
  // What reached an engine since the last look, decoded by the test peer.
  std::vector<tnp_peer::cos_msg> got(engine &e) {
    (void)peer_flush(e.p);
    advance(40);
    tnp_peer::rdp_conn *c = peer_->conn(e.key);
    if (c == nullptr) return {};
    std::vector<bytes> fresh(c->received.begin() + static_cast<long>(std::min(seen_[e.key], c->received.size())),
                             c->received.end());
    seen_[e.key] = c->received.size();
    return tnp_peer::cos_decode_all(fresh);
  }
  static std::string faults(const tnp_peer::cos_msg &m) {
    std::string s;
    for (const std::string &f : m.faults) s += f + "; ";
    return s;
  }

  // A policer (or shaper) of the unit with its replication record.
  struct cos_policer *policer(int which, uint32_t bw, uint32_t burst) {
    struct cos_policer *p = nullptr;
    EXPECT_EQ(rts_cos_create_policer_table(which, unit_->ifl_index, bw, burst, &p), 0);
    rts_cos_policer_ifstate_attach(which, p);
    EXPECT_NE(p->ifs, nullptr);
    return p;
  }
  // Deletes it from the store; its record, held here, keeps the snapshot.
  struct rts_ifstate *policer_gone(int which, struct cos_policer *p) {
    struct rts_ifstate *ifs = p->ifs;
    ifs->rts_ifs_refcnt++;
    rts_cos_policer_ifstate_detach(which, p);
    rts_cos_delete_policer_table(which, unit_->ifl_index);
    held_.push_back(ifs);
    return ifs;
  }
  void release_held() {
    for (struct rts_ifstate *ifs : held_) rts_ifstate_decrement_client_refcount(ifs);
    held_.clear();
  }
  // The unit and its device leave (and come back to) the index tables.
  void unit_leaves() {
    uint32_t i = unit_->ifl_index;
    itable32_remove(iftable[0], &i);
  }
  void unit_returns() {
    uint32_t i = unit_->ifl_index;
    (void)itable32_insert(iftable[0], unit_, &i);
  }

  // A routing-socket request this thread serves.
  void serve(uint16_t options) {
    memset(&rtcb_, 0, sizeof rtcb_);
    query_ = {options, 0, RTM_COS_INFO};
    rtcb_.rtcb_pfestati = &query_;
    rts_set_current_rtcb(&rtcb_);
  }

  std::unique_ptr<iftest::hierarchy> h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  std::map<int, size_t> seen_;
  std::vector<struct rts_ifstate *> held_;
  struct rtcb rtcb_ = {};
  struct rts_pfe_query query_ = {};
  int slots0_ = 0, pfes0_ = 0;
};

// ---- the objects ----

class rt_pfe_cos_objects : public CosPeer {};

// The binding goes to the card the unit's device sits on: its FPC towards
// an engine, FPC x 4 + PIC towards a service card.
TEST_F(rt_pfe_cos_objects, SlotAddressOfTheBindingByPeerClass) {
  struct slot_case {
    uint32_t cls, index, slot;
    bool taken;
  };
  const slot_case cases[] = {{PFE_PEER_CLASS_PFE, 0, 3, true},
                             {PFE_PEER_CLASS_PFE, 1, 14, false},
                             {PFE_PEER_CLASS_PIC, 14, 255, true},
                             {PFE_PEER_CLASS_PIC, 3, 255, false}};
  struct cos_policer *p = policer(COS_POLICER, 64000, 1500);
  for (const slot_case &c : cases) {
    engine &e = cos_engine(c.index, c.cls, PFE_RCV_EXACT_SLOT, c.slot);
    EXPECT_EQ(cos_policer_pfe_update(e.p, IFS_MSG_ADD, p->ifs, &p->ifs), 1);
    auto m = got(e);
    ASSERT_EQ(m.size(), c.taken ? 1u : 0u) << "class " << c.cls << " index " << c.index;
    if (!c.taken) continue;
    EXPECT_EQ(m[0].subtype, COS_IPC_POLICER);
    EXPECT_EQ(m[0]["ifl"], 310u);
    EXPECT_EQ(m[0]["ifd"], 21u);
    EXPECT_EQ(m[0]["bandwidth"], 64000u);
    EXPECT_EQ(m[0]["burst"], 1500u);
    EXPECT_EQ(m[0]["action"], static_cast<uint64_t>(PFE_COS_ADD));
    EXPECT_TRUE(m[0].faults.empty()) << faults(m[0]);
  }
}

// Add, change and delete of a policer and of a shaper; the delete is sent
// from the snapshot kept at detach, even with the unit and device gone.
TEST_F(rt_pfe_cos_objects, BindingsAddChangeAndDeleteFromTheSnapshot) {
  struct kind_case {
    int which;
    uint16_t subtype;
    int (*slot)(struct pfe_peer *, int, struct rts_ifstate *, void *);
  };
  engine &e = cos_engine(0);
  for (const kind_case &k : {kind_case{COS_POLICER, COS_IPC_POLICER, cos_policer_pfe_update},
                             kind_case{COS_SHAPER, COS_IPC_SHAPER, cos_shaper_pfe_update}}) {
    struct cos_policer *p = policer(k.which, 1000, 100);
    EXPECT_EQ(k.slot(e.p, IFS_MSG_ADD, p->ifs, &p->ifs), 1);
    p->bandwidth = 2000;
    EXPECT_EQ(k.slot(e.p, IFS_MSG_CHG, p->ifs, &p->ifs), 1);
    struct rts_ifstate *ifs = policer_gone(k.which, p);
    unit_leaves();
    ift_remove(&ifdevtable, dev_->ifd_index);
    EXPECT_EQ(k.slot(e.p, IFS_MSG_DEL, ifs, nullptr), 1);
    (void)ift_insert(&ifdevtable, dev_, dev_->ifd_index);
    unit_returns();
    auto m = got(e);
    ASSERT_EQ(m.size(), 3u);
    const uint64_t actions[] = {PFE_COS_ADD, PFE_COS_CHANGE, PFE_COS_DELETE};
    const uint64_t bws[] = {1000, 2000, 2000};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(m[i].subtype, k.subtype);
      EXPECT_EQ(m[i]["action"], actions[i]);
      EXPECT_EQ(m[i]["bandwidth"], bws[i]);
      EXPECT_EQ(m[i]["ifd"], 21u) << "message " << i;
      EXPECT_EQ(m[i]["ifl"], 310u);
      EXPECT_TRUE(m[i].faults.empty()) << faults(m[i]);
    }
  }
  release_held();
}

// A binding for a device the engines do not hold, or an unknown device,
// sends nothing and is done; a send failure leaves it to be retried.
TEST_F(rt_pfe_cos_objects, NothingForADeviceNotPresent) {
  engine &e = cos_engine(0);
  struct cos_policer *p = policer(COS_POLICER, 1000, 100);
  dev_->ifd_flags &= ~IFDF_PRESENT;
  EXPECT_EQ(cos_policer_pfe_update(e.p, IFS_MSG_ADD, p->ifs, &p->ifs), 1);
  dev_->ifd_flags |= IFDF_PRESENT;
  EXPECT_EQ(cos_msg_policer_to_ifl(310, 99, 3, PFE_COS_ADD, 1, 1, e.p), 0);
  EXPECT_TRUE(logged("cos_msg_policer_to_ifl: ifd not found (idx 0x63)"));
  EXPECT_TRUE(got(e).empty());
  EXPECT_EQ(cos_policer_pfe_update(nullptr, IFS_MSG_ADD, p->ifs, &p->ifs), 1) << "no peer wants nothing";
}

// Every slot but the policy slot refuses operation 4 and counts it done;
// the policy slot is done whatever the operation.
TEST_F(rt_pfe_cos_objects, InvalidOperationIsLoggedAndDone) {
  engine &e = cos_engine(0);
  struct slot_case {
    const char *name;
    int (*slot)(struct pfe_peer *, int, struct rts_ifstate *, void *);
  };
  const slot_case slots[] = {{"cos_fabric_pfe_update", cos_fabric_pfe_update},
                             {"cos_red_pfe_update", cos_red_pfe_update},
                             {"cos_rewrt_table_pfe_update", cos_rewrt_table_pfe_update},
                             {"cos_rewrt_iflmap_pfe_update", cos_rewrt_iflmap_pfe_update},
                             {"cos_class_table_pfe_update", cos_class_table_pfe_update},
                             {"cos_class_iflmap_pfe_update", cos_class_iflmap_pfe_update},
                             {"cos_policer_pfe_update", cos_policer_pfe_update},
                             {"cos_shaper_pfe_update", cos_shaper_pfe_update},
                             {"cos_global_pfe_update", cos_global_pfe_update},
                             {"cos_fragmap_table_pfe_update", cos_fragmap_table_pfe_update},
                             {"cos_fragmap_iflmap_pfe_update", cos_fragmap_iflmap_pfe_update}};
  struct rts_ifstate dummy = {};
  for (const slot_case &s : slots) {
    EXPECT_EQ(s.slot(e.p, 4, &dummy, nullptr), 1) << s.name;
    EXPECT_TRUE(logged(std::string(s.name) + ": invalid operation (4)")) << s.name;
  }
  for (int op : {1, 2, 3, 4, 0}) EXPECT_EQ(cos_policy_pfe_update(e.p, op, &dummy, nullptr), 1);
  EXPECT_EQ(log_count("cos_policy_pfe_update"), 0);
  EXPECT_TRUE(got(e).empty());
}

// A binding change whose unit has gone is logged with the slot's name and
// done; nothing is sent.
TEST_F(rt_pfe_cos_objects, VanishedUnitIsLoggedAndDone) {
  engine &e = cos_engine(0);
  ASSERT_EQ(rts_cos_map_bind(COS_MAP_CLASS, 310, 0x2e, COS_CLASS_CODE_TYPE, 0, 0), 0);
  struct cos_map_slot *s = rts_cos_map_slot(rts_cos_get_cosinfo(310), COS_MAP_CLASS, COS_CLASS_CODE_TYPE, 0);
  ASSERT_NE(s, nullptr);
  if (s->ifs == nullptr) rts_cos_map_ifstate_attach(COS_MAP_CLASS, s, 310, COS_CLASS_CODE_TYPE, 0);
  ASSERT_NE(s->ifs, nullptr);
  EXPECT_EQ(cos_class_iflmap_pfe_update(e.p, IFS_MSG_CHG, s->ifs, &s->ifs), 1);
  EXPECT_FALSE(logged("ifl not found"));
  unit_leaves();
  EXPECT_EQ(cos_class_iflmap_pfe_update(e.p, IFS_MSG_CHG, s->ifs, &s->ifs), 1);
  unit_returns();
  EXPECT_TRUE(logged("cos_class_iflmap_pfe_update: ifl not found (idx 0x136)"));
  EXPECT_TRUE(got(e).empty());
}

// Of all the CoS slots and senders, only the policer and shaper bindings,
// the clear and the capability query reach an engine that takes all of
// major 15; a route CoS change sends nothing and is done.
TEST_F(rt_pfe_cos_objects, OnlyBindingsClearAndCapabilitiesAreSent) {
  engine &e = cos_engine(0);
  e.s.mode = tnp_peer::stats_script::never;
  ASSERT_EQ(rts_cos_map_bind(COS_MAP_CLASS, 310, 0x2e, COS_CLASS_CODE_TYPE, 0, 0), 0);
  struct cos_map_slot *s = rts_cos_map_slot(rts_cos_get_cosinfo(310), COS_MAP_CLASS, COS_CLASS_CODE_TYPE, 0);
  if (s->ifs == nullptr) rts_cos_map_ifstate_attach(COS_MAP_CLASS, s, 310, COS_CLASS_CODE_TYPE, 0);
  struct rts_ifstate dummy = {};
  for (auto slot : {cos_fabric_pfe_update, cos_red_pfe_update, cos_rewrt_table_pfe_update, cos_class_table_pfe_update,
                    cos_global_pfe_update, cos_fragmap_table_pfe_update})
    for (int op : {IFS_MSG_ADD, IFS_MSG_CHG, IFS_MSG_DEL}) EXPECT_EQ(slot(e.p, op, &dummy, nullptr), 1);
  for (auto slot : {cos_class_iflmap_pfe_update, cos_rewrt_iflmap_pfe_update, cos_fragmap_iflmap_pfe_update})
    EXPECT_EQ(slot(e.p, IFS_MSG_ADD, s->ifs, &s->ifs), 1);
  struct cos_policer *p = policer(COS_POLICER, 1, 2);
  struct cos_policer *sh = policer(COS_SHAPER, 3, 4);
  EXPECT_EQ(cos_policer_pfe_update(e.p, IFS_MSG_ADD, p->ifs, &p->ifs), 1);
  EXPECT_EQ(cos_shaper_pfe_update(e.p, IFS_MSG_ADD, sh->ifs, &sh->ifs), 1);
  EXPECT_EQ(rtcos_pfe_update(e.p, IFS_MSG_CHG, &dummy, nullptr), 1);
  EXPECT_EQ(cos_msg_clear_config(e.p), 0);
  EXPECT_EQ(cos_msg_get_capabilities(nullptr, 5), 0);
  std::vector<uint16_t> subtypes;
  for (const auto &m : got(e)) {
    subtypes.push_back(m.subtype);
    EXPECT_TRUE(m.faults.empty()) << m.subtype << ": " << faults(m);
  }
  EXPECT_EQ(subtypes, (std::vector<uint16_t>{COS_IPC_POLICER, COS_IPC_SHAPER, COS_IPC_CLEAR_CONFIG,
                                             COS_IPC_GET_CAPABILITIES}));
  EXPECT_EQ(std::string(cos_ipc_get_subtype_string(2)), "CLEAR CONFIG");
  EXPECT_EQ(std::string(cos_ipc_get_subtype_string(11)), "Undefined");
}

// A route CoS record goes to the engines as route message 7 on add and 8
// (its index, kept by the record) on delete; a change sends nothing. The
// backup engine is sent nothing.
TEST_F(rt_pfe_cos_objects, RouteCosRecordsAndTheBackup) {
  if (rts_ifstate_methods_of(RTS_IFSTATE_RTCOS) == nullptr) rts_rtcos_ifstate_init(nullptr);
  engine &e = cos_engine(0);
  for (int st : {RT_IPC_COS_ADD, RT_IPC_COS_DELETE}) e.p->peer_rcv_table[PFE_RCV_CODES + 41 * 9 + st] = PFE_RCV_ALWAYS;
  struct rt_cos_data rcd = {};
  rcd.rcd_index = 5;
  rts_rtcos_ifstate_attach(&rcd);
  ASSERT_NE(rcd.rcd_ifstate, nullptr);
  struct rts_ifstate *ifs = rcd.rcd_ifstate;
  EXPECT_EQ(rtcos_pfe_update(e.p, IFS_MSG_ADD, ifs, &rcd.rcd_ifstate), 1);
  EXPECT_EQ(rtcos_pfe_update(e.p, IFS_MSG_CHG, ifs, &rcd.rcd_ifstate), 1);
  EXPECT_EQ(rtcos_pfe_update(e.p, IFS_MSG_DEL, ifs, nullptr), 1) << "the index from the record";
  EXPECT_EQ(rtcos_pfe_update(e.p, IFS_MSG_ADD, ifs, nullptr), 1) << "gone before its add: done";
  EXPECT_EQ(rtcos_re_update(e.p, IFS_MSG_ADD, ifs, &rcd.rcd_ifstate), 1);
  (void)peer_flush(e.p);
  advance(40);
  std::vector<std::pair<uint16_t, uint64_t>> sent;
  for (const bytes &p : peer_->conn(e.key)->received)
    for (auto &m : tnp_peer::ipc_cut_packet<tnp_peer::cos_msg>(p, [](tnp_peer::cos_msg &) {}))
      if (m.type == 9 && m.payload.size() >= 2) sent.emplace_back(m.subtype, tnp_peer::ipc_be(m.payload.data(), 2));
  EXPECT_EQ(sent, (std::vector<std::pair<uint16_t, uint64_t>>{{RT_IPC_COS_ADD, 5}, {RT_IPC_COS_DELETE, 5}}));
  rts_rtcos_ifstate_detach(&rcd);
}

// ---- the replies ----

class rt_pfe_cos_replies : public CosPeer {
 protected:
  void TearDown() override {
    if (w_ >= 0) {
      (void)rtst::Rts::records(w_);
      EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    }
    CosPeer::TearDown();
  }
  int w_ = -1;
};

// The capability answer is the smallest value of every engine asked, handed
// to the asking socket once the last has answered; a socket that closes
// first is forgotten.
TEST_F(rt_pfe_cos_replies, CapabilitiesTakeTheMinimumOfEveryEngine) {
  engine &a = cos_engine(0);
  engine &b = cos_engine(1);
  a.s.cos.capability = 300;
  b.s.cos.capability = 200;
  b.s.late_ms = 100;
  w_ = rts();
  ASSERT_EQ(cos_msg_get_capabilities(so_of(w_), 9), 0);
  advance(50);
  EXPECT_TRUE(rtst::Rts::records(w_).empty()) << "one engine still owes its answer";
  EXPECT_EQ(cos_msg_info_status.minimum, 300u);
  advance(100);
  auto got = rtst::Rts::records(w_);
  ASSERT_EQ(got.size(), 1u);
  uint32_t value;
  memcpy(&value, got[0].data() + 24, 4);
  EXPECT_EQ(value, 200u);
  EXPECT_EQ(rtst::hdr_of(got[0]).rtm_seq, 9u);

  const int gone = rts();
  ASSERT_EQ(cos_msg_get_capabilities(so_of(gone), 10), 0);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(gone)}), 0);
  EXPECT_EQ(cos_msg_info_status.requester, nullptr);
  advance(200);  // the answers find nobody to tell
  EXPECT_TRUE(rtst::Rts::records(w_).empty());
}

struct fq_case {
  const char *name;
  std::vector<tnp_peer::cos_fq_block> blocks;
  uint32_t short_by;
  uint16_t options;     // 2: relayed for another chassis
  int result;
  uint64_t entry0;      // counter 0 of (destination 1, source 2, PFE 0) after
  uint64_t entry1;      // counter 0 of (1, 2, PFE 1) after
  const char *log;
};

class rt_pfe_cos_fq : public rt_pfe_cos_replies, public ::testing::WithParamInterface<fq_case> {};

TEST_P(rt_pfe_cos_fq, BlocksFinalReplyAndRefusals) {
  const fq_case &c = GetParam();
  engine &e = cos_engine(0);
  e.s.cos.fq = c.blocks;
  e.s.cos.src_fpc = 2;
  e.s.cos.short_by = c.short_by;
  for (uint8_t pfe = 0; pfe < kPfes; pfe++)
    for (uint8_t d = 0; d < kSlots; d++) memset(rts_cos_get_fqstats(d, 2, pfe), 0, 8 * COS_FQSTATS_COUNTERS);
  fqstats_last_update = 0;
  serve(c.options);
  struct pfestat_req *r = nullptr;
  ASSERT_EQ(cos_fqstats_pfes_alloc(&r, 1, 1, 2, 0), 0);
  ASSERT_EQ(cos_msg_fqstats_get(r), 0);
  EXPECT_EQ(fqstats_pfes_wait(r), c.result);
  pfestat_req_unref(r);
  EXPECT_EQ(rts_cos_get_fqstats(1, 2, 0)[0], c.entry0);
  EXPECT_EQ(rts_cos_get_fqstats(1, 2, 1)[0], c.entry1);
  ASSERT_FALSE(e.s.seen.empty());
  EXPECT_EQ(e.s.seen[0].type, kCos);
  EXPECT_EQ(e.s.seen[0].subtype, COS_IPC_FQSTATS);
  if (c.log != nullptr) EXPECT_TRUE(logged(c.log)) << log_text();
  EXPECT_EQ(pfestat_stats.in_table, 0u);
}

using blk = tnp_peer::cos_fq_block;
INSTANTIATE_TEST_SUITE_P(
    table, rt_pfe_cos_fq,
    ::testing::Values(
        fq_case{"final", {blk{1, 0, 0, 1, false}, blk{3, 0, 0, 1, false}}, 0, 0, 0, 5000, 0, nullptr},
        fq_case{"two_blocks", {blk{1, 0, 1, 2, false}, blk{3, 0, 0, 1, false}}, 0, 0, 0, 5000, 5050, nullptr},
        fq_case{"more_then_final", {blk{3, 0, 0, 1, true}, blk{1, 0, 0, 1, false}, blk{3, 0, 0, 1, false}}, 0, 0, 0,
                5100, 0, nullptr},
        fq_case{"last_fpc_with_more", {blk{1, 0, 0, 1, false}, blk{3, 0, 0, 1, true}}, 0, 0, ETIMEDOUT, 5000, 0,
                nullptr},
        fq_case{"pfe_equal_count", {blk{3, kPfes, 0, 1, false}}, 0, 0, ETIMEDOUT, 0, 0,
                "rt_pfe_cos_msg_handler: Invalid FPC/PFE number in message src[2] dst[3] pfe1[2] pfe2[0]"},
        fq_case{"fpc_equal_count", {blk{kSlots, 0, 0, 1, false}}, 0, 0, ETIMEDOUT, 0, 0,
                "rt_pfe_cos_msg_handler: Invalid FPC/PFE number in message src[2] dst[4]"},
        fq_case{"short_400", {blk{1, 0, 0, 1, false}}, 1, 0, 0, 0, 0, "short reply subtype 11, 400 bytes"},
        fq_case{"relayed", {blk{1, 0, 0, 1, false}, blk{3, 0, 0, 1, false}}, 2, 0, 0, 0, 0, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

struct policy_case {
  const char *name;
  uint32_t queues, announce;
  uint32_t short_by;
  tnp_peer::stats_script::mode_t mode;
  int result;
  bool kept;
  const char *log;
};

class rt_pfe_cos_policy : public rt_pfe_cos_replies, public ::testing::WithParamInterface<policy_case> {};

TEST_P(rt_pfe_cos_policy, QueueRecordsKeptOrNot) {
  const policy_case &c = GetParam();
  engine &e = cos_engine(0);
  e.s.mode = c.mode;
  e.s.error = 6;
  e.s.cos.queues = c.queues;
  e.s.cos.announce_queues = c.announce;
  e.s.cos.short_by = c.short_by;
  serve(0);
  struct pfestat_req *r = cos_policy_pfestat_req_create();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(cos_msg_policy_req_to_pfe(r, 21), 0);
  EXPECT_EQ(pfestat_req_wait(r), c.result);
  const struct cos_policy_table *a = cos_policy_get_msg_from_pfestat(r);
  EXPECT_EQ(a != nullptr, c.kept);
  if (a != nullptr) {
    EXPECT_EQ(a->ifd_index, 21u);
    EXPECT_EQ(a->ifl_index, 0xffffffffu);
    EXPECT_EQ(a->count, c.queues);
    EXPECT_EQ(a->flags, 9u);
    EXPECT_EQ(a->rates[0], 0x1122334455667788ull) << "the guaranteed rate in host order";
    uint64_t q1;
    memcpy(&q1, a->entries + COS_POLICY_QUEUE_LEN, 8);
    EXPECT_EQ(q1, 1001u) << "the second queue record converted";
    uint16_t pair;
    memcpy(&pair, a->entries + 40, 2);
    EXPECT_EQ(pair, 40u);
  }
  cos_policy_pfestat_req_destroy(r);
  ASSERT_FALSE(e.s.seen.empty());
  const bytes &q = e.s.seen[0].payload;
  ASSERT_EQ(q.size(), 120u);
  EXPECT_EQ(tnp_peer::ipc_be(&q[8], 4), 21u);
  EXPECT_EQ(tnp_peer::ipc_be(&q[12], 4), 0xffffffffu) << "all units";
  EXPECT_EQ(tnp_peer::ipc_be(&q[48], 4), 1u << e.p->peer_listener_index) << "the send mask";
  if (c.log != nullptr) EXPECT_TRUE(logged(c.log)) << log_text();
  EXPECT_EQ(pfestat_stats.in_table, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    table, rt_pfe_cos_policy,
    ::testing::Values(
        policy_case{"two_queues", 2, ~0u, 0, tnp_peer::stats_script::whole, 0, true, nullptr},
        policy_case{"no_queues", 0, ~0u, 0, tnp_peer::stats_script::whole, 0, false, nullptr},
        policy_case{"short_of_its_queues", 1, 2, 0, tnp_peer::stats_script::whole, 0, false,
                    "short reply subtype 27, 176 bytes"},
        policy_case{"short_header", 0, ~0u, 1, tnp_peer::stats_script::whole, 0, false,
                    "short reply subtype 27, 119 bytes"},
        policy_case{"error_byte", 1, ~0u, 0, tnp_peer::stats_script::error_byte, ETIMEDOUT, false,
                    "RT_COS: COS IPC op 27 (Undefined) failed, err 6"},
        policy_case{"never", 1, ~0u, 0, tnp_peer::stats_script::never, ETIMEDOUT, false, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// Two engines answer a RED question: the reply of the lower profile is
// kept whatever the order, the first of two equal ones; a reply short of
// its entries is refused and keeps nothing, and its engine has answered.
TEST_F(rt_pfe_cos_replies, RedKeepsTheLowestProfileTheFirstOfEqualOnes) {
  struct red_case {
    int first, second;
    uint16_t first_entries, second_entries;
    uint32_t short_second;
    int kept_profile;  // -1: none
    uint16_t kept_entries;
  };
  const red_case cases[] = {{5, 3, 2, 3, 0, 3, 3}, {3, 5, 2, 3, 0, 3, 2}, {3, 3, 2, 3, 0, 3, 2},
                            {5, 3, 2, 3, 1, 5, 2}};
  engine &a = cos_engine(0);
  engine &b = cos_engine(1);
  b.s.late_ms = 50;
  for (const red_case &c : cases) {
    a.s.cos.red_profile = c.first;
    a.s.cos.red_entries = c.first_entries;
    b.s.cos.red_profile = c.second;
    b.s.cos.red_entries = c.second_entries;
    b.s.cos.short_by = c.short_second;
    serve(0);
    struct pfestat_req *r = cos_red_drop_pfestat_req_create();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(cos_msg_red_drop_req_to_pfe(r, 4, RTM_OP_GET), 0);
    EXPECT_EQ(pfestat_req_wait(r), 0);
    const struct cos_tbl *t = cos_red_drop_get_msg_from_pfestat(r);
    ASSERT_EQ(t != nullptr, c.kept_profile >= 0);
    EXPECT_EQ(t->key, c.kept_profile) << c.first << " then " << c.second;
    EXPECT_EQ(t->count, c.kept_entries);
    EXPECT_EQ(t->entries[0], static_cast<uint8_t>(c.kept_profile)) << "the entry's first two bytes as sent";
    cos_red_drop_pfestat_req_destroy(r);
  }
  EXPECT_TRUE(logged("short reply subtype 29, 39 bytes"));
  ASSERT_FALSE(a.s.seen.empty());
  const bytes &q = a.s.seen[0].payload;
  ASSERT_EQ(q.size(), 16u);
  EXPECT_EQ(tnp_peer::ipc_be(&q[0], 2), 4u);
  EXPECT_EQ(tnp_peer::ipc_be(&q[2], 2), static_cast<uint64_t>(RTM_OP_GET));
  EXPECT_EQ(tnp_peer::ipc_be(&q[8], 4), (1u << a.p->peer_listener_index) | (1u << b.p->peer_listener_index))
      << "both engines in the send mask";
}

// Subtypes without a reply of their own are logged; other majors are not
// this handler's.
TEST_F(rt_pfe_cos_replies, UnexpectedSubtypeAndMajor) {
  struct ipc_msg_hdr h[2] = {{kCos, 4, 0, 0xa1, 0}, {}};
  EXPECT_EQ(rt_pfe_cos_msg_handler(h, 0), 0);
  EXPECT_TRUE(logged("rt_pfe_cos_msg_handler: Unexpected message 4"));
  h[0].type = 14;
  EXPECT_EQ(rt_pfe_cos_msg_handler(h, 0), EOPNOTSUPP);
}

}  // namespace
}  // namespace tnpt
