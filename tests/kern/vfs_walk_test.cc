// Walks over a mount's vnodes: vflush with its root references and flags,
// and the vnode dump with the locked-vnodes debugger command.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vfs_fixture.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/vnode.h"
#include "ddb/ddb.h"
#include "testfs/testfs.h"

namespace {

class Walks : public VfsFsTest {
 protected:
  struct mount *mp() { return &fs->mnt; }
  struct vnode *root() {
    struct vnode *vp = nullptr;
    EXPECT_EQ(testfs_vget(fs, 1, 0, &vp), 0);
    return vp;
  }
  int on_list() {
    int n = 0;
    for (struct vnode *vp : iterate(vnode_mntlist::of(mp()->mnt_nvnodelist))) n += vp->v_type != VMARKER;
    return n;
  }
};

TEST_F(Walks, FlushReclaimsALoneBusyRootHeldByTheCallersReferences) {
  root();
  struct vnode *idle = file();
  vrele(idle);  // unused: reclaimed by any flush
  ASSERT_EQ(on_list(), 2);
  EXPECT_EQ(vflush(mp(), 1, 0, curthread), 0);
  EXPECT_EQ(on_list(), 0);
  EXPECT_EQ(fs->reclaim_calls, 2);
}

TEST_F(Walks, FlushLeavesBusyVnodesUnlessForced) {
  struct vnode *rvp = root();
  struct vnode *busy = file();
  busyprt = 1;
  take_kout();
  EXPECT_EQ(vflush(mp(), 1, 0, curthread), EBUSY);
  busyprt = 0;
  std::string out = take_kout();
  EXPECT_NE(out.find("vflush: busy vnode"), std::string::npos);
  EXPECT_EQ(on_list(), 2);
  EXPECT_EQ(rvp->v_usecount, 1);  // the root references stay on failure
  EXPECT_FALSE(busy->v_iflag & VI_DOOMED);

  EXPECT_EQ(vflush(mp(), 1, FLUSH_FORCE, curthread), 0);
  EXPECT_EQ(on_list(), 0);
  EXPECT_TRUE(busy->v_iflag & VI_DOOMED);  // still referenced, now dead
  vrele(busy);
}

TEST_F(Walks, FlushFlagsChooseWhatMayStay) {
  struct vnode *sys = file();
  (void)vn_lock(sys, LK_EXCLUSIVE | LK_RETRY, curthread);
  sys->v_vflag |= VV_SYSTEM;
  (void)VOP_UNLOCK(sys, 0, curthread);
  EXPECT_EQ(vflush(mp(), 0, FLUSH_SKIP_SYSTEM, curthread), 0);
  EXPECT_FALSE(sys->v_iflag & VI_DOOMED);
  EXPECT_EQ(vflush(mp(), 0, 0, curthread), EBUSY);

  // Under FLUSH_WRITE_CLOSE a linked file nobody writes may stay; one open
  // for writing counts as busy.
  struct vnode *reader = file();
  EXPECT_EQ(vflush(mp(), 0, FLUSH_WRITE_CLOSE | FLUSH_SKIP_SYSTEM, curthread), 0);
  EXPECT_FALSE(reader->v_iflag & VI_DOOMED);
  reader->v_writecount = 1;
  EXPECT_EQ(vflush(mp(), 0, FLUSH_WRITE_CLOSE | FLUSH_SKIP_SYSTEM, curthread), EBUSY);
  reader->v_writecount = 0;
  vrele(reader);
  vrele(sys);
}

TEST_F(Walks, VnodeDumpPrintsItsLines) {
  struct vnode *rvp = root();
  char head[64];
  snprintf(head, sizeof head, "why: %p: ", static_cast<void *>(rvp));
  take_kout();
  vn_printf(rvp, "why: ");
  std::string out = take_kout();
  char counts[128];
  // The kernel's formatter prints a null pointer as a bare 0 (the host's
  // prints "(nil)").
  snprintf(counts, sizeof counts, "    usecount %d, writecount %d, refcount %d mountedhere 0\n", 1, 0, 1);
  std::string want = std::string(head) + "tag testfs, type VDIR\n" + counts + "    flags (VV_ROOT)\n    ";
  ASSERT_GE(out.size(), want.size()) << out;
  EXPECT_EQ(out.substr(0, want.size()), want);
  EXPECT_EQ(out.back(), '\n');

  // Several flags, and the interlock held by the caller.
  struct vnode *f = file();
  (void)vn_lock(f, LK_EXCLUSIVE | LK_RETRY, curthread);
  f->v_vflag |= VV_TEXT | VV_SYSTEM;
  VI_LOCK(f);
  take_kout();
  vn_printf(f, "%s", "");
  out = take_kout();
  VI_UNLOCK(f);
  EXPECT_NE(out.find("    flags (VV_TEXT|VV_SYSTEM)\n VI_LOCKed    "), std::string::npos) << out;

  // The debugger lists the locked vnodes only.
  struct db_command *cmd = db_show_command_find("lockedvnods");
  ASSERT_NE(cmd, nullptr);
  take_kout();
  cmd->fcn(0, false, 0, "");
  out = take_kout();
  EXPECT_EQ(out.rfind("Locked vnodes\n", 0), 0u) << out;
  char fptr[32], rptr[32];
  snprintf(fptr, sizeof fptr, "%p: ", static_cast<void *>(f));
  snprintf(rptr, sizeof rptr, "%p: ", static_cast<void *>(rvp));
  EXPECT_NE(out.find(fptr), std::string::npos);
  EXPECT_EQ(out.find(rptr), std::string::npos);
  f->v_vflag &= ~(VV_TEXT | VV_SYSTEM);
  vput(f);
  vrele(rvp);
}

}  // namespace
