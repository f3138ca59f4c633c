// SACK on connections made by hand: the receiver's report of out-of-order
// blocks, and the sender's scoreboard driven by random ACKs, SACK blocks
// and retransmissions beside a byte-map model of what the peer holds, the
// hole limits, the cross-check of the cached next hole with its two log
// lines, moving snd_nxt out of SACKed data and the partial ACK.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "tcp_conn.h"

using namespace tcpt;

namespace {

using hole_queue = tailq<sackhole, &sackhole::scblink>;

// Half-open. The tests use it both for raw sequence numbers and for offsets from a base, so check
// which one a table holds before adding a row.
struct range {
  uint32_t start, end;
  bool operator==(const range &) const = default;
};
struct hole_view {
  uint32_t start, end, rxmit;
  bool operator==(const hole_view &) const = default;
};

// Both printers sit in the namespace of their types, so gtest finds them by argument-dependent
// lookup and a failed comparison shows intervals, not raw bytes.
std::ostream &operator<<(std::ostream &os, const range &r) { return os << "[" << r.start << "," << r.end << ")"; }
std::ostream &operator<<(std::ostream &os, const hole_view &h) {
  return os << "[" << h.start << "," << h.end << ") rxmit " << h.rxmit;
}

class tcp_sack_t : public tcp_test {
 protected:
  void SetUp() override {
    tcp_test::SetUp();
    globalholes_ = tcp_sack_globalholes;
    maxholes_ = tcp_sack_maxholes;
    // Starts each test with an empty log, so that checks for exact log lines see only what the
    // test itself caused.
    kmem::log().clear();
  }
  void TearDown() override {
    tcp_sack_maxholes = maxholes_;
    tcp_test::TearDown();
    // Compared after the base teardown, so holes it releases do not count as leaks. A test that
    // keeps holes on a connection should free them itself.
    EXPECT_EQ(tcp_sack_globalholes, globalholes_) << "holes leaked";
  }

  // A sender with `window` bytes outstanding from kBase.
  struct tcpcb *sender(uint32_t window = kWindow) {
    struct tcpcb *tp = conn();
    tp->sack_enable = 1;
    tp->snd_una = tp->snd_nxt = kBase;
    tp->snd_max = kBase + window;
    tp->snd_fack = kBase;
    return tp;
  }

  // An ACK carrying the given blocks, as input hands it to the scoreboard.
  void ack(struct tcpcb *tp, uint32_t ack, const std::vector<range> &blocks) {
    // The buffer is a member because to_sacks points into it. Each block takes 8 bytes, start then
    // end in network byte order, written with memcpy because a byte vector is not typed as 32-bit
    // words.
    option_.assign(8 * blocks.size(), 0);
    for (size_t i = 0; i < blocks.size(); i++) {
      uint32_t s = htonl(blocks[i].start), e = htonl(blocks[i].end);
      memcpy(&option_[8 * i], &s, 4);
      memcpy(&option_[8 * i + 4], &e, 4);
    }
    struct tcpopt to = {};
    to.to_nsacks = static_cast<uint8_t>(blocks.size());
    to.to_sacks = option_.data();
    tcp_sack_doack(tp, &to, ack);
    // snd_una moves only after the scoreboard has run, which therefore still sees the old value
    // and can tell whether this ACK is new. Moving it first would make every ACK look like a
    // repeat.
    if (SEQ_GT(ack, tp->snd_una)) tp->snd_una = ack;
  }

  static std::vector<hole_view> holes_of(struct tcpcb *tp) {
    std::vector<hole_view> out;
    for (struct sackhole *h : iterate(hole_queue::of(tp->snd_holes))) out.push_back({h->start, h->end, h->rxmit});
    // Each read of the list also checks the connection's own hole counter, so a test that looks at
    // the holes covers the count as well.
    EXPECT_EQ(tp->snd_numholes, static_cast<int>(out.size()));
    return out;
  }

  static std::vector<range> report_of(struct tcpcb *tp) {
    std::vector<range> out;
    for (int i = 0; i < tp->rcv_numsacks; i++) out.push_back({tp->sackblks[i].start, tp->sackblks[i].end});
    return out;
  }

  static constexpr uint32_t kBase = 0xfffff000;  // the window wraps
  // Sequence 0 falls at offset 4096, so snd_max, at offset 6400, is 2304 as a number. Tests with
  // offsets on both sides of 4096 need wrapping comparisons; the 640 bytes of the random test stay
  // below the wrap.
  static constexpr uint32_t kWindow = 6400;

 private:
  std::vector<uint8_t> option_;
  int globalholes_, maxholes_;
};

// What the scoreboard should know, byte by byte from kBase: the bytes the
// peer holds by SACK, the bytes resent, the cumulative ACK and snd_fack.
struct model {
  // Bits below una are left stale, which is harmless because holes() starts reading at una.
  std::vector<bool> sacked, resent;
  uint32_t una = 0, fack = 0;  // offsets from kBase
  uint32_t max;

  explicit model(uint32_t window) : sacked(window), resent(window), max(window) {}

  // Holes are not stored but derived: each run of bytes without SACK between una and fack is one.
  // With una 0, fack 50, [20,30) and [40,50) SACKed and [0,10) resent, the result is [0,20) rxmit
  // 10 and [30,40) rxmit 30.
  std::vector<hole_view> holes(uint32_t base) const {
    std::vector<hole_view> out;
    for (uint32_t i = una; i < fack;) {
      if (sacked[i]) {
        i++;
        continue;
      }
      uint32_t s = i;
      while (i < fack && !sacked[i]) i++;
      // Only the resent bytes at the front of the hole count. If [0,15) was resent and [5,10) is
      // then SACKed, the hole splits into [0,5) with rxmit 5 and a second one from 10 with rxmit
      // 15.
      uint32_t r = s;
      while (r < i && resent[r]) r++;
      out.push_back({base + s, base + i, base + r});
    }
    return out;
  }
  // The counterpart of sack_bytes_rexmit. Resent bytes drop out of the sum once a SACK or the
  // cumulative ACK takes them out of a hole.
  int bytes_resent() const {
    int n = 0;
    for (const hole_view &h : holes(0)) n += static_cast<int>(h.rxmit - h.start);
    return n;
  }

  // Blocks are offsets; only those wholly above the ACK and within what
  // was sent count.
  void on_ack(uint32_t ack, const std::vector<range> &blocks) {
    std::vector<range> used;
    for (const range &b : blocks)
      if (b.end > b.start && b.start > una && b.start > ack && b.end <= max) used.push_back(b);
    // Taken before any byte is marked, since the new blocks would change the answer. The
    // scoreboard can be empty while una is below fack: that happens when the ACK lands inside
    // SACKed data.
    bool had_holes = !holes(0).empty();
    if (used.empty() && !(had_holes && ack > una)) {
      una = std::max(una, ack);
      return;
    }
    if (!had_holes) {
      // An empty scoreboard keeps nothing of what lay above snd_fack.
      fack = std::max(una, ack);
      // Say una is 20, fack 30 and [20,30) is SACKed, so there is no hole. A block [50,60) then
      // takes fack back to 20 before raising it to 60, and the new hole is [20,50), not [30,50).
      for (uint32_t i = fack; i < max; i++) sacked[i] = resent[i] = false;
    }
    for (const range &b : used) {
      for (uint32_t i = b.start; i < b.end; i++) sacked[i] = true;
      fack = std::max(fack, b.end);
    }
    // An ACK beyond the highest SACKed byte pulls fack along, so una does not overtake it here.
    // Without earlier holes the reset above has already done this.
    if (had_holes) fack = std::max(fack, ack);
    if (ack > una) una = ack;
  }
};

TEST_F(tcp_sack_t, TheReportPutsTheNewestBlockFirstAndKeepsSix) {
  struct step {
    uint32_t rcv_nxt_advance;
    range received;
  };
  struct row {
    const char *what;
    std::vector<step> steps;
    std::vector<range> report;  // offsets from the first rcv_nxt
  };
  const row rows[] = {
      {"a seventh block drops the oldest",
       {{0, {100, 110}}, {0, {200, 210}}, {0, {300, 310}}, {0, {400, 410}}, {0, {500, 510}}, {0, {600, 610}},
        {0, {700, 710}}},
       {{700, 710}, {600, 610}, {500, 510}, {400, 410}, {300, 310}, {200, 210}}},
      {"touching blocks merge", {{0, {100, 110}}, {0, {110, 120}}}, {{100, 120}}},
      {"a block bridging two merges all three",
       {{0, {100, 110}}, {0, {200, 210}}, {0, {300, 310}}, {0, {105, 205}}},
       {{100, 210}, {300, 310}}},
      {"a block merged keeps the others in their order",
       {{0, {100, 110}}, {0, {200, 210}}, {0, {300, 310}}, {0, {195, 200}}},
       {{195, 210}, {300, 310}, {100, 110}}},
      {"in-order data is not reported and blocks below rcv_nxt go",
       {{0, {100, 110}}, {0, {200, 210}}, {150, {0, 150}}},
       {{200, 210}}},
      {"a block rcv_nxt reached is forgotten, a later one kept", {{0, {100, 110}}, {120, {300, 310}}}, {{300, 310}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct tcpcb *tp = conn();
    const uint32_t base = tp->rcv_nxt;
    for (const step &s : r.steps) {
      // rcv_nxt moves before the update, as the list is judged against the new value. In the
      // in-order row it stands at 150 when [0,150) arrives, so neither that block nor [100,110) is
      // reported and only [200,210) remains.
      tp->rcv_nxt += s.rcv_nxt_advance;
      tcp_update_sack_list(tp, base + s.received.start, base + s.received.end);
    }
    std::vector<range> want;
    for (const range &b : r.report) want.push_back({base + b.start, base + b.end});
    EXPECT_EQ(report_of(tp), want);
  }

  struct tcpcb *tp = conn();
  tcp_update_sack_list(tp, tp->rcv_nxt + 10, tp->rcv_nxt + 20);
  tcp_clean_sackreport(tp);
  EXPECT_EQ(tp->rcv_numsacks, 0);
  // Checks that the slots themselves are cleared, not just the count; the OR is zero only if both
  // ends are.
  for (const struct sackblk &b : tp->sackblks) EXPECT_EQ(b.start | b.end, 0u);
}

TEST_F(tcp_sack_t, RandomAcksAndRetransmissionsKeepTheScoreboardWithTheModel) {
  for (unsigned seed = 1; seed <= 24; seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // Both bounds are inclusive, so pick(0, 3) == 0 holds one time in four.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // 64 segments of 10 bytes: small enough for the byte map.
    constexpr int kSeg = 10;
    constexpr uint32_t kSent = 64 * kSeg;
    struct tcpcb *tp = sender(kSent);
    model m(kSent);
    const int globalholes = tcp_sack_globalholes;
    // Stops at the first mismatch, because once model and scoreboard differ the later steps would
    // only repeat the failure.
    for (int step = 0; step < 300 && !HasFailure(); step++) {
      if (pick(0, 3) == 0 && m.una < m.fack) {
        // Output resends from the next hole.
        int bytes = -1;
        struct sackhole *h = tcp_sack_output(tp, &bytes);
        std::vector<hole_view> mh = m.holes(kBase);
        const hole_view *want = nullptr;
        int want_bytes = 0;
        for (const hole_view &v : mh) {
          // The expected count covers holes up to and including the one chosen, not those after
          // it. With [0,20) fully resent and 4 bytes resent of [30,40), it is 24 whatever [50,60)
          // holds.
          want_bytes += static_cast<int>(v.rxmit - v.start);
          if (v.rxmit != v.end) {
            want = &v;
            break;
          }
        }
        if (want == nullptr) {
          EXPECT_EQ(h, nullptr);
        } else {
          ASSERT_NE(h, nullptr);
          EXPECT_EQ((hole_view{h->start, h->end, h->rxmit}), *want);
        }
        EXPECT_EQ(bytes, want_bytes);
        if (h == nullptr) continue;
        // Lengths from 1 to 25 are not tied to the 10-byte segments, so rxmit often stops inside
        // one and later blocks split partly resent holes.
        uint32_t len = std::min<uint32_t>(static_cast<uint32_t>(pick(1, 25)), h->end - h->rxmit);
        // The model is marked first, because the range is read from h->rxmit, which the next
        // statement moves.
        for (uint32_t i = h->rxmit - kBase; i < h->rxmit - kBase + len; i++) m.resent[i] = true;
        h->rxmit += len;
        // The test stands in for the sender here: it advances rxmit and the byte count by the same
        // amount. If they drifted apart, the next tcp_sack_output would log a mismatch and fail
        // the empty-log check below.
        tp->sack_bytes_rexmit += static_cast<int>(len);
        continue;
      }
      uint32_t a = m.una;
      if (pick(0, 2) == 0) a = std::min<uint32_t>(kSent, m.una + kSeg * static_cast<uint32_t>(pick(1, 4)));
      // Blocks now and then below the window, reversed or beyond what was
      // sent; the model sees those below kBase not at all, as offsets
      // cannot hold them.
      std::vector<range> offsets, wire;
      for (int n = pick(0, 4); n > 0; n--) {
        int s = pick(-3, 66) * kSeg;
        int e = s + pick(-1, 8) * kSeg;
        wire.push_back({kBase + static_cast<uint32_t>(s), kBase + static_cast<uint32_t>(e)});
        // Nothing is lost by leaving these out: a block starting before kBase is below snd_una,
        // and one ending before kBase from a start at or above it is reversed, so the scoreboard
        // ignores both.
        if (s >= 0 && e >= 0) offsets.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(e)});
      }
      m.on_ack(a, offsets);
      ack(tp, kBase + a, wire);
      EXPECT_EQ(holes_of(tp), m.holes(kBase)) << "after step " << step;
      EXPECT_EQ(tp->snd_fack, kBase + m.fack);
      EXPECT_EQ(tp->sack_bytes_rexmit, m.bytes_resent());
    }
    EXPECT_EQ(tcp_sack_globalholes, globalholes + tp->snd_numholes);
    EXPECT_TRUE(kmem::log().empty()) << kmem::log().front().second;
    tcp_free_sackholes(tp);
    EXPECT_EQ(tp->snd_holes.tqh_first, nullptr);
    EXPECT_EQ(tp->sack_bytes_rexmit, 0);
    EXPECT_EQ(tcp_sack_globalholes, globalholes);
  }
}

TEST_F(tcp_sack_t, BlocksOutsideTheSentDataAreIgnored) {
  struct row {
    const char *what;
    range block;  // offsets from kBase; snd_una is at 1000
  };
  const row rows[] = {
      {"at snd_una", {500, 1000}},         {"below snd_una", {200, 600}},
      {"starting at snd_una", {1000, 1500}}, {"ending past snd_max", {6000, kWindow + 100}},
      {"starting at snd_max", {kWindow, kWindow + 100}}, {"empty", {3000, 3000}},
      {"reversed", {3100, 3000}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct tcpcb *tp = sender();
    ack(tp, kBase + 1000, {{kBase + 2000, kBase + 2500}});
    const std::vector<hole_view> before = holes_of(tp);
    ASSERT_EQ(before, (std::vector<hole_view>{{kBase + 1000, kBase + 2000, kBase + 1000}}));
    // The ACK number repeats, so a change could come only from the block. A block reaching past
    // snd_max is dropped whole, not trimmed to fit.
    ack(tp, kBase + 1000, {{kBase + r.block.start, kBase + r.block.end}});
    EXPECT_EQ(holes_of(tp), before);
    EXPECT_EQ(tp->snd_fack, kBase + 2500);
    tcp_free_sackholes(tp);
  }
}

TEST_F(tcp_sack_t, AHoleLimitRefusesHolesButSndFackStillAdvances) {
  tcp_sack_maxholes = 1;
  struct tcpcb *tp = sender();
  ack(tp, kBase, {{kBase + 1000, kBase + 1100}});
  const std::vector<hole_view> one = {{kBase, kBase + 1000, kBase}};
  EXPECT_EQ(holes_of(tp), one);
  EXPECT_EQ(tcpstat.sack_hole_limit, 0u);

  // The highest block needs a second hole; the block below it that
  // reaches past snd_fack still moves it.
  ack(tp, kBase, {{kBase + 1050, kBase + 1500}, {kBase + 2000, kBase + 2100}});
  EXPECT_EQ(tcpstat.sack_hole_limit, 1u);
  EXPECT_EQ(holes_of(tp), one);
  EXPECT_EQ(tp->snd_fack, kBase + 1500);

  // A block inside the hole would split it: the hole stays whole.
  ack(tp, kBase, {{kBase + 400, kBase + 500}});
  // Splitting [0,1000) around [400,500) would need a second hole. The refused block leaves no
  // trace, so those 100 bytes still count as missing.
  EXPECT_EQ(tcpstat.sack_hole_limit, 2u);
  EXPECT_EQ(holes_of(tp), one);

  // The global limit refuses the same way.
  tcp_sack_maxholes = 128;
  const int saved = tcp_sack_globalmaxholes;
  // Setting the global limit to the current count leaves no room at all, while the connection's
  // own limit of 128 would still allow a hole.
  tcp_sack_globalmaxholes = tcp_sack_globalholes;
  ack(tp, kBase, {{kBase + 1400, kBase + 1600}, {kBase + 3000, kBase + 3100}});
  // Put back here because TearDown restores only tcp_sack_maxholes.
  tcp_sack_globalmaxholes = saved;
  EXPECT_EQ(tcpstat.sack_hole_limit, 3u);
  EXPECT_EQ(holes_of(tp), one);
  EXPECT_EQ(tp->snd_fack, kBase + 1600);

  // With room again the next block beyond snd_fack gets its hole.
  ack(tp, kBase, {{kBase + 3000, kBase + 3100}});
  // The new hole starts at 1600, where the refused ACK had left snd_fack, so the bytes from 1100
  // up to there are not in any hole.
  EXPECT_EQ(holes_of(tp), (std::vector<hole_view>{one[0], {kBase + 1600, kBase + 3000, kBase + 1600}}));
  tcp_free_sackholes(tp);
}

TEST_F(tcp_sack_t, ACachedHoleThatDisagreesWithTheScanIsLoggedAndTheScanWins) {
  struct tcpcb *tp = sender();
  ack(tp, kBase, {{kBase + 1000, kBase + 1100}, {kBase + 2000, kBase + 2100}});
  std::vector<hole_view> h = holes_of(tp);
  ASSERT_EQ(h.size(), 2u);
  struct sackhole *first = tp->snd_holes.tqh_first, *second = hole_queue::next(first);
  // Pretends the first 300 bytes of the hole [0,1000) were resent; the byte count is raised to
  // match, so that only the rows below bring in a disagreement.
  first->rxmit += 300;
  tp->sack_bytes_rexmit = 300;

  struct row {
    const char *what;
    struct sackhole *cached;
    int cached_bytes;
    std::vector<std::string> lines;
  };
  const std::string hole_line = "tcp_sack_output: Computed sack hole not the same as cached value\n";
  const row rows[] = {
      {"both agree", first, 300, {}},
      {"another hole cached", second, 300, {hole_line}},
      {"another count cached", first, 200,
       {"tcp_sack_output: Computed sack_bytes_retransmitted (300) not the same as cached value (200)\n"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    kmem::log().clear();
    // Both cached values are set for each row, so no row depends on what the previous call left in
    // them.
    tp->sack_nexthole = r.cached;
    tp->sack_bytes_rexmit = r.cached_bytes;
    int bytes = -1;
    EXPECT_EQ(tcp_sack_output(tp, &bytes), first);
    EXPECT_EQ(bytes, 300);
    std::vector<std::string> got;
    for (auto &[pri, text] : kmem::log()) {
      EXPECT_EQ(pri, 3);
      got.push_back(text);
    }
    EXPECT_EQ(got, r.lines);
  }

  // A hole whose resent part lies below snd_una is passed over, and its
  // bytes are not counted.
  kmem::log().clear();
  // With rxmit at 300 and snd_una at 500, the first hole's resend point is already acknowledged.
  // The scan goes on to the second hole, where nothing has been resent.
  tp->snd_una = first->start + 500;
  tp->sack_nexthole = second;
  tp->sack_bytes_rexmit = 0;
  int bytes = -1;
  EXPECT_EQ(tcp_sack_output(tp, &bytes), second);
  EXPECT_EQ(bytes, 0);
  EXPECT_TRUE(kmem::log().empty());
  tcp_free_sackholes(tp);
}

TEST_F(tcp_sack_t, AdjustMovesSndNxtOutOfSackedData) {
  struct row {
    uint32_t snd_nxt, want;  // offsets; holes [1000,2000) and [3000,4000), snd_fack 5000
  };
  const row rows[] = {
      {500, 500}, {1500, 1500}, {2000, 3000}, {2500, 3000}, {3500, 3500}, {4000, 5000}, {4500, 5000}, {5000, 5000},
      {5500, 5500},
  };
  struct tcpcb *tp = sender();
  ack(tp, kBase + 1000, {{kBase + 2000, kBase + 3000}, {kBase + 4000, kBase + 5000}});
  ASSERT_EQ(holes_of(tp).size(), 2u);
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "snd_nxt " << r.snd_nxt);
    // A hole's end already counts as SACKed data: 2000 moves to the next hole at 3000, and 4000,
    // with no hole after it, to snd_fack at 5000, across the sequence wrap. Positions inside a
    // hole, below the first or from snd_fack on stay.
    tp->snd_nxt = kBase + r.snd_nxt;
    tcp_sack_adjust(tp);
    EXPECT_EQ(tp->snd_nxt, kBase + r.want);
  }
  tcp_free_sackholes(tp);
  // With the holes still in place this position would have moved to 3000.
  tp->snd_nxt = kBase + 2500;
  tcp_sack_adjust(tp);
  EXPECT_EQ(tp->snd_nxt, kBase + 2500) << "no holes, nothing moves";
}

TEST_F(tcp_sack_t, APartialAckOpensTheWindowByWhatLeftAndSends) {
  // Acknowledging 2500 bytes, more than two segments, allows two more: 3000 + 2000 + 2000 = 7000.
  // Exactly 2000 allows one, giving 6000. In the last row the 7000 is cut to the ssthresh of 5000.
  struct row {
    uint32_t acked, ssthresh, cwnd;
  };
  // cwnd = (snd_nxt - sack_newdata) 3000 + resent 2000 + 1 or 2 segments of
  // 1000, at most ssthresh.
  const row rows[] = {{2500, 10000, 7000}, {2000, 10000, 6000}, {2500, 5000, 5000}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "acked " << r.acked << " ssthresh " << r.ssthresh);
    struct tcpcb *tp = conn();
    tp->sack_enable = 1;
    tp->maxseg = 1000;
    tp->sack_newdata = tp->snd_nxt - 3000;
    // Places snd_una 3000 bytes before sack_newdata, so that acknowledging 2500 still falls 500
    // short of it and the ACK is partial.
    tp->snd_una = tp->snd_nxt - 6000;
    tp->sack_bytes_rexmit = 2000;
    tp->snd_ssthresh = r.ssthresh;
    // Nonzero, so that the check for 0 afterwards proves the running measurement was dropped.
    tp->rtttime = 5;
    callout_reset(tp->rexmt_timer, 100, tcp_timer_rexmt, tp);
    // Discards anything sent earlier, so a segment found after the call must come from it.
    clear_sent();
    struct tcphdr th = {};
    th.th_ack = tp->snd_una + r.acked;
    tcp_sack_partialack(tp, &th);
    EXPECT_EQ(tp->snd_cwnd, r.cwnd);
    EXPECT_EQ(tp->rtttime, 0u);
    EXPECT_FALSE(tp->flags & TCB_ACKNOW) << "output ran";
    EXPECT_FALSE(sent().empty());
  }
}

}  // namespace
