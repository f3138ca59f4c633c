// The board's display adapters (board_vga.h).

#include "board_vga.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"

namespace {

// Models the registers, firmware data and frame-buffer decoding of the configured display
// adapters. A static object registers the port handlers and the power-on routine; power_on then
// rebuilds the one shared state from the settings and lays out the BIOS data and parameter table.
// Port writes update that state, and port reads, board_vga_peek and the memory accessors answer
// from it. Two registers steer the rest at once: miscellaneous output moves the CRTC ports, and
// the graphics controller's memory map moves the decoded window.
enum class kind { none, mda, cga, ega, vga };

constexpr uint32_t kSavePointerTable = 0xc0080, kParamTable = 0xc0100;
constexpr int kParamEntries = 29;

// The 80x25 colour text mode with a 16-line font, in the parameter table's
// layout: columns, rows - 1, character height, page length, sequencer 1-4,
// miscellaneous output, CRTC 0-24, attribute 0-19, graphics 0-8.
constexpr uint8_t kText16[64] = {
    0x50, 0x18, 0x10, 0x00, 0x10, 0x00, 0x03, 0x00, 0x02, 0x67, 0x5f, 0x4f, 0x50, 0x82, 0x55, 0x81,
    0xbf, 0x1f, 0x00, 0x4f, 0x0d, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x9c, 0x8e, 0x8f, 0x28, 0x1f, 0x96,
    0xb9, 0xa3, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3a, 0x3b, 0x3c,
    0x3d, 0x3e, 0x3f, 0x0c, 0x00, 0x0f, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0e, 0x00, 0xff,
};

// Columns (or pixels / 8), rows (or scan lines / character height),
// character height and whether the mode is monochrome or graphics, for
// each table entry.
struct entry_shape {
  uint8_t cols, rows, cheight;
  bool mono, graphics;
};
constexpr entry_shape kShapes[kParamEntries] = {
    {40, 25, 8, false, false},  {40, 25, 8, false, false},  {80, 25, 8, false, false},  {80, 25, 8, false, false},
    {40, 25, 8, false, true},   {40, 25, 8, false, true},   {80, 25, 8, false, true},   {80, 25, 14, true, false},
    {40, 25, 8, false, true},   {40, 25, 8, false, true},   {80, 25, 8, false, true},   {80, 25, 8, false, true},
    {80, 25, 8, false, true},   {40, 25, 8, false, true},   {80, 25, 8, false, true},   {80, 25, 14, true, true},
    {80, 25, 14, false, true},  {80, 25, 14, true, true},   {80, 25, 14, false, true},  {40, 25, 14, false, false},
    {40, 25, 14, false, false}, {80, 25, 14, false, false}, {80, 25, 14, false, false}, {40, 25, 16, false, false},
    {80, 25, 16, false, false}, {80, 25, 16, true, false},  {80, 30, 16, false, true},  {80, 30, 16, false, true},
    {40, 25, 8, false, true},
};

// Starts from the 16-line text mode and patches in the shape, so bytes the shape does not govern,
// such as the CRTC timings, are the same in each entry. The caller must keep n below
// kParamEntries.
void param_entry(int n, uint8_t out[64]) {
  memcpy(out, kText16, 64);
  const entry_shape &s = kShapes[n];
  out[0] = s.cols;
  out[1] = static_cast<uint8_t>(s.rows - 1);
  out[2] = s.cheight;
  // The top three bits stay and the low five take the height less one: 0x4f becomes 0x47 for an
  // 8-line font.
  out[19] = static_cast<uint8_t>((out[19] & 0xe0) | (s.cheight - 1));  // CRTC maximum scan line
  // Turns 0x67 into 0x66; once loaded, the clear bit 0 makes crtc_port give 0x3B4.
  if (s.mono) out[9] &= 0xfe;
  // Graphics is tested first, so a mode that is both graphics and monochrome gets the 0xA0000
  // window but still has its CRTC at 0x3B4.
  if (s.graphics) {
    out[35 + 0x10] = 0x01;  // attribute mode control: graphics
    out[55 + 6] = 0x05;     // 0xA0000, 64 KiB, graphics
  } else if (s.mono) {
    out[55 + 6] = 0x0a;  // 0xB0000, 32 KiB
  }
}

struct m6845 {
  uint8_t index, regs[18], mode, color;
};

struct state {
  kind primary = kind::none, secondary = kind::none;
  bool mono = false, dead = false;
  board_vga_regs r{};
  uint8_t seq_index, crtc_index, attr_index, gfx_index;
  // False when the next write to 0x3C0 is an index, true when it is data.
  bool attr_flip;
  int dac_write, dac_read;  // byte positions
  uint8_t toggle;
  m6845 mda, cga;
};
state s;

bool ega_vga() { return s.primary == kind::ega || s.primary == kind::vga; }
bool readable() { return s.primary == kind::vga; }
uint16_t crtc_port() { return (s.r.misc & 0x01) ? 0x3d4 : 0x3b4; }

kind kind_of(const char *v, const char *name) {
  if (v == nullptr) return kind::none;
  std::string k(v);
  if (k == "vga") return kind::vga;
  if (k == "ega") return kind::ega;
  if (k == "cga") return kind::cga;
  if (k == "mda") return kind::mda;
  if (k == "none") return kind::none;
  board_fail("board: %s \"%s\" is not vga, ega, cga, mda or none", name, v);
}

void put8(uint32_t pa, uint8_t v) { *static_cast<uint8_t *>(board_phys(pa, 1)) = v; }
void put16(uint32_t pa, uint16_t v) { memcpy(board_phys(pa, 2), &v, 2); }

void load_regs(const uint8_t p[64]) {
  // The entry has no byte for sequencer register 0, so it is set here. The entry also stops at
  // attribute 19; attr[20] keeps the zero power_on gave it.
  s.r.seq[0] = 0x03;
  memcpy(&s.r.seq[1], p + 5, 4);
  s.r.misc = p[9];
  memcpy(s.r.crtc, p + 10, 25);
  memcpy(s.r.attr, p + 35, 20);
  memcpy(s.r.gfx, p + 55, 9);
  s.r.video_on = true;
}

// The initial mode's table entry.
int initial_entry() {
  // The VGA entries 24 and 25 have 16-line characters, the EGA entries 22 and 7 have 14-line ones;
  // the second of each pair is the monochrome one.
  if (s.primary == kind::vga) return s.mono ? 25 : 24;
  return s.mono ? 7 : 22;
}

void power_on() {
  // Also zeroes the index registers, the attribute flip-flop and the DAC positions, so nothing
  // from an earlier run carries over.
  s = state{};
  s.primary = kind_of(board_setting("vga"), "vga");
  s.secondary = kind_of(board_setting("vga.secondary"), "vga.secondary");
  if (s.secondary != kind::none && s.secondary != kind::mda && s.secondary != kind::cga)
    board_fail("board: vga.secondary must be mda or cga");
  s.mono = board_setting_u64("vga.mono", 0) != 0 || s.primary == kind::mda;
  s.dead = board_setting_u64("vga.dead", 0) != 0;
  std::string table = board_setting("vga.table") != nullptr ? board_setting("vga.table") : "same";
  if (table != "same" && table != "similar" && table != "differ" && table != "none")
    board_fail("board: vga.table \"%s\" is not same, similar, differ or none", table.c_str());
  s.r.dac_mask = 0xff;
  s.mda.mode = s.cga.mode = 0;
  // Without a primary adapter the BIOS data and CMOS byte are left alone, but a secondary one
  // still answers its ports and memory.
  if (s.primary == kind::none) return;

  uint8_t cmos = board_cmos_byte(0x14) & 0xcf;
  put16(0x44a, 80);
  put8(0x484, 24);
  if (ega_vga()) {
    int dcc = static_cast<int>(board_setting_u64("vga.dcc", s.mono ? 11 : 9));
    put8(0x488, static_cast<uint8_t>(0xf0 | (dcc & 0x0f)));
    uint8_t entry[64];
    for (int n = 0; n < kParamEntries; n++) {
      param_entry(n, entry);
      memcpy(board_phys(kParamTable + 64u * static_cast<uint32_t>(n), 64), entry, 64);
    }
    // The buffer still holds the last table entry, so the initial one is built afresh. The changes
    // below reach the registers only, as the table is already in memory; that is what makes the
    // two differ.
    param_entry(initial_entry(), entry);
    if (table == "similar") entry[5] |= 0x01;    // the eight-dot clock: not compared
    if (table == "differ") entry[10 + 1] = 0x59;  // horizontal display end
    load_regs(entry);
    put8(0x449, s.mono ? 7 : 3);
    put16(0x463, crtc_port());
    put8(0x485, entry[2]);
    if (table != "none") {
      memset(board_phys(kSavePointerTable, 28), 0, 28);
      put16(kSavePointerTable, kParamTable & 0xffff);
      // Real-mode far pointers, offset first and then segment: 0xC0100 is stored as 0x0100 and
      // 0xC000, and 0xC000 * 16 + 0x0100 gives it back.
      put16(kSavePointerTable + 2, static_cast<uint16_t>((kParamTable >> 4) & 0xf000));
      put16(0x4a8, kSavePointerTable & 0xffff);
      put16(0x4aa, static_cast<uint16_t>((kSavePointerTable >> 4) & 0xf000));
    }
    // A pattern within the DAC's six bits that repeats every 64 bytes.
    for (int i = 0; i < 768; i++) s.r.dac[i] = static_cast<uint8_t>(i & 0x3f);
  } else {
    put8(0x449, s.mono ? 7 : 3);
    put16(0x463, s.mono ? 0x3b4 : 0x3d4);
    put8(0x485, s.mono ? 14 : 8);
    cmos |= s.mono ? 0x30 : 0x20;
  }
  board_cmos_set(0x14, cmos);
}

// Which adapter answers a 6845 at `base` (0x3B4 or 0x3D4).
m6845 *m6845_at(uint16_t base) {
  bool mono = base == 0x3b4;
  kind want = mono ? kind::mda : kind::cga;
  if (s.primary == want || s.secondary == want) return mono ? &s.mda : &s.cga;
  return nullptr;
}

// An EGA or VGA's own CRTC: the one its miscellaneous output selects.
bool own_crtc(uint16_t port) { return ega_vga() && (port & ~0x0fu) == (crtc_port() & ~0x0fu); }

uint32_t vga_in(uint16_t port, int width) {
  if (width != 1) return width == 2 ? 0xffff : 0xffffffff;
  // Tested before the 6845s: an EGA or VGA claims the whole 16-port block its CRTC is in, so a
  // secondary adapter is reached only in the other block.
  if (own_crtc(port)) {
    switch (port & 0x0f) {
      case 0x04: return readable() ? s.crtc_index : 0xff;
      case 0x05: return readable() && s.crtc_index < 25 ? s.r.crtc[s.crtc_index] : 0xff;
      case 0x0a:
        s.attr_flip = false;
        // Bits 0 and 3 flip on each read, giving 0x09, 0x00, 0x09 and so on, so a loop that waits
        // for either level of a retrace bit ends.
        s.toggle ^= 0x09;
        return s.toggle;
      default: return 0xff;
    }
  }
  if (port == 0x3b4 || port == 0x3b5 || port == 0x3b8 || port == 0x3ba || port == 0x3d4 || port == 0x3d5 ||
      port == 0x3d8 || port == 0x3d9 || port == 0x3da) {
    // Folds the port to its adapter's index port: 0x3BA gives 0x3B4, 0x3D9 gives 0x3D4.
    m6845 *m = m6845_at(static_cast<uint16_t>((port & 0x3f0) | 0x04));
    if (m == nullptr) return 0xff;
    switch (port & 0x0f) {
      case 0x05: return m->index < 18 ? m->regs[m->index] : 0xff;
      case 0x0a: return s.toggle ^= 0x09;
      default: return 0xff;
    }
  }
  if (!ega_vga() || port < 0x3c0 || port > 0x3cf || !readable()) return 0xff;
  switch (port) {
    case 0x3c0: return s.attr_index | (s.r.video_on ? 0x20 : 0);
    case 0x3c1: return s.attr_index < 21 ? s.r.attr[s.attr_index] : 0;
    case 0x3c4: return s.seq_index;
    case 0x3c5: return s.seq_index < 5 ? s.r.seq[s.seq_index] : 0xff;
    case 0x3c6: return s.r.dac_mask;
    // The position counts bytes, three to a colour. After selecting colour 5 it is 15; one byte
    // later 16 / 3 still reads as 5, and after three bytes it reads as 6.
    case 0x3c8: return static_cast<uint32_t>(s.dac_write / 3);
    case 0x3c9: {
      uint8_t v = s.r.dac[s.dac_read];
      s.dac_read = (s.dac_read + 1) % 768;
      return v;
    }
    case 0x3cc: return s.r.misc;
    case 0x3ce: return s.gfx_index;
    case 0x3cf: return s.gfx_index < 9 ? s.r.gfx[s.gfx_index] : 0xff;
    default: return 0xff;
  }
}

void vga_out(uint16_t port, int width, uint32_t value) {
  if (width == 2) {  // an index and its data in one
    // Writing 0x0506 to 0x3CE selects graphics register 6 and then stores 0x05 in it.
    vga_out(port, 1, value & 0xff);
    vga_out(static_cast<uint16_t>(port + 1), 1, value >> 8);
    return;
  }
  if (width != 1) return;
  auto v = static_cast<uint8_t>(value);
  if (own_crtc(port)) {
    if ((port & 0x0f) == 0x04) s.crtc_index = v & 0x1f;
    if ((port & 0x0f) == 0x05 && s.crtc_index < 25) {
      // Bit 7 of CRTC register 0x11 write-protects registers 0-7. The power-on value 0x8e has it
      // set, so a driver must clear it before changing the horizontal timings.
      bool locked = (s.r.crtc[0x11] & 0x80) != 0 && s.crtc_index < 8;
      if (!locked) s.r.crtc[s.crtc_index] = v;
    }
    return;
  }
  if ((port >= 0x3b4 && port <= 0x3b9) || (port >= 0x3d4 && port <= 0x3d9)) {
    m6845 *m = m6845_at(static_cast<uint16_t>((port & 0x3f0) | 0x04));
    if (m == nullptr) return;
    switch (port & 0x0f) {
      case 0x04: m->index = v; break;
      case 0x05:
        if (m->index < 18) m->regs[m->index] = v;
        break;
      case 0x08: m->mode = v; break;
      case 0x09: m->color = v; break;
      default: break;
    }
    // Copies both 6845s into the register block after each write, since board_vga_peek exposes
    // only that block.
    s.r.mode_control[0] = s.mda.mode, s.r.mode_control[1] = s.cga.mode, s.r.cga_color = s.cga.color;
    memcpy(s.r.m6845[0], s.mda.regs, 18), memcpy(s.r.m6845[1], s.cga.regs, 18);
    return;
  }
  if (!ega_vga()) return;
  switch (port) {
    case 0x3c0:
      // One port takes index and data in turn. After a read of input status 1, writing 0x10 and
      // then 0x0c stores 0x0c in attribute 0x10; bit 5 was clear in the index, so video_on becomes
      // false.
      if (!s.attr_flip) {
        s.attr_index = v & 0x1f;
        s.r.video_on = (v & 0x20) != 0;
      } else if (s.attr_index < 21) {
        s.r.attr[s.attr_index] = v;
      }
      // Flips even when the index was out of range and the data was dropped, or the next index
      // would be taken as data.
      s.attr_flip = !s.attr_flip;
      break;
    case 0x3c2: s.r.misc = v; break;
    case 0x3c4: s.seq_index = v & 0x07; break;
    case 0x3c5:
      if (s.seq_index < 5) s.r.seq[s.seq_index] = v;
      break;
    case 0x3c6: s.r.dac_mask = v; break;
    // Reading and writing have separate positions, so setting one does not disturb the other.
    case 0x3c7: s.dac_read = (v * 3) % 768; break;
    case 0x3c8: s.dac_write = (v * 3) % 768; break;
    case 0x3c9:
      s.r.dac[s.dac_write] = v & 0x3f;
      s.dac_write = (s.dac_write + 1) % 768;
      break;
    case 0x3ce: s.gfx_index = v & 0x0f; break;
    case 0x3cf:
      if (s.gfx_index < 9) s.r.gfx[s.gfx_index] = v;
      break;
    default: break;
  }
}

// Whether an adapter decodes the frame-buffer address `pa`.
bool decoded(uint64_t pa) {
  // Affects memory only; the registers still answer.
  if (s.dead) return false;
  auto in = [pa](uint64_t base, uint64_t size) { return pa >= base && pa < base + size; };
  // Primary and secondary windows add up: an address is decoded if either adapter claims it.
  for (kind k : {s.primary, s.secondary}) {
    if (k == kind::mda && in(0xb0000, 0x8000)) return true;
    if (k == kind::cga && in(0xb8000, 0x8000)) return true;
  }
  if (!ega_vga()) return false;
  // Bits 2-3 of graphics register 6 pick the window: the text value 0x0e gives 3, hence 0xB8000,
  // and the graphics value 0x05 gives 1, hence 64 KiB at 0xA0000.
  switch ((s.r.gfx[6] >> 2) & 0x03) {
    case 0: return in(0xa0000, 0x20000);
    case 1: return in(0xa0000, 0x10000);
    case 2: return in(0xb0000, 0x8000);
    default: return in(0xb8000, 0x8000);
  }
}

const board_port_model vga_ports = {0x3b0, 0x3df, vga_in, vga_out};

// Its constructor runs during static initialisation and only hands over the handlers; the settings
// are not read until power_on is called.
struct registrar {
  registrar() {
    board_port_register(&vga_ports);
    board_power_on_register(power_on);
  }
} registered;

}  // namespace

const board_vga_regs &board_vga_peek() { return s.r; }

// The result says whether the address belongs to the adapters' range, not whether one decoded it:
// an undecoded read still returns true, with all bits set.
bool board_vga_mem_read(uint64_t pa, uint32_t *value) {
  if (pa < 0xa0000 || pa >= 0xc0000) return false;
  if (decoded(pa))
    memcpy(value, board_phys(pa, 4), 4);
  else
    *value = 0xffffffff;
  return true;
}

bool board_vga_mem_write(uint64_t pa, uint32_t value) {
  if (pa < 0xa0000 || pa >= 0xc0000) return false;
  // An undecoded write is dropped but still reported as handled.
  if (decoded(pa)) memcpy(board_phys(pa, 4), &value, 4);
  return true;
}
