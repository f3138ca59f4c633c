// The boot loader stand-in: lays out in the board's physical memory what the
// loader leaves for the kernel (the image, its symbols, preloaded files with
// their metadata, the environment block and the boot-information record)
// and enters the kernel at btext with the loader's argument words.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "board_nfsroot.h"
#include "board_frameport.h"
#include "board_impl.h"
#include "board_dev.h"
#include "board_uart.h"
#include "machine/bootinfo.h"
#include "sys/hints.h"
#include "sys/linker.h"
#include "sys/param.h"

#if defined(HALVERN_ADDRESS_CHECKS)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int btext(uint32_t sp);

// The image's bounds, read by the kernel entry.
extern "C" {
uint32_t board_image_btext, board_image_edata, board_image_end;
}

namespace {
constexpr uint64_t kMinMem = 16u << 20;
constexpr uint64_t kMaxMem = 4ull << 30;

// The loader's own low memory: its stack, the boot-information record and
// the kernel name.
constexpr uint32_t kLoaderReturn = 0x9000;  // where the loader resumes
constexpr uint32_t kBootinfo = 0x8000;
constexpr uint32_t kKernelName = 0x8100;
constexpr uint32_t kStack = 0x8f00;
constexpr const char *kKernelPath = "/boot/kernel/kernel";

// The image region stands in for the loaded kernel: the page of btext, one
// page of initialised data and two of uninitialised data.
constexpr uint32_t kImage = 0x400000;
constexpr uint32_t kImageText = PAGE_SIZE;
constexpr uint32_t kImageData = PAGE_SIZE;
constexpr uint32_t kImageBss = 2 * PAGE_SIZE;

constexpr uint32_t kBiosDiskDevice = 0x80;
constexpr uint32_t kBaseMemKiB = 640;
constexpr uint32_t kFullBootinfo = 0x80000000;  // boot flag: the whole record is valid

board_config config;
board_layout layout;

const char kUsage[] =
    "usage: halvern [-b name=value] [-e name=value] [-h flags] [-m size] [-r image] [-M [type:]file]\n";

// Copies bytes to physical memory, failing loudly beyond it.
void put(uint32_t pa, const void *data, size_t len) {
  if (len != 0) memcpy(board_phys(pa, len), data, len);
}
void put32(uint32_t pa, uint32_t v) { put(pa, &v, 4); }

// The loader's view of physical memory for the metadata writer.
struct loader_memory {
  void put(uint32_t pa, const void *data, size_t len) { ::put(pa, data, len); }
  void zero(uint32_t pa, size_t len) {
    if (len != 0) memset(board_phys(pa, len), 0, len);
  }
};

std::vector<char> read_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) board_fail("halvern: cannot open module %s: %s", path.c_str(), strerror(errno));
  std::vector<char> data;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.insert(data.end(), buf, buf + n);
  int err = errno;
  close(fd);
  if (n < 0) board_fail("halvern: cannot read module %s: %s", path.c_str(), strerror(err));
  return data;
}

uint32_t round_page32(uint64_t v) {
  uint64_t r = round_page(v);
  if (r > board_memsize()) board_fail("halvern: what the loader loads does not fit in memory");
  return static_cast<uint32_t>(r);
}

// The image's symbol area, in the layout the kernel linker reads: the byte
// count of the i386 ELF symbol table, the table, the byte count of its
// string table and the strings, each part padded to 4 bytes. The symbols
// are the kernel's own, as the build lists them (a program linked without
// that list gets the null symbol alone).
extern "C" {
extern const uint8_t halvern_ksym_symtab[] __attribute__((weak));
extern const uint8_t halvern_ksym_strtab[] __attribute__((weak));
extern const uint8_t halvern_ksym_strtab_end[] __attribute__((weak));
}
uint32_t load_symbols(uint32_t pa) {
  static const uint8_t null_sym[16] = {};
  static const uint8_t no_strings[1] = {};
  const uint8_t *symtab = null_sym, *strtab = no_strings;
  uint32_t symsize = sizeof null_sym, strsize = sizeof no_strings;
  if (halvern_ksym_symtab != nullptr && halvern_ksym_strtab != nullptr && halvern_ksym_strtab_end != nullptr) {
    symtab = halvern_ksym_symtab;
    symsize = static_cast<uint32_t>(halvern_ksym_strtab - halvern_ksym_symtab);
    strtab = halvern_ksym_strtab;
    strsize = static_cast<uint32_t>(halvern_ksym_strtab_end - halvern_ksym_strtab);
  }
  auto pad4 = [](uint32_t n) { return (n + 3) & ~3u; };
  put32(pa, symsize);
  put(pa + 4, symtab, symsize);
  uint32_t str = pa + 4 + pad4(symsize);
  put32(str, strsize);
  put(str + 4, strtab, strsize);
  return str + 4 + pad4(strsize);
}

void run_on_kstack_entry();
void (*kstack_fn)(void);
#if defined(HALVERN_ADDRESS_CHECKS)
const void *host_stack_bottom;
size_t host_stack_size;
#endif
}  // namespace

extern "C" void board_switch_stack(uintptr_t top, void (*fn)(void)) __attribute__((noreturn));

// Runs fn on a kernel stack [bottom, top); fn never returns.
extern "C" void board_run_on_stack(uintptr_t bottom, uintptr_t top, void (*fn)(void)) {
  kstack_fn = fn;
#if defined(HALVERN_ADDRESS_CHECKS)
  // The host stack is left for good: no fake stack to keep.
  __sanitizer_start_switch_fiber(nullptr, reinterpret_cast<const void *>(bottom), top - bottom);
#else
  (void)bottom;
#endif
  board_switch_stack(top, run_on_kstack_entry);
}

namespace {
void run_on_kstack_entry() {
#if defined(HALVERN_ADDRESS_CHECKS)
  __sanitizer_finish_switch_fiber(nullptr, &host_stack_bottom, &host_stack_size);
#endif
  kstack_fn();
  board_fail("board: the kernel returned from its first stack");
}
}  // namespace

bool board_parse_size(const char *s, uint64_t *out) {
  char *end;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 0);
  if (end == s || errno != 0 || s[0] == '-') return false;
  unsigned shift = 0;
  switch (*end) {
    case '\0':
      break;
    case 'k': case 'K': shift = 10; end++; break;
    case 'm': case 'M': shift = 20; end++; break;
    case 'g': case 'G': shift = 30; end++; break;
    default:
      return false;
  }
  if (*end != '\0' || v > (~0ull >> shift)) return false;
  *out = v << shift;
  return true;
}

bool board_parse_args(int argc, char **argv, board_config *cfg) {
  *cfg = board_config{};
  optind = 0;  // a fresh scan, also after an earlier parse
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "+b:e:h:m:r:M:")) != -1) {
    switch (c) {
      case 'b': {
        const char *eq = strchr(optarg, '=');
        if (eq == nullptr || eq == optarg) {
          fprintf(stderr, "halvern: -b %s: expected name=value\n", optarg);
          return false;
        }
        std::string name(optarg, static_cast<size_t>(eq - optarg)), value(eq + 1);
        bool replaced = false;
        for (auto &kv : cfg->settings)
          if (kv.first == name) kv.second = value, replaced = true;
        if (!replaced) cfg->settings.emplace_back(name, value);
        break;
      }
      case 'e':
        if (strchr(optarg, '=') == nullptr || optarg[0] == '=') {
          fprintf(stderr, "halvern: -e %s: expected name=value\n", optarg);
          return false;
        }
        cfg->env.emplace_back(optarg);
        break;
      case 'h': {
        char *end;
        errno = 0;
        unsigned long v = strtoul(optarg, &end, 0);
        if (end == optarg || *end != '\0' || errno != 0 || v > 0xffffffffu) {
          fprintf(stderr, "halvern: -h %s: not a 32-bit number\n", optarg);
          return false;
        }
        cfg->howto = static_cast<uint32_t>(v);
        break;
      }
      case 'm':
        if (!board_parse_size(optarg, &cfg->memsize) || cfg->memsize < kMinMem || cfg->memsize > kMaxMem ||
            (cfg->memsize & PAGE_MASK) != 0) {
          fprintf(stderr, "halvern: -m %s: expected a whole number of pages from 16m to 4g\n", optarg);
          return false;
        }
        break;
      case 'r':
        cfg->root_image = optarg;
        break;
      case 'M': {
        // "type:file", or a file whose type the loader finds itself.
        std::string a = optarg;
        size_t colon = a.find(':');
        if (colon != std::string::npos && colon > 0)
          cfg->modules.push_back({a.substr(0, colon), a.substr(colon + 1)});
        else
          cfg->modules.push_back({"", a});
        if (cfg->modules.back().path.empty()) {
          fprintf(stderr, "halvern: -M %s: no file\n", optarg);
          return false;
        }
        break;
      }
      default:
        fputs(kUsage, stderr);
        return false;
    }
  }
  if (optind != argc) {
    fputs(kUsage, stderr);
    return false;
  }
  // The root image goes first, so that it becomes the first memory disk.
  if (!cfg->root_image.empty()) cfg->modules.insert(cfg->modules.begin(), {"md_image", cfg->root_image});
  return true;
}

const board_layout &board_load(const board_config &cfg) {
  board_reserve_window();
  board_cpu_reset();
  board_mem_create(cfg.memsize);
  config = cfg;
  board_devices_reset();
  board_uart_set_input(cfg.console_input);
  board_frameports_from_settings();
  board_nfsroot_from_settings();
  layout = board_layout{};

  // The image; the loader clears its uninitialised part.
  layout.image = kImage;
  layout.image_edata = kImage + kImageText + kImageData;
  layout.image_end = layout.image_edata + kImageBss;
  board_image_btext = layout.image;
  board_image_edata = layout.image_edata;
  board_image_end = layout.image_end;

  layout.symtab = layout.image_end;
  layout.esymtab = load_symbols(layout.symtab);

  // Preloaded files, each on its own pages.
  uint32_t next = round_page32(layout.esymtab);
  std::vector<uint32_t> sizes;
  std::vector<std::string> types;
  for (const board_module &m : cfg.modules) {
    std::vector<char> data = read_file(m.path);
    std::string type = m.type;
    if (type.empty()) {
      if (data.size() < 4 || memcmp(data.data(), "\177ELF", 4) != 0)
        board_fail("halvern: module %s: not an ELF file; give its type as -M type:%s", m.path.c_str(),
                   m.path.c_str());
      type = "elf module";
    }
    if (next + data.size() > board_memsize()) board_fail("halvern: module %s does not fit in memory", m.path.c_str());
    put(next, data.data(), data.size());
    layout.module_addr.push_back(next);
    sizes.push_back(static_cast<uint32_t>(data.size()));
    types.push_back(type);
    next = round_page32(next + data.size());
  }

  // The environment: texts one after another, ended by an empty text.
  layout.envp = next;
  uint32_t pa = next;
  for (const std::string &e : cfg.env) {
    put(pa, e.c_str(), e.size() + 1);
    pa += static_cast<uint32_t>(e.size() + 1);
  }
  put(pa, "", 1);
  next = round_page32(pa + 1);
  // Like the i386 loader's command line, hints given here stand in for the
  // compiled table; without any the compiled table is used.
  for (const std::string &e : cfg.env)
    if (e.compare(0, 5, "hint.") == 0) hintmode = 2;

  // The metadata: the kernel's records, then each file's.
  layout.modulep = next;
  loader_memory mem;
  modinfo_writer<loader_memory> md{mem, next};
  md.add_text(MODINFO_NAME, kKernelPath);
  md.add_text(MODINFO_TYPE, "elf kernel");
  md.add_word(MODINFO_ADDR, layout.image);
  md.add_word(MODINFO_SIZE, layout.image_end - layout.image);
  md.add_word(MODINFO_METADATA | MODINFOMD_SSYM, layout.symtab);
  md.add_word(MODINFO_METADATA | MODINFOMD_ESYM, layout.esymtab);
  for (size_t i = 0; i < cfg.modules.size(); i++) {
    md.add_text(MODINFO_NAME, cfg.modules[i].path.c_str());
    md.add_text(MODINFO_TYPE, types[i].c_str());
    md.add_word(MODINFO_ADDR, layout.module_addr[i]);
    md.add_word(MODINFO_SIZE, sizes[i]);
  }
  md.add(MODINFO_END, nullptr, 0);
  layout.kernend = round_page32(md.pa);

  // Low memory: the kernel name, the boot-information record and the
  // loader's stack.
  layout.kernelname = kKernelName;
  put(kKernelName, kKernelPath, strlen(kKernelPath) + 1);
  struct bootinfo bi {};
  bi.bi_version = BOOTINFO_VERSION;
  bi.bi_kernelname = kKernelName;
  bi.bi_size = sizeof bi;
  bi.bi_memsizes_valid = 1;
  bi.bi_bios_dev = kBiosDiskDevice;
  bi.bi_basemem = kBaseMemKiB;
  bi.bi_extmem = static_cast<uint32_t>((cfg.memsize - 0x100000) / 1024);
  bi.bi_symtab = layout.symtab;
  bi.bi_esymtab = layout.esymtab;
  bi.bi_kernend = layout.kernend;
  bi.bi_envp = layout.envp;
  bi.bi_modulep = layout.modulep;
  layout.bootinfo = kBootinfo;
  put(kBootinfo, &bi, sizeof bi);

  layout.sp = kStack;
  const uint32_t words[7] = {kLoaderReturn, cfg.howto | kFullBootinfo, 0, 0, 0, 0, kBootinfo};
  put(kStack, words, sizeof words);
  return layout;
}

const board_layout &board_loaded() { return layout; }
const board_config &board_configured() { return config; }

const char *board_setting(const char *name) {
  for (const auto &kv : config.settings)
    if (kv.first == name) return kv.second.c_str();
  return nullptr;
}

uint64_t board_setting_u64(const char *name, uint64_t dflt) {
  const char *v = board_setting(name);
  if (v == nullptr) return dflt;
  uint64_t out;
  if (!board_parse_size(v, &out)) {
    fprintf(stderr, "halvern: board setting %s=%s: not a number\n", name, v);
    board_exit(BOARD_EXIT_ERROR);
  }
  return out;
}

namespace {
// clang's sanitizer runtime names a report's lines through a helper process
// that it starts at its first report. Started from a kernel stack, the
// fork's child would share that stack with the kernel (board memory is
// shared), its frames would overwrite the parent's, and the parent would
// become the helper too: the report would be lost and the board would exit
// with 0. The helper is started here, on the host's stack, before the
// kernel runs; a report later finds it running. It is asked about a libc
// function, whose few symbols it reads at once. GCC's runtime names lines
// in the process itself and starts no helper, and its first question reads
// the debug information of every loaded module (a tenth of a second or
// more), so that runtime is not asked here. The program is linked by the
// compiler that compiled the board, whose runtime it then holds.
void start_symbolizer() {
#if defined(HALVERN_ADDRESS_CHECKS) && defined(__clang__)
  static bool started;
  if (started) return;
  started = true;
  char name[64];
  __sanitizer_symbolize_pc(reinterpret_cast<void *>(&getpid), "%F", name, sizeof name);
#endif
}
}  // namespace

int board_enter() {
  start_symbolizer();
  return btext(layout.sp);
}

extern "C" void board_boot(int argc, char **argv) {
  board_reserve_window();
  board_config cfg;
  if (!board_parse_args(argc, argv, &cfg)) board_exit(BOARD_EXIT_ERROR);
  cfg.console_input = 0;  // the program's standard input is the console's far end
  board_load(cfg);
  int r = board_enter();
  fflush(stdout);
  fprintf(stderr, "halvern: the kernel returned %d to the loader\n", r);
  board_exit(BOARD_EXIT_ERROR);
}
