// Vnode file operations over the test file system: opening and creating
// through kern_open, the checks before a vnode is handed out, the wait for
// a suspended file system, the sequential-access hint, ioctls, kernel reads
// and writes, and status records.

#include <string>

#include "kstat.h"
#include "namei_fixture.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/veriexec.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

namespace {

int kvn_stat(struct vnode *vp, kstat *sb, struct ucred *cred, struct thread *td) {
  return vn_stat(vp, kstat_of(sb), cred, nullptr, td);
}

class Vnops : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    mkdir("d");
    mkfile("f", "0123456789");
    mklink("lf", "f");
    mklink("dangling", "nothing");
  }
  // kern_open with a kernel path: the descriptor, or minus the error.
  int open(const char *path, int flags, int mode = 0644) {
    int error = kern_open(td(), path, SEG_SYS, flags, mode);
    return error != 0 ? -error : td()->td_retval[0];
  }
  struct file *file_of(int fd) { return fdp()->fd_ofiles[fd]; }
  void close(int fd) { EXPECT_EQ(kern_close(td(), fd), 0); }
  int next_fd() {
    int fd;
    fdtable_lock(fdp());
    EXPECT_EQ(fdalloc(td(), 0, &fd), 0);
    fdunused(fdp(), fd);
    fdtable_unlock(fdp());
    return fd;
  }
};

TEST_F(Vnops, OpenChecksTypeModeAndExistenceBeforeHandingOutADescriptor) {
  struct Case {
    const char *what;
    const char *path;
    int flags;
    int error;
  } cases[] = {
      {"access mode 3", "f", 3, EINVAL},
      {"missing", "nothing", O_RDONLY, ENOENT},
      {"exclusive create of an existing file", "f", O_CREAT | O_EXCL | O_WRONLY, EEXIST},
      {"exclusive create through a dangling link", "dangling", O_CREAT | O_EXCL | O_WRONLY, EEXIST},
      {"not following a link", "lf", O_RDONLY | O_NOFOLLOW, EMLINK},
      {"writing a directory", "d", O_WRONLY, EISDIR},
      {"truncating a directory", "d", O_RDONLY | O_TRUNC, EISDIR},
      {"a trailing slash on a file", "f/", O_RDONLY, ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = next_fd();
    auto before = usecounts();
    EXPECT_EQ(open(c.path, c.flags), -c.error);
    EXPECT_EQ(next_fd(), fd) << "descriptor left behind";
    EXPECT_EQ(usecounts(), before);
    EXPECT_EQ(locked_vnodes(), 0);
  }
  // The exclusive create did not follow the link to create its target.
  EXPECT_EQ(fs->nodes[1].children.count("nothing"), 0u);
  // A plain create follows it.
  int fd = open("dangling", O_CREAT | O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs->nodes[1].children.count("nothing"), 1u);
  close(fd);
}

TEST_F(Vnops, OpenInstallsTheVnodeFileAndCloseReleasesIt) {
  fdp()->fd_umask = 022;
  int fd = open("new", O_CREAT | O_RDWR, 0777 | 01000);
  ASSERT_GE(fd, 0);
  struct file *fp = file_of(fd);
  EXPECT_EQ(fp->f_fops, &vnops);
  EXPECT_EQ(fp->f_kind, FTYPE_VNODE);
  EXPECT_EQ(fp->f_mode, static_cast<uint32_t>(FMODE_READ | FMODE_WRITE));
  EXPECT_EQ(fp->f_seqrun, 1);
  EXPECT_EQ(fs->nodes[ino("new")].mode, 0755);  // the mask and the sticky bit are cleared
  struct vnode *vp = fp->f_vp;
  EXPECT_EQ(vp->v_writecount, 1);
  EXPECT_EQ(VOP_ISLOCKED(vp, nullptr), 0);
  int closes = fs->close_calls;
  vref(vp);
  close(fd);
  EXPECT_EQ(vp->v_writecount, 0);
  EXPECT_EQ(fs->close_calls, closes + 1);
  EXPECT_EQ(vp->v_usecount, 1);  // only ours
  vrele(vp);
  // A running program's text is not opened for writing; the creator of a
  // file checks nothing more, an opener of an existing one asks access.
  struct vnode *f = vnode(ino("f"));
  f->v_vflag |= VV_TEXT;
  EXPECT_EQ(open("f", O_WRONLY), -ETXTBSY);
  f->v_vflag &= ~VV_TEXT;
  vrele(f);
  fs->nodes[ino("f")].mode = 0600;
  td()->td_ucred = &user_cred;
  EXPECT_EQ(open("f", O_RDONLY), -EACCES);
  td()->td_ucred = main_.p.p_ucred;
}

TEST_F(Vnops, OTruncTruncatesAndAFailedTruncationFreesTheDescriptor) {
  int fd = open("f", O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fs->nodes[ino("f")].data.empty());
  close(fd);
  fs->nodes[ino("f")].data.assign(5, 'x');
  fs->fail[&vop_setattr_desc] = EIO;
  int next = next_fd();
  EXPECT_EQ(open("f", O_WRONLY | O_TRUNC), -EIO);
  EXPECT_EQ(next_fd(), next);
  fs->fail.clear();
  // The old creation call truncates an existing file and opens it write-only.
  EXPECT_EQ(kern_open(td(), "f", SEG_SYS, O_WRONLY | O_CREAT | O_TRUNC, 0644), 0);
  EXPECT_EQ(file_of(td()->td_retval[0])->f_mode, static_cast<uint32_t>(FMODE_WRITE | O_CREAT | O_TRUNC) & FMASK);
  EXPECT_TRUE(fs->nodes[ino("f")].data.empty());
  close(td()->td_retval[0]);
}

TEST_F(Vnops, OpenTimeLocksRefuseWithoutWaiting) {
  int fd1 = open("f", O_RDONLY | O_EXLOCK);
  ASSERT_GE(fd1, 0);
  EXPECT_NE(file_of(fd1)->f_mode & FMODE_HASLOCK, 0u);
  int next = next_fd();
  EXPECT_EQ(open("f", O_RDONLY | O_EXLOCK | O_NONBLOCK), -EAGAIN);
  EXPECT_EQ(next_fd(), next);
  close(fd1);  // the close releases the lock
  int fd2 = open("f", O_RDONLY | O_SHLOCK | O_NONBLOCK);
  EXPECT_GE(fd2, 0);
  close(fd2);
}

TEST_F(Vnops, ACreateOnASuspendedFileSystemWaitsThenLooksUpAgain) {
  ASSERT_EQ(vfs_write_suspend(&fs->mnt), 0);
  int result = 1;
  struct thread *opener = nullptr;
  kthread *k = spawn(100, [&] { result = kern_open(opener, "late", SEG_SYS, O_CREAT | O_RDWR, 0644); }, false);
  opener = &k->td;
  k->td.td_ucred = main_.td.td_ucred;
  struct filedesc *forked = k->p.p_fd;  // back for the thread's end to free
  k->p.p_fd = fdp();
  start(k);
  run_all();
  EXPECT_EQ(result, 1) << "the create went ahead on a suspended file system";
  mkfile("late", "made meanwhile");  // the redone lookup finds it
  vfs_write_resume(&fs->mnt);
  run_all();
  ASSERT_EQ(result, 0);
  struct file *fp = file_of(k->td.td_retval[0]);
  EXPECT_EQ(fp->f_vp->v_data, &fs->nodes[ino("late")]);
  close(k->td.td_retval[0]);
  k->p.p_fd = forked;
  // A no-wait write start on a suspended file system refuses at once.
  ASSERT_EQ(vfs_write_suspend(&fs->mnt), 0);
  EXPECT_EQ(vfs_write_suspend(&fs->mnt), 0);
  struct mount *mp;
  struct vnode *vp = vnode(ino("f"));
  EXPECT_EQ(vn_start_write(vp, &mp, WS_NOWAIT), EWOULDBLOCK);
  vfs_write_resume(&fs->mnt);
  vfs_write_resume(&fs->mnt);  // not suspended: nothing
  vn_finished_write(nullptr);
  vrele(vp);
}

TEST_F(Vnops, SequentialReadsGrowTheHintAndRandomOnesCollapseIt) {
  fs->nodes[ino("f")].data.assign(2 << 20, 's');
  int fd = open("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  struct file *fp = file_of(fd);
  static char buf[65536];
  auto read = [&](int64_t off, int flags) {
    struct iovec iov = {buf, sizeof buf};
    struct uio uio = {&iov, 1, off, static_cast<int32_t>(sizeof buf), SEG_SYS, DIR_READ, td()};
    EXPECT_EQ(fp->f_fops->fo_read(fp, &uio, td()->td_ucred, flags, td()), 0);
  };
  for (int i = 0; i < 20; i++) read(0, 0);
  EXPECT_EQ(fp->f_seqrun, 81);  // 1 from the open, 4 blocks of 16 KiB per read
  EXPECT_EQ(fs->last_ioflag >> IOF_SEQSHIFT, 81);
  EXPECT_EQ(fp->f_pos, 20 * 65536);
  read(5, FOF_OFFSET);
  EXPECT_EQ(fp->f_seqrun, 1);
  EXPECT_EQ(fs->last_ioflag >> IOF_SEQSHIFT, 0);
  read(7, FOF_OFFSET);
  EXPECT_EQ(fp->f_seqrun, 0);
  EXPECT_EQ(fp->f_pos, 20 * 65536) << "an explicit offset leaves the file offset";
  read(7 + 65536, FOF_OFFSET);  // continues where the last ended
  EXPECT_EQ(fp->f_seqrun, 4);
  for (int i = 0; i < 40; i++) read(0, FOF_OFFSET);
  EXPECT_EQ(fp->f_seqrun, IOF_SEQMAX);
  close(fd);
}

// Any residual a call can ask for, up to INT32_MAX bytes, counts its blocks
// before the cap. The file holds ten bytes, so a read moves only those; a
// write is refused by the file system after the hint is made.
TEST_F(Vnops, TheSequentialHintCountsAnyResidualBeforeTheCap) {
  int fd = open("f", O_RDWR);
  ASSERT_GE(fd, 0);
  struct file *fp = file_of(fd);
  struct Case {
    const char *what;
    int32_t run;  // the count before the transfer
    int32_t resid;
    enum uio_rw dir;
    int flags;  // FOF_OFFSET: pread or pwrite
    int32_t want;
  } cases[] = {
      {"one byte", 0, 1, DIR_READ, 0, 1},
      {"one block", 0, 16384, DIR_READ, 0, 1},
      {"a block and a byte", 0, 16385, DIR_READ, 0, 2},
      {"a run one block below the cap", 126, 16384, DIR_READ, 0, 127},
      {"a run at the cap", 127, 1, DIR_READ, 0, 127},
      {"the largest residual that rounds up without a carry", 0, INT32_MAX - 16383, DIR_READ, 0, 127},
      {"the largest residual, read", 0, INT32_MAX, DIR_READ, 0, 127},
      {"the largest residual, read at an offset", 3, INT32_MAX, DIR_READ, FOF_OFFSET, 127},
      {"the largest residual, written", 0, INT32_MAX, DIR_WRITE, 0, 127},
      {"the largest residual, written at an offset", 1, INT32_MAX, DIR_WRITE, FOF_OFFSET, 127},
  };
  static char buf[16];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fp->f_pos = 0;
    fp->f_nextpos = 0;
    fp->f_seqrun = c.run;
    fs->last_ioflag = -1;
    fs->fail[&vop_write_desc] = EIO;
    struct iovec iov = {buf, static_cast<uint32_t>(c.resid)};
    struct uio uio = {&iov, 1, 0, c.resid, SEG_SYS, c.dir, td()};
    if (c.dir == DIR_READ) {
      EXPECT_EQ(fp->f_fops->fo_read(fp, &uio, td()->td_ucred, c.flags, td()), 0);
      EXPECT_EQ(uio.remaining, c.resid > 10 ? c.resid - 10 : 0) << "the file holds ten bytes";
      EXPECT_EQ(fs->last_ioflag >> IOF_SEQSHIFT, c.want);
    } else {
      EXPECT_EQ(fp->f_fops->fo_write(fp, &uio, td()->td_ucred, c.flags, td()), EIO);
    }
    EXPECT_EQ(fp->f_seqrun, c.want);
  }
  fs->fail.clear();
  EXPECT_EQ(fs->nodes[ino("f")].data.size(), 10u);
  close(fd);
}

// The test file system keeps a file's bytes in host memory: a write or a
// truncation past its largest file is refused, and the file stays.
TEST_F(Vnops, TheTestFileSystemRefusesFilesPastItsLargest) {
  int fd = open("f", O_RDWR);
  ASSERT_GE(fd, 0);
  struct file *fp = file_of(fd);
  static char buf[4] = {'a', 'b', 'c', 'd'};
  for (int64_t off : {int64_t{64} << 20, int64_t{1} << 40, INT64_MAX - 1}) {
    SCOPED_TRACE(off);
    struct iovec iov = {buf, sizeof buf};
    struct uio uio = {&iov, 1, off, static_cast<int32_t>(sizeof buf), SEG_SYS, DIR_WRITE, td()};
    EXPECT_EQ(fp->f_fops->fo_write(fp, &uio, td()->td_ucred, FOF_OFFSET, td()), EFBIG);
  }
  struct vnode *vp = vnode(ino("f"));
  struct vattr va;
  vattr_null(&va);
  va.va_size = uint64_t{1} << 40;
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td());
  EXPECT_EQ(VOP_SETATTR(vp, &va, td()->td_ucred, td()), EFBIG);
  (void)VOP_UNLOCK(vp, 0, td());
  vrele(vp);
  EXPECT_EQ(std::string(fs->nodes[ino("f")].data.begin(), fs->nodes[ino("f")].data.end()), "0123456789");
  close(fd);
}

TEST_F(Vnops, IoctlsOfRegularFiles) {
  int fd = open("f", O_RDWR);
  ASSERT_GE(fd, 0);
  struct file *fp = file_of(fd);
  fp->f_pos = 3;
  int n = -1;
  EXPECT_EQ(fp->f_fops->fo_ioctl(fp, FIONREAD, &n, td()->td_ucred, td()), 0);
  EXPECT_EQ(n, 7);
  // The file system answers every other command (here: ENOTTY), never these two.
  EXPECT_EQ(fp->f_fops->fo_ioctl(fp, FIONBIO, &n, td()->td_ucred, td()), 0);
  EXPECT_EQ(fp->f_fops->fo_ioctl(fp, FIOASYNC, &n, td()->td_ucred, td()), 0);
  EXPECT_EQ(fp->f_fops->fo_ioctl(fp, 0x20006601, &n, td()->td_ucred, td()), ENOTTY);
  close(fd);
}

TEST_F(Vnops, KernelReadsAndWrites) {
  struct vnode *vp = vnode(ino("f"));
  char buf[32] = {};
  int resid = -1;
  EXPECT_EQ(vn_rdwr(DIR_READ, vp, buf, 32, 4, SEG_SYS, 0, td()->td_ucred, nullptr, &resid, td()), 0);
  EXPECT_EQ(resid, 26);
  EXPECT_STREQ(buf, "456789");
  EXPECT_EQ(vn_rdwr(DIR_READ, vp, buf, 32, 4, SEG_SYS, 0, td()->td_ucred, nullptr, nullptr, td()), EIO);
  EXPECT_EQ(VOP_ISLOCKED(vp, nullptr), 0);
  // Chunks end at 64 KiB boundaries of the offset.
  static char big[200000];
  fs->write_sizes.clear();
  size_t aresid = 1;
  EXPECT_EQ(vn_rdwr_inchunks(DIR_WRITE, vp, big, sizeof big, 1000, SEG_SYS, 0, td()->td_ucred, nullptr, &aresid,
                             td()),
            0);
  EXPECT_EQ(fs->write_sizes, (std::vector<int>{64536, 65536, 65536, 4392}));
  EXPECT_EQ(aresid, 0u);
  EXPECT_EQ(fs->nodes[ino("f")].data.size(), 201000u);
  fs->fail[&vop_write_desc] = ENOSPC;
  EXPECT_EQ(vn_rdwr_inchunks(DIR_WRITE, vp, big, sizeof big, 1000, SEG_SYS, 0, td()->td_ucred, nullptr, &aresid,
                             td()),
            ENOSPC);
  EXPECT_EQ(aresid, sizeof big);  // what was not tried plus the failed first chunk's residual
  fs->fail.clear();
  vrele(vp);
}

TEST_F(Vnops, StatRecordsFromAttributes) {
  struct Case {
    enum vtype type;
    uint16_t mode;
  } cases[] = {{VREG, S_IFREG}, {VDIR, S_IFDIR}, {VBLK, S_IFBLK}, {VCHR, S_IFCHR},
               {VLNK, S_IFLNK}, {VSOCK, S_IFSOCK}, {VFIFO, S_IFIFO}};
  for (const Case &c : cases) {
    uint32_t n = testfs_mknode(fs, 1, ("t" + std::to_string(c.type)).c_str(), c.type);
    fs->nodes[n].mode = 0640;
    struct vnode *vp = vnode(n);
    kstat sb;
    ASSERT_EQ(kvn_stat(vp, &sb, td()->td_ucred, td()), 0);
    EXPECT_EQ(sb.st_mode, c.mode | (c.type == VLNK ? 0777 : 0640)) << c.type;
    EXPECT_EQ(sb.st_ino, n);
    EXPECT_EQ(sb.st_blksize, 4096u);
    EXPECT_EQ(sb.st_gen, 7u);  // the superuser sees the generation
    vrele(vp);
  }
  struct vnode *vp = vnode(ino("lf"));
  kstat sb;
  fs->mnt.mnt_flag |= MF_NO_SYMFOLLOW;
  ASSERT_EQ(kvn_stat(vp, &sb, td()->td_ucred, td()), 0);
  EXPECT_EQ(sb.st_mode, S_IFLNK);
  fs->mnt.mnt_flag &= ~MF_NO_SYMFOLLOW;
  vrele(vp);
  vp = vnode(ino("f"));
  td()->td_ucred = &user_cred;
  ASSERT_EQ(kvn_stat(vp, &sb, td()->td_ucred, td()), 0);
  EXPECT_EQ(sb.st_gen, 0u);
  td()->td_ucred = main_.p.p_ucred;
  fs->nodes[ino("f")].size_override = uint64_t{1} << 63;
  EXPECT_EQ(kvn_stat(vp, &sb, td()->td_ucred, td()), EOVERFLOW);
  struct vnode *bad = vnode(testfs_mknode(fs, 1, "bad", VBAD));
  EXPECT_EQ(kvn_stat(bad, &sb, td()->td_ucred, td()), EBADF);
  vrele(bad);
  vrele(vp);
}

}  // namespace

// Fingerprint tables for the verified-execution checks of an open, wrapped
// at link time: one file has an entry, whose fingerprint matches while
// `veriexec_match` is set.
namespace {
uint32_t veriexec_ino;
bool veriexec_match = true;
int veriexec_evaluations;
}  // namespace

extern "C" struct veriexec_inode *__wrap_get_veriexec_inode(veriexec_devhead *, uint32_t, uint32_t ino, int *found,
                                                            struct veriexec_inode *copy) {
  *found = 0;
  if (ino != veriexec_ino) return nullptr;
  *copy = {};
  copy->inode = ino;
  return copy;
}
extern "C" int __wrap_evaluate_fingerprint(struct vnode *, const struct veriexec_inode *, struct thread *, uint64_t,
                                           unsigned char *) {
  veriexec_evaluations++;
  return 0;
}
extern "C" int __wrap_fingerprintcmp(const struct veriexec_inode *, const unsigned char *) {
  return veriexec_match ? 0 : 1;
}

namespace {

TEST_F(Vnops, VerifiedExecutionChecksFingerprintsAtOpen) {
  veriexec_ino = ino("f");
  veriexec_state = VERIEXEC_STATE_ACTIVE;
  int saved_level = securelevel;
  struct vnode *vp = vnode(ino("f"));
  int fd = open("f", O_RDONLY | O_VERIFIED);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(vp->fp_status, FINGERPRINT_MATCHED);
  EXPECT_EQ(veriexec_evaluations, 1);
  securelevel = 3;
  EXPECT_EQ(open("f", O_WRONLY), -EPERM);  // writing a fingerprinted file
  securelevel = 0;
  fd = open("f", O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(vp->fp_status, FINGERPRINT_INVALID);  // to be fingerprinted again
  veriexec_match = false;
  fd = open("f", O_RDONLY);
  ASSERT_GE(fd, 0);  // a mismatch is only refused at the high security level
  close(fd);
  EXPECT_EQ(veriexec_evaluations, 2);
  EXPECT_EQ(vp->fp_status, FINGERPRINT_MISMATCH);
  securelevel = 3;
  EXPECT_EQ(open("f", O_RDONLY), -EPERM);
  securelevel = 0;
  EXPECT_EQ(open("f", O_RDONLY | O_VERIFIED), -EAUTH);
  EXPECT_EQ(open("d", O_RDONLY | O_VERIFIED), -EAUTH);  // no table for the device at all
  struct vnode *d = vnode(ino("d"));
  EXPECT_EQ(d->fp_status, FINGERPRINT_NO_DEVICE);
  vrele(d);
  vrele(vp);
  securelevel = saved_level;
  veriexec_state = 0;
  veriexec_match = true;
}

}  // namespace
