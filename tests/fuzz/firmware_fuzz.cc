// Fuzz target for the firmware tables the kernel reads at start-up: the
// BIOS32 service directory, the Plug and Play structure, SMBIOS and its
// strings, the PCI interrupt routing table, the MP configuration table and
// the BIOS memory map, each found and parsed in a board memory image made
// from the input.
//
// Input: byte 0 holds options (bit 0 a verbose boot, bit 1 the BIOS data
// area's EBDA segment is bytes 1-2 instead of the board's); byte 3 the
// number of memory-map entries (mod 24; 0 is a BIOS without the call),
// then that many 20-byte entries (base, length, type) as the BIOS hands
// them out; then 1 KiB laid at the EBDA (0x9fc00) and the rest, up to
// 64 KiB, at 0xf0000. The rest of the BIOS area is zero.
//
// The map is parsed first (the board's interrupt stubs in the ROM page
// still answer then); every pair it yields must be in order, and every
// table the parsers accept must lie in the area they searched. A
// configuration table that the enumerator must refuse by panicking
// (unknown entry or interrupt types, reserved flag values, conforming
// interrupts of buses of no known type, duplicate or too-high APIC ids, a
// boot processor it cannot use, interrupts from missing buses, several PCI
// buses without bus 0; the unit tests hold one of each as a death test) is
// recognised before the enumerator's set-up runs and is not set up; any
// panic, sanitizer report or broken rule is a finding.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the seeds (the tables as the board writes them, in several
// board set-ups, and the committed corpus) and seeded mutations of each.

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_replay.h"
#include "kmem_hooks.h"

#include "board.h"
#include "board_dev.h"
#include "board_isa.h"
#include "machine/apicvar.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/icu.h"
#include "machine/intr_machdep.h"
#include "machine/md_var.h"
#include "machine/memsize.h"
#include "machine/mptable.h"
#include "machine/pc/bios.h"
#include "machine/pci_cfgreg.h"
#include "machine/vm86.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"

extern "C" {
void pci_cfgregopen_reset(void);
void pci_pir_reset(void);
}

MALLOC_DECLARE(M_MPTABLE);
MALLOC_DECLARE(M_PIR);

namespace {

constexpr uint32_t kEbda = 0x9fc00, kEbdaLen = 1024;
constexpr uint32_t kRom = 0xf0000, kRomLen = 0x10000;
constexpr uint32_t kAreaStart = 0xe0000, kAreaEnd = 0x100000;
constexpr size_t kMapEntry = 20, kMaxMapEntries = 24;

const uint8_t *cur_data;
size_t cur_size;
struct proc p0;
struct thread td0;
std::vector<char> env_block;

// Inputs each parser accepted, for the replay's summary.
struct {
  uint32_t inputs, bios32, pnp, smbios, pir, mptable, mptable_fatal, map_pairs;
} seen;

[[noreturn]] void die(const char *what) {
  // The input goes to a file (it is some KiB), its head to the log.
  fprintf(stderr, "firmware_fuzz: %s; input (firmware_fuzz.crash, %zu bytes):", what, cur_size);
  for (size_t i = 0; i < cur_size && i < 4 + kMapEntry * kMaxMapEntries; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  if (FILE *f = fopen("firmware_fuzz.crash", "wb")) {
    fwrite(cur_data, 1, cur_size, f);
    fclose(f);
  }
  abort();
}

// Whether the enumerator must panic on the configuration table the probe
// found, worked out from the entries alone, in the order its set-up reads
// them: the processors, the buses and I/O APICs, then every interrupt entry
// that reaches a local or I/O APIC.
bool table_is_fatal(const struct mpct *ct) {
  const auto *p = reinterpret_cast<const uint8_t *>(ct + 1);
  const auto *end = reinterpret_cast<const uint8_t *>(ct) + ct->base_table_length;
  std::vector<const uint8_t *> entries;
  for (int i = 0; i < ct->entry_count && p < end; i++) {
    if (*p > MPCT_ENTRY_LOCAL_INT) return true;
    size_t len = *p == MPCT_ENTRY_PROCESSOR ? sizeof(proc_entry) : 8;
    if (static_cast<size_t>(end - p) < len) break;
    entries.push_back(p);
    p += len;
  }
  uint32_t lapics = 0;
  int nioapics = 0, maxbus = -1;
  for (const uint8_t *e : entries) {
    if (e[0] == MPCT_ENTRY_PROCESSOR && (e[3] & PROCENTRY_FLAG_EN)) {
      if (e[1] >= MAX_APICID && (e[3] & PROCENTRY_FLAG_BP)) return true;
      if (e[1] < MAX_APICID) lapics |= 1u << e[1];
    }
    if (e[0] == MPCT_ENTRY_BUS && e[1] > maxbus) maxbus = e[1];
    if (e[0] == MPCT_ENTRY_IOAPIC && (e[3] & IOAPICENTRY_FLAG_EN)) nioapics++;
  }
  std::vector<int> bus_type(static_cast<size_t>(maxbus + 1), NOBUS);
  bool ioapic[32] = {};
  for (const uint8_t *e : entries) {
    if (e[0] == MPCT_ENTRY_BUS) bus_type[e[1]] = lookup_bus_type(reinterpret_cast<const char *>(e + 2));
    if (e[0] == MPCT_ENTRY_IOAPIC && (e[3] & IOAPICENTRY_FLAG_EN)) {
      if (e[1] >= 32 || ioapic[e[1]]) return true;
      ioapic[e[1]] = true;
    }
  }
  auto type_of = [&](int bus) { return bus <= maxbus ? bus_type[static_cast<size_t>(bus)] : NOBUS; };
  // A flag field's reserved value, or a conforming one on a bus whose
  // default the enumerator does not know.
  auto bad_flags = [&](const int_entry *in, bool always) {
    for (uint16_t field : {uint16_t(INTENTRY_FLAGS_POLARITY), uint16_t(INTENTRY_FLAGS_TRIGGER)}) {
      uint16_t v = in->int_flags & field;
      if (v == 0 && !always) continue;
      if (v == (field & 0x0a)) return true;  // 2 in either field
      int t = type_of(in->src_bus_id);
      if (v == 0 && t != ISA && t != EISA && t != PCI) return true;
    }
    return false;
  };
  for (const uint8_t *e : entries) {
    const auto *in = reinterpret_cast<const int_entry *>(e);
    if (e[0] == MPCT_ENTRY_INT) {
      int id = in->dst_apic_id;
      if (id == 0xff) {
        if (nioapics != 1) continue;
        id = -1;
        for (int i = 0; i < 32 && id < 0; i++)
          if (ioapic[i]) id = i;
        if (id < 0) continue;
      }
      if (id >= 32 || !ioapic[id]) continue;
      if (in->int_type > INTENTRY_TYPE_EXTINT) return true;
      bool vectored = in->int_type == INTENTRY_TYPE_INT;
      if (vectored && type_of(in->src_bus_id) == NOBUS) return true;
      if (bad_flags(in, vectored)) return true;
    } else if (e[0] == MPCT_ENTRY_LOCAL_INT) {
      int id = in->dst_apic_id;
      if (id != 0xff && (id >= MAX_APICID || (lapics & (1u << id)) == 0)) continue;
      if (in->int_type == INTENTRY_TYPE_INT) continue;
      if (in->int_type > INTENTRY_TYPE_EXTINT) return true;
      if (bad_flags(in, false)) return true;
    }
  }
  int pci0 = -1;
  for (int i = 0; i <= maxbus; i++) {
    if (bus_type[static_cast<size_t>(i)] != PCI) continue;
    if (pci0 == -1) pci0 = i;
    else if (pci0 != 0) return true;
  }
  return false;
}

bool in_area(vm_offset_t va, size_t len, uint32_t lo, uint32_t hi) {
  return va >= KERNBASE + lo && va <= KERNBASE + hi && KERNBASE + hi - va >= len;
}

uint8_t *phys(uint32_t pa, size_t len) { return static_cast<uint8_t *>(board_phys(pa, len)); }

// A board with the kernel's early page tables, as memory sizing finds it.
void boot(const std::string &e820, bool verbose) {
  board_config cfg;
  cfg.memsize = 16u << 20;
  cfg.settings = {{"clock", "virtual"}, {"bios.e820", e820}};
  board_load(cfg);
  pseflag = pgeflag = 0;
  if (recover_bootinfo(board_loaded().sp) != 0) die("the loader's state was not recovered");
  identify_cpu();
  create_pagetables();
  load_cr3(static_cast<uint32_t>(IdlePTD));
  load_cr0(rcr0() | CR0_PG | CR0_PE);
  boothowto = verbose ? RB_VERBOSE : 0;
  bootverbose = verbose ? 1 : 0;
  kenv_test_reset();
  env_block.assign(2, '\0');
  kern_envp = env_block.data();
  kernel_locks_start();
  td0.td_proc = &p0;
  __pcpu.pc_curthread = &td0;
}

// The memory map: pairs from the first, each a start no later than its
// end (pair 0 may be empty) and no earlier than the previous pair's end.
void check_map() {
  vm86_initialize();
  uint32_t map[PHYSMAP_SIZE];
  int idx = memsize_physmap(map);
  if (idx < 0 || idx % 2 != 0 || idx + 1 >= PHYSMAP_SIZE) die("memory map index out of range");
  for (int i = 0; i <= idx; i += 2) {
    if (map[i] > map[i + 1]) die("memory map pair ends before it starts");
    if (i > 0 && map[i] < map[i - 1]) die("memory map pairs overlap or run backwards");
    if (map[i + 1] > map[i]) seen.map_pairs++;
  }
  if (static_cast<uint64_t>(Maxmem) != map[idx + 1] / PAGE_SIZE) die("Maxmem is not the map's end");
}

void install(const uint8_t *img, size_t len, uint16_t ebda_seg, bool own_seg) {
  memset(phys(kAreaStart, kAreaEnd - kAreaStart), 0, kAreaEnd - kAreaStart);
  memset(phys(kEbda, kEbdaLen), 0, kEbdaLen);
  size_t e = len < kEbdaLen ? len : kEbdaLen;
  memcpy(phys(kEbda, kEbdaLen), img, e);
  img += e, len -= e;
  if (len > kRomLen) len = kRomLen;
  if (len > 0) memcpy(phys(kRom, len), img, len);
  if (own_seg) memcpy(phys(0x40e, 2), &ebda_seg, 2);
}

void run_bios32() {
  bios32_SDCI = 0;
  PnPBIOStable = nullptr;
  PCIbios = {};
  bios32_init(nullptr);
  if (bios32_SDCI != 0) {
    seen.bios32++;
    if (!in_area(bios32_SDCI, 1, kAreaStart, kAreaEnd)) die("BIOS32 entry outside the BIOS area");
  }
  if (PnPBIOStable != nullptr) {
    seen.pnp++;
    auto va = reinterpret_cast<vm_offset_t>(PnPBIOStable);
    if (!in_area(va, reinterpret_cast<const uint8_t *>(va)[5], kAreaStart, kAreaEnd))
      die("PnP structure outside the BIOS area");
  }
  vpd_identify();
  struct {
    struct bios_oem_range range;
    struct bios_oem_signature sig[3];
  } req = {{kRom, kAreaEnd}, {{"_SM_", 0x10, 5}, {"$PnP", -4, 40}, {nullptr, 0, 0}}};
  char buf[64];
  int n = bios_oem_strings(reinterpret_cast<struct bios_oem *>(&req), buf, sizeof buf);
  if (n >= static_cast<int>(sizeof buf)) die("OEM text longer than its buffer");
}

// A string the accessors return lies in low memory, ended there.
void check_string(const char *s) {
  if (s == nullptr) return;
  auto va = reinterpret_cast<vm_offset_t>(s);
  if (va < KERNBASE || va >= KERNBASE + kAreaEnd) die("SMBIOS string outside low memory");
  size_t n = strnlen(s, KERNBASE + kAreaEnd - va);
  if (va + n >= KERNBASE + kAreaEnd) die("SMBIOS string runs out of low memory");
}

void run_smbios() {
  SMBIOStable = 0;
  SMBIOSnb_struct = 0;
  smbios_init();
  if (SMBIOStable == 0) return;
  seen.smbios++;
  for (const char *(*get)() : {smbios_whomadeit, smbios_get_sysinfo_manuf, smbios_get_sysinfo_product,
                               smbios_get_baseboardinfo_chassisloc, smbios_biosversion, smbios_biosdate})
    check_string(get());
  int oem = smbios_oemstring_count();
  for (int i = 0; i <= oem + 1 && i < 64; i++) check_string(smbios_get_oemstring(i));
  for (int type : {0, 1, 2, 3, 4, 11, 17, 127, 255}) {
    const uint8_t *s = smbios_get_struct(type);
    if (s == nullptr) continue;
    if (!in_area(reinterpret_cast<vm_offset_t>(s), s[1], 0, kAreaEnd)) die("SMBIOS structure outside low memory");
    for (int i = 1; i < 6; i++) check_string(smbios_get_string(i, s));
  }
  SMBIOStable = 0;
}

void run_pir() {
  // No configuration mechanism is opened (its probe waits on a timer
  // that costs most of a boot to calibrate): every function reads as
  // absent, so the links keep the IRQs the table and the choice give them.
  pci_cfgregopen_reset();
  pci_pir_reset();
  pci_pir_open();
  for (int bus = 0; bus < 4; bus++) (void)pci_pir_probe(bus, 0);
  pci_pir_parse();
  for (int dev = 0; dev < 8; dev++)
    for (int pin = 1; pin <= 4; pin++) (void)pci_pir_route_interrupt(0, dev, 0, pin);
  if (pci_pir_probe(0, 1) || pci_pir_probe(1, 1)) seen.pir++;
  pci_pir_reset();
  if (kmem::blocks(M_PIR) != 0) die("routing links left allocated");
}

void run_mptable() {
  lapic_model_reset();
  ioapic_model_reset();
  intr_init(nullptr);
  elcr_found = 0;
  (void)elcr_probe();
  int64_t before = kmem::blocks(M_MPTABLE);
  int bid = mptable_probe();
  if (bid != -100) {
    if (bid != ENXIO) die("the probe answers neither its bid nor ENXIO");
    if (kmem::blocks(M_MPTABLE) != before) die("a refused table left memory allocated");
    return;
  }
  if (mpct != nullptr) {
    auto va = reinterpret_cast<vm_offset_t>(mpct);
    if (!in_area(va, mpct->base_table_length, 0, kAreaEnd)) die("MP table outside the first megabyte");
    if (table_is_fatal(mpct)) {
      seen.mptable_fatal++;
      return;
    }
  }
  (void)mptable_probe_cpus();
  (void)mptable_setup_local();
  (void)mptable_setup_io();
  for (int bus = -1; bus < 4; bus++) (void)mptable_pci_probe_table(bus);
  seen.mptable++;
}

void run(const uint8_t *d, size_t n) {
  cur_data = d, cur_size = n;
  if (n < 4) return;
  seen.inputs++;
  uint8_t opt = d[0];
  uint16_t seg = static_cast<uint16_t>(d[1] | d[2] << 8);
  size_t entries = d[3] % kMaxMapEntries, pos = 4;
  std::string e820 = entries == 0 ? "none" : "";
  for (size_t i = 0; i < entries; i++) {
    if (pos + kMapEntry > n) return;
    uint64_t base, len;
    uint32_t type;
    memcpy(&base, d + pos, 8), memcpy(&len, d + pos + 8, 8), memcpy(&type, d + pos + 16, 4);
    pos += kMapEntry;
    char item[64];
    snprintf(item, sizeof item, "%s%llu:%llu:%u", i == 0 ? "" : ",", static_cast<unsigned long long>(base),
             static_cast<unsigned long long>(len), type);
    e820 += item;
  }
  boot(e820, opt & 1);
  check_map();
  install(d + pos, n - pos, seg, opt & 2);
  run_bios32();
  run_smbios();
  run_pir();
  run_mptable();
  bootverbose = 0;
  boothowto = 0;
}

// The image as the board lays it out under the given settings: its memory
// map, the EBDA and the ROM page.
fuzz::Input board_seed(const std::vector<std::pair<std::string, std::string>> &settings, uint8_t opt) {
  board_config cfg;
  cfg.memsize = 16u << 20;
  cfg.settings = settings;
  cfg.settings.emplace_back("clock", "virtual");
  board_load(cfg);
  fuzz::Input in = {opt, 0xc0, 0x9f, 4};
  uint64_t mem = cfg.memsize;
  const uint64_t map[4][3] = {
      {0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xe0000, 0x20000, 2}, {1u << 20, mem - (1u << 20), 1}};
  for (auto &e : map) {
    uint32_t type = static_cast<uint32_t>(e[2]);
    in.insert(in.end(), reinterpret_cast<const uint8_t *>(&e[0]), reinterpret_cast<const uint8_t *>(&e[0]) + 8);
    in.insert(in.end(), reinterpret_cast<const uint8_t *>(&e[1]), reinterpret_cast<const uint8_t *>(&e[1]) + 8);
    in.insert(in.end(), reinterpret_cast<const uint8_t *>(&type), reinterpret_cast<const uint8_t *>(&type) + 4);
  }
  const uint8_t *ebda = phys(kEbda, kEbdaLen);
  in.insert(in.end(), ebda, ebda + kEbdaLen);
  // The ROM up to the end of the MP table's page.
  const uint8_t *rom = phys(kRom, 0x3000);
  in.insert(in.end(), rom, rom + 0x3000);
  return in;
}

// Where physical address pa of the ROM page or the EBDA is in a seed.
size_t at(uint32_t pa) { return 4 + 4 * kMapEntry + (pa >= kRom ? kEbdaLen + (pa - kRom) : pa - kEbda); }

void put32(fuzz::Input &in, uint32_t pa, uint32_t v) { memcpy(&in[at(pa)], &v, 4); }

// Sets the byte at sum_pa so that len bytes from pa sum to 0.
void resum(fuzz::Input &in, uint32_t pa, size_t len, uint32_t sum_pa) {
  in[at(sum_pa)] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + in[at(pa) + i]);
  in[at(sum_pa)] = static_cast<uint8_t>(-sum);
}

// Inputs that once broke a parser: each is a board's tables with one
// field made hostile.
std::vector<fuzz::Input> reproducers() {
  constexpr uint32_t kSmbiosEntry = 0xf0100, kFps = 0xf2000, kTable = 0xf2010;
  std::vector<fuzz::Input> out;
  // The SMBIOS table placed outside the kernel's map of low memory.
  fuzz::Input in = board_seed({}, 1);
  put32(in, kSmbiosEntry + 0x18, 0x7ff00000);
  resum(in, kSmbiosEntry, 0x1f, kSmbiosEntry + 4);
  out.push_back(in);
  // A memory region that runs past 4 GB (its end wrapped to a low one).
  in = board_seed({}, 0);
  uint64_t len = 1ull << 32;
  memcpy(&in[4 + 3 * kMapEntry + 8], &len, 8);
  out.push_back(in);
  // The EBDA segment at the top of the first megabyte.
  in = board_seed({{"mptable", "full"}}, 3);
  in[1] = 0xff, in[2] = 0xff;
  out.push_back(in);
  fuzz::Input full = board_seed({{"mptable", "full"}}, 1);
  uint16_t table_len;
  memcpy(&table_len, &full[at(kTable + 4)], 2);
  // A local interrupt entry for a local APIC no processor entry names.
  in = full;
  in[at(kTable + table_len - 8 + 6)] = 0x8b;
  out.push_back(in);
  // An ISA interrupt from IRQ 200 with conforming trigger (the first
  // interrupt entry after ExtINT: processor, 2 buses, I/O APIC, ExtINT).
  in = full;
  in[at(kTable + 44 + 20 + 8 * 4 + 8 + 5)] = 200;
  out.push_back(in);
  // A table at an odd address.
  in = full;
  put32(in, kFps + 4, kTable + 1);
  out.push_back(in);
  return out;
}

}  // namespace

// Every panic is a finding.
extern "C" [[noreturn]] void __wrap_panic(const char *fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  fprintf(stderr, "panic: %s\n", msg);
  die("panic");
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The kernel's console is the process's standard output.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1), close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // firmware_fuzz [mutations per seed] [corpus directory]
  // firmware_fuzz --write-seeds <directory>: the built-in seeds as files.
  bool write = argc > 2 && strcmp(argv[1], "--write-seeds") == 0;
  uint32_t rounds = write ? 0 : fuzz::rounds_arg(argc, argv, 20);
  LLVMFuzzerInitialize(nullptr, nullptr);
  std::vector<fuzz::Input> seeds = {
      board_seed({}, 0),
      board_seed({{"mptable", "full"}}, 1),
      board_seed({{"mptable", "full"}, {"mptable_at", "ebda"}, {"ioapics", "2"}}, 0),
      board_seed({{"mptable", "default5"}, {"smbios.oem", "one|two|three"}}, 1),
      board_seed({{"pci.dev.0", "0:3.0 8086:100e 020000 pin=A"}, {"pci.dev.1", "0:4.0 8086:100e 020000 pin=B"},
                  {"mptable", "full"}},
                 1),
  };
  for (fuzz::Input &r : reproducers()) seeds.push_back(std::move(r));
  if (write) {
    fuzz::write_seeds(argv[2], seeds);
    return 0;
  }
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], seeds, true) : 0;
  uint32_t x = fuzz::kSeed;
  // Half the edits land in the map and the first tables of the ROM page.
  fuzz::replay(seeds, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) {
    return fuzz::next(x) % 2 ? fuzz::mutate(s, x, 1, 4 + 4 * kMapEntry) : fuzz::mutate_image(s, x, s.size());
  });
  fprintf(stderr,
          "firmware_fuzz: %zu seeds (%zu corpus files), %u mutations each; %u inputs: BIOS32 %u, PnP %u, SMBIOS %u, "
          "routing %u, MP table %u (%u fatal), %u map pairs\n",
          seeds.size(), files, rounds, seen.inputs, seen.bios32, seen.pnp, seen.smbios, seen.pir, seen.mptable,
          seen.mptable_fatal, seen.map_pairs);
  return 0;
}
#endif
