// Cached identity translations of the version-4 client: 10,000 user ids
// looked up by number and by name in the identity cache, beside
// std::unordered_map holding the same pairs. The cache is filled once
// through the upcall device, the benchmark's main thread answering as the
// identity daemon.
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "support/kernel_threads.h"

#include "nfs4client/nfs4_dev.h"
#include "nfs4client/nfs4_idmap.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Opens a test fixture to plain code: the empty TestBody makes the class concrete, and the public
// methods reach the fixture's own set-up, run and tear-down.
class Rig : public KernelThreads {
 public:
  void TestBody() override {}
  void up() { SetUp(); }
  void run() { run_all(); }
  // Runs the threads first, so that work still pending is done before the fixture goes.
  void down() {
    run_all();
    TearDown();
  }
  kthread *thread(std::function<void()> body) { return spawn(120, std::move(body)); }
};

constexpr size_t kIds = 10000;

// Parallel vectors: names[i] is the name of ids[i]. They are filled once and then only read.
std::vector<uint32_t> ids;
std::vector<std::string> names;

std::string name_of(uint32_t id) { return "user" + std::to_string(id) + "@example.net"; }

// Asks for every id once, answering each upcall from the main thread.
void fill(Rig &rig) {
  // Every benchmark calls this with a new Rig, but the cache and the vectors outlast the Rig, so
  // only the first call does the work.
  static bool filled = false;
  if (filled) return;
  filled = true;
  nfs4dev_init();
  idmap_init();
  (void)nfs4dev_open(nfs4device, 0, 0, curthread);
  size_t n = bench::scaled(kIds);
  for (size_t i = 0; i < n; i++) {
    // Distinct ids with gaps: 1000, 1007, 1014 and so on.
    ids.push_back(static_cast<uint32_t>(1000 + i * 7));
    names.push_back(name_of(ids.back()));
  }
  bool done = false;
  // The lookups run in a kernel thread because each waits for an answer that the main thread has
  // to give.
  rig.thread([&] {
    for (uint32_t id : ids) {
      char *name;
      size_t len;
      if (idmap_uid_to_name(id, &name, &len) != 0) panic("idmap bench: fill failed");
    }
    done = true;
  });
  // Each turn lets the thread run until it waits, then fetches its request. When the fetch fails
  // there is nothing to answer, and the loop goes back to test done, which is how it ends after
  // the last id.
  while (!done) {
    rig.run();
    nfs4dev_msg m{};
    if (nfs4dev_ioctl(nfs4device, NFS4DEV_IOC_GET, reinterpret_cast<caddr_t>(&m), 0, curthread) != 0) continue;
    idmap_msg im{};
    memcpy(&im, m.msg_data, sizeof im);
    std::string name = name_of(im.id_id);
    // The length leaves out the NUL but the copy includes it: for id 1000 that is a length of 20
    // and 21 bytes copied.
    im.id_namelen = static_cast<uint32_t>(name.size());
    memcpy(im.id_name, name.c_str(), name.size() + 1);
    // The answer goes back in the message that brought the request, so the fields not touched here
    // return unchanged.
    memcpy(m.msg_data, &im, sizeof im);
    m.msg_len = sizeof im;
    (void)nfs4dev_ioctl(nfs4device, NFS4DEV_IOC_PUT, reinterpret_cast<caddr_t>(&m), 0, curthread);
  }
  rig.run();
}

// The main thread also plays the daemon, so nobody answers during this loop: every id must already
// be in the cache.
void BM_kernel_by_number(benchmark::State &st) {
  Rig rig;
  rig.up();
  fill(rig);
  size_t i = 0;
  for (auto _ : st) {
    char *name;
    size_t len;
    int error = idmap_uid_to_name(ids[i], &name, &len);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(name);
    if (++i == ids.size()) i = 0;
  }
  rig.down();
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// A filter may select this benchmark alone, so it too calls fill to get the ids and names. The Rig
// is taken down before the map is built and timed.
void BM_map_by_number(benchmark::State &st) {
  Rig rig;
  rig.up();
  fill(rig);
  rig.down();
  std::unordered_map<uint32_t, std::string> map;
  for (size_t k = 0; k < ids.size(); k++) map.emplace(ids[k], names[k]);
  size_t i = 0;
  for (auto _ : st) {
    auto it = map.find(ids[i]);
    benchmark::DoNotOptimize(it);
    if (++i == ids.size()) i = 0;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// The cache was filled by number only; no request by name is made before the loop.
void BM_kernel_by_name(benchmark::State &st) {
  Rig rig;
  rig.up();
  fill(rig);
  size_t i = 0;
  for (auto _ : st) {
    uint32_t uid;
    int error = idmap_name_to_uid(names[i].data(), names[i].size(), &uid);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(uid);
    if (++i == names.size()) i = 0;
  }
  rig.down();
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// Fills the vectors as the other benchmarks do, then maps each name to its id. The loop builds a
// string for every find, and that cost is timed.
void BM_map_by_name(benchmark::State &st) {
  Rig rig;
  rig.up();
  fill(rig);
  rig.down();
  std::unordered_map<std::string, uint32_t> map;
  for (size_t k = 0; k < ids.size(); k++) map.emplace(names[k], ids[k]);
  size_t i = 0;
  for (auto _ : st) {
    // The kernel takes the name as bytes and a length: so does the baseline.
    auto it = map.find(std::string(names[i].data(), names[i].size()));
    benchmark::DoNotOptimize(it);
    if (++i == names.size()) i = 0;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

}  // namespace

// Real time makes the library report by the wall clock rather than by processor time.
BENCHMARK(BM_kernel_by_number)->Name("idmap_by_number/kernel")->UseRealTime();
BENCHMARK(BM_map_by_number)->Name("idmap_by_number/std_unordered_map")->UseRealTime();
BENCHMARK(BM_kernel_by_name)->Name("idmap_by_name/kernel")->UseRealTime();
BENCHMARK(BM_map_by_name)->Name("idmap_by_name/std_unordered_map")->UseRealTime();

HALVERN_BENCH_MAIN()
