// The kernel linker loading files from the file system: the search path
// (kern.module_path) and its hint files, suffixes, links and non-regular
// names, through lookup and the vnode calls on the test file system, with
// a real i386 module as the file. Every vnode reference and lock taken is
// given back, loaded or not.

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "namei_fixture.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/link_elf.h"
#include "sys/linker.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/vnode.h"

namespace {

// The running kernel as a linker file whose only symbols are the two the
// module refers to.
uint32_t ext_data_word;
std::map<std::string, uintptr_t> kernel_syms = {{"ext_data", reinterpret_cast<uintptr_t>(&ext_data_word)},
                                               {"ext_func", 0x12345678}};
int k_lookup_symbol(linker_file_t, const char *name, c_linker_sym_t *sym) {
  auto it = kernel_syms.find(name);
  if (it == kernel_syms.end()) return ENOENT;
  *sym = &*it;
  return 0;
}
int k_symbol_values(linker_file_t, c_linker_sym_t sym, linker_symval_t *val) {
  auto *e = static_cast<const std::pair<const std::string, uintptr_t> *>(sym);
  *val = {e->first.c_str(), e->second, 4};
  return 0;
}
int k_search_symbol(linker_file_t, uintptr_t addr, c_linker_sym_t *sym, long *diff) {
  *sym = nullptr;
  *diff = static_cast<long>(addr);
  return 0;
}
void k_unload(linker_file_t) {}
int k_none(linker_class_t, const char *, linker_file_t *) { return ENOENT; }
int k_finish(linker_file_t) { return 0; }
int k_lookup_set(linker_file_t, const char *, void ***, void ***, int *) { return ENOENT; }
int k_each(linker_file_t, linker_function_name_callback_t, void *) { return 0; }
const struct kobj_method_entry kernel_methods[] = {
    KOBJMETHOD(linker_lookup_symbol, k_lookup_symbol),
    KOBJMETHOD(linker_symbol_values, k_symbol_values),
    KOBJMETHOD(linker_search_symbol, k_search_symbol),
    KOBJMETHOD(linker_unload, k_unload),
    KOBJMETHOD(linker_load_file, k_none),
    KOBJMETHOD(linker_link_preload, k_none),
    KOBJMETHOD(linker_link_preload_finish, k_finish),
    KOBJMETHOD(linker_lookup_set, k_lookup_set),
    KOBJMETHOD(linker_each_function_name, k_each),
    KOBJMETHOD_END,
};
struct kobj_class kernel_class = {"kernel", kernel_methods, sizeof(struct linker_file), nullptr, 0, nullptr};

std::string module_bytes() {
  std::ifstream in(ELF_MODULE_PATH, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A hint file naming `file` as the provider of module `mod` at `ver`.
std::string hints(const std::string &mod, int ver, const std::string &file) {
  std::string h;
  auto put32 = [&](uint32_t v) { h.append(reinterpret_cast<char *>(&v), 4); };
  put32(LINKER_HINTS_VERSION);
  std::string r;
  size_t at = h.size() + 4;  // where the record's type word lies in the file
  auto rput32 = [&](uint32_t v) { r.append(reinterpret_cast<char *>(&v), 4); };
  rput32(MDT_VERSION);
  r += static_cast<char>(mod.size());
  r += mod;
  while ((at + r.size()) % 4) r += '\0';
  rput32(static_cast<uint32_t>(ver));
  r += static_cast<char>(file.size());
  r += file;
  put32(static_cast<uint32_t>(r.size()));
  return h + r;
}

class LinkerFiles : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    static bool once = [] {
      if (!eventhandler_lists_initted) eventhandler_init(nullptr);
      module_init(nullptr);
      linker_init(nullptr);
      linker_add_class(&link_elf_class);
      linker_add_class(&kernel_class);
      linker_kernel_file = linker_make_file("kernel", &kernel_class);
      return true;
    }();
    (void)once;
    bytes = module_bytes();
    ASSERT_GT(bytes.size(), 1000u);
    saved_root = rootvnode;
    rootvnode = root;
    strcpy(saved_path, linker_path);
    mkdir("boot");
    mkdir("boot/kernel");
    mkdir("mods");
    mkfile("boot/kernel/m.ko", bytes);
    mkfile("boot/kernel/text", "not a kernel file\n");
  }
  void TearDown() override {
    rootvnode = saved_root;
    strcpy(linker_path, saved_path);
    NameiTest::TearDown();
  }
  std::string bytes;
  struct vnode *saved_root = nullptr;
  char saved_path[MAXPATHLEN];
};

TEST_F(LinkerFiles, ModulesAndFilesAreFoundThroughTheSearchPath) {
  mklink("mods/l.ko", "/boot/kernel/m.ko");
  mkdir("mods/d.ko");
  mkdir("mods/m.ko");  // a directory of the name: not a file to load
  mkfile("mods/linker.hints", hints("netm", 1, "l.ko"));
  struct {
    const char *what;
    const char *path;     // kern.module_path
    const char *kld;      // a file name, or
    const char *module;   // a module name
    int error;
    const char *loaded;   // the path of the file loaded
  } cases[] = {
      {"a module name tries the name with .ko", "/boot/kernel", nullptr, "m", 0, "/boot/kernel/m.ko"},
      {"a file name is searched in every directory", "/nowhere;/boot/kernel", "m.ko", nullptr, 0,
       "/boot/kernel/m.ko"},
      {"a directory of the name is passed over", "/mods;/boot/kernel", nullptr, "m", 0, "/boot/kernel/m.ko"},
      {"a link is followed", "/mods", "l.ko", nullptr, 0, "/mods/l.ko"},
      {"the hint file names the module's file", "/mods/", nullptr, "netm", 0, "/mods/l.ko"},
      {"a full path is used as it stands", "/nowhere", "/boot/kernel/m.ko", nullptr, 0, "/boot/kernel/m.ko"},
      {"nothing of the name", "/boot/kernel;/mods", nullptr, "none", ENOENT, nullptr},
      {"only a directory of the name", "/mods", "d.ko", nullptr, ENOENT, nullptr},
      {"a file that is no kernel file", "/boot/kernel", "text", nullptr, ENOEXEC, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    strcpy(linker_path, c.path);
    auto before = usecounts();
    linker_file_t lf = nullptr;
    EXPECT_EQ(linker_load_module(c.kld, c.module, nullptr, nullptr, &lf), c.error);
    EXPECT_EQ(usecounts(), before);
    EXPECT_EQ(locked_vnodes(), 0);
    EXPECT_FALSE(mtx_owned(&Giant));
    if (c.loaded == nullptr) {
      EXPECT_EQ(lf, nullptr);
      continue;
    }
    ASSERT_NE(lf, nullptr);
    EXPECT_STREQ(lf->pathname, c.loaded);
    int count = 0;
    EXPECT_EQ(linker_file_lookup_set(lf, "demo_set", nullptr, nullptr, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
  }
}

// Before the root is mounted a module name finds nothing, without a lookup.
TEST_F(LinkerFiles, NoModuleSearchBeforeTheRootIsMounted) {
  rootvnode = nullptr;
  strcpy(linker_path, "/boot/kernel");
  int lookups = fs->lookups;
  linker_file_t lf = nullptr;
  EXPECT_EQ(linker_load_module(nullptr, "m", nullptr, nullptr, &lf), ENOENT);
  EXPECT_EQ(fs->lookups, lookups);
}

}  // namespace
