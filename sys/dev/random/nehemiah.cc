// Random bytes from the PadLock engine: the processor's random-number
// store fills a key, an IV and a block of input, the engine encrypts the
// block under that key, and the output xor-ed with its input is handed out,
// at most one block (256 bytes) per read.

#include "dev/random/nehemiah.h"

#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/systm.h"

#if defined(HALVERN_HOSTED)
// The board stands in for the two instructions (the host has neither).
extern "C" uint32_t board_via_xstore(void *dst);
extern "C" void board_via_xcrypt_ecb(const void *control, const void *key, const void *in, void *out, int blocks);
#endif

// Always seeded; it has nothing to block on, poll or reseed, and written
// data go nowhere.
struct random_gen_ops random_nehemiah = {
    {},      "Hardware, VIA Nehemiah", 1,       random_nehemiah_init, random_nehemiah_deinit, nullptr,
    random_nehemiah_read, random_null_func, nullptr, random_null_func};

namespace {

constexpr int kKeyBytes = 16;
constexpr int kBlockBytes = 256;
constexpr int kSpare = 7;  // room for the last store's overshoot

struct alignas(16) control_word {
  uint32_t word[4];
};
control_word acw;
struct mtx random_nehemiah_mtx;

// One store of up to 8 random bytes; the status's low five bits say how many.
uint32_t via_rng_store(void *dst) {
#if defined(HALVERN_HOSTED)
  return board_via_xstore(dst);
#else
  uint32_t status;
  __asm__ __volatile__(".byte 0x0f, 0xa7, 0xc0" : "=a"(status), "+D"(dst) : "d"(0) : "memory");
  return status;
#endif
}

void via_ace_ecb(const void *key, const void *in, void *out, int blocks) {
#if defined(HALVERN_HOSTED)
  board_via_xcrypt_ecb(&acw, key, in, out, blocks);
#else
  __asm__ __volatile__("rep; .byte 0x0f, 0xa7, 0xc8"
                       : "+S"(in), "+D"(out), "+c"(blocks)
                       : "d"(key), "b"(&acw)
                       : "memory", "cc");
#endif
}

void fill(uint8_t *area, int size) {
  for (int have = 0; have < size;) have += static_cast<int>(via_rng_store(area + have) & 0x1f);
}

}  // namespace

extern "C" void random_nehemiah_init(void) {
  memset(&acw, 0, sizeof acw);
  acw.word[0] = 12;
  mtx_init(&random_nehemiah_mtx, "random nehemiah", nullptr, MTX_DEF);
}

extern "C" void random_nehemiah_deinit(void) { mtx_destroy(&random_nehemiah_mtx); }

extern "C" int random_nehemiah_read(void *buf, int count) {
  alignas(16) uint8_t key[kKeyBytes + kSpare];
  alignas(16) uint8_t iv[kKeyBytes + kSpare];
  alignas(16) uint8_t in[kBlockBytes + kSpare];
  alignas(16) uint8_t out[kBlockBytes + kSpare];
  mtx_lock(&random_nehemiah_mtx);
  fill(key, kKeyBytes);
  fill(iv, kKeyBytes);
  fill(in, kBlockBytes);
  via_ace_ecb(key, in, out, kBlockBytes / 16);
  for (int i = 0; i < kBlockBytes; i++) out[i] ^= in[i];
  if (count > kBlockBytes) count = kBlockBytes;
  if (count < 0) count = 0;
  memcpy(buf, out, static_cast<size_t>(count));
  mtx_unlock(&random_nehemiah_mtx);
  return count;
}
