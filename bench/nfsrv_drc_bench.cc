// The server's duplicate-request cache full at its 2,048 calls: lookups (a
// retransmission of a call in progress, found and moved to the recent end)
// and inserts (a new call recycling the least recently used entry), beside
// std::unordered_map keyed the same way with a std::list kept in LRU order.
#include <list>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "netinet/in.h"
#include "nfsserver/nfsrvcache.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socket.h"

namespace {

// Times the kernel's nfsrv_getcache beside the baseline's get. One fixture, built on first use and
// kept for the whole run, fills both caches to the same limit with identical calls; the lookups
// replay that list and the inserts present other xids. The kernel loops take nfsd_mtx before the
// first iteration and drop it after the last, so locking is not timed. Cache contents carry over
// from one benchmark to the next.
constexpr int kClients = 16;

struct key {
  uint32_t xid, proc, addr;
  bool operator==(const key &) const = default;
};
// Multiplying by an odd constant keeps distinct xids distinct, and proc is the same in each call
// built here, so xid and address do the separating.
struct key_hash {
  size_t operator()(const key &k) const { return (size_t{k.xid} * 0x9e3779b97f4a7c15u) ^ k.proc ^ (size_t{k.addr} << 17); }
};

// lru and map hold the same keys, each map value pointing at its key's list node. limit must be
// set, and not to 0, before the first get.
struct baseline {
  std::list<key> lru;
  std::unordered_map<key, std::list<key>::iterator, key_hash> map;
  size_t limit;
  // A hit moves its entry to the recent end; a miss recycles the oldest.
  bool get(const key &k) {
    auto it = map.find(k);
    if (it != map.end()) {
      // splice relinks the node without invalidating iterators, so the one stored in map stays
      // good: with A B C cached, a hit on A leaves B C A.
      lru.splice(lru.end(), lru, it->second);
      return false;
    }
    if (map.size() >= limit) {
      // The map entry goes first because its key is read from the list node that pop_front
      // destroys.
      map.erase(lru.front());
      lru.pop_front();
    }
    lru.push_back(k);
    map.emplace(k, std::prev(lru.end()));
    return true;
  }
};

struct fixture {
  struct thread td = {};
  struct proc p = {};
  sockaddr_in clients[kClients] = {};
  std::vector<nfsrv_request> calls;
  uint32_t next_xid = 1;
  baseline base;

  fixture() {
    PCPU_SET(curthread, &td);
    td.td_proc = &p;
    if (!mtx_initialized(&nfsd_mtx)) mtx_init(&nfsd_mtx, "nfsd_mtx", nullptr, MTX_DEF);
    desirednfsrvcache = static_cast<int>(bench::scaled(2048));
    base.limit = static_cast<size_t>(desirednfsrvcache);
    nfsrv_initcache();
    for (int i = 0; i < kClients; i++) {
      clients[i].sin_len = sizeof clients[i];
      clients[i].sin_family = AF_INET;
      clients[i].sin_addr.s_addr = 0x0a000000u + static_cast<uint32_t>(i);
    }
    mtx_lock(&nfsd_mtx);
    for (int i = 0; i < desirednfsrvcache; i++) calls.push_back(new_call());
    for (nfsrv_request &nd : calls) {
      struct mbuf *rep;
      (void)nfsrv_getcache(&nd, &rep);
      base.get(base_key(nd));
    }
    mtx_unlock(&nfsd_mtx);
  }
  // xid 17 gives 17 % 16 = 1, so clients[1]. The request points into this fixture, which must
  // outlive it.
  nfsrv_request new_call() {
    nfsrv_request nd{};
    nd.nd_retxid = next_xid++;
    nd.nd_procnum = NFSPROC_GETATTR;
    nd.nd_flag = ND_NFSV3;
    nd.nd_nam = nd.nd_nam2 = reinterpret_cast<sockaddr *>(&clients[nd.nd_retxid % kClients]);
    return nd;
  }
  static key base_key(const nfsrv_request &nd) {
    return {nd.nd_retxid, nd.nd_procnum, reinterpret_cast<const sockaddr_in *>(nd.nd_nam)->sin_addr.s_addr};
  }
};

fixture &fx() {
  static fixture f;
  return f;
}

void lookup_kernel(benchmark::State &state) {
  fixture &f = fx();
  mtx_lock(&nfsd_mtx);
  size_t i = 0;
  struct mbuf *rep;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nfsrv_getcache(&f.calls[i], &rep));
    if (++i == f.calls.size()) i = 0;
  }
  mtx_unlock(&nfsd_mtx);
}
// Registered ahead of the inserts, which push the fixture's calls out of the cache; run after
// them, these lookups could miss.
BENCHMARK(lookup_kernel)->Name("lookup/kernel")->UseRealTime();

void lookup_map(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.base.get(fixture::base_key(f.calls[i])));
    if (++i == f.calls.size()) i = 0;
  }
}
BENCHMARK(lookup_map)->Name("lookup/unordered_map")->UseRealTime();

void insert_kernel(benchmark::State &state) {
  fixture &f = fx();
  mtx_lock(&nfsd_mtx);
  struct mbuf *rep;
  uint32_t xid = 1u << 30;
  for (auto _ : state) {
    nfsrv_request nd = f.new_call();
    // Only the xid is replaced; the client address still follows next_xid.
    nd.nd_retxid = xid++;
    benchmark::DoNotOptimize(nfsrv_getcache(&nd, &rep));
  }
  mtx_unlock(&nfsd_mtx);
}
BENCHMARK(insert_kernel)->Name("insert/kernel")->UseRealTime();

void insert_map(benchmark::State &state) {
  fixture &f = fx();
  uint32_t xid = 1u << 30;
  for (auto _ : state) {
    nfsrv_request nd = f.new_call();
    nd.nd_retxid = xid++;
    benchmark::DoNotOptimize(f.base.get(fixture::base_key(nd)));
  }
}
BENCHMARK(insert_map)->Name("insert/unordered_map")->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
