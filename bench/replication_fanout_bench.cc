// Route changes fanned out to 16 readers: a hosted daemon on a booted
// kernel holds 100,000 IPv4 routes (the route-table benchmark's prefix mix)
// and writes 1,000,000 changes to them, each an encoded change whose write
// returns its result, while 16 asynchronous routing sockets read the
// changes after every 10,000. The kernel keeps one replication record per
// route and builds each reader's message when it reads, so a route changed
// twice between two reads reaches a reader once, in its final state.
// Beside it, the same changes with an encode-once fan-out: each change's
// message is encoded once and copied into 16 buffers that the readers take
// at the same points. Checked, not timed: every reader sees each route at
// most once per read and its records' sequence numbers without a gap, and
// ends holding every route once, in its final state. Reported: changes per
// second.
#include <random>
#include <unordered_map>

#include "boot_bench.h"
#include "rtsock_daemon.h"
#include "sys/kernel.h"

namespace {

constexpr size_t kRoutes = 100000, kChanges = 1000000, kReadEvery = 10000;
constexpr int kReaders = 16;

std::vector<bench::Prefix> g_prefixes;
std::unordered_map<uint64_t, uint32_t> g_index;  // prefix key -> route
std::vector<uint16_t> g_version;                 // each route's current version
uint32_t g_nh;
std::mt19937 g_rng(7);
std::string g_why;  // the first check that failed

bool fails(const char *why) {
  if (g_why.empty()) g_why = why;
  return false;
}

// What one reader holds, and the checks of what it reads.
struct View {
  std::vector<uint16_t> version;
  std::vector<uint32_t> seen_in;  // the read in which a route last came
  uint32_t read = 0, last_seq = 0;
  bool first = true;
  size_t records = 0;
  std::vector<uint8_t> buf;

  View() : version(g_prefixes.size(), 0xffff), seen_in(g_prefixes.size(), 0) {}
  // One read's records: false on a gap, or (`once`) on a route that came
  // twice.
  bool take(bool once) {
    read++;
    bool ok = true;
    rtsd::for_each_record(buf, [&](const uint8_t *data, uint32_t len) {
      rtsd::RouteSeen r;
      if (!ok) return;
      if (!rtsd::decode_route(data, len, &r)) return void(ok = fails("a record did not decode"));
      if (!first && r.seq != last_seq + 1) ok = fails("a sequence gap");
      first = false;
      last_seq = r.seq;
      records++;
      auto it = r.type == 2 ? g_index.find(r.key) : g_index.end();
      if (it == g_index.end()) return;  // the table's own routes
      if (once && seen_in[it->second] == read) ok = fails("a route came twice in one read");
      if (r.nh != g_nh) ok = fails("a route came with another next hop");
      seen_in[it->second] = read;
      version[it->second] = r.version;
    });
    buf.clear();
    return ok;
  }
  bool final_state() const { return version == g_version || fails("a reader ended without every route in its final state"); }
};

int32_t change_one(int32_t fd, rtsd::RouteEncoder &enc, size_t *route) {
  size_t i = g_rng() % g_prefixes.size();
  *route = i;
  uint32_t len = enc.encode(RTM_OP_CHANGE, g_prefixes[i], ++g_version[i], 0, 0);
  int32_t e = rtsd::write_msg(fd, enc.data(), len);
  if (e != 0) fails(("a change was refused: errno " + std::to_string(-e)).c_str());
  return e;
}

// The run's figures and the end checks.
void finish(benchmark::State &s, bool ok, size_t changes, const std::vector<View> &views) {
  size_t records = 0;
  for (const View &v : views) {
    ok = ok && v.final_state();
    records += v.records;
  }
  if (!ok) {
    s.SkipWithError(g_why.c_str());
    boot_bench::exit_status = 1;
    return;
  }
  s.counters["changes_per_second"] = benchmark::Counter(double(changes), benchmark::Counter::kIsRate);
  s.counters["records_per_reader"] = double(records) / kReaders;
}

void Fanout_kernel(benchmark::State &s) {
  g_why.clear();
  int32_t fd = rtsd::open_socket();
  rtsd::RouteEncoder enc(g_nh);
  std::vector<View> views(kReaders);
  std::vector<int32_t> readers;
  bool ok = true;
  // What the table holds when the readers open.
  for (View &v : views) {
    int32_t r = rtsd::open_reader(true);
    readers.push_back(r);
    while (ok && r >= 0 && rtsd::read_record(r, &v.buf) > 0) {
    }
    ok = ok && r >= 0 && v.take(true) && v.final_state();
  }
  const size_t changes = bench::scaled(kChanges), every = bench::scaled(kReadEvery);
  for (auto _ : s) {
    for (size_t c = 0; c < changes && ok; c++) {
      size_t route;
      ok = change_one(fd, enc, &route) == 0;
      if ((c + 1) % every != 0 && c + 1 != changes) continue;
      for (int k = 0; k < kReaders; k++) {
        int32_t n;
        while ((n = rtsd::read_record(readers[k], &views[k].buf)) > 0) {
        }
        ok = ok && (n == 0 || fails("a read failed"));
      }
      s.PauseTiming();
      for (View &v : views) ok = v.take(true) && ok;
      s.ResumeTiming();
    }
  }
  for (int32_t r : readers) usys::call(rtsd::kClose, {r});
  usys::call(rtsd::kClose, {fd});
  finish(s, ok, changes, views);
}

void Fanout_copies(benchmark::State &s) {
  g_why.clear();
  int32_t fd = rtsd::open_socket();
  rtsd::RouteEncoder enc(g_nh), report(g_nh);
  std::vector<View> views(kReaders);
  for (View &v : views) v.version = g_version;
  bool ok = true;
  const size_t changes = bench::scaled(kChanges), every = bench::scaled(kReadEvery);
  uint32_t seq = 0;
  for (auto _ : s) {
    for (size_t c = 0; c < changes && ok; c++) {
      size_t route;
      ok = change_one(fd, enc, &route) == 0;
      uint32_t len = report.encode(RTM_OP_CHANGE, g_prefixes[route], g_version[route], 0, ++seq, true);
      for (View &v : views) {
        size_t at = v.buf.size();
        v.buf.resize(at + 4 + len);
        std::memcpy(v.buf.data() + at, &len, 4);
        std::memcpy(v.buf.data() + at + 4, report.data(), len);
      }
      if ((c + 1) % every != 0 && c + 1 != changes) continue;
      s.PauseTiming();
      for (View &v : views) ok = v.take(false) && ok;
      s.ResumeTiming();
    }
  }
  usys::call(rtsd::kClose, {fd});
  finish(s, ok, changes, views);
}

void fanout_main() {
  rtsd::map_memory();
  rtsd::become_master();
  g_nh = static_cast<uint32_t>(usys::call(rtsd::kSetupRow, {}));
  usys::call(rtsd::kFlushRow, {});
  int32_t fd = rtsd::open_socket();
  rtsd::RouteEncoder enc(g_nh);
  for (size_t i = 0; i < g_prefixes.size(); i++) {
    uint32_t len = enc.encode(RTM_OP_ADD, g_prefixes[i], 0, 0, 0);
    if (rtsd::write_msg(fd, enc.data(), len) != 0) usys::exit(3);
  }
  usys::call(rtsd::kClose, {fd});
  boot_bench::run_and_end();
}

void install(void *) { rtsd::install("rtfanout", fanout_main); }
SYSINIT(replication_fanout_program, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

}  // namespace

int main(int argc, char **argv) {
  bench::scale = bench::scale_arg(argc, argv);
  g_prefixes = bench::internet_prefixes(bench::scaled(kRoutes));
  g_version.assign(g_prefixes.size(), 0);
  for (uint32_t i = 0; i < g_prefixes.size(); i++) g_index[rtsd::key_of(g_prefixes[i])] = i;
  benchmark::RegisterBenchmark("ReplicationFanout16/kernel", Fanout_kernel)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ReplicationFanout16/encode_once_copies", Fanout_copies)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return rtsd::boot_for_routes(argc, argv, "rtfanout", g_prefixes.size()) == 0 ? 0 : 1;
}
