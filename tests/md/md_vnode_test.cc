// File-backed memory disks over files of a mounted ISO 9660 volume (written
// by xorriso): a plain image and a compressed one written by
// images/compress-image, attached through "mdctl" with the path in user
// memory, read back equal to the original, mounted, and read through the
// unit's device node. Writes go to a file of the test file system
// (tests/kern/testfs), which takes them. Each unit's thread is a kernel
// process the driver makes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cd9660_image.h"
#include "dev/md/md.h"
#include "iso_fixture.h"
#include "md_image.h"
#include "support/user_memory.h"
#include "testfs/testfs.h"
#include "sys/conf.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "support/host_file.h"

extern struct g_class g_md_class;
extern "C" int kern_preadv(struct thread *td, int fd, struct uio *uio, int64_t offset);

namespace {

struct g_class user = test_class("MDFUSER");

// The volume's files.
struct Files {
  std::vector<uint8_t> outer;  // the volume
  std::vector<uint8_t> inner;  // inner.iso: an image holding etc/motd
  std::string motd;
  std::vector<uint8_t> corrupt_data;  // corrupt.cmp holds it, chunk 1 spoilt
};

Files &files() {
  static Files f;
  return f;
}

std::vector<uint8_t> slurp(const std::string &path) {
  return hostfile::read(path);
}

void write(const std::string &path, const std::vector<uint8_t> &v) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(v.data()), long(v.size()));
}

class MdFile : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    if (!isotest::have_xorriso()) return;
    Files &f = files();
    for (int i = 0; i < 20000; i++) f.motd += "line " + std::to_string(i) + "\n";
    f.inner = isotest::xorriso_image({"-R"}, [&](const std::string &d) {
      ::mkdir((d + "/etc").c_str(), 0755);
      std::ofstream(d + "/etc/motd") << f.motd;
    });
    f.corrupt_data = mdimage::pattern(3 * 65536);
    std::vector<uint8_t> corrupt = mdimage::pack(f.corrupt_data);
    uint32_t at1 = mdimage::get32(corrupt.data() + 16);
    for (int i = 0; i < 6; i++) corrupt[at1 + i] = 0xff;
    std::vector<uint8_t> bad;
    mdimage::put32(bad, 0, 65537);
    mdimage::put32(bad, 4, 0);
    bad.resize(4096);
    f.outer = isotest::xorriso_image({"-R"}, [&](const std::string &d) {
      write(d + "/inner.iso", f.inner);
      std::string cmd = std::string(HALVERN_SOURCE_DIR "/images/compress-image ") + d + "/inner.iso " + d + "/inner.cmp";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
      write(d + "/corrupt.cmp", corrupt);
      write(d + "/bad.cmp", bad);
      ::mkdir((d + "/dir").c_str(), 0755);
    });
  }

  void SetUp() override {
    IsoMount::SetUp();
    static bool once = [this] {
      EXPECT_EQ(load(&g_md_class), 0);
      EXPECT_EQ(load(&user), 0);
      return true;
    }();
    (void)once;
    maxfiles = maxfilesperproc = 1500;
    if (files().outer.empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
    disk(files().outer, "cd0");
    ASSERT_EQ(mount({}, &mp_, MF_READ_ONLY, "cd0"), 0);
    ASSERT_EQ(VFS_ROOT(mp_, LK_EXCLUSIVE, &root_, curthread), 0);
    (void)VOP_UNLOCK(root_, 0, curthread);
    saved_fd_ = main_.p.p_fd;
    main_.p.p_fd = fdinit(nullptr);
    vref(root_);
    main_.p.p_fd->fd_curdir = root_;
    main_.p.p_fd->fd_rootdir = root_;
    saved_pmap_ = PCPU_GET(curpmap);
    um_ = std::make_unique<user_memory>(8192, 0x10000, &main_.td);
    // The credential of the requests' caller, which units hold references
    // to.
    cred_ = crget();
  }

  void TearDown() override {
    if (mp_ != nullptr) {
      for (;;) {
        md_ioctl l = {};
        ASSERT_EQ(ctl(MDIOCLIST, &l), 0);
        if (l.md_pad[0] == 0) break;
        md_ioctl d = {};
        d.md_unit = static_cast<uint32_t>(l.md_pad[1]);
        ASSERT_EQ(ctl(MDIOCDETACH, &d), 0) << "unit " << l.md_pad[1] << " left open";
      }
      // A switch while the memory was in use made its map the current one.
      um_.reset();
      PCPU_SET(curpmap, saved_pmap_);
      EXPECT_EQ(cred_->cr_ref, 1) << "a unit's credential left held";
      crfree(cred_);
      fdfree(&main_.td);
      main_.p.p_fd = saved_fd_;  // fdfree released both references to root_
      unmount(mp_);
    }
    IsoMount::TearDown();
  }

  struct thread *td() { return &main_.td; }
  // A request made by a thread of a process of the test's: its table,
  // address space and cred_ (a unit's thread forks process 0, whose
  // credential is its own).
  int ctl(u_long cmd, md_ioctl *m) {
    int error = 0;
    bool done = false;
    kthread *k = spawn(
        PRIBIO,
        [&] {
          error = status_dev->si_devsw->d_ioctl(status_dev, cmd, reinterpret_cast<caddr_t>(m), 0, curthread);
          done = true;
          wakeup(&done);
        },
        false);
    fdfree(&k->td);
    k->p.p_fd = main_.p.p_fd;
    k->p.p_vmspace = main_.p.p_vmspace;
    k->td.td_pcb->pcb_cr3 = main_.td.td_pcb->pcb_cr3;
    struct ucred *own = k->td.td_ucred;
    k->td.td_ucred = crhold(cred_);
    start(k);
    while (!done) (void)tsleep(&done, PRIBIO, "mdctl", 0);
    run_all();
    crfree(k->td.td_ucred);
    k->td.td_ucred = own;
    k->p.p_fd = nullptr;  // the test's, freed by the test
    return error;
  }
  // A vnode unit of the file at path (written to user memory); the unit
  // number comes back in the request.
  int attach(const std::string &path, uint32_t options, md_ioctl *m, int64_t cmpoffset = 0) {
    *m = {};
    m->md_type = MD_VNODE;
    m->md_options = options | MD_AUTOUNIT;
    m->md_cmpoffset = cmpoffset;
    std::memcpy(um_->bytes(), path.c_str(), path.size() + 1);
    m->md_file = um_->base();
    return ctl(MDIOCATTACH, m);
  }
  // Runs fn with paths starting at devfs's root (device names for mounts).
  template <class F>
  auto in_devfs(F fn) {
    struct filedesc *fdp = main_.p.p_fd;
    fdp->fd_rootdir = fdp->fd_curdir = devroot;
    auto r = fn();
    fdp->fd_rootdir = fdp->fd_curdir = root_;
    return r;
  }
  int units() {
    md_ioctl l = {};
    EXPECT_EQ(ctl(MDIOCLIST, &l), 0);
    return l.md_pad[0];
  }
  // The use count of a file of the volume.
  int usecount(const std::string &path) {
    struct vnode *vp = walk(mp_, path);
    if (vp == nullptr) return -1;
    int n = vp->v_usecount - 1;
    vput(vp);
    return n;
  }
  std::vector<uint8_t> read_unit(const char *name, off_t len) {
    struct g_consumer *cp = consume(&user, g_provider_by_name(name), "reader");
    topo([&] { EXPECT_EQ(g_access(cp, 1, 0, 0), 0); });
    std::vector<uint8_t> out(static_cast<size_t>(len));
    for (off_t at = 0; at < len; at += 65536) {
      off_t n = std::min<off_t>(65536, len - at);
      EXPECT_EQ(io(cp, BIO_READ, at, n, out.data() + at), 0) << at;
    }
    topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
    return out;
  }

  struct mount *mp_ = nullptr;
  struct vnode *root_ = nullptr;
  struct filedesc *saved_fd_ = nullptr;
  struct ucred *cred_ = nullptr;
  std::unique_ptr<user_memory> um_;
  struct pmap *saved_pmap_ = nullptr;
};

TEST_F(MdFile, ACompressedImageOnTheVolumeReadsEqualAndMounts) {
  const Files &f = files();
  md_ioctl m;
  ASSERT_EQ(attach("/inner.cmp", MD_READONLY | MD_COMPRESSED, &m, 8), 0);  // past the prefix
  EXPECT_EQ(m.md_unit, 0u);
  md_ioctl q = {};
  q.md_file = um_->base() + 4096;
  ASSERT_EQ(ctl(MDIOCQUERY, &q), 0);
  EXPECT_EQ(q.md_type, unsigned{MD_VNODE});
  EXPECT_EQ(q.md_options, unsigned{MD_READONLY | MD_COMPRESSED});
  EXPECT_EQ(q.md_mediasize, int64_t(f.inner.size()));
  EXPECT_EQ(q.md_sectorsize, 512u);
  EXPECT_EQ(std::memcmp(um_->bytes() + 4096, "/inner.cmp", 11), 0);  // with its NUL

  EXPECT_TRUE(read_unit("md0", off_t(f.inner.size())) == f.inner);
  // Read-only: no writer may open it.
  struct g_consumer *cp = consume(&user, g_provider_by_name("md0"), "writer");
  topo([&] { EXPECT_EQ(g_access(cp, 0, 1, 0), EROFS); });
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });

  struct mount *inner;
  ASSERT_EQ(in_devfs([&] { return mount({}, &inner, MF_READ_ONLY, "md0"); }), 0);
  struct vnode *vp = walk(inner, "etc/motd");
  ASSERT_NE(vp, nullptr);
  EXPECT_TRUE(read_all(vp, 4096) == f.motd);
  vput(vp);
  md_ioctl d = {};
  EXPECT_EQ(ctl(MDIOCDETACH, &d), EBUSY);  // mounted
  unmount(inner);
  EXPECT_EQ(usecount("inner.cmp"), 1);  // the unit's open
  EXPECT_EQ(ctl(MDIOCDETACH, &d), 0);
  EXPECT_EQ(g_provider_by_name("md0"), nullptr);
  EXPECT_EQ(usecount("inner.cmp"), 0);
}

TEST_F(MdFile, APlainFileServesItsBytes) {
  const Files &f = files();
  md_ioctl m;
  ASSERT_EQ(attach("/inner.iso", MD_READONLY | MD_ASYNC | MD_FORCE, &m), 0);
  struct g_provider *pp = g_provider_by_name("md0");
  ASSERT_NE(pp, nullptr);
  EXPECT_EQ(pp->mediasize, off_t(f.inner.size()));  // the file's size
  EXPECT_TRUE(read_unit("md0", pp->mediasize) == f.inner);
  md_ioctl q = {};
  q.md_file = um_->base() + 4096;
  ASSERT_EQ(ctl(MDIOCQUERY, &q), 0);
  EXPECT_EQ(q.md_options, unsigned{MD_READONLY | MD_ASYNC | MD_FORCE});
  // A size given in the request is the unit's, whole sectors of it.
  ASSERT_EQ(attach("/inner.iso", MD_READONLY, &m), 0);
  EXPECT_EQ(m.md_unit, 1u);
  std::memcpy(um_->bytes(), "/inner.iso", 11);
  md_ioctl s = {};
  s.md_type = MD_VNODE;
  s.md_unit = 7;
  s.md_options = MD_READONLY;
  s.md_mediasize = 5000;
  s.md_file = um_->base();
  ASSERT_EQ(ctl(MDIOCATTACH, &s), 0);
  EXPECT_EQ(g_provider_by_name("md7")->mediasize, 4608);
  std::vector<uint8_t> head = read_unit("md7", 4608);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), f.inner.begin()));
}

TEST_F(MdFile, AWritableFileTakesTheUnitsWrites) {
  testfs *fs = testfs_create();
  uint32_t ino = testfs_mknode(fs, 1, "disk", VREG);
  fs->nodes[ino].data = std::vector<char>(16 * 512, 'o');
  struct vnode *froot;
  ASSERT_EQ(testfs_vget(fs, 1, 0, &froot), 0);
  struct filedesc *fdp = main_.p.p_fd;
  auto in_testfs = [&](auto fn) {
    fdp->fd_rootdir = fdp->fd_curdir = froot;
    auto r = fn();
    fdp->fd_rootdir = fdp->fd_curdir = root_;
    return r;
  };
  // The credential's first read fails: no unit, the file closed again.
  md_ioctl m;
  fs->fail[&vop_read_desc] = EIO;
  EXPECT_EQ(in_testfs([&] { return attach("/disk", 0, &m); }), EIO);
  EXPECT_EQ(units(), 0);
  fs->fail.clear();
  for (uint32_t options : {0u, unsigned{MD_ASYNC}}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(in_testfs([&] { return attach("/disk", options, &m); }), 0);
    md_ioctl q = {};
    q.md_unit = m.md_unit;
    q.md_file = um_->base() + 4096;
    ASSERT_EQ(ctl(MDIOCQUERY, &q), 0);
    EXPECT_EQ(q.md_options, options);  // opened for writing: not read-only
    struct g_consumer *cp = consume(&user, g_provider_by_name("md0"), "rw");
    topo([&] { ASSERT_EQ(g_access(cp, 1, 1, 0), 0); });
    std::vector<char> w(1024, options ? 'a' : 's'), r(16 * 512);
    EXPECT_EQ(io(cp, BIO_WRITE, 1024, 1024, w.data()), 0);
    EXPECT_EQ((fs->last_ioflag & IOF_SYNC) != 0, options == 0);
    EXPECT_EQ(io(cp, BIO_READ, 0, off_t(r.size()), r.data()), 0);
    EXPECT_TRUE(r == fs->nodes[ino].data);
    EXPECT_EQ(std::string(r.begin() + 1024, r.begin() + 2048), std::string(w.begin(), w.end()));
    EXPECT_EQ(r[1023], 'o');
    EXPECT_EQ(io(cp, BIO_DELETE, 0, 512, nullptr), EOPNOTSUPP);
    topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
    md_ioctl d = {};
    ASSERT_EQ(ctl(MDIOCDETACH, &d), 0);
  }
  EXPECT_EQ(froot->v_usecount, 1);
  EXPECT_EQ(fs->nodes[ino].vp == nullptr ? 0 : fs->nodes[ino].vp->v_usecount, 0);
  vrele(froot);
  testfs_destroy(fs);
}

TEST_F(MdFile, AttachesThatFailLeaveNoUnitAndNoOpenFile) {
  std::string longpath = "/" + std::string(1100, 'a');
  struct {
    const char *what;
    std::string path;
    uint32_t options;
    int want;
  } cases[] = {
      {"a directory", "/dir", MD_READONLY, EINVAL},
      {"no such file", "/missing", MD_READONLY, ENOENT},
      {"writable open of a read-only volume", "/inner.iso", 0, EROFS},
      {"a path too long", longpath.substr(0, 1100), MD_READONLY, ENAMETOOLONG},
      {"a bad compressed header", "/bad.cmp", MD_READONLY | MD_COMPRESSED, EINVAL},
      {"an image attached at its prefix", "/inner.cmp", MD_READONLY | MD_COMPRESSED, EINVAL},
  };
  int iso_users = usecount("inner.iso"), bad_users = usecount("bad.cmp"), cmp_users = usecount("inner.cmp");
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    md_ioctl m;
    EXPECT_EQ(attach(c.path, c.options, &m), c.want);
    EXPECT_EQ(units(), 0);
    EXPECT_EQ(g_provider_by_name("md0"), nullptr);
  }
  EXPECT_EQ(usecount("inner.iso"), iso_users);
  EXPECT_EQ(usecount("bad.cmp"), bad_users);
  EXPECT_EQ(usecount("inner.cmp"), cmp_users);
  EXPECT_NE(take_kout().find("vninit_compression: too many compressed chunks (maximum of 65536)\n"),
            std::string::npos);
  // A path the user cannot give.
  md_ioctl m = {};
  m.md_type = MD_VNODE;
  m.md_options = MD_READONLY;
  m.md_file = 0x900000;
  EXPECT_EQ(ctl(MDIOCATTACH, &m), EFAULT);
  EXPECT_EQ(units(), 0);
}

TEST_F(MdFile, ACorruptChunkFailsAReadOfTheDeviceNode) {
  const Files &f = files();
  md_ioctl m;
  ASSERT_EQ(attach("/corrupt.cmp", MD_READONLY | MD_COMPRESSED, &m), 0);
  // Through devfs, as a reader of /dev/md0 would.
  ASSERT_EQ(in_devfs([&] { return kern_open(td(), "/md0", SEG_SYS, O_RDONLY, 0); }), 0);
  int fd = td()->td_retval[0];
  std::vector<uint8_t> buf(4096);
  auto pread = [&](int64_t off) {
    struct iovec iov = {buf.data(), uint32_t(buf.size())};
    struct uio uio = {&iov, 1, 0, int32_t(buf.size()), SEG_SYS, DIR_READ, td()};
    int e = kern_preadv(td(), fd, &uio, off);
    return e != 0 ? e : (uio.remaining != 0 ? -1 : 0);
  };
  take_kout();
  EXPECT_EQ(pread(65536 - 4096), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.corrupt_data.begin() + 65536 - 4096));
  EXPECT_EQ(pread(65536), EIO);
  EXPECT_NE(take_kout().find("vn_read_compressed: inflate of bytepos 65536"), std::string::npos);
  EXPECT_EQ(pread(2 * 65536), 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.corrupt_data.begin() + 2 * 65536));
  EXPECT_EQ(kern_close(td(), fd), 0);
  run_all();
}

}  // namespace
