// Next hops and prefixes towards the forwarding engines beside a plain
// copy, in one run: 100,000 unicast next hops and 100,000 IPv4 host
// prefixes, each built for 16 engines (the interest check, the zeroed
// body, every field written big-endian, the sub-message coalesced into the
// engine's send buffer, full packets handed to the socket layer, which
// records their size and drops them); beside copying a unicast and a
// prefix message of the same sizes (sub-message header and body), made
// once before the run, into 16 buffers of the same packet size. Both timed by the wall clock. Reported: records per second
// and the ratio.
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "engine_sink.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_msg.h"
#include "netpfe/rt_pfe_nh.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"


namespace {

constexpr size_t kRecords = 100000;
constexpr int kPeers = 16;
constexpr size_t kPacket = 65536;
constexpr size_t kSubHeader = 8;
constexpr uint16_t kTable = 0;

// A host route with room for its prefix.
struct route {
  alignas(8) uint8_t mem[sizeof(rtentry_t) + 8] = {};
  rtentry_t *rt() { return reinterpret_cast<rtentry_t *>(mem); }
};

struct setup {
  struct socket so[kPeers] = {};
  struct pfe_peer *peers[kPeers] = {};
  ifd_t dev = {};
  ifl_t unit = {};
  iff_t fam = {};
  std::vector<rnh_t> nexthops;
  std::vector<struct sockaddr_in> addrs;
  std::vector<route> routes;

  setup() {
    mbuf_zones_start();
    if (ncallout == 0) ncallout = 64;
    for (int i = 0; i < kPeers; i++) {
      so[i].so_state = SS_ISCONNECTED;
      so[i].so_snd.sb_hiwat = so[i].so_snd.sb_mbmax = 1u << 30;
      struct pfe_peer *p = pfe_peer_alloc(&so[i], PFE_PEER_TYPE_FWDD, static_cast<uint32_t>(i), 0x100 + i, 1);
      if (p == nullptr) abort();
      p->peer_class = PFE_PEER_CLASS_PFE;
      p->peer_state = PFE_MGMT_STATE_ONLINE;
      p->peer_rcv_table[PFE_RCV_CODES + 41 * 6 + 1] = PFE_RCV_ALWAYS;  // next-hop add
      p->peer_rcv_table[PFE_RCV_CODES + 41 * 9 + 1] = PFE_RCV_ALWAYS;  // prefix add
      peers[i] = p;
    }
    dev.ifd_index = 3;
    unit.ifl_dev = &dev;
    unit.ifl_index = 70;
    fam.iff_af = 2;
    fam.iff_ifl = &unit;
    const size_t n = bench::scaled(kRecords);
    nexthops.resize(n);
    addrs.resize(n);
    routes.resize(n);
    for (size_t i = 0; i < n; i++) {
      const uint32_t host = 0x0a000000u + static_cast<uint32_t>(i);
      struct sockaddr_in &sa = addrs[i];
      sa.sin_len = sizeof sa;
      sa.sin_family = 2;
      sa.sin_addr.s_addr = htonl(host);
      rnh_t &nh = nexthops[i];
      nh.rnh_index = 0x100000 + static_cast<uint32_t>(i);
      nh.rnh_type = RNH_UNICAST;
      nh.rnh_af = 2;
      nh.rnh_iff = &fam;
      nh.rnh_addr = &sa;
      rtentry_t *rt = routes[i].rt();
      rt->rt_plen = 32;
      rt->rt_nh = &nh;
      rt->rt_prefix[0] = htonl(host);
    }
  }
};

setup &st() {
  static setup s;
  return s;
}

void Build_kernel(benchmark::State &s) {
  setup &e = st();
  const size_t n = e.nexthops.size();
  const uint64_t before = bench::engine_bytes;
  for (auto _ : s) {
    for (size_t i = 0; i < n; i++)
      for (struct pfe_peer *p : e.peers) {
        if (rt_msg_add_nh(p, 2, &e.nexthops[i], RNH_UNICAST, &e.unit, 0, nullptr) != 0 ||
            rt_msg_prefix_add(p, e.routes[i].rt(), &e.nexthops[i], kTable) != 0) {
          s.SkipWithError("a message was not built");
          return;
        }
      }
    for (struct pfe_peer *p : e.peers) (void)peer_flush(p);
  }
  if (bench::engine_bytes == before) s.SkipWithError("the engines got nothing");
  s.counters["records_per_second"] = benchmark::Counter(double(n) * s.iterations(), benchmark::Counter::kIsRate);
}

// A sub-message of that body length, made once.
std::vector<uint8_t> made_once(size_t body) { return std::vector<uint8_t>(kSubHeader + body, 0xA1); }

void Build_copy(benchmark::State &s) {
  setup &e = st();
  const size_t n = e.nexthops.size();
  const std::vector<uint8_t> nh_msg = made_once(416), prefix_msg = made_once(36);
  std::vector<std::vector<uint8_t>> packets(kPeers, std::vector<uint8_t>(kPacket));
  size_t used[kPeers] = {};
  uint64_t full = 0;
  for (auto _ : s) {
    for (size_t i = 0; i < n; i++)
      for (int p = 0; p < kPeers; p++)
        for (const std::vector<uint8_t> *m : {&nh_msg, &prefix_msg}) {
          if (used[p] + m->size() > kPacket) {
            full++;
            used[p] = 0;
          }
          memcpy(packets[p].data() + used[p], m->data(), m->size());
          used[p] += m->size();
        }
    benchmark::DoNotOptimize(packets.data());
  }
  benchmark::DoNotOptimize(full);
  s.counters["records_per_second"] = benchmark::Counter(double(n) * s.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv) {
  bench::scale = bench::scale_arg(argc, argv);
  benchmark::RegisterBenchmark("UnicastAndPrefix100k_16Engines/kernel", Build_kernel)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("UnicastAndPrefix100k_16Engines/memcpy_prebuilt", Build_copy)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return bench::run(argc, argv);
}
