// The DS2432 sequences, each step's failure ending the sequence with its
// code; the chip's CRC-16 covers the command, the address and the data.

#include "dev/onewire/ds2432_seq.h"

#include "dev/onewire/onewire.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kReadRom = 0x33, kSkipRom = 0xCC, kWriteScratch = 0x0F, kReadScratch = 0xAA;

#define OW_TRY(x)                 \
  do {                            \
    if (int e_ = (x); e_ != 0) return e_; \
  } while (0)

int write_all(const ow_ops &ow, const uint8_t *d, int n) {
  for (int i = 0; i < n; i++) OW_TRY(ow.write(ow.ctx, d[i]));
  return 0;
}
int read_all(const ow_ops &ow, uint8_t *d, int n) {
  for (int i = 0; i < n; i++) OW_TRY(ow.read(ow.ctx, &d[i]));
  return 0;
}

// The chip's inverted CRC-16, low byte first, against the bytes sent and
// received.
int crc16_check(const ow_ops &ow, const uint8_t *over, int n, const char *fn, bool check_reads) {
  uint8_t got[2] = {};
  for (uint8_t &b : got) {
    int e = ow.read(ow.ctx, &b);
    if (e != 0 && check_reads) return e;
  }
  if (static_cast<uint16_t>(ds2432_calc_crc16(over, n) + (got[0] | got[1] << 8)) == 0xFFFF) return 0;
  kern_log(LOG_ERR, "%s: CRC mismatch\n", fn);
  return -1;
}

}  // namespace

int ds2432_seq_read_rom(const ow_ops &ow, uint8_t *rom, const char *fn, const char *absent_msg) {
  if (ow.reset(ow.ctx) != 0) {
    kern_log(LOG_ERR, "%s", absent_msg);
    return ENXIO;
  }
  OW_TRY(ow.write(ow.ctx, kReadRom));
  OW_TRY(read_all(ow, rom, 8));
  if (ds2432_calc_crc8(rom, 7) != rom[7]) {
    kern_log(LOG_ERR, "%s: CRC mismatch\n", fn);
    return EIO;
  }
  return 0;
}

int ds2432_seq_write_scratchpad(const ow_ops &ow, int offset, const uint8_t *data, const char *fn,
                                bool check_crc_reads) {
  OW_TRY(ow.reset(ow.ctx));
  uint8_t sent[11] = {kWriteScratch, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)};
  memcpy(sent + 3, data, 8);
  OW_TRY(ow.write(ow.ctx, kSkipRom));
  OW_TRY(write_all(ow, sent, sizeof sent));
  return crc16_check(ow, sent, sizeof sent, fn, check_crc_reads);
}

int ds2432_seq_read_scratchpad(const ow_ops &ow, uint8_t *data, int *address, const char *fn) {
  OW_TRY(ow.reset(ow.ctx));
  OW_TRY(ow.write(ow.ctx, kSkipRom));
  OW_TRY(ow.write(ow.ctx, kReadScratch));
  uint8_t got[12] = {kReadScratch};
  OW_TRY(read_all(ow, got + 1, 3));
  *address = got[1] | got[2] << 8 | got[3] << 16;
  OW_TRY(read_all(ow, data, 8));
  memcpy(got + 4, data, 8);
  return crc16_check(ow, got, sizeof got, fn, true);
}
