// The ELF class on a real i386 module: header checks, relocation of the
// loaded bytes, undefined symbols, sets, symbol search, and the relocation
// types a kernel file may not use.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "linker/linker_fixture.h"
#include "sys/link_elf.h"
#include "sys/sysctl.h"
#include "support/host_file.h"

namespace {

using namespace fixture;

std::string module_bytes() {
  return hostfile::read_text(ELF_MODULE_PATH);
}

// Host addresses that the kernel's symbols resolve to.
uint32_t ext_data_word = 0x11111111;
const uintptr_t kExtFunc = 0x12345678;

class LinkElf : public ::testing::Test {
 public:
  unsigned char *user = nullptr;
  image kernel;
  std::string bytes;
  void SetUp() override {
    user = start(0x100);
    link_elf_class.refs = 0;
    linker_add_class(&link_elf_class);
    kernel.syms = {{"ext_data", reinterpret_cast<uintptr_t>(&ext_data_word)}, {"ext_func", kExtFunc}};
    reinterpret_cast<test_file *>(linker_kernel_file)->img = &kernel;
    bytes = module_bytes();
    ASSERT_GT(bytes.size(), 1000u);
  }
  void TearDown() override {
    // A file a case left loaded is unloaded, taking it off the debugger's
    // chain.
    if (linker_file_t lf = linker_find_file_by_name("m.ko")) EXPECT_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
    stop();
  }

  template <class T>
  T *in_file(size_t off) {
    return reinterpret_cast<T *>(bytes.data() + off);
  }
  Elf32_Ehdr *ehdr() { return in_file<Elf32_Ehdr>(0); }
  Elf32_Phdr *phdr(int i) { return in_file<Elf32_Phdr>(ehdr()->e_phoff + i * sizeof(Elf32_Phdr)); }
  Elf32_Dyn *dyn(int tag) {
    for (int i = 0; i < ehdr()->e_phnum; i++) {
      if (phdr(i)->p_type != PT_DYNAMIC) continue;
      for (auto *d = in_file<Elf32_Dyn>(phdr(i)->p_offset); d->d_tag != DT_NULL; d++)
        if (d->d_tag == tag) return d;
    }
    return nullptr;
  }
  int load(linker_file_t *lf, std::string *out = nullptr) {
    files()["/boot/kernel/m.ko"].data = bytes;
    disk_images().clear();
    console_capture_begin();
    int error = linker_load_file("/boot/kernel/m.ko", lf);
    std::string o = console_capture_end();
    if (out != nullptr) *out = o;
    return error;
  }
};

TEST_F(LinkElf, RelocatesTheLoadedImage) {
  linker_file_t lf = nullptr;
  std::string out;
  ASSERT_EQ(load(&lf, &out), 0) << out;
  EXPECT_EQ(out, "");
  auto *ef = reinterpret_cast<elf_file_t>(lf);
  uintptr_t base = ef->address;
  EXPECT_EQ(lf->address, base);
  EXPECT_EQ(lf->size % 4096, 0u);
  ASSERT_NE(ef->rel, nullptr);

  // Each relocation of the file, checked on the loaded word against the
  // value it must hold.
  std::set<int> seen;
  for (const Elf32_Rel *r = ef->rel; r < ef->rel + ef->relsize / sizeof(Elf32_Rel); r++) {
    uint32_t word;
    memcpy(&word, reinterpret_cast<void *>(base + r->r_offset), 4);
    uint32_t orig;
    // The word as the file holds it: the implicit addend.
    bool in_text = r->r_offset < phdr(1)->p_vaddr;
    size_t file_off = in_text ? r->r_offset : r->r_offset - phdr(1)->p_vaddr + phdr(1)->p_offset;
    memcpy(&orig, bytes.data() + file_off, 4);
    const Elf32_Sym *sym = ef->symtab + ELF_R_SYM(r->r_info);
    std::string name = ef->strtab + sym->st_name;
    uintptr_t symval = name == "ext_data"   ? reinterpret_cast<uintptr_t>(&ext_data_word)
                       : name == "ext_func" ? kExtFunc
                                            : base + sym->st_value;
    uint32_t want = 0;
    switch (ELF_R_TYPE(r->r_info)) {
      case R_386_RELATIVE:
        want = static_cast<uint32_t>(base) + orig;
        break;
      case R_386_32:
        want = static_cast<uint32_t>(symval) + orig;
        break;
      case R_386_PC32:
        want = static_cast<uint32_t>(symval) + orig - static_cast<uint32_t>(base + r->r_offset);
        break;
      case R_386_GLOB_DAT:
        want = static_cast<uint32_t>(symval);
        break;
      default:
        ADD_FAILURE() << "type " << ELF_R_TYPE(r->r_info);
    }
    EXPECT_EQ(word, want) << "type " << ELF_R_TYPE(r->r_info) << " at " << r->r_offset << " " << name;
    seen.insert(ELF_R_TYPE(r->r_info));
  }
  EXPECT_EQ(seen, (std::set<int>{R_386_32, R_386_PC32, R_386_GLOB_DAT, R_386_RELATIVE}));

  // Symbols and sets of the loaded file.
  uintptr_t get_at = linker_file_lookup_symbol(lf, "get", 0);
  EXPECT_GE(get_at, base);
  EXPECT_LT(get_at, base + lf->size);
  EXPECT_EQ(linker_file_lookup_symbol(lf, "no_such_symbol", 1), 0u);
  void **start, **stop;
  int count = 0;
  ASSERT_EQ(linker_file_lookup_set(lf, "demo_set", &start, &stop, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(reinterpret_cast<uint32_t *>(start)[0], 1u);
  EXPECT_EQ(reinterpret_cast<uint32_t *>(start)[1], 2u);
  EXPECT_EQ(linker_file_lookup_set(lf, "absent_set", &start, &stop, &count), ENOENT);

  // Search: an exact hit, a distance, and below every symbol.
  c_linker_sym_t s;
  long diff;
  linker_symval_t v;
  uintptr_t get = linker_file_lookup_symbol(lf, "get", 0);
  ASSERT_EQ(LINKER_SEARCH_SYMBOL(lf, get + 3, &s, &diff), 0);
  ASSERT_NE(s, nullptr);
  LINKER_SYMBOL_VALUES(lf, s, &v);
  EXPECT_EQ(diff, 3);
  EXPECT_EQ(v.value, get);
  ASSERT_EQ(LINKER_SEARCH_SYMBOL(lf, base - 1, &s, &diff), 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(diff, static_cast<long>(base - 1));

  // The function names of every file, each with its NUL, then one more.
  char names[256];
  size_t len = sizeof names, got = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.function_list", names, &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(std::string(names, got), std::string("get\0\0", 5));

  // The debugger's link map holds the file until it is unloaded.
  ASSERT_NE(r_debug.r_map, nullptr);
  EXPECT_STREQ(r_debug.r_map->l_name, "m.ko");
  EXPECT_EQ(r_debug.r_state, RT_CONSISTENT);
  EXPECT_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
  EXPECT_EQ(r_debug.r_map, nullptr);
}

TEST_F(LinkElf, UndefinedSymbolFailsAndLeavesNoFile) {
  kernel.syms.erase("ext_func");
  linker_file_t lf = nullptr;
  std::string out;
  EXPECT_EQ(load(&lf, &out), ENOENT);
  EXPECT_EQ(out, "link_elf: symbol ext_func undefined\n");
  EXPECT_EQ(linker_find_file_by_name("m.ko"), nullptr);
  EXPECT_EQ(r_debug.r_map, nullptr);
}

TEST_F(LinkElf, RefusedHeaders) {
  struct Case {
    const char *what;
    std::function<void(LinkElf *)> patch;
    int error;
    const char *message;
  } cases[] = {
      {"64-bit", [](LinkElf *t) { t->ehdr()->e_ident[EI_CLASS] = 2; }, ENOEXEC, "kldload: Unsupported file layout\n"},
      {"big-endian", [](LinkElf *t) { t->ehdr()->e_ident[EI_DATA] = 2; }, ENOEXEC, "kldload: Unsupported file layout\n"},
      {"version", [](LinkElf *t) { t->ehdr()->e_version = 2; }, ENOEXEC, "kldload: Unsupported file version\n"},
      {"relocatable", [](LinkElf *t) { t->ehdr()->e_type = 1; }, ENOEXEC, "kldload: Unsupported file type\n"},
      {"machine", [](LinkElf *t) { t->ehdr()->e_machine = 62; }, ENOEXEC, "kldload: Unsupported machine\n"},
      {"phentsize", [](LinkElf *t) { t->ehdr()->e_phentsize = 56; }, ENOEXEC, "kldload: Unreadable program headers\n"},
      {"interpreter", [](LinkElf *t) { t->phdr(3)->p_type = PT_INTERP; }, ENOEXEC, "kldload: Unsupported file type\n"},
      {"third load", [](LinkElf *t) { t->phdr(3)->p_type = PT_LOAD; }, ENOEXEC, "kldload: Too many sections\n"},
      {"one load", [](LinkElf *t) { t->phdr(1)->p_type = 6; }, ENOEXEC, "kldload: Too few sections\n"},
      {"no dynamic", [](LinkElf *t) { t->phdr(2)->p_type = 6; }, ENOEXEC, "kldload: Object is not dynamically-linked\n"},
      {"symbol size", [](LinkElf *t) { t->dyn(DT_SYMENT)->d_val = 24; }, ENOEXEC, ""},
      {"rel size", [](LinkElf *t) { t->dyn(DT_RELENT)->d_val = 12; }, ENOEXEC, ""},
      {"magic", [](LinkElf *t) { t->bytes[1] = 'X'; }, ENOEXEC, ""},
  };
  std::string good = bytes;
  for (auto &c : cases) {
    bytes = good;
    ASSERT_EQ(phdr(3)->p_type, 0x6474e552u);  // the read-only-after-relocation header
    c.patch(this);
    linker_file_t lf = nullptr;
    std::string out;
    EXPECT_EQ(load(&lf, &out), c.error) << c.what;
    EXPECT_EQ(out, c.message) << c.what;
    EXPECT_EQ(linker_find_file_by_name("m.ko"), nullptr) << c.what;
  }
}

// Offsets, sizes and counts of a file that point outside it or its image:
// each is refused before anything is read or written there, and no file
// is left behind.
TEST_F(LinkElf, OffsetsAndSizesOutsideTheFileAreRefused) {
  auto word_at = [](LinkElf *t, size_t off) -> uint32_t & { return *t->in_file<uint32_t>(off); };
  struct Case {
    const char *what;
    std::function<void(LinkElf *)> patch;
    const char *message;
  } cases[] = {
      {"dynamic section without its end", [](LinkElf *t) { t->phdr(2)->p_memsz = t->phdr(2)->p_filesz = 5 * 8; }, ""},
      {"dynamic section outside the image", [](LinkElf *t) { t->phdr(2)->p_vaddr = 0x100000; },
       "kldload: Dynamic section outside the image\n"},
      {"hash table outside", [](LinkElf *t) { t->dyn(DT_HASH)->d_val = 0x7ffffff0; }, ""},
      {"hash counts too large", [&](LinkElf *t) { word_at(t, t->dyn(DT_HASH)->d_val + 4) = 0x10000000; }, ""},
      // The module's chains run 4, 3, 1 and 6, 5, 2: symbol 1 leading back
      // to 4 makes the first a loop.
      {"hash chains that loop",
       [&](LinkElf *t) {
         const uint32_t hash = t->dyn(DT_HASH)->d_val;
         word_at(t, hash + 8 + 4 * word_at(t, hash) + 4 * 1) = 4;
       },
       "link_elf: symbol hash chains loop\n"},
      {"string table size too large", [](LinkElf *t) { t->dyn(DT_STRSZ)->d_val = 0x7fffffff; }, ""},
      {"string table not ended", [](LinkElf *t) { t->dyn(DT_STRSZ)->d_val -= 1; }, ""},
      {"symbol table outside", [](LinkElf *t) { t->dyn(DT_SYMTAB)->d_val = 0x1fff0; }, ""},
      {"relocations outside", [](LinkElf *t) { t->dyn(DT_RELSZ)->d_val = 0x100000; }, ""},
      {"relocation offset outside", [&](LinkElf *t) { word_at(t, t->dyn(DT_REL)->d_val) = 0x7ffffff0; },
       "link_elf: relocation offset 0x7ffffff0 outside the file\n"},
      {"second segment below the first", [](LinkElf *t) { t->phdr(0)->p_vaddr = 0x3000; },
       "kldload: Segments out of order\n"},
      {"file bytes beyond memory", [](LinkElf *t) { t->phdr(1)->p_filesz = t->phdr(1)->p_memsz + 1; },
       "kldload: Unreadable segment\n"},
      {"segment beyond the file", [](LinkElf *t) { t->phdr(1)->p_offset = 0x7ffff000; }, "kldload: Unreadable segment\n"},
      {"image of gigabytes", [](LinkElf *t) { t->phdr(1)->p_memsz = 0xf0000000; }, "kldload: Image too large\n"},
      {"section headers beyond the file", [](LinkElf *t) { t->ehdr()->e_shoff = 0x7fff0000; },
       "kldload: Unreadable section headers\n"},
      {"symbol section of gigabytes",
       [](LinkElf *t) {
         for (int i = 0; i < t->ehdr()->e_shnum; i++) {
           auto *sh = t->in_file<Elf32_Shdr>(t->ehdr()->e_shoff + i * sizeof(Elf32_Shdr));
           if (sh->sh_type == SHT_SYMTAB) sh->sh_size = 0xc0000000;
         }
       },
       "kldload: Unreadable symbol table\n"},
  };
  std::string good = bytes;
  for (auto &c : cases) {
    bytes = good;
    c.patch(this);
    linker_file_t lf = nullptr;
    std::string out;
    EXPECT_EQ(load(&lf, &out), ENOEXEC) << c.what;
    EXPECT_EQ(out, c.message) << c.what;
    EXPECT_EQ(linker_find_file_by_name("m.ko"), nullptr) << c.what;
    EXPECT_EQ(r_debug.r_map, nullptr) << c.what;
  }
}

// A lookup follows a chain no further than there are symbols: a table
// whose chains came to loop after it was loaded is reported, not walked for
// ever.
TEST_F(LinkElf, ALookupStopsOnAChainThatLoops) {
  linker_file_t lf = nullptr;
  ASSERT_EQ(load(&lf), 0);
  auto *ef = reinterpret_cast<elf_file_t>(lf);
  ASSERT_EQ(ef->nbuckets, 3u);
  ASSERT_EQ(ef->buckets[1], 4u);
  auto *chains = const_cast<Elf32_Word *>(ef->chains);
  const Elf32_Word saved = chains[1];
  chains[1] = 4;  // 4, 3, 1, 4, ...
  c_linker_sym_t sym = nullptr;
  console_capture_begin();
  EXPECT_EQ(LINKER_LOOKUP_SYMBOL(lf, "absent", &sym), ENOENT);  // hashes to bucket 1
  EXPECT_EQ(console_capture_end(), "link_elf_lookup_symbol: corrupt symbol table\n");
  chains[1] = saved;
  EXPECT_EQ(LINKER_LOOKUP_SYMBOL(lf, "absent", &sym), ENOENT);
}

// A file with a symbol count but no table of them answers no address.
TEST_F(LinkElf, SearchWithoutATableFindsNothing) {
  linker_file_t lf = nullptr;
  ASSERT_EQ(load(&lf), 0);
  auto *ef = reinterpret_cast<elf_file_t>(lf);
  const Elf32_Sym *saved = ef->ddbsymtab;
  ef->ddbsymtab = nullptr;
  c_linker_sym_t sym = reinterpret_cast<c_linker_sym_t>(1);
  long diff = 0;
  EXPECT_EQ(LINKER_SEARCH_SYMBOL(lf, ef->address + 16, &sym, &diff), 0);
  EXPECT_EQ(sym, nullptr);
  ef->ddbsymtab = saved;
}

TEST_F(LinkElf, KernelFilesTakeNoCopiesOrUnknownTypes) {
  uint32_t place[2] = {0, 0};
  struct {
    int type;
    const char *message;
  } cases[] = {{R_386_COPY, "kldload: unexpected R_COPY relocation\n"},
               {R_386_JMP_SLOT, "kldload: unexpected relocation type 7\n"},
               {42, "kldload: unexpected relocation type 42\n"}};
  auto lookup = [](linker_file_t, Elf32_Word, int) -> uintptr_t { return 0x1000; };
  for (auto &c : cases) {
    Elf32_Rel rel = {0, static_cast<Elf32_Word>(1 << 8 | c.type)};
    console_capture_begin();
    EXPECT_EQ(elf_reloc(nullptr, reinterpret_cast<uintptr_t>(place), &rel, ELF_RELOC_REL, lookup), -1);
    EXPECT_EQ(console_capture_end(), c.message);
    EXPECT_EQ(elf_reloc_local(nullptr, reinterpret_cast<uintptr_t>(place), &rel, ELF_RELOC_REL, lookup), 0);
  }
  // The explicit addend form, and a lookup that finds nothing.
  Elf32_Rela rela = {4, 1 << 8 | R_386_32, 0x10};
  EXPECT_EQ(elf_reloc(nullptr, reinterpret_cast<uintptr_t>(place), &rela, ELF_RELOC_RELA, lookup), 0);
  EXPECT_EQ(place[1], 0x1010u);
  auto none = [](linker_file_t, Elf32_Word, int) -> uintptr_t { return 0; };
  EXPECT_EQ(elf_reloc(nullptr, reinterpret_cast<uintptr_t>(place), &rela, ELF_RELOC_RELA, none), -1);
}

TEST_F(LinkElf, PreloadRecordsAreChecked) {
  // Records: a name, a type and the listed items.
  struct Case {
    const char *type;
    bool items;
    int error;
  } cases[] = {{"elf obj module", true, EFTYPE}, {"elf module", false, EINVAL}};
  for (auto &c : cases) {
    std::vector<uint32_t> w;
    auto text = [&](uint32_t type, const std::string &s) {
      w.push_back(type);
      w.push_back(static_cast<uint32_t>(s.size() + 1));
      std::string p = s;
      p.resize((s.size() + 4) & ~size_t{3}, '\0');
      for (size_t i = 0; i < p.size(); i += 4) {
        uint32_t x;
        memcpy(&x, p.data() + i, 4);
        w.push_back(x);
      }
    };
    text(MODINFO_NAME, "p.ko");
    text(MODINFO_TYPE, c.type);
    if (c.items) {
      for (uint32_t t : {uint32_t{MODINFO_ADDR}, uint32_t{MODINFO_SIZE}, uint32_t{MODINFO_METADATA | MODINFOMD_DYNAMIC}}) {
        w.push_back(t);
        w.push_back(4);
        w.push_back(0x1000);
      }
    }
    w.push_back(MODINFO_END);
    w.push_back(0);
    preload_metadata = reinterpret_cast<caddr_t>(w.data());
    preload_metadata_end = reinterpret_cast<caddr_t>(w.data() + w.size());
    linker_file_t lf = nullptr;
    EXPECT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "p.ko", &lf), c.error) << c.type;
    EXPECT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "q.ko", &lf), ENOENT);
    preload_metadata = nullptr;
  }
}

// Starting the ELF class puts the running kernel at the head of the
// debugger's chain; the case takes it out again, leaving the chain as the
// other cases' kernel file (of the test class) has it.
class LinkElfKernel : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = r_debug; }
  void TearDown() override { r_debug = saved_; }
  struct r_debug saved_ = {};
};

// The running kernel's own file answers with the kernel's exported symbols,
// through the same dynamic section a module's lookups read.
TEST_F(LinkElfKernel, RunningKernelResolvesItsOwnSymbols) {
  if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  eventhandler_init(nullptr);
  module_init(nullptr);
  linker_init(nullptr);
  link_elf_init(nullptr);
  ASSERT_NE(linker_kernel_file, nullptr);
  EXPECT_EQ(linker_file_class(linker_kernel_file), &link_elf_class);
  struct {
    const char *name;
    uintptr_t want;  // 0: not exported
  } cases[] = {
      {"linker_make_file", reinterpret_cast<uintptr_t>(&linker_make_file)},
      {"linker_kernel_file", reinterpret_cast<uintptr_t>(&linker_kernel_file)},
      {"link_elf_class", reinterpret_cast<uintptr_t>(&link_elf_class)},
      {"securelevel", reinterpret_cast<uintptr_t>(&securelevel)},
      {"no_such_kernel_symbol", 0},
      {"", 0},
  };
  for (auto &c : cases) EXPECT_EQ(linker_file_lookup_symbol(linker_kernel_file, c.name, 0), c.want) << c.name;
  // The values fit the 32-bit fields of the tables, as on i386.
  EXPECT_LT(reinterpret_cast<uintptr_t>(&linker_make_file), uintptr_t(1) << 32);
  // Sizes and kinds come with the values.
  c_linker_sym_t sym;
  ASSERT_EQ(LINKER_LOOKUP_SYMBOL(linker_kernel_file, "securelevel", &sym), 0);
  linker_symval_t val;
  ASSERT_EQ(LINKER_SYMBOL_VALUES(linker_kernel_file, sym, &val), 0);
  EXPECT_STREQ(val.name, "securelevel");
  EXPECT_EQ(val.size, sizeof securelevel);
}

}  // namespace
