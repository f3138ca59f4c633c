// The entropy entry points: where samples go and where random bytes come
// from. Until a software generator installs its routines, samples are
// dropped and bytes come from the kernel's pseudo-random numbers.

#include "dev/random/randomdev.h"

#include "machine/cpufunc.h"
#include "sys/libkern.h"

struct harvest_select harvest = {1, 1, 1, 0};

namespace {
// Plain words, written only when a generator starts or stops.
random_harvest_t *reap_func;
random_read_t *read_func = read_random_phony;
}  // namespace

void random_null_func(void) {}
void random_null_func(void *, int) {}

extern "C" void random_yarrow_init_harvester(random_harvest_t *reaper, random_read_t *reader) {
  reap_func = reaper;
  read_func = reader;
}

extern "C" void random_yarrow_deinit_harvester(void) {
  reap_func = nullptr;
  read_func = read_random_phony;
}

extern "C" void random_harvest(const void *entropy, u_int count, u_int bits, u_int frac, int origin) {
  random_harvest_t *reap = reap_func;
  if (reap != nullptr) reap(rdtsc(), entropy, count, bits, frac, static_cast<enum esource>(origin));
}

extern "C" int read_random(void *buf, int count) { return read_func(buf, count); }

extern "C" int read_random_phony(void *buf, int count) {
  auto *p = static_cast<uint8_t *>(buf);
  for (int i = 0; i < count; i += 4) {
    uint32_t r = static_cast<uint32_t>(random());
    int n = count - i < 4 ? count - i : 4;
    memcpy(p + i, &r, static_cast<size_t>(n));
  }
  return count;
}
