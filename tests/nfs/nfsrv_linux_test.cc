// The server against real clients: rpcinfo in the namespace behind the
// kernel's port calls NULL over UDP and TCP at port 2049 of a booted
// kernel whose init hands its sockets to the server (inet_node.h's nfsd and
// nfsadd commands), and is told the versions the server serves; tshark
// reads the replies. A libnfs client (tests/peer/nfs_libnfs_peer) given
// the handle of the exported root looks a file up and reads it whole over
// TCP, the same bytes the kernel reads itself. libnfs's nfs-cp, nfs-ls and
// nfs-cat mount a FAT volume the kernel exports and copy files through it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "netinet/linux_ports.h"

namespace {

using linuxports::has;
using linuxports::linux_ports;

class nfsrv_linux : public linux_ports {
 protected:
  nfsrv_linux() : linux_ports(1, {"rpcinfo", "tshark"}) { peer_.capture_reserved_ports_as_rpc(); }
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
  // Handed in by the system call as the daemon makes it; a descriptor that
  // is no socket is refused.
  auto f = node_.cmd("fopen /sbin/init");
  ASSERT_EQ(f["err"], "0");
  EXPECT_EQ(node_.cmd("nfsaddsock " + f["fd"])["err"], "38");
  ASSERT_EQ(node_.cmd("uclose " + f["fd"])["err"], "0");
  ASSERT_EQ(node_.cmd("nfsaddsock " + u["fd"])["err"], "0") << node_.console();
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
// host file when the test unmounts it, for fsck.fat and mtools. The kernel
// runs a server thread, a listener at port 2049 handing connections in and
// a mount daemon at kMountPort, so libnfs's tools mount /mnt as they would
// from any server, told both ports so that no port mapper is asked.
class nfsrv_fat_linux : public linux_ports {
 protected:
  static constexpr int kMountPort = 20048;
  static constexpr int kVolumeKib = 8192;
  nfsrv_fat_linux()
      : linux_ports(1, {"tshark", "mkfs.fat", "fsck.fat", "mtype", "nfs-cp", "nfs-ls", "nfs-cat", "sha256sum"}) {
    peer_.capture_reserved_ports_as_rpc();
  }
  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    learn_neighbours();
    char dir[] = "/tmp/halvern_nfsfat.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    image_ = dir_ + "/volume.fat";
    int st = 0;
    std::string made = sh("mkfs.fat -C -F 16 -s 2 -n EXPORT " + image_ + " " + std::to_string(kVolumeKib), &st);
    ASSERT_EQ(st, 0) << made;
    auto v = node_.cmd("nfsfat " + image_ + " /mnt");
    ASSERT_EQ(v["err"], "0") << node_.console();
    unit_ = v["unit"];
    ASSERT_EQ(node_.cmd("nfsd")["err"], "0") << node_.console();
    ASSERT_EQ(node_.cmd("nfslisten " + own_addr(0) + " 2049")["err"], "0") << node_.console();
    ASSERT_EQ(node_.cmd("nfsmountd " + own_addr(0) + " " + std::to_string(kMountPort) + " /mnt")["err"], "0")
        << node_.console();
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  // The volume unmounted and its bytes back in the image; mounted, the
  // unit is not handed back.
  void save() {
    EXPECT_EQ(node_.cmd("nfsfatsave " + unit_)["err"], "16");
    ASSERT_EQ(node_.cmd("numount /mnt")["err"], "0") << node_.console();
    auto s = node_.cmd("nfsfatsave " + unit_);
    ASSERT_EQ(s["err"], "0") << node_.console();
    EXPECT_EQ(s["bytes"], std::to_string(kVolumeKib * 1024));
  }
  std::string url(const std::string &path) {
    return "'nfs://" + own_addr(0) + "/mnt" + path + "?version=3&nfsport=2049&mountport=" + std::to_string(kMountPort) +
           "'";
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
  static std::string sha256(const std::string &file) {
    int st = 0;
    std::string out = sh("sha256sum " + file, &st);
    return st == 0 ? out.substr(0, 64) : "sha256sum failed: " + out;
  }
  std::string dir_, image_, unit_;
};

TEST_F(nfsrv_fat_linux, NfsCpCopiesFourMebibytesIntoAndOutOfTheExport) {
  const std::string in = dir_ + "/in.bin", out = dir_ + "/out.bin", cat = dir_ + "/cat.txt";
  int st = 0;
  ASSERT_EQ(sh("head -c 4194304 /dev/urandom > " + in, &st), "");
  ASSERT_EQ(st, 0);
  const std::string want = sha256(in);
  // A file the kernel writes itself, for nfs-cat.
  auto put = node_.cmd("fput /mnt/kernel.txt 3000 7");
  ASSERT_EQ(put["err"], "0") << node_.console();
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");

  std::string got = in_ns(0, "nfs-cp " + in + " " + url("/big.bin"), &st);
  ASSERT_EQ(st, 0) << got << node_.console();
  got = in_ns(0, "nfs-cp " + url("/big.bin") + " " + out, &st);
  ASSERT_EQ(st, 0) << got << node_.console();
  EXPECT_EQ(sha256(out), want);
  // The kernel reads the bytes the client wrote.
  auto local = node_.cmd("fget /mnt/big.bin 5000000");
  ASSERT_EQ(local["err"], "0");
  EXPECT_EQ(local["got"], "4194304");
  EXPECT_EQ(local["sha256"], want);

  // The listing shows both files with their sizes; nfs-cat prints the
  // kernel's own file.
  std::string ls = in_ns(0, "nfs-ls " + url(""), &st);
  EXPECT_EQ(st, 0) << ls;
  EXPECT_TRUE(has(ls, "4194304") && has(ls, "big.bin")) << ls;
  EXPECT_TRUE(has(ls, "3000") && has(ls, "kernel.txt")) << ls;
  (void)in_ns(0, "nfs-cat " + url("/kernel.txt") + " > " + cat, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(sha256(cat), put["sha256"]);

  // tshark decodes a reply to every call it decodes, mount and NFS alike,
  // none malformed. (A capture on a loaded machine may lose frames, after
  // which tshark loses the rest of that connection's calls and replies
  // alike: the counts are of what it decoded.)
  peer_.capture_stop();
  // A segment holding several messages gives one line, each field's values
  // joined by commas.
  auto split = [](const std::string &text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
    return parts;
  };
  size_t calls = 0, replies = 0, mounts = 0, nfs = 0;
  for (const std::string &line : peer_.capture_fields({"rpc.xid"}, "rpc.msgtyp == 0")) calls += split(line, ',').size();
  for (const std::string &line : peer_.capture_fields({"rpc.program", "rpc.procedure"}, "rpc.msgtyp == 1")) {
    std::vector<std::string> f = split(line, '|');
    ASSERT_EQ(f.size(), 2u) << line;
    std::vector<std::string> progs = split(f[0], ','), procs = split(f[1], ',');
    ASSERT_EQ(progs.size(), procs.size()) << line;
    replies += progs.size();
    for (size_t k = 0; k < progs.size(); k++) {
      mounts += progs[k] == "100005" && procs[k] == "1";
      nfs += progs[k] == "100003";
    }
  }
  // Where the capture itself lost a segment, tshark cannot pair what
  // follows it on that connection: the counts are compared only when
  // nothing was lost.
  const std::vector<std::string> expert = peer_.capture_expert();
  bool lost = false;
  for (const std::string &line : expert) lost |= has(line, "not captured") || has(line, "wasn't captured");
  if (!lost) EXPECT_EQ(replies, calls) << "calls left unanswered";
  EXPECT_GE(mounts, 1u);
  EXPECT_GE(nfs, 8u);
  for (const std::string &line : expert) EXPECT_FALSE(has(line, "alformed")) << line;

  // Unmounted, the volume is clean, and mtools reads the client's bytes.
  save();
  std::string fsck = sh("fsck.fat -n " + image_, &st);
  EXPECT_EQ(st, 0) << fsck;
  for (const char *complaint : {"irty", "rror", "nused", "ree cluster", "ismatch", "iffer", "Wrong", "Correct"})
    EXPECT_EQ(fsck.find(complaint), std::string::npos) << complaint << " in\n" << fsck;
  const std::string copy = dir_ + "/mtype.bin";
  (void)sh("MTOOLS_SKIP_CHECK=1 mtype -i " + image_ + " ::/big.bin > " + copy, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(sha256(copy), want);
}

}  // namespace
