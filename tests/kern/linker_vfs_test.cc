// The kernel linker loading files from the file system: the search path
// (kern.module_path) and its hint files, suffixes, links and non-regular
// names, through lookup and the vnode calls on the test file system, with
// a real i386 module as the file. Every vnode reference and lock taken is
// given back, loaded or not.

#include <string>

#include "linker/linker_kernel.h"
#include "namei_fixture.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/vnode.h"

namespace {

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
    linker_kernel::start();
    bytes = linker_kernel::module_bytes();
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
