// The board's memory-type registers and the stand-ins for the processor's
// random-number store and block-cipher instructions.
//
// At power-on the MSR model gets a P6-style MTRR set (8 variable ranges,
// fixed ranges enabled, default write-back; write-back below 640 KiB,
// uncacheable video memory, write-protected ROM above it, one variable
// write-back range over memory) and an empty K6 range register.
//
// The random-number store hands out bytes of a fixed pseudo-random stream
// (setting via.rng_seed), via.rng_bytes (1-8, default 8) per store, with the
// count in the low five bits of its status. The block-cipher call encrypts
// with AES in ECB mode: a 128-bit key, the round count from the low four
// bits of the control word.

#include <cstdint>
#include <cstring>

#include "board.h"
#include "board_dev.h"

namespace {

uint64_t rng_state;

void memdev_power_on() {
  board_msr_define(0x0fe, 0x508);  // 8 variable ranges, fixed ranges, write-combining
  board_msr_define(0x2ff, 0xc06);  // enabled, fixed enabled, default write-back
  board_msr_define(0x250, 0x0606060606060606ull);
  board_msr_define(0x258, 0x0606060606060606ull);
  board_msr_define(0x259, 0);
  for (uint32_t msr = 0x268; msr <= 0x26f; msr++) board_msr_define(msr, 0x0505050505050505ull);
  uint64_t span = 1ull << 20;
  while (span < board_memsize()) span <<= 1;
  for (uint32_t k = 0; k < 8; k++) {
    board_msr_define(0x200 + 2 * k, k == 0 ? 0x6 : 0);
    board_msr_define(0x201 + 2 * k, k == 0 ? ((~(span - 1)) & 0xffffff000ull) | 0x800 : 0);
  }
  board_msr_define(0xc0000085, 0);
  rng_state = board_setting_u64("via.rng_seed", 0x9e3779b97f4a7c15ull);
}

struct registrar {
  registrar() { board_power_on_register(memdev_power_on); }
} registered;

uint8_t next_random_byte() {
  // splitmix64, one byte at a time
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<uint8_t>(z ^ (z >> 31));
}

// AES encryption of one block.
struct aes {
  uint8_t sbox[256];
  aes() {
    uint8_t p = 1, q = 1;
    do {
      p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
      q ^= static_cast<uint8_t>(q << 1);
      q ^= static_cast<uint8_t>(q << 2);
      q ^= static_cast<uint8_t>(q << 4);
      if (q & 0x80) q ^= 0x09;
      auto rotl = [](uint8_t x, int s) { return static_cast<uint8_t>((x << s) | (x >> (8 - s))); };
      sbox[p] = static_cast<uint8_t>(q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4) ^ 0x63);
    } while (p != 1);
    sbox[0] = 0x63;
  }
  static uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
  void encrypt(const uint8_t key[16], int rounds, const uint8_t in[16], uint8_t out[16]) const {
    uint8_t w[4 * 16 * 4];  // up to 15 round keys
    memcpy(w, key, 16);
    uint8_t rcon = 1;
    for (int i = 4; i < 4 * (rounds + 1); i++) {
      uint8_t t[4];
      memcpy(t, &w[(i - 1) * 4], 4);
      if (i % 4 == 0) {
        uint8_t t0 = t[0];
        t[0] = static_cast<uint8_t>(sbox[t[1]] ^ rcon);
        t[1] = sbox[t[2]];
        t[2] = sbox[t[3]];
        t[3] = sbox[t0];
        rcon = xtime(rcon);
      }
      for (int j = 0; j < 4; j++) w[i * 4 + j] = static_cast<uint8_t>(w[(i - 4) * 4 + j] ^ t[j]);
    }
    uint8_t s[16];
    for (int i = 0; i < 16; i++) s[i] = static_cast<uint8_t>(in[i] ^ w[i]);
    for (int r = 1; r <= rounds; r++) {
      uint8_t t[16];
      for (int c = 0; c < 4; c++)
        for (int row = 0; row < 4; row++) t[c * 4 + row] = sbox[s[((c + row) % 4) * 4 + row]];
      if (r != rounds) {
        for (int c = 0; c < 4; c++) {
          uint8_t *a = &t[c * 4];
          uint8_t all = static_cast<uint8_t>(a[0] ^ a[1] ^ a[2] ^ a[3]), a0 = a[0];
          a[0] = static_cast<uint8_t>(a[0] ^ all ^ xtime(static_cast<uint8_t>(a[0] ^ a[1])));
          a[1] = static_cast<uint8_t>(a[1] ^ all ^ xtime(static_cast<uint8_t>(a[1] ^ a[2])));
          a[2] = static_cast<uint8_t>(a[2] ^ all ^ xtime(static_cast<uint8_t>(a[2] ^ a[3])));
          a[3] = static_cast<uint8_t>(a[3] ^ all ^ xtime(static_cast<uint8_t>(a[3] ^ a0)));
        }
      }
      for (int i = 0; i < 16; i++) s[i] = static_cast<uint8_t>(t[i] ^ w[r * 16 + i]);
    }
    memcpy(out, s, 16);
  }
};

const aes &cipher() {
  static const aes a;
  return a;
}

}  // namespace

// The random-number store: writes up to 8 bytes at dst and returns the
// status word (bytes stored in bits 0-4).
extern "C" uint32_t board_via_xstore(void *dst) {
  uint64_t n = board_setting_u64("via.rng_bytes", 8);
  if (n < 1) n = 1;
  if (n > 8) n = 8;
  auto *p = static_cast<uint8_t *>(dst);
  for (uint64_t i = 0; i < n; i++) p[i] = next_random_byte();
  return static_cast<uint32_t>(n);
}

// The block cipher in ECB mode over `blocks` 16-byte blocks.
extern "C" void board_via_xcrypt_ecb(const void *control, const void *key, const void *in, void *out, int blocks) {
  uint32_t cw;
  memcpy(&cw, control, sizeof cw);
  int rounds = static_cast<int>(cw & 0xf);
  if (rounds > 14) rounds = 14;
  for (int b = 0; b < blocks; b++)
    cipher().encrypt(static_cast<const uint8_t *>(key), rounds, static_cast<const uint8_t *>(in) + 16 * b,
                     static_cast<uint8_t *>(out) + 16 * b);
}
