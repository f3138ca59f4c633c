// The board's BIOS services: interrupt 0x12 (base memory), interrupt 0x15
// functions 0xe820 (memory map), 0xe801 (extended memory) and 0xc0 (the
// system configuration table), interrupt 0x16 functions 0x09 (keyboard
// functionality) and 0x03 subfunction 6 (the typematic values), and the CMOS
// bytes of extended memory.
//
// Settings: bios.basemem (KiB, default 639); bios.e820, a list
// "base:length:type,..." replacing the default map, or "none" for a BIOS
// without the call; bios.e801 (KiB above 1 MiB) or "none"; bios.cmos_extmem
// (KiB above 1 MiB); bios.typematic=DELAY:RATE, the keyboard's delay (0-3)
// and rate (0-31) indexes, absent for a BIOS without the keyboard services.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_impl.h"
#include "machine/vm86.h"
extern "C" void *board_mmu_translate(uint32_t va, int write, int user, uint32_t *err);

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

// Where the system configuration table lies, as on the PC.
constexpr uint32_t kConfigSeg = 0xf000, kConfigOff = 0xe6f5;

// Interrupt 0x15 function 0xc0: the table's address in ES:BX; its second
// feature byte tells whether interrupt 0x16 function 0x09 is there.
int system_configuration(vm86frame *vmf) {
  auto *t = static_cast<uint8_t *>(board_phys((kConfigSeg << 4) + kConfigOff, 10));
  memset(t, 0, 10);
  t[0] = 8;     // the table's length
  t[2] = 0xfc;  // model: AT
  t[5] = 0x70;
  t[6] = board_setting("bios.typematic") != nullptr ? 0x40 : 0;
  vmf->es = kConfigSeg;
  vmf->ebx = (vmf->ebx & 0xffff0000u) | kConfigOff;
  vmf->eax &= 0xffff00ffu;  // AH 0: done
  return 0;
}

int keyboard_service(vm86frame *vmf) {
  const char *tm = board_setting("bios.typematic");
  if (tm == nullptr) return fail(vmf);
  if ((vmf->eax & 0xffff) == 0x0900) {
    vmf->eax = (vmf->eax & 0xffffff00u) | 0x08;  // function 0x0306 is there
    return 0;
  }
  if ((vmf->eax & 0xffff) == 0x0306) {
    char *end;
    unsigned long delay = strtoul(tm, &end, 0);
    unsigned long rate = *end == ':' ? strtoul(end + 1, &end, 0) : 0;
    vmf->ebx = (vmf->ebx & 0xffff0000u) | static_cast<uint32_t>((delay & 3) << 8 | (rate & 0x1f));
    return 0;
  }
  return fail(vmf);
}
}  // namespace

extern "C" int board_bios_call(int intnum, struct vm86frame *vmf, void *buf) {
  vmf->eflags &= ~VM86_PSL_C;
  if (intnum == 0x12) {
    vmf->eax = (vmf->eax & 0xffff0000u) | static_cast<uint32_t>(board_setting_u64("bios.basemem", 639) & 0xffff);
    return 0;
  }
  if (intnum == 0x16) return keyboard_service(vmf);
  if (intnum != 0x15) return fail(vmf);
  if ((vmf->eax & 0xff00) == 0xc000) return system_configuration(vmf);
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

// The processor in virtual-8086 mode, for the kernel's BIOS calls. No BIOS
// code runs on the board: each interrupt vector points at a ROM stub
// (board_firmware.cc) holding the board's service escape 0f ff n and an
// iret. The processor runs the escape and what VME lets virtual-8086 code
// do without the kernel; every other instruction (hlt, the privileged ones
// without VME, anything unknown) raises a protection fault, and a missing
// page a page fault, for the kernel to emulate or end the call.
namespace {
constexpr int kTrapProtection = 9, kTrapPage = 12;
constexpr uint32_t kFlagC = 0x1, kFlagT = 0x100, kFlagI = 0x200, kFlagIopl = 0x3000, kFlagVif = 0x80000,
                   kFlagVip = 0x100000;

struct vcpu {
  vm86frame *f;
  bool fault = false;
  uint32_t lin(uint32_t seg, uint32_t off) const { return ((seg & 0xffff) << 4) + (off & 0xffff); }
  uint8_t *at(uint32_t a, bool write) {
    uint32_t err;
    auto *p = static_cast<uint8_t *>(board_mmu_translate(a, write, 1, &err));
    if (p == nullptr) fault = true;
    return p;
  }
  int byte(uint32_t off) {
    uint8_t *p = at(lin(f->cs, f->eip + off), false);
    return p != nullptr ? *p : -1;
  }
  uint16_t read16(uint32_t a) {
    uint8_t *lo = at(a, false), *hi = at(a + 1, false);
    return lo != nullptr && hi != nullptr ? static_cast<uint16_t>(*lo | (*hi << 8)) : 0;
  }
  void write16(uint32_t a, uint16_t v) {
    uint8_t *lo = at(a, true), *hi = at(a + 1, true);
    if (lo != nullptr && hi != nullptr) *lo = static_cast<uint8_t>(v), *hi = static_cast<uint8_t>(v >> 8);
  }
  void push(uint16_t v) {
    f->esp = (f->esp & ~0xffffu) | ((f->esp - 2) & 0xffff);
    write16(lin(f->ss, f->esp), v);
  }
  uint16_t pop() {
    uint16_t v = read16(lin(f->ss, f->esp));
    f->esp = (f->esp & ~0xffffu) | ((f->esp + 2) & 0xffff);
    return v;
  }
  void advance(int n) { f->eip = (f->eip + n) & 0xffff; }
  uint16_t shown_flags() const {
    uint32_t fl = (f->eflags & ~kFlagI) | kFlagIopl;
    return static_cast<uint16_t>((f->eflags & kFlagVif) ? fl | kFlagI : fl);
  }
  // popf/iret under VME: the kernel sees them when tracing or when they
  // would enable interrupts with one pending.
  bool vme_pop_traps(uint16_t popped) const {
    return (f->eflags & kFlagT) || ((popped & kFlagI) && (f->eflags & kFlagVip));
  }
  void vme_load_flags(uint16_t popped) {
    f->eflags = (f->eflags & ~0xffffu) | (popped & 0xcdff) | (f->eflags & kFlagIopl) | kFlagI;
    f->eflags = (popped & kFlagI) ? f->eflags | kFlagVif : f->eflags & ~kFlagVif;
  }
};

// The board's service for vector n, called from its ROM stub with the
// interrupted flags on the stack (ip, cs, flags): the carry goes there.
void service(vcpu &c, int n) {
  uint32_t buf_lin = c.lin(c.f->es, c.f->edi);
  void *buf = c.at(buf_lin, true);
  if (buf != nullptr && ((buf_lin & 0xfff) + 20 > 0x1000)) buf = nullptr;
  c.fault = false;
  board_bios_call(n, c.f, buf);
  uint32_t flags_at = c.lin(c.f->ss, c.f->esp + 4);
  uint16_t fl = c.read16(flags_at);
  c.write16(flags_at, static_cast<uint16_t>((fl & ~kFlagC) | (c.f->eflags & kFlagC)));
}
}  // namespace

extern "C" int board_vm86_run(struct vm86frame *vmf, int vme, const uint8_t *intmap) {
  vcpu c{vmf};
  for (int steps = 0; steps < 1000000; steps++) {
    int op = c.byte(0);
    if (c.fault) return kTrapPage;
    switch (op) {
      case 0x0f:
        if (c.byte(1) != 0xff) return kTrapProtection;
        service(c, c.byte(2));
        if (c.fault) return kTrapPage;
        c.advance(3);
        continue;
      case 0xfa:
        if (!vme) return kTrapProtection;
        vmf->eflags &= ~kFlagVif;
        c.advance(1);
        continue;
      case 0xfb:
        if (!vme || (vmf->eflags & kFlagVip)) return kTrapProtection;
        vmf->eflags |= kFlagVif;
        c.advance(1);
        continue;
      case 0x9c:
        if (!vme) return kTrapProtection;
        c.push(c.shown_flags());
        c.advance(1);
        continue;
      case 0x9d: {
        if (!vme) return kTrapProtection;
        uint16_t popped = c.read16(c.lin(vmf->ss, vmf->esp));
        if (c.vme_pop_traps(popped)) return kTrapProtection;
        c.pop();
        c.vme_load_flags(popped);
        c.advance(1);
        continue;
      }
      case 0xcf: {
        if (!vme) return kTrapProtection;
        uint16_t popped = c.read16(c.lin(vmf->ss, vmf->esp + 4));
        if (c.vme_pop_traps(popped)) return kTrapProtection;
        vmf->eip = c.pop();
        vmf->cs = c.pop();
        c.pop();
        c.vme_load_flags(popped);
        continue;
      }
      case 0xcd: {
        int n = c.byte(1);
        if (!vme || (intmap != nullptr && (intmap[n >> 3] & (1u << (n & 7))))) return kTrapProtection;
        c.push(c.shown_flags());
        c.push(static_cast<uint16_t>(vmf->cs));
        c.push(static_cast<uint16_t>(vmf->eip + 2));
        uint32_t vec = c.read16(static_cast<uint32_t>(n) * 4) | (static_cast<uint32_t>(c.read16(n * 4u + 2)) << 16);
        vmf->eip = vec & 0xffff;
        vmf->cs = vec >> 16;
        vmf->eflags &= ~(kFlagT | kFlagVif);
        if (c.fault) return kTrapPage;
        continue;
      }
      default:
        return kTrapProtection;
    }
  }
  return kTrapProtection;  // a runaway routine stops as if it faulted
}
