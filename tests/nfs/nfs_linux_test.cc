// The client against a real server: ganesha (VFS backend, version 3 over
// UDP and TCP, no root squash) serves a tmpfs from the namespace behind
// the kernel's port, and init's program mounts it with the root handle the
// server's mount daemon gives (inet_node.h's file commands). What the
// kernel writes is checked on the host's side of the export, and what the
// host changes is read back through the mount.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ganesha_peer.h"
#include "nfs_client_cases.h"
#include "netinet/linux_ports.h"

namespace {

using linuxports::has;
using ganesha::host_sha256;
using linuxports::linux_ports;

class nfs_linux : public linux_ports {
 protected:
  nfs_linux() : linux_ports(1, {"ganesha.nfsd", "rpcbind", "tshark", "sha256sum"}) {
    peer_.capture_reserved_ports_as_rpc();
  }

  // The server, in the port's namespace before the kernel boots; a
  // derived fixture fills its export first (fill_export).
  void before_boot() override {
    if (std::string e = server_.prepare("/tmp/halvern_nfs_" + std::to_string(getpid())); !e.empty()) GTEST_SKIP() << e;
    dir_ = server_.dir;
    export_ = server_.export_path;
    fill_export();
    if (HasFatalFailure()) return;
    if (std::string e = server_.start(peer_, ns_[0]); !e.empty()) GTEST_SKIP() << e;
    fh_ = server_.root_fh;
  }
  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    learn_neighbours();
  }
  virtual void fill_export() {}
  void TearDown() override { server_.stop(); }

  static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
  // The names in the export's directory that start with `prefix`.
  std::vector<std::string> names(const std::string &prefix) {
    std::vector<std::string> v;
    std::string out;
    FILE *p = popen(("ls -a " + export_).c_str(), "r");
    char b[256];
    while (p != nullptr && fgets(b, sizeof b, p) != nullptr) {
      std::string n = b;
      n.erase(n.find_last_not_of('\n') + 1);
      if (n.rfind(prefix, 0) == 0) v.push_back(n);
    }
    if (p != nullptr) pclose(p);
    return v;
  }
  std::string op(const std::string &what, const std::string &a, const std::string &b = "") {
    return node_.cmd("fop " + what + " " + a + (b.empty() ? "" : " " + b))["err"];
  }

  ganesha::server server_;
  std::string dir_, export_, fh_;
};

TEST_F(nfs_linux, FilesAndNamesOverDatagramsAndStreams) {
  struct statvfs sv = {};
  ASSERT_EQ(statvfs(export_.c_str(), &sv), 0);
  nfscases::export_view host;
  host.sha256 = [&](const std::string &rel) { return host_sha256(export_ + "/" + rel); };
  host.names = [&](const std::string &prefix) { return names(prefix); };
  host.rewrite = [&](const std::string &rel, int bytes) {
    std::ofstream(export_ + "/" + rel) << std::string(static_cast<size_t>(bytes), static_cast<char>('a' + bytes % 26));
    return host_sha256(export_ + "/" + rel);
  };
  host.readlink = [&](const std::string &rel) {
    char target[256] = {};
    return readlink((export_ + "/" + rel).c_str(), target, sizeof target - 1) > 0 ? std::string(target) : std::string();
  };
  // The file system's size is the exported tmpfs's.
  host.bytes = std::to_string(static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize);
  struct {
    const char *proto;
    bool plus;  // directories read with READDIRPLUS
  } const mounts[] = {{"udp", false}, {"tcp", false}, {"tcp", true}};
  for (const auto &m : mounts) {
    const std::string p = m.proto + std::string(m.plus ? "plus" : "");
    SCOPED_TRACE(p);
    ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
    ASSERT_EQ(node_.cmd("nmount /mnt " + linux_addr(0) + " " + m.proto + " " + fh_ + (m.plus ? " plus" : ""), 30000)["err"],
              "0")
        << node_.console();
    nfscases::files_and_names(node_, host, p, m.plus);
    EXPECT_EQ(node_.cmd("numount /mnt", 30000)["err"], "0") << node_.console();
    peer_.capture_stop();
    // tshark's dissector finds no malformed call or reply.
    std::vector<std::string> expert = peer_.capture_expert();
    for (const std::string &e : expert) EXPECT_FALSE(has(e, "Malformed")) << e;
    EXPECT_FALSE(peer_.capture_fields({"rpc.xid"}, "nfs").empty()) << "the calls were seen";
  }
}

}  // namespace

namespace {

// Swap to a 16 MiB file on the export, over UDP and TCP: anonymous pages
// written out to it go as WRITEs into the server's file, and each comes
// back the same when paged in again.
TEST_F(nfs_linux, PagesGoOutToASwapFileOnTheExportAndComeBackTheSame) {
  const std::string swap = export_ + "/swap";
  ASSERT_EQ(system(("dd if=/dev/zero of=" + swap + " bs=1M count=16 status=none").c_str()), 0);
  for (const char *proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    ASSERT_EQ(system(("truncate -s 0 " + swap + " && truncate -s 16M " + swap).c_str()), 0);
    ASSERT_EQ(node_.cmd("nmount /mnt " + linux_addr(0) + " " + proto + " " + fh_, 30000)["err"], "0")
        << node_.console();
    ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
    inetnode::answer a = node_.cmd("nswap /mnt/swap 512", 120000);
    peer_.capture_stop();
    EXPECT_EQ(a["err"], "0") << node_.console();
    EXPECT_EQ(a["out"], "512");
    EXPECT_EQ(a["in"], "512");
    EXPECT_EQ(a["damaged"], "0");
    EXPECT_EQ(a["swapoff"], "0");
    EXPECT_FALSE(peer_.capture_fields({"rpc.xid"}, "nfs.procedure_v3 == 7").empty()) << "WRITE calls were seen";
    EXPECT_FALSE(peer_.capture_fields({"rpc.xid"}, "nfs.procedure_v3 == 6").empty()) << "READ calls were seen";
    EXPECT_EQ(node_.cmd("numount /mnt", 30000)["err"], "0") << node_.console();
    // What went out is in the server's file.
    std::string out;
    FILE *p = popen(("tr -d '\\000' < " + swap + " | wc -c").c_str(), "r");
    char b[32] = {};
    if (p != nullptr && fgets(b, sizeof b, p) != nullptr) out = b;
    if (p != nullptr) pclose(p);
    EXPECT_GT(atol(out.c_str()), 512L * 4096 / 2) << "the swap file holds the pages written";
  }
}

// A file changed only through a shared mapping reaches the server when it
// is closed; with "vfs.nfs.clean_pages_on_close" off the close leaves the
// pages dirty and the server's file as it was.
TEST_F(nfs_linux, PagesWrittenThroughAMappingReachTheServerAtClose) {
  const std::string text = "written-through-the-mapping";
  for (const char *name : {"mapped", "kept"}) std::ofstream(export_ + "/" + name) << std::string(4096, '.');
  ASSERT_EQ(node_.cmd("nmount /mnt " + linux_addr(0) + " udp " + fh_, 30000)["err"], "0") << node_.console();
  const struct {
    const char *file;
    int clean;
    bool reaches;
  } cases[] = {{"mapped", 1, true}, {"kept", 0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(node_.cmd("set vfs.nfs.clean_pages_on_close " + std::to_string(c.clean))["err"], "0");
    EXPECT_EQ(node_.cmd(std::string("fmapw /mnt/") + c.file + " " + text, 30000)["err"], "0") << node_.console();
    std::ifstream f(export_ + "/" + c.file);
    std::string head(text.size(), '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head == text, c.reaches) << head;
    EXPECT_EQ(node_.cmd("funmap")["err"], "0");
  }
  EXPECT_EQ(node_.cmd("set vfs.nfs.clean_pages_on_close 1")["err"], "0");
  EXPECT_EQ(node_.cmd("numount /mnt", 30000)["err"], "0") << node_.console();
}

// A program touching 300 pages more than is free, over UDP and TCP: the
// page-out daemon must write to the swap file on the export while memory
// is short, and every page comes back the same.
TEST_F(nfs_linux, TouchingMoreThanFreeMemoryPagesThroughTheExport) {
  const std::string swap = export_ + "/swap";
  for (const char *proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    ASSERT_EQ(system(("truncate -s 0 " + swap + " && truncate -s 16M " + swap).c_str()), 0);
    ASSERT_EQ(node_.cmd("nmount /mnt " + linux_addr(0) + " " + proto + " " + fh_, 30000)["err"], "0")
        << node_.console();
    inetnode::answer a = node_.cmd("nswapfill /mnt/swap 300", 240000);
    ASSERT_EQ(a["err"], "0") << node_.console();
    EXPECT_GE(atoi(a["out"].c_str()), 300) << "pages went out";
    EXPECT_GT(atoi(a["in"].c_str()), 0) << "pages came back";
    EXPECT_EQ(a["damaged"], "0");
    EXPECT_EQ(a["swapoff"], "0");
    EXPECT_EQ(node_.cmd("numount /mnt", 30000)["err"], "0") << node_.console();
  }
}

// A diskless boot: the loader's record names the server, the export and
// the interface, which the boot configures before init's root is mounted
// from the export; init is the export's /sbin/init.
class nfs_diskless : public nfs_linux {
 protected:
  void fill_export() override {
    ASSERT_EQ(system(("mkdir -p " + export_ + "/sbin " + export_ + "/dev " + export_ + "/mnt").c_str()), 0);
    std::ofstream(export_ + "/sbin/init") << "#hosted inetnode\n";
    ASSERT_EQ(chmod((export_ + "/sbin/init").c_str(), 0755), 0);
  }
  void before_boot() override {
    nfs_linux::before_boot();
    if (IsSkipped() || HasFatalFailure()) return;
    configure_ports_ = false;
    boot_env_ = {"vfs.root.mountfrom=nfs:"};
    boot_settings_ = {{"nfsroot.server", linux_addr(0)}, {"nfsroot.fh", fh_},       {"nfsroot.path", export_},
                      {"nfsroot.if", "em1"},            {"nfsroot.ip", own_addr(0)}, {"nfsroot.hostname", "gw-diskless"}};
  }
};

TEST_F(nfs_diskless, TheRootIsMountedFromTheServerReadOnlyAndInitRunsFromIt) {
  const std::string console = node_.console();
  EXPECT_TRUE(has(console, "NFS ROOT: " + linux_addr(0) + ":" + export_ + "\n")) << console;
  EXPECT_EQ(node_.cmd("get vfs.nfs.diskless_valid")["value"], "3");
  // The root is the exported tmpfs.
  struct statvfs sv = {};
  ASSERT_EQ(statvfs(export_.c_str(), &sv), 0);
  inetnode::answer fs = node_.cmd("fstatfs /");
  EXPECT_EQ(fs["err"], "0");
  EXPECT_EQ(fs["bytes"], std::to_string(static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize));
  // Init's program is the export's file, read through the root.
  inetnode::answer init = node_.cmd("fget /sbin/init 100");
  EXPECT_EQ(init["err"], "0");
  EXPECT_EQ(init["got"], "17");
  EXPECT_EQ(init["sha256"], host_sha256(export_ + "/sbin/init"));
  // A host-side file is seen, and the root takes no writes.
  std::ofstream(export_ + "/motd") << "served";
  EXPECT_EQ(node_.cmd("fget /motd 100")["got"], "6");
  EXPECT_EQ(node_.cmd("fput /new 10 1")["err"], std::to_string(EROFS));
  EXPECT_FALSE(exists(export_ + "/new"));
  EXPECT_EQ(op("mkdir", "/d"), std::to_string(EROFS));
  // The configured interface still carries other mounts of the server.
  EXPECT_EQ(node_.cmd("nmount /mnt " + linux_addr(0) + " tcp " + fh_, 30000)["err"], "0") << node_.console();
  EXPECT_EQ(node_.cmd("fput /mnt/new 10 1")["err"], "0");
  EXPECT_TRUE(exists(export_ + "/new"));
  EXPECT_EQ(node_.cmd("numount /mnt", 30000)["err"], "0");
}

}  // namespace
