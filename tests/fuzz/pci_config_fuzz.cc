// Fuzz target for the PCI bus's reading of a function: arbitrary
// configuration headers (capability chains, header types, classes) and
// arbitrary answers of the base registers to sizing, enumerated and
// reserved as the bus does at attach.
//
// Input: byte 0 holds boot-verbose (bit 0), force (bit 1) and the
// prefetch mask (bits 2-7); bytes 1-256 are the function's configuration
// space (short inputs are padded with zeros); then, for the base registers
// 0x10-0x24 and the quirk register 0x90, 4 bytes each: the bits of the
// register a write changes; the rest is a vendor database, which names
// every function found (reads past its end are ASan reports). Every read of the space must stay inside its
// 256 bytes, enumeration must end, and everything reserved must be inside
// the ranges the bridge handed out.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeds and seeded mutations, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bus_fixture.h"
#include "fuzz_replay.h"
#include "kernel_names.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/rman.h"

namespace {

const uint8_t *cur_data;
size_t cur_size;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "pci_config_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size && i < 600; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

constexpr int kBarRegs[] = {0x10, 0x14, 0x18, 0x1c, 0x20, 0x24, 0x90};

// One function at 0:0.0 and, when its header says so, the same answers
// at the other functions of the slot.
struct function_model {
  uint8_t cfg[256];
  uint32_t writable[7];
  uint32_t reads;
} fn;

int bar_index(int reg) {
  for (int i = 0; i < 7; i++)
    if (kBarRegs[i] == reg) return i;
  return -1;
}

uint32_t fz_read(device_t, int b, int s, int f, int reg, int w) {
  if (b != 0 || s != 0) return w == 4 ? 0xffffffffu : (1u << (8 * w)) - 1;
  (void)f;
  if (reg < 0 || reg + w > 256) die("a read outside the configuration space");
  if (++fn.reads > 100000) die("enumeration does not end");
  uint32_t v = 0;
  for (int i = 0; i < w; i++) v |= static_cast<uint32_t>(fn.cfg[reg + i]) << (8 * i);
  return v;
}

void fz_write(device_t, int b, int s, int, int reg, uint32_t v, int w) {
  if (b != 0 || s != 0) return;
  if (reg < 0 || reg + w > 256) die("a write outside the configuration space");
  int bi = bar_index(reg);
  if (bi >= 0 && w == 4) {
    uint32_t old = fn.cfg[reg] | fn.cfg[reg + 1] << 8 | fn.cfg[reg + 2] << 16 | static_cast<uint32_t>(fn.cfg[reg + 3]) << 24;
    v = (v & fn.writable[bi]) | (old & ~fn.writable[bi]);
  }
  for (int i = 0; i < w; i++) fn.cfg[reg + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct rman io_rm, mem_rm;

int fz_maxslots(device_t) { return 0; }
int fz_route(device_t, device_t, int) { return 10; }
int fz_read_ivar(device_t, device_t, int which, uintptr_t *v) {
  if (which != 0) return ENOENT;
  *v = 0;
  return 0;
}
struct rman_resource *fz_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                               uint32_t count, u_int flags) {
  struct rman *rm = type == SYS_RES_IOPORT ? &io_rm : type == SYS_RES_MEMORY ? &mem_rm : nullptr;
  if (rm == nullptr) return nullptr;
  struct rman_resource *r = rman_reserve_resource(rm, start, end, count, flags & ~RF_ACTIVE, child);
  if (r != nullptr) rman_set_rid(r, *rid);
  return r;
}
int fz_release(device_t, device_t, int, int, struct rman_resource *r) { return rman_release_resource(r); }

const kobj_method_entry fz_methods[] = {
    KOBJMETHOD(bus_read_ivar, fz_read_ivar),     KOBJMETHOD(bus_alloc_resource, fz_alloc),
    KOBJMETHOD(bus_release_resource, fz_release), KOBJMETHOD(pcib_maxslots, fz_maxslots),
    KOBJMETHOD(pcib_read_config, fz_read),        KOBJMETHOD(pcib_write_config, fz_write),
    KOBJMETHOD(pcib_route_interrupt, fz_route),   KOBJMETHOD_END,
};
kobj_class fz_bridge = {"fzpcib", fz_methods, 0, nullptr, 0, nullptr};

class machine_fixture : public BusMachine {
 public:
  device_t bridge = nullptr, bus = nullptr;
  void TestBody() override {}
  void start() {
    machine();
    io_rm.rm_type = mem_rm.rm_type = RMAN_ARRAY;
    io_rm.rm_descr = "fuzz ports", mem_rm.rm_descr = "fuzz memory";
    if (rman_init(&io_rm) != 0 || rman_init(&mem_rm) != 0 || rman_manage_region(&io_rm, 0, 0xffff) != 0 ||
        rman_manage_region(&mem_rm, 0, 0xfffffffeu) != 0)
      die("no ranges");
    bridge = device_add_child(root_bus, "fzpcib", 0);
    if (bridge == nullptr || device_set_driver(bridge, &fz_bridge) != 0) die("no bridge");
    bus = device_add_child(bridge, "pci", 0);
    if (bus == nullptr || device_set_driver(bus, &pci_driver) != 0) die("no bus");
  }
};
machine_fixture *m;

// Everything a record holds back to the bridge, the list emptied.
void release(struct pci_dev_rec *r) {
  for (struct resource_list_entry *e = r->resources.first; e != nullptr; e = e->next)
    if (e->res != nullptr) (void)rman_release_resource(e->res), e->res = nullptr;
  resource_list_free(&r->resources);
}

void run(const uint8_t *d, size_t n) {
  cur_data = d, cur_size = n;
  if (n < 1) return;
  if (m == nullptr) {
    m = new machine_fixture;
    m->start();
  }
  memset(&fn, 0, sizeof fn);
  size_t body = n - 1 < 256 ? n - 1 : 256;
  memcpy(fn.cfg, d + 1, body);
  for (int i = 0; i < 7; i++) {
    size_t at = 257 + 4 * static_cast<size_t>(i);
    fn.writable[i] = at + 4 <= n ? (d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24)
                                 : 0xfffffff0u;
  }
  bootverbose = d[0] & 1;
  // A copy of exactly the database's length.
  size_t dblen = n > 285 ? n - 285 : 0;
  char *db = static_cast<char *>(malloc(dblen == 0 ? 1 : dblen));
  if (dblen != 0) memcpy(db, d + 285, dblen);
  pci_vendordata = db, pci_vendordata_size = dblen;
  pci_add_children(m->bus, 0, sizeof(struct pci_dev_rec));
  // Force and a prefetch mask, once more over the records enumeration made.
  for (struct pci_dev_rec *r = pci_devq.first; r != nullptr; r = r->next) {
    if (r->cfg.dev == nullptr) continue;
    if (char *desc = pci_describe_device(r->cfg.dev)) {
      if (strlen(desc) > 79 + 2 + 79) die("a description longer than its two names");
      kern_free(desc, M_DEVBUF);
    }
    if (d[0] & 2) {
      release(r);
      pci_add_resources(m->bus, r->cfg.dev, 1, d[0] >> 2);
    }
    for (struct resource_list_entry *e = r->resources.first; e != nullptr; e = e->next) {
      if (e->res == nullptr) continue;
      if (rman_get_start(e->res) > rman_get_end(e->res)) die("a reservation ends before it starts");
      if (e->type == SYS_RES_IOPORT && rman_get_end(e->res) > 0xffff) die("ports beyond the bridge's range");
    }
  }
  while (struct pci_dev_rec *r = pci_devq.first) {
    release(r);
    if (r->cfg.dev != nullptr) (void)device_delete_child(m->bus, r->cfg.dev);
    (void)pci_freecfg(r);
  }
  if (pci_numdevs != 0) die("records left on the list");
  pci_vendordata = nullptr, pci_vendordata_size = 0;
  free(db);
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
// A header: class, header type, status, capability pointer and list, and
// the base registers' values and writable bits.
fuzz::Input seed(uint8_t opt, uint32_t cls, uint8_t hdr, std::vector<std::pair<int, uint8_t>> bytes,
                 std::vector<std::pair<int, uint32_t>> bars) {
  fuzz::Input in(1 + 256 + 28, 0);
  in[0] = opt;
  uint8_t *c = in.data() + 1;
  c[0] = 0x34, c[1] = 0x12, c[2] = 0x78, c[3] = 0x56;
  c[0x09] = static_cast<uint8_t>(cls), c[0x0a] = static_cast<uint8_t>(cls >> 8), c[0x0b] = static_cast<uint8_t>(cls >> 16);
  c[0x0e] = hdr;
  c[0x3d] = 1;
  for (auto [reg, v] : bytes) c[reg] = v;
  for (size_t i = 0; i < 7; i++) {
    uint32_t mask = 0;
    for (auto [reg, m] : bars)
      if (reg == kBarRegs[i]) mask = m;
    for (int k = 0; k < 4; k++) in[257 + 4 * i + k] = static_cast<uint8_t>(mask >> (8 * k));
  }
  return in;
}
}  // namespace

int main(int argc, char **argv) {
  // pci_config_fuzz [rounds]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> seeds = {
      seed(1, 0xff0000, 0, {{0x06, 0x10}, {0x34, 0x40}, {0x40, 1}, {0x41, 0x50}, {0x50, 5}, {0x52, 0x8e}},
           {{0x10, 0xfffff000}, {0x14, 0xffffffe0}}),
      seed(3, 0xff0000, 0x80, {{0x06, 0x10}, {0x34, 0x40}, {0x40, 1}, {0x41, 0x40}, {0x10, 0x04}},
           {{0x10, 0xffff0000}, {0x14, 0xffffffff}}),
      seed(1, 0x010180, 0, {{0x20, 0x01}}, {{0x20, 0xfffffff0}}),
      seed(1, 0x068000, 0, {{0x00, 0x86}, {0x01, 0x80}, {0x02, 0x13}, {0x03, 0x71}, {0x90, 0x01}},
           {{0x90, 0xfffffff0}}),
      seed(1, 0x060400, 1, {{0x06, 0x10}, {0x34, 0xff}}, {}),
      seed(1, 0x060700, 2, {{0x06, 0x10}, {0x14, 0xfe}, {0xfe, 1}, {0xff, 0xfe}}, {{0x10, 0xfffff000}}),
  };
  // The first seeds again with vendor databases behind them.
  const char *dbs[] = {"1234\tAcme\n\t5678\tWidget\n\t0001\tOther\n", "8086\tIntel\n\t7113\tPM\n1234\tAcme",
                       "\t\t\n1234\t\n\t5678", "zz\tbad\n1234 no tab\n12345678\tlong id\n"};
  for (int i = 0; i < 4; i++) {
    fuzz::Input s = seeds[i % 4];
    s.insert(s.end(), dbs[i], dbs[i] + strlen(dbs[i]));
    seeds.push_back(s);
  }
  uint32_t x = fuzz::kSeed;
  for (const fuzz::Input &s : seeds) {
    LLVMFuzzerTestOneInput(s.data(), s.size());
    for (uint32_t i = 0; i < rounds / seeds.size(); i++) {
      fuzz::Input v = fuzz::mutate(s, x);
      LLVMFuzzerTestOneInput(v.data(), v.size());
    }
  }
  printf("pci_config_fuzz: %zu seeds, %u mutations\n", seeds.size(), rounds);
  return 0;
}
#endif
