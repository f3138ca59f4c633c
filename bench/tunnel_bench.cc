// IP-IP and GRE encapsulation beside a plain baseline in the same run: a
// 64- and a 1,400-byte datagram sent through a tunnel family's next hop
// (the unit's checks, the outer header put in front and completed, the
// route to the far endpoint looked up) to an endpoint next hop that frees
// the packet, beside memcpy of the outer header and the datagram into a
// buffer. Both are timed by the wall clock around the send alone: making
// the packet stays outside.
//
// GRE output itself with key and sequence number, and with a checksum as
// well, of 1,400-byte packets that already lead with the 32-byte outer
// header, beside a baseline that puts the same 32 bytes in front with
// memcpy and (for the checksum) runs in_checksum over the GRE part; and
// the tunnel cookies taken and given back on a PIC whose table already
// holds 4,096 indexes (2,048 GRE units), beside a std::set of the free ones.
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "machine/in_cksum.h"
#include "net/if_pic.h"

#include "bench_support.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_gre.h"
#include "netinet/in_ipip.h"
#include "tunnel_units.h"
#include "sys/mbuf.h"

namespace {

constexpr uint8_t kLocal[4] = {192, 0, 2, 1}, kFar[4] = {192, 0, 2, 2};

int null_endpoint(struct rnh *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

struct tunnels {
  ifd_t dev[2]{};
  ifl_t *unit[2]{};
  iff_t *fam[2]{};
  struct rnh endpoint{};
  tunnels() {
    mbuf_zones_start();
    inet_start();
    static_locks_start();
    endpoint.rnh_type = 2;
    endpoint.rnh_output = null_endpoint;
    (void)rt_add(rt_table_get(2, 0), 32, kFar, 0, 7, 0, 0, &endpoint, nullptr);
    struct in_addr src, dst;
    memcpy(&src, kLocal, 4);
    memcpy(&dst, kFar, 4);
    for (int i = 0; i < 2; i++) {
      tunnel_units::device(&dev[i], i != 0, "0/5/0", static_cast<uint16_t>(950 + i));
      if (tunnel_units::add(&dev[i], i != 0, src, dst, 950 + static_cast<uint32_t>(i), &unit[i]) != 0) continue;
      iffconfig_req r{};
      r.ifr_af = 2;
      (void)(i ? ingre_iffconfig(unit[i], nullptr, IFOP_ADD, &r, &fam[i], nullptr)
               : in_ipip_iffconfig(unit[i], nullptr, IFOP_ADD, &r, &fam[i], nullptr));
    }
  }
};
tunnels &start() {
  static tunnels t;
  return t;
}

std::vector<uint8_t> datagram(size_t len) {
  std::vector<uint8_t> d(len, 0x5a);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 1, 0, 0, 64, 17,
                            0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  memcpy(d.data(), head, sizeof head);
  return d;
}

void BM_Kernel(benchmark::State &st, int gre, size_t len) {
  tunnels &t = start();
  iff_t *f = t.fam[gre];
  struct rnh *nh = nullptr;
  if (f == nullptr || f->iff_procs->nhrequest(nullptr, f, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh) != 0) {
    st.SkipWithError("no tunnel family");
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

void BM_Memcpy(benchmark::State &st, int gre, size_t len) {
  std::vector<uint8_t> d = datagram(len);
  size_t hl = gre ? 24 : 20;
  std::vector<uint8_t> hdr(hl, 0x45), out(hl + len);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    memcpy(out.data(), hdr.data(), hl);
    memcpy(out.data() + hl, d.data(), d.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

// A GRE unit with key and sequence number (or checksum and sequence
// number, whose record leaves the key 0) of its own.
struct gre_unit {
  ifd_t dev{};
  ifl_t *unit = nullptr;
  explicit gre_unit(bool csum) {
    start();
    tunnel_units::device(&dev, true, csum ? "0/6/1" : "0/6/0", static_cast<uint16_t>(960 + csum));
    tunnel_units::gre_options o;
    o.key_on = o.seq = true;
    o.csum = csum;
    o.key = 0x2a;
    struct in_addr src, dst;
    memcpy(&src, kLocal, 4);
    memcpy(&dst, kFar, 4);
    (void)tunnel_units::add(&dev, true, src, dst, 960 + static_cast<uint32_t>(csum), &unit, o);
  }
};

void BM_GreOutput(benchmark::State &st, bool csum) {
  static gre_unit units[2] = {gre_unit(false), gre_unit(true)};
  gre_unit &g = units[csum];
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(g.unit);
  if (t == nullptr || t->tun_hdrlen != (csum ? 36 : 32)) {
    st.SkipWithError("no GRE unit");
    return;
  }
  std::vector<uint8_t> d = datagram(1400);
  d.insert(d.begin(), t->tun_hdr, t->tun_hdr + t->tun_hdrlen);
  for (auto _ : st) {
    struct mbuf *m = m_devget(d.data(), static_cast<int>(d.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int e = gre_ifoutput(g.unit, m, htons(0x0800), 7, 0);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0) st.SkipWithError("not sent");
  }
}

void BM_GreMemcpy(benchmark::State &st, bool csum) {
  std::vector<uint8_t> d = datagram(1400);
  const size_t hl = csum ? 36 : 32;
  std::vector<uint8_t> hdr(hl, 0x45);
  for (auto _ : st) {
    struct mbuf *m = m_devget(d.data(), static_cast<int>(d.size()), static_cast<int>(hl), 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    m->m_data -= hl;
    m->m_len += static_cast<int>(hl);
    m->m_pkthdr.len += static_cast<int>(hl);
    memcpy(mtod(m, uint8_t *), hdr.data(), hl);
    if (csum) benchmark::DoNotOptimize(in_checksum(m, m->m_pkthdr.len - 20, 20, 0));
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    m_freem(m);
  }
}

// A PIC's cookie database with 2,048 GRE units holding 4,096 indexes.
struct cookie_pic {
  struct pic p{};
  ifd_t dev{};
  std::vector<ifl_t> units = std::vector<ifl_t>(2049);
  std::vector<struct if_tunnel> parts = std::vector<struct if_tunnel>(2049);
  cookie_pic() {
    start();
    p.pic_slot = 7;
    dev.ifd_pic = &p;
    dev.ifd_porttype = 13;
    (void)if_tunnel_cookie_init(&dev);
    for (size_t i = 0; i < units.size(); i++) {
      units[i].ifl_dev = &dev;
      units[i].ifl_link_type = 7;
      parts[i].tun_ifl = &units[i];
      if (i + 1 < units.size()) (void)if_tunnel_cookie_get(&parts[i]);
    }
  }
};

void BM_Cookies(benchmark::State &st) {
  static cookie_pic c;
  struct if_tunnel *t = &c.parts.back();
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    int e = if_tunnel_cookie_get(t);
    if_tunnel_cookie_giveback(t);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0) st.SkipWithError("no cookie");
  }
}

void BM_CookieSet(benchmark::State &st) {
  std::set<uint16_t> free_indexes;
  for (uint16_t i = 4096; i < 8192; i++) free_indexes.insert(i);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    uint16_t a = *free_indexes.begin();
    free_indexes.erase(free_indexes.begin());
    uint16_t b = *free_indexes.begin();
    free_indexes.erase(free_indexes.begin());
    free_indexes.insert(a);
    free_indexes.insert(b);
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_GreOutput, keyseq, false)->Name("gre_output_key_seq_1400/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_GreMemcpy, keyseq, false)->Name("gre_output_key_seq_1400/memcpy")->UseManualTime();
BENCHMARK_CAPTURE(BM_GreOutput, csum, true)->Name("gre_output_csum_1400/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_GreMemcpy, csum, true)->Name("gre_output_csum_1400/memcpy_cksum")->UseManualTime();
BENCHMARK(BM_Cookies)->Name("tunnel_cookie_take_return/kernel")->UseManualTime();
BENCHMARK(BM_CookieSet)->Name("tunnel_cookie_take_return/std_set")->UseManualTime();
BENCHMARK_CAPTURE(BM_Kernel, ipip64, 0, 64)->Name("ipip_encap_64/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_Memcpy, ipip64, 0, 64)->Name("ipip_encap_64/memcpy")->UseManualTime();
BENCHMARK_CAPTURE(BM_Kernel, ipip1400, 0, 1400)->Name("ipip_encap_1400/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_Memcpy, ipip1400, 0, 1400)->Name("ipip_encap_1400/memcpy")->UseManualTime();
BENCHMARK_CAPTURE(BM_Kernel, gre64, 1, 64)->Name("gre_encap_64/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_Memcpy, gre64, 1, 64)->Name("gre_encap_64/memcpy")->UseManualTime();
BENCHMARK_CAPTURE(BM_Kernel, gre1400, 1, 1400)->Name("gre_encap_1400/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_Memcpy, gre1400, 1, 1400)->Name("gre_encap_1400/memcpy")->UseManualTime();

HALVERN_BENCH_MAIN()
