// Mount services: busying against unmount, file-system ids, administering
// a mount, timestamps and file revisions, disk vnodes and vfs.ctl.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "kmem_hooks.h"
#include "vfs_fixture.h"
#include "sys/namei.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"

namespace {

class MountServices : public VfsTest {};

TEST_F(MountServices, BusyHoldersShareTheLockAndUnmountTurnsThemAway) {
  struct mount *mp = new_mount();
  // The second hold, taken with LK_NOWAIT while the first is still in place, succeeds because
  // busying takes the mount's lock shared.
  ASSERT_EQ(vfs_busy(mp, 0, nullptr, curthread), 0);
  ASSERT_EQ(vfs_busy(mp, LK_NOWAIT, nullptr, curthread), 0);
  EXPECT_EQ(lockcount(&mp->mnt_lock), 2);
  EXPECT_EQ(mp->mnt_ref, 0u);  // the busy reference is gone once the lock is held
  vfs_unbusy(mp, curthread);
  vfs_unbusy(mp, curthread);
  EXPECT_EQ(lockstatus(&mp->mnt_lock, nullptr), 0);

  // During an unmount: no-wait fails at once, keeping the caller's mutex.
  struct mtx caller;
  mtx_init(&caller, "caller", nullptr, MTX_DEF);
  // Raising the flag by hand plays the part of an unmount in progress, so the test itself decides
  // when that unmount ends.
  mp->mnt_kern_flag |= MK_UNMOUNT;
  mtx_lock(&caller);
  EXPECT_EQ(vfs_busy(mp, LK_NOWAIT, &caller, curthread), ENOENT);
  EXPECT_TRUE(mtx_owned(&caller));
  mtx_unlock(&caller);
  EXPECT_EQ(mp->mnt_ref, 0u);
  EXPECT_FALSE(mp->mnt_kern_flag & MK_UNMOUNT_WAIT);

  // A waiting caller sleeps until the unmount ends, without its mutex, and
  // still fails.
  int r = -1;
  bool held_after = false;
  // The thread writes r and held_after through references to this stack frame, so it has to finish
  // before the test returns; the check of k->done below shows that it has.
  kthread *k = spawn(100, [&] {
    mtx_lock(&caller);
    r = vfs_busy(mp, 0, &caller, curthread);
    held_after = mtx_owned(&caller);
    mtx_unlock(&caller);
  });
  run_all();
  // The sleeper waits on the mount's own address, which is the channel the wakeup below uses. It
  // keeps one reference while it sleeps, and MK_UNMOUNT_WAIT tells the unmount that someone must
  // be woken.
  EXPECT_EQ(k->td.td_wchan, mp);
  EXPECT_STREQ(k->td.td_wmesg, "vfs_busy");
  EXPECT_TRUE(mp->mnt_kern_flag & MK_UNMOUNT_WAIT);
  EXPECT_EQ(mp->mnt_ref, 1u);
  EXPECT_FALSE(mtx_owned(&caller));
  mtx_lock(&caller);  // free while it sleeps
  mtx_unlock(&caller);
  mp->mnt_kern_flag &= ~MK_UNMOUNT;
  wakeup(mp);  // what destroy does for MK_UNMOUNT_WAIT
  run_all();
  EXPECT_TRUE(k->done);
  // The flag is already clear when the thread runs again, yet the result is ENOENT: having slept
  // through an unmount, vfs_busy does not go on to take the lock.
  EXPECT_EQ(r, ENOENT);
  EXPECT_TRUE(held_after);
  EXPECT_EQ(mp->mnt_ref, 0u);
  mtx_destroy(&caller);
  destroy_mount(mp);
}

TEST_F(MountServices, NewFileSystemIdsSkipMountedOnes) {
  conf.vfc_typenum = 3;
  struct mount *a = new_mount("/a"), *b = new_mount("/b");
  mntid_base = 0x0102;
  // With type 3 and the counter at 0x0102, the bytes are 03, 01, ff and 02. The second word
  // repeats the type, and the counter is left one past the value used.
  vfs_getnewfsid(a);
  // Bytes from the top: the type, the counter's high byte, 0xff, its low byte.
  EXPECT_EQ(static_cast<uint32_t>(a->mnt_stat.f_fsid.val[0]), 0x0301ff02u);
  EXPECT_EQ(a->mnt_stat.f_fsid.val[1], 3);
  EXPECT_EQ(mntid_base, 0x0103);
  publish(a);
  EXPECT_EQ(vfs_getvfs(&a->mnt_stat.f_fsid), a);
  struct fsid other = {{0x0301ff02, 4}};
  EXPECT_EQ(vfs_getvfs(&other), nullptr);  // both words must match

  mntid_base = 0x0102;  // the next candidate is taken by a
  // The counter was set back, so the first candidate is 0x0301ff02 again. Mount a is published
  // with that id, so the search moves on to 0x0103, builds 0x0301ff03 and leaves the counter at
  // 0x0104.
  vfs_getnewfsid(b);
  EXPECT_EQ(static_cast<uint32_t>(b->mnt_stat.f_fsid.val[0]), 0x0301ff03u);
  EXPECT_EQ(mntid_base, 0x0104);

  mntid_base = 0xffff;  // the counter wraps
  // From 0xffff the two counter bytes are ff and ff, which gives 0x03ffffff; the 16-bit counter
  // then goes round to 0.
  vfs_getnewfsid(b);
  EXPECT_EQ(static_cast<uint32_t>(b->mnt_stat.f_fsid.val[0]), 0x03ffffffu);
  EXPECT_EQ(mntid_base, 0);
  destroy_mount(a);
  destroy_mount(b);
}

TEST_F(MountServices, UserMountsAreAdministeredByTheirMounter) {
  struct ucred other = {};
  other.cr_uid = 1001;
  struct ucred root = {};
  struct {
    bool user_mount;
    struct ucred *mounter, *caller;
    int want;
  } cases[] = {
      {true, &user_cred, &user_cred, 0},
      {true, &user_cred, &other, EPERM},
      {false, &user_cred, &user_cred, EPERM},
      {false, &user_cred, &root, 0},
      {true, &user_cred, &root, 0},
  };
  for (auto &c : cases) {
    // The thread's credential is switched around new_mount: the mount is made as the mounter, and
    // vfs_suser is then asked as the caller. Setting the caller first would make the mount the
    // caller's own.
    main_.td.td_ucred = c.mounter;
    struct mount *mp = new_mount();
    if (c.user_mount) mp->mnt_flag |= MF_USER;
    main_.td.td_ucred = c.caller;
    EXPECT_EQ(vfs_suser(mp, curthread), c.want) << c.caller->cr_uid;
    destroy_mount(mp);
  }
}

TEST_F(MountServices, TimestampsFollowThePrecisionSetting) {
  int precision = 0;
  size_t len = sizeof precision;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "vfs.timestamp_precision", &precision, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(precision, 0);
  // 7 lies past the settings 0 to 3 and must still yield a well-formed time. The fields of ts
  // start at -1, so one that vfs_timestamp left unwritten would break the lower bounds.
  for (int p : {0, 1, 2, 3, 7}) {
    ASSERT_EQ(kernel_sysctlbyname(nullptr, "vfs.timestamp_precision", nullptr, nullptr, &p, sizeof p, nullptr, 0), 0);
    struct timespec ts = {-1, -1};
    vfs_timestamp(&ts);
    EXPECT_GE(ts.tv_sec, 0) << p;
    EXPECT_GE(ts.tv_nsec, 0) << p;
    EXPECT_LT(ts.tv_nsec, 1000000000) << p;
    if (p == 0) EXPECT_EQ(ts.tv_nsec, 0);
    if (p == 2) EXPECT_EQ(ts.tv_nsec % 1000, 0);
  }
  // The setting is a kernel global that outlives the test, so it is put back to the 0 read at the
  // start.
  int zero = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "vfs.timestamp_precision", nullptr, nullptr, &zero, sizeof zero, nullptr, 0),
            0);
  // A revision is the coarse uptime: seconds above, the fraction's top half below.
  struct bintime bt;
  // getbinuptime returns the time kept at the last clock tick, so this reading can equal the one
  // init_va_filerev takes right after it.
  getbinuptime(&bt);
  uint64_t rev = init_va_filerev();
  EXPECT_EQ(rev >> 32, static_cast<uint64_t>(bt.sec));
  EXPECT_EQ(rev & 0xffffffffu, bt.frac >> 32);
}

TEST_F(MountServices, DiskVnodesAreCharacterDevicesOfDiskSwitches) {
  struct cdevsw disk_sw = {}, tty_sw = {};
  disk_sw.d_flags = D_DISK;
  struct cdev disk = {}, tty = {}, gone = {};
  disk.si_devsw = &disk_sw;
  tty.si_devsw = &tty_sw;
  struct vnode vp = {};
  // The vnode's type is judged before its device: VREG with no device gives ENOTBLK, not ENXIO.
  // For a character device, a null device and one with a null si_devsw give ENXIO, and a switch
  // without D_DISK gives ENOTBLK.
  struct {
    enum vtype type;
    struct cdev *dev;
    int want_error;
  } cases[] = {
      {VCHR, &disk, 0}, {VCHR, &tty, ENOTBLK}, {VCHR, &gone, ENXIO},
      {VCHR, nullptr, ENXIO}, {VBLK, &disk, ENOTBLK}, {VREG, nullptr, ENOTBLK},
  };
  for (auto &c : cases) {
    vp.v_type = c.type;
    vp.v_rdev = c.dev;
    int e = -1;
    EXPECT_EQ(vn_isdisk(&vp, &e), c.want_error == 0);
    EXPECT_EQ(e, c.want_error);
    EXPECT_EQ(vn_isdisk(&vp, nullptr), c.want_error == 0);
  }
}

TEST_F(MountServices, CtlForwardsARequestToOneFileSystem) {
  struct mount *mp = new_mount();
  mp->mnt_stat.f_fsid = {{0x0501ff07, 5}};
  publish(mp);
  static char data[6] = "hello";  // a static: its address fits the 32-bit pointer field
  auto request = [&](int32_t vers, struct fsid id, const char *type, uint32_t op) {
    struct vfsidctl vc = {};
    vc.vc_vers = vers;
    vc.vc_fsid = id;
    strncpy(vc.vc_fstypename, type, sizeof vc.vc_fstypename);
    vc.vc_op = op;
    vc.vc_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
    vc.vc_len = sizeof data;
    // A request turned away before it reaches the file system leaves the -1 in place, which the
    // check after the refused requests relies on.
    sysctl_op = -1;
    return kernel_sysctlbyname(nullptr, "vfs.ctl", nullptr, nullptr, &vc, sizeof vc, nullptr, 0);
  };
  // A kernel request reads the operation's data in kernel space.
  EXPECT_EQ(request(2, mp->mnt_stat.f_fsid, "*", 9), EINVAL);
  EXPECT_EQ(request(1, {{1, 2}}, "*", 9), ENOENT);
  EXPECT_EQ(request(1, mp->mnt_stat.f_fsid, "cd9660", 9), EINVAL);
  EXPECT_EQ(sysctl_op, -1);
  EXPECT_EQ(request(1, mp->mnt_stat.f_fsid, "testfs", 9), 0);
  EXPECT_EQ(sysctl_op, 9);
  EXPECT_EQ(sysctl_mount, mp);
  EXPECT_EQ(sysctl_data, std::string("hello", 6));
  EXPECT_EQ(request(1, mp->mnt_stat.f_fsid, "*", 4), 0);
  EXPECT_EQ(sysctl_op, 4);
  destroy_mount(mp);
}

}  // namespace

namespace {

// vaccess picks one class of bits, trying owner, then group, then other, and looks no further: the
// owner of a 0070 file is refused a read even as a member of its group. In the table a refusal
// that involves VADMIN is EPERM and the others are EACCES.
TEST_F(MountServices, AccessByModeBitsAndPrivilege) {
  struct ucred root = {};
  struct {
    const char *what;
    uint16_t mode;
    uint32_t owner;
    int want_access;
    struct ucred *cred;
    int want;
    // Expected to be 1 where ownership and mode bits refuse and the superuser's privilege decides;
    // uid 0 writing its own 0644 file therefore expects 0.
    int privused;
    uint32_t group = 0;  // the file's group; 50 is one of the user's
  } cases[] = {
      {"owner reads 0444", 0444, 1000, VREAD, &user_cred, 0, 0},
      {"owner writes 0444", 0444, 1000, VWRITE, &user_cred, EACCES, 0},
      {"owner appends 0644", 0644, 1000, VAPPEND, &user_cred, 0, 0},
      {"owner administers 0000", 0000, 1000, VADMIN, &user_cred, 0, 0},
      {"owner runs 0644", 0644, 1000, VEXEC, &user_cred, EACCES, 0},
      {"owner runs 0700", 0700, 1000, VEXEC | VREAD, &user_cred, 0, 0},
      {"other administers", 0777, 1, VADMIN, &user_cred, EPERM, 0},
      {"other administers and writes", 0777, 1, VADMIN | VWRITE, &user_cred, EPERM, 0},
      {"other writes 0775", 0775, 1, VWRITE, &user_cred, EACCES, 0},
      {"other reads 0604", 0604, 1, VREAD, &user_cred, 0, 0},
      {"other uses owner bits 0700", 0700, 1, VREAD, &user_cred, EACCES, 0},
      {"member reads 0040", 0040, 1, VREAD, &user_cred, 0, 0, 50},
      {"member writes 0020", 0020, 1, VWRITE | VAPPEND, &user_cred, 0, 0, 50},
      {"member gets group bits only", 0707, 1, VREAD, &user_cred, EACCES, 0, 50},
      {"owner bits win over group bits", 0070, 1000, VREAD, &user_cred, EACCES, 0, 50},
      {"privilege writes 0444", 0444, 1000, VWRITE, &root, 0, 1},
      {"privilege administers", 0444, 1000, VADMIN, &root, 0, 1},
      {"root's own file needs no privilege", 0644, 0, VWRITE, &root, 0, 0},
  };
  for (auto &c : cases) {
    int privused = -1;
    EXPECT_EQ(vaccess(VREG, c.mode, c.owner, c.group, c.want_access, c.cred, &privused), c.want) << c.what;
    EXPECT_EQ(privused, c.privused) << c.what;
    EXPECT_EQ(vaccess(VREG, c.mode, c.owner, c.group, c.want_access, c.cred, nullptr), c.want) << c.what;
  }
}

}  // namespace

namespace {

std::map<std::string, int> unmount_errors;  // by mounted-on name
// Stands in for the file system's unmount and answers with the error listed for the mount's name;
// a name not in the map yields 0, since operator[] adds it with that value.
int unmount_by_name(struct mount *mp, int flags, struct thread *) {
  EXPECT_TRUE(flags & MF_FORCE);
  return unmount_errors[mp->mnt_stat.f_mntonname];
}

TEST_F(MountServices, UnmountAllEmptiesTheListAndNamesTheMountsThatStay) {
  ops.vfs_unmount = unmount_by_name;
  static bool cache = [] {  // an unmount purges the mount's names
    if (desiredvnodes == 0) desiredvnodes = 64;
    nchinit(nullptr);
    return true;
  }();
  (void)cache;
  unmount_errors = {{"/a", 0}, {"/b", EBUSY}, {"/c", EIO}, {"/dev", EIO}};
  struct mount *a = new_mount("/a"), *b = new_mount("/b"), *d = new_mount("/dev"), *c = new_mount("/c");
  strcpy(d->mnt_stat.f_fstypename, "devfs");
  // Read-only: a failed unmount gives a writable mount back its syncer vnode.
  for (struct mount *mp : {a, b, d, c}) mp->mnt_flag |= MF_READ_ONLY, publish(mp);
  take_kout();
  vfs_unmountall();
  EXPECT_TRUE(mountlist.empty());
  // The mounts are published as /a, /b, /dev, /c and the messages come in the reverse order, so
  // the list is worked from its end. EBUSY is printed as a word and EIO as its number; the devfs
  // failure prints nothing.
  EXPECT_EQ(take_kout(), "unmount of /c failed (5)\nunmount of /b failed (BUSY)\n");
  for (struct mount *mp : {b, d, c}) EXPECT_FALSE(mp->mnt_kern_flag & MK_UNMOUNT);
  EXPECT_EQ(conf.vfc_refcount, 3);  // a was destroyed
  for (struct mount *mp : {b, d, c}) destroy_mount(mp);
}

}  // namespace
