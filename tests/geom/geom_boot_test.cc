// The storage classes as a booted kernel registers them: init is a hosted
// program of this binary that looks each class's module up by name through
// the module system call and reports what it found.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 42;
constexpr int32_t kMmap = 197, kModfind = 303;
constexpr int32_t kReport = 210, kEnd = 211;

constexpr uint32_t kPage = 0x20000000;  // the program's page of words
constexpr uint32_t kName = kPage, kLabel = kPage + 0x100;

// The module record of every storage class, by the name it registers.
constexpr const char *kClassModules[] = {"g_md",  "g_dev",   "g_disk", "g_gpt", "g_vfs",
                                         "g_mirror", "g_class", "g_bsd", "g_mbr", "g_mbrext"};

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void put(uint32_t at, const char *s) {
  uint32_t n = 0;
  while (s[n] != '\0') n++;
  user_store(at, s, n + 1);
}

// Each name: 1 when modfind finds a module of that name, else -errno.
void modules_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  for (const char *name : kClassModules) {
    put(kName, name);
    int32_t id = usys::call(kModfind, {addr(kName)});
    put(kLabel, name);
    usys::call(kReport, {addr(kLabel), id > 0 ? 1 : id});
  }
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("geommodules", modules_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
SYSINIT(geom_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

TEST(GeomBoot, EveryStorageClassRegistersItsModuleByName) {
  const std::string root = report_boot::root_image("geommodules");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  testboot::remove_image(root);
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  for (const char *name : kClassModules) EXPECT_EQ(r.result(name), 1) << name << "\n" << r.console;
}

}  // namespace
