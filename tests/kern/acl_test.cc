// The POSIX.1e ACL routines, and the descriptor forms of the ACL system
// calls over a vnode whose file system keeps one ACL (or has none), with
// the records in user memory of the fixture's process.

#include <cstring>
#include <vector>

#include "descrip_fixture.h"
#include "support/user_memory.h"
#include "sys/acl.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

extern "C" {
// Each call takes its arguments as an array of 32-bit words. The tests pass a descriptor, an ACL
// type and a user address, and the delete form gets only the first two.
int __acl_get_fd(struct thread *, const uint32_t *);
int __acl_set_fd(struct thread *, const uint32_t *);
int __acl_delete_fd(struct thread *, const uint32_t *);
int __acl_aclcheck_fd(struct thread *, const uint32_t *);
}

namespace {

// The three fields of an ACL entry that the tests vary; make() fills the remaining one with 0.
struct entry {
  int32_t tag;
  uint32_t id;
  uint16_t perm;
};
constexpr uint32_t U = ACL_UNDEFINED_ID;
constexpr int R = ACL_READ, W = ACL_WRITE, X = ACL_EXECUTE;

// The count takes the full size of the list, but at most ACL_MAX_ENTRIES entries are copied. A
// list of 33 therefore gives a count of 33 over 32 filled slots and writes nothing past the array.
// Slots that are not filled stay zero.
struct acl make(std::vector<entry> es) {
  struct acl a = {};
  a.acl_cnt = static_cast<int32_t>(es.size());
  for (size_t i = 0; i < es.size() && i < ACL_MAX_ENTRIES; i++)
    a.acl_entry[i] = {es[i].tag, es[i].id, es[i].perm, 0};
  return a;
}

class Acl : public Descrip {};

TEST_F(Acl, Validation) {
  struct tcase {
    const char *what;
    std::vector<entry> es;
    int want;
  };
  // The base entries carry qualifiers 5, 6 and 7 although these tags need none: the check has to
  // accept them, and the end of this test shows what becomes of them.
  std::vector<entry> base = {{ACL_USER_OBJ, 5, R | W}, {ACL_GROUP_OBJ, 6, R}, {ACL_OTHER, 7, 0}};
  auto with = [&](std::vector<entry> more) {
    std::vector<entry> v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // Starts from four entries (the base and a mask), then adds named users whose ids are the size
  // at that moment, 4 to 32, which makes 33 entries. The mask comes first so that the 32-entry
  // prefix taken below is still valid and only the count separates the two cases.
  std::vector<entry> many = with({{ACL_MASK, U, R}});
  while (many.size() < 33) many.push_back({ACL_USER, static_cast<uint32_t>(many.size()), R});
  std::vector<entry> full(many.begin(), many.begin() + 32);
  const tcase cases[] = {
      {"the three base entries", base, 0},
      {"named user and group with a mask", with({{ACL_USER, 10, R}, {ACL_GROUP, 11, W}, {ACL_MASK, U, R}}), 0},
      {"the same named user twice", with({{ACL_USER, 10, R}, {ACL_USER, 10, W}, {ACL_MASK, U, R}}), 0},
      {"32 entries", full, 0},
      {"a named user without a mask", with({{ACL_USER, 10, R}}), EINVAL},
      {"a named group without a mask", with({{ACL_GROUP, 10, R}}), EINVAL},
      {"two other entries", with({{ACL_OTHER, U, R}}), EINVAL},
      {"two masks", with({{ACL_MASK, U, R}, {ACL_MASK, U, R}}), EINVAL},
      {"no owner", {{ACL_GROUP_OBJ, U, R}, {ACL_OTHER, U, 0}}, EINVAL},
      {"33 entries", many, EINVAL},
      {"permission 0x8", with({{ACL_MASK, U, 0x8}}), EINVAL},
      {"an unknown tag", with({{0x40, U, 0}}), EINVAL},
      {"a named user without a qualifier", with({{ACL_USER, U, R}, {ACL_MASK, U, R}}), EINVAL},
  };
  // The ACL is built anew for each case because the check may rewrite the entries it is given.
  for (const auto &c : cases) {
    struct acl a = make(c.es);
    if (c.es.size() > ACL_MAX_ENTRIES) a.acl_cnt = static_cast<int32_t>(c.es.size());
    EXPECT_EQ(acl_posix1e_check(&a), c.want) << c.what;
  }
  struct acl a = make(base);
  a.acl_cnt = -1;
  EXPECT_EQ(acl_posix1e_check(&a), EINVAL) << "a negative count";
  // The check changes its argument: ids 5, 6, 7 and 9 go in, and all four come back as
  // ACL_UNDEFINED_ID.
  a = make(with({{ACL_MASK, 9, R}}));
  ASSERT_EQ(acl_posix1e_check(&a), 0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(a.acl_entry[i].ae_id, U) << "base and mask entries lose their qualifier";
}

TEST_F(Acl, AccessCheck) {
  constexpr uint32_t kOwner = 100, kGroup = 200;
  // Read and write are split between groups 301 and 302, and the mask allows everything, so a
  // refusal can only come from the way group entries are matched.
  struct acl two_groups = make({{ACL_USER_OBJ, U, R | W | X},
                                {ACL_GROUP_OBJ, U, 0},
                                {ACL_GROUP, 301, R},
                                {ACL_GROUP, 302, W},
                                {ACL_MASK, U, R | W | X},
                                {ACL_OTHER, U, 0}});
  // The mask drops write; the owner and other are not masked.
  struct acl masked = make({{ACL_USER_OBJ, U, R | W},
                            {ACL_USER, 500, R | W},
                            {ACL_GROUP_OBJ, U, R | W},
                            {ACL_MASK, U, R},
                            {ACL_OTHER, U, R | W}});
  // Without an ACL_OTHER entry there is nothing to fall back on for a user that no other entry
  // matches.
  struct acl no_other = make({{ACL_USER_OBJ, U, R}, {ACL_GROUP_OBJ, U, R}});
  struct tcase {
    const char *what;
    struct acl *acl;
    uint32_t file_uid, uid;
    std::vector<uint32_t> groups;
    int acc_mode;
    int want, privused;
  };
  // One group entry has to grant the whole request: 301 gives read and 302 gives write, each
  // passes alone, but VREAD | VWRITE together fails with EACCES. Uid 0 gets the same request
  // through, with privused set to 1. A refused VADMIN yields EPERM instead of EACCES.
  const tcase cases[] = {
      {"two groups grant read", &two_groups, kOwner, 7, {1, 301, 302}, VREAD, 0, 0},
      {"two groups grant write", &two_groups, kOwner, 7, {1, 301, 302}, VWRITE, 0, 0},
      {"no single group grants both", &two_groups, kOwner, 7, {1, 301, 302}, VREAD | VWRITE, EACCES, 0},
      {"the superuser in both groups", &two_groups, kOwner, 0, {1, 301, 302}, VREAD | VWRITE, 0, 1},
      {"the superuser as other", &two_groups, kOwner, 0, {1}, VREAD | VWRITE, 0, 1},
      {"a group member may not administer", &two_groups, kOwner, 7, {1, 301}, VADMIN, EPERM, 0},
      {"the owner administers", &two_groups, kOwner, kOwner, {1}, VADMIN | VREAD | VWRITE | VEXEC | VAPPEND, 0, 0},
      {"the superuser owner needs no privilege", &two_groups, 0, 0, {1}, VREAD, 0, 0},
      {"the mask limits a named user", &masked, kOwner, 500, {1}, VWRITE, EACCES, 0},
      {"the mask leaves a named user's read", &masked, kOwner, 500, {1}, VREAD, 0, 0},
      {"the mask limits the owning group", &masked, kOwner, 7, {kGroup}, VWRITE, EACCES, 0},
      {"the mask does not limit the owner", &masked, kOwner, kOwner, {1}, VWRITE, 0, 0},
      {"the mask does not limit other", &masked, kOwner, 7, {1}, VWRITE | VAPPEND, 0, 0},
      {"other may not execute", &masked, kOwner, 7, {1}, VEXEC, EACCES, 0},
  };
  for (const auto &c : cases) {
    struct ucred cred = {};
    cred.cr_ref = 1;
    cred.cr_uid = c.uid;
    cred.cr_ngroups = static_cast<short>(c.groups.size());
    for (size_t i = 0; i < c.groups.size(); i++) cred.cr_groups[i] = c.groups[i];
    // Starts at a value the routine does not report, so an expected 0 proves that it was written,
    // on refusals too.
    int privused = -1;
    EXPECT_EQ(vaccess_acl_posix1e(VREG, c.file_uid, kGroup, c.acl, c.acc_mode, &cred, &privused), c.want) << c.what;
    EXPECT_EQ(privused, c.privused) << c.what;
  }

  // Uid 7 with the zeroed group 0 is neither the owner (100) nor in the owning group (200), so the
  // search runs on to the missing ACL_OTHER. The call also passes a null privused pointer.
  struct ucred user = {};
  user.cr_ref = 1;
  user.cr_uid = 7;
  user.cr_ngroups = 1;
  // Drops earlier console output so that the comparison below sees this call's message alone.
  take_kout();
  EXPECT_EQ(vaccess_acl_posix1e(VREG, kOwner, kGroup, &no_other, VREAD, &user, nullptr), EPERM);
  EXPECT_EQ(take_kout(), "vaccess_acl_posix1e: ACL_OTHER missing\n");
}

TEST_F(Acl, ModeTranslations) {
  // A default ACL: owner rw, group r (mask r), other nothing.
  struct acl dacl = make({{ACL_USER_OBJ, U, R | W},
                          {ACL_GROUP_OBJ, U, R | W},
                          {ACL_USER, 9, R | W | X},
                          {ACL_MASK, U, R},
                          {ACL_OTHER, U, 0}});
  // Owner rw gives 6, the mask's r gives 4 and other gives 0. The rw of the owning group and the
  // rwx of user 9 do not show.
  EXPECT_EQ(acl_posix1e_acl_to_mode(&dacl), 0640) << "the group class is the mask's";
  EXPECT_EQ(acl_posix1e_newfilemode(0777, &dacl), 0640);
  // The low nine bits are ANDed with the ACL's mode, 0751 & 0640 = 0640, and 04000 is carried
  // over.
  EXPECT_EQ(acl_posix1e_newfilemode(04751, &dacl), 04640) << "bits above the low nine stay";
  // With no mask the owning group's own entry supplies the middle digit: r-x, -w- and --x make
  // 0521.
  struct acl nomask = make({{ACL_USER_OBJ, U, R | X}, {ACL_GROUP_OBJ, U, W}, {ACL_OTHER, U, X}});
  EXPECT_EQ(acl_posix1e_acl_to_mode(&nomask), 0521);

  EXPECT_EQ(acl_posix1e_mode_to_perm(ACL_USER_OBJ, 0754), R | W | X);
  EXPECT_EQ(acl_posix1e_mode_to_perm(ACL_GROUP_OBJ, 0754), R | X);
  EXPECT_EQ(acl_posix1e_mode_to_perm(ACL_OTHER, 0754), R);
  take_kout();
  // A mask has no digit of its own in a mode, so the tag is reported on the console and yields no
  // permissions.
  EXPECT_EQ(acl_posix1e_mode_to_perm(ACL_MASK, 0754), 0);
  EXPECT_EQ(take_kout(), "acl_posix1e_mode_to_perm: invalid tag (16)\n");
  // The arguments after the tag are uid 5, gid 6 and the mode; the tag decides which id is used,
  // and ACL_OTHER gets neither.
  struct acl_entry e = acl_posix1e_mode_to_entry(ACL_GROUP_OBJ, 5, 6, 0070);
  EXPECT_EQ(e.ae_id, 6u);
  EXPECT_EQ(e.ae_perm, R | W | X);
  EXPECT_EQ(acl_posix1e_mode_to_entry(ACL_OTHER, 5, 6, 0).ae_id, U);
  EXPECT_EQ(acl_posix1e_mode_to_entry(ACL_USER_OBJ, 5, 6, 0).ae_id, 5u);
}

// A file system that keeps one ACL per vnode, or has no ACLs.
struct aclfs {
  // When false, the three ACL operations return EOPNOTSUPP before they touch any other field.
  bool supported = true;
  bool have = false;
  struct acl stored = {};
  // Set by get and set, not by the check operation.
  int last_type = -1;
  int sets = 0, checks = 0;
} fs_state;

// With LK_INTERLOCK the caller arrives holding the vnode's interlock and expects it released;
// without this it would stay held. No real lock is taken, so unlock has nothing to undo.
int t_lock(struct vop_lock_args *ap) {
  if (ap->a_flags & LK_INTERLOCK) VI_UNLOCK(ap->a_vp);
  return 0;
}
int t_unlock(struct vop_unlock_args *) { return 0; }
// The type is recorded before the test for a stored ACL, so a get that fails with EINVAL still
// shows which type arrived.
int t_getacl(struct vop_getacl_args *ap) {
  if (!fs_state.supported) return EOPNOTSUPP;
  fs_state.last_type = ap->a_type;
  if (!fs_state.have) return EINVAL;
  *ap->a_aclp = fs_state.stored;
  return 0;
}
// A null ACL pointer is how a delete arrives: it counts as a set and clears have, leaving the old
// bytes in stored.
int t_setacl(struct vop_setacl_args *ap) {
  if (!fs_state.supported) return EOPNOTSUPP;
  fs_state.sets++;
  fs_state.last_type = ap->a_type;
  fs_state.have = ap->a_aclp != nullptr;
  if (ap->a_aclp != nullptr) fs_state.stored = *ap->a_aclp;
  return 0;
}
int t_aclcheck(struct vop_aclcheck_args *ap) {
  if (!fs_state.supported) return EOPNOTSUPP;
  fs_state.checks++;
  return acl_posix1e_check(ap->a_aclp);
}
const struct vop_vector acl_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lock = t_lock,
    .vop_unlock = t_unlock,
    .vop_getacl = t_getacl,
    .vop_setacl = t_setacl,
    .vop_aclcheck = t_aclcheck,
};

// Leaves the vnode alone, since the fixture owns it and frees it in TearDown.
int vnode_file_close(struct file *, struct thread *) { return 0; }
const struct fileops vnode_file_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, vnode_file_close, 0};

class AclCalls : public Descrip {
 protected:
  void SetUp() override {
    Descrip::SetUp();
    // Two pages of user memory for the process; the base setup must have run first because td() is
    // needed here.
    um_ = new user_memory(2 * 4096, 0x10000, td());
    // The state is a global shared by the operations above, so each test has to reset it.
    fs_state = {};
    vp_ = new vnode{};
    mtx_init(&vp_->v_interlock, "vnode interlock", nullptr, MTX_DEF);
    vp_->v_op = &acl_vnodeops;
    vp_->v_type = VREG;
  }
  void TearDown() override {
    delete um_;
    Descrip::TearDown();
    // The vnode outlives the base teardown because files from open_vnode() still point at it and
    // the tests do not close them.
    mtx_destroy(&vp_->v_interlock);
    delete vp_;
  }
  // A descriptor of an open file on the vnode.
  uint32_t open_vnode() {
    struct file *fp;
    int fd;
    // falloc hands back the file with a reference for the caller; the fdrop at the end gives it up
    // and the descriptor keeps the file open.
    EXPECT_EQ(falloc(td(), &fp, &fd), 0);
    mtx_lock(fp->f_mutexp);
    fp->f_mode = FMODE_READ;
    fp->f_kind = FTYPE_VNODE;
    fp->f_vp = vp_;
    fp->f_object = vp_;
    fp->f_fops = &vnode_file_ops;
    mtx_unlock(fp->f_mutexp);
    (void)fdrop(fp, td());
    return static_cast<uint32_t>(fd);
  }
  // ua() and mem() name the same byte, the first as the address a system call is given and the
  // second as a pointer for the test.
  uint32_t ua(uint32_t off) { return um_->base() + off; }
  unsigned char *mem(uint32_t off) { return um_->bytes() + off; }

  user_memory *um_ = nullptr;
  struct vnode *vp_ = nullptr;
};

TEST_F(AclCalls, DescriptorForms) {
  uint32_t fd = open_vnode();
  struct acl a = make({{ACL_USER_OBJ, U, R | W}, {ACL_USER, 42, R}, {ACL_GROUP_OBJ, U, R}, {ACL_MASK, U, R},
                       {ACL_OTHER, U, 0}});
  // Slot 31 lies far past the five entries in use, so the whole-structure comparisons below fail
  // if a copy stops at the count. The 388 bytes are a 4-byte count and 32 entries of 12 bytes.
  a.acl_entry[31].ae_id = 0x5a5a5a5a;  // beyond the count: copied all the same
  memcpy(mem(0), &a, sizeof a);
  EXPECT_EQ(call(__acl_aclcheck_fd, {fd, ACL_TYPE_ACCESS, ua(0)}), 0);
  EXPECT_EQ(fs_state.checks, 1);
  EXPECT_EQ(call(__acl_set_fd, {fd, ACL_TYPE_ACCESS, ua(0)}), 0);
  EXPECT_EQ(fs_state.last_type, ACL_TYPE_ACCESS);
  EXPECT_EQ(memcmp(&fs_state.stored, &a, sizeof a), 0) << "all 388 bytes went in";

  memset(mem(1024), 0, sizeof(struct acl));
  EXPECT_EQ(call(__acl_get_fd, {fd, 77, ua(1024)}), 0);
  EXPECT_EQ(fs_state.last_type, 77) << "the type is the file system's to judge";
  EXPECT_EQ(memcmp(mem(1024), &a, sizeof a), 0) << "all 388 bytes came out";

  EXPECT_EQ(call(__acl_delete_fd, {fd, ACL_TYPE_DEFAULT}), 0);
  EXPECT_FALSE(fs_state.have) << "a delete sets no ACL";
  EXPECT_EQ(call(__acl_get_fd, {fd, ACL_TYPE_ACCESS, ua(1024)}), EINVAL);

  // A record that is not in user memory.
  int sets = fs_state.sets;
  EXPECT_EQ(call(__acl_set_fd, {fd, ACL_TYPE_ACCESS, 0x7000}), EFAULT);
  EXPECT_EQ(fs_state.sets, sets) << "nothing reached the file system";
  // Only 100 of the 388 bytes lie inside the two pages, so a record that starts at a valid address
  // must still fail.
  EXPECT_EQ(call(__acl_aclcheck_fd, {fd, ACL_TYPE_ACCESS, ua(8192 - 100)}), EFAULT) << "runs off the end";

  // The addresses are valid again from here, so the error can only come from the file system and
  // must reach the caller unchanged.
  fs_state.supported = false;
  EXPECT_EQ(call(__acl_get_fd, {fd, ACL_TYPE_ACCESS, ua(1024)}), EOPNOTSUPP);
  EXPECT_EQ(call(__acl_set_fd, {fd, ACL_TYPE_ACCESS, ua(0)}), EOPNOTSUPP);
}

TEST_F(AclCalls, DescriptorsWithoutAVnode) {
  testobj obj;
  uint32_t p = static_cast<uint32_t>(open_obj(&obj));
  EXPECT_EQ(call(__acl_get_fd, {p, ACL_TYPE_ACCESS, ua(0)}), EINVAL) << "no vnode behind the file";
  EXPECT_EQ(call(__acl_get_fd, {57, ACL_TYPE_ACCESS, ua(0)}), EBADF);
  // Minus one arrives as the largest 32-bit word and must be refused as a descriptor, not used as
  // a table index.
  EXPECT_EQ(call(__acl_delete_fd, {static_cast<uint32_t>(-1), ACL_TYPE_ACCESS}), EBADF);
}

}  // namespace
