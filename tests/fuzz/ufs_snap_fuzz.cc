// Fuzz target for the snapshot state of UFS volumes.
//
// Input: the volume from byte 0 on (bytes past the end read as zeros),
// holding snapshots: the superblock's list of snapshot inodes, each
// snapshot's inode and block pointers, and the newest snapshot's hint list.
// Each input is the memory of a memory disk, mounted read-write from its
// device node (which activates the snapshots and their copy-on-write), and
// changed with the kernel's own calls: /a overwritten
// and grown (its old blocks are copied into the snapshots), a new file
// written and removed, two files removed (their blocks are offered to the
// snapshots), then a sync and the unmount (tests/fuzz/fs_image_fuzz.h).
// After the unmount every malloc type and every zone holds what it held
// before the mount. A panic on damage the mount must stop on (a mangled
// directory, a map its summary contradicts) ends the libFuzzer build's
// process without a finding (fs_image_fuzz.h).
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main builds its seeds with the kernel itself (makefs volumes of both
// variants, mounted read-write, changed and snapshotted once or twice) and
// replays them, the corpus directory, and a fixed number of seeded
// mutations of each, most of them in the snapshot structures.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fs_image_fuzz.h"
#include "fuzz_replay.h"
#include "sys/fcntl.h"
#include "sys/buf.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

extern "C" {
int kern_readv(struct thread *td, int fd, struct uio *uio);
int kern_pwritev(struct thread *td, int fd, struct uio *uio, int64_t offset);
}

namespace {

constexpr size_t kCapacity = 4u << 20;  // the memory disk's size

// Writes len bytes of c at off of the file; 0 or the error.
int write_at(struct thread *td, const char *path, int64_t off, size_t len, char c) {
  if (int error = kern_open(td, path, SEG_SYS, O_RDWR, 0); error != 0) return error;
  int fd = td->td_retval[0];
  std::vector<char> data(len, c);
  for (size_t i = 0; i < len; i += 89) data[i] = static_cast<char>(c + i % 5);
  struct iovec iov = {data.data(), static_cast<uint32_t>(len)};
  struct uio uio = {&iov, 1, 0, static_cast<int32_t>(len), SEG_SYS, DIR_WRITE, td};
  int error = kern_pwritev(td, fd, &uio, off);
  (void)kern_close(td, fd);
  return error;
}

// Reads a file through to its end, at most 4 MiB.
void read_through(struct thread *td, const char *path) {
  if (kern_open(td, path, SEG_SYS, O_RDONLY, 0) != 0) return;
  int fd = td->td_retval[0];
  static char buf[16384];
  for (int64_t total = 0; total < (4 << 20);) {
    struct iovec iov = {buf, sizeof buf};
    struct uio uio = {&iov, 1, 0, static_cast<int32_t>(sizeof buf), SEG_SYS, DIR_READ, td};
    if (kern_readv(td, fd, &uio) != 0 || uio.remaining == static_cast<int32_t>(sizeof buf)) break;
    total += static_cast<int32_t>(sizeof buf) - uio.remaining;
    fsfuzz::seen.bytes_read += static_cast<uint32_t>(sizeof buf) - static_cast<uint32_t>(uio.remaining);
  }
  (void)kern_close(td, fd);
  fsfuzz::seen.files++;
}

// The changes on a volume with snapshots: the start of /a overwritten and
// its end grown (old blocks copied into the snapshots, new ones
// allocated), a new file written and removed, /d/f and /b removed (their
// blocks offered to the snapshots), /a read back. The snapshot files are
// not named: the last release of one whose damaged link count is 0 frees
// every block it names, and a block a damaged snapshot names twice, freed
// twice, stops the system by design.
void change_snapshotted(struct mount *) {
  struct thread *td = fsfuzz::env(kCapacity).td();
  auto done = [](int error) {
    if (error == 0) fsfuzz::seen.changes++;
  };
  done(write_at(td, "/a", 0, 8192, 'w'));
  done(write_at(td, "/a", 20000, 5000, 'e'));
  const char *fresh = "/new";
  if (kern_open(td, fresh, SEG_SYS, O_RDWR | O_CREAT, 0644) == 0) {
    (void)kern_close(td, td->td_retval[0]);
    done(write_at(td, fresh, 0, 30000, 'n'));
    done(kern_unlink(td, fresh, SEG_SYS));
  }
  done(kern_unlink(td, "/d/f", SEG_SYS));
  done(kern_unlink(td, "/b", SEG_SYS));
  read_through(td, "/a");
}

void run(const uint8_t *data, size_t size) {
  fsfuzz::image_env &e = fsfuzz::env(kCapacity);
  e.before_walk = change_snapshotted;
  e.walking = false;
  e.run(data, size, {}, 0, &ufs_vfsconf, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

// A byte range of a seed whose mutation reaches the snapshot state, and the
// width of the words in it (4 or 8).
struct hot_range {
  size_t at, len, word;
};
struct seed {
  fuzz::Input bytes;
  std::vector<hot_range> hot;
};

// Takes a snapshot as the mount command asks for one: an update of the
// mount with the snapshot flag, "from" naming the file.
int snapshot(struct mount *mp, const char *path) {
  struct thread *td = fsfuzz::env(kCapacity).td();
  char from[] = "from";
  struct iovec iov[2] = {{from, sizeof from}, {const_cast<char *>(path), static_cast<uint32_t>(strlen(path) + 1)}};
  struct uio uio = {};
  uio.vectors = iov;
  uio.vector_count = 2;
  uio.space = SEG_SYS;
  if (int error = vfs_buildopts(&uio, &mp->mnt_optnew); error != 0) return error;
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_UPDATE | MF_SNAPSHOT;
  MNT_IUNLOCK(mp);
  int error = VFS_MOUNT(mp, td);
  MNT_ILOCK(mp);
  mp->mnt_flag &= ~(MF_UPDATE | MF_SNAPSHOT);
  MNT_IUNLOCK(mp);
  vfs_freeopts(mp->mnt_optnew);
  mp->mnt_optnew = nullptr;
  return error;
}

// Where a snapshot's state lies on the volume: its inode, its indirect
// blocks and the block of its hint list.
void locate(struct mount *mp, const char *path, std::vector<hot_range> &hot) {
  struct thread *td = fsfuzz::env(kCapacity).td();
  struct vnode *vp = nullptr;
  if (kern_open(td, path, SEG_SYS, O_RDONLY, 0) != 0) return;
  int fd = td->td_retval[0];
  struct file *fp = nullptr;
  if (getvnode(td->td_proc->p_fd, fd, &fp) == 0) vp = fp->f_vp;
  if (vp != nullptr) {
    struct inode *ip = VTOI(vp);
    struct fs *fs = ip->i_fs;
    bool wide = fs_is_ufs2(fs);
    size_t word = wide ? 8 : 4;
    size_t fsize = static_cast<size_t>(fs->fs_fragsize), bsize = static_cast<size_t>(fs->fs_blksize);
    size_t dinode = wide ? sizeof(struct ufs2_dinode) : sizeof(struct ufs1_dinode);
    hot.push_back({static_cast<size_t>(ino_to_fsba(fs, ip->i_number)) * fsize +
                       static_cast<size_t>(ino_to_fsbo(fs, ip->i_number)) * dinode,
                   dinode, word});
    for (int i = 0; i < UFS_NIADDR; i++)
      if (int64_t b = DIP_IB(ip, i); b > 0) hot.push_back({static_cast<size_t>(b) * fsize, bsize, word});
    int64_t sector = 0;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY, td);
    if (ufs_bmaparray(vp, howmany(fs->fs_nfrags, fs->fs_fpb), &sector, nullptr, nullptr, nullptr) == 0 && sector > 0)
      hot.push_back({static_cast<size_t>(sector) * DEV_BSIZE, bsize, 8});
    (void)VOP_UNLOCK(vp, 0, td);
    fdrop(fp, td);
  }
  (void)kern_close(td, fd);
  (void)mp;
}

// Volumes of both variants with files of direct and indirect blocks, a
// directory and one or two snapshots, the second taken after a change.
std::vector<seed> snapshot_seeds() {
  std::vector<seed> out;
  if (std::system("command -v makefs >/dev/null") != 0) return out;
  char tmpl[] = "/tmp/ufs_snap_fuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return out;
  std::string dir = tmpl;
  std::string tree = "mkdir -p " + dir + "/t/d && head -c 20000 /dev/zero | tr '\\0' a > " + dir +
                     "/t/a && echo b > " + dir + "/t/b && head -c 90000 /dev/zero | tr '\\0' f > " + dir + "/t/d/f";
  if (std::system(tree.c_str()) != 0) return out;
  fsfuzz::image_env &e = fsfuzz::env(kCapacity);
  struct thread *td = e.td();
  constexpr int kKib = 1024;
  for (auto [version, bsize, fsize] : {std::tuple{2, 4096, 512}, std::tuple{1, 8192, 1024}}) {
    std::string img = dir + "/u.img";
    std::string cmd = "rm -f " + img + " && makefs -t ffs -o version=" + std::to_string(version) +
                      ",bsize=" + std::to_string(bsize) + ",fsize=" + std::to_string(fsize) + " -s " +
                      std::to_string(kKib) + "k -f 32 " + img + " " + dir + "/t >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) continue;
    fuzz::Input base = fuzz::read_file(img);
    if (base.empty()) continue;
    for (int snapshots : {1, 2}) {
      e.walking = false;
      seed s;
      int taken = 0;
      e.before_walk = [&](struct mount *mp) {
        if (kern_mkdir(td, "/.snap", SEG_SYS, 0755) != 0) return;
        if (snapshot(mp, "/.snap/s1") == 0) taken++;
        if (snapshots == 2) {
          (void)write_at(td, "/a", 4096, 4096, 'x');
          (void)kern_unlink(td, "/b", SEG_SYS);
          if (snapshot(mp, "/.snap/s2") == 0) taken++;
        }
        // The slots where the unmount writes the superblock.
        int64_t sblock = 0;
        (void)ffs_sblockloc_corrected(VFSTOUFS(mp)->um_fs, &sblock);
        s.hot.push_back({static_cast<size_t>(sblock) + offsetof(struct fs, fs_snapinos), 4 * FSMAXSNAP, 4});
        locate(mp, "/.snap/s1", s.hot);
        if (snapshots == 2) locate(mp, "/.snap/s2", s.hot);
      };
      e.run(base.data(), base.size(), {}, 0, &ufs_vfsconf, base.data(), base.size());
      e.before_walk = nullptr;
      if (taken != snapshots) {
        fprintf(stderr, "ufs_snap_fuzz: UFS%d volume: %d of %d snapshots taken\n", version, taken, snapshots);
        continue;
      }
      s.bytes = e.bytes(base.size());
      out.push_back(std::move(s));
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return out;
}

// Values a mutated word takes: empty, the two marker pointers, the root's
// inode, small and large numbers, all ones, the word beside it.
uint64_t word_value(const fuzz::Input &s, size_t at, size_t word, uint32_t &x) {
  switch (fuzz::next(x) % 8) {
    case 0: return 0;
    case 1: return 1 + fuzz::next(x) % 2;
    case 2: return 2;
    case 3: return fuzz::next(x) % 4096;
    case 4: return ~uint64_t{0};
    case 5: return uint64_t{fuzz::next(x)} << 32 | fuzz::next(x);
    default: {
      // A neighbour's value: a slot or pointer repeated.
      size_t from = fuzz::next(x) % 2 ? at + word : (at >= word ? at - word : at + word);
      uint64_t v = 0;
      if (from + word <= s.size()) memcpy(&v, s.data() + from, word);
      return v;
    }
  }
}

// One to six edits of the snapshot structures, each a whole word (slot,
// pointer, count) or a bit. The rest of the volume stays as the kernel
// left it: a group map or directory damaged on a writable mount stops the
// system by design, and the read-only image target covers those readers.
fuzz::Input mutate(const seed &sd, uint32_t &x) {
  fuzz::Input s = sd.bytes;
  int n = 1 + static_cast<int>(fuzz::next(x) % 6);
  for (int i = 0; i < n && !sd.hot.empty(); i++) {
    const hot_range &r = sd.hot[fuzz::next(x) % sd.hot.size()];
    // Most edits near the range's start, where the slots in use, the
    // first pointers and the hint list's count and first entries are.
    size_t span = fuzz::next(x) % 2 ? r.len : std::min<size_t>(r.len, 16 * r.word);
    size_t at = r.at + (fuzz::next(x) % (span / r.word)) * r.word;
    if (at + r.word > s.size()) continue;
    if (fuzz::next(x) % 4 == 0) {
      s[at + fuzz::next(x) % r.word] ^= static_cast<uint8_t>(1u << (fuzz::next(x) % 8));
    } else {
      uint64_t v = word_value(s, at, r.word, x);
      memcpy(s.data() + at, &v, r.word);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  // ufs_snap_fuzz [mutations per seed] [corpus directory] [--write]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  std::vector<seed> seeds = snapshot_seeds();
  if (seeds.empty()) {
    printf("ufs_snap_fuzz: no seed volume could be made (makefs missing?)\n");
    return 1;
  }
  if (argc > 3 && std::string(argv[3]) == "--write") {
    std::vector<fuzz::Input> bytes;
    for (const seed &s : seeds) bytes.push_back(s.bytes);
    fuzz::write_seeds(argv[2], bytes);
  }
  std::vector<fuzz::Input> corpus;
  if (argc > 2) fuzz::read_corpus(argv[2], corpus, true);
  for (const fuzz::Input &c : corpus) run(c.data(), c.size());
  const char *last = getenv("UFS_SNAP_FUZZ_LAST");  // a directory
  uint32_t x = fuzz::kSeed;
  for (const seed &s : seeds) {
    run(s.bytes.data(), s.bytes.size());
    for (uint32_t i = 0; i < rounds; i++) {
      fuzz::Input m = mutate(s, x);
      // A panic leaves no finding behind: the input about to run is kept
      // on request.
      if (last != nullptr) fuzz::write_seeds(last, {m});
      run(m.data(), m.size());
    }
  }
  printf("ufs_snap_fuzz: %zu seeds, %u mutations each, %zu corpus files; %u mounted, %u files read, %u changes made\n",
         seeds.size(), rounds, corpus.size(), fsfuzz::seen.mounted, fsfuzz::seen.files, fsfuzz::seen.changes);
  return 0;
}
#endif
