// Packet queues: the limit test at each of its edges, bounded and unbounded
// appends, putting a packet back in front, and taking packets off, checked by
// the order they come out in and by the byte and packet counts left behind.
// Packets are bare headers on the stack: the queue touches only their link
// and length.

#include "net/if_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"

namespace {

struct ifqueue_test : ::testing::Test {
  ifqueue q{};
  std::array<mbuf, 6> pkts{};

  void SetUp() override {
    mtx_init(&q.ifq_mtx, "test_q", nullptr, MTX_DEF);
    q.ifq_maxlen = 1000;
    q.ifq_maxpkts = 4;
    for (size_t i = 0; i < pkts.size(); i++) {
      pkts[i].m_pkthdr.len = static_cast<int>(100 * (i + 1));
      pkts[i].m_nextpkt = &pkts[(i + 1) % pkts.size()];  // stale links the queue must overwrite
    }
  }
  void TearDown() override { mtx_destroy(&q.ifq_mtx); }

  // The packets' indices, front to back, following the links from the head;
  // also checks that the tail is the last of them.
  std::vector<int> order() const {
    std::vector<int> out;
    const mbuf *last = nullptr;
    for (const mbuf *m = q.ifq_head; m != nullptr && out.size() <= pkts.size(); m = m->m_nextpkt) {
      out.push_back(static_cast<int>(m - pkts.data()));
      last = m;
    }
    EXPECT_EQ(q.ifq_tail, last);
    return out;
  }
  std::vector<int> drain() {
    std::vector<int> out;
    while (mbuf *m = ifq_dequeue(&q)) {
      EXPECT_EQ(m->m_nextpkt, nullptr);
      out.push_back(static_cast<int>(m - pkts.data()));
    }
    return out;
  }
};

TEST_F(ifqueue_test, EitherLimitReachedIsFull) {
  struct row {
    int32_t len;
    uint32_t maxlen, npkts, maxpkts;
    bool full;
  };
  constexpr row kRows[] = {
      {0, 1000, 0, 4, false},    {999, 1000, 3, 4, false}, {1000, 1000, 0, 4, true},
      {1500, 1000, 1, 4, true},  {10, 1000, 4, 4, true},   {0, 0, 0, 4, true},
      {0, 1000, 0, 0, true},     {-5, 1000, 0, 4, true},  // a negative count reads as past any limit
  };
  for (const row &r : kRows) {
    q.ifq_len = r.len;
    q.ifq_maxlen = r.maxlen;
    q.ifq_npkts = r.npkts;
    q.ifq_maxpkts = r.maxpkts;
    EXPECT_EQ(ifq_full(&q), r.full) << r.len << "/" << r.maxlen << " bytes, " << r.npkts << "/" << r.maxpkts;
  }
}

TEST_F(ifqueue_test, EnqueueRefusesAtEachLimitAndLeavesThePacketToTheCaller) {
  // By packets: four of 100..400 bytes fill the packet limit under the byte limit.
  for (int i = 0; i < 4; i++) ASSERT_EQ(ifq_enqueue(&q, &pkts[i]), 0);
  EXPECT_EQ(ifq_enqueue(&q, &pkts[4]), ENOBUFS);
  EXPECT_EQ(order(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(q.ifq_len, 1000);
  EXPECT_EQ(q.ifq_npkts, 4u);
  EXPECT_EQ(q.ifq_drops, 0u) << "the caller counts its drops";
  EXPECT_EQ(drain(), (std::vector<int>{0, 1, 2, 3}));

  // By bytes: the limit is tested before a packet goes in, so at 600 bytes a
  // 500-byte packet still fits, and at 1100 nothing does.
  q.ifq_maxpkts = 10;
  ASSERT_EQ(ifq_enqueue(&q, &pkts[5]), 0);
  ASSERT_EQ(ifq_enqueue(&q, &pkts[4]), 0);
  EXPECT_EQ(ifq_enqueue(&q, &pkts[0]), ENOBUFS);
  EXPECT_EQ(order(), (std::vector<int>{5, 4}));
  EXPECT_EQ(q.ifq_len, 1100);
}

TEST_F(ifqueue_test, AppendIgnoresTheLimits) {
  for (int i = 0; i < 6; i++) ifq_append(&q, &pkts[i]);
  EXPECT_TRUE(ifq_full(&q));
  EXPECT_EQ(q.ifq_npkts, 6u);
  EXPECT_EQ(q.ifq_len, 2100);
  EXPECT_EQ(q.ifq_drops, 0u);
  EXPECT_EQ(drain(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(q.ifq_head, nullptr);
  EXPECT_EQ(q.ifq_tail, nullptr);
  EXPECT_EQ(q.ifq_len, 0);
  EXPECT_EQ(q.ifq_npkts, 0u);
}

TEST_F(ifqueue_test, PrependPutsAPacketBackInFront) {
  // Onto an empty queue the packet is head and tail, so an append follows it.
  ifq_prepend(&q, &pkts[2]);
  ifq_append(&q, &pkts[3]);
  EXPECT_EQ(order(), (std::vector<int>{2, 3}));
  // Onto a queue at its limits it still goes in, ahead of the rest.
  ifq_append(&q, &pkts[4]);
  ifq_append(&q, &pkts[5]);
  ASSERT_TRUE(ifq_full(&q));
  ifq_prepend(&q, &pkts[1]);
  EXPECT_EQ(order(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(q.ifq_len, 2000);
  EXPECT_EQ(q.ifq_npkts, 5u);
  // What a sender takes off and cannot send comes back out first.
  mbuf *m = ifq_dequeue(&q);
  ASSERT_EQ(m, &pkts[1]);
  ifq_prepend(&q, m);
  EXPECT_EQ(drain(), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(ifqueue_test, LockedFormsWorkUnderTheCallersLock) {
  {
    mtx_guard g(&q.ifq_mtx);
    ifq_append_locked(&q, &pkts[0]);
    ifq_append_locked(&q, &pkts[1]);
    ifq_prepend_locked(&q, &pkts[2]);
    EXPECT_EQ(ifq_dequeue_locked(&q), &pkts[2]);
    EXPECT_TRUE(mtx_owned(&q.ifq_mtx));
  }
  EXPECT_FALSE(mtx_owned(&q.ifq_mtx));
  EXPECT_EQ(q.ifq_len, 300);
  EXPECT_EQ(drain(), (std::vector<int>{0, 1}));
  mtx_guard g(&q.ifq_mtx);
  EXPECT_EQ(ifq_dequeue_locked(&q), nullptr);
}

}  // namespace
