// IPv4 over Ethernet beside a plain baseline in the same run: a 1,000-byte
// datagram sent through a resolved neighbour's next hop (its cached
// 14-byte header put in front, the unit's checks and counters) to a device
// whose output frees the packet, beside memcpy of the header and the
// datagram into a frame buffer. Both are timed by the wall clock around the
// send alone: making the packet stays outside.
//
// Ethernet input of the same datagram in a 14-byte frame, from the device
// to IPv4 input (the unit found, counted, the header stripped), beside a
// baseline that strips the 14 bytes with m_adj and calls the same input;
// IPv4 input frees the packet here, timed the same way.
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "libkern/itable.h"
#include "net/if_ethersubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netinet/ip_recv.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "sys/mbuf.h"

namespace {

constexpr size_t kDatagram = 1000;
constexpr uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

struct started {
  started() {
    mbuf_zones_start();
    inet_start();
  }
};
void start() { static started s; }

int null_output(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

std::vector<uint8_t> datagram() {
  std::vector<uint8_t> d(kDatagram, 0x5a);
  const uint8_t head[20] = {0x45, 0, kDatagram >> 8, kDatagram & 0xff, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  memcpy(d.data(), head, sizeof head);
  return d;
}

void BM_Kernel(benchmark::State &st) {
  start();
  static ifd_t ifd{};
  static uint8_t sdl[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x02, 0, 0, 0, 0, 1};
  ifd.ifd_mtu = 1514;
  ifd.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl);
  ifd.ifd_ops.output = null_output;
  static ifl_t ifl{};
  ifl.ifl_dev = &ifd;
  ifl.ifl_index = 1;
  static iff_t iff{};
  iff.iff_ifl = &ifl;
  iff.iff_af = 2;
  iff.iff_mtu = 1500;
  iff.iff_procs = &in_ether_linkprocs;
  alignas(arpnh) static uint8_t storage[sizeof(arpnh) + 32];
  auto *an = reinterpret_cast<arpnh *>(storage);
  an->an_rnh.rnh_iff = &iff;
  an->an_rnh.rnh_type = 2;
  if (an->an_l2len == 0 && in_ether_setrewrite(&iff, &an->an_rnh, kPeer, &ifd) != 1) st.SkipWithError("no header");
  std::vector<uint8_t> d = datagram();
  for (auto _ : st) {
    struct mbuf *m = m_devget(d.data(), static_cast<int>(d.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int e = in_ether_output(&an->an_rnh, m, 2);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0) st.SkipWithError("not sent");
  }
}

void BM_Memcpy(benchmark::State &st) {
  std::vector<uint8_t> d = datagram(), frame(14 + kDatagram);
  uint8_t hdr[14] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    memcpy(frame.data(), hdr, sizeof hdr);
    memcpy(frame.data() + sizeof hdr, d.data(), d.size());
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

// Both input paths end here.
extern "C" void __wrap_ip_recv_input(struct mbuf *m) { m_freem(m); }

namespace {

struct input_setup {
  struct ether_ifd ed{};
  ifl_t ifl{};
  iff_t iff{};
  input_setup() {
    start();
    ed.ed_ifd.ifd_l2hdr_len = 14;
    ifl.ifl_dev = &ed.ed_ifd;
    ifl.ifl_index = 77;
    static uint8_t stats[IFD_STATS_SIZE];
    ifl.ifl_stats = stats;
    ifl_add(&ed.ed_ifd, &ifl);
    (void)itable32_insert(iftable[0], &ifl, &ifl.ifl_index);
    iff.iff_af = 2;
    iff.iff_ifl = &ifl;
    ifl.ifl_iffs = &iff;
    (void)itable32_insert(iftable[2], &iff, &ifl.ifl_index);
  }
};

std::vector<uint8_t> frame_of_datagram() {
  std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 1, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x00};
  std::vector<uint8_t> d = datagram();
  f.insert(f.end(), d.begin(), d.end());
  return f;
}

void BM_InputKernel(benchmark::State &st) {
  static input_setup s;
  std::vector<uint8_t> f = frame_of_datagram();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int e = ether_input(&s.ed.ed_ifd, m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0) st.SkipWithError("not received");
  }
}

void BM_InputStrip(benchmark::State &st) {
  start();
  std::vector<uint8_t> f = frame_of_datagram();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    m_adj(m, 14);
    ip_recv_input(m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK(BM_InputKernel)->Name("ether_input_1000/kernel")->UseManualTime();
BENCHMARK(BM_InputStrip)->Name("ether_input_1000/strip14")->UseManualTime();
BENCHMARK(BM_Kernel)->Name("ether_output_1000/kernel")->UseManualTime();
BENCHMARK(BM_Memcpy)->Name("ether_output_1000/memcpy")->UseManualTime();

HALVERN_BENCH_MAIN()
