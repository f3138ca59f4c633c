// Fuzz target for the IRB layer's reading of a layer-2 unit from a
// link-level address: the name in the address split at its last dot into
// a device name and a unit number.
//
// Input: the address, whose first byte is its length as the sender says
// (0 is taken as 1); it is handed over in a buffer of just that many bytes
// (zero-filled past the input), so that any read past the length the
// address gives is a sanitizer report. A unit found is one of the units
// made here, its device's name is the name before the last dot and the
// rest is the decimal unit number; the index read agrees with the unit.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_replay.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_dl.h"
#include "net/if_ift.h"
#include "net/if_irb.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/socket.h"

namespace {

constexpr int kDevs = 3, kUnits = 5;
ifd_t dev[kDevs];
ifl_t unit[kUnits];
uint64_t found;

void fail(const char *what) {
  fprintf(stderr, "irb_l2addr_fuzz: %s\n", what);
  abort();
}

void setup() {
  mbuf_zones_start();
  inet_start();
  const char *names[kDevs] = {"ge-0/0/2", "a.b", "irb"};
  for (int d = 0; d < kDevs; d++) {
    snprintf(dev[d].ifd_name, IFD_NAMELEN, "%s", names[d]);
    dev[d].ifd_index = static_cast<uint16_t>(940 + d);
    if (ift_insert(&ifdevtable, &dev[d], dev[d].ifd_index) != 0) abort();
    ifd_add(&dev[d]);
  }
  const struct {
    int dev;
    uint32_t subunit;
  } units[kUnits] = {{0, 0}, {0, 100}, {0, 0xffffffffu}, {1, 3}, {2, 7}};
  for (int i = 0; i < kUnits; i++) {
    unit[i].ifl_dev = &dev[units[i].dev];
    unit[i].ifl_subunit = units[i].subunit;
    unit[i].ifl_index = static_cast<uint32_t>(950 + i);
    ifl_add(unit[i].ifl_dev, &unit[i]);
  }
}

bool ours(const ifl_t *l) {
  for (const ifl_t &u : unit)
    if (&u == l) return true;
  return false;
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const size_t n = data[0] == 0 ? 1 : data[0];
  std::vector<uint8_t> rec(n, 0);  // exactly as long as the address says
  memcpy(rec.data(), data, size < n ? size : n);
  const auto *sa = reinterpret_cast<const struct sockaddr *>(rec.data());

  char name[64];
  const char *got = irb_get_l2name_from_sockaddr(sa, name);
  ifl_t *l = irb_get_l2ifl_from_sockaddr(sa);
  const uint32_t idx = irb_get_l2idx_from_sockaddr(sa);
  if (idx != (l != nullptr ? l->ifl_index : 0u)) fail("the index read disagrees with the unit");
  if (l == nullptr) return;
  found++;
  if (!ours(l)) fail("a unit that was never made");
  if (got == nullptr) fail("a unit from an address without a name");
  const char *dot = strrchr(got, '.');
  if (dot == nullptr) fail("a unit from a name without a dot");
  const std::string devname(got, static_cast<size_t>(dot - got));
  if (devname != l->ifl_dev->ifd_name) fail("the unit is not on the named device");
  uint64_t number = 0;
  for (const char *p = dot + 1; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') fail("a unit number with a non-digit");
    number = number * 10 + static_cast<uint64_t>(*p - '0');
    if (number > 0xffffffffu) fail("a unit number beyond 32 bits");
  }
  if (dot[1] == '\0' || number != l->ifl_subunit) fail("the unit is not the one numbered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    setup();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // irb_l2addr_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  // A link-level address naming `name`, with `extra` bytes after it.
  auto sdl = [](const std::string &name, size_t extra) {
    fuzz::Input b(SDL_DATA + name.size() + extra, 0);
    b[0] = static_cast<uint8_t>(b.size());
    b[1] = 18;
    b[SDL_NLEN] = static_cast<uint8_t>(name.size());
    memcpy(b.data() + SDL_DATA, name.data(), name.size());
    return b;
  };
  std::vector<fuzz::Input> seeds = {
      sdl("ge-0/0/2.100", 6), sdl("ge-0/0/2.0", 0), sdl("ge-0/0/2.4294967295", 0), sdl("ge-0/0/2.4294967296", 0),
      sdl("a.b.3", 6),        sdl("irb.7", 0),      sdl("ge-0/0/2.", 0),           sdl(std::string(59, 'a'), 0),
  };
  fuzz::Input shortaddr = {3, 18, 0};  // shorter than the name-length byte
  seeds.push_back(shortaddr);
  fuzz::Input nul = sdl("a.b.3", 0);
  nul[SDL_DATA + 1] = 0;  // a NUL inside the name
  seeds.push_back(nul);
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r, 0, 32); });
  printf("irb_l2addr_fuzz: %u inputs, %llu units found\n", rounds, static_cast<unsigned long long>(found));
  return 0;
}
#endif
