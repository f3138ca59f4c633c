// Link headers of the WAN families beside a plain baseline in the same
// run: a 64- and a 1,400-byte datagram sent through a PPP family's shared
// next hop (the family's checks, the output features, the 4-byte PPP
// header put in front) to a device whose output frees the packet, beside
// memcpy of the same header and the datagram into a buffer. Both are timed
// by the wall clock around the send alone: making the packet stays
// outside.
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netinet/in_sppp.h"
#include "sys/mbuf.h"

namespace {

int null_device(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

struct ppp_link {
  ifd_t dev{};
  ifl_t unit{};
  iff_t *fam = nullptr;
  ppp_link() {
    mbuf_zones_start();
    inet_start();
    static_locks_start();
    dev.ifd_index = 960;
    dev.ifd_mtu = 4474;
    dev.ifd_encap = 4;  // PPP
    dev.ifd_ops.output = null_device;
    unit.ifl_index = 960;
    unit.ifl_dev = &dev;
    unit.ifl_status = 0x10;
    ifl_add(&dev, &unit);
    iffconfig_req r{};
    r.ifr_af = 2;
    (void)in_sppp_iffconfig(&unit, nullptr, IFOP_ADD, &r, &fam, nullptr);
  }
};
ppp_link &ppp() {
  static ppp_link l;
  return l;
}

std::vector<uint8_t> datagram(size_t len) {
  std::vector<uint8_t> d(len, 0x5a);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 1, 0, 0, 64, 17,
                            0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  memcpy(d.data(), head, sizeof head);
  return d;
}

void BM_PppKernel(benchmark::State &st, size_t len) {
  iff_t *f = ppp().fam;
  struct rnh *nh = nullptr;
  if (f == nullptr || in_sppp_unnum_nexthop(nullptr, f, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh) != 0) {
    st.SkipWithError("no PPP family");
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

void BM_Memcpy(benchmark::State &st, const uint8_t *hdr, size_t hl, size_t len) {
  std::vector<uint8_t> d = datagram(len), out(hl + len);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    memcpy(out.data(), hdr, hl);
    memcpy(out.data() + hl, d.data(), d.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_PppKernel, ppp64, 64)->Name("ppp_header_64/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_Memcpy, ppp64, sppp_ip_header, 4, 64)->Name("ppp_header_64/memcpy")->UseManualTime();
BENCHMARK_CAPTURE(BM_PppKernel, ppp1400, 1400)->Name("ppp_header_1400/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_Memcpy, ppp1400, sppp_ip_header, 4, 1400)->Name("ppp_header_1400/memcpy")->UseManualTime();

HALVERN_BENCH_MAIN()
