// Soft updates on a mounted volume: the lookup tables with racing
// creators, the work list and the mount's counters, the roll-back count of
// a buffer, the broken invariants that stop the system, the tunables, the
// summary recomputed at mount, and the test disk's record of writes that
// crash images are replayed from.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <map>

#include "leak_check.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs_fixture.h"
#include "ufs_image.h"

namespace {

class softdep : public UfsMount {
 public:
  void SetUp() override {
    UfsMount::SetUp();
    if (IsSkipped()) return;
    // Free inodes beyond the tree's, for records of new ones.
    img_ = ufstest::makefs(version(), 4096, 512, 32768, ufstest::source_tree(), 200);
    ASSERT_FALSE(img_.empty());
    ASSERT_EQ(mount_ufs(img_, &mp_, MF_READ_ONLY, {}, &disk_), 0);
    ump_ = VFSTOUFS(mp_);
    struct vnode *vp;
    ASSERT_EQ(VFS_ROOT(mp_, LK_EXCLUSIVE, &vp, curthread), 0);
    root_ = VTOI(vp);
    (void)VOP_UNLOCK(vp, 0, curthread);
    inodedeps_at_start_ = num_inodedep;
    dirrems_at_start_ = num_dirrem;
    for (struct malloc_type *t : memtype)
      if (t != nullptr) blocks_at_start_[t] = kmem::blocks(t);
  }
  // The blocks of a record type this case holds beyond those it found.
  int64_t made(struct malloc_type *type) { return kmem::blocks(type) - blocks_at_start_[type]; }
  void TearDown() override {
    if (mp_ != nullptr) {
      vrele(root_->i_vnode);
      forget_records();
      mp_->mnt_flag &= ~MF_SOFTDEP;
      unmount_ufs(mp_);
    }
    UfsMount::TearDown();
  }
  // The records a case made by hand hang on buffers that are never
  // written, so nothing retires them: they leave the kernel's lookup tables
  // and counts with the mount, whose address the next case's mount may
  // have again. They stay allocated (a buffer of the unmount may still
  // name one), and are not leaks of the kernel.
  void forget_records() {
    mtx_guard g(&lk);
    auto forget = [](auto &chain, auto mine) {
      chain.foreach_safe([&](auto *r) {
        if (!mine(r)) return;
        chain.remove(r);
        leak_check::not_a_leak(r);
      });
    };
    for (u_long i = 0; i <= pagedep_hash; i++)
      forget(::list<pagedep, &pagedep::pd_hash>::of(pagedep_hashtbl[i]),
             [&](struct pagedep *r) { return r->pd_list.wk_mp == mp_; });
    for (u_long i = 0; i <= inodedep_hash; i++)
      forget(::list<inodedep, &inodedep::id_hash>::of(inodedep_hashtbl[i]),
             [&](struct inodedep *r) { return r->id_list.wk_mp == mp_; });
    for (u_long i = 0; i <= newblk_hash; i++)
      forget(::list<newblk, &newblk::nb_hash>::of(newblk_hashtbl[i]),
             [&](struct newblk *r) { return r->nb_fs == ump_->um_fs; });
    forget(::list<struct mkdir, &mkdir::md_mkdirs>::of(mkdirlisthd),
           [&](struct mkdir *r) { return r->md_list.wk_mp == mp_; });
    num_inodedep = inodedeps_at_start_;
    num_dirrem = dirrems_at_start_;
  }
  // A record of a kind with its header made for the mount.
  template <class T>
  T *record(int kind) {
    auto *r = static_cast<T *>(kern_malloc(sizeof(T), memtype[kind], M_WAITOK | M_ZERO));
    workitem_alloc(reinterpret_cast<struct worklist *>(r), kind, mp_);
    return r;
  }
  static struct worklist *wk(void *r) { return static_cast<struct worklist *>(r); }
  // A group buffer that is never written: its bitmap record, waiting for
  // nothing more, goes with it.
  void drop_bitmap(struct buf &cg) {
    mtx_guard g(&lk);
    struct worklist *w = cg.b_dep.lh_first;
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->wk_type, D_BMSAFEMAP);
    auto *sm = WK_RECORD<struct bmsafemap>(w);
    EXPECT_EQ(sm->sm_allocdirecthd.lh_first, nullptr);
    EXPECT_EQ(sm->sm_allocindirhd.lh_first, nullptr);
    EXPECT_EQ(sm->sm_inodedephd.lh_first, nullptr);
    EXPECT_EQ(sm->sm_newblkhd.lh_first, nullptr);
    worklist_remove(w);
    workitem_free(w, D_BMSAFEMAP);
  }
  virtual int version() { return 2; }

  std::vector<uint8_t> img_;
  test_disk *disk_ = nullptr;
  struct mount *mp_ = nullptr;
  struct ufsmount *ump_ = nullptr;
  struct inode *root_ = nullptr;
  int inodedeps_at_start_ = 0, dirrems_at_start_ = 0;
  std::map<struct malloc_type *, int64_t> blocks_at_start_;
};

int sysctl_int(const char *name) {
  int v = -1;
  size_t len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
  return v;
}

// The tunables and statistics with their defaults, and the table sizes a
// desired vnode count gives.
TEST_F(softdep, TunablesAndTableSizes) {
  struct Node {
    const char *name;
    int value;
  } nodes[] = {
      {"debug.max_softdeps", 4 * desiredvnodes},
      {"debug.tickdelay", 2},
      {"debug.maxindirdeps", 50},
      {"vfs.ffs.compute_summary_at_mount", 0},
  };
  for (const auto &n : nodes) EXPECT_EQ(sysctl_int(n.name), n.value) << n.name;
  // Each statistic's node reads its own counter (earlier work of this
  // process may have moved them from 0).
  const struct {
    const char *name;
    int *counter;
  } stats[] = {{"worklist_push", &stat_worklist_push},   {"blk_limit_push", &stat_blk_limit_push},
               {"ino_limit_push", &stat_ino_limit_push}, {"blk_limit_hit", &stat_blk_limit_hit},
               {"ino_limit_hit", &stat_ino_limit_hit},   {"sync_limit_hit", &stat_sync_limit_hit},
               {"indir_blk_ptrs", &stat_indir_blk_ptrs}, {"inode_bitmap", &stat_inode_bitmap},
               {"direct_blk_ptrs", &stat_direct_blk_ptrs}, {"dir_entry", &stat_dir_entry}};
  std::vector<int> counts;
  for (const auto &st : stats) counts.push_back(*st.counter);
  for (size_t i = 0; i < std::size(stats); i++) *stats[i].counter = 1000 + static_cast<int>(i);
  for (size_t i = 0; i < std::size(stats); i++)
    EXPECT_EQ(sysctl_int((std::string("debug.") + stats[i].name).c_str()), 1000 + static_cast<int>(i))
        << stats[i].name;
  for (size_t i = 0; i < std::size(stats); i++) *stats[i].counter = counts[i];
  // A write through the node reaches the variable.
  int v = 7;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "debug.tickdelay", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(tickdelay, 7);
  tickdelay = 2;

  int saved = desiredvnodes;
  softdep_uninitialize();
  desiredvnodes = 100;
  softdep_initialize();
  EXPECT_EQ(pagedep_hash, 15u);   // 100 / 5 = 20 requested: 16 buckets
  EXPECT_EQ(inodedep_hash, 63u);  // 100 requested: 64
  EXPECT_EQ(newblk_hash, 63u);
  EXPECT_EQ(max_softdeps, 400);
  softdep_uninitialize();
  desiredvnodes = saved;
  softdep_initialize();
  EXPECT_EQ(bioops.io_countdeps, softdep_count_dependencies);
  EXPECT_EQ(bioops.io_start, softdep_disk_io_initiation);
}

// A second creator that makes the record while the first one waits for
// memory wins: one record, counted once, and the loser's memory freed.
TEST_F(softdep, RacingCreatorsMakeOneRecord) {
  static struct softdep *self;
  static void *winner;
  self = this;
  struct Kind {
    const char *what;
    struct malloc_type *type;
    void (*race)();  // the other creator, run with lk dropped
    int (*create)(struct softdep *, void **);
    int num_inodedeps;
  } kinds[] = {
      {"inodedep", M_INODEDEP,
       [] {
         mtx_guard g(&lk);
         struct inodedep *p;
         EXPECT_EQ(inodedep_lookup(self->mp_, 77, LOOKUP_CREATE, &p), 0);
         winner = p;
       },
       [](struct softdep *t, void **out) {
         return inodedep_lookup(t->mp_, 77, LOOKUP_CREATE, reinterpret_cast<struct inodedep **>(out));
       },
       1},
      {"pagedep", M_PAGEDEP,
       [] {
         mtx_guard g(&lk);
         struct pagedep *p;
         EXPECT_EQ(pagedep_lookup(self->root_, 3, LOOKUP_CREATE, &p), 0);
         winner = p;
       },
       [](struct softdep *t, void **out) {
         return pagedep_lookup(t->root_, 3, LOOKUP_CREATE, reinterpret_cast<struct pagedep **>(out));
       },
       0},
      {"newblk", M_NEWBLK,
       [] {
         mtx_guard g(&lk);
         struct newblk *p;
         EXPECT_EQ(newblk_lookup(self->ump_->um_fs, 4242, LOOKUP_CREATE, &p), 0);
         winner = p;
       },
       [](struct softdep *t, void **out) {
         return newblk_lookup(t->ump_->um_fs, 4242, LOOKUP_CREATE, reinterpret_cast<struct newblk **>(out));
       },
       0},
  };
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.what);
    static void (*race)();
    static struct malloc_type *type;
    race = k.race;
    type = k.type;
    int deps = ump_->softdep_deps, accdeps = ump_->softdep_accdeps, inodedeps = num_inodedep;
    int64_t held = kmem::blocks(k.type);
    // The hook runs before the first creator's own allocation, once.
    kmem::on_waiting_alloc(k.type, [] {
      kmem::on_waiting_alloc(type, nullptr);
      race();
    });
    void *got = nullptr;
    mtx_lock(&lk);
    EXPECT_EQ(k.create(this, &got), k.type == M_PAGEDEP ? 0 : 1);
    mtx_unlock(&lk);
    kmem::on_waiting_alloc(k.type, nullptr);
    EXPECT_EQ(got, winner);
    EXPECT_EQ(kmem::blocks(k.type), held + 1);
    EXPECT_EQ(num_inodedep, inodedeps + k.num_inodedeps);
    // newblk carries no header and is not counted on the mount.
    int counted = k.type == M_NEWBLK ? 0 : 1;
    EXPECT_EQ(ump_->softdep_deps, deps + counted);
    EXPECT_EQ(ump_->softdep_accdeps, accdeps + 2 * counted);
  }
  // A new inodedep starts with nothing to wait for.
  mtx_lock(&lk);
  struct inodedep *id;
  EXPECT_EQ(inodedep_lookup(mp_, 77, 0, &id), 1);
  EXPECT_EQ(id->id_list.wk_state, ALL_WRITTEN);
  EXPECT_EQ(id->id_savedsize, -1);
  EXPECT_EQ(id->id_savedextsize, -1);
  EXPECT_EQ(id->id_fs, ump_->um_fs);
  struct inodedep *none;
  EXPECT_EQ(inodedep_lookup(mp_, 78, 0, &none), 0);
  EXPECT_EQ(none, nullptr);
  mtx_unlock(&lk);
}

// A pagedep already hung on its buffer is reported found; one that is
// not yet is reported new, so that the caller hangs it.
TEST_F(softdep, PagedepAttachedOrNew) {
  struct buf bp = {};
  mtx_guard g(&lk);
  struct pagedep *p, *q;
  EXPECT_EQ(pagedep_lookup(root_, 0, 0, &p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(pagedep_lookup(root_, 0, LOOKUP_CREATE, &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pd_ino, uint32_t(UFS_ROOTINO));
  EXPECT_EQ(p->pd_list.wk_type, D_PAGEDEP);
  EXPECT_EQ(pagedep_lookup(root_, 0, LOOKUP_CREATE, &q), 0);  // still not on the buffer
  EXPECT_EQ(q, p);
  worklist_insert(&bp.b_dep, &p->pd_list);
  EXPECT_EQ(pagedep_lookup(root_, 0, LOOKUP_CREATE, &q), 1);
  EXPECT_EQ(pagedep_lookup(root_, 0, 0, &q), 1);
  EXPECT_EQ(q, p);
  // Another block of the same directory is another record.
  EXPECT_EQ(pagedep_lookup(root_, 1, LOOKUP_CREATE, &q), 0);
  EXPECT_NE(q, p);
}

// Work items go on the mount's pending list in arrival order; the
// mount counts live records, and the last one freed wakes a drain.
TEST_F(softdep, WorkListOrderAndCounts) {
  int deps = ump_->softdep_deps;
  struct freefrag *items[3];
  for (auto &f : items) f = record<struct freefrag>(D_FREEFRAG);
  EXPECT_EQ(ump_->softdep_deps, deps + 3);
  mtx_lock(&lk);
  for (auto *f : items) add_to_worklist(&f->ff_list);
  EXPECT_EQ(ump_->softdep_on_worklist, 3);
  EXPECT_EQ(ump_->softdep_worklist_tail, &items[2]->ff_list);
  std::vector<struct worklist *> order;
  for (struct worklist *w : iterate(WORKHEAD(ump_->softdep_workitem_pending))) order.push_back(w);
  EXPECT_EQ(order, (std::vector<struct worklist *>{wk(items[0]), wk(items[1]), wk(items[2])}));
  for (auto *f : items) {
    EXPECT_TRUE(f->ff_list.wk_state & ON_LIST);
    worklist_remove(&f->ff_list);
    EXPECT_FALSE(f->ff_list.wk_state & ON_LIST);
  }
  mtx_unlock(&lk);
  ump_->softdep_worklist_tail = nullptr;
  ump_->softdep_on_worklist = 0;

  // A drain sleeps until the mount's count reaches 0.
  int base = ump_->softdep_deps - 3;
  ump_->softdep_deps -= base;
  ump_->softdep_req = 1;
  bool woken = false;
  spawn(PRIBIO, [&] {
    mtx_lock(&lk);
    while (ump_->softdep_deps != 0) (void)msleep(&ump_->softdep_deps, &lk, PRIBIO, "softdeps", 0);
    mtx_unlock(&lk);
    woken = true;
  });
  for (auto *f : items) {
    run_all();
    EXPECT_FALSE(woken);
    mtx_guard g(&lk);
    workitem_free(&f->ff_list, D_FREEFRAG);
  }
  run_all();
  EXPECT_TRUE(woken);
  ump_->softdep_req = 0;
  ump_->softdep_deps += base;
  EXPECT_EQ(ump_->softdep_deps, deps);
}

// Only roll-backs count: an inode whose bitmap is not on disk or whose
// committed pointers are not, the pending pointers of an indirect block
// and the unsafe entries of a directory block.
TEST_F(softdep, RollbackCountOfABuffer) {
  struct buf bp = {};
  auto *sm = record<struct bmsafemap>(D_BMSAFEMAP);
  auto *pd = record<struct pagedep>(D_PAGEDEP);
  auto *id = record<struct inodedep>(D_INODEDEP);
  struct diradd *da[2] = {record<struct diradd>(D_DIRADD), record<struct diradd>(D_DIRADD)};
  id->id_list.wk_state = ALL_WRITTEN;
  allocdirect_list::of(id->id_inoupdt).init();
  allocdirect_list::of(id->id_extupdt).init();
  mtx_lock(&lk);
  worklist_insert(&bp.b_dep, &sm->sm_list);
  worklist_insert(&bp.b_dep, &id->id_list);
  mtx_unlock(&lk);
  EXPECT_EQ(softdep_count_dependencies(&bp, 1), 0);
  id->id_list.wk_state &= ~DEPS_WRITTEN;
  EXPECT_EQ(softdep_count_dependencies(&bp, 1), 1);
  mtx_lock(&lk);
  worklist_insert(&bp.b_dep, &pd->pd_list);
  diradd_pdlist::of(pd->pd_diraddhd[0]).insert_head(da[0]);
  diradd_pdlist::of(pd->pd_diraddhd[3]).insert_head(da[1]);
  mtx_unlock(&lk);
  EXPECT_EQ(softdep_count_dependencies(&bp, 1), 3);
  EXPECT_EQ(softdep_count_dependencies(&bp, 0), 1);
  mtx_guard g(&lk);
  for (struct worklist *w : {wk(sm), wk(id), wk(pd)}) worklist_remove(w);
  for (auto *d : da) workitem_free(&d->da_list, D_DIRADD);
  workitem_free(&sm->sm_list, D_BMSAFEMAP);
  workitem_free(&pd->pd_list, D_PAGEDEP);
  workitem_free(&id->id_list, D_INODEDEP);
}

class softdep_DeathTest : public softdep {};

TEST_F(softdep_DeathTest, BrokenInvariantsPanic) {
  struct buf bp = {};
  auto *ff = record<struct freefrag>(D_FREEFRAG);
  auto locked = [](const std::function<void()> &f) {
    mtx_guard g(&lk);
    f();
  };
  // Not on any list, yet the wrong kind.
  EXPECT_DEATH(locked([&] { workitem_free(&ff->ff_list, D_FREEBLKS); }), "workitem_free: type mismatch");
  EXPECT_DEATH(locked([&] { worklist_remove(&ff->ff_list); }), "worklist_remove: not on list");
  locked([&] { worklist_insert(&bp.b_dep, &ff->ff_list); });
  EXPECT_DEATH(locked([&] { worklist_insert(&bp.b_dep, &ff->ff_list); }), "worklist_insert: already on list");
  EXPECT_DEATH(locked([&] { add_to_worklist(&ff->ff_list); }), "add_to_worklist: already on list");
  EXPECT_DEATH(locked([&] { workitem_free(&ff->ff_list, D_FREEFRAG); }), "workitem_free: still on list");
  EXPECT_DEATH((void)softdep_count_dependencies(&bp, 1), "softdep_check_for_rollback: Unexpected type freefrag");
  EXPECT_DEATH(softdep_deallocate_dependencies(&bp), "softdep_deallocate_dependencies: dangling deps");
  bp.b_ioflags = BIO_ERROR;
  bp.b_error = EIO;
  EXPECT_DEATH(softdep_deallocate_dependencies(&bp), "softdep_deallocate_dependencies: unrecovered I/O error");
  take_kout();
  softdep_error("ffs_fsync", EIO);
  EXPECT_EQ(take_kout(), "ffs_fsync: got error 5 while accessing filesystem\n");
  bp.b_iocmd = BIO_READ;
  EXPECT_DEATH(softdep_disk_io_initiation(&bp), "softdep_disk_io_initiation: not write");
  EXPECT_STREQ(TYPENAME(D_NEWDIRBLK), "newdirblk");
  EXPECT_STREQ(TYPENAME(14), "???");
  locked([&] {
    worklist_remove(&ff->ff_list);
    workitem_free(&ff->ff_list, D_FREEFRAG);
  });
}

// Turning soft updates on: asynchronous writes go, the work list starts
// empty, and only an unclean volume with the recomputation asked for has its
// totals rebuilt from its groups.
TEST_F(softdep, MountRecomputesTheSummaryOfAnUncleanVolume) {
  struct fs *fs = ump_->um_fs;
  ASSERT_GT(fs->fs_ngroups, 1);
  const struct csum_total want = fs->fs_totals;
  auto group_reads = [&] {
    int n = 0;
    for (const auto &line : disk_->log)
      for (int g = 0; g < fs->fs_ngroups; ++g)
        if (line.rfind("R " + std::to_string(cgtod(fs, g) * fs->fs_fragsize) + " ", 0) == 0) ++n;
    disk_->log.clear();
    return n;
  };
  struct Case {
    const char *what;
    int compute;
    uint8_t clean;
    int reads;
  } cases[] = {
      {"not asked", 0, 0, 0},
      {"clean", 1, 1, 0},
      {"unclean", 1, 0, fs->fs_ngroups},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs->fs_cleanflag = c.clean;
    fs->fs_totals.sum_freeblks = want.sum_freeblks + 5;
    fs->fs_totals.sum_freeclusters = 9;
    compute_summary_at_mount = c.compute;
    mp_->mnt_flag |= MF_ASYNC;
    ump_->softdep_deps = 4;
    ump_->softdep_on_worklist = 2;
    // The groups must come from the disk, not from earlier reads.
    (void)vinvalbuf(ump_->um_devvp, 0, curthread, 0, 0);
    group_reads();
    take_kout();
    EXPECT_EQ(softdep_mount(ump_->um_devvp, mp_, fs, curthread->td_ucred), 0);
    EXPECT_EQ(mp_->mnt_flag & (MF_ASYNC | MF_SOFTDEP), uint32_t(MF_SOFTDEP));
    EXPECT_EQ(ump_->softdep_deps, 0);
    EXPECT_EQ(ump_->softdep_on_worklist, 0);
    EXPECT_EQ(group_reads(), c.reads);
    bool recomputed = c.reads != 0;
    EXPECT_EQ(take_kout().find("superblock summary recomputed") != std::string::npos, recomputed);
    EXPECT_EQ(fs->fs_totals.sum_freeblks, want.sum_freeblks + (recomputed ? 0 : 5));
    EXPECT_EQ(fs->fs_totals.sum_freeclusters, recomputed ? 0 : 9);
    if (recomputed) {
      EXPECT_EQ(fs->fs_totals.sum_freeinos, want.sum_freeinos);
      EXPECT_EQ(fs->fs_totals.sum_freefrags, want.sum_freefrags);
      EXPECT_EQ(fs->fs_totals.sum_ndirs, want.sum_ndirs);
    }
  }
  // A group that cannot be read fails the mount.
  (void)vinvalbuf(ump_->um_devvp, 0, curthread, 0, 0);
  disk_->fail_at = cgtod(fs, 1) * fs->fs_fragsize;
  EXPECT_EQ(softdep_mount(ump_->um_devvp, mp_, fs, curthread->td_ucred), EIO);
  disk_->fail_at = -1;
  fs->fs_totals = want;
  fs->fs_cleanflag = 1;
  compute_summary_at_mount = 0;
  take_kout();
}

// The volume tuner's flag, set offline, is what a mount sees; the checker
// still finds the volume consistent.
TEST_F(softdep, OfflineFlagSeenByTheMount) {
  auto img = img_;
  ASSERT_TRUE(ufstest::set_softdep(img));
  auto [rc, text] = ufstest::check(img);
  EXPECT_EQ(rc, 0) << text;
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  EXPECT_TRUE(VFSTOUFS(mp)->um_fs->fs_flagword & SBF_SOFTDEP);
  unmount_ufs(mp);
  ASSERT_TRUE(ufstest::set_softdep(img, false));
  EXPECT_FALSE(superblock(img)->fs_flagword & SBF_SOFTDEP);
  std::vector<uint8_t> junk(65536);
  EXPECT_FALSE(ufstest::set_softdep(junk));
}

// The test disk keeps every completed write in order: no writes replayed
// give the starting image, all of them the disk as it is now, and a prefix
// what a crash after that write would have left.
TEST_F(softdep, WriteRecordReplaysTheDisk) {
  auto start = img_;
  test_disk *d;
  struct mount *mp;
  ASSERT_EQ(mount_ufs(start, &mp, 0, {}, &d), 0);
  d->record = true;
  std::vector<unsigned char> before = d->data;
  struct vnode *vp;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &vp, curthread), 0);
  vput(vp);
  unmount_ufs(mp);
  d->record = false;
  ASSERT_FALSE(d->writes.empty());
  EXPECT_EQ(d->replay(before, 0), before);
  EXPECT_EQ(d->replay(before, d->writes.size()), d->data);
  // Each prefix differs from the last exactly where its write landed.
  for (size_t n = 1; n <= d->writes.size(); ++n) {
    auto prev = d->replay(before, n - 1), cur = d->replay(before, n);
    const auto &w = d->writes[n - 1];
    EXPECT_TRUE(std::equal(w.bytes.begin(), w.bytes.end(), cur.begin() + w.offset)) << n;
    std::copy(prev.begin() + w.offset, prev.begin() + w.offset + off_t(w.bytes.size()), cur.begin() + w.offset);
    EXPECT_EQ(cur, prev) << n;
  }
}

}  // namespace

namespace {

// Allocation records on buffers of a mounted volume, before any of them is
// written: a stack buffer stands for each group, data and indirect block.
class softdep_alloc : public softdep {
 public:
  void SetUp() override {
    softdep::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    struct vnode *vp = walk(mp_, "small");
    ASSERT_NE(vp, nullptr);
    file_ = VTOI(vp);
    (void)VOP_UNLOCK(vp, 0, curthread);
    fs_ = ump_->um_fs;
  }
  void TearDown() override {
    if (file_ != nullptr) vrele(file_->i_vnode);
    softdep::TearDown();
  }
  // The block's allocation in the group's map, then its pointer in the file.
  void direct(int64_t lbn, int64_t blk, int64_t old, long size, long osize, struct buf *bp) {
    softdep_setup_blkmapdep(&cg_, mp_, blk);
    softdep_setup_allocdirect(file_, lbn, blk, old, size, osize, bp);
  }
  struct inodedep *inodedep(uint32_t ino) {
    mtx_guard g(&lk);
    struct inodedep *id = nullptr;
    EXPECT_EQ(inodedep_lookup(mp_, ino, 0, &id), 1);
    return id;
  }
  // The bitmap of the block reached the disk.
  void bitmap_written(int64_t blk) {
    mtx_guard g(&lk);
    struct newblk *nb;
    ASSERT_EQ(newblk_lookup(fs_, blk, 0, &nb), 1);
    newblk_deps::remove(nb);
    nb->nb_bmsafemap = nullptr;
    nb->nb_state = DEPS_WRITTEN;
  }
  std::vector<struct freefrag *> pending_freefrags() {
    std::vector<struct freefrag *> out;
    mtx_guard g(&lk);
    for (struct worklist *w : iterate(WORKHEAD(ump_->softdep_workitem_pending))) {
      EXPECT_EQ(w->wk_type, D_FREEFRAG);
      out.push_back(WK_RECORD<struct freefrag>(w));
    }
    return out;
  }
  // The freefrags of the work list, taken off it unrun: (block, size).
  std::vector<std::pair<int64_t, int>> take_freefrags() {
    std::vector<std::pair<int64_t, int>> out;
    for (auto *f : pending_freefrags()) {
      out.emplace_back(f->ff_blkno, f->ff_fragsize);
      mtx_guard g(&lk);
      worklist_remove(&f->ff_list);
      workitem_free(&f->ff_list, D_FREEFRAG);
    }
    ump_->softdep_worklist_tail = nullptr;
    ump_->softdep_on_worklist = 0;
    return out;
  }
  static std::vector<struct worklist *> deps(struct buf &bp) {
    std::vector<struct worklist *> out;
    for (struct worklist *w : iterate(WORKHEAD(bp.b_dep))) out.push_back(w);
    return out;
  }
  struct inode *file_ = nullptr;
  struct fs *fs_ = nullptr;
  struct buf cg_ = {};
};

// A fragment that grows twice before anything is written leaves one
// pointer record that rolls back to what is on disk; the intermediate
// fragments go to the work list as each older record is merged away, and
// the on-disk one is freed only with the surviving record.
TEST_F(softdep_alloc, FragmentGrowthMergesIntoOneRecord) {
  // Fragment-aligned addresses in 512-byte fragments, eight to a block.
  constexpr int64_t D = 960, A = 1000, B = 1008, C = 1016;
  struct Step {
    int64_t blk, old;
    long size, osize;
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
    int64_t oldblk;
    long oldsize;
    int64_t kept_freefrag;  // block of the surviving record's freefrag, or 0
    std::vector<std::pair<int64_t, int>> released;  // freefrags on the work list
  } cases[] = {
      {"new file", {{A, 0, 512, 0}, {B, A, 1024, 512}, {C, B, 2048, 1024}}, 0, 0, 0, {{A, 512}, {B, 1024}}},
      {"fragment on disk", {{A, D, 1024, 512}, {B, A, 2048, 1024}}, D, 512, D, {{A, 1024}}},
      // Extended in place first: the grown run is not freed while its
      // pointer is unsafe.
      {"extended in place", {{D, D, 1024, 512}}, D, 512, 0, {}},
      {"in place, then moved", {{D, D, 1024, 512}, {B, D, 2048, 1024}}, D, 512, D, {}},
  };
  uint32_t ino = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a file of its own.
    struct vnode *vp = walk(mp_, std::string("dir/sub/file") + std::to_string(++ino));
    ASSERT_NE(vp, nullptr);
    struct inode *ip = VTOI(vp);
    std::swap(ip, file_);
    std::vector<struct buf> bufs(c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &s = c.steps[i];
      direct(0, s.blk, s.old, s.size, s.osize, &bufs[i]);
    }
    struct inodedep *id = inodedep(file_->i_number);
    auto &q = allocdirect_list::of(id->id_newinoupdt);
    ASSERT_NE(q.first(), nullptr);
    struct allocdirect *adp = q.first();
    EXPECT_EQ(allocdirect_list::next(adp), nullptr);
    EXPECT_EQ(adp->ad_newblkno, c.steps.back().blk);
    EXPECT_EQ(adp->ad_newsize, c.steps.back().size);
    EXPECT_EQ(adp->ad_oldblkno, c.oldblk);
    EXPECT_EQ(adp->ad_oldsize, c.oldsize);
    EXPECT_EQ(adp->ad_freefrag != nullptr ? adp->ad_freefrag->ff_blkno : 0, c.kept_freefrag);
    EXPECT_EQ(adp->ad_buf, &cg_);
    EXPECT_EQ(adp->ad_inodedep, id);
    // Only the last data buffer still carries a record.
    for (size_t i = 0; i + 1 < bufs.size(); ++i) EXPECT_TRUE(deps(bufs[i]).empty()) << i;
    EXPECT_EQ(deps(bufs.back()), std::vector<struct worklist *>{&adp->ad_list});
    std::vector<std::pair<int64_t, int>> released;
    for (auto *f : pending_freefrags()) {
      released.emplace_back(f->ff_blkno, f->ff_fragsize);
      EXPECT_EQ(f->ff_inum, file_->i_number);
      mtx_guard g(&lk);
      worklist_remove(&f->ff_list);
      workitem_free(&f->ff_list, D_FREEFRAG);
    }
    ump_->softdep_worklist_tail = nullptr;
    ump_->softdep_on_worklist = 0;
    EXPECT_EQ(released, c.released);
    // The group's bitmap record now waits only for this pointer.
    struct bmsafemap *sm = WK_RECORD<struct bmsafemap>(cg_.b_dep.lh_first);
    int waiting = 0;
    for (struct allocdirect *a : iterate(allocdirect_deps::of(sm->sm_allocdirecthd)))
      waiting += a == adp;
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(sm->sm_newblkhd.lh_first, nullptr);
    std::swap(ip, file_);
    vput(vp);
  }
}

// A pointer whose block's bitmap is already on disk waits for nothing but
// the block's contents; and the new pointers of an inode merge into the
// committed ones in block order.
TEST_F(softdep_alloc, WrittenBitmapAndCommittedLists) {
  struct buf b[5] = {};
  softdep_setup_blkmapdep(&cg_, mp_, 1000);
  bitmap_written(1000);
  softdep_setup_allocdirect(file_, 1, 1000, 0, 4096, 0, &b[0]);
  direct(2, 1008, 0, 4096, 0, &b[1]);
  struct inodedep *id = inodedep(file_->i_number);
  struct allocdirect *first = allocdirect_list::of(id->id_newinoupdt).first();
  EXPECT_TRUE(first->ad_list.wk_state & DEPS_WRITTEN);
  EXPECT_EQ(first->ad_buf, nullptr);
  {
    mtx_guard g(&lk);
    merge_inode_lists(&id->id_newinoupdt, &id->id_inoupdt);
  }
  // Block 1 moves again, block 3 and block 0 are new.
  direct(3, 1016, 0, 4096, 0, &b[2]);
  direct(1, 1024, 1000, 4096, 4096, &b[3]);
  direct(0, 1032, 0, 4096, 0, &b[4]);
  {
    mtx_guard g(&lk);
    merge_inode_lists(&id->id_newinoupdt, &id->id_inoupdt);
  }
  EXPECT_TRUE(allocdirect_list::of(id->id_newinoupdt).empty());
  std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
  for (struct allocdirect *a : iterate(allocdirect_list::of(id->id_inoupdt)))
    got.emplace_back(a->ad_lbn, a->ad_newblkno, a->ad_oldblkno);
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{
                     {0, 1032, 0}, {1, 1024, 0}, {2, 1008, 0}, {3, 1016, 0}}));
  // The first record of block 1 had no old block: the block it named,
  // never on disk, is released.
  auto freed = take_freefrags();
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].first, 1000);
  EXPECT_TRUE(deps(b[0]).empty());

  // An inode allocation waits for the inode map.
  struct buf ibuf = {};
  softdep_setup_inomapdep(&ibuf, root_, 300);
  struct inodedep *made = inodedep(300);
  EXPECT_EQ(made->id_buf, &ibuf);
  EXPECT_EQ(made->id_list.wk_state & DEPS_WRITTEN, 0);
  EXPECT_EQ(WK_RECORD<struct bmsafemap>(ibuf.b_dep.lh_first)->sm_inodedephd.lh_first, made);
}

// A slot of an indirect block changed twice before the block is written:
// the safe copy keeps the block on disk, the intermediate block is released
// at once, and a pointer whose bitmap is on disk waits for nothing else.
TEST_F(softdep_alloc, IndirectSlotChangedTwice) {
  struct vnode *vp = walk(mp_, "dir/big");
  ASSERT_NE(vp, nullptr);
  struct inode *big = VTOI(vp);
  // Blocks of the file, allocated in the map: the intermediate one must be.
  int64_t onDisk = DIP_DB(big, 4), inter = DIP_DB(big, 5);
  std::vector<char> data(size_t(fs_->fs_blksize), 0);
  reinterpret_cast<int64_t *>(data.data())[7] = 4444;
  struct buf ibp = {};
  ibp.b_lblkno = -12;
  ibp.b_blkno = fsbtodb(fs_, 2000);
  ibp.b_bcount = fs_->fs_blksize;
  ibp.b_data = data.data();
  ibp.b_vp = vp;
  struct buf n1 = {}, n2 = {}, n3 = {};
  softdep_setup_blkmapdep(&cg_, mp_, inter);
  softdep_setup_allocindir_page(big, 12, &ibp, 0, inter, onDisk, &n1);
  softdep_setup_blkmapdep(&cg_, mp_, 1040);
  softdep_setup_allocindir_page(big, 12, &ibp, 0, 1040, inter, &n2);
  softdep_setup_blkmapdep(&cg_, mp_, 1048);
  bitmap_written(1048);
  softdep_setup_allocindir_page(big, 13, &ibp, 1, 1048, 0, &n3);

  auto deplist = deps(ibp);
  ASSERT_EQ(deplist.size(), 1u);
  ASSERT_EQ(deplist[0]->wk_type, D_INDIRDEP);
  auto *indirdep = WK_RECORD<struct indirdep>(deplist[0]);
  EXPECT_EQ(indirdep->ir_list.wk_state & (ATTACHED | UFS1_POINTERS), ATTACHED);
  std::vector<std::tuple<int, int64_t, int64_t, bool>> slots;
  for (struct allocindir *a : iterate(allocindir_list::of(indirdep->ir_deplisthd)))
    slots.emplace_back(a->ai_offset, a->ai_newblkno, a->ai_oldblkno, (a->ai_list.wk_state & DEPS_WRITTEN) != 0);
  EXPECT_EQ(slots, (std::vector<std::tuple<int, int64_t, int64_t, bool>>{{1, 1048, 0, true}, {0, 1040, onDisk, false}}));
  auto *safe = reinterpret_cast<int64_t *>(indirdep->ir_savebp->b_data);
  EXPECT_EQ(safe[0], onDisk);
  EXPECT_EQ(safe[1], 0);
  EXPECT_EQ(safe[7], 4444);  // the rest is the block as it was
  EXPECT_TRUE(deps(n1).empty());
  EXPECT_EQ(deps(n2).size(), 1u);
  // The intermediate block is free in its group again, and nothing waits
  // on the work list for it.
  EXPECT_TRUE(pending_freefrags().empty());
  struct buf *bp;
  ASSERT_EQ(bread(ump_->um_devvp, fsbtodb(fs_, cgtod(fs_, dtog(fs_, inter))), fs_->fs_cgblksize, nullptr, &bp), 0);
  EXPECT_TRUE(ffs_isblock(fs_, cg_blksfree(reinterpret_cast<struct cg *>(bp->b_data)),
                          fragstoblks(fs_, dtogd(fs_, inter))));
  bqrelse(bp);
  indirdep->ir_savebp->b_flags |= B_INVAL | B_NOCACHE;
  brelse(indirdep->ir_savebp);
  // The block is never written: its records go with it, and the block on
  // disk is handed back to the work list.
  {
    mtx_guard g(&lk);
    while (struct allocindir *a = indirdep->ir_deplisthd.lh_first) free_allocindir(a, nullptr);
    worklist_remove(&indirdep->ir_list);
    workitem_free(&indirdep->ir_list, D_INDIRDEP);
  }
  EXPECT_EQ(take_freefrags(), (std::vector<std::pair<int64_t, int>>{{onDisk, int(fs_->fs_blksize)}}));
  EXPECT_TRUE(deps(n2).empty() && deps(n3).empty());
  drop_bitmap(cg_);
  vput(vp);
}

class softdep_alloc_DeathTest : public softdep_alloc {};

TEST_F(softdep_alloc_DeathTest, InconsistenciesPanic) {
  // Block 0's first record is made in each dying process, so that none
  // stays in this one's tables.
  struct buf b = {}, ibp = {};
  struct Case {
    std::function<void()> run;
    const char *message;
  } cases[] = {
      {[&] {
         softdep_setup_blkmapdep(&cg_, mp_, 3000);
         softdep_setup_allocext(file_, 2, 3000, 0, 4096, 0, &b);
       },
       "softdep_setup_allocext: lbn 2 > NXADDR"},
      {[&] { softdep_setup_allocdirect(file_, 1, 4040, 0, 4096, 0, &b); }, "softdep_setup_allocdirect: lost block"},
      {[&] { softdep_setup_blkmapdep(&cg_, mp_, 2000), softdep_setup_blkmapdep(&cg_, mp_, 2000); },
       "softdep_setup_blkmapdep: found block"},
      {[&] { softdep_setup_inomapdep(&cg_, root_, 301), softdep_setup_inomapdep(&cg_, root_, 301); },
       "softdep_setup_inomapdep: found inode"},
      {[&] { direct(12, 2008, 800, 4096, 4096, &b); }, "softdep_setup_allocdirect: non-zero indir"},
      // The second record of block 0 does not start where the first ended.
      {[&] { direct(0, 2016, 1200, 1024, 512, &b); },
       "allocdirect_merge: old blkno 1200 != new 1000 \\|\\| old size 512 != new 512"},
      {[&] { (void)newfreefrag(file_, 1006, 2048); }, "newfreefrag: frag size"},
      {[&] {
         softdep_setup_blkmapdep(&cg_, mp_, 2024);
         softdep_setup_allocindir_meta(&b, file_, &ibp, 0, 2024);
       },
       "setup_allocindir_phase2: not indir blk"},
  };
  for (const auto &c : cases)
    EXPECT_DEATH(
        {
          direct(0, 1000, 0, 512, 0, &b);
          c.run();
        },
        c.message);
}

}  // namespace

namespace {

// Writes of buffers that carry records, by the two hooks the buffer cache
// calls around a write: what the disk would get, and what the buffer holds
// again afterwards.
class softdep_write : public softdep_alloc {
 public:
  union dinode_storage {
    struct ufs1_dinode din1;
    struct ufs2_dinode din2;
  };
  std::deque<dinode_storage> dinodes_;
  // A block of the device, read, as the file system's metadata buffers are.
  struct buf *device_block(int64_t fragment) {
    struct buf *bp;
    EXPECT_EQ(bread(ump_->um_devvp, fsbtodb(fs_, fragment), fs_->fs_blksize, nullptr, &bp), 0);
    return bp;
  }
  // The write of a buffer: its start, the data as the disk gets it, and its
  // completion (failed when asked).
  std::vector<char> write(struct buf *bp, bool fail = false) {
    bp->b_iocmd = BIO_WRITE;
    if (bp->b_dep.lh_first != nullptr) softdep_disk_io_initiation(bp);
    std::vector<char> out(bp->b_data, bp->b_data + bp->b_bcount);
    bp->b_ioflags = fail ? BIO_ERROR : 0;
    if (bp->b_dep.lh_first != nullptr) softdep_disk_write_complete(bp);
    bp->b_ioflags = 0;
    return out;
  }
  static void release(struct buf *bp) {
    EXPECT_EQ(bp->b_dep.lh_first, nullptr);
    bp->b_flags |= B_INVAL | B_NOCACHE;
    brelse(bp);
  }
  // An in-memory inode of the mount with the given on-disk copy, as
  // ffs_update would copy it into its block.
  struct inode memory_inode(uint32_t ino) {
    struct inode ip = {};
    // The on-disk copy, zeroed, in storage that lives as long as the case.
    ip.i_din.din2 = &dinodes_.emplace_back().din2;
    ip.i_vnode = root_->i_vnode;
    ip.i_ump = ump_;
    ip.i_fs = fs_;
    ip.i_number = ino;
    ip.i_mode = IFREG | 0644;
    return ip;
  }
  void update(struct inode *ip, struct buf *ibp) {
    memcpy(slot(ibp, ip->i_number), ip->i_din.din2, sizeof(*ip->i_din.din2));
    softdep_update_inodeblock(ip, ibp, 0);
  }
  struct ufs2_dinode *slot(struct buf *ibp, uint32_t ino) {
    return reinterpret_cast<struct ufs2_dinode *>(ibp->b_data) + ino % uint32_t(fs_->fs_inosperblk);
  }
  static const struct ufs2_dinode *slot_in(const std::vector<char> &data, uint32_t ino, int per) {
    return reinterpret_cast<const struct ufs2_dinode *>(data.data()) + ino % uint32_t(per);
  }
};


// The same writes on either variant's inodes.
class softdep_write_variants : public softdep_write, public ::testing::WithParamInterface<int> {
 public:
  int version() override { return GetParam(); }
  template <class D>
  static D &din(struct inode &ip) {
    if constexpr (sizeof(D) == sizeof(struct ufs2_dinode))
      return *ip.i_din.din2;
    else
      return *ip.i_din.din1;
  }
  template <class D>
  D *slot_t(struct buf *ibp, uint32_t ino) {
    return reinterpret_cast<D *>(ibp->b_data) + ino % uint32_t(fs_->fs_inosperblk);
  }
  template <class D>
  static const D *slot_in_t(const std::vector<char> &data, uint32_t ino, int per) {
    return reinterpret_cast<const D *>(data.data()) + ino % uint32_t(per);
  }
  void update_any(struct inode *ip, struct buf *ibp) {
    if (I_IS_UFS2(ip))
      memcpy(slot_t<struct ufs2_dinode>(ibp, ip->i_number), ip->i_din.din2, sizeof(*ip->i_din.din2));
    else
      memcpy(slot_t<struct ufs1_dinode>(ibp, ip->i_number), ip->i_din.din1, sizeof(*ip->i_din.din1));
    softdep_update_inodeblock(ip, ibp, 0);
  }

  // A new inode written before its map bit goes out zeroed with its
  // generation number, and as itself once the group block is on disk; a
  // failed write of the group changes nothing.
  template <class D>
  void new_inode_zeroed() {
    constexpr uint32_t ino = 70;
    struct buf *cgbp = device_block(cgtod(fs_, 0));
    struct buf *ibp = device_block(ino_to_fsba(fs_, ino));
    softdep_setup_inomapdep(cgbp, root_, ino);
    struct inode ip = memory_inode(ino);
    ip.i_nlink = ip.i_effnlink = 1;
    din<D>(ip).di_mode = IFREG | 0644;
    din<D>(ip).di_nlink = 1;
    din<D>(ip).di_gen = 1234;
    din<D>(ip).di_size = 77;
    update_any(&ip, ibp);
    int per = fs_->fs_inosperblk;
    auto disk = write(ibp);
    D zero = {};
    zero.di_gen = 1234;
    EXPECT_EQ(memcmp(slot_in_t<D>(disk, ino, per), &zero, sizeof zero), 0);
    // The buffer holds the inode again and must be written again.
    EXPECT_EQ(slot_t<D>(ibp, ino)->di_size, 77u);
    EXPECT_TRUE(ibp->b_flags & B_DELWRI);
    ASSERT_NE(ibp->b_dep.lh_first, nullptr);
    EXPECT_EQ(softdep_count_dependencies(ibp, 1), 1);

    write(cgbp, true);
    EXPECT_EQ(WK_RECORD<struct bmsafemap>(cgbp->b_dep.lh_first)->sm_inodedephd.lh_first, inodedep(ino));
    write(cgbp);
    EXPECT_EQ(cgbp->b_dep.lh_first, nullptr);
    int inodedeps = num_inodedep;
    disk = write(ibp);
    EXPECT_EQ(slot_in_t<D>(disk, ino, per)->di_size, 77u);
    EXPECT_EQ(slot_in_t<D>(disk, ino, per)->di_mode, IFREG | 0644);
    // Nothing is left to wait for: the record is gone.
    EXPECT_EQ(num_inodedep, inodedeps - 1);
    release(ibp);
    release(cgbp);
  }

  // A file that grew from a fragment into a full block, with the inode
  // written before the new block: the disk keeps the old fragment and the old
  // size; once the block and the map are written the inode goes out as it is
  // and the old fragment is handed to the work list.
  template <class D>
  void grown_fragment() {
    constexpr uint32_t ino = 71;
    constexpr int64_t OLD = 960, B = 1000;
    struct buf *cgbp = device_block(cgtod(fs_, 0));
    struct buf *ibp = device_block(ino_to_fsba(fs_, ino));
    struct buf *dbp = device_block(B);
    struct inode ip = memory_inode(ino);
    din<D>(ip).di_mode = IFREG | 0644;
    din<D>(ip).di_size = 4096;
    din<D>(ip).di_db[0] = B;
    softdep_setup_blkmapdep(cgbp, mp_, B);
    softdep_setup_allocdirect(&ip, 0, B, OLD, 4096, 1024, dbp);
    update_any(&ip, ibp);
    int per = fs_->fs_inosperblk;
    auto disk = write(ibp);
    EXPECT_EQ(slot_in_t<D>(disk, ino, per)->di_db[0], OLD);
    EXPECT_EQ(slot_in_t<D>(disk, ino, per)->di_size, 1024u);
    EXPECT_EQ(slot_t<D>(ibp, ino)->di_db[0], B);
    EXPECT_EQ(slot_t<D>(ibp, ino)->di_size, 4096u);
    EXPECT_TRUE(ibp->b_flags & B_DELWRI);
    // The map, then the block itself.
    write(cgbp);
    disk = write(ibp);
    EXPECT_EQ(slot_in_t<D>(disk, ino, per)->di_db[0], OLD);
    write(dbp);
    EXPECT_TRUE(pending_freefrags().empty());  // it waits for the inode block
    disk = write(ibp);
    EXPECT_EQ(slot_in_t<D>(disk, ino, per)->di_db[0], B);
    EXPECT_EQ(slot_in_t<D>(disk, ino, per)->di_size, 4096u);
    auto freed = pending_freefrags();
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0]->ff_blkno, OLD);
    EXPECT_EQ(freed[0]->ff_fragsize, 1024);
    EXPECT_EQ(ibp->b_dep.lh_first, nullptr);
    {
      mtx_guard g(&lk);
      worklist_remove(&freed[0]->ff_list);
      workitem_free(&freed[0]->ff_list, D_FREEFRAG);
  }
    ump_->softdep_worklist_tail = nullptr;
    ump_->softdep_on_worklist = 0;
    for (struct buf *bp : {ibp, cgbp, dbp}) release(bp);
  }
};

TEST_P(softdep_write_variants, NewInodeZeroedUntilItsMapIsWritten) {
  if (version() == 1)
    new_inode_zeroed<struct ufs1_dinode>();
  else
    new_inode_zeroed<struct ufs2_dinode>();
}

TEST_P(softdep_write_variants, GrownFragmentRolledBackToTheOldOne) {
  if (version() == 1)
    grown_fragment<struct ufs1_dinode>();
  else
    grown_fragment<struct ufs2_dinode>();
}

INSTANTIATE_TEST_SUITE_P(Ufs, softdep_write_variants, ::testing::Values(1, 2),
                         [](const auto &info) { return "ufs" + std::to_string(info.param); });

// An indirect block written while a new data block of it is not: the disk
// gets the old pointer from the safe copy; the block is dirty again, and
// once the data block and the map are written its next write carries the
// new pointer and the record is finished.
TEST_F(softdep_write, IndirectBlockCarriesTheOldPointer) {
  struct vnode *vp = walk(mp_, "dir/big");
  ASSERT_NE(vp, nullptr);
  struct inode *big = VTOI(vp);
  struct buf *ibp;
  ASSERT_EQ(bread(vp, -UFS_NDADDR, fs_->fs_blksize, nullptr, &ibp), 0);
  auto *ptrs = reinterpret_cast<int64_t *>(ibp->b_data);
  int64_t kept = ptrs[0];
  ASSERT_NE(kept, 0);
  ASSERT_EQ(ptrs[100], 0);
  struct buf cg = {}, data = {};
  constexpr int64_t N = 1000;
  softdep_setup_blkmapdep(&cg, mp_, N);
  softdep_setup_allocindir_page(big, UFS_NDADDR + 100, ibp, 100, N, 0, &data);
  ptrs[100] = N;
  auto disk = write(ibp);
  EXPECT_EQ(reinterpret_cast<int64_t *>(disk.data())[100], 0);
  EXPECT_EQ(reinterpret_cast<int64_t *>(disk.data())[0], kept);
  EXPECT_EQ(ptrs[100], N);
  EXPECT_TRUE(ibp->b_flags & B_DELWRI);
  EXPECT_EQ(softdep_count_dependencies(ibp, 1), 1);
  write(&cg);
  write(&data);
  EXPECT_EQ(softdep_count_dependencies(ibp, 1), 0);
  disk = write(ibp);
  EXPECT_EQ(reinterpret_cast<int64_t *>(disk.data())[100], N);
  EXPECT_EQ(ibp->b_dep.lh_first, nullptr);
  ptrs[100] = 0;
  release(ibp);
  vput(vp);
}

// A directory block written before the inodes of its new entries: an entry
// made fresh shows inode 0, one that replaced a name shows the inode it
// named before; the buffer gets the new numbers back.
TEST_F(softdep_write, DirectoryEntriesRolledBack) {
  struct buf *dbp = device_block(DIP_DB(root_, 0));
  auto *first = reinterpret_cast<struct direct *>(dbp->b_data);
  auto *second = reinterpret_cast<struct direct *>(dbp->b_data + first->d_reclen);  // ".."
  struct pagedep *pd;
  {
    mtx_guard g(&lk);
    ASSERT_EQ(pagedep_lookup(root_, 0, LOOKUP_CREATE, &pd), 0);
    worklist_insert(&dbp->b_dep, &pd->pd_list);
  }
  auto *fresh = record<struct diradd>(D_DIRADD);
  fresh->da_offset = 0;
  fresh->da_newinum = first->d_ino;
  fresh->da_un.dau_pagedep = pd;
  auto *renamed = record<struct diradd>(D_DIRADD);
  auto *dirrem = record<struct dirrem>(D_DIRREM);
  dirrem->dm_oldinum = 55;
  dirrem->dm_un.dmu_pagedep = pd;
  renamed->da_offset = first->d_reclen;
  renamed->da_newinum = second->d_ino;
  renamed->da_un.dau_previous = dirrem;
  renamed->da_list.wk_state = NAME_CHANGE;
  diradd_pdlist::of(pd->pd_diraddhd[0]).insert_head(fresh);
  diradd_pdlist::of(pd->pd_diraddhd[(first->d_reclen / 4) % 5]).insert_head(renamed);
  uint32_t ino1 = first->d_ino, ino2 = second->d_ino;
  EXPECT_EQ(softdep_count_dependencies(dbp, 1), 2);
  auto disk = write(dbp);
  EXPECT_EQ(reinterpret_cast<struct direct *>(disk.data())->d_ino, 0u);
  EXPECT_EQ(reinterpret_cast<struct direct *>(disk.data() + first->d_reclen)->d_ino, 55u);
  EXPECT_EQ(first->d_ino, ino1);
  EXPECT_EQ(second->d_ino, ino2);
  EXPECT_TRUE(dbp->b_flags & B_DELWRI);
  EXPECT_EQ(dbp->b_dep.lh_first, &pd->pd_list);
  EXPECT_TRUE(fresh->da_list.wk_state & ATTACHED);
  mtx_guard g(&lk);
  worklist_remove(&pd->pd_list);
  for (auto *d : {fresh, renamed}) {
    diradd_pdlist::remove(d);
    workitem_free(&d->da_list, D_DIRADD);
  }
  workitem_free(&dirrem->dm_list, D_DIRREM);
  release(dbp);
}

}  // namespace

namespace {

class softdep_dir : public softdep_write {
 public:
  void SetUp() override {
    softdep_write::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dbp_ = device_block(DIP_DB(root_, 0));
  }
  void TearDown() override {
    if (dbp_ != nullptr) release(dbp_);
    softdep_write::TearDown();
  }
  // The entry of the root directory at a byte of its first block.
  struct direct *entry(int32_t off) { return reinterpret_cast<struct direct *>(dbp_->b_data + off); }
  static uint32_t disk_ino(const std::vector<char> &disk, int32_t off) {
    uint32_t ino;
    memcpy(&ino, disk.data() + off, 4);
    return ino;
  }
  // The offset of the third entry of the block (after "." and "..").
  int32_t third() { return entry(0)->d_reclen + entry(entry(0)->d_reclen)->d_reclen; }
  struct buf *dbp_ = nullptr;
};

// A name made and removed before either reached the disk: nothing waits
// for the block, the link count drops at once, and the block's write finds
// nothing to roll back.
TEST_F(softdep_dir, CreateAndRemoveBeforeAnyWrite) {
  int32_t off = third();
  int16_t links = file_->i_nlink;
  int64_t pagedeps = kmem::blocks(M_PAGEDEP);  // the table is of the same type
  file_->i_nlink++, file_->i_effnlink++;
  softdep_change_linkcnt(file_);
  root_->i_diroffset = off;
  EXPECT_EQ(softdep_setup_directory_add(dbp_, root_, off, file_->i_number, nullptr, 0), 0);
  EXPECT_EQ(made(M_DIRADD), 1);
  file_->i_effnlink--;
  softdep_change_linkcnt(file_);
  softdep_setup_remove(dbp_, root_, file_, 0);
  EXPECT_EQ(file_->i_nlink, links);
  EXPECT_EQ(file_->i_effnlink, links);
  EXPECT_EQ(inodedep(file_->i_number)->id_nlinkdelta, 0);
  EXPECT_EQ(made(M_DIRADD), 0);
  EXPECT_EQ(made(M_DIRREM), 0);
  EXPECT_EQ(num_dirrem, dirrems_at_start_);
  EXPECT_EQ(softdep_count_dependencies(dbp_, 1), 0);
  uint32_t on_disk = entry(off)->d_ino;
  auto disk = write(dbp_);
  EXPECT_EQ(disk_ino(disk, off), on_disk);
  // The emptied directory record went with the write.
  EXPECT_EQ(dbp_->b_dep.lh_first, nullptr);
  EXPECT_EQ(kmem::blocks(M_PAGEDEP), pagedeps);
}

// A name renamed over twice before the block is written: the disk keeps
// the inode the name had on disk, never 0 and never the intermediate one,
// whose link drop is queued at once.
TEST_F(softdep_dir, RenameOverAnUnwrittenNameRollsBackToTheDiskInode) {
  int32_t off = third();
  uint32_t a = entry(off)->d_ino;
  struct buf cg = {};
  constexpr uint32_t b = 80, c = 81;
  softdep_setup_inomapdep(&cg, root_, b);
  softdep_setup_inomapdep(&cg, root_, c);
  struct inode ia = memory_inode(a), ib = memory_inode(b);
  root_->i_diroffset = off;
  entry(off)->d_ino = b;
  softdep_setup_directory_change(dbp_, root_, &ia, b, 0);
  auto disk = write(dbp_);
  EXPECT_EQ(disk_ino(disk, off), a);
  EXPECT_EQ(entry(off)->d_ino, b);
  entry(off)->d_ino = c;
  softdep_setup_directory_change(dbp_, root_, &ib, c, 0);
  disk = write(dbp_);
  EXPECT_EQ(disk_ino(disk, off), a);
  EXPECT_EQ(entry(off)->d_ino, c);
  // The removal of b's name needs no block write: it never reached disk.
  std::vector<uint32_t> queued;
  {
    mtx_guard g(&lk);
    for (struct worklist *w : iterate(WORKHEAD(ump_->softdep_workitem_pending))) {
      ASSERT_EQ(w->wk_type, D_DIRREM);
      queued.push_back(WK_RECORD<struct dirrem>(w)->dm_oldinum);
    }
  }
  EXPECT_EQ(queued, std::vector<uint32_t>{b});
  // Once c's inode is on disk the entry goes out as it is.
  write(&cg);
  struct buf *ibp = device_block(ino_to_fsba(fs_, c));
  struct inode ic = memory_inode(c);
  update(&ic, ibp);
  write(ibp);
  disk = write(dbp_);
  EXPECT_EQ(disk_ino(disk, off), c);
  entry(off)->d_ino = a;
  // Left for the work list: the two link drops; dropped here unprocessed.
  mtx_guard g(&lk);
  while (struct worklist *w = ump_->softdep_workitem_pending.lh_first) {
    worklist_remove(w);
    workitem_free(w, D_DIRREM);
  }
  ump_->softdep_worklist_tail = nullptr;
  ump_->softdep_on_worklist = 0;
  release(ibp);
}

// A new directory's entry stays rolled back until its first block, its
// parent's inode and its own inode are all on disk.
TEST_F(softdep_dir, NewDirectoryEntryWaitsForBodyParentAndInode) {
  int32_t off = third();
  uint32_t old = entry(off)->d_ino;
  constexpr uint32_t n = 82;
  constexpr int64_t body = 1000;
  struct buf *cgbp = device_block(cgtod(fs_, 0));
  struct buf *rbp = device_block(ino_to_fsba(fs_, root_->i_number));
  struct buf *nbp = device_block(ino_to_fsba(fs_, n));
  softdep_setup_inomapdep(cgbp, root_, n);
  // The parent's raised link count is in its inode block, not yet written.
  root_->i_nlink++, root_->i_effnlink++;
  softdep_change_linkcnt(root_);
  memcpy(slot(rbp, root_->i_number), root_->i_din.din2, sizeof(*root_->i_din.din2));
  softdep_update_inodeblock(root_, rbp, 0);
  struct buf *newdir = device_block(body);
  entry(off)->d_ino = n;
  EXPECT_EQ(softdep_setup_directory_add(dbp_, root_, off, n, newdir, 0), 0);  // writes newdir delayed
  auto check = [&](uint32_t want, const char *when) {
    auto disk = write(dbp_);
    EXPECT_EQ(disk_ino(disk, off), want) << when;
  };
  check(0, "nothing written");
  newdir = device_block(body);
  write(newdir);
  check(0, "body written");
  write(rbp);
  check(0, "parent written");
  write(cgbp);
  struct inode in = memory_inode(n);
  in.i_din.din2->di_mode = IFDIR | 0755;
  update(&in, nbp);
  write(nbp);
  check(n, "inode written");
  entry(off)->d_ino = old;
  root_->i_nlink--, root_->i_effnlink--;
  for (struct buf *bp : {newdir, cgbp, nbp}) release(bp);
  rbp->b_dep.lh_first = nullptr;  // its record stays for the inode's next update
  release(rbp);
}

// A directory growing into a fragment-aligned direct block tracks the
// block until the directory's inode claims it; past the direct blocks the
// caller is told to write a block start itself.
TEST_F(softdep_dir, NewDirectoryBlocks) {
  struct buf cg = {}, nb = {}, far = {};
  softdep_setup_blkmapdep(&cg, mp_, 1000);
  softdep_setup_allocdirect(root_, 1, 1000, 0, 512, 0, &nb);
  int64_t start = fs_->fs_blksize;
  EXPECT_EQ(softdep_setup_directory_add(&nb, root_, start, file_->i_number, nullptr, 1), 0);
  struct allocdirect *adp = allocdirect_list::of(inodedep(root_->i_number)->id_newinoupdt).last();
  ASSERT_NE(adp, nullptr);
  ASSERT_NE(adp->ad_newdirblk.lh_first, nullptr);
  auto *ndb = WK_RECORD<struct newdirblk>(adp->ad_newdirblk.lh_first);
  EXPECT_TRUE(ndb->db_pagedep->pd_list.wk_state & FRESH_BLOCK);
  EXPECT_EQ(ndb->db_pagedep->pd_lbn, 1);
  // A second new chunk of the same fresh block needs no second record.
  EXPECT_EQ(softdep_setup_directory_add(&nb, root_, start + 512, file_->i_number, nullptr, 1), 0);
  EXPECT_EQ(made(M_NEWDIRBLK), 1);
  int64_t b12 = int64_t(UFS_NDADDR) * fs_->fs_blksize;
  EXPECT_EQ(softdep_setup_directory_add(&far, root_, b12, file_->i_number, nullptr, 1), 1);
  EXPECT_EQ(softdep_setup_directory_add(&far, root_, b12 + 512, file_->i_number, nullptr, 1), 0);
}

}  // namespace

namespace {

class softdep_release : public softdep_write {
 public:
  // Whether the fragments of a run are free in their group's map.
  std::vector<bool> free_frags(int64_t frag, int n) {
    struct buf *bp;
    EXPECT_EQ(bread(ump_->um_devvp, fsbtodb(fs_, cgtod(fs_, dtog(fs_, frag))), fs_->fs_cgblksize, nullptr, &bp), 0);
    std::vector<bool> out;
    const uint8_t *map = cg_blksfree(reinterpret_cast<struct cg *>(bp->b_data));
    for (int i = 0; i < n; i++) out.push_back(isset(map, dtogd(fs_, frag) + i));
    bqrelse(bp);
    return out;
  }
  // Blocks of a file of the image, allocated in its map.
  std::vector<int64_t> blocks_of(const char *path) {
    struct vnode *vp = walk(mp_, path);
    std::vector<int64_t> out;
    for (int i = 0; i < UFS_NDADDR; i++) out.push_back(DIP_DB(VTOI(vp), i));
    vput(vp);
    return out;
  }
  void drop_inode_block(uint32_t ino) { release(device_block(ino_to_fsba(fs_, ino))); }
};

// An inode that never reached the disk loses its blocks and is freed at
// once; one whose copy is on disk holds its blocks until the zeroed copy
// is written. Space on its way back counts as pending until then.
TEST_F(softdep_release, TruncatedBlocksWaitForTheZeroedInode) {
  auto big = blocks_of("dir/big");
  struct Case {
    const char *what;
    bool on_disk;
    int64_t blk;
  } cases[] = {{"never written", false, big[6]}, {"on disk", true, big[7]}};
  uint32_t ino = 90;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct buf cg = {};
    if (!c.on_disk) softdep_setup_inomapdep(&cg, root_, ino);
    struct inode ip = memory_inode(ino);
    ip.i_din.din2->di_db[0] = c.blk;
    ip.i_din.din2->di_blocks = uint64_t(btodb(fs_->fs_blksize));
    ip.i_din.din2->di_size = ip.i_size = uint64_t(fs_->fs_blksize);
    ASSERT_EQ(free_frags(c.blk, 1), std::vector<bool>{false});
    ASSERT_EQ(softdep_setup_freeblocks(&ip, 0, 0x800), 0);
    EXPECT_EQ(ip.i_din.din2->di_db[0], 0);
    EXPECT_EQ(ip.i_size, 0u);
    EXPECT_EQ(ip.i_din.din2->di_blocks, 0u);
    EXPECT_EQ(free_frags(c.blk, 1), std::vector<bool>{!c.on_disk});
    EXPECT_EQ(fs_->fs_pendingsectors, c.on_disk ? btodb(fs_->fs_blksize) : 0);
    if (c.on_disk) {
      // The update puts the record on the inode block; its write frees.
      struct buf *ibp = device_block(ino_to_fsba(fs_, ino));
      update(&ip, ibp);
      auto disk = write(ibp);
      EXPECT_EQ(slot_in(disk, ino, fs_->fs_inosperblk)->di_db[0], 0);
      mtx_lock(&lk);
      EXPECT_EQ(process_worklist_item(mp_, 0), 1);
      mtx_unlock(&lk);
      EXPECT_EQ(free_frags(c.blk, 1), std::vector<bool>{true});
      EXPECT_EQ(fs_->fs_pendingsectors, 0);
      release(ibp);
    } else {
      drop_inode_block(ino);
    }
    EXPECT_EQ(made(M_FREEBLKS), 0);
    ino++;
  }
}

// An unreadable inode block leaves the file as it was and nothing handed
// to a release.
TEST_F(softdep_release, UnreadableInodeBlockChangesNothing) {
  constexpr uint32_t ino = 95;
  auto big = blocks_of("dir/big");
  struct inode ip = memory_inode(ino);
  ip.i_din.din2->di_db[0] = big[8];
  ip.i_din.din2->di_blocks = uint64_t(btodb(fs_->fs_blksize));
  ip.i_din.din2->di_size = ip.i_size = 100;
  (void)vinvalbuf(ump_->um_devvp, 0, curthread, 0, 0);
  disk_->fail_at = ino_to_fsba(fs_, ino) * fs_->fs_fragsize;
  take_kout();
  EXPECT_EQ(softdep_setup_freeblocks(&ip, 0, 0x800), EIO);
  disk_->fail_at = -1;
  EXPECT_NE(take_kout().find("softdep_setup_freeblocks: got error 5 while accessing filesystem\n"), std::string::npos);
  EXPECT_EQ(ip.i_size, 100u);
  EXPECT_EQ(ip.i_din.din2->di_db[0], big[8]);
  EXPECT_EQ(ip.i_din.din2->di_blocks, uint64_t(btodb(fs_->fs_blksize)));
  EXPECT_EQ(made(M_FREEBLKS), 0);
  EXPECT_EQ(fs_->fs_pendingsectors, 0);
  EXPECT_EQ(free_frags(big[8], 1), std::vector<bool>{false});
}

// Releasing a file counts its space as pending once; a freed inode that
// never reached the disk goes back at once; an extended-attribute tail is
// released in whole fragments.
TEST_F(softdep_release, PendingCountsAndTails) {
  struct inode ip = memory_inode(96);
  ip.i_din.din2->di_blocks = 16;
  softdep_releasefile(&ip);
  softdep_releasefile(&ip);
  EXPECT_EQ(fs_->fs_pendingsectors, 16);
  EXPECT_EQ(fs_->fs_pendinginos, 1);
  EXPECT_TRUE(ip.i_flag & IN_SPACECOUNTED);
  fs_->fs_pendingsectors = 0;
  fs_->fs_pendinginos = 0;

  // A new inode freed before any write: its map record goes with it.
  struct buf cg = {};
  softdep_setup_inomapdep(&cg, root_, 97);
  struct inode fresh = memory_inode(97);
  fresh.i_vnode = root_->i_vnode;
  int inodedeps = num_inodedep;
  take_kout();
  softdep_freefile(root_->i_vnode, 97, IFREG);
  EXPECT_EQ(num_inodedep, inodedeps - 1);
  EXPECT_EQ(fs_->fs_pendinginos, 0);
  EXPECT_EQ(made(M_FREEFILE), 0);
  take_kout();  // the read-only map reports the inode already free
  drop_bitmap(cg);

  auto big = blocks_of("dir/big");
  auto *fb = record<struct freeblks>(D_FREEBLKS);
  fb->fb_devvp = ump_->um_devvp;
  fb->fb_previousinum = 98;
  fb->fb_oldextsize = 1000;  // two 512-byte fragments
  fb->fb_eblks[0] = big[9];
  fb->fb_chkcnt = 2;
  handle_workitem_freeblocks(fb, 0);
  EXPECT_EQ(free_frags(big[9], 4), (std::vector<bool>{true, true, false, false}));
}

// The work list gives up its items from the head, skips those in service,
// keeps its tail, refuses a thread inside a copy-on-write, and without
// waiting leaves removals whose inode is locked elsewhere.
TEST_F(softdep_release, WorkListTakingAndTail) {
  auto big = blocks_of("dir/big");
  struct freefrag *f[3];
  for (int i = 0; i < 3; i++) {
    f[i] = newfreefrag(file_, big[10 + (i % 2)] + 2 * (i / 2), 512);
    mtx_guard g(&lk);
    add_to_worklist(&f[i]->ff_list);
  }
  mtx_lock(&lk);
  f[0]->ff_list.wk_state |= IN_SERVICE;
  f[1]->ff_list.wk_state |= IN_SERVICE;
  EXPECT_EQ(process_worklist_item(mp_, 0), 1);  // the tail
  EXPECT_EQ(ump_->softdep_worklist_tail, &f[1]->ff_list);
  EXPECT_EQ(ump_->softdep_on_worklist, 2);
  EXPECT_EQ(process_worklist_item(mp_, 0), -1);
  f[0]->ff_list.wk_state &= ~IN_SERVICE;
  f[1]->ff_list.wk_state &= ~IN_SERVICE;
  curthread->td_pflags |= TDP_COWINPROGRESS;
  EXPECT_EQ(process_worklist_item(mp_, 0), -1);
  curthread->td_pflags &= ~TDP_COWINPROGRESS;
  mtx_unlock(&lk);
  EXPECT_EQ(softdep_process_worklist(mp_, 1), 2);
  EXPECT_EQ(ump_->softdep_worklist_tail, nullptr);
  EXPECT_EQ(ump_->softdep_on_worklist, 0);
  EXPECT_EQ(free_frags(big[10], 3), (std::vector<bool>{true, false, true}));

  // A removal whose inode another thread holds locked.
  bool release_it = false;
  struct vnode *fvp = file_->i_vnode;
  kthread *holder = spawn(PRIBIO, [&] {
    (void)vn_lock(fvp, LK_EXCLUSIVE | LK_RETRY, curthread);
    while (!release_it) (void)tsleep(&release_it, PRIBIO, "hold", 0);
    (void)VOP_UNLOCK(fvp, 0, curthread);
  });
  run_all();
  auto *dirrem = record<struct dirrem>(D_DIRREM);
  dirrem->dm_oldinum = file_->i_number;
  mtx_lock(&lk);
  add_to_worklist(&dirrem->dm_list);
  EXPECT_EQ(process_worklist_item(mp_, LK_NOWAIT), -1);
  EXPECT_EQ(ump_->softdep_on_worklist, 1);
  EXPECT_EQ(dirrem->dm_list.wk_state & IN_SERVICE, 0);
  EXPECT_EQ(ump_->softdep_on_worklist_inprogress, 0);
  worklist_remove(&dirrem->dm_list);
  workitem_free(&dirrem->dm_list, D_DIRREM);
  mtx_unlock(&lk);
  ump_->softdep_worklist_tail = nullptr;
  ump_->softdep_on_worklist = 0;
  release_it = true;
  wakeup(&release_it);
  run_all();
  EXPECT_TRUE(holder->done);
  // Asking the flush process to run.
  mtx_lock(&lk);
  req_pending = 0;
  (void)softdep_speedup();
  EXPECT_EQ(req_pending, 1);
  mtx_unlock(&lk);
}

}  // namespace

namespace {

// Waiting for a mount's records to go: ten one-tick sleeps at most, and
// a record still live after the tenth, or going only during it, is a
// failure.
TEST_F(softdep_release, WaitIdleGivesUpAfterTenSleeps) {
  struct Case {
    const char *what;
    int free_at;  // the sleep during which the record goes; 0: no record, -1: never
    int result;
  } cases[] = {{"no record", 0, 0}, {"gone in the fifth sleep", 5, 0}, {"gone in the tenth", 10, EBUSY},
               {"never gone", -1, EBUSY}};
  ASSERT_EQ(ump_->softdep_deps, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct freefrag *f = c.free_at != 0 ? record<struct freefrag>(D_FREEFRAG) : nullptr;
    int sleeps = 0;
    kernel_threads_on_idle([&] {
      if (++sleeps != c.free_at) return;
      mtx_guard g(&lk);
      workitem_free(&f->ff_list, D_FREEFRAG);
      f = nullptr;
    });
    take_kout();
    int start = ticks;
    EXPECT_EQ(softdep_waitidle(mp_), c.result);
    kernel_threads_on_idle(nullptr);
    std::string out = take_kout();
    EXPECT_EQ(out.find("softdep_waitidle: Failed to flush worklist for ") != std::string::npos, c.result == EBUSY);
    // Freeing the last record wakes the waiter before its tick is over.
    EXPECT_EQ(ticks - start, c.free_at == 0 ? 0 : c.free_at > 0 ? c.free_at - 1 : 10);
    EXPECT_EQ(ump_->softdep_req, 0);
    if (f != nullptr) {
      mtx_guard g(&lk);
      workitem_free(&f->ff_list, D_FREEFRAG);
    }
    EXPECT_EQ(ump_->softdep_deps, 0);
  }
}

class softdep_throttle : public softdep_release {
 public:
  // Under lk: the first entry that waits on the file's inode to be named.
  struct worklist *inodedep_pending_first() {
    struct inodedep *id;
    EXPECT_EQ(inodedep_lookup(mp_, file_->i_number, 0, &id), 1);
    return id->id_pendinghd.lh_first;
  }
};

// The synchronous-write thresholds of a soft limit of 1000: 1100
// inodedeps or 550 dirrems, or too many discarded indirect blocks.
TEST_F(softdep_throttle, SlowdownThresholds) {
  int saved = max_softdeps;
  max_softdeps = 1000;
  struct Case {
    int inodedeps, dirrems, indirdeps, slow;
  } cases[] = {
      {1099, 549, 49, 0}, {1100, 0, 0, 1}, {0, 550, 0, 1}, {0, 0, 50, 1}, {0, 0, 0, 0},
  };
  int in = num_inodedep, dr = num_dirrem;
  for (const auto &c : cases) {
    num_inodedep = c.inodedeps;
    num_dirrem = c.dirrems;
    ump_->um_numindirdeps = c.indirdeps;
    int hits = stat_sync_limit_hit;
    EXPECT_EQ(softdep_slowdown(root_->i_vnode), c.slow) << c.inodedeps << " " << c.dirrems << " " << c.indirdeps;
    EXPECT_EQ(stat_sync_limit_hit, hits + c.slow);
  }
  num_inodedep = in;
  num_dirrem = dr;
  ump_->um_numindirdeps = 0;
  max_softdeps = saved;
}

// A thread that makes dependencies past the limit helps with the work list
// when it is long; the daemons that clean are never held up.
TEST_F(softdep_throttle, CleanupHelpsWithALongWorkList) {
  int saved = max_softdeps;
  max_softdeps = 1000;
  auto big = blocks_of("dir/big");
  std::vector<struct freefrag *> items;
  for (int i = 0; i < 101; i++) {
    // Only the first two are run; the others name no real fragment.
    items.push_back(newfreefrag(file_, big[0] + i % 8, 512));
    mtx_guard g(&lk);
    add_to_worklist(&items.back()->ff_list);
  }
  mtx_lock(&lk);
  curthread->td_pflags |= TDP_NORUNNINGBUF;
  EXPECT_EQ(request_cleanup(mp_, CLEAN_INODES), 0);
  curthread->td_pflags &= ~TDP_NORUNNINGBUF;
  EXPECT_EQ(ump_->softdep_on_worklist, 101);
  int pushes = stat_worklist_push;
  EXPECT_EQ(request_cleanup(mp_, CLEAN_INODES), 1);
  EXPECT_EQ(ump_->softdep_on_worklist, 99);
  EXPECT_EQ(stat_worklist_push, pushes + 2);
  EXPECT_EQ(curthread->td_pflags & TDP_SOFTDEP, 0);
  while (struct worklist *w = ump_->softdep_workitem_pending.lh_first) {
    worklist_remove(w);
    workitem_free(w, D_FREEFRAG);
  }
  mtx_unlock(&lk);
  ump_->softdep_worklist_tail = nullptr;
  ump_->softdep_on_worklist = 0;
  max_softdeps = saved;
}

// fsync of a file whose vnode is being destroyed writes nothing; one with
// no record has nothing to settle.
// A throttled thread waits for the pause timer, which releases one
// sleeper per firing every max(tickdelay, 2) ticks and counts each release.
TEST_F(softdep_throttle, PauseReleasesOneThreadPerTick) {
  int saved = tickdelay;
  struct Case {
    int delay, pause;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {5, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.delay);
    tickdelay = c.delay;
    int hits = stat_blk_limit_hit, pushes = stat_blk_limit_push, start = ticks;
    std::vector<std::pair<int, int>> woke;  // (ticks waited, releases counted)
    for (int t = 0; t < 2; t++)
      spawn(PRIBIO, [&] {
        mtx_guard g(&lk);
        EXPECT_EQ(request_cleanup(mp_, CLEAN_REMOVES_WAIT), 1);
        woke.emplace_back(ticks - start, stat_blk_limit_hit - hits);
      });
    run_all();
    for (int i = 0; i < 40 && woke.size() < 2; i++) (void)tsleep(&woke, PRIBIO, "wait", 1);
    EXPECT_EQ(woke, (std::vector<std::pair<int, int>>{{c.pause, 1}, {2 * c.pause, 2}}));
    EXPECT_EQ(stat_blk_limit_push, pushes + 2);
    EXPECT_EQ(req_clear_remove, 2);
    EXPECT_EQ(proc_waiting, 0);
    // The timer may fire once more after the last release; it then stops.
    for (int i = 0; i < 2 * c.pause; i++) (void)tsleep(&woke, PRIBIO, "wait", 1);
    req_clear_remove = 0;
    req_pending = 0;
  }
  tickdelay = saved;
}

TEST_F(softdep_throttle, FsyncOfADoomedVnode) {
  EXPECT_EQ(softdep_fsync(file_->i_vnode), 0);
  struct buf *dbp = device_block(DIP_DB(root_, 0));
  root_->i_diroffset = 0;
  EXPECT_EQ(softdep_setup_directory_add(dbp, root_, 0, file_->i_number, nullptr, 0), 0);
  ASSERT_NE(inodedep(file_->i_number)->id_pendinghd.lh_first, nullptr);
  disk_->log.clear();
  file_->i_vnode->v_iflag |= VI_DOOMED;
  EXPECT_EQ(softdep_fsync(file_->i_vnode), 0);
  file_->i_vnode->v_iflag &= ~VI_DOOMED;
  for (const auto &line : disk_->log) EXPECT_NE(line[0], 'W') << line;
  mtx_lock(&lk);
  free_diradd(reinterpret_cast<struct diradd *>(inodedep_pending_first()));
  struct pagedep *pd;
  ASSERT_EQ(pagedep_lookup(root_, 0, 0, &pd), 1);
  worklist_remove(&pd->pd_list);
  ::list<struct pagedep, &pagedep::pd_hash>::remove(pd);
  workitem_free(&pd->pd_list, D_PAGEDEP);
  mtx_unlock(&lk);
  release(dbp);
}

}  // namespace

namespace {

class softdep_release_DeathTest : public softdep_release {};

// The broken invariants of writes, directory records, releases and the work
// list stop the system with their own messages.
TEST_F(softdep_release_DeathTest, BrokenInvariantsPanic) {
  // Each case's process makes the new inode's record itself: the tables
  // this process leaves to the next case stay empty.
  struct buf cg = {};
  struct inode ip = memory_inode(110);
  struct buf fake = {};
  auto locked = [](const std::function<void()> &f) {
    mtx_guard g(&lk);
    f();
  };
  struct Case {
    std::function<void()> run;
    const char *message;
  } cases[] = {
      {[&] {
         struct buf a = {}, b = {};
         auto *ff = record<struct freefrag>(D_FREEFRAG);
         auto *ff2 = record<struct freefrag>(D_FREEFRAG);
         locked([&] {
           worklist_insert(&a.b_dep, &ff->ff_list);
           worklist_insert(&b.b_dep, &ff2->ff_list);
         });
         softdep_move_dependencies(&a, &b);
       },
       "softdep_move_dependencies: need merge code"},
      {[&] {
         ip.i_nlink = 0;
         ip.i_effnlink = 1;
         softdep_change_linkcnt(&ip);
       },
       "softdep_change_linkcnt: bad delta"},
      {[&] {
         ip.i_nlink = 2;
         ip.i_effnlink = 2;
         softdep_update_inodeblock(&ip, &fake, 0);  // its delta is 0, the counts say 0 too: then
         ip.i_effnlink = 1;
         softdep_update_inodeblock(&ip, &fake, 0);
       },
       "softdep_update_inodeblock: bad delta"},
      {[&] {
         struct inode other = memory_inode(111);
         other.i_nlink = 1;
         softdep_update_inodeblock(&other, &fake, 0);
       },
       "softdep_update_inodeblock: bad link count"},
      {[&] {
         struct dirrem *prev;
         (void)newdirrem(&fake, root_, nullptr, 0, &prev);
       },
       "newdirrem: whiteout"},
      {[&] { (void)softdep_setup_freeblocks(&ip, 10, 0x800); }, "softdep_setup_freeblocks: non-zero length"},
      {[&] {
         ip.i_effnlink = 1;
         softdep_releasefile(&ip);
       },
       "softdep_filerelease: file still referenced"},
      {[&] {
         auto *fx = record<struct freefile>(D_FREEFILE);
         fx->fx_oldinum = 110;
         handle_workitem_freefile(fx);
       },
       "handle_workitem_freefile: inodedep survived"},
      {[&] {
         auto *pd = record<struct pagedep>(D_PAGEDEP);
         locked([&] { add_to_worklist(&pd->pd_list); });
         mtx_lock(&lk);
         (void)process_worklist_item(mp_, 0);
       },
       "softdep_process_worklist: Unknown type pagedep"},
      {[&] {
         auto *md = record<struct mkdir>(D_MKDIR);
         md->md_list.wk_state = MKDIR_BODY;
         locked([&] { handle_written_mkdir(md, MKDIR_PARENT); });
       },
       "handle_written_mkdir: bad type"},
      {[&] {
         struct inodedep *id = inodedep(110);
         struct buf b = {};
         b.b_iocmd = BIO_WRITE;
         locked([&] { worklist_insert(&b.b_dep, &id->id_list); });
         id->id_list.wk_state |= WRITE_STARTED;
         softdep_disk_io_initiation(&b);
       },
       "initiate_write_inodeblock_ufs2: already started"},
      {[&] {
         struct inodedep *id = inodedep(110);
         struct buf b = {};
         locked([&] { worklist_insert(&b.b_dep, &id->id_list); });
         softdep_disk_write_complete(&b);
       },
       "handle_written_inodeblock: not started"},
  };
  for (const auto &c : cases)
    EXPECT_DEATH(
        {
          softdep_setup_inomapdep(&cg, root_, 110);
          c.run();
        },
        c.message);
}

// The throttle's clean-up cursors visit every bucket, the last included,
// in one cycle of calls: a record in the last bucket, for an inode no vnode
// can be had for, is met.
TEST_F(softdep_release, CleanupCursorsReachEveryBucket) {
  uint32_t maxino = uint32_t(fs_->fs_ngroups) * uint32_t(fs_->fs_inospergroup);
  auto last_bucket = [&](uint32_t base, u_long mask) {
    uint32_t ino = maxino;
    while (((base >> 13) + ino) & mask ^ mask) ino++;
    return ino;
  };
  uint32_t ino = last_bucket(uint32_t(uintptr_t(fs_)), inodedep_hash);
  uint32_t dino = last_bucket(uint32_t(uintptr_t(mp_)), pagedep_hash);
  struct inode dir = memory_inode(dino);
  auto *dirrem = record<struct dirrem>(D_DIRREM);
  mtx_lock(&lk);
  struct inodedep *id;
  (void)inodedep_lookup(mp_, ino, LOOKUP_CREATE, &id);
  struct pagedep *pd;
  (void)pagedep_lookup(&dir, 0, LOOKUP_CREATE, &pd);
  ::list<struct dirrem, &dirrem::dm_next>::of(pd->pd_dirremhd).insert_head(dirrem);
  mtx_unlock(&lk);
  struct Cursor {
    const char *what;
    void (*clear)(struct thread *);
    u_long buckets;
  } cursors[] = {{"clear_inodedeps: vget", clear_inodedeps, inodedep_hash + 1},
                 {"clear_remove: vget", clear_remove, pagedep_hash + 1}};
  for (const auto &c : cursors) {
    take_kout();
    mtx_lock(&lk);
    for (u_long n = 0; n < c.buckets; n++) c.clear(curthread);
    mtx_unlock(&lk);
    std::string out = take_kout();
    EXPECT_NE(out.find(std::string(c.what) + ": got error 22"), std::string::npos) << c.what;
  }
}

}  // namespace

namespace {

// A read-write mount whose metadata writes soft updates order: an existing
// file grows from a fragment through its direct blocks into an indirect
// block with delayed writes only; every crash image replayed from the
// write record passes the crash check, and after sync and unmount the
// volume is consistent with no record left.
class softdep_mounted : public UfsMount {};

TEST_F(softdep_mounted, GrowingFileCrashImagesHoldTheInvariants) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto img = ufstest::makefs(version, 4096, 512, 8192);
    ASSERT_FALSE(img.empty());
    struct mount *mp;
    test_disk *d;
    ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
    struct ufsmount *ump = VFSTOUFS(mp);
    ASSERT_EQ(softdep_mount(ump->um_devvp, mp, ump->um_fs, curthread->td_ucred), 0);
    std::vector<unsigned char> start = d->data;
    d->record = true;
    struct vnode *vp = walk(mp, "small");
    ASSERT_NE(vp, nullptr);
    std::string data;
    for (int i = 0; data.size() < 200000; i++) data += char('a' + i % 26);
    // Fragment growth in small steps, then whole blocks into the indirect
    // range; a sync in the middle starts writes with roll-backs pending.
    for (size_t off = 0; off < 3000; off += 700) ASSERT_EQ(write_at(vp, int64_t(off), data.substr(off, 700)), 0);
    ASSERT_EQ(VFS_SYNC(mp, MNT_NOWAIT, curthread), 0);
    ASSERT_EQ(write_at(vp, 3000, data.substr(3000)), 0);
    vput(vp);
    ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
    EXPECT_EQ(ump->softdep_deps, 0);
    unmount_ufs(mp);
    d->record = false;
    size_t total = d->writes.size();
    ASSERT_GT(total, 4u);
    // Every crash point of the log.
    for (size_t n = 0; n <= total; n++) {
      auto [rc, text] = ufstest::check(d->replay(start, n), "--crashed");
      EXPECT_EQ(rc, 0) << "after write " << n << " of " << total << ": " << text;
    }
    auto [rc, text] = ufstest::check(d->data, "--require-clean");
    EXPECT_EQ(rc, 0) << text;
  }
}

}  // namespace

namespace {

// A volume marked for soft updates, mounted read-write: a seeded workload
// of creations, writes, fragment growth, indirect blocks, renames over
// existing names, directory trees made and removed, removals and
// truncations, with delayed writes only. The crash image after every
// write of the log holds the invariants; after sync the mount has no
// record left and after unmount the volume is consistent and clean.
class softdep_workload : public UfsNames, public ::testing::WithParamInterface<int> {};

TEST_P(softdep_workload, CrashImagesHoldTheInvariants) {
  auto img = ufstest::makefs(GetParam(), 4096, 512, 8192, ufstest::source_tree(), 100);
  ASSERT_FALSE(img.empty());
  ASSERT_TRUE(ufstest::set_softdep(img));
  test_disk *d;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  EXPECT_TRUE(mp->mnt_flag & MF_SOFTDEP);
  std::vector<unsigned char> start = d->data;
  d->record = true;
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % n;
  };
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto &c : s) c = char('a' + rnd(26));
    return s;
  };
  std::string durable = bytes(5000);
  size_t fsynced = 0;
  ASSERT_EQ(make("", "t", VDIR), 0);
  for (int round = 0; round < 3; round++) {
    std::string r = "t/r" + std::to_string(round);
    ASSERT_EQ(make("t", "r" + std::to_string(round), VDIR), 0);
    ASSERT_EQ(make(r, "sub", VDIR), 0);
    for (int i = 0; i < 6; i++) {
      std::string f = "f" + std::to_string(i);
      ASSERT_EQ(make(r, f, VREG), 0);
      // Small pieces grow the last fragment; a large one reaches the
      // indirect block.
      for (int k = 0; k < 3; k++) ASSERT_EQ(write(r + "/" + f, int64_t(k) * 900, bytes(900)), 0);
      if (i == 0) ASSERT_EQ(write(r + "/" + f, 60000, bytes(4000)), 0);
    }
    ASSERT_EQ(rename(r, "f1", r, "f2"), 0);       // over an existing name
    ASSERT_EQ(rename(r, "f3", r + "/sub", "g"), 0);
    ASSERT_EQ(unlink(r, "f4"), 0);
    ASSERT_EQ(setattr(r + "/f0", [](struct vattr &va) { va.va_size = 0; }), 0);
    ASSERT_EQ(setattr(r + "/f5", [](struct vattr &va) { va.va_size = 100; }), 0);
    if (round > 0) {
      std::string prev = "t/r" + std::to_string(round - 1);
      for (const char *n : {"f0", "f2", "f5"}) ASSERT_EQ(unlink(prev, n), 0);
      ASSERT_EQ(unlink(prev + "/sub", "g"), 0);
      ASSERT_EQ(unlink(prev, "sub", true), 0);
      ASSERT_EQ(unlink("t", "r" + std::to_string(round - 1), true), 0);
    }
    if (round == 1) ASSERT_EQ(VFS_SYNC(mp, MNT_NOWAIT, curthread), 0);
    if (round == 1) {
      // A new file made durable by fsync: its name, in a chunk the root
      // directory has just grown, and its data are in every later image.
      for (int k = 0; k < 40; k++) ASSERT_EQ(make("", "pad" + std::to_string(k), VREG), 0);
      ASSERT_EQ(make("", "durable", VREG), 0);
      ASSERT_EQ(write("durable", 0, durable), 0);
      struct vnode *vp = walk(mp, "durable");
      ASSERT_NE(vp, nullptr);
      ASSERT_EQ(VOP_FSYNC(vp, MNT_WAIT, curthread), 0);
      vput(vp);
      fsynced = d->writes.size();
    }
  }
  ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  struct ufsmount *ump = VFSTOUFS(mp);
  EXPECT_EQ(ump->softdep_on_worklist, 0);
  EXPECT_EQ(ump->softdep_deps, 0);
  take_kout();
  unmount_ufs(mp);
  mp = nullptr;
  EXPECT_EQ(take_kout().find("unmount pending error"), std::string::npos);
  d->record = false;
  size_t total = d->writes.size();
  ASSERT_GT(total, 10u);
  // Every crash point of the log.
  for (size_t n = 0; n <= total; n++) {
    std::string out = "/tmp/softdep_replay." + std::to_string(getpid());
    bool after = n >= fsynced;
    auto [rc, text] = ufstest::check(d->replay(start, n), after ? "--crashed --extract " + out : "--crashed");
    EXPECT_EQ(rc, 0) << "after write " << n << " of " << total << ": " << text;
    if (after) {
      std::ifstream f(out + "/durable", std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got == durable, true) << "after write " << n << " (fsync at " << fsynced << ")";
      std::system(("rm -rf " + out).c_str());
    }
  }
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Ufs, softdep_workload, ::testing::Values(1, 2),
                         [](const auto &info) { return "ufs" + std::to_string(info.param); });

}  // namespace

namespace {

// Two files written block by block in turn on a soft-updates mount: the
// cluster code moves each file's run together, the moved pointers wait for
// their blocks like any new pointer, and the old blocks go back only once
// the new pointers are on disk. Every crash image holds the invariants and
// the files read back as written.
class softdep_cluster : public UfsNames, public ::testing::WithParamInterface<int> {};

TEST_P(softdep_cluster, ReallocatedRunsHoldTheInvariants) {
  auto img = ufstest::makefs(GetParam(), 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  ASSERT_TRUE(ufstest::set_softdep(img));
  test_disk *d;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  ASSERT_TRUE(mp->mnt_flag & MF_SOFTDEP);
  std::vector<unsigned char> start = d->data;
  d->record = true;
  ASSERT_EQ(make("", "seq", VREG), 0);
  ASSERT_EQ(make("", "other", VREG), 0);
  struct vnode *vp = walk(mp, "seq");
  ASSERT_NE(vp, nullptr);
  (void)VOP_UNLOCK(vp, 0, curthread);
  struct vnode *op = walk(mp, "other");
  ASSERT_NE(op, nullptr);
  (void)VOP_UNLOCK(op, 0, curthread);
  // Past the direct blocks, so that runs inside the indirect block move too.
  constexpr int kBlocks = 24;
  auto block = [](int file, int i) { return std::string(4096, char('a' + (file * kBlocks + i) % 26)); };
  for (int i = 0; i < kBlocks; ++i)
    for (int f = 0; f < 2; ++f) {
      struct vnode *v = f == 0 ? vp : op;
      (void)vn_lock(v, LK_EXCLUSIVE | LK_RETRY, curthread);
      ASSERT_EQ(write_at(v, int64_t(i) * 4096, block(f, i), 127 << IOF_SEQSHIFT), 0);
      (void)VOP_UNLOCK(v, 0, curthread);
    }
  int contiguous = 0;
  for (int i = 1; i < UFS_NDADDR; ++i)
    if (DIP_DB(VTOI(vp), i) == DIP_DB(VTOI(vp), i - 1) + 8) ++contiguous;
  EXPECT_GE(contiguous, 8);
  vrele(vp);
  vrele(op);
  ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  EXPECT_EQ(VFSTOUFS(mp)->softdep_deps, 0);
  take_kout();
  unmount_ufs(mp);
  mp = nullptr;
  EXPECT_EQ(take_kout().find("pending error"), std::string::npos);
  d->record = false;
  size_t total = d->writes.size();
  ASSERT_GT(total, 10u);
  for (size_t n = 0; n <= total; n++) {
    auto [rc, text] = ufstest::check(d->replay(start, n), "--crashed");
    EXPECT_EQ(rc, 0) << "after write " << n << " of " << total << ": " << text;
  }
  std::string out = "/tmp/softdep_cluster." + std::to_string(getpid());
  auto [rc, text] = ufstest::check(d->data, "--require-clean --extract " + out);
  EXPECT_EQ(rc, 0) << text;
  for (int f = 0; f < 2; ++f) {
    std::ifstream in(out + (f == 0 ? "/seq" : "/other"), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string want;
    for (int i = 0; i < kBlocks; ++i) want += block(f, i);
    EXPECT_EQ(got == want, true) << f;
  }
  std::system(("rm -rf " + out).c_str());
}

INSTANTIATE_TEST_SUITE_P(Ufs, softdep_cluster, ::testing::Values(1, 2),
                         [](const auto &info) { return "ufs" + std::to_string(info.param); });

// A read-write soft-updates volume of a small tree.
class softdep_volume : public UfsNames {};

// A file truncated while its indirect block still has unwritten pointers:
// the block lives on as its safe copy until the zeroed inode is written,
// then every block it names is released and the count of such blocks
// returns to what it was.
TEST_F(softdep_volume, TruncatedIndirectBlockReleasedFromItsCopy) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  ASSERT_TRUE(ufstest::set_softdep(img));
  test_disk *d;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  ASSERT_EQ(make("", "f", VREG), 0);
  ASSERT_EQ(write("f", 0, std::string(4096, 'a')), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  int64_t free_before = fs->fs_totals.sum_freeblks;
  ASSERT_EQ(write("f", 4096, std::string(15 * 4096, 'b')), 0);
  int before = ump->um_numindirdeps;
  ASSERT_EQ(setattr("f", [](struct vattr &va) { va.va_size = 0; }), 0);
  EXPECT_EQ(ump->um_numindirdeps, before + 1);
  EXPECT_GE(fs->fs_pendingsectors, 17 * btodb(fs->fs_blksize));
  for (int i = 0; i < 4 && fs->fs_pendingsectors != 0; i++) ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  EXPECT_EQ(ump->um_numindirdeps, before);
  EXPECT_EQ(fs->fs_pendingsectors, 0);
  // Every block the file had is free again, its first one too.
  EXPECT_EQ(fs->fs_totals.sum_freeblks, free_before + 1);
  unmount_ufs(mp);
  mp = nullptr;
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

// Flushing a mount's files while work keeps coming: every fsync of the
// device between two passes brings one more item, so each pass runs one.
// Ten passes and a downgrade gives up busy; an unmount cannot go on.
class softdep_flushfiles_test : public softdep_volume {
 public:
  void SetUp() override {
    softdep_volume::SetUp();
    if (IsSkipped()) return;
    auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
    ASSERT_FALSE(img.empty());
    ASSERT_TRUE(ufstest::set_softdep(img));
    ASSERT_EQ(mount_ufs(img, &mp, 0, {}), 0);
    // Fragments of a file of the tree, in use, for the items to release.
    struct vnode *vp = walk(mp, "dir/big");
    ASSERT_NE(vp, nullptr);
    for (int i = 0; i < 16; i++)
      items.push_back(newfreefrag(VTOI(vp), DIP_DB(VTOI(vp), i / 8) + i % 8, 512));
    vput(vp);
    for (int i = 0; i < 3; i++) ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
    devvp = VFSTOUFS(mp)->um_devvp;
    saved_ops = devvp->v_op;
    ops.vop_default = saved_ops;
    ops.vop_fsync = fsync;
    devvp->v_op = &ops;
    self = this;
  }
  void TearDown() override {
    if (devvp != nullptr) devvp->v_op = saved_ops;
    drop_unused();
    if (mp != nullptr) unmount_ufs(mp);
    mp = nullptr;
    softdep_volume::TearDown();
  }
  // The device's fsync, and on every second call one more item.
  static int fsync(struct vop_fsync_args *ap) {
    const struct vop_vector *v = self->saved_ops;
    while (v->vop_fsync == nullptr) v = v->vop_default;
    int error = v->vop_fsync(ap);
    if (self->feeding && self->fsyncs++ % 2 == 0 && self->next < self->items.size()) {
      mtx_guard g(&lk);
      add_to_worklist(&self->items[self->next++]->ff_list);
    }
    return error;
  }
  // The items never brought: live records of the mount until freed.
  void drop_unused() {
    mtx_guard g(&lk);
    for (; next < items.size(); next++) workitem_free(&items[next]->ff_list, D_FREEFRAG);
  }
  static inline softdep_flushfiles_test *self;
  std::vector<struct freefrag *> items;
  size_t next = 0;
  int fsyncs = 0;
  bool feeding = true;
  struct vnode *devvp = nullptr;
  const struct vop_vector *saved_ops = nullptr;
  struct vop_vector ops = {};
};

TEST_F(softdep_flushfiles_test, DowngradeGivesUpAfterTenPasses) {
  EXPECT_EQ(softdep_flushfiles(mp, 0, curthread), EBUSY);
  EXPECT_EQ(next, 10u);  // one item brought and run per pass
  EXPECT_EQ(fsyncs, 20);
  EXPECT_EQ(VFSTOUFS(mp)->softdep_on_worklist, 0);
  // Once the work stops, a flush ends after a pass that ran nothing.
  feeding = false;
  drop_unused();
  EXPECT_EQ(softdep_flushfiles(mp, 0, curthread), 0);
  EXPECT_EQ(VFSTOUFS(mp)->softdep_deps, 0);
}

class softdep_flushfiles_test_DeathTest : public softdep_flushfiles_test {};

TEST_F(softdep_flushfiles_test_DeathTest, UnmountThatKeepsFindingWorkPanics) {
  mp->mnt_kern_flag |= MK_UNMOUNT;
  EXPECT_DEATH((void)softdep_flushfiles(mp, 0, curthread), "softdep_flushfiles: looping");
  mp->mnt_kern_flag &= ~MK_UNMOUNT;
}

// Space of a removed file counts as free while it waits for the zeroed
// inode to reach the disk, and the pending counts are 0 once it has.
TEST_F(softdep_volume, PendingFreesCountAsFree) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  ASSERT_TRUE(ufstest::set_softdep(img));
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}) , 0);
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  auto statfs = [&] {
    struct statfs sb = {};
    EXPECT_EQ(VFS_STATFS(mp, &sb, curthread), 0);
    return sb;
  };
  ASSERT_EQ(make("", "big", VREG), 0);
  ASSERT_EQ(write("big", 0, std::string(20 * 4096, 'z')), 0);
  ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  struct statfs before = statfs();
  ASSERT_EQ(fs->fs_pendingsectors, 0);
  ASSERT_EQ(unlink("", "big"), 0);
  // The name's removal is not on disk yet: the blocks and the inode wait.
  EXPECT_GT(fs->fs_pendingsectors, 0);
  EXPECT_EQ(fs->fs_pendinginos, 1);
  struct statfs pending = statfs();
  int64_t freed = fs->fs_pendingsectors >> fs->fs_fragtosector;
  EXPECT_GE(freed, 20 * 8);
  EXPECT_EQ(pending.f_bfree, before.f_bfree + uint64_t(freed));
  EXPECT_EQ(pending.f_bavail, before.f_bavail + freed);
  EXPECT_EQ(pending.f_ffree, before.f_ffree + 1);
  for (int i = 0; i < 4 && (fs->fs_pendingsectors != 0 || fs->fs_pendinginos != 0); ++i)
    ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  EXPECT_EQ(fs->fs_pendingsectors, 0);
  EXPECT_EQ(fs->fs_pendinginos, 0);
  struct statfs after = statfs();
  EXPECT_EQ(after.f_bfree, pending.f_bfree);
  EXPECT_EQ(after.f_ffree, pending.f_ffree);
  take_kout();
  unmount_ufs(mp);
  mp = nullptr;
  EXPECT_EQ(take_kout().find("pending error"), std::string::npos);
}

}  // namespace

extern "C" int sys_fsync(struct thread *td, const uint32_t *args);

namespace {

// A waiting fsync of a directory whose new entry names an inode that its
// group's map has not yet put on disk: when the disk refuses that write,
// the fsync returns the error and leaves the soft-updates lock free, so
// that another thread's sync (as the flush thread's) still runs.
TEST_F(softdep_volume, FsyncOfADirectoryWhoseMapWriteFailsReleasesTheLock) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  ASSERT_TRUE(ufstest::set_softdep(img));
  test_disk *d;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  ASSERT_EQ(make("", "d", VDIR), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  ASSERT_EQ(make("d", "f", VREG), 0);
  struct vnode *vp = walk(mp, "d/f");
  ASSERT_NE(vp, nullptr);
  const uint32_t ino = VTOI(vp)->i_number;
  vput(vp);
  enter_root();
  ASSERT_EQ(kern_open(&main_.td, "d", SEG_SYS, O_RDONLY, 0), 0);
  const uint32_t args[] = {uint32_t(main_.td.td_retval[0])};
  d->fail_at = cgtod(fs, ino_to_cg(fs, ino)) * fs->fs_fragsize;
  EXPECT_EQ(sys_fsync(&main_.td, args), EIO);
  d->fail_at = -1;
  const bool held = mtx_owned(&lk);
  EXPECT_FALSE(held) << "the fsync returned holding the soft-updates lock";
  bool synced = false;
  kthread *k = spawn(PRIBIO, [&] {
    EXPECT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
    synced = true;
  });
  ASSERT_NE(k, nullptr);
  run_all();
  EXPECT_TRUE(synced) << "another thread's sync waits for the lock";
  while (mtx_owned(&lk)) mtx_unlock(&lk);  // let a faulty run end cleanly
  run_all();
  EXPECT_TRUE(synced);
  ASSERT_EQ(kern_close(&main_.td, int(args[0])), 0);
  leave_root();
  take_kout();
  unmount_ufs(mp);
  mp = nullptr;
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace
