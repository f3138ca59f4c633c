// The VGA driver against the board's display adapters: which adapters the
// BIOS data and the clock's configuration byte name and which of them
// answer, the parameter table kept or dropped by the power-up registers,
// mode setting with the generic modes, fonts in their slots, palette,
// state, cursor, blanking, mapping and the adapter's ioctls, and the ISA
// glue's attach.
#include "bus_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "board_vga.h"
#include "console.h"
#include "dev/fb/fbreg.h"
#include "dev/fb/vgareg.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" struct kobj_class isavga_driver;

namespace {

class Vga : public BusMachine {
 protected:
  video_switch_t *sw = nullptr;
  video_adapter_t *adp = nullptr;

  // The machine with its adapters probed; `count` adapters expected.
  void start(std::vector<std::pair<std::string, std::string>> settings, int count = 1) {
    machine(std::move(settings));
    fresh_msgbuf(16384);
    vid_malloc = 1;
    vga_test_reset();
    sw = vid_get_switch("vga");
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(vid_configure(0), 0);
    EXPECT_EQ(probed_count(), count);
    if (count > 0) ASSERT_EQ(sw->probe(0, &adp, nullptr, 0), 0);
  }
  int probed_count() {
    int n = 0;
    for (int unit = 0; unit < 2; unit++) {
      video_adapter_t *a;
      if (sw->probe(unit, &a, nullptr, 0) == 0) n++;
    }
    return n;
  }
  const board_vga_regs &regs() { return board_vga_peek(); }
  static uint8_t *phys(uint32_t pa, size_t n) { return static_cast<uint8_t *>(board_phys(pa, n)); }
};

// Each board's adapters: the BIOS save pointer and the display combination
// code, or without a save pointer the clock's configuration byte, name the
// primary and secondary templates; memory that does not answer drops one.
struct board_case {
  const char *what;
  std::vector<std::pair<std::string, std::string>> settings;
  int count, type;
  const char *name;
  int flags, initial_mode, bios_mode;
  uint32_t crtc, io_base, window;
  int second_type;
};

constexpr int kVgaFlags = V_ADP_COLOR | V_ADP_MODECHANGE | V_ADP_STATESAVE | V_ADP_STATELOAD | V_ADP_FONT |
                          V_ADP_PALETTE | V_ADP_BORDER | V_ADP_PROBED;
const board_case kBoards[] = {
    {"Vga", {{"vga", "vga"}}, 1, KD_VGA, "vga", kVgaFlags, 24, 3, 0x3d4, 0x3c0, 0xb8000, -1},
    {"MonochromeVga", {{"vga", "vga"}, {"vga.mono", "1"}}, 1, KD_VGA, "vga", kVgaFlags & ~V_ADP_COLOR, 25, 7, 0x3b4,
     0x3b0, 0xb0000, -1},
    {"VgaAndMda", {{"vga", "vga"}, {"vga.secondary", "mda"}}, 2, KD_VGA, "vga", kVgaFlags, 24, 3, 0x3d4, 0x3c0,
     0xb8000, KD_MONO},
    {"VgaWithoutSavePointer", {{"vga", "vga"}, {"vga.table", "none"}}, 1, KD_VGA, "vga", kVgaFlags, 24, 3, 0x3d4,
     0x3c0, 0xb8000, -1},
    {"Ega", {{"vga", "ega"}}, 1, KD_EGA, "ega",
     V_ADP_COLOR | V_ADP_MODECHANGE | V_ADP_STATELOAD | V_ADP_FONT | V_ADP_BORDER | V_ADP_PROBED, 22, 3, 0x3d4, 0x3c0,
     0xb8000, -1},
    // No save pointer: the configuration byte says colour (CGA, MDA
    // secondary) or monochrome (MDA, CGA secondary).
    {"Cga", {{"vga", "cga"}}, 1, KD_CGA, "cga", V_ADP_COLOR | V_ADP_BORDER | V_ADP_PROBED, 3, 3, 0x3d4, 0x3d0,
     0xb8000, -1},
    {"MdaAndCga", {{"vga", "mda"}, {"vga.secondary", "cga"}}, 2, KD_MONO, "mda", V_ADP_PROBED, 7, 7, 0x3b4, 0x3b0,
     0xb0000, KD_CGA},
    // The code names a CGA that is not there: the monochrome VGA it names
    // as the secondary becomes unit 0.
    {"AbsentPrimaryGivesWayToTheSecondary", {{"vga", "vga"}, {"vga.mono", "1"}, {"vga.dcc", "4"}}, 1, KD_VGA, "vga",
     kVgaFlags & ~V_ADP_COLOR, 25, 7, 0x3b4, 0x3b0, 0xb0000, -1},
    {"NoAdapter", {}, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, -1},
    {"DeadMemory", {{"vga", "vga"}, {"vga.dead", "1"}}, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, -1},
};

class VgaBoard : public Vga, public ::testing::WithParamInterface<board_case> {};

TEST_P(VgaBoard, AdaptersAreFoundAndDescribed) {
  const board_case &c = GetParam();
  start(c.settings, c.count);
  if (c.count > 0) {
    EXPECT_EQ(adp->va_type, c.type);
    EXPECT_STREQ(adp->va_name, c.name);
    EXPECT_EQ(adp->va_flags & ~(V_ADP_INITIALIZED | V_ADP_REGISTERED), c.flags);
    EXPECT_EQ(adp->va_initial_mode, c.initial_mode);
    EXPECT_EQ(adp->va_mode, c.initial_mode);
    EXPECT_EQ(adp->va_initial_bios_mode, c.bios_mode);
    EXPECT_EQ(adp->va_crtc_addr, c.crtc);
    EXPECT_EQ(adp->va_io_base, c.io_base);
    EXPECT_EQ(adp->va_window, KERNBASE + c.window);
    EXPECT_EQ(adp->va_info.vi_width, 80);
    EXPECT_EQ(adp->va_line_width, 80);
    EXPECT_EQ(vid_find_adapter(c.name, 0), adp->va_index) << "registered";
  }
  if (c.second_type >= 0) {
    video_adapter_t *second = nullptr;
    ASSERT_EQ(sw->probe(1, &second, nullptr, 0), 0);
    EXPECT_EQ(second->va_type, c.second_type);
    EXPECT_EQ(second->va_unit, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, VgaBoard, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<board_case> &i) { return std::string(i.param.what); });

// The power-up registers against the BIOS's parameters of the initial
// mode: equal keeps the table; a difference only in bits not compared keeps
// it with the current registers for the initial mode; any other difference
// drops it, leaving only the initial mode, and the diagnostic warns.
struct table_case {
  const char *table;
  bool kept, warns;
  uint8_t used_seq1;  // the sequencer's clocking mode in the parameters used for mode 24
};
const table_case kTables[] = {
    {"same", true, false, 0x00}, {"similar", true, false, 0x01}, {"differ", false, true, 0x00}, {"none", false, true, 0x00}};

class VgaTable : public Vga, public ::testing::WithParamInterface<table_case> {};

TEST_P(VgaTable, PowerUpRegistersUnlikeTheTableDropIt) {
  const table_case &c = GetParam();
  start({{"vga", "vga"}, {"vga.table", c.table}});
  video_info_t info;
  EXPECT_EQ(sw->get_info(adp, M_VGA_C80x25, &info), 0);
  EXPECT_EQ(info.vi_buffer_size, 32u * 1024) << "window size times planes";
  EXPECT_EQ(sw->get_info(adp, M_VGA_C40x25, &info), c.kept ? 0 : EINVAL);
  EXPECT_EQ(sw->get_info(adp, M_VGA_M80x25, &info), EINVAL) << "a monochrome mode on a colour adapter";
  ASSERT_EQ(sw->diag(adp, 1), 0);
  std::string o = msgbuf_text();
  EXPECT_EQ(o.find("vga0: vga: WARNING: video mode switching is not fully supported on this adapter\n") !=
                std::string::npos,
            c.warns)
      << o;
  EXPECT_NE(o.find("fb0: vga0, vga, type:VGA (5), flags:0x"), std::string::npos) << o;
  EXPECT_NE(o.find("VGA parameters upon power-up\n50 18 10 00 00 "), std::string::npos) << o;
  EXPECT_EQ(o.find("VGA parameters in BIOS for mode 24\n") != std::string::npos, std::string(c.table) != "none") << o;
  char used[80];
  snprintf(used, sizeof used, "EGA/VGA parameters to be used for mode 24\n50 18 10 00 00 %02x ", c.used_seq1);
  EXPECT_NE(o.find(used), std::string::npos) << o;
}

INSTANTIATE_TEST_SUITE_P(Tables, VgaTable, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<table_case> &i) { return std::string(i.param.table); });

// Generic text modes map to the adapter's own; each mode's parameters are
// adjusted and loaded into the registers, the cursor moved off the screen;
// a refused mode is ENODEV through the common ioctl.
TEST_F(Vga, ModesAreSetFromTheTable) {
  start({{"vga", "vga"}});
  struct {
    int mode, now;
    uint8_t max_scan, cols;
    bool lines480;
  } cases[] = {{M_TEXT_80x25, M_VGA_C80x25, 0x4f, 80, false},
               {M_TEXT_80x50, M_VGA_C80x50, 0x07, 80, false},
               {M_TEXT_80x30, M_VGA_C80x30, 0x4f, 80, true},
               {M_TEXT_80x60, M_VGA_C80x60, 0x47, 80, true},
               {M_VGA_C40x25, M_VGA_C40x25, 0x4f, 40, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(sw->set_mode(adp, c.mode), 0);
    EXPECT_EQ(adp->va_mode, c.now);
    EXPECT_EQ(regs().crtc[9], c.max_scan);
    EXPECT_EQ(regs().misc & 0xc0, c.lines480 ? 0xc0 : 0x40);
    EXPECT_EQ(regs().crtc[0x12], c.lines480 ? 0xdf : 0x8f) << "vertical display end";
    EXPECT_EQ(adp->va_info.vi_width, c.cols);
    EXPECT_EQ(regs().crtc[14], 0xff) << "the cursor is off the screen";
    EXPECT_EQ(regs().crtc[15], 0xff);
    EXPECT_TRUE(regs().video_on);
  }
  ASSERT_EQ(sw->set_mode(adp, M_VGA_MODEX), 0);
  EXPECT_EQ(regs().seq[4] & 0x0c, 0x04) << "unchained";
  EXPECT_EQ(regs().misc, 0xe3);
  EXPECT_EQ(adp->va_line_width, 160);
  EXPECT_EQ(sw->set_mode(adp, 99), EINVAL);
  int mode = 99;
  EXPECT_EQ(fb_commonioctl(adp, FBIO_SETMODE, reinterpret_cast<caddr_t>(&mode)), ENODEV);
  mode = M_TEXT_80x25;
  EXPECT_EQ(fb_commonioctl(adp, FBIO_SETMODE, reinterpret_cast<caddr_t>(&mode)), 0);
  EXPECT_EQ(adp->va_mode, M_VGA_C80x25);
  video_info_t want = {};
  want.vi_width = 80, want.vi_height = 50;
  ASSERT_EQ(sw->query_mode(adp, &want), 0);
  EXPECT_EQ(want.vi_mode, M_VGA_C80x50);
  want = {};
  want.vi_width = 132;
  EXPECT_EQ(sw->query_mode(adp, &want), ENODEV);
}

TEST_F(Vga, AMonochromeVgaTakesTheMonochromeModes) {
  start({{"vga", "vga"}, {"vga.mono", "1"}});
  ASSERT_EQ(sw->set_mode(adp, M_TEXT_80x25), 0);
  EXPECT_EQ(adp->va_mode, M_VGA_M80x25);
  EXPECT_EQ(adp->va_crtc_addr, 0x3b4u);
  EXPECT_EQ(sw->set_mode(adp, M_VGA_C80x25), EINVAL);
}

TEST_F(Vga, AdaptersWithoutTheCapabilityRefuse) {
  start({{"vga", "cga"}});
  EXPECT_EQ(sw->set_mode(adp, M_TEXT_80x25), ENODEV);
  video_info_t info;
  EXPECT_EQ(sw->get_info(adp, M_TEXT_80x25, &info), 0) << "its initial mode";
  EXPECT_EQ(sw->get_info(adp, M_C40x25, &info), EINVAL);
  uint8_t font[256 * 8] = {};
  EXPECT_EQ(sw->load_font(adp, 0, 8, 8, font, 0, 256), ENODEV);
  uint8_t pal[768];
  EXPECT_EQ(sw->save_palette(adp, pal), ENODEV);
  EXPECT_EQ(sw->save_state(adp, nullptr, 0), 0);
  ASSERT_EQ(sw->set_border(adp, 0x1e), 0);
  EXPECT_EQ(regs().cga_color, 0x0e);
  ASSERT_EQ(sw->blank_display(adp, V_DISPLAY_BLANK), 0);
  EXPECT_EQ(regs().mode_control[1], 0x25);
  ASSERT_EQ(sw->blank_display(adp, V_DISPLAY_ON), 0);
  EXPECT_EQ(regs().mode_control[1], 0x2d);
}

// An EGA's registers cannot be read: fonts restore its access mode from
// the mode's parameters, its cursor shape counts from the cell's end and
// it cannot blank.
TEST_F(Vga, AnEgaIsDrivenFromItsModeParameters) {
  start({{"vga", "ega"}});
  std::vector<uint8_t> font(256 * 14, 0x3c);
  ASSERT_EQ(sw->load_font(adp, 1, 14, 8, font.data(), 0, 256), 0);
  EXPECT_EQ(phys(0xa4000 + 32 * 'A', 1)[0], 0x3c);
  EXPECT_EQ(regs().gfx[6], 0x0e) << "the text window again";
  EXPECT_EQ(regs().seq[2], 0x03);
  EXPECT_EQ(regs().seq[4], 0x02);
  ASSERT_EQ(sw->set_hw_cursor_shape(adp, 0, 2, 14, 1), 0);
  EXPECT_EQ(regs().crtc[10], 12);
  EXPECT_EQ(regs().crtc[11], 14);
  ASSERT_EQ(sw->set_hw_cursor_shape(adp, 0, 0, 14, 1), 0);
  EXPECT_EQ(regs().crtc[10], 14) << "hidden below the cell";
  EXPECT_EQ(sw->blank_display(adp, V_DISPLAY_BLANK), ENODEV);
  EXPECT_EQ(sw->save_state(adp, nullptr, 0), 0) << "no state to save";
  ASSERT_EQ(sw->set_mode(adp, M_TEXT_80x25), 0);
  EXPECT_EQ(adp->va_mode, M_ENH_C80x25);
  EXPECT_EQ(regs().crtc[9], 0x4d) << "a 14-line cell";
}

// A font goes into plane 2 at its slot, the copied bytes per character by
// the cell height, 32 bytes a cell; the access mode is undone afterwards.
TEST_F(Vga, FontsFillTheirSlots) {
  start({{"vga", "vga"}});
  struct {
    int page, height, copied;
    uint32_t slot;
  } cases[] = {{5, 14, 14, 0xa6000}, {0, 16, 16, 0xa0000}, {3, 8, 8, 0xac000}, {7, 32, 32, 0xae000}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.page);
    memset(phys(c.slot, 0x2000), 0xee, 0x2000);
    std::vector<uint8_t> font(static_cast<size_t>(256 * c.copied));
    for (size_t i = 0; i < font.size(); i++) font[i] = static_cast<uint8_t>(i * 7 + 1);
    board_vga_regs before = regs();
    ASSERT_EQ(sw->load_font(adp, c.page, c.height, 8, font.data(), 0, 256), 0);
    const uint8_t *cell = phys(c.slot + 65 * 32, 32);
    EXPECT_EQ(memcmp(cell, &font[static_cast<size_t>(65 * c.copied)], static_cast<size_t>(c.copied)), 0);
    for (int i = c.copied; i < 32; i++) EXPECT_EQ(cell[i], 0xee) << i;
    EXPECT_EQ(memcmp(regs().seq, before.seq, sizeof before.seq), 0);
    EXPECT_EQ(memcmp(regs().gfx, before.gfx, sizeof before.gfx), 0);
    EXPECT_EQ(regs().attr[0x10], before.attr[0x10]);
    EXPECT_TRUE(regs().video_on);
    std::vector<uint8_t> back(font.size());
    ASSERT_EQ(sw->save_font(adp, c.page, c.height, 8, back.data(), 0, 256), 0);
    EXPECT_EQ(back, font);
  }
  uint8_t one[32] = {};
  EXPECT_EQ(sw->load_font(adp, 8, 16, 8, one, 0, 1), EINVAL);
  EXPECT_EQ(sw->load_font(adp, 0, 16, 9, one, 0, 1), EINVAL);
  EXPECT_EQ(sw->load_font(adp, 0, 16, 8, one, 255, 2), EINVAL) << "past the last character";
  ASSERT_EQ(sw->show_font(adp, 5), 0);
  EXPECT_EQ(regs().seq[3], 0x35);
  EXPECT_EQ(sw->show_font(adp, 8), EINVAL);
}

TEST_F(Vga, PaletteStateCursorAndBlanking) {
  start({{"vga", "vga"}});
  uint8_t pal[768], back[768];
  for (int i = 0; i < 768; i++) pal[i] = static_cast<uint8_t>(i * 5);
  ASSERT_EQ(sw->load_palette(adp, pal), 0);
  EXPECT_EQ(regs().dac[3], (3 * 5) >> 2);
  EXPECT_EQ(regs().dac_mask, 0xff);
  ASSERT_EQ(sw->save_palette(adp, back), 0);
  for (int i = 0; i < 768; i++) ASSERT_EQ(back[i], pal[i] & 0xfc) << i;
  video_color_palette_t p = {200, 100, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(sw->ioctl(adp, FBIO_GETPALETTE, reinterpret_cast<caddr_t>(&p)), EINVAL);
  p.index = -1, p.count = 1;
  EXPECT_EQ(sw->ioctl(adp, FBIO_SETPALETTE, reinterpret_cast<caddr_t>(&p)), EINVAL);

  // State: the size, a short buffer, a round trip and a bad signature.
  EXPECT_EQ(sw->save_state(adp, nullptr, 0), 68);
  uint8_t state[68];
  EXPECT_EQ(sw->save_state(adp, state, 10), EINVAL);
  ASSERT_EQ(sw->save_state(adp, state, sizeof state), 0);
  EXPECT_EQ(memcmp(state, "bios", 4), 0);
  EXPECT_EQ(state[4], 80);
  EXPECT_EQ(state[5], 24);
  EXPECT_EQ(state[6], 16);
  EXPECT_EQ(state[4 + 10], 0x5f) << "CRTC 0";
  ASSERT_EQ(sw->set_mode(adp, M_TEXT_80x50), 0);
  ASSERT_EQ(sw->load_state(adp, state), 0);
  EXPECT_EQ(regs().crtc[9], 0x4f);
  state[0] = 'x';
  EXPECT_EQ(sw->load_state(adp, state), EINVAL);

  ASSERT_EQ(sw->set_hw_cursor(adp, 10, 3), 0);
  EXPECT_EQ(regs().crtc[14], 0);
  EXPECT_EQ(regs().crtc[15], 250);
  int col = -1, row = -1;
  ASSERT_EQ(sw->read_hw_cursor(adp, &col, &row), 0);
  EXPECT_EQ(col, 10);
  EXPECT_EQ(row, 3);
  ASSERT_EQ(sw->set_hw_cursor_shape(adp, 0, 2, 16, 1), 0);
  EXPECT_EQ(regs().crtc[10], 14);
  EXPECT_EQ(regs().crtc[11], 15);
  ASSERT_EQ(sw->set_hw_cursor_shape(adp, 0, 0, 16, 1), 0);
  EXPECT_EQ(regs().crtc[10], 0x20) << "hidden";

  struct {
    int mode;
    bool seq_off, sync_on;
  } blanks[] = {{V_DISPLAY_BLANK, true, true}, {V_DISPLAY_STAND_BY, true, false}, {V_DISPLAY_ON, false, true},
                {V_DISPLAY_SUSPEND, true, false}, {V_DISPLAY_ON, false, true}};
  for (auto &b : blanks) {
    ASSERT_EQ(sw->blank_display(adp, b.mode), 0);
    EXPECT_EQ((regs().seq[1] & 0x20) != 0, b.seq_off) << b.mode;
    EXPECT_EQ((regs().crtc[0x17] & 0x80) != 0, b.sync_on) << b.mode;
  }
  ASSERT_EQ(sw->set_border(adp, 4), 0);
  EXPECT_EQ(regs().attr[0x11], 4);
}

TEST_F(Vga, MappingAndTheAdaptersIoctls) {
  start({{"vga", "vga"}});
  vm_paddr_t pa = 0;
  EXPECT_EQ(sw->mmap(adp, adp->va_window_size - 4095, &pa, 0), -1);
  ASSERT_EQ(sw->mmap(adp, adp->va_window_size - 4096, &pa, 0), 0);
  EXPECT_EQ(pa, 0xb8000u + adp->va_window_size - 4096);
  struct fbtype t = {};
  ASSERT_EQ(sw->ioctl(adp, FBIOGTYPE, reinterpret_cast<caddr_t>(&t)), 0);
  EXPECT_EQ(t.fb_type, 24);
  EXPECT_EQ(t.fb_width, 80);
  EXPECT_EQ(t.fb_height, 25);
  EXPECT_EQ(t.fb_cmsize, 16);
  EXPECT_EQ(t.fb_size, 32 * 1024);
  u_int origin = 7;
  ASSERT_EQ(sw->ioctl(adp, FBIO_GETWINORG, reinterpret_cast<caddr_t>(&origin)), 0);
  EXPECT_EQ(origin, 0u);
  EXPECT_EQ(sw->ioctl(adp, FBIO_SETWINORG, reinterpret_cast<caddr_t>(&origin)), ENODEV);
  // Text panning: nine-dot cells, 16-line rows.
  int xy[2] = {20, 35};
  ASSERT_EQ(sw->ioctl(adp, FBIO_SETDISPSTART, reinterpret_cast<caddr_t>(xy)), 0);
  EXPECT_EQ(regs().crtc[0x0d], 2 * 80 + 20 / 9);
  EXPECT_EQ(regs().crtc[0x08], 35 % 16);
  EXPECT_EQ(regs().attr[0x13], (20 + 8) % 9);
  EXPECT_EQ(adp->va_disp_start.y, 35);
  u_int width = 640;
  ASSERT_EQ(sw->ioctl(adp, FBIO_SETLINEWIDTH, reinterpret_cast<caddr_t>(&width)), 0);
  EXPECT_EQ(adp->va_line_width, 80);
  EXPECT_EQ(regs().crtc[0x13], 20) << "a quarter of the bytes: the mode is not in word mode";
  int index = -1;
  ASSERT_EQ(sw->ioctl(adp, FBIO_ADAPTER, reinterpret_cast<caddr_t>(&index)), 0) << "the common ioctls";
  EXPECT_EQ(index, adp->va_index);
  EXPECT_EQ(vid_find_adapter("vga", 0), adp->va_index);
  EXPECT_EQ(sw->fill_rect(adp, 0, 0, 0, 1, 1), ENODEV);
  // Clearing a planar mode zeroes its window.
  ASSERT_EQ(sw->set_mode(adp, M_BG640x480), 0);
  memset(phys(0xa0000, 0x10000), 0x5a, 0x10000);
  ASSERT_EQ(sw->clear(adp), 0);
  EXPECT_EQ(phys(0xa0000, 1)[0], 0);
  EXPECT_EQ(phys(0xa0000 + 80 * 480 - 1, 1)[0], 0);
}

// The ISA glue attaches unit 0 with its ports and memory; the bus
// announces it, and even a verbose boot leaves the adapter's dump to
// whoever asks the switch for it.
TEST_F(Vga, TheIsaGlueAttachesTheAdapter) {
  machine({{"vga", "vga"}});
  fresh_msgbuf(16384);
  vid_malloc = 1;
  vga_test_reset();
  bootverbose = 1;
  (void)configure();
  add("isa", &isavga_driver);
  device_t isa0 = find("isa", 0);
  ASSERT_NE(isa0, nullptr);
  DEVICE_IDENTIFY(&isavga_driver, isa0);
  device_t dev = device_find_child(isa0, "vga", 0);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(device_probe_and_attach(dev), 0);
  EXPECT_EQ(bus_get_resource_start(dev, SYS_RES_IOPORT, 0), 0x3c0u);
  EXPECT_EQ(bus_get_resource_start(dev, SYS_RES_MEMORY, 0), 0xa0000u);
  std::string o = msgbuf_text();
  EXPECT_NE(o.find("vga0: <Generic ISA VGA> at port 0x3c0-0x3df iomem 0xa0000-0xbffff on isa0\n"), std::string::npos)
      << o;
  EXPECT_EQ(o.find("fb0:"), std::string::npos) << o;
  EXPECT_EQ(o.find("VGA parameters"), std::string::npos) << o;
  int index = vid_find_adapter("vga", 0);
  ASSERT_GE(index, 0);
  EXPECT_EQ(vid_get_adapter(index)->va_flags & (V_ADP_INITIALIZED | V_ADP_REGISTERED | V_ADP_ATTACHED),
            V_ADP_INITIALIZED | V_ADP_REGISTERED | V_ADP_ATTACHED);
  bootverbose = 0;
}

}  // namespace
