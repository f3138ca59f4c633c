// RC4 keystream generator for values that should be hard to predict. It is
// keyed from the entropy device on first use after the first second of
// uptime and re-keyed every 300 seconds or 65,536 bytes; each keying
// continues from the current permutation rather than starting afresh.

#include "dev/random/randomdev.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr int kKeyBytes = 32;          // taken from the entropy device per keying
constexpr int kReseedBytes = 65536;    // output after which the next call re-keys
constexpr time_t kReseedSeconds = 300;
constexpr int kDiscard = 1024;         // keystream dropped after each keying

}  // namespace

static struct mtx arc4_mtx;
static uint8_t arc4_sbox[256];
static uint8_t arc4_i, arc4_j;
static int arc4_numruns;
static time_t arc4_t_reseed;

static uint8_t arc4_randbyte(void) {
  arc4_i = static_cast<uint8_t>(arc4_i + 1);
  arc4_j = static_cast<uint8_t>(arc4_j + arc4_sbox[arc4_i]);
  uint8_t t = arc4_sbox[arc4_i];
  arc4_sbox[arc4_i] = arc4_sbox[arc4_j];
  arc4_sbox[arc4_j] = t;
  return arc4_sbox[static_cast<uint8_t>(arc4_sbox[arc4_i] + arc4_sbox[arc4_j])];
}

static void arc4_randomstir(void) {
  uint8_t key[256];
  bzero(key, sizeof key);  // what the schedule sees when no entropy arrives
  int n = read_random(key, kKeyBytes);
  struct timeval tv;
  getmicrouptime(&tv);
  mtx_lock(&arc4_mtx);
  if (n > 0 && n < 256)
    for (int k = n; k < 256; k++) key[k] = key[k % n];
  for (int k = 0; k < 256; k++) {
    arc4_j = static_cast<uint8_t>(arc4_j + arc4_sbox[k] + key[k]);
    uint8_t t = arc4_sbox[k];
    arc4_sbox[k] = arc4_sbox[arc4_j];
    arc4_sbox[arc4_j] = t;
  }
  arc4_t_reseed = tv.tv_sec + kReseedSeconds;
  arc4_numruns = 0;
  for (int k = 0; k < kDiscard; k++) arc4_randbyte();
  mtx_unlock(&arc4_mtx);
}

static void arc4_init(void *) {
  mtx_init(&arc4_mtx, "arc4_mtx", nullptr, MTX_DEF);
  arc4_i = arc4_j = 0;
  for (int k = 0; k < 256; k++) arc4_sbox[k] = static_cast<uint8_t>(k);
  arc4_t_reseed = 0;
  arc4_numruns = 0;
}
SYSINIT(arc4_init, SI_SUB_LOCK, SI_ORDER_ANY, arc4_init, nullptr);

extern "C" void arc4rand(void *ptr, u_int len, int reseed) {
  // A subsystem started without the boot's sysinits (as the hosted test
  // programs start the network) finds the generator set up all the same.
  if (!mtx_initialized(&arc4_mtx)) arc4_init(nullptr);
  struct timeval tv;
  getmicrouptime(&tv);
  if (reseed || arc4_numruns > kReseedBytes || tv.tv_sec > arc4_t_reseed) arc4_randomstir();
  mtx_lock(&arc4_mtx);
  arc4_numruns += static_cast<int>(len);
  auto *p = static_cast<uint8_t *>(ptr);
  while (len--) *p++ = arc4_randbyte();
  mtx_unlock(&arc4_mtx);
}

extern "C" uint32_t arc4random(void) {
  uint8_t b[4];
  arc4rand(b, sizeof b, 0);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
