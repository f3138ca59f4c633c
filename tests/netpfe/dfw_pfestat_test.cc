// Firewall counters, PSA counters, logs and route-class statistics asked of
// the test peer's engines over their own connections, on behalf of a
// routing socket: the queries as the engines read them, the replies in
// numbered blocks (and the blocks refused), the answers of several engines
// put together, the route-class baseline, the resets, the engines' error
// replies and the answer of a request that does not wait.

#include "pfestat_fixture.h"
#include "dfw_pfe_fixture.h"
#include "../support/kmem_hooks.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "net/if_var.h"
#include "netpfe/dfw_pfe.h"
#include "net/dfw_store.h"
#include "netpfe/dfw_pfestat.h"
#include "netpfe/rt_pfe_proto.h"
#include "netpfe/rt_pfestat.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rts_ifstats.h"
#include "peer/fw_decode.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/time.h"

namespace tnpt {
namespace {

using tnp_peer::rt_msg;

constexpr uint16_t kFw = 11;

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
uint64_t host64(const bytes &b, size_t at) {
  uint64_t v;
  memcpy(&v, b.data() + at, 8);
  return v;
}
bytes chain_bytes(struct mbuf *m) {
  if (m == nullptr) return {};
  bytes b(m_length(m, nullptr));
  m_copydata(m, 0, static_cast<int>(b.size()), b.data());
  return b;
}

class dfw_pfe_stats : public PfeStat {
 protected:
  void SetUp() override {
    PfeStat::SetUp();
    peer_type_of(10, 0, 16);
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_DFW) == nullptr) rts_dfw_ifstate_init(nullptr);
    if (dfw_tables == nullptr) dfw_tables = itable32_create(0, 0);
    w_ = rts();
    serve(0);
  }
  void TearDown() override {
    leave();
    (void)rtst::Rts::records(w_);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    PfeStat::TearDown();
  }
  // The routing socket's request being served, with its statistics options
  // (bit 0: the answer follows later).
  void serve(uint16_t options) {
    struct rtcb *rp = rtcb_of(w_);
    query_ = {options, 0, 22};
    rp->rtcb_pfestati = &query_;
    rp->rtcb_seq = 31;
    rp->rtcb_op = 4;
    // The daemon's request, which the relay to other routing engines copies.
    if (rp->rtcb_curmsg == nullptr) rp->rtcb_curmsg = chain_of(rtst::legacy(RTS_DFWS_MSGTYPE, 4, 64, 103, 31));
    rts_set_current_rtcb(rp);
  }
  void leave() {
    if (struct rtcb *rp = current_rtcb) {
      rp->rtcb_pfestati = nullptr;
      if (rp->rtcb_curmsg != nullptr) m_freem(rp->rtcb_curmsg);
      rp->rtcb_curmsg = nullptr;
    }
    rts_set_current_rtcb(nullptr);
  }
  // An engine that takes every firewall message and every replicated type.
  engine &fw_engine(uint32_t index) {
    engine &e = add_engine(10, index, PFE_PEER_CLASS_PFE, 0, ~0ull >> 14);
    for (int st : {5, 6, 7, 9, 10, 11, 12, 13}) e.p->peer_rcv_table[PFE_RCV_CODES + 41 * kFw + st] = PFE_RCV_ALWAYS;
    return e;
  }
  // Every engine has been sent the program's record.
  void seen(const program &prog) {
    for (auto &e : engines_) rts_ifstate_clear_ops(prog.ifs(), e->p->peer_ifs_client);
  }
  // The firewall messages the engine has read, decoded.
  std::vector<rt_msg> asked(const engine &e) {
    (void)received();
    std::vector<rt_msg> out;
    for (rt_msg &m : tnp_peer::fw_decode_all(peer_->conn(e.key)->received))
      if (m.type == kFw) {
        for (const std::string &f : m.faults) ADD_FAILURE() << m.subtype << ": " << f;
        out.push_back(m);
      }
    return out;
  }
  int block(const engine &e, uint16_t subtype, const bytes &b) {
    return from_engine(e, tnp_peer::ipc_packet(kFw, subtype, b));
  }
  static uint16_t state(const struct dfw_pfe_req *q) { return q->dq_head.flags & PFESTAT_STATE_MASK; }

  struct rts_pfe_query query_ = {};
  int w_ = -1;
};

// ---- blocks ----

TEST_F(dfw_pfe_stats, FiveThousandBytesInThreeBlocksCompleteOnlyWithTheThird) {
  engine &e = fw_engine(1);
  struct dfw_pfe_req *q = dfw_pfe_request_alloc(5);
  ASSERT_NE(q, nullptr);
  const uint64_t bit = 1ull << e.p->peer_listener_index;
  ASSERT_EQ(pfestat_req_expect(&q->dq_head, kFw, 5, 1, static_cast<uint32_t>(bit), static_cast<uint32_t>(bit >> 32)),
            0);
  const uint16_t id = static_cast<uint16_t>(q->dq_head.id);
  bytes data = pattern(5000, 3);
  data[4] = 0x12, data[5] = 0x34;  // the first entry's word at 4
  std::vector<bytes> blocks = tnp_peer::fw_reply_blocks(id, 1, data, 2000);
  ASSERT_EQ(blocks.size(), 3u);
  // A block 1 of a peer that sent no block 0 is refused and kept nowhere.
  EXPECT_EQ(dfw_pfe_block_handler(q, blocks[1].data(), static_cast<uint32_t>(blocks[1].size() - 24), 9), EINVAL);
  EXPECT_EQ(q->dq_assembly, nullptr);
  EXPECT_EQ(block(e, 5, blocks[0]), 0);
  EXPECT_EQ(block(e, 5, blocks[1]), 0);
  EXPECT_EQ(state(q), PFESTAT_STATE_INPROGRESS) << "two blocks of three";
  EXPECT_EQ(block(e, 5, blocks[2]), 0);
  EXPECT_EQ(state(q), PFESTAT_STATE_COMPLETE);
  ASSERT_NE(q->dq_result, nullptr);
  EXPECT_EQ(q->dq_result->m_pkthdr.len, 5000);
  bytes got = chain_bytes(q->dq_result);
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(q->dq_count, 73) << "whole entries of 68 bytes";
  uint16_t w;
  memcpy(&w, got.data() + 4, 2);
  EXPECT_EQ(w, 0x1234) << "entries come in host order";
  // The blocks in order: a byte no conversion touches in the entry across
  // the first cut, and the tail after the last whole entry.
  EXPECT_EQ(got[68 * 29 + 40], data[68 * 29 + 40]);
  EXPECT_TRUE(std::equal(got.begin() + 68 * 73, got.end(), data.begin() + 68 * 73));
  m_freem(q->dq_result);
  q->dq_result = nullptr;
  pfestat_req_destroy(&q->dq_head);
  // A reply no request waits for, and one too short for its head.
  EXPECT_EQ(block(e, 5, blocks[0]), ENOENT);
  EXPECT_EQ(dfw_pfe_common_handler(reinterpret_cast<struct ipc_msg_hdr *>(bytes(8 + 20, 0).data()), 0), EINVAL);
}

struct refused_case {
  const char *name;
  // (block number, total, data bytes, the data length it claims, reply id)
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>> blocks;
};

TEST_F(dfw_pfe_stats, ARefusedBlockDropsTheAssemblyAndTheEngineCountsAsAnswered) {
  const refused_case cases[] = {
      {"block 1 without block 0", {{1, 104, 52, 52, 9}}},
      {"a block skipped", {{0, 300, 100, 100, 9}, {2, 300, 100, 100, 9}}},
      {"another reply", {{0, 104, 52, 52, 9}, {1, 104, 52, 52, 10}}},
      {"another total", {{0, 104, 52, 52, 9}, {1, 124, 52, 52, 9}}},
      {"more than it carries", {{0, 200, 100, 200, 9}}},
      {"more than a cluster", {{0, 3000, 2100, 2100, 9}}},
      {"past the total at once", {{0, 100, 152, 152, 9}}},
      {"past the total later", {{0, 100, 60, 60, 9}, {1, 100, 60, 60, 9}}},
  };
  engine &a = fw_engine(1);
  engine &b = fw_engine(2);
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.name);
    struct dfw_pfe_req *q = dfw_pfe_request_alloc(6);
    ASSERT_NE(q, nullptr);
    const uint64_t mask = 1ull << a.p->peer_listener_index | 1ull << b.p->peer_listener_index;
    ASSERT_EQ(pfestat_req_expect(&q->dq_head, kFw, 6, 1, static_cast<uint32_t>(mask), 0), 0);
    const uint16_t id = static_cast<uint16_t>(q->dq_head.id);
    for (const auto &[n, total, len, claims, reply] : c.blocks)
      EXPECT_EQ(block(a, 6, tnp_peer::fw_reply_block(id, 1, n, total, pattern(len, 1), reply,
                                                     static_cast<uint16_t>(claims))),
                0);
    EXPECT_EQ(q->dq_assembly, nullptr) << "nothing of the refused reply is kept";
    EXPECT_EQ(state(q), PFESTAT_STATE_INPROGRESS) << "the other engine still owes its reply";
    // The other engine's whole reply completes the request with its data only.
    const bytes rec = tnp_peer::fw_counter_record("hits", 5, 50);
    EXPECT_EQ(block(b, 6, tnp_peer::fw_reply_block(id, 2, 0, 152, rec)), 0);
    EXPECT_EQ(state(q), PFESTAT_STATE_COMPLETE);
    bytes got = chain_bytes(q->dq_result);
    ASSERT_EQ(got.size(), 152u);
    EXPECT_EQ(host64(got, 136), 5u);
    EXPECT_EQ(host64(got, 144), 50u);
    m_freem(q->dq_result);
    q->dq_result = nullptr;
    pfestat_req_destroy(&q->dq_head);
  }
}

// ---- queries ----

TEST_F(dfw_pfe_stats, TwoEnginesCountersAreAnsweredAsOneRecordEach) {
  engine &a = fw_engine(1);
  engine &b = fw_engine(2);
  a.s.fw_data[6] = cat({tnp_peer::fw_counter_record("hits", 10, 100), tnp_peer::fw_counter_record("drops", 1, 2)});
  b.s.fw_data[6] = cat({tnp_peer::fw_counter_record("hits", 5, 50), tnp_peer::fw_counter_record("drops", 3, 4)});
  b.s.late_ms = 40;
  program prog(600, 44);
  seen(prog);
  struct mbuf *chain = nullptr;
  ASSERT_EQ(dfw_pfe_counter_get(2, 44, "hits", 4, 7, 1, &chain), 0);
  bytes got = chain_bytes(chain);
  m_freem(chain);
  ASSERT_EQ(got.size(), 304u);
  EXPECT_STREQ(reinterpret_cast<const char *>(got.data()), "hits");
  EXPECT_EQ(host64(got, 136), 15u);
  EXPECT_EQ(host64(got, 144), 150u);
  EXPECT_EQ(host64(got, 152 + 136), 4u);
  EXPECT_EQ(host64(got, 152 + 144), 6u);
  // What each engine was asked.
  for (engine *e : {&a, &b}) {
    std::vector<rt_msg> m = asked(*e);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].subtype, 6);
    EXPECT_NE(m[0]["id"], 0u);
    EXPECT_EQ(m[0]["index"], 44u);
    EXPECT_EQ(m[0]["start"], 7u);
    EXPECT_EQ(m[0]["kind"], 1u);
    EXPECT_EQ(m[0]["name_len"], 4u);
    bytes name(128, 0);
    memcpy(name.data(), "hits", 4);
    EXPECT_EQ(m[0].raw["name"], name);
  }
  // A program that lives on no engine, and one the kernel does not know.
  program only_re(500, 45, 2);
  EXPECT_EQ(dfw_pfe_counter_get(2, 45, nullptr, 0, 0, 0, &chain), 0);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(dfw_pfe_counter_get(2, 46, nullptr, 0, 0, 0, &chain), ENOENT);
  EXPECT_TRUE(asked(a).size() == 1 && asked(b).size() == 1) << "neither was asked";
  // The program replaced while its engines were asked: the answer is not
  // its program's, and nothing of it is kept.
  pfestat_sleeper = [&](struct pfestat_req *r, int timo) {
    prog.rec.dfw_gen++;
    return sleep_for(r, timo);
  };
  EXPECT_EQ(dfw_pfe_counter_get(2, 44, nullptr, 0, 0, 0, &chain), ENOENT);
  EXPECT_EQ(chain, nullptr);
  EXPECT_TRUE(logged("dfw_pfe_request_wait:Filter num=44, af=2 got deleted/changed\n"));
  pfestat_sleeper = [this](struct pfestat_req *r, int timo) { return sleep_for(r, timo); };
  // Outside a routing-socket request there is no request to make.
  leave();
  EXPECT_EQ(dfw_pfe_counter_get(2, 44, nullptr, 0, 0, 0, &chain), ENOMEM);
  EXPECT_TRUE(logged("dfw_pfe_async_request_alloc: pfestat info block not present\n"));
}

TEST_F(dfw_pfe_stats, PsaCountersAndLogsAskWhatTheCallerSelects) {
  engine &a = fw_engine(1);
  engine &b = fw_engine(2);
  a.s.fw_data[12] = tnp_peer::fw_counter_record("psa1", 2, 20);
  b.s.fw_data[12] = tnp_peer::fw_counter_record("psa1", 3, 30);
  a.s.fw_data[5] = pattern(136, 1);
  b.s.fw_data[5] = pattern(68, 2);
  program prog(600, 50);
  seen(prog);
  struct mbuf *chain = nullptr;
  ASSERT_EQ(dfw_pfe_psa_counter_get(2, 50, "psa1", 4, 3, 9, 0, &chain), 0);
  bytes got = chain_bytes(chain);
  m_freem(chain);
  ASSERT_EQ(got.size(), 152u);
  EXPECT_EQ(host64(got, 136), 5u);
  EXPECT_EQ(host64(got, 144), 50u);
  std::vector<rt_msg> m = asked(a);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subtype, 12);
  EXPECT_EQ(m[0]["start"], 3u);
  EXPECT_EQ(m[0]["selector"], 9u);
  EXPECT_EQ(m[0]["index"], 50u);
  EXPECT_EQ(m[0]["name_len"], 4u);
  EXPECT_EQ(m[0]["kind"], 0u);

  uint32_t count = 0;
  uint32_t time[2] = {7, 7};
  const struct timeval booted = boottime;
  boottime = {1700000000, 5};
  const int logs = dfw_pfe_log_get(2, 50, 3, &count, &chain, time);
  boottime = booted;
  ASSERT_EQ(logs, 0);
  got = chain_bytes(chain);
  m_freem(chain);
  EXPECT_EQ(got.size(), 204u) << "one engine's entries after the other's";
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(time[0], 1700000000u) << "the boot time the entries count from";
  EXPECT_EQ(time[1], 5u);
  m = asked(b);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].subtype, 5);
  EXPECT_EQ(m[1]["selector"], 3u);
  EXPECT_EQ(m[1]["index"], 50u);
  // A synchronous-only query refuses an asynchronous request.
  serve(1);
  EXPECT_EQ(dfw_pfe_log_get(2, 50, 0, &count, &chain, time), ENOMEM);
  EXPECT_EQ(time[0], 0u) << "a query not made gives no time";
  EXPECT_TRUE(logged("dfw_pfe_request_alloc: pfestat flags 0x1 unsupported\n"));
}

TEST_F(dfw_pfe_stats, ARouteClassGetAfterAClearReportsTheCountsLessTheBaseline) {
  engine &a = fw_engine(1);
  engine &b = fw_engine(2);
  std::vector<uint8_t> baseline(253 * 16, 0);
  iff_t fam = {};
  fam.iff_classstat = baseline.data();
  if (iftable[2] == nullptr) iftable[2] = itable32_create(0, 0);
  uint32_t ifl = 77;
  ASSERT_EQ(itable32_insert(iftable[2], &fam, &ifl), 0);
  // Class 130 is slot 1 of the source classes; class 128 is none of them.
  a.s.fw_data[9] = cat({tnp_peer::fw_rtclass_record(130, 1000, 2000, 7, 0xffffffff),
                        tnp_peer::fw_rtclass_record(128, 5, 6)});
  b.s.fw_data[9] = cat({tnp_peer::fw_rtclass_record(130, 1, 2, 3, 1), tnp_peer::fw_rtclass_record(128, 1, 1)});
  EXPECT_EQ(dfw_pfe_rt_stats_clear(9, 3, 77, 2, &fam), 0);
  uint64_t kept[2];
  memcpy(kept, baseline.data() + 16, 16);
  EXPECT_EQ(kept[0], 1001u);
  EXPECT_EQ(kept[1], 2002u);
  EXPECT_EQ(std::count(baseline.begin(), baseline.end(), 0), static_cast<long>(baseline.size() - 4))
      << "only slot 1 was written";
  std::vector<rt_msg> m = asked(a);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subtype, 9);
  EXPECT_EQ(m[0]["ifl"], 77u);
  EXPECT_EQ(m[0]["class"], 3u);
  EXPECT_EQ(m[0]["proto"], rt_pfe_af_to_proto(2));

  a.s.fw_data[9] = cat({tnp_peer::fw_rtclass_record(130, 1500, 2600, 7, 0xffffffff),
                        tnp_peer::fw_rtclass_record(128, 5, 6)});
  struct mbuf *answer = nullptr;
  ASSERT_EQ(dfw_pfe_rt_stats_get(9, 3, 77, 2, DFW_RC_SUB_BASELINE, &answer, &fam), 0);
  bytes got = chain_bytes(answer);
  m_freem(answer);
  ASSERT_EQ(got.size(), 336u);
  uint16_t cls;
  memcpy(&cls, got.data() + 4, 2);
  EXPECT_EQ(cls, 130);
  EXPECT_EQ(host64(got, 142), 500u);
  EXPECT_EQ(host64(got, 150), 600u);
  uint32_t w158, w162;
  memcpy(&w158, got.data() + 158, 4);
  memcpy(&w162, got.data() + 162, 4);
  EXPECT_EQ(w158, 10u);
  EXPECT_EQ(w162, 0u) << "the words add without carry";
  EXPECT_EQ(host64(got, 168 + 142), 6u) << "a class outside the subtype's range keeps its counts";
  // Without subtracting: the plain sums.
  ASSERT_EQ(dfw_pfe_rt_stats_get(9, 3, 77, 2, 0, &answer, &fam), 0);
  got = chain_bytes(answer);
  m_freem(answer);
  EXPECT_EQ(host64(got, 142), 1501u);
  itable32_remove(iftable[2], &ifl);
}

TEST_F(dfw_pfe_stats, DoesntExistAnswersTheEngineWithNothingOtherErrorsAwaitTheTimeout) {
  engine &a = fw_engine(1);
  a.s.mode = tnp_peer::stats_script::error_byte;
  a.s.error = 7;
  iff_t fam = {};
  struct mbuf *answer = nullptr;
  EXPECT_EQ(dfw_pfe_rt_stats_get(10, 4, 78, 2, 0, &answer, &fam), 0);
  EXPECT_EQ(answer, nullptr);
  a.s.error = 4;
  pfestat_timo_lifetime = 1;
  EXPECT_EQ(dfw_pfe_rt_stats_get(10, 4, 78, 2, 0, &answer, &fam), ETIMEDOUT);
  EXPECT_TRUE(logged("DFW_PFE: msg type 11 subtype 10 opcode 161 failed (err 4)\n"));
  // A reply of a subtype that is no statistics reply.
  bytes reply(8, 0);
  EXPECT_EQ(from_engine(a, tnp_peer::ipc_packet(kFw, 1, reply)), EOPNOTSUPP);
  EXPECT_TRUE(logged("dfw_pfe_msg_relay: msg subtype 1 not supported for relay\n"));
}

TEST_F(dfw_pfe_stats, ResetsGoToTheEnginesOfTheRecordAndAwaitNoReply) {
  engine &a = fw_engine(1);
  // Nothing installed: nothing to reset.
  EXPECT_EQ(dfw_pfe_counter_reset(2, 0, nullptr, 0), 0);
  EXPECT_TRUE(asked(a).empty());
  program first(500, 60), second(500, 61), only_re(500, 62, 2);
  seen(first);
  seen(second);
  EXPECT_EQ(dfw_pfe_counter_reset(2, 0, nullptr, 0), 0);
  EXPECT_EQ(dfw_pfe_psa_reset(2, 61, "cnt", 3), 0);
  EXPECT_EQ(dfw_pfe_psa_reset(2, 62, "cnt", 3), 0) << "a program on no engine";
  EXPECT_EQ(dfw_pfe_counter_reset(2, 63, nullptr, 0), ENOENT);
  std::vector<rt_msg> m = asked(a);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].subtype, 7);
  EXPECT_EQ(m[0]["index"], 0u);
  EXPECT_EQ(m[0]["name_len"], 0u);
  EXPECT_EQ(m[0]["all"], 1u);
  EXPECT_EQ(m[1].subtype, 13);
  EXPECT_EQ(m[1]["index"], 61u);
  EXPECT_EQ(m[1]["name_len"], 3u);
  EXPECT_EQ(m[1]["all"], 0u);
  EXPECT_EQ(m[1].raw["name"][2], 't');
  for (struct pfestat_req *r : pfestat_table) EXPECT_EQ(r, nullptr) << "no reply is awaited";
}

TEST_F(dfw_pfe_stats, AnAsynchronousQueryAnswersItsSocketLaterOrLosesIt) {
  engine &a = fw_engine(1);
  engine &b = fw_engine(2);
  a.s.fw_data[6] = tnp_peer::fw_counter_record("hits", 10, 100);
  b.s.fw_data[6] = tnp_peer::fw_counter_record("hits", 5, 50);
  a.s.late_ms = b.s.late_ms = 30;
  program prog(600, 70);
  seen(prog);
  serve(1);
  struct mbuf *chain = nullptr;
  ASSERT_EQ(dfw_pfe_counter_get(2, 70, nullptr, 0, 0, 0, &chain), EAGAIN);
  EXPECT_EQ(chain, nullptr);
  EXPECT_TRUE(rtst::Rts::records(w_).empty());
  leave();
  advance(80);
  std::vector<bytes> got = rtst::Rts::records(w_);
  ASSERT_EQ(got.size(), 1u);
  const bytes &r = got[0];
  ASSERT_EQ(r.size(), RTS_DFWS_FIXLEN + 152u);
  EXPECT_EQ(rtst::hdr_of(r).rtm_seq, 31u);
  EXPECT_EQ(rtst::hdr_of(r).rtm_type, RTS_DFWS_MSGTYPE);
  uint32_t index;
  memcpy(&index, r.data() + 28, 4);
  EXPECT_EQ(index, 70u);
  EXPECT_EQ(r[50], 1) << "the program's targets";
  EXPECT_EQ(host64(r, RTS_DFWS_FIXLEN + 136), 15u);
  EXPECT_EQ(host64(r, RTS_DFWS_FIXLEN + 144), 150u);

  // Asked again; the socket is closed and another opened before the
  // engines answer.
  serve(1);
  ASSERT_EQ(dfw_pfe_counter_get(2, 70, nullptr, 0, 0, 0, &chain), EAGAIN);
  leave();
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
  w_ = rts();
  advance(80);
  EXPECT_TRUE(logged("dfw_pfe_request_postprocess: lost our socket"));
  EXPECT_TRUE(rtst::Rts::records(w_).empty());
  for (struct pfestat_req *q : pfestat_table) EXPECT_EQ(q, nullptr) << "the request went by itself";
}

}  // namespace
}  // namespace tnpt
