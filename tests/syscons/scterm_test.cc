// The "sc" terminal emulator, driven by bytes written to a memory screen
// and checked by its cells, its cursor and the calls it makes.

#include <gtest/gtest.h>

#include "sc_screen.h"

namespace {

using sctest::unit;

// Kept apart from the text after it because a hex escape in C++ takes every hex digit that
// follows: "\x1bc" would be read as one escape and not as ESC and 'c'.
const std::string ESC = "\x1b";

// One run of the parameterized test below. Rows and columns count from 0 here, while the escape
// sequences count from 1, so "5;10H" is expected at 4, 9.
struct cell_case {
  const char *name;
  std::string bytes;  // written to a fresh 80x25 screen
  int row, col;       // the cell checked
  uint16_t cell;      // its attribute and character
  int cur_row, cur_col;
};

// Found by GoogleTest through its name and argument types; a failure then shows the case name
// instead of the raw bytes of the struct.
void PrintTo(const cell_case &c, std::ostream *os) { *os << c.name; }

class scterm_cells : public testing::TestWithParam<cell_case> {};

TEST_P(scterm_cells, WritesTheCellAndPlacesTheCursor) {
  const cell_case &c = GetParam();
  unit u;
  u.write(c.bytes);
  EXPECT_EQ(u.cell(c.row, c.col), c.cell) << std::hex << u.cell(c.row, c.col);
  EXPECT_EQ(u.scr()->ypos, c.cur_row);
  EXPECT_EQ(u.scr()->xpos, c.cur_col);
  // The linear position is stored beside the row and column, and all three must agree after each
  // sequence.
  EXPECT_EQ(u.scr()->cursor_pos, c.cur_row * 80 + c.cur_col);
}

// A cell is background, foreground and character: 0x0741 is 'A' in colour 7 on 0. ANSI and adapter
// colours differ in order, so ANSI red 1 becomes 4, and bold adds 8, hence 0x0c. Red on blue is
// 0x14, and reversed 0x41. Blink sets 0x80. In the last case the fifth semicolon ends the
// sequence, and the remaining "1;31mX" is printed as six plain characters.
const cell_case kCells[] = {
    {"Plain", "A", 0, 0, 0x0741, 0, 1},
    {"BoldRedIsBrightAdapterRed", ESC + "[1;31mX", 0, 0, 0x0c58, 0, 1},
    {"ReverseIsBlackOnWhite", ESC + "[7mX", 0, 0, 0x7058, 0, 1},
    {"ReverseSwapsChangedColours", ESC + "[31;44;7mX", 0, 0, 0x4158, 0, 1},
    {"BlinkAndBackground", ESC + "[5;44mX", 0, 0, 0x9758, 0, 1},
    {"ResetAfterColour", ESC + "[1;31m" + ESC + "[mX", 0, 0, 0x0758, 0, 1},
    {"ForegroundBackToNormalDropsBold", ESC + "[1;32;39mX", 0, 0, 0x0758, 0, 1},
    {"UnknownAttributeSkipped", ESC + "[99;32mX", 0, 0, 0x0258, 0, 1},
    {"ClearKeepsTheCursor", "ab" + ESC + "[2J", 0, 0, 0x0720, 0, 2},
    {"EraseToEndOfLine", "abcd" + ESC + "[3D" + ESC + "[K", 0, 1, 0x0720, 0, 1},
    {"EraseToStartOfLineInclusive", "abcd" + ESC + "[2D" + ESC + "[1K", 0, 3, 0x0764, 0, 2},
    {"CursorAddress", ESC + "[5;10H", 0, 0, 0x0720, 4, 9},
    {"CursorAddressOneParameterDoesNothing", "abc" + ESC + "[5H", 0, 2, 0x0763, 0, 3},
    {"CursorAddressClamped", ESC + "[99;200H", 0, 0, 0x0720, 24, 79},
    {"HomeWithoutParameters", ESC + "[5;10H" + ESC + "[H", 0, 0, 0x0720, 0, 0},
    {"The81stCharacterWraps", std::string(80, 'a') + "b", 1, 0, 0x0762, 1, 1},
    {"CharsetSelectPrintsNothing", ESC + "(BA", 0, 0, 0x0741, 0, 1},
    {"MendedReverseForeground", ESC + "[6;99x" + ESC + "[7mX", 0, 0, 0x7658, 0, 1},
    {"MendedReverseBackground", ESC + "[5;99x" + ESC + "[7mX", 0, 0, 0x6058, 0, 1},
    {"NormalColoursFromAnAttributeByte", ESC + "[3;30xX", 0, 0, 0x1e58, 0, 1},
    {"NormalForegroundByAnsiNumber", ESC + "[2;1xX", 0, 0, 0x0458, 0, 1},
    {"PrivateForegroundIsAnAdapterColour", ESC + "[=1FX", 0, 0, 0x0158, 0, 1},
    {"PrivateBackground", ESC + "[=2GX", 0, 0, 0x2758, 0, 1},
    {"ColoursBackToDefaults", ESC + "[3;30x" + ESC + "[xX", 0, 0, 0x0758, 0, 1},
    {"Backspace", "ab\b", 0, 1, 0x0762, 0, 1},
    {"BackspaceAtColumnZeroGoesUp", "\n\b", 0, 0, 0x0720, 0, 79},
    {"BackspaceAtFirstCellStays", "\b", 0, 0, 0x0720, 0, 0},
    {"Tab", "a\t", 0, 0, 0x0761, 0, 8},
    {"TabPastTheLastStopWraps", ESC + "[1;77H\t", 0, 0, 0x0720, 1, 0},
    {"LineFeedKeepsTheColumn", "ab\n", 0, 0, 0x0761, 1, 2},
    {"CarriageReturn", "ab\r", 0, 0, 0x0761, 0, 0},
    {"FormFeedClearsAndHomes", "ab\f", 0, 0, 0x0720, 0, 0},
    {"VerticalTabIgnored", "a\x0b", 0, 0, 0x0761, 0, 1},
    {"SaveAndRestore", ESC + "[3;4H" + ESC + "7" + ESC + "[H" + ESC + "8", 0, 0, 0x0720, 2, 3},
    {"RestoreWithNothingSaved", ESC + "[3;4H" + ESC + "[u", 0, 0, 0x0720, 2, 3},
    {"InsertCells", "abc" + ESC + "[3D" + ESC + "[2@", 0, 2, 0x0761, 0, 0},
    {"DeleteCells", "abcd" + ESC + "[4D" + ESC + "[2P", 0, 0, 0x0763, 0, 0},
    {"EraseCells", "abcd" + ESC + "[4D" + ESC + "[2X", 0, 2, 0x0763, 0, 0},
    {"UpStopsAtTop", ESC + "[3;1H" + ESC + "[9A", 0, 0, 0x0720, 0, 0},
    {"DownStopsAtBottom", ESC + "[40B", 0, 0, 0x0720, 24, 0},
    {"NextLineColumnZero", "abc" + ESC + "[2E", 0, 0, 0x0761, 2, 0},
    {"BackTab", ESC + "[1;14H" + ESC + "[Z", 0, 0, 0x0720, 0, 8},
    {"BackTabFromAStop", ESC + "[1;17H" + ESC + "[Z", 0, 0, 0x0720, 0, 8},
    {"ColumnAbsolute", ESC + "[12`", 0, 0, 0x0720, 0, 11},
    {"RowAbsolute", ESC + "[7d", 0, 0, 0x0720, 6, 0},
    {"ReverseIndexOnTopScrollsDown", "top" + ESC + "M", 1, 0, 0x0774, 0, 3},
    {"HugeParameterSaturates", "\n\n" + ESC + "[99999999999999999999A" + ESC + "[=1;99999999999B", 0, 0, 0x0720, 0, 0},
    {"ResetRestoresColours", ESC + "[1;31m" + ESC + "cX", 0, 0, 0x0758, 0, 1},
    {"ASixthParameterEndsTheSequence", ESC + "[1;1;1;1;1;1;31mX", 0, 0, 0x0731, 0, 6},
};

// The names become parts of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(table, scterm_cells, testing::ValuesIn(kCells),
                         [](const testing::TestParamInfo<cell_case> &i) { return i.param.name; });

TEST(scterm, RowsMoveWithInsertDeleteAndScroll) {
  unit u(1, 10, 4);
  u.write("r0\r\nr1\r\nr2\r\nr3");
  // The address puts the cursor on row 1, and inserting and deleting lines both work from the
  // cursor's row down.
  u.write(ESC + "[2;1H" + ESC + "[L");  // blank row at 1, r1 pushed down, r3 lost
  EXPECT_EQ(u.row_text(1), "");
  EXPECT_EQ(u.row_text(2), "r1");
  EXPECT_EQ(u.row_text(3), "r2");
  // The rows are now r0, blank, r1, r2. Taking out rows 1 and 2 brings r2 up to row 1 and leaves
  // blanks below.
  u.write(ESC + "[2M");  // rows 1, 2 out
  EXPECT_EQ(u.row_text(0), "r0");
  EXPECT_EQ(u.row_text(1), "r2");
  EXPECT_EQ(u.row_text(2), "");
  u.write(ESC + "[S");
  EXPECT_EQ(u.row_text(0), "r2");
  // Scrolling down two rows moves r2 from row 0 to row 2.
  u.write(ESC + "[2T");
  EXPECT_EQ(u.row_text(2), "r2");
  EXPECT_EQ(u.row_text(0), "");
  // This screen never got a history, so the scrolling above also shows that a null one is
  // accepted.
  EXPECT_EQ(u.scr()->history, nullptr);
}

TEST(scterm, AtTheBottomTheTopRowGoesToTheHistory) {
  unit u(1, 80, 25);
  ASSERT_EQ(sc_alloc_history_buffer(u.scr(), 0, 25, 1), 0);
  u.write("first\r\n");
  // The first line end has already reached row 1. Of these 24, the first 23 go down to row 24 and
  // the last one scrolls, once.
  for (int i = 1; i < 25; i++) u.write("\r\n");
  EXPECT_EQ(u.scr()->ypos, 24);
  EXPECT_EQ(u.row_text(0), "");
  struct sc_vtb_t *h = u.scr()->history;
  // The tail counts cells, so one saved row of 80 moves it from 0 to 80.
  EXPECT_EQ(h->vtb_tail, 80);
  EXPECT_EQ(sc_vtb_getc(h, 0), 'f');
  // Scrolling moves every row, so the whole screen is marked for drawing.
  EXPECT_EQ(u.scr()->start, 0);
  EXPECT_EQ(u.scr()->end, 80 * 25 - 1);
  // Printing into the last cell of the last row scrolls too.
  u.write(std::string(80, 'x'));
  // The 80th character wraps at once and scrolls: the full line ends up on row 23, and the cursor
  // waits at the start of an empty row 24.
  EXPECT_EQ(u.scr()->ypos, 24);
  EXPECT_EQ(u.scr()->xpos, 0);
  EXPECT_EQ(u.row_text(23), std::string(80, 'x'));
  EXPECT_EQ(h->vtb_tail, 160);
}

TEST(scterm, DirtyRegionCoversWhatChanged) {
  unit u;
  // An empty region: the start is past the last cell, 1999, and the end is before the first.
  u.scr()->start = 2000;
  u.scr()->end = -1;
  u.write(ESC + "[3;5Habc");
  // Only the three printed cells count, 164 to 166. Moving the cursor there marked nothing.
  EXPECT_EQ(u.scr()->start, 2 * 80 + 4);
  EXPECT_EQ(u.scr()->end, 2 * 80 + 6);
}

TEST(scterm, CursorTypesUnitWideAndLocal) {
  unit u(2);
  // The C form sets the cursor for the unit and reaches both screens. The S form further down
  // changes only the screen it is written to.
  u.write(ESC + "[=1C");
  EXPECT_EQ(u.scr(0)->curs_attr.flags, CONS_BLINK_CURSOR);
  EXPECT_EQ(u.scr(1)->curs_attr.flags, CONS_BLINK_CURSOR);
  u.write(ESC + "[=1S");
  EXPECT_EQ(u.scr(0)->curs_attr.flags, CONS_HIDDEN_CURSOR);
  EXPECT_EQ(u.scr(0)->curs_attr.height, 0);
  EXPECT_EQ(u.scr(1)->curs_attr.flags, CONS_BLINK_CURSOR);
  u.write(ESC + "[=S");  // back to this screen's defaults
  EXPECT_EQ(u.scr(0)->curs_attr.flags, CONS_BLINK_CURSOR);
  // 7 & 3 is 3, so both the blink and the character bit are set.
  u.write(ESC + "[=7C");  // above 5: by its low two bits, a blinking character cursor
  EXPECT_EQ(u.scr(1)->curs_attr.flags, CONS_CHAR_CURSOR | CONS_BLINK_CURSOR);
  u.write(ESC + "[=2;13C");  // scan lines 2..13 from the top of a 16-line cell
  EXPECT_EQ(u.sc()->curs_attr.base, 2);
  EXPECT_EQ(u.sc()->curs_attr.height, 12);
  // With the third parameter the lines already count from the bottom: 2 to 5 gives base 2 and
  // height 4.
  u.write(ESC + "[=2;5;1C");  // counted from the bottom
  EXPECT_EQ(u.sc()->curs_attr.base, 2);
  EXPECT_EQ(u.sc()->curs_attr.height, 4);
  EXPECT_EQ(u.scr(1)->curs_attr.base, 2);
  EXPECT_EQ(u.scr(1)->curs_attr.height, 4);
}

TEST(scterm, BellBorderAndSwitch) {
  // Bell lengths are worked out in clock ticks, so the expected period depends on this rate.
  hz = 100;
  unit u(2);
  u.write("\a");
  ASSERT_EQ(sctest::beeps.size(), 1u);
  EXPECT_EQ(sctest::beeps[0].pitch, 1193);
  u.write(ESC + "[=800;20B\a", 1);  // not shown: the pitch value doubles
  ASSERT_EQ(sctest::beeps.size(), 2u);
  EXPECT_EQ(sctest::beeps[1].pitch, 1600);
  // Hundredths of a second are turned into ticks and rounded up: (20 * 100 + 99) / 100 is 20.
  EXPECT_EQ(sctest::beeps[1].period, (20 * hz + 99) / 100);
  u.sc()->flags |= 0x2;  // quiet: only the shown screen sounds
  u.write("\a", 1);
  EXPECT_EQ(sctest::beeps.size(), 2u);
  u.write(ESC + "[=4A");
  EXPECT_EQ(u.scr()->border, 4);
  u.write(ESC + "[1z" + ESC + "[1;2z" + ESC + "[16z");
  // Only the first request goes through. Two parameters, or a screen number out of range, are
  // ignored.
  EXPECT_EQ(sctest::switches, std::vector<unsigned>({1}));
}

TEST(scterm, IoctlsReportTheColours) {
  unit u;
  u.write(ESC + "[32;44m");
  int attr = 0;
  EXPECT_EQ(scterm_ioctl(u.scr(), nullptr, GIO_ATTR, reinterpret_cast<caddr_t>(&attr), 0, nullptr), 0);
  // Green stays 2 and ANSI blue 4 becomes adapter 1, so the byte is 0x12.
  EXPECT_EQ(attr, 0x12);
  struct vid_info info {};
  // The caller has to state the size of its record, and a wrong one is refused before anything is
  // filled in.
  info.size = 23;
  EXPECT_EQ(scterm_ioctl(u.scr(), nullptr, CONS_GETINFO, reinterpret_cast<caddr_t>(&info), 0, nullptr), EINVAL);
  info.size = sizeof info;
  u.write(ESC + "[=3F" + ESC + "[=5H");
  // The emulator adds its colours but still answers "not handled", so that answer does not mean
  // the record was left untouched.
  EXPECT_EQ(scterm_ioctl(u.scr(), nullptr, CONS_GETINFO, reinterpret_cast<caddr_t>(&info), 0, nullptr),
            SC_IOCTL_NOT_HANDLED);
  EXPECT_EQ(info.mv_norm_fore, 3);
  EXPECT_EQ(info.mv_norm_back, 0);
  EXPECT_EQ(info.mv_rev_fore, 5);
  EXPECT_EQ(info.mv_rev_back, 7);
  EXPECT_EQ(scterm_ioctl(u.scr(), nullptr, 0x20006101, nullptr, 0, nullptr), SC_IOCTL_NOT_HANDLED);
}

TEST(scterm, RegistryAndReservedState) {
  EXPECT_EQ(sc_term_match("sc"), &sc_term_sc);
  EXPECT_EQ(sc_term_match("*"), &sc_term_sc);
  EXPECT_EQ(sc_term_match("vt100"), nullptr);
  EXPECT_EQ(scterm_sc_event(MOD_LOAD), 0);
  EXPECT_EQ(sc_term_match_by_number(1), &sc_term_sc);
  // Numbers begin at 1, and with a single emulator registered 2 is already past the end.
  EXPECT_EQ(sc_term_match_by_number(0), nullptr);
  EXPECT_EQ(sc_term_match_by_number(2), nullptr);
  {
    // A live screen uses the emulator, which keeps it from being unloaded. The inner scope ends
    // that use before the next attempt.
    unit u;
    EXPECT_EQ(scterm_sc_event(MOD_UNLOAD), EBUSY);
  }
  EXPECT_EQ(scterm_sc_event(MOD_UNLOAD), 0);
  EXPECT_EQ(scterm_sc_event(99), EOPNOTSUPP);

  // Without memory the first screen takes the static state; a second
  // console-time screen cannot.
  void *a = nullptr, *b = nullptr;
  struct scr_stat s {};
  EXPECT_EQ(scterm_init(&s, &a, SC_TE_COLD_INIT), 0);
  EXPECT_NE(a, nullptr);
  // There is one static state, and the first screen holds it until scterm_term gives it back and
  // clears the pointer. Only then can the second one take it.
  EXPECT_EQ(scterm_init(&s, &b, SC_TE_COLD_INIT), EINVAL);
  EXPECT_EQ(scterm_term(&s, &a), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(scterm_init(&s, &b, SC_TE_COLD_INIT), 0);
  EXPECT_EQ(scterm_term(&s, &b), 0);
}

TEST(scterm, DefaultAttributes) {
  unit u;
  scterm_default_attr(u.scr(), 0x0f, 0x70);
  u.write("K" + ESC + "[7mR");
  EXPECT_EQ(u.cell(0, 0), 0x0f4b);
  EXPECT_EQ(u.cell(0, 1), 0x7052);
  u.write(ESC + "[31m" + ESC + "cD");  // a reset clears and goes back to the defaults
  EXPECT_EQ(u.cell(0, 0), 0x0f44);
  // The reset blanks the old 'R' with the default attribute 0x0f, not with the usual 0x07.
  EXPECT_EQ(u.cell(0, 1), 0x0f20);
}

}  // namespace
