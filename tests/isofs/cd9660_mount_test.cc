// ISO 9660 mounts of xorriso images through the device node of a test disk:
// the descriptor choices, the mount options, the vnode operations and what
// a read through the disk gives back.

#include <gtest/gtest.h>

#include <fstream>

#include "cd9660_image.h"
#include "iso_fixture.h"
#include "isofs/cd9660/iso.h"
#include "sys/errno.h"

using namespace isotest;

namespace {

std::vector<uint8_t> rr_joliet;

class Cd9660Mount : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    if (!have_xorriso()) return;
    rr_joliet = xorriso_image({"-R", "-J"}, [](const std::string &d) {
      std::ofstream(d + "/README") << "hello\n";
    });
  }
  void SetUp() override {
    IsoMount::SetUp();
    if (rr_joliet.empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  }
};

TEST_F(Cd9660Mount, MountsReadsAndUnmounts) {
  disk(rr_joliet);
  struct mount *mp;
  ASSERT_EQ(mount({}, &mp), 0) << take_kout();
  struct vnode *vp = walk(mp, "README");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(read_all(vp), "hello\n");
  vput(vp);
  unmount(mp);
}

}  // namespace
