// Fuzz target for the kernel linker's readers of files: ELF modules loaded
// through the linker's file operations, and linker.hints files.
//
// Input: byte 0 bit 0 picks the form. 0: the rest is a module file, loaded
// as /boot/kernel/m.ko against a kernel that defines the two symbols the
// test module needs; a file that loads has its symbols looked up, searched
// by address and listed, and is unloaded. 1: the rest is
// /boot/kernel/linker.hints, and module "net" is searched for with no
// version range and with a range (byte 0's upper bits give its versions).
//
// A refused file must leave no linker file behind; the search result must
// be a file of the directory or nothing.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the seeds (the test module, each of its corruptions that
// once read or wrote outside the file, hint files) and seeded mutations of
// each, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_replay.h"

#include "linker/linker_fixture.h"
#include "sys/elf32.h"
#include "sys/link_elf.h"

namespace {

using namespace fixture;

const uint8_t *cur_data;
size_t cur_size;
uint32_t loaded, found;
uint32_t ext_data_word;
image kernel;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "link_elf_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

void setup() {
  static bool done;
  if (done) return;
  done = true;
  (void)start(0x100);
  link_elf_class.refs = 0;
  linker_add_class(&link_elf_class);
  kernel.syms = {{"ext_data", reinterpret_cast<uintptr_t>(&ext_data_word)}, {"ext_func", 0x12345678}};
  reinterpret_cast<test_file *>(linker_kernel_file)->img = &kernel;
}

int count_functions(const char *, void *opaque) {
  ++*static_cast<int *>(opaque);
  return 0;
}

void load_module(const uint8_t *d, size_t n) {
  files().clear();
  files()["/boot/kernel/m.ko"].data.assign(reinterpret_cast<const char *>(d), n);
  linker_file_t lf = nullptr;
  int error = linker_load_file("/boot/kernel/m.ko", &lf);
  if (error != 0) {
    if (linker_find_file_by_name("m.ko") != nullptr) die("a refused file stayed loaded");
    return;
  }
  loaded++;
  (void)linker_file_lookup_symbol(lf, "get", 0);
  (void)linker_file_lookup_symbol(lf, "no_such_symbol", 0);
  for (uintptr_t off : {uintptr_t{0}, uintptr_t{16}, lf->size / 2, lf->size - 1}) {
    c_linker_sym_t sym = nullptr;
    long diff = 0;
    (void)LINKER_SEARCH_SYMBOL(lf, lf->address + off, &sym, &diff);
    linker_symval_t val;
    if (sym != nullptr && LINKER_SYMBOL_VALUES(lf, sym, &val) == 0 && val.name == nullptr) die("a symbol without a name");
  }
  int functions = 0;
  (void)LINKER_EACH_FUNCTION_NAME(lf, count_functions, &functions);
  if (linker_file_unload(lf, LINKER_UNLOAD_FORCE) != 0) die("the loaded file did not unload");
}

void search_hints(const uint8_t *d, size_t n) {
  files().clear();
  files()["/boot/kernel/linker.hints"].data.assign(reinterpret_cast<const char *>(d + 1), n - 1);
  for (const char *f : {"/boot/kernel/net", "/boot/kernel/net.ko", "/boot/kernel/net2.ko", "/boot/kernel/a"})
    files()[f];
  struct mod_depend range = {1, static_cast<int>(d[0] >> 1 & 7), static_cast<int>(d[0] >> 4)};
  const struct mod_depend *ranges[] = {nullptr, &range};
  for (const struct mod_depend *r : ranges) {
    char *p = linker_search_module("net", 3, r);
    if (p == nullptr) continue;
    found++;
    if (strncmp(p, "/boot/kernel/", 13) != 0 && strncmp(p, "/boot/modules/", 14) != 0) die("a file outside the path");
    kern_free_linker(p);
  }
}

void run(const uint8_t *d, size_t n) {
  cur_data = d, cur_size = n;
  setup();
  if (n < 1) return;
  if (d[0] & 1) {
    search_hints(d, n);
  } else {
    load_module(d + 1, n - 1);
  }
}

// ---- seeds ----

fuzz::Input as_module(const std::string &file) {
  fuzz::Input in = {0};
  in.insert(in.end(), file.begin(), file.end());
  return in;
}

template <class T>
T *in(std::string &f, size_t off) {
  return reinterpret_cast<T *>(f.data() + off);
}

Elf32_Dyn *dyn(std::string &f, int tag) {
  auto *eh = in<Elf32_Ehdr>(f, 0);
  for (int i = 0; i < eh->e_phnum; i++) {
    auto *ph = in<Elf32_Phdr>(f, eh->e_phoff + i * sizeof(Elf32_Phdr));
    if (ph->p_type != PT_DYNAMIC) continue;
    for (auto *dp = in<Elf32_Dyn>(f, ph->p_offset); dp->d_tag != DT_NULL; dp++)
      if (dp->d_tag == tag) return dp;
  }
  return nullptr;
}

// The test module and corruptions of it that reach past the file or the
// image in each reader of the loader, or make a symbol hash chain loop.
std::vector<fuzz::Input> module_seeds() {
  std::string good;
  if (FILE *f = fopen(ELF_MODULE_PATH, "rb")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) good.append(buf, n);
    fclose(f);
  }
  if (good.size() < sizeof(Elf32_Ehdr)) return {};
  std::vector<fuzz::Input> out = {as_module(good)};
  auto phdr = [](std::string &f, int i) {
    return in<Elf32_Phdr>(f, in<Elf32_Ehdr>(f, 0)->e_phoff + i * sizeof(Elf32_Phdr));
  };
  std::vector<void (*)(std::string &)> edits = {
      [](std::string &f) { in<Elf32_Phdr>(f, in<Elf32_Ehdr>(f, 0)->e_phoff + 2 * sizeof(Elf32_Phdr))->p_memsz = 40; },
      [](std::string &f) { dyn(f, DT_HASH)->d_val = 0x7ffffff0; },
      [](std::string &f) { *in<uint32_t>(f, dyn(f, DT_HASH)->d_val + 4) = 0x10000000; },
      [](std::string &f) { *in<uint32_t>(f, dyn(f, DT_HASH)->d_val) = 0x10000000; },
      [](std::string &f) {  // hash chains 4, 3, 1 and back to 4
        const uint32_t hash = dyn(f, DT_HASH)->d_val;
        *in<uint32_t>(f, hash + 8 + 4 * *in<uint32_t>(f, hash) + 4) = 4;
      },
      [](std::string &f) { dyn(f, DT_STRSZ)->d_val = 0x7fffffff; },
      [](std::string &f) { dyn(f, DT_SYMTAB)->d_val = 0x1fff0; },
      [](std::string &f) { *in<uint32_t>(f, dyn(f, DT_REL)->d_val) = 0x7ffffff0; },
      [](std::string &f) { in<Elf32_Ehdr>(f, 0)->e_shoff = 0x7fff0000; },
  };
  for (auto edit : edits) {
    std::string f = good;
    edit(f);
    out.push_back(as_module(f));
  }
  {  // a second segment below the first, file bytes beyond memory, a huge image
    std::string f = good;
    phdr(f, 0)->p_vaddr = 0x3000;
    out.push_back(as_module(f));
    f = good;
    phdr(f, 1)->p_filesz = phdr(f, 1)->p_memsz + 0x100;
    out.push_back(as_module(f));
    f = good;
    phdr(f, 1)->p_memsz = 0xf0000000;
    out.push_back(as_module(f));
  }
  {  // a symbol name beyond the string table
    std::string f = good;
    auto *sym = in<Elf32_Sym>(f, dyn(f, DT_SYMTAB)->d_val);
    sym[1].st_name = 0x7fffffff;
    out.push_back(as_module(f));
  }
  {  // the debugger's tables of gigabytes
    std::string f = good;
    auto *eh = in<Elf32_Ehdr>(f, 0);
    for (int i = 0; i < eh->e_shnum; i++) {
      auto *sh = in<Elf32_Shdr>(f, eh->e_shoff + i * sizeof(Elf32_Shdr));
      if (sh->sh_type == SHT_SYMTAB) sh->sh_size = 0xc0000000;
    }
    out.push_back(as_module(f));
  }
  return out;
}

std::vector<fuzz::Input> hints_seeds() {
  std::string h = hints_file({{"a", 1, "a"}, {"net", 2, "net2.ko"}, {"net", 3, "net.ko"}});
  auto as_hints = [](uint8_t form, const std::string &file) {
    fuzz::Input in = {form};
    in.insert(in.end(), file.begin(), file.end());
    return in;
  };
  std::vector<fuzz::Input> out = {as_hints(1 | 2 << 1 | 3 << 4, h)};
  std::string cut = h;
  cut[cut.size() - 7] = static_cast<char>(200);  // the last file name runs past the file
  out.push_back(as_hints(1, cut));
  std::string bad_len = h;
  bad_len[4] = static_cast<char>(0xf0), bad_len[7] = static_cast<char>(0x7f);  // a record longer than the file
  out.push_back(as_hints(1, bad_len));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // link_elf_fuzz [mutations per seed] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  std::vector<fuzz::Input> seeds = module_seeds();
  if (seeds.empty()) {
    fprintf(stderr, "link_elf_fuzz: the test module %s is missing\n", ELF_MODULE_PATH);
    return 1;
  }
  for (auto &h : hints_seeds()) seeds.push_back(h);
  size_t files_read = argc > 2 ? fuzz::read_corpus(argv[2], seeds, false) : 0;
  uint32_t x = fuzz::kSeed;
  // The form byte stays; headers and tables are near the start of a file.
  fuzz::replay(seeds, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 1); });
  fprintf(stdout, "link_elf_fuzz: %zu seeds (%zu corpus files), %u mutations each, %u modules loaded, %u hint searches found\n",
         seeds.size(), files_read, rounds, loaded, found);
  return 0;
}
#endif
