// The "nfs4" type against the scripted server (tests/peer/nfs_script.h),
// which answers each compound from the operations it finds in it: what a
// mount sends and the sizes it keeps, the client id's retries, statuses
// as errors, and the data and directory calls of the buffered I/O for
// what a real server will not send (short writes, mixed commitments, new
// verifiers, entries without a file id).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nfs/nfsproto.h"
#include "nfs4client/nfs4.h"
#include "nfs4client/nfs4_socket.h"
#include "nfs4client/nfs4_vfsops.h"
#include "nfs4client/nfs4_vnops.h"
#include "nfs_script.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_node.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "rpc/rpcclnt.h"
#include "sys/bufobj.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "mbuf_zones.h"
#include "testfs/testfs.h"
#include "vfs_fixture.h"

bool nfs_client_started();
bool nfs_names_started();

namespace nfs4_mount_cases {

using nfs_script::Bytes;
using nfs_script::srv;

void put(Bytes &b, uint32_t w) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
}
void put64(Bytes &b, uint64_t v) {
  put(b, static_cast<uint32_t>(v >> 32));
  put(b, static_cast<uint32_t>(v));
}
void put_opaque(Bytes &b, const Bytes &v) {
  put(b, static_cast<uint32_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
  while (b.size() % 4) b.push_back(0);
}

// One operation of a call, with what the tests look at.
struct op {
  uint32_t num;
  std::string name;  // LOOKUP
  uint64_t offset = 0;  // READ, WRITE, COMMIT
  uint32_t count = 0;   // READ, WRITE (the data's length), COMMIT
  uint32_t stable = 0;  // WRITE
  uint64_t cookie = 0;  // READDIR
  bool sized = false;   // SETATTR: a size, in offset
};

// The operations of a compound call.
std::vector<op> ops_of(const Bytes &m) {
  size_t at = 0;
  auto w = [&]() -> uint32_t {
    if (at + 4 > m.size()) return 0;
    uint32_t v = uint32_t{m[at]} << 24 | uint32_t{m[at + 1]} << 16 | uint32_t{m[at + 2]} << 8 | m[at + 3];
    at += 4;
    return v;
  };
  auto h = [&]() -> uint64_t {
    uint64_t hi = w();
    return hi << 32 | w();
  };
  auto skip_opaque = [&]() -> std::string {
    uint32_t n = w();
    std::string s(m.begin() + static_cast<long>(std::min(at, m.size())),
                  m.begin() + static_cast<long>(std::min(at + n, m.size())));
    at += (n + 3) & ~3u;
    return s;
  };
  at = 28;
  uint32_t len = w();
  at += (len + 3) & ~3u;  // the credential
  at += 4;
  len = w();
  at += (len + 3) & ~3u;  // the verifier
  (void)skip_opaque();           // tag
  (void)w();                     // minor version
  uint32_t n = w();
  std::vector<op> v;
  for (uint32_t i = 0; i < n && at < m.size(); i++) {
    op o{w(), ""};
    switch (o.num) {
      case NFSV4OP_PUTFH:
      case NFSV4OP_REMOVE:
        o.name = skip_opaque();
        break;
      case NFSV4OP_LOOKUP:
        o.name = skip_opaque();
        break;
      case NFSV4OP_GETATTR: {
        uint32_t k = w();
        at += 4 * k;
        break;
      }
      case NFSV4OP_READ:
        at += 16;
        o.offset = h();
        o.count = w();
        break;
      case NFSV4OP_WRITE:
        at += 16;
        o.offset = h();
        o.stable = w();
        o.count = static_cast<uint32_t>(skip_opaque().size());
        break;
      case NFSV4OP_COMMIT:
        o.offset = h();
        o.count = w();
        break;
      case NFSV4OP_SETCLIENTID:
        at += 8;
        o.name = skip_opaque();
        at += 4;
        (void)skip_opaque();
        (void)skip_opaque();
        at += 4;
        break;
      case NFSV4OP_SETCLIENTID_CONFIRM:
        at += 16;
        break;
      case NFSV4OP_RENEW:
        at += 8;
        break;
      case NFSV4OP_READDIR: {
        o.cookie = h();
        at += 16;
        uint32_t k = w();
        at += 4 * k;
        break;
      }
      case NFSV4OP_ACCESS:
        o.count = w();
        break;
      case NFSV4OP_OPEN: {
        o.count = w();  // the owner's sequence id
        at += 8;        // share access and deny
        at += 8;        // client id
        (void)skip_opaque();
        if (w() == 1) {  // created: how, then fattr4
          at += 4;
          uint32_t k = w();
          at += 4 * k;
          (void)skip_opaque();
        }
        at += 4;  // claim
        o.name = skip_opaque();
        break;
      }
      case NFSV4OP_SETATTR: {
        at += 16;
        uint32_t k = w();
        uint32_t w0 = k > 0 ? w() : 0;
        at += 4 * (k > 0 ? k - 1 : 0);
        // The size is the lowest-numbered attribute a SETATTR carries.
        std::string vals = skip_opaque();
        if ((w0 & 1u << 4) && vals.size() >= 8) {
          o.sized = true;
          for (int i = 0; i < 8; i++) o.offset = o.offset << 8 | static_cast<uint8_t>(vals[i]);
        }
        break;
      }
      case NFSV4OP_CLOSE:
        at += 20;
        break;
      case NFSV4OP_OPEN_CONFIRM:
        at += 20;
        break;
      default:
        break;
    }
    v.push_back(o);
  }
  return v;
}

// A reply's results: each operation's number, status 0 and its body.
struct results {
  Bytes b;
  int n = 0;
  void add(uint32_t opnum, const Bytes &body = {}, uint32_t status = 0) {
    put(b, opnum);
    put(b, status);
    b.insert(b.end(), body.begin(), body.end());
    n++;
  }
  Bytes compound() const {
    Bytes out;
    put(out, 0);  // tag
    put(out, static_cast<uint32_t>(n));
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

// fattr4 of a type, size, file id and, when given, the largest read.
Bytes fattr(uint32_t type, uint64_t size, uint64_t fileid, uint64_t maxread = 0, uint32_t lease = 0) {
  uint32_t w0 = 1u << 1 | 1u << 4 | 1u << 20 | (lease != 0 ? 1u << 10 : 0);
  // Values in attribute order: type 1, size 4, lease 10, file id 20, maxread 30.
  Bytes ordered;
  put(ordered, type);
  put64(ordered, size);
  if (lease != 0) put(ordered, lease);
  put64(ordered, fileid);
  if (maxread != 0) {
    w0 |= 1u << 30;
    put64(ordered, maxread);
  }
  Bytes b;
  put(b, 2);
  put(b, w0);
  put(b, 0);
  put_opaque(b, ordered);
  return b;
}

class nfs4_mount : public VfsFsTest {
 protected:
  int saved_hz_ = 0, saved_ticks_ = 0;
  struct ucred cred_{};
  std::vector<std::vector<op>> calls_;
  // Per operation: the status to give (0 by default), and the body.
  std::map<uint32_t, uint32_t> status_;
  uint64_t maxread_ = 0;
  int clid_inuse_ = 0;  // SETCLIENTIDs answered CLID_INUSE
  // READ: the data for a count; WRITE: the count taken, the level, the
  // verifier word.
  std::function<uint32_t(const op &)> write_count_ = [](const op &o) { return o.count; };
  std::vector<uint32_t> write_levels_;
  std::vector<uint32_t> write_verfs_;
  int writes_ = 0;
  uint32_t commit_verf_ = 0;
  Bytes readdir_body_;  // after the verifier
  uint32_t access_grant_ = 0x3f;
  uint32_t getattr_type_ = 2;
  uint64_t getattr_size_ = 4096;
  Bytes getfh_ = Bytes(32, 0x5a);

  void SetUp() override {
    VfsFsTest::SetUp();
    saved_hz_ = hz;
    saved_ticks_ = nfs_ticks;
    hz = 1000;
    ASSERT_TRUE(nfs_client_started());
    ASSERT_TRUE(nfs_names_started());
    static bool once = [] {
      rpcclnt_init();
      nfsm_v4init();
      buf_ops_nfs4.bop_strategy = buf_ops_bio.bop_strategy;
      buf_ops_nfs4.bop_sync = buf_ops_bio.bop_sync;
      return true;
    }();
    (void)once;
    nfs_ticks = 10;
    zones::make_real(true);
    mbuf_zones_start();
    nfs_script::start();
    zones::make_real(false);
    srv().on_call = [this](const nfs_script::call &c) { answer(c); };
    cred_ = *curthread->td_ucred;
    cred_.cr_ngroups = 1;
  }
  void TearDown() override {
    callout_stop(&nfs_callout);
    hz = saved_hz_;
    nfs_ticks = saved_ticks_;
    VfsFsTest::TearDown();
  }

  void answer(const nfs_script::call &c) {
    std::vector<op> ops = ops_of(c.msg);
    calls_.push_back(ops);
    results r;
    uint32_t top = 0;
    // A lookup's first attributes are its directory's.
    bool in_dir = false;
    for (const op &o : ops) in_dir |= o.num == NFSV4OP_LOOKUP || o.num == NFSV4OP_LOOKUPP;
    for (const op &o : ops) {
      if (o.num == NFSV4OP_LOOKUP || o.num == NFSV4OP_LOOKUPP) in_dir = false;
      if (o.num == NFSV4OP_SETATTR && o.sized) getattr_size_ = o.offset;
      uint32_t st = status_.count(o.num) ? status_[o.num] : 0;
      if (o.num == NFSV4OP_SETCLIENTID && clid_inuse_ > 0) {
        clid_inuse_--;
        st = NFSERR_V4_CLID_INUSE;
      }
      if (st != 0) {
        r.add(o.num, {}, st);
        top = st;
        break;
      }
      Bytes b;
      switch (o.num) {
        case NFSV4OP_GETFH:
          put_opaque(b, getfh_);
          break;
        case NFSV4OP_GETATTR:
          b = fattr(in_dir ? 2 : getattr_type_, in_dir ? 4096 : getattr_size_, 2, maxread_, 10);
          break;
        case NFSV4OP_OPEN:
          b = Bytes(16, 0x51);  // state id
          for (int i = 0; i < 5; i++) put(b, 0);  // change info
          put(b, 0);            // no confirmation asked
          put(b, 0);            // attributes set
          put(b, 0);            // no delegation
          break;
        case NFSV4OP_CLOSE:
        case NFSV4OP_OPEN_CONFIRM:
          b = Bytes(16, 0x52);
          break;
        case NFSV4OP_SETATTR:
          put(b, 0);
          break;
        case NFSV4OP_SETCLIENTID:
          put64(b, 0x1122334455667788ull);
          put64(b, 9);
          break;
        case NFSV4OP_READ: {
          put(b, 0);  // not the end
          put_opaque(b, Bytes(o.count, 0x33));
          break;
        }
        case NFSV4OP_WRITE: {
          int i = writes_++;
          put(b, write_count_(o));
          put(b, i < static_cast<int>(write_levels_.size()) ? write_levels_[i] : 2);
          put(b, i < static_cast<int>(write_verfs_.size()) ? write_verfs_[i] : 1);
          put(b, 0);
          break;
        }
        case NFSV4OP_COMMIT:
          put(b, commit_verf_);
          put(b, 0);
          break;
        case NFSV4OP_READDIR:
          put64(b, 0xabcdef);
          b.insert(b.end(), readdir_body_.begin(), readdir_body_.end());
          break;
        case NFSV4OP_ACCESS:
          put(b, 0x3f);
          put(b, access_grant_);
          break;
        default:
          break;
      }
      r.add(o.num, b);
    }
    srv().reply(c.xid, top, r.compound());
  }

  std::vector<uint32_t> nums(const std::vector<op> &v) {
    std::vector<uint32_t> n;
    for (const op &o : v) n.push_back(o.num);
    return n;
  }

  static nfs_args args(int sotype = SOCK_STREAM) {
    nfs_args a{};
    a.version = NFS_ARGSVERSION;
    a.sotype = sotype;
    a.proto = sotype == SOCK_STREAM ? nfs_script::kStream : nfs_script::kDgram;
    return a;
  }
  struct mount *alloc() {
    struct mount *mp = nullptr;
    EXPECT_EQ(vfs_mount_alloc(nullptr, &nfs4_vfsconf, "/nfs4", curthread, &mp), 0);
    if (mp != nullptr) vfs_unbusy(mp, curthread);
    return mp;
  }
  int make(struct mount *mp, nfs_args a, const char *host = "srv:/export") {
    return nfs4_mountnfs(&a, mp, sodupsockaddr(nfs_script::address(), M_WAITOK), host, &cred_);
  }
  void unmount(struct mount *mp) {
    EXPECT_EQ(nfs4_vfsconf.vfc_vfsops->vfs_unmount(mp, 0, curthread), 0);
    destroy_mount(mp);
  }
  // A regular file of the mount, referenced and locked.
  struct vnode *file(struct mount *mp, uint8_t tag = 0x66) {
    Bytes fh(32, tag);
    struct nfsnode *np = nullptr;
    EXPECT_EQ(nfs_nget(mp, fh.data(), 32, &np), 0);
    struct vnode *vp = NFSTOV(np);
    vp->v_type = VREG;
    return vp;
  }
  // A listing of the directory from its start into `block`; the result.
  int read_block(struct vnode *dvp, std::vector<uint8_t> &block) {
    struct iovec iov = {block.data(), static_cast<uint32_t>(block.size())};
    struct uio u = {};
    u.vectors = &iov;
    u.vector_count = 1;
    u.remaining = static_cast<int32_t>(block.size());
    u.space = SEG_SYS;
    u.rw = DIR_READ;
    return nfs4_readdirrpc(dvp, &u, &cred_);
  }
  // Recycles a vnode without users as the free list does: reclaimed, then
  // its last hold dropped.
  static void recycle(struct vnode *vp) {
    vhold(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    EXPECT_EQ(vrecycle(vp, curthread), 1);
    (void)VOP_UNLOCK(vp, 0, curthread);
    vdrop(vp);
  }
};

TEST_F(nfs4_mount, TheMountsCompoundAndSizes) {
  struct row {
    const char *what;
    const char *host;
    int sotype, flags, wsize, rsize;
    uint64_t maxread;
    std::vector<std::string> lookups;
    int want_w, want_r;
  } const rows[] = {
      {"empty components skipped", "srv:/a//b/", SOCK_STREAM, 0, 0, 0, 0, {"a", "b"}, 8192, 8192},
      {"no colon: the server's root", "srv", SOCK_STREAM, 0, 0, 0, 0, {}, 8192, 8192},
      {"wsize 1000", "srv:/x", SOCK_STREAM, NFSMNT_WSIZE, 1000, 0, 0, {"x"}, 512, 8192},
      {"wsize 100000 over UDP", "srv:/x", SOCK_DGRAM, NFSMNT_WSIZE, 100000, 0, 0, {"x"}, 16384, 8192},
      {"wsize 100000 over TCP", "srv:/x", SOCK_STREAM, NFSMNT_WSIZE, 100000, 0, 0, {"x"}, 32768, 8192},
      {"the server reads 300 at most", "srv:/x", SOCK_STREAM, 0, 0, 0, 300, {"x"}, 8192, 300},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    maxread_ = r.maxread;
    calls_.clear();
    nfs_args a = args(r.sotype);
    a.flags = r.flags;
    a.wsize = r.wsize;
    struct mount *mp = alloc();
    ASSERT_EQ(make(mp, a, r.host), 0);
    ASSERT_GE(calls_.size(), 3u);
    std::vector<uint32_t> want = {NFSV4OP_PUTROOTFH};
    for (size_t i = 0; i < r.lookups.size(); i++) want.push_back(NFSV4OP_LOOKUP);
    want.push_back(NFSV4OP_GETFH);
    want.push_back(NFSV4OP_GETATTR);
    EXPECT_EQ(nums(calls_[0]), want);
    for (size_t i = 0; i < r.lookups.size(); i++) EXPECT_EQ(calls_[0][1 + i].name, r.lookups[i]);
    EXPECT_EQ(nums(calls_[1]), std::vector<uint32_t>{NFSV4OP_SETCLIENTID});
    EXPECT_EQ(nums(calls_[2]), std::vector<uint32_t>{NFSV4OP_SETCLIENTID_CONFIRM});
    struct nfsmount *nmp = VFSTONFS(mp);
    EXPECT_EQ(nmp->nm_wsize, r.want_w);
    EXPECT_EQ(nmp->nm_rsize, r.want_r);
    EXPECT_EQ(nmp->nm_lease_time, 10u);
    EXPECT_EQ(nmp->nm_clientid, 0x1122334455667788ull);
    EXPECT_EQ(nmp->nm_rpcops, &nfs4_rpcops);
    EXPECT_TRUE(nmp->nm_state & NFSSTA_GOTFSINFO);
    EXPECT_EQ(nmp->nm_fhsize, 32);
    unmount(mp);
  }
}

TEST_F(nfs4_mount, ClientIdsInUseStatusesAndTheRootMount) {
  // Five client ids in use: the fifth answer is the mount's error.
  clid_inuse_ = 5;
  calls_.clear();
  struct mount *mp = alloc();
  EXPECT_EQ(make(mp, args()), NFSERR_V4_CLID_INUSE);
  int setclientids = 0;
  for (const auto &c : calls_) setclientids += c[0].num == NFSV4OP_SETCLIENTID;
  EXPECT_EQ(setclientids, 5);
  EXPECT_EQ(mp->mnt_data, nullptr);
  destroy_mount(mp);
  // Four in use: the fifth id is taken.
  clid_inuse_ = 4;
  mp = alloc();
  ASSERT_EQ(make(mp, args()), 0);
  // Statuses of calls: STALE is ESTALE, DELAY comes back as its number,
  // NOTSUPP is EOPNOTSUPP.
  struct vnode *vp = file(mp);
  struct row {
    uint32_t status;
    int err;
  } const rows[] = {{70, ESTALE}, {10008, 10008}, {10004, EOPNOTSUPP}, {2, ENOENT}, {10029, ELOOP}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.status);
    status_[NFSV4OP_GETATTR] = r.status;
    VTONFS(vp)->n_attrstamp = 0;
    struct vattr va;
    EXPECT_EQ(VOP_GETATTR(vp, &va, &cred_, curthread), r.err);
  }
  status_.clear();
  vput(vp);
  unmount(mp);
  // A root mount is refused.
  mp = alloc();
  mp->mnt_flag |= MF_ROOTFS;
  EXPECT_EQ(nfs4_vfsconf.vfc_vfsops->vfs_mount(mp, curthread), EINVAL);
  destroy_mount(mp);
}

TEST_F(nfs4_mount, ReadsWritesAndCommits) {
  struct mount *mp = alloc();
  ASSERT_EQ(make(mp, args()), 0);
  struct nfsmount *nmp = VFSTONFS(mp);
  struct vnode *vp = file(mp);
  std::vector<uint8_t> buf(20000);
  auto transfer = [&](size_t len, int64_t off, enum uio_rw rw) {
    static struct iovec iov;
    static struct uio u;
    iov = {buf.data(), static_cast<uint32_t>(len)};
    u = {};
    u.vectors = &iov;
    u.vector_count = 1;
    u.offset = off;
    u.remaining = static_cast<int32_t>(len);
    u.space = SEG_SYS;
    u.rw = rw;
    return &u;
  };
  auto ops_named = [&](uint32_t num) {
    std::vector<op> v;
    for (const auto &c : calls_)
      for (const op &o : c)
        if (o.num == num) v.push_back(o);
    return v;
  };
  // A commit before any write sends nothing.
  calls_.clear();
  EXPECT_EQ(nfs4_commit(vp, 0, 100, &cred_, curthread), 0);
  EXPECT_TRUE(calls_.empty());
  // 20,000 bytes read 8,192 at a time.
  calls_.clear();
  EXPECT_EQ(nfs4_readrpc(vp, transfer(20000, 0, DIR_READ), &cred_), 0);
  std::vector<op> reads = ops_named(NFSV4OP_READ);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].count, 8192u);
  EXPECT_EQ(reads[1].count, 8192u);
  EXPECT_EQ(reads[1].offset, 8192u);
  EXPECT_EQ(reads[2].count, 3616u);
  EXPECT_EQ(buf[19999], 0x33);
  // Writes: the commitment is the lowest of the pieces; a short count
  // resumes where the server stopped; the first verifier is recorded, a
  // new one asks for a commit.
  struct row {
    const char *what;
    size_t len;
    std::vector<uint32_t> levels, verfs;
    uint32_t first_count;  // 0: all taken
    int want_level, want_commit;
    std::vector<uint64_t> offsets;
  } const rows[] = {
      {"FILESYNC, DATASYNC, UNSTABLE", 20000, {2, 1, 0}, {1, 1, 1}, 0, 0, 0, {0, 8192, 16384}},
      {"DATASYNC then FILESYNC", 16384, {1, 2}, {1, 1}, 0, 1, 0, {0, 8192}},
      {"a short count resumes", 8192, {2, 2}, {1, 1}, 1000, 2, 0, {0, 1000}},
      {"a new verifier", 8192, {0}, {2}, 0, 0, 1, {0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    calls_.clear();
    writes_ = 0;
    write_levels_ = r.levels;
    write_verfs_ = r.verfs;
    const uint32_t first = r.first_count;
    write_count_ = [this, first](const op &o) { return writes_ == 1 && first != 0 ? first : o.count; };
    int iomode = 0, must_commit = -1;
    struct uio *u = transfer(r.len, 0, DIR_WRITE);
    EXPECT_EQ(nfs4_writerpc(vp, u, &cred_, &iomode, &must_commit), 0);
    EXPECT_EQ(u->remaining, 0);
    EXPECT_EQ(iomode, r.want_level);
    EXPECT_EQ(must_commit, r.want_commit);
    std::vector<op> w = ops_named(NFSV4OP_WRITE);
    ASSERT_EQ(w.size(), r.offsets.size());
    for (size_t i = 0; i < w.size(); i++) EXPECT_EQ(w[i].offset, r.offsets[i]) << i;
    EXPECT_TRUE(nmp->nm_state & NFSSTA_HASWRITEVERF);
  }
  // A count of 0 is EIO, with the transfer as it was.
  writes_ = 0;
  write_count_ = [](const op &) { return 0u; };
  int iomode = 0, must_commit = 0;
  struct uio *u = transfer(100, 0, DIR_WRITE);
  EXPECT_EQ(nfs4_writerpc(vp, u, &cred_, &iomode, &must_commit), EIO);
  EXPECT_EQ(u->remaining, 100);
  // A commit whose verifier is not the mount's: stale.
  commit_verf_ = 2;
  calls_.clear();
  EXPECT_EQ(nfs4_commit(vp, 0, 100, &cred_, curthread), 0);
  EXPECT_EQ(ops_named(NFSV4OP_COMMIT).size(), 1u);
  commit_verf_ = 3;
  EXPECT_EQ(nfs4_commit(vp, 0, 100, &cred_, curthread), NFSERR_STALEWRITEVERF);
  vput(vp);
  unmount(mp);
}

TEST_F(nfs4_mount, DirectoryBlocksStartWithDotAndDotDot) {
  struct mount *mp = alloc();
  ASSERT_EQ(make(mp, args()), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  VTONFS(dvp)->n_vattr.va_fileid = 2;
  // Two entries: one without a file id (its cookie is its number), one
  // with a name of exactly four bytes; then the end.
  readdir_body_.clear();
  put(readdir_body_, 1);
  put64(readdir_body_, 0x0000000500000007ull);
  put_opaque(readdir_body_, Bytes{'n', 'o', 'i', 'd'});
  {
    Bytes a;
    put(a, 1);
    put(a, 1u << 1);
    Bytes v;
    put(v, 1);  // regular
    put_opaque(a, v);
    readdir_body_.insert(readdir_body_.end(), a.begin(), a.end());
  }
  put(readdir_body_, 1);
  put64(readdir_body_, 9);
  put_opaque(readdir_body_, Bytes{'d', 'i', 'r'});
  {
    Bytes a;
    put(a, 2);
    put(a, 1u << 1 | 1u << 20);
    put(a, 0);
    Bytes v;
    put(v, 2);  // directory
    put64(v, 0x44);
    put_opaque(a, v);
    readdir_body_.insert(readdir_body_.end(), a.begin(), a.end());
  }
  put(readdir_body_, 0);
  put(readdir_body_, 1);  // the end
  std::vector<uint8_t> block(512, 0xee);
  calls_.clear();
  ASSERT_EQ(read_block(dvp, block), 0);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0][1].cookie, 0u) << "the server's listing from its start";
  struct ent {
    uint32_t fileno;
    uint16_t reclen;
    uint8_t type;
    std::string name;
  };
  std::vector<ent> got;
  for (size_t at = 0; at < 512;) {
    ent e;
    memcpy(&e.fileno, &block[at], 4);
    memcpy(&e.reclen, &block[at + 4], 2);
    e.type = block[at + 6];
    e.name.assign(reinterpret_cast<char *>(&block[at + 8]), block[at + 7]);
    got.push_back(e);
    ASSERT_GT(e.reclen, 0);
    at += e.reclen;
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, ".");
  EXPECT_EQ(got[0].reclen, 12);
  EXPECT_EQ(got[0].fileno, 2u);
  EXPECT_EQ(got[1].name, "..");
  EXPECT_EQ(got[1].fileno, 2u) << "no parent known";
  EXPECT_EQ(got[2].name, "noid");
  EXPECT_EQ(got[2].reclen, 16) << "a four-byte name takes 8 + 4 + 4";
  EXPECT_EQ(got[2].fileno, 5u | 7u) << "the cookie's halves";
  EXPECT_EQ(got[2].type, 8);
  EXPECT_EQ(got[3].name, "dir");
  EXPECT_EQ(got[3].fileno, 0x44u);
  EXPECT_EQ(got[3].type, 4);
  EXPECT_EQ(got[3].reclen, 512 - 12 - 12 - 16) << "the last entry fills its block";
  EXPECT_EQ(VTONFS(dvp)->n_direofoffset, 512u);
  // A reply that lists nothing and does not end the directory would be
  // asked again without end: it does not decode.
  readdir_body_.clear();
  put(readdir_body_, 0);
  put(readdir_body_, 0);
  struct nfsnode *np = nullptr;
  const Bytes other(32, 0x44);
  ASSERT_EQ(nfs_nget(mp, other.data(), 32, &np), 0);
  NFSTOV(np)->v_type = VDIR;
  calls_.clear();
  EXPECT_EQ(read_block(NFSTOV(np), block), EBADRPC);
  EXPECT_EQ(calls_.size(), 1u);
  vput(NFSTOV(np));
  vput(dvp);
  unmount(mp);
}

// A node keeps the parent it was looked up in: when the parent is
// reclaimed and its vnode let go under the child, the child's ".." entry
// reads no freed node (the parent is unknown: file id 2), and the child's
// own reclaim lets the parent's vnode go.
TEST_F(nfs4_mount, DotDotOfANodeWhoseParentWasFreed) {
  struct mount *mp = alloc();
  ASSERT_EQ(make(mp, args()), 0);
  struct vnode *root = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread), 0);
  auto lookup = [&](struct vnode *dvp, const char *name, uint8_t tag) {
    char buf[16];
    snprintf(buf, sizeof buf, "%s", name);
    struct componentname cn = {};
    cn.cn_nameiop = LOOKUP;
    cn.cn_flags = CN_IS_LAST;
    cn.cn_thread = curthread;
    cn.cn_cred = &cred_;
    cn.cn_nameptr = buf;
    cn.cn_namelen = static_cast<int>(strlen(buf));
    struct vnode *vp = nullptr;
    struct vop_lookup_args la = {};
    la.a_dvp = dvp;
    la.a_vpp = &vp;
    la.a_cnp = &cn;
    getfh_ = Bytes(32, tag);
    getattr_type_ = 2;
    EXPECT_EQ(nfs4_vnodeops.vop_lookup(&la), 0) << name;
    return vp;
  };
  struct vnode *parent = lookup(root, "sub", 0x31);
  ASSERT_NE(parent, nullptr);
  struct vnode *child = lookup(parent, "leaf", 0x32);
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(VTONFS(child)->n_dvp, parent);
  VTONFS(parent)->n_vattr.va_fileid = 0x55;
  auto dotdot = [&] {
    readdir_body_.clear();
    put(readdir_body_, 0);
    put(readdir_body_, 1);  // no entries, the end
    std::vector<uint8_t> block(512, 0);
    EXPECT_EQ(read_block(child, block), 0);
    uint32_t fileno = 0;
    memcpy(&fileno, &block[12], 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&block[20]), block[19]), "..");
    return fileno;
  };
  EXPECT_EQ(dotdot(), 0x55u);
  // The parent's last user goes and its vnode is recycled.
  (void)VOP_UNLOCK(child, 0, curthread);
  vput(parent);
  recycle(parent);
  EXPECT_NE(parent->v_iflag & VI_DOOMED, 0u);
  EXPECT_EQ(parent->v_holdcnt, 1) << "held by the child that names it";
  (void)vn_lock(child, LK_EXCLUSIVE | LK_RETRY, curthread);
  EXPECT_EQ(dotdot(), 2u) << "the parent is no longer known";
  // The child's own end lets the parent's vnode go.
  const long before = numvnodes;
  vput(child);
  recycle(child);
  EXPECT_EQ(numvnodes, before - 2);
  vput(root);
  unmount(mp);
}

TEST_F(nfs4_mount, OpenStateDotsAndAccess) {
  constexpr int kRead = 0x1;  // the kernel's open flag
  struct mount *mp = alloc();
  ASSERT_EQ(make(mp, args()), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  auto has = [&](uint32_t num) {
    for (const auto &c : calls_)
      for (const op &o : c)
        if (o.num == num) return true;
    return false;
  };
  auto count = [&](uint32_t num) {
    int n = 0;
    for (const auto &c : calls_)
      for (const op &o : c) n += o.num == num;
    return n;
  };
  struct componentname cn = {};
  cn.cn_nameiop = LOOKUP;
  cn.cn_flags = CN_IS_LAST;
  cn.cn_thread = curthread;
  cn.cn_cred = &cred_;
  struct vnode *vp = nullptr;
  struct vop_lookup_args la = {};
  la.a_dvp = dvp;
  la.a_vpp = &vp;
  la.a_cnp = &cn;
  // "." is the directory itself, with no LOOKUP.
  char dot[] = ".";
  cn.cn_nameptr = dot;
  cn.cn_namelen = 1;
  calls_.clear();
  ASSERT_EQ(nfs4_vnodeops.vop_lookup(&la), 0);
  EXPECT_EQ(vp, dvp);
  EXPECT_FALSE(has(NFSV4OP_LOOKUP));
  vrele(vp);
  // ".." is LOOKUPP.
  char dotdot[] = "..";
  cn.cn_nameptr = dotdot;
  cn.cn_namelen = 2;
  cn.cn_flags = CN_IS_LAST | CN_IS_DOTDOT;
  getfh_ = Bytes(32, 0x77);
  calls_.clear();
  ASSERT_EQ(nfs4_vnodeops.vop_lookup(&la), 0);
  EXPECT_TRUE(has(NFSV4OP_LOOKUPP));
  EXPECT_FALSE(has(NFSV4OP_LOOKUP));
  ASSERT_NE(vp, nullptr);
  EXPECT_NE(vp, dvp);
  vput(vp);
  // ACCESS for reading and writing a directory asks for read, modify,
  // extend and delete; a grant of read alone refuses.
  calls_.clear();
  access_grant_ = 0x1;
  EXPECT_EQ(VOP_ACCESS(dvp, VREAD | VWRITE, &cred_, curthread), EACCES);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0][1].count, 0x1du);
  access_grant_ = 0x3f;
  EXPECT_EQ(VOP_ACCESS(dvp, VREAD | VWRITE, &cred_, curthread), 0);
  // A file known by name in the root.
  getattr_type_ = 1;
  struct vnode *fvp = file(mp);
  struct nfsnode *np = VTONFS(fvp);
  vhold(dvp);  // as a lookup names it: the node's reclaim lets it go
  np->n_dvp = dvp;
  np->n_name = static_cast<char *>(kern_malloc(2, M_NFSREQ, M_WAITOK));
  memcpy(np->n_name, "f", 2);
  np->n_namelen = 1;
  auto open = [&](int mode) { return VOP_OPEN(fvp, mode, &cred_, curthread, -1); };
  auto close = [&](int mode) { return VOP_CLOSE(fvp, mode, &cred_, curthread); };
  // Two opens for reading send one OPEN; the last close sends CLOSE. The
  // owner's sequence id moves with each.
  uint32_t seq = nfs4_masterlowner.nfs4_seqid;
  calls_.clear();
  EXPECT_EQ(open(kRead), 0);
  EXPECT_EQ(open(kRead), 0);
  EXPECT_EQ(count(NFSV4OP_OPEN), 1);
  EXPECT_EQ(calls_[0][1].count, seq) << "the owner's sequence id";
  EXPECT_EQ(nfs4_masterlowner.nfs4_seqid, seq + 1);
  EXPECT_EQ(np->n_rfc.refcnt, 2);
  calls_.clear();
  EXPECT_EQ(close(kRead), 0);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(close(kRead), 0);
  EXPECT_EQ(count(NFSV4OP_CLOSE), 1);
  EXPECT_EQ(nfs4_masterlowner.nfs4_seqid, seq + 2);
  // A refused share leaves the sequence id and the context as they were.
  status_[NFSV4OP_OPEN] = 10015;
  EXPECT_EQ(open(kRead), 10015);
  EXPECT_EQ(nfs4_masterlowner.nfs4_seqid, seq + 2);
  EXPECT_EQ(np->n_rfc.refcnt, 0);
  status_.clear();
  // Advisory locks are refused.
  struct vop_advlock_args lk = {};
  lk.a_vp = fvp;
  EXPECT_EQ(nfs4_vnodeops.vop_advlock(&lk), EPERM);
  vput(fvp);
  vput(dvp);
  unmount(mp);
}

// Programs' calls on a mount: the process's current and root directories
// are the mount's root.
class nfs4_calls : public nfs4_mount {
 protected:
  struct mount *mp_ = nullptr;
  struct vnode *root_ = nullptr;
  struct filedesc *saved_fd_ = nullptr;

  void SetUp() override {
    nfs4_mount::SetUp();
    static bool once = [] {  // path lookups
      if (!mtx_initialized(&cache_lock)) mtx_init(&cache_lock, "Name Cache", nullptr, MTX_DEF);
      nameiinit(nullptr);
      vattr_null(&va_null);  // the first file-system registration's
      return true;
    }();
    (void)once;
    mp_ = alloc();
    ASSERT_EQ(make(mp_, args()), 0);
    ASSERT_EQ(VFS_ROOT(mp_, LK_EXCLUSIVE, &root_, curthread), 0);
    (void)VOP_UNLOCK(root_, 0, curthread);
    struct proc *p = curthread->td_proc;
    saved_fd_ = p->p_fd;
    p->p_fd = fdinit(nullptr);
    p->p_fd->fd_curdir = root_;
    p->p_fd->fd_rootdir = root_;
    vref(root_);
    vref(root_);
    getattr_type_ = 1;
    getfh_ = Bytes(32, 0x66);
  }
  void TearDown() override {
    if (mp_ != nullptr) {
      fdfree(curthread);
      curthread->td_proc->p_fd = saved_fd_;
      vrele(root_);
      cache_purgevfs(mp_);
      unmount(mp_);
    }
    nfs4_mount::TearDown();
  }
  int count(uint32_t num) {
    int n = 0;
    for (const auto &c : calls_)
      for (const op &o : c) n += o.num == num;
    return n;
  }
  // The calls' operation numbers, for failure messages.
  std::string trail() {
    std::string t;
    for (const auto &c : calls_) {
      for (const op &o : c) t += std::to_string(o.num) + " ";
      t += "| ";
    }
    return t;
  }
  // The first call holding the operation, or -1.
  int first(uint32_t num) {
    for (size_t i = 0; i < calls_.size(); i++)
      for (const op &o : calls_[i])
        if (o.num == num) return static_cast<int>(i);
    return -1;
  }
  int stat(const char *path) {
    alignas(8) uint8_t sb[128];  // the kernel's stat record
    return kern_stat(curthread, path, SEG_SYS, reinterpret_cast<struct stat *>(sb));
  }
  struct vnode *vnode_of(int fd) { return curthread->td_proc->p_fd->fd_ofiles[fd]->f_vp; }
};

TEST_F(nfs4_calls, AnOpenThatTruncatesSetsTheSizeOnceAndOnlyWhenTheFileHasBytes) {
  struct row {
    const char *what;
    uint64_t known, server;  // the size the client holds, the server's at the open
    int setattrs;
  } const rows[] = {
      {"bytes", 100, 100, 1},
      {"empty", 0, 0, 0},
      {"bytes the client has not seen", 0, 100, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The name is looked up afresh, with the size the client is to hold.
    cache_purgevfs(mp_);
    getattr_size_ = r.known;
    ASSERT_EQ(stat("f"), 0);
    getattr_size_ = r.server;
    calls_.clear();
    ASSERT_EQ(kern_open(curthread, "f", SEG_SYS, O_RDWR | O_TRUNC, 0), 0) << trail();
    const int fd = curthread->td_retval[0];
    EXPECT_EQ(count(NFSV4OP_OPEN), 1);
    EXPECT_EQ(count(NFSV4OP_SETATTR), r.setattrs) << trail();
    if (r.setattrs != 0) {
      EXPECT_LT(first(NFSV4OP_OPEN), first(NFSV4OP_SETATTR));
      for (const auto &c : calls_)
        for (const op &o : c)
          if (o.num == NFSV4OP_SETATTR) EXPECT_TRUE(o.sized && o.offset == 0);
    }
    EXPECT_EQ(getattr_size_, 0u) << "the server's file is empty";
    EXPECT_EQ(VTONFS(vnode_of(fd))->n_size, 0u);
    // A later truncation of the open file is the program's own: it goes
    // to the server.
    getattr_size_ = 50;
    calls_.clear();
    EXPECT_EQ(kern_ftruncate(curthread, fd, 0), 0);
    EXPECT_EQ(count(NFSV4OP_SETATTR), 1);
    EXPECT_EQ(getattr_size_, 0u);
    calls_.clear();
    EXPECT_EQ(kern_close(curthread, fd), 0);
    EXPECT_EQ(count(NFSV4OP_CLOSE), 1);
  }
  // With the file open for writing already, the open sends nothing: the
  // emptying is the open call's own.
  ASSERT_EQ(kern_open(curthread, "f", SEG_SYS, O_WRONLY, 0), 0);
  const int writer = curthread->td_retval[0];
  calls_.clear();
  ASSERT_EQ(kern_open(curthread, "f", SEG_SYS, O_WRONLY | O_TRUNC, 0), 0);
  const int fd = curthread->td_retval[0];
  EXPECT_EQ(count(NFSV4OP_OPEN), 0);
  EXPECT_EQ(count(NFSV4OP_SETATTR), 1);
  EXPECT_EQ(kern_close(curthread, fd), 0);
  EXPECT_EQ(kern_close(curthread, writer), 0);
}

TEST_F(nfs4_calls, AStaleHandlePurgesTheNamesOfItsDirectory) {
  auto lookups_of_f = [&] {
    calls_.clear();
    EXPECT_EQ(stat("f"), 0);
    int n = 0;
    for (const auto &c : calls_)
      for (const op &o : c) n += o.num == NFSV4OP_LOOKUP && o.name == "f";
    return n;
  };
  EXPECT_EQ(lookups_of_f(), 1);
  EXPECT_EQ(lookups_of_f(), 0) << "the name cache answers";
  // The directory's handle is stale to the server.
  status_[NFSV4OP_GETATTR] = 70;
  VTONFS(root_)->n_attrstamp = 0;
  (void)vn_lock(root_, LK_EXCLUSIVE | LK_RETRY, curthread);
  struct vattr va;
  EXPECT_EQ(VOP_GETATTR(root_, &va, &cred_, curthread), ESTALE);
  (void)VOP_UNLOCK(root_, 0, curthread);
  status_.clear();
  EXPECT_EQ(lookups_of_f(), 1) << "the name is asked for again";
}

// The renewal process: a listed mount whose lease is due is renewed, an
// unmount waits for a renewal in progress (the mount is held busy across
// it), and the process goes once no "nfs4" mount is left.
TEST_F(nfs4_mount, TheRenewalProcessRenewsDueLeasesAndGoesWithTheLastMount) {
  static int chan;
  auto wait_for = [&](const std::function<bool()> &done) {
    for (int i = 0; i < 80 && !done(); i++) (void)tsleep(&chan, 0, "nfs4t", hz / 10);
    return done();
  };
  // A process of an earlier case goes first.
  ASSERT_TRUE(wait_for([] { return nfs4_daemonproc == nullptr; }));
  struct mount *mp = alloc();
  ASSERT_EQ(make(mp, args()), 0);
  EXPECT_NE(nfs4_daemonproc, nullptr);
  struct nfsmount *nmp = VFSTONFS(mp);
  auto renewed = [&] {
    for (const auto &c : calls_)
      if (!c.empty() && c[0].num == NFSV4OP_RENEW) return true;
    return false;
  };
  calls_.clear();
  nmp->nm_lease_time = 4;
  nmp->nm_last_renewal = 0;
  publish(mp);
  EXPECT_TRUE(wait_for(renewed)) << "a due lease is renewed";
  EXPECT_GE(nmp->nm_last_renewal, time_second - 1);
  // The unmount as the mount layer runs it: marked, drained of those
  // holding it busy, then the type's unmount.
  {
    mtx_guard g(&mountlist_mtx);
    mountlist.remove(mp);
  }
  MNT_ILOCK(mp);
  mp->mnt_kern_flag |= MK_UNMOUNT;
  ASSERT_EQ(lockmgr(&mp->mnt_lock, LK_DRAIN | LK_INTERLOCK, MNT_MTX(mp), curthread), 0);
  EXPECT_EQ(nfs4_vfsconf.vfc_vfsops->vfs_unmount(mp, 0, curthread), 0);
  (void)lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, curthread);
  MNT_ILOCK(mp);
  mp->mnt_kern_flag &= ~MK_UNMOUNT;
  MNT_IUNLOCK(mp);
  destroy_mount(mp);
  EXPECT_TRUE(wait_for([] { return nfs4_daemonproc == nullptr; })) << "nfs4rd goes with the last mount";
}

}  // namespace nfs4_mount_cases
