// sendfile from files of an ISO 9660 image written by xorriso, to stream
// sockets of the calls' test domain: the argument checks, headers and
// trailers counted in both forms, SF_NODISKIO on pages not in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <sys/mman.h>

#include "buffer_map_stub.h"
#include "cd9660_image.h"
#include "machine/sf_buf.h"
#include "vm/vm_page.h"
#include "iso_fixture.h"
#include "socket_call_domain.h"
#include "support/user_memory.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/mbuf.h"
#include "sys/filedesc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socket_user.h"
#include "sys/vfs_syscalls.h"

extern "C" {
int sys_read(struct thread *, const uint32_t *);
int sys_sendfile(struct thread *, const uint32_t *);
int sys_halvern4_sendfile(struct thread *, const uint32_t *);
}

// socket_sendfile buffers map their page's frame on the host, as the buffer map
// stand-in maps buffer pages (buffer_map_stub.h); counted while held.
namespace {
// Goes up in __wrap_sf_buf_alloc and down in __wrap_sf_buf_free; a value other than 0 once both
// sockets are closed means a mapping outlived its mbuf.
int sf_held;
}
extern "C" struct sf_buf *__wrap_sf_buf_alloc(struct vm_page *m, int) {
  void *va = mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, buffer_map_stub_frames_fd(),
                  static_cast<off_t>(VM_PAGE_TO_PHYS(m)));
  if (va == MAP_FAILED) return nullptr;
  auto *sf = new sf_buf{};
  sf->m = m;
  sf->kva = reinterpret_cast<vm_offset_t>(va);
  sf->ref_count = 1;
  sf_held++;
  return sf;
}
extern "C" void __wrap_sf_buf_free(struct sf_buf *sf) {
  munmap(reinterpret_cast<void *>(sf->kva), PAGE_SIZE);
  delete sf;
  sf_held--;
}

namespace {

using isotest::have_xorriso;
using isotest::xorriso_image;
using scall::kFamily;

std::string &data_file() {
  static std::string d;
  return d;
}
std::vector<uint8_t> &image() {
  static std::vector<uint8_t> i;
  return i;
}
void build(const std::string &d) {
  // A fixed seed gives the same bytes on each run, and random bytes show up data taken from a
  // wrong offset. With 4096-byte pages, 200000 bytes are 48 whole pages and 3392 bytes more.
  std::mt19937 rng(11);
  data_file().assign(200000, '\0');
  for (char &c : data_file()) c = static_cast<char>(rng());
  std::ofstream(d + "/data", std::ios::binary) << data_file();
  std::ofstream(d + "/empty", std::ios::binary);
  ::mkdir((d + "/dir").c_str(), 0755);
}

constexpr uint32_t kUser = 0x10000;

// Mounts the image and gives the main thread its own descriptor table; a test then sends from a
// file to one end of a socket pair and looks at what lies in the other end's receive buffer. User
// memory holds the pair at 0, sbytes at 0x80 and the header and trailer structures from 0x100 on.
class socket_sendfile : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    if (have_xorriso()) image() = xorriso_image({"-R"}, build);
  }
  void SetUp() override {
    IsoMount::SetUp();
    maxfiles = maxfilesperproc = 1500;
    if (image().empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
    ASSERT_EQ(mount_image(image(), 0, &mp), 0);
    ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread), 0);
    (void)VOP_UNLOCK(root, 0, curthread);
    saved_fd = main_.p.p_fd;
    main_.p.p_fd = fdinit(nullptr);
    vref(root);
    main_.p.p_fd->fd_curdir = root;
    main_.p.p_fd->fd_rootdir = root;
    scall::start_sockets();
    saved_cred = main_.td.td_ucred;
    main_.td.td_ucred = scall::sock_cred();
    um = std::make_unique<user_memory>(0x10000, kUser, td());
  }
  void TearDown() override {
    if (mp != nullptr) {
      // fdfree closes the files and sockets the test left open and gives up the directories, so
      // that they no longer hold vnodes of the image at the unmount.
      fdfree(&main_.td);
      main_.p.p_fd = saved_fd;
      main_.td.td_ucred = saved_cred;
    }
    // The user memory's address space goes before the threads run again.
    um.reset();
    // Switches to the storage threads made its map the current one.
    PCPU_SET(curpmap, &vm_.vm_pmap);
    if (mp != nullptr) unmount(mp);
    IsoMount::TearDown();
  }
  struct thread *td() { return &main_.td; }
  int open(const char *path) {
    int error = kern_open(td(), path, SEG_SYS, O_RDONLY, 0);
    return error != 0 ? -error : td()->td_retval[0];
  }
  int sc(int (*fn)(struct thread *, const uint32_t *), std::initializer_list<uint32_t> args) {
    return scall::call_words(td(), fn, args);
  }
  // Returns through pointers because ASSERT_EQ needs a void function. The kernel stores the two
  // descriptors as 4-byte ints at the start of user memory.
  void pair(int *a, int *b, int type = SOCK_STREAM) {
    ASSERT_EQ(sc(sys_socketpair, {kFamily, static_cast<uint32_t>(type), 0, kUser}), 0);
    memcpy(a, um->bytes(), 4);
    memcpy(b, um->bytes() + 4, 4);
  }
  // sendfile(fd, s, offset, count, hdtr at 0x100 when given, sbytes at 0x80).
  int sendfile(bool compat, int fd, int s, int64_t off, uint32_t count, bool hdtr, int flags = 0) {
    auto w = [](int v) { return static_cast<uint32_t>(v); };
    // The 64-bit offset takes two argument words, low half first: -1 becomes 0xffffffff twice.
    // Both forms get the same eight words.
    return sc(compat ? sys_halvern4_sendfile : sys_sendfile,
              {w(fd), w(s), static_cast<uint32_t>(off), static_cast<uint32_t>(static_cast<uint64_t>(off) >> 32), count,
               hdtr ? kUser + 0x100 : 0, kUser + 0x80, w(flags)});
  }
  int64_t sbytes() const {
    int64_t v;
    memcpy(&v, um->bytes() + 0x80, 8);
    return v;
  }
  std::string received(int s) {
    // Walks the receive buffer in place, record by record, and takes nothing out. A second call
    // gives the same bytes, so a test that needs an empty start makes a new pair.
    struct socket *so = static_cast<struct socket *>(main_.p.p_fd->fd_ofiles[s]->f_object);
    std::string out;
    for (struct mbuf *rec = so->so_rcv.sb_mb; rec != nullptr; rec = rec->m_nextpkt)
      for (struct mbuf *m = rec; m != nullptr; m = m->m_next) out.append(mtod(m, const char *), m->m_len);
    return out;
  }
  // Room in the test protocol's buffers for a whole file.
  void ds_reserve_big() { scall::ds().reserve = 262144; }
  // Header "HEAD!" and trailer "END" vectors.
  void put_hdtr() {
    unsigned char *u = um->bytes();
    memcpy(u + 0x200, "HEAD!", 5);
    memcpy(u + 0x210, "END", 3);
    // Addresses are user ones at each level: sf_hdtr at 0x100 points to the vectors at 0x180 and
    // 0x190, which point to the bytes at 0x200 and 0x210.
    struct uiovec h = {kUser + 0x200, 5}, t = {kUser + 0x210, 3};
    memcpy(u + 0x180, &h, 8);
    memcpy(u + 0x190, &t, 8);
    struct sf_hdtr hd = {kUser + 0x180, 1, kUser + 0x190, 1};
    memcpy(u + 0x100, &hd, sizeof(hd));
  }

  struct mount *mp = nullptr;
  struct vnode *root = nullptr;
  struct filedesc *saved_fd = nullptr;
  struct ucred *saved_cred = nullptr;
  std::unique_ptr<user_memory> um;
};

TEST_F(socket_sendfile, ArgumentsAreCheckedBeforeAnythingIsSent) {
  int f = open("data");
  ASSERT_GE(f, 0);
  int dir = open("dir");
  ASSERT_GE(dir, 0);
  int a, b, da, db;
  pair(&a, &b);
  pair(&da, &db, SOCK_DGRAM);
  int lone = sc(sys_socket, {kFamily, SOCK_STREAM, 0});
  ASSERT_GE(lone, 0);
  struct row {
    const char *what;
    int fd, s;
    int64_t off;
    int error;
  };
  // f, a and offset 0 would be accepted; each row spoils one of them. A count of 0 means to the
  // end of the file, so a bad file or offset wrongly let through could leave bytes in b.
  const row rows[] = {
      {"a datagram socket", f, da, 0, EINVAL},
      {"an unconnected socket", f, lone, 0, ENOTCONN},
      {"a negative offset", f, a, -1, EINVAL},
      {"a directory", dir, a, 0, EINVAL},
      {"a socket as the file", b, a, 0, EINVAL},
      {"a file as the socket", f, f, 0, ENOTSOCK},
      {"no file", 40, a, 0, EBADF},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sendfile(false, r.fd, r.s, r.off, 0, false), -r.error);
  }
  EXPECT_EQ(received(b), "");
}

TEST_F(socket_sendfile, HeadersAndTrailersAreCountedInBothForms) {
  put_hdtr();
  struct row {
    const char *what, *file;
    int flags, error;
    int64_t sbytes;
    const char *received;
  };
  // 8 is 5 header bytes plus 3 of trailer. The second row relies on nothing having read the file
  // since the mount, so that its first page is not in memory.
  const row rows[] = {
      {"an empty file: headers and trailers only", "empty", 0, 0, 8, "HEAD!END"},
      {"pages not in memory: the headers are not sent either", "data", SF_NODISKIO, EBUSY, 0, ""},
  };
  for (const row &r : rows) {
    int f = open(r.file);
    ASSERT_GE(f, 0);
    for (bool compat : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (compat ? ", old form" : ", new form"));
      int a, b;
      pair(&a, &b);
      // Sets sbytes to -1, so that the 0 expected on EBUSY has to be stored by the call.
      memset(um->bytes() + 0x80, 0xff, 8);
      EXPECT_EQ(sendfile(compat, f, a, 0, 0, true, r.flags), -r.error);
      EXPECT_EQ(sbytes(), r.sbytes);
      EXPECT_EQ(received(b), r.received);
    }
  }
}

TEST_F(socket_sendfile, TheFilesBytesArriveWholeOrFromAnOffsetForACount) {
  int f = open("data");
  ASSERT_GE(f, 0);
  // Nobody drains the peer while sendfile runs, so its buffer must take all 200000 bytes; the
  // reserve is raised before the sockets are made.
  ds_reserve_big();
  struct row {
    int64_t off;
    uint32_t count;
    size_t want;  // bytes of the file from off
  };
  // In the fourth row 199000 + 5000 passes the end of the file, so 1000 bytes go. In the last the
  // offset equals the size, which succeeds with nothing sent.
  const row rows[] = {
      {0, 0, 200000},     // count 0: to the end
      {100, 5000, 5000},
      {4095, 2, 2},       // across a page boundary
      {199000, 5000, 1000},
      {200000, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.count));
    int a, b;
    pair(&a, &b);
    ASSERT_EQ(sendfile(false, f, a, r.off, r.count, false), 0);
    EXPECT_EQ(sbytes(), static_cast<int64_t>(r.want));
    EXPECT_EQ(received(b), data_file().substr(static_cast<size_t>(r.off), r.want));
    // The received mbufs hold their page mappings until the sockets go, so both ends are closed
    // before the count is checked.
    ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(a)}), 0);
    ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(b)}), 0);
    EXPECT_EQ(sf_held, 0) << "every page's mapping went with its mbufs";
  }
}

TEST_F(socket_sendfile, NoDiskIoSendsTheResidentPagesFirst) {
  int f = open("data");
  ASSERT_GE(f, 0);
  ds_reserve_big();
  // One byte read brings the first pages in (and what the read-ahead takes).
  ASSERT_EQ(sc(sys_read, {static_cast<uint32_t>(f), kUser + 0x1000, 1}), 1);
  int a, b;
  pair(&a, &b);
  EXPECT_EQ(sendfile(false, f, a, 0, 0, false, SF_NODISKIO), -EBUSY);
  // How far the read-ahead went is not fixed, so the test bounds the count: 16384, say, would be
  // four whole pages.
  const int64_t n = sbytes();
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 200000);
  EXPECT_EQ(n % PAGE_SIZE, 0) << "whole pages up to the first one not in memory";
  EXPECT_EQ(received(b), data_file().substr(0, static_cast<size_t>(n)));
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(a)}), 0);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(b)}), 0);
  EXPECT_EQ(sf_held, 0);
}

}  // namespace
