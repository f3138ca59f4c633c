// Disk quotas through their entry points, called as code loaded into the
// kernel calls them: the cache over a quota file of the volume, records
// past its end, the grace periods of record 0, soft and hard limits with
// their deadlines, the superuser's charges, the full cache, and limits and
// usage read and set from user space.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/vfs_syscalls.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "support/user_memory.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"
#include "ufs_fixture.h"
#include "ufs_image.h"

namespace {

std::string record(const dqblk &b) { return std::string(reinterpret_cast<const char *>(&b), sizeof b); }

class ufs_quota : public UfsNames {
 protected:
  void SetUp() override {
    UfsNames::SetUp();
    if (IsSkipped()) return;
    static bool cache = [] {
      dqinit();
      return true;
    }();
    (void)cache;
    img_ = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 20);
    ASSERT_FALSE(img_.empty());
    ASSERT_EQ(mount_ufs(img_, &mp, 0, {}, nullptr), 0) << take_kout();
    ump_ = VFSTOUFS(mp);
    enter_root();
    mem_ = new user_memory(8192, 0, &main_.td);
    ASSERT_EQ(make("", "quota.user", VREG, 0600), 0);
    ASSERT_EQ(make("", "f", VREG, 0644), 0);
    ASSERT_EQ(make("", "d", VDIR, 0755), 0);
  }
  void TearDown() override {
    if (mp != nullptr) {
      (void)quotaoff(&main_.td, mp, USRQUOTA);
      delete mem_;
      leave_root();
      unmount_ufs(mp);
    }
    UfsNames::TearDown();
  }
  int on(const char *path = "quota.user") {
    strcpy(reinterpret_cast<char *>(mem_->bytes()), path);
    return quotaon(&main_.td, mp, USRQUOTA, static_cast<const char *>(mem_->ua(0)));
  }
  // The file's inode, referenced and locked, with its records attached.
  struct vnode *file(uint32_t uid) {
    struct vnode *vp = walk(mp, "f");
    VTOI(vp)->i_uid = uid;
    EXPECT_EQ(getinoquota(VTOI(vp)), 0);
    return vp;
  }
  void release(struct vnode *vp) {
    struct inode *ip = VTOI(vp);
    for (auto &dq : ip->i_dquot) {
      dqrele(vp, dq);
      dq = nullptr;
    }
    vput(vp);
  }
  struct ucred *user(uint32_t uid) {
    struct ucred *cr = crdup(curthread->td_ucred);
    cr->cr_uid = uid;
    return cr;
  }

  struct ufsmount *ump_ = nullptr;
  std::vector<uint8_t> img_;
  user_memory *mem_ = nullptr;
};

TEST_F(ufs_quota, RecordsGraceAndOnOff) {
  struct dquot *dq;
  EXPECT_EQ(dqget(nullptr, 1000, ump_, USRQUOTA, &dq), EINVAL);  // quotas off
  EXPECT_EQ(on("d"), EISDIR);  // the open's own refusal
  ASSERT_EQ(make("", "fifo", VFIFO, 0600), 0);
  EXPECT_EQ(on("fifo"), EACCES);  // opened, but not a regular file
  EXPECT_EQ(ump_->um_quotas[USRQUOTA], nullptr);
  // Record 0 names a one-day sector grace period.
  dqblk zero = {};
  zero.dqb_btime = 86400;
  ASSERT_EQ(write("quota.user", 0, record(zero)), 0);
  ASSERT_EQ(kern_open(&main_.td, "f", SEG_SYS, O_RDWR, 0), 0);  // open for writing: charged from now on
  struct vnode *fv = walk(mp, "f");
  struct inode *fip = VTOI(fv);
  (void)VOP_UNLOCK(fv, 0, curthread);
  ASSERT_EQ(on(), 0);
  EXPECT_NE(fip->i_dquot[USRQUOTA], nullptr);
  EXPECT_EQ(fip->i_dquot[GRPQUOTA], nullptr);  // group quotas stay off
  EXPECT_NE(mp->mnt_flag & MF_QUOTA, 0u);
  EXPECT_EQ(ump_->um_btime[USRQUOTA], 86400);
  EXPECT_EQ(ump_->um_itime[USRQUOTA], MAX_IQ_TIME);
  // A record past the end of the file: zeros, no limits at all.
  ASSERT_EQ(dqget(nullptr, 5000, ump_, USRQUOTA, &dq), 0);
  EXPECT_NE(dq->dq_flags & DQ_FAKE, 0);
  EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 0u);
  EXPECT_GE(dq->dq_dqb.dqb_btime, int32_t(time_second + 86400 - 1));  // a deadline from the grace period
  struct dquot *again;
  ASSERT_EQ(dqget(nullptr, 5000, ump_, USRQUOTA, &again), 0);
  EXPECT_EQ(again, dq);
  EXPECT_EQ(dq->dq_cnt, 2u);
  dqrele(nullptr, again);
  dqrele(nullptr, dq);
  ASSERT_EQ(quotaoff(&main_.td, mp, USRQUOTA), 0);
  EXPECT_EQ(mp->mnt_flag & MF_QUOTA, 0u);
  EXPECT_EQ(ump_->um_quotas[USRQUOTA], nullptr);
  EXPECT_EQ(fip->i_dquot[USRQUOTA], nullptr);

  // A file that goes from memory while quotas are on gives its record
  // back: turning quotas off finds no stray reference.
  ASSERT_EQ(on(), 0);
  EXPECT_NE(fip->i_dquot[USRQUOTA], nullptr);
  (void)vn_lock(fv, LK_EXCLUSIVE | LK_RETRY, curthread);
  vgone(fv);
  (void)VOP_UNLOCK(fv, 0, curthread);
  vrele(fv);
  EXPECT_EQ(quotaoff(&main_.td, mp, USRQUOTA), 0);
}

TEST_F(ufs_quota, SoftAndHardLimits) {
  ASSERT_EQ(on(), 0);
  dqblk lim = {};
  lim.dqb_bsoftlimit = 100;
  lim.dqb_bhardlimit = 200;
  lim.dqb_isoftlimit = 0;
  lim.dqb_ihardlimit = 3;
  memcpy(mem_->bytes() + 512, &lim, sizeof lim);
  ASSERT_EQ(setquota(&main_.td, mp, 1000, USRQUOTA, mem_->ua(512)), 0);

  struct vnode *vp = file(1000);
  struct inode *ip = VTOI(vp);
  struct dquot *dq = ip->i_dquot[USRQUOTA];
  ASSERT_NE(dq, nullptr);
  EXPECT_EQ(dq->dq_flags & DQ_FAKE, 0);
  struct ucred *owner = user(1000);
  EXPECT_EQ(chkdq(ip, 90, owner, 0), 0);
  EXPECT_EQ(chkdq(ip, 20, owner, 0), 0);  // crosses the soft limit: a deadline starts
  EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 110u);
  int32_t deadline = dq->dq_dqb.dqb_btime;
  EXPECT_GE(deadline, int32_t(time_second + MAX_DQ_TIME - 1));
  EXPECT_EQ(chkdq(ip, 100, owner, 0), EDQUOT);  // reaches the hard limit
  EXPECT_NE(dq->dq_flags & DQ_BLKS, 0);         // reported once
  EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 110u);

  // Past the deadline the soft limit is hard.
  dq->dq_dqb.dqb_btime = int32_t(time_second - 1);
  dq->dq_flags &= uint16_t(~DQ_BLKS);
  EXPECT_EQ(chkdq(ip, 1, owner, 0), EDQUOT);
  EXPECT_NE(dq->dq_flags & DQ_BLKS, 0);
  // The superuser passes every limit and is still charged; so is a forced
  // charge.
  EXPECT_EQ(chkdq(ip, 500, curthread->td_ucred, 0), 0);
  EXPECT_EQ(chkdq(ip, 1, owner, FORCE), 0);
  EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 611u);
  // Giving back clamps at zero and clears the report.
  EXPECT_EQ(chkdq(ip, -1000, owner, 0), 0);
  EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 0u);
  EXPECT_EQ(dq->dq_flags & DQ_BLKS, 0);
  EXPECT_NE(dq->dq_flags & DQ_MOD, 0);

  // Inodes: the hard limit of 3.
  EXPECT_EQ(chkiq(ip, 2, owner, 0), 0);
  EXPECT_EQ(chkiq(ip, 1, owner, 0), EDQUOT);
  EXPECT_EQ(chkiq(ip, -5, owner, 0), 0);
  EXPECT_EQ(dq->dq_dqb.dqb_curinodes, 0u);
  EXPECT_EQ(chkdq(ip, 0, owner, 0), 0);
  crfree(owner);

  // The record reaches the quota file; usage set from user space.
  dqblk use = {};
  use.dqb_curblocks = 150;
  use.dqb_curinodes = 1;
  memcpy(mem_->bytes() + 1024, &use, sizeof use);
  ASSERT_EQ(setuse(&main_.td, mp, 1000, USRQUOTA, mem_->ua(1024)), 0);
  EXPECT_EQ(dq->dq_dqb.dqb_curblocks, 150u);
  EXPECT_EQ(dq->dq_dqb.dqb_bhardlimit, 200u);
  ASSERT_EQ(qsync(mp), 0);
  release(vp);
  ASSERT_EQ(getquota(&main_.td, mp, 1000, USRQUOTA, mem_->ua(2048)), 0);
  dqblk got;
  memcpy(&got, mem_->bytes() + 2048, sizeof got);
  EXPECT_EQ(got.dqb_curblocks, 150u);
  EXPECT_EQ(got.dqb_bsoftlimit, 100u);
  EXPECT_EQ(getquota(&main_.td, mp, 1000, 2, mem_->ua(2048)), EINVAL);
  ASSERT_EQ(quotaoff(&main_.td, mp, USRQUOTA), 0);
  struct vnode *q = walk(mp, "quota.user");
  EXPECT_GE(VTOI(q)->i_size, uint64_t(1001 * sizeof(dqblk)));
  vput(q);
}

TEST_F(ufs_quota, FullCacheAndPrivilege) {
  ASSERT_EQ(on(), 0);
  // Every record referenced and no room to grow: EUSERS.
  uint32_t saved = desireddquot;
  int saved_vnodes = desiredvnodes;
  std::vector<struct dquot *> held;
  desiredvnodes = 0;  // no growth
  desireddquot = numdquot;
  struct dquot *dq;
  for (uint32_t id = 7000; id < 7000 + 4; ++id) {
    int error = dqget(nullptr, id, ump_, USRQUOTA, &dq);
    if (error != 0) {
      EXPECT_EQ(error, EUSERS);
      break;
    }
    held.push_back(dq);
  }
  bool full = held.size() < 4;
  for (auto *d : held) dqrele(nullptr, d);
  desiredvnodes = saved_vnodes;
  desireddquot = saved;
  if (!full) {
    // Unreferenced records on the free list were reused instead; one more
    // round with everything held shows the limit.
    desiredvnodes = 0;
    desireddquot = numdquot;
    held.clear();
    int error = 0;
    for (uint32_t id = 8000; error == 0 && id < 8000 + numdquot + 1; ++id) {
      error = dqget(nullptr, id, ump_, USRQUOTA, &dq);
      if (error == 0) held.push_back(dq);
    }
    EXPECT_EQ(error, EUSERS);
    for (auto *d : held) dqrele(nullptr, d);
    desiredvnodes = saved_vnodes;
    desireddquot = saved;
  }
  take_kout();

  // Users read their own record only.
  struct ucred *saved_cred = main_.td.td_ucred;
  main_.td.td_ucred = user(1000);
  EXPECT_EQ(getquota(&main_.td, mp, 1000, USRQUOTA, mem_->ua(2048)), 0);
  EXPECT_EQ(getquota(&main_.td, mp, 1001, USRQUOTA, mem_->ua(2048)), EPERM);
  unprivileged_get_quota = 1;
  EXPECT_EQ(getquota(&main_.td, mp, 1001, USRQUOTA, mem_->ua(2048)), 0);
  unprivileged_get_quota = 0;
  EXPECT_EQ(setquota(&main_.td, mp, 1000, USRQUOTA, mem_->ua(2048)), EPERM);
  EXPECT_EQ(quotaoff(&main_.td, mp, USRQUOTA), EPERM);
  crfree(main_.td.td_ucred);
  main_.td.td_ucred = saved_cred;
  // The file system's own quota control stays off.
  EXPECT_EQ(VFS_QUOTACTL(mp, 0, 0, nullptr, &main_.td), EOPNOTSUPP);
}

}  // namespace
