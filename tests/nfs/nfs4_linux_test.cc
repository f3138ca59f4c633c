// The version-4 client against a real server: ganesha serves a tmpfs over
// version 4.0 on TCP (ten-second lease, no grace period, numeric owners)
// from the namespace behind the kernel's port, and init's program mounts
// it as type "nfs4". What the kernel writes is checked on the host's side
// of the export, and the compounds it sends are read back from tshark's
// capture of the port.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ganesha_peer.h"
#include "netinet/linux_ports.h"

namespace {

using ganesha::host_sha256;
using linuxports::has;
using linuxports::linux_ports;

// Operation numbers as the capture shows them.
constexpr int kOpAccess = 3, kOpClose = 4, kOpGetattr = 9, kOpGetfh = 10, kOpLookup = 15, kOpLookupp = 16,
              kOpOpen = 18, kOpPutfh = 22, kOpPutrootfh = 24, kOpRenew = 30, kOpSetattr = 34, kOpSetclientid = 35, kOpSetclientidConfirm = 36;

constexpr int kV4ManyFiles = 3000;

class nfs4_linux : public linux_ports {
 protected:
  nfs4_linux() : linux_ports(1, {"ganesha.nfsd", "rpcbind", "tshark", "sha256sum"}) {
    peer_.capture_reserved_ports_as_rpc();
  }

  void before_boot() override {
    if (std::string e = server_.prepare("/tmp/halvern_nfs4_" + std::to_string(getpid())); !e.empty())
      GTEST_SKIP() << e;
    export_ = server_.export_path;
    // A directory too long for one READDIR, and a path with a component
    // to mount below the root, with a directory in it.
    ASSERT_EQ(system(("mkdir -p " + export_ + "/many " + export_ + "/a/b/sub && cd " + export_ +
                      "/many && seq -f 'f%04g' 0 " + std::to_string(kV4ManyFiles - 1) + " | xargs touch")
                         .c_str()),
              0);
    std::ofstream(export_ + "/a/b/inside") << "below";
    if (std::string e = server_.start4(peer_, ns_[0]); !e.empty()) GTEST_SKIP() << e;
  }
  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    learn_neighbours();
  }
  void TearDown() override { server_.stop(); }

  std::string op(const std::string &what, const std::string &a, const std::string &b = "") {
    return node_.cmd("fop " + what + " " + a + (b.empty() ? "" : " " + b))["err"];
  }
  std::vector<std::string> host_names(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> v;
    FILE *p = popen(("ls -a " + dir).c_str(), "r");
    char b[256];
    while (p != nullptr && fgets(b, sizeof b, p) != nullptr) {
      std::string n = b;
      n.erase(n.find_last_not_of('\n') + 1);
      if (n.rfind(prefix, 0) == 0) v.push_back(n);
    }
    if (p != nullptr) pclose(p);
    return v;
  }

  // The calls captured since capture_start: each one's operations in
  // order, with its time.
  struct call {
    double t;
    std::vector<int> ops;
  };
  std::vector<call> calls() {
    std::vector<call> v;
    for (const std::string &line : peer_.capture_fields({"frame.time_relative", "nfs.opcode"}, "rpc.msgtyp == 0")) {
      size_t bar = line.find('|');
      if (bar == std::string::npos) continue;
      call c{atof(line.substr(0, bar).c_str()), {}};
      std::stringstream ss(line.substr(bar + 1));
      for (std::string o; std::getline(ss, o, ',');)
        if (!o.empty()) c.ops.push_back(atoi(o.c_str()));
      if (!c.ops.empty()) v.push_back(c);
    }
    return v;
  }
  static bool has_op(const call &c, int op) { return std::find(c.ops.begin(), c.ops.end(), op) != c.ops.end(); }
  static int count_op(const std::vector<call> &v, int op) {
    int n = 0;
    for (const call &c : v) n += static_cast<int>(std::count(c.ops.begin(), c.ops.end(), op));
    return n;
  }
  static std::string ops_text(const std::vector<call> &v) {
    std::string s;
    for (const call &c : v) {
      s += "[";
      for (int o : c.ops) s += std::to_string(o) + " ";
      s += "] ";
    }
    return s;
  }
  // The calls of one command.
  std::vector<call> during(const std::string &command, std::string *err = nullptr) {
    EXPECT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
    std::string e = node_.cmd(command, 60000)["err"];
    if (err != nullptr) *err = e;
    return calls();
  }
  static uint64_t fnv_of(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < names.size(); i++)
      for (char c : (i == 0 ? "" : "/") + names[i]) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return h;
  }

  ganesha::server server_;
  std::string export_;
};

TEST_F(nfs4_linux, MountOpenStateNamesAndDataAgainstGanesha) {
  // The mount: the root, one LOOKUP for the export's pseudo path, its
  // handle and limits, then the client id.
  std::string err;
  std::vector<call> v = during("n4mount /mnt " + linux_addr(0) + " /export", &err);
  ASSERT_EQ(err, "0") << node_.console() << server_.log();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].ops, (std::vector<int>{kOpPutrootfh, kOpLookup, kOpGetfh, kOpGetattr})) << ops_text(v);
  EXPECT_EQ(count_op(v, kOpSetclientid), 1) << ops_text(v);
  EXPECT_EQ(count_op(v, kOpSetclientidConfirm), 1) << ops_text(v);

  // The file system's size is the exported tmpfs's.
  struct statvfs sv = {};
  ASSERT_EQ(statvfs(export_.c_str(), &sv), 0);
  inetnode::answer fs = node_.cmd("fstatfs /mnt");
  EXPECT_EQ(fs["err"], "0");
  EXPECT_EQ(fs["bytes"], std::to_string(static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize));

  // 4 MiB through the cache, the same bytes on the host and read back. A
  // file made by the open that creates it is opened once.
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  inetnode::answer put = node_.cmd("fput /mnt/big 4194304 7", 300000);
  ASSERT_EQ(put["err"], "0") << node_.console();
  v = calls();
  EXPECT_EQ(count_op(v, kOpOpen), 1) << ops_text(v);
  EXPECT_EQ(count_op(v, kOpClose), 1) << ops_text(v);
  EXPECT_EQ(host_sha256(export_ + "/big"), put["sha256"]);
  inetnode::answer get = node_.cmd("fget /mnt/big 8388608", 300000);
  EXPECT_EQ(get["err"], "0");
  EXPECT_EQ(get["got"], "4194304");
  EXPECT_EQ(get["sha256"], put["sha256"]);

  // Two opens for reading share one OPEN; only the last close sends CLOSE.
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  inetnode::answer o1 = node_.cmd("fopen /mnt/big");
  inetnode::answer o2 = node_.cmd("fopen /mnt/big");
  ASSERT_EQ(o1["err"], "0");
  ASSERT_EQ(o2["err"], "0");
  v = calls();
  EXPECT_EQ(count_op(v, kOpOpen), 1) << ops_text(v);
  v = during("uclose " + o1["fd"]);
  EXPECT_EQ(count_op(v, kOpClose), 0) << ops_text(v);
  v = during("uclose " + o2["fd"]);
  EXPECT_EQ(count_op(v, kOpClose), 1) << ops_text(v);

  // A truncation by name of a file open only for reading opens it for
  // writing, sets the size and closes the write open again.
  std::ofstream(export_ + "/t") << "some bytes";
  inetnode::answer ro = node_.cmd("fopen /mnt/t");
  ASSERT_EQ(ro["err"], "0");
  v = during("ftrunc /mnt/t 0", &err);
  EXPECT_EQ(err, "0");
  {
    int open_at = -1, setattr_at = -1, close_at = -1;
    for (size_t i = 0; i < v.size(); i++) {
      if (has_op(v[i], kOpOpen) && open_at < 0) open_at = static_cast<int>(i);
      if (has_op(v[i], kOpSetattr) && setattr_at < 0) setattr_at = static_cast<int>(i);
      if (has_op(v[i], kOpClose) && close_at < 0) close_at = static_cast<int>(i);
    }
    EXPECT_TRUE(open_at >= 0 && open_at < setattr_at && setattr_at < close_at) << ops_text(v);
  }
  struct stat st = {};
  EXPECT_EQ(stat((export_ + "/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(node_.cmd("uclose " + ro["fd"])["err"], "0");

  // Opening a non-empty file with truncation: OPEN, then one SETATTR; an
  // empty one: no SETATTR.
  v = during("fput /mnt/big 100 3", &err);
  EXPECT_EQ(err, "0") << node_.console();
  {
    int open_at = -1, setattr_at = -1;
    for (size_t i = 0; i < v.size(); i++) {
      if (has_op(v[i], kOpOpen) && open_at < 0) open_at = static_cast<int>(i);
      if (has_op(v[i], kOpSetattr) && setattr_at < 0) setattr_at = static_cast<int>(i);
    }
    EXPECT_TRUE(open_at >= 0 && open_at < setattr_at) << ops_text(v);
    EXPECT_EQ(count_op(v, kOpSetattr), 1) << ops_text(v);
  }
  EXPECT_EQ(stat((export_ + "/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100);
  std::ofstream(export_ + "/empty").close();
  v = during("fput /mnt/empty 0 3", &err);
  EXPECT_EQ(err, "0") << node_.console();
  EXPECT_EQ(count_op(v, kOpOpen), 1) << ops_text(v);
  EXPECT_EQ(count_op(v, kOpSetattr), 0) << ops_text(v);

  // ACCESS of a directory for reading and writing asks for read, modify,
  // extend and delete.
  ASSERT_EQ(op("mkdir", "/mnt/d"), "0");
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  EXPECT_EQ(node_.cmd("faccess /mnt/d 6")["err"], "0");
  std::vector<std::string> checks = peer_.capture_fields({"nfs.access_check"}, "rpc.msgtyp == 0 && nfs.opcode == 3");
  EXPECT_TRUE(std::find(checks.begin(), checks.end(), "0x0000001d") != checks.end() ||
              std::find(checks.begin(), checks.end(), "0x1d") != checks.end())
      << ::testing::PrintToString(checks);

  // "." and "..": the name cache answers both for a directory it knows
  // (without it, below, they go to the server).
  for (const char *name : {"/mnt/d/.", "/mnt/d/.."}) {
    v = during(std::string("faccess ") + name + " 4", &err);
    EXPECT_EQ(err, "0") << name;
    EXPECT_EQ(count_op(v, kOpLookup) + count_op(v, kOpLookupp), 0) << name << ": " << ops_text(v);
  }

  // Advisory locks are refused.
  inetnode::answer lk = node_.cmd("fopen /mnt/big");
  ASSERT_EQ(lk["err"], "0");
  EXPECT_EQ(node_.cmd("flock " + lk["fd"])["err"], std::to_string(EPERM));
  EXPECT_EQ(node_.cmd("uclose " + lk["fd"])["err"], "0");

  // A file removed while open hides under ".nfsA<pid>4.4" (init is
  // process 1) until its last close; when that name is taken, B follows.
  ASSERT_EQ(node_.cmd("fput /mnt/open 100 3")["err"], "0");
  inetnode::answer h = node_.cmd("fopen /mnt/open");
  ASSERT_EQ(h["err"], "0");
  EXPECT_EQ(op("unlink", "/mnt/open"), "0");
  EXPECT_EQ(host_names(export_, ".nfs"), (std::vector<std::string>{".nfsA00014.4"}));
  EXPECT_EQ(node_.cmd("uclose " + h["fd"])["err"], "0");
  EXPECT_TRUE(host_names(export_, ".nfs").empty());
  std::ofstream(export_ + "/.nfsA00014.4") << "taken";
  ASSERT_EQ(node_.cmd("fput /mnt/open2 100 3")["err"], "0");
  h = node_.cmd("fopen /mnt/open2");
  ASSERT_EQ(h["err"], "0");
  EXPECT_EQ(op("unlink", "/mnt/open2"), "0");
  EXPECT_EQ(host_names(export_, ".nfsB"), (std::vector<std::string>{".nfsB00014.4"}));
  EXPECT_EQ(node_.cmd("uclose " + h["fd"])["err"], "0");
  EXPECT_TRUE(host_names(export_, ".nfsB").empty());

  // Names: rename, link, symbolic link, removal.
  ASSERT_EQ(node_.cmd("fput /mnt/d/x 10 1")["err"], "0");
  EXPECT_EQ(op("rename", "/mnt/d/x", "/mnt/moved"), "0");
  EXPECT_EQ(access((export_ + "/d/x").c_str(), F_OK), -1);
  EXPECT_EQ(op("link", "/mnt/moved", "/mnt/hard"), "0");
  EXPECT_EQ(host_sha256(export_ + "/hard"), host_sha256(export_ + "/moved"));
  EXPECT_EQ(op("symlink", "d/moved", "/mnt/sym"), "0");
  char target[64] = {};
  EXPECT_GT(readlink((export_ + "/sym").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "d/moved");
  for (const char *n : {"/mnt/sym", "/mnt/hard", "/mnt/moved"}) EXPECT_EQ(op("unlink", n), "0") << n;
  EXPECT_EQ(op("rmdir", "/mnt/d"), "0");
  EXPECT_EQ(access((export_ + "/d").c_str(), F_OK), -1);

  // A directory of 3,000 names: ".", ".." and every name once, over many
  // READDIR calls and directory blocks.
  inetnode::answer ls = node_.cmd("fls /mnt/many", 120000);
  EXPECT_EQ(ls["err"], "0") << node_.console();
  std::vector<std::string> want = {".", ".."};
  for (const std::string &n : host_names(export_ + "/many", "f")) want.push_back(n);
  ASSERT_EQ(want.size(), static_cast<size_t>(kV4ManyFiles + 2));
  EXPECT_EQ(ls["count"], std::to_string(want.size()));
  EXPECT_EQ(ls["distinct"], std::to_string(want.size()));
  char hx[24];
  snprintf(hx, sizeof hx, "%016llx", static_cast<unsigned long long>(fnv_of(want)));
  EXPECT_EQ(ls["namehash"], hx);

  // The lease is renewed between six and eight seconds after the last
  // renewal (a ten-second lease, checked every two seconds).
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  sleep(19);
  v = calls();
  std::vector<double> renews;
  for (const call &c : v)
    if (has_op(c, kOpRenew)) renews.push_back(c.t);
  ASSERT_GE(renews.size(), 2u) << ops_text(v);
  for (size_t i = 1; i < renews.size(); i++) {
    EXPECT_GE(renews[i] - renews[i - 1], 5.5) << i;
    EXPECT_LE(renews[i] - renews[i - 1], 8.5) << i;
  }
  EXPECT_EQ(node_.cmd("get vfs.nfs4.access_cache_timeout")["value"], "60");
  EXPECT_EQ(node_.cmd("numount /mnt", 30000)["err"], "0") << node_.console();

  // A path with empty components: one LOOKUP per named one.
  v = during("n4mount /mnt " + linux_addr(0) + " /export//a//b/", &err);
  ASSERT_EQ(err, "0") << node_.console();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].ops, (std::vector<int>{kOpPutrootfh, kOpLookup, kOpLookup, kOpLookup, kOpGetfh, kOpGetattr})) << ops_text(v);
  EXPECT_EQ(node_.cmd("fget /mnt/inside 100")["got"], "5");
  // Without the name cache, "." is the directory itself with no LOOKUP
  // and ".." is LOOKUPP.
  ASSERT_EQ(node_.cmd("set debug.vfscache 0")["err"], "0");
  v = during("faccess /mnt/sub/. 4", &err);
  EXPECT_EQ(err, "0");
  EXPECT_EQ(count_op(v, kOpLookup), 1) << "only sub's: " << ops_text(v);
  EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](const call &c) {
    return c.ops == std::vector<int>{kOpPutfh, kOpGetattr, kOpGetattr, kOpGetfh};
  })) << ops_text(v);
  v = during("faccess /mnt/sub/.. 4", &err);
  EXPECT_EQ(err, "0");
  EXPECT_EQ(count_op(v, kOpLookup), 1) << "only sub's: " << ops_text(v);
  EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](const call &c) {
    return c.ops == std::vector<int>{kOpPutfh, kOpGetattr, kOpLookupp, kOpGetattr, kOpGetfh};
  })) << ops_text(v);
  ASSERT_EQ(node_.cmd("set debug.vfscache 1")["err"], "0");
  EXPECT_EQ(node_.cmd("numount /mnt", 30000)["err"], "0") << node_.console();
  peer_.capture_stop();
  for (const std::string &e : peer_.capture_expert()) EXPECT_FALSE(has(e, "Malformed")) << e;
}

}  // namespace
