// The board's Yukon-2 controllers: the interrupt and chip registers, one
// MAC per port, the four prefetch units over rings of list elements and the
// status unit that reports received frames and finished transmissions in
// the status list. See board_yk.h for the settings.

#include "board_yk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "board.h"
#include "board_dev.h"
#include "board_frameport.h"
#include "board_impl.h"
#include "board_link.h"
#include "board_pci.h"

namespace {

// Builds a controller model the first time a claimed PCI function is accessed and keeps it until
// the next power-on. Register accesses enter at bar_read and bar_write and are sorted into
// prefetch units, MACs and chip registers. Writing a transmit put index makes run_tx gather frames
// and pass them to frame_out, while board_check pulls frames off the cables and hands them to
// board_yk_receive, which fills ring buffers. Both directions report through post_status. Sources
// collect in one word, and update_intx derives the interrupt line from it, the mask and the
// in-service flag. A ring needs its last index, address and operation bit set before its put index
// is written.
constexpr uint16_t kMarvell = 0x11ab, kSysKonnect = 0x1148;
constexpr size_t kKeptFrames = 64, kMinFrame = 60;

// Registers.
constexpr uint32_t CTST = 0x0004, MAIN_SRC = 0x0008, IMSK = 0x000C, HWE_SRC = 0x0010, HWE_IMSK = 0x0014,
                   ISR_SRC = 0x001C, ISR_END = 0x002C, HWADDR = 0x0100, CHIP_ID = 0x0118, PORTS = 0x011C,
                   FIFO_WP = 0x0D60, FIFO_RP = 0x0D70, ST_CTRL = 0x0E80, ST_LAST = 0x0E84, ST_ADDR_LO = 0x0E88,
                   ST_ADDR_HI = 0x0E8C, ST_PUT = 0x0E94, ST_TIMER = 0x0EC0, MAC_BASE = 0x2800, MAC_STRIDE = 0x1000;
// Indexed by port. unit_of treats each base as a window of 0x20 bytes.
constexpr uint32_t kRxUnit[2] = {0x0450, 0x04D0}, kTxUnit[2] = {0x06D0, 0x07D0};
// Within a prefetch unit.
constexpr uint32_t PF_CTRL = 0x00, PF_LAST = 0x04, PF_ADDR_LO = 0x08, PF_ADDR_HI = 0x0C, PF_GET = 0x10, PF_PUT = 0x14;
// Shared by the prefetch units' control register and ST_CTRL; PF_CLR_IRQ has an effect only in
// ST_CTRL.
constexpr uint32_t PF_RESET_SET = 0x1, PF_RESET_CLR = 0x2, PF_OP_ON = 0x8, PF_CLR_IRQ = 0x10;
// Within a MAC.
constexpr uint32_t MAC_STATUS = 0x00, MAC_CONTROL = 0x04, MAC_RX_MODE = 0x08, MAC_COMMAND = 0x0C,
                   MAC_ADDR_LO = 0x10, MAC_ADDR_HI = 0x14, MAC_HASH_LO = 0x18, MAC_HASH_HI = 0x1C,
                   MAC_COUNTERS = 0x100, MAC_COUNTERS_END = 0x300;
// Main source bits.
constexpr uint32_t SRC_STATUS = 0x40000000, SRC_PHY[2] = {0x1, 0x100};
// List-element opcodes (bit 7: owned by the hardware).
constexpr uint8_t OP_UPPER_ADDR = 0xA1, OP_BUFFER = 0xC1, OP_BUFFER_NEXT = 0xC0, OP_TX_CSUM_POS = 0x9F, OP_RX_CSUM_START = 0x92,
                  OP_RX_FRAME = 0x60, OP_RX_STAMP = 0x61, OP_RX_CSUMS = 0x64, OP_TX_DONE = 0x68;
constexpr uint8_t kTxLast = 0x80, kTxCsum = 0x1E;
// Counters the model keeps: received good frames, frames with bad FCS,
// frames the receiver had no buffer for, transmitted frames.
constexpr uint32_t CNT_RX_OK = 0x100, CNT_RX_FCS = 0x120, CNT_RX_OVERFLOW = 0x1B0, CNT_TX_OK = 0x200;

bool claims(uint16_t vendor, uint16_t device) {
  if (vendor == kSysKonnect) return device == 0x4320 || device == 0x9000 || device == 0x9e00;
  return vendor == kMarvell && (device == 0x4320 || (device >= 0x4340 && device <= 0x436a));
}

uint8_t default_chip(uint16_t vendor, uint16_t device) {
  if (vendor != kMarvell) return 176;
  if (device >= 0x4340 && device <= 0x4347) return 179;
  if (device >= 0x4350 && device <= 0x4356) return 183;
  if (device >= 0x4360 && device <= 0x4369) return 182;
  if (device == 0x436a) return 180;
  return 176;
}

// Owns the models by bus, slot and function. Pointers handed out by board_yk_at stay good until
// power_on empties the map.
std::map<std::tuple<int, int, int>, std::unique_ptr<board_yk>> models;

std::string setting_name(const board_yk &m, const std::string &name) {
  return board_pci_setting_name("yk", m.bus, m.slot, m.func, name);
}
const char *setting(const board_yk &m, const std::string &name) { return board_setting(setting_name(m, name).c_str()); }
uint32_t setting_u32(const board_yk &m, const std::string &name, uint32_t dflt) {
  return static_cast<uint32_t>(board_setting_u64(setting_name(m, name).c_str(), dflt));
}

// Goes through a replaceable pointer and can return null, so callers test the result before
// touching it.
uint8_t *dma(uint64_t pa, size_t len) { return static_cast<uint8_t *>(board_yk_dma(pa, len)); }

// The line is a level computed from three fields, so whatever changes source, mask or in_isr must
// call this afterwards. Source 0x40000000 with mask 0x40000001 asserts it, unless the driver is
// between ISR_SRC and ISR_END.
void update_intx(board_yk &m) { board_pci_intx(m.bus, m.slot, m.func, (m.source & m.mask) != 0 && !m.in_isr); }

// Bits are only added here. A masked source stays recorded and asserts the line once IMSK lets it
// through.
void raise(board_yk &m, uint32_t bits) {
  m.source |= bits;
  update_intx(m);
}

// ---- The status unit ----

void post_status(board_yk &m, const uint8_t e[8]) {
  // With the unit off, the element is dropped without counting as an overflow.
  if (!m.st_active) return;
  const uint64_t pa = (static_cast<uint64_t>(m.st_addr_hi) << 32 | m.st_addr_lo) + 8ull * m.st_put;
  uint8_t *slot = dma(pa, 8);
  if (slot == nullptr) return;
  if (slot[7] & 0x80) {  // the driver has not taken the element there yet
    // The put index stays where it is and no interrupt is raised, so this element is lost and the
    // next one tries the same slot.
    m.st_overflows++;
    return;
  }
  memcpy(slot, e, 7);
  // The opcode goes in after the other seven bytes, with the ownership bit forced on: 0x60 is
  // stored as 0xE0.
  slot[7] = e[7] | 0x80;
  // st_last is the highest index, not the size: with st_last 3 the list has four slots and 3 wraps
  // to 0.
  m.st_put = (m.st_put + 1) % (m.st_last + 1);
  raise(m, SRC_STATUS);
}

// Element layout: word in bytes 0-3, length in 4-5, port in 6, opcode in 7.
void status(board_yk &m, uint8_t op, uint32_t word, uint16_t len, int port) {
  uint8_t e[8] = {};
  board_put32(e, word);
  board_put16(e + 4, len);
  e[6] = static_cast<uint8_t>(port);
  e[7] = op;
  post_status(m, e);
}

// ---- Rings ----

uint8_t *element(const board_yk_ring &r, uint32_t index) {
  const uint64_t base = static_cast<uint64_t>(r.addr_hi) << 32 | r.addr_lo;
  return dma(base + 8ull * index, 8);
}
// The ring holds last + 1 elements, so with last 255 index 255 is followed by 0.
uint32_t ring_next(const board_yk_ring &r, uint32_t i) { return (i + 1) % (r.last + 1); }

void unit_control(board_yk_ring &r, uint32_t v) {
  // Reset is handled before the operation bit, so a write carrying both leaves the unit running
  // from index 0. The ring's address and last index survive.
  if (v & PF_RESET_SET) r.active = false, r.get = r.put = 0, r.upper = 0;
  if (v & PF_OP_ON) r.active = true;
  r.control = v;
}

// One's-complement sum of bytes [from, end) of a frame.
uint32_t sum16(const std::vector<uint8_t> &f, size_t from, uint32_t sum = 0) {
  // Bytes pair up big-endian, and an odd last byte counts as the high half: 01 02 03 gives 0x0102
  // + 0x0300 = 0x0402.
  for (size_t i = from; i < f.size(); i += 2) sum += static_cast<uint32_t>(f[i] << 8 | (i + 1 < f.size() ? f[i + 1] : 0));
  return sum;
}
// One pass may not be enough: 0x1FFFF becomes 0x10000, which still has a carry and then becomes 1.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void frame_out(board_yk &m, int p, std::vector<uint8_t> frame) {
  board_yk_port &port = m.port[p];
  // Both offsets come from the driver's list element, so the two-byte field and the start of the
  // sum must lie inside the frame before it is patched.
  if (port.tx_want_csum && port.tx_csum_pos + 2u <= frame.size() && port.tx_csum_start < frame.size()) {
    // The stack left the pseudo-header's sum in the checksum field.
    const uint16_t c = static_cast<uint16_t>(~fold(sum16(frame, port.tx_csum_start)));
    frame[port.tx_csum_pos] = static_cast<uint8_t>(c >> 8), frame[port.tx_csum_pos + 1] = static_cast<uint8_t>(c);
  }
  // With the transmitter off or the link down the frame vanishes uncounted, yet run_tx still
  // reports it as completed, so the driver gets its buffers back.
  if (!(port.control & 0x2) || !port.link_up) return;
  port.tx_count++;
  port.counters[(CNT_TX_OK - MAC_COUNTERS) / 4]++;
  // The send result is ignored; the frame is counted and kept for tests either way.
  if (port.wire >= 0) (void)board_frameport_send(port.wire, frame.data(), frame.size());
  if (port.tx_frames.size() == kKeptFrames) port.tx_frames.erase(port.tx_frames.begin());
  port.tx_frames.push_back(std::move(frame));
}

// The transmit unit takes every element up to the put index, as fast as
// the wire takes the frames: it waits at a frame's first element while the
// wire's port cannot take one, and goes on at a later window
// (board_check).
void run_tx(board_yk &m, int p) {
  board_yk_port &port = m.port[p];
  board_yk_ring &r = port.tx;
  // Worked out afresh on each run; board_check calls again for as long as it is left set.
  port.tx_held = false;
  if (!r.active) return;
  bool completed = false;
  // A ring has at most 4096 elements, because PF_LAST keeps 12 bits. The guard ends the walk even
  // if last was lowered after put was written and get can no longer reach put.
  for (int guard = 0; r.get != r.put && guard < 4096; guard++) {
    const uint8_t *e = element(r, r.get);
    // Only a frame's first buffer can wait, so a frame is never held half gathered. The get index
    // has not moved yet, so a later run reads this element again. A port that cannot transmit does
    // not wait, since frame_out drops its frames.
    if (e != nullptr && e[7] == OP_BUFFER && port.wire >= 0 && (port.control & 0x2) && port.link_up &&
        !board_frameport_send_ready(port.wire)) {
      port.tx_held = true;
      break;
    }
    r.get = ring_next(r, r.get);
    if (e == nullptr) continue;
    switch (e[7]) {
      // Kept in the ring, so it applies to all later buffers, across frames and runs, until the
      // next such element or a reset.
      case OP_UPPER_ADDR: r.upper = board_le32(e); break;
      case OP_TX_CSUM_POS:
        port.tx_csum_pos = board_le16(e);
        port.tx_csum_start = board_le16(e + 2);
        break;
      case OP_BUFFER:
      case OP_BUFFER_NEXT: {
        // OP_BUFFER opens a frame and discards leftovers of an unfinished one; OP_BUFFER_NEXT
        // appends to it.
        if (e[7] == OP_BUFFER) port.tx_frame.clear(), port.tx_want_csum = false;
        const uint16_t len = board_le16(e + 4);
        // An upper value of 1 and a low word of 0x2000 give 0x100002000.
        const uint64_t pa = static_cast<uint64_t>(r.upper) << 32 | board_le32(e);
        if (const uint8_t *data = dma(pa, len)) port.tx_frame.insert(port.tx_frame.end(), data, data + len);
        // All four bits of kTxCsum must be set; some of them alone do not request a checksum.
        if ((e[6] & kTxCsum) == kTxCsum) port.tx_want_csum = true;
        if (e[6] & kTxLast) {
          if (port.tx_frame.size() > BOARD_FRAME_MAX) port.tx_frame.resize(BOARD_FRAME_MAX);
          frame_out(m, p, std::move(port.tx_frame));
          // A moved-from vector has no guaranteed content, so it is emptied explicitly.
          port.tx_frame.clear();
          completed = true;
        }
        break;
      }
      default: break;
    }
  }
  // One element covers the whole run, however many frames went out. It carries the index of the
  // next unread element, so everything before that is finished.
  if (completed) status(m, OP_TX_DONE, r.get, 0, p);
}

bool wants(const board_yk_port &port, const uint8_t *dst) {
  static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (port.rx_mode & 0x1) return true;
  if (memcmp(dst, port.station, 6) == 0 || memcmp(dst, bcast, 6) == 0) return true;
  // The low bit of the first byte marks a group address; a unicast address that is not the
  // station's stops here.
  if (!(dst[0] & 1)) return false;
  return (port.rx_mode & 0x2) || (port.hash >> board_yk_hash_bit(dst) & 1);
}

// The buffer elements the receive unit may fill, from its get index on.
struct rx_buffer {
  uint64_t pa;
  uint16_t len;
};

// Register 0x120 gives (0x120 - 0x100) / 4 = 8. Callers keep reg inside the counter range.
uint32_t counter_index(uint32_t reg) { return (reg - MAC_COUNTERS) / 4; }

// ---- Registers ----

void reset_chip(board_yk &m) {
  // Settings, link state, MAC counters and the status list's address and last index survive a chip
  // reset.
  m.source = 0, m.mask = 0, m.hw_mask = 0, m.in_isr = false;
  m.st_active = false, m.st_put = 0;
  for (int p = 0; p < 2; p++) {
    board_yk_port &port = m.port[p];
    // Only autonegotiation stays on; receiver and transmitter are off until the driver enables
    // them.
    port.control = 0x4, port.rx_mode = 0, port.hash = 0;
    memcpy(port.station, port.hwaddr, 6);
    // This also clears the rings' addresses and last indices, so the driver has to program both
    // units again.
    port.rx = {}, port.tx = {};
    port.rx_csum = false;
    port.tx_frame.clear();
  }
  m.resets++;
  update_intx(m);
}

uint32_t mac_status(board_yk &m, int p) {
  board_yk_port &port = m.port[p];
  int speed = port.speed;
  bool full = port.full_duplex;
  // Without autonegotiation the forced bits replace the partner's values. Control 0x18 means code
  // 1 and full duplex; with the link up the result is 1 | 2 | 1 << 2 = 7.
  if (!(port.control & 0x4)) {
    const uint32_t code = (port.control >> 4) & 3;
    speed = code == 0 ? 10 : code == 1 ? 100 : 1000;
    full = (port.control & 0x8) != 0;
  }
  const uint32_t code = speed == 10 ? 0 : speed == 100 ? 1 : 2;
  return (port.link_up ? 1u : 0u) | (full ? 2u : 0u) | code << 2;
}

uint32_t mac_read(board_yk &m, int p, uint32_t off) {
  board_yk_port &port = m.port[p];
  switch (off) {
    case MAC_STATUS:
      // Reading the status acknowledges the port's link interrupt, so this read has a side effect.
      m.source &= ~SRC_PHY[p];
      update_intx(m);
      return mac_status(m, p);
    case MAC_CONTROL: return port.control;
    case MAC_RX_MODE: return port.rx_mode;
    // Address bytes are little-endian in the registers: 00:00:5a:01:02:00 reads as 0x015a0000 here
    // and 0x0002 in MAC_ADDR_HI.
    case MAC_ADDR_LO: return board_le32(port.station);
    case MAC_ADDR_HI: return board_le16(port.station + 4);
    case MAC_HASH_LO: return static_cast<uint32_t>(port.hash);
    case MAC_HASH_HI: return static_cast<uint32_t>(port.hash >> 32);
    default:
      // The bounds keep the index below 0x80, the size of the counter array.
      if (off >= MAC_COUNTERS && off < MAC_COUNTERS_END && off % 4 == 0) return port.counters[counter_index(off)];
      return 0;
  }
}

void mac_write(board_yk &m, int p, uint32_t off, uint32_t v) {
  board_yk_port &port = m.port[p];
  switch (off) {
    case MAC_CONTROL: port.control = v; break;
    case MAC_RX_MODE: port.rx_mode = v; break;
    case MAC_COMMAND:
      if (v & 1) memset(port.counters, 0, sizeof port.counters);
      break;
    case MAC_ADDR_LO: board_put32(port.station, v); break;
    case MAC_ADDR_HI: board_put16(port.station + 4, static_cast<uint16_t>(v)); break;
    // Each half is replaced on its own, so the driver may write the two in either order.
    case MAC_HASH_LO: port.hash = (port.hash & ~0xFFFFFFFFull) | v; break;
    case MAC_HASH_HI: port.hash = (port.hash & 0xFFFFFFFFull) | static_cast<uint64_t>(v) << 32; break;
    default: break;
  }
}

bool unit_of(board_yk &m, uint32_t off, board_yk_ring **r, int *p, bool *tx, uint32_t *reg) {
  // Only fitted ports are searched. The outputs are set only on true: offset 0x06E4 yields port
  // 0's transmit ring and register 0x14.
  for (int i = 0; i < m.nports; i++)
    for (int t = 0; t < 2; t++) {
      const uint32_t base = t ? kTxUnit[i] : kRxUnit[i];
      if (off >= base && off < base + 0x20) {
        *r = t ? &m.port[i].tx : &m.port[i].rx;
        *p = i, *tx = t != 0, *reg = off - base;
        return true;
      }
    }
  return false;
}

uint32_t read_reg(board_yk &m, uint32_t off) {
  // Reads of a vanished device return all ones, and write_reg ignores writes to it.
  if (m.gone) return 0xFFFFFFFF;
  board_yk_ring *r;
  int p;
  bool tx;
  uint32_t reg;
  if (unit_of(m, off, &r, &p, &tx, &reg)) {
    switch (reg) {
      case PF_CTRL: return r->control;
      case PF_LAST: return r->last;
      case PF_GET: return r->get;
      case PF_PUT: return r->put;
      default: return 0;
    }
  }
  for (int i = 0; i < m.nports; i++) {
    const uint32_t base = MAC_BASE + MAC_STRIDE * i;
    if (off >= base && off < base + MAC_STRIDE) return mac_read(m, i, off - base);
    if (off == FIFO_WP + 0x80 * i) return m.fifo_wp[i];
    if (off == FIFO_RP + 0x80 * i) return m.fifo_rp[i];
    if (off == HWADDR + 8 * i) return board_le32(m.port[i].hwaddr);
    if (off == HWADDR + 8 * i + 4) return board_le16(m.port[i].hwaddr + 4);
  }
  switch (off) {
    case CTST: return m.ctst;
    case MAIN_SRC: return m.source;
    case IMSK: return m.mask;
    case HWE_SRC: return 0;
    case HWE_IMSK: return m.hw_mask;
    case ISR_SRC:
      // This read opens the service period: the line drops although no source is cleared. Unlike
      // MAIN_SRC, it returns only unmasked sources.
      m.in_isr = true;
      update_intx(m);
      return m.source & m.mask;
    case CHIP_ID: return m.chip;
    case PORTS: return static_cast<uint32_t>(m.nports);
    case ST_CTRL: return m.st_control;
    case ST_LAST: return m.st_last;
    case ST_PUT: return m.st_put;
    case ST_TIMER: return m.st_timer;
    default: return 0;
  }
}

void write_reg(board_yk &m, uint32_t off, uint32_t v) {
  if (m.gone) return;
  board_yk_ring *r;
  int p;
  bool tx;
  uint32_t reg;
  if (unit_of(m, off, &r, &p, &tx, &reg)) {
    switch (reg) {
      case PF_CTRL: unit_control(*r, v); break;
      case PF_LAST: r->last = v & 0xFFF; break;
      case PF_ADDR_LO: r->addr_lo = v; break;
      case PF_ADDR_HI: r->addr_hi = v; break;
      case PF_PUT:
        // The index is reduced by the current ring size, so PF_LAST has to be written first: with
        // last still 0, every put becomes 0 and the ring looks empty.
        r->put = v % (r->last + 1);
        // Only transmission starts here; new receive buffers are noticed when the next frame is
        // examined.
        if (tx) run_tx(m, p);
        break;
      default: break;
    }
    return;
  }
  for (int i = 0; i < m.nports; i++) {
    const uint32_t base = MAC_BASE + MAC_STRIDE * i;
    if (off >= base && off < base + MAC_STRIDE) return mac_write(m, i, off - base, v);
  }
  switch (off) {
    case CTST:
      m.ctst = v;
      // The reset runs before the LED bits, and ctst keeps the written value through it.
      if (v & 0x1) reset_chip(m);
      if (v & 0x10) m.yellow_led = true;
      if (v & 0x20) m.yellow_led = false;
      break;
    case IMSK:
      m.mask = v;
      update_intx(m);
      break;
    case HWE_IMSK: m.hw_mask = v; break;
    case ISR_END:
      if (v & 2) {
        // Sources still pending and unmasked assert the line again at once.
        m.in_isr = false;
        update_intx(m);
      }
      break;
    case ST_CTRL:
      if (v & PF_RESET_SET) m.st_active = false, m.st_put = 0;
      if (v & PF_OP_ON) m.st_active = true;
      if (v & PF_CLR_IRQ) {
        // Acknowledges all status elements posted so far; the next posted one raises the source
        // again.
        m.source &= ~SRC_STATUS;
        update_intx(m);
      }
      m.st_control = v;
      break;
    case ST_LAST: m.st_last = v & 0xFFF; break;
    case ST_ADDR_LO: m.st_addr_lo = v; break;
    case ST_ADDR_HI: m.st_addr_hi = v; break;
    case ST_PUT: m.st_put = v % (m.st_last + 1); break;
    case ST_TIMER: m.st_timer = v; break;
    default: break;
  }
}

uint32_t bar_read(int bus, int slot, int func, int, uint32_t off) {
  // Offsets round down to a register, so 0x0119 reads CHIP_ID at 0x0118. The lookup may create the
  // model.
  board_yk *m = board_yk_at(bus, slot, func);
  return m == nullptr ? 0xFFFFFFFF : read_reg(*m, off & ~3u);
}
void bar_write(int bus, int slot, int func, int, uint32_t off, uint32_t v) {
  if (board_yk *m = board_yk_at(bus, slot, func)) write_reg(*m, off & ~3u, v);
}

constexpr board_pci_bar_model kBarModel = {claims, bar_read, bar_write};

void advance_links(board_yk &m) {
  const uint64_t now = board_time_ns();
  for (int p = 0; p < m.nports; p++) {
    board_yk_port &port = m.port[p];
    // Events are taken strictly from the front, so one listed behind a later time waits for it.
    // Several due events are applied in turn, and each real change raises the port's source.
    while (!port.link_events.empty() && port.link_events.front().first <= now) {
      if (port.link_up != port.link_events.front().second) raise(m, SRC_PHY[p]);
      port.link_up = port.link_events.front().second;
      port.link_events.erase(port.link_events.begin());
    }
  }
}

// The buffers a frame of `len` bytes takes from the receive ring's get
// index on, and the ring's state after them.
struct rx_gather {
  std::vector<rx_buffer> buffers;
  uint32_t at, upper;
  size_t room = 0;
  bool csum;
  uint16_t starts[2];
};

// Only looks ahead: the ring is left untouched, so rx_ready_for can discard the result while
// board_yk_receive copies it back to consume the elements.
rx_gather gather(const board_yk_port &port, size_t len) {
  const board_yk_ring &r = port.rx;
  rx_gather g;
  g.at = r.get, g.upper = r.upper;
  g.csum = port.rx_csum;
  g.starts[0] = port.csum_start[0], g.starts[1] = port.csum_start[1];
  // Whole buffers are taken: 1514 bytes over 1000-byte buffers use two, with room 2000. Running
  // into put first leaves room below len, which callers test.
  while (g.room < len && g.at != r.put) {
    const uint8_t *e = element(r, g.at);
    g.at = ring_next(r, g.at);
    if (e == nullptr) continue;
    if (e[7] == OP_UPPER_ADDR) g.upper = board_le32(e);
    if (e[7] == OP_RX_CSUM_START) g.csum = true, g.starts[0] = board_le16(e), g.starts[1] = board_le16(e + 2);
    if (e[7] != OP_BUFFER) continue;
    const uint16_t blen = board_le16(e + 4);
    g.buffers.push_back({static_cast<uint64_t>(g.upper) << 32 | board_le32(e), blen});
    g.room += blen;
  }
  return g;
}

// Whether the port takes the next frame of `len` bytes off its cable now:
// a port that receives nothing takes (and drops) every frame; a receiving
// one only when its ring holds buffers for the frame. Until then the frame
// waits on the cable's port, as in the controller's FIFO.
bool rx_ready_for(const board_yk_port &port, size_t len) {
  const board_yk_ring &r = port.rx;
  if (!(port.control & 0x1) || !r.active || !port.link_up) return true;
  // Uses the padded size, since board_check pads before delivery: a 42-byte frame needs room for
  // 60.
  return gather(port, std::max(len, kMinFrame)).room >= std::max(len, kMinFrame);
}

void board_check(uint64_t) {
  uint8_t *buf = board_frame_buffer();
  for (auto &[key, m] : models) {
    // Due link changes come first, so the frames below are judged against the current link state.
    advance_links(*m);
    for (int p = 0; p < m->nports; p++) {
      const int wire = m->port[p].wire;
      if (wire < 0) continue;
      if (m->port[p].tx_held) run_tx(*m, p);
      while (size_t next = board_frameport_next(wire)) {
        if (!rx_ready_for(m->port[p], next)) break;
        size_t n = board_frameport_recv(wire, buf, BOARD_FRAME_MAX);
        // A cable carries no runts: a sender pads its frame to the minimum
        // (a TAP or socket hands frames over as the stack built them).
        if (n < kMinFrame) memset(buf + n, 0, kMinFrame - n), n = kMinFrame;
        (void)board_yk_receive(m.get(), p, buf, n);
      }
    }
  }
}

// Settings are read again when each model is recreated, so no pointer from board_yk_at may be kept
// across a power-on.
void power_on() { models.clear(); }

// The initializer runs for its registrations during static initialization; the value itself is not
// used.
[[maybe_unused]] const bool registered = [] {
  board_pci_bar_register(&kBarModel);
  board_power_on_register(power_on);
  board_timer_register(board_check);
  return true;
}();

void load_port(board_yk &m, int p) {
  board_yk_port &port = m.port[p];
  const std::string n = std::to_string(p);
  // The default turns into -1, meaning no cable; numbers beyond the last frame port end up the
  // same below.
  port.wire = static_cast<int>(setting_u32(m, "wire." + n, 0xFFFFFFFF));
  if (port.wire >= BOARD_FRAMEPORTS) port.wire = -1;
  // Later sources override earlier ones: this built-in address, then the wire's own, then the mac
  // setting. Bus 0, slot 3, port 1 gives 00:00:5a:00:03:01.
  uint8_t mac[6] = {0x00, 0x00, 0x5a, static_cast<uint8_t>(m.bus), static_cast<uint8_t>(m.slot), static_cast<uint8_t>(p)};
  if (port.wire >= 0 && board_frameport_present(port.wire)) board_frameport_mac(port.wire, mac);
  if (const char *s = setting(m, "mac." + n)) {
    unsigned b[6];
    if (sscanf(s, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
      board_fail("board: %s is not an Ethernet address", setting_name(m, "mac." + n).c_str());
    for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(b[i]);
  }
  memcpy(port.hwaddr, mac, 6);
  memcpy(port.station, mac, 6);
  port.control = 0x4;
  port.speed = static_cast<int>(setting_u32(m, "speed." + n, 1000));
  if (port.speed != 10 && port.speed != 100 && port.speed != 1000)
    board_fail("board: %s must be 10, 100 or 1000", setting_name(m, "speed." + n).c_str());
  const char *duplex = setting(m, "duplex." + n);
  port.full_duplex = duplex == nullptr || strcmp(duplex, "half") != 0;
  port.link_up = true;
  if (const char *l = setting(m, "link." + n)) {
    // A schedule starts with the link down, so up@500 keeps it down until that event is due.
    port.link_up = false;
    port.link_events = board_link_schedule(setting_name(m, "link." + n).c_str(), l);
  }
}

}  // namespace

void *(*board_yk_dma)(uint64_t pa, size_t len) = board_phys;

int board_yk_hash_bit(const uint8_t addr[6]) {
  uint32_t crc = 0xFFFFFFFF;
  for (int i = 0; i < 6; i++) {
    crc ^= addr[i];
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
  }
  // The low six bits of the inverted, bit-reflected Ethernet CRC give a bit number from 0 to 63.
  return static_cast<int>(~crc & 63);
}

board_yk *board_yk_at(int bus, int slot, int func) {
  auto key = std::make_tuple(bus, slot, func);
  if (auto it = models.find(key); it != models.end()) return it->second.get();
  const uint16_t vendor = static_cast<uint16_t>(board_pci_cfg(bus, slot, func, 0, 2));
  const uint16_t device = static_cast<uint16_t>(board_pci_cfg(bus, slot, func, 2, 2));
  if (!claims(vendor, device)) return nullptr;
  // Value initialization zeroes the plain fields, so indices, counters and the fault flag need no
  // setup.
  auto m = std::make_unique<board_yk>();
  // These must be set before any setting is read, because setting_name builds the key from them.
  m->bus = bus, m->slot = slot, m->func = func;
  m->vendor = vendor, m->device = device;
  m->chip = static_cast<uint8_t>(setting_u32(*m, "chip", default_chip(vendor, device)));
  m->nports = static_cast<int>(setting_u32(*m, "ports", 1));
  if (m->nports != 1 && m->nports != 2) board_fail("board: %s must be 1 or 2", setting_name(*m, "ports").c_str());
  // Both ports are loaded even on a one-port chip; the loops over nports leave the second one
  // idle.
  for (int p = 0; p < 2; p++) load_port(*m, p);
  board_yk *raw = m.get();
  models[key] = std::move(m);
  return raw;
}

bool board_yk_receive(board_yk *m, int p, const uint8_t *frame, size_t len, bool crc_error) {
  if (p < 0 || p >= m->nports) return false;
  board_yk_port &port = m->port[p];
  board_yk_ring &r = port.rx;
  // The length test must precede wants, which reads the six destination bytes. Frames refused here
  // do not count as dropped.
  if (!(port.control & 0x1) || !r.active || !port.link_up || len < 14 || !wants(port, frame)) return false;
  rx_gather g = gather(port, len);
  std::vector<rx_buffer> &buffers = g.buffers;
  const uint32_t at = g.at, upper = g.upper;
  const bool csum = g.csum;
  const uint16_t *starts = g.starts;
  if (g.room < len) {
    port.counters[counter_index(CNT_RX_OVERFLOW)]++;
    port.rx_dropped++;
    return false;
  }
  // The frame fits, so the look-ahead becomes the ring's real state. The overflow return above
  // leaves the ring as it was.
  r.get = at, r.upper = upper;
  port.rx_csum = csum;
  port.csum_start[0] = starts[0], port.csum_start[1] = starts[1];
  size_t done = 0;
  for (const rx_buffer &b : buffers) {
    // The last buffer may be filled in part: 1514 bytes over two 1000-byte buffers copy 1000 and
    // then 514.
    const size_t n = std::min<size_t>(b.len, len - done);
    if (uint8_t *data = dma(b.pa, n)) memcpy(data, frame + done, n);
    done += n;
  }
  static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The length sits in the upper half and flags in the lower: a good 60-byte broadcast gives
  // 0x003C0300.
  uint32_t word = static_cast<uint32_t>(len & 0xFFFF) << 16;
  if (crc_error)
    word |= 0x2;
  else
    word |= 0x100;
  // Tested before the group bit, which a broadcast address also has set.
  if (memcmp(frame, bcast, 6) == 0)
    word |= 0x200;
  else if (frame[0] & 1)
    word |= 0x400;
  port.counters[counter_index(crc_error ? CNT_RX_FCS : CNT_RX_OK)]++;
  port.rx_count++;
  const std::vector<uint8_t> f(frame, frame + len);
  uint32_t sums = 0;
  if (csum) {
    // A start offset at or past the frame's end yields 0 instead of reading beyond it.
    auto sum_from = [&](uint16_t start) { return start < len ? fold(sum16(f, start)) : uint16_t{0}; };
    sums = static_cast<uint32_t>(sum_from(starts[0])) | static_cast<uint32_t>(sum_from(starts[1])) << 16;
  }
  // Every received frame takes three elements: its checksums, its status
  // and its time stamp.
  status(*m, OP_RX_CSUMS, sums, 0, p);
  status(*m, OP_RX_FRAME, word, static_cast<uint16_t>(len), p);
  status(*m, OP_RX_STAMP, 0, 0, p);
  // The result says the buffers were used; it stays true even if post_status had to drop some of
  // the elements.
  return true;
}

void board_yk_set_link(board_yk *m, int p, bool up) {
  board_yk_port &port = m->port[p];
  // Drops the remaining schedule, so no later event overrides the state set here.
  port.link_events.clear();
  // Compared before the assignment, so setting the current state again raises nothing. The port
  // index is not checked and must be 0 or 1.
  if (port.link_up != up) raise(*m, SRC_PHY[p]);
  port.link_up = up;
}

void board_yk_post_status(board_yk *m, const uint8_t element[8]) { post_status(*m, element); }
