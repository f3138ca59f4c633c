// Text and graphics mode changes of a screen on a recorded adapter.

#include <gtest/gtest.h>

#include "dev/fb/fbreg.h"
#include "sc_screen.h"
#include "sys/fbio.h"
#include "sys/tty.h"

namespace {

using sctest::unit;

// Width and height count cells in a text mode and pixels in a graphics mode; the cell size is in
// pixels in both.
struct mode_row {
  int mode, flags, width, height, cwidth, cheight;
};
constexpr mode_row kModes[] = {
    {24, 0, 80, 25, 8, 16},
    {25, 0, 80, 25, 8, 14},
    {30, 0, 80, 50, 8, 8},
    {18, V_INFO_GRAPHICS, 640, 480, 8, 16},
};

struct adapter_log {
  std::vector<int> modes_set;
  std::vector<int> fonts_loaded;  // cell heights
  int fonts_shown = 0;
} alog;

// Copies the matching row into a cleared record. A mode not in the table gives a nonzero result,
// which the mode calls turn into ENODEV, as modes 99 and 77 check.
int fake_get_info(video_adapter_t *, int mode, video_info_t *info) {
  for (const auto &m : kModes) {
    if (m.mode != mode) continue;
    *info = video_info_t{};
    info->vi_mode = m.mode;
    info->vi_flags = m.flags;
    info->vi_width = m.width;
    info->vi_height = m.height;
    info->vi_cwidth = m.cwidth;
    info->vi_cheight = m.cheight;
    return 0;
  }
  return 1;
}
int fake_set_mode(video_adapter_t *, int mode) {
  alog.modes_set.push_back(mode);
  return 0;
}
// Only the cell height is kept, which is enough to tell which font was loaded.
int fake_load_font(video_adapter_t *, int, int size, int, uint8_t *, int, int) {
  alog.fonts_loaded.push_back(size);
  return 0;
}
int fake_show_font(video_adapter_t *, int) {
  alog.fonts_shown++;
  return 0;
}
// These stand in for calls that a mode change may make but that no test here looks at.
int fake_ok(video_adapter_t *, int) { return 0; }
int fake_cursor(video_adapter_t *, int, int) { return 0; }
int fake_shape(video_adapter_t *, int, int, int, int) { return 0; }

}  // namespace

std::vector<int> winch_signals;
// Works with the linker's --wrap option, which sends calls of tty_pgsignal here. It needs C
// linkage and a place outside the unnamed namespace for the linker to find it by this exact name.
extern "C" void __wrap_tty_pgsignal(struct pgrp *, int sig) { winch_signals.push_back(sig); }

namespace {

class syscons_mode : public testing::Test {
 protected:
  void SetUp() override {
    alog = adapter_log{};
    winch_signals.clear();
    sw_.get_info = fake_get_info;
    sw_.set_mode = fake_set_mode;
    sw_.load_font = fake_load_font;
    sw_.show_font = fake_show_font;
    sw_.set_border = fake_ok;
    sw_.set_hw_cursor = fake_cursor;
    sw_.set_hw_cursor_shape = fake_shape;
    saved_ = vidsw;
    table_[0] = &sw_;
    vidsw = table_;
    adp_.va_name = "vga";
    // The renderer really writes to this memory, so it is as large as the biggest text mode in the
    // table, 80 by 50 cells.
    adp_.va_window = reinterpret_cast<vm_offset_t>(window_.data());
    u_.sc()->adp = &adp_;
    u_.sc()->font_8 = font8_;
    u_.sc()->font_16 = font16_;
    // Both font pointers are set, but only the 16-line font is marked as loaded. The mode calls go
    // by these flags and not by the pointers.
    u_.sc()->fonts_loaded = FONT_16;
    scp_ = u_.scr();
    scp_->mode = 24;
    // Matches the starting screen, so a signal is sent only when a test really changes the size.
    tp_.t_winsize.ws_col = 80;
    tp_.t_winsize.ws_row = 25;
    extra_history_size = 6400;
  }
  void TearDown() override { vidsw = saved_; }

  unit u_;
  struct scr_stat *scp_ = nullptr;
  struct tty tp_ {};
  video_adapter_t adp_{};
  video_switch_t sw_{};
  video_switch_t *table_[1] = {};
  video_switch_t **saved_ = nullptr;
  std::vector<uint16_t> window_ = std::vector<uint16_t>(80 * 50);
  uint8_t font8_[2048] = {}, font16_[4096] = {};
};

TEST_F(syscons_mode, TextModeNeedsItsFont) {
  EXPECT_EQ(sc_set_text_mode(scp_, &tp_, 25, 0, 0, 0, 0), EINVAL) << "the 14-line font was never loaded";
  EXPECT_EQ(sc_set_text_mode(scp_, &tp_, 30, 0, 0, 0, 0), EINVAL) << "nor the 8-line one";
  EXPECT_EQ(sc_set_text_mode(scp_, &tp_, 99, 0, 0, 0, 0), ENODEV);
  EXPECT_EQ(sc_set_text_mode(scp_, &tp_, 24, 81, 0, 0, 0), EINVAL) << "wider than the mode";
  EXPECT_EQ(sc_set_pixel_mode(scp_, &tp_, 0, 0, 0, 0), ENODEV);
  // A refused change must leave the size, the terminal's record and the signals alone.
  EXPECT_EQ(scp_->xsize, 80);
  EXPECT_EQ(scp_->ysize, 25);
  EXPECT_TRUE(winch_signals.empty());
}

TEST_F(syscons_mode, SwitchTo80x50SignalsTheForegroundGroup) {
  u_.sc()->fonts_loaded |= FONT_8;
  ASSERT_EQ(sc_alloc_history_buffer(scp_, 700, 25, 1), 0);
  u_.write("kept");
  ASSERT_EQ(sc_set_text_mode(scp_, &tp_, 30, 0, 0, 0, 0), 0);
  EXPECT_EQ(scp_->xsize, 80);
  EXPECT_EQ(scp_->ysize, 50);
  EXPECT_EQ(scp_->font_size, 8);
  EXPECT_EQ(scp_->font, font8_);
  // 50 rows of 8 lines each.
  EXPECT_EQ(scp_->ypixel, 400);
  EXPECT_EQ(scp_->vtb.vtb_size, 4000);
  EXPECT_EQ(scp_->status & (SC_UNKNOWN_MODE | SC_GRAPHICS_MODE), 0);
  EXPECT_NE(scp_->status & SC_MOUSE_HIDDEN, 0);
  EXPECT_EQ(tp_.t_winsize.ws_col, 80);
  EXPECT_EQ(tp_.t_winsize.ws_row, 50);
  // Signal 28 is SIGWINCH, sent once for the change of size.
  EXPECT_EQ(winch_signals, std::vector<int>({28}));
  ASSERT_NE(scp_->history, nullptr);
  EXPECT_EQ(scp_->history->vtb_rows, 700) << "the history keeps its rows";
  // The pool started at 6400 and is down by 100 after both the first allocation and the mode
  // change.
  EXPECT_EQ(extra_history_size, 6300);
  struct sc_vtb_t *h = scp_->history;
  // The old screen of 25 rows was added whole at the tail, so its first cell lies 25 * 80 cells
  // back, and the position wraps within the ring.
  EXPECT_EQ(sc_vtb_getc(h, sc_vtb_pos(h, h->vtb_tail, -25 * 80)), 'k') << "the old screen is the newest history";
  // Shown: the adapter is set and the 8-line font loaded and shown.
  EXPECT_EQ(alog.modes_set, std::vector<int>({30}));
  EXPECT_EQ(alog.fonts_loaded, std::vector<int>({8}));
  EXPECT_EQ(alog.fonts_shown, 1);
  // The cut buffer grew with the screen, to 80 cells and a \r for each of 50 rows and a final
  // zero, 4051 bytes.
  EXPECT_EQ(cut_buffer_size, 81 * 50 + 1);
  // The same size again sends nothing.
  ASSERT_EQ(sc_set_text_mode(scp_, &tp_, 30, 0, 0, 0, 0), 0);
  EXPECT_EQ(winch_signals.size(), 1u);
  // A screen not shown changes its records only.
  u_.sc()->cur_scp = nullptr;
  ASSERT_EQ(sc_set_text_mode(scp_, &tp_, 24, 80, 25, 0, 0), 0);
  // The two calls made while the screen was shown; the third did not touch the adapter, yet the
  // terminal's size was still updated.
  EXPECT_EQ(alog.modes_set.size(), 2u);
  EXPECT_EQ(tp_.t_winsize.ws_row, 25);
}

TEST_F(syscons_mode, GraphicsModeTakesThePixelSize) {
  ASSERT_EQ(sc_set_graphics_mode(scp_, &tp_, 18), 0);
  EXPECT_NE(scp_->status & SC_GRAPHICS_MODE, 0);
  EXPECT_EQ(scp_->status & SC_UNKNOWN_MODE, 0);
  EXPECT_EQ(scp_->font, nullptr);
  // The pointer is put at the centre, half of 640 by 480.
  EXPECT_EQ(scp_->mouse_xpos, 320);
  EXPECT_EQ(scp_->mouse_ypos, 240);
  EXPECT_EQ(tp_.t_winsize.ws_xpixel, 640);
  EXPECT_EQ(tp_.t_winsize.ws_ypixel, 480);
  EXPECT_EQ(winch_signals, std::vector<int>({28}));
  EXPECT_TRUE(alog.fonts_loaded.empty());
  EXPECT_EQ(sc_set_graphics_mode(scp_, &tp_, 77), ENODEV);
  // The mode itself is still known, so this failure comes from the search for a renderer by
  // adapter name.
  adp_.va_name = "mda";
  EXPECT_EQ(sc_set_graphics_mode(scp_, &tp_, 18), ENODEV) << "no graphics renderer";
}

}  // namespace
