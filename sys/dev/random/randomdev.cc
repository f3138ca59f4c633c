// Entropy for the kernel's generators.
// interim: no entropy device attaches yet; read_random delivers successive
// random() values through a reader that tests may replace, and harvested
// samples wait in a ring. The random device with its pool replaces this
// file.

#include "dev/random/randomdev.h"
#include "sys/libkern.h"

namespace {

int lcg_reader(void *buf, int count) {
  auto *p = static_cast<unsigned char *>(buf);
  for (int i = 0; i < count; i += 4) {
    u_long r = random();
    for (int k = 0; k < 4 && i + k < count; k++) p[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  return count;
}

random_read_t *reader = lcg_reader;

}  // namespace

struct harvest_select harvest = {1, 1, 1, 0};

namespace {
constexpr int kRingSize = 32;
struct random_sample ring[kRingSize];
int ring_head, ring_count;  // oldest slot, samples held
}  // namespace

extern "C" void random_harvest(const void *entropy, u_int count, u_int bits, u_int frac, int origin) {
  if (count > RANDOM_SAMPLE_MAX) count = RANDOM_SAMPLE_MAX;
  int slot = (ring_head + ring_count) % kRingSize;
  if (ring_count == kRingSize) {
    ring_head = (ring_head + 1) % kRingSize;  // drop the oldest
  } else {
    ring_count++;
  }
  struct random_sample *smp = &ring[slot];
  memcpy(smp->data, entropy, count);
  smp->size = count;
  smp->bits = bits;
  smp->frac = frac;
  smp->source = origin;
}

extern "C" int random_interim_take_samples(struct random_sample *out, int max) {
  int n = 0;
  while (n < max && ring_count > 0) {
    out[n++] = ring[ring_head];
    ring_head = (ring_head + 1) % kRingSize;
    ring_count--;
  }
  return n;
}

extern "C" void random_interim_set_reader(random_read_t *r) { reader = r != nullptr ? r : lcg_reader; }

extern "C" int read_random(void *buf, int count) { return reader(buf, count); }
