// VPLS token churn: unicast tokens taken and given back while most stay in
// use, the way interfaces come and go, against a plain bitmap allocator
// with a lowest-free hint. Trunk-node lookups: a unit carrying 4094 bridge
// domains, its nodes found by key, against std::unordered_map. Domain
// lookups: the 4094 domains found by index, against std::unordered_map.
// Family-record lookups, as every learned frame makes one: 4094 units'
// VPLS records found by unit index, against std::unordered_map.
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_token.h"
#include "sys/socket.h"

namespace {

// Times token churn and three kinds of lookup, trunk nodes, bridge domains and family records, in
// the kernel tables and in plain baselines. Paired benchmarks draw on the same fixed-seed sequence
// of 4,096 picks, so both sides do the same work in the same order. The trunk and the units are
// built once by static initialisers behind trunk_ready() and units_ready(), and stay for the life
// of the process. Token churn needs neither; it fills its own set of live tokens before timing.
constexpr uint32_t kFirst = VPLS_UCAST_TOKEN_FIRST, kEnd = 0xffff;

struct Bitmap {
  // One bit per token, 1,024 words in all; token 130 is bit 2 of word 2.
  std::vector<uint64_t> words = std::vector<uint64_t>((kEnd + 63) / 64);
  // No token from kFirst up to the hint is free, so a search may start here.
  uint32_t hint = kFirst;
  bool taken(uint32_t t) const { return (words[t / 64] >> (t % 64)) & 1; }
  // Takes the lowest free token at or above the hint and moves the hint just past it. Returns 0
  // when none is left.
  uint32_t alloc() {
    for (uint32_t t = hint; t < kEnd; t++)
      if (!taken(t)) {
        words[t / 64] |= uint64_t{1} << (t % 64);
        hint = t + 1;
        return t;
      }
    return 0;
  }
  void free(uint32_t t) {
    words[t / 64] &= ~(uint64_t{1} << (t % 64));
    // Lowering the hint keeps everything below it taken; without this the freed token would not be
    // found again.
    if (t < hint) hint = t;
  }
};

// Which live token each step gives back, the same for both.
struct Script {
  // Number of tokens held throughout; each pick is an index below it.
  size_t live;
  std::vector<uint32_t> picks;
  Script() : live(bench::scaled(30000)) {
    std::mt19937 rng(7);
    for (int i = 0; i < 4096; i++) picks.push_back(static_cast<uint32_t>(rng() % live));
  }
  static Script &get() {
    static Script s;
    return s;
  }
};

// Its address is passed as the object of every token allocated here.
int obj;

void Churn_kernel(benchmark::State &st) {
  Script &s = Script::get();
  // A static, so the token table is initialised once even though the library may enter this
  // function several times.
  static const bool ready = (vpls_token_init(nullptr), true);
  (void)ready;
  std::vector<uint32_t> live(s.live);
  for (uint32_t &t : live)
    if (vpls_token_alloc(&t, &obj, 0, VPLS_TOKEN_UCAST) != 0) st.SkipWithError("token table full");
  size_t q = 0;
  for (auto _ : st) {
    // A reference, so the new token replaces the one given back and the list still names exactly
    // the tokens held.
    uint32_t &slot = live[s.picks[q]];
    vpls_token_free(slot);
    if (vpls_token_alloc(&slot, &obj, 0, VPLS_TOKEN_UCAST) != 0) st.SkipWithError("token table full");
    q = (q + 1) & 4095;
  }
  // Gives back every token, so that a later run doesn't start with a fuller table.
  for (uint32_t t : live) vpls_token_free(t);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void Churn_bitmap(benchmark::State &st) {
  Script &s = Script::get();
  Bitmap b;
  std::vector<uint32_t> live(s.live);
  for (uint32_t &t : live) t = b.alloc();
  size_t q = 0;
  for (auto _ : st) {
    uint32_t &slot = live[s.picks[q]];
    b.free(slot);
    // With the rest of the run from kFirst still live, the freed token is the lowest free one and
    // comes straight back. If it lies above the hint, the search first walks the taken tokens
    // between.
    slot = b.alloc();
    benchmark::DoNotOptimize(slot);
    q = (q + 1) & 4095;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

constexpr uint32_t kTrunk = 77;
constexpr uint16_t kDomains = 4094;

// Which domain each step looks up, the same for both.
const std::vector<uint16_t> &lookups() {
  static const std::vector<uint16_t> keys = [] {
    std::mt19937 rng(11);
    std::vector<uint16_t> k;
    // Gives 1 to 4094, the domain indexes make_trunk creates.
    for (int i = 0; i < 4096; i++) k.push_back(static_cast<uint16_t>(1 + rng() % kDomains));
    return k;
  }();
  return keys;
}

// A VPLS table with 4094 domains and one trunk unit carrying them all.
bool make_trunk() {
  // Static because the table is entered in rt_table_list and has to outlive this call.
  static struct vpls_table record;  // the family's table record
  struct rtb &table = record.vt_rtb;
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  rts_bd_ifstate_init(nullptr);
  rts_bd_msg_init(nullptr);
  rts_ifbd_ifstate_init(nullptr);
  rts_ifbd_msg_init(nullptr);
  bridge_domain_init_index(nullptr);
  table.rtb_af = AF_VPLS;
  table.rtb_id = 1;
  if (rt_ift_insert(&rt_table_list[AF_VPLS], &table, 1) != 0) return false;
  vpls_rtb_of(&table)->vrtb_flags |= VRTB_F_BD;
  struct vpls_iff_aux fam = {};
  fam.ifl = kTrunk;
  if (vpls_iff_aux_add(&fam) != 0) return false;
  // Held at 1 only while the domains and nodes are made. The loop stops through ok instead of
  // returning, so the flag goes back to 0 on failure too.
  qrv_cap_p->replica = 1;
  bool ok = true;
  for (uint16_t i = 1; i <= kDomains && ok; i++) {
    char name[16];
    snprintf(name, sizeof name, "bd-%u", i);
    struct bd_params p = {};
    struct bridge_domain *bd = nullptr;
    struct ifbd_params q;
    ifbdparms_set_default_values(&q, sizeof q);
    ifbd_default_key_create(&q.key, kTrunk, i);
    q.generation = i;
    // The domain is allocated first, and the trunk's node for it is configured only if that
    // worked.
    ok = bd_alloc_index(i, name, 1, &p, &bd) == 0 &&
         vpls_ifbd_config(vpls_iff_aux_table(kTrunk), 1, &q, nullptr) == 0;
  }
  qrv_cap_p->replica = 0;
  return ok;
}

// Runs make_trunk once and remembers the outcome, so two benchmarks can ask without entering the
// table twice.
bool trunk_ready() {
  static const bool ok = make_trunk();
  return ok;
}

void TrunkLookup_kernel(benchmark::State &st) {
  const bool ready = trunk_ready();
  if (!ready) st.SkipWithError("trunk set-up failed");
  const std::vector<uint16_t> &keys = lookups();
  size_t q = 0;
  for (auto _ : st) {
    struct vpls_ifbd_key k = {kTrunk, keys[q], 0};
    ifbd_t *b = ifbd_lookup(&k, 4);
    if (b == nullptr) st.SkipWithError("a node is missing");
    benchmark::DoNotOptimize(b);
    q = (q + 1) & 4095;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void TrunkLookup_unordered_map(benchmark::State &st) {
  std::unordered_map<uint64_t, int> nodes;
  // The unit sits above the 16-bit domain number, so keys can't collide: unit 77 with domain 5
  // gives 5046277.
  for (uint16_t i = 1; i <= kDomains; i++) nodes[uint64_t{kTrunk} << 16 | i] = i;
  const std::vector<uint16_t> &keys = lookups();
  size_t q = 0;
  for (auto _ : st) {
    auto it = nodes.find(uint64_t{kTrunk} << 16 | keys[q]);
    benchmark::DoNotOptimize(it);
    q = (q + 1) & 4095;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void DomainLookup_kernel(benchmark::State &st) {
  const bool ready = trunk_ready();
  if (!ready) st.SkipWithError("trunk set-up failed");
  const std::vector<uint16_t> &keys = lookups();
  size_t q = 0;
  for (auto _ : st) {
    struct bridge_domain *bd = bd_lookup_index(keys[q]);
    if (bd == nullptr) st.SkipWithError("a domain is missing");
    benchmark::DoNotOptimize(bd);
    q = (q + 1) & 4095;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void DomainLookup_unordered_map(benchmark::State &st) {
  const bool ready = trunk_ready();
  if (!ready) st.SkipWithError("trunk set-up failed");
  std::unordered_map<uint16_t, struct bridge_domain *> domains;
  // Filled with the kernel's own domain pointers, which is why this baseline needs the trunk set
  // up as well.
  for (uint16_t i = 1; i <= kDomains; i++) domains[i] = bd_lookup_index(i);
  const std::vector<uint16_t> &keys = lookups();
  size_t q = 0;
  for (auto _ : st) {
    auto it = domains.find(keys[q]);
    benchmark::DoNotOptimize(it);
    q = (q + 1) & 4095;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

constexpr uint32_t kFirstUnit = 1000;

// 4094 units with VPLS records, from unit index 1000.
bool make_units() {
  // Static because the VPLS records keep pointers to these families, which unit_family reads back.
  static iff_t fams[kDomains];
  static ifl_t units[kDomains];
  for (uint16_t i = 0; i < kDomains; i++) {
    // Units run from 1000 to 5093, clear of the trunk unit 77.
    units[i].ifl_index = kFirstUnit + i;
    fams[i].iff_ifl = &units[i];
    fams[i].iff_af = AF_VPLS;
    if (vpls_iff_aux_op(&fams[i], 1, units[i].ifl_index, 1) != 0) return false;
  }
  return true;
}

bool units_ready() {
  static const bool ok = make_units();
  return ok;
}

// Turns a looked-up key, counted from 1, into its unit: key 1 is unit 1000 and key 4094 is unit
// 5093. The record must exist, so units_ready() has to succeed first.
iff_t *unit_family(uint16_t i) { return vpls_iff_aux_table(kFirstUnit + i - 1)->viff_iff; }

void FamilyLookup_kernel(benchmark::State &st) {
  const bool ready = units_ready();
  if (!ready) st.SkipWithError("unit set-up failed");
  const std::vector<uint16_t> &keys = lookups();
  std::vector<iff_t *> fams;
  // Families are resolved before the clock starts, so the loop times the record lookup alone.
  for (uint16_t k : keys) fams.push_back(unit_family(k));
  size_t q = 0;
  for (auto _ : st) {
    bool found = false;
    const bool on = vpls_iff_mac_learning_enabled(fams[q], &found);
    if (!found) st.SkipWithError("a record is missing");
    benchmark::DoNotOptimize(on);
    q = (q + 1) & 4095;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void FamilyLookup_unordered_map(benchmark::State &st) {
  const bool ready = units_ready();
  if (!ready) st.SkipWithError("unit set-up failed");
  std::unordered_map<uint32_t, struct vpls_iff_aux *> records;
  for (uint16_t i = 0; i < kDomains; i++) records[kFirstUnit + i] = vpls_iff_aux_table(kFirstUnit + i);
  const std::vector<uint16_t> &keys = lookups();
  std::vector<iff_t *> fams;
  for (uint16_t k : keys) fams.push_back(unit_family(k));
  size_t q = 0;
  for (auto _ : st) {
    auto it = records.find(fams[q]->iff_ifl->ifl_index);
    // Reads a field of the record found, so the baseline also touches the record and not just the
    // map.
    const bool on = it != records.end() && it->second->viff_status_down == 0;
    benchmark::DoNotOptimize(on);
    q = (q + 1) & 4095;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

BENCHMARK(TrunkLookup_kernel)->Name("TrunkNodeLookup/kernel")->UseRealTime();
BENCHMARK(TrunkLookup_unordered_map)->Name("TrunkNodeLookup/unordered_map")->UseRealTime();
BENCHMARK(DomainLookup_kernel)->Name("DomainLookup/kernel")->UseRealTime();
BENCHMARK(DomainLookup_unordered_map)->Name("DomainLookup/unordered_map")->UseRealTime();
BENCHMARK(FamilyLookup_kernel)->Name("FamilyRecordLookup/kernel")->UseRealTime();
BENCHMARK(FamilyLookup_unordered_map)->Name("FamilyRecordLookup/unordered_map")->UseRealTime();
BENCHMARK(Churn_kernel)->Name("UcastTokenChurn/kernel")->UseRealTime();
BENCHMARK(Churn_bitmap)->Name("UcastTokenChurn/bitmap")->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
