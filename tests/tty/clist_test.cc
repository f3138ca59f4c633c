// Character lists: limits worked out by hand, the slush pool's lending, and a
// model run of random list operations against a queue of (byte, quote).

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <utility>

#include "kmem_hooks.h"
#include "prf/console.h"
#include "sys/clist.h"
#include "sys/malloc.h"
#include "sys/tty.h"

namespace {

// Blocks on the free list that no list has reserved: the slush pool's.
int free_blocks() { return cfreecount / CBSIZE; }

// Each test starts with two zeroed lists and must end with every block back in the slush pool. The
// pool and its counters are global and outlive a test, so SetUp records the pool's size and
// TearDown compares against it.
class Clist : public ::testing::Test {
 protected:
  // clist_init runs once per process, through a static initializer, while the message buffer is
  // renewed for each test so that msgbuf_text() holds just that test's messages.
  void SetUp() override {
    static bool once = [] {
      clist_init(nullptr);
      return true;
    }();
    (void)once;
    fresh_msgbuf();
    base_free_ = free_blocks();
    ASSERT_EQ(base_free_, cslushcount) << "the free list is the slush pool when no list reserves";
  }
  void TearDown() override {
    // Emptying a list first sends its blocks to the free list; giving up the reservation then
    // leaves only the slush pool there, which the next checks rely on.
    for (clist *q : {&a_, &b_}) {
      ndflush(q, q->c_cc);
      clist_free_cblocks(q);
    }
    EXPECT_EQ(free_blocks(), cslushcount);
    EXPECT_EQ(cslushcount, base_free_) << "the slush pool lost or gained blocks";
    EXPECT_EQ(kmem::bytes(M_TTYS), static_cast<int64_t>(ctotcount) * 2 * CBLOCK);
  }
  // Unused reservations of the lists plus the slush pool.
  int expected_free() const {
    // A list holding more blocks than it reserved has borrowed the excess, and cslushcount has
    // already dropped by it, so its unused share counts as 0 and not as a negative number. With 1
    // reserved and 4 held, the pool is down by 3 and the list adds nothing.
    int n = cslushcount;
    for (const clist *q : {&a_, &b_}) n += std::max(0, q->c_cbreserved - q->c_cbcount);
    return n;
  }
  clist a_{}, b_{};
  int base_free_ = 0;
};

TEST_F(Clist, LimitsRoundUpAllowingAPartlyUsedFirstBlock) {
  // The first character may sit in the last byte of its block, so n characters need (n + CBSIZE -
  // 1) / CBSIZE blocks, rounded up. With CBSIZE at 108, 108 characters give 215 / 108, so 2
  // blocks, and 8192 give 8299 / 108, so 77.
  struct {
    int max, res, cbmax, cbres;
  } const cases[] = {{8192, 512, 77, 6}, {0, 0, 0, 0}, {1, 1, 1, 1}, {108, 108, 2, 2}, {2052 + 200, 2252, 22, 22}};
  for (auto c : cases) {
    clist q{};
    int total = ctotcount;
    clist_alloc_cblocks(&q, c.max, c.res);
    EXPECT_EQ(q.c_cbmax, c.cbmax) << c.max;
    EXPECT_EQ(q.c_cbreserved, c.cbres) << c.res;
    EXPECT_EQ(ctotcount, total + c.cbres);
    clist_free_cblocks(&q);
    EXPECT_EQ(ctotcount, total);
    EXPECT_EQ(q.c_cbmax, 0);
  }
}

TEST_F(Clist, NoReservationRefusesEveryFirstCharacter) {
  EXPECT_EQ(putc('x', &a_), -1);
  EXPECT_EQ(putc('y', &a_), -1);
  // b_to_q returns the number of characters it could not store, here all 3.
  EXPECT_EQ(b_to_q("abc", 3, &a_), 3);
  EXPECT_EQ(a_.c_cc, 0);
  EXPECT_EQ(msgbuf_text(),
            "putc to a clist with no reserved cblocks\n"
            "putc to a clist with no reserved cblocks\n"
            "b_to_q to a clist with no reserved cblocks.\n");
}

TEST_F(Clist, GrowsFromTheSlushPoolUpToItsMaximum) {
  // This is 325 characters, and 325 + 107 = 432 is exactly 4 blocks; one character more would
  // raise the maximum to 5.
  clist_alloc_cblocks(&a_, 4 * CBSIZE - 107, 1);  // at most 4 blocks, 1 reserved
  ASSERT_EQ(a_.c_cbmax, 4);
  ASSERT_EQ(a_.c_cbreserved, 1);
  std::string in(5 * CBSIZE, 'z');
  // The period 251 is no multiple of the block size, so the blocks differ in content and a swapped
  // or repeated one would show in the comparison.
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<char>(i % 251);
  int left = b_to_q(in.data(), static_cast<int>(in.size()), &a_);
  EXPECT_EQ(left, static_cast<int>(in.size()) - 4 * CBSIZE);
  EXPECT_EQ(a_.c_cbcount, 4);
  // One of the four blocks comes from the reservation, the other three from the pool.
  EXPECT_EQ(cslushcount, base_free_ - 3);
  EXPECT_EQ(putc('!', &a_), -1) << "at the maximum";
  EXPECT_EQ(free_blocks(), expected_free());
  std::string out(4 * CBSIZE, '\0');
  EXPECT_EQ(q_to_b(&a_, out.data(), 10000), 4 * CBSIZE);
  EXPECT_EQ(out, in.substr(0, 4 * CBSIZE));
  EXPECT_EQ(cslushcount, base_free_) << "borrowed blocks go back to the pool";
}

TEST_F(Clist, UnputcOfALoneCharacterInASecondBlockFreesIt) {
  clist_alloc_cblocks(&a_, 1000, 1000);
  std::string in(CBSIZE + 1, 'q');
  ASSERT_EQ(b_to_q(in.data(), CBSIZE + 1, &a_), 0);
  ASSERT_EQ(a_.c_cbcount, 2);
  // One past the first block's data: where the tail must stand once the second block is gone and
  // the first is full again.
  unsigned char *first_end = a_.c_cf + CBSIZE;
  EXPECT_EQ(unputc(&a_), 'q');
  EXPECT_EQ(a_.c_cbcount, 1);
  EXPECT_EQ(a_.c_cl, first_end);
  EXPECT_EQ(putc('r' | TTY_QUOTE, &a_), 0) << "appending after the move back takes a fresh block";
  EXPECT_EQ(unputc(&a_), 'r' | TTY_QUOTE);
  EXPECT_EQ(free_blocks(), expected_free());
}

TEST_F(Clist, CatqOntoAnEmptyListMovesTheChain) {
  clist_alloc_cblocks(&a_, 8192, 512);
  clist_alloc_cblocks(&b_, 8192, 512);
  // With the quoted character this makes 301, filling two blocks of 108 and 85 bytes of a third.
  std::string in(300, 'c');
  ASSERT_EQ(b_to_q(in.data(), 300, &a_), 0);
  ASSERT_EQ(putc('k' | TTY_QUOTE, &a_), 0);
  unsigned char *cf = a_.c_cf, *cl = a_.c_cl;
  catq(&a_, &b_);
  EXPECT_EQ(b_.c_cf, cf) << "the blocks themselves change hands";
  EXPECT_EQ(b_.c_cl, cl);
  EXPECT_EQ(b_.c_cc, 301);
  EXPECT_EQ(b_.c_cbcount, 3);
  EXPECT_EQ(a_.c_cc, 0);
  EXPECT_EQ(a_.c_cbcount, 0);
  EXPECT_EQ(a_.c_cf, nullptr);
  EXPECT_EQ(unputc(&b_), 'k' | TTY_QUOTE);
  EXPECT_EQ(free_blocks(), expected_free());
}

TEST_F(Clist, ModelRunKeepsContentsAndTheFreeList) {
  using entry = std::pair<unsigned char, bool>;
  std::deque<entry> model[2];
  clist *lists[2] = {&a_, &b_};
  // These give 20 blocks at most with 4 reserved, and 8 with 3 reserved, small enough for random
  // steps to reach the maximum and to borrow.
  clist_alloc_cblocks(&a_, 2000, 300);
  clist_alloc_cblocks(&b_, 700, 120);
  // The fixed seed makes a failing step number reproducible.
  std::mt19937 rng(36);
  auto check = [&](int step) {
    for (int l = 0; l < 2; l++) {
      clist *q = lists[l];
      ASSERT_EQ(q->c_cc, static_cast<int>(model[l].size())) << "step " << step;
      ASSERT_LE(q->c_cbcount, std::max(q->c_cbmax, q->c_cbreserved)) << "step " << step;
      if (q->c_cc == 0) {
        ASSERT_EQ(q->c_cf, nullptr);
        continue;
      }
      // nextc yields the character after cp, so the first one is read straight from its block. Its
      // quote flag is filled in from the model; getc compares it on removal.
      int c = *q->c_cf | (model[l][0].second ? TTY_QUOTE : 0);
      ASSERT_EQ(c & 0xff, model[l][0].first);
      unsigned char *cp = q->c_cf;
      for (size_t i = 1; i < model[l].size(); i++) {
        cp = nextc(q, cp, &c);
        ASSERT_NE(cp, nullptr) << "step " << step << " index " << i;
        ASSERT_EQ(c, model[l][i].first | (model[l][i].second ? TTY_QUOTE : 0)) << "step " << step << " index " << i;
      }
      // The walk must end exactly where the model does.
      ASSERT_EQ(nextc(q, cp, &c), nullptr);
    }
    ASSERT_EQ(free_blocks(), expected_free()) << "step " << step;
  };
  for (int step = 0; step < 20000; step++) {
    int l = static_cast<int>(rng() % 2);
    clist *q = lists[l];
    auto &m = model[l];
    switch (rng() % 9) {
      case 0:
      case 1: {
        bool quote = rng() % 4 == 0;
        unsigned char ch = static_cast<unsigned char>(rng());
        // The model takes only what the list accepted, since a list at its maximum refuses.
        if (putc(ch | (quote ? TTY_QUOTE : 0), q) == 0) m.emplace_back(ch, quote);
        break;
      }
      case 2: {
        char buf[400];
        int n = static_cast<int>(rng() % sizeof buf);
        for (int i = 0; i < n; i++) buf[i] = static_cast<char>(rng());
        int left = b_to_q(buf, n, q);
        // Only the accepted front part enters the model: with n = 300 and left = 50, the first 250
        // bytes, all unquoted.
        for (int i = 0; i < n - left; i++) m.emplace_back(static_cast<unsigned char>(buf[i]), false);
        break;
      }
      case 3: {
        int c = getc(q);
        if (m.empty()) {
          ASSERT_EQ(c, -1);
        } else {
          ASSERT_EQ(c, m.front().first | (m.front().second ? TTY_QUOTE : 0));
          m.pop_front();
        }
        break;
      }
      case 4: {
        char buf[400];
        int n = static_cast<int>(rng() % sizeof buf);
        int got = q_to_b(q, buf, n);
        ASSERT_EQ(got, std::min(n, static_cast<int>(m.size())));
        for (int i = 0; i < got; i++) {
          // q_to_b delivers plain bytes, so the quote flag is dropped with the entry.
          ASSERT_EQ(static_cast<unsigned char>(buf[i]), m.front().first);
          m.pop_front();
        }
        break;
      }
      case 5: {
        int n = static_cast<int>(rng() % 300);
        ndflush(q, n);
        // n may exceed the queue's length, in which case both sides simply end up empty.
        for (int i = 0; i < n && !m.empty(); i++) m.pop_front();
        break;
      }
      case 6: {
        int c = unputc(q);
        if (m.empty()) {
          ASSERT_EQ(c, -1);
        } else {
          ASSERT_EQ(c, m.back().first | (m.back().second ? TTY_QUOTE : 0));
          m.pop_back();
        }
        break;
      }
      case 7: {
        // Moves the whole of one list behind the other; what does not fit
        // in the destination is lost, as with putc one by one.
        clist *dst = lists[1 - l];
        auto &dm = model[1 - l];
        int before = dst->c_cc;
        int moved = q->c_cc;
        catq(q, dst);
        ASSERT_EQ(q->c_cc, 0);
        // How much fits depends on the room in the destination, so the count is taken from the
        // list itself; the content is then checked as the first took entries of the source, in
        // order.
        int took = dst->c_cc - before;
        ASSERT_LE(took, moved);
        for (int i = 0; i < took; i++) dm.push_back(m[i]);
        m.clear();
        break;
      }
      case 8:
        if (rng() % 50 == 0) {
          // A new reservation while characters are queued.
          int res = static_cast<int>(rng() % 1500);
          // The reservation may fall below the blocks already held, and the excess must then count
          // as borrowed for the free list check to hold. The call also raises the second list's
          // maximum from 700 to 2000 characters.
          clist_alloc_cblocks(q, 2000, res);
        }
        break;
    }
    check(step);
    // A fatal assertion inside the lambda returns only from the lambda, so the loop has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
