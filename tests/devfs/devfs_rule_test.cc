// Devfs rules through their ioctls: numbering, completion of ids against
// the mount, the errors, hiding and unhiding, includes and their depth, and
// the life of rulesets.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_rule.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/proc.h"

namespace {

// The flag 0x100 is there for the DRC_DSWFLAGS condition in HideUnhideAndAttributes to match.
struct cdevsw *rule_sw() {
  static struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "drt";
  sw.d_flags = 0x100;
  return &sw;
}

// Builds a rule with valid magic. Without a pattern no condition is set, and the rule then matches
// every entry. The struct starts zeroed and the copy stops one byte short, so the pattern stays
// terminated.
devfs_rule rule(uint32_t id, uint32_t iacts, const char *pattern = nullptr) {
  devfs_rule r = {};
  r.dr_magic = DEVFS_MAGIC;
  r.dr_id = id;
  r.dr_iacts = iacts;
  if (pattern != nullptr) {
    r.dr_icond = DRC_PATHPTRN;
    strncpy(r.dr_pathptrn, pattern, sizeof(r.dr_pathptrn) - 1);
  }
  return r;
}

// DRA_BACTS says that dr_bacts is to be acted on, and DRB_HIDE is the action stored there.
devfs_rule hide(uint32_t id, const char *pattern = nullptr) {
  devfs_rule r = rule(id, DRA_BACTS, pattern);
  r.dr_bacts = DRB_HIDE;
  return r;
}

class DevfsRules : public ::testing::Test {
 protected:
  void SetUp() override {
    root_cred.cr_uid = 0;
    root.td_ucred = &root_cred;
    user_cred.cr_uid = 1001;
    user.td_ucred = &user_cred;
    // Made before the mount is populated, so each test starts with drt/node0 in the tree, owned by
    // 0 and with mode 0600.
    dev = make_dev(rule_sw(), 0, 0, 0, 0600, "drt/node0");
    dm = devfs_mnt_alloc(nullptr);
    devfs_populate(dm);
  }
  void TearDown() override {
    devfs_mnt_free(dm);
    destroy_dev(dev);
    // Every test leaves no ruleset behind but 0.
    uint16_t n = 0;
    // Rulesets outlive the mount that used them, so a fresh mount can ask for the first one after
    // 0. ENOENT means none is left, and a test that forgets a rule fails here.
    devfs_mnt *probe = devfs_mnt_alloc(nullptr);
    EXPECT_EQ(devfs_rules_ioctl(probe, DEVFSIO_SGETNEXT, &n, &root), ENOENT) << "ruleset " << n;
    devfs_mnt_free(probe);
  }
  // Calls run as root unless a thread is given.
  int ioctl(u_long cmd, void *data, thread *td = nullptr) {
    return devfs_rules_ioctl(dm, cmd, data, td != nullptr ? td : &root);
  }
  int use(uint16_t rs) { return ioctl(DEVFSIO_SUSE, &rs); }
  // Takes a full id from mkrid or a bare rule number, which is completed with the mount's ruleset.
  int del(uint32_t rid) { return ioctl(DEVFSIO_RDEL, &rid); }
  // Walks one component at a time and returns null at the first one missing. For "drt/node0" it
  // finds "drt", moves on to position 4 and finds "node0". A last component of "." gives the dot
  // entry itself.
  devfs_dirent *entry(const char *path) {
    devfs_dirent *dd = dm->dm_rootdir;
    std::string p = path;
    for (size_t at = 0;;) {
      size_t slash = p.find('/', at);
      std::string comp = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      dd = devfs_find(dd, comp.data(), int(comp.size()));
      if (dd == nullptr || slash == std::string::npos) return dd;
      at = slash + 1;
    }
  }
  ucred root_cred{}, user_cred{};
  thread root{}, user{};
  cdev *dev = nullptr;
  devfs_mnt *dm = nullptr;
};

TEST_F(DevfsRules, AutomaticNumbersAndTheMountsRuleset) {
  devfs_rule r = hide(0);
  EXPECT_EQ(ioctl(DEVFSIO_RADD, &r), EIO);  // the mount has no ruleset
  ASSERT_EQ(use(7), 0);
  r = hide(0);
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &r), 0);
  r = hide(0);
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &r), 0);
  r = hide(mkrid(7, 150));
  // The automatic rules before it took 100 and 200, so 150 falls between them although it is added
  // last.
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &r), 0);
  r = hide(150);
  EXPECT_EQ(ioctl(DEVFSIO_RADD, &r), EEXIST);
  // Listed in number order, ids completed with the mount's ruleset.
  std::vector<uint32_t> ids;
  // Each call writes the rule it found back into it, so the id just returned is where the next
  // call goes on from.
  devfs_rule it = rule(0, 0);
  while (ioctl(DEVFSIO_RGETNEXT, &it) == 0) ids.push_back(it.dr_id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{mkrid(7, 100), mkrid(7, 150), mkrid(7, 200)}));
  r = hide(0);
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &r), 0);  // after the last: 300
  EXPECT_EQ(del(300), 0);
  // Numbering past 65535 is refused.
  r = hide(65500);
  // Automatic numbers go up by 100 from the last rule, so the next one would be 65600, above the
  // limit.
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &r), 0);
  r = hide(0);
  EXPECT_EQ(ioctl(DEVFSIO_RADD, &r), ERANGE);
  for (uint32_t n : {100u, 150u, 200u, 65500u}) EXPECT_EQ(del(n), 0) << n;
  // Ruleset 7 is empty now but still in use by the mount, so the bare number is completed and only
  // the rule is missing.
  EXPECT_EQ(del(100), ENOENT);
  // Leaving ruleset 7 lets it go, as TearDown expects.
  ASSERT_EQ(use(0), 0);
}

TEST_F(DevfsRules, Errors) {
  devfs_rule r = hide(mkrid(3, 1));
  r.dr_magic = 0x12345678;
  for (u_long cmd : {DEVFSIO_RADD, DEVFSIO_RAPPLY, DEVFSIO_RGETNEXT})
    EXPECT_EQ(ioctl(cmd, &r), ERPCMISMATCH) << std::hex << cmd;
  r = hide(mkrid(3, 1));
  // The rule itself is valid here, so the refusal comes from the caller's credentials alone.
  EXPECT_EQ(ioctl(DEVFSIO_RADD, &r, &user), EPERM);
  uint16_t rs = 3;
  EXPECT_EQ(ioctl(DEVFSIO_SUSE, &rs, &user), EPERM);
  // An unknown command gives -3, not a positive error number.
  EXPECT_EQ(ioctl(0x20004499, &rs), -3);
  devfs_rule inc = rule(mkrid(3, 1), DRA_INCSET);
  inc.dr_incset = 44;
  EXPECT_EQ(ioctl(DEVFSIO_RADD, &inc), ESRCH);
  EXPECT_EQ(ioctl(DEVFSIO_RAPPLY, &inc), ESRCH);
  // The refused adds above left no empty ruleset 3 behind. A missing ruleset is ESRCH here, while
  // a missing rule asked for by id is ENOENT.
  EXPECT_EQ(ioctl(DEVFSIO_SAPPLY, &rs), ESRCH);
  uint32_t rid = mkrid(3, 1);
  EXPECT_EQ(ioctl(DEVFSIO_RAPPLYID, &rid), ENOENT);
  devfs_rule next = rule(mkrid(3, 0), 0);
  EXPECT_EQ(ioctl(DEVFSIO_RGETNEXT, &next), ENOENT);
}

TEST_F(DevfsRules, HideUnhideAndAttributes) {
  // Without conditions: every entry, directories and dot entries included.
  devfs_rule r = hide(0);
  // RAPPLY acts once on the present entries and stores no rule, so it works with no ruleset chosen
  // and leaves nothing to delete.
  ASSERT_EQ(ioctl(DEVFSIO_RAPPLY, &r), 0);
  for (const char *p : {"drt", "drt/node0", "drt/."})
    EXPECT_TRUE(entry(p)->de_flags & DE_WHITEOUT) << p;
  EXPECT_TRUE(dm->dm_rootdir->de_flags & DE_WHITEOUT);
  // Hide and unhide together leave the entry visible.
  r = hide(0, "drt/node*");
  r.dr_bacts |= DRB_UNHIDE;
  r.dr_iacts |= DRA_UID | DRA_MODE;
  r.dr_uid = 55;
  r.dr_mode = 0604;
  ASSERT_EQ(ioctl(DEVFSIO_RAPPLY, &r), 0);
  devfs_dirent *node = entry("drt/node0");
  EXPECT_FALSE(node->de_flags & DE_WHITEOUT);
  EXPECT_EQ(node->de_uid, 55u);
  EXPECT_EQ(node->de_mode, 0604);
  // The pattern "drt/node*" does not match the directory's own path, so it stays hidden from the
  // first rule.
  EXPECT_TRUE(entry("drt")->de_flags & DE_WHITEOUT);
  // A directory matches by its own name; flags match the switch.
  devfs_rule d = rule(0, DRA_BACTS, "drt");
  d.dr_bacts = DRB_UNHIDE;
  ASSERT_EQ(ioctl(DEVFSIO_RAPPLY, &d), 0);
  EXPECT_FALSE(entry("drt")->de_flags & DE_WHITEOUT);
  devfs_rule f = rule(0, DRA_GID);
  f.dr_icond = DRC_DSWFLAGS;
  f.dr_dswflags = 0x100;
  f.dr_gid = 9;
  ASSERT_EQ(ioctl(DEVFSIO_RAPPLY, &f), 0);
  EXPECT_EQ(entry("drt/node0")->de_gid, 9u);
  // A directory has no device switch to compare, so the flags condition passes it by.
  EXPECT_EQ(entry("drt")->de_gid, 0u);
}

TEST_F(DevfsRules, NewEntriesGetTheMountsRuleset) {
  ASSERT_EQ(use(5), 0);
  devfs_rule r = hide(0, "drt/late*");
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &r), 0);
  // Both devices come after the rule and no ruleset is applied by hand, so hiding late1 is the
  // work of the population.
  cdev *late = make_dev(rule_sw(), 1, 0, 0, 0600, "drt/late1");
  cdev *other = make_dev(rule_sw(), 2, 0, 0, 0600, "drt/other1");
  devfs_populate(dm);
  EXPECT_TRUE(entry("drt/late1")->de_flags & DE_WHITEOUT);
  EXPECT_FALSE(entry("drt/other1")->de_flags & DE_WHITEOUT);
  destroy_dev(late);
  destroy_dev(other);
  devfs_populate(dm);
  // The bare number needs the mount's ruleset to complete it, so the rule is deleted before the
  // mount leaves ruleset 5.
  EXPECT_EQ(del(100), 0);
  ASSERT_EQ(use(0), 0);
}

TEST_F(DevfsRules, IncludesFollowOneLevelByDefault) {
  // 10 includes 11, which includes 12; only 10 and 11 act at depth 1.
  devfs_rule r = rule(mkrid(12, 1), DRA_UID, "drt/node0");
  r.dr_uid = 12;
  // Rulesets are built from the innermost outwards, because a rule that includes a missing ruleset
  // is refused with ESRCH. Adding by full id creates the ruleset without the mount using it.
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &r), 0);
  devfs_rule mode11 = rule(mkrid(11, 1), DRA_MODE, "drt/node0");
  mode11.dr_mode = 0611;
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &mode11), 0);
  devfs_rule inc11 = rule(mkrid(11, 2), DRA_INCSET);
  inc11.dr_incset = 12;
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &inc11), 0);
  devfs_rule inc10 = rule(mkrid(10, 1), DRA_INCSET);
  inc10.dr_incset = 11;
  ASSERT_EQ(ioctl(DEVFSIO_RADD, &inc10), 0);
  uint16_t rs = 10;
  ASSERT_EQ(ioctl(DEVFSIO_SAPPLY, &rs), 0);
  EXPECT_EQ(entry("drt/node0")->de_mode, 0611);
  EXPECT_EQ(entry("drt/node0")->de_uid, 0u);  // two levels down: not reached
  // An included ruleset stays while a rule includes it.
  EXPECT_EQ(del(mkrid(12, 1)), 0);
  uint16_t n = 11;
  ASSERT_EQ(ioctl(DEVFSIO_SGETNEXT, &n), 0);
  EXPECT_EQ(n, 12);
  // The order takes the includes apart from the top: 10 lets go of 11, then 11 lets go of the
  // empty 12, and the last delete empties 11.
  for (uint32_t rid : {mkrid(10, 1), mkrid(11, 2), mkrid(11, 1)}) EXPECT_EQ(del(rid), 0);
}

TEST_F(DevfsRules, SwitchingRulesetsLeavesNoneEmpty) {
  ASSERT_EQ(use(20), 0);
  ASSERT_EQ(use(21), 0);
  uint16_t n = 0;
  ASSERT_EQ(ioctl(DEVFSIO_SGETNEXT, &n), 0);
  EXPECT_EQ(n, 21);  // 20 was reaped
  ASSERT_EQ(use(20), 0);
  n = 20;
  // Ruleset 21 was empty as well and went when the mount moved back to 20, so nothing follows 20.
  EXPECT_EQ(ioctl(DEVFSIO_SGETNEXT, &n), ENOENT);
  // Choosing the ruleset in use again keeps it, empty as it is.
  ASSERT_EQ(use(20), 0);
  n = 0;
  ASSERT_EQ(ioctl(DEVFSIO_SGETNEXT, &n), 0);
  EXPECT_EQ(n, 20);
  ASSERT_EQ(use(0), 0);
  n = 0;
  EXPECT_EQ(ioctl(DEVFSIO_SGETNEXT, &n), ENOENT);
}

}  // namespace
