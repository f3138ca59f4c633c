// An NFS read through the kernel's client beside libnfs, in one run: a
// 16 MiB file on a tmpfs exported by ganesha from a network namespace
// (tests/nfs/ganesha_peer.h) is read by a booted kernel through a version-3
// TCP mount (rsize 32,768, the default over streams) behind its TAP-backed
// port (tests/netinet/inet_node.h), and by libnfs's `nfs_pread` in 32 KiB
// steps from a process in a second namespace, over a veth pair to the
// server's. Both links carry 1,500-byte frames: the veth has the TAP's MTU
// and its segmentation and receive offloads off (a TAP has none), so a
// 32 KiB reply crosses either as 23 frames, each of which the server's
// stack sends and the reader's takes.
//
// libnfs's synchronous `nfs_pread` of 32 KiB sends one READ and waits for
// its reply (it reads ahead only when asked to, and by default is not), so
// it keeps one request in flight. The like-for-like kernel mount is the one
// a user would make for the same: read-ahead 0, one request in flight
// (`read_16m`). The mount's default read-ahead of one block, a READ of the
// next block in flight beside the wanted one, is set beside the same
// baseline (`read_16m_default_readahead`). Each row's label says which. Each kernel iteration mounts
// the export afresh (untimed), so that no block is in its buffer cache, and
// times the open, the reads to the end and the close by the wall clock;
// libnfs's iteration times its open, reads and close the same way after
// its own mount. Both read the same bytes from the same server's memory;
// what they got is checked against the host's copy outside the timed
// regions (the kernel's read is timed without its digest, which a second,
// untimed read of the same file then gives). The namespace, its ganesha
// and rpcbind and the exported tmpfs are removed at exit.
//
// Needs root, /dev/net/tun, `ip netns`, ganesha and rpcbind; without them
// every benchmark reports why it was skipped.

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <nfsc/libnfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "linux_peer.h"
#include "netinet/inet_node.h"
#include "nfs/ganesha_peer.h"

namespace {

// The booted kernel's port is a PRO/1000 controller, whose DMA reaches only
// the board's memory: the kernel runs on its own allocator.
[[maybe_unused]] const bool kOwnAllocator = (bench::allocator = "the kernel's own, on the booted board", true);

constexpr size_t kFile = 16u << 20, kStep = 32768;
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x85, 0x01, 0x01};
const char *const kKernelAddr = "10.85.1.1", *const kServerAddr = "10.85.1.2";
// The veth between libnfs's namespace and the server's.
const char *const kReaderAddr = "10.85.2.1", *const kServerVethAddr = "10.85.2.2";
constexpr int kMtu = 1500;

uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 12)); }

// Interface `ifname` of namespace `ns` given the MTU, with its
// segmentation and receive offloads off (from a thread that enters the
// namespace, so the process stays where it is); "" or what failed.
std::string plain_link(const std::string &ns, const std::string &ifname) {
  std::string why;
  std::thread t([&] {
    int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
      why = "cannot enter " + ns;
      if (nsfd >= 0) close(nsfd);
      return;
    }
    close(nsfd);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq r = {};
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname.c_str());
    r.ifr_mtu = kMtu;
    if (s < 0 || ioctl(s, SIOCSIFMTU, &r) != 0) why = ifname + ": the MTU could not be set";
    for (uint32_t cmd : {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO}) {
      struct ethtool_value v = {cmd, 0};
      r.ifr_data = reinterpret_cast<char *>(&v);
      if (why.empty() && ioctl(s, SIOCETHTOOL, &r) != 0) why = ifname + " keeps an offload";
    }
    if (s >= 0) close(s);
  });
  t.join();
  return why;
}

struct world {
  std::string error;  // why nothing runs, "" when it does
  linuxpeer::peer peer;
  ganesha::server server;
  inetnode::node node;
  std::string ns, reader_ns;  // the server's namespace, libnfs's
  size_t size = 0;
  std::string sha;  // the file's SHA-256, as the kernel's file commands print it
  ~world() { server.stop(); }
};

std::string build(world &w) {
  std::string missing = linuxpeer::peer::probe({"ganesha.nfsd", "rpcbind", "sha256sum"});
  if (!missing.empty()) return "needs " + missing;
  const std::string id = std::to_string(getpid());
  w.ns = "hvnb_" + id;
  w.size = bench::scaled(kFile);
  int fd = -1;
  std::string e = w.peer.add_tap(w.ns, "hvnb" + id, std::string(kServerAddr) + "/24", 1500, &fd);
  if (e.empty()) e = w.server.prepare("/tmp/halvern_nfsbench_" + id, 2 * (kFile >> 20) + 8);
  if (!e.empty()) return e;
  w.reader_ns = "hvnbr_" + id;
  if (e = w.peer.add_namespace(w.reader_ns); !e.empty()) return e;
  if (e = w.peer.add_veth(w.ns, "hvnbs" + id, std::string(kServerVethAddr) + "/24", w.reader_ns, "hvnbr" + id,
                          std::string(kReaderAddr) + "/24");
      !e.empty())
    return e;
  if (e = plain_link(w.ns, "hvnbs" + id); !e.empty()) return e;
  if (e = plain_link(w.reader_ns, "hvnbr" + id); !e.empty()) return e;
  {
    std::vector<uint8_t> bytes(w.size);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = pattern(i);
    FILE *f = fopen((w.server.export_path + "/big").c_str(), "w");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return "cannot write the file";
    fclose(f);
  }
  w.sha = ganesha::host_sha256(w.server.export_path + "/big");
  if (e = w.server.start(w.peer, w.ns); !e.empty()) return e;
  inetnode::port p{fd, {}};
  memcpy(p.mac, kMac, 6);
  if (e = w.node.boot({p}); !e.empty()) return e;
  if (w.node.cmd("cfg em1 65 " + std::string(kKernelAddr) + " 24 0")["err"] != "0") return "kernel: cfg em1";
  std::string out;
  if (w.peer.run(w.ns, "ping -c 2 -i 0.2 -W 2 " + std::string(kKernelAddr), &out) != 0) return "no ping: " + out;
  if (w.peer.run(w.reader_ns, "ping -c 2 -i 0.2 -W 2 " + std::string(kServerVethAddr), &out) != 0)
    return "no ping over the veth: " + out;
  return "";
}

world &the_world() { return bench::world_until_exit<world>(build); }

struct read_result {
  double seconds = -1;
  uint64_t bytes = 0;
  uint64_t mismatches = 0;
  char why[96] = {};
};

// libnfs in a child in its own namespace: mounts the export over the veth (untimed),
// then opens the file, reads it to the end in kStep preads and closes it.
read_result libnfs_read(const world &w) {
  read_result r;
  int pfd[2];
  if (pipe(pfd) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(pfd[0]);
    read_result c;
    auto fail = [&](const char *why) {
      snprintf(c.why, sizeof c.why, "%s", why);
      (void)!write(pfd[1], &c, sizeof c);
      _exit(1);
    };
    int nsfd = open(("/run/netns/" + w.reader_ns).c_str(), O_RDONLY);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) fail("cannot enter the namespace");
    struct nfs_context *nfs = nfs_init_context();
    if (nfs == nullptr) fail("no libnfs context");
    (void)nfs_set_version(nfs, 3);  // its default, named
    if (nfs_mount(nfs, kServerVethAddr, w.server.export_path.c_str()) != 0) fail("libnfs could not mount");
    std::vector<uint8_t> all(w.size + kStep);
    auto t0 = std::chrono::steady_clock::now();
    struct nfsfh *fh = nullptr;
    if (nfs_open(nfs, "/big", O_RDONLY, &fh) != 0) fail("libnfs could not open the file");
    for (;;) {
      if (c.bytes + kStep > all.size()) fail("the file is longer than written");
      int n = nfs_pread(nfs, fh, c.bytes, kStep, all.data() + c.bytes);
      if (n < 0) fail("a pread failed");
      if (n == 0) break;
      c.bytes += static_cast<uint64_t>(n);
    }
    (void)nfs_close(nfs, fh);
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (size_t i = 0; i < c.bytes; i++) c.mismatches += all[i] != pattern(i);
    nfs_destroy_context(nfs);
    (void)!write(pfd[1], &c, sizeof c);
    _exit(0);
  }
  close(pfd[1]);
  if (read(pfd[0], &r, sizeof r) != sizeof r) r = {};
  close(pfd[0]);
  int st;
  (void)waitpid(pid, &st, 0);
  return r;
}

// What a row reads with: the kernel's mount read-ahead (-1: the mount's
// default), or libnfs.
struct reader {
  bool kernel;
  int readahead;
};

void BM_Read(benchmark::State &st, reader how) {
  const bool kernel = how.kernel;
  world &w = the_world();
  if (!w.error.empty()) {
    st.SkipWithError(("no NFS server: " + w.error).c_str());
    return;
  }
  for (auto _ : st) {
    double seconds;
    if (kernel) {
      const std::string ra = how.readahead >= 0 ? " ra=" + std::to_string(how.readahead) : "";
      inetnode::answer m =
          w.node.cmd("nmount /mnt " + std::string(kServerAddr) + " tcp " + w.server.root_fh + ra, 30000);
      if (m["err"] != "0") {
        st.SkipWithError(("the kernel could not mount: " + m["err"]).c_str());
        return;
      }
      auto t0 = std::chrono::steady_clock::now();
      inetnode::answer timed = w.node.cmd("fget /mnt/big " + std::to_string(w.size) + " nodigest", 300000);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      inetnode::answer got = w.node.cmd("fget /mnt/big " + std::to_string(w.size), 300000);
      (void)w.node.cmd("numount /mnt", 30000);
      if (timed["err"] != "0" || timed["got"] != std::to_string(w.size) || got["err"] != "0" ||
          got["got"] != std::to_string(w.size) || got["sha256"] != w.sha) {
        st.SkipWithError(("the kernel read other bytes: " + got["err"] + " " + got["got"]).c_str());
        return;
      }
    } else {
      read_result r = libnfs_read(w);
      if (r.seconds < 0 || r.bytes != w.size || r.mismatches != 0) {
        st.SkipWithError(r.why[0] != 0 ? r.why : "libnfs read other bytes");
        return;
      }
      seconds = r.seconds;
    }
    st.SetIterationTime(seconds);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * w.size));
  st.SetLabel(!kernel                ? "nfs_pread: one READ in flight"
              : how.readahead == 0  ? "mount read-ahead 0: one READ in flight"
                                    : "mount's default read-ahead 1: up to two READs in flight");
}

BENCHMARK_CAPTURE(BM_Read, kernel, reader{true, 0})->Name("read_16m/kernel")->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_Read, libnfs, reader{false, 0})
    ->Name("read_16m/libnfs_pread")
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Read, kernel_default, reader{true, -1})
    ->Name("read_16m_default_readahead/kernel")
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Read, libnfs_default, reader{false, 0})
    ->Name("read_16m_default_readahead/libnfs_pread")
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

HALVERN_BENCH_MAIN()
