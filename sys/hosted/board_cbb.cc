// The board's PC Card sockets: the PCI-CardBus bridges with their socket
// block, ExCA registers and cards, and the 82365-style ISA controller. See
// board_cbb.h.

#include "board_cbb.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"
#include "board_pci.h"

namespace {

// Socket registers.
constexpr uint32_t SOCK_EVENT = 0x00, SOCK_MASK = 0x04, SOCK_STATE = 0x08, SOCK_FORCE = 0x0C, SOCK_CONTROL = 0x10;
// Offsets 0x800 to 0x8FF of the socket block are the ExCA registers, one byte each. The offsets
// below are 32-bit socket registers.
constexpr uint32_t kExcaBase = 0x800, kExcaSize = 0x100;
// EV_CD covers both card-detect bits, so an insertion or a removal latches the two together.
constexpr uint32_t EV_CD = 0x06, EV_POWER = 0x08;
// ST_CD has the inverse sense: the bits are set when the socket is empty, and a seated card shows
// them clear.
constexpr uint32_t ST_CD = 0x06, ST_16BIT = 0x10, ST_CB = 0x20, ST_NOTACARD = 0x80, ST_BADVCC = 0x200;
constexpr uint32_t kForceCvTest = 0x4000;

// ExCA registers.
constexpr int EXCA_IDENT = 0x00, EXCA_STATUS = 0x01, EXCA_INTR = 0x03, EXCA_CSC = 0x04, EXCA_WINEN = 0x06;
constexpr uint8_t kExcaIdent = 0x83;  // I/O and memory card interface, revision 3
constexpr uint8_t kStatusCd = 0x0C, kStatusReady = 0x20, kStatusPower = 0x40, kIntrResetOff = 0x40;

// Bridge configuration registers the model reads.
constexpr int CFG_SECBUS = 0x19, CFG_BRIDGECTRL = 0x3E;
// While this bit is set in the bridge's control register, a CardBus card behind it does not
// answer.
constexpr uint16_t kBridgeReset = 0x0040;

// Where 16-bit cards' memory windows are seen.
constexpr uint32_t kCardMemBase = 0xf8000000, kCardMemSize = 1u << 20;
constexpr uint32_t kCardMem = 0x1000;  // bytes of attribute and of common memory
constexpr uint32_t kCcr = 0x400;       // attribute address of the configuration registers

// A 16-bit serial card's CIS: version strings, ids, a serial function whose
// one configuration takes 8 I/O ports anywhere and an interrupt.
constexpr uint8_t kPc16Cis[] = {
    0x01, 0x02, 0x00, 0xFF,                                       // DEVICE: none
    0x15, 0x12, 0x04, 0x01, 'H', 'a', 'l', 'v', 'e', 'r', 'n', 0,  // VERS_1
    'S', 'e', 'r', 'i', 'a', 'l', 0, 0xFF,                        //
    0x20, 0x04, 0x34, 0x12, 0x01, 0x00,                           // MANFID 0x1234 0x0001
    0x21, 0x02, 0x02, 0x00,                                       // FUNCID serial
    0x1A, 0x05, 0x01, 0x01, 0x00, 0x04, 0x03,                     // CONFIG: registers 0, 1 at 0x400
    0x1B, 0x07, 0xC1, 0x01, 0x18, 0x23, 0x30, 0xB8, 0x9E,         // CFTABLE_ENTRY 1: I/O, 8 ports, IRQs
    0xFF,                                                         // END
};
// A CardBus modem's CIS, in its configuration space at 0x80.
constexpr int kCbCis = 0x80;
constexpr uint8_t kCbusCis[] = {
    0x13, 0x03, 'C', 'I', 'S',              // LINKTARGET
    0x20, 0x04, 0x5D, 0x11, 0x03, 0x01,     // MANFID
    0x21, 0x02, 0x02, 0x00,                 // FUNCID serial
    0xFF,
};
constexpr uint32_t kCbUartPorts = 16;  // the base register decodes 16 ports, the UART the first 8

// A 16550-style UART whose transmitter is always ready: what it sends is
// kept for tests.
struct uart {
  // dll and dlm share register numbers 0 and 1 with the data register and ier; bit 7 of lcr
  // chooses which pair is reached.
  uint8_t ier = 0, lcr = 0, mcr = 0, scr = 0, fcr = 0, dll = 0, dlm = 0;
  // Latched even while ier masks the transmitter interrupt; in that state a read of register 2
  // neither reports nor clears it.
  bool thre_pending = false;
  std::string sent;

  // Nothing is ever received here: register 0 reads 0 and the line status 0x60 says transmitter
  // empty, no data waiting.
  uint8_t in(int reg) {
    if ((lcr & 0x80) && reg < 2) return reg == 0 ? dll : dlm;
    switch (reg) {
      case 0: return 0;
      case 1: return ier;
      case 2: {
        const uint8_t fifo = (fcr & 1) ? 0xC0 : 0x00;
        // With fcr bit 0 and ier bit 1 set, the first read after a byte is sent gives 0xC2 and the
        // next 0xC1, because the read itself acknowledges the interrupt.
        if (thre_pending && (ier & 0x02)) {
          thre_pending = false;  // read: the transmitter interrupt is taken
          return fifo | 0x02;
        }
        return fifo | 0x01;
      }
      case 3: return lcr;
      case 4: return mcr;
      case 5: return 0x60;
      case 6: return (mcr & 0x10) ? 0 : 0xB0;  // CTS, DSR, DCD
      default: return scr;
    }
  }
  // Takes the written byte for register reg (0 to 7), under the same lcr bit 7 switch as in().
  void out(int reg, uint8_t v) {
    if ((lcr & 0x80) && reg < 2) {
      (reg == 0 ? dll : dlm) = v;
      return;
    }
    switch (reg) {
      case 0:
        // In loopback (mcr bit 4) the byte does not leave the card, so it is not recorded, but the
        // transmitter still reports itself empty afterwards.
        if (!(mcr & 0x10)) sent += static_cast<char>(v);
        thre_pending = true;
        break;
      case 1:
        // Turning the transmitter interrupt on while the transmitter is idle raises it at once, so
        // a driver that enables it and waits is started without sending a byte first.
        if ((v & 0x02) && !(ier & 0x02)) thre_pending = true;
        ier = v & 0x0F;
        break;
      case 2: fcr = v; break;
      case 3: lcr = v; break;
      case 4: mcr = v; break;
      case 7: scr = v; break;
      default: break;
    }
  }
};

// One mapped memory window: len bytes from physical address sys show the card from address card,
// in attribute memory if attr is set, otherwise in common memory.
struct window {
  uint32_t sys, len, card;
  bool attr;
};

// State of one bridge's socket and of the card in it. build() makes these from the board settings,
// and they last until the next power-on; removing the card changes card but leaves kind, so the
// same card can come back.
struct socket {
  int bus, slot, func;
  board_cbb_card card = board_cbb_card::none;
  board_cbb_card kind = board_cbb_card::none;  // the card of the settings, in or out
  // Time in nanoseconds and direction (true for insertion). run_socket looks at the front alone,
  // so entries must be in ascending time order.
  std::vector<std::pair<uint64_t, bool>> events;
  // event latches until the kernel writes ones to it; mask selects which of its low four bits
  // drive the interrupt.
  uint32_t event = 0, mask = 0, control = 0;
  // Voltage codes from volts_named: 1 is 5 V, 2 is 3.3 V, 3 is both. present() shifts them to bit
  // 10 for the card and bit 28 for the socket.
  uint32_t card_volts = 1, sock_volts = 3;
  // A change of the supply completes power_ns later, at cycle_due; a cycle_due of 0 means that no
  // completion is pending.
  uint64_t power_ns = 5000000, cycle_due = 0;
  // The fault_ flags are settings and stay as they are; badvcc is the condition shown now, worked
  // out again at a supply change and cleared when the card changes.
  bool fault_badvcc = false, fault_nocycle = false, badvcc = false;
  int power_cycles = 0, interrogations = 0;
  int irq = -1;  // wired to this ISA interrupt rather than through the PCI link
  uint8_t exca[kExcaSize] = {};
  // Not initialised here: add_socket fills both before the socket becomes reachable through the
  // map.
  uint8_t attr[kCardMem], common[kCardMem];
  std::vector<window> windows;  // what the card memory area shows now
  uint8_t cbcfg[256] = {};
  uart u;
};

// Keyed by the bridge's bus, slot and function. Searches go in key order, so the lowest bridge
// wins when two cards would claim the same port.
std::map<std::tuple<int, int, int>, std::unique_ptr<socket>> sockets;
bool built;  // the sockets of this power-on are made
void build();
// The descriptor and its mapping outlive a power-on: build() makes them once and afterwards just
// refills the contents.
int cardmem_fd = -1;
uint8_t *cardmem;  // the card memory area as the kernel sees it

// Gives the part of a setting name that picks the socket: bus 0, slot 3, function 1 becomes
// "0:3.1", as in cbb.0:3.1.card.
std::string prefix(int bus, int slot, int func) {
  return std::to_string(bus) + ":" + std::to_string(slot) + "." + std::to_string(func);
}

// Matches PCI class 06, subclass 07, interface 00, which is a CardBus bridge.
bool is_bridge(int bus, int slot, int func) {
  return board_pci_cfg(bus, slot, func, 0x09, 1) == 0x00 && board_pci_cfg(bus, slot, func, 0x0a, 1) == 0x07 &&
         board_pci_cfg(bus, slot, func, 0x0b, 1) == 0x06;
}

// Bits 4 to 6 of the control register select the card's Vcc; zero there means the supply is off.
bool powered(const socket &s) { return (s.control & 0x70) != 0; }

// Sets the interrupt line to the level that event and mask now call for. Code that changes either
// must call this afterwards, or the line keeps its old level.
void update_intx(socket &s) {
  const bool on = (s.event & s.mask & 0x0F) != 0;
  if (s.irq >= 0) board_irq_set(s.irq, on);
  else board_pci_intx(s.bus, s.slot, s.func, on);
}

// Computes the socket state register afresh. With the default voltages a 16-bit card reads
// 0x30000410: socket 3 << 28, card 1 << 10 and ST_16BIT. An empty socket reads 0x30000006, with no
// card voltage or bad-Vcc bit.
uint32_t present(const socket &s) {
  uint32_t v = s.sock_volts << 28;
  switch (s.card) {
    case board_cbb_card::none: return v | ST_CD;
    case board_cbb_card::pc16: v |= ST_16BIT; break;
    case board_cbb_card::cardbus: v |= ST_CB; break;
    case board_cbb_card::notacard: v |= ST_NOTACARD; break;
  }
  v |= s.card_volts << 10;
  if (s.badvcc) v |= ST_BADVCC;
  return v;
}

// ---- 16-bit card memory through the ExCA windows ----

uint8_t *card_byte(socket &s, const window &w, uint32_t i) {
  const uint32_t a = w.card + i;
  // The card models 4 KiB of each memory. Past that there is no byte: remap shows 0xff and
  // write_back drops what was stored.
  if (a >= kCardMem) return nullptr;
  return w.attr ? &s.attr[a] : &s.common[a];
}

// What the kernel wrote through the windows reaches the card: its common
// memory and its configuration registers (the rest of attribute memory is
// read-only).
void write_back(socket &s) {
  // The kernel stores straight into the shared mapping and no model code runs at that moment, so
  // the windows have to be copied back before the card's arrays are consulted.
  for (const window &w : s.windows)
    for (uint32_t i = 0; i < w.len; i++) {
      uint8_t *b = card_byte(s, w, i);
      // In attribute memory the 0x20 bytes from kCcr are copied and the rest skipped, which keeps
      // the CIS intact.
      if (b == nullptr || (w.attr && (w.card + i < kCcr || w.card + i >= kCcr + 0x20))) continue;
      *b = cardmem[w.sys - kCardMemBase + i];
    }
}

// Rebuilds what the card memory area shows from the ExCA window registers. The order matters: the
// kernel's stores are saved first, then the old windows are blanked to 0xff, and then the new ones
// are filled from the card.
void remap(socket &s) {
  if (cardmem == nullptr) return;
  write_back(s);
  for (const window &w : s.windows) memset(cardmem + (w.sys - kCardMemBase), 0xff, w.len);
  s.windows.clear();
  if (s.card != board_cbb_card::pc16) return;
  // Window w has its enable in bit w of EXCA_WINEN and eight registers from 0x10 + 8 * w: start,
  // stop and offset, low byte first.
  for (int w = 0; w < 5; w++) {
    if (!(s.exca[EXCA_WINEN] & (1 << w))) continue;
    const uint8_t *r = s.exca + 0x10 + 8 * w;
    const uint32_t upper = static_cast<uint32_t>(s.exca[0x40 + w]) << 24;
    // Start and stop are 12-bit page numbers below the upper address byte. Upper 0xF8 with page
    // 0x010 starts at 0xF8010000.
    const uint32_t start = upper | static_cast<uint32_t>(r[0] | (r[1] & 0x0F) << 8) << 12;
    // The stop page belongs to the window, hence 0xFFF: page 0x011 ends at 0xF8011FFF, giving a
    // len of 0x2000 for the start above.
    const uint32_t stop = (upper | static_cast<uint32_t>(r[2] | (r[3] & 0x0F) << 8) << 12) + 0xFFF;
    // The 14-bit page offset is added to the system address modulo 64 MiB, so it can act as a
    // negative number. For start 0xF8010000, offset pages 0x3FF0 give 0xFC000000, and the 26-bit
    // mask leaves card address 0.
    const uint32_t offset = static_cast<uint32_t>(r[4] | (r[5] & 0x3F) << 8) << 12;
    // A window must lie wholly inside the card memory area, since start and len index cardmem
    // directly. Reversed bounds, seen while a driver is still programming the registers, are
    // skipped too.
    if (start < kCardMemBase || stop >= kCardMemBase + kCardMemSize || stop < start) continue;
    window win{start, stop - start + 1, (start + offset) & 0x3FFFFFF, (r[5] & 0x40) != 0};
    for (uint32_t i = 0; i < win.len; i++) {
      uint8_t *b = card_byte(s, win, i);
      cardmem[start - kCardMemBase + i] = b != nullptr ? *b : 0xff;
    }
    s.windows.push_back(win);
  }
}

// The card's UART answers once its configuration index is set.
bool pc16_uart_port(socket &s, uint16_t port, int *reg) {
  // Bit 6 of EXCA_WINEN enables I/O window 0, whose start and stop are in registers 0x08 to 0x0B.
  if (s.card != board_cbb_card::pc16 || !powered(s) || !(s.exca[EXCA_WINEN] & 0x40)) return false;
  const uint32_t start = s.exca[0x08] | s.exca[0x09] << 8, stop = s.exca[0x0A] | s.exca[0x0B] << 8;
  // The window may be wider than the UART; ports past the first eight are not decoded.
  if (port < start || port > stop || port >= start + 8) return false;
  // The configuration index is written through a memory window, so the kernel's stores must be
  // fetched before the index is tested.
  if (cardmem != nullptr) write_back(s);
  // The low six bits are the configuration index; 0 leaves the card unconfigured and its ports
  // silent.
  if ((s.attr[kCcr] & 0x3F) == 0) return false;
  *reg = port - static_cast<int>(start);
  return true;
}

// ---- The CardBus card ----

bool card_bus_up(const socket &s) {
  // The card is reachable with the supply on and the bridge's reset released. Both are looked up
  // at each call, so either takes effect at once.
  return s.card == board_cbb_card::cardbus && powered(s) &&
         !(board_pci_cfg(s.bus, s.slot, s.func, CFG_BRIDGECTRL, 2) & kBridgeReset);
}

// Assembles width bytes in little-endian order: bytes 0x5D, 0x11 read as 0x115D. The index wraps
// at 256.
uint32_t cb_get(const socket &s, int reg, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | s.cbcfg[(reg + i) & 0xFF];
  return v;
}

// Gives the card its initial configuration space. The ids come from the settings, while the class,
// base register type and CIS pointer are fixed.
void cb_reset(socket &s, uint16_t vendor, uint16_t device) {
  memset(s.cbcfg, 0, sizeof s.cbcfg);
  s.cbcfg[0x00] = static_cast<uint8_t>(vendor), s.cbcfg[0x01] = static_cast<uint8_t>(vendor >> 8);
  s.cbcfg[0x02] = static_cast<uint8_t>(device), s.cbcfg[0x03] = static_cast<uint8_t>(device >> 8);
  s.cbcfg[0x09] = 0x02, s.cbcfg[0x0A] = 0x00, s.cbcfg[0x0B] = 0x07;  // a 16550 serial controller
  // Bit 0 marks the base register as an I/O range; the address above it is still unassigned.
  s.cbcfg[0x10] = 0x01;                                               // I/O, 8 ports
  s.cbcfg[0x28] = kCbCis;                                             // CIS in configuration space
  s.cbcfg[0x3D] = 1;
  memcpy(s.cbcfg + kCbCis, kCbusCis, sizeof kCbusCis);
}

bool cb_uart_port(socket &s, uint16_t port, int *reg) {
  // Bit 0 of the command register enables I/O decoding.
  if (!card_bus_up(s) || !(s.cbcfg[0x04] & 1)) return false;
  const uint32_t base = cb_get(s, 0x10, 4) & ~3u;
  // A base of 0 means that the kernel has not assigned ports yet; without this test the card would
  // claim the ports from 0 up.
  if (base == 0 || port < base || port >= base + kCbUartPorts) return false;
  *reg = port - static_cast<int>(base);
  return true;
}

// Finds the card that sits on a bridge's secondary bus, where it is device 0, function 0. The bus
// number is read from the bridge each time, so renumbering by the kernel is followed; 0 means not
// numbered yet.
socket *cb_socket(int bus, int slot, int func) {
  if (slot != 0 || func != 0) return nullptr;
  for (auto &[key, s] : sockets) {
    const int secbus = static_cast<int>(board_pci_cfg(s->bus, s->slot, s->func, CFG_SECBUS, 1));
    if (secbus != 0 && secbus == bus && card_bus_up(*s)) return s.get();
  }
  return nullptr;
}

bool cb_claims(int bus, int slot, int func) {
  build();
  return cb_socket(bus, slot, func) != nullptr;
}
// Dereferences the lookup unchecked, so cb_claims must have accepted the same address first; the
// same holds for cb_write.
uint32_t cb_read(int bus, int slot, int func, int reg, int width) { return cb_get(*cb_socket(bus, slot, func), reg, width); }
void cb_write(int bus, int slot, int func, int reg, int width, uint32_t v) {
  socket &s = *cb_socket(bus, slot, func);
  for (int i = 0; i < width; i++) {
    const int r = reg + i;
    // Writable are the command register, cache line size, latency timer, first base register and
    // interrupt line. Other bytes ignore writes.
    const bool writable = (r >= 0x04 && r < 0x06) || r == 0x0C || r == 0x0D || (r >= 0x10 && r < 0x14) || r == 0x3C;
    if (writable) s.cbcfg[r] = static_cast<uint8_t>(v >> (8 * i));
  }
  // The I/O base register decodes 8 ports: its low bits are wired.
  const uint32_t bar = cb_get(s, 0x10, 4);
  // Forces the wired bits after every write. Sizing the register with 0xFFFFFFFF therefore reads
  // back 0xFFFFFFF1, a range of 16 ports.
  const uint32_t wired = (bar & ~(kCbUartPorts - 1)) | 1;
  for (int i = 0; i < 4; i++) s.cbcfg[0x10 + i] = static_cast<uint8_t>(wired >> (8 * i));
}

const board_pci_cfg_model kCardBusModel = {cb_claims, cb_read, cb_write};

// ---- Insertion, removal and the supply ----

void card_change(socket &s, board_cbb_card card) {
  // Putting in what is already there is no change and must not latch an event.
  if (card == s.card) return;
  s.card = card;
  s.badvcc = false;
  s.windows.clear();
  // Removal switches the supply off, so the next card starts unpowered until the kernel writes the
  // control register again.
  if (card == board_cbb_card::none) s.control = 0;
  s.event |= EV_CD;
  // Bit 3 is the card-detect change as the ExCA registers report it, kept apart from event:
  // reading the register clears this one, writing ones clears the other.
  s.exca[EXCA_CSC] |= 0x08;
  if (cardmem != nullptr) remap(s);
  update_intx(s);
}

// Brings the socket up to time now: first the scheduled insertions and removals, then a supply
// change that has come due. Several overdue entries are applied in one call.
void run_socket(socket &s, uint64_t now) {
  while (!s.events.empty() && s.events.front().first <= now) {
    const bool in = s.events.front().second;
    s.events.erase(s.events.begin());
    card_change(s, in ? s.kind : board_cbb_card::none);
  }
  if (s.cycle_due != 0 && now >= s.cycle_due) {
    // Cleared so that one supply change reports a single power event.
    s.cycle_due = 0;
    s.event |= EV_POWER;
    s.power_cycles++;
    update_intx(s);
  }
}

// Runs the sockets on board time, so that events raise interrupts even when the kernel is not
// touching the registers.
void timer(uint64_t now) {
  build();
  for (auto &[key, s] : sockets) run_socket(*s, now);
}

void write_control(socket &s, uint32_t v) {
  // Rewriting the current value starts no power cycle and so raises no power event.
  if (v == s.control) return;
  s.control = v & 0x77;
  // The bad-Vcc fault appears once a card is being powered and goes away when the supply is
  // switched off.
  s.badvcc = s.fault_badvcc && powered(s) && s.card != board_cbb_card::none;
  // Completion is reported later by run_socket, by default after 5 ms. A further change before
  // then restarts the delay. With the nocycle fault no completion is scheduled, and a driver
  // waiting for the event has to time out.
  if (!s.fault_nocycle) s.cycle_due = board_time_ns() + s.power_ns;
}

// ---- The socket block ----

socket *socket_at(int bus, int slot, int func) {
  // Building here lets the callers work as soon as the PCI functions are plugged. A null result
  // means that the function is not one of the bridges.
  build();
  auto it = sockets.find(std::make_tuple(bus, slot, func));
  return it == sockets.end() ? nullptr : it->second.get();
}

uint8_t exca_read(socket &s, uint32_t reg) {
  switch (reg) {
    case EXCA_IDENT: return kExcaIdent;
    case EXCA_STATUS: {
      // These status bits describe 16-bit cards; a CardBus card or an empty socket reads 0.
      if (s.card != board_cbb_card::pc16) return 0;
      uint8_t v = kStatusCd;
      if (powered(s)) v |= kStatusPower;
      // Ready needs both the supply and the reset released in EXCA_INTR. The status goes from 0x0C
      // unpowered to 0x4C powered and 0x6C ready.
      if (powered(s) && (s.exca[EXCA_INTR] & kIntrResetOff)) v |= kStatusReady;
      return v;
    }
    case EXCA_CSC: {
      const uint8_t v = s.exca[EXCA_CSC];
      // Reading clears the change bits, so each change is seen by one reader; a 32-bit read at
      // offset 0x804 clears them as well.
      s.exca[EXCA_CSC] = 0;
      return v;
    }
    default: return s.exca[reg];
  }
}

void exca_write(socket &s, uint32_t reg, uint8_t v) {
  // Identification, status and change bits belong to the model and ignore writes.
  if (reg == EXCA_IDENT || reg == EXCA_STATUS || reg == EXCA_CSC) return;
  s.exca[reg] = v;
  // Registers that shape the memory windows rebuild the view on each byte written, so a window
  // enabled before its bounds are complete is corrected as the rest arrive.
  if ((reg >= EXCA_WINEN && reg < 0x38) || (reg >= 0x40 && reg < 0x45)) remap(s);
}

uint32_t sock_read(socket &s, uint32_t off) {
  // Due events are applied first, so a driver that polls with interrupts masked still sees them.
  run_socket(s, board_time_ns());
  switch (off) {
    case SOCK_EVENT: return s.event;
    case SOCK_MASK: return s.mask;
    case SOCK_STATE: return present(s);
    case SOCK_FORCE: return 0;
    case SOCK_CONTROL: return s.control;
    default: break;
  }
  if (off >= kExcaBase && off < kExcaBase + kExcaSize) {
    uint32_t v = 0;
    // Four ExCA bytes form the word, lowest register in the low byte, each with its own read side
    // effects.
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(exca_read(s, off - kExcaBase + i)) << (8 * i);
    return v;
  }
  return 0;
}

void sock_write(socket &s, uint32_t off, uint32_t v) {
  run_socket(s, board_time_ns());
  switch (off) {
    // Writing ones clears: event 0x0E with 0x06 written leaves 0x08, the power event.
    case SOCK_EVENT: s.event &= ~v; break;
    case SOCK_MASK: s.mask = v & 0x0F; break;
    case SOCK_FORCE:
      // A forced voltage test changes no state here; it is counted so that a test can tell that
      // the driver asked.
      if (v & kForceCvTest) s.interrogations++;
      break;
    case SOCK_CONTROL: write_control(s, v); break;
    default:
      if (off >= kExcaBase && off < kExcaBase + kExcaSize)
        for (int i = 0; i < 4; i++) exca_write(s, off - kExcaBase + i, static_cast<uint8_t>(v >> (8 * i)));
      break;
  }
  // The write may have changed event, mask or the card's supply, so the line is set again whatever
  // the register was.
  update_intx(s);
}

// Matches by vendor and device id, not by position. The access functions check the position and
// the base register themselves.
bool claims(uint16_t vendor, uint16_t device) {
  build();
  for (auto &[key, s] : sockets)
    if (board_pci_cfg(s->bus, s->slot, s->func, 0, 2) == vendor && board_pci_cfg(s->bus, s->slot, s->func, 2, 2) == device)
      return true;
  return false;
}
uint32_t bar_read(int bus, int slot, int func, int bar, uint32_t off) {
  socket *s = socket_at(bus, slot, func);
  // Another function or base register reads as all ones, like an address that nobody decodes.
  return s != nullptr && bar == 0x10 ? sock_read(*s, off & ~3u) : 0xffffffff;
}
void bar_write(int bus, int slot, int func, int bar, uint32_t off, uint32_t v) {
  if (socket *s = socket_at(bus, slot, func); s != nullptr && bar == 0x10) sock_write(*s, off & ~3u, v);
}
// ExCA registers are bytes; socket registers words.
uint32_t bar_read_w(int bus, int slot, int func, int bar, uint32_t off, int width) {
  socket *s = socket_at(bus, slot, func);
  if (s == nullptr || bar != 0x10) return 0xffffffff;
  // Goes byte by byte over exactly the width asked for, so reading a neighbour of EXCA_CSC does
  // not clear its change bits.
  if (off >= kExcaBase && off < kExcaBase + kExcaSize) {
    uint32_t v = 0;
    for (int i = 0; i < width; i++) v |= static_cast<uint32_t>(exca_read(*s, off - kExcaBase + i)) << (8 * i);
    return v;
  }
  // Reads the whole aligned word and shifts the wanted bytes down: offset 0x0A returns the state
  // register shifted right by 16.
  return sock_read(*s, off & ~3u) >> (8 * (off & 3));
}
void bar_write_w(int bus, int slot, int func, int bar, uint32_t off, int width, uint32_t v) {
  socket *s = socket_at(bus, slot, func);
  if (s == nullptr || bar != 0x10) return;
  if (off >= kExcaBase && off < kExcaBase + kExcaSize) {
    for (int i = 0; i < width; i++) exca_write(*s, off - kExcaBase + i, static_cast<uint8_t>(v >> (8 * i)));
    update_intx(*s);
  }
}

const board_pci_bar_model kBarModel = {claims, bar_read, bar_write, bar_read_w, bar_write_w};

// ---- The cards' UARTs on I/O ports ----

uart *uart_of(uint16_t port, int *reg) {
  // Searched at each access because a port's owner depends on live state: card, supply, windows
  // and base register.
  build();
  for (auto &[key, s] : sockets)
    if (pc16_uart_port(*s, port, reg) || cb_uart_port(*s, port, reg)) return &s->u;
  return nullptr;
}
bool io_decodes(uint16_t port) {
  int reg;
  return uart_of(port, &reg) != nullptr;
}
uint32_t io_in(uint16_t port, int) {
  int reg;
  uart *u = uart_of(port, &reg);
  // A port that no card decodes reads 0xff.
  return u != nullptr ? u->in(reg) : 0xff;
}
void io_out(uint16_t port, int, uint32_t v) {
  int reg;
  if (uart *u = uart_of(port, &reg)) u->out(reg, static_cast<uint8_t>(v));
}

// Covers the whole port space because the kernel chooses the cards' ports; io_decodes narrows it
// to those a UART answers now.
const board_port_model kIoModel = {0x0000, 0xFFFF, io_in, io_out, io_decodes};

// ---- The ISA controller ----

uint8_t pcic_index;
// Room for four sockets of 0x40 registers, although only the first socket is modelled.
uint8_t pcic_regs[4 * 0x40];
int pcic_chip;  // 0 none, else the kind below
int cirrus_toggle;
enum { kPcicNone, kPcicI82365, kPcicDf, kPcicVadem, kPcicRicoh, kPcicCirrus };
bool vadem_unlocked;
int unlock_step;

// The index holds the socket in its top two bits: 0x43 is register 3 of socket 1, which is absent
// and reads 0xff.
uint8_t pcic_read(uint8_t index) {
  const int sock = index / 0x40, reg = index % 0x40;
  if (sock != 0) return 0xff;
  switch (reg) {
    case 0x00:
      switch (pcic_chip) {
        case kPcicDf: return 0x84;
        // The Vadem chip identifies itself as 0x8A only after the unlock sequence and with bit 6
        // of register 0x3A set; otherwise it answers 0x82.
        case kPcicVadem: return (vadem_unlocked && (pcic_regs[0x3A] & 0x40)) ? 0x8A : 0x82;
        default: return 0x82;
      }
    case 0x3A:
      if (pcic_chip == kPcicRicoh) return 0xB2;
      return pcic_regs[0x3A];
    case 0x1F:
      // For the Cirrus chip the first read after power-on gives 0xE0, the second 0x20, and so on
      // in turn.
      if (pcic_chip != kPcicCirrus) return pcic_regs[0x1F];
      // The chip information bits toggle on each read.
      return (cirrus_toggle++ & 1) ? 0x20 : 0xE0;
    default: return pcic_regs[reg];
  }
}

uint32_t pcic_in(uint16_t port, int) {
  if (pcic_chip == kPcicNone) return 0xff;
  // Port 0x3E0 holds the index and 0x3E1 the data of the register it selects.
  return port == 0x3E0 ? pcic_index : pcic_read(pcic_index);
}
void pcic_out(uint16_t port, int, uint32_t v) {
  if (pcic_chip == kPcicNone) return;
  if (port == 0x3E0) {
    // The Vadem unlock sequence on the index port.
    unlock_step = (v == 0x0E) ? 1 : (unlock_step == 1 && v == 0x37) ? 2 : 0;
    // The index values 0x0E and 0x37 must follow each other; another index between them starts the
    // sequence over. Once unlocked, the chip stays so until power-on.
    if (unlock_step == 2) vadem_unlocked = true;
    pcic_index = static_cast<uint8_t>(v);
    return;
  }
  // Writes for the absent sockets are dropped.
  if (pcic_index / 0x40 == 0) pcic_regs[pcic_index % 0x40] = static_cast<uint8_t>(v);
}

bool pcic_decodes(uint16_t) { return pcic_chip != kPcicNone; }

const board_port_model kPcicModel = {0x3E0, 0x3E1, pcic_in, pcic_out, pcic_decodes};

// ---- Power-on ----

uint32_t volts_named(const std::string &name, const char *v, uint32_t dflt) {
  if (v == nullptr) return dflt;
  if (strcmp(v, "5") == 0) return 1;
  if (strcmp(v, "3") == 0) return 2;
  if (strcmp(v, "35") == 0) return 3;
  board_fail("board: %s=%s is not 5, 3 or 35", name.c_str(), v);
}

board_cbb_card card_named(const std::string &name, const char *v) {
  if (v == nullptr || strcmp(v, "none") == 0) return board_cbb_card::none;
  if (strcmp(v, "pc16") == 0) return board_cbb_card::pc16;
  if (strcmp(v, "cardbus") == 0) return board_cbb_card::cardbus;
  if (strcmp(v, "notacard") == 0) return board_cbb_card::notacard;
  board_fail("board: %s=%s is not pc16, cardbus, notacard or none", name.c_str(), v);
}

// Creates one socket from its settings, all named cbb.BUS:SLOT.FUNC. and a word. A malformed value
// stops the board.
void add_socket(int bus, int slot, int func) {
  auto s = std::make_unique<socket>();
  s->bus = bus, s->slot = slot, s->func = func;
  const std::string p = "cbb." + prefix(bus, slot, func) + ".";
  auto setting = [&](const char *n) { return board_setting((p + n).c_str()); };
  s->kind = card_named(p + "card", setting("card"));
  // Set directly rather than through card_change: a card present at power-on latches no event, and
  // the driver finds it by reading the state register.
  s->card = s->kind;
  s->card_volts = volts_named(p + "volts", setting("volts"), 1);
  s->sock_volts = volts_named(p + "socket", setting("socket"), 3);
  s->power_ns = board_setting_u64((p + "power_ms").c_str(), 5) * 1000000;
  // Tested for presence first, because without the setting irq must stay -1, which sends the
  // interrupt through PCI.
  if (setting("irq") != nullptr) {
    const uint64_t irq = board_setting_u64((p + "irq").c_str(), 0);
    if (irq > 15) board_fail("board: %sirq=%llu is not an ISA interrupt", p.c_str(), static_cast<unsigned long long>(irq));
    s->irq = static_cast<int>(irq);
  }
  if (const char *f = setting("fault")) {
    if (strcmp(f, "badvcc") == 0) s->fault_badvcc = true;
    else if (strcmp(f, "nocycle") == 0) s->fault_nocycle = true;
    else board_fail("board: %sfault=%s is not badvcc or nocycle", p.c_str(), f);
  }
  // A list such as "out@100,in@250" removes the card at 100 ms and puts it back at 250 ms. The
  // entries are kept in the order given, not sorted.
  if (const char *ev = setting("events")) {
    std::string all = ev;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t comma = all.find(',', pos);
      std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      char what[8];
      unsigned long long ms;
      // The limit of 7 letters fits what together with its terminator.
      if (sscanf(item.c_str(), "%7[a-z]@%llu", what, &ms) != 2 || (strcmp(what, "in") && strcmp(what, "out")))
        board_fail("board: %sevents entry \"%s\" is not in@MS or out@MS", p.c_str(), item.c_str());
      s->events.push_back({ms * 1000000ull, strcmp(what, "in") == 0});
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  // The ids of the CardBus card unless cbid gives two hexadecimal numbers.
  unsigned vendor = 0x115d, device = 0x0103;
  if (const char *id = setting("cbid"); id != nullptr && sscanf(id, "%x:%x", &vendor, &device) != 2)
    board_fail("board: %scbid=%s is not vendor:device", p.c_str(), id);
  cb_reset(*s, static_cast<uint16_t>(vendor), static_cast<uint16_t>(device));
  memset(s->attr, 0xff, sizeof s->attr);
  memset(s->common, 0, sizeof s->common);
  // Attribute memory carries data at even addresses: CIS byte 1 is at address 2, and the odd
  // addresses keep 0xff.
  for (size_t i = 0; i < sizeof kPc16Cis; i++) s->attr[2 * i] = kPc16Cis[i];
  // Must come after the fill with 0xff, which would otherwise read as a configuration index of
  // 0x3F and let the UART answer unconfigured.
  memset(s->attr + kCcr, 0, 0x20);
  sockets[std::make_tuple(bus, slot, func)] = std::move(s);
}

// The bridges are the plugged functions of their class: made at the first
// look after power-on, once the PCI functions are plugged.
void build() {
  int bus, slot, func;
  // Leaves the flag clear when no PCI function exists yet, so a later look tries again.
  if (built || !board_pci_function(0, &bus, &slot, &func)) return;  // PCI is not plugged yet
  // Set before the scan, so that a nested call of build() returns at once.
  built = true;
  for (int i = 0; board_pci_function(i, &bus, &slot, &func); i++)
    if (is_bridge(bus, slot, func)) add_socket(bus, slot, func);
  if (!sockets.empty()) {
    if (cardmem_fd < 0) {
      cardmem_fd = memfd_create("halvern-cardmem", MFD_CLOEXEC);
      if (cardmem_fd < 0 || ftruncate(cardmem_fd, kCardMemSize) != 0) board_fail("board: card memory: %m");
      // A shared mapping of the same descriptor that is registered below, so the model and the
      // kernel see one set of bytes.
      void *p = mmap(nullptr, kCardMemSize, PROT_READ | PROT_WRITE, MAP_SHARED, cardmem_fd, 0);
      if (p == MAP_FAILED) board_fail("board: card memory: %m");
      cardmem = static_cast<uint8_t *>(p);
    }
    // Runs at each build, so that nothing from the previous power-on shows through.
    memset(cardmem, 0xff, kCardMemSize);
    board_devmem_register(kCardMemBase, kCardMemSize, cardmem_fd);
  }
}

void power_on() {
  // Just forgets the old sockets. The new ones wait for build(), because the PCI functions may not
  // be plugged at this point.
  sockets.clear();
  built = false;
  pcic_chip = kPcicNone;
  if (const char *c = board_setting("pcic")) {
    const std::string chip = c;
    pcic_chip = chip == "i82365"  ? kPcicI82365
                : chip == "df"     ? kPcicDf
                : chip == "vadem"  ? kPcicVadem
                : chip == "ricoh"  ? kPcicRicoh
                : chip == "cirrus" ? kPcicCirrus
                                   : -1;
    // An unknown name is refused, so a misspelt setting does not pass for a board without the
    // controller.
    if (pcic_chip < 0) board_fail("board: pcic=%s is not i82365, df, vadem, ricoh or cirrus", c);
  }
  memset(pcic_regs, 0, sizeof pcic_regs);
  pcic_index = 0;
  cirrus_toggle = 0;
  vadem_unlocked = false;
  unlock_step = 0;
}

// The initialiser is run for its effect, hooking the models into the board during static
// initialisation; the value itself is not used.
[[maybe_unused]] const bool registered = [] {
  board_pci_bar_register(&kBarModel);
  board_pci_cfg_register(&kCardBusModel);
  board_port_register(&kIoModel);
  board_port_register(&kPcicModel);
  board_power_on_register(power_on);
  board_timer_register(timer);
  return true;
}();

}  // namespace

bool board_cbb_state_of(int bus, int slot, int func, board_cbb_state *out) {
  socket *s = socket_at(bus, slot, func);
  if (s == nullptr) return false;
  // Applies due events first, so a test sees the same state as a register read at this moment.
  // Without a socket the result is false and *out is untouched.
  run_socket(*s, board_time_ns());
  *out = {s->event, s->mask, present(*s), s->control, s->power_cycles, s->interrogations,
          (s->event & s->mask & 0x0F) != 0};
  return true;
}

void board_cbb_insert(int bus, int slot, int func, board_cbb_card card) {
  if (socket *s = socket_at(bus, slot, func)) {
    // Also replaces the remembered card, so a later put-back or scheduled insertion brings this
    // one.
    s->kind = card;
    card_change(*s, card);
  }
}

void board_cbb_remove(int bus, int slot, int func) {
  // Leaves kind alone, which is what lets board_cbb_put_back restore the card.
  if (socket *s = socket_at(bus, slot, func)) card_change(*s, board_cbb_card::none);
}

void board_cbb_put_back(int bus, int slot, int func) {
  if (socket *s = socket_at(bus, slot, func)) card_change(*s, s->kind);
}

// Returns a copy of what the socket's UART has sent since power-on, or an empty string if there is
// no such bridge.
std::string board_cbb_uart_output(int bus, int slot, int func) {
  socket *s = socket_at(bus, slot, func);
  return s != nullptr ? s->u.sent : std::string();
}

// Gives the byte that the kernel sees at physical address pa, or null outside the area or before
// it is mapped. This is the view through the windows: a store here reaches the card at the next
// write_back.
uint8_t *board_cbb_card_memory(uint32_t pa) {
  if (cardmem == nullptr || pa < kCardMemBase || pa - kCardMemBase >= kCardMemSize) return nullptr;
  return cardmem + (pa - kCardMemBase);
}
