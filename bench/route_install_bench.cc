// Route installation by a daemon: a hosted program on a booted kernel adds
// 1,000,000 IPv4 routes (the Internet-like prefix mix of the route-table
// benchmark, every route over one unicast next hop), each an encoded add
// written to its routing socket, the write returning the add's result
// before the next is sent. A second run asks for a shared-memory
// acknowledgement with every add: an asynchronous reader of routes reads
// the changes after each batch, and the daemon, told by its kqueue how many
// were acknowledged, scans its acknowledgement entries and hands the
// acknowledged ones back in one write per batch.
// Beside both, the same adds as `ip -batch` route add lines (each
// acknowledged by the Linux kernel) into a fresh network namespace whose
// routes leave by one end of a veth pair; without namespaces that row is
// skipped with the reason; that one run serves both groups. Every row is
// timed by the wall clock. Reported: routes per second.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "boot_bench.h"
#include "netrtsock/rts_ackmem.h"
#include "rtsock_daemon.h"
#include "sys/kernel.h"

namespace {

constexpr size_t kRoutes = 1000000;
constexpr size_t kAckBatch = 4096;           // adds between two releases
constexpr uint32_t kAckUser = 0xbfbef000;    // the acknowledgement entries in the daemon
constexpr uint32_t kAckRequest = 2;          // the value that enables them

std::vector<bench::Prefix> g_prefixes;

// ---- the baseline, measured before the board starts ----

struct IpRun {
  bool ran = false;
  bool broken = false;  // it ran but did not install every route
  double seconds = 0;
  std::string why;
};
IpRun g_ip;

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Lines of the namespace's main IPv4 table.
long ns_routes(const std::string &ns) {
  std::string cmd = "ip -n " + ns + " -4 route show table main 2>/dev/null | wc -l";
  FILE *f = popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  long n = -1;
  char line[32] = {};
  if (fgets(line, sizeof line, f) != nullptr) n = std::atol(line);
  pclose(f);
  return n;
}

IpRun ip_batch(const std::vector<bench::Prefix> &pfx) {
  IpRun r;
  if (geteuid() != 0) return r.why = "not root: a network namespace needs CAP_SYS_ADMIN", r;
  if (sh("ip -V") != 0) return r.why = "ip is missing (scripts/setup installs iproute2)", r;
  std::string ns = "halvern-rtinst-" + std::to_string(getpid());
  if (sh("ip netns add " + ns) != 0) return r.why = "ip netns add failed: no network namespaces here", r;
  std::string in = "ip -n " + ns + " ";
  if (sh(in + "link add veth0 type veth peer name veth1") != 0 || sh(in + "addr add 10.0.0.1/24 dev veth0") != 0 ||
      sh(in + "link set veth0 up") != 0 || sh(in + "link set veth1 up") != 0) {
    sh("ip netns del " + ns);
    return r.why = "no veth pair in the namespace", r;
  }
  char dir[] = "/tmp/halvern-rtinst-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    sh("ip netns del " + ns);
    return r.why = "no temporary directory", r;
  }
  std::string file = std::string(dir) + "/routes";
  {
    std::ofstream out(file);
    for (const bench::Prefix &p : pfx)
      out << "route add " << dotted(p.addr) << "/" << unsigned(p.len) << " via 10.0.0.2 dev veth0\n";
  }
  auto t0 = std::chrono::steady_clock::now();
  int rc = sh(in + "-batch " + file);
  auto t1 = std::chrono::steady_clock::now();
  long have = ns_routes(ns);
  sh("ip netns del " + ns);
  std::remove(file.c_str());
  rmdir(dir);
  // Every line added, and the link's own route beside them.
  if (rc != 0 || have != static_cast<long>(pfx.size()) + 1) {
    r.broken = true;
    return r.why = "ip -batch failed or left " + std::to_string(have) + " routes", r;
  }
  r.ran = true;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  return r;
}

// ---- the daemon's runs ----

uint32_t g_nh;       // the next hop every route names
int32_t g_base = 0;  // routes of the empty table (its permanent ones)

int32_t routes_now() { return usys::call(rtsd::kRouteCountRow, {}); }

void rate(benchmark::State &s, size_t n) {
  s.counters["routes_per_second"] = benchmark::Counter(double(n) * double(s.iterations()), benchmark::Counter::kIsRate);
}

void failed(benchmark::State &s, const std::string &why) {
  s.SkipWithError(why.c_str());
  boot_bench::exit_status = 1;
}

bool installed_all(benchmark::State &s) {
  if (routes_now() == g_base + static_cast<int32_t>(g_prefixes.size())) return true;
  failed(s, "the table does not hold every route");
  return false;
}

void Sync_kernel(benchmark::State &s) {
  int32_t fd = rtsd::open_socket();
  rtsd::RouteEncoder enc(g_nh);
  int32_t error = 0, kib = 0;
  for (auto _ : s) {
    s.PauseTiming();
    usys::call(rtsd::kFlushRow, {});
    kib = usys::call(rtsd::kKmemRow, {});
    s.ResumeTiming();
    for (size_t i = 0; i < g_prefixes.size() && error == 0; i++) {
      uint32_t len = enc.encode(RTM_OP_ADD, g_prefixes[i], 0, 0, static_cast<uint32_t>(i));
      error = rtsd::write_msg(fd, enc.data(), len);
    }
  }
  const bool ok = error == 0;
  if (!ok) failed(s, "an add was refused: errno " + std::to_string(-error));
  if (ok && installed_all(s)) rate(s, g_prefixes.size());
  // What the routes, their records and the tree take of kernel memory.
  kib = usys::call(rtsd::kKmemRow, {}) - kib;
  s.counters["kernel_bytes_per_route"] = double(kib) * 1024 / double(g_prefixes.size());
  usys::call(rtsd::kFlushRow, {});
  usys::call(rtsd::kClose, {fd});
}

// The acknowledged entries of the daemon's region, handed back in one write:
// how many there were.
uint32_t release_acked(const rtsd::Sysctl &rel, std::vector<uint32_t> &idx) {
  static kuack_entry entries[KUACK_ENTRIES];
  user_load(kAckUser, entries, sizeof entries);
  idx.clear();
  for (uint32_t i = 1; i < KUACK_ENTRIES; i++)
    if ((entries[i].state & KUACK_STATE_MASK) == KUACK_ACKED) idx.push_back(i);
  if (!idx.empty() && rel.call(nullptr, 0, idx.data(), static_cast<uint32_t>(idx.size() * 4)) != 0) return 0;
  return static_cast<uint32_t>(idx.size());
}

// The acknowledgement event of a kqueue: how many acknowledged entries are
// not handed back yet, 0 when none (or -errno).
constexpr int32_t kKqueue = 362, kKevent = 363;
constexpr int16_t kEvfiltAck = -10;
constexpr uint16_t kEvAdd = 0x0001, kEvEnable = 0x0004;
constexpr uint32_t kChange = rtsd::kSpare, kEvent = rtsd::kSpare + 0x100, kNoWait = rtsd::kSpare + 0x200;

int32_t ack_queue() {
  int32_t kq = usys::call(kKqueue, {});
  if (kq < 0) return kq;
  uint32_t ev[5] = {0, uint32_t(uint16_t(kEvfiltAck)) | uint32_t(kEvAdd | kEvEnable) << 16, 0, 0, 0};
  user_store(kChange, ev, sizeof ev);
  int32_t r = usys::call(kKevent, {kq, rtsd::a(kChange), 1, 0, 0, 0});
  return r < 0 ? r : kq;
}

int32_t acks_waiting(int32_t kq) {
  user_store32(kNoWait, 0);
  user_store32(kNoWait + 4, 0);
  int32_t n = usys::call(kKevent, {kq, 0, 0, rtsd::a(kEvent), 1, rtsd::a(kNoWait)});
  return n <= 0 ? n : static_cast<int32_t>(user_load32(kEvent + 12));
}

void Acked_kernel(benchmark::State &s) {
  rtsd::Sysctl rel("vm.kuackmemrel");
  int32_t kq = ack_queue();
  int32_t fd = rtsd::open_socket();
  rtsd::RouteEncoder enc(g_nh);
  std::vector<uint32_t> idx;
  std::vector<uint8_t> records;
  size_t acked = 0, read = 0;
  bool ok = rel.found() && kq >= 0;
  for (auto _ : s) {
    s.PauseTiming();
    usys::call(rtsd::kFlushRow, {});
    int32_t reader = rtsd::open_reader(false);
    ok = ok && reader >= 0;
    acked = read = 0;
    s.ResumeTiming();
    for (size_t at = 0; at < g_prefixes.size() && ok; at += kAckBatch) {
      size_t end = std::min(at + kAckBatch, g_prefixes.size());
      for (size_t i = at; i < end && ok; i++) {
        uint32_t len = enc.encode(RTM_OP_ADD, g_prefixes[i], 0, RTM_F_ACKREQ, static_cast<uint32_t>(i));
        ok = rtsd::write_msg(fd, enc.data(), len) == 0;
      }
      int32_t n;
      while ((n = rtsd::read_record(reader, &records)) > 0) {
        records.clear();
        read++;
      }
      // The event tells how many to look for; the scan finds them.
      int32_t told = acks_waiting(kq);
      uint32_t got = release_acked(rel, idx);
      ok = ok && n == 0 && told == static_cast<int32_t>(end - at) && got == end - at;
      acked += got;
    }
    s.PauseTiming();
    usys::call(rtsd::kClose, {reader});
    s.ResumeTiming();
  }
  if (!ok) failed(s, "an add, a read or an acknowledgement failed");
  if (ok && installed_all(s)) rate(s, g_prefixes.size());
  s.counters["acks"] = double(acked);
  s.counters["records_read"] = double(read);
  usys::call(rtsd::kFlushRow, {});
  usys::call(rtsd::kClose, {fd});
  usys::call(rtsd::kClose, {kq});
}

void Ip_batch(benchmark::State &s) {
  if (!g_ip.ran) {
    if (g_ip.broken)
      failed(s, g_ip.why);
    else
      s.SkipWithError(("skipped: " + g_ip.why).c_str());
    for (auto _ : s) {
    }
    return;
  }
  for (auto _ : s) s.SetIterationTime(g_ip.seconds);
  rate(s, g_prefixes.size());
}

void rtinstall_main() {
  rtsd::map_memory();
  rtsd::become_master();
  g_nh = static_cast<uint32_t>(usys::call(rtsd::kSetupRow, {}));
  rtsd::Sysctl ack("vm.kuackmem");
  uint32_t want = kAckRequest, at = 0;
  if (!ack.found() || ack.call(&at, sizeof at, &want, sizeof want) != 0 || at != kAckUser) usys::exit(3);
  usys::call(rtsd::kFlushRow, {});
  g_base = routes_now();
  boot_bench::run_and_end();
}

void install(void *) { rtsd::install("rtinstall", rtinstall_main); }
SYSINIT(route_install_program, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

}  // namespace

int main(int argc, char **argv) {
  bench::scale = bench::scale_arg(argc, argv);
  g_prefixes = bench::internet_prefixes(bench::scaled(kRoutes));
  g_ip = ip_batch(g_prefixes);
  for (const char *group : {"RouteInstall", "RouteInstallAcked"}) {
    std::string g = group;
    benchmark::RegisterBenchmark((g + "/ip_batch_netns").c_str(), Ip_batch)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  // The kernel's rows by the wall clock, as the baseline's run is timed:
  // their routes per second are set beside its figure.
  benchmark::RegisterBenchmark("RouteInstall/kernel", Sync_kernel)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RouteInstallAcked/kernel", Acked_kernel)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  return rtsd::boot_for_routes(argc, argv, "rtinstall", g_prefixes.size()) == 0 ? 0 : 1;
}
