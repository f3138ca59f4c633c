// Fuzz target for ISA Plug and Play resource data, the bytes a card
// reports: the same data goes to pnp_parse_resources for one logical device
// and to pnp_create_devices for a whole card, on an ISA bus that records
// the configurations handed to it.
//
// Input: byte 0 holds options (bit 0 a verbose boot, bits 1-3 the logical
// device number); bytes 1-9 the card's serial identifier; the rest is the
// resource data. Every configuration handed over must keep its counts
// within the lists, no device may get more than the eight dependent
// functions, and the walk must end; any sanitizer report is a finding.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the seeds (resource data of the kinds cards carry) and
// seeded mutations of each.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "bus_fixture.h"
#include "fuzz_replay.h"
#include "isa/pnpvar.h"
#include "kernel_names.h"
#include "pnp_items.h"

MALLOC_DECLARE(M_ISADEV);

namespace {

const uint8_t *cur_data;
size_t cur_size;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "pnp_resources_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size && i < 512; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

// Configurations handed to the bus, per device.
std::map<device_t, int> *configs = new std::map<device_t, int>;
struct {
  uint32_t inputs, configs, devices;
} seen;

int record_config(device_t bus, device_t child, int priority, struct isa_pnp_config *cfg) {
  if (cfg->ic_nmem < 0 || cfg->ic_nmem > ISA_NMEM || cfg->ic_nport < 0 || cfg->ic_nport > ISA_NPORT ||
      cfg->ic_nirq < 0 || cfg->ic_nirq > ISA_NIRQ || cfg->ic_ndrq < 0 || cfg->ic_ndrq > ISA_NDRQ)
    die("a configuration's count is outside its list");
  if (priority < 0 || priority > 0xff) die("a priority no item can give");
  if (++(*configs)[child] > PNP_MAX_CONFIGS - 1) die("more configurations than dependent functions");
  seen.configs++;
  return 0;
}
// The card references handed with the callbacks, freed with their devices.
std::vector<void *> *refs = new std::vector<void *>;
void record_callback(device_t bus, device_t child, isa_config_cb *fn, void *arg) { refs->push_back(arg); }
const kobj_method_entry recording_methods[] = {KOBJMETHOD(isa_add_config, record_config),
                                               KOBJMETHOD(isa_set_config_callback, record_callback), KOBJMETHOD_END};
kobj_class_t recording_bases[] = {&isa_driver, nullptr};
kobj_class recording_isa = {"isa", recording_methods, 0, recording_bases, 0, nullptr};

class machine_fixture : public BusMachine {
 public:
  device_t bus = nullptr;
  void TestBody() override {}
  void start() {
    machine();
    (void)configure();
    bus = device_add_child(root_bus, "tpnpisa", 0);
    if (bus == nullptr || device_set_driver(bus, &recording_isa) != 0) die("no bus");
  }
};
machine_fixture *m;

void delete_children() {
  device_t *list;
  int n;
  if (device_get_children(m->bus, &list, &n) != 0) die("no children list");
  // The bus keeps its children's data until they are deleted; nothing of
  // the parser's may stay behind.
  for (int i = 0; i < n; i++) {
    void *ivars = device_get_ivars(list[i]);
    (void)device_delete_child(m->bus, list[i]);
    kern_free(ivars, M_ISADEV);
  }
  kern_free(list, M_TEMP);
  for (void *r : *refs) kern_free(r, M_DEVBUF);
  refs->clear();
  configs->clear();
}

void run(const uint8_t *d, size_t n) {
  cur_data = d, cur_size = n;
  if (n < 1 + PNP_SERIAL_LEN) return;
  if (m == nullptr) {
    m = new machine_fixture;
    m->start();
  }
  seen.inputs++;
  bootverbose = d[0] & 1;
  int ldn = (d[0] >> 1) & 7;
  u_char serial[PNP_SERIAL_LEN];
  memcpy(serial, d + 1, PNP_SERIAL_LEN);
  // A copy of exactly the data's length, so that a read past it is seen.
  std::vector<u_char> data(d + 1 + PNP_SERIAL_LEN, d + n);
  u_char *copy = static_cast<u_char *>(malloc(data.empty() ? 1 : data.size()));
  if (!data.empty()) memcpy(copy, data.data(), data.size());

  device_t dev = BUS_ADD_CHILD(m->bus, ISA_ORDER_PNP, nullptr, -1);
  if (dev == nullptr) die("no child");
  (void)isa_set_vendorid(dev, static_cast<uint32_t>(serial[0] | serial[1] << 8 | serial[2] << 16 | serial[3] << 24));
  pnp_parse_resources(dev, copy, static_cast<int>(data.size()), ldn);
  delete_children();

  (void)pnp_create_devices(m->bus, serial, 1, copy, static_cast<int>(data.size()));
  device_t *list;
  int count;
  if (device_get_children(m->bus, &list, &count) != 0) die("no children list");
  kern_free(list, M_TEMP);
  // Every child took a logical-device item of at least one byte.
  if (static_cast<size_t>(count) > data.size()) die("more devices than items");
  seen.devices += static_cast<uint32_t>(count);
  delete_children();
  free(copy);
  bootverbose = 0;
}

}  // namespace

extern "C" int __wrap_halvern_printf(const char *, ...) { return 0; }
extern "C" int __wrap_halvern_vprintf(const char *, va_list) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {
using namespace pnp_items;
fuzz::Input seed(uint8_t opt, const bytes &data) {
  fuzz::Input in = {opt, 0x0e, 0x8c, 0x42, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  in.insert(in.end(), data.begin(), data.end());
  return in;
}
}  // namespace

int main(int argc, char **argv) {
  // pnp_resources_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 500);
  bytes nine;
  for (int i = 0; i < 9; i++) nine = cat({nine, start_dep(static_cast<uint8_t>(i)), irq(1u << i)});
  std::vector<fuzz::Input> seeds = {
      seed(1, cat({ansi("Audio card"), logical(0x21008c0e), compat(0x2fb0d041), irq(0x20), io(0x220, 0x280, 0x20, 0x10),
                   start_dep(0), dma(0x2), mem24(0xd00, 0xd00, 0, 0x40), start_dep(1), dma(0x8),
                   mem32(0x100000, 0x1f0000, 0x10000, 0x10000), end_dep(), fixed_io(0x388, 4), logical(0x31008c0e),
                   fixed_mem32(0xe0000, 0x100), end()})),
      seed(0, cat({logical(0x1), nine, end_dep(), end()})),
      seed(3, cat({logical(0x1), irq(0x8), start_dep(0), dma(0x1), start_dep(), dma(0x2), end()})),
      seed(0, cat({logical(0x1), end_dep(), irq(0x8), small(12, {1, 2}), large(0x70, {1}), end()})),
  };
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 1, 64); });
  fprintf(stderr, "pnp_resources_fuzz: %u inputs, %u configurations, %u devices\n", seen.inputs, seen.configs,
          seen.devices);
  return 0;
}
#endif
