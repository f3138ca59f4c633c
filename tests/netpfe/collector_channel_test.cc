// Flow collection towards the services cards: the collector objects the
// daemons write through routing sockets (types 58-61) go out through the
// type-33 slot to cards played by the test peer over real
// reliable-datagram connections, statistics requests (type 66) are
// answered by the hosting card, and the cards' alarms reach listeners.

#include "flow_chan_fixture.h"

#include "../support/kernel_threads.h"

#include "netpfe/pfe_cp.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_fc_msg.h"
#include "netrtsock/rtsock_svcobj.h"

namespace tnpt {
namespace {

using flowchan::be;
using flowchan::has_line;

template <class T>
void wr(bytes &b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}
void set_str(bytes &b, size_t off, const std::string &s) { memcpy(b.data() + off, s.data(), s.size()); }

bytes params(int op, uint32_t index, bool marker = false) {
  bytes b = rtst::legacy(RTM_CP_PARAMS, op, CP_PARAMS_LEN, -1, 41);
  wr<uint16_t>(b, 20, CP_PARAMS_LEN);
  wr<uint32_t>(b, 28, index);
  wr<uint32_t>(b, 32, 0x0d0d0001);  // the first destination's value
  set_str(b, 40, "dest-a");
  set_str(b, 1636, "text");
  wr<uint32_t>(b, 1976, marker ? 1 : 0);
  return b;
}
bytes fspec(int op, uint32_t index, uint32_t tlen) {
  bytes b = rtst::legacy(RTM_CP_FSPEC, op, CP_FSPEC_FIXLEN + tlen, -1, 42);
  wr<uint16_t>(b, 20, CP_FSPEC_FIXLEN);
  wr<uint32_t>(b, 28, index);
  wr<uint32_t>(b, 32, tlen);
  for (uint32_t i = 0; i < tlen; i++) b[CP_FSPEC_FIXLEN + i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}
bytes map(int op, const std::string &name, uint32_t count, uint32_t value) {
  bytes b = rtst::legacy(RTM_IIF_CP_MAP, op, CP_MAP_FIXLEN + count * CP_MAP_ENTRY, -1, 43);
  wr<uint16_t>(b, 20, CP_MAP_FIXLEN);
  wr<uint32_t>(b, 28, count);
  wr<uint32_t>(b, 32, count * CP_MAP_ENTRY);
  set_str(b, 36, name);
  wr<uint32_t>(b, 156, value);
  for (uint32_t i = 0; i < count * CP_MAP_ENTRY; i++) b[CP_MAP_FIXLEN + i] = static_cast<uint8_t>(0x11 + i);
  return b;
}
bytes fsmap(int op, const std::string &cp, const std::string &iif, const std::string &fs, uint32_t value) {
  bytes b = rtst::legacy(RTM_IIF_FSPEC_MAP, op, CP_FSMAP_LEN, -1, 44);
  wr<uint16_t>(b, 20, CP_FSMAP_LEN);
  wr<uint32_t>(b, 28, value);
  set_str(b, 32, cp);
  set_str(b, 92, iif);
  set_str(b, 152, fs);
  return b;
}
bytes stats_req(int op, uint32_t index, const std::string &name, uint32_t seq = 0x20077) {
  bytes b = rtst::legacy(RTM_CP_STATS, op, CP_STATS_LEN, -1, seq);
  wr<uint16_t>(b, 20, CP_STATS_LEN);
  wr<uint32_t>(b, 540, index);
  set_str(b, 552, name);
  return b;
}
bytes file_req(uint32_t index) {
  bytes b = rtst::legacy(RTM_CP_FILE_STATS, RTM_OP_GET, CP_FILE_STATS_LEN, -1, 78);
  wr<uint16_t>(b, 20, CP_FILE_STATS_LEN);
  wr<uint32_t>(b, 96, index);
  return b;
}

class collector_channel : public FlowChan {
 protected:
  void SetUp() override {
    FlowChan::SetUp();
    if (rts_ifstate_methods_of(RTS_IFS_CP_CFG) == nullptr) rts_cp_ifstate_init(nullptr);
    rts_cp_msg_init(nullptr);
    rts_cp_stats_msg_init(nullptr);
    rts_cp_clear();
    cp_query_clear();
  }
  void TearDown() override {
    rts_cp_clear();
    cp_query_clear();
    FlowChan::TearDown();
  }
  // A card on FPC `fpc`, PIC `pic`: configuration to every card, the maps
  // and queries to the card that hosts the interface.
  engine &cp_card(uint32_t fpc, uint32_t pic) {
    engine &e = card(11, fpc << 2 | pic, PFE_PEER_CLASS_PIC);
    for (int st : {1, 2, 3, 4, 27}) takes(e, CP_MAJOR, st, PFE_RCV_ALWAYS);
    for (int st : {5, 6, 14, 16}) takes(e, CP_MAJOR, st, PFE_RCV_EXACT_SLOT);
    takes(e, 19, 19, PFE_RCV_EXACT_SLOT);
    return e;
  }
  static int offer(engine &e, struct rts_ifstate *ifs, int op) {
    return cp_cfg_pfe_update(e.p, op, ifs, ifs != nullptr ? ifs->rts_ifs_ptr : nullptr);
  }
};

// Parameters, the parameter word and file specifications reach every card;
// the file map only the card of a "cp" interface whose unit 0 exists; the
// collector map the card of the device its name names before the ".".
TEST_F(collector_channel, ConfigurationReachesItsCards) {
  engine &a = cp_card(1, 2);
  engine &b = cp_card(2, 1);
  ifd_t *cp = device("cp-1/2/0", 10, 0, 1, 2);
  device("cp-1/3/0", 11, 0, 1, 3);  // no unit 0
  device("ge-2/1/0", 12, 0, 2, 1);
  h_->unit(cp, 0, 700);

  ASSERT_EQ(put_msg(w_, params(RTM_OP_ADD, 1)), 0);
  ASSERT_NE(cp_params[1].ifs, nullptr);
  EXPECT_EQ(offer(a, cp_params[1].ifs, IFS_MSG_ADD), 1);
  EXPECT_EQ(offer(b, cp_params[1].ifs, IFS_MSG_CHG), 1);
  std::vector<sub> got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 1);
  ASSERT_EQ(got[0].body.size(), 1888u);
  EXPECT_EQ(be(got[0].body, 8, 4), 1u) << "the object id";
  EXPECT_EQ(be(got[0].body, 344, 4), 0x0d0d0001u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].body.data()) + 348), "dest-a");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].body.data()) + 88), "text");
  got = read(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 2);

  // The parameter word: an add goes, a change is refused with its line.
  // (Only instance 2 has one.)
  ASSERT_EQ(put_msg(w_, params(RTM_OP_ADD, 2, true)), 0);
  ASSERT_NE(cmt_marker[2].ifs, nullptr);
  EXPECT_EQ(offer(a, cmt_marker[2].ifs, IFS_MSG_ADD), 1);
  kmem::log().clear();
  EXPECT_EQ(offer(a, cmt_marker[2].ifs, IFS_MSG_CHG), 0);
  EXPECT_TRUE(has_line("cp_params_cmtmkr_pfe_update(): op (change) is not supported\n"));
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, CP_IPC_CMT_MARKER);
  EXPECT_EQ(got[0].body.size(), 4u);

  // File specifications: two records, their first three words big-endian;
  // the delete carries the set's id and a count of 0.
  ASSERT_EQ(put_msg(w_, fspec(RTM_OP_ADD, 2, 2 * CP_FSPEC_ENTRY)), 0);
  struct rts_ifstate *fs = fspec_params[2].ifs;
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(offer(a, fs, IFS_MSG_ADD), 1);
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, CP_IPC_FSPEC);
  ASSERT_EQ(got[0].body.size(), 8u + 2 * CP_FSPEC_ENTRY);
  EXPECT_EQ(be(got[0].body, 0, 4), 2u);
  EXPECT_EQ(be(got[0].body, 4, 4), 2u);
  EXPECT_EQ(be(got[0].body, 8, 4), 0x160f0801u) << "bytes 1, 8, 15, 22 in host order, sent big-endian";
  EXPECT_EQ(got[0].body[8 + 12], static_cast<uint8_t>(12 * 7 + 1)) << "the rest carried as it is";
  seen(a, fs);
  ASSERT_EQ(put_msg(w_, fspec(RTM_OP_DELETE, 2, 0)), 0);
  EXPECT_EQ(offer(a, fs, IFS_MSG_DEL), 1);
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, CP_IPC_FSPEC);
  ASSERT_EQ(got[0].body.size(), 8u);
  EXPECT_EQ(be(got[0].body, 0, 4), 2u);
  EXPECT_EQ(be(got[0].body, 4, 4), 0u);

  // The file map: cp-1/2/0 has its unit 0, cp-1/3/0 does not, and a
  // device whose name does not begin with "cp" does not qualify.
  struct {
    const char *cp;
    bool sent;
  } maps[] = {{"cp-1/2/0", true}, {"cp-1/3/0", false}, {"ge-2/1/0", false}};
  for (auto &m : maps) {
    rts_cp_clear();
    ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_ADD, m.cp, "ge-2/1/0.0", "spec-1", 5)), 0) << m.cp;
    iif_fspec_table_t *t = rts_ifsmap_first();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(offer(a, t->ifs, IFS_MSG_ADD), 1);
    EXPECT_EQ(offer(b, t->ifs, IFS_MSG_ADD), 1);
    EXPECT_TRUE(read(b).empty()) << m.cp;
    got = read(a);
    ASSERT_EQ(got.size(), m.sent ? 1u : 0u) << m.cp;
    if (!m.sent) continue;
    EXPECT_EQ(got[0].subtype, CP_IPC_FSMAP_ADD);
    ASSERT_EQ(got[0].body.size(), 320u);
    EXPECT_EQ(be(got[0].body, 0, 4), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].body.data()) + 4), "ge-2/1/0.0");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].body.data()) + 64), "spec-1");
  }

  // The collector map goes to the card of ge-2/1/0, named before the ".".
  ASSERT_EQ(put_msg(w_, map(RTM_OP_ADD, "ge-2/1/0.0", 2, 9)), 0);
  icpmap_table_t *cm = rts_icpmap_first();
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(offer(a, cm->ifs, IFS_MSG_ADD), 1);
  EXPECT_EQ(offer(b, cm->ifs, IFS_MSG_ADD), 1);
  EXPECT_TRUE(read(a).empty());
  got = read(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 19);
  EXPECT_EQ(got[0].subtype, CP_IPC_CP_MAP);
  ASSERT_EQ(got[0].body.size(), 72u + 2 * 128);
  EXPECT_EQ(be(got[0].body, 0, 4), 9u);
  EXPECT_EQ(be(got[0].body, 4, 4), 2u);
  EXPECT_EQ(be(got[0].body, 8, 4), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].body.data()) + 12), "ge-2/1/0.0");
  EXPECT_EQ(be(got[0].body, 72, 4), 0x14131211u) << "an entry's first word big-endian";
  EXPECT_EQ(got[0].body[72 + 8], 0x11 + 8);
}

// A non-blocking statistics request returns at once; the hosting card's
// answer lands on the asking socket; stray answers and a get-next are
// refused; a file-statistics query carries its fields.
TEST_F(collector_channel, StatisticsQueriesAndAnswers) {
  engine &a = cp_card(1, 2);
  device("cp-1/2/0", 10, 0, 1, 2);
  so_of(w_)->so_state |= SS_NBIO;
  ASSERT_EQ(put_msg(w_, stats_req(RTM_OP_GET, 0, "cp-1")), 0);
  EXPECT_EQ(cp_query_busy(), 1);
  std::vector<sub> got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, CP_IPC_PIC_STATS_QUERY);
  ASSERT_EQ(got[0].body.size(), 524u);
  EXPECT_EQ(be(got[0].body, 512, 4), 10u);
  const uint32_t slot = be(got[0].body, 516, 4);
  EXPECT_EQ(be(got[0].body, 520, 4), 0x77u);
  (void)rtst::Rts::records(w_);

  bytes reply(524, 0);
  for (int i = 0; i < 8; i++) reply[i] = static_cast<uint8_t>(i + 1);  // the first counter
  reply[384 + 3] = 0x42;                                                // the first 32-bit value
  auto ids = [&](uint32_t s, uint32_t t) {
    for (int i = 0; i < 4; i++) {
      reply[516 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));
      reply[520 + i] = static_cast<uint8_t>(t >> (24 - 8 * i));
    }
  };
  kmem::log().clear();
  ids(slot, 0x78);
  answer(a, submsg(CP_MAJOR, CP_IPC_PIC_STATS_REPLY, reply));
  EXPECT_TRUE(has_line("COLLECTOR: state reply id (" + std::to_string(slot) + ") out of range\n"));
  EXPECT_EQ(cp_query_busy(), 1);
  ids(slot | 0xabcd0000u, 0xffff0077u);  // only the low 16 bits count
  answer(a, submsg(CP_MAJOR, CP_IPC_PIC_STATS_REPLY, reply));
  EXPECT_EQ(cp_query_busy(), 0);
  std::vector<bytes> recs = of_type(w_, RTM_CP_STATS);
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].size(), CP_STATS_LEN);
  EXPECT_EQ(rts_svc_get<uint32_t>(recs[0].data(), 12), 0x20077u);
  uint64_t c0;
  memcpy(&c0, recs[0].data() + 28, 8);
  EXPECT_EQ(c0, 0x0102030405060708ull);
  EXPECT_EQ(rts_svc_get<uint32_t>(recs[0].data(), 28 + 384), 0x42u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(recs[0].data()) + 552), "cp-1");

  bytes next = stats_req(RTM_OP_GETNEXT, 0, "");
  EXPECT_EQ(send_pfe_cp_stats_query_msg(next.data(), devs_[0], 3, 4), EINVAL) << "operation 5";
  EXPECT_EQ(send_pfe_cp_stats_query_msg(stats_req(RTM_OP_GET, 0, "").data(), nullptr, 3, 4), ENOENT);

  ASSERT_EQ(put_msg(w_, file_req(10)), 0);
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, CP_IPC_FILE_STATS_QUERY);
  ASSERT_EQ(got[0].body.size(), 192u);
  EXPECT_EQ(cp_query_busy(), 0) << "its answer is a report, not matched to a query";

  // A device no card serves: 2 and no slot kept; the slot is taken first,
  // so with every slot busy the query fails for want of one.
  device("cp-3/0/0", 11, 0, 3, 0);
  EXPECT_EQ(put_msg(w_, stats_req(RTM_OP_GET, 11, "")), -ENOENT);
  EXPECT_EQ(cp_query_busy(), 0);
  int taken[32];
  for (int &s : taken) ASSERT_EQ(cp_query_alloc(&s), 0);
  EXPECT_EQ(put_msg(w_, stats_req(RTM_OP_GET, 11, "")), -ENOMEM);
  for (int s : taken) cp_query_free(s, 1);
  EXPECT_EQ(cp_query_busy(), 0);
}

// A blocking request sleeps until the card answers, or a second (hz
// ticks) and then ETIMEDOUT with its line.
TEST_F(collector_channel, BlockingRequestWaitsForTheAnswer) {
  engine &a = cp_card(1, 2);
  device("cp-1/2/0", 10, 0, 1, 2);
  bool done = false;
  kernel_threads_on_idle([&] {
    if (done) return;
    done = true;
    std::vector<sub> got = read(a);
    ASSERT_EQ(got.size(), 1u);
    bytes reply(524, 0);
    memcpy(reply.data() + 516, got[0].body.data() + 516, 8);  // slot and tag as asked
    reply[7] = 9;
    answer(a, submsg(CP_MAJOR, CP_IPC_PIC_STATS_REPLY, reply));
  });
  EXPECT_EQ(put_msg(w_, stats_req(RTM_OP_GET, 10, "")), 0);
  kernel_threads_on_idle(nullptr);
  EXPECT_TRUE(done);
  std::vector<bytes> recs = of_type(w_, RTM_CP_STATS);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][28], 9) << "the first counter, in host order";

  kmem::log().clear();
  const int t0 = ticks;
  EXPECT_EQ(put_msg(w_, stats_req(RTM_OP_GET, 10, "")), -ETIMEDOUT);
  EXPECT_GE(ticks - t0, hz);
  EXPECT_TRUE(has_line("cp_query_proc(): timed out, err "));
  EXPECT_EQ(cp_query_busy(), 0);
  (void)read(a);
}

// Alarms go out only when their listener list is not empty.
TEST_F(collector_channel, AlarmsOnlyToListeners) {
  engine &a = cp_card(1, 2);
  bytes ov(20, 0);
  ov[3] = 7;
  answer(a, submsg(CP_MAJOR, CP_IPC_OVLOAD, ov));
  EXPECT_TRUE(rtst::Rts::records(w_).empty());
  const int listener = rts();
  ASSERT_EQ(setopt_v<uint64_t>(listener, 1, 1ull << RTS_KIND_CP_PIC), 0);
  answer(a, submsg(CP_MAJOR, CP_IPC_OVLOAD, ov));
  std::vector<bytes> got = of_type(listener, RTM_CP_OVLOAD);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[0].data(), 32), 7u);
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(listener)}), 0);
}

}  // namespace
}  // namespace tnpt
