// The root's way: an image the loader preloaded becomes md0, and the
// ISO 9660 mount reads it through md0's device node; a file comes back as
// the host wrote it. The memory disk's unit thread is a kernel process the
// driver makes.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>

#include "cd9660_image.h"
#include "dev/md/md.h"
#include "iso_fixture.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/buf.h"
#include <sys/stat.h>

extern struct g_class g_md_class;

class MdRoot : public IsoMount {
 public:
  void SetUp() override {
    IsoMount::SetUp();
    static bool loaded;
    if (!loaded) {
      ASSERT_EQ(load(&g_md_class), 0);
      loaded = true;
    }
  }
  void TearDown() override {
    md_ioctl d = {};
    d.md_unit = 0;
    (void)status_dev->si_devsw->d_ioctl(status_dev, MDIOCDETACH, reinterpret_cast<caddr_t>(&d), 0, &main_.td);
    run_all();
    IsoMount::TearDown();
  }
};

namespace {

TEST_F(MdRoot, APreloadedImageMountsThroughMd0) {
  if (!isotest::have_xorriso()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  std::string text;
  for (int i = 0; i < 5000; i++) text += "line " + std::to_string(i) + "\n";
  std::vector<uint8_t> iso = isotest::xorriso_image({"-R"}, [&](const std::string &d) {
    mkdir((d + "/etc").c_str(), 0755);
    std::ofstream(d + "/etc/motd") << text;
  });
  ASSERT_FALSE(iso.empty());
  // The loader leaves the image at a 32-bit address.
  void *image = mmap(nullptr, iso.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(image, MAP_FAILED);
  std::memcpy(image, iso.data(), iso.size());
  md_preloaded(static_cast<u_char *>(image), iso.size());
  run_all();
  struct mount *mp;
  ASSERT_EQ(mount({}, &mp, MF_READ_ONLY, "md0"), 0);
  struct vnode *vp = walk(mp, "etc/motd");
  ASSERT_NE(vp, nullptr);
  EXPECT_TRUE(read_all(vp, 4096) == text);
  vput(vp);
  unmount(mp);
  munmap(image, iso.size());
}

}  // namespace
