// The root mount: the candidate strings in their order over the kernel
// environment, the boot device and the boot flags, the parsing of a root
// string, the console dialogue, the holds of drivers, the final panic; and
// devfs, first the provisional root and then mounted on the new root's /dev.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "leak_check.h"
#include "env/kenv_names.h"
#include "mount_fixture.h"
#include "sys/kernel.h"
#include "sys/kenv.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

extern char *kern_envp;
extern "C" int halvern_printf(const char *fmt, ...);  // the kernel's console output
extern "C" void init_dynamic_kenv(void *);

namespace {
std::deque<std::string> console_lines;  // what the operator types
int waitidle_calls;
time_t time_base = -1;
std::string bootdev_root;  // what the boot device names; empty: nothing
}  // namespace

extern "C" void __wrap_halvern_gets(char *buf, size_t size, int) {
  std::string line = console_lines.empty() ? "" : console_lines.front();
  if (!console_lines.empty()) console_lines.pop_front();
  strlcpy(buf, line.c_str(), size);
  halvern_printf("%s\n", line.c_str());  // the echo
}
extern "C" void __wrap_g_waitidle(void) { waitidle_calls++; }
extern "C" void __wrap_g_dev_print(void) { halvern_printf("md0 ad0\n"); }
extern "C" void __wrap_inittodr(time_t base) { time_base = base; }
extern "C" int __wrap_pavrin_set_rootdev_to_bootdev(char *buf, size_t size) {
  if (bootdev_root.empty()) return 0;
  strlcpy(buf, bootdev_root.c_str(), size);
  return 1;
}

namespace {

class RootMount : public MountFixture {
 protected:
  void SetUp() override {
    MountFixture::SetUp();
    static char empty_env[2] = {};
    static bool once = [] {
      kern_envp = empty_env;
      init_dynamic_kenv(nullptr);
      return true;
    }();
    (void)once;
    stand_in("devfs");
    stand_in("cd9660", true);
    stand_in("ufs", true);
    judge_from = true;
    // The root mount starts from an empty mount list.
    mtx_lock(&mountlist_mtx);
    mountlist.remove(&fs->mnt);
    mtx_unlock(&mountlist_mtx);
    boothowto = 0;
    rootdevnames[0] = rootdevnames[1] = nullptr;
    console_lines.clear();
    bootdev_root.clear();
    (void)kern_unsetenv("vfs.root.mountfrom");
    time_base = -1;
    take_kout();
  }
  void TearDown() override {
    (void)kern_unsetenv("vfs.root.mountfrom");
    unmount_all();
    mtx_lock(&mountlist_mtx);
    mountlist.insert_tail(&fs->mnt);
    mtx_unlock(&mountlist_mtx);
    MountFixture::TearDown();
    rootvnode = nullptr;
  }
  // The candidates the routine tried, in order.
  static std::vector<std::string> tried(const std::string &out) {
    std::vector<std::string> v;
    const std::string key = "Trying to mount root from ";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
      size_t end = out.find('\n', at);
      v.push_back(out.substr(at + key.size(), end - at - key.size()));
    }
    return v;
  }
  struct mount *first_mount() {
    mtx_guard g(&mountlist_mtx);
    return mountlist.first();
  }
};

TEST_F(RootMount, CandidatesAreTriedInTheSystemsOrder) {
  struct Case {
    const char *what;
    const char *env;            // vfs.root.mountfrom, or null
    const char *bootdev;        // the boot device's root string, or ""
    const char *rootdev0;       // what a driver named
    uint32_t howto;
    std::vector<std::string> accept;
    std::vector<std::string> tried;
    const char *mounted;        // "type:from" of the root, or null
  } cases[] = {
      {"the memory disk's CD image comes before the boot device", "cd9660:/dev/md0", "ufs:/dev/ad0s1a",
       "ufs:/dev/md0", 0, {"cd9660:/dev/md0", "ufs:/dev/ad0s1a"}, {"cd9660:/dev/md0"}, "cd9660:/dev/md0"},
      {"another loader value comes after the boot device", "ufs:/dev/da0", "ufs:/dev/ad0s1a", nullptr, 0,
       {"ufs:/dev/da0"}, {"ufs:/dev/ad0s1a", "ufs:/dev/da0"}, "ufs:/dev/da0"},
      {"a failed CD image is tried again as the loader's value", "cd9660:/dev/md0", "", "ufs:/dev/md0", 0,
       {"ufs:/dev/md0"}, {"cd9660:/dev/md0", "cd9660:/dev/md0", "ufs:/dev/md0"}, "ufs:/dev/md0"},
      {"a driver's name with no loader value", nullptr, "", "ufs:/dev/md0", 0, {"ufs:/dev/md0"},
       {"ufs:/dev/md0"}, "ufs:/dev/md0"},
      {"a type alone names root_device", "ufs", "", nullptr, 0, {"ufs:root_device"}, {"ufs"}, "ufs:root_device"},
      {"a 14-character type and an unknown one fail; the next follows", "abcdefghijklmn:/dev/x", "nofs:/dev/y",
       "ufs:/dev/md0", 0, {"ufs:/dev/md0"}, {"nofs:/dev/y", "abcdefghijklmn:/dev/x", "ufs:/dev/md0"},
       "ufs:/dev/md0"},
      {"a root on a CD", nullptr, "", "ufs:/dev/md0", RB_CDROM, {"cd9660:acd0"}, {"cd9660:cd0", "cd9660:acd0"},
       "cd9660:acd0"},
      {"an upper-case type does not convert", "UFS:/dev/md0", "", "ufs:/dev/md0", 0, {"ufs:/dev/md0"},
       {"UFS:/dev/md0", "ufs:/dev/md0"}, "ufs:/dev/md0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env != nullptr) ASSERT_EQ(kern_setenv("vfs.root.mountfrom", c.env), 0);
    bootdev_root = c.bootdev;
    rootdevnames[0] = c.rootdev0;
    boothowto = c.howto;
    accept = c.accept;
    froms_seen.clear();
    mtx_lock(&Giant);
    vfs_mountroot();
    mtx_unlock(&Giant);
    std::string out = take_kout();
    EXPECT_EQ(tried(out), c.tried) << out;
    struct mount *root = first_mount();
    EXPECT_EQ(froms_seen.back(), c.mounted);
    EXPECT_EQ(root->mnt_flag & (MF_READ_ONLY | MF_ROOTFS), uint32_t{MF_READ_ONLY | MF_ROOTFS});
    EXPECT_STREQ(root->mnt_stat.f_mntonname, "/");
    EXPECT_EQ(root->mnt_vnodecovered, nullptr);
    EXPECT_EQ(rootvnode, root_of(root));
    EXPECT_EQ(fdp()->fd_curdir, rootvnode);
    EXPECT_EQ(fdp()->fd_rootdir, rootvnode);
    EXPECT_EQ(time_base, 0);  // no mount wrote yet
    EXPECT_EQ(waitidle_calls > 0, true);
    unmount_all();
    (void)kern_unsetenv("vfs.root.mountfrom");
  }
}

TEST_F(RootMount, DevfsIsTheFirstRootAndEndsOnTheNewRootsDev) {
  rootdevnames[0] = "ufs:/dev/md0";
  accept = {"ufs:/dev/md0"};
  struct mount *devfs = nullptr;
  struct vnode *devfs_root = nullptr;
  // While the candidates are tried, devfs is the root with a "dev" link to
  // itself.
  std::function<void()> check = [&] {
    if (types_seen.back() != "ufs") {  // devfs's own mount comes first
      during_mount = check;
      return;
    }
    devfs = first_mount();
    devfs_root = rootvnode;
    EXPECT_STREQ(devfs->mnt_vfc->vfc_name, "devfs");
    EXPECT_EQ(root_of(devfs), rootvnode);
    struct nameidata nd;
    NDINIT(&nd, LOOKUP, CN_LOCK_LEAF, SEG_SYS, "/dev", td());
    ASSERT_EQ(namei(&nd), 0);
    EXPECT_EQ(nd.ni_vp->v_type, VLNK);
    NDFREE(&nd, 0);
  };
  during_mount = check;
  mtx_lock(&Giant);
  vfs_mountroot();
  mtx_unlock(&Giant);
  EXPECT_EQ(take_kout(), "Trying to mount root from ufs:/dev/md0\n");
  ASSERT_NE(devfs, nullptr);
  struct mount *root = first_mount();
  ASSERT_NE(root, devfs);
  EXPECT_EQ(devfs_root->v_mountedhere, nullptr);  // nothing is mounted on devfs any more
  EXPECT_EQ(devfs_root->v_iflag & VI_MOUNT, 0u);
  // devfs is mounted on the root's /dev, the last of the list.
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, SEG_SYS, "/dev", td());
  ASSERT_EQ(namei(&nd), 0);
  EXPECT_EQ(nd.ni_vp, devfs_root);
  NDFREE(&nd, 0);
  ASSERT_NE(devfs->mnt_vnodecovered, nullptr);
  EXPECT_EQ(devfs->mnt_vnodecovered->v_mountedhere, devfs);
  EXPECT_EQ(devfs->mnt_vnodecovered->v_mount, root);
  {
    mtx_guard g(&mountlist_mtx);
    EXPECT_EQ(mountlist.last(), devfs);
  }
  EXPECT_EQ(lockstatus(&devfs->mnt_lock, nullptr), 0);  // no longer busy
  // The provisional link is gone.
  NDINIT(&nd, LOOKUP, 0, SEG_SYS, "/dev/dev", td());
  EXPECT_EQ(namei(&nd), ENOENT);
}

TEST_F(RootMount, ANewRootWithoutDevKeepsDevfsOffTheList) {
  stand_in("nodevfs");
  rootdevnames[0] = "nodevfs:/dev/md0";
  accept = {"nodevfs:/dev/md0"};
  {
    // Without a /dev on the new root devfs stays unmounted for the system's
    // life, with its record, root and link: by design, not a leak.
    leak_check::unreported_allocations devfs_left_unmounted;
    mtx_lock(&Giant);
    vfs_mountroot();
    mtx_unlock(&Giant);
  }
  EXPECT_EQ(take_kout(),
            "Trying to mount root from nodevfs:/dev/md0\n"
            "Lookup of /dev for devfs, error: 2\n");
  mtx_guard g(&mountlist_mtx);
  for (struct mount *mp : iterate(mountlist)) EXPECT_STRNE(mp->mnt_vfc->vfc_name, "devfs");
}

TEST_F(RootMount, TheConsoleDialogueListsDisksGivesUpOnAnEmptyLineAndMountsWhatIsTyped) {
  boothowto = RB_ASKNAME;
  rootdevnames[0] = "ufs:/dev/md0";
  accept = {"ufs:/dev/ad0s1a"};
  console_lines = {"?", "nofs:x", "ufs:/dev/ad0s1a"};
  mtx_lock(&Giant);
  vfs_mountroot();
  mtx_unlock(&Giant);
  const std::string menu =
      "\nManual root filesystem specification:\n"
      "  <fstype>:<device>  Mount <device> using filesystem <fstype>\n"
      "                       eg. ufs:ad0s1a\n"
      "  ?                  List valid disk boot devices\n"
      "  <empty line>       Abort manual input\n"
      "\nmountroot> ";
  EXPECT_EQ(take_kout(), menu + "?\n" + "\nList of GEOM managed disk devices:\n  md0 ad0\n" + menu + "nofs:x\n" +
                             "Trying to mount root from nofs:x\n" + menu + "ufs:/dev/ad0s1a\n" +
                             "Trying to mount root from ufs:/dev/ad0s1a\n");
  unmount_all();

  // Given up: the other candidates follow, and the dialogue is not offered
  // again at the end.
  console_lines = {""};
  accept = {"ufs:/dev/md0"};
  mtx_lock(&Giant);
  vfs_mountroot();
  mtx_unlock(&Giant);
  std::string out = take_kout();
  EXPECT_EQ(tried(out), std::vector<std::string>{"ufs:/dev/md0"});
  EXPECT_EQ(out.find("mountroot> "), out.rfind("mountroot> "));
}

TEST_F(RootMount, AHoldIsAnnouncedEverySecondUntilReleased) {
  rootdevnames[0] = "ufs:/dev/md0";
  accept = {"ufs:/dev/md0"};
  struct root_hold_token *h = root_mount_hold("test");
  int waits = 0;
  // Each time the routine sleeps, nothing else can run: the sleep times out
  // after its second, unless the third wait releases the hold.
  static int *waitsp;
  static struct root_hold_token *held;
  waitsp = &waits;
  held = h;
  kernel_threads_on_idle([] {
    if (++*waitsp == 3) root_mount_rel(held);
  });
  mtx_lock(&Giant);
  vfs_mountroot();
  mtx_unlock(&Giant);
  kernel_threads_on_idle(nullptr);
  EXPECT_EQ(waits, 3);
  std::string out = take_kout();
  const std::string line = "Root mount waiting for: test\n";
  EXPECT_EQ(out.substr(0, 3 * line.size()), line + line + line);
  EXPECT_EQ(tried(out), std::vector<std::string>{"ufs:/dev/md0"});
}

using RootMountDeath = RootMount;
TEST_F(RootMountDeath, NothingMountingEndsInThePanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  console_lines = {""};
  EXPECT_DEATH(
      {
        mtx_lock(&Giant);
        vfs_mountroot();
      },
      "panic: Root mount failed, startup aborted\\.");
}

}  // namespace
