// Engine information, statistics and down-map probes asked through routing
// sockets (types 24, 25 and 81) and answered by the test peer's scripted
// engines over their connections: whole, split over line-card chassis,
// late, never, with error bytes, short or over-announcing.

#include "pfestat_fixture.h"

#include "../net/ifnet_fixture.h"
#include "net/nh_index.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_pfeinfo.h"
#include "nettnp/tnp.h"
#include "sys/errno.h"

#include <string>
#include <vector>

namespace tnpt {
namespace {

uint64_t be64_at(const bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | b[at + i];
  return v;
}

class pfestats_query : public PfeStat {
 protected:
  void SetUp() override {
    PfeStat::SetUp();
    rts_pfeinfo_msg_init(nullptr);
    // Type 10 serves statistics; type 13 never answers; type 14 is never
    // selected.
    peer_type_of(10, PEERTYPE_CAPAB_STATS | PEERTYPE_CAPAB_LCC_RELAYED, 16);
    peer_type_of(11, 0, 16);
    peer_type_of(12, PEERTYPE_CAPAB_STATS, 8);
    peer_type_of(14, PEERTYPE_CAPAB_NO_SELECT | PEERTYPE_CAPAB_STATS, 8);
    w_ = rts();
    const uint32_t room = 256 * 1024;
    put(rtst::kOptBuf, &room, 4);
    EXPECT_EQ(sc(sys_setsockopt, {static_cast<uint32_t>(w_), SOL_SOCKET, SO_RCVBUF, ua(rtst::kOptBuf), 4}), 0);
  }
  void TearDown() override {
    (void)rrecords(w_);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    PfeStat::TearDown();
  }
  // The records waiting on a routing socket.
  std::vector<bytes> rrecords(int fd) { return rtst::Rts::records(fd); }
  // The data of a statistics answer (after its 32-byte header).
  static bytes data_of(const bytes &answer) { return bytes(answer.begin() + 32, answer.end()); }
  // A counter of an answer's data, in host order as the kernel converted it.
  static uint64_t host64(const bytes &b, size_t at) {
    uint64_t v;
    memcpy(&v, b.data() + at, 8);
    return v;
  }
  int w_ = -1;
};

// ---- information ----

TEST_F(pfestats_query, InformationSelectsOnePeerAndGetNextCrossesTypes) {
  engine &a = add_engine(10, 3);
  engine &b = add_engine(11, 0);
  a.p->peer_ident1 = 0xabc;
  b.p->peer_attach_state = PFE_ATTACH_DETACHED;
  b.p->peer_ipc_sent[1][1] = 9;
  ASSERT_EQ(put_msg(w_, info_msg(4, 10, 3)), 0);
  ASSERT_EQ(put_msg(w_, info_msg(5, 10, 3)), 0) << "get next: index 0 of the next type";
  ASSERT_EQ(put_msg(w_, info_msg(4, 20, 0)), -ENOENT) << "no table of that type";
  EXPECT_EQ(put_msg(w_, info_msg(5, 11, 0)), -ENOENT) << "nothing after it, up to type 26";
  EXPECT_EQ(put_msg(w_, info_msg(4, 10, 2)), -ENOENT);
  std::vector<bytes> got;
  for (struct mbuf *rec = so_of(w_)->so_rcv.sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
    bytes r(static_cast<size_t>(rec->m_pkthdr.len));
    m_copydata(rec, 0, rec->m_pkthdr.len, r.data());
    got.push_back(r);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][22], 10);
  EXPECT_EQ(got[0][23], 3);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[0].data(), 28 + 1876), 0xabcu);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[0].data(), 28 + 1864), static_cast<uint32_t>(PFE_MGMT_STATE_ONLINE))
      << "an attached peer's counters";
  EXPECT_EQ(got[1][22], 11);
  EXPECT_EQ(got[1][23], 0);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[1].data(), 28 + 1864), 0u) << "a detached peer's counter parts are zero";
  EXPECT_EQ(rts_svc_get<uint32_t>(got[1].data(), 28 + 1924 + (204 + 1) * 8), 0u);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[1].data(), 28 + 1860), uint32_t{PFE_ATTACH_DETACHED});
}

// ---- statistics ----

TEST_F(pfestats_query, TrafficFromOneEngineThenFromItsCache) {
  engine &e = add_engine(10, 2);
  e.s.base = 5000;
  ASSERT_EQ(put_msg(w_, stats_msg(1, 2, 10, 2, 0, 4, {0xaa, 0xbb, 0xcc})), 0);
  // The command the engine got: the request id, a reserved word, the
  // selector passed through.
  ASSERT_EQ(e.s.seen.size(), 1u);
  const auto &cmd = e.s.seen[0];
  EXPECT_EQ(cmd.type, 10);
  EXPECT_EQ(cmd.subtype, 3);
  EXPECT_EQ(cmd.payload.size(), 12u);
  EXPECT_EQ(cmd.payload[0] << 8 | cmd.payload[1], 1) << "the first request id";
  EXPECT_EQ(be64_at(cmd.payload, 0) & 0xffffffff, 3u) << "selector length";
  EXPECT_EQ(cmd.payload[8], 0xaa);
  auto got = rrecords(w_);
  ASSERT_EQ(got.size(), 1u);
  const bytes &r = got[0];
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 26), 396);
  EXPECT_EQ(r[22], 1);
  EXPECT_EQ(r[23], 2) << "who";
  EXPECT_EQ(r[24], 10);
  EXPECT_EQ(r[25], 2);
  EXPECT_EQ(rtst::hdr_of(r).rtm_seq, 61u);
  const bytes d = data_of(r);
  EXPECT_EQ(host64(d, 0), 5000u);
  EXPECT_EQ(host64(d, 192), 5024u) << "the 25th counter";
  EXPECT_EQ(rts_svc_get<uint32_t>(d.data(), 200), 5025u) << "31 u32 counters follow";
  EXPECT_EQ(d[324], 0xee) << "four bytes not converted";
  EXPECT_EQ(rts_svc_get<uint32_t>(d.data(), 328), 5056u);
  EXPECT_EQ(rts_svc_get<uint16_t>(d.data(), 390), 2) << "the engine's own index";
  EXPECT_EQ(memcmp(e.p->peer_traffic_stats, d.data(), 396), 0) << "the cache holds the answer";

  // A local query answers from the cache: the engine is not asked.
  e.s.base = 9000;
  ASSERT_EQ(put_msg(w_, stats_msg(1, 1, 10, 2)), 0);
  EXPECT_EQ(e.s.seen.size(), 1u);
  got = rrecords(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(host64(data_of(got[0]), 0), 5000u);
  EXPECT_EQ(got[0][23], 1);
  EXPECT_EQ(put_msg(w_, stats_msg(6, 1, 10, 2)), -EINVAL) << "no local remote objects";
  EXPECT_EQ(put_msg(w_, stats_msg(5, 2, 10, 2)), -EOPNOTSUPP);
  EXPECT_EQ(put_msg(w_, stats_msg(0, 2, 10, 2)), -EOPNOTSUPP);
  EXPECT_EQ(put_msg(w_, stats_msg(1, 2, 14, 0)), -ENOENT) << "a type never selected";
}

TEST_F(pfestats_query, RemoteElseLocalAndTheIcmp6Cache) {
  engine &e = add_engine(10, 1);
  e.p->peer_state = PFE_MGMT_STATE_OPENING;  // not active
  for (int i = 0; i < 168; i++) e.p->peer_icmp6_stats[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(put_msg(w_, stats_msg(4, 3, 10, 1)), 0);
  EXPECT_TRUE(e.s.seen.empty()) << "who 3 with no active peer answers locally";
  auto got = rrecords(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][23], 1) << "answered as who 1";
  EXPECT_EQ(rts_svc_get<uint16_t>(got[0].data(), 26), 168);
  EXPECT_EQ(got[0][32 + 167], 167);
  EXPECT_EQ(put_msg(w_, stats_msg(4, 2, 10, 1)), -ENOENT) << "who 2 wants an active peer";
}

// How one engine answers a blocking or no-wait traffic query.
struct answer_case {
  const char *name;
  tnp_peer::stats_script::mode_t mode;
  uint8_t error;
  int64_t late_ms;
  uint16_t flags;  // 1: no wait
  int result;
  bool answered;  // an answer reaches the socket
  int64_t min_ms;  // virtual time the request took at least
  const char *log;
};

class pfestats_answer : public pfestats_query, public ::testing::WithParamInterface<answer_case> {};

TEST_P(pfestats_answer, ReachesTheSocketOrNot) {
  const answer_case &c = GetParam();
  engine &e = add_engine(10, 0);
  e.s.mode = c.mode;
  e.s.error = c.error;
  e.s.late_ms = c.late_ms;
  const int64_t t0 = ms_;
  EXPECT_EQ(put_msg(w_, stats_msg(3, 2, 10, 0, c.flags)), c.result);
  EXPECT_GE(ms_ - t0, c.min_ms);
  if (c.flags & 1) {
    EXPECT_TRUE(rrecords(w_).empty()) << "nothing at once";
    advance(11000);
  }
  auto got = rrecords(w_);
  EXPECT_EQ(got.size(), c.answered ? 1u : 0u);
  if (c.answered) {
    ASSERT_GE(got[0].size(), 32u + 168);
    EXPECT_EQ(host64(data_of(got[0]), 8), 1000u) << "the first of 20 counters";
  }
  if (c.log != nullptr) EXPECT_TRUE(logged(c.log));
  EXPECT_EQ(rtcb_of(w_)->rtcb_pfestati, nullptr);
  EXPECT_EQ(pfestat_stats.in_table, 0u) << "every request went";
}

INSTANTIATE_TEST_SUITE_P(
    table, pfestats_answer,
    ::testing::Values(
        answer_case{"whole", tnp_peer::stats_script::whole, 0, 0, 0, 0, true, 0, nullptr},
        answer_case{"late", tnp_peer::stats_script::whole, 0, 3000, 0, 0, true, 3000, nullptr},
        answer_case{"never", tnp_peer::stats_script::never, 0, 0, 0, -ETIMEDOUT, false, 10000,
                    "pfestat: overslept req id 1 type 25 ipc type 10 subtype 8"},
        answer_case{"error_byte", tnp_peer::stats_script::error_byte, 6, 0, 0, -ETIMEDOUT, false, 10000,
                    "PFE stats msg op 8 failed (err 6)"},
        answer_case{"nowait_late", tnp_peer::stats_script::whole, 0, 500, 1, 0, true, 0, nullptr},
        answer_case{"nowait_never", tnp_peer::stats_script::never, 0, 0, 1, 0, false, 0,
                    "pfestat: timedout req id 1 type 25 ipc type 10 subtype 8"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(pfestats_query, ClosingTheAskingSocketAbortsAQueryThatRunsOn) {
  engine &e = add_engine(10, 0);
  e.s.late_ms = 1000;
  const int fd = rts();
  ASSERT_EQ(put_msg(fd, stats_msg(2, 2, 10, 0, 1)), 0);
  advance(50);
  EXPECT_EQ(pfestat_stats.in_table, 1u);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
  EXPECT_EQ(pfestat_stats.in_table, 0u) << "aborted and gone with its socket";
  EXPECT_EQ(pfestat_stats.aborted, 1u);
  ASSERT_EQ(e.s.seen.size(), 1u);
  advance(2000);  // the late reply finds no request and answers nothing
  EXPECT_EQ(pfestat_stats.in_table, 0u);
}

// Replies whose fixed layout the payload does not hold are refused before
// anything reads them, and nothing is stored; the whole reply that follows
// completes the request.
TEST_F(pfestats_query, ShortRepliesAreRefusedAndNothingIsAccumulated) {
  engine &e = add_engine(10, 0);
  e.s.mode = tnp_peer::stats_script::never;
  const int fd = rts();
  ASSERT_EQ(put_msg(fd, stats_msg(1, 2, 10, 0, 1)), 0);
  struct pfestats_req *req = pfestats_request_lookup(1);
  ASSERT_NE(req, nullptr);
  const bytes whole = tnp_peer::stats_reply_payload(4, 1, 0, 10, 77, {});
  struct short_case {
    uint16_t subtype;
    size_t len;
  };
  for (const short_case &c : {short_case{4, 395}, short_case{4, 200}, short_case{6, 143}, short_case{8, 167},
                              short_case{16, 100}, short_case{36, 11}, short_case{4, 0}}) {
    bytes sub;
    put16(sub, 10);
    put16(sub, c.subtype);
    put16(sub, static_cast<uint32_t>(c.len));  // exactly what it carries
    sub.push_back(0xa1);
    sub.push_back(0);
    sub.insert(sub.end(), whole.begin(), whole.begin() + static_cast<long>(c.len));
    if (c.len >= 2) sub[9] = 1;  // the id where the short layouts keep it
    EXPECT_EQ(from_engine(e, packet_of(sub)), EINVAL) << "subtype " << c.subtype << " of " << c.len << " bytes";
    EXPECT_EQ(req->ctx->nreplies, 0);
    EXPECT_EQ(req->head.flags & PFESTAT_STATE_MASK, PFESTAT_STATE_INPROGRESS);
  }
  EXPECT_EQ(from_engine(e, tnp_peer::ipc_packet(10, 4, whole)), 0);
  auto got = rrecords(fd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(host64(data_of(got[0]), 0), 77u);
  EXPECT_EQ(pfestat_stats.in_table, 0u);
  EXPECT_EQ(from_engine(e, tnp_peer::ipc_packet(10, 4, whole)), ENOENT) << "its request is gone";
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
}

TEST_F(pfestats_query, RemoteObjectsFitTheContextUpTo2028Bytes) {
  engine &e = add_engine(10, 0);
  e.s.remote = bytes(2028 - 12, 0x5c);
  ASSERT_EQ(put_msg(w_, stats_msg(6, 2, 10, 0)), 0);
  auto got = rrecords(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(rts_svc_get<uint16_t>(got[0].data(), 26), 2028);
  EXPECT_EQ(got[0][32 + 12], 0x5c) << "object bytes as sent";
  EXPECT_EQ(got[0][32 + 2027], 0x5c);

  e.s.remote = bytes(2029 - 12, 0x5d);
  EXPECT_EQ(put_msg(w_, stats_msg(6, 2, 10, 0)), -ETIMEDOUT) << "the reply does not fit and is not counted";
  EXPECT_TRUE(logged("size 2049 unsupported for remote stateless messages"));
}

// A multi-chassis master asks the line-card chassis routing engines, which
// relay their engines' answers; the lowest (type, index) answers.
TEST_F(pfestats_query, LineCardChassisRelayTheirEnginesAnswers) {
  qrv_multichassis_state = 1;
  qrv_router_max_lcc_slots = 4;
  qrv_router_max_fpc_slots = 16;
  qrv_cap_p->sys_master_mc = 1;
  engine &l0 = add_engine(12, 0, PFE_PEER_CLASS_RE);
  engine &l1 = add_engine(12, 1, PFE_PEER_CLASS_RE);
  l0.s.behind = {{3, 10}};
  l1.s.behind = {{1, 10}};
  ASSERT_EQ(put_msg(w_, stats_msg(3, 2, 10, 0, 0, 5)), 0);
  for (engine *l : {&l0, &l1}) {
    ASSERT_EQ(l->s.seen.size(), 1u);
    const auto &cmd = l->s.seen[0];
    EXPECT_EQ(cmd.type, 10);
    EXPECT_EQ(cmd.subtype, 17) << "the relayed request";
    ASSERT_EQ(cmd.payload.size(), 32u) << "the client's whole message";
    uint16_t cflags, id;
    memcpy(&cflags, cmd.payload.data() + 28, 2);
    memcpy(&id, cmd.payload.data() + 30, 2);
    EXPECT_EQ(cflags, 3) << "no-wait and relay, host order";
    EXPECT_EQ(id, 1) << "this kernel's request id";
    EXPECT_EQ(cmd.payload[22], 3);
  }
  auto got = rrecords(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][24], 10) << "the engine behind the chassis";
  EXPECT_EQ(got[0][25], 1) << "index 1 beats index 3";
  EXPECT_EQ(host64(data_of(got[0]), 8), 1001u) << "its counters";
  // A get goes to the one chassis that holds the engine: index 4 of 16
  // engines over 4 chassis is on chassis 1.
  ASSERT_EQ(put_msg(w_, stats_msg(3, 2, 10, 4, 0, 4)), 0);
  EXPECT_EQ(l0.s.seen.size(), 1u);
  ASSERT_EQ(l1.s.seen.size(), 2u);
  got = rrecords(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][25], 1);
}

// A query relayed by the master chassis (no-wait and relay, its own id):
// every reply goes to the master under that id, and the request closes
// towards it exactly once, whether it completes or times out.
TEST_F(pfestats_query, ARelayedQueryForwardsItsRepliesAndClosesOnce) {
  engine &e = add_engine(10, 0);
  e.p->peer_work[PFE_WORK_FWD_MASTER_FAIL] = 0;
  ASSERT_EQ(put_msg(w_, stats_msg(2, 2, 10, 0, PFESTAT_CF_NOWAIT | PFESTAT_CF_RELAY, 4, {})), 0);
  ASSERT_EQ(pfestat_stats.in_table, 1u);
  EXPECT_EQ(pfestat_table[1]->relay_id, 0) << "the relay id field was 0";
  advance(100);
  // No replication socket here: the forward towards the master is refused
  // and counted on the engine, and the reply is still accounted.
  EXPECT_EQ(e.p->peer_work[PFE_WORK_FWD_MASTER_FAIL], 1u) << "the reply went to the master";
  EXPECT_EQ(re_msg_closes_sent, 1u);
  EXPECT_EQ(pfestat_stats.in_table, 0u);
  EXPECT_TRUE(rrecords(w_).empty()) << "nothing for a socket: the master asked";

  e.s.mode = tnp_peer::stats_script::never;
  bytes relayed = stats_msg(2, 2, 10, 0, PFESTAT_CF_NOWAIT | PFESTAT_CF_RELAY);
  rts_svc_set<uint16_t>(relayed.data(), 30, 0x77);
  ASSERT_EQ(put_msg(w_, relayed), 0);
  advance(11000);
  EXPECT_EQ(re_msg_closes_sent, 2u) << "one close for the request that timed out";
  EXPECT_EQ(pfestat_stats.in_table, 0u);
}

// ---- down-map probes ----

class pfestat_probe : public pfestats_query {
 protected:
  void SetUp() override {
    pfestats_query::SetUp();
    // The answers describe next hops by index: the index table exists,
    // its public range open up to its maximum as the kernel's start leaves it.
    if (rnhtable == nullptr) {
      nhid_init(nhid_reserved_size(4), NHID_PRIVATE_SIZE);
      nhid_set_maxidx(NHID_PUBLIC_MAX);
    }
    dev_ = h_.device("ge-0/0/1", 31);
    unit_ = h_.unit(dev_, 0, 410);
  }
  // The answer a probe's client got: its status and the entries count.
  std::vector<bytes> answers() { return rrecords(w_); }
  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
};

TEST_F(pfestat_probe, AnEngineAnswersItsProbe) {
  engine &e = add_engine(10, 0, PFE_PEER_CLASS_PFE, 0x10);
  e.s.probe_words = {7, 8, 9};
  e.s.probe_extra = {1, 2, 3};
  ASSERT_EQ(put_msg(w_, dmap_msg(410, 0x10, 72, 0xfeed, 3)), 0);
  advance(50);
  ASSERT_EQ(e.s.seen.size(), 1u);
  const auto &probe = e.s.seen[0];
  EXPECT_EQ(probe.type, 6);
  EXPECT_EQ(probe.subtype, 39);
  EXPECT_EQ(probe.payload.size(), 72u) << "the body without its header";
  EXPECT_EQ(be64_at(probe.payload, 32) >> 32, 1u) << "the probe id, big-endian";
  EXPECT_EQ(be64_at(probe.payload, 32) & 0xffffffff, 410u) << "the source unit, big-endian";
  EXPECT_EQ(probe.payload[40] << 8 | probe.payload[41], 0x0506);
  EXPECT_EQ(be64_at(probe.payload, 56) >> 32, 0x100u) << "the words converted";
  EXPECT_EQ(be64_at(probe.payload, 64) >> 32, 0x102u);
  auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  const bytes &r = got[0];
  EXPECT_EQ(r[23], 0);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 28), 0xfeedu) << "the client's value";
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 40), 3);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 42), 3);
  EXPECT_EQ(r.size(), 44u + 3 * 52 + 3);
  EXPECT_EQ(e.p->peer_dwn_map_pending, 0);
  EXPECT_EQ(pfe_dwn_map_pending_count(), 0);
}

// How a probe ends for its client.
struct probe_case {
  const char *name;
  uint8_t error;       // the reply's error byte
  bool never;          // no reply
  bool bad_count;      // the reply announces more words than it carries
  int status;          // the client's answer
  int64_t at_ms;       // when it comes, at least
};

class pfestat_probe_end : public pfestat_probe, public ::testing::WithParamInterface<probe_case> {};

TEST_P(pfestat_probe_end, TheClientGetsOneAnswer) {
  const probe_case &c = GetParam();
  engine &e = add_engine(10, 0, PFE_PEER_CLASS_PFE, 0x10);
  e.s.probe_error = c.error;
  e.s.probe_never = c.never || c.bad_count;
  ASSERT_EQ(put_msg(w_, dmap_msg(410, 0x10)), 0);
  const int64_t t0 = ms_;
  if (c.bad_count) {
    advance(50);
    bytes p = tnp_peer::probe_reply_payload(1, {5, 6}, {});
    p[5] = 9;  // nine words announced, two carried
    EXPECT_EQ(from_engine(e, tnp_peer::ipc_packet(6, 39, p)), 0);
  }
  std::vector<bytes> got;
  for (int i = 0; i < 300 && got.empty(); i++) {
    advance(10);
    got = answers();
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][23], c.status);
  EXPECT_EQ(got[0].size(), 40u) << "no payload";
  EXPECT_GE(ms_ - t0, c.at_ms);
  advance(3000);
  EXPECT_TRUE(answers().empty()) << "exactly one answer";
  EXPECT_EQ(e.p->peer_dwn_map_pending, 0);
}

INSTANTIATE_TEST_SUITE_P(table, pfestat_probe_end,
                         ::testing::Values(probe_case{"no_memory", 6, false, false, ENOMEM, 0},
                                           probe_case{"other_error", 7, false, false, EINVAL, 0},
                                           probe_case{"never", 0, true, false, ETIMEDOUT, 2000},
                                           probe_case{"over_announcing", 0, false, true, EINVAL, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(pfestat_probe, OneProbePendsPerEngineAndGoesWithItsPeerOrClient) {
  engine &e = add_engine(10, 0, PFE_PEER_CLASS_PFE, 0x10);
  e.s.late_ms = 500;
  ASSERT_EQ(put_msg(w_, dmap_msg(410, 0x10)), 0);
  EXPECT_EQ(put_msg(w_, dmap_msg(410, 0x10)), -EBUSY);
  EXPECT_TRUE(logged("pfe_dwn_map_request: NHDB probe request already pending on fpc-slot 255"));
  advance(600);
  ASSERT_EQ(answers().size(), 1u);
  ASSERT_EQ(put_msg(w_, dmap_msg(410, 0x10)), 0) << "answered: a new probe goes";

  // The engine goes down: its probe is answered with 2.
  pfe_dwn_map_pfe_down(e.p);
  auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][23], ENOENT);
  EXPECT_TRUE(logged("pfe_dwn_map_pfe_down: Cancelling pending dwn map req (id 2) since PFE is down"));

  // A client that goes away gets nothing and leaves nothing.
  const int fd = rts();
  ASSERT_EQ(put_msg(fd, dmap_msg(410, 0x10)), 0);
  EXPECT_EQ(pfe_dwn_map_pending_count(), 1);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
  EXPECT_EQ(pfe_dwn_map_pending_count(), 0);
  EXPECT_EQ(e.p->peer_dwn_map_pending, 0);
  advance(3000);
  EXPECT_TRUE(answers().empty());

  // A body too short for its words, or for the fields converted.
  EXPECT_EQ(put_msg(w_, dmap_msg(410, 0x10, 68, 1, 4)), -EINVAL) << "four words past the body";
  e.p->peer_so = nullptr;
  EXPECT_EQ(put_msg(w_, dmap_msg(410, 0x10)), -EHOSTUNREACH) << "not open";
  e.p->peer_so = e.so;
}

TEST_F(pfestat_probe, ALineCardChassisGetsTheWholeRequest) {
  tnp_chassis_id = 0;
  engine &l = add_engine(12, 1, PFE_PEER_CLASS_RE, (2u << 24) | 1);
  l.s.probe_words = {4};
  ASSERT_EQ(put_msg(w_, dmap_msg(410, (2u << 24) | 0x22, 72, 0xbeef)), 0);
  ASSERT_EQ(put_msg(w_, dmap_msg(410, (2u << 24) | 0x22, 72, 0xbeef)), 0) << "no limit for a chassis";
  advance(50);
  ASSERT_EQ(l.s.seen.size(), 2u);
  const auto &probe = l.s.seen[0];
  EXPECT_EQ(probe.payload.size(), 40u + 72) << "the whole request";
  EXPECT_EQ(probe.payload[5], 81);
  uint32_t id;
  memcpy(&id, probe.payload.data() + 28, 4);
  EXPECT_EQ(id, 1u) << "the probe id in place of the value, unconverted";
  EXPECT_EQ(l.p->peer_dwn_map_pending, 0) << "no mark for a chassis";
  auto got = answers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[0].data(), 28), 0xbeefu);
  EXPECT_EQ(rts_svc_get<uint16_t>(got[0].data(), 40), 1);
}

}  // namespace
}  // namespace tnpt
