// The board's PCI functions and the firmware that describes them: see
// board_pci.h for the settings.

#include "board_pci.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"

namespace {

constexpr uint32_t kPirAddress = 0xf1000;
constexpr uint16_t kBoardVendor = 0x1d5a;

struct pci_fn {
  int bus, slot, func;
  uint8_t cfg[4096];
  // Status bytes that a write of 1 clears.
  std::vector<int> w1c;
  // I/O base registers that decode a window: the register and the window's
  // size. Their low bits are wired (bit 0 set, the rest of the size 0), so
  // a write of all ones reads back the size.
  std::vector<std::pair<int, uint32_t>> io_bars;
  // Memory base registers: the register, the size and the wired type bits
  // (bit 3 prefetchable, bits 1-2 the range: 0 32-bit, 2 64-bit). A 64-bit
  // register's upper half is the next register, all of it writable.
  struct mem_bar {
    int reg;
    uint32_t size;
    uint32_t type;
  };
  std::vector<mem_bar> mem_bars;
  // The expansion ROM register's size, 0 when the function has no ROM
  // (the register then holds what is written): address bits below the
  // size and bits 1-10 are wired to 0, bit 0 enables the decoder.
  uint32_t rom_size;
  // Command-register bits that a write does not change.
  uint16_t cmd_stuck;
  uint32_t cmd_before;
};

std::vector<pci_fn> fns;
uint32_t conf1_addr;
uint64_t pcie_accesses;

// The function that decodes each I/O port, as its index in fns + 1 (0:
// none). Device models ask on every port access, so the table is made
// again only on the first access after the functions or their
// configuration changed.
uint16_t io_owners[0x10000];
bool io_owners_stale = true;
// Counts those changes, for models that keep what they derive from them.
uint64_t layout_changes;
void layout_changed() {
  io_owners_stale = true;
  layout_changes++;
}

pci_fn *find(int bus, int slot, int func) {
  for (pci_fn &f : fns)
    if (f.bus == bus && f.slot == slot && f.func == func) return &f;
  return nullptr;
}

void put(uint8_t *p, int width, uint32_t v) {
  for (int i = 0; i < width; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get(const uint8_t *p, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

pci_fn &add(int bus, int slot, int func, uint16_t vendor, uint16_t device, uint32_t cls) {
  layout_changed();
  fns.push_back(pci_fn{});
  pci_fn &f = fns.back();
  f.bus = bus, f.slot = slot, f.func = func;
  put(f.cfg + 0, 2, vendor);
  put(f.cfg + 2, 2, device);
  put(f.cfg + 8, 4, cls << 8);
  f.cfg[0x0e] = (cls >> 8) == 0x0604 ? 1 : 0;
  return f;
}

constexpr int kMaxCfgModels = 4;
const board_pci_cfg_model *cfg_models[kMaxCfgModels];
int ncfg_models;

const board_pci_cfg_model *cfg_model_of(int bus, int slot, int func) {
  for (int i = 0; i < ncfg_models; i++)
    if (cfg_models[i]->claims(bus, slot, func)) return cfg_models[i];
  return nullptr;
}

uint32_t cfg_read(int bus, int slot, int func, int reg, int width) {
  pci_fn *f = find(bus, slot, func);
  if (f == nullptr) {
    if (const board_pci_cfg_model *m = cfg_model_of(bus, slot, func)) return m->read(bus, slot, func, reg, width);
    return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  }
  return get(f->cfg + reg, width);
}

void cfg_write(int bus, int slot, int func, int reg, int width, uint32_t v) {
  pci_fn *f = find(bus, slot, func);
  if (f == nullptr) {
    if (const board_pci_cfg_model *m = cfg_model_of(bus, slot, func)) m->write(bus, slot, func, reg, width, v);
    return;
  }
  layout_changed();
  f->cmd_before = get(f->cfg + 0x04, 2);
  for (int i = 0; i < width; i++) {
    int r = reg + i;
    uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    if (r < 0x04 || (r >= 0x08 && r < 0x0c) || r == 0x0e || r == 0x3d) continue;  // identification is read-only
    bool clear = false;
    for (int c : f->w1c) clear |= c == r;
    f->cfg[r] = clear ? static_cast<uint8_t>(f->cfg[r] & ~b) : b;
  }
  for (auto [bar, size] : f->io_bars)
    if (bar < reg + width && reg < bar + 4) put(f->cfg + bar, 4, (get(f->cfg + bar, 4) & ~(size - 1)) | 1);
  for (const pci_fn::mem_bar &m : f->mem_bars)
    if (m.reg < reg + width && reg < m.reg + 4) put(f->cfg + m.reg, 4, (get(f->cfg + m.reg, 4) & ~(m.size - 1)) | m.type);
  if (f->rom_size != 0 && reg < 0x34 && reg + width > 0x30) {
    uint32_t rom = get(f->cfg + 0x30, 4);
    put(f->cfg + 0x30, 4, (rom & ~(f->rom_size - 1) & 0xfffff800u) | (rom & 1));
  }
  if (f->cmd_stuck != 0 && reg < 0x06 && reg + width > 0x04) {
    // What the write asked for, except the bits that stay as they were.
    uint16_t was = static_cast<uint16_t>(f->cmd_before);
    uint16_t now = static_cast<uint16_t>(get(f->cfg + 0x04, 2));
    put(f->cfg + 0x04, 2, static_cast<uint16_t>((now & ~f->cmd_stuck) | (was & f->cmd_stuck)));
  }
}

uint32_t parse(const std::string &s, const char *what) {
  char *end;
  unsigned long v = strtoul(s.c_str(), &end, 16);
  if (s.empty() || *end != '\0') board_fail("board: %s \"%s\" is not a hex number", what, s.c_str());
  return static_cast<uint32_t>(v);
}

// An I/O window "reg:base:size" at one of a function's base registers.
void io_window(pci_fn &f, const char *name, const char *val) {
  unsigned reg, base, size;
  if (sscanf(val, "%i:%i:%i", &reg, &base, &size) != 3 || reg < 0x10 || reg > 0xfc || (reg & 3) != 0 || size < 4 ||
      size > 256 || (size & (size - 1)) != 0 || (base & (size - 1)) != 0 || base > 0xffff)
    board_fail("board: %s: io=%s is not reg:base:size (a base register, a power-of-two size, an aligned base)", name,
               val);
  f.io_bars.push_back({static_cast<int>(reg), size});
  put(f.cfg + reg, 4, base | 1);
}

// A memory window "reg:kind:size" (kind mem, mem64, pmem or pmem64), with
// no base assigned; cfg= writes of the register give it one.
void mem_window(pci_fn &f, const char *name, const char *val) {
  unsigned reg, size;
  char kind[8];
  if (sscanf(val, "%i:%7[a-z0-9]:%i", &reg, kind, &size) != 3 || reg < 0x10 || reg > 0x24 || (reg & 3) != 0 ||
      size < 16 || (size & (size - 1)) != 0)
    board_fail("board: %s: mem=%s is not reg:kind:size (a base register, a power-of-two size)", name, val);
  std::string k = kind;
  uint32_t type = k == "mem" ? 0 : k == "mem64" ? 4 : k == "pmem" ? 8 : k == "pmem64" ? 12 : 0xff;
  if (type == 0xff || ((type & 4) && reg > 0x20)) board_fail("board: %s: mem=%s: bad kind", name, val);
  f.mem_bars.push_back({static_cast<int>(reg), size, type});
  put(f.cfg + reg, 4, type);
}

// A capability list "id@offset,...[,loop]": each entry points at the next,
// the last at 0 or, with loop, back at the first.
void cap_list(pci_fn &f, const char *name, const char *val) {
  std::vector<std::pair<unsigned, unsigned>> caps;
  bool loop = false;
  std::string all = val;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    unsigned id, off;
    if (item == "loop") loop = true;
    else if (sscanf(item.c_str(), "%x@%x", &id, &off) == 2 && off >= 0x40 && off < 0xff) caps.push_back({id, off});
    else board_fail("board: %s: caps=%s is not id@offset,...", name, val);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (caps.empty()) return;
  f.cfg[0x06] |= 0x10;
  f.cfg[0x34] = static_cast<uint8_t>(caps[0].second);
  for (size_t i = 0; i < caps.size(); i++) {
    f.cfg[caps[i].second] = static_cast<uint8_t>(caps[i].first);
    f.cfg[caps[i].second + 1] =
        i + 1 < caps.size() ? static_cast<uint8_t>(caps[i + 1].second) : loop ? static_cast<uint8_t>(caps[0].second) : 0;
  }
}

// "bus:slot.func vendor:device class [pin=A] [line=N] [secbus=N] [cfg=reg:byte] [io=reg:base:size]"
void plug(const char *name, const char *spec) {
  int bus, slot, func, n = 0;
  unsigned vendor, device, cls;
  if (sscanf(spec, "%d:%d.%d %x:%x %x%n", &bus, &slot, &func, &vendor, &device, &cls, &n) != 6 || bus > 255 ||
      slot > 31 || func > 7)
    board_fail("board: %s \"%s\" is not \"bus:slot.func vendor:device class ...\"", name, spec);
  pci_fn &f = add(bus, slot, func, static_cast<uint16_t>(vendor), static_cast<uint16_t>(device), cls);
  const char *p = spec + n;
  char key[16];
  char val[64];
  int m;
  while (sscanf(p, " %15[a-z]=%63s%n", key, val, &m) == 2) {
    std::string k = key;
    if (k == "pin" && val[0] >= 'A' && val[0] <= 'D') f.cfg[0x3d] = static_cast<uint8_t>(val[0] - 'A' + 1);
    else if (k == "io") io_window(f, name, val);
    else if (k == "mem") mem_window(f, name, val);
    else if (k == "caps") cap_list(f, name, val);
    else if (k == "rom") {
      unsigned size;
      if (sscanf(val, "%i", &size) != 1 || size < 0x800 || (size & (size - 1)) != 0)
        board_fail("board: %s: rom=%s is not a power-of-two size of 2 KiB or more", name, val);
      f.rom_size = size;
      put(f.cfg + 0x30, 4, 0);
    }
    else if (k == "cmd") put(f.cfg + 0x04, 2, static_cast<uint32_t>(strtoul(val, nullptr, 0)));
    else if (k == "stuck") f.cmd_stuck = static_cast<uint16_t>(strtoul(val, nullptr, 0));
    else if (k == "cfgw") {
      unsigned reg, v;
      if (sscanf(val, "%i:%i", &reg, &v) != 2 || reg > 0xfc || (reg & 3) != 0)
        board_fail("board: %s: cfgw=%s is not reg:word", name, val);
      put(f.cfg + reg, 4, v);
    }
    else if (k == "line") f.cfg[0x3c] = static_cast<uint8_t>(strtoul(val, nullptr, 0));
    else if (k == "cfg") {
      unsigned reg, v;
      if (sscanf(val, "%i:%i", &reg, &v) != 2 || reg > 0xff) board_fail("board: %s: cfg=%s is not reg:byte", name, val);
      f.cfg[reg] = static_cast<uint8_t>(v);
    } else if (k == "secbus") f.cfg[0x18] = static_cast<uint8_t>(bus), f.cfg[0x19] = f.cfg[0x1a] = static_cast<uint8_t>(strtoul(val, nullptr, 0));
    else board_fail("board: %s: unknown field %s", name, key);
    p += m;
  }
}

void host_regs(pci_fn &host) {
  const char *s = board_setting("pci.host.regs");
  if (s == nullptr) return;
  std::string all = s;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t comma = all.find(',', pos);
    std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    unsigned reg, width, value;
    if (sscanf(item.c_str(), "%i:%u:%i", &reg, &width, &value) != 3 || reg > 0xfff || (width != 1 && width != 2 && width != 4))
      board_fail("board: pci.host.regs entry \"%s\" is not reg:width:value", item.c_str());
    put(host.cfg + reg, static_cast<int>(width), value);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

int link_index(int slot, int pin) { return (slot + pin - 1) & 3; }

// The routing table: one entry per slot with plugged functions.
void write_pir() {
  const char *s = board_setting("pir");
  if (s != nullptr && strcmp(s, "none") == 0) return;
  std::vector<std::pair<int, int>> slots;
  for (const pci_fn &f : fns) {
    if (f.bus == 0 && f.slot == 0) continue;  // the host bridge
    bool seen = false;
    for (auto &p : slots) seen |= p.first == f.bus && p.second == f.slot;
    if (!seen) slots.push_back({f.bus, f.slot});
  }
  int len = 32 + 16 * static_cast<int>(slots.size());
  uint8_t *t = static_cast<uint8_t *>(board_phys(kPirAddress, 4096));
  memset(t, 0, 4096);
  const char *sig = board_setting("pir.signature");
  memcpy(t, sig != nullptr && strlen(sig) == 4 ? sig : "$PIR", 4);
  put(t + 4, 2, 0x0100);
  int size = static_cast<int>(board_setting_u64("pir.size", static_cast<uint64_t>(len)));
  put(t + 6, 2, static_cast<uint32_t>(size));
  t[8] = 0;
  t[9] = 1 << 3;
  put(t + 10, 2, static_cast<uint32_t>(board_setting_u64("pir.exclusive", 0)));
  put(t + 12, 2, kBoardVendor);
  put(t + 14, 2, 0x0002);
  uint16_t mask = static_cast<uint16_t>(board_setting_u64("pir.mask", 0xdef8));
  for (size_t i = 0; i < slots.size(); i++) {
    uint8_t *e = t + 32 + 16 * i;
    e[0] = static_cast<uint8_t>(slots[i].first);
    e[1] = static_cast<uint8_t>(slots[i].second << 3);
    for (int pin = 1; pin <= 4; pin++) {
      e[2 + 3 * (pin - 1)] = static_cast<uint8_t>(0x60 + link_index(slots[i].second, pin));
      put(e + 3 + 3 * (pin - 1), 2, mask);
    }
    // The ISA bridge is built in; the others sit in numbered slots.
    e[14] = slots[i].first == 0 && slots[i].second == 1 ? 0 : static_cast<uint8_t>(slots[i].second);
  }
  int sum_len = size > 0 && size <= 4096 ? size : len;
  uint8_t sum = 0;
  for (int i = 0; i < sum_len; i++) sum = static_cast<uint8_t>(sum + t[i]);
  t[31] = static_cast<uint8_t>(-sum);
  const char *ck = board_setting("pir.checksum");
  if (ck != nullptr && strcmp(ck, "bad") == 0) t[31] ^= 0x55;
}

void power_on() {
  fns.clear();
  conf1_addr = 0;
  pcie_accesses = 0;
  uint32_t hv = kBoardVendor, hd = 0x0001;
  if (const char *h = board_setting("pci.host")) {
    if (sscanf(h, "%x:%x", &hv, &hd) != 2) board_fail("board: pci.host \"%s\" is not vendor:device", h);
  }
  pci_fn &host = add(0, 0, 0, static_cast<uint16_t>(hv), static_cast<uint16_t>(hd), 0x060000);
  host_regs(host);
  uint32_t id = hd << 16 | hv;
  if (id == 0x1a308086 || id == 0x25888086) host.w1c = {0xc8, 0xc9};
  if (id == 0x71928086 || id == 0x71a28086) host.w1c = {0x91};
  if (id == 0x00091166) host.w1c = {0x47};
  pci_fn &isab = add(0, 1, 0, kBoardVendor, 0x0002, 0x060100);
  for (int l = 0; l < 4; l++) {
    char name[32];
    snprintf(name, sizeof name, "pci.link.0x%x", 0x60 + l);
    isab.cfg[0x60 + l] = board_setting(name) != nullptr ? static_cast<uint8_t>(board_setting_u64(name, 0x80)) : 0x80;
  }
  for (int n = 0; n < 32; n++) {
    char name[32];
    snprintf(name, sizeof name, "pci.dev.%d", n);
    if (const char *spec = board_setting(name)) plug(name, spec);
  }
  // Multi-function bit of every slot with more than function 0.
  for (pci_fn &f : fns)
    if (f.func != 0)
      if (pci_fn *f0 = find(f.bus, f.slot, 0)) f0->cfg[0x0e] |= 0x80;
  write_pir();
  layout_changed();
}

uint32_t conf_in(uint16_t port, int width) {
  if (port == 0xcf8) return width == 4 ? conf1_addr : 0xff;
  if (port < 0xcfc || !(conf1_addr & 0x80000000u)) return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  int reg = static_cast<int>(conf1_addr & 0xfc) + (port - 0xcfc);
  if (reg + width > 256) width = 256 - reg;
  return cfg_read((conf1_addr >> 16) & 0xff, (conf1_addr >> 11) & 0x1f, (conf1_addr >> 8) & 7, reg, width);
}

void conf_out(uint16_t port, int width, uint32_t v) {
  if (port == 0xcf8) {
    if (width == 4) conf1_addr = v & 0x80fffffcu;
    return;  // byte writes (the other mechanism's enable port) go nowhere
  }
  if (port < 0xcfc || !(conf1_addr & 0x80000000u)) return;
  int reg = static_cast<int>(conf1_addr & 0xfc) + (port - 0xcfc);
  cfg_write((conf1_addr >> 16) & 0xff, (conf1_addr >> 11) & 0x1f, (conf1_addr >> 8) & 7, reg, width, v);
}

const board_port_model conf1_model = {0xcf8, 0xcff, conf_in, conf_out};

struct registrar {
  registrar() {
    board_port_register(&conf1_model);
    board_power_on_register(power_on);
  }
} registered;

}  // namespace

void board_pci_intx(int bus, int slot, int func, bool asserted) {
  pci_fn *f = find(bus, slot, func);
  if (f == nullptr || f->cfg[0x3d] == 0) return;
  uint8_t link = find(0, 1, 0)->cfg[0x60 + link_index(slot, f->cfg[0x3d])];
  if (link & 0x80) return;
  board_irq_set(link & 0x0f, asserted);
}

uint32_t board_pci_cfg(int bus, int slot, int func, int reg, int width) { return cfg_read(bus, slot, func, reg, width); }
void board_pci_cfg_set(int bus, int slot, int func, int reg, int width, uint32_t value) {
  if (pci_fn *f = find(bus, slot, func)) put(f->cfg + reg, width, value);
  layout_changed();
}
uint8_t board_pci_link(int link) { return find(0, 1, 0)->cfg[link]; }
uint64_t board_pci_layout_changes() { return layout_changes; }

bool board_pci_io_owner(uint16_t port, int *bus, int *slot, int *func) {
  if (io_owners_stale) {
    // Where windows overlap the first function's (and its first window's)
    // decodes: the later ones are laid down first.
    memset(io_owners, 0, sizeof io_owners);
    for (size_t i = fns.size(); i-- > 0;) {
      const pci_fn &f = fns[i];
      if ((get(f.cfg + 0x04, 2) & 1) == 0) continue;
      for (size_t b = f.io_bars.size(); b-- > 0;) {
        auto [bar, size] = f.io_bars[b];
        uint64_t base = get(f.cfg + bar, 4) & ~3u, end = base + size;
        for (uint64_t p = base; p < end && p < 0x10000; p++) io_owners[p] = static_cast<uint16_t>(i + 1);
      }
    }
    io_owners_stale = false;
  }
  if (io_owners[port] == 0) return false;
  const pci_fn &f = fns[io_owners[port] - 1];
  *bus = f.bus, *slot = f.slot, *func = f.func;
  return true;
}

namespace {
constexpr int kMaxBarModels = 8;
const board_pci_bar_model *bar_models[kMaxBarModels];
int nbar_models;

// The model and the window of pa: the function, its base register and the
// offset in the window.
// A driver's register accesses go to one window after another: the last
// window found is kept until the functions or their configuration change.
struct bar_hit {
  uint64_t layout = ~uint64_t{0};  // layout_changes when it was found
  uint64_t base = 0, size = 0;
  size_t fn = 0;
  int bar = 0;
  const board_pci_bar_model *model = nullptr;
};
bar_hit last_bar;

const board_pci_bar_model *bar_search(uint64_t pa, pci_fn **fn, int *bar, uint32_t *off);

const board_pci_bar_model *bar_target(uint64_t pa, pci_fn **fn, int *bar, uint32_t *off) {
  const bar_hit &h = last_bar;
  if (h.layout == layout_changes && pa >= h.base && pa - h.base < h.size) {
    *fn = &fns[h.fn], *bar = h.bar, *off = static_cast<uint32_t>(pa - h.base);
    return h.model;
  }
  const board_pci_bar_model *model = bar_search(pa, fn, bar, off);
  if (model == nullptr) return nullptr;
  last_bar = {layout_changes, pa - *off, 0, static_cast<size_t>(*fn - fns.data()), *bar, model};
  for (const pci_fn::mem_bar &m : (*fn)->mem_bars)
    if (m.reg == *bar) last_bar.size = m.size;
  return model;
}

const board_pci_bar_model *bar_search(uint64_t pa, pci_fn **fn, int *bar, uint32_t *off) {
  for (pci_fn &f : fns) {
    if ((get(f.cfg + 0x04, 2) & 2) == 0) continue;
    const board_pci_bar_model *model = nullptr;
    for (int i = 0; i < nbar_models && model == nullptr; i++)
      if (bar_models[i]->claims(static_cast<uint16_t>(get(f.cfg, 2)), static_cast<uint16_t>(get(f.cfg + 2, 2))))
        model = bar_models[i];
    if (model == nullptr) continue;
    for (const pci_fn::mem_bar &m : f.mem_bars) {
      uint64_t base = get(f.cfg + m.reg, 4) & ~0xfu;
      if (m.type & 4) base |= static_cast<uint64_t>(get(f.cfg + m.reg + 4, 4)) << 32;
      if (base == 0 || pa < base || pa - base >= m.size) continue;
      *fn = &f, *bar = m.reg, *off = static_cast<uint32_t>(pa - base);
      return model;
    }
  }
  return nullptr;
}
}  // namespace

void board_pci_cfg_register(const board_pci_cfg_model *model) {
  if (ncfg_models == kMaxCfgModels) __builtin_trap();  // raise kMaxCfgModels
  cfg_models[ncfg_models++] = model;
}

void board_pci_bar_register(const board_pci_bar_model *model) {
  if (nbar_models == kMaxBarModels) __builtin_trap();  // raise kMaxBarModels
  bar_models[nbar_models++] = model;
  layout_changed();
}

bool board_pci_mmio_read(uint64_t pa, uint32_t *value) {
  pci_fn *f;
  int bar;
  uint32_t off;
  const board_pci_bar_model *m = bar_target(pa, &f, &bar, &off);
  if (m == nullptr) return false;
  *value = m->read(f->bus, f->slot, f->func, bar, off);
  return true;
}

bool board_pci_mmio_write(uint64_t pa, uint32_t value) {
  pci_fn *f;
  int bar;
  uint32_t off;
  const board_pci_bar_model *m = bar_target(pa, &f, &bar, &off);
  if (m == nullptr) return false;
  m->write(f->bus, f->slot, f->func, bar, off, value);
  return true;
}

bool board_pci_mmio_read_w(uint64_t pa, int width, uint32_t *value) {
  if (width == 4) return board_pci_mmio_read(pa, value);
  pci_fn *f;
  int bar;
  uint32_t off;
  const board_pci_bar_model *m = bar_target(pa, &f, &bar, &off);
  if (m == nullptr) return false;
  const uint32_t mask = width == 1 ? 0xFFu : 0xFFFFu;
  if (m->read_w != nullptr)
    *value = m->read_w(f->bus, f->slot, f->func, bar, off, width) & mask;
  else
    *value = (m->read(f->bus, f->slot, f->func, bar, off & ~3u) >> (8 * (off & 3))) & mask;
  return true;
}

bool board_pci_mmio_write_w(uint64_t pa, int width, uint32_t value) {
  if (width == 4) return board_pci_mmio_write(pa, value);
  pci_fn *f;
  int bar;
  uint32_t off;
  const board_pci_bar_model *m = bar_target(pa, &f, &bar, &off);
  if (m == nullptr) return false;
  if (m->write_w != nullptr) {
    m->write_w(f->bus, f->slot, f->func, bar, off, width, value);
    return true;
  }
  const uint32_t shift = 8 * (off & 3), mask = (width == 1 ? 0xFFu : 0xFFFFu) << shift;
  const uint32_t old = m->read(f->bus, f->slot, f->func, bar, off & ~3u);
  m->write(f->bus, f->slot, f->func, bar, off & ~3u, (old & ~mask) | ((value << shift) & mask));
  return true;
}

uint32_t board_pci_io_base(int bus, int slot, int func, int reg) {
  pci_fn *f = find(bus, slot, func);
  if (f == nullptr || (get(f->cfg + 0x04, 2) & 1) == 0) return 0;
  for (auto [bar, size] : f->io_bars)
    if (bar == reg) return get(f->cfg + bar, 4) & ~3u;
  return 0;
}

bool board_pci_function(int index, int *bus, int *slot, int *func) {
  if (index < 0 || static_cast<size_t>(index) >= fns.size()) return false;
  *bus = fns[index].bus, *slot = fns[index].slot, *func = fns[index].func;
  return true;
}

bool board_pci_mem_owner(uint64_t pa, int *bus, int *slot, int *func) {
  for (const pci_fn &f : fns) {
    if ((get(f.cfg + 0x04, 2) & 2) == 0) continue;
    auto at = [&](uint64_t base, uint64_t size) {
      if (pa < base || pa - base >= size) return false;
      *bus = f.bus, *slot = f.slot, *func = f.func;
      return true;
    };
    for (const pci_fn::mem_bar &m : f.mem_bars) {
      uint64_t base = get(f.cfg + m.reg, 4) & ~0xfu;
      if (m.type & 4) base |= static_cast<uint64_t>(get(f.cfg + m.reg + 4, 4)) << 32;
      if (base != 0 && at(base, m.size)) return true;
    }
    uint32_t rom = get(f.cfg + 0x30, 4);
    if (f.rom_size != 0 && (rom & 1) && at(rom & ~0x7ffu, f.rom_size)) return true;
  }
  return false;
}

extern "C" int board_pcibios_call(uint32_t regs[6]) {
  uint32_t &eax = regs[0], &ebx = regs[1], &ecx = regs[2], &edx = regs[3];
  auto fail = [&](uint8_t code) {
    eax = (eax & 0xffff00ffu) | static_cast<uint32_t>(code) << 8;
    return 1;
  };
  switch (eax & 0xffff) {
    case 0xb101: {
      int lastbus = 0;
      for (const pci_fn &f : fns) lastbus = f.bus > lastbus ? f.bus : lastbus;
      eax = (eax & 0xffff0000u) | 0x0001;  // mechanism 1
      ebx = (ebx & 0xffff0000u) | static_cast<uint32_t>(board_setting_u64("pcibios.version", 0x0210) & 0xffff);
      ecx = (ecx & 0xffffff00u) | static_cast<uint32_t>(lastbus);
      edx = 0x20494350;  // "PCI "
      return 0;
    }
    case 0xb10f: {
      const char *r = board_setting("pcibios.route");
      if (r != nullptr && strcmp(r, "fail") == 0) return fail(0x88);
      int bus = (ebx >> 8) & 0xff, slot = (ebx >> 3) & 0x1f, pin = static_cast<int>(ecx & 0xff) - 0x0a + 1;
      uint32_t irq = (ecx >> 8) & 0xff;
      if (pin < 1 || pin > 4 || irq > 15) return fail(0x87);
      bool present = false;
      for (const pci_fn &f : fns) present |= f.bus == bus && f.slot == slot;
      if (!present) return fail(0x86);
      find(0, 1, 0)->cfg[0x60 + link_index(slot, pin)] = static_cast<uint8_t>(irq);
      eax &= 0xffff00ffu;
      return 0;
    }
    default:
      return fail(0x81);
  }
}

extern "C" uint32_t board_pcie_read(uint64_t pa, int width) {
  pcie_accesses++;
  int reg = static_cast<int>(pa & 0xfff);
  if (reg + width > 4096) return 0xffffffff;
  return cfg_read((pa >> 20) & 0xff, (pa >> 15) & 0x1f, (pa >> 12) & 7, reg, width);
}

extern "C" void board_pcie_write(uint64_t pa, int width, uint32_t value) {
  pcie_accesses++;
  int reg = static_cast<int>(pa & 0xfff);
  if (reg + width > 4096) return;
  cfg_write((pa >> 20) & 0xff, (pa >> 15) & 0x1f, (pa >> 12) & 7, reg, width, value);
}

extern "C" uint64_t board_pcie_accesses() { return pcie_accesses; }
