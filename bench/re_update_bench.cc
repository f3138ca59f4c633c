// Replication of routes and next hops to a routing engine beside a plain
// copy, in one run: the route slot and the next-hop slot of the
// routing-engine update vector over 100,000 records each (the routing-socket
// message built from the live object, the handle written, the message
// encoded as IDR or TLV and coalesced into the peer's send buffer, full
// packets handed to the socket layer, which records their size and drops
// them); beside copying the same records' messages, encoded once before
// the run, into a buffer of the same packet size. Both timed by the wall
// clock. Reported: records per second and the ratios.
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "engine_sink.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf/mbuf_zones.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/re_update.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "platform/qrv_syscaps.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/reboot.h"
#include "sys/socketvar.h"


namespace {

constexpr size_t kRecords = 100000;
constexpr size_t kPacket = 65536;

struct setup {
  struct socket so = {};
  struct pfe_peer *peer = nullptr;
  rtb table = {};
  std::vector<rtentry_t *> routes;
  std::vector<rnh_t *> nexthops;

  setup() {
    mbuf_zones_start();
    if (ncallout == 0) ncallout = 64;
    qrv_cap_p->re_master = 1;
    rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++)
      rts_ifstate_client_type_register(t, &peer_client_methods);
    rts_rt_ifstate_init(nullptr);
    if_nh_tables_init(nhid_reserved_size(4), 192);
    so.so_state = SS_ISCONNECTED;
    so.so_snd.sb_hiwat = so.so_snd.sb_mbmax = 1u << 30;
    peer = pfe_peer_alloc(&so, PFE_PEER_TYPE_SLAVE, 0, 0x10, 1);
    if (peer == nullptr) abort();
    peer->peer_class = PFE_PEER_CLASS_RE;
    peer->peer_state = PFE_MGMT_STATE_ONLINE;
    table.rtb_af = 2;
    if (rn_init(&table, 0, rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr)) != 0) abort();
    rnh_t *shared = make_nh(0);
    const size_t n = bench::scaled(kRecords);
    for (size_t i = 0; i < n; i++) {
      const uint32_t key = 0x0a000000u + static_cast<uint32_t>(i);
      const uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
      rtentry_t *rt = rt_add(&table, 32, k, 0, RTT_USER, 0, 0, shared, nullptr);
      if (rt == nullptr || rt->rt_ifstate == nullptr) abort();
      routes.push_back(rt);
      nexthops.push_back(make_nh(0x0200));  // a next hop that is always sent
    }
  }
  static rnh_t *make_nh(uint16_t kflags) {
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
    if (nh == nullptr) abort();
    nh->rnh_type = RNH_LOCAL;
    nh->rnh_kflags = kflags;
    rnh_attach(nh);
    rnh_hold(nh);
    return nh;
  }
};

setup &st() {
  static setup s;
  return s;
}

// Each record's message as the slot builds it, encoded once.
std::vector<std::vector<uint8_t>> encoded(bool routes, bool tlv) {
  std::vector<std::vector<uint8_t>> out;
  setup &s = st();
  const size_t n = routes ? s.routes.size() : s.nexthops.size();
  for (size_t i = 0; i < n; i++) {
    struct mbuf *m = nullptr;
    struct rts_ifstate *rec;
    if (routes) {
      rec = s.routes[i]->rt_ifstate;
      if (rts_rtmput(IFS_MSG_CHG, 0, 2, s.routes[i]->rt_table_id, s.routes[i], nullptr, 1, &m) != 0) abort();
    } else {
      rec = s.nexthops[i]->rnh_ifstate;
      if (rts_rnhmput(IFS_MSG_CHG, 0, s.nexthops[i], 1, &m) != 0) abort();
    }
    re_update_set_handle(m, rec);
    struct rts_msg msg;
    rtsm_msg(m, &msg);
    std::vector<uint8_t> b(8192);
    const uint32_t len = tlv ? tlv_encode_rts_msg_0(&msg, nullptr, b.data(), static_cast<uint32_t>(b.size()))
                             : idr_encode_rts_msg_0(&msg, b.data(), static_cast<uint32_t>(b.size()));
    if (len == 0) abort();
    b.resize(len);
    out.push_back(std::move(b));
    rtsm_mbuf_free(m);
  }
  return out;
}

void Slot_kernel(benchmark::State &s, bool routes, bool tlv) {
  setup &e = st();
  debug_use_tlv_encoding = tlv;
  const size_t n = routes ? e.routes.size() : e.nexthops.size();
  uint64_t sent = 0;
  for (auto _ : s) {
    for (size_t i = 0; i < n; i++) {
      if (routes) {
        rtentry_t *rt = e.routes[i];
        sent += rt_re_update(e.peer, IFS_MSG_CHG, rt->rt_ifstate, &rt->rt_ifstate);
      } else {
        rnh_t *nh = e.nexthops[i];
        sent += rnh_re_update(e.peer, IFS_MSG_CHG, nh->rnh_ifstate, &nh->rnh_ifstate);
      }
    }
    (void)peer_flush(e.peer);
  }
  debug_use_tlv_encoding = 0;
  if (sent != n * s.iterations()) s.SkipWithError("a record was not consumed");
  if (bench::engine_packets == 0) s.SkipWithError("the engine got nothing");
  s.counters["records_per_second"] = benchmark::Counter(double(n) * s.iterations(), benchmark::Counter::kIsRate);
}

void Slot_copy(benchmark::State &s, bool routes, bool tlv) {
  const std::vector<std::vector<uint8_t>> msgs = encoded(routes, tlv);
  std::vector<uint8_t> packet(kPacket);
  size_t used = 0;
  uint64_t packets = 0;
  for (auto _ : s) {
    for (const std::vector<uint8_t> &m : msgs) {
      if (used + m.size() + 24 > kPacket) {
        packets++;
        used = 0;
      }
      memcpy(packet.data() + used + 24, m.data(), m.size());
      used += (m.size() + 24 + 3) & ~size_t{3};
    }
    benchmark::DoNotOptimize(packet.data());
  }
  benchmark::DoNotOptimize(packets);
  s.counters["records_per_second"] = benchmark::Counter(double(msgs.size()) * s.iterations(), benchmark::Counter::kIsRate);
}

void add(const char *group, bool routes, bool tlv) {
  std::string g(group);
  benchmark::RegisterBenchmark((g + "/kernel").c_str(), [=](benchmark::State &s) { Slot_kernel(s, routes, tlv); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark((g + "/memcpy_encoded").c_str(), [=](benchmark::State &s) { Slot_copy(s, routes, tlv); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
  bench::scale = bench::scale_arg(argc, argv);
  add("RouteSlot100k_IDR", true, false);
  add("RouteSlot100k_TLV", true, true);
  add("NextHopSlot100k_IDR", false, false);
  add("NextHopSlot100k_TLV", false, true);
  return bench::run(argc, argv);
}
