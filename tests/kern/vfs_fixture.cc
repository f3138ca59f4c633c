/*
 * Gives each test a kernel-like setting in which mounts can be made, listed and destroyed. SetUp
 * starts the kernel threads first, then creates the lock pools, locks and event list that are
 * still missing, and fills an operations table that new_mount hands to vfs_mount_alloc through
 * conf. Those operations are plain functions with no object argument, so they reach the running
 * test through VfsTest::current, which is set only between SetUp and TearDown. VfsFsTest adds the
 * vnode tables, built once per process, and a fresh test file system per test.
 */
#include "vfs_fixture.h"

#include <cstring>

#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/linker_set.h"
#include "sys/mutex.h"
#include "sys/bootparam.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "testfs/testfs.h"

VfsTest *VfsTest::current;

namespace {
int fixture_statfs(struct mount *mp, struct statfs *sbp, struct thread *) {
  VfsTest::current->statfs_calls++;
  sbp->f_bsize = 2048;
  sbp->f_blocks = 77;
  return VfsTest::current->statfs_error;
}

int fixture_sysctl(struct mount *mp, int op, struct sysctl_req *req) {
  VfsTest *t = VfsTest::current;
  t->sysctl_op = op;
  t->sysctl_mount = mp;
  // Sized before the copy because SYSCTL_IN writes straight into the string's storage; a request
  // with no new data leaves it empty and succeeds.
  t->sysctl_data.assign(req->newlen, '\0');
  return req->newlen ? SYSCTL_IN(req, t->sysctl_data.data(), req->newlen) : 0;
}
}  // namespace

void VfsTest::SetUp() {
  KernelThreads::SetUp();
  current = this;
  // Thread 0 outlives the test: the credentials a test puts on it are put
  // back at the end.
  saved_td_cred_ = main_.td.td_ucred;
  saved_p_cred_ = main_.p.p_ucred;
  // lockinit takes each lock's interlock from this pool.
  if (mtxpool_lockbuilder == nullptr)
    mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
  // Credentials take their mutex from this one.
  if (mtxpool_sleep == nullptr) mtxpool_sleep = mtx_pool_create("sleep mtxpool", 128, MTX_DEF);
  // The lock stage's start-up records (mountlist_mtx and the rest) ran
  // with the kernel threads' start-up.
  if (!mtx_initialized(&mntid_mtx)) mtx_init(&mntid_mtx, "mntid", nullptr, MTX_DEF);
  // The file-system event list of the end of the file-system start-up stage.
  if (fs_knlist.kl_lockfn == nullptr) knlist_init(&fs_knlist, nullptr, nullptr, nullptr, nullptr);
  user_cred.cr_uid = 1000;
  user_cred.cr_ngroups = 2;
  user_cred.cr_groups[0] = 1000;
  user_cred.cr_groups[1] = 50;
  user_cred.cr_ref = 1;
  // The mutex comes from the shared pool, so this must follow the creation of mtxpool_sleep above.
  user_cred.cr_mtxp = mtx_pool_find(mtxpool_sleep, &user_cred);
  ops.vfs_statfs = fixture_statfs;
  ops.vfs_sysctl = fixture_sysctl;
  ops.vfs_root = vfs_stdroot;
  ops.vfs_vptofh = vfs_stdvptofh;
  conf.vfc_version = VFS_VERSION;
  strcpy(conf.vfc_name, "testfs");
  conf.vfc_vfsops = &ops;
  conf.vfc_typenum = 5;
}

void VfsTest::TearDown() {
  current = nullptr;
  main_.td.td_ucred = saved_td_cred_;
  main_.p.p_ucred = saved_p_cred_;
  KernelThreads::TearDown();
}

struct mount *VfsTest::new_mount(const char *path) {
  struct mount *mp = nullptr;
  EXPECT_EQ(vfs_mount_alloc(nullptr, &conf, path, curthread, &mp), 0);
  vfs_unbusy(mp, curthread);
  return mp;
}

void VfsTest::publish(struct mount *mp) {
  mtx_guard g(&mountlist_mtx);
  mountlist.insert_tail(mp);
}

// Works for published and unpublished mounts alike. The inner block drops mountlist_mtx before
// vfs_busy runs, and the break ends the walk as soon as the current entry is unlinked. vfs_busy
// undoes the vfs_unbusy of new_mount, so the record is destroyed in the busy state in which it was
// allocated.
void VfsTest::destroy_mount(struct mount *mp) {
  {
    mtx_guard g(&mountlist_mtx);
    for (struct mount *m : iterate(mountlist))
      if (m == mp) {
        mountlist.remove(mp);
        break;
      }
  }
  (void)vfs_busy(mp, 0, nullptr, curthread);
  vfs_mount_destroy(mp, curthread);
}

void vntblinit(void *);
void vfs_hashinit(void *);

void VfsFsTest::SetUp() {
  VfsTest::SetUp();
  static bool once = false;
  if (!once) {
    // The sizes below are set before vntblinit runs.
    once = true;
    maxproc = 1000;
    cnt.v_page_count = 4096;
    vm_kmem_size = 64u << 20;
    vntblinit(nullptr);
    vfs_hashinit(nullptr);
  }
  fs = testfs_create();
}

void VfsFsTest::TearDown() {
  testfs_destroy(fs);
  VfsTest::TearDown();
}

struct vnode *VfsFsTest::file(enum vtype type) {
  struct vnode *vp = nullptr;
  EXPECT_EQ(testfs_vget(fs, testfs_mknode(fs, 1, nullptr, type), 0, &vp), 0);
  return vp;
}
