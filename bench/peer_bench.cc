// Update delivery to forwarding engines beside a plain fan-out, in one run:
// 1,000,000 small changes of one object kind on the interface-state queue,
// each delivered to 16 Online peers by their proxies' delivery loop (the
// readiness test, the class's update routine, an 8-byte message built and
// coalesced into each peer's send buffer, full packets handed to the
// socket layer, which drops them); beside encoding each change's message
// once and copying it into 16 packet buffers of the same size, flushed
// when full. Both are timed by the wall clock around the changes and their
// delivery, the kernel's with its clock advancing a millisecond every 16
// changes. Reported: changes per second.
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "engine_sink.h"
#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf/mbuf_zones.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/peer_records.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "platform/qrv_syscaps.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

extern "C" void softclock(void *);


namespace {

constexpr size_t kChanges = 1000000;
constexpr int kPeers = 16;
constexpr uint8_t kType = 40;
constexpr int kPacket = 1464;

struct brec {
  rts_ifstate core;
  uint32_t id, version;
};
const rts_ifstate_methods bench_methods = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr};

int bench_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *) {
  auto *r = reinterpret_cast<brec *>(ifs);
  void *msg = peer_build_ipc(peer, 37, op, 8);
  if (msg == nullptr) return 0;
  const uint32_t w[2] = {htonl(r->id), htonl(r->version)};
  memcpy(msg, w, sizeof(w));
  return peer_send(peer, msg) == 0;
}
peer_update_fn *bench_vector[PEER_UPDATE_VECTOR_SLOTS];

struct setup {
  std::vector<struct socket> sockets;
  std::vector<struct pfe_peer *> peers;
  rts_ifstate *object = nullptr;

  setup() : sockets(kPeers) {
    mbuf_zones_start();
    if (ncallout == 0) ncallout = 64;  // the callout wheel is made on first use
    qrv_cap_p->re_master = 1;
    rts_ifstate_init(50, 4);
    if (rts_ifstate_register(kType, &bench_methods, 0) != 0) abort();
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++)
      rts_ifstate_client_type_register(t, &peer_client_methods);
    bench_vector[kType] = bench_update;
    peer_update_vector_register(PFE_PEER_CLASS_PFE, bench_vector);
    for (int i = 0; i < kPeers; i++) {
      struct socket &so = sockets[static_cast<size_t>(i)];
      memset(&so, 0, sizeof(so));
      so.so_state = SS_ISCONNECTED;
      so.so_snd.sb_hiwat = so.so_snd.sb_mbmax = 1u << 30;
      struct pfe_peer *p =
          peer_records::add({.type = 13, .index = static_cast<uint32_t>(i), .interests = 1ull << kType, .so = &so});
      if (p == nullptr || p->peer_ifs_client == nullptr) abort();
      peers.push_back(p);
    }
    auto *r = static_cast<brec *>(kern_malloc(sizeof(brec), M_IFSTATE, M_WAITOK | M_ZERO));
    r->id = 1;
    rts_ifstate_new(&r->core, kType, &object, nullptr, 0, IFS_ENQ_TAIL);
    for (struct pfe_peer *p : peers) peer_update(p);
  }
};

void Deliver_kernel(benchmark::State &s) {
  static setup st;
  const size_t n = bench::scaled(kChanges);
  auto *r = reinterpret_cast<brec *>(st.object);
  uint64_t delivered = 0;
  for (auto _ : s) {
    const uint32_t before = st.peers[0]->peer_work[PFE_WORK_DELIVERED];
    for (size_t i = 0; i < n; i++) {
      r->version++;
      rts_ifstate_chg(st.object, nullptr, 0);
      for (struct pfe_peer *p : st.peers) peer_update(p);
      // A millisecond every 16 changes: the flush timers run as they
      // would and hand their callouts back.
      if ((i & 15) == 15) {
        ticks++;
        softclock(nullptr);
      }
    }
    delivered += st.peers[0]->peer_work[PFE_WORK_DELIVERED] - before;
  }
  if (delivered != n * s.iterations()) s.SkipWithError("a change was not delivered");
  s.counters["changes_per_second"] = benchmark::Counter(double(n) * s.iterations(), benchmark::Counter::kIsRate);
}

// The same messages encoded once per change and copied to 16 buffers.
void Deliver_copy16(benchmark::State &s) {
  const size_t n = bench::scaled(kChanges);
  std::vector<std::vector<uint8_t>> bufs(kPeers, std::vector<uint8_t>(kPacket));
  std::vector<int> used(kPeers, 8);
  uint64_t packets = 0;
  uint32_t version = 0;
  for (auto _ : s) {
    for (size_t i = 0; i < n; i++) {
      uint8_t msg[16];
      const uint32_t h[2] = {htonl(37u << 16 | 2), htonl(8u << 16 | 0xa1u << 8)};
      const uint32_t w[2] = {htonl(1), htonl(++version)};
      memcpy(msg, h, sizeof(h));
      memcpy(msg + 8, w, sizeof(w));
      for (int p = 0; p < kPeers; p++) {
        if (used[p] + 16 > kPacket) {
          packets++;
          used[p] = 8;
        }
        memcpy(bufs[p].data() + used[p], msg, sizeof(msg));
        used[p] += 16;
      }
    }
    benchmark::DoNotOptimize(bufs[0].data());
  }
  benchmark::DoNotOptimize(packets);
  s.counters["changes_per_second"] = benchmark::Counter(double(n) * s.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("Deliver1M_16peers/kernel", Deliver_kernel)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Deliver1M_16peers/encode_once_copy16", Deliver_copy16)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return bench::run(argc, argv);
}
