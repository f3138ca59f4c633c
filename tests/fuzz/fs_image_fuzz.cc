#include "fs_image_fuzz.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>

#include "dev/md/md.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "kern/kstat.h"
#include "kmem_hooks.h"
#include "support/user_memory.h"
#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/uma_int.h"

extern struct g_class g_md_class;
extern "C" {
void syncer_wheel_init(void *);
int kern_readv(struct thread *td, int fd, struct uio *uio);
int kern_writev(struct thread *td, int fd, struct uio *uio);
int kern_preadv(struct thread *td, int fd, struct uio *uio, int64_t offset);
}

namespace fsfuzz {

tally seen;

namespace {

// Bounds of one walk.
constexpr size_t kMaxDirs = 64;
constexpr size_t kMaxEntries = 1024;        // names visited in all
constexpr int kListingRounds = 64;          // getdirentries calls per directory
constexpr uint32_t kListing = 4096;         // bytes each may return
constexpr int64_t kMaxRead = 256 * 1024;    // bytes read of each file
constexpr uint32_t kListingAt = 0x10000;    // user address of the listing buffer

const uint8_t *cur_input;
size_t cur_input_len;
bool writable_up;  // run's read-write mount of the input is up
uint64_t runs;     // calls of run in this process

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "fs image fuzz: %s; input (%zu bytes) in fs_image_fuzz.crash\n", what.c_str(), cur_input_len);
  if (FILE *f = fopen("fs_image_fuzz.crash", "wb")) {
    fwrite(cur_input, 1, cur_input_len, f);
    fclose(f);
  }
  abort();
}

// Items in use of every zone the allocator's own kegs do not make.
struct zone_use {
  const uma_zone *zone;
  int64_t used;
  bool operator==(const zone_use &) const = default;
};
std::vector<zone_use> *zones_seen;
void count_zone(uma_zone_t z) {
  if (z->keg->flags & ZONE_INTERNAL) return;
  uint64_t allocs = 0, frees = 0;
  uma_zone_sumstat(z, nullptr, &allocs, &frees);
  zones_seen->push_back({z, static_cast<int64_t>(allocs - frees)});
}
std::vector<zone_use> zones() {
  std::vector<zone_use> out;
  zones_seen = &out;
  zone_foreach(count_zone);
  zones_seen = nullptr;
  return out;
}

struct held {
  std::vector<kmem::holding> memory;
  std::vector<zone_use> zones;
  int files;
};
held now() { return {kmem::holdings(), zones(), openfiles}; }

// Names the first difference between two accounts.
void compare(const held &before, const held &after) {
  if (after.files != before.files) die("files left open after the unmount");
  for (size_t i = 0; i < before.zones.size() && i < after.zones.size(); i++)
    if (!(before.zones[i] == after.zones[i]))
      die(std::string("zone \"") + before.zones[i].zone->name + "\" has " +
          std::to_string(after.zones[i].used - before.zones[i].used) + " items more in use after the unmount");
  if (before.zones.size() != after.zones.size()) die("zones made or destroyed by a mount");
  if (after.memory == before.memory) return;
  std::string what = "malloc memory not given back after the unmount:";
  for (const kmem::holding &a : after.memory) {
    int64_t blocks = 0, bytes = 0;
    for (const kmem::holding &b : before.memory)
      if (b.type == a.type) blocks = b.blocks, bytes = b.bytes;
    if (a.blocks != blocks || a.bytes != bytes)
      what += std::string(" ") + a.type->short_name + " " + std::to_string(a.blocks - blocks) + " blocks " +
              std::to_string(a.bytes - bytes) + " bytes";
  }
  die(what);
}

std::string join(const std::string &dir, const std::string &name) { return dir == "/" ? "/" + name : dir + "/" + name; }

}  // namespace

void image_env::start(size_t capacity) {
  SetUp();
  // The kernel's seconds move, a hundred times faster than the host's: a
  // wait bounded by time (soft updates' cleanup inside a snapshot's
  // copy-on-write may not sleep and waits for its deadline, 2 s, on each
  // allocation that finds the volume full) ends, as on a board, where
  // nothing else runs meanwhile to make it worth waiting.
  static const bool clock_runs = [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        time_second = time_second + 1;
      }
    }).detach();
    return true;
  }();
  (void)clock_runs;
  syncer_wheel_init(nullptr);  // delayed writes go on the syncer's wheel
  // The ACL records' zone, which start-up makes: a volume that asks for
  // ACLs checks access through them.
  if (acl_zone == nullptr) aclinit(nullptr);
  if (vfs_register(&msdosfs_vfsconf) != 0) die("msdosfs does not register");
  if (load(&g_md_class) != 0) die("the memory-disk class does not load");
  maxfiles = maxfilesperproc = 1500;
  mbnambuf_init();  // the long-name assembly buffer, made once by the first FAT lookup
  memory_ = new std::vector<uint8_t>((capacity + 511) / 512 * 512, 0);
  md_preloaded(memory_->data(), memory_->size());
  run_all();
  unit_ = "md0";
  // The listing buffer's user memory loads the board, whose fault handler
  // takes the host's fatal signals for a booted kernel's traps; this kernel
  // has none, so the handler would end the process on a fault with no
  // report and no saved input. The handlers from before (the sanitizer's,
  // which lets the fuzzer keep the input) take them back.
  constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
  struct sigaction before[std::size(kFatal)];
  stack_t stack_before;
  for (size_t i = 0; i < std::size(kFatal); i++) sigaction(kFatal[i], nullptr, &before[i]);
  sigaltstack(nullptr, &stack_before);
  um_ = new user_memory(kListing, kListingAt, td());
  for (size_t i = 0; i < std::size(kFatal); i++) sigaction(kFatal[i], &before[i], nullptr);
  sigaltstack(&stack_before, nullptr);
  // The unit's device node gets its vnode at the first lookup, and devfs
  // keeps it: a mount of the empty unit (refused) makes it before anything
  // is counted.
  struct mount *mp = nullptr;
  if (mount({}, &mp, MF_READ_ONLY, unit_.c_str()) == 0) unmount(mp);
  run_all();
  (void)vn_lock(devroot, LK_EXCLUSIVE | LK_RETRY, td());
  devvp_ = lookup(devroot, unit_);
  (void)VOP_UNLOCK(devroot, 0, td());
  if (devvp_ == nullptr) die("the unit has no device node");
  (void)VOP_UNLOCK(devvp_, 0, td());
}

std::vector<std::string> image_env::list(const std::string &dir) {
  std::vector<std::string> names;
  if (kern_open(td(), dir.c_str(), SEG_SYS, O_RDONLY, 0) != 0) return names;
  int fd = td()->td_retval[0];
  for (int round = 0; round < kListingRounds; round++) {
    uint32_t base = 0;
    if (kern_getdirentries(td(), fd, static_cast<char *>(um_->ua(0)), kListing, &base) != 0) break;
    int n = td()->td_retval[0];
    if (n == 0) break;
    if (n < 0 || static_cast<uint32_t>(n) > kListing) die("getdirentries returned more than the buffer holds");
    const unsigned char *buf = um_->bytes();
    for (int off = 0; off < n;) {
      uint16_t reclen;
      memcpy(&reclen, buf + off + 4, 2);
      uint8_t namlen = buf[off + 7];
      if (n - off < 8 || reclen < 8 + namlen + 1 || reclen % 4 != 0 || reclen > n - off)
        die("a directory record runs outside what getdirentries returned");
      names.emplace_back(reinterpret_cast<const char *>(buf + off + 8), namlen);
      off += reclen;
    }
  }
  if (kern_close(td(), fd) != 0) die("a directory's descriptor does not close");
  seen.dirs++;
  return names;
}

void image_env::read_file(const std::string &path) {
  if (kern_open(td(), path.c_str(), SEG_SYS, O_RDONLY, 0) != 0) return;
  int fd = td()->td_retval[0];
  static char buf[16384];
  int64_t total = 0;
  while (total < kMaxRead) {
    struct iovec iov = {buf, sizeof buf};
    struct uio uio = {&iov, 1, 0, static_cast<int32_t>(sizeof buf), SEG_SYS, DIR_READ, td()};
    if (kern_readv(td(), fd, &uio) != 0) break;
    int32_t n = static_cast<int32_t>(sizeof buf) - uio.remaining;
    if (n <= 0) break;
    total += n;
  }
  seen.bytes_read += static_cast<uint32_t>(total);
  // The last bytes the status gives, read at their offset.
  kstat sb;
  if (kern_fstat(td(), fd, kstat_of(&sb)) == 0 && sb.st_size > 0) {
    struct iovec iov = {buf, 512};
    struct uio uio = {&iov, 1, 0, 512, SEG_SYS, DIR_READ, td()};
    (void)kern_preadv(td(), fd, &uio, sb.st_size > 512 ? sb.st_size - 512 : 0);
  }
  if (kern_close(td(), fd) != 0) die("a file's descriptor does not close");
  seen.files++;
}

void image_env::visit(const std::string &path, std::vector<std::string> &files, std::vector<std::string> &dirs) {
  kstat sb;
  seen.entries++;
  if (kern_lstat(td(), path.c_str(), SEG_SYS, kstat_of(&sb)) != 0) return;
  switch (sb.st_mode & S_IFMT) {
    case S_IFDIR:
      if (dirs.size() < kMaxDirs) dirs.push_back(path);
      break;
    case S_IFREG:
      files.push_back(path);
      read_file(path);
      break;
    case S_IFLNK: {
      char target[1024];
      (void)kern_readlink(td(), path.c_str(), SEG_SYS, target, SEG_SYS, sizeof target);
      (void)kern_stat(td(), path.c_str(), SEG_SYS, kstat_of(&sb));
      read_file(path);
      seen.links++;
      break;
    }
    default: break;
  }
}

void image_env::walk(bool writable) {
  std::vector<std::string> dirs = {"/"}, files;
  size_t entries = 0;
  for (size_t i = 0; i < dirs.size(); i++) {
    const std::string dir = dirs[i];
    for (const std::string &name : list(dir)) {
      if (name == "." || name == "..") continue;
      if (entries++ >= kMaxEntries) break;
      std::string path = join(dir, name);
      visit(path, files, dirs);
      // The same name looked up another way: folded to upper case (FAT
      // names match either way), and through the directory's "..".
      std::string upper = name;
      for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      kstat sb;
      if (upper != name) (void)kern_lstat(td(), join(dir, upper).c_str(), SEG_SYS, kstat_of(&sb));
      if (dir != "/") (void)kern_lstat(td(), (dir + "/../" + name).c_str(), SEG_SYS, kstat_of(&sb));
    }
    kstat sb;
    (void)kern_stat(td(), join(dir, "no such name").c_str(), SEG_SYS, kstat_of(&sb));
  }
  if (writable) change(files, dirs);
}

void image_env::change(const std::vector<std::string> &files, const std::vector<std::string> &dirs) {
  static char data[5000];
  for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<char>('a' + i % 26);
  auto write_to = [&](int fd, size_t len) {
    struct iovec iov = {data, static_cast<uint32_t>(len)};
    struct uio uio = {&iov, 1, 0, static_cast<int32_t>(len), SEG_SYS, DIR_WRITE, td()};
    return kern_writev(td(), fd, &uio);
  };
  static const bool trace = getenv("FS_FUZZ_TRACE") != nullptr;
  auto done = [&](int error) {
    if (trace) fprintf(stderr, "change %u: error %d\n", seen.changes, error);
    if (error == 0) seen.changes++;
    return error;
  };
  // A new file: written, cut short, closed.
  const char *fresh = "/a new file of the fuzzer.text";
  if (done(kern_open(td(), fresh, SEG_SYS, O_RDWR | O_CREAT, 0644)) == 0) {
    int fd = td()->td_retval[0];
    (void)done(write_to(fd, sizeof data));
    (void)done(kern_ftruncate(td(), fd, 3000));
    if (kern_close(td(), fd) != 0) die("a new file's descriptor does not close");
  }
  // The first file the walk found: grown at its end, then moved into the
  // first directory under a new name.
  if (!files.empty()) {
    if (done(kern_open(td(), files[0].c_str(), SEG_SYS, O_RDWR, 0)) == 0) {
      int fd = td()->td_retval[0];
      if (kern_lseek(td(), fd, 0, SEEK_END) == 0) (void)done(write_to(fd, 700));
      if (kern_close(td(), fd) != 0) die("a file's descriptor does not close");
    }
    std::string to = join(dirs.size() > 1 ? dirs[1] : "/", "RENAMED.FUZ");
    (void)done(kern_rename(td(), files[0].c_str(), to.c_str(), SEG_SYS));
  }
  if (files.size() > 1) (void)done(kern_unlink(td(), files[1].c_str(), SEG_SYS));
  // A new directory, and the last directory found moved into it.
  const char *made = "/new directory.d";
  if (done(kern_mkdir(td(), made, SEG_SYS, 0755)) == 0) {
    if (dirs.size() > 1) (void)done(kern_rename(td(), dirs.back().c_str(), join(made, "moved").c_str(), SEG_SYS));
    (void)list(made);
  }
  (void)list("/");
  (void)done(kern_unlink(td(), fresh, SEG_SYS));
  (void)done(kern_rmdir(td(), made, SEG_SYS));
}

void image_env::run(const uint8_t *image, size_t len, const Options &opts, uint32_t mflags, struct vfsconf *vfc,
                    const uint8_t *input, size_t input_len) {
  cur_input = input;
  cur_input_len = input_len;
  // A type's first mount makes what the type keeps for good (UFS its item
  // zones): a mount of the empty unit, refused, makes it before anything
  // is counted.
  static std::set<struct vfsconf *> primed;
  if (vfc != nullptr && primed.insert(vfc).second) {
    // Registered as at start-up, so that the type's start-up routine has
    // made its tables (UFS: the soft-update dependency hashes a mount of a
    // volume marked for soft updates looks in).
    int error = vfs_register(vfc);
    if (error != 0 && error != EEXIST) die("a file-system type does not register");
    if (used_ > 0) memset(memory_->data(), 0, used_);
    used_ = 0;
    struct mount *mp = nullptr;
    if (mount({}, &mp, MF_READ_ONLY, unit_.c_str(), vfc) == 0) unmount(mp);
    run_all();
  }
  runs++;
  (void)take_kout();  // the kernel's messages of the last input
  size_t n = len < memory_->size() ? len : memory_->size();
  if (n > 0) memcpy(memory_->data(), image, n);
  if (used_ > n) memset(memory_->data() + n, 0, used_ - n);
  used_ = n;

  held before = now();
  struct mount *mp = nullptr;
  writable_up = (mflags & MF_READ_ONLY) == 0;
  if (mount(opts, &mp, mflags, unit_.c_str(), vfc) == 0) {
    seen.mounted++;
    struct vnode *root = nullptr;
    if (VFS_ROOT(mp, LK_EXCLUSIVE, &root, td()) == 0) {
      (void)VOP_UNLOCK(root, 0, td());
      struct filedesc *fdp = td()->td_proc->p_fd;
      struct vnode *cdir = fdp->fd_curdir, *rdir = fdp->fd_rootdir;
      fdp->fd_curdir = root;
      fdp->fd_rootdir = root;
      if (before_walk) before_walk(mp);
      if (walking) walk((mflags & MF_READ_ONLY) == 0);
      fdp->fd_curdir = cdir;
      fdp->fd_rootdir = rdir;
      vrele(root);
    }
    if (vfs_busy(mp, 0, nullptr, td()) != 0) die("the mount cannot be busied for its unmount");
    if ((mflags & MF_READ_ONLY) == 0) (void)VFS_SYNC(mp, MNT_WAIT, td());
    int error = VFS_UNMOUNT(mp, 0, td());
    if (error != 0) die("the unmount is refused (error " + std::to_string(error) + ")");
    vfs_mount_destroy(mp, td());
  }
  writable_up = false;
  run_all();  // the device's consumer is withered by the storage framework's thread
  compare(before, now());
  // Nothing of the volume stays cached on the device, not even a buffer
  // whose write the disk refused (a block past the end of the unit): the
  // next image's mount would write it again.
  if (devvp_->v_bufobj.bo_dirty.bv_cnt != 0 || devvp_->v_bufobj.bo_clean.bv_cnt != 0)
    die("the unmount left " + std::to_string(devvp_->v_bufobj.bo_dirty.bv_cnt) + " dirty and " +
        std::to_string(devvp_->v_bufobj.bo_clean.bv_cnt) + " clean buffers on the device");
}

const char *const damage_panics[] = {
    "ufs_dirbad: ",
    "ffs_blkfree: freeing free ",
    "ffs_freefile: freeing free inode",
    "ffs_valloc: dup alloc",
    "ffs_alloccg: map corrupted",
    "ffs_alloccg: block not in map",
    "ffs_nodealloccg: map corrupted",
    "ffs_nodealloccg: block not in map",
    "ffs_clusteralloc: map mismatch",
    "ffs_clusteralloc: lost block",
    "ffs_clusteralloc: allocated out of group",
    // An inode claiming the size 2^64 - 1 meets soft updates' mark for "no
    // size saved" when its block is written.
    "handle_written_inodeblock: bad size",
    nullptr,
};

image_env &env(size_t capacity) {
  static image_env *e = [capacity] {
    auto *p = new image_env;
    p->start(capacity);
    return p;
  }();
  return *e;
}

}  // namespace fsfuzz

namespace {

// Whether this process is the inner step of libFuzzer's merge (the first
// pass of fork mode over the corpus, or -merge=1), which its parent started
// with -merge_inner=.
bool merge_step() {
  FILE *f = fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return false;
  std::string arg;
  bool found = false;
  for (int c; !found && (c = fgetc(f)) != EOF;) {
    if (c != '\0') {
      arg += static_cast<char>(c);
      continue;
    }
    found = arg.rfind("-merge_inner=", 0) == 0;
    arg.clear();
  }
  fclose(f);
  return found;
}

}  // namespace

// The kernel's panic, in a target linked with --wrap=panic
// (fs_image_fuzz.h); elsewhere nothing calls this.
extern "C" [[noreturn]] void __wrap_panic(const char *fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (fsfuzz::writable_up)
    for (const char *const *d = fsfuzz::damage_panics; *d != nullptr; d++)
      if (strncmp(msg, *d, strlen(*d)) == 0) {
        fprintf(stderr, "fs image fuzz: the volume's damage stopped the kernel: panic: %s\n", msg);
        // The inputs this process ran, which a process ended here cannot
        // report to the fuzzer: added to the file FUZZ_EXEC_TALLY names.
        if (const char *tally = getenv("FUZZ_EXEC_TALLY"))
          if (FILE *f = fopen(tally, "a")) {
            fprintf(f, "%lu\n", static_cast<unsigned long>(fsfuzz::runs));
            fclose(f);
          }
        // A merge step that ended with status 0 would tell its parent that
        // it had run every input, and the inputs after this one would be
        // left out of the corpus: a failed step makes the parent go on
        // with a new one from the next input, and this input, which adds
        // nothing a job could run, is left out alone.
        _exit(merge_step() ? 1 : 0);
      }
  // Any other panic is a finding: the fuzzer keeps the input that caused
  // it only for a process that dies of a signal.
  fprintf(stderr, "panic: %s\n", msg);
  abort();
}
