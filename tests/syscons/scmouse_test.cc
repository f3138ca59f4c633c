// Cut gestures over a memory screen, and the sysmouse status and packets.

#include <gtest/gtest.h>

#include "sc_screen.h"

namespace {

using sctest::unit;

class syscons_cut : public testing::Test {
 protected:
  void SetUp() override {
    scp_ = u_.scr();
    sc_alloc_cut_buffer(scp_, 1);
    ASSERT_NE(cut_buffer, nullptr);
    scp_->status |= SC_MOUSE_VISIBLE;
    u_.write("hello world\r\nsecond line");
  }
  std::string text() { return reinterpret_cast<const char *>(cut_buffer); }
  void point(int at) { scp_->mouse_pos = at; }

  unit u_;
  struct scr_stat *scp_ = nullptr;
};

TEST_F(syscons_cut, WordsAndLines) {
  point(7);
  mouse_cut_word(scp_);
  EXPECT_EQ(text(), "world");
  EXPECT_EQ(scp_->mouse_cut_start, 6);
  EXPECT_EQ(scp_->mouse_cut_end, 10);
  point(5);
  mouse_cut_word(scp_);
  EXPECT_EQ(text(), " ");
  point(40);  // the spaces after the text run to the end of the line
  mouse_cut_word(scp_);
  EXPECT_EQ(text(), "");
  point(3);
  mouse_cut_line(scp_);
  EXPECT_EQ(text(), "hello world") << "without its \\r";
  EXPECT_NE(scp_->status & SC_MOUSE_CUTTING, 0);
}

TEST_F(syscons_cut, StartExtendAndEnd) {
  point(20);  // only spaces to the right: from after the text to the line end
  mouse_cut_start(scp_);
  EXPECT_EQ(text(), "\r");
  EXPECT_EQ(scp_->mouse_cut_start, 11);
  EXPECT_EQ(scp_->mouse_cut_end, 79);

  point(0);
  mouse_cut_start(scp_);
  EXPECT_EQ(text(), "h");
  EXPECT_TRUE(sc_inside_cutmark(scp_, 0));
  EXPECT_FALSE(sc_inside_cutmark(scp_, 1));
  point(80 + 4);
  mouse_cut(scp_);
  EXPECT_EQ(text(), "hello world\rsecon");
  mouse_cut_end(scp_);
  EXPECT_EQ(scp_->status & SC_MOUSE_CUTTING, 0);

  point(0);
  mouse_cut_start(scp_);  // a press on the single cell of the last cut starts a new one
  EXPECT_EQ(text(), "h");
  point(4);
  mouse_cut(scp_);
  mouse_cut_end(scp_);
  EXPECT_EQ(text(), "hello");
  point(8);  // nearer the end: the end moves
  mouse_cut_extend(scp_);
  EXPECT_EQ(text(), "hello wor");
  mouse_cut_end(scp_);
  point(2);  // nearer the start: the start moves, the end stays
  mouse_cut_extend(scp_);
  EXPECT_EQ(text(), "llo wor");

  scp_->status &= ~SC_MOUSE_VISIBLE;  // nothing happens without a pointer
  point(80);
  mouse_cut_line(scp_);
  EXPECT_EQ(text(), "llo wor");
}

TEST_F(syscons_cut, AFullScreenFitsWithItsLineEnds) {
  sc_vtb_erase(&scp_->vtb, 0, 80 * 25, 'x', 0x0700);
  mouse_do_cut(scp_, 0, 80 * 25 - 1);
  EXPECT_EQ(text().size(), 81u * 25) << "every row with its \\r";
  EXPECT_EQ(text().substr(78, 4), "xx\rx");
  mouse_do_cut(scp_, 80 * 25 - 1, -10);  // ordered and clamped
  EXPECT_EQ(scp_->mouse_cut_start, 0);
  EXPECT_EQ(scp_->mouse_cut_end, 80 * 25 - 1);
}

TEST(sysmouse, PacketsAtBothLevels) {
  struct packet_case {
    int level, buttons, x, y, z;
    std::vector<uint8_t> bytes;
  };
  const packet_case cases[] = {
      {0, 0, 300, -300, 0, {0x87, 127, 128, 128, 128}},
      {0, MOUSE_BUTTON1DOWN, 3, 5, 0, {0x83, 1, 0xfd, 2, 0xfe}},
      {0, MOUSE_BUTTON2DOWN | MOUSE_BUTTON3DOWN, -1, 0, 0, {0x84, 0xff, 0, 0, 0}},
      {1, MOUSE_BUTTON4DOWN, 0, 0, 200, {0x87, 0, 0, 0, 0, 63, 64, 0x7e}},
      {1, 0, 0, 0, -3, {0x87, 0, 0, 0, 0, 0x7e, 0x7f, 0x7f}},
  };
  for (const auto &c : cases) {
    uint8_t buf[8] = {};
    int n = sysmouse_packet(buf, c.level, c.buttons, c.x, c.y, c.z);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.bytes) << c.x << "," << c.y << " level " << c.level;
  }
}

TEST(sysmouse, EventsAccumulateIntoTheStatus) {
  struct mouse_info mi {};
  mi.operation = MOUSE_MOTION_EVENT;
  mi.u.data = {10, -4, 0, 0};
  EXPECT_EQ(sysmouse_event(&mi), static_cast<int>(MOUSE_POSCHANGED));
  mi.operation = MOUSE_BUTTON_EVENT;
  mi.u.event = {MOUSE_BUTTON1DOWN, 2};
  EXPECT_EQ(sysmouse_event(&mi), static_cast<int>(MOUSE_POSCHANGED) | MOUSE_BUTTON1DOWN);
  EXPECT_EQ(mouse_status.button, MOUSE_BUTTON1DOWN);
  mi.operation = MOUSE_ACTION;
  mi.u.data = {1, 1, 0, MOUSE_BUTTON1DOWN | MOUSE_BUTTON2DOWN};
  (void)sysmouse_event(&mi);
  EXPECT_EQ(mouse_status.dx, 11);
  EXPECT_EQ(mouse_status.dy, -3);
  EXPECT_EQ(mouse_status.obutton, MOUSE_BUTTON1DOWN);
  EXPECT_EQ(mouse_status.button, MOUSE_BUTTON1DOWN | MOUSE_BUTTON2DOWN);
  mi.operation = MOUSE_SHOW;
  EXPECT_EQ(sysmouse_event(&mi), 0);
  mouse_status = {};
  mi.operation = MOUSE_BUTTON_EVENT;
  mi.u.event = {MOUSE_BUTTON2DOWN, 0};
  EXPECT_EQ(sysmouse_event(&mi), 0) << "releasing a button that is up changes nothing";
}

}  // namespace
