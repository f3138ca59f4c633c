// Entropy for the kernel's generators.
// interim: no entropy device attaches yet; read_random delivers successive
// random() values through a reader that tests may replace. The random
// device with its harvesting and pool replaces this file.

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

extern "C" void random_interim_set_reader(random_read_t *r) { reader = r != nullptr ? r : lcg_reader; }

extern "C" int read_random(void *buf, int count) { return reader(buf, count); }
