// Cut gestures over a memory screen, and the sysmouse status and packets.

#include <gtest/gtest.h>

#include "sc_screen.h"
#include "sys/conf.h"

namespace {

using sctest::unit;

// Calls the mouse_cut functions directly, with no ioctl in between. Positions are cell indexes on
// an 80-column screen, so row 1 begins at 80, and both ends of a cut are inclusive.
class syscons_cut : public testing::Test {
 protected:
  void SetUp() override {
    scp_ = u_.scr();
    sc_alloc_cut_buffer(scp_, 1);
    ASSERT_NE(cut_buffer, nullptr);
    // Set by hand because the cut functions look at this flag: the last step of StartExtendAndEnd
    // clears it and mouse_cut_line then leaves the buffer as it was.
    scp_->status |= SC_MOUSE_VISIBLE;
    // The text fills cells 0 to 10 and 80 to 90. The rest of both rows stays blank, which the
    // cases about trailing spaces rely on.
    u_.write("hello world\r\nsecond line");
  }
  std::string text() { return reinterpret_cast<const char *>(cut_buffer); }
  void point(int at) { scp_->mouse_pos = at; }

  unit u_;
  struct scr_stat *scp_ = nullptr;
};

TEST_F(syscons_cut, WordsAndLines) {
  // Cell 7 is the 'o' of "world", so the cut has to grow both ways, to 6 and to 10.
  point(7);
  mouse_cut_word(scp_);
  EXPECT_EQ(text(), "world");
  EXPECT_EQ(scp_->mouse_cut_start, 6);
  EXPECT_EQ(scp_->mouse_cut_end, 10);
  // Cell 5 is the one blank between the words. A run of blanks counts as a word of its own, here
  // one cell long.
  point(5);
  mouse_cut_word(scp_);
  EXPECT_EQ(text(), " ");
  point(40);  // the spaces after the text run to the end of the line
  mouse_cut_word(scp_);
  // The blanks from cell 11 to 79 are dropped in the copy, so the text is empty instead of 69
  // spaces.
  EXPECT_EQ(text(), "");
  point(3);
  mouse_cut_line(scp_);
  EXPECT_EQ(text(), "hello world") << "without its \\r";
  // The line cut leaves the cutting flag set; mouse_cut_end is what clears it, as the next test
  // checks.
  EXPECT_NE(scp_->status & SC_MOUSE_CUTTING, 0);
}

TEST_F(syscons_cut, StartExtendAndEnd) {
  point(20);  // only spaces to the right: from after the text to the line end
  mouse_cut_start(scp_);
  // The whole blank tail of the row is copied as a single carriage return, although the marked
  // range still spans cells 11 to 79.
  EXPECT_EQ(text(), "\r");
  EXPECT_EQ(scp_->mouse_cut_start, 11);
  EXPECT_EQ(scp_->mouse_cut_end, 79);

  point(0);
  mouse_cut_start(scp_);
  EXPECT_EQ(text(), "h");
  EXPECT_TRUE(sc_inside_cutmark(scp_, 0));
  EXPECT_FALSE(sc_inside_cutmark(scp_, 1));
  // Cell 84 is column 4 of the second row. The cut from 0 to 84 takes all of row 0, whose blank
  // tail becomes one \r, and then cells 80 to 84, "secon".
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
  // The cut is 0 to 4. Cell 8 lies 4 from its end and 8 from its start, so the end moves and the
  // cut becomes 0 to 8.
  point(8);  // nearer the end: the end moves
  mouse_cut_extend(scp_);
  EXPECT_EQ(text(), "hello wor");
  mouse_cut_end(scp_);
  // Cell 2 lies 2 from the start and 6 from the end of the cut 0 to 8, which leaves 2 to 8.
  point(2);  // nearer the start: the start moves, the end stays
  mouse_cut_extend(scp_);
  EXPECT_EQ(text(), "llo wor");

  scp_->status &= ~SC_MOUSE_VISIBLE;  // nothing happens without a pointer
  point(80);
  mouse_cut_line(scp_);
  EXPECT_EQ(text(), "llo wor");
}

TEST_F(syscons_cut, AFullScreenFitsWithItsLineEnds) {
  // With no blanks on the screen nothing is trimmed, which gives the longest text that 80 by 25
  // cells can yield.
  sc_vtb_erase(&scp_->vtb, 0, 80 * 25, 'x', 0x0700);
  mouse_do_cut(scp_, 0, 80 * 25 - 1);
  // 25 rows of 80 characters and one \r make 2025 bytes. The terminating zero brings that to 2026,
  // the size 81 * 25 + 1 that the cut buffer test expects.
  EXPECT_EQ(text().size(), 81u * 25) << "every row with its \\r";
  // Offsets 78 and 79 are the last cells of row 0, offset 80 is its \r and offset 81 the first
  // cell of row 1.
  EXPECT_EQ(text().substr(78, 4), "xx\rx");
  // The ends are given in reverse and one is off the screen: -10 is taken as 0, and the two are
  // swapped into 0 to 1999.
  mouse_do_cut(scp_, 80 * 25 - 1, -10);  // ordered and clamped
  EXPECT_EQ(scp_->mouse_cut_start, 0);
  EXPECT_EQ(scp_->mouse_cut_end, 80 * 25 - 1);
}

// The mouse status is the console's one record: each case leaves it as
// start-up does.
class sysmouse : public testing::Test {
 protected:
  void TearDown() override { mouse_status = {}; }
};

TEST_F(sysmouse, PacketsAtBothLevels) {
  // One call of sysmouse_packet and the exact bytes it must write. The length of the list is
  // checked too: 5 bytes at level 0 and 8 at level 1.
  struct packet_case {
    int level, buttons, x, y, z;
    std::vector<uint8_t> bytes;
  };
  // Button bits are inverted: 0x87 is all up, and button 1 clears bit 2, giving 0x83. Movement is
  // sent in two parts that add up, with y negated: x = 3 goes as 1 and 2, y = 5 as -3 (0xfd) and
  // -2 (0xfe). At level 1 the wheel follows in seven-bit parts: 200 is limited to 127 and goes as
  // 63 and 64, while -3 goes as -2 (0x7e) and -1 (0x7f). Button 4 clears bit 0 of the last byte.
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

TEST_F(sysmouse, EventsAccumulateIntoTheStatus) {
  struct mouse_info mi {};
  mi.operation = MOUSE_MOTION_EVENT;
  mi.u.data = {10, -4, 0, 0};
  EXPECT_EQ(sysmouse_event(&mi), static_cast<int>(MOUSE_POSCHANGED));
  mi.operation = MOUSE_BUTTON_EVENT;
  // The second value is a click count, and a count above zero means the button is down.
  mi.u.event = {MOUSE_BUTTON1DOWN, 2};
  // The position flag of the motion before is still there, because the flags build up until the
  // status is read.
  EXPECT_EQ(sysmouse_event(&mi), static_cast<int>(MOUSE_POSCHANGED) | MOUSE_BUTTON1DOWN);
  EXPECT_EQ(mouse_status.button, MOUSE_BUTTON1DOWN);
  mi.operation = MOUSE_ACTION;
  // An action carries movement and the full button mask together: 10 + 1 gives 11, -4 + 1 gives
  // -3, and the mask from before the action moves to obutton.
  mi.u.data = {1, 1, 0, MOUSE_BUTTON1DOWN | MOUSE_BUTTON2DOWN};
  (void)sysmouse_event(&mi);
  EXPECT_EQ(mouse_status.dx, 11);
  EXPECT_EQ(mouse_status.dy, -3);
  EXPECT_EQ(mouse_status.obutton, MOUSE_BUTTON1DOWN);
  EXPECT_EQ(mouse_status.button, MOUSE_BUTTON1DOWN | MOUSE_BUTTON2DOWN);
  mi.operation = MOUSE_SHOW;
  // Showing the pointer is no movement or button change, so there is nothing to report.
  EXPECT_EQ(sysmouse_event(&mi), 0);
  mouse_status = {};
  mi.operation = MOUSE_BUTTON_EVENT;
  mi.u.event = {MOUSE_BUTTON2DOWN, 0};
  EXPECT_EQ(sysmouse_event(&mi), 0) << "releasing a button that is up changes nothing";
}

}  // namespace

namespace {

// A global, since l_rint is a plain function pointer that cannot carry the fixture along. SetUp
// empties it for each test.
std::string typed;
int record_rint(int c, struct tty *) {
  typed += static_cast<char>(c);
  return 0;
}

// The mouse-control ioctl on terminal 0, shown, with text on its screen and
// a line discipline that records what the terminal receives as input.
class syscons_mousectl : public testing::Test {
 protected:
  void SetUp() override {
    typed.clear();
    disc_.l_rint = record_rint;
    // The recorder borrows the last slot of the global discipline table. The old entry is kept so
    // that TearDown can put it back before disc_ goes away with the fixture.
    saved_ = linesw[MAXLDISC - 1];
    linesw[MAXLDISC - 1] = &disc_;
    u_.tty()->t_line = MAXLDISC - 1;
    u_.tty()->t_state |= TS_ISOPEN;
    scp_ = u_.scr();
    // The ioctl works in pixels and divides by these to find the cell. move_to assumes the same 8
    // by 16.
    scp_->font_size = 16;
    scp_->font_width = 8;
    sc_alloc_cut_buffer(scp_, 1);
    u_.write("hello world\r\nsecond line");
    scp_->status |= SC_MOUSE_VISIBLE;
  }
  void TearDown() override {
    linesw[MAXLDISC - 1] = saved_;
    mouse_status = {};
  }

  // Takes the request by value, so whatever the ioctl writes back is lost to the caller. A test
  // that needs the answer calls sc_mouse_ioctl itself.
  int ctl(struct mouse_info mi) {
    return sc_mouse_ioctl(u_.tty(), CONS_MOUSECTL, reinterpret_cast<caddr_t>(&mi), 0, nullptr);
  }
  int move_to(int col, int row) {
    struct mouse_info mi {};
    mi.operation = MOUSE_MOVEABS;
    // Aims inside the cell and not at its corner, so the rounding down is tested as well: column 7
    // gives pixel 59, and 59 / 8 is 7.
    mi.u.data = {col * 8 + 3, row * 16 + 7, 0, 0};
    return ctl(mi);
  }
  // A value of 0 releases the button, 1 is a press, and 2 and 3 are double and triple clicks.
  int button(int id, int value) {
    struct mouse_info mi {};
    mi.operation = MOUSE_BUTTON_EVENT;
    mi.u.event = {id, value};
    return ctl(mi);
  }
  std::string text() { return reinterpret_cast<const char *>(cut_buffer); }

  unit u_;
  struct scr_stat *scp_ = nullptr;
  struct linesw disc_ {};
  struct linesw *saved_ = nullptr;
};

TEST_F(syscons_mousectl, SmallMotionsAreNotActivity) {
  struct mouse_info mi {};
  mi.operation = MOUSE_MOTION_EVENT;
  run_scrn_saver = 1;
  mi.u.data = {10, 10, 0, 0};
  ASSERT_EQ(ctl(mi), 0);
  EXPECT_EQ(run_scrn_saver, 1) << "10² + 10² is below 400";
  // 15² + 15² is 450, which reaches the limit of 400 and stops the saver.
  mi.u.data = {15, 15, 0, 0};
  ASSERT_EQ(ctl(mi), 0);
  EXPECT_EQ(run_scrn_saver, 0);
  // The small motion still moved the pointer: 10 + 15 is 25 on both axes, which is column 25 / 8 =
  // 3 and row 25 / 16 = 1.
  EXPECT_EQ(scp_->mouse_xpos, 25);
  EXPECT_EQ(scp_->mouse_pos, 1 * 80 + 3);
}

TEST_F(syscons_mousectl, ClicksCutAndButtonTwoPastes) {
  ASSERT_EQ(move_to(7, 0), 0);
  EXPECT_EQ(scp_->mouse_pos, 7);
  ASSERT_EQ(button(MOUSE_BUTTON1DOWN, 2), 0);  // double click
  EXPECT_EQ(text(), "world");
  EXPECT_EQ(scp_->status & SC_MOUSE_CUTTING, 0);
  ASSERT_EQ(button(MOUSE_BUTTON1DOWN, 3), 0);  // triple click
  EXPECT_EQ(text(), "hello world");
  ASSERT_EQ(button(MOUSE_BUTTON1DOWN, 0), 0);
  ASSERT_EQ(button(MOUSE_BUTTON2DOWN, 0), 0);
  EXPECT_EQ(typed, "") << "a release does not paste";
  ASSERT_EQ(button(MOUSE_BUTTON2DOWN, 1), 0);
  EXPECT_EQ(typed, "hello world");
  // A press, a drag and a release through actions.
  typed.clear();
  ASSERT_EQ(move_to(1, 1), 0);
  struct mouse_info mi {};
  mi.operation = MOUSE_ACTION;
  mi.u.data = {0, 0, 0, MOUSE_BUTTON1DOWN};
  ASSERT_EQ(ctl(mi), 0);
  // 24 pixels are three cells, so the drag runs from cell 81 to 84, "econ".
  mi.u.data = {3 * 8, 0, 0, MOUSE_BUTTON1DOWN};
  ASSERT_EQ(ctl(mi), 0);
  // An empty button mask is the release that ends the cut; the text stays for pasting.
  mi.u.data = {0, 0, 0, 0};
  ASSERT_EQ(ctl(mi), 0);
  EXPECT_EQ(text(), "econ");
  mi.u.data = {0, 0, 0, MOUSE_BUTTON3DOWN};
  ASSERT_EQ(ctl(mi), 0);
  EXPECT_EQ(typed, "econ");
  // Any change of the buttons while button 1 is down starts the cut again
  // at the pointer.
  typed.clear();
  // The movement is applied before the press, so the new cut starts back at cell 81.
  mi.u.data = {-3 * 8, 0, 0, MOUSE_BUTTON1DOWN};
  ASSERT_EQ(ctl(mi), 0);
  mi.u.data = {3 * 8, 0, 0, MOUSE_BUTTON1DOWN};
  ASSERT_EQ(ctl(mi), 0);
  EXPECT_EQ(text(), "econ");
  mi.u.data = {0, 0, 0, MOUSE_BUTTON1DOWN | MOUSE_BUTTON2DOWN};
  ASSERT_EQ(ctl(mi), 0);
  // Button 2 joins while button 1 is held: the cut restarts on cell 84 alone, and the paste that
  // follows already sends the new text.
  EXPECT_EQ(text(), "n");
  EXPECT_EQ(typed, "n");
}

TEST_F(syscons_mousectl, BadRequests) {
  struct mouse_info mi {};
  mi.operation = MOUSE_MOUSECHAR;
  // The pointer takes four character codes in a row. 252 to 255 just fit, while a start at 253
  // would need code 256.
  mi.u.mouse_char = 252;
  EXPECT_EQ(ctl(mi), 0);
  // -1 asks for the current code instead of setting one, and the answer comes back in the same
  // field.
  mi.u.mouse_char = -1;
  ASSERT_EQ(sc_mouse_ioctl(u_.tty(), CONS_MOUSECTL, reinterpret_cast<caddr_t>(&mi), 0, nullptr), 0);
  EXPECT_EQ(mi.u.mouse_char, 252);
  mi.u.mouse_char = 253;
  EXPECT_EQ(ctl(mi), EINVAL) << "four codes are needed";
  for (int op : {0, 11, -1}) {
    mi.operation = op;
    EXPECT_EQ(ctl(mi), EINVAL) << op;
  }
  EXPECT_EQ(button(0, 1), EINVAL);
  EXPECT_EQ(button(MOUSE_BUTTON1DOWN, -1), EINVAL);
  EXPECT_EQ(sc_mouse_ioctl(u_.tty(), 0x20006301, nullptr, 0, nullptr), -3);
  // The older record swaps buttons 1 and 3.
  int32_t old[4] = {MOUSE_MOVEABS, 16, 16, 0};
  EXPECT_EQ(sc_mouse_ioctl(u_.tty(), OLD_CONS_MOUSECTL, reinterpret_cast<caddr_t>(old), 0, nullptr), 0);
  // The fields are operation, x, y and buttons. Mask 1 arrives here and is stored as button 3.
  int32_t act[4] = {MOUSE_ACTION, 0, 0, 1};
  EXPECT_EQ(sc_mouse_ioctl(u_.tty(), OLD_CONS_MOUSECTL, reinterpret_cast<caddr_t>(act), 0, nullptr), 0);
  EXPECT_EQ(scp_->mouse_buttons, MOUSE_BUTTON3DOWN);
  int32_t bad[4] = {MOUSE_BUTTON_EVENT, 0, 0, 0};
  EXPECT_EQ(sc_mouse_ioctl(u_.tty(), OLD_CONS_MOUSECTL, reinterpret_cast<caddr_t>(bad), 0, nullptr), EINVAL);
  // Show and hide.
  mi = mouse_info{};
  mi.operation = MOUSE_SHOW;
  // Set first, so that the show request has something to clear.
  scp_->status |= SC_MOUSE_HIDDEN;
  EXPECT_EQ(ctl(mi), 0);
  EXPECT_NE(u_.sc()->flags & SC_MOUSE_ENABLED, 0);
  EXPECT_EQ(scp_->status & SC_MOUSE_HIDDEN, 0);
  mi.operation = MOUSE_HIDE;
  EXPECT_EQ(ctl(mi), 0);
  EXPECT_EQ(scp_->status & SC_MOUSE_VISIBLE, 0);
}

}  // namespace

namespace {

std::string received;
int receive_rint(int c, struct tty *) {
  received += static_cast<char>(c);
  return 0;
}

TEST_F(sysmouse, DeviceIoctlsAndPackets) {
  sm_attach_mouse(nullptr);
  struct cdev *dev = sysmouse_dev;
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(devtoname(dev), "sysmouse");
  // The driver's own entry, beneath the switch's Giant wrapper (no kernel
  // thread here to hold it).
  struct cdevsw *sw = dev->si_devsw->d_giantcopy != nullptr ? dev->si_devsw->d_giantcopy : dev->si_devsw;
  auto ioctl = [dev, sw](u_long cmd, void *data) {
    return (*sw->d_ioctl)(dev, cmd, static_cast<caddr_t>(data), 0, nullptr);
  };
  // Starts as a value that is no level, to prove that the ioctl wrote the answer.
  int level = 7;
  EXPECT_EQ(ioctl(MOUSE_GETLEVEL, &level), 0);
  EXPECT_EQ(level, 0);
  mousemode_t mode{};
  EXPECT_EQ(ioctl(MOUSE_GETMODE, &mode), 0);
  EXPECT_EQ(mode.protocol, 1);
  EXPECT_EQ(mode.packetsize, 5);
  // A reader finds the start of a packet by masking: 0x87 & 0xf8 is 0x80, the sync value.
  EXPECT_EQ(mode.syncmask[0], 0xf8);
  EXPECT_EQ(mode.syncmask[1], 0x80);
  level = 2;
  EXPECT_EQ(ioctl(MOUSE_SETLEVEL, &level), EINVAL);
  level = 1;
  EXPECT_EQ(ioctl(MOUSE_SETLEVEL, &level), 0);
  // A level of -1 in the mode means keep the present one, so the level stays 1 and the packet size
  // 8.
  mode.level = -1;
  EXPECT_EQ(ioctl(MOUSE_SETMODE, &mode), 0);
  EXPECT_EQ(ioctl(MOUSE_GETMODE, &mode), 0);
  EXPECT_EQ(mode.protocol, MOUSE_PROTO_SYSMOUSE);
  EXPECT_EQ(mode.packetsize, 8);
  EXPECT_EQ(mode.level, 1);
  mousehw_t hw{};
  EXPECT_EQ(ioctl(MOUSE_GETHWINFO, &hw), 0);
  EXPECT_EQ(hw.buttons, 10);
  EXPECT_EQ(hw.iftype, 4);
  mousedata_t md{};
  EXPECT_EQ(ioctl(MOUSE_READDATA, &md), ENODEV);
  EXPECT_EQ(ioctl(MOUSE_READSTATE, &md), ENODEV);

  // Open, every event goes to the terminal as one packet of the level.
  struct linesw disc {};
  disc.l_rint = receive_rint;
  struct linesw *saved = linesw[MAXLDISC - 1];
  linesw[MAXLDISC - 1] = &disc;
  sysmouse_tty->t_line = MAXLDISC - 1;
  sysmouse_tty->t_state |= TS_ISOPEN;
  struct mouse_info mi {};
  mi.operation = MOUSE_MOTION_EVENT;
  mi.u.data = {300, -300, 0, 0};
  (void)sysmouse_event(&mi);
  // The length is given because the packet holds zero bytes, which would cut a plain C string
  // short.
  EXPECT_EQ(received, std::string("\x87\x7f\x80\x80\x80\x00\x00\x7f", 8));
  level = 0;
  EXPECT_EQ(ioctl(MOUSE_SETLEVEL, &level), 0);
  received.clear();
  (void)sysmouse_event(&mi);
  EXPECT_EQ(received.size(), 5u);
  // disc lives on this function's stack, so the table must let go of it before the test returns.
  linesw[MAXLDISC - 1] = saved;
  sysmouse_tty->t_state &= ~TS_ISOPEN;

  mousestatus_t st{};
  EXPECT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  // Two events of 300 add up to 600: the status keeps the full movement even though a packet
  // cannot carry it.
  EXPECT_EQ(st.dx, 600);
  EXPECT_EQ(st.flags, static_cast<int>(MOUSE_POSCHANGED));
  EXPECT_EQ(ioctl(MOUSE_GETSTATUS, &st), 0);
  EXPECT_EQ(st.dx, 0) << "reading the status clears it";
  EXPECT_EQ(st.flags, 0);
}

}  // namespace
