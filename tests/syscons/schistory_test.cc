// Text buffers and the scroll-back history with its shared pool of rows.

#include <gtest/gtest.h>

#include "kmem_hooks.h"
#include "sc_screen.h"

namespace {

using sctest::unit;

class syscons_history : public testing::Test {
 protected:
  // The pool is a kernel global, and the sums in these cases count from 6400 rows, whatever value
  // it held before.
  void SetUp() override { extra_history_size = 6400; }
};

TEST_F(syscons_history, LongHistoriesDrawOnThePool) {
  unit u(1, 80, 25);
  struct scr_stat *scp = u.scr();
  ASSERT_EQ(sc_alloc_history_buffer(scp, 0, 25, 1), 0);
  // Asking for 0 rows gives 600, and these cost the pool nothing. Only rows above 600 are drawn
  // from it, so the 700 below take 100 and leave 6300.
  EXPECT_EQ(scp->history->vtb_rows, 600);
  EXPECT_EQ(extra_history_size, 6400);
  ASSERT_EQ(sc_alloc_history_buffer(scp, 700, 25, 1), 0);
  EXPECT_EQ(scp->history->vtb_rows, 700);
  EXPECT_EQ(extra_history_size, 6300);
  // The old history's extra rows count beside the pool: 6400 more is fine.
  struct sc_vtb_t *before = scp->history;
  // 7101 rows need 6501 extra, but the pool's 6300 and the 100 held by the old history make only
  // 6400.
  EXPECT_EQ(sc_alloc_history_buffer(scp, 600 + 6400 + 101, 25, 1), EINVAL);
  EXPECT_EQ(scp->history, before) << "a refused request keeps the old history";
  EXPECT_EQ(extra_history_size, 6300);
  ASSERT_EQ(sc_alloc_history_buffer(scp, 600 + 6400, 25, 1), 0);
  EXPECT_EQ(extra_history_size, 0);
  ASSERT_EQ(sc_alloc_history_buffer(scp, 10, 25, 1), 0);  // raised to the screen's rows
  EXPECT_EQ(scp->history->vtb_rows, 25);
  EXPECT_EQ(extra_history_size, 6400);
  ASSERT_EQ(sc_alloc_history_buffer(scp, 700, 25, 1), 0);
  sc_free_history_buffer(scp, 25);
  EXPECT_EQ(scp->history, nullptr);
  EXPECT_EQ(extra_history_size, 6400);
}

TEST_F(syscons_history, NoMemoryLeavesTheScreenWithoutHistory) {
  unit u(1, 80, 25);
  ASSERT_EQ(sc_alloc_history_buffer(u.scr(), 700, 25, 1), 0);
  kmem::fail_nowait(true);
  // The failed allocation still returns 0, so only the null history shows it. The old 700 rows are
  // gone as well: their 100 extra are back in the pool, and the 200 of the new request are not
  // charged.
  EXPECT_EQ(sc_alloc_history_buffer(u.scr(), 800, 25, 0), 0);
  kmem::fail_nowait(false);
  EXPECT_EQ(u.scr()->history, nullptr);
  EXPECT_EQ(extra_history_size, 6400);
  u.write("\r\n\r\n");  // scrolling without a history is fine
}

TEST_F(syscons_history, ResizingKeepsTheNewestRows) {
  unit u(1, 4, 2);
  ASSERT_EQ(sc_alloc_history_buffer(u.scr(), 3, 2, 1), 0);
  // Each pass fills screen row 0 and saves it. The ring has three rows, so the fourth save
  // overwrites "aaaa".
  for (const char *row : {"aaaa", "bbbb", "cccc", "dddd"}) {
    sc_vtb_erase(&u.scr()->vtb, 0, 4, row[0], 0x0700);
    sc_hist_save_one_line(u.scr(), 0);
  }
  struct scr_stat *scp = u.scr();
  ASSERT_EQ(sc_alloc_history_buffer(scp, 5, 2, 1), 0);
  // b, c, d carried oldest first; the rest blank.
  std::string rows;
  for (int i = 0; i < 5 * 4; i += 4) rows += static_cast<char>(sc_vtb_getc(scp->history, i));
  EXPECT_EQ(rows, "bcd  ");
  EXPECT_EQ(scp->history->vtb_tail, 12);
  EXPECT_EQ(sc_vtb_geta(scp->history, 16), 0x0700);
}

TEST_F(syscons_history, BrowsingStopsAtBothEnds) {
  unit u(1, 10, 3);
  struct scr_stat *scp = u.scr();
  ASSERT_EQ(sc_alloc_history_buffer(scp, 5, 3, 1), 0);
  u.write("0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6");  // 0..3 scrolled into history
  ASSERT_EQ(u.row_text(0), "4");
  sc_hist_save(scp);  // screen 4, 5, 6 appended: ring holds 2, 3, 4, 5, 6
  EXPECT_EQ(sc_hist_down_line(scp), -1) << "the newest view";
  // Five ring rows less the three on screen leave two steps up, to 3 and then to 2, before the -1.
  EXPECT_EQ(sc_hist_up_line(scp), 0);
  EXPECT_EQ(u.row_text(0), "3");
  EXPECT_EQ(sc_hist_up_line(scp), 0);
  EXPECT_EQ(u.row_text(0), "2");
  EXPECT_EQ(u.row_text(2), "4");
  EXPECT_EQ(sc_hist_up_line(scp), -1) << "the oldest row is shown";
  EXPECT_EQ(sc_hist_down_line(scp), 0);
  EXPECT_EQ(u.row_text(0), "3");
  // sc_hist_end shows the oldest rows and sc_hist_home the newest, which the names do not make
  // obvious.
  sc_hist_end(scp);
  EXPECT_EQ(u.row_text(0), "2");
  sc_hist_home(scp);
  EXPECT_EQ(u.row_text(0), "4");
  EXPECT_EQ(sc_hist_up_line(scp), 0);
  EXPECT_EQ(sc_hist_restore(scp), 0) << "the view had moved";
  EXPECT_EQ(u.row_text(0), "4");
  EXPECT_EQ(u.row_text(2), "6");
  // Four scrolled rows of 10 cells had left the tail at 40. Saving the screen added 30, wrapping
  // in the 50-cell ring to 20, and restoring steps back 30 to 40 again.
  EXPECT_EQ(scp->history->vtb_tail, 40) << "the saved screen left the history";
  sc_hist_save(scp);
  EXPECT_EQ(sc_hist_restore(scp), 1);
}

struct vtb_case {
  const char *name;
  void (*op)(struct sc_vtb_t *);
  const char *after;  // the 8 characters of a buffer that held "abcdefgh"
};

const vtb_case kVtbCases[] = {
    {"EraseClamped", [](struct sc_vtb_t *v) { sc_vtb_erase(v, 6, 9, '.', 0); }, "abcdef.."},
    {"DeleteFillsTheEnd", [](struct sc_vtb_t *v) { sc_vtb_delete(v, 2, 3, '.', 0); }, "abfgh..."},
    {"DeleteClamped", [](struct sc_vtb_t *v) { sc_vtb_delete(v, 6, 9, '.', 0); }, "abcdef.."},
    {"InsertFillsTheStart", [](struct sc_vtb_t *v) { sc_vtb_ins(v, 2, 3, '.', 0); }, "ab...cde"},
    {"InsertClamped", [](struct sc_vtb_t *v) { sc_vtb_ins(v, 5, 9, '.', 0); }, "abcde..."},
    {"MoveOverlapping", [](struct sc_vtb_t *v) { sc_vtb_move(v, 0, 3, 9); }, "abcabcde"},
    {"OutsideIndexesDoNothing", [](struct sc_vtb_t *v) {
       // Valid cells are 0 to 7, so 8 is the first index past the buffer.
       sc_vtb_putc(v, 8, 'x', 0);
       sc_vtb_putc(v, -1, 'x', 0);
       sc_vtb_erase(v, 8, 1, 'x', 0);
       sc_vtb_move(v, 9, 0, 1);
     }, "abcdefgh"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// vtb_case; without it a failure would print the parameter's raw bytes.
void PrintTo(const vtb_case &c, std::ostream *os) { *os << c.name; }

class syscons_vtb : public testing::TestWithParam<vtb_case> {};

TEST_P(syscons_vtb, StaysInsideTheBuffer) {
  struct sc_vtb_t v;
  sc_vtb_init(&v, VTB_MEMORY, 4, 2, nullptr, 1);
  for (int i = 0; i < 8; i++) sc_vtb_putc(&v, i, 'a' + i, 0x0700);
  GetParam().op(&v);
  std::string s;
  for (int i = 0; i < 8; i++) s += static_cast<char>(sc_vtb_getc(&v, i));
  EXPECT_EQ(s, GetParam().after);
  sc_vtb_destroy(&v);
}

INSTANTIATE_TEST_SUITE_P(table, syscons_vtb, testing::ValuesIn(kVtbCases),
                         [](const testing::TestParamInfo<vtb_case> &i) { return i.param.name; });

TEST(syscons_vtb_ring, AppendWrapsAtTheEnd) {
  struct sc_vtb_t src, ring;
  sc_vtb_init(&src, VTB_MEMORY, 3, 2, nullptr, 1);
  sc_vtb_init(&ring, VTB_RINGBUFFER, 3, 3, nullptr, 1);
  for (int i = 0; i < 6; i++) sc_vtb_putc(&src, i, 'a' + i, 0);
  sc_vtb_append(&src, 0, &ring, 6);
  sc_vtb_append(&src, 0, &ring, 6);  // wraps: "def" stays, then "abc" "def" over the start
  std::string s;
  for (int i = 0; i < 9; i++) s += static_cast<char>(sc_vtb_getc(&ring, i));
  EXPECT_EQ(s, "defdefabc");
  // Twelve cells went into nine, so the tail is 12 - 9 = 3, right after the wrapped "def".
  EXPECT_EQ(ring.vtb_tail, 3);
  // 1 - 4 is -3, which wraps to 6 in the nine-cell ring.
  EXPECT_EQ(sc_vtb_pos(&ring, 1, -4), 6);
  sc_vtb_destroy(&src);
  sc_vtb_destroy(&ring);
}

}  // namespace

namespace {

TEST_F(syscons_history, IoctlsSizeAndClear) {
  unit u(1, 80, 25);
  auto ioctl = [&u](u_long cmd, int arg) {
    return sc_hist_ioctl(u.tty(), cmd, reinterpret_cast<caddr_t>(&arg), 0, nullptr);
  };
  // Zero is refused here, although sc_alloc_history_buffer itself takes 0 as a request for 600
  // rows.
  EXPECT_EQ(ioctl(CONS_HISTORY, 0), EINVAL);
  EXPECT_EQ(ioctl(CONS_HISTORY, -5), EINVAL);
  ASSERT_EQ(ioctl(CONS_HISTORY, 700), 0);
  EXPECT_EQ(u.scr()->history->vtb_rows, 700);
  EXPECT_EQ(extra_history_size, 6300);
  EXPECT_EQ(ioctl(CONS_HISTORY, 600 + 6400 + 101), EINVAL);
  ASSERT_EQ(ioctl(CONS_HISTORY, 3), 0);
  EXPECT_EQ(u.scr()->history->vtb_rows, 25) << "at least the screen's rows";
  EXPECT_EQ(extra_history_size, 6400);
  // 2080 characters overfill the 2000 cells, so the screen scrolls and a row of 'h' reaches the
  // history.
  u.write(std::string(26 * 80, 'h'));
  EXPECT_EQ(sc_vtb_getc(u.scr()->history, 0), 'h');
  EXPECT_EQ(ioctl(CONS_CLRHIST, 0), 0);
  EXPECT_EQ(sc_vtb_getc(u.scr()->history, 0), ' ');
  EXPECT_EQ(sc_vtb_geta(u.scr()->history, 0), 0x0700);
  // The flag is set by hand, with no screen really saved; it alone makes a resize return EBUSY.
  u.scr()->status |= SC_BUFFER_SAVED;
  EXPECT_EQ(ioctl(CONS_HISTORY, 100), EBUSY) << "while browsing";
  EXPECT_EQ(ioctl(0x20006301, 0), -3);
}

}  // namespace
