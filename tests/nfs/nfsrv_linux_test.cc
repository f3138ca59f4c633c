// The server against real clients: rpcinfo in the namespace behind the
// kernel's port calls NULL over UDP and TCP at port 2049 of a booted
// kernel whose init hands its sockets to the server (inet_node.h's nfsd and
// nfsadd commands), and is told the versions the server serves; tshark
// reads the replies. A libnfs client (tests/peer/nfs_libnfs_peer) given
// the handle of the exported root looks a file up and reads it whole over
// TCP, the same bytes the kernel reads itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "netinet/linux_ports.h"

namespace {

using linuxports::has;
using linuxports::linux_ports;

class nfsrv_linux : public linux_ports {
 protected:
  nfsrv_linux() : linux_ports(1, {"rpcinfo", "tshark"}) {}
  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    learn_neighbours();
    ASSERT_EQ(node_.cmd("nfsd")["err"], "0") << node_.console();
  }
  // NULL of the version, sent straight to port 2049 (universal address
  // a.b.c.d.8.1): the kernel runs no port mapper.
  std::string rpcinfo(const char *netid, int vers) {
    return in_ns(0, std::string("rpcinfo -a ") + own_addr(0) + ".8.1 -T " + netid + " 100003 " + std::to_string(vers));
  }
};

TEST_F(nfsrv_linux, RpcinfoOverUdpAndTcp) {
  auto u = node_.cmd("usock udp");
  ASSERT_EQ(u["err"], "0");
  ASSERT_EQ(node_.cmd("ubind " + u["fd"] + " " + own_addr(0) + " 2049")["err"], "0");
  ASSERT_EQ(node_.cmd("nfsadd " + u["fd"])["err"], "0") << node_.console();
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  for (int vers : {2, 3}) {
    SCOPED_TRACE(vers);
    std::string out = rpcinfo("udp", vers);
    ASSERT_TRUE(has(out, "program 100003 version " + std::to_string(vers) + " ready and waiting")) << out
                                                                                                   << node_.console();
  }
  std::string out = rpcinfo("udp", 4);
  EXPECT_TRUE(has(out, "low version = 2, high version = 3")) << out;

  // Over TCP: the connection is accepted by init and handed in, and the
  // call already waiting on it is served.
  auto t = node_.cmd("tsock");
  ASSERT_EQ(t["err"], "0");
  ASSERT_EQ(node_.cmd("tlisten " + t["fd"] + " " + own_addr(0) + " 2049")["err"], "0");
  const std::string file = "/tmp/halvern_rpcinfo_" + std::to_string(getpid());
  (void)in_ns(0, "rm -f " + file + "; (rpcinfo -a " + own_addr(0) + ".8.1 -T tcp 100003 3 > " + file + " 2>&1 &)");
  auto a = node_.cmd("taccept " + t["fd"]);
  ASSERT_EQ(a["err"], "0") << node_.console();
  ASSERT_EQ(node_.cmd("nfsadd " + a["fd"])["err"], "0");
  out = in_ns(0, "for i in $(seq 100); do grep -q . " + file + " && break; sleep 0.1; done; cat " + file + "; rm -f " +
                     file);
  EXPECT_TRUE(has(out, "program 100003 version 3 ready and waiting")) << out << node_.console();
  // tshark reads every reply as RPC, none malformed.
  peer_.capture_stop();
  std::vector<std::string> replies = peer_.capture_fields({"rpc.xid", "rpc.replystat"}, "rpc.msgtyp == 1");
  EXPECT_GE(replies.size(), 4u);
  for (const std::string &line : peer_.capture_expert()) EXPECT_FALSE(has(line, "alformed")) << line;
}

TEST_F(nfsrv_linux, LibnfsReadsAFileOfTheExportedRoot) {
#if !defined(NFS_LIBNFS_PEER)
  GTEST_SKIP() << "libnfs is not installed";
#else
  // The root file system exported, the client given its root handle.
  ASSERT_EQ(node_.cmd("nfsexport /")["err"], "0") << node_.console();
  auto fh = node_.cmd("nfsfh /");
  ASSERT_EQ(fh["err"], "0");
  ASSERT_EQ(fh["fh"].size(), 56u);
  auto t = node_.cmd("tsock");
  ASSERT_EQ(t["err"], "0");
  ASSERT_EQ(node_.cmd("tlisten " + t["fd"] + " " + own_addr(0) + " 2049")["err"], "0");
  const std::string file = "/tmp/halvern_libnfs_" + std::to_string(getpid());
  (void)in_ns(0, "rm -f " + file + "; (sh -c 'ASAN_OPTIONS=detect_leaks=0 " + std::string(NFS_LIBNFS_PEER) + " " + own_addr(0) + " tcp " +
                     fh["fh"] + " sbin/init; echo end' > " + file + " 2>&1 &)");
  auto a = node_.cmd("taccept " + t["fd"]);
  ASSERT_EQ(a["err"], "0") << node_.console();
  // With the reserved-port check on, the connection handed in without an
  // address is judged by its peer: libnfs, run as root, calls from below
  // 1024 and is served.
  ASSERT_EQ(node_.cmd("set vfs.nfsrv.nfs_privport 1")["err"], "0");
  ASSERT_EQ(node_.cmd("nfsadd " + a["fd"])["err"], "0");
  std::string out = in_ns(0, "for i in $(seq 200); do grep -q '^end' " + file + " 2>/dev/null && break; sleep 0.1; done; cat " +
                                 file + "; rm -f " + file);
  // The bytes the kernel reads from the file itself.
  auto local = node_.cmd("fget /sbin/init 1000000");
  ASSERT_EQ(local["err"], "0") << out;
  EXPECT_TRUE(has(out, "type 2\n")) << out;
  EXPECT_TRUE(has(out, "size " + local["got"] + "\n")) << out;
  EXPECT_TRUE(has(out, "sha256 " + local["sha256"])) << out << node_.console();
#endif
}

// A FAT volume of the host's made by mkfs.fat, on a memory disk of the
// booted kernel, mounted on /mnt and exported; its bytes come back to the
// host file when the test unmounts it, for fsck.fat.
class nfsrv_fat_linux : public linux_ports {
 protected:
  nfsrv_fat_linux() : linux_ports(1, {"tshark", "mkfs.fat", "fsck.fat"}) {}
  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    learn_neighbours();
    char dir[] = "/tmp/halvern_nfsfat.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    image_ = dir_ + "/volume.fat";
    int st = 0;
    std::string made = sh("mkfs.fat -C -F 16 -s 2 -n EXPORT " + image_ + " 8192", &st);
    ASSERT_EQ(st, 0) << made;
    auto v = node_.cmd("nfsfat " + image_ + " /mnt");
    ASSERT_EQ(v["err"], "0") << node_.console();
    unit_ = v["unit"];
    fh_ = v["fh"];
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) (void)std::system(("rm -rf " + dir_).c_str());
    linux_ports::TearDown();
  }
  // The volume unmounted and its bytes back in the image.
  void save() {
    ASSERT_EQ(node_.cmd("numount /mnt")["err"], "0") << node_.console();
    auto s = node_.cmd("nfsfatsave " + unit_);
    ASSERT_EQ(s["err"], "0") << node_.console();
    EXPECT_EQ(s["bytes"], std::to_string(8192 * 1024));
  }
  static std::string sh(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }
  std::string dir_, image_, unit_, fh_;
};

TEST_F(nfsrv_fat_linux, VolumeBackOnTheHost) {
  auto put = node_.cmd("fput /mnt/local.bin 100000 7");
  ASSERT_EQ(put["err"], "0") << node_.console();
  // Mounted, the unit is not handed back.
  EXPECT_EQ(node_.cmd("nfsfatsave " + unit_)["err"], "16");
  save();
  int st = 0;
  std::string fsck = sh("fsck.fat -n " + image_, &st);
  EXPECT_EQ(st, 0) << fsck;
}

}  // namespace
