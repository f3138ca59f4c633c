// Route installation by a daemon: a hosted program on a booted kernel adds
// 1,000,000 IPv4 routes (the Internet-like prefix mix of the route-table
// benchmark, every route over one unicast next hop), each an encoded add
// written to its routing socket, the write returning the add's result
// before the next is sent. A second run asks for a shared-memory
// acknowledgement with every add: an asynchronous reader of routes reads
// the changes after each batch, and the daemon, told by its kqueue how many
// were acknowledged, scans its acknowledgement entries and hands the
// acknowledged ones back in one write per batch.
// Beside both, the same adds into a fresh network namespace of Linux whose
// routes leave by one end of a veth pair, by three clients: a bare
// rtnetlink client (rtnetlink_client.h) sending one binary request and
// reading its acknowledgement before the next (`rtnetlink_netns`, the
// like-for-like row), the same client with 256 requests a sendmsg, each
// still acknowledged (`rtnetlink_batch256_netns`), and `ip -batch` of text
// route add lines, each acknowledged, which parses a line a route
// (`ip_batch_netns`); without namespaces those rows are skipped with the
// reason. Beside the acknowledged adds, whose changes a reader takes, the
// namespace also has a listener on its route changes (`ip monitor
// route`), so that Linux too tells someone of each. Every row
// is timed by the wall clock, and every kernel row runs on a kernel booted
// for it alone (a row after another would find the pages, zones and tree
// nodes the first one touched already there). Reported: routes per second, and the memory a
// route takes: the kernel map's growth over the install beside the growth
// of the host's slab caches over the namespace's (from /proc/meminfo).
// A third group deletes every route again: one encoded delete per route
// written to the routing socket beside each client's deletes. The
// groups above add the prefixes in random order; RouteInstallTableOrder
// adds the same ones sorted by prefix, as a full table from a peer
// arrives, on both sides.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "boot_bench.h"
#include "leftovers.h"
#include "netrtsock/rts_ackmem.h"
#include "rtnetlink_client.h"
#include "rtsock_daemon.h"
#include "sys/kernel.h"

namespace {

constexpr size_t kRoutes = 1000000;
constexpr size_t kAckBatch = 4096;           // adds between two releases
constexpr uint32_t kAckUser = 0xbfbef000;    // the acknowledgement entries in the daemon
constexpr uint32_t kAckRequest = 2;          // the value that enables them

std::vector<bench::Prefix> g_prefixes;
std::vector<bench::Prefix> g_sorted;  // the same prefixes in table order

// ---- the baseline, measured before the board starts ----

struct IpRun {
  bool ran = false;
  bool broken = false;  // it ran but did not install (or delete) every route
  double seconds = 0, delete_seconds = 0;
  double slab_bytes = -1;  // the slab caches' growth over the adds, -1 when unread
  std::string why;
};

// The Linux clients of a group: `ip -batch` of text lines, and a bare
// rtnetlink client of this program's (one request then its acknowledgement,
// or 256 requests a sendmsg, each acknowledged).
enum LinuxClient { kIpBatch, kNetlinkOne, kNetlinkBatched, kLinuxClients };
constexpr const char *kClientRow[kLinuxClients] = {"ip_batch_netns", "rtnetlink_netns", "rtnetlink_batch256_netns"};
constexpr size_t kNetlinkBatch = 256;  // requests a sendmsg
IpRun g_ip[kLinuxClients], g_ip_sorted[kLinuxClients], g_ip_monitored[kLinuxClients];

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The host's slab caches, in bytes, or -1.
double slab_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kib;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "Slab:") return kib * 1024;
  }
  return -1;
}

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

// With `monitored`, `ip monitor route` listens in the namespace through the
// adds and deletes.
// Whether process `pid` runs ip and holds a socket (ip monitor's netlink
// socket, which it opens before it reads).
bool listening(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  FILE *f = popen(("[ \"$(basename \"$(readlink " + proc + "/exe)\")\" = ip ] && ls -l " + proc + "/fd 2>/dev/null").c_str(), "r");
  if (f == nullptr) return false;
  bool any = false;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string l = line;
    if (l.find("socket:") != std::string::npos) any = true;
  }
  pclose(f);
  return any;
}

// The adds and then the deletes of `pfx` by `client` in a fresh namespace.
IpRun ip_batch(const std::vector<bench::Prefix> &pfx, bool monitored, LinuxClient client) {
  IpRun r;
  if (geteuid() != 0) return r.why = "not root: a network namespace needs CAP_SYS_ADMIN", r;
  if (sh("ip -V") != 0) return r.why = "ip is missing (scripts/setup installs iproute2)", r;
  std::string ns = "halvern-rtinst-" + std::to_string(getpid());
  leftovers::note("netns", ns);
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
  leftovers::note("dir", dir);
  std::string adds = std::string(dir) + "/adds", dels = std::string(dir) + "/deletes";
  if (client == kIpBatch) {
    std::ofstream add(adds), del(dels);
    for (const bench::Prefix &p : pfx) {
      std::string route = dotted(p.addr) + "/" + std::to_string(unsigned(p.len)) + " via 10.0.0.2 dev veth0\n";
      add << "route add " << route;
      del << "route del " << route;
    }
  }
  pid_t monitor = -1;
  if (monitored) {
    std::fflush(nullptr);
    monitor = fork();
    if (monitor == 0) {
      std::freopen("/dev/null", "w", stdout);
      execlp("ip", "ip", "-n", ns.c_str(), "monitor", "route", static_cast<char *>(nullptr));
      _exit(127);
    }
    // Its netlink socket is open once it has started reading.
    for (int i = 0; i < 100 && monitor > 0 && !listening(monitor); i++) usleep(10000);
    if (monitor < 0 || !listening(monitor)) {
      if (monitor > 0) kill(monitor, SIGKILL), waitpid(monitor, nullptr, 0);
      sh("ip netns del " + ns);
      rmdir(dir);
      return r.why = "ip monitor did not start", r;
    }
  }
  // Timed by the wall clock: the adds, then the deletes.
  auto seconds = [](auto t0) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  double slab0 = slab_bytes(), slab1 = -1;
  long have = -1, left = -1;
  int rc = 0, drc = 0;
  if (client == kIpBatch) {
    auto t0 = std::chrono::steady_clock::now();
    rc = sh(in + "-batch " + adds);
    r.seconds = seconds(t0);
    slab1 = slab_bytes();
    have = ns_routes(ns);
    t0 = std::chrono::steady_clock::now();
    drc = sh(in + "-batch " + dels);
    r.delete_seconds = seconds(t0);
  } else {
    std::string why = rtnetlink::run(ns, pfx, client == kNetlinkOne ? 1 : kNetlinkBatch, &r.seconds, &r.delete_seconds, [&] {
      slab1 = slab_bytes();
      have = ns_routes(ns);
    });
    if (!why.empty()) {
      r.why = "the rtnetlink client: " + why;
      rc = 1;
    }
  }
  left = ns_routes(ns);
  if (monitor > 0) kill(monitor, SIGTERM), waitpid(monitor, nullptr, 0);
  sh("ip netns del " + ns);
  (void)std::remove(adds.c_str());
  (void)std::remove(dels.c_str());
  rmdir(dir);
  // Every line added, and the link's own route beside them; then that one
  // alone.
  const std::string who = client == kIpBatch ? "ip -batch" : "the rtnetlink client";
  if (rc != 0 || have != static_cast<long>(pfx.size()) + 1) {
    r.broken = true;
    if (r.why.empty()) r.why = who + " failed or left " + std::to_string(have) + " routes";
    return r;
  }
  if (drc != 0 || left != 1) {
    r.broken = true;
    return r.why = who + " deletes failed or left " + std::to_string(left) + " routes", r;
  }
  if (slab0 >= 0 && slab1 >= 0) r.slab_bytes = slab1 - slab0;
  r.ran = true;
  return r;
}

// ---- the daemon's runs ----

uint32_t g_nh;       // the next hop every route names
int32_t g_base = 0;  // routes of the empty table (its permanent ones)

int32_t routes_now() { return usys::call(rtsd::kRouteCountRow, {}); }

// Routes per second, and its inverse, the cost a route (seconds, shown
// with an SI prefix: 2.3u is 2.3 us).
void rate(benchmark::State &s, size_t n) {
  s.counters["routes_per_second"] = benchmark::Counter(double(n) * double(s.iterations()), benchmark::Counter::kIsRate);
  s.counters["seconds_per_route"] =
      benchmark::Counter(double(n) * double(s.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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

void bytes_per_route(benchmark::State &s, int32_t kib) {
  s.counters["kernel_bytes_per_route"] = double(kib) * 1024 / double(g_prefixes.size());
}

// Every prefix in one encoded request a write, each answered before the
// next: 0, or the first refusal's -errno (how many were taken before it in
// g_taken).
size_t g_taken;
int32_t add_all(int32_t fd, rtsd::RouteEncoder &enc, int op, const std::vector<bench::Prefix> &pfx = g_prefixes) {
  int32_t error = 0;
  size_t i = 0;
  for (; i < pfx.size() && error == 0; i++) {
    uint32_t len = enc.encode(op == 0 ? RTM_OP_ADD : op, pfx[i], 0, 0, static_cast<uint32_t>(i));
    error = rtsd::write_msg(fd, enc.data(), len);
  }
  g_taken = error == 0 ? i : i - 1;
  return error;
}

std::string refused(const char *what, int32_t error) {
  return std::string(what) + " was refused: errno " + std::to_string(-error) + " after " + std::to_string(g_taken) +
         " of " + std::to_string(g_prefixes.size());
}

void Sync_kernel(benchmark::State &s, const std::vector<bench::Prefix> *pfx) {
  int32_t fd = rtsd::open_socket();
  rtsd::RouteEncoder enc(g_nh);
  int32_t error = 0, kib = 0;
  for (auto _ : s) {
    s.PauseTiming();
    usys::call(rtsd::kFlushRow, {});
    kib = usys::call(rtsd::kKmemRow, {});
    s.ResumeTiming();
    bench::profile(true);
    error = add_all(fd, enc, 0, *pfx);
    bench::profile(false);
  }
  const bool ok = error == 0;
  if (!ok) failed(s, refused("an add", error));
  if (ok && installed_all(s)) rate(s, g_prefixes.size());
  // What the routes, their records and the tree take of kernel memory.
  bytes_per_route(s, usys::call(rtsd::kKmemRow, {}) - kib);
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
    bench::profile(true);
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
    bench::profile(false);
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

// Every route installed again (untimed), then deleted one request a write.
void Delete_kernel(benchmark::State &s) {
  int32_t fd = rtsd::open_socket();
  rtsd::RouteEncoder enc(g_nh);
  int32_t error = 0;
  bool all = true;
  for (auto _ : s) {
    s.PauseTiming();
    usys::call(rtsd::kFlushRow, {});
    error = add_all(fd, enc, 0);
    all = all && routes_now() == g_base + static_cast<int32_t>(g_prefixes.size());
    s.ResumeTiming();
    bench::profile(true);
    if (error == 0) error = add_all(fd, enc, RTM_OP_DELETE);
    bench::profile(false);
  }
  if (error != 0)
    failed(s, refused("an add or a delete", error));
  else if (!all || routes_now() != g_base)
    failed(s, "the table did not hold every route, or kept some");
  else
    rate(s, g_prefixes.size());
  usys::call(rtsd::kFlushRow, {});
  usys::call(rtsd::kClose, {fd});
}

// The baseline's run of the adds (or, with `deletes`, of the deletes).
void Ip_batch(benchmark::State &s, const IpRun *run, bool deletes) {
  const IpRun &ip = *run;
  if (!ip.ran) {
    if (ip.broken)
      failed(s, ip.why);
    else
      s.SkipWithError(("skipped: " + ip.why).c_str());
    for (auto _ : s) {
    }
    return;
  }
  for (auto _ : s) s.SetIterationTime(deletes ? ip.delete_seconds : ip.seconds);
  rate(s, g_prefixes.size());
  if (!deletes && ip.slab_bytes >= 0)
    s.counters["linux_slab_bytes_per_route"] = ip.slab_bytes / double(g_prefixes.size());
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

// Whether the rows a --benchmark_filter selects include a group's `row` (the
// baseline's run, tens of seconds, is left out of a profile of the kernel's
// rows, and a group with no row selected boots no kernel).
bool rows_selected(int argc, char **argv, std::initializer_list<const char *> groups,
                   const char *row = "ip_batch_netns") {
  const std::string flag = "--benchmark_filter=";
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind(flag, 0) != 0) continue;
    std::string f = arg.substr(flag.size());
    bool negative = !f.empty() && f[0] == '-';
    std::regex re(negative ? f.substr(1) : f);
    for (const char *g : groups)
      if (std::regex_search(std::string(g) + "/" + row, re) != negative) return true;
    return false;
  }
  return true;
}

void install(void *) { rtsd::install("rtinstall", rtinstall_main); }
SYSINIT(route_install_program, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// The rows of one group: the baselines' and the kernel's.
void register_group(const std::string &g) {
  IpRun *runs = g == "RouteInstallTableOrder" ? g_ip_sorted : g == "RouteInstallAcked" ? g_ip_monitored : g_ip;
  for (int c = 0; c < kLinuxClients; c++)
    benchmark::RegisterBenchmark((g + "/" + kClientRow[c]).c_str(), Ip_batch, &runs[c], g == "RouteDelete")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  // The kernel's rows by the wall clock, as the baseline's run is timed:
  // their routes per second are set beside its figure.
  benchmark::internal::Benchmark *b =
      g == "RouteInstall"             ? benchmark::RegisterBenchmark("RouteInstall/kernel", Sync_kernel, &g_prefixes)
      : g == "RouteInstallTableOrder" ? benchmark::RegisterBenchmark("RouteInstallTableOrder/kernel", Sync_kernel, &g_sorted)
      : g == "RouteInstallAcked"      ? benchmark::RegisterBenchmark("RouteInstallAcked/kernel", Acked_kernel)
                                      : benchmark::RegisterBenchmark("RouteDelete/kernel", Delete_kernel);
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
  bench::scale = bench::scale_arg(argc, argv);
  g_prefixes = bench::internet_prefixes(bench::scaled(kRoutes));
  g_sorted = g_prefixes;
  std::sort(g_sorted.begin(), g_sorted.end(), [](const bench::Prefix &a, const bench::Prefix &b) {
    return a.addr != b.addr ? a.addr < b.addr : a.len < b.len;
  });
  // Each Linux client's run of a group, when one of its rows is selected
  // (RouteInstall and RouteDelete share one run: its adds, then its
  // deletes).
  for (int c = 0; c < kLinuxClients; c++) {
    const LinuxClient client = static_cast<LinuxClient>(c);
    auto baseline = [&](std::initializer_list<const char *> groups, IpRun &run, const std::vector<bench::Prefix> &pfx,
                        bool monitored) {
      if (rows_selected(argc, argv, groups, kClientRow[c]))
        run = ip_batch(pfx, monitored, client);
      else
        run.why = std::string("no ") + kClientRow[c] + " row selected";
    };
    baseline({"RouteInstall", "RouteDelete"}, g_ip[c], g_prefixes, false);
    baseline({"RouteInstallAcked"}, g_ip_monitored[c], g_prefixes, true);
    baseline({"RouteInstallTableOrder"}, g_ip_sorted[c], g_sorted, false);
  }
  // A kernel of its own for each group, booted in a child process (the
  // board ends its process when the program is done).
  int status = 0;
  for (const char *group : {"RouteInstall", "RouteInstallAcked", "RouteDelete", "RouteInstallTableOrder"}) {
    bool any = rows_selected(argc, argv, {group}, "kernel");
    for (const char *row : kClientRow) any = any || rows_selected(argc, argv, {group}, row);
    if (!any) continue;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      register_group(group);
      _exit(rtsd::boot_for_routes(argc, argv, "rtinstall", g_prefixes.size()) == 0 ? 0 : 1);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
  }
  return status;
}
