// Renderers over a memory screen and a recorded adapter, and the sizing of
// the cut buffer.

#include <gtest/gtest.h>

#include "dev/fb/fbreg.h"
#include "kmem_hooks.h"
#include "sc_screen.h"
#include "sys/fbio.h"

namespace {

using sctest::unit;

// What the adapter callbacks were last told. It is global because the video switch holds plain
// function pointers, and SetUp resets it for each test.
struct recorded {
  std::vector<std::pair<int, int>> hw_cursor;
  std::vector<int> shape;  // base, height, cell size, blink
  int border = -1;
} rec;

int rec_set_border(video_adapter_t *, int b) {
  rec.border = b;
  return 0;
}
// Keeps every call in order, so a test can see both the placing of the cursor and its later
// hiding.
int rec_set_hw_cursor(video_adapter_t *, int col, int row) {
  rec.hw_cursor.emplace_back(col, row);
  return 0;
}
int rec_set_hw_cursor_shape(video_adapter_t *, int base, int height, int cel, int blink) {
  rec.shape = {base, height, cel, blink};
  return 0;
}

// A screen shown on an adapter whose window is a second memory buffer.
class syscons_render : public testing::Test {
 protected:
  void SetUp() override {
    rec = recorded{};
    sw_.set_border = rec_set_border;
    sw_.set_hw_cursor = rec_set_hw_cursor;
    sw_.set_hw_cursor_shape = rec_set_hw_cursor_shape;
    saved_ = vidsw;
    // The driver reaches its adapter functions through the global vidsw, indexed by va_index. A
    // table of one entry with index 0 routes these calls to the recorders.
    table_[0] = &sw_;
    vidsw = table_;
    adp_.va_index = 0;
    adp_.va_name = "vga";
    adp_.va_flags = V_ADP_COLOR;
    u_.sc()->adp = &adp_;
    scp_ = u_.scr();
    // scp_->vtb holds what the screen should show, and scr writes into window_. A cell put into
    // vtb therefore appears in window_ only once a renderer has drawn it.
    sc_vtb_init(&scp_->scr, VTB_FRAMEBUFFER, 80, 25, window_, 0);
    scp_->rndr = sc_render_match(scp_, "vga", 0);
    ASSERT_NE(scp_->rndr, nullptr);
  }
  // table_ is part of the fixture, so the global must not point to it after the test.
  void TearDown() override { vidsw = saved_; }
  // The attribute is in the high byte and the character in the low byte.
  uint16_t shown(int at) { return window_[at]; }

  unit u_;
  struct scr_stat *scp_ = nullptr;
  video_adapter_t adp_{};
  video_switch_t sw_{};
  video_switch_t *table_[1] = {};
  video_switch_t **saved_ = nullptr;
  uint16_t window_[80 * 25] = {};
};

TEST_F(syscons_render, DrawCopiesAndFlips) {
  sc_vtb_putc(&scp_->vtb, 0, 'A', 0x0700);
  sc_vtb_putc(&scp_->vtb, 1, 'B', 0x8f00);
  sc_vtb_putc(&scp_->vtb, 2, 'C', 0x1e00);
  (*scp_->rndr->draw)(scp_, 0, 3, 0);
  EXPECT_EQ(shown(0), 0x0741);
  EXPECT_EQ(shown(2), 0x1e43);
  (*scp_->rndr->draw)(scp_, 0, 3, 1);
  EXPECT_EQ(shown(0), 0x7041) << "grey on black turns black on grey";
  EXPECT_EQ(shown(1), 0xf842) << "blink and bright stay where they were";
  // Only the three-bit colours trade places: 0x1e is bright 6 on 1 and becomes bright 1 on 6,
  // 0x69.
  EXPECT_EQ(shown(2), 0x6943);
  (*scp_->rndr->draw)(scp_, 80 * 25 - 1, 50, 0);  // clamped to the screen
  (*scp_->rndr->clear)(scp_, 'x', 0x0200);
  EXPECT_EQ(shown(80 * 25 - 1), 0x0278);
}

// Attributes with a zero low byte, so that the character can be ORed in.
struct cursor_case {
  uint16_t under, drawn;
};

TEST_F(syscons_render, CharacterCursorChangesTheColours) {
  // Flags of zero choose the cursor drawn by changing the cell's colours, not the adapter's
  // blinking one.
  scp_->curs_attr = {0, 0, 16};
  const cursor_case cases[] = {
      {0x0700, 0x7000},  // grey foreground: black on grey
      {0x1400, 0x7400},  // anything else takes a grey background
      {0x7000, 0x0700},  // grey background with black: grey on black
      {0x7400, 0x0400},
      {0xf100, 0x8100},  // blink kept
  };
  // Each cell gets the cursor drawn and taken away again. The arguments after the position are
  // blink, on and flip, and taking it away must bring back the stored cell exactly.
  for (const auto &c : cases) {
    sc_vtb_putc(&scp_->vtb, 5, 'q', c.under);
    (*scp_->rndr->draw_cursor)(scp_, 5, 0, 1, 0);
    EXPECT_EQ(shown(5), c.drawn | 'q') << std::hex << c.under;
    (*scp_->rndr->draw_cursor)(scp_, 5, 0, 0, 0);
    EXPECT_EQ(shown(5), c.under | 'q');
  }
  (*scp_->rndr->draw_cursor)(scp_, 5, 0, 1, 0);
  (*scp_->rndr->draw_cursor)(scp_, 5, 0, 0, 1);
  // The cell still holds 0xf1 from the last case. Flipped, its colours 7 and 1 trade places and
  // the blink bit stays, which gives 0x97.
  EXPECT_EQ(shown(5), 0x9771) << "off restores the cell flipped when asked";
  EXPECT_TRUE(rec.hw_cursor.empty());
}

TEST_F(syscons_render, BlinkingCursorIsTheHardwareCursor) {
  scp_->curs_attr = {CONS_BLINK_CURSOR, 0, 16};
  (*scp_->rndr->draw_cursor)(scp_, 83, 1, 0, 0);
  EXPECT_TRUE(rec.hw_cursor.empty()) << "not shown: nothing to hide";
  (*scp_->rndr->draw_cursor)(scp_, 83, 1, 1, 0);
  (*scp_->rndr->draw_cursor)(scp_, 83, 1, 0, 0);
  // Position 83 is column 3 of row 1, and hiding is done by moving the cursor to -1, -1.
  EXPECT_EQ(rec.hw_cursor, (std::vector<std::pair<int, int>>{{3, 1}, {-1, -1}}));
  scp_->curs_attr.height = 0;
  (*scp_->rndr->draw_cursor)(scp_, 83, 1, 1, 0);
  EXPECT_EQ(rec.hw_cursor.size(), 2u) << "a cursor without height is not drawn";
  (*scp_->rndr->set_cursor)(scp_, 14, 2, 16);
  // Base, height and blink are passed on as given, and the cell size is added from the screen.
  EXPECT_EQ(rec.shape, (std::vector<int>{14, 2, 16, 16}));
  rec.shape.clear();
  (*scp_->rndr->set_cursor)(scp_, 16, 2, 1);
  EXPECT_TRUE(rec.shape.empty()) << "a base outside the cell";
  (*scp_->rndr->draw_border)(scp_, 3);
  EXPECT_EQ(rec.border, 3);
}

TEST_F(syscons_render, PointerWithoutFontsRecoloursItsCell) {
  sc_vtb_putc(&scp_->vtb, 2 * 80 + 3, 'p', 0x4700);
  (*scp_->rndr->draw_mouse)(scp_, 3 * 8 + 2, 2 * 16 + 5, 1);
  EXPECT_EQ(shown(2 * 80 + 3), 0x2f70) << "bright foreground, background by the table";
  adp_.va_flags = 0;  // monochrome: colours exchanged
  (*scp_->rndr->draw_mouse)(scp_, 3 * 8, 2 * 16, 1);
  // 0x47 with its halves exchanged. The colours come from the stored cell, not from the 0x2f that
  // the first call left in the window.
  EXPECT_EQ(shown(2 * 80 + 3), 0x7470);
}

TEST_F(syscons_render, MatchingByAdapterAndMode) {
  struct sc_rndr_sw *txt = sc_render_match(scp_, "vga", 0);
  struct sc_rndr_sw *gr = sc_render_match(scp_, "vga", SC_GRAPHICS_MODE);
  EXPECT_NE(gr, nullptr);
  EXPECT_NE(gr, txt);
  EXPECT_EQ(sc_render_match(scp_, "mda", SC_PIXEL_MODE), nullptr) << "no graphics renderer for mda";
  EXPECT_EQ(sc_render_match(scp_, "mda", 0), txt);
  EXPECT_EQ(sc_render_match(scp_, "tga", 0), nullptr);
  // Matching a renderer also resets the record of a drawn cursor, since a new renderer has drawn
  // none yet.
  scp_->status |= SC_VR_CURSOR_ON | SC_VR_CURSOR_BLINK;
  (void)sc_render_match(scp_, "vga", 0);
  EXPECT_EQ(scp_->status & (SC_VR_CURSOR_ON | SC_VR_CURSOR_BLINK), 0);
  EXPECT_EQ(scrndr_vga_event(0), 0);
  EXPECT_EQ(sc_render_match(scp_, "ega", SC_GRAPHICS_MODE), gr);
  (*gr->draw_border)(scp_, 5);
  EXPECT_EQ(rec.border, 5) << "a graphics screen's border is the adapter's";
  EXPECT_EQ(scrndr_vga_event(1), EBUSY);
  // An emulator attached on this unit takes the adapter's renderer.
  scp_->rndr = nullptr;
  EXPECT_EQ(sc_init_emulator(scp_, nullptr), 0);
  EXPECT_EQ(scp_->rndr, txt);
  adp_.va_name = "tga";
  EXPECT_EQ(sc_init_emulator(scp_, nullptr), ENODEV);
  // The adapter still has no renderer here, so getting EINVAL and not ENODEV shows that the
  // emulator name is checked first.
  EXPECT_EQ(sc_init_emulator(scp_, "vt220"), EINVAL);
}

TEST_F(syscons_render, UpdateDrawsTheDirtyRegionAndTheCursor) {
  u_.write("abcdef");
  scp_->mouse_cut_start = 4;  // marked right to left: cells 2 and 3
  scp_->mouse_cut_end = 2;
  scrn_update(scp_, 0);
  EXPECT_EQ(shown(1), 0x0762);
  EXPECT_EQ(shown(2), 0x7063) << "the cut is drawn reversed";
  EXPECT_EQ(shown(3), 0x7064);
  EXPECT_EQ(shown(4), 0x0765);
  // A start beyond the end stands for an empty dirty region.
  EXPECT_GT(scp_->start, scp_->end) << "nothing left to draw";

  // An end of -1 takes the mark away, so cell 2 must return to its plain colours.
  scp_->mouse_cut_end = -1;
  scp_->start = -5;
  scp_->end = 80 * 25 + 40;  // both clamped
  scp_->status |= SC_CURSOR_ENABLED;
  scp_->curs_attr = {0, 0, 16};
  scrn_update(scp_, 1);
  EXPECT_EQ(shown(2), 0x0763);
  // Six characters leave the cursor on cell 6, a blank 0x0720 that the cursor turns into 0x7020.
  EXPECT_EQ(shown(6), 0x7020) << "the cursor cell after the text";
  EXPECT_EQ(scp_->cursor_oldpos, 6);
  // A carriage return changes no cell, so restoring cell 6 has to come from cursor_oldpos and not
  // from the dirty region.
  u_.write("\r");  // the cursor moves home; its old cell is not redrawn
  scrn_update(scp_, 1);
  EXPECT_EQ(shown(6), 0x0720) << "the old cursor cell is restored";
  EXPECT_EQ(shown(0), 0x7061);
}

TEST(syscons_cut_buffer, HoldsAFullScreenWithLineEnds) {
  unit u(2, 80, 25);
  sc_alloc_cut_buffer(u.scr(0), 1);
  ASSERT_NE(cut_buffer, nullptr);
  EXPECT_EQ(cut_buffer_size, 81 * 25 + 1);
  EXPECT_EQ(cut_buffer[0], 0);
  uint8_t *kept = cut_buffer;
  // 41 * 25 + 1 is 1026 bytes, well within the 2026 already there, so the same buffer must stay.
  u.scr(1)->xsize = 40;
  sc_alloc_cut_buffer(u.scr(1), 1);
  EXPECT_EQ(cut_buffer, kept) << "large enough already";
  u.scr(1)->xsize = 132;
  u.scr(1)->ysize = 60;
  sc_alloc_cut_buffer(u.scr(1), 1);
  EXPECT_EQ(cut_buffer_size, 133 * 60 + 1);
  kmem::fail_nowait(true);
  // One more row needs 133 * 61 + 1 = 8114 bytes against the 7981 in place. That forces a new
  // allocation, and the last argument of 0 lets it fail instead of waiting.
  u.scr(1)->ysize = 61;
  sc_alloc_cut_buffer(u.scr(1), 0);
  // Switched back before the checks, so that later allocations in the process work again.
  kmem::fail_nowait(false);
  EXPECT_EQ(cut_buffer, nullptr) << "a failed allocation leaves no cut buffer";
  EXPECT_EQ(cut_buffer_size, 0);
}

}  // namespace
