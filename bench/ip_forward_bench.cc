// The IPv4 packet path beside plain baselines in the same run. Reassembly:
// an 8,880-byte datagram in six fragments, as a driver leaves them (cluster
// storage behind a 14-byte link header), joined by the kernel's block lists
// beside a reassembler keeping each datagram's pieces in a std::map by
// offset and copying them into one buffer; in order and in reverse order.
// Both are timed by the wall clock around the joining alone: making the
// fragments and freeing the datagram stay outside.
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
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

}  // namespace

BENCHMARK(BM_Kernel)->Name("reass_6_in_order/kernel")->Arg(0)->UseManualTime();
BENCHMARK(BM_Map)->Name("reass_6_in_order/std_map")->Arg(0)->UseManualTime();
BENCHMARK(BM_Kernel)->Name("reass_6_reversed/kernel")->Arg(1)->UseManualTime();
BENCHMARK(BM_Map)->Name("reass_6_reversed/std_map")->Arg(1)->UseManualTime();

HALVERN_BENCH_MAIN()
