// The phases of one route add, each timed on its own in a booted kernel
// beside a plain baseline of the same work, so that a change to the add
// shows which phase it moved:
//   Decode       the routing socket's decode of an encoded add, from the
//                mbuf the write made, beside a memcpy of the message's bytes;
//   TreeInsert   the route table's insert of a prefix (routes made before,
//                untimed) into IPv4 table 0, beside a std::map insert of the
//                prefix;
//   ChangeRecord the route's record on the change queue, with its
//                replication mask and engine selection, beside a push of a
//                record of the same size onto a ring.
// A hosted program on the board asks for each phase through a row of the
// system-call table; the row runs the phase over every prefix (the route
// benchmarks' mix of 1,000,000) and times it by the wall clock; the
// benchmark takes that time as the iteration's. Reported: nanoseconds per
// item and the ratio to each baseline.
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "boot_bench.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "rtsock_daemon.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"

namespace {

constexpr size_t kRoutes = 1000000;
constexpr int32_t kPhaseRow = 216;

std::vector<bench::Prefix> g_prefixes;
uint32_t g_nh;

enum phase : int32_t { kDecode, kMemcpy, kTreeInsert, kMapInsert, kChangeRecord, kRingPush };

// ---- kernel side ----

double g_seconds;  // the last phase's time
bool g_failed;

struct route_set {
  std::vector<rtentry_t *> rts;
  bool in_tree = false;
} g_routes;

// The phase's time by the wall clock; under a profiler, its part alone.
template <class F>
double timed(F f) {
  bench::profile(true);
  auto t0 = std::chrono::steady_clock::now();
  f();
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bench::profile(false);
  return t;
}

// One encoded add in an mbuf, decoded as often as there are prefixes (the
// decoded records freed each time, as the socket does).
double decode(bool baseline) {
  rtsd::RouteEncoder enc(g_nh);
  uint32_t len = enc.encode(RTM_OP_ADD, g_prefixes[0], 0, 0, 1);
  struct mbuf *m = m_devget(enc.data(), static_cast<int>(len), 0, 0, nullptr);
  if (m == nullptr) return g_failed = true, 0;
  static uint8_t copy[512];
  double t = timed([&] {
    for (size_t i = 0; i < g_prefixes.size() && !g_failed; i++) {
      if (baseline) {
        std::memcpy(copy, enc.data(), len);
        benchmark::DoNotOptimize(copy);
        continue;
      }
      struct rts_msg msg = {};
      struct rts_msg_mask mask = {};
      struct mbuf *mem = nullptr;
      int32_t codec = 0;
      if (rts_decode_rts_msg(&msg, &mask, m, &mem, &codec) != 0) g_failed = true;
      rtsm_mbuf_free(mem);
    }
  });
  m_freem(m);
  return t;
}

// Routes over the setup's next hop, made before the insert is timed.
void make_routes() {
  g_routes.rts.resize(g_prefixes.size());
  rnh_t *nh = nhid_lookup_idx(g_nh);
  for (size_t i = 0; i < g_prefixes.size(); i++) {
    uint8_t key[4];
    rtsd::prefix_bytes(g_prefixes[i], key);
    g_routes.rts[i] = rt_alloc(g_prefixes[i].len, key, RTT_USER, 0, RTF_DECOUPLED, nh, nullptr);
    if (g_routes.rts[i] == nullptr) g_failed = true;
  }
}

// Every route of the set out of the table again (the records go with them).
void drop_routes() {
  struct rtb *rtb = rt_table_get(2, 0);
  for (rtentry_t *rt : g_routes.rts) {
    if (rt == nullptr) continue;
    if (g_routes.in_tree)
      rt_delete(rtb, rt);
    else
      rt_free(rt);
  }
  g_routes = {};
}

// The routes made (untimed), then inserted: the insert alone is timed
// with `timing`.
double tree_insert(bool timing = true) {
  struct rtb *rtb = rt_table_get(2, 0);
  if (rtb == nullptr) return g_failed = true, 0;
  make_routes();
  if (g_failed) return 0;
  g_routes.in_tree = true;
  auto insert = [&] {
    for (rtentry_t *rt : g_routes.rts)
      if (rtb->rtb_ops->rn_add(rtb, rt) != 0) g_failed = true;
  };
  if (!timing) return insert(), 0;
  return timed(insert);
}

double map_insert() {
  std::map<uint64_t, rtentry_t *> map;
  return timed([&] {
    for (const bench::Prefix &p : g_prefixes) map.emplace(rtsd::key_of(p), nullptr);
    benchmark::DoNotOptimize(map.size());
  });
}

// The routes inserted first (untimed), then each recorded.
double change_record() {
  (void)tree_insert(false);
  if (g_failed) return 0;
  struct rtb *rtb = rt_table_get(2, 0);
  return timed([&] {
    for (rtentry_t *rt : g_routes.rts) rts_rt_ifstate_attach(rtb, rt);
  });
}

// A record the size of the queue's own, pushed onto a ring that never
// fills.
double ring_push() {
  struct record {
    void *object;
    uint64_t mask;
    uint32_t seq, type;
    uint8_t pad[40];
  };
  std::vector<record> ring(4096);
  size_t head = 0;
  return timed([&] {
    for (size_t i = 0; i < g_prefixes.size(); i++) {
      record &r = ring[head++ & (ring.size() - 1)];
      r.object = &g_prefixes[i];
      r.mask = ~uint64_t{0};
      r.seq = static_cast<uint32_t>(i);
      r.type = 1;
      benchmark::DoNotOptimize(r);
    }
  });
}

int phase_row(struct thread *td, void *uap) {
  auto which = static_cast<phase>(*static_cast<int32_t *>(uap));
  g_failed = false;
  switch (which) {
    case kDecode: g_seconds = decode(false); break;
    case kMemcpy: g_seconds = decode(true); break;
    case kTreeInsert: g_seconds = tree_insert(); break;
    case kMapInsert: g_seconds = map_insert(); break;
    case kChangeRecord: g_seconds = change_record(); break;
    case kRingPush: g_seconds = ring_push(); break;
  }
  drop_routes();
  td->td_retval[0] = g_failed ? -1 : 0;
  return 0;
}

// ---- the program ----

void Phase(benchmark::State &s, phase which) {
  for (auto _ : s) {
    if (usys::call(kPhaseRow, {which}) != 0) {
      s.SkipWithError("the phase failed");
      boot_bench::exit_status = 1;
      break;
    }
    s.SetIterationTime(g_seconds);
  }
  s.counters["ns_per_item"] = g_seconds * 1e9 / double(g_prefixes.size());
}

void phase_main() {
  rtsd::map_memory();
  rtsd::become_master();
  g_nh = static_cast<uint32_t>(usys::call(rtsd::kSetupRow, {}));
  usys::call(rtsd::kFlushRow, {});
  boot_bench::run_and_end();
}

void install(void *) {
  rtsd::install("rtphase", phase_main);
  sysent[kPhaseRow] = {1, phase_row, 0};
}
SYSINIT(route_phase_program, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

}  // namespace

int main(int argc, char **argv) {
  bench::scale = bench::scale_arg(argc, argv);
  g_prefixes = bench::internet_prefixes(bench::scaled(kRoutes));
  struct row {
    const char *name;
    phase which;
  };
  for (const row &r : {row{"Decode/kernel", kDecode}, row{"Decode/memcpy", kMemcpy},
                       row{"TreeInsert/kernel", kTreeInsert}, row{"TreeInsert/std_map", kMapInsert},
                       row{"ChangeRecord/kernel", kChangeRecord}, row{"ChangeRecord/ring_push", kRingPush}})
    benchmark::RegisterBenchmark(r.name, Phase, r.which)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  return rtsd::boot_for_routes(argc, argv, "rtphase", g_prefixes.size()) == 0 ? 0 : 1;
}
