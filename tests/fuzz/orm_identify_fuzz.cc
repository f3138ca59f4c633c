// Fuzz target for the option-ROM scan: ROM headers and held ranges laid in
// the upper memory area, then orm_identify on the ISA bus.
//
// Input: three bytes per header: the 2 KiB slot of the area (byte 0 modulo
// 192), the length byte, and flags (bit 0 a wrong signature, bit 1 another
// device holds the slot, bits 2-7 a byte written 3 bytes into the slot).
// The scan must hold at most 16 ROMs, each at a slot with a signature and a
// length that is a whole number of 2 KiB steps, none overlapping another;
// after the driver's detach the area must be as free as before. Any
// sanitizer report is a finding; a walk that does not end is one too.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the seeds and seeded mutations of each.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board.h"
#include "bus_fixture.h"
#include "fuzz_replay.h"
#include "isa/isavar.h"
#include "kernel_names.h"


namespace {

constexpr uint32_t kArea = 0xa0000, kAreaEnd = 0x100000, kStep = 0x800;
constexpr int kSlots = (kAreaEnd - kArea) / kStep;

const uint8_t *cur_data;
size_t cur_size;
struct {
  uint32_t inputs, roms;
} seen;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "orm_identify_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size && i < 512; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

class machine_fixture : public BusMachine {
 public:
  device_t isa0 = nullptr;
  void TestBody() override {}
  void start() {
    machine();
    (void)configure();
    isa0 = find("isa", 0);
    if (isa0 == nullptr) die("no ISA bus");
  }
};
machine_fixture *m;

uint8_t *phys(uint32_t pa, size_t len) { return static_cast<uint8_t *>(board_phys(pa, len)); }

std::vector<std::pair<uint32_t, uint32_t>> free_memory() { return free_regions(&mem_rman); }

void run(const uint8_t *d, size_t n) {
  cur_data = d, cur_size = n;
  if (m == nullptr) {
    m = new machine_fixture;
    m->start();
  }
  seen.inputs++;
  memset(phys(kArea, kAreaEnd - kArea), 0, kAreaEnd - kArea);
  std::vector<device_t> holders;
  bool header[kSlots] = {};
  for (size_t i = 0; i + 3 <= n && i < 3 * 64; i += 3) {
    int slot = d[i] % kSlots;
    uint32_t pa = kArea + static_cast<uint32_t>(slot) * kStep;
    uint8_t *p = phys(pa, 4);
    p[0] = (d[i + 2] & 1) ? 0x5a : 0x55;
    p[1] = 0xaa;
    p[2] = d[i + 1];
    p[3] = static_cast<uint8_t>(d[i + 2] >> 2);
    header[slot] = !(d[i + 2] & 1);
    if (d[i + 2] & 2) {
      device_t h = BUS_ADD_CHILD(m->isa0, ISA_ORDER_SENSITIVE, "thold", -1);
      int rid = 0;
      if (h == nullptr) die("no holder");
      holders.push_back(h);
      (void)bus_alloc_resource(h, SYS_RES_MEMORY, &rid, pa, pa + kStep - 1, kStep, 0);  // once per slot
    }
  }
  auto before = free_memory();

  orm_identify(&orm_driver, m->isa0);
  device_t orm = device_find_child(m->isa0, "orm", -1);
  if (orm != nullptr) {
    std::vector<std::pair<uint32_t, uint32_t>> held;
    for (int rid = 0; rid < 50; rid++) {
      uint32_t start, count;
      if (bus_get_resource(orm, SYS_RES_MEMORY, rid, &start, &count) == 0) held.emplace_back(start, count);
    }
    if (held.empty() || held.size() > 16) die("no ROM, or more than 16, held");
    for (size_t i = 0; i < held.size(); i++) {
      auto [start, count] = held[i];
      if (start < kArea || start >= kAreaEnd || (start - kArea) % kStep != 0) die("a ROM off the 2 KiB slots");
      if (!header[(start - kArea) / kStep]) die("a ROM without a signature");
      if (count == 0 || count % kStep != 0 || count != phys(start, 3)[2] * 512u) die("a ROM of the wrong length");
      if (i > 0 && start < held[i - 1].first + held[i - 1].second) die("ROMs overlap");
    }
    seen.roms += static_cast<uint32_t>(held.size());
    if (DEVICE_DETACH(orm) != 0) die("the detach refused");
    for (int rid = 0; rid < 50; rid++) bus_delete_resource(orm, SYS_RES_MEMORY, rid);
    (void)isa_delete_child(m->isa0, orm);
  }
  if (free_memory() != before) die("the scan left memory allocated");
  for (device_t h : holders) {
    struct resource_list *rl = BUS_GET_RESOURCE_LIST(m->isa0, h);
    resource_list_purge(rl);
    (void)isa_delete_child(m->isa0, h);
  }
}

}  // namespace

extern "C" int __wrap_halvern_printf(const char *, ...) { return 0; }


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // orm_identify_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 300);
  fuzz::Input sixteen;
  for (uint8_t s = 64; s < 64 + 17; s++) sixteen.insert(sixteen.end(), {s, 4, 0});
  std::vector<fuzz::Input> seeds = {
      {},
      // 0xc0000 32 KiB, 0xc4000 inside it, 0xc8000, low bits, length 0, held.
      {64, 0x40, 0, 72, 4, 0, 80, 4, 0, 96, 0x41, 0, 112, 0, 0, 128, 8, 2, 144, 4, 0},
      sixteen,
      // A ROM that runs past the area's end, a wrong signature.
      {190, 0xfc, 0, 100, 8, 1},
  };
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 0, 64); });
  fprintf(stderr, "orm_identify_fuzz: %u inputs, %u ROMs held\n", seen.inputs, seen.roms);
  return 0;
}
#endif
