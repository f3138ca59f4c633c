// Access-link input beside plain baselines, in the same run.
//
// PPPoE session input of a 1,000-byte PPP frame behind the Ethernet and
// PPPoE headers, from the PPPoE device to the PPP input queue (the session
// unit and its underlying unit found by name, the frame checked and
// counted, 20 bytes stripped), beside a baseline that strips the 20 bytes
// with m_adj and appends the frame to the same queue. The queue is emptied
// outside the timed part.
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_pppoe_var.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"

extern "C" void __wrap_netisr_schedule(int) {}

namespace {

struct world {
  ifd_t eth{}, pp0{};
  ifl_t under{}, session{};
  pppoe_session sess{};
  pppoe_ifl part{};
  world() {
    mbuf_zones_start();
    patricia_root_init(&ifd_root, 1, IFD_NAMELEN, 0);
    if (iftable[0] == nullptr) iftable[0] = itable32_create(0, 0);
    strncpy(eth.ifd_name, "ge-0/0/0", IFD_NAMELEN);
    strncpy(pp0.ifd_name, "pp0", IFD_NAMELEN);
    ifd_add(&eth);
    ifd_add(&pp0);
    under.ifl_subunit = 5;
    under.ifl_index = 81;
    under.ifl_link_type = 3;
    under.ifl_encap = PPPOE_UENCAP_ETHER;
    ifl_add(&eth, &under);
    session.ifl_subunit = 1;
    session.ifl_index = 82;
    session.ifl_link_type = PPPOE_LINK_TYPE;
    session.ifl_encap = PPPOE_ENCAP;
    ifl_add(&pp0, &session);
    (void)itable32_insert(iftable[0], &session, &session.ifl_index);
    memcpy(sess.ps_udev, "ge-0/0/0", 8);
    sess.ps_udev_len = 8;
    sess.ps_uunit = 5;
    sess.ps_established = 1;
    part.pi_sess = &sess;
    session.ifl_pppoe = &part;
    session.ifl_stats = sess.ps_stats;
    if (!mtx_initialized(&sppp_intrq.ifq_mtx)) mtx_init(&sppp_intrq.ifq_mtx, "sppp_intrq", nullptr, MTX_DEF);
    sppp_intrq.ifq_maxlen = 1u << 30;
    sppp_intrq.ifq_maxpkts = 1u << 20;
  }
};
world &w() {
  static world x;
  return x;
}

std::vector<uint8_t> frame() {
  std::vector<uint8_t> f(14, 0);
  f[12] = 0x88;
  f[13] = 0x64;
  const uint8_t hdr[6] = {0x11, 0x00, 0x12, 0x34, 0x03, 0xea};
  f.insert(f.end(), hdr, hdr + 6);
  std::vector<uint8_t> ppp(1000, 0x5a);
  ppp[0] = 0x00;
  ppp[1] = 0x21;
  f.insert(f.end(), ppp.begin(), ppp.end());
  return f;
}

void drain() {
  while (struct mbuf *m = ifq_dequeue(&sppp_intrq)) m_freem(m);
}

void BM_PppoeInput(benchmark::State &st) {
  std::vector<uint8_t> f = frame();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, w().session.ifl_index, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int e = pppoe_input(&w().pp0, m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0 || sppp_intrq.ifq_npkts != 1) st.SkipWithError("not queued");
    drain();
  }
}

void BM_PppoeStrip(benchmark::State &st) {
  std::vector<uint8_t> f = frame();
  (void)w();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    m_adj(m, 20);
    if (ifq_enqueue(&sppp_intrq, m) != 0) m_freem(m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    drain();
  }
}

}  // namespace

BENCHMARK(BM_PppoeInput)->Name("pppoe_input_1000/kernel")->UseManualTime();
BENCHMARK(BM_PppoeStrip)->Name("pppoe_input_1000/strip20")->UseManualTime();

HALVERN_BENCH_MAIN()
