// The PC display adapters: MDA and Hercules, CGA, EGA and VGA, a primary
// and possibly a secondary one, found from the BIOS data area and the
// clock's configuration byte. Their video switch: mode information and mode
// setting from a fixed mode table and the BIOS video parameter tables,
// fonts, palette and border, register state, hardware cursor, blanking,
// mapping of the window, clearing and the adapter's own ioctls.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include "dev/fb/fbreg.h"
#include "dev/fb/vgareg.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/mmio.h"

// Drives up to two PC display adapters through port and memory access, behind a single video
// switch. probe_adapters runs once, chooses templates from BIOS data, tests each window and fills
// biosadapter, mode_map and adpstate, which later calls read. Setting a mode copies a 64-byte
// parameter block from mode_map, patches it for derived modes, writes it with vga_load_state, then
// refreshes the adapter record that cursor, scrolling, clearing and mapping depend on. Capability
// bits in va_flags, granted by the probe, decide which operations an adapter accepts. The hook
// below, when set, runs at the end of vga_init and vga_configure.
void (*vga_sub_configure)(int flags);

namespace {

// ---- where things are ----------------------------------------------------------

constexpr vm_paddr_t kBiosVideoMode = 0x449, kBiosSwitches = 0x488, kBiosSavePtr = 0x4a8;
constexpr int kRtcEquipment = 0x14;

// Relies on low physical memory, including the adapter windows, being mapped linearly from
// KERNBASE. It is constexpr so that the adapter templates can hold finished window addresses.
constexpr vm_offset_t kva(vm_paddr_t pa) { return KERNBASE + static_cast<vm_offset_t>(pa); }
uint8_t bios8(vm_paddr_t pa) { return *reinterpret_cast<volatile uint8_t *>(kva(pa)); }
uint16_t bios16(vm_paddr_t pa) { return *reinterpret_cast<volatile uint16_t *>(kva(pa)); }
// A real-mode far pointer as a linear address.
vm_paddr_t far_ptr(vm_paddr_t pa) {
  // The offset word comes first and the segment word two bytes later: offset 0x1234 with segment
  // 0xc000 gives 0xc0000 + 0x1234 = 0xc1234. A pointer of all zeros gives 0, which the callers
  // treat as absent.
  return (static_cast<vm_paddr_t>(bios16(pa + 2)) << 4) + bios16(pa);
}
// A plausible home for BIOS tables: the first 4 KB, or the adapter memory and ROM range below 1
// MB. A pointer that leads elsewhere is ignored rather than followed.
bool in_bios_area(vm_paddr_t pa) { return pa < 0x1000 || (pa >= 0xa0000 && pa < 0x100000); }

// The adapter's memory as the device sees it: the probe's test word must
// reach the adapter, not a cache or memory behind an absent one.
uint16_t fb_read16(vm_paddr_t pa) {
#if defined(HALVERN_HOSTED)
  return static_cast<uint16_t>(board_mmio_read32(pa));
#else
  return *reinterpret_cast<volatile uint16_t *>(kva(pa));
#endif
}
void fb_write16(vm_paddr_t pa, uint16_t v) {
#if defined(HALVERN_HOSTED)
  // The board is accessed 32 bits at a time, so the upper half is read back and kept; otherwise
  // the probe would destroy the two bytes next to its test word.
  board_mmio_write32(pa, (board_mmio_read32(pa) & 0xffff0000u) | v);
#else
  *reinterpret_cast<volatile uint16_t *>(kva(pa)) = v;
#endif
}

// Register sequences run with interrupts blocked, so that index and data
// pairs are not interleaved.
class intr_block {
 public:
  intr_block() : ef_(read_eflags()) { disable_intr(); }
  // Puts back the saved flags instead of enabling interrupts outright, so a block can nest, or
  // start with interrupts already off, without turning them on too early.
  ~intr_block() { write_eflags(ef_); }
  // A copy would restore the flags a second time when it is destroyed, possibly in the middle of
  // another register sequence.
  intr_block(const intr_block &) = delete;
  intr_block &operator=(const intr_block &) = delete;

 private:
  uint32_t ef_;
};

// ---- the adapters --------------------------------------------------------------

constexpr uint32_t k32K = 32 * 1024, k64K = 64 * 1024;

constexpr video_adapter_t make_template(int type, const char *name, int flags, uint32_t io, int io_size, uint32_t crtc,
                              uint32_t mem, int mem_size, uint32_t window, int bios_mode) {
  video_adapter_t a = {};
  a.va_type = type;
  a.va_name = name;
  a.va_flags = flags;
  a.va_io_base = io;
  a.va_io_size = io_size;
  a.va_crtc_addr = crtc;
  a.va_mem_base = mem;
  a.va_mem_size = mem_size;
  // Stored as a kernel virtual address; code that needs the physical one subtracts KERNBASE, as
  // verify_adapter does.
  a.va_window = kva(window);
  a.va_window_size = k32K;
  a.va_window_gran = k32K;
  a.va_initial_bios_mode = bios_mode;
  return a;
}

// Built at compile time: the kernel runs no static constructors.
constexpr video_adapter_t adapter_init_value[6] = {
    make_template(KD_MONO, "mda", 0, 0x3b0, 12, 0x3b4, 0xb0000, 32 * 1024, 0xb0000, 7),
    make_template(KD_CGA, "cga", V_ADP_COLOR, 0x3d0, 12, 0x3d4, 0xb8000, 32 * 1024, 0xb8000, 3),
    make_template(KD_CGA, "cga", V_ADP_COLOR, 0x3d0, 12, 0x3d4, 0xb8000, 32 * 1024, 0xb8000, 3),
    make_template(KD_EGA, "ega", 0, 0x3b0, 48, 0x3b4, 0xa0000, 128 * 1024, 0xb0000, 7),
    make_template(KD_EGA, "ega", V_ADP_COLOR, 0x3b0, 48, 0x3d4, 0xa0000, 128 * 1024, 0xb8000, 3),
    make_template(KD_EGA, "ega", V_ADP_COLOR, 0x3b0, 48, 0x3d4, 0xa0000, 128 * 1024, 0xb8000, 3),
};

// The (primary, secondary) templates of each display combination code.
constexpr uint8_t kDcc[16][2] = {{0, 4}, {0, 5}, {0, 5}, {0, 5}, {1, 3}, {2, 3}, {4, 0}, {5, 0},
                                 {5, 0}, {5, 0}, {3, 1}, {3, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}};

// Slot 0 is the primary. Found adapters occupy the slots from 0 without a gap, so a unit number is
// valid exactly when it is below biosadapters. Pointers to these slots are handed out and
// registered, so the records must stay in place.
video_adapter_t biosadapter[2];
int biosadapters;
bool probe_done;
bool vga_initialized_once;

// ---- the mode table ------------------------------------------------------------

constexpr int kModeMapSize = 29;
// Layout of a parameter block, as vga_save_state_impl fills it: byte 0 columns, 1 rows minus one,
// 2 cell height, 3-4 zero, 5-8 sequencer registers 1-4, 9 miscellaneous output, 10-34 CRTC
// registers 0-24, 35-54 attribute registers 0-19, 55-63 graphics registers 0-8. CRTC register n is
// thus byte 10 + n, the rule behind the patches in vga_set_mode.
constexpr int kParamsSize = 64;

constexpr video_info_t vmode(int mode, int flags, int w, int h, int cw, int ch, int depth, int planes, uint32_t window,
                   int model) {
  video_info_t v = {};
  v.vi_mode = mode;
  v.vi_flags = flags;
  v.vi_width = w;
  v.vi_height = h;
  v.vi_cwidth = cw;
  v.vi_cheight = ch;
  v.vi_depth = depth;
  v.vi_planes = planes;
  v.vi_window = window;
  // Graphics modes at 0xa0000 get a 64 KB window; the text and CGA modes at 0xb0000 or 0xb8000 get
  // 32 KB.
  v.vi_window_size = window == 0xa0000 ? k64K : k32K;
  v.vi_window_gran = v.vi_window_size;
  v.vi_mem_model = model;
  return v;
}

constexpr uint32_t kMono = 0xb0000, kColor = 0xb8000, kGraphics = 0xa0000;
// Order matters to vga_query_mode, which returns the first usable match, and the EOT entry ends
// each scan. For text modes width and height count characters; for graphics modes they count
// pixels.
constexpr video_info_t bios_vmode[] = {
    vmode(M_B40x25, V_INFO_COLOR, 40, 25, 8, 8, 2, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_C40x25, V_INFO_COLOR, 40, 25, 8, 8, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_B80x25, V_INFO_COLOR, 80, 25, 8, 8, 2, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_C80x25, V_INFO_COLOR, 80, 25, 8, 8, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_ENH_B40x25, V_INFO_COLOR, 40, 25, 8, 14, 2, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_ENH_C40x25, V_INFO_COLOR, 40, 25, 8, 14, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_ENH_B80x25, V_INFO_COLOR, 80, 25, 8, 14, 2, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_ENH_C80x25, V_INFO_COLOR, 80, 25, 8, 14, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_VGA_C40x25, V_INFO_COLOR, 40, 25, 8, 16, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_VGA_M80x25, 0, 80, 25, 8, 16, 2, 1, kMono, V_INFO_MM_TEXT),
    vmode(M_VGA_C80x25, V_INFO_COLOR, 80, 25, 8, 16, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_EGAMONO80x25, 0, 80, 25, 8, 14, 2, 1, kMono, V_INFO_MM_TEXT),
    vmode(M_ENH_B80x43, 0, 80, 43, 8, 8, 2, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_ENH_C80x43, V_INFO_COLOR, 80, 43, 8, 8, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_VGA_M80x30, 0, 80, 30, 8, 16, 2, 1, kMono, V_INFO_MM_TEXT),
    vmode(M_VGA_C80x30, V_INFO_COLOR, 80, 30, 8, 16, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_VGA_M80x50, 0, 80, 50, 8, 8, 2, 1, kMono, V_INFO_MM_TEXT),
    vmode(M_VGA_C80x50, V_INFO_COLOR, 80, 50, 8, 8, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_VGA_M80x60, 0, 80, 60, 8, 8, 2, 1, kMono, V_INFO_MM_TEXT),
    vmode(M_VGA_C80x60, V_INFO_COLOR, 80, 60, 8, 8, 4, 1, kColor, V_INFO_MM_TEXT),
    vmode(M_CG320, V_INFO_COLOR | V_INFO_GRAPHICS, 320, 200, 8, 8, 2, 1, kColor, V_INFO_MM_CGA),
    vmode(M_CG320_D, V_INFO_COLOR | V_INFO_GRAPHICS, 320, 200, 8, 8, 2, 1, kColor, V_INFO_MM_CGA),
    vmode(M_CG640x200, V_INFO_COLOR | V_INFO_GRAPHICS, 640, 200, 8, 8, 1, 1, kColor, V_INFO_MM_CGA),
    vmode(M_CG320_E, V_INFO_COLOR | V_INFO_GRAPHICS, 320, 200, 8, 8, 4, 4, kGraphics, V_INFO_MM_PLANAR),
    vmode(M_CG640_E, V_INFO_COLOR | V_INFO_GRAPHICS, 640, 200, 8, 8, 4, 4, kGraphics, V_INFO_MM_PLANAR),
    vmode(M_EGAMONOAPA, V_INFO_GRAPHICS, 640, 350, 8, 14, 4, 4, kGraphics, V_INFO_MM_PLANAR),
    vmode(M_ENHMONOAPA2, V_INFO_GRAPHICS, 640, 350, 8, 14, 4, 4, kGraphics, V_INFO_MM_PLANAR),
    vmode(M_CG640x350, V_INFO_COLOR | V_INFO_GRAPHICS, 640, 350, 8, 14, 2, 2, kGraphics, V_INFO_MM_PLANAR),
    vmode(M_ENH_CG640, V_INFO_COLOR | V_INFO_GRAPHICS, 640, 350, 8, 14, 4, 4, kGraphics, V_INFO_MM_PLANAR),
    vmode(M_BG640x480, V_INFO_COLOR | V_INFO_GRAPHICS, 640, 480, 8, 16, 4, 4, kGraphics, V_INFO_MM_PLANAR),
    vmode(M_CG640x480, V_INFO_COLOR | V_INFO_GRAPHICS, 640, 480, 8, 16, 4, 4, kGraphics, V_INFO_MM_PLANAR),
    vmode(M_VGA_CG320, V_INFO_COLOR | V_INFO_GRAPHICS, 320, 200, 8, 8, 8, 1, kGraphics, V_INFO_MM_PACKED),
    vmode(M_VGA_MODEX, V_INFO_COLOR | V_INFO_GRAPHICS, 320, 240, 8, 8, 8, 4, kGraphics, V_INFO_MM_VGAX),
    vmode(EOT, 0, 0, 0, 0, 0, 0, 0, 0, 0),
};

// Mode parameters by table mode (0-28); null when the mode has none.
const uint8_t *mode_map[kModeMapSize];
// Also read after the probe: vga_diag warns about limited mode switching when it is 0 on an EGA or
// VGA.
vm_paddr_t video_mode_ptr;   // the BIOS parameter table, 0 when none
const uint8_t *bios_init_params;  // the BIOS's parameters of the initial mode
// Filled on a VGA alone, because the probe cannot read the registers of an EGA. mode_map may point
// into it, so it has to keep its contents after the probe.
uint8_t adpstate[4 + kParamsSize];  // the power-up registers, a state block

const uint8_t *params_in_table(int index) {
  return reinterpret_cast<const uint8_t *>(kva(video_mode_ptr + static_cast<vm_paddr_t>(kParamsSize * index)));
}

// The table mode whose parameters a mode uses.
int base_mode(int mode) {
  // Modes with other line counts have no table entry of their own. They borrow the block of a
  // related mode, and vga_set_mode patches a copy of it. A new derived mode needs a case both here
  // and there.
  switch (mode) {
    case M_ENH_B80x43: return M_ENH_B80x25;
    case M_ENH_C80x43: return M_ENH_C80x25;
    case M_VGA_M80x30: return M_VGA_M80x25;
    case M_VGA_C80x30: return M_VGA_C80x25;
    case M_VGA_M80x50: return M_VGA_M80x25;
    case M_VGA_C80x50: return M_VGA_C80x25;
    case M_VGA_M80x60: return M_VGA_M80x25;
    case M_VGA_C80x60: return M_VGA_C80x25;
    case M_VGA_MODEX: return M_VGA_CG320;
    default: return mode;
  }
}

const uint8_t *get_mode_param(int mode) {
  mode = base_mode(mode);
  // Null means either a number outside the table, after the mapping above, or a mode whose
  // parameters the probe did not find or discarded.
  return mode >= 0 && mode < kModeMapSize ? mode_map[mode] : nullptr;
}

bool is_ega_vga(const video_adapter_t *adp) { return adp->va_type == KD_EGA || adp->va_type == KD_VGA; }
bool color(const video_adapter_t *adp) { return (adp->va_flags & V_ADP_COLOR) != 0; }

// Turns an adapter-independent text mode into a concrete one: M_TEXT_80x50 becomes M_VGA_C80x50 in
// color and M_VGA_M80x50 in mono. Other modes pass through unchanged, so mapping twice, as happens
// when vga_set_mode calls vga_get_info, does no harm.
int map_gen_mode_num(int type, bool is_color, int mode) {
  struct generic {
    int from, color, mono;
  };
  static const generic generics[] = {{M_TEXT_80x30, M_VGA_C80x30, M_VGA_M80x30},
                                     {M_TEXT_80x43, M_ENH_C80x43, M_ENH_B80x43},
                                     {M_TEXT_80x50, M_VGA_C80x50, M_VGA_M80x50},
                                     {M_TEXT_80x60, M_VGA_C80x60, M_VGA_M80x60}};
  // 80x25 is the one size for which the adapter type matters as well as color; the sizes in the
  // table above are chosen by color alone.
  if (mode == M_TEXT_80x25) {
    switch (type) {
      case KD_VGA: return is_color ? M_VGA_C80x25 : M_VGA_M80x25;
      case KD_EGA: return is_color ? M_ENH_C80x25 : M_EGAMONO80x25;
      case KD_CGA: return M_C80x25;
      default: return M_EGAMONO80x25;
    }
  }
  for (const generic &g : generics)
    if (mode == g.from) return is_color ? g.color : g.mono;
  return mode;
}

// Converts the mode number the BIOS reports into the driver's number for this adapter type. BIOS
// mode 3, for example, is M_C80x25 on a CGA, M_ENH_C80x25 on an EGA and M_VGA_C80x25 on a VGA. A
// number beyond the type's table falls back to the 80x25 text mode, while 8 to 12 on EGA and VGA
// stand for themselves.
int map_bios_mode_num(int type, bool is_color, int bios_mode) {
  static const int cga_modes[7] = {M_B40x25, M_C40x25, M_B80x25, M_C80x25, M_CG320, M_CG320_D, M_CG640x200};
  static const int ega_modes[17] = {
      M_ENH_B40x25, M_ENH_C40x25, M_ENH_B80x25, M_ENH_C80x25, M_CG320, M_CG320_D, M_CG640x200,
      M_EGAMONO80x25, 8, 9, 10, 11, 12, M_CG320_E, M_CG640_E, M_ENHMONOAPA2, M_ENH_CG640,
  };
  static const int vga_modes[20] = {
      M_VGA_C40x25, M_VGA_C40x25, M_VGA_C80x25, M_VGA_C80x25, M_CG320, M_CG320_D, M_CG640x200,
      M_VGA_M80x25, 8, 9, 10, 11, 12, M_CG320_E, M_CG640_E, M_ENHMONOAPA2, M_ENH_CG640,
      M_BG640x480, M_CG640x480, M_VGA_CG320,
  };
  switch (type) {
    case KD_MONO:
    case KD_HERCULES: return M_EGAMONO80x25;
    case KD_CGA: return bios_mode >= 0 && bios_mode < 7 ? cga_modes[bios_mode] : M_C80x25;
    case KD_EGA:
      if (bios_mode >= 0 && bios_mode < 17) return ega_modes[bios_mode];
      return is_color ? M_ENH_C80x25 : M_EGAMONO80x25;
    case KD_VGA:
      if (bios_mode >= 0 && bios_mode < 20) return vga_modes[bios_mode];
      return is_color ? M_VGA_C80x25 : M_VGA_M80x25;
    default: return -1;
  }
}

// ---- registers -----------------------------------------------------------------

void attr_reset(const video_adapter_t *adp) { (void)inb(adp->va_crtc_addr + 6); }
void video_on(const video_adapter_t *adp) {
  attr_reset(adp);
  // Bit 0x20 of the attribute index connects the palette to the display. attr_read and attr_write
  // with a plain index leave it clear and the screen dark, so such sequences must end here.
  outb(ATC, 0x20);
}
uint8_t attr_read(const video_adapter_t *adp, int index) {
  attr_reset(adp);
  outb(ATC, static_cast<uint8_t>(index));
  return inb(ATC + 1);
}
void attr_write(const video_adapter_t *adp, int index, uint8_t v) {
  attr_reset(adp);
  outb(ATC, static_cast<uint8_t>(index));
  outb(ATC, v);
}
uint8_t idx_read(u_int port, int index) {
  outb(port, static_cast<uint8_t>(index));
  return inb(port + 1);
}
void idx_write(u_int port, int index, uint8_t v) {
  outb(port, static_cast<uint8_t>(index));
  outb(port + 1, v);
}

// ---- probe ---------------------------------------------------------------------

bool verify_adapter(video_adapter_t *adp) {
  vm_paddr_t at = adp->va_window - KERNBASE;
  uint16_t old = fb_read16(at);
  fb_write16(at, 0xa55a);
  bool ok = fb_read16(at) == 0xa55a;
  fb_write16(at, old);
  if (!ok) return false;
  switch (adp->va_type) {
    case KD_EGA: {
      outb(adp->va_crtc_addr, 7);
      // The CRTC index register can be read back on a VGA but not on an EGA, which tells the two
      // apart. Readable registers are also why state saving is granted here and not to an EGA.
      if (inb(adp->va_crtc_addr) == 7) {
        adp->va_type = KD_VGA;
        adp->va_name = "vga";
        adp->va_flags |= V_ADP_STATESAVE | V_ADP_PALETTE;
      }
      adp->va_flags |= V_ADP_STATELOAD | V_ADP_BORDER;
      // Two steps of indirection: the BIOS data area points to a save table, whose first entry
      // points to the video parameter table. Both addresses must pass in_bios_area, or
      // video_mode_ptr keeps its former value.
      vm_paddr_t save = far_ptr(kBiosSavePtr);
      if (save != 0 && in_bios_area(save)) {
        vm_paddr_t table = far_ptr(save);
        if (table != 0 && in_bios_area(table)) video_mode_ptr = table;
      }
      break;
    }
    case KD_CGA: adp->va_flags |= V_ADP_COLOR | V_ADP_BORDER; break;
    default: break;
  }
  return true;
}

int vga_save_state_impl(video_adapter_t *adp, void *p, size_t size);

// Brings the record in line with a mode the hardware is already in; it touches no registers. The
// color flag is set first because it decides the CRTC address on the next line.
void update_adapter_info(video_adapter_t *adp, const video_info_t *info) {
  adp->va_flags &= ~V_ADP_COLOR;
  adp->va_flags |= (info->vi_flags & V_INFO_COLOR) ? V_ADP_COLOR : 0;
  adp->va_crtc_addr = (adp->va_flags & V_ADP_COLOR) ? COLOR_CRTC : MONO_CRTC;
  adp->va_window = kva(info->vi_window);
  adp->va_window_size = info->vi_window_size;
  adp->va_window_gran = info->vi_window_gran;
  adp->va_window_orig = 0;
  adp->va_buffer = info->vi_buffer;
  adp->va_buffer_size = info->vi_buffer_size;
  if (info->vi_mem_model == V_INFO_MM_VGAX) {
    // Four planes hold 320 pixels in 80 bytes each, yet the line is 160 bytes long: vga_set_mode
    // programs an offset of 80, which counts two-byte units, so a line is twice as long as what is
    // shown.
    adp->va_line_width = info->vi_width / 2;
  } else if (info->vi_flags & V_INFO_GRAPHICS) {
    // Bits per pixel within one plane give the bytes per line: 640 pixels at depth 4 on 4 planes
    // is 1 bit, so 80 bytes; 320 pixels at depth 2 on 1 plane is 2 bits, also 80; 320 at depth 8
    // on 1 plane is 320.
    switch (info->vi_depth / info->vi_planes) {
      case 1: adp->va_line_width = info->vi_width / 8; break;
      case 2: adp->va_line_width = info->vi_width / 4; break;
      case 4: adp->va_line_width = info->vi_width / 2; break;
      default: adp->va_line_width = info->vi_width; break;
    }
  } else {
    // In text modes the line width is in characters, not bytes, which is what the start address
    // computed by set_display_start needs.
    adp->va_line_width = info->vi_width;
  }
  adp->va_disp_start.x = 0;
  adp->va_disp_start.y = 0;
  adp->va_info = *info;
}

// The bits of the parameter layout the power-up comparison looks at.
constexpr uint8_t kParamMask[kParamsSize] = {
    0xff, 0x00, 0xff, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xf3, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff,
    0xff, 0xff, 0x7f, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x7f, 0xff, 0xff, 0x7f, 0xff,
    0xff, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

enum class compared { same, similar, different };
// Compares two parameter blocks. A difference in a bit that kParamMask keeps ends the search at
// once; a difference in masked-out bits merely lowers the result to similar. The mask drops, among
// others, bytes 1, 3 and 4 and bytes 20 to 25, the CRTC cursor and start address registers, which
// change with what is on the screen.
compared comp_adpregs(const uint8_t *buf1, const uint8_t *buf2) {
  compared result = compared::same;
  for (int i = 0; i < kParamsSize; i++) {
    if ((buf1[i] & kParamMask[i]) != (buf2[i] & kParamMask[i])) return compared::different;
    if (buf1[i] != buf2[i]) result = compared::similar;
  }
  return result;
}

int vga_get_info(video_adapter_t *adp, int mode, video_info_t *info);

int probe_adapters() {
  if (probe_done) return biosadapters;
  // Set before the work is done because vga_get_info, which is called further down, would
  // otherwise start the probe again.
  probe_done = true;
  biosadapters = 0;
  video_mode_ptr = 0;
  bios_init_params = nullptr;
  for (auto &m : mode_map) m = nullptr;
  biosadapter[0] = biosadapter[1] = {};
  // Type -1 marks an empty slot; the later loops test for it.
  biosadapter[0].va_type = biosadapter[1].va_type = -1;

  // The low four bits select a row of kDcc. A value of 9 gives {5, 0}: a color EGA template as
  // primary and an MDA as secondary.
  int dcc = bios8(kBiosSwitches) & 0x0f;
  int t0 = kDcc[dcc][0], t1 = kDcc[dcc][1];
  // Without a save pointer there is no EGA or VGA BIOS, so the switch byte is not used and bits
  // 4-5 of the equipment byte decide: 1 or 2 means a CGA first with an MDA second, 3 the reverse.
  // A value of 0 keeps the choice from kDcc.
  if (far_ptr(kBiosSavePtr) == 0) {
    switch ((rtcin(kRtcEquipment) >> 4) & 0x03) {
      case 1: t0 = 1, t1 = 0; break;
      case 2: t0 = 2, t1 = 0; break;
      case 3: t0 = 0, t1 = 2; break;
      default: break;
    }
  }
  biosadapter[0] = adapter_init_value[t0];
  biosadapter[0].va_unit = 0;
  biosadapter[0].va_index = -1;
  biosadapter[1] = adapter_init_value[t1];
  biosadapter[1].va_unit = 1;
  biosadapter[1].va_index = -1;

  // The secondary is tested first, so that its record is complete if it has to take the place of a
  // missing primary below.
  if (!verify_adapter(&biosadapter[1])) {
    biosadapter[1].va_type = -1;
  } else {
    biosadapters++;
    biosadapter[1].va_flags |= V_ADP_PROBED;
    // The BIOS data area describes the mode of the primary display, so the secondary is assumed to
    // be in its template's mode, 7 for mono or 3 for color.
    biosadapter[1].va_mode = biosadapter[1].va_initial_mode =
        map_bios_mode_num(biosadapter[1].va_type, color(&biosadapter[1]), biosadapter[1].va_initial_bios_mode);
  }
  if (!verify_adapter(&biosadapter[0])) {
    // The surviving adapter becomes unit 0, which keeps units dense. The copy left in slot 1 still
    // carries V_ADP_PROBED, so its type is set to -1 and later loops have to check both.
    biosadapter[0] = biosadapter[1];
    biosadapter[0].va_unit = 0;
    biosadapter[1].va_type = -1;
  } else {
    biosadapters++;
    biosadapter[0].va_flags |= V_ADP_PROBED;
    biosadapter[0].va_initial_bios_mode = bios8(kBiosVideoMode);
    biosadapter[0].va_mode = biosadapter[0].va_initial_mode =
        map_bios_mode_num(biosadapter[0].va_type, color(&biosadapter[0]), biosadapter[0].va_initial_bios_mode);
  }
  if (biosadapters == 0) return 0;
  biosadapter[1].va_unit = 1;

  video_adapter_t *ev = nullptr;
  // The first EGA or VGA found owns mode_map and adpstate, which exist once; slot 0 is preferred.
  for (auto &a : biosadapter)
    if (ev == nullptr && (a.va_flags & V_ADP_PROBED) && is_ega_vga(&a)) ev = &a;
  if (ev != nullptr) {
    int initial = ev->va_initial_mode;
    // The live registers are captured before V_ADP_MODECHANGE is granted. In that state
    // vga_get_info accepts the initial mode without asking for parameters, which
    // vga_save_state_impl needs because mode_map is still empty.
    if (ev->va_type == KD_VGA) {
      (void)vga_save_state_impl(ev, adpstate, sizeof adpstate);
      const uint8_t *current = adpstate + 4;
      if (video_mode_ptr == 0) {
        mode_map[initial] = current;
      } else {
        for (int i = 0; i < kModeMapSize; i++) mode_map[i] = params_in_table(i);
        bios_init_params = mode_map[initial];
        // Decides whether the BIOS table describes this hardware. If it is the same, the table is
        // used as it stands. If similar, the table is kept but the initial mode uses the captured
        // registers. If different, the table is dropped, leaving the initial mode and the modes
        // base_mode derives from it.
        switch (comp_adpregs(current, mode_map[initial])) {
          case compared::same: break;
          case compared::similar: mode_map[initial] = current; break;
          case compared::different:
            video_mode_ptr = 0;
            for (auto &m : mode_map) m = nullptr;
            mode_map[initial] = current;
            break;
        }
      }
      ev->va_flags |= V_ADP_MODECHANGE | V_ADP_FONT;
    } else if (video_mode_ptr != 0) {
      // An EGA's registers cannot be read back, so its table is taken without a comparison. Its
      // first 23 modes are entered, and without a table the adapter gets neither mode changes nor
      // font access.
      for (int i = 0; i < 23; i++) mode_map[i] = params_in_table(i);
      if (mode_map[initial] != nullptr) {
        ev->va_flags |= V_ADP_MODECHANGE | V_ADP_FONT;
      } else {
        video_mode_ptr = 0;
        for (auto &m : mode_map) m = nullptr;
      }
    }
  }

  for (auto &a : biosadapter) {
    if (a.va_type < 0 || !(a.va_flags & V_ADP_PROBED)) continue;
    if (a.va_flags & V_ADP_MODECHANGE) {
      // Drops the parameters of table modes whose color setting is not that of the adapter, so
      // vga_get_info refuses them. Such a mode would move the CRTC to the other port range, where
      // the second adapter may be.
      for (int m = 0; m < kModeMapSize; m++) {
        if (mode_map[m] == nullptr) continue;
        for (const video_info_t *v = bios_vmode; v->vi_mode != EOT; v++)
          if (v->vi_mode == m && ((v->vi_flags & V_INFO_COLOR) != 0) != color(&a)) mode_map[m] = nullptr;
      }
      if (is_ega_vga(&a)) {
        a.va_io_base = color(&a) ? IO_VGA : IO_MDA;
        a.va_io_size = 32;
      }
    }
    video_info_t info;
    // If the initial mode is not in bios_vmode, va_info stays zeroed and the window remains that
    // of the template.
    if (vga_get_info(&a, a.va_initial_mode, &info) == 0) {
      info.vi_flags &= ~V_INFO_LINEAR;
      update_adapter_info(&a, &info);
    }
  }
  return biosadapters;
}

// ---- the switch ----------------------------------------------------------------

bool probed(const video_adapter_t *adp) { return probe_done && (adp->va_flags & V_ADP_PROBED); }

int vga_probe(int unit, video_adapter_t **adpp, void *, int) {
  (void)probe_adapters();
  if (unit < 0 || unit >= biosadapters) return ENXIO;
  *adpp = &biosadapter[unit];
  return 0;
}

int vga_init(int unit, video_adapter_t *adp, int) {
  // The pointer must be the very slot the unit number names, so a copy of the record, such as the
  // one vga_probe_unit returns, is refused.
  if (unit < 0 || unit >= biosadapters || adp != &biosadapter[unit]) return ENXIO;
  if (!(adp->va_flags & V_ADP_INITIALIZED)) adp->va_flags |= V_ADP_INITIALIZED;
  // vga_configure may already have registered this adapter; the flag keeps it from being
  // registered twice.
  if (!(adp->va_flags & V_ADP_REGISTERED)) {
    if (vid_register(adp) < 0) return ENXIO;
    adp->va_flags |= V_ADP_REGISTERED;
  }
  if (vga_sub_configure != nullptr) vga_sub_configure(0);
  vga_initialized_once = true;
  return 0;
}

// Succeeds for modes the adapter can really be in. With V_ADP_MODECHANGE that means a mode with
// parameters; without it, just the initial mode. The info buffer is written on success alone.
int vga_get_info(video_adapter_t *adp, int mode, video_info_t *info) {
  if (!probe_done) (void)probe_adapters();
  if (!(adp->va_flags & V_ADP_PROBED)) return ENXIO;
  mode = map_gen_mode_num(adp->va_type, color(adp), mode);
  if (adp->va_flags & V_ADP_MODECHANGE) {
    if (get_mode_param(mode) == nullptr) return EINVAL;
  } else if (mode != adp->va_initial_mode) {
    return EINVAL;
  }
  for (const video_info_t *v = bios_vmode; v->vi_mode != EOT; v++) {
    if (v->vi_mode == NA) continue;
    if (v->vi_mode != mode) continue;
    *info = *v;
    // The planes share one window, so the buffer is larger than what can be seen through it: 64 KB
    // with 4 planes gives 256 KB.
    info->vi_buffer_size = info->vi_window_size * static_cast<uint32_t>(info->vi_planes);
    return 0;
  }
  return EINVAL;
}

// The caller's info is the pattern: a zero field matches anything, other fields must be equal,
// vi_flags as a whole. Asking for 80 by 50 with the rest zero yields the first 80x50 entry that
// vga_get_info accepts. The pattern is overwritten by a match and left alone on ENODEV.
int vga_query_mode(video_adapter_t *adp, video_info_t *info) {
  if (!probe_done) return ENXIO;
  for (const video_info_t *v = bios_vmode; v->vi_mode != EOT; v++) {
    if (v->vi_mode == NA) continue;
    if (info->vi_width != 0 && info->vi_width != v->vi_width) continue;
    if (info->vi_height != 0 && info->vi_height != v->vi_height) continue;
    if (info->vi_cwidth != 0 && info->vi_cwidth != v->vi_cwidth) continue;
    if (info->vi_cheight != 0 && info->vi_cheight != v->vi_cheight) continue;
    if (info->vi_depth != 0 && info->vi_depth != v->vi_depth) continue;
    if (info->vi_planes != 0 && info->vi_planes != v->vi_planes) continue;
    if (info->vi_flags != 0 && info->vi_flags != v->vi_flags) continue;
    video_info_t buf;
    if (vga_get_info(adp, v->vi_mode, &buf) != 0) continue;
    *info = buf;
    return 0;
  }
  return ENODEV;
}

int vga_load_state(video_adapter_t *adp, void *p);

// The 480-line variants of the 16-line text modes.
void set_480_lines(uint8_t *params) {
  params[9] |= 0xc0;
  params[16] = 0x08;
  params[17] = 0x3e;
  params[26] = 0xea;
  params[28] = 0xdf;
  params[31] = 0xe7;
  params[32] = 0x04;
}

int vga_set_hw_cursor(video_adapter_t *adp, int col, int row);

// Sets registers and the adapter record but does not load fonts or clear the display memory. The
// parameters are copied first, so the patches below never reach mode_map or the BIOS table.
int vga_set_mode(video_adapter_t *adp, int mode) {
  if (!probed(adp)) return ENXIO;
  if (!(adp->va_flags & V_ADP_MODECHANGE)) return ENODEV;
  mode = map_gen_mode_num(adp->va_type, color(adp), mode);
  video_info_t info;
  if (vga_get_info(adp, mode, &info) != 0) return EINVAL;
  uint8_t params[4 + kParamsSize];
  params[0] = 'b', params[1] = 'i', params[2] = 'o', params[3] = 's';
  // The pointer cannot be null here: with V_ADP_MODECHANGE set, vga_get_info has just failed any
  // mode without parameters.
  memcpy(params + 4, get_mode_param(mode), kParamsSize);
  uint8_t *p = params + 4;
  switch (mode) {
    case M_VGA_C80x60:
    case M_VGA_M80x60:
      // Cells of 8 lines turn 480 lines into 60 rows. Byte 2 records the cell height, and the low
      // bits of byte 19, CRTC register 9, hold the height minus one, hence 7 here and 15 for the
      // 30-row modes.
      p[2] = 0x08;
      p[19] = 0x47;
      set_480_lines(p);
      break;
    case M_VGA_C80x30:
    case M_VGA_M80x30:
      p[19] = 0x4f;
      set_480_lines(p);
      break;
    case M_ENH_C80x43:
    case M_ENH_B80x43:
      // 43 rows of 8 lines are 344, so the last line is 343, or 0x157; 87 is its low byte, 0x57.
      // The bit above it comes unchanged from the base mode's overflow register. The cell height
      // is then set as for 50 rows.
      p[28] = 87;
      [[fallthrough]];
    case M_VGA_C80x50:
    case M_VGA_M80x50:
      p[2] = 8;
      p[19] = 7;
      break;
    case M_VGA_MODEX:
      // Unchains the planes: the sequencer's chain-4 bit goes off, and the CRTC leaves doubleword
      // addressing (byte 30) for byte addressing (byte 33). Pixels are then spread over four
      // planes instead of lying in one linear window.
      p[8] = static_cast<uint8_t>((p[8] & ~0x08) | 0x04);
      p[30] &= static_cast<uint8_t>(~0x40);
      p[33] |= 0x40;
      p[29] = 80;
      p[16] = 0x0d;
      p[17] = 0x3e;
      p[26] = 0xea;
      p[27] = 0xac;
      p[28] = 0xdf;
      p[31] = 0xe7;
      p[32] = 0x06;
      p[9] = 0xe3;
      break;
    default:
      if (mode < 0 || mode >= kModeMapSize) return EINVAL;
      break;
  }
  (void)vga_load_state(adp, params);
  adp->va_mode = mode;
  info.vi_flags &= ~V_INFO_LINEAR;
  // Has to come before the cursor call, which addresses the CRTC through va_crtc_addr; a change
  // between mono and color moves that port.
  update_adapter_info(adp, &info);
  (void)vga_set_hw_cursor(adp, -1, -1);
  return 0;
}

// Plane 2 open to the CPU for font access, and back.
struct font_access {
  uint8_t seq2, seq4, gfx4, gfx5, gfx6, attr10;
};

// Makes plane 2, where the character generator keeps its fonts, appear as plain memory at 0xa0000,
// and returns the register values it replaces. Call it with interrupts blocked: until close_plane2
// runs, the text buffer is out of reach and the screen is dark.
font_access open_plane2(video_adapter_t *adp) {
  font_access s = {};
  if (adp->va_type == KD_VGA) {
    s.seq2 = idx_read(TSIDX, 0x02);
    s.seq4 = idx_read(TSIDX, 0x04);
    s.gfx4 = idx_read(GDCIDX, 0x04);
    s.gfx5 = idx_read(GDCIDX, 0x05);
    s.gfx6 = idx_read(GDCIDX, 0x06);
    s.attr10 = attr_read(adp, 0x10);
  } else {
    // An EGA's registers cannot be read, so the values to put back are taken from the parameters
    // of the current mode, at the offsets of the block layout.
    const uint8_t *p = get_mode_param(adp->va_mode);
    if (p == nullptr) p = adpstate + 4;
    s.seq2 = p[6];
    s.seq4 = p[8];
    s.gfx4 = p[55 + 4];
    s.gfx5 = p[55 + 5];
    s.gfx6 = p[55 + 6];
    s.attr10 = p[35 + 0x10];
  }
  attr_write(adp, 0x10, s.attr10 & ~0x01);
  idx_write(TSIDX, 0x02, 0x04);
  idx_write(TSIDX, 0x04, 0x07);
  // Read plane 2, no odd/even addressing, and the 64 KB window at 0xa0000; the sequencer writes
  // above limit CPU writes to plane 2.
  idx_write(GDCIDX, 0x04, 0x02);
  idx_write(GDCIDX, 0x05, 0x00);
  idx_write(GDCIDX, 0x06, 0x04);
  return s;
}

void close_plane2(video_adapter_t *adp, const font_access &s) {
  idx_write(GDCIDX, 0x04, s.gfx4);
  idx_write(GDCIDX, 0x05, s.gfx5);
  idx_write(GDCIDX, 0x06, s.gfx6);
  idx_write(TSIDX, 0x02, s.seq2);
  idx_write(TSIDX, 0x04, s.seq4);
  attr_write(adp, 0x10, s.attr10);
  // Needed because writing attribute register 0x10 with a plain index has turned the display off.
  video_on(adp);
}

// Eight font pages of 8 KB each, 256 cells of 32 bytes. Pages 0-3 start at 16 KB steps from
// 0xa0000 and pages 4-7 fill the gaps between them, so page 5 is at 0xa6000.
vm_offset_t font_slot(int page) {
  vm_paddr_t at = page <= 3 ? 0xa0000 + static_cast<vm_paddr_t>(page) * 0x4000
                            : 0xa2000 + static_cast<vm_paddr_t>(page - 4) * 0x4000;
  return kva(at);
}

// The bytes per character in the caller's buffer, rounded to a supported height: up to 13 gives 8,
// 14 and 15 give 14, 16 to 31 give 16, and anything larger gives 32.
int font_bytes(int fontsize) {
  if (fontsize <= 13) return 8;
  if (fontsize < 16) return 14;
  if (fontsize < 32) return 16;
  return 32;
}

int font_copy(video_adapter_t *adp, int page, int fontsize, int fontwidth, uint8_t *data, int ch, int count,
              bool save) {
  if (!probed(adp)) return ENODEV;
  if (!(adp->va_flags & V_ADP_FONT)) return ENODEV;
  if (page < 0 || page >= 8 || fontwidth != 8) return EINVAL;
  // Characters ch up to ch + count - 1 must lie within the 256 cells of a page; going past them
  // would run into the next page.
  if (ch < 0 || count < 0 || ch + count > 256) return EINVAL;
  int bytes = font_bytes(fontsize);
  auto *slot = reinterpret_cast<uint8_t *>(font_slot(page));
  intr_block block;
  font_access s = open_plane2(adp);
  // Cells in the adapter are 32 bytes apart, whatever the font height. A 32-byte font can
  // therefore be copied in one piece, while smaller ones are packed in the caller's buffer and go
  // cell by cell: character 65 of a 16-line font is at slot + 2080 and fills 16 bytes there.
  if (bytes == 32) {
    uint8_t *cell = slot + ch * 32;
    if (save)
      memcpy(data, cell, static_cast<size_t>(count) * 32);
    else
      memcpy(cell, data, static_cast<size_t>(count) * 32);
  } else {
    for (int c = ch; c < ch + count; c++, data += bytes) {
      uint8_t *cell = slot + c * 32;
      if (save)
        memcpy(data, cell, static_cast<size_t>(bytes));
      else
        memcpy(cell, data, static_cast<size_t>(bytes));
    }
  }
  close_plane2(adp, s);
  return 0;
}

int vga_save_font(video_adapter_t *adp, int page, int size, int width, uint8_t *data, int c, int count) {
  return font_copy(adp, page, size, width, data, c, count, true);
}
int vga_load_font(video_adapter_t *adp, int page, int size, int width, uint8_t *data, int c, int count) {
  return font_copy(adp, page, size, width, data, c, count, false);
}

int vga_show_font(video_adapter_t *adp, int page) {
  // Each value puts the same page number into both character map fields, so the intensity bit of
  // an attribute does not select another font. Page 1 is 0x05; pages 4-7 use the separate high
  // bits, so page 4 is 0x30.
  static const uint8_t cg[8] = {0x00, 0x05, 0x0a, 0x0f, 0x30, 0x35, 0x3a, 0x3f};
  if (!probed(adp)) return ENODEV;
  if (!(adp->va_flags & V_ADP_FONT)) return ENODEV;
  if (page < 0 || page >= 8) return EINVAL;
  intr_block block;
  idx_write(TSIDX, 0x03, cg[page]);
  return 0;
}

// DAC entries from `base` on, in 8-bit form: red, green and blue of entry
// i at r[i * stride], g[i * stride], b[i * stride].
int dac_io(video_adapter_t *adp, int base, int count, uint8_t *r, uint8_t *g, uint8_t *b, int stride, bool save) {
  if (!probed(adp)) return ENODEV;
  if (!(adp->va_flags & V_ADP_PALETTE)) return ENODEV;
  intr_block block;
  if (save) {
    // The address is set once; the DAC moves on to the next entry after three data accesses. The
    // order red, green, blue and the blocked interrupts are therefore essential.
    outb(PALRADR, static_cast<uint8_t>(base));
    for (int i = 0; i < count * stride; i += stride) {
      // The DAC holds 6 bits per component, so 63 is reported as 252. Loading shifts back, and the
      // low two bits of an 8-bit value are lost: 255 is stored as 63 and reads back as 252.
      r[i] = static_cast<uint8_t>(inb(PALDATA) << 2);
      g[i] = static_cast<uint8_t>(inb(PALDATA) << 2);
      b[i] = static_cast<uint8_t>(inb(PALDATA) << 2);
    }
  } else {
    outb(PIXMASK, 0xff);
    outb(PALWADR, static_cast<uint8_t>(base));
    for (int i = 0; i < count * stride; i += stride) {
      outb(PALDATA, r[i] >> 2);
      outb(PALDATA, g[i] >> 2);
      outb(PALDATA, b[i] >> 2);
    }
    video_on(adp);
  }
  return 0;
}

int palette2(video_adapter_t *adp, int base, int count, uint8_t *r, uint8_t *g, uint8_t *b, bool save) {
  return dac_io(adp, base, count, r, g, b, 1, save);
}

int vga_save_palette(video_adapter_t *adp, uint8_t *palette) {
  // The palette is 768 bytes of interleaved triplets, which a stride of 3 and three staggered
  // pointers describe.
  return dac_io(adp, 0, 256, palette, palette + 1, palette + 2, 3, true);
}

int vga_load_palette(video_adapter_t *adp, uint8_t *palette) {
  return dac_io(adp, 0, 256, palette, palette + 1, palette + 2, 3, false);
}

int vga_set_border(video_adapter_t *adp, int color) {
  if (!probed(adp)) return ENODEV;
  if (!(adp->va_flags & V_ADP_BORDER)) return ENODEV;
  intr_block block;
  if (adp->va_type == KD_CGA)
    outb(adp->va_crtc_addr + 5, color & 0x0f);
  else
    attr_write(adp, 0x31, static_cast<uint8_t>(color));
  return 0;
}

// A size of 0 asks for the space needed: 68 bytes, a 4-byte tag and the 64-byte block, or 0 when
// saving is not supported. The probe calls this directly to capture the power-up registers.
int vga_save_state_impl(video_adapter_t *adp, void *p, size_t size) {
  if (size == 0) return (adp->va_flags & V_ADP_STATESAVE) ? static_cast<int>(4 + kParamsSize) : 0;
  if (!(adp->va_flags & V_ADP_STATESAVE)) return ENODEV;
  if (size < 4 + kParamsSize) return EINVAL;
  auto *buf = static_cast<uint8_t *>(p);
  buf[0] = 'b', buf[1] = 'i', buf[2] = 'o', buf[3] = 's';
  uint8_t *r = buf + 4;
  {
    intr_block block;
    for (int i = 0; i < 4; i++) r[5 + i] = idx_read(TSIDX, i + 1);
    // The miscellaneous output register is written at MISC but read at a different port, 10
    // higher.
    r[9] = inb(MISC + 10);
    for (int i = 0; i < 25; i++) r[10 + i] = idx_read(adp->va_crtc_addr, i);
    for (int i = 0; i < 20; i++) r[35 + i] = attr_read(adp, i);
    // The attribute reads above have turned the display off.
    video_on(adp);
    for (int i = 0; i < 9; i++) r[55 + i] = idx_read(GDCIDX, i);
  }
  video_info_t info;
  if (vga_get_info(adp, adp->va_mode, &info) != 0) {
    printf("vga%d: %s: failed to obtain mode info. (vga_save_state())\n", adp->va_unit, adp->va_name);
    return 0;
  }
  // The first three bytes are not registers but the screen size in characters. 640x480 with 8x16
  // cells gives 80 columns and 29, one less than the 30 rows; text modes already count in
  // characters.
  if (info.vi_flags & V_INFO_GRAPHICS) {
    r[0] = static_cast<uint8_t>(info.vi_width / info.vi_cwidth);
    r[1] = static_cast<uint8_t>(info.vi_height / info.vi_cheight - 1);
  } else {
    r[0] = static_cast<uint8_t>(info.vi_width);
    r[1] = static_cast<uint8_t>(info.vi_height - 1);
  }
  r[2] = static_cast<uint8_t>(info.vi_cheight);
  r[3] = r[4] = 0;
  return 0;
}

int vga_save_state(video_adapter_t *adp, void *p, size_t size) {
  if (!probed(adp)) return size == 0 ? 0 : ENXIO;
  return vga_save_state_impl(adp, p, size);
}

int vga_load_state(video_adapter_t *adp, void *p) {
  if (!probed(adp)) return ENXIO;
  if (!(adp->va_flags & V_ADP_STATELOAD)) return ENODEV;
  auto *buf = static_cast<uint8_t *>(p);
  // The tag marks a block written by vga_save_state_impl or built by vga_set_mode; anything else
  // is refused before a register is touched.
  if (memcmp(buf, "bios", 4) != 0) return EINVAL;
  const uint8_t *r = buf + 4;
  intr_block block;
  // Holds the sequencer in reset while its registers and the clock selection in the miscellaneous
  // register change; it is released right after that write.
  idx_write(TSIDX, 0x00, 0x01);
  for (int i = 0; i < 4; i++) idx_write(TSIDX, i + 1, r[5 + i]);
  outb(MISC, r[9]);
  idx_write(TSIDX, 0x00, 0x03);
  // Bit 0 of the miscellaneous value decides whether the CRTC answers at the color or the mono
  // ports. From here on the block being loaded is right, while va_crtc_addr may still describe the
  // previous mode.
  u_int crtc = (r[9] & 0x01) ? COLOR_CRTC : MONO_CRTC;
  // Bit 7 of CRTC register 0x11 write-protects registers 0-7, which hold the horizontal timing. It
  // must be cleared before the loop; the loop may set it again, but by then registers 0-7 are
  // written.
  idx_write(crtc, 0x11, idx_read(crtc, 0x11) & 0x7f);
  for (int i = 0; i < 25; i++) idx_write(crtc, i, r[10 + i]);
  (void)inb(crtc + 6);
  // After the status read, index and data alternate on one port, so a single reset serves all 20
  // pairs. The plain indexes turn the display off, and the final write of 0x20 turns it on again.
  for (int i = 0; i < 20; i++) {
    outb(ATC, static_cast<uint8_t>(i));
    outb(ATC, r[35 + i]);
  }
  for (int i = 0; i < 9; i++) idx_write(GDCIDX, i, r[55 + i]);
  (void)inb(crtc + 6);
  outb(ATC, 0x20);
  return 0;
}

int vga_set_origin(video_adapter_t *, off_t) { return ENODEV; }

bool graphics(const video_adapter_t *adp) { return (adp->va_info.vi_flags & V_INFO_GRAPHICS) != 0; }

int vga_read_hw_cursor(video_adapter_t *adp, int *col, int *row) {
  if (!probed(adp)) return ENXIO;
  if (graphics(adp)) return ENODEV;
  intr_block block;
  // Registers 14 and 15 hold the high and low byte of a character offset. On 80 columns, 1999 is
  // row 24, column 79.
  int off = idx_read(adp->va_crtc_addr, 14) << 8;
  off |= idx_read(adp->va_crtc_addr, 15);
  int cols = adp->va_info.vi_width;
  *row = off / cols;
  *col = off % cols;
  return 0;
}

int vga_set_hw_cursor(video_adapter_t *adp, int col, int row) {
  if (!probed(adp)) return ENXIO;
  int off;
  // Column and row both -1 hide the cursor at an offset beyond the visible text. This is allowed
  // in graphics modes too, since vga_set_mode uses it for whatever mode it has set.
  if (col == -1 && row == -1) {
    off = 0xffff;
  } else {
    if (graphics(adp)) return ENODEV;
    off = row * adp->va_info.vi_width + col;
  }
  intr_block block;
  idx_write(adp->va_crtc_addr, 14, static_cast<uint8_t>(off >> 8));
  idx_write(adp->va_crtc_addr, 15, static_cast<uint8_t>(off));
  return 0;
}

// Base counts lines up from the bottom of the cell, while the registers count down from the top.
// For a 16-line cell, base 0 and height 2 the start is 14; the end is 15, but 16 on an EGA, whose
// end line is one past the last. A height of 0 or less hides the cursor.
int vga_set_hw_cursor_shape(video_adapter_t *adp, int base, int height, int celsize, int) {
  if (!probed(adp)) return ENXIO;
  intr_block block;
  if (height <= 0) {
    idx_write(adp->va_crtc_addr, 10, static_cast<uint8_t>(adp->va_type == KD_EGA ? celsize : 0x20));
    idx_write(adp->va_crtc_addr, 11, 0);
  } else {
    idx_write(adp->va_crtc_addr, 10, static_cast<uint8_t>(celsize - base - height));
    idx_write(adp->va_crtc_addr, 11, static_cast<uint8_t>(adp->va_type == KD_EGA ? celsize - base : celsize - base - 1));
  }
  return 0;
}

int vga_blank_display(video_adapter_t *adp, int mode) {
  if (!probed(adp)) return ENXIO;
  uint32_t ef = read_eflags();
  disable_intr();
  int error = 0;
  switch (adp->va_type) {
    case KD_VGA: {
      uint8_t seq1 = idx_read(TSIDX, 0x01);
      uint8_t crtc17 = idx_read(adp->va_crtc_addr, 0x17);
      switch (mode) {
        case V_DISPLAY_SUSPEND:
        // Clearing bit 7 of CRTC register 0x17 stops the sync signals, which lets a monitor save
        // power. The fall-through also blanks the screen through the sequencer, and V_DISPLAY_ON
        // undoes both.
        case V_DISPLAY_STAND_BY: crtc17 &= static_cast<uint8_t>(~0x80); [[fallthrough]];
        case V_DISPLAY_BLANK: seq1 |= 0x20; break;
        case V_DISPLAY_ON:
          seq1 &= static_cast<uint8_t>(~0x20);
          crtc17 |= 0x80;
          break;
        default: break;
      }
      idx_write(TSIDX, 0x01, seq1);
      idx_write(adp->va_crtc_addr, 0x17, crtc17);
      break;
    }
    case KD_EGA: error = ENODEV; break;
    // The two values differ in bit 0x08, the video enable bit of the mode control register at CRTC
    // base + 4. Any mode other than V_DISPLAY_ON blanks.
    case KD_CGA: outb(adp->va_crtc_addr + 4, mode == V_DISPLAY_ON ? 0x2d : 0x25); break;
    case KD_MONO:
    case KD_HERCULES: outb(adp->va_crtc_addr + 4, mode == V_DISPLAY_ON ? 0x29 : 0x21); break;
    default: break;
  }
  write_eflags(ef);
  return error;
}

int vga_mmap_buf(video_adapter_t *adp, vm_offset_t offset, vm_paddr_t *paddr, int) {
  if (adp->va_info.vi_flags & V_INFO_LINEAR) return -1;
  // The whole page has to lie within the window: with 32 KB and 4 KB pages the last valid offset
  // is 28672.
  if (offset > adp->va_window_size - PAGE_SIZE) return -1;
  *paddr = adp->va_info.vi_window + offset;
  return 0;
}

// Splits a pixel position into a coarse start address and a fine part. In text with 16-line cells,
// y = 40 is row 2 plus 8 scan lines; the lines go to CRTC register 8 and the leftover pixels to
// the attribute controller.
int set_display_start(video_adapter_t *adp, int x, int y) {
  // Adapters before the EGA get no pixel panning here, so x is rounded down to a multiple of 8.
  if (!is_ega_vga(adp)) x &= ~7;
  int off, rpan, ppan;
  if (graphics(adp)) {
    // Pixels per byte address: 8 for 1 bit per plane, 4 for 2 bits and 1 for 8-bit packed pixels.
    int ppb = 8 / (adp->va_info.vi_depth / adp->va_info.vi_planes);
    off = y * adp->va_line_width + x / ppb;
    rpan = 0;
    ppan = x % ppb;
  } else {
    int ppb = 8;
    // Bit 0 of sequencer register 1 selects 8-dot characters; when it is clear they are 9 dots
    // wide.
    if (is_ega_vga(adp) && !(idx_read(TSIDX, 0x01) & 0x01)) ppb = 9;
    off = (y / adp->va_info.vi_cheight) * adp->va_line_width + x / ppb;
    rpan = y % adp->va_info.vi_cheight;
    // With 9-dot characters the panning register uses 8 for no shift and 0 for a shift of one
    // pixel, hence the + 8: x = 0 gives 8, x = 1 gives 0 and x = 10 gives 0 again, one character
    // further on.
    ppan = ppb == 9 ? (x + 8) % 9 : x % 8;
  }
  intr_block block;
  idx_write(adp->va_crtc_addr, 0x0c, static_cast<uint8_t>(off >> 8));
  idx_write(adp->va_crtc_addr, 0x0d, static_cast<uint8_t>(off));
  if (is_ega_vga(adp)) {
    // Index 0x33 is panning register 0x13 with the display bit set.
    attr_write(adp, 0x33, static_cast<uint8_t>(ppan));
    video_on(adp);
  }
  idx_write(adp->va_crtc_addr, 0x08, static_cast<uint8_t>(rpan));
  adp->va_disp_start.x = x;
  adp->va_disp_start.y = y;
  return 0;
}

int set_line_length(video_adapter_t *adp, int pixel) {
  if (!is_ega_vga(adp)) return ENODEV;
  const uint8_t *params = get_mode_param(adp->va_mode);
  if (params == nullptr) return EINVAL;
  const video_info_t &info = adp->va_info;
  int bpl;
  switch (info.vi_mem_model) {
    case V_INFO_MM_PLANAR: {
      // Pixels in a 16-bit word of one plane. For 640 pixels at 1 bit this is 16, making 40 words
      // and a bpl of 80 bytes; in byte mode the offset register then gets 40.
      int ppw = 16 / (info.vi_depth / info.vi_planes);
      bpl = ((pixel + ppw - 1) / ppw / 2) * 4;
      break;
    }
    case V_INFO_MM_PACKED: bpl = (pixel + 7) / 8 * 8; break;
    case V_INFO_MM_TEXT: bpl = (pixel + 7) / 8; break;
    default: return ENODEV;
  }
  int value = (params[10 + 0x17] & 0x40) ? bpl / 2 : bpl / 4;
  intr_block block;
  idx_write(adp->va_crtc_addr, 0x13, static_cast<uint8_t>(value));
  adp->va_line_width = bpl;
  return 0;
}

int vga_clear(video_adapter_t *adp) {
  if (!probed(adp)) return ENXIO;
  const video_info_t &info = adp->va_info;
  switch (info.vi_mem_model) {
    case V_INFO_MM_PLANAR: {
      intr_block block;
      // Write mode 0 with no logical operation, all bits writable and set/reset enabled with the
      // value 0 on the four planes: the adapter supplies the zeros, so a single memset reaches
      // each plane the sequencer has open for writing.
      idx_write(GDCIDX, 0x05, 0x00);
      idx_write(GDCIDX, 0x03, 0x00);
      idx_write(GDCIDX, 0x01, 0x0f);
      idx_write(GDCIDX, 0x08, 0xff);
      idx_write(GDCIDX, 0x00, 0x00);
      size_t bytes = static_cast<size_t>(adp->va_line_width) * static_cast<size_t>(info.vi_height);
      while (bytes > 0) {
        size_t n = MIN(bytes, adp->va_window_size);
        memset(reinterpret_cast<void *>(adp->va_window), 0, n);
        bytes -= n;
      }
      idx_write(GDCIDX, 0x00, 0x00);
      // Set/reset must be disabled again, or later CPU writes would go on storing zeros instead of
      // their data.
      idx_write(GDCIDX, 0x01, 0x00);
      break;
    }
    case V_INFO_MM_PACKED: {
      size_t bytes = static_cast<size_t>(adp->va_line_width) * static_cast<size_t>(info.vi_height);
      memset(reinterpret_cast<void *>(adp->va_window), 0, MIN(bytes, adp->va_window_size));
      break;
    }
    case V_INFO_MM_DIRECT: {
      size_t pixels = static_cast<size_t>(info.vi_width) * static_cast<size_t>(info.vi_height);
      size_t bytes = pixels * static_cast<size_t>(info.vi_pixel_size > 2 ? 4 : 2);
      memset(reinterpret_cast<void *>(adp->va_window), 0, MIN(bytes, adp->va_window_size));
      break;
    }
    // Text, CGA and VGAX modes are left as they are and still report success.
    default: break;
  }
  return 0;
}

int vga_fill_rect(video_adapter_t *, int, int, int, int, int) { return ENODEV; }
int vga_bitblt(video_adapter_t *, ...) { return ENODEV; }
int vga_error(void) { return ENODEV; }

// Palette ranges in and out of user space.
int get_palette(video_adapter_t *adp, int base, int count, u_char *red, u_char *green, u_char *blue,
                u_char *trans) {
  // With base below 256 and count at most 256 checked first, the sum in the last test cannot
  // overflow.
  if (base < 0 || base >= 256 || count < 0 || count > 256 || base + count > 256) return EINVAL;
  // A kernel buffer stands between the DAC and user memory, because copyout can fault and must not
  // run while dac_io has interrupts blocked. The extra byte keeps the request nonzero when count
  // is 0.
  auto *r = static_cast<u_char *>(malloc(static_cast<size_t>(count) * 3 + 1, M_DEVBUF, M_WAITOK));
  u_char *g = r + count, *b = g + count;
  int error = palette2(adp, base, count, r, g, b, true);
  if (error == 0) {
    error = copyout(r, red, static_cast<size_t>(count));
    if (error == 0) error = copyout(g, green, static_cast<size_t>(count));
    if (error == 0) error = copyout(b, blue, static_cast<size_t>(count));
    if (error == 0 && trans != nullptr) {
      // The DAC has no transparency, so zeros are reported. The red part serves as the source,
      // being already copied out by now.
      memset(r, 0, static_cast<size_t>(count));
      error = copyout(r, trans, static_cast<size_t>(count));
    }
  }
  free(r, M_DEVBUF);
  return error != 0 ? ENODEV : 0;
}

int set_palette(video_adapter_t *adp, int base, int count, u_char *red, u_char *green, u_char *blue) {
  if (base < 0 || base >= 256 || count < 0 || count > 256 || base + count > 256) return EINVAL;
  auto *r = static_cast<u_char *>(malloc(static_cast<size_t>(count) * 3 + 1, M_DEVBUF, M_WAITOK));
  u_char *g = r + count, *b = g + count;
  int error = copyin(red, r, static_cast<size_t>(count));
  if (error == 0) error = copyin(green, g, static_cast<size_t>(count));
  if (error == 0) error = copyin(blue, b, static_cast<size_t>(count));
  // Reached when all three copies have succeeded, so a bad user pointer leaves the palette
  // untouched.
  if (error == 0) error = palette2(adp, base, count, r, g, b, false);
  free(r, M_DEVBUF);
  // Failures past the range check, including those of the copies, reach the caller as ENODEV.
  return error != 0 ? ENODEV : 0;
}

int vga_dev_ioctl(video_adapter_t *adp, u_long cmd, caddr_t arg) {
  if (adp == nullptr || !probed(adp)) return ENXIO;
  switch (cmd) {
    case FBIO_GETWINORG: *reinterpret_cast<u_int *>(arg) = 0; return 0;
    case FBIO_SETWINORG: return ENODEV;
    case FBIO_SETDISPSTART: {
      auto *xy = reinterpret_cast<int *>(arg);
      return set_display_start(adp, xy[0], xy[1]) != 0 ? ENODEV : 0;
    }
    case FBIO_SETLINEWIDTH: return set_line_length(adp, *reinterpret_cast<u_int *>(arg)) != 0 ? ENODEV : 0;
    case FBIO_GETPALETTE: {
      auto *p = reinterpret_cast<video_color_palette_t *>(arg);
      return get_palette(adp, p->index, p->count, p->red, p->green, p->blue, p->transparent);
    }
    case FBIO_SETPALETTE: {
      auto *p = reinterpret_cast<video_color_palette_t *>(arg);
      return set_palette(adp, p->index, p->count, p->red, p->green, p->blue);
    }
    case FBIOGTYPE: {
      auto *t = reinterpret_cast<struct fbtype *>(arg);
      t->fb_type = fb_type(adp->va_type);
      t->fb_height = adp->va_info.vi_height;
      t->fb_width = adp->va_info.vi_width;
      t->fb_depth = adp->va_info.vi_depth;
      // The number of colormap entries: 16 for depth 4 and 256 for depth 8; a depth of 1 or above
      // 8 reports 0.
      t->fb_cmsize = adp->va_info.vi_depth >= 2 && adp->va_info.vi_depth <= 8 ? 1 << adp->va_info.vi_depth : 0;
      t->fb_size = static_cast<int>(adp->va_buffer_size);
      return 0;
    }
    case FBIOGETCMAP: {
      auto *c = reinterpret_cast<struct fbcmap *>(arg);
      return get_palette(adp, c->index, c->count, c->red, c->green, c->blue, nullptr);
    }
    case FBIOPUTCMAP: {
      auto *c = reinterpret_cast<struct fbcmap *>(arg);
      return set_palette(adp, c->index, c->count, c->red, c->green, c->blue);
    }
    default: return fb_commonioctl(adp, cmd, arg);
  }
}

void dump_buffer(const uint8_t *buf, int len) {
  for (int i = 0; i < len;) {
    printf("%02x ", buf[i]);
    // The index is advanced before the test, so a line ends after each 16 bytes and a 64-byte
    // block prints as 4 lines.
    if ((++i % 16) == 0) printf("\n");
  }
}

int vga_diag(video_adapter_t *adp, int level) {
  if (!probe_done) return ENXIO;
  fb_dump_adp_info("vga", adp, level);
  if (is_ega_vga(adp) && video_mode_ptr == 0)
    printf("vga%d: %s: WARNING: video mode switching is not fully supported on this adapter\n", adp->va_unit,
           adp->va_name);
  if (level <= 0) return 0;
  if (adp->va_type == KD_VGA) {
    printf("VGA parameters upon power-up\n");
    dump_buffer(adpstate + 4, kParamsSize);
    // Both dumps are shown so that the comparison made during the probe can be checked by eye.
    if (bios_init_params != nullptr) {
      printf("VGA parameters in BIOS for mode %d\n", adp->va_initial_mode);
      dump_buffer(bios_init_params, kParamsSize);
    }
  }
  // What a mode change would really load: the BIOS table entry or the captured registers,
  // depending on the outcome of the probe.
  const uint8_t *p = get_mode_param(adp->va_initial_mode);
  if (p != nullptr) {
    printf("EGA/VGA parameters to be used for mode %d\n", adp->va_initial_mode);
    dump_buffer(p, kParamsSize);
  }
  return 0;
}

// Probes if that has not been done, registers adapters that are not yet registered and then calls
// the hook. The result counts adapters found, including one that vid_register turned down.
int vga_configure(int flags) {
  (void)probe_adapters();
  for (int i = 0; i < biosadapters; i++) {
    if (!(biosadapter[i].va_flags & V_ADP_PROBED)) continue;
    biosadapter[i].va_flags |= V_ADP_INITIALIZED;
    if (!(biosadapter[i].va_flags & V_ADP_REGISTERED)) {
      if (vid_register(&biosadapter[i]) < 0) continue;
      biosadapter[i].va_flags |= V_ADP_REGISTERED;
    }
  }
  if (vga_sub_configure != nullptr) vga_sub_configure(flags);
  return biosadapters;
}

// The initializers are positional, so their order must follow the members of video_switch_t; a new
// entry in the middle would shift the rest.
video_switch_t vgavidsw = {
    vga_probe,        vga_init,           vga_get_info,       vga_query_mode,      vga_set_mode,
    vga_save_font,    vga_load_font,      vga_show_font,      vga_save_palette,    vga_load_palette,
    vga_set_border,   vga_save_state,     vga_load_state,     vga_set_origin,      vga_read_hw_cursor,
    vga_set_hw_cursor, vga_set_hw_cursor_shape, vga_blank_display, vga_mmap_buf, vga_dev_ioctl,
    vga_clear,        vga_fill_rect,      vga_bitblt,         vga_error,           vga_error,
    vga_diag,
};

}  // namespace

VIDEO_DRIVER(mda, vgavidsw, nullptr);
VIDEO_DRIVER(cga, vgavidsw, nullptr);
VIDEO_DRIVER(ega, vgavidsw, nullptr);
// The four driver names share one switch and one set of adapters, so a single configure function
// is enough; it registers whatever types the probe found.
VIDEO_DRIVER(vga, vgavidsw, vga_configure);

// Gives the caller a snapshot of the record, which does not follow later mode changes;
// vga_attach_unit hands out the live slot instead.
extern "C" int vga_probe_unit(int unit, video_adapter_t *buf, int flags) {
  video_switch_t *sw = vid_get_switch("vga");
  if (sw == nullptr) return 0;
  video_adapter_t *adp;
  int error = sw->probe(unit, &adp, nullptr, flags);
  if (error != 0) return error;
  *buf = *adp;
  return 0;
}

extern "C" int vga_attach_unit(int unit, video_adapter_t **adpp, int flags) {
  video_switch_t *sw = vid_get_switch("vga");
  if (sw == nullptr) return ENXIO;
  int error = sw->probe(unit, adpp, nullptr, flags);
  if (error != 0) return error;
  // Passes on the same pointer that probe returned, as vga_init insists on the driver's own slot.
  return sw->init(unit, *adpp, flags);
}

// Tests probe again on a board with other adapters.
extern "C" void vga_test_reset(void) {
  // The next probe clears the slots, mode_map and the BIOS pointers itself. Since the registration
  // flags go with the old slots, the adapters found then are registered anew.
  probe_done = false;
  biosadapters = 0;
}
