// Flow aggregation towards the aggregator cards: the aggregator objects
// the daemons write through routing sockets (types 73-77) go out through
// the type-40 slot to cards played by the test peer over real
// reliable-datagram connections, and instance statistics requests (type
// 78) are gathered from the card of one interface or of every aggregator
// interface and answered on the asking socket.

#include "flow_chan_fixture.h"

#include "netpfe/pfe_aggr.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rtsock_fagg_msg.h"
#include "netrtsock/rtsock_svcobj.h"

namespace tnpt {
namespace {

using flowchan::be;
using flowchan::has_line;

template <class T>
void wr(bytes &b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}
uint32_t pad(uint32_t n) { return (n + 3) & ~3u; }
bytes padded(const std::string &s) {
  bytes b(pad(static_cast<uint32_t>(s.size()) + 1), 0);
  memcpy(b.data(), s.data(), s.size());
  return b;
}
bytes msg(int type, int op, uint16_t fixlen, const bytes &tail = {}) {
  bytes b = rtst::legacy(type, op, fixlen + static_cast<uint32_t>(tail.size()), -1, 51);
  wr<uint16_t>(b, 20, fixlen);
  if (!tail.empty()) memcpy(b.data() + fixlen, tail.data(), tail.size());
  return b;
}
bytes hist(int op, uint32_t id, const std::string &name = "h") {
  bytes b = msg(RTM_AGGR_HIST, op, AGGR_HIST_FIXLEN, padded(name));
  wr<uint32_t>(b, 28, id);
  b[36] = static_cast<uint8_t>(name.size() + 1);
  return b;
}
bytes inst(int op, const std::string &name) {
  bytes tail = padded(name), f = padded("fs"), t = padded("flt");
  tail.insert(tail.end(), f.begin(), f.end());
  tail.insert(tail.end(), t.begin(), t.end());
  bytes b = msg(RTM_AGGR_INST, op, AGGR_INST_FIXLEN, tail);
  wr<uint32_t>(b, 824, 2);
  wr<uint32_t>(b, 832, static_cast<uint32_t>(name.size() + 1));
  wr<uint32_t>(b, 836, 3);
  wr<uint32_t>(b, 840, 4);
  return b;
}
bytes flft(int op, uint32_t count) {
  bytes tail(count * AGGR_FLFT_ENTRY_LEN);
  for (size_t i = 0; i < tail.size(); i++) tail[i] = static_cast<uint8_t>(i);
  bytes b = msg(RTM_AGGR_FLFT, op, AGGR_FLFT_FIXLEN, tail);
  wr<uint32_t>(b, 28, count);
  return b;
}
bytes stats(const std::string &name, const std::string &ifname = "") {
  bytes tail = padded(name);
  bytes i = ifname.empty() ? bytes() : padded(ifname);
  tail.insert(tail.end(), i.begin(), i.end());
  bytes b = msg(RTM_AGGR_STATS, RTM_OP_GET, AGGR_STATS_FIXLEN, tail);
  wr<uint32_t>(b, 24, 1);
  wr<uint32_t>(b, 32, static_cast<uint32_t>(name.size() + 1));
  wr<uint32_t>(b, 36, ifname.empty() ? 0 : static_cast<uint32_t>(ifname.size() + 1));
  return b;
}
// A card's 800-byte answer for a query's slot and tag.
bytes reply(uint32_t slot, uint32_t tag, const std::string &card, uint32_t counter, uint32_t value) {
  bytes r(AGGR_REPLY_LEN, 0);
  auto be32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) r[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  be32(4, counter);  // the low word of the first u64
  be32(304, value);
  be32(336, slot);
  be32(348, tag);
  memcpy(r.data() + 484, "i1", 3);
  memcpy(r.data() + AGGR_REPLY_NAME, card.data(), card.size());
  return r;
}

class aggr_channel : public FlowChan {
 protected:
  void SetUp() override {
    FlowChan::SetUp();
    if (rts_ifstate_methods_of(RTS_IFS_AGGR_CFG) == nullptr) rts_aggr_ifstate_init(nullptr);
    rts_aggr_msg_init(nullptr);
    rts_aggr_clear();
    aggr_query_clear();
    pfe_aggr_init();
  }
  void TearDown() override {
    rts_ifdregister(1, pfe_aggr_ifd_watcher, nullptr);
    rts_aggr_clear();
    aggr_query_clear();
    FlowChan::TearDown();
  }
  engine &aggr_card(uint32_t fpc, uint32_t pic) {
    engine &e = card(11, fpc << 2 | pic, PFE_PEER_CLASS_PIC);
    for (int st = 1; st <= 5; st++) takes(e, AGGR_MAJOR, st, PFE_RCV_ALWAYS);
    takes(e, AGGR_MAJOR, AGGR_IPC_STATS_QUERY, PFE_RCV_EXACT_SLOT);
    return e;
  }
  // An aggregator interface, up: the watcher lists it.
  ifd_t *aggr_if(const char *name, uint16_t index, uint16_t fpc, uint16_t pic) {
    ifd_t *d = device(name, index, 25, fpc, pic);
    rts_ifdreport(RTM_OP_CHANGE, d, 0x2);
    return d;
  }
  static int offer(engine &e, struct rts_ifstate *ifs, int op) {
    return aggr_pfe_update(e.p, op, ifs, ifs != nullptr ? ifs->rts_ifs_ptr : nullptr);
  }
  // The query an engine read: its slot and tag.
  std::pair<uint32_t, uint32_t> query_of(engine &e) {
    std::vector<sub> got = read(e);
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1) return {~0u, ~0u};
    EXPECT_EQ(got[0].subtype, AGGR_IPC_STATS_QUERY);
    EXPECT_EQ(got[0].body.size(), 16u);
    return {be(got[0].body, 4, 4), be(got[0].body, 8, 4)};
  }
};

// A histogram's delete carries the operation word 3, its id and name; a
// fast filter's only the operation word; other operations are refused.
TEST_F(aggr_channel, DeletesFromTheRecordsCopy) {
  engine &a = aggr_card(1, 2);
  ASSERT_EQ(put_msg(w_, hist(RTM_OP_ADD, 1, "hh")), 0);
  struct rts_ifstate *h = aggr_hist_table[1].ifs;
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(offer(a, h, IFS_MSG_ADD), 1);
  std::vector<sub> got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 1);
  ASSERT_EQ(got[0].body.size(), 2320u);
  EXPECT_EQ(be(got[0].body, 0, 4), 1u);
  EXPECT_EQ(be(got[0].body, 4, 4), 1u);
  seen(a, h);
  ASSERT_EQ(put_msg(w_, hist(RTM_OP_DELETE, 1, "hh")), 0);
  EXPECT_EQ(offer(a, h, IFS_MSG_DEL), 1);
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 1);
  ASSERT_EQ(got[0].body.size(), 2320u);
  EXPECT_EQ(be(got[0].body, 0, 4), 3u);
  EXPECT_EQ(be(got[0].body, 4, 4), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].body.data()) + 16), "hh");
  EXPECT_TRUE(std::all_of(got[0].body.begin() + 272, got[0].body.end(), [](uint8_t x) { return x == 0; }));

  ASSERT_EQ(put_msg(w_, flft(RTM_OP_ADD, 2)), 0);
  struct rts_ifstate *f = aggr_flft_params.ifs;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(offer(a, f, IFS_MSG_ADD), 1);
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 4);
  EXPECT_EQ(be(got[0].body, 4, 4), 2u);
  EXPECT_EQ(be(got[0].body, 8, 4), 0x03020100u) << "the entries as words, big-endian";
  seen(a, f);
  ASSERT_EQ(put_msg(w_, flft(RTM_OP_DELETE, 0)), 0);
  EXPECT_EQ(offer(a, f, IFS_MSG_DEL), 1);
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].body.size(), 520u);
  EXPECT_EQ(be(got[0].body, 0, 4), 3u);
  EXPECT_TRUE(std::all_of(got[0].body.begin() + 4, got[0].body.end(), [](uint8_t x) { return x == 0; }));

  kmem::log().clear();
  EXPECT_EQ(offer(a, f, 6), 0);
  EXPECT_TRUE(has_line("aggr_flft_pfe_update(): op (clear) is not supported\n"));
  EXPECT_TRUE(read(a).empty());
}

// A deleted aggregator interface leaves the list, up or not; a delete
// of any other device changes nothing.
TEST_F(aggr_channel, DeletedInterfaceLeavesTheList) {
  ifd_t *up = aggr_if("sp-1/2/0", 30, 1, 2);
  ifd_t *other = device("ge-1/0/0", 32, 1, 1, 0);
  rts_ifdreport(RTM_OP_CHANGE, other, 0x2);
  ASSERT_EQ(agp_num_entries, 1);
  rts_ifdreport(RTM_OP_DELETE, other, 0);
  EXPECT_EQ(agp_num_entries, 1);
  rts_ifdreport(RTM_OP_DELETE, up, 0);
  EXPECT_EQ(agp_num_entries, 0);
}

// Every interface: one query per listed interface that exists, the answer
// once each has replied, summed field by field; a reply for no client is
// counted but stored nowhere; one named interface: its reply.
TEST_F(aggr_channel, StatisticsFromTheCards) {
  engine &a = aggr_card(1, 2);
  engine &b = aggr_card(3, 0);
  aggr_if("sp-1/2/0", 30, 1, 2);
  ifd_t *gone = aggr_if("sp-3/0/0", 31, 3, 0);
  EXPECT_EQ(agp_num_entries, 2);
  ASSERT_EQ(put_msg(w_, inst(RTM_OP_ADD, "i1")), 0);
  so_of(w_)->so_state |= SS_NBIO;
  (void)rtst::Rts::records(w_);

  // sp-3/0/0 has gone: one query, answered by one reply.
  ifd_remove(gone);
  ASSERT_EQ(put_msg(w_, stats("i1")), 0);
  EXPECT_TRUE(read(b).empty());
  auto [slot, tag] = query_of(a);
  EXPECT_EQ(tag, 51u);
  answer(a, submsg(AGGR_MAJOR, AGGR_IPC_STATS_REPLY, reply(slot, tag, "sp-1/2/0", 5, 9)));
  EXPECT_EQ(aggr_query_busy(), 0);
  std::vector<bytes> recs = of_type(w_, RTM_AGGR_STATS);
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].size(), 44u + 4 + 12 + 800);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(recs[0].data()) + 44), "i1");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(recs[0].data()) + 48), "sp-1/2/0");
  uint64_t c0;
  memcpy(&c0, recs[0].data() + 60, 8);
  EXPECT_EQ(c0, 5u);

  // Both: the sum.
  devs_.push_back(gone = h_->device("sp-3/0/0", 31));
  gone->ifd_media_type = 25;
  gone->ifd_media.ifm_fpc_slot = 3;
  ASSERT_EQ(put_msg(w_, stats("i1")), 0);
  auto qa = query_of(a);
  auto qb = query_of(b);
  EXPECT_EQ(qa, qb);
  answer(a, submsg(AGGR_MAJOR, AGGR_IPC_STATS_REPLY, reply(qa.first, qa.second, "sp-1/2/0", 5, 9)));
  EXPECT_EQ(aggr_query_busy(), 1) << "one answer of two";
  answer(b, submsg(AGGR_MAJOR, AGGR_IPC_STATS_REPLY, reply(qb.first, qb.second, "sp-3/0/0", 7, 1)));
  recs = of_type(w_, RTM_AGGR_STATS);
  ASSERT_EQ(recs.size(), 1u);
  memcpy(&c0, recs[0].data() + 60, 8);
  EXPECT_EQ(c0, 12u) << "5 + 7";
  EXPECT_EQ(rts_svc_get<uint32_t>(recs[0].data(), 60 + 304), 10u) << "9 + 1";

  // A stray reply is counted, stored nowhere, and logged.
  ASSERT_EQ(put_msg(w_, stats("i1")), 0);
  qa = query_of(a);
  qb = query_of(b);
  kmem::log().clear();
  answer(a, submsg(AGGR_MAJOR, AGGR_IPC_STATS_REPLY, reply(qa.first, qa.second, "sp-9/9/9", 100, 100)));
  EXPECT_TRUE(has_line("Unable to find matching client (sp-9/9/9)\n"));
  answer(b, submsg(AGGR_MAJOR, AGGR_IPC_STATS_REPLY, reply(qb.first, qb.second, "sp-3/0/0", 7, 1)));
  recs = of_type(w_, RTM_AGGR_STATS);
  ASSERT_EQ(recs.size(), 1u);
  memcpy(&c0, recs[0].data() + 60, 8);
  EXPECT_EQ(c0, 7u);

  // One named interface: its reply.
  ASSERT_EQ(put_msg(w_, stats("i1", "sp-3/0/0")), 0);
  EXPECT_TRUE(read(a).empty());
  qb = query_of(b);
  answer(b, submsg(AGGR_MAJOR, AGGR_IPC_STATS_REPLY, reply(qb.first, qb.second, "sp-3/0/0", 7, 1)));
  recs = of_type(w_, RTM_AGGR_STATS);
  ASSERT_EQ(recs.size(), 1u);
  memcpy(&c0, recs[0].data() + 60, 8);
  EXPECT_EQ(c0, 7u);

  // Short replies, other subtypes and replies for no query.
  kmem::log().clear();
  bytes shorter = reply(0, 0, "sp-3/0/0", 1, 1);
  shorter.resize(796);
  answer(b, submsg(AGGR_MAJOR, AGGR_IPC_STATS_REPLY, shorter));
  EXPECT_TRUE(has_line("AGGREGATOR: short message 7"));
  answer(b, submsg(AGGR_MAJOR, AGGR_IPC_STATS_REPLY, reply(qb.first, qb.second, "sp-3/0/0", 7, 1)));
  EXPECT_TRUE(has_line("AGGREGATOR: state reply id (" + std::to_string(qb.first) + ") out of range\n"));
  EXPECT_EQ(aggr_query_busy(), 0);
  EXPECT_TRUE(of_type(w_, RTM_AGGR_STATS).empty());
}

// A query that reaches no card fails at once instead of waiting out its
// timeout; the slot is taken before the card is looked for.
TEST_F(aggr_channel, AQueryThatReachesNoCardFails) {
  ASSERT_EQ(put_msg(w_, inst(RTM_OP_ADD, "i1")), 0);
  so_of(w_)->so_state |= SS_NBIO;
  (void)rtst::Rts::records(w_);
  EXPECT_EQ(agp_num_entries, 0);
  EXPECT_EQ(put_msg(w_, stats("i1")), -ENOENT) << "no aggregator interface";
  EXPECT_EQ(aggr_query_busy(), 0);
  aggr_if("sp-4/0/0", 40, 4, 0);
  EXPECT_EQ(put_msg(w_, stats("i1")), -ENOENT) << "no card for the listed interface";
  EXPECT_EQ(put_msg(w_, stats("i1", "sp-4/0/0")), -ENOENT) << "no card for the named interface";
  EXPECT_EQ(aggr_query_busy(), 0);
  int taken[32];
  for (int &s : taken) ASSERT_EQ(aggr_query_alloc(&s), 0);
  EXPECT_EQ(put_msg(w_, stats("i1", "sp-4/0/0")), -ENOMEM);
  for (int s : taken) aggr_query_free(s, 1);
  EXPECT_EQ(aggr_query_busy(), 0);
}

}  // namespace
}  // namespace tnpt
