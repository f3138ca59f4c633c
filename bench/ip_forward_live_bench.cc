// IPv4 forwarding of a booted kernel beside a Linux namespace router, in
// one run: UDP datagrams of 64 and 1500 bytes (IP length) go from one
// network namespace to another, through the kernel's two PRO/1000 ports on
// TAP devices (tests/netinet/inet_node.h) or through a third namespace with
// ip_forward=1 and a veth pair on each side. Each row counts what its
// router forwarded: the kernel's IPv4 forwarded count, the router
// namespace's ForwDatagrams (/proc/net/snmp). That count over the wall
// clock from the first send to the last datagram received is the router's
// rate, and each iteration reports the time that rate needs for the whole
// burst (manual time), so the ratio is that of the forwarding rates. A
// receiver in the far namespace keeps up with both: three SO_REUSEPORT
// sockets the datagrams are spread over at random, each read by a thread in
// batches of 64 (recvmmsg), with the far side's full-socket drops
// (RcvbufErrors) reported as `rcv_buf_errors`; `delivered` is what it got,
// `forwarded` what the router forwarded and `lost` what it never forwarded,
// each a share of the burst. The sender sends as fast as its socket lets
// it: what the router cannot take is lost, which lowers its rate. Each
// burst is 200,000 datagrams, long enough that the paths' queues do not hide
// their rates. The sender runs on one processor of those the run may use (the
// first), on both paths, and the routers on the others: the booted kernel's
// processor, I/O and send threads are kept off the sender's processor, and so
// that the Linux router does not forward on it either (a veth transmit queues
// the frame to the sending processor's backlog, and forwarding then competes
// with the sender for it), receive packet steering moves its ingress (the
// router's end of the first veth pair) to the other processors; with a single
// processor neither path has another one. The far namespace's receive of the
// frames the kernel sends is steered to those processors too, as the Linux
// router's delivery runs in its software interrupts there, rather than in the
// board's send thread that writes each frame to the far TAP. The Linux router
// forwards in software interrupts, which run ahead of every program on a
// processor; on a host shared with other work the booted kernel's threads
// would wait behind it instead, so they, the sender and the receiver run at
// nice -10 (`board_nice`: 0 where the host does not allow it) on both paths.
// The sending TAP queues as many frames for the board as the Linux router's
// input queue holds on each of its processors (net.core.netdev_max_backlog)
// rather than a TAP's default of 500, and the booted board has the hosted
// board's default memory (256 MiB) rather than the test nodes' 64 MiB, which
// sets its cluster count. Both rows report the rate they delivered and their
// loss. On the kernel's path the loss is split by the sending side's TAP
// counters: `overflow` is the share of the burst the TAP dropped, its host
// queue of frames the kernel's port had not yet read being full, and
// `in_kernel` the share the port read that never reached the receiver.
// `in_kernel_clshort` is the part of `in_kernel` that the kernel's Ethernet
// input dropped because free mbuf clusters ran short (the shortage drops of
// kern.ipc.mbstat): while the kernel forwards more slowly than the sender
// sends, the frames waiting to be forwarded hold clusters beside those of the
// ports' rings, until fewer are free than the shortage threshold.
// `in_kernel_unsent` is the part the kernel forwarded (IPv4's forwarded
// count) that the far TAP never took: lost on the way out of the second port,
// where the board's queue of frames to write to the TAP was full.
// `in_kernel_fwdq` is the part IPv4 input dropped because its forwarding
// queue was full (the drops of net.inet.ip.splfwd_Q_drops), the limit the
// burst meets first when clusters do not run short. `in_kernel_sndq` is the
// part the second port's send queue refused, full (the PRO/1000 driver's
// queue drops): the controller sends only as fast as its wire, the far TAP,
// takes frames, so what the kernel forwards faster waits in the port's ring
// and send queue and is dropped there. `in_kernel_unsent` holds these too,
// being forwarded and never sent. What `in_kernel` holds beyond clshort, fwdq
// and unsent no counter read here explains. The namespaces and the booted
// kernel are removed at exit.
//
// Needs root, /dev/net/tun, veth and `ip netns`; without them every
// benchmark reports why it was skipped.

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#include <memory>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>

#include "bench_support.h"
#include "netinet/inet_node.h"
#include "linux_peer.h"

namespace {

// The booted kernel's ports are PRO/1000 controllers, whose DMA reaches
// only the board's memory: the kernel runs on its own allocator.
[[maybe_unused]] const bool kOwnAllocator = (bench::allocator = "the kernel's own, on the booted board", true);

constexpr uint16_t kPort = 9000;
constexpr long kBurst = 200000;
constexpr uint32_t kBoardMemory = 256u << 20;
constexpr int kRunNice = -10;
constexpr int kReceivers = 3;     // the far side's sockets, each read by a thread of its own
constexpr unsigned kBatch = 64;   // datagrams a recvmmsg
constexpr uint8_t kMacA[6] = {0x02, 0x00, 0x00, 0x83, 0x01, 0x01}, kMacB[6] = {0x02, 0x00, 0x00, 0x83, 0x02, 0x01};

struct world {
  std::string error;  // why nothing runs, "" when it does
  int sender_cpu = -1;   // the sender's processor, -1 when not pinned
  int board_nice = 0;    // the booted kernel's host priority
  std::string rps_cpus;  // the Linux router's steering mask, "" when none
  linuxpeer::peer peer;
  inetnode::node node;
  std::string a, b;        // the kernel path's namespaces
  std::string la, lr, lb;  // the Linux path's
};

// A value the booted kernel answers for `cmd` (a sysctl or a word of
// one); false when it cannot be read.
bool kernel_value(world &w, const std::string &cmd, uint32_t *n) {
  inetnode::answer a = w.node.cmd(cmd);
  if (a["err"] != "0" || a.count("value") == 0) return false;
  *n = static_cast<uint32_t>(strtoul(a["value"].c_str(), nullptr, 10));
  return true;
}

// A TAP's packet counter on the host side, in namespace `ns`.
bool tap_value(world &w, const std::string &ns, const std::string &tap, const char *counter, long *n) {
  std::string out;
  const std::string file = "/sys/class/net/" + tap + std::to_string(getpid()) + "/statistics/" + counter;
  return w.peer.run(ns, "cat " + file, &out) == 0 && sscanf(out.c_str(), "%ld", n) == 1;
}

// The counts along the kernel's path that split its loss:
struct path_counts {
  long taken = 0, dropped = 0;  // the first TAP's queue towards the kernel: handed to its port / dropped, full
  uint32_t clshort = 0;         // the Ethernet input's cluster-shortage drops (word 11 of kern.ipc.mbstat)
  uint32_t forwarded = 0;       // IPv4 packets forwarded (word 9 of net.inet.ip.stats)
  long far = 0;                 // frames the far TAP took from the kernel's second port
  uint32_t fwdq = 0;            // drops at the full IPv4 forwarding queue
  uint32_t sndq = 0;            // drops at the second port's full send queue
};

// False when any of them cannot be read.
bool read_counts(world &w, path_counts *c) {
  return tap_value(w, w.a, "hvfa", "tx_packets", &c->taken) && tap_value(w, w.a, "hvfa", "tx_dropped", &c->dropped) &&
         kernel_value(w, "word kern.ipc.mbstat 11", &c->clshort) &&
         kernel_value(w, "word net.inet.ip.stats 9", &c->forwarded) && tap_value(w, w.b, "hvfb", "rx_packets", &c->far) &&
         kernel_value(w, "get net.inet.ip.splfwd_Q_drops", &c->fwdq) && kernel_value(w, "sndq_drops em2", &c->sndq);
}

// A counter of the host stack's /proc/net/snmp in namespace `ns` (`group`
// "Ip" or "Udp", `name` one of its columns), or -1.
long snmp_value(world &w, const std::string &ns, const std::string &group, const std::string &name) {
  std::string out;
  if (w.peer.run(ns, "cat /proc/net/snmp", &out) != 0) return -1;
  std::istringstream in(out);
  std::string heads, values;
  while (std::getline(in, heads)) {
    if (heads.rfind(group + ":", 0) != 0 || !std::getline(in, values)) continue;
    std::istringstream h(heads), v(values);
    std::string key, val;
    while (h >> key && v >> val)
      if (key == name) return std::atol(val.c_str());
  }
  return -1;
}

std::string sh(world &w, const std::string &ns, const std::string &cmd) {
  std::string out;
  return w.peer.run(ns, cmd, &out) == 0 ? "" : cmd + ": " + out;
}

std::string build(world &w) {
  std::string missing = linuxpeer::peer::probe({"ping"});
  if (!missing.empty()) return "needs " + missing;
  const std::string id = std::to_string(getpid());
  // The sender runs on the first processor of the run's set on both
  // paths; the rest are the routers'.
  cpu_set_t all;
  CPU_ZERO(&all);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof all, &all) == 0)
    for (int c = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &all)) cpus.push_back(c);
  if (!cpus.empty()) w.sender_cpu = cpus[0];
  w.a = "hvfa_" + id;
  w.b = "hvfb_" + id;
  int fa = -1, fb = -1;
  std::string e = w.peer.add_tap(w.a, "hvfa" + id, "10.83.1.2/24", 1500, &fa);
  if (e.empty()) e = w.peer.add_tap(w.b, "hvfb" + id, "10.83.2.2/24", 1500, &fb);
  if (!e.empty()) return e;
  inetnode::port pa{fa, {}}, pb{fb, {}};
  memcpy(pa.mac, kMacA, 6);
  memcpy(pb.mac, kMacB, 6);
  // The board's memory is the hosted board's default, as a routing engine
  // has, not the 64 MiB of the test nodes: the kernel's cluster count
  // follows it.
  w.node.memory(kBoardMemory);
  // The booted kernel runs on the processors the sender leaves and at
  // kRunNice, inherited from this thread, which goes back to its own
  // processors and priority before the sender and receiver start.
  const int nice_before = getpriority(PRIO_PROCESS, 0);
  w.board_nice = setpriority(PRIO_PROCESS, 0, kRunNice) == 0 ? kRunNice : nice_before;
  if (cpus.size() > 1) {
    cpu_set_t rest;
    CPU_ZERO(&rest);
    for (size_t i = 1; i < cpus.size(); i++) CPU_SET(cpus[i], &rest);
    (void)sched_setaffinity(0, sizeof rest, &rest);
  }
  e = w.node.boot({pa, pb});
  (void)sched_setaffinity(0, sizeof all, &all);
  (void)setpriority(PRIO_PROCESS, 0, nice_before);
  if (!e.empty()) return e;
  for (const char *c : {"cfg em1 65 10.83.1.1 24 0", "cfg em2 66 10.83.2.1 24 0", "set net.inet.ip.forwarding 1"})
    if (w.node.cmd(c)["err"] != "0") return std::string("kernel: ") + c;
  // The sending TAP holds as many frames for the board as the Linux
  // router's input queue holds on each processor (netdev_max_backlog), not
  // a TAP's default of 500.
  long backlog = 0;
  if (FILE *f = fopen("/proc/sys/net/core/netdev_max_backlog", "r")) {
    if (fscanf(f, "%ld", &backlog) != 1) backlog = 0;
    fclose(f);
  }
  if (backlog > 0)
    if (e = sh(w, w.a, "ip link set dev hvfa" + id + " txqueuelen " + std::to_string(backlog)); !e.empty()) return e;
  if (e = sh(w, w.a, "ip route add 10.83.2.0/24 via 10.83.1.1"); !e.empty()) return e;
  if (e = sh(w, w.b, "ip route add default via 10.83.2.1"); !e.empty()) return e;
  // The Linux router between two namespaces of the same shape.
  w.la = "hvla_" + id;
  w.lr = "hvlr_" + id;
  w.lb = "hvlb_" + id;
  for (const std::string &ns : {w.la, w.lr, w.lb})
    if (e = w.peer.add_namespace(ns); !e.empty()) return e;
  if (e = w.peer.add_veth(w.la, "hvla" + id, "10.84.1.2/24", w.lr, "hvra" + id, "10.84.1.1/24"); !e.empty()) return e;
  if (e = w.peer.add_veth(w.lb, "hvlb" + id, "10.84.2.2/24", w.lr, "hvrb" + id, "10.84.2.1/24"); !e.empty()) return e;
  if (e = sh(w, w.lr, "sysctl -qw net.ipv4.ip_forward=1"); !e.empty()) return e;
  // The router's ingress steered to the processors the sender leaves.
  if (cpus.size() > 1) {
    // The mask in sysfs's form: 32-bit hexadecimal words, the highest first.
    std::vector<uint32_t> words(static_cast<size_t>(cpus.back() / 32 + 1), 0);
    for (size_t i = 1; i < cpus.size(); i++) words[static_cast<size_t>(cpus[i] / 32)] |= 1u << (cpus[i] % 32);
    char word[16];
    for (size_t i = words.size(); i-- > 0;) {
      snprintf(word, sizeof word, i + 1 == words.size() ? "%x" : "%08x", words[i]);
      w.rps_cpus += (w.rps_cpus.empty() ? "" : ",") + std::string(word);
    }
    if (e = sh(w, w.lr, "echo " + w.rps_cpus + " > /sys/class/net/hvra" + id + "/queues/rx-0/rps_cpus"); !e.empty())
      return e;
    // The far namespace's receive of what the kernel forwards is steered
    // the same way, so that it runs in software interrupts on those
    // processors as the Linux router's delivery does, not in the board's
    // send thread that writes the frame to the TAP.
    if (e = sh(w, w.b, "echo " + w.rps_cpus + " > /sys/class/net/hvfb" + id + "/queues/rx-0/rps_cpus"); !e.empty())
      return e;
  }
  if (e = sh(w, w.la, "ip route add 10.84.2.0/24 via 10.84.1.1"); !e.empty()) return e;
  if (e = sh(w, w.lb, "ip route add default via 10.84.2.1"); !e.empty()) return e;
  // Neighbours resolved on both paths before anything is timed.
  if (e = sh(w, w.a, "ping -c 2 -i 0.2 -W 2 10.83.2.2"); !e.empty()) return e;
  if (e = sh(w, w.la, "ping -c 2 -i 0.2 -W 2 10.84.2.2"); !e.empty()) return e;
  return "";
}

world &the_world() { return bench::world_until_exit<world>(build); }

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool enter(const std::string &ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
  bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

struct counted {
  long received = 0;
  double first = 0, last = 0;
};

// The far side's receiver in `ns`: kReceivers sockets bound to kPort with
// SO_REUSEPORT, the datagrams of the one flow spread among them at random
// (a socket filter of the group), each socket read by a thread of its own
// in batches (recvmmsg), so that the reader keeps up with either router and
// the far namespace loses nothing to a full socket. Counts until 300 ms
// pass without a datagram (3 s before the first); what it counted comes
// back through a pipe.
pid_t start_receiver(const std::string &ns, int ready, int result) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  (void)setpriority(PRIO_PROCESS, 0, kRunNice);
  if (!enter(ns)) _exit(1);
  int socks[kReceivers];
  // The group's member for each datagram: a random number modulo its size.
  struct sock_filter pick[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, kReceivers),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  struct sock_fprog prog = {sizeof pick / sizeof pick[0], pick};
  for (int i = 0; i < kReceivers; i++) {
    socks[i] = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1, big = 8 << 20;
    (void)setsockopt(socks[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    if (socks[i] < 0 || setsockopt(socks[i], SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        bind(socks[i], reinterpret_cast<struct sockaddr *>(&at), sizeof at) != 0)
      _exit(1);
  }
  if (setsockopt(socks[0], SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) _exit(1);
  (void)!write(ready, "r", 1);
  counted each[kReceivers];
  std::atomic<bool> came{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReceivers; i++)
    readers.emplace_back([&, i] {
      static thread_local char bufs[kBatch][2048];
      struct mmsghdr msgs[kBatch];
      struct iovec iov[kBatch];
      for (unsigned k = 0; k < kBatch; k++) {
        iov[k] = {bufs[k], sizeof bufs[k]};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      counted &c = each[i];
      for (;;) {
        struct pollfd p = {socks[i], POLLIN, 0};
        // Quiet for 300 ms once the burst came (to any socket of the group).
        if (poll(&p, 1, came.load(std::memory_order_relaxed) ? 300 : 3000) <= 0) break;
        for (int n; (n = recvmmsg(socks[i], msgs, kBatch, MSG_DONTWAIT, nullptr)) > 0;) {
          c.last = now();
          if (c.received == 0) c.first = c.last;
          c.received += n;
          came.store(true, std::memory_order_relaxed);
        }
      }
    });
  for (std::thread &t : readers) t.join();
  counted all;
  for (const counted &c : each) {
    if (c.received == 0) continue;
    all.first = all.received == 0 ? c.first : std::min(all.first, c.first);
    all.last = std::max(all.last, c.last);
    all.received += c.received;
  }
  (void)!write(result, &all, sizeof all);
  _exit(0);
}

// Sends `count` datagrams of `size` IP bytes from `ns` to dst:kPort, on
// processor `cpu` (any when negative).
pid_t start_sender(const std::string &ns, const char *dst, size_t size, long count, int cpu) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  (void)setpriority(PRIO_PROCESS, 0, kRunNice);
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(1);
  }
  int s = enter(ns) ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  (void)inet_pton(AF_INET, dst, &to.sin_addr);
  if (s < 0 || connect(s, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) _exit(1);
  char buf[1500] = {};
  for (long i = 0; i < count; i++) (void)send(s, buf, size - 28, 0);
  _exit(0);
}

counted blast(const std::string &from, const std::string &to, const char *dst, size_t size, long count, int cpu) {
  int ready[2], result[2];
  counted c;
  if (pipe(ready) != 0) return c;
  if (pipe(result) != 0) {
    close(ready[0]);
    close(ready[1]);
    return c;
  }
  pid_t rx = start_receiver(to, ready[1], result[1]);
  char r;
  double start = 0;
  pid_t tx = -1;
  if (read(ready[0], &r, 1) == 1) {
    start = now();
    tx = start_sender(from, dst, size, count, cpu);
  }
  int st;
  if (tx > 0) (void)waitpid(tx, &st, 0);
  if (read(result[0], &c, sizeof c) != sizeof c) c = {};
  // The burst's time runs from its first send: what the path lost costs
  // it the time the lost datagrams took to send.
  c.first = start;
  (void)waitpid(rx, &st, 0);
  for (int fd : {ready[0], ready[1], result[0], result[1]}) close(fd);
  return c;
}

// What the router of a path has forwarded: the kernel's IPv4 forwarded
// count, the Linux router namespace's ForwDatagrams; -1 when unread.
long router_forwarded(world &w, bool kernel) {
  uint32_t n;
  if (kernel) return kernel_value(w, "word net.inet.ip.stats 9", &n) ? static_cast<long>(n) : -1;
  return snmp_value(w, w.lr, "Ip", "ForwDatagrams");
}

void BM_Forward(benchmark::State &st, bool kernel, size_t size) {
  world &w = the_world();
  if (!w.error.empty()) {
    st.SkipWithError(("no Linux peer: " + w.error).c_str());
    return;
  }
  const long count = static_cast<long>(bench::scaled(kBurst));
  const std::string &far = kernel ? w.b : w.lb;
  long received = 0, sent = 0, forwarded = 0, rcvbuf = 0, taken = 0, overflow = 0, clshort = 0, unsent = 0, fwdq = 0,
       sndq = 0;
  bool split = kernel, counted_at_router = true;
  double seconds = 0;
  for (auto _ : st) {
    path_counts c0, c1;
    split = split && read_counts(w, &c0);
    const long f0 = router_forwarded(w, kernel), r0 = snmp_value(w, far, "Udp", "RcvbufErrors");
    counted c = kernel ? blast(w.a, w.b, "10.83.2.2", size, count, w.sender_cpu)
                       : blast(w.la, w.lb, "10.84.2.2", size, count, w.sender_cpu);
    const long f1 = router_forwarded(w, kernel), r1 = snmp_value(w, far, "Udp", "RcvbufErrors");
    if (c.received < 2 || c.last <= c.first) {
      st.SkipWithError("nothing came through");
      return;
    }
    counted_at_router = counted_at_router && f0 >= 0 && f1 >= 0;
    // The router's count (32 bits in the kernel's statistics).
    const long fwd = kernel ? static_cast<long>(static_cast<uint32_t>(f1 - f0)) : f1 - f0;
    // The burst's rate is what the router forwarded over the time from the
    // first send to the last datagram's arrival; the iteration's time is
    // what the whole burst takes at that rate.
    double span = c.last - c.first;
    st.SetIterationTime(span * static_cast<double>(count) / static_cast<double>(std::max(fwd, 1L)));
    received += c.received;
    sent += count;
    forwarded += fwd;
    if (r0 >= 0 && r1 >= 0) rcvbuf += r1 - r0;
    split = split && read_counts(w, &c1);
    taken += c1.taken - c0.taken;
    overflow += c1.dropped - c0.dropped;
    clshort += static_cast<uint32_t>(c1.clshort - c0.clshort);
    unsent += static_cast<long>(static_cast<uint32_t>(c1.forwarded - c0.forwarded)) - (c1.far - c0.far);
    fwdq += static_cast<uint32_t>(c1.fwdq - c0.fwdq);
    sndq += static_cast<uint32_t>(c1.sndq - c0.sndq);
    seconds += span;
  }
  if (!counted_at_router) {
    st.SkipWithError("the router's forwarded count could not be read");
    return;
  }
  auto share = [sent](long n) { return static_cast<double>(n) / static_cast<double>(sent); };
  // Forwarded (at the router), delivered (by the receiver) and lost (sent
  // and never forwarded), each a share of what was sent; the far side's
  // full-socket drops (`rcv_buf_errors`) show whether the receiver kept up.
  st.counters["forwarded_pps"] = static_cast<double>(forwarded) / seconds;
  st.counters["delivered_pps"] = static_cast<double>(received) / seconds;
  st.counters["forwarded"] = share(forwarded);
  st.counters["delivered"] = share(received);
  st.counters["lost"] = share(sent - forwarded);
  st.counters["rcv_buf_errors"] = share(rcvbuf);
  st.counters["sender_cpu"] = w.sender_cpu;
  if (kernel) st.counters["board_nice"] = w.board_nice;
  if (!kernel) st.SetLabel(w.rps_cpus.empty() ? "no steering (one processor)" : "ingress steered to " + w.rps_cpus);
  if (split) {
    st.counters["overflow"] = share(overflow);
    st.counters["in_kernel"] = share(taken - received);
    st.counters["in_kernel_clshort"] = share(clshort);
    st.counters["in_kernel_unsent"] = share(unsent);
    st.counters["in_kernel_fwdq"] = share(fwdq);
    st.counters["in_kernel_sndq"] = share(sndq);
  }
}

BENCHMARK_CAPTURE(BM_Forward, kernel64, true, 64)->Name("forward_64/kernel")->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Forward, linux64, false, 64)->Name("forward_64/linux_router")->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Forward, kernel1500, true, 1500)->Name("forward_1500/kernel")->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Forward, linux1500, false, 1500)
    ->Name("forward_1500/linux_router")
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

HALVERN_BENCH_MAIN()
