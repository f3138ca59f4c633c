// The server against the kernel's own client: two booted kernels on one
// Linux bridge, A serving an export (a thread in nfssvc, its UDP socket and
// each accepted TCP connection on port 2049 handed in as the daemon hands
// them) and B mounting it with the root handle A gives, over versions 2
// and 3 and over UDP and TCP. B runs the client's file and name cases
// (nfs_client_cases.h), A's own view of the export checks what B did, and
// tshark on the bridge decodes every call and its reply.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_peer.h"
#include "netinet/linux_ports.h"
#include "nfs_client_cases.h"

namespace {

using linuxports::has;

constexpr uint8_t kServerMac[6] = {0x02, 0x00, 0x00, 0x87, 0x00, 0x01},
                  kClientMac[6] = {0x02, 0x00, 0x00, 0x87, 0x00, 0x02};
constexpr const char *kServerAddr = "10.87.0.1", *kClientAddr = "10.87.0.2";
constexpr const char *kSegment = "hvnkbr0";

// The transaction ids of captured lines: a frame of a stream can carry
// several records.
std::set<std::string> xids_of(const std::vector<std::string> &lines) {
  std::set<std::string> v;
  for (const std::string &line : lines) {
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) v.insert(x);
  }
  return v;
}

class nfsrv_kernels : public ::testing::Test {
 protected:
  nfsrv_kernels()
      : ns_("hvnfsk_" + std::to_string(getpid())),
        ns_b_("hvnfskb_" + std::to_string(getpid())),
        tap_a_("hvnka" + std::to_string(getpid())),
        tap_b_("hvnkb" + std::to_string(getpid())) {
    peer_.capture_reserved_ports_as_rpc();
  }
  void SetUp() override {
    const std::string missing = linuxpeer::peer::probe({"tshark", "mkfs.fat", "fsck.fat"});
    if (!missing.empty()) GTEST_SKIP() << "the segment needs " << missing;
    int fa = -1, fb = -1;
    std::string e = peer_.add_tap(ns_, tap_a_, "10.87.0.11/24", 1500, &fa);
    if (!e.empty()) GTEST_SKIP() << "no TAP: " << e;
    e = peer_.add_tap(ns_b_, tap_b_, "10.87.0.12/24", 1500, &fb);
    if (!e.empty()) GTEST_SKIP() << "no TAP: " << e;
    // Both TAPs in one namespace, one segment through a bridge.
    if (peer_.run(ns_b_, "ip link set " + tap_b_ + " netns " + ns_ + " 2>&1") != 0)
      GTEST_SKIP() << "no TAP moved between namespaces";
    if (peer_.run(ns_, std::string("ip link add ") + kSegment + " type bridge forward_delay 0 2>&1") != 0)
      GTEST_SKIP() << "no Linux bridge in a namespace";
    const std::string steps[] = {
        "ip addr flush dev " + tap_a_,
        "ip link set " + tap_a_ + " master " + kSegment,
        "ip link set " + tap_b_ + " master " + kSegment,
        "ip link set " + tap_b_ + " up",
        std::string("ip link set ") + kSegment + " up",
    };
    for (const std::string &s : steps) ASSERT_EQ(peer_.run(ns_, s + " 2>&1"), 0) << s;
    inetnode::port pa{fa, {}}, pb{fb, {}};
    memcpy(pa.mac, kServerMac, 6);
    memcpy(pb.mac, kClientMac, 6);
    ASSERT_EQ(a_.boot({pa}), "");
    ASSERT_EQ(b_.boot({pb}), "");
    ASSERT_EQ(a_.cmd(std::string("cfg em1 65 ") + kServerAddr + " 24 0")["err"], "0") << a_.console();
    ASSERT_EQ(b_.cmd(std::string("cfg em1 65 ") + kClientAddr + " 24 0")["err"], "0") << b_.console();
    // The server: a thread in nfssvc, the UDP socket handed in, and a
    // listener whose connections are handed in as they come.
    ASSERT_EQ(a_.cmd("nfsd")["err"], "0") << a_.console();
    inetnode::answer u = a_.cmd("usock udp");
    ASSERT_EQ(u["err"], "0");
    ASSERT_EQ(a_.cmd("ubind " + u["fd"] + " " + kServerAddr + " 2049")["err"], "0");
    ASSERT_EQ(a_.cmd("nfsadd " + u["fd"])["err"], "0") << a_.console();
    inetnode::answer t = a_.cmd("tsock");
    ASSERT_EQ(t["err"], "0");
    listener_ = t["fd"];
    ASSERT_EQ(a_.cmd("tlisten " + listener_ + " " + kServerAddr + " 2049")["err"], "0");
  }

  // Mounts A's export on B's /mnt; over TCP, A accepts the mount's
  // connection meanwhile and hands it in. The mount's error.
  std::string mount(const std::string &proto, bool v2, bool plus, const std::string &fh) {
    inetnode::answer accepted, added;
    std::thread server;
    if (proto == "tcp")
      server = std::thread([&] {
        accepted = a_.cmd("taccept " + listener_, 30000);
        if (accepted["err"] == "0") added = a_.cmd("nfsadd " + accepted["fd"]);
      });
    const std::string err =
        b_.cmd("nmount /mnt " + std::string(kServerAddr) + " " + proto + " " + fh + (v2 ? " v2" : "") +
                   (plus ? " plus" : ""),
               60000)["err"];
    if (server.joinable()) {
      server.join();
      EXPECT_EQ(accepted["err"], "0") << a_.console();
      EXPECT_EQ(added["err"], "0") << a_.console();
    }
    return err;
  }

  // Every NFS call on the segment is of the mount's version and has its
  // reply decoded as NFS, and tshark finds nothing malformed.
  void expect_every_reply_decoded(int version) {
    const std::set<std::string> calls = xids_of(peer_.capture_fields({"rpc.xid"}, "nfs && rpc.msgtyp == 0")),
                                replies = xids_of(peer_.capture_fields({"rpc.xid"}, "nfs && rpc.msgtyp == 1"));
    EXPECT_FALSE(calls.empty()) << "the calls were seen";
    EXPECT_EQ(xids_of(peer_.capture_fields({"rpc.programversion"}, "nfs && rpc.msgtyp == 0")),
              std::set<std::string>{std::to_string(version)});
    for (const std::string &x : calls) EXPECT_EQ(replies.count(x), 1u) << "no reply decoded for call " << x;
    for (const std::string &e : peer_.capture_expert()) EXPECT_FALSE(has(e, "alformed")) << e;
  }

  void TearDown() override {
    if (!volume_dir_.empty()) (void)!system(("rm -rf " + volume_dir_).c_str());
  }

  std::string ns_, ns_b_, tap_a_, tap_b_;
  std::string volume_dir_;  // the host's FAT image, made by a case
  linuxpeer::peer peer_;
  inetnode::node a_, b_;
  std::string listener_;  // A's TCP listener on port 2049
};

}  // namespace

namespace {

// B runs the client's cases on A's FAT volume over each version and
// transport; A's own view of the volume checks them. FAT has no links, so
// LINK and SYMLINK answer IO in both versions, and no vget, so READDIRPLUS
// answers NOTSUPP and a mount that asks for it reads directories with
// READDIR from then on. Afterwards fsck finds the volume clean.
TEST_F(nfsrv_kernels, ClientCasesOnAFatExportOverBothVersionsAndTransports) {
  char dir[] = "/tmp/halvern_nfsrv_kernels.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  volume_dir_ = dir;
  const std::string image = volume_dir_ + "/volume.fat";
  std::string made;
  // 8 MiB: the memory disk keeps every sector written in A's kernel memory,
  // and each mount's 4 MiB file takes new clusters until the volume wraps.
  ASSERT_EQ(peer_.run(ns_, "mkfs.fat -C -F 16 -s 2 -n EXPORT " + image + " 8192 2>&1", &made), 0)
      << "mkfs.fat: " << made;
  inetnode::answer vol = a_.cmd("nfsfat " + image + " /mnt");
  ASSERT_EQ(vol["err"], "0") << a_.console();
  inetnode::answer fs = a_.cmd("fstatfs /mnt");
  ASSERT_EQ(fs["err"], "0");
  nfscases::export_view fat;
  fat.sha256 = [&](const std::string &rel) {
    inetnode::answer g = a_.cmd("fget /mnt/" + rel + " 8388608", 60000);
    return g["err"] == "0" ? g["sha256"] : std::string();
  };
  fat.names = [&](const std::string &prefix) {
    std::vector<std::string> v;
    std::stringstream ss(a_.cmd("fls /mnt")["names"]);
    for (std::string n; std::getline(ss, n, ',');)
      if (n.rfind(prefix, 0) == 0) v.push_back(n);
    return v;
  };
  fat.rewrite = [&](const std::string &rel, int bytes) {
    return a_.cmd("fput /mnt/" + rel + " " + std::to_string(bytes) + " " + std::to_string(bytes))["sha256"];
  };
  fat.bytes = fs["bytes"];
  fat.link_error = EIO;
  struct {
    const char *proto;
    bool v2;
    bool plus;  // mounted asking for READDIRPLUS
  } const mounts[] = {{"udp", false, false}, {"tcp", false, false}, {"udp", true, false}, {"tcp", true, false},
                      {"tcp", false, true}};
  for (const auto &m : mounts) {
    const std::string tag = std::string(m.v2 ? "v2" : "v3") + m.proto + (m.plus ? "plus" : "");
    SCOPED_TRACE(tag);
    ASSERT_EQ(peer_.capture_start(ns_, kSegment), "");
    // A version-2 handle is the 28 bytes and 4 zero bytes.
    ASSERT_EQ(mount(m.proto, m.v2, m.plus, vol["fh"] + (m.v2 ? "00000000" : "")), "0")
        << b_.console() << a_.console();
    nfscases::files_and_names(b_, fat, tag, false);
    EXPECT_EQ(b_.cmd("numount /mnt", 30000)["err"], "0") << b_.console();
    peer_.capture_stop();
    expect_every_reply_decoded(m.v2 ? 2 : 3);
    if (m.plus) {
      // Once: the first READDIRPLUS is answered NOTSUPP.
      EXPECT_EQ(peer_.capture_fields({"nfs.status"}, "nfs.procedure_v3 == 17 && rpc.msgtyp == 1"),
                std::vector<std::string>{"10004"});
    }
  }
  // The volume back on the host is clean.
  ASSERT_EQ(a_.cmd("numount /mnt", 30000)["err"], "0") << a_.console();
  inetnode::answer saved = a_.cmd("nfsfatsave " + vol["unit"], 60000);
  ASSERT_EQ(saved["err"], "0") << a_.console();
  std::string fsck;
  EXPECT_EQ(peer_.run(ns_, "fsck.fat -n " + image + " 2>&1", &fsck), 0) << fsck;
}

}  // namespace
