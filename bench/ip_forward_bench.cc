// The IPv4 packet path beside plain baselines in the same run. Reassembly:
// an 8,880-byte datagram in six fragments, as a driver leaves them (cluster
// storage behind a 14-byte link header), joined by the kernel's block lists
// beside a reassembler keeping each datagram's pieces in a std::map by
// offset and copying them into one buffer; in order and in reverse order.
// Both are timed by the wall clock around the joining alone: making the
// fragments and freeing the datagram stay outside.
//
// Input: batches of 64-byte packets through ip_recv_input with direct
// dispatch to a next hop that discards them (header check, key, lookup,
// queue choice, the next hop's output and the free), beside copying each
// packet's 64 bytes out and summing its header with in_checksum; the
// baseline's buffers are freed outside its timing.
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "machine/in_cksum.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/ip_recv.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"

namespace {

constexpr int kFrags = 6;
constexpr size_t kFragData = 1480;
constexpr size_t kLink = 14;

struct started {
  started() {
    mbuf_zones_start();
    inet_start();
  }
};
void start() { static started s; }

using bytes = std::vector<uint8_t>;

// The wire bytes of fragment i, link header in front.
bytes frame(int i, uint16_t id) {
  bytes f(kLink + 20 + kFragData);
  uint8_t *ip = f.data() + kLink;
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>((20 + kFragData) >> 8);
  ip[3] = static_cast<uint8_t>(20 + kFragData);
  ip[4] = static_cast<uint8_t>(id >> 8);
  ip[5] = static_cast<uint8_t>(id);
  uint16_t field = static_cast<uint16_t>(i * kFragData / 8 | (i + 1 < kFrags ? 0x2000 : 0));
  ip[6] = static_cast<uint8_t>(field >> 8);
  ip[7] = static_cast<uint8_t>(field);
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t addrs[8] = {192, 0, 2, 1, 198, 51, 100, 7};
  memcpy(ip + 12, addrs, 8);
  for (size_t k = 0; k < kFragData; k++) ip[20 + k] = static_cast<uint8_t>(k * 7 + static_cast<size_t>(i));
  return f;
}

struct mbuf *received(const bytes &f) {
  struct mbuf *m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
  memcpy(m->m_data, f.data(), f.size());
  m->m_len = m->m_pkthdr.len = static_cast<int32_t>(f.size());
  m_adj(m, kLink);
  return m;
}

int order(int i, bool reverse) { return reverse ? kFrags - 1 - i : i; }

void BM_Kernel(benchmark::State &st) {
  start();
  bool reverse = st.range(0) != 0;
  std::vector<bytes> frames;
  for (int i = 0; i < kFrags; i++) frames.push_back(frame(i, 1));
  for (auto _ : st) {
    struct mbuf *in[kFrags];
    for (int i = 0; i < kFrags; i++) in[i] = received(frames[static_cast<size_t>(order(i, reverse))]);
    struct mbuf *whole = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    for (struct mbuf *m : in) whole = ip_reass(m, 20);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (whole == nullptr || whole->m_pkthdr.len != 20 + kFrags * kFragData) st.SkipWithError("not reassembled");
    m_freem(whole);
  }
}

// The baseline: pieces by offset per datagram key, joined into one buffer
// once they cover it.
struct map_reassembler {
  using key = std::tuple<uint16_t, uint8_t, uint32_t, uint32_t>;
  struct queue {
    bytes hdr;
    std::map<uint32_t, bytes> pieces;
    uint32_t last_end = 0;  // known once the last piece is in
  };
  std::map<key, queue> queues;

  bool add(bytes f, bytes *out) {
    const uint8_t *ip = f.data();
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    key k{static_cast<uint16_t>(ip[4] << 8 | ip[5]), ip[9], src, dst};
    uint16_t field = static_cast<uint16_t>(ip[6] << 8 | ip[7]);
    uint32_t off = (field & 0x1fffu) * 8u;
    size_t hlen = (ip[0] & 0xfu) * 4u;
    queue &q = queues[k];
    if (off == 0) q.hdr.assign(f.begin(), f.begin() + static_cast<long>(hlen));
    if ((field & 0x2000) == 0) q.last_end = off + static_cast<uint32_t>(f.size() - hlen);
    q.pieces[off].assign(f.begin() + static_cast<long>(hlen), f.end());
    if (q.last_end == 0 || q.hdr.empty()) return false;
    uint32_t at = 0;
    for (const auto &[o, p] : q.pieces) {
      if (o > at) return false;
      at = std::max<uint32_t>(at, o + static_cast<uint32_t>(p.size()));
    }
    if (at < q.last_end) return false;
    *out = q.hdr;
    out->resize(q.hdr.size() + q.last_end);
    for (const auto &[o, p] : q.pieces) memcpy(out->data() + q.hdr.size() + o, p.data(), p.size());
    queues.erase(k);
    return true;
  }
};

void BM_Map(benchmark::State &st) {
  bool reverse = st.range(0) != 0;
  std::vector<bytes> frames;
  for (int i = 0; i < kFrags; i++) frames.push_back(frame(i, 1));
  map_reassembler r;
  for (auto _ : st) {
    // The same input as the kernel's: the link header removed.
    std::vector<bytes> in;
    for (int i = 0; i < kFrags; i++) {
      const bytes &f = frames[static_cast<size_t>(order(i, reverse))];
      in.emplace_back(f.begin() + kLink, f.end());
    }
    bytes whole;
    bool done = false;
    auto t0 = std::chrono::steady_clock::now();
    for (bytes &f : in) done = r.add(std::move(f), &whole);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (!done || whole.size() != 20 + kFrags * kFragData) st.SkipWithError("not reassembled");
  }
}


// ---- input of 64-byte packets ----

constexpr uint32_t kInputUnit = 9101;
constexpr int kBatch = 256;
constexpr int kSmall = 64;

int discard(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

// A unit of the default table and a route from 198.51.100.64 to a next
// hop that discards, with direct dispatch.
void start_input() {
  static bool done = [] {
    start();
    static ifl_t unit;
    static iff_t fam;
    unit.ifl_index = kInputUnit;
    fam.iff_af = 2;
    fam.iff_ifl = &unit;
    uint32_t index = kInputUnit;
    (void)itable32_insert(iftable[IF_AF_INET], &fam, &index);
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 1);
    nh->rnh_output = discard;
    nh->rnh_type = RNH_DISCARD;
    const uint8_t dst[4] = {198, 51, 100, 64};
    (void)rt_add(rt_table_get(2, 0), 32, dst, 0, RTT_USER, 0, 0, nh, nullptr);
    netisr_direct = 1;
    netisrs[NETISR_IP].ni_flags |= NETISR_MPSAFE;
    return true;
  }();
  (void)done;
}

bytes small_packet() {
  bytes p(kSmall, 0);
  p[0] = 0x45;
  p[3] = kSmall;
  p[8] = 64;
  p[9] = 17;
  const uint8_t addrs[8] = {192, 0, 2, 1, 198, 51, 100, 64};
  memcpy(p.data() + 12, addrs, 8);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[static_cast<size_t>(i)] << 8 | p[static_cast<size_t>(i) + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  return p;
}

void small_batch(const bytes &p, struct mbuf **out) {
  for (int i = 0; i < kBatch; i++) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    memcpy(m->m_data, p.data(), p.size());
    m->m_len = m->m_pkthdr.len = kSmall;
    m->m_pkthdr.rcvif = kInputUnit;
    out[i] = m;
  }
}

void BM_Input(benchmark::State &st) {
  start_input();
  bytes p = small_packet();
  uint32_t before = ipstat.ips_total;
  for (auto _ : st) {
    struct mbuf *in[kBatch];
    small_batch(p, in);
    auto t0 = std::chrono::steady_clock::now();
    for (struct mbuf *m : in) ip_recv_input(m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (ipstat.ips_badsum != 0 || ipstat.ips_total == before) st.SkipWithError("packets refused");
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kBatch);
}

void BM_CopySum(benchmark::State &st) {
  start_input();
  bytes p = small_packet();
  uint8_t flat[kSmall];
  uint32_t bad = 0;
  for (auto _ : st) {
    struct mbuf *in[kBatch];
    small_batch(p, in);
    auto t0 = std::chrono::steady_clock::now();
    for (struct mbuf *m : in) {
      memcpy(flat, m->m_data, kSmall);
      bad += in_checksum(m, 20, 0, 0) != 0;
      benchmark::DoNotOptimize(flat);
    }
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    for (struct mbuf *m : in) m_freem(m);
  }
  if (bad != 0) st.SkipWithError("bad checksum");
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kBatch);
}

}  // namespace

BENCHMARK(BM_Kernel)->Name("reass_6_in_order/kernel")->Arg(0)->UseManualTime();
BENCHMARK(BM_Map)->Name("reass_6_in_order/std_map")->Arg(0)->UseManualTime();
BENCHMARK(BM_Kernel)->Name("reass_6_reversed/kernel")->Arg(1)->UseManualTime();
BENCHMARK(BM_Map)->Name("reass_6_reversed/std_map")->Arg(1)->UseManualTime();

BENCHMARK(BM_Input)->Name("input_64/kernel")->UseManualTime();
BENCHMARK(BM_CopySum)->Name("input_64/memcpy_cksum")->UseManualTime();

HALVERN_BENCH_MAIN()
