// Fuzz target for what the loader hands the kernel: the module metadata,
// the kernel environment with its device hints, and the multiboot command
// line that the i386 image's shim turns into the environment.
//
// Input: byte 0 picks the reader (mod 4) and options; the rest is its data.
// - 0, metadata: the bytes are the metadata region, in a heap block of
//   exactly their size. Every walk (by name, by type, the next name, a
//   module's records, relocation, deletion) must end, and every record it
//   answers must lie inside the region.
// - 1, environment: the bytes, closed by an empty text, are the loader's
//   block (a heap block of exactly its size). Lookups, the typed readers and
//   the hint readers run on the block in place, then on the dynamic copy
//   (with sets and removals); a value found must be the text after its
//   name's '=' in the block, and removing the copy leaves nothing allocated.
//   Bit 2 of byte 0 picks where hints come from (the block, or the
//   compiled table when the block has none).
// - 2, command line: the bytes up to the first NUL are the command line.
//   The parser writes into bounded windows (the kernel's name, the
//   environment); each environment text must be a word of the line holding
//   '=', and the block it builds is then read as the environment.
// - 3, memory map: the bytes (a heap block of exactly their size) are the
//   multiboot memory map. The walk must end, read only inside the block,
//   and answer 0 or the kilobytes from 1 MiB to the end of an available
//   entry that lies whole in the map.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the seeds (records as the loaders write them, environments,
// command lines, and the committed corpus) and seeded mutations of each.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_replay.h"
#include "kmem_hooks.h"

#include "env/kenv_names.h"
#include "mb_cmdline.h"
#include "mb_mmap.h"
#include "sys/hints.h"
#include "sys/kenv.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/preload.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"

MALLOC_DECLARE(M_KENV);

namespace {

const uint8_t *cur_data;
size_t cur_size;
struct proc p0;
struct thread td0;

struct {
  uint32_t records, modules, values, hints, env_texts;
} seen;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "boot_metadata_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

void setup() {
  static bool done;
  if (done) return;
  done = true;
  kernel_locks_start();
  td0.td_proc = &p0;
  __pcpu.pc_curthread = &td0;
}

// --- module metadata ---------------------------------------------------------

// A record the walk answers: its header and data inside the region.
void check_record(caddr_t rec) {
  if (rec == nullptr) return;
  if (rec < preload_metadata || preload_metadata_end - rec < static_cast<ptrdiff_t>(sizeof(modinfo_hdr)))
    die("record outside the metadata region");
  modinfo_hdr h;
  memcpy(&h, rec, sizeof h);
  if (h.mi_len > static_cast<size_t>(preload_metadata_end - rec - sizeof h)) die("record runs out of the region");
  seen.records++;
}

// Data of a module's record: preceded by its header, inside the region.
void check_info(caddr_t data) {
  if (data != nullptr) check_record(data - sizeof(modinfo_hdr));
}

void run_metadata(const uint8_t *d, size_t n) {
  std::unique_ptr<char[]> region(new char[n > 0 ? n : 1]);
  memcpy(region.get(), d, n);
  preload_metadata = region.get();
  preload_metadata_end = region.get() + n;
  for (const char *name : {"/boot/kernel/kernel", "kernel", "/boot/modules/md.ko", ""})
    check_record(preload_search_by_name(name));
  for (const char *type : {"elf kernel", "elf module", "md_image", "elf obj module"})
    check_record(preload_search_by_type(type));
  int guard = 0;
  std::vector<std::string> names;
  for (caddr_t m = preload_search_next_name(nullptr); m != nullptr; m = preload_search_next_name(m)) {
    if (++guard > static_cast<int>(n)) die("the walk over names does not end");
    check_record(m);
    seen.modules++;
    for (int inf : {MODINFO_NAME, MODINFO_TYPE, MODINFO_ADDR, MODINFO_SIZE, MODINFO_EMPTY,
                    MODINFO_METADATA | MODINFOMD_SSYM, MODINFO_METADATA | MODINFOMD_ESYM, MODINFO_END, 0x7fff})
      check_info(preload_search_info(m, inf));
    caddr_t name = preload_search_info(m, MODINFO_NAME);
    modinfo_hdr h;
    memcpy(&h, m, sizeof h);
    if (name != nullptr && h.mi_len > 0 && strnlen(name, h.mi_len) < h.mi_len) names.emplace_back(name);
  }
  preload_bootstrap_relocate(KERNBASE);
  for (const std::string &s : names) {
    check_record(preload_search_by_name(s.c_str()));
    preload_delete_name(s.c_str());
    if (preload_search_by_name(s.c_str()) != nullptr) die("a deleted module is still found");
  }
  preload_metadata = preload_metadata_end = nullptr;
}

// --- environment and hints ---------------------------------------------------

std::vector<std::string> names_in(const char *block, const char *end) {
  std::vector<std::string> out = {"hw.physmem", "boot_verbose", "hint.sio.0.port", "kern.hz", "", "="};
  for (const char *cp = block; cp < end && *cp != '\0' && out.size() < 40; cp += strlen(cp) + 1) {
    const char *eq = strchr(cp, '=');
    std::string name = eq != nullptr ? std::string(cp, static_cast<size_t>(eq - cp)) : std::string(cp);
    out.push_back(name);
    if (!name.empty()) out.push_back(name.substr(0, name.size() - 1));
  }
  return out;
}

// The value the loader's block gives name: the text after "name=" in its
// first text of that name, or none.
const char *expected(const char *block, const std::string &name) {
  for (const char *cp = block; *cp != '\0'; cp += strlen(cp) + 1) {
    const char *eq = strchr(cp, '=');
    if (eq != nullptr && static_cast<size_t>(eq - cp) == name.size() && strncmp(cp, name.c_str(), name.size()) == 0)
      return eq + 1;
  }
  return nullptr;
}

// Whether v is the value of one of the block's texts of that name.
bool value_of(const char *block, const std::string &name, const char *v) {
  for (const char *cp = block; *cp != '\0'; cp += strlen(cp) + 1) {
    const char *eq = strchr(cp, '=');
    if (eq != nullptr && static_cast<size_t>(eq - cp) == name.size() && strncmp(cp, name.c_str(), name.size()) == 0 &&
        strcmp(eq + 1, v) == 0)
      return true;
  }
  return false;
}

int texts_named(const char *block, const std::string &name) {
  int n = 0;
  for (const char *cp = block; *cp != '\0'; cp += strlen(cp) + 1) {
    const char *eq = strchr(cp, '=');
    if (eq != nullptr && static_cast<size_t>(eq - cp) == name.size() && strncmp(cp, name.c_str(), name.size()) == 0)
      n++;
  }
  return n;
}

void read_hints() {
  int v;
  long l;
  const char *s;
  for (const char *dev : {"sio", "uart", "ata", "fdc", "atkbd", "x"})
    for (int unit : {-1, 0, 1, 2})
      for (const char *res : {"port", "irq", "at", "flags", "disabled", "drq", "maddr"}) {
        if (resource_int_value(dev, unit, res, &v) == 0) seen.hints++;
        (void)resource_long_value(dev, unit, res, &l);
        if (resource_string_value(dev, unit, res, &s) == 0 && s == nullptr) die("a hint found with no text");
      }
  (void)resource_disabled("sio", 0);
  for (const char *res : {"at", "port", "disabled"}) {
    int anchor = 0, guard = 0;
    const char *name;
    int unit;
    while (resource_find_match(&anchor, &name, &unit, res, nullptr) == 0) {
      if (name == nullptr || strnlen(name, 64) > 32) die("a match's driver name is not a short text");
      if (++guard > 100000) die("the match search does not end");
    }
    anchor = 0, guard = 0;
    while (resource_find_dev(&anchor, "sio", &unit, res, nullptr) == 0)
      if (++guard > 100000) die("the device search does not end");
  }
}

void read_env(const char *block, const std::vector<std::string> &names, bool dynamic) {
  for (const std::string &name : names) {
    char *v = kern_getenv(name.c_str());
    const char *want = expected(block, name);
    // The block in place gives its first text of the name; the dynamic copy
    // drops what it could not hold, so it may give a later one.
    if (!dynamic && v != want) die("the block's value was not found in place");
    if (dynamic && v != nullptr && !value_of(block, name, v)) die("a value that is not the block's");
    if (v != nullptr) seen.values++;
    freeenv(v);
    (void)testenv(name.c_str());
    int i;
    long l;
    u_long ul;
    quad_t q;
    char small[8];
    (void)getenv_int(name.c_str(), &i);
    (void)getenv_long(name.c_str(), &l);
    (void)getenv_ulong(name.c_str(), &ul);
    (void)getenv_quad(name.c_str(), &q);
    if (getenv_string(name.c_str(), small, sizeof small) && strnlen(small, sizeof small) == sizeof small)
      die("a copied value is not terminated in its buffer");
  }
  read_hints();
}

void run_env(const uint8_t *d, size_t n, bool hints_from_block) {
  std::unique_ptr<char[]> block(new char[n + 2]);
  memcpy(block.get(), d, n);
  block[n] = block[n + 1] = '\0';
  std::vector<std::string> names = names_in(block.get(), block.get() + n);
  kenv_test_reset();
  hints_test_reset();
  hintmode = hints_from_block ? 0 : 2;
  kern_envp = block.get();
  for (const char *cp = block.get(); *cp != '\0'; cp += strlen(cp) + 1) seen.env_texts++;
  read_env(block.get(), names, false);

  hints_test_reset();
  init_dynamic_kenv(nullptr);
  read_env(block.get(), names, true);
  for (size_t i = 0; i < names.size(); i++) {
    const std::string &name = names[i];
    if (i % 2 == 0) {
      int error = kern_setenv(name.c_str(), "1");
      char *v = kern_getenv(name.c_str());
      if (error == 0 && (v == nullptr || strcmp(v, "1") != 0)) die("a set value is not read back");
      freeenv(v);
    } else if (kern_unsetenv(name.c_str()) == 0 && testenv(name.c_str()) && texts_named(block.get(), name) < 2) {
      // (A removal takes one text: a later text of the same name in the
      // loader's block shows through.)
      die("a removed name is still there");
    }
  }
  kenv_test_reset();
  hints_test_reset();
  if (kmem::blocks(M_KENV) != 0) die("the environment left memory allocated");
}

// --- the multiboot command line ---------------------------------------------

// Physical memory as the shim sees it, in two windows: the kernel's name
// and the environment. A write outside them is a finding.
struct window_memory {
  static constexpr uint32_t kName = 0x8100, kNameMax = 0xd00, kEnv = 0x200000;
  std::vector<char> name = std::vector<char>(kNameMax, '#'), env;
  explicit window_memory(size_t env_size) : env(env_size, '#') {}
  char *where(uint32_t pa, size_t len) {
    if (pa >= kName && pa - kName <= name.size() && name.size() - (pa - kName) >= len) return &name[pa - kName];
    if (pa >= kEnv && pa - kEnv <= env.size() && env.size() - (pa - kEnv) >= len) return &env[pa - kEnv];
    die("the command line parser wrote outside its windows");
  }
  void put(uint32_t pa, const void *data, size_t len) {
    char *to = where(pa, len);
    if (len != 0) memcpy(to, data, len);
  }
  void zero(uint32_t pa, size_t len) { memset(where(pa, len), 0, len); }
};

void run_cmdline(const uint8_t *d, size_t n) {
  size_t len = strnlen(reinterpret_cast<const char *>(d), n);
  std::unique_ptr<char[]> cmd(new char[len + 1]);
  memcpy(cmd.get(), d, len);
  cmd[len] = '\0';
  // The environment can hold no more than the line: its words and their
  // terminators, and the closing empty text.
  window_memory mem(len + 2);
  int said = 0;
  mb::cmdline_result r = mb::parse_cmdline(cmd.get(), mem, window_memory::kName, window_memory::kNameMax,
                                           window_memory::kEnv, [&](const char *) { said++; });
  if (memchr(mem.name.data(), '\0', mem.name.size()) == nullptr) die("the kernel's name is not terminated");
  if (r.env_end < window_memory::kEnv || r.env_end - window_memory::kEnv >= mem.env.size()) die("bad environment end");
  // Each text is a word of the line with '=' in it.
  const char *block = mem.env.data();
  for (const char *cp = block; *cp != '\0'; cp += strlen(cp) + 1) {
    if (strchr(cp, '=') == nullptr) die("an environment text without '='");
    if (strstr(cmd.get(), cp) == nullptr) die("an environment text that is not on the line");
  }
  if (block[r.env_end - window_memory::kEnv] != '\0') die("the environment is not closed");
  // The kernel reads it as its environment.
  kenv_test_reset();
  kern_envp = mem.env.data();
  std::vector<std::string> names = names_in(block, block + mem.env.size());
  for (const std::string &name : names) {
    char *v = kern_getenv(name.c_str());
    if (v != expected(block, name)) die("the built environment reads back wrong");
  }
  kenv_test_reset();
}

void run_mmap(const uint8_t *d, size_t n) {
  if (n > 0xffffffffu) return;
  std::unique_ptr<uint8_t[]> map(new uint8_t[n]);  // exact: the sanitizer sees every stray read
  if (n > 0) memcpy(map.get(), d, n);
  uint32_t kib = mb::map_extended_kib(map.get(), static_cast<uint32_t>(n));
  if (kib == 0) return;
  // The answer is where some whole available entry ends.
  for (size_t off = 0; off + 24 <= n;) {
    uint32_t size, type;
    uint64_t base, len;
    memcpy(&size, d + off, 4);
    if (size < 20 || off + 4 + uint64_t{size} > n) break;
    memcpy(&base, d + off + 4, 8);
    memcpy(&len, d + off + 12, 8);
    memcpy(&type, d + off + 20, 4);
    uint64_t end = base + len < base ? UINT64_MAX : base + len;
    if (end > 0xffffffffull) end = 0xfffff000ull;
    if (type == mb::kMmapAvailable && end > mb::kExtendedBase && (end - mb::kExtendedBase) / 1024 == kib) return;
    off += 4 + uint64_t{size};
  }
  die("the extended memory is not the end of an available entry");
}

void run(const uint8_t *d, size_t n) {
  cur_data = d, cur_size = n;
  setup();
  if (n < 1) return;
  switch (d[0] % 4) {
    case 0: run_metadata(d + 1, n - 1); break;
    case 1: run_env(d + 1, n - 1, (d[0] & 4) != 0); break;
    case 2: run_cmdline(d + 1, n - 1); break;
    default: run_mmap(d + 1, n - 1); break;
  }
}

// --- seeds --------------------------------------------------------------------

struct host_memory {
  fuzz::Input bytes;
  void put(uint32_t pa, const void *data, size_t len) {
    if (len == 0) return;
    if (bytes.size() < pa + len) bytes.resize(pa + len);
    memcpy(&bytes[pa], data, len);
  }
  void zero(uint32_t pa, size_t len) {
    if (bytes.size() < pa + len) bytes.resize(pa + len);
    memset(&bytes[pa], 0, len);
  }
};

// Metadata as the loaders write it: the kernel, then modules.
fuzz::Input metadata_seed(int modules, bool end_record) {
  host_memory mem;
  modinfo_writer<host_memory> md{mem, 0};
  md.add_text(MODINFO_NAME, "/boot/kernel/kernel");
  md.add_text(MODINFO_TYPE, "elf kernel");
  md.add_word(MODINFO_ADDR, 0xc0400000);
  md.add_word(MODINFO_SIZE, 0x200000);
  md.add_word(MODINFO_METADATA | MODINFOMD_SSYM, 0x600000);
  md.add_word(MODINFO_METADATA | MODINFOMD_ESYM, 0x640000);
  for (int m = 0; m < modules; m++) {
    md.add_text(MODINFO_NAME, m % 2 ? "/boot/modules/md.ko" : "/boot/disk.img");
    md.add_text(MODINFO_TYPE, m % 2 ? "elf module" : "md_image");
    md.add_word(MODINFO_ADDR, 0x700000 + 0x10000 * static_cast<uint32_t>(m));
    md.add_word(MODINFO_SIZE, 0x8000);
  }
  if (end_record) md.add(MODINFO_END, nullptr, 0);
  fuzz::Input in = {0};
  in.insert(in.end(), mem.bytes.begin(), mem.bytes.end());
  return in;
}

// A memory map as loaders write it: size words of 20 (or more), then base,
// length and type.
struct map_entry {
  uint32_t size;
  uint64_t base, length;
  uint32_t type;
};
fuzz::Input mmap_seed(const std::vector<map_entry> &entries, size_t cut = 0) {
  fuzz::Input in = {3};
  for (const map_entry &e : entries) {
    uint8_t b[24] = {};
    memcpy(b, &e.size, 4);
    memcpy(b + 4, &e.base, 8);
    memcpy(b + 12, &e.length, 8);
    memcpy(b + 20, &e.type, 4);
    in.insert(in.end(), b, b + 24);
    for (uint32_t pad = 20; pad < e.size && pad < 64; pad++) in.push_back(0);
  }
  in.resize(in.size() - cut);
  return in;
}

fuzz::Input text_seed(uint8_t form, const std::vector<std::string> &texts, char sep) {
  fuzz::Input in = {form};
  for (const std::string &t : texts) {
    in.insert(in.end(), t.begin(), t.end());
    in.push_back(static_cast<uint8_t>(sep));
  }
  return in;
}

}  // namespace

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
  // boot_metadata_fuzz [mutations per seed] [corpus directory]
  // boot_metadata_fuzz --write-seeds <directory>: the built-in seeds as files.
  bool write = argc > 2 && strcmp(argv[1], "--write-seeds") == 0;
  uint32_t rounds = write ? 0 : fuzz::rounds_arg(argc, argv, 200);
  LLVMFuzzerInitialize(nullptr, nullptr);
  std::string long_value(200, 'v');
  std::vector<fuzz::Input> seeds = {
      metadata_seed(0, true),
      metadata_seed(3, true),
      metadata_seed(2, false),  // no end record: the region's end stops the walks
      text_seed(1, {"hw.physmem=64M", "boot_verbose=1", "kern.hz=100", "hint.sio.0.at=isa", "hint.sio.0.port=0x3f8",
                    "hint.sio.0.irq=4", "hint.sio.1.disabled=1", "hint.uart.2147483648.port=1"},
                '\0'),
      text_seed(5, {"hint.ata.0.at=isa", "hint.ata.0.port=0x1f0", "hint..0.at=isa", "hint.x.y.z=1", "hint.sio.0.irq="},
                '\0'),
      text_seed(1, {"noequals", "=nothing", "a==b", "long=" + long_value, std::string(130, 'n') + "=1"}, '\0'),
      // Names holding '=' and names given twice.
      text_seed(1, {"==b", "a==b", "x=1", "x=2", "=first"}, '\0'),
      text_seed(2, {"/boot/kernel/kernel", "-h", "0x800", "hw.physmem=64M", "boot_verbose=1", "stray"}, ' '),
      text_seed(2, {"", "", "-h", "12x", "a=b\tc=d", "-h"}, ' '),
      text_seed(2, {std::string(0xe00, 'k'), "x=1"}, ' '),
      // Memory maps: a board's, out of order with a hole, entries longer
      // than their body, a last entry cut short, size words that would run
      // the walk past the map or never move it, a range that wraps.
      mmap_seed({{20, 0, 0x9fc00, 1}, {20, 0x100000, 0x3f00000, 1}, {20, 0xfffc0000, 0x40000, 2}}),
      mmap_seed({{20, 0x2000000, 0x2000000, 1}, {20, 0x100000, 0x1f00000, 1}, {20, 0x5000000, 0x100000, 1}}),
      mmap_seed({{24, 0x100000, 0x700000, 1}, {24, 0x800000, 0x800000, 1}}),
      mmap_seed({{20, 0x100000, 0x700000, 1}, {20, 0x800000, 0x800000, 1}}, 3),
      mmap_seed({{20, 0x100000, 0x100000, 1}, {0xffffffff, 0x200000, 0x100000, 1}}),
      mmap_seed({{0, 0x100000, 0x100000, 1}, {20, 0x100000, 0x100000, 1}}),
      mmap_seed({{20, 0x100000, ~0ull, 1}}),
  };
  for (fuzz::Input &s : seeds)
    if (s[0] == 2 && s.size() > 1 && s.back() == ' ') s.pop_back();
  if (write) {
    fuzz::write_seeds(argv[2], seeds);
    return 0;
  }
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], seeds, true) : 0;
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 1, 64); });
  fprintf(stderr,
          "boot_metadata_fuzz: %zu seeds (%zu corpus files), %u mutations each; %u records, %u modules, %u values, "
          "%u hints, %u environment texts\n",
          seeds.size(), files, rounds, seen.records, seen.modules, seen.values, seen.hints, seen.env_texts);
  return 0;
}
#endif
