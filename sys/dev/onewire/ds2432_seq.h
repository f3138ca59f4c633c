#pragma once
// The DS2432's command sequences over any 1-Wire transport: the GPIO line
// and the two bridges differ only in how a reset, a byte write and a byte
// read are done, and in the messages around them.

#include <cstdint>

// One transport's byte operations; each gives 0 or a negative code.
struct ow_ops {
  int (*reset)(const void *ctx);
  int (*write)(const void *ctx, uint8_t b);
  int (*read)(const void *ctx, uint8_t *b);
  const void *ctx;
};

// Read ROM into rom[8]: ENXIO (with absent_msg logged) when nothing
// answers the reset, EIO when the CRC-8 is wrong, a negative transport code,
// or 0.
int ds2432_seq_read_rom(const ow_ops &ow, uint8_t *rom, const char *fn, const char *absent_msg);
// Write scratchpad at offset (the caller checked its range): the reset's
// code, a transport code, -1 on a CRC mismatch, or 0. check_crc_reads:
// whether a failed read of the chip's CRC bytes ends the sequence.
int ds2432_seq_write_scratchpad(const ow_ops &ow, int offset, const uint8_t *data, const char *fn,
                                bool check_crc_reads);
int ds2432_seq_read_scratchpad(const ow_ops &ow, uint8_t *data, int *address, const char *fn);
