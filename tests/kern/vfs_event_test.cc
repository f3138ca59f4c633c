// Vnodes in poll and kqueue: poll records, the read, write and vnode
// filters fed by the notes of vnode operations, and file-system events.
#include <gtest/gtest.h>

#include <cstring>

#include "vfs_fixture.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "testfs/testfs.h"

namespace {

// A knote on a queue of its own, so that firing can be seen as activation.
struct watch {
  struct kqueue kq = {};
  struct file fp = {};
  struct knote kn = {};
  watch(int16_t filter, uint32_t subscribed = 0) {
    mtx_init(&kq.kq_mutex, "kqueue", nullptr, MTX_DEF | MTX_DUPOK);
    tailq<struct knote, &knote::kn_pendlink>::of(kq.kq_pending).init();
    knlist_init(&kq.kq_select.si_note, nullptr, nullptr, nullptr, nullptr);
    kn.kn_queue = &kq;
    kn.kn_filter = filter;
    kn.kn_savedflags = subscribed;
    kn.kn_target = &fp;
  }
  ~watch() { mtx_destroy(&kq.kq_mutex); }
  bool fired() const { return kn.kn_state & KNS_ACTIVE; }
  void reset() {
    kn.kn_state &= ~(KNS_ACTIVE | KNS_QUEUED);
    kn.kn_fflags = 0;
    tailq<struct knote, &knote::kn_pendlink>::of(kq.kq_pending).init();
    kq.kq_npending = 0;
  }
};

class VnodeEvents : public VfsFsTest {
 protected:
  struct vnode *vp = nullptr;
  void SetUp() override {
    VfsFsTest::SetUp();
    vp = file();
  }
  void TearDown() override {
    vrele(vp);
    VfsFsTest::TearDown();
  }
  int write(const char *data, int len, int ioflag) {
    struct iovec iov = {const_cast<char *>(data), static_cast<uint32_t>(len)};
    struct uio uio = {&iov, 1, 0, len, SEG_SYS, DIR_WRITE, curthread};
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    int error = VOP_WRITE(vp, &uio, ioflag, curthread->td_ucred);
    (void)VOP_UNLOCK(vp, 0, curthread);
    return error;
  }
  int attach(watch &w) { return VOP_KQFILTER(vp, &w.kn); }
  void detach(watch &w) { w.kn.kn_ops->f_detach(&w.kn); }
};

TEST_F(VnodeEvents, ReadKnoteReportsTheBytesPastTheOffset) {
  char hundred[100] = {};
  ASSERT_EQ(write(hundred, 100, 0), 0);
  watch w(EVFILT_READ);
  w.fp.f_pos = 100;
  ASSERT_EQ(attach(w), 0);
  EXPECT_EQ(w.kn.kn_extra, vp);
  EXPECT_FALSE(knlist_empty(&vp->v_pollinfo->vpi_selinfo.si_note));
  EXPECT_EQ(w.kn.kn_ops->f_event(&w.kn, 0), 0);  // at the end: quiet
  ASSERT_EQ(write("0123456789", 10, IOF_APPEND), 0);
  EXPECT_TRUE(w.fired());
  EXPECT_EQ(w.kn.kn_data, 10);
  // A revoke fires once more and ends the knote.
  EXPECT_EQ(w.kn.kn_ops->f_event(&w.kn, NOTE_REVOKE), 1);
  EXPECT_EQ(w.kn.kn_flags & (EV_EOF | EV_ONESHOT), EV_EOF | EV_ONESHOT);
  detach(w);
  EXPECT_TRUE(knlist_empty(&vp->v_pollinfo->vpi_selinfo.si_note));
}

TEST_F(VnodeEvents, WriteKnoteIsAlwaysReady) {
  watch w(EVFILT_WRITE);
  ASSERT_EQ(attach(w), 0);
  w.kn.kn_data = 5;
  EXPECT_EQ(w.kn.kn_ops->f_event(&w.kn, 0), 1);
  EXPECT_EQ(w.kn.kn_data, 0);
  EXPECT_EQ(w.kn.kn_ops->f_event(&w.kn, NOTE_REVOKE), 1);
  EXPECT_TRUE(w.kn.kn_flags & EV_ONESHOT);
  detach(w);
}

TEST_F(VnodeEvents, VnodeKnoteFiresOnlyOnSubscribedNotes) {
  ASSERT_EQ(write("x", 1, 0), 0);
  watch w(EVFILT_VNODE, NOTE_WRITE);
  ASSERT_EQ(attach(w), 0);
  struct vattr va;
  vattr_null(&va);
  va.va_mode = 0600;
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
  ASSERT_EQ(VOP_SETATTR(vp, &va, curthread->td_ucred, curthread), 0);  // posts NOTE_ATTRIB
  (void)VOP_UNLOCK(vp, 0, curthread);
  EXPECT_FALSE(w.fired());
  EXPECT_EQ(w.kn.kn_fflags, 0u);
  ASSERT_EQ(write("y", 1, 0), 0);  // a rewrite posts NOTE_WRITE alone
  EXPECT_TRUE(w.fired());
  EXPECT_EQ(w.kn.kn_fflags, uint32_t{NOTE_WRITE});
  // A post that shares a subscribed bit is taken whole.
  EXPECT_EQ(w.kn.kn_ops->f_event(&w.kn, NOTE_WRITE | NOTE_EXTEND), 1);
  EXPECT_EQ(w.kn.kn_fflags, uint32_t{NOTE_WRITE | NOTE_EXTEND});
  EXPECT_EQ(w.kn.kn_ops->f_event(&w.kn, NOTE_REVOKE), 1);
  EXPECT_TRUE(w.kn.kn_flags & EV_EOF);
  detach(w);
}

TEST_F(VnodeEvents, OtherFiltersAreRefused) {
  watch w(EVFILT_SIGNAL);
  EXPECT_EQ(attach(w), EINVAL);
  EXPECT_EQ(vp->v_pollinfo, nullptr);  // nothing was made for it
}

TEST_F(VnodeEvents, PollRecordsKeepPendingEventsForTheirPollers) {
  EXPECT_EQ(vp->v_pollinfo, nullptr);
  EXPECT_EQ(vn_pollrecord(vp, curthread, 0x400), 0);  // recorded
  ASSERT_NE(vp->v_pollinfo, nullptr);
  struct vnode_pollinfo *pi = vp->v_pollinfo;
  EXPECT_EQ(pi->vpi_events, 0x400);
  v_addpollinfo(vp);  // already there: kept
  EXPECT_EQ(vp->v_pollinfo, pi);
  pi->vpi_revents = 0x400 | 0x800;  // posted by the file system
  EXPECT_EQ(vn_pollrecord(vp, curthread, 0x400 | 0x1000), 0x400);
  EXPECT_EQ(pi->vpi_revents, 0x800);  // left for another poller
  EXPECT_EQ(vn_pollrecord(vp, curthread, 0x400), 0);
  EXPECT_EQ(vn_pollrecord(vp, curthread, 0x800), 0x800);
  EXPECT_EQ(pi->vpi_revents, 0);
}

// Marking the access time is a setattr, seen here by its attribute note.
TEST_F(VnodeEvents, AccessTimeIsMarkedUnlessTheMountForbidsIt) {
  vattr_null(&va_null);  // the template the first type registration makes
  watch w(EVFILT_VNODE, NOTE_ATTRIB);
  ASSERT_EQ(attach(w), 0);
  struct {
    uint32_t mount_flags;
    bool marked;
  } cases[] = {{0, true}, {MF_NO_ATIME, false}, {MF_READ_ONLY, false}, {MF_NO_EXEC, true}};
  for (auto &c : cases) {
    w.reset();
    fs->mnt.mnt_flag = c.mount_flags;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    vfs_mark_atime(vp, curthread);
    (void)VOP_UNLOCK(vp, 0, curthread);
    EXPECT_EQ(w.fired(), c.marked) << c.mount_flags;
  }
  fs->mnt.mnt_flag = 0;
  detach(w);
}

// Who may use extended attributes of each namespace.
TEST_F(VnodeEvents, ExtendedAttributeCredentials) {
  struct ucred root = {};
  struct {
    int ns;
    struct ucred *cred;
    int want;
  } cases[] = {
      {1, nullptr, 0}, {2, nullptr, 0}, {2, &user_cred, EPERM}, {2, &root, 0},
      {1, &user_cred, 0},  // the access operation answers: the file is readable by others
      {0, &root, EPERM},   {3, &user_cred, EPERM},
  };
  for (auto &c : cases)
    EXPECT_EQ(extattr_check_cred(vp, c.ns, c.cred, curthread, VREAD), c.want) << c.ns;
}

class FsEvents : public VfsTest {};

TEST_F(FsEvents, FileSystemKnotesGatherEventsUntilRead) {
  watch w(EVFILT_FS);
  w.kn.kn_ops = &fs_filtops;
  EXPECT_EQ(fs_filtops.f_isfd, 0);
  ASSERT_EQ(fs_filtops.f_attach(&w.kn), 0);
  EXPECT_TRUE(w.kn.kn_flags & EV_CLEAR);  // the queue clears the bits when they are read
  vfs_event_signal(nullptr, VQ_MOUNT, 0);
  EXPECT_TRUE(w.fired());
  vfs_event_signal(nullptr, VQ_MOUNT, 0);
  EXPECT_EQ(w.kn.kn_fflags, uint32_t{VQ_MOUNT});
  vfs_event_signal(nullptr, VQ_UNMOUNT, 0);
  EXPECT_EQ(w.kn.kn_fflags, uint32_t{VQ_MOUNT | VQ_UNMOUNT});
  w.reset();  // read
  vfs_event_signal(nullptr, VQ_MOUNT, 0);
  EXPECT_EQ(w.kn.kn_fflags, uint32_t{VQ_MOUNT});
  fs_filtops.f_detach(&w.kn);
  w.reset();
  vfs_event_signal(nullptr, VQ_MOUNT, 0);
  EXPECT_FALSE(w.fired());
}

}  // namespace
