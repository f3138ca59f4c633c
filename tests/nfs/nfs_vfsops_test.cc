// The "nfs" type's mount operations against the scripted server
// (tests/peer/nfs_script.h), which answers every call at once: the sizes a
// mount gets from its arguments and from FSINFO, the mount call's checks of
// the argument record, root, statistics of both versions, unmount, and the
// diskless root from the boot loader's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buffer_map_stub.h"
#include "hosted/board.h"
#include "hosted/board_nfsroot.h"
#include "hosted/boot_netif.h"
#include "kmem_hooks.h"
#include "mbuf_zones.h"
#include "nfs/nfsproto.h"
#include "nfs_script.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_bio.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfs_vfsops.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsdiskless.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/callout.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/kernel.h"
#include "sys/mib.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/fcntl.h"
#include "sys/vnode_if.h"
#include "nfsclient/nfs_node.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "testfs/testfs.h"
#include "user_memory.h"
#include "vfs_fixture.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

// The function-local static runs nfs_init at the first call and keeps its result for the life of
// the process. SetUp asks again for every case; a failed start is therefore not retried, and each
// later case stops at the ASSERT_TRUE there.
bool nfs_client_started() {
  static bool once = nfs_init(&nfs_vfsconf) == 0;
  return once;
}

// The name cache, as the file-system start-up makes it, once for every
// case of the binary.
bool nfs_names_started() {
  // nchinit is called inside a lambda that gives back true just so that a static can hold it. The
  // name cache is thus made once, however many cases ask, and
  // LookupFindsNamesAndLetsAMissingOneBeCreated depends on it for its cache hit.
  static bool once = [] {
    nchinit(nullptr);
    return true;
  }();
  return once;
}

namespace {

using nfs_script::Bytes;
using nfs_script::srv;

// Results are built as strings of four-byte XDR words, so a 64-bit value takes two calls, high
// half first, as fsinfo_body does for maxfilesize.
void put(Bytes &b, uint32_t w) {
  Bytes x = nfs_script::word(w);
  b.insert(b.end(), x.begin(), x.end());
}

// What the server says of itself: FSINFO's result after absent attributes.
struct fsinfo {
  // A zero leaves the matching limit unset: with the defaults the mount keeps the sizes it worked
  // out from its arguments, which is what the rows using `none` check. The two constant 512 words
  // that fsinfo_body sends are the transfer multiples and cannot be set here.
  uint32_t rtmax = 0, rtpref = 0, wtmax = 0, wtpref = 0, dtpref = 0;
  uint64_t maxfilesize = 0;
};
Bytes fsinfo_body(const fsinfo &f) {
  Bytes b;
  put(b, 0);  // no attributes
  for (uint32_t w : {f.rtmax, f.rtpref, 512u, f.wtmax, f.wtpref, 512u, f.dtpref}) put(b, w);
  put(b, static_cast<uint32_t>(f.maxfilesize >> 32));
  put(b, static_cast<uint32_t>(f.maxfilesize));
  for (int i = 0; i < 3; i++) put(b, 0);  // time delta, properties
  return b;
}

// The base fixture for mounts over the scripted server. SetUp starts the client, the name cache
// and the script, then installs a handler that logs each procedure number and answers from info_
// and fsstat_. A case sets those members before the operation that reads them, clears procs_, runs
// the operation and compares the log. Cases that need other replies put their own handler in
// srv().on_call.
class nfs_mount_ops : public VfsFsTest {
 protected:
  int saved_hz_ = 0, saved_ticks_ = 0;
  fsinfo info_;
  bool answer_ = true;  // the script answers every call
  Bytes fsstat_;        // FSSTAT's (or STATFS's) result
  // The handler logs a call before it looks at answer_, so calls left without a reply are in here
  // too. Nothing empties the list between steps: a case clears it just before the step whose
  // traffic it checks.
  std::vector<uint32_t> procs_;
  struct ucred cred_{};
  // 32 bytes is the fixed size of a version-2 handle and a valid size in version 3, so the same
  // root serves mounts of both versions. It must agree with the fhsize that v3_args sets.
  const std::vector<uint8_t> root_fh_ = std::vector<uint8_t>(32, 0x5a);

  void SetUp() override {
    VfsFsTest::SetUp();
    saved_hz_ = hz;
    saved_ticks_ = nfs_ticks;
    // hz and nfs_ticks are globals of the kernel code, saved above and put back in TearDown. With
    // hz at 1000 and nfs_ticks at 10 the client's timer runs 100 times a second, and the timeouts
    // expected in the size table are counted in those ticks.
    hz = 1000;
    ASSERT_TRUE(nfs_client_started());
    ASSERT_TRUE(nfs_names_started());
    nfs_ticks = 10;
    zones::make_real(true);
    mbuf_zones_start();
    nfs_script::start();
    zones::make_real(false);
    // c.proc is the number on the wire. GETATTR is 1 in both versions, but version 2's STATFS
    // arrives as 17, hence the bare number beside FSSTAT. Other procedures get no reply from this
    // handler, so a case that sends them has to install its own.
    srv().on_call = [this](const nfs_script::call &c) {
      procs_.push_back(c.proc);
      if (!answer_) return;
      if (c.proc == NFSPROC_FSINFO) {
        srv().reply(c.xid, 0, fsinfo_body(info_));
      } else if (c.proc == NFSPROC_GETATTR) {
        // A version-2 directory's attributes.
        Bytes a;
        // Eleven words run from type, mode and link count to file system id and file id, and six
        // more hold the three times, 68 bytes in all. Version 3's record is 84 bytes with 64-bit
        // sizes, so this answer fits a version-2 mount alone.
        for (uint32_t w : {2u, 040755u, 2u, 0u, 0u, 512u, 4096u, 0u, 1u, 7u, 2u}) put(a, w);
        for (int i = 0; i < 6; i++) put(a, 1000);
        srv().reply(c.xid, 0, a);
      } else if (c.proc == NFSPROC_FSSTAT || c.proc == 17) {
        srv().reply(c.xid, 0, fsstat_);
      }
    };
    // A copy, so that cutting the list to one group leaves the running thread's own credential as
    // it was. The cases pass the address of this member wherever an operation wants a credential.
    cred_ = *curthread->td_ucred;
    cred_.cr_ngroups = 1;
  }
  void TearDown() override {
    // The client's timer is stopped before the tick settings it was started under are put back.
    callout_stop(&nfs_callout);
    hz = saved_hz_;
    nfs_ticks = saved_ticks_;
    VfsFsTest::TearDown();
  }

  // Arguments of a version-3 mount over the script's datagrams.
  static nfs_args v3_args(int sotype = SOCK_DGRAM) {
    // Starting from zeros matters: a size or timeout counts only when its flag is set, so a case
    // that sets wsize must also add NFSMNT_WSIZE. The protocol number follows the socket type,
    // since the script offers one protocol for streams and another for datagrams.
    nfs_args a{};
    a.version = NFS_ARGSVERSION;
    a.sotype = sotype;
    a.proto = sotype == SOCK_STREAM ? nfs_script::kStream : nfs_script::kDgram;
    a.fhsize = 32;
    a.flags = NFSMNT_NFSV3;
    return a;
  }
  // The new mount comes back busy, and that hold is dropped at once so that the operations under
  // test find it idle. EXPECT is used because ASSERT cannot return from a function that yields a
  // value; callers check for null where it matters. The mount is given back through unmount(), or
  // through destroy_mount when mounting failed.
  struct mount *alloc(const char *path = "/nfs") {
    struct mount *mp = nullptr;
    EXPECT_EQ(vfs_mount_alloc(nullptr, &nfs_vfsconf, path, curthread, &mp), 0);
    if (mp != nullptr) vfs_unbusy(mp, curthread);
    return mp;
  }
  // mountnfs takes over the address it is given and frees it even when it fails, as
  // AFailedConnectFreesTheRecordAndTheAddress checks. Each mount therefore needs a heap copy of
  // its own and must not be handed the script's address itself.
  static struct sockaddr *server_address() { return sodupsockaddr(nfs_script::address(), M_WAITOK); }
  // A mount made directly; its root vnode comes back referenced.
  int make(struct mount *mp, nfs_args a, struct vnode **root) {
    // The reference on *root belongs to the mount and goes with it, so callers neither vput nor
    // vrele it. It is also not locked; a case that needs the directory locked gets it through
    // VFS_ROOT and later drops that second reference with vput.
    return mountnfs(&a, mp, server_address(), root_fh_.data(), "srv:/export", root, &cred_);
  }
  // No force flag is passed, so a case must first give back the vnodes it took. The mnt_data check
  // shows that the client's record is detached before the mount structure itself is destroyed.
  void unmount(struct mount *mp) {
    EXPECT_EQ(nfs_vfsconf.vfc_vfsops->vfs_unmount(mp, 0, curthread), 0);
    EXPECT_EQ(mp->mnt_data, nullptr);
    destroy_mount(mp);
  }
  // The number of mount records in use. Cases take it before they start and compare against that
  // baseline, so records that exist for other reasons do not disturb the check for leaks.
  static int nfsmounts() { return static_cast<int>(zones::live("NFSMOUNT")); }
};

// Each row mounts with one argument or one server limit changed and reads the resulting fields
// back. The sizes pass two stages: the arguments are defaulted, rounded and capped first, then
// FSINFO's answer can lower them.
TEST_F(nfs_mount_ops, ArgumentsAndTheServersLimitsGiveTheMountsSizes) {
  struct row {
    const char *what;
    int sotype;
    int flags;  // beyond version 3
    int wsize, rsize, readdirsize, timeo, acregmin, acregmax;
    fsinfo server;
    int want_w, want_r, want_dir, want_timeo, want_acregmin, want_acregmax;
  };
  const fsinfo none;
  fsinfo prefers_4000;
  prefers_4000.wtpref = 4000;
  fsinfo largest_300;
  largest_300.wtmax = 300;
  // Worked values: a wsize of 1000 is rounded down to a multiple of 512, giving 512, while a
  // server preference of 4000 is rounded up to 4096. A server maximum of 300 would round down to 0
  // and is used as it is. At 100 ticks a second, a timeo of 5 tenths is 50 ticks, raised to 100;
  // 1000 tenths is 10000 ticks, held to 6000. An acregmin of 100 above an acregmax of 10 is pulled
  // down to 10.
  const row rows[] = {
      {"TCP defaults", SOCK_STREAM, 0, 0, 0, 0, 0, 0, 0, none, 32768, 32768, 8192, 100, 3, 60},
      {"UDP defaults", SOCK_DGRAM, 0, 0, 0, 0, 0, 0, 0, none, 8192, 8192, 8192, 100, 3, 60},
      {"wsize 1000", SOCK_DGRAM, NFSMNT_WSIZE, 1000, 0, 0, 0, 0, 0, none, 512, 8192, 8192, 100, 3, 60},
      {"wsize 100000 over TCP", SOCK_STREAM, NFSMNT_WSIZE, 100000, 0, 0, 0, 0, 0, none, 32768, 32768, 8192, 100, 3,
       60},
      {"readdir 20000", SOCK_DGRAM, NFSMNT_READDIRSIZE, 0, 0, 20000, 0, 0, 0, none, 8192, 8192, 8192, 100, 3, 60},
      {"timeo 5", SOCK_DGRAM, NFSMNT_TIMEO, 0, 0, 0, 5, 0, 0, none, 8192, 8192, 8192, 100, 3, 60},
      {"timeo 1000", SOCK_DGRAM, NFSMNT_TIMEO, 0, 0, 0, 1000, 0, 0, none, 8192, 8192, 8192, 6000, 3, 60},
      {"acregmin 100 acregmax 10", SOCK_DGRAM, NFSMNT_ACREGMIN | NFSMNT_ACREGMAX, 0, 0, 0, 0, 100, 10, none, 8192,
       8192, 8192, 100, 10, 10},
      {"server prefers 4000", SOCK_DGRAM, 0, 0, 0, 0, 0, 0, 0, prefers_4000, 4096, 8192, 8192, 100, 3, 60},
      {"server takes 300", SOCK_DGRAM, 0, 0, 0, 0, 0, 0, 0, largest_300, 300, 8192, 8192, 100, 3, 60},
  };
  int live = nfsmounts();
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // This has to be set before make(), because FSINFO is asked during the mount and the handler
    // reads info_ when the call arrives.
    info_ = r.server;
    nfs_args a = v3_args(r.sotype);
    a.flags |= r.flags;
    a.wsize = r.wsize;
    a.rsize = r.rsize;
    a.readdirsize = r.readdirsize;
    a.timeo = r.timeo;
    a.acregmin = r.acregmin;
    a.acregmax = r.acregmax;
    struct mount *mp = alloc();
    ASSERT_NE(mp, nullptr);
    struct vnode *root = nullptr;
    procs_.clear();
    ASSERT_EQ(make(mp, a, &root), 0);
    struct nfsmount *nmp = VFSTONFS(mp);
    EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_FSINFO}) << "FSINFO at mount";
    EXPECT_TRUE(nmp->nm_state & NFSSTA_GOTFSINFO);
    EXPECT_EQ(nmp->nm_wsize, r.want_w);
    EXPECT_EQ(nmp->nm_rsize, r.want_r);
    EXPECT_EQ(nmp->nm_readdirsize, r.want_dir);
    EXPECT_EQ(nmp->nm_timeo, r.want_timeo);
    EXPECT_EQ(nmp->nm_acregmin, r.want_acregmin);
    EXPECT_EQ(nmp->nm_acregmax, r.want_acregmax);
    EXPECT_EQ(nmp->nm_retry, 10);
    EXPECT_EQ(nmp->nm_numgrps, 16);
    EXPECT_EQ(nmp->nm_readahead, 1);
    EXPECT_EQ(nmp->nm_deadthresh, 9);
    // The server reported 0 as its largest file, which does not count as a limit, so the client's
    // own version-3 bound stands: 2^31 blocks of 512 bytes, less one byte.
    EXPECT_EQ(nmp->nm_maxfilesize, (uint64_t{1} << 40) - 1);
    EXPECT_EQ(nmp->nm_rpcops, &nfs_rpcops);
    // The I/O size reported to programs is the larger transfer size, but not below a 4096-byte
    // page. For the row with a server maximum of 300 that is max(300, 8192, 4096), or 8192.
    EXPECT_EQ(mp->mnt_stat.f_iosize, static_cast<uint64_t>(std::max(std::max(r.want_w, r.want_r), 4096)));
    EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "srv:/export");
    EXPECT_EQ(nmp->nm_so != nullptr, true) << "connected at mount or by the first call";
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(VTONFS(root)->n_fhsize, 32);
    EXPECT_EQ(nfsmounts(), live + 1);
    unmount(mp);
    EXPECT_EQ(nfsmounts(), live);
  }
}

TEST_F(nfs_mount_ops, AFailedConnectFreesTheRecordAndTheAddress) {
  int live = nfsmounts();
  nfs_args a = v3_args();
  a.flags |= NFSMNT_RTBLIDX;
  a.rtblidx = 2;  // the script's protocols take no options
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  // Counted before server_address() allocates its copy. If the count were taken after it, an equal
  // count at the end would mean the address had leaked; taken here, equality proves that mountnfs
  // freed it.
  int64_t names = kmem::blocks(M_SONAME);
  struct sockaddr *nam = server_address();
  EXPECT_NE(mountnfs(&a, mp, nam, root_fh_.data(), "srv:/export", &root, &cred_), 0);
  EXPECT_EQ(mp->mnt_data, nullptr);
  EXPECT_EQ(nfsmounts(), live);
  EXPECT_EQ(kmem::blocks(M_SONAME), names);
  destroy_mount(mp);
}

TEST_F(nfs_mount_ops, RootAsksForTheServersLimitsUntilItHasThem) {
  answer_ = false;
  nfs_args a = v3_args();
  // Soft with two retransmissions makes the unanswered FSINFO give up. A hard mount would go on
  // sending it, and with answer_ false the mount call would not return.
  a.flags |= NFSMNT_SOFT | NFSMNT_RETRANS;
  a.retrans = 2;
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  // FSINFO times out: the mount is made all the same.
  ASSERT_EQ(make(mp, a, &root), 0);
  struct nfsmount *nmp = VFSTONFS(mp);
  EXPECT_FALSE(nmp->nm_state & NFSSTA_GOTFSINFO);
  answer_ = true;
  info_.wtpref = 4000;
  procs_.clear();
  struct vnode *vp = nullptr;
  // NFSSTA_GOTFSINFO is still clear, so asking for the root sends FSINFO again, and the sizes
  // change on a mount already in use: wsize goes from 8192 to the rounded 4096. Once the flag is
  // set the second VFS_ROOT below sends nothing.
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &vp, curthread), 0);
  EXPECT_EQ(vp, root);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_FSINFO});
  EXPECT_TRUE(nmp->nm_state & NFSSTA_GOTFSINFO);
  EXPECT_EQ(nmp->nm_wsize, 4096);
  EXPECT_EQ(vp->v_type, VDIR) << "a root of no type yet is a directory";
  EXPECT_TRUE(vp->v_vflag & VV_ROOT);
  // Drops the lock and the reference that VFS_ROOT added. The mount's own reference to the same
  // vnode stays until unmount().
  vput(vp);
  procs_.clear();
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &vp, curthread), 0);
  EXPECT_TRUE(procs_.empty()) << "asked once";
  vput(vp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, StatisticsOfBothVersions) {
  struct row {
    bool v3;
    Bytes result;
    int err;
    uint64_t bsize, blocks, bfree;
    int64_t bavail;
    uint64_t files, ffree;
  };
  // The six 64-bit values are total, free and available bytes, then total, free and available
  // files. Bytes are turned into 512-byte blocks: 1 << 30 becomes 2097152, and 512 * 999 becomes
  // 999. The file total 0x180000005 exceeds 31 bits and is cut to 5. The last value, 70, has no
  // field in the expected result.
  auto v3_result = [] {
    Bytes b;
    put(b, 0);  // no attributes
    for (uint64_t v : {uint64_t{1} << 30, uint64_t{512} * 1000, uint64_t{512} * 999, uint64_t{0x1'8000'0005},
                       uint64_t{77}, uint64_t{70}}) {
      put(b, static_cast<uint32_t>(v >> 32));
      put(b, static_cast<uint32_t>(v));
    }
    put(b, 0);  // invariant seconds
    return b;
  };
  Bytes v2;
  for (uint32_t w : {8192u, 4096u, 1000u, 600u, 500u}) put(v2, w);
  // Cutting off the last word leaves the values intact but the result incomplete. The reply must
  // then be refused as a whole with EBADRPC and not used as far as it goes.
  Bytes v3_short = v3_result();
  v3_short.resize(v3_short.size() - 4);
  const row rows[] = {
      {true, v3_result(), 0, 512, (uint64_t{1} << 30) / 512, 1000, 999, 5, 77},
      {false, v2, 0, 4096, 1000, 600, 500, 0, 0},
      {true, v3_short, EBADRPC, 0, 0, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.v3 ? "version 3" : "version 2");
    nfs_args a = v3_args();
    // Without the version-3 flag the mount is version 2: it asks GETATTR for the root and takes
    // its block size from STATFS, whose five words are transfer size, block size, total, free and
    // available blocks. Version 2 has no file counts, hence the two zeros in that row.
    if (!r.v3) a.flags = 0;
    struct mount *mp = alloc();
    struct vnode *root = nullptr;
    ASSERT_EQ(make(mp, a, &root), 0);
    fsstat_ = r.result;
    procs_.clear();
    struct statfs sb {};
    EXPECT_EQ(nfs_vfsconf.vfc_vfsops->vfs_statfs(mp, &sb, curthread), r.err);
    EXPECT_EQ(procs_, std::vector<uint32_t>{r.v3 ? 18u : 17u}) << "the root's attributes are cached";
    if (r.err == 0) {
      EXPECT_EQ(sb.f_bsize, r.bsize);
      EXPECT_EQ(sb.f_blocks, r.blocks);
      EXPECT_EQ(sb.f_bfree, r.bfree);
      EXPECT_EQ(sb.f_bavail, r.bavail);
      EXPECT_EQ(sb.f_files, r.files) << "the low 31 bits";
      EXPECT_EQ(sb.f_ffree, r.ffree);
      EXPECT_EQ(sb.f_iosize, 8192u);
    }
    // A statistics call that held on to the root would leave a count of 2 here and disturb the
    // unmount. The row with the short reply checks the same for the error path.
    EXPECT_EQ(vrefcnt(root), 1) << "the root's reference is the mount's only";
    unmount(mp);
  }
}

// Version-3 attributes of an object of NFS type `type` (2 a directory).
Bytes fattr3(uint32_t type, uint32_t fileid) {
  // The layout is 21 words, 84 bytes: type, mode, links, owner and group; then size, used and rdev
  // at two words each; then file system id, file id and three times. In the loop of six, index 1
  // is the low word of the size, so objects are 512 bytes long.
  // EveryOpenAsksForTheAttributesAndNotesAChangeOnTheServer patches a time at a fixed offset and
  // breaks if this order changes.
  Bytes b;
  for (uint32_t w : {type, type == 2 ? 0755u : 0644u, 2u, 0u, 0u}) put(b, w);
  for (int i = 0; i < 6; i++) put(b, i == 1 ? 512 : 0);  // size, used, rdev
  put(b, 0);
  put(b, 7);  // fsid
  put(b, 0);
  put(b, fileid);
  for (int i = 0; i < 6; i++) put(b, 1000);
  return b;
}

TEST_F(nfs_mount_ops, MkdirAndRmdirChangeTheDirectory) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  const std::vector<uint8_t> child_fh(32, 0x6c);
  uint32_t mkdir_status = 0;
  bool with_handle = true;
  uint32_t lookup_type = 2;
  std::vector<std::string> names;
  // From here the fixture's answers are gone and this handler serves the rest of the case. It
  // reads the locals above by reference, so a row changes the replies just by assigning
  // mkdir_status, with_handle and lookup_type.
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    auto put_handle = [&] {
      put(body, 32);
      body.insert(body.end(), child_fh.begin(), child_fh.end());
    };
    if (c.proc == NFSPROC_MKDIR || c.proc == NFSPROC_RMDIR) {
      // The one-letter name after the directory's handle.
      const Bytes want = {0, 0, 0, 1, 'd', 0, 0, 0};
      // A name travels as its length, its bytes and zero padding up to four bytes, so "d" is the
      // eight bytes of `want`. An empty string is logged when the pattern is missing, which the
      // check of names.front() would catch.
      auto at = std::search(c.msg.begin(), c.msg.end(), want.begin(), want.end());
      names.push_back(at == c.msg.end() ? "" : "d");
      uint32_t status = c.proc == NFSPROC_MKDIR ? mkdir_status : 2;  // ENOENT
      // A successful MKDIR carries an optional handle and optional attributes, each behind a flag
      // word, ahead of the directory's before and after data. A failed one carries the latter
      // alone. With the handle left out the client has to find the new directory by LOOKUP.
      if (c.proc == NFSPROC_MKDIR && status == 0) {
        put(body, with_handle ? 1 : 0);
        if (with_handle) put_handle();
        put(body, with_handle ? 1 : 0);
        if (with_handle) {
          Bytes a = fattr3(2, 77);
          body.insert(body.end(), a.begin(), a.end());
        }
      }
      put(body, 0);  // no attributes before
      put(body, 0);  // nor after
      srv().reply(c.xid, status, body);
    } else if (c.proc == NFSPROC_LOOKUP) {
      put_handle();
      put(body, 1);
      Bytes a = fattr3(lookup_type, 78);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0);  // the directory's attributes
      srv().reply(c.xid, 0, body);
    } else if (c.proc == NFSPROC_ACCESS) {
      put(body, 1);
      Bytes a = fattr3(2, 1);
      body.insert(body.end(), a.begin(), a.end());
      // Six permission bits, all granted, so that no operation is turned away for lack of access.
      put(body, 0x3f);
      srv().reply(c.xid, 0, body);
    }
  };
  struct componentname cn = {};
  cn.cn_nameiop = CREATE;
  cn.cn_thread = curthread;
  cn.cn_cred = &cred_;
  char name[] = "d";
  cn.cn_nameptr = name;
  cn.cn_namelen = 1;
  struct vattr va;
  vattr_null(&va);
  va.va_type = VDIR;
  va.va_mode = 0755;
  struct row {
    const char *what;
    uint32_t status;
    bool handle;
    uint32_t lookup_type;
    int err;
    std::vector<uint32_t> procs;  // after the directory's attributes
  } const rows[] = {
      {"the new directory comes back", 0, true, 2, 0, {NFSPROC_MKDIR}},
      {"no handle: looked up", 0, false, 2, 0, {NFSPROC_MKDIR, NFSPROC_LOOKUP}},
      {"a retransmission's EEXIST of a directory", 17, false, 2, 0, {NFSPROC_MKDIR, NFSPROC_LOOKUP}},
      {"EEXIST of a file", 17, false, 1, EEXIST, {NFSPROC_MKDIR, NFSPROC_LOOKUP}},
  };
  // A MKDIR whose reply was lost is sent again and meets the directory that the first one made, so
  // EEXIST alone does not tell failure from success. The client looks the name up: a directory
  // (type 2) is taken as its own work, while a file (type 1) leaves EEXIST standing.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    mkdir_status = r.status;
    with_handle = r.handle;
    lookup_type = r.lookup_type;
    // A stamp of 0 means that the attributes are unknown, so 1 stands in when the clock itself
    // reads 0. With a fresh stamp no extra call gets into procs_, which is compared exactly.
    // Clearing NMODIFIED next makes the later check show that the operation set it.
    VTONFS(dvp)->n_attrstamp = time_second > 0 ? time_second : 1;  // fresh: no call for them
    VTONFS(dvp)->n_flag &= ~NMODIFIED;
    procs_.clear();
    struct vnode *vp = nullptr;
    struct vop_mkdir_args a = {};
    a.a_dvp = dvp;
    a.a_vpp = &vp;
    a.a_cnp = &cn;
    a.a_vap = &va;
    EXPECT_EQ(nfs_vnodeops.vop_mkdir(&a), r.err);
    EXPECT_EQ(procs_, r.procs);
    EXPECT_TRUE(VTONFS(dvp)->n_flag & NMODIFIED);
    // The reply held neither the old nor the new attributes of the directory, so the cached ones
    // can no longer be matched against the server and the stamp is zeroed. This holds in the
    // failing row as well.
    EXPECT_EQ(VTONFS(dvp)->n_attrstamp, 0) << "no weak-cache data: asked again";
    if (r.err == 0) {
      ASSERT_NE(vp, nullptr);
      EXPECT_EQ(vp->v_type, VDIR);
      EXPECT_EQ(VTONFS(vp)->n_fhsize, 32);
      EXPECT_EQ(VTONFS(vp)->n_fhp[0], 0x6c);
      vput(vp);
    }
  }
  EXPECT_EQ(names.front(), "d");
  // Rmdir: ENOENT of a retransmission is success; a directory is not
  // removed from itself.
  struct nfsnode *np = nullptr;
  // The handle alone is enough to get a node, with no lookup. It comes back locked and referenced,
  // as the removal wants it, and the case still owns it afterwards and drops it with vput.
  ASSERT_EQ(nfs_nget(mp, child_fh.data(), 32, &np), 0);
  cn.cn_nameiop = DELETE;
  struct vop_rmdir_args ra = {};
  ra.a_dvp = dvp;
  ra.a_vp = NFSTOV(np);
  ra.a_cnp = &cn;
  procs_.clear();
  EXPECT_EQ(nfs_vnodeops.vop_rmdir(&ra), 0);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_RMDIR});
  // The same vnode as directory and victim is what removing "." amounts to. It is refused with
  // EINVAL.
  ra.a_vp = dvp;
  EXPECT_EQ(nfs_vnodeops.vop_rmdir(&ra), EINVAL);
  vput(NFSTOV(np));
  vput(dvp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, SymlinkAndLinkTakeARetransmissionsEexistAsDone) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  const std::vector<uint8_t> link_fh(32, 0x4c);
  uint32_t status = 0;
  Bytes target_sent;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    if (c.proc == NFSPROC_SYMLINK) {
      // The target is the call's last string.
      const Bytes text = {'/', 't', 'o'};
      // Searching for the bytes avoids having to parse the attributes in front of the target. When
      // they are missing the assignment yields an empty string, which differs from the expected
      // target and fails the check.
      auto at = std::search(c.msg.begin(), c.msg.end(), text.begin(), text.end());
      target_sent.assign(at, at == c.msg.end() ? at : at + 3);
      if (status == 0) {
        put(body, 1);
        put(body, 32);
        body.insert(body.end(), link_fh.begin(), link_fh.end());
        put(body, 1);
        Bytes a = fattr3(5, 90);
        body.insert(body.end(), a.begin(), a.end());
      }
      put(body, 0);
      put(body, 0);
    } else if (c.proc == NFSPROC_LOOKUP) {
      put(body, 32);
      body.insert(body.end(), link_fh.begin(), link_fh.end());
      put(body, 1);
      Bytes a = fattr3(5, 91);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0);
    } else if (c.proc == NFSPROC_LINK) {
      put(body, 0);  // no attributes of the file
      put(body, 0);
      put(body, 0);
    }
    // `status` is meant for SYMLINK and LINK. The LOOKUP that follows a SYMLINK's EEXIST must
    // itself succeed, so it is answered with 0 whatever the row says.
    srv().reply(c.xid, c.proc == NFSPROC_LOOKUP ? 0 : status, body);
  };
  struct componentname cn = {};
  cn.cn_nameiop = CREATE;
  cn.cn_thread = curthread;
  cn.cn_cred = &cred_;
  char name[] = "l";
  cn.cn_nameptr = name;
  cn.cn_namelen = 1;
  struct vattr va;
  vattr_null(&va);
  va.va_mode = 0777;
  char target[] = "/to";
  // First a plain success, where the reply brings the handle, then EEXIST (17), where the handle
  // has to come from a LOOKUP. Both ways must end with the same kind of node, a symbolic link with
  // the 0x4c handle.
  for (uint32_t st : {0u, 17u}) {
    SCOPED_TRACE(st);
    status = st;
    procs_.clear();
    struct vnode *vp = nullptr;
    struct vop_symlink_args a = {};
    a.a_dvp = dvp;
    a.a_vpp = &vp;
    a.a_cnp = &cn;
    a.a_vap = &va;
    a.a_target = target;
    ASSERT_EQ(nfs_vnodeops.vop_symlink(&a), 0);
    const Bytes sent_target = {'/', 't', 'o'};
    EXPECT_EQ(target_sent, sent_target);
    const std::vector<uint32_t> want =
        st == 0 ? std::vector<uint32_t>{NFSPROC_SYMLINK} : std::vector<uint32_t>{NFSPROC_SYMLINK, NFSPROC_LOOKUP};
    EXPECT_EQ(procs_, want);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->v_type, VLNK);
    EXPECT_EQ(VTONFS(vp)->n_fhp[0], 0x4c);
    vput(vp);
  }
  // A link: EEXIST is done; the file's attributes are asked again.
  struct nfsnode *np = nullptr;
  ASSERT_EQ(nfs_nget(mp, link_fh.data(), 32, &np), 0);
  // Any stamp other than 0 will do. It is there so that the check for 0 after the link shows a
  // change and not the node's initial state.
  np->n_attrstamp = 5;
  struct vop_link_args la = {};
  la.a_tdvp = dvp;
  la.a_vp = NFSTOV(np);
  la.a_cnp = &cn;
  status = 17;
  procs_.clear();
  EXPECT_EQ(nfs_vnodeops.vop_link(&la), 0);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_LINK});
  EXPECT_EQ(np->n_attrstamp, 0);
  // Another mount's directory: EXDEV before any call.
  struct mount *other = alloc("/other");
  struct vnode *oroot = nullptr;
  status = 0;
  // This case's handler has no FSINFO answer to give, just status 0 with an empty body. The mount
  // is made even so, like the one whose FSINFO timed out, and its root serves as a directory on a
  // different mount.
  ASSERT_EQ(make(other, v3_args(), &oroot), 0);
  la.a_tdvp = oroot;
  procs_.clear();
  EXPECT_EQ(nfs_vnodeops.vop_link(&la), EXDEV);
  EXPECT_TRUE(procs_.empty());
  vput(NFSTOV(np));
  vput(dvp);
  unmount(other);
  unmount(mp);
}

TEST_F(nfs_mount_ops, AnOpenFileRemovedLivesOnUnderAHiddenNameUntilItsLastRelease) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  const std::vector<uint8_t> file_fh(32, 0x46);
  std::vector<std::string> names;  // the name each call carries (the last one of a rename)
  // The first LOOKUP is the client probing whether its hidden name is taken, and is answered
  // ENOENT. Later ones look for the file under its new name and must find it, so the handler tells
  // them apart by counting.
  int lookups = 0;
  uint32_t rename_status = 0;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    // A hidden name the call carries (21 bytes), else the plain one.
    const Bytes dot = {'.', 'n', 'f', 's', '.'};
    auto at = std::search(c.msg.begin(), c.msg.end(), dot.begin(), dot.end());
    names.push_back(at != c.msg.end() ? std::string(at, at + 21) : std::string("f"));
    Bytes body;
    uint32_t status = 0;
    if (c.proc == NFSPROC_LOOKUP) {
      if (++lookups == 1) {
        status = 2;  // the hidden name is free
        put(body, 0);
      } else {
        put(body, 32);
        body.insert(body.end(), file_fh.begin(), file_fh.end());
        put(body, 1);
        Bytes a = fattr3(1, 50);
        body.insert(body.end(), a.begin(), a.end());
        put(body, 0);
      }
    } else if (c.proc == NFSPROC_RENAME) {
      status = rename_status;
      // RENAME's result holds before and after data for the source directory and for the target
      // directory, four flag words, here all absent.
      for (int i = 0; i < 4; i++) put(body, 0);
    } else if (c.proc == NFSPROC_REMOVE) {
      status = 2;  // a retransmission: the name is gone already
      put(body, 0);
      put(body, 0);
    }
    srv().reply(c.xid, status, body);
  };
  struct componentname cn = {};
  cn.cn_nameiop = DELETE;
  cn.cn_thread = curthread;
  cn.cn_cred = &cred_;
  char name[] = "f";
  cn.cn_nameptr = name;
  cn.cn_namelen = 1;
  struct nfsnode *np = nullptr;
  ASSERT_EQ(nfs_nget(mp, file_fh.data(), 32, &np), 0);
  struct vnode *vp = NFSTOV(np);
  // A node obtained from a handle alone has no type yet. Removal of a regular file is what is
  // under test, so the type is set by hand.
  vp->v_type = VREG;
  struct vop_remove_args ra = {};
  ra.a_dvp = dvp;
  ra.a_vp = vp;
  ra.a_cnp = &cn;
  // Only the caller holds it: the name goes (ENOENT of a retransmission
  // is success).
  procs_.clear();
  EXPECT_EQ(nfs_vnodeops.vop_remove(&ra), 0);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_REMOVE});
  EXPECT_EQ(np->n_sillyrename, nullptr);
  // Open elsewhere too: renamed to a free hidden name, which goes with the
  // last reference.
  vref(vp);
  procs_.clear();
  names.clear();
  EXPECT_EQ(nfs_vnodeops.vop_remove(&ra), 0);
  // The first LOOKUP tests the hidden name, RENAME moves the file there, and the second LOOKUP
  // finds it under that name. names[1] below is therefore the name carried by the RENAME.
  EXPECT_EQ(procs_, (std::vector<uint32_t>{NFSPROC_LOOKUP, NFSPROC_RENAME, NFSPROC_LOOKUP}));
  ASSERT_NE(np->n_sillyrename, nullptr);
  // Copied out now because the record belongs to the node and is used up when the last reference
  // goes, while the name is compared again after that.
  std::string hidden = np->n_sillyrename->s_name;
  // ".nfs.", the counter in 8 digits, the process id in 4, then "4.4".
  EXPECT_EQ(hidden.size(), 21u);
  EXPECT_EQ(hidden.substr(0, 5), ".nfs.");
  EXPECT_EQ(hidden.substr(hidden.size() - 3), "4.4");
  EXPECT_EQ(names[1], hidden) << "renamed to it";
  procs_.clear();
  names.clear();
  // vput drops the lock and one of the two references, so the file is still held and no call may
  // go out. The vrele after it drops the last one and triggers the REMOVE, whose ENOENT is
  // accepted as well.
  vput(vp);
  EXPECT_TRUE(procs_.empty()) << "still open";
  vrele(vp);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_REMOVE}) << "the last release removes the hidden name";
  EXPECT_EQ(names.front(), hidden);

  // Rename: a retransmission's ENOENT is done; another mount is EXDEV.
  ASSERT_EQ(nfs_nget(mp, file_fh.data(), 32, &np), 0);
  // The rename wants its source referenced but not locked, so the lock that nfs_nget took is
  // released next and the reference is kept for the rename to consume.
  vp = NFSTOV(np);
  (void)VOP_UNLOCK(vp, 0, curthread);
  struct componentname tcn = cn;
  char tname[] = "g";
  tcn.cn_nameptr = tname;
  tcn.cn_nameiop = RENAME;
  rename_status = 2;
  procs_.clear();
  // dvp stands for both directories, and vop_rename gives up one reference for each. Two extra
  // ones keep the reference from VFS_ROOT intact for the vput at the end; with fewer, the
  // directory would lose the mount's own reference.
  vref(dvp);  // the source directory's, the target directory keeps the lock's
  vref(dvp);
  struct vop_rename_args na = {};
  na.a_fdvp = dvp;
  na.a_fvp = vp;
  na.a_fcnp = &cn;
  na.a_tdvp = dvp;
  // No target vnode means that the new name does not exist yet, so nothing has to be moved aside
  // first and RENAME is the single call expected.
  na.a_tvp = nullptr;
  na.a_tcnp = &tcn;
  EXPECT_EQ(nfs_vnodeops.vop_rename(&na), 0);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_RENAME});
  vput(dvp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, LookupFindsNamesAndLetsAMissingOneBeCreated) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  const std::vector<uint8_t> file_fh(32, 0x51);
  bool exists = true;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    uint32_t status = 0;
    if (c.proc == NFSPROC_ACCESS) {
      put(body, 0);
      put(body, 0x3f);
    } else if (c.proc == NFSPROC_LOOKUP && exists) {
      put(body, 32);
      body.insert(body.end(), file_fh.begin(), file_fh.end());
      put(body, 1);
      Bytes a = fattr3(1, 60);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0);
    } else if (c.proc == NFSPROC_LOOKUP) {
      status = 2;  // ENOENT
      put(body, 0);
    }
    srv().reply(c.xid, status, body);
  };
  char name[] = "file";
  // Builds a lookup of the last component of a path. CN_IS_LAST matters because the special
  // results for creating and deleting, EJUSTRETURN and EROFS, apply to the final name alone.
  // LK_EXCLUSIVE brings the found vnode back locked, so callers release it with vput.
  auto lookup = [&](uint32_t op, uint32_t flags, struct vnode **vpp) {
    struct componentname cn = {};
    cn.cn_nameiop = op;
    cn.cn_flags = flags | CN_IS_LAST;
    cn.cn_thread = curthread;
    cn.cn_cred = &cred_;
    cn.cn_lkflags = LK_EXCLUSIVE;
    cn.cn_nameptr = name;
    cn.cn_namelen = 4;
    struct vop_lookup_args a = {};
    a.a_dvp = dvp;
    a.a_vpp = vpp;
    a.a_cnp = &cn;
    return nfs_vnodeops.vop_lookup(&a);
  };
  struct row {
    const char *what;
    bool exists, read_only;
    uint32_t op;
    int err;
    bool asks;  // a LOOKUP goes to the server
  } const rows[] = {
      {"a file", true, false, LOOKUP, 0, true},
      {"a name to create", false, false, CREATE, EJUSTRETURN, true},
      {"a name to create on a read-only mount", false, true, CREATE, EROFS, true},
      {"a missing name", false, false, LOOKUP, ENOENT, true},
      {"a delete on a read-only mount", true, true, DELETE, EROFS, false},
  };
  // The same name exists in one row and is missing in the next, so no row may leave a cache entry
  // behind; that is why flags are 0 here and CN_MAKE_ENTRY appears only below. On a read-only
  // mount a create is refused after the server says the name is missing, but a delete is refused
  // before the server is asked.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    exists = r.exists;
    if (r.read_only) mp->mnt_flag |= MF_READ_ONLY;
    procs_.clear();
    struct vnode *vp = nullptr;
    EXPECT_EQ(lookup(r.op, 0, &vp), r.err);
    // The flag is cleared whether or not the row set it, so that the next row starts with a
    // writable mount.
    mp->mnt_flag &= ~MF_READ_ONLY;
    // LOOKUPs are counted instead of comparing the whole list, because ACCESS or attribute calls
    // may go along with them depending on what is still cached.
    EXPECT_EQ(std::count(procs_.begin(), procs_.end(), NFSPROC_LOOKUP), r.asks ? 1 : 0);
    EXPECT_EQ(vp != nullptr, r.err == 0);
    if (vp != nullptr) {
      EXPECT_EQ(VTONFS(vp)->n_fhp[0], 0x51);
      EXPECT_EQ(vp->v_type, VREG);
      vput(vp);
    }
  }
  // With a cache entry, the second lookup is answered from it.
  exists = true;
  struct vnode *vp = nullptr;
  ASSERT_EQ(lookup(LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  vput(vp);
  procs_.clear();
  ASSERT_EQ(lookup(LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  EXPECT_EQ(std::count(procs_.begin(), procs_.end(), NFSPROC_LOOKUP), 0) << "a cache hit";
  vput(vp);
  vput(dvp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, ExclusiveCreatesCarryTheNextVerifierAndSetTheTimesAfter) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  struct vnode *dvp = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
  std::vector<Bytes> how;  // the create mode word and what follows it
  bool notsupp = false;
  uint8_t next_fh = 0x70;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    uint32_t status = 0;
    if (c.proc == NFSPROC_CREATE) {
      const Bytes nm = {0, 0, 0, 1, 'c', 0, 0, 0};
      auto at = std::search(c.msg.begin(), c.msg.end(), nm.begin(), nm.end());
      // Skips the eight bytes of the encoded name, its length word and the padded "c". What
      // remains starts with the create mode: byte 3 is the low byte of that word, 2 for EXCLUSIVE
      // and 0 for UNCHECKED. In an exclusive create the eight-byte verifier follows at byte 4.
      how.emplace_back(at + 8, c.msg.end());
      // 10004 is version 3's "not supported" status. It is returned for the exclusive mode alone,
      // so the client's second attempt in another mode goes through.
      if (notsupp && how.back()[3] == 2) {
        status = 10004;
      } else {
        put(body, 1);
        put(body, 32);
        // Appends 32 copies of one byte and then steps it, so that each created file gets a
        // handle, and with it a node, of its own.
        body.insert(body.end(), 32, next_fh++);
        put(body, 1);
        Bytes a = fattr3(1, 80);
        body.insert(body.end(), a.begin(), a.end());
      }
      put(body, 0);
      put(body, 0);
    } else if (c.proc == NFSPROC_SETATTR) {
      put(body, 0);
      put(body, 0);
    } else if (c.proc == NFSPROC_ACCESS) {
      put(body, 1);  // the directory's attributes come with it
      Bytes a = fattr3(2, 1);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0x3f);
    }
    srv().reply(c.xid, status, body);
  };
  struct componentname cn = {};
  cn.cn_nameiop = CREATE;
  cn.cn_thread = curthread;
  cn.cn_cred = &cred_;
  char name[] = "c";
  cn.cn_nameptr = name;
  cn.cn_namelen = 1;
  // Returns the error and drops the new vnode at once, since the cases look only at what went over
  // the wire. VA_EXCLUSIVE is what makes the client use the exclusive create mode.
  auto create = [&](bool exclusive) {
    struct vattr va;
    vattr_null(&va);
    va.va_type = VREG;
    va.va_mode = 0644;
    if (exclusive) va.va_vaflags |= VA_EXCLUSIVE;
    struct vnode *vp = nullptr;
    struct vop_create_args a = {};
    a.a_dvp = dvp;
    a.a_vpp = &vp;
    a.a_cnp = &cn;
    a.a_vap = &va;
    int err = nfs_vnodeops.vop_create(&a);
    if (vp != nullptr) vput(vp);
    return err;
  };
  // Two exclusive creates: verifiers (0, 1) then (1, 2), in host order,
  // each followed by the SETATTR that sets both times.
  procs_.clear();
  ASSERT_EQ(create(true), 0);
  ASSERT_EQ(create(true), 0);
  // Whether ACCESS is needed depends on how fresh the cached permissions are, so those calls are
  // taken out before the order is compared.
  procs_.erase(std::remove(procs_.begin(), procs_.end(), NFSPROC_ACCESS), procs_.end());
  // An exclusive create has room for the verifier but not for attributes, so the attributes have
  // to follow in a SETATTR. An UNCHECKED create carries them itself, which is why the fallback
  // below shows two CREATEs and no SETATTR.
  EXPECT_EQ(procs_, (std::vector<uint32_t>{NFSPROC_CREATE, NFSPROC_SETATTR, NFSPROC_CREATE, NFSPROC_SETATTR}));
  ASSERT_EQ(how.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    // Four bytes of mode and eight of verifier must be present before the bytes are read. The
    // check stops the case here instead of reading past the end of a short call.
    ASSERT_GE(how[i].size(), 12u);
    EXPECT_EQ(how[i][3], 2) << "EXCLUSIVE";
    uint32_t verf[2];
    memcpy(verf, &how[i][4], 8);
    EXPECT_EQ(verf[0], i);
    EXPECT_EQ(verf[1], i + 1);
  }
  // A server without exclusive creates: asked again UNCHECKED, no SETATTR.
  notsupp = true;
  how.clear();
  procs_.clear();
  ASSERT_EQ(create(true), 0);
  ASSERT_EQ(how.size(), 2u);
  EXPECT_EQ(how[1][3], 0) << "UNCHECKED";
  procs_.erase(std::remove(procs_.begin(), procs_.end(), NFSPROC_ACCESS), procs_.end());
  EXPECT_EQ(procs_, (std::vector<uint32_t>{NFSPROC_CREATE, NFSPROC_CREATE}));
  EXPECT_TRUE(VTONFS(dvp)->n_flag & NMODIFIED);
  // The node as the debugging print shows it.
  VTONFS(dvp)->n_vattr.va_fileid = 1234;
  VTONFS(dvp)->n_vattr.va_fsid = 0x2a;
  // The first call throws away console output collected so far, so that the second returns just
  // the line printed by vop_print.
  take_kout();
  struct vop_print_args pa = {};
  pa.a_vp = dvp;
  EXPECT_EQ(nfs_vnodeops.vop_print(&pa), 0);
  EXPECT_EQ(take_kout(), "\tfileid 1234 fsid 0x2a\n");
  vput(dvp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, EveryOpenAsksForTheAttributesAndNotesAChangeOnTheServer) {
  struct mount *mp = alloc();
  struct vnode *root = nullptr;
  ASSERT_EQ(make(mp, v3_args(), &root), 0);
  uint32_t mtime = 5000;
  srv().on_call = [&](const nfs_script::call &c) {
    procs_.push_back(c.proc);
    Bytes body;
    // The reply has the shape of ACCESS's result: a flag, the attributes and the granted bits. The
    // single call at each open thus brings both the permission and the fresh attributes.
    put(body, 1);
    Bytes a = fattr3(1, 60);
    // The modification time: the second of the three times.
    a[21 * 4 - 16 + 0] = static_cast<uint8_t>(mtime >> 24);
    a[21 * 4 - 16 + 1] = static_cast<uint8_t>(mtime >> 16);
    a[21 * 4 - 16 + 2] = static_cast<uint8_t>(mtime >> 8);
    a[21 * 4 - 16 + 3] = static_cast<uint8_t>(mtime);
    body.insert(body.end(), a.begin(), a.end());
    put(body, 0x3f);
    srv().reply(c.xid, 0, body);
  };
  const std::vector<uint8_t> fh(32, 0x77);
  struct nfsnode *np = nullptr;
  ASSERT_EQ(nfs_nget(mp, fh.data(), 32, &np), 0);
  struct vnode *vp = NFSTOV(np);
  vp->v_type = VREG;
  auto open = [&] {
    struct vop_open_args a = {};
    a.a_vp = vp;
    a.a_mode = 1;  // for reading
    a.a_cred = &cred_;
    a.a_td = curthread;
    return nfs_vnodeops.vop_open(&a);
  };
  // The repeated 5000 checks that an unchanged file is asked about just as a changed one is; 6000
  // then plays a write by another client, and n_mtime must follow it.
  for (uint32_t t : {5000u, 5000u, 6000u}) {
    SCOPED_TRACE(t);
    mtime = t;
    procs_.clear();
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(procs_.size(), 1u) << "fresh attributes at every open";
    EXPECT_EQ(np->n_mtime.tv_sec, static_cast<int32_t>(t)) << "the server's time is the known one";
  }
  vp->v_type = VSOCK;
  EXPECT_EQ(open(), EOPNOTSUPP);
  vp->v_type = VREG;
  vput(vp);
  unmount(mp);
}

TEST_F(nfs_mount_ops, MknodSendsTheTypeAndDeviceNumbers) {
  struct row {
    const char *what;
    bool v3;
    enum vtype type;
    int err;
    uint32_t wire_proc;
    std::vector<uint32_t> tail;  // the call's last words
  } const rows[] = {
      // The type, the settable attributes (mode only), then a device's
      // major and minor numbers.
      {"a character device", true, VCHR, 0, 11, {4, 1, 0644, 0, 0, 0, 0, 0, 0x12, 0x34}},
      {"a FIFO", true, VFIFO, 0, 11, {7, 1, 0644, 0, 0, 0, 0, 0}},
      {"a socket through create", true, VSOCK, 0, 11, {6, 1, 0644, 0, 0, 0, 0, 0}},
      {"a regular file", true, VREG, EOPNOTSUPP, 0, {}},
      // The old record: a FIFO as a character device, "no value" words and
      // times.
      {"a version-2 FIFO, sent as CREATE (9 there)", false, VFIFO, 0, 9,
       {020644, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}},
  };
  // Kept so that each row can mount with the fixture's FSINFO and GETATTR answers. The row's own
  // handler goes in after the mount and the root lookup, and these answers are put back before the
  // unmount.
  const auto mount_answers = srv().on_call;
  Bytes msg;
  uint32_t proc = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    srv().on_call = mount_answers;
    nfs_args a = v3_args();
    if (!r.v3) a.flags = 0;
    struct mount *mp = alloc();
    struct vnode *root = nullptr;
    ASSERT_EQ(make(mp, a, &root), 0);
    struct vnode *dvp = nullptr;
    ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, curthread), 0);
    VTONFS(dvp)->n_attrstamp = time_second > 0 ? time_second : 1;  // fresh
    srv().on_call = [&](const nfs_script::call &c) {
      // The handler overwrites both on each call, so after the operation they hold the last call
      // sent. The fresh attribute stamp set above keeps attribute calls out of the way.
      msg = c.msg;
      proc = c.proc;
      Bytes body;
      put(body, 1);
      if (r.v3) put(body, 32);
      body.insert(body.end(), 32, 0x5f);
      if (r.v3) {
        put(body, 1);
        Bytes at = fattr3(r.type == VCHR ? 4 : r.type == VSOCK ? 6 : 7, 99);
        body.insert(body.end(), at.begin(), at.end());
        put(body, 0);
        put(body, 0);
      } else {
        // The leading flag word was added for both versions and is removed again here, leaving the
        // bare 32-byte handle followed by version 2's 17 words of attributes. Version 3 instead
        // has the handle's length, a flag before the attributes and the directory's before and
        // after data.
        body.erase(body.begin(), body.begin() + 4);  // a version-2 handle has no flag word
        for (uint32_t w : {1u, 0100644u, 1u, 0u, 0u, 0u, 4096u, 0u, 1u, 7u, 99u}) put(body, w);
        for (int i = 0; i < 6; i++) put(body, 1000);
      }
      srv().reply(c.xid, 0, body);
    };
    struct componentname cn = {};
    cn.cn_nameiop = CREATE;
    cn.cn_thread = curthread;
    cn.cn_cred = &cred_;
    char name[] = "n";
    cn.cn_nameptr = name;
    cn.cn_namelen = 1;
    struct vattr va;
    vattr_null(&va);
    va.va_type = r.type;
    va.va_mode = 0644;
    va.va_rdev = 0x1234;  // major 0x12, minor 0x34
    struct vnode *vp = nullptr;
    int err;
    // A socket goes in through the create operation, yet the expected wire procedure is 11, MKNOD,
    // with type 6. The other types are passed to vop_mknod directly.
    if (r.type == VSOCK) {
      struct vop_create_args ca = {};
      ca.a_dvp = dvp;
      ca.a_vpp = &vp;
      ca.a_cnp = &cn;
      ca.a_vap = &va;
      err = nfs_vnodeops.vop_create(&ca);
    } else {
      struct vop_mknod_args ma = {};
      ma.a_dvp = dvp;
      ma.a_vpp = &vp;
      ma.a_cnp = &cn;
      ma.a_vap = &va;
      err = nfs_vnodeops.vop_mknod(&ma);
    }
    EXPECT_EQ(err, r.err);
    if (r.err == 0) {
      EXPECT_EQ(proc, r.wire_proc);
      // Guards the subtraction below, which is unsigned and would wrap for a call shorter than the
      // expected tail. Comparing from the end avoids parsing the header, credential, handle and
      // name.
      ASSERT_GE(msg.size(), 4 * r.tail.size());
      std::vector<uint32_t> tail;
      for (size_t i = msg.size() - 4 * r.tail.size(); i < msg.size(); i += 4)
        tail.push_back(uint32_t{msg[i]} << 24 | uint32_t{msg[i + 1]} << 16 | uint32_t{msg[i + 2]} << 8 | msg[i + 3]);
      EXPECT_EQ(tail, r.tail);
      ASSERT_NE(vp, nullptr);
      vput(vp);
    }
    vput(dvp);
    srv().on_call = mount_answers;
    unmount(mp);
  }
}

// (Locks through the lock device are the lock tests' own, where the device
// is started.)
TEST_F(nfs_mount_ops, AdvisoryLocksOfALocalLockMountStayOnThisHost) {
  struct row {
    bool local;
    int set_err;
  } const rows[] = {{true, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.local ? "local" : "through the lock device");
    nfs_args a = v3_args();
    // With NFSMNT_NOLOCKD the locks are kept in the node itself, so setting, testing and clearing
    // them needs nobody else. n_size below gives the node a length of 100 bytes for the locking
    // code.
    if (r.local) a.flags |= NFSMNT_NOLOCKD;
    struct mount *mp = alloc();
    struct vnode *root = nullptr;
    ASSERT_EQ(make(mp, a, &root), 0);
    struct nfsnode *np = nullptr;
    const std::vector<uint8_t> fh(32, 0x33);
    ASSERT_EQ(nfs_nget(mp, fh.data(), 32, &np), 0);
    struct vnode *vp = NFSTOV(np);
    vp->v_type = VREG;
    np->n_size = 100;
    // Record locks belong to processes.
    struct proc *owner = curthread->td_proc;
    // Its address serves as the identity of a second lock owner; its contents stay zero.
    static struct proc other;
    struct flock fl = {0, 10, 0, F_WRLCK, SEEK_SET};
    struct vop_advlock_args la = {};
    la.a_vp = vp;
    la.a_id = owner;
    la.a_op = F_SETLK;
    la.a_fl = &fl;
    la.a_flags = F_POSIX;
    EXPECT_EQ(nfs_vnodeops.vop_advlock(&la), r.set_err);
    if (r.local) {
      // The owner holds a write lock on bytes 0 to 9. The query asks about byte 5, which overlaps,
      // so F_GETLK must overwrite q with the lock in the way and its owner's process id. A range
      // from 10 on would not conflict.
      struct flock q = {5, 1, 0, F_WRLCK, SEEK_SET};
      la.a_id = &other;
      la.a_op = F_GETLK;
      la.a_fl = &q;
      EXPECT_EQ(nfs_vnodeops.vop_advlock(&la), 0);
      EXPECT_EQ(q.l_type, F_WRLCK) << "another owner sees the lock";
      EXPECT_EQ(q.l_pid, owner->p_pid);
      // The lock is taken off again before the vnode is released, so that no lock record is left
      // hanging on a node that is about to go.
      fl.l_type = F_UNLCK;
      la.a_id = owner;
      la.a_op = F_UNLCK;
      la.a_fl = &fl;
      EXPECT_EQ(nfs_vnodeops.vop_advlock(&la), 0);
    }
    vput(vp);
    unmount(mp);
  }
}

// The mount call itself: the argument record and what it points to come
// from the caller's memory.
class nfs_mount_call : public nfs_mount_ops {
 protected:
  std::unique_ptr<user_memory> mem_;

  void SetUp() override {
    nfs_mount_ops::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this test the
    // code would go on to set up user memory on a fixture that never finished starting.
    if (!HasFatalFailure()) mem_ = std::make_unique<user_memory>(4096, 0x10000, curthread);
  }
  void TearDown() override {
    mem_.reset();
    nfs_mount_ops::TearDown();
  }

  // The record at user offset 0 names the handle, address and host there.
  nfs_args user_args(int fhsize = 32) {
    user_memory &um_ = *mem_;
    nfs_args a = v3_args();
    a.fhsize = fhsize;
    // 128 bytes are filled although no accepted handle exceeds 64. The 65-byte row of the next
    // case can then be read in full, so it is refused for its size and not for touching unmapped
    // memory. The record's pointers are user addresses from um_.base(), which the client has to
    // copy in, while bytes() is the test's own view of the same memory.
    memset(um_.bytes() + 256, 0x5a, 128);
    a.fh = um_.base() + 256;
    memcpy(um_.bytes() + 512, nfs_script::address(), 16);
    a.addr = um_.base() + 512;
    a.addrlen = 16;
    strcpy(reinterpret_cast<char *>(um_.bytes()) + 768, "srv:/home");
    a.hostname = um_.base() + 768;
    return a;
  }
  int mount_with(struct mount *mp, const nfs_args &a, const char *extra = nullptr) {
    // Options travel as pairs of name and value, and a name's length includes its terminating NUL:
    // "nfs_args" is 8 characters, hence 9. The extra option is a name without a value, so its
    // second half is a null pointer of length 0.
    std::vector<struct iovec> iov = {{const_cast<char *>("nfs_args"), 9},
                                     {const_cast<nfs_args *>(&a), sizeof a}};
    if (extra != nullptr) {
      iov.push_back({const_cast<char *>(extra), static_cast<uint32_t>(strlen(extra) + 1)});
      iov.push_back({nullptr, 0});
    }
    struct uio uio = {};
    uio.vectors = iov.data();
    uio.vector_count = static_cast<int>(iov.size());
    uio.space = SEG_SYS;
    mount_option_list *opts = nullptr;
    EXPECT_EQ(vfs_buildopts(&uio, &opts), 0);
    // The mount borrows the options for the length of the call. They are freed right after it and
    // the pointer is cleared, so the mount is not left pointing at freed memory.
    mp->mnt_optnew = opts;
    int error = VFS_MOUNT(mp, curthread);
    vfs_freeopts(opts);
    mp->mnt_optnew = nullptr;
    return error;
  }
};

TEST_F(nfs_mount_call, TheRecordIsCheckedBeforeAnythingIsMade) {
  int live = nfsmounts();
  struct row {
    const char *what;
    int version, fhsize;
    const char *extra;
    int err;
  } const rows[] = {
      {"version 2 record", 2, 32, nullptr, EPROGMISMATCH},
      {"a 65-byte handle", 3, 65, nullptr, EINVAL},
      {"a negative handle size", 3, -1, nullptr, EINVAL},
      {"an unknown option", 3, 32, "nolockd", EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct mount *mp = alloc();
    nfs_args a = user_args(r.fhsize);
    a.version = r.version;
    EXPECT_EQ(mount_with(mp, a, r.extra), r.err);
    EXPECT_EQ(mp->mnt_data, nullptr);
    EXPECT_EQ(nfsmounts(), live);
    destroy_mount(mp);
  }
}

TEST_F(nfs_mount_call, AMountFromTheCallersRecordAndAnUpdateThatKeepsItsVersion) {
  struct mount *mp = alloc();
  // A 64-byte handle shows that the size given by the caller is stored and the last byte copied,
  // even though this is a version-2 mount.
  nfs_args a = user_args(64);
  a.flags = 0;  // version 2
  procs_.clear();
  ASSERT_EQ(mount_with(mp, a, "ro"), 0);
  struct nfsmount *nmp = VFSTONFS(mp);
  ASSERT_NE(nmp, nullptr);
  EXPECT_EQ(procs_, std::vector<uint32_t>{NFSPROC_GETATTR}) << "version 2 asks the root's attributes";
  EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "srv:/home");
  EXPECT_EQ(nmp->nm_fhsize, 64);
  EXPECT_EQ(nmp->nm_fh[63], 0x5a);
  EXPECT_EQ(nmp->nm_maxfilesize, 0xffffffffu);
  EXPECT_TRUE(mp->mnt_flag & MF_READ_ONLY);
  // An update asking for version 3 and READDIRPLUS stays version 2.
  a.flags = NFSMNT_NFSV3 | NFSMNT_RDIRPLUS | NFSMNT_WSIZE;
  a.wsize = 4096;
  mp->mnt_flag |= MF_UPDATE;
  ASSERT_EQ(mount_with(mp, a), 0);
  mp->mnt_flag &= ~MF_UPDATE;
  EXPECT_FALSE(nmp->nm_flag & NFSMNT_NFSV3);
  EXPECT_FALSE(nmp->nm_flag & NFSMNT_RDIRPLUS);
  EXPECT_EQ(nmp->nm_wsize, 4096);
  EXPECT_FALSE(mp->mnt_flag & MF_READ_ONLY) << "an update without ro";
  unmount(mp);
}

TEST_F(nfs_mount_call, WithoutIpParanoiaDatagramMountsStayUnconnected) {
  nfs_ip_paranoia = 0;
  for (int sotype : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(sotype);
    struct mount *mp = alloc();
    nfs_args a = user_args();
    a.sotype = sotype;
    a.proto = sotype == SOCK_STREAM ? nfs_script::kStream : nfs_script::kDgram;
    // The script counts connections across mounts, so the row compares with the count at its own
    // start: one more for a stream, which cannot work unconnected, and none for a datagram mount.
    int connects = srv().connects;
    ASSERT_EQ(mount_with(mp, a), 0);
    EXPECT_EQ((VFSTONFS(mp)->nm_flag & NFSMNT_NOCONN) != 0, sotype == SOCK_DGRAM);
    EXPECT_EQ(srv().connects, connects + (sotype == SOCK_STREAM ? 1 : 0));
    unmount(mp);
  }
  nfs_ip_paranoia = 1;
}

TEST_F(nfs_mount_ops, TheDisklessRecordMountsTheRootReadOnly) {
  // A board whose clock has lost its battery: the record's time is the
  // only one the kernel has.
  board_config board;
  board.memsize = 16u << 20;
  board.settings = {{"rtc_battery", "0"}};
  board_load(board);
  // The older record, as a loader fills it: the script's address stands
  // in the server's place.
  nfs_diskless = {};
  nfs_diskless.myif.bytes[NFS_IFRA_FAMILY] = nfs_script::kFamily;
  nfs_diskless.root_args.sotype = SOCK_DGRAM;
  nfs_diskless.root_args.proto = nfs_script::kDgram;
  nfs_diskless.root_args.flags = NFSMNT_WSIZE;
  nfs_diskless.root_args.wsize = 4096;
  memset(nfs_diskless.root_fh, 0x21, sizeof nfs_diskless.root_fh);
  // The script's address supplies the family and the port by which its server is reached, then the
  // four address bytes are overwritten with 10.0.2.2. That makes the address in the console
  // message and in f_mntfromname predictable.
  memcpy(&nfs_diskless.root_saddr, nfs_script::address(), 16);
  const uint8_t a[4] = {10, 0, 2, 2};
  memcpy(&nfs_diskless.root_saddr.sin_addr, a, 4);
  strcpy(nfs_diskless.root_hostnam, "/export/root");
  // The record holds its time in network byte order, hence htonl here; the clock must read the
  // same number in host order afterwards.
  nfs_diskless.root_time = static_cast<int32_t>(htonl(1700000000u));
  strcpy(nfs_diskless.my_hostnam, "gw7");
  // 1 marks the older record as filled. The mount converts it to the version-3 form first and
  // leaves 3, which the check after the mount looks for.
  nfs_diskless_valid = 1;
  const time_t saved_second = time_second;
  const std::string saved_hostname = hostname;
  take_kout();
  struct mount *mp = alloc("/");
  // The root flag sends the mount to the boot loader's record instead of the options, which are
  // built from an empty list and hold no nfs_args.
  mp->mnt_flag |= MF_ROOTFS;
  mount_option_list *opts = nullptr;
  struct uio uio = {};
  uio.space = SEG_SYS;
  ASSERT_EQ(vfs_buildopts(&uio, &opts), 0);
  mp->mnt_optnew = opts;
  ASSERT_EQ(VFS_MOUNT(mp, curthread), 0);
  mp->mnt_optnew = nullptr;
  EXPECT_EQ(nfs_diskless_valid, 3);
  EXPECT_NE(take_kout().find("NFS ROOT: 10.0.2.2:/export/root\n"), std::string::npos);
  // Equality, not a bit test: the root flag set above must be gone and read-only must be the one
  // flag left.
  EXPECT_EQ(mp->mnt_flag, MF_READ_ONLY);
  struct nfsmount *nmp = VFSTONFS(mp);
  ASSERT_NE(nmp, nullptr);
  EXPECT_EQ(nmp->nm_fhsize, 32);
  EXPECT_EQ(nmp->nm_fh[31], 0x21);
  EXPECT_EQ(nmp->nm_wsize, 4096);
  EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "10.0.2.2:/export/root");
  EXPECT_STREQ(hostname, "gw7");
  EXPECT_EQ(time_second, 1700000000);
  // The mount set the clock and the host name from the record. Both are globals that other cases
  // share, so the saved values go back.
  time_second = saved_second;
  strcpy(hostname, saved_hostname.c_str());
  unmount(mp);
  // Nothing filled: not a diskless system.
  nfs_diskless_valid = 0;
  mp = alloc("/");
  mp->mnt_flag |= MF_ROOTFS;
  // The same option list is used for a second mount, which is why it was not freed after the first
  // and is freed only once this one is done.
  mp->mnt_optnew = opts;
  EXPECT_EQ(VFS_MOUNT(mp, curthread), -1);
  mp->mnt_optnew = nullptr;
  vfs_freeopts(opts);
  destroy_mount(mp);
}

}  // namespace

// ---- buffered I/O against a file the script keeps ---------------------------

extern "C" void syncer_wheel_init(void *);

namespace {

// The reverse of put() for bytes taken out of a call: the first byte is the most significant, so
// 00 00 20 00 reads as 8192.
uint32_t get_word(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// One call's arguments after its RPC header and 32-byte handle.
size_t args_at(const Bytes &m) {
  // Six words of call header come first, then the credential and the verifier, each a flavor, a
  // length and a body padded to four bytes. With a 20-byte credential and an empty verifier: 24 +
  // 28 = 52, + 8 = 60, and past the handle's length word and its 32 bytes, 96. The result is right
  // only for 32-byte handles; minus 32 it is where the handle starts.
  size_t at = 6 * 4;
  at += 8 + ((get_word(m, at + 4) + 3) & ~3u);  // credential
  at += 8 + ((get_word(m, at + 4) + 3) & ~3u);  // verifier
  return at + 4 + 32;
}

// A file of the script's server: READ, WRITE, COMMIT and GETATTR of one
// regular file, each call recorded as (procedure, offset, count, stable).
struct wire_op {
  uint32_t proc;
  uint64_t off;
  uint32_t count;
  uint32_t stable;
};

// A fixture with one regular file behind the mount. The script keeps the file's bytes in data_,
// applies the client's reads and writes to them and logs those calls in ops_. A case runs a vnode
// operation and compares describe(take()) with the traffic it expects, which shows what the buffer
// cache sent, merged or held back. vp_ stays locked and referenced from SetUp to TearDown.
class nfs_bio_ops : public nfs_mount_ops {
 protected:
  struct mount *mp_ = nullptr;
  struct vnode *root_ = nullptr, *vp_ = nullptr;
  Bytes data_;
  std::vector<wire_op> ops_;
  // Sent with the replies to WRITE and COMMIT. Changing it between the two tells the client that
  // the server lost what it had not committed.
  uint8_t verf_ = 1;  // the server's write verifier
  uint32_t commit_reply_ = 2;  // how WRITEs are committed: 0 unstable, 2 file sync
  int saved_iodmax_ = 0, saved_iodmin_ = 0;

  // The same 84-byte layout as fattr3, but with the size and space used taken from data_ at the
  // moment of the reply, so a WRITE's reply already reports the grown file. Only the low words are
  // filled in, which suits files below 4 GB.
  Bytes attrs(uint32_t type = 1) const {
    Bytes b;
    for (uint32_t w : {type, type == 2 ? 0755u : 0644u, 1u, 0u, 0u}) put(b, w);
    put(b, 0);
    put(b, static_cast<uint32_t>(data_.size()));  // size
    put(b, 0);
    put(b, static_cast<uint32_t>(data_.size()));  // used
    for (int i = 0; i < 3; i++) put(b, 0);  // rdev, fsid high
    put(b, 7);
    put(b, 0);
    put(b, 99);  // file id
    for (int i = 0; i < 6; i++) put(b, 1000);
    return b;
  }
  void post_op(Bytes &b) const {
    put(b, 1);
    Bytes a = attrs();
    b.insert(b.end(), a.begin(), a.end());
  }
  // A case's own answers, tried first: true when it answered.
  std::function<bool(const nfs_script::call &)> answer_first_;

  void serve(const nfs_script::call &c) {
    procs_.push_back(c.proc);
    // The call is logged in procs_ before the case's own answer is tried. A case that answers here
    // also bypasses ops_, so it has to add its own entry if it wants the call in describe().
    if (answer_first_ && answer_first_(c)) return;
    Bytes body;
    if (c.proc == NFSPROC_FSINFO) {
      srv().reply(c.xid, 0, fsinfo_body(info_));
      return;
    }
    if (c.proc == NFSPROC_GETATTR) {
      // The handles of 0x44 bytes are directories.
      srv().reply(c.xid, 0, attrs(c.msg[args_at(c.msg) - 32] == 0x44 ? 2 : 1));
      return;
    }
    if (c.proc != NFSPROC_READ && c.proc != NFSPROC_WRITE && c.proc != NFSPROC_COMMIT) {
      // ACCESS: everything allowed.
      put(body, 1);
      Bytes a = attrs(c.msg[args_at(c.msg) - 32] == 0x44 ? 2 : 1);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0x3f);
      srv().reply(c.xid, 0, body);
      return;
    }
    size_t at = args_at(c.msg);
    uint64_t off = static_cast<uint64_t>(get_word(c.msg, at)) << 32 | get_word(c.msg, at + 4);
    uint32_t count = get_word(c.msg, at + 8);
    if (c.proc == NFSPROC_READ) {
      ops_.push_back({c.proc, off, count, 0});
      // A read past the end yields 0 bytes, and one that crosses it is cut short: offset 24576 in
      // a file of 24676 bytes gives 100 whatever was asked. The end-of-file word is set when the
      // read reaches the last byte.
      uint32_t n = off >= data_.size() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, data_.size() - off));
      post_op(body);
      put(body, n);
      put(body, off + n >= data_.size() ? 1 : 0);
      put(body, n);
      body.insert(body.end(), data_.begin() + static_cast<long>(off), data_.begin() + static_cast<long>(off + n));
      while (body.size() % 4) body.push_back(0);
    } else if (c.proc == NFSPROC_WRITE) {
      uint32_t stable = get_word(c.msg, at + 12);
      ops_.push_back({c.proc, off, count, stable});
      // After the 64-bit offset come the count, the stability word at 12 and the data's own length
      // word at 16, so the bytes start at 20. The file grows to fit the write and does not shrink.
      const uint8_t *p = &c.msg[at + 20];
      if (data_.size() < off + count) data_.resize(off + count);
      std::copy(p, p + count, data_.begin() + static_cast<long>(off));
      put(body, 0);
      post_op(body);
      put(body, count);
      // An unstable request may be answered either way, as commit_reply_ says. A request for
      // stable storage gets file sync regardless, since a weaker answer would break the protocol.
      put(body, stable == 0 ? commit_reply_ : 2);
      for (int i = 0; i < 8; i++) body.push_back(verf_);
    } else if (c.proc == NFSPROC_COMMIT) {
      ops_.push_back({c.proc, off, count, 0});
      put(body, 0);
      post_op(body);
      for (int i = 0; i < 8; i++) body.push_back(verf_);
    }
    srv().reply(c.xid, 0, body);
  }

  void SetUp() override {
    nfs_mount_ops::SetUp();
    // The buffer code keeps pointing into these arrays, so they are allocated once and kept for
    // the whole process. Each case initialises the buffers in them afresh.
    static std::vector<char> *arrays = new std::vector<char>;
    buffer_map_stub_init(*arrays, 256, 4096);
    syncer_wheel_init(nullptr);  // the delayed writes' wheel
    vattr_null(&va_null);        // as the file-system start-up makes it
    // No daemons: asynchronous buffers are done by the caller at once, so
    // what reaches the wire follows each call.
    saved_iodmax_ = nfs_iodmax;
    saved_iodmin_ = nfs_iodmin;
    nfs_iodmax = 0;
    // These limits have to stand before the mount below asks for them. Transfers of 8192 bytes are
    // what every expected wire string of the later cases is built on, and the last size, 4096, is
    // the directory preference.
    info_ = {8192, 8192, 8192, 8192, 4096, 0};
    srv().on_call = [this](const nfs_script::call &c) { serve(c); };
    mp_ = alloc();
    ASSERT_EQ(make(mp_, v3_args(), &root_), 0);
    const std::vector<uint8_t> fh(32, 0x33);
    struct nfsnode *np = nullptr;
    // Leaves the vnode locked and referenced, as the read, write and close operations expect it.
    // TearDown's vput undoes both.
    ASSERT_EQ(nfs_nget(mp_, fh.data(), 32, &np), 0);
    vp_ = NFSTOV(np);
    vp_->v_type = VREG;
  }
  void TearDown() override {
    // SetUp can fail halfway, so each piece is released only if it was made. Buffers still held
    // are thrown away without being written, because no save flag is passed; the vnode then goes
    // before the mount it belongs to.
    if (vp_ != nullptr) {
      (void)vinvalbuf(vp_, 0, curthread, 0, 0);
      vput(vp_);
    }
    if (mp_ != nullptr) unmount(mp_);
    nfs_iodmax = saved_iodmax_;
    nfs_iodmin = saved_iodmin_;
    nfs_mount_ops::TearDown();
  }
  int open() {
    struct vop_open_args a = {};
    a.a_vp = vp_;
    // 3 is reading and writing together, the same flags that close() passes.
    a.a_mode = 3;
    a.a_cred = &cred_;
    a.a_td = curthread;
    return nfs_vnodeops.vop_open(&a);
  }
  int close() {
    struct vop_close_args a = {};
    a.a_vp = vp_;
    a.a_fflag = 3;
    a.a_cred = &cred_;
    a.a_td = curthread;
    return nfs_vnodeops.vop_close(&a);
  }
  int fsync() {
    struct vop_fsync_args a = {};
    a.a_vp = vp_;
    a.a_waitfor = MNT_WAIT;
    a.a_td = curthread;
    return nfs_vnodeops.vop_fsync(&a);
  }
  // One transfer through the vnode operation from kernel memory. For a read the buffer is cut to
  // the bytes that arrived, so a caller can compare it whole: asking for 10 bytes at the end of
  // the file leaves it empty. A write leaves the buffer alone and reports just the error.
  int rw(bool write, uint64_t off, std::vector<uint8_t> &buf, int ioflag = 0) {
    struct iovec iov = {buf.data(), static_cast<uint32_t>(buf.size())};
    struct uio u = {};
    u.vectors = &iov;
    u.vector_count = 1;
    u.offset = static_cast<int64_t>(off);
    u.remaining = static_cast<int32_t>(buf.size());
    u.space = SEG_SYS;
    u.rw = write ? DIR_WRITE : DIR_READ;
    u.td = curthread;
    int error;
    if (write) {
      struct vop_write_args a = {};
      a.a_vp = vp_;
      a.a_uio = &u;
      a.a_ioflag = ioflag;
      a.a_cred = &cred_;
      error = nfs_vnodeops.vop_write(&a);
    } else {
      struct vop_read_args a = {};
      a.a_vp = vp_;
      a.a_uio = &u;
      a.a_ioflag = ioflag;
      a.a_cred = &cred_;
      error = nfs_vnodeops.vop_read(&a);
      buf.resize(buf.size() - static_cast<size_t>(u.remaining));
    }
    return error;
  }
  std::vector<wire_op> take() {
    std::vector<wire_op> v;
    // Swapping with an empty list hands the log over and clears it in one step, so the next
    // describe() covers only what came after this call.
    v.swap(ops_);
    return v;
  }
};

std::string describe(const std::vector<wire_op> &ops) {
  std::string s;
  for (const wire_op &o : ops) {
    s += o.proc == NFSPROC_READ ? "READ" : o.proc == NFSPROC_WRITE ? "WRITE" : "COMMIT";
    s += "(" + std::to_string(o.off) + "," + std::to_string(o.count);
    // The trailing letter is u for an unstable WRITE and s for one that asked for stable storage,
    // so WRITE(0,100,s) is 100 bytes at offset 0 written synchronously.
    if (o.proc == NFSPROC_WRITE) s += o.stable == 0 ? ",u" : ",s";
    s += ") ";
  }
  return s;
}

}  // namespace

TEST_F(nfs_bio_ops, ReadsComeThroughTheCacheInBlocks) {
  data_.resize(3 * 8192 + 100);
  for (size_t i = 0; i < data_.size(); i++) data_[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(open(), 0);
  take();
  // The buffer is 50 bytes longer than the file. Equality below shows that the read stopped at the
  // end and that rw cut the rest off. The last READ asks for 100 bytes, not 8192, because the
  // client already knows the file's size.
  std::vector<uint8_t> buf(data_.size() + 50);
  ASSERT_EQ(rw(false, 0, buf), 0);
  EXPECT_EQ(buf, data_) << "the whole file, the last block short";
  EXPECT_EQ(describe(take()), "READ(0,8192) READ(8192,8192) READ(16384,8192) READ(24576,100) ");
  // Cached blocks are read again without a call; the end of the file reads
  // as nothing.
  std::vector<uint8_t> again(100);
  ASSERT_EQ(rw(false, 8000, again), 0);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), data_.begin() + 8000));
  std::vector<uint8_t> end(10);
  ASSERT_EQ(rw(false, data_.size(), end), 0);
  EXPECT_TRUE(end.empty());
  EXPECT_TRUE(take().empty());
  // Reading on from the expected block moves the read-ahead point; a seek
  // back leaves it where it was.
  EXPECT_EQ(VTONFS(vp_)->ra_expect_lbn, 4u);
  std::vector<uint8_t> first(10);
  ASSERT_EQ(rw(false, 0, first), 0);
  EXPECT_EQ(VTONFS(vp_)->ra_expect_lbn, 4u);
  EXPECT_EQ(close(), 0);
}

TEST_F(nfs_bio_ops, WritesKeepEachBuffersDirtyBytesExact) {
  data_.assign(8192 * 2, 0xee);
  commit_reply_ = 0;  // the server answers unstable writes unstable
  ASSERT_EQ(open(), 0);
  take();
  // A buffer remembers a single dirty range. Bytes 200 to 299 do not touch 0 to 99, so the first
  // range must go out before the second can be noted; merging them would send bytes 100 to 199,
  // which nobody wrote. Byte 300 adjoins the second range and extends it to 101 bytes. A full
  // block has nothing to wait for.
  struct case_ {
    const char *what;
    uint64_t off;
    size_t len;
    const char *wire;  // what the write sends at once
  } cases[] = {
      {"bytes 0-99 of a block read it in and stay delayed", 0, 100, "READ(0,8192) "},
      {"bytes 200-299 write the first range before they are copied", 200, 100, "WRITE(0,100,s) "},
      {"a 1-byte write next to them waits", 300, 1, ""},
      {"a whole block starts at once", 8192, 8192, "WRITE(8192,8192,u) "},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.what);
    // The filling byte is the offset modulo 256, so the final checks can tell which write a byte
    // came from.
    std::vector<uint8_t> buf(c.len, static_cast<uint8_t>(c.off));
    ASSERT_EQ(rw(true, c.off, buf), 0);
    EXPECT_EQ(describe(take()), c.wire);
  }
  // Close writes what waits, unstable, and commits nothing; fsync sends
  // one COMMIT over both buffers.
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(describe(take()), "WRITE(200,101,u) ");
  // The unstable writes cover bytes 200 to 300 and 8192 to 16383. One COMMIT spans from the first
  // dirty byte to the end of the last: 16384 - 200 = 16184.
  EXPECT_EQ(fsync(), 0);
  EXPECT_EQ(describe(take()), "COMMIT(200,16184) ");
  EXPECT_EQ(VTONFS(vp_)->n_flag & NMODIFIED, 0);
  EXPECT_EQ(data_[0], 0);
  EXPECT_EQ(data_[99], 0);
  // Byte 100 lies between the two dirty ranges and keeps the server's own 0xee, which shows that
  // the client sent exactly the bytes written.
  EXPECT_EQ(data_[100], 0xee);
  EXPECT_EQ(data_[250], 200);
  EXPECT_EQ(data_[300], 44);  // 300 mod 256
  EXPECT_EQ(data_[8192], 0);  // 8192 mod 256
}

TEST_F(nfs_bio_ops, ANewVerifierWritesTheWaitingBuffersAgain) {
  commit_reply_ = 0;
  ASSERT_EQ(open(), 0);
  std::vector<uint8_t> buf(8192, 5);
  ASSERT_EQ(rw(true, 0, buf), 0);
  EXPECT_EQ(describe(take()), "WRITE(0,8192,u) ");
  verf_ = 2;  // the server restarted and lost what it had not committed
  EXPECT_EQ(fsync(), 0);
  // The first COMMIT returns verifier 2 where the WRITE had returned 1, so the data may be lost
  // and is sent again. The second WRITE returns 2, the COMMIT after it agrees, and only then are
  // the buffers clean.
  EXPECT_EQ(describe(take()), "COMMIT(0,8192) WRITE(0,8192,u) COMMIT(0,8192) ");
  EXPECT_EQ(VTONFS(vp_)->n_flag & NMODIFIED, 0);
}

TEST_F(nfs_bio_ops, TheCommitBudgetAndTheDaemonLimits) {
  ASSERT_EQ(open(), 0);
  VFSTONFS(mp_)->nm_wcommitsize = 1 << 20;
  std::vector<uint8_t> big(2 << 20, 1);
  // Two megabytes against a budget of one cannot be taken without waiting, and the caller asked
  // not to wait. The refusal has to come before the file's size or any buffer is touched, as the
  // next two checks show.
  EXPECT_EQ(rw(true, 0, big, IOF_NDELAY), EAGAIN);
  EXPECT_TRUE(take().empty()) << "nothing was sent";
  EXPECT_EQ(VTONFS(vp_)->n_size, 0u);
  // A blocking one is written synchronously, block by block.
  std::vector<uint8_t> two(2 * 8192 + 1, 2);
  // 16385 bytes exceed a budget of 8192, so the write falls back to synchronous blocks of 8192,
  // 8192 and 1, which need no COMMIT.
  VFSTONFS(mp_)->nm_wcommitsize = 8192;
  ASSERT_EQ(rw(true, 0, two), 0);
  EXPECT_EQ(describe(take()), "WRITE(0,8192,s) WRITE(8192,8192,s) WRITE(16384,1,s) ");
  EXPECT_EQ(data_.size(), two.size());
  EXPECT_EQ(nfs_iodmax_set(65), EINVAL);
  EXPECT_EQ(nfs_iodmax_set(64), 0);
  EXPECT_EQ(nfs_iodmin_set(65), EINVAL);
  // The sysctls' values are unsigned: one that the limits read as negative
  // is refused and changes neither.
  for (const char *name : {"vfs.nfs.iodmax", "vfs.nfs.iodmin"}) {
    const int max = nfs_iodmax, min = nfs_iodmin;
    // Read as a signed number this is -16, which would slip under a test for the upper limit
    // alone.
    uint32_t v = 0xfffffff0u;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0), EINVAL) << name;
    EXPECT_EQ(nfs_iodmax, max) << name;
    EXPECT_EQ(nfs_iodmin, min) << name;
  }
  // The accepted 64 above would let daemons start, so the limit returns to none before the
  // teardown.
  nfs_iodmax = 0;
}

TEST_F(nfs_bio_ops, ADaemonWritesAWholeBlockAndLeavesWhenTheLimitDrops) {
  commit_reply_ = 0;
  // With no minimum and a maximum of 2, a daemon is created when the first asynchronous buffer
  // needs one, not ahead of time.
  nfs_iodmin = 0;
  nfs_iodmax = 2;
  ASSERT_EQ(open(), 0);
  take();
  std::vector<uint8_t> buf(8192, 9);
  ASSERT_EQ(rw(true, 0, buf), 0);
  EXPECT_EQ(nfs_numasync, 1) << "the whole block's write started a daemon";
  EXPECT_EQ(VFSTONFS(mp_)->nm_bufqiods, 1);
  // fsync waits for the daemon's unstable WRITE, then commits it itself;
  // the wait leaves the vnode's interlock free, as it found it.
  EXPECT_EQ(vp_->v_bufobj.bo_numoutput, 1) << "the write is still in flight";
  EXPECT_EQ(fsync(), 0);
  EXPECT_FALSE(mtx_owned(VI_MTX(vp_)));
  EXPECT_EQ(VI_MTX(vp_)->mtx_recurse, 0u);
  EXPECT_EQ(describe(take()), "WRITE(0,8192,u) COMMIT(0,8192) ");
  EXPECT_EQ(VFSTONFS(mp_)->nm_bufqlen, 0);
  EXPECT_EQ(std::count(data_.begin(), data_.end(), 9), 8192);
  // Idle now; a limit below its number sends it away.
  ASSERT_NE(nfs_iodwant[0], nullptr);
  EXPECT_EQ(nfs_iodmax_set(0), 0);
  nfs_iod_waitall();
  EXPECT_EQ(nfs_numasync, 0);
  EXPECT_EQ(nfs_asyncdaemon[0], 0);
  EXPECT_EQ(nfs_iodmount[0], nullptr);
  EXPECT_EQ(VFSTONFS(mp_)->nm_bufqiods, 0);
}

TEST_F(nfs_bio_ops, PagesComeInFromOneReadAndGoOutNoFurtherThanTheFile) {
  commit_reply_ = 0;
  data_.resize(3 * PAGE_SIZE + 100);
  for (size_t i = 0; i < data_.size(); i++) data_[i] = static_cast<uint8_t>(i * 3 + 1);
  ASSERT_EQ(open(), 0);
  take();
  vm_object_t obj = vp_->v_object;
  ASSERT_NE(obj, nullptr);
  vm_page_t m[5];
  for (int i = 0; i < 5; i++) {
    VM_OBJECT_LOCK(obj);
    // The pages are put into the file's object by hand, which the object's lock must cover. They
    // belong to the case, which frees them at the end. The fifth lies past the end of the file, at
    // bytes 16384 and up of 12388.
    m[i] = vm_page_alloc(obj, static_cast<vm_pindex_t>(i), ALLOC_CLASS_NORMAL);
    VM_OBJECT_UNLOCK(obj);
    ASSERT_NE(m[i], nullptr);
  }
  // Reads a page's contents through the descriptor that stands for physical memory, with the
  // physical address as the offset, because the pages have no mapping in the test.
  auto frame = [](vm_page_t pg) {
    std::vector<uint8_t> b(PAGE_SIZE);
    EXPECT_EQ(pread(buffer_map_stub_frames_fd(), b.data(), b.size(), static_cast<off_t>(VM_PAGE_TO_PHYS(pg))),
              static_cast<ssize_t>(b.size()));
    return b;
  };
  // Four pages wanted for the second: one read, in pieces of the read
  // size; the last page is valid only as far as the file goes.
  struct vop_getpages_args g = {};
  g.a_vp = vp_;
  g.a_m = m;
  g.a_count = 4 * PAGE_SIZE;
  g.a_reqpage = 1;
  ASSERT_EQ(nfs_vnodeops.vop_getpages(&g), 0);
  EXPECT_EQ(describe(take()), "READ(0,8192) READ(8192,8192) ");
  for (int i = 0; i < 3; i++) EXPECT_EQ(m[i]->valid, VM_PAGE_BITS_ALL) << i;
  // The valid bits count 512-byte pieces. The file's last 100 bytes fall into the first piece of
  // page 3, so bit 0 alone is set.
  EXPECT_EQ(m[3]->valid, 0x01) << "the first 512 bytes hold the file's last 100";
  std::vector<uint8_t> p1 = frame(m[1]);
  EXPECT_TRUE(std::equal(p1.begin(), p1.end(), data_.begin() + PAGE_SIZE));
  // A page already valid needs no call.
  g.a_reqpage = 0;
  g.a_count = PAGE_SIZE;
  EXPECT_EQ(nfs_vnodeops.vop_getpages(&g), 0);
  EXPECT_TRUE(take().empty());
  // Out go the file's bytes and no more: the fifth page is past its end
  // and keeps "again".
  uint8_t mark = 0xab;
  ASSERT_EQ(pwrite(buffer_map_stub_frames_fd(), &mark, 1, static_cast<off_t>(VM_PAGE_TO_PHYS(m[2])) + 5), 1);
  int rtvals[5] = {-1, -1, -1, -1, -1};
  struct vop_putpages_args p = {};
  p.a_vp = vp_;
  p.a_m = m;
  p.a_count = 5 * PAGE_SIZE;
  p.a_rtvals = rtvals;
  // Without the sync flag the same bytes go out as unstable writes. The total is 8192 + 4196 =
  // 12388, the file's size, although five pages, 20480 bytes, were handed in.
  for (int sync : {0, PAGER_PUT_SYNC}) {
    SCOPED_TRACE(sync);
    p.a_sync = sync;
    EXPECT_EQ(nfs_vnodeops.vop_putpages(&p), 0);
    EXPECT_EQ(describe(take()), sync ? "WRITE(0,8192,s) WRITE(8192,4196,s) " : "WRITE(0,8192,u) WRITE(8192,4196,u) ");
    // One result per page: 0 for the four that hold part of the file, and 5, "again", for the last
    // one. The initial -1 values show that each entry was filled in.
    EXPECT_THAT(rtvals, ::testing::ElementsAre(0, 0, 0, 0, 5));
    EXPECT_EQ(data_.size(), 3 * PAGE_SIZE + 100) << "the file did not grow";
    EXPECT_EQ(data_[2 * PAGE_SIZE + 5], 0xab);
  }
  for (vm_page_t pg : m) {
    VM_OBJECT_LOCK(obj);
    // The free needs the page queue mutex on top of the object's lock, taken in this order.
    mtx_lock(&vm_page_queue_mtx);
    vm_page_free(pg);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(obj);
  }
}

namespace {
struct paging_done {
  int calls = 0;
  bool failed = false;
  int error = 0;
  bool dirtied = false;
};
// The completion callback receives the buffer and nothing else, so the case leaves the place for
// its findings in this pointer before it starts the I/O.
paging_done *paging_seen = nullptr;
void note_paging_done(struct buf *bp) {
  paging_seen->calls++;
  paging_seen->failed = (bp->b_ioflags & BIO_ERROR) != 0;
  paging_seen->error = bp->b_error;
  paging_seen->dirtied = (bp->b_flags & B_DELWRI) != 0;
}
}  // namespace

// A pager's write that the server fails with a retryable error reaches the
// pager's completion as failed, so its pages are written again later; a
// success reaches it clean.
TEST_F(nfs_bio_ops, APagingWriteThatFailsReachesItsPagerAsFailed) {
  data_.resize(2 * PAGE_SIZE);
  ASSERT_EQ(open(), 0);
  take();
  struct {
    uint32_t status;
    int error;
  } cases[] = {{5, EIO}, {0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    // For status 0 this declines and the ordinary WRITE reply is used. For the failing status it
    // logs an entry with zero offset and count, which is why the expected text is WRITE(0,0,u)
    // there.
    answer_first_ = [this, &c](const nfs_script::call &call) {
      if (call.proc != NFSPROC_WRITE || c.status == 0) return false;
      ops_.push_back({call.proc, 0, 0, 0});
      Bytes body;
      put(body, 0);  // no attributes before
      put(body, 0);  // nor after
      srv().reply(call.xid, c.status, body);
      return true;
    };
    paging_done seen;
    paging_seen = &seen;
    struct buf *bp = getpbuf(&nfs_pbuf_freecnt);
    ASSERT_NE(bp, nullptr);
    // The pages' bytes, in place of their mapping.
    std::vector<uint8_t> page(PAGE_SIZE, 0x5a);
    // The buffer's own address is kept because the buffer goes back to a shared pool. It must
    // return with that address and without the paging flags set below.
    caddr_t kva = bp->b_data;
    bp->b_data = reinterpret_cast<caddr_t>(page.data());
    bp->b_iocmd = BIO_WRITE;
    bp->b_flags |= B_PAGING | B_ASYNC;
    // Block numbers count 512-byte units, so 4096 / 512 = 8 addresses the second page of the file,
    // and the successful WRITE shows offset 4096.
    bp->b_blkno = PAGE_SIZE / DEV_BSIZE;
    bp->b_bcount = bp->b_bufsize = PAGE_SIZE;
    bp->b_dirtyoff = 0;
    bp->b_dirtyend = PAGE_SIZE;
    bp->b_iodone = note_paging_done;
    EXPECT_EQ(nfs_doio(vp_, bp, &cred_, nullptr), c.error);
    // Exactly one completion on either outcome: none would leave the pager waiting, and two would
    // release its pages twice.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.failed, c.error != 0);
    EXPECT_EQ(seen.error, c.error);
    EXPECT_FALSE(seen.dirtied) << "a pager's buffer is never kept in the cache";
    EXPECT_EQ(describe(take()), c.error ? "WRITE(0,0,u) " : "WRITE(4096,4096,u) ");
    bp->b_data = kva;
    bp->b_flags &= ~(B_PAGING | B_ASYNC);
    relpbuf(bp, &nfs_pbuf_freecnt);
    paging_seen = nullptr;
  }
  // The handler refers to the loop's variable, which is gone by now, so it is removed before the
  // teardown sends further calls.
  answer_first_ = nullptr;
}

// ---- the loader's record from the board settings -------------------------

TEST(nfs_loader_record, SettingsFillTheRecordOrSayWhatIsWrong) {
  using settings = std::map<std::string, std::string>;
  // Runs the fill with a lookup function over a map in place of the board's settings; a null
  // pointer means that the setting is absent. An empty string in return means no error.
  auto fill = [](const settings &s) {
    return board_nfsroot_fill([&s](const char *name) -> const char * {
      auto it = s.find(name);
      return it == s.end() ? nullptr : it->second.c_str();
    });
  };
  // 56 hex digits make 28 bytes, a valid version-3 handle, and fh32's 64 digits make 32 bytes of
  // 0xaa, the size that version 2 requires.
  const std::string fh28 = "430000011644a5e024270c68f0fa017e58f052010000000000000000";
  const std::string fh32(64, 'a');
  struct {
    const char *what;
    settings s;
    const char *error;  // a prefix of the message
  } const refused[] = {
      {"an address that is none", {{"nfsroot.server", "10.1.2"}, {"nfsroot.fh", fh28}}, "nfsroot.server=10.1.2"},
      {"no handle", {{"nfsroot.server", "10.1.2.3"}}, "nfsroot.fh: missing"},
      {"odd hex", {{"nfsroot.server", "10.1.2.3"}, {"nfsroot.fh", "abc"}}, "nfsroot.fh: up to 64"},
      {"65 bytes", {{"nfsroot.server", "10.1.2.3"}, {"nfsroot.fh", std::string(130, '0')}}, "nfsroot.fh: up to 64"},
      {"a short version-2 handle",
       {{"nfsroot.server", "10.1.2.3"}, {"nfsroot.fh", fh28}, {"nfsroot.version", "2"}},
       "nfsroot.fh: 32 bytes"},
      {"version 4", {{"nfsroot.server", "10.1.2.3"}, {"nfsroot.fh", fh28}, {"nfsroot.version", "4"}}, "nfsroot.version"},
      {"sctp", {{"nfsroot.server", "10.1.2.3"}, {"nfsroot.fh", fh28}, {"nfsroot.proto", "sctp"}}, "nfsroot.proto"},
      {"an interface without its address",
       {{"nfsroot.server", "10.1.2.3"}, {"nfsroot.fh", fh28}, {"nfsroot.if", "em1"}},
       "nfsroot.ip: missing"},
      {"a mask that is none",
       {{"nfsroot.server", "10.1.2.3"},
        {"nfsroot.fh", fh28},
        {"nfsroot.if", "em1"},
        {"nfsroot.ip", "10.1.2.4"},
        {"nfsroot.netmask", "255.255"}},
       "nfsroot.netmask=255.255"},
      {"a name longer than the request holds",
       {{"nfsroot.server", "10.1.2.3"}, {"nfsroot.fh", fh28}, {"nfsroot.if", std::string(60, 'e')}, {"nfsroot.ip", "10.1.2.4"}},
       "nfsroot.if"},
  };
  nfs_diskless_valid = 0;
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    // Searching backwards from position 0 finds the text only at the very start, so this is a
    // prefix test and leaves the rest of the message free.
    EXPECT_EQ(fill(c.s).rfind(c.error, 0), 0u) << fill(c.s);
    EXPECT_EQ(nfs_diskless_valid, 0) << "nothing filled";
  }
  EXPECT_EQ(fill({}), "") << "no server: not a diskless boot";
  EXPECT_EQ(nfs_diskless_valid, 0);

  // No version is given, so the record is filled in the version-3 form, marked by 3. The unset
  // interface leaves the name's first byte 0, and the interface code takes that as nothing to do
  // and returns 0.
  ASSERT_EQ(fill({{"nfsroot.server", "10.81.1.2"},
                  {"nfsroot.fh", fh28},
                  {"nfsroot.path", "/srv/root"},
                  {"nfsroot.proto", "tcp"},
                  {"nfsroot.hostname", "gw1"}}),
            "");
  EXPECT_EQ(nfs_diskless_valid, 3);
  const struct nfsv3_diskless &d = nfsv3_diskless;
  EXPECT_EQ(d.myif.bytes[NFS_IFRA_FAMILY], AF_INET);
  EXPECT_EQ(d.root_args.version, NFS_ARGSVERSION);
  EXPECT_EQ(d.root_args.sotype, SOCK_STREAM);
  EXPECT_EQ(d.root_args.flags, NFSMNT_NFSV3);
  EXPECT_EQ(d.root_fhsize, 28);
  EXPECT_EQ(d.root_fh[0], 0x43);
  EXPECT_EQ(d.root_fh[27], 0x00);
  EXPECT_EQ(d.root_saddr.sin_family, AF_INET);
  EXPECT_EQ(ntohs(d.root_saddr.sin_port), 2049);
  const auto *a = reinterpret_cast<const uint8_t *>(&d.root_saddr.sin_addr);
  EXPECT_EQ(a[0], 10);
  EXPECT_EQ(a[3], 2);
  EXPECT_STREQ(d.root_hostnam, "/srv/root");
  EXPECT_STREQ(d.my_hostnam, "gw1");
  EXPECT_NE(d.root_time, 0);
  EXPECT_EQ(d.myif.bytes[0], 0) << "no interface named";
  EXPECT_EQ(boot_netif_configure(d.myif.bytes, kBootUnitIndex), 0) << "nothing to configure";

  // The interface the boot configures: its name, then address, broadcast
  // address and mask. Requests that cannot be configured are refused before
  // any device is looked for.
  ASSERT_EQ(fill({{"nfsroot.server", "10.81.1.2"},
                  {"nfsroot.fh", fh28},
                  {"nfsroot.if", "em1"},
                  {"nfsroot.ip", "10.81.1.1"},
                  {"nfsroot.netmask", "255.255.0.0"}}),
            "");
  const uint8_t *r = d.myif.bytes;
  EXPECT_STREQ(reinterpret_cast<const char *>(r), "em1");
  const uint8_t addr[] = {16, AF_INET, 0, 0, 10, 81, 1, 1}, bcast[] = {16, AF_INET, 0, 0, 10, 81, 255, 255},
                mask[] = {16, AF_INET, 0, 0, 255, 255, 0, 0};
  EXPECT_EQ(memcmp(r + 60, addr, 8), 0);
  EXPECT_EQ(memcmp(r + 76, bcast, 8), 0);
  EXPECT_EQ(memcmp(r + 92, mask, 8), 0);
  struct {
    const char *what;
    int at;
    uint8_t byte;
    int error;
  } const unusable[] = {
      {"an address of another family", 61, AF_INET6, EAFNOSUPPORT},
      {"a mask of another family", 93, 0, EAFNOSUPPORT},
      {"a mask with a hole", 97, 0xff, EINVAL},
      {"no mask", 97, 0, EINVAL},
      {"no address", 64, 0, EINVAL},
  };
  for (const auto &c : unusable) {
    SCOPED_TRACE(c.what);
    struct nfs_ifaliasreq q = d.myif;
    q.bytes[c.at] = c.byte;
    if (c.at == 97) q.bytes[96] = 0;  // 0.c.0.0
    if (c.at == 64) memset(q.bytes + 64, 0, 4);
    EXPECT_EQ(boot_netif_configure(q.bytes, kBootUnitIndex), c.error);
  }

  // The older record, which the root mount converts first.
  ASSERT_EQ(fill({{"nfsroot.server", "10.81.1.2"}, {"nfsroot.fh", fh32}, {"nfsroot.version", "2"}}), "");
  EXPECT_EQ(nfs_diskless_valid, 1);
  EXPECT_EQ(nfs_diskless.root_args.sotype, SOCK_DGRAM);
  EXPECT_STREQ(nfs_diskless.root_hostnam, "/");
  nfs_convert_diskless();
  EXPECT_EQ(nfs_diskless_valid, 3);
  EXPECT_EQ(nfsv3_diskless.root_fhsize, 32);
  EXPECT_EQ(nfsv3_diskless.root_fh[31], 0xaa);
  nfs_diskless_valid = 0;
}

TEST_F(nfs_bio_ops, AFifosTimesAreItsOwnUntilTheLastCloseSendsThem) {
  // The fixture's file is made a FIFO for this case and turned back at the end. The FIFO layer
  // below has nothing open, so the results of the closes are ignored and only the flags and calls
  // count.
  vp_->v_type = VFIFO;
  struct nfsnode *np = VTONFS(vp_);
  struct vop_close_args c = {};
  c.a_vp = vp_;
  c.a_fflag = 1;
  c.a_cred = &cred_;
  c.a_td = curthread;
  // Still referenced elsewhere: the times stay here.
  np->n_flag |= NUPD;
  // A second reference makes the close not the last one. NUPD asks for a new modification time,
  // which is noted in the node and marked by NCHG without telling the server.
  vref(vp_);
  procs_.clear();
  (void)nfs_fifoops.vop_close(&c);  // the FIFO itself was never opened
  vrele(vp_);
  EXPECT_EQ(std::count(procs_.begin(), procs_.end(), static_cast<uint32_t>(NFSPROC_SETATTR)), 0);
  EXPECT_TRUE(np->n_flag & NCHG);
  // The last close sends them.
  np->n_flag |= NACC;
  ASSERT_EQ(vrefcnt(vp_), 1);
  (void)nfs_fifoops.vop_close(&c);
  EXPECT_EQ(std::count(procs_.begin(), procs_.end(), static_cast<uint32_t>(NFSPROC_SETATTR)), 1);
  // Attributes show the local times.
  struct vattr va;
  // A fresh stamp lets getattr answer from the node, whose own times must replace the ones the
  // server gave.
  np->n_attrstamp = time_second;
  struct vop_getattr_args g = {};
  g.a_vp = vp_;
  g.a_vap = &va;
  g.a_cred = &cred_;
  g.a_td = curthread;
  ASSERT_EQ(nfs_fifoops.vop_getattr(&g), 0);
  EXPECT_EQ(va.va_atime.tv_sec, np->n_atim.tv_sec);
  EXPECT_EQ(va.va_mtime.tv_sec, np->n_mtim.tv_sec);
  vp_->v_type = VREG;
}

TEST_F(nfs_bio_ops, DirectWritesAndReadsBypassTheCache) {
  nfs_directio_enable = 1;
  data_.assign(8192, 0x11);
  ASSERT_EQ(open(), 0);
  std::vector<uint8_t> small(100, 0x22);
  // The file already has 8192 bytes, so this small write reads the block in and leaves 100 bytes
  // delayed. Those are what the direct open below has to flush before direct I/O can go around the
  // cache.
  ASSERT_EQ(rw(true, 0, small), 0);
  take();
  // The first direct open writes what the cache holds and stops caching.
  struct vop_open_args o = {};
  o.a_vp = vp_;
  o.a_mode = 3 | O_DIRECT;
  o.a_cred = &cred_;
  o.a_td = curthread;
  ASSERT_EQ(nfs_vnodeops.vop_open(&o), 0);
  EXPECT_EQ(describe(take()), "WRITE(0,100,u) ");
  EXPECT_TRUE(VTONFS(vp_)->n_flag & NNONCACHE);
  EXPECT_EQ(vp_->v_bufobj.bo_dirty.bv_cnt, 0);
  // Synchronous, and asynchronous with no daemon to take them: each chunk
  // FILE_SYNC, at once.
  std::vector<uint8_t> big(20000, 0x33);
  for (int ioflag : {IOF_DIRECT | IOF_SYNC, IOF_DIRECT}) {
    SCOPED_TRACE(ioflag);
    ASSERT_EQ(rw(true, 0, big, ioflag), 0);
    EXPECT_EQ(describe(take()), "WRITE(0,8192,s) WRITE(8192,8192,s) WRITE(16384,3616,s) ");
    EXPECT_EQ(vp_->v_bufobj.bo_clean.bv_cnt + vp_->v_bufobj.bo_dirty.bv_cnt, 0) << "no buffer";
  }
  // A daemon takes an asynchronous chunk.
  nfs_iodmin = 0;
  nfs_iodmax = 1;
  std::vector<uint8_t> one(4000, 0x44);
  ASSERT_EQ(rw(true, 100, one, IOF_DIRECT), 0);
  EXPECT_EQ(nfs_numasync, 1);
  // The caller returns before the daemon has sent the chunk, so the case sleeps one tick at a
  // time, at most 100 times, until the call is logged. Nobody wakes this address; each sleep ends
  // by its timeout.
  for (int i = 0; i < 100 && ops_.empty(); i++) (void)tsleep(&ops_, PRIBIO, "nfsdtest", 1);
  EXPECT_EQ(describe(take()), "WRITE(100,4000,s) ");
  EXPECT_EQ(data_[100], 0x44);
  EXPECT_EQ(data_[4099], 0x44);
  // The chunk covers bytes 100 to 4099, so byte 4100 still holds what the earlier 20000-byte write
  // put there.
  EXPECT_EQ(data_[4100], 0x33);
  // Reads too go straight to the server.
  std::vector<uint8_t> back(20000);
  ASSERT_EQ(rw(false, 0, back, IOF_DIRECT), 0);
  EXPECT_EQ(describe(take()), "READ(0,8192) READ(8192,8192) READ(16384,3616) ");
  EXPECT_EQ(back[100], 0x44);
  EXPECT_EQ(vp_->v_bufobj.bo_clean.bv_cnt, 0);
  // The last direct close lets the cache back in.
  struct vop_close_args c = {};
  c.a_vp = vp_;
  c.a_fflag = 3 | O_DIRECT;
  c.a_cred = &cred_;
  c.a_td = curthread;
  EXPECT_EQ(nfs_vnodeops.vop_close(&c), 0);
  EXPECT_FALSE(VTONFS(vp_)->n_flag & NNONCACHE);
  // The daemon is sent away and waited for before the teardown takes the vnode and the mount from
  // under it.
  nfs_iodmax_set(0);
  nfs_iod_waitall();
  nfs_directio_enable = 0;
}

// ---- directories read through the cache -----------------------------------

namespace {

void put_string(Bytes &b, const std::string &s) {
  // Padding is judged by the whole body's length, which works because everything before the string
  // is already a multiple of four bytes.
  put(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
}

// The entries of a directory block as a reader sees them: name and type.
std::vector<std::pair<std::string, int>> entries_of(const std::vector<uint8_t> &blk) {
  // Each entry has its record length at byte 4, its type at 6, the name's length at 7 and the name
  // from 8. A zero record length ends the walk; without that test it would loop for ever on the
  // zero filling of a block.
  std::vector<std::pair<std::string, int>> v;
  for (size_t at = 0; at + 8 <= blk.size();) {
    uint16_t reclen;
    memcpy(&reclen, &blk[at + 4], 2);
    if (reclen == 0) break;
    v.emplace_back(std::string(reinterpret_cast<const char *>(&blk[at + 8]), blk[at + 7]), blk[at + 6]);
    at += reclen;
  }
  return v;
}

}  // namespace

// Adds a directory to the file fixture. answer_first_ serves READDIR and READDIRPLUS from names_,
// noting the procedure and the starting cookie of each, and leaves other calls to serve(). The
// reply ignores the size the client asked for and sends the remaining names in one go, marked as
// the end.
class nfs_dir_ops : public nfs_bio_ops {
 protected:
  struct vnode *dvp_ = nullptr;
  std::vector<std::string> names_;
  std::vector<uint32_t> dir_procs_;
  std::vector<uint64_t> cookies_;  // the cookie each READDIR(PLUS) started from
  bool plus_notsupp_ = false;

  void SetUp() override {
    nfs_bio_ops::SetUp();
    if (HasFatalFailure()) return;
    // The 0x44 bytes make serve() report this handle as a directory; dvp_'s type is then set to
    // match.
    const std::vector<uint8_t> fh(32, 0x44);
    struct nfsnode *np = nullptr;
    ASSERT_EQ(nfs_nget(mp_, fh.data(), 32, &np), 0);
    dvp_ = NFSTOV(np);
    dvp_->v_type = VDIR;
    answer_first_ = [this](const nfs_script::call &c) {
      if (c.proc != NFSPROC_READDIR && c.proc != NFSPROC_READDIRPLUS) return false;
      const bool plus = c.proc == NFSPROC_READDIRPLUS;
      dir_procs_.push_back(c.proc);
      size_t at = args_at(c.msg);
      uint64_t cookie = static_cast<uint64_t>(get_word(c.msg, at)) << 32 | get_word(c.msg, at + 4);
      cookies_.push_back(cookie);
      Bytes body;
      if (plus && plus_notsupp_) {
        put(body, 0);  // no directory attributes
        srv().reply(c.xid, NFSERR_NOTSUPP, body);
        return true;
      }
      put(body, 1);  // the directory's attributes
      Bytes da = attrs(2);
      body.insert(body.end(), da.begin(), da.end());
      for (int i = 0; i < 8; i++) body.push_back(0x77);  // cookie verifier
      // Cookie n is the position after entry n - 1.
      for (size_t i = cookie; i < names_.size(); i++) {
        put(body, 1);
        put(body, 0);
        put(body, static_cast<uint32_t>(1000 + i));
        put_string(body, names_[i]);
        put(body, 0);
        put(body, static_cast<uint32_t>(i + 1));
        if (plus) {
          post_op(body);  // a regular file's attributes
          put(body, 1);
          put(body, 32);
          // Entry i has a handle of bytes 0x60 + i % 16, so "f1" at index 2 gets 0x62, the handle
          // by which the READDIRPLUS case looks up its node. Directories longer than 16 names
          // repeat handles.
          for (int k = 0; k < 32; k++) body.push_back(static_cast<uint8_t>(0x60 + i % 16));
        }
      }
      put(body, 0);
      put(body, 1);  // end of the directory
      srv().reply(c.xid, 0, body);
      return true;
    };
  }
  void TearDown() override {
    // The directory's buffers and reference go first, because the base teardown unmounts and
    // expects no vnode still in use.
    if (dvp_ != nullptr) {
      (void)vinvalbuf(dvp_, 0, curthread, 0, 0);
      vput(dvp_);
    }
    nfs_bio_ops::TearDown();
  }
  // One directory block read at `off` through the vnode operation.
  int readdir(uint64_t off, std::vector<uint8_t> &blk) {
    blk.assign(4096, 0);
    struct iovec iov = {blk.data(), 4096};
    struct uio u = {};
    u.vectors = &iov;
    u.vector_count = 1;
    u.offset = static_cast<int64_t>(off);
    u.remaining = 4096;
    u.space = SEG_SYS;
    u.rw = DIR_READ;
    u.td = curthread;
    struct vop_readdir_args a = {};
    a.a_vp = dvp_;
    a.a_uio = &u;
    a.a_cred = &cred_;
    int error = nfs_vnodeops.vop_readdir(&a);
    // Cut to what was delivered, so a short block is not followed by the zeros it was filled with.
    blk.resize(4096 - static_cast<size_t>(u.remaining));
    return error;
  }
};

TEST_F(nfs_dir_ops, ReaddirplusGivesTheEntriesNodesAndFallsBackForGood) {
  names_ = {".", "..", "f1"};
  VFSTONFS(mp_)->nm_flag |= NFSMNT_RDIRPLUS;
  std::vector<uint8_t> blk;
  ASSERT_EQ(readdir(0, blk), 0);
  EXPECT_THAT(dir_procs_, ::testing::ElementsAre(NFSPROC_READDIRPLUS));
  auto e = entries_of(blk);
  ASSERT_EQ(e.size(), 3u);
  // The script gives this entry a regular file's attributes like the others. A directory type
  // shows that the client decided it from the name and did not use the node data sent with it.
  EXPECT_EQ(e[1], std::make_pair(std::string(".."), DT_DIR)) << "never looked up";
  EXPECT_EQ(e[2], std::make_pair(std::string("f1"), static_cast<int>(DT_REG)));
  // The entry's node came with its attributes.
  const std::vector<uint8_t> fh(32, 0x62);
  struct nfsnode *np = nullptr;
  ASSERT_EQ(nfs_nget(mp_, fh.data(), 32, &np), 0);
  EXPECT_EQ(NFSTOV(np)->v_type, VREG);
  EXPECT_NE(np->n_attrstamp, 0);
  vput(NFSTOV(np));
  // A server without it: READDIR at once, and from then on.
  plus_notsupp_ = true;
  dir_procs_.clear();
  // Dropping the cached block and the remembered end of the directory makes the next read go to
  // the server again; otherwise no call would show what the client asks for now.
  ASSERT_EQ(nfs_vinvalbuf(dvp_, 0, curthread, 0), 0);
  VTONFS(dvp_)->n_direofoffset = 0;
  ASSERT_EQ(readdir(0, blk), 0);
  EXPECT_EQ(entries_of(blk).size(), 3u);
  EXPECT_THAT(dir_procs_, ::testing::ElementsAre(NFSPROC_READDIRPLUS, NFSPROC_READDIR));
  // The fallback clears the flag on the mount, not on this directory, so the refusal costs one
  // extra call once.
  EXPECT_EQ(VFSTONFS(mp_)->nm_flag & NFSMNT_RDIRPLUS, 0);
  ASSERT_EQ(nfs_vinvalbuf(dvp_, 0, curthread, 0), 0);
  VTONFS(dvp_)->n_direofoffset = 0;
  dir_procs_.clear();
  ASSERT_EQ(readdir(0, blk), 0);
  EXPECT_THAT(dir_procs_, ::testing::ElementsAre(NFSPROC_READDIR));
}

TEST_F(nfs_dir_ops, ABlockWithoutItsCookieRebuildsTheCookiesFromBlockZero) {
  // An entry needs at least 8 bytes of header and 8 of name, so 300 of them take 4800 bytes or
  // more and cannot fit in one 4096-byte block.
  for (int i = 0; i < 300; i++) {
    char n[16];
    snprintf(n, sizeof n, "entry%03d", i);
    names_.push_back(n);
  }
  // The second block first: no cookie is known for it.
  std::vector<uint8_t> blk;
  ASSERT_EQ(readdir(4096, blk), 0);
  ASSERT_EQ(cookies_.size(), 2u);
  EXPECT_EQ(cookies_[0], 0u) << "block 0 read again first";
  auto e = entries_of(blk);
  ASSERT_FALSE(e.empty());
  char first[16];
  // The second cookie is where block 0 ended, and cookie n leads to names_[n]. The name expected
  // first in block 1 can therefore be computed from the cookie without knowing how many entries
  // fit in a block.
  snprintf(first, sizeof first, "entry%03u", static_cast<unsigned>(cookies_[1]));
  EXPECT_EQ(e[0].first, first) << "block 1 starts where block 0 ended";
  EXPECT_EQ(e.back().first, "entry299");
}

TEST_F(nfs_bio_ops, SequentialReadsReadAheadThroughADaemonAndASeekBackStopsIt) {
  data_.resize(4 * 8192);
  for (size_t i = 0; i < data_.size(); i++) data_[i] = static_cast<uint8_t>(i / 8192 + 1);
  nfs_iodmin = 0;
  nfs_iodmax = 2;
  VFSTONFS(mp_)->nm_readahead = 1;
  ASSERT_EQ(open(), 0);
  take();
  // The upper bits of the I/O flags tell the read how sequential the caller has been. The largest
  // value is passed by hand, since no file layer above does it here.
  const int seq = IOF_SEQMAX << IOF_SEQSHIFT;
  // Read-ahead happens in a daemon, so the case sleeps for 20 ticks to let it run before the log
  // is read. The same wait before an empty log shows that nothing was on its way either.
  auto settle = [this] {
    for (int i = 0; i < 20; i++) (void)tsleep(&ops_, PRIBIO, "nfsratest", 1);
  };
  // Block 0 now, block 1 ahead of the reader.
  std::vector<uint8_t> b(8192);
  ASSERT_EQ(rw(false, 0, b, seq), 0);
  settle();
  EXPECT_EQ(describe(take()), "READ(0,8192) READ(8192,8192) ");
  EXPECT_EQ(b[0], 1);
  // Block 1 comes from the cache while block 2 is read ahead.
  ASSERT_EQ(rw(false, 8192, b, seq), 0);
  settle();
  EXPECT_EQ(describe(take()), "READ(16384,8192) ");
  EXPECT_EQ(b[0], 2);
  // Back to block 0: nothing is read ahead until the reader is where the
  // read-ahead stopped.
  ASSERT_EQ(rw(false, 0, b, seq), 0);
  settle();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(VTONFS(vp_)->ra_expect_lbn, 2u);
  // Block 2 is already cached from the earlier read-ahead, and it is the block the reader was
  // expected at, so reading ahead resumes: the one call is for block 3, at 3 * 8192 = 24576.
  ASSERT_EQ(rw(false, 2 * 8192, b, seq), 0);
  settle();
  EXPECT_EQ(describe(take()), "READ(24576,8192) ");
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(nfs_iodmax_set(0), 0);
  nfs_iod_waitall();
}
