// RC5-32 (RFC 2040): the key expansion and the block functions, on
// little-endian words.

#include "crypto/rc5.h"

#include "sys/libkern.h"

// set_rc5_expandkey turns a key into the word table that both block functions read, and the table
// must have been expanded for the same number of rounds they run. Each block is 8 bytes, handled
// as two 32-bit words; decryption undoes the encryption steps in reverse order. Nothing is kept
// between calls.
extern "C" void OPENSSL_cleanse(void *ptr, size_t len);

namespace {

constexpr uint32_t kP32 = 0xB7E15163;
constexpr uint32_t kQ32 = 0x9E3779B9;
constexpr size_t kMaxKeyWords = (255 + 3) / 4;

uint32_t rotl(uint32_t x, uint32_t n) {
  // Only the low five bits of the count matter, which lets callers pass whole data words. Zero is
  // handled apart because a shift by 32 is undefined.
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

uint32_t rotr(uint32_t x, uint32_t n) {
  n &= 31;
  return n == 0 ? x : (x >> n) | (x << (32 - n));
}

uint32_t load_le(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void store_le(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

extern "C" {

void set_rc5_expandkey(uint32_t *e_key, const uint8_t *key, size_t keylen, int rounds) {
  uint32_t l[kMaxKeyWords] = {};
  if (keylen > 255) keylen = 255;
  size_t c = (keylen + 3) / 4;
  // An empty key still gets one zero word; otherwise the modulo by c below would divide by zero.
  if (c == 0) c = 1;
  for (size_t i = 0; i < keylen; i++) l[i / 4] |= static_cast<uint32_t>(key[i]) << (8 * (i % 4));
  size_t t = RC5_KEYWORDS(rounds);
  e_key[0] = kP32;
  for (size_t i = 1; i < t; i++) e_key[i] = e_key[i - 1] + kQ32;
  uint32_t a = 0, b = 0;
  size_t i = 0, j = 0;
  // Three passes over the longer table. With 34 table words and a 16-byte key (c = 4) that is 102
  // steps.
  size_t steps = 3 * (t > c ? t : c);
  for (size_t k = 0; k < steps; k++) {
    a = e_key[i] = rotl(e_key[i] + a + b, 3);
    // Uses the a just computed, both in the sum and as the rotation count, so these two lines
    // cannot be swapped.
    b = l[j] = rotl(l[j] + a + b, a + b);
    i = (i + 1) % t;
    j = (j + 1) % c;
  }
  OPENSSL_cleanse(l, sizeof l);
}

void rc5_encrypt_rounds(uint8_t *out, const uint8_t *in, const uint32_t *e_key, int rounds) {
  // Both words are loaded before anything is stored, so out and in may be the same block.
  uint32_t a = load_le(in) + e_key[0];
  uint32_t b = load_le(in + 4) + e_key[1];
  for (int r = 1; r <= rounds; r++) {
    a = rotl(a ^ b, b) + e_key[2 * r];
    b = rotl(b ^ a, a) + e_key[2 * r + 1];
  }
  store_le(out, a);
  store_le(out + 4, b);
}

void rc5_decrypt_rounds(uint8_t *out, const uint8_t *in, const uint32_t *e_key, int rounds) {
  uint32_t a = load_le(in);
  uint32_t b = load_le(in + 4);
  for (int r = rounds; r >= 1; r--) {
    // b is undone first, since encryption changed it last, using the a that is still at hand.
    b = rotr(b - e_key[2 * r + 1], a) ^ a;
    a = rotr(a - e_key[2 * r], b) ^ b;
  }
  store_le(out, a - e_key[0]);
  store_le(out + 4, b - e_key[1]);
}

void rc5_encrypt_round16(uint8_t *out, const uint8_t *in, const uint32_t *e_key) {
  rc5_encrypt_rounds(out, in, e_key, RC5_ROUNDS);
}

void rc5_decrypt_round16(uint8_t *out, const uint8_t *in, const uint32_t *e_key) {
  rc5_decrypt_rounds(out, in, e_key, RC5_ROUNDS);
}

}  // extern "C"
