// The board's BIOS memory services: interrupt 0x12 (base memory), interrupt
// 0x15 functions 0xe820 (memory map) and 0xe801 (extended memory), and the
// CMOS bytes of extended memory.
//
// Settings: bios.basemem (KiB, default 639); bios.e820, a list
// "base:length:type,..." replacing the default map, or "none" for a BIOS
// without the call; bios.e801 (KiB above 1 MiB) or "none"; bios.cmos_extmem
// (KiB above 1 MiB).

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_impl.h"
#include "machine/vm86.h"

namespace {
constexpr uint32_t kSmap = 0x534d4150;
constexpr uint64_t kMiB = 1u << 20;

struct smap_entry {
  uint64_t base, length;
  uint32_t type;
};

std::vector<smap_entry> memory_map() {
  const char *s = board_setting("bios.e820");
  if (s == nullptr) {
    uint64_t mem = board_memsize();
    return {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xe0000, 0x20000, 2}, {kMiB, mem - kMiB, 1}};
  }
  std::vector<smap_entry> map;
  std::string all(s);
  if (all == "none") return map;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    smap_entry e{};
    char *end;
    const char *p = item.c_str();
    e.base = strtoull(p, &end, 0);
    bool ok = *end == ':';
    if (ok) {
      e.length = strtoull(end + 1, &end, 0);
      ok = *end == ':';
    }
    if (ok) {
      e.type = static_cast<uint32_t>(strtoul(end + 1, &end, 0));
      ok = *end == '\0';
    }
    if (!ok) board_fail("board: bios.e820 entry \"%s\" is not base:length:type", item.c_str());
    map.push_back(e);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return map;
}

uint64_t extmem_kib() { return (board_memsize() - kMiB) / 1024; }

bool is_none(const char *name) {
  const char *s = board_setting(name);
  return s != nullptr && strcmp(s, "none") == 0;
}

int fail(vm86frame *vmf) {
  vmf->eflags |= VM86_PSL_C;
  return 0;
}
}  // namespace

extern "C" int board_bios_call(int intnum, struct vm86frame *vmf, void *buf) {
  vmf->eflags &= ~VM86_PSL_C;
  if (intnum == 0x12) {
    vmf->eax = (vmf->eax & 0xffff0000u) | static_cast<uint32_t>(board_setting_u64("bios.basemem", 639) & 0xffff);
    return 0;
  }
  if (intnum != 0x15) return fail(vmf);
  if (vmf->eax == 0xe820) {
    std::vector<smap_entry> map = memory_map();
    if (map.empty() || vmf->edx != kSmap || vmf->ecx < 20 || buf == nullptr || vmf->ebx >= map.size())
      return fail(vmf);
    const smap_entry &e = map[vmf->ebx];
    auto *out = static_cast<uint8_t *>(buf);
    memcpy(out, &e.base, 8);
    memcpy(out + 8, &e.length, 8);
    memcpy(out + 16, &e.type, 4);
    vmf->eax = kSmap;
    vmf->ecx = 20;
    vmf->ebx = vmf->ebx + 1 < map.size() ? vmf->ebx + 1 : 0;
    return 0;
  }
  if ((vmf->eax & 0xffff) == 0xe801) {
    if (is_none("bios.e801")) return fail(vmf);
    uint64_t kib = board_setting("bios.e801") != nullptr ? board_setting_u64("bios.e801", 0) : extmem_kib();
    // Up to 15 MiB in KiB, the rest above 16 MiB in 64 KiB blocks.
    uint64_t low = kib < 15360 ? kib : 15360;
    uint64_t high = kib > 15360 ? (kib - 15360) / 64 : 0;
    if (high > 0xffff) high = 0xffff;
    vmf->eax = vmf->ecx = static_cast<uint32_t>(low);
    vmf->ebx = vmf->edx = static_cast<uint32_t>(high);
    return 0;
  }
  return fail(vmf);
}

extern "C" uint8_t board_cmos_read(int reg) {
  uint64_t kib = board_setting_u64("bios.cmos_extmem", extmem_kib());
  if (kib > 0xffff) kib = 0xffff;
  if (reg == 0x17) return static_cast<uint8_t>(kib);
  if (reg == 0x18) return static_cast<uint8_t>(kib >> 8);
  return 0;
}
