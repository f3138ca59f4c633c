// TCP segment reassembly on connections made by hand: overlaps trimmed on
// both sides with the bytes that reach the socket checked against their
// sequence numbers, the per-connection and global limits with the segment
// at rcv_nxt still taken, room taken from the largest queue when the
// allowance is full, queues that waited long given back, a queued
// FIN, no delivery before ESTABLISHED, and queued segments freed when the
// connection goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <utility>
#include <vector>

#include "netinet/in_pcb.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "tcp_conn.h"

extern char *kern_envp;

using namespace tcpt;

namespace {

// The byte a segment carries at sequence number s: the data of every
// segment is cut from one stream, so a wrong trim shows in the bytes.
uint8_t byte_at(uint32_t s) { return static_cast<uint8_t>(s * 7 + 3); }

class tcp_reass_t : public tcp_test {
 protected:
  void SetUp() override {
    tcp_test::SetUp();
    qsize_ = tcp_reass_qsize;
    overflows_ = tcp_reass_overflows;
    maxseg_ = tcp_reass_maxseg;
    maxqlen_ = tcp_reass_maxqlen;
  }
  void TearDown() override {
    tcp_reass_maxseg = maxseg_;
    tcp_reass_maxqlen = maxqlen_;
    for (struct socket &so : sockets_) sbflush(&so.so_rcv);
    tcp_test::TearDown();
    EXPECT_EQ(tcp_reass_qsize, qsize_) << "queue entries leaked";
  }

  // Hands data [rcv_nxt + off, + len) to the queue; returns the FIN result
  // and leaves the length the queue reported in last_len.
  int seg(struct tcpcb *tp, uint32_t off, int len, uint8_t flags = TH_ACK) {
    uint32_t seq = tp->rcv_nxt + off;
    struct tcphdr &th = headers_.emplace_back();
    th.th_seq = seq;
    th.th_flags = flags;
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    m->m_len = 0;
    m->m_pkthdr.len = 0;
    std::vector<uint8_t> b(static_cast<size_t>(len));
    for (int i = 0; i < len; i++) b[static_cast<size_t>(i)] = byte_at(seq + static_cast<uint32_t>(i));
    EXPECT_EQ(m_append(m, len, b.data()), 1);
    last_len = len;
    return tcp_reass(tp, &th, &last_len, m);
  }

  // The queue as (offset from base, length) pairs.
  static std::vector<std::pair<uint32_t, int>> queue_of(struct tcpcb *tp, uint32_t base) {
    std::vector<std::pair<uint32_t, int>> out;
    for (struct tseg_qent *q : iterate(tseg_queue::of(tp->reass_queue))) {
      out.emplace_back(q->tqe_th->th_seq - base, q->tqe_len);
      EXPECT_EQ(q->tqe_m->m_pkthdr.len, q->tqe_len);
    }
    return out;
  }

  // The bytes the socket holds, checked to be the stream from `from` on.
  static uint32_t delivered(struct tcpcb *tp, uint32_t from) {
    struct sockbuf *sb = &socket_of(tp)->so_rcv;
    std::vector<uint8_t> b(sb->sb_cc);
    if (sb->sb_cc != 0) m_copydata(sb->sb_mb, 0, static_cast<int>(sb->sb_cc), b.data());
    for (size_t i = 0; i < b.size(); i++)
      if (b[i] != byte_at(from + static_cast<uint32_t>(i))) {
        ADD_FAILURE() << "byte " << i << " of the stream is wrong";
        break;
      }
    return sb->sb_cc;
  }

  int last_len = 0;

 private:
  std::deque<struct tcphdr> headers_;
  int qsize_, overflows_, maxseg_, maxqlen_;
};

TEST_F(tcp_reass_t, OverlapsAreTrimmedAndTheRunReachesTheSocketIntact) {
  struct row {
    const char *what;
    std::vector<std::pair<uint32_t, int>> queued;
    std::pair<uint32_t, int> arriving;
    std::vector<std::pair<uint32_t, int>> after;
    uint32_t dup_segs, dup_bytes, ooo_bytes;
  };
  const row rows[] = {
      {"inside a queued segment: a duplicate", {{10, 10}}, {12, 6}, {{10, 10}}, 1, 6, 10},
      {"the same segment again", {{10, 10}}, {10, 10}, {{10, 10}}, 1, 10, 10},
      {"covering two queued segments replaces them", {{10, 10}, {30, 10}}, {5, 40}, {{5, 40}}, 0, 0, 60},
      {"its front already queued", {{10, 10}}, {15, 15}, {{10, 10}, {20, 10}}, 0, 0, 20},
      {"its end overlapping the next", {{20, 10}}, {10, 15}, {{10, 15}, {25, 5}}, 0, 0, 25},
      {"both ends overlapping", {{5, 10}, {25, 10}}, {10, 20}, {{5, 10}, {15, 15}, {30, 5}}, 0, 0, 35},
      {"a gap on each side", {{5, 5}, {30, 5}}, {15, 5}, {{5, 5}, {15, 5}, {30, 5}}, 0, 0, 15},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct tcpcb *tp = conn();
    const uint32_t base = tp->rcv_nxt;
    tcpstat = {};
    for (auto [off, len] : r.queued) EXPECT_EQ(seg(tp, off, len), 0);
    EXPECT_EQ(seg(tp, r.arriving.first, r.arriving.second), 0);
    EXPECT_EQ(queue_of(tp, base), r.after);
    EXPECT_EQ(tp->reass_count, static_cast<int>(r.after.size()));
    EXPECT_EQ(tcpstat.dup_segs, r.dup_segs);
    EXPECT_EQ(tcpstat.dup_bytes, r.dup_bytes);
    EXPECT_EQ(tcpstat.ooo_bytes, r.ooo_bytes);
    EXPECT_EQ(delivered(tp, base), 0u);

    // Filling the gaps, the one at rcv_nxt last, delivers one intact run
    // made of the trimmed pieces.
    std::vector<std::pair<uint32_t, int>> gaps;
    uint32_t end = 0;
    for (auto [off, len] : r.after) {
      if (off > end) gaps.emplace_back(end, static_cast<int>(off - end));
      end = off + static_cast<uint32_t>(len);
    }
    for (size_t i = gaps.size(); i-- > 0;) EXPECT_EQ(seg(tp, gaps[i].first, gaps[i].second), 0);
    EXPECT_EQ(tp->rcv_nxt, base + end);
    EXPECT_EQ(delivered(tp, base), end);
    EXPECT_EQ(tp->reass_count, 0);
    EXPECT_EQ(tp->reass_queue.lh_first, nullptr);
  }
}

// A connection queues its limit (48) or a quarter of the system's
// allowance, whichever is less, so that a few cannot take it all; the
// system's allowance stops what several connections queue together.
TEST_F(tcp_reass_t, AFullQueueRefusesMoreButTakesTheSegmentAtRcvNxt) {
  struct row {
    const char *what;
    int allowance;  // the system's, beyond what is queued already
    int others;     // connections that queue their share first
    int queued;
  };
  const row rows[] = {
      {"the connection's 48", 400, 0, 48},
      {"a quarter of a smaller allowance", 100, 0, 25},
      {"the global limit", 20, 3, 4},
  };
  uint16_t port = 6000;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    tcp_reass_maxseg = tcp_reass_qsize + r.allowance;
    std::vector<struct tcpcb *> made;
    for (int o = 0; o < r.others; o++) {
      struct tcpcb *other = made.emplace_back(conn(TCPS_ESTABLISHED, port++));
      for (int i = 0; i < tcp_reass_share(); i++) seg(other, static_cast<uint32_t>(10 + 20 * i), 10);
      EXPECT_EQ(other->reass_count, tcp_reass_share());
    }
    struct tcpcb *tp = made.emplace_back(conn(TCPS_ESTABLISHED, port++));
    const uint32_t base = tp->rcv_nxt;
    const int qsize = tcp_reass_qsize, overflows = tcp_reass_overflows;
    tcpstat = {};
    for (int i = 0; i < r.queued; i++) seg(tp, static_cast<uint32_t>(10 + 20 * i), 10);
    EXPECT_EQ(tp->reass_count, r.queued);
    EXPECT_EQ(tcp_reass_qsize, qsize + r.queued);
    EXPECT_EQ(tcpstat.reass_overflow_drops, 0u);

    EXPECT_EQ(seg(tp, static_cast<uint32_t>(10 + 20 * r.queued), 10), 0);
    EXPECT_EQ(last_len, 0) << "a refused segment reports no data";
    EXPECT_EQ(tp->reass_count, r.queued);
    EXPECT_EQ(tcp_reass_overflows, overflows + 1);
    EXPECT_EQ(tcpstat.reass_overflow_drops, 1u);

    // The segment at rcv_nxt fills the first gap; the next one waits.
    EXPECT_EQ(seg(tp, 0, 10), 0);
    EXPECT_EQ(last_len, 10);
    EXPECT_EQ(tp->rcv_nxt, base + 20);
    EXPECT_EQ(delivered(tp, base), 20u);
    EXPECT_EQ(tp->reass_count, r.queued - 1);
    EXPECT_EQ(tcp_reass_qsize, qsize + r.queued - 1);
    for (struct tcpcb *c : made) (void)tcp_close(c);
  }
}

// Once a segment is refused for the system's allowance, the slow timer
// takes the segments of every queue whose oldest waited longer than
// net.inet.tcp.reass.maxage; younger queues keep theirs, and without a
// refusal nothing is taken.
TEST_F(tcp_reass_t, QueuesThatWaitedLongGiveTheirSegmentsBackOnceOthersAreRefused) {
  const int maxage = tcp_reass_maxage, aged = tcp_reass_aged;
  tcp_reass_maxage = 2;
  tcp_reass_maxseg = tcp_reass_qsize + 20;  // a share of 5
  struct tcpcb *old = conn(TCPS_ESTABLISHED, 6100);
  for (uint32_t i = 0; i < 5; i++) seg(old, 10 + 20 * i, 10);
  ticks += 3 * hz;
  std::vector<struct tcpcb *> young;
  for (uint16_t p = 6101; p <= 6103; p++) {
    young.push_back(conn(TCPS_ESTABLISHED, p));
    for (uint32_t i = 0; i < 5; i++) seg(young.back(), 10 + 20 * i, 10);
  }
  EXPECT_EQ(young.back()->reass_count, 4) << "the allowance is full";
  {
    mtx_guard g(&tcbinfo.mtx);
    tcp_reass_age();
  }
  EXPECT_EQ(old->reass_count, 0) << "it waited three seconds";
  for (struct tcpcb *tp : young) EXPECT_GT(tp->reass_count, 0);
  EXPECT_EQ(tcp_reass_aged, aged + 1);
  // No refusal since: a second look takes nothing, however long they waited.
  ticks += 3 * hz;
  {
    mtx_guard g(&tcbinfo.mtx);
    tcp_reass_age();
  }
  for (struct tcpcb *tp : young) EXPECT_GT(tp->reass_count, 0);
  EXPECT_EQ(tcp_reass_aged, aged + 1);
  tcp_reass_maxage = maxage;
}

// When the system's allowance is full, a connection that needs room takes
// it from the one holding the most segments, its last ones (the furthest
// beyond its hole) first, until no other holds more than it would with
// one more: peers that keep their queues young cannot keep the allowance.
TEST_F(tcp_reass_t, AFullAllowanceIsSharedByTakingTheLargestQueuesLastSegments) {
  tcp_reass_maxseg = tcp_reass_qsize + 20;  // a share of 5
  std::vector<struct tcpcb *> hostile;
  std::vector<uint32_t> bases;
  for (uint16_t p = 6200; p < 6204; p++) {
    hostile.push_back(conn(TCPS_ESTABLISHED, p));
    bases.push_back(hostile.back()->rcv_nxt);
    for (uint32_t i = 0; i < 5; i++) seg(hostile.back(), 10 + 20 * i, 10);
  }
  EXPECT_EQ(hostile.back()->reass_count, 4) << "the allowance is full";
  struct tcpcb *tp = conn(TCPS_ESTABLISHED, 6204);
  const uint32_t base = tp->rcv_nxt;
  const int overflows = tcp_reass_overflows, qsize = tcp_reass_qsize, given = tcp_reass_given;
  for (uint32_t i = 0; i < 5; i++) seg(tp, 10 + 20 * i, 10);
  EXPECT_EQ(tp->reass_count, 3) << "the three queues of five gave one each";
  EXPECT_EQ(tcp_reass_qsize, qsize) << "the allowance stays full, not beyond";
  EXPECT_EQ(tcp_reass_given, given + 3);
  EXPECT_EQ(tcp_reass_overflows, overflows + 2) << "two refused";
  for (size_t k = 0; k < hostile.size(); k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(queue_of(hostile[k], bases[k]),
              (std::vector<std::pair<uint32_t, int>>{{10, 10}, {30, 10}, {50, 10}, {70, 10}}))
        << "the last segment went, the first four stay";
  }
  EXPECT_EQ(queue_of(tp, base), (std::vector<std::pair<uint32_t, int>>{{10, 10}, {30, 10}, {50, 10}}));
  // Equal queues take nothing from one another.
  seg(hostile[0], 90, 10);
  EXPECT_EQ(hostile[0]->reass_count, 4);
  EXPECT_EQ(tp->reass_count, 3);
  // What the connection kept reaches its socket once the gaps fill.
  for (int i = 0; i < 3; i++) seg(tp, 0, 10);
  EXPECT_EQ(delivered(tp, base), 60u);
  EXPECT_EQ(tp->reass_count, 0);
  for (struct tcpcb *c : hostile) (void)tcp_close(c);
  (void)tcp_close(tp);
}

TEST_F(tcp_reass_t, AQueuedFinIsReturnedWithTheRunThatEndsInIt) {
  struct tcpcb *tp = conn();
  const uint32_t base = tp->rcv_nxt;
  EXPECT_EQ(seg(tp, 20, 10, TH_ACK | TH_FIN), 0);
  EXPECT_EQ(seg(tp, 10, 10), 0);
  EXPECT_EQ(seg(tp, 0, 10), 1);
  EXPECT_EQ(tp->rcv_nxt, base + 30);
  EXPECT_EQ(delivered(tp, base), 30u);

  // A FIN in the middle of what is delivered is not the last segment's.
  struct tcpcb *tp2 = conn(TCPS_ESTABLISHED, 5001);
  const uint32_t base2 = tp2->rcv_nxt;
  EXPECT_EQ(seg(tp2, 10, 10), 0);
  EXPECT_EQ(seg(tp2, 0, 10, TH_ACK | TH_FIN), 0);
  EXPECT_EQ(delivered(tp2, base2), 20u);
}

TEST_F(tcp_reass_t, NothingIsDeliveredBeforeTheConnectionIsEstablished) {
  struct tcpcb *tp = conn(TCPS_SYN_RECEIVED);
  const uint32_t base = tp->rcv_nxt;
  EXPECT_EQ(seg(tp, 0, 10, TH_ACK | TH_FIN), 0);
  EXPECT_EQ(tp->reass_count, 1);
  EXPECT_EQ(tp->rcv_nxt, base);
  EXPECT_EQ(delivered(tp, base), 0u);

  // Without a header the queue only delivers: here what waited.
  int none = 0;
  tp->state = TCPS_ESTABLISHED;
  EXPECT_EQ(tcp_reass(tp, nullptr, &none, nullptr), 1);
  EXPECT_EQ(tp->rcv_nxt, base + 10);
  EXPECT_EQ(delivered(tp, base), 10u);
  EXPECT_EQ(tp->reass_count, 0);
}

TEST_F(tcp_reass_t, QueuedSegmentsGoWithTheConnectionOrTheDrain) {
  const int qsize = tcp_reass_qsize;
  struct tcpcb *a = conn(TCPS_ESTABLISHED, 5000);
  struct tcpcb *b = conn(TCPS_ESTABLISHED, 5001);
  for (struct tcpcb *tp : {a, b})
    for (uint32_t off : {10u, 30u, 50u}) seg(tp, off, 10);
  EXPECT_EQ(tcp_reass_qsize, qsize + 6);
  (void)tcp_close(a);
  EXPECT_EQ(tcp_reass_qsize, qsize + 3);
  tcp_drain();
  EXPECT_EQ(tcp_reass_qsize, qsize);
  EXPECT_EQ(b->reass_count, 0);
}

TEST_F(tcp_reass_t, TheLimitsAsSysctlShowsThem) {
  EXPECT_EQ(tcp_reass_maxseg, nmbclusters / 16);
  struct row {
    const char *name;
    int want;
  };
  const row rows[] = {
      {"net.inet.tcp.reass.maxsegments", nmbclusters / 16},
      {"net.inet.tcp.reass.maxqlen", 48},
      {"net.inet.tcp.reass.cursegments", tcp_reass_qsize},
      {"net.inet.tcp.reass.overflows", tcp_reass_overflows},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int v = -1;
    size_t len = sizeof v;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, r.name, &v, &len, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(v, r.want);
  }
  int v = 1;
  EXPECT_NE(kernel_sysctlbyname(nullptr, "net.inet.tcp.reass.maxsegments", nullptr, nullptr, &v, sizeof v, nullptr, 0),
            0);
}

using tcp_reass_start_death = tcp_reass_t;

TEST_F(tcp_reass_start_death, TheTunableSetsTheGlobalLimit) {
  EXPECT_EXIT(
      {
        static char env[] = "net.inet.tcp.reass.maxsegments=100\0";
        kern_envp = env;
        tcp_reass_init();
        _exit(tcp_reass_maxseg == 100 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
