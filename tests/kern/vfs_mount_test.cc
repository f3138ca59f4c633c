// The mount record: what allocation fills in, what destruction waits for
// (references with a bounded wait, holds of running walks, writes), the
// invariants it checks, statistics, and the marker walks over the vnode
// list.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kmem_hooks.h"
#include "vfs_fixture.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/reboot.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

class MountRecord : public VfsTest {
 protected:
  // Owns the vnodes made by add_vnodes, in list order. They are deleted in TearDown whether or not
  // they are still linked, so a test takes them off the mount first.
  std::vector<struct vnode *> vnodes;
  // Plain vnodes on the mount's list, as the vnode layer puts them there.
  void add_vnodes(struct mount *mp, int n) {
    for (int i = 0; i < n; i++) {
      auto *vp = new struct vnode();
      vp->v_type = VREG;
      vp->v_mount = mp;
      vnode_mntlist::of(mp->mnt_nvnodelist).insert_tail(vp);
      // The size is kept by hand beside the list. Destruction checks both, so they must change
      // together, under the interlock once other threads can see the mount.
      mp->mnt_nvnodelistsize++;
      vnodes.push_back(vp);
    }
  }
  // Leaves v_mount set. A test that calls this directly must clear it before remove_all, which
  // would otherwise unlink the vnode a second time.
  void remove_vnode(struct mount *mp, struct vnode *vp) {
    vnode_mntlist::of(mp->mnt_nvnodelist).remove(vp);
    mp->mnt_nvnodelistsize--;
  }
  void remove_all(struct mount *mp) {
    MNT_ILOCK(mp);
    for (struct vnode *vp : vnodes)
      if (vp->v_mount == mp) remove_vnode(mp, vp), vp->v_mount = nullptr;
    MNT_IUNLOCK(mp);
  }
  void TearDown() override {
    for (struct vnode *vp : vnodes) delete vp;
    VfsTest::TearDown();
  }
  // The vnodes a whole walk visits.
  std::vector<struct vnode *> walk(struct mount *mp) {
    std::vector<struct vnode *> seen;
    struct vnode *vp, *mvp;
    // The walk needs the interlock. `mvp` is its marker slot, and running to the end of the list
    // frees the marker.
    MNT_ILOCK(mp);
    MNT_VNODE_FOREACH(vp, mp, mvp) seen.push_back(vp);
    MNT_IUNLOCK(mp);
    return seen;
  }
  kthread *destroy_on_thread(struct mount *mp) {
    // vfs_mount_destroy takes over a busy mount, the state in which vfs_mount_alloc leaves one.
    // The new thread makes progress when the test calls run_all.
    EXPECT_EQ(vfs_busy(mp, 0, nullptr, curthread), 0);
    return spawn(100, [mp] { vfs_mount_destroy(mp, curthread); });
  }
};

TEST_F(MountRecord, AllocationFillsTheRecordAndLeavesItBusy) {
  conf.vfc_flags = VFC_READ_ONLY | VFC_NETWORK | VFC_LOOPBACK;  // only the last is a visible bit
  main_.td.td_ucred = &user_cred;
  // Longer than the name field, so the mount point name is cut to MNAMELEN - 1 characters and the
  // allocation still succeeds.
  std::string path(100, 'p');
  struct mount *mp = nullptr;
  ASSERT_EQ(vfs_mount_alloc(nullptr, &conf, path.c_str(), curthread, &mp), 0);
  EXPECT_EQ(lockstatus(&mp->mnt_lock, nullptr), LK_SHARED);  // busy
  EXPECT_EQ(conf.vfc_refcount, 1);
  EXPECT_EQ(mp->mnt_op, &ops);
  EXPECT_EQ(mp->mnt_vfc, &conf);
  EXPECT_EQ(mp->mnt_flag, uint32_t{VFC_LOOPBACK});
  EXPECT_EQ(mp->mnt_stat.f_type, 5u);
  EXPECT_STREQ(mp->mnt_stat.f_fstypename, "testfs");
  EXPECT_EQ(std::string(mp->mnt_stat.f_mntonname), path.substr(0, MNAMELEN - 1));
  EXPECT_EQ(mp->mnt_stat.f_owner, 1000u);
  ASSERT_NE(mp->mnt_cred, nullptr);
  EXPECT_NE(mp->mnt_cred, &user_cred);  // a copy
  EXPECT_EQ(mp->mnt_cred->cr_uid, 1000u);
  EXPECT_EQ(mp->mnt_iosize_max, 65536u);
  // Being busy does not count as a reference, so the destroy below has nothing to wait for.
  EXPECT_EQ(mp->mnt_ref, 0u);
  EXPECT_TRUE(vnode_mntlist::of(mp->mnt_nvnodelist).empty());
  vfs_mount_destroy(mp, curthread);
  EXPECT_EQ(conf.vfc_refcount, 0);
  EXPECT_EQ(kmem::blocks(M_MOUNT), 0);
}

TEST_F(MountRecord, StatisticsAndMountedFromName) {
  struct mount *mp = new_mount();
  struct statfs other;
  // Filling the buffer with a pattern makes the memcmp below prove that the whole structure was
  // copied.
  memset(&other, 0xee, sizeof other);
  EXPECT_EQ(__vfs_statfs(mp, &other, curthread), 0);
  EXPECT_EQ(mp->mnt_stat.f_bsize, 2048u);  // the operation filled the record's own statistics
  EXPECT_EQ(memcmp(&other, &mp->mnt_stat, sizeof other), 0);
  statfs_error = EIO;
  // Reset so that the 77 seen below can only come from the call that fails.
  mp->mnt_stat.f_blocks = 0;
  memset(&other, 0xee, sizeof other);
  EXPECT_EQ(__vfs_statfs(mp, &other, curthread), EIO);
  EXPECT_EQ(other.f_blocks, 77u);  // copied even though it failed
  // The record's own statistics may be the destination as well.
  EXPECT_EQ(__vfs_statfs(mp, &mp->mnt_stat, curthread), EIO);
  EXPECT_EQ(statfs_calls, 3);

  // Filling the field lets the check of its last byte tell a full clear from a copy of the nine
  // bytes of the name.
  memset(mp->mnt_stat.f_mntfromname, 'z', MNAMELEN);
  vfs_mountedfrom(mp, "/dev/md0");
  EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "/dev/md0");
  EXPECT_EQ(mp->mnt_stat.f_mntfromname[MNAMELEN - 1], '\0');  // cleared first
  std::string long_name(200, 'd');
  vfs_mountedfrom(mp, long_name.c_str());
  EXPECT_EQ(strlen(mp->mnt_stat.f_mntfromname), size_t{MNAMELEN - 1});
  destroy_mount(mp);
}

// Each pass of the loop finds the destroyer asleep and ends that sleep by a time-out or by
// dropping the reference. With rel_after 1 the first sleep times out and the second is ended by
// vfs_rel, so 2 sleeps are counted. With rel_after 2 the release comes in the third and last
// sleep, and the message appears although the count is then 0.
TEST_F(MountRecord, DestroyWaitsAtMostThreeSecondsForReferences) {
  struct {
    const char *what;
    int rel_after;  // the reference goes after this many time-outs; -1 never
    // Rebooting silences the message unless verbose output is on as well.
    int reboot, verbose;
    int sleeps;
    const char *message;
  } cases[] = {
      {"a reference that never goes", -1, 0, 0, 3, "Mount point /mnt had 1 dangling refs\n"},
      {"gone after the first second", 1, 0, 0, 2, ""},
      {"gone in the last second", 2, 0, 0, 3, "Mount point /mnt had 0 dangling refs\n"},
      {"quiet while rebooting", -1, 1, 0, 3, ""},
      {"rebooting verbosely", -1, 1, 1, 3, "Mount point /mnt had 1 dangling refs\n"},
  };
  for (auto &c : cases) {
    rebooting = c.reboot;
    bootverbose = c.verbose;
    struct mount *mp = new_mount();
    // The extra reference is what destroy waits for. In the rows with -1 it is never dropped, yet
    // the record is freed after the third sleep.
    vfs_ref(mp);
    kthread *k = destroy_on_thread(mp);
    // Drops output from setting up the mount; the new thread has not run yet.
    take_kout();
    run_all();
    int sleeps = 0;
    while (!k->done) {
      ASSERT_EQ(k->td.td_wchan, mp) << c.what;
      ASSERT_STREQ(k->td.td_wmesg, "mntref") << c.what;
      sleeps++;
      if (sleeps - 1 == c.rel_after)
        vfs_rel(mp);  // wakes the sleeper
      else
        sleepq_timeout(&k->td);  // one second of the test clock
      run_all();
      // Ends the test if destroy sleeps a fourth time, which could otherwise loop forever.
      ASSERT_LE(sleeps, 3) << c.what;
    }
    EXPECT_EQ(sleeps, c.sleeps) << c.what;
    EXPECT_EQ(take_kout(), c.message) << c.what;
  }
  // These are kernel globals, so later tests would see the last row's values.
  rebooting = bootverbose = 0;
  EXPECT_EQ(kmem::blocks(M_MOUNT), 0);
}

// Destroy waits in a fixed order: holds, then writes, then secondary writes. All three are
// outstanding from the start, and each step releases one and checks the channel and message of the
// next.
TEST_F(MountRecord, DestroyWaitsForWalksAndWrites) {
  struct mount *mp = new_mount();
  add_vnodes(mp, 1);
  // A walk is under way (its caller gave up the interlock for a while).
  struct vnode *mvp = nullptr;
  MNT_ILOCK(mp);
  // Starting the walk puts a marker on the list and takes a hold on the mount, which stays after
  // the interlock is dropped.
  ASSERT_EQ(__mnt_vnode_first(&mvp, mp), vnodes[0]);
  MNT_IUNLOCK(mp);
  mp->mnt_writeopcount = 1;
  mp->mnt_secondary_writes = 2;
  kthread *k = destroy_on_thread(mp);
  take_kout();
  run_all();
  EXPECT_EQ(k->td.td_wchan, &mp->mnt_holdcnt);
  EXPECT_STREQ(k->td.td_wmesg, "mntdestroy");
  EXPECT_EQ(mp->mnt_holdcntwaiters, 1u);
  EXPECT_EQ(take_kout(), "Waiting for mount point to be unheld\n");
  MNT_ILOCK(mp);
  __mnt_vnode_markerfree(&mvp, mp);  // the walk ends and wakes destroy
  // The vnode must be off the list before destroy goes on, or it would panic about a dangling
  // vnode. Doing it under the same interlock as the end of the walk leaves no gap between the two.
  remove_vnode(mp, vnodes[0]);
  MNT_IUNLOCK(mp);
  run_all();
  EXPECT_EQ(mp->mnt_holdcntwaiters, 0u);
  EXPECT_EQ(k->td.td_wchan, &mp->mnt_writeopcount);
  EXPECT_STREQ(k->td.td_wmesg, "mntdestroy2");
  EXPECT_TRUE(mp->mnt_kern_flag & MK_SUSPEND);  // new writers wait
  EXPECT_EQ(take_kout(), "mount point unheld\nWaiting for mount point write ops\n");
  MNT_ILOCK(mp);
  // The count changes and the wakeup is sent under the interlock, so a waiter cannot test the old
  // count and then miss the wakeup.
  mp->mnt_writeopcount = 0;
  wakeup(&mp->mnt_writeopcount);
  MNT_IUNLOCK(mp);
  run_all();
  EXPECT_STREQ(k->td.td_wmesg, "mntdestroy3");
  EXPECT_EQ(take_kout(), "mount point write ops completed\nWaiting for mount point secondary write ops\n");
  MNT_ILOCK(mp);
  mp->mnt_secondary_writes = 1;  // one of two: still waiting
  wakeup(&mp->mnt_secondary_writes);
  MNT_IUNLOCK(mp);
  run_all();
  // Destroy tests the count again after each wakeup. The next output check also shows that going
  // back to sleep printed nothing.
  EXPECT_FALSE(k->done);
  MNT_ILOCK(mp);
  mp->mnt_secondary_writes = 0;
  wakeup(&mp->mnt_secondary_writes);
  MNT_IUNLOCK(mp);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(take_kout(), "mount point secondary write ops completed\n");
  EXPECT_EQ(kmem::blocks(M_MOUNT), 0);
  EXPECT_EQ(kmem::blocks(M_VNODE_MARKER), 0);
}

TEST_F(MountRecord, DestroyPanicsOnBrokenInvariants) {
  // The counters are spoiled with -1 because a positive count would make destroy wait and never
  // reach its check. The first row links a vnode without raising the size, the last raises the
  // size without a vnode, so each trips its own check.
  struct {
    const char *what;
    void (*spoil)(struct mount *mp, struct vnode *vp);
    const char *panic;
  } cases[] = {
      {"a vnode left on the list",
       [](struct mount *mp, struct vnode *vp) { vnode_mntlist::of(mp->mnt_nvnodelist).insert_tail(vp); },
       "unmount: dangling vnode"},
      {"writes below zero", [](struct mount *mp, struct vnode *) { mp->mnt_writeopcount = -1; },
       "vfs_mount_destroy: nonzero writeopcount"},
      {"secondary writes below zero", [](struct mount *mp, struct vnode *) { mp->mnt_secondary_writes = -1; },
       "vfs_mount_destroy: nonzero secondary_writes"},
      {"a vnode count without vnodes", [](struct mount *mp, struct vnode *) { mp->mnt_nvnodelistsize = 1; },
       "vfs_mount_destroy: nonzero nvnodelistsize"},
  };
  for (auto &c : cases) {
    // The statement runs in a child process, so the spoiled mount and the panic do not touch this
    // one. The panic text is matched as a pattern against the child's error output.
    EXPECT_DEATH(
        {
          struct mount *mp = new_mount();
          struct vnode vn = {};
          c.spoil(mp, &vn);
          (void)vfs_busy(mp, 0, nullptr, curthread);
          vfs_mount_destroy(mp, curthread);
        },
        c.panic)
        << c.what;
  }
}

TEST_F(MountRecord, WalksVisitEveryVnodeOnceAndSkipOtherWalksMarkers) {
  struct mount *mp = new_mount();
  EXPECT_TRUE(walk(mp).empty());
  add_vnodes(mp, 4);
  EXPECT_EQ(walk(mp), vnodes);
  EXPECT_EQ(mp->mnt_markercnt, 0u);
  EXPECT_EQ(mp->mnt_holdcnt, 0u);
  EXPECT_EQ(kmem::blocks(M_VNODE_MARKER), 0);

  // Two walks at once, each stepping past the other's marker.
  struct vnode *a = nullptr, *b = nullptr;
  std::vector<struct vnode *> seen_a, seen_b;
  MNT_ILOCK(mp);
  seen_a.push_back(__mnt_vnode_first(&a, mp));
  seen_b.push_back(__mnt_vnode_first(&b, mp));
  seen_b.push_back(__mnt_vnode_next(&b, mp));
  seen_a.push_back(__mnt_vnode_next(&a, mp));  // past v1 to v2, ahead of b's marker
  // Each unfinished walk accounts for one marker and one hold.
  EXPECT_EQ(mp->mnt_markercnt, 2u);
  EXPECT_EQ(mp->mnt_holdcnt, 2u);
  while (struct vnode *vp = __mnt_vnode_next(&b, mp)) seen_b.push_back(vp);
  EXPECT_EQ(b, nullptr);  // the finished walk freed its marker
  while (struct vnode *vp = __mnt_vnode_next(&a, mp)) seen_a.push_back(vp);
  MNT_IUNLOCK(mp);
  EXPECT_EQ(seen_a, vnodes);
  EXPECT_EQ(seen_b, vnodes);
  EXPECT_EQ(mp->mnt_markercnt, 0u);
  EXPECT_EQ(mp->mnt_holdcnt, 0u);

  // The current vnode leaves the list while the walker has let go of the
  // interlock: the marker keeps the place.
  struct vnode *m = nullptr;
  MNT_ILOCK(mp);
  ASSERT_EQ(__mnt_vnode_first(&m, mp), vnodes[0]);
  EXPECT_EQ(__mnt_vnode_next(&m, mp), vnodes[1]);
  // Both the current vnode and its successor go, so a walk that had merely remembered the next
  // vnode would continue from an unlinked one.
  remove_vnode(mp, vnodes[1]);
  remove_vnode(mp, vnodes[2]);
  EXPECT_EQ(__mnt_vnode_next(&m, mp), vnodes[3]);
  // Leaving early frees the marker; freeing an empty slot does nothing.
  MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, m);
  EXPECT_EQ(m, nullptr);
  __mnt_vnode_markerfree(&m, mp);
  MNT_IUNLOCK(mp);
  EXPECT_EQ(mp->mnt_markercnt, 0u);
  EXPECT_EQ(mp->mnt_holdcnt, 0u);
  EXPECT_EQ(kmem::blocks(M_VNODE_MARKER), 0);
  // Already unlinked above; clearing v_mount makes remove_all take off only the two that remain.
  vnodes[1]->v_mount = vnodes[2]->v_mount = nullptr;
  remove_all(mp);
  destroy_mount(mp);
}

TEST_F(MountRecord, WalkOverMarkersOnlyFindsNothing) {
  struct mount *mp = new_mount();
  add_vnodes(mp, 1);
  struct vnode *a = nullptr;
  MNT_ILOCK(mp);
  ASSERT_EQ(__mnt_vnode_first(&a, mp), vnodes[0]);
  remove_vnode(mp, vnodes[0]);  // only a's marker is left
  // A non-null start shows that a walk that finds nothing clears its slot itself.
  struct vnode *b = reinterpret_cast<struct vnode *>(1);
  EXPECT_EQ(__mnt_vnode_first(&b, mp), nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(mp->mnt_holdcnt, 1u);  // a's only
  // Reaching the end frees a's marker and its hold, which leaves the list truly empty, as
  // destroy_mount requires.
  EXPECT_EQ(__mnt_vnode_next(&a, mp), nullptr);
  MNT_IUNLOCK(mp);
  EXPECT_EQ(mp->mnt_holdcnt, 0u);
  EXPECT_TRUE(vnode_mntlist::of(mp->mnt_nvnodelist).empty());
  vnodes[0]->v_mount = nullptr;
  destroy_mount(mp);
}

}  // namespace
