// NFS nodes through the vnode hash of a mount: the same handle finds the
// same node, a handle one byte apart makes another, long handles live
// outside the node until reclaim, and deactivation removes a file hidden
// by a remove while open.
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "nfs/nfs_common.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_node.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/buf.h"
#include "sys/bufobj.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "testfs/testfs.h"
#include "vfs_fixture.h"

// Drives the client's node layer through a hand-built mount, with no server behind it. The fixture
// hangs an nfsmount on a fresh test mount; get() turns made-up handles into locked, referenced
// nodes and drop() reclaims them, so tests can compare zone and malloc counts before and after.
// The tests then build by hand what single client routines consume: a sillyrename record for
// nfs_inactive, XDR replies in one mbuf for nfsm_mtofh_xx, and buffers on a dirty list for
// nfs_clearcommit. Nodes have to be dropped before TearDown destroys the mount.
MALLOC_DECLARE(M_NFSBIGFH);
MALLOC_DECLARE(M_NFSREQ);

// The client's tables, made once for the program (nfs_vfsops_test.cc).
bool nfs_client_started();

namespace {

class nfs_node : public VfsFsTest {
 protected:
  struct mount *mp_ = nullptr;
  // Part of the fixture, not allocated: the mount only borrows it through mnt_data.
  nfsmount nm_{};

  void SetUp() override {
    VfsFsTest::SetUp();
    ASSERT_TRUE(nfs_client_started());
    mp_ = new_mount("/nfs");
    nm_.nm_flag = NFSMNT_NFSV3;
    nm_.nm_mountp = mp_;
    mp_->mnt_data = &nm_;
  }
  void TearDown() override {
    // The mount must let go of the fixture's nfsmount before it is destroyed.
    mp_->mnt_data = nullptr;
    destroy_mount(mp_);
    VfsFsTest::TearDown();
  }

  // Byte i is 7 * i + 1 cut to eight bits, except the last, which is `last`; handle(32, 1) and
  // handle(32, 2) therefore share their first 31 bytes. The size must be at least 1, since back()
  // needs an element.
  static std::vector<uint8_t> handle(int size, uint8_t last) {
    std::vector<uint8_t> h(static_cast<size_t>(size));
    for (int i = 0; i < size; i++) h[static_cast<size_t>(i)] = static_cast<uint8_t>(7 * i + 1);
    h.back() = last;
    return h;
  }
  // The node comes back locked and with a reference, so each result needs a vput or a drop(). A
  // failure is recorded but does not end the test, so callers check for null where they go on to
  // use the node.
  nfsnode *get(const std::vector<uint8_t> &h) {
    nfsnode *np = nullptr;
    EXPECT_EQ(nfs_nget(mp_, h.data(), static_cast<int>(h.size()), &np), 0);
    return np;
  }
  // Reclaims a node nget returned (locked, referenced).
  static void drop(nfsnode *np) {
    // The vnode is fetched first because reclaim frees the node: np must not be touched after
    // vgone, while vp stays valid until vput gives up the lock and the reference.
    struct vnode *vp = NFSTOV(np);
    vgone(vp);
    vput(vp);
  }
};

TEST_F(nfs_node, HandlesFindTheirNodes) {
  long live0 = zones::live("NFSNODE");
  nfsnode *a = get(handle(32, 1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(NFSTOV(a)->v_data, a);
  EXPECT_STREQ(NFSTOV(a)->v_tag, "nfs");
  EXPECT_EQ(NFSTOV(a)->v_op, &nfs_vnodeops);
  EXPECT_EQ(NFSTOV(a)->v_bufobj.bo_ops, &buf_ops_nfs);
  // The second get() below runs while this thread already holds the lock, which works only if the
  // lock may recurse.
  EXPECT_TRUE(NFSTOV(a)->v_vnlock->lk_flags & LK_CANRECURSE);
  // The same handle again: the same node, locked once more by its holder.
  nfsnode *again = get(handle(32, 1));
  EXPECT_EQ(again, a);
  // Gives back the second lock and reference only; the first pair stays for drop(a).
  vput(NFSTOV(again));
  nfsnode *b = get(handle(32, 2));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a) << "one byte apart";
  // Shares its first 30 bytes with a's handle and differs in length.
  nfsnode *shorter = get(handle(31, 1));
  EXPECT_NE(shorter, a);
  // Three and not four: the repeated lookup made no node.
  EXPECT_EQ(zones::live("NFSNODE"), live0 + 3);
  drop(a);
  drop(b);
  drop(shorter);
  EXPECT_EQ(zones::live("NFSNODE"), live0);
}

TEST_F(nfs_node, LongHandlesLiveOutsideTheNode) {
  int64_t big0 = kmem::blocks(M_NFSBIGFH);
  struct {
    int size;
    // Whether n_fhp points at the node's own n_fh array. 128 bytes still fit there; 129 take one
    // M_NFSBIGFH block.
    bool inline_fh;
  } const cases[] = {{128, true}, {129, false}, {1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> h = handle(c.size, 9);
    nfsnode *np = get(h);
    ASSERT_NE(np, nullptr);
    EXPECT_EQ(np->n_fhp == np->n_fh, c.inline_fh);
    EXPECT_EQ(np->n_fhsize, c.size);
    EXPECT_EQ(std::vector<uint8_t>(np->n_fhp, np->n_fhp + c.size), h);
    EXPECT_EQ(kmem::blocks(M_NFSBIGFH), big0 + (c.inline_fh ? 0 : 1));
    drop(np);
    EXPECT_EQ(kmem::blocks(M_NFSBIGFH), big0) << "freed at reclaim";
  }
}

// Counts the calls of remove_hidden, which is handed nothing but the record and so has no other
// place to report to.
int removed;
int remove_hidden(struct sillyrename *sp) {
  removed++;
  EXPECT_STREQ(sp->s_name, ".nfs.hidden");
  return 0;
}

TEST_F(nfs_node, DeactivationRemovesAHiddenFileAndKeepsOnlyModified) {
  nfsnode *dir = get(handle(16, 1));
  nfsnode *np = get(handle(16, 2));
  ASSERT_TRUE(dir != nullptr && np != nullptr);
  struct vnode *dvp = NFSTOV(dir), *vp = NFSTOV(np);
  dvp->v_type = VDIR;
  vp->v_type = VREG;
  int64_t req0 = kmem::blocks(M_NFSREQ);
  // nfs_inactive frees the record, so it has to come from kern_malloc with the type the block
  // count below watches.
  auto *sp = static_cast<struct sillyrename *>(kern_malloc(sizeof(struct sillyrename), M_NFSREQ, M_WAITOK | M_ZERO));
  sp->s_cred = crhold(main_.td.td_ucred);
  // Both counts, this one and dir_refs, are taken after the record got its own reference, so each
  // is expected to be one lower once the record is gone.
  int cred_refs = main_.td.td_ucred->cr_ref;
  vref(dvp);
  int dir_refs = vrefcnt(dvp);
  sp->s_dvp = dvp;
  sp->s_removeit = remove_hidden;
  strcpy(sp->s_name, ".nfs.hidden");
  sp->s_namlen = 11;
  np->n_sillyrename = sp;
  // NMODIFIED alone would survive a deactivation, as the second half shows; here removing the
  // hidden file clears it too.
  np->n_flag = NMODIFIED | NSIZECHANGED | NWRITEERR | NCHG;

  struct vop_inactive_args a = {};
  a.a_vp = vp;
  a.a_td = curthread;
  removed = 0;
  EXPECT_EQ(nfs_inactive(&a), 0);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(np->n_sillyrename, nullptr);
  EXPECT_EQ(np->n_flag, 0) << "dropping the hidden file's buffers leaves nothing modified";
  EXPECT_EQ(kmem::blocks(M_NFSREQ), req0);
  EXPECT_EQ(main_.td.td_ucred->cr_ref, cred_refs - 1);
  EXPECT_EQ(vrefcnt(dvp), dir_refs - 1);
  // Without a hidden name nothing is flushed and only modified stays.
  np->n_flag = NMODIFIED | NSIZECHANGED | NCHG;
  EXPECT_EQ(nfs_inactive(&a), 0);
  EXPECT_EQ(np->n_flag, NMODIFIED);
  // A directory's third union is its cookies, never a hidden name.
  dir->n_flag = NACC;
  a.a_vp = dvp;
  EXPECT_EQ(nfs_inactive(&a), 0);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(dir->n_flag, 0);
  drop(np);
  drop(dir);
}

}  // namespace

namespace {

// Writes each word with its highest byte first, as XDR does: 0xabcdef01 becomes ab cd ef 01.
std::vector<uint8_t> xdr_words(const std::vector<uint32_t> &w) {
  std::vector<uint8_t> v;
  for (uint32_t x : w)
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
  return v;
}

// An attribute record of a regular file of the given size, either version.
std::vector<uint32_t> fattr(bool v3, uint32_t size) {
  // 21 words. Sizes and ids take two words each, high word first, so the size stands behind a
  // zero.
  if (v3) return {1, 0644, 1, 0, 0, 0, size, 0, 0, 0, 0, 0, 1, 0, 99, 1, 0, 2, 0, 3, 0};
  // 17 words, the size in a single one, and the mode carries the regular-file type bits as well.
  return {1, 0100644, 1, 0, 0, size, 4096, 0, 1, 1, 99, 1, 0, 2, 0, 3, 0};
}

TEST_F(nfs_node, CreatedObjectTable) {
  nfsnode *dir = get(handle(16, 1));
  ASSERT_NE(dir, nullptr);
  struct {
    const char *name;
    bool v3, fh, attrs;
    // 1 only if the reply gave both a handle and attributes that were loaded; a node made from a
    // bare handle reports 0.
    int got;
  } const cases[] = {
      {"v3 handle and attributes", true, true, true, 1},
      {"v3 handle alone", true, true, false, 0},
      {"v3 attributes alone are skipped", true, false, true, 0},
      {"v3 neither", true, false, false, 0},
      {"v2 always both", false, true, true, 1},
  };
  // Raised before each use, so every case has a handle of its own and cannot meet a node of
  // another case.
  uint8_t last = 50;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nm_.nm_flag = c.v3 ? NFSMNT_NFSV3 : 0;
    std::vector<uint32_t> w;
    std::vector<uint8_t> h = handle(c.v3 ? 20 : 32, ++last);
    // Version 3 puts a word of 0 or 1 before each optional part; version 2 sends both parts
    // without such words.
    if (c.v3) w.push_back(c.fh);
    if (c.fh) {
      // A version 3 handle is preceded by its length, while a version 2 handle is a fixed 32
      // bytes. Both 20 and 32 are multiples of four, so no padding follows.
      if (c.v3) w.push_back(20);
      for (size_t i = 0; i < h.size(); i += 4) w.push_back(uint32_t{h[i]} << 24 | uint32_t{h[i + 1]} << 16 | uint32_t{h[i + 2]} << 8 | h[i + 3]);
    }
    if (c.v3) w.push_back(c.attrs);
    if (c.attrs) {
      auto rec = fattr(c.v3, 777);
      w.insert(w.end(), rec.begin(), rec.end());
    }
    w.push_back(0xabcdef01);  // what follows
    std::vector<uint8_t> bytes = xdr_words(w);
    // One buffer holds the reply: no dissect here needs a buffer of its own.
    mbuf one = {};
    // The mbuf borrows the vector's storage, so `bytes` must stay unchanged until the last
    // dissect.
    one.m_data = bytes.data();
    one.m_len = static_cast<int32_t>(bytes.size());
    nfsm_dcursor d = {&one, one.m_data};
    struct vnode *vp = nullptr;
    // Starts at a value no case expects, so a 0 must have been written by the call.
    int got = -1;
    ASSERT_EQ(nfsm_mtofh_xx(NFSTOV(dir), &vp, c.v3, &got, &d), 0);
    EXPECT_EQ(got, c.got);
    if (c.fh) {
      ASSERT_NE(vp, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(VTONFS(vp)->n_fhp, VTONFS(vp)->n_fhp + h.size()), h);
      EXPECT_EQ(VTONFS(vp)->n_size, c.got ? 777u : 0u);
      drop(VTONFS(vp));
    } else {
      EXPECT_EQ(vp, nullptr);
    }
    auto *next = static_cast<uint8_t *>(nfsm_dissect_xx(4, &d));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next[0], 0xab) << "the cursor stands after the object";
  }
  drop(dir);
}

}  // namespace

namespace {

TEST_F(nfs_node, ANewVerifierTurnsCommitWaitersIntoWrites) {
  nfsnode *np = get(handle(16, 3));
  ASSERT_NE(np, nullptr);
  struct vnode *vp = NFSTOV(np);
  struct {
    uint32_t flags;
    // The buffer's lock is taken, as if someone were using it; nfs_clearcommit has to pass over
    // such a buffer and leave its flags.
    bool held;
    uint32_t after;
  } const cases[] = {
      {B_DELWRI | B_NEEDCOMMIT | B_CLUSTEROK, false, B_DELWRI},
      {B_DELWRI | B_NEEDCOMMIT, true, B_DELWRI | B_NEEDCOMMIT},
      {B_NEEDCOMMIT | B_CLUSTEROK, false, B_NEEDCOMMIT | B_CLUSTEROK},
      {B_DELWRI | B_CLUSTEROK, false, B_DELWRI | B_CLUSTEROK},
  };
  std::vector<std::unique_ptr<struct buf>> bufs;
  for (const auto &c : cases) {
    auto b = std::make_unique<struct buf>();
    b->b_flags = c.flags;
    lockinit(&b->b_lock, PRIBIO + 4, "bufwait", 0, 0);
    if (c.held) ASSERT_EQ(lockmgr(&b->b_lock, LK_EXCLUSIVE, nullptr, curthread), 0);
    // The list holds bare pointers while the vector owns the buffers, so they must be unlinked
    // again before either goes away.
    bufvlist::of(vp->v_bufobj.bo_dirty.bv_hd).insert_tail(b.get());
    bufs.push_back(std::move(b));
  }
  nfs_clearcommit(mp_);
  for (size_t i = 0; i < bufs.size(); i++) {
    EXPECT_EQ(bufs[i]->b_flags, cases[i].after) << i;
    // Taken off before drop(), so that reclaiming the vnode does not meet buffers the vector owns.
    bufvlist::of(vp->v_bufobj.bo_dirty.bv_hd).remove(bufs[i].get());
    if (cases[i].held) (void)lockmgr(&bufs[i]->b_lock, LK_RELEASE, nullptr, curthread);
    lockdestroy(&bufs[i]->b_lock);
  }
  drop(np);
}

}  // namespace
