// The file-system system calls over the test file system, through their
// kern_ routines with kernel paths: each family's errors as a table, and
// the records the statistics and status calls hand out.

#include <cstring>
#include <string>

#include "kstat.h"
#include "namei_fixture.h"
#include "support/user_memory.h"
#include "sys/dirent.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "kernel_names.h"
#include "sys/malloc.h"

struct ostat;
struct nstat;
void cvtstat(const struct stat *st, struct ostat *ost);
void cvtnstat(const struct stat *sb, struct nstat *nsb);
extern "C" {
// Call entries take their arguments as an array of 32-bit words, so a 64-bit argument takes up two
// of them.
int sys_umask(struct thread *, const uint32_t *);
int sys_lseek(struct thread *, const uint32_t *);
int sys_olseek(struct thread *, const uint32_t *);
}

namespace {

// The older status record.
struct kostat {
  // Naming the padding lets the test check that the conversion clears it.
  uint16_t st_dev, pad0;
  uint32_t st_ino;
  uint16_t st_mode, st_nlink, st_uid, st_gid, st_rdev, pad1;
  int32_t st_size;
  int32_t times[6];
  int32_t st_blksize, st_blocks;
  uint32_t st_flags, st_gen;
};
static_assert(sizeof(kostat) == 64);

// Each test starts from the same small tree: directory d holding sub, the ten-byte file f, and the
// symbolic link lf to f. Calls run with the process's own credential, which has superuser rights,
// until as_user switches. The tests read and set nodes directly through fs->nodes, so the effect
// of a call can be checked on the file system's side and not just by a second call.
class Syscalls : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    // The statistics and file-handle tests look for this id; it differs from 0, which unprivileged
    // callers are shown.
    fs->mnt.mnt_stat.f_fsid.val[0] = 42;
    mkdir("d");
    mkdir("d/sub");
    mkfile("f", "0123456789");
    mklink("lf", "f");
  }
  // Returns the new descriptor or the negated error, so one int tells them apart: an open that
  // fails with EIO yields -EIO.
  int open(const char *path, int flags, int mode = 0644) {
    int error = kern_open(td(), path, SEG_SYS, flags, mode);
    return error != 0 ? -error : td()->td_retval[0];
  }
  void close(int fd) { EXPECT_EQ(kern_close(td(), fd), 0); }
  int stat(const char *path, kstat *sb, bool follow = true) {
    auto *p = reinterpret_cast<struct stat *>(sb);
    return follow ? kern_stat(td(), path, SEG_SYS, p) : kern_lstat(td(), path, SEG_SYS, p);
  }
  // Runs a call entry on the given words. The array is zero-filled, so words left out read as 0;
  // it holds eight, which is the most a list may have.
  int call(int (*fn)(struct thread *, const uint32_t *), std::initializer_list<uint32_t> args) {
    uint32_t a[8] = {};
    std::copy(args.begin(), args.end(), a);
    return fn(td(), a);
  }
  void as_user() { td()->td_ucred = &user_cred; }
  void as_root() { td()->td_ucred = main_.p.p_ucred; }
};

TEST_F(Syscalls, EveryCallOfTheFileSystemHasItsRow) {
  // Number, argument words, MP-safe.
  struct Row {
    int n, narg;
    bool mpsafe;
  } rows[] = {{5, 3, true},   {8, 2, true},   {9, 2, true},   {10, 1, true},  {12, 1, true},  {13, 1, true},
              {14, 3, true},  {15, 2, true},  {16, 3, true},  {18, 3, true},  {19, 3, true},  {33, 2, true},
              {34, 2, true},  {35, 2, true},  {36, 0, true},  {38, 2, true},  {40, 2, true},  {56, 1, true},
              {57, 2, true},  {58, 3, true},  {60, 1, true},  {61, 1, true},  {95, 1, true},  {123, 3, true},
              {124, 2, true}, {128, 2, true}, {129, 2, true}, {130, 2, true}, {132, 2, true}, {136, 2, true},
              {137, 1, true}, {138, 2, true}, {148, 4, true}, {156, 4, false}, {157, 2, true}, {158, 2, true},
              {160, 2, true}, {161, 2, true}, {188, 2, true}, {190, 2, true}, {191, 2, true}, {196, 4, true},
              {199, 5, true}, {200, 4, true}, {201, 4, true}, {205, 1, true}, {206, 2, true}, {254, 3, true},
              {272, 3, true}, {274, 2, true}, {275, 3, true}, {276, 2, true}, {278, 2, true}, {280, 2, true},
              {297, 2, true}, {298, 2, true}, {299, 2, true}, {326, 2, true}, {355, 5, true}, {356, 5, true},
              {357, 5, true}, {358, 3, true}, {371, 5, true}, {372, 5, true}, {373, 3, true}, {376, 2, true},
              {391, 2, true}, {395, 3, true}, {396, 2, true}, {397, 2, true}, {398, 2, true}, {412, 5, true},
              {413, 5, true}, {414, 3, true}, {437, 4, true}, {438, 4, true}, {439, 4, true}};
  for (const Row &r : rows) {
    // A row still on nosys would mean that no routine is attached to the number. The argument
    // count shares sy_narg with flag bits, so it is masked out before it is compared.
    EXPECT_NE(sysent_handler(&sysent[r.n]), sysent_call<&nosys>()) << r.n;
    EXPECT_EQ(sysent[r.n].sy_narg & SYF_ARGMASK, static_cast<uint32_t>(r.narg)) << r.n;
    EXPECT_EQ((sysent[r.n].sy_narg & SYF_MPSAFE) != 0, r.mpsafe) << r.n;
  }
  EXPECT_EQ(sysent_handler(&sysent[254]), sysent_handler(&sysent[275]));
}

TEST_F(Syscalls, CreatingAndRemovingNames) {
  fdp()->fd_umask = 027;
  // A second file system on d/sub makes it a mount point: unlink answers EPERM there and rmdir
  // EBUSY.
  testfs *top = extra_fs();
  mount_on("d/sub", top);
  struct Case {
    const char *what;
    // The lambdas run in table order and build on one another: "d/new" is made by the first,
    // removed by the successful rmdir and then missing for the last, and "hard" has to be linked
    // before it can be unlinked.
    std::function<int()> call;
    int error;
  } cases[] = {
      {"mkdir", [&] { return kern_mkdir(td(), "d/new", SEG_SYS, 0777); }, 0},
      {"mkdir of an existing name", [&] { return kern_mkdir(td(), "d", SEG_SYS, 0777); }, EEXIST},
      {"mkdir with trailing slashes", [&] { return kern_mkdir(td(), "d/new2//", SEG_SYS, 0777); }, 0},
      {"mkfifo", [&] { return kern_mkfifo(td(), "fifo", SEG_SYS, 0177777); }, 0},
      {"mkfifo of an existing name", [&] { return kern_mkfifo(td(), "fifo", SEG_SYS, 0644); }, EEXIST},
      {"mknod of a regular file", [&] { return kern_mknod(td(), "reg", SEG_SYS, 0100644, 0); }, EINVAL},
      {"mknod of a device", [&] { return kern_mknod(td(), "dev", SEG_SYS, 020600, 0x1234); }, 0},
      {"symlink", [&] { return kern_symlink(td(), "f", "sl", SEG_SYS); }, 0},
      {"symlink over a name", [&] { return kern_symlink(td(), "f", "d", SEG_SYS); }, EEXIST},
      {"link", [&] { return kern_link(td(), "f", "hard", SEG_SYS); }, 0},
      {"link to a directory", [&] { return kern_link(td(), "d", "dl", SEG_SYS); }, EPERM},
      {"link over a name", [&] { return kern_link(td(), "f", "lf", SEG_SYS); }, EEXIST},
      {"unlink", [&] { return kern_unlink(td(), "hard", SEG_SYS); }, 0},
      {"unlink of a directory", [&] { return kern_unlink(td(), "d", SEG_SYS); }, EPERM},
      {"unlink of a mount point", [&] { return kern_unlink(td(), "d/sub", SEG_SYS); }, EPERM},
      {"unlink of dot-dot", [&] { return kern_unlink(td(), "d/..", SEG_SYS); }, EPERM},
      {"rmdir of a file", [&] { return kern_rmdir(td(), "f", SEG_SYS); }, ENOTDIR},
      {"rmdir of dot", [&] { return kern_rmdir(td(), "d/.", SEG_SYS); }, EINVAL},
      {"rmdir of a mount point", [&] { return kern_rmdir(td(), "d/sub", SEG_SYS); }, EBUSY},
      {"rmdir", [&] { return kern_rmdir(td(), "d/new", SEG_SYS); }, 0},
      {"rmdir of a missing name", [&] { return kern_rmdir(td(), "d/new", SEG_SYS); }, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Use counts are compared around the call whether it succeeds or fails, so a vnode reference,
    // lock or path buffer kept on an error path shows up in the case that kept it.
    auto before = usecounts();
    EXPECT_EQ(c.call(), c.error);
    EXPECT_EQ(locked_vnodes(), 0);
    EXPECT_EQ(zones::live("NAMEI"), namei_live0);
    EXPECT_EQ(usecounts(), before);
  }
  EXPECT_EQ(fs->nodes[ino("d/new2")].type, VDIR);
  // 0777 without the mask 027 leaves 0750. For the fifo below, 0177777 is cut to 07777 and then
  // loses 027, which leaves 07750.
  EXPECT_EQ(fs->nodes[ino("d/new2")].mode, 0750);
  EXPECT_EQ(fs->nodes[ino("fifo")].type, VFIFO);
  EXPECT_EQ(fs->nodes[ino("fifo")].mode, 07750);  // never bits outside 07777 or of the mask
  EXPECT_EQ(fs->nodes[ino("dev")].type, VCHR);
  EXPECT_EQ(fs->nodes[ino("dev")].rdev, 0x1234);
  EXPECT_EQ(std::string(fs->nodes[ino("sl")].data.begin(), fs->nodes[ino("sl")].data.end()), "f");
  EXPECT_EQ(fs->nodes[ino("f")].nlink, 1);
  unmount_from("d/sub", top);
  // Privileges: devices need the superuser, every other node too; the
  // check comes before the name is looked at.
  as_user();
  EXPECT_EQ(kern_mknod(td(), "d/w", SEG_SYS, 0160000, 0), EPERM);
  EXPECT_EQ(kern_mknod(td(), "nodir/x", SEG_SYS, 020600, 0), EPERM);
  as_root();
}

TEST_F(Syscalls, HardLinksToOthersFilesWhenChecked) {
  // The file belongs to neither the user nor the superuser, so with hardlink_check_uid set the
  // user's link is refused; the superuser's still succeeds.
  fs->nodes[ino("f")].uid = 5;
  as_user();
  EXPECT_EQ(kern_link(td(), "f", "d/l1", SEG_SYS), 0);
  hardlink_check_uid = 1;
  EXPECT_EQ(kern_link(td(), "f", "d/l2", SEG_SYS), EPERM);
  as_root();
  EXPECT_EQ(kern_link(td(), "f", "d/l3", SEG_SYS), 0);
  hardlink_check_uid = 0;
}

TEST_F(Syscalls, Renames) {
  mkfile("d/g");
  struct Case {
    const char *what, *from, *to;
    int error;
  } cases[] = {
      {"two names of one node", "f", "f", 0},
      {"a directory onto its own dot entry", "d", "d/.", 0},
      {"a directory over a file", "d", "f", ENOTDIR},
      {"a file over a directory", "f", "d", EISDIR},
      {"a directory onto a directory's own entry", "d/sub", "/", EINVAL},
      {"a file onto a directory's own entry", "f", "/", EISDIR},
      {"a missing source", "nothing", "x", ENOENT},
  };
  // None of these calls may change the tree, not even the ones that return 0: later cases and the
  // check after the loop still need "f" and "d" in place.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto before = usecounts();
    EXPECT_EQ(kern_rename(td(), c.from, c.to, SEG_SYS), c.error);
    EXPECT_EQ(usecounts(), before);
    EXPECT_EQ(locked_vnodes(), 0);
    EXPECT_EQ(zones::live("NAMEI"), namei_live0);
  }
  EXPECT_TRUE(fs->nodes[1].children.count("f"));
  uint32_t g = ino("d/g");
  EXPECT_EQ(kern_rename(td(), "d/g", "moved", SEG_SYS), 0);
  // The inode number is unchanged, so the rename moved the entry instead of making a new file.
  EXPECT_EQ(ino("moved"), g);
  EXPECT_EQ(fs->nodes[ino("d")].children.count("g"), 0u);
}

// What a removed file, directory or renamed-over file held goes once its
// last name and last user are gone: the file system's count of files comes
// back, and a new file of the same name starts empty. An open file outlives
// its name with its bytes.
TEST_F(Syscalls, RemovedNodesGoWithTheirLastUser) {
  auto files = [&] {
    struct statfs sb;
    EXPECT_EQ(kern_statfs(td(), "d", SEG_SYS, &sb), 0);
    return sb.f_files;
  };
  const uint64_t before = files();
  const auto usecounts_before = usecounts();
  mkfile("open", "kept while open");
  mkfile("a", "over");
  mkfile("b", "renamed over");
  mkdir("d/empty");
  EXPECT_EQ(files(), before + 4);
  int fd = open("open", O_RDONLY);
  ASSERT_GE(fd, 0);
  const uint32_t open_ino = ino("open");
  ASSERT_EQ(kern_unlink(td(), "open", SEG_SYS), 0);
  ASSERT_EQ(kern_rename(td(), "a", "b", SEG_SYS), 0);
  ASSERT_EQ(kern_rmdir(td(), "d/empty", SEG_SYS), 0);
  // Of the four new nodes, the old "b" and d/empty are gone at once. "open" has no name left but
  // is still counted, because the descriptor holds its vnode.
  EXPECT_EQ(files(), before + 2);  // the open one and "b"
  char buf[32] = {};
  int resid = 0;
  // With the name gone, the file is reached through the descriptor's vnode. buf is larger than the
  // 15 bytes read and starts zeroed, which terminates the string for the comparison.
  struct vnode *vp = fdp()->fd_ofiles[fd]->f_vp;
  EXPECT_EQ(vn_rdwr(DIR_READ, vp, buf, sizeof buf, 0, SEG_SYS, 0, td()->td_ucred, nullptr, &resid, td()), 0);
  EXPECT_STREQ(buf, "kept while open");
  close(fd);
  // The close dropped the last use, and that is when the node goes, not at the unlink.
  EXPECT_EQ(fs->nodes.count(open_ino), 0u);
  EXPECT_EQ(files(), before + 1);
  ASSERT_EQ(kern_unlink(td(), "b", SEG_SYS), 0);
  EXPECT_EQ(files(), before);
  fd = open("open", O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fs->nodes[ino("open")].data.empty());
  close(fd);
  ASSERT_EQ(kern_unlink(td(), "open", SEG_SYS), 0);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(usecounts(), usecounts_before);
}

TEST_F(Syscalls, StatRecordsOfABigFile) {
  // The override reports 5 GiB without storing the bytes, a size too large for a signed 32-bit
  // field.
  fs->nodes[ino("f")].size_override = 5ull << 30;
  kstat sb;
  ASSERT_EQ(stat("f", &sb), 0);
  EXPECT_EQ(sb.st_size, 5ll << 30);
  EXPECT_EQ(sb.st_mode, 0100644);
  ASSERT_EQ(stat("lf", &sb, false), 0);
  EXPECT_EQ(sb.st_mode & 0170000, 0120000);
  ASSERT_EQ(stat("f", &sb), 0);
  // Non-zero fractions here and buffers full of 0xff give the zero checks their force: a fraction
  // copied over, or padding left unwritten, would show.
  sb.st_atime_nsec = sb.st_mtime_nsec = sb.st_ctime_nsec = 99;
  kostat os;
  memset(&os, 0xff, sizeof os);
  cvtstat(reinterpret_cast<struct stat *>(&sb), reinterpret_cast<struct ostat *>(&os));
  // A size that does not fit the older 32-bit field is reported as -2, not cut to its low bits,
  // which would turn 5 GiB into 1 GiB.
  EXPECT_EQ(os.st_size, -2);
  EXPECT_EQ(os.times[1] | os.times[3] | os.times[5] | os.pad0 | os.pad1, 0);
  EXPECT_EQ(os.st_ino, sb.st_ino);
  unsigned char ns[96];
  memset(ns, 0xff, sizeof ns);
  cvtnstat(reinterpret_cast<struct stat *>(&sb), reinterpret_cast<struct nstat *>(ns));
  int64_t nsize;
  memcpy(&nsize, ns + 52, 8);
  EXPECT_EQ(nsize, 5ll << 30);
  uint32_t mode;
  memcpy(&mode, ns + 8, 4);
  EXPECT_EQ(mode, 0100644u);
  for (int i = 88; i < 96; i++) EXPECT_EQ(ns[i], 0) << i;
}

TEST_F(Syscalls, AttributeChanges) {
  uint32_t f = ino("f");
  fs->nodes[f].gid = 3;
  fs->nodes[f].uid = 5;
  // An id of -1 means leave it alone: the group changes to 9 and the owner stays 5.
  EXPECT_EQ(kern_chown(td(), "f", SEG_SYS, -1, 9), 0);
  EXPECT_EQ(fs->nodes[f].uid, 5u);
  EXPECT_EQ(fs->nodes[f].gid, 9u);
  // The bits within 07777 are kept, so 0177751 becomes 07751.
  EXPECT_EQ(kern_chmod(td(), "f", SEG_SYS, 0177751), 0);
  EXPECT_EQ(fs->nodes[f].mode, 07751);
  EXPECT_EQ(kern_lchown(td(), "lf", SEG_SYS, 4, -1), 0);  // the link, not its target
  EXPECT_EQ(fs->nodes[ino("lf")].uid, 4u);
  EXPECT_EQ(fs->nodes[f].uid, 5u);
  // Times: bad microseconds touch nothing; none given means now, marked so.
  fs->nodes[f].mtime = {500, 0};
  fs->nodes[f].birthtime = {400, 0};
  // Seconds and microseconds alternate, access time first. The first array has a modification time
  // one past the largest microsecond, 999999, and the second has a negative microsecond in the
  // access time.
  int32_t bad[2][4] = {{1, 0, 2, 1000000}, {1, -1, 2, 0}};
  for (auto &t : bad) EXPECT_EQ(kern_utimes(td(), "f", SEG_SYS, t, SEG_SYS), EINVAL);
  EXPECT_EQ(fs->nodes[f].mtime.tv_sec, 500);
  int32_t times[4] = {100, 7, 300, 8};  // access, then modification: earlier than the birth time
  ASSERT_EQ(kern_utimes(td(), "f", SEG_SYS, times, SEG_SYS), 0);
  // 7 microseconds are stored as 7000 nanoseconds. The new modification time, 300, is earlier than
  // the birth time of 400, so the birth time is pulled back to 300 as well.
  EXPECT_EQ(fs->nodes[f].atime.tv_nsec, 7000);
  EXPECT_EQ(fs->nodes[f].mtime.tv_sec, 300);
  EXPECT_EQ(fs->nodes[f].birthtime.tv_sec, 300);
  EXPECT_EQ(fs->nodes[f].setattr_vaflags & VA_UTIMES_NULL, 0u);
  ASSERT_EQ(kern_utimes(td(), "f", SEG_SYS, nullptr, SEG_SYS), 0);
  EXPECT_EQ(fs->nodes[f].atime.tv_sec, fs->nodes[f].mtime.tv_sec);
  EXPECT_EQ(fs->nodes[f].atime.tv_nsec, fs->nodes[f].mtime.tv_nsec);
  EXPECT_NE(fs->nodes[f].setattr_vaflags & VA_UTIMES_NULL, 0u);
  // Truncation.
  EXPECT_EQ(kern_truncate(td(), "missing", SEG_SYS, -1), EINVAL);
  EXPECT_EQ(kern_truncate(td(), "d", SEG_SYS, 0), EISDIR);
  ASSERT_EQ(kern_truncate(td(), "f", SEG_SYS, 3), 0);
  EXPECT_EQ(fs->nodes[f].data.size(), 3u);
  int fd = open("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor is open for reading only, and truncating through it is EINVAL; EBADF comes once
  // it is closed.
  EXPECT_EQ(kern_ftruncate(td(), fd, 0), EINVAL);
  EXPECT_EQ(kern_ftruncate(td(), fd, -1), EINVAL);
  close(fd);
  EXPECT_EQ(kern_ftruncate(td(), fd, 0), EBADF);
  EXPECT_EQ(kern_futimes(td(), 999, nullptr, SEG_SYS), EBADF);
}

TEST_F(Syscalls, AccessAnswersForTheRealUser) {
  uint32_t f = ino("f");
  fs->nodes[f].mode = 0600;
  fs->nodes[f].uid = 1000;
  static struct ucred setuid_prog = {};
  setuid_prog = user_cred;  // runs as 1000, started by 2000
  setuid_prog.cr_ruid = 2000;
  setuid_prog.cr_rgid = 2000;
  td()->td_ucred = &setuid_prog;
  // The file is 0600 and owned by 1000. kern_eaccess judges with the effective id 1000 and allows
  // the read; kern_access judges with the real id 2000 and refuses it.
  EXPECT_EQ(kern_eaccess(td(), "f", SEG_SYS, 4), 0);
  EXPECT_EQ(kern_access(td(), "f", SEG_SYS, 4), EACCES);
  EXPECT_EQ(kern_access(td(), "f", SEG_SYS, 0), 0);  // existence only
  // Judging as the real user must not leave the thread with another credential.
  EXPECT_EQ(td()->td_ucred, &setuid_prog);
  as_root();
  struct vnode *vp = vnode(f);
  // VV_TEXT marks a vnode whose program is being run; asking for write access (2) then fails even
  // for the superuser.
  vp->v_vflag |= VV_TEXT;
  EXPECT_EQ(kern_access(td(), "f", SEG_SYS, 2), ETXTBSY);
  vp->v_vflag &= ~VV_TEXT;
  vrele(vp);
  EXPECT_EQ(kern_pathconf(td(), "f", SEG_SYS, 53), 0);
  EXPECT_EQ(td()->td_retval[0], 0);
  char buf[4];
  EXPECT_EQ(kern_readlink(td(), "f", SEG_SYS, buf, SEG_SYS, 4), EINVAL);
  mklink("long", "abcdefgh");
  // The eight-byte link text is cut to the buffer's four bytes without an error and without a
  // terminator, so the string is built from an explicit length.
  ASSERT_EQ(kern_readlink(td(), "long", SEG_SYS, buf, SEG_SYS, 4), 0);
  EXPECT_EQ(td()->td_retval[0], 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(Syscalls, FileSystemStatistics) {
  for (int i = 0; i < 4; i++) extra_fs();
  struct statfs *buf = nullptr;
  // With no room for records the routine just counts: the fixture's file system and the four extra
  // ones.
  ASSERT_EQ(kern_getfsstat(td(), &buf, 0, SEG_SYS, MNT_WAIT), 0);
  EXPECT_EQ(td()->td_retval[0], 5);
  // The size has room for two whole records and 100 bytes more; the remainder is not used, and the
  // count returned is that of the records written. The routine allocates the buffer itself here,
  // and the caller frees it.
  ASSERT_EQ(kern_getfsstat(td(), &buf, 2 * sizeof(struct statfs) + 100, SEG_SYS, MNT_WAIT), 0);
  EXPECT_EQ(td()->td_retval[0], 2);
  EXPECT_EQ(buf[0].f_version, STATFS_VERSION);
  EXPECT_EQ(buf[0].f_namemax, 255u);
  EXPECT_EQ(buf[0].f_fsid.val[0], 42);
  kern_free(buf, M_TEMP);
  // The cached records without asking the file systems; a failing one is left out.
  int calls = fs->statfs_calls;
  ASSERT_EQ(kern_getfsstat(td(), &buf, 5 * sizeof(struct statfs), SEG_SYS, MNT_NOWAIT), 0);
  EXPECT_EQ(fs->statfs_calls, calls);
  kern_free(buf, M_TEMP);
  fs->statfs_error = EIO;
  ASSERT_EQ(kern_getfsstat(td(), &buf, 5 * sizeof(struct statfs), SEG_SYS, MNT_WAIT), 0);
  EXPECT_EQ(td()->td_retval[0], 4);
  kern_free(buf, M_TEMP);
  EXPECT_EQ(kern_statfs(td(), "f", SEG_SYS, buf), EIO);
  fs->statfs_error = 0;
  // Unprivileged callers see no file-system id.
  struct statfs sb;
  as_user();
  ASSERT_EQ(kern_statfs(td(), "d", SEG_SYS, &sb), 0);
  EXPECT_EQ(sb.f_fsid.val[0], 0);
  as_root();
  ASSERT_EQ(kern_statfs(td(), "d", SEG_SYS, &sb), 0);
  EXPECT_EQ(sb.f_fsid.val[0], 42);
  EXPECT_EQ(sb.f_bsize, 2048u);
  // The older record clamps.
  sb.f_bfree = 1ull << 33;
  sb.f_bavail = -5;
  sb.f_ffree = int64_t{1} << 40;
  std::string on(85, 'm');
  strcpy(sb.f_mntonname, on.c_str());
  struct ostatfs os;
  cvtstatfs(&sb, &os);
  EXPECT_EQ(os.f_bfree, 0x7fffffff);
  EXPECT_EQ(os.f_bavail, -5);
  EXPECT_EQ(os.f_ffree, 0x7fffffff);
  EXPECT_EQ(strlen(os.f_mntonname), 79u);
  EXPECT_EQ(os.f_fsid[0], 42);
  int fd = open("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kern_fstatfs(td(), fd, &sb), 0);
  EXPECT_EQ(sb.f_fsid.val[0], 42);
  close(fd);
  static_assert(sizeof(struct statfs) == 472 && sizeof(struct ostatfs) == 256 && sizeof(struct fhandle) == 28);
}

TEST_F(Syscalls, ChrootAndOpenDirectories) {
  // This open directory is what the setting judges. At 0 it makes chroot fail; at 1 it does so
  // when the process's root is not the system root; at 2 chroot goes through even then.
  int dfd = open("d", O_RDONLY);
  ASSERT_GE(dfd, 0);
  struct Case {
    int setting;
    bool already_inside;
    int error;
  } cases[] = {{1, false, 0}, {1, true, EPERM}, {0, false, EPERM}, {2, true, 0}};
  int saved = chroot_allow_open_directories;
  struct vnode *saved_root = rootvnode;
  // Being already inside a chroot is measured against rootvnode, so it has to be the test's own
  // root.
  rootvnode = root;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    chroot_allow_open_directories = c.setting;
    // fd_rootdir owns one reference to its vnode, so the new root is referenced before the old one
    // is released. vnode() returns a referenced vnode; root needs a vref of its own.
    struct vnode *r = c.already_inside ? vnode(ino("d")) : root;
    if (!c.already_inside) vref(r);
    vrele(fdp()->fd_rootdir);
    fdp()->fd_rootdir = r;
    // From inside d the path "/" names d itself; "/d" would not be found there.
    EXPECT_EQ(kern_chroot(td(), c.already_inside ? "/" : "/d", SEG_SYS), c.error);
  }
  // The first chroot set the jail directory; later ones left it.
  struct vnode *dv = vnode(ino("d"));
  EXPECT_EQ(fdp()->fd_jaildir, dv);
  vrele(dv);
  chroot_allow_open_directories = saved;
  rootvnode = saved_root;
  as_user();
  EXPECT_EQ(kern_chroot(td(), "/d", SEG_SYS), EPERM);
  as_root();
  close(dfd);
}

TEST_F(Syscalls, CurrentDirectoryAndMask) {
  EXPECT_EQ(kern_chdir(td(), "f", SEG_SYS), ENOTDIR);
  ASSERT_EQ(kern_chdir(td(), "d", SEG_SYS), 0);
  EXPECT_EQ(fdp()->fd_curdir->v_data, &fs->nodes[ino("d")]);
  // fchdir crosses every file system stacked on the directory.
  testfs *a = extra_fs(), *b = extra_fs();
  mount_on("d/sub", a);
  struct vnode *aroot = vnode(1, a);
  // The second layer is linked by hand: b covers a's root, so d/sub leads through a into b. These
  // pointers must be taken apart before a is unmounted, and the current directory moved off b
  // first.
  aroot->v_mountedhere = &b->mnt;
  b->mnt.mnt_vnodecovered = aroot;
  int fd = open("/d/sub", O_RDONLY);  // the open itself lands in b
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kern_fchdir(td(), fd), 0);
  EXPECT_EQ(fdp()->fd_curdir->v_mount, &b->mnt);
  close(fd);
  ASSERT_EQ(kern_chdir(td(), "/", SEG_SYS), 0);
  aroot->v_mountedhere = nullptr;
  b->mnt.mnt_vnodecovered = nullptr;
  vrele(aroot);
  unmount_from("d/sub", a);
  fdp()->fd_umask = 022;
  EXPECT_EQ(call(sys_umask, {0177777}), 0);
  EXPECT_EQ(td()->td_retval[0], 022);
  // The mask keeps the bits within 07777, and the call returns the previous mask, 022, as its
  // value.
  EXPECT_EQ(fdp()->fd_umask, 07777);
}

TEST_F(Syscalls, SeekingAndDirectoryReading) {
  int fd = open("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    int64_t offset;
    int whence;
    int error;
    int64_t result;
  } cases[] = {{0, SEEK_END, 0, 10}, {-3, SEEK_CUR, 0, 7}, {-8, SEEK_CUR, EINVAL, 0}, {4, SEEK_SET, 0, 4},
               {-1, SEEK_SET, EINVAL, 0}, {0, 3, EINVAL, 0},  {INT64_MAX, SEEK_END, EOVERFLOW, 0}};
  // The cases share one descriptor, so a relative seek starts where the last success left it: the
  // end is 10, less 3 is 7, and less 8 would be -1, which is refused. Adding INT64_MAX to the size
  // of 10 overflows.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(kern_lseek(td(), fd, c.offset, c.whence), c.error);
    // The 64-bit offset comes back in two 32-bit words, the low one first.
    if (c.error == 0)
      EXPECT_EQ(static_cast<int64_t>((uint64_t(uint32_t(td()->td_retval[1])) << 32) | uint32_t(td()->td_retval[0])),
                c.result);
  }
  // The words are the descriptor, a padding word, the offset's low and high halves, and whence.
  // Two back from the end at 10 is 8.
  EXPECT_EQ(call(sys_lseek, {static_cast<uint32_t>(fd), 0, 0xfffffffe, 0xffffffff, SEEK_END}), 0);  // -2
  EXPECT_EQ(td()->td_retval[0], 8);
  EXPECT_EQ(call(sys_olseek, {static_cast<uint32_t>(fd), 0xffffffff, SEEK_END}), 0);  // -1 sign-extended
  EXPECT_EQ(td()->td_retval[0], 9);
  char buf[512];
  EXPECT_EQ(kern_getdirentries(td(), fd, buf, sizeof buf, nullptr), EINVAL);
  close(fd);
  // A character device may go negative.
  uint32_t dev = testfs_mknode(fs, 1, "cdev", VCHR);
  (void)dev;
  fd = open("cdev", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern_lseek(td(), fd, -5, SEEK_CUR), 0);
  close(fd);
  // Directory reading: write-only descriptors are refused; the end reads 0.
  fd = open("d", O_RDONLY);
  ASSERT_GE(fd, 0);
  // One page of user memory at 0x10000. ua() gives the user address that a call is handed, and
  // bytes() the same memory as the test sees it.
  user_memory um(4096, 0x10000, td());
  ASSERT_EQ(kern_getdirentries(td(), fd, static_cast<char *>(um.ua(0)), 4096, nullptr), 0);
  int got = td()->td_retval[0];
  ASSERT_GT(got, 0);
  int names = 0;
  // Records vary in length, so d_reclen is what leads to the next one; the count returned marks
  // the end.
  for (int off = 0; off < got;) {
    auto *dp = reinterpret_cast<struct dirent *>(um.bytes() + off);
    names++;
    off += dp->d_reclen;
  }
  EXPECT_EQ(names, 3);  // ".", ".." and "sub"
  ASSERT_EQ(kern_getdirentries(td(), fd, static_cast<char *>(um.ua(0)), 4096, nullptr), 0);
  EXPECT_EQ(td()->td_retval[0], 0);
  close(fd);
}

TEST_F(Syscalls, FileHandles) {
  struct fhandle h1, h2;
  // The pattern makes a byte that kern_getfh leaves unwritten visible. Unused bytes must be 0,
  // because handles are compared whole and leftovers would make two handles to one file differ.
  memset(&h1, 0xee, sizeof h1);
  ASSERT_EQ(kern_getfh(td(), "f", SEG_SYS, &h1, 1), 0);
  ASSERT_EQ(kern_getfh(td(), "lf", SEG_SYS, &h2, 1), 0);
  EXPECT_EQ(memcmp(&h1, &h2, sizeof h1), 0);  // the same file twice
  for (size_t i = 12 + h1.fh_fid.fid_len; i < sizeof h1; i++) EXPECT_EQ(reinterpret_cast<unsigned char *>(&h1)[i], 0);
  // With the last argument 0 the link is not followed, so h2 names lf itself; opening a symbolic
  // link through a handle is EMLINK.
  ASSERT_EQ(kern_getfh(td(), "lf", SEG_SYS, &h2, 0), 0);
  EXPECT_NE(memcmp(&h1, &h2, sizeof h1), 0);
  EXPECT_EQ(kern_fhopen(td(), &h2, O_RDONLY), EMLINK);
  struct fhandle hd;
  ASSERT_EQ(kern_getfh(td(), "d", SEG_SYS, &hd, 1), 0);
  EXPECT_EQ(kern_fhopen(td(), &hd, O_RDWR), EISDIR);
  EXPECT_EQ(kern_fhopen(td(), &h1, O_RDONLY | O_CREAT), EINVAL);
  ASSERT_EQ(kern_fhopen(td(), &h1, O_RDWR | O_TRUNC), 0);
  EXPECT_TRUE(fs->nodes[ino("f")].data.empty());
  close(td()->td_retval[0]);
  kstat sb;
  ASSERT_EQ(kern_fhstat(td(), &h1, reinterpret_cast<struct stat *>(&sb)), 0);
  EXPECT_EQ(sb.st_ino, ino("f"));
  struct statfs sf;
  ASSERT_EQ(kern_fhstatfs(td(), h1, &sf), 0);
  EXPECT_EQ(sf.f_fsid.val[0], 42);
  struct fhandle stale = h1;
  // No mount has the id 77, and a handle whose file system cannot be found is stale.
  stale.fh_fsid.val[0] = 77;
  EXPECT_EQ(kern_fhopen(td(), &stale, O_RDONLY), ESTALE);
  EXPECT_EQ(kern_fhstatfs(td(), stale, &sf), ESTALE);
  as_user();
  EXPECT_EQ(kern_getfh(td(), "f", SEG_SYS, &h1, 1), EPERM);
  EXPECT_EQ(kern_fhstatfs(td(), h1, &sf), EPERM);
  as_root();
  EXPECT_FALSE(mtx_owned(&Giant));
}

}  // namespace

namespace {

TEST_F(Syscalls, MissingStandardDescriptorsOpenDevNull) {
  EXPECT_EQ(fdcheckstd(td()), ENOENT);  // no /dev/null yet
  mkdir("dev");
  uint32_t null_ino = testfs_mknode(fs, ino("dev"), "null", VCHR);
  ASSERT_EQ(fdcheckstd(td()), 0);
  // The three descriptors share one open file, so /dev/null is opened a single time, for reading
  // and writing.
  for (int fd = 0; fd < 3; fd++) {
    struct file *fp = fdp()->fd_ofiles[fd];
    ASSERT_NE(fp, nullptr) << fd;
    EXPECT_EQ(fp, fdp()->fd_ofiles[0]);
    EXPECT_EQ(fp->f_vp->v_data, &fs->nodes[null_ino]);
    EXPECT_EQ(fp->f_mode, static_cast<uint32_t>(FMODE_READ | FMODE_WRITE));
  }
  EXPECT_EQ(locked_vnodes(), 0);
  for (int fd = 0; fd < 3; fd++) close(fd);

  // A device open that installs its own operations and data keeps them:
  // the vnode operations only stand in for an open that installed none.
  static const struct fileops device_ops = badfileops;
  int device_data;
  fs->nodes[null_ino].open_fops = &device_ops;
  fs->nodes[null_ino].open_object = &device_data;
  ASSERT_EQ(fdcheckstd(td()), 0);
  struct file *fp = fdp()->fd_ofiles[0];
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->f_fops, &device_ops);
  EXPECT_EQ(fp->f_object, &device_data);
  EXPECT_EQ(fp->f_kind, FTYPE_VNODE);
  fp->f_fops = &vnops;  // the closes below go through the vnode
  fp->f_object = fp->f_vp;
  for (int fd = 0; fd < 3; fd++) close(fd);
}

}  // namespace

extern "C" {
int sys_extattr_set_fd(struct thread *, const uint32_t *);
int sys_extattr_get_file(struct thread *, const uint32_t *);
int sys_extattr_delete_link(struct thread *, const uint32_t *);
}

namespace {

TEST_F(Syscalls, ExtendedAttributes) {
  struct vnode *vp = vnode(ino("f"));
  // Keys join the namespace number and the attribute name, as in "1:k".
  auto &attrs = fs->nodes[ino("f")].attrs;
  // Kernel callers, with kernel authority and kernel buffers.
  char value[] = "value";
  ASSERT_EQ(vn_extattr_set(vp, 0, 1, "k", 5, value, td()), 0);
  EXPECT_EQ(attrs["1:k"], "value");
  char buf[16] = {};
  // len goes in as the buffer's size and comes back as the value's length.
  int len = sizeof buf;
  ASSERT_EQ(vn_extattr_get(vp, 0, 1, "k", &len, buf, td()), 0);
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(buf, "value");
  ASSERT_EQ(vn_extattr_rm(vp, 0, 1, "k", td()), 0);  // no delete operation: a set without data
  EXPECT_TRUE(attrs.empty());
  EXPECT_EQ(VOP_ISLOCKED(vp, nullptr), 0);
  // The calls' routines move user data and report counts.
  user_memory um(4096, 0x10000, td());
  memcpy(um.bytes(), "abcdefgh", 8);
  ASSERT_EQ(extattr_set_vp(vp, 1, "u", um.ua(0), 8, td()), 0);
  EXPECT_EQ(td()->td_retval[0], 8);
  ASSERT_EQ(extattr_get_vp(vp, 1, "u", nullptr, 0, td()), 0);  // the size only
  EXPECT_EQ(td()->td_retval[0], 8);
  // A short buffer is not an error: 3 of the 8 bytes are copied and 3 is reported.
  ASSERT_EQ(extattr_get_vp(vp, 1, "u", um.ua(100), 3, td()), 0);
  EXPECT_EQ(td()->td_retval[0], 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(um.bytes()) + 100, 3), "abc");
  ASSERT_EQ(extattr_list_vp(vp, 1, nullptr, 0, td()), 0);
  EXPECT_EQ(td()->td_retval[0], 2);  // a length byte and "u"
  EXPECT_EQ(extattr_get_vp(vp, 1, "u", um.ua(0), 0x80000000u, td()), EINVAL);
  EXPECT_EQ(extattr_delete_vp(vp, 1, "missing", td()), ENOATTR);  // the set's answer
  // With the file system's own delete operation present, deletion no longer goes through a set
  // without data.
  fs->has_deleteextattr = true;
  EXPECT_EQ(extattr_delete_vp(vp, 1, "u", td()), 0);
  EXPECT_TRUE(attrs.empty());
  vrele(vp);
  // The entries: names copied in first, then the vnode by descriptor or path.
  strcpy(reinterpret_cast<char *>(um.bytes()) + 200, "u");
  strcpy(reinterpret_cast<char *>(um.bytes()) + 300, "f");
  int fd = open("f", O_RDWR);
  ASSERT_GE(fd, 0);
  // The words are the descriptor, the namespace, the user addresses of the name and the data, and
  // the length. Offsets 200 and 300 in the page hold the name "u" and the path "f".
  EXPECT_EQ(call(sys_extattr_set_fd, {static_cast<uint32_t>(fd), 1, 0x10000 + 200, 0x10000, 0x80000000u}), EINVAL);
  EXPECT_EQ(call(sys_extattr_set_fd, {static_cast<uint32_t>(fd), 1, 0x10000 + 200, 0x10000, 4}), 0);
  EXPECT_EQ(attrs["1:u"], "abcd");
  EXPECT_EQ(call(sys_extattr_get_file, {0x10000 + 300, 1, 0x10000 + 200, 0, 0}), 0);
  EXPECT_EQ(td()->td_retval[0], 4);
  memset(um.bytes() + 400, 'x', 300);  // a name of 300 characters, unterminated within the limit
  um.bytes()[700] = '\0';
  EXPECT_EQ(call(sys_extattr_get_file, {0x10000 + 300, 1, 0x10000 + 400, 0, 0}), ENAMETOOLONG);
  EXPECT_EQ(call(sys_extattr_delete_link, {0x10000 + 300, 1, 0x10000 + 200}), 0);
  EXPECT_TRUE(attrs.empty());
  close(fd);
}

}  // namespace

extern "C" {
int sys_ogetdirentries(struct thread *, const uint32_t *);
int sys_symlink(struct thread *, const uint32_t *);
}

namespace {

TEST_F(Syscalls, ACloningDeviceOpenDuplicatesTheNamedDescriptor) {
  int fd = open("f", O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t clone = testfs_mknode(fs, 1, "fdclone", VCHR);
  // Opening this node names a descriptor and fails with ENODEV; kern_open takes that pair as a
  // request to hand out the named descriptor's file.
  fs->nodes[clone].open_dupfd = fd;
  fs->nodes[clone].open_error = ENODEV;  // share the named file
  int dup = open("fdclone", O_RDONLY);
  ASSERT_GE(dup, 0);
  EXPECT_NE(dup, fd);
  EXPECT_EQ(fdp()->fd_ofiles[dup], fdp()->fd_ofiles[fd]);
  close(dup);
  fs->nodes[clone].open_error = EIO;  // any other error is the open's
  EXPECT_EQ(open("fdclone", O_RDONLY), -EIO);
  close(fd);
  fs->nodes[clone].open_dupfd = 17;
  fs->nodes[clone].open_error = ENODEV;
  EXPECT_EQ(open("fdclone", O_RDONLY), -EBADF);  // no such descriptor to duplicate
}

TEST_F(Syscalls, UserPathsAndOlderDirectoryEntries) {
  user_memory um(3 * 4096, 0x10000, td());
  char *u = reinterpret_cast<char *>(um.bytes());
  // A link text of 1024 bytes leaves no room for the terminator.
  memset(u, 't', 1024);
  u[1024] = '\0';
  strcpy(u + 2000, "newlink");
  EXPECT_EQ(call(sys_symlink, {0x10000, 0x10000 + 2000}), ENAMETOOLONG);
  // 1023 characters and the terminator fill the limit of 1024 exactly.
  u[1023] = '\0';
  EXPECT_EQ(call(sys_symlink, {0x10000, 0x10000 + 2000}), 0);
  EXPECT_EQ(fs->nodes[ino("newlink")].data.size(), 1023u);
  EXPECT_EQ(zones::live("NAMEI"), namei_live0);
  // The older directory read widens the name length to 16 bits.
  int fd = open("d", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The size is one byte more than 64 KiB and is refused without moving the offset, so the next
  // read still begins at 0, the base checked below.
  EXPECT_EQ(call(sys_ogetdirentries, {static_cast<uint32_t>(fd), 0x10000, 65537, 0x10000 + 8000}), EINVAL);
  ASSERT_EQ(call(sys_ogetdirentries, {static_cast<uint32_t>(fd), 0x10000, 4096, 0x10000 + 8000}), 0);
  int got = td()->td_retval[0];
  std::vector<std::string> names;
  for (int off = 0; off < got;) {
    const unsigned char *rec = um.bytes() + off;
    uint16_t reclen, namlen;
    // A record has its 16-bit length at offset 4, the 16-bit name length at 6 and the name at 8. A
    // record length of 0 would keep the loop on one record, so it is ruled out before the step.
    memcpy(&reclen, rec + 4, 2);
    memcpy(&namlen, rec + 6, 2);
    ASSERT_GT(reclen, 0);
    names.emplace_back(reinterpret_cast<const char *>(rec + 8), namlen);
    off += reclen;
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "sub"}));
  uint32_t base;
  memcpy(&base, um.bytes() + 8000, 4);
  EXPECT_EQ(base, 0u);
  close(fd);
  fd = open("f", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern_getdirentries(td(), fd, static_cast<char *>(um.ua(0)), 512, nullptr), EBADF);
  close(fd);
}

TEST_F(Syscalls, SyncSkipsReadOnlyMountsAndKeepsTheAsynchronousFlag) {
  testfs *ro = extra_fs();
  ro->mnt.mnt_flag |= MF_READ_ONLY;
  fs->mnt.mnt_flag |= MF_ASYNC;
  EXPECT_EQ(kern_sync(td()), 0);
  EXPECT_EQ(fs->sync_calls, 1);
  EXPECT_EQ(ro->sync_calls, 0);
  // The flag set before the call is still there, and no write operation is left counted on the
  // mount, which the suspend below would wait for.
  EXPECT_NE(fs->mnt.mnt_flag & MF_ASYNC, 0u);
  EXPECT_EQ(fs->mnt.mnt_writeopcount, 0);
  fs->mnt.mnt_flag &= ~MF_ASYNC;
  // A suspended file system is skipped, never waited for.
  ASSERT_EQ(vfs_write_suspend(&fs->mnt), 0);
  EXPECT_EQ(kern_sync(td()), 0);
  EXPECT_EQ(fs->sync_calls, 1);
  // Writes to a suspended file system would block, so it is resumed before the fixture takes the
  // tree down.
  vfs_write_resume(&fs->mnt);
}

}  // namespace

extern "C" {
int sys_fhopen(struct thread *, const uint32_t *);
int sys_fhstat(struct thread *, const uint32_t *);
int sys_revoke(struct thread *, const uint32_t *);
int sys_quotactl(struct thread *, const uint32_t *);
int sys_fsync(struct thread *, const uint32_t *);
int sys_chflags(struct thread *, const uint32_t *);
int sys_fchmod(struct thread *, const uint32_t *);
int sys_stat(struct thread *, const uint32_t *);
int sys_ostat(struct thread *, const uint32_t *);
}

namespace {

TEST_F(Syscalls, EntriesUnpackTheirWords) {
  user_memory um(4096, 0x10000, td());
  // Four paths sit at offsets 0, 16, 32 and 48; the table passes them as user addresses from
  // 0x10000 on. The stat results go to offsets 100 and 300 of the same page.
  char *u = reinterpret_cast<char *>(um.bytes());
  strcpy(u, "f");
  strcpy(u + 16, "cdev");
  strcpy(u + 32, "mine");
  strcpy(u + 48, "none");
  testfs_mknode(fs, 1, "cdev", VCHR);
  fs->nodes[testfs_mknode(fs, 1, "mine", VCHR)].uid = user_cred.cr_uid;
  int fd = open("f", O_RDWR);
  ASSERT_GE(fd, 0);
  const uint32_t ufd = static_cast<uint32_t>(fd);
  struct Case {
    const char *what;
    int (*fn)(struct thread *, const uint32_t *);
    // The words are pointers, descriptors or numbers, as the entry reads them; 0x20000 lies
    // outside the mapped page, and 99 is a descriptor that is not open.
    std::vector<uint32_t> args;
    bool user;
    int error;
  } cases[] = {
      {"revoke of a regular file", sys_revoke, {0x10000}, false, EINVAL},
      {"revoke of another's device by a user", sys_revoke, {0x10000 + 16}, true, EPERM},
      {"revoke of a device by its owner", sys_revoke, {0x10000 + 32}, true, 0},
      {"revoke of a device by the superuser", sys_revoke, {0x10000 + 16}, false, 0},
      {"revoke of no such name", sys_revoke, {0x10000 + 48}, false, ENOENT},
      {"quotactl where the file system keeps no quotas", sys_quotactl, {0x10000, 0, 0, 0}, false, EOPNOTSUPP},
      {"quotactl of no such name", sys_quotactl, {0x10000 + 48, 0, 0, 0}, false, ENOENT},
      {"fsync", sys_fsync, {ufd}, false, 0},
      {"fsync of no descriptor", sys_fsync, {99}, false, EBADF},
      {"fchmod of no descriptor", sys_fchmod, {99, 0644}, false, EBADF},
      {"chflags of a device by a user", sys_chflags, {0x10000 + 16, 1}, true, EPERM},
      {"chflags of a file", sys_chflags, {0x10000, 4}, false, 0},
      {"stat to an unwritable buffer", sys_stat, {0x10000, 0x20000}, false, EFAULT},
      {"stat", sys_stat, {0x10000, 0x10000 + 100}, false, 0},
      {"ostat", sys_ostat, {0x10000, 0x10000 + 300}, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.user) as_user();
    uint32_t a[8] = {};
    std::copy(c.args.begin(), c.args.end(), a);
    auto before = usecounts();
    EXPECT_EQ(c.fn(td(), a), c.error);
    EXPECT_EQ(usecounts(), before);
    EXPECT_EQ(locked_vnodes(), 0);
    EXPECT_FALSE(mtx_owned(&Giant));
    // Run after each case, needed or not, so a case run as the user does not pass its credential
    // on to the next one.
    as_root();
  }
  EXPECT_EQ(fs->nodes[ino("f")].flags, 4u);
  kstat sb;
  memcpy(&sb, u + 100, sizeof sb);
  EXPECT_EQ(sb.st_size, 10);
  EXPECT_EQ(sb.st_mode, 0100644);  // the flags change left the other attributes
  int32_t osize;
  // Offset 20 is st_size in the older record, as laid out in kostat above.
  memcpy(&osize, u + 300 + 20, 4);
  EXPECT_EQ(osize, 10);
  close(fd);
}

// The handle calls refuse an unprivileged caller before they read the
// handle it passed; the superuser's bad pointer is a copy error.
TEST_F(Syscalls, HandleCallsCheckPrivilegeBeforeTheHandle) {
  user_memory um(4096, 0x10000, td());
  as_user();
  EXPECT_EQ(call(sys_fhopen, {0x30000, O_RDONLY}), EPERM);
  EXPECT_EQ(call(sys_fhstat, {0x30000, 0x10000}), EPERM);
  as_root();
  // 0x30000 is not mapped, so EFAULT means the entry got past the privilege check and tried to
  // copy the handle in.
  EXPECT_EQ(call(sys_fhopen, {0x30000, O_RDONLY}), EFAULT);
  EXPECT_EQ(call(sys_fhstat, {0x30000, 0x10000}), EFAULT);
}

}  // namespace
