// The multi-peer request tracker beside a plain baseline in the same run:
// with 1,000 requests live (each awaiting one reply), a request is
// created, told to await one kind of reply from four peers, handed the four
// replies (each found by its id first, as a reply handler finds it) and
// destroyed, over and over. The baseline keeps its requests in a
// std::unordered_map by id, each with a std::vector of awaited kinds. Both
// are timed by the wall clock around the cycles alone.
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"

namespace {

// Times batches of request cycles on the kernel's tracker and on plain_table, which does the same
// steps with standard containers. Each benchmark first makes kLive requests whose one reply never
// comes, so they stay in the table through every batch. A timed batch then creates, completes and
// destroys one extra request at a time. Once the clock stops, a count of completions confirms that
// the work was done.
constexpr int kLive = 1000;
constexpr uint32_t kPeers = 4;
constexpr uint16_t kType = 10, kSubtype = 4;

// Bit p of mask is set while peer p still owes this reply, so peer numbers must stay below 64.
struct plain_expect {
  uint16_t type, subtype;
  uint32_t uniquifier;
  uint64_t mask;
};

struct plain_req {
  uint16_t id;
  uint16_t state;
  std::vector<plain_expect> expects;
};

class plain_table {
 public:
  ~plain_table() {
    for (auto &[id, r] : reqs_) delete r;
  }
  plain_req *create() {
    auto *r = new plain_req{};
    // Ids wrap from 65535 to 0, which is skipped, as are ids in use; one must be free for the loop
    // to end. With live requests on 1 to 1000, the first cycle gets 1001.
    do next_ = static_cast<uint16_t>(next_ + 1);
    while (next_ == 0 || reqs_.count(next_) != 0);
    r->id = next_;
    reqs_.emplace(r->id, r);
    return r;
  }
  plain_req *lookup(uint16_t id) {
    auto it = reqs_.find(id);
    return it == reqs_.end() ? nullptr : it->second;
  }
  static void expect(plain_req *r, uint16_t type, uint16_t subtype, uint32_t uniq, uint64_t mask) {
    // Merging keeps one entry per type, subtype and uniquifier, which lets receive stop at its
    // first match.
    for (plain_expect &e : r->expects)
      if (e.type == type && e.subtype == subtype && e.uniquifier == uniq) {
        e.mask |= mask;
        return;
      }
    r->expects.push_back({type, subtype, uniq, mask});
  }
  // Returns 0 for an awaited reply and 2 for one not awaited, including a second from the same
  // peer. A mask of 15 goes to 14, 12, 8 and 0 as peers 0 to 3 answer, and the last sets state to
  // 1.
  static int receive(plain_req *r, uint16_t type, uint16_t subtype, uint32_t uniq, uint32_t peer) {
    for (size_t i = 0; i < r->expects.size(); i++) {
      plain_expect &e = r->expects[i];
      if (e.type != type || e.subtype != subtype || e.uniquifier != uniq) continue;
      const uint64_t bit = uint64_t{1} << peer;
      if (!(e.mask & bit)) return 2;
      e.mask &= ~bit;
      // The erase invalidates e, so nothing after it may use e.
      if (e.mask == 0) r->expects.erase(r->expects.begin() + static_cast<std::ptrdiff_t>(i));
      if (r->expects.empty()) r->state = 1;
      return 0;
    }
    return 2;
  }
  void destroy(plain_req *r) {
    reqs_.erase(r->id);
    delete r;
  }
  size_t size() const { return reqs_.size(); }

 private:
  std::unordered_map<uint16_t, plain_req *> reqs_;
  uint16_t next_ = 0;
};

void BM_Kernel(benchmark::State &st) {
  const size_t cycles = bench::scaled(100000);
  pfestat_init(nullptr);
  const struct pfestat_info info = {0, 0, 25, 0};
  std::vector<struct pfestat_req *> live;
  for (int i = 0; i < kLive; i++) {
    struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, nullptr);
    if (r == nullptr) {
      st.SkipWithError("table full");
      return;
    }
    (void)pfestat_req_expect(r, kType, kSubtype, 0, 1, 0);
    live.push_back(r);
  }
  struct ipc_msg_hdr reply = {kType, kSubtype, 0, 0, 0};
  for (auto _ : st) {
    const uint32_t completed = pfestat_stats.complete;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t c = 0; c < cycles; c++) {
      struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, nullptr);
      (void)pfestat_req_expect(r, kType, kSubtype, 0, (1u << kPeers) - 1, 0);
      const uint16_t id = r->id;
      // r is used again after the fourth reply, so completion must leave the request allocated
      // until pfestat_req_destroy.
      for (uint32_t p = 0; p < kPeers; p++) (void)pfestat_req_receive(pfestat_req_lookup(id), 0, &reply, p);
      pfestat_req_destroy(r);
    }
    auto t1 = std::chrono::steady_clock::now();
    // One iteration is a whole batch: 20 ms for 100,000 cycles would be 200 ns per request.
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (pfestat_stats.complete - completed != cycles) st.SkipWithError("a request did not complete");
  }
  // The tracker's state outlives this function, which the library may call again, so the live
  // requests are given back here.
  for (struct pfestat_req *r : live) pfestat_req_destroy(r);
}

void BM_UnorderedMap(benchmark::State &st) {
  const size_t cycles = bench::scaled(100000);
  plain_table t;
  for (int i = 0; i < kLive; i++) plain_table::expect(t.create(), kType, kSubtype, 0, 1);
  for (auto _ : st) {
    size_t completed = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t c = 0; c < cycles; c++) {
      plain_req *r = t.create();
      plain_table::expect(r, kType, kSubtype, 0, (uint64_t{1} << kPeers) - 1);
      const uint16_t id = r->id;
      for (uint32_t p = 0; p < kPeers; p++) (void)plain_table::receive(t.lookup(id), kType, kSubtype, 0, p);
      // state is 1 only once the fourth reply is in, so the sum equals cycles when each request
      // completed.
      completed += r->state;
      t.destroy(r);
    }
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (completed != cycles || t.size() != kLive) st.SkipWithError("a request did not complete");
  }
}

}  // namespace

BENCHMARK(BM_Kernel)->Name("pfestat_1000_live/kernel")->UseManualTime();
BENCHMARK(BM_UnorderedMap)->Name("pfestat_1000_live/std_unordered_map")->UseManualTime();

HALVERN_BENCH_MAIN()
