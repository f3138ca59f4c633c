// PPP input beside a plain baseline in the same run: a frame of FF 03,
// protocol 0x0021 and a 1,000-byte IPv4 datagram through sppp_input on a
// unit whose daemon opened LCP and IPCP (unit lookup, header parse, state
// checks, the four octets removed) to IPv4 input, beside a baseline that
// removes the four octets and calls the same IPv4 input. IPv4 input is a
// wrap that frees the packet in both. Both are timed by the wall clock
// around the input alone: making the packet stays outside.
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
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
    pp->pp_lcp_state = pp->pp_ipcp_state = PPP_STATE_OPENED;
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

HALVERN_BENCH_MAIN()
