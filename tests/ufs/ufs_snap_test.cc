// Snapshots of mounted volumes: an image taken by an update mount that the
// independent checker finds consistent and whose tree is the volume's at
// that instant while the live volume moves on; the slot and name errors;
// copy-on-write of written and freed blocks across several snapshots;
// activation at mount (a stale slot dropped, the hint list unreadable),
// removal, downgrade and upgrade, and remounts with and without soft
// updates; a snapshot taken while another thread writes, a group changed
// after its first copy, and crash points while one is taken.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kthread.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs_fixture.h"
#include "ufs_image.h"

namespace {

// Contents that tell blocks apart: c, with every 97th byte varied.
std::string pattern(char c, size_t n) {
  std::string s(n, c);
  for (size_t i = 0; i < n; i += 97) s[i] = char(c + i % 7);
  return s;
}

struct SnapVolume {
  int version, bsize, fsize;
  bool softdep;
};

class ufs_snap : public UfsNames, public ::testing::WithParamInterface<SnapVolume> {
 public:
  using UfsNames::make;
  using UfsNames::write;

 protected:
  void SetUp() override {
    UfsNames::SetUp();
    if (IsSkipped()) return;
    SnapVolume g = GetParam();
    img_ = ufstest::makefs(g.version, g.bsize, g.fsize, 8192, ufstest::source_tree(), 40);
    ASSERT_FALSE(img_.empty());
    if (g.softdep) ASSERT_TRUE(ufstest::set_softdep(img_));
    remount(img_);
    ASSERT_EQ(make("", ".snap", VDIR, 0755), 0);
  }
  void TearDown() override {
    leave_root();
    if (mp != nullptr) unmount_ufs(mp);
    UfsNames::TearDown();
  }
  // Mounts an image read-write on a new disk, the process's root on it.
  void remount(const std::vector<uint8_t> &image) {
    ASSERT_EQ(mount_ufs(image, &mp, 0, {}, &disk_), 0) << take_kout();
    fs_ = VFSTOUFS(mp)->um_fs;
    enter_root();
  }
  // Unmounts; the disk's bytes.
  std::vector<uint8_t> unmount_image() {
    leave_root();
    unmount_ufs(mp);
    mp = nullptr;
    return std::vector<uint8_t>(disk_->data.begin(), disk_->data.end());
  }
  // Asks for a snapshot as the mount command does: an update with the
  // snapshot flag, "from" naming the file.
 public:
  int snapshot(const std::string &path) { return update({{"from", path}}, MF_SNAPSHOT); }
  // An update of the mount with the options (an empty value is a flag) and
  // the command flags, as the mount call makes it. Without a "from" of
  // its own it names the mount's device, looked up from process 0's own
  // root.
  int update(const Options &opts, uint32_t flags = 0) {
    struct thread *td = curthread;
    Options all = opts;
    bool device = std::none_of(opts.begin(), opts.end(), [](const auto &o) { return o.first == "from"; });
    if (device) all.insert(all.begin(), {"from", mp->mnt_stat.f_mntfromname});
    std::vector<struct iovec> iov;
    for (auto &[k, v] : all) {
      iov.push_back({const_cast<char *>(k.c_str()), uint32_t(k.size() + 1)});
      iov.push_back({v.empty() ? nullptr : const_cast<char *>(v.c_str()), v.empty() ? 0u : uint32_t(v.size() + 1)});
    }
    struct uio uio = {};
    uio.vectors = iov.data();
    uio.vector_count = int32_t(iov.size());
    uio.space = SEG_SYS;
    EXPECT_EQ(vfs_buildopts(&uio, &mp->mnt_optnew), 0);
    MNT_ILOCK(mp);
    mp->mnt_flag |= MF_UPDATE | flags;
    MNT_IUNLOCK(mp);
    struct filedesc *names = main_.p.p_fd;
    if (device && saved_fd_ != nullptr) main_.p.p_fd = saved_fd_;
    int error = VFS_MOUNT(mp, td);
    main_.p.p_fd = names;
    MNT_ILOCK(mp);
    mp->mnt_flag &= ~(MF_UPDATE | flags);
    MNT_IUNLOCK(mp);
    vfs_freeopts(mp->mnt_optnew);
    mp->mnt_optnew = nullptr;
    return error;
  }

 protected:
  int64_t volume_blocks() const { return howmany(fs_->fs_nfrags, fs_->fs_fpb); }
  // Bytes of a file through the kernel.
  std::vector<uint8_t> read_range(const std::string &path, int64_t off, int64_t len) {
    struct vnode *vp = walk(mp, path);
    EXPECT_NE(vp, nullptr) << path;
    std::vector<uint8_t> out(static_cast<size_t>(len));
    struct iovec iov = {out.data(), uint32_t(len)};
    struct uio uio = {&iov, 1, off, int32_t(len), SEG_SYS, DIR_READ, curthread};
    EXPECT_EQ(VOP_READ(vp, &uio, 0, curthread->td_ucred), 0);
    EXPECT_EQ(uio.remaining, 0);
    vput(vp);
    return out;
  }
  // The image a snapshot holds: its first N blocks.
  std::vector<uint8_t> image_of(const std::string &path) {
    return read_range(path, 0, volume_blocks() * fs_->fs_blksize);
  }
  std::vector<int64_t> hint_list(const std::string &path) {
    int64_t at = volume_blocks() * fs_->fs_blksize;
    auto head = read_range(path, at, 8);
    int64_t count;
    memcpy(&count, head.data(), 8);
    EXPECT_GT(count, 1);
    auto bytes = read_range(path, at, count * 8);
    std::vector<int64_t> list(static_cast<size_t>(count));
    memcpy(list.data(), bytes.data(), bytes.size());
    return list;
  }
  // The snapshot's pointer for volume block lbn.
  int64_t pointer(const std::string &path, int64_t lbn) {
    struct vnode *vp = walk(mp, path);
    EXPECT_NE(vp, nullptr);
    int64_t ptr;
    if (lbn < UFS_NDADDR) {
      ptr = DIP_DB(VTOI(vp), int(lbn));
    } else {
      struct buf *ibp;
      EXPECT_EQ(UFS_BALLOC(vp, lblktosize(fs_, lbn), fs_->fs_blksize, curthread->td_ucred, BA_METAONLY, &ibp), 0);
      int64_t idx = (lbn - UFS_NDADDR) % fs_->fs_ptrsperblk;
      ptr = fs_is_ufs2(fs_) ? reinterpret_cast<int64_t *>(ibp->b_data)[idx]
                            : reinterpret_cast<int32_t *>(ibp->b_data)[idx];
      brelse(ibp);
    }
    vput(vp);
    return ptr;
  }
  // The volume block holding logical block lbn of a file.
  int64_t block_of(const std::string &path, int64_t lbn) {
    struct vnode *vp = walk(mp, path);
    int64_t sector;
    EXPECT_EQ(ufs_bmaparray(vp, lbn, &sector, nullptr, nullptr, nullptr), 0);
    vput(vp);
    return fragstoblks(fs_, dbtofsb(fs_, sector));
  }
  // File f of one block, v[0], synced, then the first snapshot: the
  // start of the copy-on-write cases; v[1] and v[2] are later contents.
  std::vector<std::string> file_then_snapshot() {
    size_t bs = size_t(fs_->fs_blksize);
    std::vector<std::string> v = {pattern('1', bs), pattern('2', bs), pattern('3', bs)};
    EXPECT_EQ(make("", "f", VREG), 0);
    EXPECT_EQ(write("f", 0, v[0]), 0);
    EXPECT_EQ(sync(), 0);
    EXPECT_EQ(snapshot("/.snap/s1"), 0) << take_kout();
    return v;
  }
  int sync() {
    int error = VFS_SYNC(mp, MNT_WAIT, curthread);
    run_all();
    return error;
  }
  struct vnode *devvp() { return VFSTOUFS(mp)->um_devvp; }
  bool copy_on_write() { return (devvp()->v_vflag & VV_COPYONWRITE) != 0; }
  std::vector<int32_t> slots() {
    std::vector<int32_t> out;
    for (int i = 0; i < FSMAXSNAP && fs_->fs_snapinos[i] != 0; ++i) out.push_back(fs_->fs_snapinos[i]);
    return out;
  }
  uint32_t ino(const std::string &path) {
    struct vnode *vp = walk(mp, path);
    if (vp == nullptr) return 0;
    uint32_t n = VTOI(vp)->i_number;
    vput(vp);
    return n;
  }
  // A checker run on an image, the tree written below dir.
  std::string extract(const std::vector<uint8_t> &image, const std::string &dir) {
    auto [rc, text] = ufstest::check(image, "--extract " + dir);
    EXPECT_EQ(rc, 0) << text;
    return text;
  }
  static std::string host_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<absent>";
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::string scratch() {
    char tmpl[] = "/tmp/ufs_snap_XXXXXX";
    return mkdtemp(tmpl);
  }

  std::vector<uint8_t> img_;
  test_disk *disk_ = nullptr;
  struct fs *fs_ = nullptr;
};

// The image is the volume at the instant: files changed, removed and made
// afterwards show as they were, a file open but unlinked then is gone, and
// both the image and the live volume pass the checker.
TEST_P(ufs_snap, ImageIsTheVolumeAtTheInstant) {
  int bs = fs_->fs_blksize;
  std::string before = pattern('a', size_t(3 * bs + 700)), after = pattern('z', size_t(2 * bs));
  ASSERT_EQ(make("", "keep", VREG), 0);
  ASSERT_EQ(write("keep", 0, before), 0);
  ASSERT_EQ(make("", "removed", VREG), 0);
  ASSERT_EQ(write("removed", 0, before), 0);
  ASSERT_EQ(make("", "doomed", VREG), 0);
  ASSERT_EQ(write("doomed", 0, pattern('d', size_t(2 * bs + 300))), 0);
  struct vnode *open_unlinked = walk(mp, "doomed");
  (void)VOP_UNLOCK(open_unlinked, 0, curthread);
  ASSERT_EQ(unlink("", "doomed"), 0);
  ASSERT_EQ(sync(), 0);

  ASSERT_EQ(snapshot("/.snap/s1"), 0) << take_kout();
  struct vnode *sv = walk(mp, ".snap/s1");
  ASSERT_NE(sv, nullptr);
  EXPECT_NE(VTOI(sv)->i_flags & FF_SYS_SNAPSHOT, 0u);
  uint64_t size = VTOI(sv)->i_size;
  vput(sv);
  auto list = hint_list(".snap/s1");
  EXPECT_EQ(size, uint64_t(volume_blocks() * bs + int64_t(list.size()) * 8));
  EXPECT_TRUE(std::is_sorted(list.begin() + 1, list.end()));
  EXPECT_LT(list.back(), volume_blocks());
  EXPECT_EQ(slots(), std::vector<int32_t>{int32_t(ino(".snap/s1"))});
  EXPECT_TRUE(copy_on_write());

  // The live volume moves on.
  ASSERT_EQ(write("keep", 0, after), 0);
  ASSERT_EQ(unlink("", "removed"), 0);
  ASSERT_EQ(make("", "new", VREG), 0);
  ASSERT_EQ(write("new", 0, after), 0);
  vrele(open_unlinked);
  ASSERT_EQ(sync(), 0);

  auto image = image_of(".snap/s1");
  std::string dir = scratch();
  extract(image, dir);
  EXPECT_EQ(host_file(dir + "/keep"), before);
  EXPECT_EQ(host_file(dir + "/removed"), before);
  EXPECT_EQ(host_file(dir + "/new"), "<absent>");
  EXPECT_EQ(host_file(dir + "/doomed"), "<absent>");
  // The source tree is whole in the image.
  std::string tree = ufstest::source_tree();
  auto [rc, listing] = ufstest::check(image, "--counts");
  EXPECT_EQ(rc, 0) << listing;
  EXPECT_EQ(system(("diff -r --no-dereference --exclude=.snap --exclude=keep --exclude=removed " + tree + " " + dir + " >/dev/null")
                       .c_str()),
            0);
  EXPECT_EQ(read_range("keep", 0, int64_t(after.size())), std::vector<uint8_t>(after.begin(), after.end()));
  (void)system(("rm -rf " + dir).c_str());

  auto live = unmount_image();
  auto [lrc, ltext] = ufstest::check(live);
  EXPECT_EQ(lrc, 0) << ltext;
}

// The slot table and the name: a 21st snapshot, an existing name, a
// directory on another mount.
TEST_P(ufs_snap, SlotsAndNames) {
  ASSERT_EQ(make(".snap", "taken", VREG), 0);
  EXPECT_EQ(snapshot("/.snap/taken"), EEXIST);
  int32_t saved[FSMAXSNAP];
  memcpy(saved, fs_->fs_snapinos, sizeof saved);
  for (int i = 0; i < FSMAXSNAP; ++i) fs_->fs_snapinos[i] = 100 + i;
  EXPECT_EQ(snapshot("/.snap/s21"), ENOSPC);
  memcpy(fs_->fs_snapinos, saved, sizeof saved);
  EXPECT_EQ(ino(".snap/s21"), 0u);
  // A path whose directory lies on another mount (devfs's root here).
  struct filedesc *fdp = main_.p.p_fd;
  struct vnode *ufsroot = fdp->fd_rootdir, *ufscwd = fdp->fd_curdir;
  fdp->fd_rootdir = fdp->fd_curdir = devroot;
  EXPECT_EQ(snapshot("/elsewhere"), EXDEV);
  fdp->fd_rootdir = ufsroot;
  fdp->fd_curdir = ufscwd;
  EXPECT_FALSE(copy_on_write());
  EXPECT_TRUE(slots().empty());
}

// Writes: a block on the hint list takes no lock; with three snapshots of
// which two need a block, one read serves two copies.
TEST_P(ufs_snap, CopyOnWrite) {
  int bs = fs_->fs_blksize;
  auto v = file_then_snapshot();
  const std::string &v1 = v[0], &v2 = v[1], &v3 = v[2];

  // A group block is on the list: its copy-on-write returns while another
  // holds the snapshot lock.
  {
    auto list = hint_list(".snap/s1");
    int64_t cgblk = fragstoblks(fs_, cgtod(fs_, 0));
    ASSERT_TRUE(std::binary_search(list.begin() + 1, list.end(), cgblk));
    struct vnode *sv = walk(mp, ".snap/s1");
    struct lockmgr_lock *lk = sv->v_vnlock;
    EXPECT_NE(lk, &sv->v_lock);
    lk->lk_lockholder = LK_KERNPROC;  // held, by no thread
    struct buf b = {};
    b.b_vp = devvp();
    b.b_blkno = fsbtodb(fs_, cgtod(fs_, 0));
    EXPECT_EQ(ffs_copyonwrite(devvp(), &b), 0);
    lk->lk_lockholder = curthread;
    vput(sv);
  }

  int64_t blk = block_of("f", 0);
  ASSERT_EQ(write("f", 0, v2), 0);
  ASSERT_EQ(sync(), 0);
  int64_t s1copy = pointer(".snap/s1", blk);
  EXPECT_GT(s1copy, SNAPBLK_SNAP);
  ASSERT_EQ(snapshot("/.snap/s2"), 0) << take_kout();
  ASSERT_EQ(snapshot("/.snap/s3"), 0) << take_kout();
  EXPECT_EQ(pointer(".snap/s2", blk), 0);
  EXPECT_EQ(pointer(".snap/s3", blk), 0);
  // An older snapshot's own blocks are out of a newer one's view.
  EXPECT_EQ(pointer(".snap/s2", fragstoblks(fs_, s1copy)), SNAPBLK_SNAP);
  EXPECT_EQ(pointer(".snap/s3", block_of(".snap/s2", volume_blocks())), SNAPBLK_SNAP);

  disk_->log.clear();
  ASSERT_EQ(write("f", 0, v3), 0);
  ASSERT_EQ(sync(), 0);
  std::string read_line = "R " + std::to_string(blk * bs) + " " + std::to_string(bs);
  EXPECT_EQ(std::count(disk_->log.begin(), disk_->log.end(), read_line), 1);
  EXPECT_EQ(pointer(".snap/s1", blk), s1copy);
  int64_t c2 = pointer(".snap/s2", blk), c3 = pointer(".snap/s3", blk);
  EXPECT_GT(c2, SNAPBLK_SNAP);
  EXPECT_GT(c3, SNAPBLK_SNAP);
  EXPECT_NE(c2, c3);
  auto at = [&](const char *snap) {
    auto b = read_range(snap, blk * bs, bs);
    return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(at(".snap/s1"), v1);
  EXPECT_EQ(at(".snap/s2"), v2);
  EXPECT_EQ(at(".snap/s3"), v2);
  take_kout();
}

// Frees: a full block two snapshots need goes to the older one and passes
// to the other when the first is removed; a freed fragment run copies the
// whole block; removing the last snapshot ends copy-on-write.
TEST_P(ufs_snap, FreedBlocksAndRemoval) {
  int bs = fs_->fs_blksize;
  std::string whole = pattern('w', size_t(2 * bs)), tail = pattern('t', size_t(bs + fs_->fs_fragsize));
  ASSERT_EQ(make("", "w", VREG), 0);
  ASSERT_EQ(write("w", 0, whole), 0);
  ASSERT_EQ(make("", "t", VREG), 0);
  ASSERT_EQ(write("t", 0, tail), 0);
  ASSERT_EQ(sync(), 0);
  int64_t wblk = block_of("w", 0), tblk = block_of("t", 1);
  int64_t tfrag;
  {
    struct vnode *vp = walk(mp, "t");
    int64_t sector;
    ASSERT_EQ(ufs_bmaparray(vp, 1, &sector, nullptr, nullptr, nullptr), 0);
    vput(vp);
    tfrag = dbtofsb(fs_, sector);
  }
  ASSERT_EQ(snapshot("/.snap/s1"), 0) << take_kout();
  ASSERT_EQ(snapshot("/.snap/s2"), 0) << take_kout();
  auto free_blocks = [&] { return fs_->fs_totals.sum_freeblks; };

  int64_t freeb = free_blocks();
  ASSERT_EQ(unlink("", "w"), 0);
  ASSERT_EQ(unlink("", "t"), 0);
  ASSERT_EQ(sync(), 0);
  run_all();
  ASSERT_EQ(sync(), 0);
  // The older snapshot holds w's blocks where they are; nothing came free.
  EXPECT_EQ(pointer(".snap/s1", wblk), blkstofrags(fs_, wblk));
  EXPECT_EQ(pointer(".snap/s2", wblk), 0);
  EXPECT_LE(free_blocks(), freeb);
  // The fragment run: a whole-block copy in both snapshots.
  int64_t t1 = pointer(".snap/s1", tblk), t2 = pointer(".snap/s2", tblk);
  EXPECT_GT(t1, SNAPBLK_SNAP);
  EXPECT_NE(t1, blkstofrags(fs_, tblk));
  EXPECT_GT(t2, SNAPBLK_SNAP);
  auto tcopy = read_range(".snap/s2", tfrag * fs_->fs_fragsize, fs_->fs_fragsize);
  EXPECT_EQ(std::string(tcopy.begin(), tcopy.end()), tail.substr(size_t(bs)));

  uint32_t s2 = ino(".snap/s2");
  ASSERT_EQ(unlink(".snap", "s1"), 0);
  ASSERT_EQ(sync(), 0);
  run_all();
  EXPECT_EQ(slots(), std::vector<int32_t>{int32_t(s2)});
  EXPECT_EQ(pointer(".snap/s2", wblk), blkstofrags(fs_, wblk));
  auto wcopy = read_range(".snap/s2", wblk * bs, bs);
  EXPECT_EQ(std::string(wcopy.begin(), wcopy.end()), whole.substr(0, size_t(bs)));
  EXPECT_TRUE(copy_on_write());

  ASSERT_EQ(unlink(".snap", "s2"), 0);
  ASSERT_EQ(sync(), 0);
  run_all();
  EXPECT_TRUE(slots().empty());
  EXPECT_FALSE(copy_on_write());
  EXPECT_EQ(devvp()->v_rdev->si_snapdata, nullptr);
  auto live = unmount_image();
  auto [rc, text] = ufstest::check(live, "--counts");
  EXPECT_EQ(rc, 0) << text;
  take_kout();
}

// A snapshot stays in use through a downgrade to read-only and the
// upgrade back.
TEST_P(ufs_snap, KeptAcrossReadOnlyAndBack) {
  int bs = fs_->fs_blksize;
  auto v = file_then_snapshot();
  const std::string &v1 = v[0], &v2 = v[1];
  uint32_t s1 = ino(".snap/s1");
  ASSERT_EQ(update({{"ro", ""}}), 0) << take_kout();
  EXPECT_FALSE(copy_on_write());
  EXPECT_EQ(devvp()->v_rdev->si_snapdata, nullptr);
  ASSERT_EQ(update({{"rw", ""}}), 0) << take_kout();
  EXPECT_TRUE(copy_on_write());
  EXPECT_EQ(slots(), std::vector<int32_t>{int32_t(s1)});
  ASSERT_EQ(write("f", 0, v2), 0);
  ASSERT_EQ(sync(), 0);
  auto got = read_range(".snap/s1", block_of("f", 0) * bs, bs);
  EXPECT_EQ(std::string(got.begin(), got.end()), v1);
  take_kout();
}

// Snapshots outlive a remount: a slot naming a plain file is dropped and
// the later ones move down; copy-on-write goes on, also when the hint list
// cannot be read.
TEST_P(ufs_snap, ActivatedAtMount) {
  int bs = fs_->fs_blksize;
  auto v = file_then_snapshot();
  const std::string &v1 = v[0], &v2 = v[1], &v3 = v[2];
  ASSERT_EQ(snapshot("/.snap/s2"), 0) << take_kout();
  int64_t blk = block_of("f", 0);
  uint32_t s1 = ino(".snap/s1"), s2 = ino(".snap/s2"), plain = ino("f");
  // Where the newest snapshot keeps its hint list.
  int64_t listsector;
  {
    struct vnode *sv = walk(mp, ".snap/s2");
    ASSERT_EQ(ufs_bmaparray(sv, volume_blocks(), &listsector, nullptr, nullptr, nullptr), 0);
    vput(sv);
  }
  auto image = unmount_image();
  superblock(image)->fs_snapinos[0] = int32_t(plain);
  superblock(image)->fs_snapinos[1] = int32_t(s1);
  superblock(image)->fs_snapinos[2] = int32_t(s2);
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "hint list unreadable" : "hint list read");
    auto img = image;
    test_disk *d;
    static int unit;
    std::string name = "md" + std::to_string(9000 + unit++);  // apart from mount_ufs's units
    d = disk(img, name.c_str());
    if (unreadable) d->fail_at = listsector * 512;
    ASSERT_EQ(mount(Options{}, &mp, 0, name.c_str(), &ufs_vfsconf), 0) << take_kout();
    disk_ = d;
    fs_ = VFSTOUFS(mp)->um_fs;
    std::string out = take_kout();
    EXPECT_NE(out.find("ffs_snapshot_mount: non-snapshot inode " + std::to_string(plain)), std::string::npos) << out;
    EXPECT_EQ(out.find("read_1 failed") != std::string::npos, unreadable) << out;
    enter_root();
    EXPECT_EQ(slots(), (std::vector<int32_t>{int32_t(s1), int32_t(s2)}));
    EXPECT_TRUE(copy_on_write());
    d->fail_at = -1;
    ASSERT_EQ(write("f", 0, unreadable ? v3 : v2), 0);
    ASSERT_EQ(sync(), 0);
    auto got = read_range(".snap/s2", blk * bs, bs);
    EXPECT_EQ(std::string(got.begin(), got.end()), v1);
    got = read_range(".snap/s1", blk * bs, bs);
    EXPECT_EQ(std::string(got.begin(), got.end()), v1);
    auto live = unmount_image();
    auto [rc, text] = ufstest::check(live);
    EXPECT_EQ(rc, 0) << text;
  }
  take_kout();
}

// An inode of an image, edited as the variant's dinode.
template <typename Edit>
void edit_inode(std::vector<uint8_t> &img, uint32_t ino, Edit edit) {
  struct fs *fs = superblock(img);
  uint8_t *at = img.data() + ino_to_fsba(fs, ino) * fs->fs_fragsize;
  if (fs_is_ufs2(fs))
    edit(reinterpret_cast<ufs2_dinode *>(at) + ino_to_fsbo(fs, ino));
  else
    edit(reinterpret_cast<ufs1_dinode *>(at) + ino_to_fsbo(fs, ino));
}

// Slots of a damaged volume that name no usable snapshot are dropped at
// mount, each with its reason, and the snapshots left still take their
// copies: a slot repeated, a snapshot turned into a directory, one whose
// link count is 0 (left on the volume, not freed through its markers), one
// shorter than the image.
TEST_P(ufs_snap, DamagedSlotsDroppedAtMount) {
  int bs = fs_->fs_blksize;
  auto v = file_then_snapshot();
  ASSERT_EQ(snapshot("/.snap/s2"), 0) << take_kout();
  int64_t blk = block_of("f", 0);
  int64_t image_bytes = volume_blocks() * bs;
  uint32_t s1 = ino(".snap/s1"), s2 = ino(".snap/s2");
  auto image = unmount_image();
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    std::string message;
    std::vector<int32_t> left;
  };
  std::string n1 = std::to_string(s1);
  std::vector<int32_t> both = {int32_t(s1), int32_t(s2)}, newest = {int32_t(s2)};
  const Case cases[] = {
      {"repeated",
       [&](auto &img) {
         superblock(img)->fs_snapinos[1] = int32_t(s1);
         superblock(img)->fs_snapinos[2] = int32_t(s2);
       },
       "duplicate snapshot inode " + n1, both},
      {"directory", [&](auto &img) { edit_inode(img, s1, [](auto *d) { d->di_mode = IFDIR | 0755; }); },
       "non-snapshot inode " + n1, newest},
      {"unlinked", [&](auto &img) { edit_inode(img, s1, [](auto *d) { d->di_nlink = 0; }); },
       "unlinked inode " + n1, newest},
      {"short", [&](auto &img) { edit_inode(img, s1, [&](auto *d) { d->di_size = uint64_t(image_bytes - bs); }); },
       "short snapshot inode " + n1, newest},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto img = image;
    c.damage(img);
    static int unit;
    std::string name = "md" + std::to_string(9100 + unit++);  // apart from mount_ufs's units
    disk_ = disk(img, name.c_str());
    ASSERT_EQ(mount(Options{}, &mp, 0, name.c_str(), &ufs_vfsconf), 0) << take_kout();
    fs_ = VFSTOUFS(mp)->um_fs;
    std::string out = take_kout();
    EXPECT_NE(out.find("ffs_snapshot_mount: " + c.message + "\n"), std::string::npos) << out;
    enter_root();
    EXPECT_EQ(slots(), c.left);
    EXPECT_TRUE(copy_on_write());
    ASSERT_EQ(write("f", 0, v[1]), 0);
    ASSERT_EQ(sync(), 0);
    auto got = read_range(".snap/s2", blk * bs, bs);
    EXPECT_EQ(std::string(got.begin(), got.end()), v[0]);
    EXPECT_EQ(unlink("", "f"), 0);
    ASSERT_EQ(sync(), 0);
    if (c.left == both) {
      got = read_range(".snap/s1", blk * bs, bs);
      EXPECT_EQ(std::string(got.begin(), got.end()), v[0]);
    }
    (void)unmount_image();
  }
  take_kout();
}

// Pointers of a damaged file reach the allocator and the snapshots: a
// block outside the volume freed while a snapshot is active is reported
// and claimed by no snapshot, and a negative pointer as the preference for
// the next block is ignored.
TEST_P(ufs_snap, DamagedPointersWithSnapshot) {
  int bs = fs_->fs_blksize;
  ASSERT_EQ(make("", "g", VREG), 0);
  ASSERT_EQ(write("g", 0, pattern('g', size_t(bs))), 0);
  ASSERT_EQ(make("", "h", VREG), 0);
  ASSERT_EQ(write("h", 0, pattern('h', size_t(bs))), 0);
  (void)file_then_snapshot();
  uint32_t g = ino("g"), h = ino("h"), s1 = ino(".snap/s1");
  bool wide = fs_is_ufs2(fs_);
  // Past the volume by a few blocks, and for the wide pointers far enough
  // past it that the block's byte offset does not fit 64 bits.
  std::vector<int64_t> outside = {fs_->fs_nfrags + 4 * fs_->fs_fpb};
  if (wide) outside.push_back(int64_t(1) << 55);
  auto image = unmount_image();
  for (int64_t bad : outside) {
    SCOPED_TRACE(bad);
    auto img = image;
    edit_inode(img, g, [&](auto *d) { d->di_db[0] = decltype(d->di_db[0])(bad); });
    edit_inode(img, h, [&](auto *d) { d->di_db[0] = -100; });
    remount(img);
    (void)take_kout();
    EXPECT_EQ(unlink("", "g"), 0);
    ASSERT_EQ(sync(), 0);
    std::string out = take_kout();
    EXPECT_NE(out.find("bad block " + std::to_string(bad) + ", ino " + std::to_string(g)), std::string::npos) << out;
    // The snapshot did not take the block as its copy.
    struct vnode *sv = walk(mp, ".snap/s1");
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(VTOI(sv)->i_number, s1);
    int64_t sector = -1;
    int error = ufs_bmaparray(sv, bad / fs_->fs_fpb, &sector, nullptr, nullptr, nullptr);
    EXPECT_FALSE(error == 0 && sector > 0 && dbtofsb(fs_, sector) == bad);
    vput(sv);
    EXPECT_EQ(write("h", bs, pattern('H', size_t(bs))), 0) << take_kout();
    ASSERT_EQ(sync(), 0);
    (void)unmount_image();
  }
  take_kout();
}

// Another thread makes files while the snapshot is taken: groups it
// changes after their first copy are copied again while writes are
// suspended, and the image still passes the checker, each file in it
// either as written or not yet written.
struct Writer {
  ufs_snap *test;
  struct mount *mp;
  int made = 0;
  bool stop = false, done = false;
};

class ufs_snap_busy : public ufs_snap {
 public:
  static void writer_main(void *arg) {
    auto *w = static_cast<Writer *>(arg);
    while (!w->stop && w->made < 60) {
      struct mount *wmp = w->mp;
      (void)vn_start_write(nullptr, &wmp, WS_WAIT);
      std::string name = "w" + std::to_string(w->made);
      if (w->test->make("", name, VREG) == 0) (void)w->test->write(name, 0, pattern('w', 6000));
      vn_finished_write(wmp);
      w->made++;
    }
    w->done = true;
    kthread_exit(0);
  }
};

TEST_P(ufs_snap_busy, TakenWhileAnotherWrites) {
  Writer w{this, mp};
  collectsnapstats = 1;
  struct proc *p;
  ASSERT_EQ(kthread_create(writer_main, &w, &p, 0, 0, "snapwriter"), 0);
  int error = snapshot("/.snap/s1");
  collectsnapstats = 0;
  ASSERT_EQ(error, 0) << take_kout();
  std::string out = take_kout();
  EXPECT_NE(out.find("suspended "), std::string::npos) << out;
  w.stop = true;
  while (!w.done) run_all();
  ASSERT_EQ(sync(), 0);
  auto image = image_of(".snap/s1");
  std::string dir = scratch();
  extract(image, dir);
  int seen = 0;
  for (int i = 0; i < w.made; ++i) {
    std::string got = host_file(dir + "/w" + std::to_string(i));
    if (got == "<absent>") continue;
    ++seen;
    EXPECT_TRUE(got.empty() || got == pattern('w', 6000)) << i;
  }
  EXPECT_LE(seen, w.made);
  (void)system(("rm -rf " + dir).c_str());
  auto live = unmount_image();
  auto [rc, text] = ufstest::check(live);
  EXPECT_EQ(rc, 0) << text;
}

// A file made after the first copy of its group and before writes are
// suspended: the snapshot, taken by another thread, is held at its first
// wait after that copy; the group is copied again in the final pass, the
// file is in the image and its block needs a copy again.
TEST_P(ufs_snap_busy, GroupChangedAfterFirstCopy) {
  struct Snapper {
    ufs_snap *test;
    int error = -1;
    bool done = false;
    static void main(void *arg) {
      auto *s = static_cast<Snapper *>(arg);
      s->error = s->test->snapshot("/.snap/s1");
      s->done = true;
      kthread_exit(0);
    }
  } snapper{this};
  auto release_all = [&] {
    std::vector<struct bio *> held;
    held.swap(disk_->held);
    for (struct bio *bp : held) {
      if (bp->bio_cmd == BIO_WRITE) memcpy(disk_->data.data() + bp->bio_offset, bp->bio_data, size_t(bp->bio_length));
      if (bp->bio_cmd == BIO_READ) memcpy(bp->bio_data, disk_->data.data() + bp->bio_offset, size_t(bp->bio_length));
      bp->bio_completed = bp->bio_length;
      g_io_deliver(bp, 0);
    }
  };
  struct ufsmount *ump = VFSTOUFS(mp);
  auto copied = [&] {
    return ump->um_activegroups != nullptr && isset(reinterpret_cast<uint8_t *>(ump->um_activegroups), 0);
  };
  collectsnapstats = 1;
  disk_->hold = true;
  struct proc *p;
  ASSERT_EQ(kthread_create(Snapper::main, &snapper, &p, 0, 0, "snapper"), 0);
  run_all();
  while (!snapper.done && !copied()) {
    ASSERT_FALSE(disk_->held.empty()) << "the snapshot waits for nothing held";
    release_all();
    run_all();
  }
  ASSERT_FALSE(snapper.done);
  struct mount *wmp = mp;
  ASSERT_EQ(vn_start_write(nullptr, &wmp, WS_WAIT), 0);
  disk_->hold = false;
  release_all();
  ASSERT_EQ(make("", "late", VREG), 0);
  ASSERT_EQ(write("late", 0, pattern('l', 5000)), 0);
  vn_finished_write(wmp);
  while (!snapper.done) run_all();
  collectsnapstats = 0;
  ASSERT_EQ(snapper.error, 0) << take_kout();
  std::string out = take_kout();
  EXPECT_NE(out.find("redo 1 of " + std::to_string(fs_->fs_ngroups)), std::string::npos) << out;
  ASSERT_EQ(sync(), 0);
  EXPECT_EQ(pointer(".snap/s1", block_of("late", 0)), 0);
  std::string dir = scratch();
  extract(image_of(".snap/s1"), dir);
  EXPECT_EQ(host_file(dir + "/late"), pattern('l', 5000));
  (void)system(("rm -rf " + dir).c_str());
}

// A request that finds the volume's writes suspended by someone else
// sleeps until they resume and then looks its name up again: a file made
// under that name in the meantime makes it EEXIST, otherwise it takes its
// snapshot.
TEST_P(ufs_snap_busy, WaitsForASuspendedVolume) {
  struct Snapper {
    ufs_snap *test;
    int error = -1;
    bool done = false;
    static void main(void *arg) {
      auto *s = static_cast<Snapper *>(arg);
      s->error = s->test->snapshot("/.snap/s1");
      s->done = true;
      kthread_exit(0);
    }
  };
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "the name is taken while it sleeps" : "the name stays free");
    Snapper snapper{this};
    ASSERT_EQ(vfs_write_suspend(mp), 0);
    struct proc *p;
    ASSERT_EQ(kthread_create(Snapper::main, &snapper, &p, 0, 0, "snapper"), 0);
    run_all();
    EXPECT_FALSE(snapper.done) << "the request did not wait for the suspension";
    EXPECT_EQ(ino(".snap/s1"), 0u) << "nothing is created while writes are suspended";
    vfs_write_resume(mp);
    // The request has been woken but has not run yet.
    if (taken) ASSERT_EQ(make(".snap", "s1", VREG), 0);
    while (!snapper.done) run_all();
    take_kout();
    EXPECT_EQ(mp->mnt_writeopcount, 0) << "every write the request started was finished";
    if (taken) {
      EXPECT_EQ(snapper.error, EEXIST);
      EXPECT_TRUE(slots().empty());
      ASSERT_EQ(unlink(".snap", "s1"), 0);
      continue;
    }
    ASSERT_EQ(snapper.error, 0);
    uint32_t made = ino(".snap/s1");
    ASSERT_NE(made, 0u);
    EXPECT_EQ(slots(), std::vector<int32_t>{int32_t(made)});
    EXPECT_TRUE(copy_on_write());
  }
  ASSERT_EQ(sync(), 0);
  auto [rc, text] = ufstest::check(unmount_image());
  EXPECT_EQ(rc, 0) << text;
}

// A crash at any point of taking a snapshot on a soft-updates volume
// leaves one whose checks after a crash hold (plain volumes write their
// maps lazily, and promise nothing then); the volume with the snapshot
// made whole passes the full check.
class ufs_snap_crash : public ufs_snap {};

TEST_P(ufs_snap_crash, CrashWhileTaken) {
  ASSERT_EQ(make("", "f", VREG), 0);
  ASSERT_EQ(write("f", 0, pattern('f', size_t(3 * fs_->fs_blksize))), 0);
  ASSERT_EQ(sync(), 0);
  std::vector<unsigned char> start = disk_->data;
  disk_->record = true;
  ASSERT_EQ(snapshot("/.snap/s1"), 0) << take_kout();
  ASSERT_EQ(write("f", 0, pattern('g', size_t(fs_->fs_blksize))), 0);
  ASSERT_EQ(sync(), 0);
  test_disk *d = disk_;
  auto live = unmount_image();
  d->record = false;
  size_t total = d->writes.size();
  ASSERT_GT(total, 4u);
  size_t step = std::max<size_t>(1, total / 40);
  for (size_t n = 0; n <= total; n += (n + step > total && n != total) ? total - n : step) {
    auto [rc, text] = ufstest::check(d->replay(start, n), "--crashed");
    EXPECT_EQ(rc, 0) << "after write " << n << " of " << total << ": " << text;
  }
  auto [rc, text] = ufstest::check(live, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

INSTANTIATE_TEST_SUITE_P(SoftUpdates, ufs_snap_crash,
                         ::testing::Values(SnapVolume{2, 4096, 512, true}, SnapVolume{1, 8192, 1024, true}),
                         [](const ::testing::TestParamInfo<SnapVolume> &i) {
                           return "ufs" + std::to_string(i.param.version);
                         });

INSTANTIATE_TEST_SUITE_P(Variants, ufs_snap_busy,
                         ::testing::Values(SnapVolume{2, 4096, 512, false}, SnapVolume{2, 8192, 1024, true}),
                         [](const ::testing::TestParamInfo<SnapVolume> &i) {
                           return std::string(i.param.softdep ? "softdep" : "plain");
                         });

INSTANTIATE_TEST_SUITE_P(Variants, ufs_snap,
                         ::testing::Values(SnapVolume{2, 4096, 512, false}, SnapVolume{1, 8192, 1024, false},
                                           SnapVolume{2, 8192, 1024, true}),
                         [](const ::testing::TestParamInfo<SnapVolume> &i) {
                           return "ufs" + std::to_string(i.param.version) + "_" + std::to_string(i.param.bsize) +
                                  (i.param.softdep ? "_softdep" : "");
                         });

}  // namespace
