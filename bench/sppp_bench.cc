// PPP input beside a plain baseline in the same run: a frame of FF 03,
// protocol 0x0021 and a 1,000-byte IPv4 datagram through sppp_input on a
// unit whose daemon opened LCP and IPCP (unit lookup, header parse, state
// checks, the four octets removed) to IPv4 input, beside a baseline that
// removes the four octets and calls the same IPv4 input. IPv4 input is a
// wrap that frees the packet in both. Both are timed by the wall clock
// around the input alone: making the packet stays outside. Then header
// compression beside a copy of the header it saves (below).
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/slcompress.h"
#include "netinet/ip_recv.h"
#include "sys/callout.h"
#include "sys/mbuf.h"

extern "C" {
void __wrap_ip_recv_input(struct mbuf *m) { m_freem(m); }
struct callout_handle __wrap_timeout(timeout_t *, void *, int) { return {}; }
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {}
}

namespace {

constexpr size_t kDatagram = 1000;

int null_output(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

ifd_t *device() {
  static ifd_t *d = [] {
    mbuf_zones_start();
    inet_start();
    sppp_init(nullptr);
    static ifd_t ifd{};
    snprintf(ifd.ifd_name, IFD_NAMELEN, "se-0/0/0");
    ifd.ifd_index = 300;
    ifd.ifd_mtu = 1500;
    ifd.ifd_media.ifd_link = SPPP_LINK_PPP;
    ifd.ifd_ops.output = null_output;
    if (ift_insert(&ifdevtable, &ifd, ifd.ifd_index) != 0) return static_cast<ifd_t *>(nullptr);
    ifd_add(&ifd);
    iflconfig_req r{};
    ifl_t *l = nullptr;
    if (sppp_iflconfig(&ifd, nullptr, IFOP_ADD, &r, &l) != 0) return static_cast<ifd_t *>(nullptr);
    struct ppp_ifl *pp = ppp_ifl_of(l);
    pp->pp_lcp_state = pp->pp_ncp_state[PP_NCP_IPCP] = PPP_STATE_OPENED;
    return &ifd;
  }();
  return d;
}

std::vector<uint8_t> frame() {
  std::vector<uint8_t> f(4 + kDatagram, 0x5a);
  const uint8_t head[24] = {0xff, 0x03, 0x00, 0x21, 0x45, 0, kDatagram >> 8, kDatagram & 0xff, 0, 1, 0, 0,
                            64,   17,   0,    0,    10,   0, 0,              1,              10, 0, 0, 2};
  memcpy(f.data(), head, sizeof head);
  return f;
}

void BM_Kernel(benchmark::State &st) {
  ifd_t *d = device();
  if (d == nullptr) {
    st.SkipWithError("no unit");
    return;
  }
  std::vector<uint8_t> f = frame();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    sppp_input(d, m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_Strip(benchmark::State &st) {
  (void)device();
  std::vector<uint8_t> f = frame();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    m_adj(m, 4);
    ip_recv_input(m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK(BM_Kernel)->Name("sppp_input_ipv4_1000/kernel")->UseManualTime();
BENCHMARK(BM_Strip)->Name("sppp_input_ipv4_1000/strip4")->UseManualTime();


// TCP/IP header compression of a bulk flow's segments (the unidirectional
// special case: a 3-byte header) and their rebuilding, each beside a plain
// memcpy of the 40-byte IP and TCP header the link would otherwise carry.
// Each kernel loop writes the segment's header into place first, as the
// baseline does, so the ratio shows what compression adds to that copy.
namespace {

constexpr int kData = 512;

void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// The header of segment n of one flow: kData bytes each, the IP id one up.
void header(uint8_t *h, uint32_t n) {
  memset(h, 0, 40);
  h[0] = 0x45;
  put16(h + 2, 40 + kData);
  put16(h + 4, n);
  h[8] = 64;
  h[9] = 6;
  put32(h + 12, 0x0a000001);
  put32(h + 16, 0x0a000002);
  put16(h + 20, 1024);
  put16(h + 22, 80);
  put32(h + 24, 1000 + n * kData);
  put32(h + 28, 7);
  h[32] = 0x50;
  h[33] = 0x10;
  put16(h + 34, 8192);
}

void BM_compress(benchmark::State &state) {
  static uint8_t buf[40 + kData];
  struct slcompress comp;
  sl_compress_init(&comp, -1);
  struct mbuf m = {};
  uint32_t n = 0;
  for (auto _ : state) {
    header(buf, n++);
    m.m_data = buf;
    m.m_len = sizeof buf;
    benchmark::DoNotOptimize(sl_compress_tcp(&m, reinterpret_cast<struct ip *>(buf), &comp, 1));
  }
  if (comp.sls_compressed + 1 < static_cast<uint32_t>(state.iterations())) state.SkipWithError("not compressed");
}

void BM_uncompress(benchmark::State &state) {
  static uint8_t buf[MAX_HDR + 8 + kData];
  struct slcompress comp;
  sl_compress_init(&comp, -1);
  uint8_t first[40];
  header(first, 0);
  first[9] = 0;  // connection 0
  uint8_t *p = buf + MAX_HDR + 8;
  memcpy(p, first, 40);
  sl_uncompress_tcp(&p, 40 + kData, TYPE_UNCOMPRESSED_TCP, &comp);
  const uint8_t vj[3] = {SPECIAL_D, 0, 0};
  for (auto _ : state) {
    p = buf + MAX_HDR + 8 - 3;
    memcpy(p, vj, sizeof vj);
    benchmark::DoNotOptimize(sl_uncompress_tcp(&p, 3 + kData, TYPE_COMPRESSED_TCP, &comp));
  }
  if (comp.sls_errorin != 0) state.SkipWithError("refused");
}

void BM_memcpy(benchmark::State &state) {
  static uint8_t buf[40 + kData];
  uint8_t h[40];
  uint32_t n = 0;
  for (auto _ : state) {
    header(h, n++);
    memcpy(buf, h, 40);
    benchmark::DoNotOptimize(buf);
  }
}

}  // namespace

BENCHMARK(BM_compress)->Name("vj_compress/kernel")->UseRealTime();
BENCHMARK(BM_memcpy)->Name("vj_compress/memcpy_40")->UseRealTime();
BENCHMARK(BM_uncompress)->Name("vj_uncompress/kernel")->UseRealTime();
BENCHMARK(BM_memcpy)->Name("vj_uncompress/memcpy_40")->UseRealTime();

HALVERN_BENCH_MAIN()
