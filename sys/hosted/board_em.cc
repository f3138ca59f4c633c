// The board's PRO/1000 controllers: registers, reset, the EEPROM loader and
// the non-volatile memory behind EECD, EERD/EEWR and the 82573's flash. See
// board_em.h for the settings.

#include "board_em.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"
#include "board_link.h"
#include "board_frameport.h"
#include "board_pci.h"

namespace {

constexpr uint16_t kVendor = 0x8086;

// Register offsets and bits, as the controller decodes them.
constexpr uint32_t CTRL = 0x0000, CTRL_DUP = 0x0004, STATUS = 0x0008, EECD = 0x0010, EERD = 0x0014,
                   CTRL_EXT = 0x0018, ICR = 0x00C0, ICS = 0x00C8, IMS = 0x00D0, IMC = 0x00D8,
                   LEDCTL = 0x0E00, EXTCNF_CTRL = 0x0F00, EEMNGCTL = 0x1010, EEWR = 0x102C, FLOP = 0x103C,
                   MANC = 0x5820, SWSM = 0x5B50, FWSM = 0x5B54, HICR = 0x8F00;
// Same offset as MDIC below; power_on_regs stands before that declaration and needs the register
// earlier.
constexpr uint32_t MDIC_REG = 0x0020;
constexpr uint32_t CTRL_GIO_MASTER_DISABLE = 0x4, CTRL_RST = 0x4000000, CTRL_EXT_EE_RST = 0x2000;
constexpr uint32_t STATUS_FUNC_1 = 0x4, STATUS_GIO_MASTER_ENABLE = 0x80000;
// EECD_SIZE and EECD_AUTO_RD are the same bit with a meaning that depends on the family:
// eecd_config sets it for a large Microwire part on f8254x, eecd_read sets it as "auto read done"
// from f82571 on.
constexpr uint32_t EECD_SK = 0x1, EECD_CS = 0x2, EECD_DI = 0x4, EECD_DO = 0x8, EECD_REQ = 0x40, EECD_GNT = 0x80,
                   EECD_SIZE = 0x200, EECD_AUTO_RD = 0x200, EECD_ADDR_BITS = 0x400, EECD_TYPE = 0x2000,
                   EECD_NVM_TYPE = 0x18000, EECD_FLUPD = 0x80000, EECD_AUPDEN = 0x100000;
// The EECD bits a write can change. The other bits are worked out afresh in eecd_read, and
// EECD_FLUPD is left out because it acts once, in eecd_write, and must read back as 0.
constexpr uint32_t EECD_DRIVEN = EECD_SK | EECD_CS | EECD_DI | EECD_REQ | EECD_AUPDEN;
constexpr uint32_t EERW_START = 0x1, EERW_DONE = 0x2;

// The order matters: load_nvm, eecd_read and reg_read compare families with <=, < and >=, so a new
// family has to go in at its place by generation.
enum family { f82542, f82543, f82544, f8254x, f82541, f82571, f82573 };

// Device ids by family (0x1000 is the 82542; its revision tells its step).
constexpr struct {
  uint16_t id;
  family fam;
} kIds[] = {
    {0x1000, f82542}, {0x1001, f82543}, {0x1004, f82543}, {0x1008, f82544}, {0x1009, f82544}, {0x100C, f82544},
    {0x100D, f82544}, {0x100E, f8254x}, {0x1015, f8254x}, {0x1016, f8254x}, {0x1017, f8254x}, {0x101E, f8254x},
    {0x100F, f8254x}, {0x1011, f8254x}, {0x1026, f8254x}, {0x1027, f8254x}, {0x1028, f8254x}, {0x1010, f8254x},
    {0x1012, f8254x}, {0x101D, f8254x}, {0x1079, f8254x}, {0x107A, f8254x}, {0x107B, f8254x}, {0x108A, f8254x},
    {0x1099, f8254x}, {0x1013, f82541}, {0x1014, f82541}, {0x1018, f82541}, {0x1076, f82541}, {0x1077, f82541},
    {0x1078, f82541}, {0x107C, f82541}, {0x1019, f82541}, {0x101A, f82541}, {0x1075, f82541}, {0x105E, f82571},
    {0x105F, f82571}, {0x1060, f82571}, {0x107D, f82571}, {0x107E, f82571}, {0x107F, f82571}, {0x108B, f82573},
    {0x108C, f82573}, {0x109A, f82573},
};

// Leaves *fam untouched when the id is not in the table, so callers may use it only after a true
// result.
bool family_of(uint16_t device, family *fam) {
  for (const auto &r : kIds)
    if (r.id == device) {
      *fam = r.fam;
      return true;
    }
  return false;
}

bool claims(uint16_t vendor, uint16_t device) {
  family f;
  return vendor == kVendor && family_of(device, &f);
}

// Controllers by (bus, slot, function), built by board_em_at on first use. The map holds pointers,
// so a board_em keeps its address while others are added, but power_on destroys them all and ends
// the life of every pointer handed out.
std::map<std::tuple<int, int, int>, std::unique_ptr<board_em>> models;

std::string setting_name(const board_em &m, const char *name) {
  return board_pci_setting_name("em", m.bus, m.slot, m.func, name);
}
const char *setting(const board_em &m, const char *name) { return board_setting(setting_name(m, name).c_str()); }
uint32_t setting_u32(const board_em &m, const char *name, uint32_t dflt) {
  return static_cast<uint32_t>(board_setting_u64(setting_name(m, name).c_str(), dflt));
}

// Rounds down: 256 gives 8, 300 also gives 8, and 0 and 1 give 0.
int log2_of(size_t n) {
  int b = 0;
  while ((size_t{1} << (b + 1)) <= n) b++;
  return b;
}

// Sets word 0x3F so that words 0 to 0x3F add up to 0xBABA modulo 65536; if the first 63 words sum
// to 1, it becomes 0xBAB9. Needs at least 64 words, which load_nvm enforces.
void fix_checksum(std::vector<uint16_t> &w) {
  uint16_t sum = 0;
  for (int i = 0; i < 0x3F; i++) sum = static_cast<uint16_t>(sum + w[i]);
  w[0x3F] = static_cast<uint16_t>(0xBABA - sum);
}

// Builds the NVM contents in layers, later ones winning: erased words, the MAC address, the size
// code, then the file. m.wire has to be set before the call because the MAC may come from the
// frame port.
void load_nvm(board_em &m) {
  const char *kind = setting(m, "nvm");
  if (kind == nullptr) {
    // Without a setting, families up to f8254x get Microwire, f82573 gets EERD access, and f82541
    // and f82571 get SPI.
    m.nvm = m.family <= f8254x ? board_em::microwire : m.family == f82573 ? board_em::eerd : board_em::spi;
  } else if (!strcmp(kind, "microwire")) {
    m.nvm = board_em::microwire;
  } else if (!strcmp(kind, "spi")) {
    m.nvm = board_em::spi;
  } else if (!strcmp(kind, "eerd")) {
    m.nvm = board_em::eerd;
  } else if (!strcmp(kind, "flash")) {
    m.nvm = board_em::flash;
  } else {
    board_fail("board: %s=%s is not microwire, spi, eerd or flash", setting_name(m, "nvm").c_str(), kind);
  }
  size_t dflt = m.nvm == board_em::flash ? 2048 : m.nvm == board_em::microwire ? 64 : 256;
  size_t n = setting_u32(m, "nvm.words", static_cast<uint32_t>(dflt));
  // The checksum needs word 0x3F, hence the minimum of 64; the size fields made with log2_of can
  // express exact powers of two only.
  if (n < 64 || (n & (n - 1)) != 0) board_fail("board: %s is not a power of two of 64 or more", setting_name(m, "nvm.words").c_str());
  m.words.assign(n, 0xFFFF);
  // Microwire addresses count words, SPI addresses count bytes. An SPI part of 256 words has 512
  // bytes but still uses 8 address bits, since the ninth travels in the opcode (see spi_bit).
  if (m.nvm == board_em::microwire) m.addr_bits = n > 64 ? 8 : 6;
  else m.addr_bits = n > 256 ? 16 : 8;

  // Clearing the function's low bit gives functions 0 and 1 of a slot the same stored address:
  // slot 3 function 1 holds 00:1B:21:00:03:00, just as function 0 does.
  uint8_t mac[6] = {0x00, 0x1B, 0x21, 0x00, static_cast<uint8_t>(m.slot), static_cast<uint8_t>(m.func & ~1)};
  // The frame port's own address replaces the default, and an explicit mac setting replaces both.
  if (m.wire >= 0 && board_frameport_present(m.wire)) board_frameport_mac(m.wire, mac);
  if (const char *s = setting(m, "mac")) {
    unsigned b[6];
    if (sscanf(s, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
      board_fail("board: %s=%s is not a MAC address", setting_name(m, "mac").c_str(), s);
    for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(b[i]);
  }
  // The first byte of each pair goes into the low half of the word, so 00:1B is stored as 0x1B00.
  for (int i = 0; i < 3; i++) m.words[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
  // The SPI size code before the 82571 (a non-zero code is read one higher).
  if (m.nvm == board_em::spi && m.family < f82571)
    m.words[0x12] = static_cast<uint16_t>((m.words[0x12] & ~0x1C00) | (n > 64 ? log2_of(n) - 7 : 0) << 10);
  if (const char *path = setting(m, "nvm.file")) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) board_fail("board: %s: cannot open %s", setting_name(m, "nvm.file").c_str(), path);
    uint8_t b[2];
    // The file holds little-endian words. A short file leaves the remaining words as set above,
    // and its checksum word is used as it stands, without fix_checksum.
    for (size_t i = 0; i < n && fread(b, 1, 2, f) == 2; i++) m.words[i] = static_cast<uint16_t>(b[0] | b[1] << 8);
    fclose(f);
  } else {
    fix_checksum(m.words);
  }
  // Flash and shadow RAM start out equal; afterwards flash_image changes only when eecd_write sees
  // EECD_FLUPD.
  m.flash_image = m.words;
}

// The EECD bits that tell the driver what NVM is fitted.
uint32_t eecd_config(const board_em &m) {
  uint32_t v = 0;
  size_t n = m.words.size();
  switch (m.family) {
    case f8254x:
      if (m.nvm == board_em::microwire && n > 64) v |= EECD_SIZE;
      break;
    case f82541:
      if (m.nvm == board_em::spi) v |= EECD_TYPE | (m.addr_bits == 16 ? EECD_ADDR_BITS : 0);
      else if (n > 64) v |= EECD_ADDR_BITS;
      break;
    case f82571:
    case f82573:
      // The size field at bit 11 holds log2(words) - 6: 256 words give 2, or 0x1000, and 1024
      // words give 4, or 0x2000.
      if (m.nvm == board_em::flash) v |= EECD_NVM_TYPE;
      else v |= static_cast<uint32_t>(log2_of(n) - 6) << 11 | (m.addr_bits == 16 ? EECD_ADDR_BITS : 0);
      break;
    default:
      break;
  }
  return v;
}

// The receive share of the packet buffer after power-on: the 82547's
// buffer is 40 KB, the 82571/82572's and 82573's split differs, the others
// keep 48 of 64 KB.
uint32_t packet_buffer_default(const board_em &m) {
  // These ids are listed under f82541, so the family alone would not tell them from the parts that
  // keep 48 KB.
  if (m.device == 0x1019 || m.device == 0x101A || m.device == 0x1075) return 30;
  if (m.family == f82571) return 32;
  if (m.family == f82573) return 12;
  return 48;
}

// Run when the controller is built and again by device_reset. The settings are read anew each
// time, so the firmware registers come back after a reset instead of staying zero.
void power_on_regs(board_em &m) {
  memset(m.regs, 0, sizeof m.regs);
  m.regs[MANC / 4] = setting_u32(m, "manc", 0);
  m.regs[FWSM / 4] = setting_u32(m, "fwsm", 0);
  m.regs[FLOP / 4] = setting_u32(m, "flop", 0);
  m.regs[LEDCTL / 4] = 0x00068F02;
  m.regs[EECD / 4] = m.nvm == board_em::flash ? EECD_AUPDEN : 0;
  m.regs[EEMNGCTL / 4] = 0x40000;
  m.regs[EEWR / 4] = EERW_DONE;  // idle
  // This is MDIC_READY: a driver polling before its first PHY access finds the interface idle.
  m.regs[MDIC_REG / 4] = 0x10000000;
  m.regs[0x1000 / 4] = packet_buffer_default(m);  // PBA: KB of the packet buffer for reception
}

// The interrupt line is a level: asserted while a cause is both pending in ICR and enabled in IMS.
// Code that changes either register has to call this afterwards, or the line goes stale.
void update_intx(board_em &m) {
  board_pci_intx(m.bus, m.slot, m.func, (m.regs[ICR / 4] & m.regs[IMS / 4]) != 0);
}

// Clears the registers, including the rings, causes and masks, and drops the interrupt line. NVM
// words, PHY registers and link state are not touched.
void device_reset(board_em &m) {
  // The flash update mode and the software's MDIO ownership survive it.
  uint32_t keep_eecd = m.regs[EECD / 4] & EECD_AUPDEN, keep_extcnf = m.regs[EXTCNF_CTRL / 4];
  power_on_regs(m);
  m.regs[EECD / 4] = keep_eecd;
  m.regs[EXTCNF_CTRL / 4] = keep_extcnf;
  // A bit-banged command in progress is dropped without end_command, so a half-clocked write does
  // not reach the NVM.
  m.selected = m.out_on = false;
  update_intx(m);
}

// ---- Bit-banged NVM ----

bool spi_part(const board_em &m) { return m.nvm != board_em::microwire; }

void begin_command(board_em &m) {
  m.in_bits = 0;
  m.nin = 0;
  m.opcode = 0;
  m.out.clear();
  m.out_on = false;
  m.out_bit = 0;
  m.page.clear();
  m.mw_write_pending = false;
}

// Writes take effect on deselection, not when the last data bit arrives. Microwire needs the write
// enable given earlier by its own command, which lasts until it is withdrawn; SPI needs the write
// enable latch, which a single write uses up.
void end_command(board_em &m) {
  if (!spi_part(m)) {
    if (m.mw_write_pending && m.ewen && m.addr < m.words.size()) m.words[m.addr] = m.mw_data;
  } else if ((m.opcode & ~0x08) == 0x02 && m.wel && !m.page.empty()) {
    const uint32_t page_size = m.addr_bits == 16 ? 32 : 8;
    const uint32_t bytes = static_cast<uint32_t>(m.words.size() * 2);
    uint32_t page_base = m.addr & ~(page_size - 1);
    m.spi_bursts.push_back({static_cast<uint16_t>(m.addr), static_cast<uint16_t>(m.page.size())});
    for (size_t i = 0; i < m.page.size(); i++) {
      // Bytes past the end of a write page wrap to the start of the same page. With 32-byte pages,
      // four bytes written from 0x1E land at 0x1E, 0x1F, 0x00 and 0x01.
      uint32_t at = (page_base + ((m.addr - page_base + i) % page_size)) % bytes;
      uint16_t &w = m.words[at / 2];
      w = (at & 1) ? static_cast<uint16_t>((w & 0x00FF) | m.page[i] << 8) : static_cast<uint16_t>((w & 0xFF00) | m.page[i]);
    }
    // The next write has to send opcode 0x06 again; otherwise its data is dropped at deselection.
    m.wel = false;
  }
  begin_command(m);
}

// Queues the whole memory from the given byte on, wrapping at the end, because an SPI read may run
// on for as long as the clock does. Even addresses are the low halves of words. The bytes are a
// copy taken when the address is complete.
void send_bytes_from(board_em &m, uint32_t byte_addr) {
  const uint32_t bytes = static_cast<uint32_t>(m.words.size() * 2);
  m.out.clear();
  for (uint32_t i = 0; i < bytes; i++) {
    uint32_t at = (byte_addr + i) % bytes;
    uint16_t w = m.words[at / 2];
    m.out.push_back(static_cast<uint8_t>((at & 1) ? w >> 8 : w));
  }
  m.out_on = true;
  m.out_bit = 0;
}

// Called after each input bit. A command is a start bit, two opcode bits and the address, counted
// from the first clock after selection. With 6 address bits, reading word 5 is 110 000101: after
// nine bits the top three give 6 and the low six give 5.
void microwire_bit(board_em &m) {
  const int ab = m.addr_bits;
  if (m.nin == 3 + ab) {
    uint32_t op = static_cast<uint32_t>(m.in_bits >> ab) & 7;
    m.addr = static_cast<uint32_t>(m.in_bits) & ((1u << ab) - 1);
    if (op == 6) {
      uint16_t w = m.addr < m.words.size() ? m.words[m.addr] : 0xFFFF;
      m.out = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
      m.out_on = true;
      m.out_bit = 0;
    } else if (op == 4) {
      // Opcode 4 has no address; its top two address bits select the action, 3 to enable writes
      // and 0 to disable them.
      uint32_t sub = m.addr >> (ab - 2);
      if (sub == 3) m.ewen = true;
      if (sub == 0) m.ewen = false;
    }
  } else if (m.nin == 3 + ab + 16 && ((m.in_bits >> (ab + 16)) & 7) == 5) {
    // m.addr was already taken when the address was complete, 16 bits earlier. The data waits here
    // until end_command stores it.
    m.mw_data = static_cast<uint16_t>(m.in_bits);
    m.mw_write_pending = true;
  }
}

// Acts on whole bytes only: the first is the opcode, then come one or two address bytes, then data
// to write.
void spi_bit(board_em &m) {
  if (m.nin % 8 != 0) return;
  uint8_t byte = static_cast<uint8_t>(m.in_bits);
  const int abytes = m.addr_bits / 8;
  if (m.nin == 8) {
    m.opcode = byte;
    m.spi_opcodes.push_back(byte);
    if (byte == 0x06) m.wel = true;
    if (byte == 0x04) m.wel = false;
    if (byte == 0x05) {
      // The status shows the write enable latch and never a busy bit, so a driver waiting for a
      // write to finish goes on at once.
      m.out.assign(1, static_cast<uint8_t>(m.wel ? 0x02 : 0x00));
      m.out_on = true;
      m.out_bit = 0;
    }
    return;
  }
  // Opcode bit 3 carries address bit 8 on parts with 8 address bits, so 0x0B is a read like 0x03.
  // With address byte 0x10 it reads from 0x110.
  const uint8_t op = m.opcode & ~0x08;
  if (op != 0x03 && op != 0x02) return;
  if (m.nin == 8 + 8 * abytes) {
    m.addr = static_cast<uint32_t>(m.in_bits) & ((1u << m.addr_bits) - 1);
    if (m.addr_bits == 8 && (m.opcode & 0x08)) m.addr |= 0x100;
    if (op == 0x03) send_bytes_from(m, m.addr);
  } else if (m.nin > 8 + 8 * abytes && op == 0x02) {
    m.page.push_back(byte);
  }
}

// Once a part has output queued, clocks only shift it out, most significant bit first, and the
// input is ignored until begin_command clears out_on. Past the queued bytes the line reads 0.
void clock_rise(board_em &m, bool di) {
  if (m.out_on) {
    size_t bit = static_cast<size_t>(m.out_bit++);
    size_t nbits = m.out.size() * 8;
    if (spi_part(m) && m.opcode == 0x05) bit %= 8;  // the status repeats
    m.dout = bit < nbits && (m.out[bit / 8] >> (7 - bit % 8)) & 1;
    return;
  }
  m.in_bits = m.in_bits << 1 | (di ? 1 : 0);
  m.nin++;
  if (spi_part(m)) spi_bit(m);
  else microwire_bit(m);
}

void eecd_write(board_em &m, uint32_t v) {
  uint32_t old = m.regs[EECD / 4];
  // Only the driven bits are stored. The next write compares its clock with this stored value to
  // find a rising edge, so the clock bit has to be kept here.
  m.regs[EECD / 4] = (old & ~EECD_DRIVEN) | (v & EECD_DRIVEN);
  if (v & EECD_FLUPD) {  // commit the shadow RAM to the flash
    m.flash_image = m.words;
    m.commits++;
  }
  // Chip select is active low for SPI and active high for Microwire.
  bool now = spi_part(m) ? !(v & EECD_CS) : (v & EECD_CS) != 0;
  if (m.selected && !now) end_command(m);
  if (!m.selected && now) begin_command(m);
  m.selected = now;
  // This comes after the selection change, so a write that selects the part and raises the clock
  // together counts as the first bit of a fresh command.
  if (now && !(old & EECD_SK) && (v & EECD_SK)) clock_rise(m, (v & EECD_DI) != 0);
}

uint32_t eecd_read(const board_em &m) {
  uint32_t v = m.regs[EECD / 4] | eecd_config(m);
  // Access is granted as soon as it is requested; grant_never lets a driver run into its timeout.
  if ((v & EECD_REQ) && !m.grant_never) v |= EECD_GNT;
  if (m.family >= f82571 && !m.auto_rd_never) v |= EECD_AUTO_RD;
  bool dout = m.out_on ? m.dout : !spi_part(m);  // an idle Microwire part reads ready
  if (dout) v |= EECD_DO;
  return v;
}

// The access completes within the write, so the done bit is already set at the first poll. The
// word address is in bits 2 to 15 and the data in bits 16 to 31: writing 0x0D to EERD reads word
// 3. Beyond the NVM, reads give 0xFFFF and writes are dropped.
void eerd_write(board_em &m, uint32_t off, uint32_t v) {
  if (!(v & EERW_START)) return;
  uint32_t a = (v >> 2) & 0x3FFF;
  if (off == EERD) {
    uint16_t w = a < m.words.size() ? m.words[a] : 0xFFFF;
    m.regs[EERD / 4] = static_cast<uint32_t>(w) << 16 | a << 2 | EERW_DONE;
  } else {
    if (a < m.words.size()) m.words[a] = static_cast<uint16_t>(v >> 16);
    m.regs[EEWR / 4] = (v & ~EERW_START) | EERW_DONE;
  }
}


// ---- PHY ----

constexpr uint32_t MDIC = 0x0020, RXCW = 0x0180;
constexpr uint32_t MDIC_READY = 0x10000000, MDIC_ERROR = 0x40000000, MDIC_OP_READ = 0x08000000,
                   MDIC_OP_WRITE = 0x04000000;
constexpr uint32_t CTRL_MDIO = 0x100000, CTRL_MDC = 0x200000, CTRL_MDIO_DIR = 0x1000000, CTRL_PHY_RST = 0x80000000;
constexpr uint32_t CTRL_EXT_SDP4_DATA = 0x10;

uint32_t phy_id_of(const board_em &m) {
  switch (m.family) {
    case f82543: return 0x01410C50;
    case f82544: return 0x01410C30;
    case f8254x: return 0x01410C20;
    case f82541:
    case f82571: return 0x02A80380;
    case f82573: return 0x01410CC0;
    default: return 0;
  }
}

// Called only when the controller is built; neither device_reset nor a PHY reset comes through
// here, so the PHY registers survive both.
void phy_power_on(board_em &m) {
  memset(m.phy, 0, sizeof m.phy);
  m.phy_paged.clear();
  m.m88_pages.clear();
  m.phy_is_igp = m.family == f82541 || m.family == f82571;
  uint32_t id = phy_id_of(m);
  m.phy[0] = 0x1140;
  m.phy[2] = static_cast<uint16_t>(id >> 16);
  // The low four bits of the id are the revision: with the default of 2, an f8254x PHY reads
  // 0x0C22 here.
  m.phy[3] = static_cast<uint16_t>((id & 0xFFF0) | (setting_u32(m, "phy.rev", 2) & 0xF));
  m.phy[4] = 0x01E1;
  m.phy[9] = 0x0300;
  // The AGC codes of a 50 m cable.
  for (uint32_t reg : {0x1172u, 0x1272u, 0x1472u, 0x1872u}) m.phy_paged[reg] = 50 << 7;
  // The second set of registers holds the same 50 from bit 9 up, 0x6400, where the first holds it
  // from bit 7 up, 0x1900.
  for (uint32_t reg : {0x11B1u, 0x12B1u, 0x14B1u, 0x18B1u}) m.phy_paged[reg] = 50 << 9;
}

// On IGP PHYs, registers 16 to 30 depend on the page in register 31: with 0x1160 there, register
// 0x12 has the key 0x1172. Registers 0 to 15 and 31 itself are the same on every page.
uint32_t phy_key(const board_em &m, uint32_t reg) {
  if (m.phy_is_igp && reg > 15 && reg != 31) return (m.phy[31] & 0xFFE0u) | reg;
  return reg;
}

void advance_link(board_em &m);

uint16_t phy_read(board_em &m, uint32_t reg) {
  switch (reg) {
    case 1: {
      // The link bits must reflect scheduled changes that fell due since the last access, so those
      // are applied first. A link adds 0x24: negotiation complete and link up.
      advance_link(m);
      uint16_t v = 0x7949;
      if (m.link_up) v |= 0x0024;
      return v;
    }
    case 5: return m.link_up ? m.lp_ability : 0;
    case 6: return m.lp_nway ? 0x0001 : 0;
    case 10: {
      uint32_t key = phy_key(m, reg);
      uint16_t v = m.phy_paged.count(key) ? m.phy_paged[key] : 0;
      return static_cast<uint16_t>(v | (m.ms_fault ? 0x8000 : 0));
    }
    case 30:
      // On the other PHYs register 30 is a window onto the page that register 29 names; phy_write
      // follows the same rule.
      if (!m.phy_is_igp) return m.m88_pages[m.phy[29]];
      break;
    default:
      break;
  }
  uint32_t key = phy_key(m, reg);
  // The second test catches page 0, where the key equals the register number: register 16 must
  // still come from phy_paged, since that is where phy_write put it.
  if (key != reg || (m.phy_is_igp && reg > 15 && reg != 31)) return m.phy_paged[key];
  return m.phy[reg];
}

void phy_write(board_em &m, uint32_t reg, uint16_t v) {
  uint32_t key = phy_key(m, reg);
  // The log takes the value before the reset bit is removed, so resets show up in it.
  m.phy_writes.push_back(key << 16 | v);
  // The reset bit clears itself, so a driver polling register 0 sees the reset finished. The other
  // registers keep their values.
  if (reg == 0 && (v & 0x8000)) {
    m.phy_sw_resets++;
    v &= ~0x8000;
  }
  if (reg == 30 && !m.phy_is_igp) {
    m.m88_pages[m.phy[29]] = v;
    return;
  }
  if (m.phy_is_igp && reg > 15 && reg != 31) m.phy_paged[key] = v;
  else m.phy[reg] = v;
}

void mdic_write(board_em &m, uint32_t v) {
  uint32_t reg = (v >> 16) & 0x1F, phy_addr = (v >> 21) & 0x1F;
  // One PHY answers, at address 1; other addresses complete with the error bit, so a driver that
  // waits for ready still gets an end.
  if (phy_addr != 1 || m.mdic_error) {
    m.regs[MDIC / 4] = v | MDIC_READY | MDIC_ERROR;
    return;
  }
  // Reading register 1 is 0x08210000 (read, PHY 1, register 1). With the link up, the register
  // then holds 0x1821796D: the request, the ready bit and the data 0x796D.
  if (v & MDIC_OP_READ) m.regs[MDIC / 4] = (v & 0xFFFF0000u) | MDIC_READY | phy_read(m, reg);
  else if (v & MDIC_OP_WRITE) phy_write(m, reg, static_cast<uint16_t>(v)), m.regs[MDIC / 4] = v | MDIC_READY;
}

// One rising edge of the bit-banged MDIO clock: frames are 32 ones, then
// 01, the op, the PHY and the register, then a turnaround and 16 data bits.
void mdio_clock(board_em &m, uint32_t ctrl) {
  const bool driving = (ctrl & CTRL_MDIO_DIR) != 0;
  const bool bit = (ctrl & CTRL_MDIO) != 0;
  if (!driving) {
    // With the line released, each clock moves on to the next bit of a read's answer. A count of
    // -1 means no read has been made yet, and 17 is the last bit.
    if (m.mdio_out >= 0 && m.mdio_out < 17) m.mdio_out++;
    return;
  }
  if (!m.mdio_in_frame) {
    if (bit) {
      m.mdio_ones++;
    } else if (m.mdio_ones >= 32) {  // the start's 0
      m.mdio_in_frame = true;
      m.mdio_bits = 0;
      // The start's 0 counts as the first bit, so 14 is the end of the register number and 32 the
      // end of the data.
      m.mdio_n = 1;
    } else {
      m.mdio_ones = 0;
    }
    return;
  }
  m.mdio_bits = m.mdio_bits << 1 | (bit ? 1 : 0);
  m.mdio_n++;
  if (m.mdio_n == 14) {
    uint32_t frame = static_cast<uint32_t>(m.mdio_bits);  // 13 bits after the start's 0
    uint32_t op = (frame >> 10) & 3, phy_addr = (frame >> 5) & 0x1F, reg = frame & 0x1F;
    // A read is answered here, before the turnaround, because software now releases the line and
    // the remaining clocks belong to the PHY. An absent PHY reads as all ones.
    if (op == 2) {
      m.mdio_data = phy_addr == 1 ? phy_read(m, reg) : 0xFFFF;
      m.mdio_out = 0;
      m.mdio_in_frame = false;
      m.mdio_ones = 0;
    }
  } else if (m.mdio_n == 32) {
    uint32_t frame = static_cast<uint32_t>(m.mdio_bits);
    // The 31 bits after the start's 0 are now in place: data in bits 0 to 15, turnaround in 16 and
    // 17, the register from 18 and the PHY from 23. Reads left the frame at bit 14 and do not get
    // here.
    uint32_t phy_addr = (frame >> 23) & 0x1F, reg = (frame >> 18) & 0x1F;
    if (phy_addr == 1) phy_write(m, reg, static_cast<uint16_t>(frame));
    m.mdio_in_frame = false;
    m.mdio_ones = 0;
  }
}

bool mdio_output(const board_em &m) {
  // After the turnaround cycle (1), data bit 15 comes at the second edge.
  if (m.mdio_out < 2 || m.mdio_out > 17) return false;
  // A count of 2 gives bit 15 and 17 gives bit 0. The count stops at 17, so more clocks repeat bit
  // 0.
  return (m.mdio_data >> (17 - m.mdio_out)) & 1;
}


// ---- Rings ----

constexpr uint32_t RCTL = 0x0100, TCTL = 0x0400, RDBAL = 0x2800, RDLEN = 0x2808, RDH = 0x2810, RDT = 0x2818,
                   TDBAL = 0x3800, TDLEN = 0x3808, TDH = 0x3810, TDT = 0x3818, MTA = 0x5200, RA = 0x5400, MPC = 0x4010;
constexpr uint32_t RCTL_EN = 0x2, RCTL_UPE = 0x8, RCTL_MPE = 0x10, RCTL_BAM = 0x8000, RCTL_BSEX = 0x02000000;
constexpr uint32_t TCTL_EN = 0x2, CTRL_VME = 0x40000000;
constexpr uint32_t ICR_TXDW = 0x01, ICR_RXO = 0x40, ICR_RXT0 = 0x80;
constexpr uint8_t TXD_EOP = 0x01, TXD_VLE = 0x40;
constexpr size_t kKeptFrames = 64;

// Ring registers of the 82542 sit elsewhere.
uint32_t ring_reg(const board_em &m, uint32_t off) {
  if (m.family != f82542) return off;
  switch (off) {
    case RDBAL: return 0x0110;
    case RDLEN: return 0x0118;
    case RDH: return 0x0120;
    case RDT: return 0x0128;
    case TDBAL: return 0x0420;
    case TDLEN: return 0x0428;
    case TDH: return 0x0430;
    case TDT: return 0x0438;
    case MTA: return 0x0200;
    case RA: return 0x0040;
    default: return off;
  }
}
// Goes straight to the stored value, without the side effects of reg_write: moving a head or tail
// through it starts no transmission.
uint32_t &reg(board_em &m, uint32_t off) { return m.regs[ring_reg(m, off) / 4]; }

uint64_t ring_base(board_em &m, uint32_t bal) {
  return reg(m, bal) | static_cast<uint64_t>(reg(m, bal + 4)) << 32;
}

// A masked cause stays pending in ICR and asserts the line later, once IMS enables it.
void raise_cause(board_em &m, uint32_t cause) {
  m.regs[ICR / 4] |= cause;
  update_intx(m);
}

// The partner's scheduled link changes that are due.
void advance_link(board_em &m) {
  if (m.link_events.empty()) return;
  const uint64_t now = board_time_ns();
  // Events are taken from the front, so the list has to be in time order. If a drop and a return
  // are both due, the link ends up as it was, but the cause is still raised.
  while (!m.link_events.empty() && m.link_events.front().first <= now) {
    bool up = m.link_events.front().second;
    m.link_events.erase(m.link_events.begin());
    if (up != m.link_up) {
      m.link_up = up;
      raise_cause(m, 0x4);  // link status change
    }
  }
}

void add_stat(board_em &m, uint32_t off, uint64_t v) { m.regs[off / 4] += static_cast<uint32_t>(v); }

bool loopback(const board_em &m) { return (m.phy[0] & 0x4000) != 0; }

void receive_frame(board_em &m, const std::vector<uint8_t> &f) { (void)board_em_receive(&m, f.data(), f.size()); }

// Takes the finished frame over and moves it into the kept list last, after the counters, the wire
// and loopback have read it.
void frame_out(board_em &m, std::vector<uint8_t> frame) {
  m.tx_count++;
  add_stat(m, 0x4080, 1);  // good packets sent
  add_stat(m, 0x40D4, 1);  // total packets sent
  add_stat(m, 0x4090, frame.size() + 4);  // good octets sent, with the FCS
  if (m.wire >= 0) (void)board_frameport_send(m.wire, frame.data(), frame.size());
  if (loopback(m)) receive_frame(m, frame);
  // The oldest kept frame's buffer gathers the next frame, so a steady
  // stream of frames allocates nothing.
  std::vector<uint8_t> spare;
  if (m.tx_frames.size() == kKeptFrames) {
    spare = std::move(m.tx_frames.front());
    m.tx_frames.pop_front();
  }
  m.tx_frames.push_back(std::move(frame));
  spare.clear();
  m.tx_pending = std::move(spare);
}

// The transmitter takes every descriptor from the head up to the new tail,
// as fast as the wire takes the frames: while the wire's port cannot take
// one, it stops at the frame's first descriptor, neither sent nor written
// back, and goes on from there at a later window (wire_check).
void transmit(board_em &m) {
  m.tx_held = false;
  if (!(m.regs[TCTL / 4] & TCTL_EN)) return;
  const uint32_t count = reg(m, TDLEN) / 16;
  if (count == 0) return;
  const uint64_t base = ring_base(m, TDBAL);
  bool done = false;
  while (reg(m, TDH) != reg(m, TDT) && reg(m, TDH) < count) {
    // The wire is asked only when no part of a frame is pending; a frame whose first descriptor
    // was taken is gathered to its end.
    if (m.tx_pending.empty() && m.wire >= 0 && !board_frameport_send_ready(m.wire)) {
      m.tx_held = true;
      break;
    }
    uint8_t *d = static_cast<uint8_t *>(board_em_dma(base + 16u * reg(m, TDH), 16));
    if (d == nullptr) break;
    uint64_t addr;
    uint32_t lower;
    memcpy(&addr, d, 8);
    memcpy(&lower, d + 8, 4);
    const uint32_t len = lower & 0xFFFF;
    const uint8_t cmd = static_cast<uint8_t>(lower >> 24);
    if (len != 0) {
      const uint8_t *data = static_cast<const uint8_t *>(board_em_dma(addr, len));
      if (data != nullptr) m.tx_pending.insert(m.tx_pending.end(), data, data + len);
    }
    if (cmd & TXD_EOP) {
      std::vector<uint8_t> frame = std::move(m.tx_pending);
      m.tx_pending.clear();
      if ((cmd & TXD_VLE) && frame.size() >= 12) {
        // The tag comes from the frame's last descriptor, little-endian there but big-endian on
        // the wire. VLAN 3 is stored as 03 00 and goes out as 81 00 00 03, right after the two
        // addresses.
        const uint16_t tag = static_cast<uint16_t>(d[14] | d[15] << 8);
        const uint8_t q[4] = {0x81, 0x00, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
        frame.insert(frame.begin() + 12, q, q + 4);
      }
      frame_out(m, std::move(frame));
    }
    d[12] |= 0x01;  // descriptor done
    reg(m, TDH) = (reg(m, TDH) + 1) % count;
    done = true;
  }
  // One cause covers all descriptors finished in this pass.
  if (done) raise_cause(m, ICR_TXDW);
}

// The receive filters: exact addresses, then the multicast hash.
bool accepts(board_em &m, const uint8_t *dst) {
  const uint32_t rctl = m.regs[RCTL / 4];
  if (rctl & RCTL_UPE) return true;
  bool broadcast = true;
  for (int i = 0; i < 6; i++) broadcast &= dst[i] == 0xFF;
  // Broadcast is settled by RCTL_BAM alone; neither the address table nor the hash can let it in
  // when that bit is clear.
  if (broadcast) return (rctl & RCTL_BAM) != 0;
  for (uint32_t slot = 0; slot < 16; slot++) {
    uint32_t lo = m.regs[(ring_reg(m, RA) + 8 * slot) / 4], hi = m.regs[(ring_reg(m, RA) + 8 * slot + 4) / 4];
    // Bit 31 of the high word marks a valid entry, so cleared entries do not match the all-zero
    // address.
    if (!(hi & 0x80000000)) continue;
    const uint8_t a[6] = {static_cast<uint8_t>(lo), static_cast<uint8_t>(lo >> 8), static_cast<uint8_t>(lo >> 16),
                          static_cast<uint8_t>(lo >> 24), static_cast<uint8_t>(hi), static_cast<uint8_t>(hi >> 8)};
    if (memcmp(a, dst, 6) == 0) return true;
  }
  if (!(dst[0] & 1)) return false;
  if (rctl & RCTL_MPE) return true;
  // The 12-bit hash comes from the last two address bytes, at a position RCTL selects. For
  // 01:00:5E:00:00:01 with selection 0 it is 0 >> 4 | 1 << 4 = 0x10: word 0, bit 16 of the table.
  const uint32_t shift[4] = {4, 3, 2, 0};
  const uint32_t mo = (rctl >> 12) & 3;
  uint32_t hash = ((dst[4] >> shift[mo]) | static_cast<uint32_t>(dst[5]) << (8 - shift[mo])) & 0xFFF;
  return (m.regs[(ring_reg(m, MTA) + 4 * (hash >> 5)) / 4] >> (hash & 0x1F)) & 1;
}

size_t rx_buffer_size(uint32_t rctl) {
  const uint32_t bsize = (rctl >> 16) & 3;
  // RCTL_BSEX multiplies the sizes by 16, so code 1 means 1024 bytes without it and 16384 with it.
  if (!(rctl & RCTL_BSEX)) return bsize == 0 ? 2048 : bsize == 1 ? 1024 : bsize == 2 ? 512 : 256;
  return bsize == 1 ? 16384 : bsize == 2 ? 8192 : 4096;
}

// Receive descriptors free between the head and the tail.
uint32_t rx_free(const board_em &m) {
  const uint32_t count = m.regs[ring_reg(m, RDLEN) / 4] / 16;
  const uint32_t head = m.regs[ring_reg(m, RDH) / 4], tail = m.regs[ring_reg(m, RDT) / 4];
  // Equal head and tail mean no free descriptors, so a ring offers at most count - 1. With 8
  // descriptors, head 6 and tail 2 leave (2 + 8 - 6) % 8 = 4. The first test also keeps the
  // remainder from dividing by zero.
  return count == 0 || head >= count ? 0 : (tail + count - head) % count;
}

// Whether the receiver takes the next frame of `len` bytes off the wire
// now: a disabled receiver takes (and drops) every frame; an enabled one
// only when its ring has descriptors for the frame and its FCS. Until
// then the frame waits in the port, as in the controller's FIFO.
bool rx_ready_for(const board_em &m, size_t len) {
  const uint32_t rctl = m.regs[RCTL / 4];
  if (!(rctl & RCTL_EN)) return true;
  const size_t bufsize = rx_buffer_size(rctl);
  // Rounds up to whole buffers: 1514 bytes and the FCS are 1518, which takes three 512-byte
  // buffers. board_em_receive rounds the same way.
  return rx_free(m) >= (len + 4 + bufsize - 1) / bufsize;
}

// The timer's pass over all controllers: link changes first, then a transmission that waited for
// the wire, then waiting frames for as long as the ring has room.
void wire_check(uint64_t) {
  for (auto &[key, m] : models) {
    advance_link(*m);
    if (m->wire < 0) continue;
    if (m->tx_held) transmit(*m);
    uint8_t *buf = board_frame_buffer();
    while (size_t n = board_frameport_next(m->wire)) {
      if (!rx_ready_for(*m, n)) break;
      n = board_frameport_recv(m->wire, buf, BOARD_FRAME_MAX);
      (void)board_em_receive(m.get(), buf, n, 0, false);
    }
    // Frames the port's FIFO could not keep are the controller's missed
    // packets.
    const uint64_t drops = board_frameport_drops(m->wire);
    // The port's counter is cumulative, so only the growth since the last pass is added to the
    // missed packets.
    if (drops > m->wire_drops) {
      m->regs[MPC / 4] += static_cast<uint32_t>(drops - m->wire_drops);
      raise_cause(*m, ICR_RXO);
    }
    m->wire_drops = drops;
  }
}

// ---- Register window ----

uint32_t status_read(board_em &m) {
  advance_link(m);
  uint32_t v = m.regs[STATUS / 4] | m.status_bits;
  if (m.link_up) {
    v |= 0x2;  // link up
    if (m.full_duplex) v |= 0x1;
    if (m.speed == 1000) v |= 0x80;
    if (m.speed == 100) v |= 0x40;
  }
  if (m.func == 1) v |= STATUS_FUNC_1;
  // The bit goes off as soon as the driver disables bus mastering; master_stuck keeps it on to
  // play a controller that does not stop.
  if (!(m.regs[CTRL / 4] & CTRL_GIO_MASTER_DISABLE) || m.master_stuck) v |= STATUS_GIO_MASTER_ENABLE;
  return v;
}

uint32_t reg_read(board_em &m, uint32_t off) {
  off &= 0x1FFFC;
  // A transmitter that waited for the wire has gone on meanwhile.
  if (m.tx_held) transmit(m);
  switch (off) {
    case STATUS: return status_read(m);
    case EECD: return eecd_read(m);
    case CTRL: {
      uint32_t v = m.regs[CTRL / 4];
      // While software does not drive the MDIO line, its bit shows the PHY's output instead of the
      // last value written.
      if (!(v & CTRL_MDIO_DIR)) v = mdio_output(m) ? v | CTRL_MDIO : v & ~CTRL_MDIO;
      return v;
    }
    case RXCW: return (m.rx_config ? 0x20000000u : 0) | (m.rx_sync ? 0x40000000u : 0);
    case ICR: {
      // Reading ICR acknowledges the causes, so the value is saved before the register is cleared
      // and the line dropped. A second read returns only what arrived in between.
      uint32_t v = m.regs[ICR / 4];
      // From the 82571 on, bit 31 tells that the causes assert the line.
      if (m.family >= f82571 && (v & m.regs[IMS / 4]) != 0) v |= 0x80000000u;
      m.regs[ICR / 4] = 0;
      update_intx(m);
      return v;
    }
    default:
      if (off >= 0x4000 && off <= 0x4124) {  // statistics clear on read
        uint32_t v = m.regs[off / 4];
        m.regs[off / 4] = 0;
        return v;
      }
      return m.regs[off / 4];
  }
}

// through_io affects nothing but which reset counter goes up.
void reg_write(board_em &m, uint32_t off, uint32_t v, bool through_io) {
  off &= 0x1FFFC;
  switch (off) {
    case CTRL:
    case CTRL_DUP:
      // A reset discards the rest of the value and the bit is not stored, so a driver polling it
      // sees the reset done.
      if (v & CTRL_RST) {
        if (off == CTRL_DUP) m.resets_dup++;
        else if (through_io) m.resets_io++;
        else m.resets_ctrl++;
        device_reset(m);
        return;
      }
      if ((v & CTRL_PHY_RST) && !(m.regs[CTRL / 4] & CTRL_PHY_RST)) m.phy_hw_resets++;
      // The clock edge is found against the stored CTRL, so this and the PHY reset test have to
      // come before the new value is stored.
      if (!(m.regs[CTRL / 4] & CTRL_MDC) && (v & CTRL_MDC)) mdio_clock(m, v);
      m.regs[CTRL / 4] = v;
      return;
    case MDIC: mdic_write(m, v); return;
    case CTRL_EXT:
      if (!(m.regs[CTRL_EXT / 4] & CTRL_EXT_SDP4_DATA) && (v & CTRL_EXT_SDP4_DATA) && (v & 0x100)) m.phy_hw_resets++;
      if (v & CTRL_EXT_EE_RST) m.eeprom_reloads++;
      m.regs[CTRL_EXT / 4] = v & ~CTRL_EXT_EE_RST;
      return;
    case EECD: eecd_write(m, v); return;
    case EERD:
    case EEWR: eerd_write(m, off, v); return;
    case ICS: m.regs[ICR / 4] |= v; update_intx(m); return;
    case IMS: m.regs[IMS / 4] |= v; update_intx(m); return;
    case IMC: m.regs[IMS / 4] &= ~v; update_intx(m); return;
    // With swsm_held, bit 1 does not stick, so a driver that sets it and reads it back finds it
    // refused. EXTCNF_CTRL does the same with mdio_held and bit 5.
    case SWSM: m.regs[SWSM / 4] = m.swsm_held ? v & ~0x2u : v; return;
    case EXTCNF_CTRL: m.regs[EXTCNF_CTRL / 4] = m.mdio_held ? v & ~0x20u : v; return;
    case HICR: m.hicr_last = v; m.regs[HICR / 4] = v; return;
    case 0x3818:
    case 0x0438:
      // Both possible tail offsets come here, but only the one that is this family's tail starts
      // the transmitter; the other is a plain register.
      if (ring_reg(m, TDT) == off) {
        m.regs[off / 4] = v;
        transmit(m);
        return;
      }
      m.regs[off / 4] = v;
      return;
    case STATUS:
    case ICR:
    case FLOP:
    case FWSM: return;
    default: m.regs[off / 4] = v; return;
  }
}

uint32_t bar_read(int bus, int slot, int func, int, uint32_t off) {
  board_em *m = board_em_at(bus, slot, func);
  return m == nullptr ? 0xFFFFFFFF : reg_read(*m, off);
}

void bar_write(int bus, int slot, int func, int, uint32_t off, uint32_t v) {
  if (board_em *m = board_em_at(bus, slot, func)) reg_write(*m, off, v, false);
}

constexpr board_pci_bar_model kBarModel = {claims, bar_read, bar_write};

// ---- I/O window: IOADDR at +0, IODATA at +4 ----

board_em *io_owner(uint16_t port, uint32_t *at) {
  int bus, slot, func;
  if (!board_pci_io_owner(port, &bus, &slot, &func)) return nullptr;
  board_em *m = board_em_at(bus, slot, func);
  if (m == nullptr) return nullptr;
  // Looks at the base registers anew on each access, so the window follows when it is moved. With
  // a base of 0xE000, port 0xE004 gives offset 4, the data register.
  for (int reg = 0x10; reg <= 0x24; reg += 4)
    if (uint32_t base = board_pci_io_base(bus, slot, func, reg); base != 0 && port >= base && port < base + 8) {
      *at = port - base;
      return m;
    }
  return nullptr;
}

bool io_decodes(uint16_t port) {
  uint32_t at;
  return io_owner(port, &at) != nullptr;
}

uint32_t io_in(uint16_t port, int) {
  uint32_t at;
  board_em *m = io_owner(port, &at);
  if (m == nullptr) return 0xFFFFFFFF;
  // Reading the data port is a full register read with its side effects: with ICR selected, it
  // clears the causes.
  return at == 0 ? m->ioaddr : at == 4 ? reg_read(*m, m->ioaddr) : 0xFFFFFFFF;
}

void io_out(uint16_t port, int, uint32_t v) {
  uint32_t at;
  board_em *m = io_owner(port, &at);
  if (m == nullptr) return;
  if (at == 0) m->ioaddr = v & 0x1FFFC;
  else if (at == 4) reg_write(*m, m->ioaddr, v, true);
}

constexpr board_port_model kIoModel = {0x0000, 0xFFFF, io_in, io_out, io_decodes};

// Dropping the models is the whole power-on: the next board_em_at builds each one again from PCI
// configuration space and the settings.
void power_on() { models.clear(); }

[[maybe_unused]] const bool registered = [] {
  board_pci_bar_register(&kBarModel);
  board_port_register(&kIoModel);
  board_power_on_register(power_on);
  board_timer_register(wire_check);
  return true;
}();

}  // namespace

// Descriptors and buffers are reached through this pointer, so it can be replaced. A null result
// means the address has no memory behind it: a descriptor there ends the work.
void *(*board_em_dma)(uint64_t pa, size_t len) = board_phys;

board_em *board_em_at(int bus, int slot, int func) {
  auto key = std::make_tuple(bus, slot, func);
  if (auto it = models.find(key); it != models.end()) return it->second.get();
  uint16_t vendor = static_cast<uint16_t>(board_pci_cfg(bus, slot, func, 0, 2));
  uint16_t device = static_cast<uint16_t>(board_pci_cfg(bus, slot, func, 2, 2));
  family fam;
  if (vendor != kVendor || !family_of(device, &fam)) return nullptr;
  auto m = std::make_unique<board_em>();
  // These come before the first setting is read, because setting_name builds the name from them.
  m->bus = bus, m->slot = slot, m->func = func;
  m->device = device;
  m->revision = static_cast<uint8_t>(board_pci_cfg(bus, slot, func, 8, 1));
  m->family = fam;
  m->status_bits = setting_u32(*m, "status", 0);
  m->speed = 1000;
  m->full_duplex = true;
  m->lp_nway = true;
  m->lp_ability = 0x45E1;
  m->mdio_out = -1;
  if (const char *l = setting(*m, "link")) {
    m->link_events = board_link_schedule(setting_name(*m, "link").c_str(), l);
  }
  // The default turns into -1, which means no cable. A port number beyond the last is treated the
  // same way.
  m->wire = static_cast<int>(setting_u32(*m, "wire", 0xFFFFFFFF));
  if (m->wire >= BOARD_FRAMEPORTS) m->wire = -1;
  // Drops from before the controller existed do not count as its missed packets.
  m->wire_drops = m->wire >= 0 ? board_frameport_drops(m->wire) : 0;
  // Goes before power_on_regs, which needs the NVM kind for the initial EECD value.
  load_nvm(*m);
  power_on_regs(*m);
  phy_power_on(*m);
  board_em *p = m.get();
  models[key] = std::move(m);
  return p;
}

// Returns true only when the whole frame is in the ring. A disabled receiver, fewer than 14 bytes
// or a filter miss give false without touching a counter.
bool board_em_receive(board_em *m, const uint8_t *frame, size_t len, uint8_t errors, bool wire_fcs) {
  if (!(m->regs[RCTL / 4] & RCTL_EN) || len < 14 || !accepts(*m, frame)) return false;
  // What lands in the buffers, in order: the frame up to a tag the
  // controller takes off, the rest after it, then the frame check sequence
  // of the two (the IEEE CRC-32 zlib computes; zeros from a cable that
  // carries none). They are copied from where they stand, with no frame
  // built on the way.
  uint16_t special = 0;
  uint8_t status = 0;
  size_t front = len;
  if ((m->regs[CTRL / 4] & CTRL_VME) && len >= 18 && frame[12] == 0x81 && frame[13] == 0x00) {
    special = static_cast<uint16_t>(frame[14] << 8 | frame[15]);
    front = 12;
    status |= 0x08;  // the tag was taken off
  }
  // A 64-byte tagged frame has 12 bytes in front and 48 from offset 16 on, so with the FCS it
  // again fills 64. Without a tag this part is empty.
  const uint8_t *rest = frame + (front == len ? len : front + 4);
  const size_t rest_len = static_cast<size_t>(frame + len - rest);
  const uint32_t crc =
      wire_fcs ? static_cast<uint32_t>(crc32(crc32(0L, frame, static_cast<uInt>(front)), rest, static_cast<uInt>(rest_len)))
               : 0;
  const uint8_t fcs[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                          static_cast<uint8_t>(crc >> 24)};
  const struct {
    const uint8_t *p;
    size_t n;
  } runs[3] = {{frame, front}, {rest, rest_len}, {fcs, 4}};
  const size_t total = front + rest_len + 4;

  const uint32_t count = reg(*m, RDLEN) / 16;
  const size_t bufsize = rx_buffer_size(m->regs[RCTL / 4]);
  const size_t need = (total + bufsize - 1) / bufsize;
  uint32_t head = reg(*m, RDH);
  // Checked before the first descriptor is written, so a frame that does not fit leaves the ring
  // and the head as they were.
  if (rx_free(*m) < need) {
    m->regs[MPC / 4]++;
    raise_cause(*m, ICR_RXO);
    return false;
  }
  const uint64_t base = ring_base(*m, RDBAL);
  size_t run = 0, in_run = 0;  // where the next byte comes from
  for (size_t at = 0; at < total; at += bufsize) {
    uint8_t *d = static_cast<uint8_t *>(board_em_dma(base + 16u * head, 16));
    if (d == nullptr) return false;
    uint64_t addr;
    memcpy(&addr, d, 8);
    const size_t n = std::min(bufsize, total - at);
    uint8_t *buf = static_cast<uint8_t *>(board_em_dma(addr, n));
    for (size_t put = 0; put < n;) {
      // Copies up to the end of the buffer or of the current run, whichever comes first. An empty
      // run copies nothing and is stepped over; the runs add up to total, so the index does not
      // pass the third while bytes remain.
      const size_t k = std::min(n - put, runs[run].n - in_run);
      if (buf != nullptr) memcpy(buf + put, runs[run].p + in_run, k);
      put += k;
      in_run += k;
      if (in_run == runs[run].n) run++, in_run = 0;
    }
    const bool last = at + n == total;
    d[8] = static_cast<uint8_t>(n), d[9] = static_cast<uint8_t>(n >> 8);
    // Each descriptor is marked done, and the last also gets end of packet. With 1024-byte
    // buffers, 1518 bytes give one descriptor of 1024 and a last one of 494, which alone carries
    // the errors.
    d[12] = static_cast<uint8_t>(status | 0x01 | (last ? 0x02 : 0));
    d[13] = last ? errors : 0;
    d[14] = static_cast<uint8_t>(special), d[15] = static_cast<uint8_t>(special >> 8);
    head = (head + 1) % count;
  }
  // The head register moves once, after all of the frame's descriptors are filled.
  reg(*m, RDH) = head;
  if (errors == 0) {
    add_stat(*m, 0x4074, 1);      // good packets received
    add_stat(*m, 0x4088, total);  // good octets received
  } else if (errors & 0x01) {
    add_stat(*m, 0x4000, 1);  // CRC errors
  }
  add_stat(*m, 0x40D0, 1);  // total packets received
  raise_cause(*m, ICR_RXT0);
  return true;
}
