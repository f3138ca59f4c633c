// The board's 8255x controllers: the control and status registers in both
// windows, the command and receive units over board memory, the statistics
// dump, the serial EEPROM and the PHY. See board_fxp.h for the settings.

#include "board_fxp.h"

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

constexpr uint16_t kVendor = 0x8086, kIch5 = 0x1051;
// How many sent frames tx_frames keeps; at the 65th, frame_out drops the oldest.
constexpr size_t kKeptFrames = 64;

// The device ids the controller family answers to, the ICH5 LAN included.
constexpr uint16_t kIds[] = {0x1029, 0x1030, 0x1031, 0x1032, 0x1033, 0x1034, 0x1035, 0x1036, 0x1037,
                             0x1038, 0x1039, 0x103a, 0x103b, 0x103c, 0x103d, 0x103e, 0x1050, 0x1051,
                             0x1059, 0x1064, 0x1068, 0x1069, 0x1092, 0x1209, 0x1229, 0x2449, 0x27dc};

// Register offsets and bits.
constexpr uint32_t SCB_STATUS = 0, SCB_ACK = 1, SCB_CMD = 2, SCB_INTR = 3, SCB_GP = 4, SCB_PORT = 8,
                   SCB_EEPROM = 14, SCB_MDI = 16, SCB_FC = 25;
// Directions are the EEPROM's: DI carries bits into it, DO carries them out. csr_read computes DO,
// so a DO value the driver writes has no effect on reads.
constexpr uint16_t EE_SK = 0x1, EE_CS = 0x2, EE_DI = 0x4, EE_DO = 0x8;
constexpr uint8_t ACK_RNR = 0x10, ACK_CNA = 0x20, ACK_FR = 0x40, ACK_CX = 0x80;
constexpr uint16_t CB_C = 0x8000, CB_OK = 0x2000, CB_EL = 0x8000, CB_S = 0x4000, CB_I = 0x2000;
constexpr uint16_t RFD_CRC = 0x0800;
// Statistics words.
constexpr int ST_TX_GOOD = 0, ST_RX_GOOD = 9, ST_RX_CRC = 10, ST_RX_RESOURCE = 12;

bool claims(uint16_t vendor, uint16_t device) {
  return vendor == kVendor && std::find(std::begin(kIds), std::end(kIds), device) != std::end(kIds);
}

// Models are made on first access by board_fxp_at and owned here until power_on clears the map, so
// a plain pointer to one is good until then.
std::map<std::tuple<int, int, int>, std::unique_ptr<board_fxp>> models;

std::string setting_name(const board_fxp &m, const char *name) {
  return board_pci_setting_name("fxp", m.bus, m.slot, m.func, name);
}
const char *setting(const board_fxp &m, const char *name) { return board_setting(setting_name(m, name).c_str()); }
uint32_t setting_u32(const board_fxp &m, const char *name, uint32_t dflt) {
  return static_cast<uint32_t>(board_setting_u64(setting_name(m, name).c_str(), dflt));
}


// The line is a level worked out from the latched causes and mask bit 0, so this must run after
// every change to ack or intmask. A cause raised while masked stays in ack and asserts the line
// once the mask is cleared.
void update_intx(board_fxp &m) { board_pci_intx(m.bus, m.slot, m.func, m.ack != 0 && !(m.intmask & 1)); }

void raise(board_fxp &m, uint8_t cause) {
  m.ack |= cause;
  update_intx(m);
}

// ---- The PHY ----

void phy_reset(board_fxp &m) {
  memset(m.phy, 0, sizeof m.phy);
  m.phy[0] = 0x3000;  // autonegotiation enabled, 100 Mb/s
  m.phy[1] = 0x7809;
  m.phy[2] = 0x02A8, m.phy[3] = 0x0150;
  m.phy[4] = 0x01E1;
}

// Register 1's link bit and register 16's speed and duplex follow the
// partner; a forced control register chooses them itself.
void phy_refresh(board_fxp &m) {
  // Link (bit 2) and autonegotiation complete (bit 5) come and go together.
  m.phy[1] = static_cast<uint16_t>((m.phy[1] & ~0x0024) | (m.link_up ? 0x0024 : 0));
  bool hundred = m.speed == 100, full = m.full_duplex;
  // With autonegotiation (bit 12) off, bits 13 and 8 of the control register decide: 0x2100 gives
  // 100 Mb/s full duplex and sets both low bits of register 16, while 0x0000 clears them whatever
  // the partner's settings are.
  if (!(m.phy[0] & 0x1000)) hundred = (m.phy[0] & 0x2000) != 0, full = (m.phy[0] & 0x0100) != 0;
  m.phy[16] = static_cast<uint16_t>((m.phy[16] & ~0x3) | (hundred ? 0x2 : 0) | (full ? 0x1 : 0));
}

// Applies the scheduled link changes that have come due, in list order, stopping at the first one
// still in the future. It runs on MDI accesses, so a change shows when the driver next touches the
// PHY.
void advance_link(board_fxp &m) {
  const uint64_t now = board_time_ns();
  while (!m.link_events.empty() && m.link_events.front().first <= now) {
    m.link_up = m.link_events.front().second;
    m.link_events.erase(m.link_events.begin());
  }
  phy_refresh(m);
}

// Carries out an MDI command within the register write and sets the ready bit (28) at once, so a
// driver polling for it succeeds on its first read. With the link up and register 1 still at its
// reset bits, reading it with 0x08010000 leaves 0x1801782D.
void mdi_write(board_fxp &m, uint32_t v) {
  const uint32_t reg = (v >> 16) & 0x1F, op = (v >> 26) & 3;
  advance_link(m);
  if (op == 1) {
    uint16_t value = static_cast<uint16_t>(v);
    // Logged before the reset handling below, so the record holds the value as the driver wrote
    // it.
    m.phy_writes.push_back(reg << 16 | value);
    if (reg == 0 && (value & 0x8000)) {
      phy_reset(m);
      // Storing the reset contents instead of the written value makes the reset bit read back as
      // clear, so the reset looks finished immediately.
      value = m.phy[0];
    }
    // Registers 1 and 16 are status that phy_refresh derives; a write to them is logged but does
    // not change them.
    if (reg != 1 && reg != 16) m.phy[reg] = value;
    phy_refresh(m);
    m.mdi = (v & 0x0FFFFFFF) | 0x10000000;
  } else if (op == 2) {
    m.mdi = (v & 0x0FFF0000) | 0x10000000 | m.phy[reg];
  } else {
    m.mdi = v | 0x10000000;
  }
}

// ---- The EEPROM (Microwire) ----

void ee_complete_write(board_fxp &m) {
  if (m.ee_write_pending && m.ee_ewen && m.ee_write_addr < m.words.size()) {
    m.words[m.ee_write_addr] = m.ee_write_data;
    m.ee_writes++;
  }
  m.ee_write_pending = false;
}

// One bit clocked in on the rising edge: the start bit and two opcode
// bits, the address, and for a write 16 data bits.
void ee_bit(board_fxp &m, bool di) {
  // While a word is being read out, clocks shift it out highest bit first and the input is
  // ignored. With 6 address bits, clocks 1 to 9 take the command, the ninth puts out the dummy
  // zero, and clocks 10 to 25 give bits 15 to 0.
  if (m.ee_out_bits > 0) {
    m.ee_out_bits--;
    m.ee_dout = (m.ee_out >> m.ee_out_bits) & 1;
    return;
  }
  m.ee_in = m.ee_in << 1 | (di ? 1 : 0);
  m.ee_nin++;
  if (m.ee_nin < 3) return;
  // The three bits include the start bit: 6 is start plus 10, 5 is start plus 01, 4 is start plus
  // 00.
  const uint32_t opcode = (m.ee_in >> (m.ee_nin - 3)) & 7;
  const int addr_bits = m.ee_nin - 3;
  if (opcode == 6) {  // read
    // The output stays high until the last address bit and then falls, so a driver can learn the
    // address width by counting the bits it sent before the zero.
    m.ee_dout = true;
    if (addr_bits == m.ee_bits) {
      const uint32_t addr = m.ee_in & ((1u << m.ee_bits) - 1);
      m.ee_dout = false;  // the dummy zero
      m.ee_out = addr < m.words.size() ? m.words[addr] : 0xFFFF;
      m.ee_out_bits = 16;
    }
  } else if (opcode == 5) {  // write: address, then the data
    // The word is held here, not stored; it reaches the array when the driver drops chip select.
    // With 8 address bits the whole command is 27 bits.
    if (addr_bits == m.ee_bits + 16) {
      m.ee_write_addr = (m.ee_in >> 16) & ((1u << m.ee_bits) - 1);
      m.ee_write_data = static_cast<uint16_t>(m.ee_in);
      m.ee_write_pending = true;
    }
  } else if (opcode == 4 && addr_bits == 2) {  // EWEN 11, EWDS 00
    const uint32_t sub = m.ee_in & 3;
    if (sub == 3) m.ee_ewen = true;
    if (sub == 0) m.ee_ewen = false;
  }
}

// Each control write is one step of the bit-banged bus: dropping chip select ends a command and
// commits a pending write, raising it starts a new one. The write enable survives deselection, so
// EWEN and the write may be separate commands.
void ee_write(board_fxp &m, uint16_t v) {
  const bool cs = v & EE_CS, sk = v & EE_SK;
  if (!cs) {
    if (m.ee_selected) ee_complete_write(m);
    m.ee_selected = false;
    m.ee_clock = false;
    m.ee_dout = true;
    m.eectl = v;
    return;
  }
  if (!m.ee_selected) {
    m.ee_selected = true;
    // Forgets any command or read that was cut short, so stale bits cannot shift the new command's
    // opcode.
    m.ee_nin = 0, m.ee_in = 0, m.ee_out_bits = 0;
    m.ee_dout = true;  // ready: a write completes at once
  }
  // Acts on the rising edge alone; repeating a write with the clock still high must not count the
  // bit twice.
  if (sk && !m.ee_clock) ee_bit(m, (v & EE_DI) != 0);
  m.ee_clock = sk;
  m.eectl = v;
}

// ---- Command unit ----

uint8_t *dma(uint64_t pa, size_t len) { return static_cast<uint8_t *>(board_fxp_dma(pa, len)); }

bool loopback(const board_fxp &m) { return (m.config[10] & 0xC0) != 0 || (m.phy[0] & 0x4000) != 0; }

// The extended descriptor is 32 bytes and needs both a revision of 12 or more and bit 5 of
// configuration byte 7. Received data starts right behind the descriptor, so this also fixes the
// data's address.
size_t rfd_size(const board_fxp &m) { return m.revision >= 12 && (m.config[7] & 0x20) ? 32 : 16; }

// The frame is moved into tx_frames last, since the wire and the loopback still read it before
// that.
void frame_out(board_fxp &m, std::vector<uint8_t> frame) {
  m.tx_count++;
  m.stats[ST_TX_GOOD]++;
  if (m.device == kIch5 && board_fxp_switch_out != nullptr)
    board_fxp_switch_out(&m, frame);
  else if (m.wire >= 0)
    (void)board_frameport_send(m.wire, frame.data(), frame.size());
  if (loopback(m)) (void)board_fxp_receive(&m, frame.data(), frame.size());
  if (m.tx_frames.size() == kKeptFrames) m.tx_frames.erase(m.tx_frames.begin());
  m.tx_frames.push_back(std::move(frame));
}

// Whether the frame's way out takes it now: a busy wire holds the command
// unit at the block.
bool wire_ready(board_fxp &m, const std::vector<uint8_t> &frame) {
  if (m.device == kIch5 && board_fxp_switch_out != nullptr)
    return board_fxp_switch_ready == nullptr || board_fxp_switch_ready(&m, frame);
  return m.wire < 0 || board_frameport_send_ready(m.wire);
}

// A transmit block: the buffer descriptors of its array (flexible mode),
// or the data behind the block (simplified mode). False, with nothing
// sent, while the wire cannot take the frame.
bool transmit(board_fxp &m, uint32_t addr, const uint8_t *b, uint16_t command) {
  std::vector<uint8_t> frame;
  const uint32_t tbd = board_le32(b + 8);
  // The top two bits are flags, not length: 0x803C means 60 bytes behind the block.
  const uint16_t count = board_le16(b + 12) & 0x3FFF;
  if ((command & 0x8) && tbd != 0xFFFFFFFF) {
    const int n = b[15];
    for (int i = 0; i < n; i++) {
      const uint8_t *d = dma(tbd + 8u * i, 8);
      if (d == nullptr) return true;
      const uint32_t len = board_le32(d + 4) & 0x7FFF;
      const uint8_t *data = dma(board_le32(d), len);
      if (data == nullptr) return true;
      frame.insert(frame.end(), data, data + len);
    }
  } else if (const uint8_t *data = dma(addr + 16, count)) {
    frame.assign(data, data + count);
  }
  if (frame.size() > BOARD_FRAME_MAX) frame.resize(BOARD_FRAME_MAX);
  if (!wire_ready(m, frame)) return false;
  frame_out(m, std::move(frame));
  return true;
}

// Runs one block: false when it is a transmit the wire cannot take yet.
bool execute(board_fxp &m, uint32_t addr, uint8_t *b, uint16_t command) {
  switch (command & 7) {
    case 0: break;
    case 1:
      memcpy(m.ia, b + 8, 6);
      m.ia_setups++;
      break;
    case 2: {
      const uint8_t *c = b + 8;
      // The first byte gives the count in its low six bits, kept within 8 to 32: 22 copies 22
      // bytes, 0 copies 8. Configuration bytes past the count keep their earlier values.
      const int n = std::clamp(c[0] & 0x3F, 8, 32);
      memcpy(m.config, c, static_cast<size_t>(n));
      m.configures++;
      break;
    }
    case 3: {
      const uint16_t bytes = board_le16(b + 8) & 0x3FFF;
      // The new list replaces the old one, even when it is empty or unmapped. A partial address at
      // the end is ignored: 20 bytes give three addresses.
      m.multicast.clear();
      const uint8_t *list = dma(addr + 10, bytes);
      for (uint16_t i = 0; list != nullptr && i + 6 <= bytes; i += 6) m.multicast.emplace_back(list + i, list + i + 6);
      m.mc_setups++;
      break;
    }
    case 4:
    case 5:  // any transmit form
    case 6:
    case 7: return transmit(m, addr, b, command);
  }
  return true;
}

// Runs blocks from cu_next until one ends the list or suspends the unit,
// or the wire holds a transmit block (the unit stays active there, the
// block not completed, and goes on at a later window: wire_check).
void run_cu(board_fxp &m) {
  // This run is itself the retry; the flag is set again below if the wire still refuses.
  m.cu_wire_wait = false;
  if (m.cu_stalled) {
    m.cu_state = 2;
    return;
  }
  m.cu_state = 2;
  // The bound stops a ring of blocks with neither an end nor a suspend bit from looping forever
  // inside one register write; after 1024 blocks the unit goes idle.
  for (int guard = 0; guard < 1024; guard++) {
    uint8_t *b = dma(m.cu_next, 16);
    if (b == nullptr) break;
    // The IP-parse form needs rewriting before execute, which looks at the low three bits: op 9
    // would look like op 1, the address setup. 0x2009 becomes 0x200C, a transmit with the
    // flexible-mode bit, and keeps its interrupt bit.
    const uint16_t command = board_le16(b + 2);
    const uint32_t link = board_le32(b + 4);
    // Transmit blocks of the IP-parse form (op 9) carry op bits 1 and 8.
    if (!execute(m, m.cu_next, b, (command & 0xF) == 9 ? static_cast<uint16_t>((command & ~0xFu) | 0xC) : command)) {
      // cu_next still points at this block and its status is untouched, so wire_check can run it
      // again.
      m.cu_wire_wait = true;
      return;
    }
    // Completion is written before any interrupt is raised, so a driver answering the interrupt
    // finds the block done.
    board_put16(b, CB_C | CB_OK);
    if (command & CB_I) raise(m, ACK_CX);
    // The end bit is tested before the suspend bit, so a block with both leaves the unit idle, and
    // a resume then does nothing; the driver must issue a start.
    if (command & CB_EL) {
      m.cu_state = 0;
      raise(m, ACK_CNA);
      return;
    }
    if (command & CB_S) {
      m.cu_state = 1;
      // The link is saved now, so resume_cu begins with the following block and does not repeat
      // this one.
      m.cu_next = link;
      raise(m, ACK_CNA);
      return;
    }
    m.cu_next = link;
  }
  m.cu_state = 0;
}

// A suspended unit goes on with the block its last one links to; a block
// that still carries the suspend bit stops it again.
void resume_cu(board_fxp &m) {
  // A resume sent to an idle or active unit is ignored.
  if (m.cu_state != 1) return;
  uint8_t *b = dma(m.cu_next, 16);
  if (b == nullptr) return;
  // A completed block has already run, and running it again would send its frame twice. The unit
  // stays suspended, so a later resume can try again.
  if (board_le16(b) & CB_C) return;  // nothing new linked yet
  run_cu(m);
}

void dump_stats(board_fxp &m, bool reset) {
  uint8_t *d = dma(m.dump_addr, 68);
  if (d == nullptr) return;
  for (int i = 0; i < 16; i++) board_put32(d + 4 * i, m.stats[i]);
  // The word behind the 16 counters tells a polling driver that the dump is done and which kind it
  // was, so it is written after them. The counters are cleared only once they have been copied.
  board_put32(d + 64, reset ? 0xA007 : 0xA005);
  if (reset) memset(m.stats, 0, sizeof m.stats);
  m.dumps++;
}

// The byte holds two commands, receive in the low three bits and command unit in the high four,
// run in that order. Both take their argument from the general pointer, which must therefore be
// written first: 0x66 loads both bases from it.
void command(board_fxp &m, uint8_t v) {
  const uint8_t cuc = v & 0xF0, ruc = v & 0x07;
  switch (ruc) {
    case 1:
      m.ru_next = m.ru_base + m.gp;
      m.ru_state = 1;
      break;
    case 6: m.ru_base = m.gp; break;
    default: break;
  }
  switch (cuc) {
    case 0x10:
      m.cu_next = m.cu_base + m.gp;
      run_cu(m);
      break;
    case 0x20: resume_cu(m); break;
    case 0x40: m.dump_addr = m.gp; break;
    case 0x50: dump_stats(m, false); break;
    case 0x60: m.cu_base = m.gp; break;
    case 0x70: dump_stats(m, true); break;
    default: break;
  }
  // The command has finished by now, so a driver waiting for the byte to read zero goes on at
  // once.
  m.cmd_byte = 0;
}

// Stops both units, and clears the wire wait so that wire_check does not restart a held block.
// Bases, configuration, statistics and latched causes stay as they were.
void selective_reset(board_fxp &m) {
  m.cu_state = m.ru_state = 0;
  m.cu_wire_wait = false;
  m.selective_resets++;
}

// ---- Register windows ----

uint32_t csr_read(board_fxp &m, uint32_t off, int width) {
  // A device that has gone reads as all ones, as an absent PCI device does.
  if (m.gone) return 0xFFFFFFFF;
  auto byte = [&](uint32_t o) -> uint8_t {
    switch (o) {
      case SCB_STATUS: return static_cast<uint8_t>(m.cu_state << 6 | m.ru_state << 2);
      case SCB_ACK: return m.ack;
      case SCB_CMD: return m.cmd_byte;
      case SCB_INTR: return m.intmask;
      case 4: case 5: case 6: case 7: return static_cast<uint8_t>(m.gp >> (8 * (o - 4)));
      case SCB_EEPROM: return static_cast<uint8_t>((m.eectl & ~EE_DO) | (m.ee_selected && m.ee_dout ? EE_DO : 0));
      case SCB_EEPROM + 1: return 0;
      case 16: case 17: case 18: case 19: return static_cast<uint8_t>(m.mdi >> (8 * (o - 16)));
      case SCB_FC: return 0;
      default: return 0;
    }
  };
  uint32_t v = 0;
  // Registers are put together byte by byte, lowest first, so any width works: a 16-bit read at 0
  // has the status in bits 0 to 7 and the causes in bits 8 to 15.
  for (int i = 0; i < width; i++) v |= static_cast<uint32_t>(byte(off + i)) << (8 * i);
  return v;
}

void csr_write(board_fxp &m, uint32_t off, int width, uint32_t v) {
  if (m.gone) return;
  if (off == SCB_GP && width == 4) {
    m.gp = v;
    return;
  }
  if (off == SCB_PORT && width == 4) {
    if ((v & 0xF) == 2 || (v & 0xF) == 0) selective_reset(m);
    return;
  }
  if (off == SCB_MDI && width == 4) {
    mdi_write(m, v);
    return;
  }
  if (off == SCB_EEPROM) {
    ee_write(m, static_cast<uint16_t>(v));
    return;
  }
  // The SCB's bytes, one at a time, lowest first.
  for (int i = 0; i < width; i++) {
    // The order matters: a 16-bit 0x0150 at offset 2 first runs the statistics dump and then masks
    // the interrupt, so a command acts under the old mask.
    const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    switch (off + i) {
      case SCB_ACK:
        // Writing a one clears that cause. With 0xA0 latched, writing 0x80 leaves 0x20, and an
        // unmasked line stays raised.
        m.ack = static_cast<uint8_t>(m.ack & ~b);
        update_intx(m);
        break;
      case SCB_CMD: command(m, b); break;
      case SCB_INTR:
        m.intmask = b;
        update_intx(m);
        break;
      case 4: case 5: case 6: case 7: {
        const int shift = 8 * static_cast<int>(off + i - 4);
        m.gp = (m.gp & ~(0xFFu << shift)) | static_cast<uint32_t>(b) << shift;
        break;
      }
      default: break;
    }
  }
}

// The BAR number is ignored, since the windows show the same registers. The lookup may create the
// model on this first access.
uint32_t bar_read_w(int bus, int slot, int func, int, uint32_t off, int width) {
  board_fxp *m = board_fxp_at(bus, slot, func);
  return m == nullptr ? 0xFFFFFFFF : csr_read(*m, off, width);
}
uint32_t bar_read(int bus, int slot, int func, int bar, uint32_t off) { return bar_read_w(bus, slot, func, bar, off, 4); }
void bar_write_w(int bus, int slot, int func, int, uint32_t off, int width, uint32_t v) {
  if (board_fxp *m = board_fxp_at(bus, slot, func)) csr_write(*m, off, width, v);
}
void bar_write(int bus, int slot, int func, int bar, uint32_t off, uint32_t v) {
  bar_write_w(bus, slot, func, bar, off, 4, v);
}

constexpr board_pci_bar_model kBarModel = {claims, bar_read, bar_write, bar_read_w, bar_write_w};

constexpr int kIoBar = 0x14;
constexpr uint32_t kIoSize = 64;

// Finds the function that decodes a port, then checks that it is one of ours and that the port
// lies in its register window; with the base at 0xC000, port 0xC002 gives offset 2. A base of 0
// counts as unassigned. The offset may be left unset when null is returned, so callers test the
// pointer first.
board_fxp *io_owner(uint16_t port, uint32_t *at) {
  int bus, slot, func;
  if (!board_pci_io_owner(port, &bus, &slot, &func)) return nullptr;
  if (!claims(static_cast<uint16_t>(board_pci_cfg(bus, slot, func, 0, 2)),
              static_cast<uint16_t>(board_pci_cfg(bus, slot, func, 2, 2))))
    return nullptr;
  const uint32_t base = board_pci_io_base(bus, slot, func, kIoBar);
  if (base == 0 || port < base || port >= base + kIoSize) return nullptr;
  *at = port - base;
  return board_fxp_at(bus, slot, func);
}

bool io_decodes(uint16_t port) {
  uint32_t at;
  return io_owner(port, &at) != nullptr;
}

uint32_t io_in(uint16_t port, int width) {
  uint32_t at;
  board_fxp *m = io_owner(port, &at);
  return m == nullptr ? 0xFFFFFFFF : csr_read(*m, at, width);
}

void io_out(uint16_t port, int width, uint32_t v) {
  uint32_t at;
  if (board_fxp *m = io_owner(port, &at)) csr_write(*m, at, width, v);
}

// Claims the whole port range because the window's base comes from configuration space; io_decodes
// narrows it to the ports a controller answers at the moment.
constexpr board_port_model kIoModel = {0x0000, 0xFFFF, io_in, io_out, io_decodes};

void wire_check(uint64_t) {
  uint8_t *buf = board_frame_buffer();
  for (auto &[key, m] : models) {
    // Goes on with a transmit block the wire refused earlier. It comes before the wire test
    // because a controller without a wire may be held by the switch.
    if (m->cu_wire_wait && m->cu_state == 2) run_cu(*m);
    if (m->wire < 0) continue;
    // After the last descriptor is used (state 2), frames stay in the port until the driver
    // restarts the unit. An idle unit does take them, and board_fxp_receive counts them as lost
    // for want of resources.
    while (board_frameport_next(m->wire) != 0 && board_fxp_rx_ready(m.get())) {
      size_t n = board_frameport_recv(m->wire, buf, BOARD_FRAME_MAX);
      (void)board_fxp_receive(m.get(), buf, n);
    }
  }
}

// Drops all models with their EEPROM contents; the next access builds them afresh from the
// settings.
void power_on() { models.clear(); }

// Its initializer registers the model at program start; the variable exists for that side effect.
[[maybe_unused]] const bool registered = [] {
  board_pci_bar_register(&kBarModel);
  board_port_register(&kIoModel);
  board_power_on_register(power_on);
  board_timer_register(wire_check);
  return true;
}();

// Needs wire, slot and func set first, since the address defaults come from them. The mac setting
// wins over the frame port's address, which wins over the one built from slot and function.
void load_eeprom(board_fxp &m) {
  m.ee_bits = static_cast<int>(setting_u32(m, "eeprom.bits", 6));
  if (m.ee_bits != 6 && m.ee_bits != 8) board_fail("board: %s must be 6 or 8", setting_name(m, "eeprom.bits").c_str());
  m.words.assign(size_t{1} << m.ee_bits, 0xFFFF);
  // A blank EEPROM keeps every word at 0xFFFF, with no address and no checksum.
  if (setting_u32(m, "eeprom.blank", 0) != 0) return;
  uint8_t mac[6] = {0x00, 0xa0, 0xc9, 0x00, static_cast<uint8_t>(m.slot), static_cast<uint8_t>(m.func)};
  if (m.wire >= 0 && board_frameport_present(m.wire)) board_frameport_mac(m.wire, mac);
  if (const char *s = setting(m, "mac")) {
    unsigned b[6];
    if (sscanf(s, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
      board_fail("board: %s is not an Ethernet address", setting_name(m, "mac").c_str());
    for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(b[i]);
  }
  // The lower-numbered byte goes in the low half: 00:a0:c9:00:03:00 is stored as 0xA000, 0x00C9,
  // 0x0003.
  for (int i = 0; i < 3; i++) m.words[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
  m.words[6] = static_cast<uint16_t>(setting_u32(m, "phy", 0x0701));
  m.words[10] = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < m.words.size(); i++) sum = static_cast<uint16_t>(sum + m.words[i]);
  // Makes all words add up to 0xBABA modulo 65536. The unused 0xFFFF words count too, so any word
  // set after this point would break the sum.
  m.words.back() = static_cast<uint16_t>(0xBABA - sum);
}

}  // namespace

void *(*board_fxp_dma)(uint64_t pa, size_t len) = board_phys;
void (*board_fxp_switch_out)(board_fxp *m, const std::vector<uint8_t> &frame);
bool (*board_fxp_switch_ready)(board_fxp *m, const std::vector<uint8_t> &frame);

// Sees only models that have already been accessed; of several with the same id, the lowest bus,
// slot and function wins.
board_fxp *board_fxp_find(uint16_t device) {
  for (auto &[key, m] : models)
    if (m->device == device) return m.get();
  return nullptr;
}

board_fxp *board_fxp_at(int bus, int slot, int func) {
  auto key = std::make_tuple(bus, slot, func);
  if (auto it = models.find(key); it != models.end()) return it->second.get();
  const uint16_t vendor = static_cast<uint16_t>(board_pci_cfg(bus, slot, func, 0, 2));
  const uint16_t device = static_cast<uint16_t>(board_pci_cfg(bus, slot, func, 2, 2));
  if (!claims(vendor, device)) return nullptr;
  auto m = std::make_unique<board_fxp>();
  m->bus = bus, m->slot = slot, m->func = func;
  m->device = device;
  m->revision = static_cast<uint8_t>(board_pci_cfg(bus, slot, func, 8, 1));
  // The default turns into -1, which means no wire; unit numbers past the last port end up the
  // same.
  m->wire = static_cast<int>(setting_u32(*m, "wire", 0xFFFFFFFF));
  if (m->wire >= BOARD_FRAMEPORTS) m->wire = -1;
  m->link_up = true;
  m->speed = static_cast<int>(setting_u32(*m, "speed", 100));
  const char *duplex = setting(*m, "duplex");
  m->full_duplex = duplex == nullptr || strcmp(duplex, "half") != 0;
  if (const char *l = setting(*m, "link")) {
    // With a schedule the link starts down and follows the events as they come due.
    m->link_up = false;
    m->link_events = board_link_schedule(setting_name(*m, "link").c_str(), l);
  }
  m->ee_dout = true;
  load_eeprom(*m);
  phy_reset(*m);
  phy_refresh(*m);
  // Taken before the move, which leaves m empty.
  board_fxp *p = m.get();
  models[key] = std::move(m);
  return p;
}

void board_fxp_set_link(board_fxp *m, bool up) {
  // Drops what is left of the schedule, or a later event would override the state set here.
  m->link_events.clear();
  m->link_up = up;
  phy_refresh(*m);
}

bool board_fxp_rx_ready(const board_fxp *m) { return m->ru_state != 2; }

// Returns true when a descriptor was used, which includes frames marked with a CRC error; false
// means the frame was not delivered.
bool board_fxp_receive(board_fxp *m, const uint8_t *frame, size_t len, bool crc_error) {
  if (m->ru_state != 1) {
    m->stats[ST_RX_RESOURCE]++;
    return false;
  }
  const size_t desc = rfd_size(*m);
  uint8_t *d = dma(m->ru_next, desc);
  if (d == nullptr) return false;
  const uint16_t control = board_le16(d + 2);
  const uint16_t size = board_le16(d + 14) & 0x3FFF;
  // The count covers the whole frame; only the descriptor's size is stored.
  const size_t stored = std::min<size_t>(len, size);
  if (uint8_t *data = dma(m->ru_next + desc, stored)) memcpy(data, frame, stored);
  board_put16(d + 12, static_cast<uint16_t>(0xC000 | (len & 0x3FFF)));
  // Written after the data and the count, because the complete bit tells the driver that both are
  // there.
  board_put16(d, static_cast<uint16_t>(CB_C | (crc_error ? RFD_CRC : CB_OK)));
  m->stats[crc_error ? ST_RX_CRC : ST_RX_GOOD]++;
  if (control & CB_EL) {
    // ru_next stays on the used descriptor; reception goes on when a receive start command gives a
    // new address.
    m->ru_state = 2;
    raise(*m, ACK_FR | ACK_RNR);
  } else {
    m->ru_next = board_le32(d + 4);
    raise(*m, ACK_FR);
  }
  return true;
}
