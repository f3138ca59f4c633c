// The vnode layer on kernel threads over the test file system: operation
// descriptors, dispatch, hooks and defaults; the life cycle with its counts
// and free list; vnlru's reclaim; the vnode hash and its creation race;
// vn_lock and write suspension; dead vnodes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "support/kernel_threads.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/bootparam.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "testfs/testfs.h"
#include "helpers/knames.h"

// Called directly by the tests below: the sizing test reruns vntblsize on inputs of its own, and
// the vnlru test makes reclaim passes by hand.
void vntblsize();
int vlrureclaim(struct mount *mp);
int vnlru_reclaim_mounts(struct thread *td);
extern struct mtx vnode_free_list_mtx;
extern tailq<struct vnode, &vnode::v_freelist> vnode_free_list;

namespace {

constexpr int FREAD = 0x1;

// ---- notes --------------------------------------------------------------------

struct posted {
  struct vnode *vp;
  long hint;
  // Lets a whole vector of notes be compared at once, so a test fixes the number and the order of
  // the notes as well as their content.
  bool operator==(const posted &o) const { return vp == o.vp && hint == o.hint; }
};
// Shared by all tests: note_event appends to it, SetUp empties it, and a test clears it again
// before each operation it wants to observe.
std::vector<posted> g_notes;

// The vnode comes from kn_extra, which watcher::attach fills in. Returning 0 reports the knote as
// not triggered, so the event is only recorded here and nothing is queued on the kqueue.
int note_event(struct knote *kn, long hint) {
  g_notes.push_back({static_cast<struct vnode *>(kn->kn_extra), hint});
  return 0;
}
// Only the event routine is set. The attach and detach routines stay null because watcher links
// its knote by hand.
const struct filterops note_ops = {1, nullptr, nullptr, note_event};

// A knote on the vnode's note list, with the poll record it needs.
struct watcher {
  struct vnode_pollinfo pi = {};
  struct knote kn = {};
  struct kqueue kq = {};
  struct mtx list_lock = {};
  // The kqueue is never registered anywhere; it is a bare structure whose mutex is set up because
  // the knote points at it as its queue.
  watcher() {
    mtx_init(&kq.kq_mutex, "kqueue", nullptr, MTX_DEF);
    mtx_init(&list_lock, "test knlist", nullptr, MTX_DEF);
  }
  ~watcher() {
    mtx_destroy(&kq.kq_mutex);
    mtx_destroy(&list_lock);
  }
  // The note list is initialised before the knote goes on it, and v_pollinfo is set last, when the
  // record is complete. The vnode then points into this watcher, so detach must run before the
  // watcher goes out of scope.
  void attach(struct vnode *vp) {
    knlist_init(&pi.vpi_selinfo.si_note, &list_lock, nullptr, nullptr, nullptr);
    kn.kn_queue = &kq;
    kn.kn_ops = &note_ops;
    kn.kn_extra = vp;
    knlist_add(&pi.vpi_selinfo.si_note, &kn, 1);
    vp->v_pollinfo = &pi;
  }
  // Only cuts the vnode's pointer to the poll record; the knote stays on the watcher's own list.
  // It needs no watcher, hence static.
  static void detach(struct vnode *vp) { vp->v_pollinfo = nullptr; }
};

class Vfs : public KernelThreads {
 protected:
  // The base class goes first because the test file system is built on the kernel threads it sets
  // up. TearDown undoes the two in the opposite order.
  void SetUp() override {
    KernelThreads::SetUp();
    testfs_kernel_init();
    fs = testfs_create();
    g_notes.clear();
  }
  void TearDown() override {
    testfs_destroy(fs);
    KernelThreads::TearDown();
  }

  // A vnode of a new node, referenced and unlocked.
  struct vnode *file(enum vtype type = VREG, uint32_t dir = 1) {
    // Lock flags of 0 ask testfs_vget for a reference without a lock, so the caller ends with
    // vrele. EXPECT is used since ASSERT cannot return from a function with a result; a failure is
    // recorded and the test goes on.
    struct vnode *vp = nullptr;
    EXPECT_EQ(testfs_vget(fs, testfs_mknode(fs, dir, nullptr, type), 0, &vp), 0);
    return vp;
  }
  // The caller owns both the reference and the exclusive lock and gives them back together with
  // vput, or unlocks first and uses vrele later.
  struct vnode *locked_file(enum vtype type = VREG) {
    struct vnode *vp = file(type);
    EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE, curthread), 0);
    return vp;
  }
  // Walks the real list instead of trusting VI_FREE, so tests can check the flag and the list
  // against each other.
  bool on_free_list(struct vnode *vp) {
    for (struct vnode *v : iterate(vnode_free_list))
      if (v == vp) return true;
    return false;
  }

  // Created anew for each test, which lets tests compare counters such as reclaim_calls with
  // absolute numbers.
  testfs *fs = nullptr;
};

// ---- descriptors ----------------------------------------------------------------

#define OFF(op, m) static_cast<int>(offsetof(struct vop_##op##_args, a_##m))

TEST(VnodeOpDesc, FiftyDescriptorsInSlotOrderWithTheirRoles) {
  // The position in this table is the slot number, so an operation added or moved in the kernel
  // must be added or moved here too. The static_assert catches a wrong count, the name comparison
  // a wrong order.
  const char *names[] = {
      "islocked", "lookup", "cachedlookup", "create", "whiteout", "mknod", "open", "close", "access",
      "getattr", "setattr", "read", "write", "lease", "ioctl", "poll", "kqfilter", "revoke", "fsync",
      "remove", "link", "rename", "mkdir", "rmdir", "symlink", "readdir", "readlink", "inactive",
      "reclaim", "lock", "unlock", "bmap", "strategy", "getwritemount", "print", "pathconf", "advlock",
      "reallocblks", "getpages", "putpages", "getacl", "setacl", "aclcheck", "closeextattr",
      "getextattr", "listextattr", "openextattr", "deleteextattr", "setextattr", "setlabel"};
  static_assert(std::size(names) == VOP_NOPERATIONS);
  for (int i = 0; i < VOP_NOPERATIONS; i++) {
    const struct vnodeop_desc *d = vnodeop_descs[i];
    EXPECT_EQ(std::string(d->vdesc_name), std::string("vop_") + names[i]);
    // Slot 21 is rename, the one operation expected to carry flags.
    EXPECT_EQ(d->vdesc_flags, i == 21 ? 0xf : 0) << d->vdesc_name;
    // An argument record starts with the pointer to its descriptor, so the first vnode lies one
    // pointer further on. Dispatch from a bare record relies on this.
    EXPECT_EQ(d->vdesc_vp_offsets[0], static_cast<int>(sizeof(void *))) << d->vdesc_name;
  }
  EXPECT_STREQ(vop_default_desc.vdesc_name, "default");
  EXPECT_EQ(vop_default_desc.vdesc_vp_offsets, nullptr);

  struct row {
    const struct vnodeop_desc *d;
    std::vector<int> vps;
    // Offsets of the other roles an argument can have; -1 means the operation has no such
    // argument.
    int vpp, cred, td, cnp;
  };
  const row rows[] = {
      {&vop_islocked_desc, {OFF(islocked, vp)}, -1, -1, OFF(islocked, td), -1},
      {&vop_lookup_desc, {OFF(lookup, dvp)}, OFF(lookup, vpp), -1, -1, OFF(lookup, cnp)},
      {&vop_open_desc, {OFF(open, vp)}, -1, OFF(open, cred), OFF(open, td), -1},
      {&vop_read_desc, {OFF(read, vp)}, -1, OFF(read, cred), -1, -1},
      {&vop_lease_desc, {OFF(lease, vp)}, -1, OFF(lease, cred), OFF(lease, td), -1},
      {&vop_remove_desc, {OFF(remove, dvp), OFF(remove, vp)}, -1, -1, -1, OFF(remove, cnp)},
      {&vop_rename_desc,
       {OFF(rename, fdvp), OFF(rename, fvp), OFF(rename, tdvp), OFF(rename, tvp)},
       -1, -1, -1, OFF(rename, fcnp)},
      {&vop_symlink_desc, {OFF(symlink, dvp)}, OFF(symlink, vpp), -1, -1, OFF(symlink, cnp)},
      {&vop_bmap_desc, {OFF(bmap, vp)}, -1, -1, -1, -1},
      {&vop_getextattr_desc, {OFF(getextattr, vp)}, -1, OFF(getextattr, cred), OFF(getextattr, td), -1},
  };
  for (const row &r : rows) {
    std::vector<int> got;
    // The offset list carries no length; VDESC_NO_OFFSET ends it. For rename the loop collects
    // four offsets before it stops.
    for (const int *p = r.d->vdesc_vp_offsets; *p != VDESC_NO_OFFSET; p++) got.push_back(*p);
    EXPECT_EQ(got, r.vps) << r.d->vdesc_name;
    EXPECT_EQ(r.d->vdesc_vpp_offset, r.vpp) << r.d->vdesc_name;
    EXPECT_EQ(r.d->vdesc_cred_offset, r.cred) << r.d->vdesc_name;
    EXPECT_EQ(r.d->vdesc_thread_offset, r.td) << r.d->vdesc_name;
    EXPECT_EQ(r.d->vdesc_componentname_offset, r.cnp) << r.d->vdesc_name;
  }
}

// ---- dispatch and defaults ------------------------------------------------------

int g_lookups;
// Hands back the directory itself as the result, so a caller that gets its own vnode back knows
// this routine ran and not a default.
int only_lookup(struct vop_lookup_args *ap) {
  g_lookups++;
  *ap->a_vpp = ap->a_dvp;
  return 0;
}
// Only lookup is filled in. The other slots are null, which sends dispatch on to vop_default.
const struct vop_vector lookup_only_vnodeops = {.vop_default = &default_vnodeops, .vop_lookup = only_lookup};

int open_seven(struct vop_open_args *) { return 7; }
int bypass_99(struct vop_generic_args *) { return 99; }
const struct vop_vector opener_vnodeops = {.vop_default = &default_vnodeops, .vop_open = open_seven};
// Has no vop_open of its own but does have a bypass, while its parent has a vop_open. Dispatch
// tries the bypass of a vector before moving to the parent, so open gives 99 here and 7 through
// inheriting_vnodeops.
const struct vop_vector bypassing_vnodeops = {.vop_default = &opener_vnodeops, .vop_bypass = bypass_99};
const struct vop_vector inheriting_vnodeops = {.vop_default = &opener_vnodeops};
// Neither a slot nor a parent: the search for a routine runs off the end of the chain.
const struct vop_vector rootless_vnodeops = {};

TEST_F(Vfs, ASparseVectorFallsThroughToTheDefaults) {
  struct vnode *vp = file();
  // Replacing v_op on a live vnode redirects every later operation, including those that the final
  // vrele runs. That is why the testfs vector is put back before the release.
  vp->v_op = &lookup_only_vnodeops;
  struct vnode *res = nullptr;
  int r = 0;
  EXPECT_EQ(VOP_LOOKUP(vp, &res, nullptr), 0);
  EXPECT_EQ(g_lookups, 1);
  EXPECT_EQ(res, vp);
  EXPECT_EQ(VOP_OPEN(vp, FREAD, nullptr, curthread, -1), 0);
  EXPECT_EQ(VOP_IOCTL(vp, 1, nullptr, 0, nullptr, curthread), ENOTTY);
  EXPECT_EQ(VOP_READ(vp, nullptr, 0, nullptr), EOPNOTSUPP);
  EXPECT_EQ(VOP_PATHCONF(vp, 1, &r), EINVAL);
  // The record entry dispatches on the record's first vnode.
  struct vop_open_args a = {&vop_open_desc, vp, FREAD, nullptr, curthread, -1};
  // The caller names no vnode here; vdesc_call has to find it through the descriptor's offsets and
  // then pick the vector from it.
  EXPECT_EQ(vop_open_desc.vdesc_call(reinterpret_cast<struct vop_generic_args *>(&a)), 0);
  vp->v_op = &testfs_vnodeops;
  vrele(vp);
}

TEST_F(Vfs, ABypassHidesTheSlotsOfItsParents) {
  struct vnode *vp = file();
  vp->v_op = &bypassing_vnodeops;
  EXPECT_EQ(VOP_OPEN(vp, FREAD, nullptr, curthread, -1), 99);
  vp->v_op = &inheriting_vnodeops;
  EXPECT_EQ(VOP_OPEN(vp, FREAD, nullptr, curthread, -1), 7);
  // A file system's own routine runs the layer below through its vector.
  struct vop_open_args a = {&vop_open_desc, vp, FREAD, nullptr, curthread, -1};
  // The vector is passed explicitly, so the vnode's own v_op is not consulted: the result is 0
  // from the default, although the same vnode answered 7 just above.
  EXPECT_EQ(VOP_OPEN_APV(&default_vnodeops, &a), 0);
  vp->v_op = &testfs_vnodeops;
  vrele(vp);
}

using VfsDeath = Vfs;

TEST_F(VfsDeath, OperationsRoutedToVopPanicNameThemselves) {
  struct vnode *vp = file();
  // EXPECT_DEATH runs its statement in a child process. The panic ends only the child, and the
  // vnode in this process is still intact for the steps that follow.
  EXPECT_DEATH((void)VOP_REVOKE(vp, REVOKEALL), "filesystem goof: vop_panic\\[vop_revoke\\]");
  vp->v_op = &rootless_vnodeops;
  EXPECT_DEATH((void)VOP_OPEN(vp, FREAD, nullptr, curthread, -1), "vop_open: no routine");
  vp->v_op = &testfs_vnodeops;
  vrele(vp);
}

TEST(VnodeDefaults, PathconfPollAndBmap) {
  struct vnode vn = {};
  struct vop_pathconf_args pc = {&vop_pathconf_desc, &vn, 0, nullptr};
  // Expected answers indexed by the pathconf name, 0 to 10. EINVAL marks a name that must be
  // refused: name 1 gives 32767, name 4 is an error.
  const int want[] = {EINVAL, 32767, 255, 255, EINVAL, EINVAL, 512, 1, EINVAL, 255, EINVAL};
  for (int name = 0; name <= 10; name++) {
    // A value no name returns, so the check after an error shows that the routine left the result
    // untouched.
    int v = -1;
    pc.a_name = name;
    pc.a_retval = &v;
    int r = vop_stdpathconf(&pc);
    if (want[name] == EINVAL) {
      EXPECT_EQ(r, EINVAL) << name;
      EXPECT_EQ(v, -1) << name;
    } else {
      EXPECT_EQ(r, 0) << name;
      EXPECT_EQ(v, want[name]) << name;
    }
  }
  struct vop_poll_args pa = {&vop_poll_desc, &vn, 0, nullptr, nullptr};
  // Requested events and the expected reply. 0x200 is refused, and in 0x202 it spoils the whole
  // request although 0x2 alone is a known bit. Otherwise the reply is the request masked with
  // 0x45: 0x5 stays 0x5, and 0x1ff becomes 0x45.
  const int polls[][2] = {{0x200, POLLNVAL}, {0x5, 0x5}, {0x1ff, 0x45}, {0x202, POLLNVAL}};
  for (auto &p : polls) {
    pa.a_events = p[0];
    EXPECT_EQ(vop_nopoll(&pa), p[1]) << std::hex << p[0];
  }
  struct mount m = {};
  // Block 3 of 8192 bytes is expected at disk block 48: each file system block covers 8192 / 512 =
  // 16 disk blocks, and 3 * 16 = 48.
  m.mnt_stat.f_iosize = 8192;
  vn.v_mount = &m;
  struct bufobj *bo = nullptr;
  int64_t bn = 0;
  // Start at -1 so that the zeros checked below must have been written by the routine, which
  // reports no neighbouring blocks to read along.
  int runp = -1, runb = -1;
  struct vop_bmap_args ba = {&vop_bmap_desc, &vn, 3, &bo, &bn, &runp, &runb};
  EXPECT_EQ(vop_stdbmap(&ba), 0);
  EXPECT_EQ(bo, &vn.v_bufobj);
  EXPECT_EQ(bn, 48);
  EXPECT_EQ(runp, 0);
  EXPECT_EQ(runb, 0);
}

struct dirent entry(uint32_t ino, const char *name) {
  struct dirent d = {};
  d.d_fileno = ino;
  d.d_namlen = static_cast<uint8_t>(strlen(name));
  memcpy(d.d_name, name, d.d_namlen);
  // Must come after d_namlen is set, since the size is computed from it. For "abc" that is 8 bytes
  // of header plus the name and its terminator, 4 bytes, giving 12.
  d.d_reclen = static_cast<uint16_t>(GENERIC_DIRSIZ(&d));
  return d;
}

TEST(VnodeDefaults, ReadDirentCopiesWholeEntriesAndRecordsCookies) {
  char buf[64];
  memset(buf, 0x7e, sizeof buf);
  struct iovec iov = {buf, sizeof buf};
  struct uio uio = {&iov, 1, 0, 0, SEG_SYS, DIR_READ, nullptr};
  int ncookies = 0;
  uint32_t *cookies = nullptr;
  struct vop_readdir_args ra = {&vop_readdir_desc, nullptr, &uio, nullptr, nullptr, &ncookies, &cookies};
  struct dirent d = entry(5, "abc");  // 12 bytes
  // Leaves 11 bytes for an entry of 12. An entry is copied whole or not at all, so the count, the
  // buffer and the cookies must all stay as they were.
  uio.remaining = d.d_reclen - 1;
  EXPECT_EQ(vfs_read_dirent(&ra, &d, 100), ENAMETOOLONG);
  EXPECT_EQ(uio.remaining, d.d_reclen - 1);
  EXPECT_EQ(buf[0], 0x7e);
  EXPECT_EQ(ncookies, 0);

  uio.remaining = sizeof buf;
  const off_t offs[] = {0x100000012LL, 24, 36};
  for (off_t off : offs) EXPECT_EQ(vfs_read_dirent(&ra, &d, off), 0);
  ASSERT_EQ(ncookies, 3);
  EXPECT_EQ(cookies[0], 0x12u);  // the low 32 bits
  EXPECT_EQ(cookies[1], 24u);
  EXPECT_EQ(cookies[2], 36u);
  // Three entries of 12 bytes leave 64 - 36 = 28.
  EXPECT_EQ(uio.remaining, static_cast<int32_t>(sizeof buf) - 3 * d.d_reclen);
  // The second entry starts at byte 12, directly behind the first, with no gap.
  EXPECT_EQ(memcmp(buf + d.d_reclen, &d, d.d_reclen), 0);
  // vfs_read_dirent allocated the array and the caller owns it afterwards, so it is freed here
  // with the matching malloc type.
  kern_free(cookies, M_TEMP);
}

// ---- hooks --------------------------------------------------------------------

TEST_F(Vfs, NameSpaceOperationsPostTheirNotesOnSuccessOnly) {
  struct vnode *dir = file(VDIR);
  struct vnode *vp = file(VREG, static_cast<testfs_node *>(dir->v_data)->ino);
  watcher wd, wv;
  wd.attach(dir);
  wv.attach(vp);
  struct vattr va;
  // Marks every attribute as not given, so the setattr step asks for no change and yet must post
  // NOTE_ATTRIB.
  vattr_null(&va);
  struct vnode *nvp = nullptr;
  struct step {
    const char *what;
    std::function<int()> op;
    // Key into fs->fail, through which the test makes just this operation fail.
    const struct vnodeop_desc *desc;
    std::vector<posted> notes;
  };
  // The order inside each list counts. A link notes the file before the directory, a remove the
  // directory before the file.
  const step steps[] = {
      {"create", [&] { return VOP_CREATE(dir, &nvp, nullptr, &va); }, &vop_create_desc, {{dir, NOTE_WRITE}}},
      {"mkdir", [&] { return VOP_MKDIR(dir, &nvp, nullptr, &va); }, &vop_mkdir_desc,
       {{dir, NOTE_WRITE | NOTE_LINK}}},
      {"setattr", [&] { return VOP_SETATTR(vp, &va, nullptr, curthread); }, &vop_setattr_desc, {{vp, NOTE_ATTRIB}}},
      {"link", [&] { return VOP_LINK(dir, vp, nullptr); }, &vop_link_desc, {{vp, NOTE_LINK}, {dir, NOTE_WRITE}}},
      {"remove", [&] { return VOP_REMOVE(dir, vp, nullptr); }, &vop_remove_desc,
       {{dir, NOTE_WRITE}, {vp, NOTE_DELETE}}},
  };
  for (const step &s : steps) {
    // The failing run comes first and must leave g_notes empty, which shows that notes are posted
    // after the result is known. The same operation then runs again without the error.
    fs->fail[s.desc] = EIO;
    g_notes.clear();
    EXPECT_EQ(s.op(), EIO) << s.what;
    EXPECT_TRUE(g_notes.empty()) << s.what;
    fs->fail.erase(s.desc);
    g_notes.clear();
    ASSERT_EQ(s.op(), 0) << s.what;
    EXPECT_EQ(g_notes, s.notes) << s.what;
    // Create and mkdir return a new vnode that is locked and referenced, so vput gives back both.
    // The other steps leave nvp null.
    if (nvp != nullptr) {
      vput(nvp);
      nvp = nullptr;
    }
    // Marked vnodes get nothing.
    dir->v_vflag |= VV_NONOTES;
    vp->v_vflag |= VV_NONOTES;
    g_notes.clear();
    ASSERT_EQ(s.op(), 0) << s.what;
    EXPECT_TRUE(g_notes.empty()) << s.what;
    // The marks have to go before the next step, which expects its notes again.
    dir->v_vflag &= ~VV_NONOTES;
    vp->v_vflag &= ~VV_NONOTES;
    if (nvp != nullptr) {
      vput(nvp);
      nvp = nullptr;
    }
  }
  // The watchers live on this stack, so the vnodes must lose their pointers to them before they
  // are released.
  watcher::detach(dir);
  watcher::detach(vp);
  vrele(vp);
  vrele(dir);
}

// A rename that reports the holds it saw and releases like a file system.
int g_rename_rc;
// Filled while the rename runs, that is, between the taking of the holds and the posting of the
// notes; the test compares it after the call has returned.
std::vector<int> g_holds_seen;
struct vnode *g_seen[4];
// Reads the hold counts of the vnodes listed in g_seen, with -1 for an empty slot. It changes no
// counts itself, so the references taken by the test are still there for its final vrele calls.
int counting_rename(struct vop_rename_args *ap) {
  g_holds_seen.clear();
  for (struct vnode *v : g_seen) g_holds_seen.push_back(v != nullptr ? v->v_holdcnt : -1);
  return g_rename_rc;
}
const struct vop_vector rename_vnodeops = {.vop_default = &testfs_vnodeops, .vop_rename = counting_rename};

TEST_F(Vfs, RenameHoldsExactlyTheVnodesItNotes) {
  struct vnode *dir = file(VDIR);
  struct vnode *src = file();
  struct vnode *other = file();
  watcher wd, ws, wo;
  wd.attach(dir);
  ws.attach(src);
  wo.attach(other);
  for (struct vnode *v : {dir, src, other}) v->v_op = &rename_vnodeops;
  struct rcase {
    const char *what;
    struct vnode *tvp;
    int rc;
    std::vector<posted> notes;
  };
  // One directory serves as both source and target directory, so it is noted twice even though it
  // is held once. A target adds NOTE_DELETE for itself, and a failure posts nothing.
  const rcase cases[] = {
      {"new name in the same directory", nullptr, 0, {{dir, NOTE_WRITE}, {dir, NOTE_WRITE}, {src, NOTE_RENAME}}},
      {"onto itself", src, 0, {{dir, NOTE_WRITE}, {dir, NOTE_WRITE}, {src, NOTE_RENAME}, {src, NOTE_DELETE}}},
      {"onto another", other, 0,
       {{dir, NOTE_WRITE}, {dir, NOTE_WRITE}, {src, NOTE_RENAME}, {other, NOTE_DELETE}}},
      {"failing", other, EXDEV, {}},
  };
  for (const rcase &c : cases) {
    // Taken afresh for each case, so the checks are about the change during one rename and not
    // about absolute counts.
    int base_dir = dir->v_holdcnt, base_src = src->v_holdcnt, base_other = other->v_holdcnt;
    g_seen[0] = dir;
    g_seen[1] = src;
    g_seen[2] = other;
    g_seen[3] = nullptr;
    g_rename_rc = c.rc;
    g_notes.clear();
    EXPECT_EQ(VOP_RENAME(dir, src, nullptr, dir, c.tvp, nullptr), c.rc) << c.what;
    // Directory once; the source once (also when it is the target); another target once.
    std::vector<int> want = {base_dir + 1, base_src + 1, base_other + (c.tvp == other ? 1 : 0), -1};
    // For "onto another" this means one extra hold each on dir, src and other; for "onto itself"
    // src still has only one. The last entry is the empty fourth slot.
    EXPECT_EQ(g_holds_seen, want) << c.what;
    // The holds must be gone after the call, in the failing case too, or the vnodes could never
    // reach the free list.
    EXPECT_EQ(dir->v_holdcnt, base_dir) << c.what;
    EXPECT_EQ(src->v_holdcnt, base_src) << c.what;
    EXPECT_EQ(other->v_holdcnt, base_other) << c.what;
    EXPECT_EQ(g_notes, c.notes) << c.what;
  }
  for (struct vnode *v : {dir, src, other}) {
    v->v_op = &testfs_vnodeops;
    watcher::detach(v);
    vrele(v);
  }
}

int write_at(struct vnode *vp, int64_t off, int len, int ioflag) {
  // One byte more than asked for, so that the pointer is valid even when len is 0.
  std::vector<char> data(static_cast<size_t>(len) + 1, 'x');
  struct iovec iov = {data.data(), static_cast<uint32_t>(len)};
  struct uio uio = {&iov, 1, off, len, SEG_SYS, DIR_WRITE, curthread};
  return VOP_WRITE(vp, &uio, ioflag, nullptr);
}

TEST_F(Vfs, WritesPostWriteOrExtendByHowTheOffsetMoved) {
  struct vnode *vp = locked_file();
  ASSERT_EQ(write_at(vp, 0, 100, 0), 0);  // no knote yet: nothing to fetch or post
  watcher w;
  w.attach(vp);
  struct wcase {
    int64_t off;
    int len;
    int ioflag;
    std::vector<posted> notes;
  };
  // The cases build on each other, starting from a file of 100 bytes. 10 + 20 ends at 30, inside
  // the file; 90 + 20 ends at 110, past it; the append then grows the file again, whatever offset
  // it is given.
  const wcase cases[] = {
      {10, 0, 0, {}},                                       // nothing written
      {10, 20, 0, {{vp, NOTE_WRITE}}},                      // a rewrite
      {90, 20, 0, {{vp, NOTE_WRITE | NOTE_EXTEND}}},        // past the end
      {0, 5, IOF_APPEND, {{vp, NOTE_WRITE | NOTE_EXTEND}}}, // an append
  };
  for (const wcase &c : cases) {
    g_notes.clear();
    EXPECT_EQ(write_at(vp, c.off, c.len, c.ioflag), 0);
    EXPECT_EQ(g_notes, c.notes) << c.off << "+" << c.len;
  }
  // With a knote the attributes come first; their error fails the write.
  size_t size = static_cast<testfs_node *>(vp->v_data)->data.size();
  // The old size is needed to tell a rewrite from an extension, so it is fetched before the write.
  // The unchanged size below shows that no data was written once this fetch failed.
  fs->fail[&vop_getattr_desc] = EIO;
  g_notes.clear();
  EXPECT_EQ(write_at(vp, 0, 500, 0), EIO);
  EXPECT_EQ(static_cast<testfs_node *>(vp->v_data)->data.size(), size);
  EXPECT_TRUE(g_notes.empty());
  fs->fail.clear();
  watcher::detach(vp);
  vput(vp);
}

// ---- life cycle ---------------------------------------------------------------

TEST_F(Vfs, SizingCutsTheTargetAndKeepsAQuarterFree) {
  // These are kernel globals that outlive the test, so they are put back at the end along with the
  // two results of vntblsize.
  int saved[3] = {maxproc, static_cast<int>(cnt.v_page_count), static_cast<int>(vm_kmem_size)};
  int saved_desired = desiredvnodes;
  long saved_want = wantfreevnodes;
  struct scase {
    int procs;
    u_int pages;
    u_int kmem;
    bool verbose;
    int desired;
    const char *out;
  };
  // First row: 1000 + 4096 / 4 = 2024. The second would be 1000 + 262144 = 263144, but the kmem
  // limit is lower. The last two reach 200000 and are cut to 100000, which is reported only when
  // booting verbosely.
  const scase cases[] = {
      {1000, 4096, 64u << 20, false, 2024, ""},
      {1000, 1u << 20, 64u << 20, false, 63913, ""},  // memory decides
      {200000, 0, 1u << 30, true, 100000, "Reducing kern.maxvnodes 200000 -> 100000\n"},
      {200000, 0, 1u << 30, false, 100000, ""},
  };
  for (const scase &c : cases) {
    maxproc = c.procs;
    cnt.v_page_count = c.pages;
    vm_kmem_size = c.kmem;
    bootverbose = c.verbose;
    // Throws away console output from before, so the later call returns only what vntblsize
    // printed.
    take_kout();
    vntblsize();
    EXPECT_EQ(desiredvnodes, c.desired);
    EXPECT_EQ(wantfreevnodes, c.desired / 4);
    EXPECT_EQ(take_kout(), c.out);
  }
  bootverbose = 0;
  maxproc = saved[0];
  cnt.v_page_count = saved[1];
  vm_kmem_size = saved[2];
  desiredvnodes = saved_desired;
  wantfreevnodes = saved_want;
}

TEST_F(Vfs, TheLastUserInactivatesOnceUnderTheExclusiveLock) {
  struct vnode *vp = file();
  // A second user, so the first vrele below must lower the count and do nothing else.
  vref(vp);
  long free0 = freevnodes;
  vrele(vp);
  EXPECT_EQ(vp->v_usecount, 1);
  EXPECT_EQ(fs->inactive_calls, 0);
  vrele(vp);
  EXPECT_EQ(fs->inactive_calls, 1);
  // vrele was called without the lock, so it had to take the exclusive lock itself for the
  // inactivation and, as checked below, drop it again.
  EXPECT_EQ(fs->inactive_lock_state, LK_EXCLUSIVE);
  EXPECT_EQ(vp->v_usecount, 0);
  EXPECT_EQ(vp->v_holdcnt, 0);
  EXPECT_TRUE(vp->v_iflag & VI_FREE);
  EXPECT_TRUE(on_free_list(vp));
  EXPECT_EQ(freevnodes, free0 + 1);
  EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
  // A new user takes it off the free list.
  ASSERT_EQ(vget(vp, 0, curthread), 0);
  EXPECT_FALSE(on_free_list(vp));
  EXPECT_EQ(freevnodes, free0);
  vrele(vp);
}

TEST_F(Vfs, AllocationRecyclesTheOldestFreeVnodeAboveTheFreeTarget) {
  struct vnode *a = file();
  struct vnode *b = file();
  // The order of release sets the order on the free list: a is now older than b.
  vrele(a);
  vrele(b);
  ASSERT_TRUE(on_free_list(a));
  ASSERT_TRUE(on_free_list(b));
  long saved = wantfreevnodes;
  // Puts the target one below the present number of free vnodes, so the next allocation sees a
  // surplus of one and recycles a single vnode. From then on a may be freed memory, and the test
  // no longer touches it.
  wantfreevnodes = freevnodes - 1;
  long n0 = numvnodes;
  struct vnode *c = file();
  wantfreevnodes = saved;
  EXPECT_EQ(fs->reclaim_calls, 1);  // the least recently freed one went
  EXPECT_TRUE(on_free_list(b));
  EXPECT_EQ(numvnodes, n0);         // one recycled, one made
  vrele(c);
}

TEST_F(Vfs, AVputThatCannotUpgradeLeavesTheInactivationToTheNextVget) {
  struct vnode *vp = file();
  // A lock shared by two holders, as a stacked layer could lend.
  struct lockmgr_lock shared;
  lockinit(&shared, 80, "shared", 0, 0);
  vp->v_vnlock = &shared;
  ASSERT_EQ(vn_lock(vp, LK_SHARED, curthread), 0);
  // The second shared hold stands for the other holder. While it exists, the upgrade to exclusive
  // that vput needs for the inactivation cannot succeed.
  ASSERT_EQ(vn_lock(vp, LK_SHARED, curthread), 0);
  vput(vp);
  EXPECT_EQ(fs->inactive_calls, 0);
  EXPECT_TRUE(vp->v_iflag & VI_INACTPEND);
  EXPECT_EQ(vp->v_usecount, 0);
  // The owed inactivation needs the exclusive lock even though only a shared one was asked for.
  // With LK_NOWAIT this fails at once, and the use count must go back to 0.
  EXPECT_EQ(vget(vp, LK_SHARED | LK_NOWAIT, curthread), EBUSY);
  EXPECT_EQ(vp->v_usecount, 0);
  // The other shared holder goes; the next vget runs the owed inactivation.
  (void)lockmgr(&shared, LK_RELEASE, nullptr, curthread);
  // A reference without a lock: locked exclusively for the inactivation, then left unlocked.
  ASSERT_EQ(vget(vp, 0, curthread), 0);
  EXPECT_EQ(fs->inactive_calls, 1);
  EXPECT_EQ(fs->inactive_lock_state, LK_EXCLUSIVE);
  EXPECT_FALSE(vp->v_iflag & VI_INACTPEND);
  EXPECT_EQ(vp->v_usecount, 1);
  EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
  vrele(vp);
  // The vnode returns to its own lock before the shared one, which lives on this stack, is
  // destroyed.
  vp->v_vnlock = &vp->v_lock;
  lockdestroy(&shared);
}

TEST_F(Vfs, ReclaimIsDoneOnceAndTheLastHoldFreesADoomedVnode) {
  struct vnode *vp = file();
  long n0 = numvnodes;
  long live0 = zones::live("VNODE");
  // Keeps the memory valid through vrele and vgone. Without this hold the doomed vnode would be
  // freed too early and the checks below would read freed memory.
  vhold(vp);
  vrele(vp);  // inactive, still held
  ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE, curthread), 0);
  vgone(vp);
  // The vnode is already doomed, so the second call must not run the file system's reclaim again.
  vgone(vp);
  EXPECT_EQ(fs->reclaim_calls, 1);
  EXPECT_EQ(vp->v_type, VBAD);
  EXPECT_STREQ(vp->v_tag, "none");
  EXPECT_EQ(vp->v_op, &dead_vnodeops);
  EXPECT_EQ(vp->v_mount, nullptr);
  (void)VOP_UNLOCK(vp, 0, curthread);
  // A doomed vnode refuses the lock unless the caller passes LK_RETRY to say that it can deal with
  // a dead one.
  EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE, curthread), ENOENT);
  ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread), 0);
  (void)VOP_UNLOCK(vp, 0, curthread);
  EXPECT_EQ(vget(vp, LK_EXCLUSIVE, curthread), ENOENT);
  // The failed vget must give back the hold it took, which leaves only the one from vhold above.
  EXPECT_EQ(vp->v_holdcnt, 1);
  long free0 = freevnodes;
  vdrop(vp);
  EXPECT_EQ(numvnodes, n0 - 1);
  EXPECT_EQ(zones::live("VNODE"), live0 - 1);
  // A doomed vnode goes straight back to its zone and never passes through the free list.
  EXPECT_EQ(freevnodes, free0);
}

TEST_F(Vfs, AReclaimedVnodeStillInUseIsClosedAndInactivated) {
  struct vnode *vp = locked_file();
  // The vnode still has a user, so vgone must close and inactivate it before the reclaim.
  vgone(vp);
  EXPECT_EQ(fs->close_calls, 1);
  EXPECT_EQ(fs->inactive_calls, 1);
  EXPECT_EQ(fs->reclaim_calls, 1);
  // May free the vnode, so only the file system's counter is read afterwards.
  vput(vp);  // a doomed vnode's last user: it goes
  EXPECT_EQ(fs->inactive_calls, 1);
}

// Plain vnodes whose operations do nothing, for the count model.
const struct vop_vector plain_vnodeops = {.vop_default = &default_vnodeops, .vop_reclaim = vop_null};

TEST_F(Vfs, RandomReferencesKeepCountsDeviceUsesAndTheFreeListInStep) {
  struct model {
    struct vnode *vp;
    // A user also counts as a hold, so hold is never below use, and the difference is the number
    // of plain holds.
    int use, hold;
    // gone means the kernel has freed the memory, so vp must not be followed any more. doomed
    // means that vgone has run while holds may remain.
    bool doomed, gone, chr;
  };
  struct cdev dev = {};
  int devuse = 0;  // users counted on the device: those added while the vnode was VCHR
  std::vector<model> m;
  long n0 = numvnodes;
  for (int i = 0; i < 6; i++) {
    struct vnode *vp;
    ASSERT_EQ(getnewvnode("plain", nullptr, &plain_vnodeops, &vp), 0);
    bool chr = i % 2 == 0;
    if (chr) {
      vp->v_type = VCHR;
      vp->v_rdev = &dev;
      dev_lock();
      dev.si_usecount++;  // the first user, counted before the type was set
      dev_unlock();
      devuse++;
    }
    m.push_back({vp, 1, 1, false, false, chr});
  }
  // A fixed seed gives the same sequence on every run, so a failure reported with its step number
  // can be repeated.
  std::mt19937 rng(37);
  for (int step = 0; step < 2000; step++) {
    model &v = m[rng() % m.size()];
    if (v.gone) continue;
    switch (rng() % 5) {
      case 0:
        vref(v.vp);
        v.use++, v.hold++;
        // After vgone the vnode is no longer VCHR, so its users stop being counted on the device,
        // both here and on release.
        if (v.chr && !v.doomed) devuse++;
        break;
      case 1:
        if (v.use == 0) continue;
        vrele(v.vp);
        v.use--, v.hold--;
        if (v.chr && !v.doomed) devuse--;
        break;
      case 2:
        vhold(v.vp);
        v.hold++;
        break;
      case 3:
        // Only holds beyond those of the users may be dropped; the others belong to a reference
        // and go with vrele.
        if (v.hold <= v.use) continue;
        vdrop(v.vp);
        v.hold--;
        break;
      case 4:
        if (v.doomed) continue;
        // The vnode may have no holds at this point. This one keeps it alive until it has been
        // unlocked, and the vdrop below then frees it if it was the last. devuse stays as it is,
        // because vgone leaves the users counted so far on the device.
        vhold(v.vp);
        ASSERT_EQ(vn_lock(v.vp, LK_EXCLUSIVE, curthread), 0);
        vgone(v.vp);
        (void)VOP_UNLOCK(v.vp, 0, curthread);
        vdrop(v.vp);
        v.doomed = true;
        break;
    }
    // With the last hold of a doomed vnode the kernel frees it, whichever of the two came last.
    if (v.doomed && v.hold == 0) v.gone = true;
    int live = 0;
    for (const model &x : m) {
      if (x.gone) continue;
      live++;
      ASSERT_EQ(x.vp->v_usecount, x.use) << step;
      ASSERT_EQ(x.vp->v_holdcnt, x.hold) << step;
      // Doomed vnodes without holds were skipped as gone, so a vnode with no holds here is a live
      // one and must be on the free list.
      bool free = x.hold == 0;
      ASSERT_EQ((x.vp->v_iflag & VI_FREE) != 0, free) << step;
      ASSERT_EQ(on_free_list(x.vp), free) << step;
    }
    ASSERT_EQ(count_dev(&dev), devuse) << step;
    ASSERT_EQ(numvnodes, n0 + live) << step;
  }
  for (model &x : m) {
    if (x.gone) continue;
    while (x.use > 0) vrele(x.vp), x.use--, x.hold--;
    // Dropping the holds alone would leave a live vnode on the free list, still counted in
    // numvnodes. Dooming it first makes the final vdrop free it. The extra hold is added to the
    // model so that the loop below drops it too.
    if (!x.doomed) {
      vhold(x.vp);
      ASSERT_EQ(vn_lock(x.vp, LK_EXCLUSIVE, curthread), 0);
      vgone(x.vp);
      (void)VOP_UNLOCK(x.vp, 0, curthread);
      x.hold++;
    }
    while (x.hold > 0) vdrop(x.vp), x.hold--;
  }
  EXPECT_EQ(numvnodes, n0);
}

TEST_F(Vfs, VlruReclaimsUnusedVnodesAndSparesUsersAndCachedDirectories) {
  std::vector<struct vnode *> unused, used;
  for (int i = 0; i < 12; i++) {
    struct vnode *vp = file();
    // The first three keep their user. The other nine are released and are the ones that reclaim
    // should take.
    if (i < 3) {
      used.push_back(vp);
    } else {
      unused.push_back(vp);
      vrele(vp);
    }
  }
  struct vnode *dir = file(VDIR);
  vrele(dir);
  // An address that only has to be non-null. No entry lies behind it, so it is cleared again
  // before the file system is torn down.
  struct nc_entry *fake = reinterpret_cast<struct nc_entry *>(0x1000);
  dir->v_cache_src.lh_first = fake;  // a cached name below it
  int saved = desiredvnodes;
  // Far fewer than the 13 vnodes made here, so that reclaim sees the mount as over its share.
  desiredvnodes = 4;
  int total = 0;
  // Sums over many passes, so the result does not depend on how many vnodes one pass handles.
  for (int pass = 0; pass < 200; pass++) total += vnlru_reclaim_mounts(curthread);
  desiredvnodes = saved;
  EXPECT_EQ(total, static_cast<int>(unused.size()));
  EXPECT_EQ(fs->reclaim_calls, static_cast<int>(unused.size()));
  for (struct vnode *vp : used) EXPECT_EQ(vp->v_type, VREG);
  EXPECT_EQ(dir->v_type, VDIR);
  dir->v_cache_src.lh_first = nullptr;
  for (struct vnode *vp : used) vrele(vp);
}

// ---- the vnode hash -----------------------------------------------------------

int reject_all(struct vnode *, void *) { return 1; }

TEST_F(Vfs, TwoCreatorsOfOneNodeBothEndWithTheWinnersVnode) {
  uint32_t ino = testfs_mknode(fs, 1, "race", VREG);
  struct vnode *got[2] = {};
  int errs[2] = {-1, -1};
  int chan;
  bool first = true;
  // Runs when a creator has its new vnode but has not yet put it in the hash. Only the first
  // creator sleeps; the second passes straight through and wins.
  fs->before_insert = [&] {
    if (first) {
      first = false;
      tsleep(&chan, 100, "race", 0);  // the loser waits here, its vnode made
    }
  };
  long n0 = numvnodes;
  spawn(100, [&] {
    errs[0] = testfs_vget(fs, ino, LK_EXCLUSIVE, &got[0]);
    if (errs[0] == 0) (void)VOP_UNLOCK(got[0], 0, curthread);
  });
  spawn(100, [&] {
    errs[1] = testfs_vget(fs, ino, LK_EXCLUSIVE, &got[1]);
    (void)VOP_UNLOCK(got[1], 0, curthread);
    // Wakes the loser only after the winner's vnode is in the hash and unlocked. The loser's
    // insertion then finds that vnode and returns it in place of its own.
    wakeup(&chan);
  });
  run_all();
  // The hook refers to locals of this test, so it must not remain set.
  fs->before_insert = nullptr;
  ASSERT_EQ(errs[0], 0);
  ASSERT_EQ(errs[1], 0);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->v_usecount, 2);
  EXPECT_EQ(numvnodes, n0 + 1);  // the loser's vnode was released and freed
  struct vnode *vp = nullptr;
  // A nonzero answer from the comparison function means "not this one". The lookup then skips the
  // entry and reports success with a null vnode, which is how a miss looks.
  EXPECT_EQ(vfs_hash_get(&fs->mnt, ino, 0, curthread, &vp, reject_all, nullptr), 0);
  EXPECT_EQ(vp, nullptr);
  EXPECT_EQ(vfs_hash_get(&fs->mnt, ino, 0, curthread, &vp, nullptr, nullptr), 0);
  EXPECT_EQ(vp, got[0]);
  // A successful hash lookup added a reference of its own, besides the two that the creators hold.
  vrele(vp);
  vrele(got[0]);
  vrele(got[1]);
}

TEST_F(Vfs, TheStandardSyncAndExtattrctlDefaults) {
  struct vnode *vp = locked_file();
  EXPECT_EQ(vfs_stdextattrctl(&fs->mnt, 0, vp, 0, "attr", curthread), EOPNOTSUPP);
  EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);  // the default unlocked it
  // Nothing dirty: the walk visits every vnode, leaves no marker and syncs nothing.
  EXPECT_EQ(vfs_stdsync(&fs->mnt, MNT_WAIT, curthread), 0);
  EXPECT_EQ(fs->mnt.mnt_markercnt, 0u);
  for (struct vnode *v : iterate(vnode_mntlist::of(fs->mnt.mnt_nvnodelist))) EXPECT_NE(v->v_type, VMARKER);
  vrele(vp);
}

// ---- write suspension ---------------------------------------------------------

TEST_F(Vfs, SuspensionWaitsForWritersAndStopsNewOnes) {
  struct mount *mp = &fs->mnt;
  struct mount *wmp = nullptr;
  struct vnode *vp = file();
  // The mount is found through the vnode and stored in wmp, which must later go to
  // vn_finished_write to take the count down again.
  ASSERT_EQ(vn_start_write(vp, &wmp, WS_WAIT), 0);
  EXPECT_EQ(wmp, mp);
  EXPECT_EQ(mp->mnt_writeopcount, 1);
  bool suspended = false;
  // Run on a thread of its own because it sleeps while a writer is active; run_all returns with it
  // still asleep.
  spawn(100, [&] { suspended = vfs_write_suspend(mp) == 0; });
  run_all();
  EXPECT_FALSE(suspended);  // asleep until the writer finishes
  vn_finished_write(wmp);
  run_all();
  EXPECT_TRUE(suspended);
  EXPECT_EQ(mp->mnt_kern_flag & (MK_SUSPEND | MK_SUSPENDED), MK_SUSPEND | MK_SUSPENDED);
  EXPECT_EQ(vfs_write_suspend(mp), 0);  // already suspended
  EXPECT_EQ(vn_start_write(vp, &wmp, WS_NOWAIT), EWOULDBLOCK);
  EXPECT_EQ(vn_write_suspend_wait(vp, nullptr, WS_NOWAIT), EWOULDBLOCK);
  EXPECT_EQ(vn_start_secondary_write(vp, &wmp, WS_NOWAIT), EWOULDBLOCK);
  bool wrote = false;
  // Without WS_NOWAIT the writer sleeps until the resume instead of failing.
  spawn(100, [&] {
    struct mount *m2;
    wrote = vn_start_write(vp, &m2, WS_WAIT) == 0;
    vn_finished_write(m2);
  });
  run_all();
  EXPECT_FALSE(wrote);
  vfs_write_resume(mp);
  run_all();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(mp->mnt_kern_flag & (MK_SUSPEND | MK_SUSPEND2 | MK_SUSPENDED), 0u);
  vfs_write_resume(mp);  // not suspended: nothing
  EXPECT_EQ(mp->mnt_kern_flag & MK_SUSPEND, 0u);
  // A write started where there is no mount ends with a null mount as well, so finishing it must
  // do nothing.
  vn_finished_write(nullptr);
  // A sync error resumes the mount and is returned.
  fs->suspend_error = EIO;
  EXPECT_EQ(vfs_write_suspend(mp), EIO);
  EXPECT_EQ(mp->mnt_kern_flag & MK_SUSPEND, 0u);
  fs->suspend_error = 0;
  // Without a vnode the mount slot is used as given; a null mount allows all.
  wmp = nullptr;
  EXPECT_EQ(vn_start_write(nullptr, &wmp, WS_NOWAIT), 0);
  vrele(vp);
}

TEST_F(VfsDeath, FinishingMoreWritesThanStartedPanics) {
  // No write has been started on this mount, so a single finish already takes the count below
  // zero.
  EXPECT_DEATH(vn_finished_write(&fs->mnt), "vn_finished_write: neg cnt");
  EXPECT_DEATH(vn_finished_secondary_write(&fs->mnt), "vn_finished_secondary_write: neg cnt");
}

// ---- dead vnodes ------------------------------------------------------------------

TEST_F(Vfs, DeadVnodesFailEveryOperationHarmlessly) {
  struct vnode *vp = locked_file();
  vgone(vp);
  // Set to something other than null so that the check below shows the failed lookup clearing it.
  // mp is preset for the same reason.
  struct vnode *res = vp;
  char buf[4];
  struct iovec iov = {buf, sizeof buf};
  struct uio uio = {&iov, 1, 0, sizeof buf, SEG_SYS, DIR_READ, curthread};
  struct vattr va;
  struct mount *mp = &fs->mnt;
  int r;
  EXPECT_EQ(VOP_LOOKUP(vp, &res, nullptr), ENOTDIR);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(VOP_OPEN(vp, FREAD, nullptr, curthread, -1), ENXIO);
  EXPECT_EQ(VOP_READ(vp, &uio, 0, nullptr), EIO);
  // A dead terminal reads as end of file, 0 bytes, instead of an error. Writing to it still fails
  // with EIO.
  vp->v_vflag |= VV_ISTTY;
  EXPECT_EQ(VOP_READ(vp, &uio, 0, nullptr), 0);
  EXPECT_EQ(VOP_WRITE(vp, &uio, 0, nullptr), EIO);
  EXPECT_EQ(VOP_POLL(vp, POLLIN, nullptr, curthread), POLLHUP);
  EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr, curthread), EBADF);
  EXPECT_EQ(VOP_PATHCONF(vp, 1, &r), EBADF);
  EXPECT_NE(VOP_IOCTL(vp, 1, nullptr, 0, nullptr, curthread), 0);
  EXPECT_NE(VOP_BMAP(vp, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(VOP_GETWRITEMOUNT(vp, &mp), 0);
  EXPECT_EQ(mp, nullptr);
  EXPECT_EQ(VOP_INACTIVE(vp, curthread), 0);
  // Lookup on a dead vnode fails, so no caller should get as far as a create; it is routed to the
  // panic instead of returning an error.
  EXPECT_DEATH((void)VOP_CREATE(vp, &res, nullptr, &va), "filesystem goof: vop_panic\\[vop_create\\]");
  vput(vp);
}

TEST_F(Vfs, TheVnodeSizeIsPublished) {
  int size = 0;
  // Passed in as the size of the buffer, which has to match the size of the published integer.
  size_t len = sizeof size;
  ASSERT_EQ(kernel_sysctlbyname(curthread, "debug.sizeof.vnode", &size, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(size, static_cast<int>(sizeof(struct vnode)));
}

}  // namespace
