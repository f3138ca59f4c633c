// The board's ATA channels (board_ata.h): register files, ATA disks and
// ATAPI drives behind them, and their interrupts.

#include "board_ata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <string>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"
#include "board_pci.h"

// Emulates two ATA channels with up to two disks or packet drives apiece, reached through legacy
// ports, native-mode PCI windows, a bus-master block or AHCI registers. Port writes land in
// ata_out, which latches the taskfile in chans and passes a command byte to ata_command or opens a
// packet phase. Data then moves through data_in and data_out, and data_phase_done starts the next
// block or ends the command. finish and fail set the status and raise the interrupt. DMA commands
// wait until bm_write starts the engine, while AHCI commands run whole inside ahci_run.
std::function<void(int)> board_ata_irq_hook;
// When set, it stands in for board memory in dma_memory; a null result is treated as an address
// that cannot be reached.
std::function<void *(uint32_t, uint32_t)> board_ata_dma_memory;

namespace {

constexpr uint16_t kBase[2] = {0x1f0, 0x170};
constexpr uint16_t kCtl[2] = {0x3f6, 0x376};
constexpr int kIrq[2] = {14, 15};

// Bits of the status byte. Plain success is RDY | DSC = 0x50, a failed command 0x51, and an open
// data phase 0x58.
enum : uint8_t { ERR = 0x01, DRQ = 0x08, DSC = 0x10, DWF = 0x20, RDY = 0x40, BSY = 0x80 };

// State of one plugged drive. Dropping it does not close fd, so board_ata_unplug has to run first
// for a file-backed drive. buf and pos describe the phase the host is moving now; lba, left and
// out describe what follows it.
struct drive_state {
  board_ata_drive cfg;
  std::vector<uint8_t> memory;
  // Host file behind the medium; -1 means the bytes live in memory instead.
  int fd = -1;
  uint8_t status = 0, error = 0;
  // Status reads still to be answered with BSY. finish reloads it from cfg.busy_reads and ata_in
  // counts it down.
  int busy = 0;
  // Zero after a plug or soft reset, which makes the multiple commands fail until SET MULTIPLE
  // succeeds.
  int multi = 0;  // sectors per PIO block set by SET MULTIPLE
  // The data phase in progress.
  std::vector<uint8_t> buf;
  // Next byte of buf to move. The phase ends when it reaches buf.size().
  size_t pos = 0;
  bool writing = false;  // host to device
  uint64_t lba = 0;
  uint32_t left = 0;     // sectors (ATA) or bytes (ATAPI) still to move after buf
  uint32_t block = 0;    // sectors per block
  // ATAPI
  bool packet = false;   // collecting a command packet
  // A packet drive reads this back in place of the count register: 0x01 while the packet is
  // awaited, 0x00 for data-out, 0x02 for data-in, 0x03 at the end.
  uint8_t ireason = 0;
  uint16_t limit = 0;    // byte count limit the host gave
  // Kept from a failed packet until REQUEST SENSE reports and clears them.
  uint8_t sense_key = 0, asc = 0;
  std::vector<uint8_t> out;  // ATAPI data-in still to send
  // write_lba is a byte offset into the medium and write_left a byte count: WRITE(10) multiplies
  // both by block_size before storing them.
  uint32_t write_lba = 0, write_left = 0;
  size_t padding = 0;    // bytes of a data-out phase announced past the data
  // A DMA command waiting for the engine.
  bool dma_pending = false, dma_write = false;
  // Latched by finish even while the channel has interrupts disabled; bm_read and native_intx
  // sample it.
  bool intrq = false;  // the interrupt line, down when the status is read
};

// Registers belong to the channel, not to a drive: both positions see the same taskfile values,
// and a write is latched even with nothing plugged.
struct channel_state {
  std::unique_ptr<drive_state> drive[2];
  uint8_t bm_cmd = 0, bm_status = 0;
  uint32_t bm_table = 0;
  uint8_t feature[2] = {}, count[2] = {}, sector[2] = {}, cyl_lo[2] = {}, cyl_hi[2] = {};  // [0] current, [1] previous
  uint8_t head = 0, control = 0;
  int selected = 0;
};

channel_state chans[2];
std::vector<std::string> log_lines;

void log(int c, int d, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Prefixes the channel and position, so channel 0, position 1 starts the line with "c0d1 ". Text
// beyond 127 characters is cut off.
void log(int c, int d, const char *fmt, ...) {
  char text[128];
  int n = snprintf(text, sizeof text, "c%dd%d ", c, d);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  log_lines.push_back(text);
}

bool native_function(int c, int *bus, int *slot, int *func);
void native_intx(int c);
uint32_t ata_in(int c, int reg, int width);
void ata_out(int c, int reg, int width, uint32_t v);

void raise_irq(int c) {
  if (chans[c].control & 0x02) return;  // interrupts disabled
  int bus, slot, func;
  if (native_function(c, &bus, &slot, &func)) {
    native_intx(c);
    return;
  }
  if (board_ata_irq_hook)
    board_ata_irq_hook(c);
  else
    board_irq_pulse(kIrq[c]);
}

// Packs two characters per word with the first in the high byte, as ATA strings require, and pads
// with spaces. "AB" in two words gives 0x4142, 0x2020; characters past 2 * words are dropped.
void put_string(uint16_t *w, const std::string &s, int words) {
  for (int i = 0; i < words; i++) {
    char a = 2 * i < static_cast<int>(s.size()) ? s[2 * i] : ' ';
    char b = 2 * i + 1 < static_cast<int>(s.size()) ? s[2 * i + 1] : ' ';
    w[i] = static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
  }
}

// Builds the 512-byte identify block. A non-empty cfg.identify replaces the derived words
// entirely, with zeros after its end; otherwise the words follow from the settings, and heads and
// spt must be nonzero if cylinders is left at 0.
std::vector<uint8_t> identify(const drive_state &d) {
  std::vector<uint16_t> w(256, 0);
  const board_ata_drive &c = d.cfg;
  if (!c.identify.empty()) {
    for (size_t i = 0; i < 256 && i < c.identify.size(); i++) w[i] = c.identify[i];
  } else {
    w[0] = c.config ? c.config : (c.atapi ? 0x8080 : 0x0040);
    // CHS can describe at most 16383 * 16 * 63 = 16514064 sectors, so a larger disk reports 16383
    // cylinders at 16 heads and 63 sectors rather than a wrapped 16-bit count.
    uint64_t chs = c.sectors > 16383ull * 16 * 63 ? 16383ull * 16 * 63 : c.sectors;
    uint16_t cyl = c.cylinders ? c.cylinders : static_cast<uint16_t>(chs / (c.heads * c.spt));
    w[1] = cyl;
    w[3] = c.heads;
    w[6] = c.spt;
    put_string(&w[10], c.serial, 10);
    put_string(&w[23], c.revision, 4);
    put_string(&w[27], c.model, 20);
    w[47] = static_cast<uint16_t>(0x8000 | c.multi);
    w[49] = 0x0300;
    w[51] = 0x0200;
    // Tells the host which later words to believe: bit 0 covers the current geometry in words 54
    // to 58, bit 2 the UDMA modes in word 88.
    w[53] = static_cast<uint16_t>((c.geometry_valid ? 1 : 0) | 2 | (c.udma >= 0 ? 4 : 0));
    if (c.geometry_valid) {
      w[54] = cyl;
      w[55] = c.heads;
      w[56] = c.spt;
      uint32_t cap = static_cast<uint32_t>(cyl) * c.heads * c.spt;
      w[57] = static_cast<uint16_t>(cap);
      w[58] = static_cast<uint16_t>(cap >> 16);
    }
    // Saturates instead of wrapping. A disk beyond the 28-bit range shows 0x0fffffff here, and its
    // full size in words 100 to 103 when lba48 is set.
    uint64_t lba28 = c.sectors > 0x0fffffff ? 0x0fffffff : c.sectors;
    w[60] = static_cast<uint16_t>(lba28);
    w[61] = static_cast<uint16_t>(lba28 >> 16);
    // One bit per mode up to the highest: wdma = 2 sets bits 0, 1 and 2, giving 0x7.
    for (int m = 0; m <= c.wdma && m <= 2; m++) w[63] |= static_cast<uint16_t>(1 << m);
    if (c.pio >= 3) w[64] = c.pio >= 4 ? 0x3 : 0x1;
    w[76] = c.sata;
    w[80] = c.version;
    w[82] = static_cast<uint16_t>((c.lookahead ? 0x40 : 0) | (c.wcache ? 0x20 : 0));
    w[83] = static_cast<uint16_t>(0x4000 | (c.apm ? 0x08 : 0) | (c.lba48 ? 0x400 : 0) | (c.flush ? 0x1000 : 0));
    // The same scheme for UDMA: udma = 5 gives 0x3f, and a negative value skips the loop, so no
    // mode is offered.
    for (int m = 0; m <= c.udma && m <= 6; m++) w[88] |= static_cast<uint16_t>(1 << m);
    w[93] = c.cable80 ? 0x6000 : 0x4000;
    if (c.lba48) {
      for (int i = 0; i < 4; i++) w[100 + i] = static_cast<uint16_t>(c.sectors >> (16 * i));
    }
  }
  std::vector<uint8_t> b(512);
  // Copies the words in host byte order, which on a little-endian host puts the low byte first, as
  // the data register delivers it.
  memcpy(b.data(), w.data(), 512);
  return b;
}

uint64_t medium_bytes(const drive_state &d) {
  return d.cfg.sectors * (d.cfg.atapi ? d.cfg.block_size : 512);
}

// Moves n bytes between p and the medium at byte offset off. A range reaching past the end moves
// nothing and reports nothing, so callers check the range themselves and answer the host with an
// error.
void medium_io(drive_state &d, uint64_t off, uint8_t *p, size_t n, bool write) {
  if (off + n > medium_bytes(d)) return;
  if (d.fd >= 0) {
    ssize_t r = write ? pwrite(d.fd, p, n, static_cast<off_t>(off)) : pread(d.fd, p, n, static_cast<off_t>(off));
    // A short or failed read is filled up with zeros, so the caller's buffer holds no stale bytes.
    // With n = 512 and r = 200, the last 312 bytes are cleared.
    if (!write && r < static_cast<ssize_t>(n)) memset(p + (r > 0 ? r : 0), 0, n - static_cast<size_t>(r > 0 ? r : 0));
    return;
  }
  if (write)
    memcpy(d.memory.data() + off, p, n);
  else
    memcpy(p, d.memory.data() + off, n);
}

// Ends a step that the host waits for. intrq has to be set before raise_irq, because native_intx
// works out the pin's level from it.
void finish(int c, drive_state &d, uint8_t status) {
  d.status = status;
  d.intrq = true;
  d.busy = d.cfg.busy_reads;
  raise_irq(c);
}

// Ends a command with an error. A DMA command still waiting is cancelled first, with the engine's
// active bit cleared and its interrupt bit set, so that a later start finds nothing to transfer.
// Dropping buf also closes an open data phase.
void fail(int c, drive_state &d, uint8_t error) {
  if (d.dma_pending) {
    d.dma_pending = false;
    chans[c].bm_status = static_cast<uint8_t>((chans[c].bm_status & ~0x01) | 0x04);
  }
  d.error = error;
  d.buf.clear();
  d.pos = 0;
  finish(c, d, RDY | DSC | ERR);
}

// --- ATA commands ------------------------------------------------------------

uint64_t taskfile_lba(const channel_state &ch, bool lba48) {
  // The latest values of the three address registers give bits 0 to 23, the previous ones bits 24
  // to 47.
  if (lba48)
    return static_cast<uint64_t>(ch.sector[0]) | static_cast<uint64_t>(ch.cyl_lo[0]) << 8 |
           static_cast<uint64_t>(ch.cyl_hi[0]) << 16 | static_cast<uint64_t>(ch.sector[1]) << 24 |
           static_cast<uint64_t>(ch.cyl_lo[1]) << 32 | static_cast<uint64_t>(ch.cyl_hi[1]) << 40;
  // UINT64_MAX can serve as the mark because a real address has at most 48 bits.
  if (!(ch.head & 0x40)) return UINT64_MAX;  // CHS: worked out by the caller
  return static_cast<uint64_t>(ch.sector[0]) | static_cast<uint64_t>(ch.cyl_lo[0]) << 8 |
         static_cast<uint64_t>(ch.cyl_hi[0]) << 16 | static_cast<uint64_t>(ch.head & 0x0f) << 24;
}

// Fills buf with the next block and moves lba and left past it. With block = 16 and left = 20, the
// first call loads 16 sectors and the second 4.
void load_read_block(drive_state &d) {
  uint32_t n = d.left < d.block ? d.left : d.block;
  d.buf.assign(static_cast<size_t>(n) * 512, 0);
  medium_io(d, d.lba * 512, d.buf.data(), d.buf.size(), false);
  d.lba += n;
  d.left -= n;
  d.pos = 0;
}

// Runs one command byte written to register 7. The steps are ordered: decode the address and
// count, mark DMA, log, apply the injected failure or hang, then split into packet drive and disk.
// Refused and hung commands therefore still show in the log.
void ata_command(int c, drive_state &d, uint8_t cmd) {
  channel_state &ch = chans[c];
  bool lba48 = cmd == 0x24 || cmd == 0x29 || cmd == 0x34 || cmd == 0x39 || cmd == 0x25 || cmd == 0x35 ||
               cmd == 0xea || cmd == 0x27 || cmd == 0x37;
  uint32_t count = lba48 ? (ch.count[1] << 8 | ch.count[0]) : ch.count[0];
  // A zero count stands for the largest transfer, as the register cannot hold 256 or 65536 itself.
  if (count == 0) count = lba48 ? 65536 : 256;
  uint64_t lba = taskfile_lba(ch, lba48);
  if (lba == UINT64_MAX) {
    uint32_t cyl = ch.cyl_hi[0] << 8 | ch.cyl_lo[0];
    // CHS sectors count from 1, hence the final - 1. With 16 heads and 63 sectors per track,
    // cylinder 2, head 3, sector 4 is (2 * 16 + 3) * 63 + 4 - 1 = 2208.
    lba = (static_cast<uint64_t>(cyl) * d.cfg.heads + (ch.head & 0x0f)) * d.cfg.spt + ch.sector[0] - 1;
  }
  bool dma = cmd == 0xc8 || cmd == 0x25 || cmd == 0xca || cmd == 0x35;
  bool data = cmd == 0x20 || cmd == 0x24 || cmd == 0xc4 || cmd == 0x29 || cmd == 0x30 || cmd == 0x34 ||
              cmd == 0xc5 || cmd == 0x39 || dma;
  // Set ahead of the checks below so that fail can take it back and mark the engine's status along
  // with it.
  if (dma && !d.cfg.atapi) {
    d.dma_pending = true;
    d.dma_write = cmd == 0xca || cmd == 0x35;
  }
  if (data)
    log(c, ch.selected, "0x%02x lba=%llu count=%u", cmd, static_cast<unsigned long long>(lba), count);
  else if (cmd == 0xef)
    log(c, ch.selected, "0x%02x feature=0x%02x count=0x%02x", cmd, ch.feature[0], ch.count[0]);
  else
    log(c, ch.selected, "0x%02x", cmd);
  // Injected failure: fail_only = 0 hits whichever command comes next, another value waits for
  // that opcode. Each hit uses up one of fail_commands.
  if (d.cfg.fail_commands > 0 && (d.cfg.fail_only == 0 || d.cfg.fail_only == cmd)) {
    d.cfg.fail_commands--;
    fail(c, d, d.cfg.fail_error);
    return;
  }
  // Injected hang: BSY stays up and no interrupt comes. busy is cleared because the countdown in
  // ata_in would add nothing to a status that is BSY already.
  if (d.cfg.hang_commands > 0) {
    d.cfg.hang_commands--;
    d.status = BSY;
    d.busy = 0;
    return;
  }
  if (d.cfg.atapi) {
    if (cmd == 0xef && ch.feature[0] == 0x03) {
      int mode = ch.count[0];
      // The count register holds the transfer mode: a type in the upper bits and a number in the
      // low ones. With pio = 4, 0x08 to 0x0c are accepted; with udma = -1 the last range is empty
      // and UDMA modes are refused.
      bool ok = (mode >= 0x08 && mode <= 0x08 + d.cfg.pio) || mode <= 0x01 ||
                (mode >= 0x20 && mode <= 0x20 + d.cfg.wdma) || (mode >= 0x40 && mode <= 0x40 + d.cfg.udma);
      if (ok)
        finish(c, d, RDY | DSC);
      else
        fail(c, d, 0x04);
      return;
    }
    if (cmd == 0xa1) {
      d.buf = identify(d);
      d.pos = 0;
      d.writing = false;
      d.left = 0;
      finish(c, d, RDY | DSC | DRQ);
      return;
    }
    // Completes at once and without an interrupt, unlike the commands that go through finish.
    if (cmd == 0x08) {  // DEVICE RESET
      d.status = RDY | DSC;
      return;
    }
    // Everything else is refused with the ATAPI signature.
    ch.cyl_lo[0] = 0x14;
    // Together with 0x14 in cyl_lo this lets a host that sent a disk command, such as IDENTIFY
    // DEVICE, recognise a packet drive from the failure.
    ch.cyl_hi[0] = 0xeb;
    fail(c, d, 0x04);
    return;
  }
  switch (cmd) {
    case 0xc8: case 0x25: case 0xca: case 0x35:
      // Refused here, before the engine is started: 0x04 (aborted) when the drive has no UDMA
      // mode, 0x10 (ID not found) when the range passes the end.
      if (lba + count > d.cfg.sectors || d.cfg.udma < 0) {
        fail(c, d, d.cfg.udma < 0 ? 0x04 : 0x10);
        return;
      }
      d.lba = lba;
      d.left = count;
      // No data moves and no interrupt is raised yet. The command rests here until bm_write sets
      // the start bit and bm_transfer uses lba and left.
      d.status = RDY | DSC | DRQ;
      return;
    case 0xec:
      d.buf = identify(d);
      d.pos = 0;
      d.writing = false;
      d.left = 0;
      finish(c, d, RDY | DSC | DRQ);
      return;
    case 0x20: case 0x24: case 0xc4: case 0x29:
    case 0x30: case 0x34: case 0xc5: case 0x39: {
      bool multiple = cmd == 0xc4 || cmd == 0x29 || cmd == 0xc5 || cmd == 0x39;
      // Without a block size from SET MULTIPLE, block would be 0 and the transfer could not
      // advance.
      if (multiple && d.multi == 0) {
        fail(c, d, 0x04);
        return;
      }
      // A 28-bit command may end exactly at the limit: lba 0x0fffffff with count 1 sums to
      // 0x10000000 and passes, count 2 does not.
      if (lba + count > d.cfg.sectors || (!lba48 && lba + count > 0x0fffffff + 1ull)) {
        fail(c, d, 0x10);  // ID not found
        return;
      }
      d.block = multiple ? static_cast<uint32_t>(d.multi) : 1;
      d.lba = lba;
      d.left = count;
      d.writing = cmd == 0x30 || cmd == 0x34 || cmd == 0xc5 || cmd == 0x39;
      if (d.writing) {
        uint32_t n = d.left < d.block ? d.left : d.block;
        d.buf.assign(static_cast<size_t>(n) * 512, 0);
        d.pos = 0;
        d.status = RDY | DSC | DRQ;  // the first block goes without an interrupt
        return;
      }
      // A read interrupts once per block, when the block is ready. Three single sectors give three
      // interrupts, and none follows the last byte.
      load_read_block(d);
      finish(c, d, RDY | DSC | DRQ);
      return;
    }
    case 0xef: {
      uint8_t f = ch.feature[0];
      if (f == 0x03) {
        int mode = ch.count[0];
        bool ok = (mode >= 0x08 && mode <= 0x08 + d.cfg.pio) || mode <= 0x01 ||
                  (mode >= 0x20 && mode <= 0x20 + d.cfg.wdma) || (mode >= 0x40 && mode <= 0x40 + d.cfg.udma);
        if (!ok) {
          fail(c, d, 0x04);
          return;
        }
      } else if (f != 0x02 && f != 0x82 && f != 0xaa && f != 0x55 && !(f == 0x05 && d.cfg.apm)) {
        fail(c, d, 0x04);
        return;
      }
      finish(c, d, RDY | DSC);
      return;
    }
    case 0xc6:
      // Only sizes from 1 to cfg.multi are taken; a refused size leaves the earlier d.multi in
      // force.
      if (ch.count[0] == 0 || ch.count[0] > d.cfg.multi) {
        fail(c, d, 0x04);
        return;
      }
      d.multi = ch.count[0];
      finish(c, d, RDY | DSC);
      return;
    case 0xe7: case 0xea:
      if (!d.cfg.flush) {
        fail(c, d, 0x04);
        return;
      }
      finish(c, d, RDY | DSC);
      return;
    case 0xe0: case 0xe2: case 0x00:
      finish(c, d, RDY | DSC);
      return;
    default:
      fail(c, d, 0x04);
  }
}

// --- ATAPI packets ------------------------------------------------------------

uint32_t be32(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]); }
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16), p[2] = static_cast<uint8_t>(v >> 8),
  p[3] = static_cast<uint8_t>(v);
}

// Status phase of a packet command. A nonzero key is kept for REQUEST SENSE and also placed in the
// upper half of the error register: key 5 reads as 0x50.
void atapi_done(int c, drive_state &d, uint8_t key, uint8_t asc = 0) {
  channel_state &ch = chans[c];
  d.ireason = 0x03;
  ch.count[0] = 0x03;
  if (key != 0) {
    d.sense_key = key;
    d.asc = asc;
    d.error = static_cast<uint8_t>(key << 4);
    finish(c, d, RDY | DSC | ERR);
  } else {
    d.error = 0;
    finish(c, d, RDY | DSC);
  }
}

// The next data-in phase of what is left in d.out.
void atapi_data_in(int c, drive_state &d) {
  channel_state &ch = chans[c];
  // Each phase carries at most the host's byte limit. With 5000 bytes in out and a limit of 2048,
  // the phases are 2048, 2048 and 904 bytes.
  size_t n = d.out.size() < d.limit ? d.out.size() : d.limit;
  // announce_extra makes the drive announce more than it has; the extra bytes are zeros, and the
  // host must read them too before the phase ends.
  size_t announced = n + static_cast<size_t>(d.cfg.announce_extra);
  d.buf.assign(d.out.begin(), d.out.begin() + static_cast<long>(n));
  d.buf.resize(announced, 0);
  d.out.erase(d.out.begin(), d.out.begin() + static_cast<long>(n));
  d.pos = 0;
  d.writing = false;
  d.ireason = 0x02;
  ch.count[0] = 0x02;
  // The cylinder registers tell the host how many bytes to move: 2048 = 0x0800 gives 0x00 here and
  // 0x08 in cyl_hi.
  ch.cyl_lo[0] = static_cast<uint8_t>(announced);
  ch.cyl_hi[0] = static_cast<uint8_t>(announced >> 8);
  finish(c, d, RDY | DSC | DRQ);
}

// Opens the next data-out phase for what is left in write_left. It sizes buf for the data plus the
// announced padding; data_phase_done later separates the two.
void atapi_data_out(int c, drive_state &d) {
  channel_state &ch = chans[c];
  uint32_t n = d.write_left < d.limit ? d.write_left : d.limit;
  // Rounds down to whole blocks. With 2048-byte blocks and a limit of 65534, the remainder is 2046
  // and the phase carries 63488 bytes.
  n -= n % d.cfg.block_size == 0 ? 0 : n % d.cfg.block_size;
  // A limit smaller than one block rounds to 0, which would open an empty phase, so the unrounded
  // size is used and the block is spread over several phases.
  if (n == 0) n = d.write_left < d.limit ? d.write_left : d.limit;
  d.padding = static_cast<size_t>(d.cfg.announce_extra);
  size_t announced = n + d.padding;
  d.buf.assign(announced, 0);
  d.pos = 0;
  d.writing = true;
  d.ireason = 0x00;
  ch.count[0] = 0x00;
  ch.cyl_lo[0] = static_cast<uint8_t>(announced);
  ch.cyl_hi[0] = static_cast<uint8_t>(announced >> 8);
  finish(c, d, RDY | DSC | DRQ);
}

// Runs a complete command packet. Like ata_command, it logs first and applies the injected hang
// before looking at the opcode.
void atapi_packet(int c, drive_state &d, const uint8_t *p) {
  log(c, chans[c].selected, "packet 0x%02x", p[0]);
  if (d.cfg.hang_packets > 0) {
    d.cfg.hang_packets--;
    d.status = BSY;
    d.busy = 0;
    return;
  }
  // Each packet except REQUEST SENSE takes the next scripted key; 0 lets that packet run normally.
  // REQUEST SENSE is exempt so that it can report the failure just caused.
  if (!d.cfg.sense_keys.empty() && p[0] != 0x03) {
    uint8_t key = d.cfg.sense_keys.front();
    d.cfg.sense_keys.erase(d.cfg.sense_keys.begin());
    if (key != 0) {
      atapi_done(c, d, key, 0x3a);
      return;
    }
  }
  d.out.clear();
  switch (p[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x1e:  // PREVENT ALLOW
      atapi_done(c, d, 0);
      return;
    case 0x03: {  // REQUEST SENSE
      std::vector<uint8_t> s(18, 0);
      s[0] = 0x70;
      s[2] = d.sense_key;
      s[7] = 10;
      s[12] = d.asc;
      // Sense data is delivered once: a second REQUEST SENSE reports key 0.
      d.sense_key = d.asc = 0;
      s.resize(p[4] < 18 ? p[4] : 18);
      d.out = s;
      atapi_data_in(c, d);
      return;
    }
    case 0x25: {  // READ CAPACITY
      d.out.assign(8, 0);
      put_be32(d.out.data(), static_cast<uint32_t>(d.cfg.sectors));
      put_be32(d.out.data() + 4, d.cfg.block_size);
      atapi_data_in(c, d);
      return;
    }
    case 0x28: {  // READ(10)
      uint32_t lba = be32(p + 2), n = static_cast<uint32_t>(p[7] << 8 | p[8]);
      if (lba + n > d.cfg.sectors) {
        atapi_done(c, d, 5, 0x21);
        return;
      }
      d.out.assign(static_cast<size_t>(n) * d.cfg.block_size, 0);
      medium_io(d, static_cast<uint64_t>(lba) * d.cfg.block_size, d.out.data(), d.out.size(), false);
      // A zero-length read is legal and goes straight to the status phase, as a data phase without
      // bytes would have no last byte to end it.
      if (n == 0) {
        atapi_done(c, d, 0);
        return;
      }
      atapi_data_in(c, d);
      return;
    }
    case 0x2a: {  // WRITE(10)
      uint32_t lba = be32(p + 2), n = static_cast<uint32_t>(p[7] << 8 | p[8]);
      if (lba + n > d.cfg.sectors) {
        atapi_done(c, d, 5, 0x21);
        return;
      }
      d.write_lba = lba * d.cfg.block_size;
      d.write_left = n * d.cfg.block_size;
      // As for READ(10), nothing to move means no data phase.
      if (n == 0) {
        atapi_done(c, d, 0);
        return;
      }
      atapi_data_out(c, d);
      return;
    }
    default:
      atapi_done(c, d, 5, 0x20);  // ILLEGAL REQUEST, invalid opcode
  }
}

// --- Data register ---------------------------------------------------------------

void data_phase_done(int c, drive_state &d) {
  // Called when the last byte of buf has moved in either direction; decides between another phase
  // and the end of the command.
  if (d.cfg.atapi) {
    if (d.packet) {
      d.packet = false;
      uint8_t p[16];
      // Copied to a local array because buf is cleared here and reused by the data phase that
      // atapi_packet may open.
      memcpy(p, d.buf.data(), d.buf.size() < 16 ? d.buf.size() : 16);
      d.buf.clear();
      atapi_packet(c, d, p);
      return;
    }
    if (d.writing) {
      // The bytes past the data are the host's padding: kept off the medium.
      size_t n = d.buf.size() - d.padding;
      // Padding is logged along with whether the host sent anything but zeros in it.
      if (d.padding != 0) {
        bool zero = std::all_of(d.buf.begin() + static_cast<long>(n), d.buf.end(), [](uint8_t b) { return b == 0; });
        log(c, chans[c].selected, "padding %zu%s", d.padding, zero ? "" : " nonzero");
        d.padding = 0;
      }
      medium_io(d, d.write_lba, d.buf.data(), n, true);
      d.write_lba += static_cast<uint32_t>(n);
      d.write_left -= static_cast<uint32_t>(n);
      d.buf.clear();
      if (d.write_left > 0)
        atapi_data_out(c, d);
      else
        atapi_done(c, d, 0);
      return;
    }
    d.buf.clear();
    // The last data-in phase is followed by a status phase with its own interrupt. ireason 0x02
    // marks packet data; the identify block of 0xa1 arrives without that mark and has no such
    // phase.
    if (!d.out.empty())
      atapi_data_in(c, d);
    else if (d.ireason == 0x02)
      atapi_done(c, d, 0);
    return;
  }
  // A write interrupts after each block, once it is on the medium. The final interrupt therefore
  // comes with DRQ down and tells the host that the command is complete.
  if (d.writing) {
    medium_io(d, d.lba * 512, d.buf.data(), d.buf.size(), true);
    uint32_t n = static_cast<uint32_t>(d.buf.size() / 512);
    d.lba += n;
    d.left -= n;
    if (d.left > 0) {
      uint32_t next = d.left < d.block ? d.left : d.block;
      d.buf.assign(static_cast<size_t>(next) * 512, 0);
      d.pos = 0;
      finish(c, d, RDY | DSC | DRQ);
    } else {
      d.buf.clear();
      finish(c, d, RDY | DSC);
    }
    return;
  }
  if (d.left > 0) {
    load_read_block(d);
    finish(c, d, RDY | DSC | DRQ);
  } else {
    d.buf.clear();
    // The host has just read the last byte, so DRQ drops quietly; an extra interrupt here would
    // belong to no block.
    d.status = RDY | DSC;
  }
}

uint32_t data_in(int c, drive_state &d, int width) {
  uint32_t v = 0;
  // With no data to give, the port reads as all ones for its width: 0xff, 0xffff or 0xffffffff.
  if (d.writing || d.pos >= d.buf.size()) return 0xffffffffu >> (32 - 8 * width);
  for (int i = 0; i < width && d.pos < d.buf.size(); i++) v |= static_cast<uint32_t>(d.buf[d.pos++]) << (8 * i);
  // Runs only after v is assembled, since it may replace buf with the next block and reset pos.
  if (d.pos >= d.buf.size()) data_phase_done(c, d);
  return v;
}

// Takes the low byte first: v = 0x1234 at width 2 stores 0x34, then 0x12. Writes outside a
// data-out or packet phase are dropped, as are bytes past the end of buf.
void data_out(int c, drive_state &d, int width, uint32_t v) {
  if (!(d.writing || d.packet) || d.pos >= d.buf.size()) return;
  for (int i = 0; i < width && d.pos < d.buf.size(); i++) d.buf[d.pos++] = static_cast<uint8_t>(v >> (8 * i));
  if (d.pos >= d.buf.size()) data_phase_done(c, d);
}

// --- Bus master ---------------------------------------------------------------------

bool bm_on;

// Board memory a descriptor or buffer names: the test's own map when it
// set one, else the board's physical memory; null past its end.
void *dma_memory(uint32_t pa, uint32_t length) {
  if (board_ata_dma_memory) return board_ata_dma_memory(pa, length);
  uint64_t size = board_memsize();
  // Comparing length with the room left avoids a sum that could wrap in 32 bits. With 0x1000000
  // bytes of memory and pa = 0xfffff8, a length of 8 fits and 16 does not.
  if (pa > size || length > size - pa) return nullptr;
  return board_phys(pa, length);
}

// Runs the waiting DMA command of the selected drive over the descriptor
// table.
void bm_transfer(int c) {
  channel_state &ch = chans[c];
  drive_state *d = ch.drive[ch.selected].get();
  if (d == nullptr || !d->dma_pending) return;
  // Cleared before the transfer, so one command is run once even if the start bit is set again.
  d->dma_pending = false;
  uint64_t off = d->lba * 512, left = static_cast<uint64_t>(d->left) * 512;
  bool ok = true;
  // Walks 8-byte descriptors, an address word followed by a count and flags word, until the
  // command's bytes are moved, the table ends or an address cannot be reached.
  for (uint32_t at = ch.bm_table; ok && left > 0; at += 8) {
    auto *prd = static_cast<uint32_t *>(dma_memory(at, 8));
    if (prd == nullptr) {
      ok = false;
      break;
    }
    uint32_t n = prd[1] & 0xffff;
    // The 16-bit count field writes 64 KiB as 0.
    if (n == 0) n = 0x10000;
    if (n > left) n = static_cast<uint32_t>(left);
    auto *p = static_cast<uint8_t *>(dma_memory(prd[0], n));
    if (p == nullptr) {
      ok = false;
      break;
    }
    // The direction comes from the command opcode through dma_write, not from the direction bit in
    // bm_cmd.
    medium_io(*d, off, p, n, d->dma_write);
    off += n;
    left -= n;
    if (prd[1] & 0x80000000u) break;
  }
  // Drops the active bit and raises the interrupt bit. The error bit 0x02 is added when memory
  // could not be reached or the table ended short, for example 4096 bytes described for an
  // 8192-byte command.
  ch.bm_status = static_cast<uint8_t>((ch.bm_status & ~0x01) | 0x04 | (ok && left == 0 ? 0 : 0x02));
  finish(c, *d, RDY | DSC);
}

uint32_t bm_read(int c, int reg, int width) {
  channel_state &ch = chans[c];
  switch (reg) {
    case 0: return ch.bm_cmd;
    case 2: {
      // The interrupt bit follows the drive's line as well as its latch.
      drive_state *d = ch.drive[ch.selected].get();
      return ch.bm_status | (d != nullptr && d->intrq ? 0x04 : 0);
    }
    case 4: return width == 4 ? ch.bm_table : (ch.bm_table & 0xff);
  }
  return 0;
}

void bm_write(int c, int reg, int width, uint32_t v) {
  channel_state &ch = chans[c];
  switch (reg) {
    case 0: {
      // Only a change of bit 0 from 0 to 1 starts the engine; rewriting a set start bit does
      // nothing.
      bool start = !(ch.bm_cmd & 0x01) && (v & 0x01);
      ch.bm_cmd = static_cast<uint8_t>(v & 0x09);
      // A drive that already ended its command (an error) leaves nothing
      // to move: the engine stays idle with the drive's interrupt.
      drive_state *d = ch.drive[ch.selected].get();
      if (start && d != nullptr && d->dma_pending) {
        // bm_transfer runs to the end inside this write and clears the bit again, so the host sees
        // the transfer finished at its next access.
        ch.bm_status |= 0x01;
        bm_transfer(c);
      }
      return;
    }
    case 2:
      // Interrupt and error clear by writing 1; the drive-capable bits stick.
      ch.bm_status = static_cast<uint8_t>((ch.bm_status & ~(v & 0x06)) | (v & 0x60));
      return;
    case 4:
      // The table address is taken only as a full 32-bit write, and is forced to a 4-byte
      // boundary.
      if (width == 4) ch.bm_table = v & ~3u;
      return;
  }
}

// Each channel has 8 ports: 0xc00a is channel 1, register 2.
uint32_t bm_in(uint16_t port, int width) { return bm_read((port - 0xc000) / 8, (port - 0xc000) % 8, width); }
void bm_out(uint16_t port, int width, uint32_t v) { bm_write((port - 0xc000) / 8, (port - 0xc000) % 8, width, v); }
bool bm_decodes(uint16_t) { return bm_on; }

// The IDE function plugged on the board's PCI (class 01 01): its bus-master
// block is the I/O window of base register 4, decoded while I/O decoding is
// on. The channels stay at their legacy ports and interrupts.
constexpr int kBusMasterBar = 0x20;

// Finds the PCI function that owns the port and gives the offset into its 16-byte bus-master
// window. at is written only on success.
bool ide_function_port(uint16_t port, uint32_t *at) {
  int bus, slot, func;
  if (!board_pci_io_owner(port, &bus, &slot, &func)) return false;
  if (board_pci_cfg(bus, slot, func, 0x0a, 2) != 0x0101) return false;
  uint32_t base = board_pci_io_base(bus, slot, func, kBusMasterBar);
  if (base == 0 || port < base || port >= base + 16) return false;
  *at = port - base;
  return true;
}

bool pci_bm_decodes(uint16_t port) {
  uint32_t at;
  // The fixed block at 0xc000 takes precedence while it is on, so the two models do not both claim
  // its ports.
  return !(bm_on && port >= 0xc000 && port <= 0xc00f) && ide_function_port(port, &at);
}
uint32_t pci_bm_in(uint16_t port, int width) {
  uint32_t at;
  if (!ide_function_port(port, &at)) return 0xffffffffu >> (32 - 8 * width);
  return bm_read(static_cast<int>(at / 8), static_cast<int>(at % 8), width);
}
void pci_bm_out(uint16_t port, int width, uint32_t v) {
  uint32_t at;
  if (ide_function_port(port, &at)) bm_write(static_cast<int>(at / 8), static_cast<int>(at % 8), width, v);
}

// A plugged IDE function (class 01 01) that runs channel c in native mode
// (programming interface bit 0 for the primary, bit 2 for the secondary):
// the channel's taskfile is the window of base register 2c, its control
// register the third port of base register 2c + 1, and its interrupt the
// function's pin, asserted while a drive of a native channel holds its
// line.
//
// Every port access asks whether a native channel decodes the port: what
// the functions' configuration says of each channel is kept until it
// changes.
struct native_channel {
  // The all-ones start value forces a first read of the configuration.
  uint64_t layout = ~0ull;  // the configuration's count it was read at
  bool native = false;
  int bus = 0, slot = 0, func = 0;
  uint32_t tf = 0, ctl = 0;  // the windows' bases, 0 when not decoded
};
native_channel native_seen[2];

// Returns the cached view of channel c, rebuilt when the board's layout count has moved. The first
// matching function wins.
const native_channel &native_of(int c) {
  native_channel &n = native_seen[c];
  const uint64_t layout = board_pci_layout_changes();
  if (n.layout == layout) return n;
  // Starts from defaults, so a function that was unplugged or left native mode leaves no old
  // window behind.
  n = native_channel{};
  n.layout = layout;
  int bus, slot, func;
  for (int i = 0; board_pci_function(i, &bus, &slot, &func); i++)
    if (board_pci_cfg(bus, slot, func, 0x0a, 2) == 0x0101 && (board_pci_cfg(bus, slot, func, 0x09, 1) & (c ? 0x04 : 0x01))) {
      n.native = true;
      n.bus = bus, n.slot = slot, n.func = func;
      // Channel 0 uses configuration offsets 0x10 and 0x14, channel 1 uses 0x18 and 0x1c.
      n.tf = board_pci_io_base(bus, slot, func, 0x10 + 8 * c);
      n.ctl = board_pci_io_base(bus, slot, func, 0x14 + 8 * c);
      break;
    }
  return n;
}

bool native_function(int c, int *bus, int *slot, int *func) {
  const native_channel &n = native_of(c);
  if (!n.native) return false;
  *bus = n.bus, *slot = n.slot, *func = n.func;
  return true;
}

// Recomputes the level of the function's pin instead of pulsing it. It is called when a drive
// raises its line and again when a status read drops it.
void native_intx(int c) {
  int bus, slot, func;
  if (!native_function(c, &bus, &slot, &func)) return;
  bool asserted = false;
  // Both channels may share one function and one pin, so reading the primary's status must not
  // lower the pin while a secondary drive still holds its line.
  for (int other = 0; other < 2; other++) {
    int b, s, f;
    if (!native_function(other, &b, &s, &f) || b != bus || s != slot || f != func) continue;
    if (chans[other].control & 0x02) continue;
    for (auto &d : chans[other].drive) asserted = asserted || (d && d->intrq);
  }
  board_pci_intx(bus, slot, func, asserted);
}

bool native_port(uint16_t port, int *c, int *reg) {
  for (int ch = 0; ch < 2; ch++) {
    const native_channel &n = native_of(ch);
    if (!n.native) continue;
    const uint32_t tf = n.tf, ctl = n.ctl;
    if (tf != 0 && port >= tf && port < tf + 8) {
      *c = ch;
      *reg = port - static_cast<int>(tf);
      return true;
    }
    // Only the third port of the control window is decoded: a base of 0x3f4 answers at 0x3f6,
    // which maps to register 8.
    if (ctl != 0 && port == ctl + 2) {
      *c = ch;
      *reg = 8;
      return true;
    }
  }
  return false;
}
bool native_decodes(uint16_t port) {
  int c, reg;
  return native_port(port, &c, &reg);
}
uint32_t native_in(uint16_t port, int width) {
  int c, reg;
  if (!native_port(port, &c, &reg)) return 0xffffffffu >> (32 - 8 * width);
  return ata_in(c, reg, width);
}
void native_out(uint16_t port, int width, uint32_t v) {
  int c, reg;
  if (native_port(port, &c, &reg)) ata_out(c, reg, width, v);
}

// --- AHCI ---------------------------------------------------------------------------

// A plugged function of class 01 06 is an AHCI host controller whose
// registers are the window of base register 5: port p (0-3) holds the
// drive plugged at channel p / 2, position p % 2. A command issued in slot
// 0 runs at once over the command list, table and descriptors in board
// memory; its end updates the task file, sets the port's and the host's
// interrupt status and, with interrupts enabled, drives the pin.
constexpr int kAhciPorts = 4;
constexpr uint32_t kGhcReset = 0x1, kGhcIntr = 0x2, kGhcEnable = 0x80000000;

struct ahci_port {
  // tfd starts at 0x7f, and a host reset restores these values by assigning a fresh ahci_port.
  uint32_t clb = 0, fb = 0, is = 0, ie = 0, cmd = 0, tfd = 0x7f, sctl = 0, serr = 0, sact = 0;
};
struct ahci_host {
  uint32_t ghc = 0, is = 0;
  ahci_port port[kAhciPorts];
};
// Keyed by bus, slot and function; an entry with default registers appears at the first access.
std::map<std::tuple<int, int, int>, ahci_host> ahci_hosts;

// Stops at the first AHCI function. When it returns false the three outputs hold no useful
// location.
bool ahci_function(int *bus, int *slot, int *func) {
  for (int i = 0; board_pci_function(i, bus, slot, func); i++)
    if (board_pci_cfg(*bus, *slot, *func, 0x0a, 2) == 0x0106) return true;
  return false;
}

drive_state *ahci_drive(int p) { return chans[p / 2].drive[p % 2].get(); }

// The pin is a level that follows both the enable bit and h.is, so it has to be recomputed after a
// change to either.
void ahci_intx(int bus, int slot, int func, const ahci_host &h) {
  board_pci_intx(bus, slot, func, (h.ghc & kGhcIntr) && h.is != 0);
}

// Runs the command in slot 0 of port p. A command whose list or table
// lies outside board memory is dropped and never ends (a bus error).
void ahci_run(ahci_host &h, int p) {
  ahci_port &pt = h.port[p];
  drive_state *d = ahci_drive(p);
  auto *header = static_cast<uint8_t *>(dma_memory(pt.clb, 32));
  if (header == nullptr || d == nullptr) return;
  uint16_t flags, prds;
  uint32_t ctba;
  memcpy(&flags, header, 2);
  memcpy(&prds, header + 2, 2);
  memcpy(&ctba, header + 8, 4);
  // The command area takes 0x80 bytes and each descriptor 16, so 3 descriptors need 0xb0 bytes.
  auto *table = static_cast<uint8_t *>(dma_memory(ctba, 0x80 + 16u * prds));
  if (table == nullptr) return;
  uint8_t cmd = table[2];
  bool lba48 = cmd == 0x24 || cmd == 0x25 || cmd == 0x29 || cmd == 0x34 || cmd == 0x35 || cmd == 0x39;
  // Address bytes sit in the command block at 4 to 6, with 8 to 10 holding the upper half of a
  // 48-bit address. The older commands take bits 24 to 27 from the low half of byte 7.
  uint64_t lba = table[4] | table[5] << 8 | static_cast<uint64_t>(table[6]) << 16;
  uint32_t count;
  if (lba48) {
    lba |= static_cast<uint64_t>(table[8]) << 24 | static_cast<uint64_t>(table[9]) << 32 |
           static_cast<uint64_t>(table[10]) << 40;
    count = static_cast<uint32_t>(table[12] | table[13] << 8);
    if (count == 0) count = 65536;
  } else {
    lba |= static_cast<uint64_t>(table[7] & 0x0f) << 24;
    count = table[12] ? table[12] : 256;
  }
  log(p / 2, p % 2, "0x%02x lba=%llu count=%u", cmd, static_cast<unsigned long long>(lba), count);
  bool to_host = false, from_host = false;
  std::vector<uint8_t> data;
  uint8_t status = RDY | DSC, error = 0;
  switch (cmd) {
    case 0xec: {
      data = identify(*d);
      uint16_t w76;
      memcpy(&w76, data.data() + 152, 2);
      // Word 76 at byte 152 describes the serial link. It is filled in only if the drive's
      // settings left it 0, and only in the copy sent to the host.
      if (w76 == 0) {  // a serial drive: first and second generation
        w76 = 0x0106;
        memcpy(data.data() + 152, &w76, 2);
      }
      to_host = true;
      break;
    }
    case 0x20: case 0x24: case 0x29: case 0xc4: case 0xc8: case 0x25:
      // A range that ends exactly at the end of the medium passes. On an error no data direction
      // is set, so the loop below moves nothing.
      if ((lba + count) * 512 > medium_bytes(*d)) {
        status |= ERR, error = 0x10;
        break;
      }
      data.resize(static_cast<size_t>(count) * 512);
      medium_io(*d, lba * 512, data.data(), data.size(), false);
      to_host = true;
      break;
    case 0x30: case 0x34: case 0x39: case 0xc5: case 0xca: case 0x35:
      if ((lba + count) * 512 > medium_bytes(*d)) {
        status |= ERR, error = 0x10;
        break;
      }
      data.resize(static_cast<size_t>(count) * 512);
      from_host = true;
      break;
    case 0xa1: case 0xa0:  // no packet device behind these ports
      status |= ERR, error = 0x04;
      break;
    default:  // SET FEATURES, SET MULTIPLE, FLUSH CACHE, STANDBY and the like
      break;
  }
  uint32_t moved = 0;
  for (int i = 0; i < prds && (to_host || from_host) && moved < data.size(); i++) {
    uint32_t addr, dbc;
    memcpy(&addr, table + 0x80 + 16 * i, 4);
    memcpy(&dbc, table + 0x80 + 16 * i + 12, 4);
    // The descriptor stores the byte count less one: 0x1ff means 512. The min keeps a generous
    // last descriptor from running past the command's data.
    uint32_t n = std::min<uint32_t>((dbc & 0x3fffff) + 1, static_cast<uint32_t>(data.size()) - moved);
    auto *q = static_cast<uint8_t *>(dma_memory(addr, n));
    if (q == nullptr) {
      status |= ERR, error = 0x04;
      break;
    }
    if (to_host) memcpy(q, data.data() + moved, n);
    if (from_host) memcpy(data.data() + moved, q, n);
    moved += n;
  }
  // The medium is written only after the descriptors are gathered, so one that names unreachable
  // memory leaves the disk unchanged. If the descriptors end early, just the bytes moved are
  // written.
  if (from_host && !(status & ERR)) medium_io(*d, lba * 512, data.data(), moved, true);
  // Reports the bytes moved back into the command header in board memory.
  memcpy(header + 4, &moved, 4);
  // Error in bits 8 to 15, status in the low byte: an address past the end gives 0x1051.
  pt.tfd = static_cast<uint32_t>(error) << 8 | status;
  pt.is |= (status & ERR) ? 0x40000001u : 0x1u;
}

uint32_t ahci_read(int bus, int slot, int func, int bar, uint32_t off) {
  if (bar != 0x24) return 0xffffffff;
  // References into the map stay valid while other hosts are added, so h can be used throughout.
  ahci_host &h = ahci_hosts[{bus, slot, func}];
  switch (off) {
    case 0x00: return kAhciPorts - 1;  // capabilities: the ports less one
    case 0x04: return h.ghc;
    case 0x08: return h.is;
    case 0x0c: return (1u << kAhciPorts) - 1;
    case 0x10: return 0x00010000;
  }
  if (off < 0x100 || off >= 0x100 + 0x80 * kAhciPorts) return 0;
  int p = static_cast<int>((off - 0x100) / 0x80);
  ahci_port &pt = h.port[p];
  bool present = ahci_drive(p) != nullptr;
  switch ((off - 0x100) % 0x80) {
    case 0x00: return pt.clb;
    case 0x08: return pt.fb;
    case 0x10: return pt.is;
    case 0x14: return pt.ie;
    case 0x18: return pt.cmd;
    case 0x20: return present ? pt.tfd : 0x7f;
    case 0x24: return present ? 0x00000101 : 0xffffffff;
    // Nonzero low bits in sctl mean that the host holds the link in reset or off, and the link
    // then reads as down.
    case 0x28: return present && (pt.sctl & 0xf) == 0 ? 0x113 : 0;
    case 0x2c: return pt.sctl;
    case 0x30: return pt.serr;
    case 0x34: return pt.sact;
    case 0x38: return 0;  // every command ends at once
  }
  return 0;
}

void ahci_write(int bus, int slot, int func, int bar, uint32_t off, uint32_t v) {
  if (bar != 0x24) return;
  ahci_host &h = ahci_hosts[{bus, slot, func}];
  if (off == 0x04) {
    // A reset finishes within the write, so the reset bit reads back as 0 at once. Otherwise only
    // the enable and interrupt bits are kept.
    h.ghc = (v & kGhcReset) ? 0 : (v & (kGhcEnable | kGhcIntr));
    if (v & kGhcReset) {
      h.is = 0;
      for (ahci_port &pt : h.port) pt = ahci_port{};
    }
  } else if (off == 0x08) {
    // Writing 1 clears a bit. Clearing the cause in the port does not clear the bit here; the host
    // has to write both registers.
    h.is &= ~v;
  } else if (off >= 0x100 && off < 0x100 + 0x80 * kAhciPorts) {
    int p = static_cast<int>((off - 0x100) / 0x80);
    ahci_port &pt = h.port[p];
    switch ((off - 0x100) % 0x80) {
      case 0x00: pt.clb = v & ~0x3ffu; break;
      case 0x08: pt.fb = v & ~0xffu; break;
      case 0x10: pt.is &= ~v; break;
      case 0x14: pt.ie = v; break;
      case 0x18: pt.cmd = v; break;
      case 0x2c:
        // The end of a COMRESET: the drive's signature and a ready task file.
        if ((pt.sctl & 0xf) == 1 && (v & 0xf) != 1) pt.tfd = RDY | DSC;
        pt.sctl = v;
        break;
      case 0x30: pt.serr &= ~v; break;
      case 0x34: pt.sact = v; break;
      case 0x38:
        // Requires the port's start bit in cmd and slot 0 in the value; issues for other slots are
        // ignored.
        if ((v & 1) && (pt.cmd & 0x1)) ahci_run(h, p);
        break;
    }
    // Evaluated after each port write, so a command that just ended is reported before this call
    // returns. Enabling an interrupt in ie with its cause already pending raises it as well.
    if (pt.is & pt.ie) h.is |= 1u << p;
  }
  ahci_intx(bus, slot, func, h);
}

// Goes by vendor and device, while ahci_function goes by class code. A further controller has to
// be listed here before its registers are served.
bool ahci_claims(uint16_t vendor, uint16_t device) {
  return vendor == 0x8086 && (device == 0x2652 || device == 0x2653 || device == 0x27c1 || device == 0x27c5);
}
const board_pci_bar_model kAhciModel = {ahci_claims, ahci_read, ahci_write};

// --- Register file ------------------------------------------------------------------

void soft_reset(int c) {
  channel_state &ch = chans[c];
  log_lines.push_back("c" + std::to_string(c) + " reset");
  for (auto &dp : ch.drive) {
    if (!dp) continue;
    drive_state &d = *dp;
    d.buf.clear();
    d.out.clear();
    d.packet = false;
    d.padding = 0;
    d.dma_pending = false;
    d.multi = 0;
    d.error = 0x01;
    // Status 0 together with error 0x01 is the state in which ata_in shows a packet drive's
    // signature.
    d.status = d.cfg.atapi ? 0x00 : (RDY | DSC);
    d.busy = d.cfg.busy_reads;
  }
  // Count and sector of 1 are part of the signature a host looks for after a reset.
  ch.count[0] = ch.sector[0] = 1;
  ch.head = 0;
  ch.selected = 0;
}

drive_state *selected(int c) { return chans[c].drive[chans[c].selected].get(); }

uint32_t ata_in(int c, int reg, int width) {
  channel_state &ch = chans[c];
  drive_state *d = selected(c);
  // An empty position, or a drive marked removed, reads as all ones like a floating bus.
  if (d == nullptr || d->cfg.removed) return 0xffffffffu >> (32 - 8 * width);
  bool atapi_sig = d->cfg.atapi;
  switch (reg) {
    case 0: return data_in(c, *d, width);
    case 1: return d->error;
    // Bit 7 of the control register selects the previously written value for readback, so a host
    // can check both halves of a 48-bit taskfile.
    case 2: return d->cfg.atapi ? d->ireason : ch.count[(ch.control & 0x80) ? 1 : 0];
    case 3: return ch.sector[(ch.control & 0x80) ? 1 : 0];
    // The signature shows until the first command: ata_out clears the error register for each
    // command, which ends the condition.
    case 4: return (atapi_sig && d->status == 0 && d->error == 0x01) ? 0x14 : ch.cyl_lo[(ch.control & 0x80) ? 1 : 0];
    case 5: return (atapi_sig && d->status == 0 && d->error == 0x01) ? 0xeb : ch.cyl_hi[(ch.control & 0x80) ? 1 : 0];
    case 6: return ch.head | 0xa0;
    case 7:
      // Reading status acknowledges the interrupt; the line must drop before native_intx
      // recomputes the pin. Alternate status enters below this step and leaves the interrupt
      // pending.
      d->intrq = false;
      native_intx(c);
      [[fallthrough]];
    case 8:  // alternate status
      // With busy_reads = 2, the first two reads after a finished step return BSY and the third
      // the real status.
      if (d->busy > 0) {
        d->busy--;
        return BSY;
      }
      return d->status;
  }
  return 0xff;
}

void ata_out(int c, int reg, int width, uint32_t v) {
  channel_state &ch = chans[c];
  drive_state *d = selected(c);
  // Keeps the last two values of a register. For a 48-bit count of 256 the host writes 0x01 and
  // then 0x00, leaving r[1] = 1 and r[0] = 0.
  auto push = [](uint8_t (&r)[2], uint32_t val) {
    r[1] = r[0];
    r[0] = static_cast<uint8_t>(val);
  };
  switch (reg) {
    case 0:
      if (d != nullptr && !d->cfg.removed) data_out(c, *d, width, v);
      return;
    case 1: push(ch.feature, v); return;
    case 2: push(ch.count, v); return;
    case 3: push(ch.sector, v); return;
    case 4: push(ch.cyl_lo, v); return;
    case 5: push(ch.cyl_hi, v); return;
    case 6:
      ch.head = static_cast<uint8_t>(v);
      ch.selected = (v & 0x10) ? 1 : 0;
      return;
    case 7:
      if (d == nullptr || d->cfg.removed) return;
      d->error = 0;
      if (d->cfg.atapi && v == 0xa0) {
        log(c, ch.selected, "0xa0");
        d->packet = true;
        d->limit = static_cast<uint16_t>(ch.cyl_hi[0] << 8 | ch.cyl_lo[0]);
        // A limit of 0 would produce phases without bytes that could not end, so 0 and 0xffff both
        // become the largest even count, 0xfffe.
        if (d->limit == 0 || d->limit == 0xffff) d->limit = 0xfffe;
        // Bit 0 of the identify configuration word selects 16-byte packets; otherwise they have 12
        // bytes.
        d->buf.assign((d->cfg.config ? d->cfg.config : 0x8080) & 0x1 ? 16 : 12, 0);
        d->pos = 0;
        d->ireason = 0x01;
        // The drive asks for the packet by DRQ alone, without an interrupt, so the host polls for
        // it.
        d->status = RDY | DRQ;
        return;
      }
      ata_command(c, *d, static_cast<uint8_t>(v));
      return;
    case 8: {  // device control
      uint8_t old = ch.control;
      ch.control = static_cast<uint8_t>(v);
      // The reset takes effect when bit 2 goes from 1 back to 0, not when it is set.
      if ((old & 0x04) && !(v & 0x04)) soft_reset(c);
      return;
    }
  }
}

// Folds the separate control port into register 8, so 0x177 is register 7 of channel 1 and 0x376
// is register 8.
int reg_of(int c, uint16_t port) {
  if (port == kCtl[c]) return 8;
  return port - kBase[c];
}

template <int C>
uint32_t in_port(uint16_t port, int width) {
  return ata_in(C, reg_of(C, port), width);
}
template <int C>
void out_port(uint16_t port, int width, uint32_t v) {
  ata_out(C, reg_of(C, port), width, v);
}
// The legacy ports answer while the channel has a drive and no function
// runs it in native mode.
template <int C>
bool decodes(uint16_t) {
  int bus, slot, func;
  // A plugged AHCI function also silences these ports, since it reaches the same drives through
  // its own.
  return (chans[C].drive[0] || chans[C].drive[1]) && !native_function(C, &bus, &slot, &func) &&
         !ahci_function(&bus, &slot, &func);
}

const board_port_model kTaskfile0 = {0x1f0, 0x1f7, in_port<0>, out_port<0>, decodes<0>};
const board_port_model kControl0 = {0x3f6, 0x3f6, in_port<0>, out_port<0>, decodes<0>};
const board_port_model kTaskfile1 = {0x170, 0x177, in_port<1>, out_port<1>, decodes<1>};
const board_port_model kControl1 = {0x376, 0x376, in_port<1>, out_port<1>, decodes<1>};
const board_port_model kBusMaster = {0xc000, 0xc00f, bm_in, bm_out, bm_decodes};
// Registered over the whole port range because the PCI window can move; the decode function
// narrows it at each access.
const board_port_model kPciBusMaster = {0x0000, 0xffff, pci_bm_in, pci_bm_out, pci_bm_decodes};
const board_port_model kNativeChannels = {0x0000, 0xffff, native_in, native_out, native_decodes};

// The drives the settings name, plugged at power-on: "ata.<channel>.<position>"
// is an ATA disk on that host file, its capacity the file's size in
// sectors; ".model" names it (default the model's own name).
void plug_from_settings() {
  for (int c = 0; c < 2; c++)
    for (int p = 0; p < 2; p++) {
      std::string name = "ata." + std::to_string(c) + "." + std::to_string(p);
      const char *path = board_setting(name.c_str());
      if (path == nullptr) continue;
      struct stat st;
      // Checked before plugging, so that a missing path, a directory or a file under 512 bytes
      // stops with a clear message.
      if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 512)
        board_fail("board: %s=%s is not a host file of one sector or more", name.c_str(), path);
      board_ata_drive drive;
      drive.file = path;
      // A trailing partial sector is left out: 1300 bytes give 2 sectors.
      drive.sectors = static_cast<uint64_t>(st.st_size) / 512;
      drive.lba48 = drive.sectors > 0x0fffffff;
      if (const char *model = board_setting((name + ".model").c_str())) drive.model = model;
      board_ata_plug(c, p, drive);
      // The plug call reports nothing itself; a failed open shows as fd still being negative.
      if (!board_ata_drive_at(c, p) || chans[c].drive[p]->fd < 0)
        board_fail("board: %s: cannot open %s for reading and writing", name.c_str(), path);
    }
}

// Runs when the program is loaded, so the port and register models are known before main starts.
__attribute__((constructor)) void register_ata() {
  for (const board_port_model *m : {&kTaskfile0, &kControl0, &kTaskfile1, &kControl1, &kBusMaster, &kPciBusMaster, &kNativeChannels})
    board_port_register(m);
  board_pci_bar_register(&kAhciModel);
  board_power_on_register(plug_from_settings);
}

}  // namespace

// Copies the settings into a fresh drive_state. With a file name the medium is that file,
// otherwise zero-filled memory of the full capacity, so a large memory-backed drive costs that
// much host memory.
void board_ata_plug(int channel, int position, const board_ata_drive &drive) {
  auto d = std::make_unique<drive_state>();
  d->cfg = drive;
  if (!drive.file.empty()) {
    d->fd = open(drive.file.c_str(), O_RDWR);
  } else {
    d->memory.assign(medium_bytes(*d), 0);
  }
  // Same status and error as after a soft reset, so a packet drive shows its signature before its
  // first command.
  d->status = drive.atapi ? 0 : (RDY | DSC);
  d->error = 0x01;
  chans[channel].drive[position] = std::move(d);
}

// Closes the host file before the state goes; an empty position is accepted and left empty.
void board_ata_unplug(int channel, int position) {
  if (chans[channel].drive[position] && chans[channel].drive[position]->fd >= 0)
    close(chans[channel].drive[position]->fd);
  chans[channel].drive[position].reset();
}

// Gives the live settings, not a copy: commands read them as they run, so a change such as setting
// fail_commands acts on the next command. The pointer ends with the unplug.
board_ata_drive *board_ata_drive_at(int channel, int position) {
  return chans[channel].drive[position] ? &chans[channel].drive[position]->cfg : nullptr;
}

// Needs a plugged drive. For a file-backed drive the vector is empty, as the bytes are in the
// file.
std::vector<uint8_t> &board_ata_medium(int channel, int position) { return chans[channel].drive[position]->memory; }

std::vector<std::string> &board_ata_log() { return log_lines; }

void board_ata_bus_master(bool on) { bm_on = on; }

void board_ata_reset_all() {
  bm_on = false;
  for (int c = 0; c < 2; c++) {
    // Unplugging comes first because it closes the host files; assigning a new channel_state alone
    // would drop the descriptors unclosed.
    for (int p = 0; p < 2; p++) board_ata_unplug(c, p);
    chans[c] = channel_state{};
  }
  // Forgets the AHCI registers too; the two hooks at the top of the file keep their values.
  ahci_hosts.clear();
  log_lines.clear();
}

bool board_ata_owns(int channel) { return chans[channel].drive[0] || chans[channel].drive[1]; }
