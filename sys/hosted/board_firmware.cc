// The board's BIOS area, written into physical memory at power-on: the
// real-mode interrupt table, the BIOS data area, and in the page at
// 0xf0000 the BIOS32 service directory, the Plug and Play installation
// structure, an SMBIOS 2.x entry point with its table and the ROM stubs of
// the interrupt vectors. Also the 32- and 16-bit BIOS entry points that
// the kernel far-calls (no BIOS code runs: the board serves them).
//
// Settings: smbios.bios_vendor, smbios.bios_version, smbios.bios_date,
// smbios.maker, smbios.product, smbios.board_maker, smbios.board_product,
// smbios.board_location, smbios.oem (OEM strings, separated by '|');
// bios.kbflags (the keyboard flag byte); firmware.spoil, a list of tables
// whose checksum is made wrong: "bios32", "pnp", "smbios", "dmi".

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_bmc.h"
#include "board_dev.h"
#include "board_impl.h"
#include "board_platform.h"
#include "machine/pc/bios.h"

namespace {

constexpr uint32_t kRom = 0xf0000;
constexpr uint32_t kBios32Dir = 0xf0000, kBios32Entry = 0xf0010;
constexpr uint32_t kPciServiceBase = 0xf0000, kPciServiceLen = 0x1000, kPciEntry = 0x20;
constexpr uint32_t kPnp = 0xf0030, kPnpEntry = 0x60;
constexpr uint32_t kSmbiosEntry = 0xf0100, kSmbiosTable = 0xf0200, kSmbiosTableEnd = 0xf0c00;
constexpr uint32_t kStubs = 0xf0c00;  // 4 bytes per vector
constexpr uint32_t kEbdaSeg = 0x9fc0;

bool spoiled(const char *table) {
  const char *s = board_setting("firmware.spoil");
  if (s == nullptr) return false;
  std::string all = std::string(",") + s + ",";
  return all.find(std::string(",") + table + ",") != std::string::npos;
}

uint8_t *phys(uint32_t pa, size_t len) { return static_cast<uint8_t *>(board_phys(pa, len)); }
void put16(uint32_t pa, uint16_t v) { memcpy(phys(pa, 2), &v, 2); }
void put32(uint32_t pa, uint32_t v) { memcpy(phys(pa, 4), &v, 4); }

// Sets the byte at pa + at so that len bytes from pa sum to 0 (or not).
void checksum(uint32_t pa, size_t len, size_t at, const char *table) {
  uint8_t *p = phys(pa, len);
  p[at] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + p[i]);
  p[at] = static_cast<uint8_t>(-sum + (spoiled(table) ? 1 : 0));
}

// A firmware string: the board setting, else what the router board's
// profile shows, else the default.
std::string setting(const char *name, const char *dflt) {
  const char *s = board_setting(name);
  if (s == nullptr) s = board_re_profile_setting(name);
  return s != nullptr ? s : dflt;
}

void write_bda() {
  put16(0x40e, kEbdaSeg);
  put16(0x413, static_cast<uint16_t>(board_setting_u64("bios.basemem", 639)));
  *phys(0x417, 1) = static_cast<uint8_t>(board_setting_u64("bios.kbflags", 0));
  *phys(0x460, 1) = 0x07;  // cursor end line
  *phys(0x461, 1) = 0x06;  // cursor start line
  *phys(kEbdaSeg * 16, 1) = 1;  // the EBDA's size in KiB
}

void write_vectors() {
  for (uint32_t n = 0; n < 256; n++) {
    put16(n * 4, static_cast<uint16_t>(kStubs - kRom + 4 * n));
    put16(n * 4 + 2, kRom >> 4);
    uint8_t *stub = phys(kStubs + 4 * n, 4);
    stub[0] = 0x0f, stub[1] = 0xff, stub[2] = static_cast<uint8_t>(n), stub[3] = 0xcf;  // service n; iret
  }
}

void write_bios32() {
  uint8_t *d = phys(kBios32Dir, 16);
  memset(d, 0, 16);
  memcpy(d, "_32_", 4);
  put32(kBios32Dir + 4, kBios32Entry);
  d[8] = 0;  // revision
  d[9] = 1;  // paragraphs
  checksum(kBios32Dir, 16, 10, "bios32");
  // The entry points hold a far return, so that a stray call returns.
  *phys(kBios32Entry, 1) = 0xcb;
  *phys(kPciServiceBase + kPciEntry, 1) = 0xcb;
}

void write_pnp() {
  PnPBIOS_table t = {};
  memcpy(t.sig, "$PnP", 4);
  t.version = 0x10;
  t.len = sizeof t;
  t.rmentryoff = kPnpEntry;
  t.rmentryseg = kRom >> 4;
  t.pmentryoff = kPnpEntry;
  t.pmbase = kRom;
  t.rmdataseg = kRom >> 4;
  t.pmdatabase = kRom;
  memcpy(phys(kPnp, sizeof t), &t, sizeof t);
  checksum(kPnp, t.len, 8, "pnp");
  *phys(kRom + kPnpEntry, 1) = 0xcb;
}

// One SMBIOS structure: its formatted part (type, length and handle are
// filled in) and its string set.
struct smbios_struct {
  std::vector<uint8_t> formatted;
  std::vector<std::string> strings;
};

std::vector<uint8_t> serialize(const std::vector<smbios_struct> &all) {
  std::vector<uint8_t> out;
  uint16_t handle = 0;
  for (const smbios_struct &s : all) {
    std::vector<uint8_t> f = s.formatted;
    f[1] = static_cast<uint8_t>(f.size());
    f[2] = static_cast<uint8_t>(handle), f[3] = static_cast<uint8_t>(handle >> 8);
    handle++;
    out.insert(out.end(), f.begin(), f.end());
    for (const std::string &str : s.strings) {
      out.insert(out.end(), str.begin(), str.end());
      out.push_back(0);
    }
    if (s.strings.empty()) out.push_back(0);
    out.push_back(0);
  }
  return out;
}

std::vector<std::string> oem_strings() {
  std::vector<std::string> v;
  std::string all = setting("smbios.oem", "");
  size_t pos = 0;
  while (!all.empty() && pos <= all.size()) {
    size_t bar = all.find('|', pos);
    v.push_back(all.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
    if (bar == std::string::npos) break;
    pos = bar + 1;
  }
  return v;
}

void write_smbios() {
  std::vector<smbios_struct> all;
  // 0 BIOS: vendor, version (field 5), start segment, release date (8), ROM size.
  all.push_back({{0, 0, 0, 0, 1, 2, 0x00, 0xe0, 3, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
                 {setting("smbios.bios_vendor", "Halvern Board Firmware"), setting("smbios.bios_version", "1.0"),
                  setting("smbios.bios_date", "01/01/2026")}});
  // 1 System: manufacturer (4), product (5), version, serial number.
  all.push_back({{1, 0, 0, 0, 1, 2, 3, 4},
                 {setting("smbios.maker", "Halvern"), setting("smbios.product", "hosted"), "1", "0"}});
  // 2 Baseboard: manufacturer (4), product, version, serial, asset tag,
  // feature flags, location in chassis (10).
  all.push_back({{2, 0, 0, 0, 1, 2, 3, 4, 5, 0x01, 6},
                 {setting("smbios.board_maker", "Halvern"), setting("smbios.board_product", "hosted board"), "1",
                  "0", "none", setting("smbios.board_location", "slot 0")}});
  // 11 OEM strings: their count at byte 4.
  std::vector<std::string> oem = oem_strings();
  all.push_back({{11, 0, 0, 0, static_cast<uint8_t>(oem.size())}, oem});
  // 38 IPMI device information, when the board has a BMC.
  std::vector<uint8_t> ipmi;
  if (board_bmc_smbios_record(&ipmi)) all.push_back({ipmi, {}});
  all.push_back({{127, 0, 0, 0}, {}});
  std::vector<uint8_t> table = serialize(all);
  if (table.size() > kSmbiosTableEnd - kSmbiosTable) board_fail("board: the SMBIOS strings do not fit");
  memcpy(phys(kSmbiosTable, table.size()), table.data(), table.size());

  uint8_t *e = phys(kSmbiosEntry, 0x1f);
  memset(e, 0, 0x1f);
  memcpy(e, "_SM_", 4);
  e[5] = 0x1f;
  e[6] = 2, e[7] = 4;
  put16(kSmbiosEntry + 8, 0x100);  // largest structure
  memcpy(e + 0x10, "_DMI_", 5);
  put16(kSmbiosEntry + 0x16, static_cast<uint16_t>(table.size()));
  put32(kSmbiosEntry + 0x18, kSmbiosTable);
  put16(kSmbiosEntry + 0x1c, static_cast<uint16_t>(all.size()));
  e[0x1e] = 0x24;
  checksum(kSmbiosEntry + 0x10, 0x0f, 5, "dmi");
  checksum(kSmbiosEntry, 0x1f, 4, "smbios");
}

void power_on() {
  memset(phys(kRom, 0x1000), 0, 0x1000);
  write_bda();
  write_vectors();
  write_bios32();
  write_pnp();
  write_smbios();
}

__attribute__((constructor)) void register_firmware() { board_power_on_register(power_on); }

}  // namespace

// The PCI BIOS of the board's PCI model (weak: absent without one).
extern "C" int board_pcibios_call(uint32_t regs[6]) __attribute__((weak));

extern "C" int board_bios32(struct bios_register_set *r, uint32_t entry_pa) {
  if (entry_pa == kBios32Entry) {
    // The service directory: EAX names the service, EBX 0.
    if (r->eax == 0x49435024 /* "$PCI" */ && r->ebx == 0) {
      r->eax &= ~0xffu;
      r->ebx = kPciServiceBase;
      r->ecx = kPciServiceLen;
      r->edx = kPciEntry;
      return 0;
    }
    r->eax = (r->eax & ~0xffu) | 0x80;  // service not present
    return 0;
  }
  if (entry_pa == kPciServiceBase + kPciEntry && board_pcibios_call != nullptr) {
    uint32_t regs[6] = {r->eax, r->ebx, r->ecx, r->edx, r->esi, r->edi};
    int carry = board_pcibios_call(regs);
    r->eax = regs[0], r->ebx = regs[1], r->ecx = regs[2], r->edx = regs[3], r->esi = regs[4], r->edi = regs[5];
    return carry != 0 ? 1 : 0;
  }
  return 1;
}

extern "C" int board_bios16(struct bios_register_set *, uint32_t, uint32_t) {
  return 1;  // the board has no 16-bit BIOS services
}
