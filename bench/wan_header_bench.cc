// WAN link headers beside a plain baseline in the same run: a 64- and a
// 1,400-byte datagram sent through a WAN family's next hop to a device
// whose output frees the frame, beside memcpy of the same header and
// datagram into a buffer. Both are timed by the wall clock around the
// send alone: making the packet stays outside.
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netinet/in_atm.h"
#include "sys/mbuf.h"

// ---- ATM LLC/SNAP ----

namespace atm_bench {

constexpr int kHdrLen = 12;  // the VC header and the LLC/SNAP header

int null_device(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

struct atm_unit {
  ifd_t dev{};
  ifl_t unit{};
  iff_t *fam = nullptr;
  atm_unit() {
    mbuf_zones_start();
    inet_start();
    dev.ifd_index = 960;
    dev.ifd_mtu = 4482;
    dev.ifd_ops.output = null_device;
    unit.ifl_index = 960;
    unit.ifl_dev = &dev;
    unit.ifl_encap = IN_ATM_ENCAP_SNAP;
    unit.ifl_status = IN_ATM_IFL_P2P;
    unit.ifl_atm_cookie = 0x00010020;
    const uint8_t vchdr[4] = {0x02, 0x01, 0x00, 0x20};
    memcpy(unit.ifl_atm_vchdr, vchdr, 4);
    ifl_add(&dev, &unit);
    iffconfig_req r{};
    r.ifr_af = 2;
    (void)in_atm_iffconfig(&unit, nullptr, IFOP_ADD, &r, &fam, nullptr);
  }
};
atm_unit &start() {
  static atm_unit u;
  return u;
}

std::vector<uint8_t> datagram(size_t len) {
  std::vector<uint8_t> d(len, 0x5a);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 1, 0, 0, 64, 17,
                            0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  memcpy(d.data(), head, sizeof head);
  return d;
}

void BM_AtmKernel(benchmark::State &st, size_t len) {
  atm_unit &u = start();
  struct rnh *nh = nullptr;
  if (u.fam == nullptr || in_atm_nhrequest(nullptr, u.fam, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh) != 0) {
    st.SkipWithError("no ATM family");
    return;
  }
  std::vector<uint8_t> d = datagram(len);
  for (auto _ : st) {
    struct mbuf *m = m_devget(d.data(), static_cast<int>(d.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int e = nh->rnh_output(nh, m, 2);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0) st.SkipWithError("not sent");
  }
}

void BM_AtmMemcpy(benchmark::State &st, size_t len) {
  std::vector<uint8_t> d = datagram(len);
  std::vector<uint8_t> hdr(kHdrLen, 0xaa), out(kHdrLen + len);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    memcpy(out.data(), hdr.data(), kHdrLen);
    memcpy(out.data() + kHdrLen, d.data(), d.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace atm_bench

using atm_bench::BM_AtmKernel;
using atm_bench::BM_AtmMemcpy;

BENCHMARK_CAPTURE(BM_AtmKernel, atm64, 64)->Name("atm_snap_64/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_AtmMemcpy, atm64, 64)->Name("atm_snap_64/memcpy")->UseManualTime();
BENCHMARK_CAPTURE(BM_AtmKernel, atm1400, 1400)->Name("atm_snap_1400/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_AtmMemcpy, atm1400, 1400)->Name("atm_snap_1400/memcpy")->UseManualTime();

HALVERN_BENCH_MAIN()
