// TCP beside plain baselines in the same run.
//
// Bulk transfer: 64 MiB from one TCP socket to another over the kernel's
// own loopback path (a destination among the table's local addresses
// leaves by the local next hop, waits on the IP input queue and comes in
// again), beside the same transfer between two sockets over the Linux
// loopback. Both sides of each run are one thread: the sender writes
// 64 KiB at a time without waiting until its buffer is full, the IP input
// queue is run, the receiver reads what has come, and, when a round moved
// nothing, the kernel's clock ticks once (its delayed ACKs); the Linux run
// waits in poll instead. Each transfer is a new connection, timed by the
// wall clock from the first write to the last byte read. The kernel's
// segments take the size its local route's MTU gives; Linux's those of
// its loopback device; each row states its segment size (segment_bytes).
// A further Linux row runs at the kernel's segment size: over the loopback
// of a network namespace of its own whose MTU gives the kernel's segment
// and whose segmentation offloads are off, so that each segment crosses
// Linux's stack as one packet, as the kernel's do (its segment_bytes, read
// as the connection opens, may be one byte short while Linux holds the
// segment to half the first window of 65,535). The default Linux row keeps
// the loopback's offloads: its stack moves up to 64 KiB in one packet.
//
// What else differs: Linux's loopback neither computes nor checks a TCP
// checksum, while the kernel computes one for every segment it sends and
// verifies it on input, a local next hop included. No row turns the
// kernel's checksum off: its TCP output always checksums the segment and
// its input always verifies it and drops a bad one, with no exception for
// a local next hop and no offload flag a packet could carry to skip it,
// so such a row would measure a kernel that does not exist.
//
// SYN-cache lookups: 15,000
// half-open connections made by SYNs to one listener of the started family
// (their SYN-ACKs go to a next hop that discards them), found again by
// their connection key through syncache_lookup, beside a
// std::unordered_map from the same keys to the same entries. The cache
// keeps its 512 buckets; its bucket limit is raised so that all 15,000
// stay (the default 30 would evict the fullest buckets' oldest). Both are
// timed by the wall clock around the lookups alone; the keys asked are
// fixed before timing.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "inet_sockets.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_syncache.h"
#include "netinet/tcp_var.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/sigio.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/uio.h"

extern char *kern_envp;

// The host side, kept apart from the kernel's headers: the seconds a
// transfer of `bytes` in writes of `chunk` took over the Linux loopback,
// or -1 with the reason in *why.
// With `mss` above 0 both ends use that segment size; the client's segment
// size in *segment.
double host_loopback_transfer(size_t bytes, size_t chunk, int mss, int *segment, const char **why);

// The program has no kernel threads: software interrupts are only asked
// for, and the benchmark runs the IP input queue itself.
extern "C" void __wrap_swi_sched(void *, int) {}

namespace {

constexpr size_t kEntries = 15000;
constexpr int kLookups = 1000;
constexpr uint16_t kListenPort = 80;

struct key_hash {
  size_t operator()(const tcp_connkey &k) const {
    uint32_t fa;
    memcpy(&fa, k.faddr + 12, 4);
    return static_cast<size_t>((uint64_t{fa} << 32 | uint32_t{k.fport} << 16 | k.lport) * 0x9E3779B97F4A7C15ull);
  }
};
struct key_eq {
  bool operator()(const tcp_connkey &a, const tcp_connkey &b) const {
    return a.fport == b.fport && a.lport == b.lport && a.rtb_id == b.rtb_id && memcmp(a.faddr, b.faddr, 16) == 0 &&
           memcmp(a.laddr, b.laddr, 16) == 0;
  }
};
using plain_map = std::unordered_map<tcp_connkey, const syncache *, key_hash, key_eq>;

int discard_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

// The family started once for both halves; the cache's bucket limit is
// raised before it starts.
void start_family() {
  static bool started;
  if (started) return;
  started = true;
  if (hz == 0) hz = 100;
  static char env[] = "net.inet.tcp.syncache.bucketlimit=64\0";
  kern_envp = env;
  mbuf_zones_start();
  inet_sockets::start();
  // Closing a socket clears its signal owner under this lock.
  if (!mtx_initialized(&sigio_lock)) mtx_init(&sigio_lock, "sigio", nullptr, MTX_DEF);
}

struct world {
  socket so{};
  protosw sw{};
  domain dom{};
  std::vector<tcp_connkey> keys, asks;
  plain_map plain;

  world() {
    start_family();
    dom.dom_family = AF_INET;
    sw.pr_protocol = 6;
    sw.pr_domain = &dom;
    so.so_type = SOCK_STREAM;
    so.so_proto = &sw;
    so.so_lrid = SO_LRID_NONE;
    so.so_options = SO_ACCEPTCONN;
    so.so_count = 1;
    mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
    if (in_pcballoc(&so, &tcbinfo, "tcpinp") != 0) std::abort();
    auto *inp = static_cast<inpcb *>(so.so_pcb);
    inp->version |= PCBV_IPV4;
    inp->local_addr.ipa_v4.s_addr = htonl(0x0a000001);
    inp->local_port = htons(kListenPort);
    if (tcp_newtcpcb(inp) == nullptr) std::abort();
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 1);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = discard_output;
    const uint8_t net[4] = {192, 168, 0, 0};
    if (rt_add(rt_table_get(2, 0), 16, net, 0, RTT_USER, 0, 0, nh, nullptr) == nullptr) std::abort();

    uint32_t x = 0x2545F491u;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    size_t n = bench::scaled(kEntries);
    mtx_guard g(&tcbinfo.mtx);
    while (keys.size() < n) {
      tcp_connkey k{};
      uint32_t fa = htonl(0xc0a80000u | (next() & 0xffffu)), la = inp->local_addr.ipa_v4.s_addr;
      memcpy(k.faddr + 12, &fa, 4);
      memcpy(k.laddr + 12, &la, 4);
      k.fport = htons(static_cast<uint16_t>(1024 + next() % 60000));
      k.lport = inp->local_port;
      if (plain.count(k) != 0) continue;
      tcpopt to{};
      tcphdr th{};
      th.th_seq = next();
      th.th_flags = TH_SYN;
      struct socket *sop = &so;
      struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
      m->m_len = m->m_pkthdr.len = 40;
      if (syncache_add(&k, &to, &th, &sop, m, 20, 40) != 1) std::abort();
      struct syncache_head *sch;
      const syncache *sc = syncache_lookup(&k, &sch);
      if (sc == nullptr) std::abort();
      keys.push_back(k);
      plain[k] = sc;
    }
    for (int i = 0; i < kLookups; i++) asks.push_back(keys[(static_cast<size_t>(i) * 7919) % keys.size()]);
  }
};

world &the_world() {
  static world w;
  return w;
}

// Times one pass of lookups over the asked keys; each must be found.
template <class F>
void timed(benchmark::State &st, F find) {
  world &w = the_world();
  for (auto _ : st) {
    size_t found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const tcp_connkey &k : w.asks) found += find(w, k);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (found != w.asks.size()) st.SkipWithError("not found");
  }
}

void BM_Kernel(benchmark::State &st) {
  timed(st, [](world &, const tcp_connkey &k) {
    struct syncache_head *sch;
    return syncache_lookup(&k, &sch) != nullptr;
  });
}

void BM_Map(benchmark::State &st) {
  timed(st, [](world &w, const tcp_connkey &k) { return w.plain.find(k) != w.plain.end(); });
}


// ---- bulk transfer over the loopback ----

constexpr size_t kBulkBytes = 64u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr uint16_t kBulkPort = 5001;

struct loopback {
  std::deque<ucred> creds;
  std::vector<char> out = std::vector<char>(kChunk), in = std::vector<char>(kChunk);
  struct socket *head = nullptr;
  const uint8_t server[4] = {10, 99, 0, 1}, client[4] = {10, 99, 0, 2};
  uint32_t segment = 0;  // the last connection's segment size

  loopback() {
    start_family();
    struct rtb *t = rt_table_get(AF_INET, 0);
    (void)inet_sockets::take_primary(t, client);
    for (const uint8_t *a : {server, client})
      if (rt_add(t, 32, a, 0, RTT_USER, 0, 0, rt_table_perm_nh(t, RNH_LOCAL), nullptr) == nullptr) std::abort();
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(i * 131);
    if (socreate(AF_INET, &head, SOCK_STREAM, 6, inet_sockets::cred(creds), nullptr) != 0) std::abort();
    sockaddr_in at = address(server);
    if (sobind(head, reinterpret_cast<sockaddr *>(&at), nullptr) != 0 || solisten(head, 8, nullptr) != 0) std::abort();
  }
  sockaddr_in address(const uint8_t *a) const {
    sockaddr_in s{};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(kBulkPort);
    memcpy(&s.sin_addr, a, 4);
    return s;
  }
  // What the IP input queue holds, given to input; whether there was any.
  static bool run_input() {
    bool any = false;
    while (struct mbuf *m = ifq_dequeue(&splnet_Q)) {
      ipintr(m);
      any = true;
    }
    return any;
  }
  static void tick() {
    ticks++;
    softclock(nullptr);
  }
  // The connection the listener completed, taken off its queue as accept
  // takes it.
  struct socket *accepted() {
    ACCEPT_LOCK();
    struct socket *so = soqueue::of(head->so_comp).first();
    if (so != nullptr) {
      SOCK_LOCK(so);
      soref(so);
      SOCK_UNLOCK(so);
      soqueue::of(head->so_comp).remove(so);
      head->so_qlen--;
      so->so_qstate &= ~SQ_COMP;
      so->so_head = nullptr;
    }
    ACCEPT_UNLOCK();
    return so;
  }
  static int transfer(struct socket *so, std::vector<char> &buf, size_t n, enum uio_rw rw) {
    struct iovec v = {buf.data(), static_cast<uint32_t>(n)};
    struct uio u = {&v, 1, 0, static_cast<int32_t>(n), SEG_SYS, rw, nullptr};
    int flags = MSG_DONTWAIT;
    int error = rw == DIR_WRITE ? sosend(so, nullptr, &u, nullptr, nullptr, MSG_DONTWAIT, nullptr)
                                : soreceive(so, nullptr, &u, nullptr, nullptr, &flags);
    if (error != 0 && error != EWOULDBLOCK) return -error;
    return static_cast<int>(n) - u.remaining;
  }

  // One connection carrying `bytes`; the seconds it took, or -1.
  double run(size_t bytes) {
    struct socket *c = nullptr;
    if (socreate(AF_INET, &c, SOCK_STREAM, 6, inet_sockets::cred(creds), nullptr) != 0) return -1;
    sockaddr_in to = address(server);
    if (soconnect(c, reinterpret_cast<sockaddr *>(&to), nullptr) != 0) return -1;
    struct socket *s = nullptr;
    for (int i = 0; i < 1000 && s == nullptr; i++) {
      if (!run_input()) tick();
      s = accepted();
    }
    if (s == nullptr) return -1;
    segment = intotcpcb(static_cast<struct inpcb *>(c->so_pcb))->maxseg;
    size_t sent = 0, got = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int idle = 0; got < bytes && idle < 100000;) {
      bool moved = false;
      while (sent < bytes) {
        int n = transfer(c, out, std::min(kChunk, bytes - sent), DIR_WRITE);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
        moved = true;
      }
      moved |= run_input();
      for (int n; (n = transfer(s, in, kChunk, DIR_READ)) > 0;) {
        got += static_cast<size_t>(n);
        moved = true;
      }
      moved |= run_input();
      if (moved) {
        idle = 0;
      } else {
        tick();
        idle++;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    (void)soclose(c);
    (void)soclose(s);
    for (int i = 0; i < 10; i++) (void)run_input();
    return got == bytes ? std::chrono::duration<double>(t1 - t0).count() : -1;
  }
};

loopback &the_loopback() {
  static loopback l;
  return l;
}

void BM_BulkKernel(benchmark::State &st) {
  const size_t bytes = bench::scaled(kBulkBytes);
  for (auto _ : st) {
    double secs = the_loopback().run(bytes);
    if (secs < 0) {
      st.SkipWithError("the transfer did not complete");
      break;
    }
    st.SetIterationTime(secs);
  }
  st.counters["segment_bytes"] = the_loopback().segment;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

// Linux's loopback at its own segment size, or (at_kernel_size) at the one
// the kernel's last run used.
void BM_BulkLinux(benchmark::State &st, bool at_kernel_size) {
  const size_t bytes = bench::scaled(kBulkBytes);
  const int mss = at_kernel_size ? static_cast<int>(the_loopback().segment) : 0;
  if (at_kernel_size && mss == 0) {
    st.SkipWithError("the kernel's row did not run: its segment size is not known");
    return;
  }
  int segment = 0;
  for (auto _ : st) {
    const char *why = "";
    double secs = host_loopback_transfer(bytes, kChunk, mss, &segment, &why);
    if (secs < 0) {
      st.SkipWithError(why);
      break;
    }
    st.SetIterationTime(secs);
  }
  st.counters["segment_bytes"] = segment;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_BulkKernel)->Name("tcp_bulk_64MiB/kernel_loopback")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BulkLinux, own, false)
    ->Name("tcp_bulk_64MiB/linux_loopback")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BulkLinux, kernel_size, true)
    ->Name("tcp_bulk_64MiB/linux_loopback_at_kernel_segment")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Kernel)->Name("syncache_lookup_15k/kernel")->UseManualTime();
BENCHMARK(BM_Map)->Name("syncache_lookup_15k/std_unordered_map")->UseManualTime();

HALVERN_BENCH_MAIN()
