// One commit against one acknowledgement per record: a forwarding-engine
// peer holds the acknowledgement bits of 100,000 records between its
// commit marker and its proposal. The kernel clears them all with one
// acknowledgement of the proposal (a walk of the stretch); the baseline
// clears the same bits record by record, as a peer acknowledging each
// object on its own would. Reported: records released per second.
#include <vector>

#include "support/re_roles.h"
#include "bench_support.h"
#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/peer_records.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/malloc.h"

namespace {

constexpr size_t kRecords = 100000;

struct brec {
  rts_ifstate core;
  uint64_t ackmask;
};

void *bench_handle(rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &reinterpret_cast<brec *>(ifs)->ackmask : nullptr;
}
const rts_ifstate_methods bench_methods = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, bench_handle, nullptr, nullptr};
void no_wakeup(rts_ifcl **) {}
const rts_ifstate_client_methods bench_clients = {no_wakeup, nullptr, nullptr};

struct setup {
  std::vector<rts_ifstate *> slots;
  rts_ifcl *client = nullptr;
  pfe_peer *peer = nullptr;

  explicit setup(size_t n) : slots(n, nullptr) {
    set_re_roles(0, 0);
    qrv_cap_p->sys_master = 1;
    qrv_cap_p->has_replicas = 1;
    rts_ifstate_init(50, 4);
    if (rts_ifstate_register(0, &bench_methods, 0) != 0) abort();
    rts_commit_ifstate_init(nullptr);
    rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &bench_clients);
    // An acknowledging engine: its registration places its marker and a
    // proposal; the proposal moves behind the records.
    static uint32_t engines;  // one engine of its own for each setup
    peer = peer_records::add({.type = 1,
                              .index = engines++,
                              .interests = 1 | (1ull << IFS_TYPE_COMMIT) | (1ull << IFS_TYPE_COMMIT_PROPOSAL),
                              .session = true});
    if (peer == nullptr || peer->peer_ifs_client == nullptr || peer->peer_cm == nullptr) abort();
    client = peer->peer_ifs_client;
    rts_commit_proposal_ifstate_detach(peer);
    for (auto &slot : slots) {
      auto *r = static_cast<brec *>(kern_malloc(sizeof(brec), M_IFSTATE, M_WAITOK | M_ZERO));
      rts_ifstate_new(&r->core, 0, &slot, nullptr, 0, IFS_ENQ_TAIL);
    }
    rts_commit_proposal_ifstate_attach(peer, 0x10001);
    peer->peer_ack_timer_armed = 1;  // no timer on this board
  }
  // The peer has read everything: every record holds its bit.
  void hold_all() {
    for (rts_ifstate *r : slots) {
      rts_ifstate_clear_ops(r, client);
      rts_ifstate_set_ack_expected(r, client, 0);
    }
  }
  // Marker back at the head, proposal at the tail.
  void rewind() {
    rts_ifstate_dequeue(peer->peer_cm);
    rts_ifstate_enqueue(peer->peer_cm, IFS_OP_ADD, IFS_ENQ_HEAD, nullptr);
    if (peer->peer_cp->rts_ifs_prev == nullptr) rts_ifstate_enqueue(peer->peer_cp, IFS_OP_CHG, IFS_ENQ_TAIL, nullptr);
    rts_ifstate_clear_ops(peer->peer_cp, client);
  }
};

void Commit_kernel(benchmark::State &s) {
  setup st(bench::scaled(kRecords));
  for (auto _ : s) {
    s.PauseTiming();
    st.rewind();
    st.hold_all();
    s.ResumeTiming();
    rts_handle_periodic_pfe_ack(st.peer, st.peer->peer_cp, rts_commit_proposal_seq(st.peer->peer_cp));
  }
  s.counters["records_per_second"] =
      benchmark::Counter(double(st.slots.size()) * s.iterations(), benchmark::Counter::kIsRate);
}

void Commit_per_record(benchmark::State &s) {
  setup st(bench::scaled(kRecords));
  for (auto _ : s) {
    s.PauseTiming();
    st.hold_all();
    s.ResumeTiming();
    for (rts_ifstate *r : st.slots) rts_ifstate_try_release_resources(st.client, r);
  }
  s.counters["records_per_second"] =
      benchmark::Counter(double(st.slots.size()) * s.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("Commit100k/one_commit", Commit_kernel)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Commit100k/per_record_acks", Commit_per_record)->Unit(benchmark::kMillisecond);
  return bench::run(argc, argv);
}
