// The ExCA register layer shared by CardBus bridges and ISA socket
// controllers: register access, the five memory and two I/O windows of a
// socket, the reset sequence, ISA chip recognition, and the hand-off of
// insertions and removals to the socket's card bus.

#include "dev/exca/exca.h"

#include "dev/pccard/card_if.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/mmio.h"
#include "kern/bus_if.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

// Windows are placed and sized in 4 KiB pages, because the window registers hold address bits from
// bit 12 up.
constexpr uint32_t kWindowGranule = 4096;
// The ordinary start and stop registers reach only bits 12 to 23, so a window at or above this
// address needs the extra upper-address byte.
constexpr uint32_t kUpperAddressBound = 0x1000000;  // 16 MiB
// With the delay below this bounds the wait for a card at about five seconds: 10000 polls, 500
// microseconds apart.
constexpr int kReadyPolls = 10000;
constexpr int kReadyPollUsec = 500;

// I/O control bits by window and width (automatic, 8-bit, 16-bit), and each
// window's field of the register.
constexpr uint8_t kIoWidthBits[EXCA_IO_WINDOWS][3] = {{0x02, 0x00, 0x01}, {0x20, 0x00, 0x10}};
constexpr uint8_t kIoFieldMask[EXCA_IO_WINDOWS] = {0x0F, 0xF0};
constexpr uint8_t kIoEnable[EXCA_IO_WINDOWS] = {EXCA_ADDRWIN_ENABLE_IO0, EXCA_ADDRWIN_ENABLE_IO1};

// Rounds up to whole pages: 1 becomes 4096, 4096 stays, 4097 becomes 8192 and 0 stays 0. The mask
// works because the granule is a power of two.
uint32_t round_granule(uint32_t n) { return (n + kWindowGranule - 1) & ~(kWindowGranule - 1); }

// Register access goes through the socket's own hooks, so the code below serves memory-mapped and
// port-mapped sockets alike.
uint8_t getb(exca_softc *sc, int reg) { return sc->getb(sc, reg); }
void putb(exca_softc *sc, int reg, uint8_t v) { sc->putb(sc, reg, v); }
// A read followed by a write, which preserves the bits that belong to other windows or functions
// of the same register.
void setb(exca_softc *sc, int reg, uint8_t bits) { putb(sc, reg, getb(sc, reg) | bits); }
void clrb(exca_softc *sc, int reg, uint8_t bits) { putb(sc, reg, getb(sc, reg) & ~bits); }

// Memory windows lie eight registers apart, of which six are used here: register 3 of window 2 is
// 0x10 + 2 * 8 + 3 = 0x23.
int mem_reg(int win, int n) { return EXCA_SYSMEM_ADDR0_START_LSB + win * EXCA_MEMREG_WIN_SHIFT + n; }
int io_reg(int win, int n) { return EXCA_IOADDR0_START_LSB + win * 4 + n; }

// A resource and a window describe the same range. Only windows in use are
// searched: a freed window keeps its old range, which must not make a second
// unmap of the same resource look successful.
bool mem_holds(const exca_mem_handle &m, rman_resource *res) {
  // The comparison uses size, not realsize, so a window can still be found after a card offset has
  // enlarged it.
  return m.memt == rman_get_bustag(res) && m.addr == rman_get_start(res) && m.size == rman_get_size(res);
}
bool io_holds(const exca_io_handle &io, rman_resource *res) {
  return io.iot == rman_get_bustag(res) && io.addr == rman_get_start(res) && io.size == rman_get_size(res);
}

// Vadem parts hide their identification behind an unlock sequence on the
// index port.
int vadem_kind(exca_softc *sc) {
  outb(static_cast<u_int>(sc->bsh), 0x0E);
  outb(static_cast<u_int>(sc->bsh), 0x37);
  setb(sc, EXCA_VENDOR_3A, 0x40);
  // The identification is read while the bit set above is still on. Bit 3 marks a Vadem part and
  // the low three bits choose the model.
  uint8_t ident = getb(sc, EXCA_IDENT);
  if ((ident & 0x08) == 0) return EXCA_BOGUS;
  int kind;
  switch (ident & 0x07) {
    case 1: kind = EXCA_VG365; break;
    case 2: kind = EXCA_VG465; break;
    case 3: kind = EXCA_VG468; break;
    default: kind = EXCA_VG469; break;
  }
  clrb(sc, EXCA_VENDOR_3A, 0x40);
  return kind;
}

// Separates chips that give the same basic identification, by trying one vendor's test after
// another. When none matches, the answer is a plain I82365.
int intel_compatible_kind(exca_softc *sc) {
  int kind = vadem_kind(sc);
  if (kind != EXCA_BOGUS) return kind;
  uint8_t vendor = getb(sc, EXCA_VENDOR_3A);
  if (vendor == 0xB2) return EXCA_RF5C396;
  if (vendor == 0x32) return EXCA_RF5C296;
  // The Cirrus chip-information register toggles its top two bits on each
  // read after a write.
  putb(sc, EXCA_CIRRUS_CHIP_INFO, 0);
  uint8_t info = getb(sc, EXCA_CIRRUS_CHIP_INFO);
  // Both bits must be set on the first read and clear on the second, so a register that holds
  // still never matches. Reading 0xE0 and then 0x20 gives the PD6722; 0xC0 and then 0x00 gives the
  // PD6710.
  if ((info & 0xC0) == 0xC0) {
    info = getb(sc, EXCA_CIRRUS_CHIP_INFO);
    if ((info & 0xC0) == 0) return (info & 0x20) ? EXCA_PD6722 : EXCA_PD6710;
  }
  return EXCA_I82365;
}

}  // namespace

extern "C" {

uint8_t exca_mem_getb(exca_softc *sc, int reg) {
  const uintptr_t at = sc->bsh + sc->offset + static_cast<uint32_t>(reg);
#if defined(HALVERN_HOSTED)
  if (sc->bst == EXCA_BUS_SPACE_BOARD) return static_cast<uint8_t>(board_mmio_read(at, 1));
#endif
  return *reinterpret_cast<volatile uint8_t *>(at);
}
void exca_mem_putb(exca_softc *sc, int reg, uint8_t val) {
  const uintptr_t at = sc->bsh + sc->offset + static_cast<uint32_t>(reg);
#if defined(HALVERN_HOSTED)
  if (sc->bst == EXCA_BUS_SPACE_BOARD) {
    board_mmio_write(at, 1, val);
    return;
  }
#endif
  *reinterpret_cast<volatile uint8_t *>(at) = val;
}
uint8_t exca_io_getb(exca_softc *sc, int reg) {
  // The index port selects the register and the next port carries its value, so this write has to
  // come first. The index is a single byte that includes the socket's offset: register 3 at offset
  // 0x80 is index 0x83.
  outb(static_cast<u_int>(sc->bsh), static_cast<uint8_t>(sc->offset + static_cast<uint32_t>(reg)));
  return inb(static_cast<u_int>(sc->bsh + 1));
}
void exca_io_putb(exca_softc *sc, int reg, uint8_t val) {
  outb(static_cast<u_int>(sc->bsh), static_cast<uint8_t>(sc->offset + static_cast<uint32_t>(reg)));
  outb(static_cast<u_int>(sc->bsh + 1), val);
}

// Wipes the whole structure before filling it, so window bitmaps, flags and the card bus return to
// zero or null. Whatever a caller sets itself, including other accessors, must be set after this
// call.
void exca_init(exca_softc *sc, device_t dev, uintptr_t bst, uintptr_t bsh, uint32_t offset) {
  *sc = exca_softc{};
  sc->dev = dev;
  sc->bst = bst;
  sc->bsh = bsh;
  sc->offset = offset;
  sc->getb = exca_mem_getb;
  sc->putb = exca_mem_putb;
}

// Programs a window entirely from its handle, so it can be repeated at will: a new mapping, a
// change of kind or offset, and a reset all end here. The handle must be complete before the call.
void exca_do_mem_map(exca_softc *sc, int win) {
  const exca_mem_handle &m = sc->mem[win];
  const uint32_t a = m.addr;
  // The stop address is inclusive: 0x4000 bytes at 0xD0000 end at 0xD3FFF, so page 0xD3 goes into
  // the stop register.
  const uint32_t last = a + m.realsize - 1;
  // The offset is the distance in pages from host to card address, kept to 14 bits so that a
  // negative distance wraps. Card address 0 seen at 0xD0000 gives (0 - 0xD0) & 0x3FFF = 0x3F30.
  const uint32_t offset = ((m.cardaddr >> 12) - (a >> 12)) & 0x3FFF;
  putb(sc, mem_reg(win, 0), static_cast<uint8_t>((a >> 12) & 0xFF));
  putb(sc, mem_reg(win, 1), static_cast<uint8_t>((a >> 20) & 0x0F));
  putb(sc, mem_reg(win, 2), static_cast<uint8_t>((last >> 12) & 0xFF));
  putb(sc, mem_reg(win, 3), static_cast<uint8_t>(((last >> 20) & 0x0F) | 0x80));  // wait states
  putb(sc, mem_reg(win, 4), static_cast<uint8_t>(offset & 0xFF));
  putb(sc, mem_reg(win, 5), static_cast<uint8_t>((offset >> 8) | (m.kind == EXCA_MEM_ATTR ? 0x40 : 0)));
  // Only a socket that has the upper-address registers takes the byte: on
  // an ISA controller index 0x40 belongs to the next socket.
  if (sc->flags & EXCA_HAS_MEMREG_WIN) putb(sc, EXCA_SYSMEM_ADDR0_WIN + win, static_cast<uint8_t>(a >> 24));
  // For a new window the enable bit comes last, so the window does not open on a half-written
  // range.
  setb(sc, EXCA_ADDRWIN_ENABLE, static_cast<uint8_t>((1 << win) | EXCA_ADDRWIN_ENABLE_MEMCS16));
  DELAY(100);
}

// Takes the lowest free window and returns 0, or returns 1 if all are in use or the address is out
// of the socket's reach. The bitmap changes only after both checks, so a refusal leaves nothing
// allocated.
int exca_mem_map(exca_softc *sc, int kind, rman_resource *res) {
  int win = 0;
  while (win < EXCA_MEM_WINDOWS && (sc->memalloc & (1 << win))) win++;
  if (win == EXCA_MEM_WINDOWS) return 1;
  if (rman_get_start(res) >= kUpperAddressBound && !(sc->flags & EXCA_HAS_MEMREG_WIN)) {
    device_printf(sc->dev, "Does not support mapping above 24M.");
    return 1;
  }
  sc->memalloc |= 1 << win;
  exca_mem_handle &m = sc->mem[win];
  m.memt = rman_get_bustag(res);
  m.memh = rman_get_bushandle(res);
  m.addr = rman_get_start(res);
  // The resource's end is inclusive, hence the added one: 0xD0000 to 0xD0FFF is 0x1000 bytes.
  m.size = rman_get_end(res) - m.addr + 1;
  m.realsize = round_granule(m.size);
  m.cardaddr = 0;
  m.kind = kind;
  exca_do_mem_map(sc, win);
  return 0;
}

void exca_mem_unmap(exca_softc *sc, int win) {
  // The number is used as a shift count and array index, so a -1 from a failed search must not get
  // this far.
  if (win < 0 || win >= EXCA_MEM_WINDOWS) panic("exca_mem_unmap: window out of range");
  clrb(sc, EXCA_ADDRWIN_ENABLE, static_cast<uint8_t>(1 << win));
  sc->memalloc &= ~(1 << win);
}

int exca_mem_findmap(exca_softc *sc, rman_resource *res) {
  for (int win = 0; win < EXCA_MEM_WINDOWS; win++)
    if ((sc->memalloc & (1 << win)) && mem_holds(sc->mem[win], res)) return win;
  return -1;
}

int exca_mem_set_flags(exca_softc *sc, rman_resource *res, uint32_t kind) {
  int win = exca_mem_findmap(sc, res);
  if (win < 0) {
    device_printf(sc->dev, "set_res_flags: specified resource not active\n");
    return ENOENT;
  }
  // Only the kind changes; the range and card offset already in the handle are written again with
  // it.
  sc->mem[win].kind = static_cast<int>(kind);
  exca_do_mem_map(sc, win);
  return 0;
}

// Points a mapped window at another card address. The hardware works in pages, so the address is
// rounded down and the remainder is reported through deltap, which may be null. For 0x1234 the
// window shows card page 0x1000 and the caller adds 0x234.
int exca_mem_set_offset(exca_softc *sc, rman_resource *res, uint32_t cardaddr, uint32_t *deltap) {
  int win = exca_mem_findmap(sc, res);
  if (win < 0) {
    device_printf(sc->dev, "set_memory_offset: specified resource not active\n");
    return ENOENT;
  }
  const uint32_t delta = cardaddr & (kWindowGranule - 1);
  if (deltap != nullptr) *deltap = delta;
  exca_mem_handle &m = sc->mem[win];
  m.cardaddr = cardaddr - delta;
  // The window must also cover the bytes skipped at its front: 0x1000 bytes with a delta of 0x234
  // need 0x2000. Starting from size rather than the old realsize keeps repeated calls from adding
  // up.
  m.realsize = round_granule(m.size + delta);
  exca_do_mem_map(sc, win);
  return 0;
}

int exca_mem_unmap_res(exca_softc *sc, rman_resource *res) {
  int win = exca_mem_findmap(sc, res);
  if (win < 0) return ENOENT;
  exca_mem_unmap(sc, win);
  return 0;
}

void exca_do_io_map(exca_softc *sc, int win) {
  const exca_io_handle &io = sc->io[win];
  const uint32_t last = io.addr + io.size - 1;
  putb(sc, io_reg(win, 0), static_cast<uint8_t>(io.addr & 0xFF));
  putb(sc, io_reg(win, 1), static_cast<uint8_t>((io.addr >> 8) & 0xFF));
  putb(sc, io_reg(win, 2), static_cast<uint8_t>(last & 0xFF));
  putb(sc, io_reg(win, 3), static_cast<uint8_t>((last >> 8) & 0xFF));
  // Both windows share this register, so only this window's four bits are replaced. The width then
  // indexes the table directly and must be one of the three EXCA_IOWIDTH values.
  uint8_t ctl = getb(sc, EXCA_IOCTL) & ~kIoFieldMask[win];
  putb(sc, EXCA_IOCTL, ctl | kIoWidthBits[win][io.width]);
  setb(sc, EXCA_ADDRWIN_ENABLE, kIoEnable[win]);
}

int exca_io_map(exca_softc *sc, int width, rman_resource *res) {
  int win = 0;
  while (win < EXCA_IO_WINDOWS && (sc->ioalloc & (1 << win))) win++;
  if (win == EXCA_IO_WINDOWS) return 1;
  sc->ioalloc |= 1 << win;
  exca_io_handle &io = sc->io[win];
  io.iot = rman_get_bustag(res);
  io.ioh = rman_get_bushandle(res);
  io.addr = rman_get_start(res);
  io.size = rman_get_end(res) - io.addr + 1;
  io.flags = 0;
  io.width = width;
  exca_do_io_map(sc, win);
  return 0;
}

void exca_io_unmap(exca_softc *sc, int win) {
  if (win < 0 || win >= EXCA_IO_WINDOWS) panic("exca_io_unmap: window out of range");
  clrb(sc, EXCA_ADDRWIN_ENABLE, kIoEnable[win]);
  sc->ioalloc &= ~(1 << win);
  sc->io[win].ioh = 0;
}

int exca_io_findmap(exca_softc *sc, rman_resource *res) {
  for (int win = 0; win < EXCA_IO_WINDOWS; win++)
    if ((sc->ioalloc & (1 << win)) && io_holds(sc->io[win], res)) return win;
  return -1;
}

int exca_io_unmap_res(exca_softc *sc, rman_resource *res) {
  int win = exca_io_findmap(sc, res);
  if (win < 0) return ENOENT;
  exca_io_unmap(sc, win);
  return 0;
}

// Gives a resource that is not yet active a socket window first, then passes the activation to the
// parent bus. An active one gets no second window, and types other than memory and I/O ports go
// straight to the parent.
int exca_activate_resource(exca_softc *sc, device_t child, int type, int rid, rman_resource *res) {
  if (!(rman_get_flags(res) & RF_ACTIVE)) {
    int err = 0;
    if (type == SYS_RES_MEMORY)
      err = exca_mem_map(sc, EXCA_MEM_COMMON, res);
    else if (type == SYS_RES_IOPORT)
      err = exca_io_map(sc, EXCA_IOWIDTH_AUTO, res);
    if (err != 0) return err;
  }
  return BUS_ACTIVATE_RESOURCE(device_get_parent(sc->dev), child, type, rid, res);
}

// Mirrors activation: the window is closed before the parent deactivates the resource. An active
// memory or port resource without a window stops here with ENOENT, and the parent is not called.
int exca_deactivate_resource(exca_softc *sc, device_t child, int type, int rid, rman_resource *res) {
  if (rman_get_flags(res) & RF_ACTIVE) {
    int err = 0;
    if (type == SYS_RES_MEMORY)
      err = exca_mem_unmap_res(sc, res);
    else if (type == SYS_RES_IOPORT)
      err = exca_io_unmap_res(sc, res);
    if (err != 0) return err;
  }
  return BUS_DEACTIVATE_RESOURCE(device_get_parent(sc->dev), child, type, rid, res);
}

// Returns as soon as the ready bit appears. A timeout is only logged, so callers carry on either
// way and cannot tell the difference.
void exca_wait_ready(exca_softc *sc) {
  for (int i = 0; i < kReadyPolls; i++) {
    if (getb(sc, EXCA_IF_STATUS) & EXCA_IF_STATUS_READY) return;
    DELAY(kReadyPollUsec);
  }
  device_printf(sc->dev, "ready never happened, status = %02x\n", getb(sc, EXCA_IF_STATUS));
}

void exca_reset(exca_softc *sc, device_t) {
  setb(sc, EXCA_PWRCTL, EXCA_PWRCTL_OE);
  putb(sc, EXCA_INTR, EXCA_INTR_ENABLE);  // reset asserted, memory card, no IRQ
  DELAY(30 * 1000);
  setb(sc, EXCA_INTR, EXCA_INTR_RESET);
  DELAY(20 * 1000);
  exca_wait_ready(sc);
  // All windows are shut, then just those marked in the bitmaps are programmed again from their
  // handles, so existing mappings outlive the reset.
  putb(sc, EXCA_ADDRWIN_ENABLE, 0);
  // The plain write at the start of the reset cleared the card-type bit, so the I/O card type is
  // selected afresh.
  setb(sc, EXCA_INTR, EXCA_INTR_CARDTYPE_IO);
  for (int win = 0; win < EXCA_MEM_WINDOWS; win++)
    if (sc->memalloc & (1 << win)) exca_do_mem_map(sc, win);
  for (int win = 0; win < EXCA_IO_WINDOWS; win++)
    if (sc->ioalloc & (1 << win)) exca_do_io_map(sc, win);
}

int exca_valid_slot(exca_softc *sc) {
  sc->chipset = EXCA_BOGUS;
  uint8_t ident = getb(sc, EXCA_IDENT);
  // The top two bits must read 10 and the next two 00. Thus 0x83 passes, while 0xFF, as an empty
  // bus often reads, is refused.
  if ((ident & 0xC0) != 0x80 || (ident & 0x30) != 0) return 0;
  switch (ident & 0x0F) {
    case 2:
    case 3: sc->chipset = intel_compatible_kind(sc); break;
    case 4: sc->chipset = EXCA_I82365SL_DF; break;
    case 8:
    case 9: sc->chipset = EXCA_IBM; break;
    case 10: sc->chipset = EXCA_IBM_KING; break;
    default: return 0;
  }
  return 1;
}

// Expects an array of EXCA_NSLOTS entries and initialises every one, found or not; an entry with
// no chip keeps the chipset EXCA_BOGUS. One recognised socket is enough for a return of 0,
// otherwise the result is ENXIO.
int exca_probe_slots(device_t dev, exca_softc *exca, uintptr_t iot, uintptr_t ioh) {
  int err = ENXIO;
  for (int i = 0; i < EXCA_NSLOTS; i++) {
    exca_init(&exca[i], dev, iot, ioh, static_cast<uint32_t>(i) * 0x40);
    // The port accessors must be in place before the identification is read, since exca_init
    // installs the memory ones.
    exca[i].getb = exca_io_getb;
    exca[i].putb = exca_io_putb;
    if (exca_valid_slot(&exca[i])) err = 0;
  }
  return err;
}

// A socket without a card bus logs the insertion and ignores it. A failed attach is logged too,
// but not reported to the caller.
void exca_insert(exca_softc *sc) {
  if (sc->pccarddev == nullptr) {
    device_printf(sc->dev, "PC Card inserted, but no pccard bus.\n");
    return;
  }
  if (CARD_ATTACH_CARD(sc->pccarddev) != 0) device_printf(sc->dev, "PC Card card activation failed\n");
}

void exca_removal(exca_softc *sc) {
  if (sc->pccarddev != nullptr) CARD_DETACH_CARD(sc->pccarddev);
}

}  // extern "C"

namespace {
int exca_modevent(module_t, int, void *) { return 0; }
moduledata_t exca_mod = {"exca", exca_modevent, nullptr};
}  // namespace
DECLARE_MODULE(exca, exca_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);
MODULE_VERSION(exca, 1);
