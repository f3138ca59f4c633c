// Switch-over with nothing lost: three processes on one internal Ethernet
// segment run by the test process (switchover_segment.h), which can cut the
// line between the two routing engines and restore it:
//   M, a booted kernel, the master routing engine (engine 0);
//   B, a booted kernel, the backup routing engine (engine 1) in the
//      failover state of a backup that receives the master's state;
//   E, the engine test peer as a forwarding engine (tnp_engine_fib) that
//      connects to the chassis server address and keeps a forwarding table.
//
// M's init is a routing daemon: once B and E are online it writes a stream
// of route adds, changes and deletes (drawn from a seed) to its routing
// socket, each add and change asking for an entry in the shared
// acknowledgement memory; it prints every request it sends ("SENT") and
// every request it sees acknowledged ("ACKED"). An entry is acknowledged
// when no client still has the object's add or change pending: the backup
// has seen it and the engine committed it. A delete has no entry of its
// own; the daemon counts it done when a request it sent after the delete is
// acknowledged, since the backup and the engines take the change chain in
// order (the backup's acknowledgement pointer and the engines' commit
// markers move only forward over it).
//
// B's init is the replication daemon of re_backup_boot_test.cc (the
// platform's user-space daemon: it replays what M sends through its own
// routing socket and acknowledges each record) together with the chassis
// daemon: when M's hellos stop it reports the commit point of its pseudo
// peer of the engine, writes `hw.re.mastership` with a keepalive and waits
// for the engine to come back and be resynchronised, then dumps its routes.
//
// Cases, each for several seeds:
//   the master killed with SIGKILL after a seeded request of the stream;
//   the backup killed instead (M goes on, the daemon's waits complete);
//   the line between M and B cut for a while (less than the hellos' hold
//   time) and restored;
//   the line cut until B has seen M's hellos stop, B's chassis daemon told
//   to keep it the backup: M's reliable-datagram keepalive drops the
//   backup's connection and M forgets its backup peer; once the line is
//   back B's replication daemon connects again, asks for a
//   resynchronisation, takes every route M sends as an add (a change of
//   one it holds) and, at the end of the resynchronisation, removes the
//   routes it held before that M did not send again.
// Checks: every change the daemon saw acknowledged is in the surviving
// master's table and in the engine's; the engine holds exactly what that
// master holds; no route reached the engine twice on one connection; B's
// commit point for the engine is one the engine acknowledged; after a cut
// the backup is still the backup and holds what the master holds.
// The hold time is the kernel's own (3 s in every hello, an expiry scan
// every 3 s), so the long cut lasts some 3 to 6 s.
//
// CI runs one seed per case (about fifteen seconds each on the wall clock,
// a third of that on the processor); SWITCHOVER_SEEDS=N runs seeds 1..N of
// every case, for example
//   SWITCHOVER_SEEDS=20 build/asan/tests/bin/re_backup_boot_test --gtest_filter='faults/switchover.*'
// (some ten minutes).
// Named: the program's sources are built together (unity batches).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "switchover_nodes.h"

namespace swtest {

using swnodes::fault;
using swnodes::outcome;
using swnodes::kAllDone;

std::vector<std::string> lines_of(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += l + "\n";
  return s;
}

// A request as the daemon printed it: "I OP PREFIX nhtype T".
struct request {
  int i = 0;
  std::string op, prefix;
  int nh_type = 0;
};
request parse_request(const std::string &l) {
  request r;
  char op[16] = {}, prefix[32] = {};
  (void)sscanf(l.c_str(), "%d %15s %31s nhtype %d", &r.i, op, prefix, &r.nh_type);
  r.op = op;
  r.prefix = prefix;
  return r;
}

// Routes by prefix: the next-hop type (the master's dump) or index.
std::map<std::string, int> dumped(const std::string &console, bool nh_types) {
  std::map<std::string, int> out;
  for (const std::string &l : lines_of(console, "DUMP ")) {
    char prefix[32] = {};
    int nh = 0, type = 0;
    if (sscanf(l.c_str(), "%31s nh %d nhtype %d", prefix, &nh, &type) == 3) out[prefix] = nh_types ? type : nh;
  }
  return out;
}

std::map<std::string, int> held(const std::vector<std::string> &engine, int *count) {
  std::map<std::string, int> out;
  *count = 0;
  for (const std::string &l : engine) {
    unsigned table, nh;
    char prefix[32] = {};
    if (sscanf(l.c_str(), "hold table %u %31s nh %u", &table, prefix, &nh) == 3 && table == 0 &&
        std::string(prefix).rfind("10.1.", 0) == 0) {
      out[prefix] = static_cast<int>(nh);
      (*count)++;
    }
  }
  return out;
}

// The seeds of a run: SWITCHOVER_SEEDS=N gives 1..N to every case; by
// default each case runs one seed of its own.
std::vector<uint32_t> seeds(fault f) {
  const char *n = getenv("SWITCHOVER_SEEDS");
  const int v = n != nullptr ? atoi(n) : 0;
  std::vector<uint32_t> out;
  for (int s = 1; s <= v; s++) out.push_back(static_cast<uint32_t>(s));
  if (out.empty()) out.push_back(static_cast<uint32_t>(f));
  return out;
}

// The checks of one case; `survivor` is the master at the end (its dump
// gives the routes and their next-hop types and indexes).
void check(const outcome &o, fault f, uint32_t seed) {
  const testboot::run &survivor = f == fault::kill_master ? o.b : o.m;
  const std::string all = "master:\n" + o.m.console + "\nbackup:\n" + o.b.console + "\nengine:\n" + joined(o.engine);
  SCOPED_TRACE("seed " + std::to_string(seed));
  ASSERT_EQ(survivor.exit_code, kAllDone) << all;
  // No sanitizer spoke in any of the three processes.
  EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
  EXPECT_EQ(all.find("runtime error"), std::string::npos) << all;
  EXPECT_EQ(o.m.result("peers_online"), 1) << all;
  EXPECT_EQ(survivor.result("engine_synced"), 1) << all;
  EXPECT_EQ(survivor.result("master_now"), 1) << all;
  if (f != fault::kill_master) EXPECT_EQ(o.m.result("all_acked"), 1) << all;
  EXPECT_TRUE(lines_of(o.m.console, "REFUSED ").empty() && lines_of(o.m.console, "NOENTRY ").empty()) << all;
  // No request was acknowledged before the engine could have committed it.
  EXPECT_TRUE(lines_of(o.m.console, "EARLY ").empty()) << all;

  // What the daemon was told is done, in order: the state of each prefix
  // after its last acknowledged request, and what was sent after it.
  std::map<std::string, int> told;           // prefix -> nh type, -1 deleted
  std::map<std::string, int> last_acked_at;  // prefix -> request number
  auto acked_at = [&last_acked_at](const std::string &prefix) {
    auto it = last_acked_at.find(prefix);
    return it != last_acked_at.end() ? it->second : std::numeric_limits<int>::min();
  };
  for (const std::string &l : lines_of(o.m.console, "ACKED ")) {
    const request r = parse_request(l);
    if (r.i >= acked_at(r.prefix)) {
      last_acked_at[r.prefix] = r.i;
      told[r.prefix] = r.op == "delete" ? -1 : r.nh_type;
    }
  }
  std::map<std::string, std::set<int>> later;  // prefix -> states sent after the last acknowledged
  for (const std::string &l : lines_of(o.m.console, "SENT ")) {
    const request r = parse_request(l);
    if (r.i > acked_at(r.prefix)) later[r.prefix].insert(r.op == "delete" ? -1 : r.nh_type);
  }
  EXPECT_GT(told.size(), 0u) << all;
  const std::map<std::string, int> types = dumped(survivor.console, true), indexes = dumped(survivor.console, false);
  for (const auto &[prefix, state] : told) {
    auto it = types.find(prefix);
    const int now = it != types.end() ? it->second : -1;
    const bool ok = now == state || later[prefix].count(now) != 0;
    EXPECT_TRUE(ok) << prefix << ": told " << state << ", the master holds " << now << "\n" << all;
  }
  // The engine holds exactly what the master holds, once each.
  int count = 0;
  const std::map<std::string, int> engine = held(o.engine, &count);
  EXPECT_EQ(engine, indexes) << all;
  EXPECT_EQ(count, static_cast<int>(engine.size()));
  // (The engine keys its routes by table and prefix: the two families'
  // start-up routes of one table meet there, and only the stream's count.)
  EXPECT_TRUE(lines_of(joined(o.engine), "twice table 0 10.1.").empty()) << all;
  if (f == fault::cut_past_hold) {
    // The backup saw the master's hellos stop, stayed the backup as its
    // chassis daemon was told, connected again once the line was back and
    // was resynchronised.
    EXPECT_EQ(o.b.result("master_lost"), 1) << all;
    EXPECT_EQ(o.b.result("still_backup"), 1) << all;
    EXPECT_EQ(o.b.result("master_back"), 1) << all;
    EXPECT_EQ(o.b.result("reconnect"), 0) << all;
    EXPECT_EQ(o.b.result("resync_done"), 1) << all;
  }
  if (f == fault::cut_line || f == fault::cut_past_hold) {
    // The backup stayed the backup and holds what the master holds.
    EXPECT_EQ(o.m.result("slave_now"), 1) << all;
    EXPECT_EQ(o.m.result("marker_acked"), 1) << all;
    EXPECT_EQ(dumped(o.b.console, false), indexes) << all;
  }
  if (f == fault::kill_master) {
    // The backup's commit point for the engine is one the engine
    // acknowledged to the master.
    EXPECT_EQ(o.b.result("pseudo_peer"), 1) << all;
    std::set<long> acked;
    for (const std::string &l : lines_of(joined(o.engine), "commit ")) acked.insert(strtol(l.c_str(), nullptr, 16));
    EXPECT_TRUE(acked.count(o.b.result("pseudo_cm_seq")) != 0) << "commit point " << o.b.result("pseudo_cm_seq") << "\n" << all;
  }
}

class switchover : public testing::TestWithParam<fault> {};

TEST_P(switchover, EveryAcknowledgedChangeSurvivesAndTheEngineHoldsWhatTheMasterHolds) {
  const std::string probe = testboot::root_image({{"sbin/init", "#hosted swnode\\n"}});
  if (probe.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  testboot::remove_image(probe);
  for (const uint32_t seed : seeds(GetParam())) {
    const outcome o = swnodes::run_case(GetParam(), seed);
    check(o, GetParam(), seed);
  }
}

INSTANTIATE_TEST_SUITE_P(faults, switchover,
                         testing::Values(fault::kill_master, fault::kill_backup, fault::cut_line,
                                         fault::cut_past_hold),
                         [](const testing::TestParamInfo<fault> &i) {
                           return i.param == fault::kill_master   ? std::string("master_killed")
                                  : i.param == fault::kill_backup ? std::string("backup_killed")
                                  : i.param == fault::cut_line    ? std::string("line_cut")
                                                                  : std::string("line_cut_past_hold");
                         });

}  // namespace swtest

